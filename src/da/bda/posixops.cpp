// POSIX layer of the backup filesystem switch (see posixops.h, bdasw.h): stat, directory
// stack, open/lock/read/close of the current object, times and the device-size probe.
// PosixInit fills every slot with these; the Linux layer then overrides some.
// Rules: an object is only opened if it is still the one its stat described (device and
// inode; symbolic links are not followed unless the stat followed them); reads go
// straight into the caller's buffer; every failure is reported here (catalogue set 81)
// with errno kept for the caller, and the error context is left unmarked.
#include "da/bda/posixops.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/scoped.h"
#include "cmn/str.h"
#include "da/bda/bdaopt.h"
#include "da/dacmn/rawdev.h"

CMN_SOURCE_ID("da/bda/posixops.cpp");

namespace {

constexpr int kReadAttempts = 10;      // failed reads before EAGAIN counts as EDEADLK
constexpr size_t kReadMax = 1u << 30;  // largest single read
constexpr int kReadPiecesMax = 64;     // pieces of one vectored read
constexpr int64_t kDefaultBlockSize = 1024;
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;  // objects read
const char kReplacedText[] = "the object was replaced after its status was read";

// Whether opening with O_NOATIME works for objects of other owners: 0 not known yet,
// 1 yes (the process may set any file's times), -1 no.
int noAtimeForOthers = 0;

uid_t EffectiveUid() {
  static const uid_t euid = geteuid();
  return euid;
}

using ErrnoKeeper = CmnErrnoKeeper;

const char* PathOf(const BdaObjStat* obj) { return obj ? StrOrNullText(obj->path) : "<null>"; }

void ReportOpenFailure(const char* origin, decltype(kMsgBdaOpen) id, const char* path, int sysErrno,
                       bool replaced) {
  const char* const text = replaced ? kReplacedText : ErhSysErrnoToText(sysErrno);
  // A directory that cannot be read loses its whole subtree.
  const int level = id.number == kMsgBdaDirOpen.number ? ERH_LEVEL_MAJOR : ERH_LEVEL_MINOR;
  ERH_REPORT_MSG(origin, level, id, path, text);
}

// Takes (lock) or releases the read lock over the whole open file. 1 when done; 0 when
// refused, reported as a warning.
int SetFileLock(BdaSysFile* sysFile, bool lock) {
  struct flock request = {};
  request.l_type = lock ? F_RDLCK : F_UNLCK;
  request.l_whence = SEEK_SET;
  if (fcntl(sysFile->descriptor, F_SETLK, &request) != 0) {
    const int err = errno;
    ErrnoKeeper keep(err);
    const char* const path = PathOf(sysFile->object);
    const char* const text = ErhSysErrnoToText(err);
    ERH_FULL_REPORT_PACKED(
        "fcntl", ERH_LEVEL_WARNING,
        lock ? NlsPackId(kMsgBdaLock, path, text) : NlsPackId(kMsgBdaUnlock, path, text));
    return 0;
  }
  sysFile->locked = lock ? 1 : 0;
  return 1;
}

// Opens `name` (relative to dirFd) for reading. With `noAtime`, O_NOATIME is tried where
// the system may permit it: always for our own objects (`owner` 1), for others' (`owner` 0)
// and unknown owners (-1) until the system refused it once for a file that was not ours.
// *withoutAtime tells whether the descriptor has O_NOATIME. The descriptor, or -1 (errno).
int OpenWithoutAtime(int dirFd, const char* name, int flags, bool noAtime, int owner,
                     bool* withoutAtime) {
  *withoutAtime = false;
#ifdef O_NOATIME
  if (noAtime && (owner == 1 || noAtimeForOthers >= 0)) {
    const int fd = daOs.openat(dirFd, name, flags | O_NOATIME, 0);
    if (fd >= 0) {
      *withoutAtime = true;
      if (owner == 0) noAtimeForOthers = 1;
      return fd;
    }
    if (errno != EPERM) return -1;
    if (owner != 1) {
      // Only an object of another owner refuses it.
      noAtimeForOthers = -1;
      DBG_PLAIN(10, "O_NOATIME refused for %s: times are put back after reading", name);
    }
  }
#endif
  return daOs.openat(dirFd, name, flags, 0);
}

bool SameTime(const struct timespec& t, int64_t sec, int64_t nsec) {
  return t.tv_sec == sec && t.tv_nsec == nsec;
}

// The read of a regular file reached the end of its status size: when the file's status
// now (its descriptor's) differs from the one taken at the open in size, modification or
// change time, it changed while it was read, and the data read may mix old and new
// contents. A warning; one fstat per file read.
void CheckAfterRead(const BdaSysFile* sysFile) {
  const BdaObjStat* const obj = sysFile->object;
  if (!obj || obj->type != OBJ_FILE || (obj->flags & FLAG_IS_XATTR) ||
      !(obj->statFlags & BDA_STAT_IDENTITY))
    return;
  struct stat now;
  if (fstat(sysFile->descriptor, &now) != 0) return;
  if (now.st_size == obj->size && SameTime(now.st_mtim, obj->mtimeSec, obj->mtimeNsec) &&
      SameTime(now.st_ctim, obj->ctimeSec, obj->ctimeNsec))
    return;
  DBG_PLAIN(1, "%s: changed while read (%lld bytes, now %lld)", PathOf(obj),
            static_cast<long long>(obj->size), static_cast<long long>(now.st_size));
  PosixReportChanged("read", PathOf(obj), obj->size, now.st_size);
}

// One read of the open file (the `read` call reads at most `wanted` bytes): the count,
// with position, bytesLeft and state advanced (0 at the end of the data, state 0); the
// read that reaches the status size looks whether the file changed meanwhile. An
// interrupted call is repeated; EAGAIN is tried again after a pause while the position
// has not moved (EDEADLK after kReadAttempts); any other failure, or a moved position, is
// reported and gives 0 with state 2.
template <class Read>
int64_t ReadOnce(BdaSysFile* sysFile, size_t wanted, Read read) {
  int failures = 0;
  ssize_t got;
  for (;;) {
    const int64_t before = sysFile->position;
    got = read();
    if (got >= 0) break;
    int err = errno;
    if (err == EINTR) continue;  // a signal, not a failure of the file
    if (++failures >= kReadAttempts) err = EDEADLK;
    const char* const path = PathOf(sysFile->object);
    if (err != EAGAIN) {
      ErrnoKeeper keep(err);
      ERH_REPORT_MSG("read", ERH_LEVEL_MINOR, kMsgBdaRead, path, static_cast<int>(wanted),
                     StrFromOFF_T64(sysFile->position), ErhSysErrnoToText(err));
      if (cmnDbgActive) {
        struct stat st = {};
        fstat(sysFile->descriptor, &st);
        DbgPlain(1, "StatSize: %lld\nRealSize: %lld\nRead position: %lld\n",
                 static_cast<long long>(sysFile->object ? sysFile->object->size : 0),
                 static_cast<long long>(st.st_size), static_cast<long long>(sysFile->position));
        DbgPlain(1, "File permissions: %05o\n", static_cast<unsigned>(st.st_mode & 07777));
      }
      sysFile->state = SYS_FILE_FAILED;
      return 0;
    }
    off_t now = daOs.lseek(sysFile->descriptor, 0, SEEK_CUR);
    if (now == static_cast<off_t>(-1)) {
      const int seekErr = errno;
      ERH_REPORT_MSG("lseek", ERH_LEVEL_MAJOR, kMsgBdaPosition, path, StrFromOFF_T64(before),
                     ErhSysErrnoToText(seekErr));
      now = before;
    }
    if (now != before) {
      DBG_PLAIN(1, "%s\nInconsistent position: old=%ld  new=%ld\n", path, static_cast<long>(before),
                static_cast<long>(now));
      ErrnoKeeper keep(EAGAIN);
      ERH_REPORT_MSG("read", ERH_LEVEL_CRITICAL, kMsgBdaPositionMoved, path);
      sysFile->state = SYS_FILE_FAILED;
      return 0;
    }
    daOs.sleep(1);
  }
  if (got == 0) {
    sysFile->state = SYS_FILE_EOF;  // the file shrank after its stat (the writer reports it)
    return 0;
  }
  sysFile->bytesLeft -= got;
  sysFile->position += got;
  sysFile->state = sysFile->bytesLeft <= 0 ? SYS_FILE_EOF : SYS_FILE_OPEN;
  if (sysFile->bytesLeft <= 0) CheckAfterRead(sysFile);
  return got;
}

// Seconds since the epoch as the records hold them (32 bits, unsigned): a time before
// 1970 or after 2106 becomes the nearest one they hold, and the object is marked.
uint32_t RecordTime(int64_t seconds, BdaObjStat* obj) {
  if (seconds >= 0 && seconds <= static_cast<int64_t>(UINT32_MAX))
    return static_cast<uint32_t>(seconds);
  obj->statFlags |= BDA_STAT_TIME_CLAMPED;
  return seconds < 0 ? 0 : UINT32_MAX;
}

void TakeTimes(const struct stat* st, BdaObjStat* obj) {
  obj->statFlags &= ~static_cast<uint32_t>(BDA_STAT_TIME_CLAMPED);
  obj->ctime = RecordTime(st->st_ctim.tv_sec, obj);
  obj->mtime = RecordTime(st->st_mtim.tv_sec, obj);
  obj->atime = RecordTime(st->st_atim.tv_sec, obj);
}

}  // namespace

