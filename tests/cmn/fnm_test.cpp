// File-name patterns: the grammar ('*', '?', sets, no escape), path mode, case rules,
// multibyte characters, and patterns with many '*' that must not take exponential time.
#include "cmn/fnm.h"

#include <ctype.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <string.h>

#include <string>

namespace {

struct MatchCase {
  const char* pattern;
  const char* name;
  int flags;
  int expected;
};

void ExpectCases(const MatchCase* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const MatchCase& c = cases[i];
    EXPECT_EQ(FnmFilenameMatch(c.pattern, c.name, c.flags), c.expected)
        << "pattern \"" << c.pattern << "\" name \"" << c.name << "\" flags " << c.flags;
  }
}

constexpr int P = FNM_FLAG_PATH;
constexpr int I = FNM_FLAG_NOCASE;
constexpr int C = FNM_FLAG_CASE;
constexpr int L = FNM_FLAG_NOSET;

TEST(FnmFilenameMatch, StarsAndQuestionMarks) {
  const MatchCase cases[] = {
      {"", "", 0, 1},
      {"", "a", 0, 0},
      {"*", "", 0, 1},
      {"*", "anything", 0, 1},
      {"***", "abc", 0, 1},
      {"a*", "a", 0, 1},
      {"*a", "ba", 0, 1},
      {"*a", "ab", 0, 0},
      {"a*b*c", "axxbyyc", 0, 1},
      {"a*b*c", "axxbyyd", 0, 0},
      {"*ab", "aab", 0, 1},  // the '*' must give back a character
      {"*aab", "aaab", 0, 1},
      {"a*ab*ab", "aXabYab", 0, 1},
      {"*abc*", "ababab", 0, 0},
      {"a?c", "abc", 0, 1},
      {"a?", "a", 0, 0},
      {"?", "", 0, 0},
      {"a\\*", "a\\bc", 0, 1},  // a backslash is an ordinary character
      {"a\\*", "a*", 0, 0},
  };
  ExpectCases(cases, std::size(cases));
}

TEST(FnmFilenameMatch, PathModeKeepsSlashForLiteralSlash) {
  const MatchCase cases[] = {
      {"*.txt", "dir/x.txt", 0, 1},
      {"*.txt", "dir/x.txt", P, 0},
      {"a?c", "a/c", 0, 1},
      {"a?c", "a/c", P, 0},
      {"*", "a/b", P, 0},
      {"*/b", "a/b", P, 1},
      {"*/b", "ab", P, 0},
      {"*/*", "a/b", P, 1},
      {"a/*", "a/b/c", P, 0},
      {"a/*/c", "a/b/c", P, 1},
      {"a*c/d", "abc/d", P, 1},
      {"*x/y", "ab/xc/y", P, 0},  // a '*' never reaches into the next component
      {"*b/*", "abb/x", P, 1},
      {"*b*/c", "abxb/c", P, 1},
      {"*a*/b", "xy/b", P, 0},
      {"[/]", "/", P, 0},  // nor does a set
      {"[/]", "/", 0, 1},
      {"[!a]", "/", P, 0},
      {"a/b", "a/b", P, 1},
  };
  ExpectCases(cases, std::size(cases));
}

TEST(FnmFilenameMatch, Sets) {
  const MatchCase cases[] = {
      {"[abc]", "b", 0, 1},
      {"[abc]", "d", 0, 0},
      {"[a-c]x", "bx", 0, 1},
      {"[!a-c]x", "dx", 0, 1},
      {"[!a-c]x", "bx", 0, 0},
      {"[a-]", "-", 0, 1},  // '-' before ']' is a member
      {"[-a]", "-", 0, 1},
      {"[a-]", "b", 0, 0},
      {"[]", "a", 0, 0},  // empty set matches nothing
      {"[]a]", "a]", 0, 0},
      {"[!]", "a", 0, 1},  // inverted empty set matches any character
      {"[!]a]", "xa]", 0, 1},
      {"[!]", "", 0, 0},
      {"[a", "a", 0, 0},  // unclosed set matches nothing
      {"[a", "[a", 0, 0},
      {"*[a", "x[a", 0, 0},
      {"[a", "[a", L, 1},  // flag 8: '[' is ordinary
      {"[ab]", "[ab]", L, 1},
      {"[ab]", "a", L, 0},
      {"[A-C]", "b", I, 0},  // sets keep their case
      {"x[0-9][0-9]", "x42", 0, 1},
  };
  ExpectCases(cases, std::size(cases));
}

