// Error context and reporting: marking rules, error texts, the report path with its
// threshold and hooks, packing an error for a peer and reading one back, assertions.
#include "cmn/erh.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmn/cat/msgids.h"
#include "cmn/cat/nlscat.h"
#include "cmn/cmndirs.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "reportlog.h"
#include "testutil.h"

CMN_SOURCE_ID("tests/cmn/erh_test.cpp");

namespace {

using vexa_test::CaptureConsole;
using vexa_test::CaptureReport;
using vexa_test::consoleTexts;
using vexa_test::reports;

// Expected texts come from the catalogue itself, so these tests follow whatever texts are
// installed.
std::string Catalogue(int number) { return NlsGetFormat(NLS_SET_LIBRARY, number); }

// Returns an empty string on success, otherwise a message naming both strings, so EXPECT_EQ(...,
// "") prints what was missing.
std::string Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) == std::string::npos
             ? "missing \"" + needle + "\" in \"" + haystack + "\""
             : std::string();
}

// The "[number] text" form the library uses for a system error, built here from strerror.
std::string NoSuchFile() { return "[" + std::to_string(ENOENT) + "] " + strerror(ENOENT); }

class Erh : public ::testing::Test {
 protected:
  // ErhExit then ErhInit(0) gives each test fresh error state. The capture hooks collect reports
  // instead of printing them. Program name and additional id are set because headers must carry
  // them.
  void SetUp() override {
    ErhExit();
    ErhInit(0);
    vexa_test::echoReports = false;
    vexa_test::CaptureReports();
    CmnSetProgname("erhtest");
    CmnSetAdditionalId("AID-7");
  }
  // Also puts the default hooks back, as FreshStateHasTheDefaultHooks shows.
  void TearDown() override { ErhExit(); }
};

// ---- Marking, promoting, clearing ---------------------------------------------------

struct Step {
  // Selects which of the three calls a step makes; fields that the call does not take stay zero or
  // null.
  enum Op { kMark, kPromote, kClear } op;
  int code;
  int sysErrno;
  const char* function;
  int level;
};

// Holds the steps and the state every field must show after the last one.
struct StateCase {
  const char* name;
  std::vector<Step> steps;
  int code;
  int level;
  int sysErrno;
  const char* markFunction;
  bool hasSystemText;
};

TEST_F(Erh, MarkPromoteAndClearFollowTheFirstMark) {
  // The first mark holds until a clear. A promotion replaces only the code, even with no mark. A
  // clear empties code, errno, function and system text but keeps the level.
  const StateCase cases[] = {
      {"second mark is ignored",
       {{Step::kMark, 1012, ENOENT, "OpenFile", 2}, {Step::kMark, 1024, 0, "Alloc", 3}},
       1012,
       2,
       ENOENT,
       "OpenFile",
       true},
      {"promotion changes only the code",
       {{Step::kMark, 1012, EACCES, "OpenFile", 1}, {Step::kPromote, 1041, 0, nullptr, 0}},
       1041,
       1,
       EACCES,
       "OpenFile",
       true},
      {"clear empties everything but the level",
       {{Step::kMark, 1012, ENOENT, "OpenFile", 2}, {Step::kClear, 0, 0, nullptr, 0}},
       0,
       2,
       0,
       "",
       false},
      {"a mark after a clear takes",
       {{Step::kMark, 1012, ENOENT, "OpenFile", 2},
        {Step::kClear, 0, 0, nullptr, 0},
        {Step::kMark, 1024, 0, "Alloc", 3}},
       1024,
       3,
       0,
       "Alloc",
       false},
      {"promotion without a mark still sets the code",
       {{Step::kPromote, 1041, 0, nullptr, 0}},
       1041,
       0,
       0,
       "",
       false},
      {"null function is stored empty",
       {{Step::kMark, 1001, 0, nullptr, -1}},
       1001,
       -1,
       0,
       "",
       false},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-initialised per case so no mark leaks from the case before.
    ErhExit();
    ErhInit(0);
    for (const Step& s : c.steps) {
      switch (s.op) {
        case Step::kMark:
          ErhMarkM(s.code, s.sysErrno, s.function, s.level, rcsId, __LINE__);
          break;
        case Step::kPromote:
          ErhPromoteErrorM(s.code, rcsId, __LINE__);
          break;
        case Step::kClear:
          ErhClearErrorM(rcsId, __LINE__);
          break;
      }
    }
    const ErhPtd* const erh = ErhGetPtd();
    EXPECT_EQ(ErhErrno(), c.code);
    EXPECT_EQ(ErhErrnoLevel(), c.level);
    EXPECT_EQ(ErhSysErrno(), c.sysErrno);
    EXPECT_STREQ(erh->markFunction, c.markFunction);
    // System text appears only when a mark carried a nonzero errno.
    EXPECT_EQ(ErhSysErrorStr()[0] != '\0', c.hasSystemText);
    // ErhStatus points straight at the stored code, not at a copy.
    EXPECT_EQ(ErhStatus(), &erh->errorCode);
  }
}

