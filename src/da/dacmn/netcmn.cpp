// What the backup and the restore network child share: environment settings, the hook
// that sends a report or console text to the agent over the pipe pair, the sends of short
// messages and of MSG_LISTEN, the check of a ring's geometry, DaNetChild (the failures that
// end a child, its stop and abort answers, its media agent's connection and ring) and
// DaNetView. Called by bdanet.cpp and rdanet.cpp only, inside the forked child. Rule: a hook
// never re-enters itself (the caller's in-hook flag) and a packed report leaves as it was
// packed.
#include "da/dacmn/netcmn.h"

#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/strmsg.h"
#include "cmn/ucs.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/datapath.h"
#include "da/dacmn/netchild.h"
#include "ipc/ipc.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcwait.h"
#include "kz2df/darecfmt.h"

CMN_SOURCE_ID("da/dacmn/netcmn.cpp");

namespace {

constexpr int kTraceLevel = 80;

// Set when the media agent left the child without an answer for the answer time.
bool answerLate = false;

// The child's wait for its media agent's next message while the data path opens: 1 when the
// message may be received (or its failure is the receive's to report), 0 when the media agent
// said nothing for KZ2RECONNECT_ACK seconds (answerLate set).
int WaitForMediaAgentAnswer(int h) {
  const int seconds = DaNetSetting("KZ2RECONNECT_ACK", NET_RECONNECT_WAIT);
  if (IpcWaitForIpcEventOnHandle(h, seconds) >= 0) return 1;
  answerLate = IpcGetLastIpcEvent() == IPC_TIMEOUT_EVENT;
  if (!answerLate) return 1;
  DBG_PLAIN(kTraceLevel, "no answer of the media agent within %d seconds", seconds);
  return 0;
}

}  // namespace

void DaNetChild::FailIpc() const {
  ERH_REPORT_MSG(name, ERH_LEVEL_CRITICAL, kMsgDaIpc, ErhErrnoToText());
  End(DA_NET_EXIT_IPC);
}

void DaNetChild::FailGeometry(const char* why) const {
  DBG_PLAIN(kTraceLevel, "geometry refused: %s", why);
  DpReportProtocolError(name, "the shared-memory geometry cannot be used: %s", why);
  End(DA_NET_EXIT_IPC);
}

void DaNetChild::FailInternal(const char* sourceId, int line) const {
  ERH_REPORT_MSG(name, ERH_LEVEL_CRITICAL, kMsgLibAssertion, Get_FILE_from_rcsId(sourceId), line);
  End(DA_NET_EXIT_IPC);
}

void DaNetChild::FailWait() const {
  ERH_REPORT_MSG(name, ERH_LEVEL_CRITICAL, kMsgDaWaitFailed, ErhErrnoToText());
  End(DA_NET_EXIT_IPC);
}

void DaNetChild::FailFileOpen(int err) const {
  ERH_REPORT_MSG(name, ERH_LEVEL_CRITICAL, kMsgDaFileOpen, ErhSysErrnoToText(err));
  End(DA_NET_EXIT_CONNECT);
}

void DaNetChild::CheckId(int id) const {
  if (id >= 0 && id < ring.bufNum) return;
  DBG_PLAIN(kTraceLevel, "buffer id %d outside 0..%d", id, ring.bufNum - 1);
  DpReportProtocolError(name, "buffer %d is not one of the %d buffers of the ring", id,
                        ring.bufNum);
  End(DA_NET_EXIT_IPC);
}

void DaNetChild::FailRingFull(int id, int held) const {
  DBG_PLAIN(kTraceLevel, "ring full: buffer %d cannot be queued (held %d)", id, held);
  DpReportProtocolError(name, "buffer %d cannot be queued: its ring is full", id);
  End(DA_NET_EXIT_IPC);
}

void DaNetChild::ArmReceive(int h) const {
  if (IpcReceiveAsync(h, nullptr, 0) != 0) FailIpc();
}

void DaNetChild::AbortAgent() {
  if (IpcCanSendAsync(pipe) == 1) {
    if (DaNetSendNumber(pipe, MSG_ABORT, 0, 0, 0, 1) != 1) FailIpc();
    abortState = 1;
  } else {
    abortState = 2;
  }
}

void DaNetChild::AnswerStop() {
  if (IpcCanSendAsync(pipe) == 1) {
    if (DaNetSendNumber(pipe, MSG_STOP, 0, 0, 0, 1) != 1) FailIpc();
    stopState = 1;
    DBG_PLAIN(kTraceLevel, "DA Handle: NET-> %s: Send MSG_STOP ack", agent);
  } else {
    stopState = 2;
  }
}

