// OES plug-in set-up, compiled into each plug-in with its kind (NW_PLUGIN_KIND_*): the
// start-up record `kz2Init` (NetWareInit), the per-connection option records `NwSmsOpt`
// hung on smsConnList, the SMS set-up (NWSmsOptInit / NWSmsOptInitFSBrowse), its release
// (NWSmsOptExit) and the walk over selectedResList (InitTree, GetNextTree). Called by the
// host agent that loads the plug-in and by the plug-in's own operations.
// Rules: the set-up runs once until NWSmsOptExit releases it; a set-up that failed is
// released before the next one starts, so nothing of it leaks or stays connected.
#include "netware/nwplugin/nwsmsopt.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "netware/nwsmserr.h"

#if defined(NW_PLUGIN_KIND_BACKUP)
#include "da/bda/bdaoes.h"
#include "da/bda/volbackup.h"
#define NW_PLUGIN_STAMP BDA_OES_STAMP
#elif defined(NW_PLUGIN_KIND_RESTORE)
#include "da/rda/rdaoes.h"
#include "da/rda/volrestore.h"
#define NW_PLUGIN_STAMP RDA_OES_STAMP
#elif defined(NW_PLUGIN_KIND_BROWSE)
#include "da/brw/fsbrowse.h"
#define NW_PLUGIN_STAMP FSBR_OES_STAMP
#else
#error "nwsmsopt.cpp needs the plug-in kind: NW_PLUGIN_KIND_BACKUP, _RESTORE or _BROWSE"
#endif

CMN_SOURCE_ID("da/netware/nwplugin/nwsmsopt.cpp");

extern "C" {

Kz2Init kz2Init = {};
int optionsInitialized = 0;
const OesPluginStamp oesPluginStamp = NW_PLUGIN_STAMP;

}  // extern "C"

