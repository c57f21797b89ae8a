// See fswatch.h. Each wrapper checks the place its call would change, then makes the call.
// Where the final component is followed (open without O_NOFOLLOW, setxattr, ...), a symbolic
// link there is resolved before the check; a successful open for writing is checked once
// more through its descriptor, so that a race with the resolution cannot hide an escape.
#include "fswatch.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzzutil.h"

namespace vexa_fuzz {
namespace {

bool armed = false;
std::vector<std::string> allowedDirs;
// The files on the standard descriptors when the watch began (a harness's log): writes to
// them are not changes of the restore's.
std::vector<std::pair<dev_t, ino_t>> standardFiles;

extern "C" int __real_openat(int dirFd, const char* path, int flags, ...);

// The path a descriptor stands for; nullopt for sockets, pipes and the like.
std::optional<std::string> FdPath(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX + 1];
  const ssize_t n = readlink(link, target, PATH_MAX);
  if (n <= 0) return std::nullopt;
  std::string path(target, size_t(n));
  if (path.empty() || path[0] != '/') return std::nullopt;
  static const std::string kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  return path;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Where a call on (dirFd, path) acts: the real path of the directory that holds its final
// component, joined with that component; with `follow`, a symbolic link there is followed
// (as often as the kernel would). nullopt when the directory cannot be reached, so the call
// itself fails as well.
std::optional<std::string> Resolve(int dirFd, const char* path, bool follow) {
  if (!path) return std::nullopt;
  std::string rest = path;
  int base = dirFd;
  for (int hops = 0; hops < 40; ++hops) {
    while (rest.size() > 1 && rest.back() == '/') rest.pop_back();
    if (rest.empty()) {
      // The descriptor itself (an empty path with AT_EMPTY_PATH).
      if (base == AT_FDCWD) return std::nullopt;
      return FdPath(base);
    }
    const size_t slash = rest.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : rest.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? rest : rest.substr(slash + 1);
    const int fd = __real_openat(base, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const std::optional<std::string> real = FdPath(fd);
    close(fd);
    if (!real) return std::nullopt;
    std::string target;
    if (leaf == "." || leaf == "/") {
      target = *real;
    } else if (leaf == "..") {
      target = Parent(*real);
    } else {
      target = (*real == "/" ? "" : *real) + "/" + leaf;
    }
    if (!follow) return target;
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    char link[PATH_MAX + 1];
    const ssize_t n = readlink(target.c_str(), link, PATH_MAX);
    if (n <= 0) return target;
    rest.assign(link, size_t(n));
    if (rest[0] != '/') rest = (*real == "/" ? "" : *real) + "/" + rest;
    base = AT_FDCWD;
  }
  return std::nullopt;  // a loop of links: the call fails with ELOOP
}

bool Allowed(const std::string& path) {
  for (const std::string& dir : allowedDirs) {
    if (path == dir) return true;
    if (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
        path[dir.size()] == '/')
      return true;
  }
  return false;
}

void Check(const char* call, int dirFd, const char* path, bool follow) {
  if (!armed) return;
  const std::optional<std::string> where = Resolve(dirFd, path, follow);
  if (where && !Allowed(*where))
    Fail("file system changed outside the output directory",
         std::string(call) + " " + *where + " (given as " + (path ? path : "(null)") + ")");
}

void CheckFd(const char* call, int fd) {
  if (!armed) return;
  const std::optional<std::string> where = FdPath(fd);
  if (where && !Allowed(*where))
    Fail("file system changed outside the output directory",
         std::string(call) + " on a descriptor of " + *where);
}

// A write through `fd` changes a file that may lie outside (a regular file, not one on the
// standard descriptors when the watch began).
void CheckWrite(const char* call, int fd) {
  if (!armed) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  for (const auto& [dev, ino] : standardFiles)
    if (st.st_dev == dev && st.st_ino == ino) return;
  CheckFd(call, fd);
}

bool Writes(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

bool FollowsAtOpen(int flags) {
  return (flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
}

int CheckedOpen(const char* call, int dirFd, const char* path, int flags, mode_t mode) {
  const bool writes = armed && Writes(flags);
  if (writes) Check(call, dirFd, path, FollowsAtOpen(flags));
  const int fd = __real_openat(dirFd, path, flags, mode);
  if (writes && fd >= 0) CheckFd(call, fd);
  return fd;
}

}  // namespace

void WatchBegin(std::vector<std::string> allowed) {
  allowedDirs = std::move(allowed);
  standardFiles.clear();
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
      standardFiles.emplace_back(st.st_dev, st.st_ino);
  }
  armed = true;
}

void WatchEnd() { armed = false; }

}  // namespace vexa_fuzz

using vexa_fuzz::Check;
using vexa_fuzz::CheckFd;
using vexa_fuzz::CheckWrite;

extern "C" {

FILE* __real_fopen(const char* path, const char* mode);
int __real_mkdir(const char* path, mode_t mode);
int __real_mkdirat(int dirFd, const char* path, mode_t mode);
int __real_mknodat(int dirFd, const char* path, mode_t mode, dev_t dev);
int __real_symlink(const char* target, const char* path);
int __real_symlinkat(const char* target, int dirFd, const char* path);
int __real_linkat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath, int flags);
int __real_rename(const char* oldPath, const char* newPath);
int __real_renameat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath);
int __real_unlink(const char* path);
int __real_unlinkat(int dirFd, const char* path, int flags);
int __real_remove(const char* path);
int __real_rmdir(const char* path);
int __real_fchmod(int fd, mode_t mode);
int __real_fchmodat(int dirFd, const char* path, mode_t mode, int flags);
int __real_fchown(int fd, uid_t uid, gid_t gid);
int __real_fchownat(int dirFd, const char* path, uid_t uid, gid_t gid, int flags);
int __real_lchown(const char* path, uid_t uid, gid_t gid);
int __real_utimensat(int dirFd, const char* path, const struct timespec times[2], int flags);
int __real_setxattr(const char* path, const char* name, const void* value, size_t size, int flags);
int __real_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
int __real_fremovexattr(int fd, const char* name);
int __real_ftruncate(int fd, off_t length);
int __real_removexattr(const char* path, const char* name);
int __real_futimens(int fd, const struct timespec times[2]);
ssize_t __real_write(int fd, const void* buffer, size_t size);
ssize_t __real_writev(int fd, const struct iovec* pieces, int count);
void* __real_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
long __real_syscall(long number, ...);
int __real_bind(int fd, const struct sockaddr* address, socklen_t length);

// The mode argument of an open that creates (the callers pass it only then).
#define FSWATCH_OPEN_MODE(flags, mode)                         \
  mode_t mode = 0;                                             \
  if (((flags)&O_CREAT) || ((flags)&O_TMPFILE) == O_TMPFILE) { \
    va_list args;                                              \
    va_start(args, flags);                                     \
    mode = static_cast<mode_t>(va_arg(args, int));             \
    va_end(args);                                              \
  }

int __wrap_open(const char* path, int flags, ...) {
  FSWATCH_OPEN_MODE(flags, mode);
  return vexa_fuzz::CheckedOpen("open", AT_FDCWD, path, flags, mode);
}

int __wrap_openat(int dirFd, const char* path, int flags, ...) {
  FSWATCH_OPEN_MODE(flags, mode);
  return vexa_fuzz::CheckedOpen("openat", dirFd, path, flags, mode);
}

FILE* __wrap_fopen(const char* path, const char* mode) {
  const bool writes = mode && strpbrk(mode, "wa+") != nullptr;
  if (writes) Check("fopen", AT_FDCWD, path, true);
  FILE* const f = __real_fopen(path, mode);
  if (writes && f) CheckFd("fopen", fileno(f));
  return f;
}

int __wrap_mkdir(const char* path, mode_t mode) {
  Check("mkdir", AT_FDCWD, path, false);
  return __real_mkdir(path, mode);
}

int __wrap_mkdirat(int dirFd, const char* path, mode_t mode) {
  Check("mkdirat", dirFd, path, false);
  return __real_mkdirat(dirFd, path, mode);
}

int __wrap_mknodat(int dirFd, const char* path, mode_t mode, dev_t dev) {
  Check("mknodat", dirFd, path, false);
  if (vexa_fuzz::armed && (S_ISBLK(mode) || S_ISCHR(mode))) {
    errno = EPERM;
    return -1;
  }
  return __real_mknodat(dirFd, path, mode, dev);
}

int __wrap_symlink(const char* target, const char* path) {
  Check("symlink", AT_FDCWD, path, false);
  return __real_symlink(target, path);
}

int __wrap_symlinkat(const char* target, int dirFd, const char* path) {
  Check("symlinkat", dirFd, path, false);
  return __real_symlinkat(target, dirFd, path);
}

int __wrap_linkat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath, int flags) {
  // The old name too: a link to a file outside would let its data be written from inside.
  Check("linkat (old name)", oldDirFd, oldPath, (flags & AT_SYMLINK_FOLLOW) != 0);
  Check("linkat", newDirFd, newPath, false);
  return __real_linkat(oldDirFd, oldPath, newDirFd, newPath, flags);
}

