// Linux layer of the restore filesystem switch (see rdalnx.h): LnxInit puts these over the
// POSIX operations. Volume checks read the kernel's mount table; POSIX ACLs are applied as
// the system.posix_acl_* attributes built from the stream's 12-byte entries (da/dacmn/aclmap.h,
// the same mapping the backup reads them with); extended attributes of the stream become
// Linux extended attributes of their carrier, their value collected in lnxXattrValue.
// Rules: every object is reached through the POSIX layer's safety helpers, relative to its
// parent's descriptor, and never through a symbolic link; owner, mode and times are the
// POSIX layer's; ACLs go to an O_PATH descriptor of the object itself.
#include "da/rda/rdalnx.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/scoped.h"
#include "da/dacmn/aclmap.h"
#include "da/dacmn/fstypes.h"
#include "da/dacmn/mnttab.h"
#include "da/dacmn/rawdev.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdaposix.h"

CMN_SOURCE_ID("da/rda/rdalnx.cpp");

// The stream's entries are kept as the record carried them (the writer's byte order) and
// read as host words: the platforms of this system are little-endian.
static_assert(std::endian::native == std::endian::little, "ACL entries are little-endian");
static_assert(sizeof(RdaAclEntry) == sizeof(AclMapEntry) &&
                  offsetof(RdaAclEntry, type) == offsetof(AclMapEntry, type) &&
                  offsetof(RdaAclEntry, id) == offsetof(AclMapEntry, id) &&
                  offsetof(RdaAclEntry, perm) == offsetof(AclMapEntry, perm),
              "stream ACL entries have one layout");
// The header's codes are the shared module's (two unnamed enums: compared as numbers).
constexpr bool Same(long a, long b) { return a == b; }
static_assert(Same(RDA_ACL_USER_OBJ, ACLMAP_USER_OBJ) && Same(RDA_ACL_USER, ACLMAP_USER) &&
                  Same(RDA_ACL_GROUP_OBJ, ACLMAP_GROUP_OBJ) && Same(RDA_ACL_GROUP, ACLMAP_GROUP) &&
                  Same(RDA_ACL_CLASS_OBJ, ACLMAP_MASK) && Same(RDA_ACL_OTHER_OBJ, ACLMAP_OTHER) &&
                  Same(RDA_ACL_DEFAULT, ACLMAP_DEFAULT),
              "stream ACL tags are the shared ones");
static_assert(Same(LNX_ACL_XATTR_ENTRIES_MAX, ACLMAP_ENTRIES_MAX) &&
                  Same(LNX_XATTR_VALUE_MAX, ACLMAP_XATTR_VALUE_MAX) &&
                  Same(LNX_XATTR_NAME_MAX, ACLMAP_XATTR_NAME_MAX),
              "one set of limits");

