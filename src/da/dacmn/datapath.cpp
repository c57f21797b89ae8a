// Shared pieces of the opening of the data path (see datapath.h), called by the backup
// block buffer manager (bdabuf.cpp) and the restore block reader (rda/rdabuf.cpp).
// Rules: the catalogue messages and trace texts are those of both callers and must stay
// as they are; a failure is reported for the caller's function name given.
#include "da/dacmn/datapath.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <string>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsig.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "da/dacmn/dasig.h"
#include "da/dacmn/netchild.h"
#include "ipc/ipc.h"
#include "ipc/ipchost.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcsys.h"
#include "ipc/ipcwait.h"

CMN_SOURCE_ID("da/dacmn/datapath.cpp");

namespace {

constexpr int kTraceLevel = 80;
constexpr int kTraceDetail = 85;  // per event of an event loop

}  // namespace

// Copies `text` with its NUL into `field` of `size` bytes, or fails and leaves `field` empty.
// strnlen stops at `size`, so a length equal to `size` means the NUL cannot fit: with size 8,
// "abcdefg" (7) copies 8 bytes, while "abcdefgh" (8) fails.
bool DpCopyField(char* field, size_t size, const char* text) {
  const char* const from = StrOrEmpty(text);
  const size_t length = strnlen(from, size);
  if (length >= size) {
    field[0] = '\0';
    return false;
  }
  memcpy(field, from, length + 1);
  return true;
}

// Fills the per-run block before any connection is made: the numbers first, then netIO set to 1 as
// the default that DpChooseTransport may lower, then the two strings. A host or path too long for
// its field is reported as ENAMETOOLONG under `function` and returns false; the numbers are
// already stored by then.
bool DpStoreOpenArgs(const char* function, DacmnPtd* dc, int mode, int smHandle, char* smBuffer,
                     int daId, const char* maHost, int maPort, const char* filePath,
                     int32_t loadWord1, int32_t loadWord2) {
  dc->mode = mode;
  dc->smHandle = smHandle;
  dc->smBuffer = smBuffer;
  dc->daId = daId;
  dc->maPort = maPort;
  dc->childWord1 = loadWord1;
  dc->childWord2 = loadWord2;
  dc->netIO = 1;
  if (!DpCopyField(dc->maHost, sizeof dc->maHost, maHost)) {
    ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaConnect, StrOrNullText(maHost), maPort,
                   ErhSysErrnoToText(ENAMETOOLONG));
    return false;
  }
  if (!DpCopyField(dc->filePath, sizeof dc->filePath, filePath)) {
    ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaFileOpen, ErhSysErrnoToText(ENAMETOOLONG));
    return false;
  }
  return true;
}

// Chooses between the network child (netIO 1) and a direct local connection (netIO 0) by whether
// the media agent's host is this host; an empty host keeps the default. The variable named by
// `envName` overrides the choice when it is set and reads as a number: 0 means local, any other
// value means network.
void DpChooseTransport(DacmnPtd* dc, const char* envName) {
  if (dc->maHost[0] == '\0') return;
  const int local = IpcIPIsLocal(dc->maHost);
  // A failed check is cleared and leaves netIO as it was; the trace then shows FALSE, since only a
  // result of 1 prints TRUE.
  if (local < 0) {
    DBG_PLAIN(kTraceLevel, "IpcIPIsLocal failed! errno %d\n", ErhSysErrno());
    ERH_CLEAR();
  } else {
    dc->netIO = local ? 0 : 1;
  }
  DBG_PLAIN(kTraceLevel, "Local host backup for %s => %s\n", dc->maHost,
            local == 1 ? "TRUE" : "FALSE");
  int forced = dc->netIO;
  if (getenv(envName) && EnvReadInt(envName, &forced) == 1) {
    dc->netIO = forced != 0 ? 1 : 0;
    DBG_PLAIN(kTraceLevel, "Local backup overridden by environment option => NetIO=%d\n",
              dc->netIO);
  }
}

// A missing or non-positive KZ2RECONNECT_ACK falls back to NET_RECONNECT_WAIT, so a peer wait
// always has a limit.
int DpMediaAgentAnswerSeconds() {
  int seconds = NET_RECONNECT_WAIT;
  EnvReadInt("KZ2RECONNECT_ACK", &seconds);
  return seconds > 0 ? seconds : int(NET_RECONNECT_WAIT);
}

