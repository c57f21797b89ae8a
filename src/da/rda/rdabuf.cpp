// Restore block reader (see rdabuf.h): RdaPtd, the opening of the data path (directly to a
// local media agent or through the restore network child), the queue of announced
// buffers, the block and record checks, the hand-out of records in place, the
// acknowledgements, the event loop over the data connection and the session-manager
// connection, reset and exit. Called by the record loop and the restore agents' mains.
// Rules: a record stays in shared memory and is valid until the next RbmRead or RbmExit;
// nothing a peer sends (geometry, buffer ids, block and record headers) is used before it
// is checked, and a bad value fails the read with a report, never an assertion.
#include "da/rda/rdabuf.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/ctxreg.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/dasig.h"
#include "da/dacmn/datapath.h"
#include "da/dacmn/netchild.h"
#include "da/dacmn/rdanet.h"
#include "ipc/ipc.h"
#include "ipc/ipchost.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcwait.h"

CMN_SOURCE_ID("da/rda/rdabuf.cpp");

namespace {

static_assert(int(RBM_NET_RING_SLOTS) == int(RNET_ID_RING_SLOTS),
              "the child's rings hold every buffer");

constexpr int kTraceLevel = 80;
constexpr int kTraceDetail = 85;     // per block, record and acknowledgement
constexpr int kCloseDrainMs = 1000;  // how long a closed connection may stay silent
// What a direct media agent may still send after the stop: messages, never a block's bytes.
constexpr int64_t kCloseDrainBytes = 65536;

// Where a buffer is: with the peer (being filled, or free), announced and queued in
// readyQueue, or held as the current block. Only a buffer with the peer may be announced.
enum BufOwner : uint8_t { kAtPeer = 0, kReady = 1, kHeld = 2 };

// The reader's bookkeeping beside RdaPtd (whose layout is fixed).
struct Books {
  uint8_t owner[RBM_MAX_BUFNUM];
  bool failed;   // the stream failed: no more records are handed out
  bool damaged;  // a block or record was found damaged (read past or not)
  // The geometry of a MSG_LISTEN, read by the event loop while opening.
  bool listenRead;
  int32_t listen[DP_LISTEN_FIELDS];  // key, size, section, bufNum, bufSize, bufOffset, id
  int32_t withPeer;  // buffers the peer has (acknowledged ones whose message waits included)
};
Books books;

// The messages to the peer that leave with the next write. Acknowledgements leave in runs
// of half the ring (AckRun): the peer refills that many buffers per wake-up while the agent
// reads the other half, instead of waking for each buffer (a wake-up costs the waker more
// than the write). Those that wait leave before any wait for a block, a reset or the end; at
// the end of the path the last one goes with the stop or abort (they are ready at the same
// moment), so that the peer takes them together.
DpPacketBatch acks;

// The acknowledgements that leave together while blocks are ready.
int AckRun(const RdaPtd* rda) { return rda->bufNum >= 2 ? rda->bufNum / 2 : 1; }

// Sends the acknowledgements that wait; false when they could not be written.
bool SendAcks(int h) {
  if (acks.empty()) return true;
  if (acks.Send(h)) return true;
  DBG_PLAIN(kTraceLevel, "acknowledgements to the network child not sent");
  return false;
}

RdaPtd rdaPtdStorage;

void RdaPtdFree(void* block) { QueCleanup(&static_cast<RdaPtd*>(block)->readyQueue); }

const CmnContextDescriptor rdaPtdDescriptor = {
    "RdaPtd", &rdaPtdStorage, sizeof(RdaPtd), nullptr, nullptr, RdaPtdFree,
};

inline uint32_t RoundUp8(uint32_t value) {
  return (value + (DA_REC_ALIGN - 1)) & ~uint32_t(DA_REC_ALIGN - 1);
}

// Builds message `number` with the "%d" fields given and sends it on h (synchronously).
bool SendNumber(int h, int number, int fields, int first, int second) {
  StrMsg* const send = IpcGetStrMsg(h);
  if (!send || StrMsgStartExL(send, nullptr, 0, number, 0) != 0) return false;
  if (fields == 1 && StrMsgFAppendL(send, "%d", first) != 0) return false;
  if (fields == 2 && StrMsgFAppendL(send, "%d%d", first, second) != 0) return false;
  return IpcSendStrMsg(h) > 0;
}

void ReportBadGeometry(const char* function, const char* why) {
  DBG_PLAIN(kTraceLevel, "%s: geometry refused: %s", function, why);
  DpReportProtocolError(function, "the shared-memory geometry cannot be used: %s", why);
}

// The geometry of the MSG_LISTEN the event loop read while opening.
bool ListenGeometry(DaShmRing* g) {
  if (!books.listenRead) return false;
  DpListenGeometry(books.listen, g);
  return true;
}

bool OpeningSessionManagerInput();

// Checks the geometry, attaches the ring on the data connection and starts with every
// buffer at the peer and no block held. false when refused or not attached (reported).
bool AttachRing(const char* function, RdaPtd* rda, DacmnPtd* dc, DaShmRing g) {
  const char* why = nullptr;
  const int maxBufNum = dc->netIO != 0 ? int(RBM_NET_RING_SLOTS) : int(RBM_MAX_BUFNUM);
  if (RNetRingCheck(&g, maxBufNum, &why) != 0) {
    ReportBadGeometry(function, why);
    return false;
  }
  const bool attached = DpAttachRing(function, dc, &g, OpeningSessionManagerInput);
  DpStoreRing(g, rda);
  if (!attached) return false;

  QueCleanup(&rda->readyQueue);
  ERH_ASSERT_PACKED(function, QueInit(&rda->readyQueue, static_cast<uint32_t>(rda->bufNum)) == 0);
  memset(books.owner, kAtPeer, sizeof books.owner);
  books.withPeer = rda->bufNum;
  acks.Reserve(size_t(rda->bufNum) + 1, 2);
  books.failed = false;
  rda->blkPtr = nullptr;
  rda->bufPtr = nullptr;
  rda->blkIndex = RBM_INDEX_UNSET;
  rda->blkUsed = 0;
  rda->blkSeqExpected = 0;
  rda->recSeqExpected = 0;
  return true;
}

// Takes the first block of a freshly opened ring: a repeated block cannot come first, but
// is acknowledged and passed over like anywhere else.
int TakeFirstBlock() {
  int result = RbmGetBlock();
  while (result < 0) {
    if (!RbmPutBlock()) return 0;
    result = RbmGetBlock();
  }
  return result;
}

// ---- Event loop pieces ---------------------------------------------------------------

constexpr int kGoOn = 0;  // the event was handled; the loop waits on

// A message from the session manager.
int SessionManagerEvent(DacmnPtd* dc, StrMsg* view) {
  static const char kFn[] = "RbmEventLoop";
  const int h = dc->smHandle;
  char* const buffer = dc->smBuffer;
  const int n = IpcReceiveData(h, buffer, buffer ? DACMN_IPC_BUFSIZE : 0);
  if (n == 0) {
    DBG_PLAIN(kTraceLevel, "IPC EVENT (SM) ==> SOCKET CLOSED");
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaSmClosed);
    return STATE_ABORT;
  }
  if (DpSessionManagerMessage(kFn, "SM", h, buffer, n, true, MSG_RESUME, "MSG_RESUME", view) > 0)
    return RBM_STATE_RESUME;
  return STATE_ABORT;
}

