// ACL and extended-attribute mapping (see aclmap.h): the kernel's ACL attribute value
// (version word, then {tag, perm, id} entries, all little-endian) to and from the stream's
// 12-byte entries, attribute names to and from stream names, and the file-system test.
// Called by the Linux layers of the backup and the restore switches.
// Rule: every byte of a value is read within its given size; nothing here allocates, so
// both agents may call it from any place, also from inside their record writers.
#include "da/dacmn/aclmap.h"

#include <string.h>

#include <string_view>

#include "cmn/cmnsrc.h"
#include "da/dacmn/fstypes.h"

CMN_SOURCE_ID("da/dacmn/aclmap.cpp");

namespace {

// Added by AclMapXattrName to a name without a namespace, and the only namespace AclMapStreamName
// carries back into the stream.
constexpr std::string_view kUser = "user.";
constexpr std::string_view kNamespaces[] = {"user.", "trusted.", "security.", "system."};

// Reads low byte first whatever the host order: bytes 0x02 0x00 give 2.
uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Only the six Linux tags are known; callers strip ACLMAP_DEFAULT first (TagOf), so a default
// entry still passes.
bool KnownTag(uint32_t tag) {
  switch (tag) {
    case ACLMAP_USER_OBJ:
    case ACLMAP_USER:
    case ACLMAP_GROUP_OBJ:
    case ACLMAP_GROUP:
    case ACLMAP_MASK:
    case ACLMAP_OTHER:
      return true;
    default:
      return false;
  }
}

bool IsDefault(const AclMapEntry& entry) {
  return (static_cast<uint32_t>(entry.type) & ACLMAP_DEFAULT) != 0;
}
// Drops only the default bit: type 0x1002 gives tag 0x02 (ACLMAP_USER), and IsDefault of it is
// true.
uint32_t TagOf(const AclMapEntry& entry) {
  return static_cast<uint32_t>(entry.type) & ~static_cast<uint32_t>(ACLMAP_DEFAULT);
}

// The namespace prefix `name` begins with, or an empty view.
std::string_view NamespaceOf(std::string_view name) {
  for (const std::string_view ns : kNamespaces) {
    if (name.substr(0, ns.size()) == ns) return ns;
  }
  return {};
}

// Fails when the text and its terminator do not fit: with size 6 at most 5 characters go in. On
// failure `out` is left untouched.
bool CopyName(std::string_view prefix, std::string_view name, char* out, size_t size) {
  const size_t length = prefix.size() + name.size();
  if (!out || length >= size) return false;
  if (!prefix.empty()) memcpy(out, prefix.data(), prefix.size());
  if (!name.empty()) memcpy(out + prefix.size(), name.data(), name.size());
  out[length] = '\0';
  return true;
}

// Writes the entries of one kind and tag in the value at *at: every entry for the single
// tags, the named ones in increasing id order (a repeated id fails).
class XattrWriter {
 public:
  // The caller writes the version word and sizes `out` by its own counts; the writer starts after
  // the header.
  XattrWriter(const AclMapEntry* entries, uint32_t count, bool defaults, uint8_t* out)
      : entries_(entries), count_(count), defaults_(defaults), out_(out) {}

  // Writes every selected entry; AclMapToXattr's counts keep this to one owner, owning group and
  // other entry and at most one mask.
  void Single(uint32_t tag) {
    for (uint32_t i = 0; i < count_; ++i) {
      if (Selected(entries_[i], tag)) Put(tag, entries_[i].perm, ACLMAP_UNDEFINED_ID);
    }
  }

