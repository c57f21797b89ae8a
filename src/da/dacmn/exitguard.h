// The exit functions' guard (VolbackupExit, RawsaveExit, RdaExit of both restore agents):
// an agent's exit runs in numbered steps, may be entered again from inside a step (a
// callback, a plug-in, a failed send) and never returns. A step is marked started before
// it runs, so that an exit entered from inside it goes on with the next step; the first
// entry's code stands unless it was 0 and a later entry brings a failure.
// Rules: release explicitly in the steps, never by destructors; a child of the agent (the
// network child, a script before its exec) never runs the agent's exit.
#pragma once

#include <sys/types.h>

struct DaExitState {
  bool entered = false;
  bool exiting = false;  // the process exit has been called
  int code = 0;
  int next = 0;  // the first step not yet started
};

// Entry of the exit function `exitName` with `code`: a process other than `agentPid` (when
// that is set) ends at once with _exit(code); a second entry keeps a failure over an earlier
// success and, from the process exit itself, ends with _exit. A first entry with a failure
// reports a termination signal that ended the run, unless that was reported already.
void DaExitEnter(DaExitState& ex, pid_t agentPid, int code, const char* exitName);
// True when `step` has not started yet; it counts as started from now on.
bool DaExitStartStep(DaExitState& ex, int step);
// Ends the process with the code: the library's exit, then the process exit.
[[noreturn]] void DaExitProcess(DaExitState& ex, const char* progName);
