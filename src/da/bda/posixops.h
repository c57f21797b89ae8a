// POSIX layer of the backup filesystem switch (bdasw.h): the operations PosixInit puts
// into every slot, and the helpers the platform layer shares with them. Contracts are
// those of the slots in bdasw.h.
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include "da/bda/bdasw.h"

extern "C" {

// Stores the 17 POSIX operations into slots 0-3, 6-11 and 13-19; 1.
int PosixInit(void);

int PosixCheckVol(const char* path);
BdaSysDirEntry* PosixOpenDir(BdaObjStat* obj);
const char* PosixReadDir(BdaSysDirEntry* handle);
int PosixCloseDir(BdaSysDirEntry* handle);
BdaSysFile* PosixOpenFile(BdaObjStat* obj);
int PosixLockFile(BdaSysFile* sysFile);
int64_t PosixReadFile(BdaSysFile* sysFile, void* buffer, size_t length);
// PosixReadFile into `count` pieces in turn with one call (daOs.readv); see BdaReadFileV.
int64_t PosixReadFileV(BdaSysFile* sysFile, const struct iovec* pieces, int count);
const char* PosixReadLink(BdaObjStat* obj);
int PosixUnlockFile(BdaSysFile* sysFile);
int PosixCloseFile(BdaSysFile* sysFile);
int PosixDumpAttr(BdaObjStat* obj);
// Puts back the stat's access and modification times with their nanoseconds, through the
// directory on top of the stack for an entry of it, without following a symbolic link.
int PosixResetDtx(BdaObjStat* obj);
int PosixIsRemote(BdaObjStat* obj);
// stat() of the path: symbolic links are followed.
int PosixStatObj(const char* path, BdaObjStat* obj);
int PosixCapacity(BdaSysFile* sysFile);
int PosixCheckDev(BdaSysFile* sysFile);
int PosixIsMounted(BdaSysFile* sysFile);

// Shared with the platform layer.
// Fills `obj` from a status record as the POSIX stat does (flags 0, allocSize = size,
// extra and attribute fields 0) with the identity and full times; `followed` tells
// whether the stat followed symbolic links.
void PosixFillObjStat(const char* path, const struct stat* st, int followed, BdaObjStat* obj);
// 1 when the path fits SysPathName and is not the text SysFullName gives for a name
// that did not fit; else reports 81/95, clears name_limit, sets ENAMETOOLONG and 0.
int PosixCheckPathLength(const char* path);
// The directory descriptor through which `path` is reached and, in *name, the name to
// use with it: the directory on top of the stack and the entry's name when `path` names
// an entry of it (as SysFullName builds them); else AT_FDCWD and the path itself.
int PosixDirFdOf(const char* path, const char** name);
// Opens the object that `obj` describes (through PosixDirFdOf): without following a
// symbolic link unless its stat followed them, with O_NOATIME where the system permits it
// when `noAtime` is set (else marks the object BDA_STAT_ATIME_AT_RISK), and fstats the
// descriptor into *status. *same is 0 when the stat gave an identity (device and inode)
// and the descriptor is another object. The descriptor, or -1 with errno.
int PosixOpenChecked(BdaObjStat* obj, int flags, int noAtime, struct stat* status, int* same);
// PosixOpenChecked that refuses another object than the stat's: -1 with ESTALE and
// *replaced set (may be null). `status` (may be null) receives the descriptor's status.
int PosixOpenObject(BdaObjStat* obj, int flags, int noAtime, int* replaced, struct stat* status);
// Takes the status fields of an open object from its descriptor's status `st` as the
// POSIX stat fills them (size, allocSize = size, owner, mode, times, links, identity);
// the walk's own fields (objectId, type, flags, names) stay.
void PosixTakeStatus(BdaObjStat* obj, const struct stat* st);
// OpenFile, with the descriptor's status in *status and *taken set when the status of a
// regular file was taken from it here (0 when the stat had opened the file and the status
// is already the descriptor's, for other objects, or when the open failed).
BdaSysFile* PosixOpenFileStatus(BdaObjStat* obj, struct stat* status, int* taken);
// Opens `path` for reading as OpenFile does (no link followed, O_NOATIME where permitted)
// when it names the current entry of the directory on top of the stack and the listing
// says it is a regular file, and fstats the descriptor into *st: the descriptor, with
// *atimeAtRisk set when it lacks O_NOATIME. -1 (errno) otherwise: ENOENT when `path` is
// no such entry; the caller then stats it by name.
int PosixOpenListedFile(const char* path, struct stat* st, int* atimeAtRisk);
// Reports (warning) that `path` changed while it was backed up: its size before and after
// (81/92); the backup holds it whole as it was when it was opened.
void PosixReportChanged(const char* origin, const char* path, int64_t before, int64_t after);
// Reports a failed stat of `path` (81/76, level 0 for ESTALE, else 1) with the origin.
void PosixReportStatFailure(const char* path, int sysErrno, const char* origin);

}  // extern "C"