TEST(FnmFilenameMatch, CaseRules) {
  const MatchCase cases[] = {
      {"ABC", "abc", 0, 0},         {"ABC", "abc", I, 1}, {"ABC", "abc", I | C, 0},
      {"abc", "ABC", I, 1},         {"a*C", "aXc", I, 1}, {"*.TXT", "Dir/X.txt", I | P, 0},
      {"*.TXT", "X.txt", I | P, 1},
  };
  ExpectCases(cases, std::size(cases));
}

TEST(FnmFilenameMatch, NullArgumentsDoNotMatch) {
  EXPECT_EQ(FnmFilenameMatch(nullptr, "a", 0), 0);
  EXPECT_EQ(FnmFilenameMatch("a", nullptr, 0), 0);
}

// The grammar read literally, ASCII only, with a recursive try of every position for
// each '*': exponential, but an independent statement of the rules for short inputs.
int ReferenceMatch(const char* p, const char* n, int flags) {
  const bool path = (flags & FNM_FLAG_PATH) != 0;
  const bool noCase = (flags & (FNM_FLAG_NOCASE | FNM_FLAG_CASE)) == FNM_FLAG_NOCASE;
  const bool sets = (flags & FNM_FLAG_NOSET) == 0;
  for (;;) {
    if (*p == '\0') return *n == '\0';
    if (*p == '*') {
      while (*p == '*') ++p;
      if (*p == '\0') return !path || !strchr(n, '/');
      if (path && *p == '/') {
        n = strchr(n, '/');
        if (!n) return 0;
        continue;
      }
      for (;; ++n) {
        if (ReferenceMatch(p, n, flags)) return 1;
        if (*n == '\0' || (path && *n == '/')) return 0;
      }
    }
    if (*n == '\0') return 0;
    if (*p == '?') {
      if (path && *n == '/') return 0;
    } else if (*p == '[' && sets) {
      if (path && *n == '/') return 0;
      const char* s = p + 1;
      const bool negate = *s == '!';
      if (negate) ++s;
      bool found = false;
      while (*s && *s != ']') {
        const char lo = *s++;
        if (*s == '-' && s[1] && s[1] != ']') {
          found = found || (lo <= *n && *n <= s[1]);
          s += 2;
        } else {
          found = found || lo == *n;
        }
      }
      if (*s != ']' || found == negate) return 0;
      p = s;
    } else {
      const char a = noCase ? static_cast<char>(tolower(*p)) : *p;
      const char b = noCase ? static_cast<char>(tolower(*n)) : *n;
      if (a != b) return 0;
    }
    ++p;
    ++n;
  }
}

TEST(FnmFilenameMatch, AgreesWithLiteralGrammarOnRandomInputs) {
  const char patternChars[] = "ab/*?[]!-A";
  const char nameChars[] = "ab/-]![A";
  uint32_t seed = 2024;
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % bound;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string pattern, name;
    for (uint32_t i = next(9); i > 0; --i) pattern += patternChars[next(sizeof patternChars - 1)];
    for (uint32_t i = next(9); i > 0; --i) name += nameChars[next(sizeof nameChars - 1)];
    for (int flags = 0; flags < 16; ++flags)
      ASSERT_EQ(FnmFilenameMatch(pattern.c_str(), name.c_str(), flags),
                ReferenceMatch(pattern.c_str(), name.c_str(), flags))
          << "pattern \"" << pattern << "\" name \"" << name << "\" flags " << flags;
  }
}