bool DaNetChild::PumpStopAndAbort() {
  if (pipe < 0 || IpcCanSendAsync(pipe) != 1) return false;
  if (abortState == 1) abortState = 0;
  if (stopState == 1) {
    DBG_PLAIN(kTraceLevel, "DA Handle: stop confirmed, exiting");
    End(DA_NET_EXIT_STOPPED);
  }
  if (abortState == 2) {
    if (DaNetSendNumber(pipe, MSG_ABORT, 0, 0, 0, 1) != 1) FailIpc();
    abortState = 1;
    DBG_PLAIN(kTraceLevel, "DA Handle: NET-> %s: Send MSG_ABORT 2.nd time", agent);
    return false;
  }
  if (stopState == 2) {
    if (DaNetSendNumber(pipe, MSG_STOP, 0, 0, 0, 1) != 1) FailIpc();
    stopState = 1;
    DBG_PLAIN(kTraceLevel, "DA Handle: NET-> %s: Send MSG_STOP 2.nd time", agent);
    return false;
  }
  return true;
}

int DaNetChild::ConnectMediaAgent(bool readAhead, const char* peer) {
  DacmnPtd* const ptd = DacmnGetPtd();
  ma = IpcConnectToProcess(ptd->maHost, ptd->maPort, 0);
  if (ma < 0) {
    ERH_REPORT_MSG(name, ERH_LEVEL_CRITICAL, kMsgDaConnect, ptd->maHost, ptd->maPort,
                   ErhErrnoToText());
    End(DA_NET_EXIT_CONNECT);
  }
  if (IpcSetAsyncDynBuf(ma) != 0 || (readAhead && IpcSetReadAhead(ma) != 0)) FailIpc();
  // A media agent that takes the connection and never answers ends the child in time.
  const auto late = [this]() {
    ERH_REPORT_MSG(name, ERH_LEVEL_CRITICAL, kMsgDaNoAnswer, ErhSysErrnoToText(ETIMEDOUT));
    End(DA_NET_EXIT_CONNECT);
  };
  answerLate = false;
  if (!WaitForMediaAgentAnswer(ma)) late();
  const int n = IpcReceiveData(ma, nullptr, 0);
  if (n <= 0) {
    ERH_REPORT_MSG(name, ERH_LEVEL_CRITICAL, kMsgDaNoAnswer, ErhErrnoToText());
    End(DA_NET_EXIT_CONNECT);
  }
  const auto abortedAt = [this, peer](int number) {
    if (number != MSG_ABORT) return;
    DBG_PLAIN(kTraceLevel, "Got MSG_ABORT from %s", peer);
    End(DA_NET_EXIT_ABORT);
  };
  {
    DaNetView view;
    abortedAt(view.Start(StrMsgGetBufL(IpcGetReceiveStrMsg(ma)), n));
  }
  DBG_PLAIN(kTraceLevel, "Got SHMEM/ProtocolInfo packet from %s", peer);
  const DaPeerWait previous = DaSetPeerWait(WaitForMediaAgentAnswer);
  const int check = DaProtocolCheckN(ma, nullptr, size_t(n));
  DaSetPeerWait(previous);
  if (check != 0 && check != 1) {
    if (answerLate) late();
    ERH_REPORT_MSG(name, ERH_LEVEL_CRITICAL, kMsgLibProtocolVersion);
    End(DA_NET_EXIT_IPC);
  }
  // The geometry is the message at hand in the receive message, read within its size.
  StrMsg* const recv = IpcGetReceiveStrMsg(ma);
  const int number = recv ? StrParseStartL(recv, nullptr) : -1;
  abortedAt(number);
  return number;
}

void DaNetChild::Begin(ErhHook reportHook, ErhHook consoleHook, bool netLoad) {
  DacmnPtd* const ptd = DacmnGetPtd();
  ErhSetHooks(nullptr, reportHook, consoleHook);
  if (netLoad) {
    const double load = DaJoinNetLoad(ptd->childWord1, ptd->childWord2);
    if (IpcSetMaxNetLoad(isfinite(load) ? load : 0.0) != 0) ERH_CLEAR();
  }
  pipe = ptd->maIpcHandle;
}

void DaNetChild::ChooseRing(const char* forceRemote, int extraBytes) {
  local = IpcHandleIsLocal(ma) == 1;
  int forced = 0;
  EnvReadInt(forceRemote, &forced);
  if (forced != 0 && local) {
    local = false;
    DBG_PLAIN(kTraceLevel, "Forced the remote DA.");
  }
  if (local) return;
  ring.shmemSection = 0;
  const int64_t size = (ring.bufNum > 0 && ring.bufSize > 0)
                           ? int64_t(ring.bufNum) * int64_t(ring.bufSize) + extraBytes
                           : 0;
  ring.shmemSize = size > INT32_MAX ? 0 : int32_t(size);
}