namespace {

constexpr int kTrace = 60;

constexpr uint32_t kAclExceptionBit = 0x80;  // -acl: attributes of foreign owners allowed

bool aclCrossPlatformReported = false;

const char* ErrText(int err) { return ErhSysErrnoToText(err); }

using ErrnoKeeper = CmnErrnoKeeper;

using Fd = CmnScopedFd;

bool IsDirType(uint32_t type) {
  return type == OBJ_DIR || type == RDA_OBJ_DIR_PLUS || type == RDA_OBJ_DIR_11;
}
bool IsNfs() { return SysVolume.fsType == FS_TYPE_NFS; }
bool OwnerOrRoot(const RdaActElement* element) {
  const uid_t euid = SysEffectiveUid();
  return euid == 0 || euid == element->objUid;
}

// "/proc/self/fd/<fd>" (and an optional name below it), the path that reaches an O_PATH
// descriptor's object for calls that have no descriptor form.
bool ProcPath(int fd, const char* below, char* out, size_t size) {
  const int n = below ? snprintf(out, size, "/proc/self/fd/%d/%s", fd, below)
                      : snprintf(out, size, "/proc/self/fd/%d", fd);
  return n > 0 && static_cast<size_t>(n) < size;
}

// ---- Mount table ------------------------------------------------------------------------

// Mount points compare with one trailing '/' ignored on each side ("/" stays "/").
std::string_view MountPointKey(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

struct MountLookup {
  int openErrno = 0;   // the table could not be opened (found is false)
  int closeErrno = 0;  // closing it failed (reported by the caller)
  bool found = false;
  std::string type;
  std::string mountOptions;
  std::string superOptions;

  int32_t TypeId() const { return FsTypeIdOf(type.c_str()); }
  bool ReadOnly() const {
    return MntHasOption(mountOptions.c_str(), "ro") || MntHasOption(superOptions.c_str(), "ro");
  }
  bool KeepsXattrs() const {
    const int32_t id = TypeId();
    return AclMapFsKeepsXattrs(id, mountOptions.c_str()) &&
           AclMapFsKeepsXattrs(id, superOptions.c_str());
  }
};

// The mount-table entry of the mount point `path`; of mounts stacked on one point the last,
// which is the one that is seen.
MountLookup FindMount(const char* path) {
  MountLookup result;
  BdaMntTable table = {};
  if (!MntOpenTable(&table)) {
    result.openErrno = errno ? errno : EIO;
    DBG_PLAIN(1, "%s: Mount table %s fopen failed, errno %d", "FindMount", mntTablePath,
              result.openErrno);
    return result;
  }
  const std::string_view wanted = MountPointKey(StrOrEmpty(path));
  errno = 0;
  while (BdaMntEntry* const entry = MntNextEntry(&table)) {
    if (MountPointKey(StrOrEmpty(entry->mountPoint)) != wanted) continue;
    result.found = true;
    result.type = StrOrEmpty(entry->fsType);
    result.mountOptions = StrOrEmpty(entry->mountOptions);
    result.superOptions = StrOrEmpty(entry->superOptions);
  }
  if (errno != 0) DBG_PLAIN(1, "FindMount: reading %s failed, errno %d", mntTablePath, errno);
  if (!MntCloseTable(&table)) result.closeErrno = errno ? errno : EIO;
  return result;
}

// ---- Objects ----------------------------------------------------------------------------

// The status record of an object from its lstat.
void FillStatus(const char* path, const struct stat& st, BdaObjStat* obj) {
  *obj = BdaObjStat{};
  obj->objectId = static_cast<uint32_t>(st.st_ino);
  obj->type = LnxObjType(st.st_mode);
  const char* const slash = strrchr(path, '/');
  obj->baseName = slash ? slash + 1 : path;
  obj->path = path;
  obj->device = static_cast<uint32_t>(st.st_dev);
  obj->linkCount = static_cast<uint32_t>(st.st_nlink);
  obj->size = st.st_size;
  obj->allocSize = static_cast<int64_t>(st.st_blocks) * 512;
  obj->uid = st.st_uid;
  obj->gid = st.st_gid;
  obj->mode = st.st_mode;
  obj->ctime = static_cast<uint32_t>(st.st_ctim.tv_sec);
  obj->mtime = static_cast<uint32_t>(st.st_mtim.tv_sec);
  obj->atime = static_cast<uint32_t>(st.st_atim.tv_sec);
  obj->rdev = static_cast<uint32_t>(st.st_rdev);
  obj->statFlags = BDA_STAT_IDENTITY;
  obj->fullDevice = st.st_dev;
  obj->inode = st.st_ino;
  obj->atimeSec = st.st_atim.tv_sec;
  obj->atimeNsec = st.st_atim.tv_nsec;
  obj->mtimeSec = st.st_mtim.tv_sec;
  obj->mtimeNsec = st.st_mtim.tv_nsec;
  if (obj->type == OBJ_FILE && obj->allocSize < obj->size) obj->flags |= FLAG_SPARSE;
  if (obj->type == OBJ_BDEV || obj->type == OBJ_CDEV) {
    obj->size = 0;
    obj->allocSize = 0;
  }
}

// An extended attribute's path split into its carrier and its name; the Linux name.
struct AttrPath {
  std::string carrier;
  std::string name;  // as the stream names it
  char linuxName[ACLMAP_XATTR_NAME_MAX + 1] = {};

  bool Split(const char* path) {
    const char* const slash = path ? strrchr(path, '/') : nullptr;
    if (!slash || slash[1] == '\0') return false;
    carrier.assign(path, slash == path ? 1 : static_cast<size_t>(slash - path));
    name = slash + 1;
    return AclMapXattrName(name.c_str(), linuxName, sizeof linuxName) == 1;
  }
};

// Opens the carrier of extended attributes read-only without following a link: regular
// files and directories only (the only objects that keep user attributes). The descriptor,
// or -1 with errno; *st gets its status.
int OpenCarrier(const std::string& carrier, struct stat* st) {
  struct stat before;
  if (PosixLstatAt(carrier.c_str(), &before) != 0) return -1;
  const bool dir = S_ISDIR(before.st_mode);
  if (!dir && !S_ISREG(before.st_mode)) {
    errno = ENOTSUP;
    return -1;
  }
  Fd fd(
      PosixOpenAt(carrier.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | (dir ? O_DIRECTORY : 0), 0));
  if (!fd.ok()) return -1;
  if (fstat(fd.get(), st) != 0) return -1;
  if (st->st_dev != before.st_dev || st->st_ino != before.st_ino) {
    errno = ESTALE;
    return -1;
  }
  return fd.Release();
}

char* CopyText(const char* text) {
  const size_t n = strlen(text) + 1;
  char* const copy = static_cast<char*>(SAFE_MALLOC(n));
  memcpy(copy, text, n);
  return copy;
}

void FreeAclCopy(RdaAclCopy** acl) {
  if (!*acl) return;
  SAFE_FREE((*acl)->entries);
  SAFE_FREE(*acl);
  *acl = nullptr;
}

uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Sets (value) or removes (null value) an attribute of the object a path names; removing
// one that is not there succeeds.
int Change(const char* path, const char* name, const void* value, size_t size) {
  if (value) return setxattr(path, name, value, size, 0);
  return removexattr(path, name) == 0 || errno == ENODATA ? 0 : -1;
}

// Sets (value) or removes (null value) an extended attribute of a reached object: through
// its own descriptor when it has one; else through an O_PATH descriptor of it and /proc,
// and where /proc is missing through files and directories opened for the call. A
// symbolic link (found where the element's object should be) is refused with ELOOP.
// Removing an attribute that is not there succeeds.
int SetXattr(const PosixTarget& target, const char* name, const void* value, size_t size) {
  if (target.fd() >= 0) {
    if (value) return fsetxattr(target.fd(), name, value, size, 0);
    return fremovexattr(target.fd(), name) == 0 || errno == ENODATA ? 0 : -1;
  }
  const int follow = target.atFlags() ? O_NOFOLLOW : 0;
  Fd self(openat(target.dir(), target.name(), O_PATH | O_CLOEXEC | follow));
  struct stat st;
  if (!self.ok() || fstat(self.get(), &st) != 0) return -1;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  char proc[64];
  if (ProcPath(self.get(), nullptr, proc, sizeof proc)) {
    if (Change(proc, name, value, size) == 0) return 0;
    if (errno != ENOENT) return -1;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    errno = ENOTSUP;
    return -1;
  }
  Fd fd(
      openat(target.dir(), target.name(),
             O_RDONLY | O_NONBLOCK | O_CLOEXEC | follow | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0)));
  if (!fd.ok()) return -1;
  if (value) return fsetxattr(fd.get(), name, value, size, 0);
  return fremovexattr(fd.get(), name) == 0 || errno == ENODATA ? 0 : -1;
}

// The ACL the stream gives the element becomes the object's access and default attributes,
// and the object keeps no other ACL: one the stream does not give (inherited from a
// directory's default ACL when the object was created, or held by an object that was
// there) is removed. An ACL that cannot be used (84/75, 84/74) leaves the object none.
// An object this restore created in a directory without a default ACL holds none: it is
// not asked.
void ApplyAcl(RdaActElement* element, const PosixTarget& target) {
  static const char kFn[] = "LnxApplyAttributes";
  const char* const path = element->objFullName;
  const bool flagged = (element->objFlags & FLAG_SYS_ATTR) != 0;
  const RdaAclCopy* acl = flagged ? element->acl : nullptr;
  if (flagged && !acl) {
    DBG_PLAIN(kTrace,
              "\tACLs were not backed-up. This can occur if backed-up obj is a socket. Skipping "
              "ACL processing\n ");
  }
  if (acl && acl->objectId != element->objID) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MINOR, kMsgRdaAclOther, path, ErrText(EINVAL));
    acl = nullptr;
  }
  struct Kind {
    int defaults;
    const char* name;
    uint8_t value[ACLMAP_XATTR_HEADER + ACLMAP_ENTRIES_MAX * ACLMAP_XATTR_ENTRY];
    size_t used;
  };
  // The values are filled only from an ACL (asked for every object: not cleared first).
  Kind kinds[2];
  kinds[0].defaults = 0;
  kinds[0].name = ACLMAP_ACCESS_NAME;
  kinds[1].defaults = 1;
  kinds[1].name = ACLMAP_DEFAULT_NAME;
  for (Kind& kind : kinds) {
    kind.used = 0;
    if (!acl) continue;
    const auto* const entries = reinterpret_cast<const AclMapEntry*>(acl->entries);
    if (!AclMapToXattr(entries, acl->entryCount, kind.defaults, kind.value, sizeof kind.value,
                       &kind.used)) {
      DBG_PLAIN(1, "%s: the ACL of %s is not valid (%u entries)", kFn, path, acl->entryCount);
      ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRdaAclSet, path, ErrText(EINVAL));
      acl = nullptr;
      for (Kind& k : kinds) k.used = 0;
      break;
    }
  }
  const bool directory = IsDirType(element->objType);
  const bool mayHoldOther =
      element->restStatus != RS_CREATE || PosixParentKeepsDefaultAcl(element->objFullName);
  for (const Kind& kind : kinds) {
    if (kind.defaults && !directory) continue;  // only directories have a default ACL
    if (!kind.used && !mayHoldOther) continue;
    const int rc = SetXattr(target, kind.name, kind.used ? kind.value : nullptr, kind.used);
    if (kind.defaults) PosixForgetDirectory(path);
    if (rc == 0) continue;
    const int err = errno;
    // A file system without ACLs gave the object none to remove.
    if (!kind.used && (err == ENOTSUP || err == EOPNOTSUPP)) return;
    ErrnoKeeper keep(err);
    DBG_PLAIN(1, "%s: %s of %s cannot be %s, errno %d", kFn, kind.name, path,
              kind.used ? "set" : "removed", err);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRdaAclSet, path, ErrText(err));
    return;
  }
}

