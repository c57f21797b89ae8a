// Hard links and full-restore directory entries of the volume restore (see rdahlink.h):
// the catalogue HlinkCatalog of multiply linked objects (names from the name-only records,
// the path under which the object was restored or its data are kept, and the objIDs
// whose data passed without being restored), and the directory-entry list tapeDirEnt of
// -full. Called by the record loop, the data path and selection (ChkEndOfRestore).
// Rules: catalogue entries are kept sorted by objID and move when one is inserted: never
// keep a pointer to an entry across AddHlinkRef or CreateHlink. Names taken from the
// catalogue were checked by the record loop; output paths come only from
// GetFullOutputName, after ObjSelected has accepted the name.
#include "da/rda/rdahlink.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "cmn/ucs.h"
#include "da/rda/rdackp.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdaposix.h"
#include "da/rda/rdasel.h"
#include "da/rda/rdastat.h"

CMN_SOURCE_ID("da/rda/rdahlink.cpp");

namespace {

constexpr int kTrace = 70;

// The module's own state beside the named globals (HlinkCatalog, HlinkCount, HlinkSize,
// tapeDirEnt); one restore per process. HlinkFreeCatalog releases it with the catalogue and
// gives it back as it was at start (Reset); HlinkRemoveKept lets go of the kept data alone.
struct HlinkState {
  int32_t unusedEntries = 0;  // catalogue entries whose used flag is 0
  // objIDs whose data-carrying record passed (sorted; heap).
  uint32_t* passedIds = nullptr;
  int32_t passedCount = 0;
  int32_t passedSize = 0;
  // Data kept for a name still to come: the directory that holds them (made on first use,
  // heap; in preview only named), whether it was tried, and whether the level that holds it
  // was made for it alone; HlinkKeepPath's result.
  char* keepDirectory = nullptr;
  bool keepDirectoryTried = false;
  bool keepHolderMade = false;
  std::string keepPath;
  // Objects whose data came for a selected name that could not be made (reported there).
  std::vector<uint32_t> notMadeIds;
  // Why BuildHlinkName could not build the last link path: the errno of the call that
  // failed (reported there), or 0 when the conflict rules stopped it.
  int linkPathFailure = 0;
  // The names this run made for the regular file it restores last (CreateHlink, and
  // AddHlinkRef after it): they go with it when it cannot be written whole.
  uint32_t madeFor = 0;
  bool madeKnown = false;
  std::vector<std::string> madeNames;
  // Objects whose file could not be written whole: no later name of theirs is made.
  std::vector<uint32_t> incompleteIds;
  // CreateHlink stands in for an object the conflict rules kept on disk (HlinkKeptOnDisk).
  bool linkingToDisk = false;