void DaNetChild::SetUpRing() {
  void* address = nullptr;
  if (!local) {
    // The agent's end (SIGTERM, see DaCreateNetChild) waits until the new segment is known as
    // the child's own: coming between its making and that, it would leave it behind.
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &before);
    const bool made = IpcAllocShmem(pipe, &address, ring.shmemSize) == 0;
    if (made) DaNetChildOwnsSegment(IpcGetEntry(pipe)->shmId);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!made) {
      ERH_REPORT_MSG(name, ERH_LEVEL_CRITICAL, kMsgDaShmem, ErhErrnoToText());
      End(DA_NET_EXIT_CONNECT);
    }
    ring.shmemKey = IpcGetShmemKey(pipe);
  } else if (IpcAttachShmem(pipe, ring.shmemKey, &address, ring.shmemSize) != 0) {
    ERH_REPORT_MSG(name, ERH_LEVEL_CRITICAL, kMsgDaShmem, ErhErrnoToText());
    End(DA_NET_EXIT_CONNECT);
  }
  ring.base = address;
}

void DaNetChild::SetUpFileRing(int extraBytes) {
  ring.shmemSection = 0;
  ring.bufOffset = 0;
  ring.shmemSize = ring.bufNum * ring.bufSize + extraBytes;
  local = false;
  SetUpRing();
  if (IpcSetAsyncDynBuf(pipe) != 0 || IpcSetReadAhead(pipe) != 0) FailIpc();
}

int DaNetView::StartReceived(int h) {
  StrMsg* const recv = IpcGetReceiveStrMsg(h);
  return recv ? Start(StrMsgGetBufL(recv), IpcGetReceivePacketSize(h)) : -1;
}

