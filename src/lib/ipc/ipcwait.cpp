// IPC event waiting and asynchronous transfers (see ipcwait.h) over the handle table of
// ipc.cpp: the synchronous wait for input or a new connection, the wait on one handle,
// the asynchronous wait with its receive, send and accept callbacks, and the flush.
// Used by the controller connection, the network children and the buffer managers.
// Rules: waits use poll(), so any descriptor number works; a peer's length word is
// checked against the bound before anything is allocated; a caller's buffer handed to
// IpcSendAsync must stay valid until the send's event; bytes a handle's read-ahead holds
// are input that no poll shows, so every wait looks at them before it polls.
#include "ipc/ipcwait.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>

#include "cmn/cmninit.h"
#include "cmn/cmnsig.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "ipc/ipcsys.h"

CMN_SOURCE_ID("lib/ipc/ipcwait.cpp");

namespace {

enum {
  kLevelError = 5,
  kLevelInfo = 12,
  kLevelDetail = 20,
};

// How often the idle receive callback may mark an internal error in this process.
int idleReceiveMarks = 10;

// An interrupted call is made again unless a termination signal ends the run.
bool Retrying() { return CmnRetryInterrupted() != 0; }

void Mark(int code, int sysErrno, const char* function) {
  ErhMarkM(code, sysErrno, function, ERH_LEVEL_MAJOR, rcsId, __LINE__);
}

IpcHandleEntry* PeekEntry(const IpcInstancePtd* inst, int h) {
  if (!inst || h < 0 || h >= IPC_MAX_HANDLES) return nullptr;
  return inst->IpcHandleTable[h];
}

uint32_t LengthOf(const unsigned char* word) {
  uint32_t n;
  memcpy(&n, word, sizeof n);
  return ntohl(n);
}

void TerminateReceived(StrMsg* msg, uint32_t n) {
  if (!msg || !msg->buf) return;
  if (msg->buildSize > n) msg->buf[n] = '\0';
  if (msg->buildSize > n + 1) msg->buf[n + 1] = '\0';
}

// The descriptors of one wait: a pollfd per descriptor, and per handle where its read
// and write interest sit.
struct PollSet {
  std::array<struct pollfd, IPC_MAX_HANDLES * 2 + 1 + IPC_SYS_POLL_EXTRA> fds;
  std::array<int, IPC_MAX_HANDLES> readSlot;
  std::array<int, IPC_MAX_HANDLES> writeSlot;
  int count = 0;
  int listenSlot = -1;

  void Clear(int handles) {
    count = 0;
    listenSlot = -1;
    for (int h = 0; h < handles; ++h) readSlot[h] = writeSlot[h] = -1;
  }
  // A handle whose read and write descriptor are one gets one pollfd for both.
  int Add(int fd, short events) {
    if (count > 0 && fds[count - 1].fd == fd) {
      fds[count - 1].events |= events;
      return count - 1;
    }
    fds[count] = {fd, events, 0};
    return count++;
  }
  bool Readable(int slot) const {
    return slot >= 0 && (fds[slot].events & POLLIN) &&
           (fds[slot].revents & (POLLIN | POLLHUP | POLLERR));
  }
  bool Writable(int slot) const {
    return slot >= 0 && (fds[slot].events & POLLOUT) &&
           (fds[slot].revents & (POLLOUT | POLLHUP | POLLERR));
  }
  bool Invalid() const {
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents & POLLNVAL) return true;
    }
    return false;
  }
};

PollSet pollSet;  // one wait at a time: the library is single-threaded

