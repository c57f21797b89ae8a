// Conflict policy of the restore agents: the overwrite modes (`overwriteMode`, set by the
// options -merge, -merge_new, -overwrite, -no_overwrite and -full) and what each does with an
// object that already stands where a restored one goes. Each mode is one row of rules
// (RdaConflictRulesOf); RdaConflictDecide turns a row and what stands on disk into a verdict.
// Asked by the conflict rules of selection (ResolveConflict, which carries the verdicts out),
// the record loop's output walk, the removal of what is in the way in the POSIX layer and the
// OES restore plug-in, the checkpoint resume, and the SMS access library (trustee-only opens).
// Rule: no other module compares overwrite modes; a new mode is a row of kRdaConflictRules and
// the option that sets it.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Overwrite modes (`overwriteMode`). The numbers reach the SMS access library as its
// conflict mode (NwSmsCmnInitOptStruct).
enum {
  RDA_OVERWRITE_OLD_MERGE = 1,  // -merge_new with KZ2OLDMERGE >= 1
  RDA_OVERWRITE_ALL = 2,        // -overwrite, -full
  RDA_OVERWRITE_NONE = 3,       // -no_overwrite
  RDA_OVERWRITE_MERGE = 4,      // the default, -merge, -merge_new
};

// 1 when taking away what is in the way of a restored object is reported (84/69, "exists and
// is overwritten"): not with -full, not where the mode replaces only what is older, and not
// while a resumed restore is past its checkpoint (getCkpStatus). Asked by the switch layers'
// FullDeleteTree (POSIX, OES) and by the POSIX layer's replacement of a file once whole.
int RdaConflictAnnouncesRemoval(void);

}  // extern "C"

// What a mode does with an object in the way of the incoming one (other than a directory
// that an incoming directory enters, which the row's other rules decide).
enum class RdaOnExisting : uint8_t {
  kKeep,           // kept, without a word (a mode this build does not know)
  kKeepReported,   // kept and reported (84/116; an extended attribute 84/1350)
  kKeepDirMerged,  // as kKeepReported, but an incoming directory is merged into an existing
                   // directory, and one over anything else is reported (84/117)
  kReplace,        // taken away and restored anew (84/69)
  kReplaceOlder,   // replaced when older than the backup's (or of equal time but not the
                   // backup's object, or -merge and equal); a newer one is kept (84/68)
};

// The rules of one overwrite mode.
struct RdaConflictRules {
  int32_t mode = 0;
  RdaOnExisting existing = RdaOnExisting::kKeep;
  // kReplace takes a directory tree in the way of a non-directory too; without it an
  // existing directory is never removed for an object (84/122).
  bool replacesDirectories = false;
  // What the mode keeps and enters gets the backup's attributes again: an existing directory
  // it enters becomes the level whose system records follow (DirActNext), and the object
  // itself (the last level) has its attributes applied.
  bool reappliesAttributes = false;
  // The no-overwrite rule: below the tree root an existing directory is neither entered nor
  // written below (RS_NO_OVERWRITE; the walk lets its name go), and each such path is reported
  // once (CheckNoOverwrite); a symbolic link is entered only above the root; a resumed
  // restore does not skip what the failed session restored, these rules keep it.
  bool noOverwrite = false;
  // With -slink, a symbolic link where a directory comes is entered wherever it is.
  bool slinkEntersLinks = false;
  // With -slink, a symbolic link in the way of an object that is not a link is kept and
  // written through (84/69).
  bool slinkWritesThrough = false;
  // A directory that stands above a tree's -into place is restored over (selected again).
  bool selectsAboveInto = false;
  // Taking away what is in the way is not reported (84/69).
  bool removesSilently = false;
  // A trustee-only OES restore opens its data sets to overwrite them.
  bool trusteesOverwrite = false;
};

// One row per mode (what a row does not name is false); the last row serves every number
// this build does not know.
inline constexpr RdaConflictRules kRdaConflictRules[] = {
    {.mode = RDA_OVERWRITE_OLD_MERGE,
     .existing = RdaOnExisting::kKeepDirMerged,
     .slinkEntersLinks = true},
    {.mode = RDA_OVERWRITE_ALL,
     .existing = RdaOnExisting::kReplace,
     .replacesDirectories = true,
     .reappliesAttributes = true,
     .slinkEntersLinks = true,
     .slinkWritesThrough = true,
     .selectsAboveInto = true,
     .trusteesOverwrite = true},
    {.mode = RDA_OVERWRITE_NONE, .existing = RdaOnExisting::kKeepReported, .noOverwrite = true},
    {.mode = RDA_OVERWRITE_MERGE,
     .existing = RdaOnExisting::kReplaceOlder,
     .reappliesAttributes = true,
     .removesSilently = true},
    {.mode = 0, .existing = RdaOnExisting::kKeep},
};

