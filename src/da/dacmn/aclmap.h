// ACL and extended-attribute mapping between Linux and the stream, shared by the backup's
// and the restore's Linux layers (da/bda/linuxops.cpp, da/rda/rdalnx.cpp) so that what one
// writes the other reads back the same way: the value of a system.posix_acl_access or
// system.posix_acl_default attribute to and from the 12-byte ACL entries of ACL records,
// the names of extended attributes to and from the names the stream carries, and which
// file systems keep them.
//
// Rules: pure conversions over caller buffers; no globals, no allocation, no reports.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Tags of the 12-byte stream entries (AclMapEntry.type). The low bits are the Linux ACL
// tags; ACLMAP_DEFAULT marks an entry of a directory's default ACL.
enum {
  ACLMAP_USER_OBJ = 0x01,
  ACLMAP_USER = 0x02,
  ACLMAP_GROUP_OBJ = 0x04,
  ACLMAP_GROUP = 0x08,
  ACLMAP_MASK = 0x10,
  ACLMAP_OTHER = 0x20,
  ACLMAP_DEFAULT = 0x1000,
};

enum {
  ACLMAP_PERM_MAX = 07,         // read 4, write 2, execute 1
  ACLMAP_ENTRIES_MAX = 1024,    // entries one ACL record carries at most (both kinds)
  ACLMAP_XATTR_VERSION = 2,     // first word of an ACL attribute value
  ACLMAP_XATTR_HEADER = 4,      // bytes of the value's header
  ACLMAP_XATTR_ENTRY = 8,       // bytes of one entry of the value: tag 16, perm 16, id 32
  ACLMAP_XATTR_NAME_MAX = 255,  // longest attribute name the kernel takes
  ACLMAP_XATTR_VALUE_MAX = 65536,
};
#define ACLMAP_UNDEFINED_ID 0xFFFFFFFFu  // id of the owner, owning group, mask and other entries
#define ACLMAP_ACCESS_NAME "system.posix_acl_access"
#define ACLMAP_DEFAULT_NAME "system.posix_acl_default"

// One ACL entry as the stream carries it (the writer's byte order, little-endian on the
// platforms of this system). Wire layout: never change it.
typedef struct AclMapEntry {
  int32_t type;  // ACLMAP_* tag, with ACLMAP_DEFAULT for a default entry
  uint32_t id;   // uid or gid of a named entry
  uint16_t perm;
  uint16_t pad;  // 0
} AclMapEntry;

// Bytes of an attribute value with `count` entries.
static inline size_t AclMapXattrSize(uint32_t count) {
  return ACLMAP_XATTR_HEADER + static_cast<size_t>(count) * ACLMAP_XATTR_ENTRY;
}

// The entries of one kind (defaults 0: those without ACLMAP_DEFAULT; 1: those with it, the
// bit removed) as an attribute value in `out` (`size` bytes), little-endian, in the order
// the kernel requires: owner, named users by id, owning group, named groups by id, mask,
// other; the undefined id on every entry but the named ones. 1 with the value's length in
// *used (0 when there is no entry of that kind). 0 when the list is not a valid ACL: more
// than ACLMAP_ENTRIES_MAX entries, an entry of either kind with an unknown tag or with
// permission bits beyond 07, an owner, owning group or other entry missing or doubled, a
// second mask, no mask beside named entries, a named id given twice; or when `out` is too
// small (AclMapXattrSize).
int AclMapToXattr(const AclMapEntry* entries, uint32_t count, int defaults, void* out, size_t size,
                  size_t* used);

// The entries of an attribute value into `out` (room for `room` entries) in the value's
// order, ACLMAP_DEFAULT added when defaults is 1, ids as the value carries them, pad 0.
// The entry count (0 for a value of only a header), or -1 when the value is malformed (size
// not 4 + 8 x n, version not 2, an unknown tag or permission bits beyond 07) or holds more
// than `room` entries.
int AclMapFromXattr(const void* value, size_t size, int defaults, AclMapEntry* out, uint32_t room);

// The Linux name of a stream attribute name into `out` (`size` bytes): a name in the
// namespace "user.", "trusted." or "security." is kept; a name without a namespace gets
// "user."; "system." names are refused (ACLs travel as ACL records), as are empty names,
// a namespace alone, names holding "/" and results longer than ACLMAP_XATTR_NAME_MAX or
// `size` - 1. 1, or 0 when refused.
int AclMapXattrName(const char* streamName, char* out, size_t size);

// The stream name of a Linux attribute name, the reverse of AclMapXattrName: only "user."
// attributes are carried; the stream name is the name without "user." unless that rest
// itself begins with a namespace ("user.trusted.x" stays whole, so it comes back as a user
// attribute). A name whose rest is empty, ".", "..", or holds "/" cannot be an object name
// of the stream and is not carried. 1, or 0 when not carried or `out` is too small.
int AclMapStreamName(const char* linuxName, char* out, size_t size);

// 1 when a file system of the type id (da/dacmn/fstypes.h) keeps extended attributes and
// POSIX ACLs (ext2/3/4, xfs, btrfs, tmpfs, zfs, f2fs, jfs, reiserfs, ocfs2, gfs2, NSS) and
// the option list (may be null) does not switch user attributes off ("nouser_xattr");
// else 0.
int AclMapFsKeepsXattrs(int32_t fsType, const char* options);

}  // extern "C"

static_assert(sizeof(AclMapEntry) == 12, "ACL entries are 12 bytes");