// Attribute mode of CreateObject: the carrier opened into xattrFile, an empty value.
int CreateAttribute(RdaActElement* element) {
  static const char kFn[] = "LnxCreateObject";
  xattrFile = RdaSysFile{element, 0, SYS_FILE_FAILED, 0, 0, 0, -1, 0};
  char* const path = element->objFullName;
  DBG_PLAIN(kTrace, "%s: Object is XATTR ", StrOrNullText(path));
  AttrPath attr;
  if (element->objType != OBJ_FILE || !attr.Split(path)) {
    DBG_PLAIN(1, "%s: %s names no extended attribute this system keeps", kFn, StrOrNullText(path));
    errno = EINVAL;
    return 0;
  }
  struct stat st;
  Fd carrier(OpenCarrier(attr.carrier, &st));
  if (!carrier.ok()) {
    DBG_PLAIN(1, "%s: Cannot open %s associated with %s, errno %d", kFn, attr.name.c_str(),
              attr.carrier.c_str(), errno);
    return 0;
  }
  const bool exists = fgetxattr(carrier.get(), attr.linuxName, nullptr, 0) >= 0;
  if (exists && element->restStatus != RS_EXIST) {
    DBG_PLAIN(1, "%s: %s of %s exists and is not replaced", kFn, attr.name.c_str(),
              attr.carrier.c_str());
    errno = EEXIST;
    return 0;
  }
  xattrFile = RdaSysFile{element, 0, SYS_FILE_OPEN, 0, 0, 0, carrier.Release(), 0};
  lnxXattrValue.size = 0;
  // From here on the element's path names the carrier and its leaf name the attribute.
  SAFE_FREE(element->objLeafName);
  element->objLeafName = CopyText(attr.name.c_str());
  char* const slash = strrchr(path, '/');
  if (slash == path)
    path[1] = '\0';
  else
    *slash = '\0';
  return 1;
}