TEST_F(Erh, MarkStoresPlaceAndSystemTextPromotionStoresReportPlace) {
  // The file name the library derives from rcsId, expected in both the mark and report places.
  std::string place = Get_FILE_from_rcsId(rcsId);
  ErhMarkM(1012, ENOENT, "OpenFile", 2, rcsId, 111);
  const ErhPtd* const erh = ErhGetPtd();
  EXPECT_EQ(place, erh->markFile);
  EXPECT_EQ(erh->markLine, 111);
  EXPECT_EQ(NoSuchFile(), erh->sysErrorText);
  EXPECT_NE(erh->markTime, 0);

  // A promotion records its own report place and leaves the mark place alone.
  ErhPromoteErrorM(1041, rcsId, 222);
  EXPECT_EQ(place, erh->reportFile);
  EXPECT_EQ(erh->reportLine, 222);
  EXPECT_EQ(erh->markLine, 111);  // the mark place stays

  ErhSetErrorInfo("more about it");
  EXPECT_STREQ(ErhGetErrorInfo(), "more about it");
  // A clear also empties the extra info and both places.
  ErhClearErrorM(rcsId, 333);
  EXPECT_STREQ(erh->markFile, "");
  EXPECT_STREQ(erh->reportFile, "");
  EXPECT_EQ(erh->reportLine, 0);
  EXPECT_STREQ(ErhGetErrorInfo(), "");
}

// The system text and function are cut to 255 characters and the extra info to 1023, whatever the
// input length.
TEST_F(Erh, LongTextsAreCutToTheirFields) {
  const std::string longText(5000, 'x');
  ErhSetSysErrorStr(longText.c_str());
  EXPECT_EQ(strlen(ErhSysErrorStr()), 255u);
  ErhSetErrorInfo(longText.c_str());
  EXPECT_EQ(strlen(ErhGetErrorInfo()), 1023u);
  ErhMarkM(1012, 0, longText.c_str(), 2, rcsId, __LINE__);
  EXPECT_EQ(strlen(ErhGetPtd()->markFunction), 255u);
}

TEST_F(Erh, MarkPromoteReportAndClearAreTraced) {
  const vexa_test::TempDir dir;
  // Trace files go to the directory named by KZ2DBGDIR. The range 1-10 covers every level this
  // sequence traces at.
  const vexa_test::EnvGuard traceDir("KZ2DBGDIR", dir.path().c_str());
  DbgInit("erhtrace", "1-10", "");
  ASSERT_TRUE(cmnDbgActive);
  ErhMarkM(1012, ENOENT, "OpenFile", 2, rcsId, __LINE__);
  // Ignored as a mark, yet traced as "ErhMark twice".
  ErhMarkM(1024, 0, "Alloc", 3, rcsId, __LINE__);
  ErhPromoteErrorM(1041, rcsId, __LINE__);
  ErhReportM("Reporter", rcsId, __LINE__);
  ErhFullReportPackedM("PackedReporter", 2, NlsPackMessage(NLS_SET_LIBRARY, 7), rcsId, __LINE__);
  ErhClearErrorM(rcsId, __LINE__);
  // Trace files are read only after DbgExit. Every file in the directory is joined, since the file
  // name is not fixed here.
  DbgExit();
  std::string trace;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    trace += vexa_test::ReadFile(entry.path().string());
  }
  for (const std::string& part :
       {std::string("[MARK 2] in OpenFile\n    Code is:1012  SystemErr: ") + NoSuchFile(),
        std::string("ErhMark twice: in ["), std::string("[PROMOTE 2]"),
        std::string("[REPORT 2] in Reporter"), std::string("[REPORT 2] in PackedReporter"),
        Catalogue(7), std::string("[CLEAR 2]")}) {
    EXPECT_EQ(Contains(trace, part), "");
  }
}

// ---- Error texts ---------------------------------------------------------------------