  // Named entries by id; false when an id is given twice.
  bool Named(uint32_t tag) {
    // Each pass finds the smallest selected id above `last`; int64_t lets -1 sit below id 0 and
    // keeps id 0xFFFFFFFF under INT64_MAX. Ids 7, 3, 7: pass one puts 3, pass two sees 7 twice and
    // fails.
    int64_t last = -1;
    for (;;) {
      int64_t next = INT64_MAX;
      uint16_t perm = 0;
      int seen = 0;
      for (uint32_t i = 0; i < count_; ++i) {
        const AclMapEntry& e = entries_[i];
        if (!Selected(e, tag) || static_cast<int64_t>(e.id) <= last) continue;
        if (static_cast<int64_t>(e.id) < next) {
          next = e.id;
          perm = e.perm;
          seen = 1;
        } else if (static_cast<int64_t>(e.id) == next) {
          ++seen;
        }
      }
      if (seen == 0) return true;
      if (seen > 1) return false;
      Put(tag, perm, static_cast<uint32_t>(next));
      last = next;
    }
  }

  size_t length() const { return at_; }

 private:
  bool Selected(const AclMapEntry& e, uint32_t tag) const {
    return IsDefault(e) == defaults_ && TagOf(e) == tag;
  }
  void Put(uint32_t tag, uint16_t perm, uint32_t id) {
    PutLe16(out_ + at_, static_cast<uint16_t>(tag));
    PutLe16(out_ + at_ + 2, perm);
    PutLe32(out_ + at_ + 4, id);
    at_ += ACLMAP_XATTR_ENTRY;
  }

  const AclMapEntry* entries_;
  uint32_t count_;
  bool defaults_;
  uint8_t* out_;
  size_t at_ = ACLMAP_XATTR_HEADER;
};

}  // namespace

extern "C" {

int AclMapToXattr(const AclMapEntry* entries, uint32_t count, int defaults, void* out, size_t size,
                  size_t* used) {
  // Zeroed first so that every refusal leaves 0 behind.
  if (used) *used = 0;
  if (count > ACLMAP_ENTRIES_MAX || (count > 0 && !entries) || !used) return 0;
  const bool wantDefault = defaults != 0;
  uint32_t userObj = 0, groupObj = 0, other = 0, mask = 0, named = 0, ofKind = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const AclMapEntry& e = entries[i];
    const uint32_t tag = TagOf(e);
    // Tags and permissions are checked on entries of both kinds, so a bad default entry also fails
    // the access conversion.
    if (!KnownTag(tag) || e.perm > ACLMAP_PERM_MAX) return 0;
    if (IsDefault(e) != wantDefault) continue;
    ++ofKind;
    switch (tag) {
      case ACLMAP_USER_OBJ:
        ++userObj;
        break;
      case ACLMAP_GROUP_OBJ:
        ++groupObj;
        break;
      case ACLMAP_OTHER:
        ++other;
        break;
      case ACLMAP_MASK:
        ++mask;
        break;
      default:
        ++named;
        break;
    }
  }
  // No entry of the asked kind: success with nothing written, and `out` may then be null.
  if (ofKind == 0) return 1;
  // E.g. owner, group, other and a named user without a mask is refused; the same three alone
  // pass.
  if (userObj != 1 || groupObj != 1 || other != 1 || mask > 1 || (named > 0 && mask == 0)) return 0;
  const size_t length = AclMapXattrSize(ofKind);
  if (!out || size < length) return 0;

  uint8_t* const value = static_cast<uint8_t*>(out);
  PutLe32(value, ACLMAP_XATTR_VERSION);
  // The calls below fix the kernel's order: owner, named users, owning group, named groups, mask,
  // other.
  XattrWriter writer(entries, count, wantDefault, value);
  writer.Single(ACLMAP_USER_OBJ);
  if (!writer.Named(ACLMAP_USER)) return 0;
  writer.Single(ACLMAP_GROUP_OBJ);
  if (!writer.Named(ACLMAP_GROUP)) return 0;
  writer.Single(ACLMAP_MASK);
  writer.Single(ACLMAP_OTHER);
  *used = writer.length();
  return 1;
}

