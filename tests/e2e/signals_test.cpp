// End-to-end tests of the termination signals: SIGINT, SIGTERM and SIGHUP end the real
// volrestore and volbackup as an abort from the session manager does, wherever the data
// path runs (the stream file or a FIFO through the network child, the test media agent
// directly or through the network child): the object in progress is reported and not left
// as if whole, the final message goes out (or, from a terminal, the end report is
// printed), the exit code is the abort's, and no process of the agent is left. A network
// child blocked in a write to a FIFO nobody reads dies with its agent, also when the agent
// is killed outright. The point to signal is reached by a handshake, never by a pause: the
// stream is held back (the media agent holds blocks or withholds acknowledgements, the FIFO
// is not fed or not read) and the agent is seen holding the object in progress open. Every
// test checks that no shared-memory segment is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agentrun.h"
#include "deathutil.h"
#include "fakema.h"
#include "fakesm.h"
#include "terminal.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using vexa_test::AllReports;
using vexa_test::ExpectFailure;
using vexa_test::HasReport;
using vexa_test::WorkDir;

const std::string kRestore = VOLRESTORE_PROGRAM;
const std::string kBackup = VOLBACKUP_PROGRAM;
constexpr int kTimeout = 180;  // safety stop of one agent run (not a measurement)
constexpr int kDaId = 4711;
constexpr size_t kBigSize = 4 << 20;  // far more than any ring or pipe holds
constexpr int kBlock = 8192;          // the file mode's block size
constexpr int kHeldBlocks = 32;       // blocks served before the stream is held back
constexpr int kAckedBlocks = 4;       // blocks the media agent acknowledges in a backup

// The exit codes of an abort: a restore's, and a backup's during its backup pass.
constexpr int kRestoreAbort = 1;
constexpr int kBackupAbort = 4;

struct Signal {
  int number;
  const char* name;
};
constexpr Signal kSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

// Where the data path of a run goes.
enum class Path { kFile, kDirect, kNetRemote };
constexpr Path kPaths[] = {Path::kFile, Path::kDirect, Path::kNetRemote};
const char* PathName(Path p) {
  switch (p) {
    case Path::kFile:
      return "file (FIFO) through the network child";
    case Path::kDirect:
      return "media agent directly";
    default:
      return "media agent through the network child";
  }
}

// Bytes that do not compress away.
std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

// Every regular file below `top` (its path).
std::vector<std::string> FilesBelow(const std::string& top) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(top, ec))
    if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path().string());
  return files;
}

// The processes of the agent: the test's child and that child's children.
std::vector<pid_t> AgentProcesses() {
  std::vector<pid_t> all;
  for (const pid_t agent : deathutil::ChildrenOf(getpid())) {
    all.push_back(agent);
    for (const pid_t child : deathutil::ChildrenOf(agent)) all.push_back(child);
  }
  return all;
}

void ExpectAllGone(const std::vector<pid_t>& processes) {
  for (const pid_t p : processes)
    EXPECT_TRUE(deathutil::WaitUntil([p]() { return kill(p, 0) != 0; }))
        << "process " << p << " outlived its agent";
}

// A report that tells the signal.
bool ToldSignal(const fakesm::Result& r, const char* name) {
  for (const fakesm::Report& report : r.reports)
    if (report.text.find(std::string("Signal ") + name) != std::string::npos) return true;
  return false;
}

// Sends `sig` once to the agent (the test's child) when `ready` holds, recording the
// agent's processes at that moment; called from a session manager's tick.
class SignalWhen {
 public:
  SignalWhen(int sig, std::function<bool(pid_t agent)> ready)
      : sig_(sig), ready_(std::move(ready)) {}
  void Tick() {
    if (sent_) return;
    const std::vector<pid_t> agents = deathutil::ChildrenOf(getpid());
    if (agents.size() != 1 || !ready_(agents[0])) return;
    processes_ = AgentProcesses();
    sent_ = true;
    kill(agents[0], sig_);
  }
  bool sent() const { return sent_; }
  const std::vector<pid_t>& processes() const { return processes_; }

 private:
  int sig_;
  std::function<bool(pid_t)> ready_;
  bool sent_ = false;
  std::vector<pid_t> processes_;
};

