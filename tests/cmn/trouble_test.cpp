// Troubleshooting index: loading from catalogue set 253, look-ups, message references.
#include "cmn/trouble.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "cmn/cat/nlscat.h"
#include "cmn/cmndirs.h"
#include "cmn/safemem.h"
#include "testutil.h"

namespace {

struct CatEntry {
  uint32_t set;
  uint32_t number;
  std::string text;
};

// A catalogue file in the installed format; entries in set and number order.
std::string CatalogueFile(const std::vector<CatEntry>& entries) {
  // Builds the catalogue bytes as three little-endian header words (magic, entry count, 0), then
  // one (set, number, text offset) triple per entry, then the NUL-terminated texts; for texts "a"
  // and "bc" the offsets are 0 and 2, counted from the start of the string area.
  std::string out;
  // Writes v least significant byte first, so the layout does not depend on the host byte order.
  auto word = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string strings;
  word(NLS_CAT_MAGIC);
  word(static_cast<uint32_t>(entries.size()));
  word(0);
  for (const CatEntry& e : entries) {
    word(e.set);
    word(e.number);
    word(static_cast<uint32_t>(strings.size()));
    strings += e.text;
    strings.push_back('\0');
  }
  return out + strings;
}

// The index as the catalogue compiler writes it ("\t" escaped), ended by a bad entry.
const std::vector<CatEntry> kIndex = {
    {12, 1024, "Out of memory"}, {253, 1, "12:1024,\\t1 ,\\t2"}, {253, 2, "81:100,\\t3 ,\\t0"},
    {253, 3, "12:5,\\t0 ,\\t0"}, {253, 4, "84:7,\\t-1 ,\\t5"},   {253, 5, "84:8,\t6,7"},
    {253, 6, "84:9, 6"},         {253, 7, "99:1,\\t1 ,\\t1"},    {254, 1, "Description"},
};

// A fresh installation tree with its own catalogue; the index is reloaded from it.
class Trouble : public ::testing::Test {
 protected:
  // The file is written before the catalogue is reopened, and TrbExit drops the loaded index so
  // the next look-up reads the new catalogue rather than the old rows.
  void Install(const std::vector<CatEntry>& entries) {
    vexa_test::WriteFile(tmp_ / "opt/vexa/lib/nls/C/vexa.cat", CatalogueFile(entries));
    TrbExit();
    NlsCloseCatalog();
    ASSERT_EQ(NlsOpenCatalog(), 0);
  }
  // The environment guards are set before CmnResetDirs runs, so the temporary tree is used as the
  // installation root; TearDown releases them in reverse order.
  void SetUp() override {
    root_.emplace("KZ2_INSTALLROOT", tmp_.path().c_str());
    lang_.emplace("LANG", "C");
    lcAll_.emplace("LC_ALL", nullptr);
    lcMessages_.emplace("LC_MESSAGES", nullptr);
    CmnResetDirs();
    Install(kIndex);
  }
  // The index and catalogue are released while the temporary root is still in place, before the
  // guards restore the environment.
  void TearDown() override {
    TrbExit();
    NlsCloseCatalog();
    lcMessages_.reset();
    lcAll_.reset();
    lang_.reset();
    root_.reset();
    CmnResetDirs();
  }
  vexa_test::TempDir tmp_;
  std::optional<vexa_test::EnvGuard> root_, lang_, lcAll_, lcMessages_;
};

// Each case gives the index row found (1-based, 0 for none) and the description and action
// numbers; for 253:4 the text "84:7,\t-1 ,\t5" gives row 4, description -1 and action 5. A miss
// writes -1 to both outputs, which is why they start at -7. A row with 0 for both texts is found
// but not extended.
TEST_F(Trouble, LooksMessagesUpInTheIndex) {
  const struct {
    int set, number;
    int row, description, action, extended;
  } cases[] = {
      {12, 1024, 1, 1, 2, 1},   {81, 100, 2, 3, 0, 1},
      {12, 5, 3, 0, 0, 0},    // indexed without texts
      {84, 7, 4, -1, 5, 1},   // an action only
      {84, 8, 5, 6, 7, 1},    // blanks and tabs as written
      {84, 9, 0, -1, -1, 0},  // three numbers: the index ends here
      {99, 1, 0, -1, -1, 0},  // after the end
      {12, 1025, 0, -1, -1, 0},
  };
  for (const auto& c : cases) {
    int description = -7;
    int action = -7;
    EXPECT_EQ(TrbGetExtendedInfo(c.set, c.number, &description, &action), c.row)
        << c.set << ":" << c.number;
    EXPECT_EQ(description, c.description) << c.set << ":" << c.number;
    EXPECT_EQ(action, c.action) << c.set << ":" << c.number;
    EXPECT_EQ(TrbHasDescription(c.set, c.number), c.description);
    EXPECT_EQ(TrbHasAction(c.set, c.number), c.action);
    EXPECT_EQ(TrbIsExtendedMessage(c.set, c.number), c.extended) << c.set << ":" << c.number;
  }
  // Null output pointers are accepted; only the row is returned.
  EXPECT_EQ(TrbGetExtendedInfo(81, 100, nullptr, nullptr), 2);
}

// The second TrbInit must not reload or duplicate rows. Install calls TrbExit, so the replacement
// catalogue's single row becomes row 1, and 12:1024 is no longer indexed.
TEST_F(Trouble, InitTwiceKeepsTheLoadedIndexAndExitReleasesIt) {
  TrbInit();
  TrbInit();
  EXPECT_EQ(TrbGetExtendedInfo(81, 100, nullptr, nullptr), 2);
  // A new catalogue is read only after the index was released.
  Install({{253, 1, "81:100,\\t3 ,\\t4"}});
  EXPECT_EQ(TrbGetExtendedInfo(81, 100, nullptr, nullptr), 1);
  EXPECT_EQ(TrbHasAction(81, 100), 4);
  EXPECT_EQ(TrbGetExtendedInfo(12, 1024, nullptr, nullptr), 0);
}

// With no set 253 in the catalogue, every look-up misses: row 0 and -1 for the texts.
TEST_F(Trouble, CatalogueWithoutTheIndexSetGivesAnEmptyIndex) {
  Install({{12, 1024, "Out of memory"}, {254, 1, "Description"}});
  int description = 0;
  int action = 0;
  EXPECT_EQ(TrbGetExtendedInfo(12, 1024, &description, &action), 0);
  EXPECT_EQ(TrbIsExtendedMessage(12, 1024), 0);
  EXPECT_EQ(TrbHasDescription(12, 1024), -1);
}

// 1100 rows, where row n indexes 80:n, so rows past 512 and 1024 must all be kept in order after
// the index grows.
TEST_F(Trouble, IndexGrowsBeyondOneStep) {
  std::vector<CatEntry> entries;
  for (uint32_t n = 1; n <= 1100; ++n)
    entries.push_back({253, n, "80:" + std::to_string(n) + ",\\t" + std::to_string(n) + " ,\\t1"});
  Install(entries);
  EXPECT_EQ(TrbGetExtendedInfo(80, 1, nullptr, nullptr), 1);
  EXPECT_EQ(TrbGetExtendedInfo(80, 513, nullptr, nullptr), 513);
  EXPECT_EQ(TrbGetExtendedInfo(80, 1100, nullptr, nullptr), 1100);
  EXPECT_EQ(TrbHasDescription(80, 1025), 1025);
  EXPECT_EQ(TrbGetExtendedInfo(80, 1101, nullptr, nullptr), 0);
}

// The unparseable second row stops loading, so only rows before it are indexed and 81:100, though
// well formed, is not found.
TEST_F(Trouble, NumbersBeyond32BitsEndTheIndex) {
  Install({{253, 1, "12:1024,\\t1 ,\\t2"},
           {253, 2, "12:99999999999,\\t1 ,\\t2"},
           {253, 3, "81:100,\\t3 ,\\t0"}});
  EXPECT_EQ(TrbGetExtendedInfo(12, 1024, nullptr, nullptr), 1);
  EXPECT_EQ(TrbGetExtendedInfo(81, 100, nullptr, nullptr), 0);
}

// Every '[' in the text becomes 'X', whether or not it starts a reference. A reference counts only
// if its closing ']' follows the number directly and it names an extended message, so [12:5] is
// skipped. A leading blank is kept in the copy, and duplicates are listed each time. The list ends
// with a null entry; each string and the list itself are freed with safe_free.
TEST_F(Trouble, FindsReferencesToExtendedMessages) {
  const struct {
    std::string text;
    std::string after;
    std::vector<std::string> found;
  } cases[] = {
      {"see [12:5] and [81:100].", "see X12:5] and X81:100].", {"81:100"}},
      {"[81:100a] [81:100 ] [81:100", "X81:100a] X81:100 ] X81:100", {}},
      {"[ 81:100][12:1024]", "X 81:100]X12:1024]", {" 81:100", "12:1024"}},
      {"[[81:100]]", "XX81:100]]", {"81:100"}},
      {"[81:100] again [81:100]", "X81:100] again X81:100]", {"81:100", "81:100"}},
      {"[99:1] [x] [] [:] [1:]", "X99:1] Xx] X] X:] X1:]", {}},
      {"no references", "no references", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    char** list = nullptr;
    const int count = TrbParseNext(text.data(), &list);
    EXPECT_EQ(text, c.after);
    ASSERT_NE(list, nullptr) << c.text;
    ASSERT_EQ(count, static_cast<int>(c.found.size())) << c.text;
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(std::string(list[i]), c.found[i]) << c.text;
      safe_free(list[i], "trouble_test", __LINE__);
    }
    EXPECT_EQ(list[count], nullptr);
    safe_free(list, "trouble_test", __LINE__);
  }
  // The list pointer starts non-null so the test can see that a null text resets it to nullptr.
  char** list = reinterpret_cast<char**>(&list);
  EXPECT_EQ(TrbParseNext(nullptr, &list), 0);
  EXPECT_EQ(list, nullptr);
}

}  // namespace
