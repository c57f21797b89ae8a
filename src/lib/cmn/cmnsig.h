// Termination signals: SIGINT, SIGTERM and SIGHUP end an agent as an abort from its session
// manager does. CmnInstallTermSignals installs one handler for the three (sigaction, without
// SA_RESTART) that only records which signal came and wakes the process's waits through a
// pipe of its own; a blocking call it interrupts returns EINTR.
// Rules: every loop that retries EINTR asks CmnRetryInterrupted (a retry only while no
// termination signal is pending), so that a retry never hides a request to end the run; a
// wait that may block for long watches CmnTermSignalFd() with its own descriptors (a signal
// that came just before the wait began leaves it readable, so it is not missed) and does not
// wait at all while one is pending; a forked process that does not exec either installs the
// handler again or ignores the signals (CmnIgnoreTermSignals) before it waits.
#pragma once

extern "C" {

// Installs the handler for SIGINT, SIGTERM and SIGHUP and makes this process's wake-up
// pipe. Returns 0, or -1 with errno set.
int CmnInstallTermSignals(void);

// The first termination signal received since the install (or the last clear), or 0.
int CmnTermSignalPending(void);

// Forgets a received signal and empties the wake-up pipe.
void CmnClearTermSignal(void);

// The one rule for a call that a signal interrupted (EINTR): 1 when it is to be made again,
// which is while no termination signal is pending; 0 once one is, and the caller then ends
// its wait or transfer as failed. Every EINTR retry of the library and the agents asks here.
int CmnRetryInterrupted(void);

// The descriptor that becomes readable when a termination signal arrives in this process
// (the read end of its wake-up pipe), or -1 when the handler was not installed by this
// process. Reading it is CmnClearTermSignal's business: a wait only watches it.
int CmnTermSignalFd(void);

// Ignores SIGINT, SIGTERM and SIGHUP from now on, closes this process's copy of the wake-up
// pipe and forgets a received signal: for a forked helper process that its parent ends.
void CmnIgnoreTermSignals(void);

// "SIGINT", "SIGTERM", "SIGHUP", or "signal" for any other number.
const char* CmnTermSignalName(int signalNumber);

}  // extern "C"