// Waits until handle `h` has input (1), until `ms` milliseconds pass (0, never when ms is
// negative), or until the wait must end (-1: `onSm` returned false, a termination signal arrived,
// or poll failed, which is reported). Input from the session manager is handed to `onSm`
// meanwhile, and a true result goes on waiting. With h negative only the session manager is
// watched, so the call becomes a pause that still answers it.
int DpWaitForPeerWithin(const char* function, const DacmnPtd* dc, int h, DpSessionManagerInput onSm,
                        int64_t ms) {
  const int64_t deadline = ms >= 0 ? DpNowUs() / 1000 + ms : -1;
  for (;;) {
    const IpcHandleEntry* const e = h >= 0 && IpcTestIpcHandle(h) == 0 ? IpcGetEntry(h) : nullptr;
    if (h >= 0 && !e) return 1;  // the receive that follows reports it
    // Bytes already read ahead into the entry's buffer are invisible to poll, so they count as
    // input before polling; the same holds for the session manager below.
    if (e && e->aheadBuf && ipcI_heldBytes(e) > 0) return 1;
    int smFd = -1;
    // The session manager is not watched without a callback, when it is `h` itself, or when its
    // entry carries IPC_FLAG_NOWAIT; its slot then holds -1, which poll ignores.
    if (onSm && dc->smHandle >= 0 && dc->smHandle != h && IpcTestIpcHandle(dc->smHandle) == 0) {
      const IpcHandleEntry* const sm = IpcGetEntry(dc->smHandle);
      if (!(sm->flags & IPC_FLAG_NOWAIT)) {
        if (sm->aheadBuf && ipcI_heldBytes(sm) > 0) {
          if (!onSm()) return -1;
          continue;
        }
        smFd = IpcEntryReadFd(sm);
      }
    }
    int timeout = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - DpNowUs() / 1000;
      if (left <= 0) return 0;
      // The timeout is recomputed from the fixed deadline on each round, so time spent in onSm
      // does not stretch the wait.
      timeout = IpcSysPollTimeout(left);
    }
    struct pollfd fds[2 + IPC_SYS_POLL_EXTRA] = {{e ? IpcEntryReadFd(e) : -1, POLLIN, 0},
                                                 {smFd, POLLIN, 0}};
    const int r = IpcSysPollOrSignal(fds, 2, timeout);
    if (r < 0) {
      // A termination signal ends the wait as the session manager's abort does.
      if (DaTermSignalAbort(function)) return -1;
      if (errno == EINTR && CmnRetryInterrupted()) continue;
      const int err = errno;
      ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaWaitFailed, ErhSysErrnoToText(err));
      return -1;
    }
    // The peer is checked first when both are ready, so its data is not held back behind the
    // session manager.
    if (e && fds[0].revents != 0) return 1;
    if (smFd >= 0 && fds[1].revents != 0 && !onSm()) return -1;
  }
}

// Polls with a zero timeout: true when the session manager has a message ready, either read ahead
// or on its descriptor. An invalid handle clears its error and counts as no message.
bool DpSessionManagerWaiting(const DacmnPtd* dc) {
  if (dc->smHandle < 0 || IpcTestIpcHandle(dc->smHandle) != 0) {
    ERH_CLEAR();
    return false;
  }
  const IpcHandleEntry* const sm = IpcGetEntry(dc->smHandle);
  if (sm->flags & IPC_FLAG_NOWAIT) return false;
  if (sm->aheadBuf && ipcI_heldBytes(sm) > 0) return true;
  struct pollfd p = {IpcEntryReadFd(sm), POLLIN, 0};
  return ipcSysOps.poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// Runs DpWaitForPeerWithin with the KZ2RECONNECT_ACK limit. Only the timeout is reported here: the
// other endings were reported by the wait or belong to onSm.
bool DpWaitForPeer(const char* function, const DacmnPtd* dc, int h, DpSessionManagerInput onSm) {
  const int r =
      DpWaitForPeerWithin(function, dc, h, onSm, int64_t(DpMediaAgentAnswerSeconds()) * 1000);
  if (r > 0) return true;
  if (r == 0) {
    DBG_PLAIN(kTraceLevel, "no answer of the media agent within %d seconds",
              DpMediaAgentAnswerSeconds());
    ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaNoAnswer, ErhSysErrnoToText(ETIMEDOUT));
  }
  return false;
}

// Connects to the media agent at maHost:maPort, sets asynchronous dynamic buffering (and
// read-ahead when asked), then waits for the first message and receives it. Returns its byte
// count, or 0 on failure. maIpcHandle is stored as soon as the connection exists, so it is set
// even when a later step fails. Setup failures are reported under `asyncFunction`.
int DpConnectDirect(const char* function, const char* asyncFunction, DacmnPtd* dc, bool readAhead,
                    DpSessionManagerInput onSm) {
  const int h = IpcConnectToProcess(dc->maHost, dc->maPort, 0);
  if (h < 0) {
    ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaConnect, dc->maHost, dc->maPort,
                   ErhErrnoToText());
    return 0;
  }
  dc->maIpcHandle = h;
  if (IpcSetAsyncDynBuf(h) != 0 || (readAhead && IpcSetReadAhead(h) != 0)) {
    ERH_REPORT_MSG(asyncFunction, ERH_LEVEL_CRITICAL, kMsgDaIpc, ErhErrnoToText());
    return 0;
  }
  if (!DpWaitForPeer(function, dc, h, onSm)) return 0;
  const int n = IpcReceiveData(h, nullptr, 0);
  // A zero count means the media agent closed before answering; it is reported as no answer, like
  // a read error.
  if (n <= 0) {
    ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaNoAnswer, ErhErrnoToText());
    return 0;
  }
  return n;
}