// poll() over the set. >0 ready, 0 time limit, -1 failed (3015 marked). seconds < 0: none.
int PollFor(PollSet& set, int seconds, const char* function) {
  const int64_t deadline = seconds >= 0 ? IpcSysNowMs() + int64_t(seconds) * 1000 : -1;
  for (;;) {
    int timeout = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - IpcSysNowMs();
      timeout = IpcSysPollTimeout(left > 0 ? left : 0);
    }
    const int rc = IpcSysPollOrSignal(set.fds.data(), nfds_t(set.count), timeout);
    if (rc < 0) {
      if (errno == EINTR && Retrying()) continue;
      // A termination signal ends the wait as an interrupted call that is not repeated.
      Mark(errno == EINTR && CmnTermSignalPending() != 0 ? IPC_EINTR : IPC_ESELECT, errno,
           function);
      return -1;
    }
    if (rc > 0 && set.Invalid()) {
      DBG_PLAIN(kLevelError, "[%s] a watched descriptor is not open", function);
      Mark(IPC_ESELECT, EBADF, function);
      return -1;
    }
    return rc;
  }
}

// PollFor for a wait that reports through the last event: a failure sets the fail event,
// the time limit the time-out event of `timeoutHandle` (-1: of no handle). True when a
// descriptor is ready.
bool PollForEvent(PollSet& set, int seconds, const char* function, int timeoutHandle) {
  const int rc = PollFor(set, seconds, function);
  if (rc < 0) {
    IpcSetEvent(-1, IPC_FAIL_EVENT);
    return false;
  }
  if (rc == 0) {
    IpcSetEvent(timeoutHandle, IPC_TIMEOUT_EVENT);
    return false;
  }
  return true;
}

int LimitedLastHandle(IpcInstancePtd* inst) {
  if (inst->lastHandle > inst->highWater - 1) inst->lastHandle = inst->highWater - 1;
  return inst->lastHandle;
}

bool HoldsInput(const IpcHandleEntry* e) {
  return e && (e->type == IPC_TYPE_SOCKET || e->type == IPC_TYPE_PIPE) && ipcI_heldBytes(e) > 0;
}

// The first handle after lastHandle, round robin, whose read-ahead holds bytes and that the
// synchronous wait watches; -1 when there is none.
int HeldInputHandle(IpcInstancePtd* inst) {
  const int handles = inst->highWater;
  const int last = LimitedLastHandle(inst);
  for (int k = 1; k <= handles; ++k) {
    const int h = (last + k) % handles;
    if (h < 0) continue;
    const IpcHandleEntry* const e = inst->IpcHandleTable[h];
    if (HoldsInput(e) && !(e->flags & IPC_FLAG_NOWAIT)) return h;
  }
  return -1;
}

// Runs the receive callbacks of armed handles, round robin after lastHandle, on the bytes
// their read-ahead holds: the result of a callback that ended its transfer, or -2 when the
// held bytes did not complete one. Each call takes at least one held byte or ends the
// transfer, so the loop ends without reading a descriptor.
int ServeHeldInput(IpcInstancePtd* inst) {
  const int handles = inst->highWater;
  const int last = LimitedLastHandle(inst);
  for (int k = 1; k <= handles; ++k) {
    const int h = (last + k) % handles;
    if (h < 0) continue;
    const IpcHandleEntry* const e = inst->IpcHandleTable[h];
    while (HoldsInput(e) && (e->recvState == 1 || e->recvState == 2)) {
      const int result = IpcReceiveAsyncCallBack(h);
      if (result != -2) return result;
    }
  }
  return -2;
}

