// Linux layer of the restore switch against real trees: ACL records taken and checked, ACLs
// applied as the kernel's system.posix_acl_* attributes (byte for byte), extended
// attributes of the stream restored as user attributes of their carrier (created,
// replaced, refused, removed, too long), symbolic links and bound sockets, the volume
// checks over a mount table of the test's own, lstat status and hard links. Attribute and
// ACL cases are skipped where the test directory's file system keeps neither.
#include "da/rda/rdalnx.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "da/dacmn/fstypes.h"
#include "rdaswtest.h"
#include "testutil.h"

namespace {

using rda_test::Exists;
using rda_test::Holds;
using rda_test::LevelOf;
using rda_test::Lstat;
using rda_test::ReportsOf;

// Fills the id slot of entries that carry no id. It is the all-ones 32-bit value, written as FF FF
// FF FF in both encodings below.
constexpr uint32_t kNoId = 0xFFFFFFFFu;
// Short alias so that default-ACL entries read as D | tag in the case tables. The flag is or-ed
// into the stream entry type, and the expected kernel values show it stripped again.
constexpr uint32_t D = RDA_ACL_DEFAULT;

// Appends the low `bytes` bytes of v, least significant first, whatever the host order. For
// example, v = 0x01020304 with bytes = 2 appends 04 03, and the higher bytes are dropped.
void PutLe(std::string* s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s->push_back(char((v >> (8 * i)) & 0xFF));
}

// The stream's 12-byte entries {type, id, perm}, little-endian, two bytes of padding.
std::string Entries(const std::vector<std::array<uint32_t, 3>>& list) {
  // Each entry adds 4 + 4 + 2 + 2 = 12 bytes, so five entries make 60 bytes, the length compared
  // in the first ACL record test.
  std::string s;
  for (const auto& e : list) {
    PutLe(&s, e[0], 4);
    PutLe(&s, e[1], 4);
    PutLe(&s, e[2], 2);
    PutLe(&s, 0, 2);
  }
  return s;
}

// A kernel ACL value: version 2, then {tag, perm, id}.
std::string AclValue(const std::vector<std::array<uint32_t, 3>>& list) {
  // The layout is a 4-byte version followed by 8 bytes per entry. The stream's {type, id, perm}
  // order becomes {tag, perm, id} here, so callers pass the perm second. Three entries give 4 + 24
  // = 28 bytes.
  std::string v;
  PutLe(&v, 2, 4);
  for (const auto& e : list) {
    PutLe(&v, e[0], 2);
    PutLe(&v, e[1], 2);
    PutLe(&v, e[2], 4);
  }
  return v;
}

std::string GetXattr(const std::string& path, const char* name) {
  char value[4096];
  const ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? std::string("<none>") : std::string(value, size_t(n));
}

// An ACL record as the record loop hands it on: the header in host order, the body as
// the backup wrote it (little-endian).
class AclRecord {
 public:
  // The body is objectId, count and entries offset as 4-byte little-endian words plus 12 zero
  // bytes, 24 bytes in all. With the 32-byte header the entries start at 56, the default offset.
  // offset, count and recSize may be given values that disagree with the bytes actually present,
  // which is how malformed records are built.
  AclRecord(uint32_t subType, uint32_t objectId, const std::string& entries, uint32_t count,
            uint32_t offset = 56, int64_t recSize = -1) {
    std::string bytes;
    PutLe(&bytes, objectId, 4);
    PutLe(&bytes, count, 4);
    PutLe(&bytes, offset, 4);
    bytes.append(12, '\0');
    bytes += entries;
    // Storage in 64-bit words keeps the header aligned for the cast below. For three entries: body
    // 24 + 36 = 60 bytes, 32 + 60 = 92, (92 + 7) / 8 + 1 = 13 words, or 104 bytes, zero-filled
    // past the data.
    storage_.assign((32 + bytes.size() + 7) / 8 + 1, 0);
    auto* const hdr = reinterpret_cast<DaRecordHeader*>(storage_.data());
    hdr->magicCookie = DA_REC_MAGIC;
    hdr->recType = DA_REC_OBJ_SYS;
    hdr->recSubType = subType;
    hdr->recVersion = DA_REC_VERSION;
    // A negative recSize means the true length, 92 in the example above. A given value may claim
    // less or more than is stored.
    hdr->recSize = recSize >= 0 ? uint32_t(recSize) : uint32_t(32 + bytes.size());
    memcpy(reinterpret_cast<char*>(storage_.data()) + 32, bytes.data(), bytes.size());
  }
  // The pointer is valid only while this AclRecord lives, so callers pass a temporary straight
  // into the call.
  const DaRecordHeader* get() const {
    return reinterpret_cast<const DaRecordHeader*>(storage_.data());
  }

 private:
  std::vector<uint64_t> storage_;
};

// Frees the ACL copy an element was given when the scope ends.
class AclGuard {
 public:
  // Holds a raw pointer, so the element must outlive the guard; the tests ensure this by declaring
  // the guard after the element.
  explicit AclGuard(RdaActElement* element) : element_(element) {}
  // Frees the entries before the ACL block that points to them, then clears the pointer so that
  // later checks see no copy. A null acl needs nothing.
  ~AclGuard() {
    if (!element_->acl) return;
    safe_free(element_->acl->entries, "rdalnx_test.cpp", __LINE__);
    safe_free(element_->acl, "rdalnx_test.cpp", __LINE__);
    element_->acl = nullptr;
  }
  // Copying would free the same ACL twice.
  AclGuard(const AclGuard&) = delete;
  AclGuard& operator=(const AclGuard&) = delete;

