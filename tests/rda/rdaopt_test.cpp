// Restore options: the keyword table and its argument forms (abbreviations, "no_", values
// taken only when they do not begin with '-', lists), the tree groups with -into, -as,
// -readno and the pattern options, the overwrite modes, section and file lists, option
// files (-read once, refused links and special files), the refusals with their messages and
// exit codes, path safety of tree paths, values held to their ranges, the list operations,
// usage and version texts, DaQuickExit, and the identification exchange of a small agent
// run under the fake session manager.
#include "da/rda/rdaopt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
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
#include "da/rda/volrestore.h"
#include "dacmn/opttest.h"
#include "fakesm.h"
#include "reportlog.h"
#include "testutil.h"

CMN_SOURCE_ID("tests/rda/rdaopt_test.cpp");

namespace {

using vexa_test::AllFormatted;
using vexa_test::CaptureReport;
using vexa_test::Formatted;
using vexa_test::Ids;
using vexa_test::IdsOf;
using vexa_test::Reported;
using vexa_test::reports;
using Words = std::vector<std::string>;
using opt_test::Items;
using vexa_test::EnvGuard;
using vexa_test::ReadFile;
using vexa_test::TempDir;
using vexa_test::WriteFile;

}  // namespace

// The end every restore program defines: here it shows the reports on standard error, one
// line each as "set/number text", for the death tests to match, and ends with the code.
extern "C" [[noreturn]] void RdaExit(int code) {
  // The death tests match their patterns against this standard-error text ("set/number text" per
  // report), so every report captured since SetUp has to be written out before the child process
  // ends.
  vexa_test::PrintReportsToStderr();
  // _exit rather than exit: the death-test child ends at once without running atexit handlers or
  // static destructors, so the code the parser passes becomes the exit status that EXPECT_EXIT
  // compares.
  _exit(code);
}

namespace {

// ---- The record in words -----------------------------------------------------------------

std::string Join(const Avec& list) {
  std::string out;
  // Joins with '+' and puts no separator before the first item: {"/a/x", "/a/y"} gives
  // "/a/x+/a/y", and an empty list gives "".
  for (int i = 0; i < list.count; ++i) out += (i ? "+" : "") + std::string(list.strings[i]);
  return out;
}

// Each tree as "name[ into=..][ as=..] pending=n[ exclude=a+b][ only=..][ skip=..]".
Words Trees() {
  Words out;
  // One string per entry in list order; the optional parts appear only when set, so a case can
  // compare whole strings such as "/a/ into=/x pending=1".
  for (int i = 0; i < opt.trees.count; ++i) {
    const RdaTreeEntry* const t = opt.trees.entries[i];
    std::string s = t->name;
    if (t->into) s += std::string(" into=") + t->into;
    if (t->as) s += std::string(" as=") + t->as;
    // pending is always printed, also at its default of 1, so a changed -readno count always shows
    // in the compared text.
    s += " pending=" + std::to_string(t->pending);
    if (t->exclude.count > 0) s += " exclude=" + Join(t->exclude);
    if (t->only.count > 0) s += " only=" + Join(t->only);
    if (t->skip.count > 0) s += " skip=" + Join(t->skip);
    out.push_back(s);
  }
  return out;
}

// Each entry as "name" or "name=newName".
Words Names(const RdaNameList& list) {
  Words out;
  for (int i = 0; i < list.count; ++i) {
    // The entry's name comes first and its newName follows '=': "-section new=/dev/old" is stored
    // with name "/dev/old" and newName "new" and is shown as "/dev/old=new".
    std::string s = list.entries[i]->name;
    if (list.entries[i]->newName) s += std::string("=") + list.entries[i]->newName;
    out.push_back(s);
  }
  return out;
}

// ---- The fixture -----------------------------------------------------------------------

// Owns an argument vector "volrestore words..." for the parser.
class Args : public opt_test::ArgVector {
 public:
  // The version test relies on OptInit taking the program name from this first word, whose base
  // name is "volrestore".
  explicit Args(Words words) : ArgVector("/opt/vexa/lbin/volrestore", std::move(words)) {}
};

class Opt : public ::testing::Test {
 protected:
  // Runs once for the whole suite under the upper-case name; the tests that change the program
  // name set it back to "VOLRESTORE" before they end.
  static void SetUpTestSuite() { CmnInit("VOLRESTORE", "", "", "", "", 0); }

  void SetUp() override {
    // reports, rdaOptRawRestore and getCkpStatusHook are globals shared by every test, so each one
    // is reset here; a leftover raw flag or hook from an earlier test would change how the next
    // test parses.
    reports.clear();
    // Both the report hook and the text hook go to the capture, so Reported() and AllFormatted()
    // see every message the parser emits.
    ErhSetHooks(nullptr, CaptureReport, CaptureReport);
    rdaOptRawRestore = 0;
    getCkpStatusHook = nullptr;
  }
  void TearDown() override {
    // Releases whatever the last Parse left behind; the table tests already call OptFreeAll
    // between cases, and a second call is harmless, as
    // TextsAreOwnedCopiesAndFreeingTwiceIsHarmless shows.
    OptFreeAll();
    ErhSetHooks(nullptr, nullptr, nullptr);
    rdaOptRawRestore = 0;
    getCkpStatusHook = nullptr;
  }

  // OptInit and the parser over "volrestore words...".
  void Parse(Words words) {
    // The fixture owns the vector rather than a local, so a test can still reach the same argv
    // after parsing; assigning a new one releases the one from the previous Parse.
    args_ = std::make_unique<Args>(std::move(words));
    // The same order the agent's main uses: OptInit takes -debug, -report and -name first, and the
    // parser then skips them.
    OptInit(args_->argc(), args_->argv());
    OptParseOptionsR(args_->argc(), args_->argv());
  }