int __wrap_rename(const char* oldPath, const char* newPath) {
  Check("rename (old name)", AT_FDCWD, oldPath, false);
  Check("rename", AT_FDCWD, newPath, false);
  return __real_rename(oldPath, newPath);
}

int __wrap_renameat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath) {
  Check("renameat (old name)", oldDirFd, oldPath, false);
  Check("renameat", newDirFd, newPath, false);
  return __real_renameat(oldDirFd, oldPath, newDirFd, newPath);
}

int __wrap_unlink(const char* path) {
  Check("unlink", AT_FDCWD, path, false);
  return __real_unlink(path);
}

int __wrap_unlinkat(int dirFd, const char* path, int flags) {
  Check("unlinkat", dirFd, path, false);
  return __real_unlinkat(dirFd, path, flags);
}

int __wrap_remove(const char* path) {
  Check("remove", AT_FDCWD, path, false);
  return __real_remove(path);
}

int __wrap_rmdir(const char* path) {
  Check("rmdir", AT_FDCWD, path, false);
  return __real_rmdir(path);
}

int __wrap_fchmod(int fd, mode_t mode) {
  CheckFd("fchmod", fd);
  return __real_fchmod(fd, mode);
}

int __wrap_fchmodat(int dirFd, const char* path, mode_t mode, int flags) {
  Check("fchmodat", dirFd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0);
  return __real_fchmodat(dirFd, path, mode, flags);
}

