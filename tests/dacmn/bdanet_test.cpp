// The backup network child: its id rings and resynchronisation steps in this process, and
// the child itself, forked as an agent forks it, with this test as the agent on the pipe
// pair and the test media agent (fakema) on the other side: remote over TCP, local with the
// media agent's segment, file mode, and the failures between.
#include "da/dacmn/bdanet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmn/cat/nlscat.h"
#include "cmn/cmninit.h"
#include "cmn/ctxreg.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/netchild.h"
#include "dacmn/netchildtest.h"
#include "dacmn/peerwire.h"
#include "fakema.h"
#include "ipc/ipc.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcsys.h"
#include "ipc/ipcwait.h"
#include "kz2df/darecfmt.h"
#include "reportlog.h"
#include "testutil.h"

namespace {

using vexa_test::CaptureConsole;
using vexa_test::CaptureReport;
using vexa_test::reports;

using netchild_test::DefaultSigChld;
using netchild_test::Fields;
using netchild_test::kDaId;
using netchild_test::Msg;

uint32_t RoundUp8(uint32_t v) { return (v + 7u) & ~7u; }

// ---- Rings and resynchronisation --------------------------------------------------------

TEST(NetIdRing, HoldsSixtyFourIdsInOrderAcrossTheWrap) {
  NetIdRing ring;
  NetIdRingReset(&ring);
  EXPECT_TRUE(NetIdRingIsEmpty(&ring));
  EXPECT_EQ(NetIdRingGet(&ring), -1);
  int next = 0;
  int expected = 0;
  for (int round = 0; round < 3; ++round) {
    while (ring.idSize < NET_ID_RING_SLOTS) ASSERT_EQ(NetIdRingPut(&ring, next++), 0);
    EXPECT_EQ(NetIdRingPut(&ring, 999), -1) << "a full ring takes nothing more";
    for (int i = 0; i < 40; ++i) EXPECT_EQ(NetIdRingGet(&ring), expected++);
  }
  while (!NetIdRingIsEmpty(&ring)) EXPECT_EQ(NetIdRingGet(&ring), expected++);
  EXPECT_EQ(expected, next);
}

TEST(NetIdRing, RewindsOnlyOverIdsTakenBefore) {
  NetIdRing ring;
  NetIdRingReset(&ring);
  EXPECT_EQ(NetRewData(&ring, 1), -1) << "nothing was ever taken";
  EXPECT_EQ(NetRewData(&ring, 0), 0);
  for (int id = 0; id < 3; ++id) NetIdRingPut(&ring, id);
  NetIdRingGet(&ring);
  NetIdRingGet(&ring);
  EXPECT_EQ(NetRewData(&ring, 3), -1) << "only two ids were taken";
  ASSERT_EQ(NetRewData(&ring, 2), 0);
  EXPECT_EQ(ring.idSize, 3);
  for (int id = 0; id < 3; ++id) EXPECT_EQ(NetIdRingGet(&ring), id);

  // After the wrap every slot holds an earlier id, but no more than the ring holds.
  for (int id = 0; id < 100; ++id) {
    NetIdRingPut(&ring, id % 8);
    NetIdRingGet(&ring);
  }
  EXPECT_EQ(NetRewData(&ring, NET_ID_RING_SLOTS + 1), -1);
  ASSERT_EQ(NetRewData(&ring, 5), 0);
  for (int id : {7, 0, 1, 2, 3}) EXPECT_EQ(NetIdRingGet(&ring), id);  // ids 95 to 99
}

TEST(NetIdRing, MissedAcknowledgementsFollowTheLastOnePut) {
  NetIdRing ring;
  NetIdRingReset(&ring);
  ASSERT_EQ(NetFwdAck(&ring, 2, 8), 0) << "before any acknowledgement the first is buffer 0";
  EXPECT_EQ(NetIdRingGet(&ring), 0);
  EXPECT_EQ(NetIdRingGet(&ring), 1);

  for (int id : {5, 6, 7}) NetIdRingPut(&ring, id);
  while (!NetIdRingIsEmpty(&ring)) NetIdRingGet(&ring);
  ASSERT_EQ(NetFwdAck(&ring, 3, 8), 0);
  for (int id : {0, 1, 2}) EXPECT_EQ(NetIdRingGet(&ring), id);
  EXPECT_EQ(NetFwdAck(&ring, 0, 8), 0);
  EXPECT_TRUE(NetIdRingIsEmpty(&ring));

  while (ring.idSize < NET_ID_RING_SLOTS - 1) NetIdRingPut(&ring, 1);
  EXPECT_EQ(NetFwdAck(&ring, 2, 8), -1) << "more than the ring can take";
}

TEST(DaShmRingCheck, RefusesGeometryThatDoesNotFit) {
  struct Case {
    DaShmRing g;
    int ok;
  };
  const Case cases[] = {
      {{0, 1, nullptr, 8192, 8, 8 * 8192 + 16, 0}, 0},
      {{1, 1, nullptr, 8192, 8, 2 * 8 * 8192, 4}, 0},
      {{0, 1, nullptr, 8192, NET_ID_RING_SLOTS, NET_ID_RING_SLOTS * 8192, 0}, 0},
      {{0, 1, nullptr, 8192, NET_ID_RING_SLOTS + 1, 65 * 8192, 0}, -1},
      {{0, 1, nullptr, 8192, 0, 8192, 0}, -1},
      {{0, 1, nullptr, 8192, -3, 8192, 0}, -1},
      {{0, 1, nullptr, 0, 8, 8192, 0}, -1},
      {{0, 1, nullptr, 96, 8, 8192, 1}, -1},  // offset 8 + header + record header > 96
      {{0, 1, nullptr, 104, 8, 8192, 1}, 0},
      {{0, 1, nullptr, 8192, 8, 8 * 8192, -8}, -1},
      {{0, 1, nullptr, 8196, 8, 8 * 8196, 0}, -1},  // buffer 1 would put its block off 8
      {{0, 1, nullptr, 8193, 1, 8193, 0}, -1},
      {{-1, 1, nullptr, 8192, 8, 8 * 8192, 0}, -1},
      {{1, 1, nullptr, 8192, 8, 8 * 8192 + 16, 0}, -1},  // section 1 lies beyond the size
      {{0, 1, nullptr, 1 << 30, 64, 0x7FFFFFFF, 0}, -1},
  };
  for (const Case& c : cases) {
    const char* why = nullptr;
    EXPECT_EQ(DaShmRingCheck(&c.g, NET_ID_RING_SLOTS, &why), c.ok)
        << "section " << c.g.shmemSection << " bufSize " << c.g.bufSize << " bufNum " << c.g.bufNum
        << " size " << c.g.shmemSize << " offset " << c.g.bufOffset;
    EXPECT_EQ(why != nullptr, c.ok != 0);
  }
}

// ReconnectDAMA against a scripted media agent in a thread of this process.
class ReconnectDAMATest : public ::testing::Test {
 protected:
  void SetUp() override {
    CmnSetProgname("NETTEST");
    ErhExit();
    ErhInit(ERH_LEVEL_WARNING);
    ErhSetHooks(nullptr, CaptureReport, CaptureConsole);
    ASSERT_EQ(IpcInit(), 0);
    CmnFreeContextEx(pcmnMasterContext, CMN_CTX_DACMN);
    DacmnPtd* const ptd = DacmnGetPtd();
    ptd->daId = kDaId;
    snprintf(ptd->maHost, sizeof ptd->maHost, "127.0.0.1");
    ptd->maPort = listener_.port;
    NetIdRingReset(&data_);
    NetIdRingReset(&ack_);
  }
  void TearDown() override {
    if (peer_.joinable()) peer_.join();
    if (ma_ >= 0) IpcCloseConnection(ma_);
    IpcExit();
    ErhClearErrorM("test", __LINE__);
  }
  // The media agent's side: geometry with `bufNum`, then the counters after the child's
  // MSG_DAMA_RECONNECT, which it records.
  void Serve(int bufNum, int maBlock, int maAck) {
    peer_ = std::thread([this, bufNum, maBlock, maAck] {
      const int fd = listener_.Accept();
      if (fd < 0) return;
      peerwire::SendMessage(fd, {"10", "0", "-1", "0", "8192", std::to_string(bufNum),
                                 std::to_string(bufNum * 8192 + 16), "0"});
      std::string payload;
      if (peerwire::ReadPayload(fd, &payload)) seen_ = peerwire::Fields(payload);
      peerwire::SendMessage(fd, {"1052", std::to_string(maBlock), std::to_string(maAck)});
      peerwire::ReadPayload(fd, &payload, 2000);
      close(fd);
    });
  }