 private:
  RdaActElement* element_;
};

// Each test gets the Linux slots installed, and the shared globals xattrFile, xattrCtl and
// XattrUfs are reset around it.
class LinuxLayer : public rda_test::SwitchTest {
 protected:
  // LnxInit must succeed before any switch slot is used. The two attribute globals start at 0 so
  // that state from an earlier test does not carry over.
  void SetUp() override {
    rda_test::SwitchTest::SetUp();
    ASSERT_EQ(LnxInit(), 1);
    xattrCtl = 0;
    XattrUfs = 0;
  }
  // Closes any attribute descriptor a test left open and resets the shared xattrFile to closed
  // with descriptor -1. It then calls LnxExit and points the mount table back at the process's own
  // mountinfo, which the Volumes fixture redirects.
  void TearDown() override {
    if (xattrFile.descriptor >= 0) close(xattrFile.descriptor);
    xattrFile = RdaSysFile{nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
    xattrCtl = 0;
    LnxExit();
    mntTablePath = "/proc/self/mountinfo";
    rda_test::SwitchTest::TearDown();
  }

  // Whether the output tree keeps user attributes and POSIX ACLs.
  bool KeepsAttributes() {
    // Probes the test directory itself: one user attribute and one 28-byte access ACL value must
    // both be settable, or the attribute tests skip. The probe file is removed either way.
    const std::string probe = Path("probe");
    vexa_test::WriteFile(probe, "");
    const std::string acl = AclValue({{1, 6, kNoId}, {4, 4, kNoId}, {0x20, 0, kNoId}});
    const bool keeps = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0 &&
                       setxattr(probe.c_str(), LNX_ACL_ACCESS_NAME, acl.data(), acl.size(), 0) == 0;
    unlink(probe.c_str());
    return keeps;
  }
};

// The do/while(0) wrapper lets the macro stand as one statement after an if. GTEST_SKIP returns
// from the test body.
#define SKIP_WITHOUT_ATTRIBUTES()                                              \
  do {                                                                         \
    if (!KeepsAttributes()) GTEST_SKIP() << "no user attributes or ACLs here"; \
  } while (0)

// After LnxInit the switch holds the Linux functions for these slots, while the open, lock,
// directory and reset slots keep the POSIX ones.
TEST_F(LinuxLayer, InitReplacesItsSlotsOnly) {
  EXPECT_EQ(bdaSwitch.CheckVol, LnxCheckVol);
  EXPECT_EQ(bdaSwitch.CloseFile, LnxCloseFile);
  EXPECT_EQ(bdaSwitch.StatObj, LnxStatObj);
  EXPECT_EQ(bdaSwitch.CheckDev, LnxCheckDev);
  EXPECT_EQ(bdaSwitch.IsMounted, LnxIsMounted);
  EXPECT_EQ(bdaSwitch.FullDeleteTree, LnxFullDeleteTree);
  EXPECT_EQ(bdaSwitch.CreateObject, LnxCreateObject);
  EXPECT_EQ(bdaSwitch.ApplyAttributes, LnxApplyAttributes);
  EXPECT_EQ(bdaSwitch.AclRec, LnxAclRec);
  EXPECT_EQ(bdaSwitch.CreateHlink, LnxCreateHlink);
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE, LnxRestoreVOLRESTORE);
  EXPECT_EQ(bdaSwitch.CheckExist, LnxCheckExist);
  EXPECT_EQ(bdaSwitch.CheckForNFS, LnxCheckForNFS);
  EXPECT_EQ(bdaSwitch.CheckMPoint, LnxCheckMPoint);
  EXPECT_EQ(bdaSwitch.OpenDir, PosixOpenDir);
  EXPECT_EQ(bdaSwitch.LockFile, PosixLockFile);
  EXPECT_EQ(bdaSwitch.UnlockFile, PosixUnlockFile);
  EXPECT_EQ(bdaSwitch.ResetDtx, PosixResetDtx);
  EXPECT_EQ(bdaSwitch.OpenFile, PosixOpenFile);
}

// ---- ACL records --------------------------------------------------------------------------

TEST_F(LinuxLayer, AclRecordIsKeptAsItCameAndReplacesAnEarlierOne) {
  // objID 7 matches the objectId given in both records below.
  RdaActElement element = Element(Path("f"), OBJ_FILE, 0100640);
  AclGuard guard(&element);
  element.objID = 7;
  const std::string first = Entries({{1, kNoId, 6}, {4, kNoId, 4}, {0x20, kNoId, 0}});
  // Sub types 43 and 38 are both taken. The second call replaces the first copy instead of adding
  // to it.
  ASSERT_EQ(LnxAclRec(AclRecord(43, 7, first, 3).get(), &element), 1);
  const std::string second =
      Entries({{1, kNoId, 7}, {2, 1000, 6}, {4, kNoId, 5}, {0x10, kNoId, 7}, {0x20, kNoId, 1}});
  ASSERT_EQ(LnxAclRec(AclRecord(38, 7, second, 5).get(), &element), 1);
  ASSERT_NE(element.acl, nullptr);
  EXPECT_EQ(element.acl->objectId, 7u);
  ASSERT_EQ(element.acl->entryCount, 5u);
  // The copy is compared byte for byte with the stream entries, so the body is kept in the
  // backup's little-endian layout, not converted. 60 = 5 entries * 12 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(element.acl->entries), 60), second);
  EXPECT_TRUE(vexa_test::reports.empty());
}

TEST_F(LinuxLayer, AclRecordsThatCannotBeTakenAreRefused) {
  const std::string three = Entries({{1, kNoId, 6}, {4, kNoId, 4}, {0x20, kNoId, 0}});
  struct Case {
    const char* what;
    AclRecord record;
  };
  // The header is 32 bytes and the fixed part 24, so entries may start no earlier than 56. Count 4
  // with three stored entries needs 56 + 48 = 104 bytes of the 92 the record has. recSize 40 falls
  // below the 56-byte fixed end. 1025 entries is over the count limit, even though recSize claims
  // room for them.
  const Case cases[] = {
      {"another sub type", AclRecord(20, 1, three, 3)},
      {"more entries than the record holds", AclRecord(43, 1, three, 4)},
      {"entries before the end of the fixed part", AclRecord(43, 1, three, 3, 40)},
      {"entries offset beyond the record", AclRecord(43, 1, three, 1, 4000)},
      {"a record shorter than its fixed part", AclRecord(43, 1, "", 0, 56, 40)},
      {"more entries than an ACL may have", AclRecord(43, 1, three, 1025, 56, 56 + 12 * 1025)},
  };
  // Each case gets a fresh element and an empty report list, so the single report counted belongs
  // to that case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vexa_test::reports.clear();
    RdaActElement element = Element(Path("f"), OBJ_FILE);
    EXPECT_EQ(LnxAclRec(c.record.get(), &element), 0);
    EXPECT_EQ(element.acl, nullptr);
    ASSERT_EQ(ReportsOf(84, 92).size(), 1u);
    EXPECT_EQ(LevelOf(ReportsOf(84, 92)[0]), 1);
  }
}

