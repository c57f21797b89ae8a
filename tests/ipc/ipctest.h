// Helpers shared by the IPC library's tests: an initialised instance per test, socket
// pairs, raw packet writing and reading on the peer side, and the error context.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmn/erh.h"
#include "ipc/ipc.h"
#include "ipc/ipcsys.h"

namespace ipc_test {

inline void ClearError() { ErhClearErrorM("$Header: /src/tests/ipc/ipctest.h 1.1 $", __LINE__); }

// Every test starts with a fresh instance, a clear error context and the real OS seam.
class IpcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    IpcSysOpsReset();
    ClearError();
    ASSERT_EQ(IpcInit(), 0);
  }
  void TearDown() override {
    IpcExit();
    IpcSysOpsReset();
    for (int fd : peers_) close(fd);
    ClearError();
  }

  // A socket pair; one end attached as a handle, the other returned as a raw peer.
  int AttachPair(int* peer) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    *peer = sv[1];
    peers_.push_back(sv[1]);
    const int h = IpcAttachConnection(sv[0], sv[0]);
    EXPECT_GE(h, 0);
    return h;
  }

  // Forget a peer descriptor the test closed itself.
  void Forget(int fd) {
    for (int& p : peers_)
      if (p == fd) p = -1;
  }

  std::vector<int> peers_;
};

inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

inline std::string Word(uint32_t n) {
  const uint32_t net = htonl(n);
  return std::string(reinterpret_cast<const char*>(&net), 4);
}

inline void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = write(fd, data.data() + done, data.size() - done);
    ASSERT_GT(w, 0) << strerror(errno);
    done += size_t(w);
  }
}

// Reads exactly n bytes, or what arrives before the peer closes or 2 seconds pass.
inline std::string ReadN(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    char buf[65536];
    const size_t want = std::min(sizeof buf, n - out.size());
    const ssize_t got = read(fd, buf, want);
    if (got <= 0) break;
    out.append(buf, size_t(got));
  }
  return out;
}

// Bytes waiting on fd right now, without consuming them.
inline std::string Pending(int fd) {
  char buf[4096];
  const ssize_t got = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  return got > 0 ? std::string(buf, size_t(got)) : std::string();
}

}  // namespace ipc_test