  peerwire::Listener listener_;
  std::thread peer_;
  Fields seen_;
  NetIdRing data_;
  NetIdRing ack_;
  int ma_ = -1;
  vexa_test::EnvGuard retry_{"KZ2RECONNECT_RETRY", "5"};
  vexa_test::EnvGuard pause_{"KZ2RECONNECT_PAUSE", "1"};
  vexa_test::EnvGuard wait_{"KZ2RECONNECT_ACK", "10"};
};

TEST_F(ReconnectDAMATest, ResendsTheBlocksTheMediaAgentMissed) {
  // Eight buffers, counters modulo 16: the child sent up to DAblockCRC 2 (that is 18), the
  // media agent has 14 whole: four blocks go again, the last four ids taken.
  for (int id = 0; id < 8; ++id) NetIdRingPut(&data_, id);
  for (int i = 0; i < 8; ++i) NetIdRingGet(&data_);
  for (int id : {0, 1}) NetIdRingPut(&data_, id);
  for (int i = 0; i < 2; ++i) NetIdRingGet(&data_);
  // Acknowledgements: the child had 13 (last id 4), the media agent sent 14.
  NetIdRingPut(&ack_, 4);
  NetIdRingGet(&ack_);
  int blockCRC = 2;
  int ackCRC = 13;
  Serve(8, 14, 14);
  ASSERT_EQ(ReconnectDAMA(&ma_, &data_, &ack_, &blockCRC, &ackCRC, 8), 1);
  EXPECT_GE(ma_, 0);
  EXPECT_EQ(blockCRC, 14);
  EXPECT_EQ(ackCRC, 14);
  for (int id : {6, 7, 0, 1}) EXPECT_EQ(NetIdRingGet(&data_), id);
  EXPECT_TRUE(NetIdRingIsEmpty(&data_));
  EXPECT_EQ(NetIdRingGet(&ack_), 5);
  EXPECT_TRUE(NetIdRingIsEmpty(&ack_));
  IpcCloseConnection(ma_);
  ma_ = -1;
  peer_.join();
  EXPECT_EQ(seen_, (Fields{"1051", std::to_string(kDaId)}));
  EXPECT_TRUE(DacmnGetPtd()->netFlags & 2);
}

TEST_F(ReconnectDAMATest, GivesUpWhenTheCountersCannotBeReconciled) {
  struct Case {
    int bufNum;  // announced by the media agent
    int maBlock;
    int maAck;
  };
  // The child's state: bufNum 4, DAblockCRC 1, DAackCRC 1, one id taken.
  const Case cases[] = {
      {8, 1, 1},              // the geometry changed
      {4, 8, 1},              // counter outside 0..7
      {4, 1, -1}, {4, 3, 1},  // the media agent has more blocks than were sent: 6 to resend
      {4, 1, 7},              // six acknowledgements missed of four buffers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bufNum) + " " + std::to_string(c.maBlock) + " " +
                 std::to_string(c.maAck));
    NetIdRingReset(&data_);
    NetIdRingReset(&ack_);
    NetIdRingPut(&data_, 0);
    NetIdRingGet(&data_);
    int blockCRC = 1;
    int ackCRC = 1;
    Serve(c.bufNum, c.maBlock, c.maAck);
    EXPECT_EQ(ReconnectDAMA(&ma_, &data_, &ack_, &blockCRC, &ackCRC, 4), -1);
    EXPECT_EQ(ma_, -1);
    EXPECT_EQ(blockCRC, 1);
    peer_.join();
  }
}