// An announcement of a filled buffer: it must be a buffer of the ring that is with the
// peer. While the path is being reopened, announcements belong to the old stream.
int Announcement(int mode, RdaPtd* rda, StrMsg* view) {
  static const char kFn[] = "RbmEventLoop";
  int id = -1;
  if (StrParseMessageFL(view, "%d", &id) != 0) {
    DBG_PLAIN(kTraceLevel, "from NET: MSG_DATA without a buffer id");
    DpReportProtocolError(kFn, "an announcement without a buffer number");
    return STATE_ABORT;
  }
  if (mode == RBM_MODE_REOPEN || mode == RBM_MODE_RESUME_WAIT) {
    DBG_PLAIN(kTraceLevel, "from NET: MSG_DATA (%d) of the closed stream dropped", id);
    return kGoOn;
  }
  if (mode == RBM_MODE_OPEN || rda->bufNum < 1) {
    DBG_PLAIN(kTraceLevel, "from NET: MSG_DATA (%d) before the ring's geometry", id);
    DpReportProtocolError(kFn, "buffer %d was announced before the ring's geometry", id);
    return STATE_ABORT;
  }
  if (id < 0 || id >= rda->bufNum) {
    DBG_PLAIN(kTraceLevel, "from NET: buffer %d outside 0..%d", id, rda->bufNum - 1);
    DpReportProtocolError(kFn, "buffer %d is not one of the %d buffers of the ring", id,
                          rda->bufNum);
    return STATE_ABORT;
  }
  if (books.owner[id] != kAtPeer) {
    DBG_PLAIN(kTraceLevel, "from NET: buffer %d announced while it is %s", id,
              books.owner[id] == kHeld ? "held" : "queued");
    DpReportProtocolError(kFn, "buffer %d was announced while it is still in use", id);
    return STATE_ABORT;
  }
  if (QuePut(&rda->readyQueue, id) != 1) {
    // Cannot happen while the books agree with the queue.
    DBG_PLAIN(kTraceLevel, "%s: QuePut (readyQueue) buffer %d failed", kFn, id);
    DpReportProtocolError(kFn, "buffer %d cannot be queued", id);
    ERH_CLEAR();
    return STATE_ABORT;
  }
  books.owner[id] = kReady;
  --books.withPeer;
  DBG_PLAIN(kTraceDetail, "ready (%2d)", id);
  return kGoOn;
}

