// Checkpoint restart of the volume restore. Per restore tree the agent keeps a small
// file of two alternating slots (CkpSlot), mapped into memory and rewritten at every object
// update and object end, and tells the session manager its progress (message 1200). A
// resumed restore (-resume with the failed session's id) loads the failed session's
// files, skips every object that session finished and takes over the conflict decision
// of the object where it stopped. Checkpointing is on when -start_time is not 0.
//
// Files: <base>/<H(volume, name)>/<session id, sanitised>/<H(start time, tree, as, into)>,
// base = KZ2CHECKPOINTDIR or the product's temporary directory + "Checkpoint". Files are
// created 0600 and opened without following symbolic links; directories are created 0700
// and used only when they are directories owned by the agent's user and not writable by
// group or others. Checkpoint failures during a restore only end checkpointing
// (AbortCheckpointing); failures while loading the failed session end the agent with 3.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

enum {
  CKP_SLOT_BYTES = 3356,      // bytes of a slot that are used
  CKP_OBJECT_SIZE = 1024,     // object field (NUL-terminated)
  CKP_PATH_SIZE = 2048,       // path field (at most 2046 characters)
  CKP_TIMESTAMPS = 50,        // parent-directory times a slot holds
  CKP_HASH_BYTES = 20,        // SHA-1 digest
  CKP_HASH_TEXT_SIZE = 22,    // the 21-character hashed name and its NUL
  CKP_DEFAULT_INTERVAL = 10,  // seconds: KZ2CHECKPOINTFLUSHINTERVAL, ...UPDATEINTERVAL
  CKP_DIR_MODE = 0700,
  CKP_FILE_MODE = 0600,
};

// Slot states.
enum {
  CKP_STATE_NONE = 0,
  CKP_STATE_UPDATE = 1,     // object update: the conflict decision of an object
  CKP_STATE_END = 2,        // object end
  CKP_STATE_TREE_DONE = 3,  // the tree is finished
  CKP_STATUS_ABORTED = 4,   // status of message 1200 when checkpointing ended
};

// ckpReached of a tree.
enum {
  CKP_NOT_REACHED = 0,  // the checkpoint object has not been met in the stream yet
  CKP_OBJECT_MET = 1,   // met; its precise path has not
  CKP_PASSED = 2,       // past the checkpoint (also for trees without a checkpoint file)
};

// One slot of a checkpoint file, as written into the mapped file (host byte order).
// File layout: never change it.
typedef struct CkpSlot {
  uint32_t writeCounter;                   //    0: the slot with the larger counter is newer
  int32_t state;                           //    4: CKP_STATE_*
  int32_t conflictS;                       //    8: restStatus of the object, -1 none
  int32_t conflictA;                       //   12: applyAttr of the object, -1 none
  char object[CKP_OBJECT_SIZE];            //   16: backed-up name of the object
  char path[CKP_PATH_SIZE];                // 1040: its output path
  int32_t hardlinksPending;                // 3088
  uint32_t numTimestamps;                  // 3092: at most CKP_TIMESTAMPS
  uint32_t numSkippedTimestamps;           // 3096: directory levels above them not saved
  uint8_t timestampFlags[CKP_TIMESTAMPS];  // 3100: written 0
  uint8_t padding[2];                      // 3150
  uint32_t timestamps[CKP_TIMESTAMPS];     // 3152: mtimes of the open parent directories,
                                           //       outermost first (0: not a directory)
  uint32_t crc;                            // 3352: CmnGenerateCRC of bytes 0-3351
} CkpSlot;

// A saved parent-directory time of a loaded checkpoint.
typedef struct CkpTimestamp {
  char* directory;  // heap
  uint8_t flag;
  uint32_t mtime;
} CkpTimestamp;

// Per tree, as loaded from the failed session.
typedef struct CkpTreeCtx {
  char* object;         // object last recorded (heap; "" when none)
  char* objectPrecise;  // output path recorded with it (heap)
  int32_t state;        // CKP_STATE_*
  int32_t conflictS;
  int32_t conflictA;
  int32_t ckpReached;  // CKP_NOT_REACHED ...
  int32_t numTimestamps;
  int32_t numSkippedTimestamps;
  CkpTimestamp* timestamps;  // numTimestamps entries (heap)
} CkpTreeCtx;

typedef struct CkpContext {
  int32_t resumed;                      // -resume given and not empty
  int32_t treeCount;                    // entries of trees
  CkpTreeCtx* trees;                    // one per tree; only when resumed (heap)
  int32_t aborted;                      // checkpointing ended (or disabled)
  char currentObject[CKP_OBJECT_SIZE];  // backed-up name of the current object
  int32_t hardlinksPending;
  int32_t lastTree;  // tree found last (CkpGetTreeIndex starts there)
} CkpContext;

