// See fswatch.h. Each call is defined here under its own name and exported from the harness
// (ENABLE_EXPORTS), so that the harness's own objects and every shared library it loads
// (the OES plug-ins, the simulated SMS service) reach it in place of the C library's: it
// checks the place its call would change, then makes the call through what it stands for
// (the sanitizer's interceptor where there is one, else the C library's function).
// Where the final component is followed (open without O_NOFOLLOW, setxattr, ...), a symbolic
// link there is resolved before the check; a successful open for writing is checked once
// more through its descriptor, so that a race with the resolution cannot hide an escape.
#undef _FORTIFY_SOURCE  // the calls are defined here, not as inline checks of the headers
#include "fswatch.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzzutil.h"

// What a watched call stands for: the sanitizer's interceptor (__interceptor_<name>, weak:
// absent without a sanitizer), else the next definition after the harness's (the C
// library's). Real_<name>() returns it.
#define FSWATCH_REAL(ret, name, ...)                                                 \
  extern "C" ret __interceptor_##name(__VA_ARGS__) __attribute__((weak));            \
  namespace {                                                                        \
  using name##_t = ret (*)(__VA_ARGS__);                                             \
  name##_t Real_##name() {                                                           \
    static const name##_t real = [] {                                                \
      if (__interceptor_##name) return &__interceptor_##name;                        \
      const name##_t next = reinterpret_cast<name##_t>(dlsym(RTLD_NEXT, #name));     \
      if (!next) vexa_fuzz::Fail("the watch finds no function to stand for", #name); \
      return next;                                                                   \
    }();                                                                             \
    return real;                                                                     \
  }                                                                                  \
  }

