// Restore block reader: the restore side's data path from the media agent, the reading
// twin of the backup buffer manager (da/dacmn/bdabuf.h). RbmInit opens the path (directly
// to a media agent on this host, or through the forked restore network child for a
// remote one or the file mode), attaches the System V ring in which the peer puts filled
// blocks, and takes the first block; RbmRead checks each block and record header and
// hands out one record at a time, in place in shared memory, acknowledging each consumed
// buffer; RbmExit ends the path with STOP or ABORT. While it waits it watches the
// session-manager connection for abort and resume. State: RdaPtd (registry slot 10) and
// the transport context DacmnPtd. Used by the volume and the raw restore agents.
//
// Rules: nothing the peer sends reaches an assertion. The geometry (key, size, section,
// bufNum, bufSize, bufOffset) is checked against the segment before anything is attached
// (80/1032; buffer i lies at the segment's start + i x bufSize, the section is kept only);
// announced buffer ids must be in the ring and with the peer, not queued or held
// (80/1032); a block's used length must lie within the block, and every record's recSize
// must be at least its header and its type's fixed part and end inside the used length
// (80/1111) before the record is converted or handed out. A peer that has no more blocks
// for a stream that needs more (the child's file mode at the end of its file: MSG_STOP)
// fails the read (80/1029). A failing check during RbmInit makes it return 0 (the agent
// ends with 4); while reading, RbmRead returns null (the record loop reports 84/111 and
// the agent ends with 1). A record stays valid only until the next RbmRead or RbmExit.
#pragma once

#include <stdint.h>

#include "cmn/que.h"
#include "da/dacmn/bdabuf.h"  // STATE_RUN, STATE_STOP, STATE_ABORT (same meanings here)
#include "kz2df/darecfmt.h"

