// Backup block buffer manager (see bdabuf.h): BdaPtd, the opening of the data path, the
// free-buffer queue, hand-out and commit of room in the current block, the event loop over
// the data connection and the session-manager connection, flush and exit.
// Called by the record writers, the agents' mains, the tree walk and the plug-ins.
// Rules: records are built in place in shared memory and never copied here; a buffer is
// written only while held (or, free and next in line, by the writer BmPeekRooms named it
// to) and not touched from BmSendBlock until its acknowledgement;
// every value a peer sends (geometry, buffer ids, messages) is checked before use and a
// bad one fails the data path with a report, never an assertion. The data connection reads
// ahead, so acknowledgements that arrived together are taken with one read.
#include "da/dacmn/bdabuf.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "cmn/cat/msgids.h"
#include "cmn/cmninit.h"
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
#include "da/dacmn/reconnect.h"
#include "ipc/ipc.h"
#include "ipc/ipchost.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcwait.h"
#include "kz2df/darecfmt.h"

CMN_SOURCE_ID("da/dacmn/bdabuf.cpp");

namespace {

constexpr int kTraceLevel = 80;
constexpr int kTraceDetail = 85;  // per block and per acknowledgement

// Where a buffer is: in freeBufQue, held as the current block, or sent and not yet
// acknowledged. Only an id in kSent may be acknowledged.
enum BufState : uint8_t { kFree = 0, kHeld = 1, kSent = 2 };

// The manager's bookkeeping beside BdaPtd (whose layout is fixed).
struct Books {
  uint8_t state[BM_MAX_BUFNUM];
  int32_t freeCount;        // ids in freeBufQue
  int32_t outstanding;      // ids sent and not acknowledged
  bool flushing;            // BmFlush waits for every acknowledgement
  bool fromSessionManager;  // the event loop's last result came from the session manager
  bool holding;             // announcements wait for BmReleaseAnnouncements
  bool failed;              // a send on the data path failed: no block is taken or sent
  // The network child's MSG_LISTEN, read by the event loop in STATE_INIT.
  bool listenRead;
  int32_t listen[DP_LISTEN_FIELDS];  // key, size, section, bufNum, bufSize, bufOffset, id
  // The waits for an acknowledgement (see DpPacedWait), made at the first one of a path.
  std::optional<DpPacedWait> paced;
};
Books books;

// Announcements of full blocks to the agent's own network child that have not left yet.
// Each leaves at once, with a write of its own, unless the writer holds them while it
// commits the blocks one read filled (BmHoldAnnouncements): those were ready at the same
// moment and go together, with one write, at the release. A local media agent gets each
// block's message at once.
DpPacketBatch announcements;

// A wait for an acknowledgement: see DpPacedWait.
int PacedWait(int seconds) {
  if (!books.paced) books.paced.emplace(IpcWaitForIpcEvent);
  return (*books.paced)(seconds);
}

// The most blocks one read fills (BmPeekRooms): half the ring, so that the child always has
// the other half to work on.
int32_t HalfRing(const BdaPtd* bda) { return bda->bufNum >= 2 ? bda->bufNum / 2 : 1; }

BdaPtd bdaPtdStorage;

void BdaPtdAtInit(void* block) { static_cast<BdaPtd*>(block)->abortUnknownHandle = 1; }

void BdaPtdFree(void* block) { QueCleanup(&static_cast<BdaPtd*>(block)->freeBufQue); }

const CmnContextDescriptor bdaPtdDescriptor = {
    "BdaPtd", &bdaPtdStorage, sizeof(BdaPtd), BdaPtdAtInit, nullptr, BdaPtdFree,
};

inline uint32_t RoundUp8(int32_t value) {
  return (static_cast<uint32_t>(value) + (DA_REC_ALIGN - 1)) & ~uint32_t(DA_REC_ALIGN - 1);
}

// Checks a geometry against its segment; false with a short description in `why`.
bool GeometryUsable(const DaShmRing& g, int32_t maxBufNum, char* why, size_t whySize) {
  if (g.bufNum < 1 || g.bufNum > maxBufNum) {
    snprintf(why, whySize, "bufNum %d not within 1 to %d", g.bufNum, maxBufNum);
    return false;
  }
  if (g.bufSize <= 0 || g.bufSize % DA_REC_ALIGN != 0) {
    snprintf(why, whySize, "bufSize %d not a positive multiple of %d", g.bufSize, DA_REC_ALIGN);
    return false;
  }
  const uint64_t smallest = uint64_t(DA_BLK_HEADER_SIZE) + DA_REC_HEADER_SIZE;
  if (g.bufOffset < 0 || uint64_t(RoundUp8(g.bufOffset)) + smallest > uint64_t(g.bufSize)) {
    snprintf(why, whySize, "bufOffset %d leaves no block in a buffer of %d bytes", g.bufOffset,
             g.bufSize);
    return false;
  }
  if (g.shmemSection < 0) {
    snprintf(why, whySize, "section %d", g.shmemSection);
    return false;
  }
  const uint64_t sectionBytes = uint64_t(g.bufNum) * uint64_t(g.bufSize);
  if (g.shmemSize <= 0 || sectionBytes > uint64_t(g.shmemSize) ||
      uint64_t(g.shmemSection) + 1 > uint64_t(g.shmemSize) / sectionBytes) {
    snprintf(why, whySize, "section %d of %d buffers of %d bytes beyond a segment of %d bytes",
             g.shmemSection, g.bufNum, g.bufSize, g.shmemSize);
    return false;
  }
  if (g.shmemKey == IPC_PRIVATE) {
    snprintf(why, whySize, "key %d", g.shmemKey);
    return false;
  }
  return true;
}

void ReportBadGeometry(const char* why) {
  DBG_PLAIN(kTraceLevel, "BmInit: geometry refused: %s", why);
  DpReportProtocolError("BmInit", "the shared-memory geometry cannot be used: %s", why);
}

// Appends the extra open items, each a NUL-ended text within its item.
bool AppendOpenItems(StrMsg* msg, const IVec* items) {
  for (int32_t i = 0; i < items->count; ++i) {
    const uint32_t start = items->offsets[i];
    const uint32_t end =
        i + 1 < items->count ? items->offsets[i + 1] : static_cast<uint32_t>(items->poolUsed);
    const char* const item = static_cast<const char*>(IVecGet(items, i));
    if (!item || end <= start || memchr(item, '\0', end - start) == nullptr) return false;
    if (StrMsgAppendL(msg, item) != 0) return false;
  }
  return true;
}

// Builds and sends the open message of the data path.
bool SendOpen(BdaPtd* bda, DacmnPtd* dc, const char* noCopyName, const char* noCopyText,
              const IVec* items) {
  const int h = dc->maIpcHandle;
  StrMsg* const send = IpcGetStrMsg(h);
  if (!send) return false;
  bool built = false;
  if (dc->netIO == 0 && !StrIsNullOrEmpty(noCopyName)) {
    built = StrMsgStartExL(send, nullptr, 0, MSG_OPEN_NOMEMCPY, 0) == 0 &&
            StrMsgFAppendL(send, "%d%s%s", dc->daId, noCopyName, StrOrEmpty(noCopyText)) == 0;
    bda->noMemcpy = 1;
  } else if (items && items->count > 0) {
    // Through the network child the geometry is not known before the open: the child
    // announces it afterwards, so its buffer count goes out as 0.
    const int32_t bufNum = dc->netIO == 0 ? bda->bufNum : 0;
    built = StrMsgStartExL(send, nullptr, 0, MSG_OPEN, 0) == 0 &&
            StrMsgFAppendL(send, "%d%d%s%d%s%d%d%d", dc->daId, -1, CmnGetProgname(), 0, "", 0,
                           bufNum, dc->netIO == 0 ? 3 : 1) == 0 &&
            (dc->netIO != 0 || StrMsgFAppendL(send, "%d%d", 0, 0) == 0);
    if (built && !AppendOpenItems(send, items)) {
      ERH_REPORT_MSG("BmInit", ERH_LEVEL_CRITICAL, kMsgLibInternal);
      return false;
    }
  } else {
    built = StrMsgStartExL(send, nullptr, 0, MSG_OPEN, 0) == 0 &&
            StrMsgFAppendL(send, "%d", dc->daId) == 0;
  }
  if (!built) {
    ERH_REPORT_MSG("BmInit", ERH_LEVEL_CRITICAL, kMsgLibInternal);
    return false;
  }
  DBG_PLAIN(kTraceLevel, "MSG_OPEN: message %d, DA id %d, %d extra items",
            dc->netIO == 0 && !StrIsNullOrEmpty(noCopyName) ? MSG_OPEN_NOMEMCPY : MSG_OPEN,
            dc->daId, items ? items->count : 0);
  if (IpcSendStrMsg(h) < 1) {
    ERH_REPORT_MSG("BmInit", ERH_LEVEL_CRITICAL, kMsgDaIpc, ErhErrnoToText());
    return false;
  }
  return true;
}

int SessionManagerEvent(int mode, DacmnPtd* dc, StrMsg* view);

// A send on the data path failed (`what` did not leave): what the network child still said
// reaches the session manager first, then the failure, naming the data path (80/1028), then
// an abort of the session manager's that came before it (the child may have ended because
// of it). The path has failed: no block is taken or sent after it, so that the stream never
// goes on with a block missing.
void SendFailed(const char* function, const char* what) {
  char why[512];
  snprintf(why, sizeof why, "%s: %s", what, ErhErrnoToText());
  DBG_PLAIN(kTraceLevel, "%s: %s", function, why);
  DacmnPtd* const dc = DacmnGetPtd();
  DpTakeLastWords(function, dc);
  ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaIpc, why);
  ERH_CLEAR();
  books.failed = true;
  if (DpSessionManagerWaiting(dc)) {
    StrMsg view;
    StrMsgInitL(&view);
    SessionManagerEvent(STATE_RUN, dc, &view);
    StrMsgFreeL(&view);
  }
}

