// End-to-end tests of how every agent (volbackup, rawsave, dirbrowse, volrestore,
// rawrestore) starts: a command line whose option lacks its value, and a start by nobody
// (no terminal, no session manager: cron, a systemd unit), end the agent before it reads or
// writes anything. Each agent runs as the real staged program, under the test session
// manager or detached, with an installation root of its own; no shared-memory segment may
// be left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agentrun.h"
#include "fakesm.h"
#include "terminal.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using vexa_test::AllReports;
using vexa_test::HasReport;
using vexa_test::ReadFile;
using vexa_test::WorkDir;

constexpr int kTimeout = 120;  // safety stop of one agent run (not a measurement)
constexpr int kBrowseDone = 5;
constexpr char kOldStream[] = "an earlier stream, which must stay as it is\n";
// What the browse agent says when no session manager started it.
constexpr char kOnlyASessionManager[] =
    "started without a session manager (standard input and output are not a session "
    "manager's connection); nothing was done. It answers a session manager's requests only: "
    "let the session manager start it.";

enum class Agent { kVolbackup, kRawsave, kDirbrowse, kVolrestore, kRawrestore };

const char* NameOf(Agent a) {
  switch (a) {
    case Agent::kVolbackup:
      return "volbackup";
    case Agent::kRawsave:
      return "rawsave";
    case Agent::kDirbrowse:
      return "dirbrowse";
    case Agent::kVolrestore:
      return "volrestore";
    default:
      return "rawrestore";
  }
}

std::string ProgramOf(Agent a) {
  switch (a) {
    case Agent::kVolbackup:
      return VOLBACKUP_PROGRAM;
    case Agent::kRawsave:
      return RAWSAVE_PROGRAM;
    case Agent::kDirbrowse:
      return DIRBROWSE_PROGRAM;
    case Agent::kVolrestore:
      return VOLRESTORE_PROGRAM;
    default:
      return RAWRESTORE_PROGRAM;
  }
}

class AgentStart : public vexa_test::AgentRunTest<WorkDir> {
 protected:
  void SetUp() override {
    AgentRunTest::SetUp();
    if (HasFatalFailure()) return;
    tree_ = data_ / "tree";
    into_ = data_ / "into";
    stream_ = data_ / "old.bin";
    fs::create_directories(tree_);
    fs::create_directories(into_);
    vexa_test::WriteFile(tree_ + "/a", "a\n");
    vexa_test::WriteFile(stream_, kOldStream, 0600);
    volume_ = vexa_test::MountPointOf(tree_);
  }

  // A command line that would read or write: the backups write stream_ (an earlier stream
  // is there), the restores read it and write below into_, the browse agent lists tree_.
  std::vector<std::string> UsualArgs(Agent a) const {
    switch (a) {
      case Agent::kVolbackup:
        return {"-volume", volume_, "-trees", tree_, "-output", stream_};
      case Agent::kRawsave:
        return {"-section", "/dev/null", "-output", stream_};
      case Agent::kDirbrowse:
        return {"-browse", volume_};
      case Agent::kVolrestore:
        return {"-input", stream_, "-trees", tree_, "-into", into_};
      default:
        return {"-raw", "-input", stream_, "-section", "/dev/null"};
    }
  }

  fakesm::Options SmOptions(Agent a, const std::vector<std::string>& more,
                            const std::vector<std::vector<std::string>>& messages) const {
    fakesm::Options o;
    o.program = ProgramOf(a);
    o.args = {"-msg_begin"};
    const std::vector<std::string> usual = UsualArgs(a);
    o.args.insert(o.args.end(), usual.begin(), usual.end());
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.options = messages;
    o.env = {"KZ2_INSTALLROOT=" + root_.path(), "KZ2RDAEXITPAUSE=0", "KZ2RAWSAVEEXITPAUSE=0"};
    o.stderrPath = data_ / "agent.stderr";
    o.timeoutSeconds = kTimeout;
    return o;
  }

  // Nothing of the usual command line happened: the earlier stream is as it was and
  // nothing was restored.
  void ExpectNothingTouched() const {
    EXPECT_EQ(ReadFile(stream_), kOldStream);
    EXPECT_TRUE(fs::is_empty(into_));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(data_.path())) left.push_back(e.path().string());
    EXPECT_EQ(left.size(), 4u) << "only the tree, the restore target, the stream and the "
                                  "agent's standard error";
  }

  std::string tree_;
  std::string into_;
  std::string stream_;
  std::string volume_;
};

