// Cell global options: reading the options message into the process-wide settings.
#include "cmn/globopt.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmn/cmndirs.h"
#include "cmn/ctxreg.h"
#include "cmn/dbg.h"
#include "cmn/mediatab.h"
#include "cmn/nametext.h"
#include "cmn/version.h"
#include "testutil.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A text message: number and fields each ended by NUL, a blank before every field but
// the first, one more NUL at the end.
std::string Message(int number, const Fields& fields) {
  // The number goes in as decimal text and each key and value keeps its leading blank, so
  // Message(120, {{"A", "1"}}) gives the 11 bytes "120\0 A\0 1\0\0".
  std::string m = std::to_string(number);
  m.push_back('\0');
  for (const auto& [key, value] : fields) {
    m += " " + key;
    m.push_back('\0');
    m += " " + value;
    m.push_back('\0');
  }
  m.push_back('\0');
  return m;
}

// Keeps the process-wide options and tables as they were before each test.
class GlobOpt : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies rows up to and including the MM_CLASS_UNKNOWN row, which is the only thing that ends
    // the loop, so the table must hold that row; TearDown copies back exactly as many rows.
    for (int i = 0;; ++i) {
      classes_.push_back(mediaClasses[i]);
      if (mediaClasses[i].classNo == MM_CLASS_UNKNOWN) break;
    }
    // Same as above for the device policies, ending at and including the MM_POLICY_UNKNOWN row.
    for (int i = 0;; ++i) {
      policies_.push_back(devPolicies[i]);
      if (devPolicies[i].policy == MM_POLICY_UNKNOWN) break;
    }
    // The tables are saved before Reset, so TearDown puts back the tables as they were before the
    // test's first dispatch.
    Reset();
  }
  void TearDown() override {
    // Options go back to their defaults first; the saved rows are then copied over whatever MC_
    // and DP_ entries changed, so no test sees another's table edits.
    Reset();
    for (size_t i = 0; i < classes_.size(); ++i) mediaClasses[i] = classes_[i];
    for (size_t i = 0; i < policies_.size(); ++i) devPolicies[i] = policies_[i];
  }
  // Every option back to its default: a message without options.
  static void Reset() {
    // With no keywords, every option takes its default; for example, glMaxSessions becomes 200, as
    // the range cases expect after each Reset.
    std::string empty = Message(120, {});
    GlobalDispatch(empty.data(), empty.size());
  }
  // Number 120 is the only message number these tests see accepted; 121 is used as the message
  // that is refused.
  static int Dispatch(const Fields& fields, int number = 120) {
    std::string m = Message(number, fields);
    return GlobalDispatch(m.data(), m.size());
  }
  std::vector<MmMediaClass> classes_;
  std::vector<MmDevPolicy> policies_;
};

// OptGetInt returns how many times the keyword occurs, or -1, and writes the value only on
// success. Hexadecimal takes all 32 bits, so 0xFFFFFFFF becomes -1. Decimal must fit int32_t, so
// 2147483648 is refused. Blanks around the number are allowed, but a blank inside it is not.
TEST_F(GlobOpt, ReadsHexadecimalOrDecimalIntegers) {
  const struct {
    const char* value;
    int result;  // count, or -1
    int32_t expected;
  } cases[] = {
      {"42", 1, 42},
      {"-7", 1, -7},
      {"0x1F", 1, 31},
      {"0x7fffffff", 1, 2147483647},
      {"0xFFFFFFFF", 1, -1},
      {" 12 ", 1, 12},
      {"2147483647", 1, 2147483647},
      {"-2147483648", 1, INT32_MIN},
      {"2147483648", -1, 0},
      {"0x100000000", -1, 0},
      {"12abc", -1, 0},
      {"0x", -1, 0},
      {"0xG", -1, 0},
      {"", -1, 0},
      {"-", -1, 0},
      {"1 2", -1, 0},
  };
  // The key is written "Number" but looked up as "number", so each case also checks that keywords
  // match without case; 555 shows whether a failed read wrote anything.
  for (const auto& c : cases) {
    std::string m = Message(120, {{"Number", c.value}});
    int32_t value = 555;
    EXPECT_EQ(OptGetInt(m.data(), m.size(), "number", &value), c.result) << c.value;
    EXPECT_EQ(value, c.result == 1 ? c.expected : 555) << c.value;
  }
}

