// Tests of the script runner: small /bin/sh scripts written into a temporary directory are
// run through CmnRunScriptEx(AsUser); lines reach a capturing console hook. Every test ends
// by checking that no child of this process is left (running or as a zombie).
#include "cmn/script.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmn/cmndirs.h"
#include "cmn/cmnsig.h"
#include "cmn/ctxreg.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/globopt.h"
#include "reportlog.h"
#include "testutil.h"

namespace {

using vexa_test::CaptureConsole;
using vexa_test::CaptureReport;
using vexa_test::consoleTexts;

using vexa_test::EnvGuard;
using vexa_test::ReadFile;
using vexa_test::TempDir;
using vexa_test::WriteFile;

// Joins the captured console lines in arrival order into one string, for comparison with a large
// input or for printing in a failure message.
std::string Joined() {
  std::string all;
  for (const std::string& l : consoleTexts) all += l;
  return all;
}

// Signal 0 sends nothing and only checks that the pid exists. A zombie still exists, so this is
// true only once the process has ended and been reaped.
bool ProcessGone(pid_t pid) { return kill(pid, 0) == -1 && errno == ESRCH; }

// Each test gets a fresh temporary directory, console and report capture, and a cleared set of
// runner variables. TearDown then proves that no child process is left over.
class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    vexa_test::ClearReports();
    // Saves the hooks in force into previousHooks_, so that TearDown can put them back, and routes
    // reports and console lines into the capture buffers.
    ErhSetHooks(&previousHooks_, CaptureReport, CaptureConsole);
    // Each of these variables can change how the runner behaves; for example, KZ2EXECTIMEOUT
    // overrides the time-out. Each guard stays alive in env_ until TearDown clears it.
    for (const char* name : {"KZ2EXECTIMEOUT", "KZ2SIGIGNUNKNOWN", "KZ2OEXECOFF", "KZ2DBG"}) {
      env_.emplace_back(std::make_unique<EnvGuard>(name, nullptr));
    }
  }

  void TearDown() override {
    // Puts the saved hooks back before the guards are dropped, so later tests do not write into
    // this test's capture.
    ErhSetHooks(nullptr, previousHooks_.reportHook, previousHooks_.consoleHook);
    env_.clear();
    // Nothing started by a run may be left behind, not even a zombie.
    int status = 0;
    errno = 0;
    // With WNOHANG, waitpid returns -1 with ECHILD only when the process has no children at all. A
    // running child would give 0, and a zombie would give its pid.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  // A /bin/sh script in the temporary directory; returns its path.
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0700) {
    const std::string path = tmp_ / name;
    // The interpreter line is always prepended. The mode lets a test create a script that is not
    // executable.
    WriteFile(path, "#!/bin/sh\n" + body + "\n", mode);
    return path;
  }

  // Builds a null-terminated argv whose pointers point into words, so words must outlive the call.
  // argc is the number of words.
  int Run(const std::vector<std::string>& words, const char* input, int timeout, int flags,
          int* status, const char* directory = nullptr, const char* user = nullptr) {
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    return CmnRunScriptExAsUser(directory, static_cast<int>(words.size()), argv.data(), input,
                                timeout, flags, user, 0, status);
  }

  TempDir tmp_;
  ErhHooks previousHooks_{};
  std::vector<std::unique_ptr<EnvGuard>> env_;
};

// ---------------------------------------------------------------------------------------
// How the child's end becomes a result and an exit status.