  std::unique_ptr<Args> args_;
  // Unsets both variables for every test, so the expected defaults (cdf 1, overwrite mode 4) do
  // not depend on the environment the tests run in; tests that need a value set their own inner
  // guard.
  EnvGuard noCdf_{"KZ2NOCDF", nullptr};
  EnvGuard oldMerge_{"KZ2OLDMERGE", nullptr};
};

using OptDeath = Opt;

// ---- The keyword table ------------------------------------------------------------------

TEST_F(Opt, EveryKeywordFindsItsRowAndNoFormsOnlyWhereAllowed) {
  // ASSERT rather than EXPECT, because the loop below indexes optTab up to this count, and the
  // first and last rows pin where the table begins and ends.
  ASSERT_EQ(RDA_OPT_ROWS, 55);
  EXPECT_EQ(optTab[0].id, 1);
  EXPECT_STREQ(optTab[0].pattern, "help");
  EXPECT_EQ(optTab[RDA_OPT_ROWS - 1].id, 101);
  EXPECT_STREQ(optTab[RDA_OPT_ROWS - 1].pattern, "start_time");
  for (int r = 0; r < RDA_OPT_ROWS; ++r) {
    // For each row, the keyword written out in full must find its own row. Its "no_" form finds
    // the same row, with negated set to 1, only when the row is flagged CLI_KW_NEGATABLE;
    // otherwise it finds nothing (-1).
    const std::string word = opt_test::FullKeyword(optTab[r].pattern);
    int negated = -1;
    EXPECT_EQ(CliKwLookup(word.c_str(), optTab, RDA_OPT_ROWS, &negated), optTab[r].id) << word;
    const int noForm = CliKwLookup(("no_" + word).c_str(), optTab, RDA_OPT_ROWS, &negated);
    if (optTab[r].flags & CLI_KW_NEGATABLE) {
      EXPECT_EQ(noForm, optTab[r].id) << word;
      EXPECT_EQ(negated, 1);
    } else {
      EXPECT_EQ(noForm, -1) << word;
    }
  }
}

TEST_F(Opt, AbbreviationsStopAtTheMandatoryPart) {
  // -1 means no row was found: the word stops short of a row's mandatory part ("ve", "mov", "sec")
  // or matches no row at all ("merges"). Lookup ignores case ("MERGE_NEW"), and "no_" works only
  // on negatable rows ("no_ov" finds a row, "no_merge" and "no_trees" do not).
  const struct {
    const char* word;
    int id;
  } cases[] = {
      {"ver", 2},        {"ve", -1},     {"vo", 3},        {"v", -1},         {"pro", 8},
      {"pr", -1},        {"pre", 13},    {"post", 14},     {"po", -1},        {"in", 15},
      {"int", 34},       {"i", -1},      {"tr", 37},       {"t", -1},         {"sect", 70},
      {"sec", -1},       {"var", 24},    {"variable", 24}, {"variables", 24}, {"ov", 52},
      {"move", 56},      {"mov", -1},    {"sp", 36},       {"err", 12},       {"case", 20},
      {"MERGE_NEW", 54}, {"merges", -1}, {"no_ov", 52},    {"no_merge", -1},  {"no_trees", -1},
  };
  // A null negation pointer is passed here, so lookup must work without reporting whether a "no_"
  // form was used.
  for (const auto& c : cases)
    EXPECT_EQ(CliKwLookup(c.word, optTab, RDA_OPT_ROWS, nullptr), c.id) << c.word;
}

TEST_F(Opt, DefaultsBeforeAnyOption) {
  // -log sets a flag that already defaults to 1, so parsing runs without changing any of the
  // fields this test checks.
  Parse({"-log"});
  EXPECT_STREQ(opt.name, "(unnamed)");
  EXPECT_STREQ(opt.volume, "/");
  EXPECT_EQ(opt.sessionId, nullptr);
  EXPECT_EQ(opt.resume, nullptr);
  EXPECT_EQ(opt.startTime, 0);
  EXPECT_EQ(opt.objType, 0);
  EXPECT_EQ(opt.restKind, RDA_REST_VOLUME);
  EXPECT_EQ(opt.files.count, 0);
  EXPECT_EQ(opt.files.capacity, RDA_OPT_LIST_SIZE);
  EXPECT_EQ(opt.sections.capacity, RDA_OPT_LIST_SIZE);
  EXPECT_EQ(opt.trees.capacity, RDA_OPT_LIST_SIZE);
  EXPECT_EQ(opt.trees.count, 0);  // "/" is added by the main program when none is given
  // Without -id, the identifier is the process id.
  EXPECT_EQ(opt.id, static_cast<int32_t>(getpid()));
  EXPECT_STREQ(opt.maHost, "");
  EXPECT_EQ(opt.maPort, -1);
  EXPECT_EQ(opt.preExec, nullptr);
  EXPECT_EQ(opt.postExec, nullptr);
  EXPECT_EQ(opt.preview, 0);
  EXPECT_EQ(opt.verify, 0);
  EXPECT_DOUBLE_EQ(opt.load, 1.0);
  EXPECT_EQ(opt.msgBegin, 0);
  EXPECT_EQ(opt.reportLevel, 0);
  EXPECT_STREQ(opt.debugSuffix, "");
  EXPECT_STREQ(opt.debugRanges, "");
  EXPECT_STREQ(opt.debugSelect, "");
  EXPECT_EQ(opt.input, nullptr);
  EXPECT_EQ(opt.rawBlockSize, 8192);
  EXPECT_EQ(opt.overwriteMode, RDA_OVERWRITE_MERGE);
  EXPECT_EQ(opt.mergeEqual, 0);
  EXPECT_EQ(opt.full, 0);
  EXPECT_EQ(opt.cdf, 1);
  EXPECT_EQ(opt.curTree, -1);
  EXPECT_EQ(opt.variables.count, 0u);
  EXPECT_EQ(opt.log, 1);
  // A test process without a terminal is in controller mode, like the agent under a
  // session manager; with a terminal it is not.
  const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY);
  EXPECT_EQ(opt.conMode, tty < 0 ? 1 : 0);
  // The descriptor is closed only if it was opened; a failed open returned -1.
  if (tty >= 0) close(tty);
  // The defaults alone produce no report.
  EXPECT_TRUE(Reported().empty()) << AllFormatted();
}

TEST_F(Opt, NoCdfVariableTurnsCdfOff) {
  // Setting the variable to an empty string is enough: its presence alone turns cdf off.
  EnvGuard noCdf("KZ2NOCDF", "");
  Parse({"-log"});
  EXPECT_EQ(opt.cdf, 0);
}

TEST_F(Opt, OptInitTakesDebugReportAndNameBeforeTheLibraryStarts) {
  // OptInit alone, without the parser, to show what it takes before the library starts.
  Args args({"-trees", "/t", "-debug", "1-200", "suf", "sel", "-report", "3", "-name", "nm"});
  OptInit(args.argc(), args.argv());
  EXPECT_STREQ(opt.debugRanges, "1-200");
  EXPECT_STREQ(opt.debugSuffix, "suf");
  EXPECT_STREQ(opt.debugSelect, "sel");
  EXPECT_EQ(opt.reportLevel, 3);
  EXPECT_STREQ(opt.name, "nm");
  EXPECT_EQ(opt.trees.count, 0);  // the rest waits for the parser
  // The parser skips what OptInit took.
  OptParseOptionsR(args.argc(), args.argv());
  // "/t" is stored with a trailing slash, and none of "1-200", "suf", "sel", "3" or "nm" became a
  // tree or a stray-word refusal: the parser skipped the values that OptInit had already taken.
  EXPECT_EQ(Trees(), Words{"/t/ pending=1"});
  EXPECT_TRUE(Reported().empty()) << AllFormatted();
}

