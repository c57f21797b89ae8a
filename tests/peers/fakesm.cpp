// Test session manager (see fakesm.h): starts an agent in a new session on a socket pair
// and holds the controller conversation with it, collecting what the agent reports.
// Wire formats are read and written with this file's own code; only the formatting of
// packed reports uses the library (the receiver's catalogue). Single-threaded: one poll
// loop over the current connection, connections waiting for their reconnection message
// and the listening socket.
#include "fakesm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "cmn/nls.h"

extern char** environ;

namespace fakesm {

// Uses the monotonic clock, so intervals built from it do not jump when the wall clock is changed;
// whole milliseconds, with sub-millisecond parts truncated.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// Upper bound on the length prefix of an incoming packet; a larger prefix ends the connection
// instead of waiting for that many bytes.
constexpr size_t kMaxPayload = 16 * 1024 * 1024;

// Accepts only text that strtoll consumes to its end as base-10; empty text, trailing characters
// and values out of long long range (errno set) all return false and leave out untouched.
bool ParseInt(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// A 64-bit field written as "low high" (or one number).
bool Parse64(const std::string& text, int64_t* out) {
  const size_t blank = text.find(' ');
  if (blank == std::string::npos) return ParseInt(text, out);
  int64_t low = 0, high = 0;
  if (!ParseInt(text.substr(0, blank), &low) || !ParseInt(text.substr(blank + 1), &high))
    return false;
  if (low < 0 || low > 0xFFFFFFFFLL || high < 0 || high > 0xFFFFFFFFLL) return false;
  *out = int64_t((uint64_t(high) << 32) | uint64_t(low));
  return true;
}

// Searching resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again.
std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// Bytes outside 0x20..0x7E become four-character "\xNN" escapes, so payloads with NULs and control
// bytes can go into error and dump lines.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Every "BEL 0x01 [set:number]" in the payload, in order.
std::vector<std::pair<int, int>> CatalogueIds(const std::string& payload) {
  std::vector<std::pair<int, int>> ids;
  const std::string mark("\x07\x01[", 3);
  for (size_t at = payload.find(mark); at != std::string::npos; at = payload.find(mark, at + 1)) {
    int set = 0, number = 0;
    char close = 0;
    const std::string rest = payload.substr(at + 3, 32);
    if (sscanf(rest.c_str(), "%d:%d%c", &set, &number, &close) == 3 && close == ']')
      ids.emplace_back(set, number);
  }
  return ids;
}

// A connection's entry stays in the list after it is closed, with fd set to -1, so a
// reconnection's index stays equal to its position in the list.
struct Conn {
  int fd = -1;
  int index = 0;            // 0 the inherited connection, n the n-th reconnection
  bool introduced = false;  // the reconnection message has arrived (always for index 0)
  std::string rx;           // bytes not yet parsed
};

// Each Runner is used once: Go starts the agent, runs the poll loop and returns what was
// collected, while the Session methods let script steps and callbacks send or break the connection
// from inside that loop.
class Runner final : public Session {
 public:
  explicit Runner(const Options& options) : opt_(options) {}
  ~Runner() override {
    for (Conn& c : conns_)
      if (c.fd >= 0) close(c.fd);
    if (listenFd_ >= 0) close(listenFd_);
  }

  Result Go();

  // Sends on the current connection only; Frame adds the length prefix.
  bool Send(int number, const std::vector<std::string>& fields) override {
    return SendRaw(Frame(number, fields));
  }
  // Loops until every byte is written; MSG_NOSIGNAL turns a closed peer into an error return
  // instead of SIGPIPE, and a zero-length send is also counted as a failure.
  bool SendRaw(const std::string& bytes) override {
    Conn* const c = Current();
    if (!c) {
      res_.errors.push_back("send without a connection");
      return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(c->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        res_.errors.push_back(std::string("send failed: ") + strerror(errno));
        return false;
      }
      done += size_t(n);
    }
    return true;
  }
  // After this there is no current connection, so later sends fail with "send without a
  // connection" until a reconnection is adopted; the entry stays in conns_ and the poll loop skips
  // it.
  void Break() override {
    Conn* const c = Current();
    if (!c) return;
    shutdown(c->fd, SHUT_RDWR);
    close(c->fd);
    c->fd = -1;
    current_ = -1;
  }
  const Result& Collected() const override { return res_; }

 private:
  // current_ is -1 when no connection is current; a closed connection at that index also counts as
  // none.
  Conn* Current() {
    if (current_ < 0 || size_t(current_) >= conns_.size() || conns_[current_].fd < 0)
      return nullptr;
    return &conns_[current_];
  }
  bool Listen();
  bool Start();
  void Loop();
  // Reads what is there; false when the connection is at its end.
  bool ReadFrom(size_t which);
  void Drain(size_t which);
  void Handle(size_t which, const Message& m);
  void HandleReconnect(size_t which, const Message& m);
  void Collect(const Message& m);
  void AfterIdentification();
  void RunScript(int number);
  void Fire(const Step& step);
  void Reap(bool block);
  // Puts the listening port into an argument, option or field; before Listen has run, the port in
  // res_ is still its default.
  std::string Substitute(const std::string& word) const {
    return Replace(word, kLportPlaceholder, std::to_string(res_.lport));
  }

  const Options& opt_;
  Result res_;
  std::vector<Conn> conns_;
  int current_ = -1;
  int listenFd_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  bool identified_ = false;
  // Message numbers 2048 and above are not counted, so a script step waiting for one sees a count
  // of 0.
  std::vector<int> seen_ = std::vector<int>(2048, 0);  // arrivals per message number
  std::vector<bool> fired_;
  bool helloSeen_ = false;
};

// Binds to loopback with port 0 so the kernel picks a free port, which getsockname reads back into
// res_.lport; this must run before Start, whose arguments and environment are substituted with
// that port.
bool Runner::Listen() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 8) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return false;
  res_.lport = ntohs(addr.sin_port);
  return true;
}