TEST_F(ScriptTest, TurnsChildEndIntoResultAndExitStatus) {
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    mode_t mode;
    int result;
    int status;
  };
  // A child killed by a signal maps to CMN_RUN_FAILED with status 100 plus the signal number (kill
  // -9 gives 109). A child that never started maps to CMN_RUN_NOT_STARTED with the errno of the
  // failed start as its status.
  const Case cases[] = {
      {"exit5", "#!/bin/sh\nexit 5\n", 0700, CMN_RUN_OK, 5},
      {"exit0", "#!/bin/sh\nexit 0\n", 0700, CMN_RUN_OK, 0},
      {"kill9", "#!/bin/sh\nkill -9 $$\n", 0700, CMN_RUN_FAILED, 109},
      {"term", "#!/bin/sh\nkill -TERM $$\n", 0700, CMN_RUN_FAILED, 100 + SIGTERM},
      {"missing", "", 0, CMN_RUN_NOT_STARTED, ENOENT},
      {"notexec", "#!/bin/sh\nexit 0\n", 0600, CMN_RUN_NOT_STARTED, EACCES},
      // No interpreter line: the runner never falls back to a shell.
      {"noshebang", "echo ran > " + (tmp_ / "ran.txt") + "\n", 0700, CMN_RUN_NOT_STARTED, ENOEXEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    consoleTexts.clear();
    // The missing case has empty content, so no file is written and the start fails with ENOENT.
    if (!c.content.empty()) WriteFile(tmp_ / c.name, c.content, c.mode);
    int status = -99;
    // The directory is passed, so the bare name given as the program is found there.
    EXPECT_EQ(Run({c.name}, nullptr, 10, 0, &status, tmp_.path().c_str()), c.result);
    EXPECT_EQ(status, c.status);
    if (c.result == CMN_RUN_NOT_STARTED) {
      // The exec-failure line is the runner's business, not the user's.
      EXPECT_TRUE(consoleTexts.empty()) << Joined();
    }
  }
  // ran.txt would exist only if some shell had run the script without an interpreter line.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "ran.txt"));
}

// Both argc 0 and an empty program name count as no program, and both leave status at 0.
TEST_F(ScriptTest, NoProgramGivesMinusFour) {
  int status = -99;
  EXPECT_EQ(CmnRunScriptEx(nullptr, 0, nullptr, nullptr, 10, 0, 0, &status), CMN_RUN_NO_PROGRAM);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Run({""}, nullptr, 10, 0, &status), CMN_RUN_NO_PROGRAM);
  EXPECT_EQ(status, 0);
}

TEST_F(ScriptTest, PassesArgumentsVerbatimWithoutShell) {
  const std::string path = Script("args", "for a in \"$@\"; do echo \"[$a]\"; done");
  // If any shell evaluated this argument, the command substitution would create the file
  // "injected".
  const std::string injection = "$(touch " + (tmp_ / "injected") + ")";
  int status = -1;
  // The empty string is included to show that empty arguments are passed on too, not dropped.
  ASSERT_EQ(Run({path, "a b", injection, "*;|", ""}, nullptr, 10, 0, &status), CMN_RUN_OK);
  EXPECT_EQ(status, 0);
  // Each echo arrives as its own console line with the newline kept.
  EXPECT_EQ(consoleTexts,
            (std::vector<std::string>{"[a b]\n", "[" + injection + "]\n", "[*;|]\n", "[]\n"}));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "injected"));
}

