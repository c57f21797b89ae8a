// Restore block reader: the block and record checks on their own, then the data path opened
// to a small restore media agent (tests/dacmn/rmapeer.h) directly over shared memory,
// through the restore network child remote (TCP) and local, and in the child's file mode on
// a stream file that the backup side's own data path wrote: records in order across blocks,
// refused blocks, records and buffer ids, the session manager's abort while waiting, the
// media agent's close, reset and exit, no segment and no child left behind.
#include "da/rda/rdabuf.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmn/cat/nlscat.h"
#include "cmn/cmninit.h"
#include "cmn/ctxreg.h"
#include "cmn/erh.h"
#include "da/dacmn/bdabuf.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/netchild.h"
#include "da/dacmn/recwrite.h"
#include "dacmn/peerwire.h"
#include "dacmn/rmapeer.h"
#include "fakema.h"
#include "ipc/ipc.h"
#include "ipc/ipcsys.h"
#include "kz2df/darecfmt.h"
#include "reportlog.h"
#include "testutil.h"

namespace {

using vexa_test::AllReports;
using vexa_test::CaptureConsole;
using vexa_test::CaptureReport;
using vexa_test::consoleTexts;
using vexa_test::Reported;
using vexa_test::reports;

using Fields = std::vector<std::string>;
using rmapeer::Blk;
using rmapeer::Rec;
constexpr int kDaId = 4711;

void DefaultSigChld() {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, nullptr);
}

// True once process `pid` is gone altogether (no zombie either); gives up after a safety
// limit.
bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 600; ++i) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    usleep(50000);
  }
  return false;
}

// The record `seq` of the test streams: a system record (its body is never converted)
// naming itself, of a size that varies with its number (not always a multiple of 8).
Rec NumberedRecord(uint32_t seq) {
  Rec r;
  r.type = DA_REC_OBJ_SYS;
  r.seq = seq;
  r.size = 49 + (seq * 37) % 200;
  r.payload = "record " + std::to_string(seq);
  r.fill = '\0';
  return r;
}

// `blocks` blocks of `perBlock` numbered records each, numbered on from `firstRecord`.
std::vector<std::string> Stream(int blocks, int perBlock, uint32_t blkSize = 8192,
                                uint32_t firstRecord = 0) {
  std::vector<std::string> out;
  uint32_t seq = firstRecord;
  for (int b = 0; b < blocks; ++b) {
    Blk blk;
    blk.seq = uint32_t(b);
    for (int r = 0; r < perBlock; ++r) blk.records.push_back(NumberedRecord(seq++));
    out.push_back(rmapeer::Block(blk, blkSize));
  }
  return out;
}

// What a handed-out record says about itself.
struct Got {
  uint32_t type, seq, size;
  std::string payload;
  bool operator==(const Got&) const = default;
};

Got Expected(uint32_t seq) {
  const Rec r = NumberedRecord(seq);
  return {r.type, r.seq, r.size, r.payload};
}

Got Take(const DaRecordHeader* h) {
  const char* const body = reinterpret_cast<const char*>(h) + DA_REC_HEADER_SIZE;
  return {h->recType, h->recSeqNo, h->recSize, std::string(body, strnlen(body, h->recSize - 32))};
}

std::vector<Got> Numbered(std::initializer_list<uint32_t> seqs) {
  std::vector<Got> out;
  for (uint32_t s : seqs) out.push_back(Expected(s));
  return out;
}

int FailingGetifaddrs(struct ifaddrs**) {
  errno = EIO;
  return -1;
}

// How the reader reaches the test media agent.
enum class Path { kDirect, kRemote, kLocal };

const char* PathName(Path p) {
  return p == Path::kDirect ? "direct" : p == Path::kRemote ? "remote" : "local";
}

class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    CmnSetProgname("RBMTEST");
    ErhExit();
    ErhInit(ERH_LEVEL_WARNING);
    ErhSetReportLevel(ERH_LEVEL_WARNING);
    ErhSetHooks(nullptr, CaptureReport, CaptureConsole);
    reports.clear();
    consoleTexts.clear();
    NlsOpenCatalog();
    ASSERT_EQ(IpcInit(), 0);
    CmnFreeContextEx(pcmnMasterContext, CMN_CTX_RDA);
    CmnFreeContextEx(pcmnMasterContext, CMN_CTX_BDA);
    CmnFreeContextEx(pcmnMasterContext, CMN_CTX_DACMN);
    segmentsBefore_ = vexa_test::ShmSegmentIds();
  }

  void TearDown() override {
    RbmExit(1);
    served_.reset();
    // With SIGCHLD ignored, as in the agent, the child leaves no zombie.
    if (child_ > 0) {
      EXPECT_TRUE(ProcessGone(child_)) << "the network child is still there";
    }
    peer_.reset();
    if (smPeer_ >= 0) close(smPeer_);
    smPeer_ = -1;
    if (smThread_.joinable()) smThread_.join();
    IpcSysOpsReset();
    DefaultSigChld();
    IpcExit();
    ErhClearErrorM("test", __LINE__);
    ErhExit();
    EXPECT_EQ(vexa_test::ShmSegmentsCreatedBy(getpid(), segmentsBefore_), 0)
        << "a shared-memory segment was left";
    if (child_ > 0) {
      EXPECT_EQ(vexa_test::ShmSegmentsCreatedBy(child_, segmentsBefore_), 0)
          << "the network child left its segment";
    }
  }

  // A session-manager connection: the reader's end as an IPC handle, ours in smPeer_.
  void ConnectSessionManager() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    smPeer_ = sv[1];
    smHandle_ = IpcAttachConnection(sv[0], sv[0]);
    ASSERT_GE(smHandle_, 0);
    mode_ = 1;
  }

  // Starts the media agent for `path` and opens the data path to it; RbmInit's result.
  int Open(rmapeer::Options o, Path path) {
    const char* net = path == Path::kDirect ? "0" : path == Path::kRemote ? "1" : nullptr;
    vexa_test::EnvGuard guard("KZ2RDANET", net);
    // 127.0.0.1 is local to the reader unless the interface list cannot be had; the child
    // then still finds its connection local.
    if (path == Path::kLocal) ipcSysOps.getifaddrs = FailingGetifaddrs;
    o.mode = path == Path::kDirect   ? rmapeer::Mode::kDirect
             : path == Path::kRemote ? rmapeer::Mode::kRemote
                                     : rmapeer::Mode::kLocal;
    peer_ = std::make_unique<rmapeer::Peer>(o);
    const int before = DaGetNetChildPid();
    const int result =
        RbmInit("RBMTEST", nullptr, nullptr, nullptr, ERH_LEVEL_WARNING, mode_, smHandle_,
                smBuffer_, kDaId, "127.0.0.1", peer_->port(), nullptr, 0, 0);
    ipcSysOps.getifaddrs = getifaddrs;
    if (DaGetNetChildPid() != before) child_ = DaGetNetChildPid();
    return result;
  }

  // Reads `count` records (fewer when the reader gives null first).
  std::vector<Got> Read(size_t count) {
    std::vector<Got> got;
    while (got.size() < count) {
      const DaRecordHeader* const h = RbmRead();
      if (!h) break;
      const RdaPtd* const rda = RdaGetPtd();
      EXPECT_EQ((reinterpret_cast<const char*>(h) - rda->blkPtr) % 8, 0) << "record alignment";
      got.push_back(Take(h));
    }
    return got;
  }

  rmapeer::Result PeerResult() {
    rmapeer::Result r = peer_->Wait();
    peer_.reset();
    return r;
  }

  std::unique_ptr<rmapeer::Peer> peer_;
  std::unique_ptr<fakema::Peer> served_;
  pid_t child_ = -1;
  int mode_ = 0;
  int smHandle_ = -1;
  int smPeer_ = -1;
  std::thread smThread_;
  char smBuffer_[DACMN_IPC_BUFSIZE] = {};
  std::set<long> segmentsBefore_;  // segments there when the test began
};

