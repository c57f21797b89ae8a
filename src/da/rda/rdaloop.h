// Record loop of the volume restore: DoRestore takes one record at a time from the block
// reader (RbmRead) and turns the stream back into objects: start, attribute (UNIX and
// NT), system (ACLs and extended-attribute containers), data (rdadata.h), error, object
// end and end records. It keeps the active-restore stack (SysActArray, rdasw.h): builds
// each object's output path level by level, asks selection and conflict rules (rdasel.h),
// creates through the switch, applies attributes when an object ends or its directory is
// left, and writes checkpoints (rdackp.h).
//
// Rules: every name taken from the stream passes RdaCheckStreamName before anything is
// done with it; a refused name is reported (84/13, level 1) and its object skipped. A
// record type the loop does not know is skipped with 84/112 (type) at level 0 and never
// converted or read. Records live in the reader's buffer until the next RbmRead: never
// keep a pointer to one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "da/rda/rdasw.h"
#include "kz2df/darecfmt.h"

extern "C" {

enum {
  RDA_ACT_GROW = 10,             // elements added to SysActArray when it is full (10 at first)
  RDA_NT_NAME_SIZE = 1024,       // buffer of a converted NT name (at most 1023 characters)
  RDA_IGNORED_UID = 0xFFFFFFFE,  // uid and gid -2 of NT records
};

// Backup types a start record may carry (boType): 2 to 8; any other is a foreign stream.
enum { RDA_BO_TYPE_MIN = 2, RDA_BO_TYPE_MAX = 8 };

// One shape for both kinds of attribute record, built on the stack by BuildUnivAttrRec.
typedef struct RdaUnivAttr {
  uint32_t recType;
  uint32_t recSubType;
  uint32_t objID;
  uint32_t objType;
  uint32_t objFlags;  // NT records: 0x4 cleared
  uint32_t uid;       // joined from the record's halves; NT: -2
  uint32_t gid;
  uint16_t mode;      // NT: 0x100
  uint32_t times[4];  // RDA_TIME_*; NT: its one time in all four
  uint64_t size;
  uint64_t allocSize;
  uint16_t nameSize;  // characters of the name
  uint32_t rdev;
  const uint32_t* extra;  // the record's eight platform words, or null (NT)
  const char* name;       // the backed-up path (checked to lie inside the record)
} RdaUnivAttr;

// The record last handed out by RbmRead (host order), or null.
extern DaRecordHeader* curRec;
// 1 once the restore is complete: the end record was handled, or nothing selected can
// follow (ChkEndOfRestore, unless KZ2READ_THROUGHSESSION is true).
extern int drCompleted;
// The since time of the stream's backup, from its start record (0: a full backup, or no
// start record yet). Objects of an incremental stream are judged by it (SameAsTheBackup).
extern uint32_t rdaStreamSince;

// Where system records of sub type 34 (OES data streams) go: null unless the Linux host
// has loaded the OES restore plug-in, which then sets it to its own data route. While an
// object is active each such record's data part (from byte 88, of the length in its data
// header, checked) goes there in stream order. Without it the active object cannot get its
// data: it is reported (84/251 at level 1, once) and left incomplete (RS_INCOMPLETE). An
// object whose data went there is not held to its backed-up size (the route writes the
// target service's stream; its failures mark the element).
extern int (*rdaOesDataSink)(RdaActElement* element, const char* buffer, size_t length);

// Where the loop and the data path take their records: RbmRead and RdaState (rdabuf.h)
// unless a test puts a stream of its own here. `read` returns the next record (host order,
// valid until the next call) or null; `state` is asked after a null record (STATE_ABORT:
// the data path was aborted).
typedef struct RdaRecordSource {
  DaRecordHeader* (*read)(void);
  int (*state)(void);
} RdaRecordSource;

extern RdaRecordSource rdaRecordSource;
extern const RdaRecordSource rdaRecordSourceDefault;

// The next record into curRec, after a status when one is due. Null: after an abort
// (state STATE_ABORT) RdaExit (1); otherwise 84/111 at level 3 and null returned. Used by
// the loop, the attribute containers and the data path.
DaRecordHeader* RdaLoopNextRecord(void);

// The loop: 1 when the end record was reached or the restore completed early, 0 when the
// stream ended without it (84/111 at level 3); a null record after an abort (RdaState 3)
// ends the agent with RdaExit (1). Sends a status when due before every read. Dispatch:
// system records of the listed sub types to ObjSysRec (index SysActNext, else DirActNext
// when only that is set); data records of the active object to ObjDataRec; directory-data
// records of the active object to ObjDirRec; 0 DAStartRec; 1, 8 BuildUnivAttrRec; 2, 7, 9
// nothing more; 3 of no active object skipped (under -verify counted as written); 4
// ErrorInfoRec; 5 DirActNext := -1, FinishActiveRestore, WriteCheckpoint_ObjectEnd;
// 6 DAEndRec and drCompleted := 1; 11 84/1304 at level 3, skipped; any other type 84/112
// (type) at level 0, skipped.
int DoRestore(void);

// Builds the universal view of an attribute record (type 1: fields joined from their
// halves, the name at its offset; type 8: the NT fields, the UTF-16 name converted into a
// 1,024-byte buffer) and calls ObjAttrRec. `rec` is curRec, or the inner record of an
// attribute container (ObjSysRec), whose recSize the caller has checked against what
// holds it. A record whose name does not lie inside it is refused (84/13).
void BuildUnivAttrRec(const DaRecordHeader* rec);
// One attribute record. An attribute (0x4000) outside an attribute container is skipped
// (84/112). Not an attribute (0x4000 clear): an active object becomes
// RS_INCOMPLETE and is finished; type 11 on a volume of type 15: 84/251 at level 0;
// Ckp_SetCurrentObject; KZ2IGNORELINK; a hard-link name (0x2): catalogued (AddHlinkRef;
// linked at once when its group's object is already restored) or end-of-restore check;
// else selection, CreateObject, and the directory bookkeeping of unselected directories
// (BuildNotSelectedDir). An extended attribute (0x4000): restored only while XattrUfs is
// set (the Linux volume checks set it for file systems that keep extended attributes;
// this replaces the volume type ids 38 and 140 of the Solaris layer); else xattrCtl := 0.
void ObjAttrRec(RdaUnivAttr* univ);
// A system record for the element at `index`: sub type 39 only with doProcessXAttr 1: the
// inner record of this and every following container is dispatched (attribute record:
// xattrCtl := 1 and BuildUnivAttrRec; ACL: AclRec for xattrElem; data: ObjXattrDataRec;
// error: ErrorInfoRec; end: FinishActiveRestore; then xattrCtl := 0), curRec is left on
// the first record that is not a container. ACL sub types go to the switch's AclRec,
// whose failure clears FLAG_SYS_ATTR of the element. Container and inner sizes are
// checked against recSize first (a bad one is skipped with 84/112).
void ObjSysRec(int index);
// A directory-data record with -full and not preview: Unicode entries (GetTapeUniDirEntry).
void ObjDirRec(void);
// Start record: boType must be 2 to 8, else 84/109 ("VOLBACKUP") at level 3, RdaExit (4).
void DAStartRec(void);
// Error record: with an active object 84/121 (objFullName) at level 0 and FinishActiveRestore.
void ErrorInfoRec(void);
// End record: FinishActiveRestore when SysFile is still open.
void DAEndRec(void);

// Ends the active object (or, with xattrCtl 1, the active attribute): incomplete objects
// reported (84/113 at level 1) and given no attributes, now or later; the sparse tail
// written, the lock released, attributes applied at a regular object end (a file's
// through its open descriptor, before it is closed; a directory's once, by
// ApplyDirAttribute when the walk leaves it, and until then a directory this restore did
// not make gets a mode its owner can fill unless the agent is root), the file closed,
// -full extra entries removed (CheckDirEntry, only after the
// directory's end record), the object listed and counted; EndActiveElement; OldSelTreeNo
// := the current tree, the current tree := -1. A regular file that was never opened
// (not preview) is only made inactive.
void FinishActiveRestore(void);
// 1 when the object may be restored (its element is active), 0 when not: -verify creates
// nothing; a non-root agent refuses foreign owners (84/79 at level 1) unless bit 0x80 of
// -acl; hard-linked objects take the first selected name of their group (GetHlinkName)
// and are linked under the others (CreateHlink); others GetFullOutputName and
// BuildOutputName; a directory starts its entry list (GetTapeDirEntry with no data).
int CreateObject(RdaUnivAttr* univ);
// Walks the output path component by component over the active-restore stack (reusing
// levels the previous object left, applying pending directory attributes of levels the
// walk leaves, ResolveConflict and the switch's CreateObject per level): 1 with
// SysActNext on the object's element, 0 when the object is not restored. A level whose
// lookup failed for another reason than its absence is not made: 84/17 (path, error
// text) at level 1 with that lookup's errno, RS_CREATE_ERROR, 0. A character
// device under -type 5: 84/250 (path) at level 2, 0. An extended attribute: xattrElem.
int BuildOutputName(RdaUnivAttr* univ, const char* path);
// Records the directory levels of a directory that is not restored itself (notSelected
// 1, nothing checked or created); SysActNext := -1; 1, or 0 without an output path.
int BuildNotSelectedDir(RdaUnivAttr* univ);
// Finds the volume of `path` again when needed: candidates from the whole path upwards
// ("/" last) through the switch's CheckForNFS until it fills SysVolume; -1 from it stops
// the search (debug "Mount Device Busy. "). The previous SysVolume.path is released.
void FindVolumeMountPoint(const char* path);

// fromRecord 1: mode (plus 0777 under -no_protect), type, flags, the platform words, and
// applyAttr 1 for types 1 and 9; fromRecord 0: an intermediate directory (type 1, mode
// 0777, flags 0). Both: bytesRestored 0; objID, owner, times, sizes and rdev from the
// record (sub type 15 with uid -2: the effective uid and gid).
void FillActiveRestore(RdaActElement* element, const RdaUnivAttr* univ, int fromRecord);
// SysActNext += 1, growing SysActArray by RDA_ACT_GROW zeroed elements when it is full.
void NewActElement(void);
// Frees the element's objLeafName, objFullName and ACL copy (pointers nulled).
void FreeObjRec(RdaActElement* element);
// OldSysActNext := SysActNext; SysActNext := -1.
void EndActiveElement(void);
// Applies the pending attributes of the directory elements from OldSysActNext down to
// `level` (applyAttr 128: ResetDtx, else ApplyAttributes with 0; nothing in preview);
// OldSysActNext := level; 1. RdaExit (0) calls it with 0.
int ApplyDirAttribute(int level);

// For a run that ends with a failure (RdaExit with a code other than 0): the directories
// of the stack whose attributes are still pending get what a directory has once its own
// record ended: as root all of them (a resumed restore gives them their times only), else
// the mode in which their owner can fill them. Nothing in preview.
void RdaApplyDirAttributesOfFailedRun(void);

// For a run that ends while the data of a regular file are being written (SysFile open):
// the file is incomplete (RS_INCOMPLETE, no attributes), reported by name (84/113 at level
// 1) and left so that it never passes for the object (PosixDiscardIncomplete: removed when
// this restore made it). Data gathered for it are dropped. Nothing in preview. The caller
// closes the file.
void RdaAbandonOpenObject(void);

// Releases the element stack (every element's names, link target and ACL copy, and the
// array), xattrElem's names and the volume record. Safe to call twice.
void RdaLoopFree(void);

}  // extern "C"