class Signals : public vexa_test::AgentRunTest<WorkDir> {
 protected:
  void SetUp() override {
    AgentRunTest::SetUp();
    if (HasFatalFailure()) return;
    src_ = data_ / "src";
    dst_ = data_ / "dst";
    stream_ = data_ / "stream.bin";
    fifo_ = data_ / "fifo";
    fs::create_directories(src_);
    vexa_test::WriteFile(src_ + "/big", Pattern(kBigSize, 7), 0644);
    volume_ = vexa_test::MountPointOf(src_);
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  }

  fakesm::Options BackupOptions(const std::vector<std::string>& more,
                                const std::vector<std::string>& env = {}) const {
    fakesm::Options o;
    o.program = kBackup;
    o.args = {"-msg_begin", "-volume", volume_, "-trees", src_, "-id", std::to_string(kDaId)};
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.env = {"KZ2_INSTALLROOT=" + root_.path()};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.stderrPath = data_ / "backup.stderr";
    o.timeoutSeconds = kTimeout;
    return o;
  }

  // The stream of src_ in stream_, written by the backup's network child in file mode.
  void MakeStream() {
    fakesm::Options o = BackupOptions({"-output", stream_, "-profile"});
    o.onMessage = vexa_test::StopAfterReport(81, 104);
    const fakesm::Result r = fakesm::Run(o);
    ASSERT_EQ(r.exitCode, 0) << r.Dump();
  }

  fakesm::Options RestoreOptions(const std::vector<std::string>& more,
                                 const std::vector<std::string>& env = {}) const {
    fakesm::Options o;
    o.program = kRestore;
    o.args = {"-msg_begin", "-trees", src_, "-as", dst_};
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.env = {"KZ2_INSTALLROOT=" + root_.path(), "KZ2RDAEXITPAUSE=0"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.stderrPath = data_ / "restore.stderr";
    o.timeoutSeconds = kTimeout;
    return o;
  }

  // The FIFO opened for writing (read and write, so that nothing waits for the other
  // end) with the first kHeldBlocks blocks of the stream in it: the restore's network child
  // reads them and then waits for more, which never come while the descriptor is held.
  int FeedFifo() const {
    const int fd = open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd < 0) return -1;
    const std::string head = vexa_test::ReadFile(stream_).substr(0, size_t(kHeldBlocks) * kBlock);
    EXPECT_GE(fcntl(fd, F_SETPIPE_SZ, int(head.size())), int(head.size()));
    EXPECT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
    return fd;
  }

  // A test media agent in `path` serving stream_ and holding back all but the first
  // kHeldBlocks blocks.
  std::unique_ptr<fakema::Peer> HoldingMediaAgent(Path path) const {
    fakema::Options mo = vexa_test::MediaAgentOptions(
        path == Path::kDirect ? fakema::Mode::kDirect : fakema::Mode::kNetRemote, kTimeout);
    mo.serve = true;
    mo.servePath = stream_;
    mo.holdAfterBlocks = kHeldBlocks;
    return vexa_test::StartMediaAgent(mo);
  }

  // What a restore ended by a signal must show: the abort, the signal, the object in
  // progress reported and not left behind, the end report, no process left.
  void ExpectRestoreAborted(const fakesm::Result& r, const SignalWhen& when, const char* name) {
    ASSERT_TRUE(when.sent()) << "the restore never held the file it restores open\n" << r.Dump();
    ExpectFailure(r, kRestoreAbort);
    EXPECT_TRUE(ToldSignal(r, name)) << AllReports(r);
    EXPECT_TRUE(HasReport(r, 84, 113, dst_ + "/big")) << AllReports(r);
    EXPECT_TRUE(HasReport(r, 84, 133)) << AllReports(r);
    EXPECT_EQ(FilesBelow(dst_), std::vector<std::string>{}) << "a file is left as if whole";
    ExpectAllGone(when.processes());
  }

  std::string src_, dst_, stream_, fifo_, volume_;
};

// ---- Restore -----------------------------------------------------------------------------

