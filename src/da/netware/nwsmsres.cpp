// SMS access library: the resource list (`selectedResList`, `cResource`), data-set scans
// into `statInfo`, and open/read/write/close/delete of one data set at a time through
// `objectOpenInfo`; also the library options `libopt`, the object type table
// `objTypeTbl`, scan controls, open modes and selection lists. Called by the OES
// plug-ins. Every name copied into a 1024-byte field is checked to fit first; what the
// target service hands back (names, scan information, counts) is checked before use.
#include "netware/nwsmsres.h"

#include <limits.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "cmn/cat/msgids.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "da/rda/rdaconflict.h"
#include "netware/nwsmserr.h"

CMN_SOURCE_ID("da/netware/nwsmsres.cpp");

extern "C" {

// Head of a singly linked list: NwSmsResourceInit pushes each new resource in front, so the list
// runs from the last added to the first. NwSmsResourceExit frees it and sets both pointers to
// null. cResource names the resource that every NwSmsResource* call below works on.
SmsResource* selectedResList = nullptr;
SmsResource* cResource = nullptr;
// State of the one data set handled at a time. `flags` takes SMS_OBJ_* bits, `attempts` is counted
// down by each open try, and `total` adds up the bytes written since the last open.
SmsObjectOpenInfo objectOpenInfo;
NwSmsLibOpt libopt;

// Indexed by SMS_TEMPLATE_LOCAL, _CLUSTER and _GROUPWISE. NwSmsResourceInit binds a template to
// the first row whose typeMask shares a bit with its own. For example, 14 (8|4|2) shares only bit
// 8 with the SMS_TYPE_* values, so the cluster (32) and GroupWise (16) rows never take it.
const SmsResTemplate smsResTemplates[3] = {
    {"", 14u, SMS_RES_TREE},  // binds to the "Linux File System" row
    {"", SMS_TYPE_CLUSTER, SMS_RES_TREE},
    {"GroupWise Mail server", SMS_TYPE_GROUPWISE, SMS_RES_GW_TEMPLATE | SMS_RES_GROUPWISE},
};

// Searched by NwSmsCmnGetObjTypeDefinition. The last row is never compared and is returned when no
// other row matches.
const SmsObjType objTypeTbl[SMS_OBJ_TYPES] = {
    {1, 1, 1},   {2, 2, 5},   {3, 2, 2},  {6, 2, 5},  {4, 2, 2},  {7, 2, 5},
    {8, 2, 2},   {9, 2, 2},   {5, 2, 2},  {17, 2, 2}, {18, 2, 2}, {19, 2, 2},
    {22, 1, 2},  {23, 2, 2},  {24, 0, 0}, {20, 1, 2}, {21, 2, 2}, {128, 1, 0},
    {129, 1, 0}, {130, 2, 2}, {16, 1, 2}, {0, 0, 1},
};

}  // extern "C"