// Sends the announcements that wait. false when they could not be written (reported for
// `function`; the path has failed).
bool SendAnnouncements(const char* function) {
  if (announcements.empty()) return true;
  if (announcements.Send(DacmnGetPtd()->maIpcHandle)) return true;
  SendFailed(function, "the announcement of full blocks to the network process was not sent");
  return false;
}

// ---- Event loop pieces ---------------------------------------------------------------

constexpr int kGoOn = 0;  // the event was handled; the loop waits on

const char* StateName(int mode) {
  switch (mode) {
    case STATE_INIT:
      return "STATE_INIT";
    case STATE_RUN:
      return "STATE_RUN";
    case STATE_STOP:
      return "STATE_STOP";
    default:
      return "STATE_DISCONN";
  }
}

// A message from the session manager.
int SessionManagerEvent(int mode, DacmnPtd* dc, StrMsg* view) {
  static const char kFn[] = "BmEventLoop";
  const int h = dc->smHandle;
  char* const buffer = dc->smBuffer;
  const int n = RcIpcReceiveData(h, buffer, buffer ? DACMN_IPC_BUFSIZE : 0);
  if (n == RC_FAILED) {
    DBG_PLAIN(kTraceLevel, "IPC EVENT (BSM) ==> RECONNECT FAILED");
    dc->reconnectPort = 0;
    return STATE_ABORT;
  }
  if (n == RC_RECONNECTED) {
    DBG_PLAIN(kTraceLevel, "IPC EVENT (BSM) ==> RECONNECTED");
    return mode == STATE_STOP || mode == STATE_DISCONN ? STATE_STOP : kGoOn;
  }
  if (n == 0) {
    DBG_PLAIN(kTraceLevel, "IPC EVENT (BSM) ==> SOCKET CLOSED");
    if (mode != STATE_STOP) return STATE_ABORT;
    // Nothing more can come from there: leave the handle out of further waits.
    IpcSetEntryFlag(h, IPC_FLAG_NOWAIT);
    return kGoOn;
  }
  return DpSessionManagerMessage(kFn, "BSM", h, buffer, n, false, MSG_STOP, "MSG_STOP", view) > 0
             ? STATE_STOP
             : STATE_ABORT;
}