// Accepts one connection on the listen socket: a new handle with event 5, or -1.
int AcceptOne(const char* function) {
  IpcInstancePtd* const inst = IpcMyInstance();
  const int h = IpcFindEmptyIpcHandle();
  if (h < 0) return -1;
  struct sockaddr_in peer = {};
  int fd;
  for (;;) {
    socklen_t length = sizeof peer;
    fd = accept(inst->listenSocket, reinterpret_cast<struct sockaddr*>(&peer), &length);
    if (fd >= 0 || errno != EINTR || !Retrying()) break;
  }
  if (fd < 0) {
    const int err = errno;
    DBG_PLAIN(kLevelError, "[%s] accept failed (errno %d)", function, err);
    Mark(IPC_EACCEPT, err, function);
    IpcReleaseIpcHandle(h);
    IpcSetEvent(-1, IPC_NO_EVENT);
    return -1;
  }
  IpcHandleEntry* const e = PeekEntry(inst, h);
  {
    const bool pending = ErhErrno() != 0;
    IpcSocketSetKeepAlive(fd);
    if (!pending && ErhErrno() != 0) ERH_CLEAR();
  }
  e->type = IPC_TYPE_SOCKET;
  e->readFd = e->writeFd = fd;
  if (peer.sin_family == AF_INET) {
    e->peerAddr = peer;
    if (!inet_ntop(AF_INET, &peer.sin_addr, e->peerText, sizeof e->peerText)) e->peerText[0] = 0;
  }
  IpcHandleIsLocal(h);
  IpcSetEvent(h, IPC_CONNECT_EVENT);
  if (cmnDbgActive) {
    char host[NI_MAXHOST] = "";
    if (getnameinfo(reinterpret_cast<const struct sockaddr*>(&peer), sizeof peer, host, sizeof host,
                    nullptr, 0, 0) != 0)
      snprintf(host, sizeof host, "%s", e->peerText);
    DBG_PLAIN(kLevelInfo, "[%s] accepted a connection from %s as handle %d", function, host, h);
  }
  return h;
}

// Ends an asynchronous receive with an event; returns h.
int EndReceive(int h, IpcHandleEntry* e, int event) {
  e->recvState = 0;
  IpcSetEvent(h, event);
  return h;
}

int EndSend(int h, IpcHandleEntry* e, int event) {
  e->sendTotal = 0;
  e->sendState = 0;
  IpcSetEvent(h, event);
  return h;
}

// A read of the receive callback failed or saw the end: h with the event set, or -2.
int ReceiveReadFailed(int h, IpcHandleEntry* e, ssize_t got) {
  static const char kFn[] = "IpcReceiveAsyncCallBack";
  IpcInstancePtd* const inst = IpcMyInstance();
  if (got == 0) return EndReceive(h, e, IPC_ERROR_EVENT);
  const int err = errno;
  if ((err == EINTR && Retrying()) || err == EAGAIN || err == EWOULDBLOCK) {
    if (err != EINTR) DBG_PLAIN(kLevelDetail, "[%s] EWOULDBLOCK", kFn);
    inst->lastHandle = h;
    return -2;
  }
  Mark(err == EINTR ? IPC_EINTR : IPC_EREAD, err, kFn);
  return EndReceive(h, e, IPC_FAIL_EVENT);
}

// The length word of an asynchronous receive is complete: check it and prepare the
// payload. -2 to go on reading, or h when the transfer ended.
int AcceptLengthWord(int h, IpcHandleEntry* e) {
  static const char kFn[] = "IpcReceiveAsyncCallBack";
  const uint32_t n = LengthOf(e->recvHeader);
  const int64_t bound = dynBufMax;
  if (e->recvBuf) {
    if (int64_t(n) > int64_t(e->recvRoom)) {
      if (int64_t(n) <= bound) {
        DBG_PLAIN(kLevelError,
                  "[%s] buffer %i bytes too small to receive data %i bytes => fail with ERROR", kFn,
                  e->recvRoom, int(n));
      } else {
        DBG_PLAIN(kLevelError, "[%s] invalid IPC packet header (%i) => fail with ERROR", kFn,
                  int(n));
        DBG_PLAIN(kLevelError, "header bytes: %02x %02x %02x %02x", e->recvHeader[0],
                  e->recvHeader[1], e->recvHeader[2], e->recvHeader[3]);
      }
      Mark(IPC_EPACKETLEN, 0, kFn);
      return EndReceive(h, e, IPC_FAIL_EVENT);
    }
    e->recvRoom = int32_t(n);
  } else {
    StrMsg* const msg = e->recvMsg;
    if (!msg || int64_t(n) > bound || DynBufChkSizeL(msg, int64_t(n), DYNBUF_RECEIVE) < 0 ||
        !msg->buf) {
      DBG_PLAIN(kLevelError, "[%s] invalid IPC packet header (%i) => fail with ERROR", kFn, int(n));
      DBG_PLAIN(kLevelError, "header bytes: %02x %02x %02x %02x", e->recvHeader[0],
                e->recvHeader[1], e->recvHeader[2], e->recvHeader[3]);
      Mark(IPC_EPACKETLEN, 0, kFn);
      return EndReceive(h, e, IPC_FAIL_EVENT);
    }
    e->recvRoom = int32_t(n);
    e->recvBuf = msg->buf;
  }
  e->recvLeft = int32_t(n);
  e->recvState = 2;
  if (n == 0) {
    // An empty packet is complete with its length word.
    if (e->recvIntoMsg) TerminateReceived(e->recvMsg, 0);
    return EndReceive(h, e, IPC_RECEIVED_EVENT);
  }
  IpcMyInstance()->lastHandle = h;
  return -2;
}