namespace {

constexpr char kGroupWiseRoot[] = "/GroupWise System";
// 17 characters; NwSmsResourceStatObject and NwSmsResourceDeleteTree strip it from GroupWise
// names.
constexpr char kGroupWisePrefix[] = "GroupWise System:";
constexpr char kMailServer[] = "GroupWise Mail Server";
// Upper bound on the names taken from one NWSMTSScanTargetServiceResource walk, so the loop ends
// even if the service never reports its end.
constexpr int kMaxResources = 65536;  // bound of a resource scan of the target service
// Largest pause, in seconds, between two open attempts, whatever the environment asks for.
constexpr int kMaxPause = 3600;

unsigned DefaultSleep(unsigned seconds) { return sleep(seconds); }
// Replaced through NwSmsSetSleep; Pause calls whatever it holds.
NwSmsSleepFn sleepFn = DefaultSleep;

// Copies `text` into a name field; false (field untouched) when it does not fit.
bool CopyName(char (&field)[SMS_NAME_SIZE], std::string_view text) {
  // The field also needs room for the NUL, so at most SMS_NAME_SIZE - 1 characters fit.
  if (text.size() >= SMS_NAME_SIZE) {
    DBG_PLAIN(8, "NwSms: name of %zu characters does not fit %d\n", text.size(), SMS_NAME_SIZE - 1);
    return false;
  }
  memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
  return true;
}

bool IsGroupWise(const SmsConnEntry* entry) {
  // An exact match, not a bit test: only a row whose typeMask is SMS_TYPE_GROUPWISE and nothing
  // else counts as GroupWise.
  return entry && entry->typeMask == SMS_TYPE_GROUPWISE;
}

SmsConnEntry* CurrentConnection(const char* function) {
  // Every resource call requires a current resource. The connection returned may still be null,
  // and callers either check it or pass it through Handle.
  ERH_ASSERT(function, cResource != nullptr);
  return cResource->connection;
}

// A null row gives handle 0, so the service call is still made but with no connection.
NWSM_HANDLE Handle(const SmsConnEntry* entry) { return entry ? entry->connection : 0; }

// Name-space data of a connection; defaults when it has none yet.
struct NsView {
  // Name-space type 2 with no separators is what a row without nsInfo is asked with.
  int32_t type = 2;
  int32_t reverse = 0;
  const STRING_BUFFER* first = nullptr;
  const STRING_BUFFER* second = nullptr;
};
NsView Ns(const SmsConnEntry* entry) {
  NsView v;
  if (entry && entry->nsInfo) {
    v.type = entry->nsInfo->nameSpaceType;
    v.reverse = entry->nsInfo->reverseOrder;
    v.first = entry->nsInfo->firstSeparator;
    v.second = entry->nsInfo->secondSeparator;
  }
  return v;
}

void Report(const char* function, const SmsConnEntry* entry, const char* name, CCODE code,
            int level) {
  // NwSmsErrorToText receives the row's handle, so the target service can supply its own wording
  // of the code.
  ERH_FULL_REPORT_PACKED(function, level, NwSmsErrorToText(Handle(entry), name, code));
}
void Report(const char* function, const SmsConnEntry* entry, const char* name, CCODE code) {
  // The level comes from the code itself, e.g. 2 for NWSMTS_DATA_SET_NOT_LISTED and 1 for any code
  // not listed there.
  Report(function, entry, name, code, NetWareCheckErrorLevel(code, 0, 0));
}

unsigned OpenPause() {
  // The environment value is clamped to 0..kMaxPause: -5 becomes 0 (no pause) and 7200 becomes
  // 3600.
  int seconds = NWSMS_OPEN_PAUSE_DEFAULT;
  EnvReadInt(NWSMS_OPEN_PAUSE_VARIABLE, &seconds);
  if (seconds < 0) seconds = 0;
  if (seconds > kMaxPause) seconds = kMaxPause;
  return static_cast<unsigned>(seconds);
}

void Pause() {
  const unsigned seconds = OpenPause();
  // A pause of 0 skips the sleep call entirely.
  if (seconds > 0) sleepFn(seconds);
}

// A refusal of an open that another attempt cannot change: the data set is in use, not
// there, of a kind that is never opened, not reachable, or the call itself is refused.
bool Permanent(CCODE c) {
  // The open loops stop at these codes even with attempts left. Any other code is retried after a
  // pause.
  switch (c) {
    case NWSMTS_DATA_SET_IN_USE:
    case NWSMTS_UNSUPPORTED_DATA_SET:
    case NWSMTS_DATA_SET_NOT_FOUND:
    case NWSMTS_ACCESS_DENIED:
    case NWSMTS_INVALID_PATH:
    case NWSMTS_INVALID_PARAMETER:
    case NWSMUT_INVALID_PARAMETER:
      return true;
    default:
      return false;
  }
}

void SetObjectName(std::string_view name) {
  // The top of a resource has an empty object name, which is shown as "/".
  if (name.empty()) name = "/";
  CopyName(statInfo.objectNameBuffer, name);  // never longer than the full name it comes from
  statInfo.objectName = statInfo.objectNameBuffer;
}

void ClearScan() {
  // Only local state is dropped; the scan on the service is not ended here. Callers use this where
  // the service has already ended the scan or never began it.
  statInfo.flags &= ~SMS_STAT_SCAN_ACTIVE;
  statInfo.scanInfo = nullptr;
  statInfo.dataSetNames = nullptr;
}

// The class of data set `name` on `entry` (a one-name scan), SMS_CLASS_UNKNOWN when it
// cannot be scanned.
int ClassOf(SmsConnEntry* entry, const std::string& name) {
  const NsView ns = Ns(entry);
  NWSM_NAME_LIST* names = nullptr;
  // A scan of just this one name, using the plug-in's scan control when the row has options. The
  // name list is closed right after the begin, and the scan is ended once parentFlag has been
  // read. When the begin fails there is no scan to end.
  if (NWSMPutOneName(&names, ns.type, entry->selectionCodes[0], ns.reverse, ns.first, ns.second,
                     name.c_str()) != 0)
    return SMS_CLASS_UNKNOWN;
  NWSM_HANDLE sequence = 0;
  NWSM_SCAN_INFORMATION* info = nullptr;
  NWSM_NAME_LIST* found = nullptr;
  const NWSM_SCAN_CONTROL* control = entry->smsOpt ? entry->smsOpt->scanControl : nullptr;
  const CCODE c =
      NWSMTSScanDataSetBegin(entry->connection, names, control, nullptr, &sequence, &info, &found);
  NWSMCloseName(&names);
  if (c != 0) return SMS_CLASS_UNKNOWN;
  const int cls = !info ? SMS_CLASS_UNKNOWN : info->parentFlag ? SMS_CLASS_DIR : SMS_CLASS_FILE;
  NWSMTSScanDataSetEnd(entry->connection, &sequence, &info, &found);
  return cls;
}

}  // namespace

