// End-to-end tests of the raw backup agent: the real rawsave program, started by the test
// session manager, backs up character devices that every Linux machine has (/dev/null, an
// empty section) into a stream file through its network child or to the test media agent
// (local shared memory). What reached the stream is read back with the independent stream
// decoder. Every test gives the agent an installation root of its own, shortens the exit
// pause (KZ2RAWSAVEEXITPAUSE=0) and checks that no shared-memory segment is left behind.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agentrun.h"
#include "fakema.h"
#include "fakesm.h"
#include "streamdec.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using vexa_test::AllReports;
using vexa_test::HasReport;
using vexa_test::Listed;

const std::string kProgram = RAWSAVE_PROGRAM;
constexpr int kTimeout = 120;  // safety stop of one agent run (not a measurement)

class Rawsave : public vexa_test::AgentRunTest<vexa_test::TempDir> {
 protected:
  void SetUp() override {
    AgentRunTest::SetUp();
    if (HasFatalFailure()) return;
    out_ = data_ / "stream.bin";
  }

  // The agent under the test session manager: -msg_begin first, its own root, no exit
  // pause, and a stop once the agent waits for it: after the profile report of the backup
  // pass (81/104), or in a preview after the size pass's report (81/314).
  fakesm::Result Run(const std::vector<std::string>& args, bool preview = false,
                     std::function<void()> beforeStop = nullptr,
                     const std::vector<std::string>& env = {}) const {
    return fakesm::Run(SmOptions(args, preview, std::move(beforeStop), env));
  }
  fakesm::Options SmOptions(const std::vector<std::string>& args, bool preview = false,
                            std::function<void()> beforeStop = nullptr,
                            const std::vector<std::string>& env = {}) const {
    fakesm::Options o;
    o.program = kProgram;
    o.args = {"-msg_begin"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {"KZ2_INSTALLROOT=" + root_.path(), "KZ2RAWSAVEEXITPAUSE=0"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.stderrPath = data_ / "agent.stderr";
    o.timeoutSeconds = kTimeout;
    o.onMessage = vexa_test::StopAfterReport(81, preview ? 314 : 104, std::move(beforeStop));
    return o;
  }

  // Sections into the stream file, with the profile reports.
  std::vector<std::string> FileArgs(const std::vector<std::string>& more) const {
    std::vector<std::string> args = {"-output", out_, "-profile"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  static void ExpectEnd(const fakesm::Result& r, int code) {
    EXPECT_FALSE(r.timedOut) << r.Dump();
    EXPECT_TRUE(r.errors.empty()) << r.Dump();
    EXPECT_EQ(r.exitCode, code) << r.Dump();
    if (code == 0) {
      EXPECT_EQ(r.finalNumber, fakesm::kMsgStop) << r.Dump();
    } else {
      EXPECT_EQ(r.finalNumber, fakesm::kMsgAbort) << r.Dump();
      EXPECT_EQ(r.finalCode, code) << r.Dump();
    }
  }

  std::string out_;
};

// The stream file's last steps fail (its fsync, the rename that gives it its name: EIO
// injected by strace; the network child alone makes such calls): the section was read
// whole, yet the run is no success, with the child's report of the cause, and no stream
// takes the name.
TEST_F(Rawsave, StreamFileWhoseSyncOrPlacingFailsEndsWithFour) {
  const std::string strace = vexa_test::Strace();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  for (const char* calls : {"fsync", "rename,renameat,renameat2"}) {
    SCOPED_TRACE(calls);
    fakesm::Options o = SmOptions(FileArgs({"-section", "/dev/null"}));
    vexa_test::UnderStrace(
        o, strace,
        {"-e", std::string("trace=") + calls, "-e", std::string("inject=") + calls + ":error=EIO"});
    const fakesm::Result r = fakesm::Run(o);
    ExpectEnd(r, 4);
    EXPECT_TRUE(HasReport(r, 80, 1028, out_ + ": [5]")) << AllReports(r);
    EXPECT_FALSE(HasReport(r, 81, 14)) << "no \"completed\"\n" << AllReports(r);
    EXPECT_FALSE(std::filesystem::exists(out_));
  }
}

// A preview writes no stream: the -output file is not opened, created or truncated.
TEST_F(Rawsave, PreviewLeavesTheOutputAlone) {
  vexa_test::WriteFile(out_, "an earlier stream\n");
  const fakesm::Result r = Run(FileArgs({"-section", "/dev/null", "-preview"}), true);
  ExpectEnd(r, 0);
  EXPECT_TRUE(HasReport(r, 81, 314)) << AllReports(r);
  EXPECT_EQ(vexa_test::ReadFile(out_), "an earlier stream\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_.path()),
                          std::filesystem::directory_iterator()),
            2)
      << "only the stream and the agent's standard error";
}

// /dev/null is an empty section: one character-device object without data, under its own
// name, in a stream whose start record tells a raw backup.
TEST_F(Rawsave, BacksUpDevNullAsAnEmptySection) {
  const fakesm::Result r = Run(FileArgs({"-section", "/dev/null", "-id", "4711", "-name", "e2e"}));
  ExpectEnd(r, 0);
  EXPECT_EQ(r.helloProgram, "RAWSAVE");
  EXPECT_TRUE(r.protocolAnswered);
  EXPECT_EQ(r.protocolAnswer.progName, "RAWSAVE");
  for (const std::pair<int, int>& id :
       std::initializer_list<std::pair<int, int>>{{81, 13}, {81, 314}, {81, 104}, {81, 14}})
    EXPECT_TRUE(HasReport(r, id.first, id.second)) << id.first << "/" << id.second << "\n"
                                                   << AllReports(r);
  EXPECT_FALSE(HasReport(r, 81, 15));
  EXPECT_FALSE(HasReport(r, 81, 47));
  // No mounted file system can use a character device on Linux: no in-use warning.
  EXPECT_FALSE(HasReport(r, 81, 304)) << AllReports(r);
  ASSERT_FALSE(r.statuses.empty());
  for (const fakesm::Status& s : r.statuses) EXPECT_EQ(s.fields.size(), 8u);
  EXPECT_EQ(r.statuses.back().counted, 1);
  EXPECT_EQ(r.statuses.back().done, 1);
  EXPECT_LE(r.statuses.back().maxLevel, 0) << AllReports(r);

  const streamdec::Listing l = streamdec::DecodeFile(out_);
  SCOPED_TRACE(Listed(l));
  EXPECT_TRUE(l.Clean());
  EXPECT_EQ(l.daId, 4711u);
  EXPECT_EQ(l.start.words[3], 1u);  // backup type: raw
  EXPECT_EQ(l.start.appName, "RAWSAVE");
  EXPECT_EQ(l.start.appDesc, r.helloVersion);
  EXPECT_EQ(l.start.boDesc, "-sections\n\t\"/dev/null\"\n");
  EXPECT_TRUE(l.end.seen);
  ASSERT_EQ(l.objects.size(), 1u);
  const streamdec::Object& o = l.objects[0];
  EXPECT_EQ(o.name, "/dev/null");
  EXPECT_EQ(o.type, streamdec::kObjCharDevice);
  EXPECT_EQ(o.dataRecords, 0u);
  EXPECT_EQ(o.end, streamdec::ObjectEnd::kEnd);
}

// name=device: the device is backed up under the section's name; the same device twice.
TEST_F(Rawsave, NamedSectionCarriesItsNameToTheMediaAgent) {
  fakema::Options mo = vexa_test::MediaAgentOptions(fakema::Mode::kDirect, kTimeout);
  const auto peer = vexa_test::StartMediaAgent(mo);
  ASSERT_TRUE(peer);
  const fakesm::Result r = Run({"-section", "null=/dev/null", "/dev/null", "-ma", "127.0.0.1",
                                std::to_string(peer->port()), "-profile"},
                               false, nullptr, {"KZ2BDANET=0"});
  const fakema::Result m = peer->Wait();
  ExpectEnd(r, 0);
  EXPECT_TRUE(m.Clean()) << m.Dump();
  streamdec::Decoder decoder;
  for (const std::string& block : m.blocks)
    decoder.Feed(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  const streamdec::Listing l = decoder.Finish();
  SCOPED_TRACE(Listed(l));
  EXPECT_TRUE(l.Clean());
  EXPECT_EQ(l.start.boDesc, "-sections\n\t\"null\"\n\t\"/dev/null\"\n");
  ASSERT_EQ(l.objects.size(), 2u);
  EXPECT_EQ(l.objects[0].name, "null");
  EXPECT_EQ(l.objects[1].name, "/dev/null");
  for (const streamdec::Object& o : l.objects) {
    EXPECT_EQ(o.type, streamdec::kObjCharDevice);
    EXPECT_EQ(o.end, streamdec::ObjectEnd::kEnd);
  }
  EXPECT_EQ(r.statuses.back().done, 2);
}

// Sections that are neither block nor character devices are refused (81/302): a run that
// backs up nothing reports it (81/47) and fails (4), its stream ended cleanly but empty.
TEST_F(Rawsave, NothingBackedUpIsReportedAndFails) {
  const std::string file = data_ / "plain";
  vexa_test::WriteFile(file, "not a device");
  const std::string dir = data_ / "dir";
  fs::create_directories(dir);
  const std::vector<std::string> sections = {"-section", file, dir};
  const fakesm::Result r = Run(FileArgs(sections));
  ExpectEnd(r, 4);
  EXPECT_TRUE(HasReport(r, 81, 302)) << AllReports(r);
  EXPECT_TRUE(HasReport(r, 81, 47)) << AllReports(r);
  EXPECT_TRUE(HasReport(r, 81, 15)) << AllReports(r);
  EXPECT_FALSE(HasReport(r, 81, 14)) << AllReports(r);
  int refused = 0;
  for (const fakesm::Report& report : r.reports) refused += report.Names(81, 302) ? 1 : 0;
  // Each section is refused once in each pass; the size pass reports only level 3.
  EXPECT_EQ(refused, int(sections.size()) - 1) << AllReports(r);
  // A run that failed places no stream.
  EXPECT_FALSE(fs::exists(out_));
}

// When no section can be backed up (a mistyped name, a file where a device belongs), the
// output is never opened: a device or pipe given as -output receives nothing, so what it
// held (an earlier backup on a device) stays as it was. Each section still says why.
TEST_F(Rawsave, NoSectionToBackUpLeavesTheOutputUnopened) {
  out_ = data_ / "output.fifo";
  ASSERT_EQ(mkfifo(out_.c_str(), 0600), 0);
  const int reader = open(out_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  fcntl(reader, F_SETPIPE_SZ, 1 << 20);  // room for what a faulty run would write
  const std::string file = data_ / "plain";
  vexa_test::WriteFile(file, "not a device");
  const std::string missing = data_ / "nonexist";
  const fakesm::Result r = Run(FileArgs({"-section", missing, file}));
  ExpectEnd(r, 4);
  EXPECT_TRUE(HasReport(r, 81, 315)) << AllReports(r);
  EXPECT_TRUE(HasReport(r, 81, 302)) << AllReports(r);
  EXPECT_TRUE(HasReport(r, 81, 47)) << AllReports(r);
  char byte;
  const ssize_t got = read(reader, &byte, 1);
  EXPECT_EQ(got, 0) << "the output was written to";
  close(reader);
}

// A section that does not exist is reported once in the run, at level 3 and naming it
// (81/315), not again by the layers that read its status (81/76); the other section is
// backed up.
TEST_F(Rawsave, SectionWithoutStatusIsReportedOnce) {
  const std::string missing = data_ / "nonexist";
  const fakesm::Result r = Run(FileArgs({"-section", missing, "/dev/null"}));
  ExpectEnd(r, 0);
  int noStatus = 0;
  for (const fakesm::Report& report : r.reports) {
    EXPECT_FALSE(report.Names(81, 76)) << AllReports(r);
    if (!report.Names(81, 315)) continue;
    ++noStatus;
    EXPECT_NE(report.text.find("[Critical]"), std::string::npos) << report.text;
    EXPECT_NE(report.text.find(missing), std::string::npos) << report.text;
  }
  EXPECT_EQ(noStatus, 1) << AllReports(r);
  const streamdec::Listing l = streamdec::DecodeFile(out_);
  EXPECT_TRUE(l.Clean()) << Listed(l);
  ASSERT_EQ(l.objects.size(), 1u) << Listed(l);
  EXPECT_EQ(l.objects[0].name, "/dev/null");
}

// /dev/zero never ends and stays at offset 0 whatever is asked: its size cannot be known,
// which is said (81/305) instead of reading it for ever; the other section is backed up.
TEST_F(Rawsave, EndlessDeviceIsRefusedWithoutReadingForEver) {
  const fakesm::Result r = Run(FileArgs({"-section", "/dev/zero", "/dev/null"}));
  ExpectEnd(r, 0);
  int noSize = 0;
  for (const fakesm::Report& report : r.reports) {
    if (!report.Names(81, 305)) continue;
    ++noSize;
    EXPECT_NE(report.text.find("/dev/zero"), std::string::npos) << report.text;
  }
  EXPECT_EQ(noSize, 2) << "once in each pass\n" << AllReports(r);
  const streamdec::Listing l = streamdec::DecodeFile(out_);
  EXPECT_TRUE(l.Clean()) << Listed(l);
  ASSERT_EQ(l.objects.size(), 1u) << Listed(l);
  EXPECT_EQ(l.objects[0].name, "/dev/null");
}

// A preview runs the size pass only: the sections counted, the data path opened to the
// media agent (direct shared memory) and ended without a record. The session manager's
// stop goes out once the agent has ended its data path: a stop that came while the agent
// still opened it would fail the open.
TEST_F(Rawsave, PreviewCountsSectionsWithoutRecords) {
  const std::string file = data_ / "plain";
  vexa_test::WriteFile(file, "x");
  const struct {
    std::string section;
    int counted;
  } cases[] = {{"/dev/null", 1}, {file, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    fakema::Options mo = vexa_test::MediaAgentOptions(fakema::Mode::kDirect, kTimeout);
    mo.checkStreamFrame = false;
    const auto peer = vexa_test::StartMediaAgent(mo);
    ASSERT_TRUE(peer);
    const fakesm::Result r = Run(
        {"-section", c.section, "-preview", "-ma", "127.0.0.1", std::to_string(peer->port())}, true,
        [&peer]() {
          // The agent has ended its data path (its stop reached the media agent).
          for (int i = 0; i < 3000 && !peer->stopOrAbortSeen(); ++i) usleep(10000);
        },
        {"KZ2BDANET=0"});
    const fakema::Result m = peer->Wait();
    ExpectEnd(r, 0);
    EXPECT_TRUE(HasReport(r, 81, 314)) << AllReports(r);
    EXPECT_EQ(HasReport(r, 81, 46), c.counted == 0) << AllReports(r);
    EXPECT_FALSE(HasReport(r, 81, 104)) << AllReports(r);
    ASSERT_FALSE(r.statuses.empty());
    EXPECT_EQ(r.statuses.back().counted, c.counted);
    EXPECT_EQ(r.statuses.back().done, 0);
    size_t records = 0;
    for (const std::string& block : m.blocks) records += block.size() > 64 ? 1 : 0;
    EXPECT_EQ(records, 0u) << m.Dump();
  }
}

TEST_F(Rawsave, PreAndPostExecutionCodesEndTheAgent) {
  const std::string pre = data_ / "pre.sh";
  const std::string post = data_ / "post.sh";
  const std::string seen = data_ / "bdacc";
  vexa_test::WriteFile(pre, "#!/bin/sh\nexit 3\n", 0755);
  vexa_test::WriteFile(post, "#!/bin/sh\necho \"$BDACC\" >> " + seen + "\nexit 2\n", 0755);
  {
    SCOPED_TRACE("pre-execution fails");
    const fakesm::Result r =
        Run(FileArgs({"-section", "/dev/null", "-pre_exec", pre, "-post_exec", post}));
    ExpectEnd(r, 3);  // the post-execution result 2 or-ed into 3
    EXPECT_TRUE(HasReport(r, 81, 17)) << AllReports(r);
    EXPECT_TRUE(HasReport(r, 81, 15)) << AllReports(r);
    EXPECT_FALSE(fs::exists(out_)) << "no data path may be opened";
    EXPECT_EQ(vexa_test::ReadFile(seen), "3\n");
  }
  fs::remove(seen);
  {
    SCOPED_TRACE("post-execution fails after a clean backup");
    const fakesm::Result r = Run(FileArgs({"-section", "/dev/null", "-post_exec", post}));
    ExpectEnd(r, 2);
    EXPECT_TRUE(HasReport(r, 81, 18)) << AllReports(r);
    EXPECT_EQ(vexa_test::ReadFile(seen), "0\n") << "the script sees the backup's own code";
    const streamdec::Listing l = streamdec::DecodeFile(out_);
    EXPECT_TRUE(l.Clean()) << Listed(l);
    EXPECT_EQ(l.objects.size(), 1u);
  }
}

}  // namespace