// ---- The checks on their own ------------------------------------------------------------

class Checks : public Reader {
 protected:
  void SetUp() override {
    Reader::SetUp();
    RdaPtd* const rda = RdaGetPtd();
    rda->blkSize = 8192;
    rda->blkSeqExpected = 0;
    rda->recSeqExpected = 0;
  }
  int Block(uint32_t seq, uint32_t used = 128, uint32_t magic = DA_BLK_MAGIC,
            uint32_t version = DA_BLK_VERSION) {
    DaBlockHeader b = {};
    b.magicCookie = magic;
    b.blkVersion = version;
    b.blkSeqNo = seq;
    b.blkUsed = used;
    return RbmCheckDAblk(&b);
  }
  int Record(uint32_t seq, uint32_t size = 40, uint32_t avail = 100, uint32_t magic = DA_REC_MAGIC,
             uint32_t version = DA_REC_VERSION) {
    DaRecordHeader r = {};
    r.magicCookie = magic;
    r.recVersion = version;
    r.recSeqNo = seq;
    r.recSize = size;
    return RbmCheckDArec(&r, avail);
  }
};

TEST_F(Checks, BlockSequenceStartsAnywhereSkipsOneRepeatAndRefusesAnyOtherBreak) {
  struct Step {
    uint32_t seq;
    int result;       // used length 128, 0 skipped, -1 refused
    int level;        // of the 80/1104 report; -1 none
    uint32_t expect;  // blkSeqExpected afterwards
  };
  const std::vector<std::vector<Step>> runs = {
      {{17, 128, -1, 18}, {18, 128, -1, 19}, {19, 128, -1, 20}},
      {{0, 128, -1, 1}, {0, 0, 0, 1}, {1, 128, -1, 2}},   // block 0 again: skipped
      {{5, 128, -1, 6}, {6, 128, -1, 7}, {6, 0, 0, 7}},   // one below: skipped
      {{5, 128, -1, 6}, {6, 128, -1, 7}, {5, -1, 3, 7}},  // two below: refused
      {{5, 128, -1, 6}, {8, -1, 3, 6}},                   // a jump ahead: refused
      {{5, 128, -1, 6}, {7, -1, 3, 6}},                   //
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    RdaGetPtd()->blkSeqExpected = 0;
    for (const Step& s : runs[i]) {
      reports.clear();
      EXPECT_EQ(Block(s.seq), s.result) << "block " << s.seq;
      EXPECT_EQ(RdaGetPtd()->blkSeqExpected, s.expect);
      if (s.level >= 0) {
        EXPECT_TRUE(Reported(80, 1104, s.level)) << AllReports();
      } else {
        EXPECT_TRUE(reports.empty()) << AllReports();
      }
    }
  }
}

TEST_F(Checks, BlockHeaderFaults) {
  struct Case {
    uint32_t magic, version, used;
    int result;
    int message;
  };
  const Case cases[] = {
      {0xBBBBBBBAu, DA_BLK_VERSION, 128, 128, 1106},  // reported, read on
      {DA_BLK_MAGIC, 1000, 128, 128, 0},              // older versions are taken
      {DA_BLK_MAGIC, 1002, 128, -1, 1106},
      {DA_BLK_MAGIC, DA_BLK_VERSION, 64, 64, 0},  // a block without records
      {DA_BLK_MAGIC, DA_BLK_VERSION, 63, -1, 1111},
      {DA_BLK_MAGIC, DA_BLK_VERSION, 0, -1, 1111},
      {DA_BLK_MAGIC, DA_BLK_VERSION, 8192, 8192, 0},
      {DA_BLK_MAGIC, DA_BLK_VERSION, 8200, -1, 1111},  // past the block
      {DA_BLK_MAGIC, DA_BLK_VERSION, 0xFFFFFFF8u, -1, 1111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.magic) + " " + std::to_string(c.version) + " " +
                 std::to_string(c.used));
    reports.clear();
    RdaGetPtd()->blkSeqExpected = 0;
    EXPECT_EQ(Block(3, c.used, c.magic, c.version), c.result);
    if (c.message != 0) {
      EXPECT_TRUE(Reported(80, c.message, 3)) << AllReports();
    } else {
      EXPECT_TRUE(reports.empty()) << AllReports();
    }
  }
}