// Each line declares the weak sanitizer interceptor for one call and a Real_ accessor that finds
// its target once and keeps it in a function-local static, so dlsym runs only on the first call of
// each kind. Every definition below passes its call on through its own Real_, so a call defined
// here needs a line in this list. The variadic ones (open, openat, ioctl, syscall) keep their
// "..." so that the pointer type matches the function they stand for.
FSWATCH_REAL(int, open, const char*, int, ...)
FSWATCH_REAL(int, open64, const char*, int, ...)
FSWATCH_REAL(int, openat, int, const char*, int, ...)
FSWATCH_REAL(int, openat64, int, const char*, int, ...)
FSWATCH_REAL(int, __open_2, const char*, int)
FSWATCH_REAL(int, __open64_2, const char*, int)
FSWATCH_REAL(int, __openat_2, int, const char*, int)
FSWATCH_REAL(int, __openat64_2, int, const char*, int)
FSWATCH_REAL(int, creat, const char*, mode_t)
FSWATCH_REAL(int, creat64, const char*, mode_t)
FSWATCH_REAL(FILE*, fopen, const char*, const char*)
FSWATCH_REAL(FILE*, fopen64, const char*, const char*)
FSWATCH_REAL(FILE*, freopen, const char*, const char*, FILE*)
FSWATCH_REAL(FILE*, freopen64, const char*, const char*, FILE*)
FSWATCH_REAL(int, mkstemp, char*)
FSWATCH_REAL(int, mkstemp64, char*)
FSWATCH_REAL(int, mkostemp, char*, int)
FSWATCH_REAL(int, mkostemp64, char*, int)
FSWATCH_REAL(int, mkstemps, char*, int)
FSWATCH_REAL(int, mkstemps64, char*, int)
FSWATCH_REAL(int, mkostemps, char*, int, int)
FSWATCH_REAL(int, mkostemps64, char*, int, int)
FSWATCH_REAL(char*, mkdtemp, char*)
FSWATCH_REAL(FILE*, tmpfile)
FSWATCH_REAL(FILE*, tmpfile64)
FSWATCH_REAL(int, mkdir, const char*, mode_t)
FSWATCH_REAL(int, mkdirat, int, const char*, mode_t)
FSWATCH_REAL(int, mknod, const char*, mode_t, dev_t)
FSWATCH_REAL(int, mknodat, int, const char*, mode_t, dev_t)
FSWATCH_REAL(int, mkfifo, const char*, mode_t)
FSWATCH_REAL(int, mkfifoat, int, const char*, mode_t)
FSWATCH_REAL(int, symlink, const char*, const char*)
FSWATCH_REAL(int, symlinkat, const char*, int, const char*)
FSWATCH_REAL(int, link, const char*, const char*)
FSWATCH_REAL(int, linkat, int, const char*, int, const char*, int)
FSWATCH_REAL(int, rename, const char*, const char*)
FSWATCH_REAL(int, renameat, int, const char*, int, const char*)
FSWATCH_REAL(int, renameat2, int, const char*, int, const char*, unsigned)
FSWATCH_REAL(int, unlink, const char*)
FSWATCH_REAL(int, unlinkat, int, const char*, int)
FSWATCH_REAL(int, remove, const char*)
FSWATCH_REAL(int, rmdir, const char*)
FSWATCH_REAL(int, chmod, const char*, mode_t)
FSWATCH_REAL(int, lchmod, const char*, mode_t)
FSWATCH_REAL(int, fchmod, int, mode_t)
FSWATCH_REAL(int, fchmodat, int, const char*, mode_t, int)
FSWATCH_REAL(int, chown, const char*, uid_t, gid_t)
FSWATCH_REAL(int, lchown, const char*, uid_t, gid_t)
FSWATCH_REAL(int, fchown, int, uid_t, gid_t)
FSWATCH_REAL(int, fchownat, int, const char*, uid_t, gid_t, int)
FSWATCH_REAL(int, utime, const char*, const struct utimbuf*)
FSWATCH_REAL(int, utimes, const char*, const struct timeval*)
FSWATCH_REAL(int, lutimes, const char*, const struct timeval*)
FSWATCH_REAL(int, futimes, int, const struct timeval*)
FSWATCH_REAL(int, futimesat, int, const char*, const struct timeval*)
FSWATCH_REAL(int, utimensat, int, const char*, const struct timespec*, int)
FSWATCH_REAL(int, futimens, int, const struct timespec*)
FSWATCH_REAL(int, setxattr, const char*, const char*, const void*, size_t, int)
FSWATCH_REAL(int, lsetxattr, const char*, const char*, const void*, size_t, int)
FSWATCH_REAL(int, fsetxattr, int, const char*, const void*, size_t, int)
FSWATCH_REAL(int, removexattr, const char*, const char*)
FSWATCH_REAL(int, lremovexattr, const char*, const char*)
FSWATCH_REAL(int, fremovexattr, int, const char*)
FSWATCH_REAL(int, truncate, const char*, off_t)
FSWATCH_REAL(int, truncate64, const char*, off64_t)
FSWATCH_REAL(int, ftruncate, int, off_t)
FSWATCH_REAL(int, ftruncate64, int, off64_t)
FSWATCH_REAL(int, fallocate, int, int, off_t, off_t)
FSWATCH_REAL(int, fallocate64, int, int, off64_t, off64_t)
FSWATCH_REAL(int, posix_fallocate, int, off_t, off_t)
FSWATCH_REAL(int, posix_fallocate64, int, off64_t, off64_t)
FSWATCH_REAL(ssize_t, write, int, const void*, size_t)
FSWATCH_REAL(ssize_t, pwrite, int, const void*, size_t, off_t)
FSWATCH_REAL(ssize_t, pwrite64, int, const void*, size_t, off64_t)
FSWATCH_REAL(ssize_t, writev, int, const struct iovec*, int)
FSWATCH_REAL(ssize_t, pwritev, int, const struct iovec*, int, off_t)
FSWATCH_REAL(ssize_t, pwritev64, int, const struct iovec*, int, off64_t)
FSWATCH_REAL(ssize_t, pwritev2, int, const struct iovec*, int, off_t, int)
FSWATCH_REAL(ssize_t, pwritev64v2, int, const struct iovec*, int, off64_t, int)
FSWATCH_REAL(ssize_t, copy_file_range, int, off64_t*, int, off64_t*, size_t, unsigned)
FSWATCH_REAL(ssize_t, sendfile, int, int, off_t*, size_t)
FSWATCH_REAL(ssize_t, sendfile64, int, int, off64_t*, size_t)
FSWATCH_REAL(ssize_t, splice, int, off64_t*, int, off64_t*, size_t, unsigned)
FSWATCH_REAL(void*, mmap, void*, size_t, int, int, int, off_t)
FSWATCH_REAL(void*, mmap64, void*, size_t, int, int, int, off64_t)
FSWATCH_REAL(int, ioctl, int, unsigned long, ...)
FSWATCH_REAL(long, syscall, long, ...)
FSWATCH_REAL(int, bind, int, const struct sockaddr*, socklen_t)

