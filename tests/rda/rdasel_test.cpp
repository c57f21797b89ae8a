// Selection, output names and conflict rules of the volume restore: trees with -exclude,
// -only and -skip, the -into parent branch, pending counts and -readno, the end of the
// restore, output names for -into, -as and sections (refused names and escapes), the
// trusted prefix and the tree-root tests, and every overwrite mode against real objects in
// a temporary tree (older, newer and equal files, directories, links, busy objects,
// extended attributes) through the real switch layers.
#include "da/rda/rdasel.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmn/cmnsrc.h"
#include "cmn/str.h"
#include "da/rda/rdackp.h"
#include "da/rda/rdahlink.h"
#include "da/rda/rdalnx.h"
#include "da/rda/rdastat.h"
#include "da/rda/volrestore.h"
#include "rdaswtest.h"
#include "testutil.h"

CMN_SOURCE_ID("tests/rda/rdasel_test.cpp");

// The main program's setting, for test programs that do not link the main module; the
// main module's own definition takes its place where it is linked.
extern "C" {
// The fixture sets this to 0 in both SetUp and TearDown, so a test that turns traversal on cannot
// carry it into the next test.
__attribute__((weak)) int traverseDirObj = 0;
}

namespace {

using rda_test::Exists;
using rda_test::Holds;
using rda_test::LevelOf;
using rda_test::ReportsOf;
using vexa_test::WriteFile;

// Message set that every report check in this file passes to ReportsOf together with a catalogue
// number.
constexpr int kSet = 84;
constexpr uint32_t kIncoming = 1'000'000;  // modification time of the incoming object

// ---- Fixture -------------------------------------------------------------------------------

class SelTest : public rda_test::SwitchTest {
 protected:
  // Runs the base switch setup first, then puts every piece of global selection state back to a
  // known start, because ObjSelected, GetFullOutputName and ResolveConflict all read shared
  // globals rather than arguments.
  void SetUp() override {
    SwitchTest::SetUp();
    LnxInit();
    // Points the trusted-prefix hook at RdaTrustedPrefixLength, the same function the tree-root
    // test below calls directly.
    sysTrustedPrefix = RdaTrustedPrefixLength;
    CkpContextInit();
    CkpCtx.aborted = 1;  // checkpointing off, as with -start_time 0
    prof = RdaProfile{};
    // Both option lists start empty, so the first AddTree call in a test yields tree 0 and the
    // second yields tree 1.
    TreeRecInit(&opt.trees, RDA_OPT_LIST_SIZE);
    SectRecInit(&opt.sections, RDA_OPT_LIST_SIZE);
    // -1 means no tree was selected before, so no selection made in an earlier test counts as the
    // previous tree.
    OldSelTreeNo = -1;
    traverseDirObj = 0;
    xattrCtl = 0;
    // -1 in both action markers; the conflict test later checks whether an entered directory
    // copied SysActNext into DirActNext.
    SysActNext = -1;
    DirActNext = -1;
  }

  // Restores the OS switch table first, since some cases replace unlinkat with a failing one. Then
  // it frees the trees, the sections, the selection state (including NoOverName) and the hard-link
  // catalogue, and resets the checkpoint context that the resume test fills.
  void TearDown() override {
    daOs = daOsDefault;
    TreeFree(&opt.trees);
    SectFree(&opt.sections);
    SelFree();
    HlinkFreeCatalog();
    CkpContextInit();
    traverseDirObj = 0;
    xattrCtl = 0;
    DirActNext = -1;
    SysActNext = -1;
    SwitchTest::TearDown();
  }

  // The returned entry is the one just appended, so its index equals the number of trees added
  // before it; callers make it current with opt.curTree.
  static RdaTreeEntry* AddTree(const std::string& name, const char* into = nullptr,
                               const char* as = nullptr) {
    RdaTreeEntry* const tree = TreeAdd(&opt.trees, name.c_str());
    if (into) tree->into = StrNewCopy(into);
    if (as) tree->as = StrNewCopy(as);
    return tree;
  }

  // Maps a null result, meaning the name was refused, to the text "(null)" so expected values
  // compare as plain strings.
  static std::string Output(const char* path) {
    const char* const out = GetFullOutputName(path);
    return out ? out : "(null)";
  }
};

// ---- Stream names --------------------------------------------------------------------------

TEST(RdaCheckStreamName, AcceptsOnlyAbsoluteNamesOfPlainComponents) {
  // A name passes only if it starts with a single slash and has no empty, "." or ".." component.
  // Dots inside a component, as in ".b", "..b" or "b..", are plain characters, and "/" alone is
  // accepted.
  const struct {
    const char* name;
    int ok;
  } cases[] = {
      {"/", 1},       {"/a", 1},    {"/a/b.c", 1},  {"/a/.b", 1}, {"/a/..b", 1},
      {"/a/b..", 1},  {"a", 0},     {"", 0},        {"a/b", 0},   {"//a", 0},
      {"/a/", 0},     {"/a//b", 0}, {"/.", 0},      {"/..", 0},   {"/a/./b", 0},
      {"/a/../b", 0}, {"/a/..", 0}, {"/../etc", 0}, {"./a", 0},
  };
  // The name is streamed with each failure so the row that broke is visible.
  for (const auto& c : cases) EXPECT_EQ(RdaCheckStreamName(c.name), c.ok) << c.name;
  EXPECT_EQ(RdaCheckStreamName(nullptr), 0);
}

// ---- Selection -----------------------------------------------------------------------------

struct SelectCase {
  const char* path;
  // First argument of ObjSelected; the top-directory test shows that an instance passed with 1 is
  // selected without lowering the tree's pending count.
  int noCount;
  int selected;
  int tree;  // opt.curTree afterwards
};

// Feeds the paths in table order, because selection keeps state between calls: pending counts,
// OldSelTreeNo and opt.curTree. After each selected object it hands the current tree to
// OldSelTreeNo and clears opt.curTree, so every row starts with no current tree, as after a
// finished restore.
void RunSelection(const SelectCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const SelectCase& c = cases[i];
    EXPECT_EQ(ObjSelected(c.noCount, c.path), c.selected) << "#" << i << " " << c.path;
    EXPECT_EQ(opt.curTree, c.tree) << "#" << i << " " << c.path;
    if (c.selected) {
      OldSelTreeNo = opt.curTree;  // as FinishActiveRestore does
      opt.curTree = -1;
    }
  }
}

