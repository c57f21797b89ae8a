// IPC connections, handle table and packet framing (see ipc.h): the per-process instance
// IpcInstancePtd (registry slot 5) with its table of IpcHandleEntry records, listening,
// connecting, attaching inherited sockets, closing, the blocking and time-limited packet
// send and receive, the network-load throttle and the SIGPIPE/SIGINT handling.
// Every agent, network child and buffer manager calls in here; ipcwait.cpp and ipcshm.cpp
// work on the same entries. Rules: a length word from a peer is checked against the bound
// before anything is allocated or read; an interrupted call is made again unless a
// termination signal is pending (CmnRetryInterrupted), then it fails with 3037; OS calls that
// tests fault go through ipcSysOps;
// every read of a transfer goes through ipcI_read, which serves the handle's read-ahead first.
#include "ipc/ipc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "cmn/cmninit.h"
#include "cmn/cmnsig.h"
#include "cmn/cmnsrc.h"
#include "cmn/ctxreg.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/safemem.h"
#include "ipc/ipchost.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcsys.h"
#include "ipc/ipcwait.h"

// Keeps a per-process table of connection handles and moves length-prefixed packets over the
// sockets or pipes behind them. IpcInit creates the instance that every other call looks up, and
// IpcFindEmptyIpcHandle and IpcReleaseIpcHandle hand out and take back slots of its table. The
// connect, accept and attach calls fill a slot with descriptors. Sending writes a four-byte
// network-order length word and the payload through ipcI_sendPacket, which pauses after each write
// to stay within the set network load; receiving reads the word and then the payload through
// ipcI_receivePacket and ipcI_read. A time limit is kept by making the descriptor non-blocking for
// one transfer and polling whenever it would block, and IpcExit or the registered exit hook closes
// every handle and frees the instance.
CMN_SOURCE_ID("lib/ipc/ipc.cpp");

namespace {

// Trace levels passed to DBG_PLAIN: errors, progress notes and per-step detail.
enum {
  kLevelError = 5,
  kLevelInfo = 12,
  kLevelDetail = 20,
};

constexpr int kListenBacklog = 32;
// Bandwidth unit used when KZ2IPCNETBANDW is unset or not positive; IpcDecreaseLoad turns 100 into
// 1024 * 1024 * 0.1 * 100 = 10485760 bytes per second.
constexpr int kDefaultBandwidthUnit = 100;
// Defaults for IpcShutdownAndCloseConnection: flag 1 shuts the write side, and each piece the peer
// still sends must arrive within 60 seconds.
constexpr int kDefaultShutdownFlags = 1;
constexpr int kDefaultShutdownSeconds = 60;
// Bound on the whole drain after a write-side shutdown; KZ2SHUTDOWNDRAINMAX overrides it.
constexpr int kDefaultDrainLimitSeconds = 300;
// Size of the stack buffer into which late data is read and thrown away during a drain.
constexpr int kDiscardPiece = 2048;

// Describes the instance block to the context registry: its size, with IpcInstanceCleanup as its
// cleanup function.
const CmnContextDescriptor ipcInstanceDescriptor = {
    "IpcInstance", nullptr, sizeof(IpcInstancePtd), nullptr, IpcInstanceCleanup, nullptr,
};

// A signal disposition replaced here, kept so that it can be put back; saved is false while
// nothing is held.
struct SavedAction {
  bool saved;
  struct sigaction action;
};

// Process-wide rather than per instance, so they outlive IpcExit: the exit hook is registered only
// once, and the SIGPIPE and SIGINT actions saved first are the ones restored.
SavedAction sigPipeSaved;
SavedAction sigIntSaved;
IpcSigIntrCallback sigIntCallback;
bool atExitRegistered;

// The instance from the registry: null before IpcInit, and null again after ExitInstance frees it.
IpcInstancePtd* Instance() {
  return static_cast<IpcInstancePtd*>(CmnGetContextEx(pcmnMasterContext, CMN_CTX_IPC));
}

// An interrupted call is made again unless a termination signal ends the run.
bool Retrying() { return CmnRetryInterrupted() != 0; }

// Records an error with this source's id; the level defaults to major.
void Mark(int code, int sysErrno, const char* function, int level = ERH_LEVEL_MAJOR) {
  ErhMarkM(code, sysErrno, function, level, rcsId, __LINE__);
}

// An error the caller had pending stays; our own marks below it can be cleared again.
struct ErrorScope {
  // Whether an error was already marked when the scope was made. Clear then leaves the error state
  // alone, so the caller's first error is the one reported.
  bool pendingBefore = ErhErrno() != 0;
  void Clear() const {
    if (!pendingBefore && ErhErrno() != 0) ERH_CLEAR();
  }
};

// The entry of h without marking anything; null when h is not in use.
IpcHandleEntry* PeekEntry(int h) {
  IpcInstancePtd* const inst = Instance();
  if (!inst || h < 0 || h >= IPC_MAX_HANDLES) return nullptr;
  return inst->IpcHandleTable[h];
}

// IpcGetEntry with the caller's name in the traces.
IpcHandleEntry* Entry(int h, const char* function) {
  IpcInstancePtd* const inst = Instance();
  if (!inst) {
    DBG_PLAIN(kLevelError, "%s: EIPCNOTINIT", function);
    Mark(IPC_ENOTINIT, 0, function);
    return nullptr;
  }
  if (h < 0 || h >= IPC_MAX_HANDLES) {
    DBG_PLAIN(kLevelError, "%s: IpcHandle %d out of range (0..%d)", function, h,
              IPC_MAX_HANDLES - 1);
    Mark(IPC_EBADHANDLE, 0, function);
    // A bad handle becomes the instance's last event. IpcSetEvent stores handle -1, and
    // lastEventHandle is then overwritten with the bad number so callers can see which one failed.
    IpcSetEvent(-1, IPC_FAIL_EVENT);
    inst->lastEventHandle = h;
    return nullptr;
  }
  IpcHandleEntry* const e = inst->IpcHandleTable[h];
  if (!e) {
    DBG_PLAIN(kLevelError, "%s: IpcHandle %d referenced but is not in use", function, h);
    Mark(IPC_EBADHANDLE, 0, function);
    IpcSetEvent(-1, IPC_FAIL_EVENT);
    inst->lastEventHandle = h;
    return nullptr;
  }
  return e;
}

// Like Entry, for calls that need only the instance.
IpcInstancePtd* RequireInstance(const char* function) {
  IpcInstancePtd* const inst = Instance();
  if (!inst) {
    DBG_PLAIN(kLevelError, "%s: EIPCNOTINIT", function);
    Mark(IPC_ENOTINIT, 0, function);
  }
  return inst;
}

// Puts a descriptor into non-blocking mode for one time-limited transfer and back
// afterwards. A descriptor that is already non-blocking (flag 2, or found so) is left.
class NonBlockingScope {
 public:
  NonBlockingScope(const IpcHandleEntry* e, int fd, int seconds) : fd_(fd) {
    // Nothing changes without a time limit (seconds ≤ 0), without a descriptor, or for an entry
    // flagged non-blocking.
    if (seconds <= 0 || fd < 0 || (e->flags & IPC_FLAG_NONBLOCKING)) return;
    const int flags = fcntl(fd, F_GETFL);
    // A descriptor already found non-blocking is also left alone, so the destructor only undoes a
    // switch made here.
    if (flags == -1 || (flags & O_NONBLOCK)) return;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
      DBG_PLAIN(kLevelDetail, "IPC: descriptor %d stays blocking (errno %d), no time limit", fd,
                errno);
      return;
    }
    flags_ = flags;
    switched_ = true;
  }
  ~NonBlockingScope() {
    if (!switched_) return;
    // errno is kept across the restore so the caller still sees why the transfer failed.
    const int saved = errno;
    fcntl(fd_, F_SETFL, flags_);
    errno = saved;
  }
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;

 private:
  int fd_;
  int flags_ = 0;
  bool switched_ = false;
};

