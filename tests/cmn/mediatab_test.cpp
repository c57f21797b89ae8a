// Media-class, device-policy and integration tables and their look-ups.
#include "cmn/mediatab.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>

#include "cmn/globopt.h"

namespace {

// Returns the index of the first mediaClasses row whose classNo is MM_CLASS_UNKNOWN. The scan has
// no bound, so the table must contain such a row. The tests use this index as the highest one
// MmFindClass may return and as the row that class numbers without an entry map to.
int UnknownClassIndex() {
  int i = 0;
  while (mediaClasses[i].classNo != MM_CLASS_UNKNOWN) ++i;
  return i;
}

// Restores the process-wide options these look-ups read.
class MediaTab : public ::testing::Test {
 protected:
  // Saves the fair-limit option and the cleaning-tape barcode prefix before a test changes them.
  // The prefix is copied as its whole fixed-size buffer rather than as a string, so TearDown
  // restores every byte.
  void SetUp() override {
    fairLimit_ = glMmFairLimit;
    memcpy(prefix_, glClnTapeBCPrefix, sizeof prefix_);
  }
  // Puts both process-wide values back, so later tests in the same process see the values they had
  // before this one ran.
  void TearDown() override {
    glMmFairLimit = fairLimit_;
    memcpy(glClnTapeBCPrefix, prefix_, sizeof prefix_);
  }
  int32_t fairLimit_ = 0;
  char prefix_[GLOBOPT_TEXT_SIZE] = {};
};

// Class numbers paired with their table names. Numbers without a row of their own (15, 21, 0, -1)
// must all give the UNKNOWN row, never a negative index. The last check pins 15 to exactly that
// row's index.
TEST_F(MediaTab, FindClassGivesRowOrTheUnknownRow) {
  const struct {
    int classNo;
    const char* name;
  } cases[] = {
      {1, "DDS"},      {18, "SAIT"},    {22, "T10000"}, {20, "Quarn"},
      {15, "UNKNOWN"}, {21, "UNKNOWN"}, {0, "UNKNOWN"}, {-1, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    const int i = MmFindClass(c.classNo);
    ASSERT_GE(i, 0) << c.classNo;
    ASSERT_LE(i, UnknownClassIndex()) << c.classNo;
    EXPECT_STREQ(mediaClasses[i].name, c.name) << c.classNo;
  }
  EXPECT_EQ(MmFindClass(15), UnknownClassIndex());
}

// Reads the row found for class 13 field by field; the expected ageLimit is a count of seconds.
// The row at the end of the table is marked not visible.
TEST_F(MediaTab, ClassLimitsAreKeptInSeconds) {
  const MmMediaClass& lto = mediaClasses[MmFindClass(13)];
  EXPECT_EQ(lto.ageLimit, 93312000);
  EXPECT_EQ(lto.overwriteLimit, 250);
  EXPECT_EQ(lto.defaultSize, 104857600u);
  EXPECT_EQ(lto.concurrency, 4);
  const MmMediaClass& unknown = mediaClasses[UnknownClassIndex()];
  EXPECT_EQ(unknown.visible, 0);
}

// From the cases, state 0 means an error flag or a reached limit, 1 means the fair fraction of
// either limit is reached, and 2 means below it. With fair 80 and an overwrite limit of 100, 80
// overwrites give 1 and 79 give 2. With an age limit of three years, an age of 8/10 of that gives
// 1, and one second less gives 2. Limits of 0 turn wear off, but the error flag still gives 0.
TEST_F(MediaTab, MediumStateFollowsLimitsAndFairFraction) {
  const time_t now = 1700000000;
  // Built from MM_MONTH_SECONDS, so the age cases follow whatever month length the header defines.
  const int32_t year = 12 * MM_MONTH_SECONDS;
  const struct {
    int fair;
    int error;
    time_t age;
    int32_t overwrites, ageLimit, overwriteLimit;
    int state;
  } cases[] = {
      {80, 0, 0, 80, 3 * year, 100, 1},        // at the fair fraction of the overwrites
      {80, 0, 0, 100, 3 * year, 100, 0},       // at the overwrite limit
      {80, 0, 0, 79, 3 * year, 100, 2},        // young and below the fraction
      {80, 1, 0, 0, 3 * year, 100, 0},         // error flag
      {80, 0, 3 * year, 0, 3 * year, 100, 0},  // age limit reached
      {80, 0, 3 * year - 1, 0, 3 * year, 100, 1},
      {80, 0, (3 * year) * 8 / 10, 0, 3 * year, 100, 1},
      {80, 0, (3 * year) * 8 / 10 - 1, 0, 3 * year, 100, 2},
      {50, 0, 0, 50, 3 * year, 100, 1},  // the fair limit is an option
      {50, 0, 0, 49, 3 * year, 100, 2},
      {80, 0, 30 * year, 1000, 0, 0, 2},  // a class without limits never wears out
      {80, 1, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Set for each case because MmMediumState takes the fraction from this global rather than from
    // an argument; the fixture restores it.
    glMmFairLimit = c.fair;
    // The last-write time is passed as now minus the case's age, so an age of 0 means written at
    // this moment.
    EXPECT_EQ(MmMediumState(now, c.error, now - c.age, c.overwrites, c.ageLimit, c.overwriteLimit),
              c.state)
        << "fair=" << c.fair << " age=" << c.age << " overwrites=" << c.overwrites;
  }
}

// From the cases, a format with a leading dash is looked up by exact spelling: "-CPIO" falls to 7,
// like "-other", while "-cpio" gives 3. "tar" without a dash gives 1; a null or empty format gives
// 0. With the prefix "CLN", a label starting with it gives 10 whatever the format. A label that
// only contains it, or a null label, falls back to the format.
TEST_F(MediaTab, CartridgeTypeFromFormatAndCleaningPrefix) {
  const struct {
    const char* prefix;
    const char* format;
    const char* label;
    int type;
  } cases[] = {
      {"", "-cpio", "ABC", 3},
      {"", nullptr, "ABC", 0},
      {"", "", "ABC", 0},
      {"", "tar", "ABC", 1},
      {"", "-tar", "ABC", 2},
      {"", "-VexaStorage", "ABC", 4},
      {"", "-FileSystem", "ABC", 5},
      {"", "-Torvane I", "ABC", 6},
      {"", "-ansi", "ABC", 8},
      {"", "-fbackup", "ABC", 9},
      {"", "-Cleaning Tape", "ABC", 10},
      {"", "-UNKNOWN", "ABC", 12},
      {"", "-foreign application", "ABC", 13},
      {"", "-CPIO", "ABC", 7},
      {"", "-other", "ABC", 7},
      {"CLN", "-cpio", "CLN042", 10},
      {"CLN", "", "CLN042", 10},
      {"CLN", "-cpio", "XCLN042", 3},
      {"CLN", "-cpio", nullptr, 3},
  };
  for (const auto& c : cases) {
    // Bounded by the global's size. An empty prefix makes no label a cleaning tape, as the rows
    // with "ABC" and "-cpio" expect 3 rather than 10.
    snprintf(glClnTapeBCPrefix, sizeof glClnTapeBCPrefix, "%s", c.prefix);
    EXPECT_EQ(MmGetCartType(c.format, c.label), c.type)
        << "format=" << (c.format ? c.format : "<null>") << " prefix=" << c.prefix;
  }
}

// The table ends with a row numbered -1. A number that is not found yields that row's text. Text
// look-up ignores case ("tWO" gives 2). Because the sentinel is -1, finding "Unknown" and finding
// nothing return the same value. A null text or a null table also give -1.
TEST(UnRwTable, LooksUpNumbersAndTexts) {
  static const UnRwTableEntry table[] = {{1, "One"}, {2, "Two"}, {7, nullptr}, {-1, "Unknown"}};
  EXPECT_STREQ(GetUnRwTableStr(table, 2), "Two");
  EXPECT_STREQ(GetUnRwTableStr(table, 9), "Unknown");
  EXPECT_EQ(GetUnRwTableStr(nullptr, 1), nullptr);
  EXPECT_EQ(GetUnRwTable(table, "tWO"), 2);
  EXPECT_EQ(GetUnRwTable(table, "Unknown"), -1);
  EXPECT_EQ(GetUnRwTable(table, "Three"), -1);
  EXPECT_EQ(GetUnRwTable(table, nullptr), -1);
  EXPECT_EQ(GetUnRwTable(nullptr, "One"), -1);
}

// Names match whole and ignore case, so a shorter leading part of a name finds nothing; empty and
// null names give null. The array ends with a row whose name is null at index 21. CmnGetIntegTypes
// returns cmnSuppKZ2Integ itself, not a copy.
TEST(Integrations, FindsRowsByNameIgnoringCase) {
  const CmnIntegType* const oracle = CmnGetIntegType("oRACLE8");
  ASSERT_NE(oracle, nullptr);
  EXPECT_STREQ(oracle->name, "Oracle8");
  EXPECT_STREQ(oracle->dataListDir, "barlists/oracle8");
  EXPECT_STREQ(oracle->scheduleDir, "barschedules/oracle8");
  EXPECT_STREQ(oracle->templateDir, "dltemplates/lists/oracle8");
  EXPECT_STREQ(oracle->templateScheduleDir, "dltemplates/schedules/oracle8");
  EXPECT_EQ(oracle->copyListType, -1);
  EXPECT_EQ(CmnGetIntegType(""), nullptr);
  EXPECT_EQ(CmnGetIntegType(nullptr), nullptr);
  EXPECT_EQ(CmnGetIntegType("Oracle"), nullptr);
  EXPECT_EQ(CmnGetIntegType("postbkp_verification"), &CmnGetIntegTypes()[20]);
  EXPECT_EQ(CmnGetIntegTypes()[21].name, nullptr);
  EXPECT_EQ(CmnGetIntegTypes(), cmnSuppKZ2Integ);
}

// Walks rows until the null-named end row. Of the six item-type fields, -1 marks one a row does
// not use. Every other value may occur only once across the whole table.
TEST(Integrations, ItemTypesAreDistinct) {
  // A central-host item type names one kind of one integration.
  std::set<int32_t> seen;
  for (const CmnIntegType* row = CmnGetIntegTypes(); row->name; ++row) {
    for (int32_t type : {row->dataListType, row->copyListType, row->consListType, row->scheduleType,
                         row->templateType, row->templateScheduleType}) {
      if (type != -1) {
        EXPECT_TRUE(seen.insert(type).second) << row->name << " " << type;
      }
    }
  }
}

// The stored name can differ from the query in case and in its leading dash, in either direction.
// A null row searches all integrations. A name known to other rows but not to the given one
// ("trans" for the first row) gives null, as do unknown, empty and null names.
TEST(Integrations, BackupTypeMatchIgnoresCaseAndLeadingDash) {
  const CmnIntegType* const oracle = CmnGetIntegType("Oracle8");
  const CmnIntegType* const mssql = CmnGetIntegType("MSSQL");
  const CmnIntegType* const lotus = CmnGetIntegType("Lotus");
  const CmnIntegType* const db2 = CmnGetIntegType("DB2");
  const struct {
    const CmnIntegType* row;
    const char* name;
    const char* found;  // null: none
    int id;
  } cases[] = {
      {nullptr, "incr1", "-incr1", 1},
      {nullptr, "-INCR4", "-incr4", 4},
      {mssql, "-trans", "trans", 18},
      {mssql, "DIFF", "diff", 13},
      {lotus, "incremental", "-INCREMENTAL", 10},
      {db2, "delta", "-delta", 26},
      {oracle, "trans", nullptr, 0},
      {nullptr, "nosuch", nullptr, 0},
      {nullptr, "", nullptr, 0},
      {nullptr, nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    const CmnIntegBackupType* const t = CmnGetIntegBackupType(c.row, c.name);
    if (!c.found) {
      EXPECT_EQ(t, nullptr) << (c.name ? c.name : "<null>");
      continue;
    }
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_STREQ(t->name, c.found);
    EXPECT_EQ(t->backupType, c.id);
  }
  // Without a row the first integration that knows the name answers: Oracle8 for "incr1".
  EXPECT_EQ(CmnGetIntegBackupType(nullptr, "incr1"), CmnGetIntegBackupType(oracle, "incr1"));
}

// Reverse look-up by id returns the stored spelling, dash included. An id the row does not list
// gives null. Unlike the name look-up, a null row also gives null here rather than searching all
// rows.
TEST(Integrations, BackupTypeNameById) {
  const CmnIntegType* const db2 = CmnGetIntegType("DB2");
  EXPECT_STREQ(CmnGetIntegBackupTypeStr(db2, 26), "-delta");
  EXPECT_STREQ(CmnGetIntegBackupTypeStr(CmnGetIntegType("MSSQL"), 18), "trans");
  EXPECT_EQ(CmnGetIntegBackupTypeStr(db2, 18), nullptr);
  EXPECT_EQ(CmnGetIntegBackupTypeStr(CmnGetIntegType("Stream"), 0), nullptr);
  EXPECT_EQ(CmnGetIntegBackupTypeStr(nullptr, 0), nullptr);
}

}  // namespace