TEST_F(SelTest, PatternsOfEachTreeDecideWithinItsTree) {
  // The exclude patterns match a path and everything below it, skip and only match single names,
  // and the patterns of one tree never affect another.
  RdaTreeEntry* const data = AddTree("/data");
  AvecAdd(&data->exclude, "/data/tmp");
  AvecAdd(&data->exclude, "/data/*/cache");
  AvecAdd(&data->skip, "*.o");
  AvecAdd(&data->only, "*.c");
  AvecAdd(&data->only, "src");
  AddTree("/b/c");  // no patterns: everything inside
  // For example, "/data/tmp/a.c" is refused because it lies below the excluded "/data/tmp", while
  // "/data/tmpfile.c" is selected because exclusion matches whole components. "/data/src/readme"
  // is refused since it matches neither "*.c" nor "src". "/database/x.c" and "/b/cd/x" fall
  // outside their trees for the same whole-component reason.
  const SelectCase cases[] = {
      {"/data/src", 1, 1, 0},        {"/data/src/x.c", 1, 1, 0},
      {"/data/src/x.o", 1, 0, -1},   {"/data/src/readme", 1, 0, -1},
      {"/data/tmp", 1, 0, -1},       {"/data/tmp/a.c", 1, 0, -1},
      {"/data/tmpfile.c", 1, 1, 0},  {"/data/w/cache/a.c", 1, 0, -1},
      {"/data/w/cachet.c", 1, 1, 0}, {"/database/x.c", 1, 0, -1},
      {"/b/c/x.o", 1, 1, 1},         {"/b/c/deep/readme", 1, 1, 1},
      {"/b/cd/x", 1, 0, -1},         {"/b/x", 1, 0, -1},
      {"/other/x.c", 1, 0, -1},
  };
  RunSelection(cases, std::size(cases));
}

TEST_F(SelTest, MatchHelpersFollowTheirLists) {
  RdaTreeEntry* const tree = AddTree("/t");
  // With an empty only list, every name counts as wanted.
  EXPECT_EQ(IsOnly(tree, "anything"), 1);  // no -only: all
  AvecAdd(&tree->only, "[ab]*");
  AvecAdd(&tree->skip, "core");
  AvecAdd(&tree->exclude, "/t/x");
  EXPECT_EQ(IsOnly(tree, "apple"), 1);
  EXPECT_EQ(IsOnly(tree, "cherry"), 0);
  EXPECT_EQ(IsSkip(tree, "core"), 1);
  EXPECT_EQ(IsSkip(tree, "core2"), 0);
  EXPECT_EQ(IsExclude(tree, "/t/x"), 1);
  // An exclude entry covers the named path and everything below it, but not a longer sibling name
  // such as "/t/xy" or the parent "/t".
  EXPECT_EQ(IsExclude(tree, "/t/x/y"), 1);
  EXPECT_EQ(IsExclude(tree, "/t/xy"), 0);
  EXPECT_EQ(IsExclude(tree, "/t"), 0);
}

TEST_F(SelTest, TopDirectoryIsRestoredAsOftenAsTheTreeIsToBeRead) {
  AddTree("/a");
  RdaTreeEntry* const twice = AddTree("/b");
  // pending holds how many more instances of the tree's top directory may be restored, counting
  // down as they are met.
  twice->pending = 2;  // -readno 2
  // Trace for "/a": the first counted instance is selected and uses up the count, a noCount
  // instance is selected without counting, and the next counted instance is refused with no
  // current tree. Objects inside it, such as "/a/y", are still selected. "/b" with a count of 2 is
  // accepted twice before it is refused.
  const SelectCase cases[] = {
      {"/a", 0, 1, 0},  {"/a/x", 0, 1, 0}, {"/a", 1, 1, 0},  // noCount: not counted
      {"/a", 0, 0, -1}, {"/a/y", 0, 1, 0},                   // a second instance is not
      {"/b", 0, 1, 1},  {"/b/x", 0, 1, 1}, {"/b", 0, 1, 1}, {"/b", 0, 0, -1},
  };
  RunSelection(cases, std::size(cases));
  // Both trees end with their counts used up.
  EXPECT_EQ(opt.trees.entries[0]->pending, 0);
  EXPECT_EQ(opt.trees.entries[1]->pending, 0);
}

TEST_F(SelTest, TopDirectoryRefusedByOnlyKeepsItsTreeCurrent) {
  RdaTreeEntry* const tree = AddTree("/a");
  AvecAdd(&tree->only, "*.c");
  // Refused by the only pattern, yet the tree stays current and its count is spent, so objects
  // below it can still match.
  EXPECT_EQ(ObjSelected(0, "/a"), 0);
  EXPECT_EQ(opt.curTree, 0);  // its directories are still recorded by the loop
  EXPECT_EQ(tree->pending, 0);
  EXPECT_EQ(ObjSelected(0, "/a/x.c"), 1);
  EXPECT_EQ(opt.curTree, 0);
}