int CreateSymlink(RdaActElement* element) {
  const char* const path = element->objFullName;
  const char* const target = element->linkTarget;
  int err = EINVAL;
  if (target && *target) {
    const char* leaf = nullptr;
    Fd parent(PosixOpenParent(path, &leaf));
    if (parent.ok() && symlinkat(target, parent.get(), leaf) == 0) {
      // Its own times (never its target's) from the start: a link is whole once made, and a
      // later restore finds it as old as the backed-up one, also when this one is stopped
      // before the link's end. Its owner comes with its attributes.
      const struct timespec times[2] = {{static_cast<time_t>(element->objTime[RDA_TIME_ATIME]), 0},
                                        {static_cast<time_t>(element->objTime[RDA_TIME_MTIME]), 0}};
      if (!opt.touch && utimensat(parent.get(), leaf, times, AT_SYMLINK_NOFOLLOW) != 0) {
        const int timesErr = errno;
        ErrnoKeeper keep(timesErr);
        ERH_REPORT_MSG("utimensat", ERH_LEVEL_MINOR, kMsgRdaSetTimes, path, ErrText(timesErr));
      }
      return 1;
    }
    err = PosixCreationErrno(path, errno);
  }
  ErrnoKeeper keep(err);
  DBG_PLAIN(1, "%s: symlink %s -> %s failed, errno %d", "LnxCreateObject", path,
            StrOrNullText(target), err);
  ERH_REPORT_MSG("symlink", PosixCreationLevel(err, ERH_LEVEL_WARNING), kMsgRdaLink, path,
                 StrOrNullText(target), ErrText(err));
  PosixEndIfFull(err);
  return 0;
}

int CreateSocket(RdaActElement* element) {
  const char* const path = element->objFullName;
  if (IsNfs()) {
    ErrnoKeeper keep(EOPNOTSUPP);
    DBG_PLAIN(1, "Socket creation error !!! %s\n", path);
    DBG_PLAIN(1, "Can not create - NFS \n");
    ERH_REPORT_MSG("socket", ERH_LEVEL_MINOR, kMsgRdaNode, path, ErrText(EOPNOTSUPP));
    return 0;
  }
  const char* leaf = nullptr;
  Fd parent(PosixOpenParent(path, &leaf));
  int err = 0;
  if (!parent.ok()) {
    err = errno;
  } else {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (!ProcPath(parent.get(), leaf, address.sun_path, sizeof address.sun_path)) {
      err = ENAMETOOLONG;
    } else {
      Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!sock.ok() ||
          bind(sock.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address) != 0)
        err = errno;
    }
  }
  if (err == 0) return 1;
  err = PosixCreationErrno(path, err);
  ErrnoKeeper keep(err);
  DBG_PLAIN(1, "%s: socket creation(%s) failed! errno %d", "LnxCreateObject", path, err);
  ERH_REPORT_MSG("socket", PosixCreationLevel(err, ERH_LEVEL_MINOR), kMsgRdaSocket, path,
                 ErrText(err));
  PosixEndIfFull(err);
  return 0;
}