extern "C" {

NwSmsSleepFn NwSmsSetSleep(NwSmsSleepFn fn) {
  // Returns the previous function so a caller can put it back. A null argument restores sleep().
  const NwSmsSleepFn previous = sleepFn;
  sleepFn = fn ? fn : DefaultSleep;
  return previous;
}

int NwSmsCmnGetObjTypeDefinition(int code, int cls, int mode) {
  int i = 0;
  // Bit 1 of `mode` requires the code to match and bit 2 requires the class to match; with mode 0
  // the answer is row 0. For example, code 4 with mode 1 stops at index 4 ({4, 2, 2}). With no
  // match the loop ends at SMS_OBJ_TYPES - 1, the fallback row.
  for (; i < SMS_OBJ_TYPES - 1; ++i) {
    if ((mode & 1) && objTypeTbl[i].code != code) continue;
    if ((mode & 2) && objTypeTbl[i].cls != cls) continue;
    return i;
  }
  return i;
}

int NwSmsCmnInitOptStruct(int uncompress, int s, int trusteeOnly, int conflictMode, int value) {
  // Replaces every library option at once; `value` is stored but not traced.
  libopt = NwSmsLibOpt{uncompress, s, trusteeOnly, conflictMode, value};
  DBG_PLAIN(8, "NwSmsCmnInitOptStruct, Option structure INITIALIZED!(u: %d, s: %d, t: %d, c: %d)\n",
            uncompress, s, trusteeOnly, conflictMode);
  return 1;
}

int NwSmsResourceInit(const char* name, const SmsResTemplate* resTemplate, uint32_t flags) {
  if (!name || !resTemplate) return 0;
  SmsConnEntry* row = nullptr;
  // The row's state is not checked here; a resource can be bound to a row that is not yet
  // connected.
  for (SmsConnEntry& e : smsConnList) {
    if (e.typeMask & resTemplate->typeMask) {
      row = &e;
      break;
    }
  }
  if (!row) {
    DBG_PLAIN(8, "NwSmsResourceInit: no connection for resource \"%s\"\n", name);
    return 0;
  }
  // Zeroed before use. It stays on the list until NwSmsResourceExit frees it.
  auto* r = static_cast<SmsResource*>(SAFE_MALLOC(sizeof(SmsResource)));
  *r = SmsResource{};
  if (!CopyName(r->name, name)) {
    SAFE_FREE(r);
    return 0;
  }
  // "/vol/" names the resource "/vol" names (its objects' names have no empty level).
  for (size_t n = strlen(r->name); n > 1 && r->name[n - 1] == '/' && r->name[n - 2] != ':'; --n)
    r->name[n - 1] = '\0';
  r->connection = row;
  r->flags = flags | resTemplate->flags;
  r->next = selectedResList;
  selectedResList = r;
  return 1;
}

int NwSmsResourceExit(void) {
  // Only resources are freed. The connection rows and their states are not touched.
  while (selectedResList) {
    SmsResource* next = selectedResList->next;
    SAFE_FREE(selectedResList);
    selectedResList = next;
  }
  cResource = nullptr;
  return 1;
}

int NwSmsResourcePrimaryConf(void) {
  const uint32_t both = SMS_RES_GROUPWISE | SMS_RES_WHOLE;
  // True only when the current resource is both GroupWise and whole.
  return cResource && (cResource->flags & both) == both ? 1 : 0;
}

// A resource that cannot be added (no connection row takes it, its name does not fit) is
// traced by NwSmsResourceInit and left out; the list is built from the others (the walk
// then finds no resource when none was added).
int NwSmsCmnInitResourceList(const char* volume, const char* const* trees, int treeCount,
                             int useTrees, int, int pass) {
  // There are three paths. A restore, or a volume outside "/GroupWise System", becomes a local or
  // a cluster resource, depending on whether the cluster look-up found a virtual server. Otherwise
  // pass 0 adds one GroupWise placeholder, and any later pass rebuilds the list from the GroupWise
  // service's own resources.
  const char* const prog = CmnGetProgname();
  const char* const vol = StrOrEmpty(volume);
  if (!trees || treeCount < 0) treeCount = 0;
  const bool restore = strcmp(StrOrEmpty(prog), "VOLRESTORE") == 0;
  // The prefix is compared without regard to case and only over its 17 characters, so "/groupwise
  // system/po" also takes the GroupWise path.
  if (restore || strncasecmp(vol, kGroupWiseRoot, sizeof kGroupWiseRoot - 1) != 0) {
    const bool withTrees = treeCount > 0 && useTrees;
    if (!NCS_VirtualServer) {
      const SmsResTemplate* t = &smsResTemplates[SMS_TEMPLATE_LOCAL];
      DBG_PLAIN(8, "%s: Local Volume resource:%s \n", StrOrNullText(prog), vol);
      if (!withTrees) {
        NwSmsResourceInit(vol, t, SMS_RES_WHOLE);
        return 1;
      }
      for (int i = 0; i < treeCount; ++i) {
        const char* tree = StrOrEmpty(trees[i]);
        // A tree of 0 or 1 character, such as "/", stands for the whole resource. It re-adds the
        // most recently added resource, or "" when there is none.
        if (strlen(tree) <= 1) {
          const std::string previous = selectedResList ? selectedResList->name : "";
          NwSmsResourceInit(previous.c_str(), t, SMS_RES_WHOLE);
        } else {
          NwSmsResourceInit(tree, t, 0);
        }
      }
      return 1;
    }
    const SmsResTemplate* t = &smsResTemplates[SMS_TEMPLATE_CLUSTER];
    DBG_PLAIN(8, "%s: Cluster Volume resource :%s  \n", StrOrNullText(prog), vol);
    if (!withTrees) {
      NwSmsResourceInit(vol, t, SMS_RES_WHOLE);
      return 1;
    }
    for (int i = 0; i < treeCount; ++i) {
      const char* tree = StrOrEmpty(trees[i]);
      if (strlen(tree) <= 1)
        NwSmsResourceInit(vol, t, SMS_RES_WHOLE);
      else
        NwSmsResourceInit((std::string(vol) + (tree + 1)).c_str(), t, 0);
    }
    return 1;
  }

  const SmsResTemplate* gw = &smsResTemplates[SMS_TEMPLATE_GROUPWISE];
  if (pass == 0) {
    NwSmsResourceInit(gw->name, gw, SMS_RES_WHOLE);
    return 1;
  }
  // Frees the pass-0 placeholder and anything else on the list before the service's resources are
  // added.
  NwSmsResourceExit();
  SmsConnEntry* row = &smsConnList[SMS_CONN_GROUPWISE_ROW];
  // The resource scan needs the logged-in GroupWise row. Without it, the list stays empty and the
  // call still returns 1.
  if (row->state != SMS_STATE_CONNECTED || row->connection == 0) {
    DBG_PLAIN(8, "GroupWise TSA  connection not initialized!\n");
    return 1;
  }
  NWSM_HANDLE sequence = 0;
  char name[NWSM_MAX_RESOURCE_NAME + 1];
  bool firstPrimary = true;
  for (int n = 0; n < kMaxResources; ++n) {
    // Cleared on every round, so a short name never carries characters over from the previous one.
    memset(name, 0, sizeof name);
    if (NWSMTSScanTargetServiceResource(row->connection, &sequence, name) != 0) break;
    name[NWSM_MAX_RESOURCE_NAME] = '\0';  // a name that fills the buffer is cut there
    // The mail server entry and empty names are not resources and do not count as the first
    // primary resource.
    if (strcasecmp(name, kMailServer) == 0 || name[0] == '\0') continue;
    DBG_PLAIN(8, "%s: GroupWise primary resource (%s)\n", StrOrNullText(prog), name);
    // A selection of exactly the GroupWise root adds every primary resource whole. With no trees,
    // every primary resource is added whole, except under DIRBROWSE.
    if (treeCount == 1 && strcmp(StrOrEmpty(trees[0]), kGroupWiseRoot) == 0) {
      NwSmsResourceInit(name, gw, SMS_RES_WHOLE);
    } else if (treeCount == 0) {
      if (strcmp(StrOrEmpty(prog), "DIRBROWSE") != 0) NwSmsResourceInit(name, gw, SMS_RES_WHOLE);
    } else if (firstPrimary) {
      for (int i = 0; i < treeCount; ++i) {
        char converted[SMS_NAME_SIZE];
        if (!CopyName(converted, StrOrEmpty(trees[i]))) continue;
        // "/GroupWise System/po/dir" becomes "po:dir". A tree that does not contain the root is
        // kept as it is.
        ConvertPathGroupWiseOES(converted);
        NwSmsResourceInit(converted, gw, SMS_RES_TREE);
      }
    }
    firstPrimary = false;
  }
  return 1;
}

int NwSmsCmnScan(uint32_t scanType, NWSM_SCAN_CONTROL** scanControl) {
  if (!scanControl) return 0;
  auto* c = static_cast<NWSM_SCAN_CONTROL*>(SAFE_MALLOC(sizeof(NWSM_SCAN_CONTROL)));
  // Bytes that are not set below stay zero.
  memset(c, 0, sizeof *c);
  const uint16_t size = 64, version = 61;
  const uint32_t none = 0xFFFFFFFFu;
  // Stored with memcpy into the byte array, so no alignment of the record is assumed, and the
  // values are in host byte order: 64 and 61 as 16-bit values at offsets 0 and 2, the scan type at
  // 4, and 0xFFFFFFFF at 52 and 56.
  memcpy(c->bytes + 0, &size, sizeof size);
  memcpy(c->bytes + 2, &version, sizeof version);
  memcpy(c->bytes + 4, &scanType, sizeof scanType);
  memcpy(c->bytes + 52, &none, sizeof none);
  memcpy(c->bytes + 56, &none, sizeof none);
  *scanControl = c;
  return 1;
}

int NwSmsCmnMode(uint32_t* openMode) {
  // A null pointer is accepted; the call returns 1 either way.
  if (openMode) *openMode = 1;
  return 1;
}

int NwSmsCmnRestoreOpt(SmsConnEntry* connection) {
  const CCODE c = NWSMTSSetRestoreOptions(Handle(connection), 0, 1, nullptr);
  if (c != 0) {
    // Reported at the minor level whatever the code.
    Report("NwSmsCmnRestoreOpt", connection, nullptr, c, ERH_LEVEL_MINOR);
    DBG_PLAIN(8, "ERROR: NWSMTSSetRestoreOptions() (CCODE = %8x)\n", c);
    return 0;
  }
  return 1;
}

int NwSmsCmnSelect(const ArgvVector* names, const char* basePath, const SmsNsInfo* nsInfo,
                   uint32_t selectionType, NWSM_NAME_LIST** selectionList,
                   SmsConnEntry* connection) {
  const char* const prog = StrOrNullText(CmnGetProgname());
  // An empty selection is not an error, and the list is left untouched.
  if (!names || names->count == 0 || !names->items) {
    DBG_PLAIN(8, "%s: Nothing selected !\n", prog);
    return 1;
  }
  if (!selectionList) return 0;
  NsView ns;
  if (nsInfo) {
    ns.type = nsInfo->nameSpaceType;
    ns.reverse = nsInfo->reverseOrder;
    ns.first = nsInfo->firstSeparator;
    ns.second = nsInfo->secondSeparator;
  }
  // The first name of an empty list goes through NWSMPutFirstName and every later one through
  // NWSMPutNextName, so a list that already exists is extended.
  bool first = *selectionList == nullptr;
  auto put = [&](const std::string& name, uint32_t type) {
    const CCODE c = first ? NWSMPutFirstName(selectionList, ns.type, type, ns.reverse, ns.first,
                                             ns.second, name.c_str())
                          : NWSMPutNextName(selectionList, ns.type, type, ns.reverse, ns.first,
                                            ns.second, name.c_str());
    first = false;
    return c == 0;
  };
  const std::string base = StrOrEmpty(basePath);
  for (uint32_t i = 0; i < names->count; ++i) {
    const std::string name = StrOrEmpty(names->items[i]);
    std::string full;
    // Both subdirectory types put the base path in front of the name. A result that does not fit a
    // name field is skipped with a warning and does not fail the call.
    if (selectionType == NWSM_SELECT_EXCLUDE_SUBDIR ||
        selectionType == NWSM_SELECT_INCLUDE_SUBDIR) {
      full = base + name;
      if (full.size() >= SMS_NAME_SIZE) {
        DBG_PLAIN(8, "%s: Warning, object name too long: %s\n", prog, full.c_str());
        continue;
      }
    }
    if (selectionType == NWSM_SELECT_EXCLUDE_SUBDIR) {
      const size_t slash = full.rfind('/');
      if (slash != std::string::npos && full.find_first_of("?*") < slash) full.clear();
    } else if (selectionType == NWSM_SELECT_INCLUDE_SUBDIR) {
      // A file is added as file-only and then replaced by its parent directory. For example,
      // "/d/f.txt" adds "/d/f.txt" file-only and then "/d". For "/f" the parent is "", which is
      // skipped. A name whose class cannot be scanned is added as given.
      if (connection && ClassOf(connection, full) == SMS_CLASS_FILE) {
        if (!put(full, NWSM_SELECT_FILE_ONLY)) return 0;
        const size_t slash = full.rfind('/');
        full = slash == std::string::npos ? "" : full.substr(0, slash);
      }
    } else {
      full = name;
    }
    if (full.empty()) {
      DBG_PLAIN(8, "%s: Warning, object name is empty !\n", prog);
      continue;
    }
    // A failed put returns 0 at once, and the names already added stay in the list.
    if (!put(full, selectionType)) return 0;
  }
  return 1;
}

int NwSmsResourceBeginScan(const NWSM_SCAN_CONTROL* scanControl,
                           const NWSM_NAME_LIST* selectionList) {
  constexpr char kFn[] = "NwSmsResourceBeginScan";
  SmsConnEntry* const entry = CurrentConnection(kFn);
  // Marked failed before anything else, so a begin that fails leaves no scanned object to open.
  objectOpenInfo.flags = SMS_OBJ_FAILED;
  if (!entry) return 0;
  const NsView ns = Ns(entry);
  NWSM_NAME_LIST* names = nullptr;
  if (NWSMPutOneName(&names, ns.type, entry->selectionCodes[0], ns.reverse, ns.first, ns.second,
                     cResource->name) != 0)
    return 0;
  CCODE c = NWSMTSScanDataSetBegin(entry->connection, names, scanControl, selectionList,
                                   &statInfo.sequence, &statInfo.scanInfo, &statInfo.dataSetNames);
  NWSMCloseName(&names);
  if (c == NWSMDR_DISCONNECTED) {
    DBG_PLAIN(8, "ERROR: SMDR Disconnected !!!\n");
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgSmsConnectionLost,
                   static_cast<const char*>(cResource->name));
    ClearScan();
    // -1 tells the caller that the connection itself is gone.
    return -1;
  }
  if (c != 0) {
    if (c == NWSMTS_NO_MORE_DATA_SETS)
      DBG_PLAIN(8, "%s: no data sets selected in \"%s\"\n", kFn, cResource->name);
    else if (!(cResource->flags & SMS_RES_NO_TSA))
      Report(kFn, entry, cResource->name, c);
    DBG_PLAIN(8, "ERROR: NWSMTSScanDataSetBegin(%s) (CCODE = %8x)\n", cResource->name, c);
    ClearScan();
    // A name that is not found counts as an empty scan (1); every other code returns 0.
    return c == NWSMTS_DATA_SET_NOT_FOUND ? 1 : 0;
  }
  statInfo.flags |= SMS_STAT_SCAN_ACTIVE;
  if (!statInfo.scanInfo || !statInfo.dataSetNames) {
    DBG_PLAIN(8, "%s: the target service returned no scan information\n", kFn);
    // The scan stays active, so NwSmsResourceEndScan ends it.
    return 0;  // the scan stays active: NwSmsResourceEndScan ends it
  }
  c = NWSMGetDataSetName(statInfo.dataSetNames, ns.type, &statInfo.nameRecord);
  // NWSMTS_NO_MORE_NAMES is accepted.
  if (c != 0 && c != NWSMTS_NO_MORE_NAMES) return 0;

  const std::string full = cResource->name;
  std::string_view object(full);
  // "//x" keeps the whole name. "/vol/dir" and "vol:/dir" both give "/dir", and "/vol" gives "",
  // which SetObjectName shows as "/".
  if (full.size() > 1 && full[1] == '/') {
    // the whole name
  } else if (const size_t second = full.find('/', 1); second != std::string::npos) {
    object = object.substr(second);
  } else {
    object = "";
  }
  SetObjectName(object);
  std::string shown = full;
  if (IsGroupWise(entry)) {
    if (const size_t colon = shown.find(':'); colon != std::string::npos) shown[colon] = '/';
    // The inverse of ConvertPathGroupWiseOES: "po:dir" is shown as "/GroupWise System/po/dir".
    shown = std::string(kGroupWiseRoot) + "/" + shown;
  }
  if (!CopyName(statInfo.fullName, shown)) return 0;
  objectOpenInfo.flags = SMS_OBJ_SCANNED;
  return 1;
}

