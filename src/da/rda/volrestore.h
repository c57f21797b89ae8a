// Volume restore agent volrestore ("VOLRESTORE"): its main program, the hooks through
// which every report and console text leaves the process, the end-of-run tree report, the
// process globals of the main program, and the exit function RdaExit that every fatal
// path (and the OES restore plug-in) calls.
//
// Shared restore modules (options, switch, status, decoding, block reader) call RdaExit
// and use RsmIpcHandle / RsmIpcBuffer (rdaopt.h); every restore program defines its own
// RdaExit with this declaration (the raw restore agent in its own main module).
// Rule: RdaExit never returns, may be called from callbacks, from the plug-in and from
// inside itself; every step runs at most once and releases explicitly.
#pragma once

#include <grp.h>
#include <pwd.h>

extern "C" {

enum {
  VOLRESTORE_EXIT_PAUSE = 7,  // seconds before the final message (KZ2RDAEXITPAUSE for tests)
  VOLRESTORE_VERSION_MAX = 255,
};

// The user on whose behalf objects are restored (KZ2RUID, else the effective uid) and
// its group: copies owned by the main program (so later look-ups cannot overwrite them),
// null before start-up step 9 (proc_grp also when the group has no entry).
extern struct passwd* proc_uid;
extern struct group* proc_grp;
// 1 (default; KZ2SOL9EXTATTR): extended attributes of the stream are restored.
extern int doProcessXAttr;
// KZ2NOOVERWRITE_TRAVERSEDIROBJ (default 0): read by the no-overwrite rules.
extern int traverseDirObj;

// Data the OES restore plug-in resolves from its Linux host (set by the plug-in; defined
// here, null at start). The host data every plug-in resolves is oeshost.cpp's.
extern char* SysRestVolume;  // copy of -volume, set by the plug-in's NetWareInit

// The process exit: code 0 applies the pending directory attributes; the post-execution
// script (BDACC=code; a non-zero result r gives 84/181 and code |= r); CheckRestTrees;
// everything the restore holds released; -profile summary; 84/132 or 84/133; RbmExit when
// a data path exists; in controller mode a status, the pause, message 6 (code 0) or 1
// with the code, KZ2VOLBACKUPSLEEPBEFORECLOSE seconds, the connection closed; an open
// SysFile closed; DcExit, DeExit, OptFreeAll, IpcExit, CmnExit; CmnExitProcess (code).
// A forked child that reaches it ends at once (_exit) without touching the connections.
[[noreturn]] void RdaExit(int code);

// The whole start-up and run of the agent (its main program): never returns.
[[noreturn]] void VolrestoreMain(int argc, char** argv);

// Report hook (ErhSetHooks): controller mode: counted into prof (RdaProfCountReport) and
// sent as it is (a packed message; any other text as message 15 with the text as its one
// field); otherwise printed (PrintPackedMessage). Returns 1.
int reportHook(const char* text);
// Console hooks with identical behaviour: controller mode message 15 with the text as its
// one field, otherwise ConPrint. consoleHook is installed by the main program;
// DBconsoleHook only while CheckRestTrees reports.
int consoleHook(const char* text);
int DBconsoleHook(const char* text);

// The end-of-run tree report: when something was restored, every tree whose pending is
// not 0 is reported (84/142, or 84/143 in preview, at level 1 before the first; 84/144
// (tree path without its final "/") at level -1) through DBconsoleHook; when nothing was
// restored 84/140 (84/141 in preview without -verify) at level 0. Returns the code
// unchanged.
int CheckRestTrees(int code);

// Start-up, after SysInit: the output root of every tree (-into + the tree's path, the -as
// path or the tree's path; "/" without trees) and every -into directory are resolved once
// and held for the whole run (PosixHoldDirectory, rdaposix.h), so that nothing resolves
// them by name again. An -into path that names something other than a directory (a
// component that is none, a link in a loop or to nothing) is reported (84/13 (path, error
// text) at level 3) and ends the agent with RdaExit (4) before anything is read.
void RdaHoldOutputRoots(void);

// SysInit and SysExit: rdasw.h.

}  // extern "C"
