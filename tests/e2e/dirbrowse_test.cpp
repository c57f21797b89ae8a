// End-to-end tests of the browse agent: the real dirbrowse, started by the test session
// manager with its connection on descriptors 0 and 1, says hello and ready, answers list
// requests for a generated tree with listing chunks and an end message, reports refused
// requests in that end message, and ends with its documented exit codes. Every test gives
// the agent an installation root of its own and checks that no shared-memory segment is
// left behind.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agentrun.h"
#include "deathutil.h"
#include "fakesm.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

const std::string kProgram = DIRBROWSE_PROGRAM;
constexpr int kTimeout = 120;  // safety stop of one agent run (not a measurement)
constexpr int kReady = 10;
constexpr int kDone = 5;
constexpr int kList = 1812;
constexpr int kChunk = 1813;
constexpr size_t kEntryFields = 10;
constexpr uid_t kNobody = 65534;

// ---- What one request got back ------------------------------------------------------------

struct Entry {
  int64_t objectId = 0, type = 0, uid = 0, gid = 0, mode = 0;
  uint64_t size = 0;
  int64_t mtime = 0, flags = 0;
};

struct Answer {
  int chunks = 0;
  std::map<std::string, Entry> entries;
  bool wholeEntries = true;  // every chunk held whole entries only
  bool duplicates = false;
  int code = -1;
  int level = -1;
  std::string function;
  std::string sysText;
};

int64_t Number(const std::string& text) { return std::stoll(text); }

// The answers in order: the chunks before each message 5, and that message's error.
std::vector<Answer> Answers(const fakesm::Result& r) {
  std::vector<Answer> out;
  Answer current;
  for (const fakesm::Message& m : r.messages) {
    if (m.number == kChunk) {
      ++current.chunks;
      if (m.fields.empty() || m.fields.size() % kEntryFields != 0) current.wholeEntries = false;
      for (size_t i = 0; i + kEntryFields <= m.fields.size(); i += kEntryFields) {
        const auto& f = m.fields;
        Entry e;
        e.objectId = Number(f[i + 1]);
        e.type = Number(f[i + 2]);
        e.uid = Number(f[i + 3]);
        e.gid = Number(f[i + 4]);
        e.mode = Number(f[i + 5]);
        e.size = std::stoull(f[i + 6]) | (std::stoull(f[i + 7]) << 32);
        e.mtime = Number(f[i + 8]);
        e.flags = Number(f[i + 9]);
        if (!current.entries.emplace(f[i], e).second) current.duplicates = true;
      }
    } else if (m.number == kDone) {
      if (m.fields.size() == 4) {
        current.code = int(Number(m.fields[0]));
        current.level = int(Number(m.fields[1]));
        current.function = m.fields[2];
        current.sysText = m.fields[3];
      }
      out.push_back(current);
      current = Answer{};
    }
  }
  return out;
}

// ---- Fixture -------------------------------------------------------------------------------

class Dirbrowse : public vexa_test::AgentRunTest<vexa_test::TempDir> {
 protected:
  void SetUp() override {
    AgentRunTest::SetUp();
    if (HasFatalFailure()) return;
    tree_ = data_ / "tree";
    ASSERT_EQ(mkdir(tree_.c_str(), 0755), 0);
  }