extern "C" {

int PosixInit(void) {
  bdaSwitch.CheckVol = PosixCheckVol;
  bdaSwitch.OpenDir = PosixOpenDir;
  bdaSwitch.ReadDir = PosixReadDir;
  bdaSwitch.CloseDir = PosixCloseDir;
  bdaSwitch.OpenFile = PosixOpenFile;
  bdaSwitch.LockFile = PosixLockFile;
  bdaSwitch.ReadFile = PosixReadFile;
  bdaSwitch.ReadLink = PosixReadLink;
  bdaSwitch.UnlockFile = PosixUnlockFile;
  bdaSwitch.CloseFile = PosixCloseFile;
  bdaSwitch.DumpAttr = PosixDumpAttr;
  bdaSwitch.ResetDtx = PosixResetDtx;
  bdaSwitch.IsRemote = PosixIsRemote;
  bdaSwitch.StatObj = PosixStatObj;
  bdaSwitch.Capacity = PosixCapacity;
  bdaSwitch.CheckDev = PosixCheckDev;
  bdaSwitch.IsMounted = PosixIsMounted;
  return 1;
}

// ---- Shared helpers ----------------------------------------------------------------

void PosixFillObjStat(const char* path, const struct stat* st, int followed, BdaObjStat* obj) {
  obj->objectId = static_cast<uint32_t>(st->st_ino);
  obj->type = PosixObjType(st->st_mode);
  obj->flags = 0;
  obj->reserved1 = 0;
  obj->path = path;
  // A '/' byte is never part of a multibyte character in the encodings file names use.
  const char* const slash = strrchr(path, '/');
  obj->baseName = slash ? slash + 1 : path;
  obj->reserved2 = 0;
  std::fill(std::begin(obj->extra), std::end(obj->extra), 0u);
  obj->attrResult = 0;
  obj->attrBlock = nullptr;
  obj->statFlags = followed ? BDA_STAT_FOLLOWED : 0;
  PosixTakeStatus(obj, st);
}

int PosixCheckPathLength(const char* path) {
  if (!path) {
    errno = EFAULT;
    return 0;
  }
  const char* shown = nullptr;
  if (path[0] == '\0' && name_limit) {
    // SysFullName's answer for a name whose full path does not fit.
    name_limit = 0;
    shown = SysRefusedName();
  } else if (strnlen(path, BDA_PATH_MAX) < BDA_PATH_MAX) {
    return 1;
  } else {
    shown = BdaShortPath(path);
  }
  DBG_PLAIN(1, "StatObj: path longer than %d characters refused", BDA_PATH_MAX - 1);
  ERH_REPORT_MSG("StatObj", ERH_LEVEL_MINOR, kMsgBdaPathTooLong, shown);
  errno = ENAMETOOLONG;
  return 0;
}

void PosixReportChanged(const char* origin, const char* path, int64_t before, int64_t after) {
  char beforeText[24];
  char afterText[24];
  snprintf(beforeText, sizeof beforeText, "%lld", static_cast<long long>(before));
  snprintf(afterText, sizeof afterText, "%lld", static_cast<long long>(after));
  ERH_REPORT_MSG(origin, ERH_LEVEL_WARNING, kMsgBdaChanged, path, beforeText, afterText);
}

void PosixReportStatFailure(const char* path, int sysErrno, const char* origin) {
  if (!previewOrBackup) return;  // the walk has it reported already
  ErrnoKeeper keep(sysErrno);
  const int level = sysErrno == ESTALE ? ERH_LEVEL_WARNING : ERH_LEVEL_MINOR;
  ERH_REPORT_MSG(origin, level, kMsgBdaStat, StrOrNullText(path), ErhSysErrnoToText(sysErrno));
}

int PosixDirFdOf(const char* path, const char** name) {
  *name = path;
  if (SysDirNext <= 0 || !path) return AT_FDCWD;
  const BdaSysDirEntry& top = SysDirArray[SysDirNext - 1];
  const size_t length = top.pathLength;
  if (!top.stream || length == 0) return AT_FDCWD;
  // SysPathName holds the top directory's path up to its length (SysFullName writes the
  // entry's name behind it).
  if (path != SysPathName && strncmp(path, SysPathName, length) != 0) return AT_FDCWD;
  const char* rest = path + length;
  if (SysPathName[length - 1] != '/') {
    if (*rest != '/') return AT_FDCWD;
    ++rest;
  }
  if (*rest == '\0' || strchr(rest, '/')) return AT_FDCWD;
  *name = rest;
  return dirfd(top.stream);
}

int PosixOpenChecked(BdaObjStat* obj, int flags, int noAtime, struct stat* status, int* same) {
  *same = 1;
  if (!(obj->statFlags & BDA_STAT_FOLLOWED)) flags |= O_NOFOLLOW;
  const char* const path = StrOrEmpty(obj->path);
  const char* name = path;
  const int dirFd = PosixDirFdOf(path, &name);
  const int owner = (obj->statFlags & BDA_STAT_IDENTITY) ? (obj->uid == EffectiveUid()) : 0;
  bool withoutAtime = false;
  const int fd = OpenWithoutAtime(dirFd, name, flags, noAtime != 0, owner, &withoutAtime);
  if (fd < 0) return -1;
  if (noAtime && !withoutAtime) obj->statFlags |= BDA_STAT_ATIME_AT_RISK;
  if (fstat(fd, status) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  if ((obj->statFlags & BDA_STAT_IDENTITY) &&
      (status->st_dev != obj->fullDevice || status->st_ino != obj->inode)) {
    DBG_PLAIN(1, "%s: replaced since its stat (inode %llu, now %llu)", path,
              static_cast<unsigned long long>(obj->inode),
              static_cast<unsigned long long>(status->st_ino));
    *same = 0;
  }
  return fd;
}

int PosixOpenObject(BdaObjStat* obj, int flags, int noAtime, int* replaced, struct stat* status) {
  if (replaced) *replaced = 0;
  struct stat local;
  int same = 1;
  const int fd = PosixOpenChecked(obj, flags, noAtime, status ? status : &local, &same);
  if (fd < 0 || same) return fd;
  close(fd);
  if (replaced) *replaced = 1;
  errno = ESTALE;
  return -1;
}

void PosixTakeStatus(BdaObjStat* obj, const struct stat* st) {
  obj->device = static_cast<uint32_t>(st->st_dev);
  obj->linkCount = static_cast<uint32_t>(st->st_nlink);
  obj->size = st->st_size;
  obj->allocSize = st->st_size;
  obj->uid = st->st_uid;
  obj->gid = st->st_gid;
  obj->mode = st->st_mode;
  TakeTimes(st, obj);
  obj->rdev = static_cast<uint32_t>(st->st_rdev);
  obj->statFlags |= BDA_STAT_IDENTITY;
  obj->fullDevice = st->st_dev;
  obj->inode = st->st_ino;
  obj->atimeSec = st->st_atim.tv_sec;
  obj->atimeNsec = st->st_atim.tv_nsec;
  obj->mtimeSec = st->st_mtim.tv_sec;
  obj->mtimeNsec = st->st_mtim.tv_nsec;
  obj->ctimeSec = st->st_ctim.tv_sec;
  obj->ctimeNsec = st->st_ctim.tv_nsec;
}

int PosixOpenListedFile(const char* path, struct stat* st, int* atimeAtRisk) {
  *atimeAtRisk = 0;
  const char* name = path;
  const int dirFd = PosixDirFdOf(path, &name);
  const struct dirent* const listed =
      dirFd == AT_FDCWD ? nullptr : SysDirArray[SysDirNext - 1].entry;
  if (!listed || listed->d_type != DT_REG || strcmp(listed->d_name, name) != 0) {
    errno = ENOENT;
    return -1;
  }
  bool withoutAtime = false;
  const int fd = OpenWithoutAtime(dirFd, name, kReadFlags | O_NOFOLLOW, true, -1, &withoutAtime);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
#ifdef O_NOATIME
  if (!withoutAtime && st->st_uid == EffectiveUid()) {
    // Refused for other owners' files, allowed for our own: set it now that we know.
    withoutAtime = fcntl(fd, F_SETFL, O_NONBLOCK | O_NOATIME) == 0;
  }
#endif
  *atimeAtRisk = withoutAtime ? 0 : 1;
  return fd;
}

// ---- Slot operations ---------------------------------------------------------------

int PosixCheckVol(const char* path) {
  BdaObjStat volume = {};
  if (!PosixStatObj(path, &volume)) return 0;
  SysVolume.path = path;
  SysVolume.device = volume.device;
  SysVolume.fullDevice = volume.fullDevice;
  return 1;
}

int PosixStatObj(const char* path, BdaObjStat* obj) {
  ERH_ASSERT("PosixStatObj", obj != nullptr);
  if (!PosixCheckPathLength(path)) return 0;
  struct stat st;
  const char* name = path;
  const int dirFd = PosixDirFdOf(path, &name);
  if (daOs.fstatat(dirFd, name, &st, 0) != 0) {
    const int err = errno;
    DBG_PLAIN(1, "%s: stat() %s failed, errno %d", "PosixStatObj", path, err);
    PosixReportStatFailure(path, err, "stat");
    return 0;
  }
  PosixFillObjStat(path, &st, 1, obj);
  return 1;
}

BdaSysDirEntry* PosixOpenDir(BdaObjStat* obj) {
  ERH_ASSERT("PosixOpenDir", obj != nullptr);
  const char* const path = StrOrEmpty(obj->path);
  if (SysDirNext >= SYS_DIR_MAX) {
    if (previewOrBackup) {
      ERH_REPORT_MSG("opendir", ERH_LEVEL_MAJOR, kMsgBdaDirLimit, static_cast<int>(SysDirNext));
      ERH_REPORT_MSG("opendir", ERH_LEVEL_WARNING, kMsgBdaDirTooDeep, path);
    }
    DBG_PLAIN(1, "%s: directory level too deep, maximum allowed %d", path, SYS_DIR_MAX);
    errno = EMFILE;
    return nullptr;
  }
  const size_t length = strnlen(path, BDA_PATH_MAX);
  int err = 0;
  int replaced = 0;
  DIR* stream = nullptr;
  if (length >= BDA_PATH_MAX) {
    err = ENAMETOOLONG;
  } else {
    const int fd = PosixOpenObject(obj, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 1,
                                   &replaced, nullptr);
    if (fd < 0) {
      err = errno;
    } else if (!(stream = fdopendir(fd))) {
      err = errno;
      close(fd);
    }
  }
  if (!stream) {
    DBG_PLAIN(1, "%s: opendir %s failed, errno %d", "PosixOpenDir", path, err);
    if (previewOrBackup) {
      ErrnoKeeper keep(err);
      if (err == EMFILE || err == ENFILE) {
        ERH_REPORT_MSG("opendir", ERH_LEVEL_MAJOR, kMsgBdaDirLimit, static_cast<int>(SysDirNext));
      }
      ReportOpenFailure("opendir", kMsgBdaDirOpen, path, err, replaced != 0);
    }
    errno = err;
    return nullptr;
  }
  // The directory's path is the prefix of every name SysFullName builds below it.
  if (path != SysPathName) memmove(SysPathName, path, length + 1);
  BdaSysDirEntry* const entry = &SysDirArray[SysDirNext++];
  *entry = BdaSysDirEntry{obj, nullptr, length, stream, nullptr, 0};
  return entry;
}

const char* PosixReadDir(BdaSysDirEntry* handle) {
  ERH_ASSERT("PosixReadDir", handle != nullptr && handle->stream != nullptr);
  if (name_limit) {
    // The name before did not fit; it was refused alone and the listing goes on.
    name_limit = 0;
    DBG_PLAIN(1, "Last SysFullPath was longer than %d characters", BDA_PATH_MAX - 1);
  }
  SysPathName[handle->pathLength] = '\0';
  for (;;) {
    errno = 0;
    struct dirent* const entry = daOs.readdir(handle->stream);
    if (!entry) {
      handle->entry = nullptr;
      const int err = errno;
      if (err != 0) {
        // Not the end: the rest of the directory cannot be listed.
        DBG_PLAIN(1, "%s: readdir %s failed, errno %d", "PosixReadDir", SysPathName, err);
        handle->listError = err;
        ErrnoKeeper keep(err);
        if (previewOrBackup) {
          ERH_REPORT_MSG("readdir", ERH_LEVEL_MAJOR, kMsgBdaDirOpen, PathOf(handle->object),
                         ErhSysErrnoToText(err));
        }
      }
      return nullptr;
    }
    const char* const name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    handle->entry = entry;
    return name;
  }
}

int PosixCloseDir(BdaSysDirEntry* handle) {
  ERH_ASSERT("PosixCloseDir", SysDirNext > 0 && handle == &SysDirArray[SysDirNext - 1]);
  SysPathName[handle->pathLength] = '\0';
  const int rc = closedir(handle->stream);
  const int err = errno;
  BdaObjStat* const obj = handle->object;
  // The stream is gone whatever closedir answered: the entry leaves the stack.
  *handle = BdaSysDirEntry{};
  --SysDirNext;
  if (rc != 0) {
    ErrnoKeeper keep(err);
    ERH_REPORT_MSG("closedir", ERH_LEVEL_WARNING, kMsgBdaClose, PathOf(obj),
                   ErhSysErrnoToText(err));
    return 0;
  }
  return 1;
}

BdaSysFile* PosixOpenFileStatus(BdaObjStat* obj, struct stat* status, int* taken) {
  *taken = 0;
  if (obj->statFlags & BDA_STAT_OPENED) {
    obj->statFlags &= ~BDA_STAT_OPENED;
    if (SysFile.object == obj && SysFile.descriptor >= 0 && SysFile.state == SYS_FILE_OPEN) {
      // Opened by its stat, which took the status from this descriptor.
      SysFile.bytesLeft = obj->size;
      SysFile.position = 0;
      return &SysFile;
    }
  }
  if (SysFile.descriptor >= 0) {
    DBG_PLAIN(1, "PosixOpenFile: %s was left open; closed now", PathOf(SysFile.object));
    close(SysFile.descriptor);
  }
  SysFile = BdaSysFile{obj, SYS_FILE_OPEN, 0, -1, obj->size, 0};
  int same = 1;
  const int fd = PosixOpenChecked(obj, kReadFlags, 1, status, &same);
  const bool regular = fd >= 0 && S_ISREG(status->st_mode);
  if (fd < 0 || (!same && !regular)) {
    // A replacement that is no regular file is not read as one.
    const int err = fd < 0 ? errno : ESTALE;
    if (fd >= 0) close(fd);
    ErrnoKeeper keep(err);
    SysFile.state = SYS_FILE_FAILED;
    SysFile.bytesLeft = 0;
    ReportOpenFailure("open", kMsgBdaOpen, PathOf(obj), err, fd >= 0);
    DBG_PLAIN(1, "%s: open %s failed (O_RDONLY|O_NONBLOCK), errno %d", "PosixOpenFile", PathOf(obj),
              err);
    return &SysFile;
  }
  if (!same) {
    // Another file took the name after the stat: it is backed up whole as it is now.
    const int64_t before = obj->size;
    obj->statFlags |= BDA_STAT_REPLACED;
    obj->type = OBJ_FILE;
    obj->flags &= ~static_cast<uint32_t>(FLAG_SPARSE);
    PosixReportChanged("open", PathOf(obj), before, status->st_size);
  }
  if (regular) {
    // What is written is what this descriptor shows: its status and that many bytes.
    // (Devices keep their stat's status; their size is found by the raw agent.)
    PosixTakeStatus(obj, status);
    *taken = 1;
  }
  SysFile.descriptor = fd;
  SysFile.bytesLeft = obj->size;
  return &SysFile;
}

BdaSysFile* PosixOpenFile(BdaObjStat* obj) {
  ERH_ASSERT("PosixOpenFile", obj != nullptr);
  struct stat status;
  int taken = 0;
  return PosixOpenFileStatus(obj, &status, &taken);
}

int PosixLockFile(BdaSysFile* sysFile) {
  ERH_ASSERT("PosixLockFile", sysFile != nullptr);
  return SetFileLock(sysFile, true);
}

int PosixUnlockFile(BdaSysFile* sysFile) {
  ERH_ASSERT("PosixUnlockFile", sysFile != nullptr);
  if (!sysFile->locked) return 1;
  return SetFileLock(sysFile, false);
}

int64_t PosixReadFile(BdaSysFile* sysFile, void* buffer, size_t length) {
  ERH_ASSERT("PosixReadFile", sysFile != nullptr);
  if (sysFile->state != SYS_FILE_OPEN || length == 0) return 0;
  if (sysFile->bytesLeft <= 0) {
    sysFile->state = SYS_FILE_EOF;
    return 0;
  }
  const size_t wanted = std::min({static_cast<uint64_t>(sysFile->bytesLeft),
                                  static_cast<uint64_t>(length), static_cast<uint64_t>(kReadMax)});
  return ReadOnce(sysFile, wanted, [&] { return daOs.read(sysFile->descriptor, buffer, wanted); });
}

int64_t PosixReadFileV(BdaSysFile* sysFile, const struct iovec* pieces, int count) {
  ERH_ASSERT("PosixReadFileV", sysFile != nullptr && (pieces != nullptr || count == 0));
  if (sysFile->state != SYS_FILE_OPEN) return 0;
  if (sysFile->bytesLeft <= 0) {
    sysFile->state = SYS_FILE_EOF;
    return 0;
  }
  // The pieces, cut where the bytes left (or the largest read) end.
  struct iovec cut[kReadPiecesMax];
  const uint64_t limit =
      std::min(static_cast<uint64_t>(sysFile->bytesLeft), static_cast<uint64_t>(kReadMax));
  uint64_t wanted = 0;
  int n = 0;
  for (int i = 0; i < count && n < kReadPiecesMax && wanted < limit; ++i) {
    if (pieces[i].iov_len == 0) continue;
    cut[n] = pieces[i];
    cut[n].iov_len = std::min<uint64_t>(cut[n].iov_len, limit - wanted);
    wanted += cut[n].iov_len;
    ++n;
  }
  if (n == 0) return 0;
  return ReadOnce(sysFile, static_cast<size_t>(wanted),
                  [&] { return daOs.readv(sysFile->descriptor, cut, n); });
}

const char* PosixReadLink(BdaObjStat* obj) {
  ERH_ASSERT("PosixReadLink", obj != nullptr);
  errno = ENOTSUP;
  return nullptr;
}

int PosixCloseFile(BdaSysFile* sysFile) {
  ERH_ASSERT("PosixCloseFile", sysFile != nullptr);
  int result = 1;
  if (sysFile->descriptor >= 0) {
    if (close(sysFile->descriptor) != 0) {
      const int err = errno;
      ErrnoKeeper keep(err);
      if (sysFile->state == SYS_FILE_OPEN || sysFile->state == SYS_FILE_EOF) {
        ERH_REPORT_MSG("close", ERH_LEVEL_MINOR, kMsgBdaClose, PathOf(sysFile->object),
                       ErhSysErrnoToText(err));
        result = 0;
      } else {
        DBG_PLAIN(1, "%s: close %s failed, errno %d", "PosixCloseFile", PathOf(sysFile->object),
                  err);
      }
    }
  }
  sysFile->descriptor = -1;
  sysFile->locked = 0;  // closing releases the record lock
  sysFile->state = SYS_FILE_CLOSED;
  return result;
}

int PosixDumpAttr(BdaObjStat* obj) {
  ERH_ASSERT("PosixDumpAttr", obj != nullptr);
  return 0;
}

int PosixResetDtx(BdaObjStat* obj) {
  ERH_ASSERT("PosixResetDtx", obj != nullptr);
  struct timespec times[2];
  if (obj->statFlags & BDA_STAT_IDENTITY) {
    times[0] = {static_cast<time_t>(obj->atimeSec), static_cast<long>(obj->atimeNsec)};
    times[1] = {static_cast<time_t>(obj->mtimeSec), static_cast<long>(obj->mtimeNsec)};
  } else {
    times[0] = {static_cast<time_t>(obj->atime), 0};
    times[1] = {static_cast<time_t>(obj->mtime), 0};
  }
  const int flags = (obj->statFlags & BDA_STAT_FOLLOWED) ? 0 : AT_SYMLINK_NOFOLLOW;
  const char* name = StrOrEmpty(obj->path);
  const int dirFd = PosixDirFdOf(name, &name);
  if (utimensat(dirFd, name, times, flags) != 0) {
    const int err = errno;
    ErrnoKeeper keep(err);
    DBG_PLAIN(10, "%s: utimensat %s failed, errno %d", "PosixResetDtx", PathOf(obj), err);
    ERH_REPORT_MSG("utime", ERH_LEVEL_WARNING, kMsgBdaTimes, PathOf(obj), ErhSysErrnoToText(err));
    return 0;
  }
  return 1;
}

int PosixIsRemote(BdaObjStat* obj) {
  ERH_ASSERT("PosixIsRemote", obj != nullptr);
  if (obj->statFlags & BDA_STAT_IDENTITY) return obj->fullDevice != SysVolume.fullDevice;
  return obj->device != SysVolume.device;
}

int PosixCapacity(BdaSysFile* sysFile) {
  ERH_ASSERT("PosixCapacity", sysFile != nullptr && sysFile->object != nullptr);
  const int64_t block = opt.blockSize > 0 ? opt.blockSize : kDefaultBlockSize;
  const char* const path = PathOf(sysFile->object);
  const RawDevIo io = {daOs.read, daOs.lseek};
  uint64_t size = 0;
  if (!RawDevSize(sysFile->descriptor, path, block, &io, &size)) return 0;
  const int64_t end = static_cast<int64_t>(size);
  sysFile->object->size = end;
  sysFile->bytesLeft = end;
  if (showPosixCapacity) {
    ERH_REPORT_MSG("PosixCapacity", ERH_LEVEL_NORMAL, kMsgBdaCapacity, path, StrFromOFF_T64(end));
  }
  return 1;
}

int PosixCheckDev(BdaSysFile* sysFile) {
  ERH_ASSERT("PosixCheckDev", sysFile != nullptr);
  return 0;
}

int PosixIsMounted(BdaSysFile* sysFile) {
  ERH_ASSERT("PosixIsMounted", sysFile != nullptr);
  return 0;
}

}  // extern "C"