// The child's stdin and stdout are both one end of the socket pair, so the agent reads and writes
// the controller conversation there; stderr goes to the given file, or stays the parent's if none
// is given.
bool Runner::Start() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    res_.errors.push_back(std::string("socketpair: ") + strerror(errno));
    return false;
  }
  // Everything the child needs is built before the fork.
  std::vector<std::string> args;
  args.push_back(opt_.program);
  for (const std::string& a : opt_.args) args.push_back(Substitute(a));
  std::vector<std::string> env;
  // An inherited variable is dropped when any option entry has the same name before '=', then all
  // option entries are appended, so options override the environment.
  for (char** e = environ; e && *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& o : opt_.env)
      if (o.substr(0, o.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  for (const std::string& o : opt_.env) env.push_back(Substitute(o));
  std::vector<char*> argv, envp;
  // The pointers refer into args and env, which are not changed again before execve.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int errFd = -1;
  if (!opt_.stderrPath.empty()) {
    errFd = open(opt_.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (errFd < 0) {
      res_.errors.push_back("cannot open " + opt_.stderrPath);
      close(sv[0]);
      close(sv[1]);
      return false;
    }
  }
  // Flushes stdio buffers so output buffered before the fork is not written a second time by the
  // child.
  fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    res_.errors.push_back(std::string("fork: ") + strerror(errno));
    close(sv[0]);
    close(sv[1]);
    if (errFd >= 0) close(errFd);
    return false;
  }
  if (pid_ == 0) {
    // A new session makes the child a process-group leader, which lets the timeout kill its whole
    // group with kill(-pid_).
    setsid();
    if (dup2(sv[1], 0) < 0 || dup2(sv[1], 1) < 0) _exit(126);
    if (errFd >= 0 && dup2(errFd, 2) < 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    // Descriptors 3 to 1023 are closed so the agent inherits only 0, 1 and 2; exit codes 126 (dup
    // failure) and 127 (exec failure) then appear as the child's exit code.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent's copy of the child end is closed so that the child's exit shows as end of stream
  // on sv[0].
  close(sv[1]);
  if (errFd >= 0) close(errFd);
  res_.started = true;
  Conn c;
  c.fd = sv[0];
  c.index = 0;
  // The inherited connection needs no reconnection message, so it is introduced from the start and
  // becomes current.
  c.introduced = true;
  conns_.push_back(c);
  current_ = 0;
  return true;
}

// Non-blocking unless asked; any return other than the child's pid leaves exited_ false, so the
// loop keeps polling, and once reaped the child is never waited for again.
void Runner::Reap(bool block) {
  if (exited_ || pid_ <= 0) return;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r != pid_) return;
  exited_ = true;
  if (WIFEXITED(status)) {
    res_.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res_.signal = WTERMSIG(status);
  }
}

// Returns false on end of stream (recv returns 0), on a receive error or on an oversized length; a
// malformed payload is recorded and skipped while framing goes on with the next packet.
bool Runner::ReadFrom(size_t which) {
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(conns_[which].fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return false;
    conns_[which].rx.append(buf, size_t(n));
    // A short read means the socket buffer is empty for now, which saves one more recv returning
    // EAGAIN.
    if (size_t(n) < sizeof buf) break;
  }
  // Whole packets.
  for (;;) {
    std::string& rx = conns_[which].rx;
    if (rx.size() < 4) break;
    // Big-endian length of the payload that follows; for example 00 00 01 00 means 256 payload
    // bytes, and a partial packet stays in rx until the rest arrives.
    const uint32_t length = (uint32_t(uint8_t(rx[0])) << 24) | (uint32_t(uint8_t(rx[1])) << 16) |
                            (uint32_t(uint8_t(rx[2])) << 8) | uint32_t(uint8_t(rx[3]));
    if (length > kMaxPayload) {
      res_.errors.push_back("packet length " + std::to_string(length) + " out of bounds");
      return false;
    }
    if (rx.size() < 4 + size_t(length)) break;
    const std::string payload = rx.substr(4, length);
    rx.erase(0, 4 + size_t(length));
    Message m;
    std::string why;
    if (!ParsePayload(payload, &m, &why)) {
      res_.errors.push_back("malformed message: " + why + " [" + Printable(payload) + "]");
      continue;
    }
    m.connection = conns_[which].index;
    m.atMs = NowMs();
    if (m.number == kMsgReport) {
      // The receiver formats a packed message from its flattened form (every NUL but the
      // last as 0x03).
      std::string flat = payload;
      // For example "N\0 a\0\0" becomes "N\x03 a\x03\0"; catalogue ids are taken from the
      // unchanged payload.
      for (size_t i = 0; i + 1 < flat.size(); ++i)
        if (flat[i] == '\0') flat[i] = '\x03';
      Report r;
      r.fields = m.fields;
      r.ids = CatalogueIds(payload);
      char* const formatted = NlsFormatPackedMessage(flat.data());
      if (formatted) {
        r.text = formatted;
        free(formatted);
      } else if (!m.fields.empty()) {
        r.text = m.fields[0];
      }
      res_.reports.push_back(r);
    }
    Handle(which, m);
    // Bytes still in rx after this are left unparsed.
    if (conns_[which].fd < 0) return true;  // broken by a script step or callback
  }
  return true;
}

// Closes a connection that has ended or failed, and forgets it as current so sends no longer go to
// it.
void Runner::Drain(size_t which) {
  if (conns_[which].fd < 0) return;
  if (!ReadFrom(which) && conns_[which].fd >= 0) {
    close(conns_[which].fd);
    conns_[which].fd = -1;
    if (current_ == int(which)) current_ = -1;
  }
}

// Messages on a connection that has not sent its reconnection message go only to HandleReconnect.
// Collect and the arrival count come before RunScript, so a step waiting for the n-th arrival sees
// this message counted.
void Runner::Handle(size_t which, const Message& m) {
  if (!conns_[which].introduced) {
    HandleReconnect(which, m);
    return;
  }
  Collect(m);
  if (m.number >= 0 && size_t(m.number) < seen_.size()) ++seen_[m.number];

  // Only the first hello starts identification: with sendProtocol the offer is sent and
  // AfterIdentification waits for the agent's protocol message, otherwise it runs at once.
  const bool firstHello = m.number == kMsgHello && !helloSeen_;
  if (m.number == kMsgHello) helloSeen_ = true;
  if (firstHello && opt_.identify && !identified_) {
    if (opt_.sendProtocol) {
      const ProtocolInfo& o = opt_.offer;
      Send(kMsgProtocol,
           {std::to_string(o.type), std::to_string(o.version), std::to_string(o.agent),
            o.subversion, o.progName, std::to_string(o.flags)});
    } else {
      AfterIdentification();
    }
  } else if (m.number == kMsgProtocol && opt_.identify && !identified_) {
    AfterIdentification();
  } else if (m.number == kMsgReset && opt_.answerResetWithResume) {
    Send(kMsgResume, {});
  }
  RunScript(m.number);
  if (opt_.onMessage) opt_.onMessage(*this, m);
}

// The first message on an accepted connection must be the reconnection message, or the connection
// is closed. A well-formed one has 5 fields, the last three integers; a badly formed one is still
// recorded and adopted, with only the parsed details left unset.
void Runner::HandleReconnect(size_t which, const Message& m) {
  Conn& c = conns_[which];
  res_.messages.push_back(m);
  if (m.number != kMsgReconnect) {
    res_.errors.push_back("new connection opened with message " + std::to_string(m.number) +
                          " instead of " + std::to_string(kMsgReconnect));
    close(c.fd);
    c.fd = -1;
    return;
  }
  ReconnectInfo info;
  info.fields = m.fields;
  int64_t id = 0, zero1 = 0, zero2 = 0;
  if (m.fields.size() != 5 || !ParseInt(m.fields[2], &id) || !ParseInt(m.fields[3], &zero1) ||
      !ParseInt(m.fields[4], &zero2)) {
    res_.errors.push_back("reconnection message not \"%s%s%d%d%d\"");
  } else {
    info.progName = m.fields[0];
    info.version = m.fields[1];
    info.daId = int(id);
  }
  res_.reconnects.push_back(info);
  // The new connection becomes the current one; the old one is closed.
  if (Conn* const old = Current()) {
    close(old->fd);
    old->fd = -1;
  }
  c.introduced = true;
  current_ = int(which);
  Send(opt_.reconnectAnswer, {});
  // Collect is not called here, so the arrival count is kept by hand for script steps that wait on
  // reconnections.
  if (size_t(kMsgReconnect) < seen_.size()) ++seen_[kMsgReconnect];
  RunScript(kMsgReconnect);
  if (opt_.onMessage) opt_.onMessage(*this, m);
}

// Every message is kept in order; the per-number cases also check field counts, record mismatches
// as errors and keep details only from the first hello and the first well-formed protocol message.
void Runner::Collect(const Message& m) {
  res_.messages.push_back(m);
  const std::vector<std::string>& f = m.fields;
  switch (m.number) {
    case kMsgHello:
      if (f.size() != 2) res_.errors.push_back("hello without program name and version");
      if (!res_.helloReceived) {
        res_.helloReceived = true;
        if (!f.empty()) res_.helloProgram = f[0];
        if (f.size() > 1) res_.helloVersion = f[1];
      }
      break;
    case kMsgProtocol: {
      ProtocolInfo p;
      int64_t type = 0, version = 0, agent = 0, flags = 0;
      if (f.size() != 6 || !ParseInt(f[0], &type) || !ParseInt(f[1], &version) ||
          !ParseInt(f[2], &agent) || !ParseInt(f[5], &flags)) {
        res_.errors.push_back("protocol message not \"%d%d%d%s%s%d\"");
        break;
      }
      p.type = int(type);
      p.version = int(version);
      p.agent = int(agent);
      p.subversion = f[3];
      p.progName = f[4];
      p.flags = int(flags);
      if (!res_.protocolAnswered) {
        res_.protocolAnswered = true;
        res_.protocolAnswer = p;
      }
      break;
    }
    case kMsgStatus: {
      Status s;
      s.fields = f;
      // Each of the first six fields that is present but not an integer becomes -1; absent fields
      // keep the Status defaults, and fields seven and eight may be "low high" pairs.
      int64_t* const ints[] = {&s.time, &s.maxLevel, &s.warnings, &s.errors, &s.counted, &s.done};
      for (size_t i = 0; i < 6 && i < f.size(); ++i)
        if (!ParseInt(f[i], ints[i])) *ints[i] = -1;
      if (f.size() > 6 && !Parse64(f[6], &s.kbTotal)) s.kbTotal = -1;
      if (f.size() > 7 && !Parse64(f[7], &s.kbWritten)) s.kbWritten = -1;
      // Counts of 8 and 11 are accepted; any other count is recorded as an error but the status is
      // still kept.
      if (f.size() != 8 && f.size() != 11)
        res_.errors.push_back("status message with " + std::to_string(f.size()) + " fields");
      res_.statuses.push_back(s);
      break;
    }
    case kMsgCheckpoint: {
      Checkpoint c;
      int64_t status = 0;
      if (f.size() != 3 || !ParseInt(f[0], &status)) {
        res_.errors.push_back("checkpoint message not \"%d%s%s\"");
        break;
      }
      c.status = int(status);
      c.tree = f[1];
      c.object = f[2];
      res_.checkpoints.push_back(c);
      break;
    }
    case kMsgStop:
      if (!f.empty()) res_.errors.push_back("stop message with fields");
      // Stop and abort overwrite the final number and code, so the last of them to arrive is what
      // Result reports.
      res_.finalNumber = kMsgStop;
      res_.finalCode = 0;
      break;
    case kMsgAbort: {
      int64_t code = 0;
      if (f.size() != 1 || !ParseInt(f[0], &code)) {
        res_.errors.push_back("abort message not \"%d\"");
        code = -1;
      }
      res_.finalNumber = kMsgAbort;
      res_.finalCode = int(code);
      break;
    }
    default:
      break;
  }
}

// Sends every configured option list in order, then begin if enabled, then runs the steps tied to
// kAfterBegin.
void Runner::AfterIdentification() {
  identified_ = true;
  for (const std::vector<std::string>& words : opt_.options) {
    std::vector<std::string> fields;
    for (const std::string& w : words) fields.push_back(Substitute(w));
    Send(kMsgOptions, fields);
  }
  if (opt_.sendBegin) Send(kMsgBegin, {});
  RunScript(kAfterBegin);
}

// Each step fires at most once, when arrivals of its message number reach its count; for example a
// step with afterNumber 5 and count 2 fires on the second message 5. kAfterBegin is taken as one
// arrival.
void Runner::RunScript(int number) {
  for (size_t i = 0; i < opt_.script.size(); ++i) {
    const Step& s = opt_.script[i];
    if (fired_[i] || s.afterNumber != number) continue;
    const int count = number == kAfterBegin                            ? 1
                      : (number >= 0 && size_t(number) < seen_.size()) ? seen_[number]
                                                                       : 0;
    if (count < s.count) continue;
    fired_[i] = true;
    // Firing may send, stop or break the connection before the remaining steps are checked.
    Fire(s);
  }
}

void Runner::Fire(const Step& s) {
  switch (s.action) {
    case Action::kSend: {
      std::vector<std::string> fields;
      for (const std::string& f : s.fields) fields.push_back(Substitute(f));
      Send(s.number, fields);
      break;
    }
    case Action::kStop:
      Send(kMsgStop, {});
      break;
    case Action::kAbort:
      Send(kMsgAbort, {});
      break;
    case Action::kResume:
      Send(kMsgResume, {});
      break;
    case Action::kBreak:
      Break();
      break;
  }
}

// The poll set is rebuilt on each pass because connections are added and closed. The 50 ms timeout
// makes the tick callback, reaping and the deadline check run even when nothing arrives.
void Runner::Loop() {
  const int64_t deadline = NowMs() + int64_t(opt_.timeoutSeconds) * 1000;
  for (;;) {
    std::vector<struct pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (conns_[i].fd < 0) continue;
      fds.push_back({conns_[i].fd, POLLIN, 0});
      which.push_back(i);
    }
    const size_t listenAt = fds.size();
    if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
    const int ready = poll(fds.data(), fds.size(), 50);
    if (ready > 0) {
      for (size_t k = 0; k < which.size(); ++k)
        if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) Drain(which[k]);
      if (listenFd_ >= 0 && (fds[listenAt].revents & POLLIN)) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          Conn c;
          c.fd = fd;
          // Accepted connections start unintroduced and receive nothing until their reconnection
          // message is handled.
          c.index = int(conns_.size());
          conns_.push_back(c);
        }
      }
    }
    if (opt_.onTick && !exited_) opt_.onTick(*this);
    Reap(false);
    if (exited_) {
      // What the agent sent before it ended is in the socket buffers.
      for (size_t i = 0; i < conns_.size(); ++i) Drain(i);
      return;
    }
    if (NowMs() > deadline) {
      res_.timedOut = true;
      // The negative pid reaches the whole process group the child created with setsid; the
      // blocking reap then records the killed status.
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      Reap(true);
      for (size_t i = 0; i < conns_.size(); ++i) Drain(i);
      return;
    }
  }
}

