// The session manager's end of an agent's controller connection for the status tests of
// the backup and the restore agent: a socket pair whose other end the agent writes to (as
// an ipc connection the test attaches), and every message waiting on this end read back
// with the fake session manager's own wire parser.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fakesm.h"
#include "ipc/ipc.h"

namespace status_test {

class StatusPeer {
 public:
  StatusPeer() = default;
  StatusPeer(const StatusPeer&) = delete;
  StatusPeer& operator=(const StatusPeer&) = delete;
  ~StatusPeer() { Close(); }

  // Makes the pair; the agent's end becomes the ipc connection *handle (the caller closes
  // it), this end reads without blocking.
  void Open(int* handle) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peerFd_ = sv[1];
    *handle = IpcAttachConnection(sv[0], sv[0]);
    ASSERT_GE(*handle, 0);
    fcntl(peerFd_, F_SETFL, O_NONBLOCK);
  }

  // Closes this end: what the agent sends then fails.
  void Close() {
    if (peerFd_ >= 0) close(peerFd_);
    peerFd_ = -1;
  }

  // Every message waiting on this end: 4-byte big-endian length, payload.
  std::vector<fakesm::Message> Received() {
    std::vector<fakesm::Message> out;
    std::string data;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(peerFd_, chunk, sizeof chunk);
      if (n <= 0) break;
      data.append(chunk, static_cast<size_t>(n));
    }
    size_t pos = 0;
    while (data.size() - pos >= 4) {
      uint32_t be = 0;
      memcpy(&be, data.data() + pos, 4);
      const size_t len = ntohl(be);
      EXPECT_LE(pos + 4 + len, data.size());
      if (pos + 4 + len > data.size()) break;
      fakesm::Message m;
      std::string why;
      EXPECT_TRUE(fakesm::ParsePayload(data.substr(pos + 4, len), &m, &why)) << why;
      out.push_back(m);
      pos += 4 + len;
    }
    EXPECT_EQ(pos, data.size());
    return out;
  }

 private:
  int peerFd_ = -1;
};

// How reports of each level move the highest level, the warning and error counts and the
// status sent at once, one step after the other from a status just sent.
struct LevelStep {
  int level;
  int sent;
  int maxLevel;
  int warnings;
  int errors;
};
inline constexpr LevelStep kLevelSteps[] = {
    {0, 0, 0, 1, 0},  // a warning does not exceed the initial level
    {2, 1, 2, 1, 1}, {1, 0, 2, 1, 2},
    {2, 0, 2, 1, 3}, {4, 0, 2, 1, 3},  // normal messages never count
    {3, 1, 3, 1, 4}, {-1, 0, 3, 1, 4},
};

}  // namespace status_test
