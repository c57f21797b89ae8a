// Data decoding and decompression set-up on restore: the set-up rules of both libraries
// (types, names, a library that refuses to start, the second-call check) through a
// replaced library table, DecodeDecrypt round trips against the encoding library (records
// encoded with DeEncode as the backup side does, decoded through the restore path), the
// results and reports for plain, unexpected and failing data, and the once-per-run
// notices.
#include "da/rda/rdadec.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "da/rda/rdaopt.h"
#include "kodex/kodex.h"
#include "kompa/kompa.h"
#include "reportlog.h"

CMN_SOURCE_ID("tests/rda/rdadec_test.cpp");

namespace {

using vexa_test::CaptureReport;
using vexa_test::ClearReports;
using vexa_test::Formatted;
using vexa_test::Names;
using vexa_test::reportLevels;
using vexa_test::reports;

// The catalogue numbers of set 84 among the reports, in order.
std::vector<int> Numbers() {
  // Returns one entry per captured report, so positions line up with reports. A report without the
  // set-84 marker gives -1; otherwise the digits right after the marker are read, so a report of
  // 84:1270 yields 1270.
  std::vector<int> out;
  for (const std::string& r : reports) {
    const size_t at = r.find("\x07\x01[84:");
    out.push_back(at == std::string::npos ? -1 : atoi(r.c_str() + at + 6));
  }
  return out;
}

// Seeding with the wanted size gives each size its own fixed bytes, so a failure repeats from run
// to run. The cast to char keeps only the low byte of each 32-bit draw.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// ---- A library table that answers as a test tells it ----

struct FakeLibs {
  std::vector<int> deResults;  // answers of successive DeInit calls (last repeats)
  // Answers of successive DcInit calls, with the last one repeated in the same way.
  std::vector<int> dcResults;
  std::string deName = "fake encoder";
  std::string dcName = "fake compressor";
  std::vector<std::string> calls;         // "deInit", "dcInit", "deDecode", "dcExit", "deExit"
  std::vector<std::string> namesOnEntry;  // the name buffer as each init call found it
  // What every DeDecode call returns. The failure case sets 0.
  int decodeResult = 1;
};

// One shared state for the plain function pointers of the table, which cannot carry a context.
// Each test and each case resets it with FakeLibs{}.
FakeLibs fake;

// The current call is already in calls when this runs, so n counts it. With results {1, -2}, the
// first DeInit gets results[0] = 1 and the second gets results[1] = -2. A third call gets -2 again
// through the min, and an empty list answers 0.
int Answer(const std::vector<int>& results, const char* what) {
  const size_t n =
      static_cast<size_t>(std::count(fake.calls.begin(), fake.calls.end(), std::string(what)));
  return results.empty() ? 0 : results[std::min(n, results.size()) - 1];
}

// The buffer is recorded before it is overwritten, so tests see what set-up passed in. After
// zeroing, the copy is clipped to RDA_LIB_ID_SIZE bytes, so a name that long or longer leaves no
// terminating NUL, which LibraryNamesAreEndedInsideTheirBuffers relies on.
void FillName(char* name, const std::string& text) {
  fake.namesOnEntry.emplace_back(name);
  memset(name, 0, RDA_LIB_ID_SIZE);
  memcpy(name, text.data(), std::min(text.size(), size_t{RDA_LIB_ID_SIZE}));
}

// Each fake logs its call by name before answering, so fake.calls shows both which functions ran
// and in what order.
int FakeDeInit(char* name) {
  fake.calls.push_back("deInit");
  FillName(name, fake.deName);
  return Answer(fake.deResults, "deInit");
}
int FakeDcInit(char* name) {
  fake.calls.push_back("dcInit");
  FillName(name, fake.dcName);
  return Answer(fake.dcResults, "dcInit");
}
// Leaves the buffer untouched; only the call and its result matter to the tests.
int FakeDeDecode(char*, uint32_t) {
  fake.calls.push_back("deDecode");
  return fake.decodeResult;
}
void FakeDeExit() { fake.calls.push_back("deExit"); }
void FakeDcExit() { fake.calls.push_back("dcExit"); }

// Entries follow the table's order: encoding init, decode and exit, then compression init and
// exit.
constexpr RdaDecLibrary kFakeLibs = {FakeDeInit, FakeDeDecode, FakeDeExit, FakeDcInit, FakeDcExit};

class RdaDec : public ::testing::Test {
 protected:
  // Error handling and the catalogue are set up once for the whole suite, under the restore
  // program's name.
  static void SetUpTestSuite() { CmnInit("VOLRESTORE", "", "", "", "", 0); }

