// Debug tracing and the debug log: trace-file naming and directories, range texts,
// selection, line formats, circular traces, function frames, dumps, the crash guard,
// and the refusal to write through links or into files that are not plain files.
//
// Tracing is process-wide state: every test starts and ends with DbgExit, works below
// its own temporary installation root, and runs with standard error on /dev/null so
// that "is standard error a terminal" has one answer unless a test sets up a terminal.
#include "cmn/dbg.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cmn/cmndirs.h"
#include "cmn/cmninit.h"
#include "cmn/ctxreg.h"
#include "cmn/dbglog.h"
#include "cmn/version.h"
#include "testutil.h"

#if defined(__SANITIZE_ADDRESS__)
// DBG_TEST_ASAN is set by GCC's macro or by Clang's __has_feature test.
// CrashGuardReportsBadArgument skips when it is set, because the sanitizer handles SIGSEGV itself.
#define DBG_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DBG_TEST_ASAN 1
#endif
#endif

namespace {

namespace fs = std::filesystem;
using vexa_test::EnvGuard;
using vexa_test::ReadFile;
using vexa_test::TempDir;
using vexa_test::WriteFile;

// The version string a source file passes with every trace call.
constexpr char rcsId[] = "$Header: /src/lib/cmn/probe.cpp 1.7 2026/12/12 00:00:00 vexa $";
// The source place expected in trace and log lines. It is the path from rcsId without its first
// directory, followed by the revision, as SourcePlaceFromVersionString shows for other strings.
constexpr char kPlace[] = "lib/cmn/probe.cpp 1.7";

// Function names are compared by identity, as the macros pass them.
constexpr char kFnA[] = "FnA";
// FnX is never entered. An exit for it can therefore match no frame, which the frame tests rely
// on.
constexpr char kFnB[] = "FnB";
constexpr char kFnC[] = "FnC";
constexpr char kFnX[] = "FnX";

// The process id is the default debug id. It appears twice in trace names and after "ID:" in range
// texts.
std::string Pid() { return std::to_string(getpid()); }

// Counts non-overlapping matches: each search resumes after the end of the last match, so "aaaa"
// holds "aa" twice.
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Turns variadic arguments into a va_list for the guarded v-functions, ending the list after the
// single call.
int CallVsnprintf(char* buffer, size_t max, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = DbgVsnprintf(buffer, max, format, args);
  va_end(args);
  return n;
}

int CallVfprintf(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = DbgVfprintf(stream, format, args);
  va_end(args);
  return n;
}

int CallVsprintf(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = DbgVsprintf(buffer, format, args);
  va_end(args);
  return n;
}

// Returns null when the slot is empty, because CmnGetContextEx never creates a block. The tests
// use this to inspect ranges, flags and paths directly.
DbgStream* StreamBlock() {
  return static_cast<DbgStream*>(CmnGetContextEx(pcmnMasterContext, CMN_CTX_DBGSTREAM));
}

// Points standard error at another descriptor for the lifetime of the object.
class StderrTo {
 public:
  explicit StderrTo(int fd) {
    // Standard error is flushed before the descriptor is swapped, so output buffered earlier goes
    // to the old destination and not the new one.
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
  }
  // Flushes again so that what was written while redirected lands on the redirected descriptor,
  // then restores the saved copy and closes it.
  ~StderrTo() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  StderrTo(const StderrTo&) = delete;
  StderrTo& operator=(const StderrTo&) = delete;

 private:
  int saved_ = -1;
};

// A pseudo terminal whose slave side can stand in for standard error.
class Terminal {
 public:
  // O_NOCTTY keeps the test process from taking the terminal as its controlling terminal. On any
  // failure slave_ stays -1, so ok() is false and the test skips.
  Terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* const name = ptsname(master_);
    if (name) slave_ = open(name, O_RDWR | O_NOCTTY);
  }
  ~Terminal() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return slave_ >= 0 && isatty(slave_); }
  int slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

class DbgTest : public ::testing::Test {
 protected:
  // DbgExit comes first so tracing left over from another test is closed. CmnResetDirs runs after
  // KZ2_INSTALLROOT is set so the log directories are worked out from the temporary root. KZ2DBG
  // is unset so the environment cannot select tracing.
  void SetUp() override {
    DbgExit();
    ASSERT_FALSE(tmp_.path().empty());
    logDir_ = tmp_ / "var/opt/vexa/log";
    serverLogDir_ = tmp_ / "var/opt/vexa/server/log";
    traceDir_ = tmp_ / "trace";
    fallbackDir_ = tmp_ / "fallback";
    for (const std::string& d : {logDir_, serverLogDir_, traceDir_, fallbackDir_}) {
      fs::create_directories(d);
    }
    root_.emplace("KZ2_INSTALLROOT", tmp_.path().c_str());
    CmnResetDirs();
    dbgDir_.emplace("KZ2DBGDIR", traceDir_.c_str());
    dbgPath_.emplace("KZ2DBG_PATH", fallbackDir_.c_str());
    kz2dbg_.emplace("KZ2DBG", nullptr);
    devNull_ = open("/dev/null", O_WRONLY);
    quietStderr_.emplace(devNull_);
  }

  // DbgExit runs while the directories still point below the temporary root. The flag that one
  // test sets is cleared, and CmnResetDirs comes last, after the environment is restored.
  void TearDown() override {
    DbgExit();
    cmnDefine_DISABLE_DBG_UNEXPECTED = 0;
    quietStderr_.reset();
    close(devNull_);
    kz2dbg_.reset();
    dbgPath_.reset();
    dbgDir_.reset();
    root_.reset();
    CmnResetDirs();
  }

  // The program name "prog" and thread id 7 passed here show up in trace names and in the banner's
  // "PID/TID: <pid>.7".
  void Start(const char* ranges, const char* postfix = "x", const char* select = "") {
    DbgInitEx(postfix, ranges, select, "prog", 7);
  }

  // For pid 123 on host h with leaf x this gives "KZ2DBG_123__prog_h_123_x". The first pid is the
  // default debug id, and the empty field between the two underscores stays empty while no session
  // is set.
  std::string TraceName(const std::string& leaf) const {
    return "KZ2DBG_" + Pid() + "__prog_" + cmnHostname + "_" + Pid() + "_" + leaf;
  }

  static std::string TracePath() {
    const DbgStream* const s = StreamBlock();
    return s ? s->traceFilePath : "";
  }

  // The trace stream is flushed first so that buffered lines are in the file when it is read.
  static std::string Trace() {
    if (FILE* const f = DbgGetFd()) fflush(f);
    return ReadFile(TracePath());
  }