TEST_F(GlobOpt, CountsOccurrencesAndTakesTheLastValue) {
  std::string m = Message(120, {{"A", "1"}, {"B", "5"}, {"a", "2"}, {"A", "3"}});
  int32_t value = 0;
  // "A", "a" and "A" count as three occurrences, and the value comes from the last one, "3"; "B"
  // is ignored.
  EXPECT_EQ(OptGetInt(m.data(), m.size(), "A", &value), 3);
  EXPECT_EQ(value, 3);
  // An absent keyword gives 0 and leaves the value untouched.
  EXPECT_EQ(OptGetInt(m.data(), m.size(), "C", &value), 0);
  EXPECT_EQ(value, 3);
  // One bad value among them makes the keyword invalid.
  std::string bad = Message(120, {{"A", "1"}, {"A", "x"}, {"A", "3"}});
  EXPECT_EQ(OptGetInt(bad.data(), bad.size(), "A", &value), -1);
}

TEST_F(GlobOpt, RefusesOtherMessagesAndReadsOnlyWithinTheSize) {
  std::string other = Message(121, {{"A", "1"}});
  int32_t value = 0;
  EXPECT_EQ(OptGetInt(other.data(), other.size(), "A", &value), -1);
  // The same text cut before its end is not a message.
  std::string m = Message(120, {{"A", "1"}});
  // Size minus one drops the closing NUL, so the text is no longer a whole message.
  EXPECT_EQ(OptGetInt(m.data(), m.size() - 1, "A", &value), -1);
  EXPECT_EQ(OptGetInt(m.data(), m.size(), "A", &value), 1);
  // A keyword without its value.
  std::string odd = std::string("120\0 A\0\0", 8);
  // The 8 bytes end right after the keyword, so the key has no value and the read fails.
  EXPECT_EQ(OptGetInt(odd.data(), odd.size(), "A", &value), -1);
  EXPECT_EQ(OptGetInt(nullptr, 0, "A", &value), -1);
}

// Each option keeps its default when its value is out of range or not a number. MaxSessions takes
// 25 (0x19) and 100, but 24 and 300 give 200. MaxBSessions is bounded by MaxSessions: 30 is
// accepted with MaxSessions 30, while 31 falls back to 5.
TEST_F(GlobOpt, RangeOptionsKeepTheDefaultForInvalidValues) {
  const struct {
    Fields fields;
    int32_t* var;
    int32_t expected;
  } cases[] = {
      {{{"MaxSessions", "100"}}, &glMaxSessions, 100},
      {{{"maxsessions", "100"}}, &glMaxSessions, 100},
      {{{"MAXSESSIONS", "0x19"}}, &glMaxSessions, 25},
      {{{"MaxSessions", "300"}}, &glMaxSessions, 200},
      {{{"MaxSessions", "24"}}, &glMaxSessions, 200},
      {{{"MaxSessions", "lots"}}, &glMaxSessions, 200},
      {{{"MaxSessions", "50"}, {"MaxSessions", "60"}}, &glMaxSessions, 60},
      {{{"MaxSessions", "30"}, {"MaxBSessions", "30"}}, &glMaxBSessions, 30},
      {{{"MaxSessions", "30"}, {"MaxBSessions", "31"}}, &glMaxBSessions, 5},
      {{{"MaxBSessions", "0"}}, &glMaxBSessions, 5},
      {{{"SmSendReceiveTimeout", "0x7fffffff"}}, &glSmSendReceiveTimeout, 2147483647},
      {{{"SmSendReceiveTimeout", "-1"}}, &glSmSendReceiveTimeout, 1800},
      {{{"EnableSANDynamicAddressing", "-1"}}, &glEnableSANDynamicAddressing, -1},
      {{{"EnableSANDynamicAddressing", "2"}}, &glEnableSANDynamicAddressing, -1},
      {{{"CheckVersions", "0"}}, &glCheckVersions, 0},
      {{{"CheckVersions", "2"}}, &glCheckVersions, 1},
      {{{"MmFairLimit", "101"}}, &glMmFairLimit, 80},
      {{{"DbLockTimeout", "119"}}, &glDbLockTimeout, 1800},
      {{{"DbLockTimeout", "7200"}}, &glDbLockTimeout, 7200},
      {{{"DbKeyLimit", "8"}}, &glDbKeyLimit, 8},
      {{{"DbKeyLimit", "9"}}, &glDbKeyLimit, -1},
      {{{"CrsPort", "-5"}}, &glCrsPort, -5},
      {{{"MaxDisplayedObjects", "0x10"}}, &glMaxDisplayedObjects, 16},
  };
  // Reset makes each case start from defaults; the message shows the first key and the last value.
  for (const auto& c : cases) {
    Reset();
    Dispatch(c.fields);
    EXPECT_EQ(*c.var, c.expected) << c.fields[0].first << " " << c.fields.back().second;
  }
}