namespace {

// The wait DpProtocolCheck puts in DaProtocolCheckN's way.
struct {
  // The peer wait installed by DaSetPeerWait receives only the handle, so the context of the
  // negotiation in progress travels in this structure, which DpProtocolCheck sets and then resets.
  const char* function = nullptr;
  const DacmnPtd* dc = nullptr;
  DpSessionManagerInput onSm = nullptr;
  // Set when a wait gave up, whether by timeout, signal or the session manager's end.
  bool ended = false;
} negotiation;

// Returns 1 when the peer answered; 0 records the end so that DpProtocolCheck can pass it to its
// caller.
int NegotiationWait(int h) {
  if (DpWaitForPeer(negotiation.function, negotiation.dc, h, negotiation.onSm)) return 1;
  negotiation.ended = true;
  return 0;
}

}  // namespace

// Runs DaProtocolCheckN with its waits replaced by NegotiationWait, so the protocol exchange keeps
// serving the session manager and respects the KZ2RECONNECT_ACK limit. The previous wait is
// restored before returning. When `smEnded` is given, *smEnded says whether a wait ended the
// exchange.
int DpProtocolCheck(const char* function, const DacmnPtd* dc, int h, size_t size,
                    DpSessionManagerInput onSm, bool* smEnded) {
  negotiation = {function, dc, onSm, false};
  const DaPeerWait previous = DaSetPeerWait(NegotiationWait);
  const int result = DaProtocolCheckN(h, nullptr, size);
  DaSetPeerWait(previous);
  if (smEnded) *smEnded = negotiation.ended;
  negotiation = {};
  return result;
}

// Half-closes the socket and reads away whatever the peer still sends before closing it, so the
// peer sees an orderly end. Reading stops when the peer closes, after `idleMs` without data, or
// once more than `maxBytes` have been discarded. Any other kind of handle is simply closed. Errors
// are cleared at the end.
void DpCloseDrained(int h, int idleMs, int64_t maxBytes) {
  if (IpcTestIpcHandle(h) != 0) {
    ERH_CLEAR();
    return;
  }
  const IpcHandleEntry* const e = IpcGetEntry(h);
  if (e->type == IPC_TYPE_SOCKET && e->readFd >= 0) {
    const int fd = e->readFd;
    if (shutdown(fd, SHUT_WR) == 0) {
      int64_t deadline = DpNowUs() / 1000 + idleMs;
      int64_t drained = 0;
      char sink[16384];
      for (;;) {
        const int64_t left = deadline - DpNowUs() / 1000;
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        const int r = ipcSysOps.poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t got = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;  // the peer closed (or the connection failed)
        DBG_PLAIN(kTraceLevel, "[%d] received %d bytes after shutdown => discarded.", h, int(got));
        drained += got;
        if (drained > maxBytes) break;         // more than was on its way: not an ending peer
        // Each chunk moves the deadline forward: with idleMs 200, a peer that sends every 100 ms
        // keeps the drain going until it closes or passes maxBytes.
        deadline = DpNowUs() / 1000 + idleMs;  // it is still delivering what was on its way
      }
    }
  }
  IpcCloseConnection(h);
  ERH_CLEAR();
}

// Returns the received message's text and its size: `rbuf` with `rsize` when there is a receive
// buffer, otherwise `buf` with `buildSize`. A nonzero `limit` caps the size: limit 120 turns 500
// into 120 and leaves 80 as it is. A size of 0 becomes 120 only with limitWhenUnknown. Returns
// null when the handle has no receive message.
char* DpReceivedText(int h, size_t limit, bool limitWhenUnknown, size_t* size) {
  StrMsg* const recv = IpcGetReceiveStrMsg(h);
  if (!recv) return nullptr;
  char* const text = recv->rbuf ? recv->rbuf : recv->buf;
  size_t known = recv->rbuf ? recv->rsize : recv->buildSize;
  if (limit != 0 && ((limitWhenUnknown && known == 0) || limit < known)) known = limit;
  *size = known;
  return text;
}

// Turns a packed message into one string for the report by replacing each inner NUL with NLS_NEST,
// up to the size StrMsgTSizeN gives; the last byte, the terminator, stays.
void DpFlatten(char* text, size_t size) {
  const size_t total = StrMsgTSizeN(text, size);
  for (size_t i = 0; i + 1 < total; ++i)
    if (text[i] == '\0') text[i] = NLS_NEST;
}

// Frees whatever the view held from an earlier message before parsing, so one view can serve many
// messages. Returns the message number, or -1 for no text, the same as for a malformed message.
int DpStartView(StrMsg* view, char* text, size_t size) {
  StrMsgFreeL(view);
  StrMsgInitL(view);
  return text && size > 0 ? StrParseStartNL(view, text, size) : -1;
}