TEST_F(Opt, ArgumentFormsTable) {
  // Each case lists the arguments, the report ids expected from them, and a check run on opt after
  // parsing; none is the empty list.
  const Ids none;
  const struct {
    Words args;
    Ids reports;
    std::function<void()> check;
  } cases[] = {
      // "1?": a value only when present and not beginning with '-'.
      {{"-vo", "/mnt"}, none, [] { EXPECT_STREQ(opt.volume, "/mnt"); }},
      {{"-pre", "/bin/a b", "-post_exec", "/bin/c"},
       none,
       [] {
         // "/bin/a b" stays one value, blank included, because each argument is taken whole.
         EXPECT_STREQ(opt.preExec, "/bin/a b");
         EXPECT_STREQ(opt.postExec, "/bin/c");
       }},
      {{"-type", "5", "-report", "2", "-load", "0.25"},
       none,
       [] {
         EXPECT_EQ(opt.objType, 5);
         EXPECT_EQ(opt.reportLevel, 2);
         EXPECT_DOUBLE_EQ(opt.load, 0.25);
       }},
      {{"-name", "n", "-debug", "1-99", "s", "x", "-log"}, none, [] { EXPECT_EQ(opt.log, 1); }},
      {{"-ma", "mahost", "5555"},
       none,
       [] {
         // -ma takes two values, a host and then a port.
         EXPECT_STREQ(opt.maHost, "mahost");
         EXPECT_EQ(opt.maPort, 5555);
       }},
      // "1": the next argument, also one beginning with '-' that is no option word.
      {{"-session_id", "-", "-resume", "-7"},
       none,
       [] {
         // A value of form "1" may be "-" or "-7"; only an option word in its place counts as the
         // value being left out.
         EXPECT_STREQ(opt.sessionId, "-");
         EXPECT_STREQ(opt.resume, "-7");
       }},
      {{"-in", "//x//y/"}, none, [] { EXPECT_STREQ(opt.input, "/x/y"); }},
      {{"-time", "-100", "-acl", "128", "-start_time", "1700000000"},
       none,
       [] {
         // Negative numbers are taken as values here, e.g. "-100" for -time.
         EXPECT_EQ(opt.time, -100);
         EXPECT_EQ(opt.acl, 128);
         EXPECT_EQ(opt.startTime, 1700000000);
       }},
      // "n": every value up to the next argument beginning with '-'.
      {{"-id", "5", "7"}, none, [] { EXPECT_EQ(opt.id, 7); }},
      {{"-inet", "a", "b", "-log"}, none, [] { EXPECT_EQ(opt.log, 1); }},
      // -variables: a name, then its value, also one beginning with '-' that is no option
      // word.
      {{"-var", "NAME", "value", "-variables", "X", "-1"},
       none,
       [] {
         // Each -variables pair is stored as "name=value", and "-1" is taken as X's value.
         EXPECT_EQ(Items(opt.variables), (Words{"NAME=value", "X=-1"}));
       }},
      // Flags and their "no_" forms.
      {{"-msg_begin", "-prof", "-sparse", "-touch", "-lock", "-slink", "-no_cdf", "-move"},
       none,
       [] {
         // Each flag sets its field to 1, while -no_cdf clears cdf from its default of 1.
         EXPECT_EQ(opt.msgBegin, 1);
         EXPECT_EQ(opt.profile, 1);
         EXPECT_EQ(opt.sparse, 1);
         EXPECT_EQ(opt.touch, 1);
         EXPECT_EQ(opt.lock, 1);
         EXPECT_EQ(opt.followSlink, 1);
         EXPECT_EQ(opt.cdf, 0);
         EXPECT_EQ(opt.moveBusy, 1);
       }},
      {{"-msg_begin", "-no_msg_begin", "-prof", "-no_profile", "-sp", "-no_sp", "-touch",
        "-no_touch", "-lock", "-no_lock", "-slink", "-no_slink", "-log", "-no_log"},
       none,
       [] {
         // Each "no_" form given after its flag clears it again; the last word for a field wins,
         // and the short forms -prof and -sp reach the same rows.
         EXPECT_EQ(opt.msgBegin, 0);
         EXPECT_EQ(opt.profile, 0);
         EXPECT_EQ(opt.sparse, 0);
         EXPECT_EQ(opt.touch, 0);
         EXPECT_EQ(opt.lock, 0);
         EXPECT_EQ(opt.followSlink, 0);
         EXPECT_EQ(opt.log, 0);
       }},
      {{"-no_protect"}, none, [] { EXPECT_EQ(opt.noProtect, 1); }},
      {{"-no_protect", "-protect"}, none, [] { EXPECT_EQ(opt.noProtect, 0); }},
      {{"-preview"}, none, [] { EXPECT_EQ(opt.preview, 1); }},
      {{"-preview", "-no_preview"}, none, [] { EXPECT_EQ(opt.preview, 0); }},
      // -verify: preview that -no_preview cannot turn off, and the tree "/".
      {{"-VERIFY", "-no_preview"},
       none,
       [] {
         // -verify forces preview, which a later -no_preview cannot clear, and adds the tree "/".
         EXPECT_EQ(opt.preview, 1);
         EXPECT_EQ(opt.verify, 1);
         EXPECT_EQ(Trees(), Words{"/ pending=1"});
       }},
      {{"-raw"}, none, [] { EXPECT_EQ(opt.restKind, RDA_REST_RAW); }},
      {{"-sfr_raw"}, none, [] { EXPECT_EQ(opt.restKind, RDA_REST_SFR_RAW); }},
      {{"-trustee"}, none, [] { EXPECT_EQ(opt.trusteeOnly, 1); }},
      // Accepted without effect.
      {{"-case", "-no_case_sensitive", "-vsr_only", "-share_info", "-no_share_info", "-log"},
       none,
       [] { EXPECT_EQ(opt.log, 1); }},
  };
  // Reports are cleared and OptFreeAll is called for each case, so lists and fields start fresh;
  // TearDown frees the last case again, which is harmless.
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    // The trace shows the whole argument line of a failing case.
    SCOPED_TRACE(line);
    reports.clear();
    Parse(c.args);
    EXPECT_EQ(Reported(), c.reports) << AllFormatted();
    c.check();
    OptFreeAll();
  }
}

// Numbers that do not fit are held to their ranges; values outside a field's own range
// are reported and leave the field as it was.
TEST_F(Opt, IntegerValuesAreHeldToTheirRanges) {
  const Ids none;
  // badValue is the report for a value outside a field's own range. Numbers too large for 32 bits
  // are clamped without a report ("-id 99999999999" gives INT32_MAX). A port of 70000, 0 or "12x"
  // is reported and leaves maPort at -1, while 65535 is accepted. -readno 0, -3 or "many" leaves
  // pending at 1, and inf or nan leaves load at 1.0.
  const Ids badValue = {{12, 1032}};
  const struct {
    Words args;
    Ids reports;
    std::function<void()> check;
  } cases[] = {
      {{"-id", "99999999999"}, none, [] { EXPECT_EQ(opt.id, INT32_MAX); }},
      {{"-time", "-99999999999"}, none, [] { EXPECT_EQ(opt.time, INT32_MIN); }},
      {{"-start_time", "99999999999999999999999"},
       none,
       [] { EXPECT_EQ(opt.startTime, INT32_MAX); }},
      {{"-report", "4294967297"}, none, [] { EXPECT_EQ(opt.reportLevel, INT32_MAX); }},
      {{"-ma", "h", "70000"}, badValue, [] { EXPECT_EQ(opt.maPort, -1); }},
      {{"-ma", "h", "0"}, badValue, [] { EXPECT_EQ(opt.maPort, -1); }},
      {{"-ma", "h", "12x"}, badValue, [] { EXPECT_EQ(opt.maPort, -1); }},
      {{"-ma", "h", "65535"}, none, [] { EXPECT_EQ(opt.maPort, 65535); }},
      {{"-readno", "0"}, badValue, [] { EXPECT_EQ(Trees(), Words{"/ pending=1"}); }},
      {{"-readno", "-3"}, badValue, [] { EXPECT_EQ(Trees(), Words{"/ pending=1"}); }},
      {{"-readno", "many"}, badValue, [] { EXPECT_EQ(Trees(), Words{"/ pending=1"}); }},
      {{"-readno", "99999999999"},
       none,
       [] { EXPECT_EQ(Trees(), Words{"/ pending=" + std::to_string(INT32_MAX)}); }},
      {{"-load", "inf"}, badValue, [] { EXPECT_DOUBLE_EQ(opt.load, 1.0); }},
      {{"-load", "nan"}, badValue, [] { EXPECT_DOUBLE_EQ(opt.load, 1.0); }},
  };
  for (const auto& c : cases) {
    // The first and last argument are enough to tell the cases apart, e.g. "-ma 70000".
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    reports.clear();
    Parse(c.args);
    EXPECT_EQ(Reported(), c.reports) << AllFormatted();
    c.check();
    OptFreeAll();
  }
}

