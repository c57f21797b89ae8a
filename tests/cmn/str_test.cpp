// Tests of the string helpers (str.h): copies and bounded appends that must never write
// beyond the stated size, trimming, number parsing, time texts in a fixed zone, path
// texts, permission strings, command-line splitting, hex and URL escaping, expansion,
// file-name characters and version comparison.
#include "cmn/str.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmn/safemem.h"
#include "testutil.h"

namespace {

using vexa_test::EnvGuard;

// Lets unique_ptr release the heap texts the helpers return by handing them to safe_free with this
// file's tag and line, so a result is freed even when an assertion ends a test early.
struct HeapDeleter {
  void operator()(char* p) const { safe_free(p, "str_test", __LINE__); }
};
using HeapText = std::unique_ptr<char, HeapDeleter>;

// Turns a possibly null text into something printable and comparable: building a std::string from
// nullptr is undefined, and mapping null to "<NULL>" lets two null results compare equal.
std::string OrNull(const char* s) { return s ? s : "<NULL>"; }

// A buffer with guard bytes behind the part a call may write.
class GuardedBuffer {
 public:
  // Fills usable plus 16 bytes with '#' and copies initial to the front, so initial and its NUL
  // must fit in usable bytes; GuardedBuffer(6, "abc") holds "abc", a NUL, two '#' and then the 16
  // guard bytes.
  explicit GuardedBuffer(size_t usable, const char* initial = "")
      : bytes_(usable + kGuard, '#'), usable_(usable) {
    strcpy(bytes_.data(), initial);
  }
  char* data() { return bytes_.data(); }
  // Checks only the bytes from usable_ onward, so a call may change anything inside the usable
  // part, even after its own NUL, without failing here.
  bool GuardIntact() const {
    for (size_t i = usable_; i < bytes_.size(); ++i)
      if (bytes_[i] != '#') return false;
    return true;
  }

 private:
  // Sixteen guard bytes catch short overruns; a write that goes farther lands beyond the vector
  // and is not seen by this check.
  static constexpr size_t kGuard = 16;
  std::vector<char> bytes_;
  // Index of the first guard byte, which is also the count of bytes a call may write.
  size_t usable_;
};

// ---- Comparison and copying ------------------------------------------------------------

TEST(StrCopyTest, CopiesWholeTextUpToMaxAndCutsBeyond) {
  // whole says whether the text fits in max characters; for "abcd" with max 3 the copy must be cut
  // to "abc" and the call must return nullptr rather than dst.
  const struct {
    const char* src;
    size_t max;
    bool whole;
    const char* text;
  } cases[] = {
      {"abc", 3, true, "abc"}, {"abcd", 3, false, "abc"}, {"", 0, true, ""},
      {"a", 0, false, ""},     {nullptr, 4, true, ""},    {"hello world", 5, false, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(OrNull(c.src) + " max " + std::to_string(c.max));
    // max counts characters without the NUL, so max + 1 bytes is the most the call may touch
    // before the guard begins.
    GuardedBuffer dst(c.max + 1);
    const char* const result = StrCopy(dst.data(), c.src, c.max);
    // A whole copy must return dst itself and a cut copy nullptr; the second check ties the flag
    // to non-null, so a whole copy returning some other non-null pointer fails only the first
    // check.
    EXPECT_EQ(result == dst.data(), c.whole);
    EXPECT_EQ(c.whole, result != nullptr);
    EXPECT_STREQ(dst.data(), c.text);
    EXPECT_TRUE(dst.GuardIntact());
    // StrSafeCopyA runs on the same cases but is checked only for null or non-null and for the
    // text, not for the exact pointer.
    GuardedBuffer safe(c.max + 1);
    EXPECT_EQ(StrSafeCopyA(safe.data(), c.src, c.max) != nullptr, c.whole);
    EXPECT_STREQ(safe.data(), c.text);
  }
  EXPECT_EQ(StrCopy(nullptr, "a", 3), nullptr);
}

TEST(StrCopyTest, NCopyStopsAtSourceEndAndMax) {
  // A three-byte heap array, so reading past its NUL would leave the allocation, where a memory
  // checker can report it.
  const std::unique_ptr<char[]> shortSource(new char[3]{'a', 'b', '\0'});
  const struct {
    const char* src;
    size_t srcLength;
    size_t max;
    const char* text;
  } cases[] = {
      {"abcdef", 4, 10, "abcd"},
      {"abcdef", 10, 3, "abc"},
      {shortSource.get(), 10, 10, "ab"},  // a stated length beyond the text reads no further
      {nullptr, 5, 5, ""},
  };
  for (const auto& c : cases) {
    GuardedBuffer dst(c.max + 1);
    // Unlike StrCopy, StrNCopy returns dst even when it cuts; it copies the least of srcLength,
    // max and the text's own length, which is 4, 3, 2 and 0 in these cases.
    EXPECT_EQ(StrNCopy(dst.data(), c.src, c.srcLength, c.max), dst.data());
    EXPECT_STREQ(dst.data(), c.text);
    EXPECT_TRUE(dst.GuardIntact());
  }
}

TEST(StrCopyTest, CatNSKeepsTotalLengthWithinN) {
  const struct {
    const char* initial;
    const char* src;
    size_t n;
    const char* text;
  } cases[] = {
      {"abc", "def", 5, "abcde"},  // the total, not the appended part, is bounded
      {"abc", "de", 5, "abcde"},  {"abc", "d", 5, "abcd"},
      {"", "hello", 3, "hel"},    {"abcdef", "x", 4, "abcd"},  // already too long: cut at n
      {"ab", nullptr, 4, "ab"},   {"", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.initial) + " + " + OrNull(c.src));
    // n + 1 bytes hold the bounded total and its NUL, and 16 '#' bytes after them serve as the
    // guard.
    std::vector<char> bytes(c.n + 1 + 16, '#');
    // The initial text may be longer than n; it then uses the guard area as well.
    const size_t initialLength = strlen(c.initial);
    // Only a starting text longer than the whole vector needs the resize; it keeps the memcpy
    // below within the vector.
    if (initialLength + 1 > bytes.size()) bytes.resize(initialLength + 1, '#');
    memcpy(bytes.data(), c.initial, initialLength + 1);
    EXPECT_EQ(StrCatNS(bytes.data(), c.src, c.n), bytes.data());
    EXPECT_STREQ(bytes.data(), c.text);
    // The guard is checked only when the starting text fit within n: with "abcdef" and n 4, the
    // cut leaves 'f' and the old NUL at bytes 5 and 6, so those bytes were never '#'.
    if (initialLength <= c.n) {
      for (size_t i = c.n + 1; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], '#') << i;
    }
  }
}

TEST(StrCopyTest, NullTextsCountAsEmpty) {
  // StrCmpNSA treats nullptr as "": it equals "" and sorts before "a".
  EXPECT_EQ(StrCmpNSA(nullptr, ""), 0);
  EXPECT_LT(StrCmpNSA(nullptr, "a"), 0);
  EXPECT_EQ(StrICmpA("HeLLo", "hello"), 0);
  // Only the first n bytes count: "abX" and "abY" are equal at 2 and differ at 3.
  EXPECT_EQ(StrNCmpA("abX", "abY", 2), 0);
  EXPECT_NE(StrNCmpA("abX", "abY", 3), 0);
  EXPECT_EQ(StrNICmpA("ABx", "aby", 2), 0);
  EXPECT_EQ(StrLen(nullptr), 0u);
  EXPECT_EQ(StrLen("abc"), 3u);
  // The buffer starts as "zz", so the check shows that a null source writes an empty text rather
  // than leaving the old one.
  char buffer[8] = "zz";
  EXPECT_STREQ(StrCpyNS(buffer, nullptr), "");
  // Each of these helpers returns nullptr for a null text or pattern instead of reading through
  // it.
  EXPECT_EQ(StrCpyNS(nullptr, "a"), nullptr);
  EXPECT_EQ(StrToUpper(nullptr), nullptr);
  EXPECT_EQ(StrToLower(nullptr), nullptr);
  EXPECT_EQ(StrChrNS(nullptr, 'a'), nullptr);
  EXPECT_EQ(StrrChrNS(nullptr, 'a'), nullptr);
  EXPECT_EQ(StrStrNS("abc", nullptr), nullptr);
  EXPECT_EQ(StrStrNS(nullptr, "a"), nullptr);
  EXPECT_EQ(StrTail(nullptr, 2), nullptr);
  EXPECT_EQ(StrBasename(nullptr), nullptr);
}

