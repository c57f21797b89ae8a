// Mount table and device-in-use checks: reads the kernel's mount table
// (/proc/self/mountinfo) entry by entry, and tells whether a device is in use by a
// mounted file system before it is read raw (SolIsDevEntryExist, SolFsck), whether an
// open device is a disk (MntIsDiskDevice), and holds a block device exclusively while it is
// written (MntHoldDevice). Used by the volume check, IsMounted and CheckDev of the Linux
// layers, and through them by the raw agents. In-use checks look at block devices only.
//
// Rules: entries are parsed in place in the reader's line buffer, so an entry's texts
// are valid only until the next MntNextEntry; copy what must outlive it. Mount points and
// sources come back unescaped ("\040" is a blank).
#pragma once

#include <stdint.h>
#include <stdio.h>

extern "C" {

// The mount table read by this module; tests point it at a file of their own.
extern const char* mntTablePath;  // default "/proc/self/mountinfo"

// One line of the mount table.
typedef struct BdaMntEntry {
  uint32_t mountId;
  uint32_t parentId;
  uint32_t major;  // device of the mounted file system
  uint32_t minor;
  char* root;          // root of the mount within its file system
  char* mountPoint;    // unescaped
  char* mountOptions;  // per-mount options ("rw,nosuid,...")
  char* fsType;        // "ext4", "nfs4", "fuse.sshfs", ...
  char* source;        // unescaped; "none" and the like when there is none
  char* superOptions;  // options of the file system itself
} BdaMntEntry;

typedef struct BdaMntTable {
  FILE* file;
  char* line;  // getline buffer (heap)
  size_t lineSize;
  uint64_t lineNumber;
  BdaMntEntry entry;
} BdaMntTable;

// Opens the mount table (mntTablePath): 1, or 0 with errno set. While the table is held,
// what MntHoldTable read.
int MntOpenTable(BdaMntTable* table);
// hold 1: the next MntOpenTable reads the mount table into a copy, and the opens after it
// until MntHoldTable(0) read that copy (for a caller that looks up several paths in one go,
// each lookup a walk of the whole table). When it cannot be read nothing is kept and each
// open reads the table itself. hold 0: opens read the table itself again. The kernel's
// table is kept for the next hold while no mount or unmount happened since it was read;
// any other is read again.
void MntHoldTable(int hold);
// Forgets the kept copy of the kernel's table and closes the descriptor it was read through
// (for a process that runs another restore after this one, or wants its descriptors back).
void MntForgetTable(void);
// The next well-formed entry, or null at the end or on a read error (errno set, 0 at the
// end). A malformed line is traced and skipped.
BdaMntEntry* MntNextEntry(BdaMntTable* table);
// Closes the table and frees its buffer: 1, or 0 when closing failed (errno set).
int MntCloseTable(BdaMntTable* table);
// Parses one mountinfo line in place (the line is changed): 1, or 0 when malformed.
int MntParseLine(char* line, BdaMntEntry* entry);
// 1 when the comma-separated option list holds exactly the option `name`, or `name=...`.
int MntHasOption(const char* options, const char* name);

// 1 when a mounted file system uses the block device `path` (its device number, or a
// mount source naming the same block device), else 0: also for a character device (file
// systems are mounted from block devices only, and a character device's numbers may equal
// a mounted block device's) and when the path or the table cannot be read.
int SolIsDevEntryExist(const char* path);
// 1 when the device `path` is found in use (or, in mode 2, when that cannot be told),
// else 0. On Linux the kernel answers for every file-system type: a block device that
// is mounted, or held by swap, RAID or device mapper, refuses an exclusive open; `type`
// is traced only.
int SolFsck(const char* type, const char* path, int mode);

// 1 when the open block device `fd` (named `path`; without a descriptor, -1, the path is
// stat'ed) is in use: a mounted file system uses it, or it refuses an exclusive open
// (mounted, or held by LVM, md, swap or another exclusive holder), or that cannot be told.
// 0 for a block device that is free and for anything that is no block device.
int MntDeviceInUse(int fd, const char* path);

// Holds the open block device `fd` (named `path`) for this process alone, as long as the
// returned descriptor stays open: `path` is opened again with fd's access mode and status
// flags and O_EXCL, which the kernel refuses while a file system is mounted from the device
// or another holder (swap, LVM, md, mkfs, another exclusive open) has it, and which keeps
// every later one of them out. The new descriptor (the caller uses it in fd's place and
// closes fd), or -1 with errno set: EBUSY when the device is in use, ESTALE when `path` no
// longer names fd's device. Anything that is no block device cannot be held: fd itself.
int MntHoldDevice(int fd, const char* path);

// 1 when the open device `fd` is a disk: a character device that can be read at an offset
// (its first block; terminals, tapes and other streams refuse that), or a block device
// whose size can be had. 0 otherwise, traced with `path` under "LnxCheckDev". The
// descriptor's offset does not move.
int MntIsDiskDevice(int fd, const char* path);

}  // extern "C"
