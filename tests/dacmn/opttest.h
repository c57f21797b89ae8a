// What the backup and the restore agent's option tests share: the argument vector the
// parser takes, and the identification under the fake session manager (their option test
// agents parse the options as the agent does and tell what they took as "field=value"
// reports): the run of a test agent, what it told, and the checks that hold for both
// agents alike.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmn/argv.h"
#include "cmn/clikw.h"
#include "da/dacmn/dacmn.h"
#include "fakesm.h"

namespace opt_test {

using Words = std::vector<std::string>;
using FieldValues = std::vector<std::pair<std::string, std::string>>;

// Owns an argument vector "`program` words..." for the parser.
class ArgVector {
 public:
  ArgVector(const std::string& program, Words words) : words_(std::move(words)) {
    words_.insert(words_.begin(), program);
    for (std::string& w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
  }
  ArgVector(const ArgVector&) = delete;
  ArgVector& operator=(const ArgVector&) = delete;
  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return argv_.data(); }

 private:
  Words words_;
  std::vector<char*> argv_;
};

// The whole keyword of an option table's pattern: the pattern without the '[' that ends
// the part every abbreviation must have ("ver[sion": "version").
inline std::string FullKeyword(const char* pattern) {
  std::string word;
  for (const char* p = pattern; *p; ++p)
    if (*p != '[') word += *p;
  return word;
}

// Every option line of a usage text ("\t-", "[no_]" where the "no_" form is allowed, then
// the keyword, written whole or as a pattern) names an option of the table, and no option
// is named by two lines.
inline void ExpectUsageNamesEachOptionOnce(const std::string& usage, const CliKeyword* table,
                                           int rows) {
  std::set<int> named;
  size_t lines = 0;
  for (size_t at = 0; (at = usage.find("\n\t-", at)) != std::string::npos; ++lines) {
    at += 3;
    if (usage.compare(at, 5, "[no_]") == 0) at += 5;
    const size_t end = usage.find_first_not_of("abcdefghijklmnopqrstuvwxyz_[", at);
    const std::string keyword = FullKeyword(usage.substr(at, end - at).c_str());
    const int id = CliKwLookup(keyword.c_str(), table, rows, nullptr);
    EXPECT_GE(id, 0) << keyword;
    EXPECT_TRUE(named.insert(id).second) << keyword << " is named twice";
  }
  EXPECT_GT(lines, 0u) << usage;
}

// The items of an option's list of words.
inline Words Items(const ArgvVector& list) { return Words(list.items, list.items + list.count); }

// The test agent `program` with `args` under the fake session manager.
inline fakesm::Options Agent(const std::string& program, Words args) {
  fakesm::Options o;
  o.program = program;
  o.args = std::move(args);
  o.timeoutSeconds = 60;
  return o;
}

// The agent's plain-text reports (its "field=value" account and "begun").
inline Words Texts(const fakesm::Result& r) {
  Words texts;
  for (const fakesm::Report& report : r.reports)
    if (report.ids.empty()) texts.push_back(report.text);
  return texts;
}

// The value the agent told for `name`, or "<missing>".
inline std::string Field(const fakesm::Result& r, const std::string& name) {
  for (const std::string& t : Texts(r))
    if (t.rfind(name + "=", 0) == 0) return t.substr(name.size() + 1);
  return "<missing>";
}

inline bool Names(const fakesm::Result& r, int set, int number) {
  for (const fakesm::Report& report : r.reports)
    if (report.Names(set, number)) return true;
  return false;
}

// The agent answered the protocol offer as an agent of this build named `progName`.
inline void ExpectProtocolAnswer(const fakesm::Result& r, const std::string& progName) {
  ASSERT_TRUE(r.protocolAnswered) << r.Dump();
  EXPECT_EQ(r.protocolAnswer.type, 23);
  EXPECT_EQ(r.protocolAnswer.version, 100);
  EXPECT_EQ(r.protocolAnswer.agent, 600);
  EXPECT_EQ(r.protocolAnswer.subversion, DaBuildIdText());
  EXPECT_EQ(r.protocolAnswer.progName, progName);
  EXPECT_EQ(r.protocolAnswer.flags, 1);
}

// Protocol texts far longer than their fields are read within bounds: with `args` after
// -msg_begin, the agent answers and takes `expected`.
inline void ExpectOverlongProtocolTextsParsedWithinBounds(const std::string& program,
                                                          const Words& args,
                                                          const FieldValues& expected) {
  Words words = {"-msg_begin"};
  words.insert(words.end(), args.begin(), args.end());
  fakesm::Options o = Agent(program, words);
  o.offer.subversion = std::string(4000, 's');
  o.offer.progName = std::string(70000, 'p');
  const fakesm::Result r = fakesm::Run(o);
  EXPECT_TRUE(r.errors.empty()) << r.Dump();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.protocolAnswered);
  for (const auto& [name, value] : expected) EXPECT_EQ(Field(r, name), value);
}

