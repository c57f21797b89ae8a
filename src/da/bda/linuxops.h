// Linux layer of the backup filesystem switch: overrides the POSIX slots where Linux can
// do better (volume check from the mount table, lstat under a time-out with sparse and
// type data, link texts, remote and device tests, times through descriptors), and on a
// volume whose file system keeps them backs up POSIX ACLs and user extended attributes
// (ACL records and extended-attribute containers, mapped by da/dacmn/aclmap.h as the
// restore reads them back). Contracts are those of the slots in bdasw.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "da/bda/bdasw.h"

extern "C" {

// Seconds a stat may hang on a remote file system before it fails with EAGAIN.
enum { LNX_STAT_TIMEOUT = 60 };

// Installs the Linux operations over the POSIX ones (called by SysInit after PosixInit)
// and LnxResetLayer; 1.
int LnxInit(void);

// Forgets what an earlier volume check found (attributes, the mounts a stat may hang on)
// and installs the stat alarm's SIGALRM handler. Part of every switch over this layer.
void LnxResetLayer(void);
// The volume check of a switch that lists directories only (the browse agent's): as
// LnxCheckVol, but it never installs the attribute operations and StatObj then never looks
// for attributes.
int LnxCheckVolPlain(const char* path);
// The type id of the file system that holds the device (mount table); FS_TYPE_UNKNOWN when
// none does.
int32_t LnxFsTypeIdOfDevice(uint64_t device);

// Volume check: POSIX check, then the volume's entry in the mount table: a mount point
// that is not in the table or is "proc" fails; the type id goes to SysVolume.fsType; on
// NFS the lock slots are the record-lock ones; on a read-only or CD-ROM file system the
// touch option is switched on and the lock option off (81/86). A file system that keeps
// ACLs and extended attributes (AclMapFsKeepsXattrs) gets the attribute operations below
// in the slots OpenDir, ReadDir, CloseDir, OpenFile, LockFile, ReadFile, UnlockFile,
// CloseFile and DumpAttr (they pass every other object on to the POSIX ones), and
// XattrUfs := 1 unless its options switch user attributes off.
int LnxCheckVol(const char* path);
// lstat (stat when the type option is 3; an entry of the directory on top of the stack
// through its descriptor), under a LNX_STAT_TIMEOUT alarm where it may reach a file system
// that can hang (a network, unknown or automounted one): before a volume check, always;
// after it, for such a mount point at or below the volume and what lies below it, or for
// every object when the stat follows links and the volume holds such a mount; allocSize =
// 512 x blocks, FLAG_SPARSE on a regular file with less space than its size, extra[1] =
// the volume's type id for objects on the volume; block and character devices size 0.
// Once the volume check installed the attribute operations, outside the counting pass,
// an object on the volume that is not a symbolic link has its attribute names listed
// (one listxattr): an access or default ACL sets FLAG_SYS_ATTR, a user attribute the
// stream can carry sets FLAG_HAS_XATTR (the tree walk backs them up while doProcessXAttr
// is set). A listing that fails (other than for a file system that keeps none there)
// sets BDA_STAT_ATTR_UNREAD with the error in attrResult; the tree walk reports it once
// (81/1301). A path longer than PATH_MAX reaches its object through the directory on top
// of the stack ("/proc/self/fd/<dir>/<name>"), as every attribute call of this layer.
// With BDA_STAT_OPEN_WANTED (and no file open in SysFile), an entry that the directory's
// listing names a regular file is opened as OpenFile opens it (PosixOpenListedFile, under
// the same alarm) and its status is the descriptor's; a regular file stays open in SysFile
// with BDA_STAT_OPENED, and its attribute names are listed through the descriptor. When it
// cannot be opened so, it is stat'ed by name as any other object.
// An incoming FLAG_IS_XATTR (the tree walk's attribute entries, "<object>/<stream name>"):
// the attribute's status: its value's size, type file, the object's owner, permission
// bits and times, FLAG_IS_XATTR; 0 when it cannot be read (81/1301 with the object's path
// and the attribute's name, or 81/76 when the object's status fails; nothing when it went
// away meanwhile).
int LnxStatObj(const char* path, BdaObjStat* obj);
// readlink (through the directory on top of the stack) into a result buffer of
// SYS_PATH_MAX bytes.
const char* LnxReadLink(BdaObjStat* obj);
// 0 for FIFOs and when the type option is 3; else 1 when the object's device is not
// the volume's.
int LnxIsRemote(BdaObjStat* obj);
// MntDeviceInUse: 1 when the block device is in the mount table (SolIsDevEntryExist) or
// refuses an exclusive open (SolFsck, mode 2); 0 for a character device (Linux mounts
// block devices only) and for a free block device.
int LnxIsMounted(BdaSysFile* sysFile);
// 1 when the descriptor is a disk: a block device that tells its size (BLKGETSIZE64), or a
// character device whose first block can be read at offset 0 (pread, the offset is not
// moved; an empty device such as /dev/null answers too). Else 0 (traced).
int LnxCheckDev(BdaSysFile* sysFile);
// Nothing to do when the object was read with O_NOATIME or not read at all. Otherwise
// the object is opened again without following links, checked against its stat, and its
// access time (and its modification time, unless that changed meanwhile) is put back to
// the nanosecond through the descriptor.
int LnxResetDtx(BdaObjStat* obj);
// Attribute operations (installed by LnxCheckVol; every other object goes to the POSIX
// operation of the slot).
// Action 30: the object's user attributes as a directory handle of the layer's own
// (heap, freed by the tree walk after CloseDir), null when they cannot be listed (81/1301
// unless the file system keeps none there).
BdaSysDirEntry* LnxOpenDir(BdaObjStat* obj);
// An attribute handle: the stream name of the next attribute the stream can carry
// (AclMapStreamName), null at the end.
const char* LnxReadDir(BdaSysDirEntry* handle);
// An attribute handle whose object has action 31: 1, nothing to close.
int LnxCloseDir(BdaSysDirEntry* handle);
// A file (installed by LnxInit): PosixOpenFile, with the status this layer's stat gives
// (allocated size, sparse flag, volume type) taken from the descriptor; a file that took
// the place of the one stat'ed gets its own ACL and attribute flags.
// An attribute: its value is read into the layer's buffer (SysFile without descriptor,
// bytesLeft = the value's size, which also becomes the object's size); state 2 when it
// cannot be read (81/1301 with the object's path and the attribute's name, unless it went
// away meanwhile).
BdaSysFile* LnxOpenFile(BdaObjStat* obj);
int LnxLockFile(BdaSysFile* sysFile);    // an attribute: 0, nothing locked
int LnxUnlockFile(BdaSysFile* sysFile);  // an attribute: 1, nothing held
int64_t LnxReadFile(BdaSysFile* sysFile, void* buffer, size_t length);  // from the buffer
int LnxCloseFile(BdaSysFile* sysFile);                                  // an attribute: state 3, 1
// The records of the object's attribute action (attrAction, BDA_ATTR_* of bdasw.h):
//  0  ACL record (type 2, sub type 43) of an object with FLAG_SYS_ATTR: object id, entry
//     count, entries at byte 56, 12 bytes each: the access ACL's, then the default ACL's
//     with ACLMAP_DEFAULT; none when both are empty. 1 written (or nothing to write); 0
//     when the ACL cannot be read (81/84, path, error text, level 1) or the record not
//     written. An attribute has no ACL: 0.
//  10 the attribute record of an attribute (kind 1) in a 64-byte container (type 2, sub
//     type 39); 12 the data record the tree walk built at attrBlock + 64 (kind 3), the
//     container as long as that record; 13 end (kind 5, status attrResult); 14 error
//     (kind 4, attrResult, the path): each inner record takes one sequence number, the
//     container takes the inner one's. BmWrite's result, 0 without room.
//  40 reserves attrBlock (attrBlockSize + 64 bytes wanted, at least 153) with the room in
//     attrBlockSize; 0.
//  41 1 when the object changed after the since time (a change of an attribute changes
//     the change time), else 0.
//  11 0 (attributes have no ACL here); any other action: traced, -1.
int LnxDumpAttr(BdaObjStat* obj);
// The empty SIGALRM handler of the stat alarm.
void LnxAlarmHandler(int signo);

}  // extern "C"
