// The restore network child (RNetMain, RNetMainFile): fills the restore agent's shared-memory
// ring from a media agent (remote: announcement and bytes over TCP; local: the media agent's
// own segment) or from a stream file, announces every filled buffer to the agent over the
// pipe pair and passes the agent's acknowledgements back.
//
// Main records: DaShmRing (the geometry), RNetIdRing (to-agent ring, ack ring) and the
// child's state in `child`, where every buffer's owner is kept. Runs only in the process
// KZ2_CreateRDANetIO forked; every way out is RdaNetExit. Rules: every id and geometry field
// a peer sends is checked before use, and only a buffer the sender owns may be named; a
// full ring ends the child; one send per handle is in flight.
#include "da/dacmn/rdanet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmn/cat/msgids.h"
#include "cmn/cmninit.h"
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
#include "ipc/ipc.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcwait.h"
#include "kz2df/darecfmt.h"

CMN_SOURCE_ID("da/dacmn/rdanet.cpp");

namespace {

constexpr int kTraceLevel = 80;
constexpr int kTraceDetail = 85;     // per block and per acknowledgement
constexpr int kCloseDrainMs = 1000;  // how long a closed connection may stay silent

// Who owns a buffer. Remote or local media agent: kAtMA -> (kFilling) -> kQueued ->
// kAtAgent -> kAcked -> kAtMA. File mode: kFree -> kQueued -> kAtAgent -> kFree.
enum BufState : uint8_t { kAtMA = 0, kFilling, kQueued, kAtAgent, kAcked, kFree };
enum { kRecvAnnouncement = 1, kRecvBytes = 2 };
enum FileEnd { kReading = 0, kEndOfFile = 1, kReadFailed = 2 };

[[noreturn]] void Leave(int code);

// The child's state (one child per process).
struct Child : DaNetChild {
  Child() : DaNetChild("RNetMain", "RDA", Leave) {}
  bool fileMode = false;
  uint8_t owner[RNET_ID_RING_SLOTS] = {};
  RNetIdRing toAgent = {};
  RNetIdRing acks = {};  // file mode: the free buffers
  int recvState = kRecvAnnouncement;
  int currentId = -1;  // the buffer whose bytes are on their way
  // 0; 1 MSG_CLOSE is on its way to the media agent, or sent and the connection half
  // closed until the media agent closes it; 2 MSG_CLOSE to be sent when the media agent's
  // connection can send. While it is not 0, what the media agent still sends is dropped.
  int closeState = 0;
  bool halfClosed = false;  // the media agent's connection is shut for writing
  // The ring stays attached until bytes already being received into one of its buffers
  // have arrived: the agent's close came while they were on their way.
  bool ringAfterBytes = false;
  bool stopForwarded = false;
  // File mode.
  int fileFd = -1;
  const char* filePath = "";
  int fileEnd = kReading;
  bool endNoticeSent = false;
  bool failureTold = false;
  char readFailure[1200] = "";  // what failed, told once the agent asks past it
  uint64_t blocksRead = 0;
  // The announcements of the buffers filled since the last ones went to the agent.
  DpPacketBatch announcements;
};

Child child;
int inHook = 0;  // a hook is sending

void FinishClose();
void ReleaseRing();

// The most a media agent may still send after a close: a block for every buffer of the ring
// and the messages around them.
int64_t OnItsWay() {
  return int64_t(child.ring.bufNum) * (int64_t(child.ring.bufSize) + 64) + 65536;
}

// Ends the child: the file of the file mode and the media agent's connection are closed
// here, everything else by RdaNetExit. After a stop the media agent must get all that was
// sent to it: a close with unread input (a block on its way) would reset the connection
// and could lose the forwarded stop, so the connection is shut for writing and what still
// comes is dropped until the media agent closes (a silent second ends the wait).
[[noreturn]] void Leave(int code) {
  if (child.fileFd >= 0) {
    KZ2_CloseFile(child.fileFd);
    child.fileFd = -1;
  }
  FinishClose();
  if (child.ma >= 0) {
    if (code == DA_NET_EXIT_STOPPED) {
      DpCloseDrained(child.ma, kCloseDrainMs, OnItsWay());
    } else {
      IpcCloseConnection(child.ma);
    }
    child.ma = -1;
    ERH_CLEAR();
  }
  RdaNetExit(code);
}

// Something that cannot happen in this child happened (a handle or message it has no use
// for): 12/5, exit 3.
[[noreturn]] void Internal(int line, const char* what, int value) {
  DBG_PLAIN(kTraceLevel, "internal error: %s (%d; pipe %d, MA %d)", what, value, child.pipe,
            child.ma);
  child.FailInternal(rcsId, line);
}

// Builds `number` (with the "%d" fields given) in h's send message and sends it
// asynchronously (async) or synchronously. false when it cannot be built or sent.
bool SendNumber(int h, int number, int fields, int first, int second, bool async) {
  return DaNetSendNumber(h, number, fields, first, second, async ? 1 : 0) == 1;
}

// Completes what is on its way on h before a synchronous message goes out there.
bool Drain(int h) {
  return IpcFlushAsyncHandle(h, DaNetSetting("KZ2NETFLUSH_TIMEOUT", NET_FLUSH_SECONDS)) == 1;
}

char* BufferOf(int id) {
  return static_cast<char*>(child.ring.base) + uint64_t(id) * uint64_t(child.ring.bufSize);
}

// MSG_LISTEN to the agent: key, size, section, bufNum, bufSize, bufOffset.
void SendListen() {
  const DaShmRing& g = child.ring;
  if (DaNetSendListen(child.pipe, &g) != 1) child.FailIpc();
  DBG_PLAIN(kTraceLevel, "Notice to xRDA\n");
  DBG_PLAIN(kTraceLevel, "MSG_LISTEN: key %d size %d section %d bufNum %d bufSize %d bufOffset %d",
            g.shmemKey, g.shmemSize, g.shmemSection, g.bufNum, g.bufSize, g.bufOffset);
}

void ResetBuffers(BufState state) {
  RNetIdRingReset(&child.toAgent);
  RNetIdRingReset(&child.acks);
  for (int id = 0; id < RNET_ID_RING_SLOTS; ++id) child.owner[id] = state;
  child.recvState = kRecvAnnouncement;
  child.currentId = -1;
}

// A buffer holds its block: it waits in the to-agent ring for its announcement.
void Filled(int id) {
  child.owner[id] = kQueued;
  child.PutOrFail(&child.toAgent, id);
}

// ---- The media agent's side ------------------------------------------------------------

// Passes the next acknowledgement to the media agent when its handle can send.
void SendAckToMA() {
  if (child.ma < 0 || child.closeState != 0 || IpcCanSendAsync(child.ma) != 1 ||
      RNetIdRingIsEmpty(&child.acks))
    return;
  const int id = RNetIdRingGet(&child.acks);
  child.owner[id] = kAtMA;
  if (!SendNumber(child.ma, MSG_DATA, 2, DacmnGetPtd()->daId, id, true)) child.FailIpc();
  DBG_PLAIN(kTraceDetail, "Sending to MA ACK=%d", id);
}

// The agent's acknowledgements that came together with a message for the media agent
// (its stop or close) reach the media agent before it, in the order they came.
void AcknowledgeToMANow() {
  while (child.ma >= 0 && !RNetIdRingIsEmpty(&child.acks) && Drain(child.ma)) {
    const int id = RNetIdRingGet(&child.acks);
    child.owner[id] = kAtMA;
    if (!SendNumber(child.ma, MSG_DATA, 2, DacmnGetPtd()->daId, id, false)) child.FailIpc();
    DBG_PLAIN(kTraceDetail, "Sending to MA ACK=%d", id);
  }
}

// The media agent closed its connection (or aborted). After the agent's stop that is the
// normal end; otherwise the agent is aborted.
void MediaAgentGone() {
  if (child.ma >= 0) IpcCloseConnection(child.ma);
  child.ma = -1;
  ERH_CLEAR();
  const bool closing = child.closeState != 0;
  child.closeState = 0;
  child.halfClosed = false;
  if (child.ringAfterBytes) ReleaseRing();
  if (closing) {
    DBG_PLAIN(kTraceLevel, "MA Handle: the media agent closed after MSG_CLOSE");
    return;
  }
  if (child.stopState == 0) child.AbortAgent();
}

// The buffer's bytes arrived (remote).
void OnBlockBytes() {
  const int id = child.currentId;
  const int n = IpcGetReceivePacketSize(child.ma);
  if (n != child.ring.bufSize) {
    DBG_PLAIN(kTraceLevel, "DATA for buf=%d: %d bytes, %d expected", id, n, child.ring.bufSize);
    DpReportProtocolError("RNetMain", "a block of %d bytes arrived for a buffer of %d bytes", n,
                          child.ring.bufSize);
    Leave(DA_NET_EXIT_IPC);
  }
  DBG_PLAIN(kTraceDetail, "Got DATA from MA buf=%d", id);
  Filled(id);
  child.recvState = kRecvAnnouncement;
  child.currentId = -1;
  child.ArmReceive(child.ma);
}

// A message from the media agent while it may announce a buffer.
void OnMaMessage() {
  DaNetView view;
  const int number = view.StartReceived(child.ma);
  int id = -1;
  if (number == MSG_DATA && StrParseMessageFL(&view.msg, "%d", &id) == 0) {
    child.CheckId(id);
    if (child.owner[id] != kAtMA) {
      DBG_PLAIN(kTraceLevel, "MA announced buf=%d, which it does not have (state %d)", id,
                child.owner[id]);
      DpReportProtocolError("RNetMain", "buffer %d was announced while it is still in use", id);
      Leave(DA_NET_EXIT_IPC);
    }
    DBG_PLAIN(kTraceDetail, "Got INFO from MA buf=%d", id);
    if (child.local) {
      Filled(id);  // the media agent wrote it into its own segment
      child.ArmReceive(child.ma);
      return;
    }
    DBG_PLAIN(kTraceDetail, "Preparing for DATA buf=%d", id);
    child.owner[id] = kFilling;
    child.currentId = id;
    child.recvState = kRecvBytes;
    if (IpcReceiveAsync(child.ma, BufferOf(id), child.ring.bufSize) != 0) child.FailIpc();
    return;
  }
  if (number == MSG_ABORT) {
    DBG_PLAIN(kTraceLevel, "Got MSG_ABORT from RMA\n");
    MediaAgentGone();
    return;
  }
  if (number == MSG_STOP && child.stopForwarded) {
    DBG_PLAIN(kTraceLevel, "MSG_STOP from MA after the stop: ignored");
    child.ArmReceive(child.ma);
    return;
  }
  // Nothing else has a place here: a protocol error, never passed over.
  DBG_PLAIN(kTraceLevel, "from MA: Unknown Message ID: %d", number);
  if (number == MSG_DATA) {
    DpReportProtocolError("RNetMain", "an announcement without a buffer number");
  } else {
    DpReportProtocolError("RNetMain", "unexpected message %d from the media agent", number);
  }
  Leave(DA_NET_EXIT_IPC);
}

void OnMaEvent(int event) {
  if (child.closeState != 0 && event != IPC_SENT_EVENT) {
    // After MSG_CLOSE: announcements and bytes on their way are read and dropped until
    // the media agent closes; an error ends the connection as a close would.
    if (event == IPC_RECEIVED_EVENT) {
      if (child.ringAfterBytes) ReleaseRing();
      child.ArmReceive(child.ma);
    } else {
      DBG_PLAIN(kTraceLevel, "MA Handle: connection ended during the close (event %d)", event);
      MediaAgentGone();
    }
    return;
  }
  switch (event) {
    case IPC_RECEIVED_EVENT:
      if (child.recvState == kRecvBytes) {
        OnBlockBytes();
      } else {
        OnMaMessage();
      }
      break;
    case IPC_SENT_EVENT:
      break;  // the pump after every event sends the next acknowledgement
    case IPC_ERROR_EVENT:
      DBG_PLAIN(kTraceLevel, "MA Handle: IPC Close Event !");
      MediaAgentGone();
      break;
    case IPC_CONNECT_EVENT:
      Internal(__LINE__, "connection offered", event);
    default:
      DBG_PLAIN(kTraceLevel, "IPC_ERROR_EVENT");
      child.FailIpc();
  }
}

// Checks a geometry announced for the restore ring: buffers from the segment's start.
void CheckGeometry(const DaShmRing& g) {
  const char* why = nullptr;
  if (RNetRingCheck(&g, RNET_ID_RING_SLOTS, &why) != 0) child.FailGeometry(why);
}

// Connects to the media agent, takes its geometry, makes or attaches the ring and announces
// it to the agent, then opens the stream.
void OpenMediaAgent() {
  DacmnPtd* const ptd = DacmnGetPtd();
  const int number = child.ConnectMediaAgent(false, "RMA");
  StrMsg* const recv = IpcGetReceiveStrMsg(child.ma);
  DaShmRing& g = child.ring;
  g = DaShmRing{};
  // The media agent's base address means nothing in this process: its field is skipped.
  if (number < 0 || StrParseMessageFL(recv, "%d%d", &g.shmemSection, &g.shmemKey) != 0 ||
      StrParseNextL(recv) == nullptr ||
      StrParseMessageFL(recv, "%d%d%d%d", &g.bufSize, &g.bufNum, &g.shmemSize, &g.bufOffset) != 0)
    child.FailGeometry("the geometry message cannot be read");
  DBG_PLAIN(kTraceLevel, "Got %d %d %d %d %d %d %d\n", g.shmemSection, g.shmemKey, 0, g.bufSize,
            g.bufNum, g.shmemSize, g.bufOffset);

  // The child's own segment: exactly the buffers.
  child.ChooseRing("KZ2RDANET", 0);
  CheckGeometry(g);
  DBG_PLAIN(kTraceLevel, "%s\n", child.local ? "Local" : "Remote");
  child.SetUpRing();

  SendListen();
  if (!SendNumber(child.ma, MSG_OPEN, 1, ptd->daId, 0, false)) child.FailIpc();
  DBG_PLAIN(kTraceLevel, "MSG_OPEN %d to MA\n", ptd->daId);

  ptd->rdaAsync = 1;
  ResetBuffers(kAtMA);
  child.stopForwarded = false;
  child.closeState = 0;
  child.halfClosed = false;
  child.ArmReceive(child.ma);
}

// Lets go of the ring: the child's own segment is removed, the media agent's detached.
void ReleaseRing() {
  child.ringAfterBytes = false;
  if (!child.ring.base) return;
  if ((child.local ? IpcDetachShmem(child.pipe) : IpcFreeShmem(child.pipe)) != 0) ERH_CLEAR();
  DaNetChildOwnsSegment(-1);
  child.ring.base = nullptr;
}

// The agent's MSG_CLOSE: the ring goes (the agent has detached it) and the media agent
// gets MSG_CLOSE as soon as its connection can send. The connection is not closed at once:
// a close with a block still arriving would reset it before the media agent has read
// MSG_CLOSE. PumpMediaAgent half-closes it once MSG_CLOSE is out, and it ends when the
// media agent closes it (or, at the latest, when the agent opens the stream again).
void CloseMediaAgent() {
  if (child.ma >= 0 && child.closeState == 0) {
    // So that a reopened stream goes on from the first block not acknowledged.
    AcknowledgeToMANow();
    if (IpcCanSendAsync(child.ma) == 1) {
      if (!SendNumber(child.ma, MSG_CLOSE, 0, 0, 0, true)) child.FailIpc();
      child.closeState = 1;
      DBG_PLAIN(kTraceLevel, "MA Handle: NET-> RMA: Send MSG_CLOSE");
    } else {
      child.closeState = 2;
    }
  }
  if (child.ma >= 0 && child.recvState == kRecvBytes) {
    DBG_PLAIN(kTraceLevel, "MA Handle: bytes of buf=%d on their way are dropped", child.currentId);
    child.ringAfterBytes = true;
  } else {
    ReleaseRing();
  }
  ResetBuffers(kAtMA);
}

// Moves a close under way on: MSG_CLOSE leaves when the connection can send; once it is
// out, the connection is shut for writing, so that the media agent reads MSG_CLOSE and
// then the end.
void PumpMediaAgent() {
  if (child.ma < 0 || child.closeState == 0 || IpcCanSendAsync(child.ma) != 1) return;
  if (child.closeState == 2) {
    if (!SendNumber(child.ma, MSG_CLOSE, 0, 0, 0, true)) child.FailIpc();
    child.closeState = 1;
    DBG_PLAIN(kTraceLevel, "MA Handle: NET-> RMA: Send MSG_CLOSE 2.nd time");
    return;
  }
  if (!child.halfClosed) {
    const int fd = IpcGetWriteSocket(child.ma);
    if (fd >= 0 && shutdown(fd, SHUT_WR) != 0)
      DBG_PLAIN(kTraceLevel, "MA Handle: shutdown after MSG_CLOSE failed (errno %d)", errno);
    ERH_CLEAR();
    child.halfClosed = true;
  }
}

// Ends a close under way before the stream is opened again or the child ends: MSG_CLOSE
// leaves, then the connection is shut and drained until the media agent closes it (what was
// on its way arrives; a silent second ends the wait).
void FinishClose() {
  if (child.ma < 0 || child.closeState == 0) return;
  if (Drain(child.ma) && child.closeState == 2 && SendNumber(child.ma, MSG_CLOSE, 0, 0, 0, false))
    DBG_PLAIN(kTraceLevel, "MA Handle: NET-> RMA: Send MSG_CLOSE 2.nd time");
  DpCloseDrained(child.ma, kCloseDrainMs, OnItsWay());
  child.ma = -1;
  child.closeState = 0;
  child.halfClosed = false;
  ReleaseRing();
}

// ---- The agent's side ------------------------------------------------------------------

// Reads the next block of the file into a free buffer. The end of the file and a failed or
// short read end the reading; the agent learns of it once it has taken every block before.
void ReadNextBlock() {
  if (!child.fileMode || child.fileEnd != kReading || child.fileFd < 0 ||
      RNetIdRingIsEmpty(&child.acks))
    return;
  const int id = RNetIdRingGet(&child.acks);
  char* p = BufferOf(id);
  const size_t want = size_t(child.ring.bufSize);
  size_t got = 0;
  int err = 0;
  while (got < want) {
    const ssize_t r = KZ2_ReadFile(child.fileFd, p + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      err = errno != 0 ? errno : EIO;
      break;
    }
    if (r == 0) break;
    got += size_t(r);
  }
  if (got == want) {
    ++child.blocksRead;
    Filled(id);
    return;
  }
  child.owner[id] = kFree;
  child.PutOrFail(&child.acks, id);
  // A failure is told only when the agent asks for a block past it (PumpPipe): a restore
  // that had what it needed before it ends without a false alarm.
  if (err != 0) {
    DBG_PLAIN(kTraceLevel, "READ FAILED! ret = %d errno=%d\n", -1, err);
    snprintf(child.readFailure, sizeof child.readFailure, "%s: %s", child.filePath,
             ErhSysErrnoToText(err));
    child.fileEnd = kReadFailed;
  } else if (got > 0) {
    DBG_PLAIN(kTraceLevel, "READ FAILED! ret = %d errno=%d\n", int(got), 0);
    snprintf(child.readFailure, sizeof child.readFailure, "%s ends inside a block (%d of %d bytes)",
             child.filePath, int(got), child.ring.bufSize);
    child.fileEnd = kReadFailed;
  } else {
    DBG_PLAIN(kTraceLevel, "end of %s after %llu blocks", child.filePath,
              static_cast<unsigned long long>(child.blocksRead));
    child.fileEnd = kEndOfFile;
  }
}

// Runs after every event: when the pipe can send, the stop and abort states move on, then
// one buffer is announced to the agent; in file mode the end of the blocks is announced
// once the agent has given every buffer back. A send that completed without an event (a
// hook flushed it) is picked up here too.
void PumpPipe() {
  if (!child.PumpStopAndAbort()) return;
  if (!RNetIdRingIsEmpty(&child.toAgent)) {
    // Every filled buffer is announced, each with its own message, all with one write.
    DpPacketBatch& batch = child.announcements;
    batch.Clear();
    while (!RNetIdRingIsEmpty(&child.toAgent)) {
      const int id = RNetIdRingGet(&child.toAgent);
      child.owner[id] = kAtAgent;
      if (!batch.Add(MSG_DATA, {id})) child.FailIpc();
      DBG_PLAIN(kTraceDetail, "Sending to RDA\n");
    }
    // Written at once: the pipe is free of other sends here, and the announcements of one
    // ring always fit in it, so no wait for room comes first.
    if (!batch.Send(child.pipe)) child.FailIpc();
    return;
  }
  if (child.fileMode && child.fileEnd != kReading && !child.endNoticeSent &&
      child.acks.idSize == child.ring.bufNum) {
    const bool eof = child.fileEnd == kEndOfFile;
    if (!eof && !child.failureTold) {
      child.failureTold = true;
      ERH_REPORT_MSG("RNetMain", ERH_LEVEL_CRITICAL, kMsgDaIpc, child.readFailure);
      if (IpcCanSendAsync(child.pipe) != 1) return;  // the abort follows at the next event
    }
    if (!SendNumber(child.pipe, eof ? MSG_STOP : MSG_ABORT, 0, 0, 0, true)) child.FailIpc();
    child.endNoticeSent = true;
    DBG_PLAIN(kTraceLevel, "DA Handle: NET-> RDA: the file has no more blocks (%s)",
              eof ? "MSG_STOP" : "MSG_ABORT");
  }
}

// The agent's stop goes to the media agent as it came.
void ForwardStop() {
  const char* const prog = CmnGetProgname();
  StrMsg* const recv = IpcGetReceiveStrMsg(child.pipe);
  const int size = IpcGetReceivePacketSize(child.pipe);
  if (!child.fileMode && child.closeState == 0) AcknowledgeToMANow();
  if (child.ma >= 0 && child.closeState == 0 && recv && Drain(child.ma) &&
      IpcSendData(child.ma, StrMsgGetBufL(recv), size) > 0) {
    DBG_PLAIN(kTraceLevel, "%s: NET -> RMA: MSG_STOP", prog);
  } else {
    DBG_PLAIN(kTraceLevel, "%s: NET -> RMA: error sending MSG_STOP", prog);
    ERH_CLEAR();
  }
  child.stopForwarded = true;
}

// The agent gives a buffer back: it must be one the agent was given.
void TakeAck(int id) {
  child.CheckId(id);
  if (child.owner[id] != kAtAgent) {
    DBG_PLAIN(kTraceLevel, "acknowledgement of buffer %d, which the agent does not have", id);
    DpReportProtocolError("RNetMain", "buffer %d was acknowledged but is not outstanding", id);
    Leave(DA_NET_EXIT_IPC);
  }
  DBG_PLAIN(kTraceDetail, "GOT ACK from DA = %d", id);
  child.owner[id] = child.fileMode ? kFree : kAcked;
  child.PutOrFail(&child.acks, id);
}

void OnAgentMessage() {
  DaNetView view;
  const int number = view.StartReceived(child.pipe);
  int daId = 0;
  int id = -1;
  if (number < 0 || (number == MSG_DATA && StrParseMessageFL(&view.msg, "%d%d", &daId, &id) != 0)) {
    ErhToConsole("NET MSG format error\n");
    return;
  }
  switch (number) {
    case MSG_DATA:
      TakeAck(id);
      return;
    case MSG_STOP:
      DBG_PLAIN(kTraceLevel, "DA Handle: RDA-> NET: Receive MSG_STOP");
      if (!child.fileMode) ForwardStop();
      child.AnswerStop();
      return;
    case MSG_ABORT:
      DBG_PLAIN(kTraceLevel, "DA Handle: RDA-> NET: Receive MSG_ABORT");
      Leave(DA_NET_EXIT_ABORT);
    case MSG_CLOSE:
      if (child.fileMode) break;
      DBG_PLAIN(kTraceLevel, "DA Handle: RDA-> NET: Receive MSG_CLOSE");
      CloseMediaAgent();
      return;
    case MSG_OPEN:
      if (child.fileMode) break;
      DBG_PLAIN(kTraceLevel, "DA Handle: RDA-> NET: Receive MSG_OPEN");
      CloseMediaAgent();
      FinishClose();
      OpenMediaAgent();
      return;
    default:
      break;
  }
  DBG_PLAIN(kTraceLevel, "%s: Protocol error! Message %d received from DA => IGNORED",
            CmnGetProgname(), number);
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
      // After its stop was answered the agent may go first.
      DBG_PLAIN(kTraceLevel, "DA Handle: IPC Close Event !");
      ErhToConsole("NET close\n");
      Leave(child.stopState != 0 ? DA_NET_EXIT_STOPPED : DA_NET_EXIT_IPC);
    default:
      DBG_PLAIN(kTraceLevel, "IPC_ERROR_EVENT");
      ErhToConsole("NET read error\n");
      Leave(DA_NET_EXIT_IPC);
  }
}