// These options are given in minutes and stored in seconds: 5 becomes 300. 35791394 × 60 =
// 2147483640 fits in int32_t, but 35791395 × 60 = 2147483700 does not, so the default 3600 is
// kept. SmWaitForNewClient in minutes wins over the Sec form in either order. The backup variant
// follows the Sec value, while the restore variant follows the minutes unless its own Sec keyword
// is given.
TEST_F(GlobOpt, MinutesAreStoredAsSeconds) {
  const struct {
    Fields fields;
    int32_t* var;
    int32_t expected;
  } cases[] = {
      {{{"MmdLockTimeout", "5"}}, &glMmdLockTimeout, 300},
      {{{"MmdLockTimeout", "-1"}}, &glMmdLockTimeout, 3600},
      {{{"MmdLockTimeout", "35791394"}}, &glMmdLockTimeout, 35791394 * 60},
      {{{"MmdLockTimeout", "35791395"}}, &glMmdLockTimeout, 3600},  // seconds overflow
      {{{"ScriptOutputTimeout", "0"}}, &glScriptOutputTimeout, 0},
      {{{"SmWaitForNewClientSec", "45"}, {"SmWaitForNewClient", "2"}}, &glSmWaitForNewClient, 120},
      {{{"SmWaitForNewClient", "2"}, {"SmWaitForNewClientSec", "45"}}, &glSmWaitForNewClient, 120},
      {{{"SmWaitForNewClientSec", "45"}}, &glSmWaitForNewClient, 45},
      {{{"SmWaitForNewClientSec", "-45"}}, &glSmWaitForNewClient, 30},
      {{{"SmWaitForNewClientSec", "45"}}, &glSmWaitForNewBackupClient, 45},
      {{{"SmWaitForNewClient", "3"}}, &glSmWaitForNewRestoreClient, 180},
      {{{"SmWaitForNewClient", "3"}, {"SmWaitForNewRestoreClientSec", "7"}},
       &glSmWaitForNewRestoreClient,
       7},
      {{}, &glSmWaitForFirstRestoreClient, 600},
      {{{"SmWaitForFirstClient", "1"}}, &glSmWaitForFirstBackupClient, 60},
      {{{"SmWaitForNextRestoreClientSec", "9"}}, &glSmWaitForNextRestoreClient, 9},
  };
  for (const auto& c : cases) {
    Reset();
    Dispatch(c.fields);
    EXPECT_EQ(*c.var, c.expected) << (c.fields.empty()
                                          ? ""
                                          : c.fields[0].first + " " + c.fields[0].second);
  }
}