namespace vexa_fuzz {
namespace {

// While false, every check returns at once, so the harness's own setup before WatchBegin passes
// unchecked. WatchBegin sets it; WatchEnd and Escape clear it.
bool armed = false;
// Compared as path prefixes with the real paths that Resolve and FdPath produce, so an entry
// holding a symbolic link or a trailing slash matches nothing below it.
std::vector<std::string> allowedDirs;
// The files on the standard descriptors when the watch began (a harness's log): writes to
// them are not changes of the restore's.
std::vector<std::pair<dev_t, ino_t>> standardFiles;
// The file that answers what is written to it (WatchServe).
std::string servedPath;
// Null means no file is served: Answer then returns at once.
std::string (*serve)(std::string_view request) = nullptr;

// The path a descriptor stands for; nullopt for sockets, pipes and the like.
std::optional<std::string> FdPath(int fd) {
  // Large enough for "/proc/self/fd/" followed by any int.
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX + 1];
  // readlink does not terminate the text, so only its count n is used, and the PATH_MAX cap leaves
  // the extra byte unused.
  const ssize_t n = readlink(link, target, PATH_MAX);
  // A closed or invalid descriptor has no link: nothing to check.
  if (n <= 0) return std::nullopt;
  std::string path(target, size_t(n));
  // Sockets and pipes read as "socket:[...]" or "pipe:[...]", with no leading slash, and count as
  // no path.
  if (path.empty() || path[0] != '/') return std::nullopt;
  // The kernel appends this to the link of an unlinked file. Stripping it lets an open temporary
  // or O_TMPFILE file be compared by its directory, e.g. "/w/out/x (deleted)" becomes "/w/out/x".
  static const std::string kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  return path;
}

// "/a/b" gives "/a", "/a" gives "/" (the slash is at 0), and a path without a slash gives "/".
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
  // The hop limit is the kernel's own limit on links followed in one lookup; each hop follows one
  // link at the final component.
  for (int hops = 0; hops < 40; ++hops) {
    while (rest.size() > 1 && rest.back() == '/') rest.pop_back();
    // Also reached when the only slash is stripped away; an empty path on AT_FDCWD names no file.
    if (rest.empty()) {
      // The descriptor itself (an empty path with AT_EMPTY_PATH).
      if (base == AT_FDCWD) return std::nullopt;
      return FdPath(base);
    }
    // Splits at the last slash: "a/b/c" gives "a/b" and "c"; "c" gives "." and "c"; "/c" gives "/"
    // and "c".
    const size_t slash = rest.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : rest.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? rest : rest.substr(slash + 1);
    // O_PATH needs no read permission on the directory and lets the kernel resolve every component
    // but the last, links included, relative to base. It goes straight to the real openat, not to
    // the definition below.
    const int fd = Real_openat()(base, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The directory's canonical path, as /proc reports it.
    const std::optional<std::string> real = FdPath(fd);
    close(fd);
    if (!real) return std::nullopt;
    std::string target;
    // "." names the directory itself.
    if (leaf == "." || leaf == "/") {
      target = *real;
    } else if (leaf == "..") {
      // For a real directory "/w/out", ".." gives "/w".
      target = Parent(*real);
    } else {
      // Avoids a double slash at the root: "/" joined with "x" gives "/x".
      target = (*real == "/" ? "" : *real) + "/" + leaf;
    }
    // Without following, a link at the leaf is itself what the call changes.
    if (!follow) return target;
    struct stat st;
    // A missing leaf (a file about to be made) or one that is not a link is where the call acts.
    if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    char link[PATH_MAX + 1];
    const ssize_t n = readlink(target.c_str(), link, PATH_MAX);
    if (n <= 0) return target;
    // The link's text becomes the next path. A relative text is taken from the link's real
    // directory, and base moves to AT_FDCWD because the path is now absolute. Example: "/w/out/l"
    // holding "../x" becomes "/w/out/../x", which the next hop splits into "/w/out/.." (opened as
    // "/w") and "x", giving "/w/x".
    rest.assign(link, size_t(n));
    if (rest[0] != '/') rest = (*real == "/" ? "" : *real) + "/" + rest;
    base = AT_FDCWD;
  }
  // Forty hops without reaching a non-link.
  return std::nullopt;  // a loop of links: the call fails with ELOOP
}

// Stops the harness: the watch goes off first, so that the fuzzer can keep the input
// wherever its crash inputs go.
[[noreturn]] void Escape(const char* what, const std::string& detail) {
  // Cleared before Fail so that whatever Fail writes (a report, the crash input) is not checked
  // again and cannot stop the harness a second time.
  armed = false;
  Fail(what, detail);
}

// Exact match or prefix followed by '/': "/w/out" allows "/w/out/a" but not "/w/outside".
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
  // An unresolvable place passes, since the real call cannot reach it either.
  if (where && !Allowed(*where))
    Escape("file system changed outside the output directory",
           std::string(call) + " " + *where + " (given as " + (path ? path : "(null)") + ")");
}

void CheckFd(const char* call, int fd) {
  if (!armed) return;
  // A descriptor with no path (socket, pipe) passes.
  const std::optional<std::string> where = FdPath(fd);
  if (where && !Allowed(*where))
    Escape("file system changed outside the output directory",
           std::string(call) + " on a descriptor of " + *where);
}

// A write through `fd` changes a file that may lie outside (a regular file, not one on the
// standard descriptors when the watch began).
void CheckWrite(const char* call, int fd) {
  if (!armed) return;
  struct stat st;
  // Only regular files are looked at: terminals, pipes and sockets carry no file content to
  // protect.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Matched by device and inode, not by path, so a log renamed or reached by another name is still
  // recognised.
  for (const auto& [dev, ino] : standardFiles)
    if (st.st_dev == dev && st.st_ino == ino) return;
  CheckFd(call, fd);
}

// A temporary file made from a template: its directory must be allowed.
void CheckTemplate(const char* call, const char* pattern) { Check(call, AT_FDCWD, pattern, false); }

// An empty or null path (the headers declare some as never null; callers still pass them).
bool Empty(const char* path) { return path && !*path; }
// Used where a null path makes the call act on the descriptor itself (futimesat, utimensat).
bool Null(const char* path) { return path == nullptr; }

