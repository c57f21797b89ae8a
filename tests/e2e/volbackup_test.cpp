// End-to-end tests of the volume backup agent: the real volbackup program, started by the
// test session manager (controller mode) or on a pseudo-terminal (terminal mode), with its
// data going to a file through the network child (file mode) or to the test media agent
// (local shared memory, network child to a remote and to a local media agent). What reached
// the stream is read back with the independent stream decoder, never with the agent's own
// format code. Every test gives the agent an installation root of its own (the catalogue
// copied from the build's stage) and a tree outside tmpfs, and checks that no shared-memory
// segment is left behind.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentrun.h"
#include "deathutil.h"
#include "fakema.h"
#include "fakesm.h"
#include "streamdec.h"
#include "terminal.h"
#include "testutil.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vexa_test::AllReports;
using vexa_test::ExpectFailure;
using vexa_test::ExpectSuccess;
using vexa_test::HasReport;
using vexa_test::Listed;
using vexa_test::MountPointOf;
using vexa_test::Strace;
using vexa_test::WalkTo;
using vexa_test::WorkDir;

const std::string kProgram = VOLBACKUP_PROGRAM;
constexpr int kTimeout = 180;  // safety stop of one agent run (not a measurement)

// ---- Files ---------------------------------------------------------------------------------

void Write(const std::string& path, const std::string& data, mode_t mode = 0644) {
  vexa_test::WriteFile(path, data, mode);
}

