// Tests of the credentials set-up tool: the real qwlogin program on a pseudo-terminal, so
// that its terminal-mode changes act on a real terminal. The test types the answers after
// each prompt, watches the terminal's echo flag while the program runs and after it ends,
// and reads the stored record back with the library. Each run has its own installation
// root (KZ2_INSTALLROOT); the user name is "root", which every host has.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmn/cmndirs.h"
#include "netware/nwlogin.h"
#include "testutil.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vexa_test::EnvGuard;
using vexa_test::TempDir;

const std::string kProgram = QWLOGIN_PROGRAM;
constexpr int kSafetyStop = 60;  // seconds; ends a hung run, not a measurement

// One run of qwlogin on a pseudo-terminal. The test keeps a descriptor of the terminal's
// slave side open to look at its settings during and after the run.
class TerminalRun {
 public:
  TerminalRun(const std::string& root, const std::vector<std::string>& args) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string slaveName = ptsname(master_);
    slave_ = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0 || tcgetattr(slave_, &initial_) != 0) return;

    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      if (strncmp(*e, "KZ2_INSTALLROOT=", 16) != 0) envText.push_back(*e);
    }
    envText.push_back("KZ2_INSTALLROOT=" + root);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = {kProgram};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      const int tty = open(slaveName.c_str(), O_RDWR);  // the controlling terminal
      if (tty < 0) _exit(126);
      ioctl(tty, TIOCSCTTY, 0);
      dup2(tty, 0);
      dup2(tty, 1);
      dup2(tty, 2);
      if (tty > 2) close(tty);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    deadline_ = time(nullptr) + kSafetyStop;
  }
  ~TerminalRun() {
    if (pid_ > 0 && !finished_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

  // Reads output until `text` appears after what earlier waits consumed; false when the
  // program ends first.
  bool WaitFor(const std::string& text) {
    for (;;) {
      const size_t at = output_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      if (finished_ || !Pump()) return false;
    }
  }
  void Type(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(master_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      done += size_t(n);
    }
  }
  // Waits for the end of the program: its exit status, or -1 when a signal ended it.
  int Finish() {
    while (!finished_ && Pump()) {
    }
    Drain();
    return exitCode_;
  }
  // The terminal's local flags now, and as they were before the run.
  tcflag_t LocalFlags() const {
    struct termios now;
    return tcgetattr(slave_, &now) == 0 ? now.c_lflag : 0;
  }
  tcflag_t InitialLocalFlags() const { return initial_.c_lflag; }
  // Typed bytes nobody read: after the run they would go to the shell.
  int PendingInput() const {
    int pending = -1;
    return ioctl(slave_, FIONREAD, &pending) == 0 ? pending : -1;
  }

 private:
  // Takes in what the program wrote, or notes its end; false once it ended or ran too long.
  bool Pump() {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      finished_ = true;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      Drain();
      return false;
    }
    if (time(nullptr) > deadline_) {
      ADD_FAILURE() << "qwlogin did not finish; output so far:\n" << output_;
      return false;
    }
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) Drain();
    return true;
  }
  void Drain() {
    char buffer[4096];
    for (;;) {
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return;
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) return;
      // The terminal turns every line end into "\r\n": keep the program's own "\n".
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\r') output_.push_back(buffer[i]);
      }
    }
  }

  int master_ = -1;
  int slave_ = -1;
  struct termios initial_ = {};
  pid_t pid_ = -1;
  bool finished_ = false;
  int exitCode_ = -1;
  time_t deadline_ = 0;
  std::string output_;
  size_t seen_ = 0;
};

class Qwlogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    ASSERT_EQ(mkdir((root_ / "root").c_str(), 0700), 0);
    fs::create_directories(root_ / "etc/opt/vexa/client");
    ASSERT_EQ(chmod((root_ / "etc/opt/vexa/client").c_str(), 0755), 0);
  }

  // Runs the store dialogue with the three answers; the exit status.
  int Store(const std::string& name, const std::string& password, const std::string& again,
            std::string* output = nullptr) {
    TerminalRun run(root_.path(), {});
    EXPECT_TRUE(run.started());
    EXPECT_TRUE(run.WaitFor("User Name :"));
    EXPECT_TRUE(run.LocalFlags() & ECHO);
    run.Type(name + "\n");
    if (run.WaitFor("\n Password :")) {
      EXPECT_FALSE(run.LocalFlags() & ECHO) << "echo on while the password is read";
      run.Type(password + "\n");
      EXPECT_TRUE(run.WaitFor("Reenter Password :"));
      EXPECT_FALSE(run.LocalFlags() & ECHO) << "echo on while the password is read";
      run.Type(again + "\n");
    }
    const int status = run.Finish();
    // The terminal is back as it was, and every typed line was consumed.
    EXPECT_EQ(run.LocalFlags(), run.InitialLocalFlags());
    EXPECT_EQ(run.PendingInput(), 0);
    if (output) *output = run.output();
    return status;
  }

  int Show(std::string* output) {
    TerminalRun run(root_.path(), {"-g"});
    EXPECT_TRUE(run.started());
    const int status = run.Finish();
    *output = run.output();
    return status;
  }

  // The stored record as the library reads it, or nothing.
  std::optional<NwLoginUserInfo> Stored() {
    NwLoginUserInfo record;
    int ok = 0;
    {
      EnvGuard env("KZ2_INSTALLROOT", root_.path().c_str());
      CmnResetDirs();
      ok = NwLoginGetUserInfoFromSys(&record);
    }
    CmnResetDirs();
    if (!ok) return std::nullopt;
    return record;
  }

  TempDir root_;
  const std::string file_ = root_ / "root/VEXA$CFG.DAT";
};

