// POSIX layer of the restore filesystem switch (rdasw.h): the operations PosixInit puts
// into the slots, the data write shared by every layer (PosixWrite), and the path-safety
// helpers every layer uses to reach an object relative to its parent's descriptor.
// Contracts are those of the slots in rdasw.h.
//
// Rule: nothing here opens, creates, changes or removes an output path by its full name;
// it goes through PosixOpenParent / PosixOpenAt, which refuse unsafe names and enter no
// symbolic link below the trusted prefix (sysTrustedPrefix).
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "da/rda/rdasw.h"

extern "C" {

// Results of PosixWrite.
enum {
  POSIX_WRITE_OK = 0,
  POSIX_WRITE_SHORT_FINAL = 49,  // raw restore: EINVAL on a device (short final block)
  POSIX_WRITE_FAILED = -1,
};

// Largest tail (bytes of the object left) for which a refused raw write counts as a short
// final block.
enum { POSIX_RAW_TAIL_MAX = 8192 };

// Stores the POSIX handlers into slots 0-3 and 6-24 (4, 5 and 25 stay empty); 1.
int PosixInit(void);

int PosixCheckVol(const char* path);
RdaSysDirEntry* PosixOpenDir(RdaActElement* element);
const char* PosixReadDir(RdaSysDirEntry* dir);
int PosixCloseDir(RdaSysDirEntry* dir);
RdaSysFile* PosixOpenFile(RdaActElement* element);
int PosixLockFile(RdaSysFile* file);
int PosixUnlockFile(RdaSysFile* file);
int PosixCloseFile(RdaSysFile* file);
int PosixResetDtx(RdaActElement* element);
// stat() of the path (follows links); the Linux layer's StatObj replaces it.
int PosixStatObj(const char* path, BdaObjStat* obj);
int PosixCapacity(RdaSysFile* file);
int PosixCheckDev(RdaSysFile* file);   // 0
int PosixIsMounted(RdaSysFile* file);  // 0
int PosixRestoreRaw(RdaSysFile* file, const char* buffer, size_t length);
int PosixRestoreSFR(RdaActElement* element, uint32_t offset, const char* buffer, size_t length);
int PosixFullDeleteTree(const char* path);
int PosixCreateObject(RdaActElement* element);
int PosixApplyAttributes(RdaActElement* element, int intermediate);
int PosixAclRec(const DaRecordHeader* rec, RdaActElement* element);  // 0, traced
int PosixCreateHlink(RdaActElement* element, const char* newPath);
// sysCreateIfAbsent of the layers (rdasw.h): a regular file created as CreateObject
// creates it (under its temporary name, into SysFile, locked with -lock) where nothing
// stands at its path; 1 created, 0 its name is taken (nothing done, nothing reported; also
// for other types and in attribute mode), -1 failed (reported as CreateObject reports it).
int PosixCreateFileIfAbsent(RdaActElement* element);
int PosixRestoreVOLRESTORE(RdaActElement* element, const char* buffer, size_t length);
int PosixCheckExist(const char* path, int32_t* type);
int PosixCheckForNFS(const char* path);

// Writes the whole buffer to fd (daOs.write, repeated until done; `name` names the object
// in reports). 0 done (also for length 0). A write that reports more than asked: 84/120
// (name, error text) at level 2, -1. A failing write: EINVAL in the raw restore program
// ("RAWRESTORE") gives 49; any error but ENOSPC outside the raw restore program 84/120 at
// level 2 and -1; ENOSPC anywhere (or any error in the raw restore program): 84/120 at
// level 3, with ENOSPC also 84/125 at level 2, and the agent ends with RdaExit (4).
int PosixWrite(int fd, const char* name, const char* buffer, size_t length);

// 1 when `path` is absolute and holds no empty, "." or ".." component ("/" itself is
// fine); 0 otherwise. Every slot that changes the disk checks its paths with it.
int PosixPathIsSafe(const char* path);

// Opens the directory that holds the last component of `path` for *at calls and points
// *leaf at that component inside `path` ("." for "/" itself, whose descriptor is "/").
// Unsafe paths (PosixPathIsSafe) fail with EINVAL. The directories are entered one
// component at a time from "/" (no limit on the length of the path; a component longer
// than NAME_MAX fails with ENAMETOOLONG): below the deepest directory held since start
// (PosixHoldDirectory), or, when none is held, those within the first sysTrustedPrefix(path)
// characters as the system resolves them; every further one O_DIRECTORY | O_NOFOLLOW from
// its parent, so a symbolic link there fails (ELOOP or ENOTDIR) unless -slink is given.
// Returns the descriptor (the caller closes it) or -1 with errno. The layer holds the
// directories of the last path reached for the next call; they are used again for
// another object only while the deepest of them that is reused is still where its path
// says, and every removal through this layer drops those at or below what it removed.
int PosixOpenParent(const char* path, const char** leaf);

// openat(parent, leaf, flags | O_NOFOLLOW | O_CLOEXEC, mode) through PosixOpenParent; the
// descriptor or -1 with errno.
int PosixOpenAt(const char* path, int flags, mode_t mode);

// fstatat of the path's last component on its parent without following it: 0 with *st,
// or -1 with errno (also for paths that cannot be reached safely).
int PosixLstatAt(const char* path, struct stat* st);

// The error of the last lookup of `path` (PosixLstatAt) when it failed for another reason
// than the path's absence, so that the caller took the path for absent: its errno, else 0.
// Forgotten once asked.
int PosixLookupFailure(const char* path);

// How much of the safe path `path` is where the restore writes, taken as it is and not
// looked up again: the path of the deepest directory held since start
// (PosixHoldDirectory) that holds its last component, or, when none is held, its first
// sysTrustedPrefix(path) characters (whole components); 0 for "/". Only the levels below
// are looked up and made for an object there.
size_t PosixKnownLength(const char* path);

// The error number a failed creation of `path` reports: `err`, except that a creation
// that finds the name taken (EEXIST) right after the lookup of that path failed for
// another reason than its absence (PosixLstatAt: EACCES, EIO, ...) reports that failure:
// it is why the object was taken for absent.
int PosixCreationErrno(const char* path, int err);
// The report level of a failed creation: 3 when the file system is full (ENOSPC), else
// `level`.
int PosixCreationLevel(int err, int level);
// A creation that failed because the file system is full (ENOSPC) ends the restore as a
// full disk ends it when writing (PosixWrite): 84/125 at level 2 and RdaExit (4). Returns
// for any other error. The layers call it after their own report of the failure.
void PosixEndIfFull(int err);

// A regular file that this layer's CreateObject makes is written under a temporary name
// (".vexa-part-...", CmnPartName: exclusive, 0600, never through a link) in the held
// directory of its final name; while it is written (open in SysFile), every name call of
// this layer for its final path (PosixLstatAt, PosixOpenAt, PosixTarget) reaches the
// temporary name, so that its extended attributes go to it. It gets its final name from
// PosixPlaceWhole once whole, or is removed by PosixDiscardIncomplete. With -slink, a file
// whose name is a kept symbolic link is written so beside the file the link leads to (links
// followed as the system follows them) and renamed over it; only where that directory takes
// no new name is it written in place, without a temporary name.
//
// The file of `element`, whole (written, attributes applied, closed), is renamed to its
// final name: over what stands there when the conflict rules let it replace that
// (PosixReplaceWhenWhole, also when asked again after a -1), else only while the name is
// free. 1 placed (also when the layer holds no such file for `element`); -1 the name is
// taken (nothing reported, nothing removed: the caller asks the conflict rules and calls
// again, or discards); 0 it cannot be renamed: 84/120 (path, error text) at level 2, the
// temporary name removed (a full file system ends the agent as PosixEndIfFull does).
int PosixPlaceWhole(const RdaActElement* element);
// 1 when the file of `element` is held under a temporary name (not placed yet), else 0.
int PosixIsPending(const RdaActElement* element);
// sysReplaceWhenWhole of the layers (rdasw.h): for a regular file (`type` OBJ_FILE; not
// in attribute mode, not in preview) the decision that what stands at `path` is replaced
// when the file (or a hard link made at `path`) is placed: 84/69 at level 0 where a removal
// reports it (RdaConflictAnnouncesRemoval); 1.
// 0 for anything else.
int PosixReplaceWhenWhole(int32_t type, const char* path);
// Links the existing object `existing` to `newPath` (both reached as PosixOpenParent
// reaches them): over what stands at `newPath` when the conflict rules let it replace it
// (a temporary name, then a rename), else only where the name is free. 0, or -1 with errno.
int PosixLinkNames(const char* existing, const char* newPath);

// The regular file of `file` (SysFile) could not be written whole: what is left of it must
// not pass for a restored object. A file under a temporary name loses that name (its final
// name was never touched: an object it was to replace stays as it was); one written in
// place gets its times set to the epoch through its descriptor while it is open, so that
// no later merge restore keeps it as newer. Only for the file this layer's CreateObject
// opened last; 1 when a name was removed, else 0. Nothing is reported (the caller names
// the object).
int PosixDiscardIncomplete(RdaSysFile* file);
// Removes `path`, another name the restore made for the file PosixDiscardIncomplete dealt
// with last (a hard link), provided it still leads to that file: 1 when removed, else 0.
// Nothing is reported.
int PosixDiscardName(const char* path);

// Closes the directories the layer holds (also those held since start), so that the next
// call walks the path again from "/"; a file still under its temporary name (not placed
// nor discarded) loses it first; the files made ahead and the kept mount table go too. A
// layer that renames or removes directories itself calls it, and so may tests that change
// a tree behind the switch's back, and a process that runs one restore after another.
void PosixDropParentCache(void);

// A new private directory (0700, the agent's own, named ".vexa-kept-..." by CmnPartName so
// that a later run removes it when this one is killed) in which the restore keeps data for a
// while, made in `root` (an output root; its levels that did not exist at start are made
// first, private, never through a link) and held from then on as if it had been held since
// start: its path (heap; the caller frees it), or null when nothing is held at start or it
// cannot be made (traced).
char* PosixMakeKeepDirectory(const char* root);
// Removes such a directory with the names in it, through the directory held for it; the
// directory itself goes only where its name still leads to it. Nothing is reported.
void PosixRemoveKeepDirectory(const char* path);
// Moves such a directory out of the directory that holds it into the one above (under a
// name of the same kind that is free there), because its holder is to give way to an
// object that is no directory; the holder is removed too when `removeHolder` is 1 (the
// restore made it for the kept data alone) and it is empty. The new path (heap; the caller
// frees it), held as the old one was, or null when it cannot be moved (traced; nothing
// changed).
char* PosixMoveKeepDirectory(const char* path, int removeHolder);

// Resolves the directory `path` (absolute, safe) once, as the system resolves it, and
// holds every directory of its path that exists now until PosixDropParentCache: from then
// on every path below one of them is reached through the deepest one held, never by its
// name again, and no symbolic link is followed below it (but with -slink) -- also not
// within the trusted prefix, which these directories then stand for. The volume restore
// holds its output roots and -into directories so before its first object. 1 the whole
// path is held; 0 a leading part is held and the rest does not exist yet (the restore
// makes it); -1 with errno when the path cannot be a directory: ENOTDIR (a component is
// something else), ELOOP, ENOENT (a symbolic link that leads nowhere), EACCES, ...
// The deepest directory held for it is swept of the leftovers of killed runs (CmnPartSweep:
// kept data may lie in the output root or beside it); so is every directory the first time
// a file is made in it while it is held. A preview sweeps nothing.
int PosixHoldDirectory(const char* path);

// 1 when `path` is a directory held since start (PosixHoldDirectory), 0 when it is not,
// -1 when the layer holds nothing so (the path is then resolved as the system does).
int PosixIsHeldDirectory(const char* path);

// 1 when the directory that holds the last component of `path` may have a default ACL,
// which an object created there inherits; 0 when it has none. Known once per held
// directory (asked of the system the first time, and again after PosixForgetDirectory);
// 1 when it cannot be told.
int PosixParentKeepsDefaultAcl(const char* path);
// Whatever the layer knows of the directory `path` (a held one) is asked again next time:
// a layer that changed its default ACL calls it.
void PosixForgetDirectory(const char* path);

// Directories made above what is restored (a level the path walk made up, a directory not
// selected itself, a level of the kept data's path) get their attributes when the walk
// leaves them and are private (0700) until then; a run killed before leaves them so. While
// unfinished such a directory carries a mark, a symbolic link ".vexa-open" whose text is a
// name of the run's (CmnPartName), so that a later run can tell it from a directory of the
// user's. PosixMarkUnfinished marks the directory `path` this run has just made.
void PosixMarkUnfinished(const char* path);
// 1 when the existing directory `path` is one a run of the restore made and did not
// finish: marked by this run, or by a run that is gone (CmnPartIsStale); the caller gives
// it its attributes as a directory made now. 0 for an unmarked directory, and for one a
// run that may still run marked (it is that run's to finish).
int PosixTakeUnfinished(const char* path);
// The directory `path` is about to get its attributes: its mark, if this run took or made
// one, goes first (so that the mark's removal does not change the times it gets).
void PosixFinishUnfinished(const char* path);
// The end of a run that did all it was to do: a directory it marked or took and the walk
// never reached (a level made for kept data only, above a tree root nothing was restored
// under) loses its mark, and goes where it is empty; no mark outlives such a run. A
// preview changes nothing: what it took stays marked for the run that finishes it.
void PosixEndUnfinished(void);

}  // extern "C"

