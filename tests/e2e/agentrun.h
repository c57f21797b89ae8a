// Pieces of an agent run under the test session manager that several end-to-end tests share:
// a work directory for the run's trees (never on a tmpfs), an installation tree of the run's
// own (the staged message catalogue and the directories the agents write to), and the
// session manager's stop sent once a given report arrived.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "fakesm.h"
#include "testutil.h"

namespace vexa_test {

// Where the tests' trees live: the temporary directory unless it is a tmpfs (which keeps
// no user extended attributes), else the build tree.
inline std::string TreeBase() {
  namespace fs = std::filesystem;
  const std::string tmp = fs::temp_directory_path().string();
  if (!OnTmpfs(tmp)) return tmp;
  const std::string base = std::string(VEXA_BINARY_DIR) + "/e2e-tmp";
  fs::create_directories(base);
  return base;
}

// A fresh directory below TreeBase, removed with everything in it.
class WorkDir {
 public:
  WorkDir() {
    std::string pattern = TreeBase() + "/vexa-e2e-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~WorkDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& leaf) const { return path_ + "/" + leaf; }

 private:
  std::string path_;
};

// Makes `root` an installation tree for one agent run, with the catalogue of the staged
// tree `stage`.
inline void MakeAgentRoot(const std::string& root, const std::string& stage) {
  namespace fs = std::filesystem;
  const std::string nls = "/opt/vexa/lib/nls/C";
  fs::create_directories(root + nls);
  fs::copy_file(stage + nls + "/vexa.cat", root + nls + "/vexa.cat");
  for (const char* dir :
       {"/var/opt/vexa/log", "/var/opt/vexa/tmp", "/etc/opt/vexa/client", "/opt/vexa/lbin"})
    fs::create_directories(root + dir);
}

// A message handler that sends the session manager's stop once, when the report
// `set`/`number` has arrived (a backup agent waits for it at its end); `beforeStop` runs
// just before.
inline std::function<void(fakesm::Session&, const fakesm::Message&)> StopAfterReport(
    int set, int number, std::function<void()> beforeStop = nullptr) {
  auto stopped = std::make_shared<bool>(false);
  return [stopped, set, number, beforeStop](fakesm::Session& s, const fakesm::Message& m) {
    if (*stopped || m.number != fakesm::kMsgReport) return;
    const auto& reports = s.Collected().reports;
    if (!reports.empty() && reports.back().Names(set, number)) {
      *stopped = true;
      if (beforeStop) beforeStop();
      s.Send(fakesm::kMsgStop, {});
    }
  };
}

// A run that ended as the agent's success: stopped with exit 0, no error of the session
// manager, no time-out.
inline void ExpectSuccess(const fakesm::Result& r) {
  EXPECT_FALSE(r.timedOut) << r.Dump();
  EXPECT_TRUE(r.errors.empty()) << r.Dump();
  EXPECT_EQ(r.exitCode, 0) << r.Dump();
  EXPECT_EQ(r.finalNumber, fakesm::kMsgStop) << r.Dump();
}

// A run that the agent aborted with `code` (its exit code and the abort message's).
inline void ExpectFailure(const fakesm::Result& r, int code) {
  EXPECT_FALSE(r.timedOut) << r.Dump();
  EXPECT_TRUE(r.errors.empty()) << r.Dump();
  EXPECT_EQ(r.exitCode, code) << r.Dump();
  EXPECT_EQ(r.finalNumber, fakesm::kMsgAbort) << r.Dump();
  EXPECT_EQ(r.finalCode, code) << r.Dump();
}

// The environment entry that keeps a sanitized agent's leak check out of a run under
// strace (the check cannot run under ptrace and would end the agent with 1): the inherited
// ASAN_OPTIONS with detect_leaks=0.
inline std::string NoLeakCheckUnderTrace() {
  const char* const inherited = getenv("ASAN_OPTIONS");
  std::string value = inherited ? inherited : "";
  if (!value.empty()) value += ":";
  return "ASAN_OPTIONS=" + value + "detect_leaks=0";
}

// The messages of set 80 (the transport and the agents' options) that the session manager's
// catalogue defines for the agents; a report naming any other reaches it as a number it
// cannot format. The ones the reports of `r` name outside that set, as "80/n".
inline std::vector<std::string> UnknownTransportMessages(const fakesm::Result& r) {
  static const std::set<int> known = {1,    42,   43,   46,   47,   48,   49,   1001,
                                      1002, 1003, 1004, 1005, 1010, 1011, 1022, 1023,
                                      1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031,
                                      1032, 1104, 1106, 1107, 1111, 1200, 1400, 1401};
  std::vector<std::string> unknown;
  for (const fakesm::Report& report : r.reports)
    for (const auto& id : report.ids)
      if (id.first == 80 && known.count(id.second) == 0)
        unknown.push_back("80/" + std::to_string(id.second));
  return unknown;
}

}  // namespace vexa_test
