// The restore network child: its id rings in this process, and the child itself, forked as
// the block reader forks it, with this test as the agent on the pipe pair and a small
// restore media agent (rmapeer.h) on the other side: remote over TCP, local with the media
// agent's segment, the file mode, reopening, and the faults of either peer.
#include "da/dacmn/rdanet.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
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
#include "dacmn/rmapeer.h"
#include "ipc/ipc.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcwait.h"
#include "testutil.h"

namespace {

using netchild_test::DefaultSigChld;
using netchild_test::Fields;
using netchild_test::kDaId;
using netchild_test::Msg;
using rmapeer::Blk;
using rmapeer::Rec;

// `count` blocks numbered from 0, each with a few null records of its own sizes.
std::vector<std::string> Blocks(int count, uint32_t blkSize = 8192) {
  std::vector<std::string> blocks;
  uint32_t seq = 0;
  for (int b = 0; b < count; ++b) {
    Blk blk;
    blk.seq = uint32_t(b);
    for (int r = 0; r < 3; ++r) {
      Rec rec;
      rec.seq = seq++;
      rec.size = 40 + 13 * uint32_t((b + r) % 5);
      rec.payload = "block " + std::to_string(b) + " record " + std::to_string(r);
      blk.records.push_back(rec);
    }
    blocks.push_back(rmapeer::Block(blk, blkSize));
  }
  return blocks;
}

// ---- Rings ------------------------------------------------------------------------------

TEST(RNetIdRing, Holds256IdsInOrderAcrossTheWrapAndRefusesMore) {
  RNetIdRing ring;
  RNetIdRingReset(&ring);
  EXPECT_TRUE(RNetIdRingIsEmpty(&ring));
  EXPECT_EQ(RNetIdRingGet(&ring), -1) << "an empty ring gives nothing, not an unwritten slot";
  int next = 0;
  int expected = 0;
  for (int round = 0; round < 3; ++round) {
    while (ring.idSize < RNET_ID_RING_SLOTS) ASSERT_EQ(RNetIdRingPut(&ring, next++), 0);
    EXPECT_EQ(RNetIdRingPut(&ring, 99999), -1) << "a full ring takes nothing more";
    for (int i = 0; i < 200; ++i) EXPECT_EQ(RNetIdRingGet(&ring), expected++);
  }
  while (!RNetIdRingIsEmpty(&ring)) EXPECT_EQ(RNetIdRingGet(&ring), expected++);
  EXPECT_EQ(expected, next);
  EXPECT_EQ(RNetIdRingGet(&ring), -1);
}

TEST(RNetRingCheck, RefusesGeometryThatDoesNotFit) {
  struct Case {
    DaShmRing g;  // section, key, base, bufSize, bufNum, size, bufOffset
    int ok;
  };
  const Case cases[] = {
      {{0, 1, nullptr, 8192, 8, 8 * 8192, 0}, 0},
      {{3, 1, nullptr, 8192, 8, 8 * 8192, 4}, 0},  // the section is kept, not laid out
      {{0, 1, nullptr, 8192, 256, 256 * 8192, 0}, 0},
      {{0, 1, nullptr, 8192, 257, 257 * 8192, 0}, -1},
      {{0, 1, nullptr, 8192, 0, 8192, 0}, -1},
      {{0, 1, nullptr, 0, 8, 8192, 0}, -1},
      {{0, 1, nullptr, 96, 8, 8192, 1}, -1},  // 8 + block header + record header > 96
      {{0, 1, nullptr, 104, 8, 8192, 1}, 0},
      {{0, 1, nullptr, 8192, 8, 8 * 8192, -8}, -1},
      {{0, 1, nullptr, 8196, 8, 8 * 8196, 0}, -1},  // buffer 1 would put its block off 8
      {{0, 1, nullptr, 8193, 1, 8193, 0}, -1},
      {{-1, 1, nullptr, 8192, 8, 8 * 8192, 0}, -1},
      {{0, 1, nullptr, 8192, 8, 8 * 8192 - 1, 0}, -1},
      {{0, 1, nullptr, 1 << 30, 64, 0x7FFFFFFF, 0}, -1},
  };
  for (const Case& c : cases) {
    const char* why = nullptr;
    EXPECT_EQ(RNetRingCheck(&c.g, RNET_ID_RING_SLOTS, &why), c.ok)
        << "section " << c.g.shmemSection << " bufSize " << c.g.bufSize << " bufNum " << c.g.bufNum
        << " size " << c.g.shmemSize << " offset " << c.g.bufOffset;
    EXPECT_EQ(why != nullptr, c.ok != 0);
  }
}

// ---- The child ---------------------------------------------------------------------------

// The agent's side of the pipe pair, written with the test's own message code.
class RdaNet : public netchild_test::AgentSide {
 protected:
  void TearDown() override {
    EndChild();
    peer_.reset();
    AgentSide::TearDown();
  }