  void SetUp() override {
    // The default table must be back in place before RdaDecExit, so that any real libraries a test
    // left set up are the ones released, not the fakes.
    rdaDecLibrary = rdaDecLibraryDefault;
    RdaDecExit();  // no library left set up by an earlier test
    fake = FakeLibs{};
    // The globals go back to their start values so that each test sees first-use behaviour: names
    // "Unknown", nothing shown yet and both first-warning flags set.
    DeType = 0;
    DcType = 0;
    strcpy(DeId, "Unknown");
    strcpy(DcId, "Unknown");
    DeIdShown = 0;
    DcIdShown = 0;
    DeErhFirst = 1;
    DcErhFirst = 1;
    opt.preview = 0;
    ClearReports();
    ErhInit(ERH_LEVEL_WARNING);  // every level reaches the hook
    // The previous hooks are kept in savedHooks_ and put back in TearDown, so capturing stops at
    // the end of each test.
    ErhSetHooks(&savedHooks_, CaptureReport, CaptureReport);
  }
  void TearDown() override {
    // Same order as in SetUp: the real table first, then the release, so nothing stays set up for
    // the next test.
    rdaDecLibrary = rdaDecLibraryDefault;
    RdaDecExit();
    opt.preview = 0;
    ErhSetHooks(nullptr, savedHooks_.reportHook, savedHooks_.consoleHook);
  }

  // Both real libraries set up as the main program does; the set-up reports dropped.
  void WithRealLibraries() {
    // An earlier step may have left the fake table in; set-up must go through the real one for the
    // type checks below.
    rdaDecLibrary = rdaDecLibraryDefault;
    RdaDecSetUp();
    ASSERT_EQ(DeType, DE_TYPE_KODEX);
    ASSERT_EQ(DcType, DC_TYPE_KOMPA);
    // Drops whatever set-up reported, so the caller's report checks start from zero.
    ClearReports();
  }