TEST_F(Erh, ErrnoToTextCoversEachKindOfMark) {
  // Reference texts from the same path: a code below 1000 must read as 1007.
  ErhMarkM(1007, 0, "f", 3, rcsId, __LINE__);
  const std::string internalText = ErhErrnoToText();
  ERH_CLEAR();
  ErhMarkM(1007, ENOENT, "f", 3, rcsId, __LINE__);
  const std::string internalWithSystem = ErhErrnoToText();
  ERH_CLEAR();

  struct Case {
    const char* name;
    bool initialised;
    int code;
    int sysErrno;
    const char* storedSystemText;
    std::string expected;  // exact, when not empty
    std::vector<std::string> parts;
  };
  // Before init, the text is "Marked error: " plus the code, or a stored literal text. Once
  // initialised, code 1026 shows only the system or stored text, no error shows catalogue text 7,
  // and code 1012 combines its catalogue text with the system text.
  const Case cases[] = {
      {"not initialised", false, 1012, ENOENT, nullptr, "Marked error: 1012", {}},
      {"not initialised, literal system text", false, 1026, 0, "disk on fire", "disk on fire", {}},
      {"system error shows its text verbatim", true, 1026, ENOENT, nullptr, NoSuchFile(), {}},
      {"stored literal message", true, 1026, 0, "disk on fire", "disk on fire", {}},
      {"no error", true, 0, 0, nullptr, Catalogue(7), {}},
      {"code below 1000", true, 500, 0, nullptr, internalText, {}},
      {"code below 1000 with system text", true, 500, ENOENT, nullptr, internalWithSystem, {}},
      {"code with system text", true, 1012, ENOENT, nullptr, "", {Catalogue(1012), NoSuchFile()}},
      {"code alone", true, 1012, 0, nullptr, Catalogue(1012), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Init is skipped for the first two cases so they run against uninitialised state.
    ErhExit();
    if (c.initialised) ErhInit(0);
    if (c.code) ErhMarkM(c.code, c.sysErrno, "f", 2, rcsId, __LINE__);
    // Overrides whatever text the mark derived from its errno.
    if (c.storedSystemText) ErhSetSysErrorStr(c.storedSystemText);
    const std::string text = ErhErrnoToText();
    if (!c.expected.empty()) {
      EXPECT_EQ(text, c.expected);
    }
    for (const std::string& part : c.parts) EXPECT_EQ(Contains(text, part), "");
  }
  // Proves the with-system reference really differs, so the below-1000 case with errno is a real
  // check.
  EXPECT_NE(internalText, internalWithSystem);
}

TEST(ErhLevels, TraceLevelIsTheReportLevelPlusTwo) {
  // For example, level 3 maps to 5 and -1 to 1.
  const int cases[][2] = {{-1, 1}, {0, 2}, {3, 5}, {4, 6}};
  for (const auto& c : cases) EXPECT_EQ(ErhLevelToDbgLevel(c[0]), c[1]) << c[0];
}

TEST(ErhSysErrno, TextIsCutToSizeAndNeedsFifteenBytes) {
  char out[64];
  strcpy(out, "untouched");
  // Below 15 bytes nothing is written at all, so the buffer keeps its old text.
  KZ2_SysErrnoToString(ENOENT, out, 14);
  EXPECT_STREQ(out, "untouched");
  // At 15 bytes the text is cut to 14 characters plus the terminator.
  KZ2_SysErrnoToString(ENOENT, out, 15);
  EXPECT_EQ(std::string(out), NoSuchFile().substr(0, 14));
  KZ2_SysErrnoToString(ENOENT, out, sizeof out);
  EXPECT_EQ(std::string(out), NoSuchFile());
  EXPECT_EQ(std::string(ErhSysErrnoToText(ENOENT)), NoSuchFile());
  // A null output buffer is tolerated.
  KZ2_SysErrnoToString(ENOENT, nullptr, 64);  // harmless
}

TEST_F(Erh, CmnInitFailureTexts) {
  struct Case {
    int code;
    int sysErrno;
    const char* expected;
  };
  const std::string denied = "[" + std::to_string(EACCES) + "] " + strerror(EACCES);
  // Codes 1040 to 1042 have fixed English texts and read "Unknown" without an errno. The last
  // case, with null expected text, is built below with the real EACCES text.
  const Case cases[] = {
      {1040, 0,
       "Non-recoverable error:\n(1040) Failed to obtain home directory from registry.\n"
       "System error: Unknown.\n"},
      {1041, 0,
       "Non-recoverable error:\n(1041) Failed to open the message catalog.\n"
       "System error: Unknown.\n"},
      {1042, 0,
       "Non-recoverable error:\n(1042) Failed to load libmarque shared library.\n"
       "System error: Unknown.\n"},
      {1001, EACCES, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Cleared first, or the first-mark rule would keep the previous case's code.
    ERH_CLEAR();
    ErhMarkM(c.code, c.sysErrno, "CmnInit", 3, rcsId, __LINE__);
    // The text is heap memory the caller frees.
    char* const text = ErhFormatCmnInitFailure();
    ASSERT_NE(text, nullptr);
    const std::string expected =
        c.expected ? c.expected
                   : "Non-recoverable error:\n(1001) Failed to initialize the working "
                     "environment.\nSystem error: " +
                         denied + "\n";
    EXPECT_EQ(std::string(text), expected);
    SAFE_FREE(text);
  }
}

// ---- Report path ---------------------------------------------------------------------

std::string HeaderFor(const char* text, int level) {
  // The header is written into a 4096-byte buffer. The headers test below shows it stays under
  // that size.
  char header[4096];
  // Expected reports use markTime as their time, so matching them proves the report path stamps
  // the same time.
  ErhAddHeader(header, text, level, static_cast<time_t>(ErhGetPtd()->markTime));
  return header;
}

TEST_F(Erh, ReportThresholdAndUnfilteredLevel) {
  // Levels below 3 are dropped. Level -1 skips both the threshold and the header and is passed on
  // as bare text.
  ErhSetReportLevel(3);
  EXPECT_EQ(ErhReportLevel(), 3);
  ErhFullReportM("fn", 2, "below the threshold", rcsId, __LINE__);
  EXPECT_TRUE(reports.empty());

  ErhFullReportM("fn", 3, "at the threshold", rcsId, __LINE__);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], HeaderFor("at the threshold", 3));
  // The error state also records the reporting function.
  EXPECT_EQ(ErhErrnoLevel(), 3);  // a full report's level becomes the error level
  EXPECT_STREQ(ErhGetPtd()->reportFunction, "fn");

  ErhFullReportM("fn", -1, "bare text", rcsId, __LINE__);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], "bare text");
  EXPECT_TRUE(consoleTexts.empty());
}

