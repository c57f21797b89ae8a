// Linux layer of the restore filesystem switch, in the place of the Solaris layer: mount
// table checks of the target volume (/proc/self/mountinfo through da/dacmn/mnttab.h, shared
// with the backup side by source), lstat-based status, devices and sockets, POSIX ACLs
// through the system.posix_acl_access / system.posix_acl_default attributes mapped from
// and to the stream's 12-byte entries (by da/dacmn/aclmap.h, the mapping the backup uses),
// and extended attributes of the stream restored as Linux extended attributes. LnxInit
// runs after PosixInit. Contracts are those of the slots in rdasw.h; the notes below say
// what this layer adds.
//
// Rules: locks are fcntl record locks only (no mandatory locking, slots 7 and 8 stay the
// POSIX ones); doors and XENIX named files do not exist here (84/22); every path goes
// through the POSIX layer's safety helpers (rdaposix.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "da/dacmn/mnttab.h"
#include "da/rda/rdasw.h"

extern "C" {

// ---- ACL entries ------------------------------------------------------------------------
// Tags of the 12-byte entries (RdaAclEntry.type) as the stream carries them. Their low
// bits are the Linux ACL tags (ACL_USER_OBJ ... ACL_OTHER); RDA_ACL_DEFAULT marks an entry
// of a directory's default ACL, which Linux keeps in its own attribute.
enum {
  RDA_ACL_USER_OBJ = 0x01,
  RDA_ACL_USER = 0x02,
  RDA_ACL_GROUP_OBJ = 0x04,
  RDA_ACL_GROUP = 0x08,
  RDA_ACL_CLASS_OBJ = 0x10,  // the mask
  RDA_ACL_OTHER_OBJ = 0x20,
  RDA_ACL_DEFAULT = 0x1000,
};

// The value of a system.posix_acl_* attribute: a header, then one entry per ACL entry,
// all little-endian. Wire layouts of the kernel: never change them.
enum {
  LNX_ACL_XATTR_VERSION = 2,
  LNX_ACL_XATTR_ENTRIES_MAX = 1024,  // entries one ACL record may carry
};
#define LNX_ACL_UNDEFINED_ID 0xFFFFFFFFu  // id of the *_OBJ, mask and other entries
#define LNX_ACL_ACCESS_NAME "system.posix_acl_access"
#define LNX_ACL_DEFAULT_NAME "system.posix_acl_default"

typedef struct LnxAclXattrHeader {
  uint32_t version;  // LNX_ACL_XATTR_VERSION
} LnxAclXattrHeader;

typedef struct LnxAclXattrEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
} LnxAclXattrEntry;

// The entries of one kind (defaults 0: those without RDA_ACL_DEFAULT; 1: those with it,
// the bit removed) as an attribute value in `out` (`size` bytes): the order the kernel
// requires (owner, users by id, owning group, groups by id, mask, other), the undefined id
// on owner, owning group, mask and other entries. 1 with the value's length in *used (0
// when there is no entry of that kind); 0 when an entry has an unknown tag or permission
// bits beyond 07, a required entry is missing or doubled, or `out` is too small.
int LnxAclToXattr(const RdaAclEntry* entries, uint32_t count, int defaults, void* out, size_t size,
                  size_t* used);
// The reverse, for tests and for the backup side: the entries of an attribute value into
// `out` (room for `room` entries), RDA_ACL_DEFAULT added when defaults is 1, ids as the
// value carries them. The entry count, or -1 when the value is malformed or does not fit.
int LnxAclFromXattr(const void* value, size_t size, int defaults, RdaAclEntry* out, uint32_t room);

// ---- Extended attributes --------------------------------------------------------------
enum {
  LNX_XATTR_VALUE_MAX = 65536,  // largest value the kernel takes; a longer one is refused
  LNX_XATTR_NAME_MAX = 255,
};

// The value of the attribute being restored: RestoreVOLRESTORE appends to it, CloseFile
// of xattrFile sets it on the carrier and empties it. `data` is heap, kept between
// attributes and freed at exit (LnxExit).
typedef struct LnxXattrValue {
  char* data;
  size_t size;
  size_t capacity;
} LnxXattrValue;

extern LnxXattrValue lnxXattrValue;

// The Linux name of a stream attribute name into `out` (`size` bytes): a name with the
// namespace "user.", "trusted." or "security." is kept; a name without a namespace gets
// "user."; "system." names are refused (ACLs travel as ACL records), as are empty names,
// names holding "/" and names longer than LNX_XATTR_NAME_MAX. 1, or 0 when refused.
int LnxXattrName(const char* streamName, char* out, size_t size);

// 1 when a file system of the type id keeps extended attributes (ext2/3/4, xfs, btrfs,
// tmpfs, zfs, f2fs, jfs, reiserfs, ocfs2, gfs2, NSS) and the mount options do not switch
// them off ("nouser_xattr"); else 0.
int LnxFsKeepsXattrs(int32_t fsType, const char* mountOptions);

// ---- The layer ---------------------------------------------------------------------------

// Installs the operations below over the POSIX ones (slots 0, 9, 11, 13, 14, 17-25); 1.
int LnxInit(void);
// Frees lnxXattrValue; safe to call twice.
void LnxExit(void);

