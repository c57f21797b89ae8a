// The conflict policy without a disk: what each overwrite mode decides for each kind of object
// in the way, and that it asks about the disk only what decides (a stat is a system call, and
// the no-overwrite rule's root test reports the path). ResolveConflict carrying the verdicts
// out on real objects is tested in rdasel_test.
#include "da/rda/rdaconflict.h"

#include <gtest/gtest.h>

#include <string>

#include "da/dacmn/objstat.h"
#include "da/rda/rdasw.h"

namespace {

using Verdict = RdaConflictVerdict;
using Age = RdaConflictAge;

// Answers set by the case; every question asked is noted by its letter.
class FakeFacts final : public RdaConflictFacts {
 public:
  // The loop in the test sets age, aboveRoot, atOrAboveRoot and quiet for each row, and leaves
  // linkToDirectory and traverses at their defaults. So every row that asks 'L' sees a link that
  // leads to a directory, and every row that asks 'T' sees no kept directory crossed.
  bool aboveRoot = false;
  bool atOrAboveRoot = false;
  bool linkToDirectory = true;
  bool traverses = false;
  bool quiet = false;
  RdaConflictAge age = RdaConflictAge::kOlder;
  // Collects one letter per question in call order, and the whole string is compared with the row.
  // A question asked twice, asked in another order or asked when the row expects none makes the
  // case fail.
  std::string asked;

  bool AboveTreeRoot() override { return Note('R', aboveRoot); }
  bool AtOrAboveTreeRoot() override { return Note('r', atOrAboveRoot); }
  bool LinkLeadsToDirectory() override { return Note('L', linkToDirectory); }
  bool TraversesKeptDirectory() override { return Note('T', traverses); }
  bool QuietlyKept() override { return Note('Q', quiet); }
  // Age returns the enum rather than a bool, so it cannot go through Note and appends its letter
  // itself.
  RdaConflictAge Age() override {
    asked += 'A';
    return age;
  }

