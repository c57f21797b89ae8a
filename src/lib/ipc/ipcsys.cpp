// The IPC library's seam to the operating system (see ipcsys.h): the default members of
// ipcSysOps, the SIGPIPE-safe write and the monotonic clock used by every time limit.
// Called by ipc.cpp, ipcwait.cpp and ipchost.cpp only; tests swap single members.
// Rules: nothing here marks errors or traces; callers interpret errno. A write costs one
// system call while SIGPIPE is ignored by the library or the descriptor is a socket.
#include "ipc/ipcsys.h"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <climits>

#include "cmn/cmnsig.h"
#include "cmn/cmnsrc.h"

CMN_SOURCE_ID("lib/ipc/ipcsys.cpp");

namespace {

void SleepMs(long milliseconds) {
  if (milliseconds <= 0) return;
  struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void SleepUs(int64_t microseconds) {
  if (microseconds <= 0) return;
  struct timespec left = {time_t(microseconds / 1000000), long(microseconds % 1000000) * 1000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

constexpr IpcSysOps kDefaultOps = {
    ::read,       ::write,       ::poll,  ::getaddrinfo, ::freeaddrinfo,
    ::getifaddrs, ::freeifaddrs, SleepMs, SleepUs,       ::writev,
};

// 1 while IpcIgnoreSigPipe's SIG_IGN is in force (the process is single-threaded).
int sigPipeIgnored = 0;

// `write` with SIGPIPE ignored for the duration of the call, the previous action put back.
template <class Write>
ssize_t Guarded(Write write) {
  struct sigaction ignore = {};
  struct sigaction previous = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  const bool swapped = sigaction(SIGPIPE, &ignore, &previous) == 0;
  const ssize_t written = write();
  if (swapped) {
    const int saved = errno;
    sigaction(SIGPIPE, &previous, nullptr);
    errno = saved;
  }
  return written;
}

ssize_t GuardedWrite(int fd, const void* buf, size_t count) {
  return Guarded([&] { return ipcSysOps.write(fd, buf, count); });
}

}  // namespace

extern "C" {

IpcSysOps ipcSysOps = kDefaultOps;

void IpcSysOpsReset(void) { ipcSysOps = kDefaultOps; }

ssize_t IpcSysWriteNoSigPipe(int fd, const void* buf, size_t count, int isSocket) {
  if (isSocket && ipcSysOps.write == kDefaultOps.write) {
    const ssize_t sent = ::send(fd, buf, count, MSG_NOSIGNAL);
    // A socket handle may wrap a descriptor that is no socket (attached by a caller).
    if (sent >= 0 || errno != ENOTSOCK) return sent;
  }
  if (sigPipeIgnored) return ipcSysOps.write(fd, buf, count);
  return GuardedWrite(fd, buf, count);
}

ssize_t IpcSysWritevNoSigPipe(int fd, const struct iovec* pieces, int count, int isSocket) {
  if (ipcSysOps.writev == kDefaultOps.writev && ipcSysOps.write != kDefaultOps.write) {
    for (int i = 0; i < count; ++i)
      if (pieces[i].iov_len > 0)
        return IpcSysWriteNoSigPipe(fd, pieces[i].iov_base, pieces[i].iov_len, isSocket);
    return 0;
  }
  if (isSocket && ipcSysOps.writev == kDefaultOps.writev) {
    struct msghdr m = {};
    m.msg_iov = const_cast<struct iovec*>(pieces);
    m.msg_iovlen = size_t(count);
    const ssize_t sent = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (sent >= 0 || errno != ENOTSOCK) return sent;
  }
  if (sigPipeIgnored) return ipcSysOps.writev(fd, pieces, count);
  return Guarded([&] { return ipcSysOps.writev(fd, pieces, count); });
}

void IpcSysSetSigPipeIgnored(int ignored) { sigPipeIgnored = ignored ? 1 : 0; }

int64_t IpcSysNowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int IpcSysPollTimeout(int64_t milliseconds) {
  if (milliseconds < 0) return -1;
  return milliseconds > INT_MAX ? INT_MAX : int(milliseconds);
}

int IpcSysPollOrSignal(struct pollfd* fds, nfds_t count, int timeoutMs) {
  const int wake = CmnTermSignalFd();
  const int64_t deadline = timeoutMs >= 0 ? IpcSysNowMs() + timeoutMs : -1;
  int timeout = timeoutMs;
  for (;;) {
    if (CmnTermSignalPending() != 0) {
      errno = EINTR;
      return -1;
    }
    nfds_t n = count;
    if (wake >= 0) fds[n++] = {wake, POLLIN, 0};
    const int rc = ipcSysOps.poll(fds, n, timeout);
    if (rc < 0 && errno == EINTR && CmnTermSignalPending() != 0) return -1;
    if (rc <= 0 || wake < 0 || fds[count].revents == 0) return rc;
    if (CmnTermSignalPending() != 0) {
      errno = EINTR;
      return -1;
    }
    // A wake-up without a signal of this process's own: emptied (the signal itself is only
    // ever looked at above, so one that comes meanwhile is still seen), and the wait goes on.
    char sink[64];
    while (read(wake, sink, sizeof sink) > 0) {
    }
    if (rc > 1) return rc - 1;
    if (deadline >= 0) {
      const int64_t left = deadline - IpcSysNowMs();
      if (left <= 0) return 0;
      timeout = IpcSysPollTimeout(left);
    }
  }
}

}  // extern "C"