TEST_F(Signals, EndARestoreAsAnAbortOnEveryDataPath) {
  MakeStream();
  for (const Path path : kPaths) {
    for (const Signal& sig : kSignals) {
      SCOPED_TRACE(std::string(PathName(path)) + ", " + sig.name);
      fs::remove_all(dst_);
      int fifo = -1;
      std::unique_ptr<fakema::Peer> peer;
      fakesm::Options o;
      if (path == Path::kFile) {
        fifo = FeedFifo();
        o = RestoreOptions({"-input", fifo_});
      } else {
        peer = HoldingMediaAgent(path);
        ASSERT_TRUE(peer);
        o = RestoreOptions(
            {"-ma", "127.0.0.1", std::to_string(peer->port()), "-id", std::to_string(kDaId)},
            {path == Path::kDirect ? "KZ2RDANET=0" : "KZ2RDANET=1"});
      }
      const std::string dst = dst_;
      auto when = std::make_shared<SignalWhen>(
          sig.number, [dst](pid_t agent) { return deathutil::HoldsOpenBelow(agent, dst); });
      o.onTick = [when](fakesm::Session&) { when->Tick(); };
      const fakesm::Result r = fakesm::Run(o);
      if (peer) {
        peer->Stop();
        const fakema::Result m = peer->Wait();
        EXPECT_GT(m.remaining, 0u) << "the stream was served whole\n" << m.Dump();
      }
      if (fifo >= 0) close(fifo);
      ExpectRestoreAborted(r, *when, sig.name);
    }
  }
}

// ---- Backup ------------------------------------------------------------------------------

// A backup ended by a signal in its backup pass: the abort's code and final message, the
// signal and the object in progress reported, no process left.
TEST_F(Signals, EndABackupAsAnAbortOnEveryDataPath) {
  for (const Path path : kPaths) {
    for (const Signal& sig : kSignals) {
      SCOPED_TRACE(std::string(PathName(path)) + ", " + sig.name);
      int reader = -1;
      std::unique_ptr<fakema::Peer> peer;
      fakesm::Options o;
      if (path == Path::kFile) {
        // A reader that never reads: the child's writes stop once the FIFO is full.
        reader = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        o = BackupOptions({"-output", fifo_});
      } else {
        fakema::Options mo = vexa_test::MediaAgentOptions(
            path == Path::kDirect ? fakema::Mode::kDirect : fakema::Mode::kNetRemote, kTimeout);
        mo.withholdAcksAfter = kAckedBlocks;
        peer = vexa_test::StartMediaAgent(mo);
        ASSERT_TRUE(peer);
        o = BackupOptions({"-ma", "127.0.0.1", std::to_string(peer->port())},
                          {path == Path::kDirect ? "KZ2BDANET=0" : "KZ2BDANET=1"});
      }
      const std::string src = src_;
      auto when = std::make_shared<SignalWhen>(
          sig.number, [src](pid_t agent) { return deathutil::HoldsOpenBelow(agent, src); });
      o.onTick = [when](fakesm::Session&) { when->Tick(); };
      const fakesm::Result r = fakesm::Run(o);
      if (peer) {
        peer->Stop();
        peer->Wait();
      }
      if (reader >= 0) close(reader);
      ASSERT_TRUE(when.get()->sent()) << "the backup never held its file open\n" << r.Dump();
      ExpectFailure(r, kBackupAbort);
      EXPECT_TRUE(ToldSignal(r, sig.name)) << AllReports(r);
      bool named = false;
      for (const fakesm::Report& report : r.reports)
        named = named || (report.text.find(src_ + "/big") != std::string::npos &&
                          report.text.find("not hold it whole") != std::string::npos);
      EXPECT_TRUE(named) << AllReports(r);
      EXPECT_TRUE(HasReport(r, 81, 15)) << AllReports(r);
      ExpectAllGone(when->processes());
    }
  }
}