// Reads a session manager message, from `buffer` or, when that is null, from the handle's receive
// buffer limited to `n` bytes. Returns 1 only when its number is `expected`. A read error
// (negative n), an abort, a malformed message or any other number is reported under `function` and
// returns -1.
int DpSessionManagerMessage(const char* function, const char* peer, int h, char* buffer, int n,
                            bool limitWhenUnknown, int expected, const char* expectedName,
                            StrMsg* view) {
  if (n < 0) {
    DBG_PLAIN(kTraceLevel, "IPC EVENT (%s) ==> READ ERROR", peer);
    ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaSmRead, ErhErrnoToText());
    return -1;
  }
  size_t size = static_cast<size_t>(n);
  char* text = buffer;
  if (!text) text = DpReceivedText(h, size, limitWhenUnknown, &size);
  const int number = DpStartView(view, text, size);
  // A negative `expected` never matches, so a malformed message (-1) cannot pass as the expected
  // one.
  if (number == expected && number >= 0) {
    DBG_PLAIN(kTraceLevel, "IPC EVENT (%s) ==> %s", peer, expectedName);
    return 1;
  }
  if (number == MSG_ABORT) {
    DBG_PLAIN(kTraceLevel, "IPC EVENT (%s) ==> MSG_ABORT", peer);
    ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaSmAbort);
  } else if (number == -1) {
    ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaSmFormat, ErhErrnoToText());
  } else {
    DBG_PLAIN(kTraceLevel, "from %s: Unknown Message ID: %d", peer, number);
    ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaSmUnknown, number);
  }
  return -1;
}

// Receives one message from the data connection and sorts it. Data and listen messages go back to
// the caller (DP_DATA_OWN) with `view` positioned after the number. Reports and console text are
// passed on here (DP_DATA_HANDLED). Stop, close, abort, read errors and unknown numbers end the
// data path. *number is the message number, or -1 when none was parsed.
DpDataOutcome DpDataMessage(const char* function, int h, bool limitWhenUnknown, StrMsg* view,
                            int* number) {
  const int n = IpcReceiveData(h, nullptr, 0);
  *number = -1;
  if (n < 0) {
    DBG_PLAIN(kTraceLevel, "IPC EVENT (NET) ==> READ ERROR");
    ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaIpc, ErhErrnoToText());
    return DP_DATA_FAILED;
  }
  if (n == 0) {
    DBG_PLAIN(kTraceLevel, "IPC EVENT (NET) ==> CLOSED");
    return DP_DATA_CLOSED;
  }
  size_t size = 0;
  char* const text = DpReceivedText(h, static_cast<size_t>(n), limitWhenUnknown, &size);
  *number = DpStartView(view, text, size);
  switch (*number) {
    case MSG_DATA:
    case MSG_LISTEN:
      return DP_DATA_OWN;
    case MSG_STOP:
      DBG_PLAIN(kTraceLevel, "from NET: MSG_STOP");
      return DP_DATA_STOP;
    case MSG_ABORT:
      DBG_PLAIN(kTraceLevel, "from NET: MSG_ABORT");
      ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaDataAbort);
      return DP_DATA_FAILED;
    case MSG_MSG:
    case MSG_MSGFMT:
      DpFlatten(text, size);
      ErhFullReportPackedM(function, ERH_LEVEL_UNFILTERED, text, rcsId, __LINE__);
      return DP_DATA_HANDLED;
    case MSG_CON: {
      const char* const field = StrParseNextL(view);
      if (field) ErhToConsole(field);
      return DP_DATA_HANDLED;
    }
    // A malformed message is reported but lets the loop go on, unlike an unknown number.
    case -1:
      ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaDataFormat, ErhErrnoToText());
      return DP_DATA_HANDLED;
    default:
      DBG_PLAIN(kTraceLevel, "from NET: Unknown Message ID: %d", *number);
      DpReportProtocolError(function, "unexpected message %d", *number);
      return DP_DATA_FAILED;
  }
}

// Reads the six required numbers of a listen message and an optional seventh, the segment id. A
// missing or negative seventh becomes -1, and DpAttachRing then matches the segment by its creator
// instead. Only a failure among the first six returns false.
bool DpReadListen(StrMsg* view, int32_t listen[DP_LISTEN_FIELDS]) {
  if (StrParseMessageFL(view, "%d%d%d%d%d%d", &listen[0], &listen[1], &listen[2], &listen[3],
                        &listen[4], &listen[5]) != 0)
    return false;
  if (StrParseMessageFL(view, "%d", &listen[6]) != 0 || listen[6] < 0) listen[6] = -1;
  return true;
}