// A message on the data connection (the local media agent or the network child).
int DataEvent(int mode, RdaPtd* rda, DacmnPtd* dc, StrMsg* view) {
  static const char kFn[] = "RbmEventLoop";
  int number = -1;
  switch (DpDataMessage(kFn, dc->maIpcHandle, true, view, &number)) {
    case DP_DATA_HANDLED:
      if (number == -1) ERH_CLEAR();
      return kGoOn;
    case DP_DATA_FAILED:
      return STATE_ABORT;
    case DP_DATA_STOP:
      return STATE_STOP;
    case DP_DATA_CLOSED:
      DpReportDataPathEnded(kFn, dc);
      return STATE_ABORT;
    case DP_DATA_OWN:
      break;
  }
  if (number == MSG_DATA) return Announcement(mode, rda, view);
  if (mode == STATE_STOP) return STATE_STOP;
  if (mode == RBM_MODE_OPEN || mode == RBM_MODE_REOPEN) {
    books.listenRead = DpReadListen(view, books.listen);
    return STATE_RUN;
  }
  DBG_PLAIN(kTraceLevel, "Unexpected MSG_LISTEN while in state %d", mode);
  DpReportProtocolError(kFn, "unexpected message %d", number);
  return STATE_ABORT;
}

// Gives the held buffer back: its acknowledgement (MSG_DATA "%d%d": DA id, buffer id) is
// queued for the next write. false when it cannot be queued.
bool QueueAck() {
  static const char kFn[] = "RbmPutBlock";
  RdaPtd* const rda = RdaGetPtd();
  ERH_ASSERT_PACKED(kFn, rda->blkPtr != nullptr);
  const DacmnPtd* const dc = DacmnGetPtd();
  DBG_PLAIN(kTraceDetail, "ack (%2d)", rda->bufID);
  // The buffer is the peer's again whatever the send gives: it is never read after this.
  rda->blkPtr = nullptr;
  rda->bufPtr = nullptr;
  if (rda->bufID >= 0 && rda->bufID < int(RBM_MAX_BUFNUM)) books.owner[rda->bufID] = kAtPeer;
  ++books.withPeer;
  return acks.Add(MSG_DATA, {dc->daId, rda->bufID});
}

// Input from the session manager while the data path opens: nothing it may send then lets
// the opening go on (an abort, a closed connection, a resume: each reported or refused).
bool OpeningSessionManagerInput() {
  StrMsg view;
  StrMsgInitL(&view);
  const int result = SessionManagerEvent(DacmnGetPtd(), &view);
  StrMsgFreeL(&view);
  if (result == RBM_STATE_RESUME) {
    DBG_PLAIN(kTraceLevel, "RbmInit: MSG_RESUME while opening");
    ERH_REPORT_MSG("RbmInit", ERH_LEVEL_CRITICAL, kMsgDaSmUnknown, int(MSG_RESUME));
  }
  return false;
}

// Marks the stream failed: RbmRead hands out nothing more.
DaRecordHeader* Fail() {
  books.failed = true;
  return nullptr;
}

}  // namespace

