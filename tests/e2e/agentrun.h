// Pieces of an agent run under the test session manager that several end-to-end tests share:
// a work directory for the run's trees (never on a tmpfs), an installation tree of the run's
// own (the staged message catalogue and the directories the agents write to), the fixture
// that gives a test both and checks that no shared-memory segment is left, the test media
// agent started for a data path, the session manager's stop sent once a given report
// arrived, and what a run's reports and stream show.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fakema.h"
#include "fakesm.h"
#include "streamdec.h"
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
class WorkDir : public TempDir {
 public:
  WorkDir() : TempDir(TreeBase(), "vexa-e2e") {}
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

// The frame of an agent run's test: an installation tree of its own (`root_`, with the
// build's catalogue), a directory for its data (`data_`), both of type Dir (TempDir, or
// WorkDir where the trees must keep user extended attributes), and no shared-memory segment
// left behind at its end. A fixture's own SetUp calls this one first and returns when it
// failed.
template <class Dir>
class AgentRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    segmentsBefore_ = ShmSegmentIds();
    ASSERT_FALSE(root_.path().empty());
    ASSERT_FALSE(data_.path().empty());
    MakeAgentRoot(root_.path(), VEXA_STAGE_ROOT);
  }

  void TearDown() override { ExpectNoSegmentLeft(); }

  // A failure for each segment made since the test began that is still there.
  void ExpectNoSegmentLeft() const {
    for (const std::string& left : ShmSegmentsLeft(segmentsBefore_)) ADD_FAILURE() << left;
  }

  std::set<long> segmentsBefore_;
  Dir root_;
  Dir data_;
};

// Options of a test media agent for one data path of `mode`, with the run's safety stop.
inline fakema::Options MediaAgentOptions(fakema::Mode mode, int timeoutSeconds) {
  fakema::Options o;
  o.mode = mode;
  o.timeoutSeconds = timeoutSeconds;
  return o;
}

// A test media agent with `options`, serving; null, with the reason as a test failure, when
// it could not start (the caller asserts it is there).
inline std::unique_ptr<fakema::Peer> StartMediaAgent(const fakema::Options& options) {
  auto peer = std::make_unique<fakema::Peer>(options);
  std::string why;
  if (!peer->Start(&why)) {
    ADD_FAILURE() << "the test media agent did not start: " << why;
    return nullptr;
  }
  return peer;
}

// Opens (walking from `base`, one component at a time, so that the whole path may be longer
// than the system takes at once) the object `rel` ("/a/b/..."), making the directories on
// the way when asked; the descriptor or -1.
inline int WalkTo(const std::string& base, const std::string& rel, bool make, int flags) {
  int fd = open(base.c_str(), O_PATH | O_DIRECTORY);
  size_t at = 1;
  while (fd >= 0) {
    const size_t slash = rel.find('/', at);
    const std::string name = rel.substr(at, slash == std::string::npos ? slash : slash - at);
    if (slash == std::string::npos) {
      const int object = openat(fd, name.c_str(), flags, 0644);
      close(fd);
      return object;
    }
    if (make) mkdirat(fd, name.c_str(), 0755);
    const int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY);
    close(fd);
    fd = next;
    at = slash + 1;
  }
  return fd;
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

// Whether a report of `r` names `set`/`number` (and holds `part`).
inline bool HasReport(const fakesm::Result& r, int set, int number, const std::string& part = "") {
  for (const fakesm::Report& report : r.reports)
    if (report.Names(set, number) && report.text.find(part) != std::string::npos) return true;
  return false;
}

// The texts of all reports of `r`, a line each, for a failure message.
inline std::string AllReports(const fakesm::Result& r) {
  std::string out;
  for (const fakesm::Report& report : r.reports) out += report.text + "\n";
  return out;
}

// A decoded stream as text with its decoding errors, for a failure message.
inline std::string Listed(const streamdec::Listing& l) {
  std::string out = streamdec::FormatListing(l);
  for (const std::string& e : l.errors) out += "error: " + e + "\n";
  return out;
}

// strace, to make one system call of an agent's processes fail or wait; empty when it is
// not installed.
inline std::string Strace() {
  for (const char* path : {"/usr/bin/strace", "/bin/strace"})
    if (access(path, X_OK) == 0) return path;
  return "";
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

// Runs the agent of `o` under `strace` (from Strace()) to make its system calls fail or wait:
// `traced` (what to trace, the fault to inject) follow "-qq -o /dev/null" and, with `follow`,
// "-f" (the agent's children are traced too); the agent's leak check is kept out.
inline void UnderStrace(fakesm::Options& o, const std::string& strace,
                        const std::vector<std::string>& traced, bool follow = true) {
  std::vector<std::string> args = {"-qq", "-o", "/dev/null"};
  if (follow) args.push_back("-f");
  args.insert(args.end(), traced.begin(), traced.end());
  args.push_back(o.program);
  args.insert(args.end(), o.args.begin(), o.args.end());
  o.program = strace;
  o.args = std::move(args);
  o.env.push_back(NoLeakCheckUnderTrace());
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
