// Linux layer of the backup filesystem switch: overrides the POSIX slots where Linux can
// do better (volume check from the mount table, lstat under a time-out with sparse and
// type data, link texts, remote and device tests, times through descriptors). Contracts
// are those of the slots in bdasw.h.
#pragma once

#include <stdint.h>

#include "da/bda/bdasw.h"

extern "C" {

// Seconds a stat may hang on a remote file system before it fails with EAGAIN.
enum { LNX_STAT_TIMEOUT = 60 };

// Installs the Linux operations over the POSIX ones (called by SysInit after PosixInit)
// and the stat alarm's SIGALRM handler; 1.
int LnxInit(void);

// Volume check: POSIX check, then the volume's entry in the mount table: a mount point
// that is not in the table or is "proc" fails; the type id goes to SysVolume.fsType; on
// NFS the lock slots are the record-lock ones; on a read-only or CD-ROM file system the
// touch option is switched on and the lock option off (81/86).
int LnxCheckVol(const char* path);
// lstat (stat when the type option is 3) under a LNX_STAT_TIMEOUT alarm; allocSize =
// 512 x blocks, FLAG_SPARSE on a regular file with less space than its size, extra[1] =
// the volume's type id for objects on the volume; block and character devices size 0.
int LnxStatObj(const char* path, BdaObjStat* obj);
// readlink into a result buffer of SYS_PATH_MAX bytes.
const char* LnxReadLink(BdaObjStat* obj);
// 0 for FIFOs and when the type option is 3; else 1 when the object's device is not
// the volume's.
int LnxIsRemote(BdaObjStat* obj);
// 1 when the device is in the mount table (SolIsDevEntryExist) or refuses an exclusive
// open (SolFsck, mode 2).
int LnxIsMounted(BdaSysFile* sysFile);
// 1 when the descriptor is a disk that tells its size (BLKGETSIZE64), else 0 (traced).
int LnxCheckDev(BdaSysFile* sysFile);
// Nothing to do when the object was read with O_NOATIME or not read at all. Otherwise
// the object is opened again without following links, checked against its stat, and its
// access time (and its modification time, unless that changed meanwhile) is put back to
// the nanosecond through the descriptor.
int LnxResetDtx(BdaObjStat* obj);
// Object type code of the POSIX table, then of this layer (symbolic link, socket).
int LnxObjType(uint32_t mode);
// The empty SIGALRM handler of the stat alarm.
void LnxAlarmHandler(int signo);

}  // extern "C"