TEST_F(Opt, VariableNameAndJoinedTextStayWithinTheirBuffer) {
  // A 3000-character name is cut to 2046 characters.
  Parse({"-var", std::string(3000, 'n'), "v"});
  ASSERT_EQ(opt.variables.count, 1u);
  EXPECT_EQ(std::string(opt.variables.items[0]), std::string(2046, 'n'));
  // Freed between the two parses, so the second variable list starts empty and its count is 1
  // again.
  OptFreeAll();

  Parse({"-var", std::string(2000, 'n'), std::string(100, 'v')});
  ASSERT_EQ(opt.variables.count, 1u);
  const std::string joined = opt.variables.items[0];
  EXPECT_EQ(joined.size(), 2046u);
  // The joined text is also held to 2046 characters: 2000 name characters + 1 for '=' leave room
  // for only 45 of the 100 value characters.
  EXPECT_EQ(joined, std::string(2000, 'n') + "=" + std::string(45, 'v'));
}

// ---- Overwrite modes --------------------------------------------------------------------

TEST_F(Opt, OverwriteModesTable) {
  // Mode 4 is the default, RDA_OVERWRITE_MERGE. The last mode word wins ("-merge -overwrite" gives
  // 2) while -merge's mergeEqual stays 1. -full gives 2 only when no other mode word is given, in
  // either order. -merge_new gives 1 only when KZ2OLDMERGE holds a nonzero number ("1", "7"); "0"
  // and "junk" leave 4.
  const struct {
    Words args;
    const char* oldMerge;  // KZ2OLDMERGE, null: unset
    int mode;
    int mergeEqual;
    int full;
  } cases[] = {
      {{"-log"}, nullptr, 4, 0, 0},
      {{"-overwrite"}, nullptr, 2, 0, 0},
      {{"-no_ov"}, nullptr, 3, 0, 0},
      {{"-merge"}, nullptr, 4, 1, 0},
      {{"-overwrite", "-merge"}, nullptr, 4, 1, 0},
      {{"-merge", "-overwrite"}, nullptr, 2, 1, 0},
      {{"-merge_new"}, nullptr, 4, 0, 0},
      {{"-merge_new"}, "1", 1, 0, 0},
      {{"-merge_new"}, "7", 1, 0, 0},
      {{"-merge_new"}, "0", 4, 0, 0},
      {{"-merge_new"}, "junk", 4, 0, 0},
      {{"-full"}, nullptr, 2, 0, 1},
      {{"-full", "-no_overwrite"}, nullptr, 3, 0, 1},
      {{"-no_overwrite", "-full"}, nullptr, 3, 0, 1},
      {{"-full", "-merge_new"}, nullptr, 4, 0, 1},
      {{"-merge_new", "-full"}, "1", 1, 0, 1},
      {{"-merge", "-full"}, nullptr, 2, 1, 1},
      {{"-overwrite", "-full"}, nullptr, 2, 0, 1},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    // The trace ends with the KZ2OLDMERGE value, or "-" when it is unset.
    SCOPED_TRACE(line + (c.oldMerge ? c.oldMerge : "-"));
    // The guard lives inside the loop, so each case's variable is restored before the next case.
    EnvGuard oldMerge("KZ2OLDMERGE", c.oldMerge);
    Parse(c.args);
    EXPECT_EQ(opt.overwriteMode, c.mode);
    EXPECT_EQ(opt.mergeEqual, c.mergeEqual);
    EXPECT_EQ(opt.full, c.full);
    OptFreeAll();
  }
}

// ---- Trees ------------------------------------------------------------------------------

TEST_F(Opt, TreeOptionsAttachToTheCurrentGroup) {
  const Ids none;
  // Tree names keep a single trailing slash, while -into, -as and -exclude paths have repeated
  // slashes collapsed and the trailing slash dropped: "//x//" becomes "/x". Options given without
  // -trees attach to the tree "/".
  const struct {
    Words args;
    Words trees;
    Ids reports;
  } cases[] = {
      {{"-trees", "/a", "/b", "-into", "/x"},
       {"/a/ into=/x pending=1", "/b/ into=/x pending=1"},
       none},
      {{"-exclude", "/tmp"}, {"/ pending=1 exclude=/tmp"}, none},
      {{"-into", "/x"}, {"/ into=/x pending=1"}, none},
      {{"-as", "/x"}, {"/ as=/x pending=1"}, none},
      {{"-readno", "3"}, {"/ pending=3"}, none},
      {{"-only", "*.c", "-skip", "*.o"}, {"/ pending=1 only=*.c skip=*.o"}, none},
      {{"-trees", "/a//b/", "-as", "/c/"}, {"/a/b/ as=/c pending=1"}, none},
      {{"-tr", "/a", "-int", "//x//"}, {"/a/ into=/x pending=1"}, none},
      {{"-trees", "/a", "-exclude", "/a/x", "//a//y/", "-only", "*.c", "-skip", "*.o", "core"},
       {"/a/ pending=1 exclude=/a/x+/a/y only=*.c skip=*.o+core"},
       none},
      // A new -trees opens a new group; earlier trees keep what they had.
      {{"-trees", "/a", "-into", "/x", "-trees", "/b", "/c", "-exclude", "/b/t"},
       {"/a/ into=/x pending=1", "/b/ pending=1 exclude=/b/t", "/c/ pending=1 exclude=/b/t"},
       none},
      {{"-trees", "/a", "-readno", "2", "-as", "/b"}, {"/a/ as=/b pending=2"}, none},
      // -verify adds "/" outside the group.
      {{"-verify", "-trees", "/a", "-into", "/x"}, {"/ pending=1", "/a/ into=/x pending=1"}, none},
      {{"-trees", "/a", "-verify", "-into", "/x"}, {"/a/ into=/x pending=1", "/ pending=1"}, none},
      // -into and -as on one tree: a warning naming the path given first; both kept.
      {{"-trees", "/a", "-as", "/x", "-into", "/y"}, {"/a/ into=/y as=/x pending=1"}, {{80, 42}}},
      {{"-trees", "/a", "-into", "/y", "-as", "/x"}, {"/a/ into=/y as=/x pending=1"}, {{80, 42}}},
      // A later -into replaces the earlier one.
      {{"-into", "/x", "-into", "/y"}, {"/ into=/y pending=1"}, none},
      {{"-trees", "/"}, {"/ pending=1"}, none},
      {{"-trees", "/a", "-into", "/"}, {"/a/ into=/ pending=1"}, none},
      // Names that only look like "." or "..", and relative trees, are kept.
      {{"-trees", "/a/.hidden/..b/...", "rel/t"},
       {"/a/.hidden/..b/.../ pending=1", "rel/t/ pending=1"},
       none},
  };
  // Every case checks both the tree strings and the exact reports, so an unexpected warning fails
  // the case even when the trees are right.
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    reports.clear();
    Parse(c.args);
    EXPECT_EQ(Trees(), c.trees);
    EXPECT_EQ(Reported(), c.reports) << AllFormatted();
    OptFreeAll();
  }
}

TEST_F(Opt, IntoAndAsWarningNamesThePathGivenFirst) {
  // -as is given before -into, so the warning must name the -as path.
  Parse({"-trees", "/a", "-as", "/first/as", "-into", "/then/into"});
  ASSERT_EQ(reports.size(), 1u);
  const std::string text = Formatted(reports[0]);
  EXPECT_NE(text.find("/first/as"), std::string::npos) << text;
  // The message is a warning, not a refusal: both paths stay on the tree, as the table above
  // shows.
  EXPECT_NE(text.find("[Warning]"), std::string::npos) << text;
}

