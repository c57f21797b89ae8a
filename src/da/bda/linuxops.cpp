// Linux layer of the backup filesystem switch (see linuxops.h): LnxInit puts these over
// the POSIX operations. The volume check reads the kernel's mount table; StatObj is an
// lstat under a 60-second alarm so that a hung remote file system fails one object
// instead of stopping the backup (only for the mount points of such file systems at or
// below the volume and what lies below them: a stat elsewhere cannot reach one, unless it
// follows links); times are left as found (O_NOATIME,
// else put back to the nanosecond through a descriptor). Locks stay POSIX fcntl record
// locks. ACLs and user extended attributes are written as ACL records and attribute
// containers. The browse agent's switch (da/brw/fsbrsw.h) shares the reset, the volume
// check without the attribute operations and the stat; nothing here depends on it.
// Rules: the SIGALRM handler is installed once (sigaction, no SA_RESTART) and only
// interrupts; the alarm is armed around one stat at a time and cancelled after it. Objects
// without attributes cost one listxattr in the backup pass, nothing more; a regular file
// the walk backs up next is opened by its stat, which reads its status from the
// descriptor. No status is kept from one pass for the next.
#include "da/bda/linuxops.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "da/bda/bdaopt.h"
#include "da/bda/posixops.h"
#include "da/dacmn/aclmap.h"
#include "da/dacmn/bdabuf.h"
#include "da/dacmn/fstypes.h"
#include "da/dacmn/mnttab.h"
#include "da/dacmn/recwrite.h"
#include "kz2df/darecfmt.h"

CMN_SOURCE_ID("da/bda/linuxops.cpp");

namespace {

constexpr int kTypeFollowLinks = 3;  // the type option under which stats follow links

bool alarmHandlerInstalled = false;
char linkText[SYS_PATH_MAX + 1];

void InstallAlarmHandler() {
  struct sigaction action = {};
  action.sa_handler = LnxAlarmHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the interrupted stat returns EINTR
  if (sigaction(SIGALRM, &action, nullptr) == 0) {
    alarmHandlerInstalled = true;
  } else {
    DBG_PLAIN(1, "LnxInit: sigaction(SIGALRM) failed, errno %d", errno);
  }
}

bool SameTime(const struct timespec& now, int64_t sec, int64_t nsec) {
  return now.tv_sec == sec && now.tv_nsec == nsec;
}

void ReportTimesFailure(const char* path, int err) {
  const int keep = err;
  DBG_PLAIN(10, "%s: times of %s cannot be put back, errno %d", "LnxResetDtx", path, err);
  ERH_REPORT_MSG("futimens", ERH_LEVEL_WARNING, kMsgBdaTimes, path, ErhSysErrnoToText(err));
  errno = keep;
}

// ---- ACLs and extended attributes ------------------------------------------------------

constexpr uint32_t kOuter = 64;             // the container's header
constexpr uint32_t kAttrRecordLeast = 153;  // a container, a data header and one byte
constexpr uint32_t kAclOffset = 56;         // entries of an ACL record
constexpr uint32_t kAclSubType = 43;
constexpr uint32_t kXattrSubType = 39;
enum : uint32_t { kKindAttr = 1, kKindData = 3, kKindErr = 4, kKindEnd = 5 };
constexpr uint32_t kAttrInnerSubType = 24;      // the attribute record inside a container
constexpr uint32_t kAttrDirMagic = 0x4C584144;  // "LXAD"
constexpr size_t kNamesOnStack = 1024;          // attribute names read without the heap

// What the layer learnt from the volume check; LnxResetLayer forgets it.
struct LayerState {
  // Set by the volume check when the volume's file system keeps ACLs and attributes: the
  // attribute operations are in the switch and StatObj looks for attributes.
  bool volumeKeepsAttributes = false;
  // A stat that may reach a file system that can hang runs under the alarm: every stat
  // until a volume was checked, and every stat while links are followed (they may lead
  // anywhere) when such a file system is mounted at or below the volume; otherwise the
  // stats of those mount points and of what lies below them.
  bool statMayHang = true;
  std::vector<std::string> hangingMounts;  // mount points at or below the volume