// sysCreateIfAbsent and sysReplaceWhenWhole while the CreateObject slot is this layer's.
int LnxOwnCreateIfAbsent(RdaActElement* element) {
  return bdaSwitch.CreateObject == LnxCreateObject ? PosixCreateFileIfAbsent(element) : 0;
}
int LnxOwnReplaceWhenWhole(int32_t type, const char* path) {
  return bdaSwitch.CreateObject == LnxCreateObject ? PosixReplaceWhenWhole(type, path) : 0;
}

}  // namespace

extern "C" {

LnxXattrValue lnxXattrValue = {nullptr, 0, 0};

// ---- Pure mappings -------------------------------------------------------------------------

int LnxAclToXattr(const RdaAclEntry* entries, uint32_t count, int defaults, void* out, size_t size,
                  size_t* used) {
  return AclMapToXattr(reinterpret_cast<const AclMapEntry*>(entries), count, defaults, out, size,
                       used);
}

int LnxAclFromXattr(const void* value, size_t size, int defaults, RdaAclEntry* out, uint32_t room) {
  return AclMapFromXattr(value, size, defaults, reinterpret_cast<AclMapEntry*>(out), room);
}

int LnxXattrName(const char* streamName, char* out, size_t size) {
  return AclMapXattrName(streamName, out, size);
}

int LnxFsKeepsXattrs(int32_t fsType, const char* mountOptions) {
  return AclMapFsKeepsXattrs(fsType, mountOptions);
}

// ---- The layer ---------------------------------------------------------------------------

int LnxInit(void) {
  bdaSwitch.CheckVol = LnxCheckVol;
  bdaSwitch.CloseFile = LnxCloseFile;
  bdaSwitch.StatObj = LnxStatObj;
  bdaSwitch.CheckDev = LnxCheckDev;
  bdaSwitch.IsMounted = LnxIsMounted;
  bdaSwitch.FullDeleteTree = LnxFullDeleteTree;
  bdaSwitch.CreateObject = LnxCreateObject;
  bdaSwitch.ApplyAttributes = LnxApplyAttributes;
  bdaSwitch.AclRec = LnxAclRec;
  bdaSwitch.CreateHlink = LnxCreateHlink;
  bdaSwitch.RestoreVOLRESTORE = LnxRestoreVOLRESTORE;
  bdaSwitch.CheckExist = LnxCheckExist;
  bdaSwitch.CheckForNFS = LnxCheckForNFS;
  bdaSwitch.CheckMPoint = LnxCheckMPoint;
  sysCreateIfAbsent = LnxOwnCreateIfAbsent;
  sysReplaceWhenWhole = LnxOwnReplaceWhenWhole;
  return 1;
}

void LnxExit(void) {
  SAFE_FREE(lnxXattrValue.data);
  lnxXattrValue = LnxXattrValue{nullptr, 0, 0};
}

int LnxCheckVol(const char* path) {
  static const char kFn[] = "LnxCheckVol";
  DBG_PLAIN(kTrace, "%s: volume %s", kFn, StrOrNullText(path));
  if (!PosixCheckVol(path)) return 0;
  const MountLookup mount = FindMount(path);
  if (mount.openErrno) {
    ErrnoKeeper keep(mount.openErrno);
    ERH_REPORT_MSG("fopen", ERH_LEVEL_MAJOR, kMsgBdaMntOpen, ErrText(mount.openErrno));
    return 0;
  }
  if (mount.closeErrno) {
    DBG_PLAIN(1, "%s: Mount table %s fclose failed, errno %d", kFn, mntTablePath, mount.closeErrno);
    ERH_REPORT_MSG("fclose", ERH_LEVEL_MAJOR, kMsgBdaMntClose, ErrText(mount.closeErrno));
  }
  if (!mount.found) {
    DBG_PLAIN(1, "%s: %s is not a mount point", kFn, path);
    errno = ENOENT;
    return 0;
  }
  SysVolume.fsType = mount.TypeId();
  DBG_PLAIN(kTrace, "%s: MNTTYPE=[%s]", kFn, mount.type.c_str());
  if (mount.ReadOnly()) {
    opt.touch = 1;
    if (opt.lock) {
      ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgBdaNoLock, path);
      opt.lock = 0;
    }
  }
  XattrUfs = mount.KeepsXattrs();
  return 1;
}