// Waits until fd is ready for `events` or the deadline passes (deadline < 0: no limit).
// 1 ready, 0 time limit, -1 poll failed (errno set). A termination signal ends the wait
// (EINTR) unless it is one of the ending steps of a connection (`ending`), which are
// bounded and run while the agent ends for that very signal.
int WaitReady(int fd, short events, int64_t deadline, bool ending = false) {
  for (;;) {
    int timeout = -1;
    if (deadline >= 0) {
      // The remaining time is worked out again on each pass, so retries after EINTR do not stretch
      // the limit; e.g. with a deadline of now + 5000 ms and 1200 ms already spent, 3800 ms are
      // left.
      const int64_t left = deadline - IpcSysNowMs();
      if (left <= 0) return 0;
      timeout = IpcSysPollTimeout(left);
    }
    struct pollfd p[1 + IPC_SYS_POLL_EXTRA] = {{fd, events, 0}};
    const int rc = ending ? ipcSysOps.poll(p, 1, timeout) : IpcSysPollOrSignal(p, 1, timeout);
    if (rc > 0) return 1;
    if (rc == 0) {
      // With no deadline, a zero return just waits again.
      if (deadline < 0) continue;
      return 0;
    }
    // An interrupted poll is retried unless a termination signal is pending. Otherwise it returns
    // -1 with errno EINTR, which callers mark as IPC_EINTR.
    if (errno == EINTR && Retrying()) continue;
    return -1;
  }
}

int64_t DeadlineFor(int seconds) {
  // 5 seconds give now + 5000 ms; 0 or a negative count gives -1, which WaitReady treats as no
  // limit.
  return seconds > 0 ? IpcSysNowMs() + int64_t(seconds) * 1000 : -1;
}

void DumpHeader(const unsigned char* word) {
  // Printed when a length word fails the bound, to show what arrived.
  DBG_PLAIN(kLevelError, "header bytes: %02x %02x %02x %02x", word[0], word[1], word[2], word[3]);
}

// Ends a text received into a message buffer that has room after the payload, so that a
// peer's unterminated text cannot run into older bytes of the buffer.
void TerminateReceived(StrMsg* msg, uint32_t n) {
  if (!msg || !msg->buf) return;
  // Up to two zero bytes go after the payload, each only where buildSize leaves room; e.g. n 10
  // with buildSize 11 sets only buf[10].
  if (msg->buildSize > n) msg->buf[n] = '\0';
  if (msg->buildSize > n + 1) msg->buf[n + 1] = '\0';
}

// The length word is big-endian on the wire; memcpy avoids an unaligned read.
uint32_t LengthOf(const unsigned char* word) {
  uint32_t n;
  memcpy(&n, word, sizeof n);
  return ntohl(n);
}

// Reads the payload of a packet whose length word was n. 1 done, 0 peer closed, -1 error.
int ReceivePayload(int h, IpcHandleEntry* e, int fd, const unsigned char* word, void* buf, int size,
                   int seconds, const char* function) {
  const uint32_t n = LengthOf(word);
  // dynBufMax caps every length taken from a peer before anything is allocated.
  const int64_t bound = dynBufMax;
  if (buf) {
    // A caller buffer takes the payload only when it is at least n bytes; a negative size never
    // fits. An empty payload needs no read.
    if (size >= 0 && int64_t(n) <= int64_t(size)) {
      if (n == 0) return 1;
      const int r = ipcI_receivePacket(h, fd, buf, int(n), seconds, 0);
      // ipcI_receivePacket returns n on success, which is folded into 1.
      return r < 1 ? r : 1;
    }
    // Two messages for the same failure: a length within the bound means the buffer was too small,
    // while a longer one means the header itself cannot be right.
    if (int64_t(n) <= bound) {
      DBG_PLAIN(kLevelError,
                "[%s] buffer (%i bytes) too small to receive data (%i bytes) => fail with ERROR",
                function, size, int(n));
    } else {
      DBG_PLAIN(kLevelError, "[%s] invalid IPC packet header (%i) => fail with ERROR", function,
                int(n));
      DumpHeader(word);
    }
    Mark(IPC_EPACKETLEN, 0, function);
    return -1;
  }
  StrMsg* const msg = e->recvMsg;
  // Without a caller buffer, the payload goes into recvMsg after DynBufChkSizeL grows it. A
  // missing message, a length beyond the bound or a failed grow all fail as a bad header.
  if (!msg || int64_t(n) > bound || DynBufChkSizeL(msg, int64_t(n), DYNBUF_RECEIVE) < 0 ||
      !msg->buf) {
    DBG_PLAIN(kLevelError, "[%s] invalid IPC packet header (%i) => fail with ERROR", function,
              int(n));
    DumpHeader(word);
    Mark(IPC_EPACKETLEN, 0, function);
    return -1;
  }
  if (n > 0) {
    const int r = ipcI_receivePacket(h, fd, msg->buf, int(n), seconds, 0);
    if (r < 1) return r;
  }
  TerminateReceived(msg, n);
  return 1;
}

// One whole packet into buf or recvMsg. The payload length, 0 with *closed set when the
// peer closed, -1 on error.
int ReceiveOne(int h, IpcHandleEntry* e, void* buf, int size, int seconds, bool* closed,
               const char* function) {
  *closed = false;
  // Pipes and sockets keep their read descriptor in different fields; IpcEntryReadFd picks by
  // type.
  const int fd = IpcEntryReadFd(e);
  if (fd < 0) {
    DBG_PLAIN(kLevelError, "[%s] IpcHandle %d has no read descriptor", function, h);
    Mark(IPC_ENOTSOCKET, 0, function);
    return -1;
  }
  // Held for the whole packet so the word and the payload share one mode, which is restored when
  // the function returns.
  const NonBlockingScope mode(e, fd, seconds);
  unsigned char word[4];
  // The four-byte word comes first; 0 here means the peer closed before the packet began.
  const int r = ipcI_receivePacket(h, fd, word, 4, seconds, 0);
  if (r < 1) {
    *closed = r == 0;
    return r;
  }
  const int p = ReceivePayload(h, e, fd, word, buf, size, seconds, function);
  if (p < 1) {
    *closed = p == 0;
    return p;
  }
  // Returns the payload length without the word; e.g. a word of 00 00 00 0a returns 10.
  return int(LengthOf(word));
}

// Hands out the held (peeked) packet.
int TakePeeked(IpcHandleEntry* e, void* buf, int size, bool keep, const char* function) {
  // The held packet lives in recvMsg and its length in peekLength, both set by ipc_peekDataEx.
  const int n = e->peekLength;
  // With no buffer, only the length is returned, and the packet is still given up unless keep is
  // set.
  if (buf) {
    if (n > size) {
      DBG_PLAIN(kLevelError,
                "[%s] buffer (%i bytes) too small to receive data (%i bytes) => fail with ERROR",
                function, size, n);
      Mark(IPC_EPACKETLEN, 0, function);
      return -1;
    }
    if (n > 0) {
      if (!e->recvMsg || !e->recvMsg->buf) {
        Mark(IPC_EINTERNAL, 0, function);
        return -1;
      }
      memcpy(buf, e->recvMsg->buf, size_t(n));
    }
  }
  // keep is true for a peek, so the next receive returns the same packet again.
  if (!keep) e->flags &= ~IPC_FLAG_PEEKED;
  return n;
}

// Frees the handle's messages except the two kept ones; a message in both slots is deleted once,
// through sendMsg. Both slots end null, so the caller must set them again or free the entry.
void DeleteMessages(IpcHandleEntry* e, const StrMsg* keepA, const StrMsg* keepB) {
  if (e->recvMsg && e->recvMsg != e->sendMsg && e->recvMsg != keepA && e->recvMsg != keepB)
    StrMsgDelete(&e->recvMsg);
  if (e->sendMsg && e->sendMsg != keepA && e->sendMsg != keepB) StrMsgDelete(&e->sendMsg);
  e->recvMsg = nullptr;
  e->sendMsg = nullptr;
}

// Ignores negative numbers and close errors.
void CloseQuietly(int fd) {
  if (fd >= 0) close(fd);
}

// peerText gets the dotted address, or an empty text when it cannot be formatted.
void FillPeerText(IpcHandleEntry* e, const struct sockaddr_in& in) {
  e->peerAddr = in;
  if (!inet_ntop(AF_INET, &in.sin_addr, e->peerText, sizeof e->peerText)) e->peerText[0] = '\0';
}

// The first address of this host's own name, looked up once per process.
bool OwnAddress(struct in_addr* address) {
  static int state = 0;  // 0 not yet, 1 known, -1 failed
  static struct in_addr own;
  if (state == 0) {
    // Set to failed before the look-up, so a failure is not retried on every call.
    state = -1;
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) == 0) {
      // Marks from the look-up are dropped; a failure only means this host's address stays
      // unknown.
      const ErrorScope scope;
      const struct hostent* const entry = IpcGetHostByName(name, 10, 1);
      if (entry && entry->h_addrtype == AF_INET && entry->h_length == 4 && entry->h_addr_list &&
          entry->h_addr_list[0]) {
        memcpy(&own, entry->h_addr_list[0], sizeof own);
        state = 1;
      }
      scope.Clear();
    }
  }
  if (state == 1) *address = own;
  return state == 1;
}

