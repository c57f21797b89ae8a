// The network children of the backup and the restore agent (NetMain, NetMainFile, RNetMain,
// RNetMainFile) in this process, between the harness as the agent on their pipe (a socket
// pair) and as the media agent on the other end of their TCP connection (a listener of the
// harness), with the ring in a segment of the media agent (local) or of the child (remote).
// The peers act in the child's waits: first the input's script, one step each wait, then
// as well-behaved peers do (the backup: the agent fills and announces its buffers, the media
// agent acknowledges them; the restore: the media agent announces blocks, the agent
// acknowledges them), until the agent stops the child. The child's end (BdaNetExit,
// RdaNetExit) comes back to the harness; the child's clock runs only in its waits and
// pauses, so probes, time-outs and reconnection windows come at once.
//
// Input: one byte of flags (0x01 the restore's child, else the backup's; 0x02 file mode;
// 0x04 the media agent is remote (the child's own segment), else local; 0x08 the backup
// child reconnects to the media agent; 0x10 the script's next step makes the media agent's
// first message on each connection (0x60 n bytes: that packet; another step is passed over
// and the geometry goes) and its answer to a reconnected child's MSG_DAMA_RECONNECT when
// that step is 0x60 (the packet) or 0x68 (no answer: the wait times out); 0x20 a protocol
// offer before the geometry; 0x40 nothing listens for the media agent once the child's
// first connection is taken: reconnections are refused), one byte of geometry
// (bits 0-4: 1 to 32 buffers; bits 5-6: 8,192 x 1, 2, 4 or 1/2 bytes; bit 7: buffers 24
// bytes into the ring's sections), one byte of blocks the peers move before the agent stops,
// one byte of script length and the script, then (restore file mode) the stream file.
// Script steps (bit 0x80: the next step follows in the same wait):
//   agent:  0x00-0x3F MSG_DATA of that id   0x40 MSG_OPEN   0x41 MSG_STOP   0x42 MSG_ABORT
//           0x43 MSG_CLOSE   0x44 n bytes: a packet   0x45 b: number 100+b   0x46 it closes
//   media agent: 0x50-0x5F MSG_DATA of id 0-15   0x60 n bytes: a packet   0x61 MSG_ABORT
//           0x62 it closes   0x63 MSG_LISTEN   0x64 a b: MSG_MA_BUFFER_STATE a, b
//           0x65 b: number 100+b   0x66 b: MSG_DATA of id (int8_t)b x 3   0x67 MSG_STOP
//   0x68 the wait times out (a timed one)   0x69 the media agent's connection is reset
//   0x6A-0x7F nothing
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

#include "cmn/erh.h"
#include "da/dacmn/bdanet.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/datapath.h"
#include "da/dacmn/netchild.h"
#include "da/dacmn/rdanet.h"
#include "dacmn/peerwire.h"
#include "fuzzutil.h"
#include "interfaces.h"
#include "ipc/ipc.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcsys.h"