TEST_F(ReconnectDAMATest, WindowEndsWhenNobodyAnswers) {
  const int port = listener_.port;
  close(listener_.fd);  // nothing listens there any more
  listener_.fd = -1;
  DacmnGetPtd()->maPort = port;
  vexa_test::EnvGuard retry("KZ2RECONNECT_RETRY", "1");
  int blockCRC = 0;
  int ackCRC = 0;
  EXPECT_EQ(ReconnectDAMA(&ma_, &data_, &ack_, &blockCRC, &ackCRC, 4), -1);
}

// ---- The child ---------------------------------------------------------------------------

// The agent's side of the pipe pair, written with the test's own message code.
class BdaNet : public netchild_test::AgentSide {
 protected:
  void TearDown() override {
    if (DacmnGetPtd()->maIpcHandle >= 0) KZ2_ShutdownBDANetIO();
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (peer_) {
      peer_->Stop();
      peer_->Wait();
      peer_.reset();
    }
    if (pid_ > 0) {
      EXPECT_EQ(ChildSegmentsLeft(), 0) << "the child left its segment";
    }
    if (shmId_ >= 0) {
      struct shmid_ds ds;
      EXPECT_NE(shmctl(shmId_, IPC_STAT, &ds), 0) << "the ring's segment is still there";
    }
    AgentSide::TearDown();
  }

  void StartPeer(fakema::Options o) {
    if (o.timeoutSeconds > 60) o.timeoutSeconds = 60;
    peer_ = std::make_unique<fakema::Peer>(o);
    std::string why;
    ASSERT_TRUE(peer_->Start(&why)) << why;
  }

  // Forks the child as the buffer manager does; the child waits for the agent before it
  // can end, so SIGCHLD is back to the default before it could be reaped unseen.
  void StartChild(const char* host, int port, const std::string& file = "") {
    SetTarget(host, port, file);
    DacmnPtd* const ptd = DacmnGetPtd();
    ASSERT_EQ(KZ2_CreateBDANetIO("", nullptr, nullptr, nullptr, ERH_LEVEL_WARNING), 1);
    DefaultSigChld();
    pid_ = DaGetNetChildPid();
    pipe_ = ptd->maIpcHandle;
    ASSERT_EQ(IpcSetAsyncDynBuf(pipe_), 0);
  }

  void StartRemote(fakema::Options o) {
    o.mode = fakema::Mode::kNetRemote;
    StartPeer(o);
    StartChild("127.0.0.1", peer_->port());
  }

  void SendOpen() { EXPECT_TRUE(Send({"27", std::to_string(kDaId)})); }

  // MSG_LISTEN: takes the geometry and attaches the ring.
  void Listen() {
    ASSERT_NO_FATAL_FAILURE(TakeGeometry(Next()));
    void* address = nullptr;
    ASSERT_EQ(IpcAttachShmem(pipe_, key_, &address, size_), 0);
    base_ = static_cast<char*>(address);
    shmId_ = IpcGetEntry(pipe_)->shmId;
    for (int id = 0; id < bufNum_; ++id) free_.push_back(id);
  }

  char* Buffer(int id) { return base_ + (int64_t(section_) * bufNum_ + id) * int64_t(bufSize_); }

  // Writes block `seq` into buffer `id` as the buffer manager does: from the block start
  // on, a pattern, the block header and one null record.
  void Fill(int id, uint32_t seq) {
    char* const buffer = Buffer(id);
    const uint32_t offset = RoundUp8(uint32_t(bufOffset_));
    memset(buffer + offset, int('a' + seq % 26), size_t(bufSize_) - offset);
    const uint32_t recSize = 40 + 8 * (seq % 4);
    DaBlockHeader h = {};
    h.magicCookie = DA_BLK_MAGIC;
    h.byteOrderTag = DA_BLK_BYTE_ORDER_TAG;
    h.daId = kDaId;
    h.reserved16 = DA_BLK_RESERVED16_VALUE;
    h.blkVersion = DA_BLK_VERSION;
    h.blkSeqNo = seq;
    h.blkSize = uint32_t(bufSize_) - offset;
    h.blkUsed = DA_BLK_HEADER_SIZE + recSize;
    HostNetBlkHeader(&h);
    memcpy(buffer + offset, &h, sizeof h);
    DaRecordHeader r = {};
    r.magicCookie = DA_REC_MAGIC;
    r.recType = DA_REC_NULL;
    r.recSubType = DA_REC_SUBTYPE_PLAIN;
    r.recVersion = DA_REC_VERSION;
    r.recSeqNo = seq + 1;
    r.recSize = recSize;
    char* const rec = buffer + offset + DA_BLK_HEADER_SIZE;
    memcpy(rec, &r, sizeof r);
    memset(rec + sizeof r, DA_NULL_FILLER, recSize - sizeof r);
    HostNetRec(rec, recSize);
    sentBlocks_.emplace_back(buffer + offset, DA_BLK_HEADER_SIZE + recSize);
    sentBuffers_.emplace_back(buffer, size_t(bufSize_));
  }

