// Volume backup agent: the process globals of its main program that the shared backup
// code (tree walk, compression, the OES backup plug-in) reads, and the agent's exit
// function. The main program fills the globals from the environment before the library
// starts and sets BdaExit once the filesystem switch is set up.
//
// Rule: BdaExit is null until then; callers that must end the agent call it when it is
// set and end the process themselves otherwise.
#pragma once

#include <stddef.h>

extern "C" {

// The agent's exit function (VolbackupExit once the switch is set up; null before).
// Never returns.
extern void (*BdaExit)(int code);

// KZ2LOCKTEST (a heap copy), or null: with -lock, every locked file is held for 10
// seconds before it is read (a test aid).
extern char* lockTestFile;
// KZ2SKIPSOFTLINKS: symbolic links count as skipped by the selection (default 0).
extern int skipSoftLinks;
// KZ2NOREMOTEWARNINGS: mount points of other file systems are not reported (default 0).
extern int noRemoteWarnings;
// KZ2CHECKCHANGETIME, 0..2 (default 1): 2 = an object whose change time is newer than
// the since time (plus incrDiffTime) is backed up; 1 = the same, but only with -touch and
// without -lock; 0 = change times are not looked at.
extern int checkChangeTime;
// KZ2INCRDIFFTIME minutes as seconds (0 when checkChangeTime is 0; default 0).
extern int incrDiffTime;
// Extended attributes are looked at during the counting pass (default 0).
extern int checkXattrDuringFTW;
// Extended attributes are backed up in the backup pass (default 0).
extern int doProcessXAttr;

// The agent's exit: unlocks the open file, releases the hard-link catalogue, ends the
// data path (a failure there turns a code 0 into 4), runs the post-execution script with
// BDACC set to the code (its non-zero result is or-ed into the code), reports the end,
// tells the session manager the code (message 6 for 0, else 1 with the code), closes the
// controller connection, releases everything the agent holds and ends the process with
// the code. Never returns. It may be called from callbacks and from inside itself: every
// step runs at most once, a nested call goes on with the steps that have not started, and
// a code 0 never hides a failure a nested call brings. A forked child that reaches it
// ends at once (_exit) without touching the agent's connections.
[[noreturn]] void VolbackupExit(int code);

// The whole start-up and run of the agent (its main program): never returns; every path
// ends through VolbackupExit, the option parser's own exits or the library's exit.
[[noreturn]] void VolbackupMain(int argc, char** argv);

// The report hook (ErhSetHooks): a finished report. Controller mode: counted into prof
// by its level (a level that raises the highest so far sends a status at once) and sent
// to the session manager as it is when it is a packed message, else as message 15 with
// the text as its one field (dropped, traced, once that connection is closed). Otherwise
// printed on standard output. Returns 1.
int BdaReportHook(const char* text);
// The console hook: controller mode, message 15 with the text as its one field;
// otherwise the text on standard output. Returns 1.
int BdaTextHook(const char* text);

// Size of the START record's description buffer (1 MiB and its NUL).
enum { VOLBACKUP_DESC_SIZE = 1048577 };

// Start-up step 1: lockTestFile, skipSoftLinks, noRemoteWarnings, checkChangeTime
// (clamped to 0..2) and incrDiffTime (KZ2INCRDIFFTIME minutes as seconds, 0 when
// checkChangeTime is 0) from the environment.
void VolbackupReadEnvironment(void);
// The START record's description from the option record into `buffer` (`size` bytes,
// always ended): "-trees\n" and, with fewer than 20 trees, a "\t\"tree\"\n" line per tree
// that begins with '/'; then "-exclude\n", "-only\n", "-skip\n" for each list that is not
// empty, with a line per entry when it holds fewer than 10. Only whole lines are taken:
// the first line that does not fit ends the text. Returns `buffer`.
char* VolbackupDescription(char* buffer, size_t size);

}  // extern "C"