// Writes for the send callback (the `count` pieces with one call); h with the event set
// when the write failed, else -2 with *written set.
int SendWriteV(int h, IpcHandleEntry* e, int fd, const struct iovec* pieces, int count,
               int* written) {
  static const char kFn[] = "IpcSendAsyncCallBack";
  const ssize_t w = count == 1
                        ? IpcSysWriteNoSigPipe(fd, pieces[0].iov_base, pieces[0].iov_len,
                                               e->type == IPC_TYPE_SOCKET)
                        : IpcSysWritevNoSigPipe(fd, pieces, count, e->type == IPC_TYPE_SOCKET);
  e->sendLast = int32_t(w > 0 ? w : 0);
  if (w > 0) {
    IpcDecreaseLoad(h, int(w));
    *written = int(w);
    return -2;
  }
  *written = 0;
  if (w == 0 || errno == EPIPE) {
    DBG_PLAIN(kLevelError, "[%s] handle %d: the peer closed the connection", kFn, h);
    Mark(IPC_EWRITE, w == 0 ? EPIPE : errno, kFn);
    return EndSend(h, e, IPC_ERROR_EVENT);
  }
  const int err = errno;
  if ((err == EINTR && Retrying()) || err == EAGAIN || err == EWOULDBLOCK) return -2;
  Mark(err == EINTR ? IPC_EINTR : IPC_EWRITE, err, kFn);
  return EndSend(h, e, IPC_FAIL_EVENT);
}

int SendWrite(int h, IpcHandleEntry* e, int fd, const void* buf, int count, int* written) {
  const struct iovec piece = {const_cast<void*>(buf), size_t(count)};
  return SendWriteV(h, e, fd, &piece, 1, written);
}

}  // namespace