TEST_F(SelTest, FirstObjectOfATreeWithoutItsTopDirectoryCountsTheTree) {
  AddTree("/a");
  AddTree("/b");
  // An object met before its tree's top directory uses up the tree's count in place of that
  // directory.
  EXPECT_EQ(ObjSelected(0, "/a/x"), 1);
  EXPECT_EQ(opt.trees.entries[0]->pending, 0);
  // With tree 0 marked as the previous tree, another object inside it leaves the count at 0 rather
  // than lowering it further.
  OldSelTreeNo = 0;
  EXPECT_EQ(ObjSelected(0, "/a/y"), 1);
  EXPECT_EQ(opt.trees.entries[0]->pending, 0);  // never below 0
  EXPECT_EQ(ObjSelected(0, "/b/y"), 1);
  EXPECT_EQ(opt.trees.entries[1]->pending, 0);
  EXPECT_EQ(opt.curTree, 1);
}

TEST_F(SelTest, IntoParentBranchSelectsMissingDirectoriesAboveTheTree) {
  const std::string into = root_.path();
  // Tree 0 sits first, so the matching tree has index 1; this shows that opt.curTree holds the
  // index of the matching tree.
  AddTree("/x");  // tree 0 does not cover the paths below
  RdaTreeEntry* const tree = AddTree("/a/c", into.c_str());
  AvecAdd(&tree->skip, "skipped");
  // Only "/a" exists below the new place. Directories above the tree are selected only when they
  // are missing there.
  ASSERT_EQ(mkdir((into + "/a").c_str(), 0755), 0);
  const SelectCase cases[] = {
      {"/", 1, 0, -1},                         // exists under the new place (the into path itself)
      {"/a", 1, 0, -1},                        // exists: not created again
      {"/a/cd", 1, 0, -1},                     // not above the tree (whole components)
      {"/ab", 1, 0, -1},   {"/a/c", 1, 1, 1},  // the tree's own directory
      {"/a/c/f", 1, 1, 1},
  };
  RunSelection(cases, std::size(cases));

  // Missing above the tree: selected, with the tree that matched as the current one.
  TreeFree(&opt.trees);
  TreeRecInit(&opt.trees, RDA_OPT_LIST_SIZE);
  AddTree("/x");
  RdaTreeEntry* const deep = AddTree("/p/q/r", into.c_str());
  AvecAdd(&deep->skip, "q");
  OldSelTreeNo = -1;
  // "/p" is missing under the into path, so it is selected with tree 1 current and recorded in
  // OldSelTreeNo. Its output name is prefixed by the into path.
  EXPECT_EQ(ObjSelected(1, "/p"), 1);
  EXPECT_EQ(opt.curTree, 1);
  EXPECT_EQ(OldSelTreeNo, 1);
  EXPECT_EQ(Output("/p"), into + "/p");
  // The skip pattern also applies to directories above the tree root.
  EXPECT_EQ(ObjSelected(1, "/p/q"), 0);  // skipped
  ASSERT_EQ(mkdir((into + "/p").c_str(), 0755), 0);
  // Once it exists, "/p" is refused unless the overwrite mode is RDA_OVERWRITE_ALL.
  EXPECT_EQ(ObjSelected(1, "/p"), 0);
  opt.overwriteMode = RDA_OVERWRITE_ALL;
  EXPECT_EQ(ObjSelected(1, "/p"), 1);  // mode 2 walks it again
  EXPECT_EQ(opt.curTree, 1);
}

TEST_F(SelTest, ResumedRestoreMaySkipFirst) {
  AddTree("/a");
  // The checkpoint holds one tree whose recorded object "/a/later" has not been reached. Objects
  // before it count as done by the earlier session.
  CkpCtx.resumed = 1;
  CkpCtx.treeCount = 1;
  // The array is zeroed, so every field not set below starts at 0.
  CkpCtx.trees = static_cast<CkpTreeCtx*>(safe_calloc(1, sizeof(CkpTreeCtx), rcsId, __LINE__));
  CkpCtx.trees[0].object = StrNewCopy("/a/later");
  CkpCtx.trees[0].objectPrecise = StrNewCopy("/a/later");
  CkpCtx.trees[0].state = CKP_STATE_UPDATE;
  CkpCtx.trees[0].ckpReached = CKP_NOT_REACHED;
  // The current checkpoint object is set before each ObjSelected call, since the resume decision
  // compares it with the recorded object.
  Ckp_SetCurrentObject("/a/earlier");
  EXPECT_EQ(ObjSelected(0, "/a/earlier"), 0);  // finished by the failed session
  EXPECT_EQ(opt.curTree, -1);
  Ckp_SetCurrentObject("/a/later");
  EXPECT_EQ(ObjSelected(0, "/a/later"), 1);
}

TEST_F(SelTest, RestoreEndsOnlyWhenNothingSelectedCanFollow) {
  AddTree("/a");
  AddTree("/b/c");
  // Before any tree's top directory has been selected, no path ends the restore.
  EXPECT_EQ(ChkEndOfRestore("/z"), 0);  // trees not met yet
  ObjSelected(0, "/a");
  ObjSelected(0, "/b/c");
  // Paths inside or equal to a met tree keep the stream going. "/b/cd" ends it because "/b/c"
  // matches only whole components.
  EXPECT_EQ(ChkEndOfRestore("/a/x"), 0);
  EXPECT_EQ(ChkEndOfRestore("/b/c"), 0);
  EXPECT_EQ(ChkEndOfRestore("/b/cd"), 1);
  EXPECT_EQ(ChkEndOfRestore("/z"), 1);

  // A selected hard-link name still waiting for its object keeps the stream open.
  RdaUnivAttr univ = {};
  // The hard-link name registered for object 7 lies inside the selected tree "/a".
  univ.objID = 7;
  univ.objFlags = FLAG_HLINK_OTHER;
  univ.name = "/a/link";
  AddHlinkRef(&univ);
  EXPECT_EQ(ChkEndOfRestore("/z"), 0);
  // Once GetRefHlink has returned the waiting reference for object 7, "/z" ends the restore again.
  EXPECT_NE(GetRefHlink(7, 1), nullptr);
  EXPECT_EQ(ChkEndOfRestore("/z"), 1);
}