// The object of an element, reached for its attributes: through the descriptor of the
// file being restored when SysFile holds it for this element, through the directory
// itself opened read-only for a directory, else through its parent's held descriptor and
// its name for *at calls. A final symbolic link is never followed, except that with
// `followTrusted` a path wholly within the trusted prefix (the tree root and above) is
// resolved as the system does. Valid until the next path call of the switch layers.
class PosixTarget {
 public:
  PosixTarget() = default;
  ~PosixTarget();
  PosixTarget(const PosixTarget&) = delete;
  PosixTarget& operator=(const PosixTarget&) = delete;

  // false with errno when the object cannot be reached.
  bool Reach(const RdaActElement* element, bool followTrusted);

  // 0, or -1 with errno.
  int Chown(uint32_t uid, uint32_t gid) const;
  int Chmod(mode_t mode) const;
  int SetTimes(uint32_t atime, uint32_t mtime) const;
  int WriteAccess() const;  // whether the agent may write the object (faccessat W_OK)

  int fd() const { return fd_; }  // the object's own descriptor (not O_PATH), or -1
  int dir() const { return dir_; }
  const char* name() const { return name_; }
  int atFlags() const { return atFlags_; }  // AT_SYMLINK_NOFOLLOW, or 0 for a trusted path

 private:
  int fd_ = -1;
  bool ownFd_ = false;
  bool agentsOwn_ = false;  // a file this restore made: the agent's owner and group
  int dir_ = -1;
  const char* name_ = nullptr;
  int atFlags_ = AT_SYMLINK_NOFOLLOW;
};

// Owner (unless `keepOwner`), mode and times of a reached object as ApplyAttributes gives
// them (slot 19 of rdasw.h), with its reports; the layers' ApplyAttributes share it.
void PosixApplyTo(const PosixTarget& target, const RdaActElement* element, int intermediate,
                  bool keepOwner);

// The times of `element` could not be put back (reported by the caller): noted for
// PosixTakeTimesFailure. Called by the layers' ApplyAttributes.
void PosixNoteTimesNotSet(const RdaActElement* element);
// 1 when the times of `element` could not be put back since the last call for it (the
// note is taken); 0 otherwise.
int PosixTakeTimesFailure(const RdaActElement* element);
