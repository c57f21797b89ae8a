// Hard links and the directory entries of a full restore: groups whose name-only records
// come before their object (older streams) and after it (this system's backup), names
// selected without the data of their group, the catalogue's growth and order, links under
// the conflict rules, failing links and link directories, preview; the entry lists of
// -full in both character sets, and the removal of objects the backup did not have, on
// real trees through the real switch layers.
#include "da/rda/rdahlink.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "cmn/cmnsrc.h"
#include "cmn/str.h"
#include "da/rda/rdackp.h"
#include "da/rda/rdalnx.h"
#include "da/rda/rdaloop.h"
#include "da/rda/rdasel.h"
#include "rdaswtest.h"
#include "reportlog.h"
#include "testutil.h"

CMN_SOURCE_ID("tests/rda/rdahlink_test.cpp");

// The record loop's current record, for test programs that do not link the loop; the
// loop's own definition takes its place where it is linked.
extern "C" {
__attribute__((weak)) DaRecordHeader* curRec = nullptr;
}

namespace {

using vexa_test::consoleTexts;

using rda_test::Exists;
using rda_test::Holds;
using rda_test::LevelOf;
using rda_test::Lstat;
using rda_test::ReportsOf;
using vexa_test::ReadFile;
using vexa_test::WriteFile;

// The message set of every report checked here.
constexpr int kSet = 84;
// Modification time given to every object built here. The conflict tests date files a few seconds
// newer or older than it.
constexpr uint32_t kMtime = 1'000'000;

class HlinkTest : public rda_test::SwitchTest {
 protected:
  void SetUp() override {
    SwitchTest::SetUp();
    // Resets the link, checkpoint, selection and action state that these functions read, so no
    // test sees another's leftovers.
    LnxInit();
    sysTrustedPrefix = RdaTrustedPrefixLength;
    CkpContextInit();
    CkpCtx.aborted = 1;
    TreeRecInit(&opt.trees, RDA_OPT_LIST_SIZE);
    OldSelTreeNo = -1;
    SysActNext = -1;
    DirActNext = -1;
    curRec = nullptr;
    // The catalogue is global, so it is emptied before and after each test.
    HlinkFreeCatalog();
    // Names under /src are written below out_; /src/f1 becomes out_ + "/f1" in the tests.
    out_ = Path("src");
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    // The tree /src restored into the temporary directory.
    RdaTreeEntry* const tree = TreeAdd(&opt.trees, "/src");
    tree->into = StrNewCopy(root_.path().c_str());
  }

  void TearDown() override {
    // Tests replace daOs.linkat or daOs.unlinkat. The default table comes back first, so the
    // cleanup below uses the real calls.
    daOs = daOsDefault;
    HlinkFreeCatalog();
    TreeFree(&opt.trees);
    SelFree();
    CkpContextInit();
    curRec = nullptr;
    SwitchTest::TearDown();
  }

  static RdaUnivAttr Univ(uint32_t objID, uint32_t flags, const char* name,
                          uint32_t type = OBJ_FILE) {
    // Zero-initialised, so fields not set here read as 0 in the functions under test.
    RdaUnivAttr univ = {};
    univ.recType = DA_REC_OBJ_ATTR;
    univ.objID = objID;
    univ.objType = type;
    univ.objFlags = flags;
    univ.times[RDA_TIME_MTIME] = kMtime;
    univ.name = name;
    return univ;
  }

  // A name-only record as the record loop handles it.
  static void NameRecord(uint32_t objID, const char* name) {
    // FLAG_HLINK_OTHER marks a name-only record. Only selected names enter the catalogue, so an
    // unselected name is dropped here.
    RdaUnivAttr univ = Univ(objID, FLAG_HLINK_OTHER, name);
    if (ObjSelected(1, name)) AddHlinkRef(&univ);
  }