// Without -msg_begin the agent takes `args` and exchanges nothing before its end.
inline void ExpectNoExchangeWithoutMsgBegin(const std::string& program, const Words& args,
                                            const FieldValues& expected) {
  fakesm::Options o = Agent(program, args);
  o.identify = false;
  const fakesm::Result r = fakesm::Run(o);
  EXPECT_TRUE(r.errors.empty()) << r.Dump();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.protocolAnswered);
  for (const auto& [name, value] : expected) EXPECT_EQ(Field(r, name), value);
  EXPECT_EQ(r.finalNumber, 6);
}

// DaQuickExit tells the session manager 0 (stop) or 3 (abort with 3), and the process
// always ends with status 0.
inline void ExpectEndsBeforeBeginWithTheDocumentedCodes(const std::string& program) {
  const struct {
    const char* name;
    fakesm::Step step;
    std::pair<int, int> report;
    int finalNumber;
    int finalCode;
  } cases[] = {
      {"abort", {fakesm::kAfterBegin, 1, fakesm::Action::kAbort, 0, {}}, {12, 16001}, 6, 0},
      {"stop", {fakesm::kAfterBegin, 1, fakesm::Action::kStop, 0, {}}, {12, 16002}, 6, 0},
      {"unexpected", {fakesm::kAfterBegin, 1, fakesm::Action::kSend, 33, {"1"}}, {12, 16004}, 1, 3},
      {"garbage", {fakesm::kAfterBegin, 1, fakesm::Action::kSend, 1234567, {}}, {12, 16004}, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakesm::Options o = Agent(program, {"-msg_begin"});
    o.sendBegin = false;
    o.script = {c.step};
    const fakesm::Result r = fakesm::Run(o);
    EXPECT_TRUE(r.errors.empty()) << r.Dump();
    EXPECT_EQ(r.exitCode, 0) << r.Dump();
    EXPECT_TRUE(Names(r, c.report.first, c.report.second)) << r.Dump();
    EXPECT_EQ(r.finalNumber, c.finalNumber) << r.Dump();
    EXPECT_EQ(r.finalCode, c.finalCode);
    EXPECT_TRUE(Texts(r).empty()) << r.Dump();  // start-up never went on
  }
}

// A connection that breaks before the begin ends the agent with 0, before its start-up.
inline void ExpectBrokenConnectionBeforeBeginEndsWithZero(const std::string& program) {
  fakesm::Options o = Agent(program, {"-msg_begin"});
  o.sendBegin = false;
  o.script = {{fakesm::kAfterBegin, 1, fakesm::Action::kBreak, 0, {}}};
  const fakesm::Result r = fakesm::Run(o);
  EXPECT_EQ(r.exitCode, 0) << r.Dump();
  EXPECT_FALSE(r.timedOut);
  EXPECT_TRUE(Texts(r).empty()) << r.Dump();
}

}  // namespace opt_test