// The rules of `mode` (the last row for a number without one).
constexpr const RdaConflictRules& RdaConflictRulesOf(int32_t mode) {
  const size_t count = sizeof kRdaConflictRules / sizeof kRdaConflictRules[0];
  for (size_t i = 0; i + 1 < count; ++i)
    if (kRdaConflictRules[i].mode == mode) return kRdaConflictRules[i];
  return kRdaConflictRules[count - 1];
}

// The rules of the run's mode (opt.overwriteMode).
const RdaConflictRules& RdaConflictRulesInForce();

// The object on disk against the backup's, by modification time; "equal but different":
// the same time, but not the backup's object (kind, mode, owner where root restores, a file's
// size, or the backup brings an ACL or extended attributes).
enum class RdaConflictAge : uint8_t { kUnknown, kOlder, kEqual, kEqualButDifferent, kNewer };

// What the decision knows at once about the incoming object and what stands at its path.
struct RdaConflictCase {
  int32_t incomingType;  // object type (OBJ_*) of the incoming object
  int32_t diskType;      // type of what stands there (CheckExist), when `exists`
  bool exists;
  bool attribute;    // an extended attribute of an object restored before it
  bool remote;       // the incoming directory was a remote directory (FLAG_MOUNT_POINT)
  bool followSlink;  // -slink
  bool mergeEqual;   // -merge: replace what has the backup's time too
};

// What the decision may ask about the path, each only where the answer decides: some cost a
// system call, and the no-overwrite test reports the path.
class RdaConflictFacts {
 public:
  // The path lies above the tree root (CheckNoOverwrite: under the no-overwrite rule a path
  // at or below it is reported, once).
  virtual bool AboveTreeRoot() = 0;
  // The path is the tree root or lies above it (IsTreeRootOrAbove).
  virtual bool AtOrAboveTreeRoot() = 0;
  // The symbolic link at the path leads to a directory.
  virtual bool LinkLeadsToDirectory() = 0;
  // The no-overwrite rule is to go into this existing directory all the same
  // (KZ2NOOVERWRITE_TRAVERSEDIROBJ, a plain directory of a tree without -into and -as).
  virtual bool TraversesKeptDirectory() = 0;
  // The no-overwrite rule says nothing more of this path: traversed as above, or just
  // reported.
  virtual bool QuietlyKept() = 0;
  // The object on disk against the incoming one (kUnknown when it cannot be looked at).
  virtual RdaConflictAge Age() = 0;

 protected:
  ~RdaConflictFacts() = default;
};

// What becomes of the incoming object and of what stands at its path. The statuses, apply
// flags and reports are those of ResolveConflict.
enum class RdaConflictVerdict : uint8_t {
  kCreate,                  // nothing there (or it cannot be looked at): create it
  kReplace,                 // take what is there away (or replace it once whole), create anew
  kReplaceUnlessDirectory,  // as kReplace, but an existing directory is kept (84/122)
  kWriteThroughLink,        // keep the link and write through it (84/69, RS_EXIST, 1)
  kMergeInto,               // an existing directory takes the incoming one (RS_EXIST, 1)
  kEnter,                   // an existing directory (or link to one) is entered as it is
  kEnterAndReapply,         // entered and given the backup's attributes again
  kKeepBelowRoot,           // the no-overwrite rule keeps a directory (RS_NO_OVERWRITE)
  kKeep,                    // kept without a word (RS_CONFLICT)
  kKeepReported,            // kept: not overwritten (84/116; an attribute 84/1350)
  kKeepNewer,               // kept: newer than the backup's (84/68; an attribute 84/1350)
  kKeepNotDirectory,        // a directory does not go over it (84/117)
  kKeepRemote,              // a remote directory is not restored over an existing one
};

// The policy: what `rules` do in `c`, asking `facts` only what decides.
RdaConflictVerdict RdaConflictDecide(const RdaConflictRules& rules, const RdaConflictCase& c,
                                     RdaConflictFacts& facts);