  // The data-carrying record as the record loop handles it: the object is created under
  // the name GetHlinkName gives (its data written here), then CreateHlink. Null when it
  // is not restored.
  RdaActElement* ObjectRecord(uint32_t objID, const char* name) {
    // The object is restored when its own name is selected or when its group has a catalogued
    // name. GetRefHlink with 0 looks at a name without moving past it, so this check does not use
    // the name up.
    RdaUnivAttr univ = Univ(objID, FLAG_HLINK_LAST, name);
    if (!ObjSelected(1, name) && !GetRefHlink(objID, 0)) return nullptr;
    // Gives the path the object is created under: its own name when selected, otherwise a
    // catalogued name of the group, as with /src/f2 in OnlySelectedNameOfAGroupGetsTheObject.
    const char* const path = GetHlinkName(&univ, 0);
    if (!path) return nullptr;
    // objFullName points into this stored string, so the string must outlive the element.
    names_.push_back(path);
    WriteFile(names_.back(), "data of " + std::string(name), 0600);
    // elements_ is a list, so the returned address stays valid when later elements are added.
    elements_.push_back(RdaActElement{});
    RdaActElement* const element = &elements_.back();
    element->objID = objID;
    element->objType = OBJ_FILE;
    element->objFlags = FLAG_HLINK_LAST;
    element->objTime[RDA_TIME_MTIME] = kMtime;
    element->objFullName = names_.back().data();
    element->restStatus = RS_CREATE;
    element->applyAttr = RDA_APPLY_ALL;
    // Links the remaining catalogued names of the group to the created file and counts them in
    // linkCount.
    CreateHlink(element);
    opt.curTree = -1;
    return element;
  }

  // Uses lstat, so for a symbolic link its own inode is compared, not its target's.
  static ino_t Inode(const std::string& path) { return rda_test::Lstat(path).st_ino; }