// A value of GLOBOPT_TEXT_SIZE characters is refused and one character less is accepted, so the
// buffer holds the text and its NUL. A control byte is refused too. View options must be one
// quoted, non-empty string, with blanks outside the quotes trimmed. Anything else keeps the
// default.
TEST_F(GlobOpt, TextOptionsTakeValidatedValues) {
  const std::string tooLong(GLOBOPT_TEXT_SIZE, 'u');
  const std::string longest(GLOBOPT_TEXT_SIZE - 1, 'u');
  const struct {
    Fields fields;
    char* var;
    std::string expected;
  } cases[] = {
      {{}, glDefScriptUser, "zeraviza"},
      {{{"ScriptUser", "backup"}}, glDefScriptUser, "backup"},
      {{{"scriptuser", "a"}, {"ScriptUser", "b"}}, glDefScriptUser, "b"},
      {{{"ScriptUser", "bad\x01user"}}, glDefScriptUser, "zeraviza"},
      {{{"ScriptUser", tooLong}}, glDefScriptUser, "zeraviza"},
      {{{"ScriptUser", longest}}, glDefScriptUser, longest},
      {{{"ClnTapeBCPrefix", "CLN"}}, glClnTapeBCPrefix, "CLN"},
      {{{"NonResidentLocation", "Vault 7"}}, glNonResidentLocation, "Vault 7"},
      {{}, glFileLibraryView, "Id Space Protection Pool Label"},
      {{}, glExternView, "Quality Location Owner Protection UsedSpace Pool Label"},
      {{{"FileLibraryView", "\"Id Label\""}}, glFileLibraryView, "Id Label"},
      {{{"FileLibraryView", "  \"Id Label\"  "}}, glFileLibraryView, "Id Label"},
      {{{"FileLibraryView", "Id Label"}}, glFileLibraryView, "Id Space Protection Pool Label"},
      {{{"FileLibraryView", "\"Id Label"}}, glFileLibraryView, "Id Space Protection Pool Label"},
      {{{"FileLibraryView", "\"\""}}, glFileLibraryView, "Id Space Protection Pool Label"},
      {{{"FileLibraryView", "\"Id\" x"}}, glFileLibraryView, "Id Space Protection Pool Label"},
  };
  for (const auto& c : cases) {
    Reset();
    Dispatch(c.fields);
    EXPECT_EQ(std::string(c.var), c.expected)
        << (c.fields.empty() ? "" : c.fields[0].first + " " + c.fields[0].second);
  }
}

// Both spellings set the same option; when both are present, the value given with "SessSucessful…"
// is the one kept.
TEST_F(GlobOpt, SecondSpellingCountsOnlyWithoutTheFirst) {
  Dispatch({{"SessSuccessfulWhenNoObjectsBackedUp", "1"}});
  EXPECT_EQ(glSessSuccessfulWhenNoObjectsBackedUp, 1);
  Dispatch(
      {{"SessSuccessfulWhenNoObjectsBackedUp", "1"}, {"SessSucessfulWhenNoObjectsBackedUp", "0"}});
  EXPECT_EQ(glSessSuccessfulWhenNoObjectsBackedUp, 0);
  // RptDisplayPhysicalPath is read into glRptShowPhysicalDeviceInDeviceFlowReport.
  Dispatch({{"RptDisplayPhysicalPath", "1"}});
  EXPECT_EQ(glRptShowPhysicalDeviceInDeviceFlowReport, 1);
}

// The first dispatch sets MC_13 visible to 0, so the 1 in message 121 would show if it were read.
TEST_F(GlobOpt, OtherMessageLeavesEveryOptionAtItsDefault) {
  Dispatch({{"MaxSessions", "50"},
            {"ScriptUser", "ops"},
            {"MmFairLimit", "10"},
            {"SmWaitForNewClient", "9"},
            {"MC_13", "0"}});
  ASSERT_EQ(glMaxSessions, 50);
  // Message 121 counts nothing and puts every option back to its default, even those the first
  // dispatch changed.
  EXPECT_EQ(Dispatch({{"MaxSessions", "50"}, {"ScriptUser", "ops"}, {"MC_13", "1"}}, 121), 0);
  EXPECT_EQ(glMaxSessions, 200);
  EXPECT_STREQ(glDefScriptUser, "zeraviza");
  EXPECT_EQ(glMmFairLimit, 80);
  EXPECT_EQ(glSmWaitForNewClient, 30);
  EXPECT_EQ(glCheckVersions, 1);
  EXPECT_EQ(mediaClasses[MmFindClass(13)].visible, 0) << "media-class entries are not read";
}