// SIGINT: only async-signal-safe calls here. The descriptors are closed (not freed: the
// heap may be in use by the interrupted code), then the callback decides.
void OnSigInt(int signal) {
  static const char kText[] = "IPC - SIGINT caught! Exiting...\n";
  // Writes straight to descriptor 2 because stdio calls are not async-signal-safe; the result does
  // not matter.
  const ssize_t ignored = write(2, kText, sizeof kText - 1);
  (void)ignored;
  IpcInstancePtd* const inst = Instance();
  if (inst) {
    // Only slots below highWater are visited. The descriptors are set to -1 so a later close in
    // the normal path cannot hit a reused number.
    for (int h = 0; h < inst->highWater && h < IPC_MAX_HANDLES; ++h) {
      IpcHandleEntry* const e = inst->IpcHandleTable[h];
      if (!e) continue;
      if (e->type == IPC_TYPE_SOCKET) {
        CloseQuietly(e->readFd);
        if (e->writeFd != e->readFd) CloseQuietly(e->writeFd);
        e->readFd = e->writeFd = -1;
      } else if (e->type == IPC_TYPE_PIPE) {
        CloseQuietly(e->pipeReadFd);
        CloseQuietly(e->pipeWriteFd);
        e->pipeReadFd = e->pipeWriteFd = -1;
      }
    }
    CloseQuietly(inst->listenSocket);
    inst->listenSocket = -1;
  }
  const IpcSigIntrCallback callback = sigIntCallback;
  // With no callback, or a nonzero return from it, the process ends at once with status 1 and runs
  // no exit hooks. A zero return lets the program go on.
  if (!callback || callback(signal) != 0) _exit(1);
}

// complain is false for the exit hook, which may run after IpcExit has already freed the instance.
int ExitInstance(bool complain) {
  IpcInstancePtd* const inst = Instance();
  if (!inst) {
    if (complain) DBG_PLAIN(kLevelInfo, "IpcExit: IPC is not initialised");
    return 0;
  }
  // SIGPIPE gets its old action back before the connections are closed.
  IpcEnableSigPipe();
  for (int h = 0; h < inst->highWater && h < IPC_MAX_HANDLES; ++h) {
    if (!inst->IpcHandleTable[h]) continue;
    // Each close runs under its own scope, so a failure on one handle neither stops the loop nor
    // leaves marks behind when none were pending.
    const ErrorScope scope;
    IpcCloseConnection(h);
    // A close that failed before releasing leaves the slot taken, so it is released here.
    if (inst->IpcHandleTable[h]) IpcReleaseIpcHandle(h);
    scope.Clear();
  }
  CloseQuietly(inst->listenSocket);
  inst->listenSocket = -1;
  // After this, Instance() returns null and IpcInit can create a new instance.
  CmnFreeContextEx(pcmnMasterContext, CMN_CTX_IPC);
  return 0;
}

// Closes the socket of a socket handle and releases the handle.
int CloseSocketAndRelease(int h, IpcHandleEntry* e, const char* function) {
  // Only readFd is closed; handles made by IpcConnectToProcess carry the same number in writeFd.
  int result = 0;
  if (e->readFd >= 0 && close(e->readFd) != 0) {
    Mark(IPC_ECLOSE, errno, function, ERH_LEVEL_WARNING);
    result = -1;
  }
  e->readFd = -1;
  // The handle is released even when close failed; the result still reports the failure.
  IpcReleaseIpcHandle(h);
  return result;
}

// Frees a segment this handle created, detaches a borrowed one.
int ReleaseShmem(int h, IpcHandleEntry* e) {
  // A handle without an attached segment has nothing to release.
  if (!e->shmAttached) return 0;
  return e->shmOwner ? IpcFreeShmem(h) : IpcDetachShmem(h);
}

}  // namespace

