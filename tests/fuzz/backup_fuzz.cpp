// The backup block buffer manager (bdabuf) with the peers it meets: the harness is the
// local media agent (a TCP connection from BmInit, its protocol offer and geometry, the
// shared-memory ring it owns) or the network child (the pipe BmInit would fork it on,
// MSG_LISTEN), and the session manager; the input says what they send, one step each time
// the agent waits: acknowledgements in order, out of order, repeated or out of range,
// reports, console texts, unknown and malformed messages, stops, aborts and closed
// connections. The agent writes the input's records (BmAlloc, BmWrite), flushes (BmFlush)
// and ends its data path (BmExit). After its script the media agent acknowledges every
// block that is out, in the order it came, and the session manager stops the agent when
// it waits at its end; a wait after both have closed would be for ever, which stops the
// harness. Every block the agent announces must carry a block header that says so.
//
// Input: one byte of flags (0x01 through the network child, 0x02 with a session manager,
// 0x04 extra open items, 0x08 a protocol offer before the geometry, 0x10 the media agent's
// first message is the first script step's payload, 0x20 BmExit with code 1, 0x40 nothing
// listens where the media agent should: the agent's connection is refused), one byte of
// geometry (bits 0-4: 1 to 32 buffers; bits 5-6: 8,192 x 1, 2, 4 or 1/2 bytes per buffer;
// bit 7: an offset of 24 bytes into each buffer), one byte of record count R and R bytes of
// record sizes (32 + 40 x the byte, filled with the product's null record), then the script.
// Script steps (bit 0x80: the next step follows in the same wait):
//   0x00-0x3F ack that buffer id   0x40 n text: MSG_MSG      0x41 n text: MSG_CON
//   0x42 n text: MSG_MSGFMT         0x43 n bytes: a packet    0x44 MSG_STOP   0x45 MSG_ABORT
//   0x46 MSG_LISTEN                 0x47 b: number 100+b      0x48 b: ack id (int8_t)b x 3
//   0x49 MSG_DATA without an id     0x4A SM MSG_ABORT         0x4B SM MSG_STOP
//   0x4C b: SM number b             0x4D n bytes: SM packet   0x4E the data connection closes
//   0x4F the SM connection closes   0x50-0x7F ack every block that is out, in order
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "cmn/cmninit.h"
#include "cmn/strmsg.h"
#include "da/dacmn/bdabuf.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/netchild.h"
#include "dacmn/peerwire.h"
#include "fuzzutil.h"
#include "interfaces.h"
#include "ipc/ipc.h"
#include "ipc/ipcsys.h"
#include "kz2df/darecfmt.h"
#include "parse/avec.h"