// ---- Output names --------------------------------------------------------------------------

TEST_F(SelTest, OutputNamesFollowIntoAsAndStayBelowThem) {
  struct Case {
    const char* tree;
    const char* into;
    const char* as;
    const char* path;
    // With into, the whole path is placed below the into directory, so "/a/x/y" becomes
    // "/b/a/x/y". With as, the tree part is replaced, so "/a/x/y" becomes "/b/x/y". With as "/",
    // the tree "/a" itself maps to "/".
    const char* out;  // "(null)": refused
  } const cases[] = {
      {"/a", "/b", nullptr, "/a/x/y", "/b/a/x/y"},
      {"/a", "/b", nullptr, "/a", "/b/a"},
      {"/a", "/b", nullptr, "/", "/b"},
      {"/a", "/", nullptr, "/a/x", "/a/x"},
      {"/a", nullptr, "/b", "/a/x/y", "/b/x/y"},
      {"/a", nullptr, "/b", "/a", "/b"},
      {"/a", nullptr, "/", "/a/x", "/x"},
      {"/a", nullptr, "/", "/a", "/"},
      {"/", nullptr, "/b", "/x", "/b/x"},
      {"/", nullptr, "/b", "/", "/b"},
      {"/a", nullptr, nullptr, "/a/x", "/a/x"},
      {"/a", nullptr, "/b", "/ab/x", "(null)"},  // not in the tree -as names
      {"/a", "/b", nullptr, "/a/../../etc/passwd", "(null)"},
      {"/a", nullptr, "/b", "/a/../../etc", "(null)"},
      {"/a", nullptr, "/b", "/a/./x", "(null)"},
      {"/a", nullptr, nullptr, "a/x", "(null)"},
      {"/a", nullptr, nullptr, "/a//x", "(null)"},
      {"/a", nullptr, nullptr, "/a/x/", "(null)"},
      {"/a", "/b", nullptr, "/a/..", "(null)"},
  };
  // The tree list is rebuilt for every row, so each row has exactly one tree at index 0, and it is
  // current.
  for (const Case& c : cases) {
    TreeFree(&opt.trees);
    TreeRecInit(&opt.trees, RDA_OPT_LIST_SIZE);
    AddTree(c.tree, c.into, c.as);
    opt.curTree = 0;
    vexa_test::reports.clear();
    EXPECT_EQ(Output(c.path), c.out) << c.tree << " " << c.path;
    // Every refused name except the one outside the as tree ("/ab/x") must report message 13
    // exactly once with the text "is refused".
    if (strcmp(c.out, "(null)") == 0 && strstr(c.path, "/ab/") == nullptr) {
      EXPECT_EQ(ReportsOf(kSet, 13, "is refused").size(), 1u) << c.path;
    }
  }
  opt.curTree = -1;
  // With no current tree there is no output name at all.
  EXPECT_EQ(GetFullOutputName("/a/x"), nullptr);  // no current tree
}

TEST_F(SelTest, OutputPathsOfEveryLengthARecordCarries) {
  AddTree("/a", "/b");
  opt.curTree = 0;
  // "/b" + "/a/..." of names up to what a record's 16-bit name size allows.
  for (const size_t length : {1022u, 1023u, 4096u, 4097u, 65534u}) {
    std::string name = "/a";
    // Components carry at most 200 'n' characters, and the last one is cut to hit the length
    // exactly. For 1022: "/a" plus five components of 201 characters reaches 1007, and then "/"
    // plus 14 'n' gives 1022.
    while (name.size() < length) {
      const size_t left = length - name.size();
      name += "/" + std::string(std::clamp<size_t>(left - 1, 1, 200), 'n');
    }
    SCOPED_TRACE(length);
    EXPECT_EQ(Output(name.c_str()), "/b" + name);
  }
  // Names of any of these lengths must not raise message 84 of the set.
  EXPECT_TRUE(ReportsOf(kSet, 84).empty());
}

TEST_F(SelTest, SectionsRenameWithTheFirstEntry) {
  AddTree("/");
  opt.curTree = 0;
  // A section with no new name maps to its own path.
  RdaNameEntry* const section = SectAdd(&opt.sections, "/dev/sda1");
  EXPECT_EQ(Output("/dev/sda1"), "/dev/sda1");  // no new name: the path itself
  section->newName = StrNewCopy("/restore/disk");
  EXPECT_EQ(Output("/dev/sda1"), "/restore/disk");
  EXPECT_EQ(Output("/dev/sda1/p1"), "/restore/disk/p1");
  // "/dev/sda10" is not covered by the section "/dev/sda1" as whole components, so it is placed
  // below the first section's new name.
  EXPECT_EQ(Output("/dev/sda10"), "/restore/disk/dev/sda10");  // whole components only
}

// ---- Tree root, trusted prefix, no-overwrite report -----------------------------------------