// An acknowledgement: the buffer must be one that was sent and not yet acknowledged.
int Acknowledge(BdaPtd* bda, StrMsg* view) {
  static const char kFn[] = "BmEventLoop";
  int id = -1;
  if (StrParseMessageFL(view, "%d", &id) != 0) {
    DBG_PLAIN(kTraceLevel, "from NET: MSG_DATA without a buffer id");
    DpReportProtocolError(kFn, "an acknowledgement without a buffer number");
    return STATE_ABORT;
  }
  if (id < 0 || id >= bda->bufNum || id >= BM_MAX_BUFNUM || books.state[id] != kSent) {
    DBG_PLAIN(kTraceLevel, "from NET: acknowledgement of buffer %d, which is not outstanding", id);
    DpReportProtocolError(kFn, "buffer %d was acknowledged but is not outstanding", id);
    return STATE_ABORT;
  }
  DBG_PLAIN(kTraceDetail, "ack (%2d)", id);
  if (!QuePut(&bda->freeBufQue, id)) {
    // Cannot happen while the books agree with the queue.
    DBG_PLAIN(kTraceLevel, "%s: QuePut (freeBufQue) buffer %u failed!", kFn, unsigned(id));
    DBG_PLAIN(kTraceLevel, "Queue size: %u, front : %u, rear: %u", bda->freeBufQue.size,
              bda->freeBufQue.head, bda->freeBufQue.tail);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgLibInternal);
    return STATE_ABORT;
  }
  books.state[id] = kFree;
  --books.outstanding;
  ++books.freeCount;
  return kGoOn;
}

// A message on the data connection (the local media agent or the network child).
int DataEvent(int mode, BdaPtd* bda, DacmnPtd* dc, StrMsg* view) {
  static const char kFn[] = "BmEventLoop";
  const int h = dc->maIpcHandle;
  int number = -1;
  switch (DpDataMessage(kFn, h, false, view, &number)) {
    case DP_DATA_HANDLED:
      return kGoOn;
    case DP_DATA_FAILED:
      return STATE_ABORT;
    case DP_DATA_STOP:
      return STATE_STOP;
    case DP_DATA_CLOSED:
      if (mode == STATE_DISCONN) {
        IpcSetEntryFlag(h, IPC_FLAG_NOWAIT);
        return kGoOn;
      }
      DpReportDataPathEnded(kFn, dc);
      return STATE_ABORT;
    case DP_DATA_OWN:
      break;
  }
  if (number == MSG_DATA) return Acknowledge(bda, view);
  if (mode == STATE_INIT) books.listenRead = DpReadListen(view, books.listen);
  return STATE_RUN;
}

