// Volume backup agent main module: the START record's description built from the
// selection options (trees and lists listed only below their limits, whole lines only in a
// bounded buffer), the environment read before the library starts (change-time rules), and
// the exit function entered again from a report hook while it runs: each step once, the
// process ends with the failure, never with the earlier success. The whole program runs in
// tests/e2e.
#include "da/bda/volbackup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmn/argv.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/erh.h"
#include "cmn/str.h"
#include "da/bda/bdaopt.h"
#include "testutil.h"

CMN_SOURCE_ID("tests/bda/volbackup_test.cpp");

namespace {

// The option record with defaults, as OptInit leaves it for a plain command line.
class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    char program[] = "volbackup";
    char name[] = "-name";
    char value[] = "t";
    char* argv[] = {program, name, value, nullptr};
    OptInit(3, argv);
  }
  void TearDown() override { OptFreeAll(); }

  static void Fill(ArgvVector* list, const std::vector<std::string>& items) {
    for (const std::string& item : items) ArgvAdd(list, item.c_str());
  }
  static std::vector<std::string> Trees(int n) {
    std::vector<std::string> trees;
    for (int i = 0; i < n; ++i) trees.push_back("/t" + std::to_string(i));
    return trees;
  }
  static std::string Lines(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += "\t\"" + item + "\"\n";
    return out;
  }
  static std::string Description(size_t size = VOLBACKUP_DESC_SIZE) {
    std::vector<char> buffer(size + 1, '#');
    VolbackupDescription(buffer.data(), size);
    EXPECT_EQ(buffer[size], '#') << "written past its size";
    return buffer.data();
  }
};

TEST_F(Options, DescriptionListsTreesAndListsOnlyBelowTheirLimits) {
  std::vector<std::string> nineteen = Trees(18);
  nineteen.insert(nineteen.begin() + 3, "usr");  // not absolute: left out
  const struct {
    const char* label;
    std::vector<std::string> trees, exclude, only, skip;
    std::string expected;
  } cases[] = {
      {"nothing", {}, {}, {}, {}, ""},
      {"19 trees", nineteen, {}, {}, {}, "-trees\n" + Lines(Trees(18))},
      {"20 trees", Trees(20), {}, {}, {}, "-trees\n"},
      {"9 and 10 entries",
       {},
       {"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h", "/i"},
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
       {"*.o"},
       "-exclude\n" + Lines({"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h", "/i"}) +
           "-only\n-skip\n" + Lines({"*.o"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    Fill(&opt.trees, c.trees);
    Fill(&opt.exclude, c.exclude);
    Fill(&opt.only, c.only);
    Fill(&opt.skip, c.skip);
    EXPECT_EQ(Description(), c.expected);
  }
}

// Only whole lines: the first that does not fit ends the text, so a later short line never
// follows a missing one; entries of any length stay within the buffer.
TEST_F(Options, DescriptionKeepsWholeLinesWithinItsBuffer) {
  Fill(&opt.trees, {"/a-rather-long-tree-name", "/b"});
  Fill(&opt.skip, {std::string(100000, 'x')});
  EXPECT_EQ(Description(20), "-trees\n");  // "/b" would fit, but follows a missing line
  EXPECT_EQ(Description(7), "");
  EXPECT_EQ(Description(1), "");
  EXPECT_EQ(Description(100), "-trees\n" + Lines({"/a-rather-long-tree-name", "/b"}) + "-skip\n");
  EXPECT_EQ(Description(), "-trees\n" + Lines({"/a-rather-long-tree-name", "/b"}) + "-skip\n" +
                               Lines({std::string(100000, 'x')}));
}

TEST(VolbackupEnvironment, ChangeTimeSettingsAreClampedAndScaled) {
  const struct {
    const char* checkChangeTime;  // null: unset
    const char* incrDiffTime;
    int expectedCheck;
    int expectedDiff;
  } cases[] = {
      {nullptr, nullptr, 1, 0}, {"5", "3", 2, 180},
      {"2", "3", 2, 180},       {"1", "3", 1, 180},
      {"0", "3", 0, 0},         {"-4", "3", 0, 0},
      {nullptr, "-2", 1, -120}, {"2", "99999999", 2, 2147483640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.checkChangeTime ? c.checkChangeTime : "unset") + " " +
                 (c.incrDiffTime ? c.incrDiffTime : "unset"));
    vexa_test::EnvGuard check("KZ2CHECKCHANGETIME", c.checkChangeTime);
    vexa_test::EnvGuard diff("KZ2INCRDIFFTIME", c.incrDiffTime);
    VolbackupReadEnvironment();
    EXPECT_EQ(checkChangeTime, c.expectedCheck);
    EXPECT_EQ(incrDiffTime, c.expectedDiff);
  }
}

TEST(VolbackupEnvironment, SwitchesAndLockTestFileComeFromTheEnvironment) {
  {
    vexa_test::EnvGuard lock("KZ2LOCKTEST", "/some/file");
    vexa_test::EnvGuard links("KZ2SKIPSOFTLINKS", "1");
    vexa_test::EnvGuard remote("KZ2NOREMOTEWARNINGS", "1");
    VolbackupReadEnvironment();
    ASSERT_NE(lockTestFile, nullptr);
    EXPECT_STREQ(lockTestFile, "/some/file");
    EXPECT_EQ(skipSoftLinks, 1);
    EXPECT_EQ(noRemoteWarnings, 1);
  }
  VolbackupReadEnvironment();
  EXPECT_EQ(lockTestFile, nullptr);
  EXPECT_EQ(skipSoftLinks, 0);
  EXPECT_EQ(noRemoteWarnings, 0);
}

// A report hook that ends the agent while the exit function is reporting the end: the
// nested call goes on with the steps not yet started and the process ends with its code.
// The post-execution script runs once.
int nestedCode = 0;
int hookCalls = 0;
int ExitingHook(const char*) {
  ++hookCalls;
  if (hookCalls > 5) _exit(99);  // the exit function looping through the hook
  VolbackupExit(nestedCode);
  return 1;
}

// Runs in the death test's child: a backup that ends with 0, whose end report meets a hook
// that ends the agent with 6.
[[noreturn]] void EndWithAnExitingHook(const std::string& postExec) {
  char program[] = "volbackup";
  char name[] = "-name";
  char value[] = "t";
  char* argv[] = {program, name, value, nullptr};
  OptInit(3, argv);
  opt.con = 0;
  opt.postExec = StrNewCopy(postExec.c_str());
  CmnInit("VOLBACKUP", "", "", "", "", 0);
  nestedCode = 6;
  ErhSetHooks(nullptr, ExitingHook, ExitingHook);
  VolbackupExit(0);
}

TEST(VolbackupExitTest, EnteredAgainFromAHookEndsWithTheFailureAndRunsEveryStepOnce) {
  vexa_test::TempDir dir;
  const std::string runs = dir / "runs";
  const std::string script = dir / "post.sh";
  vexa_test::WriteFile(script, "#!/bin/sh\necho \"$BDACC\" >> " + runs + "\n", 0755);
  EXPECT_EXIT(EndWithAnExitingHook(script), ::testing::ExitedWithCode(6), "");
  EXPECT_EQ(vexa_test::ReadFile(runs), "0\n");
}

}  // namespace