  void Reset() {
    SAFE_FREE(passedIds);
    if (keepDirectory) SAFE_FREE(keepDirectory);
    *this = HlinkState{};
  }
};
HlinkState hl;

char* HeapCopy(std::string_view text) {
  char* const copy = static_cast<char*>(SAFE_MALLOC(text.size() + 1));
  if (!text.empty()) memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// ---- The catalogue: entries sorted by objID ----------------------------------------------

// Index of the first entry whose objID is not below `objID`.
int32_t LowerBound(uint32_t objID) {
  int32_t low = 0;
  int32_t high = HlinkCount;
  while (low < high) {
    const int32_t mid = low + (high - low) / 2;
    if (HlinkCatalog[mid].objID < objID) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

int32_t FindEntry(uint32_t objID) {
  if (!HlinkCatalog || HlinkCount <= 0) return -1;
  const int32_t at = LowerBound(objID);
  return at < HlinkCount && HlinkCatalog[at].objID == objID ? at : -1;
}

// A new entry for objID (not yet in the catalogue), grown by RDA_HLINK_GROW; its index.
int32_t InsertEntry(uint32_t objID, uint16_t used) {
  if (!HlinkCatalog || HlinkCount >= HlinkSize) {
    const int32_t size = (HlinkCatalog ? HlinkSize : 0) + RDA_HLINK_GROW;
    HlinkCatalog = static_cast<RdaHlinkEntry*>(
        SAFE_REALLOC(HlinkCatalog, static_cast<size_t>(size) * sizeof(RdaHlinkEntry)));
    HlinkSize = size;
    DBG_PLAIN(kTrace, "Hard-link catalogue grown to %d entries", size);
  }
  const int32_t at = LowerBound(objID);
  if (at < HlinkCount) {
    memmove(&HlinkCatalog[at + 1], &HlinkCatalog[at],
            static_cast<size_t>(HlinkCount - at) * sizeof(RdaHlinkEntry));
  }
  RdaHlinkEntry& entry = HlinkCatalog[at];
  entry.objID = objID;
  entry.used = used;
  entry.onDisk = 0;
  AvecInit(&entry.names, RDA_HLINK_NAMES);
  entry.restoredPath = nullptr;
  entry.keptPath = nullptr;
  entry.keptSize = 0;
  ++HlinkCount;
  if (!used) ++hl.unusedEntries;
  return at;
}

void MarkUsed(RdaHlinkEntry& entry) {
  if (!entry.used && hl.unusedEntries > 0) --hl.unusedEntries;
  entry.used = 1;
}

// ---- objIDs whose data-carrying record passed (sorted) ---------------------------------

int32_t PassedLowerBound(uint32_t objID) {
  int32_t low = 0;
  int32_t high = hl.passedCount;
  while (low < high) {
    const int32_t mid = low + (high - low) / 2;
    if (hl.passedIds[mid] < objID) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

bool DataPassed(uint32_t objID) {
  if (!hl.passedIds) return false;
  const int32_t at = PassedLowerBound(objID);
  return at < hl.passedCount && hl.passedIds[at] == objID;
}

void NoteDataPassed(uint32_t objID) {
  if (DataPassed(objID)) return;
  if (hl.passedCount >= hl.passedSize) {
    const int32_t size = hl.passedSize > 0 ? hl.passedSize * 2 : RDA_HLINK_GROW;
    hl.passedIds = static_cast<uint32_t*>(
        SAFE_REALLOC(hl.passedIds, static_cast<size_t>(size) * sizeof(uint32_t)));
    hl.passedSize = size;
  }
  const int32_t at = PassedLowerBound(objID);
  if (at < hl.passedCount) {
    memmove(&hl.passedIds[at + 1], &hl.passedIds[at],
            static_cast<size_t>(hl.passedCount - at) * sizeof(uint32_t));
  }
  hl.passedIds[at] = objID;
  ++hl.passedCount;
}

// ---- Data kept for a name still to come -----------------------------------------------

// The directory that holds `path`'s last component ("" for none).
std::string_view Holder(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// A selected name that no restored object can give (its output path `path`): its data went
// with a name that is not restored, or with a selected name whose file could not be made.
constexpr char kHlinkWithoutDataText[] =
    "it is a hard link of a file whose data were backed up under a name that is not restored";
constexpr char kHlinkNotMadeText[] = "it is a hard link of a file that could not be restored";

bool NotMade(uint32_t objID) {
  return std::find(hl.notMadeIds.begin(), hl.notMadeIds.end(), objID) != hl.notMadeIds.end();
}

// A name of a restored object that is not made: 84/70 (object, name, error text).
void ReportNotLinked(const char* existing, const char* path, int err) {
  errno = err;
  ERH_REPORT_MSG("CreateHlink", ERH_LEVEL_MINOR, kMsgRdaHardLink, StrOrNullText(existing), path,
                 ErhSysErrnoToText(err));
}

// Output path of a catalogued name, for the tree ObjSelected set: copied out of
// GetFullOutputName's buffer. False when there is none.
bool OutputOf(const char* name, std::string* out) {
  const char* const path = GetFullOutputName(name);
  if (!path) return false;
  out->assign(path);
  return true;
}

// 1 when the regular file at `path` is the object at `target` (the same device and inode):
// the name leads to it already.
bool AlreadyLinked(const char* target, const std::string& path) {
  int32_t type = 0;
  if (!bdaSwitch.CheckExist || !bdaSwitch.StatObj || !target ||
      bdaSwitch.CheckExist(path.c_str(), &type) != 1 || type != OBJ_FILE ||
      bdaSwitch.CheckExist(target, &type) != 1 || type != OBJ_FILE)
    return false;
  BdaObjStat at = {};
  BdaObjStat of = {};
  return bdaSwitch.StatObj(path.c_str(), &at) && bdaSwitch.StatObj(target, &of) &&
         at.fullDevice == of.fullDevice && at.inode == of.inode;
}

enum class Linked : uint8_t {
  kNot,    // not made: kept by the conflict rules (which say so) or failed (reported)
  kThere,  // the name leads to the object already
  kMade,   // linked (or would be, in preview)
};

// Links `path` to the restored object of `existing` (an element whose objFullName is the
// restored path): directories, conflict rule, then the switch. What stands at the name is
// judged against that object: only the object itself is the backup's (rdaLinkTarget).
Linked LinkName(RdaActElement* existing, const std::string& path, uint32_t* apply) {
  HlinkKeepGiveWay(path.c_str());
  if (!BuildHlinkName(path.c_str())) {
    // The conflict rules report what they keep; a failure leaves a name not made.
    if (hl.linkPathFailure != 0)
      ReportNotLinked(existing->objFullName, path.c_str(), hl.linkPathFailure);
    return Linked::kNot;
  }
  if (AlreadyLinked(existing->objFullName, path)) return Linked::kThere;
  int32_t status = RS_NONE;
  uint32_t scratchApply = RDA_APPLY_NONE;
  rdaLinkTarget = existing->objFullName;
  const int create =
      ResolveConflict(static_cast<int32_t>(existing->objType), path.c_str(), &status, &scratchApply,
                      0, existing->objTime[RDA_TIME_MTIME], existing->objFlags);
  rdaLinkTarget = nullptr;
  if (apply) *apply = scratchApply;
  if (create != 1) return Linked::kNot;
  if (opt.preview) return Linked::kMade;
  if (bdaSwitch.CreateHlink && bdaSwitch.CreateHlink(existing, path.c_str()) == 1)
    return Linked::kMade;
  DBG_PLAIN(1, "Hard Link error ! \n");
  return Linked::kNot;
}

// A name this run linked to an object it did not write (RdaHlinkEntry::onDisk): a restored
// object of its own, listed and counted.
void CountLinkedName(uint32_t type, const std::string& path) {
  std::string name(path);
  RdaActElement restored = {};
  restored.objType = type;
  restored.objFullName = name.data();
  restored.restStatus = RS_CREATE;
  if (opt.log) TwListObj(&restored);
  TwProfObj(&restored);
}

// The first selected name of a kept object's group: linked from where the data were kept
// and counted as the object restored (the kept data were not). Later names are linked to
// it as to any restored object.
void ClaimKept(RdaHlinkEntry& entry, const RdaUnivAttr* univ, const char* name) {
  std::string path;
  // Selected as the names CreateHlink makes are: a tree that names it is met.
  if (!ObjSelected(0, name) || !OutputOf(name, &path)) return;
  HlinkKeepGiveWay(path.c_str());  // before the kept path is taken: it may move
  std::string kept(entry.keptPath);
  RdaActElement existing = {};
  existing.objID = univ->objID;
  existing.objType = OBJ_FILE;
  existing.objFlags = univ->objFlags;
  existing.objTime[RDA_TIME_MTIME] = univ->times[RDA_TIME_MTIME];
  existing.objFullName = kept.data();
  existing.restStatus = RS_EXIST;
  if (LinkName(&existing, path, nullptr) != Linked::kMade) return;  // the next name may take it
  entry.restoredPath = HeapCopy(path);
  DBG_PLAIN(kTrace, "AddHlinkRef: %s restored from the data kept at %s", path.c_str(),
            kept.c_str());
  RdaActElement restored = existing;
  restored.objFullName = path.data();
  restored.objSize = entry.keptSize;
  restored.bytesRestored = entry.keptSize;
  if (opt.log) TwListObj(&restored);
  TwProfObj(&restored);
}

// ---- Names of an object that could not be written whole ---------------------------------

bool Incomplete(uint32_t objID) {
  return std::find(hl.incompleteIds.begin(), hl.incompleteIds.end(), objID) !=
         hl.incompleteIds.end();
}

void NoteMade(uint32_t objID, const std::string& path) {
  if (hl.madeKnown && hl.madeFor == objID && !opt.preview) hl.madeNames.push_back(path);
}

void ReportIncomplete(const char* path) {
  ERH_REPORT_MSG("FinishActiveRestore", ERH_LEVEL_MINOR, kMsgRdaIncomplete, path);
}

// The selected name `name` (catalogued for object `objID`, its tree current) that cannot be
// restored because its object's data passed: said of its output path, and only as what is
// true: the file was incomplete, could not be made, or its data went with a name that is
// not restored.
void ReportWithoutData(uint32_t objID, const char* name) {
  std::string path;
  if (!OutputOf(name, &path)) return;  // reported by the output name
  DBG_PLAIN(kTrace, "AddHlinkRef: the data of %s passed without being restored", name);
  if (Incomplete(objID)) {
    ReportIncomplete(path.c_str());
    return;
  }
  ERH_REPORT_MSG("AddHlinkRef", ERH_LEVEL_MINOR, kMsgRdaOpen, path.c_str(),
                 NotMade(objID) ? kHlinkNotMadeText : kHlinkWithoutDataText);
}

// ---- Directory entries -------------------------------------------------------------------

int CompareEntries(const void* a, const void* b) {
  const char* const left = static_cast<const TapeDirEntry*>(a)->name;
  const char* const right = static_cast<const TapeDirEntry*>(b)->name;
  return strcmp(left ? left : "", right ? right : "");
}

// Starts the list for `element` (emptied when it belongs to another object, or when
// `restart` says so).
void StartList(const RdaActElement* element, bool restart) {
  if (tapeDirEnt.objID != element->objID || restart) InitDirEnt(&tapeDirEnt);
  tapeDirEnt.objID = element->objID;
}

bool NotWhole(const RdaActElement* element) {
  const int32_t status = element->restStatus;
  return status == RS_CREATE_ERROR || status == RS_CONFLICT || status == RS_INCOMPLETE;
}

void ReportExtra(const char* path) {
  char* const packed = StrNewCopy(NlsPackId(kMsgRdaExtraObject, path));
  char* const text = NlsFormatPackedMessage(packed);
  ErhToConsole(text ? text : path);
  SAFE_FREE(text);
  SAFE_FREE(packed);
}

}  // namespace

extern "C" {

RdaHlinkEntry* HlinkCatalog = nullptr;
int32_t HlinkCount = 0;
int32_t HlinkSize = 0;
TapeDirEnt tapeDirEnt = {};

// ---- Hard links --------------------------------------------------------------------------

void AddHlinkRef(RdaUnivAttr* univ) {
  static const char kFn[] = "AddHlinkRef";
  if (!univ || !univ->name) return;
  const char* const name = univ->name;
  if (!RdaCheckStreamName(name)) {
    DBG_PLAIN(1, "%s: %s is not catalogued", kFn, name);
    return;
  }
  int32_t at = FindEntry(univ->objID);
  if (at < 0) {
    if (DataPassed(univ->objID)) {
      ReportWithoutData(univ->objID, name);
      return;
    }
    at = InsertEntry(univ->objID, 0);
    AvecAdd(&HlinkCatalog[at].names, name);
    Ckp_IncHardlinksPending();
    DBG_PLAIN(kTrace, "%s: %s catalogued for object %u", kFn, name, univ->objID);
    return;
  }
  RdaHlinkEntry& entry = HlinkCatalog[at];
  AvecAdd(&entry.names, name);
  const int32_t index = entry.names.count - 1;
  if (!entry.restoredPath && entry.keptPath) {
    entry.names.ints[index] = 1;
    MarkUsed(entry);
    ClaimKept(entry, univ, name);
    return;
  }
  if (!entry.restoredPath) {
    if (DataPassed(univ->objID)) {
      entry.names.ints[index] = 1;
      ReportWithoutData(univ->objID, name);
    }
    return;
  }
  // The object was restored earlier in this run: link the name to it now.
  entry.names.ints[index] = 1;
  MarkUsed(entry);
  std::string path;
  if (!ObjSelected(0, name) || !OutputOf(name, &path)) return;
  std::string restored(entry.restoredPath);
  if (path == restored) return;
  if (Incomplete(univ->objID)) {
    ReportIncomplete(path.c_str());
    return;
  }
  RdaActElement existing = {};
  existing.objID = univ->objID;
  existing.objType = univ->objType;
  existing.objFlags = univ->objFlags;
  existing.objTime[RDA_TIME_MTIME] = univ->times[RDA_TIME_MTIME];
  existing.objFullName = restored.data();
  existing.restStatus = RS_EXIST;
  const bool onDisk = entry.onDisk != 0;
  if (LinkName(&existing, path, nullptr) == Linked::kMade) {
    NoteMade(univ->objID, path);
    DBG_PLAIN(kTrace, "%s: %s linked to %s", kFn, path.c_str(), restored.c_str());
    if (onDisk) CountLinkedName(univ->objType, path);
  }
}

const char* GetRefHlink(uint32_t objID, int take) {
  if (take == 0) NoteDataPassed(objID);
  const int32_t at = FindEntry(objID);
  if (at < 0) return nullptr;
  RdaHlinkEntry& entry = HlinkCatalog[at];
  MarkUsed(entry);
  for (int32_t i = 0; i < entry.names.count; ++i) {
    if (entry.names.ints[i]) continue;
    if (take == 1) entry.names.ints[i] = 1;
    return entry.names.strings[i];
  }
  return nullptr;
}

char* GetHlinkName(RdaUnivAttr* univ, int next) {
  if (!univ) return nullptr;
  if (univ->objFlags & FLAG_HLINK_LAST) NoteDataPassed(univ->objID);
  if (next == 0 && univ->name && ObjSelected(0, univ->name)) {
    char* const own = GetFullOutputName(univ->name);
    if (own) return own;
  }
  while (const char* const name = GetRefHlink(univ->objID, 1)) {
    if (!ObjSelected(0, name)) continue;
    char* const path = GetFullOutputName(name);
    if (!path) continue;
    int32_t status = RS_NONE;
    uint32_t apply = RDA_APPLY_NONE;
    if (ResolveConflict(static_cast<int32_t>(univ->objType), path, &status, &apply, 0,
                        univ->times[RDA_TIME_MTIME], univ->objFlags) == 1) {
      return path;
    }
  }
  return nullptr;
}

int BuildHlinkName(const char* path) {
  static const char kFn[] = "BuildHlinkName";
  hl.linkPathFailure = 0;
  if (!path || !PosixPathIsSafe(path) || path[1] == '\0') {
    hl.linkPathFailure = EINVAL;
    return 0;
  }
  const int32_t savedDirActNext = DirActNext;
  const std::string_view full(path);
  const size_t parent = full.rfind('/');
  // The output root and what lies above it are where the restore writes (held since
  // start): only the levels below are looked up and made.
  int ok = 1;
  for (size_t end = full.find('/', PosixKnownLength(path) + 1);
       ok && end != std::string_view::npos && end <= parent; end = full.find('/', end + 1)) {
    std::string level(full.substr(0, end));
    RdaActElement dir = {};
    dir.objType = OBJ_DIR;
    dir.objMode = 0777;
    dir.objFullName = level.data();
    dir.restStatus = RS_NONE;
    dir.objUid = static_cast<uint32_t>(geteuid());  // made by the agent, for the agent
    dir.objGid = static_cast<uint32_t>(getegid());
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    dir.objTime[RDA_TIME_MTIME] = now;
    dir.objTime[RDA_TIME_ATIME] = now;
    PosixLookupFailure(dir.objFullName);  // only the lookup made now counts
    if (ResolveConflict(OBJ_DIR, dir.objFullName, &dir.restStatus, &dir.applyAttr, 0, 0, 0) == 1) {
      // A level that could not be looked up was taken for absent: what failed is the
      // lookup, and nothing is made in its place.
      if (const int err = PosixLookupFailure(dir.objFullName)) {
        DBG_PLAIN(1, "%s: cannot look up %s, errno %d", kFn, dir.objFullName, err);
        errno = err;
        ERH_REPORT_MSG(kFn, ERH_LEVEL_MINOR, kMsgRdaStat, dir.objFullName, ErhSysErrnoToText(err));
        hl.linkPathFailure = err;
        ok = 0;
        break;
      }
      if (opt.preview) continue;
      errno = 0;
      if (!bdaSwitch.CreateObject || !bdaSwitch.CreateObject(&dir)) {
        hl.linkPathFailure = errno != 0 ? errno : EIO;  // reported by the switch
        DBG_PLAIN(1, "%s: cannot create %s, errno %d", kFn, dir.objFullName, hl.linkPathFailure);
        ok = 0;
        break;
      }
      if (bdaSwitch.ApplyAttributes) bdaSwitch.ApplyAttributes(&dir, 1);
    } else if (dir.restStatus != RS_EXIST) {
      DBG_PLAIN(kTrace, "%s: %s stops the link path (status %d)", kFn, dir.objFullName,
                int(dir.restStatus));
      ok = 0;
    }
  }
  DirActNext = savedDirActNext;
  return ok;
}

int CreateHlink(RdaActElement* element) {
  static const char kFn[] = "CreateHlink";
  if (!element || !element->objFullName) return 0;
  if (element->objType == OBJ_SLNK && !opt.preview) {
    int32_t type = 0;
    if (!bdaSwitch.CheckExist || !bdaSwitch.CheckExist(element->objFullName, &type)) {
      DBG_PLAIN(kTrace, "%s: the link %s is not made yet", kFn, element->objFullName);
      return 0;
    }
  }
  int32_t at = FindEntry(element->objID);
  if (at < 0) at = InsertEntry(element->objID, 1);
  MarkUsed(HlinkCatalog[at]);
  const bool onDisk = hl.linkingToDisk;
  {
    RdaHlinkEntry& entry = HlinkCatalog[at];
    char* const copy = HeapCopy(element->objFullName);
    SAFE_FREE(entry.restoredPath);
    entry.restoredPath = copy;
    entry.onDisk = onDisk ? 1 : 0;
  }
  element->linkCount = 0;
  if (element->objType == OBJ_FILE) {
    hl.madeFor = element->objID;
    hl.madeKnown = true;
    hl.madeNames.clear();
  }
  const int32_t savedTree = opt.curTree;
  for (int32_t i = 0; i < HlinkCatalog[at].names.count; ++i) {
    RdaHlinkEntry& entry = HlinkCatalog[at];
    if (entry.names.ints[i]) continue;
    entry.names.ints[i] = 1;
    const std::string name(entry.names.strings[i]);
    std::string path;
    if (!ObjSelected(0, name.c_str()) || !OutputOf(name.c_str(), &path)) continue;
    if (path == element->objFullName) continue;
    uint32_t apply = RDA_APPLY_NONE;
    if (LinkName(element, path, &apply) == Linked::kMade) {
      ++element->linkCount;
      NoteMade(element->objID, path);
      DBG_PLAIN(kTrace, "%s: %s linked to %s", kFn, path.c_str(), element->objFullName);
      if (onDisk) CountLinkedName(element->objType, path);
    }
    if (element->applyAttr == RDA_APPLY_NONE) element->applyAttr = apply;
  }
  opt.curTree = savedTree;
  Ckp_SetHardlinksPending(HlinkUnusedCount());
  return 1;
}

int32_t HlinkUnusedCount(void) { return hl.unusedEntries; }

void HlinkKeptOnDisk(const RdaUnivAttr* univ, const char* path) {
  if (!univ || !path) return;
  // The object the conflict rules kept stands for the restored one: its other names are
  // linked to it as to a restored object (each through the conflict rules again).
  std::string kept(path);
  RdaActElement existing = {};
  existing.objID = univ->objID;
  existing.objType = univ->objType;
  existing.objFlags = univ->objFlags;
  existing.objTime[RDA_TIME_MTIME] = univ->times[RDA_TIME_MTIME];
  existing.objFullName = kept.data();
  existing.restStatus = RS_EXIST;
  existing.applyAttr = RDA_APPLY_NONE;
  DBG_PLAIN(kTrace, "%s: the object kept at %s stands for object %u", "CreateObject", path,
            univ->objID);
  hl.linkingToDisk = true;
  CreateHlink(&existing);
  hl.linkingToDisk = false;
}

void HlinkRestoredBefore(const RdaUnivAttr* univ, const char* path) {
  if (!univ || !path || (univ->objFlags & FLAG_IS_XATTR)) return;
  int32_t at = FindEntry(univ->objID);
  // A further name stands for the object only where it took data kept for it.
  if (!(univ->objFlags & FLAG_HLINK_LAST) && (at < 0 || !HlinkCatalog[at].keptPath)) return;
  if (at < 0) at = InsertEntry(univ->objID, 1);
  RdaHlinkEntry& entry = HlinkCatalog[at];
  MarkUsed(entry);
  if (entry.restoredPath) return;
  entry.restoredPath = HeapCopy(path);
  entry.onDisk = 1;
  DBG_PLAIN(kTrace, "%s: %s, restored by the failed session, stands for object %u", "ObjAttrRec",
            path, univ->objID);
}

void HlinkNotMade(uint32_t objID) {
  if (!NotMade(objID)) hl.notMadeIds.push_back(objID);
}

void HlinkDiscardIncomplete(const RdaActElement* element) {
  if (!element || element->objType != OBJ_FILE || !(element->objFlags & FLAG_HLINK_LAST)) return;
  if (!Incomplete(element->objID)) hl.incompleteIds.push_back(element->objID);
  // The selected names catalogued before it, which were to be linked once it was whole.
  if (const int32_t at = FindEntry(element->objID); at >= 0 && !opt.preview) {
    const int32_t savedTree = opt.curTree;
    for (int32_t i = 0; i < HlinkCatalog[at].names.count; ++i) {
      RdaHlinkEntry& entry = HlinkCatalog[at];
      if (entry.names.ints[i]) continue;
      entry.names.ints[i] = 1;
      MarkUsed(entry);
      const std::string name(entry.names.strings[i]);
      std::string path;
      if (ObjSelected(0, name.c_str()) && OutputOf(name.c_str(), &path) &&
          path != element->objFullName)
        ReportIncomplete(path.c_str());
    }
    opt.curTree = savedTree;
  }
  if (!hl.madeKnown || hl.madeFor != element->objID) return;
  for (const std::string& name : hl.madeNames) {
    ReportIncomplete(name.c_str());
    PosixDiscardName(name.c_str());
  }
  hl.madeNames.clear();
  hl.madeKnown = false;
}

const char* HlinkKeepPath(uint32_t objID) {
  if (!hl.keepDirectoryTried) {
    hl.keepDirectoryTried = true;
    const char* const rootPath = RdaOutputRoot(0);
    // Inside the root, made where it is missing (whatever the tree's own object is, it
    // comes later: a level made now gives way to one that is no directory); beside a root
    // that is there and no directory.
    const std::string root(rootPath ? rootPath : "");
    int32_t type = OBJ_DIR;
    const bool held = rootPath && PosixIsHeldDirectory(rootPath) == 1;
    const bool there =
        held || (rootPath && bdaSwitch.CheckExist && bdaSwitch.CheckExist(rootPath, &type) == 1);
    const bool beside = there && !held && type != OBJ_DIR && root.size() > 1;
    const std::string base(beside ? std::string(Holder(root)) : root);
    hl.keepHolderMade = rootPath && !there;
    if (rootPath && opt.preview) {
      hl.keepDirectory = HeapCopy(base + "/.vexa-kept");
    } else if (rootPath) {
      hl.keepDirectory = PosixMakeKeepDirectory(base.empty() ? "/" : base.c_str());
    }
  }
  if (!hl.keepDirectory) return nullptr;
  hl.keepPath.assign(hl.keepDirectory);
  hl.keepPath += "/" + std::to_string(objID);
  return hl.keepPath.c_str();
}

void HlinkKeepGiveWay(const char* path) {
  if (!hl.keepDirectory || opt.preview || !path) return;
  const std::string_view holder = Holder(hl.keepDirectory);
  if (holder.empty() || holder != path) return;
  char* const moved = PosixMoveKeepDirectory(hl.keepDirectory, hl.keepHolderMade ? 1 : 0);
  if (!moved) return;  // traced: the object meets the holder under the conflict rules
  const std::string from = std::string(hl.keepDirectory) + "/";
  for (int32_t i = 0; HlinkCatalog && i < HlinkCount; ++i) {
    char*& kept = HlinkCatalog[i].keptPath;
    if (!kept || strncmp(kept, from.c_str(), from.size()) != 0) continue;
    char* const renamed = HeapCopy(std::string(moved) + "/" + (kept + from.size()));
    SAFE_FREE(kept);
    kept = renamed;
  }
  SAFE_FREE(hl.keepDirectory);
  hl.keepDirectory = moved;
  hl.keepHolderMade = false;
}

void HlinkKept(const RdaUnivAttr* univ, const char* path) {
  if (!univ || !path) return;
  int32_t at = FindEntry(univ->objID);
  if (at < 0) at = InsertEntry(univ->objID, 1);
  RdaHlinkEntry& entry = HlinkCatalog[at];
  MarkUsed(entry);
  SAFE_FREE(entry.keptPath);
  entry.keptPath = HeapCopy(path);
  entry.keptSize = univ->size;
}

void HlinkKeptEnd(uint32_t objID, int whole) {
  const int32_t at = FindEntry(objID);
  if (whole || at < 0) return;
  SAFE_FREE(HlinkCatalog[at].keptPath);
  HlinkCatalog[at].keptPath = nullptr;
  NoteDataPassed(objID);
}

void HlinkFreeCatalog(void) {
  if (HlinkCatalog) {
    for (int32_t i = 0; i < HlinkCount; ++i) {
      AvecFree(&HlinkCatalog[i].names);
      SAFE_FREE(HlinkCatalog[i].restoredPath);
      SAFE_FREE(HlinkCatalog[i].keptPath);
    }
    SAFE_FREE(HlinkCatalog);
  }
  HlinkCatalog = nullptr;
  HlinkCount = 0;
  HlinkSize = 0;
  InitDirEnt(&tapeDirEnt);
  HlinkRemoveKept();  // the kept data leave the disk before their directory's name goes
  hl.Reset();
}

void HlinkRemoveKept(void) {
  if (hl.keepDirectory) {
    if (!opt.preview) PosixRemoveKeepDirectory(hl.keepDirectory);
    SAFE_FREE(hl.keepDirectory);
  }
  hl.keepDirectory = nullptr;
  hl.keepDirectoryTried = false;
  hl.keepHolderMade = false;
  for (int32_t i = 0; HlinkCatalog && i < HlinkCount; ++i) {
    if (HlinkCatalog[i].keptPath) SAFE_FREE(HlinkCatalog[i].keptPath);
    HlinkCatalog[i].keptPath = nullptr;
  }
}

// ---- Directory entries of a full restore ---------------------------------------------------

void GetTapeDirEntry(RdaActElement* element, const char* data, size_t length) {
  if (!element) return;
  StartList(element, false);
  tapeDirEnt.unicode = 0;
  if (!data) return;
  size_t pos = 0;
  while (pos < length) {
    const void* const end = memchr(data + pos, '\0', length - pos);
    if (!end) {
      DBG_PLAIN(1, "GetTapeDirEntry: a name of the list of %s is not ended inside its record",
                StrOrNullText(element->objFullName));
      tapeDirEnt.incomplete = 1;
      break;
    }
    const size_t next = static_cast<size_t>(static_cast<const char*>(end) - data) + 1;
    if (data[pos] != '\0') AddDirEnt(&tapeDirEnt, data + pos);
    pos = next;
  }
}

void GetTapeUniDirEntry(RdaActElement* element, const char* data, size_t length) {
  if (!element) return;
  StartList(element, !tapeDirEnt.unicode);
  tapeDirEnt.unicode = 1;
  if (!data) return;
  KZ2_WCHAR units[RDA_DIRENT_NAME_MAX + 1];
  char name[RDA_DIRENT_NAME_MAX + 1];
  size_t pos = 0;
  while (pos + 1 < length) {
    size_t end = pos;
    while (end + 1 < length && (data[end] != '\0' || data[end + 1] != '\0')) end += 2;
    if (end + 1 >= length) {
      DBG_PLAIN(1, "GetTapeUniDirEntry: a name of the list of %s is not ended inside its record",
                StrOrNullText(element->objFullName));
      tapeDirEnt.incomplete = 1;
      break;
    }
    const size_t count = (end - pos) / 2;
    if (count > RDA_DIRENT_NAME_MAX) {
      DBG_PLAIN(1, "GetTapeUniDirEntry: a name of %zu characters in the list of %s", count,
                StrOrNullText(element->objFullName));
      tapeDirEnt.incomplete = 1;
    } else if (count > 0) {
      memcpy(units, data + pos, count * sizeof(KZ2_WCHAR));
      units[count] = 0;
      if (StrLenW2S(units) > RDA_DIRENT_NAME_MAX) {
        tapeDirEnt.incomplete = 1;
      } else {
        StrCopyW2S(name, units, RDA_DIRENT_NAME_MAX);
        AddDirEnt(&tapeDirEnt, name);
      }
    }
    pos = end + 2;
  }
}

void AddDirEnt(TapeDirEnt* list, const char* name) {
  if (!list || !name) return;
  if (!list->entries || list->count >= list->capacity) {
    const int32_t capacity = (list->entries ? list->capacity : 0) + RDA_DIRENT_GROW;
    list->entries = static_cast<TapeDirEntry*>(
        SAFE_REALLOC(list->entries, static_cast<size_t>(capacity) * sizeof(TapeDirEntry)));
    list->capacity = capacity;
  }
  list->entries[list->count].name = HeapCopy(name);
  list->entries[list->count].seen = 0;
  ++list->count;
}

void InitDirEnt(TapeDirEnt* list) {
  if (!list) return;
  if (list->entries) {
    for (int32_t i = 0; i < list->count; ++i) SAFE_FREE(list->entries[i].name);
    SAFE_FREE(list->entries);
  }
  list->entries = nullptr;
  list->capacity = 0;
  list->count = 0;
  list->unicode = 0;
  list->incomplete = 0;
}

int CheckDirEntry(RdaActElement* element) {
  static const char kFn[] = "CheckDirEntry";
  if (!element || !element->objFullName || tapeDirEnt.objID != element->objID) return 0;
  const char* const dirPath = element->objFullName;
  if (tapeDirEnt.incomplete || NotWhole(element) || (curRec && curRec->recType == DA_REC_OBJ_ERR)) {
    DBG_PLAIN(1, "%s: the list of %s is not whole: nothing is removed", kFn, dirPath);
    return 0;
  }
  if (!bdaSwitch.OpenDir || !bdaSwitch.ReadDir) return 0;
  RdaSysDirEntry* const dir = bdaSwitch.OpenDir(element);
  if (!dir) return 0;
  if (tapeDirEnt.count > 1) {
    qsort(tapeDirEnt.entries, static_cast<size_t>(tapeDirEnt.count), sizeof(TapeDirEntry),
          CompareEntries);
  }
  const std::string base = strlen(dirPath) <= 1 ? std::string() : std::string(dirPath);
  while (const char* const name = bdaSwitch.ReadDir(dir)) {
    TapeDirEntry key = {const_cast<char*>(name), 0};
    auto* const hit = tapeDirEnt.count > 0
                          ? static_cast<TapeDirEntry*>(bsearch(
                                &key, tapeDirEnt.entries, static_cast<size_t>(tapeDirEnt.count),
                                sizeof(TapeDirEntry), CompareEntries))
                          : nullptr;
    if (hit) {
      hit->seen = 1;
      continue;
    }
    const std::string path = base + "/" + name;
    if (hl.keepDirectory && path == hl.keepDirectory) continue;  // the restore's own, for now
    if (opt.preview) {
      ReportExtra(path.c_str());
      continue;
    }
    BdaObjStat st = {};
    if (!bdaSwitch.StatObj || !bdaSwitch.StatObj(path.c_str(), &st)) continue;
    if (static_cast<int64_t>(opt.time) <= static_cast<int64_t>(st.mtime)) continue;
    DBG_PLAIN(kTrace, "%s: %s is not in the backup and is removed", kFn, path.c_str());
    if (!bdaSwitch.FullDeleteTree || bdaSwitch.FullDeleteTree(path.c_str()) != 1) {
      ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaExtraNotRemoved, path.c_str());
    }
  }
  if (bdaSwitch.CloseDir) bdaSwitch.CloseDir(dir);
  SysDirNext = 0;
  return 1;
}

}  // extern "C"