TEST_F(Erh, ReportsAreDroppedBeforeInit) {
  // With hooks installed but no init, every report form is dropped.
  ErhExit();
  ErhSetHooks(nullptr, CaptureReport, CaptureConsole);
  ErhMarkM(1012, 0, "f", 2, rcsId, __LINE__);
  ErhReportM("f", rcsId, __LINE__);
  ErhFullReportM("f", 2, "text", rcsId, __LINE__);
  ErhFullReportM("f", -1, "text", rcsId, __LINE__);
  EXPECT_TRUE(reports.empty());
}

TEST_F(Erh, ReportingTheMarkedErrorKeepsItMarked) {
  // ErhPackM returns the marked code, here 0, and reports nothing when nothing is marked.
  ErhReportM("fn", rcsId, __LINE__);  // nothing marked: nothing reported
  EXPECT_EQ(ErhPackM("fn", rcsId, __LINE__), 0);
  EXPECT_TRUE(reports.empty());

  ErhMarkM(1012, ENOENT, "OpenFile", 2, rcsId, __LINE__);
  ErhReportM("fn", rcsId, 444);
  // Reporting does not clear the mark, so a repeat yields an identical report and updates
  // reportLine.
  ErhReportM("fn", rcsId, 444);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], reports[1]);
  EXPECT_EQ(reports[0], HeaderFor(ErhErrnoToText(), 2));
  EXPECT_EQ(ErhErrno(), 1012);
  EXPECT_EQ(ErhGetPtd()->reportLine, 444);

  // An empty text in a full report stands for the marked error.
  ErhFullReportM("fn", 0, "", rcsId, __LINE__);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2], HeaderFor(ErhErrnoToText(), 2));

  // ErhPackM reports once more and returns the code, still without clearing it.
  EXPECT_EQ(ErhPackM("fn", rcsId, __LINE__), 1012);
  EXPECT_EQ(reports.size(), 4u);
  EXPECT_EQ(ErhErrno(), 1012);
}

TEST_F(Erh, ConsoleTextGoesToTheConsoleHook) {
  // What the hook returns is what ErhToConsole returns.
  ErhSetHooks(nullptr, CaptureReport, [](const char* text) { return CaptureConsole(text) + 6; });
  EXPECT_EQ(ErhToConsole("to the console"), 7);
  ASSERT_EQ(consoleTexts.size(), 1u);
  EXPECT_EQ(consoleTexts[0], "to the console");
  EXPECT_TRUE(reports.empty());
}

TEST_F(Erh, SetHooksReturnsThePreviousPairAndNullMeansDefault) {
  ErhHooks previous{};
  // The old pair is written into the given struct and its address returned. A null hook installs
  // the default one.
  EXPECT_EQ(ErhSetHooks(&previous, nullptr, nullptr), &previous);
  EXPECT_EQ(previous.reportHook, CaptureReport);
  EXPECT_EQ(previous.consoleHook, CaptureConsole);
  EXPECT_EQ(ErhGetPtd()->reportHook, ErhReportHook);
  EXPECT_EQ(ErhGetPtd()->consoleHook, ErhConsoleHook);
  // With no struct to fill, the call returns null yet still installs the new hooks.
  EXPECT_EQ(ErhSetHooks(nullptr, CaptureReport, nullptr), nullptr);
  EXPECT_EQ(ErhGetPtd()->reportHook, CaptureReport);
}

TEST_F(Erh, FreshStateHasTheDefaultHooks) {
  ErhExit();
  EXPECT_EQ(ErhGetPtd()->reportHook, ErhReportHook);
  EXPECT_EQ(ErhGetPtd()->consoleHook, ErhConsoleHook);
  EXPECT_EQ(ErhGetPtd()->initialised, 0);
}

TEST_F(Erh, DefaultHooksWriteToStandardError) {
  // Null hooks restore the defaults, which write to standard error.
  ErhSetHooks(nullptr, nullptr, nullptr);
  testing::internal::CaptureStderr();
  ErhToConsole("console words");
  ErhFullReportM("fn", 2, "report words", rcsId, __LINE__);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Contains(err, "console words"), "");
  EXPECT_EQ(Contains(err, "report words"), "");
}

// ---- Headers -------------------------------------------------------------------------