TEST_F(ScriptTest, FindsProgramInDirectoryAbsolutePathOrHelperDirectory) {
  // The helper directory is derived from KZ2_INSTALLROOT. CmnResetDirs is called after the
  // variable changes so that the lookup sees the temporary root.
  TempDir root;
  EnvGuard installRoot("KZ2_INSTALLROOT", root.path().c_str());
  CmnResetDirs();
  WriteFile(root / "opt/vexa/lbin/helper", "#!/bin/sh\necho helper\n", 0700);
  const std::string own = Script("own", "echo own");
  struct Case {
    const char* directory;
    std::string program;
    const char* line;
  };
  // Covers a bare name with a directory, an absolute path with a null or an empty directory, and a
  // bare name with no directory, which is found in the helper directory.
  const Case cases[] = {
      {tmp_.path().c_str(), "own", "own\n"},
      {nullptr, own, "own\n"},
      {"", own, "own\n"},
      {nullptr, "helper", "helper\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    consoleTexts.clear();
    int status = -1;
    EXPECT_EQ(Run({c.program}, nullptr, 10, 0, &status, c.directory), CMN_RUN_OK);
    EXPECT_EQ(consoleTexts, std::vector<std::string>{c.line});
  }
  // A bare name is never looked up anywhere but in the helper directory.
  int status = 0;
  // "sh" lies on PATH but is not in the helper directory, so the start fails with ENOENT.
  EXPECT_EQ(Run({"sh"}, nullptr, 10, 0, &status), CMN_RUN_NOT_STARTED);
  EXPECT_EQ(status, ENOENT);
  CmnResetDirs();
}

// ---------------------------------------------------------------------------------------
// Output and input.

TEST_F(ScriptTest, PassesOutputAndErrorLineByLineToConsole) {
  // Standard output and standard error both reach the console. The last piece, which has no
  // newline, is still passed on when the child ends.
  const std::string path = Script("out", "printf 'one\\ntwo\\n'\necho err >&2\nprintf tail");
  int status = -1;
  ASSERT_EQ(Run({path}, nullptr, 10, 0, &status), CMN_RUN_OK);
  EXPECT_EQ(consoleTexts, (std::vector<std::string>{"one\n", "two\n", "err\n", "tail"}));
}

// cat echoes one line of 2500 characters. It arrives as two pieces of CMN_RUN_LINE_MAX characters,
// followed by the remaining 2500 - 2*CMN_RUN_LINE_MAX characters plus the newline.
TEST_F(ScriptTest, CutsLongLinesIntoPiecesOfLineMax) {
  const std::string path = Script("long", "cat");
  const std::string text(2500, 'x');
  int status = -1;
  ASSERT_EQ(Run({path}, (text + "\n").c_str(), 10, 0, &status), CMN_RUN_OK);
  ASSERT_EQ(consoleTexts.size(), 3u);
  EXPECT_EQ(consoleTexts[0], std::string(CMN_RUN_LINE_MAX, 'x'));
  EXPECT_EQ(consoleTexts[1], std::string(CMN_RUN_LINE_MAX, 'x'));
  EXPECT_EQ(consoleTexts[2], std::string(2500 - 2 * CMN_RUN_LINE_MAX, 'x') + "\n");
}

TEST_F(ScriptTest, EchoesInputLargerThanPipeBufferWithoutDeadlock) {
  std::string input;
  // Builds lines of about 100 bytes until the total reaches 1 MiB, far more than a pipe holds. The
  // runner must read output while it writes input, or both sides block.
  for (int i = 0; input.size() < (1u << 20); ++i) {
    input += "line " + std::to_string(i) + " " + std::string(90, 'a' + i % 26) + "\n";
  }
  const std::string path = Script("cat", "exec cat");
  int status = -1;
  // Both flags keep the megabyte out of the debug trace.
  ASSERT_EQ(Run({path}, input.c_str(), 10, CMN_RUN_NO_LINE_TRACE | CMN_RUN_NO_STDIN_TRACE, &status),
            CMN_RUN_OK);
  EXPECT_EQ(status, 0);
  // The comparison uses EXPECT_TRUE rather than EXPECT_EQ so that a failure prints two sizes, not
  // two 1 MiB strings.
  EXPECT_TRUE(Joined() == input) << "got " << Joined().size() << " of " << input.size();
}

TEST_F(ScriptTest, ChildThatIgnoresLargeInputStillEndsNormally) {
  const std::string input(1u << 20, 'q');
  // The child closes its standard input at once, so the runner's writes of the remaining input
  // fail. The run must still report the child's own exit status 3.
  const std::string path = Script("ignore", "exec 0<&-\necho closed\nexit 3");
  int status = -1;
  EXPECT_EQ(Run({path}, input.c_str(), 10, 0, &status), CMN_RUN_OK);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(consoleTexts, std::vector<std::string>{"closed\n"});
}

TEST_F(ScriptTest, ChildWithoutInputTextReadsEmptyInput) {
  // Without input text, the child's standard input is at end of file and read fails.
  const std::string path = Script("stdin", "if read x; then echo got; else echo empty; fi");
  int status = -1;
  ASSERT_EQ(Run({path}, nullptr, 10, 0, &status), CMN_RUN_OK);
  EXPECT_EQ(consoleTexts, std::vector<std::string>{"empty\n"});
}

TEST_F(ScriptTest, ChildInheritsNoDescriptorAboveStandardOnes) {
  // The descriptor is opened without O_CLOEXEC, so exec alone would pass it on. The script looks
  // for it under /proc/self/fd.
  const int fd = open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(fd, 3);
  const std::string path = Script("fds", "if [ -e /proc/self/fd/" + std::to_string(fd) +
                                             " ]; then echo leaked; else echo clean; fi");
  int status = -1;
  EXPECT_EQ(Run({path}, nullptr, 10, 0, &status), CMN_RUN_OK);
  close(fd);
  EXPECT_EQ(consoleTexts, std::vector<std::string>{"clean\n"});
}

TEST_F(ScriptTest, NoOutputFlagWaitsForEndAndPassesNothingOn) {
  // More output than a pipe holds: the child must still be able to finish.
  const std::string path =
      Script("noout", "i=0\nwhile [ $i -lt 3000 ]; do echo " + std::string(100, 'z') +
                          "; i=$((i+1)); done\nexit 6");
  int status = -1;
  EXPECT_EQ(Run({path}, nullptr, 10, CMN_RUN_NO_OUTPUT, &status), CMN_RUN_OK);
  EXPECT_EQ(status, 6);
  EXPECT_TRUE(consoleTexts.empty());
  // A failed start is still reported as CMN_RUN_NOT_STARTED with errno when there is no time-out
  // and output is off.
  EXPECT_EQ(Run({"missing"}, nullptr, -1, CMN_RUN_NO_OUTPUT, &status, tmp_.path().c_str()),
            CMN_RUN_NOT_STARTED);
  EXPECT_EQ(status, ENOENT);
}

TEST_F(ScriptTest, NestedRunFromConsoleHookIsRefused) {
  // Static, because the hook lambda must capture nothing in order to convert to a plain function
  // pointer.
  static int nestedResult;
  static int nestedStatus;
  nestedResult = 99;
  // The console hook runs for each output line and tries to start a second run from inside the
  // first.
  ErhSetHooks(nullptr, CaptureReport, [](const char*) {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    nestedResult = CmnRunScriptEx(nullptr, 1, argv, nullptr, 10, 0, 0, &nestedStatus);
    return 0;
  });
  const std::string path = Script("outer", "echo line");
  int status = -1;
  EXPECT_EQ(Run({path}, nullptr, 10, 0, &status), CMN_RUN_OK);
  // The nested run is refused as failed with status EBUSY, while the outer run ends normally.
  EXPECT_EQ(nestedResult, CMN_RUN_FAILED);
  EXPECT_EQ(nestedStatus, EBUSY);
}

// ---------------------------------------------------------------------------------------
// Time-outs: a child past its time-out is ended and reaped.

TEST_F(ScriptTest, EndsAndReapsChildPastItsTimeout) {
  struct Case {
    const char* name;
    const char* body;
    int flags;
  };
  // The cases cover a silent child, one that ignores SIGTERM (so ending it takes more than
  // SIGTERM), one that closes its output, and one run with output off that writes its pid to a
  // file instead.
  const Case cases[] = {
      {"silent", "echo $$\nexec sleep 30", 0},
      {"ignoresterm", "trap '' TERM\necho $$\nwhile :; do sleep 1; done", 0},
      {"quietafterclose", "echo $$\nexec >/dev/null 2>&1\nexec sleep 30", 0},
      {"nooutput", "echo $$ > pid.txt\nexec sleep 30", CMN_RUN_NO_OUTPUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    consoleTexts.clear();
    // Changes into the script's directory so that pid.txt lands in the temporary directory.
    const std::string path = Script(c.name, std::string("cd \"$(dirname \"$0\")\"\n") + c.body);
    int status = -99;
    // With a time-out of one second, every case ends as CMN_RUN_TIMEOUT with status 0.
    EXPECT_EQ(Run({path}, nullptr, 1, c.flags, &status), CMN_RUN_TIMEOUT);
    EXPECT_EQ(status, 0);
    const std::string pidText = c.flags & CMN_RUN_NO_OUTPUT
                                    ? ReadFile(tmp_ / "pid.txt")
                                    : (consoleTexts.empty() ? "" : consoleTexts[0]);
    // atoi stops at the trailing newline of the first line or of the file.
    const pid_t pid = static_cast<pid_t>(atoi(pidText.c_str()));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ProcessGone(pid));
    int waitStatus = 0;
    // The runner has already reaped the child, so the child is no longer waitable from here.
    EXPECT_EQ(waitpid(pid, &waitStatus, WNOHANG), -1);
  }
}

// A termination signal that comes while the command runs (the command sends it to the
// runner) ends the command as its time-out does, with and without its output watched; one
// already pending when the command starts (an agent that ends for it and runs its
// post-execution command) lets the command run to its end.
TEST_F(ScriptTest, TerminationSignalEndsTheCommandThatRuns) {
  // The runner can only notice the SIGTERM that the script sends if the termination handlers are
  // installed.
  ASSERT_EQ(CmnInstallTermSignals(), 0);
  for (const int flags : {0, int(CMN_RUN_NO_OUTPUT)}) {
    SCOPED_TRACE(flags);
    CmnClearTermSignal();
    // $PPID is the test process, which runs the runner. The sleep outlasts nothing but the 300
    // second time-out, so only the signal can end the command early.
    const std::string path =
        Script("signals",
               "cd \"$(dirname \"$0\")\"\necho $$ > pid.txt\nkill -TERM $PPID\n"
               "exec sleep 120");
    int status = -99;
    EXPECT_EQ(Run({path}, nullptr, 300, flags, &status), CMN_RUN_TIMEOUT);
    // The signal stays recorded as pending after the command has been ended.
    EXPECT_EQ(CmnTermSignalPending(), SIGTERM);
    const pid_t pid = static_cast<pid_t>(atoi(ReadFile(tmp_ / "pid.txt").c_str()));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(ProcessGone(pid));
  }
  // The signal is still pending from the loop, yet this command runs to its end and reports status
  // 3.
  const std::string path = Script("after", "exit 3");
  int status = -99;
  EXPECT_EQ(Run({path}, nullptr, 300, 0, &status), CMN_RUN_OK);
  EXPECT_EQ(status, 3);
  CmnClearTermSignal();
}

TEST_F(ScriptTest, OutputLinesKeepSlowScriptRunning) {
  // Five lines half a second apart take about 2.5 seconds, longer than the 2 second time-out. The
  // run still ends normally because each line keeps the child alive.
  const std::string path =
      Script("slow", "for i in 1 2 3 4 5; do echo $i; sleep 0.5; done\nexit 2");
  int status = -1;
  EXPECT_EQ(Run({path}, nullptr, 2, 0, &status), CMN_RUN_OK);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(consoleTexts.size(), 5u);
}

TEST_F(ScriptTest, ExecTimeoutVariableReplacesOnlyNonNegativeTimeout) {
  // The variable replaces the 600 second time-out with 1 second. It does not replace -1, so the 2
  // second script finishes.
  EnvGuard timeout("KZ2EXECTIMEOUT", "1");
  const std::string sleeper = Script("sleeper", "exec sleep 30");
  int status = -1;
  EXPECT_EQ(Run({sleeper}, nullptr, 600, 0, &status), CMN_RUN_TIMEOUT);
  const std::string brief = Script("brief", "sleep 2\nexit 3");
  EXPECT_EQ(Run({brief}, nullptr, -1, 0, &status), CMN_RUN_OK);
  EXPECT_EQ(status, 3);
}

TEST_F(ScriptTest, NoTimeoutStillReportsRealExitStatus) {
  const std::string path = Script("four", "exit 4");
  // With either value, the child's real exit status 4 comes back with CMN_RUN_OK.
  for (int timeout : {-1, 0}) {
    SCOPED_TRACE(timeout);
    int status = -1;
    EXPECT_EQ(Run({path}, nullptr, timeout, 0, &status), CMN_RUN_OK);
    EXPECT_EQ(status, 4);
  }
}

TEST_F(ScriptTest, RunnerItselfDoesNotConsultExecOffSwitch) {
  // Switching commands off is the agents' command layer's decision, not the runner's.
  const std::string path = Script("on", "exit 9");
  for (const char* mode : {"1", "2"}) {
    SCOPED_TRACE(mode);
    // Neither value of KZ2OEXECOFF stops the runner from starting the script.
    EnvGuard off("KZ2OEXECOFF", mode);
    int status = -1;
    EXPECT_EQ(Run({path}, nullptr, 10, 0, &status), CMN_RUN_OK);
    EXPECT_EQ(status, 9);
  }
}

// ---------------------------------------------------------------------------------------
// Signal state of the caller.

void CallerAlarm(int) {}
// These handlers do nothing. They serve only as values that can be recognised when the handlers
// are read back after the run.
void CallerChild(int) {}

TEST_F(ScriptTest, RestoresCallerHandlersMaskAndAlarm) {
  struct sigaction mine;
  memset(&mine, 0, sizeof mine);
  struct sigaction oldAlrm, oldChld, oldPipe;
  mine.sa_handler = CallerAlarm;
  // Each previous action is saved so that the end of the test can put it back.
  sigaction(SIGALRM, &mine, &oldAlrm);
  mine.sa_handler = CallerChild;
  sigaction(SIGCHLD, &mine, &oldChld);
  mine.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &mine, &oldPipe);
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // SIGUSR1 is blocked and an alarm is set so the test can check that both survive the run.
  sigprocmask(SIG_BLOCK, &usr1, &before);
  alarm(100);

  // The child starts with default SIGPIPE although the caller ignores it.
  const std::string path = Script("pipe", "yes | head -n 1\nexit 0");
  int status = -1;
  EXPECT_EQ(Run({path}, nullptr, 10, 0, &status), CMN_RUN_OK);
  EXPECT_EQ(consoleTexts, std::vector<std::string>{"y\n"});

  // alarm(0) returns the seconds left. A value between 1 and 100 shows that the caller's alarm was
  // restored rather than cancelled.
  const unsigned left = alarm(0);
  EXPECT_GT(left, 0u);
  EXPECT_LE(left, 100u);
  struct sigaction now;
  sigaction(SIGALRM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, CallerAlarm);
  sigaction(SIGCHLD, nullptr, &now);
  EXPECT_EQ(now.sa_handler, CallerChild);
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigset_t after;
  // Restores the mask from before the test and reads the mask the run left behind. SIGUSR1 must
  // still be blocked, and neither SIGCHLD nor SIGALRM may be left blocked.
  sigprocmask(SIG_SETMASK, &before, &after);
  EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&after, SIGCHLD), 0);
  EXPECT_EQ(sigismember(&after, SIGALRM), 0);

  sigaction(SIGALRM, &oldAlrm, nullptr);
  sigaction(SIGCHLD, &oldChld, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
}

