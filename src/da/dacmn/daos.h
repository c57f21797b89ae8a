// The disk agents' one seam to the file system and the clock: the system calls of the backup
// switch and walk, the restore switch layers and the enhanced-incremental repository that a
// test needs to fault (EIO, ENOSPC, short reads and writes, failed opens, a jumping clock).
// Product code never changes `daOs`; a test replaces members and puts back `daOsDefault`.
// Rule: a member is the system call itself (or the thinnest wrapper where libc has none), so
// the data path pays one indirect call per read or write, as through libc. The transport keeps
// its own seam (ipcSysOps, ipcsys.h): the IPC library sits below the agents and links without
// them, so it cannot call through a table that dacmn owns.
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

struct open_how;  // <linux/openat2.h>

extern "C" {

typedef struct DaOsCalls {
  // File data.
  ssize_t (*read)(int fd, void* buffer, size_t length);
  ssize_t (*readv)(int fd, const struct iovec* pieces, int count);
  ssize_t (*write)(int fd, const void* buffer, size_t length);
  ssize_t (*pread)(int fd, void* buffer, size_t length, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buffer, size_t length, off_t offset);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fsync)(int fd);
  int (*close)(int fd);  // of a restored file (CloseFile), whose failure fails the object
  // Names, relative to a directory descriptor (or to AT_FDCWD with a path).
  int (*openat)(int dirFd, const char* path, int flags, mode_t mode);
  // openat2(2) (no libc wrapper): -1 with errno, ENOSYS where the system has none.
  int (*openat2)(int dirFd, const char* path, struct open_how* how, size_t size);
  int (*fstatat)(int dirFd, const char* path, struct stat* st, int flags);
  int (*mkdirat)(int dirFd, const char* path, mode_t mode);
  int (*linkat)(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath, int flags);
  int (*unlinkat)(int dirFd, const char* path, int flags);
  int (*renameat)(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath);
  int (*renameat2)(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath,
                   unsigned int flags);
  struct dirent* (*readdir)(DIR* stream);
  // Extended attribute names and values: through a descriptor, or by path (the l-forms do
  // not follow a symbolic link).
  ssize_t (*flistxattr)(int fd, char* names, size_t size);
  ssize_t (*listxattr)(const char* path, char* names, size_t size);
  ssize_t (*llistxattr)(const char* path, char* names, size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
  ssize_t (*getxattr)(const char* path, const char* name, void* value, size_t size);
  ssize_t (*lgetxattr)(const char* path, const char* name, void* value, size_t size);
  // The clock and pauses: the time of day, whole seconds asleep, and the library's short
  // pause of a waiting loop (KZ2_Yield).
  time_t (*time)(time_t* out);
  unsigned int (*sleep)(unsigned int seconds);
  void (*yield)(int level);
} DaOsCalls;

extern DaOsCalls daOs;
extern const DaOsCalls daOsDefault;

}  // extern "C"