TEST(StrCopyTest, AsciiICmpFoldsOnlyAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // sign is the expected sign of the result, and the reversed call must give its negation.
  const Case cases[] = {
      {"Tape", "tAPE", 0},    // letters fold both ways
      {"-FULL", "-full", 0},  // other characters compare as they are
      {nullptr, "", 0},       // NULL counts as ""
      {"ab", "abc", -1},      // a prefix comes first
      {"a", "B", -1},         // folded before compared (strcmp puts 'B' first)
      {"Z", "a", 1},          // 'z' after 'a' (strcmp puts 'Z' first)
      {"\xC4", "\xE4", -1},   // bytes above 0x7F are never folded
      {"\xE4", "a", 1},       // and compare unsigned
  };
  for (const Case& c : cases) {
    // Only the sign is fixed, so (r > 0) - (r < 0) reduces any magnitude to -1, 0 or 1; for "a"
    // against "B" the folded 'a' and 'b' give -1, and the reversed call gives 1.
    const int r = StrAsciiICmp(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << (c.a ? c.a : "(null)") << " ~ " << c.b;
    const int back = StrAsciiICmp(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b;
  }
}

TEST(StrCopyTest, HeapCopies) {
  // StrNewCopy ends its copy with two NULs, so for "abc" both index 3 and index 4 are '\0'.
  HeapText two(StrNewCopy("abc"));
  ASSERT_NE(two, nullptr);
  EXPECT_STREQ(two.get(), "abc");
  EXPECT_EQ(two.get()[4], '\0');  // the second NUL
  // A null source still gives a heap copy, here the empty text with its two NULs at indexes 0 and
  // 1.
  HeapText empty(StrNewCopy(nullptr));
  EXPECT_STREQ(empty.get(), "");
  EXPECT_EQ(empty.get()[1], '\0');
  HeapText copyA(StrNewCopyA(nullptr));
  EXPECT_STREQ(copyA.get(), "");
  // StrNullCopyA keeps null as null, while StrNewCopyA turns it into "".
  EXPECT_EQ(StrNullCopyA(nullptr), nullptr);
  HeapText nullCopy(StrNullCopyA("x y"));
  EXPECT_STREQ(nullCopy.get(), "x y");
  // StrNNewCopy takes at most n characters: 3 of "abcdef", and all of "ab" when n is 10.
  HeapText part(StrNNewCopy("abcdef", 3));
  EXPECT_STREQ(part.get(), "abc");
  HeapText whole(StrNNewCopy("ab", 10));
  EXPECT_STREQ(whole.get(), "ab");
}

TEST(StrCopyTest, AppendMGrowsHeapText) {
  // Each result replaces text, because appending may move the text, and the earlier pointer is
  // never used again; only the final pointer goes to HeapText.
  char* text = StrAppendM(nullptr, "ab");
  ASSERT_NE(text, nullptr);
  text = StrAppendM(text, "cd");
  // Appending nullptr leaves the text as it is and returns the same pointer.
  char* const same = StrAppendM(text, nullptr);
  EXPECT_EQ(same, text);
  HeapText owned(text);
  EXPECT_STREQ(owned.get(), "abcd");
}

TEST(StrCopyTest, ReplaceAndCase) {
  char path[] = "a/b/c";
  // Works in place and returns its argument, turning every '/' into a backslash.
  EXPECT_STREQ(StrReplaceA(path, '/', '\\'), "a\\b\\c");
  char cut[] = "a/b/c";
  EXPECT_STREQ(StrReplaceA(cut, '/', 0), "a");  // a NUL replacement ends the text
  EXPECT_STREQ(cut + 2, "b/c");                 // and nothing after it is touched
  char mixed[] = "MiXed 1";
  // Both change the buffer in place and return it, leaving digits and blanks alone; the second
  // call sees the first call's result.
  EXPECT_STREQ(StrToUpper(mixed), "MIXED 1");
  EXPECT_STREQ(StrToLower(mixed), "mixed 1");
}

TEST(StrCopyTest, SearchesAndTail) {
  const char* const text = "a/b/c";
  // Pointers into the same text are compared, so these check the position found, not just the text
  // from there on.
  EXPECT_EQ(StrChrNS(text, '/'), text + 1);
  EXPECT_EQ(StrrChrNS(text, '/'), text + 3);
  EXPECT_EQ(StrChrNS(text, 'x'), nullptr);
  EXPECT_EQ(StrStrNS(text, "b/"), text + 2);
  // StrTail gives the last n bytes; an n past the length gives the whole text, and 0 gives the
  // empty tail at the NUL.
  EXPECT_STREQ(StrTail("abcdef", 2), "ef");
  EXPECT_STREQ(StrTail("ab", 5), "ab");
  EXPECT_STREQ(StrTail("ab", 0), "");
}

TEST(StrCopyTest, TokRSplitsAndEndsWithNullState) {
  char text[] = "  a,,b c ";
  // state starts as a non-null value so that the later null checks can only pass if StrTokR itself
  // wrote the null.
  char* state = reinterpret_cast<char*>(1);
  std::vector<std::string> tokens;
  // Runs of separators and separators at either end yield no empty tokens: "  a,,b c " gives only
  // a, b and c.
  for (char* t = StrTokR(text, " ,", &state); t; t = StrTokR(nullptr, " ,", &state))
    tokens.push_back(t);
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(state, nullptr);

  char last[] = "x,y";
  EXPECT_STREQ(StrTokR(last, ",", &state), "x");
  EXPECT_STREQ(StrTokR(nullptr, ",", &state), "y");
  EXPECT_EQ(state, nullptr);  // the last token reached the end of the text
  // Once state is null, a further call with a null text returns nullptr.
  EXPECT_EQ(StrTokR(nullptr, ",", &state), nullptr);

  char other[] = "a";
  // A null separator set or a null state pointer makes StrTokR return nullptr.
  EXPECT_EQ(StrTokR(other, nullptr, &state), nullptr);
  EXPECT_EQ(StrTokR(other, ",", nullptr), nullptr);

  char words[] = "one two";
  // StrTokNS keeps its own position between calls, so a null text continues the last text given.
  EXPECT_STREQ(StrTokNS(words, " "), "one");
  EXPECT_STREQ(StrTokNS(nullptr, " "), "two");
  EXPECT_EQ(StrTokNS(nullptr, " "), nullptr);
  // A null separator set gives nullptr even when a new text is passed.
  EXPECT_EQ(StrTokNS(words, nullptr), nullptr);
}

// Searches in a UTF-8 locale: the second byte of a two-byte character never matches.
class StrMultibyteTest : public ::testing::Test {
 protected:
  // setlocale may reuse the storage of the string it returns, so the name is copied into saved_
  // before the switch; when no C.UTF-8 locale exists the test is skipped.
  void SetUp() override {
    const char* const old = setlocale(LC_CTYPE, nullptr);
    saved_ = old ? old : "C";
    if (!setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  }
  void TearDown() override { setlocale(LC_CTYPE, saved_.c_str()); }

 private:
  // The LC_CTYPE name in force before the test, or "C" when the query returned null; TearDown
  // restores it.
  std::string saved_;
};

TEST_F(StrMultibyteTest, TrailByteNeverMatches) {
  // Byte 0 is 'x', bytes 1 and 2 are the two-byte character, and byte 3 is 'y'.
  const char* const text = "x\xC3\xA9y";  // x, e-acute, y
  // 0xA9 does occur at byte 2, but only as the second byte of a character, so neither search
  // reports it.
  EXPECT_EQ(StrChrNS(text, 0xA9), nullptr);
  EXPECT_EQ(StrrChrNS(text, 0xA9), nullptr);
  EXPECT_EQ(StrChrNS(text, 'y'), text + 3);
  char tokens[] = "x\xC3\xA9y";
  char* state = nullptr;
  // The only separator byte occurs inside a character, so nothing is split and the whole text
  // comes back as one token.
  EXPECT_STREQ(StrTokR(tokens, "\xA9", &state), "x\xC3\xA9y");
  // The tail starts at a character, never inside one.
  EXPECT_STREQ(StrTail(text, 2), "y");
  // n counts bytes: a 3-byte tail starts at 0xC3, the start of a character, while a 2-byte tail
  // would start at 0xA9 inside one and so moves on to 'y'.
  EXPECT_STREQ(StrTail(text, 3), "\xC3\xA9y");
}

// ---- Bounded concatenation --------------------------------------------------------------

TEST(StrCatExTest, AppendsAndReportsRoomLeft) {
  // 11 bytes give room for at most 10 characters plus the NUL.
  GuardedBuffer buffer(11);  // capacity 10
  char* end = nullptr;
  // The return is the room left after the append, 10 - 3 = 7, and end points at the new NUL; after
  // "defg" the room is 10 - 7 = 3.
  EXPECT_EQ(StrCatEx(buffer.data(), "abc", 10, &end), 7);
  EXPECT_EQ(end, buffer.data() + 3);
  EXPECT_EQ(StrCatEx(buffer.data(), "defg", 10, &end), 3);
  EXPECT_EQ(end, buffer.data() + 7);
  // With no end pointer the current length is measured, 7, and "hij" fills the last 3 places,
  // leaving 0.
  EXPECT_EQ(StrCatEx(buffer.data(), "hij", 10, nullptr), 0);  // measured with strlen
  EXPECT_STREQ(buffer.data(), "abcdefghij");
  EXPECT_TRUE(buffer.GuardIntact());
}

TEST(StrCatExTest, CutTextReportsShortfallAndCursorStaysInBuffer) {
  GuardedBuffer buffer(6, "abc");  // capacity 5
  char* end = buffer.data() + 3;
  // Only 5 - 3 = 2 of the 4 characters fit, so the call returns minus the 2 that were lost, and
  // end stops at the NUL at index 5, still inside the buffer.
  EXPECT_EQ(StrCatEx(buffer.data(), "defg", 5, &end), -2);
  EXPECT_STREQ(buffer.data(), "abcde");
  EXPECT_EQ(end, buffer.data() + 5);
  EXPECT_TRUE(buffer.GuardIntact());
  // A further append into the full buffer changes nothing and reports what was lost.
  EXPECT_EQ(StrCatEx(buffer.data(), "xy", 5, &end), -2);
  EXPECT_STREQ(buffer.data(), "abcde");
  EXPECT_EQ(end, buffer.data() + 5);
  // Appending nullptr changes nothing and reports 0, even into a full buffer.
  EXPECT_EQ(StrCatEx(buffer.data(), nullptr, 5, &end), 0);
  EXPECT_TRUE(buffer.GuardIntact());
}

TEST(StrCatExTest, NullDestinationGivesMinusOne) {
  char* end = nullptr;
  // A null destination gives -1 and writes nothing.
  EXPECT_EQ(StrCatEx(nullptr, "abc", 10, &end), -1);
}

// ---- Trimming -----------------------------------------------------------------------------

TEST(StrTrimTest, InPlaceTrimming) {
  // StrCutNewLine drops only trailing CR and LF, so "a b \n ", which ends in a blank, stays whole;
  // the other two also cut tabs and blanks, and an all-blank text becomes "".
  const struct {
    char* (*fn)(char*);
    const char* input;
    const char* result;
  } cases[] = {
      {StrCutNewLine, "ab\r\n\n", "ab"},
      {StrCutNewLine, "a b \n ", "a b \n "},
      {StrCutTrailingSpacesInPlace, "a b \t\r\n", "a b"},
      {StrCutTrailingSpacesInPlace, "   ", ""},
      {StrCutSpacesInPlace, "  a b \t", "a b"},
      {StrCutSpacesInPlace, "", ""},
  };
  // Each trimmer writes into its argument, so the input is first copied into a writable
  // std::string.
  for (const auto& c : cases) {
    std::string text = c.input;
    EXPECT_STREQ(c.fn(text.data()), c.result) << c.input;
  }
  // StrSkipSpaces returns a pointer into its argument just past the leading whitespace and leaves
  // trailing blanks in place.
  EXPECT_STREQ(StrSkipSpaces(" \t\n a "), "a ");
  EXPECT_EQ(StrSkipSpaces(nullptr), nullptr);
  EXPECT_EQ(StrCutNewLine(nullptr), nullptr);
}

TEST(StrTrimTest, HeapTrimmingGivesNullWhenNothingRemains) {
  // The heap forms return a new copy, or nullptr when nothing but whitespace is left or the input
  // is null, so a caller cannot count on getting a text back.
  const struct {
    char* (*fn)(const char*);
    const char* input;
    const char* result;  // nullptr: no copy
  } cases[] = {
      {StrCutLeadingSpaces, "  x ", "x "},  {StrCutLeadingSpaces, " \t ", nullptr},
      {StrCutTrailingSpaces, " x  ", " x"}, {StrCutTrailingSpaces, "\n", nullptr},
      {StrCutSpaces, " \tx y\n ", "x y"},   {StrCutSpaces, "   ", nullptr},
      {StrCutSpaces, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // HeapText frees each copy; for nullptr there is nothing to free.
    HeapText copy(c.fn(c.input));
    if (c.result)
      EXPECT_STREQ(copy.get(), c.result) << OrNull(c.input);
    else
      EXPECT_EQ(copy, nullptr) << OrNull(c.input);
  }
}

// ---- Numbers ----------------------------------------------------------------------------

TEST(StrNumberTest, IntegersReadLikeScanfAndRefuseOverflow) {
  enum Kind { kInt, kLong32, kLong, kULong, kOff64, kAddr };
  // converted follows the sscanf convention: 1 for a number read, 0 for text that holds no number
  // or one out of range, and -1 for empty, blank or null text.
  const struct {
    Kind kind;
    const char* text;
    int converted;
    long long value;  // checked when converted is 1
  } cases[] = {
      {kInt, "42", 1, 42},
      {kInt, "  -7xyz", 1, -7},
      {kInt, "+9", 1, 9},
      {kInt, "abc", 0, 0},
      {kInt, "-", 0, 0},
      {kInt, "", -1, 0},
      {kInt, " \t ", -1, 0},
      {kInt, nullptr, -1, 0},
      {kInt, "2147483647", 1, 2147483647},
      {kInt, "-2147483648", 1, -2147483648LL},
      {kInt, "2147483648", 0, 0},
      {kLong32, "-12", 1, -12},
      {kLong32, "99999999999", 0, 0},
      {kLong, "9223372036854775807", 1, 9223372036854775807LL},
      {kULong, "4294967295", 1, 4294967295LL},
      {kULong, "4294967296", 0, 0},
      {kULong, "-1", 0, 0},
      {kOff64, "-9223372036854775808", 1, std::numeric_limits<long long>::min()},
      {kOff64, "9223372036854775808", 0, 0},
      {kOff64, "123456789012", 1, 123456789012LL},
      {kAddr, "0x1f", 1, 0x1f},
      {kAddr, "ff", 1, 0xff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(OrNull(c.text));
    // count starts at 99 and each value at 555, so the test sees whether each parser writes its
    // outputs or leaves them alone.
    int count = 99;
    long long got = 0;
    int result = 0;
    switch (c.kind) {
      case kInt: {
        int v = 555;
        result = StrAtoi(c.text, &v, &count);
        // On failure, got is 0 only when the value still holds 555 and -1 when it was changed, so
        // a value written despite failing shows up against the expected 0.
        got = result == 1 ? v : (v == 555 ? 0 : -1);
        break;
      }
      case kLong32: {
        int32_t v = 555;
        result = StrAtoLONG(c.text, &v, &count);
        got = result == 1 ? v : (v == 555 ? 0 : -1);
        break;
      }
      case kLong: {
        long v = 555;
        result = StrAtol(c.text, &v, &count);
        got = result == 1 ? v : (v == 555 ? 0 : -1);
        break;
      }
      case kULong: {
        uint32_t v = 555;
        result = StrAtoULONG(c.text, &v, &count);
        got = result == 1 ? v : (v == 555 ? 0 : -1);
        break;
      }
      case kOff64: {
        int64_t v = 555;
        result = StrAtoOFF_T64(c.text, &v, &count);
        got = result == 1 ? v : (v == 555 ? 0 : -1);
        break;
      }
      case kAddr: {
        void* v = nullptr;
        result = StrAtoAddr(c.text, &v, &count);
        // The address parser has no 555 sentinel: v stays null on failure, and digits without a 0x
        // prefix are still read as hex, so "ff" gives 0xff.
        got = static_cast<long long>(reinterpret_cast<uintptr_t>(v));
        break;
      }
    }
    EXPECT_EQ(result, c.converted);
    // The count output must match the return, so "2147483648", one past the int maximum, must give
    // 0 in both, and "-1" as unsigned is refused rather than wrapped to 4294967295.
    EXPECT_EQ(count, c.converted);
    EXPECT_EQ(got, c.value);  // a failed conversion leaves the value alone (got 0)
  }
}

TEST(StrNumberTest, BoolReadsNumbersThenWords) {
  // A leading number is read first, so "12abc" gives 12; otherwise yes, no, on, off, true or false
  // are matched in any case and with blanks around them. "yesno" and "maybe" leave -5 in place,
  // and "" gives -1 while nullptr gives 0.
  const struct {
    const char* text;
    int converted;
    int value;
  } cases[] = {
      {"YES", 1, 1},    {"2", 1, 2},     {"maybe", 0, -5}, {"off", 1, 0},
      {" On ", 1, 1},   {"False", 1, 0}, {"no", 1, 0},     {"true", 1, 1},
      {"12abc", 1, 12}, {"", -1, -5},    {"yesno", 0, -5}, {nullptr, 0, -5},
  };
  for (const auto& c : cases) {
    int value = -5;
    int count = 99;
    EXPECT_EQ(StrAtoBool(c.text, &value, &count), c.converted) << OrNull(c.text);
    EXPECT_EQ(count, c.converted) << OrNull(c.text);
    EXPECT_EQ(value, c.value) << OrNull(c.text);
  }
}

TEST(StrNumberTest, LowHighHalvesAreUnsigned32BitAndCombine64Bit) {
  // Each half must be an unsigned 32-bit number, and the value is high shifted left by 32 plus
  // low; "7" with "2147483648" (2^31) sets bit 63, giving the negative 0x8000000000000007. A
  // missing high half counts as 0, but an empty one is refused.
  const struct {
    const char* low;
    const char* high;
    int ok;
    int64_t value;
  } cases[] = {
      {"5", nullptr, 1, 5},
      {"0", "1", 1, int64_t{1} << 32},
      {"4294967295", "0", 1, 4294967295LL},  // no sign extension of the low half
      {"4294967295", "4294967295", 1, -1},
      {"7", "2147483648", 1, static_cast<int64_t>(0x8000000000000007ULL)},
      {" 7 ", " 1 ", 1, (int64_t{1} << 32) + 7},
      {"4294967296", "0", 0, 0},
      {"1", "4294967296", 0, 0},
      {"-1", nullptr, 0, 0},
      {"12abc", nullptr, 0, 0},
      {"", nullptr, 0, 0},
      {nullptr, nullptr, 0, 0},
      {"1", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(OrNull(c.low) + " / " + OrNull(c.high));
    int64_t value = 0;
    int ok = 42;
    // The return is 0 on success and -1 on failure, while ok becomes 1 or 0 and the value stays 0
    // when refused.
    EXPECT_EQ(StrLowHighToOFF_T64(c.low, c.high, &value, &ok), c.ok ? 0 : -1);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(value, c.value);
    // StrFromLowHighStr must give the decimal text of the same 64-bit number, and nullptr whenever
    // the halves are refused.
    const char* const text = StrFromLowHighStr(c.low, c.high);
    if (c.ok)
      EXPECT_STREQ(text, std::to_string(c.value).c_str());
    else
      EXPECT_EQ(text, nullptr);
  }
}

TEST(StrNumberTest, FromOffT64FitsExtremes) {
  // The minimum has no positive counterpart in int64_t, so this shows the sign and all 19 digits
  // come out without negating the value first.
  EXPECT_STREQ(StrFromOFF_T64(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_STREQ(StrFromOFF_T64(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_STREQ(StrFromOFF_T64(0), "0");
}

TEST(StrNumberTest, ScaleDoubleSize) {
  const double inf = std::numeric_limits<double>::infinity();
  // With a target of -1 the unit is picked by size, starting no lower than start: 3 * 1024 * 1024
  // in unit 1 is divided twice, giving 3.0 in unit 3. 999.99 stays in its unit while 999.995 moves
  // up, so the switch point lies between the two. A value below 1 in unit 0 is raised to 1.0.
  const struct {
    double value;
    int unit;
    int target;
    int start;
    double scaled;
    int scaledUnit;
  } cases[] = {
      {2048, 0, 1, -1, 2.0, 1},
      {5, 0, 2, -1, 0.01, 2},  // tiny but not 0 in a unit above bytes
      {3 * 1024.0 * 1024.0, 1, -1, 1, 3.0, 3},
      {999.99, 1, -1, 1, 999.99, 1},
      {999.995, 1, -1, 1, 999.995 / 1024, 2},
      {0.001, 0, -1, 0, 1.0, 0},
      {0, 0, -1, 0, 0, 0},
      {500, 0, -1, 2, 0.01, 2},  // 500 / 1024 / 1024 is below 0.01
      {700000, 0, -1, 1, 700000 / 1024.0, 1},
      {4096, 3, 1, -1, 4096, 3},  // already above the target: unchanged
      {inf, 0, -1, 0, inf, STR_SCALE_MAX_UNIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " unit " + std::to_string(c.unit));
    double value = c.value;
    int unit = c.unit;
    // Both value and unit are changed in place; when unit already lies above the target, as with
    // 4096 in unit 3 and target 1, neither changes.
    CmnScaleDoubleSize(&value, &unit, c.target, c.start);
    EXPECT_DOUBLE_EQ(value, c.scaled);
    EXPECT_EQ(unit, c.scaledUnit);
  }
  double nan = std::numeric_limits<double>::quiet_NaN();
  int unit = 0;
  // A NaN fails every size comparison, so the scaling has no size-based reason to stop; the call
  // must still return, with unit at most the maximum.
  CmnScaleDoubleSize(&nan, &unit, -1, 0);  // must end
  EXPECT_LE(unit, STR_SCALE_MAX_UNIT);
}

// ---- Host names -------------------------------------------------------------------------

TEST(StrHostTest, HostToLowerCopiesWithinMax) {
  // result is the length copied, or 0 when the text does not fit in max characters (it is still
  // cut and terminated) or is empty.
  const struct {
    const char* src;
    size_t max;
    int result;
    const char* text;
  } cases[] = {
      {"ABC.Example", 64, 11, "abc.example"},
      {"ABCD", 4, 4, "abcd"},
      {"ABCDE", 4, 0, "abcd"},  // too long: cut and terminated, result 0
      {"", 4, 0, ""},
  };
  for (const auto& c : cases) {
    GuardedBuffer dst(c.max + 1);
    EXPECT_EQ(HostToLower(dst.data(), c.src, c.max), c.result) << c.src;
    EXPECT_STREQ(dst.data(), c.text);
    EXPECT_TRUE(dst.GuardIntact());
  }
  char inPlace[] = "HoSt.NET";
  // With a null source the destination is lowered in place, and max still applies: the 8-character
  // "HOSTNAME" against max 4 gives 0.
  EXPECT_EQ(HostToLower(inPlace, nullptr, 20), 8);
  EXPECT_STREQ(inPlace, "host.net");
  char longName[] = "HOSTNAME";
  EXPECT_EQ(HostToLower(longName, nullptr, 4), 0);
}

// The comparison mode is read once per process, so each mode is tried in a child.
TEST(StrHostTest, HostStrCmpFollowsModeVariable) {
  // 71 characters, past the 64 that the mode "2" case compares without case.
  const std::string longUpper = "H" + std::string(70, 'x');
  const std::string longLower = "h" + std::string(70, 'x');
  const struct {
    const char* mode;  // nullptr: unset
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {nullptr, "Host", "host", false},   {"0", "Host", "host", false},
      {"1", "Host", "host", true},        {"2", "Host.Example", "host.example", true},
      {"2", longUpper, longLower, false},  // longer than 64: compared as it is
      {"2", "alpha", "beta", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(OrNull(c.mode) + ": " + c.a + " vs " + c.b);
    // Each case runs in a forked child that sets the variable before its first comparison and
    // exits 0 when HostStrCmp reports equal; unset and "0" compare case as it stands, "1" and "2"
    // fold it.
    EXPECT_EXIT(
        {
          EnvGuard mode("KZ2_HOSTCMPINSENSITIVE", c.mode);
          _exit(HostStrCmp(c.a.c_str(), c.b.c_str()) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(c.equal ? 0 : 1), "");
  }
}

// ---- Time texts in a fixed zone ----------------------------------------------------------

class StrTimeTest : public ::testing::Test {
 protected:
  // Central European time: UTC+1, UTC+2 from the last Sunday of March to the last of
  // October.
  void SetUp() override {
    // In POSIX TZ text, "CET-1" puts local time one hour ahead of UTC, and M3.5.0 and M10.5.0/3
    // are the last Sundays of March and October, the latter switching at 03:00; tzset makes the C
    // library read TZ again.
    zone_.emplace("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
  }
  void TearDown() override {
    // The hook is cleared before the zone is restored, so a hook set by one test cannot change
    // formatting in the next.
    strFromTimeExHook = nullptr;
    zone_.reset();
    tzset();
  }
  // timegm reads the fields as UTC whatever TZ says, so the expected local values subtract 3600 in
  // winter and 7200 in summer.
  static time_t Utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
  }

 private:
  std::optional<EnvGuard> zone_;
};

TEST_F(StrTimeTest, ToTimeReadsLocalTime) {
  // 0 marks a refused text: malformed text, an out-of-range field, or dates such as 1969-12-31 and
  // 2038-01-01; two-digit years give 1999 for 99 and 2005 for 05. Dash, slash, dot, colon, 'T' and
  // blank all separate fields.
  const struct {
    const char* text;
    time_t expected;
  } cases[] = {
      {"69/01/01", 0},
      {"2005-3-7", Utc(2005, 3, 7) - 3600},
      {"2005/03/07 10.20.30", Utc(2005, 3, 7, 10, 20, 30) - 3600},
      {"05-07-01T12:00:00", Utc(2005, 7, 1, 12) - 7200},  // summer time
      {"99-1-1", Utc(1999, 1, 1) - 3600},
      {"2005-02-30", Utc(2005, 3, 2) - 3600},  // days run over into March
      {"2005-13-01", Utc(2006, 1, 1) - 3600},  // months run over into the next year
      {"2005-3-7 10:20", 0},                   // five numbers
      {"1969-12-31", 0},
      {"2038-01-01", 0},
      {"2005-3-7 10:20:99999999999999", 0},  // absurd field: no overflow, no time
      {"", 0},
      {nullptr, 0},
      {"abc", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToTime(c.text), c.expected) << OrNull(c.text);
}

TEST_F(StrTimeTest, LocalMidnightIsToday) {
  // Midnight is taken between two clock readings, and its day must match either reading, so a run
  // that crosses midnight still passes.
  const time_t before = time(nullptr);
  const time_t midnight = StrSetToLocalMidnight();
  const time_t after = time(nullptr);
  struct tm m;
  ASSERT_NE(localtime_r(&midnight, &m), nullptr);
  EXPECT_EQ(m.tm_hour, 0);
  EXPECT_EQ(m.tm_min, 0);
  EXPECT_EQ(m.tm_sec, 0);
  struct tm b, a;
  localtime_r(&before, &b);
  localtime_r(&after, &a);
  EXPECT_TRUE(m.tm_yday == b.tm_yday || m.tm_yday == a.tm_yday);
  EXPECT_LE(midnight, after);
}

TEST_F(StrTimeTest, FromTimeExFormsInLocalTime) {
  const time_t when = Utc(2005, 3, 7, 10, 20, 30);  // 11:20:30 local
  // Forms 1 and 5 give the same long layout, and form 0 and an unknown 99 fall back to the same
  // layout as form 6.
  const struct {
    int form;
    const char* text;
  } cases[] = {
      {1, "Mon Mar  7 11:20:30 2005"}, {5, "Mon Mar  7 11:20:30 2005"}, {2, "03/07/2005 11:20:30"},
      {3, "2005-03-07 11:20:30"},      {4, "03/07/05 11:20"},           {6, "03/07/05 11:20:30"},
      {7, "2005-03-07 11:20"},         {0, "03/07/05 11:20:30"},        {99, "03/07/05 11:20:30"},
  };
  for (const auto& c : cases) {
    char text[64];
    // The return is the length of the text written, without the NUL.
    EXPECT_EQ(StrFromTimeEx(text, sizeof text, c.form, when), strlen(c.text)) << c.form;
    EXPECT_STREQ(text, c.text) << c.form;
  }
  EXPECT_STREQ(StrFromTime(when), "Mon Mar  7 11:20:30 2005");
  EXPECT_STREQ(StrFromTime1(when), "03/07/05 11:20:30");
  EXPECT_STREQ(StrShortFromTime(when), "03/07/05 11:20:30");
  // Each function has its own buffer.
  const char* const longForm = StrFromTime(when);
  // The second call formats a minute later, so if the two functions shared one buffer the first
  // result would read 11:21:30.
  const char* const shortForm = StrShortFromTime(when + 60);
  EXPECT_STREQ(longForm, "Mon Mar  7 11:20:30 2005");
  EXPECT_STREQ(shortForm, "03/07/05 11:21:30");
}

TEST_F(StrTimeTest, TimeZeroAndTinyBuffersGiveDash) {
  char text[32] = "unchanged";
  // Time 0 gives "-" and a return of 0, even with room to spare.
  EXPECT_EQ(StrFromTimeEx(text, sizeof text, 3, 0), 0u);
  EXPECT_STREQ(text, "-");
  EXPECT_STREQ(StrFromTime(0), "-");
  // A one-byte buffer has room only for the NUL, which replaces the 'x'.
  char one[1] = {'x'};
  EXPECT_EQ(StrFromTimeEx(one, 1, 3, 0), 0u);
  EXPECT_EQ(one[0], '\0');
  // A null buffer with size 0 gives 0 and nothing is written.
  EXPECT_EQ(StrFromTimeEx(nullptr, 0, 3, 12345), 0u);
}

TEST_F(StrTimeTest, FailedFormattingGivesDash) {
  // Form 3 needs 19 characters but only 5 bytes are given, so the call falls back to "-" and 0
  // without passing the usable part.
  GuardedBuffer small(5);
  EXPECT_EQ(StrFromTimeEx(small.data(), 5, 3, Utc(2005, 3, 7)), 0u);
  EXPECT_STREQ(small.data(), "-");
  EXPECT_TRUE(small.GuardIntact());
}

TEST_F(StrTimeTest, HookFormatsInstead) {
  // The hook's return, snprintf's count, is passed straight back: "hook 7 0" is 8 characters, and
  // time 0 reaches the hook instead of giving "-".
  strFromTimeExHook = [](char* dst, size_t size, int form, time_t when) -> size_t {
    return static_cast<size_t>(snprintf(dst, size, "hook %d %ld", form, static_cast<long>(when)));
  };
  char text[32];
  EXPECT_EQ(StrFromTimeEx(text, sizeof text, 7, 0), 8u);
  EXPECT_STREQ(text, "hook 7 0");
}

// ---- Path texts ----------------------------------------------------------------------------

TEST(StrPathTest, BasenameDirnameExtname) {
  // The extension is taken only from the base name, so "/d.x/file" has none, while "name." has an
  // empty one, which differs from none; a path with no slash has no directory.
  const struct {
    const char* path;
    const char* base;
    const char* dir;  // nullptr: none
    const char* ext;  // nullptr: none
  } cases[] = {
      {"/a/b", "b", "/a", nullptr},
      {"/a", "a", "/", nullptr},
      {"/", "", "/", nullptr},
      {"//x", "x", "/", nullptr},
      {"a", "a", nullptr, nullptr},
      {"a/b/", "", "a/b", nullptr},
      {"/d.x/file.tar.gz", "file.tar.gz", "/d.x", "gz"},
      {"/d.x/file", "file", "/d.x", nullptr},
      {"name.", "name.", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(StrBasename(c.path), c.base);
    // StrDirnameR writes into a caller buffer of STR_DIRNAME_MAX + 1 bytes, while StrDirname
    // returns a result it holds itself.
    char out[STR_DIRNAME_MAX + 1];
    const char* const dir = StrDirnameR(c.path, out);
    EXPECT_EQ(OrNull(dir), OrNull(c.dir));
    EXPECT_EQ(OrNull(StrDirname(c.path)), OrNull(c.dir));
    EXPECT_EQ(OrNull(StrExtname(c.path)), OrNull(c.ext));
  }
}

TEST(StrPathTest, LongDirectoryIsNeverShortened) {
  const std::string dir = "/" + std::string(1500, 'd');
  const std::string path = dir + "/file";
  GuardedBuffer out(STR_DIRNAME_MAX + 1);
  // A directory of 1501 characters does not fit the buffer form, which returns nullptr rather than
  // a cut name and leaves the guard as it was.
  EXPECT_EQ(StrDirnameR(path.c_str(), out.data()), nullptr);
  EXPECT_TRUE(out.GuardIntact());
  EXPECT_EQ(OrNull(StrDirname(path.c_str())), dir);  // the buffer form has no limit

  // 1 slash plus STR_DIRNAME_MAX - 1 letters is exactly STR_DIRNAME_MAX characters, so the name
  // and its NUL fill every usable byte.
  const std::string fitting = "/" + std::string(STR_DIRNAME_MAX - 1, 'd');
  GuardedBuffer exact(STR_DIRNAME_MAX + 1);
  EXPECT_EQ(OrNull(StrDirnameR((fitting + "/f").c_str(), exact.data())), fitting);
  EXPECT_TRUE(exact.GuardIntact());
}

TEST(StrPathTest, DirnameOfItsOwnResult) {
  // The first result is passed back as input, so StrDirname must read its input before it reuses
  // its own result storage for the new name.
  const char* const first = StrDirname("/a/b/c");
  EXPECT_STREQ(first, "/a/b");
  EXPECT_STREQ(StrDirname(first), "/a");
}

TEST(StrPathTest, CleanPathnameExByFlags) {
  // By these cases: 0x02 makes backslashes separators, 0x01 keeps a leading double separator, 0x04
  // lets the first separator seen decide, and 0x08 writes backslashes; 0x0B combines 0x08, 0x02
  // and 0x01. Repeated separators merge and a trailing one is dropped.
  const struct {
    const char* path;
    int flags;
    const char* clean;
  } cases[] = {
      {"a//b/", 0, "a/b"},
      {"\\\\srv\\x", 0x03, "//srv/x"},
      {"\\\\srv\\x", 0x02, "/srv/x"},
      {"a\\\\b", 0, "a\\\\b"},  // a backslash is no separator by default
      {"\\\\a", 0x01, "\\\\a"},
      {"a\\b/c", 0x04, "a/b/c"},   // a backslash first: both separate
      {"a/b\\c", 0x04, "a/b\\c"},  // a slash first: only slashes
      {"///a//b", 0x01, "//a/b"},
      {"a/b/", 0x08, "a\\b"},
      {"\\\\srv/x\\", 0x0B, "\\\\srv\\x"},
      {"/", 0, "/"},
      {"//", 0, "/"},
      {"", 0, ""},
      {nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(OrNull(c.path) + " flags " + std::to_string(c.flags));
    // Cleaning never makes the text longer, so input length plus the NUL is enough; a null path
    // counts as length 0 and gives "".
    const size_t size = StrLen(c.path) + 1;
    GuardedBuffer out(size);
    EXPECT_EQ(StrCleanPathnameExR(c.path, c.flags, out.data()), out.data());
    EXPECT_STREQ(out.data(), c.clean);
    EXPECT_TRUE(out.GuardIntact());
    EXPECT_STREQ(StrCleanPathnameEx(c.path, c.flags), c.clean);
  }
}

TEST(StrPathTest, CleanPathnameTurnsBackslashesAndFitsLongPaths) {
  char out[32];
  // Here backslashes always separate; the character argument is the separator written, and with 0
  // the second call still writes '/'.
  EXPECT_STREQ(StrCleanPathnameR("a\\\\b//c/", '/', out), "a/b/c");
  EXPECT_STREQ(StrCleanPathname("\\x\\\\y\\", 0), "/x/y");

  std::string path;
  std::string expected;
  // A thousand doubled components give a 7891-character path that cleans to 6890 characters, which
  // shows that the forms without a caller buffer impose no fixed limit.
  for (int i = 0; i < 1000; ++i) {
    path += "//dir" + std::to_string(i);
    expected += "/dir" + std::to_string(i);
  }
  path += "/";
  EXPECT_EQ(StrCleanPathname(path.c_str(), '/'), expected);
  EXPECT_EQ(StrCleanPathnameEx(path.c_str(), 0), expected);
  // In place, and the buffer form on its own result.
  EXPECT_STREQ(StrCleanPathnameExR(path.data(), 0, path.data()), expected.c_str());
  // The inner result, which lives in StrCleanPathname's own storage, becomes the input of the
  // outer call to the same function.
  const char* const again = StrCleanPathname(StrCleanPathname("a//b", 0) + 0, 0);
  EXPECT_STREQ(again, "a/b");
}

// ---- Permission strings ------------------------------------------------------------------

TEST(StrRWXTest, ListingAndAttributeForms) {
  // By these cases type 1 gives 'd', 2 '-', 6 'l', and 0 or an unknown type 'U'. Mode 0x800 puts
  // 's' in the owner execute place ('S' when that bit is off), and 0x400 does the same for group.
  // Flags 0x10 selects a five-place attribute form, where 0x80 blanks every place.
  const struct {
    int type;
    int flags;
    uint32_t mode;
    const char* text;
  } cases[] = {
      {2, 0, 0x800 | 0755, "-rwsr-xr-x"},
      {1, 0, 0755, "drwxr-xr-x"},
      {2, 0, 0x800 | 0644, "-rwSr--r--"},
      {2, 0, 0x400 | 0750, "-rwxr-s---"},
      {2, 0, 0x400 | 0740, "-rwxr-S---"},
      {6, 0, 0777, "lrwxrwxrwx"},
      {3, 0, 0600, "prw-------"},
      {4, 0, 0, "b---------"},
      {5, 0, 0, "c---------"},
      {7, 0, 0, "s---------"},
      {8, 0, 0, "n---------"},
      {9, 0, 0, "H---------"},
      {10, 0, 0, "x---------"},
      {0, 0, 0, "U---------"},
      {99, 0, 0, "U---------"},
      {0, 0x10, 0x01 | 0x04 | 0x800, "R S C"},
      {0, 0x10, 0x02 | 0x20, " H A "},
      {0, 0x10, 0x80 | 0x01 | 0x02, "     "},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(StrRWX(c.type, c.flags, c.mode), c.text) << c.type << " " << c.mode;
}

// ---- Command-line splitting ----------------------------------------------------------------

struct Words {
  int argc = 0;
  char** argv = nullptr;
  // Frees the words even when an assertion ends the test early.
  ~Words() { FreeStrToArg(&argc, &argv); }
  std::vector<std::string> List() const {
    std::vector<std::string> list;
    // argv[0] is null when no program name is given, so OrNull makes it "<NULL>".
    for (int i = 0; i < argc; ++i) list.push_back(OrNull(argv[i]));
    return list;
  }
};

TEST(StrToArgTest, SplitsWordsAndQuotes) {
  // Mode 0 puts the program name first and mode 1 leaves it out. Quotes group words and are
  // removed, but a doubled quote inside a word stays doubled ("d''e"). A quoted part followed by
  // more text starts a new word. A null text gives no words at all.
  const struct {
    const char* program;
    const char* text;
    int mode;
    std::vector<std::string> words;
  } cases[] = {
      {"prog", "a \"b c\" 'd''e'", 1, {"a", "b c", "d''e"}},
      {"prog", "a \"b c\" 'd''e'", 0, {"prog", "a", "b c", "d''e"}},
      {nullptr, "x", 0, {"<NULL>", "x"}},
      {"p", "  a   b  ", 1, {"a", "b"}},
      {"p", "a\tb c", 1, {"a\tb", "c"}},  // only blanks separate
      {"p", "a \"b c", 1, {"a", "b c"}},  // an open quote runs to the end
      {"p", "'' x", 1, {"", "x"}},
      {"p", "\"x\"y", 1, {"x", "y"}},
      {"p", "\"a \"\"q\"\" b\"", 1, {"a \"\"q\"\" b"}},
      {"p", "", 0, {"p"}},
      {"p", nullptr, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(OrNull(c.text));
    Words w;
    ASSERT_EQ(StrToArgEx(c.program, c.text, &w.argc, &w.argv, c.mode), 0);
    EXPECT_EQ(w.List(), c.words);
    ASSERT_NE(w.argv, nullptr);
    // argv always ends with a null entry at index argc, even when there are no words.
    EXPECT_EQ(w.argv[w.argc], nullptr);
  }
  Words plain;
  ASSERT_EQ(StrToArg("run", "one two", &plain.argc, &plain.argv), 0);
  EXPECT_EQ(plain.List(), (std::vector<std::string>{"run", "one", "two"}));
}

TEST(StrToArgTest, ManyShortWordsFit) {
  // Empty quoted words back to back, alternating the quote: one word per two characters.
  std::string text;
  for (int i = 0; i < 200; ++i) text += "''\"\"";
  text += " tail";
  Words w;
  ASSERT_EQ(StrToArgEx("p", text.c_str(), &w.argc, &w.argv, 1), 0);
  // Each of the 200 repeats gives two empty words, 400 in all, and "tail" makes 401, so index 399
  // is the last empty word.
  ASSERT_EQ(w.argc, 401);
  EXPECT_STREQ(w.argv[399], "");
  EXPECT_STREQ(w.argv[400], "tail");
  EXPECT_EQ(w.argv[401], nullptr);
}

TEST(StrToArgTest, RetainQuotesVariableKeepsQuotes) {
  // With the variable set, each word keeps its quotes, even a quote left open.
  EnvGuard retain("KZ2_RETAIN_QUOTES_IN_SCRIPTS", "1");
  Words w;
  ASSERT_EQ(StrToArgEx("p", "a \"b c\" 'd''e' 'open", &w.argc, &w.argv, 1), 0);
  EXPECT_EQ(w.List(), (std::vector<std::string>{"a", "\"b c\"", "'d''e'", "'open"}));
}

TEST(StrToArgTest, FreeZeroesAndRefusesMissingOutputs) {
  int argc = 0;
  char** argv = nullptr;
  ASSERT_EQ(StrToArg("p", "a b", &argc, &argv), 0);
  // FreeStrToArg clears argc and argv, so a second call finds nothing to free and still returns 0.
  EXPECT_EQ(FreeStrToArg(&argc, &argv), 0);
  EXPECT_EQ(argc, 0);
  EXPECT_EQ(argv, nullptr);
  EXPECT_EQ(FreeStrToArg(&argc, &argv), 0);
  // A null count or list pointer makes StrToArg return -1.
  EXPECT_EQ(StrToArg("p", "a", nullptr, &argv), -1);
  EXPECT_EQ(StrToArg("p", "a", &argc, nullptr), -1);
}

// ---- Quotes and command checks ----------------------------------------------------------

TEST(StrQuoteTest, DuplicateAndTrimQuotes) {
  // Only the given quote character is doubled, and null input still gives an empty heap text.
  HeapText doubled(StrDuplicateQuotes("it's 'x'", '\''));
  EXPECT_STREQ(doubled.get(), "it''s ''x''");
  HeapText fromNull(StrDuplicateQuotes(nullptr, '"'));
  EXPECT_STREQ(fromNull.get(), "");
  // One pair is removed only when the first and last characters are the same quote; a lone quote
  // or a mismatched pair stays as it is.
  const struct {
    const char* text;
    const char* trimmed;
  } cases[] = {
      {"\"a b\"", "a b"}, {"'x'", "x"},   {"\"x'", "\"x'"}, {"\"", "\""},
      {"\"\"", ""},       {"abc", "abc"}, {nullptr, ""},
  };
  for (const auto& c : cases) {
    HeapText trimmed(StrTrimQuotes(c.text));
    EXPECT_STREQ(trimmed.get(), c.trimmed) << OrNull(c.text);
  }
}

TEST(StrQuoteTest, ExecIsNotSecureFindsShellMetacharacters) {
  // 1 means the command holds ;, a backquote, $( , &, |, <, > or a newline, or a ".." step; a
  // plain $HOME, a single dot and a null command give 0.
  const struct {
    const char* command;
    int unsafe;
  } cases[] = {
      {"ls -l /tmp", 0}, {"a;b", 1},   {"echo `id`", 1}, {"x $(id)", 1}, {"echo $HOME", 0},
      {"a & b", 1},      {"a | b", 1}, {"a > f", 1},     {"a < f", 1},   {"../bin/x", 1},
      {"a.b", 0},        {"a\nid", 1}, {nullptr, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StrExecIsNotSecure(c.command), c.unsafe) << OrNull(c.command);
}

// ---- Hex and URL escaping ---------------------------------------------------------------

TEST(StrHexTest, BytesToHexNeverOverrunsOut) {
  const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
  // out must hold two digits per byte plus the NUL, 7 for 3 bytes; with 6 the call gives -1 and
  // leaves the terminated part "00AB", and n 0 is refused with an empty text.
  const struct {
    size_t n;
    size_t outSize;
    int result;
    const char* text;
  } cases[] = {
      {3, 7, 0, "00ABFF"}, {3, 6, -1, "00AB"}, {3, 1, -1, ""}, {0, 7, -1, ""}, {1, 3, 0, "00"},
  };
  for (const auto& c : cases) {
    GuardedBuffer out(c.outSize);
    EXPECT_EQ(StrBytesToHex(bytes, c.n, out.data(), c.outSize), c.result) << c.outSize;
    EXPECT_STREQ(out.data(), c.text);
    EXPECT_TRUE(out.GuardIntact());
  }
}

TEST(StrHexTest, HexToBytesRefusesBadAndExcessText) {
  const struct {
    const char* text;
    size_t max;
    int result;
    size_t count;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"00abFF", 3, 0, 3, {0x00, 0xAB, 0xFF}},
      {"0G", 2, -1, 0, {}},
      {"01 2", 4, -1, 1, {0x01}},
      {"00a", 2, -1, 1, {0x00}},   // odd last digit
      {"0011", 1, -1, 1, {0x00}},  // more bytes than fit
      {"", 4, -1, 0, {}},
      {nullptr, 4, -1, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(OrNull(c.text));
    // out is exactly max bytes, so a write past max would go beyond the vector.
    std::vector<unsigned char> out(c.max);
    // count reports the bytes written before the call stopped, even on failure: "01 2" stops at
    // the blank after one byte.
    size_t count = 99;
    EXPECT_EQ(StrHexToBytes(c.text, out.data(), c.max, &count), c.result);
    EXPECT_EQ(count, c.count);
    // Only the bytes counted are compared.
    out.resize(std::min(count, out.size()));
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(StrUrlTest, EscapesAndUnescapes) {
  // Each listed character becomes % and two upper-case hex digits, and '%' itself becomes "%%";
  // letters and blanks stay.
  EXPECT_STREQ(StrToUrl("a/b:c%d"), "a%2Fb%3Ac%%d");
  EXPECT_STREQ(StrToUrl("\"*/:<>?\\|"), "%22%2A%2F%3A%3C%3E%3F%5C%7C");
  EXPECT_STREQ(StrToUrl("plain text"), "plain text");
  // When decoding, "%%" gives '%', hex digits of either case are read, and a '%' without two
  // characters after it stays; digits that are not hex, or a NUL byte, make the result nullptr.
  const struct {
    const char* text;
    const char* plain;  // nullptr: refused
  } cases[] = {
      {"a%2Fb%3ac%%d", "a/b:c%d"},
      {"100%", "100%"},
      {"x%4", "x%4"},
      {"%%41", "%41"},
      {"end%%", "end%"},
      {"%zz", nullptr},
      {"%4g", nullptr},
      {"a%00b", nullptr},  // would cut the text
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OrNull(StrFromUrl(c.text)), OrNull(c.plain)) << c.text;
}

TEST(StrUrlTest, RoundTripAndOwnResultAsInput) {
  const std::string text = "C:\\dir/file?.txt|100%";
  // The result is copied into a std::string, since the later calls below reuse the storage
  // StrToUrl returns.
  const std::string escaped = StrToUrl(text.c_str());
  EXPECT_EQ(OrNull(StrFromUrl(escaped.c_str())), text);
  // The result buffer grows while its own old text is the input.
  const char* const once = StrToUrl("//");
  // "//" first gives "%2F%2F", and escaping that again doubles each '%'.
  EXPECT_STREQ(StrToUrl(once), "%%2F%%2F");
  // "%25" decodes to '%', giving "%2F", and the second decode turns that into "/".
  const char* const decoded = StrFromUrl("%252F");
  EXPECT_STREQ(StrFromUrl(decoded), "/");
}

// ---- Growable buffers -----------------------------------------------------------------------

TEST(StrBufferTest, GrowsZeroFilledAndNeverShrinks) {
  CmnBuffer buffer = {};
  // The data always has size + 1 bytes, all zero when new, so index 10 exists for size 10.
  char* data = CmnBufferRealloc(&buffer, 10);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(buffer.size, 10u);
  // memset below writes 11 bytes, index 10 included, so that byte must already belong to the
  // buffer.
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(data[i], 0) << i;
  memset(data, 'a', 11);
  data = CmnBufferRealloc(&buffer, 20);
  EXPECT_EQ(buffer.size, 20u);
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(data[i], 'a') << i;
  for (int i = 11; i <= 20; ++i) EXPECT_EQ(data[i], 0) << i;
  // A smaller request keeps both the data and the size; size 0 or a null buffer gives nullptr.
  EXPECT_EQ(CmnBufferRealloc(&buffer, 5), data);
  EXPECT_EQ(buffer.size, 20u);
  EXPECT_EQ(CmnBufferRealloc(&buffer, 0), nullptr);
  EXPECT_EQ(CmnBufferRealloc(nullptr, 4), nullptr);
  // CmnBufferFree clears data and size, so the second call finds nothing to free.
  CmnBufferFree(&buffer);
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.size, 0u);
  CmnBufferFree(&buffer);
}

// ---- Variable expansion -------------------------------------------------------------------

struct Lookup {
  std::map<std::string, std::string> values;
  std::vector<std::string> asked;
  // A callback for StrExpandString: context is the Lookup, and it returns a new heap copy for a
  // known name and nullptr for an unknown one.
  static char* Find(const char* name, void* context) {
    Lookup* const self = static_cast<Lookup*>(context);
    // Every name asked for is recorded, unknown ones included, so the test can check the order and
    // number of lookups.
    self->asked.push_back(name);
    const auto it = self->values.find(name);
    return it == self->values.end() ? nullptr : StrNewCopyA(it->second.c_str());
  }
};

TEST(StrExpandTest, ReplacesThreeReferenceForms) {
  Lookup lookup;
  lookup.values = {{"A", "1"}, {"B_2", "two"}, {"C", "3"}, {"EMPTY", ""}};
  // Unknown names expand to nothing, while a '$' or '%' that starts no complete reference stays as
  // it is. In "%%A%" the first '%' stays because no name follows it, and "%A%" gives 1.
  const struct {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"$A-${B_2}-%C%", "1-two-3"},
      {"$UNSET x", " x"},
      {"cost 5$ and 10% off", "cost 5$ and 10% off"},
      {"${A", "${A"},
      {"${}", "${}"},
      {"%A", "%A"},
      {"%%A%", "%1"},
      {"$A$C", "13"},
      {"[$EMPTY]", "[]"},
      {"$", "$"},
      {"", ""},
  };
  for (const auto& c : cases) {
    HeapText expanded(StrExpandString(c.text, Lookup::Find, &lookup));
    EXPECT_STREQ(expanded.get(), c.expanded) << c.text;
  }
  lookup.asked.clear();
  HeapText once(StrExpandString("${B_2}.%C%", Lookup::Find, &lookup));
  // Each reference is looked up once, in text order.
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"B_2", "C"}));
}

TEST(StrExpandTest, LongValuesGrowTheResult) {
  Lookup lookup;
  lookup.values = {{"V", std::string(1000, 'v')}};
  std::string text;
  // Each "$V." becomes 1000 letters and a dot, 1001 characters, so 50 of them make 50050.
  for (int i = 0; i < 50; ++i) text += "$V.";
  HeapText expanded(StrExpandString(text.c_str(), Lookup::Find, &lookup));
  ASSERT_NE(expanded, nullptr);
  EXPECT_EQ(strlen(expanded.get()), 50u * 1001u);
}

TEST(StrExpandTest, EnvironmentStrings) {
  EnvGuard value("STR_TEST_EXPAND", "val");
  // The variable is removed for this test, so its reference expands to nothing.
  EnvGuard unset("STR_TEST_UNSET", nullptr);
  HeapText expanded(StrExpandEnvironmentStrings("x${STR_TEST_EXPAND}y$STR_TEST_UNSET."));
  EXPECT_STREQ(expanded.get(), "xvaly.");
}

// ---- File-name characters -------------------------------------------------------------------

TEST(StrFnmTest, FindsForbiddenCharactersByFlags) {
  // position is the index of the first forbidden character. With 0x02, '+' is allowed and ':' is
  // forbidden; with 0x01, ':' passes and '/' is found. Control characters are caught under every
  // flag, while blanks and dots never are.
  const struct {
    const char* text;
    int flags;
    int position;  // -1: none
  } cases[] = {
      {"a+b", 0, 1},      {"a+b", 0x02, -1}, {"a&b", 0, 1},  {"a:b/c", 0x01, 3}, {"a:b", 0x02, 1},
      {"a\x01", 0x02, 1}, {"a\x1f", 0, 1},   {"abc", 0, -1}, {"a?b", 0, 1},      {"a b.c", 0, -1},
  };
  for (const auto& c : cases) {
    const char* const found = FindForbiddenFnmChar(c.text, c.flags);
    EXPECT_EQ(found ? found - c.text : -1, c.position) << c.text << " " << c.flags;
  }
  EXPECT_EQ(FindForbiddenFnmChar(nullptr, 0), nullptr);
}

TEST(StrFnmTest, ReplacesEveryForbiddenCharacter) {
  char text[] = "a/b:c+d&e\\f*g?h\"i<j>k|l\tm";
  // With 0 every forbidden character, tab included, becomes '_'; any other replacement character
  // is used as given.
  EXPECT_STREQ(ReplaceForbiddenFnmChars(text, 0), "a_b_c_d_e_f_g_h_i_j_k_l_m");
  char dashes[] = "x/y";
  EXPECT_STREQ(ReplaceForbiddenFnmChars(dashes, '-'), "x-y");
  EXPECT_EQ(ReplaceForbiddenFnmChars(nullptr, 0), nullptr);
}

// ---- Version comparison -------------------------------------------------------------------

TEST(StrVersionTest, DecomposesVersionTexts) {
  // A prefix such as "A." or "V " is skipped. With no build part the letter is 'Z' and the build
  // 0, and "RC3" gives 'R' and 3. On failure the outputs are 0, 'Z' and 0, and the return is -1.
  const struct {
    const char* text;
    int result;
    int major;
    int minor;
    char letter;
    int build;
  } cases[] = {
      {"A.06.20", 0, 6, 20, 'Z', 0}, {"A.06.20 B100", 0, 6, 20, 'B', 100},
      {"7.1", 0, 7, 1, 'Z', 0},      {"V 10.02 RC3", 0, 10, 2, 'R', 3},
      {"none", -1, 0, 0, 'Z', 0},    {nullptr, -1, 0, 0, 'Z', 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(OrNull(c.text));
    int major = -1, minor = -1, build = -1;
    char letter = '?';
    EXPECT_EQ(Decompose_KZ2_Version_String(c.text, &major, &minor, &letter, &build), c.result);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(letter, c.letter);
    EXPECT_EQ(build, c.build);
  }
}

// Parts compare as numbers, so 10 is above 9. A plain release takes the letter 'Z', which is above
// 'B', so it ranks above a B build. Each pair is also checked reversed for the opposite sign.
TEST(StrVersionTest, ComparesMajorMinorLetterBuild) {
  const struct {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"A.06.20", "A.06.10", 1},          {"A.06.20", "A.06.20", 0},
      {"A.05.10", "A.06.00", -1},         {"A.10.00", "A.9.99", 1},
      {"A.06.20 B100", "A.06.20", -1},  // a letter build sorts below the release
      {"A.06.20 B100", "A.06.20 B99", 1}, {"A.06.20 C1", "A.06.20 B9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KZ2_higher_version(c.a, c.b), c.result) << c.a << " vs " << c.b;
    EXPECT_EQ(KZ2_higher_version(c.b, c.a), -c.result) << c.b << " vs " << c.a;
  }
}

}  // namespace