// Input from the session manager while the data path opens: true when the wait goes on.
bool OpeningSessionManagerInput() {
  StrMsg view;
  StrMsgInitL(&view);
  const int result = SessionManagerEvent(STATE_INIT, DacmnGetPtd(), &view);
  StrMsgFreeL(&view);
  return result == kGoOn;
}

}  // namespace

extern "C" {

BdaPtd* BdaGetPtd(void) {
  return static_cast<BdaPtd*>(CmnCreateContextEx(&bdaPtdDescriptor, CMN_CTX_BDA));
}

int BmInit(const char* name, const char* dbgRanges, const char* dbgPostfix, const char* dbgSelect,
           int reportLevel, int mode, int smHandle, char* smBuffer, int daId, const char* maHost,
           int maPort, const char* filePath, int32_t loadWord1, int32_t loadWord2,
           const char* noCopyName, const char* noCopyText, const IVec* openItems) {
  static const char kFn[] = "BmInit";
  DBG_FCN_IN(kFn, kTraceLevel, "host=%s port=%d daId=%d mode=%d", StrOrNullText(maHost), maPort,
             daId, mode);
  BdaPtd* const bda = BdaGetPtd();
  DacmnPtd* const dc = DacmnGetPtd();
  if (!bda || !dc) return 0;

  // 1. The arguments. Nothing of an earlier data path counts any more.
  books = Books{};
  dc->netReconnect = dc->reconnectPort;
  if (!DpStoreOpenArgs(kFn, dc, mode, smHandle, smBuffer, daId, maHost, maPort, filePath, loadWord1,
                       loadWord2))
    return 0;

  // 2. Local or remote media agent.
  DpChooseTransport(dc, "KZ2BDANET");

  DaShmRing g = {};
  if (dc->netIO != 0) {
    // 3. Through the network child.
    if (!DpStartNetChild(kFn, dc, KZ2_CreateBDANetIO, name, dbgPostfix, dbgRanges, dbgSelect,
                         reportLevel))
      return 0;
  } else {
    // 4. Straight to the local media agent.
    const int n = DpConnectDirect(kFn, kFn, dc, true, OpeningSessionManagerInput);
    if (n <= 0) return 0;
    const int h = dc->maIpcHandle;
    bool smEnded = false;
    const int check =
        DpProtocolCheck(kFn, dc, h, static_cast<size_t>(n), OpeningSessionManagerInput, &smEnded);
    if (check != 0 && check != 1) {
      if (!smEnded) ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgLibProtocolVersion);
      return 0;
    }
    // The first message is known to be n bytes; a message after the negotiation is
    // walked within its buffer.
    const int read =
        DpReadMaGeometry("BmInit", h, check == 1 ? static_cast<size_t>(n) : 0, false, &g);
    if (read < 0) return 0;
    char why[160];
    if (read == 0) {
      ReportBadGeometry("fields missing");
      return 0;
    }
    if (!GeometryUsable(g, BM_MAX_BUFNUM, why, sizeof why)) {
      ReportBadGeometry(why);
      return 0;
    }
    DpStoreRing(g, bda);
  }

  // 5. The open message.
  bda->noMemcpy = 0;
  if (!SendOpen(bda, dc, noCopyName, noCopyText, openItems)) return 0;

  // 6. The network child's geometry.
  if (dc->netIO != 0) {
    books.listenRead = false;
    if (BmEventLoop(STATE_INIT) != STATE_RUN) return 0;
    if (!books.listenRead) {
      ReportBadGeometry("fields missing");
      return 0;
    }
    DpListenGeometry(books.listen, &g);
    char why[160];
    if (!GeometryUsable(g, BM_MAX_BUFNUM_NETIO, why, sizeof why)) {
      ReportBadGeometry(why);
      return 0;
    }
    DpStoreRing(g, bda);  // no address yet
  }

  // 7. The ring.
  const bool attached = DpAttachRing(kFn, dc, &g, OpeningSessionManagerInput);
  bda->shmemBasePtr = g.base;
  if (!attached) return 0;

  // 8. Every buffer is free.
  QueCleanup(&bda->freeBufQue);
  ERH_ASSERT_PACKED(kFn, QueInit(&bda->freeBufQue, static_cast<uint32_t>(bda->bufNum)) == 0);
  for (int32_t id = 0; id < bda->bufNum; ++id) {
    ERH_ASSERT_PACKED(kFn, QuePut(&bda->freeBufQue, id) == 1);
    books.state[id] = kFree;
  }
  books.freeCount = bda->bufNum;
  books.outstanding = 0;
  books.flushing = false;
  announcements.Reserve(size_t(bda->bufNum), 1);
  bda->blkPtr = nullptr;
  bda->blkSeqNo = 0;

  // 9. The first block.
  const int result = BmGetBlock();
  DBG_FCN_OUT(kFn, kTraceLevel, "%d", result);
  return result;
}