  // The agent under the test session manager: after its ready message it is sent the
  // requests one at a time, each after the answer to the one before; after the last
  // answer the session manager closes the connection.
  fakesm::Options SmOptions(const std::vector<std::string>& args,
                            const std::vector<std::string>& requests) const {
    fakesm::Options o;
    o.program = kProgram;
    o.args = {"-name", "browse"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {"KZ2_INSTALLROOT=" + root_.path()};
    o.stderrPath = data_ / "agent.stderr";
    o.identify = false;
    o.timeoutSeconds = kTimeout;
    auto next = std::make_shared<size_t>(0);
    o.onMessage = [next, requests](fakesm::Session& s, const fakesm::Message& m) {
      if (m.number != kReady && m.number != kDone) return;
      if (*next < requests.size()) {
        s.Send(kList, {requests[(*next)++]});
      } else {
        s.Break();
      }
    };
    return o;
  }
  fakesm::Result Run(const std::vector<std::string>& args,
                     const std::vector<std::string>& requests) const {
    return fakesm::Run(SmOptions(args, requests));
  }

  // The run ended as the session manager's close ends it, after hello and ready.
  static void ExpectServed(const fakesm::Result& r) {
    EXPECT_FALSE(r.timedOut) << r.Dump();
    EXPECT_TRUE(r.errors.empty()) << r.Dump();
    EXPECT_EQ(r.exitCode, 2) << r.Dump();
    EXPECT_TRUE(r.helloReceived) << r.Dump();
    EXPECT_EQ(r.helloProgram, "DIRBROWSE");
    EXPECT_FALSE(r.helloVersion.empty());
    ASSERT_GE(r.messages.size(), 2u) << r.Dump();
    EXPECT_EQ(r.messages[1].number, kReady) << r.Dump();
    EXPECT_EQ(r.messages[1].fields, std::vector<std::string>{"0"}) << r.Dump();
    // The browse agent sends no reports and no final message: errors travel in 5.
    EXPECT_TRUE(r.reports.empty()) << r.Dump();
    EXPECT_EQ(r.finalNumber, -1) << r.Dump();
  }

  // An entry's fields against the object's status (links not followed).
  static void ExpectEntry(const Answer& a, const std::string& dir, const std::string& name,
                          int type) {
    SCOPED_TRACE(name);
    const auto it = a.entries.find(name);
    ASSERT_NE(it, a.entries.end());
    struct stat st;
    ASSERT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
    const Entry& e = it->second;
    EXPECT_EQ(uint32_t(e.objectId), uint32_t(st.st_ino));
    EXPECT_EQ(e.type, type);
    EXPECT_EQ(uint32_t(e.uid), st.st_uid);
    EXPECT_EQ(uint32_t(e.gid), st.st_gid);
    EXPECT_EQ(uint32_t(e.mode), st.st_mode);
    EXPECT_EQ(e.size, uint64_t(st.st_size));
    EXPECT_EQ(e.mtime, int64_t(st.st_mtime));
  }

  std::string tree_;
};

void SetTime(const std::string& path, time_t when) {
  const struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

// A mount point other than "/" that is a directory of a file system the volume check
// takes, with its last mount on it; empty when there is none.
std::string OtherMountPoint() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::map<std::string, std::pair<std::string, dev_t>> mounts;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devText, root, point, options, word, type;
    fields >> id >> parent >> devText >> root >> point >> options;
    while (fields >> word && word != "-") {
    }
    fields >> type;
    unsigned maj = 0, min = 0;
    if (sscanf(devText.c_str(), "%u:%u", &maj, &min) != 2) continue;
    if (point.find('\\') != std::string::npos) continue;
    mounts[point] = {type, makedev(maj, min)};
  }
  for (const auto& [point, mount] : mounts) {
    struct stat st;
    if (point == "/" || mount.first == "proc" || lstat(point.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_dev != mount.second)
      continue;
    return point;
  }
  return "";
}

// ---- Tests ---------------------------------------------------------------------------------

TEST_F(Dirbrowse, ListsATreeEntryByEntryWithEveryField) {
  vexa_test::WriteFile(tree_ + "/file", std::string(3000, 'x'), 0640);
  ASSERT_EQ(mkdir((tree_ + "/sub").c_str(), 0711), 0);
  vexa_test::WriteFile(tree_ + "/sub/deeper", "abc", 0600);
  ASSERT_EQ(symlink("file", (tree_ + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((tree_ + "/fifo").c_str(), 0620), 0);
  {
    // Beyond 4 GiB: the size's high half is used.
    const int fd = open((tree_ + "/huge").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (int64_t(6) << 30) + 3), 0);
    close(fd);
  }
  if (geteuid() == 0) {
    ASSERT_EQ(lchown((tree_ + "/file").c_str(), 1234, 5678), 0);
  }
  for (const char* name : {"file", "sub", "link", "fifo", "huge", "sub/deeper"})
    SetTime(tree_ + "/" + name, 1400000000 + int(strlen(name)));

  const fakesm::Result r = Run({}, {tree_, tree_ + "/sub/", tree_ + "//sub//deeper"});
  ExpectServed(r);
  const std::vector<Answer> answers = Answers(r);
  ASSERT_EQ(answers.size(), 3u) << r.Dump();

  const Answer& top = answers[0];
  EXPECT_EQ(top.code, 0);
  EXPECT_EQ(top.chunks, 1);
  EXPECT_TRUE(top.wholeEntries);
  EXPECT_FALSE(top.duplicates);
  EXPECT_EQ(top.entries.size(), 5u);
  ExpectEntry(top, tree_, "file", 2);
  ExpectEntry(top, tree_, "sub", 1);
  ExpectEntry(top, tree_, "link", 6);
  ExpectEntry(top, tree_, "fifo", 3);
  ExpectEntry(top, tree_, "huge", 2);
  ASSERT_EQ(top.entries.count("huge"), 1u);
  EXPECT_EQ(top.entries.at("huge").size, (uint64_t(6) << 30) + 3);
  if (geteuid() == 0) {
    EXPECT_EQ(top.entries.at("file").uid, 1234);
    EXPECT_EQ(top.entries.at("file").gid, 5678);
  }

  // The path is cleaned: a trailing or doubled '/' names the same directory.
  const Answer& sub = answers[1];
  EXPECT_EQ(sub.code, 0);
  EXPECT_EQ(sub.entries.size(), 1u);
  ExpectEntry(sub, tree_ + "/sub", "deeper", 2);

  EXPECT_EQ(answers[2].code, 1306);
  EXPECT_EQ(answers[2].level, 1);
  EXPECT_EQ(answers[2].function, "FsListDir: not directory");
  EXPECT_EQ(answers[2].chunks, 0);
}

TEST_F(Dirbrowse, ALargeDirectoryArrivesInSeveralChunksThenOneEnd) {
  const std::string dir = tree_ + "/many";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::set<std::string> names;
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "entry-" + std::to_string(i) + "-" + std::string(200, 'm');
    const int fd = open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    names.insert(name);
  }
  const fakesm::Result r = Run({}, {dir});
  ExpectServed(r);
  const std::vector<Answer> answers = Answers(r);
  ASSERT_EQ(answers.size(), 1u) << r.Dump();
  EXPECT_EQ(answers[0].code, 0);
  EXPECT_GE(answers[0].chunks, 3);
  EXPECT_TRUE(answers[0].wholeEntries);
  EXPECT_FALSE(answers[0].duplicates);
  std::set<std::string> listed;
  for (const auto& [name, entry] : answers[0].entries) listed.insert(name);
  EXPECT_EQ(listed, names);
}

TEST_F(Dirbrowse, RefusedRequestsCarryTheirErrorInTheEndMessage) {
  ASSERT_EQ(mkdir((tree_ + "/empty").c_str(), 0755), 0);
  vexa_test::WriteFile(tree_ + "/plain", "x");
  const struct {
    std::string path;
    int code;
    int level;
    const char* function;
    bool sysText;
  } cases[] = {
      {tree_ + "/empty", 1303, 4, "FsListDir: no files", false},
      {tree_ + "/plain", 1306, 1, "FsListDir: not directory", false},
      {tree_ + "/missing", 1302, 1, "FsListDir: invalid directory", true},
      {"relative/path", 1302, 1, "FsListDir: dir not on mpoint", false},
      {tree_ + "/" + std::string(1200, 'l'), 1302, 1, "FsListDir: invalid directory", true},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(c.path);
  const fakesm::Result r = Run({}, requests);
  ExpectServed(r);
  const std::vector<Answer> answers = Answers(r);
  ASSERT_EQ(answers.size(), std::size(cases)) << r.Dump();
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].path.substr(0, 80));
    EXPECT_EQ(answers[i].chunks, 0);
    EXPECT_EQ(answers[i].code, cases[i].code);
    EXPECT_EQ(answers[i].level, cases[i].level);
    EXPECT_EQ(answers[i].function, cases[i].function);
    EXPECT_EQ(!answers[i].sysText.empty(), cases[i].sysText) << answers[i].sysText;
  }
}