  void Reset() {
    volumeKeepsAttributes = false;
    statMayHang = true;
    hangingMounts.clear();
  }
};
LayerState layer;

// Kernel file systems with nothing behind them that can hang; every other name the
// type table does not know counts as one that can.
bool IsKernelPseudoFs(const char* type) {
  static const char* const kNames[] = {
      "cgroup",      "cgroup2", "devpts",   "mqueue",     "securityfs", "pstore",
      "bpf",         "debugfs", "tracefs",  "configfs",   "fusectl",    "hugetlbfs",
      "binfmt_misc", "nsfs",    "efivarfs", "rpc_pipefs", "selinuxfs",  "ramfs"};
  for (const char* name : kNames) {
    if (strcmp(type, name) == 0) return true;
  }
  return false;
}

// True for a mount whose file system a stat could wait on without end.
bool MountMayHang(const char* type) {
  if (!type) return true;
  if (IsKernelPseudoFs(type)) return false;
  const int32_t id = FsTypeIdOf(type);
  return id == FS_TYPE_UNKNOWN || FsTypeIsNetwork(id) || id == FS_TYPE_OCFS2 || id == FS_TYPE_GFS2;
}

// True when `mountPoint` is `volume` or lies below it (`volume` has no trailing '/' but
// may be "/").
bool AtOrBelow(const char* mountPoint, const std::string& volume) {
  if (volume == "/") return true;
  const size_t n = volume.size();
  return strncmp(mountPoint, volume.c_str(), n) == 0 &&
         (mountPoint[n] == '\0' || mountPoint[n] == '/');
}

// True when a stat of `path` may reach a file system that can hang.
bool StatMayHang(const char* path) {
  if (layer.statMayHang) return true;
  for (const std::string& mountPoint : layer.hangingMounts) {
    if (AtOrBelow(path, mountPoint)) return true;
  }
  return false;
}

// The value of the attribute open in SysFile.
char attrValue[ACLMAP_XATTR_VALUE_MAX];

// The ACL values of one object (the access and the default one).
uint8_t aclValue[2][ACLMAP_XATTR_HEADER + ACLMAP_ENTRIES_MAX * ACLMAP_XATTR_ENTRY];

// The directory handle of an object's attributes: the names as listxattr gave them.
struct AttrDir {
  BdaSysDirEntry base;  // first: the tree walk frees the handle by this address
  uint32_t magic;
  size_t size;  // bytes of names
  size_t next;  // the next name's offset
  char stream[ACLMAP_XATTR_NAME_MAX + 1];
  char* names;  // behind this record, in the same allocation
};

bool IsAttribute(const BdaObjStat* obj) { return obj && (obj->flags & FLAG_IS_XATTR) != 0; }

bool Follows(const BdaObjStat* obj) { return (obj->statFlags & BDA_STAT_FOLLOWED) != 0; }

AttrDir* AttrDirOf(BdaSysDirEntry* handle) {
  const auto at = reinterpret_cast<uintptr_t>(handle);
  const auto base = reinterpret_cast<uintptr_t>(&SysDirArray[0]);
  if (!handle || (at >= base && at < base + sizeof SysDirArray)) return nullptr;
  AttrDir* const dir = reinterpret_cast<AttrDir*>(handle);
  return dir->magic == kAttrDirMagic ? dir : nullptr;
}

// Where the attributes of an object are reached: a descriptor open on the object, else its
// path; a path longer than the system takes through the directory on top of the stack
// ("/proc/self/fd/<dir>/<name>", which costs a few lookups more than a path of usual
// length).
struct AttrPlace {
  int fd = -1;
  const char* path = nullptr;
  char viaDir[32 + NAME_MAX + 1];
};

void PlaceOfPath(const char* path, AttrPlace* place) {
  place->fd = -1;
  place->path = StrOrEmpty(path);
  if (strnlen(place->path, PATH_MAX) < PATH_MAX) return;
  const char* name = path;
  const int dirFd = PosixDirFdOf(path, &name);
  if (dirFd == AT_FDCWD) return;
  const int n = snprintf(place->viaDir, sizeof place->viaDir, "/proc/self/fd/%d/%s", dirFd, name);
  if (n > 0 && static_cast<size_t>(n) < sizeof place->viaDir) place->path = place->viaDir;
}

void PlaceOf(const BdaObjStat* obj, AttrPlace* place) {
  if (SysFile.object == obj && SysFile.descriptor >= 0) {
    place->fd = SysFile.descriptor;
    return;
  }
  if (SysDirNext > 0) {
    const BdaSysDirEntry& top = SysDirArray[SysDirNext - 1];
    if (top.object == obj && top.stream) {
      place->fd = dirfd(top.stream);
      return;
    }
  }
  PlaceOfPath(obj->path, place);
}

ssize_t ListNames(const AttrPlace& place, bool follow, char* names, size_t size) {
  if (place.fd >= 0) return daOs.flistxattr(place.fd, names, size);
  return follow ? daOs.listxattr(place.path, names, size)
                : daOs.llistxattr(place.path, names, size);
}
ssize_t GetValue(const AttrPlace& place, bool follow, const char* name, void* value, size_t size) {
  if (place.fd >= 0) return daOs.fgetxattr(place.fd, name, value, size);
  return follow ? daOs.getxattr(place.path, name, value, size)
                : daOs.lgetxattr(place.path, name, value, size);
}

// True for the answers of a file system that keeps no attributes on this object: there
// is nothing to back up, and nothing is missing.
bool NoAttributesHere(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Reports (Minor) that the ACL and extended attributes of `path`, or its one `attribute`
// (its Linux name; null: all of them), cannot be read: they are not backed up (81/1301,
// the attribute named after the error).
void ReportAttributesUnread(const char* origin, const char* path, int err,
                            const char* attribute = nullptr) {
  DBG_PLAIN(1, "%s: the attributes of %s cannot be read, errno %d", origin, StrOrNullText(path),
            err);
  char why[ACLMAP_XATTR_NAME_MAX + 256];
  if (attribute)
    snprintf(why, sizeof why, "%s (extended attribute %s)", ErhSysErrnoToText(err), attribute);
  else
    snprintf(why, sizeof why, "%s", ErhSysErrnoToText(err));
  ERH_REPORT_MSG(origin, ERH_LEVEL_MINOR, kMsgBdaAttrUnread, StrOrNullText(path), why);
  errno = err;
}

// The flags the attribute names of an object give it.
uint32_t FlagsOfNames(const char* names, size_t size) {
  uint32_t flags = 0;
  char stream[ACLMAP_XATTR_NAME_MAX + 1];
  for (size_t at = 0; at < size;) {
    const char* const name = names + at;
    const size_t length = strnlen(name, size - at);
    at += length + 1;
    if (strcmp(name, ACLMAP_ACCESS_NAME) == 0 || strcmp(name, ACLMAP_DEFAULT_NAME) == 0) {
      flags |= FLAG_SYS_ATTR;
    } else if (AclMapStreamName(name, stream, sizeof stream)) {
      flags |= FLAG_HAS_XATTR;
    }
  }
  return flags;
}

// FLAG_SYS_ATTR and FLAG_HAS_XATTR from one listing of the object's attribute names. A
// listing that fails marks the object BDA_STAT_ATTR_UNREAD with the error in attrResult
// (the tree walk reports it once, when it backs the object up).
void FindAttributes(const AttrPlace& place, bool follow, BdaObjStat* obj) {
  char names[kNamesOnStack];
  ssize_t size = ListNames(place, follow, names, sizeof names);
  if (size > 0) {
    obj->flags |= FlagsOfNames(names, static_cast<size_t>(size));
    return;
  }
  if (size == 0) return;
  int err = errno;
  for (int attempt = 0; attempt < 3 && err == ERANGE; ++attempt) {
    const ssize_t wanted = ListNames(place, follow, nullptr, 0);
    if (wanted <= 0) {
      if (wanted == 0) return;
      err = errno;
      break;
    }
    char* const heap = static_cast<char*>(SAFE_MALLOC(static_cast<size_t>(wanted)));
    size = ListNames(place, follow, heap, static_cast<size_t>(wanted));
    err = errno;
    if (size >= 0) obj->flags |= FlagsOfNames(heap, static_cast<size_t>(size));
    SAFE_FREE(heap);
    if (size >= 0) return;
  }
  if (NoAttributesHere(err)) return;
  obj->statFlags |= BDA_STAT_ATTR_UNREAD;
  obj->attrResult = err;
}

// The carrier path and the Linux name of an attribute path "<object>/<stream name>".
bool SplitAttrPath(const char* path, std::string* carrier, char* linuxName, size_t size) {
  const char* const slash = path ? strrchr(path, '/') : nullptr;
  if (!slash || slash[1] == '\0') return false;
  carrier->assign(path, slash == path ? 1 : static_cast<size_t>(slash - path));
  return AclMapXattrName(slash + 1, linuxName, size) == 1;
}

// An attribute that went away since its carrier's attributes were listed is not missing.
bool AttributeGone(int err) { return err == ENODATA || err == ENOENT; }

int StatAttribute(const char* path, BdaObjStat* obj) {
  std::string carrier;
  char name[ACLMAP_XATTR_NAME_MAX + 1];
  const bool follow = opt.type == kTypeFollowLinks;
  struct stat st;
  if (!SplitAttrPath(path, &carrier, name, sizeof name)) {
    DBG_PLAIN(1, "%s: %s names no attribute", "LnxStatObj", StrOrNullText(path));
    errno = EINVAL;
    return 0;
  }
  const char* carrierName = carrier.c_str();
  const int dirFd = PosixDirFdOf(carrier.c_str(), &carrierName);
  if (daOs.fstatat(dirFd, carrierName, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    DBG_PLAIN(1, "Cannot open XATTR parrent object=[%s], errno %d", carrier.c_str(), err);
    // Reported once for the object, not again for each of its attributes.
    static std::string lastFailed;
    if (!AttributeGone(err) && carrier != lastFailed) {
      PosixReportStatFailure(carrier.c_str(), err, "lstat");
      lastFailed = carrier;
    }
    errno = err;
    return 0;
  }
  AttrPlace place;
  PlaceOfPath(carrier.c_str(), &place);
  const ssize_t size = GetValue(place, follow, name, nullptr, 0);
  if (size < 0) {
    const int err = errno;
    DBG_PLAIN(1, "Cannot stat XATTR Object=[%s], errno %d", path, err);
    if (!AttributeGone(err)) ReportAttributesUnread("getxattr", carrier.c_str(), err, name);
    errno = err;
    return 0;
  }
  PosixFillObjStat(path, &st, follow ? 1 : 0, obj);
  obj->type = OBJ_FILE;
  obj->flags = FLAG_IS_XATTR;
  obj->mode = S_IFREG | (st.st_mode & 0777);
  obj->linkCount = 1;
  obj->size = size;
  obj->allocSize = size;
  obj->rdev = 0;
  obj->statFlags = 0;  // the identity and times are the carrier's, not the attribute's
  if (obj->fullDevice == SysVolume.fullDevice)
    obj->extra[1] = static_cast<uint32_t>(SysVolume.fsType);
  DBG_PLAIN(10, "%s: Object is XATTR, Flaging %s with %#x", "LnxStatObj", path, FLAG_IS_XATTR);
  return 1;
}

void PutWord(void* room, uint32_t at, uint32_t value) {
  memcpy(static_cast<char*>(room) + at, &value, sizeof value);
}

// The container around the inner record at room + 64: it takes the inner record's
// sequence number and is as long as the container header and the inner record.
void FillContainer(void* room, uint32_t objectId, uint32_t kind) {
  const auto* const inner =
      reinterpret_cast<const DaRecordHeader*>(static_cast<char*>(room) + kOuter);
  const uint32_t innerSize = inner->recSize;
  memset(room, 0, kOuter);
  RmFillHeader(room, DA_REC_OBJ_SYS, kXattrSubType, inner->recSeqNo, kOuter + innerSize);
  PutWord(room, 32, objectId);
  PutWord(room, 36, innerSize);
  PutWord(room, 40, kOuter);
  PutWord(room, 44, kind);
}

// Room for a container with an inner record of `innerSize` bytes (zeroed); null when the
// stream has none (reported by the buffer manager).
char* ReserveContainer(uint32_t innerSize) {
  uint32_t granted = 0;
  const uint32_t size = kOuter + innerSize;
  char* const room = static_cast<char*>(BmAlloc(size, size, &granted));
  if (room) memset(room, 0, size);
  return room;
}

// Action 10: the attribute record of an attribute (sub type 24), its body as the record
// writer fills it.
int PackAttrRecord(BdaObjStat* obj) {
  const char* const name = obj->recordName ? obj->recordName : StrOrEmpty(obj->path);
  const size_t length = strlen(name);
  if (length + 1 > 0xFFFF) {
    DBG_PLAIN(1, "%s: attribute name of %zu bytes left out", "LnxDumpAttr", length);
    return 0;
  }
  const uint32_t innerSize = DA_OBJ_ATTR_REC_SIZE + static_cast<uint32_t>(length) + 1;
  char* const room = ReserveContainer(innerSize);
  if (!room) return 0;
  RmFillObjAttr(room + kOuter, DA_REC_OBJ_ATTR, kAttrInnerSubType, RmTakeSeqNo(), obj, name,
                length);
  FillContainer(room, obj->objectId, kKindAttr);
  obj->attrAction = BDA_ATTR_OWN_ACL;
  return BmWrite(kOuter + innerSize);
}

// Action 12: the data record the tree walk built behind the reserved container header.
int CommitAttrData(BdaObjStat* obj) {
  if (!obj->attrBlock) return 0;
  char* const room = static_cast<char*>(obj->attrBlock);
  const auto* const inner = reinterpret_cast<const DaRecordHeader*>(room + kOuter);
  if (obj->attrBlockSize < kOuter + DA_OBJ_DATA_REC_SIZE ||
      inner->recSize > obj->attrBlockSize - kOuter) {
    DBG_PLAIN(1, "%s: data record of %u bytes in a room of %u", "LnxDumpAttr", inner->recSize,
              obj->attrBlockSize);
    return 0;
  }
  FillContainer(room, obj->objectId, kKindData);
  return BmWrite(kOuter + inner->recSize);
}

// Actions 13 and 14: the end or error record of an attribute.
int PackAttrEnd(BdaObjStat* obj, bool error) {
  const char* const path = StrOrEmpty(obj->path);
  const size_t length = error ? strlen(path) : 0;
  if (length + 1 > 0xFFFF) return -1;
  const uint32_t innerSize = error ? DA_OBJ_ERR_REC_SIZE + static_cast<uint32_t>(length) + 1
                                   : static_cast<uint32_t>(DA_OBJ_END_REC_SIZE);
  char* const room = ReserveContainer(innerSize);
  if (!room) return 0;
  char* const inner = room + kOuter;
  const uint32_t result = static_cast<uint32_t>(obj->attrResult);
  if (error) {
    RmFillObjErr(inner, RmTakeSeqNo(), obj->objectId, result, path, length);
  } else {
    DBG_PLAIN(10, "%s: DA_REC_OBJ_END >> Packaging", path);
    RmFillObjEnd(inner, RmTakeSeqNo(), obj->objectId, result);
  }
  FillContainer(room, obj->objectId, error ? kKindErr : kKindEnd);
  return BmWrite(kOuter + innerSize);
}

// Action 40: room for the container of one data record of an attribute.
void ReserveAttrData(BdaObjStat* obj) {
  const uint32_t wanted =
      obj->attrBlockSize > UINT32_MAX - kOuter ? UINT32_MAX : obj->attrBlockSize + kOuter;
  uint32_t granted = 0;
  obj->attrBlock = BmAlloc(wanted, std::min(wanted, kAttrRecordLeast), &granted);
  obj->attrBlockSize = obj->attrBlock ? granted : 0;
  DBG_PLAIN(10, "%s: Received recSize=[%u];\t Updated=[%u]", StrOrNullText(obj->path), wanted,
            obj->attrBlockSize);
}

// One ACL value into aclValue[kind]: its size (0 when there is none), or -1 with errno.
ssize_t ReadAcl(const BdaObjStat* obj, int kind) {
  const char* const name = kind ? ACLMAP_DEFAULT_NAME : ACLMAP_ACCESS_NAME;
  AttrPlace place;
  PlaceOf(obj, &place);
  const ssize_t size = GetValue(place, Follows(obj), name, aclValue[kind], sizeof aclValue[kind]);
  if (size >= 0) return size;
  if (errno == ENODATA) return 0;
  if (errno == ERANGE) errno = E2BIG;  // more entries than one record carries
  return -1;
}

void ReportAclFailure(const BdaObjStat* obj, int err) {
  DBG_PLAIN(1, "%s: the ACL of %s cannot be read, errno %d", "LnxDumpAttr",
            StrOrNullText(obj->path), err);
  ERH_REPORT_MSG("getxattr", ERH_LEVEL_MINOR, kMsgBdaAclRead, StrOrNullText(obj->path),
                 ErhSysErrnoToText(err));
  errno = err;
}

// Action 0: the object's ACL record, the access entries then the default ones.
int DumpAcl(BdaObjStat* obj) {
  if (!(obj->flags & FLAG_SYS_ATTR)) return 1;
  ssize_t sizes[2] = {0, 0};
  uint32_t counts[2] = {0, 0};
  for (int kind = 0; kind < 2; ++kind) {
    if (kind == 1 && obj->type != OBJ_DIR) break;  // only directories have a default ACL
    sizes[kind] = ReadAcl(obj, kind);
    if (sizes[kind] < 0) {
      if (errno == ENOENT && obj->type == OBJ_SLNK) {
        DBG_PLAIN(1, "Softlink %s points to unexisting file.", StrOrNullText(obj->path));
        return 0;
      }
      ReportAclFailure(obj, errno);
      return 0;
    }
    // Only the shape is checked here; the entries are checked as they go into the record.
    const size_t bytes = static_cast<size_t>(sizes[kind]);
    if (bytes > 0 &&
        (bytes < ACLMAP_XATTR_HEADER || (bytes - ACLMAP_XATTR_HEADER) % ACLMAP_XATTR_ENTRY != 0)) {
      ReportAclFailure(obj, EBADMSG);
      return 0;
    }
    if (bytes > 0)
      counts[kind] = static_cast<uint32_t>((bytes - ACLMAP_XATTR_HEADER) / ACLMAP_XATTR_ENTRY);
  }
  const uint32_t total = counts[0] + counts[1];
  if (total == 0) return 1;  // the ACL went away after the stat
  if (total > ACLMAP_ENTRIES_MAX) {
    ReportAclFailure(obj, E2BIG);
    return 0;
  }
  const uint32_t size = kAclOffset + total * static_cast<uint32_t>(sizeof(AclMapEntry));
  uint32_t granted = 0;
  char* const room = static_cast<char*>(BmAlloc(size, size, &granted));
  if (!room) return 0;
  memset(room, 0, kAclOffset);
  auto* const entries = reinterpret_cast<AclMapEntry*>(room + kAclOffset);
  for (int kind = 0; kind < 2; ++kind) {
    if (counts[kind] == 0) continue;
    AclMapEntry* const out = entries + (kind ? counts[0] : 0);
    if (AclMapFromXattr(aclValue[kind], static_cast<size_t>(sizes[kind]), kind, out,
                        counts[kind]) != static_cast<int>(counts[kind])) {
      ReportAclFailure(obj, EBADMSG);
      return 0;  // the room is not committed
    }
  }
  RmFillHeader(room, DA_REC_OBJ_SYS, kAclSubType, RmTakeSeqNo(), size);
  PutWord(room, 32, obj->objectId);
  PutWord(room, 36, total);
  PutWord(room, 40, kAclOffset);
  return BmWrite(size);
}

// The volume check (LnxCheckVol); the attribute operations only `withAttributes`.
int CheckVolume(const char* path, bool withAttributes);

}  // namespace

extern "C" {

void LnxAlarmHandler(int) {}

int LnxInit(void) {
  bdaSwitch.CheckVol = LnxCheckVol;
  bdaSwitch.StatObj = LnxStatObj;
  bdaSwitch.ReadLink = LnxReadLink;
  bdaSwitch.IsRemote = LnxIsRemote;
  bdaSwitch.IsMounted = LnxIsMounted;
  bdaSwitch.CheckDev = LnxCheckDev;
  bdaSwitch.ResetDtx = LnxResetDtx;
  bdaSwitch.OpenFile = LnxOpenFile;
  bdaSwitch.LockFile = PosixLockFile;
  bdaSwitch.UnlockFile = PosixUnlockFile;
  LnxResetLayer();
  return 1;
}

void LnxResetLayer(void) {
  layer.Reset();
  InstallAlarmHandler();
}

int32_t LnxFsTypeIdOfDevice(uint64_t device) {
  BdaMntTable table = {};
  if (!MntOpenTable(&table)) return FS_TYPE_UNKNOWN;
  int32_t id = FS_TYPE_UNKNOWN;
  while (const BdaMntEntry* const entry = MntNextEntry(&table)) {
    if (entry->major == major(device) && entry->minor == minor(device))
      id = FsTypeIdOf(entry->fsType);
  }
  MntCloseTable(&table);
  return id;
}

int LnxCheckVol(const char* path) { return CheckVolume(path, true); }

int LnxCheckVolPlain(const char* path) { return CheckVolume(path, false); }

}  // extern "C"

namespace {

int CheckVolume(const char* path, bool withAttributes) {
  DBG_PLAIN(10, "%s: volume %s", "LnxCheckVol", StrOrNullText(path));
  layer.statMayHang = true;  // until the mount table says otherwise
  layer.hangingMounts.clear();
  if (!PosixCheckVol(path)) return 0;

  BdaMntTable table = {};
  if (!MntOpenTable(&table)) {
    const int err = errno;
    DBG_PLAIN(1, "%s: %s fopen (readonly) failed! errno %d", "LnxCheckVol", mntTablePath, err);
    ERH_REPORT_MSG("fopen", ERH_LEVEL_MAJOR, kMsgBdaMntOpen, ErhSysErrnoToText(err));
    errno = err;
    return 0;
  }
  // Mounts stacked on one mount point: the last one is the one that is seen.
  bool found = false;
  std::vector<std::string> mayHang;
  std::string type, mountOptions, superOptions;
  std::string volume(path);
  while (volume.size() > 1 && volume.back() == '/') volume.pop_back();
  while (BdaMntEntry* const entry = MntNextEntry(&table)) {
    if (AtOrBelow(entry->mountPoint, volume) && MountMayHang(entry->fsType))
      mayHang.emplace_back(entry->mountPoint);
    std::string wanted(path);
    if (CmpMntPoints(wanted.data(), entry->mountPoint) != 0) continue;
    found = true;
    type = entry->fsType;
    mountOptions = entry->mountOptions;
    superOptions = entry->superOptions;
  }
  if (errno != 0) {
    DBG_PLAIN(1, "%s: reading %s failed, errno %d", "LnxCheckVol", mntTablePath, errno);
  }
  if (!MntCloseTable(&table)) {
    const int err = errno;
    ERH_REPORT_MSG("fclose", ERH_LEVEL_MAJOR, kMsgBdaMntClose, ErhSysErrnoToText(err));
  }
  if (!found) {
    DBG_PLAIN(1, "%s: %s is not a mount point", "LnxCheckVol", path);
    errno = ENOENT;
    return 0;
  }

  SysVolume.fsType = FsTypeIdOf(type.c_str());
  DBG_PLAIN(10, "%s: MNTTYPE=[%s] id %d", "LnxCheckVol", type.c_str(), SysVolume.fsType);
  layer.statMayHang = !mayHang.empty() && opt.type == kTypeFollowLinks;
  layer.hangingMounts = std::move(mayHang);
  DBG_PLAIN(
      10, "%s: stat alarm %s", "LnxCheckVol",
      layer.statMayHang ? "on" : (layer.hangingMounts.empty() ? "off" : "on below some mounts"));
  if (SysVolume.fsType == FS_TYPE_PROC) {
    errno = EINVAL;
    return 0;
  }
  // ACLs and user attributes are backed up where the file system keeps them.
  XattrUfs = AclMapFsKeepsXattrs(SysVolume.fsType, mountOptions.c_str()) &&
             AclMapFsKeepsXattrs(SysVolume.fsType, superOptions.c_str());
  // A switch that lists directories only (the browse agent's) keeps the POSIX operations.
  layer.volumeKeepsAttributes =
      withAttributes && AclMapFsKeepsXattrs(SysVolume.fsType, nullptr) != 0;
  DBG_PLAIN(10, "%s: XattrUfs=[%d]", "LnxCheckVol", XattrUfs);
  if (layer.volumeKeepsAttributes) {
    bdaSwitch.OpenDir = LnxOpenDir;
    bdaSwitch.ReadDir = LnxReadDir;
    bdaSwitch.CloseDir = LnxCloseDir;
    bdaSwitch.OpenFile = LnxOpenFile;
    bdaSwitch.LockFile = LnxLockFile;
    bdaSwitch.ReadFile = LnxReadFile;
    bdaSwitch.UnlockFile = LnxUnlockFile;
    bdaSwitch.CloseFile = LnxCloseFile;
    bdaSwitch.DumpAttr = LnxDumpAttr;
  }
  if (SysVolume.fsType == FS_TYPE_NFS) {
    bdaSwitch.LockFile = PosixLockFile;
    bdaSwitch.UnlockFile = PosixUnlockFile;
  }
  const bool readOnly =
      MntHasOption(mountOptions.c_str(), "ro") || MntHasOption(superOptions.c_str(), "ro");
  if (readOnly || SysVolume.fsType == FS_TYPE_HSFS) {
    opt.touch = 1;  // access times cannot move there
    if (opt.lock) {
      ERH_REPORT_MSG("LnxCheckVol", ERH_LEVEL_WARNING, kMsgBdaNoLock, path);
      opt.lock = 0;
    }
  }
  return 1;
}

}  // namespace

extern "C" {

int LnxStatObj(const char* path, BdaObjStat* obj) {
  ERH_ASSERT("LnxStatObj", obj != nullptr);
  if (!PosixCheckPathLength(path)) return 0;
  if (layer.volumeKeepsAttributes && IsAttribute(obj)) return StatAttribute(path, obj);
  if (!alarmHandlerInstalled) InstallAlarmHandler();
  const bool follow = opt.type == kTypeFollowLinks;
  // A regular file about to be backed up is opened first and its status read from the
  // descriptor: one stat, and nothing to check at its open.
  const bool openWanted = (obj->statFlags & BDA_STAT_OPEN_WANTED) && SysFile.descriptor < 0;
  struct stat st;
  int fd = -1;
  int atimeAtRisk = 0;
  int rc = 0;
  // A caller's pending alarm is put back afterwards (0 cancels ours).
  const bool mayHang = StatMayHang(path);
  const unsigned int pending = mayHang ? alarm(LNX_STAT_TIMEOUT) : 0;
  if (openWanted) fd = PosixOpenListedFile(path, &st, &atimeAtRisk);
  if (fd < 0 && openWanted && errno == EINTR) {
    rc = -1;  // the alarm ended a hung open
  } else if (fd < 0) {
    const char* name = path;
    const int dirFd = PosixDirFdOf(path, &name);
    rc = daOs.fstatat(dirFd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
  }
  int err = errno;
  if (mayHang) alarm(pending);
  if (fd >= 0 && !S_ISREG(st.st_mode)) {
    close(fd);  // replaced since it was listed: its status stands, it is not kept open
    fd = -1;
  }
  if (rc != 0) {
    if (err == EINTR) err = EAGAIN;  // the alarm ended a hung stat
    DBG_PLAIN(1, "%s: %s lstat failed! errno %d", "LnxStatObj", path, err);
    PosixReportStatFailure(path, err, "lstat");
    errno = err;
    return 0;
  }
  PosixFillObjStat(path, &st, follow ? 1 : 0, obj);
  if (fd >= 0) {
    obj->statFlags |= BDA_STAT_OPENED | (atimeAtRisk ? BDA_STAT_ATIME_AT_RISK : 0);
    SysFile = BdaSysFile{obj, SYS_FILE_OPEN, 0, fd, obj->size, 0};
  }
  obj->type = LnxObjType(st.st_mode);
  obj->allocSize = static_cast<int64_t>(st.st_blocks) * 512;
  if (obj->type == OBJ_FILE && obj->allocSize < obj->size) obj->flags |= FLAG_SPARSE;
  if (obj->fullDevice == SysVolume.fullDevice)
    obj->extra[1] = static_cast<uint32_t>(SysVolume.fsType);
  if (obj->type == OBJ_BDEV || obj->type == OBJ_CDEV) {
    obj->size = 0;
    obj->allocSize = 0;
  }
  // Links carry neither ACLs nor user attributes; the counting pass needs neither.
  if (layer.volumeKeepsAttributes && !opt.cataloguePass && obj->type != OBJ_SLNK &&
      obj->fullDevice == SysVolume.fullDevice) {
    AttrPlace place;
    if (fd >= 0) {
      place.fd = fd;
    } else {
      PlaceOfPath(path, &place);
    }
    FindAttributes(place, follow, obj);
  }
  return 1;
}

const char* LnxReadLink(BdaObjStat* obj) {
  ERH_ASSERT("LnxReadLink", obj != nullptr);
  const char* const path = StrOrEmpty(obj->path);
  const char* name = path;
  const int dirFd = PosixDirFdOf(path, &name);
  ssize_t length = readlinkat(dirFd, name, linkText, SYS_PATH_MAX);
  if (length >= SYS_PATH_MAX) {
    length = -1;
    errno = ENAMETOOLONG;
  }
  if (length < 0) {
    const int err = errno;
    DBG_PLAIN(1, "%s: %s readlink failed! Max length %d, errno %d", "LnxReadLink", path,
              SYS_PATH_MAX - 1, err);
    ERH_REPORT_MSG("readlink", ERH_LEVEL_MINOR, kMsgBdaReadLink, path, ErhSysErrnoToText(err));
    errno = err;
    return nullptr;
  }
  linkText[length] = '\0';
  return linkText;
}

int LnxIsRemote(BdaObjStat* obj) {
  ERH_ASSERT("LnxIsRemote", obj != nullptr);
  if (obj->type == OBJ_FIFO || opt.type == kTypeFollowLinks) return 0;
  return PosixIsRemote(obj);
}

int LnxIsMounted(BdaSysFile* sysFile) {
  ERH_ASSERT("LnxIsMounted", sysFile != nullptr && sysFile->object != nullptr);
  return MntDeviceInUse(sysFile->descriptor, StrOrEmpty(sysFile->object->path));
}

int LnxCheckDev(BdaSysFile* sysFile) {
  ERH_ASSERT("LnxCheckDev", sysFile != nullptr);
  return MntIsDiskDevice(sysFile->descriptor,
                         StrOrNullText(sysFile->object ? sysFile->object->path : nullptr));
}

int LnxResetDtx(BdaObjStat* obj) {
  ERH_ASSERT("LnxResetDtx", obj != nullptr);
  if (IsAttribute(obj)) return 1;  // reading an attribute moves no time
  if (!(obj->statFlags & BDA_STAT_IDENTITY)) return PosixResetDtx(obj);
  if (!(obj->statFlags & BDA_STAT_ATIME_AT_RISK)) return 1;  // read with O_NOATIME, or not read
  if (obj->type != OBJ_FILE && obj->type != OBJ_DIR) {
    // Devices are not opened again (opening a tape may move it).
    const int result = PosixResetDtx(obj);
    if (result) obj->statFlags &= ~BDA_STAT_ATIME_AT_RISK;
    return result;
  }
  const char* const path = StrOrEmpty(obj->path);
  int replaced = 0;
  struct stat now;
  const int fd =
      PosixOpenObject(obj, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0, &replaced, &now);
  if (fd < 0) {
    if (replaced) {
      // What was read is no longer there under this name: nothing of ours to put back.
      obj->statFlags &= ~BDA_STAT_ATIME_AT_RISK;
      return 1;
    }
    ReportTimesFailure(path, errno);
    return 0;
  }
  int result = 1;
  if (!SameTime(now.st_atim, obj->atimeSec, obj->atimeNsec)) {
    // A modification made while the object was backed up stays visible to the next run.
    const bool mtimeKept = SameTime(now.st_mtim, obj->mtimeSec, obj->mtimeNsec);
    const struct timespec times[2] = {
        {static_cast<time_t>(obj->atimeSec), static_cast<long>(obj->atimeNsec)},
        mtimeKept ? timespec{static_cast<time_t>(obj->mtimeSec), static_cast<long>(obj->mtimeNsec)}
                  : timespec{0, UTIME_OMIT}};
    if (futimens(fd, times) != 0) {
      ReportTimesFailure(path, errno);
      result = 0;
    }
  }
  close(fd);
  if (result) obj->statFlags &= ~BDA_STAT_ATIME_AT_RISK;
  return result;
}

// ---- Attribute operations ---------------------------------------------------------------

BdaSysDirEntry* LnxOpenDir(BdaObjStat* obj) {
  ERH_ASSERT("LnxOpenDir", obj != nullptr);
  if (obj->attrAction != BDA_ATTR_OPEN_DIR) return PosixOpenDir(obj);
  const char* const path = StrOrEmpty(obj->path);
  const bool follow = Follows(obj);
  AttrPlace place;
  PlaceOf(obj, &place);
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t wanted = ListNames(place, follow, nullptr, 0);
    if (wanted < 0) break;
    const size_t room = static_cast<size_t>(wanted);
    auto* const dir = static_cast<AttrDir*>(SAFE_MALLOC(sizeof(AttrDir) + room + 1));
    dir->names = reinterpret_cast<char*>(dir + 1);
    const ssize_t size = ListNames(place, follow, dir->names, room);
    if (size < 0) {
      const int err = errno;
      SAFE_FREE(dir);
      errno = err;
      if (err == ERANGE) continue;  // a name was added meanwhile
      break;
    }
    dir->base = BdaSysDirEntry{obj, nullptr, 0, nullptr, nullptr, 0};
    dir->magic = kAttrDirMagic;
    dir->size = static_cast<size_t>(size);
    dir->next = 0;
    dir->stream[0] = '\0';
    dir->names[size] = '\0';
    return &dir->base;
  }
  const int err = errno;
  DBG_PLAIN(1, "%s: listxattr %s failed, errno %d", "LnxOpenDir", path, err);
  if (!NoAttributesHere(err)) ReportAttributesUnread("listxattr", path, err);
  errno = err;
  return nullptr;
}

const char* LnxReadDir(BdaSysDirEntry* handle) {
  AttrDir* const dir = AttrDirOf(handle);
  if (!dir) return PosixReadDir(handle);
  while (dir->next < dir->size) {
    const char* const name = dir->names + dir->next;
    dir->next += strnlen(name, dir->size - dir->next) + 1;
    if (AclMapStreamName(name, dir->stream, sizeof dir->stream)) return dir->stream;
    DBG_PLAIN(10, "%s: attribute %s of %s is not carried", "LnxReadDir", name,
              StrOrNullText(handle->object ? handle->object->path : nullptr));
  }
  return nullptr;
}

int LnxCloseDir(BdaSysDirEntry* handle) {
  AttrDir* const dir = AttrDirOf(handle);
  if (!dir) return PosixCloseDir(handle);
  dir->next = dir->size;  // the tree walk frees the handle
  return 1;
}

BdaSysFile* LnxOpenFile(BdaObjStat* obj) {
  ERH_ASSERT("LnxOpenFile", obj != nullptr);
  if (!IsAttribute(obj)) {
    struct stat st;
    int taken = 0;
    BdaSysFile* const file = PosixOpenFileStatus(obj, &st, &taken);
    if (taken) {
      // The status of the descriptor, as this layer's stat gives it.
      obj->allocSize = static_cast<int64_t>(st.st_blocks) * 512;
      obj->flags &= ~static_cast<uint32_t>(FLAG_SPARSE);
      if (obj->allocSize < obj->size) obj->flags |= FLAG_SPARSE;
      if (obj->fullDevice == SysVolume.fullDevice)
        obj->extra[1] = static_cast<uint32_t>(SysVolume.fsType);
      if ((obj->statFlags & BDA_STAT_REPLACED) && layer.volumeKeepsAttributes) {
        // Another file: its own ACL and attributes.
        obj->flags &= ~static_cast<uint32_t>(FLAG_SYS_ATTR | FLAG_HAS_XATTR);
        obj->statFlags &= ~static_cast<uint32_t>(BDA_STAT_ATTR_UNREAD);
        if (obj->fullDevice == SysVolume.fullDevice) {
          AttrPlace place;
          place.fd = file->descriptor;
          FindAttributes(place, Follows(obj), obj);
        }
      }
    }
    return file;
  }
  if (SysFile.descriptor >= 0) {
    DBG_PLAIN(1, "LnxOpenFile: %s was left open; closed now",
              StrOrNullText(SysFile.object ? SysFile.object->path : nullptr));
    close(SysFile.descriptor);
  }
  SysFile = BdaSysFile{obj, SYS_FILE_OPEN, 0, -1, 0, 0};
  std::string carrier;
  char name[ACLMAP_XATTR_NAME_MAX + 1];
  ssize_t size = -1;
  errno = EINVAL;
  const bool split = SplitAttrPath(obj->path, &carrier, name, sizeof name);
  if (split) {
    AttrPlace place;
    PlaceOfPath(carrier.c_str(), &place);
    size = GetValue(place, Follows(obj), name, attrValue, sizeof attrValue);
  }
  if (size < 0) {
    const int err = errno;
    DBG_PLAIN(1, "Cannot open %s associated with %s, errno %d", StrOrNullText(obj->baseName),
              carrier.c_str(), err);
    if (!AttributeGone(err)) {
      if (!split)
        ReportAttributesUnread("getxattr", obj->path, err);
      else
        ReportAttributesUnread("getxattr", carrier.c_str(), err, name);
    }
    SysFile.state = SYS_FILE_FAILED;
    errno = err;
    return &SysFile;
  }
  obj->size = size;  // what is read now is what the records carry
  obj->allocSize = size;
  SysFile.bytesLeft = size;
  return &SysFile;
}

int LnxLockFile(BdaSysFile* sysFile) {
  ERH_ASSERT("LnxLockFile", sysFile != nullptr);
  if (IsAttribute(sysFile->object)) return 0;
  return PosixLockFile(sysFile);
}

int LnxUnlockFile(BdaSysFile* sysFile) {
  ERH_ASSERT("LnxUnlockFile", sysFile != nullptr);
  if (IsAttribute(sysFile->object)) return 1;
  return PosixUnlockFile(sysFile);
}

int64_t LnxReadFile(BdaSysFile* sysFile, void* buffer, size_t length) {
  ERH_ASSERT("LnxReadFile", sysFile != nullptr);
  if (!IsAttribute(sysFile->object)) return PosixReadFile(sysFile, buffer, length);
  if (sysFile->state != SYS_FILE_OPEN || length == 0) return 0;
  if (sysFile->bytesLeft <= 0) {
    sysFile->state = SYS_FILE_EOF;
    return 0;
  }
  const size_t n = std::min<uint64_t>(static_cast<uint64_t>(sysFile->bytesLeft), length);
  memcpy(buffer, attrValue + sysFile->position, n);
  sysFile->position += static_cast<int64_t>(n);
  sysFile->bytesLeft -= static_cast<int64_t>(n);
  if (sysFile->bytesLeft <= 0) sysFile->state = SYS_FILE_EOF;
  return static_cast<int64_t>(n);
}

int LnxCloseFile(BdaSysFile* sysFile) {
  ERH_ASSERT("LnxCloseFile", sysFile != nullptr);
  if (!IsAttribute(sysFile->object) || sysFile->descriptor >= 0) return PosixCloseFile(sysFile);
  sysFile->locked = 0;
  sysFile->state = SYS_FILE_CLOSED;
  return 1;
}

int LnxDumpAttr(BdaObjStat* obj) {
  ERH_ASSERT("LnxDumpAttr", obj != nullptr);
  switch (obj->attrAction) {
    case BDA_ATTR_OWN_ACL:
      return IsAttribute(obj) ? 0 : DumpAcl(obj);
    case BDA_ATTR_ATTR_ACL:
      obj->attrAction = BDA_ATTR_OWN_ACL;
      return 0;
    case BDA_ATTR_RECORD:
      return PackAttrRecord(obj);
    case BDA_ATTR_COMMIT:
      return CommitAttrData(obj);
    case BDA_ATTR_END:
      return PackAttrEnd(obj, false);
    case BDA_ATTR_ERROR:
      return PackAttrEnd(obj, true);
    case BDA_ATTR_RESERVE:
      ReserveAttrData(obj);
      return 0;
    case BDA_ATTR_CHANGED:
      return opt.since != 0 && static_cast<int64_t>(obj->ctime) > opt.since ? 1 : 0;
    default:
      DBG_PLAIN(1, "%s: Unknown action requested!!", StrOrNullText(obj->path));
      return -1;
  }
}

}  // extern "C"