// The result adds up occurrences: MaxSessions twice, ScriptUser, MC_1 and DP_1 make 5, and the
// unknown keyword adds nothing.
TEST_F(GlobOpt, ReturnsTheSumOfOccurrences) {
  EXPECT_EQ(Dispatch({}), 0);
  EXPECT_EQ(Dispatch({{"MaxSessions", "50"},
                      {"maxsessions", "60"},
                      {"Unknown", "1"},
                      {"ScriptUser", "ops"},
                      {"MC_1", "1"},
                      {"DP_1", "1"}}),
            5);
  // MaxSessions 500 is out of range and adds 0, so only ScriptUser counts.
  EXPECT_EQ(Dispatch({{"MaxSessions", "500"}, {"ScriptUser", "ops"}}), 1);
}

// Each OptDispatch helper returns the occurrence count and stores the last value, or returns 0 and
// stores the given default.
TEST_F(GlobOpt, EachDispatchGivesOccurrencesOrZeroAndLeavesTheDefaultWhenInvalid) {
  std::string m = Message(120, {{"Num", "7"},
                                {"num", "9"},
                                {"Bad", "x"},
                                {"Neg", "-3"},
                                {"Text", "hello"},
                                {"Quoted", " \"a b\" "},
                                {"Plain", "a b"}});
  char* const text = m.data();
  const size_t size = m.size();
  int32_t v = 0;
  EXPECT_EQ(OptDispatchInt(text, size, "NUM", &v, 1), 2);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(OptDispatchInt(text, size, "Absent", &v, 1), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(OptDispatchInt(text, size, "Bad", &v, 4), 0);
  EXPECT_EQ(v, 4);
  // Range bounds are inclusive: 9 passes [0, 9] and [9, 20] but fails [0, 8].
  EXPECT_EQ(OptDispatchIntRange(text, size, "Num", &v, 5, 0, 9), 2);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(OptDispatchIntRange(text, size, "Num", &v, 5, 0, 8), 0);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(OptDispatchIntRangeHidden(text, size, "Num", &v, 5, 9, 20), 2);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(OptDispatchIntRangeHidden(text, size, "Num", &v, 5, 10, 20), 0);
  EXPECT_EQ(v, 5);
  // Nine minutes are stored as 540 seconds; on failure the default 60 is stored unchanged, not
  // multiplied.
  EXPECT_EQ(OptDispatchMin(text, size, "Num", &v, 60), 2);
  EXPECT_EQ(v, 540);
  EXPECT_EQ(OptDispatchMin(text, size, "Neg", &v, 60), 0);
  EXPECT_EQ(v, 60);

  char plain[16] = "old";
  // String helpers have no default: when a keyword is absent or the value does not fit, the buffer
  // keeps its old contents.
  EXPECT_EQ(OptDispatchStr(text, size, "Text", plain, sizeof plain), 1);
  EXPECT_STREQ(plain, "hello");
  EXPECT_EQ(OptDispatchStr(text, size, "Absent", plain, sizeof plain), 0);
  EXPECT_STREQ(plain, "hello");
  char small[5] = "old";
  // "hello" needs 6 bytes with its NUL, one more than the 5-byte buffer.
  EXPECT_EQ(OptDispatchStr(text, size, "Text", small, sizeof small), 0);  // does not fit
  EXPECT_STREQ(small, "old");
  char quoted[16] = "old";
  EXPECT_EQ(OptDispatchQuotedStr(text, size, "Quoted", quoted, sizeof quoted), 1);
  EXPECT_STREQ(quoted, "a b");
  // An unquoted value is refused by the quoted reader, and the earlier "a b" stays.
  EXPECT_EQ(OptDispatchQuotedStr(text, size, "Plain", quoted, sizeof quoted), 0);
  EXPECT_STREQ(quoted, "a b");

  // Another message: every keyword is invalid and keeps its default.
  std::string other = Message(121, {{"Num", "7"}, {"Text", "t"}});
  EXPECT_EQ(OptDispatchInt(other.data(), other.size(), "Num", &v, 3), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(OptDispatchStr(other.data(), other.size(), "Text", plain, sizeof plain), 0);
  EXPECT_STREQ(plain, "hello");
}

// An MC_ value holds up to five numbers: visible flag, age in months, overwrite limit, default
// size and concurrency. Months are stored as seconds at 2592000 (30 × 86400) each.
TEST_F(GlobOpt, MediaClassEntries) {
  const int lto = MmFindClass(13);
  const int dds = MmFindClass(1);
  const MmMediaClass ltoBefore = mediaClasses[lto];
  const MmMediaClass ddsBefore = mediaClasses[dds];

  EXPECT_EQ(Dispatch({{"MC_13", "1 12 100 2048 2"}}), 1);
  EXPECT_EQ(mediaClasses[lto].visible, 1);
  EXPECT_EQ(mediaClasses[lto].ageLimit, 12 * 2592000);
  EXPECT_EQ(mediaClasses[lto].overwriteLimit, 100);
  EXPECT_EQ(mediaClasses[lto].defaultSize, 2048u);
  EXPECT_EQ(mediaClasses[lto].concurrency, 2);

  // Two numbers: only the visible flag; the months need the overwrites with them.
  Dispatch({{"mc_1", "0 24"}});
  EXPECT_EQ(mediaClasses[dds].visible, 0);
  EXPECT_EQ(mediaClasses[dds].ageLimit, ddsBefore.ageLimit);
  Dispatch({{"MC_1", "1 24 7"}});
  EXPECT_EQ(mediaClasses[dds].ageLimit, 24 * 2592000);
  EXPECT_EQ(mediaClasses[dds].overwriteLimit, 7);
  EXPECT_EQ(mediaClasses[dds].defaultSize, ddsBefore.defaultSize);
  // The last entry wins.
  Dispatch({{"MC_1", "1 24 7"}, {"MC_1", "0 1 2 3 4"}});
  EXPECT_EQ(mediaClasses[dds].visible, 0);
  EXPECT_EQ(mediaClasses[dds].concurrency, 4);

  // The LTO row is restored first, so the memcmp in the loop checks that each refused value
  // changes no byte of the row.
  mediaClasses[lto] = ltoBefore;
  // Limits shown here: visible 0 or 1, months up to 828 (828 × 2592000 = 2146176000 fits int32_t,
  // 829 would give 2148768000), no negatives, size up to 4294967295, concurrency 1 to 32, at most
  // five numbers, nothing trailing.
  const char* const invalid[] = {"",
                                 "x",
                                 "1 abc",
                                 "2 1 1 1 1",
                                 "1 829 1 1 1",
                                 "1 -1 1 1 1",
                                 "1 1 -1 1 1",
                                 "1 1 1 4294967296 1",
                                 "1 1 1 1 0",
                                 "1 1 1 1 33",
                                 "1 1 1 1 1 1",
                                 "1 1 1 1 1x"};
  for (const char* value : invalid) {
    EXPECT_EQ(Dispatch({{"MC_13", value}}), 0) << value;
    EXPECT_EQ(memcmp(&mediaClasses[lto], &ltoBefore, sizeof ltoBefore), 0) << value;
  }
  EXPECT_EQ(Dispatch({{"MC_13", "1 828 0 4294967295 32"}}), 1);
  EXPECT_EQ(mediaClasses[lto].ageLimit, 828 * 2592000);
  EXPECT_EQ(mediaClasses[lto].defaultSize, 4294967295u);
  // No entry for the UNKNOWN row.
  EXPECT_EQ(Dispatch({{"MC_0", "1"}}), 0);
}

// A DP_ value is a visible flag and an optional decimal media mask; a lone flag leaves the mask as
// it was.
TEST_F(GlobOpt, DevicePolicyEntries) {
  MmDevPolicy* jukebox = nullptr;
  // The row for policy 5 is found by scanning to the MM_POLICY_UNKNOWN row; the test stops if
  // there is none.
  for (MmDevPolicy* dp = devPolicies; dp->policy != MM_POLICY_UNKNOWN; ++dp) {
    if (dp->policy == 5) jukebox = dp;
  }
  ASSERT_NE(jukebox, nullptr);
  const MmDevPolicy before = *jukebox;
  EXPECT_EQ(Dispatch({{"DP_5", "0 128"}}), 1);
  EXPECT_EQ(jukebox->visible, 0);
  EXPECT_EQ(jukebox->mediaMask, 128u);
  EXPECT_EQ(Dispatch({{"DP_5", "1"}}), 1);
  EXPECT_EQ(jukebox->visible, 1);
  EXPECT_EQ(jukebox->mediaMask, 128u);
  // A negative flag, three numbers, or a hexadecimal mask are refused, and visible stays 1 from
  // the previous dispatch.
  EXPECT_EQ(Dispatch({{"DP_5", "-1"}}), 0);
  EXPECT_EQ(Dispatch({{"DP_5", "1 2 3"}}), 0);
  EXPECT_EQ(Dispatch({{"DP_5", "0 0x10"}}), 0);
  EXPECT_EQ(jukebox->visible, 1);
  *jukebox = before;
}

// ---- Trace lines ---------------------------------------------------------------------

class GlobOptTrace : public GlobOpt {
 protected:
  // Any running trace is stopped first. Then the install root and trace directory point at the
  // temporary directory before CmnResetDirs and DbgInitEx run. Tracing must be active, or the
  // trace tests would read nothing.
  void SetUp() override {
    GlobOpt::SetUp();
    DbgExit();
    root_.emplace("KZ2_INSTALLROOT", tmp_.path().c_str());
    traceDir_.emplace("KZ2DBGDIR", tmp_.path().c_str());
    CmnResetDirs();
    DbgInitEx("globopt", "8,20", "", "globopt_test", 0);
    ASSERT_TRUE(cmnDbgActive);
  }
  // Teardown runs in reverse: tracing stops before the variables are removed and the directories
  // reset, and only then does the base class restore options and tables.
  void TearDown() override {
    DbgExit();
    traceDir_.reset();
    root_.reset();
    CmnResetDirs();
    GlobOpt::TearDown();
  }
  // The stream is flushed so that every line written so far is in the file at traceFilePath; with
  // no stream in the context, the result is empty.
  static std::string Trace() {
    const DbgStream* const s =
        static_cast<DbgStream*>(CmnGetContextEx(pcmnMasterContext, CMN_CTX_DBGSTREAM));
    if (FILE* const f = DbgGetFd()) fflush(f);
    return s ? vexa_test::ReadFile(s->traceFilePath) : "";
  }
  vexa_test::TempDir tmp_;
  // These are optional so they can be created in SetUp after the temporary directory exists, and
  // dropped in TearDown before it goes away.
  std::optional<vexa_test::EnvGuard> root_, traceDir_;
};

// In the trace, '#' marks an invalid value, printed with the default it fell back to; '*' marks a
// changed value, and a blank marks a default. Minutes are printed as minutes, though they are
// stored as seconds.
TEST_F(GlobOptTrace, MarksInvalidChangedAndDefaultSettings) {
  Dispatch({{"MaxSessions", "300"},
            {"MaxMaPerSm", "3"},
            {"ScriptUser", "ops"},
            {"MmdLockTimeout", "2"},
            {"MC_13", "bad"}});
  const std::string trace = Trace();
  const char* const expected[] = {
      "\nLogging\n--------------",
      "# MaxSessions               = 200  <== invalid format",
      "* MaxMaPerSm                = 3",
      "  MaxDaPerMa                = 32",
      "* ScriptUser                = \"ops\"",
      "* MmdLockTimeout            = 2 min",
      "# MC_13 ",
      "Globals updated!",
  };
  for (const char* e : expected) EXPECT_NE(trace.find(e), std::string::npos) << e;
  // Hidden options appear only when they differ from the default.
  EXPECT_EQ(trace.find("DbKeyLimit"), std::string::npos);
}

TEST_F(GlobOptTrace, OtherMessageTracesEveryIntegerAsInvalid) {
  // With message 121, each integer option is traced as invalid at its default, for example CrsPort
  // at -1; the media-class and device-policy readers each log that the message is bad.
  EXPECT_EQ(Dispatch({}, 121), 0);
  const std::string trace = Trace();
  EXPECT_NE(trace.find("# CrsPort                   = -1  <== invalid format"), std::string::npos);
  EXPECT_NE(trace.find("OptDispatchGetMC: bad MSG"), std::string::npos);
  EXPECT_NE(trace.find("OptDispatchGetDP: bad MSG"), std::string::npos);
}

}  // namespace
