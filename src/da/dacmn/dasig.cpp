// Termination signals in the agents (see dasig.h): the handler of cmn/cmnsig.h installed
// at an agent's start, and the one report of a signal that ends a run.
// Rules: the report is made in the agent's own code, never in the handler; it is made once
// whichever wait or loop notices the signal first.
#include "da/dacmn/dasig.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "cmn/cmnsig.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"

CMN_SOURCE_ID("da/dacmn/dasig.cpp");

namespace {

constexpr int kTrace = 1;

bool reported = false;

}  // namespace

void DaInstallTermSignals(void) {
  if (CmnInstallTermSignals() != 0)
    DBG_PLAIN(kTrace, "the handler of termination signals cannot be installed (errno %d)", errno);
}

bool DaTermSignalText(char* text, size_t size) {
  const int sig = CmnTermSignalPending();
  if (size > 0) text[0] = '\0';
  if (sig == 0) return false;
  if (size > 0)
    snprintf(text, size, "Signal %s (%d) received: the session is aborted.", CmnTermSignalName(sig),
             sig);
  return true;
}

bool DaTermSignalAbort(const char* function) {
  const int sig = CmnTermSignalPending();
  if (sig == 0) return false;
  if (!reported) {
    reported = true;
    DBG_PLAIN(kTrace, "[%s] termination signal %d received: the run is aborted", function, sig);
    char text[160];
    DaTermSignalText(text, sizeof text - 1);
    strcat(text, "\n");
    ERH_FULL_REPORT(function, ERH_LEVEL_CRITICAL, text);
  }
  return true;
}
