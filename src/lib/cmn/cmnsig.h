// Termination signals: SIGINT, SIGTERM and SIGHUP end an agent as an abort from its session
// manager does. CmnInstallTermSignals installs one handler for the three (sigaction, without
// SA_RESTART) that only records which signal came; a blocking call it interrupts returns EINTR.
// Rule for every loop that retries EINTR: retry only while CmnTermSignalPending() is 0, so that
// a retry never hides a request to end the run.
#pragma once

extern "C" {

// Installs the handler for SIGINT, SIGTERM and SIGHUP. Returns 0, or -1 with errno set.
int CmnInstallTermSignals(void);

// The first termination signal received since the install (or the last clear), or 0.
int CmnTermSignalPending(void);

// Forgets a received signal (a forked child that goes its own way starts clean).
void CmnClearTermSignal(void);

// The one rule for a call that a signal interrupted (EINTR): 1 when it is to be made again,
// which is while no termination signal is pending; 0 once one is, and the caller then ends
// its wait or transfer as failed. Every EINTR retry of the library and the agents asks here.
int CmnRetryInterrupted(void);

}  // extern "C"
