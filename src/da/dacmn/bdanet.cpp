// The backup network child (NetMain, NetMainFile): relays the agent's shared-memory ring to
// a media agent over TCP (remote: announcement and bytes; local: announcement only) or to
// a file (DaStreamOut: a file takes its name only once the stream is whole), and the
// acknowledgements back to the agent over the pipe pair.
//
// Main records: DaShmRing (the geometry), NetIdRing (data ring: ids announced by the agent
// and not yet sent; ack ring: ids acknowledged and not yet passed on), and the child's
// state in `child`. Runs only in the process KZ2_CreateBDANetIO forked; every way out is
// BdaNetExit. Rules: every id, geometry field and counter a peer sends is checked before
// use; a full ring ends the child (a block is never dropped); one send per handle is in
// flight and its text is built only while the handle can send. Both handles read ahead, so
// announcements and acknowledgements that arrive together are taken with one read.
#include "da/dacmn/bdanet.h"

#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <optional>
#include <string>

#include "cmn/cat/msgids.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsig.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/strmsg.h"
#include "cmn/ucs.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/datapath.h"
#include "da/dacmn/netchild.h"
#include "da/dacmn/netcmn.h"
#include "da/dacmn/streamout.h"
#include "ipc/ipc.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcsys.h"
#include "ipc/ipcwait.h"

CMN_SOURCE_ID("da/dacmn/bdanet.cpp");

