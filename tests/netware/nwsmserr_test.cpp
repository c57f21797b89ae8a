// Tests of completion-code messages, cluster detection and path forms (nwsmserr): codes to
// catalogue set, number and report level; the cluster look-up through the test stand-in of
// the cluster SDK, copied into this test's installation root; GroupWise and distinguished
// name conversions.
#include "netware/nwsmserr.h"

#include <fstream>
#include <string>

#include "cmn/cat/msgids.h"
#include "cmn/cat/nlscat.h"
#include "netware/nwsmstest.h"

namespace {

using nwsms_test::SmsTest;

class NwSmsErr : public SmsTest {};  // for the staged catalogue

// Each case runs one code through three functions: the catalogue set from NwSmsGetNlsSet, the
// level from NetWareCheckErrorLevel, and the text from NwSmsErrorToText. The cases show the set
// following the code's high word: 0xFFFD gives 222, 0xFFFE gives 221 and 0xFFFF gives 220. Codes
// with a zero high word get set 0 and no text.
TEST_F(NwSmsErr, CodesToSetNumberAndLevel) {
  struct Case {
    CCODE code;
    int set;
    const char* id;  // the packed message's identification, or "" for no message
    int level;
  };
  const Case cases[] = {
      {0xFFFDFFCAu, 222, "[222:32714]", 3},
      {0xFFFDFFB1u, 222, "[222:32689]", 2},
      {0xFFFDFFECu, 222, "[222:32748]", 2},
      {0xFFFDFFF3u, 222, "[222:32755]", 2},
      {0xFFFDFFF5u, 222, "[222:32757]", 1},
      {0xFFFEFFB1u, 221, "[221:32689]", 1},
      {0xFFFFFFFEu, 220, "[220:2]", 1},
      {0xFFFD0005u, 222, "[222:1]", 1},
      {0x00000005u, 0, "", 1},
      {0u, 0, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(NwSmsGetNlsSet(c.code), c.set);
    EXPECT_EQ(NetWareCheckErrorLevel(c.code, 0, 0), c.level);
    // Only a code that has a message must leave its "[set:number]" tag in the text; a code without
    // one must give an empty string.
    const std::string text = NwSmsErrorToText(0, "/vol/f", c.code);
    if (*c.id)
      EXPECT_NE(text.find(c.id), std::string::npos) << text;
    else
      EXPECT_EQ(text, "");
  }
  // NwErrorOccurred is global, so it is cleared first. Otherwise an earlier case could leave it at
  // 1 and the check below would prove nothing; a null object name still raises the flag.
  NwErrorOccurred = 0;
  NwSmsErrorToText(0, nullptr, 0xFFFDFFCAu);
  EXPECT_EQ(NwErrorOccurred, 1);
}

// The completion-code messages are packed by numbers computed at run time, so no build
// check sees their arguments: each text takes what NwSmsErrorToText passes it (set/1 the
// service's wording, 220/2 a number, any other message of sets 221 and 222 at most the
// object's name), or the packer would read past them.
TEST(NwSmsErrTable, MessagesByCodeTakeTheArgumentsTheirCallerPasses) {
  // Counts the messages the filter below lets through, so the final check catches a range that
  // accidentally matched nothing.
  int seen = 0;
  for (size_t i = 0; i < nlsBuiltInTextCount; ++i) {
    const NlsBuiltInText& m = nlsBuiltInTexts[i];
    // Only the sets from the utility-text set up to the service-text set are checked; every other
    // built-in text is skipped.
    if (m.set < uint32_t(kMsgSmsUtilityText.set) || m.set > uint32_t(kMsgSmsServiceText.set))
      continue;
    SCOPED_TRACE(std::to_string(m.set) + "/" + std::to_string(m.number) + " " + m.text);
    ++seen;
    NlsFormatScan scan;
    NlsScanFormat(m.text, &scan);
    // Every argument in the format must have been recognised by the scan, or the counts and types
    // checked below would be incomplete.
    ASSERT_EQ(scan.readable, scan.argCount);
    // A message with the utility-text number takes the service's wording as its single string
    // argument.
    if (m.number == uint32_t(kMsgSmsUtilityText.number)) {
      EXPECT_EQ(scan.argCount, 1);
      EXPECT_EQ(scan.type[0], NLS_ARG_STRING);
    } else if (m.set == uint32_t(kMsgSmsUtilityCode.set)) {
      EXPECT_EQ(m.number, uint32_t(kMsgSmsUtilityCode.number)) << "never packed";
      EXPECT_EQ(scan.argCount, 1);
      EXPECT_EQ(scan.type[0], NLS_ARG_INT);
    } else {
      // Numbers at or below the utility-code number are never packed in the remaining sets, so
      // such a message would never be shown.
      EXPECT_GT(m.number, uint32_t(kMsgSmsUtilityCode.number)) << "never packed";
      EXPECT_LE(scan.argCount, 1);
      if (scan.argCount == 1) {
        EXPECT_EQ(scan.type[0], NLS_ARG_STRING);
      }
    }
  }
  // More than 20 messages must fall in the range.
  EXPECT_GT(seen, 20);
}

TEST_F(NwSmsErr, MessageNumberOfOutOfDiskSpace) {
  const std::string text = NwSmsErrorToText(0, "/vol/f", 0xFFFDFFCAu);
  char id[32];
  // The message number is the code's low word minus 0x8000: 0xFFCA is 65482, and 65482 − 32768 =
  // 32714, which gives "[222:32714]".
  snprintf(id, sizeof id, "[222:%d]", 0xFFCA - 0x8000);
  EXPECT_NE(text.find(id), std::string::npos);
  EXPECT_NE(text.find("/vol/f"), std::string::npos);
}

class NwSmsErrConnected : public SmsTest {};

// Without an object name, the service's own wording for the connection is used under "[222:1]",
// and ErrorMsg keeps that wording word for word.
TEST_F(NwSmsErrConnected, TargetServiceWordingIsUsedWithoutAName) {
  Connect("/vol");
  const NWSM_HANDLE connection = smsConnList[SMS_CONN_LINUX_FS_ROW].connection;
  std::string text = NwSmsErrorToText(connection, nullptr, NWSMTS_OUT_OF_DISK_SPACE);
  EXPECT_NE(text.find("[222:1]"), std::string::npos);
  EXPECT_NE(text.find("out of disk space"), std::string::npos);
  EXPECT_STREQ(ErrorMsg, "The target volume is out of disk space.");
  // With a name the catalogue text is used.
  text = NwSmsErrorToText(connection, "/vol/f", NWSMTS_OUT_OF_DISK_SPACE);
  EXPECT_NE(text.find("[222:32714]"), std::string::npos);
}

// With no scan information, the TSA check returns 1 with an unknown type and the GroupWise check
// returns 0 with the file type. With parentFlag set, the GroupWise type becomes the directory
// type, and typeIndex points at its row in objTypeTbl.
TEST_F(NwSmsErrConnected, ObjectTypeOfScannedObjects) {
  NWSM_SCAN_INFORMATION info{};
  statInfo.scanInfo = nullptr;
  EXPECT_EQ(NwSysStatTSAObject(), 1);
  EXPECT_EQ(statInfo.typeCode, NWFS_UNKNOWN_SMS);
  EXPECT_EQ(NwSysStatGWObject(), 0);
  EXPECT_EQ(statInfo.typeCode, NWFS_FILE_GW);
  statInfo.scanInfo = &info;
  info.parentFlag = 1;
  EXPECT_EQ(NwSysStatGWObject(), 1);
  EXPECT_EQ(statInfo.typeCode, NWFS_DIR_GW);
  EXPECT_EQ(objTypeTbl[statInfo.typeIndex].code, NWFS_DIR_GW);
  info.parentFlag = 0;
  EXPECT_EQ(NwSysStatTSAObject(), 1);
  EXPECT_EQ(statInfo.typeCode, NWFS_FILE_SMS);
  // statInfo is global and info is local, so the pointer is cleared before info goes out of scope.
  statInfo.scanInfo = nullptr;
}

// The cluster SDK stand-in in this test's installation root, answering from `config`.
class NwSmsCluster : public SmsTest {
 protected:
  void InstallSdk(const std::string& config) {
    // Copied once: a loaded library must not be rewritten under its mapping.
    const std::string library = root_ / "usr/lib/libncssdk.so";
    // The first call copies the library; later calls only rewrite the configuration.
    if (!std::filesystem::exists(library)) {
      std::filesystem::create_directories(root_ / "usr/lib");
      std::filesystem::copy_file(NCS_STANDIN_LIBRARY, library);
    }
    // Each call replaces the whole configuration, so a case never sees lines left over from the
    // previous one.
    std::ofstream(configPath_) << config;
  }
  // Declared before config_ so it is built first, because config_ takes its c_str() when it is
  // initialised.
  const std::string configPath_ = root_ / "ncs.conf";
  // Points NCS_SIM_CONFIG at configPath_ for the life of the fixture; the simulated SDK reads its
  // answers from that file.
  vexa_test::EnvGuard config_{"NCS_SIM_CONFIG", configPath_.c_str()};
};

TEST_F(NwSmsCluster, SdkPathIsBelowTheInstallationRoot) {
  char path[2048];
  ASSERT_EQ(NwSmsClusterSdkPath(path, sizeof path), 1);
  EXPECT_EQ(std::string(path), root_.path() + "/usr/lib/libncssdk.so");
  // A 10-byte buffer cannot hold the path, so the call returns 0.
  EXPECT_EQ(NwSmsClusterSdkPath(path, 10), 0);
}

// No library is installed here, so the lookup gives up at once: it returns 1, marks the import as
// failed with -1 and names no virtual server.
TEST_F(NwSmsCluster, WithoutTheSdkTheVolumeIsLocal) {
  EXPECT_EQ(IsClusterEnvironment(), 0);
  EXPECT_EQ(GetNCS_VirtualServer("VOL1"), 1);
  EXPECT_EQ(NCSSDK_imported, -1);
  EXPECT_EQ(NCS_VirtualServer, nullptr);
  EXPECT_EQ(clusteredVolume, 0);
}

TEST_F(NwSmsCluster, VolumeOfAPoolActiveHereGivesTheVirtualServer) {
  InstallSdk(
      "node 2\n"
      "pool POOL0 1 cn=OTHER.o=org VOL0\n"
      "pool POOL1 2 cn=VSERVER1.o=org VOL1 VOL2\n");
  // "vol2:/dir" matches VOL2 even though the case differs, and only the part before ':' is
  // compared. POOL1's number 2 equals the node, so the virtual server is the cn value up to its
  // first '.'.
  EXPECT_EQ(GetNCS_VirtualServer("vol2:/dir"), 1);
  EXPECT_EQ(NCSSDK_imported, 1);
  ASSERT_NE(NCS_VirtualServer, nullptr);
  EXPECT_STREQ(NCS_VirtualServer, "VSERVER1");
  EXPECT_EQ(clusteredVolume, 1);
  EXPECT_EQ(NWSmsOptInit_Count, 1);
}

TEST_F(NwSmsCluster, UnknownVolumeStaysLocalAndASecondCallDoesNothing) {
  InstallSdk("node 2\npool POOL1 2 cn=VSERVER1.o=org VOL1\n");
  // A volume in no pool returns 0, and the state is left as it is local.
  EXPECT_EQ(GetNCS_VirtualServer("VOLX"), 0);
  EXPECT_EQ(NCS_VirtualServer, nullptr);
  EXPECT_EQ(clusteredVolume, 0);
  EXPECT_EQ(GetNCS_VirtualServer("VOL1"), 1);  // once per process
  EXPECT_EQ(NCS_VirtualServer, nullptr);
  EXPECT_EQ(clusteredVolume, 0);
}

TEST_F(NwSmsCluster, PoolActiveElsewhereOrNotAMemberStaysLocal) {
  struct Case {
    const char* name;
    const char* config;
    int result;
  };
  const Case cases[] = {
      {"pool active on another node", "node 1\npool P 2 cn=VS.o=org VOL1\n", 1},
      {"node not in the cluster", "node -1\npool P 2 cn=VS.o=org VOL1\n", 1},
      {"not a member", "member 0\n", 1},
      {"short distinguished name", "node 2\npool P 2 cn=V VOL1\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallSdk(c.config);
    // Reset in each case, because every case calls the lookup again.
    NWSmsOptInit_Count = 0;
    // Each refusal still returns 1 and leaves NCS_VirtualServer null. The last case's "cn=V" has
    // no '.', so no virtual-server name can be cut from it.
    EXPECT_EQ(GetNCS_VirtualServer("VOL1"), c.result);
    EXPECT_EQ(NCS_VirtualServer, nullptr);
  }
  EXPECT_EQ(clusteredVolume, 1);  // the last case: the volume is in the pool here
}

// The "/GroupWise System" prefix is removed and the next component becomes the volume, ending in
// ':'. For example, "/GroupWise System/po1/dir/file" becomes "po1:dir/file". Paths without the
// prefix are left unchanged.
TEST(NwSmsPaths, GroupWisePathConversion) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/GroupWise System/po1", "po1:"},
      {"/GroupWise System/po1/dir/file", "po1:dir/file"},
      {"/GroupWise System", ":"},
      {"/other/path", "/other/path"},
  };
  for (const Case& c : cases) {
    char path[256];
    snprintf(path, sizeof path, "%s", c.in);
    ConvertPathGroupWiseOES(path);
    EXPECT_STREQ(path, c.out) << c.in;
  }
}

// With name space -4, components are reversed and each is led by '.'. A '.' inside a name becomes
// '/', and "+c" becomes "\c". So "/org/x+=y/p++q" gives ".p\+q.x\=y.org". Name space 2 copies the
// path unchanged.
TEST(NwSmsPaths, UnixToDistinguishedName) {
  struct Case {
    const char* in;
    int nameSpace;
    const char* out;
  };
  const Case cases[] = {
      {"/o/ou/cn", -4, ".cn.ou.o"},    {"/org/a.b", -4, ".a/b.org"},
      {"/org/a+.b", -4, ".a\\.b.org"}, {"/org/x+=y/p++q", -4, ".p\\+q.x\\=y.org"},
      {"/vol/dir", 2, "/vol/dir"},
  };
  for (const Case& c : cases) {
    char out[SMS_PATH_OUT_SIZE];
    ASSERT_EQ(NwSmsCmnConvertPathUNIX2DN(c.in, c.nameSpace, out), 1) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char out[SMS_PATH_OUT_SIZE];
  // A null path and a path of SMS_PATH_OUT_SIZE characters, which leaves no room for the
  // terminator, are both refused with 0.
  EXPECT_EQ(NwSmsCmnConvertPathUNIX2DN(nullptr, -4, out), 0);
  const std::string tooLong(SMS_PATH_OUT_SIZE, 'a');
  EXPECT_EQ(NwSmsCmnConvertPathUNIX2DN(tooLong.c_str(), 2, out), 0);
}

// This is the inverse for -4. Name space 1000 upper-cases the path, turns '\' into '/' and puts
// '/' after ':'. The cursor then sits at the '/' after "/VOL1:", 6 characters in. Name space 2
// drops a trailing '/'.
TEST(NwSmsPaths, DistinguishedNameToUnix) {
  struct Case {
    const char* in;
    int nameSpace;
    const char* out;
    int cursor;  // offset of the path inside the volume
  };
  const Case cases[] = {
      {".cn.ou.o", -4, "/o/ou/cn", 0},
      {".a/b.org", -4, "/org/a.b", 0},
      {".a\\.b.org", -4, "/org/a+.b", 0},
      {".p\\+q.org", -4, "/org/p++q", 0},
      {"vol1:dir\\sub", 1000, "/VOL1:/DIR/SUB", 6},
      {"VOL1:dir/", 2, "VOL1:/dir", 5},
      {"dir/sub/", 2, "/dir/sub", 0},
  };
  for (const Case& c : cases) {
    char out[SMS_PATH_OUT_SIZE];
    char* cursor = nullptr;
    ASSERT_EQ(NwSmsCmnConvertPathDN2UNIX(c.in, c.nameSpace, out, &cursor), 1) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
    EXPECT_EQ(cursor - out, c.cursor) << c.in;
  }
}

TEST(NwSmsPaths, RoundTripThroughDistinguishedNames) {
  for (const char* path : {"/o/ou/cn", "/org/a.b", "/org/a+.b/c", "/x+=y"}) {
    char dn[SMS_PATH_OUT_SIZE];
    char back[SMS_PATH_OUT_SIZE];
    ASSERT_EQ(NwSmsCmnConvertPathUNIX2DN(path, -4, dn), 1);
    // A null cursor pointer is accepted.
    ASSERT_EQ(NwSmsCmnConvertPathDN2UNIX(dn, -4, back, nullptr), 1);
    EXPECT_STREQ(back, path) << dn;
  }
}

TEST(NwSmsPaths, CaseInsensitiveCompare) {
  EXPECT_EQ(strcmpi("GroupWise Mail Server", "groupwise mail server"), 0);
  EXPECT_NE(strcmpi("a", "b"), 0);
  // A null first argument compares as unequal rather than equal.
  EXPECT_NE(strcmpi(nullptr, "b"), 0);
}

}  // namespace