extern "C" {

RdaPtd* RdaGetPtd(void) {
  return static_cast<RdaPtd*>(CmnCreateContextEx(&rdaPtdDescriptor, CMN_CTX_RDA));
}

int RbmInit(const char* name, const char* dbgRanges, const char* dbgPostfix, const char* dbgSelect,
            int reportLevel, int mode, int smHandle, char* smBuffer, int daId, const char* maHost,
            int maPort, const char* filePath, int32_t loadWord1, int32_t loadWord2) {
  static const char kFn[] = "RbmInit";
  DBG_FCN_IN(kFn, kTraceLevel, "host=%s port=%d daId=%d mode=%d", StrOrNullText(maHost), maPort,
             daId, mode);
  RdaPtd* const rda = RdaGetPtd();
  DacmnPtd* const dc = DacmnGetPtd();
  if (!rda || !dc) return 0;

  // 1. The arguments. Nothing of an earlier data path counts any more.
  QueCleanup(&rda->readyQueue);
  memset(rda, 0, sizeof *rda);
  rda->blkIndex = RBM_INDEX_UNSET;
  memset(&books, 0, sizeof books);
  if (!DpStoreOpenArgs(kFn, dc, mode, smHandle, smBuffer, daId, maHost, maPort, filePath, loadWord1,
                       loadWord2))
    return 0;

  // 2. Local or remote media agent.
  DpChooseTransport(dc, "KZ2RDANET");

  DaShmRing g = {};
  if (dc->netIO != 0) {
    // 3. Through the network child, which opens the media agent (or the file) itself.
    if (!DpStartNetChild("NetMain", dc, KZ2_CreateRDANetIO, name, dbgPostfix, dbgRanges, dbgSelect,
                         reportLevel))
      return 0;
    rda->state = RbmEventLoop(RBM_MODE_OPEN);
    if (rda->state == STATE_ABORT) {
      DBG_PLAIN(kTraceLevel, "Got STATE_ABORT from RbmEventLoop in RbmInit");
      return 0;
    }
    if (rda->state != STATE_RUN) {
      // A stop of the child or a resume of the session manager has no place here.
      DBG_PLAIN(kTraceLevel, "%s: RbmEventLoop gave %d while opening", kFn, rda->state);
      DpReportProtocolError(kFn, "a stop or resume while the data path opens");
      return 0;
    }
    if (!ListenGeometry(&g)) {
      ReportBadGeometry(kFn, "fields missing");
      return 0;
    }
  } else {
    // 4. Straight to the local media agent.
    const int n = DpConnectDirect(kFn, "NetMain", dc, false, OpeningSessionManagerInput);
    if (n <= 0) return 0;
    const int h = dc->maIpcHandle;
    bool smEnded = false;
    const int check =
        DpProtocolCheck(kFn, dc, h, static_cast<size_t>(n), OpeningSessionManagerInput, &smEnded);
    if (check == 0) {
      ERH_FULL_REPORT(kFn, ERH_LEVEL_NORMAL,
                      "\tSuccessfully negotiated protocol version with Media Agent.\n");
    } else if (check != 1) {
      if (!smEnded)
        ERH_FULL_REPORT(kFn, ERH_LEVEL_CRITICAL,
                        "\tFailed to negotiate protocol version with Media Agent.\n");
      return 0;
    }
    // The first message is known to be n bytes; one after the negotiation is walked
    // within its buffer.
    const int read =
        DpReadMaGeometry("RbmInit", h, check == 1 ? static_cast<size_t>(n) : 0, true, &g);
    if (read < 0) return 0;
    if (read == 0) {
      ReportBadGeometry(kFn, "fields missing");
      return 0;
    }
  }

  // 5., 6. The ring.
  if (!AttachRing(kFn, rda, dc, g)) return 0;

  // 7. Directly, the media agent is told to begin.
  if (dc->netIO == 0 && !SendNumber(dc->maIpcHandle, MSG_OPEN, 1, dc->daId, 0)) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaIpc, ErhErrnoToText());
    return 0;
  }

  // 8. The first block.
  const int result = TakeFirstBlock();
  DBG_FCN_OUT(kFn, kTraceLevel, "%d", result);
  return result;
}