extern "C" {

// ---- Life cycle ------------------------------------------------------------------------

int IpcInit(void) {
  // A second call keeps the existing instance and its handles.
  if (Instance()) return 0;
  IpcInstancePtd* const inst =
      static_cast<IpcInstancePtd*>(CmnCreateContextEx(&ipcInstanceDescriptor, CMN_CTX_IPC));
  if (!inst) {
    Mark(ERH_NO_MEMORY, ENOMEM, "IpcInit");
    return -1;
  }
  inst->inUse = 0;
  inst->highWater = 0;
  inst->listenPort = IPC_NO_LISTEN_PORT;
  inst->listenSocket = -1;
  inst->lastEvent = IPC_NO_EVENT;
  inst->lastEventHandle = -1;
  inst->lastHandle = 0;
  // netLoad 1.0 means no throttling; IpcSetMaxNetLoad(0.0) replaces it only when KZ2IPCNETLOADMAX
  // gives a percent in 1..100.
  inst->netLoad = 1.0;
  IpcSetMaxNetLoad(0.0);
  int unit = kDefaultBandwidthUnit;
  EnvReadInt("KZ2IPCNETBANDW", &unit);
  // A zero or negative unit from the environment falls back to 100.
  inst->bandwidthUnit = unit > 0 ? unit : kDefaultBandwidthUnit;
  // Writes to a closed peer then fail with EPIPE instead of ending the process.
  IpcIgnoreSigPipe();
  if (!atExitRegistered) {
    // Registered once per process, even across IpcExit and a new IpcInit, because the flag is
    // static.
    CmnSetAtAxit(IpcAtExit);
    atExitRegistered = true;
  }
  DBG_PLAIN(kLevelInfo, "IpcInit: done (netLoad %f, bandwidth unit %d)", inst->netLoad,
            inst->bandwidthUnit);
  return 0;
}

int IpcExit(void) { return ExitInstance(true); }

void IpcAtExit(void) { ExitInstance(false); }

int IpcIsInitialized(void) { return Instance() ? 1 : 0; }

IpcInstancePtd* IpcMyInstance(void) { return Instance(); }

// Cleanup function of the instance descriptor: closes only readFd and frees each entry without the
// shutdown or shared-memory steps of IpcCloseConnection.
void IpcInstanceCleanup(void* block) {
  IpcInstancePtd* const inst = static_cast<IpcInstancePtd*>(block);
  if (!inst) return;
  for (IpcHandleEntry*& e : inst->IpcHandleTable) {
    if (!e) continue;
    CloseQuietly(e->readFd);
    DeleteMessages(e, nullptr, nullptr);
    if (e->aheadBuf) SAFE_FREE(e->aheadBuf);
    SAFE_FREE(e);
    e = nullptr;
  }
  inst->inUse = 0;
  inst->highWater = 0;
  CloseQuietly(inst->listenSocket);
  inst->listenSocket = -1;
  inst->listenPort = IPC_NO_LISTEN_PORT;
}

// ---- Handle table ----------------------------------------------------------------------

int IpcFindEmptyIpcHandle(void) {
  IpcInstancePtd* const inst = RequireInstance("IpcFindEmptyIpcHandle");
  if (!inst) return -1;
  // Slots are taken lowest first; e.g. with 0 and 1 used and 2 free, 2 is returned and highWater
  // becomes 3 if it was lower.
  for (int h = 0; h < IPC_MAX_HANDLES; ++h) {
    if (inst->IpcHandleTable[h]) continue;
    IpcHandleEntry* const e = static_cast<IpcHandleEntry*>(SAFE_CALLOC(1, sizeof(IpcHandleEntry)));
    if (!e) return -1;
    e->type = IPC_TYPE_UNSET;
    // -1 means not yet known; IpcHandleIsLocal fills it in on first use.
    e->localState = -1;
    // Both directions start on the shared global message until IpcSetStrMsg or IpcSetAsyncDynBuf
    // gives the handle its own.
    e->sendMsg = e->recvMsg = StrMsgGetGlobal();
    e->readFd = e->writeFd = -1;
    e->pipeA[0] = e->pipeA[1] = e->pipeB[0] = e->pipeB[1] = -1;
    e->pipeReadFd = e->pipeWriteFd = -1;
    e->selReadFd = e->selWriteFd = -1;
    e->shmId = -1;
    inst->IpcHandleTable[h] = e;
    ++inst->inUse;
    if (inst->highWater < h + 1) inst->highWater = h + 1;
    return h;
  }
  DBG_PLAIN(kLevelError, "%s: IpcHandleTable is full (%d)", "IpcFindEmptyIpcHandle",
            IPC_MAX_HANDLES);
  Mark(IPC_ETABLEFULL, 0, "IpcFindEmptyIpcHandle");
  IpcSetEvent(-1, IPC_FAIL_EVENT);
  return -1;
}

int IpcReleaseIpcHandle(int h) {
  IpcHandleEntry* e = Entry(h, "IpcReleaseIpcHandle");
  if (!e) return -1;
  IpcInstancePtd* const inst = Instance();
  // Resets the instance's last event to none, recorded against h.
  IpcSetEvent(h, IPC_NO_EVENT);
  DeleteMessages(e, nullptr, nullptr);
  if (e->aheadBuf) SAFE_FREE(e->aheadBuf);
  SAFE_FREE(e);
  inst->IpcHandleTable[h] = nullptr;
  --inst->inUse;
  // highWater drops past every free slot below it; e.g. with 0 and 3 used (highWater 4), releasing
  // 3 leaves highWater 1.
  if (h == inst->highWater - 1) {
    while (inst->highWater > 0 && !inst->IpcHandleTable[inst->highWater - 1]) --inst->highWater;
  }
  return 0;
}

IpcHandleEntry* IpcGetEntry(int h) { return Entry(h, "IpcGetEntry"); }

// Handles of unset type have no descriptor and give -1.
int IpcEntryReadFd(const IpcHandleEntry* e) {
  if (e->type == IPC_TYPE_PIPE) return e->pipeReadFd;
  if (e->type == IPC_TYPE_SOCKET) return e->readFd;
  return -1;
}

int IpcEntryWriteFd(const IpcHandleEntry* e) {
  if (e->type == IPC_TYPE_PIPE) return e->pipeWriteFd;
  if (e->type == IPC_TYPE_SOCKET) return e->writeFd;
  return -1;
}

// Uses PeekEntry, so testing a free handle marks no error and raises no event.
int IpcTestIpcHandle(int h) { return PeekEntry(h) ? 0 : -1; }

int IpcGetReadSocket(int h) {
  const IpcHandleEntry* const e = Entry(h, "IpcGetReadSocket");
  return e ? e->readFd : -1;
}

int IpcGetWriteSocket(int h) {
  const IpcHandleEntry* const e = Entry(h, "IpcGetWriteSocket");
  return e ? e->writeFd : -1;
}

const char* IpcGetConnectionIP(int h) {
  const IpcHandleEntry* const e = Entry(h, "IpcGetConnectionIP");
  return e ? e->peerText : nullptr;
}

int IpcGetListenPort(void) {
  const IpcInstancePtd* const inst = Instance();
  return inst ? int(inst->listenPort) : int(IPC_NO_LISTEN_PORT);
}

int IpcGetListenSocket(void) {
  const IpcInstancePtd* const inst = Instance();
  return inst ? inst->listenSocket : -1;
}

int IpcGetLastIncomingHandle(void) {
  const IpcInstancePtd* const inst = Instance();
  return inst ? inst->lastHandle : -1;
}

int IpcSetEntryFlag(int h, int bits) {
  IpcHandleEntry* const e = Entry(h, "IpcSetEntryFlag");
  if (!e) return -1;
  e->flags |= bits;
  return 0;
}

int IpcClearEntryFlag(int h, int bits) {
  IpcHandleEntry* const e = Entry(h, "IpcClearEntryFlag");
  if (!e) return -1;
  e->flags &= ~bits;
  return 0;
}

void IpcSetEvent(int h, int kind) {
  IpcInstancePtd* const inst = Instance();
  if (!inst) return;
  inst->lastEvent = kind;
  inst->lastEventHandle = h;
  // Handle -1 records an instance-level event only.
  if (h == -1) return;
  IpcHandleEntry* const e = PeekEntry(h);
  if (e) e->handleEvent = kind;
}

int IpcGetLastIpcEvent(void) {
  const IpcInstancePtd* const inst = Instance();
  return inst ? inst->lastEvent : IPC_FAIL_EVENT;
}

int IpcGetLastIpcHandleEvent(int h) {
  const IpcHandleEntry* const e = Entry(h, "IpcGetLastIpcHandleEvent");
  return e ? e->handleEvent : IPC_FAIL_EVENT;
}

StrMsg* IpcGetStrMsg(int h) {
  IpcHandleEntry* const e = Entry(h, "IpcGetStrMsg");
  if (!e) return nullptr;
  // A nonzero sendState means a send is under way on this handle, so its message may be neither
  // handed out nor replaced.
  if (e->sendState != 0) {
    Mark(IPC_ESENDPENDING, 0, "IpcGetStrMsg");
    return nullptr;
  }
  return e->sendMsg;
}

StrMsg* IpcGetReceiveStrMsg(int h) {
  IpcHandleEntry* const e = Entry(h, "IpcGetReceiveStrMsg");
  if (!e) return nullptr;
  if (e->recvState != 0) {
    Mark(IPC_ERECVPENDING, 0, "IpcGetReceiveStrMsg");
    return nullptr;
  }
  return e->recvMsg;
}

int IpcSetStrMsg(int h, StrMsg* send, StrMsg* recv) {
  IpcHandleEntry* const e = Entry(h, "IpcSetStrMsg");
  if (!e) return -1;
  if (e->sendState != 0) {
    Mark(IPC_ESENDPENDING, 0, "IpcSetStrMsg");
    return -1;
  }
  if (e->recvState != 0) {
    Mark(IPC_ERECVPENDING, 0, "IpcSetStrMsg");
    return -1;
  }
  // A null argument selects the shared global message for that direction.
  StrMsg* const global = StrMsgGetGlobal();
  StrMsg* const newSend = send ? send : global;
  StrMsg* const newRecv = recv ? recv : global;
  DeleteMessages(e, newSend, newRecv);
  e->sendMsg = newSend;
  e->recvMsg = newRecv;
  // The held peeked packet lived in the old recvMsg, so it is dropped.
  e->flags &= ~IPC_FLAG_PEEKED;
  return 0;
}

int IpcSetAsyncDynBuf(int h) {
  if (!Entry(h, "IpcSetAsyncDynBuf")) return -1;
  StrMsg* send = StrMsgNew();
  StrMsg* recv = StrMsgNew();
  // On any failure both new messages are deleted, and an out-of-memory mark is set if nothing else
  // was marked.
  if (!send || !recv || IpcSetStrMsg(h, send, recv) != 0) {
    StrMsgDelete(&send);
    StrMsgDelete(&recv);
    if (ErhErrno() == 0) Mark(ERH_NO_MEMORY, ENOMEM, "IpcSetAsyncDynBuf");
    return -1;
  }
  return 0;
}

int IpcSetReadAhead(int h) {
  IpcHandleEntry* const e = Entry(h, "IpcSetReadAhead");
  if (!e) return -1;
  // The buffer is made once and kept over repeated calls and over IpcJustCloseSocket;
  // IpcReleaseIpcHandle frees it.
  if (!e->aheadBuf) {
    e->aheadBuf = static_cast<unsigned char*>(SAFE_MALLOC(IPC_READ_AHEAD_SIZE));
    if (!e->aheadBuf) return -1;
    e->aheadStart = e->aheadEnd = 0;
  }
  e->flags |= IPC_FLAG_READAHEAD;
  return 0;
}

// ---- Connections -----------------------------------------------------------------------

int IpcAcceptConnections(int port) {
  static const char kFn[] = "IpcAcceptConnections";
  IpcInstancePtd* const inst = RequireInstance(kFn);
  if (!inst) return -1;
  // Only one listening socket per instance.
  if (inst->listenSocket >= 0) {
    DBG_PLAIN(kLevelError, "[%s] already listening on port %d", kFn, inst->listenPort);
    Mark(IPC_ELISTEN, 0, kFn);
    return -1;
  }
  if (port < 0 || port > 65535) {
    Mark(IPC_EBIND, EINVAL, kFn);
    return -1;
  }
  int start = 0;
  int end = 0;
  // Port 0 with a configured range scans that range. Port 0 without one binds port 0 and lets the
  // system pick, and getsockname reads the choice back.
  const bool ranged = port == 0 && IpcGetPortRange(&start, &end) == 1;

  int fd = -1;
  if (ranged) {
    // Ports are tried in order: a port in use moves on, and any other bind error ends the call.
    // E.g. with range 5000-5002 and 5000 busy, 5001 is bound.
    for (int p = start; p <= end && fd < 0; ++p) {
      const int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      if (s < 0) {
        Mark(IPC_ESOCKET, errno, kFn);
        return -1;
      }
      struct sockaddr_in addr = {};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_ANY);
      addr.sin_port = htons(uint16_t(p));
      if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
        fd = s;
        break;
      }
      const int err = errno;
      close(s);
      if (err != EADDRINUSE) {
        Mark(IPC_EBIND, err, kFn);
        return -1;
      }
      DBG_PLAIN(kLevelDetail, "[%s] port %d in use", kFn, p);
    }
    if (fd < 0) {
      DBG_PLAIN(kLevelError, "[%s] all ports in port range %d-%d are occupied!!", kFn, start, end);
      Mark(IPC_EPORTRANGE, EADDRINUSE, kFn);
      return -1;
    }
  } else {
    fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
      Mark(IPC_ESOCKET, errno, kFn);
      return -1;
    }
    const int on = 1;
    // SO_REUSEADDR lets a fixed port be bound again while old connections on it linger.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      Mark(IPC_ESETSOCKOPT, errno, kFn);
      close(fd);
      return -1;
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(uint16_t(port));
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
      Mark(IPC_EBIND, errno, kFn);
      close(fd);
      return -1;
    }
  }
  struct sockaddr_in bound = {};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &length) != 0) {
    Mark(IPC_EGETSOCKNAME, errno, kFn);
    close(fd);
    return -1;
  }
  if (listen(fd, kListenBacklog) != 0) {
    Mark(IPC_ELISTENFAIL, errno, kFn);
    close(fd);
    return -1;
  }
  // A connection that goes away between the wait and accept must not block the process.
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  inst->listenSocket = fd;
  // The port actually bound, so a caller that asked for 0 learns the chosen one.
  inst->listenPort = ntohs(bound.sin_port);
  DBG_PLAIN(kLevelInfo, "[%s] listening on port %d", kFn, inst->listenPort);
  return 0;
}