// fired_ is sized before anything can run a script step, since RunScript indexes it by step.
Result Runner::Go() {
  fired_.assign(opt_.script.size(), false);
  if (opt_.listen && !Listen()) {
    // errno here is left by whichever socket call in Listen failed.
    res_.errors.push_back(std::string("cannot listen: ") + strerror(errno));
    return res_;
  }
  if (!Start()) return res_;
  Loop();
  return res_;
}

}  // namespace

// True when any catalogue id found in the report's payload has this set and number.
bool Report::Names(int set, int number) const {
  for (const auto& id : ids)
    if (id.first == set && id.second == number) return true;
  return false;
}

std::string Result::Dump() const {
  std::ostringstream out;
  // Flags print as 0 or 1.
  out << "started=" << started << " exit=" << exitCode << " signal=" << signal
      << " timedOut=" << timedOut << " final=" << finalNumber << "/" << finalCode << "\n";
  out << "hello: " << helloProgram << " / " << helloVersion << "\n";
  for (const Message& m : messages) {
    out << "  [" << m.connection << "] " << m.number;
    // Each field is prefixed with " |" and escaped, so empty fields and control bytes stay
    // visible.
    for (const std::string& f : m.fields) out << " |" << Printable(f);
    out << "\n";
  }
  for (const Report& r : reports) out << "  report: " << Printable(r.text) << "\n";
  for (const std::string& e : errors) out << "  ERROR: " << e << "\n";
  return out.str();
}

