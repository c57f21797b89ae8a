// File-system type ids: the one table that maps the type names of the Linux mount table
// to the numbers the backup stream carries (SysVolume.fsType, BdaObjStat.extra[1]) and
// that the restore side reads back. Backup and restore include this header; nothing else
// defines type ids.
//
// Rules: an id, once given out, never changes meaning (backups made today are restored
// years later). Kinds that the Solaris build also knows keep its numbers (nfs 2, hsfs 34,
// tmpfs 35, pcfs 36, ufs 38, proc 39, zfs 140, ...), so one id means one kind of file
// system on every platform: Linux iso9660 is the CD-ROM kind 34, vfat the FAT kind 36,
// nfs and nfs4 are both NFS (2) as every NFS version is on Solaris. Linux-only kinds take
// ids from 200 on. New names are appended; an unknown name is 0.
#pragma once

#include <stdint.h>
#include <string.h>

extern "C" {

enum {
  FS_TYPE_UNKNOWN = 0,
  // Kinds shared with the Solaris build (its numbers).
  FS_TYPE_SWAP = 1,
  FS_TYPE_NFS = 2,  // every NFS version
  FS_TYPE_VXFS = 14,
  FS_TYPE_LOFS = 32,
  FS_TYPE_HSFS = 34,  // CD-ROM file systems (Linux iso9660)
  FS_TYPE_TMPFS = 35,
  FS_TYPE_PCFS = 36,  // FAT (Linux vfat, msdos)
  FS_TYPE_TFS = 37,
  FS_TYPE_UFS = 38,
  FS_TYPE_PROC = 39,
  FS_TYPE_ZFS = 140,
  // Linux kinds.
  FS_TYPE_EXT2 = 200,
  FS_TYPE_EXT3 = 201,
  FS_TYPE_EXT4 = 202,
  FS_TYPE_XFS = 203,
  FS_TYPE_BTRFS = 204,
  FS_TYPE_CIFS = 205,  // cifs and smb3
  FS_TYPE_FUSE = 206,  // fuse and every "fuse.<subtype>" (sshfs, glusterfs, ...)
  FS_TYPE_FUSEBLK = 207,
  FS_TYPE_OVERLAY = 208,
  FS_TYPE_UDF = 209,
  FS_TYPE_EXFAT = 210,
  FS_TYPE_NTFS = 211,  // ntfs and ntfs3
  FS_TYPE_SQUASHFS = 212,
  FS_TYPE_F2FS = 213,
  FS_TYPE_JFS = 214,
  FS_TYPE_REISERFS = 215,
  FS_TYPE_OCFS2 = 216,
  FS_TYPE_GFS2 = 217,
  FS_TYPE_CEPH = 218,
  FS_TYPE_NSS = 219,  // Novell Storage Services volumes (OES)
  FS_TYPE_RAMFS = 220,
  FS_TYPE_DEVTMPFS = 221,
  FS_TYPE_SYSFS = 222,
  FS_TYPE_9P = 223,
  FS_TYPE_BCACHEFS = 224,
  FS_TYPE_NILFS2 = 225,
  FS_TYPE_HFSPLUS = 226,
  FS_TYPE_AFS = 227
};

typedef struct FsTypeName {
  const char* name;  // as the mount table writes it
  int32_t id;
} FsTypeName;

}  // extern "C"

// Searched in this order; several names may share an id (the first is its usual name).
inline constexpr FsTypeName kFsTypeTable[] = {
    {"ext4", FS_TYPE_EXT4},       {"xfs", FS_TYPE_XFS},           {"btrfs", FS_TYPE_BTRFS},
    {"tmpfs", FS_TYPE_TMPFS},     {"nfs", FS_TYPE_NFS},           {"nfs4", FS_TYPE_NFS},
    {"ext3", FS_TYPE_EXT3},       {"ext2", FS_TYPE_EXT2},         {"zfs", FS_TYPE_ZFS},
    {"overlay", FS_TYPE_OVERLAY}, {"cifs", FS_TYPE_CIFS},         {"smb3", FS_TYPE_CIFS},
    {"fuse", FS_TYPE_FUSE},       {"fuseblk", FS_TYPE_FUSEBLK},   {"proc", FS_TYPE_PROC},
    {"iso9660", FS_TYPE_HSFS},    {"udf", FS_TYPE_UDF},           {"vfat", FS_TYPE_PCFS},
    {"msdos", FS_TYPE_PCFS},      {"exfat", FS_TYPE_EXFAT},       {"ntfs", FS_TYPE_NTFS},
    {"ntfs3", FS_TYPE_NTFS},      {"squashfs", FS_TYPE_SQUASHFS}, {"f2fs", FS_TYPE_F2FS},
    {"jfs", FS_TYPE_JFS},         {"reiserfs", FS_TYPE_REISERFS}, {"ocfs2", FS_TYPE_OCFS2},
    {"gfs2", FS_TYPE_GFS2},       {"ceph", FS_TYPE_CEPH},         {"nssvol", FS_TYPE_NSS},
    {"ramfs", FS_TYPE_RAMFS},     {"devtmpfs", FS_TYPE_DEVTMPFS}, {"sysfs", FS_TYPE_SYSFS},
    {"9p", FS_TYPE_9P},           {"bcachefs", FS_TYPE_BCACHEFS}, {"nilfs2", FS_TYPE_NILFS2},
    {"hfsplus", FS_TYPE_HFSPLUS}, {"afs", FS_TYPE_AFS},           {"ufs", FS_TYPE_UFS},
    {"vxfs", FS_TYPE_VXFS},       {"swap", FS_TYPE_SWAP},
};

// The id of a mount-table type name; FS_TYPE_UNKNOWN for null or an unknown name.
inline int32_t FsTypeIdOf(const char* name) {
  if (!name) return FS_TYPE_UNKNOWN;
  if (strncmp(name, "fuse.", 5) == 0) return FS_TYPE_FUSE;
  for (const FsTypeName& entry : kFsTypeTable) {
    if (strcmp(entry.name, name) == 0) return entry.id;
  }
  return FS_TYPE_UNKNOWN;
}

// The usual name of an id, or null for an id the table does not give out.
inline const char* FsTypeNameOf(int32_t id) {
  for (const FsTypeName& entry : kFsTypeTable) {
    if (entry.id == id) return entry.name;
  }
  return nullptr;
}

// 1 for file systems whose data lives on another host (locks stay record locks there).
inline int FsTypeIsNetwork(int32_t id) {
  switch (id) {
    case FS_TYPE_NFS:
    case FS_TYPE_CIFS:
    case FS_TYPE_FUSE:
    case FS_TYPE_CEPH:
    case FS_TYPE_9P:
    case FS_TYPE_AFS:
      return 1;
    default:
      return 0;
  }
}