namespace {

constexpr char kGroupWiseVolume[] = "/GroupWise System";
constexpr char kGroupWisePrefix[] = "GroupWise System:";  // restore: 17 characters

const char* Prog() { return StrOrNullText(CmnGetProgname()); }

// A base-10 setting: 1 with the number in `value` when it is set and begins with a number
// that fits an int; else 0 and `value` unchanged.
int ReadSetting(const char* name, int32_t* value) {
  const char* const text = GetEnv(name);
  if (!text) return 0;
  errno = 0;
  char* end = nullptr;
  const long parsed = strtol(text, &end, 10);
  if (end == text || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) {
    DBG_PLAIN(8, "%s: %s=\"%s\" is no number, keeping %d\n", Prog(), name, text, *value);
    return 0;
  }
  *value = static_cast<int32_t>(parsed);
  return 1;
}

// What the set-up of one plug-in kind passes to the SMS library.
struct SetupArgs {
  int uncompress = 0;
  int trusteeOnly = 0;
  int conflictMode = 0;
  int value = 0;
  const char* volume = "";
  const char* const* trees = nullptr;
  int treeCount = 0;
  const ArgvVector* exclude = nullptr;  // backup only
  const ArgvVector* skip = nullptr;     // backup only
  uint32_t scanType = NW_SCAN_TYPE_BACKUP;
  bool restoreOptions = false;
  bool groupWisePrefix = false;  // restore: "GroupWise System:" prefix, else equality
};

bool IsGroupWiseVolume(const SetupArgs& args) {
  const char* const volume = StrOrEmpty(args.volume);
  if (args.groupWisePrefix)
    return strncasecmp(volume, kGroupWisePrefix, sizeof kGroupWisePrefix - 1) == 0;
  return strcasecmp(volume, kGroupWiseVolume) == 0;
}

// Frees the option records and releases the library's rows and resources. 1 when every
// release succeeded.
int Release() {
  int result = 1;
  for (SmsConnEntry& row : smsConnList) {
    if (row.smsOpt) NwSmsOptFree(&row.smsOpt);
    if (row.connection != 0) row.state = SMS_STATE_CLOSED;
  }
  if (NwSmsCmnFree() != 1) result = 0;
  optionsInitialized = 0;
  return result;
}

bool LeftOvers() {
  if (selectedResList || cResource) return true;
  for (const SmsConnEntry& row : smsConnList)
    if (row.connection != 0 || row.smsOpt) return true;
  return false;
}

// Options of one connected row; false when any of them failed (the row is then state 1).
bool InitRowOptions(SmsConnEntry& row, const SetupArgs& args) {
  if (!NwSmsOptAlloc(&row.smsOpt)) return false;
  NwSmsOpt* const o = row.smsOpt;
  if (args.exclude && args.exclude->count > 0) {
    if (!NwSmsCmnSelect(args.exclude, args.volume, row.nsInfo,
                        row.selectionCodes[NW_SMS_SELECT_EXCLUDE], &o->selectionList, &row))
      return false;
  }
  if (args.skip && args.skip->count > 0) {
    if (!NwSmsCmnSelect(args.skip, args.volume, row.nsInfo, row.selectionCodes[NW_SMS_SELECT_SKIP],
                        &o->selectionList, &row))
      return false;
  }
  if (!NwSmsCmnScan(args.scanType, &o->scanControl)) return false;
  if (!NwSmsCmnMode(&o->openMode)) return false;
  if (args.restoreOptions && !NwSmsCmnRestoreOpt(&row)) return false;
  return true;
}

int Setup(const SetupArgs& args) {
  const char* const prog = Prog();
  if (optionsInitialized) {
    DBG_PLAIN(8, "%s: Warning, options have already been initialized !\n", prog);
    return 1;
  }
  // A set-up that failed earlier left its rows and resources: release them first.
  if (LeftOvers()) Release();

  NwSmsCmnInitOptStruct(args.uncompress, 0, args.trusteeOnly, args.conflictMode, args.value);
  if (!NwSmsInitConnList()) {
    DBG_PLAIN(8, "%s: ERROR initializing table of TSA connections !\n", prog);
    return 0;
  }
  if (!NwSmsCmnInitResourceList(args.volume, args.trees, args.treeCount, 1, 0, 0)) {
    DBG_PLAIN(8, "%s: ERROR building list of resources to be traversed !\n", prog);
    return 0;
  }
  if (!NwSmsConnectionInit()) {
    DBG_PLAIN(8, "%s: ERROR connecting to required TSAs !\n", prog);
    return 0;
  }
  if (IsGroupWiseVolume(args)) {
    DBG_PLAIN(8, "%s: Init Groupwise Resurce List\n", prog);
    if (!NwSmsCmnInitResourceList(args.volume, args.trees, args.treeCount, 1, 0, 1)) {
      DBG_PLAIN(8, "%s: ERROR building list of resources to be traversed !\n", prog);
      return 0;
    }
  }
  for (SmsConnEntry& row : smsConnList) {
    if (row.state == SMS_STATE_CLOSED) row.state = SMS_STATE_SETUP;
    if (row.connection == 0) continue;
    DBG_PLAIN(8, "%s: Connected to TSA \"%s.%s\", initializing option structures !\n", prog,
              StrOrNullText(row.hostName), StrOrNullText(row.serviceName));
    if (!InitRowOptions(row, args)) {
      DBG_PLAIN(8, "%s: ERROR initializing the options of TSA \"%s\" !\n", prog,
                StrOrNullText(row.serviceName));
      row.state = SMS_STATE_FAILED;
    }
  }
  optionsInitialized = 1;
  return 1;
}

}  // namespace