int RbmGetBlock(void) {
  static const char kFn[] = "RbmGetBlock";
  RdaPtd* const rda = RdaGetPtd();
  ERH_ASSERT_PACKED(kFn, rda->blkPtr == nullptr);
  if (!rda->shmemBasePtr || rda->bufNum < 1) return 0;  // the path is not open
  // A termination signal ends the reading as the session manager's abort does, also while
  // blocks are ready and no wait would notice it.
  if (DaTermSignalAbort(kFn)) {
    rda->state = STATE_ABORT;
    return 0;
  }
  while (rda->readyQueue.head == rda->readyQueue.tail) {
    if (!SendAcks(DacmnGetPtd()->maIpcHandle)) {
      DpTakeLastWords(kFn, DacmnGetPtd());  // the child's own report of the cause first
      ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaIpc, ErhErrnoToText());
      ERH_CLEAR();
      rda->state = STATE_ABORT;
      return 0;
    }
    rda->state = RbmEventLoop(STATE_RUN);
    if (rda->state == STATE_RUN) continue;
    if (rda->state == STATE_ABORT) {
      DBG_PLAIN(kTraceLevel, "Got STATE_ABORT from RbmEventLoop in RbmGetBlock");
      return 0;
    }
    if (rda->state == STATE_STOP) {
      // The peer has no more blocks for a stream that needs more.
      ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaClosed,
                     "the stream ended before the restore was complete");
      return 0;
    }
    // A resume of the session manager has no place while reading: it ends the restore.
    DBG_PLAIN(kTraceLevel, "%s: unexpected MSG_RESUME while reading", kFn);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaSmUnknown, int(MSG_RESUME));
    rda->state = STATE_ABORT;
    return 0;
  }
  int32_t id = -1;
  ERH_ASSERT_PACKED(kFn, QueGet(&rda->readyQueue, &id) == 1);
  ERH_ASSERT_PACKED(kFn, id >= 0 && id < rda->bufNum && books.owner[id] == kReady);
  books.owner[id] = kHeld;
  const uint32_t offset = RoundUp8(static_cast<uint32_t>(rda->bufOffset));
  rda->bufID = id;
  rda->bufPtr = static_cast<char*>(rda->shmemBasePtr) +
                static_cast<size_t>(id) * static_cast<size_t>(rda->bufSize);
  rda->blkPtr = rda->bufPtr + offset;
  rda->blkSize = rda->bufSize - static_cast<int32_t>(offset);
  rda->blkIndex = RBM_FIRST_RECORD;
  rda->blkUsed = 0;

  DaBlockHeader* const hdr = reinterpret_cast<DaBlockHeader*>(rda->blkPtr);
  NetHostBlkHeader(hdr);
  DBG_PLAIN(kTraceDetail,
            "block (%2d): magic %X version %u seq %u size %u used %u (block of %d bytes)", id,
            hdr->magicCookie, hdr->blkVersion, hdr->blkSeqNo, hdr->blkSize, hdr->blkUsed,
            rda->blkSize);
  const int used = RbmCheckDAblk(hdr);
  if (used > 0) rda->blkUsed = static_cast<uint32_t>(used);
  if (used == 0) return -1;
  return used < 0 ? 0 : 1;
}

int RbmPutBlock(void) {
  static const char kFn[] = "RbmPutBlock";
  const int h = DacmnGetPtd()->maIpcHandle;
  if (!QueueAck() || (acks.count() >= AckRun(RdaGetPtd()) && !SendAcks(h))) {
    DBG_PLAIN(kTraceLevel, "%s: acknowledgement of buffer %d not sent", kFn, RdaGetPtd()->bufID);
    return 0;
  }
  return 1;
}

DaRecordHeader* RbmRead(void) {
  static const char kFn[] = "RbmRead";
  RdaPtd* const rda = RdaGetPtd();
  if (books.failed || rda->state == STATE_ABORT || !rda->blkPtr) return nullptr;
  if (rda->blkIndex > rda->blkUsed) {
    DBG_PLAIN(kTraceLevel, "%s: index %u past the used length %u", kFn, rda->blkIndex,
              rda->blkUsed);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaDamaged);
    books.damaged = true;
    return Fail();
  }
  for (;;) {
    // The held block is used up (or its rest dropped): the next one.
    while (rda->blkIndex >= rda->blkUsed) {
      if (!RbmPutBlock()) {
        DpTakeLastWords(kFn, DacmnGetPtd());  // the child's own report of the cause first
        ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaIpc, ErhErrnoToText());
        ERH_CLEAR();
        return Fail();
      }
      const int got = RbmGetBlock();
      if (got == 0) return Fail();
      if (got < 0) rda->blkIndex = rda->blkUsed = 0;  // a repeated block: passed over
    }
    char* const rec = rda->blkPtr + rda->blkIndex;
    const uint32_t avail = rda->blkUsed - rda->blkIndex;
    if (avail < DA_REC_HEADER_SIZE || NetHostRec(rec, avail) != 0) {
      DBG_PLAIN(kTraceLevel, "%s: record at %u of block %d does not fit the %u bytes left", kFn,
                rda->blkIndex, rda->bufID, avail);
      ERH_CLEAR();
      ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaDamaged);
      books.damaged = true;
      return Fail();
    }
    DaRecordHeader* const hdr = reinterpret_cast<DaRecordHeader*>(rec);
    const int size = RbmCheckDArec(hdr, avail);
    if (size < 0) return Fail();
    if (size == 0) {
      rda->blkIndex = rda->blkUsed;  // a repeated record: the rest of the block goes
      continue;
    }
    // The record ends within the used length; rounding never takes the index past it.
    const uint64_t next = DaRecAlignedSize(rda->blkIndex + static_cast<uint32_t>(size));
    rda->blkIndex = next < rda->blkUsed ? static_cast<uint32_t>(next) : rda->blkUsed;
    rda->recPtr = hdr;
    DBG_PLAIN(kTraceDetail, "record type %u seq %u size %u", hdr->recType, hdr->recSeqNo,
              hdr->recSize);
    return hdr;
  }
}

