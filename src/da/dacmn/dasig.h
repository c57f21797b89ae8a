// Termination signals in the agents (SIGINT, SIGTERM, SIGHUP; cmn/cmnsig.h). An agent
// installs the recording handler at its start (DaInstallTermSignals); every place where it
// waits for a peer or works through objects asks DaTermSignalAbort, which reports the
// signal once, as the cause of the abort, and says whether the run must now end as on an
// abort from the session manager. Called by the agents' mains, the buffer managers, the
// identification exchange, the tree walk and the record loops (C++ linkage).
#pragma once

#include <stddef.h>

// Installs the handler (a failure is traced: the signals then end the process as before).
void DaInstallTermSignals(void);

// True when a termination signal has arrived; the first call that finds it reports it for
// `function` (critical, plain text naming the signal) so that the session manager or the
// terminal learns why the run ends.
bool DaTermSignalAbort(const char* function);

// The text that tells a received termination signal ("Signal SIGTERM (15) received: the
// session is aborted.", no line end) in `text` of `size` bytes; false, and "" in text, when
// none has arrived. For an agent whose session manager learns the cause in a message of its
// own (dirbrowse's end message) rather than in a report.
bool DaTermSignalText(char* text, size_t size);