int __wrap_fchown(int fd, uid_t uid, gid_t gid) {
  CheckFd("fchown", fd);
  return __real_fchown(fd, uid, gid);
}

int __wrap_fchownat(int dirFd, const char* path, uid_t uid, gid_t gid, int flags) {
  if ((flags & AT_EMPTY_PATH) && path && !*path)
    CheckFd("fchownat", dirFd);
  else
    Check("fchownat", dirFd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0);
  return __real_fchownat(dirFd, path, uid, gid, flags);
}

int __wrap_lchown(const char* path, uid_t uid, gid_t gid) {
  Check("lchown", AT_FDCWD, path, false);
  return __real_lchown(path, uid, gid);
}

int __wrap_utimensat(int dirFd, const char* path, const struct timespec times[2], int flags) {
  if (!path)
    CheckFd("utimensat", dirFd);
  else
    Check("utimensat", dirFd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0);
  return __real_utimensat(dirFd, path, times, flags);
}

int __wrap_setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  Check("setxattr", AT_FDCWD, path, true);
  return __real_setxattr(path, name, value, size, flags);
}

int __wrap_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  CheckFd("fsetxattr", fd);
  return __real_fsetxattr(fd, name, value, size, flags);
}

int __wrap_fremovexattr(int fd, const char* name) {
  CheckFd("fremovexattr", fd);
  return __real_fremovexattr(fd, name);
}

int __wrap_ftruncate(int fd, off_t length) {
  CheckFd("ftruncate", fd);
  return __real_ftruncate(fd, length);
}

int __wrap_removexattr(const char* path, const char* name) {
  Check("removexattr", AT_FDCWD, path, true);
  return __real_removexattr(path, name);
}

int __wrap_futimens(int fd, const struct timespec times[2]) {
  CheckFd("futimens", fd);
  return __real_futimens(fd, times);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t size) {
  CheckWrite("write", fd);
  return __real_write(fd, buffer, size);
}

ssize_t __wrap_writev(int fd, const struct iovec* pieces, int count) {
  CheckWrite("writev", fd);
  return __real_writev(fd, pieces, count);
}

void* __wrap_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  if (fd >= 0 && (protection & PROT_WRITE) && (flags & MAP_SHARED)) CheckWrite("mmap", fd);
  return __real_mmap(address, length, protection, flags, fd, offset);
}

// A local socket bound to a path makes a file there (an abstract one, no file, is not looked
// at; nor are other families).
int __wrap_bind(int fd, const struct sockaddr* address, socklen_t length) {
  if (vexa_fuzz::armed && address && address->sa_family == AF_UNIX &&
      length > offsetof(struct sockaddr_un, sun_path)) {
    const auto* const un = reinterpret_cast<const struct sockaddr_un*>(address);
    const size_t room = length - offsetof(struct sockaddr_un, sun_path);
    const std::string path(un->sun_path, strnlen(un->sun_path, room));
    if (!path.empty()) Check("bind", AT_FDCWD, path.c_str(), false);
  }
  return __real_bind(fd, address, length);
}

// System calls made by number: openat2 is an open like the others; any other number is one
// the watch does not know, which stops the harness while it is on (it may change anything).
long __wrap_syscall(long number, ...) {
  // Five arguments at most (what the registers hold: the product makes no call with six).
  va_list args;
  va_start(args, number);
  long a[6] = {};
  for (int i = 0; i < 5; ++i) a[i] = va_arg(args, long);
  va_end(args);
  if (vexa_fuzz::armed && number == SYS_openat2) {
    const int dirFd = static_cast<int>(a[0]);
    const char* const path = reinterpret_cast<const char*>(a[1]);
    const auto* const how = reinterpret_cast<const struct open_how*>(a[2]);
    const int flags = how ? static_cast<int>(how->flags) : 0;
    const bool writes = vexa_fuzz::Writes(flags);
    const bool follows =
        vexa_fuzz::FollowsAtOpen(flags) && !(how && (how->resolve & RESOLVE_NO_SYMLINKS));
    if (writes) Check("openat2", dirFd, path, follows);
    const long fd = __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (writes && fd >= 0) CheckFd("openat2", static_cast<int>(fd));
    return fd;
  }
  if (vexa_fuzz::armed)
    vexa_fuzz::Fail("a system call the watch does not know", std::to_string(number));
  return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
