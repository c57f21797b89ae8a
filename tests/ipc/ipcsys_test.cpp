// The IPC library's seam to the operating system: the write that never raises SIGPIPE, on
// pipes and sockets, whether the library ignores SIGPIPE or the process has its default
// action, each case in a forked child so that a raised SIGPIPE would end only the child.
#include "ipc/ipcsys.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ipc/ipc.h"
#include "ipc/ipctest.h"

namespace {

class IpcSysTest : public ipc_test::IpcFixture {};

void (*CurrentAction())(int) {
  struct sigaction action;
  sigaction(SIGPIPE, nullptr, &action);
  return action.sa_handler;
}

TEST_F(IpcSysTest, WriteToAGonePeerFailsWithEpipeAndRaisesNoSignal) {
  struct Case {
    const char* name;
    bool socket;
    bool libraryIgnores;  // else the process runs with the default action
  };
  const Case cases[] = {
      {"pipe, ignored by the library", false, true},
      {"pipe, default action", false, false},
      {"socket, ignored by the library", true, true},
      {"socket, default action", true, false},
  };
  for (const Case& c : cases) {
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!c.libraryIgnores) {
        IpcEnableSigPipe();
        signal(SIGPIPE, SIG_DFL);
      }
      void (*const before)(int) = CurrentAction();
      int fds[2];
      const int made = c.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds);
      if (made != 0) _exit(2);
      close(c.socket ? fds[1] : fds[0]);  // the reading side is gone
      const int writeFd = c.socket ? fds[0] : fds[1];
      errno = 0;
      const ssize_t r = IpcSysWriteNoSigPipe(writeFd, "x", 1, c.socket ? 1 : 0);
      const bool failed = r == -1 && errno == EPIPE;
      _exit(failed && CurrentAction() == before ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status))
        << c.name << ": signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
  }
}

TEST_F(IpcSysTest, ADescriptorThatIsNoSocketIsWrittenAsItIs) {
  // A socket handle may wrap inherited descriptors of another kind.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_EQ(IpcSysWriteNoSigPipe(fds[1], "ab", 2, 1), 2);
  char buf[2];
  EXPECT_EQ(read(fds[0], buf, 2), 2);
  close(fds[0]);
  EXPECT_EQ(IpcSysWriteNoSigPipe(fds[1], "ab", 2, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

}  // namespace