  // Ends what a case left: the agent's pipe ends closed, the child gone and checked.
  void EndChild() {
    if (pipe_ >= 0) {
      if (IpcGetEntry(pipe_) && IpcGetEntry(pipe_)->shmAttached) IpcDetachShmem(pipe_);
      KZ2_ShutdownRDANetIO();
      pipe_ = -1;
    }
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pid_ > 0) {
      EXPECT_EQ(ChildSegmentsLeft(), 0) << "the child left its segment";
    }
    pid_ = -1;
    reaped_ = false;
    childReports_.clear();
  }

  // The peer says nothing before the child's status can be read (see StartChild).
  void StartPeer(rmapeer::Options o) {
    o.gate = true;
    peer_ = std::make_unique<rmapeer::Peer>(std::move(o));
  }

  // Forks the child as the block reader does. SIGCHLD goes back to the default before the
  // child can end (its media agent waits for the release), so its status can be read.
  void StartChild(const char* host, int port, const std::string& file = "") {
    SetTarget(host, port, file);
    DacmnPtd* const ptd = DacmnGetPtd();
    ASSERT_EQ(KZ2_CreateRDANetIO("", nullptr, nullptr, nullptr, ERH_LEVEL_WARNING), 1);
    DefaultSigChld();
    pid_ = DaGetNetChildPid();
    pipe_ = ptd->maIpcHandle;
    ASSERT_EQ(IpcSetAsyncDynBuf(pipe_), 0);
    if (peer_) peer_->Release();
  }

  // A child that fails before it could wait for anybody: forked here without ignoring
  // SIGCHLD, as the network child creation does it otherwise.
  void StartFailingChild(const char* host, int port, const std::string& file = "") {
    SetTarget(host, port, file);
    DacmnPtd* const ptd = DacmnGetPtd();
    const int h = IpcOpenPipes();
    ASSERT_GE(h, 0);
    fflush(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      IpcPrepareChildPipesAfterFork(h);
      DacmnGetPtd()->maIpcHandle = h;
      CmnExit();
      CmnInit(DA_RDANET_PROGNAME, "", nullptr, nullptr, nullptr, ERH_LEVEL_WARNING);
      RNetMain();
    }
    ASSERT_EQ(IpcPrepareParentPipesAfterFork(h), 0);
    ptd->maIpcHandle = pipe_ = h;
    ASSERT_EQ(IpcSetAsyncDynBuf(pipe_), 0);
  }

  void StartRemote(rmapeer::Options o) {
    o.mode = rmapeer::Mode::kRemote;
    StartPeer(o);
    StartChild("127.0.0.1", peer_->port());
  }

  void Ack(int id) { EXPECT_TRUE(Send({"24", std::to_string(kDaId), std::to_string(id)})); }

  // MSG_LISTEN (announcements of a closed stream before it are passed over): takes the
  // geometry and attaches the ring (unless the child may already be gone with it).
  void Listen(bool attach = true) {
    Msg m = Next();
    while (m.number == MSG_DATA) m = Next();
    ASSERT_NO_FATAL_FAILURE(TakeGeometry(m));
    if (!attach) return;
    void* address = nullptr;
    ASSERT_EQ(IpcAttachShmem(pipe_, key_, &address, size_), 0);
    base_ = static_cast<char*>(address);
  }