int BmGetBlock(void) {
  static const char kFn[] = "BmGetBlock";
  BdaPtd* const bda = BdaGetPtd();
  ERH_ASSERT_PACKED(kFn, bda->blkPtr == nullptr);
  if (!bda->shmemBasePtr || bda->bufNum < 1 || books.failed) return 0;  // the path is not open
  // A termination signal ends the writing as the session manager's abort does, also while
  // buffers are free and no wait would notice it.
  if (DaTermSignalAbort(kFn)) return 0;
  while (books.freeCount == 0) {
    if (!SendAnnouncements(kFn)) return 0;
    const int result = BmEventLoop(STATE_RUN);
    if (result == STATE_RUN) continue;  // an acknowledgement came, or a stray MSG_LISTEN
    if (result == STATE_STOP) {
      const DacmnPtd* const dc = DacmnGetPtd();
      DBG_PLAIN(kTraceLevel, "%s: Got unexpected STATE_STOP from BmEventLoop", kFn);
      DBG_PLAIN(kTraceLevel, "Ipc handle %d, Sm handle=%d, Net handle=%d", bda->eventHandle,
                dc->smHandle, dc->maIpcHandle);
      return 0;
    }
    if (result == STATE_ABORT) return 0;
    DBG_PLAIN(kTraceLevel, "%s: Got unexpected state %d from BmEventLoop", kFn, result);
    ERH_ASSERT_PACKED(kFn, false);
  }
  int32_t id = -1;
  ERH_ASSERT_PACKED(kFn, QueGet(&bda->freeBufQue, &id) == 1);
  ERH_ASSERT_PACKED(kFn, id >= 0 && id < bda->bufNum && books.state[id] == kFree);
  books.state[id] = kHeld;
  --books.freeCount;
  const uint32_t offset = RoundUp8(bda->bufOffset);
  const size_t bufSize = static_cast<size_t>(bda->bufSize);
  bda->bufID = id;
  bda->bufPtr =
      static_cast<char*>(bda->shmemBasePtr) +
      static_cast<size_t>(bda->shmemSection) * static_cast<size_t>(bda->bufNum) * bufSize +
      static_cast<size_t>(id) * bufSize;
  bda->blkPtr = bda->bufPtr + offset;
  bda->blkSize = static_cast<uint32_t>(bda->bufSize) - offset;
  bda->blkIndex = DA_BLK_HEADER_SIZE;
  bda->noMemcpy = 0;
  return 1;
}

void* BmAlloc(uint32_t wanted, uint32_t minimum, uint32_t* granted) {
  static const char kFn[] = "BmAlloc";
  if (granted) *granted = 0;
  ERH_ASSERT_PACKED(kFn, minimum <= wanted);
  BdaPtd* const bda = BdaGetPtd();
  if (!bda->blkPtr || books.failed) return nullptr;
  if (bda->blkSize - bda->blkIndex < minimum) {
    const uint32_t largest = bda->blkSize - DA_BLK_HEADER_SIZE;
    if (minimum > largest) {
      ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaRecordTooBig,
                     static_cast<unsigned long>(minimum), static_cast<unsigned long>(largest));
      return nullptr;
    }
    if (!BmSendBlock() || !BmGetBlock()) return nullptr;
  }
  const uint32_t left = bda->blkSize - bda->blkIndex;
  if (granted) *granted = wanted <= left ? wanted : left;
  return bda->blkPtr + bda->blkIndex;
}

int BmWrite(uint32_t length) {
  static const char kFn[] = "BmWrite";
  BdaPtd* const bda = BdaGetPtd();
  if (!bda->blkPtr || books.failed) return 0;
  ERH_ASSERT_PACKED(kFn, length <= bda->blkSize - bda->blkIndex);
  if (HostNetRec(bda->blkPtr + bda->blkIndex, length) != 0) {
    // The record does not fit what was committed: it stays out of the block.
    DBG_PLAIN(kTraceLevel, "%s: record of %u bytes at %u refused by the converter", kFn, length,
              bda->blkIndex);
    ERH_REPORT(kFn);
    return 0;
  }
  const uint64_t next = DaRecAlignedSize(bda->blkIndex + length);
  bda->blkIndex = next < bda->blkSize ? static_cast<uint32_t>(next) : bda->blkSize;
  if (bda->blkSize - bda->blkIndex >= BM_SEND_THRESHOLD) return 1;
  return BmSendBlock() ? BmGetBlock() : 0;
}