// Each field is written as a blank, the field and a NUL, after the number and its NUL, plus one
// final NUL; for example Frame(7, {"ab"}) gives the 7-byte payload "7\0 ab\0\0", preceded by 00 00
// 00 07.
std::string Frame(int number, const std::vector<std::string>& fields) {
  std::string text = std::to_string(number);
  text.push_back('\0');
  for (const std::string& f : fields) {
    text.push_back(' ');
    text += f;
    text.push_back('\0');
  }
  text.push_back('\0');
  const uint32_t n = uint32_t(text.size());
  std::string packet;
  packet.push_back(char(n >> 24));
  packet.push_back(char(n >> 16));
  packet.push_back(char(n >> 8));
  packet.push_back(char(n));
  return packet + text;
}

// The reverse of Frame's payload: a number in 0..0x7FFFFFFF ended by NUL, then fields each
// starting with a blank and ended by NUL, then the final NUL. For example "7\0 ab\0\0" gives
// number 7 and one field "ab", and "7\0\0" gives no fields.
bool ParsePayload(const std::string& payload, Message* out, std::string* why) {
  const size_t n = payload.size();
  if (n < 3 || payload[n - 1] != '\0') {
    *why = "not ended by NUL";
    return false;
  }
  const size_t numberEnd = payload.find('\0');
  const std::string number = payload.substr(0, numberEnd);
  int64_t value = 0;
  if (!ParseInt(number, &value) || value < 0 || value > 0x7FFFFFFF) {
    *why = "first field is not a message number";
    return false;
  }
  out->number = int(value);
  out->fields.clear();
  size_t at = numberEnd + 1;
  while (at < n - 1) {
    if (payload[at] != ' ') {
      *why = "field without its leading blank";
      return false;
    }
    const size_t end = payload.find('\0', at + 1);
    if (end == std::string::npos || end >= n - 1) {
      *why = "last field not followed by the final NUL";
      return false;
    }
    out->fields.push_back(payload.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  // A payload with no NUL between the number and the final NUL, such as "12\0", is rejected here.
  if (at != n - 1) {
    *why = "no final NUL";
    return false;
  }
  return true;
}

// Starts the agent, holds the conversation until it exits or times out, and returns everything
// collected.
Result Run(const Options& options) {
  Runner runner(options);
  return runner.Go();
}

}  // namespace fakesm
