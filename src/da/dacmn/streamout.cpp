// The stream output of a backup's file mode (see streamout.h): an unnamed file (or a private
// temporary name) in the directory of the output's name, placed under that name by link and
// rename once whole; devices in place; a FIFO opened for writing only, with a bounded wait
// for its reader. Used by the backup network child (bdanet). Rule: nothing is ever created,
// truncated or renamed under the output's own name but the whole stream by Place.
#include "da/dacmn/streamout.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "cmn/partname.h"

CMN_SOURCE_ID("da/dacmn/streamout.cpp");

namespace {

constexpr int kTraceLevel = 80;

constexpr mode_t kNewFileMode = 0600;
constexpr int kFifoRetryMs = 20;         // between two attempts to find the FIFO's reader
constexpr size_t kBaseInTempName = 180;  // of the output's name, in a temporary name
constexpr int kTempNameTries = 100;

std::string SysText(int err) { return ErhSysErrnoToText(err); }

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The leading part of every private name beside `target`: ".NAME", NAME cut to leave room.
std::string TempPrefix(const std::string& target) {
  return "." + BaseOf(target).substr(0, kBaseInTempName);
}

// A new private name of this process beside `target`: ".NAME.vexa-part-<run>-<n>" (the run
// part tells a later run whether its writer still runs, cmn/partname.h).
std::string TempName(const std::string& dir, const std::string& target) {
  static uint64_t given = 0;  // names given by this process
  char mark[NAME_MAX + 1];
  if (CmnPartName(CMN_PART_FILE, ++given, mark, sizeof mark) != 0) mark[0] = '\0';
  return dir + "/" + TempPrefix(target) + mark;
}

// Removes the private names of `target` that killed runs left in `dir`: those of a writer
// of this host that no longer runs (never another host's, nor another output's).
void SweepLeftovers(const std::string& dir, const std::string& target) {
  const std::string prefix = TempPrefix(target);
  DIR* const d = opendir(dir.c_str());
  if (!d) return;
  while (const struct dirent* e = readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const char* const mark = e->d_name + prefix.size();
    struct stat st;
    if (!CmnPartIsStale(mark) || fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    if (unlinkat(dirfd(d), e->d_name, 0) == 0)
      DBG_PLAIN(kTraceLevel, "%s/%s: left by a run that is gone; removed", dir.c_str(), e->d_name);
  }
  closedir(d);
}

// The name under which the system reaches an open descriptor's file.
std::string ProcName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void PauseMs(int ms) {
  const struct timespec ts = {0, long(ms) * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

int DaStreamOut::Fail(int err, const std::string& what, std::string* why) {
  Abandon();
  if (why) *why = what;
  errno = err;
  return -1;
}

void DaStreamOut::Abandon() {
  if (fd_ >= 0) kz2FileSys.close(fd_);
  fd_ = -1;
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
  kind_ = kNone;
  unnamed_ = false;
}

int DaStreamOut::Open(const char* path, int fifoWaitSeconds, std::string* why) {
  Abandon();
  hadEarlier_ = false;
  mode_ = kNewFileMode;
  target_ = path ? path : "";
  if (target_.empty()) return Fail(EINVAL, "the output has no name", why);
  struct stat st;
  if (lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // The stream goes to the file the link leads to; the link stays.
    char* const real = realpath(target_.c_str(), nullptr);
    if (!real) {
      const int err = errno;
      return Fail(err, target_ + ": a symbolic link that leads to no file: " + SysText(err), why);
    }
    target_ = real;
    free(real);
  }
  if (stat(target_.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return Fail(err, target_ + ": " + SysText(err), why);
    kind_ = kFile;
    return OpenFile(why);
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    kind_ = kDevice;
    fd_ = kz2FileSys.open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC, 0);
    if (fd_ < 0) {
      const int err = errno;
      return Fail(err, target_ + ": " + SysText(err), why);
    }
    return fd_;
  }
  if (S_ISFIFO(st.st_mode)) {
    kind_ = kFifo;
    return OpenFifo(fifoWaitSeconds, why);
  }
  if (S_ISDIR(st.st_mode)) return Fail(EISDIR, target_ + ": " + SysText(EISDIR), why);
  if (!S_ISREG(st.st_mode))
    return Fail(EINVAL, target_ + ": neither a file nor a device nor a FIFO", why);
  // An earlier stream is replaced only where it could have been written over.
  if (faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
    const int err = errno;
    return Fail(err, target_ + ": " + SysText(err), why);
  }
  hadEarlier_ = true;
  mode_ = st.st_mode & 0777;
  uid_ = st.st_uid;
  gid_ = st.st_gid;
  kind_ = kFile;
  return OpenFile(why);
}

int DaStreamOut::OpenFile(std::string* why) {
  dir_ = DirOf(target_);
  SweepLeftovers(dir_, target_);
  fd_ = kz2FileSys.open(dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode);
  if (fd_ >= 0) {
    // It is given its name through /proc at the end; without /proc it takes a name now.
    if (access(ProcName(fd_).c_str(), F_OK) == 0) {
      unnamed_ = true;
      return fd_;
    }
    kz2FileSys.close(fd_);
    fd_ = -1;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    const int err = errno;
    return Fail(err, target_ + ": " + SysText(err), why);
  }
  // A file system without unnamed files: a private name beside the target.
  for (int k = 0; k < kTempNameTries; ++k) {
    const std::string name = TempName(dir_, target_);
    fd_ = kz2FileSys.open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kNewFileMode);
    if (fd_ >= 0) {
      temp_ = name;
      return fd_;
    }
    if (errno != EEXIST) {
      const int err = errno;
      return Fail(err, target_ + ": " + SysText(err), why);
    }
  }
  return Fail(EEXIST, target_ + ": no free temporary name beside it", why);
}

int DaStreamOut::OpenFifo(int seconds, std::string* why) {
  // Opened without waiting, so that a FIFO without reader is found out (ENXIO) rather than
  // waited for without end; tried again until the reader comes or the time is up.
  const int64_t deadline = NowMs() + int64_t(std::max(seconds, 0)) * 1000;
  for (;;) {
    fd_ = kz2FileSys.open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd_ >= 0) break;
    const int err = errno;
    if (err != ENXIO) return Fail(err, target_ + ": " + SysText(err), why);
    if (NowMs() >= deadline)
      return Fail(
          ENXIO,
          target_ + ": no reader opened the FIFO within " + std::to_string(seconds) + " seconds",
          why);
    PauseMs(kFifoRetryMs);
  }
  // Its writes wait for the reader as on any pipe.
  const int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    return Fail(err, target_ + ": " + SysText(err), why);
  }
  return fd_;
}

int DaStreamOut::Place(std::string* why) {
  if (fd_ < 0) return 0;
  if (kind_ != kFile) {
    // What was written reaches the device (a pipe has nothing to sync).
    if (kz2FileSys.fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
      const int err = errno;
      return Fail(err, target_ + ": " + SysText(err), why);
    }
    const int fd = fd_;
    fd_ = -1;
    kind_ = kNone;
    if (kz2FileSys.close(fd) != 0) {
      const int err = errno;
      return Fail(err, target_ + ": " + SysText(err), why);
    }
    return 0;
  }
  // The earlier file's permissions, and its owner where this process may give it.
  if (hadEarlier_ && geteuid() == 0 && fchown(fd_, uid_, gid_) != 0)
    DBG_PLAIN(kTraceLevel, "%s: the earlier owner %ld:%ld not given, errno=%d", target_.c_str(),
              static_cast<long>(uid_), static_cast<long>(gid_), errno);
  if (fchmod(fd_, mode_) != 0 || kz2FileSys.fsync(fd_) != 0) {
    const int err = errno;
    return Fail(err, target_ + ": " + SysText(err), why);
  }
  if (unnamed_) {
    for (int k = 0; temp_.empty(); ++k) {
      const std::string name = TempName(dir_, target_);
      if (linkat(AT_FDCWD, ProcName(fd_).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = name;
      } else if (errno != EEXIST || k + 1 >= kTempNameTries) {
        const int err = errno;
        return Fail(err, target_ + ": " + SysText(err), why);
      }
    }
  }
  const int fd = fd_;
  fd_ = -1;
  if (kz2FileSys.close(fd) != 0) {
    const int err = errno;
    return Fail(err, target_ + ": " + SysText(err), why);
  }
  if (kz2FileSys.rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    return Fail(err, target_ + ": " + SysText(err), why);
  }
  temp_.clear();
  kind_ = kNone;
  unnamed_ = false;
  // The new name reaches the disk with its directory.
  const int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int synced = dir >= 0 && kz2FileSys.fsync(dir) == 0 ? 0 : errno;
  if (dir >= 0) close(dir);
  if (synced != 0 && synced != EINVAL && synced != EROFS) {
    if (why) *why = dir_ + ": " + SysText(synced);
    return 1;
  }
  return 0;
}