TEST_F(SelTest, TreeRootTestsAndTrustedPrefixFollowTheOutputRoot) {
  struct Case {
    const char* tree;
    const char* into;
    const char* as;
    const char* path;
    int above;        // CheckNoOverwrite (mode 4)
    int rootOrAbove;  // IsTreeRootOrAbove
    // As the rows show, this counts the leading characters of the path that match whole components
    // of the output root. Example: tree "/a/c" into "/b" at "/b/a/c/d" gives 6 ("/b/a/c"), and
    // "/a/cd" under tree "/a/c" gives 2.
    size_t trusted;   // RdaTrustedPrefixLength
  } const cases[] = {
      {"/a/c", nullptr, nullptr, "/", 1, 1, 0},     {"/a/c", nullptr, nullptr, "/a", 1, 1, 2},
      {"/a/c", nullptr, nullptr, "/a/c", 0, 1, 4},  {"/a/c", nullptr, nullptr, "/a/c/x", 0, 0, 4},
      {"/a/c", nullptr, nullptr, "/a/cd", 0, 0, 2}, {"/a/c", nullptr, nullptr, "/x", 1, 0, 0},
      {"/a/c", "/b", nullptr, "/b", 1, 1, 2},       {"/a/c", "/b", nullptr, "/b/a", 1, 1, 4},
      {"/a/c", "/b", nullptr, "/b/a/c", 0, 1, 6},   {"/a/c", "/b", nullptr, "/b/a/c/d", 0, 0, 6},
      {"/a/c", nullptr, "/b", "/", 1, 1, 0},        {"/a/c", nullptr, "/b", "/b", 0, 1, 2},
      {"/a/c", nullptr, "/b", "/b/x", 0, 0, 2},     {"/a", "/", nullptr, "/a/x", 0, 0, 2},
      {"/", nullptr, nullptr, "/", 0, 1, 0},        {"/", nullptr, nullptr, "/x", 0, 0, 0},
  };
  // The rows show that CheckNoOverwrite returns 1 for any path outside the output root, including
  // unrelated "/x", and 0 for the root and anything in it. IsTreeRootOrAbove is 1 only for the
  // root and its ancestors.
  for (const Case& c : cases) {
    TreeFree(&opt.trees);
    TreeRecInit(&opt.trees, RDA_OPT_LIST_SIZE);
    AddTree(c.tree, c.into, c.as);
    opt.curTree = 0;
    const std::string what = std::string(c.tree) + (c.into ? " into " : "") +
                             (c.into ? c.into : "") + (c.as ? " as " : "") + (c.as ? c.as : "") +
                             ": " + c.path;
    EXPECT_EQ(CheckNoOverwrite(c.path), c.above) << what;
    EXPECT_EQ(IsTreeRootOrAbove(c.path), c.rootOrAbove) << what;
    EXPECT_EQ(RdaTrustedPrefixLength(c.path), c.trusted) << what;
  }
  // Without a current tree, all three return zero.
  opt.curTree = -1;
  EXPECT_EQ(CheckNoOverwrite("/"), 0);
  EXPECT_EQ(IsTreeRootOrAbove("/"), 0);
  EXPECT_EQ(RdaTrustedPrefixLength("/a"), 0u);
  opt.curTree = 0;
  // With attribute control on, even "/" is not treated as outside, and no report at all is made.
  xattrCtl = 1;  // attributes are never above the root
  EXPECT_EQ(CheckNoOverwrite("/"), 0);
  EXPECT_TRUE(vexa_test::reports.empty());
}

TEST_F(SelTest, NoOverwriteIsReportedOncePerTree) {
  AddTree("/a");
  opt.curTree = 0;
  opt.overwriteMode = RDA_OVERWRITE_NONE;
  // Each path in the tree returns 0, but the warning 116 for the tree is made only once.
  EXPECT_EQ(CheckNoOverwrite("/a"), 0);
  EXPECT_EQ(CheckNoOverwrite("/a/x"), 0);
  EXPECT_EQ(CheckNoOverwrite("/a/x/y"), 0);
  ASSERT_EQ(ReportsOf(kSet, 116).size(), 1u);
  EXPECT_EQ(LevelOf(ReportsOf(kSet, 116)[0]), ERH_LEVEL_WARNING);
  // "/ab" does not share the component "/a", so it reports again, and its name becomes the
  // remembered one.
  EXPECT_EQ(CheckNoOverwrite("/ab"), 0);  // another component: reported again
  EXPECT_EQ(ReportsOf(kSet, 116).size(), 2u);
  ASSERT_NE(NoOverName, nullptr);
  EXPECT_STREQ(NoOverName, "/ab");

  // With traversal on, the remembered name moves to "/a/z" without another report.
  traverseDirObj = 1;  // trees without -into and -as are traversed silently
  EXPECT_EQ(CheckNoOverwrite("/a/z"), 0);
  EXPECT_EQ(ReportsOf(kSet, 116).size(), 2u);
  EXPECT_STREQ(NoOverName, "/a/z");
  SelFree();
  // Calling SelFree a second time still leaves NoOverName null.
  SelFree();
  EXPECT_EQ(NoOverName, nullptr);
}

// ---- Conflict rules against real objects ---------------------------------------------------

enum class Disk { kNone, kFile, kDir, kFullDir, kLinkToDir, kLinkToFile, kFifo, kRootLink };
// kReplaced: left where it is for the incoming file, which replaces it once whole.
enum class After { kKept, kGone, kMoved, kReplaced };

struct ConflictCase {
  const char* label;
  int mode;
  Disk disk;
  // Set with SetLinkTime, so for a link it is the link's own time and not its target's.
  uint32_t diskMtime;  // for the object at the path (the link itself for links)
  // Kind of the incoming object, as passed to ResolveConflict.
  int32_t incoming;
  // Passed through as the isLast argument. In the rows, directories that are entered with isLast 0
  // get apply 0 rather than 1.
  int isLast;
  int result;
  int32_t status;
  uint32_t apply;
  // Each number in the checked list other than this one and message2 must be absent.
  int message;  // catalogue number of set 84 reported once, 0 none
  After after;
  int mergeEqual = 0;
  int slink = 0;
  int moveBusy = 0;
  bool busy = false;  // unlinking the object fails (EBUSY)
  uint32_t flags = 0;
  int message2 = 0;  // a second message reported once
};

// 1000 seconds on either side of the incoming time, so the object on disk is strictly older or
// newer; kIncoming itself gives the equal case.
constexpr uint32_t kOlder = kIncoming - 1000;
constexpr uint32_t kNewer = kIncoming + 1000;

// Fails only for the bare name "x", so it applies when the object is removed by name relative to
// its parent's descriptor. Every other call reaches the real unlinkat.
int BusyUnlinkAt(int dirFd, const char* path, int flags) {
  if (strcmp(path, "x") == 0) {
    errno = EBUSY;
    return -1;
  }
  return unlinkat(dirFd, path, flags);
}

