// Termination signals: the handler records the first signal and interrupts a blocked wait.
#include "cmn/cmnsig.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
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

}  // namespace