// Parses the media agent's description of its ring: section, key, an address, then buffer size,
// buffer count, segment size and offset. Returns 1 when all fields parse, -1 after reporting an
// abort, and 0 for anything else, without a report. Fields before a failed one may already be
// written into `g`.
int DpReadMaGeometry(const char* function, int h, size_t limit, bool limitWhenUnknown,
                     DaShmRing* g) {
  size_t size = 0;
  char* const text = DpReceivedText(h, limit, limitWhenUnknown, &size);
  StrMsg view;
  StrMsgInitL(&view);
  const int number = DpStartView(&view, text, size);
  int result = 0;
  if (number == MSG_ABORT) {
    ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaDataAbort);
    result = -1;
  } else if (number >= 0 && StrParseMessageFL(&view, "%d%d", &g->shmemSection, &g->shmemKey) == 0) {
    const char* const base = StrParseNextL(&view);
    if (base && StrAtoAddr(base, &g->base, nullptr) == 1 &&
        StrParseMessageFL(&view, "%d%d%d%d", &g->bufSize, &g->bufNum, &g->shmemSize,
                          &g->bufOffset) == 0)
      result = 1;
  }
  StrMsgFreeL(&view);
  return result;
}

// The order here differs from the media agent's message: key, segment size, section, buffer count,
// buffer size, offset, id. The base is cleared so that the attach sets it.
void DpListenGeometry(const int32_t listen[DP_LISTEN_FIELDS], DaShmRing* g) {
  g->shmemKey = listen[0];
  g->shmemSize = listen[1];
  g->shmemSection = listen[2];
  g->bufNum = listen[3];
  g->bufSize = listen[4];
  g->bufOffset = listen[5];
  g->shmemId = listen[6];
  g->base = nullptr;
}

// Only in network mode with a known child: asks for the child's segment to be removed once its
// last user detaches. A failure is only traced and cleared.
void DpRemoveChildRingAtLastDetach(const DacmnPtd* dc) {
  const int child = DaGetNetChildPid();
  if (dc->netIO == 0 || child <= 0) return;
  if (IpcRemoveShmemAtLastDetach(dc->maIpcHandle, child) < 0) {
    DBG_PLAIN(kTraceLevel, "the ring of network child %d stays marked as it was", child);
    ERH_CLEAR();
  }
}

// Before an error report, relays what the network child still says (its reports and console lines)
// for up to DA_NET_CHILD_GRACE_MS in all; other messages are dropped.
void DpTakeLastWords(const char* function, const DacmnPtd* dc) {
  const int h = dc->maIpcHandle;
  // The error the caller is about to report stays marked: nothing here marks over it.
  if (dc->netIO == 0 || h < 0 || !IpcMyInstance() || h >= IPC_MAX_HANDLES ||
      !IpcMyInstance()->IpcHandleTable[h])
    return;
  const int64_t deadline = DpNowUs() / 1000 + DA_NET_CHILD_GRACE_MS;
  StrMsg view;
  StrMsgInitL(&view);
  for (;;) {
    // Polls only when no whole packet is held already; otherwise the receive reads it at once.
    // Unlike in DpCloseDrained, the deadline never moves.
    if (!IpcHoldsWholePacket(h)) {
      const int64_t left = deadline - DpNowUs() / 1000;
      if (left <= 0) break;
      struct pollfd p = {IpcEntryReadFd(IpcGetEntry(h)), POLLIN, 0};
      const int r = ipcSysOps.poll(&p, 1, int(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
    }
    const int n = IpcReceiveData(h, nullptr, 0);
    if (n <= 0) break;  // the end of what the child said
    size_t size = 0;
    char* const text = DpReceivedText(h, size_t(n), false, &size);
    const int number = DpStartView(&view, text, size);
    if (number == MSG_MSG || number == MSG_MSGFMT) {
      DpFlatten(text, size);
      ErhFullReportPackedM(function, ERH_LEVEL_UNFILTERED, text, rcsId, __LINE__);
    } else if (number == MSG_CON) {
      const char* const field = StrParseNextL(&view);
      if (field) ErhToConsole(field);
    }
  }
  StrMsgFreeL(&view);
}

// Formats the detail into 512 bytes, so longer text is cut, and reports it as a critical protocol
// error.
void DpReportProtocolError(const char* function, const char* format, ...) {
  char detail[512];
  va_list args;
  va_start(args, format);
  vsnprintf(detail, sizeof detail, format, args);
  va_end(args);
  ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaProtocol, detail);
}

// Puts a status from DaEndNetChild into words: a status above 128 is a signal, status minus 128
// (137 gives signal 9); 0 to 128 is an exit value; a negative status is an end without a known
// cause.
void DpReportChildEnded(const char* function, int pid, int status) {
  char cause[128];
  if (status > 128) {
    snprintf(cause, sizeof cause, "the network process %d was ended by signal %d", pid,
             status - 128);
  } else if (status >= 0) {
    snprintf(cause, sizeof cause, "the network process %d ended with %d", pid, status);
  } else {
    snprintf(cause, sizeof cause, "the network process %d ended", pid);
  }
  ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaClosed, cause);
}

// Starts the network child through `start`, then sets the media agent handle to asynchronous
// dynamic buffering with read-ahead; a failure of that setup is reported and returns false.
bool DpStartNetChild(const char* function, const DacmnPtd* dc, DpNetChildStart start,
                     const char* id, const char* debugPostfix, const char* debugRanges,
                     const char* debugSelect, int reportLevel) {
  if (!start(id, debugPostfix, debugRanges, debugSelect, reportLevel)) return false;
  if (IpcSetAsyncDynBuf(dc->maIpcHandle) != 0 || IpcSetReadAhead(dc->maIpcHandle) != 0) {
    ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaIpc, ErhErrnoToText());
    return false;
  }
  return true;
}

