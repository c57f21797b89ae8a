// The IPC library's packet framing on receive (a 4-byte big-endian length, then the
// payload): fuzzed bytes arrive on a socket and are received packet by packet, the way
// the agents and network children receive from their peers, and every packet received
// must be exactly the next packet of the bytes sent. Each payload is then walked as a
// received message text within its size (DpStartView, as the data path does).
//
// Input: one byte of mode bits, one byte of buffer size, then the bytes on the wire.
// Mode 0x01: read-ahead on the handle (IpcSetReadAhead); 0x02: receive into a buffer of
// the caller (16 x the size byte + 1 bytes) instead of the handle's growing message;
// 0x04: peek at each packet before receiving it; 0x08: asynchronous receives
// (IpcReceiveAsync and the event wait) instead of synchronous ones.
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmn/strmsg.h"
#include "da/dacmn/datapath.h"
#include "fuzzutil.h"
#include "ipc/ipc.h"
#include "ipc/ipcwait.h"
#include "received.h"

namespace {

constexpr int kMaxPackets = 4096;

// The next packet of the bytes sent, as the framing defines it.
struct Expected {
  enum Kind { kPacket, kEnd, kTruncated } kind;
  uint32_t length = 0;
  std::string_view payload;
};

Expected NextPacket(std::string_view wire, size_t at) {
  if (at >= wire.size()) return {Expected::kEnd, 0, {}};
  if (wire.size() - at < 4) return {Expected::kTruncated, 0, {}};
  uint32_t n;
  memcpy(&n, wire.data() + at, 4);
  n = ntohl(n);
  if (wire.size() - at - 4 < n) return {Expected::kTruncated, n, {}};
  return {Expected::kPacket, n, wire.substr(at + 4, n)};
}

// Walks a received text within its size as the data path does.
void WalkMessage(char* text, size_t size) {
  StrMsg view;
  StrMsgInitL(&view);
  vexa_fuzz::WalkReceived(&view, text, size);
  StrMsgFreeL(&view);
}

// What a receive gave (n) against the packet expected: n > 0 must be that packet's payload;
// 0 and -1 are an end, an empty packet or a refusal the caller's limit explains. Returns
// whether receiving goes on.
bool Compare(int n, const char* got, const Expected& e, uint64_t limit) {
  if (n > 0) {
    if (e.kind != Expected::kPacket || uint32_t(n) != e.length ||
        memcmp(got, e.payload.data(), e.payload.size()) != 0)
      vexa_fuzz::Fail("a received packet is not the packet sent");
    return true;
  }
  if (n == 0) {
    if (e.kind == Expected::kPacket && e.length != 0)
      vexa_fuzz::Fail("a whole packet was taken for the end of the connection");
    return false;
  }
  if (e.kind == Expected::kPacket && e.length <= limit)
    vexa_fuzz::Fail("a whole packet within the limit was refused");
  return false;
}

// The bytes the library sends for `payloads` (IpcSendData on one end of a socket pair).
std::string Sent(const std::vector<std::string>& payloads) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) vexa_fuzz::Fail("socketpair");
  const int h = IpcAttachConnection(fds[1], fds[1]);
  if (h < 0) vexa_fuzz::Fail("cannot attach the connection");
  for (const std::string& p : payloads)
    if (IpcSendData(h, p.data(), int(p.size())) <= 0) vexa_fuzz::Fail("cannot send a seed");
  IpcCloseConnection(h);
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = recv(fds[0], buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
    bytes.append(buffer, size_t(n));
  close(fds[0]);
  return bytes;
}