int LnxCloseFile(RdaSysFile* file) {
  if (file != &xattrFile) return PosixCloseFile(file);
  int result = 1;
  if ((file->state == SYS_FILE_OPEN || file->state == SYS_FILE_EOF) && file->descriptor >= 0) {
    RdaActElement* const element = file->element;
    char name[ACLMAP_XATTR_NAME_MAX + 1];
    if (!element || !AclMapXattrName(element->objLeafName, name, sizeof name)) {
      DBG_PLAIN(1, "%s: no attribute name to set", "LnxCloseFile");
      result = 0;
    } else if (element->restStatus == RS_INCOMPLETE) {
      DBG_PLAIN(1, "%s: the value of %s of %s is incomplete and not set", "LnxCloseFile", name,
                StrOrNullText(element->objFullName));
      result = 0;
    } else {
      const int flags = element->restStatus == RS_EXIST ? 0 : XATTR_CREATE;
      const void* const data = lnxXattrValue.data ? lnxXattrValue.data : "";
      if (fsetxattr(file->descriptor, name, data, lnxXattrValue.size, flags) != 0) {
        DBG_PLAIN(1, "%s: setting %s on %s failed, errno %d", "LnxCloseFile", name,
                  StrOrNullText(element->objFullName), errno);
        result = 0;
      }
    }
    const int keep = errno;
    if (close(file->descriptor) != 0) DBG_PLAIN(1, "LnxCloseFile: close failed, errno %d", errno);
    errno = keep;
  }
  file->descriptor = -1;
  file->state = SYS_FILE_CLOSED;
  file->locked = 0;
  lnxXattrValue.size = 0;
  return result;
}

int LnxStatObj(const char* path, BdaObjStat* obj) {
  if (!path || !obj) {
    errno = EINVAL;
    return 0;
  }
  if (xattrCtl) {
    AttrPath attr;
    struct stat st;
    Fd carrier;
    if (attr.Split(path)) carrier.Reset(OpenCarrier(attr.carrier, &st));
    const ssize_t size =
        carrier.ok() ? fgetxattr(carrier.get(), attr.linuxName, nullptr, 0) : ssize_t(-1);
    if (size < 0) {
      DBG_PLAIN(1, "Cannot stat XATTR object %s! errno %d", path, errno);
      return 0;
    }
    FillStatus(path, st, obj);
    obj->type = OBJ_FILE;
    obj->flags = FLAG_IS_XATTR;
    obj->mode = S_IFREG | (st.st_mode & 0777);
    obj->linkCount = 1;
    obj->size = size;
    obj->allocSize = size;
    obj->statFlags = 0;  // the identity is the carrier's
    return 1;
  }
  struct stat st;
  if (PosixLstatAt(path, &st) != 0) {
    const int err = errno;
    ErrnoKeeper keep(err);
    DBG_PLAIN(1, "%s: %s lstat failed! errno %d", "LnxStatObj", path, err);
    ERH_REPORT_MSG("lstat", ERH_LEVEL_MINOR, kMsgBdaStat, path, ErrText(err));
    return 0;
  }
  FillStatus(path, st, obj);
  return 1;
}

int LnxCheckDev(RdaSysFile* file) {
  if (!file) return 0;
  if (!MntIsDiskDevice(file->descriptor,
                       StrOrNullText(file->element ? file->element->objFullName : nullptr)))
    return 0;
  // Writes go in whole logical blocks of the device.
  const uint32_t logical = RawDevLogicalBlock(file->descriptor);
  if (logical > static_cast<uint32_t>(std::max(file->blockSize, 0)))
    file->blockSize = static_cast<int32_t>(logical);
  return 1;
}

int LnxIsMounted(RdaSysFile* file) {
  const char* const path = file && file->element ? file->element->objFullName : nullptr;
  if (!path) return 0;
  return MntDeviceInUse(file->descriptor, path);
}

int LnxFullDeleteTree(const char* path) {
  static const char kFn[] = "LnxFullDeleteTree";
  if (!xattrCtl) return PosixFullDeleteTree(path);
  if (opt.preview) return 1;
  AttrPath attr;
  struct stat st;
  Fd carrier;
  if (attr.Split(path)) carrier.Reset(OpenCarrier(attr.carrier, &st));
  if (!carrier.ok() || fgetxattr(carrier.get(), attr.linuxName, nullptr, 0) < 0) {
    DBG_PLAIN(kTrace, "%s: %s: no such attribute", kFn, StrOrNullText(path));
    return 0;
  }
  DBG_PLAIN(kTrace, "%s: Removing XATTR %s", kFn, path);
  if (fremovexattr(carrier.get(), attr.linuxName) != 0) {
    DBG_PLAIN(1, "Cannot remove XATTR %s [%s], errno %d", attr.name.c_str(), attr.carrier.c_str(),
              errno);
    return 0;
  }
  return 1;
}

int LnxCreateObject(RdaActElement* element) {
  if (!element || !element->objFullName) {
    errno = EINVAL;
    return 0;
  }
  DBG_PLAIN(kTrace, "Creation: %s \n", element->objFullName);
  if (xattrCtl) return CreateAttribute(element);
  switch (element->objType) {
    case OBJ_SLNK:
      return CreateSymlink(element);
    case OBJ_SOCK:
      return CreateSocket(element);
    default:
      return PosixCreateObject(element);  // doors, named files and unknown types: 84/22
  }
}