// ---------------------------------------------------------------------------------------
// Same process.

TEST_F(ScriptTest, SameProcessFlagReplacesCallingProcess) {
  const std::string path = Script("same", "exit 7");
  struct Case {
    const char* name;
    std::string program;
    int childExit;  // 7 from the script; 50 + errno when the runner returned -3
  };
  const Case cases[] = {{"runs", path, 7}, {"missing", tmp_ / "missing", 50 + ENOENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Flushes stdio buffers before fork so that buffered output is not written twice.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // In the child, the runner replaces the process with the script. The runner returns only if
    // exec fails, and then the exit code is 50 plus the errno, e.g. 52 for ENOENT.
    if (pid == 0) {
      char* argv[] = {const_cast<char*>(c.program.c_str()), nullptr};
      int status = 0;
      const int result =
          CmnRunScriptEx(nullptr, 1, argv, nullptr, 10, CMN_RUN_SAME_PROCESS, 0, &status);
      _exit(result == CMN_RUN_NOT_STARTED ? 50 + status : 1);
    }
    int waitStatus = 0;
    ASSERT_EQ(waitpid(pid, &waitStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(waitStatus));
    EXPECT_EQ(WEXITSTATUS(waitStatus), c.childExit);
  }
}

// ---------------------------------------------------------------------------------------
// Tracing flags.

class ScriptTraceTest : public ScriptTest {
 protected:
  // Any open trace is closed first. KZ2DBGDIR then sends the new trace file into the temporary
  // directory, and the assertion requires that a trace stream was opened.
  void SetUp() override {
    ScriptTest::SetUp();
    DbgExit();
    traceDir_.emplace("KZ2DBGDIR", tmp_.path().c_str());
    DbgInitEx("scr", "1-99", "", "scripttest", 0);
    ASSERT_NE(DbgGetFd(), nullptr);
  }
  void TearDown() override {
    // The trace is closed before its directory variable is dropped and before the base checks run.
    DbgExit();
    traceDir_.reset();
    ScriptTest::TearDown();
  }
  // Flushes the trace file before reading it. Without a trace stream in the master context, it
  // returns an empty string.
  static std::string Trace() {
    const DbgStream* const s =
        static_cast<const DbgStream*>(CmnGetContextEx(pcmnMasterContext, CMN_CTX_DBGSTREAM));
    if (FILE* const f = DbgGetFd()) fflush(f);
    return s ? ReadFile(s->traceFilePath) : "";
  }
  std::optional<EnvGuard> traceDir_;
};

TEST_F(ScriptTraceTest, FlagsKeepInputTextAndLinesOutOfTrace) {
  struct Case {
    int flags;
    bool inputTraced;
    bool lineTraced;
  };
  const Case cases[] = {
      {0, true, true},
      {CMN_RUN_NO_STDIN_TRACE, false, true},
      {CMN_RUN_NO_LINE_TRACE, true, false},
      {CMN_RUN_NO_STDIN_TRACE | CMN_RUN_NO_LINE_TRACE, false, false},
  };
  const std::string path = Script("trace", "read x\necho \"out-$x\"");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // The input differs per case so that an earlier case's trace entries cannot match.
    const std::string input = "secret" + std::to_string(c.flags);
    // Only the trace written after this offset, that is by this run, is examined.
    const size_t start = Trace().size();
    int status = -1;
    ASSERT_EQ(Run({path}, (input + "\n").c_str(), 10, c.flags, &status), CMN_RUN_OK);
    const std::string trace = Trace().substr(start);
    EXPECT_NE(trace.find("Entering"), std::string::npos);
    EXPECT_EQ(trace.find("Stdin parms=\n\t" + input) != std::string::npos, c.inputTraced);
    EXPECT_EQ(trace.find("Got -out-" + input) != std::string::npos, c.lineTraced);
  }
}

// ---------------------------------------------------------------------------------------
// Running as another user.

class ScriptUserTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    // The script must be reachable by the other user. The default script user is saved so that
    // TearDown can restore it.
    chmod(tmp_.path().c_str(), 0755);  // reachable for the other user
    snprintf(savedDefault_, sizeof savedDefault_, "%s", glDefScriptUser);
  }
  void TearDown() override {
    snprintf(glDefScriptUser, sizeof glDefScriptUser, "%s", savedDefault_);
    ScriptTest::TearDown();
  }
  char savedDefault_[sizeof glDefScriptUser];
};