TEST(FnmFilenameMatch, ManyStarsStayPolynomial) {
  // With backtracking into every '*' these would need about n^8 steps and never finish.
  const std::string as(20000, 'a');
  EXPECT_EQ(FnmFilenameMatch("*a*a*a*a*a*a*a*a*b", as.c_str(), 0), 0);
  EXPECT_EQ(FnmFilenameMatch("*a*a*a*a*a*a*a*a*b", as.c_str(), P), 0);
  EXPECT_EQ(FnmFilenameMatch("*a*a*a*a*a*a*a*a*?", as.c_str(), I), 1);
  EXPECT_EQ(FnmFilenameMatch("*?*?*?*?*?*?*?*?*[b]", as.c_str(), 0), 0);
  EXPECT_EQ(FnmFilenameMatch("*a*a*a*a*a*a*a*a*b", (as + "b").c_str(), 0), 1);

  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "aaaa/";
  deep += "aaab";
  std::string pattern;
  for (int i = 0; i < 2000; ++i) pattern += "*a*a/";
  EXPECT_EQ(FnmFilenameMatch((pattern + "*a*a*c").c_str(), deep.c_str(), P), 0);
  EXPECT_EQ(FnmFilenameMatch((pattern + "*a*a*b").c_str(), deep.c_str(), P), 1);
}

// Multibyte characters in a UTF-8 locale.
class FnmUtf8 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = setlocale(LC_CTYPE, nullptr);
    saved_ = old ? old : "C";
    if (!setlocale(LC_CTYPE, "C.UTF-8") && !setlocale(LC_CTYPE, "C.utf8"))
      GTEST_SKIP() << "no UTF-8 locale";
  }
  void TearDown() override { setlocale(LC_CTYPE, saved_.c_str()); }
  std::string saved_;
};

TEST_F(FnmUtf8, CountsCharactersNotBytes) {
  const MatchCase cases[] = {
      {"?", "\xC3\xA9", 0, 1},  // é is one character
      {"??", "\xC3\xA9", 0, 0},
      {"a?c",
       "a\xE2\x82\xAC"
       "c",
       P, 1},  // € is one character
      {"*\xC3\xA9", "ab\xC3\xA9", 0, 1},
      {"[\xC3\xA9]x", "\xC3\xA9x", 0, 1},
      {"[!\xC3\xA9]x", "\xC3\xA9x", 0, 0},
      {"[!a]", "\xC3\xA9", 0, 1},
      {"\xC3\x89"
       "cole",
       "\xC3\xA9"
       "cole",
       0, 0},  // É / é
      {"\xC3\x89"
       "cole",
       "\xC3\xA9"
       "cole",
       I, 1},
      {"\xC3\x89*", "\xC3\xA9t\xC3\xA9", I, 1},
      {"\xFF", "\xFF", 0, 1},  // invalid bytes compare as bytes
      {"\xFF", "\xFF", I, 0},  // but never match without case
  };
  ExpectCases(cases, std::size(cases));
}

// In a double-byte locale the second byte of a character may be ']'; it is part of the
// character, never the end of a set.
TEST(FnmDoubleByte, SecondBytesAreNotSyntax) {
  const char* old = setlocale(LC_CTYPE, nullptr);
  const std::string saved = old ? old : "C";
  if (!setlocale(LC_CTYPE, "zh_TW.BIG5") && !setlocale(LC_CTYPE, "zh_TW.big5"))
    GTEST_SKIP() << "no Big5 locale installed";
  const MatchCase cases[] = {
      {"[\xA5\x5D]", "\xA5\x5D", 0, 1},  // 0xA5 0x5D is one character
      {"[\xA5\x5D]", "]", 0, 0},
      {"?", "\xA5\x5D", 0, 1},
      {"*[\xA5\x5D]x", "ab\xA5\x5Dx", 0, 1},
  };
  ExpectCases(cases, std::size(cases));
  setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