// The agent killed outright while its network child blocks in a write to a FIFO nobody
// reads: the child ends too, and neither leaves its segment.
TEST_F(Signals, AChildBlockedInAWriteDiesWithItsKilledAgent) {
  const int reader = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int capacity = fcntl(reader, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  fakesm::Options o = BackupOptions({"-output", fifo_});
  pid_t child = -1;
  o.onTick = [&](fakesm::Session&) {
    if (child > 0) return;
    int held = 0;
    if (ioctl(reader, FIONREAD, &held) != 0 || held < capacity) return;
    // The FIFO is full: the child's next write cannot complete.
    const std::vector<pid_t> agents = deathutil::ChildrenOf(getpid());
    if (agents.size() != 1) return;
    const std::vector<pid_t> children = deathutil::ChildrenOf(agents[0]);
    if (children.size() != 1) return;
    child = children[0];
    kill(agents[0], SIGKILL);
  };
  const fakesm::Result r = fakesm::Run(o);
  close(reader);
  ASSERT_GT(child, 0) << "the FIFO never filled\n" << r.Dump();
  EXPECT_EQ(r.signal, SIGKILL) << r.Dump();
  ExpectAllGone({child});
}

// ---- Before the data -----------------------------------------------------------------------

// A signal while the pre-execution command runs ends the command (it would otherwise hold
// the agent for as long as it takes) and the run as an abort before any data moved.
TEST_F(Signals, EndThePreExecutionCommandAndTheRun) {
  MakeStream();
  const std::string started = data_ / "started";
  const std::string pre = data_ / "pre.sh";
  vexa_test::WriteFile(pre,
                       "#!/bin/sh\necho $$ > " + started + ".tmp\nmv " + started + ".tmp " +
                           started + "\nexec sleep 600\n",
                       0755);
  const struct {
    const char* label;
    fakesm::Options options;
  } runs[] = {
      {"backup", BackupOptions({"-output", stream_ + ".new", "-pre_exec", pre})},
      {"restore", RestoreOptions({"-input", stream_, "-pre_exec", pre})},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.label);
    fs::remove(started);
    fakesm::Options o = run.options;
    const std::string marker = started;
    auto when =
        std::make_shared<SignalWhen>(SIGTERM, [marker](pid_t) { return fs::exists(marker); });
    o.onTick = [when](fakesm::Session&) { when->Tick(); };
    const fakesm::Result r = fakesm::Run(o);
    ASSERT_TRUE(when->sent()) << r.Dump();
    ExpectFailure(r, 1);
    EXPECT_TRUE(ToldSignal(r, "SIGTERM")) << AllReports(r);
    const pid_t script = pid_t(std::stol(vexa_test::ReadFile(started)));
    ExpectAllGone({script});
    EXPECT_FALSE(fs::exists(stream_ + ".new"));
    EXPECT_FALSE(fs::exists(dst_));
  }
}

// ---- From a terminal ---------------------------------------------------------------------

// The interrupt character typed on the agent's terminal (SIGINT to the agent and its
// network child alike) mid-restore and mid-backup: the end report is printed, the exit code
// is the abort's, and nothing of the agent is left.
TEST_F(Signals, InterruptFromTheTerminalEndsTheRunAsAnAbort) {
  MakeStream();
  const std::vector<std::string> env = {"KZ2_INSTALLROOT=" + root_.path(), "KZ2RDAEXITPAUSE=0"};
  const struct {
    const char* label;
    bool restore;
  } runs[] = {{"restore", true}, {"backup", false}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.label);
    fs::remove_all(dst_);
    int fd = -1;
    std::vector<std::string> args;
    std::string watched;
    if (run.restore) {
      fd = FeedFifo();
      args = {"-input", fifo_, "-trees", src_, "-as", dst_};
      watched = dst_;
    } else {
      fd = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      args = {"-volume", volume_, "-trees", src_, "-output", fifo_};
      watched = src_;
    }
    ASSERT_GE(fd, 0);
    std::vector<pid_t> processes;
    const vexa_test::TerminalRun t = vexa_test::RunOnTerminal(
        run.restore ? kRestore : kBackup, args, env, kTimeout,
        [&](pid_t agent, const std::string&) -> std::string {
          if (!processes.empty() || !deathutil::HoldsOpenBelow(agent, watched)) return "";
          processes.push_back(agent);
          for (const pid_t child : deathutil::ChildrenOf(agent)) processes.push_back(child);
          return "\x03";
        });
    close(fd);
    if (!t.started) GTEST_SKIP() << "no pseudo-terminal";
    ASSERT_FALSE(processes.empty()) << t.output;
    EXPECT_FALSE(t.timedOut) << t.output;
    EXPECT_EQ(t.signal, 0) << t.output;
    EXPECT_EQ(t.exitCode, run.restore ? kRestoreAbort : kBackupAbort) << t.output;
    EXPECT_NE(t.output.find("Signal SIGINT"), std::string::npos) << t.output;
    EXPECT_NE(t.output.find("ended with errors"), std::string::npos) << t.output;
    if (run.restore) {
      EXPECT_NE(t.output.find(dst_ + "/big is not restored"), std::string::npos) << t.output;
      EXPECT_EQ(FilesBelow(dst_), std::vector<std::string>{});
    }
    ExpectAllGone(processes);
  }
}

}  // namespace