TEST_F(ScriptUserTest, RunsAsNamedOrDefaultUserOrNotAtAll) {
  // The script leaves a ran-<uid> marker and prints its uid. The test takes nobody's uid to be
  // 65534.
  const std::string path =
      Script("whoami", "touch \"$(dirname \"$0\")/ran-$(id -u)\" 2>/dev/null\nid -u", 0755);
  // Only root can switch users, so without root even a known user gives EPERM and the script does
  // not run.
  const bool root = geteuid() == 0;
  struct Case {
    const char* user;
    const char* defaultUser;
    bool runs;  // as nobody
    int error;  // when it does not run
  };
  // The cases are: a known named user with an unknown default, an unknown named user falling back
  // to the default nobody, and neither user known, which gives ENOENT.
  const Case cases[] = {
      {"nobody", "no-such-default-user", root, EPERM},
      {"no-such-user-x1", "nobody", root, EPERM},
      {"no-such-user-x1", "no-such-default-user", false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.defaultUser);
    consoleTexts.clear();
    // Removes any marker left by an earlier case.
    std::filesystem::remove_all(tmp_ / "ran-65534");
    snprintf(glDefScriptUser, sizeof glDefScriptUser, "%s", c.defaultUser);
    int status = -1;
    const int result = Run({path}, nullptr, 10, 0, &status, nullptr, c.user);
    if (c.runs) {
      EXPECT_EQ(result, CMN_RUN_OK);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(consoleTexts, std::vector<std::string>{"65534\n"});
    } else {
      // Never run as the wrong user: not started at all, with the reason on the console.
      EXPECT_EQ(result, CMN_RUN_NOT_STARTED);
      EXPECT_EQ(status, c.error);
      EXPECT_EQ(consoleTexts.size(), 1u);
      for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
        // rfind with position 0 tests for the "ran-" prefix. No marker from any user may exist.
        EXPECT_NE(entry.path().filename().string().rfind("ran-", 0), 0u) << entry.path();
      }
    }
  }
}

