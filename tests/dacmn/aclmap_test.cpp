// ACL and extended-attribute mapping: ACL attribute values built from and read into the
// stream's 12-byte entries, byte for byte against values and entries built by hand here
// (little-endian, independent of the module's own structures), the refusal of ACLs the
// kernel would not take, attribute names both ways, and the file-system test.
#include "da/dacmn/aclmap.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "da/dacmn/fstypes.h"

namespace {

// This id is written for the entries that carry no qualifier (owner, owning group, mask and
// other), as the expected values below show.
constexpr uint32_t kNoId = 0xFFFFFFFFu;

// Both helpers append the low byte first, so the bytes are little-endian on any host. For example,
// Le32 with 0x01020304 appends 04 03 02 01.
void Le16(std::string* s, uint32_t v) {
  s->push_back(char(v & 0xFF));
  s->push_back(char((v >> 8) & 0xFF));
}
void Le32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(char((v >> (8 * i)) & 0xFF));
}

// One 12-byte stream entry: type, id, perm, two bytes of padding.
struct E {
  uint32_t type;
  uint32_t id;
  uint32_t perm;
};
// Each entry takes 4 + 4 + 2 + 2 = 12 bytes. Only the low 16 bits of perm are kept.
std::string Entries(const std::vector<E>& list) {
  std::string s;
  for (const E& e : list) {
    Le32(&s, e.type);
    Le32(&s, e.id);
    Le16(&s, e.perm);
    Le16(&s, 0);
  }
  return s;
}

// An attribute value: version 2, then {tag, perm, id} per entry.
struct X {
  uint32_t tag;
  uint32_t perm;
  uint32_t id;
};
// The value has a 4-byte version and then 8 bytes per entry. A different version can be passed to
// build a value the reader must refuse.
std::string Value(const std::vector<X>& list, uint32_t version = 2) {
  std::string s;
  Le32(&s, version);
  for (const X& x : list) {
    Le16(&s, x.tag);
    Le16(&s, x.perm);
    Le32(&s, x.id);
  }
  return s;
}

// The count is bytes.size() divided by sizeof(AclMapEntry), rounded down. The bytes are copied
// rather than cast because a std::string buffer has no alignment guarantee for the struct.
std::vector<AclMapEntry> AsEntries(const std::string& bytes) {
  std::vector<AclMapEntry> out(bytes.size() / sizeof(AclMapEntry));
  if (!out.empty()) memcpy(out.data(), bytes.data(), out.size() * sizeof(AclMapEntry));
  return out;
}

// A space every 4 bytes keeps word boundaries visible when a failing comparison prints both
// values.
std::string Hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i && i % 4 == 0) out += ' ';
    out += digits[uint8_t(s[i]) >> 4];
    out += digits[uint8_t(s[i]) & 15];
  }
  return out;
}

// D marks an entry as part of the default ACL. The built value carries the tag without it, and the
// reader adds it back when asked for defaults.
constexpr uint32_t D = ACLMAP_DEFAULT;

// The expected value is sorted by tag. Named users and named groups are then sorted by ascending
// id: 1001 before 1002, and 10 before 50. Stream ids of the unqualified kinds are replaced by
// kNoId, so other's 77 is dropped. With defaults 0, only entries without D are taken; with 1, only
// those with D are taken, and the bit is cleared.
TEST(AclMapToXattr, BuildsTheKernelValueInItsOrder) {
  struct Case {
    const char* what;
    std::vector<E> entries;
    int defaults;
    // An empty expected value means zero bytes were used. When no entry of the kind exists, not
    // even the version header is written.
    std::string expected;  // empty: no entry of the kind
  };
  const Case cases[] = {
      {"owner, group and other",
       {{0x01, 0, 6}, {0x04, 0, 4}, {0x20, 0, 4}},
       0,
       Value({{0x01, 6, kNoId}, {0x04, 4, kNoId}, {0x20, 4, kNoId}})},
      {"named users and groups by id, mask before other, stream ids of *_OBJ ignored",
       {{0x20, 77, 0},
        {0x02, 1002, 7},
        {0x10, 0, 5},
        {0x04, 5, 4},
        {0x02, 1001, 6},
        {0x01, 0, 7},
        {0x08, 50, 1},
        {0x08, 10, 2}},
       0,
       Value({{0x01, 7, kNoId},
              {0x02, 6, 1001},
              {0x02, 7, 1002},
              {0x04, 4, kNoId},
              {0x08, 2, 10},
              {0x08, 1, 50},
              {0x10, 5, kNoId},
              {0x20, 0, kNoId}})},
      {"mask without named entries",
       {{0x01, 0, 7}, {0x04, 0, 5}, {0x10, 0, 5}, {0x20, 0, 0}},
       0,
       Value({{0x01, 7, kNoId}, {0x04, 5, kNoId}, {0x10, 5, kNoId}, {0x20, 0, kNoId}})},
      {"access entries of a directory that also has a default ACL",
       {{0x01, 0, 7},
        {D | 0x01, 0, 7},
        {0x04, 0, 5},
        {D | 0x04, 0, 0},
        {0x20, 0, 5},
        {D | 0x20, 0, 0}},
       0,
       Value({{0x01, 7, kNoId}, {0x04, 5, kNoId}, {0x20, 5, kNoId}})},
      {"its default entries, the bit removed",
       {{0x01, 0, 7},
        {D | 0x01, 0, 7},
        {D | 0x02, 42, 6},
        {0x04, 0, 5},
        {D | 0x04, 0, 0},
        {D | 0x10, 0, 6},
        {0x20, 0, 5},
        {D | 0x20, 0, 0}},
       1,
       Value({{0x01, 7, kNoId},
              {0x02, 6, 42},
              {0x04, 0, kNoId},
              {0x10, 6, kNoId},
              {0x20, 0, kNoId}})},
      {"no default entries", {{0x01, 0, 6}, {0x04, 0, 4}, {0x20, 0, 4}}, 1, ""},
      {"no entries at all", {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<AclMapEntry> entries = AsEntries(Entries(c.entries));
    uint8_t out[512];
    // The 0xEE fill and the initial 99 make sure the function sets used itself. Only the first
    // used bytes are compared.
    memset(out, 0xEE, sizeof out);
    size_t used = 99;
    ASSERT_EQ(
        AclMapToXattr(entries.data(), uint32_t(entries.size()), c.defaults, out, sizeof out, &used),
        1);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(out), used)), Hex(c.expected));
  }
}