 private:
  ErhHooks savedHooks_{};
};

// ---- Set-up -------------------------------------------------------------------------------

TEST_F(RdaDec, SetUpTakesTypesAndNamesOfTheRealLibraries) {
  // With the real table both libraries start and keep their types, and their names must begin with
  // the library names.
  RdaDecSetUp();
  EXPECT_EQ(DeType, DE_TYPE_KODEX);
  EXPECT_EQ(DcType, DC_TYPE_KOMPA);
  EXPECT_EQ(std::string(DeId).rfind("libkodex", 0), 0u) << DeId;
  EXPECT_EQ(std::string(DcId).rfind("libkompa", 0), 0u) << DcId;
  EXPECT_TRUE(reports.empty()) << "usable libraries give no warning";
}

TEST_F(RdaDec, SetUpRules) {
  const int kCheck = DC_TYPE_KOMPA_CHECK;
  struct Case {
    const char* name;
    std::vector<int> de;
    std::vector<int> dc;
    int deType;
    int dcType;
    std::vector<std::string> calls;
    std::vector<int> messages;  // set-84 warnings, in order
  };
  // Each case gives the answers of the successive init calls. A known type is started a second
  // time and must then answer the check value (-2 or DC_TYPE_KOMPA_CHECK). A library answering 0
  // gets no second call and a warning, 1270 or 1271. Any other type is kept, with no second call
  // and no warning.
  const Case kCases[] = {
      {"both usable: each checked by a second start",
       {1, -2},
       {DC_TYPE_KOMPA, kCheck},
       1,
       DC_TYPE_KOMPA,
       {"deInit", "deInit", "dcInit", "dcInit"},
       {}},
      {"encoding library refuses",
       {0},
       {DC_TYPE_KOMPA, kCheck},
       0,
       DC_TYPE_KOMPA,
       {"deInit", "dcInit", "dcInit"},
       {1270}},
      {"compression library refuses", {1, -2}, {0}, 1, 0, {"deInit", "deInit", "dcInit"}, {1271}},
      {"both refuse", {0}, {0}, 0, 0, {"deInit", "dcInit"}, {1270, 1271}},
      {"other types are kept unchecked", {7}, {5}, 7, 5, {"deInit", "dcInit"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh fake and an empty report list, since fake.calls drives the
    // answers.
    fake = FakeLibs{};
    fake.deResults = c.de;
    fake.dcResults = c.dc;
    rdaDecLibrary = kFakeLibs;
    ClearReports();
    // A leftover name in DeId. The first init call must still find "Unknown" in its buffer, so
    // set-up resets the name before calling.
    strcpy(DeId, "stale");
    RdaDecSetUp();
    EXPECT_EQ(DeType, c.deType);
    EXPECT_EQ(DcType, c.dcType);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(fake.namesOnEntry.front(), "Unknown") << "the library gets \"Unknown\" first";
    // The names come from the fakes even when a library refuses.
    EXPECT_STREQ(DeId, "fake encoder");
    EXPECT_STREQ(DcId, "fake compressor");
    EXPECT_EQ(Numbers(), c.messages);
    // Every report that set-up gives here is a warning.
    for (const int level : reportLevels) EXPECT_EQ(level, ERH_LEVEL_WARNING);
  }
}

TEST_F(RdaDec, LibraryNamesAreEndedInsideTheirBuffers) {
  fake.deResults = {1, -2};
  fake.dcResults = {DC_TYPE_KOMPA, DC_TYPE_KOMPA_CHECK};
  fake.deName = std::string(200, 'e');  // fills the whole buffer, no NUL
  fake.dcName = std::string(200, 'c');
  rdaDecLibrary = kFakeLibs;
  RdaDecSetUp();
  // Set-up ends each name inside its buffer, so the longest name kept is RDA_LIB_ID_SIZE - 1
  // characters.
  EXPECT_EQ(strlen(DeId), size_t{RDA_LIB_ID_SIZE - 1});
  EXPECT_EQ(strlen(DcId), size_t{RDA_LIB_ID_SIZE - 1});
}

TEST_F(RdaDec, RefusedLibrariesGiveTheirWarningTexts) {
  fake.deResults = {0};
  fake.dcResults = {0};
  rdaDecLibrary = kFakeLibs;
  RdaDecSetUp();
  // The warnings come in set-up order: the encoding library first, then compression.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(Formatted(reports[0]).find("The data encoding library cannot be used"),
            std::string::npos);
  EXPECT_NE(Formatted(reports[1]).find("The compression library cannot be used"),
            std::string::npos);
}

TEST_F(RdaDec, ExitReleasesCompressionThenEncodingAndMayRunTwice) {
  WithRealLibraries();
  // The fake table only records calls, so the real libraries stay set up while the fakes receive
  // the exit calls.
  rdaDecLibrary = kFakeLibs;
  RdaDecExit();
  RdaDecExit();
  // Compression is released before encoding on each call. A second RdaDecExit repeats both calls
  // rather than skipping them.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"dcExit", "deExit", "dcExit", "deExit"}));
  EXPECT_EQ(DeType, 0);
  EXPECT_EQ(DcType, 0);
  // Back to the real table, to release the real libraries before starting them again.
  rdaDecLibrary = rdaDecLibraryDefault;
  RdaDecExit();
  RdaDecSetUp();  // the real libraries start again after their release
  EXPECT_EQ(DeType, DE_TYPE_KODEX);
  EXPECT_EQ(DcType, DC_TYPE_KOMPA);
}

// ---- Decoding -----------------------------------------------------------------------------

TEST_F(RdaDec, RecordsEncodedByTheBackupDecodeBack) {
  WithRealLibraries();
  // Sizes on both sides of 8, a multiple of 4096, a size just past 65536 and a record of 1 MiB.
  const size_t kSizes[] = {1, 7, 8, 9, 4096, 65536 + 3, 1048576};
  std::vector<std::string> plain;
  std::vector<std::string> encoded;
  for (size_t size : kSizes) {
    plain.push_back(RandomBytes(size, static_cast<unsigned>(size)));
    std::string data = plain.back();
    // DeEncode works in place, called as the backup side calls it; the test expects 1 from it.
    ASSERT_EQ(DeEncode(data.data(), static_cast<uint32_t>(data.size())), 1);
    // Records shorter than 8 bytes are not checked for change; the test leaves open whether they
    // are altered.
    if (size >= 8) {
      EXPECT_NE(data, plain.back()) << "the record really is encoded";
    }
    encoded.push_back(data);
  }
  // Each record decodes on its own, in any order.
  for (size_t i = encoded.size(); i-- > 0;) {
    SCOPED_TRACE(kSizes[i]);
    std::string data = encoded[i];
    EXPECT_EQ(DecodeDecrypt(DE_TYPE_KODEX, data.data(), data.size()), RDA_DECODE_DONE);
    // EXPECT_TRUE on == keeps megabyte strings out of a failure message.
    EXPECT_TRUE(data == plain[i]);
  }
  // A null buffer of length 0 counts as decoded.
  EXPECT_EQ(DecodeDecrypt(DE_TYPE_KODEX, nullptr, 0), RDA_DECODE_DONE) << "an empty record";
  // The library's name is shown once, at the first encoded record.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reportLevels[0], ERH_LEVEL_NORMAL);
  // 84:1200 is the notice that names the library, given at normal level.
  EXPECT_TRUE(Names(reports[0], 84, 1200));
  EXPECT_NE(Formatted(reports[0]).find(std::string("The backup data are decoded with ") + DeId),
            std::string::npos)
      << Formatted(reports[0]);
  // The once-flag stays set, which is why the later records added no report.
  EXPECT_EQ(DeIdShown, 1);
}

TEST_F(RdaDec, PlainDataStayAsTheyAre) {
  // Word 0 passes data through unchanged, whether or not the encoding library is set up.
  for (int deType : {0, int{DE_TYPE_KODEX}}) {
    DeType = deType;
    std::string data = "plain data of a record";
    const std::string before = data;
    EXPECT_EQ(DecodeDecrypt(0, data.data(), data.size()), RDA_DECODE_DONE);
    EXPECT_EQ(data, before);
  }
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(DeIdShown, 0);
}

TEST_F(RdaDec, UnexpectedCodingWordsAreReportedOnceAndEndWithOne) {
  struct Case {
    const char* name;
    int deType;
    std::vector<uint32_t> words;
    const char* shown;  // the type in the one report
  };
  // Each case decodes several records, and only the first of them gives a report.
  const Case kCases[] = {
      {"encoding library refused at start", 0, {1, 1, 1}, "(type 1)"},
      {"a word other than the library's", DE_TYPE_KODEX, {2, 0xFFFFFFFF, 3}, "(type 2)"},
      {"a word above 31 bits shown unsigned", DE_TYPE_KODEX, {0xFFFFFFFE, 2}, "(type 4294967294)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    rdaDecLibrary = kFakeLibs;
    fake = FakeLibs{};
    ClearReports();
    // Reset between cases, since each case expects its own single report.
    DeErhFirst = 1;
    DeType = c.deType;
    for (uint32_t word : c.words) {
      std::string data = "encoded?";
      // Such data are left as they are and returned as unexpected rather than failed.
      EXPECT_EQ(DecodeDecrypt(word, data.data(), data.size()), RDA_DECODE_UNEXPECTED);
      EXPECT_EQ(data, "encoded?");
    }
    EXPECT_TRUE(fake.calls.empty()) << "the library never sees such data";
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reportLevels[0], ERH_LEVEL_WARNING);
    EXPECT_TRUE(Names(reports[0], 84, 119));
    EXPECT_NE(Formatted(reports[0]).find(c.shown), std::string::npos) << Formatted(reports[0]);
    // Cleared by the first warning, which is what holds back the repeats.
    EXPECT_EQ(DeErhFirst, 0);
  }
}

TEST_F(RdaDec, FailuresEndWithFour) {
  struct Case {
    const char* name;
    int deType;
    uint32_t word;
    int decodeResult;
    size_t length;
    std::vector<std::string> calls;
    std::vector<int> messages;
  };
  // In the first two cases decoding is attempted, so the name notice 1200 comes before the failure
  // 1201. A type this code does not decode, or the check value, fails quietly, with no call and no
  // report.
  const Case kCases[] = {
      {"the library fails", DE_TYPE_KODEX, 1, 0, 8, {"deDecode"}, {1200, 1201}},
      {"longer than the library takes", DE_TYPE_KODEX, 1, 1, size_t{1} << 32, {}, {1200, 1201}},
      {"a type this agent cannot decode", 5, 5, 1, 8, {}, {}},
      {"the check value as the type", -2, 0xFFFFFFFE, 1, 8, {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    rdaDecLibrary = kFakeLibs;
    fake = FakeLibs{};
    fake.decodeResult = c.decodeResult;
    ClearReports();
    // Reset so that the name notice is given again in each case that reaches decoding.
    DeIdShown = 0;
    DeType = c.deType;
    char data[8] = {};
    EXPECT_EQ(DecodeDecrypt(c.word, data, c.length), RDA_DECODE_FAILED);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(Numbers(), c.messages);
    if (!c.messages.empty()) {
      // The failure itself is the last report, and it is critical.
      EXPECT_EQ(reportLevels.back(), ERH_LEVEL_CRITICAL);
    }
  }
}

TEST_F(RdaDec, ReleasedEncodingLibraryFailsTheRecord) {
  WithRealLibraries();
  DeExit();  // DeType still says the library is there
  std::string data = RandomBytes(64, 3);
  // DeType does not show the release, so decoding reaches the library and the record fails with
  // 84:1201.
  EXPECT_EQ(DecodeDecrypt(DE_TYPE_KODEX, data.data(), data.size()), RDA_DECODE_FAILED);
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(Names(reports.back(), 84, 1201));
  EXPECT_NE(Formatted(reports.back()).find("Cannot decode the data of a record."),
            std::string::npos);
}

// ---- Once-per-run notices -----------------------------------------------------------------

TEST_F(RdaDec, PreviewShowsTheEncodingLibraryOnce) {
  // Fields: the preview option, the coding word, DeIdShown before the calls, and whether one
  // report is expected.
  const struct {
    int preview;
    uint32_t word;
    int shownBefore;
    bool reported;
  } cases[] = {
      {0, 1, 0, false}, {1, 0, 0, false}, {1, 7, 0, false}, {1, 1, 1, false}, {1, 1, 0, true},
  };
  // A fixed name, so the notice text can be matched exactly.
  strcpy(DeId, "libkodex (test)");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.preview << " " << c.word << " " << c.shownBefore);
    opt.preview = c.preview;
    DeIdShown = c.shownBefore;
    ClearReports();
    DispEncrPrevMsg(c.word);
    // Called twice; at most one report shows that the notice sets its own once-flag.
    DispEncrPrevMsg(c.word);
    // Only preview on, with word 1 and nothing shown yet, gives the notice. Preview off, words 0
    // and 7, and a name already shown give none.
    ASSERT_EQ(reports.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(reportLevels[0], ERH_LEVEL_NORMAL);
      EXPECT_NE(Formatted(reports[0]).find("The backup data are decoded with libkodex (test)."),
                std::string::npos);
      EXPECT_EQ(DeIdShown, 1);
    }
  }
}

TEST_F(RdaDec, PreviewNoticeAndDecodingShareTheirOnceFlag) {
  WithRealLibraries();
  opt.preview = 1;
  // Preview shows the name and sets DeIdShown. The decode that follows must not show it again, so
  // exactly one 1200 is found.
  DispEncrPrevMsg(DE_TYPE_KODEX);
  std::string data = "x";
  // Encoded so that the decode below goes through the real library.
  DeEncode(data.data(), 1);
  EXPECT_EQ(DecodeDecrypt(DE_TYPE_KODEX, data.data(), data.size()), RDA_DECODE_DONE);
  EXPECT_EQ(Numbers(), (std::vector<int>{1200}));
}

TEST_F(RdaDec, CompressionLibraryIsNamedOnceWhenUsable) {
  strcpy(DcId, "libkompa (test)");
  // With no usable library the name is neither shown nor marked as shown.
  DcType = 0;
  DcShowIdOnce();
  EXPECT_TRUE(reports.empty()) << "no usable library, nothing to name";
  EXPECT_EQ(DcIdShown, 0);
  DcType = DC_TYPE_KOMPA;
  DcShowIdOnce();
  // A second call adds nothing.
  DcShowIdOnce();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reportLevels[0], ERH_LEVEL_NORMAL);
  EXPECT_TRUE(Names(reports[0], 84, 1250));
  EXPECT_NE(Formatted(reports[0]).find("The backup data are decompressed with libkompa (test)."),
            std::string::npos);
  EXPECT_EQ(DcIdShown, 1);
}

TEST_F(RdaDec, UnknownCompressionIsReportedOnce) {
  // The text shows 0xF4F4F4F5 as 4109694197, so the type is printed unsigned. The second unknown
  // type gives no second report.
  DcWarnUnknownType(0xF4F4F4F5);
  DcWarnUnknownType(3);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reportLevels[0], ERH_LEVEL_WARNING);
  EXPECT_TRUE(Names(reports[0], 84, 114));
  EXPECT_NE(Formatted(reports[0]).find("(type 4109694197): they are restored as stored."),
            std::string::npos)
      << Formatted(reports[0]);
  // Cleared by the first warning.
  EXPECT_EQ(DcErhFirst, 0);
}

}  // namespace
