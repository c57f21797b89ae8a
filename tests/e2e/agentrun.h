// Pieces of an agent run under the test session manager that several end-to-end tests share:
// an installation tree of the run's own (the staged message catalogue and the directories
// the agents write to), and the session manager's stop sent once a given report arrived.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fakesm.h"

namespace vexa_test {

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

}  // namespace vexa_test