bool Writes(int flags) {
  // A read-only open changes the file only with O_CREAT or O_TRUNC: O_RDONLY alone gives false, so
  // plain reads are never checked; O_RDONLY|O_TRUNC gives true.
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

bool FollowsAtOpen(int flags) {
  // O_CREAT|O_EXCL fails on an existing link rather than following it, so then the leaf itself is
  // the place: O_WRONLY|O_CREAT follows, O_WRONLY|O_CREAT|O_EXCL does not.
  return (flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
}

// O_TMPFILE holds several bits, O_DIRECTORY among them, so it is matched whole; otherwise an open
// with O_DIRECTORY alone would count as creating and read a mode argument that was never passed.
bool Creates(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

template <typename Open>
int CheckedOpen(const char* call, int dirFd, const char* path, int flags, Open open) {
  // Decided once, before the open, so that the check after it covers the same calls as the check
  // before.
  const bool writes = armed && Writes(flags);
  if (writes) Check(call, dirFd, path, FollowsAtOpen(flags));
  const int fd = open();
  // The check through the new descriptor sees the file actually opened, which catches a link
  // swapped in between Resolve and the open.
  if (writes && fd >= 0) CheckFd(call, fd);
  return fd;
}

FILE* CheckedFopen(const char* call, const char* path, const char* mode,
                   FILE* (*open)(const char*, const char*)) {
  // Any of 'w', 'a' or '+' in the mode writes: "r" is not checked, "r+" is. The name is followed,
  // as fopen does.
  const bool writes = armed && mode && strpbrk(mode, "wa+") != nullptr;
  if (writes) Check(call, AT_FDCWD, path, true);
  FILE* const f = open(path, mode);
  if (writes && f) CheckFd(call, fileno(f));
  return f;
}

// While the watch is on, device nodes are refused: a fuzzed stream must not make a node of
// a real disk and then write into it.
bool RefusedNode(mode_t mode) {
  // A device node is refused with EPERM before the real call; the path check runs first, so an
  // outside path still stops the harness.
  if (!armed || !(S_ISBLK(mode) || S_ISCHR(mode))) return false;
  errno = EPERM;
  return true;
}

// The served file answers a write at its start: it then holds the answer alone.
void Answer(int fd, const void* buffer, size_t size, off_t offset) {
  // Only a write at offset 0 to the served path answers; the write callers pass it on only when
  // every byte was written.
  if (!serve || offset != 0 || servedPath.empty()) return;
  const std::optional<std::string> where = FdPath(fd);
  if (!where || *where != servedPath) return;
  // The reply replaces the whole file. The truncate and the write go to the real functions, so
  // this write neither answers itself again nor is checked a second time.
  const std::string reply = serve(std::string_view(static_cast<const char*>(buffer), size));
  if (Real_ftruncate()(fd, 0) != 0 ||
      Real_pwrite()(fd, reply.data(), reply.size(), 0) != ssize_t(reply.size()))
    Fail("the served file cannot answer", servedPath);
}

}  // namespace

// Replaces the allowed list of any earlier watch; the served file is kept.
void WatchBegin(std::vector<std::string> allowed) {
  allowedDirs = std::move(allowed);
  standardFiles.clear();
  // A standard descriptor on a regular file (output sent to a file) is recorded so that later
  // writes to it are not taken as changes outside.
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
      standardFiles.emplace_back(st.st_dev, st.st_ino);
  }
  // Armed last, once both lists are ready.
  armed = true;
}

// The lists stay as they are; the served file keeps answering, since Answer does not look at
// armed.
void WatchEnd() { armed = false; }

// Takes effect whether or not the watch is on, and stays until the next call replaces it.
void WatchServe(std::string path, std::string (*answer)(std::string_view request)) {
  servedPath = std::move(path);
  serve = answer;
}

}  // namespace vexa_fuzz

using vexa_fuzz::Check;
using vexa_fuzz::CheckedFopen;
using vexa_fuzz::CheckedOpen;
using vexa_fuzz::CheckFd;
using vexa_fuzz::CheckTemplate;
using vexa_fuzz::CheckWrite;

