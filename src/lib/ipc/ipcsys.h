// The IPC library's one seam to the operating system: the calls that tests need to fault
// (short reads and writes, EINTR, resolver answers, interface lists, pauses) go through
// ipcSysOps. Product code never changes it; a test replaces single members and puts the
// defaults back with IpcSysOpsReset. It stays apart from the disk agents' seam (daOs,
// da/dacmn/daos.h) because this library sits below the agents in the layering: it links
// without them, and the agents' table lives above it.
#pragma once

#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

extern "C" {

typedef struct IpcSysOps {
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  int (*poll)(struct pollfd* fds, nfds_t count, int timeoutMs);
  int (*getaddrinfo)(const char* node, const char* service, const struct addrinfo* hints,
                     struct addrinfo** result);
  void (*freeaddrinfo)(struct addrinfo* result);
  int (*getifaddrs)(struct ifaddrs** result);
  void (*freeifaddrs)(struct ifaddrs* list);
  void (*sleepMs)(long milliseconds);
  // The network-load throttle's pause after a write (microsecond resolution).
  void (*sleepUs)(int64_t microseconds);
  ssize_t (*writev)(int fd, const struct iovec* pieces, int count);
} IpcSysOps;

extern IpcSysOps ipcSysOps;

void IpcSysOpsReset(void);
// write() that never raises SIGPIPE; a closed peer fails with EPIPE. A socket (isSocket
// nonzero) is written with send(MSG_NOSIGNAL). Otherwise, while the library's own
// IpcIgnoreSigPipe is in force, the write runs as it is; else SIGPIPE is ignored for the
// duration of the call and the previous action put back. A test's own write member of
// ipcSysOps takes every call, sockets included.
ssize_t IpcSysWriteNoSigPipe(int fd, const void* buf, size_t count, int isSocket);
// The same for `count` pieces written with one call (writev; a socket: sendmsg with
// MSG_NOSIGNAL). A test's own write member (while writev is the default) takes the first
// piece that is not empty instead, so that its faults apply here too.
ssize_t IpcSysWritevNoSigPipe(int fd, const struct iovec* pieces, int count, int isSocket);
// Records whether SIGPIPE is ignored by IpcIgnoreSigPipe (1) or not known to be (0).
// Only IpcIgnoreSigPipe and IpcEnableSigPipe call it: code that changes SIGPIPE itself
// after IpcInit must put the ignored action back before the next IPC write.
void IpcSysSetSigPipeIgnored(int ignored);
// Milliseconds of a monotonic clock.
int64_t IpcSysNowMs(void);
// A poll() time-out for `seconds` (negative: none), clamped to what poll() accepts.
int IpcSysPollTimeout(int64_t milliseconds);

// Room a poll set leaves after its own descriptors for IpcSysPollOrSignal's one.
enum { IPC_SYS_POLL_EXTRA = 1 };

// poll() (through ipcSysOps) over the `count` descriptors of `fds` that a termination
// signal ends: with one pending it returns -1 with errno EINTR without waiting, and one
// that arrives during the wait, or came just before it, ends the wait the same way (the
// process's wake-up descriptor is watched in fds[count], which the caller leaves free). A
// time limit of timeoutMs (negative: none) holds for the whole call. Otherwise as poll().
int IpcSysPollOrSignal(struct pollfd* fds, nfds_t count, int timeoutMs);

}  // extern "C"