namespace {

constexpr size_t kMostBuffers = 32;
constexpr size_t kLargestBuffer = 32768;

struct Peer {
  int fd = -1;          // the media agent's (or child's) end of the data connection
  int sm = -1;          // the session manager's end
  bool closed = false;  // both ends closed for writing
  int listener = -1;    // where BmInit connects to a local media agent
  int port = 0;
  std::string received;  // what the agent sent, not yet taken
  std::deque<int> out;   // buffers announced, in order, not acknowledged
  std::string_view script;
  bool firstSent = false;
  bool ended = false;
};
Peer peer;

int key = -1;
int segment = -1;
char* base = nullptr;
size_t capacity = 0;

// The ring's geometry of this input.
int32_t bufNum = 8, bufSize = 8192, bufOffset = 0;
uint8_t flags = 0;

void MakeSegment() {
  capacity = kMostBuffers * kLargestBuffer + 64;
  for (uint32_t low = 0; low < 256 && segment < 0; ++low) {
    key = int(0x7E000000u | ((uint32_t(getpid()) & 0xFFFFu) << 8) | low);
    segment = shmget(key_t(key), capacity, IPC_CREAT | IPC_EXCL | 0600);
  }
  if (segment < 0) vexa_fuzz::Fail("cannot create the segment", strerror(errno));
  void* const at = shmat(segment, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) vexa_fuzz::Fail("cannot attach the segment");
  base = static_cast<char*>(at);
}

// The media agent's port; a port held where nothing listens when the input says so (a
// connection to it is refused).
void Listen(bool listening) {
  peer.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (bind(peer.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (listening && listen(peer.listener, 8) != 0) ||
      getsockname(peer.listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    vexa_fuzz::Fail("cannot listen", strerror(errno));
  peer.port = ntohs(addr.sin_port);
}

void Send(int fd, const std::vector<std::string>& fields) {
  if (fd >= 0) peerwire::SendMessage(fd, fields);
}
void SendRaw(int fd, std::string_view payload) {
  if (fd >= 0) peerwire::SendPayload(fd, std::string(payload));
}

std::vector<std::string> Geometry() {
  // section, key, base, bufSize, bufNum, size, bufOffset
  return {"10",
          "0",
          std::to_string(key),
          "0x0",
          std::to_string(bufSize),
          std::to_string(bufNum),
          std::to_string(int64_t(bufNum) * bufSize + 16),
          std::to_string(bufOffset)};
}
std::vector<std::string> Listen6() {
  return {"10",
          std::to_string(key),
          std::to_string(int64_t(bufNum) * bufSize + 16),
          "0",
          std::to_string(bufNum),
          std::to_string(bufSize),
          std::to_string(bufOffset)};
}

uint8_t TakeByte() {
  if (peer.script.empty()) return 0;
  const uint8_t b = uint8_t(peer.script[0]);
  peer.script.remove_prefix(1);
  return b;
}
std::string_view TakeText() {
  if (peer.script.empty()) return {};
  const size_t n = std::min(size_t(uint8_t(peer.script[0])), peer.script.size() - 1);
  const std::string_view text = peer.script.substr(1, n);
  peer.script.remove_prefix(1 + n);
  return text;
}

// A block the agent announced: its header must say so.
void CheckBlock(int id) {
  if (id < 0 || id >= bufNum) vexa_fuzz::Fail("the agent announced a buffer outside its ring");
  const size_t at = size_t(id) * size_t(bufSize) + ((size_t(bufOffset) + 7) & ~size_t(7));
  DaBlockHeader hdr;
  memcpy(&hdr, base + at, sizeof hdr);
  NetHostBlkHeader(&hdr);
  if (hdr.magicCookie != DA_BLK_MAGIC || hdr.blkUsed > hdr.blkSize ||
      hdr.blkSize > uint32_t(bufSize))
    vexa_fuzz::Fail("the agent announced a block without a sound header");
}

// What the agent sent: announcements (MSG_DATA id) go out; the rest is dropped.
void TakeAgentMessages() {
  char buffer[65536];
  if (peer.fd >= 0)
    for (ssize_t n; (n = recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      peer.received.append(buffer, size_t(n));
  if (peer.sm >= 0)
    while (recv(peer.sm, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  size_t at = 0;
  while (peer.received.size() - at >= 4) {
    uint32_t length = 0;
    memcpy(&length, peer.received.data() + at, 4);
    length = ntohl(length);
    if (peer.received.size() - at - 4 < length) break;
    const std::vector<std::string> fields = peerwire::Fields(peer.received.substr(at + 4, length));
    at += 4 + length;
    if (fields.size() >= 2 && (fields[0] == "24" || fields[0] == "600")) {
      const int id = atoi(fields[1].c_str());
      CheckBlock(id);
      peer.out.push_back(id);
    }
  }
  peer.received.erase(0, at);
}

// The media agent's first message (direct mode), when the agent's connection has come.
bool Accept() {
  if (peer.fd >= 0 || peer.listener < 0) return false;
  const int fd = accept4(peer.listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  peer.fd = fd;
  const int big = 1 << 22;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  // Every message leaves at once: the agent must see all that was sent when it waits.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (flags & 0x10) {
    if (TakeByte() == 0x43) SendRaw(fd, TakeText());
  } else {
    if (flags & 0x08) Send(fd, {"267", "27", "100", "600", "A.01.00", "BMA", "2"});
    Send(fd, Geometry());
  }
  return true;
}

void Ack(int id) { Send(peer.fd, {"24", std::to_string(id)}); }

// One step of the script; true when the next follows in the same wait.
bool ScriptStep() {
  const uint8_t op = TakeByte();
  const uint8_t step = op & 0x7F;
  if (step < 0x40) {
    Ack(step);
  } else {
    switch (step) {
      case 0x40:
        Send(peer.fd, {"4", std::string(TakeText())});
        break;
      case 0x41:
        Send(peer.fd, {"9", std::string(TakeText())});
        break;
      case 0x42:
        Send(peer.fd, {"15", std::string(TakeText())});
        break;
      case 0x43:
        SendRaw(peer.fd, TakeText());
        break;
      case 0x44:
        Send(peer.fd, {"6"});
        break;
      case 0x45:
        Send(peer.fd, {"1"});
        break;
      case 0x46:
        Send(peer.fd, Listen6());
        break;
      case 0x47:
        Send(peer.fd, {std::to_string(100 + TakeByte())});
        break;
      case 0x48:
        Ack(int(int8_t(TakeByte())) * 3);
        break;
      case 0x49:
        Send(peer.fd, {"24"});
        break;
      case 0x4A:
        Send(peer.sm, {"1"});
        break;
      case 0x4B:
        Send(peer.sm, {"6"});
        break;
      case 0x4C:
        Send(peer.sm, {std::to_string(TakeByte())});
        break;
      case 0x4D:
        SendRaw(peer.sm, TakeText());
        break;
      case 0x4E:
        if (peer.fd >= 0) shutdown(peer.fd, SHUT_WR);
        break;
      case 0x4F:
        if (peer.sm >= 0) shutdown(peer.sm, SHUT_WR);
        break;
      default:
        while (!peer.out.empty()) {
          Ack(peer.out.front());
          peer.out.pop_front();
        }
        break;
    }
  }
  return (op & 0x80) != 0 && !peer.script.empty();
}

// The peers' next step in a wait of the agent; false when they have nothing left.
bool Act() {
  if (Accept()) return true;
  TakeAgentMessages();
  if (!peer.script.empty()) {
    while (ScriptStep()) {
    }
    return true;
  }
  if (!peer.out.empty()) {
    while (!peer.out.empty()) {
      Ack(peer.out.front());
      peer.out.pop_front();
    }
    return true;
  }
  if (!peer.ended) {
    peer.ended = true;
    if (peer.sm >= 0) {
      Send(peer.sm, {"6"});
      return true;
    }
  }
  if (peer.closed) return false;
  peer.closed = true;
  for (int fd : {peer.fd, peer.sm})
    if (fd >= 0) shutdown(fd, SHUT_WR);
  return true;
}

int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  for (;;) {
    const int ready = poll(fds, count, 0);
    if (ready != 0 || timeoutMs == 0) return ready;
    if (!Act()) vexa_fuzz::Fail("the buffer manager waits for ever");
  }
}

ssize_t Read(int fd, void* buffer, size_t count) {
  struct pollfd p = {fd, POLLIN, 0};
  if (!(fcntl(fd, F_GETFL) & O_NONBLOCK) && poll(&p, 1, 0) == 0) Poll(&p, 1, -1);
  return read(fd, buffer, count);
}

// The peers' ends of the last input go.
void EndPeers() {
  for (int fd : {peer.fd, peer.sm, peer.listener})
    if (fd >= 0) close(fd);
  peer = Peer{};
}

// Records: the product's null record of `size` bytes.
void WriteRecord(uint32_t size) {
  uint32_t granted = 0;
  void* const room = BmAlloc(size, size, &granted);
  if (!room) return;
  memset(room, DA_NULL_FILLER, size);
  auto* const hdr = static_cast<DaRecordHeader*>(room);
  hdr->magicCookie = DA_REC_MAGIC;
  hdr->recType = DA_REC_NULL;
  hdr->recSubType = DA_REC_SUBTYPE_PLAIN;
  hdr->recVersion = DA_REC_VERSION;
  hdr->recSeqNo = (*BmRecSeqNo())++;
  hdr->recSize = size;
  BmWrite(size);
}

void WriteSeeds() {
  const auto seed = [](const char* name, uint8_t flags, uint8_t geometry, size_t records,
                       uint8_t size, const std::string& script) {
    std::string bytes{char(flags), char(geometry), char(records)};
    bytes.append(records, char(size));
    vexa_fuzz::WriteSeed(name, bytes + script);
  };
  const std::string text = std::string("\x05hello", 6);
  seed("direct", 0x00, 0x07, 40, 50, "");
  seed("direct-session-manager", 0x02, 0x07, 40, 50, "");
  seed("direct-protocol-offer-items", 0x0C, 0x87, 10, 20, "");
  seed("network-child", 0x01, 0x07, 40, 50, "");
  seed("network-child-session-manager-exit-1", 0x23, 0x23, 30, 90, "");
  seed("acks-out-of-order", 0x00, 0x03, 30, 100, std::string("\x01\x00\x50", 3));
  seed("ack-repeated", 0x00, 0x03, 30, 100, std::string("\x80\x00\x50", 3));
  seed("ack-out-of-range", 0x00, 0x03, 30, 100, std::string("\x48\x30", 2));
  seed("messages", 0x00, 0x03, 30, 100,
       "\xc0" + text + "\xc1" + text + "\xc2" + text + "\xc3" + text + "\xc9\xc7\x01\x50");
  seed("stop", 0x02, 0x03, 30, 100, std::string("\x44", 1));
  seed("abort", 0x02, 0x03, 30, 100, std::string("\x45", 1));
  seed("listen", 0x00, 0x03, 30, 100, std::string("\x46\x50", 2));
  seed("closed", 0x02, 0x03, 30, 100, std::string("\x4e", 1));
  seed("session-manager-abort", 0x02, 0x03, 30, 100, std::string("\x4a", 1));
  seed("session-manager-unknown", 0x02, 0x03, 30, 100, std::string("\x4c\x21", 2));
  seed("session-manager-closed", 0x02, 0x03, 30, 100, std::string("\x4f\x50", 2));
  seed("record-too-large", 0x00, 0x07, 2, 255, "");
  seed("refused", 0x40, 0x07, 2, 10, "");
  seed("refused-session-manager", 0x42, 0x07, 2, 10, "");
  // The session manager aborts while the agent waits for the media agent's first message.
  seed("session-manager-abort-first", 0x12, 0x07, 2, 10, std::string("\x00\x4a", 2));
  seed("first-message-abort", 0x10, 0x07, 2, 10,
       std::string("\x43\x04"
                   "1\0\0\0",
                   6));
  seed("first-message-short-geometry", 0x10, 0x07, 2, 10,
       std::string("\x43\x06"
                   "10 1\0\0",
                   8));
}

}  // namespace

extern "C" {
// The network child is the harness: BmInit's fork becomes a socket pair.
int __wrap_KZ2_CreateBDANetIO(const char*, const char*, const char*, const char*, int) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int big = 1 << 22;
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  const int h = IpcAttachConnection(fds[0], fds[0]);
  if (h < 0) return 0;
  DacmnGetPtd()->maIpcHandle = h;
  peer.fd = fds[1];
  // The child's geometry comes after the agent's MSG_OPEN, in the agent's first wait.
  if (flags & 0x10) {
    if (TakeByte() == 0x43) SendRaw(peer.fd, TakeText());
  } else {
    Send(peer.fd, Listen6());
  }
  return 1;
}
// The child's end: its pipe is closed, as the agent closes it.
int __wrap_KZ2_ShutdownBDANetIO(void) {
  const int h = DacmnGetPtd()->maIpcHandle;
  if (h >= 0 && IpcGetEntry(h)) IpcCloseConnection(h);
  return 0;
}
}  // extern "C"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::StartLibrary("VOLBACKUP");
  IpcInit();
  if (vexa_fuzz::SeedDir()) {
    WriteSeeds();
    exit(0);
  }
  MakeSegment();
  if (const char* ranges = getenv("VEXA_FUZZ_DEBUG")) CmnSetLevels(ranges, -1);
  ipcSysOps.poll = Poll;
  ipcSysOps.read = Read;
  vexa_fuzz::UseFixedInterfaces();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  if (size < 3) return 0;
  flags = data[0];
  const uint8_t g = data[1];
  bufNum = 1 + (g & 0x1F);
  static const int32_t kSizes[] = {8192, 16384, 32768, 4096};
  bufSize = kSizes[(g >> 5) & 3];
  bufOffset = (g & 0x80) ? 24 : 0;
  const size_t records = data[2];
  if (size < 3 + records) return 0;
  const uint8_t* const sizes = data + 3;
  peer.script =
      std::string_view(reinterpret_cast<const char*>(data + 3 + records), size - 3 - records);

  static char smBuffer[DACMN_IPC_BUFSIZE];
  int smHandle = -1;
  if (flags & 0x02) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) vexa_fuzz::Fail("socketpair");
    peer.sm = fds[1];
    smHandle = IpcAttachConnection(fds[0], fds[0]);
  }
  // The media agent is on this host; KZ2BDANET puts the network child in between.
  const bool netIO = flags & 0x01;
  setenv("KZ2BDANET", netIO ? "1" : "0", 1);
  if (!netIO) Listen(!(flags & 0x40));
  IVec items;
  const bool withItems = flags & 0x04;
  if (withItems) {
    IVecInit(&items, 4, 64, nullptr);
    const char* const texts[] = {"item-one", "", "item-three"};
    for (const char* t : texts) IVecAdd(&items, t, int32_t(strlen(t) + 1));
  }
  DacmnPtd* const dc = DacmnGetPtd();
  dc->reconnectPort = 0;
  const int opened = BmInit("VOLBACKUP", "", "", "", 0, smHandle >= 0 ? 1 : 0, smHandle,
                            smHandle >= 0 ? smBuffer : nullptr, 4711, "127.0.0.1", peer.port,
                            nullptr, 0, 0, nullptr, nullptr, withItems ? &items : nullptr);
  int flushed = -1;
  if (opened == 1) {
    for (size_t i = 0; i < records; ++i) WriteRecord(32 + 40 * uint32_t(sizes[i]));
    flushed = BmFlush();
  }
  const int exited = BmExit((flags & 0x20) ? 1 : 0);
  if (getenv("VEXA_FUZZ_TRACE"))
    fprintf(stderr, "backup: BmInit %d, BmFlush %d, BmExit %d, blocks %u\n", opened, flushed,
            exited, BdaGetPtd()->blkSeqNo);
  if (dc->maIpcHandle >= 0 && IpcGetEntry(dc->maIpcHandle)) IpcCloseConnection(dc->maIpcHandle);
  dc->maIpcHandle = -1;
  if (smHandle >= 0 && IpcGetEntry(smHandle)) IpcCloseConnection(smHandle);
  if (withItems) IVecFree(&items);
  EndPeers();
  return 0;
}