namespace {

// Attaches a local media agent's segment under g's key, waiting for it as IpcAttachShmem does
// (the media agent may not have made it yet) while the session manager is watched. 0, or -1
// with the error marked; *smEnded when `onSm` ended the wait.
int AttachMediaAgentRing(const char* function, const DacmnPtd* dc, DaShmRing* g,
                         DpSessionManagerInput onSm, bool* smEnded) {
  // Only ENOENT (the segment not made yet) is retried, up to IPC_SHMEM_ATTACH_RETRIES times.
  // Between tries it pauses IPC_SHMEM_ATTACH_PAUSE_MS while still serving the session manager; a 0
  // from that pause is simply its normal end.
  for (int retries = 0;; ++retries) {
    if (IpcAttachShmemExact(dc->maIpcHandle, g->shmemKey, -1, 0, &g->base, g->shmemSize) == 0)
      return 0;
    if (ErhSysErrno() != ENOENT || retries >= IPC_SHMEM_ATTACH_RETRIES) return -1;
    DBG_PLAIN(kTraceLevel, "shared memory key %d not there yet, retry %d", g->shmemKey,
              retries + 1);
    const int r = DpWaitForPeerWithin(function, dc, -1, onSm, IPC_SHMEM_ATTACH_PAUSE_MS);
    // Any -1 from the pause is marked as the session manager's end, so DpAttachRing leaves it
    // unreported.
    if (r < 0) {
      *smEnded = true;
      return -1;
    }
  }
}

}  // namespace

// Attaches the shared ring described by `g` (in network mode the one the child made, otherwise the
// local media agent's) and stores its address in g->base. On failure, base is null, the child's
// last words are relayed, the cause is reported unless the session manager ended the wait, and
// false is returned. On success, the child's segment is set to be removed at its last detach.
bool DpAttachRing(const char* function, const DacmnPtd* dc, DaShmRing* g,
                  DpSessionManagerInput onSm) {
  DBG_PLAIN(kTraceLevel, "shmemKey\t= %d", g->shmemKey);
  DBG_PLAIN(kTraceLevel, "shmemSize\t= %d", g->shmemSize);
  DBG_PLAIN(kTraceLevel, "shmemSection\t= %d", g->shmemSection);
  DBG_PLAIN(kTraceLevel, "bufNum\t\t=%d", g->bufNum);
  DBG_PLAIN(kTraceLevel, "bufSize\t\t=%d", g->bufSize);
  DBG_PLAIN(kTraceLevel, "bufOffset\t=%d", g->bufOffset);
  // Attached wherever the system puts it: an address from the peer means nothing here.
  g->base = nullptr;
  bool smEnded = false;
  int rc = 0;
  if (dc->netIO != 0) {
    // The child made (or attached) the segment before it named it: if it is not there now,
    // the child is gone, and whatever has its key now is not this session's.
    const long creator = g->shmemId >= 0 ? 0 : long(DaGetNetChildPid());
    rc = IpcAttachShmemExact(dc->maIpcHandle, g->shmemKey, g->shmemId, creator, &g->base,
                             g->shmemSize);
  } else {
    rc = AttachMediaAgentRing(function, dc, g, onSm, &smEnded);
  }
  if (rc != 0) {
    g->base = nullptr;
    if (smEnded) {
      ERH_CLEAR();
      return false;
    }
    char why[256];
    // The error text is copied before DpTakeLastWords runs, so the reports it relays cannot change
    // what is reported here.
    snprintf(why, sizeof why, "%s", ErhErrnoToText());
    DBG_PLAIN(kTraceLevel, "the ring (key %d, id %d) cannot be attached: %s", g->shmemKey,
              g->shmemId, why);
    DpTakeLastWords(function, dc);  // the child's own report of the cause first
    ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaShmem, why);
    ERH_CLEAR();
    return false;
  }
  DBG_PLAIN(kTraceLevel, "shmemBasePtr\t= 0x%p", g->base);
  DpRemoveChildRingAtLastDetach(dc);
  return true;
}

// Sorts an ended IPC wait. Returns true only for a timeout, so the caller waits again. A
// termination signal (already reported) and any other failure (reported here) return false, and
// the marked error is cleared in both cases.
bool DpWaitTimedOut(const char* function) {
  // A termination signal ended the wait: the run ends as on the session manager's abort.
  if (DaTermSignalAbort(function)) {
    ERH_CLEAR();
    return false;
  }
  if (IpcGetLastIpcEvent() == IPC_TIMEOUT_EVENT) {
    DBG_PLAIN(kTraceDetail, "IPC EVENT ==> TIMEOUT");
    return true;
  }
  ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaWaitFailed, ErhErrnoToText());
  ERH_CLEAR();
  return false;
}

