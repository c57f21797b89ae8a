// Filesystem browse agent (program dirbrowse): answers the session manager's directory
// listing requests (1812) for one mounted file system with listing chunks (1813) and an
// end message (5) that carries the request's error, if any.
//
// Rules: the agent is single-threaded and serves one request at a time. Errors of a
// request never leave through the report hooks (reportHook sends nothing): they are marked
// in the error context and travel in message 5. FsBrExit is the only way out once the
// library runs; the OES browse plug-in calls it too.
//
// OES volumes: when the mount point is an OES volume (da/dacmn/oeshost.h), the agent hosts
// the OES browse plug-in libnwbrowse.so and lists through it, in the plug-in's calling
// order: NetWareInit; FsBrSysInit, then NetWareApiInit; FsListOESDir per request (each listing
// sets SMS up for its directory); NWSmsOptExit in FsBrExit. A plug-in that cannot be
// loaded, bound or initialised ends the start-up like a mount point that fails its check:
// message 5 with 1307 (the loader's text) or 1300, exit code 1. The target service checks
// the volume, not the agent. The plug-in is built with this header too: FSBR_OES_STAMP is the
// stamp it exports and the one the agent expects (da/dacmn/oeshost.h).
#pragma once

#include <stddef.h>

#include "da/bda/bdaopt.h"
#include "da/bda/bdasw.h"
#include "da/dacmn/objstat.h"
#include "da/dacmn/oeshost.h"
#include "netware/nwsmsres.h"

// The agent's records that the browse plug-in shares: its switch, option record, object
// and current-object records, SysVolume and statInfo.
// clang-format off
#define FSBR_OES_SHARED_RECORDS(X) \
  X(BdaFsSwitch) \
  X(BdaOptions) \
  X(BdaObjStat) \
  X(BdaSysFile) \
  X(BdaSysVolume) \
  X(SmsStatInfo)
// clang-format on
#define FSBR_OES_STAMP OES_PLUGIN_STAMP_OF(OES_PLUGIN_BROWSE, FSBR_OES_SHARED_RECORDS)

