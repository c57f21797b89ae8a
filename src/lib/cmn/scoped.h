// Scope holders the modules use inside a function, for what does not outlive the call: a
// descriptor closed at the end of the scope, and errno kept across the reporting calls that
// follow a failure. Closing never changes errno. C++ only; nothing here is part of a
// documented interface.
#pragma once

#include <errno.h>
#include <unistd.h>

// Sets errno back to `value` (by default errno as it was) when the scope ends.
class CmnErrnoKeeper {
 public:
  CmnErrnoKeeper() : value_(errno) {}
  explicit CmnErrnoKeeper(int value) : value_(value) {}
  ~CmnErrnoKeeper() { errno = value_; }
  CmnErrnoKeeper(const CmnErrnoKeeper&) = delete;
  CmnErrnoKeeper& operator=(const CmnErrnoKeeper&) = delete;

 private:
  const int value_;
};

// A descriptor closed when the scope ends, unless released.
class CmnScopedFd {
 public:
  explicit CmnScopedFd(int fd = -1) : fd_(fd) {}
  ~CmnScopedFd() { Reset(); }
  CmnScopedFd(const CmnScopedFd&) = delete;
  CmnScopedFd& operator=(const CmnScopedFd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes the descriptor held (errno kept) and holds `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      const int err = errno;
      close(fd_);
      errno = err;
    }
    fd_ = fd;
  }
  // The descriptor, no longer held.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};
