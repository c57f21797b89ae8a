// Product identity: version texts within their bounds, dotted-version comparison, the
// compatibility check and the platform table.
#include "cmn/version.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/str.h"
#include "marque/marque.h"

CMN_SOURCE_ID("tests/cmn/version_test.cpp");

namespace {

// Only the sign of VersionCmp is checked. Components compare as texts, so "10" sorts before "9". A
// version that runs out of components first compares greater: "1.0" against "1.0.1" gives 1, and
// "" against "1" gives 1. A null version compares equal to "".
TEST(VersionCmp, ComparesComponentsAsTexts) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"1.10", "1.9", -1},   // "10" < "9" as texts
      {"1.0", "1.0.1", 1},   // a runs out first
      {"1.0.1", "1.0", -1},  // b runs out first
      {"", "", 0},
      {nullptr, "", 0},
      {"", "1", 1},
      {"A.01.00", "A.01.00", 0},
      {"A.01.00", "A.02.00", -1},
      {"B.01.00", "A.09.99", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.a ? c.a : "null") << " vs " << c.b);
    const int r = VersionCmp(c.a, c.b);
    // (r > 0) - (r < 0) turns any result into -1, 0 or 1. For example, r = 7 gives 1 - 0 = 1, and
    // r = -3 gives 0 - 1 = -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

// A peer passes only when its text starts with this agent's own product name and its version is at
// least A.01.00. A.00.90 and A.00.50 are refused, as is another product name. The second check
// differs only for the "BMA" row with a bare version, which it accepts.
TEST(Compatibility, NeedsEqualPrefixesAndTheMinimumVersion) {
  struct Case {
    const char* peerComponent;
    const char* peerVersion;
    int compatible;
    int amsCompatible;
  };
  const Case cases[] = {
      {"CS", "Vexa Client Agents A.01.00", 1, 1},
      {"CS", "Vexa Client Agents A.02.10", 1, 1},
      {"CS", "Vexa Client Agents A.00.90", 0, 0},
      {"CS", "Other Product A.01.00", 0, 0},
      {"BMA", "Vexa Client Agents A.01.00", 1, 1},
      {"BMA", "A.01.00", 0, 1},  // a bare peer version
      {"BMA", "A.00.50", 0, 0},
      {"BMA", "", 0, 0},
  };
  // The agent's own text has the same "<name> <version>" form that the peer versions in the table
  // use.
  const std::string own = std::string(productID.productName) + " " + productID.productVersion;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.peerComponent << " " << c.peerVersion);
    EXPECT_EQ(IsCompatible("DA", own.c_str(), c.peerComponent, c.peerVersion), c.compatible);
    EXPECT_EQ(IsAmsCompatible("DA", own.c_str(), c.peerComponent, c.peerVersion), c.amsCompatible);
  }
  // With version checking switched off, both checks accept a foreign product and an empty version.
  // The flag is set back to 1 afterwards so that the following tests run with checking on.
  glCheckVersions = 0;
  EXPECT_EQ(IsCompatible("DA", own.c_str(), "CS", "Other Product Z.00.00"), 1);
  EXPECT_EQ(IsAmsCompatible("DA", own.c_str(), "BMA", ""), 1);
  glCheckVersions = 1;
}

TEST(VersionText, ShortFormIsProductNameAndVersionOrEmptyWhenTooSmall) {
  const std::string expected = std::string(productID.productName) + " " + productID.productVersion;
  EXPECT_EQ(std::string(productID.productName), "Vexa Client Agents");
  // A size one byte below this threshold gives empty text, and the threshold itself gives the
  // whole text. The short form is never cut part way.
  const size_t threshold = strlen(productID.productName) + strlen(productID.productVersion) + 6;
  char buffer[256];
  struct Case {
    size_t size;
    std::string text;
  };
  const Case cases[] = {
      {5, ""}, {threshold - 1, ""}, {threshold, expected}, {sizeof buffer, expected}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Filling with '#' first makes any missing terminator or stray byte show up in the string
    // comparison.
    memset(buffer, '#', sizeof buffer);
    // The function returns the buffer it was given.
    EXPECT_EQ(MakeShortVersionString(c.size, buffer), buffer);
    EXPECT_EQ(std::string(buffer), c.text);
  }
}

TEST(VersionText, LongFormNamesBrandProgramAndBuild) {
  // The surrounding spaces are dropped, as the expected "volbackup" in the head shows.
  CmnSetProgname("  volbackup ");
  char buffer[256];
  MakeVersionString(sizeof buffer, buffer);
  const std::string text = buffer;
  // The head is built from the same brand texts and build id that the library reads, so only the
  // layout and order are checked here.
  const std::string head = std::string(GetBrandString(4)) + " " + GetBrandString(95) +
                           ": volbackup, internal build " + bldNoStr + ", built on ";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  // The build date, fixed at build time, in the library's date form 5.
  EXPECT_GT(bldDate, 0);
  char date[128];
  // The text after the head must equal the formatted build date exactly, so nothing may follow the
  // date.
  ASSERT_GT(StrFromTimeEx(date, sizeof date, 5, bldDate), 0);
  EXPECT_EQ(text.substr(head.size()), date);
  // Twenty bytes cannot hold the long form, which gives an empty text rather than a truncated one.
  MakeVersionString(20, buffer);
  EXPECT_STREQ(buffer, "");
}