TEST_F(Erh, HeaderCarriesLevelTimeProgramHostTextAndId) {
  const time_t when = 1700000000;
  // Literal 2002 is the level name expected for level 2.
  const std::string levelName = NlsGetLiteral(2002);
  const std::string shortTime = StrShortFromTime(when);
  char header[4096];
  ErhAddHeader(header, "the text", 2, when);
  for (const std::string& part :
       {levelName, shortTime, std::string("erhtest"), std::string(cmnNodename),
        std::string("the text"), std::string("AID-7")}) {
    EXPECT_EQ(Contains(header, part), "");
  }

  // The output may be the text itself; an over-long text is cut, never overflows.
  strcpy(header, "aliased text");
  // Output and input may be the same buffer.
  ErhAddHeader(header, header, 2, when);
  EXPECT_EQ(Contains(header, "aliased text"), "");
  const std::string longText(6000, 'y');
  ErhAddHeader(header, longText.c_str(), 2, when);
  // A 6000-character text must come out cut below the buffer size.
  EXPECT_LT(strlen(header), 4096u);
}

TEST_F(Erh, PackedHeaderIsAPackedMessageAndIsKept) {
  char header[4096];
  // The packed form is compared by prefix only. It must also format back to readable text and be
  // kept in lastPackedHeader.
  ErhAddHeaderPack(header, "packed words", 1, 1700000000);
  const std::string packed = header;
  EXPECT_EQ(packed.rfind("15\x03 \x07\x01[12:1]", 0), 0u) << packed;
  EXPECT_STREQ(ErhGetPtd()->lastPackedHeader, header);
  char* const formatted = NlsFormatPackedMessage(header);
  ASSERT_NE(formatted, nullptr);
  EXPECT_EQ(Contains(formatted, "packed words"), "");
  EXPECT_EQ(Contains(formatted, "erhtest"), "");
  SAFE_FREE(formatted);
}

TEST_F(Erh, PackedReportOfThePackersOwnBufferKeepsTheMessage) {
  // The reported message lives in the packer's result buffer, which the header reuses.
  const char* const inner = NlsPackMessage(NLS_SET_LIBRARY, 7);
  ErhFullReportPackedM("fn", 2, inner, rcsId, __LINE__);
  ASSERT_EQ(reports.size(), 1u);
  // Copied into a std::string because NlsFormatPackedMessage takes a writable pointer and the
  // captured report must stay untouched.
  std::string copy = reports[0];
  char* const formatted = NlsFormatPackedMessage(copy.data());
  ASSERT_NE(formatted, nullptr);
  EXPECT_EQ(Contains(formatted, Catalogue(7)), "");
  EXPECT_EQ(Contains(formatted, "erhtest"), "");
  SAFE_FREE(formatted);
}

// ---- Packing an error for a peer -----------------------------------------------------

class ErhPacking : public Erh {
 protected:
  // Each test gets a message in buffer_ with number 42. Parsing must start after that number to
  // reach the error fields.
  void SetUp() override {
    Erh::SetUp();
    StrMsgInitL(&msg_);
    ASSERT_EQ(StrMsgStartExL(&msg_, buffer_, sizeof buffer_, 42, 1), 0);
  }
  // Appends fields as a peer would send them, then starts parsing after the number.
  void PeerSends(std::initializer_list<std::string> fields) {
    // Field order as the packer writes it: code, level, function, system text.
    for (const std::string& f : fields) ASSERT_EQ(StrMsgAppendL(&msg_, f.c_str()), 0);
    ASSERT_EQ(StrParseStartL(&msg_, nullptr), 42);
  }
  StrMsg msg_;
  char buffer_[8192];
};

TEST_F(ErhPacking, RoundTripCarriesCodeLevelFunctionAndSystemText) {
  ErhMarkM(1012, ENOENT, "OpenFile", 2, rcsId, __LINE__);
  // Packing moves the error into the message: the local code becomes 0.
  ASSERT_EQ(ErhPackMsgL(&msg_), 0);
  EXPECT_EQ(ErhErrno(), 0);  // packing hands the error over

  ASSERT_EQ(StrParseStartL(&msg_, nullptr), 42);
  // The errno is not carried, only its text. The function comes back with a " -> " prefix.
  EXPECT_EQ(ErhUnpackMsgL(&msg_), 1012);
  const ErhPtd* const erh = ErhGetPtd();
  EXPECT_EQ(ErhErrno(), 1012);
  EXPECT_EQ(ErhErrnoLevel(), 2);
  EXPECT_EQ(ErhSysErrno(), 0);
  EXPECT_STREQ(erh->markFunction, " -> OpenFile");
  EXPECT_EQ(NoSuchFile(), erh->sysErrorText);
}

TEST_F(ErhPacking, NoErrorPacksZeroAndUnpacksToNothing) {
  ERH_CLEAR();
  ErhSetSysErrorStr("stale text");  // not a marked error: not sent
  ASSERT_EQ(ErhPackMsgL(&msg_), 0);
  EXPECT_STREQ(ErhSysErrorStr(), "stale text");  // the state is left alone
  ASSERT_EQ(StrParseStartL(&msg_, nullptr), 42);
  // With no error, four fields are written: "0", "0" and two empty texts.
  const char* expected[] = {"0", "0", "", ""};
  for (const char* e : expected) {
    const char* const field = StrParseNextL(&msg_);
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field, e);
  }
  ASSERT_EQ(StrParseStartL(&msg_, nullptr), 42);
  // Empties the leftover text so the unpack runs against fully empty state.
  ErhSetSysErrorStr("");
  EXPECT_EQ(ErhUnpackMsgL(&msg_), 0);
  EXPECT_EQ(ErhErrno(), 0);
  EXPECT_STREQ(ErhGetPtd()->markFunction, "");
}