int LnxApplyAttributes(RdaActElement* element, int intermediate) {
  static const char kFn[] = "LnxApplyAttributes";
  if (!element || !element->objFullName || xattrCtl || opt.preview) return 1;
  const char* const path = element->objFullName;
  const bool link = element->objType == OBJ_SLNK;
  const bool owner = OwnerOrRoot(element);
  const bool allowed = owner || (static_cast<uint32_t>(opt.acl) & kAclExceptionBit);
  if (!opt.noProtect && !allowed) {
    // Another user's object: owner, mode and ACL stay as created; the times are put back.
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MINOR, kMsgRdaNotOwner, path);
    if (opt.touch || link) return 1;
    PosixTarget target;
    if (!target.Reach(element, true) ||
        target.SetTimes(element->objTime[RDA_TIME_ATIME], element->objTime[RDA_TIME_MTIME]) != 0) {
      const int err = errno;
      ErrnoKeeper keep(err);
      ERH_REPORT_MSG("utimensat", ERH_LEVEL_MINOR, kMsgRdaSetTimes, path, ErrText(err));
      PosixNoteTimesNotSet(element);
    }
    return 1;
  }
  PosixTarget target;
  if (!target.Reach(element, !link)) {
    const int err = errno;
    ErrnoKeeper keep(err);
    ERH_REPORT_MSG("PosixApplyAttributes", ERH_LEVEL_MINOR, kMsgRdaMode, path, ErrText(err));
    if (!opt.touch && !link) PosixNoteTimesNotSet(element);
    return 1;
  }
  // Allowed by -acl without being the owner: mode, ACL and times, the owner left as it is.
  PosixApplyTo(target, element, intermediate, !opt.noProtect && !owner);
  // A directory still being filled gets its ACL with its final attributes.
  const bool working = intermediate && IsDirType(element->objType);
  if (!opt.noProtect && !link && !working) ApplyAcl(element, target);
  return 1;
}

int LnxAclRec(const DaRecordHeader* rec, RdaActElement* element) {
  static const char kFn[] = "LnxAclRec";
  if (!rec || !element) return 0;
  const uint32_t fsType = element->objExtra[1];
  DBG_PLAIN(kTrace, "objActRec->objPtr.sys.fstype = %x SysVolume.volType = %x \n", fsType,
            static_cast<unsigned>(SysVolume.fsType));
  if (rec->recSubType != SYS_REC_UFS_ACL && rec->recSubType != SYS_REC_SOLARIS_ACL) {
    ErrnoKeeper keep(EINVAL);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MINOR, kMsgRdaAclRecord, ErrText(EINVAL));
    return 0;
  }
  if (fsType == FS_TYPE_ZFS) {
    // Entries of the ACE kind: Linux has no such ACLs.
    if (element->applyAttr == RDA_APPLY_ALL) {
      DBG_PLAIN(1, "Cross Filesystem/platform restore of ACL's are not supported");
      if (!aclCrossPlatformReported) {
        aclCrossPlatformReported = true;
        ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaAclCrossPlatform);
      }
    }
    return 0;
  }
  const uint8_t* const body = reinterpret_cast<const uint8_t*>(rec);
  const uint32_t recSize = rec->recSize;
  bool sound = recSize >= sizeof(RdaAclRecord);
  uint32_t objectId = 0, count = 0, offset = 0;
  if (sound) {
    objectId = GetLe32(body + offsetof(RdaAclRecord, objectId));
    count = GetLe32(body + offsetof(RdaAclRecord, entryCount));
    offset = GetLe32(body + offsetof(RdaAclRecord, entryOffset));
    sound = offset >= sizeof(RdaAclRecord) && offset <= recSize &&
            count <= LNX_ACL_XATTR_ENTRIES_MAX && count <= (recSize - offset) / sizeof(RdaAclEntry);
  }
  if (!sound) {
    DBG_PLAIN(1, "%s: ACL record of %u bytes with %u entries at %u refused", kFn, recSize, count,
              offset);
    ErrnoKeeper keep(EBADMSG);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MINOR, kMsgRdaAclRecord, ErrText(EBADMSG));
    return 0;
  }
  FreeAclCopy(&element->acl);
  auto* const copy = static_cast<RdaAclCopy*>(SAFE_MALLOC(sizeof(RdaAclCopy)));
  *copy = RdaAclCopy{objectId, count, fsType, nullptr};
  if (count > 0) {
    const size_t bytes = static_cast<size_t>(count) * sizeof(RdaAclEntry);
    copy->entries = static_cast<uint8_t*>(SAFE_MALLOC(bytes));
    memcpy(copy->entries, body + offset, bytes);
  }
  element->acl = copy;
  return 1;
}