TEST_F(ScriptUserTest, SetUidSwitchesGroupAndUserOrReportsWhy) {
  struct Case {
    const char* user;
    const char* defaultUser;
    int result;
  };
  const bool root = geteuid() == 0;
  const Case cases[] = {
      {"nobody", "", root ? 1 : -1},
      {"no-such-user-x1", "nobody", root ? 1 : -1},
      {"no-such-user-x1", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    snprintf(glDefScriptUser, sizeof glDefScriptUser, "%s", c.defaultUser);
    fflush(nullptr);
    // CmnSetUid runs in a forked child because switching user cannot be undone in the test
    // process. Each exit code from 10 to 13 names the check that failed.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The result is 1 when the switch happened, -1 when it was refused, and 0 with errno ENOENT
      // when the user is unknown.
      const int r = CmnSetUid(c.user);
      if (r != c.result) _exit(10);
      if (r == 1 && (getuid() != 65534 || geteuid() != 65534 || getgid() != 65534)) _exit(11);
      // Getting root back must fail, which shows the switch is permanent.
      if (r == 1 && setuid(0) == 0) _exit(12);
      if (r == 0 && errno != ENOENT) _exit(13);
      _exit(0);
    }
    int waitStatus = 0;
    ASSERT_EQ(waitpid(pid, &waitStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(waitStatus));
    EXPECT_EQ(WEXITSTATUS(waitStatus), 0);
  }
}

// ---------------------------------------------------------------------------------------
// Command-mode interrupt.

TEST(ScriptCommandMode, InterruptSetsFlagInsteadOfEndingProcess) {
  struct sigaction old;
  // Saves the SIGINT action so it can be restored after the raise.
  sigaction(SIGINT, nullptr, &old);
  cliCommandModeInterrupted = 0;
  CliSetCommandModeIntr();
  struct sigaction now;
  sigaction(SIGINT, nullptr, &now);
  // Without SA_RESTART, a blocking call that the interrupt hits returns EINTR instead of being
  // resumed.
  EXPECT_EQ(now.sa_flags & SA_RESTART, 0);
  // The handler sets the flag and the process carries on.
  raise(SIGINT);
  EXPECT_EQ(cliCommandModeInterrupted, 1);
  sigaction(SIGINT, &old, nullptr);
  cliCommandModeInterrupted = 0;
}

}  // namespace