int IpcCancelAccept(void) {
  IpcInstancePtd* const inst = RequireInstance("IpcCancelAccept");
  if (!inst) return -1;
  if (inst->listenSocket < 0) {
    Mark(IPC_ELISTEN, 0, "IpcCancelAccept");
    return -1;
  }
  close(inst->listenSocket);
  inst->listenSocket = -1;
  inst->listenPort = IPC_NO_LISTEN_PORT;
  return 0;
}

int IpcWaitForConnect(int fd, int seconds) {
  // 60 seconds are used when no positive limit is given.
  const int ready = WaitReady(fd, POLLOUT, DeadlineFor(seconds > 0 ? seconds : 60));
  if (ready < 0) return -1;
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  int error = 0;
  socklen_t length = sizeof error;
  // SO_ERROR holds the outcome of the pending connect, and a nonzero value is passed on in errno.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

int IpcConnectToProcess(const char* host, int port, int /*reserved*/) {
  static const char kFn[] = "IpcConnectToProcess";
  if (port < 1 || port > 65535) {
    DBG_PLAIN(kLevelError, "[%s] invalid port %d", kFn, port);
    Mark(IPC_ECONNECT, EINVAL, kFn);
    return -1;
  }
  const int h = IpcFindEmptyIpcHandle();
  if (h < 0) return -1;
  IpcHandleEntry* const e = PeekEntry(h);

  const ErrorScope scope;
  // -1 from IpcIPIsLocal is a failure, and 1 makes the connection go to 127.0.0.1. Results other
  // than 0 and 1 drop the marks the check set.
  const int local = IpcIPIsLocal(host);
  const struct hostent* entry = nullptr;
  if (local == -1) {
    IpcReleaseIpcHandle(h);
    return -1;
  }
  if (local != 0 && local != 1) scope.Clear();
  entry = IpcGetHostByName(local == 1 ? "127.0.0.1" : host, 10, 1);
  if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4) {
    if (ErhErrno() != 0)
      ERH_PROMOTE(IPC_EHOSTNAME);
    else
      Mark(IPC_EHOSTNAME, 0, kFn);
    IpcReleaseIpcHandle(h);
    return -1;
  }
  // The entry is static storage of the look-up: keep the addresses before anything else
  // resolves.
  struct in_addr addresses[64];
  int count = 0;
  // The entry is overwritten by the next look-up, so its addresses are copied first; at most 64
  // are kept.
  for (char** p = entry->h_addr_list; p && *p && count < 64; ++p)
    memcpy(&addresses[count++], *p, sizeof addresses[0]);

  int lastError = 0;
  bool connected = false;
  // Each address gets a new socket, and the first one that connects ends the loop.
  for (int i = 0; i < count && !connected; ++i) {
    e->type = IPC_TYPE_SOCKET;
    const int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
      Mark(IPC_ESOCKET, errno, kFn);
      IpcReleaseIpcHandle(h);
      return -1;
    }
    e->readFd = e->writeFd = fd;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr = addresses[i];
    FillPeerText(e, addr);
    for (;;) {
      if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
        connected = true;
        break;
      }
      lastError = errno;
      // Errors other than EINTR move on to the next address. An interrupted connect goes on in the
      // background, so it is awaited with IpcWaitForConnect rather than started again.
      if (lastError != EINTR || !Retrying()) break;
      if (IpcWaitForConnect(fd, 60) == 0) {
        connected = true;
        break;
      }
      lastError = errno;
    }
    if (!connected) {
      DBG_PLAIN(kLevelDetail, "[%s] connect to %s:%d failed (errno %d)", kFn, e->peerText, port,
                lastError);
      close(fd);
      e->readFd = e->writeFd = -1;
    }
  }
  if (!connected) {
    IpcReleaseIpcHandle(h);
    DBG_PLAIN(kLevelError, "[%s] cannot connect to %s port %d", kFn, StrOrNullText(host), port);
    Mark(IPC_ECONNECT, lastError, kFn);
    return -1;
  }
  {
    // Keep-alive is optional: a failure to set it is not reported.
    const ErrorScope keepAlive;
    IpcSocketSetKeepAlive(e->readFd);
    keepAlive.Clear();
  }
  // Fills localState and peerText from the connected peer.
  IpcHandleIsLocal(h);
  DBG_PLAIN(kLevelInfo, "[%s] connected to %s:%d as handle %d", kFn, e->peerText, port, h);
  return h;
}

int IpcAttachConnection(int readFd, int writeFd) {
  static const char kFn[] = "IpcAttachConnection";
  IpcInstancePtd* const inst = RequireInstance(kFn);
  if (!inst) return -1;
  // The same descriptor pair already in the table is returned instead of getting a second entry.
  for (int h = 0; h < inst->highWater; ++h) {
    const IpcHandleEntry* const e = inst->IpcHandleTable[h];
    if (e && e->type == IPC_TYPE_SOCKET && e->readFd == readFd && e->writeFd == writeFd) {
      DBG_PLAIN(kLevelInfo, "%s: socket already attached, reusing handle %d", kFn, h);
      return h;
    }
  }
  // fcntl F_GETFL checks that both numbers are open descriptors before a slot is taken.
  if (readFd < 0 || fcntl(readFd, F_GETFL) == -1 || writeFd < 0 || fcntl(writeFd, F_GETFL) == -1) {
    Mark(IPC_ENOTOPEN, readFd < 0 || writeFd < 0 ? EBADF : errno, kFn);
    return -1;
  }
  const int h = IpcFindEmptyIpcHandle();
  if (h < 0) return -1;
  IpcHandleEntry* const e = PeekEntry(h);
  e->type = IPC_TYPE_SOCKET;
  e->readFd = readFd;
  e->writeFd = writeFd;
  IpcHandleIsLocal(h);
  const ErrorScope keepAlive;
  IpcSocketSetKeepAlive(readFd);
  if (writeFd != readFd) IpcSocketSetKeepAlive(writeFd);
  keepAlive.Clear();
  return h;
}

int IpcSocketSetKeepAlive(int fd) {
  // Keep-alive is set only when KZ2IPCKEEPALIVE is true; otherwise the call does nothing and
  // returns 0.
  if (!EnvGetBool("KZ2IPCKEEPALIVE")) return 0;
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    Mark(IPC_ESETSOCKOPT, errno, "IpcSocketSetKeepAlive");
    return -1;
  }
  return 0;
}

int IpcSocketSetLinger(int /*fd*/) { return 0; }
int IpcSocketMaxTCPBuffers(int /*fd*/) { return 0; }
int IpcSocketFlush(int /*fd*/) { return 0; }

