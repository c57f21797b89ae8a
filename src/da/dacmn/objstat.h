// Object status shared by the backup and restore filesystem switches: the object types,
// the status flags, the record `BdaObjStat` that a switch's stat operation fills, the
// volume record, and the mode-to-type tables (objstat.cpp). Both sides include this header; the
// backup switch's own globals stay in bdasw.h, so the restore agent, which defines its
// own switch under the same documented names, never sees them.
#pragma once

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

enum {
  SYS_DIR_MAX = 100,       // directory stack entries (nesting depth)
  SYS_PATH_MAX = PATH_MAX  // SysPathName bytes: the longest path plus its NUL
};

// Object type codes (`BdaObjStat.type`).
enum {
  OBJ_UNKNOWN = 0,
  OBJ_DIR = 1,
  OBJ_FILE = 2,
  OBJ_FIFO = 3,
  OBJ_BDEV = 4,
  OBJ_CDEV = 5,
  OBJ_SLNK = 6,
  OBJ_SOCK = 7,
  OBJ_NAMED = 10,  // XENIX named file
  OBJ_DOOR = 12
};

// The type's letter in the object listing (-log): "?" unknown, "d" directory (also the
// further directory kind 11), "f", "p", "b", "c", "l", "s", "H" for a directory stored with
// a "+" suffix (9), "D" for a door when `withDoor`, else "".
inline const char* ObjTypeLetter(int type, int withDoor) {
  switch (type) {
    case OBJ_UNKNOWN:
      return "?";
    case OBJ_DIR:
    case 11:
      return "d";
    case OBJ_FILE:
      return "f";
    case OBJ_FIFO:
      return "p";
    case OBJ_BDEV:
      return "b";
    case OBJ_CDEV:
      return "c";
    case OBJ_SLNK:
      return "l";
    case OBJ_SOCK:
      return "s";
    case 9:
      return "H";
    case OBJ_DOOR:
      return withDoor ? "D" : "";
    default:
      return "";
  }
}

// `BdaObjStat.flags` bits.
enum {
  FLAG_HLINK_LAST = 0x1,    // last name of a hard-link group (tree walk)
  FLAG_HLINK_OTHER = 0x2,   // a further name of a hard-link group (tree walk)
  FLAG_SYS_ATTR = 0x4,      // the object has an ACL to back up
  FLAG_SPARSE = 0x8,        // allocated space smaller than the size
  FLAG_MOUNT_POINT = 0x10,  // mount point of another file system (tree walk)
  FLAG_HAS_XATTR = 0x2000,  // the object has extended attributes
  FLAG_IS_XATTR = 0x4000    // the object is an extended attribute
};

// `BdaObjStat.statFlags` bits: what the filling stat knew (not carried in records), and
// one request of the caller to the backup side's stat.
enum {
  BDA_STAT_IDENTITY = 0x1,       // fullDevice and inode name the object that was stat'ed
  BDA_STAT_FOLLOWED = 0x2,       // the stat followed symbolic links (opens follow them too)
  BDA_STAT_ATIME_AT_RISK = 0x4,  // opened without O_NOATIME: reading may have moved atime
  BDA_STAT_OPEN_WANTED = 0x8,    // in: the object is backed up next if it is a regular file
  BDA_STAT_OPENED = 0x10,        // out: the stat opened the file and left it in SysFile
  BDA_STAT_REPLACED = 0x20,      // the open found another file than the stat: its status now
  BDA_STAT_TIME_CLAMPED = 0x40,  // a time lay outside 1970-2106 and was clamped into it
  BDA_STAT_ATTR_UNREAD = 0x80,   // its ACL and attribute names could not be listed
  BDA_STAT_SHRANK = 0x100        // its data ended before its size: reported, padded with zeros
};

// Status of one object: filled by StatObj, then read and extended by the tree walk and
// the record writers. The fields up to attrBlockSize are carried into the records; the
// ones after it are the switch's own full-precision identity and times.
typedef struct BdaObjStat {
  uint32_t objectId;       // inode number, low 32 bits
  int32_t type;            // OBJ_*
  uint32_t flags;          // FLAG_*
  uint32_t reserved1;      // 0
  const char* baseName;    // behind the last '/' of path
  const char* path;        // the caller's full path text
  const char* recordName;  // name for the attribute record instead of path, or null
  uint32_t device;         // device of the file system holding the object (low 32 bits)
  uint32_t linkCount;
  int64_t size;
  int64_t allocSize;  // allocated bytes; the POSIX stat sets it to size
  uint32_t uid;
  uint32_t gid;
  uint32_t mode;  // the whole mode word, file-type bits included
  uint32_t reserved2;
  uint32_t ctime;  // seconds since the epoch
  uint32_t mtime;
  uint32_t atime;
  uint32_t rdev;      // device number of a device object
  uint32_t extra[8];  // carried verbatim; extra[1] = file-system type id (fstypes.h)
  int32_t attrAction;
  int32_t attrResult;
  void* attrBlock;
  uint32_t attrBlockSize;
  uint32_t statFlags;   // BDA_STAT_*
  uint64_t fullDevice;  // st_dev
  uint64_t inode;       // st_ino
  int64_t atimeSec;     // st_atim, st_mtim and st_ctim with their nanoseconds
  int64_t atimeNsec;
  int64_t mtimeSec;
  int64_t mtimeNsec;
  int64_t ctimeSec;
  int64_t ctimeNsec;
} BdaObjStat;

typedef struct BdaSysVolume {
  const char* path;     // the volume path given to CheckVol
  uint32_t device;      // device of the volume root (low 32 bits)
  int32_t fsType;       // file-system type id (fstypes.h); 0 unknown
  uint64_t fullDevice;  // st_dev of the volume root
} BdaSysVolume;

// SysFile states.
enum {
  SYS_FILE_EOF = 0,     // end of data reached
  SYS_FILE_OPEN = 1,    // open, data left
  SYS_FILE_FAILED = 2,  // open or read failed
  SYS_FILE_CLOSED = 3
};

// Type code of the file-type bits by the POSIX table (directory, file, FIFO, block and
// character device); 0 for others. The POSIX layers of both switches use it.
int PosixObjType(uint32_t mode);
// The POSIX table plus symbolic link (6) and socket (7). The Linux layers of both switches
// use it.
int LnxObjType(uint32_t mode);

}  // extern "C"
