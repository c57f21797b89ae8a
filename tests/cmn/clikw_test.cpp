// Keyword matching of the agents' options: abbreviations down to the mandatory part,
// the "no_" form, ambiguity, and the search of an argument vector for one option.
#include "cmn/clikw.h"

#include <gtest/gtest.h>

namespace {

TEST(CliKwMatch, AbbreviationRules) {
  const struct {
    const char* word;
    const char* pattern;
    int expected;
  } cases[] = {
      {"ve", "ver[sion", 0},  // shorter than the mandatory part
      {"ver", "ver[sion", 1},
      {"versio", "ver[sion", 1},
      {"VERSION", "ver[sion", 1},   // upper case compares as lower case
      {"versions", "ver[sion", 0},  // longer than the keyword
      {"verx", "ver[sion", 0},
      {"trees", "trees", 1},
      {"tree", "trees", 0},  // no '[': the whole keyword is mandatory
      {"", "trees", 0},
      {"", "[all", 1},
      {"host:abc", "host:", 1},  // a shared ':' ends the comparison
      {"Ho:x", "ho[st:", 0},
      {"host:x", "ho[st:", 1},
      {"hostx:", "host:", 0},
      {"a:b", "a:c", 0},  // after ':' the pattern must be done or optional
      {"a:b", "a:[c", 1},
      {nullptr, "x", 0},
      {"x", nullptr, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CliKwMatch(c.word, c.pattern), c.expected)
        << (c.word ? c.word : "(null)") << " / " << (c.pattern ? c.pattern : "(null)");
}

enum { kVersion = 1, kEnhIncr = 2, kTrees = 3, kTreeWalk = 4, kCompress = 5, kNoWord = 6 };

const CliKeyword kTable[] = {
    {kVersion, "ver[sion", 0},
    {kEnhIncr, "enhincr", CLI_KW_NEGATABLE},
    {kEnhIncr, "enh_incr", CLI_KW_NEGATABLE},
    {kTrees, "tr[ees", 0},
    {kTreeWalk, "tree[walk", 0},
    {kCompress, "comp[ress", CLI_KW_NEGATABLE},
    {kNoWord, "no_", 0},
};
constexpr int kRows = static_cast<int>(std::size(kTable));

TEST(CliKwLookup, FindsIdsNegationAndAmbiguity) {
  const struct {
    const char* word;
    int id;
    int negated;
  } cases[] = {
      {"version", kVersion, 0},
      {"enhincr", kEnhIncr, 0},  // matches only the first of the two spellings
      {"enh_incr", kEnhIncr, 0},
      {"tree", -2, 0},  // abbreviates "trees" and "treewalk"
      {"tre", kTrees, 0},
      {"treew", kTreeWalk, 0},
      {"no_compress", kCompress, 1},
      {"NO_comp", kCompress, 1},
      {"No_enhincr", kEnhIncr, 1},
      {"no_version", -1, 1},  // not negatable
      {"no_", kNoWord, 0},    // nothing after the prefix: the word itself
      {"nocompress", -1, 0},
      {"bogus", -1, 0},
      {"", -1, 0},
  };
  for (const auto& c : cases) {
    int negated = -7;
    EXPECT_EQ(CliKwLookup(c.word, kTable, kRows, &negated), c.id) << c.word;
    EXPECT_EQ(negated, c.negated) << c.word;
  }
  EXPECT_EQ(CliKwLookup("version", kTable, kRows, nullptr), kVersion);
  EXPECT_EQ(CliKwLookup(nullptr, kTable, kRows, nullptr), -1);
  EXPECT_EQ(CliKwLookup("version", nullptr, kRows, nullptr), -1);
  EXPECT_EQ(CliKwLookup("version", kTable, 0, nullptr), -1);
}

TEST(CliFindID, FindsFirstOptionWithWantedId) {
  char* argv[] = {const_cast<char*>("-ver"),
                  const_cast<char*>("-trees"),
                  const_cast<char*>("/home"),
                  const_cast<char*>("-no_comp"),
                  const_cast<char*>("trees"),
                  const_cast<char*>("-compress"),
                  nullptr};
  const int argc = 6;
  const struct {
    int wanted;
    int index;
    int negated;
  } cases[] = {
      {kVersion, 0, 0},                       // index 0 counts
      {kTrees, 1, 0},     {kCompress, 3, 1},  // the first one, negated
      {kTreeWalk, -1, 0}, {-1, -1, 0},        // the look-up's failure values are never "found"
      {-2, -1, 0},
  };
  for (const auto& c : cases) {
    int negated = -7;
    EXPECT_EQ(CliFindID(argc, argv, kTable, kRows, c.wanted, &negated), c.index) << c.wanted;
    EXPECT_EQ(negated, c.negated) << c.wanted;
  }
  EXPECT_EQ(CliFindID(0, argv, kTable, kRows, kVersion, nullptr), -1);
  EXPECT_EQ(CliFindID(argc, nullptr, kTable, kRows, kVersion, nullptr), -1);
}

}  // namespace