TEST_F(Checks, RecordSequenceSkipsARepeatAndReportsButKeepsAGap) {
  struct Step {
    uint32_t seq;
    int result;  // recSize 40, 0 skip the rest of the block
    int level;   // of the 80/1107 report; -1 none
    uint32_t expect;
  };
  const std::vector<std::vector<Step>> runs = {
      {{9, 40, -1, 10}, {10, 40, -1, 11}},
      {{0, 40, -1, 1}, {1, 40, -1, 2}, {1, 0, 0, 2}},   // record 1 again
      {{0, 40, -1, 1}, {3, 40, 2, 4}, {4, 40, -1, 5}},  // a gap: delivered, counted on
      {{7, 40, -1, 8}, {2, 40, 2, 3}},                  // back by more than one: the same
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    RdaGetPtd()->recSeqExpected = 0;
    for (const Step& s : runs[i]) {
      reports.clear();
      EXPECT_EQ(Record(s.seq), s.result) << "record " << s.seq;
      EXPECT_EQ(RdaGetPtd()->recSeqExpected, s.expect);
      if (s.level >= 0) {
        EXPECT_TRUE(Reported(80, 1107, s.level)) << AllReports();
      } else {
        EXPECT_TRUE(reports.empty()) << AllReports();
      }
    }
  }
}

TEST_F(Checks, RecordHeaderFaults) {
  struct Case {
    uint32_t magic, version, size, avail;
    int result;
    int message;
  };
  const Case cases[] = {
      {0xAAAAAAABu, DA_REC_VERSION, 40, 100, 40, 1106},  // reported, delivered
      {DA_REC_MAGIC, 1001, 40, 100, 40, 0},
      {DA_REC_MAGIC, 1003, 40, 100, -1, 1106},
      {DA_REC_MAGIC, DA_REC_VERSION, 100, 100, 100, 0},
      {DA_REC_MAGIC, DA_REC_VERSION, 101, 100, -1, 1111},  // past the used length
      {DA_REC_MAGIC, DA_REC_VERSION, 0x7FFFFFFF, 100, -1, 1111},
      {DA_REC_MAGIC, DA_REC_VERSION, 31, 100, -1, 1111},  // shorter than its header
      {DA_REC_MAGIC, DA_REC_VERSION, 0, 100, -1, 1111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.magic) + " " + std::to_string(c.version) + " " +
                 std::to_string(c.size));
    reports.clear();
    RdaGetPtd()->recSeqExpected = 0;
    EXPECT_EQ(Record(5, c.size, c.avail, c.magic, c.version), c.result);
    if (c.message != 0) {
      EXPECT_TRUE(Reported(80, c.message, 3)) << AllReports();
    } else {
      EXPECT_TRUE(reports.empty()) << AllReports();
    }
  }
}

TEST(RdaPtd, LivesInSlot10) {
  RdaPtd* const rda = RdaGetPtd();
  ASSERT_NE(rda, nullptr);
  EXPECT_EQ(CmnGetContextEx(pcmnMasterContext, CMN_CTX_RDA), static_cast<void*>(rda));
}

// ---- Through every path ---------------------------------------------------------------

class Paths : public Reader, public ::testing::WithParamInterface<Path> {};

TEST_P(Paths, HandsOutEveryRecordInOrderAcrossBlocksAndStops) {
  rmapeer::Options o;
  o.bufNum = 3;
  o.bufOffset = 4;  // blocks from byte 8 of each buffer
  o.blocks = Stream(10, 7, 8192 - 8);
  ASSERT_NE(Open(o, GetParam()), 0) << AllReports();
  const RdaPtd* const rda = RdaGetPtd();
  EXPECT_EQ(rda->bufNum, 3);
  EXPECT_EQ(rda->blkSize, 8192 - 8);
  EXPECT_EQ(rda->blkPtr - rda->bufPtr, 8);
  // The ring is the media agent's own segment, but through the remote child's.
  EXPECT_EQ(rda->shmemKey == peer_->key(), GetParam() != Path::kRemote);
  std::vector<Got> expected;
  for (uint32_t s = 0; s < 70; ++s) expected.push_back(Expected(s));
  EXPECT_EQ(Read(70), expected);
  EXPECT_TRUE(reports.empty()) << AllReports();
  // Directly the stop is not confirmed; the child confirms it.
  EXPECT_EQ(RbmExit(0), GetParam() == Path::kDirect ? 0 : 1);
  EXPECT_EQ(DacmnGetPtd()->maIpcHandle, -1);
  EXPECT_EQ(RbmExit(0), 1) << "nothing left to close";
  const rmapeer::Result r = PeerResult();
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  ASSERT_EQ(r.opens.size(), 1u);
  EXPECT_EQ(r.opens[0], Fields{std::to_string(kDaId)});
  EXPECT_EQ(r.acked.size(), 10u) << "the last block is acknowledged at the exit";
  for (const auto& d : r.ackDaIds) EXPECT_EQ(d, std::to_string(kDaId));
  EXPECT_TRUE(r.stop);
  EXPECT_FALSE(r.abort);
  EXPECT_EQ(child_ > 0, GetParam() != Path::kDirect);
}

TEST_P(Paths, MediaAgentClosingMidStreamEndsTheRead) {
  rmapeer::Options o;
  o.bufNum = 4;
  o.blocks = Stream(5, 3);
  o.closeAfter = 2;
  ASSERT_NE(Open(o, GetParam()), 0) << AllReports();
  EXPECT_EQ(Read(20), Numbered({0, 1, 2, 3, 4, 5}));
  // Directly the connection's end is seen; the child tells of it with an abort.
  if (GetParam() == Path::kDirect) {
    EXPECT_TRUE(Reported(80, 1029) || Reported(80, 1028)) << AllReports();
  } else {
    EXPECT_TRUE(Reported(80, 1031)) << AllReports();
  }
  EXPECT_EQ(RbmRead(), nullptr) << "and stays ended";
  EXPECT_EQ(RbmExit(1), 1);
}