namespace {

using vexa_fuzz::AgentExit;

constexpr int kDaId = 4711;
constexpr size_t kMostBuffers = 32;
constexpr size_t kLargestBuffer = 32768;

int64_t clockUs = 1'000'000'000'000;

// One end of a connection the harness plays, with what came from the child.
struct End {
  int fd = -1;
  std::string received;
  bool closed = false;
  void Close() {
    if (fd >= 0 && !closed) shutdown(fd, SHUT_WR);
    closed = true;
  }
  // The payloads of the whole packets that came.
  std::vector<std::string> Take() {
    char buffer[65536];
    if (fd >= 0)
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        received.append(buffer, size_t(n));
    std::vector<std::string> packets;
    size_t at = 0;
    while (received.size() - at >= 4) {
      uint32_t length = 0;
      memcpy(&length, received.data() + at, 4);
      length = ntohl(length);
      if (received.size() - at - 4 < length) break;
      packets.push_back(received.substr(at + 4, length));
      at += 4 + length;
    }
    received.erase(0, at);
    return packets;
  }
  void Send(const std::vector<std::string>& fields) {
    if (fd >= 0 && !closed) peerwire::SendMessage(fd, fields);
  }
  void SendRaw(std::string_view payload) {
    if (fd >= 0 && !closed) peerwire::SendPayload(fd, std::string(payload));
  }
};

struct Run {
  bool restore = false;
  bool fileMode = false;
  bool remote = false;
  uint8_t flags = 0;
  int32_t bufNum = 8, bufSize = 8192, bufOffset = 0;
  int blocks = 0;  // to move before the agent stops
  std::string_view script;
  End agent;  // the harness as the agent, on the child's pipe
  End ma;     // the harness as the media agent
  int listener = -1;
  int port = 0;
  bool listenSeen = false;    // the child's MSG_LISTEN reached the agent
  std::deque<int> agentFree;  // backup: buffers the agent may fill
  std::deque<int> maHas;      // backup: headers the media agent got; restore: buffers it has
  std::deque<int> agentHas;   // restore: announced blocks the agent holds
  bool skipData = false;      // backup remote: the next packet to the MA is a buffer's bytes
  int moved = 0;              // blocks announced by the agent (backup) or the MA (restore)
  bool stopSent = false;
  int idleWaits = 0;
};
Run run;

int key = -1;
int segment = -1;

void MakeSegment() {
  const size_t capacity = kMostBuffers * kLargestBuffer + 64;
  for (uint32_t low = 0; low < 256 && segment < 0; ++low) {
    key = int(0x7D000000u | ((uint32_t(getpid()) & 0xFFFFu) << 8) | low);
    segment = shmget(key_t(key), capacity, IPC_CREAT | IPC_EXCL | 0600);
  }
  if (segment < 0) vexa_fuzz::Fail("cannot create the segment", strerror(errno));
  if (shmat(segment, nullptr, 0) == reinterpret_cast<void*>(-1))
    vexa_fuzz::Fail("cannot attach the segment");
}

// A TCP socket that may take a port still in TIME_WAIT, and the loopback address on `port`.
int LoopbackSocket(uint16_t port, struct sockaddr_in* addr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  *addr = {};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr->sin_port = htons(port);
  return fd;
}

void Listen() {
  struct sockaddr_in addr;
  run.listener = LoopbackSocket(0, &addr);
  socklen_t length = sizeof addr;
  if (bind(run.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(run.listener, 8) != 0 ||
      getsockname(run.listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    vexa_fuzz::Fail("cannot listen", strerror(errno));
  run.port = ntohs(addr.sin_port);
}

// The media agent's port stays held, but nothing listens on it any more: a connection to it
// is refused.
void StopListening() {
  close(run.listener);
  struct sockaddr_in addr;
  run.listener = LoopbackSocket(uint16_t(run.port), &addr);
  if (bind(run.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(run.listener);  // the port is free: a connection to it is refused as well
    run.listener = -1;
  }
}

std::vector<std::string> Geometry() {
  // section, key, base, bufSize, bufNum, size, bufOffset
  return {"10",
          "0",
          std::to_string(key),
          "0",
          std::to_string(run.bufSize),
          std::to_string(run.bufNum),
          std::to_string(int64_t(run.bufNum) * run.bufSize + 16),
          std::to_string(run.bufOffset)};
}

uint8_t TakeByte() {
  if (run.script.empty()) return 0;
  const uint8_t b = uint8_t(run.script[0]);
  run.script.remove_prefix(1);
  return b;
}
std::string_view TakeText() {
  if (run.script.empty()) return {};
  const size_t n = std::min(size_t(uint8_t(run.script[0])), run.script.size() - 1);
  const std::string_view text = run.script.substr(1, n);
  run.script.remove_prefix(1 + n);
  return text;
}

// The media agent's side of a new connection from the child (a first one or a
// reconnection): its first messages.
bool Accept() {
  if (run.listener < 0) return false;
  const int fd = accept4(run.listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  if (run.flags & 0x40) StopListening();
  if (run.ma.fd >= 0) close(run.ma.fd);
  run.ma = End{};
  run.ma.fd = fd;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int big = 1 << 22;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  // A reconnected child gets the geometry alone (MSG_LISTEN); a new one may negotiate first.
  if ((run.flags & 0x10) && TakeByte() == 0x60) {
    run.ma.SendRaw(TakeText());
  } else {
    if ((run.flags & 0x20) && !run.listenSeen)
      run.ma.Send({"267", "27", "100", "600", "A.01.00", "BMA", "2"});
    run.ma.Send(Geometry());
  }
  run.maHas.clear();
  if (run.restore)
    for (int id = 0; id < run.bufNum; ++id) run.maHas.push_back(id);
  return true;
}

// What the child sent to the agent and to the media agent.
void TakeChildMessages() {
  for (const std::string& p : run.agent.Take()) {
    const std::vector<std::string> f = peerwire::Fields(p);
    if (f.empty()) continue;
    static const bool shown = getenv("VEXA_FUZZ_TRACE") != nullptr;
    if (shown && f[0] != "24") {
      std::string text = p;
      DpFlatten(text.data(), text.size());
      vexa_fuzz::FormatAndDropReport(text.c_str());
    }
    if (f[0] == "10") {
      run.listenSeen = true;
      if (!run.restore && run.agentFree.empty())
        for (int id = 0; id < run.bufNum; ++id) run.agentFree.push_back(id);
    } else if (f[0] == "24" && f.size() >= 2) {
      const int id = atoi(f[1].c_str());
      if (run.restore)
        run.agentHas.push_back(id);
      else
        run.agentFree.push_back(id);
    }
  }
  for (const std::string& p : run.ma.Take()) {
    if (run.skipData) {
      run.skipData = false;
      continue;
    }
    const std::vector<std::string> f = peerwire::Fields(p);
    if (f.empty()) continue;
    if (f[0] == "24" && f.size() >= 2) {
      if (run.restore) {
        if (f.size() >= 3) run.maHas.push_back(atoi(f[2].c_str()));
      } else {
        run.maHas.push_back(atoi(f[1].c_str()));
        run.skipData = run.remote;
      }
    } else if (f[0] == "1051") {
      // A reconnected child: the media agent's counters (nothing lost), or what the script
      // answers.
      const uint8_t next = run.script.empty() ? 0 : uint8_t(run.script[0]);
      if ((run.flags & 0x10) && next == 0x60) {
        TakeByte();
        run.ma.SendRaw(TakeText());
      } else if (!((run.flags & 0x10) && next == 0x68)) {
        run.ma.Send({"1052", "0", "0"});
      }
    }
  }
}

// A step of the script; true when the next follows in the same wait, or when a timed wait
// is to time out (*timeOut).
bool ScriptStep(bool* timeOut) {
  const uint8_t op = TakeByte();
  const uint8_t step = op & 0x7F;
  if (step < 0x40) {
    if (run.restore)
      run.agent.Send({"24", std::to_string(kDaId), std::to_string(step)});
    else
      run.agent.Send({"24", std::to_string(step)});
  } else if (step >= 0x50 && step < 0x60) {
    const int id = step & 0x0F;
    if (run.restore) {
      run.ma.Send({"24", std::to_string(id)});
      if (run.remote) run.ma.SendRaw(std::string(size_t(run.bufSize), 'b'));
    } else {
      run.ma.Send({"24", std::to_string(id)});
    }
  } else {
    switch (step) {
      case 0x40:
        run.agent.Send({"27", std::to_string(kDaId)});
        break;
      case 0x41:
        run.agent.Send({"6"});
        break;
      case 0x42:
        run.agent.Send({"1"});
        break;
      case 0x43:
        run.agent.Send({"28"});
        break;
      case 0x44:
        run.agent.SendRaw(TakeText());
        break;
      case 0x45:
        run.agent.Send({std::to_string(100 + TakeByte())});
        break;
      case 0x46:
        run.agent.Close();
        break;
      case 0x60:
        run.ma.SendRaw(TakeText());
        break;
      case 0x61:
        run.ma.Send({"1"});
        break;
      case 0x62:
        run.ma.Close();
        break;
      case 0x63:
        run.ma.Send(Geometry());
        break;
      case 0x64: {
        const uint8_t a = TakeByte();
        const uint8_t b = TakeByte();
        run.ma.Send({"1052", std::to_string(a), std::to_string(b)});
        break;
      }
      case 0x65:
        run.ma.Send({std::to_string(100 + TakeByte())});
        break;
      case 0x66:
        run.ma.Send({"24", std::to_string(int(int8_t(TakeByte())) * 3)});
        break;
      case 0x67:
        run.ma.Send({"6"});
        break;
      case 0x68:
        *timeOut = true;
        break;
      case 0x69:
        // The connection is reset (not closed in order): a network failure for the child.
        if (run.ma.fd >= 0) {
          const struct linger reset = {1, 0};
          setsockopt(run.ma.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          close(run.ma.fd);
          run.ma.fd = -1;
        }
        break;
      default:
        break;
    }
  }
  return (op & 0x80) != 0 && !run.script.empty();
}

// The well-behaved peers' next move; false when there is none.
bool Behave() {
  bool acted = false;
  if (!run.restore) {
    // The media agent acknowledges what it got; the agent announces its filled buffers.
    while (!run.maHas.empty()) {
      run.ma.Send({"24", std::to_string(run.maHas.front())});
      run.maHas.pop_front();
      acted = true;
    }
    while (run.listenSeen && run.moved < run.blocks && !run.agentFree.empty()) {
      run.agent.Send({"24", std::to_string(run.agentFree.front())});
      run.agentFree.pop_front();
      ++run.moved;
      acted = true;
    }
    if (!acted && run.moved >= run.blocks && !run.stopSent && run.listenSeen &&
        int(run.agentFree.size()) >= run.bufNum) {
      run.agent.Send({"6"});
      run.stopSent = true;
      acted = true;
    }
  } else {
    // The agent acknowledges what it got; the media agent announces blocks.
    while (!run.agentHas.empty()) {
      run.agent.Send({"24", std::to_string(kDaId), std::to_string(run.agentHas.front())});
      run.agentHas.pop_front();
      acted = true;
    }
    while (!run.fileMode && run.listenSeen && run.moved < run.blocks && !run.maHas.empty()) {
      const int id = run.maHas.front();
      run.maHas.pop_front();
      run.ma.Send({"24", std::to_string(id)});
      if (run.remote) run.ma.SendRaw(std::string(size_t(run.bufSize), 'b'));
      ++run.moved;
      acted = true;
    }
    if (!acted && !run.stopSent && run.listenSeen && (run.fileMode || run.moved >= run.blocks)) {
      run.agent.Send({"6"});
      run.stopSent = true;
      acted = true;
    }
  }
  return acted;
}

// The peers' next step in a wait of the child: -1 nothing left, 0 acted, 1 the (timed)
// wait times out.
int Act(bool timed) {
  if (Accept()) return 0;
  TakeChildMessages();
  if (!run.script.empty()) {
    bool timeOut = false;
    while (ScriptStep(&timeOut)) {
    }
    return timeOut && timed ? 1 : 0;
  }
  if (Behave()) {
    run.idleWaits = 0;
    return 0;
  }
  if (timed && run.idleWaits++ < 2) return 1;
  if (!run.agent.closed) {
    run.agent.Close();
    return 0;
  }
  if (!run.ma.closed && run.ma.fd >= 0) {
    run.ma.Close();
    return 0;
  }
  return -1;
}

// A look that does not wait (the data path's look-ahead spins on them) takes 10 us of the
// child's clock, so that a look ends as it does in real time.
constexpr int64_t kLookUs = 10;

int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  for (;;) {
    const int ready = poll(fds, count, 0);
    if (timeoutMs == 0) clockUs += kLookUs;
    if (ready != 0 || timeoutMs == 0) return ready;
    const int step = Act(timeoutMs > 0);
    if (step == 1) {
      clockUs += int64_t(timeoutMs) * 1000;
      return 0;
    }
    if (step < 0) {
      if (timeoutMs > 0) {
        clockUs += int64_t(timeoutMs) * 1000;
        return 0;
      }
      vexa_fuzz::Fail("the network child waits for ever");
    }
  }
}

ssize_t Read(int fd, void* buffer, size_t count) {
  struct pollfd p = {fd, POLLIN, 0};
  if (!(fcntl(fd, F_GETFL) & O_NONBLOCK) && poll(&p, 1, 0) == 0) Poll(&p, 1, -1);
  return read(fd, buffer, count);
}

void SleepMs(long ms) { clockUs += int64_t(ms) * 1000; }

void WriteSeeds(const std::string& stream) {
  const auto seed = [](const char* name, uint8_t flags, uint8_t geometry, uint8_t blocks,
                       const std::string& script, const std::string& tail = "") {
    vexa_fuzz::WriteSeed(
        name, std::string{char(flags), char(geometry), char(blocks), char(script.size())} + script +
                  tail);
  };
  const std::string none;
  seed("backup-local", 0x00, 0x07, 20, none);
  seed("backup-remote", 0x04, 0x27, 20, none);
  seed("backup-remote-offer-offset", 0x24, 0x87, 12, none);
  seed("backup-file", 0x02, 0x07, 20, none);
  seed("restore-local", 0x01, 0x07, 20, none);
  seed("restore-remote", 0x05, 0x27, 20, none);
  seed("restore-file", 0x03, 0x07, 20, none, stream);
  seed("restore-file-short", 0x03, 0x07, 20, none, stream.substr(0, stream.size() - 100));
  seed("backup-probe-then-wrong-ack", 0x04, 0x03, 6, std::string("\xe8\xe8\x66\x20", 4));
  seed("backup-ma-abort", 0x04, 0x03, 6, std::string("\x00\x61", 2));
  seed("backup-ma-closes-reconnect", 0x0C, 0x03, 6, std::string("\x00\x01\x62", 3));
  seed("backup-ma-closes-no-reconnect", 0x04, 0x03, 6, std::string("\x00\x62", 2));
  seed("backup-reset-reconnect", 0x0C, 0x03, 6, std::string("\x00\x01\x69", 3));
  seed("backup-reset-reconnect-state", 0x0C, 0x03, 6,
       std::string("\x00\x01\x69\x63\x64\x03\x01", 7));
  seed("backup-reset-no-reconnect", 0x04, 0x03, 6, std::string("\x00\x69", 2));
  seed("backup-reconnect-refused", 0x4C, 0x03, 6, std::string("\x00\x01\x69", 3));
  // A reconnected child meets a media agent that answers wrongly: its first message
  // (after "\x00\x01\x69": the agent announces two buffers, the connection is reset), or
  // its answer to MSG_DAMA_RECONNECT (after "\x00": the geometry as before).
  const auto packet = [](const std::vector<std::string>& fields) {
    const std::string text = peerwire::Text(fields);
    return "\x60" + std::string(1, char(text.size())) + text;
  };
  const std::string lost = std::string("\x00\x00\x01\x69", 4);
  seed("backup-reconnect-abort", 0x1C, 0x03, 6, lost + packet({"1"}));
  seed("backup-reconnect-listen-unreadable", 0x1C, 0x03, 6, lost + packet({"10", "0", "x"}));
  seed("backup-reconnect-geometry-changed", 0x1C, 0x03, 6,
       lost + packet({"10", "0", "1", "0", "8192", "5", "40976", "0"}));
  seed("backup-reconnect-state-abort", 0x1C, 0x03, 6, lost + '\x00' + packet({"1"}));
  seed("backup-reconnect-state-unreadable", 0x1C, 0x03, 6, lost + '\x00' + packet({"1052", "x"}));
  seed("backup-reconnect-state-outside", 0x1C, 0x03, 6,
       lost + '\x00' + packet({"1052", "99", "0"}));
  seed("backup-reconnect-state-silent", 0x1C, 0x03, 6, lost + "\x00\x68");
  seed("backup-agent-stop-abort", 0x00, 0x03, 6, std::string("\x41\x42", 2));
  seed("backup-agent-unknown-raw-close", 0x00, 0x03, 6,
       std::string("\xc5\x07\xc4\x03"
                   "6\0\0"
                   "\x46",
                   8));
  seed("backup-agent-bad-id", 0x04, 0x03, 6, std::string("\x3f", 1));
  seed("restore-reopen", 0x05, 0x03, 6, std::string("\x43\x40", 2));
  seed("restore-announce-twice", 0x05, 0x03, 6, std::string("\xd0\x50", 2));
  seed("restore-ma-wrong", 0x05, 0x03, 6, std::string("\xe6\x20\xe5\x01\x67", 5));
  seed("restore-agent-acks-not-held", 0x01, 0x03, 6, std::string("\x05", 1));
  seed("restore-ma-closes", 0x05, 0x03, 6, std::string("\x50\x62", 2));
  seed("first-message-abort", 0x10, 0x03, 4,
       std::string("\x60\x04"
                   "1\0\0\0",
                   6));
  seed("restore-first-message-abort", 0x11, 0x03, 4,
       std::string("\x60\x04"
                   "1\0\0\0",
                   6));
}

}  // namespace

extern "C" {
[[noreturn]] void __wrap_BdaNetExit(int code) { throw AgentExit{code}; }
[[noreturn]] void __wrap_RdaNetExit(int code) { throw AgentExit{code}; }
// DpNowUs() (a C++ function: its mangled name).
int64_t __wrap__Z7DpNowUsv(void) { return clockUs; }
int64_t __wrap_IpcSysNowMs(void) { return clockUs / 1000; }
int __wrap_CmnSleep(long milliseconds) {
  clockUs += int64_t(milliseconds) * 1000;
  return 0;
}
}  // extern "C"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::StartLibrary("BDA-NET");
  IpcInit();
  if (vexa_fuzz::SeedDir()) {
    // A stream file of the restore harness's seeds (a backup of this machine's make-seeds).
    std::string stream =
        vexa_fuzz::ReadWhole(std::string(getenv("VEXA_FUZZ_SEEDS")) + "/../restore/plain");
    WriteSeeds(stream.size() > 4 ? stream.substr(4) : std::string());
    exit(0);
  }
  MakeSegment();
  ipcSysOps.poll = Poll;
  ipcSysOps.read = Read;
  ipcSysOps.sleepMs = SleepMs;
  vexa_fuzz::UseFixedInterfaces();
  setenv("KZ2RECONNECT_RETRY", "60", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  if (size < 4 || size - 4 < data[3]) return 0;
  run = Run{};
  run.flags = data[0];
  run.restore = data[0] & 0x01;
  run.fileMode = data[0] & 0x02;
  run.remote = (data[0] & 0x04) || run.fileMode;
  const uint8_t g = data[1];
  run.bufNum = 1 + (g & 0x1F);
  static const int32_t kSizes[] = {8192, 16384, 32768, 4096};
  run.bufSize = kSizes[(g >> 5) & 3];
  run.bufOffset = (g & 0x80) ? 24 : 0;
  run.blocks = data[2];
  run.script = std::string_view(reinterpret_cast<const char*>(data + 4), data[3]);
  const std::string_view file(reinterpret_cast<const char*>(data + 4 + data[3]),
                              size - 4 - data[3]);

  // The child's pipe: the agent's end is the harness.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) vexa_fuzz::Fail("socketpair");
  const int big = 1 << 22;
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  run.agent.fd = fds[1];
  const int pipe = IpcAttachConnection(fds[0], fds[0]);
  if (pipe < 0) vexa_fuzz::Fail("cannot attach the pipe");
  DacmnPtd* const dc = DacmnGetPtd();
  dc->maIpcHandle = pipe;
  dc->daId = kDaId;
  dc->netReconnect = (data[0] & 0x08) ? 1 : 0;
  dc->netFlags = 0;
  dc->bdaAsync = dc->rdaAsync = 0;
  dc->childWord1 = dc->childWord2 = 0;
  const std::string path = vexa_fuzz::Work() + (run.restore ? "/stream.in" : "/stream.out");
  if (run.fileMode) {
    dc->maHost[0] = '\0';
    dc->maPort = -1;
    snprintf(dc->filePath, sizeof dc->filePath, "%s", path.c_str());
    if (run.restore) vexa_fuzz::WriteWhole(path, file.data(), file.size());
  } else {
    Listen();
    snprintf(dc->maHost, sizeof dc->maHost, "127.0.0.1");
    dc->maPort = run.port;
    dc->filePath[0] = '\0';
  }
  const char* const forced = run.remote ? "1" : "0";
  setenv("KZ2BDANET", forced, 1);
  setenv("KZ2RDANET", forced, 1);
  // The backup agent's open comes first; the restore child opens the media agent itself.
  if (!run.restore) run.agent.Send({"27", std::to_string(kDaId)});
  int code = -1;
  try {
    if (run.restore)
      RNetMain();
    else
      NetMain();
  } catch (const AgentExit& e) {
    code = e.code;
  }
  if (getenv("VEXA_FUZZ_TRACE"))
    fprintf(stderr, "netchild: exit code %d, %d blocks moved, geometry %s\n", code, run.moved,
            run.listenSeen ? "seen" : "not seen");
  ErhSetHooks(nullptr, vexa_fuzz::FormatAndDropReport, vexa_fuzz::DropConsole);
  // What the child's process end releases: its connections, with the segment it made.
  for (int h = 0; h < IPC_MAX_HANDLES; ++h)
    if (IpcGetEntry(h)) IpcCloseConnection(h);
  ErhClearErrorM("netchild_fuzz", __LINE__);
  // The harness's own segment is the only one left: one an input leaves would pile up in
  // the process until the system's segments run out.
  if (vexa_fuzz::SegmentsHeld() > 1) vexa_fuzz::Fail("a segment of the input is still held");
  for (int fd : {run.agent.fd, run.ma.fd, run.listener})
    if (fd >= 0) close(fd);
  unlink(path.c_str());
  return 0;
}