TEST_F(Dirbrowse, AnUnreadableDirectoryGives1305) {
  const std::string dir = tree_ + "/closed";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  vexa_test::WriteFile(dir + "/inside", "x");
  ASSERT_EQ(chmod(dir.c_str(), 0), 0);
  fakesm::Options o = SmOptions({}, {dir});
  if (geteuid() == 0) {
    // Root reads every directory: the agent runs as an unprivileged user instead.
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not available";
    for (const std::string& d : {root_.path(), data_.path(), tree_})
      ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    o.args.insert(o.args.begin(), kProgram);
    o.args.insert(o.args.begin(), {"--reuid=" + std::to_string(kNobody),
                                   "--regid=" + std::to_string(kNobody), "--clear-groups"});
    o.program = "/usr/bin/setpriv";
  }
  const fakesm::Result r = fakesm::Run(o);
  chmod(dir.c_str(), 0755);
  ExpectServed(r);
  const std::vector<Answer> answers = Answers(r);
  ASSERT_EQ(answers.size(), 1u) << r.Dump();
  EXPECT_EQ(answers[0].code, 1305);
  EXPECT_EQ(answers[0].level, 1);
  EXPECT_EQ(answers[0].function, "FsListDir: cannot read dir");
  EXPECT_NE(answers[0].sysText.find(strerror(EACCES)), std::string::npos) << answers[0].sysText;
  EXPECT_EQ(answers[0].chunks, 0);
}