  std::string DebugLog() const { return ReadFile(logDir_ + "/debug.log"); }

  // Header and log lines carry the version as "<productVersion> b<build>", while the banner spells
  // out "Build".
  static std::string Version() { return std::string(productID.productVersion) + " b" + bldNoStr; }

  TempDir tmp_;
  std::string logDir_, serverLogDir_, traceDir_, fallbackDir_;
  std::optional<EnvGuard> root_, dbgDir_, dbgPath_, kz2dbg_;
  int devNull_ = -1;
  std::optional<StderrTo> quietStderr_;
};

// ---------------------------------------------------------------------------------------
// Trace file: name, directory, banner, modes.

TEST_F(DbgTest, NamesTraceFileAfterIdSessionProgramHostPidAndPostfix) {
  Start("1-99,501");
  const std::string expected = traceDir_ + "/" + TraceName("x");
  EXPECT_EQ(TracePath(), expected);
  EXPECT_TRUE(fs::is_regular_file(expected));
  // The range text reads back with ",ID:<pid>" appended, although the caller gave only "1-99,501".
  EXPECT_EQ(std::string(DbgGetRanges()), "1-99,501,ID:" + Pid());
  EXPECT_EQ(std::string(DbgGetDbgID()), Pid());
  EXPECT_EQ(cmnDbgActive, 1);
  EXPECT_NE(DbgGetFd(), nullptr);
}

TEST_F(DbgTest, ChoosesTraceDirectoryFromSettingsAndPostfix) {
  const std::string own = tmp_ / "own";
  fs::create_directories(own);
  // Without KZ2DBGDIR the trace goes to KZ2DBG_PATH unless the postfix names its own directory.
  // With KZ2DBGDIR that variable wins even over an absolute postfix. Only the last component of
  // the postfix is kept, and backslashes separate components too.
  struct Case {
    bool withDbgDir;
    std::string postfix;
    std::string dir;
    std::string leaf;
  } const cases[] = {
      {false, "x", fallbackDir_, "x"},   {false, "sub/x", fallbackDir_, "x"},
      {false, own + "/x", own, "x"},     {true, own + "/x", traceDir_, "x"},
      {true, "a\\b\\y", traceDir_, "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.postfix);
    std::optional<EnvGuard> unset;
    // KZ2DBGDIR is unset for this case only, and the guard restores it at the end of the
    // iteration.
    if (!c.withDbgDir) unset.emplace("KZ2DBGDIR", nullptr);
    Start("1-10", c.postfix.c_str());
    EXPECT_EQ(TracePath(), c.dir + "/" + TraceName(c.leaf));
    EXPECT_TRUE(fs::is_regular_file(TracePath()));
    DbgExit();
  }
}

TEST_F(DbgTest, RetriesOnceInFallbackDirectory) {
  const std::string missing = tmp_ / "missing";
  {
    EnvGuard dir("KZ2DBGDIR", missing.c_str());
    Start("1-10");
    EXPECT_EQ(TracePath(), fallbackDir_ + "/" + TraceName("x"));
    // The failed first attempt is recorded in debug.log with its errno and path before the
    // fallback directory is used.
    EXPECT_TRUE(Has(DebugLog(), "Debug file cannot be opened, errcode=" + std::to_string(ENOENT) +
                                    " [path=" + missing + "/KZ2DBG_"));
    DbgExit();
  }
  // Both directories missing: tracing stays off, but it counts as initialised.
  EnvGuard dir("KZ2DBGDIR", missing.c_str());
  EnvGuard path("KZ2DBG_PATH", (tmp_ / "gone").c_str());
  Start("1-10");
  EXPECT_EQ(DbgGetFd(), nullptr);
  EXPECT_EQ(cmnDbgActive, 0);
  EXPECT_EQ(DbgIsInitialized(), 1);
  // The count is three: one entry from the start in the first block, plus one for each of the two
  // missing directories in this start.
  EXPECT_EQ(Count(DebugLog(), "Debug file cannot be opened"), 3u);
}

TEST_F(DbgTest, BannerOpensAndClosesTrace) {
  Start("1-199");
  const std::string path = TracePath();
  const std::string banner = Trace();
  const std::string bar = "==================================================================";
  // rfind(x, 0) == 0 checks that the banner begins with the bar and the "DEBUGGING STARTED" lines.
  EXPECT_EQ(banner.rfind(bar + "\n\n  DEBUGGING STARTED\n     PROGNAME: prog\n", 0), 0u) << banner;
  EXPECT_TRUE(Has(banner, "\n     VERSION:  " + std::string(productID.productVersion) + " Build " +
                              bldNoStr + "\n"));
  EXPECT_TRUE(Has(banner, "\n     RANGES:   1-199,ID:" + Pid() + "\n"));
  EXPECT_TRUE(Has(banner, "\n     SELECT:   \n"));
  EXPECT_TRUE(Has(banner, "\n     FILE:     " + path + "\n"));
  EXPECT_TRUE(Has(banner, "\n     PID/TID:  " + Pid() + ".7\n"));
  EXPECT_TRUE(Has(banner, "\n     USER:     " + std::string(cmnEun) + "\n"));
  EXPECT_TRUE(Has(banner, "\n     GROUP:    " + std::string(cmnEgn) + "\n"));
  EXPECT_TRUE(Has(banner, "\n     MACHINE:  Linux "));

  DbgExit();
  EXPECT_EQ(cmnDbgActive, 0);
  EXPECT_EQ(DbgIsInitialized(), 0);
  const std::string all = ReadFile(path);
  EXPECT_TRUE(Has(all, "Function trace (currentLevel=-1):"));
  EXPECT_TRUE(Has(all, bar + "\n  DEBUGGING ENDED PROPERLY\n" + bar + "\n"));
}

TEST_F(DbgTest, CreatesTraceFileAndDebugLogForOwnerOnly) {
  // With umask 0 the modes come only from the code. The circular trace, the plain trace and
  // debug.log (created by the level -2 line) must all be 0600.
  const mode_t old = umask(0);
  Start("1-10,C:4");
  const std::string circular = TracePath();
  DbgExit();
  Start("1-10");
  DbgPlain(-2, "to the log");
  umask(old);
  for (const std::string& path : {circular, TracePath(), logDir_ + "/debug.log"}) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
  }
}