  // Takes one acknowledgement; false when something else came.
  bool TakeAck(Msg* other) {
    const Msg m = Next();
    if (m.number != MSG_DATA || m.fields.size() != 2) {
      if (other) *other = m;
      return false;
    }
    const int id = atoi(m.fields[1].c_str());
    EXPECT_FALSE(outstanding_.empty());
    if (!outstanding_.empty()) {
      EXPECT_EQ(id, outstanding_.front()) << "acknowledgements come in ring order";
      outstanding_.pop_front();
    }
    free_.push_back(id);
    return true;
  }

  // Sends `count` blocks as the buffer manager does and waits for every acknowledgement.
  // false (with the message in *other) when the child sent anything but acknowledgements.
  bool Stream(int count, Msg* other = nullptr) {
    for (int i = 0; i < count; ++i) {
      if (free_.empty() && !TakeAck(other)) return false;
      const int id = free_.front();
      free_.pop_front();
      Fill(id, seq_++);
      outstanding_.push_back(id);
      if (!Send({"24", std::to_string(id)})) {
        ErhClearErrorM("test", __LINE__);
        if (other) *other = Msg();
        return false;
      }
    }
    while (!outstanding_.empty())
      if (!TakeAck(other)) return false;
    return true;
  }

  // The agent's end: MSG_STOP, the child's MSG_STOP, the pipe closed, the child's status.
  int Stop() {
    EXPECT_TRUE(Send({"6"}));
    EXPECT_EQ(Next().number, MSG_STOP);
    return Finish();
  }

  // Takes what the child still sent (its last reports) up to the end of the pipe, closes the
  // agent's pipe ends and waits for the child.
  int Finish() {
    Drain();
    KZ2_ShutdownBDANetIO();
    pipe_ = -1;
    return WaitChild();
  }

  // What the media agent saw; the session ends when the child has closed its connection.
  fakema::Result PeerResult() {
    fakema::Result r = peer_->Wait();
    peer_.reset();
    return r;
  }
  // Ends a session that may never have begun.
  void EndPeer() {
    peer_->Stop();
    peer_->Wait();
    peer_.reset();
  }

  std::unique_ptr<fakema::Peer> peer_;
  int shmId_ = -1;
  std::deque<int> free_;
  std::deque<int> outstanding_;
  uint32_t seq_ = 0;
  std::vector<std::string> sentBlocks_;   // header and record of each block sent
  std::vector<std::string> sentBuffers_;  // each whole buffer sent
};