TEST_F(Dirbrowse, BelowAMountPointOnlyItsOwnDirectoriesAreListed) {
  const std::string mount = OtherMountPoint();
  if (mount.empty()) GTEST_SKIP() << "no mount point other than / here";
  vexa_test::WriteFile(tree_ + "/secret", "x");
  const fakesm::Result r =
      Run({"-browse", mount}, {tree_, mount, mount + "/../" + tree_.substr(1)});
  ExpectServed(r);
  const std::vector<Answer> answers = Answers(r);
  ASSERT_EQ(answers.size(), 3u) << r.Dump();
  EXPECT_EQ(answers[0].code, 1302);
  EXPECT_EQ(answers[0].function, "FsListDir: dir not on mpoint");
  EXPECT_EQ(answers[0].chunks, 0);
  // The mount point itself is listed (or found empty).
  EXPECT_TRUE(answers[1].code == 0 || answers[1].code == 1303) << r.Dump();
  EXPECT_EQ(answers[1].chunks > 0, answers[1].code == 0);
  // A way out of the mount point through ".." lists nothing.
  EXPECT_EQ(answers[2].code, 1302);
  EXPECT_EQ(answers[2].chunks, 0);
}

TEST_F(Dirbrowse, AMountPointThatIsNoMountedFileSystemEndsTheAgentWith1) {
  const fakesm::Result r = Run({"-browse", tree_}, {});
  EXPECT_FALSE(r.timedOut) << r.Dump();
  EXPECT_TRUE(r.errors.empty()) << r.Dump();
  EXPECT_EQ(r.exitCode, 1) << r.Dump();
  ASSERT_EQ(r.messages.size(), 2u) << r.Dump();
  EXPECT_EQ(r.messages[0].number, fakesm::kMsgHello);
  EXPECT_EQ(r.messages[1].number, kDone);
  const std::vector<Answer> answers = Answers(r);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].code, 1301);
  EXPECT_EQ(answers[0].level, 2);
  EXPECT_EQ(answers[0].function, "FsBrowse: invalid mpoint");
}

