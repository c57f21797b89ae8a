// Tree walk of the volume backup agent (see tw.h): selection, the three processors, the
// hard-link catalogue with its (device, inode) hash index, the data and directory-list
// records and the stream's object ids. Called by the agent's main program once per pass
// over every starting object.
// Rules: records are filled in place in the block BmAlloc granted and never touched after
// BmWrite; a stream failure ends the agent (81/33, 81/34, exit 4), an object failure is
// reported and the walk goes on. Paths live in SysPathName (the switch's buffer) and the
// walk's own recorded-name buffer: no heap allocation per object on the way.
#include "da/bda/tw.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/fnm.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/scoped.h"
#include "cmn/strmsg.h"
#include "da/bda/bdadc.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdastat.h"
#include "da/bda/ctf.h"
#include "da/bda/volbackup.h"
#include "da/dacmn/bdabuf.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/dasig.h"
#include "da/dacmn/recwrite.h"
#include "ipc/ipc.h"
#include "ipc/ipcwait.h"

CMN_SOURCE_ID("da/bda/tw.cpp");

namespace {

constexpr int kTrace = 30;      // walk decisions
constexpr int kTraceFcn = 40;   // function frames
constexpr int kExitStream = 4;  // a stream failure ends the agent with this code
constexpr int kExitAbort = 1;   // an abort during the counting pass

// Detail of 81/76 for times the records cannot hold.
constexpr char kTimesClampedText[] =
    "its times lie outside what the backup can hold (1970 to 2106) and are stored as the nearest "
    "it can hold";

constexpr uint32_t kAttrOuterHeader = 64;  // the wrapper of an extended attribute's records

constexpr uint32_t kDataHeader = DA_OBJ_DATA_REC_SIZE;

// The walk's recorded-name buffer (faked mount point): valid while one object is handled.
char recordNameBuffer[BDA_PATH_MAX];

// Repository contexts: one per directory-stack entry for the walk's checks (mode 0), one
// for the directory-list writer (mode 1). Reused from directory to directory.
CtfDirContext walkContexts[SYS_DIR_MAX];
CtfDirContext dumpContext;

// The rest of a small file, read at once when the end of a block cuts its record: the
// records that follow are filled from here instead of by one read each.
constexpr size_t kStageMax = 65536;
char stage[kStageMax];

// The walk's own state beside the named globals (TwProcSwitch, catArray, catNext, catSize,
// twNextObjectId); one walk per process. Reset gives it back as a walk starts: the index is
// freed with the catalogue (TwFreeCatalog).
struct WalkState {
  // The directory whose open for the backup processor failed (reported there): the walk's
  // own open of it stays silent.
  const BdaObjStat* dirOpenFailed = nullptr;
  // Status countdowns of the counting pass and the data writer.
  int catalogueCountdown = BDA_STATUS_EVERY;
  int dumpCountdown = BDA_STATUS_EVERY;
  // The controller needs no more looks in this counting pass: a stop is held for the
  // backup pass, or the connection failed.
  bool controllerQuiet = false;
  bool dumpContextBusy = false;  // the directory-list writer holds dumpContext
  // Hash index of the hard-link catalogue: bucket heads (indexes into catArray, -1 none).
  int32_t* catBuckets = nullptr;
  uint32_t catBucketCount = 0;  // a power of two, or 0
  // What the counting pass could not count: below a directory it could not open or list
  // whole ("dir/"), or an entry whose status it could not read, with what lies below it
  // ("path"). It reported each; the backup pass counts and catalogues what it finds there
  // and does not report the same object's failure again.
  std::vector<std::string> uncounted;

