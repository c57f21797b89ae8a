// The data path of the buffer manager and record writer tests: the test media agent
// (fakema, direct shared memory) serving BmInit in this process, a tiny scripted media agent
// for what fakema does not do (wrong acknowledgements, reports of a child), the
// session-manager side of a socket pair, report capture, a reader of the big-endian blocks,
// and the check that no shared-memory segment of this process is left behind.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
#include "dacmn/peerwire.h"
#include "fakema.h"
#include "ipc/ipc.h"
#include "reportlog.h"
#include "testutil.h"

namespace bmtest {

using vexa_test::AllReports;
using vexa_test::CaptureConsole;
using vexa_test::CaptureReport;
using vexa_test::consoleTexts;
using vexa_test::Reported;
using vexa_test::reports;

// Big-endian words of the blocks as they left the agent.
inline uint32_t Be32(const std::string& s, size_t at) {
  const auto b = [&](size_t i) { return uint32_t(uint8_t(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}
inline uint16_t Be16(const std::string& s, size_t at) {
  return uint16_t((uint32_t(uint8_t(s[at])) << 8) | uint8_t(s[at + 1]));
}

// One record of a block: where it starts and its bytes.
struct Rec {
  size_t block = 0;
  size_t offset = 0;
  std::string bytes;
  uint32_t type() const { return Be32(bytes, 4); }
  uint32_t subType() const { return Be32(bytes, 8); }
  uint32_t seqNo() const { return Be32(bytes, 16); }
  uint32_t size() const { return Be32(bytes, 20); }
};

// The records of the kept blocks, walked by their sizes (the test's own reading).
inline std::vector<Rec> Records(const std::vector<std::string>& blocks) {
  std::vector<Rec> out;
  for (size_t b = 0; b < blocks.size(); ++b) {
    const std::string& blk = blocks[b];
    const uint32_t used = Be32(blk, 32);
    size_t at = 64;
    while (at + 32 <= used) {
      const uint32_t size = Be32(blk, at + 20);
      if (size < 32 || at + size > used) break;
      out.push_back({b, at, blk.substr(at, size)});
      at += (size + 7) & ~size_t(7);
    }
  }
  return out;
}

// A media agent on 127.0.0.1 with a segment of its own: it sends its geometry (or the
// given fields, where "K" stands for its key and "S" for its segment size), reads
// MSG_OPEN and answers the n-th announcement with the messages of script[n], all in one
// write; it keeps what the agent sent. It ends when the agent closes the connection.
class ScriptedMa {
 public:
  using Messages = std::vector<std::vector<std::string>>;
  ScriptedMa(int bufNum, int bufSize, std::vector<Messages> script,
             std::vector<std::string> fields = {})
      : script_(std::move(script)) {
    const int size = bufNum * bufSize + 16;
    for (int low = 0; low < 4096 && shmId_ < 0; ++low) {
      key_ = int(0x5B000000u | ((uint32_t(getpid()) & 0xFFFu) << 12) | uint32_t(low));
      shmId_ = shmget(key_t(key_), size_t(size), IPC_CREAT | IPC_EXCL | 0600);
    }
    if (fields.empty())
      fields = {"0", "K", "0", std::to_string(bufSize), std::to_string(bufNum), "S", "0"};
    geometry_ = {"10"};
    for (const std::string& f : fields)
      geometry_.push_back(f == "K" ? std::to_string(key_) : f == "S" ? std::to_string(size) : f);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedMa() {
    if (thread_.joinable()) thread_.join();
    if (shmId_ >= 0) shmctl(shmId_, IPC_RMID, nullptr);
  }
  int port() const { return listener_.port; }
  // Waits until the agent has closed the connection; then received() is complete.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Every payload the agent sent after the geometry, in order.
  const std::vector<std::string>& received() const { return received_; }

 private:
  void Serve() {
    const int fd = listener_.Accept();
    if (fd < 0) return;
    peerwire::SendMessage(fd, geometry_);
    std::string payload;
    size_t announced = 0;
    while (peerwire::ReadPayload(fd, &payload, 30000)) {
      received_.push_back(payload);
      const std::vector<std::string> f = peerwire::Fields(payload);
      if (f.empty() || f[0] != "24") continue;
      const size_t n = announced++;
      if (n >= script_.size()) continue;
      std::string bytes;
      for (const auto& m : script_[n]) {
        const std::string text = peerwire::Text(m);
        const uint32_t length = htonl(uint32_t(text.size()));
        bytes += std::string(reinterpret_cast<const char*>(&length), 4) + text;
      }
      peerwire::WriteAll(fd, bytes);
    }
    close(fd);
  }

  std::vector<Messages> script_;
  peerwire::Listener listener_;
  int key_ = -1;
  int shmId_ = -1;
  std::vector<std::string> geometry_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// Fixture: library state for the data path, the peer, the session-manager socket pair.
class DataPath : public ::testing::Test {
 protected:
  void SetUp() override {
    CmnSetProgname("BMTEST");
    ErhExit();
    ErhInit(ERH_LEVEL_WARNING);
    ErhSetReportLevel(ERH_LEVEL_WARNING);
    vexa_test::CaptureReports();
    NlsOpenCatalog();
    ASSERT_EQ(IpcInit(), 0);
    CmnFreeContextEx(pcmnMasterContext, CMN_CTX_BDA);
    CmnFreeContextEx(pcmnMasterContext, CMN_CTX_DACMN);
    segmentsBefore_ = vexa_test::ShmSegmentIds();
  }

  void TearDown() override {
    BmExit(1);
    if (peer_) {
      peer_->Stop();
      peer_->Wait();
      peer_.reset();
    }
    scripted_.reset();
    if (smPeer_ >= 0) close(smPeer_);
    smPeer_ = -1;
    IpcExit();
    ErhClearErrorM("test", __LINE__);
    ErhExit();
    EXPECT_EQ(vexa_test::ShmSegmentsCreatedBy(getpid(), segmentsBefore_), 0)
        << "a shared-memory segment was left";
  }

  // A session-manager connection: the agent's end as an IPC handle, ours in smPeer_.
  void ConnectSessionManager() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    smPeer_ = sv[1];
    smHandle_ = IpcAttachConnection(sv[0], sv[0]);
    ASSERT_GE(smHandle_, 0);
    mode_ = 1;
  }

  // Starts fakema with `o` and opens the data path to it; BmInit's result.
  int Open(fakema::Options o, const IVec* items = nullptr) {
    if (o.timeoutSeconds > 60) o.timeoutSeconds = 60;
    peer_ = std::make_unique<fakema::Peer>(o);
    std::string why;
    EXPECT_TRUE(peer_->Start(&why)) << why;
    return OpenPort(peer_->port(), items);
  }

  int OpenPort(int port, const IVec* items = nullptr) {
    return BmInit("BMTEST", nullptr, nullptr, nullptr, 0, mode_, smHandle_, smBuffer_, kDaId,
                  "127.0.0.1", port, nullptr, 0, 0, nullptr, nullptr, items);
  }

  // Ends the data path as an agent does after its last record and returns what the peer saw.
  fakema::Result Close() {
    EXPECT_EQ(BmExit(0), 1);
    fakema::Result r = peer_->Wait();
    peer_.reset();
    return r;
  }

  static constexpr int kDaId = 4711;
  vexa_test::EnvGuard direct_{"KZ2BDANET", "0"};
  std::unique_ptr<fakema::Peer> peer_;
  std::unique_ptr<ScriptedMa> scripted_;
  int mode_ = 0;
  int smHandle_ = -1;
  int smPeer_ = -1;
  char smBuffer_[DACMN_IPC_BUFSIZE] = {};
  std::set<long> segmentsBefore_;  // segments there when the test began
};

}  // namespace bmtest