TEST_F(LinuxLayer, AceEntriesAreRefusedWithOneWarningPerProcess) {
  const std::string three = Entries({{1, kNoId, 6}, {4, kNoId, 4}, {0x20, kNoId, 0}});
  RdaActElement element = Element(Path("f"), OBJ_FILE);
  AclGuard guard(&element);
  // Only objExtra[1] changes between the ZFS and XFS parts, so the source file system type alone
  // decides refusal.
  element.objExtra[1] = FS_TYPE_ZFS;
  // When attributes are not to be applied, the record is refused without any report.
  element.applyAttr = RDA_APPLY_NONE;
  EXPECT_EQ(LnxAclRec(AclRecord(43, 1, three, 3).get(), &element), 0);
  EXPECT_TRUE(ReportsOf(84, 100).empty());
  element.applyAttr = RDA_APPLY_ALL;
  EXPECT_EQ(LnxAclRec(AclRecord(43, 1, three, 3).get(), &element), 0);
  // The second refusal adds no report: the warning is given once per process, at level 0.
  EXPECT_EQ(LnxAclRec(AclRecord(43, 1, three, 3).get(), &element), 0);
  ASSERT_EQ(ReportsOf(84, 100).size(), 1u);
  EXPECT_EQ(LevelOf(ReportsOf(84, 100)[0]), 0);
  EXPECT_EQ(element.acl, nullptr);

  // An ACL of the POSIX kind from another Linux file system is taken.
  element.objExtra[1] = FS_TYPE_XFS;
  // The same element now takes the record, so the earlier refusals left nothing behind that blocks
  // it.
  EXPECT_EQ(LnxAclRec(AclRecord(43, element.objID, three, 3).get(), &element), 1);
}

// ---- ACLs applied -------------------------------------------------------------------------

TEST_F(LinuxLayer, AclBecomesTheKernelsAccessAndDefaultAttributes) {
  SKIP_WITHOUT_ATTRIBUTES();
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t mode;
    std::string entries;
    uint32_t count;
    std::string access;  // expected value, "<none>" for none
    std::string dflt;
  };
  // The expected kernel values list entries by ascending tag whatever the stream order; the first
  // case starts with 0x20. Entries carrying D go to the default attribute with D removed. A file
  // gets no default value.
  const Case cases[] = {
      {"file with named user and group", OBJ_FILE, 0100660,
       Entries({{0x20, kNoId, 0},
                {2, 1000, 6},
                {0x10, kNoId, 6},
                {1, kNoId, 6},
                {8, 50, 4},
                {4, kNoId, 4}}),
       6,
       AclValue({{1, 6, kNoId},
                 {2, 6, 1000},
                 {4, 4, kNoId},
                 {8, 4, 50},
                 {0x10, 6, kNoId},
                 {0x20, 0, kNoId}}),
       "<none>"},
      {"directory with an access and a default ACL", OBJ_DIR, 040750,
       Entries({{1, kNoId, 7},
                {2, 33, 5},
                {4, kNoId, 5},
                {0x10, kNoId, 5},
                {0x20, kNoId, 0},
                {D | 1, kNoId, 7},
                {D | 4, kNoId, 5},
                {D | 8, 100, 7},
                {D | 0x10, kNoId, 7},
                {D | 0x20, kNoId, 0}}),
       10, AclValue({{1, 7, kNoId}, {2, 5, 33}, {4, 5, kNoId}, {0x10, 5, kNoId}, {0x20, 0, kNoId}}),
       AclValue({{1, 7, kNoId}, {4, 5, kNoId}, {8, 7, 100}, {0x10, 7, kNoId}, {0x20, 0, kNoId}})},
      {"directory with a default ACL only", OBJ_DIR, 040755,
       Entries({{D | 1, kNoId, 7}, {D | 4, kNoId, 5}, {D | 0x20, kNoId, 5}}), 3, "<none>",
       AclValue({{1, 7, kNoId}, {4, 5, kNoId}, {0x20, 5, kNoId}})},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vexa_test::reports.clear();
    const std::string path = Path("obj" + std::to_string(n++));
    // Objects are created with 0600 or 0700, so any other mode seen afterwards comes from
    // LnxApplyAttributes.
    if (c.type == OBJ_DIR)
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    else
      vexa_test::WriteFile(path, "x", 0600);
    RdaActElement element = Element(path, c.type, c.mode);
    AclGuard guard(&element);
    // FLAG_SYS_ATTR makes LnxApplyAttributes apply the ACL copy taken by LnxAclRec.
    element.objFlags = FLAG_SYS_ATTR;
    // The element names the owner and group the file already has.
    element.objUid = getuid();
    element.objGid = getgid();
    // The record names the element's own objID, so the copy is accepted as belonging to it.
    ASSERT_EQ(LnxAclRec(AclRecord(43, element.objID, c.entries, c.count).get(), &element), 1);
    EXPECT_EQ(LnxApplyAttributes(&element, 0), 1);
    EXPECT_EQ(GetXattr(path, LNX_ACL_ACCESS_NAME), c.access);
    EXPECT_EQ(GetXattr(path, LNX_ACL_DEFAULT_NAME), c.dflt);
    // Worked numbers: 0660 has group bits 6, the mask perm in case one; 0750 has group bits 5, the
    // mask perm in case two.
    EXPECT_EQ(Lstat(path).st_mode & 07777, c.mode & 07777) << "the mask is the group class";
    EXPECT_TRUE(vexa_test::reports.empty()) << vexa_test::reports.front();

    // What the kernel keeps reads back into the entries the backup would write.
    RdaAclEntry back[32];
    const std::string value = GetXattr(path, LNX_ACL_ACCESS_NAME);
    if (value != "<none>") {
      // Decodes the kernel value into at most 32 entries and encodes them again; 512 bytes fits 4
      // + 8 * 32 = 260. Equal bytes show that both directions agree on layout and order.
      const int count = LnxAclFromXattr(value.data(), value.size(), 0, back, 32);
      ASSERT_GT(count, 0);
      size_t used = 0;
      uint8_t again[512];
      ASSERT_EQ(LnxAclToXattr(back, uint32_t(count), 0, again, sizeof again, &used), 1);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(again), used), value);
    }
  }
}