TEST(VersionText, LongFormNeverWritesPastItsSize) {
  // The documented size test leaves out the build id: a long one must be cut, not overrun.
  char savedBuild[sizeof bldNoStr];
  // The build id is saved and put back before any expectation runs, so a failure cannot leave the
  // global filled with 'B's for later tests.
  memcpy(savedBuild, bldNoStr, sizeof savedBuild);
  memset(bldNoStr, 'B', sizeof bldNoStr - 1);
  bldNoStr[sizeof bldNoStr - 1] = '\0';
  CmnSetProgname("p");
  char buffer[512];
  memset(buffer, '#', sizeof buffer);
  const size_t size = 200;
  MakeVersionString(size, buffer);
  memcpy(bldNoStr, savedBuild, sizeof savedBuild);
  // The output is cut to exactly size - 1 characters plus the terminator.
  EXPECT_EQ(strlen(buffer), size - 1);
  // Every byte from index size onward must still be '#', so nothing was written past the given
  // size.
  for (size_t i = size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << i;
}

TEST(Brand, GivesNameAndReleaseAndEmptyTextsOtherwise) {
  // The release brand equals the product version. Id 0 and a negative id both give an empty text
  // rather than a failure.
  EXPECT_STRNE(GetBrandString(MARQUE_BRAND_NAME), "");
  EXPECT_STREQ(GetBrandString(MARQUE_BRAND_RELEASE), productID.productVersion);
  EXPECT_STREQ(GetBrandString(0), "");
  EXPECT_STREQ(GetBrandString(-7), "");
}

// Rows are tried in table order and the first match wins. "5.8.1" matches an earlier row's "5."
// prefix, so it maps to 6. An unlisted kernel version ("3.10"), a space in place of '-', an empty
// text and null all give -1.
TEST(Platform, DescriptionsMapToTheFirstMatchingRow) {
  struct Case {
    const char* description;
    int id;
  };
  const Case cases[] = {
      {"sun sparc solaris-5.8.1", 6},  // "5." of an earlier row wins over "5.8."
      {"gpl i686 linux-2.6", 3},      {"public x86_64 linux-2.6.32", 3},
      {"qw vt30 tarnos-10.20", 2},    {"qw vt30 tarnos-10.10", 1},
      {"qw vt40 tarnos-11.11", 18},   {"sgi mips irix-6.3", 16},
      {"ibm rs6000 aix-5.3", 23},     {"novell i386 netware-5.1", 51},
      {"microsoft x64 wNT-6.1", 100}, {"microsoft i386 w95-4.0", 110},
      {"sequent i386 DYNIX-4.4", 12}, {"additional VQ hostname-0.0", 200},
      {"gpl i686 linux-3.10", -1},    {"gpl i686 linux 2.6", -1},
      {"unknown text", -1},           {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(CvtStrToPlatformId(c.description), c.id);
  }
  EXPECT_EQ(CvtStrToPlatformId(nullptr), -1);
}

TEST(Platform, TableHasAllRowsAndOffsetsFindTheFirst) {
  int rows = 0;
  while (kz2Platforms[rows].vendor) ++rows;
  EXPECT_EQ(rows, 43);
  // PlatOff gives the index of the first row that carries the id. For example, id 6 first appears
  // at row 16, and id 200 is on the last row, 42.
  EXPECT_EQ(PlatOff(2), 0);
  EXPECT_EQ(PlatOff(6), 16);
  EXPECT_EQ(PlatOff(3), 21);
  EXPECT_EQ(PlatOff(200), 42);
  struct Case {
    int id;
    int type;
  };
  // Ids 100, 101 and 110 map to type 6, and ids 50 and 51 map to type 8. Every other id, including
  // the unknown 999, falls back to type 2.
  const Case cases[] = {{100, 6}, {101, 6}, {110, 6}, {50, 8}, {51, 8}, {3, 2}, {999, 2}};
  for (const Case& c : cases) EXPECT_EQ(CvtPlatformIdToObjectType(c.id), c.type) << c.id;
}

TEST(PlatformDeathTest, UnknownIdFailsAnAssertion) {
  // The "threadsafe" style re-runs the test binary in the child instead of forking the current
  // process state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern matches any output, so only the process ending is required.
  EXPECT_DEATH(PlatOff(4242), "");
}

}  // namespace
