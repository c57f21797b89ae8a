// The test session manager against a tiny agent built on the agents' own transport code
// (testagent.cpp): start-up in a new session, identification, collection of reports,
// status, checkpoints and final messages, scripted reactions and reconnection.
#include "fakesm.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using fakesm::Action;
using fakesm::Options;
using fakesm::Result;
using fakesm::Step;

// Builds the options every test starts from: the agent is the program at FAKESM_TESTAGENT,
// identification is off so the fake only reads the hello, and the timeout is 30 s instead of the
// default 120, so a hung agent fails a test sooner.
Options Agent(std::vector<std::string> args) {
  Options o;
  o.program = FAKESM_TESTAGENT;
  o.args = std::move(args);
  o.identify = false;
  o.timeoutSeconds = 30;
  return o;
}

// Collects each report's formatted text in arrival order, so a test can check the whole sequence
// of reports with one vector comparison.
std::vector<std::string> Texts(const Result& r) {
  std::vector<std::string> texts;
  for (const fakesm::Report& report : r.reports) texts.push_back(report.text);
  return texts;
}

// Exit 0 must give final message 6 with code 0; exit 3 must give message 1 carrying 3 as its
// field.
TEST(FakeSm, HelloExitCodeAndFinalMessage) {
  const struct {
    const char* exitWord;
    int code;
    int finalNumber;
  } cases[] = {{"exit=0", 0, 6}, {"exit=3", 3, 1}};
  for (const auto& c : cases) {
    const Result r = fakesm::Run(Agent({"hello", c.exitWord}));
    EXPECT_TRUE(r.errors.empty()) << r.Dump();
    EXPECT_EQ(r.exitCode, c.code) << r.Dump();
    EXPECT_TRUE(r.helloReceived);
    EXPECT_EQ(r.helloProgram, "TESTAGENT");
    EXPECT_FALSE(r.helloVersion.empty());
    EXPECT_EQ(r.finalNumber, c.finalNumber);
    EXPECT_EQ(r.finalCode, c.code);
  }
}

// Exactly one report, "tty=fail", is expected, because Run starts the agent in a new session with
// no controlling terminal.
TEST(FakeSm, AgentHasNoControllingTerminal) {
  const Result r = fakesm::Run(Agent({"hello", "tty", "exit=0"}));
  EXPECT_EQ(Texts(r), std::vector<std::string>{"tty=fail"}) << r.Dump();
}

TEST(FakeSm, DrivesIdentificationWithProtocolOptionsAndBegin) {
  Options o = Agent({"hello", "ident", "text=begun", "exit=0"});
  o.identify = true;
  o.options = {{"-trees", "/a"}, {"-level", "2"}};
  const Result r = fakesm::Run(o);
  EXPECT_TRUE(r.errors.empty()) << r.Dump();
  EXPECT_EQ(r.exitCode, 0);
  // ASSERT rather than EXPECT, so the protocolAnswer fields are not checked when no answer
  // arrived.
  ASSERT_TRUE(r.protocolAnswered) << r.Dump();
  // The default offer is {1, 100, 600, ..., 2}. Type 23 and flags 1 differ from it, so they show
  // the answer is the agent's own. Version 100 and agent 600 equal the offer's values.
  EXPECT_EQ(r.protocolAnswer.type, 23);
  EXPECT_EQ(r.protocolAnswer.version, 100);
  EXPECT_EQ(r.protocolAnswer.agent, 600);
  EXPECT_EQ(r.protocolAnswer.progName, "TESTAGENT");
  EXPECT_EQ(r.protocolAnswer.flags, 1);
  // Each option word comes back as one report, in order across both 269 messages, and "begun"
  // comes only after the begin message.
  EXPECT_EQ(Texts(r), (std::vector<std::string>{"option=-trees", "option=/a", "option=-level",
                                                "option=2", "begun"}));
}

// With sendBegin off, the abort step is what the agent gets where begin would come. The agent must
// then end with status 0, with no report and no final message.
TEST(FakeSm, AbortDuringIdentificationEndsTheAgent) {
  Options o = Agent({"hello", "ident", "text=begun", "exit=0"});
  o.identify = true;
  o.sendBegin = false;
  o.script = {{fakesm::kAfterBegin, 1, Action::kAbort, 0, {}}};
  const Result r = fakesm::Run(o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Texts(r).empty()) << r.Dump();
  EXPECT_EQ(r.finalNumber, -1);
}

