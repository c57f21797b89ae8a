// What every restore program's main module needs (volrestore.cpp, rawrest.cpp): the start-up
// from the options through the hello, the report and console hooks' behaviour, one-field
// messages to the session manager, pre- and post-execution, the data path's opening and end,
// and the exit function's step bookkeeping. C++ helpers of those two modules only.
// Rules: nothing here calls into a program's own modules except RdaExit; the hooks' helpers
// never build in RsmIpcBuffer (a report may come while a message is being built there).
#ifndef DA_RDA_RDAMAIN_H
#define DA_RDA_RDAMAIN_H

#include <stddef.h>
#include <sys/types.h>

#include "cmn/erh.h"
#include "da/dacmn/exitguard.h"

// A packed field copied out of the packer's result buffer, which the next packing reuses.
struct RdaPackedText {
  char text[128];
  explicit RdaPackedText(const char* packed);
};

// Options the library needs, the controller connection on descriptors 0 and 1, the
// library, RsmIpcBuffer, the short version, the hooks, the catalogue's state and the hello.
void RdaStartLibrary(int argc, char** argv, const char* progName, char* shortVersion,
                     size_t versionSize, ErhHook reportHook, ErhHook consoleHook);

// Builds message `number` with `text` as its one field (none when null) in a buffer of its
// own and sends it on the controller connection. The bytes sent, or <= 0.
int RdaSendOneField(int number, const char* text);

// The report hook's behaviour; `traceCounts` traces the report counters after counting.
int RdaReportText(const char* hook, const char* text, bool traceCounts);
// The console hooks' behaviour.
int RdaConsoleText(const char* hook, const char* text);

// Runs the pre-execution command; a failure is reported and ends the program with its result.
void RdaRunPreExec();
// Opens the data path; a failure ends the program with `failureCode`.
void RdaOpenDataPath(int failureCode);

// The code the run ends with: 0 becomes 1 when the block reader found the stream damaged
// (RbmStreamDamaged). Then the post-execution command with BDACC set to that code; the
// code with the command's failure or-ed in.
int RdaExitPostExec(int code);
// Ends the data path and waits for the network child.
void RdaExitDataPath(int code);
// Sends STOP (status 0) or ABORT with the status; a failed send is traced and cleared.
void RdaSendStopOrAbort(int status);
// Decoding, Linux layer, switch, options, transport and RsmIpcBuffer.
void RdaExitLibraries();

#endif  // DA_RDA_RDAMAIN_H