TEST_F(LinuxLayer, AclThatCannotBeAppliedIsReportedAndTheRestApplied) {
  SKIP_WITHOUT_ATTRIBUTES();
  const std::string path = Path("f");
  vexa_test::WriteFile(path, "x", 0600);
  struct Case {
    const char* what;
    std::string entries;
    uint32_t count;
    int recordObject;  // 0: the element's own
    int noProtect;
    int message;  // 0 none
    int level;
  };
  // recordObject 99 differs from the element's objID, so that ACL belongs to another object. A
  // named entry without a mask is refused at level 2 and the foreign ACL at level 1. noProtect
  // skips ACLs with no report.
  const Case cases[] = {
      {"named entry without a mask",
       Entries({{1, kNoId, 6}, {2, 5, 4}, {4, kNoId, 4}, {0x20, kNoId, 0}}), 4, 0, 0, 74, 2},
      {"an ACL of another object", Entries({{1, kNoId, 6}, {4, kNoId, 4}, {0x20, kNoId, 0}}), 3, 99,
       0, 75, 1},
      {"-no_protect",
       Entries({{1, kNoId, 6}, {2, 5, 4}, {4, kNoId, 4}, {0x10, kNoId, 4}, {0x20, kNoId, 0}}), 5, 0,
       1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vexa_test::reports.clear();
    removexattr(path.c_str(), LNX_ACL_ACCESS_NAME);
    // opt is shared by all tests, so it is set back to 0 after the loop.
    opt.noProtect = c.noProtect;
    RdaActElement element = Element(path, OBJ_FILE, 0100640);
    AclGuard guard(&element);
    element.objFlags = FLAG_SYS_ATTR;
    const uint32_t owner = c.recordObject ? uint32_t(c.recordObject) : element.objID;
    ASSERT_EQ(LnxAclRec(AclRecord(43, owner, c.entries, c.count).get(), &element), 1);
    // Times are set so that the check after the call shows the other attributes applied even
    // though the ACL was not.
    element.objTime[RDA_TIME_MTIME] = 1000000000;
    element.objTime[RDA_TIME_ATIME] = 1000000000;
    EXPECT_EQ(LnxApplyAttributes(&element, 0), 1);
    EXPECT_EQ(GetXattr(path, LNX_ACL_ACCESS_NAME), "<none>");
    EXPECT_EQ(Lstat(path).st_mtime, 1000000000) << "times are applied all the same";
    if (c.message) {
      ASSERT_EQ(ReportsOf(84, c.message).size(), 1u);
      EXPECT_EQ(LevelOf(ReportsOf(84, c.message)[0]), c.level);
      EXPECT_TRUE(Holds(ReportsOf(84, c.message)[0], path));
    } else {
      EXPECT_TRUE(vexa_test::reports.empty());
    }
  }
  opt.noProtect = 0;

  // Flag 0x4 without a copy (the record was refused): traced only.
  vexa_test::reports.clear();
  // LnxAclRec is not called here, so element.acl stays null while the flag asks for an ACL. The
  // call still succeeds and reports nothing.
  RdaActElement element = Element(path, OBJ_FILE, 0100600);
  element.objFlags = FLAG_SYS_ATTR;
  EXPECT_EQ(LnxApplyAttributes(&element, 0), 1);
  EXPECT_TRUE(vexa_test::reports.empty());
}

TEST_F(LinuxLayer, AclIsNotAppliedThroughALinkPlantedInItsPlace) {
  SKIP_WITHOUT_ATTRIBUTES();
  // victim lies outside the restore tree, and path inside the tree is a link to it. The element
  // asks for mode 0666 and a wide ACL.
  const std::string victim = outside_ / "victim";
  vexa_test::WriteFile(victim, "x", 0600);
  const std::string path = Path("f");
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  RdaActElement element = Element(path, OBJ_FILE, 0100666);
  AclGuard guard(&element);
  element.objFlags = FLAG_SYS_ATTR;
  const std::string entries =
      Entries({{1, kNoId, 7}, {2, 5, 7}, {4, kNoId, 7}, {0x10, kNoId, 7}, {0x20, kNoId, 7}});
  ASSERT_EQ(LnxAclRec(AclRecord(43, element.objID, entries, 5).get(), &element), 1);
  EXPECT_EQ(LnxApplyAttributes(&element, 0), 1);
  // Neither the ACL nor the mode reaches the victim, and the refusal is reported once.
  EXPECT_EQ(GetXattr(victim, LNX_ACL_ACCESS_NAME), "<none>");
  EXPECT_EQ(Lstat(victim).st_mode & 07777, 0600u);
  EXPECT_EQ(ReportsOf(84, 74).size(), 1u);
}

// ---- Extended attributes --------------------------------------------------------------------

class Xattrs : public LinuxLayer {
 protected:
  // When the file system keeps no user attributes, the skip ends SetUp and the test body does not
  // run. xattrCtl = 1 switches on the attribute path of the switch; the carrier starts with the
  // content "data".
  void SetUp() override {
    LinuxLayer::SetUp();
    if (!KeepsAttributes()) GTEST_SKIP() << "no user attributes here";
    carrier_ = Path("f");
    vexa_test::WriteFile(carrier_, "data", 0600);
    xattrCtl = 1;
  }

  // xattrElem for "<carrier>/<name>" with the given restore status.
  RdaActElement* Attr(const std::string& name, int32_t status = RS_CREATE) {
    FreeLeaf();
    xattrElem = Element(carrier_ + "/" + name, OBJ_FILE, 0100600);
    xattrElem.objFlags = FLAG_IS_XATTR;
    xattrElem.restStatus = status;
    return &xattrElem;
  }

  // Follows the restore order: create, feed each piece, then close. A failing piece still closes
  // xattrFile so the next case starts from a closed file. The close result is the overall result,
  // because the value is set at close.
  int Restore(RdaActElement* element, const std::vector<std::string>& pieces) {
    if (!bdaSwitch.CreateObject(element)) return 0;
    for (const std::string& piece : pieces) {
      if (!bdaSwitch.RestoreVOLRESTORE(element, piece.data(), piece.size())) {
        bdaSwitch.CloseFile(&xattrFile);
        return 0;
      }
    }
    return bdaSwitch.CloseFile(&xattrFile);
  }

  void TearDown() override {
    FreeLeaf();
    LinuxLayer::TearDown();
  }

  // Static because xattrElem is a global shared by every test. The pointer is cleared so that a
  // second call frees nothing.
  static void FreeLeaf() {
    if (xattrElem.objLeafName) safe_free(xattrElem.objLeafName, "rdalnx_test.cpp", __LINE__);
    xattrElem.objLeafName = nullptr;
  }

  std::string carrier_;
};

TEST_F(Xattrs, ValueIsCollectedAndSetOnItsCarrier) {
  const std::string full = carrier_ + "/comment";
  int32_t type = 0;
  // Before any restore the carrier has no such attribute.
  EXPECT_EQ(LnxCheckExist(full.c_str(), &type), 0);
  RdaActElement* const element = Attr("comment");
  ASSERT_EQ(bdaSwitch.CreateObject(element), 1);
  // CreateObject splits the element path: objFullName becomes the carrier and objLeafName the
  // attribute name.
  EXPECT_STREQ(element->objFullName, carrier_.c_str()) << "the path names the carrier now";
  EXPECT_STREQ(element->objLeafName, "comment");
  EXPECT_EQ(xattrFile.state, SYS_FILE_OPEN);
  EXPECT_EQ(xattrFile.element, element);
  // Pieces of 6, 0 and 10 bytes give bytesRestored 16; the empty piece is accepted.
  for (const std::string piece : {"first ", "", "and second"})
    ASSERT_EQ(bdaSwitch.RestoreVOLRESTORE(element, piece.data(), piece.size()), 1);
  EXPECT_EQ(element->bytesRestored, 16u);
  EXPECT_EQ(GetXattr(carrier_, "user.comment"), "<none>") << "set only when the value is whole";
  ASSERT_EQ(bdaSwitch.CloseFile(&xattrFile), 1);
  EXPECT_EQ(xattrFile.state, SYS_FILE_CLOSED);
  EXPECT_EQ(xattrFile.descriptor, -1);
  EXPECT_EQ(GetXattr(carrier_, "user.comment"), "first and second");
  // The carrier's data is untouched; only its attribute changed.
  EXPECT_EQ(vexa_test::ReadFile(carrier_), "data");

  // Once the value is set, the "<carrier>/<name>" path is seen as an existing file flagged
  // FLAG_IS_XATTR, whose size is the value's length, 16.
  ASSERT_EQ(LnxCheckExist(full.c_str(), &type), 1);
  EXPECT_EQ(type, OBJ_FILE);
  BdaObjStat st{};
  ASSERT_EQ(LnxStatObj(full.c_str(), &st), 1);
  EXPECT_EQ(st.size, 16);
  EXPECT_EQ(st.type, OBJ_FILE);
  EXPECT_EQ(st.flags, uint32_t(FLAG_IS_XATTR));
  EXPECT_STREQ(st.baseName, "comment");

  // Deleting the attribute path removes the attribute from the carrier. With nothing left, the
  // second call returns 0.
  EXPECT_EQ(LnxFullDeleteTree(full.c_str()), 1);
  EXPECT_EQ(GetXattr(carrier_, "user.comment"), "<none>");
  EXPECT_EQ(LnxFullDeleteTree(full.c_str()), 0) << "nothing there to remove";
  EXPECT_TRUE(vexa_test::reports.empty());
}

TEST_F(Xattrs, NamesMapIntoTheirNamespaces) {
  struct Case {
    const char* stream;
    const char* linux_;  // null: refused
  };
  // A name without the user. prefix gains it. A name that has the prefix is kept whole, even when
  // the rest looks like another namespace. A system name is refused.
  const Case cases[] = {
      {"plain", "user.plain"},
      {"user.kept", "user.kept"},
      {"user.trusted.x", "user.trusted.x"},
      {"system.posix_acl_access", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    const int ok = Restore(Attr(c.stream), {"v"});
    EXPECT_EQ(ok, c.linux_ ? 1 : 0);
    if (c.linux_) {
      EXPECT_EQ(GetXattr(carrier_, c.linux_), "v");
    }
  }
  // The refused name left no access ACL on the carrier.
  EXPECT_EQ(GetXattr(carrier_, LNX_ACL_ACCESS_NAME), "<none>");
}

TEST_F(Xattrs, EmptyValueAndDirectoryCarrier) {
  // With no pieces at all the attribute is still set, with an empty value "" rather than none.
  ASSERT_EQ(Restore(Attr("empty"), {}), 1);
  EXPECT_EQ(GetXattr(carrier_, "user.empty"), "");
  // A directory works as a carrier the same way a file does.
  carrier_ = Path("d");
  ASSERT_EQ(mkdir(carrier_.c_str(), 0700), 0);
  ASSERT_EQ(Restore(Attr("on.dir"), {"dv"}), 1);
  EXPECT_EQ(GetXattr(carrier_, "user.on.dir"), "dv");
}

TEST_F(Xattrs, AnExistingAttributeIsReplacedOnlyWhenAsked) {
  ASSERT_EQ(setxattr(carrier_.c_str(), "user.a", "old", 3, 0), 0);
  // With RS_CREATE an existing attribute makes the restore fail: the file is left in the failed
  // state and the old value stays. RS_EXIST allows the replacement.
  EXPECT_EQ(Restore(Attr("a"), {"new"}), 0);
  EXPECT_EQ(xattrFile.state, SYS_FILE_FAILED);
  EXPECT_EQ(GetXattr(carrier_, "user.a"), "old");
  ASSERT_EQ(Restore(Attr("a", RS_EXIST), {"new"}), 1);
  EXPECT_EQ(GetXattr(carrier_, "user.a"), "new");
}

TEST_F(Xattrs, AValueBeyondTheKernelLimitIsIncompleteAndNotSet) {
  RdaActElement* const element = Attr("big");
  ASSERT_EQ(bdaSwitch.CreateObject(element), 1);
  // The two halves are taken. One byte more is refused, the element is marked RS_INCOMPLETE and
  // the close fails, so nothing is set.
  const std::string chunk(LNX_XATTR_VALUE_MAX / 2, 'b');
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(element, chunk.data(), chunk.size()), 1);
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(element, chunk.data(), chunk.size()), 1);
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(element, "x", 1), 0);
  EXPECT_EQ(element->restStatus, RS_INCOMPLETE);
  EXPECT_EQ(bdaSwitch.CloseFile(&xattrFile), 0);
  EXPECT_EQ(GetXattr(carrier_, "user.big"), "<none>");
}