int LnxCreateHlink(RdaActElement* element, const char* newPath) {
  const char* const existing = element ? element->objFullName : nullptr;
  int err = EINVAL;
  if (existing && newPath) {
    if (PosixLinkNames(existing, newPath) == 0) return 1;
    err = PosixCreationErrno(newPath, errno);
  }
  ErrnoKeeper keep(err);
  DBG_PLAIN(1, "%s: link %s to %s failed, errno %d", "LnxCreateHlink", StrOrNullText(existing),
            StrOrNullText(newPath), err);
  ERH_REPORT_MSG("link", PosixCreationLevel(err, ERH_LEVEL_MINOR), kMsgRdaHardLink,
                 StrOrNullText(existing), StrOrNullText(newPath), ErrText(err));
  PosixEndIfFull(err);
  return 0;
}

int LnxRestoreVOLRESTORE(RdaActElement* element, const char* buffer, size_t length) {
  static const char kFn[] = "LnxRestoreVOLRESTORE";
  if (!xattrCtl) return PosixRestoreVOLRESTORE(element, buffer, length);
  if (!element || (length > 0 && !buffer)) return 0;
  DBG_PLAIN(kTrace, "%s: Restore on disk: %s - %d ", kFn, StrOrNullText(element->objLeafName),
            static_cast<int>(length));
  const RdaActElement* const open = xattrFile.element;
  if (xattrFile.state != SYS_FILE_OPEN || !open ||
      (open != element && open->objID != element->objID)) {
    DBG_PLAIN(1, "%s: objID has changed: %ld - %ld \n", kFn,
              static_cast<long>(open ? open->objID : 0), static_cast<long>(element->objID));
    return 0;
  }
  if (length > LNX_XATTR_VALUE_MAX - lnxXattrValue.size) {
    DBG_PLAIN(1, "%s: the value of %s grows beyond %d bytes", kFn,
              StrOrNullText(element->objLeafName), LNX_XATTR_VALUE_MAX);
    element->restStatus = RS_INCOMPLETE;
    return 0;
  }
  const size_t needed = lnxXattrValue.size + length;
  if (needed > lnxXattrValue.capacity) {
    const size_t capacity =
        std::min<size_t>(LNX_XATTR_VALUE_MAX, std::max<size_t>(needed, 2 * lnxXattrValue.capacity));
    lnxXattrValue.data = static_cast<char*>(SAFE_REALLOC(lnxXattrValue.data, capacity));
    lnxXattrValue.capacity = capacity;
  }
  if (length > 0) memcpy(lnxXattrValue.data + lnxXattrValue.size, buffer, length);
  lnxXattrValue.size = needed;
  element->bytesRestored += length;
  return 1;
}

int LnxCheckExist(const char* path, int32_t* type) {
  if (xattrCtl) {
    AttrPath attr;
    struct stat st;
    Fd carrier;
    if (attr.Split(path)) carrier.Reset(OpenCarrier(attr.carrier, &st));
    if (!carrier.ok() || fgetxattr(carrier.get(), attr.linuxName, nullptr, 0) < 0) {
      DBG_PLAIN(kTrace, "%s: XATTR object [%s] does not exist", "LnxCheckExist",
                StrOrNullText(path));
      return 0;
    }
    if (type) *type = OBJ_FILE;
    return 1;
  }
  struct stat st;
  if (!path || PosixLstatAt(path, &st) != 0) {
    DBG_PLAIN(kTrace, "%s: lstat failed, return 0", StrOrNullText(path));
    return 0;
  }
  if (type) *type = LnxObjType(st.st_mode);
  return 1;
}

int LnxCheckForNFS(const char* path) {
  static const char kFn[] = "LnxCheckForNFS";
  const MountLookup mount = FindMount(path);
  if (mount.openErrno) {
    ErrnoKeeper keep(mount.openErrno);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRdaMntTable, ErrText(mount.openErrno));
    return PosixCheckForNFS(path);
  }
  if (mount.closeErrno) {
    ErrnoKeeper keep(mount.closeErrno);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRdaMntTableClose, ErrText(mount.closeErrno));
  }
  if (!mount.found) return 0;
  if (mount.ReadOnly()) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaReadOnly, StrOrNullText(path));
    return 0;
  }
  if (!PosixCheckForNFS(path)) return 0;
  SysVolume.fsType = mount.TypeId();
  DBG_PLAIN(kTrace, "FS type : %d \n", SysVolume.fsType);
  XattrUfs = mount.KeepsXattrs();
  return 1;
}

int LnxCheckMPoint(const char* path) {
  const MountLookup mount = FindMount(path);
  if (mount.openErrno) {
    ErrnoKeeper keep(mount.openErrno);
    ERH_REPORT_MSG("LnxCheckMPoint", ERH_LEVEL_MAJOR, kMsgRdaMntTable, ErrText(mount.openErrno));
    return PosixCheckForNFS(path);
  }
  return mount.found ? 1 : 0;
}

}  // extern "C"