typedef struct CkpFileContext {
  uint32_t writeCounter;
  int32_t descriptor;            // -1 when no tree file is open
  int32_t tree;                  // index of the open tree file, -1 none
  CkpSlot* slots[2];             // the two mapped slots
  size_t slotSize;               // CkpSlotSize of the page size
  int32_t nextSlot;              // 0 or 1
  char lastPath[CKP_PATH_SIZE];  // path written with the previous slot
  int64_t lastFlush;             // time of the last msync
  int64_t lastUpdate;            // time of the last message 1200
} CkpFileContext;

extern CkpContext CkpCtx;
extern CkpFileContext CkpFileCtx;
extern int ckpFlushInterval;   // KZ2CHECKPOINTFLUSHINTERVAL seconds (10)
extern int ckpUpdateInterval;  // KZ2CHECKPOINTUPDATEINTERVAL seconds (10)

// ---- The restore's calls -----------------------------------------------------------------

// Clears CkpCtx and CkpFileCtx (no file open); at start, before the options.
void CkpContextInit(void);
// After options and the data path: resumed flag; start time 0 -> disabled (aborted 1; a
// resumed restore without it ends the agent with 3); intervals and base from the
// environment; unless preview the three directories (failure: AbortCheckpointing); then
// RemoveCheckpoints (not resumed) or CheckpointFileLoadAndMove for every tree (resumed).
// Installs Ckp_CheckCorruptedFileCornerCase as getCkpStatusHook.
void CkpInitialisation(void);
void Ckp_SetCurrentObject(const char* name);
void Ckp_SetHardlinksPending(int count);
void Ckp_IncHardlinksPending(void);
// Resumed restores only: 1 when the current object is to be skipped (before its tree's
// checkpoint object; or the checkpoint object itself when it was finished, after its
// parent directories' saved times are put back); else 0.
int Ckp_OverrideObjSelected(void);
// Resumed restores only, while the tree's checkpoint object has been met (not in attribute
// mode: attributes follow the ordinary rules): a path other than the recorded one was
// restored by the failed session (RS_NO_OVERWRITE, apply 0, create 0; result 1 unless the
// no-overwrite rule is in force, whose ordinary rules keep it). The recorded path itself is
// the object that was in progress; ckpReached := CKP_PASSED, result 1. When the failed
// session had decided not to write it (a recorded status other than RS_CREATE and RS_EXIST)
// that decision stands (recorded status and apply flag, create 0). Otherwise it is
// recreated, not refused: nothing there: RS_CREATE, apply 1, create 1; a regular file:
// RS_EXIST, apply 1, create 1 (CreateObject truncates it and its data come again in full);
// a directory is kept and entered (RS_EXIST, the recorded apply flag, create 0); a symbolic
// link that -slink kept (recorded RS_EXIST) is kept again (RS_EXIST, create 1); any other
// object is removed first (FullDeleteTree; RS_CREATE, apply 1, create 1; when it cannot be:
// 84/122 (path) at level 0, RS_CONFLICT, apply 0, create 0). Either way the
// parent-directory times are overridden (Ckp_OverrideParentDirTimestamps). Otherwise 0 and
// nothing decided.
int Ckp_OverrideResolveConflict(const char* name, int* create, int32_t* status, uint32_t* apply);
// State 1 with the decision of one object; state 2 at its end (empty path, -1, -1).
void WriteCheckpoint_ObjectUpdate(const char* path, int32_t status, uint32_t apply);
void WriteCheckpoint_ObjectEnd(void);
// 1 when resumed and tree 0 is past its checkpoint; the hook behind getCkpStatus.
int Ckp_CheckCorruptedFileCornerCase(void);
// Once: aborted := 1, 84/1403 at level 0, the tree file closed, update status 4 (forced).
void AbortCheckpointing(void);
// Unmaps and closes the open tree file and frees the tree contexts; safe to call twice.
void CkpFree(void);

// ---- Steps, exported for tests ----------------------------------------------------------

// Not in preview: deletes (recursively, not following links) every entry of the object
// directory whose name is not the current sanitised session id.
void RemoveCheckpoints(void);
// Loads tree `tree` of session `oldSession` and moves its file into `newSession`'s
// directory (not in preview and not once checkpointing has ended: the file then stays).
// No file, an empty file, or a file whose two write counters are 0: the tree restarts
// from its beginning (object "", ckpReached CKP_PASSED). Saved time i belongs to the
// directory of the first i + 1 components of the recorded path. A slot with a bad CRC (or
// values out of range: state, status, apply flag, numTimestamps above 50, a path that is
// not absolute or holds "." or "..", texts not ended inside their fields) falls back to
// the other slot when that one is valid; with two valid slots the larger counter wins
// (slot 0 on a tie). Both slots bad, a short read, a file that cannot be opened (a
// symbolic link among them), or a failed rename: 84/1400 (tree path, -name) at level 2
// and RdaExit (3). Hard links pending in the failed session: 84/1402 at level 2 and
// RdaExit (3).
void CheckpointFileLoadAndMove(const char* oldSession, const char* newSession, int tree);
// Creates the file of the tree (its path and relocation text: the -as name followed by
// the -into directory, "" when neither) in the current session directory (0600,
// O_NOFOLLOW; an existing one is truncated only when it is a regular file of the agent's
// user with one link), writes its two slots' worth of zero bytes (so that stores into the
// mapping never meet an unallocated block) and maps both; write counter 0, next slot 0:
// 1; 0 after AbortCheckpointing.
int CheckpointFileInit(const char* treePath, const char* relocation);
void WriteCheckpoint(int32_t state, const char* path, int32_t conflictS, int32_t conflictA);
void CheckpointFileWrite(int32_t state, const char* object, const char* path, int32_t conflictS,
                         int32_t conflictA);