TEST_F(Xattrs, CarriersAreNeverReachedThroughALink) {
  // The carrier path is a link to a file outside the tree. Restoring, checking and deleting an
  // attribute through it all fail and leave the victim's attributes as they were.
  const std::string victim = outside_ / "victim";
  vexa_test::WriteFile(victim, "x", 0600);
  carrier_ = Path("link");
  ASSERT_EQ(symlink(victim.c_str(), carrier_.c_str()), 0);
  EXPECT_EQ(Restore(Attr("a"), {"v"}), 0);
  EXPECT_EQ(GetXattr(victim, "user.a"), "<none>");
  // user.b is set directly, so deletion through the link has something it could remove.
  ASSERT_EQ(setxattr(victim.c_str(), "user.b", "keep", 4, 0), 0);
  const std::string full = carrier_ + "/b";
  int32_t type = 0;
  EXPECT_EQ(LnxCheckExist(full.c_str(), &type), 0);
  EXPECT_EQ(LnxFullDeleteTree(full.c_str()), 0);
  EXPECT_EQ(GetXattr(victim, "user.b"), "keep");
}

// ---- Objects ----------------------------------------------------------------------------------

TEST_F(LinuxLayer, SymbolicLinksAndSocketsAreCreated) {
  // The element carries the link's times, and lstat checks them on the link itself, not on a
  // target that does not exist.
  RdaActElement link = Element(Path("l"), OBJ_SLNK, 0120777);
  char target[] = "some/where";
  link.linkTarget = target;
  link.objTime[RDA_TIME_MTIME] = 1500000000;
  link.objTime[RDA_TIME_ATIME] = 1600000000;
  ASSERT_EQ(LnxCreateObject(&link), 1);
  // A link has its own backed-up times from its creation: a later restore finds it as old
  // as the backed-up one (also when this one stops before the link's end).
  EXPECT_EQ(Lstat(Path("l")).st_mtime, 1500000000);
  EXPECT_EQ(Lstat(Path("l")).st_atime, 1600000000);
  char text[64] = {};
  // readlink does not null-terminate; the zeroed buffer with one byte to spare does. 10 is the
  // length of "some/where".
  ASSERT_EQ(readlink(Path("l").c_str(), text, sizeof text - 1), 10);
  EXPECT_STREQ(text, "some/where");
  // A second create on the taken name fails and reports at level 0, naming the target.
  EXPECT_EQ(LnxCreateObject(&link), 0) << "the name is taken now";
  ASSERT_EQ(ReportsOf(84, 81).size(), 1u);
  EXPECT_EQ(LevelOf(ReportsOf(84, 81)[0]), 0);
  EXPECT_TRUE(Holds(ReportsOf(84, 81)[0], "some/where"));

  // CheckExist maps the created socket file to OBJ_SOCK.
  RdaActElement sock = Element(Path("s"), OBJ_SOCK, 0140755);
  ASSERT_EQ(LnxCreateObject(&sock), 1);
  EXPECT_TRUE(S_ISSOCK(Lstat(Path("s")).st_mode));
  int32_t type = 0;
  ASSERT_EQ(LnxCheckExist(Path("s").c_str(), &type), 1);
  EXPECT_EQ(type, OBJ_SOCK);
  sock.objUid = getuid();
  sock.objGid = getgid();
  // Owner and group are the test's own, so only the mode changes; 0755 comes from the element's
  // 0140755.
  EXPECT_EQ(LnxApplyAttributes(&sock, 0), 1);
  EXPECT_EQ(Lstat(Path("s")).st_mode & 07777, 0755u) << "sockets get their mode";
}