extern "C" {

enum {
  FSBR_PATH_MAX = 1023,         // longest request path and entry path (characters)
  FSBR_IPC_BUFSIZE = 102400,    // the listing buffer (ConIpcBuffer, maIpcBuffer)
  FSBR_LIST_ENTRY_FIELDS = 10,  // fields of one FsListEntry
};

// Messages of the browse conversation (the first field of each; numbers of DaMessageId,
// da/dacmn/dacmn.h):
//   MSG_HELLO         agent -> SM: "DIRBROWSE", short version
//   MSG_BROWSE_DONE   agent -> SM: end of a request or start-up failure: ErhPackMsg fields
//   MSG_LISTEN        agent -> SM: "%d" 0, ready for requests
//   MSG_BROWSE_LIST   SM -> agent: list the directory of the one field
//   MSG_BROWSE_CHUNK  agent -> SM: FsListEntry groups

// One entry of a chunk, appended with FSBR_LIST_ENTRY_FORMAT: base name, object id, type,
// uid, gid, mode, size low 32 bits, size high 32 bits, modification time, flags (the
// BdaObjStat values).
#define FSBR_LIST_ENTRY_FORMAT "%s%d%d%d%d%d%u%u%d%d"

// Error codes marked for message 5 (level; the mark's function field carries the text).
enum {
  FSBR_ERR_BUFFER = 1007,          // 2: "FsListDir: buffer"
  FSBR_ERR_INVALID_MPOINT = 1301,  // 2: "FsBrowse: invalid mpoint"
  FSBR_ERR_NOT_ON_MPOINT = 1302,   // 1: "FsListDir: dir not on mpoint", "... invalid directory"
  FSBR_ERR_NO_FILES = 1303,        // 4: "FsListDir: no files"
  FSBR_ERR_NFS = 1304,             // 1: "FsListDir: NFS"
  FSBR_ERR_CANNOT_READ = 1305,     // 1: "FsListDir: cannot read dir"
  FSBR_ERR_NOT_DIRECTORY = 1306,   // 1: "FsListDir: not directory"
  FSBR_ERR_OES_PLUGIN = 1307,      // 2: the loader's text (the OES plug-in cannot be used)
  FSBR_ERR_OES_SETUP = 1300,       // 2: "FsBrowse: OES plug-in not initialized"
  // 3: the browse ends as an abort (the number of 80/1026): "FsBrowse: " and the cause,
  // the session manager's abort or a termination signal.
  FSBR_ERR_ABORTED = 1026,
};

// Exit codes of dirbrowse.
enum {
  FSBR_EXIT_MPOINT = 1,  // the mount point failed the volume check
  FSBR_EXIT_ABORT = 1,   // an abort: the session manager's, or a termination signal
  FSBR_EXIT_PEER = 2,    // IPC wait or send error, or the session manager closed
  FSBR_EXIT_IPC = 3,     // attach, receive or parse error
};

// The listing buffer (FSBR_IPC_BUFSIZE bytes; the same buffer as maIpcBuffer), for the OES
// browse plug-in. Null until the main program has allocated it and after FsBrExit.
extern char* ConIpcBuffer;

// The whole agent: start-up, then requests until the connection ends. Never returns.
[[noreturn]] void DirbrowseMain(int argc, char** argv);

// Sets the mount point the agent browses: a path (owned by the caller, kept until the
// next call), or null for "/" with browsing from the root.
void FsBrSetMountPoint(const char* mountPoint);
// The mount point, and 1 when browsing from the root (no -browse).
const char* FsBrMountPoint(void);
int FsBrFromRoot(void);

// One received message of `length` bytes in `text` (walked only within them): a list
// request is answered (FsListDir with the path field, cleaned), any other number is
// ignored. 0; FSBR_HANDLED_ABORT for the session manager's abort (the caller ends the
// agent as an abort); -1 when the text is no well-formed message (the caller ends with 3).
enum { FSBR_HANDLED_ABORT = 1 };
int FsBrHandleMessage(char* text, size_t length);

// One listing request: the entries of directory `path` in 1813 chunks (every entry whole
// in one chunk), then message 5 with the request's error (none, or a code above), sent
// on the controller connection (DaConIpcHandle). A path that does not begin with the
// mount point, holds a ".." component or is longer than FSBR_PATH_MAX is refused (1302);
// an entry whose full path would be longer is left out. A send failure ends the agent
// (FsBrExit(2)).
void FsListDir(const char* path);

// The chunk writer of a listing, for FsListDir and the OES browse plug-in's FsListOESDir:
// the entries of one request go into 1813 messages built in the listing buffer, each entry
// whole in one chunk; one listing at a time.
// Starts the listing's first chunk: 1, or 0 when it cannot be started (nothing marked).
int FsBrChunkStart(void);
// Adds the entry of `obj` named `baseName` (FSBR_LIST_ENTRY_FORMAT); a full chunk is sent
// first, and a send failure ends the agent (FsBrExit(2)). 1, or 0 with 1007 marked
// ("FsListDir: buffer") when the entry fits no fresh chunk.
int FsBrChunkAdd(const BdaObjStat* obj, const char* baseName);
// Sends the current chunk when it holds entries (a send failure ends the agent); the number
// of chunks the listing has sent.
int FsBrChunkFlush(void);
// Ends the listing: releases its chunk (entries not flushed are dropped).
void FsBrChunkEnd(void);
// Message 5 with the error context's fields (the error is cleared): 1 when it left, 0 when
// it could not be built or sent.
int FsBrSendDone(void);
// 1 when `path` holds a ".." component (such a path may name a directory outside the mount
// point its text begins with), else 0.
int FsBrHasParentComponent(const char* path);

// Ends the agent with `code`: frees the options, closes the controller connection,
// releases the library. Never returns; a nested call ends the process at once.
[[noreturn]] void FsBrExit(int code);

// Report and console hook: sends nothing (errors travel in message 5); returns 0.
int reportHook(const char* text);

}  // extern "C"