extern "C" {

int NwSmsOptAlloc(NwSmsOpt** field) {
  if (!field) return 0;
  auto* const o = static_cast<NwSmsOpt*>(SAFE_CALLOC(1, sizeof(NwSmsOpt)));
  if (!o) {
    DBG_PLAIN(8, "%s: ERROR allocating option structure !\n", Prog());
    return 0;
  }
  *field = o;
  return 1;
}

int NwSmsOptFree(NwSmsOpt** field) {
  if (!field || !*field) {
    DBG_PLAIN(8, "%s: Warning, NULL pointer passed in !\n", "NwSmsOptFree");
    return 0;
  }
  NwSmsOpt* const o = *field;
  if (o->scanControl) SAFE_FREE(o->scanControl);
  if (o->selectionList) NWSMCloseName(&o->selectionList);
  SAFE_FREE(o);
  *field = nullptr;
  return 1;
}

int NetWareInit(void) {
  kz2Init = Kz2Init{};
  kz2Init.uncompress = 1;
  ReadSetting(NW_ENV_UNCOMPRESS, &kz2Init.uncompress);
  if (kz2Init.uncompress > 1) kz2Init.uncompress = 1;
#if defined(NW_PLUGIN_KIND_RESTORE)
  ReadSetting(NW_ENV_DATAONLY, &kz2Init.dataOnly);
  if (SysRestVolume) SAFE_FREE(SysRestVolume);
  SysRestVolume = StrNewCopy(StrOrEmpty(opt.volume));
  NetWareApiInit();
  return 1;
#else
  opt.nwUncompress = kz2Init.uncompress;
  opt.nwOpenRetries = 0;
  ReadSetting(NW_ENV_RETRYOPEN, &opt.nwOpenRetries);
  if (opt.nwOpenRetries < 0) opt.nwOpenRetries = 1;
  if (gethostname(kz2Init.hostName, sizeof kz2Init.hostName - 1) != 0) {
    DBG_PLAIN(8, "ERROR: gethostname() failed with error code %d \n", errno);
    ERH_FULL_REPORT("NetWareInit", ERH_LEVEL_CRITICAL,
                    "The hostname is not for the machine. Exiting....\n");
    kz2Init.hostName[0] = '\0';
    return 0;
  }
  kz2Init.hostName[sizeof kz2Init.hostName - 1] = '\0';
  opt.hlink = 0;  // hard links are not catalogued for data sets
  return 1;
#endif
}

#if defined(NW_PLUGIN_KIND_BACKUP)
int NWSmsOptInit(const BdaOptions* options) {
  if (!options) return 0;
  SetupArgs args;
  args.uncompress = kz2Init.uncompress;
  args.volume = StrOrEmpty(options->volume);
  args.trees = options->trees.items;
  args.treeCount = static_cast<int>(options->trees.count);
  args.exclude = &options->exclude;
  args.skip = &options->skip;
  args.scanType = NW_SCAN_TYPE_BACKUP;
  return Setup(args);
}
#elif defined(NW_PLUGIN_KIND_RESTORE)
int NWSmsOptInit(const RdaOptions* options) {
  if (!options) return 0;
  SetupArgs args;
  args.trusteeOnly = options->trusteeOnly;
  args.conflictMode = options->overwriteMode;
  args.value = 1;
  args.volume = StrOrEmpty(options->volume);
  args.scanType = NW_SCAN_TYPE_BACKUP;
  args.restoreOptions = true;
  args.groupWisePrefix = true;
  return Setup(args);
}
#endif

#if defined(NW_PLUGIN_KIND_BROWSE)
int NWSmsOptInitFSBrowse(const char* volume, const char* directory) {
  char* const copy = StrNewCopy(StrOrEmpty(directory));
  const char* trees[1] = {copy};
  SetupArgs args;
  args.uncompress = kz2Init.uncompress;
  args.volume = StrOrEmpty(volume);
  args.trees = copy[0] != '\0' ? trees : nullptr;
  args.treeCount = copy[0] != '\0' ? 1 : 0;
  args.scanType = NW_SCAN_TYPE_BROWSE;
  const int result = Setup(args);
  SAFE_FREE(copy);
  return result;
}
#endif

int NWSmsOptExit(void) {
  const int result = Release();
  if (result != 1) DBG_PLAIN(8, "%s: ERROR cleaning up !\n", Prog());
  return result;
}

int InitTree(void) {
  cResource = nullptr;
  return selectedResList ? 1 : 0;
}

int GetNextTree(char* nameOut) {
  const char* const prog = Prog();
  for (;;) {
    if (cResource) {
      const SmsConnEntry* const row = cResource->connection;
      if (!row || !(row->typeMask & SMS_TYPE_GROUPWISE)) NwSmsResourceEndScan();
      cResource = cResource->next;
    } else {
      cResource = selectedResList;
    }
    if (!cResource) {
      DBG_PLAIN(8, "%s: End of selected resources list.\n", prog);
      return 0;
    }
    if (nameOut) {
      const size_t length = strnlen(cResource->name, SMS_NAME_SIZE - 1);
      memcpy(nameOut, cResource->name, length);
      nameOut[length] = '\0';
    }
    DBG_PLAIN(8, "%s: Traverse resource \"%s\".\n", prog, cResource->name);
    SmsConnEntry* const row = cResource->connection;
    if (!row || row->connection == 0 || !row->smsOpt || row->state == SMS_STATE_FAILED) {
      // A TSA that could not be connected or whose options failed (a partial selection
      // list would walk what was meant to be left out): skip its resources.
      DBG_PLAIN(8, "ERROR: We are not connected to the target TSA!\n");
      continue;
    }
    const int begun = NwSmsResourceBeginScan(row->smsOpt->scanControl, row->smsOpt->selectionList);
    if (begun == -1) NwPluginHostExit(NW_SMDR_EXIT_CODE);
    return begun;
  }
}

void NwPluginHostExit(int code) {
#if defined(NW_PLUGIN_KIND_BACKUP)
  VolbackupExit(code);
#elif defined(NW_PLUGIN_KIND_RESTORE)
  RdaExit(code);
#else
  FsBrExit(code);
#endif
}

}  // extern "C"