int BmSendBlock(void) {
  static const char kFn[] = "BmSendBlock";
  BdaPtd* const bda = BdaGetPtd();
  if (!bda->blkPtr || books.failed) return 0;
  const DacmnPtd* const dc = DacmnGetPtd();
  DBG_PLAIN(kTraceDetail, "send (%2d)", bda->bufID);
  DaBlockHeader* const hdr = reinterpret_cast<DaBlockHeader*>(bda->blkPtr);
  memset(hdr, 0, sizeof *hdr);
  hdr->magicCookie = DA_BLK_MAGIC;
  hdr->byteOrderTag = DA_BLK_BYTE_ORDER_TAG;
  hdr->daId = static_cast<uint32_t>(dc->daId);
  hdr->reserved16 = DA_BLK_RESERVED16_VALUE;
  hdr->blkVersion = DA_BLK_VERSION;
  hdr->blkSeqNo = bda->blkSeqNo++;
  hdr->blkSize = bda->blkSize;
  hdr->blkUsed = bda->blkIndex;
  HostNetBlkHeader(hdr);
  bda->blkPtr = nullptr;
  books.state[bda->bufID] = kSent;
  ++books.outstanding;

  if (dc->netIO != 0 && !bda->noMemcpy) {
    DBG_PLAIN(kTraceDetail, "BDA -> BMA-NET: MSG_DATA (%2d)", bda->bufID);
    if (!announcements.Add(MSG_DATA, {bda->bufID})) {
      if (!SendAnnouncements(kFn)) return 0;
      announcements.Add(MSG_DATA, {bda->bufID});
    }
    if ((!books.holding || books.freeCount == 0) && !SendAnnouncements(kFn)) return 0;
    return 1;
  }
  StrMsg* const send = IpcGetStrMsg(dc->maIpcHandle);
  bool built = false;
  if (bda->noMemcpy) {
    DBG_PLAIN(kTraceDetail, "BDA -> BMA-NET: MSG_DATA_NOMEMCPY (%2d, %x)", bda->bufID, bda->shmTag);
    built = send && StrMsgStartExL(send, nullptr, 0, MSG_DATA_NOMEMCPY, 0) == 0 &&
            StrMsgFAppendL(send, "%d%u", bda->bufID, bda->shmTag) == 0;
  } else {
    DBG_PLAIN(kTraceDetail, "BDA -> BMA-NET: MSG_DATA (%2d)", bda->bufID);
    built = send && StrMsgStartExL(send, nullptr, 0, MSG_DATA, 0) == 0 &&
            StrMsgFAppendL(send, "%d", bda->bufID) == 0;
  }
  if (!built) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgLibInternal);
    books.failed = true;
    return 0;
  }
  if (IpcSendStrMsg(dc->maIpcHandle) < 1) {
    SendFailed(kFn, "the announcement of a full block to the media agent was not sent");
    return 0;
  }
  return 1;
}

void BmHoldAnnouncements(void) { books.holding = true; }

void BmReleaseAnnouncements(void) {
  books.holding = false;
  // A failure ends the path: the next block is refused.
  SendAnnouncements("BmReleaseAnnouncements");
}

uint32_t BmPeekRooms(void** rooms, uint32_t count, uint32_t* roomSize) {
  if (roomSize) *roomSize = 0;
  BdaPtd* const bda = BdaGetPtd();
  if (!rooms || !bda->blkPtr || bda->noMemcpy) return 0;
  const uint32_t n = std::min(
      {count, static_cast<uint32_t>(HalfRing(bda)) - 1, static_cast<uint32_t>(books.freeCount)});
  const QueRing& queue = bda->freeBufQue;
  const uint32_t offset = RoundUp8(bda->bufOffset);
  const size_t bufSize = static_cast<size_t>(bda->bufSize);
  char* const section =
      static_cast<char*>(bda->shmemBasePtr) +
      static_cast<size_t>(bda->shmemSection) * static_cast<size_t>(bda->bufNum) * bufSize;
  for (uint32_t k = 0; k < n; ++k) {
    // The oldest id sits in the slot after head: QueGet takes them in this order.
    const int32_t id = queue.buffer[(queue.head + 1 + k) % queue.size];
    ERH_ASSERT_PACKED("BmPeekRooms", id >= 0 && id < bda->bufNum && books.state[id] == kFree);
    rooms[k] = section + static_cast<size_t>(id) * bufSize + offset + DA_BLK_HEADER_SIZE;
  }
  if (roomSize && n > 0) *roomSize = bda->blkSize - DA_BLK_HEADER_SIZE;
  return n;
}