// The media agent received exactly the blocks sent, in order.
void ExpectBlocks(const fakema::Result& r, const std::vector<std::string>& sent) {
  ASSERT_EQ(r.blocks.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(r.blocks[i].substr(0, sent[i].size()), sent[i]) << "block " << i;
}

// The child's writes that carried a whole block (more than `bufSize` bytes in one call:
// the announcement, the length word and the bytes together), counted in memory shared
// with the child.
int* wholeBlockWrites = nullptr;
size_t wholeBlockSize = 0;
ssize_t CountingWrite(int fd, const void* buffer, size_t length) {
  if (length > wholeBlockSize) ++*wholeBlockWrites;
  return ::write(fd, buffer, length);
}
ssize_t CountingWritev(int fd, const struct iovec* pieces, int count) {
  size_t length = 0;
  for (int i = 0; i < count; ++i) length += pieces[i].iov_len;
  const ssize_t written = ::writev(fd, pieces, count);
  if (length > wholeBlockSize && written == ssize_t(length)) ++*wholeBlockWrites;
  return written;
}

TEST_F(BdaNet, RemoteMediaAgentGetsEveryBlockAndTheAgentEveryAcknowledgement) {
  vexa_test::EnvGuard remote("KZ2BDANET", "7");  // 127.0.0.1 is local: any non-zero forces
  vexa_test::EnvGuard probe("KZ2NETPROBE_TIMEOUT", "1");
  fakema::Options o;
  o.bufNum = 4;
  o.bufOffset = 4;
  o.protocolOffers = {100};
  o.checkStreamFrame = false;
  void* const shared =
      mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  wholeBlockWrites = new (shared) int(0);
  wholeBlockSize = 8192;
  ipcSysOps.write = CountingWrite;  // the child inherits the table
  ipcSysOps.writev = CountingWritev;
  StartRemote(o);
  IpcSysOpsReset();
  // The form with extra items: the agent cannot know bufNum yet and sends 0, which the
  // media agent gets as it was sent.
  EXPECT_TRUE(Send({"27", std::to_string(kDaId), "-1", "NETTEST", "0", "", "0", "0", "1", "item"}));
  Listen();
  EXPECT_EQ(section_, 0);
  EXPECT_EQ(bufNum_, 4);
  EXPECT_EQ(bufSize_, 8192);
  EXPECT_EQ(bufOffset_, 4);
  EXPECT_EQ(size_, 4 * 8192 + 16);
  EXPECT_NE(key_, peer_->shmKey());

  ASSERT_TRUE(Stream(11));
  // Idle: the media agent is probed (every second here); the wait ends with the first probe.
  for (int i = 0; i < 6000 && peer_->probes() == 0; ++i) usleep(10000);
  EXPECT_EQ(Stop(), DA_NET_EXIT_STOPPED);
  const fakema::Result r = PeerResult();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  ExpectBlocks(r, sentBlocks_);
  EXPECT_TRUE(r.protocolAgreed);
  EXPECT_EQ(r.openFields,
            (Fields{std::to_string(kDaId), "-1", "NETTEST", "0", "", "0", "0", "1", "item"}));
  EXPECT_EQ(r.acksSent, 11u);
  EXPECT_TRUE(r.stopSeen);
  EXPECT_FALSE(r.abortSeen);
  EXPECT_GE(r.probes, 1u);
  EXPECT_EQ(*wholeBlockWrites, 11) << "a block's announcement and bytes took several writes";
  munmap(shared, sizeof(int));
  wholeBlockWrites = nullptr;
}

TEST_F(BdaNet, LocalMediaAgentSharesItsSegment) {
  vexa_test::EnvGuard remote("KZ2BDANET", nullptr);
  vexa_test::EnvGuard probe("KZ2NETPROBE_TIMEOUT", "1");
  fakema::Options o;
  o.mode = fakema::Mode::kNetLocal;
  o.bufNum = 3;
  o.section = 1;
  o.bufOffset = 16;
  o.checkStreamFrame = false;
  StartPeer(o);
  StartChild("127.0.0.1", peer_->port());
  SendOpen();
  Listen();
  EXPECT_EQ(key_, peer_->shmKey());
  EXPECT_EQ(section_, 1);
  EXPECT_EQ(bufNum_, 3);
  ASSERT_TRUE(Stream(7));
  sleep(2);  // idle: a local media agent is never probed
  EXPECT_EQ(Stop(), DA_NET_EXIT_STOPPED);
  const fakema::Result r = PeerResult();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  ExpectBlocks(r, sentBlocks_);
  EXPECT_EQ(r.probes, 0u);
  EXPECT_EQ(r.openFields, (Fields{std::to_string(kDaId)}));
}

TEST_F(BdaNet, UnreachableMediaAgentEndsWithTwo) {
  int port = 0;
  {
    peerwire::Listener gone;
    port = gone.port;
  }
  StartChild("127.0.0.1", port);
  SendOpen();
  EXPECT_EQ(Next().number, -1) << "no geometry, the pipe ends";
  EXPECT_EQ(Finish(), DA_NET_EXIT_CONNECT);
  EXPECT_TRUE(ChildReported("[80:1001]"));
}

TEST_F(BdaNet, MediaAgentThatAbortsAtOnceEndsWithOne) {
  fakema::Options o;
  o.refuseFirst = true;
  StartRemote(o);
  SendOpen();
  EXPECT_EQ(Next().number, -1);
  EXPECT_EQ(Finish(), DA_NET_EXIT_ABORT);
}

TEST_F(BdaNet, MediaAgentClosingMidStreamAbortsTheAgent) {
  vexa_test::EnvGuard remote("KZ2BDANET", "1");
  fakema::Options o;
  o.bufNum = 4;
  o.closeAfterBlocks = 2;
  o.checkStreamFrame = false;
  StartRemote(o);
  SendOpen();
  Listen();
  // The media agent reads every block it gets before it closes: its end is a plain close.
  ASSERT_TRUE(Stream(2));
  EXPECT_EQ(Next().number, MSG_ABORT);
  // The agent ends as it does after an abort: its stop is still confirmed.
  EXPECT_EQ(Stop(), DA_NET_EXIT_STOPPED);
  const fakema::Result r = PeerResult();
  EXPECT_EQ(r.blocks.size(), 2u);
}

TEST_F(BdaNet, AgentAbortEndsWithOne) {
  vexa_test::EnvGuard remote("KZ2BDANET", "1");
  fakema::Options o;
  o.bufNum = 4;
  o.checkStreamFrame = false;
  StartRemote(o);
  SendOpen();
  Listen();
  ASSERT_TRUE(Stream(3));
  EXPECT_TRUE(Send({"1"}));
  EXPECT_EQ(Next().number, -1);
  EXPECT_EQ(Finish(), DA_NET_EXIT_ABORT);
  const fakema::Result r = PeerResult();
  EXPECT_FALSE(r.stopSeen);
  ExpectBlocks(r, sentBlocks_);
}

TEST_F(BdaNet, ReconnectsAfterAResetAndResendsWhatWasLost) {
  vexa_test::EnvGuard remote("KZ2BDANET", "1");
  vexa_test::EnvGuard retry("KZ2RECONNECT_RETRY", "30");
  vexa_test::EnvGuard pause("KZ2RECONNECT_PAUSE", "1");
  vexa_test::EnvGuard wait("KZ2RECONNECT_ACK", "30");
  DacmnGetPtd()->reconnectPort = 0;
  DacmnGetPtd()->netReconnect = 1;
  fakema::Options o;
  o.bufNum = 4;
  o.resetAfterBlocks = {3, 9};
  o.acceptReconnect = true;
  o.checkStreamFrame = false;
  StartRemote(o);
  SendOpen();
  Listen();
  ASSERT_TRUE(Stream(14));
  EXPECT_EQ(Stop(), DA_NET_EXIT_STOPPED);
  const fakema::Result r = PeerResult();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  ExpectBlocks(r, sentBlocks_);
  EXPECT_EQ(r.reconnects, 2);
  EXPECT_EQ(r.reconnectDaIds, (std::vector<int32_t>{kDaId, kDaId}));
  ASSERT_EQ(r.bufferStatesSent.size(), 2u);
  EXPECT_EQ(r.bufferStatesSent[0].first, 3);
  EXPECT_EQ(r.bufferStatesSent[1].first, 9 % 8);
  EXPECT_TRUE(ChildReported("[80:1400]"));
  EXPECT_TRUE(ChildReported("[80:1401]"));
}

TEST_F(BdaNet, ResetWithoutReconnectionEndsWithThree) {
  vexa_test::EnvGuard remote("KZ2BDANET", "1");
  DacmnGetPtd()->netReconnect = 0;
  fakema::Options o;
  o.bufNum = 4;
  o.resetAfterBlocks = {2};
  o.checkStreamFrame = false;
  StartRemote(o);
  SendOpen();
  Listen();
  Msg other;
  EXPECT_FALSE(Stream(8, &other));
  EXPECT_EQ(other.number, -1) << "the pipe ends";
  EXPECT_EQ(Finish(), DA_NET_EXIT_IPC);
  EXPECT_TRUE(ChildReported("[80:1028]"));
}

TEST_F(BdaNet, RefusesGeometryItCannotServe) {
  vexa_test::EnvGuard remote("KZ2BDANET", nullptr);
  struct Case {
    fakema::Mode mode;
    Fields fields;  // section, key, base, bufSize, bufNum, size, bufOffset
  };
  const Case cases[] = {
      {fakema::Mode::kNetRemote, {"0", "-1", "0", "8192", "65", "532496", "0"}},
      {fakema::Mode::kNetRemote, {"0", "-1", "0", "8192", "0", "16", "0"}},
      {fakema::Mode::kNetRemote, {"0", "-1", "0", "64", "4", "272", "0"}},
      {fakema::Mode::kNetRemote, {"0", "-1", "0", "8192", "4", "32784", "-8"}},
      {fakema::Mode::kNetRemote, {"0", "-1", "0", "eight", "4", "32784", "0"}},
      {fakema::Mode::kNetRemote, {"0", "-1", "0", "1073741824", "64", "0", "0"}},
      {fakema::Mode::kNetLocal, {"-1", "1", "0", "8192", "4", "32784", "0"}},
      {fakema::Mode::kNetLocal, {"2", "1", "0", "8192", "4", "32784", "0"}},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const auto& f : c.fields) text += f + " ";
    SCOPED_TRACE(text);
    fakema::Options o;
    o.mode = c.mode;
    o.bufNum = 4;
    o.geometryFields = c.fields;
    StartPeer(o);
    if (c.mode == fakema::Mode::kNetRemote) setenv("KZ2BDANET", "1", 1);
    StartChild("127.0.0.1", peer_->port());
    unsetenv("KZ2BDANET");
    SendOpen();
    EXPECT_EQ(Next().number, -1) << "no MSG_LISTEN";
    EXPECT_EQ(Finish(), DA_NET_EXIT_IPC);
    EXPECT_TRUE(ChildReported("the shared-memory geometry cannot be used"));
    EXPECT_EQ(ChildSegmentsLeft(), 0);
    EndPeer();
    childReports_.clear();
    reaped_ = false;
  }
  reaped_ = true;
}