TEST_F(ErhPacking, RefusesMissingOrMalformedFields) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
  };
  // Fewer than four fields, a code that is not wholly a number or exceeds int range, and an empty
  // level all make the unpack return -1 and leave the code at 0.
  const Case cases[] = {
      {"two fields", {"1012", "2"}},
      {"three fields", {"1012", "2", "fn"}},
      {"code not a number", {"abc", "2", "fn", "text"}},
      {"code with trailing letters", {"1012x", "2", "fn", "text"}},
      {"level not a number", {"1012", "", "fn", "text"}},
      {"code out of range", {"99999999999", "2", "fn", "text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ERH_CLEAR();
    // The message is restarted per case so fields of earlier cases do not remain.
    StrMsgStartExL(&msg_, buffer_, sizeof buffer_, 42, 1);
    for (const std::string& f : c.fields) ASSERT_EQ(StrMsgAppendL(&msg_, f.c_str()), 0);
    ASSERT_EQ(StrParseStartL(&msg_, nullptr), 42);
    EXPECT_EQ(ErhUnpackMsgL(&msg_), -1);
    EXPECT_EQ(ErhErrno(), 0);
  }
}

TEST_F(ErhPacking, PeerTextsAreBoundedToTheirFields) {
  PeerSends({"1024", "3", std::string(1000, 'f'), std::string(1000, 's')});
  EXPECT_EQ(ErhUnpackMsgL(&msg_), 1024);
  const ErhPtd* const erh = ErhGetPtd();
  // The 255-character limit includes the " -> " prefix, so only 251 of the peer's characters
  // survive.
  EXPECT_EQ(strlen(erh->markFunction), 255u);
  EXPECT_EQ(std::string(erh->markFunction).rfind(" -> fff", 0), 0u);
  EXPECT_EQ(strlen(erh->sysErrorText), 255u);
}

TEST_F(ErhPacking, PeerLevelOutsideTheKnownLevelsReportsAsCritical) {
  PeerSends({"1024", "2147483647", "fn", ""});
  EXPECT_EQ(ErhUnpackMsgL(&msg_), 1024);
  // A level beyond the known ones is stored as 3, the critical level.
  EXPECT_EQ(ErhErrnoLevel(), 3);
}

TEST_F(ErhPacking, UnpackingKeepsAnEarlierLocalMark) {
  ErhMarkM(1012, ENOENT, "LocalOpen", 1, rcsId, __LINE__);
  PeerSends({"1024", "3", "RemoteAlloc", "remote text"});
  EXPECT_EQ(ErhUnpackMsgL(&msg_), 1024);
  // The unpack returns the peer's code, but the first-mark rule keeps the local mark and its text.
  EXPECT_EQ(ErhErrno(), 1012);
  EXPECT_STREQ(ErhGetPtd()->markFunction, "LocalOpen");
  EXPECT_EQ(NoSuchFile(), ErhSysErrorStr());
}

TEST_F(ErhPacking, DefaultMessageFormsWork) {
  // Starts the default message that the forms without a message argument use.
  StrMsgStartEx(nullptr, 0, 42, 0);
  ErhMarkM(1012, 0, "OpenFile", 2, rcsId, __LINE__);
  ASSERT_EQ(ErhPackMsg(), 0);
  ASSERT_EQ(StrParseStart(nullptr), 42);
  EXPECT_EQ(ErhUnpackMsg(), 1012);
}

// ---- Installed texts that disagree with our arguments --------------------------------

struct CatEntry {
  uint32_t set;
  uint32_t number;
  std::string text;
};

// A catalogue file in the installed format, entries given in set and number order.
std::string CatalogueFile(const std::vector<CatEntry>& entries) {
  std::string out;
  auto word = [&out](uint32_t v) {
    // Lowest byte first.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string strings;
  word(0xEAEBFCFDu);
  word(static_cast<uint32_t>(entries.size()));
  word(0);
  for (const CatEntry& e : entries) {
    word(e.set);
    word(e.number);
    // Offsets count from the start of the text area, which sits right after the entry table.
    word(static_cast<uint32_t>(strings.size()));
    strings += e.text;
    strings.push_back('\0');
  }
  return out + strings;
}

// Texts with more, fewer, positional and non-text conversions than the library passes.
const std::vector<CatEntry> kHostileTexts = {
    {11, 2002, "MAJOR"},
    {11, 2003, "CRITICAL"},
    {12, 1, "%s|%s|%s|%s|%s|%s|%s|%s %d %p"},
    {12, 3, "R:%2$s:%1$s:%s%%\\n"},
    {12, 5, "assert %2$s in %1$s"},
    {12, 6, "%s (%s) %d %f"},
    {12, 7, "nothing %5$s here"},
    {12, 1012, "cannot open %s"},
};

// The installation root is made by the parent and found in the environment by a
// death-test child, which runs the test again from the start.
constexpr char kSharedRootVar[] = "VEXA_TEST_ERH_ROOT";

// A death-test child runs SetUp again. It finds the parent's root in kSharedRootVar and rewrites
// the same catalogue there instead of making a new directory.
class ErhHostileCatalogue : public Erh {
 protected:
  void SetUp() override {
    Erh::SetUp();
    if (const char* inherited = getenv(kSharedRootVar)) {
      root_ = inherited;
    } else {
      made_.emplace();
      root_ = made_->path();
      // Exports the root so a child process can find it.
      shared_.emplace(kSharedRootVar, root_.c_str());
    }
    vexa_test::WriteFile(root_ + "/opt/vexa/lib/nls/C/vexa.cat", CatalogueFile(kHostileTexts));
    std::filesystem::create_directories(root_ + "/var/opt/vexa/log");
    installRoot_.emplace("KZ2_INSTALLROOT", root_.c_str());
    // LANG=C with LC_ALL and LC_MESSAGES unset selects the C catalogue written above.
    lang_.emplace("LANG", "C");
    lcAll_.emplace("LC_ALL", nullptr);
    lcMessages_.emplace("LC_MESSAGES", nullptr);
    // Directories and the catalogue are reset so the open below looks under the new root.
    CmnResetDirs();
    NlsCloseCatalog();
    ASSERT_EQ(NlsOpenCatalog(), 0);
  }
  void TearDown() override {
    NlsCloseCatalog();
    // The environment is restored before the directory reset, so the reset sees the original root.
    installRoot_.reset();
    lang_.reset();
    lcAll_.reset();
    lcMessages_.reset();
    CmnResetDirs();
    Erh::TearDown();
  }
  std::string root_;
  std::optional<vexa_test::TempDir> made_;
  std::optional<vexa_test::EnvGuard> shared_, installRoot_, lang_, lcAll_, lcMessages_;
};

TEST_F(ErhHostileCatalogue, ErrorTextsTakeOnlyTheArgumentsGiven) {
  ErhMarkM(1012, ENOENT, "OpenFile", 2, rcsId, __LINE__);
  // Conversions beyond the arguments given come out empty instead of reading past them.
  EXPECT_EQ(std::string(ErhErrnoToText()), "cannot open  (" + NoSuchFile() + ")  ");
  ERH_CLEAR();
  // With no error, text 12/7 is used, and its fifth positional argument is absent.
  EXPECT_STREQ(ErhErrnoToText(), "nothing  here");
}

// The packer reads the header's arguments by the program's own text, whatever the
// installed one takes: the header travels with its six texts, for the receiver's text.
TEST_F(ErhHostileCatalogue, HeaderTravelsWithItsSixTextsWhateverTheInstalledTextTakes) {
  const time_t when = 1700000000;
  // Text 12/1 has eight %s, a %d and a %p. Only the six texts passed are filled, and the rest
  // print empty.
  const std::string expected =
      "MAJOR|" + std::string(StrShortFromTime(when)) + "|erhtest|" + cmnNodename + "|txt|AID-7||  ";
  char header[4096];
  ErhAddHeader(header, "txt", 2, when);
  EXPECT_EQ(std::string(header), expected);
  ErhAddHeaderPack(header, "txt", 2, when);
  const std::string packed = header;
  // The level travels as literal 2002 and the time as a number.
  EXPECT_EQ(packed, "15\x03 \x07\x01[12:1]\x03 \x07\x02[2002]\x03 \x07\x05" + std::to_string(when) +
                        "\x03 erhtest\x03 " + cmnNodename + "\x03 txt\x03 AID-7\x03");
  EXPECT_EQ(std::string(ErhGetPtd()->lastPackedHeader), packed);
  char* const formatted = NlsFormatPackedMessage(header);
  ASSERT_NE(formatted, nullptr);
  EXPECT_EQ(std::string(formatted), expected);
  SAFE_FREE(formatted);
}

TEST_F(ErhHostileCatalogue, DefaultReportHookUsesPositionalArguments) {
  ErhSetHooks(nullptr, nullptr, nullptr);
  testing::internal::CaptureStderr();
  ErhFullReportM("fn", -1, "bare", rcsId, __LINE__);
  // Message 12/3 is formatted with the bare text as its first argument. Both %1$s and the plain %s
  // read it, while %2$s is empty. The catalogue's backslash-n ends the line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "R::bare:bare%\n");
}

TEST_F(ErhHostileCatalogue, PackedAssertionTravelsWithItsIdAndLine) {
  // The threadsafe style re-runs the test from the start in the child, which is why the root is
  // shared through the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vexa_test::EchoReports();
  // The packed report must carry the assertion's message 12:5 inside header 12:1, plus this file's
  // name and the given line number 4321.
  EXPECT_DEATH(ErhAssertPackedM("fn", 0, rcsId, 4321),
               "report: 15.*\\[12:1\\].*\\[12:5\\].*erh_test\\.cpp[^\x03]*\x03 4321\x03");
}

// A process whose installation root holds no catalogue (in the C locale): every look-up
// fails.
class ErhWithoutCatalogue : public Erh {
 protected:
  // Member guards are built before SetUp runs. The directory reset and catalogue close then make
  // look-ups use the empty root.
  void SetUp() override {
    Erh::SetUp();
    CmnResetDirs();
    NlsCloseCatalog();
  }
  void TearDown() override {
    NlsCloseCatalog();
    CmnResetDirs();
    Erh::TearDown();
  }

 private:
  // Declared before root_, so the directory exists when root_ is built from its path.
  const vexa_test::TempDir empty_;
  const vexa_test::EnvGuard root_{"KZ2_INSTALLROOT", empty_.path().c_str()};
  const vexa_test::EnvGuard lang_{"LANG", "C"};
  const vexa_test::EnvGuard lcAll_{"LC_ALL", nullptr};
};

// A process whose catalogue cannot be found still reports readable texts: the report
// path's own header and level names fall back to built-in English texts.
TEST_F(ErhWithoutCatalogue, ReportKeepsItsText) {
  // Level 2 falls back to the built-in "[Major]" name.
  ErhFullReportM("fn", 2, "the disk is full", rcsId, __LINE__);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(Contains(reports[0], "the disk is full"), "");
  EXPECT_EQ(Contains(reports[0], "[Major]"), "");
  EXPECT_EQ(Contains(reports[0], "erhtest@"), "");
}

// Without a catalogue a reported message travels with its real id and arguments inside
// the header's, and a marked error's text is its code with the system's text.
TEST_F(ErhWithoutCatalogue, ReportCarriesTheMessagesIdAndArguments) {
  // A level-1 report uses literal 2001. Its message keeps its own id 81:76 and both arguments
  // inside the header.
  ERH_REPORT_MSG("fn", 1, kMsgBdaStat, "/gone", "[2] No such file");
  ErhMarkM(3017, ENOENT, "Read", 2, rcsId, __LINE__);
  const std::string marked = ErhErrnoToText();
  ErhReportM("fn", rcsId, __LINE__);
  ERH_CLEAR();
  // A writable, zero-filled 4096-byte buffer. The search below stops only at the end of the
  // string, not at its first NUL.
  std::string plainHeader(4096, '\0');
  ErhAddHeader(plainHeader.data(), "words", 3, 1700000000);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(Contains(reports[0], "\x07\x01[12:1]\x03 \x07\x02[2001]\x03"), "");
  EXPECT_EQ(Contains(reports[0], "\x03 \x07\x01[81:76]\x03 /gone\x03 [2] No such file\x03 AID-7"),
            "");
  EXPECT_EQ(marked, "[12:3017]\nSystem error: " + NoSuchFile());
  EXPECT_EQ(Contains(reports[1], "[Major] From: erhtest@"), "");
  EXPECT_EQ(Contains(reports[1], "\n[12:3017]\nSystem error: " + NoSuchFile()), "");
  // Level 3 falls back to "[Critical]".
  EXPECT_EQ(Contains(plainHeader, "[Critical] From: erhtest@"), "");
}

// ---- Assertions and recursion --------------------------------------------------------

int ReportingAgainHook(const char* text) {
  ErhFullReportM("hook", 2, text, rcsId, __LINE__);
  return 1;
}

TEST_F(Erh, TrueAssertionDoesNothing) {
  // A true condition neither marks nor reports.
  ErhAssertM("fn", 1, rcsId, __LINE__);
  ErhAssertPackedM("fn", 1, rcsId, __LINE__);
  EXPECT_EQ(ErhErrno(), 0);
  EXPECT_TRUE(reports.empty());
}

TEST_F(Erh, FailedAssertionReportsAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Lets reports reach the death-test output so the regex can match the "report: " line.
  vexa_test::EchoReports();
  EXPECT_DEATH(ErhAssertM("AssertingFunction", 0, rcsId, __LINE__), "report: .*erh_test\\.cpp");
  EXPECT_DEATH(ERH_ASSERT_PACKED("AssertingFunction", 1 == 2), "report: .*erh_test\\.cpp");
}

TEST_F(Erh, AssertionReportMatchesTheCatalogueText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vexa_test::EchoReports();
  // The report is the header of 12/5 with this file's version string and the line.
  const int line = 4321;
  EXPECT_DEATH(ErhAssertM("AssertingFunction", 0, rcsId, line),
               "report: .*tests/cmn/erh_test\\.cpp 1\\.1 .*4321");
}

TEST_F(Erh, ReportHookThatReportsAgainAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ErhSetHooks(nullptr, ReportingAgainHook, nullptr);
  // An empty regex accepts any output, so only the abort itself is checked.
  EXPECT_DEATH(ErhFullReportM("fn", 2, "first", rcsId, __LINE__), "");
  EXPECT_DEATH(ErhFullReportPackedM("fn", 2, "first", rcsId, __LINE__), "");
}

}  // namespace