[[noreturn]] void EventLoop() {
  for (;;) {
    const int h = IpcWaitForAsyncIpcEvent(-1);
    const int event = IpcGetLastIpcEvent();
    if (h < 0) child.FailWait();
    if (h == child.pipe) {
      OnPipeEvent(event);
    } else if (h == child.ma && h >= 0) {
      OnMaEvent(event);
    } else {
      DBG_PLAIN(kTraceLevel, "Wrong handle!");
      Internal(__LINE__, "event on an unknown handle", h);
    }
    // The agent's acknowledgements that arrived together are all taken first; then every
    // buffer they freed is filled before the filled ones are announced together.
    if (IpcHoldsWholePacket(child.pipe)) continue;
    while (child.fileMode && child.fileEnd == kReading && !RNetIdRingIsEmpty(&child.acks))
      ReadNextBlock();
    PumpMediaAgent();
    SendAckToMA();
    PumpPipe();
  }
}

// Sends one hook message on the pipe; see RNetReportHook.
int SendHookMessage(bool report, const char* text) {
  return DaNetSendHookMessage("RNetReportHook", DacmnGetPtd()->rdaAsync != 0, &inHook, report,
                              text);
}

}  // namespace

extern "C" {

// ---- Geometry ------------------------------------------------------------------------

// The restore ring lays its buffers out from the segment's start whatever the section, so
// only the first section has to fit; otherwise the backup ring's rules hold.
int RNetRingCheck(const DaShmRing* ring, int maxBufNum, const char** why) {
  if (!ring || ring->shmemSection < 0) return DaShmRingCheck(ring, maxBufNum, why);
  DaShmRing first = *ring;
  first.shmemSection = 0;
  return DaShmRingCheck(&first, maxBufNum, why);
}

// ---- Hooks -----------------------------------------------------------------------------

int RNetReportHook(const char* message) { return SendHookMessage(true, message); }

int RNetConsoleHook(const char* message) { return SendHookMessage(false, message); }

// ---- Main loops ------------------------------------------------------------------------

int KZ2_CreateRDANetIO(const char* id, const char* debugPostfix, const char* debugRanges,
                       const char* debugSelect, int reportLevel) {
  return DaCreateNetChild(DA_RDANET_PROGNAME, RNetMain, id, debugPostfix, debugRanges, debugSelect,
                          reportLevel);
}

void RNetMain(void) {
  // A child starts from nothing (tests run it more than once in one process).
  child = Child{};
  DacmnPtd* const ptd = DacmnGetPtd();
  child.Begin(RNetReportHook, RNetConsoleHook, true);
  child.announcements.Reserve(RNET_ID_RING_SLOTS, 1);
  DBG_PLAIN(kTraceLevel, "Entering NetMain; maPort = %d maHost = %s\n", ptd->maPort, ptd->maHost);
  if (ptd->maPort == -1 && ptd->maHost[0] == '\0') {
    DBG_PLAIN(kTraceLevel, "Entering RNetMainFile file = %s\n", ptd->filePath);
    RNetMainFile(ptd->filePath);
  }
  if (IpcSetAsyncDynBuf(child.pipe) != 0 || IpcSetReadAhead(child.pipe) != 0) child.FailIpc();
  OpenMediaAgent();
  child.ArmReceive(child.pipe);
  EventLoop();
}

void RNetMainFile(const char* path) {
  // A child starts from nothing (tests run it more than once in one process).
  child = Child{};
  DacmnPtd* const ptd = DacmnGetPtd();
  child.Begin(RNetReportHook, RNetConsoleHook, false);
  child.announcements.Reserve(RNET_ID_RING_SLOTS, 1);
  child.fileMode = true;
  child.filePath = StrOrEmpty(path);

  child.fileFd = KZ2_OpenFile(child.filePath, KZ2_ACCESS_READ, KZ2_OPEN_EXISTING);
  if (child.fileFd < 0) child.FailFileOpen(errno);
  DaShmRing& g = child.ring;
  g = DaShmRing{};
  g.bufSize = DaNetFileBlockSize();
  // A stream is read in the blocks it was written in: the first block header of a stream
  // file says how large they are (KZ2DABLOCKSIZE counts only where nothing says, as for
  // a FIFO, whose bytes cannot be read twice).
  struct stat st;
  DaBlockHeader head = {};
  if (fstat(child.fileFd, &st) == 0 && S_ISREG(st.st_mode) &&
      pread(child.fileFd, &head, sizeof head, 0) == ssize_t(sizeof head) &&
      ntohl(head.magicCookie) == DA_BLK_MAGIC && ntohl(head.blkSize) != uint32_t(g.bufSize)) {
    const uint32_t written = ntohl(head.blkSize);
    if (!DaNetFileBlockSizeValid(written)) {
      DBG_PLAIN(kTraceLevel, "%s: blocks of %u bytes refused", child.filePath, written);
      DpReportProtocolError("RNetMain", "a block of %d bytes arrived for a buffer of %d bytes",
                            int(written), g.bufSize);
      Leave(DA_NET_EXIT_CONNECT);
    }
    DBG_PLAIN(kTraceLevel, "%s: blocks of %u bytes, as written", child.filePath, written);
    g.bufSize = int(written);
  }
  g.bufNum = DaNetFileSetting("KZ2DABLOCKSPERDA", RNET_FILE_BLOCKS, 1, RNET_FILE_BLOCKS, 1,
                              "NumBlocks", "NumBlocks");
  child.SetUpFileRing(0);  // at most 32 x 1 MiB
  SendListen();
  ptd->rdaAsync = 1;
  child.ArmReceive(child.pipe);

  // Every buffer is free; the first block goes to the agent before it says anything.
  ResetBuffers(kFree);
  for (int id = 0; id < g.bufNum; ++id) child.PutOrFail(&child.acks, id);
  ReadNextBlock();
  PumpPipe();
  EventLoop();
}

}  // extern "C"