// Message 1200 "%d%s%s" (status, tree path, object) when forced or more than
// ckpUpdateInterval seconds after the last; a failed send is traced and cleared.
void SendCheckpointUpdate(int forced, const char* tree, const char* object, int32_t status);
// The first tree (round robin from the last one found) whose path is a prefix of the
// object name; -1 none.
int CkpGetTreeIndex(const char* object);
// Every level of the active-restore stack whose path is that of a saved directory (in
// order from level 0; the first that differs or is no directory ends it) gets only its
// saved modification time applied (applyAttr 128), unless its own record filled it in this
// run (applyAttr 1: Ckp_SkippedParentOfCheckpoint): that one keeps all its attributes.
void Ckp_OverrideParentDirTimestamps(void);
// Resumed restores only: the current object `name` (Ckp_SetCurrentObject), a directory
// that the run skips before its tree's checkpoint object, is a directory on the path of
// that object: one that the failed session had made and left open when it stopped. The
// record loop then keeps its record's attributes for it, so that it gets them all
// (mode, owner, times). The tree's index, or -1 for any other object.
int Ckp_SkippedParentOfCheckpoint(const char* name);
void CkpResetParentDirTimes(void);

// Paths into `out` (`size` bytes): the base directory, the object directory, a session's
// directory, and tree `tree`'s file in a session. 1, or 0 when it does not fit.
int CkpBaseDir(char* out, size_t size);
int CkpObjectDir(char* out, size_t size);
int CkpSessionDir(const char* sessionId, char* out, size_t size);
int CkpTreeFile(const char* sessionId, int tree, char* out, size_t size);
// A session id as a file name: every "/", "\\", ":" and " " becomes "_"; an id made of
// dots only has each character replaced by "_" as well; an empty or missing id is "_".
void CkpSanitiseId(const char* id, char* out, size_t size);
// H of `count` texts (each without its terminator, `lengths` bytes) as the 21-character
// name (CkpDigestText of their SHA-1 digest).
void CkpHashName(const void* const* parts, const size_t* lengths, int count,
                 char out[CKP_HASH_TEXT_SIZE]);

// SHA-1 entry points (OpenSSL's digest underneath). 1 success, 0 failure.
typedef struct CV_SHA1_CTX {
  void* digest;  // the library's digest context
} CV_SHA1_CTX;
int CV_SHA1_Init(CV_SHA1_CTX* context);
int CV_SHA1_Update(CV_SHA1_CTX* context, const void* data, size_t length);
int CV_SHA1_Final(uint8_t digest[CKP_HASH_BYTES], CV_SHA1_CTX* context);

}  // extern "C"

// A slot's size in the file: (CKP_SLOT_BYTES / page + 1) x page, page 1024 when the page
// size is unknown (0 or negative).
inline size_t CkpSlotSize(long pageSize) {
  const size_t page = pageSize > 0 ? static_cast<size_t>(pageSize) : 1024;
  return (CKP_SLOT_BYTES / page + 1) * page;
}

// The 21 lower-case hexadecimal characters of a checkpoint name: the high digit of each of
// the first 19 digest bytes, then both digits of the 20th (each byte's two digits are
// written one place after the previous byte's, over its low digit).
inline void CkpDigestText(const uint8_t digest[CKP_HASH_BYTES], char out[CKP_HASH_TEXT_SIZE]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < CKP_HASH_BYTES; ++i) {
    out[i] = kHex[digest[i] >> 4];
    out[i + 1] = kHex[digest[i] & 0x0F];
  }
  out[CKP_HASH_BYTES + 1] = '\0';
}

// File layout.
static_assert(sizeof(CkpSlot) == CKP_SLOT_BYTES, "a checkpoint slot uses 3356 bytes");
static_assert(offsetof(CkpSlot, object) == 16, "object at 16");
static_assert(offsetof(CkpSlot, path) == 1040, "path at 1040");
static_assert(offsetof(CkpSlot, hardlinksPending) == 3088, "hard links pending at 3088");
static_assert(offsetof(CkpSlot, numTimestamps) == 3092, "numTimestamps at 3092");
static_assert(offsetof(CkpSlot, numSkippedTimestamps) == 3096, "numSkippedTimestamps at 3096");
static_assert(offsetof(CkpSlot, timestampFlags) == 3100, "timestamp flags at 3100");
static_assert(offsetof(CkpSlot, timestamps) == 3152, "timestamps at 3152");
static_assert(offsetof(CkpSlot, crc) == 3352, "CRC at 3352");
