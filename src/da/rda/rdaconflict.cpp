// Conflict policy of the restore agents (see rdaconflict.h): the decision of what an overwrite
// mode does with what stands at an output path, from the mode's row of rules, and the
// questions the switch layers ask of the run's mode. Called by selection (ResolveConflict),
// the record loop, the checkpoint code, the POSIX layer and the OES restore plug-in.
// Rule: the decision looks at nothing itself; what it must know about the disk it asks of
// RdaConflictFacts, and only where the answer decides.
#include "da/rda/rdaconflict.h"

#include "da/dacmn/objstat.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdasw.h"

namespace {

bool IsDirType(int32_t type) {
  return type == OBJ_DIR || type == RDA_OBJ_DIR_PLUS || type == RDA_OBJ_DIR_11;
}

// Directory kinds that an old merge merges into each other.
bool IsDirOrPlus(int32_t type) { return type == OBJ_DIR || type == RDA_OBJ_DIR_PLUS; }

RdaConflictVerdict Replace(const RdaConflictRules& rules, const RdaConflictCase& c) {
  return c.attribute || rules.replacesDirectories ? RdaConflictVerdict::kReplace
                                                  : RdaConflictVerdict::kReplaceUnlessDirectory;
}

RdaConflictVerdict Enter(const RdaConflictRules& rules) {
  return rules.reappliesAttributes ? RdaConflictVerdict::kEnterAndReapply
                                   : RdaConflictVerdict::kEnter;
}

// An existing directory, or a symbolic link where one belongs, and an incoming directory:
// decided here when the directory (or link) is entered or kept as such; false when the link
// is to be taken as any other object in the way.
bool DecideDirectory(const RdaConflictRules& rules, const RdaConflictCase& c,
                     RdaConflictFacts& facts, RdaConflictVerdict* verdict) {
  if (c.remote) {
    *verdict = RdaConflictVerdict::kKeepRemote;
    return true;
  }
  if (c.diskType == OBJ_SLNK) {
    // A link is entered at or above the tree root (strictly above it under the no-overwrite
    // rule), or anywhere on purpose with -slink.
    bool enter = rules.noOverwrite ? facts.AboveTreeRoot() : facts.AtOrAboveTreeRoot();
    if (!enter) enter = c.followSlink && rules.slinkEntersLinks;
    if (!enter || !facts.LinkLeadsToDirectory()) return false;
    *verdict = Enter(rules);
    return true;
  }
  if (rules.noOverwrite && !facts.AboveTreeRoot()) {
    *verdict = facts.TraversesKeptDirectory() ? RdaConflictVerdict::kEnter
                                              : RdaConflictVerdict::kKeepBelowRoot;
    return true;
  }
  *verdict = Enter(rules);
  return true;
}

// Any other object in the way.
RdaConflictVerdict DecideObject(const RdaConflictRules& rules, const RdaConflictCase& c,
                                RdaConflictFacts& facts) {
  if (!c.attribute && c.followSlink && rules.slinkWritesThrough && c.diskType == OBJ_SLNK &&
      c.incomingType != OBJ_SLNK)
    return RdaConflictVerdict::kWriteThroughLink;
  switch (rules.existing) {
    case RdaOnExisting::kReplace:
      return Replace(rules, c);
    case RdaOnExisting::kReplaceOlder:
      switch (facts.Age()) {
        case RdaConflictAge::kUnknown:
          return RdaConflictVerdict::kCreate;
        case RdaConflictAge::kNewer:
          return RdaConflictVerdict::kKeepNewer;
        case RdaConflictAge::kEqual:
          return c.mergeEqual ? Replace(rules, c) : RdaConflictVerdict::kKeep;
        case RdaConflictAge::kEqualButDifferent:
        case RdaConflictAge::kOlder:
          return Replace(rules, c);
      }
      return RdaConflictVerdict::kKeep;
    case RdaOnExisting::kKeepReported:
      // Not twice for a path the no-overwrite rule has just reported.
      if (!c.attribute && rules.noOverwrite && facts.QuietlyKept())
        return RdaConflictVerdict::kKeep;
      return RdaConflictVerdict::kKeepReported;
    case RdaOnExisting::kKeepDirMerged:
      if (c.attribute || !IsDirOrPlus(c.incomingType)) return RdaConflictVerdict::kKeepReported;
      return IsDirOrPlus(c.diskType) ? RdaConflictVerdict::kMergeInto
                                     : RdaConflictVerdict::kKeepNotDirectory;
    case RdaOnExisting::kKeep:
      break;
  }
  return RdaConflictVerdict::kKeep;
}

}  // namespace

const RdaConflictRules& RdaConflictRulesInForce() { return RdaConflictRulesOf(opt.overwriteMode); }

RdaConflictVerdict RdaConflictDecide(const RdaConflictRules& rules, const RdaConflictCase& c,
                                     RdaConflictFacts& facts) {
  if (!c.exists) return RdaConflictVerdict::kCreate;
  RdaConflictVerdict verdict = RdaConflictVerdict::kKeep;
  if (!c.attribute && IsDirType(c.incomingType) &&
      (IsDirType(c.diskType) || c.diskType == OBJ_SLNK) &&
      DecideDirectory(rules, c, facts, &verdict))
    return verdict;
  return DecideObject(rules, c, facts);
}

extern "C" {

int RdaConflictAnnouncesRemoval(void) {
  return !(opt.full || RdaConflictRulesInForce().removesSilently || getCkpStatus() == 1) ? 1 : 0;
}

}  // extern "C"
