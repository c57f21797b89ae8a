// Pieces of an agent run under the test session manager that several end-to-end tests share:
// an installation tree of the run's own (the staged message catalogue and the directories
// the agents write to), and the session manager's stop sent once a given report arrived.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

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

}  // namespace vexa_test