INSTANTIATE_TEST_SUITE_P(Reader, Paths,
                         ::testing::Values(Path::kDirect, Path::kRemote, Path::kLocal),
                         [](const auto& info) { return std::string(PathName(info.param)); });

// ---- Damaged streams (directly) ---------------------------------------------------------

TEST_F(Reader, DamagedStreamsAreReadUpToTheFaultOrPastWhatMayBeSkipped) {
  struct Case {
    const char* name;
    std::vector<Blk> blocks;
    std::vector<Got> delivered;  // in order; then the reader ends unless `whole`
    bool whole;
    int message;
    int level;
    bool damaged = true;  // RbmStreamDamaged afterwards: the run cannot end with 0
  };
  const auto blk = [](uint32_t seq, std::vector<Rec> records) {
    Blk b;
    b.seq = seq;
    b.records = std::move(records);
    return b;
  };
  const auto recs = [](std::initializer_list<uint32_t> seqs) {
    std::vector<Rec> out;
    for (uint32_t s : seqs) out.push_back(NumberedRecord(s));
    return out;
  };
  std::vector<Case> cases;
  {
    Case c{"block magic",
           {blk(0, recs({0, 1})), blk(1, recs({2})), blk(2, recs({3}))},
           {},
           true,
           1106,
           3};
    c.blocks[1].magic = 0xBBBBBBBAu;
    c.delivered = Numbered({0, 1, 2, 3});
    cases.push_back(c);
  }
  {
    Case c{"block version", {blk(0, recs({0, 1})), blk(1, recs({2}))}, {}, false, 1106, 3};
    c.blocks[1].version = 1002;
    c.delivered = Numbered({0, 1});
    cases.push_back(c);
  }
  cases.push_back(
      {"repeated block",
       {blk(0, recs({0, 1})), blk(0, recs({0, 1})), blk(1, recs({2})), blk(2, recs({3}))},
       Numbered({0, 1, 2, 3}),
       true,
       1104,
       0,
       false});
  cases.push_back({"block sequence jump",
                   {blk(0, recs({0, 1})), blk(2, recs({2}))},
                   Numbered({0, 1}),
                   false,
                   1104,
                   3});
  {
    Case c{
        "used length past the block", {blk(0, recs({0})), blk(1, recs({1}))}, {}, false, 1111, 3};
    c.blocks[1].used = 8192 + 8;
    c.delivered = Numbered({0});
    cases.push_back(c);
  }
  {
    // The last record of block 1 runs 8 bytes past the block's used length.
    Case c{"record past its block", {blk(0, recs({0})), blk(1, recs({1, 2}))}, {}, false, 1111, 3};
    c.blocks[1].used = 64 + rmapeer::RoundUp8(NumberedRecord(1).size) + NumberedRecord(2).size - 8;
    c.delivered = Numbered({0, 1});
    cases.push_back(c);
  }
  {
    Case c{"oversized record", {blk(0, recs({0, 1, 2}))}, Numbered({0}), false, 1111, 3};
    c.blocks[0].records[1].declaredSize = 100000;
    cases.push_back(c);
  }
  {
    Case c{"record below its type's size", {blk(0, recs({0, 1}))}, Numbered({0}), false, 1111, 3};
    c.blocks[0].records[1].type = DA_REC_END;  // an end record has 80 bytes
    c.blocks[0].records[1].size = 48;
    cases.push_back(c);
  }
  {
    Case c{"record magic", {blk(0, recs({0, 1, 2}))}, Numbered({0, 1, 2}), true, 1106, 3};
    c.blocks[0].records[1].magic = 0xAAAAAAABu;
    cases.push_back(c);
  }
  {
    Case c{"record version", {blk(0, recs({0, 1, 2}))}, Numbered({0}), false, 1106, 3};
    c.blocks[0].records[1].version = 1003;
    cases.push_back(c);
  }
  // Record 2 again in block 1: the rest of block 1 goes, block 2 is read.
  cases.push_back({"repeated record",
                   {blk(0, recs({0, 1, 2})), blk(1, recs({2, 3, 4})), blk(2, recs({3, 4}))},
                   Numbered({0, 1, 2, 3, 4}),
                   true,
                   1107,
                   0,
                   false});
  cases.push_back({"record gap",
                   {blk(0, recs({0, 1})), blk(1, recs({3, 4}))},
                   Numbered({0, 1, 3, 4}),
                   true,
                   1107,
                   2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    rmapeer::Options o;
    o.bufNum = 2;
    for (const Blk& b : c.blocks) o.blocks.push_back(rmapeer::Block(b));
    ASSERT_NE(Open(o, Path::kDirect), 0) << AllReports();
    EXPECT_EQ(Read(c.delivered.size()), c.delivered);
    if (!c.whole) {
      EXPECT_EQ(RbmRead(), nullptr);
    }
    EXPECT_TRUE(Reported(80, c.message, c.level)) << AllReports();
    EXPECT_EQ(RbmStreamDamaged(), c.damaged ? 1 : 0);
    EXPECT_EQ(RbmExit(c.whole ? 0 : 1), c.whole ? 0 : 1);
    const rmapeer::Result r = PeerResult();
    EXPECT_EQ(r.acked.size(), c.blocks.size()) << "every block taken is acknowledged";
    EXPECT_EQ(r.stop, c.whole);
    EXPECT_EQ(r.abort, !c.whole);
  }
}

TEST_F(Reader, RecordsFollowAtTheNextMultipleOfEight) {
  Blk b;
  for (uint32_t size : {33u, 45u, 32u, 80u, 39u}) {
    Rec r;
    r.seq = uint32_t(b.records.size());
    r.size = size;
    b.records.push_back(r);
  }
  rmapeer::Options o;
  o.blocks = {rmapeer::Block(b)};
  ASSERT_NE(Open(o, Path::kDirect), 0);
  std::vector<long> offsets;
  for (const DaRecordHeader* h = RbmRead(); h; h = offsets.size() < 5 ? RbmRead() : nullptr)
    offsets.push_back(reinterpret_cast<const char*>(h) - RdaGetPtd()->blkPtr);
  EXPECT_EQ(offsets, (std::vector<long>{64, 104, 152, 184, 264}));
  EXPECT_EQ(RdaGetPtd()->blkIndex, RdaGetPtd()->blkUsed) << "the block is used up";
}

// ---- Peers that say what they must not ---------------------------------------------------

TEST_F(Reader, RefusesAnnouncementsOfBuffersItCannotTake) {
  struct Case {
    Fields message;  // arrives together with the announcement of block 1
    int reported;
  };
  const Case cases[] = {
      {{"24", "1"}, 1032},                           // buffer 1 of a ring of 1
      {{"24", "-1"}, 1032},                          //
      {{"24", "0"}, 1032},                           // announced again before it was taken
      {{"24"}, 1032},                                // no id
      {{"10", "1", "2", "3", "4", "5", "6"}, 1032},  // MSG_LISTEN while reading
      {{"99"}, 1032},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message[0] + " " + (c.message.size() > 1 ? c.message[1] : ""));
    reports.clear();
    rmapeer::Options o;
    o.bufNum = 1;  // block 1 comes once block 0 is acknowledged
    o.blocks = Stream(3, 2);
    o.extra = {{2, c.message}};
    ASSERT_NE(Open(o, Path::kDirect), 0);
    EXPECT_EQ(Read(10), Numbered({0, 1}));
    EXPECT_TRUE(Reported(80, c.reported, 3)) << AllReports();
    EXPECT_EQ(RdaState(), STATE_ABORT);
    EXPECT_EQ(RbmExit(1), 1);
    EXPECT_TRUE(PeerResult().abort);
  }
}