void SetLinkTime(const std::string& path, uint32_t mtime) {
  // Access and modification times are both set, and AT_SYMLINK_NOFOLLOW changes a symbolic link
  // itself rather than the object it points to.
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ConflictTest : public SelTest {
 protected:
  // The tree root (tree 0, current) and the object x inside it.
  void Prepare(const ConflictCase& c) {
    // The target directory lies outside the tree, so the test can check that links are never
    // followed into it for removal.
    treeRoot_ = Path("tree");
    target_ = Path("target");
    object_ = treeRoot_ + "/x";
    ASSERT_EQ(mkdir(target_.c_str(), 0755), 0);
    // For kRootLink, the tree root itself is a link to the target, and the object under test is
    // that root.
    if (c.disk == Disk::kRootLink) {
      ASSERT_EQ(symlink(target_.c_str(), treeRoot_.c_str()), 0);
      object_ = treeRoot_;
    } else {
      ASSERT_EQ(mkdir(treeRoot_.c_str(), 0755), 0);
    }
    AddTree(treeRoot_);
    opt.curTree = 0;
    switch (c.disk) {
      case Disk::kNone:
      case Disk::kRootLink:
        break;
      case Disk::kFile:
        WriteFile(object_, std::string(5000, 'd'));
        break;
      case Disk::kDir:
        ASSERT_EQ(mkdir(object_.c_str(), 0755), 0);
        break;
      case Disk::kFullDir:
        WriteFile(object_ + "/in/deep", "z");
        break;
      case Disk::kLinkToDir:
        ASSERT_EQ(symlink(target_.c_str(), object_.c_str()), 0);
        break;
      case Disk::kLinkToFile:
        WriteFile(target_ + "/f", "t");
        ASSERT_EQ(symlink((target_ + "/f").c_str(), object_.c_str()), 0);
        break;
      case Disk::kFifo:
        ASSERT_EQ(mkfifo(object_.c_str(), 0600), 0);
        break;
    }
    // kNone leaves nothing to time. Every other kind gets the row's time on the object at the
    // path.
    if (c.disk != Disk::kNone) SetLinkTime(object_, c.diskMtime);
    opt.overwriteMode = c.mode;
    opt.mergeEqual = c.mergeEqual;
    opt.followSlink = c.slink;
    opt.moveBusy = c.moveBusy;
    // Installed after the objects are built, so only ResolveConflict meets the failing unlink.
    if (c.busy) daOs.unlinkat = BusyUnlinkAt;
    // Each row rebuilds the same paths after the previous row removed them, so the parent cache is
    // dropped before the call under test.
    PosixDropParentCache();
    vexa_test::reports.clear();
  }

  std::string treeRoot_;
  std::string target_;
  std::string object_;
};

TEST_F(ConflictTest, EveryModeAgainstWhatIsOnDisk) {
  // To read a row, take "merge: newer file kept". It uses mode 4, a file timed kIncoming+1000 and
  // an incoming file. The call returns 0 with RS_CONFLICT and apply 0, reports 68 once, and the
  // file stays. In "busy older FIFO moved aside for a directory", unlinking fails with EBUSY and
  // moveBusy 1, so the FIFO ends up renamed to "#x".
  const ConflictCase cases[] = {
      {"nothing there", 4, Disk::kNone, 0, OBJ_FILE, 1, 1, RS_CREATE, 1, 0, After::kGone},
      {"merge: older file replaced", 4, Disk::kFile, kOlder, OBJ_FILE, 1, 1, RS_CREATE, 1, 0,
       After::kReplaced},
      {"merge: newer file kept", 4, Disk::kFile, kNewer, OBJ_FILE, 1, 0, RS_CONFLICT, 0, 68,
       After::kKept},
      {"merge: equal file kept silently", 4, Disk::kFile, kIncoming, OBJ_FILE, 1, 0, RS_CONFLICT, 0,
       0, After::kKept},
      {"-merge: equal file replaced", 4, Disk::kFile, kIncoming, OBJ_FILE, 1, 1, RS_CREATE, 1, 0,
       After::kReplaced, 1},
      {"merge: older directory not removed for a file", 4, Disk::kDir, kOlder, OBJ_FILE, 1, 0,
       RS_CONFLICT, 0, 122, After::kKept},
      {"merge: directory entered", 4, Disk::kDir, kNewer, OBJ_DIR, 1, 0, RS_EXIST, 1, 0,
       After::kKept},
      {"merge: directory level entered", 4, Disk::kDir, kNewer, OBJ_DIR, 0, 0, RS_EXIST, 0, 0,
       After::kKept},
      {"merge: kind 9 over a directory", 4, Disk::kDir, kNewer, RDA_OBJ_DIR_PLUS, 1, 0, RS_EXIST, 1,
       0, After::kKept},
      {"merge: remote directory", 4, Disk::kDir, kOlder, OBJ_DIR, 1, 0, RS_CONFLICT, 0, 0,
       After::kKept, 0, 0, 0, false, FLAG_MOUNT_POINT},
      {"merge: older FIFO replaced", 4, Disk::kFifo, kOlder, OBJ_FILE, 1, 1, RS_CREATE, 1, 0,
       After::kReplaced},
      {"merge: busy older file replaced", 4, Disk::kFile, kOlder, OBJ_FILE, 1, 1, RS_CREATE, 1, 0,
       After::kReplaced, 0, 0, 0, true},
      {"merge: busy older file not moved aside", 4, Disk::kFile, kOlder, OBJ_FILE, 1, 1, RS_CREATE,
       1, 0, After::kReplaced, 0, 0, 1, true},
      {"merge: busy older FIFO for a directory", 4, Disk::kFifo, kOlder, OBJ_DIR, 1, 0, RS_CONFLICT,
       0, 122, After::kKept, 0, 0, 0, true},
      {"merge: busy older FIFO moved aside for a directory", 4, Disk::kFifo, kOlder, OBJ_DIR, 1, 1,
       RS_CREATE, 1, 0, After::kMoved, 0, 0, 1, true},
      {"merge: older link below the root removed", 4, Disk::kLinkToDir, kOlder, OBJ_DIR, 1, 1,
       RS_CREATE, 1, 0, After::kGone},
      {"merge: newer link below the root kept", 4, Disk::kLinkToDir, kNewer, OBJ_DIR, 1, 0,
       RS_CONFLICT, 0, 68, After::kKept},
      {"merge: the tree root link entered", 4, Disk::kRootLink, kOlder, OBJ_DIR, 0, 0, RS_EXIST, 0,
       0, After::kKept},
      {"overwrite: file replaced", 2, Disk::kFile, kNewer, OBJ_FILE, 1, 1, RS_CREATE, 1, 69,
       After::kReplaced},
      {"overwrite: FIFO removed for a directory", 2, Disk::kFifo, kNewer, OBJ_DIR, 1, 1, RS_CREATE,
       1, 69, After::kGone},
      {"overwrite: directory tree removed for a file", 2, Disk::kFullDir, kNewer, OBJ_FILE, 1, 1,
       RS_CREATE, 1, 69, After::kGone},
      {"overwrite: directory entered", 2, Disk::kDir, kNewer, OBJ_DIR, 1, 0, RS_EXIST, 1, 0,
       After::kKept},
      {"overwrite: link below the root removed", 2, Disk::kLinkToDir, kNewer, OBJ_DIR, 1, 1,
       RS_CREATE, 1, 69, After::kGone},
      {"overwrite -slink: link to a directory entered", 2, Disk::kLinkToDir, kNewer, OBJ_DIR, 0, 0,
       RS_EXIST, 0, 0, After::kKept, 0, 1},
      {"overwrite -slink: link kept for a file", 2, Disk::kLinkToFile, kNewer, OBJ_FILE, 1, 1,
       RS_EXIST, 1, 69, After::kKept, 0, 1},
      {"overwrite: busy file replaced", 2, Disk::kFile, kOlder, OBJ_FILE, 1, 1, RS_CREATE, 1, 69,
       After::kReplaced, 0, 0, 0, true},
      {"overwrite: busy FIFO for a directory", 2, Disk::kFifo, kOlder, OBJ_DIR, 1, 0, RS_CONFLICT,
       0, 122, After::kKept, 0, 0, 0, true, 0, 69},
      {"no overwrite: file kept", 3, Disk::kFile, kOlder, OBJ_FILE, 1, 0, RS_CONFLICT, 0, 116,
       After::kKept},
      {"no overwrite: directory in the tree", 3, Disk::kDir, kOlder, OBJ_DIR, 1, 0, RS_NO_OVERWRITE,
       0, 116, After::kKept},
      {"no overwrite: link below the root", 3, Disk::kLinkToDir, kOlder, OBJ_DIR, 1, 0, RS_CONFLICT,
       0, 116, After::kKept},
      {"old merge: directory entered without attributes", 1, Disk::kDir, kOlder, OBJ_DIR, 1, 0,
       RS_EXIST, 0, 0, After::kKept},
      {"old merge: directory over a file", 1, Disk::kFile, kOlder, OBJ_DIR, 1, 0, RS_CONFLICT, 0,
       117, After::kKept},
      {"old merge: file over a file", 1, Disk::kFile, kOlder, OBJ_FILE, 1, 0, RS_CONFLICT, 0, 116,
       After::kKept},
      {"old merge: link below the root not entered", 1, Disk::kLinkToDir, kOlder, OBJ_DIR, 1, 0,
       RS_CONFLICT, 0, 117, After::kKept},
      {"old merge -slink: link entered", 1, Disk::kLinkToDir, kOlder, OBJ_DIR, 1, 0, RS_EXIST, 0, 0,
       After::kKept, 0, 1},
      {"unknown mode", 7, Disk::kFile, kOlder, OBJ_FILE, 1, 0, RS_CONFLICT, 0, 0, After::kKept},
  };
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(c.label);
    Prepare(c);
    if (HasFatalFailure()) return;
    prof = RdaProfile{};
    // A marker value that an entered directory copies into DirActNext, which is checked below.
    SysActNext = 3;
    DirActNext = -1;
    int32_t status = RS_NONE;
    uint32_t apply = RDA_APPLY_NONE;
    EXPECT_EQ(
        ResolveConflict(c.incoming, object_.c_str(), &status, &apply, c.isLast, kIncoming, c.flags),
        c.result);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(apply, c.apply);
    // These five numbers are checked on every row: the expected ones exactly once as warnings
    // naming the object, the rest never.
    const int messages[] = {68, 69, 116, 117, 122};
    for (const int m : messages) {
      const auto found = ReportsOf(kSet, m);
      EXPECT_EQ(found.size(), m == c.message || m == c.message2 ? 1u : 0u) << "84/" << m;
      if (!found.empty()) {
        EXPECT_EQ(LevelOf(found[0]), ERH_LEVEL_WARNING);
        EXPECT_TRUE(Holds(found[0], object_));
      }
    }
    const bool removed = c.after == After::kGone || c.after == After::kMoved;
    // Replaced objects still exist at the path, because the incoming file takes their place only
    // once it is whole.
    EXPECT_EQ(Exists(object_), !removed && c.disk != Disk::kNone);
    EXPECT_EQ(Exists(treeRoot_ + "/#x"), c.after == After::kMoved);
    EXPECT_TRUE(Exists(target_)) << "a link's target is never touched";
    if (c.disk == Disk::kLinkToFile) {
      EXPECT_TRUE(Exists(target_ + "/f"));
    }
    // An existing directory (not a link to one) that modes 2 and 4 enter becomes the
    // level whose system records follow.
    const bool entered = (c.disk == Disk::kDir || c.disk == Disk::kFullDir) &&
                         c.status == RS_EXIST && (c.mode == 2 || c.mode == 4);
    EXPECT_EQ(DirActNext, entered ? 3 : -1);
    // The 5000-byte file from Prepare is counted as 5 KB deleted whether it was removed or left to
    // be replaced. Removals of other kinds are not checked here.
    if ((removed || c.after == After::kReplaced) && c.disk == Disk::kFile) {
      EXPECT_EQ(ProfReportKbDeleted(), 5u);
    } else if (!removed && c.after != After::kReplaced) {
      EXPECT_EQ(ProfReportKbDeleted(), 0u);
    }

    // A fresh tree for the next case.
    daOs = daOsDefault;
    std::error_code ec;
    std::filesystem::remove_all(treeRoot_, ec);
    std::filesystem::remove_all(target_, ec);
    TreeFree(&opt.trees);
    TreeRecInit(&opt.trees, RDA_OPT_LIST_SIZE);
    SelFree();
  }
}