int RbmCheckDAblk(DaBlockHeader* block) {
  static const char kFn[] = "RbmCheckDAblk";
  RdaPtd* const rda = RdaGetPtd();
  if (block->magicCookie != DA_BLK_MAGIC) {
    DBG_PLAIN(kTraceLevel, "%s: Wrong magic cookie %X", kFn, block->magicCookie);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaStreamFormat);
    books.damaged = true;
  }
  if (block->blkVersion > DA_BLK_VERSION) {
    DBG_PLAIN(kTraceLevel, "%s: Wrong block version %d", kFn, int(block->blkVersion));
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaStreamFormat);
    books.damaged = true;
    return -1;
  }
  const uint32_t n = block->blkSeqNo;
  const uint32_t e = rda->blkSeqExpected;
  if (n == e || e == 0) {
    rda->blkSeqExpected = n + 1;
  } else if (e == n + 1) {
    DBG_PLAIN(kTraceLevel, "%s: block %u again: skipped", kFn, n);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgDaBlockSeq, int(e));
    return 0;
  } else {
    DBG_PLAIN(kTraceLevel, "%s: block %u where %u was expected", kFn, n, e);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaBlockSeq, int(e));
    books.damaged = true;
    return -1;
  }
  const uint32_t used = block->blkUsed;
  if (used < DA_BLK_HEADER_SIZE || rda->blkSize < DA_BLK_HEADER_SIZE ||
      used > static_cast<uint32_t>(rda->blkSize)) {
    DBG_PLAIN(kTraceLevel, "%s: used length %u outside %d..%d", kFn, used, DA_BLK_HEADER_SIZE,
              rda->blkSize);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaDamaged);
    books.damaged = true;
    return -1;
  }
  return static_cast<int>(used);
}

int RbmCheckDArec(DaRecordHeader* record, uint32_t avail) {
  static const char kFn[] = "RbmCheckDArec";
  RdaPtd* const rda = RdaGetPtd();
  if (record->magicCookie != DA_REC_MAGIC) {
    DBG_PLAIN(kTraceLevel, "%s: Wrong record header magic cookie %X", kFn, record->magicCookie);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaStreamFormat);
    books.damaged = true;
  }
  if (record->recVersion > DA_REC_VERSION) {
    DBG_PLAIN(kTraceLevel, "%s: Wrong record header version %d", kFn, int(record->recVersion));
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaStreamFormat);
    books.damaged = true;
    return -1;
  }
  const uint32_t size = record->recSize;
  if (size < DA_REC_HEADER_SIZE || size > avail) {
    DBG_PLAIN(kTraceLevel, "%s: record of %u bytes where %u are left", kFn, size, avail);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaDamaged);
    books.damaged = true;
    return -1;
  }
  const uint32_t n = record->recSeqNo;
  const uint32_t e = rda->recSeqExpected;
  if (n == e || e == 0) {
    rda->recSeqExpected = n + 1;
  } else if (e == n + 1) {
    DBG_PLAIN(kTraceLevel, "ERROR: Doubled block found on tape, recSeqNo= %d. Skipping it", int(n));
    ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgDaRecordSeq, int(e));
    return 0;
  } else {
    // A gap or a jump back: the record is still delivered and the count goes on from it.
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgDaRecordSeq, int(e));
    books.damaged = true;
    DBG_PLAIN(kTraceLevel, "%s: \tRecord sequence error!\n", kFn);
    rda->recSeqExpected = n + 1;
  }
  return static_cast<int>(size);
}