extern "C" {

int IpcWaitForIpcEvent(int seconds) {
  static const char kFn[] = "IpcWaitForIpcEvent";
  IpcInstancePtd* const inst = IpcMyInstance();
  if (!inst) {
    Mark(IPC_ENOTINIT, 0, kFn);
    return -1;
  }
  const int handles = inst->highWater;
  for (int h = 0; h < handles; ++h) {
    const IpcHandleEntry* const e = inst->IpcHandleTable[h];
    if (e && !(e->flags & IPC_FLAG_NOWAIT) && (e->flags & IPC_FLAG_PEEKED)) {
      inst->lastHandle = h;
      IpcSetEvent(h, IPC_INPUT_EVENT);
      return h;
    }
  }
  const int held = HeldInputHandle(inst);
  if (held >= 0) {
    inst->lastHandle = held;
    IpcSetEvent(held, IPC_INPUT_EVENT);
    return held;
  }
  PollSet& set = pollSet;
  set.Clear(handles);
  for (int h = 0; h < handles; ++h) {
    const IpcHandleEntry* const e = inst->IpcHandleTable[h];
    if (!e || (e->flags & IPC_FLAG_NOWAIT)) continue;
    if (e->type != IPC_TYPE_SOCKET && e->type != IPC_TYPE_PIPE) continue;
    const int fd = IpcEntryReadFd(e);
    if (fd >= 0) set.readSlot[h] = set.Add(fd, POLLIN);
  }
  if (inst->listenSocket >= 0) set.listenSlot = set.Add(inst->listenSocket, POLLIN);

  if (!PollForEvent(set, seconds, kFn, -1)) return -1;
  if (set.Readable(set.listenSlot)) return AcceptOne(kFn);

  const int last = LimitedLastHandle(inst);
  for (int k = 1; k <= handles; ++k) {
    const int h = (last + k) % handles;
    if (h < 0) continue;
    if (set.Readable(set.readSlot[h])) {
      inst->lastHandle = h;
      IpcSetEvent(h, IPC_INPUT_EVENT);
      return h;
    }
  }
  DBG_PLAIN(kLevelError, "[%s] poll reported readiness on no handle", kFn);
  Mark(IPC_EINTERNAL, 0, kFn);
  IpcSetEvent(-1, IPC_FAIL_EVENT);
  return -1;
}

int IpcWaitForIpcEventOnHandle(int h, int seconds) {
  return IpcWaitForIpcEventOnHandleEx(h, seconds, IPC_WAIT_INPUT);
}

int IpcWaitForIpcEventOnHandleEx(int h, int seconds, int mode) {
  static const char kFn[] = "IpcWaitForIpcEventOnHandleEx";
  IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e) return -1;
  IpcInstancePtd* const inst = IpcMyInstance();
  if ((mode & IPC_WAIT_INPUT) && ((e->flags & IPC_FLAG_PEEKED) || HoldsInput(e))) {
    inst->lastHandle = h;
    IpcSetEvent(h, IPC_INPUT_EVENT);
    return h;
  }
  const int rfd = (mode & IPC_WAIT_INPUT) ? IpcEntryReadFd(e) : -1;
  const int wfd = (mode & IPC_WAIT_OUTPUT) ? IpcEntryWriteFd(e) : -1;
  e->selReadFd = rfd;
  e->selWriteFd = wfd;
  if (rfd < 0 && wfd < 0) {
    DBG_PLAIN(kLevelError, "[%s] IpcHandle %d has nothing to wait on", kFn, h);
    Mark(IPC_EINTERNAL, 0, kFn);
    IpcSetEvent(-1, IPC_FAIL_EVENT);
    return -1;
  }
  PollSet& set = pollSet;
  set.Clear(0);
  const int rslot = rfd >= 0 ? set.Add(rfd, POLLIN) : -1;
  const int wslot = wfd >= 0 ? set.Add(wfd, POLLOUT) : -1;
  if (!PollForEvent(set, seconds, kFn, h)) return -1;
  if (set.Readable(rslot)) {
    inst->lastHandle = h;
    IpcSetEvent(h, IPC_INPUT_EVENT);
    return h;
  }
  if (set.Writable(wslot)) {
    IpcSetEvent(h, IPC_OUTPUT_EVENT);
    return h;
  }
  Mark(IPC_EINTERNAL, 0, kFn);
  IpcSetEvent(-1, IPC_FAIL_EVENT);
  return -1;
}

