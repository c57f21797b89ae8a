// Backup filesystem switch: the one table of operations `bdaSwitch` through which the
// volume backup, raw backup and browse agents reach the file system, and the records the
// slots exchange: the object status `BdaObjStat`, the open object `SysFile`, the volume
// `SysVolume`, the directory stack `SysDirArray` with the full-path buffer `SysPathName`.
//
// SysInit fills the switch once (POSIX layer, then the Linux layer); an OES plug-in may
// overwrite slots afterwards. Callers use the slots only, never a layer directly. Every
// slot reports its own failures (catalogue set 81) and leaves errno at the system error;
// no slot marks the error context, so a failing object never blocks a later mark.
#pragma once

#include <dirent.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "da/dacmn/daos.h"  // the system calls of the switch layers (daOs)
#include "da/dacmn/objstat.h"

struct CtfDirContext;  // repository context of a directory (enhanced incremental)

extern "C" {

// The object currently open (one at a time).
typedef struct BdaSysFile {
  BdaObjStat* object;
  int32_t state;       // SYS_FILE_*
  int32_t locked;      // 1 while a lock of LockFile is held
  int32_t descriptor;  // -1 when none is open
  int64_t bytesLeft;   // the object's size at open, less every read
  int64_t position;    // bytes read so far
} BdaSysFile;

// One directory of the stack; OpenDir returns the address of the entry as the handle.
typedef struct BdaSysDirEntry {
  BdaObjStat* object;
  struct CtfDirContext* ctfContext;  // opened, closed and freed by the tree walk
  size_t pathLength;                 // characters of the directory's full path
  DIR* stream;
  struct dirent* entry;  // the current entry
  int32_t listError;     // errno of a listing that failed (reported by ReadDir); 0 none
} BdaSysDirEntry;

// Longest path the backup walks, with its NUL: the longest name a record carries (a 16-bit
// name size). Objects are reached through the descriptors of the directory stack, so no
// path below this limit depends on the system's own path limit.
enum { BDA_PATH_MAX = 0xFFFF };

// What the tree walk asks of the layer's DumpAttr, OpenDir and CloseDir (BdaObjStat
// attrAction); DumpAttr's layer says what each does (linuxops.h). Every other value of
// attrAction leaves OpenDir and CloseDir plain.
enum {
  BDA_ATTR_OWN_ACL = 0,     // DumpAttr: the object's own ACL record (the plain state)
  BDA_ATTR_RECORD = 10,     // DumpAttr: an attribute's attribute record
  BDA_ATTR_ATTR_ACL = 11,   // DumpAttr: an attribute's ACL (none)
  BDA_ATTR_COMMIT = 12,     // DumpAttr: an attribute's data record, built at attrBlock
  BDA_ATTR_END = 13,        // DumpAttr: an attribute's end record
  BDA_ATTR_ERROR = 14,      // DumpAttr: an attribute's error record
  BDA_ATTR_OPEN_DIR = 30,   // OpenDir: list the object's extended attributes
  BDA_ATTR_CLOSE_DIR = 31,  // CloseDir: end that listing
  BDA_ATTR_RESERVE = 40,    // DumpAttr: reserve attrBlock for an attribute's data
  BDA_ATTR_CHANGED = 41,    // DumpAttr: 1 when the object changed after the since time
};

// The switch. Slot contracts (errno holds the system error after every failure; the
// error context is not marked; messages are catalogue set 81 unless said):
typedef struct BdaFsSwitch {
  // 0: (volume path) 1 when it is a mounted volume that can be backed up, SysVolume set
  //    (path, device, fsType); 0 otherwise (stat failures reported as by StatObj).
  int (*CheckVol)(const char* path);
  // 1: (directory object) pushes it on the directory stack and returns the handle; null
  //    when it cannot be opened, the stack is full, or the object is no longer the one
  //    that was stat'ed (reported while previewOrBackup is set; stack unchanged).
  BdaSysDirEntry* (*OpenDir)(BdaObjStat* obj);
  // 2: (handle) the next entry name, "." and ".." skipped; null at the end, and null when
  //    the listing fails: then reported (81/75, Major; while previewOrBackup is set) and
  //    the error kept in the handle's listError. The name is valid until the next ReadDir
  //    of that handle.
  const char* (*ReadDir)(BdaSysDirEntry* handle);
  // 3: (handle) closes the top directory and pops it: 1; 0 when closing failed
  //    (reported; the entry is popped all the same, its stream is gone).
  int (*CloseDir)(BdaSysDirEntry* handle);
  void* reserved4;
  void* reserved5;
  // 6: (object) opens the object for reading into SysFile and returns &SysFile: state 1
  //    with the object's status taken from the open descriptor and bytesLeft = its size,
  //    or state 2 (reported) when it cannot be opened or is no longer a regular file. A
  //    regular file found in the place of the one stat'ed is taken as it is now (reported
  //    as changed, 81/92; BDA_STAT_REPLACED set). Never null.
  BdaSysFile* (*OpenFile)(BdaObjStat* obj);
  // 7: (SysFile) takes a shared record lock over the whole file without waiting: 1, or
  //    0 (reported) when it is held against us or cannot be taken.
  int (*LockFile)(BdaSysFile* sysFile);
  // 8: (SysFile, buffer, length) reads at most min(length, bytesLeft) bytes straight
  //    into the buffer: the count (state 1, or 0 once bytesLeft is used up); 0 at the
  //    end of the data (state 0) or on failure (state 2, reported). The read that reaches
  //    the status size of a regular file compares its descriptor's status with the one
  //    taken at the open (size, modification and change time): a difference is reported
  //    as a change (81/92, a warning). A file that ends before its size (it shrank) ends
  //    with state 0 and position below the size: the writer reports and pads it.
  int64_t (*ReadFile)(BdaSysFile* sysFile, void* buffer, size_t length);
  // 9: (object) the target of a symbolic link, NUL-terminated, valid until the next
  //    call; null on failure (reported) or when the layer has no links.
  const char* (*ReadLink)(BdaObjStat* obj);
  // 10: (SysFile) releases the lock of LockFile: 1 (also when none is held); 0 when the
  //     unlock failed (reported; the lock flag stays).
  int (*UnlockFile)(BdaSysFile* sysFile);
  // 11: (SysFile) closes the object: state 3, descriptor -1. 1, or 0 when closing a file
  //     that had been read without failure failed (reported).
  int (*CloseFile)(BdaSysFile* sysFile);
  void* reserved12;
  // 13: (object) writes the object's ACL and attribute records: the writers' result;
  //     0 when the layer has none.
  int (*DumpAttr)(BdaObjStat* obj);
  // 14: (object) leaves the object's access and modification times as the stat found
  //     them: 1; 0 when they were moved and cannot be put back (reported).
  int (*ResetDtx)(BdaObjStat* obj);
  // 15: (object) 1 when the object lies on another file system than the volume, else 0.
  int (*IsRemote)(BdaObjStat* obj);
  // 16: (path, object) fills the object's status: 1; 0 when the object cannot be
  //     stat'ed (reported: 81/76 while previewOrBackup is set, or 81/95 with the shortened path for
  //     a path of BDA_PATH_MAX characters or more). Times outside 1970-2106 are clamped into it
  //     (BDA_STAT_TIME_CLAMPED).
  //     An entry of the directory on top of the stack is stat'ed through that directory's
  //     descriptor. With BDA_STAT_OPEN_WANTED in the incoming statFlags, a layer may open
  //     an entry its listing names a regular file and take the status from the open
  //     descriptor: the file is then left open in SysFile (state 1, BDA_STAT_OPENED set),
  //     for OpenFile to take, and the caller closes it (CloseFile) when it does not.
  int (*StatObj)(const char* path, BdaObjStat* obj);
  // 17: (SysFile) the byte size of the open device (RawDevSize: BLKGETSIZE64 for a block
  //     device, else found by reading in blocks of the -blksize value): 1 with size and
  //     bytesLeft set (81/308 at level 4 while showPosixCapacity is set); 0 when the size
  //     cannot be known (errno kept). The read offset is put back.
  int (*Capacity)(BdaSysFile* sysFile);
  // 18: (SysFile) 1 when the open object is a disk device that can be read raw, else 0.
  int (*CheckDev)(BdaSysFile* sysFile);
  // 19: (SysFile) 1 when the open device is (or may be) in use by a mounted file system:
  //     block devices only.
  int (*IsMounted)(BdaSysFile* sysFile);
} BdaFsSwitch;

extern BdaFsSwitch bdaSwitch;
extern BdaSysFile SysFile;
extern BdaSysVolume SysVolume;
extern BdaSysDirEntry SysDirArray[SYS_DIR_MAX];
extern int32_t SysDirNext;  // directories on the stack; 0 = empty
extern char SysPathName[BDA_PATH_MAX];

// 1 after SysFullName met a name whose full path does not fit; cleared by ReadDir and
// StatObj. The directory listing goes on with the next name.
extern int name_limit;
// The path SysFullName refused last, shortened for a report (see BdaShortPath).
const char* SysRefusedName(void);
// `path` as a report shows it: whole up to BDA_SHOWN_PATH_MAX characters; a longer one as
// its start, "..." and its end, cut between UTF-8 characters. A result buffer of this
// module, valid until the next call.
enum { BDA_SHOWN_PATH_MAX = 512 };
const char* BdaShortPath(const char* path);
// 1 when the volume keeps extended attributes of the attribute-directory kind; the Linux
// layer has none and leaves it 0.
extern int XattrUfs;
// While 1, a failing directory open or listing and a failing stat are reported by the
// switch; the tree walk clears it around its own opens in a backup run, and around what
// the counting pass has reported already. Initially 1.
extern int previewOrBackup;
// Set by the raw backup agent during its size pass: Capacity reports the size found.
extern int showPosixCapacity;

// Reads on from the open object's position into `count` pieces of memory in turn: what
// ReadFile would read into them one after the other (the pieces filled in order, the last
// one read may be short), with ReadFile's state and reports, in one system call while the
// switch reads files through the POSIX layer; a switch whose ReadFile is another's is
// called once per piece. The bytes read in all; 0 at the end of the data or on failure.
int64_t BdaReadFileV(BdaSysFile* sysFile, const struct iovec* pieces, int count);

// Fills the switch (PosixInit, then LnxInit); 1. Called once after option parsing.
int SysInit(void);
int SysExit(void);

// The full path of `name` in the directory on top of the stack, built in SysPathName:
// at depth 0 the name itself (one trailing '/' cut unless the name is "/"); else the
// directory's path, "/" (unless that ends in '/') and the name. Returns SysPathName, or,
// when the result would not fit BDA_PATH_MAX, an empty text with name_limit set
// (SysPathName keeps the directory's path; SysRefusedName shows the path refused).
char* SysFullName(const char* name);
// Cuts one trailing '/' from each text in place ("/" stays), then compares as strcmp.
int CmpMntPoints(char* a, char* b);
// out := fakePrefix followed by path without its realPrefix. The prefix must match up to
// a path boundary; a path outside realPrefix is copied unchanged. `out` holds
// BDA_PATH_MAX bytes; null (out empty) when the result would not fit.
char* FakePathConvert(const char* path, char* out, const char* realPrefix, const char* fakePrefix);

}  // extern "C"
