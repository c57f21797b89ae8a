// String and integer vectors: Avec growth and bounds, word files (quotes, comments,
// long words that must be split rather than overflow the word buffer), IVec pool and
// index growth, the all-or-nothing IVecAdd, sorted insertion, item release, bounds and
// the string dump.
#include "parse/avec.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "reportlog.h"
#include "testutil.h"

namespace {

using vexa_test::CaptureReport;
using vexa_test::reports;

using vexa_test::EnvGuard;
using vexa_test::ReadFile;
using vexa_test::TempDir;
using vexa_test::WriteFile;
using Words = std::vector<std::string>;

// Collects each string of an Avec in index order through AvecGetArgv, so a test can compare the
// whole vector with one Words list; it loops on count, so a freed vector whose count is -1 gives
// an empty list.
Words WordsOf(const Avec& v) {
  Words words;
  for (int i = 0; i < v.count; ++i) words.emplace_back(AvecGetArgv(&v, i));
  return words;
}

// ---- Avec -----------------------------------------------------------------------------

TEST(Avec, SixthStringGrowsBothArraysByFiftyAndKeepsStrings) {
  Avec v;
  // Capacity 5 holds five strings; the sixth AvecAdd finds the vector full and grows both the
  // string and the integer arrays by 50, so capacity becomes 55 as checked below.
  AvecInit(&v, 5);
  EXPECT_EQ(v.capacity, 5);
  for (int i = 0; i < 6; ++i) AvecAdd(&v, ("s" + std::to_string(i)).c_str());
  EXPECT_EQ(v.capacity, 55);
  EXPECT_EQ(v.count, 6);
  EXPECT_EQ(WordsOf(v), (Words{"s0", "s1", "s2", "s3", "s4", "s5"}));
  // Each added string's integer slot must read zero, including the slots copied when the arrays
  // grew.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v.ints[i], 0);
  v.ints[54] = 7;  // the whole grown integer array is usable
  AvecFree(&v);
  // Freeing sets count and capacity to -1, which the GetArgv test relies on to get null after
  // AvecFree.
  EXPECT_EQ(v.capacity, -1);
  EXPECT_EQ(v.count, -1);
}

TEST(Avec, AddsCopiesNotTheCallersText) {
  Avec v;
  AvecInit(&v, 0);
  // A writable array lets strcpy overwrite the caller's text after the add; "changed!" has the
  // same length as "original", so the copy stays in bounds and only the stored copy keeps the old
  // text.
  char text[] = "original";
  AvecAdd(&v, text);
  strcpy(text, "changed!");
  EXPECT_STREQ(AvecGetArgv(&v, 0), "original");
  AvecFree(&v);
}

TEST(Avec, GetArgvOutsideTheStringsIsNull) {
  Avec v;
  AvecInit(&v, 2);
  AvecAdd(&v, "a");
  AvecAdd(&v, "b");
  // With count 2 the valid indexes are 0 and 1, so -1 and 2 both fall outside and give null.
  EXPECT_EQ(AvecGetArgv(&v, -1), nullptr);
  EXPECT_EQ(AvecGetArgv(&v, 2), nullptr);
  EXPECT_STREQ(AvecGetArgv(&v, 1), "b");
  AvecFree(&v);
  EXPECT_EQ(AvecGetArgv(&v, 0), nullptr);  // freed: count -1
}

TEST(AvecDeathTest, NullArgumentsAreProgrammingErrors) {
  Avec v;
  AvecInit(&v, 1);
  // Each EXPECT_DEATH runs its call in a child process; the empty pattern accepts any output, so
  // only the abort itself is checked.
  EXPECT_DEATH(AvecAdd(&v, nullptr), "");
  EXPECT_DEATH(AvecAdd(nullptr, "x"), "");
  EXPECT_DEATH(AvecRead(&v, nullptr), "");
  AvecFree(&v);
}

// ---- AvecRead -------------------------------------------------------------------------

struct WordFileCase {
  // Becomes the gtest name of the instantiated case through the naming lambda, so it must be a
  // valid identifier and unique among the cases.
  const char* name;
  std::string content;
  Words words;
};

// Builds n copies of c for the long-word cases.
std::string Run(char c, size_t n) { return std::string(n, c); }

// Function-local static, built once on first use; content is the file text and words are the
// strings AvecRead is expected to append.
const std::vector<WordFileCase>& WordFileCases() {
  // Words above 1022 characters are cut into 1022-character pieces: 2500 w give 1022+1022+456 and
  // 3000 quoted q give 1022+1022+956. A backslash pair that would need places 1022 and 1023 is not
  // cut and moves whole to the next word. An escaped quote counts as one stored character and can
  // fill place 1022.
  static const std::vector<WordFileCase> cases = {
      {"QuotedWordAndComment", "a \"b c\" # d", {"a", "b c"}},
      {"EmptyFile", "", {}},
      {"OnlyBlanks", " \t\n\r\n ", {}},
      {"CommentLineConsumesItsNewline", "# x y\nz\n", {"z"}},
      {"HashInsideWordIsKept", "a#b c", {"a#b", "c"}},
      {"QuoteInsideWordIsKept", "ab\"cd ef", {"ab\"cd", "ef"}},
      {"EscapedQuoteInsideQuotes", "\"x\\\"y\" z", {"x\"y", "z"}},
      {"EscapedNewlineInsideQuotes", "\"x\\\ny\"", {"x\ny"}},
      {"OtherBackslashPairsAreKept", "\"a\\tb\\\\\"", {"a\\tb\\\\"}},
      {"NewlineEndsAnOpenQuote", "\"ab\ncd", {"ab", "cd"}},
      {"QuoteOpenAtEndOfFile", "\"ab c", {"ab c"}},
      {"BackslashAtEndOfFileIsKept", "\"ab\\", {"ab\\"}},
      {"EmptyQuotedWordIsNotAdded", "\"\" x", {"x"}},
      {"ClosingQuoteEndsWordWithoutBlank", "\"ab\"cd", {"ab", "cd"}},
      {"WordAtTheLimitStaysWhole", Run('a', 1022), {Run('a', 1022)}},
      {"LongerWordIsSplit", Run('a', 1023) + " b", {Run('a', 1022), "a", "b"}},
      {"VeryLongWordIsSplitRepeatedly",
       Run('w', 2500),
       {Run('w', 1022), Run('w', 1022), Run('w', 456)}},
      {"CharacterAtTheSplitStartsTheNextWord", Run('a', 1022) + "#x y\nz", {Run('a', 1022), "z"}},
      {"QuoteAtTheSplitStartsAQuotedWord", Run('a', 1022) + "\"p q\"", {Run('a', 1022), "p q"}},
      {"LongQuotedWordIsSplitNotOverflowed",
       "\"" + Run('q', 3000) + "\" end",
       {Run('q', 1022), Run('q', 1022), Run('q', 956), "end"}},
      {"LongQuotedWordWithBlanksIsSplit",
       "\"" + Run(' ', 1500) + "\"",
       {Run(' ', 1022), Run(' ', 478)}},
      {"BackslashPairIsNotCutAtTheSplit", "\"" + Run('q', 1021) + "\\n\"", {Run('q', 1021), "\\n"}},
      {"EscapedQuoteFillsTheLastPlace",
       "\"" + Run('q', 1021) + "\\\"x\"",
       {Run('q', 1021) + "\"", "x"}},
  };
  return cases;
}

class WordFile : public ::testing::TestWithParam<WordFileCase> {
 protected:
  TempDir dir_;
};

TEST_P(WordFile, AddsTheWords) {
  const WordFileCase& c = GetParam();
  const std::string path = dir_ / "words";
  WriteFile(path, c.content);
  Avec v;
  // One string is added before the read, so the test shows that AvecRead appends after existing
  // strings rather than replacing them.
  AvecInit(&v, 1);
  AvecAdd(&v, "first");
  AvecRead(&v, path.c_str());
  Words expected{"first"};
  expected.insert(expected.end(), c.words.begin(), c.words.end());
  EXPECT_EQ(WordsOf(v), expected);
  // Strings added by the read also leave their integer slot at zero.
  for (int i = 0; i < v.count; ++i) EXPECT_EQ(v.ints[i], 0);
  AvecFree(&v);
}

// The lambda names each instantiation after its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, WordFile, ::testing::ValuesIn(WordFileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class UnreadableWordFile : public ::testing::Test {
 protected:
  // The current report level is saved before being forced to WARNING, and the old hooks go into
  // saved_ while CaptureReport takes both hooks, so TearDown can put everything back; reports and
  // any pending error are cleared so each test starts from none.
  void SetUp() override {
    ErhInit(ERH_LEVEL_WARNING);
    savedLevel_ = ErhReportLevel();
    ErhSetReportLevel(ERH_LEVEL_WARNING);
    ErhSetHooks(&saved_, CaptureReport, CaptureReport);
    reports.clear();
    ClearError();
    AvecInit(&v_, 0);
  }
  // Reverses SetUp, then clears the error again so a pending error cannot leak into later tests.
  void TearDown() override {
    AvecFree(&v_);
    ErhSetHooks(nullptr, saved_.reportHook, saved_.consoleHook);
    ErhSetReportLevel(savedLevel_);
    ClearError();
  }
  static void ClearError() { ErhClearErrorM("test", 0); }