int RbmEventLoop(int mode) {
  static const char kFn[] = "RbmEventLoop";
  ERH_ASSERT_PACKED(kFn, mode == RBM_MODE_OPEN || mode == STATE_RUN || mode == STATE_STOP ||
                             mode == RBM_MODE_REOPEN || mode == RBM_MODE_RESUME_WAIT);
  RdaPtd* const rda = RdaGetPtd();
  DacmnPtd* const dc = DacmnGetPtd();
  StrMsg view;
  StrMsgInitL(&view);
  int result = kGoOn;
  while (result == kGoOn) {
    int seconds = -1;
    if (mode == STATE_RUN && rda->readyQueue.head != rda->readyQueue.tail) {
      seconds = 0;
    } else {
      DBG_PLAIN(kTraceDetail, "STATE_%d wait...", mode);
    }
    const int h = IpcWaitForIpcEvent(seconds);
    if (h < 0) {
      result = DpWaitTimedOut(kFn) ? STATE_RUN : STATE_ABORT;
    } else if (dc->smHandle >= 0 && h == dc->smHandle) {
      result = SessionManagerEvent(dc, &view);
    } else if (dc->maIpcHandle >= 0 && h == dc->maIpcHandle) {
      result = DataEvent(mode, rda, dc, &view);
      // The session manager's abort that came with the data path's end is reported too.
      if (result == STATE_ABORT && DpSessionManagerWaiting(dc)) SessionManagerEvent(dc, &view);
      // Through the network child every announcement that came together was read at once:
      // with a block ready there is nothing to wait for.
      if (result == kGoOn && mode == STATE_RUN && dc->netIO != 0 &&
          rda->readyQueue.head != rda->readyQueue.tail && !IpcHoldsWholePacket(h))
        result = STATE_RUN;
    } else {
      DBG_PLAIN(kTraceLevel, "Unknown: handle=%d, Sm=%d, Net=%d", h, dc->smHandle, dc->maIpcHandle);
      result = STATE_ABORT;
    }
  }
  StrMsgFreeL(&view);
  return result;
}

int RbmExit(int code) {
  static const char kFn[] = "RbmExit";
  RdaPtd* const rda = RdaGetPtd();
  DacmnPtd* const dc = DacmnGetPtd();
  const int h = dc->maIpcHandle;
  if (h == -1) {
    DBG_PLAIN(kTraceLevel, "%s: maIpcHandle is -1.", kFn);
    return 1;
  }
  DBG_FCN_IN(kFn, kTraceLevel, "code=%d", code);

  if (rda->shmemBasePtr && IpcDetachShmem(h) != 0) ERH_CLEAR();
  rda->shmemBasePtr = nullptr;

  int result = 0;
  bool confirmed = false;  // the network child confirmed the stop
  if (!IpcGetStrMsg(h)) {
    DBG_PLAIN(kTraceLevel,
              "%s: Could not get StrMsg from maIpcHandle (probably cannot send async).", kFn);
    result = 1;
  } else {
    // The last acknowledgement and the stop (or abort) leave together: the peer takes the
    // stop with the buffer it frees, and a child at the end of its file does not take the
    // last buffer back for a request of more blocks.
    if (!SendAcks(h)) {
      DBG_PLAIN(kTraceLevel, "%s: Failed to send the last acks.", kFn);
      DpTakeLastWords(kFn, dc);
      ERH_CLEAR();
      code = 3;
    }
    bool lastAck = false;
    if (rda->blkPtr) {
      DBG_PLAIN(kTraceLevel, "%s: Sending the ack for the last buffer.", kFn);
      lastAck = QueueAck();
      if (!lastAck) code = 3;
    }
    bool sent = false;
    if (code == 0) {
      sent = acks.Add(MSG_STOP, {}) && SendAcks(h);
      if (!sent) {
        DBG_PLAIN(kTraceLevel, "%s: %s", kFn,
                  lastAck ? "Failed to send the last ack." : "MSG_STOP not sent");
        DpTakeLastWords(kFn, dc);
        ERH_CLEAR();
        if (lastAck) code = 3;  // the buffer never went back: an abort, not a stop
      }
    }
    if (code != 0) {
      if (!acks.Add(MSG_ABORT, {}) || !SendAcks(h)) {
        DpTakeLastWords(kFn, dc);
        ERH_CLEAR();
      }
      result = 1;
    } else {
      if (dc->netIO != 0 && sent) {
        rda->state = RbmEventLoop(STATE_STOP);
        if (rda->state == STATE_STOP) {
          result = 1;
          confirmed = true;
        } else {
          DBG_PLAIN(kTraceLevel, "%s: RbmEventLoop returned value != STATE_STOP.", kFn);
        }
      }
    }
  }

  if (dc->netIO != 0) {
    if (KZ2_ShutdownRDANetIO() != 0) ERH_CLEAR();
    // The child ends when it sees its pipes closed; one that does not is ended.
    const int child = DaGetNetChildPid();
    const int status = DaEndNetChild(confirmed ? DA_NET_CHILD_STOPPED_MS : DA_NET_CHILD_GRACE_MS);
    if (confirmed && child > 0 && status != DA_NET_EXIT_STOPPED) {
      DpReportChildEnded(kFn, child, status);
      result = 0;
    }
  } else {
    // Shut for writing and drained until the media agent closes (a silent second ends it): a
    // plain close with announcements still unread would reset the connection, and the
    // media agent could lose the last acknowledgement and the stop.
    DpCloseDrained(h, kCloseDrainMs, kCloseDrainBytes);
  }
  dc->maIpcHandle = -1;
  QueCleanup(&rda->readyQueue);
  rda->blkPtr = nullptr;
  rda->bufPtr = nullptr;
  rda->bufNum = 0;
  rda->blkIndex = RBM_INDEX_UNSET;
  rda->blkUsed = 0;
  books.failed = true;
  DBG_FCN_OUT(kFn, kTraceLevel, "%d", result);
  return result;
}