TEST_F(BdaNet, RefusesWhatTheAgentMustNotSend) {
  vexa_test::EnvGuard remote("KZ2BDANET", "1");
  struct Case {
    bool openFirst;
    Fields message;
    const char* reported;
  };
  const Case cases[] = {
      {false, {"24", "0"}, "[80:1032]"},         // the first message is not MSG_OPEN
      {true, {"24", "4"}, "is not one of the"},  // buffer 4 of a ring of 4
      {true, {"24", "-1"}, "is not one of the"},
      {true, {"33", "1"}, "[80:1032]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message[0] + " " + c.message[1]);
    fakema::Options o;
    o.bufNum = 4;
    o.checkStreamFrame = false;
    StartRemote(o);
    if (c.openFirst) {
      SendOpen();
      Listen();
      IpcDetachShmem(pipe_);
    }
    EXPECT_TRUE(Send(c.message));
    EXPECT_EQ(Next().number, -1);
    EXPECT_EQ(Finish(), DA_NET_EXIT_IPC);
    EXPECT_TRUE(ChildReported(c.reported));
    EndPeer();
    childReports_.clear();
    free_.clear();
    reaped_ = false;
  }
  reaped_ = true;
}

TEST_F(BdaNet, RefusesAcknowledgementsOfBuffersTheMediaAgentDoesNotHave) {
  vexa_test::EnvGuard remote("KZ2BDANET", "1");
  for (const char* ack : {"2", "4", "-1"}) {
    SCOPED_TRACE(ack);
    // A media agent that takes the open and one buffer and acknowledges another one.
    peerwire::Listener listener;
    std::thread ma([&listener, ack] {
      const int fd = listener.Accept();
      if (fd < 0) return;
      peerwire::SendMessage(fd, {"10", "0", "-1", "0", "8192", "4", "32784", "0"});
      std::string payload;
      for (int i = 0; i < 3 && peerwire::ReadPayload(fd, &payload); ++i) {
      }  // MSG_OPEN, MSG_DATA, the buffer's bytes
      peerwire::SendMessage(fd, {"24", ack});
      while (peerwire::ReadPayload(fd, &payload)) {
      }
      close(fd);
    });
    StartChild("127.0.0.1", listener.port);
    SendOpen();
    Listen();
    Msg other;
    EXPECT_FALSE(Stream(1, &other));
    EXPECT_EQ(other.number, -1) << "the child ends without passing the acknowledgement on";
    EXPECT_EQ(Finish(), DA_NET_EXIT_IPC);
    EXPECT_TRUE(ChildReported(std::string(ack) == "2" ? "was acknowledged but is not outstanding"
                                                      : "is not one of the"));
    ma.join();
    childReports_.clear();
    free_.clear();
    outstanding_.clear();
    reaped_ = false;
  }
  reaped_ = true;
}

// ---- File mode ---------------------------------------------------------------------------

class BdaNetFile : public BdaNet {
 protected:
  std::string path() const { return dir_ / "stream"; }
  vexa_test::TempDir dir_;
};

TEST_F(BdaNetFile, WritesEveryBufferToTheFile) {
  struct Case {
    const char* blockSize;  // KZ2DABLOCKSIZE
    const char* blocks;     // KZ2DABLOCKSPERDA
    int bufSize;
    int bufNum;
    const char* ignored = nullptr;  // the setting reported as ignored (12/1032)
  };
  const Case cases[] = {
      {nullptr, nullptr, 8192, 8},
      {"4096", "33", 8192, 8, "KZ2DABLOCKSIZE=4096"},  // both out of range
      {"4096", "33", 8192, 8, "KZ2DABLOCKSPERDA=33"},
      {"16384", "2", 16384, 2},
      {"1048576", "32", 1048576, 32},
      {"12345", "2", 8192, 2, "KZ2DABLOCKSIZE=12345"},  // blocks off the 8-byte alignment
      {"1048572", nullptr, 8192, 8, "KZ2DABLOCKSIZE=1048572"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.blockSize ? c.blockSize : "-") + " " + (c.blocks ? c.blocks : "-"));
    vexa_test::EnvGuard size("KZ2DABLOCKSIZE", c.blockSize);
    vexa_test::EnvGuard count("KZ2DABLOCKSPERDA", c.blocks);
    StartChild("", -1, path());
    Listen();
    EXPECT_EQ(bufSize_, c.bufSize);
    EXPECT_EQ(bufNum_, c.bufNum);
    EXPECT_EQ(size_, c.bufNum * c.bufSize + 16);
    EXPECT_EQ(section_, 0);
    EXPECT_EQ(bufOffset_, 0);
    SendOpen();  // the open of the buffer manager has no meaning here
    ASSERT_TRUE(Stream(c.bufNum + 3));
    EXPECT_EQ(Stop(), DA_NET_EXIT_STOPPED);
    std::string expected;
    for (const auto& b : sentBuffers_) expected += b;
    EXPECT_TRUE(vexa_test::ReadFile(path()) == expected) << "the file differs";
    EXPECT_EQ(ChildSegmentsLeft(), 0);
    if (c.ignored) {
      EXPECT_TRUE(ChildReportedWith("[12:1032]", c.ignored));
    } else {
      EXPECT_FALSE(ChildReported("[12:1032]"));
    }
    childReports_.clear();
    sentBuffers_.clear();
    sentBlocks_.clear();
    free_.clear();
    reaped_ = false;
  }
  reaped_ = true;
}