TEST_F(Reader, ReportsAndConsoleTextsOfThePeerAreHandedOnAndReadingGoesOn) {
  rmapeer::Options o;
  o.bufNum = 1;
  o.blocks = Stream(3, 2);
  o.extra = {{2, {"9", "from the media agent"}}, {2, {"15", "a report of the peer"}}};
  ASSERT_NE(Open(o, Path::kDirect), 0);
  EXPECT_EQ(Read(6), Numbered({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(consoleTexts, std::vector<std::string>{"from the media agent"});
  bool seen = false;
  for (const auto& r : reports) seen = seen || r.find("a report of the peer") != std::string::npos;
  EXPECT_TRUE(seen) << AllReports();
  EXPECT_EQ(RbmExit(0), 0);
  EXPECT_TRUE(PeerResult().stop);
}

// ---- The session manager while the reader waits ----------------------------------------

TEST_F(Reader, SessionManagerEndsTheWaitForABlock) {
  struct Case {
    Fields message;  // empty: the connection closes
    int reported;
  };
  const Case cases[] = {
      {{"1"}, 1026},   // abort
      {{"6"}, 1027},   // a stop has no place while reading
      {{"44"}, 1027},  // nor a resume
      {{"x"}, 1025},   // unreadable
      {{}, 1022},      // the connection closed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.empty() ? "closed" : c.message[0]);
    reports.clear();
    ConnectSessionManager();
    rmapeer::Options o;
    o.bufNum = 4;
    o.blocks = Stream(3, 2);
    o.holdAfter = 1;  // the reader waits for block 1
    ASSERT_NE(Open(o, Path::kDirect), 0);
    EXPECT_EQ(Read(2), Numbered({0, 1}));
    if (c.message.empty()) {
      close(smPeer_);
      smPeer_ = -1;
    } else {
      ASSERT_TRUE(peerwire::SendMessage(smPeer_, c.message));
    }
    EXPECT_EQ(RbmRead(), nullptr);
    EXPECT_TRUE(Reported(80, c.reported, 3)) << AllReports();
    EXPECT_EQ(RdaState(), STATE_ABORT);
    EXPECT_EQ(RbmExit(1), 1);
    const rmapeer::Result r = PeerResult();
    EXPECT_TRUE(r.abort);
    EXPECT_EQ(r.acked.size(), 1u);
    IpcCloseConnection(smHandle_);
    if (smPeer_ >= 0) close(smPeer_);
    smPeer_ = -1;
  }
}

// ---- Opening -------------------------------------------------------------------------------

TEST_F(Reader, RefusesGeometryBeforeAttachingAnything) {
  const std::vector<Fields> cases = {
      {"0", "K", "0", "8192", "1025", "S", "0"},  // more buffers than a ring takes
      {"0", "K", "0", "8192", "0", "S", "0"},
      {"0", "K", "0", "64", "4", "S", "0"},  // no room for a block
      {"0", "K", "0", "8192", "4", "S", "-1"},
      {"0", "K", "0", "8192", "5", "S", "0"},  // more than the segment holds
      {"0", "K", "0", "8192", "4", "100", "0"},
      {"-1", "K", "0", "8192", "4", "S", "0"},
      {"0", "K", "0", "8192", "four", "S", "0"},
      {"0", "K", "0"},
  };
  for (const Fields& g : cases) {
    std::string text;
    for (const auto& f : g) text += f + " ";
    SCOPED_TRACE(text);
    reports.clear();
    rmapeer::Options o;
    o.bufNum = 4;
    o.geometry = g;
    o.blocks = Stream(1, 1);
    EXPECT_EQ(Open(o, Path::kDirect), 0);
    EXPECT_TRUE(Reported(80, 1032, 3)) << AllReports();
    EXPECT_NE(AllReports().find("geometry cannot be used"), std::string::npos) << AllReports();
    EXPECT_EQ(RdaGetPtd()->shmemBasePtr, nullptr);
    EXPECT_EQ(RbmExit(4), 1);
    peer_.reset();
  }
}

TEST_F(Reader, MediaAgentThatCannotBeReachedOrAbortsFailsTheOpen) {
  {
    int port = 0;
    {
      peerwire::Listener gone;
      port = gone.port;
    }
    vexa_test::EnvGuard direct("KZ2RDANET", "0");
    EXPECT_EQ(RbmInit("RBMTEST", nullptr, nullptr, nullptr, 0, 0, -1, nullptr, kDaId, "127.0.0.1",
                      port, nullptr, 0, 0),
              0);
    EXPECT_TRUE(Reported(80, 1001, 3)) << AllReports();
  }
  for (Path path : {Path::kDirect, Path::kRemote}) {
    SCOPED_TRACE(PathName(path));
    reports.clear();
    rmapeer::Options o;
    o.abortFirst = true;
    EXPECT_EQ(Open(o, path), 0);
    // Directly the abort is the media agent's; the child ends on it and its pipe closes.
    EXPECT_TRUE(Reported(80, path == Path::kDirect ? 1031 : 1029, 3)) << AllReports();
    RbmExit(4);
    peer_.reset();
  }
}

TEST_F(Reader, HostTooLongIsRefused) {
  const std::string host(65, 'h');
  EXPECT_EQ(RbmInit("RBMTEST", nullptr, nullptr, nullptr, 0, 0, -1, nullptr, kDaId, host.c_str(), 1,
                    nullptr, 0, 0),
            0);
  EXPECT_TRUE(Reported(80, 1001, 3)) << AllReports();
  EXPECT_EQ(DacmnGetPtd()->maIpcHandle, -1);
}

// ---- Exit ----------------------------------------------------------------------------------

TEST_F(Reader, ExitAcknowledgesTheHeldBlockFirstThenStopsOrAborts) {
  struct Case {
    Path path;
    int code;
    int result;  // directly a stop is not confirmed; the child confirms it
  };
  const Case cases[] = {
      {Path::kDirect, 0, 0},
      {Path::kDirect, 2, 1},
      {Path::kRemote, 0, 1},
      {Path::kRemote, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(PathName(c.path)) + " " + std::to_string(c.code));
    child_ = -1;
    rmapeer::Options o;
    o.bufNum = 4;
    o.blocks = Stream(3, 2);
    ASSERT_NE(Open(o, c.path), 0);
    EXPECT_EQ(Read(3), Numbered({0, 1, 2}));  // block 1 is held
    EXPECT_EQ(RbmExit(c.code), c.result);
    const rmapeer::Result r = PeerResult();
    if (c.path == Path::kDirect || c.code == 0) {
      EXPECT_EQ(r.acked, (std::vector<int>{0, 1}));
      EXPECT_EQ(r.stop, c.code == 0);
      EXPECT_EQ(r.abort, c.code != 0);
    } else {
      EXPECT_FALSE(r.stop) << "the child ends on the abort and stops nothing";
    }
    if (child_ > 0) {
      EXPECT_TRUE(ProcessGone(child_));
    }
  }
}

ssize_t FailingWrite(int, const void*, size_t) {
  errno = EIO;
  return -1;
}

// The index of the first report that holds all of `parts`, or -1.
int FirstReport(std::initializer_list<const char*> parts) {
  for (size_t i = 0; i < reports.size(); ++i) {
    bool all = true;
    for (const char* p : parts) all = all && reports[i].find(p) != std::string::npos;
    if (all) return int(i);
  }
  return -1;
}

// The media agent resets the connection: the network child reports the cause and ends, and
// the reader finds its path gone, either while it opens (the ring went with the child before
// it was attached) or when it gives a buffer back. Either way the child's report of the
// cause reaches the session manager before the reader's own report of the broken path.
TEST_F(Reader, ChildsReportOfTheCauseComesBeforeTheReadersOwn) {
  rmapeer::Options o;
  o.bufNum = 4;
  o.blocks = Stream(8, 2);
  o.resetAfter = 4;
  if (Open(o, Path::kRemote) != 0) {
    ASSERT_GT(child_, 0);
    // The child's end, seen without collecting it (the reader does that).
    siginfo_t info = {};
    ASSERT_EQ(waitid(P_PID, id_t(child_), &info, WEXITED | WNOWAIT), 0);
    Read(100);
  }
  // The child's reports carry its program name; the reader's do not.
  const int cause = FirstReport({"RDA-NET", "[80:1028]"});
  int own = -1;
  for (size_t i = 0; i < reports.size() && own < 0; ++i) {
    if (reports[i].find("RDA-NET") != std::string::npos) continue;
    for (const char* id : {"[80:1028]", "[80:1029]", "[80:1003]"})
      if (reports[i].find(id) != std::string::npos) own = int(i);
  }
  EXPECT_GE(cause, 0) << AllReports();
  EXPECT_GE(own, 0) << AllReports();
  EXPECT_LT(cause, own) << AllReports();
  RbmExit(4);
  peer_.reset();
}

TEST_F(Reader, FailedLastAcknowledgementTurnsTheStopIntoAnAbort) {
  rmapeer::Options o;
  o.bufNum = 4;
  o.blocks = Stream(3, 2);
  ASSERT_NE(Open(o, Path::kDirect), 0);
  EXPECT_EQ(Read(3), Numbered({0, 1, 2}));  // block 1 is held
  ipcSysOps.write = FailingWrite;
  EXPECT_EQ(RbmExit(0), 1) << "an abort, whether or not it could be sent";
  IpcSysOpsReset();
  const rmapeer::Result r = PeerResult();
  EXPECT_EQ(r.acked, std::vector<int>{0});
  EXPECT_FALSE(r.stop);
}

// ---- Reset ---------------------------------------------------------------------------------

TEST_F(Reader, ResetReopensThroughTheChildAfterTheSessionManagersResume) {
  ConnectSessionManager();
  rmapeer::Options o;
  o.bufNum = 2;
  o.blocks = Stream(4, 3);
  ASSERT_NE(Open(o, Path::kRemote), 0);
  // The session manager answers the reset message with its resume; its thread starts once
  // the network child is forked (a thread that is starting while a process forks can leave
  // the child with a lock it never gets back).
  std::vector<std::string> seen;
  const int sm = smPeer_;
  smThread_ = std::thread([sm, &seen] {
    std::string payload;
    if (!peerwire::ReadPayload(sm, &payload, 30000)) return;
    const Fields f = peerwire::Fields(payload);
    if (!f.empty()) seen.push_back(f[0]);
    peerwire::SendMessage(sm, {"44"});
  });
  EXPECT_EQ(Read(4), Numbered({0, 1, 2, 3}));  // block 1 is held
  ASSERT_EQ(RbmReset(), 1) << AllReports();
  smThread_.join();
  EXPECT_EQ(seen, std::vector<std::string>{"41"});
  // The stream goes on from the block that was held, its numbering taken afresh.
  EXPECT_EQ(Read(9), Numbered({3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_TRUE(reports.empty()) << AllReports();
  EXPECT_EQ(RbmExit(0), 1);
  const rmapeer::Result r = PeerResult();
  EXPECT_TRUE(r.close);
  EXPECT_EQ(r.connections, 2);
  EXPECT_TRUE(r.stop);
}

// ---- A stream the backup side wrote: from its file, or served by the test media agent ---

class FileMode : public Reader {
 protected:
  std::string path() const { return dir_ / "stream"; }

  // Writes a stream with the backup data path (its network child's file mode): the start
  // record, `objects` data records of `dataSize` bytes each and, unless left out, the end
  // record. The number of records; the data lengths (a record at the end of a block may
  // carry less) in lengths_.
  uint32_t WriteBackup(uint32_t objects, uint32_t dataSize, bool withEnd = true) {
    lengths_.clear();
    EXPECT_EQ(BmInit("RBMTEST", nullptr, nullptr, nullptr, 0, 0, -1, nullptr, kDaId, "", -1,
                     path().c_str(), 0, 0, nullptr, nullptr, nullptr),
              1);
    uint32_t records = 0;
    EXPECT_EQ(RmWriteStart(1, 2, 0, 2, 0, 0, 0, 0, 0, "/fs", "desc", "RBMTEST", "A.01"), 1);
    ++records;
    for (uint32_t n = 0; n < objects; ++n) {
      uint32_t granted = 0;
      char* const room = RmGetObjDataBuf(dataSize, &granted);
      EXPECT_NE(room, nullptr);
      if (!room) break;
      const uint32_t length = granted < dataSize ? granted : dataSize;
      memset(room, 'a' + int(n % 26), length);
      EXPECT_EQ(RmWriteObjData(room, n, length, 0, 0, 0, 0), 1);
      lengths_.push_back(length);
      ++records;
    }
    if (withEnd) {
      EXPECT_EQ(RmWriteEnd(1, 2, 3, 0, 0), 1);
      ++records;
    }
    EXPECT_EQ(BmFlush(), 1);
    // 1: the writer confirmed the stop and ended with 0 (collected by BmExit).
    EXPECT_EQ(BmExit(0), 1);
    EXPECT_EQ(DaGetNetChildPid(), 0);
    CmnFreeContextEx(pcmnMasterContext, CMN_CTX_BDA);
    return records;
  }

  int OpenFile() {
    const int before = DaGetNetChildPid();
    const int result = RbmInit("RBMTEST", nullptr, nullptr, nullptr, 0, 0, -1, nullptr, kDaId, "",
                               -1, path().c_str(), 0, 0);
    if (DaGetNetChildPid() != before) child_ = DaGetNetChildPid();
    return result;
  }

  vexa_test::TempDir dir_;
  std::vector<uint32_t> lengths_;
};

TEST_F(FileMode, ReadsTheStreamTheBackupSideWrote) {
  const uint32_t records = WriteBackup(60, 700);
  ASSERT_GT(std::ifstream(path(), std::ios::ate).tellg(), 8192 * 4) << "several blocks";
  ASSERT_NE(OpenFile(), 0) << AllReports();
  EXPECT_EQ(RdaGetPtd()->bufNum, 32);
  uint32_t seen = 0;
  uint32_t objects = 0;
  for (const DaRecordHeader* h = RbmRead(); h; h = RbmRead()) {
    EXPECT_EQ(h->recSeqNo, seen);
    ++seen;
    if (h->recType == DA_REC_OBJ_DATA) {
      uint32_t length = 0;
      const uint8_t* const data =
          DaObjDataCheck(reinterpret_cast<const DaObjDataRecord*>(h), &length);
      ASSERT_NE(data, nullptr);
      ASSERT_LT(objects, lengths_.size());
      EXPECT_EQ(length, lengths_[objects]);
      EXPECT_EQ(reinterpret_cast<const DaObjDataRecord*>(h)->objID, objects);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length),
                std::string(length, char('a' + objects % 26)));
      ++objects;
    }
    if (h->recType == DA_REC_END) break;
  }
  EXPECT_EQ(seen, records);
  EXPECT_EQ(objects, 60u);
  EXPECT_TRUE(reports.empty()) << AllReports();
  EXPECT_EQ(RbmExit(0), 1) << "the child confirms the stop";
}

TEST_F(FileMode, StreamWithoutItsEndFailsWhenTheBlocksRunOut) {
  const uint32_t records = WriteBackup(30, 700, false);
  ASSERT_NE(OpenFile(), 0) << AllReports();
  uint32_t seen = 0;
  while (RbmRead()) ++seen;
  EXPECT_EQ(seen, records);
  EXPECT_TRUE(Reported(80, 1029, 3)) << AllReports();
  EXPECT_NE(AllReports().find("the stream ended before"), std::string::npos) << AllReports();
  EXPECT_EQ(RbmExit(1), 1);
}

TEST_F(FileMode, MissingFileFailsTheOpen) {
  ASSERT_EQ(OpenFile(), 0);
  EXPECT_TRUE(Reported(80, 1004, 3)) << AllReports();
  EXPECT_TRUE(Reported(80, 1029, 3)) << AllReports();
  RbmExit(4);
}

// The test media agent (tests/peers/fakema) serves the backup's stream file.
class Served : public FileMode, public ::testing::WithParamInterface<Path> {
 protected:
  // Starts the media agent serving the stream file and opens the data path; RbmInit's
  // result.
  int OpenServed(fakema::Options o, Path p) {
    const char* net = p == Path::kDirect ? "0" : p == Path::kRemote ? "1" : nullptr;
    vexa_test::EnvGuard guard("KZ2RDANET", net);
    if (p == Path::kLocal) ipcSysOps.getifaddrs = FailingGetifaddrs;
    o.mode = p == Path::kDirect   ? fakema::Mode::kDirect
             : p == Path::kRemote ? fakema::Mode::kNetRemote
                                  : fakema::Mode::kNetLocal;
    o.serve = true;
    o.servePath = path();
    o.timeoutSeconds = 60;
    served_ = std::make_unique<fakema::Peer>(o);
    std::string why;
    EXPECT_TRUE(served_->Start(&why)) << why;
    const int before = DaGetNetChildPid();
    const int result = RbmInit("RBMTEST", nullptr, nullptr, nullptr, ERH_LEVEL_WARNING, 0, -1,
                               nullptr, kDaId, "127.0.0.1", served_->port(), nullptr, 0, 0);
    ipcSysOps.getifaddrs = getifaddrs;
    if (DaGetNetChildPid() != before) child_ = DaGetNetChildPid();
    return result;
  }
};

TEST_P(Served, ReadsTheBackupStreamTheMediaAgentServes) {
  const uint32_t records = WriteBackup(60, 700);
  fakema::Options o;
  o.bufNum = 4;
  ASSERT_NE(OpenServed(o, GetParam()), 0) << AllReports();
  uint32_t seen = 0;
  uint32_t objects = 0;
  for (const DaRecordHeader* h = RbmRead(); h; h = RbmRead()) {
    EXPECT_EQ(h->recSeqNo, seen);
    ++seen;
    if (h->recType == DA_REC_OBJ_DATA) {
      uint32_t length = 0;
      const uint8_t* const data =
          DaObjDataCheck(reinterpret_cast<const DaObjDataRecord*>(h), &length);
      ASSERT_NE(data, nullptr);
      ASSERT_LT(objects, lengths_.size());
      EXPECT_EQ(length, lengths_[objects]);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length),
                std::string(length, char('a' + objects % 26)));
      ++objects;
    }
    if (h->recType == DA_REC_END) break;
  }
  EXPECT_EQ(seen, records);
  EXPECT_EQ(objects, 60u);
  EXPECT_TRUE(reports.empty()) << AllReports();
  EXPECT_EQ(RbmExit(0), GetParam() == Path::kDirect ? 0 : 1);
  const fakema::Result r = served_->Wait();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  EXPECT_EQ(r.openFields, Fields{std::to_string(kDaId)});
  EXPECT_EQ(r.announced, r.planned);
  EXPECT_EQ(r.acksReceived, r.announced) << "every block is acknowledged";
  EXPECT_TRUE(r.stopSeen);
  EXPECT_FALSE(r.abortSeen);
}

INSTANTIATE_TEST_SUITE_P(Reader, Served,
                         ::testing::Values(Path::kDirect, Path::kRemote, Path::kLocal),
                         [](const auto& info) { return std::string(PathName(info.param)); });

TEST_F(FileMode, FaultsTheMediaAgentPutsIntoTheStreamAreFoundWithTheirReports) {
  struct Case {
    fakema::Corruption kind;
    bool whole;  // the end record is still reached
    int message;
    int level;
  };
  const Case cases[] = {
      {fakema::Corruption::kBadMagic, true, 1106, 3},
      {fakema::Corruption::kBadVersion, false, 1106, 3},
      {fakema::Corruption::kWrongSequence, false, 1104, 3},
      {fakema::Corruption::kRepeatBlock, true, 1104, 0},
      {fakema::Corruption::kDropBlock, false, 1104, 3},
      {fakema::Corruption::kRecordPastEnd, false, 1111, 3},
      {fakema::Corruption::kBadRecordMagic, true, 1106, 3},
      {fakema::Corruption::kBadRecordVersion, false, 1106, 3},
      {fakema::Corruption::kRepeatRecord, true, 1107, 0},
      {fakema::Corruption::kSkipRecord, true, 1107, 2},
  };
  const uint32_t records = WriteBackup(60, 700);
  for (const Case& c : cases) {
    SCOPED_TRACE(fakema::CorruptionName(c.kind));
    reports.clear();
    fakema::Options o;
    o.bufNum = 3;
    o.mode = fakema::Mode::kDirect;
    o.serve = true;
    o.servePath = path();
    o.timeoutSeconds = 60;
    o.serveFaults = {{2, c.kind}};
    served_ = std::make_unique<fakema::Peer>(o);
    std::string why;
    ASSERT_TRUE(served_->Start(&why)) << why;
    vexa_test::EnvGuard direct("KZ2RDANET", "0");
    ASSERT_NE(RbmInit("RBMTEST", nullptr, nullptr, nullptr, ERH_LEVEL_WARNING, 0, -1, nullptr,
                      kDaId, "127.0.0.1", served_->port(), nullptr, 0, 0),
              0);
    uint32_t seen = 0;
    bool end = false;
    for (const DaRecordHeader* h = RbmRead(); h && !end; h = end ? nullptr : RbmRead()) {
      ++seen;
      end = h->recType == DA_REC_END;
    }
    EXPECT_EQ(end, c.whole);
    if (!c.whole) {
      EXPECT_LT(seen, records);
    }
    EXPECT_TRUE(Reported(80, c.message, c.level)) << AllReports();
    RbmExit(c.whole ? 0 : 1);
    const fakema::Result r = served_->Wait();
    EXPECT_EQ(r.stopSeen, c.whole);
    EXPECT_EQ(r.abortSeen, !c.whole) << r.Dump();
    served_.reset();
  }
}

}  // namespace