TEST_F(ConflictTest, OverwriteKeepsWhatLiesAboveTheTreeRoot) {
  // The tree root lies below a file: the walk meets the file where a directory belongs.
  WriteFile(Path("up"), "file");
  AddTree(Path("up") + "/tree");
  opt.curTree = 0;
  opt.overwriteMode = RDA_OVERWRITE_ALL;
  int32_t status = RS_NONE;
  uint32_t apply = RDA_APPLY_NONE;
  // Even with RDA_OVERWRITE_ALL, a file above the tree root is neither removed nor replaced; the
  // call refuses with 122.
  EXPECT_EQ(ResolveConflict(OBJ_DIR, Path("up").c_str(), &status, &apply, 0, kIncoming, 0), 0);
  EXPECT_EQ(status, RS_CONFLICT);
  EXPECT_EQ(ReportsOf(kSet, 122).size(), 1u);
  EXPECT_TRUE(Exists(Path("up")));
}

TEST_F(ConflictTest, NoOverwriteTraversesDirectoriesWhenAsked) {
  const std::string tree = Path("tree");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/d").c_str(), 0755), 0);
  WriteFile(tree + "/f", "x");
  AddTree(tree);
  opt.curTree = 0;
  opt.overwriteMode = RDA_OVERWRITE_NONE;
  // Traversal lets no-overwrite enter existing directories while it still keeps existing files,
  // and it suppresses the 116 warning.
  traverseDirObj = 1;
  int32_t status = RS_NONE;
  uint32_t apply = RDA_APPLY_NONE;
  EXPECT_EQ(ResolveConflict(OBJ_DIR, (tree + "/d").c_str(), &status, &apply, 1, kIncoming, 0), 0);
  EXPECT_EQ(status, RS_EXIST);  // entered: new objects below it are restored
  EXPECT_EQ(ResolveConflict(OBJ_FILE, (tree + "/f").c_str(), &status, &apply, 1, kIncoming, 0), 0);
  EXPECT_EQ(status, RS_CONFLICT);
  EXPECT_TRUE(ReportsOf(kSet, 116).empty());
  EXPECT_TRUE(Exists(tree + "/f"));
}

