// Selection, output names and conflict rules of the volume restore. For each object the
// record loop asks: does its backed-up path lie in a selected tree (ObjSelected, which sets
// opt.curTree), where does it go on disk (-into, -as, sections: GetFullOutputName), and
// what happens when something is already there (the conflict policy of the overwrite mode,
// rdaconflict.h, carried out by ResolveConflict). Also: when nothing selected can follow
// (ChkEndOfRestore), whether a stream name is acceptable at all (RdaCheckStreamName), and
// how much of an output path lies at or above the tree root (RdaTrustedPrefixLength,
// installed as the switch's sysTrustedPrefix). All disk inspection goes through the switch
// (CheckExist, StatObj, FullDeleteTree).
//
// Rules: GetFullOutputName returns a static buffer valid until the next call. Without a
// current tree (opt.curTree -1) GetFullOutputName returns null and the -into branch of
// ObjSelected is not taken: a hard-link name from the catalogue must be selected first.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "da/rda/rdaopt.h"

extern "C" {

struct RdaActElement;
// The element whose own level the output walk resolves now (its record's mode, owner, size
// and flags), for the equal-times rule of ResolveConflict; null otherwise.
extern const struct RdaActElement* rdaIncoming;
// The restored object (its output path) whose further name the conflict rules judge now, a
// name of its hard-link group; null otherwise. What stands at that name with the backup's
// modification time is the backup's object only when it is this very object (same device
// and inode): another file there is replaced as one that is not, or the group would split.
extern const char* rdaLinkTarget;

// The tree of the previous finished object (-1 at first).
extern int32_t OldSelTreeNo;
// Copy of the last path the no-overwrite rule reported (heap), or null; freed at exit.
extern char* NoOverName;

// 1 when `name` is acceptable as a backed-up path: absolute, no empty, "." or ".."
// component ("/" itself is fine); else 0 (also for null). The record loop refuses other
// names with 84/13 (name, RDA_REFUSED_NAME_TEXT) at level 1 and skips the object.
int RdaCheckStreamName(const char* name);
#define RDA_REFUSED_NAME_TEXT                                                              \
  "the name in the backup data is refused: it is not an absolute path or holds an empty, " \
  "\".\" or \"..\" component"

// Characters of `path` (whole components) that lie at or above the current tree's output
// root: with -into the into path plus the tree's own path, with -as the as path, else
// the tree's path; each without its final "/", and only as far as `path` shares them.
// 0 without a current tree. Output paths may be resolved through symbolic links only in
// this part (rdasw.h, sysTrustedPrefix).
size_t RdaTrustedPrefixLength(const char* path);

// 1 selected / 0 not; sets opt.curTree (-1 first). A resumed restore may refuse first
// (Ckp_OverrideObjSelected). Per tree: the -into parent branch (a directory above the tree,
// as whole components, under its new place that does not exist yet or that the mode
// restores over, RdaConflictRules::selectsAboveInto) selects with curTree and OldSelTreeNo
// := that tree's index; the tree's own directory counts its pending (not with noCount 1;
// below 0 it is not selected) and is selected when -only accepts its leaf (else curTree :=
// the tree, not selected, the search goes on); a path inside the tree, not excluded, not
// skipped and accepted by -only is found. A found tree other than OldSelTreeNo lowers its
// pending (not below 0).
int ObjSelected(int noCount, const char* path);
// Resumed restores: 1 when `path`, which ObjSelected has just refused, is an object that a
// tree selects but the checkpoint skips (the failed session restored it); opt.curTree is
// then that tree. Nothing is counted (pending, OldSelTreeNo). 0 otherwise, curTree -1.
int RdaSkippedByCheckpoint(const char* path);
// 1 when an -exclude path of the tree matches the path cut at that path's length (at a
// "/" or the end), by FnmFilenameMatch.
int IsExclude(const RdaTreeEntry* tree, const char* path);
// 1 when a -skip pattern matches the leaf name.
int IsSkip(const RdaTreeEntry* tree, const char* leaf);
// 1 when the tree has no -only pattern or one matches the leaf name.
int IsOnly(const RdaTreeEntry* tree, const char* leaf);

// The output path of a backed-up path for opt.curTree: into + path; as + the rest after
// the tree's own path; the path itself; with sections and a new name on the first section
// entry, that new name + the path (less the section name it begins with, as whole
// components); a first section entry without a new name leaves the path itself. Prefix and
// rest meet with one "/"; the output path has no length limit (the switch reaches every
// object relative to its parent's descriptor). Null without a current tree, for a path -as
// does not cover, and for a path that RdaCheckStreamName refuses or a result that would
// not lie below its prefix (84/13 (path, why) at level 1).
char* GetFullOutputName(const char* path);

// The overwrite decision for one level of an output path: 1 create (or write into) the
// object, 0 not; *status gets an RS_* value and *apply the apply flag. A resumed restore
// may decide first (Ckp_OverrideResolveConflict). Otherwise the conflict policy
// (RdaConflictDecide, rdaconflict.h: what the run's overwrite mode does with what is there)
// decides, and this carries its verdict out through the switch: nothing exists: RS_CREATE,
// 1, 1 (also when the lookup failed for another reason: PosixLookupFailure tells); a
// directory at or above the tree's output root that the switch holds since start is taken
// as the existing directory it is, without a lookup (PosixIsHeldDirectory); an entered
// directory is RS_EXIST (one given its attributes again becomes DirActNext), one the
// no-overwrite rule keeps RS_NO_OVERWRITE; a symbolic link standing for a directory is
// tested by opening it as a directory, not by changing into it; what is taken away goes
// through FullDeleteTree (or waits for the incoming file to replace it once whole,
// sysReplaceWhenWhole), its size to the deleted counter, and 84/122 when it cannot; what
// is kept is reported as the verdict says (84/68, 84/69, 84/116, 84/117). In attribute mode
// (xattrCtl 1) the same rules on the attribute, reported with 84/1350. Every decision goes
// to WriteCheckpoint_ObjectUpdate (path, status, apply) before the return.
// (rdaIncoming: the incoming record whose status tells whether an object of the backup's
// modification time is the backup's object, RdaConflictAge::kEqualButDifferent; for a
// further name of a hard-link group rdaLinkTarget tells it.)
int ResolveConflict(int32_t type, const char* path, int32_t* status, uint32_t* apply, int isLast,
                    uint32_t mtime, uint32_t flags);
// 1 when the path lies above the current tree's root (shorter than its output root; not
// in attribute mode); else 0, and under the no-overwrite rule the report 84/116 (once per
// path prefix of whole components, NoOverName; not with traverseDirObj for a tree
// without -into and -as).
int CheckNoOverwrite(const char* path);
// 1 when the path is the current tree's output root or a directory above it (whole
// components); 0 otherwise and without a current tree.
int IsTreeRootOrAbove(const char* path);
// 1 when `path` is the current tree's -into directory itself (a final "/" on either side
// ignored): the directory the restore writes into, which keeps its owner and mode; else
// 0, also without a current tree or -into.
int RdaIsIntoDirectory(const char* path);
// Where tree `index` puts its own path: -into + the tree's path, the -as path, or the
// tree's path ("/" for the tree "/"). Valid until the next call; null for no such tree.
const char* RdaOutputRoot(int index);
// The index of the tree that holds the directory `path` (its own directory or a path below
// its name, not excluded) although -skip or -only refused its leaf, so that the directory
// is made, with its attributes, when an object below it is selected; -1 when none does.
int RdaTreeRefusingLeaf(const char* path);
// 1 when no selected object can follow: the path is outside every tree, no tree has
// pending above 0 and every hard-link catalogue entry has been used (debug "Last File:
// %s \n"); else 0.
int ChkEndOfRestore(const char* path);

// Frees NoOverName; safe to call twice.
void SelFree(void);

}  // extern "C"