int NwSmsResourceGetNextObject(void) {
  constexpr char kFn[] = "NwSmsResourceGetNextObject";
  SmsConnEntry* const entry = CurrentConnection(kFn);
  if (!(statInfo.flags & SMS_STAT_SCAN_ACTIVE) || !entry) {
    DBG_PLAIN(8, "%s: Resource scan not active !\n", kFn);
    return 0;
  }
  for (;;) {
    const CCODE c = NWSMTSScanNextDataSet(entry->connection, &statInfo.sequence, &statInfo.scanInfo,
                                          &statInfo.dataSetNames);
    // The end of the data sets clears the scan. Any other failure leaves it active for
    // NwSmsResourceEndScan.
    if (c == NWSMTS_NO_MORE_DATA_SETS) {
      DBG_PLAIN(8, "%s: No more data sets to scan !\n", kFn);
      ClearScan();
      return 0;
    }
    if (c != 0) {
      Report(kFn, entry, cResource->name, c, ERH_LEVEL_CRITICAL);
      DBG_PLAIN(8, "ERROR: NWSMTSScanNextDataSet() (CCODE = %8x)\n", c);
      return 0;
    }
    if (!statInfo.scanInfo || !statInfo.dataSetNames ||
        NWSMGetFirstName(statInfo.dataSetNames, &statInfo.nameRecord) != 0 ||
        !statInfo.nameRecord.name) {
      DBG_PLAIN(8, "%s: the target service returned no name\n", kFn);
      return 0;
    }
    const char* name = statInfo.nameRecord.name;
    // strnlen stops at SMS_NAME_SIZE, so an unterminated name from the service is never read past
    // the field size.
    const size_t length = strnlen(name, SMS_NAME_SIZE);
    if (length >= SMS_NAME_SIZE) {
      // One object fails; the scan goes on with the next.
      char shown[160];
      // %.60s keeps at most 60 characters of the name, so the report fits the 160-byte buffer.
      snprintf(shown, sizeof shown, "The name of a data set is longer than %d characters: %.60s...",
               SMS_NAME_SIZE - 1, name);
      ERH_FULL_REPORT(kFn, ERH_LEVEL_MINOR, shown);
      continue;
    }
    // Both fields are set from the service's whole name; unlike the begin, no leading level is
    // removed.
    CopyName(statInfo.fullName, std::string_view(name, length));
    SetObjectName(std::string_view(name, length));
    objectOpenInfo.flags = SMS_OBJ_SCANNED;
    return 1;
  }
}