 private:
  // Records the question before answering, so the log holds every question asked, whatever the
  // answer was.
  bool Note(char question, bool answer) {
    asked += question;
    return answer;
  }
};

constexpr int32_t kFile = OBJ_FILE;
constexpr int32_t kDir = OBJ_DIR;
constexpr int32_t kLink = OBJ_SLNK;
constexpr int32_t kFifo = OBJ_FIFO;

// One row of the policy table: mode is passed to RdaConflictRulesOf, slink becomes followSlink,
// attribute becomes k.attribute, and a disk type of 0 also makes exists false.
struct Case {
  const char* label;
  int32_t mode;
  int32_t incoming;
  int32_t disk;  // 0: nothing there
  Age age;
  bool aboveRoot;
  bool atOrAboveRoot;
  bool slink;
  bool attribute;
  Verdict verdict;
  const char* asked;  // the questions asked, in order
};

TEST(ConflictPolicy, EachModeDecidesEachKindAskingOnlyWhatDecides) {
  constexpr int32_t kMerge = RDA_OVERWRITE_MERGE, kAll = RDA_OVERWRITE_ALL,
                    kNone = RDA_OVERWRITE_NONE, kOld = RDA_OVERWRITE_OLD_MERGE;
  // Trace of the row "merge: link below the root": the mode is merge, a directory comes in over a
  // link, and followSlink is set. The root test 'r' answers false, so the link is not entered, and
  // the age 'A' answers newer, giving kKeepNewer with "rA" asked.
  const Case cases[] = {
      {"nothing there", kNone, kFile, 0, Age::kNewer, false, false, false, false, Verdict::kCreate,
       ""},
      // The default: by modification time, and only then.
      {"merge: older file", kMerge, kFile, kFile, Age::kOlder, false, false, false, false,
       Verdict::kReplaceUnlessDirectory, "A"},
      {"merge: newer file", kMerge, kFile, kFile, Age::kNewer, false, false, false, false,
       Verdict::kKeepNewer, "A"},
      {"merge: the backup's file", kMerge, kFile, kFile, Age::kEqual, false, false, false, false,
       Verdict::kKeep, "A"},
      {"merge: equal time, other mode", kMerge, kFile, kFile, Age::kEqualButDifferent, false, false,
       false, false, Verdict::kReplaceUnlessDirectory, "A"},
      {"merge: cannot be looked at", kMerge, kFifo, kFile, Age::kUnknown, false, false, false,
       false, Verdict::kCreate, "A"},
      {"merge: older attribute", kMerge, kFile, kFile, Age::kOlder, false, false, false, true,
       Verdict::kReplace, "A"},
      {"merge: directory entered", kMerge, kDir, kDir, Age::kNewer, false, false, false, false,
       Verdict::kEnterAndReapply, ""},
      {"merge: link at the root entered", kMerge, kDir, kLink, Age::kNewer, false, true, false,
       false, Verdict::kEnterAndReapply, "rL"},
      {"merge: link below the root", kMerge, kDir, kLink, Age::kNewer, false, false, true, false,
       Verdict::kKeepNewer, "rA"},
      // Overwrite: no times looked at.
      {"overwrite: file", kAll, kFile, kFile, Age::kNewer, false, false, false, false,
       Verdict::kReplace, ""},
      {"overwrite: directory entered", kAll, kDir, kDir, Age::kNewer, false, false, false, false,
       Verdict::kEnterAndReapply, ""},
      {"overwrite -slink: link below the root entered", kAll, kDir, kLink, Age::kNewer, false,
       false, true, false, Verdict::kEnterAndReapply, "rL"},
      {"overwrite -slink: link written through", kAll, kFile, kLink, Age::kNewer, false, false,
       true, false, Verdict::kWriteThroughLink, ""},
      {"overwrite: link below the root", kAll, kDir, kLink, Age::kNewer, false, false, false, false,
       Verdict::kReplace, "r"},
      // No overwrite: the root test (which reports) only where a directory or link decides.
      {"no overwrite: file", kNone, kFile, kFile, Age::kOlder, false, false, false, false,
       Verdict::kKeepReported, "Q"},
      {"no overwrite: file reported already", kNone, kFile, kFile, Age::kOlder, false, false, false,
       false, Verdict::kKeep, "Q"},
      {"no overwrite: directory below the root", kNone, kDir, kDir, Age::kOlder, false, true, false,
       false, Verdict::kKeepBelowRoot, "RT"},
      {"no overwrite: directory above the root", kNone, kDir, kDir, Age::kOlder, true, true, false,
       false, Verdict::kEnter, "R"},
      {"no overwrite: link at the root", kNone, kDir, kLink, Age::kOlder, false, true, true, false,
       Verdict::kKeepReported, "RQ"},
      {"no overwrite: attribute", kNone, kFile, kFile, Age::kOlder, false, false, false, true,
       Verdict::kKeepReported, ""},
      // Old merge: directories merge, nothing else is touched.
      {"old merge: directory over a file", kOld, kDir, kFile, Age::kOlder, false, false, false,
       false, Verdict::kKeepNotDirectory, ""},
      {"old merge: file", kOld, kFile, kFile, Age::kOlder, false, false, false, false,
       Verdict::kKeepReported, ""},
      {"old merge: directory entered as it is", kOld, kDir, kDir, Age::kOlder, false, false, false,
       false, Verdict::kEnter, ""},
      {"old merge -slink: link entered", kOld, kDir, kLink, Age::kOlder, false, false, true, false,
       Verdict::kEnter, "rL"},
      {"a mode this build does not know", 7, kFile, kFile, Age::kOlder, false, false, true, false,
       Verdict::kKeep, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeFacts facts;
    facts.age = c.age;
    facts.aboveRoot = c.aboveRoot;
    facts.atOrAboveRoot = c.atOrAboveRoot;
    // The only row whose label contains "already" answers the quiet question with true. That turns
    // an otherwise identical row's kKeepReported into kKeep.
    facts.quiet = std::string(c.label).find("already") != std::string::npos;
    // Value-initialised, so any field a row does not set stays zero or false.
    RdaConflictCase k = {};
    k.incomingType = c.incoming;
    k.diskType = c.disk;
    k.exists = c.disk != 0;
    k.attribute = c.attribute;
    k.followSlink = c.slink;
    // Both the verdict and the questions are checked. A right verdict reached by asking the disk
    // one question too many still fails.
    EXPECT_EQ(RdaConflictDecide(RdaConflictRulesOf(c.mode), k, facts), c.verdict);
    EXPECT_EQ(facts.asked, c.asked);
  }
}

TEST(ConflictPolicy, EveryModeHasOneRowAndUnknownNumbersKeepWhatIsThere) {
  for (const int32_t mode :
       {RDA_OVERWRITE_OLD_MERGE, RDA_OVERWRITE_ALL, RDA_OVERWRITE_NONE, RDA_OVERWRITE_MERGE}) {
    // Each of the four known modes maps to a row that carries the same mode number back.
    EXPECT_EQ(RdaConflictRulesOf(mode).mode, mode);
  }
  // Numbers outside the known modes, including zero and negatives, get a row that keeps whatever
  // exists and sets none of the three flags. This matches the table row for mode 7, which keeps
  // and asks nothing.
  for (const int32_t mode : {0, 5, -1}) {
    const RdaConflictRules& rules = RdaConflictRulesOf(mode);
    EXPECT_EQ(rules.existing, RdaOnExisting::kKeep) << mode;
    EXPECT_FALSE(rules.reappliesAttributes || rules.selectsAboveInto || rules.trusteesOverwrite)
        << mode;
  }
}

}  // namespace
