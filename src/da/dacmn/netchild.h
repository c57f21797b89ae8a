// Creating and ending an agent's network child; running pre- and post-execution commands.
//
// When the media agent runs on another host (or in file mode) the backup buffer manager
// and the restore block reader fork a network child that relays blocks between the
// shared-memory ring and the media agent; the agent talks to it over a pipe pair whose
// handle is DacmnPtd.maIpcHandle (in the parent: the connection to the child; in the
// child: the connection to the parent). The child re-initialises the library under its
// own program name ("BDA-NET" / "RDA-NET"), runs its main loop and ends only through
// BdaNetExit / RdaNetExit: it never returns into the agent's code.
#pragma once

#include <stdint.h>

extern "C" {

// Program names the network children give themselves.
#define DA_BDANET_PROGNAME "BDA-NET"
#define DA_RDANET_PROGNAME "RDA-NET"

// Exit codes of a network child.
enum {
  DA_NET_EXIT_STOPPED = 0,  // the agent's stop was passed on and confirmed
  DA_NET_EXIT_ABORT = 1,    // abort from the agent or the media agent; reconnection gave up
  DA_NET_EXIT_CONNECT = 2,  // media agent unreachable or silent; segment or file failure
  DA_NET_EXIT_IPC = 3,      // IPC, protocol and message failures
};

// The body of a network child: never returns (ends through BdaNetExit / RdaNetExit).
typedef void (*DaNetChildMain)(void);

// Forks a network child that runs `childMain` under the program name `progName`. The five
// start-up values are the agent's own for CmnInit (after the program name), handed on to
// the child. 1 in the parent when the child runs (DacmnPtd.maIpcHandle is its pipe
// handle), 0 on failure (reported with 80/1010 or 80/1011; no child is left). stdio is
// flushed before the fork; SIGCHLD is set to its default so that the agent can collect the
// child's exit status when it ends its data path (DaEndNetChild).
// The child never outlives its agent: it ignores SIGINT and SIGHUP (a terminal's signals
// reach the agent, which ends its child) and SIGTERM while the agent lives, and asks the
// system for SIGTERM when the agent dies (PR_SET_PDEATHSIG; an agent already gone by then
// ends it at once); that SIGTERM ends it wherever it is, also blocked in a write, after it
// removed the segment it made (DaNetChildOwnsSegment).
int DaCreateNetChild(const char* progName, DaNetChildMain childMain, const char* id,
                     const char* debugPostfix, const char* debugRanges, const char* debugSelect,
                     int reportLevel);

// In a network child: the System V segment it made (its id), removed by the child's end
// when its agent is gone (see DaCreateNetChild); -1 when it holds none of its own. Called
// once the segment exists and again, with -1, before the child frees it.
void DaNetChildOwnsSegment(int shmId);

// The network load (-load) travels to the child in DacmnPtd.childWord1 and childWord2: the
// bit pattern of the double, word 1 its low 32 bits, word 2 its high 32 bits.
void DaSplitNetLoad(double load, int32_t* word1, int32_t* word2);
double DaJoinNetLoad(int32_t word1, int32_t word2);

// Process id of the network child this process created last and has not collected yet; 0
// before the first and once DaEndNetChild collected it.
int DaGetNetChildPid(void);
// Ends the network child's life as seen from the agent, whose pipe ends are closed (or
// about to be: the child leaves when it sees their end): waits up to `graceMs` for the
// child to end, ends it (SIGKILL) when it has not, and collects it. Its exit code, 128 +
// the signal that ended it, or -1 when there is no child to collect. Never leaves the
// child behind, and never waits longer than `graceMs` and the moment the kill takes.
int DaEndNetChild(int graceMs);
// The exit path's last word on a network child still there (DaEndNetChild with a grace
// of DA_NET_CHILD_GRACE_MS): it frees its shared-memory segment once it sees its pipes
// closed, so an agent that ended its data path lets it go first. `caller` names the exit
// function in the trace of a child that had to be ended.
void DaWaitForNetChild(const char* caller);

enum {
  // How long an agent that aborts or fails waits for its network child to end before it
  // ends it: the final message reaches the session manager within a second.
  DA_NET_CHILD_GRACE_MS = 400,
  // How long a child that confirmed the stop may take to end (its own clean-up).
  DA_NET_CHILD_STOPPED_MS = 10000,
};

// The backup side's child ("BDA-NET", NetMain). 1 in the parent, 0 on failure.
int KZ2_CreateBDANetIO(const char* id, const char* debugPostfix, const char* debugRanges,
                       const char* debugSelect, int reportLevel);
// The restore side's child ("RDA-NET", RNetMain): DaCreateNetChild with RNetMain; defined
// beside RNetMain in the restore child's module.
int KZ2_CreateRDANetIO(const char* id, const char* debugPostfix, const char* debugRanges,
                       const char* debugSelect, int reportLevel);

// The parent closes its pipe ends (IpcClosePipes (maIpcHandle)); the child sees
// end-of-file. Result of IpcClosePipes; maIpcHandle is -1 afterwards.
int KZ2_ShutdownBDANetIO(void);
int KZ2_ShutdownRDANetIO(void);

// The network child's only way out: closes the pipe handle, ends the IPC library and the
// common library and ends the process with `status` (_exit: no exit routines or stdio
// buffers of the agent run twice). Never returns.
[[noreturn]] void BdaNetExit(int status);
[[noreturn]] void RdaNetExit(int status);

// Environment read by DaRunScript.
enum {
  DA_SCRIPT_TIMEOUT_DEFAULT = 86400,  // KZ2SCRIPTTIMEOUT: seconds a command may run
  DA_SCRIPT_REFUSED = 7,              // result when the restricted mode refuses a command
};

// Runs a pre- or post-execution command: split into an argument vector (quotes honoured)
// and run with the script runner, never through a shell. seconds < 1: KZ2SCRIPTTIMEOUT,
// else 86400. KZ2OEXECOFF: 0 commands run; 2 only a bare program name from the helper
// directory with no shell metacharacter; any other value no command runs (80/48 and a line
// in "inet.log"). The program checked is the program run: a bare name from the helper
// directory, an absolute path as it is, a relative path from the working directory.
// Result: the command's exit code; 0 when commands are switched off; 7 when the restricted
// mode refuses the command (80/49 and the "inet.log" line); -1 when the program is not
// found (61/3005). A command that does not end with an exit code of its own (not started,
// killed, past its time-out) gives the runner's status when it is not 0, else -1: never 0.
int DaRunScript(const char* command, int seconds);

}  // extern "C"