int NwSmsResourceEndScan(void) {
  constexpr char kFn[] = "NwSmsResourceEndScan";
  SmsConnEntry* const entry = CurrentConnection(kFn);
  if (!(statInfo.flags & SMS_STAT_SCAN_ACTIVE)) {
    DBG_PLAIN(8, "%s: Resource scan not active !\n", kFn);
    // No active scan means there is nothing to end, and that counts as success.
    return 1;
  }
  const CCODE c = NWSMTSScanDataSetEnd(Handle(entry), &statInfo.sequence, &statInfo.scanInfo,
                                       &statInfo.dataSetNames);
  if (c != 0) {
    Report(kFn, entry, cResource->name, c);
    DBG_PLAIN(8, "ERROR: NWSMTSScanDataSetEnd() (CCODE = %8x)\n", c);
    // On failure the scan stays active with its sequence, so a later call tries to end it again.
    return 0;
  }
  statInfo.sequence = 0;
  ClearScan();
  return 1;
}

int NwSmsResourceStatObject(const char* path) {
  constexpr char kFn[] = "NwSmsResourceStatObject";
  SmsConnEntry* const entry = CurrentConnection(kFn);
  // With a null path, the names left by the scan are used unchanged.
  if (path) {
    if (!CopyName(statInfo.fullName, path)) return 0;
    std::string_view full(statInfo.fullName);
    std::string_view object = full;
    if (IsGroupWise(entry) &&
        strncmp(statInfo.fullName, kGroupWisePrefix, sizeof kGroupWisePrefix - 1) == 0) {
      // For example, "GroupWise System:po/x" gives the object "po/x".
      object = full.substr(sizeof kGroupWisePrefix - 1);
    } else if (const size_t colon = NwSmsVolumePrefixColon(full); colon != std::string_view::npos) {
      object = full.substr(colon + 1);
    }
    SetObjectName(object);
  }
  DBG_PLAIN(8, "%s: object fullname=\"%s\", object name=\"%s\"\n", kFn, statInfo.fullName,
            StrOrNullText(statInfo.objectName));
  // The GroupWise form returns 0 when there is no scan information; the file-system form always
  // returns 1.
  return IsGroupWise(entry) ? NwSysStatGWObject() : NwSysStatTSAObject();
}