TEST_F(ConflictTest, ExtendedAttributesFollowTheModes) {
  const std::string carrier = Path("carrier");
  WriteFile(carrier, "data");
  // The test is skipped when the file system rejects user attributes, since the cases need a real
  // one.
  if (setxattr(carrier.c_str(), "user.note", "v", 1, 0) != 0) {
    GTEST_SKIP() << "the temporary file system keeps no user attributes";
  }
  AddTree(root_.path());
  opt.curTree = 0;
  // An attribute is addressed as its carrier's path plus "/" and the attribute name while
  // attribute control is on; "other" names an attribute that does not exist.
  const std::string attr = carrier + "/note";
  const std::string missing = carrier + "/other";
  struct Case {
    int mode;
    uint32_t carrierMtime;
    int result;
    int32_t status;
    bool reported;
    bool removed;
  } const cases[] = {
      {4, kNewer, 0, RS_CONFLICT, true, false}, {4, kIncoming, 0, RS_CONFLICT, false, false},
      {4, kOlder, 1, RS_CREATE, false, true},   {3, kOlder, 0, RS_CONFLICT, true, false},
      {1, kOlder, 0, RS_CONFLICT, true, false}, {2, kNewer, 1, RS_CREATE, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Set again on every row, since earlier rows remove it.
    ASSERT_EQ(setxattr(carrier.c_str(), "user.note", "v", 1, 0), 0);
    SetLinkTime(carrier, c.carrierMtime);
    opt.overwriteMode = c.mode;
    vexa_test::reports.clear();
    xattrCtl = 1;
    int32_t status = RS_NONE;
    uint32_t apply = RDA_APPLY_NONE;
    EXPECT_EQ(ResolveConflict(OBJ_FILE, attr.c_str(), &status, &apply, 1, kIncoming, 0), c.result);
    EXPECT_EQ(status, c.status);
    // A missing attribute is always created, whatever the mode.
    EXPECT_EQ(ResolveConflict(OBJ_FILE, missing.c_str(), &status, &apply, 1, kIncoming, 0), 1);
    EXPECT_EQ(status, RS_CREATE);
    xattrCtl = 0;
    const auto reports = ReportsOf(kSet, 1350);
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_TRUE(Holds(reports[0], "note"));
      EXPECT_TRUE(Holds(reports[0], carrier));
    }
    // With a null buffer and size 0, getxattr returns the value's size, or a negative value once
    // the attribute is gone.
    EXPECT_EQ(getxattr(carrier.c_str(), "user.note", nullptr, 0) < 0, c.removed);
  }
}

}  // namespace