  // The next announced block: its buffer id, the block's bytes (as long as `expected`) in
  // *block.
  int TakeBlock(std::string* block, size_t length) {
    const Msg m = Next();
    if (m.number != MSG_DATA || m.fields.size() != 2) return -1;
    const int id = atoi(m.fields[1].c_str());
    if (id < 0 || id >= bufNum_) return -1;
    const char* const at = base_ + int64_t(id) * bufSize_ + rmapeer::RoundUp8(uint32_t(bufOffset_));
    block->assign(at, length);
    return id;
  }

  // Takes every block and acknowledges it; false at the first difference.
  bool TakeAll(const std::vector<std::string>& blocks, bool ackLast = true) {
    for (size_t i = 0; i < blocks.size(); ++i) {
      std::string got;
      const int id = TakeBlock(&got, blocks[i].size());
      if (id < 0) {
        ADD_FAILURE() << "block " << i << " not announced";
        return false;
      }
      if (got != blocks[i]) {
        ADD_FAILURE() << "block " << i << " differs";
        return false;
      }
      if (ackLast || i + 1 < blocks.size()) Ack(id);
      lastId_ = id;
    }
    return true;
  }

  // Takes what the child still sent, closes the agent's pipe ends and waits for the child.
  int Finish() {
    Drain();
    if (IpcGetEntry(pipe_)->shmAttached) IpcDetachShmem(pipe_);
    KZ2_ShutdownRDANetIO();
    pipe_ = -1;
    return WaitChild();
  }

  std::unique_ptr<rmapeer::Peer> peer_;
  int lastId_ = -1;
};

TEST_F(RdaNet, RemoteMediaAgentFillsTheChildsRingAndGetsEveryAcknowledgement) {
  vexa_test::EnvGuard remote("KZ2RDANET", "1");  // 127.0.0.1 is local: any non-zero forces
  rmapeer::Options o;
  o.bufNum = 4;
  o.bufOffset = 4;
  o.blocks = Blocks(11, 8192 - 8);
  StartRemote(o);
  Listen();
  EXPECT_EQ(section_, 0);
  EXPECT_EQ(bufNum_, 4);
  EXPECT_EQ(bufSize_, 8192);
  EXPECT_EQ(bufOffset_, 4);
  EXPECT_EQ(size_, 4 * 8192) << "exactly the buffers";
  EXPECT_EQ(IpcGetEntry(pipe_)->shmSize, uint32_t(4 * 8192));
  ASSERT_TRUE(TakeAll(o.blocks, false));
  // The agent's exit: the last acknowledgement, then the stop, confirmed by the child.
  Ack(lastId_);
  EXPECT_TRUE(Send({"6"}));
  EXPECT_EQ(Next().number, MSG_STOP);
  EXPECT_EQ(Finish(), DA_NET_EXIT_STOPPED);
  const rmapeer::Result r = peer_->Wait();
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  ASSERT_EQ(r.opens.size(), 1u);
  EXPECT_EQ(r.opens[0], Fields{std::to_string(kDaId)});
  EXPECT_EQ(r.acked.size(), 11u);
  for (const auto& d : r.ackDaIds) EXPECT_EQ(d, std::to_string(kDaId));
  EXPECT_TRUE(r.stop);
  EXPECT_FALSE(r.abort);
}

TEST_F(RdaNet, LocalMediaAgentSharesItsSegment) {
  vexa_test::EnvGuard remote("KZ2RDANET", nullptr);
  rmapeer::Options o;
  o.mode = rmapeer::Mode::kLocal;
  o.bufNum = 3;
  o.section = 1;
  o.bufOffset = 16;
  o.blocks = Blocks(7, 8192 - 16);
  StartPeer(o);
  StartChild("127.0.0.1", peer_->port());
  Listen();
  EXPECT_EQ(key_, peer_->key());
  EXPECT_EQ(section_, 1) << "passed on as the media agent gave it";
  EXPECT_EQ(bufNum_, 3);
  EXPECT_EQ(size_, 3 * 8192 + 16);
  ASSERT_TRUE(TakeAll(o.blocks));
  EXPECT_TRUE(Send({"6"}));
  EXPECT_EQ(Next().number, MSG_STOP);
  EXPECT_EQ(Finish(), DA_NET_EXIT_STOPPED);
  const rmapeer::Result r = peer_->Wait();
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.acked.size(), 7u);
  EXPECT_TRUE(r.stop);
}