namespace {

constexpr int kTraceLevel = 80;

enum { kNetFlagLost = 1, kNetFlagReconnected = 2, kNetFlagGaveUp = 4 };

[[noreturn]] void Leave(int code);

// The child's state (one child per process).
struct Child : DaNetChild {
  Child() : DaNetChild("NetMain", "BDA", Leave) {}
  uint64_t offset[NET_ID_RING_SLOTS] = {};  // of each buffer from ring.base
  bool atMA[NET_ID_RING_SLOTS] = {};        // announced to the media agent, not acknowledged
  NetIdRing dataRing = {};
  NetIdRing ackRing = {};
  int currentId = -1;
  int blockCRC = 0;          // headers sent to the media agent, modulo 2 x bufNum
  int ackCRC = 0;            // acknowledgements from the media agent, modulo 2 x bufNum
  char* openText = nullptr;  // the agent's MSG_OPEN until it is forwarded
  size_t openSize = 0;
  DpPacketBatch acks;  // the acknowledgements that go to the agent together
  DpPacketBatch head;  // the announcement that goes before a block's bytes
  int fileFd = -1;     // file mode
  const char* filePath = "";
  // File mode: the blocks announced in the messages read together, written with one call.
  int pending[NET_ID_RING_SLOTS] = {};
  int pendingCount = 0;
  std::optional<DpPacedWait> paced;  // WaitForEvent's, made at the child's first wait
};

Child child;
DaStreamOut streamOut;      // file mode: the output; child.fileFd is its descriptor while open
int lastMessageLength = 0;  // payload length of WaitForMessage's last message
// Why ReconnectDAMA gave up (or why its last try failed), for the report that ends the child.
char reconnectWhy[200] = "";

void OnPipeEvent(int event);
void PumpPipe();
bool WaitServingAgent(int64_t ms, int fd);
int inHook = 0;  // a hook is sending

int64_t NowMs() { return DpNowUs() / 1000; }

// Waits for the next event on the pipe or the media agent's connection; see DpPacedWait.
int WaitForEvent(int seconds) {
  if (!child.paced) child.paced.emplace(IpcWaitForAsyncIpcEvent);
  return (*child.paced)(seconds);
}

// Ends the child: a stream of the file mode that did not end with the agent's stop is not
// whole and nothing of it stays (an earlier file of its name keeps its contents); everything
// else by BdaNetExit.
[[noreturn]] void Leave(int code) {
  if (child.fileFd >= 0) {
    streamOut.Abandon();
    child.fileFd = -1;
  }
  if (child.openText) SAFE_FREE(child.openText);
  child.openText = nullptr;
  BdaNetExit(code);
}

[[noreturn]] void WrongHandle(int h, int event) {
  DBG_PLAIN(kTraceLevel, "Wrong handle!! (handle %d, event %d, pipe %d, MA %d)", h, event,
            child.pipe, child.ma);
  child.FailInternal(rcsId, __LINE__);
}

// Builds `number` (with one "%d" field when withField) in h's send message and sends it
// asynchronously (sync: synchronously). false when it cannot be built or sent.
bool SendNumber(int h, int number, bool withField, int field, bool async) {
  return DaNetSendNumber(h, number, withField ? 1 : 0, field, 0, async ? 1 : 0) == 1;
}

// MSG_LISTEN to the agent: key, size, section, bufNum, bufSize, bufOffset.
void SendListen() {
  const DaShmRing& g = child.ring;
  if (DaNetSendListen(child.pipe, &g) != 1) child.FailIpc();
  DBG_PLAIN(kTraceLevel,
            "MSG_LISTEN to DA: key %d size %d section %d bufNum %d bufSize %d "
            "bufOffset %d",
            g.shmemKey, g.shmemSize, g.shmemSection, g.bufNum, g.bufSize, g.bufOffset);
}

void BuildBufferTable() {
  const DaShmRing& g = child.ring;
  const uint64_t section = child.local ? uint64_t(g.shmemSection) : 0;
  for (int id = 0; id < g.bufNum; ++id)
    child.offset[id] = (section * uint64_t(g.bufNum) + uint64_t(id)) * uint64_t(g.bufSize);
}

char* BufferOf(int id) { return static_cast<char*>(child.ring.base) + child.offset[id]; }

// ---- The media agent's side ------------------------------------------------------------

// Sends the next block to the media agent when its handle can send: its announcement, and
// for a remote media agent the buffer's bytes behind it, announcement, length word and
// bytes with one call.
void SendToMA() {
  if (child.ma < 0 || IpcCanSendAsync(child.ma) != 1) return;
  if (NetIdRingIsEmpty(&child.dataRing)) return;
  const int id = NetIdRingGet(&child.dataRing);
  child.currentId = id;
  child.atMA[id] = true;
  child.blockCRC = (child.blockCRC + 1) % (2 * child.ring.bufNum);
  if (child.local) {
    if (!SendNumber(child.ma, MSG_DATA, true, id, true)) child.FailIpc();
    DBG_PLAIN(kTraceLevel, "Sending to MA bufID= %d - hdr", id);
    return;
  }
  child.head.Clear();
  if (!child.head.Add(MSG_DATA, {id}) ||
      IpcSendAsyncWithHead(child.ma, child.head.data(), child.head.size(), BufferOf(id),
                           child.ring.bufSize) != 0)
    child.FailIpc();
  DBG_PLAIN(kTraceLevel, "Sending to MA bufID= %d - hdr and data", id);
}

// Completes what is on its way to the media agent (a block with its announcement) before a
// synchronous message.
bool DrainToMA() {
  if (child.ma < 0) return false;
  int seconds = DaNetSetting("KZ2NETFLUSH_TIMEOUT", NET_FLUSH_SECONDS);
  return IpcFlushAsyncHandle(child.ma, seconds) == 1;
}

// An acknowledgement gives a buffer back to the agent, who fills it again at once: only a
// buffer the media agent has may come back.
void TakeBackFromMA(int id) {
  if (child.atMA[id]) {
    child.atMA[id] = false;
    return;
  }
  DBG_PLAIN(kTraceLevel, "acknowledgement of buffer %d, which the media agent does not have", id);
  DpReportProtocolError("NetMain", "buffer %d was acknowledged but is not outstanding", id);
  Leave(DA_NET_EXIT_IPC);
}

// The media agent is gone (closed, or aborted): the agent is told with MSG_ABORT.
void MediaAgentGone() {
  if (child.ma >= 0) IpcCloseConnection(child.ma);
  child.ma = -1;
  ERH_CLEAR();
  child.AbortAgent();
}

void OnMaMessage() {
  DaNetView view;
  const int number = view.StartReceived(child.ma);
  if (number == MSG_DATA) {
    int id = -1;
    if (StrParseMessageFL(&view.msg, "%d", &id) != 0) {
      DBG_PLAIN(kTraceLevel, "MSG_DATA from MA without a buffer id");
      DpReportProtocolError("NetMain", "an acknowledgement without a buffer number");
      Leave(DA_NET_EXIT_IPC);
    }
    child.CheckId(id);
    TakeBackFromMA(id);
    child.PutOrFail(&child.ackRing, id);
    child.ackCRC = (child.ackCRC + 1) % (2 * child.ring.bufNum);
    DBG_PLAIN(kTraceLevel, "MSG_DATA from MA id=%d", id);
  } else if (number == MSG_ABORT) {
    DBG_PLAIN(kTraceLevel, "MSG_ABORT from MA");
    MediaAgentGone();
  } else if (number == MSG_STOP && child.stopState != 0) {
    DBG_PLAIN(kTraceLevel, "MSG_STOP from MA after the stop");
  } else {
    // Only acknowledgements move buffers, and a message the media agent has no business
    // sending here is a protocol error: passed over, it would leave the agent waiting for
    // an acknowledgement that never comes.
    DBG_PLAIN(kTraceLevel, "from MA: Unknown Message ID: %d", number);
    DpReportProtocolError("NetMain", "unexpected message %d from the media agent", number);
    Leave(DA_NET_EXIT_IPC);
  }
}

void OnMaFailure() {
  DacmnPtd* const ptd = DacmnGetPtd();
  DBG_PLAIN(kTraceLevel, "Got IPC_ERROR_EVENT net.reconn=%d", ptd->netReconnect);
  ptd->netFlags |= kNetFlagLost;
  if (!ptd->netReconnect || child.local) child.FailIpc();
  ERH_REPORT_MSG("NetMain", ERH_LEVEL_WARNING, kMsgDaLost, ptd->maHost);
  ERH_CLEAR();
  // ReconnectDAMA gives 0 when a try may help; the tries together keep to the window.
  const int window = DaNetSetting("KZ2RECONNECT_RETRY", NET_RECONNECT_RETRY);
  const int pause = DaNetSetting("KZ2RECONNECT_PAUSE", NET_RECONNECT_PAUSE);
  const int64_t start = NowMs();
  const int acksBefore = child.ackRing.idSize;
  int result = 0;
  for (;;) {
    result = ReconnectDAMA(&child.ma, &child.dataRing, &child.ackRing, &child.blockCRC,
                           &child.ackCRC, child.ring.bufNum);
    if (result != 0) break;
    if (NowMs() - start >= int64_t(window) * 1000) {
      result = -1;
      break;
    }
    DBG_PLAIN(kTraceLevel,
              "Reconnect attempt faild - probably because of network error. Try again!\n");
    WaitServingAgent(int64_t(pause) * 1000, -1);
  }
  if (result < 0) {
    ptd->netFlags |= kNetFlagGaveUp;
    if (reconnectWhy[0] == '\0')
      snprintf(reconnectWhy, sizeof reconnectWhy, "no reconnection within %d seconds", window);
    ERH_REPORT_MSG("NetMain", ERH_LEVEL_CRITICAL, kMsgDaConnect, ptd->maHost, ptd->maPort,
                   reconnectWhy);
    Leave(DA_NET_EXIT_ABORT);
  }
  ERH_CLEAR();
  // The acknowledgements the media agent sent and the child never saw were added last.
  for (int k = 1; k <= child.ackRing.idSize - acksBefore; ++k) {
    const int slot = (child.ackRing.idHead + NET_ID_RING_SLOTS - k) % NET_ID_RING_SLOTS;
    TakeBackFromMA(child.ackRing.idBuffer[slot]);
  }
  SendToMA();
  child.ArmReceive(child.ma);
}

void OnMaEvent(int event) {
  switch (event) {
    case IPC_RECEIVED_EVENT:
      OnMaMessage();
      if (child.ma >= 0) child.ArmReceive(child.ma);
      break;
    case IPC_SENT_EVENT:
      SendToMA();
      break;
    case IPC_CONNECT_EVENT:
      DBG_PLAIN(kTraceLevel, "Got IPC_CONNECT_EVENT ???");
      break;
    case IPC_ERROR_EVENT:
      DBG_PLAIN(kTraceLevel, "MA Handle: IPC Close Event !");
      MediaAgentGone();
      break;
    default:
      OnMaFailure();
      break;
  }
}

void Probe() {
  if (child.ma < 0 || child.local || IpcCanSendAsync(child.ma) != 1) return;
  if (!SendNumber(child.ma, MSG_PROBE, false, 0, true)) child.FailIpc();
  DBG_PLAIN(kTraceLevel, "MSG_PROBE to MA");
}

// ---- The agent's side ------------------------------------------------------------------

// Sends every acknowledgement of the ack ring to the agent (the pipe can send): each as the
// MSG_DATA packet of its own, all of them with one write, so that the agent takes them with
// one read. The write is made at once: the pipe is free of other sends here, and the few
// bytes of a ring's acknowledgements always fit in it.
void SendAcks() {
  if (NetIdRingIsEmpty(&child.ackRing)) return;
  child.acks.Clear();
  while (!NetIdRingIsEmpty(&child.ackRing)) {
    const int id = NetIdRingGet(&child.ackRing);
    if (!child.acks.Add(MSG_DATA, {id})) child.FailIpc();
    DBG_PLAIN(kTraceLevel, "Sending to DA id=%d", id);
  }
  if (!child.acks.Send(child.pipe)) child.FailIpc();
}

// Runs after every event: when the pipe can send, the stop and abort states move on, then
// the waiting acknowledgements go to the agent. A send that completed without an event (a
// hook flushed it) is picked up here too.
void PumpPipe() {
  if (!child.PumpStopAndAbort()) return;
  DacmnPtd* const ptd = DacmnGetPtd();
  if (ptd->netFlags & kNetFlagReconnected) {
    ptd->netFlags &= ~kNetFlagReconnected;
    ERH_REPORT_MSG("NetMain", ERH_LEVEL_NORMAL, kMsgDaReconnected);
    if (IpcCanSendAsync(child.pipe) != 1) return;
  }
  // The agent's messages that arrived together are all taken before the acknowledgements
  // of their blocks go back with one write.
  if (IpcHoldsWholePacket(child.pipe)) return;
  SendAcks();
}

void ForwardStop(char* text, int size) {
  const char* const prog = CmnGetProgname();
  if (DrainToMA() && IpcSendData(child.ma, text, size) > 0) {
    DBG_PLAIN(kTraceLevel, "%s: NET -> BMA: MSG_STOP", prog);
  } else {
    DBG_PLAIN(kTraceLevel, "%s: NET -> BMA: error sending MSG_STOP", prog);
    ERH_CLEAR();
  }
}

// The message the agent sent on the pipe: its number, with the checked buffer id of a
// MSG_DATA in *id (an id outside the ring ends the child); -1 for a malformed message,
// shown on the console.
int ReceiveAgentMessage(int* id) {
  DaNetView view;
  int number = view.StartReceived(child.pipe);
  if (number == MSG_DATA && StrParseMessageFL(&view.msg, "%d", id) != 0) number = -1;
  if (number < 0) {
    ErhToConsole("NET MSG format error\n");
    return -1;
  }
  if (number == MSG_DATA) child.CheckId(*id);
  return number;
}

void OnAgentMessage() {
  int id = -1;
  const int number = ReceiveAgentMessage(&id);
  if (number < 0) return;
  switch (number) {
    case MSG_DATA:
      child.PutOrFail(&child.dataRing, id);
      SendToMA();
      return;
    case MSG_STOP: {
      DBG_PLAIN(kTraceLevel, "DA Handle: BDA-> NET: Receive MSG_STOP");
      StrMsg* const recv = IpcGetReceiveStrMsg(child.pipe);
      ForwardStop(StrMsgGetBufL(recv), IpcGetReceivePacketSize(child.pipe));
      child.AnswerStop();
      return;
    }
    case MSG_ABORT:
      DBG_PLAIN(kTraceLevel, "DA Handle: BDA-> NET: Receive MSG_ABORT");
      Leave(DA_NET_EXIT_ABORT);
    default:
      DBG_PLAIN(kTraceLevel, "from DA: Unknown Message ID: %d", number);
      DpReportProtocolError("NetMain", "unexpected message %d", number);
      Leave(DA_NET_EXIT_IPC);
  }
}

void OnPipeEvent(int event) {
  switch (event) {
    case IPC_RECEIVED_EVENT:
      OnAgentMessage();
      child.ArmReceive(child.pipe);
      break;
    case IPC_SENT_EVENT:
      break;  // PumpPipe follows every event
    case IPC_ERROR_EVENT:
      DBG_PLAIN(kTraceLevel, "DA Handle: IPC Close Event !");
      if (child.stopState != 0) Leave(DA_NET_EXIT_STOPPED);
      ERH_REPORT_MSG("NetMain", ERH_LEVEL_CRITICAL, kMsgDaClosed, ErhErrnoToText());
      Leave(DA_NET_EXIT_IPC);
    default:
      child.FailIpc();
  }
}

// Takes one event of the agent's pipe as the event loop does (the only handle with transfers
// under way while the media agent's connection is being made again).
void ServePipeOnce() {
  const int h = IpcWaitForAsyncIpcEvent(0);
  const int event = IpcGetLastIpcEvent();
  if (h == child.pipe) {
    OnPipeEvent(event);
  } else if (h < 0 && event != IPC_TIMEOUT_EVENT) {
    child.FailWait();
  }
  PumpPipe();
}

// Waits up to `ms` milliseconds for input on the descriptor fd (-1: none) while the agent is
// served: its announcements are queued, and its abort or the end of its pipe ends the child
// at once, so that an abort during a reconnection is the agent's and not a failed
// reconnection's. true when fd has input.
bool WaitServingAgent(int64_t ms, int fd) {
  const int64_t deadline = NowMs() + ms;
  const IpcHandleEntry* const pipe =
      child.pipe >= 0 && IpcTestIpcHandle(child.pipe) == 0 ? IpcGetEntry(child.pipe) : nullptr;
  if (!pipe) ERH_CLEAR();
  for (;;) {
    if (pipe && IpcHoldsWholePacket(child.pipe)) {
      ServePipeOnce();
      continue;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    struct pollfd p[2] = {{pipe ? IpcEntryReadFd(pipe) : -1, POLLIN, 0}, {fd, POLLIN, 0}};
    const int r = ipcSysOps.poll(p, 2, IpcSysPollTimeout(left));
    if (r < 0) {
      if (errno == EINTR && CmnRetryInterrupted()) continue;
      ERH_MARK(IPC_ESELECT, errno, "NetMain", ERH_LEVEL_MAJOR);
      child.FailWait();
    }
    if (fd >= 0 && p[1].revents != 0) return true;
    if (pipe && p[0].revents != 0) ServePipeOnce();
  }
}

[[noreturn]] void EventLoop() {
  const int probe = DaNetSetting("KZ2NETPROBE_TIMEOUT", NET_PROBE_SECONDS);
  for (;;) {
    const int h = WaitForEvent(probe);
    const int event = IpcGetLastIpcEvent();
    if (h < 0) {
      if (event != IPC_TIMEOUT_EVENT) child.FailWait();
      Probe();
    } else if (h == child.pipe) {
      OnPipeEvent(event);
    } else if (h == child.ma) {
      OnMaEvent(event);
    } else {
      WrongHandle(h, event);
    }
    PumpPipe();
  }
}

// The agent's MSG_OPEN goes to the media agent unchanged.
void ForwardOpen() {
  if (IpcSendData(child.ma, child.openText, int(child.openSize)) <= 0) child.FailIpc();
  DBG_PLAIN(kTraceLevel, "MSG_OPEN forwarded to MA (%zu bytes)", child.openSize);
  SAFE_FREE(child.openText);
  child.openText = nullptr;
  child.openSize = 0;
}

// The media agent's first messages: protocol negotiation, then the geometry.
void OpenMediaAgent() {
  const int number = child.ConnectMediaAgent(true, "BMA");
  StrMsg* const recv = IpcGetReceiveStrMsg(child.ma);
  DaShmRing& g = child.ring;
  unsigned long base = 0;
  if (number < 0 || StrParseMessageFL(recv, "%d%d%l%d%d%d%d", &g.shmemSection, &g.shmemKey, &base,
                                      &g.bufSize, &g.bufNum, &g.shmemSize, &g.bufOffset) != 0)
    child.FailGeometry("the geometry message cannot be read");
  DBG_PLAIN(kTraceLevel, "Got %d %d 0x%lX %d %d %d %d", g.shmemSection, g.shmemKey, base, g.bufSize,
            g.bufNum, g.shmemSize, g.bufOffset);

  // The child's own segment: the buffers and 16 bytes.
  child.ChooseRing("KZ2BDANET", DA_SHM_EXTRA_BYTES);
  const char* why = nullptr;
  if (DaShmRingCheck(&g, NET_ID_RING_SLOTS, &why) != 0) child.FailGeometry(why);
  DBG_PLAIN(kTraceLevel, "%s", child.local ? "Local" : "Remote");
  child.SetUpRing();
}

// ---- File mode -------------------------------------------------------------------------

// The stream file cannot be written, synced or closed: 80/1028 naming the file and the
// system error, exit 2.
[[noreturn]] void FailFile(int err) {
  char what[1200];
  snprintf(what, sizeof what, "%s: %s", child.filePath, ErhSysErrnoToText(err));
  ERH_REPORT_MSG("NetMain", ERH_LEVEL_CRITICAL, kMsgDaIpc, what);
  Leave(DA_NET_EXIT_CONNECT);
}

// Writes `length` bytes; a short write is continued, a failure (a full disk) ends the
// backup.
void WriteBytes(const char* p, size_t length) {
  while (length > 0) {
    const ssize_t w = KZ2_WriteFile(child.fileFd, p, length);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) FailFile(w < 0 ? errno : ENOSPC);
    p += w;
    length -= size_t(w);
  }
}

// Writes the pending blocks in the order they were announced and puts their ids into the
// ack ring. Buffers that follow each other in the segment (the agent fills them in ring
// order) go with one write, so the reader of the file or FIFO is woken once for them.
void WritePending() {
  const size_t size = size_t(child.ring.bufSize);
  int k = 0;
  while (k < child.pendingCount) {
    const int first = child.pending[k];
    int end = k + 1;
    while (end < child.pendingCount && child.pending[end] == child.pending[end - 1] + 1) ++end;
    WriteBytes(BufferOf(first), size * size_t(end - k));
    for (; k < end; ++k) child.PutOrFail(&child.ackRing, child.pending[k]);
  }
  child.pendingCount = 0;
}

// Everything written reaches the disk, and a file its name, before the stop is confirmed.
void FinishFile() {
  child.fileFd = -1;
  std::string why;
  const int placed = streamOut.Place(&why);
  if (placed < 0) {
    ERH_REPORT_MSG("NetMain", ERH_LEVEL_CRITICAL, kMsgDaIpc, why.c_str());
    Leave(DA_NET_EXIT_CONNECT);
  }
  // In place and whole; only its name may not have reached the disk yet.
  if (placed > 0) ERH_REPORT_MSG("NetMain", ERH_LEVEL_WARNING, kMsgDaIpc, why.c_str());
}

void OnAgentFileMessage() {
  int id = -1;
  const int number = ReceiveAgentMessage(&id);
  if (number < 0) return;
  if (number == MSG_DATA) {
    if (child.fileFd < 0) {
      DBG_PLAIN(kTraceLevel, "block %d after the stop: not written", id);
      DpReportProtocolError("NetMain", "buffer %d was announced after the stop", id);
      Leave(DA_NET_EXIT_IPC);
    }
    // A buffer is announced again only after its acknowledgement, so at most bufNum wait.
    if (child.pendingCount == child.ring.bufNum) WritePending();
    child.pending[child.pendingCount++] = id;
    return;
  }
  // Every other message comes after the blocks announced before it.
  WritePending();
  switch (number) {
    case MSG_STOP:
      DBG_PLAIN(kTraceLevel, "DA Handle: BDA-> NET: Receive MSG_STOP");
      if (child.fileFd >= 0) FinishFile();
      child.AnswerStop();
      return;
    case MSG_OPEN:
      return;
    case MSG_ABORT:
      Leave(DA_NET_EXIT_ABORT);
    default:
      DBG_PLAIN(kTraceLevel, "%s: Protocol error! Message %d received from DA => IGNORED",
                CmnGetProgname(), number);
      return;
  }
}

// ---- Hooks -----------------------------------------------------------------------------

// Sends one hook message on the pipe; see NetReportHook.
int SendHookMessage(bool report, const char* text) {
  return DaNetSendHookMessage("NetReportHook", DacmnGetPtd()->bdaAsync != 0, &inHook, report, text);
}

}  // namespace