int NwSmsResourceOpenObject(uint32_t mode) {
  constexpr char kFn[] = "NwSmsResourceOpenObject";
  SmsConnEntry* const entry = CurrentConnection(kFn);
  objectOpenInfo.total = 0;
  // Refused when a data set is already open or no attempts are left. The caller sets `attempts`,
  // and each try here uses one.
  if ((objectOpenInfo.flags & SMS_OBJ_OPEN) || objectOpenInfo.attempts <= 0) return 0;
  CCODE c = 0;
  // With 3 attempts and a code that is not permanent, the sequence is try, pause, try, pause, try.
  // There is no pause after the last try.
  while (!(objectOpenInfo.flags & SMS_OBJ_OPEN) && objectOpenInfo.attempts > 0) {
    --objectOpenInfo.attempts;
    if (!(objectOpenInfo.flags & SMS_OBJ_SCANNED)) {
      DBG_PLAIN(8, "%s: invalid dataset status: %8x\n", kFn, objectOpenInfo.flags);
      objectOpenInfo.flags |= SMS_OBJ_FAILED;
      return 0;
    }
    c = NWSMTSOpenDataSetForBackup(Handle(entry), statInfo.sequence, mode, &objectOpenInfo.dataSet);
    if (c == 0) {
      // Success clears FAILED, so an earlier failed try does not mark the open data set.
      objectOpenInfo.flags =
          (objectOpenInfo.flags & ~(SMS_OBJ_FAILED | SMS_OBJ_OPEN)) | SMS_OBJ_OPEN;
      // Named in the reports of its close by its full name, as its open names it.
      CopyName(objectOpenInfo.dataSetName, statInfo.fullName);
      return 1;
    }
    objectOpenInfo.flags |= SMS_OBJ_FAILED;
    if (Permanent(c)) break;
    if (objectOpenInfo.attempts > 0) Pause();
  }
  Report(kFn, entry, statInfo.fullName, c);
  DBG_PLAIN(8, "%s: Could not open object for backup (name=%s)!\n", kFn, statInfo.fullName);
  return 0;
}