TEST(AclMapToXattr, RefusesWhatTheKernelWouldNotTake) {
  const std::vector<E> good = {{0x01, 0, 6}, {0x04, 0, 4}, {0x20, 0, 4}};
  struct Case {
    const char* what;
    std::vector<E> entries;
    int defaults;
  };
  // The helper appends to a valid owner, group and other triple, so each case adds exactly one
  // fault.
  auto with = [&](std::vector<E> extra) {
    std::vector<E> all = good;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const Case cases[] = {
      {"unknown tag", with({{0x40, 0, 4}}), 0},
      {"unknown tag among the other kind's entries", with({{D | 0x40, 0, 4}}), 0},
      {"permission bits beyond 07", {{0x01, 0, 010}, {0x04, 0, 4}, {0x20, 0, 4}}, 0},
      {"no owner entry", {{0x04, 0, 4}, {0x20, 0, 4}}, 0},
      {"no owning-group entry", {{0x01, 0, 4}, {0x20, 0, 4}}, 0},
      {"no other entry", {{0x01, 0, 4}, {0x04, 0, 4}}, 0},
      {"two other entries", with({{0x20, 0, 0}}), 0},
      {"two owner entries", with({{0x01, 0, 0}}), 0},
      {"named user without a mask", with({{0x02, 5, 4}}), 0},
      {"named group without a mask", with({{0x08, 5, 4}}), 0},
      {"two masks", with({{0x10, 0, 4}, {0x10, 0, 4}}), 0},
      {"a named user twice", with({{0x10, 0, 7}, {0x02, 5, 4}, {0x02, 5, 6}}), 0},
      {"a named group twice", with({{0x10, 0, 7}, {0x08, 9, 4}, {0x08, 9, 4}}), 0},
      {"a default ACL without its owner", with({{D | 0x04, 0, 4}, {D | 0x20, 0, 4}}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<AclMapEntry> entries = AsEntries(Entries(c.entries));
    uint8_t out[512];
    size_t used = 99;
    EXPECT_EQ(
        AclMapToXattr(entries.data(), uint32_t(entries.size()), c.defaults, out, sizeof out, &used),
        0);
    EXPECT_EQ(used, 0u);
  }
}

TEST(AclMapToXattr, RefusesAnOutputTooSmallAndTooManyEntries) {
  const std::vector<AclMapEntry> entries =
      AsEntries(Entries({{0x01, 0, 6}, {0x04, 0, 4}, {0x20, 0, 4}}));
  // Three entries need a 4-byte header plus 3 × 8 bytes, which is 28 bytes. With 27 bytes the call
  // is refused; with exactly 28 it succeeds and used is 28.
  uint8_t out[4 + 3 * 8];
  size_t used = 0;
  EXPECT_EQ(AclMapToXattr(entries.data(), 3, 0, out, sizeof out - 1, &used), 0);
  EXPECT_EQ(AclMapToXattr(entries.data(), 3, 0, out, sizeof out, &used), 1);
  EXPECT_EQ(used, sizeof out);

  // More entries than a record may carry, even when valid as an ACL.
  std::vector<E> many = {{0x01, 0, 6}, {0x04, 0, 4}, {0x10, 0, 7}, {0x20, 0, 4}};
  // The loop adds named users until the list holds ACLMAP_ENTRIES_MAX + 1 entries. A mask is
  // present, so the ACL is valid and only the count is at fault. Passing exactly
  // ACLMAP_ENTRIES_MAX then succeeds.
  for (uint32_t id = 0; many.size() <= ACLMAP_ENTRIES_MAX; ++id) many.push_back({0x02, id, 4});
  const std::vector<AclMapEntry> big = AsEntries(Entries(many));
  // The output is sized by AclMapXattrSize for the full count, so a lack of room cannot be the
  // reason for the refusal.
  std::vector<uint8_t> room(AclMapXattrSize(uint32_t(big.size())));
  EXPECT_EQ(AclMapToXattr(big.data(), uint32_t(big.size()), 0, room.data(), room.size(), &used), 0);
  EXPECT_EQ(AclMapToXattr(big.data(), ACLMAP_ENTRIES_MAX, 0, room.data(), room.size(), &used), 1);
}

// Reading reverses the layout: tag becomes type, and perm and id move back to stream order. kNoId
// ids are kept as they are. With defaults set, D is added to every type.
TEST(AclMapFromXattr, ReadsEntriesAsTheStreamCarriesThem) {
  struct Case {
    const char* what;
    std::string value;
    int defaults;
    std::vector<E> expected;
  };
  const Case cases[] = {
      {"access ACL with named entries and the undefined ids kept",
       Value({{0x01, 7, kNoId},
              {0x02, 6, 1001},
              {0x04, 4, kNoId},
              {0x08, 2, 10},
              {0x10, 6, kNoId},
              {0x20, 0, kNoId}}),
       0,
       {{0x01, kNoId, 7},
        {0x02, 1001, 6},
        {0x04, kNoId, 4},
        {0x08, 10, 2},
        {0x10, kNoId, 6},
        {0x20, kNoId, 0}}},
      {"default ACL marked",
       Value({{0x01, 7, kNoId}, {0x04, 5, kNoId}, {0x20, 5, kNoId}}),
       1,
       {{D | 0x01, kNoId, 7}, {D | 0x04, kNoId, 5}, {D | 0x20, kNoId, 5}}},
      {"a value of only its header", Value({}), 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AclMapEntry out[16];
    memset(out, 0xEE, sizeof out);
    // The return value is the number of entries written, and n × 12 bytes are compared. A value
    // holding only its header gives 0.
    const int n = AclMapFromXattr(c.value.data(), c.value.size(), c.defaults, out, 16);
    ASSERT_EQ(n, int(c.expected.size()));
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(out), size_t(n) * 12)),
              Hex(Entries(c.expected)));
  }
}

// Every malformed value returns -1. A value with three entries and room for only two is refused
// rather than cut short.
TEST(AclMapFromXattr, RefusesMalformedValues) {
  const std::string good = Value({{0x01, 7, kNoId}, {0x04, 4, kNoId}, {0x20, 0, kNoId}});
  struct Case {
    const char* what;
    std::string value;
    uint32_t room;
  };
  const Case cases[] = {
      {"shorter than its header", good.substr(0, 3), 16},
      {"a partial entry", good.substr(0, good.size() - 1), 16},
      {"another version", Value({{0x01, 7, kNoId}}, 1), 16},
      {"an unknown tag", Value({{0x01, 7, kNoId}, {0x03, 4, 1}}), 16},
      {"permission bits beyond 07", Value({{0x01, 8, kNoId}}), 16},
      {"more entries than room", good, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AclMapEntry out[16];
    EXPECT_EQ(AclMapFromXattr(c.value.data(), c.value.size(), 0, out, c.room), -1);
  }
  // A null value of length zero is also refused, rather than read as an empty ACL.
  EXPECT_EQ(AclMapFromXattr(nullptr, 0, 0, nullptr, 0), -1);
}

// A name without a namespace gets "user." in front of it, so ".hidden" becomes "user..hidden".
// Names already in the user, trusted or security namespace pass unchanged. The POSIX ACL name, an
// empty name, a bare "user." and names containing '/' are refused.
TEST(AclMapNames, StreamNamesAndLinuxNamesMapBothWays) {
  struct Case {
    const char* stream;  // null: not carried
    const char* lnx;     // null: refused
  };
  // Stream name -> Linux name (restore).
  const Case toLinux[] = {
      {"comment", "user.comment"},
      {"user.x", "user.x"},
      {"trusted.md5", "trusted.md5"},
      {"security.ima", "security.ima"},
      {"user.trusted.x", "user.trusted.x"},
      {".hidden", "user..hidden"},
      {"system.posix_acl_access", nullptr},
      {"user.", nullptr},
      {"", nullptr},
      {"a/b", nullptr},
  };
  for (const Case& c : toLinux) {
    SCOPED_TRACE(c.stream);
    char out[ACLMAP_XATTR_NAME_MAX + 1];
    const int ok = AclMapXattrName(c.stream, out, sizeof out);
    EXPECT_EQ(ok, c.lnx ? 1 : 0);
    if (ok && c.lnx) {
      EXPECT_STREQ(out, c.lnx);
    }
  }
  // Linux name -> stream name (backup); what is carried comes back as it was.
  const Case toStream[] = {
      {"comment", "user.comment"},
      {"user.trusted.x", "user.trusted.x"},
      {"user.user.y", "user.user.y"},
      {nullptr, "user."},
      {nullptr, "user.."},
      {nullptr, "user.a/b"},
      {nullptr, "trusted.md5"},
      {nullptr, "security.selinux"},
      {nullptr, "system.posix_acl_access"},
  };
  // Only the user namespace is carried. "user.comment" becomes "comment", but "user.trusted.x" and
  // "user.user.y" keep their prefix, because the stripped form would map back into the trusted or
  // user namespace on restore. "user.", "user..", names containing '/' and every other namespace
  // are refused.
  for (const Case& c : toStream) {
    SCOPED_TRACE(c.lnx);
    char out[ACLMAP_XATTR_NAME_MAX + 1];
    const int ok = AclMapStreamName(c.lnx, out, sizeof out);
    EXPECT_EQ(ok, c.stream ? 1 : 0);
    if (!ok || !c.stream) continue;
    EXPECT_STREQ(out, c.stream);
    // Mapping the stream name back must give the original Linux name.
    char back[ACLMAP_XATTR_NAME_MAX + 1];
    ASSERT_EQ(AclMapXattrName(out, back, sizeof back), 1);
    EXPECT_STREQ(back, c.lnx);
  }
}

TEST(AclMapNames, RefusesNamesBeyondTheKernelLimitOrTheOutput) {
  // The stem is ACLMAP_XATTR_NAME_MAX - 5 characters, so with "user." in front the name is exactly
  // the limit. One more 'n' is refused.
  const std::string longest(ACLMAP_XATTR_NAME_MAX - 5, 'n');  // "user." + it = 255
  char out[ACLMAP_XATTR_NAME_MAX + 1];
  EXPECT_EQ(AclMapXattrName(longest.c_str(), out, sizeof out), 1);
  EXPECT_EQ(strlen(out), size_t(ACLMAP_XATTR_NAME_MAX));
  EXPECT_EQ(AclMapXattrName((longest + "n").c_str(), out, sizeof out), 0);
  // The output size counts the terminator. "user.comment" has 12 characters and needs 13 bytes;
  // "comment" has 7 and needs 8.
  EXPECT_EQ(AclMapXattrName("comment", out, 12), 0);  // "user.comment" needs 13
  EXPECT_EQ(AclMapXattrName("comment", out, 13), 1);
  EXPECT_EQ(AclMapStreamName("user.comment", out, 7), 0);
  EXPECT_EQ(AclMapStreamName("user.comment", out, 8), 1);
}

// Types that keep attributes do so unless the options contain exactly the option nouser_xattr.
// "nouser_xattr_x" does not count, and null options count as none. Every other type is refused
// whatever its options.
TEST(AclMapFsKeepsXattrs, LinuxFileSystemsWithAttributesUnlessSwitchedOff) {
  struct Case {
    int32_t type;
    const char* options;
    int expected;
  };
  const Case cases[] = {
      {FS_TYPE_EXT4, "rw,relatime", 1},
      {FS_TYPE_EXT4, nullptr, 1},
      {FS_TYPE_EXT4, "rw,nouser_xattr", 0},
      {FS_TYPE_EXT3, "nouser_xattr_x,rw", 1},
      {FS_TYPE_XFS, "rw,attr2", 1},
      {FS_TYPE_BTRFS, "", 1},
      {FS_TYPE_TMPFS, "rw", 1},
      {FS_TYPE_ZFS, "rw", 1},
      {FS_TYPE_NSS, "rw", 1},
      {FS_TYPE_NFS, "rw", 0},
      {FS_TYPE_PCFS, "rw", 0},
      {FS_TYPE_HSFS, "ro", 0},
      {FS_TYPE_PROC, "rw", 0},
      {FS_TYPE_UNKNOWN, "rw", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + (c.options ? c.options : "(null)"));
    EXPECT_EQ(AclMapFsKeepsXattrs(c.type, c.options), c.expected);
  }
}

}  // namespace
