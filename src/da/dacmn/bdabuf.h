// Backup block buffer manager: the backup side's data path to the media agent.
//
// BmInit opens the path (straight to a media agent on this host, or through the forked
// network child for a remote one or the file mode), attaches the System V ring of
// buffers and takes the first block. Writers ask for room in the current block (BmAlloc),
// build their record there in place and commit it (BmWrite); a full block gets its block
// header and is announced to the peer by its buffer number, and a buffer comes back into
// the free queue when the peer acknowledges it. While every buffer is out, the manager
// waits for acknowledgements and watches the session-manager connection for abort and
// stop. State: BdaPtd (registry slot 11) and the transport context DacmnPtd.
#pragma once

#include <stdint.h>

#include "cmn/que.h"
#include "parse/avec.h"

extern "C" {

// Modes of BmEventLoop, and its results (STATE_RUN: run on, STATE_STOP: stop,
// STATE_ABORT: abort).
enum BmEventState {
  STATE_INIT = 0,     // waiting for the network child's MSG_LISTEN
  STATE_RUN = 1,      // writing: drain acknowledgements, block while no buffer is free
  STATE_STOP = 2,     // waiting for a stop
  STATE_ABORT = 3,    // result only
  STATE_DISCONN = 4,  // the data connection is gone; waiting for the session manager's stop
};

enum {
  // Geometry limits. A direct media agent may announce up to BM_MAX_BUFNUM buffers; the
  // network child keeps buffer ids in rings of BM_MAX_BUFNUM_NETIO slots.
  BM_MAX_BUFNUM = 1024,
  BM_MAX_BUFNUM_NETIO = 64,
  BM_SEND_THRESHOLD = 32,  // a block is sent as soon as fewer bytes than this are left
};

// The manager's context: block "BdaPtd" in registry slot 11 (CMN_CTX_BDA), static
// storage, created zero-filled with abortUnknownHandle 1.
typedef struct BdaPtd {
  int32_t abortUnknownHandle;  // 1: an event on an unknown handle aborts the event loop
  int32_t shmemKey;            // System V key of the ring segment
  int32_t shmemSize;           // size of the segment
  int32_t shmemSection;        // section of the segment that belongs to this agent
  void* shmemBasePtr;          // where the segment is attached; null before
  int32_t bufID;               // buffer currently held
  int32_t bufNum;              // buffers per section
  char* bufPtr;                // start of the held buffer
  int32_t bufSize;             // size of one buffer
  int32_t bufOffset;           // offset of the block inside a buffer (used rounded up to 8)
  QueRing freeBufQue;          // ids of the buffers free for filling, capacity bufNum
  char* blkPtr;                // block of the held buffer; null when no block is held
  uint32_t blkSize;            // bufSize minus the rounded bufOffset
  uint32_t blkIndex;           // next free byte from blkPtr; 64 in a fresh block
  uint32_t blkSeqNo;           // number of the next block to be sent, from 0
  int32_t eventHandle;         // handle of the last event the event loop saw
  int32_t noMemcpy;            // 1 while the held block is one handed in by BmAllocShm
  uint32_t shmTag;             // the tag given to BmAllocShm, sent with its block
  uint32_t recSeqNo;           // record sequence counter of the stream
} BdaPtd;

// The process's BdaPtd, created on first use (null only without a master context).
BdaPtd* BdaGetPtd(void);

// Opens the data path; 1 with the first block held, 0 on failure (reported at level 3;
// the caller ends the agent). Arguments, in order: the five start-up values of the
// network child's common library (name, debug ranges, debug suffix, debug select, report
// level), the run-by-session-manager flag, the session-manager handle and its
// 102,400-byte buffer, the DA id, the media agent's host (at most 64 characters kept) and
// port, the file of the file mode (null: none), the network load for the child as the two
// 32-bit halves of a double (DaSplitNetLoad, netchild.h), the name and second text of the no-copy
// open (null: none), and extra open items (null or empty: none), each a NUL-ended text.
// An empty host runs the network child in file mode. A geometry that does not fit its
// segment is refused (80/1032) before anything is attached.
int BmInit(const char* name, const char* dbgRanges, const char* dbgPostfix, const char* dbgSelect,
           int reportLevel, int mode, int smHandle, char* smBuffer, int daId, const char* maHost,
           int maPort, const char* filePath, int32_t loadWord1, int32_t loadWord2,
           const char* noCopyName, const char* noCopyText, const IVec* openItems);

// Room for a record in the current block: at least `minimum` (<= wanted) bytes, at most
// `wanted`; the room's size goes to *granted. A block without enough room is sent first.
// Null when no block is held, when the record can never fit a block (80/1005) or when no
// next block can be had (reported).
void* BmAlloc(uint32_t wanted, uint32_t minimum, uint32_t* granted);
// Commits `length` bytes at the room last granted (the record in host order, recSize
// at most `length`): converts the record to network order and advances the block; sends
// the block when fewer than 32 bytes are left. 1, or 0 when no block is held or the next
// block cannot be had. Never touch the record again after this call.
int BmWrite(uint32_t length);
// The record rooms of the free buffers that BmGetBlock hands out next, for a writer that
// fills the rest of the held block and the blocks after it with one read: up to `count`
// addresses (each just behind its block header) go to rooms[], their common size (blkSize
// - 64) to *roomSize. At most half of the ring less the held block (the child keeps the
// other half to work on), none when no block is held or the held block is a caller's own
// (BmAllocShm). Returns how many. Each room stays free until the block before
// it is full and committed; BmAlloc then returns exactly that room, and the writer commits
// the record it built there ahead of time. Nothing but this writer touches them meanwhile.
uint32_t BmPeekRooms(void** rooms, uint32_t count, uint32_t* roomSize);
// Full blocks are announced to the peer at once, each on its own. A writer that commits
// the blocks one read filled (the rooms of BmPeekRooms), back to back and with nothing else
// done in between, may hold their announcements meanwhile: they were ready at the same
// moment and go to the network child together, with one write, at the release (a wait for
// a free buffer, BmFlush and BmExit send them too). A direct media agent gets each at once.
void BmHoldAnnouncements(void);
void BmReleaseAnnouncements(void);
// Sends the held block (an empty one goes back to the free queue) and waits until every
// buffer has been acknowledged. 1 when all came back, 0 on abort, stop or failure.
int BmFlush(void);
// Ends the data path: detaches the segment, sends MSG_STOP (to a file mode's child with a
// code other than 0: MSG_ABORT, so that the unfinished stream file does not take its
// name), closes the connection or shuts the network child down, frees the queue. With `mode` set
// and code 0 it then waits for the stop of the session manager: 1 when it came. A file mode's
// child gets its stop (and the stream file its name) only after that stop: a session that
// ends without it aborts the child (0). 1 in every other case, also when the path is not
// open; may be called more than once.
int BmExit(int code);
// The record sequence counter: a caller that builds a record stores the value into the
// record's recSeqNo and increments the counter.
uint32_t* BmRecSeqNo(void);
// bufSize, and through *firstRecord (may be null) the rounded bufOffset + 64; the value
// through *bufSize as well when given.
int32_t BmGetParams(int32_t* bufSize, int32_t* firstRecord);
// Room for records in a caller-provided buffer of bufSize bytes, which then takes the
// place of the held block (announced with MSG_DATA_NOMEMCPY and `tag`); a held block with
// records is sent first. Null when no block is held or the next cannot be had.
void* BmAllocShm(void* buffer, uint32_t tag, uint32_t* granted);
// Sets abortUnknownHandle; returns its previous value.
int BdaIPCAbortSwitch(int value);

// Internal steps, exported for the agents' tests.
int BmGetBlock(void);
int BmSendBlock(void);
int BmEventLoop(int mode);

}  // extern "C"