TEST_F(DbgTest, TraceRefusesLinkAtItsPath) {
  const std::string target = tmp_ / "target";
  WriteFile(target, "keep");
  const std::string link = traceDir_ + "/" + TraceName("x");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  // A symbolic link at the trace path keeps tracing off. Writing a line afterwards must not reach
  // the link's target.
  Start("1-10");
  EXPECT_EQ(DbgGetFd(), nullptr);
  EXPECT_EQ(cmnDbgActive, 0);
  DbgPlain(-1, "through the link?");
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_TRUE(Has(DebugLog(), "File [" + link + "] is not regular file. Debug file not created."));
}

TEST_F(DbgTest, TraceRefusesFileWithOtherHardLinks) {
  const std::string other = tmp_ / "other";
  WriteFile(other, "keep", 0600);
  const std::string path = traceDir_ + "/" + TraceName("x");
  ASSERT_EQ(link(other.c_str(), path.c_str()), 0);
  // The file already has a second hard link, and both plain and circular (C:4) tracing must leave
  // it untouched.
  Start("1-10,C:4");
  EXPECT_EQ(DbgGetFd(), nullptr);
  EXPECT_EQ(ReadFile(other), "keep");
}

TEST_F(DbgTest, TraceRefusesFileOfAnotherUser) {
  // Giving a file to another user needs root. The chown moves the file to a uid other than the
  // test's own.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string path = traceDir_ + "/" + TraceName("x");
  WriteFile(path, "theirs", 0666);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  Start("1-10");
  EXPECT_EQ(DbgGetFd(), nullptr);
  EXPECT_EQ(ReadFile(path), "theirs");
  EXPECT_TRUE(Has(DebugLog(), "File [" + path + "] belongs to another user."));
}

TEST_F(DbgTest, TracesToTerminalWhenPathIsDirectory) {
  Terminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << "no pseudo terminal";
  const std::string path = traceDir_ + "/" + TraceName("x");
  // A directory at the trace path, with standard error on a terminal, sends tracing to stderr and
  // TracePath reads "stderr".
  fs::create_directories(path);
  {
    const StderrTo onTerminal(terminal.slave());
    Start("1-10");
    EXPECT_EQ(DbgGetFd(), stderr);
    EXPECT_EQ(TracePath(), "stderr");
    EXPECT_EQ(cmnDbgActive, 1);
    DbgExit();
    // An empty postfix traces to the terminal as well.
    Start("1-10", "");
    EXPECT_EQ(DbgGetFd(), stderr);
    DbgExit();
  }
  EXPECT_TRUE(Has(DebugLog(), "File [" + path + "] is not regular file. Redirecting to STDERR."));
}

TEST_F(DbgTest, IdsCannotLeaveTraceDirectory) {
  // The ".." parts in the id, the session and the postfix must not move the file out of traceDir_,
  // although DbgGetDbgID still returns the id exactly as given.
  Start("1-10,ID:../../evil,SESSION:s/../t", "../z");
  const fs::path path = TracePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.parent_path().string(), traceDir_);
  EXPECT_FALSE(Has(path.filename().string(), ".."));
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(std::string(DbgGetDbgID()), "../../evil");
  // The session start is noted in ctrace.log.
  EXPECT_TRUE(
      Has(ReadFile(logDir_ + "/ctrace.log"),
          "\nProcess prog for session s/../t started in debugging mode.\n" + path.string() + "\n"));
}

// ---------------------------------------------------------------------------------------
// Range texts, selection, KZ2DBG.

TEST_F(DbgTest, ParsesRangeTexts) {
  using Ranges = std::vector<std::pair<int, int>>;
  // The text "1,2,...,21," gives 21 single ranges, and the test expects only the first twenty to
  // be stored.
  Ranges twenty;
  std::string many;
  for (int i = 1; i <= 21; ++i) {
    if (i <= 20) twenty.emplace_back(i, i);
    many += std::to_string(i) + ",";
  }
  // In the cases, a leading negative number n sets flag bit 1<<n, and "0" sets bit 0, which
  // suppresses the level prefix. C alone gives 1048576, C:2 gives 4096, c:8 gives 8192 and C:0
  // turns wrapping off. U and u:3 set bit 1, while U:0 clears it.
  struct Case {
    std::string text;
    Ranges ranges;
    uint32_t flags;
    int64_t wrapSize;
    int timeMode;
    std::string debugId;  // empty: the process id
    std::string sessionId;
  } const cases[] = {
      {"5", {{5, 5}}, 0, 0, 1, "", ""},
      {"1-99,501", {{1, 99}, {501, 501}}, 0, 0, 1, "", ""},
      {"-3-10 20", {{0, 10}, {20, 20}}, 1u << 3, 0, 1, "", ""},
      {"0\t1-10", {{1, 10}}, 1u, 0, 1, "", ""},
      {"-2", {}, 1u << 2, 0, 1, "", ""},
      {"5,ID:abc", {{5, 5}}, 0, 0, 1, "abc", ""},
      {"5,session:s1", {{5, 5}}, 0, 0, 1, "", "s1"},
      {"5,C", {{5, 5}}, 0, 1048576, 1, "", ""},
      {"5,C:2", {{5, 5}}, 0, 4096, 1, "", ""},
      {"5,c:8", {{5, 5}}, 0, 8192, 1, "", ""},
      {"5,C:0", {{5, 5}}, 0, 0, 1, "", ""},
      {"5,T:1000", {{5, 5}}, 0, 0, 1000, "", ""},
      {"5,t:0", {{5, 5}}, 0, 0, 0, "", ""},
      {"5,U", {{5, 5}}, 2u, 0, 1, "", ""},
      {"5,U:0", {{5, 5}}, 0, 0, 1, "", ""},
      {"5,u:3", {{5, 5}}, 2u, 0, 1, "", ""},
      {"5,CT:1000U", {{5, 5}}, 2u, 1048576, 1000, "", ""},
      {many, twenty, 0, 0, 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Start(c.text.c_str());
    const DbgStream* const s = StreamBlock();
    ASSERT_NE(s, nullptr);
    Ranges got;
    // The stored list ends at the first entry whose start is -1, or after DBG_MAX_RANGES entries.
    for (int i = 0; i < DBG_MAX_RANGES && s->ranges[i][0] != -1; ++i) {
      got.emplace_back(s->ranges[i][0], s->ranges[i][1]);
    }
    EXPECT_EQ(got, c.ranges);
    EXPECT_EQ(s->flags, c.flags);
    EXPECT_EQ(s->noLevelPrefix, static_cast<int32_t>(c.flags & 1u));
    EXPECT_EQ(s->wrapSize, c.wrapSize);
    EXPECT_EQ(s->timeMode, c.timeMode);
    EXPECT_EQ(std::string(s->debugId), c.debugId.empty() ? Pid() : c.debugId);
    EXPECT_EQ(std::string(s->sessionId), c.sessionId);
    // A trace file is opened only when at least one range is stored. "-2" alone leaves traceFile
    // null.
    EXPECT_EQ(s->traceFile != nullptr, !c.ranges.empty());
    DbgExit();
  }
}

TEST_F(DbgTest, ReparsedRangesRebuildListAndKeepFlags) {
  Start("-4,1-5,T:0");
  // Parsing again rebuilds the list from "7-8" alone and keeps the flag from "-4". The time mode
  // is back at 1 although the first text had T:0.
  DbgInitializeRanges("7-8");
  const DbgStream* const s = StreamBlock();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ranges[0][0], 7);
  EXPECT_EQ(s->ranges[0][1], 8);
  EXPECT_EQ(s->ranges[1][0], -1);
  EXPECT_EQ(s->flags, 1u << 4);
  EXPECT_EQ(s->timeMode, 1);
  EXPECT_EQ(std::string(DbgGetRanges()), "7-8,ID:" + Pid());
  EXPECT_EQ(DbgMatch(3), 0);
  EXPECT_EQ(DbgMatch(8), 1);
  // Level -5 matches although it lies outside 7-8, while level 3 does not.
  EXPECT_EQ(DbgMatch(-5), 1);
}

