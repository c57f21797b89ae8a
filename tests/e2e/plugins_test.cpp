// The OES plug-ins against their real hosts: each plug-in is loaded into the agent that
// hosts it with every symbol bound at load time, so a datum or function the plug-in takes
// from its host that the host does not export fails the load.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <set>
#include <sstream>
#include <string>

namespace {

#if defined(NWBACKUP_PLUGIN) && defined(NWRESTORE_PLUGIN) && defined(NWBROWSE_PLUGIN)

// Runs `command` through the shell: its exit status, its output in `output`.
int RunCommand(const std::string& command, std::string* output) {
  // popen runs the command through the shell and reads only its standard output, so callers that
  // want error text too must add 2>&1 themselves; both commands in this file do.
  FILE* const pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  // The output is read in 512-byte chunks until fread returns 0. Each chunk is appended, so
  // `output` should start empty.
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  // pclose waits for the shell to end and returns its raw wait status.
  const int status = pclose(pipe);
  // A shell ended by a signal gives -1, the same value as a failed popen. Otherwise the result is
  // the exit code, from 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `program -version` with the plug-in preloaded and bound now: its exit status and
// output.
int RunWithPlugin(const char* program, const char* plugin, std::string* output) {
  // A sanitizer build's runtime would insist on coming first in the list of preloads.
  return RunCommand(
      std::string("env LD_BIND_NOW=1 ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=") + plugin +
          " " + program + " -version </dev/null 2>&1",
      output);
}

// LD_BIND_NOW makes the dynamic loader resolve every symbol of the preloaded plug-in before the
// host runs. A symbol the host does not export therefore fails the start, before -version can
// print anything.
TEST(OesPlugins, LoadIntoTheirHostsWithEverySymbolResolved) {
  // Each case pairs a host program with the plug-in it hosts; both paths come from build-time
  // macros.
  const struct {
    const char* host;
    const char* plugin;
  } cases[] = {{VOLBACKUP_PROGRAM, NWBACKUP_PLUGIN},
               {VOLRESTORE_PROGRAM, NWRESTORE_PLUGIN},
               {DIRBROWSE_PROGRAM, NWBROWSE_PLUGIN}};
  for (const auto& c : cases) {
    // All three cases run inside one test, so the trace labels each failure with its plug-in's
    // path.
    SCOPED_TRACE(c.plugin);
    // A fresh string for each case, because RunCommand appends to it.
    std::string output;
    // Three checks together: exit status 0, no loader message about a failed lookup, and the
    // "internal build" text that only a host that ran as far as its version output prints.
    EXPECT_EQ(RunWithPlugin(c.host, c.plugin, &output), 0) << output;
    EXPECT_EQ(output.find("symbol lookup error"), std::string::npos) << output;
    EXPECT_NE(output.find("internal build"), std::string::npos) << output;
  }
}

// Every symbol a shipped library exports is one of the entry points (functions and data)
// that its interface names: no test control, helper or C++ instance leaves a library.
std::set<std::string> Words(const std::string& text) {
  // The text is split on whitespace and repeated words collapse into one entry. Empty text gives
  // an empty set.
  std::set<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.insert(w);
  return words;
}

// These are the names that every plug-in exports. The trailing space matters: without it,
// "oesPluginStamp" would run into the first case-specific name appended after it and become one
// word.
const char kPluginSetUp[] =
    "NetWareInit NetWareApiInit NWSmsOptExit NwSmsOptAlloc NwSmsOptFree InitTree GetNextTree "
    "kz2Init optionsInitialized oesPluginStamp ";

// The exported symbols are compared with the named entry points in both directions, so the list
// must be neither too long nor too short.
TEST(OesPlugins, ShippedLibrariesExportTheirEntryPointsOnly) {
  const struct {
    const char* library;
    // This is a std::string rather than a const char*, because the three plug-in entries are built
    // by concatenation.
    std::string names;
  } cases[] = {
      {NWSMS_LIBRARY,
       "NWSMConnectToTSA NWSMReleaseTSA NWSMTSListTargetServices NWSMTSConnectToTargetService "
       "NWSMTSReleaseTargetService NWSMTSGetNameSpaceTypeInfo NWSMTSScanTargetServiceResource "
       "NWSMPutOneName NWSMPutFirstName NWSMPutNextName NWSMCloseName NWSMGetFirstName "
       "NWSMGetDataSetName NWSMTSScanDataSetBegin NWSMTSScanNextDataSet NWSMTSScanDataSetEnd "
       "NWSMTSOpenDataSetForBackup NWSMTSOpenDataSetForRestore NWSMTSReadDataSet "
       "NWSMTSWriteDataSet NWSMTSCloseDataSet NWSMTSDeleteDataSet NWSMTSFixDataSetName "
       "NWSMTSSetRestoreOptions NWSMTSGetUnsupportedOptions NWSMTSSetArchiveStatus "
       "NWSMConvertError NWSMAllocString NWSMFreeString NWSMDOSTimeToECMA NWSMECMAToUnixTime "
       "NWSMGetCurrentDateAndTime SMDFGetNextField SMDFGetUINT64"},
      {NWSMSGLUE_LIBRARY,
       "smsConnList clusterEnvironment NwSmsInitConnList NwSmsConnectionInit TSAConnInit "
       "NwSmsInitNSInfo NwSmsCheckNSInfo NwSmsConnectionExit NwSmsCmnFree "
       "NwLoginGetUserInfoFromSys NwLoginStoreUserInfoToSys DesInit DesEncode DesDecode DesExit "
       "selectedResList cResource objectOpenInfo libopt objTypeTbl NwSmsCmnInitOptStruct "
       "NwSmsCmnInitResourceList NwSmsCmnScan NwSmsCmnMode NwSmsCmnRestoreOpt NwSmsCmnSelect "
       "NwSmsCmnGetObjTypeDefinition NwSmsResourceInit NwSmsResourceExit "
       "NwSmsResourcePrimaryConf NwSmsResourceBeginScan NwSmsResourceGetNextObject "
       "NwSmsResourceEndScan NwSmsResourceStatObject NwSmsResourceOpenObject "
       "NwSmsResourceOpenObjectForRestore NwSmsResourceReadObjectData "
       "NwSmsResourceWriteObjectData NwSmsResourceCloseObject NwSmsResourceDeleteTree "
       "NwSmsResourceGetUnsupportedOptions ErrorMsg NwErrorOccurred NCSSDK_imported "
       "NwSmsErrorToText NetWareCheckErrorLevel NwSmsGetNlsSet NwSysStatTSAObject "
       "NwSysStatGWObject IsClusterEnvironment GetNCS_VirtualServer NCS_ApiUnimport "
       "ConvertPathGroupWiseOES NwSmsCmnConvertPathUNIX2DN NwSmsCmnConvertPathDN2UNIX strcmpi"},
      {NWBACKUP_PLUGIN,
       std::string(kPluginSetUp) +
           "NWSmsOptInit NetWareOpenDir NetWareGetNextObject NetWareCloseDir "
           "NetWareOpenSMSObject NetWareReadObjectData NetWareReadLink NetWareCloseObject "
           "NetWareDumpSIDF NetWareResetDtx NetWareStatObj NetWareLockFile NetWareUnlockFile "
           "TwTraverseOes TwBackupObjOes TwBuildCatalogOes TwIsExcluded TwIsOnly TwIsSkipOes "
           "TwSearchCatalog TwListObj"},
      {NWRESTORE_PLUGIN,
       std::string(kPluginSetUp) +
           "NWSmsOptInit NetWareOpenDir NetWareGetNextObject NetWareCloseDir "
           "NetWareOpenSMSObject NetWareLockFile NetWareUnlockFile NetWareCloseObject "
           "NetWareResetDtx NetWareStatObj NetWareFullDeleteTree NetWareCreateObject "
           "NetWareApplyAttributes NetWareCreateHlink NetWareRestoreSIDFStream NetWareCheckExist "
           "NetWareRestoreVOLRESTORE NetWarePathIsAs NetWarePathIsInto SelectCResource "
           "OesFreeActRec DbgDump DOSdiskDTA DOSdiskDTM DOSdiskDTU CurrentDateUsed NetWareWrite "
           "NetWareParseTrusteesFromSIDF NetWareTrusteePutInList NetWareTrusteeSetOwner "
           "NetWareSaveFID OesApplyTrusteeUsingVFS OesRetrieveTreeName"},
      {NWBROWSE_PLUGIN,
       std::string(kPluginSetUp) +
           "NWSmsOptInitFSBrowse FsListOESDir convertPathGroupWiseDIRBROWSE NetWareStatObj "
           "NetWareGetNextObject NetWareReadLink NetWareOpenSMSObject NetWareCloseObject"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    std::string symbols;
    // nm -D --defined-only lists only the defined dynamic symbols. In posix format the name is the
    // first field, which cut keeps. The status tested is cut's, so a failing nm shows up mainly as
    // its error words in `symbols`, and those words then fail the comparisons below.
    ASSERT_EQ(RunCommand(std::string("nm -D --defined-only --format=posix ") + c.library +
                             " 2>&1 | cut -d' ' -f1",
                         &symbols),
              0)
        << symbols;
    // Sets make the comparison independent of nm's order and of repeated names.
    const std::set<std::string> exported = Words(symbols);
    const std::set<std::string> named = Words(c.names);
    // Any export missing from the list fails, and the message names the symbol.
    for (const std::string& name : exported)
      EXPECT_TRUE(named.count(name)) << name << " is exported but is no entry point";
    // Any entry point in the list that the library does not export fails as well.
    for (const std::string& name : named)
      EXPECT_TRUE(exported.count(name)) << name << " is not exported";
  }
}

#endif

}  // namespace