void SetMtime(const std::string& path, time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void WriteScript(const std::string& path, const std::string& body) {
  Write(path, "#!/bin/sh\n" + body, 0755);
}

// Empty files name0 .. name(n-1) with a zero-padded number.
void MakeEmptyFiles(const std::string& dir, const char* prefix, int n) {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    char name[64];
    snprintf(name, sizeof name, "%s%05d", prefix, i);
    const int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
}

// ---- Shared memory ---------------------------------------------------------------------------

// ---- Streams ---------------------------------------------------------------------------------

streamdec::Listing DecodeBlocks(const fakema::Result& r) {
  streamdec::Decoder decoder;
  for (const std::string& block : r.blocks)
    decoder.Feed(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  return decoder.Finish();
}

const streamdec::Object* Find(const streamdec::Listing& l, const std::string& name) {
  for (const streamdec::Object& o : l.objects)
    if (o.name == name) return &o;
  return nullptr;
}

std::set<std::string> Names(const streamdec::Listing& l) {
  std::set<std::string> names;
  for (const streamdec::Object& o : l.objects) names.insert(o.name);
  return names;
}

// A tree with every kind of object the stream must carry: plain files of several sizes,
// a symbolic link, a sub-directory and a file with three names.
struct SampleTree {
  static constexpr size_t kBig = 200000;
  explicit SampleTree(const std::string& top) : root(top) {
    Write(root + "/a.txt", "hello\n");
    std::string big(kBig, '\0');
    for (size_t i = 0; i < kBig; ++i) big[i] = char((i * 7919) >> 3);
    Write(root + "/big.bin", big);
    fs::create_symlink("a.txt", root + "/link");
    Write(root + "/sub/b", "bee\n");
    Write(root + "/sub/empty", "");
    Write(root + "/h1", "linked\n");
    fs::create_hard_link(root + "/h1", root + "/sub/h2");
    fs::create_hard_link(root + "/h1", root + "/sub/h3");
  }
  std::set<std::string> names() const {
    return {root,
            root + "/a.txt",
            root + "/big.bin",
            root + "/link",
            root + "/sub",
            root + "/sub/b",
            root + "/sub/empty",
            root + "/h1",
            root + "/sub/h2",
            root + "/sub/h3"};
  }
  // What every data path must have carried.
  void Check(const streamdec::Listing& l) const {
    SCOPED_TRACE(Listed(l));
    EXPECT_TRUE(l.Clean());
    EXPECT_TRUE(l.start.seen);
    EXPECT_TRUE(l.end.seen);
    EXPECT_EQ(Names(l), names());
    const streamdec::Object* a = Find(l, root + "/a.txt");
    const streamdec::Object* big = Find(l, root + "/big.bin");
    const streamdec::Object* link = Find(l, root + "/link");
    const streamdec::Object* empty = Find(l, root + "/sub/empty");
    ASSERT_TRUE(a && big && link && empty);
    EXPECT_EQ(a->dataBytes, 6u);
    EXPECT_EQ(a->end, streamdec::ObjectEnd::kEnd);
    EXPECT_EQ(big->dataBytes, kBig);
    EXPECT_EQ(empty->dataBytes, 0u);
    EXPECT_EQ(empty->end, streamdec::ObjectEnd::kEnd);
    // A symbolic link: its target and a NUL as the one data record, never coded.
    EXPECT_EQ(link->type, streamdec::kObjSymlink);
    EXPECT_EQ(link->linkTarget, "a.txt");
    EXPECT_EQ(link->dataRecords, 1u);
    EXPECT_EQ(link->dataBytes, 6u);
    EXPECT_EQ(link->compressedRecords + link->encodedRecords, 0u);
    // The hard-link group: one name carries the data and the end record, the others are
    // attribute records only.
    int withData = 0;
    int further = 0;
    for (const char* leaf : {"/h1", "/sub/h2", "/sub/h3"}) {
      const streamdec::Object* o = Find(l, root + leaf);
      ASSERT_TRUE(o) << leaf;
      if (o->IsFurtherLink()) {
        ++further;
        EXPECT_EQ(o->dataRecords, 0u) << leaf;
        EXPECT_EQ(o->end, streamdec::ObjectEnd::kNone) << leaf;
      } else {
        ++withData;
        EXPECT_EQ(o->dataBytes, 7u) << leaf;
        EXPECT_EQ(o->end, streamdec::ObjectEnd::kEnd) << leaf;
      }
    }
    EXPECT_EQ(withData, 1);
    EXPECT_EQ(further, 2);
  }
  std::string root;
};

// ---- The fixture -----------------------------------------------------------------------------

class Volbackup : public vexa_test::AgentRunTest<WorkDir> {
 protected:
  void SetUp() override {
    AgentRunTest::SetUp();
    if (HasFatalFailure()) return;
    tree_ = data_ / "tree";
    fs::create_directories(tree_);
    volume_ = MountPointOf(tree_);
  }

  // The agent under the test session manager: -msg_begin first, the root in its
  // environment, and a stop once the backup is complete (after its profile report, which
  // -profile makes it send after the stream was flushed).
  fakesm::Options SmOptions(const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}) const {
    fakesm::Options o;
    o.program = kProgram;
    o.args = {"-msg_begin"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {"KZ2_INSTALLROOT=" + root_.path()};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.stderrPath = data_ / "agent.stderr";
    o.timeoutSeconds = kTimeout;
    o.onMessage = vexa_test::StopAfterReport(81, 104);
    return o;
  }

  fakesm::Result RunSm(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}) const {
    return fakesm::Run(SmOptions(args, env));
  }

  // The tree backed up with the profile to the test media agent of `mo` over local shared
  // memory (no network child): the run, a success, and what the media agent saw, clean.
  void BackUpThroughMediaAgent(const fakema::Options& mo, fakesm::Result* r,
                               fakema::Result* m) const {
    const auto peer = vexa_test::StartMediaAgent(mo);
    ASSERT_TRUE(peer);
    *r = RunSm({"-volume", volume_, "-trees", tree_, "-ma", "127.0.0.1",
                std::to_string(peer->port()), "-profile"},
               {"KZ2BDANET=0"});
    *m = peer->Wait();
    ExpectSuccess(*r);
    EXPECT_TRUE(m->Clean()) << m->Dump();
  }

  // The usual selection: the temporary tree on its volume, data into `output`.
  std::vector<std::string> FileArgs(const std::string& output,
                                    const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = {"-volume", volume_, "-trees",  tree_,
                                     "-output", output,  "-profile"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::string tree_;
  std::string volume_;
};

// ---- Controller mode ---------------------------------------------------------------------------

TEST_F(Volbackup, TellsTheSessionManagerHelloStatusAndTheEndInFileMode) {
  const SampleTree sample(tree_);
  const std::string out = data_ / "stream.bin";
  const fakesm::Result r = RunSm(FileArgs(out, {"-id", "4711", "-name", "e2e"}));
  ExpectSuccess(r);
  EXPECT_EQ(r.finalCode, 0);

  EXPECT_TRUE(r.helloReceived);
  EXPECT_EQ(r.helloProgram, "VOLBACKUP");
  EXPECT_FALSE(r.helloVersion.empty());
  EXPECT_TRUE(r.protocolAnswered);
  EXPECT_EQ(r.protocolAnswer.type, 23);
  EXPECT_EQ(r.protocolAnswer.progName, "VOLBACKUP");

  // Status 33: eight fields each, counting pass and backup pass both seen.
  ASSERT_GE(r.statuses.size(), 4u) << r.Dump();
  for (const fakesm::Status& s : r.statuses) EXPECT_EQ(s.fields.size(), 8u);
  const fakesm::Status& last = r.statuses.back();
  EXPECT_EQ(last.counted, int64_t(sample.names().size()));
  EXPECT_EQ(last.done, int64_t(sample.names().size()) - 2);  // further link names are not done
  EXPECT_GE(last.kbWritten, int64_t(SampleTree::kBig / 1024));
  EXPECT_EQ(last.maxLevel, 0);

  for (const std::pair<int, int>& id :
       std::initializer_list<std::pair<int, int>>{{81, 13}, {81, 102}, {81, 104}, {81, 14}})
    EXPECT_TRUE(HasReport(r, id.first, id.second)) << id.first << "/" << id.second << "\n"
                                                   << AllReports(r);
  EXPECT_FALSE(HasReport(r, 81, 15));

  const streamdec::Listing l = streamdec::DecodeFile(out);
  sample.Check(l);
  EXPECT_EQ(l.daId, 4711u);
  EXPECT_EQ(l.start.words[0], 4711u);
  EXPECT_EQ(l.start.words[3], 2u);  // object type
  EXPECT_EQ(l.start.appName, "VOLBACKUP");
  EXPECT_EQ(l.start.appDesc, r.helloVersion);
  EXPECT_EQ(l.start.boDesc, "-trees\n\t\"" + tree_ + "\"\n");
  EXPECT_NE(l.start.boName.find(":" + volume_), std::string::npos) << l.start.boName;
  EXPECT_NE(l.start.boName.find("e2e"), std::string::npos) << l.start.boName;
  EXPECT_EQ(l.end.words[0], 4711u);
  EXPECT_EQ(l.end.words[1], l.start.words[1]);  // the same start time
}

// The three data paths to a media agent: local shared memory, and the network child to a
// remote (forced) and to a local media agent.
TEST_F(Volbackup, BacksUpThroughEveryMediaAgentPath) {
  const SampleTree sample(tree_);
  const struct {
    fakema::Mode mode;
    const char* kz2bdanet;  // null: unset
  } paths[] = {{fakema::Mode::kDirect, "0"},
               {fakema::Mode::kNetRemote, "1"},
               {fakema::Mode::kNetLocal, nullptr}};
  for (const auto& path : paths) {
    SCOPED_TRACE(fakema::ModeName(path.mode));
    fakema::Options mo = vexa_test::MediaAgentOptions(path.mode, kTimeout);
    const auto peer = vexa_test::StartMediaAgent(mo);
    ASSERT_TRUE(peer);
    std::vector<std::string> env;
    if (path.kz2bdanet) env.push_back(std::string("KZ2BDANET=") + path.kz2bdanet);
    const fakesm::Result r = RunSm({"-volume", volume_, "-trees", tree_, "-ma", "127.0.0.1",
                                    std::to_string(peer->port()), "-id", "815", "-profile"},
                                   env);
    const fakema::Result m = peer->Wait();
    ExpectSuccess(r);
    EXPECT_TRUE(m.Clean()) << m.Dump();
    EXPECT_TRUE(m.openSeen);
    EXPECT_EQ(m.daId, 815);
    EXPECT_TRUE(m.stopSeen) << m.Dump();
    EXPECT_EQ(m.unacknowledged, 0u);
    EXPECT_GT(m.blocks.size(), 0u);
    sample.Check(DecodeBlocks(m));
  }
}

TEST_F(Volbackup, PreExecFailureStopsBeforeTheStreamWithItsCode) {
  Write(tree_ + "/a", "a");
  const std::string pre = data_ / "pre.sh";
  const std::string post = data_ / "post.sh";
  const std::string seen = data_ / "bdacc";
  WriteScript(pre, "exit 3\n");
  WriteScript(post, "echo \"$BDACC\" > " + seen + "\n");
  const std::string out = data_ / "stream.bin";
  const fakesm::Result r = RunSm(FileArgs(out, {"-pre_exec", pre, "-post_exec", post}));
  ExpectFailure(r, 3);
  EXPECT_TRUE(HasReport(r, 81, 17)) << AllReports(r);
  EXPECT_TRUE(HasReport(r, 81, 15)) << AllReports(r);
  EXPECT_FALSE(fs::exists(out)) << "no data path may be opened";
  EXPECT_EQ(vexa_test::ReadFile(seen), "3\n");
}

TEST_F(Volbackup, PostExecFailureAfterACleanBackupEndsWithItsCode) {
  Write(tree_ + "/a", "a");
  const std::string post = data_ / "post.sh";
  const std::string seen = data_ / "bdacc";
  WriteScript(post, "echo \"$BDACC\" > " + seen + "\nexit 2\n");
  const std::string out = data_ / "stream.bin";
  const fakesm::Result r = RunSm(FileArgs(out, {"-post_exec", post}));
  ExpectFailure(r, 2);
  EXPECT_TRUE(HasReport(r, 81, 18)) << AllReports(r);
  EXPECT_EQ(vexa_test::ReadFile(seen), "0\n") << "the script sees the backup's own code";
  const streamdec::Listing l = streamdec::DecodeFile(out);
  EXPECT_TRUE(l.Clean()) << Listed(l);
  EXPECT_TRUE(l.end.seen);
  EXPECT_TRUE(Find(l, tree_ + "/a"));
}

TEST_F(Volbackup, VolumeThatIsNotAMountPointEndsWithOneAfterItsRetries) {
  const std::string out = data_ / "stream.bin";
  const fakesm::Result r =
      RunSm({"-volume", tree_, "-output", out}, {"KZ2CHKMOUNTRETRY=2", "KZ2CHKMOUNTSLEEP=0"});
  ExpectFailure(r, 1);
  EXPECT_TRUE(HasReport(r, 81, 52)) << AllReports(r);
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(Volbackup, EverythingExcludedReportsNothingBackedUpAndSucceeds) {
  Write(tree_ + "/a", "a");
  const std::string out = data_ / "stream.bin";
  const fakesm::Result r = RunSm(FileArgs(out, {"-exclude", tree_}));
  ExpectSuccess(r);
  EXPECT_TRUE(HasReport(r, 81, 47)) << AllReports(r);
  const streamdec::Listing l = streamdec::DecodeFile(out);
  EXPECT_TRUE(l.Clean()) << Listed(l);
  EXPECT_TRUE(l.start.seen);
  EXPECT_TRUE(l.end.seen);
  EXPECT_TRUE(l.objects.empty()) << Listed(l);
  EXPECT_EQ(l.start.boDesc, "-trees\n\t\"" + tree_ + "\"\n-exclude\n\t\"" + tree_ + "\"\n");
}

// Without its message catalogue the agent still runs to its end, its network child too,
// and says so first, as a plain-text report that travels as a well-formed one-field message.
// Every report after it carries the message's real id and its arguments, which the session
// manager formats with its own catalogue: the agent's and its child's.
TEST_F(Volbackup, RunsWithoutItsCatalogueAndReportsEveryMessageByItsId) {
  Write(tree_ + "/a", "a");
  fs::remove(root_.path() + "/opt/vexa/lib/nls/C/vexa.cat");
  const std::string out = data_ / "stream.bin";
  const fakesm::Result r = RunSm(FileArgs(out));
  ExpectSuccess(r);
  const streamdec::Listing l = streamdec::DecodeFile(out);
  EXPECT_TRUE(l.Clean()) << Listed(l);
  EXPECT_TRUE(l.end.seen);
  EXPECT_TRUE(Find(l, tree_ + "/a")) << Listed(l);
  ASSERT_FALSE(r.reports.empty()) << r.Dump();
  const fakesm::Report& first = r.reports.front();
  ASSERT_EQ(first.fields.size(), 1u) << r.Dump();
  EXPECT_NE(first.fields[0][0], '\x07') << "a plain text, not a packed message";
  EXPECT_TRUE(first.ids.empty());
  EXPECT_NE(first.text.find("switching to codes"), std::string::npos) << r.Dump();
  for (size_t i = 1; i < r.reports.size(); ++i) {
    ASSERT_GE(r.reports[i].ids.size(), 2u) << r.Dump();
    EXPECT_EQ(r.reports[i].ids[0], std::make_pair(12, 1)) << r.Dump();
  }
  EXPECT_TRUE(HasReport(r, 81, 13, "Starting the backup of ")) << AllReports(r);
  EXPECT_TRUE(HasReport(r, 81, 104, "Backup time 0:00:0")) << AllReports(r);
  EXPECT_TRUE(HasReport(r, 81, 14, "The backup of ")) << AllReports(r);

  // The network child's own report: it cannot create the stream file.
  const std::string nowhere = data_ / "missing" + "/stream.bin";
  const fakesm::Result failed = RunSm(FileArgs(nowhere));
  ExpectFailure(failed, 4);
  EXPECT_TRUE(HasReport(failed, 80, 1004, nowhere)) << AllReports(failed);
}

// A relative installation root (as "build/stage" from the top of the tree) is below the
// current directory: the agent finds its catalogue there, never the default tree's.
TEST_F(Volbackup, RelativeInstallRootIsTakenFromTheCurrentDirectory) {
  Write(tree_ + "/a", "a");
  const std::string relative = fs::relative(root_.path(), fs::current_path()).string();
  ASSERT_FALSE(relative.empty());
  ASSERT_NE(relative[0], '/');
  const std::string out = data_ / "stream.bin";
  fakesm::Options o = SmOptions(FileArgs(out));
  o.env[0] = "KZ2_INSTALLROOT=" + relative;
  const fakesm::Result r = fakesm::Run(o);
  ExpectSuccess(r);
  for (const fakesm::Report& report : r.reports)
    EXPECT_EQ(report.text.find("Cannot open message catalog"), std::string::npos) << report.text;
  EXPECT_TRUE(HasReport(r, 81, 14)) << AllReports(r);
  EXPECT_TRUE(streamdec::DecodeFile(out).end.seen);
}

// A description far longer than a block is shortened by the START record's writer (80/1005),
// and the record still fits its block.
TEST_F(Volbackup, LongDescriptionIsShortenedToFitItsBlock) {
  Write(tree_ + "/a", "a");
  std::vector<std::string> args = {"-exclude"};
  for (int i = 0; i < 9; ++i)
    args.push_back("/nowhere/" + std::to_string(i) + std::string(3000, 'x'));
  const std::string out = data_ / "stream.bin";
  const fakesm::Result r = RunSm(FileArgs(out, args));
  ExpectSuccess(r);
  EXPECT_TRUE(HasReport(r, 80, 1005)) << AllReports(r);
  const streamdec::Listing l = streamdec::DecodeFile(out);
  ASSERT_TRUE(l.Clean()) << Listed(l);
  EXPECT_EQ(l.start.boDesc.rfind("-trees\n", 0), 0u) << l.start.boDesc.substr(0, 100);
  EXPECT_LT(l.start.boDesc.size(), size_t(l.blockSize));
  EXPECT_TRUE(Find(l, tree_ + "/a"));
}

// The session manager's `number` (abort or stop) reaches the agent before its counting pass:
// it is sent once the start report arrives, and the pre-execution command (which runs before
// the counting pass) waits until it has been sent.
fakesm::Options SendBeforeCounting(fakesm::Options o, int number, const std::string& dir) {
  const std::string flag = dir + "/sent";
  const std::string pre = dir + "/pre.sh";
  WriteScript(pre, "i=0\nwhile [ ! -e " + flag +
                       " ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n");
  o.args.push_back("-pre_exec");
  o.args.push_back(pre);
  o.onMessage = [number, flag](fakesm::Session& s, const fakesm::Message& m) {
    const auto& reports = s.Collected().reports;
    if (m.number != fakesm::kMsgReport || reports.empty() || !reports.back().Names(81, 13)) return;
    s.Send(number, {});
    Write(flag, "");
  };
  return o;
}

// The counting pass looks at the controller every 500 objects: an abort waiting there ends
// the agent with 1 before the data path is opened.
TEST_F(Volbackup, AbortDuringTheCountingPassEndsWithOne) {
  MakeEmptyFiles(tree_, "f", 600);
  const std::string out = data_ / "stream.bin";
  const fakesm::Result r = fakesm::Run(
      SendBeforeCounting(SmOptions({"-volume", volume_, "-trees", tree_, "-output", out}),
                         fakesm::kMsgAbort, data_.path()));
  ExpectFailure(r, 1);
  EXPECT_TRUE(HasReport(r, 81, 15)) << AllReports(r);
  EXPECT_FALSE(fs::exists(out));
}

// A stop that arrives during the counting pass is kept, not swallowed: it ends the run where
// the data path meets it (here its opening), instead of leaving the agent waiting at its end
// for a stop that already came.
TEST_F(Volbackup, StopDuringTheCountingPassIsKept) {
  MakeEmptyFiles(tree_, "f", 600);
  const std::string out = data_ / "stream.bin";
  fakesm::Options o =
      SendBeforeCounting(SmOptions({"-volume", volume_, "-trees", tree_, "-output", out}),
                         fakesm::kMsgStop, data_.path());
  o.timeoutSeconds = 60;
  const fakesm::Result r = fakesm::Run(o);
  ExpectFailure(r, 4);
}

// ---- Terminal mode
// -------------------------------------------------------------------------------

TEST_F(Volbackup, RunsFromATerminalWithReportsOnTheTerminalAndTheStreamInTheOutputFile) {
  const SampleTree sample(tree_);
  const std::string out = data_ / "stream.bin";
  const vexa_test::TerminalRun run = vexa_test::RunOnTerminal(
      kProgram, {"-volume", volume_, "-trees", tree_, "-output", out, "-profile"},
      {"KZ2_INSTALLROOT=" + root_.path()});
  if (!run.started) GTEST_SKIP() << "no pseudo-terminal here";
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Starting the backup of"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Found 2 directories, 7 files, 1 symbolic links"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("completed at"), std::string::npos) << run.output;
  sample.Check(streamdec::DecodeFile(out));

  // The stream lister reads the same file (what tools/demo-backup shows).
  FILE* const lister =
      popen(("'" + std::string(STREAMLS_PROGRAM) + "' '" + out + "'").c_str(), "r");
  ASSERT_NE(lister, nullptr);
  std::string listing;
  char line[4096];
  while (fgets(line, sizeof line, lister)) listing += line;
  EXPECT_EQ(pclose(lister), 0) << listing;
  EXPECT_NE(listing.find(" ok      -     " + tree_ + "/a.txt\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("totals: objects 10 files 7 directories 2 links 1"), std::string::npos)
      << listing;
}

// From a terminal without its catalogue, each report keeps its frame and shows the message
// as its code and arguments.
TEST_F(Volbackup, PrintsEachMessageAsItsCodeOnATerminalWithoutItsCatalogue) {
  Write(tree_ + "/a", "a");
  fs::remove(root_.path() + "/opt/vexa/lib/nls/C/vexa.cat");
  const std::string missing = tree_ + "/missing";
  const std::string out = data_ / "stream.bin";
  const vexa_test::TerminalRun run = vexa_test::RunOnTerminal(
      kProgram, {"-volume", volume_, "-trees", tree_, missing, "-output", out},
      {"KZ2_INSTALLROOT=" + root_.path()});
  if (!run.started) GTEST_SKIP() << "no pseudo-terminal here";
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0) << run.output;
  const std::vector<std::string> parts = {
      "\tCannot open message catalog => switching to codes",
      "[Normal] From: VOLBACKUP@",
      "\n[81:13] ",
      "[Minor] From: VOLBACKUP@",
      "\n[81:76] " + missing + ", [2] No such file or directory",
      "\n[81:14] "};
  for (const std::string& part : parts)
    EXPECT_NE(run.output.find(part), std::string::npos) << part << " in:\n" << run.output;
  EXPECT_EQ(run.output.find("Catalog not loaded"), std::string::npos) << run.output;
  EXPECT_TRUE(Find(streamdec::DecodeFile(out), tree_ + "/a"));
}

// ---- Stream content
// ------------------------------------------------------------------------------

TEST_F(Volbackup, CompressesOnlyObjectsAboveOneKilobyte) {
  Write(tree_ + "/at1024", std::string(1024, 'x'));
  Write(tree_ + "/at1025", std::string(1025, 'x'));
  const std::string out = data_ / "stream.bin";
  const fakesm::Result r = RunSm(FileArgs(out, {"-compress"}));
  ExpectSuccess(r);
  const streamdec::Listing l = streamdec::DecodeFile(out);
  ASSERT_TRUE(l.Clean()) << Listed(l);
  const streamdec::Object* plain = Find(l, tree_ + "/at1024");
  const streamdec::Object* packed = Find(l, tree_ + "/at1025");
  ASSERT_TRUE(plain && packed) << Listed(l);
  EXPECT_EQ(plain->compressedRecords, 0u);
  EXPECT_EQ(plain->dataBytes, 1024u);
  EXPECT_GT(packed->compressedRecords, 0u);
  EXPECT_LT(packed->dataBytes, 1025u);
}

// With a since time, a file counts by its modification time, or by its change time when
// KZ2CHECKCHANGETIME says so (KZ2INCRDIFFTIME minutes of grace); directories always count.
// The since time moves by the difference between this host's clock and the session
// manager's (-start), unless KZ2NOSINCETIMEADJUST; the START record keeps it as given.
TEST_F(Volbackup, SinceTimeSelectsByModificationOrChangeTime) {
  const time_t now = time(nullptr);
  const time_t since = now - 5000;
  Write(tree_ + "/new", "n");
  Write(tree_ + "/mid", "m");
  SetMtime(tree_ + "/mid", now - 4500);  // after the since time, before the adjusted one
  Write(tree_ + "/olddir/old", "o");     // its change time is now
  SetMtime(tree_ + "/olddir/old", now - 100000);
  SetMtime(tree_ + "/olddir", now - 100000);
  const std::string skew = std::to_string(now - 1000);  // the manager's clock 1000 s behind
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool mid, old;
  } cases[] = {
      {{}, {}, true, false},
      {{}, {"KZ2CHECKCHANGETIME=5"}, true, true},  // 5 acts as 2: the change time counts
      {{}, {"KZ2CHECKCHANGETIME=2", "KZ2INCRDIFFTIME=100"}, true, false},
      {{"-start", skew}, {}, false, false},
      {{"-start", skew}, {"KZ2NOSINCETIMEADJUST=1"}, true, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const std::string& w : c.args) label += w + " ";
    for (const std::string& e : c.env) label += e + " ";
    SCOPED_TRACE(label);
    const std::string out = data_ / "stream.bin";
    fs::remove(out);
    std::vector<std::string> args = {"-since", std::to_string(since)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const fakesm::Result r = RunSm(FileArgs(out, args), c.env);
    ExpectSuccess(r);
    const streamdec::Listing l = streamdec::DecodeFile(out);
    ASSERT_TRUE(l.Clean()) << Listed(l);
    EXPECT_TRUE(Find(l, tree_ + "/new")) << Listed(l);
    EXPECT_TRUE(Find(l, tree_ + "/olddir")) << Listed(l);
    EXPECT_EQ(Find(l, tree_ + "/mid") != nullptr, c.mid) << Listed(l);
    EXPECT_EQ(Find(l, tree_ + "/olddir/old") != nullptr, c.old) << Listed(l);
    EXPECT_EQ(l.start.words[2], uint32_t(since));
  }
}

// A chain (a full backup, then an incremental since its start, plain and enhanced, with
// the change time read) restored in order into one directory in the default mode: a change
// made in the full's start second after the full read the file, a content change whose
// modification time was put back, and changes of mode, owner and an extended attribute
// alone all arrive.
TEST_F(Volbackup, ChainRestoredInTheDefaultModeBringsEveryChange) {
  const time_t old = time(nullptr) - 100000;
  for (const bool enhanced : {false, true}) {
    SCOPED_TRACE(enhanced ? "enhanced" : "plain");
    fs::remove_all(tree_);
    fs::create_directories(tree_);
    for (const char* leaf : {"second", "content", "mode", "owner", "xattr", "same"}) {
      Write(tree_ + "/" + leaf, std::string("before:") + leaf, 0644);
      SetMtime(tree_ + "/" + leaf, old);
    }
    if (setxattr((tree_ + "/xattr").c_str(), "user.k", "v1", 2, 0) != 0)
      GTEST_SKIP() << "no user attributes here";
    SetMtime(tree_ + "/xattr", old);
    std::vector<std::string> env = {"KZ2CHECKCHANGETIME=2"};
    if (enhanced) env.push_back("KZ2ENHINCR=1");
    const std::string full = data_ / "full.bin";
    const std::string incr = data_ / "incr.bin";
    fs::remove(full);
    fs::remove(incr);
    ExpectSuccess(RunSm(FileArgs(full), env));
    const streamdec::Listing fl = streamdec::DecodeFile(full);
    ASSERT_TRUE(fl.Clean()) << Listed(fl);
    const time_t start = time_t(fl.start.words[1]);

    // In the full's start second, after the full read it.
    Write(tree_ + "/second", "after:second");
    SetMtime(tree_ + "/second", start);
    Write(tree_ + "/content", "after::content");  // same size, its time put back
    SetMtime(tree_ + "/content", old);
    ASSERT_EQ(chmod((tree_ + "/mode").c_str(), 0600), 0);
    ASSERT_EQ(chown((tree_ + "/owner").c_str(), 4321, 4321), 0);
    ASSERT_EQ(setxattr((tree_ + "/xattr").c_str(), "user.k", "v2", 2, 0), 0);
    ExpectSuccess(RunSm(FileArgs(incr, {"-since", std::to_string(start)}), env));

    const std::string into = data_ / "into";
    fs::remove_all(into);
    fs::create_directories(into);
    for (const std::string& stream : {full, incr}) {
      fakesm::Options ro;
      ro.program = VOLRESTORE_PROGRAM;
      ro.args = {"-msg_begin", "-input", stream, "-trees", tree_, "-into", into};
      ro.env = {"KZ2_INSTALLROOT=" + root_.path(), "KZ2RDAEXITPAUSE=0"};
      ro.stderrPath = data_ / "restore.stderr";
      ro.timeoutSeconds = kTimeout;
      ExpectSuccess(fakesm::Run(ro));
    }
    const std::string back = into + tree_;
    EXPECT_EQ(vexa_test::ReadFile(back + "/second"), "after:second");
    EXPECT_EQ(vexa_test::ReadFile(back + "/content"), "after::content");
    EXPECT_EQ(vexa_test::ReadFile(back + "/same"), "before:same");
    struct stat st;
    ASSERT_EQ(stat((back + "/mode").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((back + "/owner").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
    char value[8] = {};
    EXPECT_EQ(getxattr((back + "/xattr").c_str(), "user.k", value, sizeof value), 2);
    EXPECT_STREQ(value, "v2");
  }
}

// -skip drops matching files; with KZ2SKIPDIRECTORY it also keeps the walk out of matching
// directories, which are still written themselves.
TEST_F(Volbackup, SkipWithKz2SkipDirectoryStopsDescent) {
  Write(tree_ + "/x.o/inner", "i");
  Write(tree_ + "/a.o", "a");
  Write(tree_ + "/keep.c", "k");
  const struct {
    const char* skipDirectory;
    bool innerBackedUp;
  } cases[] = {{"1", false}, {"0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skipDirectory);
    const std::string out = data_ / "stream.bin";
    fs::remove(out);
    const fakesm::Result r = RunSm(FileArgs(out, {"-skip", "*.o"}),
                                   {std::string("KZ2SKIPDIRECTORY=") + c.skipDirectory});
    ExpectSuccess(r);
    const streamdec::Listing l = streamdec::DecodeFile(out);
    ASSERT_TRUE(l.Clean()) << Listed(l);
    EXPECT_TRUE(Find(l, tree_ + "/x.o")) << Listed(l);
    EXPECT_TRUE(Find(l, tree_ + "/keep.c")) << Listed(l);
    EXPECT_FALSE(Find(l, tree_ + "/a.o")) << Listed(l);
    EXPECT_EQ(Find(l, tree_ + "/x.o/inner") != nullptr, c.innerBackedUp) << Listed(l);
  }
}

// A directory's entry names travel in directory-list records; under enhanced incremental
// level 1 each carries a bitmap of the entries outside the selection, at most 65,535 bits a
// record. Checked on the raw bytes of the file the network child wrote.
TEST_F(Volbackup, DirectoryListRecordsCarryTheSelectionBitmap) {
  constexpr int kFiles = 70000;
  MakeEmptyFiles(tree_, "f", kFiles);
  for (int i = 0; i < 3; ++i) Write(tree_ + "/keep" + std::to_string(i), "k");
  const std::string out = data_ / "stream.bin";
  const fakesm::Result r =
      RunSm(FileArgs(out, {"-only", "keep*", "-enhincr", "1"}), {"KZ2DABLOCKSIZE=1048576"});
  ExpectSuccess(r);

  streamdec::Options dopt;
  dopt.keepRecords = true;
  const streamdec::Listing l = streamdec::DecodeFile(out, dopt);
  ASSERT_TRUE(l.Clean()) << streamdec::FormatHead(l);
  const streamdec::Object* dir = Find(l, tree_);
  ASSERT_TRUE(dir);
  EXPECT_EQ(l.objects.size(), 4u);  // the directory and the three selected files
  EXPECT_EQ(dir->dirEntries, uint64_t(kFiles + 3));
  ASSERT_GE(dir->dirListRecords, 2u);

  const std::string bytes = vexa_test::ReadFile(out);
  std::set<std::string> seen;
  bool first = true;
  for (const streamdec::Record& rec : dir->records) {
    if (rec.type != fakema::kRecObjData || rec.subType != streamdec::kSubDirList) continue;
    const size_t at = size_t(rec.block) * l.blockSize + rec.offset;
    ASSERT_LE(at + rec.size, bytes.size());
    const std::string names = bytes.substr(at + 88, rec.dataLen);
    std::vector<std::string> list;
    for (size_t p = 0; p < names.size();) {
      const size_t end = names.find('\0', p);
      ASSERT_NE(end, std::string::npos);
      list.push_back(names.substr(p, end - p));
      p = end + 1;
    }
    if (first) {
      EXPECT_EQ(rec.bitmapBits, 65535u);
      first = false;
    }
    ASSERT_EQ(rec.bitmapBits, list.size());
    ASSERT_EQ(rec.size, 88 + rec.dataLen + (list.size() + 7) / 8);
    const std::string bitmap = bytes.substr(at + 88 + rec.dataLen, (list.size() + 7) / 8);
    for (size_t i = 0; i < list.size(); ++i) {
      const bool outside = (uint8_t(bitmap[i / 8]) >> (i % 8)) & 1;
      ASSERT_EQ(outside, list[i].rfind("keep", 0) != 0) << list[i];
      seen.insert(list[i]);
    }
  }
  EXPECT_EQ(seen.size(), size_t(kFiles + 3));
}

// Simulated data (KZ2SIMULATEDATA, KZ2SIMULATEDFILESIZE in MiB): every regular file is
// written at the simulated size without being read, and each is reported as such, naming
// the volume and the file.
TEST_F(Volbackup, SimulatedDataIsWrittenAtItsSizeAndReportedForEachFile) {
  Write(tree_ + "/a", "small file");
  Write(tree_ + "/b", std::string(5000, 'b'));
  const std::string out = data_ / "stream.bin";
  const fakesm::Result r = RunSm(FileArgs(out), {"KZ2SIMULATEDATA=1", "KZ2SIMULATEDFILESIZE=2"});
  ExpectSuccess(r);
  const streamdec::Listing l = streamdec::DecodeFile(out);
  ASSERT_TRUE(l.Clean()) << Listed(l);
  for (const char* name : {"/a", "/b"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(HasReport(r, 81, 68, volume_ + ": the contents of " + tree_ + name)) << r.Dump();
    const streamdec::Object* o = Find(l, tree_ + name);
    ASSERT_TRUE(o) << Listed(l);
    EXPECT_EQ(o->size, uint64_t{2} << 20);
    EXPECT_EQ(o->dataBytes, uint64_t{2} << 20);
  }
}

// A stream file is written in blocks of KZ2DABLOCKSIZE bytes when it is a multiple of 8
// from 8,192 to 1 MiB; any other value is reported as a setting that is ignored, and the
// backup goes on in blocks of 8,192 bytes (never a protocol error on the data path).
TEST_F(Volbackup, BlockSizeSettingOutsideItsRuleIsReportedAndIgnored) {
  Write(tree_ + "/a", std::string(100000, 'a'));
  const struct {
    const char* value;
    uint32_t blockSize;
  } cases[] = {{"12345", 8192}, {"8193", 8192}, {"4096", 8192}, {"16392", 16392}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string out = data_ / "stream.bin";
    fs::remove(out);
    const std::string setting = std::string("KZ2DABLOCKSIZE=") + c.value;
    const fakesm::Result r = RunSm(FileArgs(out), {setting});
    ExpectSuccess(r);
    EXPECT_EQ(HasReport(r, 12, 1032, setting), c.blockSize == 8192) << r.Dump();
    EXPECT_FALSE(HasReport(r, 80, 1032)) << r.Dump();
    const streamdec::Listing l = streamdec::DecodeFile(out);
    ASSERT_TRUE(l.Clean()) << Listed(l);
    EXPECT_EQ(l.blockSize, c.blockSize);
    EXPECT_TRUE(Find(l, tree_ + "/a")) << Listed(l);
  }
}

// ---- Objects that change during the backup ------------------------------------------------

// A file replaced by rename after the counting pass saw it, while the backup pass is
// already in its directory, is written whole as the new file: its status and exactly its
// bytes.
TEST_F(Volbackup, FileReplacedWhileTheBackupIsInItsDirectoryComesBackAsTheNewFileWhole) {
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    snprintf(name, sizeof name, "/f%03d", i);
    Write(tree_ + name, std::string(2000, 'a'));
  }
  // The name the directory lists last: the backup pass reaches it well after block 2.
  std::string last;
  {
    DIR* const dir = opendir(tree_.c_str());
    ASSERT_TRUE(dir);
    while (const struct dirent* e = readdir(dir))
      if (e->d_name[0] == 'f') last = e->d_name;
    closedir(dir);
  }
  const std::string victim = tree_ + "/" + last;
  const std::string fresh = data_ / "fresh";
  Write(fresh, std::string(3000, 'b'));
  fakema::Options mo;
  mo.timeoutSeconds = kTimeout;
  mo.onBlock = [&](uint64_t blocks) {
    if (blocks == 2) {
      EXPECT_EQ(rename(fresh.c_str(), victim.c_str()), 0);
    }
  };
  fakesm::Result r;
  fakema::Result m;
  ASSERT_NO_FATAL_FAILURE(BackUpThroughMediaAgent(mo, &r, &m));
  EXPECT_FALSE(fs::exists(fresh)) << "the rename never happened";
  const streamdec::Listing l = DecodeBlocks(m);
  ASSERT_TRUE(l.Clean()) << Listed(l);
  EXPECT_EQ(l.objects.size(), size_t(kFiles + 1));
  const streamdec::Object* const o = Find(l, victim);
  ASSERT_TRUE(o) << Listed(l);
  EXPECT_EQ(o->size, 3000u);
  EXPECT_EQ(o->dataBytes, 3000u);
  EXPECT_EQ(o->end, streamdec::ObjectEnd::kEnd);
}

// A file that grows while it is read is written whole as its open found it (its status
// and that many bytes), and the run says it changed.
TEST_F(Volbackup, FileGrownDuringTheReadIsWholeAndReported) {
  constexpr size_t kSize = 1 << 20;
  const std::string path = tree_ + "/growing";
  Write(path, std::string(kSize, 'g'));
  fakema::Options mo;
  mo.timeoutSeconds = kTimeout;
  bool grown = false;
  mo.onBlock = [&](uint64_t blocks) {
    // Block 2 waits for its acknowledgement: the agent is in the middle of the file.
    if (blocks != 2) return;
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    grown = write(fd, "more", 4) == 4;
    close(fd);
  };
  fakesm::Result r;
  fakema::Result m;
  ASSERT_NO_FATAL_FAILURE(BackUpThroughMediaAgent(mo, &r, &m));
  ASSERT_TRUE(grown);
  const streamdec::Listing l = DecodeBlocks(m);
  ASSERT_TRUE(l.Clean()) << Listed(l);
  const streamdec::Object* const o = Find(l, path);
  ASSERT_TRUE(o) << Listed(l);
  EXPECT_EQ(o->size, kSize);
  EXPECT_EQ(o->dataBytes, kSize);
  EXPECT_EQ(o->end, streamdec::ObjectEnd::kEnd);
  ASSERT_TRUE(HasReport(r, 81, 92)) << AllReports(r);
  for (const fakesm::Report& report : r.reports)
    if (report.Names(81, 92)) {
      EXPECT_NE(report.text.find(path), std::string::npos);
    }
}

// A file that ends before the size its open found (its second read finds the end, as a
// file truncated meanwhile does): the run reports it, naming it, the stream carries it at
// that size with the rest as zeros, and the restore gives it back at that size.
TEST_F(Volbackup, FileThatShrinksWhileReadIsPaddedReportedAndRestoredAtItsSize) {
  const std::string strace = Strace();
  if (strace.empty()) GTEST_SKIP() << "no strace here";
  constexpr size_t kSize = 3 << 20;
  std::string data(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) data[i] = char('a' + (i * 7 + i / 4096) % 26);
  const std::string path = tree_ + "/shrinking";
  Write(path, data);
  const std::string out = data_ / "stream.bin";
  fakesm::Options o = SmOptions(FileArgs(out));
  vexa_test::UnderStrace(
      o, strace, {"-P", path, "-e", "trace=read,readv", "-e", "inject=read,readv:retval=0:when=2"});
  const fakesm::Result r = fakesm::Run(o);
  ExpectSuccess(r);
  size_t naming = 0;
  for (const fakesm::Report& report : r.reports)
    if (report.Names(81, 93)) naming += report.text.find(path) != std::string::npos;
  EXPECT_EQ(naming, 1u) << AllReports(r);
  EXPECT_FALSE(HasReport(r, 81, 92)) << AllReports(r);
  const streamdec::Listing l = streamdec::DecodeFile(out);
  ASSERT_TRUE(l.Clean()) << Listed(l);
  const streamdec::Object* const o2 = Find(l, path);
  ASSERT_TRUE(o2) << Listed(l);
  EXPECT_EQ(o2->size, kSize);
  EXPECT_EQ(o2->dataBytes, kSize);
  EXPECT_EQ(o2->end, streamdec::ObjectEnd::kEnd);

  const std::string into = data_ / "into";
  fs::create_directories(into);
  fakesm::Options ro;
  ro.program = VOLRESTORE_PROGRAM;
  ro.args = {"-msg_begin", "-input", out, "-trees", tree_, "-into", into};
  ro.env = {"KZ2_INSTALLROOT=" + root_.path(), "KZ2RDAEXITPAUSE=0"};
  ro.stderrPath = data_ / "restore.stderr";
  ro.timeoutSeconds = kTimeout;
  const fakesm::Result back = fakesm::Run(ro);
  ExpectSuccess(back);
  EXPECT_FALSE(HasReport(back, 84, 113)) << AllReports(back);
  const std::string restored = vexa_test::ReadFile(into + path);
  ASSERT_EQ(restored.size(), kSize) << AllReports(back);
  size_t kept = 0;
  while (kept < kSize && restored[kept] == data[kept]) ++kept;
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, kSize) << "the end of the file was not read";
  EXPECT_EQ(restored.find_first_not_of('\0', kept), std::string::npos);
}

// ---- Faults of the system under the real agent --------------------------------------------------

// The system fails the agent (strace fault injection on the calls of one object): the run
// reports the object at its level, the stream says what is missing, and the agent ends
// with the code the object's failure gives (0: the backup went on).
TEST_F(Volbackup, SystemFaultsOfOneObjectAreReportedAndTheBackupGoesOn) {
  const std::string strace = Strace();
  if (strace.empty()) GTEST_SKIP() << "no strace here";
  struct Case {
    const char* what;
    const char* leaf;  // the object whose calls fail
    const char* call;  // the system call that fails, and its number for that object
    int when;
    int number;         // catalogue message of set 81 reported
    const char* level;  // the level as the report shows it
    bool dirError;      // the directory ends with an error record in the stream
    size_t below;       // files below t/d in the stream
  };
  // The counting pass lists t/d with two calls, the backup pass for its records with the
  // next two, and its walk with the two after those.
  const Case cases[] = {
      {"the counting pass's listing fails", "d", "getdents64", 1, 75, "[Major]", false, 3},
      {"the listing of the records fails", "d", "getdents64", 3, 75, "[Major]", true, 3},
      {"the walk's listing fails", "d", "getdents64", 5, 75, "[Major]", true, 0},
      {"the attribute names of a file cannot be read", "d/f1", "flistxattr", 1, 1301, "[Minor]",
       false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tree_);
    for (const char* leaf : {"d/f1", "d/f2", "d/f3", "z"}) Write(tree_ + "/" + leaf, "data\n");
    const std::string out = data_ / "stream.bin";
    fs::remove(out);
    fakesm::Options o = SmOptions(FileArgs(out));
    const std::string object = tree_ + "/" + c.leaf;
    vexa_test::UnderStrace(
        o, strace,
        {"-P", object, "-e", std::string("trace=") + c.call, "-e",
         std::string("inject=") + c.call + ":error=EIO:when=" + std::to_string(c.when)});
    const fakesm::Result r = fakesm::Run(o);
    ExpectSuccess(r);
    size_t naming = 0;
    for (const fakesm::Report& report : r.reports) {
      if (!report.Names(81, c.number)) continue;
      EXPECT_NE(report.text.find(c.level), std::string::npos) << report.text;
      naming += report.text.find(object) != std::string::npos;
    }
    EXPECT_EQ(naming, 1u) << AllReports(r);
    EXPECT_GE(r.statuses.back().errors, 1) << r.Dump();
    const streamdec::Listing l = streamdec::DecodeFile(out);
    ASSERT_TRUE(l.Clean()) << Listed(l);
    bool dirError = false;
    size_t below = 0;
    for (const streamdec::Object& obj : l.objects) {
      if (obj.name == tree_ + "/d" && obj.end == streamdec::ObjectEnd::kError) dirError = true;
      if (obj.name.rfind(tree_ + "/d/", 0) == 0) ++below;
    }
    EXPECT_EQ(dirError, c.dirError) << Listed(l);
    EXPECT_EQ(below, c.below) << Listed(l);
    EXPECT_TRUE(Find(l, tree_ + "/z")) << Listed(l);
  }
}

// ---- Names and times at the limits of the records ---------------------------------------------

// Removes `path` and what lies below it through descriptors (paths longer than the system
// takes at once).
void RemoveDeep(int dirFd, const char* name) {
  const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    unlinkat(dirFd, name, 0);
    return;
  }
  std::vector<std::string> entries;
  if (DIR* const dir = fdopendir(dup(fd))) {
    while (const struct dirent* e = readdir(dir))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) entries.push_back(e->d_name);
    closedir(dir);
  }
  for (const std::string& e : entries) RemoveDeep(fd, e.c_str());
  close(fd);
  unlinkat(dirFd, name, AT_REMOVEDIR);
}

// A file whose path is 6,000 bytes long is backed up under its whole name and comes back
// from the stream through the real volrestore.
TEST_F(Volbackup, SixThousandBytePathRoundTrips) {
  const std::string into = data_ / "into";
  // Paths this long are removed through descriptors, before the work directories go.
  struct Cleanup {
    std::vector<std::string> dirs;
    ~Cleanup() {
      for (const std::string& dir : dirs) RemoveDeep(AT_FDCWD, dir.c_str());
    }
  } cleanup{{into, tree_}};
  std::string rel;
  // Whole levels until the rest fits in one name (75 to 255 bytes).
  while (6000 - 1 - tree_.size() - rel.size() > 255)
    rel += "/" + std::string(180, char('a' + rel.size() % 26));
  rel += "/" + std::string(6000 - tree_.size() - rel.size() - 1, 'z');
  const std::string deepest = tree_ + rel;
  ASSERT_EQ(deepest.size(), 6000u);
  {
    const int fd = WalkTo(tree_, rel, true, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "deep data\n", 10), 10);
    close(fd);
  }
  Write(tree_ + "/near", "near\n");
  const std::string out = data_ / "stream.bin";
  const fakesm::Result r = RunSm(FileArgs(out));
  ExpectSuccess(r);
  EXPECT_FALSE(HasReport(r, 81, 95)) << AllReports(r);
  const streamdec::Listing l = streamdec::DecodeFile(out);
  ASSERT_TRUE(l.Clean()) << Listed(l);
  const streamdec::Object* const o = Find(l, deepest);
  ASSERT_TRUE(o) << Listed(l);
  EXPECT_EQ(o->dataBytes, 10u);
  EXPECT_EQ(o->end, streamdec::ObjectEnd::kEnd);

  // Restored below another directory: the tree under its full path there.
  fs::create_directories(into);
  fakesm::Options ro;
  ro.program = VOLRESTORE_PROGRAM;
  ro.args = {"-msg_begin", "-input", out, "-trees", tree_, "-into", into};
  ro.env = {"KZ2_INSTALLROOT=" + root_.path(), "KZ2RDAEXITPAUSE=0"};
  ro.stderrPath = data_ / "restore.stderr";
  ro.timeoutSeconds = kTimeout;
  const fakesm::Result back = fakesm::Run(ro);
  ExpectSuccess(back);
  const int fd = WalkTo(into, tree_ + rel, false, O_RDONLY);
  ASSERT_GE(fd, 0) << AllReports(back);
  char buffer[32] = {};
  EXPECT_EQ(read(fd, buffer, sizeof buffer), 10);
  close(fd);
  EXPECT_STREQ(buffer, "deep data\n");
  EXPECT_EQ(vexa_test::ReadFile(into + tree_ + "/near"), "near\n");
}

// A modification time before 1970 is written as the earliest one the records hold, and
// the run says so, naming the file.
TEST_F(Volbackup, ModificationTimeOf1960IsClampedAndReported) {
  Write(tree_ + "/old", "old\n");
  Write(tree_ + "/fresh", "fresh\n");
  SetMtime(tree_ + "/old", -315619200);  // 1960-01-01
  const std::string out = data_ / "stream.bin";
  const fakesm::Result r = RunSm(FileArgs(out));
  ExpectSuccess(r);
  size_t naming = 0;
  for (const fakesm::Report& report : r.reports)
    if (report.Names(81, 76) && report.text.find("1970 to 2106") != std::string::npos)
      naming += report.text.find(tree_ + "/old") != std::string::npos;
  EXPECT_EQ(naming, 1u) << AllReports(r);
  const streamdec::Listing l = streamdec::DecodeFile(out);
  ASSERT_TRUE(l.Clean()) << Listed(l);
  const streamdec::Object* const old = Find(l, tree_ + "/old");
  ASSERT_TRUE(old) << Listed(l);
  EXPECT_EQ(old->mtime, 0u);
  EXPECT_EQ(old->atime, 0u);
  EXPECT_EQ(old->dataBytes, 4u);
  const streamdec::Object* const fresh = Find(l, tree_ + "/fresh");
  ASSERT_TRUE(fresh) << Listed(l);
  EXPECT_GT(fresh->mtime, 1600000000u);
  EXPECT_EQ(r.statuses.back().warnings >= 1, true) << r.Dump();
}

// A starting object on another file system is only a mount point in the stream.
TEST_F(Volbackup, RemoteStartingObjectIsWrittenAsAMountPoint) {
  struct stat shm, vol;
  if (stat("/dev/shm", &shm) != 0 || stat(volume_.c_str(), &vol) != 0 || shm.st_dev == vol.st_dev)
    GTEST_SKIP() << "/dev/shm is not a file system of its own here";
  Write(tree_ + "/a", "a");
  const std::string out = data_ / "stream.bin";
  const fakesm::Result r =
      RunSm({"-volume", volume_, "-trees", tree_, "/dev/shm", "-output", out, "-profile"});
  ExpectSuccess(r);
  EXPECT_TRUE(HasReport(r, 81, 60)) << AllReports(r);
  const streamdec::Listing l = streamdec::DecodeFile(out);
  ASSERT_TRUE(l.Clean()) << Listed(l);
  const streamdec::Object* shmObject = Find(l, "/dev/shm");
  ASSERT_TRUE(shmObject) << Listed(l);
  EXPECT_TRUE(shmObject->flags & streamdec::kFlagMountPoint);
  EXPECT_EQ(shmObject->end, streamdec::ObjectEnd::kEnd);
  for (const streamdec::Object& o : l.objects)
    EXPECT_TRUE(o.name == "/dev/shm" || o.name.rfind(tree_, 0) == 0) << o.name;
}

// Enhanced incremental: the second run finds what modification times do not tell (a file
// moved in with an old time, a changed mode); a damaged repository file is reported and
// its directory's files are backed up all the same.
TEST_F(Volbackup, EnhancedIncrementalFindsWhatTimesDoNotTell) {
  const time_t old = time(nullptr) - 100000;
  for (const char* leaf : {"/d/same", "/d/chmod", "/c/c1", "/c/c2"}) {
    Write(tree_ + leaf, leaf);
    SetMtime(tree_ + leaf, old);
  }
  Write(data_ / "outside/moved", "moved");
  SetMtime(data_ / "outside/moved", old);

  // The first run says it started a little earlier, so that the second run's start (the
  // time its repository marks changes with) lies after the since time even within a second.
  const std::string start = std::to_string(time(nullptr) - 10);
  const std::string full = data_ / "full.bin";
  ExpectSuccess(RunSm(FileArgs(full, {"-enhincr", "1", "-start", start})));
  ASSERT_TRUE(streamdec::DecodeFile(full).Clean());

  ASSERT_EQ(chmod((tree_ + "/d/chmod").c_str(), 0600), 0);
  fs::rename(data_ / "outside/moved", tree_ + "/d/moved");
  // Damage the data file of directory c: find its header by the path it holds.
  const std::string repository = root_.path() + "/var/opt/vexa";
  const std::string cPath = tree_ + "/c";
  int damaged = 0;
  for (const auto& entry : fs::recursive_directory_iterator(repository)) {
    const std::string name = entry.path().string();
    if (name.size() < 4 || name.substr(name.size() - 4) != ".ctf") continue;
    const std::string header = vexa_test::ReadFile(name);
    if (header.find(cPath + std::string(1, '\0')) == std::string::npos) continue;
    std::string data = name;
    data.replace(data.rfind("_h"), 2, "_d");
    data.replace(data.size() - 4, 4, ".ctd");
    ASSERT_TRUE(fs::exists(data)) << data;
    std::string junk = vexa_test::ReadFile(data);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = char(0xA5 ^ i);
    Write(data, junk, 0600);
    ++damaged;
  }
  ASSERT_EQ(damaged, 1) << "the repository of " << cPath << " was not found";

  const std::string incr = data_ / "incr.bin";
  const fakesm::Result r = RunSm(FileArgs(incr, {"-enhincr", "1", "-since", start}));
  ExpectSuccess(r);
  EXPECT_TRUE(HasReport(r, 81, 1414)) << AllReports(r);
  const streamdec::Listing l = streamdec::DecodeFile(incr);
  ASSERT_TRUE(l.Clean()) << Listed(l);
  EXPECT_TRUE(Find(l, tree_ + "/d/moved")) << Listed(l);
  EXPECT_TRUE(Find(l, tree_ + "/d/chmod")) << Listed(l);
  EXPECT_FALSE(Find(l, tree_ + "/d/same")) << Listed(l);
  EXPECT_TRUE(Find(l, tree_ + "/c/c1")) << Listed(l);
  EXPECT_TRUE(Find(l, tree_ + "/c/c2")) << Listed(l);
}

}  // namespace

// ---- Processes of the data path killed -------------------------------------------------------

// The agent writes into a FIFO that is open but never read: the network child blocks in its
// write with the ring attached by both. Whichever of them is killed, no segment stays (the
// fixture's check); a killed child is reported as what it is.
TEST_F(Volbackup, KilledProcessesOfTheDataPathLeaveNoSegmentBehind) {
  using deathutil::Kill;
  Write(tree_ + "/big.bin", std::string(1 << 20, 'v'));
  for (const auto& c : deathutil::kKillCases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = data_ / "stream.fifo";
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    fakesm::Result r;
    std::thread run([&]() { r = RunSm(FileArgs(fifo)); });
    const pid_t child = deathutil::KillDataPath(c.kill);
    if (c.kill == Kill::kAgentFirst) {
      // The child goes on writing once the FIFO is read, then finds its agent gone.
      ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
      char buffer[65536];
      while (read(reader, buffer, sizeof buffer) > 0) {
      }
    }
    run.join();
    close(reader);
    deathutil::ExpectKillTold(r, c.kill == Kill::kChild, child);
    ExpectNoSegmentLeft();
  }
}

// The agent dies just as its network child has made the ring (the child's attach held for
// two seconds by strace): the child, told of its agent's end by the system, removes the
// segment it made before it ends.
TEST_F(Volbackup, AgentThatDiesWhileItsChildMakesTheRingLeavesNoSegment) {
  const std::string strace = Strace();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  Write(tree_ + "/a", std::string(20000, 'a'));
  fakesm::Options o = SmOptions(FileArgs(data_ / "stream.bin"));
  vexa_test::UnderStrace(o, strace, {"-e", "trace=shmat", "-e", "inject=shmat:delay_exit=2000000"});
  fakesm::Result r;
  std::thread run([&]() { r = fakesm::Run(o); });
  pid_t agent = -1;
  pid_t child = -1;
  const bool made = deathutil::WaitUntil([&]() {
    for (const pid_t tracer : deathutil::ChildrenOf(getpid()))
      for (const pid_t a : deathutil::ChildrenOf(tracer))
        for (const pid_t c : deathutil::ChildrenOf(a))
          if (vexa_test::ShmSegmentsCreatedBy(c, segmentsBefore_) > 0) {
            agent = a;
            child = c;
            return true;
          }
    return false;
  });
  ASSERT_TRUE(made) << "the network child never made its ring";
  kill(agent, SIGKILL);
  run.join();
  EXPECT_TRUE(deathutil::WaitUntil([&]() { return kill(child, 0) != 0; }))
      << "the network child outlived its agent";
}

// ---- The end of the run tells the truth, within a second ----------------------------------

// The index of the first report naming set/number, or -1.
static int FirstReport(const fakesm::Result& r, int set, int number) {
  for (size_t i = 0; i < r.reports.size(); ++i)
    if (r.reports[i].Names(set, number)) return int(i);
  return -1;
}

// The names in `dir`.
std::set<std::string> NamesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The stream file's last steps fail in the network child (its sync, and the rename that
// gives it its name, made to fail by strace; the child alone makes such calls): the backup
// is no success, with the child's report of the cause first, and the earlier stream of that
// name is as it was, with nothing of the failed run beside it.
TEST_F(Volbackup, StreamFileWhoseSyncOrPlacingFailsEndsWithFourAndKeepsTheEarlierOne) {
  const std::string strace = Strace();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  Write(tree_ + "/a", std::string(20000, 'a'));
  for (const std::string calls : {"fsync", "rename,renameat,renameat2"}) {
    SCOPED_TRACE(calls);
    const std::string dir = data_ / (calls.substr(0, 5) + ".dir");
    fs::create_directories(dir);
    const std::string out = dir + "/stream.bin";
    Write(out, "an earlier stream\n");
    fakesm::Options o = SmOptions(FileArgs(out));
    vexa_test::UnderStrace(o, strace,
                           {"-e", "trace=" + calls, "-e", "inject=" + calls + ":error=EIO"});
    const fakesm::Result r = fakesm::Run(o);
    ExpectFailure(r, 4);
    const int cause = FirstReport(r, 80, 1028);
    ASSERT_GE(cause, 0) << AllReports(r);
    EXPECT_NE(r.reports[size_t(cause)].text.find(out + ": [5]"), std::string::npos)
        << AllReports(r);
    const int consequence = FirstReport(r, 80, 1029);
    EXPECT_GT(consequence, cause) << AllReports(r);
    EXPECT_EQ(vexa_test::ReadFile(out), "an earlier stream\n");
    EXPECT_EQ(NamesIn(dir), std::set<std::string>{"stream.bin"});
  }
}

// A run that fails once its data path is open leaves an earlier stream of the -output name as
// it was, and nothing of its own: the session manager aborts as soon as the counting pass
// has been reported, while the agent opens its data path and writes.
TEST_F(Volbackup, FailedRunLeavesTheEarlierStreamAndNoPartOfItsOwn) {
  for (int i = 0; i < 100; ++i) Write(tree_ + "/f" + std::to_string(i), std::string(5000, 'x'));
  const std::string out = data_ / "stream.bin";
  Write(out, "an earlier stream\n");
  fakesm::Options o = SmOptions(FileArgs(out));
  o.onMessage = [aborted = std::make_shared<bool>(false)](fakesm::Session& s,
                                                          const fakesm::Message& m) {
    if (*aborted || m.number != fakesm::kMsgStatus || s.Collected().statuses.back().counted <= 0)
      return;
    *aborted = true;
    s.Send(fakesm::kMsgAbort, {});
  };
  const fakesm::Result r = fakesm::Run(o);
  EXPECT_FALSE(r.timedOut) << r.Dump();
  EXPECT_NE(r.exitCode, 0) << r.Dump();
  EXPECT_EQ(r.finalNumber, fakesm::kMsgAbort) << r.Dump();
  EXPECT_EQ(vexa_test::ReadFile(out), "an earlier stream\n");
  EXPECT_EQ(NamesIn(data_.path()), (std::set<std::string>{"agent.stderr", "stream.bin", "tree"}));
}

// A session that the session manager aborts at its very end (where it would send its stop)
// or leaves there is no success: the stream file takes its name only after the session
// manager's stop, so an earlier stream of that name stays as it was, with nothing of the
// run beside it.
TEST_F(Volbackup, SessionAbortedOrLeftAtItsEndKeepsTheEarlierStream) {
  Write(tree_ + "/a", std::string(20000, 'a'));
  for (const bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "aborted" : "left");
    const std::string out = data_ / "stream.bin";
    Write(out, "an earlier stream\n");
    fakesm::Options o = SmOptions(FileArgs(out));
    o.onMessage = [abort, done = std::make_shared<bool>(false)](fakesm::Session& s,
                                                                const fakesm::Message& m) {
      if (*done || m.number != fakesm::kMsgReport || !s.Collected().reports.back().Names(81, 104))
        return;
      *done = true;
      if (abort) {
        s.Send(fakesm::kMsgAbort, {});
      } else {
        s.Break();
      }
    };
    const fakesm::Result r = fakesm::Run(o);
    EXPECT_FALSE(r.timedOut) << r.Dump();
    EXPECT_NE(r.exitCode, 0) << r.Dump();
    EXPECT_NE(r.finalNumber, fakesm::kMsgStop) << r.Dump();
    EXPECT_EQ(vexa_test::ReadFile(out), "an earlier stream\n");
    EXPECT_EQ(NamesIn(data_.path()), (std::set<std::string>{"agent.stderr", "stream.bin", "tree"}));
  }
}

// A preview writes no stream: the -output file is not opened, created or truncated.
TEST_F(Volbackup, PreviewLeavesTheOutputAlone) {
  Write(tree_ + "/a", "a");
  const std::string out = data_ / "stream.bin";
  Write(out, "an earlier stream\n");
  const fakesm::Result r = RunSm(FileArgs(out, {"-preview"}));
  ExpectSuccess(r);
  EXPECT_TRUE(HasReport(r, 81, 102)) << AllReports(r);
  EXPECT_EQ(vexa_test::ReadFile(out), "an earlier stream\n");
  EXPECT_EQ(NamesIn(data_.path()), (std::set<std::string>{"agent.stderr", "stream.bin", "tree"}));
}

// A FIFO that nobody reads: the network child opens it for writing only (it is never its
// own reader) and gives up after KZ2NETFLUSH_TIMEOUT seconds, naming the FIFO; the agent ends
// with 4 and no process of it is left (one would come to this test, its subreaper).
TEST_F(Volbackup, FifoWithoutReaderFailsWithinItsBoundAndLeavesNoProcess) {
  Write(tree_ + "/a", "a");
  const std::string fifo = data_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fakesm::Result r = RunSm(FileArgs(fifo), {"KZ2NETFLUSH_TIMEOUT=1"});
  const std::vector<pid_t> left = deathutil::ChildrenOf(getpid());
  int collected = 0;
  while (waitpid(-1, nullptr, WNOHANG) > 0) ++collected;
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ExpectFailure(r, 4);
  EXPECT_TRUE(HasReport(r, 80, 1004, fifo + ": no reader opened the FIFO within 1 seconds"))
      << AllReports(r);
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the agent left";
  EXPECT_EQ(collected, 0);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// The session manager aborts while the agent waits for a media agent that accepted the
// connection and never speaks: directly, and through the network child. The final message
// comes within a second of the abort, and no process of the agent is left.
TEST_F(Volbackup, AbortWhileTheMediaAgentIsMuteEndsWithinASecond) {
  Write(tree_ + "/a", "a");
  const struct {
    fakema::Mode mode;
    const char* kz2bdanet;
  } paths[] = {{fakema::Mode::kDirect, "0"}, {fakema::Mode::kNetRemote, "1"}};
  for (const auto& path : paths) {
    SCOPED_TRACE(fakema::ModeName(path.mode));
    fakema::Options mo = vexa_test::MediaAgentOptions(path.mode, kTimeout);
    mo.mute = true;
    const auto peer = vexa_test::StartMediaAgent(mo);
    ASSERT_TRUE(peer);
    fakesm::Options o = SmOptions(
        {"-volume", volume_, "-trees", tree_, "-ma", "127.0.0.1", std::to_string(peer->port())},
        {std::string("KZ2BDANET=") + path.kz2bdanet});
    int64_t abortAt = 0;
    std::vector<pid_t> processes;  // the agent's children when the abort went
    o.onTick = [&](fakesm::Session& s) {
      // The connection is there: the agent (or its child) waits for the media agent, and
      // whatever point it has reached, the wait serves the session manager.
      if (abortAt != 0 || peer->connections() == 0) return;
      for (const pid_t agent : deathutil::ChildrenOf(getpid()))
        for (const pid_t child : deathutil::ChildrenOf(agent)) processes.push_back(child);
      abortAt = fakesm::NowMs();
      s.Send(fakesm::kMsgAbort, {});
    };
    const fakesm::Result r = fakesm::Run(o);
    peer->Stop();
    peer->Wait();
    ASSERT_NE(abortAt, 0) << r.Dump();
    EXPECT_FALSE(r.timedOut) << r.Dump();
    EXPECT_EQ(r.finalNumber, fakesm::kMsgAbort) << r.Dump();
    EXPECT_NE(r.exitCode, 0) << r.Dump();
    EXPECT_EQ(r.exitCode, r.finalCode) << r.Dump();
    EXPECT_TRUE(HasReport(r, 80, 1026)) << AllReports(r);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_LT(r.messages.back().atMs - abortAt, 1000) << "the final message came late";
    if (path.mode != fakema::Mode::kDirect) {
      EXPECT_EQ(processes.size(), 1u) << "no network child seen";
    }
    for (const pid_t child : processes)
      EXPECT_NE(kill(child, 0), 0) << "process " << child << " outlived its agent";
  }
}

// Failures on the data path reach the session manager with the messages its catalogue knows
// (the transport's own set), the detail in their arguments.
TEST_F(Volbackup, DataPathFailuresAreToldWithKnownMessages) {
  Write(tree_ + "/big", std::string(200000, 'b'));
  const struct {
    const char* name;
    fakema::Mode mode;
    const char* kz2bdanet;
    int closeAfter;
    std::vector<std::string> geometry;
    std::vector<int> told;  // of set 80: the case gives one of these
  } cases[] = {
      // A close with blocks unread may reach the agent as a reset.
      {"media agent closes", fakema::Mode::kDirect, "0", 2, {}, {1029, 1028}},
      {"geometry refused",
       fakema::Mode::kDirect,
       "0",
       -1,
       {"0", "1", "0", "8190", "8", "99", "0"},
       {1032}},
      {"geometry refused by the child",
       fakema::Mode::kNetRemote,
       "1",
       -1,
       {"0", "1", "0", "8192", "0", "99", "0"},
       {1032}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakema::Options mo = vexa_test::MediaAgentOptions(c.mode, kTimeout);
    mo.closeAfterBlocks = c.closeAfter;
    mo.geometryFields = c.geometry;
    mo.checkStreamFrame = false;
    const auto peer = vexa_test::StartMediaAgent(mo);
    ASSERT_TRUE(peer);
    const fakesm::Result r = RunSm(
        {"-volume", volume_, "-trees", tree_, "-ma", "127.0.0.1", std::to_string(peer->port())},
        {std::string("KZ2BDANET=") + c.kz2bdanet});
    peer->Stop();
    peer->Wait();
    EXPECT_FALSE(r.timedOut) << r.Dump();
    EXPECT_NE(r.exitCode, 0) << r.Dump();
    bool told = false;
    for (const int number : c.told) told = told || HasReport(r, 80, number);
    EXPECT_TRUE(told) << AllReports(r);
    const std::vector<std::string> unknown = vexa_test::UnknownTransportMessages(r);
    EXPECT_TRUE(unknown.empty()) << unknown.front() << "\n" << AllReports(r);
  }
}

// The first report of set 80 (the transport's) that `r` holds: its number, or -1.
int FirstTransportReport(const fakesm::Result& r) {
  for (const fakesm::Report& report : r.reports)
    for (const auto& id : report.ids)
      if (id.first == 80) return id.second;
  return -1;
}

// A media agent that breaks the data path as a peer can: it resets the connection right
// after the open (the network child ends before its agent has attached the ring), sends a
// message number no media agent sends, or takes the connection and never answers. Each run
// ends within its bounds with its cause reported in the transport's messages; through the
// network child, the child's own report of the cause comes first.
TEST_F(Volbackup, MediaAgentThatBreaksThePathEndsTheRunWithItsCause) {
  Write(tree_ + "/big", std::string(200000, 'b'));
  const struct {
    const char* name;
    fakema::Mode mode;
    const char* kz2bdanet;
    std::vector<int> reset;
    int stray;
    bool mute;
    int told;          // of set 80
    const char* part;  // in its text
    int first;         // the first report of set 80 (-1: any)
  } cases[] = {
      {"reset at the open, through the child",
       fakema::Mode::kNetRemote,
       "1",
       {0},
       -1,
       false,
       1028,
       "",
       1028},
      {"unknown message", fakema::Mode::kDirect, "0", {}, 1, false, 1032, "999", -1},
      {"unknown message, through the child",
       fakema::Mode::kNetRemote,
       "1",
       {},
       1,
       false,
       1032,
       "999",
       1032},
      {"mute at connect", fakema::Mode::kDirect, "0", {}, -1, true, 1002, "", 1002},
      {"mute at connect, through the child",
       fakema::Mode::kNetRemote,
       "1",
       {},
       -1,
       true,
       1002,
       "",
       1002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakema::Options mo = vexa_test::MediaAgentOptions(c.mode, kTimeout);
    mo.resetAfterBlocks = c.reset;
    mo.strayAfterBlocks = c.stray;
    mo.mute = c.mute;
    mo.checkStreamFrame = false;
    const auto peer = vexa_test::StartMediaAgent(mo);
    ASSERT_TRUE(peer);
    const fakesm::Result r = RunSm(
        {"-volume", volume_, "-trees", tree_, "-ma", "127.0.0.1", std::to_string(peer->port())},
        {std::string("KZ2BDANET=") + c.kz2bdanet, "KZ2RECONNECT_ACK=2"});
    peer->Stop();
    peer->Wait();
    EXPECT_FALSE(r.timedOut) << r.Dump();
    EXPECT_EQ(r.finalNumber, fakesm::kMsgAbort) << r.Dump();
    EXPECT_NE(r.exitCode, 0) << r.Dump();
    EXPECT_EQ(r.exitCode, r.finalCode) << r.Dump();
    EXPECT_TRUE(HasReport(r, 80, c.told, c.part)) << AllReports(r);
    if (c.first >= 0) {
      EXPECT_EQ(FirstTransportReport(r), c.first) << AllReports(r);
    }
  }
}

// The session manager aborts while the network child makes its connection to the media agent
// again, and the media agent, told of the abort too, refuses the reconnection. The run ends
// as the abort, and the child's report says what happened to the reconnection.
TEST_F(Volbackup, AbortDuringAReconnectionIsReportedAsTheAbort) {
  Write(tree_ + "/big", std::string(400000, 'b'));
  std::mutex lock;
  std::condition_variable aborted;
  bool abortSent = false;
  fakema::Options mo = vexa_test::MediaAgentOptions(fakema::Mode::kNetRemote, kTimeout);
  mo.resetAfterBlocks = {2};
  mo.acceptReconnect = true;
  mo.refuseReconnect = true;
  mo.checkStreamFrame = false;
  mo.onReconnect = [&] {
    // The media agent refuses once the session manager has aborted (bounded: a safety stop).
    std::unique_lock<std::mutex> held(lock);
    aborted.wait_for(held, std::chrono::seconds(kTimeout), [&] { return abortSent; });
  };
  const auto peer = vexa_test::StartMediaAgent(mo);
  ASSERT_TRUE(peer);
  fakesm::Options o = SmOptions({"-volume", volume_, "-trees", tree_, "-ma", "127.0.0.1",
                                 std::to_string(peer->port()), "-lport", "127.0.0.1", "1"},
                                {"KZ2BDANET=1", "KZ2RECONNECT_RETRY=60", "KZ2RECONNECT_PAUSE=1"});
  o.onMessage = [&](fakesm::Session& s, const fakesm::Message& m) {
    if (m.number != fakesm::kMsgReport || s.Collected().reports.empty()) return;
    if (!s.Collected().reports.back().Names(80, 1400)) return;
    s.Send(fakesm::kMsgAbort, {});
    std::lock_guard<std::mutex> held(lock);
    abortSent = true;
    aborted.notify_all();
  };
  const fakesm::Result r = fakesm::Run(o);
  {
    std::lock_guard<std::mutex> held(lock);
    abortSent = true;
    aborted.notify_all();
  }
  peer->Stop();
  peer->Wait();
  EXPECT_FALSE(r.timedOut) << r.Dump();
  EXPECT_TRUE(HasReport(r, 80, 1400)) << AllReports(r);
  EXPECT_TRUE(HasReport(r, 80, 1026)) << AllReports(r);
  EXPECT_EQ(r.finalNumber, fakesm::kMsgAbort) << r.Dump();
  EXPECT_NE(r.exitCode, 0) << r.Dump();
  EXPECT_EQ(AllReports(r).find("no reconnection within"), std::string::npos) << AllReports(r);
}

// Blocks reach the media agent as soon as they are full: through the network child, the
// blocks the first tree filled arrive before the agent, stalled in the opens of the second
// tree (each made to wait 2 s), goes on.
TEST_F(Volbackup, FullBlockReachesTheMediaAgentBeforeAStalledOpenEnds) {
  const std::string strace = Strace();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  const std::string first = tree_ + "/first";
  const std::string second = tree_ + "/second";
  Write(first + "/data", std::string(20000, 'd'));
  Write(second + "/stall", "s");
  const struct {
    fakema::Mode mode;
    const char* kz2bdanet;  // null: unset
  } paths[] = {{fakema::Mode::kNetRemote, "1"}, {fakema::Mode::kNetLocal, nullptr}};
  for (const auto& path : paths) {
    SCOPED_TRACE(fakema::ModeName(path.mode));
    fakema::Options mo = vexa_test::MediaAgentOptions(path.mode, kTimeout);
    const auto peer = vexa_test::StartMediaAgent(mo);
    ASSERT_TRUE(peer);
    std::vector<std::string> env;
    if (path.kz2bdanet) env.push_back(std::string("KZ2BDANET=") + path.kz2bdanet);
    fakesm::Options o = SmOptions({"-volume", volume_, "-trees", first, second, "-ma", "127.0.0.1",
                                   std::to_string(peer->port()), "-profile"},
                                  env);
    vexa_test::UnderStrace(
        o, strace, {"-P", second, "-e", "trace=openat", "-e", "inject=openat:delay_enter=2000000"});
    const fakesm::Result r = fakesm::Run(o);
    const fakema::Result m = peer->Wait();
    ExpectSuccess(r);
    EXPECT_TRUE(m.Clean()) << m.Dump();
    ASSERT_GE(m.blockInfo.size(), 2u) << m.Dump();
    int64_t stopAt = 0;
    for (const fakema::Message& msg : m.messages)
      if (msg.number == fakema::kMsgStop) stopAt = msg.atMs;
    ASSERT_NE(stopAt, 0) << m.Dump();
    // The last stall alone lies between the first block and the end.
    EXPECT_LT(m.blockInfo[0].atMs, stopAt - 1500)
        << "block 0 waited for the stalled open: it came " << stopAt - m.blockInfo[0].atMs
        << " ms before the stop";
  }
}