// Selection matches the program name, the host, "prog@host", or any item of a comma list, and the
// match is case-sensitive. A start that is not selected still counts as initialised.
TEST_F(DbgTest, SelectDecidesWhetherTracingStarts) {
  const std::string host = cmnHostname;
  struct Case {
    std::string select;
    bool on;
  } const cases[] = {
      {"", true},   {"otherhost", false},  {"prog", true},  {"prog@" + host, true},
      {host, true}, {"other, prog", true}, {"Prog", false}, {"prog@otherhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select);
    Start("1-10", "x", c.select.c_str());
    EXPECT_EQ(DbgGetFd() != nullptr, c.on);
    EXPECT_EQ(cmnDbgActive, c.on ? 1 : 0);
    EXPECT_EQ(DbgIsInitialized(), 1);
    DbgExit();
  }
}

TEST_F(DbgTest, ReadsSelectionFromKz2dbg) {
  // Each form carries ranges, postfix and select, with optional -DEBUG/-debug and single or double
  // quotes around parts or the whole value. The variable is used only because Start passes empty
  // ranges.
  const char* const values[] = {
      "1-5 pfx prog",
      "-DEBUG '1-5' \"pfx\" prog",
      "\"1-5 pfx prog\"",
      "-debug '1-5 pfx prog'",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    EnvGuard variable("KZ2DBG", value);
    Start("", "");
    EXPECT_EQ(std::string(DbgGetRanges()), "1-5,ID:" + Pid());
    EXPECT_EQ(std::string(DbgGetPostfix()), "pfx");
    EXPECT_EQ(std::string(DbgGetSelect()), "prog");
    EXPECT_EQ(TracePath(), traceDir_ + "/" + TraceName("pfx"));
    DbgExit();
  }
  // Explicit ranges win over the variable.
  EnvGuard variable("KZ2DBG", "1-5 pfx other");
  Start("7");
  EXPECT_EQ(std::string(DbgGetRanges()), "7,ID:" + Pid());
  EXPECT_EQ(std::string(DbgGetPostfix()), "x");
  EXPECT_NE(DbgGetFd(), nullptr);
}

TEST_F(DbgTest, StaysUninitialisedWithoutAnyRanges) {
  // With no ranges from the call or from KZ2DBG nothing is initialised and no file is created.
  Start("");
  EXPECT_EQ(DbgIsInitialized(), 0);
  EXPECT_EQ(std::string(DbgGetRanges()), "");
  EXPECT_TRUE(fs::is_empty(traceDir_));
}

// ---------------------------------------------------------------------------------------
// Lines.

TEST_F(DbgTest, PrefixesLevelUnlessRangeZeroOrBanner) {
  Start("1-10");
  // Lines in range carry a "[%3d] " prefix, so level 5 reads "[  5]". Level 11 is outside 1-10 and
  // is dropped. Level -1 prints with no prefix, while -3 keeps one.
  DbgPlain(5, "hello %d", 3);
  DbgPlain(11, "outside");
  DbgPlain(-1, "plain");
  DbgPlain(-3, "negative");
  std::string trace = Trace();
  EXPECT_TRUE(Has(trace, "\n[  5] hello 3\n"));
  EXPECT_FALSE(Has(trace, "outside"));
  EXPECT_TRUE(Has(trace, "\nplain\n"));
  EXPECT_TRUE(Has(trace, "\n[ -3] negative\n"));
  DbgExit();

  // A range list containing 0 suppresses the prefix. The postfix y gives a new file, so the first
  // run's lines do not interfere.
  Start("0,1-10", "y");
  DbgPlain(5, "hello %d", 3);
  trace = Trace();
  EXPECT_TRUE(Has(trace, "\nhello 3\n"));
  EXPECT_FALSE(Has(trace, "[  5]"));
}

TEST_F(DbgTest, WritesLongLinesWhole) {
  Start("1-10");
  const std::string longText(10000, 'q');
  DbgPlain(5, "<%s>", longText.c_str());
  EXPECT_TRUE(Has(Trace(), "[  5] <" + longText + ">\n"));
}

TEST_F(DbgTest, HeaderLineNamesSourcePlace) {
  // With T:0 the header has no timestamp. A null tag prints only the header line, while a text tag
  // follows it on its own prefixed line.
  Start("1-10,T:0");
  DbgMessageM(rcsId, 42, 5, "tag text");
  DbgMessageM(rcsId, 43, 6, nullptr);
  const std::string trace = Trace();
  EXPECT_TRUE(Has(
      trace, "\n[  5]  (\"" + std::string(kPlace) + "\":42) " + Version() + "\n[  5] tag text\n"));
  EXPECT_TRUE(Has(trace, "\n[  6]  (\"" + std::string(kPlace) + "\":43) " + Version() + "\n"));
  DbgExit();

  // T:1000 adds a date and time with milliseconds before the source place.
  Start("1-10,T:1000");
  DbgMessageM(rcsId, 44, 5, "");
  EXPECT_TRUE(std::regex_search(
      Trace(), std::regex(R"(\[  5\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \(")")));
}

TEST_F(DbgTest, CircularTraceWrapsNearItsSize) {
  // C:4 caps the file near 4096 bytes. The 400 lines overflow it many times, yet the banner, both
  // markers and the last line survive and the file stays under 5120 bytes.
  Start("1-10,C:4");
  const std::string path = TracePath();
  for (int i = 0; i < 400; ++i) DbgPlain(5, "line %04d of the circular trace test", i);
  std::string trace = Trace();
  EXPECT_TRUE(Has(trace, "*** CIRCULAR DEBUG TRACE END MARKER ***"));
  EXPECT_TRUE(Has(trace, "...\n\n...\n\n...\n\n...\n"));
  EXPECT_TRUE(Has(trace, "*** CIRCULAR DEBUG TRACE START MARKER ***"));
  EXPECT_TRUE(Has(trace, "line 0399 of the circular trace test\n"));
  EXPECT_TRUE(Has(trace, "DEBUGGING STARTED"));
  EXPECT_LT(trace.size(), 4096u + 1024u);
  DbgExit();
  trace = ReadFile(path);
  EXPECT_TRUE(Has(trace, "DEBUGGING ENDED PROPERLY"));
  EXPECT_LT(trace.size(), 4096u + 1024u);
}

TEST_F(DbgTest, LevelMinusTwoReachesDebugLogWithTracingOff) {
  // "-2" alone opens no trace, yet level -2 lines still reach debug.log, even after DbgExit. Lines
  // at other levels do not, and a new log begins with a line naming the host.
  Start("-2");
  EXPECT_EQ(DbgGetFd(), nullptr);
  EXPECT_EQ(cmnDbgActive, 0);
  DBG_PLAIN(-2, "unexpected %d", 42);
  DBG_PLAIN(5, "ordinary %d", 43);
  DbgExit();
  DbgPlain(-2, "without tracing at all");
  const std::string log = DebugLog();
  EXPECT_EQ(
      log.rfind(
          "**********************  " + std::string(cmnHostname) + "  **********************\n", 0),
      0u);
  EXPECT_TRUE(Has(log, "\nunexpected 42\n"));
  EXPECT_TRUE(Has(log, "\nwithout tracing at all\n"));
  EXPECT_FALSE(Has(log, "ordinary"));
  EXPECT_TRUE(fs::is_empty(traceDir_));

  // Setting this flag stops level -2 lines from reaching the log. TearDown clears it again.
  cmnDefine_DISABLE_DBG_UNEXPECTED = 1;
  DbgPlain(-2, "disabled");
  EXPECT_FALSE(Has(DebugLog(), "disabled"));
}

TEST_F(DbgTest, OffTracingEvaluatesNoArgument) {
  // No Start has run, so the macros must not evaluate their arguments and evaluated stays 0.
  int evaluated = 0;
  DBG_PLAIN(5, "%d", ++evaluated);
  DBG_MSG(5, (++evaluated, "tag"));
  DBG_FCN_IN(kFnA, 5, "%d", ++evaluated);
  DBG_FCN_OUT(kFnA, 5, "%d", ++evaluated);
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(DbgPlain(5, "direct"), 0);
  EXPECT_EQ(DbgMatch(-1), 0);
  EXPECT_EQ(DbgGetFd(), nullptr);
}

// ---------------------------------------------------------------------------------------
// Debug log.

TEST_F(DbgTest, DebugLogEntryNamesPlaceAndKeepsErrno) {
  // Both logging calls must leave errno as they found it.
  errno = EXDEV;
  DbgLogFull(rcsId, 12, "prog", 77, 3, nullptr, "text %d", 5);
  EXPECT_EQ(errno, EXDEV);
  DbgLogFull(rcsId, 13, "prog", 77, 3, nullptr, nullptr);
  DbgLogPlain(nullptr, "plain %s", "entry");
  EXPECT_EQ(errno, EXDEV);
  const std::string log = DebugLog();
  EXPECT_TRUE(
      std::regex_search(log, std::regex(R"(\n\S.*  prog\.77\.3 \[")" +
                                        std::string("lib/cmn/probe\\.cpp 1\\.7") + R"(":12\] )")))
      << log;
  EXPECT_TRUE(Has(log, "\":12] " + Version() + "\ntext 5\n"));
  EXPECT_TRUE(Has(log, "\":13] " + Version() + "\nplain entry\n"));
}

TEST_F(DbgTest, DebugLogPlacesServerNamesInServerDirectory) {
  char path[1024];
  // A first component "server", given with "/" or "\" and in any case as "Server\\srv.log" shows,
  // goes to the server log directory. A null name means debug.log, and other names stay in the
  // client directory.
  EXPECT_EQ(std::string(DbgLogGetPathname(path, "/server/srv.log")), serverLogDir_ + "/srv.log");
  EXPECT_EQ(std::string(DbgLogGetPathname(path, nullptr)), logDir_ + "/debug.log");
  EXPECT_EQ(std::string(DbgLogGetPathname(path, "\\client.log")), logDir_ + "/client.log");
  DbgLogPlain("Server\\srv.log", "to the server");
  EXPECT_TRUE(Has(ReadFile(serverLogDir_ + "/srv.log"), "to the server\n"));
}

TEST_F(DbgTest, DebugLogOpensForAppendingWhereTheNameBelongs) {
  WriteFile(logDir_ + "/debug.log", "earlier\n", 0600);
  // DbgLogOpen appends to existing content. Its stream is closed through DbgLogClose, which also
  // accepts null.
  FILE* const log = DbgLogOpen(nullptr);
  ASSERT_NE(log, nullptr);
  fputs("appended\n", log);
  DbgLogClose(log);
  EXPECT_EQ(ReadFile(logDir_ + "/debug.log"), "earlier\nappended\n");

  FILE* const server = DbgLogOpen("server/srv.log");
  ASSERT_NE(server, nullptr);
  fputs("for the server\n", server);
  DbgLogClose(server);
  const std::string text = ReadFile(serverLogDir_ + "/srv.log");
  // A new log starts with a line naming this host.
  EXPECT_EQ(text.rfind("**********************  " + std::string(cmnHostname), 0), 0u) << text;
  EXPECT_TRUE(Has(text, "for the server\n"));

  // Without a server log directory the whole name is tried in the client one.
  fs::remove_all(serverLogDir_);
  fs::create_directories(logDir_ + "/server");
  FILE* const moved = DbgLogOpen("server/srv.log");
  ASSERT_NE(moved, nullptr);
  DbgLogClose(moved);
  EXPECT_TRUE(fs::is_regular_file(logDir_ + "/server/srv.log"));
  DbgLogClose(nullptr);  // harmless
}

TEST_F(DbgTest, DebugLogNeverWritesThroughLinks) {
  const std::string target = tmp_ / "target";
  WriteFile(target, "keep");
  // The server name is tried in the server log directory (a symbolic link there), then
  // in the client log directory (a hard link there), then below /tmp, where the
  // subdirectory "server" does not exist.
  ASSERT_EQ(symlink(target.c_str(), (serverLogDir_ + "/dbgtest.log").c_str()), 0);
  fs::create_directories(logDir_ + "/server");
  ASSERT_EQ(link(target.c_str(), (logDir_ + "/server/dbgtest.log").c_str()), 0);
  DbgLogPlain("server/dbgtest.log", "dbg_test: an entry refused at a link");
  EXPECT_EQ(ReadFile(target), "keep");

  // A refused debug.log sends the entry to the console; without one the entry would go
  // on to /tmp, which this test must not touch.
  if (access("/dev/console", W_OK) != 0) return;
  ASSERT_EQ(symlink(target.c_str(), (logDir_ + "/debug.log").c_str()), 0);
  DbgPlain(-2, "dbg_test: an entry refused at a link");
  EXPECT_EQ(ReadFile(target), "keep");
}

// Runs `body` in a child process whose /tmp is a fresh file system of its own (a private
// mount namespace), so that the debug log's last directory can be used without touching
// the shared /tmp. The child prints its own failures; false when no private /tmp could
// be made (the child then did not run the body).
bool InPrivateTmp(const std::function<void()>& body) {
  // Exit code 77 marks a failed setup, unlike a failed test. Output is flushed before the fork so
  // no buffer is written twice. Making "/" private recursively keeps the new tmpfs on /tmp from
  // showing in the parent, and _exit skips the parent's exit handlers.
  constexpr int kCannot = 77;
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
      _exit(kCannot);
    body();
    fflush(nullptr);
    // The child's gtest failures cannot reach the parent, so the exit status carries them.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannot) return false;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
  return true;
}

// Like a trace file, a debug log that another user owns is never appended to, not in the
// log directory and not in "/tmp": the next place is tried, and after "/tmp" nothing.
TEST_F(DbgTest, DebugLogPassesOverLogsOfOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away and to mount a /tmp";
  // kAbsent means no file, kOwn our own 0600 file, kForeign another user's 0666 file, and
  // kNoDirectory means the log directory is not created.
  enum Place { kAbsent, kOwn, kForeign, kNoDirectory };
  const struct Case {
    const char* label;
    Place logDir;
    Place tmp;
    const char* landsIn;  // "log", "tmp" or nullptr
  } cases[] = {
      {"own log", kOwn, kForeign, "log"},
      {"foreign log, none in /tmp", kForeign, kAbsent, "tmp"},
      {"foreign log, own in /tmp", kForeign, kOwn, "tmp"},
      {"foreign log, foreign in /tmp", kForeign, kForeign, nullptr},
      {"no log directory, foreign in /tmp", kNoDirectory, kForeign, nullptr},
      {"no log directory, own in /tmp", kNoDirectory, kOwn, "tmp"},
  };
  const bool ran = InPrivateTmp([&] {
    const std::string root = "/tmp/root";
    EnvGuard installRoot("KZ2_INSTALLROOT", root.c_str());
    CmnResetDirs();
    const std::string logDir = root + "/var/opt/vexa/log";
    const std::string inLog = logDir + "/debug.log";
    const std::string inTmp = "/tmp/debug.log";
    const std::string theirs = "theirs\n";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      // Each case starts from a fresh root and with no /tmp/debug.log, so entries from earlier
      // cases cannot count.
      fs::remove_all(root);
      fs::remove(inTmp);
      if (c.logDir != kNoDirectory) fs::create_directories(logDir);
      for (const auto& [path, place] : {std::pair{inLog, c.logDir}, std::pair{inTmp, c.tmp}}) {
        if (place == kOwn) WriteFile(path, "ours\n", 0600);
        if (place != kForeign) continue;
        WriteFile(path, theirs, 0666);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
      }
      DbgLogPlain(nullptr, "entry of %s", c.label);
      const std::string entry = std::string("entry of ") + c.label + "\n";
      for (const auto& [path, place, name] :
           {std::tuple{inLog, c.logDir, "log"}, std::tuple{inTmp, c.tmp, "tmp"}}) {
        const std::string text = ReadFile(path);
        const bool landsHere = c.landsIn && std::string(c.landsIn) == name;
        if (place == kForeign) {
          EXPECT_EQ(text, theirs) << path;
        }
        EXPECT_EQ(Has(text, entry), landsHere) << path;
        struct stat st;
        // A file the entry landed in must belong to the test's user and have mode 0600, whether it
        // existed before or was created.
        if (landsHere && lstat(path.c_str(), &st) == 0) {
          EXPECT_EQ(st.st_uid, geteuid()) << path;
          EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
        }
      }
    }
    // The directories are reset inside the child so they no longer point at the private /tmp root.
    CmnResetDirs();
  });
  if (!ran) GTEST_SKIP() << "no private /tmp can be mounted here";
}

// ---------------------------------------------------------------------------------------
// Function frames.

TEST_F(DbgTest, FunctionFramesTraceEntryAndExit) {
  Start("1-10");
  // DbgGetParmsFromStack answers with the arguments of the top frame. After the last frame is left
  // it answers with the overflow text, and after DbgExit with the no-stack text.
  DbgFcnInEx(rcsId, 10, kFnA, 5, "%d,%s", 7, "x");
  EXPECT_STREQ(DbgGetParmsFromStack(), "7,x");
  DbgFcnOutEx(rcsId, 11, kFnA, 5, "%d", 0);
  EXPECT_STREQ(DbgGetParmsFromStack(), "#DbgFcnStack overflow#");
  const std::string trace = Trace();
  EXPECT_TRUE(Has(trace, "(\"" + std::string(kPlace) + "\":10) "));
  EXPECT_TRUE(Has(trace, "[  5] ===>> (0) FnA {\n[  5]   Args: 7,x\n[  5] \n"));
  EXPECT_TRUE(
      Has(trace, "[  5] <<=== (0) }  /* FnA */\n[  5]   Args: 7,x\n[  5]   RetVal: 0\n[  5] \n"));
  DbgExit();
  EXPECT_STREQ(DbgGetParmsFromStack(), "#DbgGetParmsFromStack - no stack.#");
}

TEST_F(DbgTest, MissingFunctionExitRepairsDepth) {
  Start("1-10");
  DbgFcnInEx(rcsId, 1, kFnA, 5, "%s", "a");
  DbgFcnInEx(rcsId, 2, kFnB, 5, "%s", "b");
  DbgFcnInEx(rcsId, 3, kFnC, 5, "%s", "c");
  // An exit for FnA while FnC is on top searches the stack, finds FnA at level 0 and cuts back to
  // it. The repair is written to both the trace and debug.log.
  DbgFcnOutEx(rcsId, 4, kFnA, 5, nullptr);
  EXPECT_STREQ(DbgGetParmsFromStack(), "#DbgFcnStack overflow#");
  std::string trace = Trace();
  EXPECT_TRUE(Has(trace,
                  "DbgStack: DbgFcnOut() function does not match function on stack!\n"
                  "    ExitFcn=\"FnA\", StackFcn=\"FnC\"\n"));
  EXPECT_TRUE(Has(trace, "\"FnA\" found on stack, adjusted level to 0"));
  EXPECT_TRUE(Has(trace, "<<=== (0) }  /* FnA */"));
  EXPECT_TRUE(Has(DebugLog(), "adjusted level to 0 (one or more DbgFcnOut() calls missing)"));

  DbgFcnInEx(rcsId, 5, kFnA, 5, "%s", "again");
  // An exit for a function not on the stack leaves the stack as it was, so "again" stays on top.
  // The second FnA exit then finds the level already 0.
  DbgFcnOutEx(rcsId, 6, kFnX, 5, nullptr);
  EXPECT_STREQ(DbgGetParmsFromStack(), "again");
  EXPECT_TRUE(Has(Trace(), "\"FnX\" not found on stack, this was an excessive DbgFcnOut() call"));
  DbgFcnOutEx(rcsId, 7, kFnA, 5, nullptr);
  DbgFcnOutEx(rcsId, 8, kFnA, 5, nullptr);
  EXPECT_TRUE(Has(DebugLog(), "DbgStack: DbgFcnOut() and level already 0!\n    ExitFcn=\"FnA\""));
}

TEST_F(DbgTest, DepthAboveNinetyNineKeepsToStoredFrames) {
  static constexpr char kDeep[] = "Deep";
  Start("1-10");
  // Of the 105 entries only levels 0 to 98 are stored, while the level keeps counting to 104. The
  // overflow is logged once, at the hundredth entry, and the 105 matching exits leave no mismatch
  // or underflow.
  for (int i = 0; i < 105; ++i) DbgFcnInEx(rcsId, 1, kDeep, 5, "%d", i);
  EXPECT_STREQ(DbgGetParmsFromStack(), "#DbgFcnStack overflow#");
  DbgDumpStack(5);
  const std::string trace = Trace();
  EXPECT_TRUE(Has(trace, "Function trace (currentLevel=104):\n[  5] \tLevel 98: Deep(98)\n"));
  EXPECT_TRUE(Has(trace, "\tLevel  0: Deep(0)\n"));
  EXPECT_FALSE(Has(trace, "Level 99:"));
  EXPECT_EQ(Count(DebugLog(), "DbgStack: stack overflow!\n    Function: Deep(99)"), 1u);
  for (int i = 0; i < 105; ++i) DbgFcnOutEx(rcsId, 2, kDeep, 5, "%d", i);
  EXPECT_FALSE(Has(Trace(), "does not match"));
  EXPECT_FALSE(Has(DebugLog(), "level already 0"));
  DbgFcnInEx(rcsId, 3, kDeep, 5, "%s", "fresh");
  EXPECT_STREQ(DbgGetParmsFromStack(), "fresh");
}

// ---------------------------------------------------------------------------------------
// Dumps, timers, session id, source places.

TEST_F(DbgTest, DumpsMemoryEightBytesALine) {
  Start("1-10");
  const unsigned char bytes[11] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 0x01};
  const size_t before = Trace().size();
  // A length of 0 writes nothing. Eleven bytes give two lines of address, hex and text, with 5
  // missing bytes padded as 15 spaces and the unprintable 0x01 shown as '.'.
  DbgDumpMem(5, bytes, 0);
  EXPECT_EQ(Trace().size(), before);
  DbgDumpMem(5, bytes, 11);
  char first[64];
  char second[64];
  snprintf(first, sizeof first, "%p", static_cast<const void*>(bytes));
  snprintf(second, sizeof second, "%p", static_cast<const void*>(bytes + 8));
  const std::string expected = "[  5] " + std::string(first) +
                               "   41 42 43 44 45 46 47 48   ABCDEFGH\n[  5] " + second +
                               "   49 4A 01 " + std::string(15, ' ') + "  IJ.\n";
  EXPECT_TRUE(Has(Trace(), expected)) << Trace();
}

TEST_F(DbgTest, DumpsMessageFields) {
  // The message dump is traced at level 10, which the range 1-20 covers and 1-10 also would. Its
  // first field, "15", becomes the message number in the title.
  Start("1-20");
  static const char message[] = "15\0 abc\0 -x\0";
  DbgDumpMessage("Title", message);
  const std::string trace = Trace();
  EXPECT_TRUE(
      Has(trace,
          "[ 10] \t+-------------------------------\n\t| Title (msg no. 15)\n\t|\n"
          "[ 10] \t|   \"abc\"\n[ 10] \t| \"-x\"\n[ 10] \t+-------------------------------\n"));
}

TEST_F(DbgTest, TimersReportNamesAndCounts) {
  Start("1-10");
  DbgTimer timer;
  DbgTimerStart(5, &timer);
  // A null name prints as "<NULL>". The accumulating timer counts two start/stop pairs and prints
  // a total with six decimals.
  DbgTimerStop(5, &timer, nullptr);
  DbgAccuTimer accu = {};
  for (int i = 0; i < 2; ++i) {
    AccuTimerStart(&accu);
    AccuTimerStop(&accu);
  }
  PrintTimer(5, &accu, "accu");
  const std::string trace = Trace();
  EXPECT_TRUE(Has(trace, "[  5] Timer (<NULL>)\t micros: "));
  EXPECT_TRUE(Has(trace, ", CPU ticks: "));
  EXPECT_TRUE(std::regex_search(trace, std::regex(R"(accu\n\t Total: \d+\.\d{6} seconds)")));
  EXPECT_TRUE(Has(trace, "\n\t Count: 2 times\n"));
}

TEST_F(DbgTest, SessionIdIsSetOnce) {
  Start("1-10");
  const std::string path = TracePath();
  // The "/" in the session id becomes "-" and is appended to the range text. A second set is
  // refused and the trace path stays unchanged.
  DbgSetDbgSessID("a/b");
  EXPECT_STREQ(DbgGetDbgSessID(), "a-b");
  EXPECT_EQ(std::string(DbgGetRanges()), "1-10,ID:" + Pid() + ",SESSION:a-b");
  DbgSetDbgSessID("c");
  EXPECT_STREQ(DbgGetDbgSessID(), "a-b");
  EXPECT_EQ(TracePath(), path);
  const std::string trace = Trace();
  EXPECT_TRUE(Has(trace, "DbgSetDbgSessID: Range specification updated to: \"1-10,ID:" + Pid() +
                             ",SESSION:a-b\"\n"));
  EXPECT_TRUE(Has(trace,
                  "DbgSetDbgSessID: Debugging session ID already set (\"a-b\"), keeping "
                  "previous.\n"));
}

TEST_F(DbgTest, SourcePlaceFromVersionString) {
  struct Case {
    const char* versionString;
    const char* place;
  } const cases[] = {
      {"$Header: /src/lib/cmn/dbg.cpp 1.1 2026/12/12 00:00:00 vexa $", "lib/cmn/dbg.cpp 1.1"},
      {"$Header: /x/ZOR/lib/a.c 1.4 2001/01/01 $", "ZOR/lib/a.c 1.4"},
      {"$Id: foo.c 2.3 date $", "foo.c 2.3"},
      {"plain text", "plain text"},
  };
  for (const Case& c : cases) EXPECT_STREQ(Get_FILE_from_rcsId(c.versionString), c.place);
}

// ---------------------------------------------------------------------------------------
// Guarded formatting.

TEST_F(DbgTest, VsnprintfNeverWritesPastItsBound) {
  char buffer[32];
  memset(buffer, 'Z', sizeof buffer);
  // With max 8 the result holds eight characters with the terminator at index 8, and index 9
  // onward stays 'Z'. The return value is the full length 16. With max 0 only the terminator is
  // written.
  EXPECT_EQ(CallVsnprintf(buffer, 8, "%s", "abcdefghijklmnop"), 16);
  EXPECT_STREQ(buffer, "abcdefgh");
  for (size_t i = 9; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 'Z') << i;
  memset(buffer, 'Z', sizeof buffer);
  CallVsnprintf(buffer, 0, "%d", 12345);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'Z');
}