// An option that takes a value and has none ends the agent with the option message (80/1
// naming the option as written) and exit 4, before it has read or written anything: a
// forgotten -into would restore over the originals, a forgotten -output back up into
// /dev/null. An option word in a value's place means the value is missing. The same holds
// for options that the session manager sends in its options message. A refused command
// line ends the agent before its start message.
TEST_F(AgentStart, OptionWithoutItsValueEndsEveryAgentBeforeItReadsOrWrites) {
  const struct {
    Agent agent;
    std::vector<std::string> args;                   // after the usual command line
    std::vector<std::vector<std::string>> messages;  // options messages
    const char* option;
  } cases[] = {
      {Agent::kVolbackup, {"-output"}, {}, "-output"},
      {Agent::kVolbackup, {"-trees"}, {}, "-trees"},
      {Agent::kVolbackup, {"-exclude", "-profile"}, {}, "-exclude"},
      {Agent::kVolbackup, {"-ma", "127.0.0.1"}, {}, "-ma"},
      {Agent::kVolbackup, {"-section"}, {}, "-section"},
      {Agent::kVolbackup, {}, {{"-out"}}, "-out"},
      {Agent::kRawsave, {"-section"}, {}, "-section"},
      {Agent::kRawsave, {"-output", "-profile"}, {}, "-output"},
      {Agent::kDirbrowse, {"-browse"}, {}, "-browse"},
      {Agent::kVolrestore, {"-into"}, {}, "-into"},
      {Agent::kVolrestore, {"-as"}, {}, "-as"},
      {Agent::kVolrestore, {"-input"}, {}, "-input"},
      {Agent::kVolrestore, {"-input", "-into", into_}, {}, "-input"},
      {Agent::kVolrestore, {"-trees", "-profile"}, {}, "-trees"},
      {Agent::kVolrestore, {"-ma", "127.0.0.1"}, {}, "-ma"},
      {Agent::kVolrestore, {"-section"}, {}, "-section"},
      {Agent::kVolrestore, {}, {{"-int"}}, "-int"},
      {Agent::kRawrestore, {"-as"}, {}, "-as"},
      {Agent::kRawrestore, {"-section"}, {}, "-section"},
      {Agent::kRawrestore, {"-input"}, {}, "-input"},
      {Agent::kRawrestore, {"-input", "-section", "/dev/null"}, {}, "-input"},
  };
  for (const auto& c : cases) {
    std::string line = NameOf(c.agent);
    for (const std::string& a : c.args) line += " " + a;
    for (const auto& m : c.messages)
      for (const std::string& a : m) line += " [options message] " + a;
    SCOPED_TRACE(line);
    const fakesm::Result r = fakesm::Run(SmOptions(c.agent, c.args, c.messages));
    EXPECT_FALSE(r.timedOut) << r.Dump();
    EXPECT_TRUE(r.errors.empty()) << r.Dump();
    EXPECT_EQ(r.exitCode, 4) << r.Dump();
    const std::string said = std::string(c.option) + " without its value";
    if (c.agent == Agent::kDirbrowse) {
      // The browse agent tells a failed start in its end message: code, level, function.
      bool told = false;
      for (const fakesm::Message& m : r.messages)
        if (m.number == kBrowseDone && m.fields.size() == 4 && m.fields[0] == "1032" &&
            m.fields[2].find(said) != std::string::npos)
          told = true;
      EXPECT_TRUE(told) << r.Dump();
    } else {
      EXPECT_EQ(r.finalNumber, fakesm::kMsgAbort) << r.Dump();
      EXPECT_EQ(r.finalCode, 4) << r.Dump();
      EXPECT_TRUE(HasReport(r, 80, 1, said)) << AllReports(r);
      // A run it refuses never says that it starts.
      for (const auto& [set, number] : {std::pair{81, 13}, {84, 131}, {85, 131}})
        EXPECT_FALSE(HasReport(r, set, number)) << AllReports(r);
    }
    ExpectNothingTouched();
  }
}

// Started by nobody (no terminal, standard input /dev/null, output into a log: cron, a
// systemd unit, `setsid cmd </dev/null >log 2>&1`), an agent cannot tell its session
// manager anything: it says so in plain text on standard error and ends with 4, and the
// earlier stream of its -output and its restore target are as they were.
TEST_F(AgentStart, StartedByNobodyEveryAgentSaysSoAndTouchesNothing) {
  for (const Agent a : {Agent::kVolbackup, Agent::kRawsave, Agent::kDirbrowse, Agent::kVolrestore,
                        Agent::kRawrestore}) {
    SCOPED_TRACE(NameOf(a));
    const vexa_test::TerminalRun run =
        vexa_test::RunDetached(ProgramOf(a), UsualArgs(a), {"KZ2_INSTALLROOT=" + root_.path()},
                               data_ / "agent.stderr", kTimeout);
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 4) << run.output;
    // The browse agent has no terminal mode: only a session manager runs it.
    EXPECT_EQ(run.output, std::string(NameOf(a)) + ": " +
                              (a == Agent::kDirbrowse ? kOnlyASessionManager
                                                      : "started without a terminal and without "
                                                        "a session manager (standard input and "
                                                        "output are not a session manager's "
                                                        "connection); nothing was done. Start it "
                                                        "from a terminal, or let the session "
                                                        "manager start it.") +
                              "\n");
    ExpectNothingTouched();
  }
}

// The browse agent answers a session manager only. Started from a terminal (with a usual
// command line, or one whose option lacks its value) it writes no session-manager frame
// there: it says in plain text that the session manager starts it, and ends with 4.
TEST_F(AgentStart, BrowseAgentFromATerminalSaysOnlyASessionManagerRunsIt) {
  for (const std::vector<std::string>& args :
       {UsualArgs(Agent::kDirbrowse), std::vector<std::string>{"-browse"}}) {
    SCOPED_TRACE(args.size());
    const vexa_test::TerminalRun run = vexa_test::RunOnTerminal(
        DIRBROWSE_PROGRAM, args, {"KZ2_INSTALLROOT=" + root_.path()}, kTimeout);
    if (!run.started) GTEST_SKIP() << "no pseudo-terminal";
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 4) << run.output;
    // The terminal turns the line end into CR LF.
    EXPECT_EQ(run.output, std::string("dirbrowse: ") + kOnlyASessionManager + "\r\n");
    EXPECT_EQ(ReadFile(stream_), kOldStream);
    EXPECT_TRUE(fs::is_empty(into_));
  }
}

}  // namespace