  TempDir dir_;
  Avec v_{};
  ErhHooks saved_{};
  int savedLevel_ = 0;
};

// A missing file must give exactly one captured report, add no strings and leave no pending error.
TEST_F(UnreadableWordFile, MissingFileIsReportedAddsNothingAndLeavesNoError) {
  const std::string path = dir_ / "absent";
  AvecRead(&v_, path.c_str());
  EXPECT_EQ(v_.count, 0);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(ErhErrno(), 0);
}

TEST_F(UnreadableWordFile, ErrorPendingBeforeIsKept) {
  // Marks error 3017 before the read; the read's own report of the missing file must neither clear
  // nor replace it.
  ErhMarkM(3017, 0, "earlier", ERH_LEVEL_MAJOR, "test", 1);
  const std::string path = dir_ / "absent";
  AvecRead(&v_, path.c_str());
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(ErhErrno(), 3017);
}

// ---- IVec -----------------------------------------------------------------------------

// Items handed to the release routine, as strings.
std::vector<std::string> released;
// Records each item handed to the release hook, so tests can check which items were released and
// in what order; items are read as NUL-terminated text.
void Release(void* item) { released.emplace_back(static_cast<const char*>(item)); }

// Comparison for the sorted routines: item is the stored element, key the searched one, with a
// strcmp-style sign.
int CompareStr(const void* item, const void* key) {
  return strcmp(static_cast<const char*>(item), static_cast<const char*>(key));
}