TEST_F(DbgTest, GuardedFormattersWriteWhatTheStandardOnesWrite) {
  FILE* const out = tmpfile();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(CallVfprintf(out, "%s=%d", "n", 42), 4);
  rewind(out);
  char read[16] = {};
  EXPECT_EQ(fread(read, 1, sizeof read - 1, out), 4u);
  fclose(out);
  EXPECT_STREQ(read, "n=42");
  char buffer[16];
  // "%05.1f" formats 2.25 as "002.2" and "%x" formats 255 as "ff", eight characters in all.
  EXPECT_EQ(CallVsprintf(buffer, "%05.1f|%x", 2.25, 255u), 8);
  EXPECT_STREQ(buffer, "002.2|ff");
}

TEST_F(DbgTest, CrashGuardReportsBadArgument) {
#ifdef DBG_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer owns SIGSEGV";
#else
  struct sigaction before;
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &before), 0);
  // The address 1 used as a string makes formatting fault. The guard catches SIGSEGV and writes
  // the format string or a report instead. Afterwards the earlier handler must be back in place
  // and SIGSEGV must not be left blocked.
  const char* const bad = reinterpret_cast<const char*>(1);

  char buffer[64];
  CallVsnprintf(buffer, sizeof buffer - 1, "%s", bad);
  EXPECT_STREQ(buffer, "%s");
  memset(buffer, 'Z', sizeof buffer);
  CallVsprintf(buffer, "<%s>", bad);
  EXPECT_STREQ(buffer, "<%s>");
  FILE* const out = tmpfile();
  ASSERT_NE(out, nullptr);
  CallVfprintf(out, "<%s>", bad);
  rewind(out);
  char read[128] = {};
  fread(read, 1, sizeof read - 1, out);
  fclose(out);
  EXPECT_STREQ(read,
               "Got SIGSEGV while printing debug message.\nThe format string was:\n\"<%s>\"\n");

  Start("1-10");
  DbgPlain(5, "%s", bad);
  DbgPlain(5, "still tracing");
  const std::string trace = Trace();
  EXPECT_TRUE(Has(trace,
                  "[  5] Got SIGSEGV while printing debug message.\nThe format string was:\n"
                  "\"%s\"\n"));
  EXPECT_TRUE(Has(trace, "[  5] still tracing\n"));
  DbgLogPlain(nullptr, "%s", bad);
  EXPECT_TRUE(Has(DebugLog(), "Got SIGSEGV while printing debug message."));

  struct sigaction after;
  ASSERT_EQ(sigaction(SIGSEGV, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  sigset_t mask;
  ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGSEGV), 0);
