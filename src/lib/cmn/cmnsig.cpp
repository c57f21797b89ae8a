// Termination signals (see cmnsig.h). The handler is async-signal-safe: it stores the first
// signal number in a sig_atomic_t and writes one byte into the wake-up pipe of the process
// that installed it (a forked copy that has not yet installed its own writes nothing, so it
// never wakes its parent's waits); everything the run does about the signal happens in the
// agent's own code, where it sees CmnTermSignalPending(), an EINTR, or the pipe readable.
#include "cmn/cmnsig.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

namespace {

volatile sig_atomic_t termSignal = 0;
// The wake-up pipe and the process that made it; -1 when there is none.
volatile sig_atomic_t wakeRead = -1;
volatile sig_atomic_t wakeWrite = -1;
volatile sig_atomic_t wakeOwner = 0;

constexpr int kTermSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnTermSignal(int signalNumber) {
  const int saved = errno;
  if (termSignal == 0) termSignal = signalNumber;
  if (wakeWrite >= 0 && wakeOwner == static_cast<sig_atomic_t>(getpid())) {
    const char byte = 1;
    // A full pipe already wakes every wait: a failed write loses nothing.
    if (write(wakeWrite, &byte, 1) < 0) {
    }
  }
  errno = saved;
}

void CloseWakePipe() {
  const int r = wakeRead;
  const int w = wakeWrite;
  wakeRead = -1;
  wakeWrite = -1;
  wakeOwner = 0;
  if (r >= 0) close(r);
  if (w >= 0) close(w);
}

// The wake-up pipe of this process: made once, and made again in a forked process (whose
// inherited copy belongs to its parent).
int MakeWakePipe() {
  if (wakeRead >= 0 && wakeOwner == static_cast<sig_atomic_t>(getpid())) return 0;
  CloseWakePipe();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  wakeRead = fds[0];
  wakeWrite = fds[1];
  wakeOwner = static_cast<sig_atomic_t>(getpid());
  return 0;
}

}  // namespace

extern "C" {

int CmnInstallTermSignals(void) {
  // The pipe comes first: a signal that arrives once the handler is in place finds it.
  if (MakeWakePipe() != 0) return -1;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnTermSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
  for (const int sig : kTermSignals)
    if (sigaction(sig, &action, nullptr) != 0) return -1;
  return 0;
}

int CmnTermSignalPending(void) { return termSignal; }

void CmnClearTermSignal(void) {
  termSignal = 0;
  if (wakeRead < 0 || wakeOwner != static_cast<sig_atomic_t>(getpid())) return;
  char sink[64];
  while (read(wakeRead, sink, sizeof sink) > 0) {
  }
}

int CmnTermSignalFd(void) {
  return wakeOwner == static_cast<sig_atomic_t>(getpid()) ? static_cast<int>(wakeRead) : -1;
}

void CmnIgnoreTermSignals(void) {
  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int sig : kTermSignals) sigaction(sig, &ignore, nullptr);
  CloseWakePipe();
  termSignal = 0;
}

const char* CmnTermSignalName(int signalNumber) {
  switch (signalNumber) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

int CmnRetryInterrupted(void) { return termSignal == 0 ? 1 : 0; }

}  // extern "C"