extern "C" {

// The mode argument of an open that creates (the callers pass it only then).
#define FSWATCH_OPEN_MODE(flags, mode)             \
  mode_t mode = 0;                                 \
  if (vexa_fuzz::Creates(flags)) {                 \
    va_list args;                                  \
    va_start(args, flags);                         \
    mode = static_cast<mode_t>(va_arg(args, int)); \
    va_end(args);                                  \
  }

int open(const char* path, int flags, ...) {
  // The mode is read from the variable arguments only when the flags create, and is passed on as 0
  // otherwise.
  FSWATCH_OPEN_MODE(flags, mode);
  return CheckedOpen("open", AT_FDCWD, path, flags, [&] { return Real_open()(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  FSWATCH_OPEN_MODE(flags, mode);
  return CheckedOpen("open64", AT_FDCWD, path, flags,
                     [&] { return Real_open64()(path, flags, mode); });
}

int openat(int dirFd, const char* path, int flags, ...) {
  FSWATCH_OPEN_MODE(flags, mode);
  return CheckedOpen("openat", dirFd, path, flags,
                     [&] { return Real_openat()(dirFd, path, flags, mode); });
}

int openat64(int dirFd, const char* path, int flags, ...) {
  FSWATCH_OPEN_MODE(flags, mode);
  return CheckedOpen("openat64", dirFd, path, flags,
                     [&] { return Real_openat64()(dirFd, path, flags, mode); });
}

// The fortified opens (no mode: they never create).
int __open_2(const char* path, int flags) {
  // Fortified code calls these forms for opens without O_CREAT, so a write check arises only from
  // the access mode or O_TRUNC.
  return CheckedOpen("__open_2", AT_FDCWD, path, flags,
                     [&] { return Real___open_2()(path, flags); });
}

int __open64_2(const char* path, int flags) {
  return CheckedOpen("__open64_2", AT_FDCWD, path, flags,
                     [&] { return Real___open64_2()(path, flags); });
}

int __openat_2(int dirFd, const char* path, int flags) {
  return CheckedOpen("__openat_2", dirFd, path, flags,
                     [&] { return Real___openat_2()(dirFd, path, flags); });
}

int __openat64_2(int dirFd, const char* path, int flags) {
  return CheckedOpen("__openat64_2", dirFd, path, flags,
                     [&] { return Real___openat64_2()(dirFd, path, flags); });
}

int creat(const char* path, mode_t mode) {
  // Checked as the open that creat is, so it counts as writing and follows a link at the name.
  return CheckedOpen("creat", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC,
                     [&] { return Real_creat()(path, mode); });
}

int creat64(const char* path, mode_t mode) {
  return CheckedOpen("creat64", AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC,
                     [&] { return Real_creat64()(path, mode); });
}

FILE* fopen(const char* path, const char* mode) {
  // fopen and fopen64 share one check; only the function passed on differs.
  return CheckedFopen("fopen", path, mode, Real_fopen());
}

FILE* fopen64(const char* path, const char* mode) {
  return CheckedFopen("fopen64", path, mode, Real_fopen64());
}

FILE* freopen(const char* path, const char* mode, FILE* stream) {
  // A null path reopens the stream's own file in a new mode, so nothing is resolved before; the
  // descriptor is checked only for a named file.
  if (path) Check("freopen", AT_FDCWD, path, true);
  FILE* const f = Real_freopen()(path, mode, stream);
  if (f && path) CheckFd("freopen", fileno(f));
  return f;
}

FILE* freopen64(const char* path, const char* mode, FILE* stream) {
  if (path) Check("freopen64", AT_FDCWD, path, true);
  FILE* const f = Real_freopen64()(path, mode, stream);
  if (f && path) CheckFd("freopen64", fileno(f));
  return f;
}

// The template is checked before the call (its directory, since the XXXXXX name does not exist
// yet) and the descriptor after, once the name is known.
#define FSWATCH_TEMPORARY(name, call) \
  CheckTemplate(#name, pattern);      \
  const int fd = call;                \
  if (fd >= 0) CheckFd(#name, fd);    \
  return fd;

int mkstemp(char* pattern) { FSWATCH_TEMPORARY(mkstemp, Real_mkstemp()(pattern)) }
int mkstemp64(char* pattern) { FSWATCH_TEMPORARY(mkstemp64, Real_mkstemp64()(pattern)) }
int mkostemp(char* pattern, int flags) {
  FSWATCH_TEMPORARY(mkostemp, Real_mkostemp()(pattern, flags))
}
int mkostemp64(char* pattern, int flags) {
  FSWATCH_TEMPORARY(mkostemp64, Real_mkostemp64()(pattern, flags))
}
int mkstemps(char* pattern, int suffix) {
  FSWATCH_TEMPORARY(mkstemps, Real_mkstemps()(pattern, suffix))
}
int mkstemps64(char* pattern, int suffix) {
  FSWATCH_TEMPORARY(mkstemps64, Real_mkstemps64()(pattern, suffix))
}
int mkostemps(char* pattern, int suffix, int flags) {
  FSWATCH_TEMPORARY(mkostemps, Real_mkostemps()(pattern, suffix, flags))
}
int mkostemps64(char* pattern, int suffix, int flags) {
  FSWATCH_TEMPORARY(mkostemps64, Real_mkostemps64()(pattern, suffix, flags))
}

char* mkdtemp(char* pattern) {
  // No descriptor comes back, so only the template's directory is checked.
  CheckTemplate("mkdtemp", pattern);
  return Real_mkdtemp()(pattern);
}

// An unnamed file in the system's temporary directory: a change outside while watched.
FILE* tmpfile(void) {
  // There is no name to check beforehand; the descriptor's path, with " (deleted)" stripped, shows
  // the directory the file was made in.
  FILE* const f = Real_tmpfile()();
  if (f) CheckFd("tmpfile", fileno(f));
  return f;
}

FILE* tmpfile64(void) {
  FILE* const f = Real_tmpfile64()();
  if (f) CheckFd("tmpfile64", fileno(f));
  return f;
}

int mkdir(const char* path, mode_t mode) {
  // mkdir does not follow a link at its final component, so the leaf is checked as it stands.
  Check("mkdir", AT_FDCWD, path, false);
  return Real_mkdir()(path, mode);
}

int mkdirat(int dirFd, const char* path, mode_t mode) {
  Check("mkdirat", dirFd, path, false);
  return Real_mkdirat()(dirFd, path, mode);
}

int mknod(const char* path, mode_t mode, dev_t dev) {
  Check("mknod", AT_FDCWD, path, false);
  // Checked before the refusal, so a node outside the allowed directories stops the harness rather
  // than returning EPERM.
  if (vexa_fuzz::RefusedNode(mode)) return -1;
  return Real_mknod()(path, mode, dev);
}

int mknodat(int dirFd, const char* path, mode_t mode, dev_t dev) {
  Check("mknodat", dirFd, path, false);
  if (vexa_fuzz::RefusedNode(mode)) return -1;
  return Real_mknodat()(dirFd, path, mode, dev);
}

int mkfifo(const char* path, mode_t mode) {
  Check("mkfifo", AT_FDCWD, path, false);
  return Real_mkfifo()(path, mode);
}

int mkfifoat(int dirFd, const char* path, mode_t mode) {
  Check("mkfifoat", dirFd, path, false);
  return Real_mkfifoat()(dirFd, path, mode);
}

int symlink(const char* target, const char* path) {
  // Only the link's own place is checked; the target is text stored in the link and is not
  // touched.
  Check("symlink", AT_FDCWD, path, false);
  return Real_symlink()(target, path);
}

int symlinkat(const char* target, int dirFd, const char* path) {
  Check("symlinkat", dirFd, path, false);
  return Real_symlinkat()(target, dirFd, path);
}

int link(const char* oldPath, const char* newPath) {
  // The old name too: a link to a file outside would let its data be written from inside.
  Check("link (old name)", AT_FDCWD, oldPath, false);
  Check("link", AT_FDCWD, newPath, false);
  return Real_link()(oldPath, newPath);
}

int linkat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath, int flags) {
  // With AT_EMPTY_PATH and an empty old name, the file linked is the one behind oldDirFd;
  // otherwise the old name is followed only with AT_SYMLINK_FOLLOW, as linkat does.
  if ((flags & AT_EMPTY_PATH) && vexa_fuzz::Empty(oldPath))
    CheckFd("linkat (old descriptor)", oldDirFd);
  else
    Check("linkat (old name)", oldDirFd, oldPath, (flags & AT_SYMLINK_FOLLOW) != 0);
  Check("linkat", newDirFd, newPath, false);
  return Real_linkat()(oldDirFd, oldPath, newDirFd, newPath, flags);
}

int rename(const char* oldPath, const char* newPath) {
  // Both names: moving a file out of the allowed tree changes it as much as moving one in.
  Check("rename (old name)", AT_FDCWD, oldPath, false);
  Check("rename", AT_FDCWD, newPath, false);
  return Real_rename()(oldPath, newPath);
}

int renameat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath) {
  Check("renameat (old name)", oldDirFd, oldPath, false);
  Check("renameat", newDirFd, newPath, false);
  return Real_renameat()(oldDirFd, oldPath, newDirFd, newPath);
}

int renameat2(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath,
              unsigned flags) {
  Check("renameat2 (old name)", oldDirFd, oldPath, false);
  Check("renameat2", newDirFd, newPath, false);
  return Real_renameat2()(oldDirFd, oldPath, newDirFd, newPath, flags);
}

int unlink(const char* path) {
  Check("unlink", AT_FDCWD, path, false);
  return Real_unlink()(path);
}

int unlinkat(int dirFd, const char* path, int flags) {
  // AT_REMOVEDIR does not change where the call acts, so the flags are not looked at.
  Check("unlinkat", dirFd, path, false);
  return Real_unlinkat()(dirFd, path, flags);
}

int remove(const char* path) {
  Check("remove", AT_FDCWD, path, false);
  return Real_remove()(path);
}

int rmdir(const char* path) {
  Check("rmdir", AT_FDCWD, path, false);
  return Real_rmdir()(path);
}

int chmod(const char* path, mode_t mode) {
  // chmod follows a link at the name; lchmod and fchmodat with AT_SYMLINK_NOFOLLOW change the link
  // itself.
  Check("chmod", AT_FDCWD, path, true);
  return Real_chmod()(path, mode);
}

int lchmod(const char* path, mode_t mode) {
  Check("lchmod", AT_FDCWD, path, false);
  return Real_lchmod()(path, mode);
}

int fchmod(int fd, mode_t mode) {
  // Checked by the descriptor's path, whatever kind of file it is.
  CheckFd("fchmod", fd);
  return Real_fchmod()(fd, mode);
}

int fchmodat(int dirFd, const char* path, mode_t mode, int flags) {
  Check("fchmodat", dirFd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0);
  return Real_fchmodat()(dirFd, path, mode, flags);
}

int chown(const char* path, uid_t uid, gid_t gid) {
  Check("chown", AT_FDCWD, path, true);
  return Real_chown()(path, uid, gid);
}

int lchown(const char* path, uid_t uid, gid_t gid) {
  Check("lchown", AT_FDCWD, path, false);
  return Real_lchown()(path, uid, gid);
}

int fchown(int fd, uid_t uid, gid_t gid) {
  CheckFd("fchown", fd);
  return Real_fchown()(fd, uid, gid);
}

int fchownat(int dirFd, const char* path, uid_t uid, gid_t gid, int flags) {
  // As in linkat, an empty path with AT_EMPTY_PATH acts on the descriptor itself.
  if ((flags & AT_EMPTY_PATH) && vexa_fuzz::Empty(path))
    CheckFd("fchownat", dirFd);
  else
    Check("fchownat", dirFd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0);
  return Real_fchownat()(dirFd, path, uid, gid, flags);
}

int utime(const char* path, const struct utimbuf* times) {
  // utime and utimes follow a link at the name; lutimes changes the link.
  Check("utime", AT_FDCWD, path, true);
  return Real_utime()(path, times);
}

int utimes(const char* path, const struct timeval times[2]) {
  Check("utimes", AT_FDCWD, path, true);
  return Real_utimes()(path, times);
}

int lutimes(const char* path, const struct timeval times[2]) {
  Check("lutimes", AT_FDCWD, path, false);
  return Real_lutimes()(path, times);
}

int futimes(int fd, const struct timeval times[2]) {
  CheckFd("futimes", fd);
  return Real_futimes()(fd, times);
}

int futimesat(int dirFd, const char* path, const struct timeval times[2]) {
  if (vexa_fuzz::Null(path))
    CheckFd("futimesat", dirFd);
  else
    Check("futimesat", dirFd, path, true);
  return Real_futimesat()(dirFd, path, times);
}

int utimensat(int dirFd, const char* path, const struct timespec times[2], int flags) {
  // A null path acts on dirFd itself; an empty path goes through Check, where Resolve reads the
  // descriptor's own path.
  if (vexa_fuzz::Null(path))
    CheckFd("utimensat", dirFd);
  else
    Check("utimensat", dirFd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0);
  return Real_utimensat()(dirFd, path, times, flags);
}

int futimens(int fd, const struct timespec times[2]) {
  CheckFd("futimens", fd);
  return Real_futimens()(fd, times);
}

int setxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  // The xattr calls follow the name like chmod; their l forms change the link.
  Check("setxattr", AT_FDCWD, path, true);
  return Real_setxattr()(path, name, value, size, flags);
}

int lsetxattr(const char* path, const char* name, const void* value, size_t size, int flags) {
  Check("lsetxattr", AT_FDCWD, path, false);
  return Real_lsetxattr()(path, name, value, size, flags);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  CheckFd("fsetxattr", fd);
  return Real_fsetxattr()(fd, name, value, size, flags);
}

int removexattr(const char* path, const char* name) {
  Check("removexattr", AT_FDCWD, path, true);
  return Real_removexattr()(path, name);
}

int lremovexattr(const char* path, const char* name) {
  Check("lremovexattr", AT_FDCWD, path, false);
  return Real_lremovexattr()(path, name);
}

int fremovexattr(int fd, const char* name) {
  CheckFd("fremovexattr", fd);
  return Real_fremovexattr()(fd, name);
}

int truncate(const char* path, off_t length) {
  // truncate follows the name, as the kernel does.
  Check("truncate", AT_FDCWD, path, true);
  return Real_truncate()(path, length);
}

int truncate64(const char* path, off64_t length) {
  Check("truncate64", AT_FDCWD, path, true);
  return Real_truncate64()(path, length);
}

int ftruncate(int fd, off_t length) {
  // Unlike the writes below, the descriptor forms of truncate and allocate use CheckFd, so
  // standard files and non-regular files are checked by path too.
  CheckFd("ftruncate", fd);
  return Real_ftruncate()(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  CheckFd("ftruncate64", fd);
  return Real_ftruncate64()(fd, length);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  CheckFd("fallocate", fd);
  return Real_fallocate()(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off64_t offset, off64_t length) {
  CheckFd("fallocate64", fd);
  return Real_fallocate64()(fd, mode, offset, length);
}

int posix_fallocate(int fd, off_t offset, off_t length) {
  CheckFd("posix_fallocate", fd);
  return Real_posix_fallocate()(fd, offset, length);
}

int posix_fallocate64(int fd, off64_t offset, off64_t length) {
  CheckFd("posix_fallocate64", fd);
  return Real_posix_fallocate64()(fd, offset, length);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  // Checked before writing: a write to a regular file outside the allowed tree stops the harness
  // before any byte lands.
  CheckWrite("write", fd);
  return Real_write()(fd, buffer, size);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  CheckWrite("pwrite", fd);
  const ssize_t n = Real_pwrite()(fd, buffer, size, offset);
  // Only a complete write answers; a short write leaves the served file as it is.
  if (n == ssize_t(size)) vexa_fuzz::Answer(fd, buffer, size, offset);
  return n;
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
  CheckWrite("pwrite64", fd);
  const ssize_t n = Real_pwrite64()(fd, buffer, size, offset);
  if (n == ssize_t(size)) vexa_fuzz::Answer(fd, buffer, size, offset);
  return n;
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
  // The vector and splice forms are checked like write but never answer for the served file.
  CheckWrite("writev", fd);
  return Real_writev()(fd, pieces, count);
}

ssize_t pwritev(int fd, const struct iovec* pieces, int count, off_t offset) {
  CheckWrite("pwritev", fd);
  return Real_pwritev()(fd, pieces, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec* pieces, int count, off64_t offset) {
  CheckWrite("pwritev64", fd);
  return Real_pwritev64()(fd, pieces, count, offset);
}

ssize_t pwritev2(int fd, const struct iovec* pieces, int count, off_t offset, int flags) {
  CheckWrite("pwritev2", fd);
  return Real_pwritev2()(fd, pieces, count, offset, flags);
}

ssize_t pwritev64v2(int fd, const struct iovec* pieces, int count, off64_t offset, int flags) {
  CheckWrite("pwritev64v2", fd);
  return Real_pwritev64v2()(fd, pieces, count, offset, flags);
}

ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t size,
                        unsigned flags) {
  // Only the destination is changed, so only out is checked.
  CheckWrite("copy_file_range", out);
  return Real_copy_file_range()(in, inOffset, out, outOffset, size, flags);
}

ssize_t sendfile(int out, int in, off_t* offset, size_t size) {
  CheckWrite("sendfile", out);
  return Real_sendfile()(out, in, offset, size);
}

ssize_t sendfile64(int out, int in, off64_t* offset, size_t size) {
  CheckWrite("sendfile64", out);
  return Real_sendfile64()(out, in, offset, size);
}

ssize_t splice(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t size,
               unsigned flags) {
  CheckWrite("splice", out);
  return Real_splice()(in, inOffset, out, outOffset, size, flags);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  // Only a shared, writable mapping of a file can change it; private, read-only and anonymous (fd
  // -1) mappings pass.
  if (fd >= 0 && (protection & PROT_WRITE) && (flags & MAP_SHARED)) CheckWrite("mmap", fd);
  return Real_mmap()(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) {
  if (fd >= 0 && (protection & PROT_WRITE) && (flags & MAP_SHARED)) CheckWrite("mmap64", fd);
  return Real_mmap64()(address, length, protection, flags, fd, offset);
}

// The requests that change a file's flags or project attributes; any other request (a
// size, a terminal's settings) changes no file.
int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  // One pointer-sized argument is read and passed on, for every request, whether it takes one or
  // none.
  void* const arg = va_arg(args, void*);
  va_end(args);
  // Only these two requests are checked, by the descriptor's path.
  if (request == FS_IOC_SETFLAGS || request == FS_IOC_FSSETXATTR) CheckFd("ioctl", fd);
  return Real_ioctl()(fd, request, arg);
}

// A local socket bound to a path makes a file there (an abstract one, no file, is not looked
// at; nor are other families).
int bind(int fd, const struct sockaddr* address, socklen_t length) {
  // The length must reach past the family field for a path to exist at all.
  if (vexa_fuzz::armed && address && address->sa_family == AF_UNIX &&
      length > offsetof(struct sockaddr_un, sun_path)) {
    const auto* const un = reinterpret_cast<const struct sockaddr_un*>(address);
    const size_t room = length - offsetof(struct sockaddr_un, sun_path);
    // strnlen bounded by room reads a name that is not terminated within the given length; an
    // abstract name begins with '\0' and so comes out empty.
    const std::string path(un->sun_path, strnlen(un->sun_path, room));
    if (!path.empty()) Check("bind", AT_FDCWD, path.c_str(), false);
  }
  return Real_bind()(fd, address, length);
}

// System calls made by number: openat2 is an open like the others; the ones that change no
// file (a wait on a futex, random bytes, a process's own ids, a process descriptor) pass;
// any other number is one the watch does not know, which stops the harness while it is on
// (it may change anything).
long syscall(long number, ...) {
  // Five arguments at most (what the registers hold: the product makes no call with six).
  va_list args;
  va_start(args, number);
  long a[6] = {};
  // a[5] stays zero: six values are always passed on, the last one never read from the caller.
  for (int i = 0; i < 5; ++i) a[i] = va_arg(args, long);
  va_end(args);
  if (vexa_fuzz::armed && number == SYS_openat2) {
    const int dirFd = static_cast<int>(a[0]);
    const char* const path = reinterpret_cast<const char*>(a[1]);
    // open_how carries the flags in a 64-bit field; only their low bits are kept for the tests
    // below.
    const auto* const how = reinterpret_cast<const struct open_how*>(a[2]);
    // Without an open_how the flags count as 0, which neither writes nor is checked.
    const int flags = how ? static_cast<int>(how->flags) : 0;
    const bool writes = vexa_fuzz::Writes(flags);
    // RESOLVE_NO_SYMLINKS makes the kernel refuse links anywhere in the path, so the final
    // component is checked unfollowed.
    const bool follows =
        vexa_fuzz::FollowsAtOpen(flags) && !(how && (how->resolve & RESOLVE_NO_SYMLINKS));
    if (writes) Check("openat2", dirFd, path, follows);
    const long fd = Real_syscall()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    // As with the other opens, the new descriptor is checked to catch a link changed during the
    // call.
    if (writes && fd >= 0) CheckFd("openat2", static_cast<int>(fd));
    return fd;
  }
  // While the watch is off, every number passes, listed or not.
  switch (number) {
    case SYS_futex:
    case SYS_getrandom:
    case SYS_gettid:
    case SYS_getpid:
    case SYS_pidfd_open:
      break;
    default:
      if (vexa_fuzz::armed)
        vexa_fuzz::Escape("a system call the watch does not know", std::to_string(number));
  }
  return Real_syscall()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // extern "C"
