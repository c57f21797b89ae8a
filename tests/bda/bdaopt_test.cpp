// Backup options: the keyword table and its argument forms (abbreviations, "no_", lists up
// to the next '-', "<file" entries), -volume faking, -section splitting, -size rules,
// -enhincr values, option files (-read, -readrm and its refusals), the parser's refusals
// with their messages and exit codes, the environment overrides, usage and version texts,
// and the identification loop of a small agent run under the fake session manager.
#include "da/bda/bdaopt.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/version.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/reconnect.h"
#include "dacmn/opttest.h"
#include "fakesm.h"
#include "reportlog.h"
#include "testutil.h"

CMN_SOURCE_ID("tests/bda/bdaopt_test.cpp");

namespace {

using opt_test::Items;
using vexa_test::AllFormatted;
using vexa_test::CaptureReport;
using vexa_test::EnvGuard;
using vexa_test::Formatted;
using vexa_test::Ids;
using vexa_test::IdsOf;
using vexa_test::ReadFile;
using vexa_test::Reported;
using vexa_test::reports;
using vexa_test::TempDir;
using vexa_test::WriteFile;

// ---- The fixture -----------------------------------------------------------------------

// Owns an argument vector "volbackup args..." for the parser.
class Args : public opt_test::ArgVector {
 public:
  // argv[0] is a full path; the version test expects the program name to be taken as its base
  // name, "volbackup".
  explicit Args(std::vector<std::string> words)
      : ArgVector("/opt/vexa/lbin/volbackup", std::move(words)) {}
};

class Opt : public ::testing::Test {
 protected:
  // The common library is set up once for the whole suite with the program name in capitals; the
  // version tests set this name back after changing it.
  static void SetUpTestSuite() { CmnInit("VOLBACKUP", "", "", "", "", 0); }

  void SetUp() override {
    // Every report is captured into `reports`, and both parser hooks are cleared so no test's hook
    // leaks into the next.
    reports.clear();
    ErhSetHooks(nullptr, CaptureReport, CaptureReport);
    bdaOptReadRmHook = nullptr;
    bdaOptEndHook = nullptr;
  }
  void TearDown() override {
    // Releases whatever the record owns, so the next test's OptInit starts from a clean record.
    OptFreeAll();
    ErhSetHooks(nullptr, nullptr, nullptr);
    bdaOptReadRmHook = nullptr;
    bdaOptEndHook = nullptr;
  }

  // OptInit and the parser over "volbackup words...".
  void Parse(std::vector<std::string> words) {
    // The argument vector lives in the fixture, so it stays valid until the next Parse replaces
    // it.
    args_ = std::make_unique<Args>(std::move(words));
    // OptInit runs first, as the agent does at start-up; it takes only the options it needs early,
    // and OptParseOptionsR handles the rest.
    OptInit(args_->argc(), args_->argv());
    OptParseOptionsR(args_->argc(), args_->argv());
  }

