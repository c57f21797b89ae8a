// Portable file calls: a thin layer over the system's file calls for the files the agents
// keep for themselves (option and configuration files, the change-tracking repository,
// checkpoints, trace and log files), never for the objects being backed up or restored.
//
// Every call keeps the system's result convention and traces failures at level -2 (which
// also reach the debug log), except the expected "not found" and "exists" cases. Only the
// lock, copy and whole-file calls mark the error context. Also here: whole-file read and
// write, file copy, directory-tree removal, pattern search of a directory, environment
// reads and writes.
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

extern "C" {

// Object type codes of KZ2_Stat.type.
enum {
  KZ2_TYPE_OTHER = 0,  // anything else (a door, an event port)
  KZ2_TYPE_DIR = 1,
  KZ2_TYPE_FILE = 2,
  KZ2_TYPE_FIFO = 3,
  KZ2_TYPE_BLOCK = 4,
  KZ2_TYPE_CHAR = 5,
  KZ2_TYPE_LINK = 6,
  KZ2_TYPE_SOCKET = 7,
};

// The decoded status of a file, filled by KZ2_StatFile (zeroed first).
typedef struct KZ2_Stat {
  uint32_t size;    // low 32 bits of the size
  uint64_t size64;  // the whole size
  int64_t mtime;    // modification time, seconds since the epoch
  int32_t type;     // KZ2_TYPE_*
  uint32_t uid;
  uint32_t gid;
  uint32_t mode;       // permission bits: the mode without its type bits
  struct stat native;  // the system's own record
} KZ2_Stat;

// State of a directory search (KZ2_FindFirstFile .. KZ2_FindClose). A record that is
// zeroed, or reset by KZ2_FindClose, holds no search.
typedef struct KZ2_FindData {
  struct dirent* entry;  // the current entry
  DIR* dir;              // the open directory stream
  char* path;            // heap copy of the directory path
  char* pattern;         // file-name pattern: the part after the last '/', inside `path`
} KZ2_FindData;

// KZ2_OpenFile access argument.
enum { KZ2_ACCESS_READ = 0, KZ2_ACCESS_READWRITE = 1 };

// KZ2_OpenFile disposition: the low 3 bits choose the open mode; bits 3 to 11 carry the
// permission bits of a created file (KZ2_OPEN_MODE(0640)); 0 there means 0600.
enum {
  KZ2_OPEN_EXISTING = 0,      // open an existing file
  KZ2_CREATE_ALWAYS = 1,      // create, or truncate an existing file
  KZ2_OPEN_ALWAYS = 2,        // open, creating the file when missing
  KZ2_TRUNCATE_EXISTING = 3,  // open an existing file and truncate it
  KZ2_CREATE_NEW = 4,         // create a new file; fail when it exists (4 to 7)
};
#define KZ2_OPEN_MODE(mode) ((int)(((mode)&0777) << 3))

// KZ2_CopyFile flags.
enum {
  KZ2_COPY_OVERWRITE = 0x1,  // an existing destination is replaced
  KZ2_COPY_SYMLINK = 0x2,    // make the destination a symbolic link to the source
  KZ2_COPY_OWNER = 0x4,      // give the destination the source's owner and group
};

// KZ2_DeleteDirectory flags.
enum { KZ2_DELETE_TREE = 0x1 };  // delete the entries first (the whole tree)

// Results of the lock calls.
enum { KZ2_LOCK_BUSY = -100 };

// Opens `path`: descriptor (close-on-exec) or -1. A created file gets exactly the mode of
// the disposition; the process's file-creation mask is neither used nor changed.
int KZ2_OpenFile(const char* path, int access, int disposition);
// 0 or -1; descriptor -1 is a no-op with 0.
int KZ2_CloseFile(int fd);
// Byte count or -1 (one system call).
ssize_t KZ2_ReadFile(int fd, void* buffer, size_t length);
ssize_t KZ2_WriteFile(int fd, const void* buffer, size_t length);
// New offset or -1.
int64_t KZ2_SeekFile(int fd, int64_t offset, int whence);
int64_t KZ2_SeekFile64(int fd, int64_t offset, int whence);
// 0 or -1 (a file or an empty directory).
int KZ2_DeleteFile(const char* path);
int KZ2_RenameFile(const char* oldPath, const char* newPath);
// 0, also when `path` already is a directory; -1 otherwise. Mode 0 means 0755 (the
// file-creation mask applies, as for mkdir).
int KZ2_CreateDirectory(const char* path, unsigned int mode);
int KZ2_ChangeDirectory(const char* path);
// Follows links. 0; -1 when the path does not exist; -2 on any other failure. `st` may
// be null (an existence test).
int KZ2_StatFile(const char* path, KZ2_Stat* st);
// Fills the decoded fields of `st` from the system record (not `native`).
void KZ2_UnpackNativeStat(KZ2_Stat* st, const struct stat* native);
// Whole-file write lock, or unlock when `unlock` is set; never waits. 0, KZ2_LOCK_BUSY
// when another process holds it, -1 on other failures.
int KZ2_LockUnlockFile(int unlock, int fd);
// The same for `length` bytes from `offset` (length 0: to the end of the file).
int KZ2_LockUnlockRecord(int fd, int unlock, int64_t offset, int64_t length);
// lockf(`function`, `length`) after positioning at `offset` (-1: the current offset).
// 0; -2 when the region is held by another; -1 with error 1026 marked otherwise.
int KZ2_LockFile(int fd, int function, int64_t offset, int64_t length);
// Removes the directory `path` (with KZ2_DELETE_TREE its whole tree first), or the
// symbolic link `path` when it points to a directory (the target is left alone). The
// tree is walked through directory descriptors: a symbolic link inside it is removed as a
// link, never followed, and no other file system is entered. 0 or -1.
int KZ2_DeleteDirectory(const char* path, int flags);
// Copies `source` to `destination` (KZ2_COPY_* flags). 0; -1 on failure; -2 when only
// the owner could not be given. Error 1026 is marked with the system errno. A read or
// write error fails the copy and removes the incomplete destination.
int KZ2_CopyFile(const char* source, const char* destination, int flags);
// Starts a search of "directory/pattern". `name` (1024 bytes) receives the first match.
// 0; -1 when nothing matches, the path holds no '/' or the directory is missing; -2 on
// failure. The search is closed on any result but 0.
int KZ2_FindFirstFile(KZ2_FindData* find, const char* searchPath, char* name);
// The next matching name other than "." and "..": 0; -1 at the end; -2 on a read error
// or bad arguments.
int KZ2_FindNextFile(KZ2_FindData* find, char* name);
// Ends a search and resets the record: 0, or -1 for null.
int KZ2_FindClose(KZ2_FindData* find);
// The value of an environment variable or null.
char* GetEnv(const char* name);
// Puts a heap copy of "name=value" into the environment; the copy stays allocated for the
// life of the process, so `text` may be freed after the call. The system's result.
int PutEnv(const char* text);
// The whole contents of `path` in a new heap buffer with a NUL after them; the size goes
// to `size` when given. Null on failure (error 1012 marked).
char* CmnGetFile(const char* path, size_t* size);
// The same from a descriptor already open for reading (left open); `path` names it in
// traces.
char* CmnGetFileFd(int fd, const char* path, size_t* size);
// Replaces the contents of `path` with `length` bytes: they are written to a new file in
// the same directory, flushed to disk and renamed over `path`, so a failure leaves the
// old contents. A new file gets mode 0644, a replaced one keeps its mode. 0 or -1 (error
// 1012 marked).
int CmnPutFile(const char* path, const void* buffer, size_t length);

// The system calls of this module that tests fault (ENOSPC, EIO, short reads). Every call
// above that opens, reads, writes, inspects or renames a plain file goes through this
// table; a test replaces single slots and puts kz2FileSysDefault back afterwards.
typedef struct KZ2_FileSys {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, size_t length);
  ssize_t (*write)(int fd, const void* buffer, size_t length);
  int (*fstat)(int fd, struct stat* st);
  int (*fsync)(int fd);
  int (*rename)(const char* oldPath, const char* newPath);
} KZ2_FileSys;

extern KZ2_FileSys kz2FileSys;
extern const KZ2_FileSys kz2FileSysDefault;

}  // extern "C"