TEST_F(Opt, ManyTreesGrowTheListByTen) {
  Words args = {"-trees"};
  // Twelve trees, more than the starting capacity, force the list to grow while the group is being
  // filled.
  for (int k = 0; k < 12; ++k) args.push_back("/t" + std::to_string(k));
  args.insert(args.end(), {"-into", "/x"});
  Parse(args);
  ASSERT_EQ(opt.trees.count, 12);
  // 15 is the starting capacity plus one growth by ten, enough for twelve entries.
  EXPECT_EQ(opt.trees.capacity, 15);
  for (int k = 0; k < 12; ++k) {
    EXPECT_EQ(opt.trees.entries[k]->name, "/t" + std::to_string(k) + "/");
    EXPECT_STREQ(opt.trees.entries[k]->into, "/x");
    // Each tree has its own copy.
    if (k > 0) {
      // The -into given once for the group is copied into each tree, so freeing one tree's into
      // cannot release another's.
      EXPECT_NE(opt.trees.entries[k]->into, opt.trees.entries[k - 1]->into);
    }
  }
}

// ---- Sections, files, raw restore forms --------------------------------------------------

TEST_F(Opt, SectionAndFileListsTable) {
  const Ids none;
  // 1024 characters is one too many: 1023 is accepted, and 1024 is refused with a report while the
  // shorter name in the same list is still kept.
  const std::string longName = "/" + std::string(1023, 'f');  // 1,024 characters
  const std::string longest = "/" + std::string(1022, 'f');   // 1,023 characters
  // "new=/dev/old" is stored as old name plus new name. An -as_file given before any -file is
  // reported and ignored, and an overlong -as_file is reported and leaves "/f" without a new name.
  const struct {
    Words args;
    Words sections;
    Words files;
    Ids reports;
  } cases[] = {
      {{"-section", "/dev/a", "new=/dev/old", "-sect", "//dev//x/"},
       {"/dev/a", "/dev/old=new", "/dev/x"},
       {},
       none},
      {{"-file", "/f1", "//f2/", "-as_file", "/g//h/"}, {}, {"/f1", "/f2=/g/h"}, none},
      {{"-as_file", "/g", "-file", "/f"}, {}, {"/f"}, {{80, 46}}},
      {{"-file", longName, longest}, {}, {longest}, {{80, 43}}},
      {{"-file", "/f", "-as_file", longName}, {}, {"/f"}, {{80, 43}}},
  };
  for (const auto& c : cases) {
    // Only 20 characters of the second argument are traced, so the long names do not fill the
    // output.
    SCOPED_TRACE(c.args[0] + " " + c.args[1].substr(0, 20));
    reports.clear();
    Parse(c.args);
    EXPECT_EQ(Names(opt.sections), c.sections);
    EXPECT_EQ(Names(opt.files), c.files);
    EXPECT_EQ(Reported(), c.reports) << AllFormatted();
    // Section and file lists add no tree.
    EXPECT_EQ(opt.trees.count, 0);
    OptFreeAll();
  }
}

TEST_F(Opt, RawRestoreFormsOfVerifyAndAs) {
  // Raw restore is a global flag read by the parser; SetUp and TearDown reset it to 0.
  rdaOptRawRestore = 1;
  Parse({"-section", "/dev/a", "-as", "/dev//b", "-section", "/dev/c", "-verify"});
  // In raw restore, -as renames the current section's device, with slashes collapsed ("/dev//b"
  // becomes "/dev/b"), and -verify adds an empty section instead of the tree "/".
  EXPECT_EQ(Names(opt.sections), (Words{"/dev/a=/dev/b", "/dev/c", ""}));
  EXPECT_EQ(opt.trees.count, 0);
  EXPECT_EQ(opt.preview, 1);
  EXPECT_EQ(opt.verify, 1);
  EXPECT_TRUE(Reported().empty()) << AllFormatted();
}

// The raw restore's -as names the device that is overwritten: one that names no device,
// stands before its section or names a second device for one section ends the agent
// before anything is written, with a message that names the option.
TEST_F(OptDeath, RawRestoreRefusesAnAsThatCannotNameItsSectionsDevice) {
  // The cases: -as with nothing after it, an empty value, an option word in its place, -as before
  // any section, a second -as for one section, and -as on a section that already has a new name.
  const struct {
    Words args;
    const char* pattern;
  } cases[] = {
      {{"-section", "/dev/a", "-as"},
       "80/1 .*\\[Critical\\].*: -as without its value\\. The agent ends"},
      {{"-section", "/dev/a", "-as", ""}, "80/1 .*: -as\\. "},
      {{"-section", "/dev/a", "-as", "-preview"}, "80/1 .*: -as without its value\\. "},
      {{"-as", "/dev/b", "-section", "/dev/a"}, "80/1 .*: -as /dev/b\\. "},
      {{"-section", "/dev/a", "-as", "/dev/b", "-as", "/dev/c"}, "80/1 .*: -as /dev/c\\. "},
      {{"-section", "/dev/b=/dev/a", "-as", "/dev/c"}, "80/1 .*: -as /dev/c\\. "},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += "'" + a + "' ";
    SCOPED_TRACE(line);
    // The flag is set inside the statement, so it holds in the child process that runs it.
    EXPECT_EXIT(
        {
          rdaOptRawRestore = 1;
          Parse(c.args);
        },
        ::testing::ExitedWithCode(4), c.pattern);
  }
}

// ---- Refusals ---------------------------------------------------------------------------