int AclMapFromXattr(const void* value, size_t size, int defaults, AclMapEntry* out, uint32_t room) {
  // The body must be whole 8-byte entries: size 20 gives 2 entries, size 10 (6 left after the
  // header) is refused.
  if (!value || size < ACLMAP_XATTR_HEADER || (size - ACLMAP_XATTR_HEADER) % ACLMAP_XATTR_ENTRY)
    return -1;
  const uint8_t* const bytes = static_cast<const uint8_t*>(value);
  if (GetLe32(bytes) != ACLMAP_XATTR_VERSION) return -1;
  const size_t count = (size - ACLMAP_XATTR_HEADER) / ACLMAP_XATTR_ENTRY;
  // Checked before anything is written, so a refused value leaves `out` unchanged.
  if (count > room || (count > 0 && !out)) return -1;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* const p = bytes + ACLMAP_XATTR_HEADER + i * ACLMAP_XATTR_ENTRY;
    const uint16_t tag = GetLe16(p);
    const uint16_t perm = GetLe16(p + 2);
    if (!KnownTag(tag) || perm > ACLMAP_PERM_MAX) return -1;
    // Only the bit from `defaults` marks a default entry; the value itself does not say which kind
    // it is.
    out[i].type = static_cast<int32_t>(tag | (defaults ? ACLMAP_DEFAULT : 0));
    out[i].id = GetLe32(p + 4);
    out[i].perm = perm;
    out[i].pad = 0;
  }
  return static_cast<int>(count);
}

int AclMapXattrName(const char* streamName, char* out, size_t size) {
  if (!streamName) return 0;
  const std::string_view name(streamName);
  if (name.empty() || name.find('/') != std::string_view::npos) return 0;
  const std::string_view ns = NamespaceOf(name);
  // ACL attributes travel as ACL records, so any system. name is refused here.
  if (ns == "system.") return 0;
  if (!ns.empty() && name.size() == ns.size()) return 0;  // a namespace alone
  // "foo" becomes "user.foo"; "trusted.x" stays as it is.
  const std::string_view prefix = ns.empty() ? kUser : std::string_view();
  // The kernel's limit is checked on its own; CopyName then checks the caller's size.
  if (prefix.size() + name.size() > ACLMAP_XATTR_NAME_MAX) return 0;
  return CopyName(prefix, name, out, size) ? 1 : 0;
}

int AclMapStreamName(const char* linuxName, char* out, size_t size) {
  if (!linuxName) return 0;
  const std::string_view name(linuxName);
  // Attributes of any other namespace are not carried.
  if (name.substr(0, kUser.size()) != kUser) return 0;
  const std::string_view rest = name.substr(kUser.size());
  if (rest.empty() || rest == "." || rest == ".." || rest.find('/') != std::string_view::npos)
    return 0;
  // For "user.trusted.x" the rest starts with a namespace, so the whole name is kept;
  // AclMapXattrName then keeps it as it is, and it comes back as a user attribute.
  const std::string_view carried = NamespaceOf(rest).empty() ? rest : name;
  return CopyName({}, carried, out, size) ? 1 : 0;
}

// Any file system type not listed gives 0 whatever the options.
int AclMapFsKeepsXattrs(int32_t fsType, const char* options) {
  switch (fsType) {
    case FS_TYPE_EXT2:
    case FS_TYPE_EXT3:
    case FS_TYPE_EXT4:
    case FS_TYPE_XFS:
    case FS_TYPE_BTRFS:
    case FS_TYPE_TMPFS:
    case FS_TYPE_ZFS:
    case FS_TYPE_F2FS:
    case FS_TYPE_JFS:
    case FS_TYPE_REISERFS:
    case FS_TYPE_OCFS2:
    case FS_TYPE_GFS2:
    case FS_TYPE_NSS:
      break;
    default:
      return 0;
  }
  if (!options) return 1;
  // The option list is comma-separated; only the whole word switches attributes off.
  constexpr std::string_view kOff = "nouser_xattr";
  std::string_view rest(options);
  // Splits on commas and compares whole words: "rw,nouser_xattr" gives 0, while "nouser_xattrs" or
  // "user_xattr" leave attributes on.
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view word = rest.substr(0, comma);
    if (word == kOff) return 0;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return 1;
}

}  // extern "C"