TEST_F(RdaNet, UnreachableMediaAgentEndsWithTwo) {
  int port = 0;
  {
    peerwire::Listener gone;
    port = gone.port;
  }
  StartFailingChild("127.0.0.1", port);
  EXPECT_EQ(Next().number, -1) << "no geometry, the pipe ends";
  EXPECT_EQ(Finish(), DA_NET_EXIT_CONNECT);
  EXPECT_TRUE(ChildReported("[80:1001]"));
}

TEST_F(RdaNet, MediaAgentThatAbortsAtOnceEndsWithOne) {
  rmapeer::Options o;
  o.abortFirst = true;
  StartRemote(o);
  EXPECT_EQ(Next().number, -1);
  EXPECT_EQ(Finish(), DA_NET_EXIT_ABORT);
}

TEST_F(RdaNet, MediaAgentClosingMidStreamAbortsTheAgent) {
  vexa_test::EnvGuard remote("KZ2RDANET", "1");
  rmapeer::Options o;
  o.bufNum = 4;
  o.blocks = Blocks(6);
  o.closeAfter = 2;
  StartRemote(o);
  Listen();
  const std::vector<std::string> first(o.blocks.begin(), o.blocks.begin() + 2);
  ASSERT_TRUE(TakeAll(first));
  EXPECT_EQ(Next().number, MSG_ABORT);
  EXPECT_TRUE(Send({"1"}));  // the agent ends as after any abort
  EXPECT_EQ(Finish(), DA_NET_EXIT_ABORT);
}

TEST_F(RdaNet, StopOfTheAgentIsForwardedToTheMediaAgent) {
  vexa_test::EnvGuard remote("KZ2RDANET", "1");
  rmapeer::Options o;
  o.bufNum = 2;
  o.blocks = Blocks(2);
  StartRemote(o);
  Listen();
  ASSERT_TRUE(TakeAll(o.blocks));
  EXPECT_TRUE(Send({"6"}));
  EXPECT_EQ(Next().number, MSG_STOP);
  EXPECT_EQ(Finish(), DA_NET_EXIT_STOPPED);
  const rmapeer::Result r = peer_->Wait();
  EXPECT_TRUE(r.stop);
  EXPECT_FALSE(r.abort);
}

TEST_F(RdaNet, RefusesGeometryItCannotServe) {
  struct Case {
    rmapeer::Mode mode;
    Fields fields;  // section, key, base, bufSize, bufNum, size, bufOffset
  };
  const Case cases[] = {
      {rmapeer::Mode::kRemote, {"0", "-1", "0", "8192", "257", "0", "0"}},
      {rmapeer::Mode::kRemote, {"0", "-1", "0", "8192", "0", "0", "0"}},
      {rmapeer::Mode::kRemote, {"0", "-1", "0", "64", "4", "0", "0"}},
      {rmapeer::Mode::kRemote, {"0", "-1", "0", "8192", "4", "0", "-8"}},
      {rmapeer::Mode::kRemote, {"0", "-1", "0", "eight", "4", "0", "0"}},
      {rmapeer::Mode::kRemote, {"0", "-1", "0", "1073741824", "64", "0", "0"}},
      {rmapeer::Mode::kLocal, {"-1", "K", "0", "8192", "4", "S", "0"}},
      {rmapeer::Mode::kLocal, {"0", "K", "0", "8192", "5", "S", "0"}},  // beyond the segment
  };
  for (const Case& c : cases) {
    std::string text;
    for (const auto& f : c.fields) text += f + " ";
    SCOPED_TRACE(text);
    rmapeer::Options o;
    o.mode = c.mode;
    o.bufNum = 4;
    o.geometry = c.fields;
    StartPeer(o);
    vexa_test::EnvGuard remote("KZ2RDANET", c.mode == rmapeer::Mode::kRemote ? "1" : nullptr);
    StartChild("127.0.0.1", peer_->port());
    EXPECT_EQ(Next().number, -1) << "no MSG_LISTEN";
    EXPECT_EQ(Finish(), DA_NET_EXIT_IPC);
    EXPECT_TRUE(ChildReported("the shared-memory geometry cannot be used"));
    EndChild();
    peer_.reset();
  }
}

