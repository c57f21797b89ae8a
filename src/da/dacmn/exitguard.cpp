// The exit functions' guard (see exitguard.h): entry, steps and the process exit shared by
// the backup and restore agents' exit functions.
#include "da/dacmn/exitguard.h"

#include <unistd.h>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "da/dacmn/dasig.h"

CMN_SOURCE_ID("da/dacmn/exitguard.cpp");

namespace {
constexpr int kTrace = 1;  // exit steps
}  // namespace

void DaExitEnter(DaExitState& ex, pid_t agentPid, int code, const char* exitName) {
  // A child of the agent (the network child, a script before its exec) never runs the
  // agent's exit: it would speak on the agent's connections.
  if (agentPid != 0 && getpid() != agentPid) _exit(code);
  if (!ex.entered) {
    ex.entered = true;
    ex.code = code;
    // A run that a termination signal ended says so, whichever step noticed it.
    if (code != 0) DaTermSignalAbort(exitName);
  } else {
    DBG_PLAIN(kTrace, "%s entered again with %d (code so far %d)", exitName, code, ex.code);
    if (ex.code == 0) ex.code = code;  // a failure is never hidden by an earlier success
    if (ex.exiting) _exit(ex.code);    // from the process exit itself
  }
  DBG_PLAIN(kTrace, "%s: code=%d", exitName, ex.code);
}

bool DaExitStartStep(DaExitState& ex, int step) {
  if (ex.next > step) return false;
  ex.next = step + 1;
  return true;
}

void DaExitProcess(DaExitState& ex, const char* progName) {
  DBG_PLAIN(kTrace, "%s: will exit with exit code %d", progName, ex.code);
  ex.exiting = true;
  CmnExit();
  CmnExitProcess(ex.code);
}