extern "C" {

int DaNetSetting(const char* name, int fallback) {
  int value = fallback;
  EnvReadInt(name, &value);
  return value > 0 ? value : fallback;
}

int DaNetFileSetting(const char* name, int fallback, int low, int high, int multiple,
                     const char* forcedName, const char* refusedName) {
  const char* const text = getenv(name);
  if (!text) return fallback;
  DBG_PLAIN(kTraceLevel, "Special env. var. %s=%s", name, text);
  int value = fallback;
  EnvReadInt(name, &value);
  const bool inRange = value >= low && value <= high;
  if (inRange && value % multiple == 0) {
    DBG_PLAIN(kTraceLevel, " -> Forced: %s = %d\n", forcedName, value);
    return value;
  }
  if (inRange) {
    DBG_PLAIN(kTraceLevel, " -> %s = %d not a multiple of %d.\n", refusedName, value, multiple);
  } else {
    DBG_PLAIN(kTraceLevel, " -> %s = %d out of range.", refusedName, value);
    DBG_PLAIN(kTraceLevel, " -> Range = <%d,%d>\n", low, high);
  }
  const std::string setting = std::string(name) + "=" + text;
  ERH_REPORT_MSG(name, ERH_LEVEL_WARNING, kMsgLibBadOptionValue, setting.c_str());
  return fallback;
}

int DaNetFileBlockSizeValid(uint32_t size) {
  return size >= NET_FILE_BLOCK_MIN && size <= NET_FILE_BLOCK_MAX && size % DA_REC_ALIGN == 0;
}

int DaNetFileBlockSize(void) {
  return DaNetFileSetting("KZ2DABLOCKSIZE", NET_FILE_BLOCK_SIZE, NET_FILE_BLOCK_MIN,
                          NET_FILE_BLOCK_MAX, DA_REC_ALIGN, "BlockSize", "BlockSize");
}

int DaNetSendHookMessage(const char* hookName, int async, int* inHook, int report,
                         const char* text) {
  const char* const kFn = hookName;
  const int pipe = DacmnGetPtd()->maIpcHandle;
  if (pipe < 0 || !text || !inHook || *inHook) return -1;
  *inHook = 1;
  const int seconds = DaNetSetting("KZ2NETFLUSH_TIMEOUT", NET_FLUSH_SECONDS);
  const auto flush = [&]() {
    const int r = IpcFlushAsyncHandle(pipe, seconds);
    if (r < 0) DBG_PLAIN(kTraceLevel, "%s: maIpcHandle could not be flushed", kFn);
    if (r == 0) DBG_PLAIN(kTraceLevel, "%s: maIpcHandle flush reached timeout", kFn);
    return r == 1;
  };
  if (async && IpcCanSendAsync(pipe) != 1 && !flush()) {
    *inHook = 0;
    return -1;
  }
  StrMsg* const send = IpcGetStrMsg(pipe);
  bool built = send != nullptr;
  const size_t length = strlen(text);
  if (built && report && length > 3 && text[0] == '1' && text[1] == '5' && text[2] == NLS_NEST) {
    // A packed report travels as the message it is.
    char* const copy = static_cast<char*>(SAFE_MALLOC(length + 2));
    built = copy != nullptr;
    if (built) {
      memcpy(copy, text, length);
      copy[length] = '\0';
      copy[length + 1] = '\0';
      StrConvertCharToNull(copy);
      built = StrMsgCopyNew(copy, length + 2, send) >= 0;
      SAFE_FREE(copy);
    }
  } else if (built) {
    built = StrMsgStartExL(send, nullptr, 0, report ? MSG_MSGFMT : MSG_CON, 0) == 0 &&
            StrMsgFAppendL(send, "%s", text) == 0;
  }
  if (!built) {
    DBG_PLAIN(kTraceLevel, "%s: Could not assemble new message", kFn);
    *inHook = 0;
    return -1;
  }
  // The report leaves now: the child may end right after it.
  bool ok = async ? IpcSendStrMsgAsync(pipe) == 0 : IpcSendStrMsg(pipe) > 0;
  if (ok && async) ok = flush();
  *inHook = 0;
  return ok ? 1 : -1;
}

int DaNetSendNumber(int h, int number, int fields, int first, int second, int async) {
  StrMsg* const send = IpcGetStrMsg(h);
  if (!send || StrMsgStartExL(send, nullptr, 0, number, 0) != 0) return 0;
  if (fields == 1 && StrMsgFAppendL(send, "%d", first) != 0) return 0;
  if (fields == 2 && StrMsgFAppendL(send, "%d%d", first, second) != 0) return 0;
  const bool sent = async ? IpcSendStrMsgAsync(h) == 0 : IpcSendStrMsg(h) > 0;
  return sent ? 1 : 0;
}

int DaNetSendListen(int h, const DaShmRing* ring) {
  if (!ring) return 0;
  const int seconds = DaNetSetting("KZ2NETFLUSH_TIMEOUT", NET_FLUSH_SECONDS);
  // The segment's id lets the agent attach exactly this segment: its key may name another
  // session's segment once this one is gone.
  const int id = IpcGetShmemId(h);
  if (id < 0) ERH_CLEAR();
  StrMsg* const send = IpcGetStrMsg(h);
  if (IpcFlushAsyncHandle(h, seconds) != 1 || !send ||
      StrMsgStartExL(send, nullptr, 0, MSG_LISTEN, 0) != 0 ||
      StrMsgFAppendL(send, "%d%d%d%d%d%d%d", ring->shmemKey, ring->shmemSize, ring->shmemSection,
                     ring->bufNum, ring->bufSize, ring->bufOffset, id) != 0)
    return 0;
  return IpcSendStrMsg(h) > 0 ? 1 : 0;
}

int DaShmRingCheck(const DaShmRing* ring, int maxBufNum, const char** why) {
  const char* reason = nullptr;
  if (!ring) {
    reason = "no geometry";
  } else if (ring->bufNum < 1) {
    reason = "the buffer count is below 1";
  } else if (ring->bufNum > maxBufNum) {
    reason = "the buffer count exceeds the ring";
  } else if (ring->bufSize < 1 || ring->bufOffset < 0) {
    reason = "the buffer size or offset is negative";
  } else if (ring->bufSize % 8 != 0) {
    // Buffer i lies at i x bufSize: any other size puts blocks and records off their
    // 8-byte alignment.
    reason = "the buffer size is not a multiple of 8";
  } else if (int64_t(ring->bufSize) <
             ((int64_t(ring->bufOffset) + 7) & ~int64_t(7)) + DA_BLOCK_HEADER_SIZE + 32) {
    reason = "the buffers leave no room for a block";
  } else if (ring->shmemSection < 0) {
    reason = "the section is negative";
  } else if (ring->shmemSize < 1 ||
             (int64_t(ring->shmemSection) + 1) * ring->bufNum * int64_t(ring->bufSize) >
                 int64_t(ring->shmemSize)) {
    reason = "the buffers do not fit in the segment";
  }
  if (why) *why = reason;
  return reason ? -1 : 0;
}

}  // extern "C"