// POSIX check, then the volume's mount-table entry; none: 0. "ro": -touch forced on and
// -lock off (81/86, path, level 0); XattrUfs := LnxFsKeepsXattrs; 1. A mount table that
// cannot be read: 81/71 (error text) at level 2, 0.
int LnxCheckVol(const char* path);
// xattrFile: sets lnxXattrValue on the carrier (fsetxattr on the carrier's descriptor,
// the mapped name), then closes; a failed set is traced and gives 0 (the record loop
// reports 84/1350). Other files: PosixCloseFile.
int LnxCloseFile(RdaSysFile* file);
// Normal mode: fstatat on the parent without following the last component; failure 81/76
// (path, error text) at level 1. Attribute mode (path = carrier "/" attribute name): the
// attribute's value size as size, type OBJ_FILE, mtime of the carrier; failure traced, 0.
int LnxStatObj(const char* path, BdaObjStat* obj);
// 1 for a block device that tells its size (BLKGETSIZE64) or a character device that can be
// read at offset 0 (pread of one 4096-byte block; streams refuse it), as the backup side's.
// A block device whose logical block size (BLKSSZGET) is above the file's blockSize raises
// it to that size, so that the tail is written in whole logical blocks.
int LnxCheckDev(RdaSysFile* file);
// MntDeviceInUse: a block device in the mount table or refusing an exclusive open (EBUSY);
// 0 for a character device (Linux mounts block devices only) and for a free block device.
int LnxIsMounted(RdaSysFile* file);
// Attribute mode: preview 1; attribute absent: traced, 0; else removexattr on the
// carrier: 1, failure traced, 0. Normal mode: PosixFullDeleteTree.
int LnxFullDeleteTree(const char* path);
// As the POSIX CreateObject, plus: symbolic links (symlinkat of linkTarget; failure 84/81
// (path, target, error text) at level 0); sockets (a UNIX stream socket bound through
// "/proc/self/fd/<parent>/<name>", closed; not on NFS: 84/71 at level 1; a failing socket
// or bind, or a name too long for the address: 84/89 at level 1); doors, XENIX named
// files and other types: 84/22 at level 1. Attribute mode (regular-file attributes
// only; carriers are regular files and directories, the objects that keep user
// attributes): the carrier opened without following a link (O_RDONLY, O_NONBLOCK; a
// directory with O_DIRECTORY) into xattrFile = {xattrElem, state 1, descriptor}, the value emptied;
// RS_EXIST replaces an existing value, else an existing attribute is refused; failure:
// xattrFile state 2, traced, 0. objFullName then names the carrier and objLeafName the
// attribute.
int LnxCreateObject(RdaActElement* element);
// Owner or root (the agent runs as root or as the element's uid), or bit 0x80 of -acl:
// otherwise 84/85 (path) at level 1 and owner, mode and ACL are skipped (times are still
// put back, 84/76). Then the POSIX slot (PosixApplyAttributes: owner, mode and times; with
// the -acl bit but not the owner, the owner is left as it is) and the ACL, unless
// -no_protect, for objects that are not symbolic links and not a directory still being
// filled (intermediate): entries of the POSIX kind become the access and default
// attributes (LnxAclToXattr), set through an O_PATH descriptor of the object opened
// without following a link, and an ACL the stream does not give (one the object inherited
// from its directory's default ACL, or had before) is removed; flag 0x4 without a copy:
// traced; a copy of another object: 84/75 at level 1; entries the kernel would not take,
// or a failing set or removal: 84/74 at level 2 (an ACL that cannot be used leaves the
// object none). Attribute
// mode and preview: nothing (Linux attributes have no owner, mode or times of their
// own); 1.
int LnxApplyAttributes(RdaActElement* element, int intermediate);
// Sub types 38 and 43 only (else 84/92 at level 1, 0). Entries of the ACE kind (backup
// type id 140) cannot be taken: when applyAttr is 1, traced and 84/100 once per process at
// level 0; 0. Otherwise the checked entries replace element->acl; 1. An ACL backed up on
// another file-system type is taken when it is of the POSIX kind: every Linux file system
// keeps the same ACL form.
int LnxAclRec(const DaRecordHeader* rec, RdaActElement* element);
// POSIX CreateHlink; failure 84/70 at level 1.
int LnxCreateHlink(RdaActElement* element, const char* newPath);
// Normal mode: PosixRestoreVOLRESTORE. Attribute mode: appends to lnxXattrValue (a value
// beyond LNX_XATTR_VALUE_MAX: traced, restStatus RS_INCOMPLETE, 0); bytesRestored +=
// length; 1.
int LnxRestoreVOLRESTORE(RdaActElement* element, const char* buffer, size_t length);
// Normal mode: PosixLstatAt; exists: type of the mode (symbolic link 6, socket 7
// included), 1; else 0. Attribute mode: 1 when the carrier has the attribute (type
// OBJ_FILE), else 0 (traced).
int LnxCheckExist(const char* path, int32_t* type);
int LnxCheckForNFS(const char* path);
int LnxCheckMPoint(const char* path);

}  // extern "C"

static_assert(sizeof(LnxAclXattrHeader) == 4, "ACL attribute header is 4 bytes");
static_assert(sizeof(LnxAclXattrEntry) == 8, "ACL attribute entries are 8 bytes");