void WriteSeeds() {
  const std::string small("10\0 1\0 2\0\0", 11);
  const std::string large = std::string("24\0 ", 4) + std::string(300, 'x') + std::string(2, '\0');
  const std::string many =
      Sent({small, large, small, std::string(252, 'a'), std::string(253, 'b')});
  const struct {
    const char* name;
    uint8_t mode;
    uint8_t size;
    std::string wire;
  } seeds[] = {
      {"small", 0x00, 0, Sent({small})},
      {"large", 0x00, 0, Sent({large})},
      {"many", 0x00, 0, many},
      {"many-read-ahead", 0x01, 0, many},
      {"many-caller-buffer", 0x02, 20, many},
      {"many-peek", 0x04, 0, many},
      {"many-async", 0x08, 0, many},
      {"many-async-read-ahead", 0x09, 0, many},
      {"many-async-caller-buffer", 0x0A, 20, many},
      {"empty-packet", 0x00, 0, Sent({small}) + std::string(4, '\0') + Sent({small})},
  };
  for (const auto& seed : seeds)
    vexa_fuzz::WriteSeed(seed.name, std::string(1, char(seed.mode)) + char(seed.size) + seed.wire);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::StartLibrary("VOLBACKUP");
  IpcInit();
  if (vexa_fuzz::SeedDir()) {
    WriteSeeds();
    exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const int bufferSize = 16 * data[1] + 1;
  const std::string_view wire(reinterpret_cast<const char*>(data + 2), size - 2);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    vexa_fuzz::Fail("cannot make a socket pair");
  int sndbuf = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  for (size_t done = 0; done < wire.size();) {
    const ssize_t n = send(fds[1], wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
    if (n <= 0) vexa_fuzz::Fail("cannot send the input");
    done += size_t(n);
  }
  shutdown(fds[1], SHUT_WR);

  const int h = IpcAttachConnection(fds[0], fds[0]);
  if (h < 0 || IpcSetAsyncDynBuf(h) != 0) vexa_fuzz::Fail("cannot attach the connection");
  if ((mode & 0x01) && IpcSetReadAhead(h) != 0) vexa_fuzz::Fail("cannot set read-ahead");
  const bool fixed = (mode & 0x02) != 0;
  const uint64_t limit = fixed ? uint64_t(bufferSize) : uint64_t(dynBufMax);
  std::vector<char> buffer(static_cast<size_t>(bufferSize));

  size_t at = 0;
  for (int i = 0; i < kMaxPackets; ++i) {
    const Expected e = NextPacket(wire, at);
    int n = -1;
    char* got = nullptr;
    size_t gotSize = 0;
    if (mode & 0x08) {
      if (IpcReceiveAsync(h, fixed ? buffer.data() : nullptr, fixed ? bufferSize : 0) != 0) {
        n = -1;
      } else {
        int ready = -1;
        for (int wait = 0; wait < 1000 && ready < 0; ++wait) {
          ready = IpcWaitForAsyncIpcEvent(1);
          if (ready < 0 && IpcGetLastIpcEvent() != IPC_TIMEOUT_EVENT) break;
        }
        const int event = ready == h ? IpcGetLastIpcHandleEvent(h) : -1;
        if (event == IPC_RECEIVED_EVENT) {
          n = IpcGetReceivePacketSize(h);
          got = fixed ? buffer.data() : StrMsgGetBufL(IpcGetReceiveStrMsg(h));
        } else {
          n = event == IPC_ERROR_EVENT ? 0 : -1;
        }
      }
    } else {
      if (mode & 0x04) {
        const int peeked = IpcPeekData(h, fixed ? buffer.data() : nullptr, fixed ? bufferSize : 0);
        // A failed peek leaves the connection where a caller closes it.
        if (!Compare(peeked,
                     peeked <= 0 ? nullptr
                     : fixed     ? buffer.data()
                                 : DpReceivedText(h, size_t(peeked), true, &gotSize),
                     e, limit))
          break;
      }
      n = IpcReceiveData(h, fixed ? buffer.data() : nullptr, fixed ? bufferSize : 0);
      if (n > 0) got = fixed ? buffer.data() : DpReceivedText(h, size_t(n), true, &gotSize);
    }
    if (!Compare(n, got, e, limit)) break;
    WalkMessage(got, size_t(n));
    at += 4 + e.length;
  }
  IpcCloseConnection(h);
  close(fds[1]);
  return 0;
}