// In network mode, waits up to DA_NET_CHILD_GRACE_MS for the child and reports its status;
// otherwise it reports that the media agent closed the connection.
void DpReportDataPathEnded(const char* function, const DacmnPtd* dc) {
  if (dc->netIO != 0) {
    // The child closed its end on its way out: its status tells how it went.
    const int pid = DaGetNetChildPid();
    DpReportChildEnded(function, pid, DaEndNetChild(DA_NET_CHILD_GRACE_MS));
    return;
  }
  ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaClosed,
                 "the media agent closed the connection");
}

// Sizes the buffer for `messages` messages of `fields` numbers each. 13 bytes cover the longest
// int, "-2147483648" (11), with its blank and NUL. For example, 10 messages of 3 fields take 10 *
// (4 + 4*13 + 1) = 570 bytes.
void DpPacketBatch::Reserve(size_t messages, size_t fields) {
  // Length word, then every number with its blank and NUL, and the final NUL.
  bytes_.assign(messages * (4 + (fields + 1) * 13 + 1), 0);
  Clear();
}

// Appends one message: a 4-byte big-endian length, then the number and each field as text, each
// ending in its NUL, then one final NUL. Add(5, {1, 2}) writes "5", " 1" and " 2" with their NULs
// plus the final one: a length of 9 and 13 bytes in all. Returns false when it does not fit, and
// nothing is counted then.
bool DpPacketBatch::Add(int number, std::initializer_list<int> fields) {
  unsigned char* const start = bytes_.data() + used_;
  const size_t room = bytes_.size() - used_;
  if (room < 4) return false;
  char* text = reinterpret_cast<char*>(start + 4);
  size_t left = room - 4;
  const auto put = [&](const char* format, int value) {
    const int n = snprintf(text, left, format, value);
    // The check keeps one byte back for the final NUL written after the last field.
    if (n < 0 || size_t(n) + 1 >= left) return false;
    text += n + 1;  // the NUL that ends the field stays
    left -= size_t(n) + 1;
    return true;
  };
  if (!put("%d", number)) return false;
  for (const int field : fields)
    if (!put(" %d", field)) return false;
  *text++ = '\0';
  const size_t length = size_t(reinterpret_cast<unsigned char*>(text) - (start + 4));
  const uint32_t word = htonl(uint32_t(length));
  memcpy(start, &word, 4);
  used_ += 4 + length;
  ++count_;
  return true;
}

// Sends all added messages in one call and empties the batch whether or not the whole size went
// out, so a failed batch is never sent twice.
bool DpPacketBatch::Send(int h) {
  if (empty()) return true;
  const bool sent = IpcSendPackets(h, bytes_.data(), size()) == size();
  Clear();
  return sent;
}

// Looking ahead pays only with more than one CPU and when the previous wait ended within
// DP_LOOK_AHEAD_US, meaning the peer is busy; otherwise the result is 0.
int64_t DpLookAheadUs(int64_t lastGapUs, int cpus) {
  return cpus > 1 && lastGapUs >= 0 && lastGapUs <= DP_LOOK_AHEAD_US ? DP_LOOK_AHEAD_US : 0;
}

// Microseconds on the monotonic clock, which changes to the time of day (or to daOs.time) cannot
// move; all deadlines in this file use it.
int64_t DpNowUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

namespace {

// The first line of a small file, or "" when it cannot be read.
std::string FirstLine(const std::string& path) {
  FILE* const f = fopen(path.c_str(), "re");
  if (!f) return std::string();
  char line[256];
  const bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  if (!got) return std::string();
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The whole CPUs of one group's quota (0: none) from its quota and period in microseconds.
int QuotaCpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  // Whole CPUs, rounded down but never below 1 or above 4096: a quota of 150000 over a period of
  // 100000 gives 1, and so does 50000.
  const long long cpus = quota / period;
  return cpus < 1 ? 1 : cpus > 4096 ? 4096 : int(cpus);
}

// The smallest quota of `dir` and the groups above it, down to `top`; `read` gives one
// group's (0: none).
template <typename Read>
int SmallestQuota(std::string top, std::string dir, Read read) {
  // Walks from `dir` up one path component at a time and ends with `top` itself: with top
  // "/sys/fs/cgroup" and dir "/sys/fs/cgroup/a/b" it reads b, then a, then the top, keeping the
  // smallest nonzero count.
  int least = 0;
  for (;;) {
    const int cpus = read(dir);
    if (cpus > 0 && (least == 0 || cpus < least)) least = cpus;
    if (dir.size() <= top.size()) break;
    const size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash < top.size()) break;
    dir.resize(slash);
  }
  return least;
}

}  // namespace