// Treats every item as NUL-terminated text, read through IVecGet in index order.
Words ItemsOf(const IVec& v) {
  Words items;
  for (int i = 0; i < v.count; ++i) items.emplace_back(static_cast<const char*>(IVecGet(&v, i)));
  return items;
}

// released is global, so SetUp clears it; v_ starts zero-initialized and TearDown frees it even
// when the test has already freed and refilled it.
class IVecTest : public ::testing::Test {
 protected:
  void SetUp() override { released.clear(); }
  void TearDown() override { IVecFree(&v_); }
  void Fill(const Words& words) {
    // The ASSERT inside this helper only leaves Fill on failure, not the calling test.
    for (const std::string& w : words) ASSERT_GE(IVecAddStr(&v_, w.c_str()), 0);
  }
  IVec v_{};
};

// Capacities start at 1; the 10-byte item doubles the pool 1, 2, 4, 8, 16 and fits the single
// index slot, and the second item grows the index to 2. poolUsed 12 is 10+2, with nothing between
// items.
TEST_F(IVecTest, EmptyInitGrowsPoolByDoublingAndIndexOnSecondItem) {
  IVecInit(&v_, 0, 0, nullptr);
  EXPECT_EQ(v_.poolCapacity, 1);
  EXPECT_EQ(v_.indexCapacity, 1);
  EXPECT_EQ(IVecAdd(&v_, "0123456789", 10), 0);
  EXPECT_EQ(v_.poolCapacity, 16);
  EXPECT_EQ(v_.indexCapacity, 1);
  EXPECT_EQ(IVecAdd(&v_, "ab", 2), 1);
  EXPECT_EQ(v_.indexCapacity, 2);
  EXPECT_EQ(v_.poolUsed, 12);
  EXPECT_EQ(memcmp(IVecGet(&v_, 0), "0123456789", 10), 0);
  EXPECT_EQ(memcmp(IVecGet(&v_, 1), "ab", 2), 0);
}