TEST_F(RdaNet, RefusesWhatTheMediaAgentMustNotAnnounce) {
  vexa_test::EnvGuard remote("KZ2RDANET", "1");
  struct Case {
    Fields message;  // sent after the first block
    const char* reported;
  };
  const Case cases[] = {
      {{"24", "4"}, "is not one of the"},         // buffer 4 of a ring of 4
      {{"24", "-1"}, "is not one of the"},        //
      {{"24", "0"}, "while it is still in use"},  // the agent has buffer 0
      {{"24"}, "without a buffer number"},        // no buffer id
      {{"33", "1"}, "unexpected message 33"},     // no announcement at all
      {{"999", "x"}, "unexpected message 999"},   // no message a media agent sends
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message[0] + " " + (c.message.size() > 1 ? c.message[1] : ""));
    rmapeer::Options o;
    o.bufNum = 4;
    o.blocks = Blocks(1);
    o.extra = {{1, c.message}};
    StartRemote(o);
    Listen(false);
    Msg m = Next();
    EXPECT_EQ(m.number, MSG_DATA) << "the first block comes through";
    EXPECT_EQ(Next().number, -1) << "then the child ends";
    EXPECT_EQ(Finish(), DA_NET_EXIT_IPC);
    EXPECT_TRUE(ChildReported(c.reported));
    EndChild();
    peer_.reset();
  }
}

TEST_F(RdaNet, RefusesAcknowledgementsOfBuffersTheAgentDoesNotHave) {
  vexa_test::EnvGuard remote("KZ2RDANET", "1");
  struct Case {
    bool ackTaken;  // the block taken is acknowledged first
    int ack;        // then this one (-2: the taken one again)
    const char* reported;
  };
  const Case cases[] = {
      {false, 3, "was acknowledged but is not outstanding"},  // never announced
      {true, -2, "was acknowledged but is not outstanding"},  // acknowledged twice
      {false, 4, "is not one of the"},                        // outside the ring
      {false, -1, "is not one of the"},                       //
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ack));
    rmapeer::Options o;
    o.bufNum = 4;
    o.blocks = Blocks(1);
    StartRemote(o);
    Listen();
    std::string block;
    const int id = TakeBlock(&block, o.blocks[0].size());
    ASSERT_GE(id, 0);
    if (c.ackTaken) Ack(id);
    Ack(c.ack == -2 ? id : c.ack);
    EXPECT_EQ(Next().number, -1) << "the child ends without passing the acknowledgement on";
    EXPECT_EQ(Finish(), DA_NET_EXIT_IPC);
    EXPECT_TRUE(ChildReported(c.reported));
    EndChild();
    peer_.reset();
  }
}

TEST_F(RdaNet, BlockBytesThatDoNotFillTheBufferAreRefused) {
  vexa_test::EnvGuard remote("KZ2RDANET", "1");
  rmapeer::Options o;
  o.bufNum = 4;
  o.blocks = Blocks(2);
  o.shortBytes = 4000;
  StartRemote(o);
  Listen(false);
  EXPECT_EQ(Next().number, -1) << "nothing is announced";
  EXPECT_EQ(Finish(), DA_NET_EXIT_IPC);
  EXPECT_TRUE(ChildReported("arrived for a buffer of"));
}

