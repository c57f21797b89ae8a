// Argument vectors and option files: growth and insertion, the word rules of option
// files and option texts (comments, quotes, backslashes), words of any length, and the
// report for an option file that cannot be read.
#include "cmn/argv.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmn/erh.h"
#include "reportlog.h"
#include "testutil.h"

namespace {

using vexa_test::CaptureReport;
using vexa_test::reports;

using Words = std::vector<std::string>;

// Copies the first count items into strings, so a comparison against a plain word list prints
// every word on a mismatch.
Words ItemsOf(const ArgvVector& v) {
  Words words;
  for (uint32_t i = 0; i < v.count; ++i) words.emplace_back(v.items[i]);
  return words;
}

// TearDown frees the vector even when an assertion ends a test early, so tests may leave items
// behind.
class Vector : public ::testing::Test {
 protected:
  void TearDown() override { ArgvFree(&v_); }
  ArgvVector v_{};
};

// With a capacity of 50, all 50 adds fit without growth; only the 51st word raises the capacity
// from 50 to 100.
TEST_F(Vector, GrowsByFiftyWhenFull) {
  ASSERT_EQ(ArgvInit(&v_, 50), 0);
  EXPECT_EQ(v_.capacity, 50u);
  for (int i = 0; i < 50; ++i) ASSERT_NE(ArgvAdd(&v_, std::to_string(i).c_str()), nullptr);
  EXPECT_EQ(v_.capacity, 50u);
  ASSERT_NE(ArgvAdd(&v_, "50"), nullptr);
  EXPECT_EQ(v_.capacity, 100u);
  EXPECT_EQ(v_.count, 51u);
  // Each item holds the decimal text of its index, showing the words kept their order through the
  // growth.
  for (uint32_t i = 0; i < v_.count; ++i) EXPECT_EQ(v_.items[i], std::to_string(i));
  EXPECT_EQ(v_.items[v_.count], nullptr);  // usable as an argv
}

TEST_F(Vector, AddCopiesAndRefusesNull) {
  char text[] = "word";
  char* copy = ArgvAdd(&v_, text);  // a zeroed vector grows on first use
  ASSERT_NE(copy, nullptr);
  // The returned pointer differs from the argument, and changing the argument afterwards leaves
  // the item intact, so the vector stores its own copy.
  EXPECT_NE(copy, text);
  text[0] = 'x';
  EXPECT_STREQ(v_.items[0], "word");
  // A zeroed vector gets the same 50 slots on its first add as a grown one gains.
  EXPECT_EQ(v_.capacity, 50u);
  // A null word or a null vector returns nullptr, and the count stays at 1.
  EXPECT_EQ(ArgvAdd(&v_, nullptr), nullptr);
  EXPECT_EQ(ArgvAdd(nullptr, "a"), nullptr);
  EXPECT_EQ(v_.count, 1u);
}

TEST_F(Vector, AddsCountsUpToNull) {
  ASSERT_EQ(ArgvInit(&v_, 2), 0);
  // The variadic list ends at a null pointer, cast so it reaches ArgvAdds as a char pointer; three
  // words into two slots also forces growth.
  EXPECT_EQ(ArgvAdds(&v_, "a", "b", "c", static_cast<const char*>(nullptr)), 3);
  EXPECT_EQ(ItemsOf(v_), (Words{"a", "b", "c"}));
  EXPECT_EQ(ArgvAdds(&v_, static_cast<const char*>(nullptr)), 0);
}

TEST_F(Vector, InsertsAtEveryValidPositionOnly) {
  ASSERT_EQ(ArgvInit(&v_, 2), 0);
  ASSERT_EQ(ArgvAdds(&v_, "b", "d", static_cast<const char*>(nullptr)), 2);
  // Starting from "b d", inserting "a" at 0 gives "a b d", "c" at 2 gives "a b c d", and "e" at 4
  // (the count) appends.
  EXPECT_NE(ArgvInsert(&v_, "a", 0), nullptr);
  EXPECT_NE(ArgvInsert(&v_, "c", 2), nullptr);  // grows past the initial two slots
  EXPECT_NE(ArgvInsert(&v_, "e", 4), nullptr);  // count appends
  EXPECT_EQ(ItemsOf(v_), (Words{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(v_.items[v_.count], nullptr);

  // Positions below 0 or above the count (6 against 5) are refused, as are null arguments, leaving
  // all five words.
  EXPECT_EQ(ArgvInsert(&v_, "x", -1), nullptr);
  EXPECT_EQ(ArgvInsert(&v_, "x", 6), nullptr);
  EXPECT_EQ(ArgvInsert(&v_, nullptr, 0), nullptr);
  EXPECT_EQ(ArgvInsert(nullptr, "x", 0), nullptr);
  EXPECT_EQ(v_.count, 5u);
}

TEST_F(Vector, FreeZeroesAndRefusesBadCapacity) {
  ASSERT_EQ(ArgvInit(&v_, 3), 0);
  ArgvAdd(&v_, "a");
  // ArgvFree zeroes all three fields, so the second call below runs on an empty vector.
  ArgvFree(&v_);
  EXPECT_EQ(v_.capacity, 0u);
  EXPECT_EQ(v_.count, 0u);
  EXPECT_EQ(v_.items, nullptr);
  ArgvFree(&v_);
  // A negative capacity makes ArgvInit return -1 without allocating.
  EXPECT_EQ(ArgvInit(&v_, -1), -1);
  EXPECT_EQ(v_.items, nullptr);
}

// Word rules shared by files and texts, and where the two differ.
struct SplitCase {
  const char* name;
  std::string input;
  Words fileWords;  // ArgvRead on a file holding the input
  Words textWords;  // ArgvReadFromBuffer on the input
};

// The file and text columns differ only in the three single-quote cases; every other rule holds
// for both readers.
const SplitCase kSplitCases[] = {
    {"CommentThenWordsOnLines",
     "# options\n-trees\n/home\n",
     {"-trees", "/home"},
     {"-trees", "/home"}},
    {"CommentAfterWord", "a #rest b\nc", {"a", "c"}, {"a", "c"}},
    {"HashInsideWord", "a#b", {"a#b"}, {"a#b"}},
    {"BlanksOfAllKinds", " \ta\r\n\v\fb  ", {"a", "b"}, {"a", "b"}},
    {"QuotedBlank", "\"a b\" c", {"a b", "c"}, {"a b", "c"}},
    {"BackslashNStays", "\"a\\nb\"", {"a\\nb"}, {"a\\nb"}},
    {"EscapedQuote", "\"say \\\"hi\\\"\"", {"say \"hi\""}, {"say \"hi\""}},
    {"EscapedLineFeed", "\"one\\\ntwo\"", {"one\ntwo"}, {"one\ntwo"}},
    {"BackslashPairKept", "\"a\\\\\" b", {"a\\\\", "b"}, {"a\\\\", "b"}},
    {"BackslashAtEnd", "\"end\\", {"end\\"}, {"end\\"}},
    {"EmptyQuotedWordDropped", "\"\" x \"\"", {"x"}, {"x"}},
    {"QuoteEndsAtLineFeed", "\"open\nnext", {"open", "next"}, {"open", "next"}},
    {"QuoteEndsAtEnd", "\"open", {"open"}, {"open"}},
    {"ClosingQuoteStartsNextWord", "\"a\"b", {"a", "b"}, {"a", "b"}},
    {"UnquotedBackslashOrdinary", "a\\ b", {"a\\", "b"}, {"a\\", "b"}},
    {"SingleQuotesOnlyInTexts", "'x y'", {"'x", "y'"}, {"x y"}},
    {"EitherQuoteEndsTextWord", "'it\"s'", {"'it\"s'"}, {"it", "s'"}},
    {"EscapedSingleQuote", "\"a\\'b\"", {"a\\'b"}, {"a'b"}},
    {"NothingButComments", "# one\n   # two", {}, {}},
    {"Empty", "", {}, {}},
};

class SplitWords : public ::testing::TestWithParam<SplitCase> {
 protected:
  void TearDown() override { ArgvFree(&v_); }
  ArgvVector v_{};
  vexa_test::TempDir dir_;
};

TEST_P(SplitWords, FromFile) {
  const SplitCase& c = GetParam();
  // dir_ is a fresh temporary directory, so each case writes its own "opts" file.
  const std::string path = dir_ / "opts";
  vexa_test::WriteFile(path, c.input);
  ASSERT_EQ(ArgvInit(&v_, 10), 0);
  // ArgvRead returns the number of words it added, which must match the expected word count.
  EXPECT_EQ(ArgvRead(&v_, path.c_str()), static_cast<int>(c.fileWords.size()));
  EXPECT_EQ(ItemsOf(v_), c.fileWords);
}

TEST_P(SplitWords, FromText) {
  const SplitCase& c = GetParam();
  ASSERT_EQ(ArgvInit(&v_, 10), 0);
  EXPECT_EQ(ArgvReadFromBuffer(&v_, c.input.c_str()), static_cast<int>(c.textWords.size()));
  EXPECT_EQ(ItemsOf(v_), c.textWords);
}

// Each case is named after its name field, so a failure shows which rule broke.
INSTANTIATE_TEST_SUITE_P(Rules, SplitWords, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

class OptionFile : public ::testing::Test {
 protected:
  void TearDown() override { ArgvFree(&v_); }
  ArgvVector v_{};
  vexa_test::TempDir dir_;
};

// Words of 10,000 bytes, unquoted and quoted with blanks inside, must arrive whole from both
// readers.
TEST_F(OptionFile, LongWordsArriveWhole) {
  const std::string huge(10000, 'x');
  const std::string quoted = "a b " + std::string(10000, 'q');
  const std::string edge(1023, 'e');  // one past the old limit of 1,022 bytes
  const std::string input = "-trees " + huge + "\n\"" + quoted + "\"\n" + edge + " /tmp\n";
  const Words expected = {"-trees", huge, quoted, edge, "/tmp"};

  const std::string path = dir_ / "long";
  vexa_test::WriteFile(path, input);
  ASSERT_EQ(ArgvRead(&v_, path.c_str()), 5);
  EXPECT_EQ(ItemsOf(v_), expected);

  // Freeing between the reads makes the second comparison see only the words taken from the
  // buffer.
  ArgvFree(&v_);
  ASSERT_EQ(ArgvReadFromBuffer(&v_, input.c_str()), 5);
  EXPECT_EQ(ItemsOf(v_), expected);
}

TEST_F(OptionFile, AppendsAfterExistingWords) {
  const std::string path = dir_ / "opts";
  vexa_test::WriteFile(path, "-trees /home\n");
  // No ArgvInit here: the reads append after the word already present instead of replacing it, and
  // a null text adds nothing.
  ASSERT_EQ(ArgvAdd(&v_, "volbackup") != nullptr, true);
  EXPECT_EQ(ArgvRead(&v_, path.c_str()), 2);
  EXPECT_EQ(ArgvReadFromBuffer(&v_, "-report 2"), 2);
  EXPECT_EQ(ArgvReadFromBuffer(&v_, nullptr), 0);
  EXPECT_EQ(ItemsOf(v_), (Words{"volbackup", "-trees", "/home", "-report", "2"}));
}

class UnreadableOptionFile : public OptionFile {
 protected:
  // Order matters: the level is saved before it is changed, and the current hooks go into saved_
  // so TearDown can restore them in reverse.
  void SetUp() override {
    ErhInit(ERH_LEVEL_WARNING);
    savedLevel_ = ErhReportLevel();
    ErhSetReportLevel(ERH_LEVEL_WARNING);
    ErhSetHooks(&saved_, CaptureReport, CaptureReport);
    // Clearing the captured reports makes the counts below see only this test's reports.
    reports.clear();
    // The word added before reading lets the tests show that a failed read leaves existing items
    // untouched.
    ASSERT_NE(ArgvAdd(&v_, "prog"), nullptr);
  }
  void TearDown() override {
    ErhSetHooks(nullptr, saved_.reportHook, saved_.consoleHook);
    ErhSetReportLevel(savedLevel_);
    OptionFile::TearDown();
  }
  ErhHooks saved_{};
  int savedLevel_ = 0;
};

TEST_F(UnreadableOptionFile, MissingFileIsReportedAndAddsNothing) {
  const std::string path = dir_ / "absent";
  // A missing file gives -1, adds nothing and produces exactly one report through the capture
  // hook.
  EXPECT_EQ(ArgvRead(&v_, path.c_str()), -1);
  EXPECT_EQ(ItemsOf(v_), (Words{"prog"}));
  ASSERT_EQ(reports.size(), 1u);
}

TEST_F(UnreadableOptionFile, DirectoryIsReportedAsUnreadable) {
  // The directory itself as path takes the same failure route: -1, no words, one report.
  EXPECT_EQ(ArgvRead(&v_, dir_.path().c_str()), -1);
  EXPECT_EQ(ItemsOf(v_), (Words{"prog"}));
  ASSERT_EQ(reports.size(), 1u);
}

TEST(OptionFileDeathTest, NullPathIsAProgrammingError) {
  ArgvVector v{};
  // The empty pattern accepts any output; the test only requires the process to die.
  EXPECT_DEATH(ArgvRead(&v, nullptr), "");
}

// In a double-byte locale the second byte of a character may be '\\' (0x5C); it must not
// escape the closing quote.
TEST(OptionFileDoubleByte, SecondByteBackslashIsOrdinary) {
  // A null argument queries the current locale; the result is copied because later setlocale calls
  // may overwrite that buffer.
  const char* old = setlocale(LC_CTYPE, nullptr);
  const std::string saved = old ? old : "C";
  // Locale names vary between systems, so several spellings are tried and the first one accepted
  // is used.
  const char* locales[] = {"ja_JP.SJIS", "ja_JP.sjis", "zh_TW.BIG5", "zh_TW.big5", "zh_CN.GBK"};
  const char* chosen = nullptr;
  for (const char* name : locales)
    if (setlocale(LC_CTYPE, name)) {
      chosen = name;
      break;
    }
  if (!chosen) GTEST_SKIP() << "no double-byte locale installed";
  // 0x95 0x5C is a single character in Shift-JIS, 0xA5 0x5C in Big5 and GBK.
  const std::string character = strstr(chosen, "ja_JP") ? "\x95\x5C" : "\xA5\x5C";
  const std::string input = "\"" + character + "\" next";
  ArgvVector v{};
  // Two words are expected, with the whole two-byte character as the first one.
  EXPECT_EQ(ArgvReadFromBuffer(&v, input.c_str()), 2);
  EXPECT_EQ(ItemsOf(v), (Words{character, "next"}));
  ArgvFree(&v);
  // Restoring the saved locale keeps later tests in the same process on the original LC_CTYPE; the
  // EXPECT checks above do not return early, so this line runs even when they fail.
  setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