int NwSmsResourceOpenObjectForRestore(int openFor, uint32_t mode, const char* name) {
  constexpr char kFn[] = "NwSmsResourceOpenObjectForRestore";
  SmsConnEntry* const entry = CurrentConnection(kFn);
  const char* const shown = StrOrEmpty(name);
  objectOpenInfo.total = 0;
  // Any earlier open state is dropped, so the data set starts out failed until a try succeeds.
  objectOpenInfo.flags = SMS_OBJ_FAILED;
  CCODE c = 0;
  auto opened = [&]() {
    objectOpenInfo.flags = (objectOpenInfo.flags & ~(SMS_OBJ_FAILED | SMS_OBJ_OPEN)) | SMS_OBJ_OPEN;
    CopyName(objectOpenInfo.dataSetName, shown);
    return 1;
  };
  // Checked before any attempt is used.
  if (strlen(shown) >= SMS_NAME_SIZE) {
    DBG_PLAIN(8, "%s: name too long\n", kFn);
    return 0;
  }
  if (libopt.trusteeOnly) {
    const bool overwrite = RdaConflictRulesOf(libopt.conflictMode).trusteesOverwrite;
    // Bits 8 to 15 of the mode are replaced: for example, 0x0001 becomes 0x0301, or 0x8301 when
    // the conflict rules let trustees be overwritten.
    mode = (mode & ~0xFF00u) | 0x0300u | (overwrite ? 0x8000u : 0u);
    DBG_PLAIN(8, "%s: Trustee only restore !\n", kFn);
  }
  if (IsGroupWise(entry)) mode |= 1;
  while (objectOpenInfo.attempts > 0) {
    --objectOpenInfo.attempts;
    // Without a TSA, the data set counts as open without any service call, but the attempt is
    // still used.
    if (cResource->flags & SMS_RES_NO_TSA) return opened();
    // The data set is named by a one-name list whatever the purpose: in place too, the
    // name its stream carries is never what places it.
    NWSM_NAME_LIST* names = nullptr;
    const NsView ns = Ns(entry);
    c = NWSMPutOneName(&names, ns.type, entry->selectionCodes[0], ns.reverse, ns.first, ns.second,
                       shown);
    if (c == 0) {
      c = NWSMTSOpenDataSetForRestore(Handle(entry), 0, names, mode, &objectOpenInfo.dataSet);
      NWSMCloseName(&names);
    }
    if (c == 0) return opened();
    objectOpenInfo.flags |= SMS_OBJ_FAILED;
    if (Permanent(c)) break;
    if (objectOpenInfo.attempts > 0) Pause();
  }
  // When no attempt was left on entry, no call was made and nothing is reported.
  if (c != 0) Report(kFn, entry, shown, c);
  DBG_PLAIN(8, "%s: Could not open object for restore (openFor:%d, name=%s)!\n", kFn, openFor,
            shown);
  return 0;
}

int NwSmsResourceReadObjectData(char* buffer, uint32_t size) {
  constexpr char kFn[] = "NwSmsResourceReadObjectData";
  SmsConnEntry* const entry = CurrentConnection(kFn);
  // Once a short read has marked the end of the data, every further call returns 0.
  if (size == 0 || !buffer || (objectOpenInfo.flags & SMS_OBJ_END_OF_DATA)) return 0;
  if (size > INT_MAX) size = INT_MAX;  // the count is returned as an int
  uint32_t got = 0;
  const CCODE c = NWSMTSReadDataSet(Handle(entry), objectOpenInfo.dataSet, size, &got, buffer);
  if (c != 0) {
    Report(kFn, entry, statInfo.fullName, c);
    DBG_PLAIN(8, "ERROR: NWSMTSReadDataSet(%s) (CCODE = %8x)\n", statInfo.fullName, c);
    objectOpenInfo.flags |= SMS_OBJ_FAILED;
    return 0;
  }
  if (got > size) {  // more than the buffer holds: nothing of it can be trusted
    DBG_PLAIN(8, "%s: target service returned %u bytes for %u\n", kFn, got, size);
    ERH_FULL_REPORT(kFn, ERH_LEVEL_MINOR, statInfo.fullName);
    objectOpenInfo.flags |= SMS_OBJ_FAILED;
    return 0;
  }
  // For example, a 65536-byte request that returns 1000 bytes gives 1000 and sets end-of-data. A
  // full read does not set it, and the next call finds the end.
  if (got < size) objectOpenInfo.flags |= SMS_OBJ_END_OF_DATA;
  return static_cast<int>(got);
}

int NwSmsResourceWriteObjectData(const char* buffer, uint32_t size) {
  constexpr char kFn[] = "NwSmsResourceWriteObjectData";
  SmsConnEntry* const entry = CurrentConnection(kFn);
  if (size > INT_MAX) size = INT_MAX;  // larger writes are taken in parts by the caller
  const CCODE c = NWSMTSWriteDataSet(Handle(entry), objectOpenInfo.dataSet, buffer, size);
  switch (c) {
    case 0:
      // Success returns the whole size and adds it to the running total.
      objectOpenInfo.total += size;
      return static_cast<int>(size);
    case NWSMTS_OUT_OF_DISK_SPACE:
      Report(kFn, entry, objectOpenInfo.dataSetName, c);
      DBG_PLAIN(8, "%s: Out of disk space !\n", kFn);
      objectOpenInfo.total = 0;
      objectOpenInfo.flags |= SMS_OBJ_FAILED;
      // Out of disk space gives -1 and clears the total.
      return -1;
    case NWSMTS_WRITE_ERROR_FATAL:
      Report(kFn, entry, objectOpenInfo.dataSetName, c);
      // A fatal write gives -2 and leaves the flags as they are.
      return -2;
    case NWSMTS_DATA_SET_EXISTS:
      Report(kFn, entry, objectOpenInfo.dataSetName, c);
      objectOpenInfo.total = 0;
      // A data set that already exists gives 0 with EXISTS set instead of FAILED.
      objectOpenInfo.flags |= SMS_OBJ_EXISTS;
      return 0;
    default:
      Report(kFn, entry, objectOpenInfo.dataSetName, c);
      DBG_PLAIN(8, "ERROR: NWSMTSWriteDataSet(%s) (CCODE = %8x)\n", objectOpenInfo.dataSetName, c);
      objectOpenInfo.flags |= SMS_OBJ_FAILED;
      return 0;
  }
}