TEST_F(RdaNet, CloseAndOpenServeTheStreamOnANewConnectionAndRing) {
  vexa_test::EnvGuard remote("KZ2RDANET", "1");
  rmapeer::Options o;
  o.bufNum = 2;
  o.blocks = Blocks(6);
  StartRemote(o);
  Listen();
  std::string block;
  const int first = TakeBlock(&block, o.blocks[0].size());
  ASSERT_GE(first, 0);
  EXPECT_EQ(block, o.blocks[0]);
  Ack(first);
  ASSERT_GE(TakeBlock(&block, o.blocks[1].size()), 0);  // held, never acknowledged
  // The reader's reset: the ring detached, MSG_CLOSE, then MSG_OPEN.
  ASSERT_EQ(IpcDetachShmem(pipe_), 0);
  EXPECT_TRUE(Send({"28"}));
  EXPECT_TRUE(Send({"27"}));
  Listen();
  const std::vector<std::string> rest(o.blocks.begin() + 1, o.blocks.end());
  ASSERT_TRUE(TakeAll(rest));
  EXPECT_TRUE(Send({"6"}));
  EXPECT_EQ(Next().number, MSG_STOP);
  EXPECT_EQ(Finish(), DA_NET_EXIT_STOPPED);
  const rmapeer::Result r = peer_->Wait();
  EXPECT_TRUE(r.close);
  EXPECT_EQ(r.connections, 2);
  EXPECT_EQ(r.opens.size(), 2u);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
}

// The agent closes while a large block is still on its way from the media agent: the
// child lets it arrive (dropped) instead of resetting the connection, the media agent
// writes it whole, reads MSG_CLOSE and closes, and the reopened stream goes on from the
// first block not acknowledged.
TEST_F(RdaNet, CloseWhileABlockIsOnItsWayReachesTheMediaAgent) {
  vexa_test::EnvGuard remote("KZ2RDANET", "1");
  rmapeer::Options o;
  o.bufNum = 2;
  o.bufSize = 8 << 20;  // more than the connection's buffers take at once
  o.blocks = Blocks(5);
  StartRemote(o);
  Listen();
  std::string block;
  const int first = TakeBlock(&block, o.blocks[0].size());
  ASSERT_GE(first, 0);
  ASSERT_GE(TakeBlock(&block, o.blocks[1].size()), 0);  // held, never acknowledged
  Ack(first);  // the media agent starts on the next block at once
  // The close comes once that block is on its way (however slowly the peer builds it).
  for (int i = 0; i < 3000 && peer_->AnnouncedNow() < 3; ++i) usleep(10000);
  ASSERT_EQ(IpcDetachShmem(pipe_), 0);
  EXPECT_TRUE(Send({"28"}));
  EXPECT_TRUE(Send({"27"}));
  Listen();
  const std::vector<std::string> rest(o.blocks.begin() + 1, o.blocks.end());
  ASSERT_TRUE(TakeAll(rest));
  EXPECT_TRUE(Send({"6"}));
  EXPECT_EQ(Next().number, MSG_STOP);
  EXPECT_EQ(Finish(), DA_NET_EXIT_STOPPED);
  const rmapeer::Result r = peer_->Wait();
  EXPECT_EQ(r.sendFailures, 0) << "the connection was reset under the media agent";
  EXPECT_TRUE(r.close);
  EXPECT_EQ(r.connections, 2);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
}

TEST_F(RdaNet, AgentAbortEndsWithOne) {
  vexa_test::EnvGuard remote("KZ2RDANET", "1");
  rmapeer::Options o;
  o.bufNum = 4;
  o.blocks = Blocks(3);
  StartRemote(o);
  Listen();
  ASSERT_TRUE(TakeAll(o.blocks));
  EXPECT_TRUE(Send({"1"}));
  EXPECT_EQ(Next().number, -1);
  EXPECT_EQ(Finish(), DA_NET_EXIT_ABORT);
  EXPECT_FALSE(peer_->Wait().stop);
}

// ---- File mode ---------------------------------------------------------------------------

class RdaNetFile : public RdaNet {
 protected:
  std::string path() const { return dir_ / "stream"; }
  // The file: the blocks, each padded to `bufSize` bytes, then `tail` bytes.
  void WriteStream(const std::vector<std::string>& blocks, size_t bufSize, size_t tail = 0) {
    std::string bytes;
    for (const auto& b : blocks) {
      std::string buffer(bufSize, '\0');
      memcpy(buffer.data(), b.data(), b.size());
      bytes += buffer;
    }
    bytes += std::string(tail, 'z');
    vexa_test::WriteFile(path(), bytes);
  }
  vexa_test::TempDir dir_;
};