int IpcWaitForAsyncIpcEvent(int seconds) {
  static const char kFn[] = "IpcWaitForAsyncIpcEvent";
  IpcInstancePtd* const inst = IpcMyInstance();
  if (!inst) {
    Mark(IPC_ENOTINIT, 0, kFn);
    return -1;
  }
  for (;;) {
    const int served = ServeHeldInput(inst);
    if (served != -2) return served;
    const int handles = inst->highWater;
    PollSet& set = pollSet;
    set.Clear(handles);
    for (int h = 0; h < handles; ++h) {
      IpcHandleEntry* const e = inst->IpcHandleTable[h];
      if (!e || (e->type != IPC_TYPE_SOCKET && e->type != IPC_TYPE_PIPE)) continue;
      e->selReadFd = IpcEntryReadFd(e);
      e->selWriteFd = IpcEntryWriteFd(e);
      if (e->recvRoom > 0 && e->selReadFd >= 0) set.readSlot[h] = set.Add(e->selReadFd, POLLIN);
      if (e->sendTotal > 0 && e->selWriteFd >= 0)
        set.writeSlot[h] = set.Add(e->selWriteFd, POLLOUT);
    }
    if (inst->listenSocket >= 0) set.listenSlot = set.Add(inst->listenSocket, POLLIN);

    if (!PollForEvent(set, seconds, kFn, -1)) return -1;
    if (set.Readable(set.listenSlot)) return IpcAcceptAsyncCallBack();

    const int last = LimitedLastHandle(inst);
    for (int k = 1; k <= handles; ++k) {
      const int h = (last + k) % handles;
      if (h < 0 || !inst->IpcHandleTable[h]) continue;
      int result = -2;
      if (set.Readable(set.readSlot[h]))
        result = IpcReceiveAsyncCallBack(h);
      else if (set.Writable(set.writeSlot[h]))
        result = IpcSendAsyncCallBack(h);
      if (result != -2) return result;
    }
  }
}

int IpcReceiveAsync(int h, void* buf, int size) {
  static const char kFn[] = "IpcReceiveAsync";
  IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e) return -1;
  if (e->recvState != 0) {
    Mark(IPC_ERECVPENDING, 0, kFn);
    return -1;
  }
  if (buf && size < 1) {
    Mark(IPC_EPACKETLEN, 0, kFn);
    return -1;
  }
  if (!buf && (!e->recvMsg || e->recvMsg == StrMsgGetGlobal())) {
    // Other code builds in the default message at any time: the payload would land in a
    // buffer that can move under the pending receive.
    DBG_PLAIN(kLevelError, "[%s] IpcHandle %d has no receive message of its own", kFn, h);
    Mark(IPC_EASYNCRECVSTATE, 0, kFn);
    return -1;
  }
  e->recvState = 1;
  e->recvLast = 0;
  e->recvDone = 0;
  e->recvLeft = 4;
  e->recvRoom = buf ? size : 4;
  e->recvBuf = static_cast<char*>(buf);
  e->recvIntoMsg = buf ? 0 : 1;
  memset(e->recvHeader, 0, sizeof e->recvHeader);
  return 0;
}

int IpcSendAsync(int h, const void* buf, int len) {
  static const char kFn[] = "IpcSendAsync";
  IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e) return -1;
  if (e->sendState != 0) {
    Mark(IPC_ESENDPENDING, 0, kFn);
    return -1;
  }
  if (!buf) {
    const StrMsg* const msg = e->sendMsg;
    if (!msg || !msg->buf) {
      Mark(IPC_EPACKETLEN, 0, kFn);
      return -1;
    }
    buf = msg->buf;
    len = int(msg->length) + 1;
  }
  if (len < 1) {
    Mark(IPC_EPACKETLEN, 0, kFn);
    return -1;
  }
  const uint32_t word = htonl(uint32_t(len));
  if (len <= IPC_SMALL_PACKET_PAYLOAD) {
    memcpy(e->smallPacket, &word, 4);
    memcpy(e->smallPacket + 4, buf, size_t(len));
    e->sendState = 2;
    e->sendLeft = e->sendTotal = len + 4;
    e->sendBuf = reinterpret_cast<const char*>(e->smallPacket);
  } else {
    memcpy(e->sendHeader, &word, 4);
    e->sendState = 1;
    e->sendLeft = 4;
    e->sendTotal = len;
    e->sendBuf = static_cast<const char*>(buf);
  }
  e->sendLast = 0;
  e->sendDone = 0;
  return 0;
}