TEST_F(LinuxLayer, SocketsThatCannotBeMadeAreReported) {
  // A name the socket address cannot hold.
  const std::string longName(100, 'n');
  // Creation fails with one level 1 report and leaves nothing at the path.
  RdaActElement tooLong = Element(Path(longName), OBJ_SOCK, 0140600);
  EXPECT_EQ(LnxCreateObject(&tooLong), 0);
  ASSERT_EQ(ReportsOf(84, 89).size(), 1u);
  EXPECT_EQ(LevelOf(ReportsOf(84, 89)[0]), 1);
  EXPECT_FALSE(Exists(Path(longName)));

  // SysVolume is global. With its type set to NFS, socket creation is refused with a level 1
  // report and nothing is created. The type is reset afterwards so later steps and tests see 0.
  SysVolume.fsType = FS_TYPE_NFS;
  RdaActElement onNfs = Element(Path("s"), OBJ_SOCK, 0140600);
  EXPECT_EQ(LnxCreateObject(&onNfs), 0);
  ASSERT_EQ(ReportsOf(84, 71).size(), 1u);
  EXPECT_EQ(LevelOf(ReportsOf(84, 71)[0]), 1);
  EXPECT_FALSE(Exists(Path("s")));
  SysVolume.fsType = 0;

  // A door element is not created, and exactly one report results.
  RdaActElement door = Element(Path("door"), OBJ_DOOR, 0);
  EXPECT_EQ(LnxCreateObject(&door), 0);
  EXPECT_EQ(ReportsOf(84, 22).size(), 1u);
}

