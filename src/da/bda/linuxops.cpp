// Linux layer of the backup filesystem switch (see linuxops.h): LnxInit puts these over
// the POSIX operations. The volume check reads the kernel's mount table; StatObj is an
// lstat under a 60-second alarm so that a hung remote file system fails one object
// instead of stopping the backup; times are left as found (O_NOATIME, else put back to
// the nanosecond through a descriptor). Locks stay POSIX fcntl record locks.
// Rule: the SIGALRM handler is installed once (sigaction, no SA_RESTART) and only
// interrupts; the alarm is armed around one stat at a time and cancelled after it.
#include "da/bda/linuxops.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "da/bda/bdaopt.h"
#include "da/bda/fstypes.h"
#include "da/bda/mnttab.h"
#include "da/bda/posixops.h"

CMN_SOURCE_ID("da/bda/linuxops.cpp");

namespace {

constexpr int kSetBda = 81;
enum : int {
  kMsgMntOpen = 71,   // error text
  kMsgMntClose = 73,  // error text
  kMsgTimes = 80,     // path, error text
  kMsgReadLink = 85,  // path, error text
  kMsgNoLock = 86,    // volume path
};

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
  ERH_FULL_REPORT_PACKED("futimens", ERH_LEVEL_WARNING,
                         NlsPackMessage(kSetBda, kMsgTimes, path, ErhSysErrnoToText(err)));
  errno = keep;
}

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
  bdaSwitch.LockFile = PosixLockFile;
  bdaSwitch.UnlockFile = PosixUnlockFile;
  InstallAlarmHandler();
  return 1;
}

int LnxObjType(uint32_t mode) {
  const int type = PosixObjType(mode);
  if (type != OBJ_UNKNOWN) return type;
  switch (mode & S_IFMT) {
    case S_IFLNK:
      return OBJ_SLNK;
    case S_IFSOCK:
      return OBJ_SOCK;
    default:
      return OBJ_UNKNOWN;
  }
}

int LnxCheckVol(const char* path) {
  DBG_PLAIN(10, "%s: volume %s", "LnxCheckVol", StrOrNullText(path));
  if (!PosixCheckVol(path)) return 0;

  BdaMntTable table = {};
  if (!MntOpenTable(&table)) {
    const int err = errno;
    DBG_PLAIN(1, "%s: %s fopen (readonly) failed! errno %d", "LnxCheckVol", mntTablePath, err);
    ERH_FULL_REPORT_PACKED("fopen", ERH_LEVEL_MAJOR,
                           NlsPackMessage(kSetBda, kMsgMntOpen, ErhSysErrnoToText(err)));
    errno = err;
    return 0;
  }
  // Mounts stacked on one mount point: the last one is the one that is seen.
  bool found = false;
  std::string type, mountOptions, superOptions;
  while (BdaMntEntry* const entry = MntNextEntry(&table)) {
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
    ERH_FULL_REPORT_PACKED("fclose", ERH_LEVEL_MAJOR,
                           NlsPackMessage(kSetBda, kMsgMntClose, ErhSysErrnoToText(err)));
  }
  if (!found) {
    DBG_PLAIN(1, "%s: %s is not a mount point", "LnxCheckVol", path);
    errno = ENOENT;
    return 0;
  }

  SysVolume.fsType = FsTypeIdOf(type.c_str());
  DBG_PLAIN(10, "%s: MNTTYPE=[%s] id %d", "LnxCheckVol", type.c_str(), SysVolume.fsType);
  if (SysVolume.fsType == FS_TYPE_PROC) {
    errno = EINVAL;
    return 0;
  }
  XattrUfs = 0;  // no attribute directories on Linux
  if (SysVolume.fsType == FS_TYPE_NFS) {
    bdaSwitch.LockFile = PosixLockFile;
    bdaSwitch.UnlockFile = PosixUnlockFile;
  }
  const bool readOnly =
      MntHasOption(mountOptions.c_str(), "ro") || MntHasOption(superOptions.c_str(), "ro");
  if (readOnly || SysVolume.fsType == FS_TYPE_HSFS) {
    opt.touch = 1;  // access times cannot move there
    if (opt.lock) {
      ERH_FULL_REPORT_PACKED("LnxCheckVol", ERH_LEVEL_WARNING,
                             NlsPackMessage(kSetBda, kMsgNoLock, path));
      opt.lock = 0;
    }
  }
  return 1;
}

int LnxStatObj(const char* path, BdaObjStat* obj) {
  ERH_ASSERT("LnxStatObj", obj != nullptr);
  if (!PosixCheckPathLength(path)) return 0;
  if (!alarmHandlerInstalled) InstallAlarmHandler();
  const bool follow = opt.type == kTypeFollowLinks;
  struct stat st;
  // A caller's pending alarm is put back afterwards (0 cancels ours).
  const unsigned int pending = alarm(LNX_STAT_TIMEOUT);
  const int rc = follow ? bdaOs.stat(path, &st) : bdaOs.lstat(path, &st);
  int err = errno;
  alarm(pending);
  if (rc != 0) {
    if (err == EINTR) err = EAGAIN;  // the alarm ended a hung stat
    DBG_PLAIN(1, "%s: %s lstat failed! errno %d", "LnxStatObj", path, err);
    PosixReportStatFailure(path, err, "lstat");
    errno = err;
    return 0;
  }
  PosixFillObjStat(path, &st, follow ? 1 : 0, obj);
  obj->type = LnxObjType(st.st_mode);
  obj->allocSize = static_cast<int64_t>(st.st_blocks) * 512;
  if (obj->type == OBJ_FILE && obj->allocSize < obj->size) obj->flags |= FLAG_SPARSE;
  if (obj->fullDevice == SysVolume.fullDevice)
    obj->extra[1] = static_cast<uint32_t>(SysVolume.fsType);
  if (obj->type == OBJ_BDEV || obj->type == OBJ_CDEV) {
    obj->size = 0;
    obj->allocSize = 0;
  }
  return 1;
}

const char* LnxReadLink(BdaObjStat* obj) {
  ERH_ASSERT("LnxReadLink", obj != nullptr);
  const char* const path = StrOrEmpty(obj->path);
  ssize_t length = readlink(path, linkText, SYS_PATH_MAX);
  if (length >= SYS_PATH_MAX) {
    length = -1;
    errno = ENAMETOOLONG;
  }
  if (length < 0) {
    const int err = errno;
    DBG_PLAIN(1, "%s: %s readlink failed! Max length %d, errno %d", "LnxReadLink", path,
              SYS_PATH_MAX - 1, err);
    ERH_FULL_REPORT_PACKED("readlink", ERH_LEVEL_MINOR,
                           NlsPackMessage(kSetBda, kMsgReadLink, path, ErhSysErrnoToText(err)));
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
  const char* const path = StrOrEmpty(sysFile->object->path);
  if (SolIsDevEntryExist(path)) return 1;
  return SolFsck(nullptr, path, 2);
}

int LnxCheckDev(BdaSysFile* sysFile) {
  ERH_ASSERT("LnxCheckDev", sysFile != nullptr);
  uint64_t bytes = 0;
  if (ioctl(sysFile->descriptor, BLKGETSIZE64, &bytes) != 0) {
    DBG_PLAIN(1, "%s: %s ioctl BLKGETSIZE64 failed, errno=%d", "LnxCheckDev",
              StrOrNullText(sysFile->object ? sysFile->object->path : nullptr), errno);
    return 0;
  }
  return 1;
}

int LnxResetDtx(BdaObjStat* obj) {
  ERH_ASSERT("LnxResetDtx", obj != nullptr);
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

}  // extern "C"