int IpcSendAsyncPackets(int h, const void* packets, int len) {
  static const char kFn[] = "IpcSendAsyncPackets";
  IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e) return -1;
  if (e->sendState != 0) {
    Mark(IPC_ESENDPENDING, 0, kFn);
    return -1;
  }
  if (!packets || len < 1) {
    Mark(IPC_EPACKETLEN, 0, kFn);
    return -1;
  }
  // The payload state of a send: the length words travel inside the bytes.
  e->sendState = 2;
  e->sendLeft = e->sendTotal = len;
  e->sendBuf = static_cast<const char*>(packets);
  e->sendLast = 0;
  e->sendDone = 0;
  return 0;
}

int IpcSendAsyncWithHead(int h, const void* head, int headLen, const void* payload, int len) {
  static const char kFn[] = "IpcSendAsyncWithHead";
  IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e) return -1;
  if (e->sendState != 0) {
    Mark(IPC_ESENDPENDING, 0, kFn);
    return -1;
  }
  if (!head || headLen < 0 || headLen > IPC_SMALL_PACKET_SIZE - 4 || !payload || len < 1) {
    Mark(IPC_EPACKETLEN, 0, kFn);
    return -1;
  }
  memcpy(e->smallPacket, head, size_t(headLen));
  const uint32_t word = htonl(uint32_t(len));
  memcpy(e->smallPacket + headLen, &word, 4);
  e->sendState = 3;
  e->sendHeadSize = e->sendHeadLeft = headLen + 4;
  e->sendLeft = len;
  e->sendTotal = headLen + 4 + len;
  e->sendBuf = static_cast<const char*>(payload);
  e->sendLast = 0;
  e->sendDone = 0;
  return 0;
}

int IpcCanReceiveAsync(int h) {
  const IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e) return -1;
  return e->recvState == 0 ? 1 : 0;
}

int IpcCanSendAsync(int h) {
  const IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e) return -1;
  return e->sendState == 0 ? 1 : 0;
}

int IpcReceiveAsyncCallBack(int h) {
  static const char kFn[] = "IpcReceiveAsyncCallBack";
  IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e) return -1;
  IpcInstancePtd* const inst = IpcMyInstance();
  const int fd = IpcEntryReadFd(e);
  e->selReadFd = fd;
  switch (e->recvState) {
    case 1: {
      const int have = 4 - e->recvLeft;
      const ssize_t got = ipcI_read(e, fd, e->recvHeader + have, size_t(e->recvLeft));
      e->recvLast = int32_t(got > 0 ? got : 0);
      if (got <= 0) return ReceiveReadFailed(h, e, got);
      e->recvLeft -= int32_t(got);
      if (e->recvLeft > 0) {
        inst->lastHandle = h;
        return -2;
      }
      return AcceptLengthWord(h, e);
    }
    case 2: {
      const ssize_t got = ipcI_read(e, fd, e->recvBuf, size_t(e->recvLeft));
      e->recvLast = int32_t(got > 0 ? got : 0);
      if (got <= 0) return ReceiveReadFailed(h, e, got);
      e->recvLeft -= int32_t(got);
      e->recvRoom -= int32_t(got);
      e->recvBuf += got;
      e->recvDone += int32_t(got);
      if (e->recvLeft > 0) {
        inst->lastHandle = h;
        return -2;
      }
      if (e->recvIntoMsg) TerminateReceived(e->recvMsg, uint32_t(e->recvDone));
      return EndReceive(h, e, IPC_RECEIVED_EVENT);
    }
    case 0:
      KZ2_Yield(2);
      if (idleReceiveMarks > 0) {
        --idleReceiveMarks;
        DBG_PLAIN(kLevelError, "[%s] IpcHandle %d is readable but no receive is armed", kFn, h);
        Mark(IPC_EINTERNAL, 0, kFn);
      }
      inst->lastHandle = h;
      return -2;
    default:
      Mark(IPC_EASYNCRECVSTATE, 0, kFn);
      inst->lastHandle = h;
      return -2;
  }
}

