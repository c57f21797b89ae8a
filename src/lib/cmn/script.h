// Process and script execution: runs an outside program (pre- and post-execution scripts,
// system utilities) as a child with an argument vector, feeds it a text on its standard
// input, forwards every line it writes to the console hook (erh.h), applies an inactivity
// time-out and turns the child's end into a result code and an exit status.
//
// One run at a time per process. Programs are executed directly (execv), never through a
// shell: split a command text into words with StrToArgEx (str.h) first.
#pragma once

#include <signal.h>

extern "C" {

// Flags of CmnRunScriptExAsUser.
enum {
  CMN_RUN_NO_LINE_TRACE = 0x0800,   // do not trace each line read from the child
  CMN_RUN_NO_OUTPUT = 0x1000,       // do not pass the child's output on: wait for its end only
  CMN_RUN_SAME_PROCESS = 0x2000,    // replace the calling process with the program
  CMN_RUN_NO_STDIN_TRACE = 0x8000,  // do not trace the standard-input text
};

// Results of CmnRunScriptExAsUser (the exit status that goes with each in brackets).
enum {
  CMN_RUN_OK = 0,            // the child ran and exited (its exit code, 0 to 255)
  CMN_RUN_FAILED = -1,       // pipe/fork/write/read failure (errno), or killed (100 + signal)
  CMN_RUN_TIMEOUT = -2,      // time-out, the child was ended and reaped (0); interrupted (4)
  CMN_RUN_NOT_STARTED = -3,  // the program could not be started (the errno of the failure)
  CMN_RUN_NO_PROGRAM = -4,   // no program given (0)
};

enum { CMN_RUN_LINE_MAX = 1023 };  // longest line passed on; longer lines arrive in pieces

// The line a child writes on its standard output when it cannot start the program:
// CMN_RUN_EXEC_COOKIE, a blank and the decimal errno. The runner consumes it.
#define CMN_RUN_EXEC_COOKIE "Cookie_error"

// Runs argv[0] with the argument vector argv[0..argc) and waits for its end.
//   directory  where the program is (program path "directory/argv[0]"); null or empty: an
//              absolute argv[0] as it is, else argv[0] in the helper directory cmnZorLBin
//   stdinText  text written to the child's standard input while its output is read
//              (null: the child reads /dev/null)
//   timeout    seconds without an output line (or input taken) before the child is
//              ended; the wait for the child's end after its output closed is bounded by
//              the same seconds. 0 or negative: no time-out, the real exit status is still
//              collected. KZ2EXECTIMEOUT replaces a time-out that is not negative. With
//              CMN_RUN_NO_OUTPUT it bounds the whole run.
//   flags      CMN_RUN_*
//   userName   run the program as this user (CmnSetUid); null or empty: as the caller.
//              The program is never run when the switch fails.
//   reserved   not read (callers pass 0)
//   exitStatus receives the exit status that goes with the result (may be null)
// Marks no error. A child past its time-out is sent SIGTERM, then SIGKILL, and reaped; the
// child inherits no descriptor above 2 and starts with default SIGPIPE. The console hook
// runs with SIGCHLD and SIGALRM held back. The caller's SIGCHLD, SIGALRM and SIGPIPE
// actions, signal mask and pending alarm are restored before returning. A run started
// from inside a run (a console hook) is refused: -1 with EBUSY.
int CmnRunScriptExAsUser(const char* directory, int argc, char* const argv[], const char* stdinText,
                         int timeout, int flags, const char* userName, int reserved,
                         int* exitStatus);
// CmnRunScriptExAsUser without a user.
int CmnRunScriptEx(const char* directory, int argc, char* const argv[], const char* stdinText,
                   int timeout, int flags, int reserved, int* exitStatus);

// Switches the calling process's supplementary groups, group and user (in that order,
// every step checked) to those of the named user, or of the default script user
// glDefScriptUser (globopt.h) when the name is unknown. 1 switched (or already running as
// that user), 0 neither user exists (errno ENOENT), -1 a step failed (errno of the step).
// On 0 or -1 the process may be half switched and must not run anything: meant for a
// forked child before exec.
int CmnSetUid(const char* userName);

// Handlers the runner installs while a child runs (sigaction, no SA_RESTART). ChildExit
// collects the child's status; CmnVoidAlarmHandler records that the runner's alarm fired.
// Both only set flags and reap.
void ChildExit(int signo, siginfo_t* info, void* context);
void CmnVoidAlarmHandler(int signo);

// Set by CliCommandModeIntr when SIGINT arrives; the command-mode reader polls and clears it.
extern volatile sig_atomic_t cliCommandModeInterrupted;
// Installs CliCommandModeIntr for SIGINT (sigaction, no SA_RESTART, so that a blocked read
// returns EINTR).
void CliSetCommandModeIntr(void);
void CliCommandModeIntr(int signo);

}  // extern "C"