TEST_F(IVecTest, PoolAlwaysKeepsOneSpareByte) {
  // The pool gets one byte more than requested: 7 bytes used of 8 is fine, but one more byte would
  // fill all 8 and so doubles the pool.
  IVecInit(&v_, 0, 7, nullptr);  // 8 bytes
  EXPECT_EQ(IVecAdd(&v_, "1234567", 7), 0);
  EXPECT_EQ(v_.poolCapacity, 8);
  EXPECT_EQ(IVecAdd(&v_, "x", 1), 1);  // 8 >= 8: doubles
  EXPECT_EQ(v_.poolCapacity, 16);
}

// A freed vector has zero capacities yet still accepts adds: the 4-byte "abc" with its NUL grows
// the pool from 0 to 8.
TEST_F(IVecTest, FreedVectorStartsAgainFromNothing) {
  IVecInit(&v_, 4, 4, nullptr);
  IVecFree(&v_);
  EXPECT_EQ(v_.poolCapacity, 0);
  EXPECT_EQ(v_.indexCapacity, 0);
  EXPECT_EQ(IVecAddStr(&v_, "abc"), 0);  // pool 1, 2, 4, 8; index 0 becomes 2
  EXPECT_EQ(v_.poolCapacity, 8);
  EXPECT_EQ(v_.indexCapacity, 2);
  EXPECT_EQ(ItemsOf(v_), (Words{"abc"}));
}

TEST_F(IVecTest, AddGrowsPoolInFixedStepsAboveEightMegabytes) {
  // The pool starts at exactly one step; adding one step of bytes still doubles it, but the next
  // step-sized add grows it by one step instead of doubling to four steps.
  IVecInit(&v_, 0, IVEC_POOL_STEP - 1, nullptr);
  const std::string big(IVEC_POOL_STEP, 'b');
  ASSERT_EQ(IVecAdd(&v_, big.data(), IVEC_POOL_STEP), 0);
  EXPECT_EQ(v_.poolCapacity, 2 * IVEC_POOL_STEP);  // still doubling at the step size
  ASSERT_EQ(IVecAdd(&v_, big.data(), IVEC_POOL_STEP), 1);
  EXPECT_EQ(v_.poolCapacity, 3 * IVEC_POOL_STEP);  // then one step at a time
  EXPECT_EQ(memcmp(IVecGet(&v_, 1), big.data(), big.size()), 0);
}

TEST_F(IVecTest, InsertAndUpdateGrowPoolByDoublingOnly) {
  // Starts from two steps of pool; an insert that fills it doubles to four steps, whereas an add
  // of that size would only have added a single step.
  IVecInit(&v_, 0, 2 * IVEC_POOL_STEP - 1, nullptr);
  const std::string big(2 * IVEC_POOL_STEP, 'i');
  ASSERT_NE(IVecInsert(&v_, 0, big.data(), 2 * IVEC_POOL_STEP), nullptr);
  EXPECT_EQ(v_.poolCapacity, 4 * IVEC_POOL_STEP);
}