  std::unique_ptr<Args> args_;
  // Variables the post-parse step reads, unset for every test.
  EnvGuard env_[9] = {{"KZ2LOGENABLED", nullptr},
                      {"KZ2SIMULATEDATA", nullptr},
                      {"KZ2SIMULATEDFILESIZE", nullptr},
                      {"KZ2ENCODE", nullptr},
                      {"KZ2SKIPDIRECTORY", nullptr},
                      {"KZ2ENHINCR", nullptr},
                      {"KZ2ENHINCRFLAGS", nullptr},
                      {"KZ2ENHINCRLOG", nullptr},
                      {"KZ2NOCDF", nullptr}};
};

// ---- The keyword table ------------------------------------------------------------------

TEST_F(Opt, TableHasItsRowsInOrderWithUniqueSpellings) {
  // Checks the first and the last row, so a row added at either end or a change to BDA_OPT_ROWS
  // shows up here.
  EXPECT_EQ(optTab[0].id, 100);
  EXPECT_STREQ(optTab[0].pattern, "msg_begin");
  EXPECT_EQ(optTab[BDA_OPT_ROWS - 1].id, 82);
  EXPECT_STREQ(optTab[BDA_OPT_ROWS - 1].pattern, "quarn_con");
  // Every row's full keyword finds that row's id, and no full keyword is ambiguous.
  for (int r = 0; r < BDA_OPT_ROWS; ++r) {
    const std::string word = opt_test::FullKeyword(optTab[r].pattern);
    int negated = -1;
    // A full keyword must find its own row, which catches two rows whose spellings overlap.
    EXPECT_EQ(CliKwLookup(word.c_str(), optTab, BDA_OPT_ROWS, &negated), optTab[r].id) << word;
    if (optTab[r].flags & CLI_KW_NEGATABLE) {
      // On a negatable row, the "no_" form must find the same row and report the negation through
      // `negated`.
      EXPECT_EQ(CliKwLookup(("no_" + word).c_str(), optTab, BDA_OPT_ROWS, &negated), optTab[r].id)
          << word;
      EXPECT_EQ(negated, 1);
    }
  }
}

TEST_F(Opt, DefaultsBeforeAnyOption) {
  // "-log" is used because with no argument at all OptInit prints the version and ends the
  // process.
  Parse({"-log"});
  EXPECT_EQ(opt.type, 2);
  EXPECT_EQ(opt.volume, nullptr);  // "/" only after the post-parse step
  EXPECT_EQ(opt.fakeVolume, nullptr);
  EXPECT_STREQ(opt.name, "");
  EXPECT_STREQ(opt.objName, "");
  EXPECT_EQ(opt.access, 1);
  EXPECT_EQ(opt.enhincr, 0);
  // Without -id, the id is the process id.
  EXPECT_EQ(opt.id, static_cast<int32_t>(getpid()));
  EXPECT_EQ(opt.maHost, nullptr);
  EXPECT_EQ(opt.maPort, -1);
  EXPECT_STREQ(opt.output, "/dev/null");
  EXPECT_EQ(opt.hlink, 1);
  EXPECT_EQ(opt.cdf, 1);
  EXPECT_EQ(opt.blockSize, 1024);
  EXPECT_EQ(opt.vss, BDA_OPT_VSS_UNSET);
  EXPECT_STREQ(opt.sessionOwner, "");
  EXPECT_STREQ(opt.debugRanges, "");
  // The start time defaults to the current time; five seconds of slack covers a slow run.
  EXPECT_NEAR(opt.startTime, time(nullptr), 5);
  EXPECT_EQ(opt.log, 1);
  EXPECT_TRUE(Reported().empty());
}

TEST_F(Opt, NoCdfEnvironmentTurnsCdfOff) {
  // Setting the variable, here to an empty string, is enough to turn cdf off.
  EnvGuard noCdf("KZ2NOCDF", "");
  Parse({"-log"});
  EXPECT_EQ(opt.cdf, 0);
}

TEST_F(Opt, ArgumentFormsTable) {
  const Ids none;
  // A single unknown-argument report.
  const Ids unknown1 = {{81, 1}};
  const struct {
    std::vector<std::string> args;
    Ids reports;
    std::function<void()> check;
  } cases[] = {
      // Abbreviations down to the mandatory part, any case; "no_" only on negatable rows.
      {{"-acc", "5", "6"},
       none,
       [] {
         EXPECT_EQ(opt.access, 5);
         EXPECT_EQ(opt.accessSecond, 6);
       }},
      {{"-PROT", "3"},
       none,
       [] {
         // When the second value is not given it stays 0.
         EXPECT_EQ(opt.protection, 3);
         EXPECT_EQ(opt.protectionSecond, 0);
       }},
      {{"-ve"}, unknown1, [] {}},
      {{"-lock", "-no_lock"}, none, [] { EXPECT_EQ(opt.lock, 0); }},
      {{"-LOCK"}, none, [] { EXPECT_EQ(opt.lock, 1); }},
      {{"-no_trees", "/a"}, {{81, 1}, {81, 1}}, [] { EXPECT_EQ(opt.trees.count, 0u); }},
      {{"-no_level", "2"}, {{81, 1}, {81, 1}}, [] { EXPECT_EQ(opt.level, 0); }},
      {{"-no_"}, unknown1, [] {}},
      {{"word"}, unknown1, [] {}},
      // Values: taken only when present and not beginning with '-'.
      {{"-level", "3", "extra"}, unknown1, [] { EXPECT_EQ(opt.level, 3); }},
      {{"-since", "100", "200"},
       none,
       [] {
         // The first value is also kept as it was given, in sinceAsGiven.
         EXPECT_EQ(opt.since, 100);
         EXPECT_EQ(opt.sinceSecond, 200);
         EXPECT_EQ(opt.sinceAsGiven, 100);
       }},
      {{"-start", "12345", "-type", "6", "-load", "0.25", "-blk", "4096", "-report", "2"},
       none,
       [] {
         EXPECT_EQ(opt.startTime, 12345);
         EXPECT_EQ(opt.type, 6);
         EXPECT_DOUBLE_EQ(opt.load, 0.25);
         EXPECT_EQ(opt.blockSize, 4096);
         EXPECT_EQ(opt.reportLevel, 2);
       }},
      {{"-ma", "mahost", "5555"},
       none,
       [] {
         EXPECT_STREQ(opt.maHost, "mahost");
         EXPECT_EQ(opt.maPort, 5555);
       }},
      {{"-objname", "host:/fs", "-pre", "/bin/pre x", "-post_exec", "/bin/post"},
       none,
       [] {
         EXPECT_STREQ(opt.objName, "host:/fs");
         EXPECT_STREQ(opt.preExec, "/bin/pre x");
         EXPECT_STREQ(opt.postExec, "/bin/post");
       }},
      {{"-out", "/x//y/", "-browse", "//b//c"},
       none,
       [] {
         // Paths are cleaned: repeated slashes fold into one and a trailing slash is dropped, so
         // "/x//y/" becomes "/x/y".
         EXPECT_STREQ(opt.output, "/x/y");
         EXPECT_STREQ(opt.browsePath, "/b/c");
       }},
      // Flags.
      {{"-preview"},
       none,
       [] {
         // -preview also sets profile, and -no_preview clears both.
         EXPECT_EQ(opt.preview, 1);
         EXPECT_EQ(opt.profile, 1);
       }},
      {{"-preview", "-no_preview"},
       none,
       [] {
         EXPECT_EQ(opt.preview, 0);
         EXPECT_EQ(opt.profile, 0);
       }},
      {{"-prof", "-compress", "-touch", "-no_hlink", "-no_cdf", "-msg_begin"},
       none,
       [] {
         EXPECT_EQ(opt.profile, 1);
         EXPECT_EQ(opt.compress, 1);
         EXPECT_EQ(opt.touch, 1);
         EXPECT_EQ(opt.hlink, 0);
         EXPECT_EQ(opt.cdf, 0);
         EXPECT_EQ(opt.msgBegin, 1);
       }},
      {{"-exec", "-dbcheck"},
       none,
       [] {
         // These flags are stored inverted: the plain form clears the field and the "no_" form
         // sets it.
         EXPECT_EQ(opt.noExec, 0);
         EXPECT_EQ(opt.dbcheckOff, 0);
       }},
      {{"-no_exec", "-no_dbcheck"},
       none,
       [] {
         EXPECT_EQ(opt.noExec, 1);
         EXPECT_EQ(opt.dbcheckOff, 1);
       }},
      {{"-encode", "-level", "1"},
       none,
       [] {
         // -encode takes no value, so the following "-level 1" is parsed as usual.
         EXPECT_EQ(opt.encode, 1);
         EXPECT_EQ(opt.level, 1);
       }},
      // Rows without an effect of their own are reported as unknown.
      {{"-encrypt", "-no_encrypt", "-quarn", "-quarn_con"},
       {{81, 1}, {81, 1}, {81, 1}, {81, 1}},
       [] {}},
      // Ignored rows and skipped lists.
      {{"-case", "-no_archattr", "-nthlink", "-storedrim", "-share_info", "-nwuncompress",
        "-expand_sparse"},
       none,
       [] {}},
      {{"-inet", "a", "b", "-retry", "1", "-async", "x", "-retry_open", "2", "-sddf", "s", "-level",
        "7"},
       none,
       [] { EXPECT_EQ(opt.level, 7); }},
      {{"-async_readers", "-4", "-async_sectors", "8", "-max_read", "-1"}, none, [] {}},
      {{"-bmaname", "n", "m"}, unknown1, [] {}},
      {{"-on_busy", "wait", "-level", "1"}, none, [] { EXPECT_EQ(opt.level, 1); }},
      {{"-name", "n", "m", "-debug", "1-99", "suf", "sel"}, none, [] {}},
      // -id: each value in turn, then the reconnection id.
      {{"-id", "5", "7"},
       none,
       [] {
         // Each -id value replaces the one before; the last one, 7, also becomes the reconnection
         // id.
         EXPECT_EQ(opt.id, 7);
         EXPECT_EQ(DaGetReconnectState()->reconnectId, 7);
       }},
      {{"-lport", "smhost", "1234"},
       none,
       [] {
         EXPECT_STREQ(DaGetReconnectHost(), "smhost");
         EXPECT_EQ(DaGetReconnectPort(), 1234);
       }},
      {{"-aligned", "4", "x", "y"}, none, [] { EXPECT_EQ(opt.aligned, 4); }},
      {{"-align"}, none, [] { EXPECT_EQ(opt.aligned, 1); }},
      {{"-aligned", "-no_aligned"}, none, [] { EXPECT_EQ(opt.aligned, 0); }},
      {{"-var", "NAME", "value", "-variable", "X", "1"},
       none,
       [] {
         // Each pair of name and value is stored as one "name=value" entry.
         EXPECT_EQ(Items(opt.variables), (std::vector<std::string>{"NAME=value", "X=1"}));
       }},
      {{"-vss", "fallback", "-level", "1"},
       none,
       [] {
         // "fallback" is taken as the value of -vss, and parsing goes on with -level.
         EXPECT_EQ(opt.vss, 0);
         EXPECT_EQ(opt.level, 1);
       }},
      {{"-no_vss", "no_fallback"}, none, [] { EXPECT_EQ(opt.vss, 0); }},
      {{"-vss", "other"}, unknown1, [] { EXPECT_EQ(opt.vss, 0); }},
      {{"-ses_own", "u1", "u2", "-level", "2"},
       none,
       [] {
         // Only the first word is kept as the owner; "u2" is consumed without a report.
         EXPECT_STREQ(opt.sessionOwner, "u1");
         EXPECT_EQ(opt.level, 2);
       }},
      {{"-enhincr", "8"}, none, [] { EXPECT_EQ(opt.enhincr, 2); }},
      {{"-enh_incr", "5"}, none, [] { EXPECT_EQ(opt.enhincr, 5); }},
      {{"-enhincr"}, none, [] { EXPECT_EQ(opt.enhincr, 0); }},
      // Lists run to the next argument that begins with '-', entries cleaned as paths.
      {{"-trees", "/a//b/", "/c", "-ex", "/a/b/x", "-only", "*.c", "-skip", "*.o", "-level", "3"},
       none,
       [] {
         EXPECT_EQ(Items(opt.trees), (std::vector<std::string>{"/a/b", "/c"}));
         EXPECT_EQ(Items(opt.exclude), std::vector<std::string>{"/a/b/x"});
         EXPECT_EQ(Items(opt.only), std::vector<std::string>{"*.c"});
         EXPECT_EQ(Items(opt.skip), std::vector<std::string>{"*.o"});
         EXPECT_EQ(opt.level, 3);
       }},
      {{"-old_trees", "/o", "-old_ex", "/e", "-old_only", "p", "-old_skip", "q", "-trees", "/t"},
       none,
       [] {
         EXPECT_EQ(Items(opt.oldTrees), std::vector<std::string>{"/o"});
         EXPECT_EQ(Items(opt.oldExclude), std::vector<std::string>{"/e"});
         EXPECT_EQ(Items(opt.oldOnly), std::vector<std::string>{"p"});
         EXPECT_EQ(Items(opt.oldSkip), std::vector<std::string>{"q"});
         EXPECT_EQ(Items(opt.trees), std::vector<std::string>{"/t"});
       }},
      {{"-trees", "/a", "<"},
       unknown1,
       [] { EXPECT_EQ(Items(opt.trees), std::vector<std::string>{"/a"}); }},
      {{"-trees", "/a", "<", "-level", "1"}, unknown1, [] { EXPECT_EQ(opt.level, 1); }},
      // -mirror takes five values; a sixth is an argument of its own.
      {{"-mirror", "a", "b", "c", "d", "e", "-level", "2"},
       none,
       [] {
         // Exactly five words are taken, so "-level 2" is parsed as an option of its own.
         EXPECT_EQ(opt.mirrors.count, 5);
         EXPECT_EQ(opt.level, 2);
       }},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    reports.clear();
    // The reconnection host and port live outside the option record, so they are reset here for
    // each case.
    DaSetReconnectHost(nullptr);
    DaSetReconnectPort(0);
    Parse(c.args);
    // Compares the report ids in order and prints every formatted report on failure.
    EXPECT_EQ(Reported(), c.reports) << AllFormatted();
    c.check();
    // Freed so the next case's OptInit starts from an empty record.
    OptFreeAll();
  }
}

TEST_F(Opt, UnknownOptionReportNamesTheArgumentAtWarningLevel) {
  Parse({"-bogus"});
  ASSERT_EQ(reports.size(), 1u);
  // The report must name the argument as written and carry the warning level.
  const std::string text = Formatted(reports[0]);
  EXPECT_NE(text.find("-bogus"), std::string::npos) << text;
  EXPECT_NE(text.find("[Warning]"), std::string::npos) << text;
}

TEST_F(Opt, VariableNameIsCutAt2046Characters) {
  const std::string name(3000, 'n');
  // A 3000-character name keeps its first 2046 characters, followed by "=v".
  Parse({"-var", name, "v"});
  ASSERT_EQ(opt.variables.count, 1u);
  EXPECT_EQ(std::string(opt.variables.items[0]), std::string(2046, 'n') + "=v");
}

TEST_F(Opt, MirrorTextsAreKeptInOrder) {
  // The five words of each -mirror are appended in order: index 4 is the first group's last word
  // and index 9 is the second group's last.
  Parse({"-mirror", "h1", "p1", "h2", "p2", "x", "-mirror", "a", "b", "c", "d", "e"});
  ASSERT_EQ(opt.mirrors.count, 10);
  EXPECT_STREQ(static_cast<const char*>(IVecGet(&opt.mirrors, 0)), "h1");
  EXPECT_STREQ(static_cast<const char*>(IVecGet(&opt.mirrors, 4)), "x");
  EXPECT_STREQ(static_cast<const char*>(IVecGet(&opt.mirrors, 9)), "e");
}

// ---- List files ---------------------------------------------------------------------------

TEST_F(Opt, ListEntriesFromFiles) {
  TempDir dir;
  const std::string list = dir / "trees";
  WriteFile(list, "# trees\n/x\n\"/with blank\"\n");
  Parse({"-trees", "/a", "<" + list, "/b", "<", list, "-ex", "<" + dir / "missing", "/e"});
  EXPECT_EQ(Items(opt.trees),
            (std::vector<std::string>{"/a", "/x", "/with blank", "/b", "/x", "/with blank"}));
  EXPECT_EQ(Items(opt.exclude), std::vector<std::string>{"/e"});
  // The missing file, reported by the word reader as plain text.
  ASSERT_EQ(reports.size(), 1u);
  // The missing file is reported once, as plain text that contains its path.
  EXPECT_NE(reports[0].find(dir / "missing"), std::string::npos) << reports[0];
}

// ---- -volume ------------------------------------------------------------------------------

TEST_F(Opt, VolumeThatExistsIsTakenAsGiven) {
  TempDir dir;
  // A volume that exists is kept exactly as given, trailing "//" and all, with no cleaning.
  const std::string given = dir.path() + "//";
  Parse({"-volume", given});
  EXPECT_STREQ(opt.volume, given.c_str());
  EXPECT_EQ(opt.fakeVolume, nullptr);
}

TEST_F(Opt, VolumeFakingSplitsNameAndRealMountPoint) {
  // A value of "name=path" is split at its first '=': the cleaned left part becomes the faked name
  // and the cleaned right part the real volume. A value without '=' is only cleaned. So "/a=/b=c"
  // gives "/a" and "/b=c".
  const struct {
    const char* value;
    const char* fake;
    const char* volume;
  } cases[] = {
      {"/no/such//mnt=/real//mnt/", "/no/such/mnt", "/real/mnt"},
      {"/no/such//mnt/", nullptr, "/no/such/mnt"},
      {"/a=/b=c", "/a", "/b=c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Parse({"-vol", c.value});
    if (c.fake) {
      EXPECT_STREQ(opt.fakeVolume, c.fake);
    } else {
      EXPECT_EQ(opt.fakeVolume, nullptr);
    }
    EXPECT_STREQ(opt.volume, c.volume);
    OptFreeAll();
  }
}

TEST_F(Opt, LaterVolumeReplacesAFakedOne) {
  TempDir dir;
  // A later -volume that exists clears the faked name that the earlier one set.
  Parse({"-volume", "/no/such=/real", "-volume", dir.path()});
  EXPECT_EQ(opt.fakeVolume, nullptr);
  EXPECT_STREQ(opt.volume, dir.path().c_str());
}

TEST_F(Opt, TreesAfterAFakedVolumeWithASecondEqualSignAreRefused) {
  Parse({"-volume", "/no/such=/r=x", "-trees", "/t", "-level", "2"});
  // After a faked volume whose real part holds another '=', -trees is refused; /t is then reported
  // as a stray word, while -level is still parsed.
  EXPECT_EQ(Reported(), (Ids{{81, 1}, {81, 1}}));  // "-trees", then "/t" as a stray word
  EXPECT_EQ(opt.trees.count, 0u);
  EXPECT_EQ(opt.level, 2);
  reports.clear();
  Parse({"-volume", "/no/such=/r", "-trees", "/t"});
  EXPECT_TRUE(Reported().empty());
  EXPECT_EQ(Items(opt.trees), std::vector<std::string>{"/t"});
}

TEST_F(Opt, OptInitKeepsItsOwnCopyOfTheVolume) {
  Args args({"-volume", "/no/such/volume"});
  OptInit(args.argc(), args.argv());
  ASSERT_NE(opt.volume, nullptr);
  // argv[2] is the word after "-volume"; a different pointer shows that the record holds its own
  // copy.
  EXPECT_NE(opt.volume, args.argv()[2]);
  EXPECT_STREQ(opt.volume, "/no/such/volume");
  args.argv()[2][1] = 'X';  // the caller's vector may change or go away
  EXPECT_STREQ(opt.volume, "/no/such/volume");
  OptFreeAll();  // frees only the record's own copies
  EXPECT_EQ(opt.volume, nullptr);
  OptFreeAll();  // a second call is harmless
}

TEST_F(Opt, OptInitTakesNameDebugAndReportBeforeTheLibraryStarts) {
  Args args({"-trees", "/t", "-debug", "1-200", "dbgsuf", "-report", "3", "-name", "nm"});
  OptInit(args.argc(), args.argv());
  // The third -debug value is left empty because the next word, "-report", begins with '-'.
  EXPECT_STREQ(opt.debugRanges, "1-200");
  EXPECT_STREQ(opt.debugSuffix, "dbgsuf");
  EXPECT_STREQ(opt.debugSelect, "");
  EXPECT_EQ(opt.reportLevel, 3);
  EXPECT_STREQ(opt.name, "nm");
  // Lists and all other options are left for OptParseOptionsR.
  EXPECT_EQ(opt.trees.count, 0u);  // the rest waits for the parser
}

// ---- -section -----------------------------------------------------------------------------

TEST_F(Opt, SectionsAreSplitIntoNamesAndDevices) {
  // Each entry's "name=device" is split into a name and a device; a section without a device gets
  // " " in the device list, keeping both lists the same length.
  Parse({"-sec", "/s/a=/dev/a", "/s/b", "-sections", "/s/c=/dev/c"});
  EXPECT_EQ(Items(opt.sections), (std::vector<std::string>{"/s/a", "/s/b", "/s/c"}));
  // One device per section, even over several -section options; " " = the section itself.
  EXPECT_EQ(Items(opt.sectionDevices), (std::vector<std::string>{"/dev/a", " ", "/dev/c"}));
}

// ---- -size --------------------------------------------------------------------------------

TEST_F(Opt, SizeRangeRules) {
  const struct {
    // The bounds are given in units of 1024 bytes: "1 2" gives 1024 and 2048, an upper bound of 0
    // means none, a lower bound above the upper is refused, and a value whose byte count would not
    // fit in 64 bits is refused.
    std::vector<std::string> args;
    int64_t lower;
    int64_t upper;
    bool refused;
  } cases[] = {
      {{"-size", "1", "2"}, 1024, 2048, false},
      {{"-size", "10", "0"}, 10240, 0, false},  // no upper bound
      {{"-size", "5", "5"}, 5120, 5120, false},
      {{"-size", "4194304", "8388608"}, int64_t(4194304) << 10, int64_t(8388608) << 10, false},
      {{"-size", "10", "5"}, 0, 0, true},
      {{"-size", "9223372036854775807", "0"}, 0, 0, true},   // bytes would not fit 64 bits
      {{"-size", "1", "2", "-size", "3", "1"}, 0, 0, true},  // a refusal clears the range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    reports.clear();
    Parse(c.args);
    // A refusal leaves both bounds at 0, even when an earlier -size was accepted.
    EXPECT_EQ(opt.sizeLower, c.lower);
    EXPECT_EQ(opt.sizeUpper, c.upper);
    if (c.refused) {
      // A refusal makes exactly one report, and its text names -size.
      ASSERT_EQ(Reported(), (Ids{{12, 1032}}));
      EXPECT_NE(Formatted(reports[0]).find("-size"), std::string::npos);
    } else {
      EXPECT_TRUE(Reported().empty());
    }
    OptFreeAll();
  }
}

// ---- Option files -------------------------------------------------------------------------

TEST_F(Opt, ReadMergesAFileOnceAndSkipsLaterReads) {
  TempDir dir;
  // The first file sets level 4 and trees /r, and also contains a -read of its own.
  WriteFile(dir / "one", "-level 4 -trees /r\n-read " + dir / "two" + "\n");
  WriteFile(dir / "two", "-touch\n");
  // After the first -read has merged its file, neither the nested -read nor the later one on the
  // command line is read, and the word after the second one brings no report.
  Parse({"-read", dir / "one", "-lock", "-read", dir / "two", "extra-word-of-the-list"});
  EXPECT_EQ(opt.level, 4);
  EXPECT_EQ(Items(opt.trees), std::vector<std::string>{"/r"});
  EXPECT_EQ(opt.lock, 1);   // the command line goes on after the file
  EXPECT_EQ(opt.touch, 0);  // neither the nested nor the second -read is read
  EXPECT_TRUE(Reported().empty()) << AllFormatted();
}

TEST_F(Opt, UnreadableReadFileIsReportedAndStillEndsFurtherReads) {
  TempDir dir;
  WriteFile(dir / "two", "-touch\n");
  // A -read that cannot open its file still counts: the later -read is skipped, while the rest of
  // the command line is parsed.
  Parse({"-read", dir / "missing", "-read", dir / "two", "-lock"});
  ASSERT_EQ(reports.size(), 1u);
  // The one report names the missing file.
  EXPECT_NE(reports[0].find(dir / "missing"), std::string::npos) << reports[0];
  EXPECT_EQ(opt.touch, 0);
  EXPECT_EQ(opt.lock, 1);
}

TEST_F(Opt, ReadRmParsesTheFileDeletesItAndEndsTheLevel) {
  TempDir dir;
  const std::string file = dir / "opts";
  // The file's quoted words, in double and single quotes, each stay one word, so the variable
  // becomes "A B=c d". The file is created with mode 0600.
  WriteFile(file, "-level 5 -var \"A B\" 'c d'\n", 0600);
  Parse({"-lock", "-readrm", file, "-trees", "/x"});
  // Options before -readrm are kept; those after it are dropped.
  EXPECT_EQ(opt.lock, 1);
  EXPECT_EQ(opt.level, 5);
  EXPECT_EQ(Items(opt.variables), std::vector<std::string>{"A B=c d"});
  EXPECT_EQ(opt.trees.count, 0u);  // after -readrm nothing more of the command line
  // The file is gone after it has been read.
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  EXPECT_TRUE(Reported().empty()) << AllFormatted();
}

TEST_F(Opt, ReadRmAfterAReadIsSkippedAndTheFileStays) {
  TempDir dir;
  WriteFile(dir / "one", "-touch\n");
  WriteFile(dir / "rm", "-level 5\n");
  // Once a -read has been handled, the -readrm is skipped, so its level 5 is not applied and its
  // file stays in place.
  Parse({"-read", dir / "one", "-readrm", dir / "rm", "-lock"});
  EXPECT_EQ(opt.touch, 1);
  EXPECT_EQ(opt.level, 0);
  EXPECT_EQ(opt.lock, 1);
  EXPECT_EQ(access((dir / "rm").c_str(), F_OK), 0);
}

TEST_F(Opt, ReadRmLeavesAFileThatReplacedTheOneItRead) {
  TempDir dir;
  const std::string file = dir / "opts";
  WriteFile(file, "-level 5\n");
  // Static because the hook is a lambda without captures, passed as a plain function pointer.
  static std::string replacement;
  replacement = dir / "other";
  WriteFile(replacement, "someone else's file\n");
  // The hook runs after the file has been read and before it is deleted; it moves another file
  // into its place, and that file must survive.
  bdaOptReadRmHook = [](const char* path) { rename(replacement.c_str(), path); };
  Parse({"-readrm", file});
  EXPECT_EQ(opt.level, 5);
  EXPECT_EQ(ReadFile(file), "someone else's file\n");
}

using OptDeath = Opt;

TEST_F(OptDeath, ReadRmRefusesLinksAndSpecialFilesAndDeletesNothing) {
  TempDir dir;
  const std::string target = dir / "target";
  WriteFile(target, "-level 5\n");
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A symbolic link, a FIFO, a missing path and a directory each end the parser with code 4 before
  // "-level 1" is reached.
  for (const std::string& path : {link, fifo, dir / "missing", dir.path()}) {
    SCOPED_TRACE(path);
    EXPECT_EXIT(Parse({"-readrm", path, "-level", "1"}), ::testing::ExitedWithCode(4), "");
  }
  struct stat st;
  // The refused paths are not deleted: the link is still a link, its target is unchanged, and the
  // FIFO is still there.
  EXPECT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(target), "-level 5\n");
  EXPECT_EQ(lstat(fifo.c_str(), &st), 0);
}

TEST_F(OptDeath, ReadRmFailureReportsTheFileAtMajorLevel) {
  TempDir dir;
  const std::string link = dir / "link";
  ASSERT_EQ(symlink("/etc/passwd", link.c_str()), 0);
  const std::string out = dir / "reports";
  static std::string where;
  where = out;
  EXPECT_EXIT(
      {
        ErhSetHooks(
            nullptr,
            [](const char* text) {
              std::string all = ReadFile(where) + Formatted(text ? text : "") + "\n";
              WriteFile(where, all);
              return 1;
            },
            nullptr);
        Parse({"-readrm", link});
      },
      ::testing::ExitedWithCode(4), "");
  const std::string text = ReadFile(out);
  // The refusal is reported at major level and names the path as given.
  EXPECT_NE(text.find("[Major]"), std::string::npos) << text;
  EXPECT_NE(text.find(link), std::string::npos) << text;
}

// An option that takes a value and has none ends the agent with the option message before
// anything is read or written: a forgotten -output would back up into /dev/null. A value
// may not begin with '-'; the values of -debug, -access, -protection, -aligned, -enhincr,
// -vss and -async may be left out.
TEST_F(OptDeath, OptionsWithoutTheirValuesEndTheAgentWithFour) {
  const struct {
    std::vector<std::string> args;
    const char* option;  // named in the message as it was written
  } cases[] = {
      {{"-output"}, "-output"},
      {{"-out", "-profile"}, "-out"},
      {{"-trees"}, "-trees"},
      {{"-tree", "-output", "x"}, "-tree"},
      {{"-section"}, "-section"},
      {{"-sec", "-preview"}, "-sec"},
      {{"-ma"}, "-ma"},
      {{"-ma", "mahost"}, "-ma"},
      {{"-ma", "mahost", "-output", "x"}, "-ma"},
      {{"-volume"}, "-volume"},
      {{"-exclude"}, "-exclude"},
      {{"-only", "-log"}, "-only"},
      {{"-skip"}, "-skip"},
      {{"-old_trees"}, "-old_trees"},
      {{"-old_ex"}, "-old_ex"},
      {{"-old_only"}, "-old_only"},
      {{"-old_skip"}, "-old_skip"},
      {{"-id"}, "-id"},
      {{"-name", "-log"}, "-name"},
      {{"-bmaname"}, "-bmaname"},
      {{"-level"}, "-level"},
      {{"-level", "-3"}, "-level"},
      {{"-start"}, "-start"},
      {{"-since", "-log"}, "-since"},
      {{"-report"}, "-report"},
      {{"-pre_exec"}, "-pre_exec"},
      {{"-post", "-log"}, "-post"},
      {{"-read"}, "-read"},
      {{"-readrm"}, "-readrm"},
      {{"-load"}, "-load"},
      {{"-type"}, "-type"},
      {{"-lport"}, "-lport"},
      {{"-lport", "smhost"}, "-lport"},
      {{"-lport", "smhost", "-level", "2"}, "-lport"},
      {{"-objname"}, "-objname"},
      {{"-var"}, "-var"},
      {{"-var", "NAME"}, "-var"},
      {{"-var", "NAME", "-level", "2"}, "-var"},
      {{"-inet"}, "-inet"},
      {{"-mirror", "a", "b", "c", "d"}, "-mirror"},
      {{"-mirror", "h", "p", "h", "p", "-level", "3"}, "-mirror"},
      {{"-size"}, "-size"},
      {{"-size", "10"}, "-size"},
      {{"-size", "10", "-level"}, "-size"},
      {{"-ses_own"}, "-ses_own"},
      {{"-retry"}, "-retry"},
      {{"-on_busy"}, "-on_busy"},
      {{"-async_readers"}, "-async_readers"},
      {{"-retry_open"}, "-retry_open"},
      {{"-blksize", "-log"}, "-blksize"},
      {{"-sddf"}, "-sddf"},
      {{"-browse"}, "-browse"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_EXIT(
        {
          bdaOptEndHook = [](const char*, int code) {
            vexa_test::PrintReportsToStderr();
            _exit(code);
          };
          Parse(c.args);
        },
        ::testing::ExitedWithCode(4),
        std::string("80/1 .*\\[Critical\\].*: ") + c.option +
            " without its value\\. The agent ends");
  }
  // Without an end of the agent's own the parser ends the process with 4 itself.
  EXPECT_EXIT(Parse({"-output"}), ::testing::ExitedWithCode(4), "");
}

// The values that may be left out.
TEST_F(Opt, OptionalValuesMayBeLeftOut) {
  // Each of these options is followed by a word that begins with '-', so it gets no value, and
  // none of them ends the agent.
  Parse({"-debug", "-access", "-protection", "-aligned", "-enhincr", "-vss", "-async", "-level",
         "2"});
  EXPECT_EQ(opt.level, 2);
  // -aligned without a value sets 1.
  EXPECT_EQ(opt.aligned, 1);
  EXPECT_TRUE(Reported().empty()) << AllFormatted();
}

TEST_F(OptDeath, EncodeWithAnArgumentEndsWithFour) {
  // -encode takes no value; any argument after it, even after -no_encode, ends the process with 4.
  EXPECT_EXIT(Parse({"-encode", "secret"}), ::testing::ExitedWithCode(4), "");
  EXPECT_EXIT(Parse({"-no_encode", "x"}), ::testing::ExitedWithCode(4), "");
}

// ---- Version and usage --------------------------------------------------------------------

void RunToExit(const std::vector<std::string>& words, const std::string& outPath) {
  Args args(words);
  // Exit codes 90 and 91 differ from 0, so a failed redirect, or an OptInit that returns, fails
  // the death test.
  if (!freopen(outPath.c_str(), "w", stdout)) _exit(90);
  OptInit(args.argc(), args.argv());
  _exit(91);  // not reached: OptInit ends the process
}

TEST_F(OptDeath, VersionAndHelpEndTheProcessWithZero) {
  TempDir dir;
  char version[256];
  // The expected text is built under the name the version text uses, and the suite's own name is
  // set back afterwards.
  CmnSetProgname("volbackup");
  MakeVersionString(sizeof version, version);
  CmnSetProgname("VOLBACKUP");
  const std::string versionText = std::string(version) + "\n";
  const struct {
    std::vector<std::string> words;
    bool usage;
  } cases[] = {{{}, false},
               {{"-VER"}, false},
               {{"-trees", "/a", "-version"}, false},
               {{"-help"}, true},
               {{"-level", "1", "-help"}, true}};
  for (const auto& c : cases) {
    const std::string out = dir / "out";
    EXPECT_EXIT(RunToExit(c.words, out), ::testing::ExitedWithCode(0), "");
    const std::string text = ReadFile(out);
    if (c.usage) {
      // The usage must begin with "Options:" followed by the -help line.
      EXPECT_EQ(text.rfind("Options:\n\t-help\t\t\t\tprint out option description\n", 0), 0u)
          << text;
    } else {
      EXPECT_EQ(text, versionText);
    }
  }
}

TEST_F(Opt, VersionTextCarriesTheProgramBaseName) {
  Args args({"-log"});
  OptInit(args.argc(), args.argv());
  ::testing::internal::CaptureStdout();
  OptPrintVersion();
  const std::string text = ::testing::internal::GetCapturedStdout();
  // OptInit sets the program name to argv[0]'s base name; it is set back to the suite's name at
  // the end so later tests are unaffected.
  EXPECT_EQ(CmnGetProgname(), std::string("volbackup"));
  char version[256];
  MakeVersionString(sizeof version, version);
  EXPECT_EQ(text, std::string(version) + "\n");
  EXPECT_NE(text.find("volbackup"), std::string::npos);
  CmnSetProgname("VOLBACKUP");
}

// Every option the usage text advertises is one the parser knows.
TEST_F(Opt, EveryOptionInTheUsageIsInTheTable) {
  ::testing::internal::CaptureStdout();
  OptPrintUsage();
  const std::string text = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(text.rfind("Options:\n", 0), 0u);
  EXPECT_NE(text.find("\n\t-var[iable <name=value>\t\tuser defined options\n"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // Collects the run of lowercase letters and underscores from *pos onward and leaves *pos on the
  // first character after it.
  auto word = [](const std::string& line, size_t* pos) {
    const size_t start = *pos;
    while (*pos < line.size() &&
           (islower(static_cast<unsigned char>(line[*pos])) || line[*pos] == '_'))
      ++*pos;
    return line.substr(start, *pos - start);
  };
  int seen = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Only lines that begin with a tab and '-' name an option.
    if (line.rfind("\t-", 0) != 0) continue;
    size_t pos = 2;
    // A leading "[no_]" marks a negatable option, whose negated spellings are checked as well.
    const bool negatable = line.compare(pos, 5, "[no_]") == 0;
    if (negatable) pos += 5;
    const std::string shortest = word(line, &pos);
    std::string longest = shortest;
    // The part in brackets completes the keyword: "\t-var[iable <name=value>" gives "var" as the
    // shortest spelling and "variable" as the longest.
    if (pos < line.size() && line[pos] == '[') {
      ++pos;
      longest += word(line, &pos);
    }
    for (const std::string& w : {shortest, longest}) {
      EXPECT_GE(CliKwLookup(w.c_str(), optTab, BDA_OPT_ROWS, nullptr), 0) << w;
      if (negatable) {
        int negated = 0;
        EXPECT_GE(CliKwLookup(("no_" + w).c_str(), optTab, BDA_OPT_ROWS, &negated), 0) << w;
        EXPECT_EQ(negated, 1);
      }
    }
    ++seen;
  }
  // The usage text is expected to name exactly 24 options.
  EXPECT_EQ(seen, 24);
}

// ---- Post-parse and environment -----------------------------------------------------------

TEST_F(Opt, UsageNamesEachOptionOnce) {
  ::testing::internal::CaptureStdout();
  OptPrintUsage();
  opt_test::ExpectUsageNamesEachOptionOnce(::testing::internal::GetCapturedStdout(), optTab,
                                           BDA_OPT_ROWS);
}

TEST_F(Opt, PostParseDefaultsAndEnvironmentOverrides) {
  Parse({"-log"});
  OptPostParseOptions();
  // After the post-parse step, a missing volume becomes "/", a missing -enhincr becomes -1, and
  // encoding stays off.
  EXPECT_STREQ(opt.volume, "/");
  EXPECT_EQ(opt.enhincr, -1);
  EXPECT_EQ(opt.encode, 0);
  OptFreeAll();

  EnvGuard log("KZ2LOGENABLED", "0");
  EnvGuard sim("KZ2SIMULATEDATA", "yes");
  EnvGuard size("KZ2SIMULATEDFILESIZE", "7");
  EnvGuard encode("KZ2ENCODE", "on");
  // "0" turns logging off, "yes" turns data simulation on, 7 sets the simulated file size, and
  // "on" turns encoding on.
  EnvGuard skip("KZ2SKIPDIRECTORY", "junk");  // not a value: the option's value stays
  Parse({"-log"});
  // Set by hand so the test can see that an environment value that is not a number leaves the
  // field alone.
  opt.skipDirectory = 3;
  OptPostParseOptions();
  EXPECT_EQ(opt.log, 0);
  EXPECT_EQ(opt.simulateData, 1);
  EXPECT_EQ(opt.simulatedFileSize, 7);
  EXPECT_EQ(opt.encode, 1);
  EXPECT_EQ(opt.skipDirectory, 3);
}

TEST_F(Opt, EnhancedIncrementalLevelFlagsAndLevel) {
  // An -enhincr value is kept whole, and its flags are expected to be that value shifted right by
  // 8 bits: 4866 = 0x1302 gives 0x13, and 3145730 = 0x300002 gives 0x3000. From the environment,
  // -2 gives 0 and 0 gives -1; a value from the option wins over one from the environment.
  const struct {
    std::vector<std::string> args;
    const char* enhincrEnv;
    const char* flagsEnv;
    const char* logEnv;
    int enhincr;
    int flags;
    int log;
    int level;
  } cases[] = {
      {{"-log"}, nullptr, nullptr, nullptr, -1, 0, 0, 0},
      {{"-enhincr"}, nullptr, "5", "1", -1, 0, 0, 0},  // off: the flag variables do not count
      {{"-log"}, "-2", nullptr, nullptr, 0, 0, 0, 0},
      {{"-log"}, "0", nullptr, nullptr, -1, 0, 0, 0},
      {{"-log"}, "3", "16", "1", 3, 16, 1, 0},
      {{"-enhincr", "2"}, "5", nullptr, nullptr, 2, 0, 0, 0},  // the option wins
      {{"-enhincr", "8"}, nullptr, nullptr, nullptr, 2, 0, 0, 0},
      {{"-enhincr", "4866"}, nullptr, nullptr, nullptr, 4866, 0x13, 0, 0},
      // Flag 0x1000 raises level 2 to 3; flag 0x2000 then raises 3 to 4.
      {{"-enhincr", "1048578", "-level", "2"}, nullptr, nullptr, nullptr, 1048578, 0x1000, 0, 3},
      {{"-enhincr", "3145730", "-level", "2"}, nullptr, nullptr, nullptr, 3145730, 0x3000, 0, 4},
      {{"-enhincr", "2097154", "-level", "2"}, nullptr, nullptr, nullptr, 2097154, 0x2000, 0, 2},
      {{"-enhincr", "2", "-level", "2"}, nullptr, "4096", nullptr, 2, 0x1000, 0, 3},
      {{"-enhincr", "-1", "-level", "2"}, nullptr, nullptr, nullptr, -1, 0, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.args.back() << " env=" << (c.enhincrEnv ? c.enhincrEnv : "-"));
    // The guards are created inside the loop, so each case starts with its own variables and a
    // null value leaves a variable unset.
    EnvGuard e("KZ2ENHINCR", c.enhincrEnv);
    EnvGuard f("KZ2ENHINCRFLAGS", c.flagsEnv);
    EnvGuard l("KZ2ENHINCRLOG", c.logEnv);
    Parse(c.args);
    OptPostParseOptions();
    EXPECT_EQ(opt.enhincr, c.enhincr);
    EXPECT_EQ(opt.enhincrFlags, c.flags);
    EXPECT_EQ(opt.enhincrLog, c.log);
    EXPECT_EQ(opt.level, c.level);
    OptFreeAll();
  }
}

// ---- Identification under the fake session manager ----------------------------------------

using opt_test::Field;
using opt_test::Names;
using opt_test::Texts;

fakesm::Options Agent(std::vector<std::string> args) {
  // Builds the fake session manager's options to run the small agent with these arguments.
  return opt_test::Agent(BDAOPT_TESTAGENT, std::move(args));
}

TEST(OptIdentification, AnswersProtocolAppliesOptionMessagesAndBegins) {
  fakesm::Options o = Agent({"-msg_begin", "-trees", "/cmd", "-level", "1"});
  // Each inner list is one options message sent during the identification loop. Trees add to the
  // command line's trees, the later level replaces the earlier one, and the -id also becomes the
  // reconnection id.
  o.options = {{"-trees", "/a//", "/b", "-level", "3"}, {"-sec", "/s=/dev/s", "-id", "42"}};
  const fakesm::Result r = fakesm::Run(o);
  EXPECT_TRUE(r.errors.empty()) << r.Dump();
  EXPECT_EQ(r.exitCode, 0) << r.Dump();
  ASSERT_NO_FATAL_FAILURE(opt_test::ExpectProtocolAnswer(r, "VOLBACKUP"));
  EXPECT_EQ(Field(r, "con"), "1");
  EXPECT_EQ(Field(r, "trees"), "/cmd,/a,/b");
  EXPECT_EQ(Field(r, "level"), "3");
  EXPECT_EQ(Field(r, "sections"), "/s");
  EXPECT_EQ(Field(r, "sectionDevices"), "/dev/s");
  EXPECT_EQ(Field(r, "id"), "42");
  EXPECT_EQ(Field(r, "reconnectId"), "42");
  // The volume is "/" only because the post-parse step runs after the loop.
  EXPECT_EQ(Field(r, "volume"), "/");  // post-parse ran after the loop
  EXPECT_EQ(r.finalNumber, 6);
  ASSERT_FALSE(Texts(r).empty());
  // The agent's first text after parsing must be "begun".
  EXPECT_EQ(Texts(r)[0], "begun");
}

TEST(OptIdentification, OptionMessageErrorsAreReportedAndParsingGoesOn) {
  fakesm::Options o = Agent({"-msg_begin"});
  o.options = {{"-bogus", "-level", "2", "stray"}, {"-read", "/no/such/file", "-lock"}};
  const fakesm::Result r = fakesm::Run(o);
  EXPECT_TRUE(r.errors.empty()) << r.Dump();
  EXPECT_EQ(r.exitCode, 0);
  int unknown = 0;
  for (const fakesm::Report& report : r.reports) unknown += report.Names(81, 1) ? 1 : 0;
  // Within an options message, both an unknown option and a stray word are reported, and the
  // message goes on being parsed.
  EXPECT_EQ(unknown, 2) << r.Dump();  // "-bogus" and "stray"
  EXPECT_EQ(Field(r, "level"), "2");
  // -read inside an options message is skipped with its file, and parsing goes on.
  for (const fakesm::Report& report : r.reports)
    EXPECT_EQ(report.text.find("/no/such/file"), std::string::npos) << report.text;
  EXPECT_EQ(Field(r, "lock"), "1");
}

TEST(OptIdentification, OverlongProtocolTextsAreParsedWithinBounds) {
  opt_test::ExpectOverlongProtocolTextsParsedWithinBounds(BDAOPT_TESTAGENT, {"-level", "1"},
                                                          {{"level", "1"}});
}

TEST(OptIdentification, WithoutMsgBeginThereIsNoLoop) {
  opt_test::ExpectNoExchangeWithoutMsgBegin(BDAOPT_TESTAGENT, {"-level", "4"}, {{"level", "4"}});
}

TEST(OptIdentification, EndsBeforeBeginWithTheDocumentedCodes) {
  opt_test::ExpectEndsBeforeBeginWithTheDocumentedCodes(BDAOPT_TESTAGENT);
}

TEST(OptIdentification, BrokenConnectionBeforeBeginEndsWithZero) {
  opt_test::ExpectBrokenConnectionBeforeBeginEndsWithZero(BDAOPT_TESTAGENT);
}

TEST(OptIdentification, EncodeArgumentInAnOptionsMessageEndsWithFourAndNoFinalMessage) {
  fakesm::Options o = Agent({"-msg_begin"});
  o.options = {{"-encode", "key"}};
  const fakesm::Result r = fakesm::Run(o);
  EXPECT_EQ(r.exitCode, 4) << r.Dump();
  // The agent ends with 4 and the encode report before sending its final message, so no final
  // number is recorded.
  EXPECT_TRUE(Names(r, 81, 1350)) << r.Dump();
  EXPECT_EQ(r.finalNumber, -1);
}

}  // namespace
