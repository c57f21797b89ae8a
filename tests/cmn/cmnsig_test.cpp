// Termination signals: the handler records the first signal and interrupts a blocked wait.
#include "cmn/cmnsig.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(CmnTermSignals, RecordTheFirstSignalAndInterruptABlockedWait) {
  ASSERT_EQ(CmnInstallTermSignals(), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    CmnClearTermSignal();
    EXPECT_EQ(CmnTermSignalPending(), 0);
    // The signal is made pending while blocked; ppoll unblocks it atomically, so the wait
    // is interrupted whatever the timing.
    sigset_t block, old, none;
    sigemptyset(&block);
    sigaddset(&block, sig);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, &old), 0);
    raise(sig);
    EXPECT_EQ(CmnTermSignalPending(), 0);
    sigemptyset(&none);
    struct pollfd p = {fds[0], POLLIN, 0};
    errno = 0;
    EXPECT_EQ(ppoll(&p, 1, nullptr, &none), -1);
    EXPECT_EQ(errno, EINTR);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &old, nullptr), 0);
    EXPECT_EQ(CmnTermSignalPending(), sig);
    raise(sig == SIGHUP ? SIGTERM : SIGHUP);
    EXPECT_EQ(CmnTermSignalPending(), sig) << "the first signal is kept";
  }
  close(fds[0]);
  close(fds[1]);
  CmnClearTermSignal();
}

// The wake-up descriptor is readable from the signal on, so that a wait that starts after
// it returns at once, until the signal is forgotten.
TEST(CmnTermSignals, WakeDescriptorStaysReadableUntilTheSignalIsForgotten) {
  ASSERT_EQ(CmnInstallTermSignals(), 0);
  CmnClearTermSignal();
  const int fd = CmnTermSignalFd();
  ASSERT_GE(fd, 0);
  struct pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  raise(SIGTERM);
  raise(SIGINT);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(poll(&p, 1, 0), 1) << "a wait would miss the signal";
  CmnClearTermSignal();
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_EQ(CmnTermSignalPending(), 0);
}

// A forked process runs its parent's handler until it installs its own or ignores the
// signals: its signals never wake the parent's waits. Ignoring them leaves it no wake-up
// descriptor and no pending signal.
TEST(CmnTermSignals, AForkedProcessNeitherWakesItsParentNorKeepsItsPipe) {
  ASSERT_EQ(CmnInstallTermSignals(), 0);
  CmnClearTermSignal();
  const int fd = CmnTermSignalFd();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    raise(SIGTERM);
    const bool recorded = CmnTermSignalPending() == SIGTERM;
    const bool noDescriptor = CmnTermSignalFd() == -1;
    CmnIgnoreTermSignals();
    raise(SIGTERM);  // ignored: the process lives on
    raise(SIGHUP);
    const bool ignored = CmnTermSignalPending() == 0 && CmnTermSignalFd() == -1;
    _exit(recorded && noDescriptor && ignored ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the child's signal woke the parent";
  EXPECT_EQ(CmnTermSignalPending(), 0);
  EXPECT_STREQ(CmnTermSignalName(SIGHUP), "SIGHUP");
}

}  // namespace