TEST(FakeSm, CollectsReportsStatusAndCheckpoints) {
  const Result r = fakesm::Run(Agent({"hello", "report", "text=plain", "status", "ckp", "exit=0"}));
  EXPECT_TRUE(r.errors.empty()) << r.Dump();
  ASSERT_EQ(r.reports.size(), 2u) << r.Dump();
  // Names looks for (set, number) among the packed ids. The packed report is formatted through the
  // catalogue, and the plain one keeps its single field and has no ids.
  EXPECT_TRUE(r.reports[0].Names(12, 6));
  EXPECT_EQ(r.reports[0].text, "first\nSystem error: second");
  EXPECT_EQ(r.reports[1].text, "plain");
  EXPECT_TRUE(r.reports[1].ids.empty());
  ASSERT_EQ(r.statuses.size(), 1u);
  const fakesm::Status& s = r.statuses[0];
  EXPECT_GT(s.time, 0);
  EXPECT_EQ(s.maxLevel, 1);
  EXPECT_EQ(s.warnings, 2);
  EXPECT_EQ(s.errors, 3);
  EXPECT_EQ(s.counted, 5);
  EXPECT_EQ(s.done, 4);
  // 64-bit fields arrive as "low high". The expected value needs low 1 and high 1, which is 1 + (1
  // << 32).
  EXPECT_EQ(s.kbTotal, (int64_t(1) << 32) + 1);
  EXPECT_EQ(s.kbWritten, 7);
  ASSERT_EQ(r.checkpoints.size(), 1u);
  EXPECT_EQ(r.checkpoints[0].status, 2);
  EXPECT_EQ(r.checkpoints[0].tree, "/tree");
  EXPECT_EQ(r.checkpoints[0].object, "/tree/object");
}

// The abort goes out after the second status (33), and the agent's wait reports the number it
// received: "got=1".
TEST(FakeSm, ScriptSendsAbortAfterTheSecondStatus) {
  Options o = Agent({"hello", "status", "status", "wait", "exit=0"});
  o.script = {{fakesm::kMsgStatus, 2, Action::kAbort, 0, {}}};
  const Result r = fakesm::Run(o);
  EXPECT_EQ(Texts(r), std::vector<std::string>{"got=1"}) << r.Dump();
}

// answerResetWithResume is on by default, so the reset (41) is answered with 44.
TEST(FakeSm, RestoreResetIsAnsweredWithResume) {
  const Result r = fakesm::Run(Agent({"hello", "reset", "exit=0"}));
  EXPECT_EQ(Texts(r), std::vector<std::string>{"resume=44"}) << r.Dump();
}

// The callback answers the "ping" report with message 1812, and the agent's wait reports that
// number.
TEST(FakeSm, CallbackCanAnswerAnyMessage) {
  Options o = Agent({"hello", "text=ping", "wait", "exit=0"});
  o.onMessage = [](fakesm::Session& s, const fakesm::Message& m) {
    if (m.number == fakesm::kMsgReport && !m.fields.empty() && m.fields[0] == "ping")
      s.Send(1812, {"/dir"});
  };
  const Result r = fakesm::Run(o);
  EXPECT_EQ(Texts(r), (std::vector<std::string>{"ping", "got=1812"})) << r.Dump();
}