TEST_F(IVecTest, AddThatCannotGrowReturnsMinusOneAndChangesNothing) {
  ErhClearErrorM("test", 0);
  IVecInit(&v_, 0, 3, nullptr);
  Fill({"ab"});
  // A bitwise copy of the whole struct; the memcmp after the refused add shows that count,
  // capacities and pointers are all unchanged.
  const IVec before = v_;
  // A size the 32-bit pool can never hold: refused before anything is allocated.
  EXPECT_EQ(IVecAdd(&v_, "x", 0x7FFFFFFF), -1);
  EXPECT_EQ(ErhErrno(), ERH_NO_MEMORY);
  ErhClearErrorM("test", 0);
  EXPECT_EQ(memcmp(&before, &v_, sizeof v_), 0);
  EXPECT_EQ(ItemsOf(v_), (Words{"ab"}));
}

TEST_F(IVecTest, RemoveFirstOfThreeMovesTheOthersDown) {
  IVecInit(&v_, 3, 16, Release);
  Fill({"zero", "one", "two"});
  // The return value is the new count; the release hook sees only the removed item.
  EXPECT_EQ(IVecRemove(&v_, 0), 2);
  EXPECT_EQ(ItemsOf(v_), (Words{"one", "two"}));
  EXPECT_EQ(released, (Words{"zero"}));
}

TEST_F(IVecTest, InsertPlacesItemAndMovesLaterOnesUp) {
  // Capacities of 1 make the inserts below grow both arrays; inserting at index count appends and
  // at 0 prepends.
  IVecInit(&v_, 1, 1, nullptr);
  Fill({"a", "c"});
  EXPECT_STREQ(static_cast<char*>(IVecInsert(&v_, 1, "b", 2)), "b");
  EXPECT_STREQ(static_cast<char*>(IVecInsert(&v_, 3, "d", 2)), "d");
  EXPECT_STREQ(static_cast<char*>(IVecInsert(&v_, 0, "_", 2)), "_");
  EXPECT_EQ(ItemsOf(v_), (Words{"_", "a", "b", "c", "d"}));
}

TEST_F(IVecTest, UpdateReleasesOldItemAndAppendsNewBytes) {
  IVecInit(&v_, 2, 8, Release);
  // The old item is released and the new bytes are appended at the end of the pool.
  Fill({"one", "two"});
  const int usedBefore = v_.poolUsed;
  EXPECT_STREQ(static_cast<char*>(IVecUpdate(&v_, 0, "uno", 4)), "uno");
  EXPECT_EQ(released, (Words{"one"}));
  EXPECT_EQ(v_.poolUsed, usedBefore + 4);  // the old bytes are not reclaimed
  EXPECT_EQ(ItemsOf(v_), (Words{"uno", "two"}));
}

// The pool moves while the item is copied: a source inside the pool must survive it.
TEST_F(IVecTest, ItemsCopiedFromTheirOwnPoolSurviveGrowth) {
  // "alpha" with its NUL is 6 bytes, so the pool grows to 8; the add then needs 12 bytes and
  // doubles it to 16 and the insert needs 18 and doubles it to 32, each while its source pointer
  // still points into the old pool.
  IVecInit(&v_, 0, 0, nullptr);
  Fill({"alpha"});
  ASSERT_EQ(v_.poolCapacity, 8);
  EXPECT_EQ(IVecAdd(&v_, IVecGet(&v_, 0), 6), 1);
  EXPECT_STREQ(static_cast<char*>(IVecInsert(&v_, 0, IVecGet(&v_, 1), 6)), "alpha");
  EXPECT_STREQ(static_cast<char*>(IVecUpdate(&v_, 1, IVecGet(&v_, 2), 6)), "alpha");
  EXPECT_EQ(ItemsOf(v_), (Words{"alpha", "alpha", "alpha"}));
}