TEST_F(RdaNetFile, ServesTheBlocksInOrderAndStopsAtTheEnd) {
  struct Case {
    const char* blockSize;  // KZ2DABLOCKSIZE
    const char* blocks;     // KZ2DABLOCKSPERDA
    int bufSize;
    int bufNum;
    const char* ignored = nullptr;  // the setting reported as ignored (12/1032)
  };
  const Case cases[] = {
      {nullptr, nullptr, 8192, 32},
      {"4096", "33", 8192, 32, "KZ2DABLOCKSIZE=4096"},  // both out of range
      {"4096", "33", 8192, 32, "KZ2DABLOCKSPERDA=33"},
      {"16384", "2", 16384, 2},
      {"8192", "1", 8192, 1},
      {"8193", "1", 8192, 1, "KZ2DABLOCKSIZE=8193"},  // blocks off the 8-byte alignment
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.blockSize ? c.blockSize : "-") + " " + (c.blocks ? c.blocks : "-"));
    vexa_test::EnvGuard size("KZ2DABLOCKSIZE", c.blockSize);
    vexa_test::EnvGuard count("KZ2DABLOCKSPERDA", c.blocks);
    const std::vector<std::string> blocks = Blocks(5, uint32_t(c.bufSize));
    WriteStream(blocks, size_t(c.bufSize));
    StartChild("", -1, path());
    Listen();
    EXPECT_EQ(bufSize_, c.bufSize);
    EXPECT_EQ(bufNum_, c.bufNum);
    EXPECT_EQ(size_, c.bufNum * c.bufSize);
    EXPECT_EQ(section_, 0);
    EXPECT_EQ(bufOffset_, 0);
    // The first block comes before the agent says anything.
    ASSERT_TRUE(TakeAll(blocks, false));
    // The agent's exit as the reader does it: the last acknowledgement and the stop at once.
    Ack(lastId_);
    EXPECT_TRUE(Send({"6"}));
    EXPECT_EQ(Next().number, MSG_STOP);
    EXPECT_EQ(Finish(), DA_NET_EXIT_STOPPED);
    if (c.ignored) {
      EXPECT_TRUE(ChildReportedWith("[12:1032]", c.ignored));
    } else {
      EXPECT_FALSE(ChildReported("[12:1032]"));
    }
    EndChild();
  }
}

// The blocks a stream file says it was written in keep the rule of KZ2DABLOCKSIZE, or the
// file is refused before a block goes to the agent.
TEST_F(RdaNetFile, StreamWrittenInBlocksNoWriterMakesIsRefused) {
  for (const uint32_t written : {4096u, 12345u, 2u * 1048576u}) {
    SCOPED_TRACE(written);
    WriteStream(Blocks(2, written), written);
    StartChild("", -1, path());
    EXPECT_EQ(Next().number, -1) << "no MSG_LISTEN";
    EXPECT_EQ(Finish(), DA_NET_EXIT_CONNECT);
    EXPECT_TRUE(ChildReported(
        ("a block of " + std::to_string(written) + " bytes arrived for a buffer of 8192").c_str()));
    EndChild();
  }
}

TEST_F(RdaNetFile, EndOfTheFileIsAnnouncedOnceTheAgentHasTakenEveryBlock) {
  const std::vector<std::string> blocks = Blocks(3);
  WriteStream(blocks, 8192);
  StartChild("", -1, path());
  Listen();
  ASSERT_TRUE(TakeAll(blocks, false));
  Ack(lastId_);
  // The agent wants more: the child says the stream has no more blocks.
  EXPECT_EQ(Next().number, MSG_STOP);
  EXPECT_TRUE(Send({"1"}));  // the restore fails and aborts
  EXPECT_EQ(Finish(), DA_NET_EXIT_ABORT);
}

// Reads of at most 1000 bytes: blocks still arrive whole.
ssize_t ShortReads(int fd, void* buffer, size_t length) {
  return kz2FileSysDefault.read(fd, buffer, length < 1000 ? length : 1000);
}

// The third read of a block fails.
int reads = 0;
ssize_t FailThirdRead(int fd, void* buffer, size_t length) {
  if (++reads == 3) {
    errno = EIO;
    return -1;
  }
  return kz2FileSysDefault.read(fd, buffer, length);
}