void* BmAllocShm(void* buffer, uint32_t tag, uint32_t* granted) {
  static const char kFn[] = "BmAllocShm";
  if (granted) *granted = 0;
  ERH_ASSERT_PACKED(kFn, buffer != nullptr);
  BdaPtd* const bda = BdaGetPtd();
  if (!bda->blkPtr) return nullptr;
  if (bda->blkIndex > DA_BLK_HEADER_SIZE && (!BmSendBlock() || !BmGetBlock())) return nullptr;
  const uint32_t offset = RoundUp8(bda->bufOffset);
  bda->bufPtr = static_cast<char*>(buffer);
  bda->blkPtr = bda->bufPtr + offset;
  bda->blkSize = static_cast<uint32_t>(bda->bufSize) - offset;
  bda->blkIndex = DA_BLK_HEADER_SIZE;
  bda->shmTag = tag;
  bda->noMemcpy = 1;
  if (granted) *granted = bda->blkSize - DA_BLK_HEADER_SIZE;
  return bda->blkPtr + DA_BLK_HEADER_SIZE;
}

int BmFlush(void) {
  static const char kFn[] = "BmFlush";
  BdaPtd* const bda = BdaGetPtd();
  if (!bda->shmemBasePtr || books.failed) return 0;  // no data path open
  if (bda->blkPtr) {
    if (bda->blkIndex <= DA_BLK_HEADER_SIZE) {
      ERH_ASSERT_PACKED(kFn, QueUnget(&bda->freeBufQue, bda->bufID) == 1);
      books.state[bda->bufID] = kFree;
      ++books.freeCount;
      bda->blkPtr = nullptr;
    } else if (!BmSendBlock()) {
      return 0;
    }
  }
  if (!SendAnnouncements(kFn)) return 0;
  // The event loop blocks on the connections while acknowledgements are outstanding.
  int last = STATE_RUN;
  books.flushing = true;
  while (books.freeCount < bda->bufNum) {
    last = BmEventLoop(STATE_RUN);
    if (last != STATE_RUN) break;
    if (books.freeCount < bda->bufNum)
      DBG_PLAIN(kTraceLevel, "Waiting for buffer ack, remaining %d", bda->bufNum - books.freeCount);
  }
  books.flushing = false;
  return books.freeCount == bda->bufNum && last == STATE_RUN ? 1 : 0;
}

int BmExit(int code) {
  static const char kFn[] = "BmExit";
  DacmnPtd* const dc = DacmnGetPtd();
  BdaPtd* const bda = BdaGetPtd();
  const int h = dc->maIpcHandle;
  if (h == -1) return 1;
  DBG_FCN_IN(kFn, kTraceLevel, "code=%d", code);

  if (IpcDetachShmem(h) != 0) ERH_CLEAR();
  bda->shmemBasePtr = nullptr;
  bda->bufPtr = nullptr;
  bda->blkPtr = nullptr;

  // What was announced after the last flush still goes. A path that failed (a block was not
  // announced) is no success, whatever the caller's code: its stop is not waited for.
  SendAnnouncements(kFn);
  const bool failed = books.failed;
  if (failed && code == 0) code = 4;
  // The stream file of the file mode takes its name at the child's stop: a run that failed
  // aborts the child instead, which leaves an earlier file of that name as it was. Under a
  // session manager that stop goes only after the session manager's own stop: a session it
  // aborts or leaves at the end is no success either.
  const bool fileMode = dc->netIO != 0 && dc->maPort == -1 && dc->maHost[0] == '\0';
  bool smStopped = false;  // the session manager's stop came
  bool smEnded = false;    // the session ended without it
  if (fileMode && code == 0 && dc->mode != 0) {
    if (dc->smHandle >= 0 && IpcTestIpcHandle(dc->smHandle) == 0) {
      const int r = BmEventLoop(STATE_DISCONN);
      smStopped = r == STATE_STOP && books.fromSessionManager;
    }
    smEnded = !smStopped;
    if (smEnded) DBG_PLAIN(kTraceLevel, "BmExit : the session ended without its stop");
  }
  const int last = fileMode && (code != 0 || smEnded) ? MSG_ABORT : MSG_STOP;
  DBG_PLAIN(kTraceLevel, "BmExit :  %s send to BMA-NET",
            last == MSG_STOP ? "MSG_STOP" : "MSG_ABORT");
  StrMsg* const send = IpcGetStrMsg(h);
  const bool sent = send && StrMsgStartExL(send, nullptr, 0, last, 0) == 0 && IpcSendStrMsg(h) > 0;
  if (!sent) ERH_CLEAR();

  int result = smEnded ? 0 : 1;
  if (dc->netIO == 0) {
    if (IpcCloseConnection(h) != 0) ERH_CLEAR();
  } else {
    // After a run that went well the child confirms the stop once everything has reached
    // the media agent or the file's disk; what it reports on the way comes first.
    bool confirmed = false;
    if (code == 0 && sent && last == MSG_STOP) {
      for (;;) {
        const int r = BmEventLoop(STATE_STOP);
        if (r == STATE_STOP && books.fromSessionManager) {
          smStopped = true;
          continue;
        }
        confirmed = r == STATE_STOP;
        break;
      }
    }
    if (KZ2_ShutdownBDANetIO() != 0) ERH_CLEAR();
    const int child = DaGetNetChildPid();
    const int status = DaEndNetChild(confirmed ? DA_NET_CHILD_STOPPED_MS : DA_NET_CHILD_GRACE_MS);
    if (smEnded) {
      result = 0;
    } else if (code == 0 && !confirmed) {
      // Reported where the wait ended; a child gone before it could be asked, here.
      if (!sent) DpReportChildEnded(kFn, child, status);
      result = 0;
    } else if (code == 0 && status != DA_NET_EXIT_STOPPED) {
      // The child confirmed and then failed: the run is no success.
      DpReportChildEnded(kFn, child, status);
      result = 0;
    }
  }
  dc->maIpcHandle = -1;

  QueCleanup(&bda->freeBufQue);
  books.freeCount = 0;
  books.outstanding = 0;
  books.flushing = false;
  if (failed) result = 0;

  if (result != 0 && dc->mode != 0 && code == 0 && !smStopped) {
    if (dc->netIO != 0 && !sent) {
      result = 0;
    } else if (dc->smHandle < 0 || IpcTestIpcHandle(dc->smHandle) != 0) {
      result = 0;  // nothing left that could bring the stop
    } else {
      result = BmEventLoop(STATE_DISCONN) == STATE_STOP ? 1 : 0;
    }
  }
  DBG_FCN_OUT(kFn, kTraceLevel, "%d", result);
  return result;
}