int IpcHandleIsLocal(int h) {
  IpcHandleEntry* const e = Entry(h, "IpcHandleIsLocal");
  if (!e) return -1;
  // Cached answer: localState 0 is local (returns 1) and 1 is remote (returns 0).
  if (e->localState != -1) return e->localState == 0 ? 1 : 0;
  // Pipes always count as local.
  if (e->type != IPC_TYPE_SOCKET) {
    e->localState = 0;
    return 1;
  }
  struct sockaddr_storage peer = {};
  socklen_t length = sizeof peer;
  bool local = false;
  // A failed getpeername leaves the peer counted as remote.
  if (getpeername(e->readFd, reinterpret_cast<struct sockaddr*>(&peer), &length) == 0) {
    if (peer.ss_family == AF_UNIX) {
      local = true;  // a socket pair can only reach a process of this host
    } else if (peer.ss_family == AF_INET) {
      struct sockaddr_in in;
      memcpy(&in, &peer, sizeof in);
      FillPeerText(e, in);
      struct in_addr own;
      local = in.sin_addr.s_addr == htonl(INADDR_LOOPBACK) ||
              (OwnAddress(&own) && own.s_addr == in.sin_addr.s_addr);
    }
  }
  e->localState = local ? 0 : 1;
  DBG_PLAIN(kLevelDetail, "[IpcHandleIsLocal] handle %d peer \"%s\" is %s", h, e->peerText,
            local ? "local" : "remote");
  return local ? 1 : 0;
}

// Writes a name for the peer into out, which must hold IPC_PEER_TEXT_SIZE bytes. A local peer gets
// this host's name or the alias CmnCheckHostentAliases picks; a remote one gets the
// reverse-looked-up name, or else the dotted text.
int IpcGetPeer(int h, char* out) {
  static const char kFn[] = "IpcGetPeer";
  IpcHandleEntry* const e = Entry(h, kFn);
  if (!e) return -1;
  if (e->type != IPC_TYPE_SOCKET) {
    Mark(IPC_ENOTSOCKET, 0, kFn);
    return -1;
  }
  if (!out) {
    Mark(IPC_EINTERNAL, EINVAL, kFn);
    return -1;
  }
  if (IpcHandleIsLocal(h) == 1) {
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0) snprintf(name, sizeof name, "localhost");
    const ErrorScope scope;
    const struct hostent* const entry = IpcGetHostByName(name, 10, 1);
    const char* chosen = entry ? CmnCheckHostentAliases(entry) : nullptr;
    snprintf(out, IPC_PEER_TEXT_SIZE, "%s", StrIsNullOrEmpty(chosen) ? name : chosen);
    scope.Clear();
    return 0;
  }
  char host[NI_MAXHOST] = "";
  // NI_NAMEREQD makes getnameinfo fail rather than return numeric text, so the dotted fallback
  // below is used instead.
  if (e->peerAddr.sin_family == AF_INET &&
      getnameinfo(reinterpret_cast<const struct sockaddr*>(&e->peerAddr), sizeof e->peerAddr, host,
                  sizeof host, nullptr, 0, NI_NAMEREQD) == 0) {
    // A host name longer than the peer text is cut (names are at most 255 characters).
    snprintf(out, IPC_PEER_TEXT_SIZE, "%.*s", IPC_PEER_TEXT_SIZE - 1, host);
  } else {
    DBG_PLAIN(kLevelInfo, "%s: Could not expand ConnectionIP \"%s\"", kFn, e->peerText);
    snprintf(out, IPC_PEER_TEXT_SIZE, "%s", e->peerText);
  }
  return 0;
}

int IpcCloseConnection(int h) {
  static const char kFn[] = "IpcCloseConnection";
  IpcHandleEntry* const e = Entry(h, kFn);
  if (!e) return -1;
  // The shared segment is released before the descriptors. Any failing step makes the result -1,
  // but the handle is released anyway.
  int result = ReleaseShmem(h, e) == 0 ? 0 : -1;
  switch (e->type) {
    case IPC_TYPE_SOCKET:
      if (CloseSocketAndRelease(h, e, kFn) != 0) result = -1;
      break;
    case IPC_TYPE_PIPE:
      if (IpcClosePipes(h) != 0) result = -1;
      break;
    // An unset handle holds no descriptor, only its slot.
    default:
      IpcReleaseIpcHandle(h);
      break;
  }
  return result;
}

int IpcShutdownAndCloseConnection(int h) {
  int flags = kDefaultShutdownFlags;
  int seconds = kDefaultShutdownSeconds;
  EnvReadInt("KZ2SHUTDOWNFLAGS", &flags);
  EnvReadInt("KZ2SHUTDOWNTIMEOUT", &seconds);
  return IpcShutdownAndCloseConnectionEx(h, flags, seconds);
}

int IpcShutdownAndCloseConnectionEx(int h, int flags, int seconds) {
  static const char kFn[] = "IpcShutdownAndCloseConnectionEx";
  IpcHandleEntry* const e = Entry(h, kFn);
  if (!e) return -1;
  // Handles other than sockets get a plain close.
  if (e->type != IPC_TYPE_SOCKET) return IpcCloseConnection(h);
  int result = ReleaseShmem(h, e) == 0 ? 0 : -1;
  // When flags and seconds are both 0, the shutdown and the drain are skipped.
  if ((flags != 0 || seconds != 0) && IpcShutdownAndDiscard(h, flags, seconds) != 0) result = -1;
  if (CloseSocketAndRelease(h, e, kFn) != 0) result = -1;
  return result;
}

int IpcShutdownAndDiscard(int h, int flags, int seconds) {
  static const char kFn[] = "IpcShutdownAndDiscard";
  IpcHandleEntry* const e = Entry(h, kFn);
  if (!e) return -1;
  if (e->type != IPC_TYPE_SOCKET) return 0;
  const int fd = e->readFd;
  // Bit 8 waits `seconds` before the shutdown.
  if ((flags & 8) && seconds > 0) ipcSysOps.sleepMs(long(seconds) * 1000);
  // The low two bits pick the shutdown: 1 the write side, 2 both sides, 3 the read side, 0 none.
  const int how = flags & 3;
  int result = 0;
  if (how != 0) {
    static const int kHow[] = {0, SHUT_WR, SHUT_RDWR, SHUT_RD};
    if (shutdown(fd, kHow[how]) != 0) {
      Mark(IPC_ESHUTDOWN, errno, kFn);
      return -1;
    }
  }
  // Only after a write-side shutdown is the peer read until it closes. With the defaults (flags 1,
  // 60 s), each piece must arrive within 60 s and the whole drain must end within 300 s.
  if (how == 1 && seconds > 0) {
    // Drain what the peer still sends: each piece within `seconds`, the whole drain within
    // KZ2SHUTDOWNDRAINMAX seconds.
    int limit = kDefaultDrainLimitSeconds;
    EnvReadInt("KZ2SHUTDOWNDRAINMAX", &limit);
    if (limit < 1) limit = 1;
    const int64_t overall = IpcSysNowMs() + int64_t(limit) * 1000;
    const int fileFlags = fcntl(fd, F_GETFL);
    // Non-blocking, so a read after a ready poll never blocks; the mode is not put back.
    if (fileFlags != -1) fcntl(fd, F_SETFL, fileFlags | O_NONBLOCK);
    char piece[kDiscardPiece];
    for (;;) {
      // The per-piece deadline never goes past the overall one.
      const int64_t deadline = std::min(overall, IpcSysNowMs() + int64_t(seconds) * 1000);
      const int ready = WaitReady(fd, POLLIN, deadline, true);
      if (ready < 0) {
        Mark(IPC_ESELECT, errno, kFn);
        result = -1;
        break;
      }
      if (ready == 0) {
        DBG_PLAIN(kLevelInfo, "[%s] no end of data from the peer within the limit", kFn);
        Mark(IPC_EREAD, ETIMEDOUT, kFn);
        result = -1;
        break;
      }
      const ssize_t got = ipcSysOps.read(fd, piece, sizeof piece);
      // End of data from the peer: the drain is complete.
      if (got == 0) break;
      if (got > 0) {
        DBG_PLAIN(kLevelInfo, "[%s] received %d bytes after shutdown => discarded.", kFn, int(got));
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || (errno == EINTR && Retrying())) continue;
      Mark(errno == EINTR ? IPC_EINTR : IPC_EREAD, errno, kFn);
      result = -1;
      break;
    }
  }
  // Bit 4 waits `seconds` after the shutdown, but not after a drain.
  if ((flags & 4) && seconds > 0 && how != 1) ipcSysOps.sleepMs(long(seconds) * 1000);
  return result;
}

int IpcJustCloseSocket(int h) {
  IpcHandleEntry* const e = Entry(h, "IpcJustCloseSocket");
  if (!e) return -1;
  int result = 0;
  if (e->readFd >= 0 && close(e->readFd) != 0) {
    Mark(IPC_ECLOSE, errno, "IpcJustCloseSocket", ERH_LEVEL_WARNING);
    result = -1;
  }
  // The number may be reused at once: the entry must not close it a second time.
  if (e->writeFd == e->readFd) e->writeFd = -1;
  e->readFd = -1;
  e->aheadStart = e->aheadEnd = 0;  // what was read ahead belonged to that connection
  return result;
}