TEST_F(Dirbrowse, ExitCodesTellWhyTheAgentEnded) {
  const struct {
    const char* label;
    std::string packet;  // sent after the ready message, unless empty
    bool close;          // then the connection is closed
    int exitCode;
  } cases[] = {
      {"closed", "", true, 2},
      // A text that does not end within its packet.
      {"unparsable",
       std::string("\0\0\0\x05"
                   "1812\0",
                   9),
       false, 3},
      // Other messages are ignored; the close then ends the agent.
      {"other message", fakesm::Frame(33, {"x"}), true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fakesm::Options o = SmOptions({}, {});
    const std::string packet = c.packet;
    const bool close = c.close;
    o.onMessage = [packet, close](fakesm::Session& s, const fakesm::Message& m) {
      if (m.number != kReady) return;
      if (!packet.empty()) s.SendRaw(packet);
      if (close) s.Break();
    };
    const fakesm::Result r = fakesm::Run(o);
    EXPECT_FALSE(r.timedOut) << r.Dump();
    EXPECT_TRUE(r.errors.empty()) << r.Dump();
    EXPECT_EQ(r.exitCode, c.exitCode) << r.Dump();
    EXPECT_EQ(Answers(r).size(), 0u) << r.Dump();
  }
}

// An abort ends the browse as it ends every agent: the session manager's abort message, or
// SIGINT, SIGTERM or SIGHUP while the agent waits for a request. The end message (5) tells
// why (1026 at level 3, the cause in its function field, the signal's text as the other
// agents report it) and the agent ends with the abort's code, 1, not by the signal. A
// message number the browse conversation does not have is passed over: the request after
// it is still answered.
TEST_F(Dirbrowse, AnAbortOrATerminationSignalEndsTheBrowseAndTheEndMessageSaysWhy) {
  vexa_test::WriteFile(tree_ + "/file", "x");
  const struct {
    int signal;  // 0: the session manager's abort message
    const char* function;
  } cases[] = {
      {0, "FsBrowse: The session manager aborted the session."},
      {SIGINT, "FsBrowse: Signal SIGINT (2) received: the session is aborted."},
      {SIGTERM, "FsBrowse: Signal SIGTERM (15) received: the session is aborted."},
      {SIGHUP, "FsBrowse: Signal SIGHUP (1) received: the session is aborted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    fakesm::Options o = SmOptions({}, {});
    const int sig = c.signal;
    const std::string dir = tree_;
    auto answered = std::make_shared<int>(0);
    o.onMessage = [sig, dir, answered](fakesm::Session& s, const fakesm::Message& m) {
      if (m.number == kReady) {
        s.Send(999, {"x"});
        s.Send(kList, {dir});
      } else if (m.number == kDone && ++*answered == 1) {
        if (sig == 0) {
          s.Send(fakesm::kMsgAbort, {});
        } else {
          for (const pid_t agent : deathutil::ChildrenOf(getpid())) kill(agent, sig);
        }
      }
    };
    const fakesm::Result r = fakesm::Run(o);
    EXPECT_FALSE(r.timedOut) << r.Dump();
    EXPECT_TRUE(r.errors.empty()) << r.Dump();
    EXPECT_EQ(r.signal, 0) << r.Dump();
    EXPECT_EQ(r.exitCode, 1) << r.Dump();
    const std::vector<Answer> answers = Answers(r);
    ASSERT_EQ(answers.size(), 2u) << r.Dump();
    EXPECT_EQ(answers[0].code, 0) << r.Dump();
    EXPECT_EQ(answers[0].entries.count("file"), 1u) << r.Dump();
    EXPECT_EQ(answers[1].code, 1026) << r.Dump();
    EXPECT_EQ(answers[1].level, 3) << r.Dump();
    EXPECT_EQ(answers[1].function, c.function) << r.Dump();
    EXPECT_EQ(answers[1].chunks, 0) << r.Dump();
  }
}

// The OES browse plug-in resolves the agent's globals and exit from the program, which
// holds the browse agent's objects only (no other agent's main program and hooks).
TEST(DirbrowseProgram, ExportsWhatTheBrowsePlugInResolves) {
  if (system("command -v nm >/dev/null 2>&1") != 0) GTEST_SKIP() << "nm is not available";
  const std::string command = "nm -D --defined-only '" + kProgram + "' 2>/dev/null";
  FILE* const pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> symbols;
  char line[1024];
  while (fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string address, kind, name;
    if (fields >> address >> kind >> name) symbols.insert(name);
  }
  EXPECT_EQ(pclose(pipe), 0);
  for (const char* name : {"FsBrExit", "ConIpcBuffer", "opt", "bdaSwitch", "SysFile", "SysVolume",
                           "DaConIpcHandle", "FsListDir", "StrMsgFAppendL"})
    EXPECT_EQ(symbols.count(name), 1u) << name;
  for (const char* name : {"VolbackupMain", "VolbackupExit", "BdaReportHook"})
    EXPECT_EQ(symbols.count(name), 0u) << name;
}

}  // namespace