TEST_F(RdaNetFile, ShortReadsStillGiveWholeBlocks) {
  kz2FileSys.read = ShortReads;  // the child inherits the table
  const std::vector<std::string> blocks = Blocks(4);
  WriteStream(blocks, 8192);
  StartChild("", -1, path());
  Listen();
  ASSERT_TRUE(TakeAll(blocks));
  EXPECT_EQ(Next().number, MSG_STOP);
  EXPECT_TRUE(Send({"6"}));
  EXPECT_EQ(Next().number, MSG_STOP);
  EXPECT_EQ(Finish(), DA_NET_EXIT_STOPPED);
}

TEST_F(RdaNetFile, ReadThatFailsOrEndsInsideABlockAbortsAfterTheWholeBlocks) {
  struct Case {
    bool failRead;
    size_t tail;
    const char* reported;
  };
  const Case cases[] = {
      {false, 100, "ends inside a block (100 of 8192 bytes)"},
      {true, 0, "[5] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    reads = 0;
    kz2FileSys.read = c.failRead ? FailThirdRead : kz2FileSysDefault.read;
    const std::vector<std::string> blocks = Blocks(c.failRead ? 4 : 2);
    WriteStream(blocks, 8192, c.tail);
    StartChild("", -1, path());
    Listen();
    const std::vector<std::string> whole(blocks.begin(), blocks.begin() + 2);
    ASSERT_TRUE(TakeAll(whole));
    EXPECT_EQ(Next().number, MSG_ABORT) << "never a shorter stream";
    EXPECT_TRUE(ChildReportedWith("[80:1028]", c.reported));
    EXPECT_TRUE(Send({"1"}));
    EXPECT_EQ(Finish(), DA_NET_EXIT_ABORT);
    EndChild();
  }
}

// The read behind the last block fails, but the agent stops with that block (its last
// acknowledgement and the stop in one write): the restore had what it needed, so the
// failure is never told.
TEST_F(RdaNetFile, FailureBehindTheBlocksTheAgentNeededIsNotTold) {
  reads = 0;
  kz2FileSys.read = FailThirdRead;  // the child inherits the table
  const std::vector<std::string> blocks = Blocks(4);
  WriteStream(blocks, 8192);
  StartChild("", -1, path());
  Listen();
  const std::vector<std::string> whole(blocks.begin(), blocks.begin() + 2);
  ASSERT_TRUE(TakeAll(whole, false));
  std::string packets;
  for (const Fields& f :
       {Fields{"24", std::to_string(kDaId), std::to_string(lastId_)}, Fields{"6"}}) {
    const std::string text = peerwire::Text(f);
    const uint32_t length = htonl(uint32_t(text.size()));
    packets.append(reinterpret_cast<const char*>(&length), 4).append(text);
  }
  ASSERT_EQ(IpcSendPackets(pipe_, packets.data(), int(packets.size())), int(packets.size()));
  EXPECT_EQ(Next().number, MSG_STOP);
  EXPECT_EQ(Finish(), DA_NET_EXIT_STOPPED);
  EXPECT_FALSE(ChildReported("[80:")) << "a failure that did not matter was told";
  EndChild();
}

TEST_F(RdaNetFile, AcknowledgementOfABufferNotAnnouncedEndsWithThree) {
  WriteStream(Blocks(2), 8192);
  StartChild("", -1, path());
  Listen();
  std::string block;
  const int id = TakeBlock(&block, 64);
  ASSERT_GE(id, 0);
  Ack(id + 5);  // a free buffer
  Msg m;
  do {
    m = Next();
  } while (m.number == MSG_DATA);
  EXPECT_EQ(m.number, -1);
  EXPECT_EQ(Finish(), DA_NET_EXIT_IPC);
  EXPECT_TRUE(ChildReported("was acknowledged but is not outstanding"));
}

TEST_F(RdaNetFile, MissingFileEndsWithTwo) {
  StartFailingChild("", -1, dir_ / "no/such/stream");
  EXPECT_EQ(Next().number, -1) << "no MSG_LISTEN";
  EXPECT_EQ(Finish(), DA_NET_EXIT_CONNECT);
  EXPECT_TRUE(ChildReported("[80:1004]"));
}

}  // namespace