int RdaState(void) { return RdaGetPtd()->state; }

int RbmStreamDamaged(void) { return books.damaged ? 1 : 0; }

void RbmNoteDamaged(void) { books.damaged = true; }

int RbmReset(void) {
  static const char kFn[] = "RbmReset";
  RdaPtd* const rda = RdaGetPtd();
  DacmnPtd* const dc = DacmnGetPtd();
  const int h = dc->maIpcHandle;
  if (h < 0) return 0;
  rda->blkSeqExpected = 0;
  rda->recSeqExpected = 0;
  // The old stream ends here: its buffers are not read or acknowledged any more.
  if (rda->shmemBasePtr && IpcDetachShmem(h) != 0) {
    ERH_CLEAR();
    return 0;
  }
  rda->shmemBasePtr = nullptr;
  rda->blkPtr = nullptr;
  rda->bufPtr = nullptr;
  rda->bufNum = 0;
  QueCleanup(&rda->readyQueue);
  books.failed = true;
  if (!SendAcks(h) || !SendNumber(h, MSG_CLOSE, 0, 0, 0)) {
    ERH_CLEAR();
    return 0;
  }
  if (dc->smHandle >= 0) {
    if (!SendNumber(dc->smHandle, MSG_RESET, 0, 0, 0)) {
      ERH_CLEAR();
      return 0;
    }
    rda->state = RbmEventLoop(RBM_MODE_RESUME_WAIT);
    if (rda->state != RBM_STATE_RESUME) return 0;
  }
  if (!SendNumber(h, MSG_OPEN, 0, 0, 0)) {
    ERH_CLEAR();
    return 0;
  }
  books.listenRead = false;
  rda->state = RbmEventLoop(RBM_MODE_REOPEN);
  if (rda->state == STATE_ABORT) {
    DBG_PLAIN(kTraceLevel, "Got STATE_ABORT from RbmEventLoop in RbmReset");
    return 0;
  }
  DaShmRing g = {};
  if (rda->state != STATE_RUN || !ListenGeometry(&g)) {
    DBG_PLAIN(kTraceLevel, "%s: RbmEventLoop gave %d while reopening", kFn, rda->state);
    DpReportProtocolError(kFn, "no geometry for the reopened data path");
    return 0;
  }
  if (!AttachRing(kFn, rda, dc, g)) return 0;
  if (dc->netIO == 0 && !SendNumber(h, MSG_OPEN, 1, dc->daId, 0)) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaIpc, ErhErrnoToText());
    return 0;
  }
  return TakeFirstBlock();
}

}  // extern "C"
