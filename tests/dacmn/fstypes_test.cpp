// File-system type ids: the numbers are part of the backup stream, so they are pinned
// here; every name is known once, every id has a usual name, unknown names are 0.
#include "da/dacmn/fstypes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

// Both directions are pinned: a map name missing from kFsTypeTable gets 0 from FsTypeIdOf and
// fails the first loop, and a table name missing from the map fails the second.
TEST(FsTypes, IdsOfTheStreamNeverChange) {
  // Names may share an id, as nfs and nfs4 both give 2, so only the names must be unique, not the
  // ids.
  const std::map<std::string, int32_t> pinned = {
      {"swap", 1},       {"nfs", 2},    {"nfs4", 2},       {"vxfs", 14},      {"iso9660", 34},
      {"tmpfs", 35},     {"vfat", 36},  {"msdos", 36},     {"ufs", 38},       {"proc", 39},
      {"zfs", 140},      {"ext2", 200}, {"ext3", 201},     {"ext4", 202},     {"xfs", 203},
      {"btrfs", 204},    {"cifs", 205}, {"smb3", 205},     {"fuse", 206},     {"fuseblk", 207},
      {"overlay", 208},  {"udf", 209},  {"exfat", 210},    {"ntfs", 211},     {"ntfs3", 211},
      {"squashfs", 212}, {"f2fs", 213}, {"jfs", 214},      {"reiserfs", 215}, {"ocfs2", 216},
      {"gfs2", 217},     {"ceph", 218}, {"nssvol", 219},   {"ramfs", 220},    {"devtmpfs", 221},
      {"sysfs", 222},    {"9p", 223},   {"bcachefs", 224}, {"nilfs2", 225},   {"hfsplus", 226},
      {"afs", 227},
  };
  for (const auto& [name, id] : pinned) EXPECT_EQ(FsTypeIdOf(name.c_str()), id) << name;
  std::set<std::string> names;
  for (const FsTypeName& entry : kFsTypeTable) {
    // insert's second member is false when the name is already in the set, which marks a name
    // listed twice.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " twice";
    EXPECT_EQ(pinned.count(entry.name), 1u) << entry.name << " has no pinned id";
  }
}

TEST(FsTypes, EveryIdHasItsUsualName) {
  for (const FsTypeName& entry : kFsTypeTable) {
    // For a shared id, the usual name must lead back to that same id.
    const char* const usual = FsTypeNameOf(entry.id);
    ASSERT_NE(usual, nullptr);
    EXPECT_EQ(FsTypeIdOf(usual), entry.id);
  }
  EXPECT_STREQ(FsTypeNameOf(FS_TYPE_NFS), "nfs");
  EXPECT_EQ(FsTypeNameOf(FS_TYPE_UNKNOWN), nullptr);
  // An id with no table entry, such as 12345, gives null just as the unknown id does.
  EXPECT_EQ(FsTypeNameOf(12345), nullptr);
}

TEST(FsTypes, SubtypesUnknownNamesAndNetworkKinds) {
  // Any fuse subtype after the dot maps to the plain fuse id, while fuseblk keeps its own.
  EXPECT_EQ(FsTypeIdOf("fuse.sshfs"), FS_TYPE_FUSE);
  EXPECT_EQ(FsTypeIdOf("fuse.glusterfs"), FS_TYPE_FUSE);
  EXPECT_EQ(FsTypeIdOf("fuseblk"), FS_TYPE_FUSEBLK);
  EXPECT_EQ(FsTypeIdOf("weirdfs"), FS_TYPE_UNKNOWN);
  EXPECT_EQ(FsTypeIdOf(""), FS_TYPE_UNKNOWN);
  // Names match case by case, so an upper-case spelling counts as unknown.
  EXPECT_EQ(FsTypeIdOf("EXT4"), FS_TYPE_UNKNOWN);
  EXPECT_EQ(FsTypeIdOf(nullptr), FS_TYPE_UNKNOWN);
  // The network check takes ids, so fuse.sshfs is network only through the fuse id, which every
  // fuse subtype shares.
  for (const char* remote : {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs", "ceph", "9p", "afs"}) {
    EXPECT_EQ(FsTypeIsNetwork(FsTypeIdOf(remote)), 1) << remote;
  }
  for (const char* local : {"ext4", "xfs", "btrfs", "tmpfs", "zfs", "overlay", "fuseblk"}) {
    EXPECT_EQ(FsTypeIsNetwork(FsTypeIdOf(local)), 0) << local;
  }
}

}  // namespace