extern "C" {

// ---- Hooks -----------------------------------------------------------------------------

int NetReportHook(const char* message) { return SendHookMessage(true, message); }

int NetConsoleHook(const char* message) { return SendHookMessage(false, message); }

// ---- Reconnection ----------------------------------------------------------------------

int WaitForMessage(int h, char* buffer, int seconds) {
  if (IpcWaitForIpcEventOnHandle(h, seconds) >= 0) {
    const int n = IpcReceiveData(h, buffer, buffer ? 1024 : 0);
    if (n <= 0) {
      DBG_PLAIN(kTraceLevel, "Reconnect error!\n  Error in IpcReceiveData() \n");
      return -1;
    }
    lastMessageLength = n;
    return 1;
  }
  if (IpcGetLastIpcEvent() == IPC_TIMEOUT_EVENT) {
    DBG_PLAIN(kTraceLevel, "WaitForMessage: Reconnect error!\nTimeout waiting for message!! \n");
    return -1;
  }
  DBG_PLAIN(kTraceLevel,
            "WaitForMessage: Reconnect error!\nSocket closed while waiting for message!! \n");
  return 0;
}

int NetFwdAck(NetIdRing* ring, int missed, int modulus) {
  const char* const prog = CmnGetProgname();
  if (!ring || modulus < 1 || missed < 0) return -1;
  if (missed == 0) {
    DBG_PLAIN(kTraceLevel, "%s: All ACKs received", prog);
    return 0;
  }
  // Acknowledgements come in ring order: the first missing one follows the last one put.
  // Before any, it is buffer 0.
  const int lastSlot = (ring->idHead + NET_ID_RING_SLOTS - 1) % NET_ID_RING_SLOTS;
  const int last = ring->idWritten > 0 ? ring->idBuffer[lastSlot] : modulus - 1;
  DBG_PLAIN(kTraceLevel,
            "%s: starting ACK sync: diff=%d last ACK forwarded=%d, b->idBuffer[b->idTail]=%d, "
            "b->idBuffer[b->idHead]=%d, b->idSize = %d",
            prog, missed, last, ring->idBuffer[ring->idTail], ring->idBuffer[ring->idHead],
            ring->idSize);
  if (last < 0 || last >= modulus || missed > NET_ID_RING_SLOTS - ring->idSize) return -1;
  int next = (last + 1) % modulus;
  for (int i = 0; i < missed; ++i) {
    if (NetIdRingPut(ring, next) != 0) return -1;
    DBG_PLAIN(kTraceLevel,
              "%s: fixed ACKs: last ACK queued=%d, b->idBuffer[b->idTail]=%d, "
              "b->idBuffer[b->idHead]=%d, b->idSize=%d",
              prog, next, ring->idBuffer[ring->idTail], ring->idBuffer[ring->idHead], ring->idSize);
    next = (next + 1) % modulus;
  }
  return 0;
}

int NetRewData(NetIdRing* ring, int count) {
  const char* const prog = CmnGetProgname();
  if (!ring || count < 0) return -1;
  DBG_PLAIN(kTraceLevel, "%s: starting data block sync: next block ", prog);
  if (count == 0) {
    DBG_PLAIN(kTraceLevel,
              "%s: next block that should be send is correct one, proceeding normally "
              "[all ACK ok]",
              prog);
    return 0;
  }
  // Only slots that hold ids taken earlier and not written over since can come back.
  if (ring->idSize + count > ring->idWritten) {
    DBG_PLAIN(kTraceLevel, "%s: Buffer full", prog);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    ring->idTail = (ring->idTail + NET_ID_RING_SLOTS - 1) % NET_ID_RING_SLOTS;
    ++ring->idSize;
    DBG_PLAIN(kTraceLevel,
              "%s: Rewinding data: b->idBuffer[b->idTail]=%d, b->idBuffer[b->idHead]=%d, "
              "b->idSize=%d",
              prog, ring->idBuffer[ring->idTail], ring->idBuffer[ring->idHead], ring->idSize);
  }
  return 0;
}

int ReconnectDAMA(int* maHandle, NetIdRing* dataRing, NetIdRing* ackRing, int* blockCRC,
                  int* ackCRC, int bufNum) {
  if (!maHandle || !dataRing || !ackRing || !blockCRC || !ackCRC || bufNum < 1 ||
      bufNum > NET_ID_RING_SLOTS)
    return -1;
  DacmnPtd* const ptd = DacmnGetPtd();
  const auto why = [](const char* format, auto... args) {
    snprintf(reconnectWhy, sizeof reconnectWhy, format, args...);
  };
  reconnectWhy[0] = '\0';
  const int window = DaNetSetting("KZ2RECONNECT_RETRY", NET_RECONNECT_RETRY);
  const int pause = DaNetSetting("KZ2RECONNECT_PAUSE", NET_RECONNECT_PAUSE);
  const int wait = DaNetSetting("KZ2RECONNECT_ACK", NET_RECONNECT_WAIT);

  DBG_PLAIN(kTraceLevel, "Reconnect: Closing old conection.\n");
  ERH_CLEAR();
  if (*maHandle >= 0) IpcCloseConnection(*maHandle);
  *maHandle = -1;
  ERH_CLEAR();

  const int64_t start = NowMs();
  int h = -1;
  for (;;) {
    h = IpcConnectToProcess(ptd->maHost, ptd->maPort, 0);
    if (h >= 0) break;
    ERH_CLEAR();
    const int64_t left = int64_t(window) * 1000 - (NowMs() - start);
    if (left <= 0) {
      DBG_PLAIN(kTraceLevel,
                "Reconnect: Connect to process failed! Timeout interval for reconnecting "
                "elapsed!\n");
      why("no reconnection within %d seconds", window);
      return -1;
    }
    WaitServingAgent(left < int64_t(pause) * 1000 ? left : int64_t(pause) * 1000, -1);
  }
  const auto giveBack = [&h](int result) {
    IpcCloseConnection(h);
    ERH_CLEAR();
    return result;
  };
  if (IpcSetAsyncDynBuf(h) != 0 || IpcSetReadAhead(h) != 0) child.FailIpc();
  DBG_PLAIN(kTraceLevel, "Reconnect: connection succeeded. New MAHandle=%d\n", h);
  DBG_PLAIN(kTraceLevel, " Wait for MSG_LISTEN \n");

  // The agent is served while the media agent is waited for.
  const auto answer = [&h, wait]() {
    if (!IpcHoldsWholePacket(h) && !WaitServingAgent(int64_t(wait) * 1000, IpcGetReadSocket(h))) {
      DBG_PLAIN(kTraceLevel, "WaitForMessage: Reconnect error!\nTimeout waiting for message!! \n");
      return -1;
    }
    return WaitForMessage(h, nullptr, wait);
  };
  int w = answer();
  if (w != 1) {
    if (w < 0) why("the media agent did not answer the reconnection within %d seconds", wait);
    return giveBack(w < 0 ? -1 : 0);
  }
  {
    DaNetView view;
    const int number = view.Start(StrMsgGetBufL(IpcGetReceiveStrMsg(h)), lastMessageLength);
    if (number != MSG_LISTEN) {
      DBG_PLAIN(kTraceLevel, "Reconnect: Unexpected msg #%d. Should be MSG_LISTEN!\n", number);
      why("the media agent answered the reconnection with message %d", number);
      return giveBack(-1);
    }
    int section = 0, key = 0, size = 0, newBufSize = 0, newBufNum = 0, offset = 0;
    unsigned long base = 0;
    if (StrParseMessageFL(&view.msg, "%d%d%l%d%d%d%d", &section, &key, &base, &newBufSize,
                          &newBufNum, &size, &offset) != 0) {
      DBG_PLAIN(kTraceLevel, "Reconnect: MSG_LISTEN cannot be read\n");
      why("%s", "the media agent's geometry on reconnection cannot be read");
      return giveBack(-1);
    }
    // The agent's ring stays as it is: the media agent must serve the same geometry.
    if (newBufNum != bufNum || (child.ring.bufSize > 0 && newBufSize != child.ring.bufSize)) {
      DBG_PLAIN(kTraceLevel, "Reconnect: geometry changed (bufNum %d -> %d, bufSize %d -> %d)\n",
                bufNum, newBufNum, child.ring.bufSize, newBufSize);
      DpReportProtocolError("NetMain", "the shared-memory geometry changed on reconnection");
      why("%s", "the media agent's geometry changed on reconnection");
      return giveBack(-1);
    }
  }
  if (!SendNumber(h, MSG_DAMA_RECONNECT, true, ptd->daId, false)) {
    DBG_PLAIN(kTraceLevel, "Reconnect error!\n  Error reading MSG_LISTEN!! \n");
    return giveBack(0);
  }
  DBG_PLAIN(kTraceLevel, "Reconnect: NETIO sends MSG_DAMA_RECONNECT \n");
  DBG_PLAIN(kTraceLevel, "Reconnect: Wait for MSG_MA_BUFFER_STATE");
  w = answer();
  if (w != 1) return giveBack(0);
  int maBlock = -1;
  int maAck = -1;
  {
    DaNetView view;
    const int number = view.Start(StrMsgGetBufL(IpcGetReceiveStrMsg(h)), lastMessageLength);
    if (number != MSG_MA_BUFFER_STATE) {
      DBG_PLAIN(kTraceLevel, "Reconnect: Unexpected msg #%d. Should be MSG_MA_BUFFER_STATE\n",
                number);
      why("the media agent answered the reconnection with message %d", number);
      return giveBack(-1);
    }
    if (StrParseMessageFL(&view.msg, "%d%d", &maBlock, &maAck) != 0) {
      DBG_PLAIN(kTraceLevel, "Reconnect: MSG_MA_BUFFER_STATE cannot be read\n");
      why("%s", "the media agent's buffer state on reconnection cannot be read");
      return giveBack(-1);
    }
  }
  DBG_PLAIN(kTraceLevel, "Reconnect: MSG_MA_BUFFER_STATE MAblockCRC=%d MAackCRC=%d\n", maBlock,
            maAck);
  const int modulus = 2 * bufNum;
  if (maBlock < 0 || maBlock >= modulus || maAck < 0 || maAck >= modulus || *blockCRC < 0 ||
      *blockCRC >= modulus || *ackCRC < 0 || *ackCRC >= modulus) {
    DBG_PLAIN(kTraceLevel, "Reconnect: counters outside 0..%d\n", modulus - 1);
    why("%s", "the media agent's counters on reconnection are out of range");
    return giveBack(-1);
  }
  const int dataDiff = ((*blockCRC - maBlock) % modulus + modulus) % modulus;
  const int ackDiff = ((maAck - *ackCRC) % modulus + modulus) % modulus;
  DBG_PLAIN(kTraceLevel, "Reconnect: data_diff=%d ack_diff=%d\n", dataDiff, ackDiff);
  DBG_PLAIN(kTraceLevel, "Reconnect: DA BUFFER STATE DAblockCRC=%d DAackCRC=%d\n", *blockCRC,
            *ackCRC);
  // At most bufNum buffers are ever out: larger differences mean the counters disagree.
  if (dataDiff > bufNum || ackDiff > bufNum || NetFwdAck(ackRing, ackDiff, bufNum) != 0 ||
      NetRewData(dataRing, dataDiff) != 0) {
    DBG_PLAIN(kTraceLevel, "Reconnect: the buffer states cannot be brought together\n");
    why("%s", "the buffer states of the media agent and this side disagree on reconnection");
    return giveBack(-1);
  }
  *blockCRC = maBlock;
  *ackCRC = maAck;
  DBG_PLAIN(kTraceLevel, "Reconnect: Reconnected successfully!\n");
  ERH_CLEAR();
  ptd->netFlags |= kNetFlagReconnected;
  *maHandle = h;
  return 1;
}

// ---- Main loops ------------------------------------------------------------------------

void NetMain(void) {
  // A child starts from nothing (tests run it more than once in one process).
  child = Child{};
  DacmnPtd* const ptd = DacmnGetPtd();
  child.Begin(NetReportHook, NetConsoleHook, true);
  child.acks.Reserve(NET_ID_RING_SLOTS, 1);
  child.head.Reserve(1, 1);
  DBG_PLAIN(kTraceLevel, "Entering NetMain; maPort = %d maHost = %s\n", ptd->maPort, ptd->maHost);
  if (ptd->maPort == -1 && ptd->maHost[0] == '\0') NetMainFile(ptd->filePath);

  if (IpcSetAsyncDynBuf(child.pipe) != 0 || IpcSetReadAhead(child.pipe) != 0) child.FailIpc();
  const int n = IpcReceiveData(child.pipe, nullptr, 0);
  if (n <= 0) child.FailIpc();
  {
    char* const text = StrMsgGetBufL(IpcGetReceiveStrMsg(child.pipe));
    DaNetView view;
    const int number = view.Start(text, n);
    if (number != MSG_OPEN) {
      DBG_PLAIN(kTraceLevel, "first message from DA is %d, not MSG_OPEN", number);
      DpReportProtocolError("NetMain", "unexpected message %d", number);
      Leave(DA_NET_EXIT_IPC);
    }
    child.openText = static_cast<char*>(SAFE_MALLOC(size_t(n)));
    if (!child.openText) child.FailIpc();
    memcpy(child.openText, text, size_t(n));
    child.openSize = size_t(n);
  }

  OpenMediaAgent();
  SendListen();
  ForwardOpen();

  ptd->bdaAsync = 1;
  child.ArmReceive(child.pipe);
  child.ArmReceive(child.ma);
  BuildBufferTable();
  NetIdRingReset(&child.dataRing);
  NetIdRingReset(&child.ackRing);
  child.blockCRC = 0;
  child.ackCRC = 0;
  EventLoop();
}

void NetMainFile(const char* path) {
  // A child starts from nothing (tests run it more than once in one process).
  child = Child{};
  DacmnPtd* const ptd = DacmnGetPtd();
  child.Begin(NetReportHook, NetConsoleHook, false);
  child.acks.Reserve(NET_ID_RING_SLOTS, 1);
  child.filePath = StrOrEmpty(path);
  DBG_PLAIN(kTraceLevel, "Entering NetMainFile file = %s\n", child.filePath);

  // A FIFO's reader is waited for as long as the pipe's last message may take.
  std::string why;
  child.fileFd =
      streamOut.Open(child.filePath, DaNetSetting("KZ2NETFLUSH_TIMEOUT", NET_FLUSH_SECONDS), &why);
  if (child.fileFd < 0) {
    ERH_REPORT_MSG("NetMain", ERH_LEVEL_CRITICAL, kMsgDaFileOpen, why.c_str());
    Leave(DA_NET_EXIT_CONNECT);
  }
  DaShmRing& g = child.ring;
  g.bufSize = DaNetFileBlockSize();
  g.bufNum = DaNetFileSetting("KZ2DABLOCKSPERDA", NET_FILE_BLOCKS, 1, NET_FILE_BLOCKS_MAX, 1,
                              "BlocksPerDA", "BlocksPerDA");
  child.SetUpFileRing(DA_SHM_EXTRA_BYTES);
  SendListen();
  ptd->bdaAsync = 1;
  child.ArmReceive(child.pipe);
  BuildBufferTable();
  NetIdRingReset(&child.dataRing);
  NetIdRingReset(&child.ackRing);

  for (;;) {
    const int h = WaitForEvent(-1);
    const int event = IpcGetLastIpcEvent();
    if (h < 0) child.FailWait();
    if (h != child.pipe) WrongHandle(h, event);
    switch (event) {
      case IPC_RECEIVED_EVENT:
        OnAgentFileMessage();
        child.ArmReceive(child.pipe);
        // The blocks of every announcement read together leave with one write.
        if (!IpcHoldsWholePacket(child.pipe)) WritePending();
        break;
      case IPC_SENT_EVENT:
        break;
      case IPC_ERROR_EVENT:
        // After the stop was confirmed and the file completed, the agent may go first.
        if (child.stopState != 0 && child.fileFd < 0) Leave(DA_NET_EXIT_STOPPED);
        ErhToConsole("NET close\n");
        Leave(DA_NET_EXIT_IPC);
      default:
        ErhToConsole("NET read error\n");
        Leave(DA_NET_EXIT_IPC);
    }
    PumpPipe();
  }
}

}  // extern "C"