TEST_F(OptDeath, RefusalsEndTheAgentWithFourAndTheirMessage) {
  const struct {
    Words args;
    // Refusals come as report set 80, mostly number 1; a group option that cannot apply to several
    // trees (-as, -readno) is 80/47.
    const char* pattern;  // on the report lines RdaExit writes: "set/number text"
  } cases[] = {
      {{"-bogus"}, "80/1 .*\\[Critical\\].*Unknown option.*-bogus"},
      {{"stray"}, "80/1 .*stray"},
      {{"-log", "x"}, "80/1 .*: x\\."},
      {{"-ve"}, "80/1 .*-ve"},
      {{"-err"}, "80/1 .*-err"},
      {{"-err_limit", "5"}, "80/1 .*-err_limit"},
      {{"-flat"}, "80/1 .*-flat"},
      {{"-no_trees", "/a"}, "80/1 .*-no_trees"},
      {{"-no_merge"}, "80/1 .*-no_merge"},
      {{"-trees", "/a", "<list"}, "80/1 .*<list"},
      {{"-exclude", "<x"}, "80/1 .*<x"},
      {{"-only", "<"}, "80/1 "},
      {{"-skip", "a", "<b"}, "80/1 .*<b"},
      {{"-section", "<s"}, "80/1 .*<s"},
      {{"-file", "<f"}, "80/1 .*<f"},
      {{"-trees", "/a", "/b", "-as", "/x"}, "80/47 .*\\[Critical\\].*/x"},
      {{"-trees", "/a", "/b", "-readno", "2"}, "80/47 .*value 2 "},
      // Tree paths that step through "." or "..", and -into / -as that are not absolute.
      {{"-trees", "/a/../etc"},
       "80/1 .*\\[Critical\\].*/a/\\.\\./etc given with -trees holds a \"\\.\" or \"\\.\\.\" "
       "component"},
      {{"-trees", "."}, "80/1 .*-trees holds"},
      {{"-trees", "/a", "/b/./c"}, "80/1 .*/b/\\./c given with -trees holds"},
      {{"-into", "/x/../../etc"}, "80/1 .*-into holds"},
      {{"-trees", "/a", "-as", "/x/."}, "80/1 .*-as holds"},
      {{"-exclude", "/a/.."}, "80/1 .*-exclude holds"},
      {{"-into", "x/y"},
       "80/1 .*\\[Critical\\].*x/y given with -into is not an absolute path name"},
      {{"-as", ""}, "80/1 .*-as is not an absolute"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // Each case ends the child with code 4, and the pattern checks that the message names the
    // offending word.
    EXPECT_EXIT(Parse(c.args), ::testing::ExitedWithCode(4), c.pattern);
  }
}

// An option that takes a value and has none ends the agent with the option message before
// anything is read or written: a forgotten -into would restore over the originals. A value
// "1?" or "n" may not begin with '-'; a value "1" may be "-" or "-5", but an option word in
// its place means it was left out ("-input -into /x" names no input).
TEST_F(OptDeath, OptionsWithoutTheirValuesEndTheAgentWithFour) {
  const struct {
    Words args;
    const char* option;  // named in the message as it was written
  } cases[] = {
      {{"-into"}, "-into"},
      {{"-trees", "/a", "-int"}, "-int"},
      {{"-as"}, "-as"},
      {{"-input"}, "-input"},
      {{"-input", "-into", "/x"}, "-input"},
      {{"-raw", "-input", "-section", "/dev/a"}, "-input"},
      {{"-into", "-log"}, "-into"},
      {{"-as", "-preview"}, "-as"},
      {{"-session_id", "-resume", "s/1"}, "-session_id"},
      {{"-read", "-log"}, "-read"},
      {{"-time", "-acl", "1"}, "-time"},
      {{"-readno", "-log"}, "-readno"},
      {{"-file", "/f", "-as_file", "-log"}, "-as_file"},
      {{"-var", "NAME", "-log"}, "-var"},
      {{"-start_time", "-log"}, "-start_time"},
      {{"-in"}, "-in"},
      {{"-trees"}, "-trees"},
      {{"-trees", "-into", "/x"}, "-trees"},
      {{"-section"}, "-section"},
      {{"-sect", "-raw"}, "-sect"},
      {{"-ma"}, "-ma"},
      {{"-ma", "mahost"}, "-ma"},
      {{"-ma", "mahost", "-log"}, "-ma"},
      {{"-volume", "-log"}, "-volume"},
      {{"-session_id"}, "-session_id"},
      {{"-read"}, "-read"},
      {{"-report", "-log"}, "-report"},
      {{"-pre_exec"}, "-pre_exec"},
      {{"-post_exec", "-log"}, "-post_exec"},
      {{"-name"}, "-name"},
      {{"-id", "-log"}, "-id"},
      {{"-load"}, "-load"},
      {{"-inet", "-log"}, "-inet"},
      {{"-var"}, "-var"},
      {{"-var", "-log"}, "-var"},
      {{"-var", "NAME"}, "-var"},
      {{"-exclude"}, "-exclude"},
      {{"-skip", "-log"}, "-skip"},
      {{"-only"}, "-only"},
      {{"-time"}, "-time"},
      {{"-acl"}, "-acl"},
      {{"-file", "-log"}, "-file"},
      {{"-file", "/f", "-as_file"}, "-as_file"},
      {{"-readno"}, "-readno"},
      {{"-type", "-log"}, "-type"},
      {{"-resume"}, "-resume"},
      {{"-start_time"}, "-start_time"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    // The message names the option exactly as it was written ("-int", "-sect"), so the user sees
    // their own abbreviation.
    EXPECT_EXIT(Parse(c.args), ::testing::ExitedWithCode(4),
                std::string("80/1 .*\\[Critical\\].*: ") + c.option +
                    " without its value\\. The agent ends");
  }
}

// ---- Option files -----------------------------------------------------------------------

TEST_F(Opt, ReadMergesTheFirstFileAndTheCommandLineGoesOn) {
  TempDir dir;
  // The file has a comment line, a quoted value containing a blank, and a nested -read.
  WriteFile(dir / "one",
            "# options\n-trees /a\n-into \"/with blank\"\n-read " + dir / "two" + "\n-lock\n");
  WriteFile(dir / "two", "-touch\n");
  Parse({"-profile", "-read", dir / "one", "-log", "-read", dir / "two", "-sparse"});
  EXPECT_EQ(Trees(), Words{"/a/ into=/with blank pending=1"});
  EXPECT_EQ(opt.lock, 1);
  EXPECT_EQ(opt.profile, 1);
  EXPECT_EQ(opt.log, 1);     // the command line goes on after the file
  EXPECT_EQ(opt.sparse, 1);  // the argument of the second -read was skipped, not parsed
  EXPECT_EQ(opt.touch, 0);   // neither the nested nor the second -read is read
  // readOpts keeps the program path followed by the words read from the file, with the comment
  // line dropped and the quotes removed; the nested -read stays only as words.
  EXPECT_EQ(Items(readOpts), (Words{"/opt/vexa/lbin/volrestore", "-trees", "/a", "-into",
                                    "/with blank", "-read", dir / "two", "-lock"}));
  EXPECT_TRUE(Reported().empty()) << AllFormatted();
}

TEST_F(Opt, MissingReadFileIsReportedAndStillCountsAsTheFirst) {
  TempDir dir;
  WriteFile(dir / "two", "-touch\n");
  // A missing file is reported as a warning but still uses up the one -read, so "two" is never
  // read (touch stays 0), while -lock after it is still parsed.
  Parse({"-read", dir / "missing", "-read", dir / "two", "-lock"});
  EXPECT_EQ(Reported(), (Ids{{12, 1033}}));
  const std::string text = AllFormatted();
  EXPECT_NE(text.find(dir / "missing"), std::string::npos) << text;
  EXPECT_NE(text.find("[Warning]"), std::string::npos) << text;
  EXPECT_EQ(opt.touch, 0);
  EXPECT_EQ(opt.lock, 1);
}

TEST_F(OptDeath, ReadRefusesLinksAndSpecialFiles) {
  TempDir dir;
  const std::string target = dir / "target";
  WriteFile(target, "-lock\n");
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = dir / "dangling";
  ASSERT_EQ(symlink((dir / "nothing").c_str(), dangling.c_str()), 0);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A symbolic link to a real file, a dangling link, a FIFO and a directory are each refused with
  // a critical report naming the path, and the child ends with 4.
  for (const std::string& path : {link, dangling, fifo, dir.path()}) {
    SCOPED_TRACE(path);
    EXPECT_EXIT(Parse({"-read", path, "-log"}), ::testing::ExitedWithCode(4),
                "12/1033 .*\\[Critical\\].*" + path);
  }
}

TEST_F(OptDeath, ErrorsInsideAReadFileEndTheAgent) {
  TempDir dir;
  // A two-tree group followed by -as in a read file is refused with the same 80/47 as on the
  // command line.
  WriteFile(dir / "opts", "-trees /a /b\n-as /x\n");
  EXPECT_EXIT(Parse({"-read", dir / "opts"}), ::testing::ExitedWithCode(4), "80/47 ");
}

// ---- Ownership and release ---------------------------------------------------------------

TEST_F(Opt, TextsAreOwnedCopiesAndFreeingTwiceIsHarmless) {
  TempDir dir;
  WriteFile(dir / "opts", "-session_id s1 -pre /bin/pre\n");
  Parse({"-name", "nm",         "-volume", "/v", "-ma",      "h",   "1",     "-post", "/bin/post",
         "-in",   "/i",         "-resume", "r",  "-debug",   "1-9", "-var",  "A",     "b",
         "-read", dir / "opts", "-trees",  "/t", "-section", "/s",  "-file", "/f"});
  char** const argv = args_->argv();
  // Every argument is overwritten after parsing; the fields below still hold the original text, so
  // opt keeps copies, including the values taken from the read file.
  for (int k = 1; k < args_->argc(); ++k) argv[k][0] = 'X';  // the caller's words change
  EXPECT_STREQ(opt.name, "nm");
  EXPECT_STREQ(opt.volume, "/v");
  EXPECT_STREQ(opt.maHost, "h");
  EXPECT_STREQ(opt.postExec, "/bin/post");
  EXPECT_STREQ(opt.sessionId, "s1");
  EXPECT_STREQ(opt.preExec, "/bin/pre");
  EXPECT_STREQ(opt.input, "/i");
  EXPECT_STREQ(opt.resume, "r");
  EXPECT_STREQ(opt.debugRanges, "1-9");
  EXPECT_EQ(Trees(), Words{"/t/ pending=1"});
  OptFreeAll();
  // After OptFreeAll, pointers are null and counts are zero, which is what makes a second call
  // harmless.
  EXPECT_EQ(opt.name, nullptr);
  EXPECT_EQ(opt.volume, nullptr);
  EXPECT_EQ(opt.trees.count, 0);
  EXPECT_EQ(opt.trees.entries, nullptr);
  EXPECT_EQ(opt.sections.entries, nullptr);
  EXPECT_EQ(opt.files.entries, nullptr);
  EXPECT_EQ(opt.variables.count, 0u);
  EXPECT_EQ(readOpts.count, 0u);
  OptFreeAll();  // a second call is harmless
}

TEST_F(Opt, ListOperations) {
  RdaTreeList trees{};
  // The starting capacity of 2 forces a growth at the third add.
  TreeRecInit(&trees, 2);
  EXPECT_EQ(trees.capacity, 2);
  EXPECT_EQ(trees.count, 0);
  const char* const names[] = {"/", "/a", "/b/", "rel"};
  for (const char* name : names) TreeAdd(&trees, name);
  EXPECT_EQ(trees.count, 4);
  // 12 is 2 plus one growth by ten.
  EXPECT_EQ(trees.capacity, 12);
  // TreeAdd appends a slash except when the name already ends in one; a relative name also gets
  // it.
  const char* const expected[] = {"/", "/a/", "/b/", "rel/"};
  for (int k = 0; k < 4; ++k) {
    EXPECT_STREQ(trees.entries[k]->name, expected[k]);
    EXPECT_EQ(trees.entries[k]->pending, 1);
    EXPECT_EQ(trees.entries[k]->into, nullptr);
    EXPECT_EQ(trees.entries[k]->exclude.count, 0);
    EXPECT_EQ(trees.entries[k]->exclude.capacity, RDA_OPT_PATTERNS);
  }
  TreeFree(&trees);
  EXPECT_EQ(trees.entries, nullptr);
  EXPECT_EQ(trees.count, 0);
  // A second TreeFree on the cleared list is harmless.
  TreeFree(&trees);

  RdaNameList names2{};
  SectRecInit(&names2, 1);
  RdaNameEntry* const a = SectAdd(&names2, "/dev/a");
  RdaNameEntry* const b = SectAdd(&names2, "/dev/b");
  EXPECT_EQ(names2.count, 2);
  // 11 is 1 plus one growth by ten.
  EXPECT_EQ(names2.capacity, 11);
  EXPECT_STREQ(a->name, "/dev/a");
  EXPECT_EQ(a->newName, nullptr);
  EXPECT_EQ(b->pending, 1);
  SectFree(&names2);
  EXPECT_EQ(names2.entries, nullptr);

  // An add to a list that was never set up (or was freed) sets it up.
  RdaNameList files{};
  // The list is all zeroes and was never initialised; FileAdd sets it up itself.
  FileAdd(&files, "/f");
  EXPECT_EQ(files.count, 1);
  FileFree(&files);
  FileFree(&files);
}

TEST_F(Opt, CheckpointStatusComesFromItsHook) {
  // Without a hook the status is 0; with one, the status is whatever the hook returns. The lambda
  // captures nothing, so it converts to a plain function pointer, and TearDown clears it again.
  EXPECT_EQ(getCkpStatus(), 0);
  getCkpStatusHook = [] { return 7; };
  EXPECT_EQ(getCkpStatus(), 7);
}

TEST_F(Opt, UncPathsBecomeVolumePaths) {
  // The server part is dropped, and the volume becomes a prefix with ':'. The rest has repeated
  // slashes collapsed and a trailing slash dropped: "//srv/VOL1//a//b/" gives "VOL1:/a/b". Without
  // a slash after the volume, or without the leading "//", there is no result.
  const struct {
    const char* path;
    const char* expected;  // null: no result
  } cases[] = {
      {"//srv/VOL1/dir/file", "VOL1:/dir/file"},
      {"//srv/VOL1//a//b/", "VOL1:/a/b"},
      {"//srv/VOL1/", "VOL1:"},
      {"//srv/VOL1", nullptr},
      {"//srv", nullptr},
      {"/srv/VOL1/a", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    char* const out = UNCPathToNetware(c.path);
    if (c.expected) {
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(out, c.expected);
      // The result is allocated for the caller, who frees it.
      SAFE_FREE(out);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
}

// ---- Version, usage, DaQuickExit ----------------------------------------------------------

void RunToExit(const Words& words, const std::string& outPath) {
  Args args(words);
  // Runs in the death-test child: standard output goes to a file that the parent reads after the
  // child exits, and a failed redirect ends with 90 so the exit-code check fails.
  if (!freopen(outPath.c_str(), "w", stdout)) _exit(90);
  OptInit(args.argc(), args.argv());
  _exit(91);  // not reached: OptInit ends the process
}

// Compared byte for byte, tabs and blank lines included, against what -help prints.
const char kUsage[] =
    "Options:\n"
    "\t-help\t\t\t\tprint out option description\n"
    "\t-ver[sion\t\t\tprint out module build version\n\n"
    "\t-name <name>\t\t\trestore object name\n\n"
    "\t-sec[tion NewSection1=OldSection1|Section1 ...\n"
    "\t\t  NewSectionN=OldSectionN|SectionN]\n"
    "\t\t\t\t\tname of section - for raw restore\n\n"
    "\t-vol[ume <pathname>\t\tfilesystem mountpoint\n"
    "\t-trees {<pathname>}\t\tstarting point(s)\n"
    "\t-into {<pathname>}\t\twhere to put restored file\n"
    "\t-as {<pathname>}\t\twhere to put restored file\n"
    "\t-exclude {<pathname>}\t\texclude\n"
    "\t-only {<pattern>}\t\tinclusive pattern match\n"
    "\t-skip {<pattern>}\t\texclusive pattern match\n\n"
    "\t-var[iable <name=value>\t\tuser defined options\n\n"
    "\t-[no_]lock\t\t\tforce shared locking during restore\n"
    "\t-[no_]touch\t\t\tdon't reset files' time attributes\n"
    "\t-[no_]preview\t\t\tno physical restore, just fake\n"
    "\t-verify\t\t\tobject verification: -preview + BAR objects support\n"
    "\t-[no_]profile\t\t\treport profiling statistics\n"
    "\t-[no_]sparse\t\t\trestore sparse files\n"
    "\t-merge / [no_]overwrite\t\n"
    "\t-[no_]slink\t\t\tfollow existing softlinks\t\n"
    "\t-full \t\t\t\tfull restore\n"
    "\t-move \t\t\t\tmove busy files\n\n"
    "\t-err_limit\t\t\terror limit\n"
    "\t-ma <host> <port>\t\trestore server listen address\n"
    "\t-report <level>\t\t\treport messages of level and above\n"
    "\t-debug <range> <suffix>\t\tenable debugging of given range\n"
    "\t-read <pathname>\t\tmerge options from given file\n\n"
    "\t-load\t\t\t\tLimit the restore network load\n"
    "\t-readno <no>\t\t\tNumber of the directory instances\n";

TEST_F(OptDeath, VersionAndHelpEndTheProcessWithZero) {
  TempDir dir;
  char version[256];
  // The expected version text is built under the name OptInit takes from the argument vector, and
  // the suite's name is then restored.
  CmnSetProgname("volrestore");
  MakeVersionString(sizeof version, version);
  CmnSetProgname("VOLRESTORE");
  const std::string versionText = std::string(version) + "\n";
  const struct {
    Words words;
    bool usage;
  } cases[] = {{{}, false},
               {{"-VER"}, false},
               {{"-trees", "/a", "-version"}, false},
               {{"-help"}, true},
               {{"-lock", "-help"}, true},
               {{"-version", "-help"}, true}};  // help is looked for first
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "(none)" : c.words.back());
    const std::string out = dir / "out";
    EXPECT_EXIT(RunToExit(c.words, out), ::testing::ExitedWithCode(0), "");
    // The file is read after the child has ended, so all of its output has been flushed.
    EXPECT_EQ(ReadFile(out), c.usage ? std::string(kUsage) : versionText);
  }
}

TEST_F(Opt, UsageNamesEachOptionOnce) {
  ::testing::internal::CaptureStdout();
  OptPrintUsage();
  // The helper checks that each keyword row appears exactly once in the captured usage text.
  opt_test::ExpectUsageNamesEachOptionOnce(::testing::internal::GetCapturedStdout(), optTab,
                                           RDA_OPT_ROWS);
}

TEST_F(Opt, VersionTextCarriesTheProgramBaseName) {
  Args args({"-log"});
  OptInit(args.argc(), args.argv());
  ::testing::internal::CaptureStdout();
  OptPrintVersion();
  const std::string text = ::testing::internal::GetCapturedStdout();
  // OptInit set the program name from argv[0]'s base name; it is set back to "VOLRESTORE" at the
  // end so later tests keep the suite's name.
  EXPECT_EQ(CmnGetProgname(), std::string("volrestore"));
  char version[256];
  MakeVersionString(sizeof version, version);
  EXPECT_EQ(text, std::string(version) + "\n");
  CmnSetProgname("VOLRESTORE");
}

TEST_F(OptDeath, QuickExitWithoutControllerEndsWithZeroWhateverTheCode) {
  Parse({"-log"});
  // Both codes, 3 and 0, end the process with 0.
  EXPECT_EXIT(DaQuickExit(-1, nullptr, 0, 0, 3), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(DaQuickExit(-1, nullptr, 0, 0, 0), ::testing::ExitedWithCode(0), "");
}

// ---- Identification under the fake session manager ----------------------------------------

using opt_test::Field;
using opt_test::Names;
using opt_test::Texts;

// Options for running the agent with these command-line words under the fake session manager.
fakesm::Options Agent(Words args) { return opt_test::Agent(RDAOPT_TESTAGENT, std::move(args)); }

TEST(OptIdentification, AnswersProtocolAppliesOptionMessagesAndBegins) {
  TempDir dir;
  WriteFile(dir / "opts", "-touch -trees /r\n");
  fakesm::Options o = Agent({"-msg_begin", "-trees", "/cmd", "-name", "obj"});
  // Tree options of a later message attach to the group a former one opened; the first
  // -read of the process may come in a message.
  o.options = {{"-trees", "/a//", "/b", "-id", "42"},
               {"-exclude", "/b/t", "-lock"},
               {"-read", dir / "opts", "-session_id", "S1"}};
  const fakesm::Result r = fakesm::Run(o);
  EXPECT_TRUE(r.errors.empty()) << r.Dump();
  EXPECT_EQ(r.exitCode, 0) << r.Dump();
  ASSERT_NO_FATAL_FAILURE(opt_test::ExpectProtocolAnswer(r, "VOLRESTORE"));
  EXPECT_EQ(Field(r, "conMode"), "1");
  EXPECT_EQ(Field(r, "name"), "obj");
  EXPECT_EQ(Field(r, "trees"),
            "/cmd/ pending=1,/a/ pending=1 exclude=/b/t,/b/ pending=1 exclude=/b/t,/r/ pending=1");
  EXPECT_EQ(Field(r, "lock"), "1");
  EXPECT_EQ(Field(r, "touch"), "1");
  EXPECT_EQ(Field(r, "id"), "42");
  EXPECT_EQ(Field(r, "sessionId"), "S1");
  // Code 0 ends with the final message for a normal stop; "begun" is the first text because the
  // agent sends it before it reports the record.
  EXPECT_EQ(r.finalNumber, 6);
  ASSERT_FALSE(Texts(r).empty());
  EXPECT_EQ(Texts(r)[0], "begun");
}

TEST(OptIdentification, OptionErrorsInAMessageEndTheAgentWithFour) {
  const struct {
    Words words;
    std::pair<int, int> report;
  } cases[] = {
      {{"-trees", "/a", "/b", "-as", "/x"}, {80, 47}},
      {{"-into", "/x/../../etc"}, {80, 1}},
      {{"-bogus"}, {80, 1}},
      {{"-lock", "stray"}, {80, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    fakesm::Options o = Agent({"-msg_begin"});
    o.options = {c.words};
    const fakesm::Result r = fakesm::Run(o);
    EXPECT_TRUE(r.errors.empty()) << r.Dump();
    EXPECT_EQ(r.exitCode, 4) << r.Dump();
    EXPECT_TRUE(Names(r, c.report.first, c.report.second)) << r.Dump();
    // A refusal ends the agent with 4 and the final message carrying that code, before "begun", so
    // no text arrives.
    EXPECT_EQ(r.finalNumber, 1);
    EXPECT_EQ(r.finalCode, 4);
    EXPECT_TRUE(Texts(r).empty()) << r.Dump();
  }
}

TEST(OptIdentification, OverlongProtocolTextsAreParsedWithinBounds) {
  opt_test::ExpectOverlongProtocolTextsParsedWithinBounds(RDAOPT_TESTAGENT, {"-lock"},
                                                          {{"lock", "1"}});
}

TEST(OptIdentification, WithoutMsgBeginThereIsNoExchange) {
  opt_test::ExpectNoExchangeWithoutMsgBegin(RDAOPT_TESTAGENT, {"-lock"},
                                            {{"lock", "1"}, {"msgBegin", "0"}});
}

TEST(OptIdentification, EndsBeforeBeginWithTheDocumentedCodes) {
  opt_test::ExpectEndsBeforeBeginWithTheDocumentedCodes(RDAOPT_TESTAGENT);
}

TEST(OptIdentification, SilenceOrABrokenConnectionBeforeBeginEndsWithZero) {
  opt_test::ExpectBrokenConnectionBeforeBeginEndsWithZero(RDAOPT_TESTAGENT);

  // The wait for the next message is shortened by a setting; what arrives then is the
  // connection error and the abort message with 3.
  fakesm::Options silent = Agent({"-msg_begin"});
  // Begin is never sent and the wait is cut to the setting's value, so the agent gives up instead
  // of waiting for the begin message.
  silent.sendBegin = false;
  silent.env = {"KZ2MSGBEGIN_TIMEOUT=1"};
  const fakesm::Result s = fakesm::Run(silent);
  EXPECT_TRUE(s.errors.empty()) << s.Dump();
  EXPECT_EQ(s.exitCode, 0) << s.Dump();
  // The connection error is reported, and the final message carries 3, while the process itself
  // still exits with 0.
  EXPECT_TRUE(Names(s, 12, 16000)) << s.Dump();
  EXPECT_EQ(s.finalNumber, 1);
  EXPECT_EQ(s.finalCode, 3);
}

}  // namespace