int IpcFixHandleForReconnect(int h) {
  IpcHandleEntry* const e = Entry(h, "IpcFixHandleForReconnect");
  if (!e) return -1;
  // The entry keeps its slot, messages and read-ahead buffer; only its type goes back to unset for
  // the next connection to fill.
  e->type = IPC_TYPE_UNSET;
  e->aheadStart = e->aheadEnd = 0;
  ++Instance()->inUse;
  return 0;
}

int IpcTestConnection(int h) {
  IpcHandleEntry* const e = Entry(h, "IpcTestConnection");
  if (!e) return -1;
  if (e->type != IPC_TYPE_SOCKET) {
    Mark(IPC_ENOTSOCKET, 0, "IpcTestConnection");
    return -1;
  }
  struct sockaddr_storage peer;
  socklen_t length = sizeof peer;
  // 1 while the socket has a connected peer, 0 otherwise.
  return getpeername(e->readFd, reinterpret_cast<struct sockaddr*>(&peer), &length) == 0 ? 1 : 0;
}

// ---- Data ------------------------------------------------------------------------------

ssize_t ipcI_read(IpcHandleEntry* e, int fd, void* buf, size_t count) {
  // Bytes read ahead earlier are served first, up to count, with no read made; e.g. 96 held and
  // count 4 return 4 and leave 92.
  const int held = e ? ipcI_heldBytes(e) : 0;
  if (held > 0 && count > 0) {
    const size_t n = std::min(size_t(held), count);
    memcpy(buf, e->aheadBuf + e->aheadStart, n);
    e->aheadStart += int32_t(n);
    // Both offsets go back to 0 once the buffer is empty, so the next fill starts at its
    // beginning.
    if (e->aheadStart == e->aheadEnd) e->aheadStart = e->aheadEnd = 0;
    return ssize_t(n);
  }
  // Without read-ahead, or for reads at least as large as its buffer, the descriptor is read
  // directly.
  if (!e || !(e->flags & IPC_FLAG_READAHEAD) || !e->aheadBuf || count >= IPC_READ_AHEAD_SIZE)
    return ipcSysOps.read(fd, buf, count);
  // Otherwise a whole buffer is read, count bytes are returned and the rest is kept; e.g. count 4
  // with 100 bytes arriving returns 4 and holds 96 at offsets 4..99.
  const ssize_t got = ipcSysOps.read(fd, e->aheadBuf, IPC_READ_AHEAD_SIZE);
  if (got <= 0) return got;
  const size_t n = std::min(size_t(got), count);
  memcpy(buf, e->aheadBuf, n);
  if (size_t(got) > n) {
    e->aheadStart = int32_t(n);
    e->aheadEnd = int32_t(got);
  }
  return ssize_t(n);
}

int ipcI_heldBytes(const IpcHandleEntry* e) { return e->aheadEnd - e->aheadStart; }

int IpcHoldsWholePacket(int h) {
  const IpcHandleEntry* const e = PeekEntry(h);
  if (!e || !e->aheadBuf) return 0;
  // Only a receive that has taken nothing of its packet yet starts at a length word.
  const bool atWord = e->recvState == 0 || (e->recvState == 1 && e->recvLeft == 4);
  const int held = ipcI_heldBytes(e);
  if (!atWord || held < 4) return 0;
  // The sum is taken in 64 bits so a length near 2^32 cannot wrap; e.g. 10 held bytes with a word
  // of 6 hold a whole packet, since 6 + 4 ≤ 10.
  return uint64_t(LengthOf(e->aheadBuf + e->aheadStart)) + 4 <= uint64_t(held) ? 1 : 0;
}

int ipcI_receivePacket(int h, int fd, void* buf, int n, int seconds, int partialOk) {
  static const char kFn[] = "ipcI_receivePacket";
  // A length of 0 or less is returned as it is, without a read.
  if (n <= 0) return n;
  char* p = static_cast<char*>(buf);
  int left = n;
  const int64_t deadline = DeadlineFor(seconds);
  // Only a read on the handle's own descriptor may take what its read-ahead holds.
  IpcHandleEntry* const entry = PeekEntry(h);
  IpcHandleEntry* const ahead = entry && IpcEntryReadFd(entry) == fd ? entry : nullptr;
  for (;;) {
    const ssize_t got = ipcI_read(ahead, fd, p, size_t(left));
    if (got == 0) {
      DBG_PLAIN(kLevelDetail, "[%s] handle %d: peer closed", kFn, h);
      return 0;
    }
    if (got > 0) {
      left -= int(got);
      if (left <= 0) return n;
      // partialOk returns after the first read that brings anything.
      if (partialOk) return int(got);
      p += got;
      continue;
    }
    const int err = errno;
    if (err == EINTR) {
      if (Retrying()) continue;
      Mark(IPC_EINTR, err, kFn);
      return -1;
    }
    // Non-blocking descriptors end up here. The wait uses the deadline set at entry, so the limit
    // covers the whole transfer, not each piece.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      const int ready = WaitReady(fd, POLLIN, deadline);
      if (ready < 0) {
        Mark(errno == EINTR ? IPC_EINTR : IPC_ESELECT, errno, kFn);
        return -1;
      }
      if (ready == 0) {
        DBG_PLAIN(kLevelError, "[%s] handle %d: no data within %d seconds", kFn, h, seconds);
        Mark(IPC_EREAD, ETIMEDOUT, kFn);
        return -1;
      }
      continue;
    }
    Mark(IPC_EREAD, err, kFn);
    return -1;
  }
}

int ipcI_sendPacket(int h, int fd, const void* buf, int n, int seconds) {
  static const char kFn[] = "ipcI_sendPacket";
  if (n < 1) return n;
  const char* p = static_cast<const char*>(buf);
  int left = n;
  const int64_t deadline = DeadlineFor(seconds);
  const IpcHandleEntry* const e = PeekEntry(h);
  const int isSocket = e && e->type == IPC_TYPE_SOCKET ? 1 : 0;
  for (;;) {
    const ssize_t written = IpcSysWriteNoSigPipe(fd, p, size_t(left), isSocket);
    if (written >= 0) {
      // Each written piece is followed by the pause IpcDecreaseLoad works out for its size.
      IpcDecreaseLoad(h, int(written));
      left -= int(written);
      if (left <= 0) return n;
      p += written;
      continue;
    }
    const int err = errno;
    // The peer has closed its end; this is reported as IPC_EPIPE rather than a generic write
    // error.
    if (err == EPIPE) {
      DBG_PLAIN(kLevelError, "[%s] handle %d: the peer closed the connection", kFn, h);
      Mark(IPC_EPIPE, err, kFn);
      return -1;
    }
    if (err == EINTR) {
      if (Retrying()) continue;
      Mark(IPC_EINTR, err, kFn);
      return -1;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      const int ready = WaitReady(fd, POLLOUT, deadline);
      if (ready < 0) {
        Mark(errno == EINTR ? IPC_EINTR : IPC_ESELECT, errno, kFn);
        return -1;
      }
      if (ready == 0) {
        DBG_PLAIN(kLevelError, "[%s] handle %d: cannot write within %d seconds", kFn, h, seconds);
        Mark(IPC_EWRITE, ETIMEDOUT, kFn);
        return -1;
      }
      continue;
    }
    Mark(IPC_EWRITE, err, kFn);
    return -1;
  }
}

