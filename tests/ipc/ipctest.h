// Helpers shared by the IPC library's tests: an initialised instance per test, socket
// pairs, raw packet writing and reading on the peer side, the error context, and a stream
// of packets with a read that cuts it at a chosen byte.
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

// A stream of packets of assorted lengths (empty, small, the largest small one, large
// ones, one larger than the read-ahead) and the payloads it carries.
struct PacketStream {
  std::vector<std::string> payloads;
  std::string bytes;
  PacketStream() {
    for (const size_t n : {3, 0, 1, 252, 253, 17, 5000, 2}) {
      payloads.push_back(Pattern(n));
      bytes += Word(uint32_t(n)) + payloads.back();
    }
  }
};

// A read member of ipcSysOps whose reads never cross byte `cutAt` of what the handle reads:
// the stream arrives cut there, whatever the reader asks for.
inline size_t readPosition = 0;
inline size_t cutAt = 0;
inline ssize_t ReadCutOnce(int fd, void* buf, size_t count) {
  if (readPosition < cutAt) count = std::min(count, cutAt - readPosition);
  const ssize_t got = ::read(fd, buf, count);
  if (got > 0) readPosition += size_t(got);
  return got;
}

}  // namespace ipc_test
