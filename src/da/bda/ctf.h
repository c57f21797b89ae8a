// Enhanced incremental change-tracking repository: per backed-up directory, a header file
// and a data file on the client that record every entry with a checksum of its status
// and the time a change of it was last seen, so that an incremental backup also finds
// objects whose modification time does not tell (a file moved in, a changed mode).
// The backup pass rewrites a directory's entries (CtfOpen mode 1, CtfWrite, CtfClose);
// the tree walk then asks about each entry (CtfOpen mode 0, CtfCheck). Also here: the
// growable bit map BsBmp* of the directory-list records.
//
// Rule: the repository never stops a backup and never makes it smaller. Whatever fails
// (a damaged file, an I/O error, a lock) is reported and the entries it concerns count
// as changed.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "da/bda/bdasw.h"

extern "C" {

// CtfOpen modes.
enum {
  CTF_MODE_CHECK = 0,   // the tree walk asks about entries (CtfCheck)
  CTF_MODE_UPDATE = 1,  // the backup pass writes the directory's entries (CtfWrite)
  CTF_MODE_LOOK = 2,    // look only (purging a subtree)
};

// Repository flags (opt.enhincrFlags).
enum {
  CTF_FLAG_IN_DIRECTORY = 16,            // ".CVCTF" files in the directory itself, no root
  CTF_FLAG_ON_VOLUME = 32,               // root: <volume>/.enhincrdb
  CTF_FLAG_NO_SUBDIRS = 64,              // no "00".."FF" sub-directories
  CTF_FLAG_PLAIN_ROOT = 128,             // root: <var>/enhincrdb itself
  CTF_FLAG_NAME_BY_LENGTH = 0x10000000,  // name files by the path length, not its CRC
};

// Log flags (opt.enhincrLog): what goes to "enhincr.log" besides every report.
enum {
  CTF_LOG_DETECTIONS = 0x1,   // changes found by CtfCheck
  CTF_LOG_PURGES = 0x80,      // files deleted with a purged subtree
  CTF_LOG_FIRST_SEEN = 0x100  // entries seen for the first time by CtfWrite
};

// File format and bounds.
enum {
  CTF_COOKIE = 0x4354461B,
  CTF_VERSION = 90,
  CTF_HEADER_BYTE_ORDER = 0x4000,  // header flag: set by every writer; a reader requires it
  CTF_HEADER_UNICODE = 0x8000,     // header flag: Unicode names (refused)
  CTF_BLOCK_SIZE = 16384,          // data block size written
  CTF_BLOCK_SIZE_MIN = 256,        // block sizes accepted from a header
  CTF_BLOCK_SIZE_MAX = 1048576,
  CTF_FIELD_CRC = 8,    // CRC-32 over ten words of the object status
  CTF_FIELD_CTIME = 9,  // change time (compared only with -touch)
  CTF_FIELD_OBJECT_ID = 10,
  CTF_FIELDS = 3,       // fields written: CRC, change time, object id
  CTF_FIELDS_MAX = 32,  // fields accepted from a header
  CTF_PATH_MAX = 4096,  // directory paths, with their NUL
  CTF_COLLISION_MAX = 65535,
  CTF_SERIOUS_LIMIT = 5,             // serious errors that disable the repository ...
  CTF_SERIOUS_LIMIT_COMMITTED = 20,  // ... once a commit has succeeded
  CTF_RECOVERABLE_LOGGED = 10,
  CTF_CONTEXT_OPEN = 0x43544658,  // CtfDirContext.state while the context is open
};

// Process-wide repository state.
typedef struct CtfState {
  int32_t initialised;  // 0 no, 1 yes, -1 disabled after serious errors
  int32_t lockFd;       // "_0.cts" in the root, -1 when not open
  int32_t lockDepth;    // nested CtfOpenRepository calls holding the lock
  int32_t commits;      // successful directory updates
  int32_t seriousErrors;
  int32_t openFailures;
  int32_t recoverableErrors;
  int32_t usable;            // 1 while the repository's answers can be relied on
  int32_t selectionChanged;  // objects backed up in full because the selection changed
                             // (counted by the tree walk, reported by CtfEndStatus)
  char* rootPath;            // the repository root, null under CTF_FLAG_IN_DIRECTORY
  char* lockPath;
  int32_t rootFd;  // the root directory, -1 when not open
} CtfState;

extern CtfState g_ctf;

// Field kinds of a header, in list order.
typedef struct CtfFieldList {
  uint32_t count;
  uint32_t kind[CTF_FIELDS_MAX];
} CtfFieldList;

// Reader of the old data file: its layout is checked whole when it is opened, so that
// every look-up afterwards stays within known items.
typedef struct CtfReader {
  uint8_t* block;     // one block of blockSize bytes
  int64_t loaded;     // index of the block in `block`, -1 none
  uint32_t length;    // bytes of the loaded block
  uint32_t endBlock;  // block and offset of the end mark (0x00 0xFF)
  uint32_t endOffset;
  uint64_t itemCount;
  uint32_t curBlock;  // where the next look-up starts
  uint32_t curOffset;
  uint64_t curOrdinal;  // number of the item there, counted from the file start
} CtfReader;

// Writer of the new (temporary) data file.
typedef struct CtfWriter {
  uint8_t* block;  // CTF_BLOCK_SIZE bytes
  uint32_t fill;
  uint64_t written;  // bytes written to the file
} CtfWriter;

// Directory entries of the old data file (modes 1 and 2): those an update did not find
// again lose their repository entries on commit (CtfPurgeTree).
typedef struct CtfPurgeEntry {
  uint64_t ordinal;  // item number in the old data file
  uint32_t name;     // offset of the name in CtfPurgeList.names
} CtfPurgeEntry;

typedef struct CtfPurgeList {
  CtfPurgeEntry* entries;
  uint32_t count;
  uint32_t capacity;
  char* names;  // NUL-terminated names back to back
  size_t namesSize;
  size_t namesCapacity;
  uint8_t* matched;  // one bit per old item: found again by CtfWrite
} CtfPurgeList;

// The item the last look-up found.
typedef struct CtfItem {
  uint32_t changeTime;
  uint32_t value[CTF_FIELDS_MAX];  // in the old header's field order
} CtfItem;

// One open directory. A context that is all zero is closed (CtfClose does nothing).
typedef struct CtfDirContext {
  int32_t state;  // CTF_CONTEXT_OPEN between CtfOpen and CtfClose
  int32_t mode;   // CTF_MODE_*
  int32_t headerFd;
  int32_t dataFd;
  int32_t tempFd;
  int32_t filesDirFd;  // the directory holding the three files
  int64_t now;         // the backup's start time (later when the header says so)
  CtfReader reader;
  CtfWriter writer;
  CtfFieldList fields;           // the fields written (CTF_FIELDS)
  int32_t fieldMap[CTF_FIELDS];  // position of each in oldFields, -1 when absent
  CtfFieldList oldFields;
  int64_t creationTime;  // -1: the repository failed; -2: the directory needs a full backup
  int64_t updateTime;
  int64_t headerWord1;  // the header's second update time
  uint32_t blockSize;   // of the old data file
  char* dirPath;
  char* headerName;  // full paths (for reports)
  char* dataName;
  char* tempName;
  int32_t locked;  // the header's lock is held
  int32_t failed;  // the update cannot be committed
  CtfPurgeList purge;
  CtfItem item;
} CtfDirContext;

// The enhanced incremental level: opt.enhincr & 0xFF, or -1 when off (negative).
int CtfLevel(void);
// Once per process (CtfOpen calls it when needed). Unless CTF_FLAG_IN_DIRECTORY: builds
// the root and opens its lock file. A failure is counted, reported (81/1400) and
// disables the repository. 0 or -1.
int CtfInit(void);
// The root for `volumePath` into outPath (CTF_PATH_MAX bytes), made (mode 0700, with its
// sub-directories) when missing and the level is at least 1. No component below the
// variable directory (or the volume) may be a symbolic link or writable by others.
// 0, or -1 (81/1424).
int CtfCreateSubRepository(char* outPath, const char* volumePath);
// Opens the directory's entry (CTF_MODE_*). `now` is the backup's start time. 0 when the
// context can answer or record; -1 when not (creationTime -1, or -2 when the directory
// needs a full backup): CtfCheck then counts every entry as changed.
int CtfOpen(CtfDirContext* ctx, int mode, const char* dirPath, int32_t now);
// 1 when the entry must be backed up, 0 when it is unchanged since the since time.
// A null context gives 0 (the counting pass has none).
int CtfCheck(CtfDirContext* ctx, const char* name, const BdaObjStat* obj);
// Records the entry as seen now (mode 1). 0, or -1 when the update has failed.
int CtfWrite(CtfDirContext* ctx, const char* name, const BdaObjStat* obj);
// commit 1 makes the new data current, 0 drops it. Files and names are released; the
// context is left closed. 0, or -1 when a commit failed (reported).
int CtfClose(CtfDirContext* ctx, int commit);
// Deletes the repository entries of `dirPath` and of every directory below it.
void CtfPurgeTree(const char* dirPath);
// Status for the end record: 0 below level 1, else 1 | 2 (lock file open) | 4 (usable).
int CtfEndStatus(void);
// Closes the lock file and the root, frees the paths; the state is back to its start.
void CtfExit(void);

// Growable bit map of the directory-list records.
typedef struct BsBmp {
  uint8_t* bits;   // null until the first set bit
  uint32_t size;   // allocated bytes, a multiple of 256
  uint16_t count;  // bits added
} BsBmp;

enum { BS_BMP_STEP = 256, BS_BMP_BYTES_MAX = 8192 };

void BsBmpInit(BsBmp* map);
// Appends one bit (0 or not 0). Zero bits of a map without storage are only counted.
void BsBmpAdd(BsBmp* map, int bit);
// Bytes the map would take with one more bit `nextBit`: 0 for a map without storage
// and a 0 bit, else (count + 8) / 8.
uint32_t BsBmpWouldBeSize(const BsBmp* map, int nextBit);
// Zeroes the bits and the count; the storage stays.
void BsBmpReset(BsBmp* map);
void BsBmpFree(BsBmp* map);

}  // extern "C"
