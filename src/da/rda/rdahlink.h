// Hard links and full-restore directory entries of the volume restore.
//
// The hard-link catalogue collects the names of a multiply linked file so that the file is
// created under one selected name and linked under the others. Streams carry the names in
// either order: older streams send the name-only records (flag 0x2) first and the object
// itself (flag 0x1) last; the backup agent of this system sends the object with its data
// under the first name it meets and the further names after it. So an entry also keeps
// the output path under which its object was restored, and a name that arrives after
// that is linked at once. An object whose data-carrying record (flag 0x1) comes under a
// name that is not selected, before any selected name of its group, is restored into a
// private directory inside the output, where the first selected name that follows claims
// it (HlinkKeepPath); where it cannot be kept, its objID is remembered as passed: a name
// of such a group that is selected afterwards cannot be restored and is reported
// (84/13, level 1).
//
// The directory-entry list of a full restore (-full) holds the names a backed-up
// directory contained, so that objects on disk that the backup did not have can be
// removed when the directory ends. Called by the record loop (rdaloop.h), the data path
// (rdadata.h) and selection (ChkEndOfRestore).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "da/rda/rdaloop.h"
#include "da/rda/rdasw.h"
#include "parse/avec.h"

extern "C" {

enum {
  RDA_HLINK_GROW = 100,        // catalogue entries at first use and per growth
  RDA_HLINK_NAMES = 5,         // initial room of an entry's name vector
  RDA_DIRENT_GROW = 50,        // directory-entry list: entries at first use and per growth
  RDA_DIRENT_NAME_MAX = 1023,  // longest converted Unicode entry name
};

// One multiply linked object.
typedef struct RdaHlinkEntry {
  uint32_t objID;
  uint16_t used;       // 1 once a name of the entry has been taken (or its object restored)
  uint16_t onDisk;     // 1 when restoredPath is an object this run did not write (kept on disk
                       // by the conflict rules, or restored by the session a resumed restore
                       // takes over): a name linked to it is a restored object of its own
  Avec names;          // the catalogued backed-up names; ints[i] 1 once name i was taken
  char* restoredPath;  // output path under which the object was restored in this run
                       // (heap), null before
  char* keptPath;      // where its data are kept for a selected name still to come (heap;
                       // see HlinkKeepPath), null when they are not
  uint64_t keptSize;   // the size of the object kept there
} RdaHlinkEntry;

extern RdaHlinkEntry* HlinkCatalog;  // entries in objID order (they move on insertion)
extern int32_t HlinkCount;           // entries in use
extern int32_t HlinkSize;            // entries allocated

// One name of a backed-up directory.
typedef struct TapeDirEntry {
  char* name;    // heap
  int32_t seen;  // 1 once the name was found on disk
} TapeDirEntry;

// The entry list of one directory (its objID).
typedef struct TapeDirEnt {
  int32_t capacity;
  int32_t count;
  uint32_t objID;
  int32_t unicode;  // 1 when filled from Unicode names
  TapeDirEntry* entries;
  int32_t incomplete;  // 1 when a name of the backup's list could not be taken whole (not
                       // ended inside its record, or too long): nothing is removed then
} TapeDirEnt;

extern TapeDirEnt tapeDirEnt;

// ---- Hard links ---------------------------------------------------------------------------

// A name-only record (flag 0x2) of a selected name: adds the name to the entry of its
// objID; a new entry (used 0) is announced to the checkpoints (Ckp_IncHardlinksPending).
// When the entry's object was already restored in this run (restoredPath set), the name
// is linked at once: taken := 1, GetFullOutputName (the caller's ObjSelected set the
// tree), BuildHlinkName, ResolveConflict, and on 1 (not preview) the switch's CreateHlink
// from the restored path to the new name (a failure only gives a debug line). A name that
// leads to the object already is left as it is; what else stands there goes to the
// conflict rules as an object that is not the backup's (rdaLinkTarget), whatever its time,
// so that the group is never split silently. A name linked to an object this run did not
// write (onDisk) is a restored object of its own (listed, counted). When the
// group's data-carrying record has passed without being restored (see GetRefHlink and
// GetHlinkName), the name is not catalogued: 84/13 (name, why) at level 1.
void AddHlinkRef(RdaUnivAttr* univ);
// The first name of objID's entry not yet taken (taken := 1 when take is 1); the entry's
// used := 1. Null without an entry or untaken name. The text belongs to the catalogue.
// take 0 is the record loop's question for an object (flag 0x1) whose own name is not
// selected: its data pass now, so objID is remembered as passed.
const char* GetRefHlink(uint32_t objID, int take);
// The output path for a hard-linked object: next 0 and its own name selected: the output
// path of its own name; otherwise the first catalogued name (taken one by one) that
// ObjSelected accepts and whose ResolveConflict says 1. Null when none. The result is
// GetFullOutputName's buffer and opt.curTree is the tree of the name returned. A call for
// a data-carrying record (flag 0x1) remembers its objID as passed.
char* GetHlinkName(RdaUnivAttr* univ, int next);
// Creates the missing directories above the last component of `path` (ResolveConflict
// with a scratch directory element, type 1 mode 0777, and the switch's CreateObject, then
// ApplyAttributes as an intermediate directory, not in preview): 1; 0 when one could not
// be created (reported by the switch) or an existing object stops the walk (RS_CONFLICT,
// RS_NO_OVERWRITE): the link is then not made; the element being restored is not touched.
// DirActNext is left as it was.
int BuildHlinkName(const char* path);
// After the object of `element` has been created: finds or makes the entry of its objID,
// used := 1, restoredPath := a copy of objFullName, linkCount := 0; then every catalogued
// name not yet taken is taken and, when ObjSelected (0, ..) accepts it, its output path
// built (GetFullOutputName; a path equal to objFullName is the object itself),
// BuildHlinkName, ResolveConflict'ed and, on 1 and not in preview, linked with the switch's
// CreateHlink (element, new path): the existing restored path to the new name; success (or
// preview) adds one to linkCount, failure gives a debug line ("Hard Link error ! \n") and
// the next name follows. Each name as AddHlinkRef says: one that leads to the object
// already is left, anything else there is judged against the object. An element with applyAttr 0
// takes the scratch apply flag. opt.curTree is put back afterwards. Then Ckp_SetHardlinksPending
// (entries still unused). 1 when every name of the entry was visited; 0 for a symbolic link that
// does not exist yet (not preview: the data path calls again once its target has made it) or
// without an element.
int CreateHlink(RdaActElement* element);
// Entries whose used flag is still 0.
int32_t HlinkUnusedCount(void);
// The regular file of `element` (flag 0x1) could not be written whole (the caller named
// it, 84/113, and PosixDiscardIncomplete dealt with it): every other name this run made for
// it is named too (84/113, level 1) and removed where it still leads to that file, and a
// name of its group that comes later is named so and not made.
void HlinkDiscardIncomplete(const RdaActElement* element);
// The selected name of the object `univ` (flag 0x1) at `path` is kept as it is on disk by
// the conflict rules (a regular file): that file stands for the restored object, and every
// other selected name of the group, catalogued or still to come, is linked to it as to a
// restored one (CreateHlink; a name that leads to it already stays without a word, any
// other object there goes to the conflict rules as one that is not the backup's). Each
// name so linked is a restored object of its own. In preview as well, so that it predicts
// the names the real run links.
void HlinkKeptOnDisk(const RdaUnivAttr* univ, const char* path);
// A resumed restore skips the name `univ` (its output path `path`, its tree current): the
// failed session restored it. A data-carrying name (flag 0x1), or a further name that
// claimed data kept for it, stands for the group's object from now on, as one kept on disk
// does: the names of its group that come later are linked to it, never to a copy of their
// own. Other names are left as the failed session made them.
void HlinkRestoredBefore(const RdaUnivAttr* univ, const char* path);
// The data of `objID` came for selected names none of which could be made (each reported):
// a name of its group that comes later is reported as a link of a file that could not be
// restored (84/13, its output path), not as one whose data went with another name.
void HlinkNotMade(uint32_t objID);

// Data kept for a name still to come. A hard-linked file whose data go with a name that is
// not selected, while no selected name of it is known yet, is restored into a private
// directory inside the first tree's output root (PosixMakeKeepDirectory, made on first
// use with the missing levels of the root), or beside a root that is there and no
// directory; when the root turns out to be no directory (a tree that names one file, or
// one name of a group), the directory moves beside it (HlinkKeepGiveWay). The first
// selected name of its group that follows gets it (AddHlinkRef: linked from there), and
// HlinkFreeCatalog removes the directory with whatever no name claimed. Nothing of it is
// written elsewhere.
// The path for the data of `objID` there (valid until the next call), or null when they
// cannot be kept (nothing held since start, no tree, the directory cannot be made). In
// preview nothing is made and the path only names where the data would go.
const char* HlinkKeepPath(uint32_t objID);
// Something that is no directory is to be placed at `path` (a file, a link, a name of a
// group), or what stands there is to be replaced: when the directory of kept data lies
// right inside `path` (the output root, made for it), it moves out into the level above
// (PosixMoveKeepDirectory), so that kept data never make a selected name a directory nor go
// with what it replaces. The holder goes too when it was made for the kept data alone.
void HlinkKeepGiveWay(const char* path);
// The object `univ` (flag 0x1) is being restored at `path` (HlinkKeepPath): its entry
// (made with used 1: it never holds the restore open) takes the path and size.
void HlinkKept(const RdaUnivAttr* univ, const char* path);
// The kept object `objID` ended: whole (1), or not (0: its data are given up and a name
// that comes later is reported as one whose data were not restored, 84/13).
void HlinkKeptEnd(uint32_t objID, int whole);
// Removes the directory of kept data with whatever no name claimed
// (PosixRemoveKeepDirectory); safe to call twice. The agent's end calls it before it
// applies the pending directory attributes.
void HlinkRemoveKept(void);
// Frees the catalogue (names, restored and kept paths, the array), the passed objIDs and
// the directory-entry list (InitDirEnt (&tapeDirEnt)), and removes the directory of kept
// data (HlinkRemoveKept); safe to call twice.
void HlinkFreeCatalog(void);

// ---- Directory entries of a full restore -----------------------------------------------

// Starts or extends the list of the element's directory: a list of another objID is
// emptied first; objID := the element's, unicode := 0; `data` is a run of NUL-terminated
// names within `length` (a name not ended inside is dropped), each added with AddDirEnt.
// Null data with length 0 only starts an empty list.
void GetTapeDirEntry(RdaActElement* element, const char* data, size_t length);
// The same for UTF-16 names, each converted to the local character set (at most 1,023
// characters); a list that was not Unicode is emptied too.
void GetTapeUniDirEntry(RdaActElement* element, const char* data, size_t length);
// Appends a copy of the name with seen 0, growing by RDA_DIRENT_GROW.
void AddDirEnt(TapeDirEnt* list, const char* name);
// Frees every name and the array; the list is left empty.
void InitDirEnt(TapeDirEnt* list);
// At a directory's end with -full: the list must belong to the element's objID (else 0).
// Nothing is removed (0) when the list is incomplete, when the directory was not restored
// whole (restStatus RS_CREATE_ERROR, RS_CONFLICT or RS_INCOMPLETE), or when the backup
// reported an error for it (curRec an error record): its list is then not the directory's
// contents. Every name the switch's OpenDir and ReadDir find on disk that the list lacks
// is an object the backup did not have: preview lists it (84/90 (path) to the console);
// otherwise, when it can be stat'ed (StatObj, without following it) and -time is later
// than its modification time, the switch's FullDeleteTree removes it (84/123 (path) at
// level 0 when it cannot). CloseDir; SysDirNext := 0; 1.
int CheckDirEntry(RdaActElement* element);

}  // extern "C"