  void Reset() {
    SAFE_FREE(catBuckets);
    *this = WalkState{};
  }
};
WalkState walk;

// ---- Small helpers ----------------------------------------------------------------

const char* PathOf(const BdaObjStat* obj) { return StrOrNullText(obj->path); }

// The longest name a record with `fixed` bytes before its name can carry in the blocks of
// the open data path (a name size is 16 bits, with the NUL); without a data path (the
// counting pass) only that.
size_t LongestName(uint32_t fixed) {
  int32_t bufSize = 0;
  int32_t firstRecord = 0;
  BmGetParams(&bufSize, &firstRecord);
  size_t longest = 0xFFFE;
  if (bufSize > firstRecord) {
    const size_t largest = static_cast<size_t>(bufSize - firstRecord);  // one record's room
    longest = largest > fixed ? std::min(longest, largest - fixed - 1) : 0;
  }
  return longest;
}

// True when the records of the object can carry its names: its attribute record the
// recorded name, an error record its path.
bool NamesFit(const BdaObjStat* obj, const char* recorded) {
  const size_t path = strlen(StrOrEmpty(obj->path));
  const size_t name = recorded == obj->path ? path : strlen(recorded);
  return name <= LongestName(DA_OBJ_ATTR_REC_SIZE) && path <= LongestName(DA_OBJ_ERR_REC_SIZE);
}

// The name the records carry and path patterns are matched against.
const char* RecordedName(const BdaObjStat* obj) {
  return obj->recordName ? obj->recordName : StrOrEmpty(obj->path);
}

bool IsDirectoryType(int type) { return type == OBJ_DIR || type == 9 || type == 11; }

bool IsAttribute(const BdaObjStat* obj) { return (obj->flags & FLAG_IS_XATTR) != 0; }

bool MatchesAny(const ArgvVector& list, const char* text, int flags) {
  for (uint32_t i = 0; i < list.count; ++i) {
    if (list.items[i] && FnmFilenameMatch(list.items[i], text, flags)) return true;
  }
  return false;
}

bool InDirectoryStack(const BdaSysDirEntry* handle) {
  const auto at = reinterpret_cast<uintptr_t>(handle);
  const auto base = reinterpret_cast<uintptr_t>(&SysDirArray[0]);
  return at >= base && at < base + sizeof SysDirArray;
}

// True when the counting pass could not count the object at `path` (walk.uncounted).
bool Uncounted(const char* path) {
  if (walk.uncounted.empty() || !path) return false;
  const std::string_view p(path);
  for (const std::string& u : walk.uncounted) {
    if (u.back() == '/') {
      if (p.size() > u.size() && p.compare(0, u.size(), u) == 0) return true;
    } else if (p.compare(0, u.size(), u) == 0 && (p.size() == u.size() || p[u.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// True when the counting pass reported a failure of the object at `path` itself.
bool ReportedByCounting(const char* path) {
  if (walk.uncounted.empty() || !path) return false;
  const std::string_view p(path);
  for (const std::string& u : walk.uncounted) {
    const std::string_view own = u.back() == '/' ? std::string_view(u).substr(0, u.size() - 1) : u;
    if (p == own) return true;
  }
  return false;
}

// The counts of the counting pass, to take back those of a listing that failed midway.
struct Counts {
  BdaProfile taken = prof;
  void Restore() const {
    prof.objectsCounted = taken.objectsCounted;
    prof.kbTotal = taken.kbTotal;
    prof.totalRemainder = taken.totalRemainder;
    prof.files = taken.files;
    prof.directories = taken.directories;
    prof.symbolicLinks = taken.symbolicLinks;
    prof.sockets = taken.sockets;
    prof.pipes = taken.pipes;
    prof.blockDevices = taken.blockDevices;
    prof.characterDevices = taken.characterDevices;
    prof.otherObjects = taken.otherObjects;
  }
};

// A failure the counting pass met (a directory it could not open or list, an entry whose
// status it could not read): remembered, and reported with the message and level the
// backup pass would give it, whatever level the pass runs at. `below` for a directory
// whose contents are left uncounted (the directory itself was counted); `bySwitch` when
// the switch reported it already, at the level the pass runs at.
void CountingFailed(const char* origin, decltype(kMsgBdaStat) id, int level, const char* path,
                    int err, bool below, bool bySwitch) {
  walk.uncounted.push_back(std::string(path) + (below ? "/" : ""));
  if (opt.preview) return;  // a preview runs at its own level: the switch reported it
  const int raised = ErhReportLevel();
  if (bySwitch && raised <= opt.reportLevel) return;
  ErhSetReportLevel(std::min(raised, static_cast<int>(opt.reportLevel)));
  CmnErrnoKeeper keep(err);
  ERH_REPORT_MSG(origin, level, id, path, ErhSysErrnoToText(err));
  ErhSetReportLevel(raised);
}

// The next object id of the stream; 0 is never given.
uint32_t NextObjectId() {
  if (twNextObjectId == 0) twNextObjectId = 1;
  return twNextObjectId++;
}

// A file data record's header in place, with the stream's next sequence number (the
// `length` data bytes at `position` of the object follow at byte 88); coding is set by the
// encoder.
void FillDataHeader(DaObjDataRecord* rec, uint32_t objId, int64_t position, uint32_t length) {
  const RmDataHeader fields = {DA_REC_OBJ_DATA,
                               DA_REC_SUBTYPE_PLAIN,
                               RmTakeSeqNo(),
                               kDataHeader + length,
                               objId,
                               static_cast<uint64_t>(position),
                               length,
                               0,
                               0};
  RmFillDataHeader(rec, &fields);
}

// ---- Hard-link catalogue ----------------------------------------------------------

struct CatKey {
  uint64_t device;
  uint64_t inode;
};

// Objects stat'ed by this agent's switch carry their full identity; others (a plug-in's)
// only the 32-bit device and id.
CatKey KeyOf(const BdaObjStat* obj) {
  if (obj->statFlags & BDA_STAT_IDENTITY) return {obj->fullDevice, obj->inode};
  return {obj->device, obj->objectId};
}

uint32_t HashOf(const CatKey& key) {
  uint64_t x = key.inode ^ (key.device * 0x9E3779B97F4A7C15ull);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return static_cast<uint32_t>(x);
}

void IndexEntry(int32_t index) {
  TwCatEntry& entry = catArray[index];
  const uint32_t bucket = HashOf({entry.device, entry.inode}) & (walk.catBucketCount - 1);
  entry.hashNext = walk.catBuckets[bucket];
  walk.catBuckets[bucket] = index;
}

void RebuildIndex(uint32_t buckets) {
  SAFE_FREE(walk.catBuckets);
  walk.catBuckets = static_cast<int32_t*>(SAFE_MALLOC(buckets * sizeof(int32_t)));
  std::fill(walk.catBuckets, walk.catBuckets + buckets, -1);
  walk.catBucketCount = buckets;
  for (int32_t i = 0; i < catNext; ++i) IndexEntry(i);
}

TwCatEntry* FindEntry(const CatKey& key) {
  if (walk.catBucketCount == 0 || !catArray) return nullptr;
  int32_t i = walk.catBuckets[HashOf(key) & (walk.catBucketCount - 1)];
  for (int guard = 0; i >= 0 && i < catNext && guard <= catNext; ++guard) {
    TwCatEntry& entry = catArray[i];
    if (entry.device == key.device && entry.inode == key.inode) return &entry;
    i = entry.hashNext;
  }
  return nullptr;
}

// Enters one name of a multiply linked object.
void CatalogueName(const BdaObjStat* obj) {
  const CatKey key = KeyOf(obj);
  if (TwCatEntry* const entry = FindEntry(key)) {
    AvecAdd(&entry->paths, StrOrEmpty(obj->path));
    return;
  }
  if (catNext >= catSize) {
    // Grows by half (at least TW_CAT_GROW entries), so a catalogue of many groups is
    // not copied over and over.
    const int64_t grown =
        static_cast<int64_t>(catSize) + std::max<int64_t>(TW_CAT_GROW, catSize / 2);
    const int32_t size = static_cast<int32_t>(std::min<int64_t>(grown, INT32_MAX / 2));
    if (size <= catSize) {
      DBG_PLAIN(1, "TwBuildCatalog: hard-link catalogue full at %d entries; %s left out", catSize,
                PathOf(obj));
      return;
    }
    catArray = static_cast<TwCatEntry*>(
        SAFE_REALLOC(catArray, static_cast<size_t>(size) * sizeof(TwCatEntry)));
    catSize = size;
  }
  const int32_t index = catNext++;
  TwCatEntry& entry = catArray[index];
  entry = TwCatEntry{};
  entry.objectId = obj->objectId;
  entry.device = key.device;
  entry.inode = key.inode;
  entry.hashNext = -1;
  AvecInit(&entry.paths, TW_CAT_PATHS);
  AvecAdd(&entry.paths, StrOrEmpty(obj->path));
  if (static_cast<uint64_t>(catNext) * 4 > static_cast<uint64_t>(walk.catBucketCount) * 3) {
    RebuildIndex(std::max<uint32_t>(256, walk.catBucketCount * 2));
  } else {
    IndexEntry(index);
  }
}

// TwSearchCatalog with the group's entry (null when there is none or -hlink is off).
int SearchCatalog(const BdaObjStat* obj, TwCatEntry** group) {
  *group = nullptr;
  if (!opt.hlink) return FLAG_HLINK_LAST;
  TwCatEntry* entry = FindEntry(KeyOf(obj));
  bool named = false;
  if (entry) {
    const char* const path = StrOrEmpty(obj->path);
    for (int32_t i = 0; i < entry->paths.count && !named; ++i)
      named = entry->paths.strings[i] && strcmp(entry->paths.strings[i], path) == 0;
  }
  if (!named && Uncounted(obj->path)) {
    // A name the counting pass could not see (it reported why): it joins its group now.
    CatalogueName(obj);
    entry = FindEntry(KeyOf(obj));
    named = entry != nullptr;
  }
  if (!named) {
    ERH_REPORT_MSG("TwSearchCatalog", ERH_LEVEL_WARNING, kMsgBdaNotCatalogued, PathOf(obj));
    return 0;
  }
  *group = entry;
  return entry->dataWritten ? FLAG_HLINK_OTHER : FLAG_HLINK_LAST;
}

// The stream id of the object: its group's (given on the first name written), else a
// new one.
uint32_t StreamIdOf(TwCatEntry* group) {
  if (!group) return NextObjectId();
  if (group->streamId == 0) group->streamId = NextObjectId();
  return group->streamId;
}

// ---- Controller look during the counting pass --------------------------------------

// The first field of a message text as a number, within `size` bytes; -1 when there is none.
int MessageNumber(const char* text, int size) {
  if (!text || size <= 0) return -1;
  int value = 0;
  int i = 0;
  for (; i < size && i < 9 && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + (text[i] - '0');
  if (i == 0 || (i < size && text[i] != '\0')) return -1;
  return value;
}

void PollController() {
  if (!opt.con || walk.controllerQuiet) return;
  const int handle = *DaConIpcHandle();
  if (handle < 0) return;
  if (IpcWaitForIpcEventOnHandle(handle, 0) != handle) {
    if (IpcGetLastIpcEvent() != IPC_TIMEOUT_EVENT) {
      DBG_PLAIN(1, "TwBuildCatalog: waiting on the controller connection failed (%d)", ErhErrno());
      ERH_CLEAR();
      walk.controllerQuiet = true;
    }
    return;
  }
  // The message is only looked at: what is not taken here stays for the next receive.
  const int size = IpcPeekData(handle, nullptr, 0);
  if (size <= 0) {
    DBG_PLAIN(1, "TwBuildCatalog: controller connection %s", size == 0 ? "closed" : "failed");
    if (size < 0) ERH_CLEAR();
    walk.controllerQuiet = true;
    return;
  }
  const StrMsg* const msg = IpcGetReceiveStrMsg(handle);
  const int number = MessageNumber(msg ? msg->buf : nullptr, size);
  if (number == MSG_ABORT) {
    DBG_PLAIN(kTrace, "TwBuildCatalog: MSG_ABORT received during the counting pass");
    IpcReceiveData(handle, nullptr, 0);
    TwEndAgent(kExitAbort);
  }
  if (number == MSG_STOP) {
    // Kept for the data path, which meets it where a stop takes effect.
    DBG_PLAIN(kTrace, "TwBuildCatalog: MSG_STOP received during the counting pass; kept");
    walk.controllerQuiet = true;
    return;
  }
  DBG_PLAIN(kTrace, "TwBuildCatalog: message %d ignored during the counting pass", number);
  IpcReceiveData(handle, nullptr, 0);
}

// ---- Extended attributes -------------------------------------------------------------

// The extended attributes of `obj` (directory, file or mount point): each is backed up
// as an object of its own inside the object's attribute records.
void DumpAttributes(BdaObjStat* obj) {
  static const char kFn[] = "TwBackupObj";
  obj->attrAction = BDA_ATTR_OPEN_DIR;
  BdaSysDirEntry* const handle = bdaSwitch.OpenDir(obj);
  if (!handle) {
    DBG_PLAIN(kTrace, "%s: Cannot open attribute directory for %s!\n", kFn, PathOf(obj));
    obj->attrAction = BDA_ATTR_OWN_ACL;
    return;
  }
  static char path[BDA_PATH_MAX];
  while (const char* const name = bdaSwitch.ReadDir(handle)) {
    DBG_PLAIN(kTrace, "%s: xattr: %s", kFn, name);
    const int length = snprintf(path, sizeof path, "%s/%s", PathOf(obj), name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof path ||
        static_cast<size_t>(length) > LongestName(kAttrOuterHeader + DA_OBJ_ATTR_REC_SIZE)) {
      DBG_PLAIN(1, "%s: attribute %s of %s: path too long", kFn, name, PathOf(obj));
      ERH_REPORT_MSG(
          kFn, ERH_LEVEL_MINOR, kMsgBdaPathTooLong,
          BdaShortPath(length >= 0 && static_cast<size_t>(length) < sizeof path ? path
                                                                                : PathOf(obj)));
      continue;
    }
    BdaObjStat attribute = {};
    attribute.flags = FLAG_IS_XATTR;
    if (bdaSwitch.StatObj(path, &attribute)) TwBackupObj(&attribute);
  }
  if (handle->object) handle->object->attrAction = BDA_ATTR_CLOSE_DIR;
  bdaSwitch.CloseDir(handle);
  obj->attrAction = BDA_ATTR_OWN_ACL;
  if (!InDirectoryStack(handle)) SAFE_FREE(handle);  // the layer's own attribute handle
}

// What the records of a backed-up object lack, reported once per object: its ACL and
// attributes when they could not be listed; its times as they were when the records could
// not hold them (stored clamped).
void ReportUnsaved(const BdaObjStat* obj) {
  if (obj->statFlags & BDA_STAT_ATTR_UNREAD) {
    ERH_REPORT_MSG("TwBackupObj", ERH_LEVEL_MINOR, kMsgBdaAttrUnread, PathOf(obj),
                   ErhSysErrnoToText(obj->attrResult ? obj->attrResult : EIO));
  }
  if (obj->statFlags & BDA_STAT_TIME_CLAMPED) {
    ERH_REPORT_MSG("TwBackupObj", ERH_LEVEL_WARNING, kMsgBdaStat, PathOf(obj), kTimesClampedText);
  }
}

// ---- Backup of the kinds of objects ---------------------------------------------------

void ReportSizeChange(const BdaSysFile* sysFile);

void BackupDirectory(BdaObjStat* obj) {
  static const char kFn[] = "TwBackupObj";
  walk.dirOpenFailed = nullptr;
  obj->objectId = NextObjectId();
  if (!RmWriteObjAttr(obj)) TwWriteFailed(kFn);
  obj->attrAction = BDA_ATTR_OWN_ACL;
  if (obj->flags & FLAG_SYS_ATTR) bdaSwitch.DumpAttr(obj);
  // A directory whose failure the counting pass reported is not reported again.
  if (ReportedByCounting(obj->path)) previewOrBackup = 0;
  errno = 0;
  BdaSysDirEntry* const handle = bdaSwitch.OpenDir(obj);
  if (!handle) {
    // Reported by the switch; the walk's own open of it stays silent.
    const int err = errno ? errno : EIO;
    previewOrBackup = 1;
    walk.dirOpenFailed = obj;
    if (!RmWriteObjErr(obj, static_cast<uint32_t>(err))) TwWriteFailed(kFn);
    return;
  }
  TwDumpDir(handle);
  previewOrBackup = 1;
  // A listing that failed (reported by the switch) leaves the list incomplete.
  const int listError = InDirectoryStack(handle) ? handle->listError : 0;
  bdaSwitch.CloseDir(handle);
  if (doProcessXAttr && (obj->flags & FLAG_HAS_XATTR)) DumpAttributes(obj);
  if (listError) {
    if (!RmWriteObjErr(obj, static_cast<uint32_t>(listError))) TwWriteFailed(kFn);
    return;
  }
  if (!RmWriteObjEnd(obj, 0)) TwWriteFailed(kFn);
  if (!IsAttribute(obj)) {
    ++prof.objectsDone;
    DBG_PLAIN(kTrace, "%s: objProcessed=[%d]", kFn, prof.objectsDone);
  }
}

void BackupFile(BdaObjStat* obj) {
  static const char kFn[] = "TwBackupObj";
  const bool attribute = IsAttribute(obj);
  TwCatEntry* group = nullptr;
  if (!attribute && obj->linkCount >= 2)
    obj->flags |= static_cast<uint32_t>(SearchCatalog(obj, &group));
  obj->objectId = StreamIdOf(group);
  if (obj->flags & FLAG_HLINK_OTHER) {
    // The group's data are in the stream already: this name is attributes only, and its
    // ACL and extended attributes went with the data.
    obj->flags &= ~static_cast<uint32_t>(FLAG_SYS_ATTR | FLAG_HAS_XATTR);
    if (!RmWriteObjAttr(obj)) TwWriteFailed(kFn);
    return;
  }

  BdaSysFile* const file = bdaSwitch.OpenFile(obj);
  if (file->state == SYS_FILE_FAILED) return;  // reported by the switch; nothing written
  if ((obj->statFlags & BDA_STAT_REPLACED) && (group || (obj->flags & FLAG_HLINK_LAST))) {
    // Another file took the name after its stat: it is no name of that hard-link group.
    obj->flags &= ~static_cast<uint32_t>(FLAG_HLINK_LAST);
    if (group) obj->objectId = NextObjectId();
    group = nullptr;
  }

  if (attribute && doProcessXAttr) {
    obj->attrAction = BDA_ATTR_RECORD;
    bdaSwitch.DumpAttr(obj);
    DBG_PLAIN(kTrace, "%s: XATTR backup %s", kFn, PathOf(obj));
  } else if (!RmWriteObjAttr(obj)) {
    TwWriteFailed(kFn);
  }
  if (obj->flags & FLAG_SYS_ATTR) {
    obj->attrAction = BDA_ATTR_OWN_ACL;
    bdaSwitch.DumpAttr(obj);
  }
  if (opt.lock) {
    bdaSwitch.LockFile(file);
    if (lockTestFile) {
      DBG_PLAIN(kTrace, "Locked test file %s\nSuspending execution for 10 sec\n", PathOf(obj));
      daOs.sleep(TW_LOCK_TEST_SECONDS);
      DBG_PLAIN(kTrace, "Resuming execution\n");
    }
  }

  errno = 0;
  if (BdaDcCompressWanted(obj)) {
    if (!BdaDcCompressFile(file)) TwEndAgent(kExitStream);  // 81/1251 reported
  } else {
    TwDumpFile(file);
  }
  const int endState = file->state;
  const int readErrno = endState == SYS_FILE_FAILED ? (errno ? errno : EIO) : 0;

  if (opt.lock) bdaSwitch.UnlockFile(file);
  bdaSwitch.CloseFile(file);
  if (doProcessXAttr && (obj->flags & FLAG_HAS_XATTR)) DumpAttributes(obj);
  if (!opt.touch) bdaSwitch.ResetDtx(obj);

  if (endState != SYS_FILE_FAILED) {
    if (attribute) {
      obj->attrAction = BDA_ATTR_END;
      obj->attrResult = 0;
      bdaSwitch.DumpAttr(obj);
    } else {
      if (!RmWriteObjEnd(obj, 0)) TwWriteFailed(kFn);
      ++prof.objectsDone;
      if (group && (obj->flags & FLAG_HLINK_LAST)) group->dataWritten = 1;
    }
  } else if (attribute) {
    obj->attrAction = BDA_ATTR_ERROR;
    obj->attrResult = readErrno;
    bdaSwitch.DumpAttr(obj);
  } else if (!RmWriteObjErr(obj, static_cast<uint32_t>(readErrno))) {
    TwWriteFailed(kFn);
  }
  obj->attrAction = BDA_ATTR_OWN_ACL;
}

// Pipes, devices, sockets, doors: attributes and an end record.
void BackupSpecial(BdaObjStat* obj) {
  static const char kFn[] = "TwBackupObj";
  TwCatEntry* group = nullptr;
  if (obj->linkCount > 1) obj->flags |= static_cast<uint32_t>(SearchCatalog(obj, &group));
  obj->objectId = StreamIdOf(group);
  if (!RmWriteObjAttr(obj)) TwWriteFailed(kFn);
  if (obj->flags & FLAG_SYS_ATTR) {
    obj->attrAction = BDA_ATTR_OWN_ACL;
    bdaSwitch.DumpAttr(obj);
  }
  if (!RmWriteObjEnd(obj, 0)) TwWriteFailed(kFn);
  if (!opt.touch) bdaSwitch.ResetDtx(obj);
  ++prof.objectsDone;
  if (group && (obj->flags & FLAG_HLINK_LAST)) group->dataWritten = 1;
}

// A symbolic link: its target and NUL as one data record, never compressed or encoded.
void BackupLink(BdaObjStat* obj) {
  static const char kFn[] = "TwBackupObj";
  obj->objectId = NextObjectId();
  if (!RmWriteObjAttr(obj)) TwWriteFailed(kFn);
  if (obj->flags & FLAG_SYS_ATTR) {
    obj->attrAction = BDA_ATTR_OWN_ACL;
    bdaSwitch.DumpAttr(obj);
  }
  errno = ENOTSUP;
  const char* const target = bdaSwitch.ReadLink ? bdaSwitch.ReadLink(obj) : nullptr;
  if (!target) {
    const int err = errno ? errno : EIO;
    if (!RmWriteObjErr(obj, static_cast<uint32_t>(err))) TwWriteFailed(kFn);
    return;
  }
  const int written = RmWriteObjLink(obj->objectId, target, strnlen(target, SYS_PATH_MAX - 1));
  if (written < 0) TwAllocFailed(kFn);
  if (written == 0) TwWriteFailed(kFn);
  if (!RmWriteObjEnd(obj, 0)) TwWriteFailed(kFn);
  ++prof.objectsDone;
}

// ---- Directory-list records -----------------------------------------------------------

// 1 when the entry lies outside the backup selection (its bit in the list's bitmap).
int OutsideSelection(const char* fullName, const BdaObjStat* entry) {
  if (TwIsExcluded(fullName)) return 1;
  if (IsDirectoryType(entry->type) && !opt.skipDirectory) return 0;
  return TwIsOnly(entry) && !TwIsSkip(entry) ? 0 : 1;
}

// The record being filled and what completes it.
struct DirList {
  const BdaObjStat* dir = nullptr;
  CtfDirContext* context = nullptr;
  int level = -1;
  BsBmp bitmap = {};
  char* rec = nullptr;
  uint32_t granted = 0;
  uint32_t fill = 0;

  void Open(uint32_t least) {
    rec = static_cast<char*>(BmAlloc(TW_RECORD_MAX, least, &granted));
    if (!rec) {
      if (context) CtfClose(context, 0);
      TwAllocFailed("TwDumpDir");
    }
    granted = std::min<uint32_t>(granted, TW_RECORD_MAX);
    memset(rec, 0, kDataHeader);
    fill = kDataHeader;
  }

  void Complete() {
    const uint32_t names = fill - kDataHeader;
    uint16_t bits = 0;
    if (level > 0 && bitmap.bits) {
      const uint32_t bytes = (static_cast<uint32_t>(bitmap.count) + 7) / 8;
      memcpy(rec + fill, bitmap.bits, bytes);
      fill += bytes;
      bits = bitmap.count;
    }
    const RmDataHeader fields = {
        DA_REC_OBJ_DATA, TW_DIRLIST_SUBTYPE, RmTakeSeqNo(), fill, dir->objectId, 0, names, 0, 0};
    RmFillDataHeader(rec, &fields);
    reinterpret_cast<DaDirListRecord*>(rec)->bitmapBits = bits;
    rec = nullptr;
    if (!BmWrite(fill)) {
      if (context) CtfClose(context, 0);
      TwWriteFailed("TwDumpDir");
    }
    BsBmpReset(&bitmap);
  }
};

// ---- Walk helpers ---------------------------------------------------------------------

// The walk could not open or list a directory whose records the backup pass had ended
// well: behind what was backed up below it, the directory once more, as an object that
// ends with an error record (a directory left incomplete), under an id of its own.
void WalkFailed(const BdaObjStat* obj, int err) {
  DBG_PLAIN(kTrace, "TwTraverse: %s not walked whole, errno %d", PathOf(obj), err);
  BdaObjStat again = *obj;
  again.flags &= ~static_cast<uint32_t>(FLAG_SYS_ATTR | FLAG_HAS_XATTR);
  again.objectId = NextObjectId();
  if (!RmWriteObjAttr(&again) || !RmWriteObjErr(&again, static_cast<uint32_t>(err)))
    TwWriteFailed("TwTraverse");
}

// The backup pass of a full backup without size bounds: every regular file that passes
// the name tests is backed up, so its stat may open it.
bool FullBackupPass() {
  return TwProcSwitch == TwBackupObj && !opt.cataloguePass && opt.since == 0 &&
         opt.sizeLower == 0 && opt.sizeUpper == 0;
}

// The name tests of a non-directory (-only and -skip patterns on the base name).
bool SelectedByName(const char* name) {
  if (opt.only.count != 0 && !MatchesAny(opt.only, name, 0)) return false;
  return !MatchesAny(opt.skip, name, 0);
}

// Step of a non-directory: is it to be processed (selection and incremental rules)?
bool Selected(BdaObjStat* obj, int newTree) {
  if (!TwIsOnly(obj) || TwIsSkip(obj)) return false;
  const bool backupPass = TwProcSwitch == TwBackupObj;
  if (newTree || TwIsOldSkip(obj) || !TwIsOldOnly(obj) || TwIsOldExcluded(obj)) {
    // Outside the previous backup's selection: backed up whatever its times.
    if (backupPass && opt.since) ++g_ctf.selectionChanged;
    return true;
  }
  // The since second itself is included: a change made in it after the backup before had
  // read the object carries that second.
  const int64_t since = opt.since;
  if (since == 0 || static_cast<int64_t>(obj->mtime) >= since) return true;
  if (checkChangeTime == 2 || (checkChangeTime == 1 && opt.touch && !opt.lock)) {
    if (static_cast<int64_t>(obj->ctime) >= since + incrDiffTime) return true;
  }
  if ((obj->flags & FLAG_HAS_XATTR) &&
      ((doProcessXAttr && !IsAttribute(obj)) || (obj->linkCount >= 2 && opt.cataloguePass))) {
    obj->attrAction = BDA_ATTR_CHANGED;
    const int changed = bdaSwitch.DumpAttr(obj);
    obj->attrAction = BDA_ATTR_OWN_ACL;
    if (changed) return true;
  }
  if (CtfLevel() < 1 || SysDirNext <= 0) return false;
  return CtfCheck(SysDirArray[SysDirNext - 1].ctfContext, obj->baseName, obj) != 0;
}

void TraverseDirectory(BdaObjStat* obj, int newTree) {
  if (TwProcSwitch) TwProcSwitch(obj);
  if (opt.skipDirectory) {
    if (TwIsSkip(obj)) {
      DBG_PLAIN(kTrace, "TwTraverse: %s skipped, not descended", PathOf(obj));
      return;
    }
    if (TwIsOldSkip(obj)) newTree = TW_TREE_NEW;
  }
  if (TwIsOldExcluded(obj)) newTree = TW_TREE_NEW;

  // A directory the backup processor could not open was reported there: the walk's own
  // open of it stays silent, as it does in the counting pass (the backup pass reports).
  const bool backupPass = TwProcSwitch == TwBackupObj;
  const bool counting = opt.cataloguePass && TwProcSwitch == TwBuildCatalog;
  // A directory whose failure the counting pass reported is not reported again.
  const bool muted = backupPass && ReportedByCounting(obj->path);
  const bool reported = walk.dirOpenFailed == obj;
  walk.dirOpenFailed = nullptr;
  if (!opt.preview && (!backupPass || reported || muted)) previewOrBackup = 0;
  const bool tooDeep = SysDirNext >= SYS_DIR_MAX;  // the backup pass reports it
  errno = 0;
  BdaSysDirEntry* const handle = bdaSwitch.OpenDir(obj);
  const int openErrno = errno ? errno : EIO;
  if (!handle && backupPass && !reported) {
    // Opened for its records, not for its walk: what lies below it is not backed up.
    WalkFailed(obj, openErrno);
  }
  if (!handle && counting && !tooDeep && !IsAttribute(obj)) {
    CountingFailed("opendir", kMsgBdaDirOpen, ERH_LEVEL_MAJOR, PathOf(obj), openErrno, true, false);
  }
  if (handle) {
    previewOrBackup = 1;
    const Counts before;  // the counting pass before the entries
    CtfDirContext* context = nullptr;
    if (CtfLevel() > 0 && opt.since && !opt.cataloguePass && InDirectoryStack(handle)) {
      context = &walkContexts[handle - SysDirArray];
      CtfOpen(context, CTF_MODE_CHECK, obj->path, opt.startTime);
    }
    handle->ctfContext = context;
    const bool fullBackupPass = FullBackupPass();
    for (;;) {
      if (muted) previewOrBackup = 0;
      const char* const name = bdaSwitch.ReadDir(handle);
      previewOrBackup = 1;
      if (!name) break;
      const char* const fullName = SysFullName(name);
      if (TwIsExcluded(fullName)) continue;
      BdaObjStat entry = {};
      if (fullBackupPass && SelectedByName(name)) entry.statFlags = BDA_STAT_OPEN_WANTED;
      if (backupPass && ReportedByCounting(fullName)) previewOrBackup = 0;
      errno = 0;
      const bool known = bdaSwitch.StatObj(fullName, &entry);
      const int statErrno = errno ? errno : EIO;
      previewOrBackup = 1;
      if (!known) {
        // Reported by the switch; in the counting pass also at the backup pass's level (a
        // name too long for the records is reported by the backup pass itself).
        if (counting && statErrno != ENAMETOOLONG && fullName[0] != '\0') {
          CountingFailed("stat", kMsgBdaStat,
                         statErrno == ESTALE ? ERH_LEVEL_WARNING : ERH_LEVEL_MINOR, fullName,
                         statErrno, false, true);
        }
        continue;
      }
      if (opt.simulateData && opt.simulatedFileSize != 0 && entry.type == OBJ_FILE)
        entry.size = static_cast<int64_t>(opt.simulatedFileSize) << 20;
      TwTraverse(&entry, newTree);
      // A file its stat opened but that was not backed up (not selected, a further name
      // of a hard-link group, on another file system).
      if (SysFile.object == &entry && SysFile.descriptor >= 0) bdaSwitch.CloseFile(&SysFile);
    }
    if (context) CtfClose(context, 0);
    handle->ctfContext = nullptr;
    // A listing that failed (reported by the switch) leaves objects below it out.
    const int listError = InDirectoryStack(handle) ? handle->listError : 0;
    bdaSwitch.CloseDir(handle);
    if (!opt.touch) bdaSwitch.ResetDtx(obj);
    if (listError && backupPass) WalkFailed(obj, listError);
    if (listError && counting) {
      // What it counted below the directory is taken back: the backup pass counts it.
      before.Restore();
      CountingFailed("readdir", kMsgBdaDirOpen, ERH_LEVEL_MAJOR, PathOf(obj), listError, true,
                     true);
    }
  }
  previewOrBackup = 1;
}

// ---- Data records of a file ---------------------------------------------------------

// An extended attribute whose value ended before the size its record announced.
void ReportSizeChange(const BdaSysFile* sysFile) {
  const BdaObjStat* const obj = sysFile->object;
  if (!IsAttribute(obj) || sysFile->state != SYS_FILE_EOF || sysFile->position == obj->size) return;
  ERH_REPORT_MSG("TwDumpFile", ERH_LEVEL_MINOR, kMsgBdaAttrSize, PathOf(obj),
                 StrOrEmpty(obj->baseName));
}

// Blocks one read fills at most, beside the held one.
constexpr uint32_t kReadAcrossMax = 32;

// Commits the data record at `room` for the `length` bytes at `position` of the object,
// which lie behind the record's header already; ends the agent when the block cannot go.
void CommitData(BdaObjStat* obj, char* room, int64_t position, uint32_t length) {
  auto* const rec = reinterpret_cast<DaObjDataRecord*>(room);
  FillDataHeader(rec, obj->objectId, position, length);
  BdaDcEncodeRecord(rec, obj);  // ends the agent when encoding fails (81/1201)
  if (!BmWrite(kDataHeader + length)) TwWriteFailed("TwDumpFile");
  BdaUpdateKbWritten(length);
  if (--walk.dumpCountdown <= 0) {
    walk.dumpCountdown = BDA_STATUS_EVERY;
    BdaStatusIfDue();
  }
}

// The end of the held block cuts the file's next record (room: its start, with `capacity`
// bytes of data room): the rest of the file is read with one call into that record and
// the records of the free blocks that follow it, each filling its block, and they are
// committed in order. The bytes read (0 at the end of the data or on failure, the errno
// of a failure in *readErrno), or -1 when no block follows: the caller reads as usual.
int64_t ReadAcrossBlocks(BdaSysFile* sysFile, char* room, uint32_t capacity, int* readErrno) {
  void* rooms[kReadAcrossMax];
  uint32_t roomSize = 0;
  const uint32_t more = BmPeekRooms(rooms, kReadAcrossMax, &roomSize);
  // A record must fill its block for the next record to start the next block.
  if (more == 0 || roomSize <= kDataHeader || roomSize > TW_RECORD_MAX) return -1;
  struct iovec pieces[kReadAcrossMax + 1];
  pieces[0] = {room + kDataHeader, capacity};
  int n = 1;
  int64_t planned = capacity;
  for (uint32_t k = 0; k < more && planned < sysFile->bytesLeft; ++k, ++n) {
    const uint32_t length = static_cast<uint32_t>(
        std::min<int64_t>(roomSize - kDataHeader, sysFile->bytesLeft - planned));
    pieces[n] = {static_cast<char*>(rooms[k]) + kDataHeader, length};
    planned += length;
  }
  const int64_t position = sysFile->position;
  const int64_t got = BdaReadFileV(sysFile, pieces, n);
  if (sysFile->state == SYS_FILE_FAILED) *readErrno = errno ? errno : EIO;
  BdaObjStat* const obj = sysFile->object;
  int64_t done = 0;
  // The blocks this read filled were ready at the same moment: announced together.
  BmHoldAnnouncements();
  for (int i = 0; i < n && done < got; ++i) {
    const uint32_t length =
        static_cast<uint32_t>(std::min<int64_t>(int64_t(pieces[i].iov_len), got - done));
    char* at = room;
    if (i > 0) {
      // The block before is full and gone: the held block is now the one read into.
      uint32_t granted = 0;
      at = static_cast<char*>(BmAlloc(kDataHeader + length, kDataHeader + length, &granted));
      if (!at) TwAllocFailed("TwDumpFile");
      ERH_ASSERT("TwDumpFile", at == rooms[i - 1]);
    }
    CommitData(obj, at, position + done, length);
    done += length;
  }
  BmReleaseAnnouncements();
  return got;
}

}  // namespace

extern "C" {

TwProcessor TwProcSwitch = TwListObj;
TwCatEntry* catArray = nullptr;
int32_t catNext = 0;
int32_t catSize = 0;
uint32_t twNextObjectId = 1;

// ---- Selection tests ------------------------------------------------------------------

int TwIsExcluded(const char* path) {
  return path && MatchesAny(opt.exclude, path, FNM_FLAG_NOSET) ? 1 : 0;
}

int TwIsOnly(const BdaObjStat* obj) {
  if (opt.only.count == 0) return 1;
  return MatchesAny(opt.only, StrOrEmpty(obj->baseName), 0) ? 1 : 0;
}

int TwIsSkip(const BdaObjStat* obj) {
  if (MatchesAny(opt.skip, StrOrEmpty(obj->baseName), 0)) return 1;
  if (skipSoftLinks && obj->type == OBJ_SLNK) return 1;
  if (opt.sizeLower != 0 && obj->size < opt.sizeLower) return 1;
  if (opt.sizeUpper != 0 && obj->size > opt.sizeUpper) return 1;
  return 0;
}

int TwIsOldSkip(const BdaObjStat* obj) {
  return MatchesAny(opt.oldSkip, StrOrEmpty(obj->baseName), 0) ? 1 : 0;
}

int TwIsOldOnly(const BdaObjStat* obj) {
  if (opt.oldOnly.count == 0) return 1;
  return MatchesAny(opt.oldOnly, StrOrEmpty(obj->baseName), 0) ? 1 : 0;
}

int TwIsOldExcluded(const BdaObjStat* obj) {
  return MatchesAny(opt.oldExclude, RecordedName(obj), FNM_FLAG_NOSET) ? 1 : 0;
}

int TwIsNewTree(const BdaObjStat* obj) {
  if (opt.oldTrees.count == 0) return 0;
  return MatchesAny(opt.oldTrees, RecordedName(obj), FNM_FLAG_NOSET) ? 0 : 1;
}

// ---- The walk ---------------------------------------------------------------------------

void TwTraverse(BdaObjStat* obj, int newTree) {
  ERH_ASSERT("TwTraverse", obj != nullptr);
  if (!obj) return;
  // A termination signal ends the walk as the session manager's abort does: in the counting
  // pass with the abort's code, in the backup pass as a stream that cannot go on.
  if (DaTermSignalAbort("TwTraverse")) TwEndAgent(opt.cataloguePass ? kExitAbort : kExitStream);
  if (!IsAttribute(obj)) {
    obj->recordName = nullptr;
    bool fits = true;
    if (opt.fakeVolume && opt.volume) {
      if (FakePathConvert(obj->path, recordNameBuffer, opt.volume, opt.fakeVolume)) {
        obj->recordName = recordNameBuffer;
      } else {
        DBG_PLAIN(1, "TwTraverse: %s has no recorded name under %s", PathOf(obj), opt.fakeVolume);
        fits = false;
      }
    }
    if (!fits || !NamesFit(obj, RecordedName(obj))) {
      // Neither it nor anything below it can be named in the stream.
      ERH_REPORT_MSG("TwTraverse", ERH_LEVEL_MINOR, kMsgBdaPathTooLong,
                     BdaShortPath(RecordedName(obj)));
      return;
    }
  }
  if (newTree == TW_TREE_UNKNOWN) newTree = TwIsNewTree(obj);
  // Every object of the walk is tested, whatever flags its stat gave it (an ACL, attributes,
  // sparse data): both passes must select the same objects.
  if (!IsAttribute(obj) && TwIsExcluded(RecordedName(obj))) {
    DBG_PLAIN(kTrace, "TwTraverse: %s excluded", RecordedName(obj));
    return;
  }

  if (!IsAttribute(obj) && bdaSwitch.IsRemote && bdaSwitch.IsRemote(obj)) {
    if (obj->type != OBJ_DIR) {
      ERH_REPORT_MSG("TwTraverse", ERH_LEVEL_WARNING, kMsgBdaRemoteObject, PathOf(obj));
      return;
    }
    if (!noRemoteWarnings) {
      ERH_REPORT_MSG("TwTraverse", ERH_LEVEL_WARNING, kMsgBdaMountPoint, PathOf(obj));
    }
    if (TwProcSwitch == TwBackupObj) {
      DBG_PLAIN(kTrace, "%s: Mount point backup %s", "TwTraverse", PathOf(obj));
      TwBackupMntPoint(obj);
    } else if (TwProcSwitch) {
      TwProcSwitch(obj);
    }
    return;  // another file system is never descended
  }

  switch (obj->type) {
    case OBJ_UNKNOWN:
    case OBJ_FILE:
    case OBJ_FIFO:
    case OBJ_BDEV:
    case OBJ_CDEV:
    case OBJ_SLNK:
    case OBJ_SOCK:
    case OBJ_DOOR:
      if (!Selected(obj, newTree)) return;
      DBG_PLAIN(kTrace, "%s: Processing file object %s", "TwTraverse", PathOf(obj));
      if (TwProcSwitch) TwProcSwitch(obj);
      return;
    case OBJ_DIR:
    case 9:
    case 11:
      TraverseDirectory(obj, newTree);
      return;
    default:
      return;  // special named files and others are not backed up
  }
}

// ---- Processors -------------------------------------------------------------------------

void TwListObj(BdaObjStat* obj) {
  const char* const letter = ObjTypeLetter(obj->type, 1);
  ERH_REPORT_MSG("TwListObj", ERH_LEVEL_UNFILTERED, kMsgBdaList, letter,
                 static_cast<int>(obj->linkCount), RecordedName(obj));
}

void TwEndAgent(int code) {
  if (BdaExit) BdaExit(code);
  exit(code);
}

void TwWriteFailed(const char* origin) {
  ERH_REPORT_MSG(origin, ERH_LEVEL_CRITICAL, kMsgBdaWriteFailed);
  TwEndAgent(kExitStream);
}

void TwAllocFailed(const char* origin) {
  ERH_REPORT_MSG(origin, ERH_LEVEL_CRITICAL, kMsgBdaAllocFailed);
  TwEndAgent(kExitStream);
}

void TwCountObject(const BdaObjStat* obj) {
  ++prof.objectsCounted;
  switch (obj->type) {
    case OBJ_DIR:
    case 9:
    case 11:
      ++prof.directories;
      break;
    case OBJ_FILE:
      ++prof.files;
      break;
    case OBJ_FIFO:
      ++prof.pipes;
      break;
    case OBJ_BDEV:
      ++prof.blockDevices;
      break;
    case OBJ_CDEV:
      ++prof.characterDevices;
      break;
    case OBJ_SLNK:
      ++prof.symbolicLinks;
      break;
    case OBJ_SOCK:
      ++prof.sockets;
      break;
    default:
      ++prof.otherObjects;
      break;
  }
}

void TwBuildCatalog(BdaObjStat* obj) {
  if (IsAttribute(obj)) return;
  TwCountObject(obj);
  if (prof.objectsCounted % TW_POLL_EVERY == 0) PollController();
  switch (obj->type) {
    case OBJ_FILE:
    case OBJ_FIFO:
    case OBJ_BDEV:
    case OBJ_CDEV:
    case OBJ_SOCK:
    case OBJ_DOOR:
      if (obj->linkCount != 1) CatalogueName(obj);
      break;
    default:
      break;
  }
  BdaUpdateKbTotal(obj->size);
  if (opt.preview && opt.log) TwListObj(obj);
  if (--walk.catalogueCountdown <= 0) {
    walk.catalogueCountdown = BDA_STATUS_EVERY;
    BdaStatusIfDue();
  }
}

int TwSearchCatalog(BdaObjStat* obj) {
  TwCatEntry* group = nullptr;
  return SearchCatalog(obj, &group);
}

void TwBackupObj(BdaObjStat* obj) {
  static const char kFn[] = "TwBackupObj";
  DBG_FCN_IN(kFn, kTraceFcn, "%s", PathOf(obj));
  if (!walk.uncounted.empty() && !IsAttribute(obj) && Uncounted(obj->path)) {
    // The counting pass could not count it: the totals take it now.
    TwCountObject(obj);
    BdaUpdateKbTotal(obj->size);
  }
  switch (obj->type) {
    case OBJ_DIR:
    case 9:
    case 11:
      BackupDirectory(obj);
      break;
    case OBJ_FILE:
      BackupFile(obj);
      break;
    case OBJ_FIFO:
    case OBJ_BDEV:
    case OBJ_CDEV:
    case OBJ_SOCK:
    case 8:
    case OBJ_DOOR:
      BackupSpecial(obj);
      break;
    case OBJ_SLNK:
      BackupLink(obj);
      break;
    default:
      ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgBdaUnknownType, PathOf(obj));
      break;
  }
  if (!IsAttribute(obj)) {
    ReportUnsaved(obj);
    if (!(obj->flags & FLAG_HLINK_OTHER) && obj->type != OBJ_FILE) BdaUpdateKbWritten(obj->size);
    if (opt.log) TwListObj(obj);
    BdaStatusIfDue();
  }
  DBG_FCN_OUT(kFn, kTraceFcn, "%s", "");
}

void TwBackupMntPoint(BdaObjStat* obj) {
  static const char kFn[] = "TwBackupMntPoint";
  obj->flags |= FLAG_MOUNT_POINT;
  obj->objectId = NextObjectId();
  if (!RmWriteObjAttr(obj)) TwWriteFailed(kFn);
  obj->attrAction = BDA_ATTR_OWN_ACL;
  if (obj->flags & FLAG_SYS_ATTR) bdaSwitch.DumpAttr(obj);
  if (doProcessXAttr && (obj->flags & FLAG_HAS_XATTR)) DumpAttributes(obj);
  if (!RmWriteObjEnd(obj, 0)) TwWriteFailed(kFn);
  if (!IsAttribute(obj)) {
    ++prof.objectsDone;
    ReportUnsaved(obj);
  }
}

// ---- Data records -----------------------------------------------------------------------

int TwDumpFile(BdaSysFile* sysFile) {
  static const char kFn[] = "TwDumpFile";
  BdaObjStat* const obj = sysFile->object;
  const bool attribute = IsAttribute(obj);
  if (opt.simulateData)
    ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgBdaSimulated, StrOrEmpty(opt.volume), PathOf(obj));
  int readErrno = 0;
  size_t staged = 0;    // bytes in the stage
  size_t stagedAt = 0;  // the next of them
  int64_t stagedPosition = 0;
  while (stagedAt < staged || (sysFile->bytesLeft > 0 && sysFile->state == SYS_FILE_OPEN)) {
    const int64_t left = static_cast<int64_t>(staged - stagedAt) +
                         (sysFile->state == SYS_FILE_OPEN ? sysFile->bytesLeft : 0);
    const uint32_t wanted =
        static_cast<uint32_t>(std::min<int64_t>(kDataHeader + left, TW_RECORD_MAX));
    char* room = nullptr;
    uint32_t granted = 0;
    if (attribute) {
      // The layer reserves the wrapped record; ours is built behind its outer header.
      obj->attrBlockSize = wanted;
      obj->attrAction = BDA_ATTR_RESERVE;
      bdaSwitch.DumpAttr(obj);
      if (!obj->attrBlock || obj->attrBlockSize <= kAttrOuterHeader + kDataHeader) {
        DBG_PLAIN(1, "%s: no room for the data of attribute %s", kFn, PathOf(obj));
        obj->attrAction = BDA_ATTR_OWN_ACL;
        sysFile->state = SYS_FILE_FAILED;
        readErrno = ENOSPC;
        break;
      }
      room = static_cast<char*>(obj->attrBlock) + kAttrOuterHeader;
      granted = std::min<uint32_t>(obj->attrBlockSize - kAttrOuterHeader, wanted);
    } else {
      room = static_cast<char*>(BmAlloc(wanted, TW_DATA_RECORD_LEAST, &granted));
      if (!room) TwAllocFailed(kFn);
      granted = std::min(granted, wanted);
    }

    int64_t position = sysFile->position;
    const uint32_t capacity = granted - kDataHeader;
    int64_t got = 0;
    if (stagedAt == staged && !attribute && !opt.simulateData && capacity < sysFile->bytesLeft) {
      const int64_t across = ReadAcrossBlocks(sysFile, room, capacity, &readErrno);
      if (across > 0) continue;
      if (across == 0) {
        if (sysFile->state == SYS_FILE_OPEN) sysFile->state = SYS_FILE_EOF;
        break;
      }
    }
    if (stagedAt == staged && !attribute && !opt.simulateData && capacity < sysFile->bytesLeft &&
        sysFile->bytesLeft <= static_cast<int64_t>(kStageMax)) {
      // The block's end cuts the record: the rest of the file in one read.
      stagedPosition = sysFile->position;
      const int64_t read = bdaSwitch.ReadFile(sysFile, stage, kStageMax);
      if (sysFile->state == SYS_FILE_FAILED) readErrno = errno ? errno : EIO;
      staged = read > 0 ? static_cast<size_t>(read) : 0;
      stagedAt = 0;
    }
    if (stagedAt < staged) {
      got = std::min<int64_t>(capacity, static_cast<int64_t>(staged - stagedAt));
      memcpy(room + kDataHeader, stage + stagedAt, static_cast<size_t>(got));
      position = stagedPosition + static_cast<int64_t>(stagedAt);
      stagedAt += static_cast<size_t>(got);
    } else if (opt.simulateData) {
      got = std::min<int64_t>(capacity, sysFile->bytesLeft);
      sysFile->bytesLeft -= got;
      sysFile->position += got;
      if (sysFile->bytesLeft <= 0) sysFile->state = SYS_FILE_EOF;
    } else {
      got = bdaSwitch.ReadFile(sysFile, room + kDataHeader, capacity);
      if (sysFile->state == SYS_FILE_FAILED) readErrno = errno ? errno : EIO;
    }
    if (got <= 0) {
      // Nothing read: no record (the room is simply not committed).
      if (attribute) {
        obj->attrBlock = nullptr;
        obj->attrBlockSize = 0;
        obj->attrAction = BDA_ATTR_OWN_ACL;
      }
      if (sysFile->state == SYS_FILE_OPEN) sysFile->state = SYS_FILE_EOF;
      break;
    }
    const uint32_t length = static_cast<uint32_t>(std::min<int64_t>(got, capacity));
    auto* const rec = reinterpret_cast<DaObjDataRecord*>(room);
    FillDataHeader(rec, obj->objectId, position, length);
    BdaDcEncodeRecord(rec, obj);  // ends the agent when encoding fails (81/1201)
    if (attribute) {
      obj->attrAction = BDA_ATTR_COMMIT;
      bdaSwitch.DumpAttr(obj);
      obj->attrBlock = nullptr;
      obj->attrBlockSize = 0;
      obj->attrAction = BDA_ATTR_OWN_ACL;
    } else {
      if (!BmWrite(kDataHeader + length)) TwWriteFailed(kFn);
      BdaUpdateKbWritten(length);
    }
    if (--walk.dumpCountdown <= 0) {
      walk.dumpCountdown = BDA_STATUS_EVERY;
      BdaStatusIfDue();
    }
  }

  // A file that shrank while it was read: the records carry it at the size its attribute
  // record gave, the rest as zeros (reported), so that it restores whole at that size.
  while (!attribute && !opt.simulateData && sysFile->state == SYS_FILE_EOF &&
         sysFile->position < obj->size) {
    const uint32_t wanted = static_cast<uint32_t>(
        std::min<int64_t>(kDataHeader + (obj->size - sysFile->position), TW_RECORD_MAX));
    uint32_t granted = 0;
    char* const room = static_cast<char*>(BmAlloc(wanted, TW_DATA_RECORD_LEAST, &granted));
    if (!room) TwAllocFailed(kFn);
    granted = std::min(granted, wanted);
    const int64_t position = sysFile->position;
    const int64_t zeros = TwPadShrunk(sysFile, room + kDataHeader, granted - kDataHeader);
    if (zeros <= 0) break;
    CommitData(obj, room, position, static_cast<uint32_t>(zeros));
  }
  ReportSizeChange(sysFile);
  if (readErrno) errno = readErrno;
  return 1;
}

int64_t TwPadShrunk(BdaSysFile* sysFile, void* buffer, size_t length) {
  BdaObjStat* const obj = sysFile ? sysFile->object : nullptr;
  if (!obj || obj->type != OBJ_FILE || IsAttribute(obj) || sysFile->state != SYS_FILE_EOF ||
      sysFile->position >= obj->size || length == 0)
    return 0;
  if (!(obj->statFlags & BDA_STAT_SHRANK)) {
    obj->statFlags |= BDA_STAT_SHRANK;
    char sizeText[24];
    char readText[24];
    snprintf(sizeText, sizeof sizeText, "%lld", static_cast<long long>(obj->size));
    snprintf(readText, sizeof readText, "%lld", static_cast<long long>(sysFile->position));
    ERH_REPORT_MSG("TwDumpFile", ERH_LEVEL_MINOR, kMsgBdaShrank, PathOf(obj), sizeText, readText);
  }
  const int64_t n = std::min<int64_t>(static_cast<int64_t>(length), obj->size - sysFile->position);
  memset(buffer, 0, static_cast<size_t>(n));
  sysFile->position += n;
  sysFile->bytesLeft = obj->size - sysFile->position;
  return n;
}

int TwDumpDir(BdaSysDirEntry* handle) {
  static const char kFn[] = "TwDumpDir";
  const BdaObjStat* const dir = handle->object;
  DirList list;
  list.dir = dir;
  list.level = CtfLevel();
  BsBmpInit(&list.bitmap);
  const bool ownContext = list.level >= 0 && !walk.dumpContextBusy;
  if (ownContext) {
    walk.dumpContextBusy = true;
    list.context = &dumpContext;
    CtfOpen(list.context, CTF_MODE_UPDATE, dir->path, opt.startTime);
  } else if (list.level >= 0) {
    DBG_PLAIN(1, "%s: %s listed without the repository (nested listing)", kFn, PathOf(dir));
  }

  while (const char* const name = bdaSwitch.ReadDir(handle)) {
    const size_t nameSize = strnlen(name, TW_RECORD_MAX) + 1;
    if (kDataHeader + nameSize + BS_BMP_BYTES_MAX > TW_RECORD_MAX) {
      DBG_PLAIN(1, "%s: a name of %zu bytes in %s left out of the list", kFn, nameSize,
                PathOf(dir));
      continue;
    }
    const uint32_t n = static_cast<uint32_t>(nameSize);
    if (list.level > 0 && list.bitmap.count >= TW_DIRLIST_BITS_MAX && list.rec) list.Complete();

    int bit = 0;
    if (list.level >= 0) {
      const char* const fullName = SysFullName(name);
      BdaObjStat entry = {};
      if (bdaSwitch.StatObj(fullName, &entry)) {
        if (list.context) CtfWrite(list.context, name, &entry);
        if (list.level > 0) bit = OutsideSelection(fullName, &entry);
      } else if (list.level > 0) {
        bit = 1;
      }
    }
    for (;;) {
      const uint32_t bitmapBytes = list.level > 0 ? BsBmpWouldBeSize(&list.bitmap, bit) : 0;
      if (!list.rec) list.Open(kDataHeader + n + bitmapBytes);
      if (list.fill + n + bitmapBytes <= list.granted) {
        memcpy(list.rec + list.fill, name, n - 1);
        list.rec[list.fill + n - 1] = '\0';
        list.fill += n;
        if (list.level > 0) BsBmpAdd(&list.bitmap, bit);
        break;
      }
      list.Complete();  // full: the name goes into the next record
    }
  }
  if (list.rec) list.Complete();
  if (ownContext) {
    CtfClose(list.context, 1);
    walk.dumpContextBusy = false;
  }
  BsBmpFree(&list.bitmap);
  return 1;
}

void TwFreeCatalog(void) {
  for (int32_t i = 0; i < catNext; ++i) AvecFree(&catArray[i].paths);
  SAFE_FREE(catArray);
  catArray = nullptr;
  catNext = 0;
  catSize = 0;
  walk.Reset();
}

}  // extern "C"
