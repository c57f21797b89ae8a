// Raw restore agent rawrestore ("RAWRESTORE"): its main program, the record loop over the
// stream of a raw backup, the data path that decodes and decompresses a section's data and
// assembles it into 65,536-byte blocks for the raw restore manager (rawmgr.h), the report
// and console hooks, the end-of-run section check and the exit function RdaExit, which the
// shared restore modules (options, switch, block reader) call as well.
//
// Rules: once the library runs, every way out goes through RdaExit, which never returns,
// may be called from callbacks and from inside itself, runs each step at most once and
// releases explicitly. Records live in the block reader's buffer until the next read:
// never keep a pointer to one. Data lengths are checked against recSize before use.
#pragma once

#include <stdint.h>

#include "da/rda/rdadec.h"
#include "kz2df/darecfmt.h"

extern "C" {

enum {
  RAWRESTORE_VERSION_MAX = 255,
  RAWRESTORE_EXIT_FAILURE = 1,  // stream aborted, or ended before its end record
  RAWRESTORE_EXIT_FATAL = 4,    // options, start-up, data path, decoding, nothing restored
};

// The record being handled (host order) or null; the same name and meaning as the volume
// restore's (rdaloop.h), defined here for the raw restore program.
extern DaRecordHeader* curRec;
// 1 once the end record was handled or no selected section is still pending.
extern int drCompleted;

// Where the loop takes its records: RbmRead and RdaState (rdabuf.h) unless a test puts a
// stream of its own here. `state` is asked after a null record (STATE_ABORT: aborted).
typedef struct RawRecordSource {
  DaRecordHeader* (*read)(void);
  int (*state)(void);
} RawRecordSource;

extern RawRecordSource rawRecordSource;
extern const RawRecordSource rawRecordSourceDefault;

// Input state of the decompressor: the data record being read and what is left of it.
typedef RdaReadState RawReadState;  // rdadec.h: data records read in pieces

extern RawReadState rawReadState;

// The whole start-up and run of the agent (its main program): never returns.
[[noreturn]] void RawrestoreMain(int argc, char** argv);

// The record loop: 1 when the restore completed (end record, or no section pending); 0
// when the stream ended before (84/111 at level 3). An abort of the data path ends the
// agent (RdaExit (1)); a start record of a backup type other than 1 or 5 ends it with 85/109
// (RdaExit (4)). Unknown record types are skipped with 84/112 at level 0. An error record
// while a section is selected gives 84/121 (path) at level 0 and ends the section as damaged
// (not restored).
int RawDoRestore(void);

// The next record into curRec, after a status when one is due (older than 4 seconds); null
// at the end of the stream. After an abort (state STATE_ABORT): RdaExit (1).
DaRecordHeader* RawNextRecord(void);

// The data records of the selected section from curRec on: decoded in place (a result
// other than 0 ends the agent with it), decompressed through ReadData / WriteBlock when
// compressed by the compressor set up (a failure: 84/1251 at level 3, RdaExit (4); stopped
// on a data or object-end record: 84/118 at level 0 and the section ends), dropped with one
// 84/114 when compressed otherwise, else given to WriteBlock. A record of another object
// ends the section; a data record too short for its header or whose data do not fit in it
// ends it as damaged (rawAsm.incomplete: not restored). In preview nothing is written. Returns with
// curRec on the first record that is not one of them (null at the end of the stream).
void ObjDataRec(void);

// Input callback of DcDecompress: at most `maximum` bytes of the section's data; 0 at its
// end (an object-end, error or any other record that is not data, a record of another
// object — which ends the section —, a damaged data record — which ends it as damaged —
// or the end of the stream). Null records are passed.
int ReadData(char* buffer, int maximum);

// Output callback of DcDecompress and the writer of plain data: takes all `length` bytes
// into the assembly buffer, handing every full block to the manager (make_restore), and
// returns `length` (the decompressor takes fewer as a request to hand the rest again, and 0
// as a failure). Without a selected section the data are dropped. Data beyond the section's
// backed-up size are dropped (84/120 once, level 2).
int WriteBlock(const char* buffer, int length);

// The end-of-run section check: restore type 2: `code`. Each section still pending or failed
// gives 85/148 (85/149 in preview without -verify) at level 1. A section restored: `code`;
// else 84/140 at level 3 and 4, in preview with -verify `code`, in preview 84/141 and 4.
int CheckRestSect(int code);

// The process exit: -post_exec (BDACC=code; a non-zero result r gives 84/181 and code |= r);
// status := CheckRestSect; -profile summary 84/137 when 0; 85/132 or 85/133; the selected
// device closed; the data path ended (RbmExit (status)); in controller mode a status and
// message 6 (status 0) or 1 with the status, the connection closed; DcExit, DeExit,
// IpcExit, CmnExit; the process ends with the status. A forked child ends at once.
[[noreturn]] void RdaExit(int code);

// Report hook (ErhSetHooks): controller mode: counted (RdaProfCountReport) and sent as it
// is; otherwise printed. Console hook: message 15 with the text, or the console. 1.
int RawReportHook(const char* text);
int RawConsoleHook(const char* text);

}  // extern "C"