TEST_F(Qwlogin, StoresWithoutBlanksAndNeverEchoesThePassword) {
  std::string output;
  EXPECT_EQ(Store("ro ot\t", "Pw 7\tq9Z", "Pw7q9Z", &output), 1);
  EXPECT_NE(output.find("ro ot"), std::string::npos) << "the user name is echoed";
  // The file's path is said; its random part may hold any letters, the password's too.
  std::string said = output;
  for (size_t at; (at = said.find(root_.path())) != std::string::npos;)
    said.erase(at, root_.path().size());
  EXPECT_EQ(said.find("Pw"), std::string::npos) << output;
  EXPECT_NE(output.find("\nEncrypted User name and password successfuly stored to file " + file_),
            std::string::npos)
      << output;
  const std::optional<NwLoginUserInfo> stored = Stored();
  ASSERT_TRUE(stored);
  EXPECT_STREQ(stored->userName, "root");
  EXPECT_STREQ(stored->password, "Pw7q9Z");
  EXPECT_EQ(NwLoginGetPasswordLength(&*stored), 6);
}

TEST_F(Qwlogin, StoresOnlyWhenBothCopiesMatch) {
  const std::string longest(NW_LOGIN_PASSWORD_MAX, 'x');
  const std::string tooLong(NW_LOGIN_PASSWORD_MAX + 1, 'x');
  const struct {
    const char* what;
    std::string password;
    std::string again;
    bool stored;
  } cases[] = {
      {"copies differ", "first", "second", false},
      {"longest password", longest, longest, true},
      {"a password cut to 1022 characters differs from its second copy", tooLong, tooLong, false},
  };
  for (const auto& c : cases) {
    fs::remove(file_);
    std::string output;
    EXPECT_EQ(Store("root", c.password, c.again, &output), c.stored ? 1 : 0) << c.what;
    EXPECT_EQ(fs::exists(file_), c.stored) << c.what;
    EXPECT_EQ(output.find("The passwords entered donot match. Exiting.... ") == std::string::npos,
              c.stored)
        << c.what;
    if (c.stored) {
      const std::optional<NwLoginUserInfo> stored = Stored();
      ASSERT_TRUE(stored) << c.what;
      EXPECT_EQ(stored->password, c.password) << c.what;
    }
  }
}

TEST_F(Qwlogin, RefusesUnknownUser) {
  std::string output;
  EXPECT_EQ(Store("no such-user-qw", "", "", &output), 0);
  EXPECT_NE(output.find("\n The Username \"nosuch-user-qw\" you have entered is not a valid user. "
                        "Failed to write user credentials to the file !!!\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("Password :"), std::string::npos);
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(Qwlogin, ShowReportsMissingFile) {
  std::string output;
  EXPECT_EQ(Show(&output), 0);
  EXPECT_NE(output.find("\n Cannot retrieve username and password from file "), std::string::npos)
      << output;
}

TEST_F(Qwlogin, ShowGivesUserAndPasswordLengthOnly) {
  ASSERT_EQ(Store("root", "hidden-pw", "hidden-pw"), 1);
  std::string output;
  EXPECT_EQ(Show(&output), 1);
  EXPECT_NE(output.find("Retrieving user name & passwd from file "), std::string::npos) << output;
  EXPECT_NE(output.find("\n User name :root"), std::string::npos) << output;
  EXPECT_NE(output.find("9 characters"), std::string::npos) << output;
  EXPECT_EQ(output.find("hidden-pw"), std::string::npos) << output;
}

TEST_F(Qwlogin, FailedStoreSaysSo) {
  // Without the configuration directory there is no key, so nothing can be stored.
  fs::remove_all(root_ / "etc");
  std::string output;
  EXPECT_EQ(Store("root", "pw", "pw", &output), 0);
  EXPECT_NE(output.find("\n  Error occured while storing username and password....."),
            std::string::npos)
      << output;
  EXPECT_FALSE(fs::exists(file_));
}

// Every signal that ends the tool while it reads the password without echo puts the
// terminal back first; nothing is stored.
TEST_F(Qwlogin, SignalDuringPasswordPutsTheTerminalBack) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TerminalRun run(root_.path(), {});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.WaitFor("User Name :"));
    run.Type("root\n");
    ASSERT_TRUE(run.WaitFor("\n Password :"));
    EXPECT_FALSE(run.LocalFlags() & ECHO);
    kill(run.pid(), sig);
    EXPECT_EQ(run.Finish(), -1);
    EXPECT_EQ(run.LocalFlags(), run.InitialLocalFlags());
    EXPECT_FALSE(fs::exists(file_));
  }
}

}  // namespace
