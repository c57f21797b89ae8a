// Multibyte stepping: character lengths in the C and a UTF-8 locale, stepping back, and
// searches that never stop inside a multibyte character.
#include "cmn/mbs.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <string.h>

#include <string>

namespace {

// Switches LC_CTYPE for one test and restores the previous setting.
class LocaleGuard {
 public:
  explicit LocaleGuard(const char* name) {
    const char* const old = setlocale(LC_CTYPE, nullptr);
    old_ = old ? old : "C";
    ok_ = setlocale(LC_CTYPE, name) != nullptr;
  }
  ~LocaleGuard() { setlocale(LC_CTYPE, old_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

class Utf8Locale : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(locale_.ok()) << "C.UTF-8 is not available"; }
  LocaleGuard locale_{"C.UTF-8"};
};

// "a", e-acute (C3 A9), euro (E2 82 AC), grinning face (F0 9F 98 80), "b".
const char kMixed[] =
    "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
    "b";

TEST(MbsCLocale, EveryByteIsOneCharacter) {
  LocaleGuard c("C");
  ASSERT_TRUE(c.ok());
  for (size_t i = 0; i < strlen(kMixed); ++i) EXPECT_EQ(_MbsInc(kMixed + i), kMixed + i + 1);
  EXPECT_EQ(_MbsDec(kMixed, kMixed + 3), kMixed + 2);
  // Byte-wise, the second byte of e-acute is found.
  EXPECT_EQ(_MbsChr(kMixed, 0xA9), kMixed + 2);
  EXPECT_EQ(_IsLeadByteForString(kMixed + 1), 0);
}

TEST_F(Utf8Locale, StepsOverWholeCharacters) {
  const struct {
    size_t at;
    size_t next;
  } cases[] = {{0, 1}, {1, 3}, {3, 6}, {6, 10}, {10, 11}, {11, 12}};
  for (const auto& c : cases) EXPECT_EQ(_MbsInc(kMixed + c.at), kMixed + c.next) << c.at;
  // Invalid and incomplete sequences count one byte; stepping never crosses the NUL.
  const char invalid[] = "\xE9x";
  EXPECT_EQ(_MbsInc(invalid), invalid + 1);
  const char cut[] = "\xE2\x82";
  EXPECT_EQ(_MbsInc(cut), cut + 1);
  EXPECT_EQ(_MbsInc(nullptr), nullptr);
}

TEST_F(Utf8Locale, StepsBackToTheStartOfTheCharacterBefore) {
  EXPECT_EQ(_MbsDec(kMixed, kMixed + 11), kMixed + 10);  // before the NUL: "b"
  EXPECT_EQ(_MbsDec(kMixed, kMixed + 10), kMixed + 6);   // the grinning face
  EXPECT_EQ(_MbsDec(kMixed, kMixed + 6), kMixed + 3);    // the euro sign
  EXPECT_EQ(_MbsDec(kMixed, kMixed + 8), kMixed + 6);    // from inside a character
  EXPECT_EQ(_MbsDec(kMixed, kMixed + 1), kMixed);
  EXPECT_EQ(_MbsDec(kMixed, kMixed), nullptr);
  EXPECT_EQ(_MbsDec(kMixed + 2, kMixed), nullptr);
  // Byte-wise stepping.
  EXPECT_EQ(_StrDec(kMixed, kMixed + 6), kMixed + 5);
  EXPECT_EQ(_StrDec(kMixed, kMixed), nullptr);
  EXPECT_EQ(_StrInc(kMixed + 1), kMixed + 2);
}

TEST_F(Utf8Locale, SearchesNeverMatchInsideACharacter) {
  // Every byte searched for here occurs inside a multibyte character of kMixed.
  for (const int c : {0xA9, 0x82, 0xAC, 0x9F, 0x98, 0x80}) {
    ASSERT_NE(strchr(kMixed, c), nullptr);
    EXPECT_EQ(_MbsChr(kMixed, c), nullptr) << c;
    EXPECT_EQ(_MbsRchr(kMixed, c), nullptr) << c;
    EXPECT_EQ(_StrChr(kMixed, c), nullptr) << c;
    EXPECT_EQ(_StrRchr(kMixed, c), nullptr) << c;
    const char pattern[] = {static_cast<char>(c), '\0'};
    EXPECT_EQ(_MbsStr(kMixed, pattern), nullptr) << c;
  }
  EXPECT_EQ(_MbsStr(kMixed, "\xAC\xF0"), nullptr);  // spans two characters, starts inside
  EXPECT_EQ(_MbsStr(kMixed, "\xE2\x82\xAC"), kMixed + 3);
  EXPECT_EQ(_StrStr(kMixed, "b"), kMixed + 10);
  EXPECT_EQ(_MbsChr(kMixed, 0xE2), kMixed + 3);  // a lead byte is a character start
  EXPECT_EQ(_MbsChr(kMixed, 'b'), kMixed + 10);
}

TEST_F(Utf8Locale, SearchesFindFirstAndLast) {
  const char text[] = "x\xC3\xA9/y\xC3\xA9/z";
  EXPECT_EQ(_MbsChr(text, '/'), text + 3);
  EXPECT_EQ(_MbsRchr(text, '/'), text + 7);
  EXPECT_EQ(_MbsStr(text, "\xC3\xA9/z"), text + 5);
  EXPECT_EQ(_MbsChr(text, 'q'), nullptr);
  EXPECT_EQ(_MbsChr("", 'q'), nullptr);
  EXPECT_EQ(_MbsRchr("", 'q'), nullptr);
  EXPECT_EQ(_MbsChr(nullptr, 'q'), nullptr);
  EXPECT_EQ(_MbsStr(text, ""), text);
  EXPECT_EQ(_MbsStr(nullptr, "x"), nullptr);
}

TEST_F(Utf8Locale, CopiesOneWholeCharacter) {
  char dst[8];
  memset(dst, '#', sizeof dst);
  EXPECT_EQ(_MbcCpy(dst, kMixed + 6), dst);
  EXPECT_EQ(std::string(dst, 5), std::string("\xF0\x9F\x98\x80#"));
  _MbcCpy(dst, "q");
  EXPECT_EQ(std::string(dst, 2), std::string("q\x9F"));
}

TEST_F(Utf8Locale, LeadByteMeansATwoByteCharacter) {
  EXPECT_EQ(_IsLeadByteForString(kMixed), 0);
  EXPECT_EQ(_IsLeadByteForString(kMixed + 1), 1);
  EXPECT_EQ(_IsLeadByteForString(kMixed + 3), 0);  // three bytes
  EXPECT_EQ(_IsLeadByteForString("\xC3"), 0);      // cut short by the NUL
  EXPECT_EQ(_IsLeadByteForString(nullptr), -1);
}

}  // namespace