// A disk that takes the bytes of two blocks: the write that reaches that end is short,
// every write after it fails with ENOSPC (blocks that arrive together go with one write).
size_t written = 0;
ssize_t FullAfterTwo(int fd, const void* buffer, size_t length) {
  const size_t room = 2 * 8192 - written;
  if (room == 0) {
    errno = ENOSPC;
    return -1;
  }
  const ssize_t n = kz2FileSysDefault.write(fd, buffer, std::min(length, room));
  if (n > 0) written += size_t(n);
  return n;
}
int FailingFsync(int) {
  errno = EIO;
  return -1;
}

// What the child's writes to the file were asked for, in memory shared with the child.
struct WriteLog {
  int calls;
  int interrupted;
  size_t largest;  // bytes asked for by one write
};
WriteLog* writeLog = nullptr;
// Every other write is interrupted before it starts; the others take at most 5,000 bytes.
ssize_t ShortAndInterruptedWrite(int fd, const void* buffer, size_t length) {
  if (++writeLog->calls % 2 == 1) {
    ++writeLog->interrupted;
    errno = EINTR;
    return -1;
  }
  writeLog->largest = std::max(writeLog->largest, length);
  return kz2FileSysDefault.write(fd, buffer, std::min<size_t>(length, 5000));
}

TEST_F(BdaNetFile, BlocksAnnouncedTogetherLeaveWithOneWriteThatMayBeShortOrInterrupted) {
  void* const shared =
      mmap(nullptr, sizeof(WriteLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  writeLog = new (shared) WriteLog{};
  kz2FileSys.write = ShortAndInterruptedWrite;  // the child inherits the table
  StartChild("", -1, path());
  Listen();
  SendOpen();
  // Two rounds of every buffer, each round announced with one write on the pipe; the ids
  // of the second round start in the middle of the ring and wrap.
  for (int round = 0; round < 2; ++round) {
    std::string packets;
    const int count = round == 0 ? bufNum_ / 2 : bufNum_;
    for (int i = 0; i < count; ++i) {
      const int id = free_.front();
      free_.pop_front();
      Fill(id, seq_++);
      outstanding_.push_back(id);
      const std::string text = peerwire::Text({"24", std::to_string(id)});
      const uint32_t length = htonl(uint32_t(text.size()));
      packets.append(reinterpret_cast<const char*>(&length), 4).append(text);
    }
    ASSERT_EQ(IpcSendPackets(pipe_, packets.data(), int(packets.size())), int(packets.size()));
    while (!outstanding_.empty()) ASSERT_TRUE(TakeAck(nullptr));
  }
  EXPECT_EQ(Stop(), DA_NET_EXIT_STOPPED);
  std::string expected;
  for (const auto& b : sentBuffers_) expected += b;
  EXPECT_TRUE(vexa_test::ReadFile(path()) == expected) << "the file differs";
  EXPECT_GT(writeLog->interrupted, 0);
  EXPECT_GT(writeLog->largest, size_t(bufSize_)) << "no write took more than one block";
  munmap(shared, sizeof(WriteLog));
  writeLog = nullptr;
}

TEST_F(BdaNetFile, FullDiskFailsTheBackup) {
  StartChild("", -1, "/dev/full");
  Listen();
  Msg other;
  EXPECT_FALSE(Stream(1, &other));
  EXPECT_EQ(other.number, -1) << "no acknowledgement, the pipe ends";
  EXPECT_EQ(Finish(), DA_NET_EXIT_CONNECT);
  EXPECT_TRUE(ChildReported("[80:1028]"));
}

TEST_F(BdaNetFile, WriteFailureAfterSomeBlocksFailsTheBackup) {
  written = 0;
  kz2FileSys.write = FullAfterTwo;  // the child inherits the table
  StartChild("", -1, path());
  Listen();
  Msg other;
  EXPECT_FALSE(Stream(5, &other));
  EXPECT_EQ(other.number, -1);
  EXPECT_EQ(Finish(), DA_NET_EXIT_CONNECT);
  EXPECT_TRUE(ChildReported("[80:1028]"));
  // The stream is not whole: nothing of it takes the file's name.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// An earlier stream of the file's name stays as it was until the new one is whole: while
// the blocks are written, and for good when the agent aborts; the stop puts the new one in
// its place, with the earlier file's permissions.
TEST_F(BdaNetFile, EarlierFileStaysUntilTheStopAndAfterAnAbort) {
  for (const bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "abort" : "stop");
    vexa_test::WriteFile(path(), "the earlier stream\n", 0640);
    StartChild("", -1, path());
    Listen();
    SendOpen();
    ASSERT_TRUE(Stream(3));
    EXPECT_EQ(vexa_test::ReadFile(path()), "the earlier stream\n");
    std::string expected;
    for (const auto& b : sentBuffers_) expected += b;
    if (abort) {
      EXPECT_TRUE(Send({"1"}));
      EXPECT_EQ(Finish(), DA_NET_EXIT_ABORT);
      EXPECT_EQ(vexa_test::ReadFile(path()), "the earlier stream\n");
    } else {
      EXPECT_EQ(Stop(), DA_NET_EXIT_STOPPED);
      EXPECT_TRUE(vexa_test::ReadFile(path()) == expected) << "the file differs";
      struct stat st;
      ASSERT_EQ(stat(path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) entries += e.exists();
    EXPECT_EQ(entries, 1u) << "nothing but the stream's own name";
    childReports_.clear();
    sentBuffers_.clear();
    sentBlocks_.clear();
    free_.clear();
    outstanding_.clear();
    reaped_ = false;
  }
  reaped_ = true;
}

TEST_F(BdaNetFile, StopIsNotConfirmedWhenTheDataDoNotReachTheDisk) {
  kz2FileSys.fsync = FailingFsync;
  StartChild("", -1, path());
  Listen();
  ASSERT_TRUE(Stream(2));
  EXPECT_TRUE(Send({"6"}));
  EXPECT_EQ(Next().number, -1) << "no MSG_STOP";
  EXPECT_EQ(Finish(), DA_NET_EXIT_CONNECT);
  EXPECT_TRUE(ChildReported("[80:1028]"));
}

TEST_F(BdaNetFile, FileThatCannotBeMadeEndsWithTwo) {
  // The child ends on its own here: it is forked without ignoring SIGCHLD so that its
  // status can be read.
  const std::string missing = dir_ / "no/such/dir/stream";
  const int h = IpcOpenPipes();
  ASSERT_GE(h, 0);
  fflush(nullptr);
  pid_ = fork();
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) {
    IpcPrepareChildPipesAfterFork(h);
    DacmnGetPtd()->maIpcHandle = h;
    CmnExit();
    CmnInit("BDA-NET", "", nullptr, nullptr, nullptr, ERH_LEVEL_WARNING);
    NetMainFile(missing.c_str());
  }
  ASSERT_EQ(IpcPrepareParentPipesAfterFork(h), 0);
  DacmnGetPtd()->maIpcHandle = pipe_ = h;
  ASSERT_EQ(IpcSetAsyncDynBuf(pipe_), 0);
  EXPECT_EQ(Next().number, -1) << "no MSG_LISTEN";
  EXPECT_EQ(Finish(), DA_NET_EXIT_CONNECT);
  EXPECT_TRUE(ChildReported("[80:1004]"));
}

}  // namespace