int NwSmsResourceCloseObject(void) {
  constexpr char kFn[] = "NwSmsResourceCloseObject";
  SmsConnEntry* const entry = CurrentConnection(kFn);
  // A trustee-only restore keeps nothing open on a file-system target service.
  const bool heldByService = !(libopt.trusteeOnly && !IsGroupWise(entry));
  CCODE c = 0;
  if (heldByService) c = NWSMTSCloseDataSet(Handle(entry), &objectOpenInfo.dataSet);
  // The open state and the handle are cleared even when the close fails.
  objectOpenInfo.flags &= ~SMS_OBJ_OPEN;
  objectOpenInfo.dataSet = 0;
  if (c != 0) {
    // The open data set's own name (a restore's; a backup's is the scanned object).
    const char* const name =
        objectOpenInfo.dataSetName[0] != '\0' ? objectOpenInfo.dataSetName : statInfo.fullName;
    Report(kFn, entry, name, c);
    DBG_PLAIN(8, "ERROR: NWSMTSCloseDataSet(%s) (CCODE = %8x)\n", name, c);
  }
  // Cleared so that the next close does not report under this name.
  objectOpenInfo.dataSetName[0] = '\0';
  return c == 0 ? 1 : 0;
}

int NwSmsResourceDeleteTree(const char* path) {
  constexpr char kFn[] = "NwSmsResourceDeleteTree";
  SmsConnEntry* const entry = CurrentConnection(kFn);
  if (!path || !entry) return 0;
  const NsView ns = Ns(entry);
  std::string name = path;
  if (IsGroupWise(entry)) {
    if (strncmp(path, kGroupWisePrefix, sizeof kGroupWisePrefix - 1) == 0)
      name = name.size() > sizeof kGroupWisePrefix ? name.substr(sizeof kGroupWisePrefix) : "";
  } else {
    STRING_BUFFER* fixed = nullptr;
    const CCODE c = NWSMTSFixDataSetName(entry->connection, path, ns.type, 0, 1, &fixed);
    // When the service cannot fix the name, the path is used as given. The fixed string is freed
    // either way.
    if (c == 0 && fixed && fixed->size > 0)
      name.assign(fixed->string, strnlen(fixed->string, fixed->size));
    else
      DBG_PLAIN(8, "ERROR: NWSMTSFixDataSetName(%s) (CCODE = %8x)\n", path, c);
    NWSMFreeString(&fixed);
  }
  NWSM_NAME_LIST* names = nullptr;
  if (NWSMPutOneName(&names, ns.type, entry->selectionCodes[0], ns.reverse, ns.first, ns.second,
                     name.c_str()) != 0)
    return 0;
  NWSM_HANDLE sequence = 0;
  NWSM_SCAN_INFORMATION* info = nullptr;
  NWSM_NAME_LIST* found = nullptr;
  const NwSmsOpt* opt = entry->smsOpt;
  // The scan uses the plug-in's scan control and selection list for this row, when it has options.
  CCODE c = NWSMTSScanDataSetBegin(entry->connection, names, opt ? opt->scanControl : nullptr,
                                   opt ? opt->selectionList : nullptr, &sequence, &info, &found);
  NWSMCloseName(&names);
  if (c != 0) {
    DBG_PLAIN(8, "%s: NWSMTSScanDataSetBegin(%s) (CCODE = %8x)\n", kFn, name.c_str(), c);
    return 0;
  }
  c = NWSMTSDeleteDataSet(entry->connection, sequence);
  // The scan is ended even when the delete failed. A failed end is only reported, and the delete's
  // result decides the return value.
  const CCODE ended = NWSMTSScanDataSetEnd(entry->connection, &sequence, &info, &found);
  if (c != 0) {
    Report(kFn, entry, path, c);
    DBG_PLAIN(8, "ERROR: NWSMTSDeleteDataSet(%s) (CCODE = %8x)\n", path, c);
    return 0;
  }
  if (ended != 0) Report(kFn, entry, path, ended);
  return 1;
}

int NwSmsResourceGetUnsupportedOptions(void) {
  constexpr char kFn[] = "NwSmsResourceGetUnsupportedOptions";
  SmsConnEntry* const entry = CurrentConnection(kFn);
  uint32_t backup = 0, restore = 0;
  if (NWSMTSGetUnsupportedOptions(Handle(entry), &backup, &restore) == 0) {
    DBG_PLAIN(8, "%s: NO unsupported options!\n", kFn);
    return 1;
  }
  if (backup & 0x8) DBG_PLAIN(8, "%s: archive date and time not supported\n", kFn);
  if (backup & 0x10) DBG_PLAIN(8, "%s: archive flag not supported\n", kFn);
  // 0 only when one of the three lowest backup bits is set. The two bits traced above do not
  // change the result.
  return backup != 0 && (backup & 0x7) ? 0 : 1;
}

}  // extern "C"