// Reads the process's cgroup lines and returns, in whole CPUs, the smallest CPU quota of any group
// it belongs to; 0 when there is none or the file cannot be read. A v2 line has no controllers and
// is read through cpu.max. A v1 line counts only when "cpu" is among its comma-separated
// controllers.
int DpQuotaCpus(const char* procCgroup, const char* root) {
  FILE* const f = fopen(procCgroup, "re");
  if (!f) return 0;
  int least = 0;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    // "id:controllers:path"
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t first = text.find(':');
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = text.substr(first + 1, second - first - 1);
    std::string path = text.substr(second + 1);
    // Only absolute paths without "/.." are followed, which keeps the walk under the root; "/"
    // stands for the root itself.
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) continue;
    if (path == "/") path.clear();
    int cpus = 0;
    if (controllers.empty()) {
      // cgroup v2: cpu.max holds "max PERIOD" or "QUOTA PERIOD".
      const std::string top = root;
      cpus = SmallestQuota(top, top + path, [](const std::string& dir) {
        long long quota = 0, period = 0;
        const std::string max = FirstLine(dir + "/cpu.max");
        // "max PERIOD" fails the two-number scan and so counts as no quota.
        return sscanf(max.c_str(), "%lld %lld", &quota, &period) == 2 ? QuotaCpus(quota, period)
                                                                      : 0;
      });
    } else {
      bool cpu = false;
      for (size_t at = 0; at <= controllers.size();) {
        size_t end = controllers.find(',', at);
        if (end == std::string::npos) end = controllers.size();
        cpu = cpu || controllers.compare(at, end - at, "cpu") == 0;
        at = end + 1;
      }
      if (!cpu) continue;
      // cgroup v1: cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us.
      const std::string top = std::string(root) + "/" + controllers;
      cpus = SmallestQuota(top, top + path, [](const std::string& dir) {
        // A quota of -1, or an unreadable file (atoll of an empty string is 0), is not positive,
        // and QuotaCpus treats it as no quota.
        const long long quota = atoll(FirstLine(dir + "/cpu.cfs_quota_us").c_str());
        const long long period = atoll(FirstLine(dir + "/cpu.cfs_period_us").c_str());
        return QuotaCpus(quota, period);
      });
    }
    if (cpus > 0 && (least == 0 || cpus < least)) least = cpus;
  }
  fclose(f);
  return least;
}

// Takes the CPUs in the affinity mask (1 if the mask cannot be read) and lowers the count to the
// cgroup quota when that is smaller.
int DpUsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  const int quota = DpQuotaCpus("/proc/self/cgroup", "/sys/fs/cgroup");
  if (quota > 0 && quota < cpus) cpus = quota;
  return cpus;
}

// With `cpus` 0 or negative, the count comes from DpUsableCpus. KZ2DPLOOKAHEAD set to 0 drops the
// count to 1, which turns looking ahead off, since DpLookAheadUs needs more than one CPU.
DpPacedWait::DpPacedWait(int (*wait)(int seconds), int64_t (*now)(), int cpus)
    : wait_(wait), now_(now), cpus_(cpus > 0 ? cpus : DpUsableCpus()) {
  int setting = 1;
  if (EnvReadInt("KZ2DPLOOKAHEAD", &setting) == 1 && setting == 0) cpus_ = 1;
  DBG_PLAIN(kTraceLevel, "waits on the data path look ahead on %d CPUs", cpus_);
}

// Waits through wait_ for up to `seconds`, but after a short previous wait it first polls without
// blocking for a while, so a quick answer is taken without sleeping. A look that pays (an answer
// within DP_LOOK_PAYS_US) halves pause_ while it is above DP_LOOK_PAUSE_MIN. After
// DP_LOOK_FRUITLESS looks in a row that do not pay, the next pause_ calls skip looking and pause_
// doubles while below DP_LOOK_PAUSE_MAX.
int DpPacedWait::operator()(int seconds) {
  const int64_t start = now_();
  int64_t ahead = DpLookAheadUs(lastGapUs_, cpus_);
  if (ahead > 0 && paused_ > 0) {
    --paused_;
    ahead = 0;
  }
  int h = -1;
  bool timedOut = true;
  if (ahead > 0) {
    int64_t looked = 0;
    for (;;) {
      h = wait_(0);
      // A negative result other than a timeout is a failure; it is returned at once, without the
      // blocking wait.
      timedOut = h < 0 && IpcGetLastIpcEvent() == IPC_TIMEOUT_EVENT;
      looked = now_() - start;
      if (!timedOut || looked >= ahead) break;
      // The other side may share this CPU after all: let it run.
      sched_yield();
    }
    if (!timedOut && looked <= DP_LOOK_PAYS_US) {
      fruitless_ = 0;
      if (pause_ > DP_LOOK_PAUSE_MIN) pause_ /= 2;
    } else if (++fruitless_ >= DP_LOOK_FRUITLESS) {
      // Looking does not pay now: sleep at once for a while, longer when it happens again.
      fruitless_ = 0;
      paused_ = pause_;
      if (pause_ < DP_LOOK_PAUSE_MAX) pause_ *= 2;
    }
  }
  if (timedOut) h = wait_(seconds);
  // The time taken by this whole call decides whether the next call looks ahead.
  lastGapUs_ = now_() - start;
  return h;
}