int IpcSendAsyncCallBack(int h) {
  static const char kFn[] = "IpcSendAsyncCallBack";
  IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e) return -1;
  const int fd = IpcEntryWriteFd(e);
  e->selWriteFd = fd;
  int written = 0;
  switch (e->sendState) {
    case 1: {
      const int have = 4 - e->sendLeft;
      const int r = SendWrite(h, e, fd, e->sendHeader + have, e->sendLeft, &written);
      if (r != -2) return r;
      e->sendLeft -= written;
      if (e->sendLeft <= 0) {
        e->sendLeft = e->sendTotal;
        e->sendState = 2;
      }
      return -2;
    }
    case 2: {
      const int r = SendWrite(h, e, fd, e->sendBuf, e->sendLeft, &written);
      if (r != -2) return r;
      e->sendLeft -= written;
      e->sendTotal -= written;
      e->sendBuf += written;
      e->sendDone += written;
      if (e->sendLeft > 0) return -2;
      return EndSend(h, e, IPC_SENT_EVENT);
    }
    case 3: {
      const struct iovec pieces[2] = {
          {e->smallPacket + (e->sendHeadSize - e->sendHeadLeft), size_t(e->sendHeadLeft)},
          {const_cast<char*>(e->sendBuf), size_t(e->sendLeft)}};
      const int r = SendWriteV(h, e, fd, pieces, 2, &written);
      if (r != -2) return r;
      e->sendTotal -= written;
      if (written < e->sendHeadLeft) {
        e->sendHeadLeft -= written;
        return -2;
      }
      const int payload = written - e->sendHeadLeft;
      e->sendHeadLeft = 0;
      e->sendLeft -= payload;
      e->sendBuf += payload;
      e->sendDone += payload;
      if (e->sendLeft > 0) {
        e->sendState = 2;  // the rest of the payload
        return -2;
      }
      return EndSend(h, e, IPC_SENT_EVENT);
    }
    case 0:
      Mark(IPC_EINTERNAL, 0, kFn);
      return -2;
    default:
      Mark(IPC_EASYNCSENDSTATE, 0, kFn);
      return -1;
  }
}

int IpcAcceptAsyncCallBack(void) {
  static const char kFn[] = "IpcAcceptAsyncCallBack";
  const IpcInstancePtd* const inst = IpcMyInstance();
  if (!inst) {
    Mark(IPC_ENOTINIT, 0, kFn);
    return -1;
  }
  if (inst->listenSocket < 0) {
    Mark(IPC_ELISTEN, 0, kFn);
    return -1;
  }
  return AcceptOne(kFn);
}

int IpcFlushAsyncHandle(int h, int seconds) {
  IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e) return -1;
  while (e->sendState != 0) {
    if (IpcWaitForIpcEventOnHandleEx(h, seconds, IPC_WAIT_OUTPUT) < 0)
      return IpcGetLastIpcEvent() == IPC_TIMEOUT_EVENT ? 0 : -1;
    const int r = IpcSendAsyncCallBack(h);
    if (r == -2) continue;
    if (r == -1) return -1;
    // The send ended: complete, or failed (peer closed, error).
    return e->handleEvent == IPC_SENT_EVENT ? 1 : -1;
  }
  return 1;
}

int IpcGetReceivePacketSize(int h) {
  const IpcHandleEntry* const e = IpcGetEntry(h);
  return e ? e->recvDone : -1;
}

int IpcGetReadPacketSize(int h) { return IpcGetReceivePacketSize(h); }

int IpcGetSendPacketSize(int h) {
  const IpcHandleEntry* const e = IpcGetEntry(h);
  return e ? e->sendDone : -1;
}

int IpcGetWritePacketSize(int h) { return IpcGetSendPacketSize(h); }

}  // extern "C"
