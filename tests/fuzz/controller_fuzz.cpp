// The agents' controller connection as a session manager can break it: the reconnecting
// send and receive wrappers (RcIpcSendData, RcIpcSendMsg, RcIpcReceiveData,
// RcIpcReceiveMsg) and RcReconnect, with the harness as the session manager on the other end
// of a socket pair and on a TCP listener where the agent calls back; and the counting pass's
// look at the controller (TwBuildCatalog every 500 objects: aborts, stops, other messages,
// a closed connection).
//
// The input is a script of steps run in order:
//   0x0N  the agent: N%6 = 0 RcIpcSendData, 1 RcIpcSendMsg, 2 RcIpcReceiveData, 3
//         RcIpcReceiveMsg, 4 RcReconnect, 5 a counting pass of 1,000 objects
//   0x1-  the session manager sends a message: one byte of length and the payload
//   0x2-  the session manager's connection breaks (closed)
//   0x3N  how the session manager answers the next call-back: N%6 = 0 MSG_RECONNECTED,
//         1 another message, 2 it closes, 3 it does not answer (the wait times out), 4 the
//         call-back is refused, 5 an unparsable answer
// Waits of the agent with nothing coming end as a broken connection would end them; the
// agent's clock (its time-outs, pauses and reconnection window) runs only in its waits, so
// a reconnection that must give up after 20 minutes gives up at once. Whatever the agent
// sends on a call-back must be a well-formed MSG_RECONNECT. The host's network interfaces
// are a fixed list (interfaces.h), the same on every machine and read at once.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmn/cmninit.h"
#include "cmn/strmsg.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdastat.h"
#include "da/bda/bdasw.h"
#include "da/bda/tw.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/reconnect.h"
#include "dacmn/peerwire.h"
#include "fuzzutil.h"
#include "interfaces.h"
#include "ipc/ipc.h"
#include "ipc/ipcsys.h"

extern "C" void (*BdaExit)(int code);

namespace {

using vexa_fuzz::AgentExit;

enum Answer { kReconnected, kOther, kClose, kSilent, kRefused, kGarbage };

int64_t clockMs = 1'000'000'000;  // the agent's clock, moved on by its waits and pauses
int sm = -1;                      // the session manager's end of the controller connection
int listener = -1;                // where the agent calls back
int port = 0;
int refusedPort = 0;  // a port held by the harness where nothing listens: calls are refused
Answer answer = kReconnected;
int callbacks = 0;  // call-backs taken in this input
constexpr int kMostCallbacks = 8;

void Listen() {
  if (listener >= 0) return;
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  socklen_t length = sizeof addr;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 8) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    vexa_fuzz::Fail("cannot listen", strerror(errno));
  port = ntohs(addr.sin_port);
}

// A port of this host held (bound) by the harness where nothing listens.
int RefusingPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    vexa_fuzz::Fail("cannot hold a port", strerror(errno));
  return ntohs(addr.sin_port);  // the socket stays open for the life of the process
}

// The session manager's side of a call-back: MSG_RECONNECT read and checked, then the
// answer the script chose.
void TakeCallback() {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // A session manager that takes every call-back and breaks every connection again would
  // keep a waiting agent calling for ever: after a few, call-backs are refused.
  if (++callbacks >= kMostCallbacks) DaSetReconnectPort(refusedPort);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string payload;
  if (peerwire::ReadPayload(fd, &payload, 0)) {
    const std::vector<std::string> fields = peerwire::Fields(payload);
    if (fields.size() != 6 || fields[0] != "66")
      vexa_fuzz::Fail("the agent called back without a well-formed MSG_RECONNECT", payload);
  }
  if (sm >= 0) close(sm);
  sm = fd;
  switch (answer) {
    case kReconnected:
      peerwire::SendMessage(sm, {"67"});
      break;
    case kOther:
      peerwire::SendMessage(sm, {"33", "0"});
      break;
    case kClose:
      shutdown(sm, SHUT_RDWR);
      break;
    case kGarbage:
      peerwire::SendPayload(sm, std::string("67 unended", 10));
      break;
    default:
      break;  // silent: the agent's wait times out
  }
}

// The agent waits. A call-back is answered; a wait with nothing coming ends: a timed one
// times out (the clock moves on), an endless one sees its connection broken.
int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  for (int round = 0;; ++round) {
    const int ready = poll(fds, count, 0);
    if (ready != 0 || timeoutMs == 0) return ready;
    if (listener >= 0) {
      struct pollfd p = {listener, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) {
        TakeCallback();
        continue;
      }
    }
    if (timeoutMs > 0) {
      clockMs += timeoutMs;
      return 0;
    }
    if (round > 0 || sm < 0) vexa_fuzz::Fail("the agent waits for ever");
    shutdown(sm, SHUT_RDWR);
  }
}

// A read that would block is a wait too (a non-blocking one is not).
ssize_t Read(int fd, void* buffer, size_t count) {
  struct pollfd p = {fd, POLLIN, 0};
  if (!(fcntl(fd, F_GETFL) & O_NONBLOCK) && poll(&p, 1, 0) == 0) Poll(&p, 1, -1);
  return read(fd, buffer, count);
}

void SleepMs(long ms) { clockMs += ms; }

// A fresh controller connection on the handle the agent keeps.
void Connect() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    vexa_fuzz::Fail("cannot make the socket pair");
  if (sm >= 0) close(sm);
  sm = fds[1];
  const int h = IpcAttachConnection(fds[0], fds[0]);
  if (h < 0) vexa_fuzz::Fail("cannot attach the controller connection");
  *DaConIpcHandle() = h;
}