extern "C" {

// RbmEventLoop modes beyond STATE_RUN and STATE_STOP, and its resume result.
enum {
  RBM_MODE_OPEN = 0,         // waiting for the network child's MSG_LISTEN
  RBM_MODE_REOPEN = 4,       // RbmReset: waiting for MSG_LISTEN again
  RBM_MODE_RESUME_WAIT = 5,  // RbmReset: waiting for the session manager's MSG_RESUME
  RBM_STATE_RESUME = 4,      // result: MSG_RESUME arrived
};

enum {
  RBM_FIRST_RECORD = 64,          // blkIndex after a block is taken (past its header)
  RBM_INDEX_UNSET = 0xFFFFFFFFu,  // blkIndex after (re)initialisation
  RBM_MAX_BUFNUM = 1024,          // buffers a ring may have (the child's rings: 256)
  RBM_NET_RING_SLOTS = 256,
};

// The reader's context: block "RdaPtd" in registry slot 10 (CMN_CTX_RDA), static storage,
// created zero-filled.
typedef struct RdaPtd {
  int32_t shmemKey;         // System V key of the ring segment
  int32_t shmemSize;        // size of the segment
  int32_t shmemSection;     // section of the segment (received, kept)
  void* shmemBasePtr;       // where the segment is attached; null before
  int32_t bufID;            // buffer currently held
  int32_t bufNum;           // buffers in the ring
  char* bufPtr;             // start of the held buffer: shmemBasePtr + bufSize x bufID
  int32_t bufSize;          // size of one buffer
  int32_t bufOffset;        // offset of the block inside a buffer (used rounded up to 8)
  QueRing readyQueue;       // ids of filled buffers announced and not yet taken; capacity bufNum
  char* blkPtr;             // block header of the held buffer; null when none is held
  int32_t blkSize;          // bufSize minus the rounded bufOffset
  uint32_t blkIndex;        // offset of the next record from blkPtr
  uint32_t blkSeqExpected;  // block sequence number expected next; 0 = none seen yet
  uint32_t blkUsed;         // used length of the held block, header included
  uint32_t recSeqExpected;  // record sequence number expected next; 0 = none seen yet
  int32_t state;            // last RbmEventLoop result
  DaRecordHeader* recPtr;   // the record last handed out
} RdaPtd;

// The process's RdaPtd, created on first use (null only without a master context).
RdaPtd* RdaGetPtd(void);

// Opens the data path: nonzero with the first block held, 0 on failure (reported at
// level 3). Arguments: the five start-up values of the agent's CmnInit after the program
// name, in the order name, debug ranges, debug suffix, debug select, report level (handed
// to the network child); the controller-mode flag, the session-manager handle and its
// 102,400-byte buffer; the DA id; the media agent's host (at most 64 characters kept) and
// port; the file of the file mode (null: none; at most 1023 characters kept); the network
// load as the two 32-bit halves of a double (DaSplitNetLoad, netchild.h). A non-empty host
// that is local (IpcIPIsLocal) is read directly unless KZ2RDANET says otherwise; an empty
// host goes through the child (its file mode when the port is -1).
int RbmInit(const char* name, const char* dbgRanges, const char* dbgPostfix, const char* dbgSelect,
            int reportLevel, int mode, int smHandle, char* smBuffer, int daId, const char* maHost,
            int maPort, const char* filePath, int32_t loadWord1, int32_t loadWord2);
// The next record (host order, checked), or null at abort (state STATE_ABORT) or failure
// (reported). A repeated block (sequence one below) or record is acknowledged and skipped
// (80/1104, 80/1107 at level 0); a broken block sequence or a block or record version
// above 1001 / 1002 fails (80/1104, 80/1106 at level 3); a record sequence gap is reported
// (80/1107 at level 2) and the record delivered.
DaRecordHeader* RbmRead(void);
// Ends the data path: the held block acknowledged (a failed acknowledgement turns STOP into
// ABORT), ABORT when `code` is not 0, else STOP (through the child: its confirmation
// awaited), the segment detached, the pipes closed or the connection shut and closed
// (IpcShutdownAndCloseConnection: the media agent gets the stop before the end), the queue
// freed.
// 1 when an ABORT was sent, the child confirmed the STOP, or there was nothing to close;
// 0 otherwise. Safe to call more than once.
int RbmExit(int code);
// The state field (STATE_ABORT after an abort).
int RdaState(void);
// 1 once the reader found the stream damaged, whether it read on (a header with a wrong
// magic cookie, a record sequence gap) or failed (a wrong version, a broken block
// sequence, a record or used length that does not fit); repeats are not damage. Cleared
// by RbmInit. A run that reads a damaged stream does not end with 0 (rdamain.h).
int RbmStreamDamaged(void);
// A record the reader handed out whole was found damaged by what reads it (the record
// loop): the stream counts as damaged (RbmStreamDamaged).
void RbmNoteDamaged(void);
// Reopens the data path on the same connection (MSG_CLOSE, message 41 to the session
// manager and its MSG_RESUME, MSG_OPEN, new geometry): RbmGetBlock's result, or 0.
int RbmReset(void);

// Steps, exported for tests.
// Takes the oldest ready buffer (waiting in STATE_RUN when none is): 1 taken, -1 taken but
// to be skipped (a repeated block), 0 failure or abort.
int RbmGetBlock(void);
// Acknowledges the held buffer (MSG_DATA "%d%d": DA id, buffer id); blkPtr := null. 1 when
// the send succeeded, else 0.
int RbmPutBlock(void);
// Waits for peer messages in `mode` (RBM_MODE_OPEN, STATE_RUN, STATE_STOP,
// RBM_MODE_REOPEN, RBM_MODE_RESUME_WAIT): STATE_RUN, STATE_STOP, STATE_ABORT or
// RBM_STATE_RESUME. In STATE_RUN it blocks only while no buffer is ready.
int RbmEventLoop(int mode);
// The held block's used length (header in host order), 0 to skip it, -1 to fail.
int RbmCheckDAblk(DaBlockHeader* block);
// The record's recSize, 0 to skip the rest of the block, -1 to fail. `avail` is what is
// left of the block's used length from the record on: a recSize below 32 or above it
// fails (80/1111).
int RbmCheckDArec(DaRecordHeader* record, uint32_t avail);

}  // extern "C"