  std::string out_;  // where /src is restored
  std::list<RdaActElement> elements_;
};

// ---- Hard links --------------------------------------------------------------------------

TEST_F(HlinkTest, NamesBeforeTheirObjectAreLinkedToIt) {
  NameRecord(5, "/src/a/f2");
  NameRecord(5, "/src/b/f3");
  // Two names of one group count as one unused group with one pending link set.
  EXPECT_EQ(HlinkUnusedCount(), 1);
  EXPECT_EQ(CkpCtx.hardlinksPending, 1);
  // While links are pending, the end of the restore is not reached.
  EXPECT_EQ(ChkEndOfRestore("/zzz"), 0);
  RdaActElement* const element = ObjectRecord(5, "/src/f1");
  ASSERT_NE(element, nullptr);
  EXPECT_STREQ(element->objFullName, (out_ + "/f1").c_str());
  // Both waiting names were linked, so linkCount is 2.
  EXPECT_EQ(element->linkCount, 2u);
  EXPECT_EQ(Inode(out_ + "/a/f2"), Inode(out_ + "/f1"));
  EXPECT_EQ(Inode(out_ + "/b/f3"), Inode(out_ + "/f1"));
  EXPECT_EQ(Lstat(out_ + "/a").st_mode & 07777, 0755u);  // a made-up directory
  EXPECT_EQ(HlinkUnusedCount(), 0);
  EXPECT_EQ(CkpCtx.hardlinksPending, 0);
  // With nothing pending, the end check passes.
  EXPECT_EQ(ChkEndOfRestore("/zzz"), 1);
  EXPECT_TRUE(vexa_test::reports.empty());
}

TEST_F(HlinkTest, OnlySelectedNameOfAGroupGetsTheObject) {
  NameRecord(6, "/other/f1");  // not selected
  NameRecord(6, "/src/f2");
  RdaActElement* const element = ObjectRecord(6, "/other/f3");
  ASSERT_NE(element, nullptr);
  // The object's own name /other/f3 is not selected, so the file is created under the group's
  // selected name.
  EXPECT_STREQ(element->objFullName, (out_ + "/f2").c_str());
  // No name is left to link, so linkCount stays 0.
  EXPECT_EQ(element->linkCount, 0u);
  EXPECT_EQ(ReadFile(out_ + "/f2"), "data of /other/f3");
  // No unselected name created anything.
  EXPECT_FALSE(Exists(root_ / "other"));
  EXPECT_EQ(HlinkUnusedCount(), 0);
}

TEST_F(HlinkTest, NamesAfterTheirObjectAreLinkedAtOnce) {
  RdaActElement* const element = ObjectRecord(7, "/src/f1");
  ASSERT_NE(element, nullptr);
  // Once the object exists, nothing of group 7 waits, so the end check passes at once.
  EXPECT_EQ(HlinkUnusedCount(), 0);
  EXPECT_EQ(ChkEndOfRestore("/zzz"), 1);
  // Later names are linked as they come; the unselected /other/f3 is passed over.
  NameRecord(7, "/src/d/f2");
  NameRecord(7, "/other/f3");
  NameRecord(7, "/src/f4");
  EXPECT_EQ(Inode(out_ + "/d/f2"), Inode(out_ + "/f1"));
  EXPECT_EQ(Inode(out_ + "/f4"), Inode(out_ + "/f1"));
  EXPECT_FALSE(Exists(root_ / "other"));
  EXPECT_EQ(HlinkUnusedCount(), 0);
  EXPECT_TRUE(vexa_test::reports.empty());
}

TEST_F(HlinkTest, NameWhoseDataWentWithAnUnrestoredNameIsReported) {
  // The data came with a name outside the selection ...
  EXPECT_EQ(ObjectRecord(8, "/other/f1"), nullptr);
  // ... or with a selected name that could not be restored (a newer file is in the way).
  WriteFile(out_ + "/g1", "newer");
  const struct timespec newer[2] = {{kMtime + 10, 0}, {kMtime + 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (out_ + "/g1").c_str(), newer, 0), 0);
  RdaUnivAttr univ = Univ(9, FLAG_HLINK_LAST, "/src/g1");
  ASSERT_EQ(ObjSelected(1, "/src/g1"), 1);
  const char* const path = GetHlinkName(&univ, 0);
  ASSERT_NE(path, nullptr);  // the loop's path walk then refuses it
  // Done as ObjectRecord does after each object.
  opt.curTree = -1;

  // In both groups the data went to a name that was not restored. Each later name is therefore
  // reported with 84:13 at minor level and is not created.
  NameRecord(8, "/src/f2");
  NameRecord(9, "/src/g2");
  const auto reports = ReportsOf(kSet, 13, "a name that is not restored");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(LevelOf(reports[0]), ERH_LEVEL_MINOR);
  EXPECT_TRUE(Holds(reports[0], "/src/f2"));
  EXPECT_TRUE(Holds(reports[1], "/src/g2"));
  EXPECT_FALSE(Exists(out_ + "/f2"));
  EXPECT_EQ(HlinkUnusedCount(), 0);  // nothing to wait for
  EXPECT_EQ(ChkEndOfRestore("/zzz"), 1);
}

TEST_F(HlinkTest, CatalogueGrowsAndFindsEveryGroup) {
  constexpr int kGroups = 250;
  std::vector<uint32_t> ids;
  // 1009 is prime and 7919 mod 1009 is 856, so for i below 1009 the ids are all different and
  // below 1009. For example, i = 1 gives 856 and i = 2 gives 1712 - 1009 = 703.
  for (int i = 0; i < kGroups; ++i) ids.push_back(static_cast<uint32_t>((i * 7919) % 1009));
  for (const uint32_t id : ids) {
    const std::string name = "/src/n" + std::to_string(id);
    NameRecord(id, name.c_str());
  }
  // A second name joins the group of ids[3], so the group count stays at 250.
  NameRecord(ids[3], "/src/second");
  EXPECT_EQ(HlinkCount, kGroups);
  // The catalogue holds 250 groups, with room for 300.
  EXPECT_EQ(HlinkSize, 300);
  EXPECT_EQ(HlinkUnusedCount(), kGroups);
  EXPECT_EQ(CkpCtx.hardlinksPending, kGroups);
  // Groups are kept sorted by objID, whatever order they came in.
  for (int i = 1; i < HlinkCount; ++i) EXPECT_LT(HlinkCatalog[i - 1].objID, HlinkCatalog[i].objID);
  for (const uint32_t id : ids) {
    // Asking with 0 marks a group as asked for, so after this loop no group counts as unused.
    const char* const name = GetRefHlink(id, 0);
    ASSERT_NE(name, nullptr) << id;
    EXPECT_EQ(std::string(name), "/src/n" + std::to_string(id));
  }
  EXPECT_EQ(HlinkUnusedCount(), 0);
  // 1010 is above every id made here.
  EXPECT_EQ(GetRefHlink(1010, 0), nullptr);

  // Names are handed out in the order they came, each once.
  EXPECT_STREQ(GetRefHlink(ids[3], 1), ("/src/n" + std::to_string(ids[3])).c_str());
  // With 0 the next name is shown without being handed out, so the call with 1 that follows
  // returns it again. After the last name, null comes back.
  EXPECT_STREQ(GetRefHlink(ids[3], 0), "/src/second");
  EXPECT_STREQ(GetRefHlink(ids[3], 1), "/src/second");
  EXPECT_EQ(GetRefHlink(ids[3], 1), nullptr);
  // The second call finds an empty catalogue and must leave a count of 0 and a null pointer.
  HlinkFreeCatalog();
  HlinkFreeCatalog();
  EXPECT_EQ(HlinkCount, 0);
  EXPECT_EQ(HlinkCatalog, nullptr);
}

TEST_F(HlinkTest, LinksFollowTheConflictRules) {
  NameRecord(10, "/src/newer");
  NameRecord(10, "/src/older");
  // This path needs a directory busyplace where a plain file already stands.
  NameRecord(10, "/src/busyplace/f");
  WriteFile(out_ + "/newer", "keep me");
  WriteFile(out_ + "/older", "replace me");
  WriteFile(out_ + "/busyplace", "a file where a directory belongs");
  // newer is 5 s newer than the object and is kept; older is 5 s older and is replaced by the
  // link.
  const struct timespec newer[2] = {{kMtime + 5, 0}, {kMtime + 5, 0}};
  const struct timespec older[2] = {{kMtime - 5, 0}, {kMtime - 5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (out_ + "/newer").c_str(), newer, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, (out_ + "/older").c_str(), older, 0), 0);
  RdaActElement* const element = ObjectRecord(10, "/src/f1");
  ASSERT_NE(element, nullptr);
  // Only older was linked.
  EXPECT_EQ(element->linkCount, 1u);
  EXPECT_EQ(element->restStatus, RS_CREATE);  // a link that cannot be made spoils nothing
  EXPECT_EQ(ReadFile(out_ + "/newer"), "keep me");
  EXPECT_EQ(Inode(out_ + "/older"), Inode(out_ + "/f1"));
  EXPECT_EQ(ReadFile(out_ + "/busyplace"), "a file where a directory belongs");
  EXPECT_EQ(ReportsOf(kSet, 68).size(), 2u);  // the newer file and the file in the way
}

TEST_F(HlinkTest, FailedLinkGoesOnWithTheNextName) {
  // A static counter, since only a lambda without captures converts to the function pointer that
  // daOs holds.
  static int calls;
  calls = 0;
  daOs.linkat = [](int oldFd, const char* oldPath, int newFd, const char* newPath, int flags) {
    // The first link, for /src/f2, fails with EMLINK; later calls go to the real linkat.
    if (++calls == 1) {
      errno = EMLINK;
      return -1;
    }
    return linkat(oldFd, oldPath, newFd, newPath, flags);
  };
  NameRecord(11, "/src/f2");
  NameRecord(11, "/src/f3");
  RdaActElement* const element = ObjectRecord(11, "/src/f1");
  ASSERT_NE(element, nullptr);
  // The failed name is not counted, and the next name is still linked.
  EXPECT_EQ(element->linkCount, 1u);
  EXPECT_FALSE(Exists(out_ + "/f2"));
  EXPECT_EQ(Inode(out_ + "/f3"), Inode(out_ + "/f1"));
  EXPECT_EQ(ReportsOf(kSet, 70).size(), 1u);  // reported by the switch
  EXPECT_EQ(GetRefHlink(11, 0), nullptr);     // every name was visited
}

TEST_F(HlinkTest, PreviewCountsLinksAndMakesNone) {
  NameRecord(12, "/src/x/f2");
  NameRecord(12, "/src/f3");
  opt.preview = 1;
  // Built by hand, since in preview the object's file itself is never created.
  RdaActElement element = {};
  std::string own = out_ + "/f1";
  element.objID = 12;
  element.objType = OBJ_FILE;
  element.objFullName = own.data();
  element.applyAttr = RDA_APPLY_ALL;
  // Returns 1 and counts both names, but makes neither a link nor the directory x.
  EXPECT_EQ(CreateHlink(&element), 1);
  EXPECT_EQ(element.linkCount, 2u);
  EXPECT_FALSE(Exists(out_ + "/x"));
  EXPECT_FALSE(Exists(out_ + "/f3"));
}

TEST_F(HlinkTest, SymbolicLinkIsLinkedOnceItExists) {
  NameRecord(13, "/src/l2");
  RdaActElement element = {};
  std::string own = out_ + "/l1";
  element.objID = 13;
  element.objType = OBJ_SLNK;
  element.objFullName = own.data();
  element.applyAttr = RDA_APPLY_ALL;
  EXPECT_EQ(CreateHlink(&element), 0);  // its target has not arrived yet
  ASSERT_EQ(symlink("target", own.c_str()), 0);
  // Once the link exists, the name is linked to the symbolic link itself rather than its target,
  // so l2 is a symbolic link with l1's inode.
  EXPECT_EQ(CreateHlink(&element), 1);
  EXPECT_EQ(element.linkCount, 1u);
  EXPECT_EQ(Inode(out_ + "/l2"), Inode(own));
  EXPECT_TRUE(S_ISLNK(Lstat(out_ + "/l2").st_mode));
}

// ---- Directory entries of a full restore ----------------------------------------------------

std::vector<std::string> ListNames() {
  // Copies the names of the global list in their stored order.
  std::vector<std::string> names;
  for (int32_t i = 0; i < tapeDirEnt.count; ++i) names.emplace_back(tapeDirEnt.entries[i].name);
  return names;
}

TEST_F(HlinkTest, PlainEntryListsCollectTheNamesOfOneDirectory) {
  RdaActElement dir = {};
  dir.objID = 20;
  // A null buffer of length 0 starts an empty list for directory 20.
  GetTapeDirEntry(&dir, nullptr, 0);
  EXPECT_EQ(tapeDirEnt.objID, 20u);
  EXPECT_EQ(tapeDirEnt.count, 0);
  const char first[] = "a\0bb\0\0c";  // the empty name is passed over
  // sizeof includes the literal's closing NUL, so all three names end inside the buffer.
  GetTapeDirEntry(&dir, first, sizeof first);
  EXPECT_EQ(ListNames(), (std::vector<std::string>{"a", "bb", "c"}));
  std::string more;
  // Each name carries its own NUL, so the names stay separate in one buffer.
  for (int i = 0; i < 60; ++i) more += "n" + std::to_string(i) + '\0';
  GetTapeDirEntry(&dir, more.data(), more.size());
  EXPECT_EQ(tapeDirEnt.count, 63);
  // The 63 names fit the capacity of 100 reached here.
  EXPECT_EQ(tapeDirEnt.capacity, 100);
  EXPECT_EQ(tapeDirEnt.incomplete, 0);
  const char cut[] = {'d', '\0', 'e', 'f'};  // the last name does not end inside
  GetTapeDirEntry(&dir, cut, sizeof cut);
  EXPECT_EQ(tapeDirEnt.count, 64);
  // The unended "ef" is not taken. Only d is added, and the list is marked incomplete.
  EXPECT_EQ(tapeDirEnt.incomplete, 1);

  RdaActElement other = {};
  other.objID = 21;
  // A list for another directory replaces the old one and clears the incomplete mark. The length 2
  // covers "z" and its NUL.
  GetTapeDirEntry(&other, "z", 2);
  EXPECT_EQ(ListNames(), (std::vector<std::string>{"z"}));
  EXPECT_EQ(tapeDirEnt.incomplete, 0);
}

TEST_F(HlinkTest, UnicodeListReplacesAPlainListOfTheSameDirectory) {
  RdaActElement dir = {};
  dir.objID = 22;
  GetTapeDirEntry(&dir, "old", 4);
  // "ab", "é" and "x" in UTF-16, placed at an odd address.
  const unsigned char units[] = {'a', 0, 'b', 0, 0, 0, 0xE9, 0, 0, 0, 'x', 0, 0, 0};
  // One spare byte in front puts the units at an odd address, so reading them must not need
  // two-byte alignment.
  std::vector<char> buffer(sizeof units + 1);
  memcpy(buffer.data() + 1, units, sizeof units);
  GetTapeUniDirEntry(&dir, buffer.data() + 1, sizeof units);
  // The UTF-16 names come out in UTF-8, with é as the two bytes C3 A9, and they replace the plain
  // name old.
  EXPECT_EQ(ListNames(), (std::vector<std::string>{"ab", "\xC3\xA9", "x"}));
  EXPECT_EQ(tapeDirEnt.unicode, 1);
  // The first 6 bytes hold "ab" and its terminator, which extend the same directory's list.
  GetTapeUniDirEntry(&dir, reinterpret_cast<const char*>(units), 6);  // extends
  EXPECT_EQ(tapeDirEnt.count, 4);
  const unsigned char open[] = {'q', 0, 'r', 0};
  // Units with no terminating zero add no name and mark the list incomplete.
  GetTapeUniDirEntry(&dir, reinterpret_cast<const char*>(open), sizeof open);
  EXPECT_EQ(tapeDirEnt.count, 4);
  EXPECT_EQ(tapeDirEnt.incomplete, 1);
}

class FullRestoreTest : public HlinkTest {
 protected:
  void SetUp() override {
    HlinkTest::SetUp();
    // The directory d holds keep, old, new, a tree oldtree and a symbolic link oldlink to a
    // directory outside the restore.
    dirPath_ = out_ + "/d";
    outsideDir_ = outside_.path() + "/target";
    WriteFile(dirPath_ + "/keep", "k");
    WriteFile(dirPath_ + "/old", "o");
    WriteFile(dirPath_ + "/new", "n");
    WriteFile(dirPath_ + "/oldtree/inner/f", "t");
    WriteFile(outsideDir_ + "/precious", "p");
    ASSERT_EQ(symlink(outsideDir_.c_str(), (dirPath_ + "/oldlink").c_str()), 0);
    // Age uses AT_SYMLINK_NOFOLLOW, so oldlink itself is dated and the outside directory is not.
    Age("old", 1000);
    Age("oldtree", 1000);
    Age("oldlink", 1000);
    Age("new", 5000);
    Age("keep", 1000);
    dir_.objID = 30;
    dir_.objType = OBJ_DIR;
    dir_.objFullName = dirPath_.data();
    dir_.restStatus = RS_EXIST;
    GetTapeDirEntry(&dir_, nullptr, 0);
    // The backup's list for d names keep and gone. The 10 bytes cover both names and their NULs.
    GetTapeDirEntry(&dir_, "keep\0gone", 10);
    opt.full = 1;
    opt.overwriteMode = RDA_OVERWRITE_ALL;
    opt.curTree = 0;
    // Drops the reports of set-up, so each test counts only its own.
    vexa_test::reports.clear();
  }

