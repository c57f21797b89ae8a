// Termination signals (see cmnsig.h). The handler is async-signal-safe: it stores the first
// signal number in a sig_atomic_t and does nothing else; everything the run does about it
// happens in the agent's own code, where it sees CmnTermSignalPending() or an EINTR.
#include "cmn/cmnsig.h"

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <initializer_list>

namespace {

volatile sig_atomic_t termSignal = 0;

void OnTermSignal(int signalNumber) {
  if (termSignal == 0) termSignal = signalNumber;
}

}  // namespace

extern "C" {

int CmnInstallTermSignals(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnTermSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
  for (const int sig : {SIGINT, SIGTERM, SIGHUP})
    if (sigaction(sig, &action, nullptr) != 0) return -1;
  return 0;
}

int CmnTermSignalPending(void) { return termSignal; }

void CmnClearTermSignal(void) { termSignal = 0; }

int CmnRetryInterrupted(void) { return termSignal == 0 ? 1 : 0; }

}  // extern "C"
