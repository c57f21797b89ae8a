// Tree walk of the volume backup agent: visits every object below a starting object,
// selects by the options (-trees, -exclude, -only, -skip, -size, since time, previous
// selection, enhanced incremental repository) and hands each selected object to the
// current processor TwProcSwitch: TwListObj (lists it), TwBuildCatalog (counting pass:
// counts, sizes and the hard-link catalogue) or TwBackupObj (backup pass: the records of
// one object). Also here: the directory-list record written for every directory.
//
// Rules: records are built in place in the current stream block; a failure of the stream
// ends the agent (81/33, 81/34, exit code 4); a failure of one object is reported and the
// walk goes on. An object record's recordName points into the walk's own buffer and is
// valid only while that object is being processed.
#pragma once

#include <stdint.h>

#include "da/bda/bdasw.h"
#include "kz2df/darecfmt.h"
#include "parse/avec.h"

extern "C" {

enum {
  TW_RECORD_MAX = 1048576,      // largest data and directory-list record
  TW_DATA_RECORD_LEAST = 89,    // a data header and one byte of data
  TW_DIRLIST_SUBTYPE = 10,      // sub type of the directory-list record
  TW_DIRLIST_BITS_MAX = 65535,  // bitmap bits one directory-list record carries at most
  TW_CAT_GROW = 100,            // least growth of the hard-link catalogue, in entries
  TW_CAT_PATHS = 5,             // initial room of an entry's name list
  TW_POLL_EVERY = 500,          // counting-pass objects per look at the controller
  TW_LOCK_TEST_SECONDS = 10,    // hold of a locked test file (KZ2LOCKTEST)
};

// New-tree states of TwTraverse.
enum {
  TW_TREE_OLD = 0,      // the object lay inside the previous backup's selection
  TW_TREE_NEW = 1,      // it did not: it is backed up whatever its times
  TW_TREE_UNKNOWN = 2,  // a starting object: worked out from -old_trees
};

// The directory-list record: a data record (type 3) of sub type 10 whose data are the
// directory's entry names, each with its NUL, in the order the directory gives them; with
// an enhanced incremental level above 0 and once an entry of the directory lay outside the
// selection, followed by a bitmap of bitmapBits bits (bit i = bit i % 8 of byte i / 8, set
// = outside the selection) that recSize counts and the data length does not.
typedef DaObjDataRecord DaDirListRecord;

// A per-object processor.
typedef void (*TwProcessor)(BdaObjStat* obj);

// The current processor; TwListObj until the main program sets one for its pass.
extern TwProcessor TwProcSwitch;

// One object with more than one name: the names seen in the counting pass, in the order
// they were seen. Entries are found by (device, inode) through a hash index of this
// module; objectId keeps the inode's low 32 bits (the OES plug-in keys its own entries by
// it). The fields after `paths` belong to the backup pass.
typedef struct TwCatEntry {
  uint32_t objectId;  // inode, low 32 bits
  Avec paths;         // the names, full paths
  uint64_t device;    // identity of the object: st_dev and the full inode
  uint64_t inode;
  int32_t hashNext;     // next entry of the same hash bucket; -1 ends the chain
  uint32_t streamId;    // object id of the group in the stream; 0 until a name is written
  int32_t dataWritten;  // 1 once a name carried the data up to its end record
} TwCatEntry;

// The hard-link catalogue: catNext entries in use of catSize allocated. Lives from the
// counting pass to the agent's exit (TwFreeCatalog).
extern TwCatEntry* catArray;
extern int32_t catNext;
extern int32_t catSize;

// Object id the next object written to the stream gets (1 at the start of a stream).
// Ids are given in stream order, one per object and one per hard-link group, so every id
// names one object of the stream; the inode stays in the object record's identity and in
// the enhanced incremental repository.
extern uint32_t twNextObjectId;

// Walks one object: a starting object with newTree TW_TREE_UNKNOWN, objects below it with
// the state of their directory.
void TwTraverse(BdaObjStat* obj, int newTree);

// Processors.
// Lists the object: 81/51 at level -1 (type letter, link count, recorded name).
void TwListObj(BdaObjStat* obj);
// Counting pass: counts the object by type, adds its size to the expected amount, enters
// a multiply linked non-directory into the hard-link catalogue; polls the controller every
// TW_POLL_EVERY objects (an abort ends the agent with 1; a stop is left for the backup
// pass to meet). With -preview and -log it lists the object.
void TwBuildCatalog(BdaObjStat* obj);
// Backup pass: the records of one object (attribute, data, ACL and attribute records, end
// or error record). A stream failure ends the agent with 4.
void TwBackupObj(BdaObjStat* obj);

// 1: the name carries the data of its hard-link group (no name has yet; also with
// -hlink off); 2: the group's data are already in the stream (attributes only); 0: the
// name was not seen in the counting pass (81/53; it is backed up with its data).
int TwSearchCatalog(BdaObjStat* obj);

// Writes the data of the object open in `sysFile` as plain data records read straight
// into the stream block; a file that shrank while read is carried at its size, padded
// with zeros (TwPadShrunk); an attribute whose value fell short is reported (81/1300).
// 1; a stream failure ends the agent with 4.
int TwDumpFile(BdaSysFile* sysFile);
// When the regular file open in `sysFile` ended before its status size (state 0, position
// below the size: it shrank while it was read), reports that once (81/93) and fills up to
// `length` bytes of `buffer` with zeros, advancing position: the count. 0 otherwise.
// The data writers (TwDumpFile, the compressor's read) carry such a file at its size.
int64_t TwPadShrunk(BdaSysFile* sysFile, void* buffer, size_t length);
// Writes the directory-list records of the open directory `handle` (and, with an
// enhanced incremental level of 0 or above, records its entries in the repository).
// 1; a stream failure ends the agent with 4.
int TwDumpDir(BdaSysDirEntry* handle);
// A directory on another file system: its attribute and end records only (flag 16).
void TwBackupMntPoint(BdaObjStat* obj);

// Selection tests, 1 true / 0 false. Patterns of -exclude and the -old_ lists that name
// paths are matched against the recorded name (recordName, else path) with '[' taken
// literally; -only, -skip, -old_only and -old_skip against the base name.
int TwIsExcluded(const char* path);
int TwIsOnly(const BdaObjStat* obj);
int TwIsSkip(const BdaObjStat* obj);
int TwIsOldSkip(const BdaObjStat* obj);
int TwIsOldOnly(const BdaObjStat* obj);
int TwIsOldExcluded(const BdaObjStat* obj);
int TwIsNewTree(const BdaObjStat* obj);

// A stream failure ends the backup agent with 4: a record that could not be committed
// (81/33) or no room for one (81/34), reported for `origin`. TwEndAgent ends the agent with
// `code` (through its exit function BdaExit when there is one) without a report.
[[noreturn]] void TwEndAgent(int code);
[[noreturn]] void TwWriteFailed(const char* origin);
[[noreturn]] void TwAllocFailed(const char* origin);
// Counts an object of the counting pass in the figures of its type (prof).
void TwCountObject(const BdaObjStat* obj);

// Releases the hard-link catalogue (every name list, the array and its index) and the
// walk's storage. The agent's exit calls it; harmless when called again.
void TwFreeCatalog(void);

}  // extern "C"