  void Age(const char* leaf, uint32_t mtime) {
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dirPath_ + "/" + leaf).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  bool Here(const char* leaf) const { return Exists(dirPath_ + "/" + leaf); }

  std::string dirPath_;
  std::string outsideDir_;
  RdaActElement dir_ = {};
};

TEST_F(FullRestoreTest, RemovesOnlyExtraObjectsOlderThanTheTimeGiven) {
  opt.time = 3000;
  // Objects dated 1000 are older than 3000 and not in the list, so they are removed; gone is
  // listed but absent and needs nothing.
  EXPECT_EQ(CheckDirEntry(&dir_), 1);
  EXPECT_TRUE(Here("keep"));
  EXPECT_FALSE(Here("old"));
  EXPECT_FALSE(Here("oldtree"));
  // Only the link is removed; the outside directory it points to keeps its file.
  EXPECT_FALSE(Here("oldlink"));
  EXPECT_TRUE(Here("new"));
  EXPECT_TRUE(Exists(outsideDir_ + "/precious"));
  EXPECT_EQ(SysDirNext, 0);
  int seen = 0;
  for (int32_t i = 0; i < tapeDirEnt.count; ++i) {
    if (strcmp(tapeDirEnt.entries[i].name, "keep") == 0) seen = tapeDirEnt.entries[i].seen;
  }
  // keep was found in the list and marked seen.
  EXPECT_EQ(seen, 1);
  // No failed removal was reported.
  EXPECT_TRUE(ReportsOf(kSet, 123).empty());
}

TEST_F(FullRestoreTest, TimeZeroRemovesNothing) {
  // A time of 0 removes nothing, whatever the objects' dates.
  opt.time = 0;
  EXPECT_EQ(CheckDirEntry(&dir_), 1);
  for (const char* leaf : {"keep", "old", "new", "oldtree", "oldlink"}) EXPECT_TRUE(Here(leaf));
}

TEST_F(FullRestoreTest, PreviewListsExtraObjectsOnTheConsole) {
  opt.time = 3000;
  opt.preview = 1;
  EXPECT_EQ(CheckDirEntry(&dir_), 1);
  for (const char* leaf : {"keep", "old", "new", "oldtree", "oldlink"}) EXPECT_TRUE(Here(leaf));
  // Four texts, one for each object not in the list. These include new, which this time would not
  // remove.
  ASSERT_EQ(consoleTexts.size(), 4u);
  for (const char* leaf : {"old", "new", "oldtree", "oldlink"}) {
    const std::string path = dirPath_ + "/" + leaf;
    int found = 0;
    // The trailing space keeps old from matching oldtree or oldlink.
    for (const std::string& text : consoleTexts) found += Holds(text, path + " ") ? 1 : 0;
    EXPECT_EQ(found, 1) << path;
  }
}

TEST_F(FullRestoreTest, NothingIsRemovedWhenTheListIsNotTheDirectorysWhole) {
  opt.time = 3000;
  RdaActElement other = dir_;
  other.objID = 31;
  EXPECT_EQ(CheckDirEntry(&other), 0);  // another directory's list

  RdaActElement incomplete = dir_;
  incomplete.restStatus = RS_INCOMPLETE;
  EXPECT_EQ(CheckDirEntry(&incomplete), 0);

  DaRecordHeader error = {};
  error.magicCookie = DA_REC_MAGIC;
  error.recType = DA_REC_OBJ_ERR;
  curRec = &error;  // the backup could not read the directory
  EXPECT_EQ(CheckDirEntry(&dir_), 0);
  curRec = nullptr;

  // Two bytes with no NUL leave the list incomplete.
  const char cut[] = {'x', 'y'};
  GetTapeDirEntry(&dir_, cut, sizeof cut);
  EXPECT_EQ(CheckDirEntry(&dir_), 0);
  // None of the four cases removed anything.
  for (const char* leaf : {"keep", "old", "new", "oldtree", "oldlink"}) EXPECT_TRUE(Here(leaf));
}

TEST_F(FullRestoreTest, ObjectThatCannotBeRemovedIsReported) {
  opt.time = 3000;
  // The fake compares a bare name, since removal goes by names relative to the directory.
  daOs.unlinkat = [](int fd, const char* path, int flags) {
    if (strcmp(path, "old") == 0) {
      errno = EPERM;
      return -1;
    }
    return unlinkat(fd, path, flags);
  };
  EXPECT_EQ(CheckDirEntry(&dir_), 1);
  // The failed removal leaves old in place while the others still go, and it gives one warning
  // with its full path.
  EXPECT_TRUE(Here("old"));
  EXPECT_FALSE(Here("oldtree"));
  const auto reports = ReportsOf(kSet, 123);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(LevelOf(reports[0]), ERH_LEVEL_WARNING);
  EXPECT_TRUE(Holds(reports[0], dirPath_ + "/old"));
}

TEST_F(HlinkTest, EntriesOfTheRootDirectoryAreNamedFromTheRoot) {
  RdaActElement root = {};
  std::string slash = "/";
  root.objID = 40;
  root.objType = OBJ_DIR;
  root.objFullName = slash.data();
  GetTapeDirEntry(&root, nullptr, 0);
  opt.preview = 1;
  opt.full = 1;
  // In preview the extra entries of / are only listed on the console.
  EXPECT_EQ(CheckDirEntry(&root), 1);
  ASSERT_FALSE(consoleTexts.empty());
  // Entries of / must be shown as /name, never with a doubled slash.
  for (const std::string& text : consoleTexts) EXPECT_FALSE(Holds(text, "//")) << text;
}

}  // namespace