TEST_F(IVecTest, FreeReleasesEveryItemInOrderResetReleasesNone) {
  // Reset empties count and poolUsed without calling the release hook and keeps the storage; Free
  // calls the hook once per item in index order, then zeroes every size.
  IVecInit(&v_, 1, 1, Release);
  Fill({"a", "b"});
  IVecReset(&v_);
  EXPECT_TRUE(released.empty());
  EXPECT_EQ(v_.count, 0);
  EXPECT_EQ(v_.poolUsed, 0);
  EXPECT_GT(v_.poolCapacity, 0);  // storage kept
  Fill({"x", "y", "z"});
  IVecFree(&v_);
  EXPECT_EQ(released, (Words{"x", "y", "z"}));
  EXPECT_EQ(v_.count, 0);
  EXPECT_EQ(v_.poolCapacity, 0);
  EXPECT_EQ(v_.indexCapacity, 0);
  EXPECT_EQ(v_.poolUsed, 0);
}

TEST_F(IVecTest, GetOutsideTheItemsIsNull) {
  IVecInit(&v_, 1, 1, nullptr);
  Fill({"a"});
  EXPECT_EQ(IVecGet(&v_, -1), nullptr);
  EXPECT_EQ(IVecGet(&v_, 1), nullptr);
}

TEST_F(IVecTest, SortedFindReportsItemOrInsertionPoint) {
  IVecInit(&v_, 4, 32, nullptr);
  Fill({"b", "d", "f"});
  const struct {
    const char* key;
    bool found;
    int pos;
  } cases[] = {{"a", false, 0}, {"b", true, 0}, {"c", false, 1}, {"d", true, 1},
               {"e", false, 2}, {"f", true, 2}, {"g", false, 3}};
  for (const auto& c : cases) {
    // pos starts at -7 to show that the find always writes it: the item's index when found,
    // otherwise the index that keeps the order, e.g. "c" goes at 1 between "b" and "d".
    int pos = -7;
    void* const item = IVecSortedFind(&v_, &pos, c.key, CompareStr);
    EXPECT_EQ(item != nullptr, c.found) << c.key;
    if (item) {
      EXPECT_STREQ(static_cast<char*>(item), c.key);
    }
    EXPECT_EQ(pos, c.pos) << c.key;
  }
  // A zero-initialized vector with no storage finds nothing and reports position 0.
  IVec empty{};
  int pos = -7;
  EXPECT_EQ(IVecSortedFind(&empty, &pos, "x", CompareStr), nullptr);
  EXPECT_EQ(pos, 0);
}

TEST_F(IVecTest, SortedInsertUniqueKeepsOneOfEachInOrder) {
  IVecInit(&v_, 0, 0, nullptr);
  // The repeated "c" and "m" return the stored item and its position instead of adding a copy, so
  // four sorted items remain.
  for (const char* w : {"m", "c", "x", "c", "a", "m"}) {
    int pos = -1;
    const char* const item =
        static_cast<char*>(IVecSortedInsertUnique(&v_, &pos, w, CompareStr, strlen(w) + 1));
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item, w);
    EXPECT_STREQ(static_cast<char*>(IVecGet(&v_, pos)), w);
  }
  EXPECT_EQ(ItemsOf(v_), (Words{"a", "c", "m", "x"}));
}

TEST_F(IVecTest, SortedInsertUniqueOfPresentKeyReturnsStoredItem) {
  IVecInit(&v_, 4, 16, nullptr);
  Fill({"a", "b"});
  const int used = v_.poolUsed;
  int pos = -1;
  // The returned pointer is the stored item itself; count and poolUsed stay the same, so nothing
  // was copied.
  void* const item = IVecSortedInsertUnique(&v_, &pos, "b", CompareStr, 2);
  EXPECT_EQ(item, IVecGet(&v_, 1));
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(v_.count, 2);
  EXPECT_EQ(v_.poolUsed, used);
}