uint32_t* BmRecSeqNo(void) { return &BdaGetPtd()->recSeqNo; }

int32_t BmGetParams(int32_t* bufSize, int32_t* firstRecord) {
  const BdaPtd* const bda = BdaGetPtd();
  if (bufSize) *bufSize = bda->bufSize;
  if (firstRecord)
    *firstRecord = static_cast<int32_t>(RoundUp8(bda->bufOffset)) + DA_BLK_HEADER_SIZE;
  return bda->bufSize;
}

int BdaIPCAbortSwitch(int value) {
  BdaPtd* const bda = BdaGetPtd();
  const int previous = bda->abortUnknownHandle;
  bda->abortUnknownHandle = value;
  return previous;
}

int BmEventLoop(int mode) {
  static const char kFn[] = "BmEventLoop";
  ERH_ASSERT_PACKED(
      kFn, mode == STATE_INIT || mode == STATE_RUN || mode == STATE_STOP || mode == STATE_DISCONN);
  BdaPtd* const bda = BdaGetPtd();
  DacmnPtd* const dc = DacmnGetPtd();
  StrMsg view;
  StrMsgInitL(&view);
  int result = kGoOn;
  while (result == kGoOn) {
    int seconds = -1;
    if (mode == STATE_RUN) {
      const bool block = books.freeCount == 0 || (books.flushing && books.outstanding > 0);
      seconds = block ? -1 : 0;
      if (block)
        DBG_PLAIN(kTraceDetail, "STATE_RUN ...: block=%d ---->wait", books.freeCount == 0);
      else
        DBG_PLAIN(kTraceDetail, "STATE_RUN ... ---->continue");
    } else {
      DBG_PLAIN(kTraceLevel, "%s ...", StateName(mode));
    }

    // A wait for an acknowledgement looks ahead first (see DpPacedWait).
    const int h =
        mode == STATE_RUN && seconds < 0 ? PacedWait(seconds) : IpcWaitForIpcEvent(seconds);
    bda->eventHandle = h;
    books.fromSessionManager = false;
    if (h < 0) {
      result = DpWaitTimedOut(kFn) ? STATE_RUN : STATE_ABORT;
    } else if (h == dc->smHandle) {
      result = SessionManagerEvent(mode, dc, &view);
      books.fromSessionManager = true;
    } else if (h == dc->maIpcHandle) {
      result = DataEvent(mode, bda, dc, &view);
      // The session manager's abort that came with the data path's end is reported too.
      if (result == STATE_ABORT && DpSessionManagerWaiting(dc))
        SessionManagerEvent(mode, dc, &view);
      // Through the network child every acknowledgement that came together was read at
      // once: with a buffer free there is nothing to wait for.
      if (result == kGoOn && mode == STATE_RUN && dc->netIO != 0 && books.freeCount > 0 &&
          !books.flushing && !IpcHoldsWholePacket(h))
        result = STATE_RUN;
    } else if (bda->abortUnknownHandle) {
      DBG_PLAIN(kTraceLevel, "%s: Unknown handle=%d, Sm=%d, Net=%d", kFn, h, dc->smHandle,
                dc->maIpcHandle);
      result = STATE_ABORT;
    } else {
      DBG_PLAIN(kTraceLevel, "%s: Unknown handle=%d, Sm=%d, Net=%d, sleep.", kFn, h, dc->smHandle,
                dc->maIpcHandle);
      sleep(1);  // its input is not ours to take; do not spin on it
    }
  }
  StrMsgFreeL(&view);
  return result;
}

}  // extern "C"