TEST_F(LinuxLayer, StatNeverFollowsAFinalLink) {
  vexa_test::WriteFile(Path("f"), std::string(10, 'x'));
  ASSERT_EQ(symlink("f", Path("l").c_str()), 0);
  const std::string file = Path("f"), link = Path("l"), missing = Path("missing");
  BdaObjStat st{};
  // The link to "f" is reported as a link, not as the 10-byte file it points to.
  ASSERT_EQ(LnxStatObj(link.c_str(), &st), 1);
  EXPECT_EQ(st.type, OBJ_SLNK);
  ASSERT_EQ(LnxStatObj(file.c_str(), &st), 1);
  EXPECT_EQ(st.type, OBJ_FILE);
  EXPECT_EQ(st.size, 10);
  EXPECT_STREQ(st.baseName, "f");
  // A missing path returns 0 with one level 1 report.
  EXPECT_EQ(LnxStatObj(missing.c_str(), &st), 0);
  ASSERT_EQ(ReportsOf(81, 76).size(), 1u);
  EXPECT_EQ(LevelOf(ReportsOf(81, 76)[0]), 1);
}

TEST_F(LinuxLayer, HardLinkToTheRestoredObjectOrAReport) {
  vexa_test::WriteFile(Path("a"), "same");
  RdaActElement element = Element(Path("a"), OBJ_FILE);
  const std::string b = Path("b");
  // b becomes a second name for a's inode. The second call finds b taken and reports.
  ASSERT_EQ(LnxCreateHlink(&element, b.c_str()), 1);
  EXPECT_EQ(Lstat(b).st_ino, Lstat(Path("a")).st_ino);
  EXPECT_EQ(LnxCreateHlink(&element, b.c_str()), 0);
  ASSERT_EQ(ReportsOf(84, 70).size(), 1u);
  EXPECT_EQ(LevelOf(ReportsOf(84, 70)[0]), 1);
}

// ---- Volumes -------------------------------------------------------------------------------