void Disconnect() {
  const int h = *DaConIpcHandle();
  if (h >= 0 && IpcGetEntry(h)) IpcCloseConnection(h);
  *DaConIpcHandle() = -1;
  if (sm >= 0) close(sm);
  sm = -1;
  // Call-backs left unanswered go.
  if (listener >= 0) {
    for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) close(fd);
  }
}

void CountingPass() {
  BdaObjStat obj{};
  obj.type = OBJ_FILE;
  obj.linkCount = 1;
  obj.path = "/fuzz/object";
  obj.baseName = "object";
  for (int i = 0; i < 2 * TW_POLL_EVERY; ++i) TwBuildCatalog(&obj);
}

void Agent(int op) {
  const int h = *DaConIpcHandle();
  static const char kText[] = "15 12 1 status\0";
  switch (op % 6) {
    case 0:
      RcIpcSendData(h, kText, sizeof kText);
      break;
    case 1: {
      StrMsg msg;
      StrMsgInitL(&msg);
      if (StrMsgStartExL(&msg, nullptr, 0, 33, 0) == 0 && StrMsgFAppendL(&msg, "%d%d", 1, 2) == 0)
        RcIpcSendMsg(h, &msg);
      StrMsgFreeL(&msg);
      break;
    }
    case 2: {
      char buffer[DACMN_IPC_BUFSIZE];
      RcIpcReceiveData(h, buffer, sizeof buffer);
      break;
    }
    case 3: {
      StrMsg msg;
      StrMsgInitL(&msg);
      RcIpcReceiveMsg(h, &msg);
      StrMsgFreeL(&msg);
      break;
    }
    case 4:
      RcReconnect(h);
      break;
    default:
      CountingPass();
      break;
  }
}

[[noreturn]] void Exit(int code) { throw AgentExit{code}; }

void WriteSeeds() {
  using peerwire::Text;
  const auto message = [](const std::string& text) {
    return std::string(1, '\x10') + char(text.size()) + text;
  };
  const auto seed = [](const char* name, const std::string& steps) {
    vexa_fuzz::WriteSeed(name, steps);
  };
  seed("send-and-receive",
       "\x00\x01" + message(Text({"6"})) + "\x02" + message(Text({"1"})) + "\x03");
  seed("broken-then-reconnected",
       std::string("\x30\x20\x00\x02", 4) + message(Text({"6"})) + "\x03");
  seed("callback-answers", std::string("\x31\x20\x00\x32\x20\x01\x33\x20\x02\x35\x20\x03", 12));
  seed("callback-refused", std::string("\x34\x20\x00\x30\x04", 5));
  seed("reconnect-directly", std::string("\x30\x04\x31\x04\x33\x04", 6));
  seed("counting-pass", "\x05" + message(Text({"33"})) + "\x05" + message(Text({"6"})) + "\x05");
  seed("counting-pass-abort", message(Text({"1"})) + "\x05");
  seed("counting-pass-closed", std::string("\x20\x05", 2));
}

}  // namespace

extern "C" {
time_t __real_time(time_t* out);
time_t __wrap_time(time_t* out) {
  const time_t now = time_t(clockMs / 1000);
  if (out) *out = now;
  return now;
}
int64_t __wrap_IpcSysNowMs(void) { return clockMs; }
int __wrap_CmnSleep(long milliseconds) {
  clockMs += milliseconds;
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
  // Three call attempts before a reconnection gives up (the harness's clock runs in the
  // agent's pauses; the attempts themselves take real time).
  setenv("KZ2RECONNECT_RETRY", "30", 1);
  ipcSysOps.poll = Poll;
  ipcSysOps.read = Read;
  ipcSysOps.sleepMs = SleepMs;
  // Every call-back asks whether the session manager's host is this one.
  vexa_fuzz::UseFixedInterfaces();
  Listen();
  refusedPort = RefusingPort();
  DaSetReconnectHost("127.0.0.1");
  BdaExit = Exit;
  char* argv[] = {const_cast<char*>("volbackup"), const_cast<char*>("-volume"),
                  const_cast<char*>("/"), nullptr};
  OptInit(3, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  Connect();
  DaSetReconnectPort(port);
  DacmnGetPtd()->daId = 4711;
  answer = kReconnected;
  callbacks = 0;
  opt.con = 1;
  TwFreeCatalog();
  prof.objectsCounted = 0;
  std::string_view steps(reinterpret_cast<const char*>(data), size);
  try {
    while (!steps.empty()) {
      const uint8_t step = uint8_t(steps[0]);
      steps.remove_prefix(1);
      switch (step >> 4) {
        case 0:
          Agent(step & 0x0F);
          break;
        case 1: {
          const size_t n =
              steps.empty() ? 0 : std::min(size_t(uint8_t(steps[0])), steps.size() - 1);
          const std::string payload(steps.substr(steps.empty() ? 0 : 1, n));
          steps.remove_prefix(steps.empty() ? 0 : 1 + n);
          if (sm >= 0) peerwire::SendPayload(sm, payload);
          break;
        }
        case 2:
          if (sm >= 0) shutdown(sm, SHUT_RDWR);
          break;
        case 3:
          answer = Answer((step & 0x0F) % 6);
          DaSetReconnectPort(answer == kRefused ? refusedPort : port);
          break;
        default:
          break;
      }
    }
  } catch (const AgentExit&) {
  }
  Disconnect();
  TwFreeCatalog();
  return 0;
}