// The script breaks the first connection after the hello. The agent must then reconnect to the
// listening port with 66, carrying DA id 77 and two "0" fields, which the fake answers with 67.
// After that the script sends resume, and the status, the final 6 and the last message come on
// connection 1.
TEST(FakeSm, AcceptsAReconnectionAndGoesOnOnTheNewConnection) {
  Options o = Agent({"-id", "77", "-lport", "127.0.0.1", fakesm::kLportPlaceholder, "hello", "wait",
                     "status", "exit=0"});
  o.listen = true;
  o.env = {"KZ2RECONNECT_PAUSE=1", "KZ2RECONNECT_RETRY=10", "KZ2RECONNECT_ACK=10"};
  o.script = {{fakesm::kMsgHello, 1, Action::kBreak, 0, {}},
              {fakesm::kMsgReconnect, 1, Action::kResume, 0, {}}};
  const Result r = fakesm::Run(o);
  EXPECT_TRUE(r.errors.empty()) << r.Dump();
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_EQ(r.reconnects.size(), 1u) << r.Dump();
  EXPECT_EQ(r.reconnects[0].progName, "TESTAGENT");
  EXPECT_EQ(r.reconnects[0].daId, 77);
  EXPECT_EQ(r.reconnects[0].fields[3], "0");
  EXPECT_EQ(r.reconnects[0].fields[4], "0");
  EXPECT_EQ(Texts(r), std::vector<std::string>{"got=44"});
  EXPECT_EQ(r.statuses.size(), 1u);
  EXPECT_EQ(r.finalNumber, 6);
  EXPECT_EQ(r.messages.back().connection, 1);
}

// Answering 68 instead of 67 must make the agent fail its wait and exit with 5, without sending a
// final message.
TEST(FakeSm, WrongReconnectionAnswerFailsTheAgentsWait) {
  Options o = Agent({"-lport", "127.0.0.1", fakesm::kLportPlaceholder, "hello", "wait", "exit=0"});
  o.listen = true;
  o.reconnectAnswer = 68;
  o.env = {"KZ2RECONNECT_PAUSE=1", "KZ2RECONNECT_RETRY=10", "KZ2RECONNECT_ACK=10"};
  o.script = {{fakesm::kMsgHello, 1, Action::kBreak, 0, {}}};
  const Result r = fakesm::Run(o);
  EXPECT_EQ(r.reconnects.size(), 1u) << r.Dump();
  EXPECT_EQ(r.exitCode, 5) << r.Dump();
  EXPECT_EQ(r.finalNumber, -1);
}

// The agent sleeps far longer than the 1 s timeout, so Run kills it with SIGKILL. The hello read
// before that stays recorded.
TEST(FakeSm, KillsAnAgentThatOutlivesTheTimeout) {
  Options o = Agent({"hello", "sleep=60000", "exit=0"});
  o.timeoutSeconds = 1;
  const Result r = fakesm::Run(o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(r.helloReceived);
}

// When the program cannot be executed, Run still counts the child as started and reports its exit
// status as 127.
TEST(FakeSm, ProgramThatCannotRunEndsWith127) {
  Options o = Agent({});
  o.program = "/nonexistent/agent";
  const Result r = fakesm::Run(o);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 127);
  EXPECT_FALSE(r.helloReceived);
}

// The s suffix keeps the embedded NULs. Failing cases: a missing closing NUL, a field without its
// leading blank, a number that is not numeric, and bytes after the end.
TEST(FakeSmWire, ParsesOnlyWellFormedMessages) {
  const struct {
    std::string payload;
    bool ok;
    int number;
    std::vector<std::string> fields;
  } cases[] = {
      {"6\0\0"s, true, 6, {}},        {"33\0 1\0 two words\0\0"s, true, 33, {"1", "two words"}},
      {"15\0 \0\0"s, true, 15, {""}}, {"6\0"s, false, 0, {}},
      {"33\0 1\0"s, false, 0, {}},    {"33\0 1\0x\0\0"s, false, 0, {}},
      {"x\0\0"s, false, 0, {}},       {"33\0 1\0\0junk"s, false, 0, {}},
  };
  for (const auto& c : cases) {
    fakesm::Message m;
    std::string why;
    EXPECT_EQ(fakesm::ParsePayload(c.payload, &m, &why), c.ok) << why;
    if (!c.ok) continue;
    EXPECT_EQ(m.number, c.number);
    EXPECT_EQ(m.fields, c.fields);
  }
  // The length 0x0b counts only the payload: "267" (3), NUL, " 1" (2), NUL, " x" (2), NUL and the
  // final NUL make 11.
  const std::string frame = fakesm::Frame(267, {"1", "x"});
  EXPECT_EQ(frame,
            "\0\0\0\x0b"
            "267\0 1\0 x\0\0"s);
}

}  // namespace