class Volumes : public LinuxLayer {
 protected:
  // mntTablePath is pointed at a table the test writes under its own temporary directory. table_
  // is a member so that the string stays alive for the fixture's lifetime; LinuxLayer::TearDown
  // restores the path.
  void SetUp() override {
    LinuxLayer::SetUp();
    table_ = tables_ / "mountinfo";
    mntTablePath = table_.c_str();
  }
  // Every "%R" becomes the test root path, so "%R/other" turns into "<root>/other". Lines follow
  // the mountinfo layout: ids, device, root, mount point, mount options, "-", file system type,
  // source and super options.
  void Mounts(const std::string& lines) {
    std::string text;
    size_t at = 0;
    for (size_t r; (r = lines.find("%R", at)) != std::string::npos; at = r + 2)
      text += lines.substr(at, r - at) + root_.path();
    text += lines.substr(at);
    vexa_test::WriteFile(table_, text);
  }
  vexa_test::TempDir tables_;
  std::string table_;
};

TEST_F(Volumes, VolumeCheckFollowsTheMountTable) {
  struct Case {
    const char* what;
    std::string lines;
    int lock;
    int result;
    int32_t fsType;
    int xattrs;
    int touch;
    int lockAfter;
    bool noLockReport;
  };
  // The columns are: lock before, result, expected type, XattrUfs, touch and lock after, and
  // whether report (81, 86) is expected. A ro mount option sets touch and clears lock, with that
  // report. nouser_xattr among the super options and vfat both give XattrUfs 0. Of two lines for
  // the same point, the last one counts. A table naming only another path gives 0.
  const Case cases[] = {
      {"ext4", "36 1 8:1 / %R rw,relatime - ext4 /dev/sda1 rw\n", 1, 1, FS_TYPE_EXT4, 1, 0, 1,
       false},
      {"read-only mount", "36 1 8:1 / %R ro - xfs /dev/sda1 rw\n", 1, 1, FS_TYPE_XFS, 1, 1, 0,
       true},
      {"user attributes off", "36 1 8:1 / %R rw - ext4 /dev/sda1 rw,nouser_xattr\n", 0, 1,
       FS_TYPE_EXT4, 0, 0, 0, false},
      {"vfat", "36 1 8:1 / %R rw - vfat /dev/sdb1 rw\n", 0, 1, FS_TYPE_PCFS, 0, 0, 0, false},
      {"last of stacked mounts",
       "36 1 8:1 / %R rw - vfat /dev/sdb1 rw\n37 36 8:2 / %R/ rw - btrfs /dev/sdc rw\n", 0, 1,
       FS_TYPE_BTRFS, 1, 0, 0, false},
      {"not a mount point", "36 1 8:1 / %R/other rw - ext4 /dev/sda1 rw\n", 0, 0, 0, 0, 0, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vexa_test::reports.clear();
    Mounts(c.lines);
    // opt and XattrUfs are reset for each case, XattrUfs to -1, so the values read after CheckVol
    // come from it alone. ReleaseVolume drops the volume found by the previous case.
    opt.touch = 0;
    opt.lock = c.lock;
    XattrUfs = -1;
    ReleaseVolume();
    EXPECT_EQ(bdaSwitch.CheckVol(root_.path().c_str()), c.result);
    if (c.result) {
      EXPECT_EQ(SysVolume.fsType, c.fsType);
      EXPECT_EQ(XattrUfs, c.xattrs);
      EXPECT_EQ(opt.touch, c.touch);
      EXPECT_EQ(opt.lock, c.lockAfter);
    }
    EXPECT_EQ(ReportsOf(81, 86).size(), c.noLockReport ? 1u : 0u);
  }
  // Without a mount table, CheckVol fails with a level 2 report.
  vexa_test::WriteFile(table_, "");
  ASSERT_EQ(unlink(table_.c_str()), 0);
  EXPECT_EQ(bdaSwitch.CheckVol(root_.path().c_str()), 0);
  ASSERT_EQ(ReportsOf(81, 71).size(), 1u);
  EXPECT_EQ(LevelOf(ReportsOf(81, 71)[0]), 2);
}

TEST_F(Volumes, VolumeSearchTakesWritableMountPointsOnly) {
  const std::string root = root_.path();
  Mounts("36 1 8:1 / %R rw - ext4 /dev/sda1 rw\n");
  ReleaseVolume();
  XattrUfs = 0;
  // The root's line sets the type and user attribute support. A directory below the mount point is
  // not a mount point, so both checks give 0 for it.
  ASSERT_EQ(LnxCheckForNFS(root.c_str()), 1);
  EXPECT_EQ(SysVolume.fsType, FS_TYPE_EXT4);
  EXPECT_EQ(XattrUfs, 1);
  EXPECT_EQ(LnxCheckMPoint(root.c_str()), 1);
  const std::string below = Path("sub");
  ASSERT_EQ(mkdir(below.c_str(), 0700), 0);
  EXPECT_EQ(LnxCheckForNFS(below.c_str()), 0);
  EXPECT_EQ(LnxCheckMPoint(below.c_str()), 0);

  // The same point mounted read-only is not taken, with one level 0 report.
  Mounts("36 1 8:1 / %R ro - ext4 /dev/sda1 rw\n");
  EXPECT_EQ(LnxCheckForNFS(root.c_str()), 0);
  ASSERT_EQ(ReportsOf(84, 51).size(), 1u);
  EXPECT_EQ(LevelOf(ReportsOf(84, 51)[0]), 0);

  // No table: reported, then the POSIX answer (the path exists).
  ASSERT_EQ(unlink(table_.c_str()), 0);
  ReleaseVolume();
  EXPECT_EQ(LnxCheckForNFS(below.c_str()), 1);
  EXPECT_EQ(LnxCheckMPoint(below.c_str()), 1);
  ASSERT_EQ(ReportsOf(84, 6).size(), 2u);
  EXPECT_EQ(LevelOf(ReportsOf(84, 6)[0]), 2);
}

}  // namespace