#endif
}

TEST_F(DbgTest, EndTraceClosesTheStreamAndKeepsTheFunctionStack) {
  Start("1-10,199");
  DbgFcnInEx(rcsId, 20, kFnA, 5, "%d", 1);
  const std::string path = TracePath();
  DbgWaitForDebuggerAttach();  // does nothing
  EXPECT_EQ(cmnDbgActive, 1);
  // DbgEndTrace writes the stack dump and the closing banner and closes the stream, but it keeps
  // the function stack, which only DbgExit frees.
  DbgEndTrace();
  EXPECT_EQ(cmnDbgActive, 0);
  EXPECT_FALSE(DbgIsInitialized());
  EXPECT_EQ(DbgGetFd(), nullptr);
  EXPECT_TRUE(Has(ReadFile(path), "  DEBUGGING ENDED PROPERLY\n"));
  EXPECT_TRUE(Has(ReadFile(path), "\tLevel  0: FnA(1)"));  // the stack dump at the end
  EXPECT_STREQ(DbgGetParmsFromStack(), "1");               // DbgExit frees the stack too
  DbgExit();
  EXPECT_STREQ(DbgGetParmsFromStack(), "#DbgGetParmsFromStack - no stack.#");
}

// ---------------------------------------------------------------------------------------
// Processes.

TEST_F(DbgTest, ForkedChildDropsTraceFile) {
  Start("1-10");
  // Output is flushed before the fork so the child cannot write the parent's buffered lines again.
  // In the child the at-fork pass drops the trace, while the parent keeps writing to its file.
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    CmnContextAtFork();
    _exit(cmnDbgActive == 0 && !DbgIsInitialized() && DbgGetFd() == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  DbgPlain(5, "parent goes on");
  EXPECT_TRUE(Has(Trace(), "[  5] parent goes on\n"));
}

}  // namespace