int ipc_sendDataEx(int h, const void* buf, int len, int seconds) {
  static const char kFn[] = "ipc_sendDataEx";
  IpcHandleEntry* const e = Entry(h, kFn);
  if (!e) return -1;
  if (e->sendState != 0) {
    Mark(IPC_ESENDPENDING, 0, kFn);
    return -1;
  }
  // A null buffer sends the handle's sendMsg text with its closing zero byte, so len is length +
  // 1; e.g. "abc" goes out as 4 payload bytes.
  if (!buf) {
    const StrMsg* const msg = e->sendMsg;
    if (!msg || !msg->buf) {
      DBG_PLAIN(kLevelError, "[%s] handle %d: no message to send", kFn, h);
      Mark(IPC_EPACKETLEN, 0, kFn);
      return -1;
    }
    buf = msg->buf;
    len = int(msg->length) + 1;
  }
  if (len < 0) {
    DBG_PLAIN(kLevelError, "[%s] handle %d: invalid length %d", kFn, h, len);
    Mark(IPC_EPACKETLEN, 0, kFn);
    return -1;
  }
  const int fd = IpcEntryWriteFd(e);
  if (fd < 0) {
    DBG_PLAIN(kLevelError, "[%s] IpcHandle %d has no write descriptor", kFn, h);
    Mark(IPC_ENOTSOCKET, 0, kFn);
    return -1;
  }
  const NonBlockingScope mode(e, fd, seconds);
  const uint32_t word = htonl(uint32_t(len));
  // A small payload goes out in one write, joined to its word in the entry's smallPacket buffer;
  // e.g. len 10 writes 14 bytes. Larger payloads take two writes, the word and then the data.
  if (len <= IPC_SMALL_PACKET_PAYLOAD) {
    memcpy(e->smallPacket, &word, 4);
    if (len > 0) memcpy(e->smallPacket + 4, buf, size_t(len));
    return ipcI_sendPacket(h, fd, e->smallPacket, len + 4, seconds);
  }
  unsigned char header[4];
  memcpy(header, &word, 4);
  const int r = ipcI_sendPacket(h, fd, header, 4, seconds);
  // The first call returns 4 on success or -1 on failure.
  if (r < 4) return r;
  return ipcI_sendPacket(h, fd, buf, len, seconds);
}

int IpcSendData(int h, const void* buf, int len) { return ipc_sendDataEx(h, buf, len, 0); }

int IpcSendPackets(int h, const void* packets, int len) {
  static const char kFn[] = "IpcSendPackets";
  IpcHandleEntry* const e = Entry(h, kFn);
  if (!e) return -1;
  if (e->sendState != 0) {
    Mark(IPC_ESENDPENDING, 0, kFn);
    return -1;
  }
  const int fd = IpcEntryWriteFd(e);
  // The bytes are written as given, with no length word added.
  if (!packets || len < 1 || fd < 0) {
    DBG_PLAIN(kLevelError, "[%s] handle %d: nothing to send (%d bytes, fd %d)", kFn, h, len, fd);
    Mark(fd < 0 ? IPC_ENOTSOCKET : IPC_EPACKETLEN, 0, kFn);
    return -1;
  }
  // seconds 0: no time limit.
  return ipcI_sendPacket(h, fd, packets, len, 0);
}

int ipc_receiveDataEx(int h, void* buf, int size, int seconds) {
  static const char kFn[] = "ipc_receiveDataEx";
  IpcHandleEntry* const e = Entry(h, kFn);
  if (!e) return -1;
  if (e->recvState != 0) {
    Mark(IPC_ERECVPENDING, 0, kFn);
    return -1;
  }
  // A peeked packet is handed out first and then released.
  if (e->flags & IPC_FLAG_PEEKED) return TakePeeked(e, buf, size, false, kFn);
  bool closed = false;
  // When the peer closes, 0 is returned.
  return ReceiveOne(h, e, buf, size, seconds, &closed, kFn);
}

int IpcReceiveData(int h, void* buf, int size) { return ipc_receiveDataEx(h, buf, size, 0); }

int ipc_peekDataEx(int h, void* buf, int size, int seconds) {
  static const char kFn[] = "ipc_peekDataEx";
  IpcHandleEntry* const e = Entry(h, kFn);
  if (!e) return -1;
  if (e->recvState != 0) {
    Mark(IPC_ERECVPENDING, 0, kFn);
    return -1;
  }
  // Only the first peek reads; later peeks return the held packet again.
  if (!(e->flags & IPC_FLAG_PEEKED)) {
    bool closed = false;
    // Read into recvMsg (null buffer) so the packet can be handed out more than once.
    const int n = ReceiveOne(h, e, nullptr, 0, seconds, &closed, kFn);
    // A peer close returns 0 without holding anything.
    if (n < 0 || closed) return n;
    e->peekLength = n;
    e->flags |= IPC_FLAG_PEEKED;
  }
  return TakePeeked(e, buf, size, true, kFn);
}

int IpcPeekData(int h, void* buf, int size) { return ipc_peekDataEx(h, buf, size, 0); }

// ---- Throttle and signals --------------------------------------------------------------

int IpcSetMaxNetLoad(double load) {
  IpcInstancePtd* const inst = RequireInstance("IpcSetMaxNetLoad");
  if (!inst) return -1;
  int percent = 0;
  // A nonzero load can be overridden by KZ2IPCNETLOAD, while a zero one (as from IpcInit) only
  // gets a value from KZ2IPCNETLOADMAX; a percent of 40 gives 0.4.
  if (load != 0.0) {
    EnvReadInt("KZ2IPCNETLOAD", &percent);
    if (percent >= 1 && percent <= 100) load = percent / 100.0;
  } else {
    EnvReadInt("KZ2IPCNETLOADMAX", &percent);
    if (percent >= 1 && percent <= 100) load = percent / 100.0;
  }
  // Anything outside (0, 1] is refused and netLoad stays unchanged, so IpcInit's call with 0.0 and
  // no variable keeps 1.0.
  if (!(load > 0.0 && load <= 1.0)) {
    DBG_PLAIN(kLevelDetail, "IpcSetMaxNetLoad: %f refused", load);
    return -1;
  }
  inst->netLoad = load;
  DBG_PLAIN(kLevelInfo, "IpcSetMaxNetLoad: %f", load);
  return 0;
}

void IpcDecreaseLoad(int h, int bytes) {
  const IpcInstancePtd* const inst = Instance();
  // A netLoad of 1.0 or more, or not positive, means no pause.
  if (!inst || bytes <= 0 || inst->netLoad >= 1.0 || inst->netLoad <= 0.0) return;
  const IpcHandleEntry* const e = PeekEntry(h);
  if (!e || e->type != IPC_TYPE_SOCKET) return;
  // Bytes per second; with unit 100 this is 10485760.
  const double rate = 1024.0 * 1024.0 * 0.1 * inst->bandwidthUnit;
  // A pause long enough to bring the mean rate down to netLoad times the unit. E.g. 1048576 bytes
  // at load 0.5 give 0.1 s * (2 - 1) = 0.1 s, which is 100000 microseconds.
  const double pause = double(bytes) / rate * (1.0 / inst->netLoad - 1.0);
  ipcSysOps.sleepUs(int64_t(pause * 1e6));
}

void IpcIgnoreSigPipe(void) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction previous;
  if (sigaction(SIGPIPE, &ignore, &previous) != 0) {
    DBG_PLAIN(kLevelError, "IpcIgnoreSigPipe: sigaction failed (errno %d)", errno);
    return;
  }
  IpcSysSetSigPipeIgnored(1);
  // Only the action found by the first call is kept, so repeated calls do not save SIG_IGN over
  // the original.
  if (!sigPipeSaved.saved) {
    sigPipeSaved.action = previous;
    sigPipeSaved.saved = true;
  }
}

void IpcEnableSigPipe(void) {
  IpcSysSetSigPipeIgnored(0);
  // Nothing to restore when SIGPIPE was never replaced; the saved copy is used once.
  if (!sigPipeSaved.saved) return;
  if (sigaction(SIGPIPE, &sigPipeSaved.action, nullptr) != 0)
    DBG_PLAIN(kLevelError, "IpcEnableSigPipe: sigaction failed (errno %d)", errno);
  sigPipeSaved.saved = false;
}

int IpcInstallSigIntr(IpcSigIntrCallback callback) {
  struct sigaction handler = {};
  handler.sa_handler = OnSigInt;
  sigemptyset(&handler.sa_mask);
  struct sigaction previous;
  if (sigaction(SIGINT, &handler, &previous) != 0) {
    DBG_PLAIN(kLevelError, "IpcInstallSigIntr: sigaction failed (errno %d)", errno);
    return -1;
  }
  // The action found before the first install is what IpcRestoreSigIntr puts back; later installs
  // only change the callback.
  if (!sigIntSaved.saved) {
    sigIntSaved.action = previous;
    sigIntSaved.saved = true;
  }
  // Read by OnSigInt when the signal arrives.
  sigIntCallback = callback;
  return 0;
}

int IpcRestoreSigIntr(void) {
  // Cleared first, so a SIGINT during the restore finds no callback and ends the process.
  sigIntCallback = nullptr;
  if (!sigIntSaved.saved) return 0;
  sigIntSaved.saved = false;
  if (sigaction(SIGINT, &sigIntSaved.action, nullptr) != 0) {
    DBG_PLAIN(kLevelError, "IpcRestoreSigIntr: sigaction failed (errno %d)", errno);
    return -1;
  }
  return 0;
}

}  // extern "C"