TEST_F(IVecTest, SortedInsertAddsEqualItemsToo) {
  IVecInit(&v_, 0, 0, nullptr);
  // Unlike the unique variant, equal keys are added as further items, and the order stays sorted.
  for (const char* w : {"b", "a", "b", "c", "b"}) {
    int pos = -1;
    ASSERT_NE(IVecSortedInsert(&v_, &pos, w, CompareStr, strlen(w) + 1), nullptr);
    EXPECT_STREQ(static_cast<char*>(IVecGet(&v_, pos)), w);
  }
  EXPECT_EQ(ItemsOf(v_), (Words{"a", "b", "b", "b", "c"}));
}

TEST(IVecDeathTest, IndexesOutOfRangeAreProgrammingErrors) {
  IVec v{};
  IVecInit(&v, 2, 8, nullptr);
  IVecAddStr(&v, "a");
  // With one item, remove and update accept only index 0 and insert only 0 or 1 (the append
  // position); a negative size or a null vector also aborts.
  EXPECT_DEATH(IVecRemove(&v, 1), "");
  EXPECT_DEATH(IVecRemove(&v, -1), "");
  EXPECT_DEATH(IVecInsert(&v, 2, "x", 2), "");
  EXPECT_DEATH(IVecInsert(&v, -1, "x", 2), "");
  EXPECT_DEATH(IVecUpdate(&v, 1, "x", 2), "");
  EXPECT_DEATH(IVecAdd(&v, "x", -1), "");
  EXPECT_DEATH(IVecAdd(nullptr, "x", 1), "");
  IVecFree(&v);
}

// ---- Dump -----------------------------------------------------------------------------

class IVecDump : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the debug directory at the temp dir and sets KZ2DBG through an EnvGuard before
    // starting debugging; the assertion makes sure the dumps below are actually written.
    dbgDir_.emplace("KZ2DBGDIR", dir_.path().c_str());
    kz2dbg_.emplace("KZ2DBG", nullptr);
    DbgInitEx("avec", "1-99", "", "avectest", 0);
    ASSERT_TRUE(cmnDbgActive);
  }
  void TearDown() override {
    // Debugging stops before the guards restore the environment variables.
    DbgExit();
    kz2dbg_.reset();
    dbgDir_.reset();
  }
  // Flushes the debug stream, then reads the last file the directory listing yields; this relies
  // on the temp directory holding only the one trace file, since listing order is unspecified.
  static std::string Trace() {
    fflush(DbgGetFd());
    std::string path;
    for (const auto& entry : std::filesystem::directory_iterator(DbgDirectory()))
      path = entry.path();
    return ReadFile(path);
  }
  static std::string DbgDirectory() { return getenv("KZ2DBGDIR"); }

  TempDir dir_;
  std::optional<EnvGuard> dbgDir_, kz2dbg_;
};

TEST_F(IVecDump, FramesItemsWithTitleAndNeverReadsPastThePool) {
  IVec v{};
  IVecInit(&v, 2, 2, nullptr);
  IVecAddStr(&v, "first");
  IVecAdd(&v, "tail", 4);  // no NUL: shown up to the end of the bytes in use
  // A null title and a null vector must write a message rather than crash.
  DbgDumpIVecStr(5, "Options", &v);
  DbgDumpIVecStr(5, nullptr, nullptr);
  IVecFree(&v);
  const std::string trace = Trace();
  // The frame is a dashed line, the title with a colon, one tab-indented "[index] 'text'" line per
  // item, then a dashed line and a blank line.
  EXPECT_NE(trace.find("---\nOptions:"), std::string::npos) << trace;
  EXPECT_NE(trace.find("\t[0] 'first'"), std::string::npos) << trace;
  EXPECT_NE(trace.find("\t[1] 'tail'"), std::string::npos) << trace;
  EXPECT_NE(trace.find("---\n\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("CmnVec is NULL"), std::string::npos) << trace;
}

}  // namespace
