// OES restore plug-in (libnwrestore): puts OES data sets back through SMS from inside the
// Linux volume restore agent. NetWareApiInit fills 15 slots of the restore switch
// (`bdaSwitch`, da/rda/rdasw.h) with the NetWare operations below and routes the OES data
// records (system records of sub type 34, da/rda/rdaloop.h `rdaOesDataSink`) to the
// plug-in. Data streams are written to the target service unchanged; in trustee-only mode
// nothing is written: the trustee fields are taken out of the stream and applied through
// the NSS management file.
//
// Trustee fields of a data-set stream (fields as in sms/smsapi.h: {u32 id, u32 size} and
// the data, little-endian): 0x8131 opens the trustee section and, the second time, closes
// it; 0x812F one trustee: u16 rights mask, then the trustee's name in UCS-2 (little-endian,
// a trailing NUL allowed); 0x8119 the owner's name in UCS-2; 0x8118 and 0x8152 kept as
// they are; 0x8130 and 0x8137 passed over.
//
// The NSS management file takes XML requests: every name put into a request (the path of
// the file from the stream, trustee names, the tree name from the reply) is written as XML
// character data with &, <, >, " and ' as entities; a name with a control character is
// refused (no request is sent for it).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "da/rda/rdasw.h"

extern "C" {

// The NSS management virtual file, below the installation root (KZ2_INSTALLROOT).
#define OES_NSS_MANAGE_FILE "/_admin/Manage_NSS/files.cmd"

enum {
  OES_VFS_REPLY_SIZE = 700,     // bytes of a reply read back from the management file
  OES_TRUSTEE_NAME_SIZE = 256,  // UTF-8 bytes of a trustee's name, its NUL included
  OES_OWNER_UCS2_MAX = 514,     // UCS-2 bytes of the owner's name
  OES_OWNER_NAME_SIZE = 1024,   // UTF-8 bytes of the owner's name, its NUL included
  OES_SAVE_FID_SIZE = 4096,     // largest trustee field that may be cut by a buffer end
  OES_TRUSTEES_MAX = 4096,      // trustees kept per object
  OES_TREE_NAME_SIZE = 512,     // tree name ('.' and the name) and its NUL
  OES_ERROR_INCOMPLETE = 60,    // restStatus of an element whose data could not be written
};

// SIDF field ids the trustee parser knows.
enum : uint32_t {
  SIDF_FID_OWNER = 0x8119,
  SIDF_FID_KEEP_8118 = 0x8118,
  SIDF_FID_TRUSTEE = 0x812F,
  SIDF_FID_SKIP_8130 = 0x8130,
  SIDF_FID_TRUSTEE_SECTION = 0x8131,
  SIDF_FID_SKIP_8137 = 0x8137,
  SIDF_FID_KEEP_8152 = 0x8152,
};

// Trustee-section state of a list.
enum { OES_TRUSTEES_NONE = 0, OES_TRUSTEES_OPEN = 1, OES_TRUSTEES_COMPLETE = 2 };

// The trustees of one object (hung on its RdaActElement as `oesTrustees`), with the
// parser's carry-over state. Freed by OesFreeActRec.
typedef struct OesTrusteeList {
  uint32_t objID;   // the object it was parsed for (a reused element starts a new list)
  uint32_t count;   // trustees in `pool`
  int32_t section;  // OES_TRUSTEES_*
  int32_t applied;  // 1 once applied (or refused): the element's later buffers are skipped
  char owner[OES_OWNER_NAME_SIZE];  // UTF-8, "" when none
  // Per trustee: u16 name length, u16 rights mask, the UTF-8 name (no NUL).
  uint8_t* pool;
  size_t poolSize;
  size_t poolUsed;
  uint8_t* kept;  // fields 0x8118 and 0x8152 as they came (header and data)
  size_t keptUsed;
  // Carry-over: a field cut by a buffer end is collected in `saved` (savedNeeded bytes
  // in all, header included; 0 while only part of the header is there); the rest of a
  // field of no interest is passed over (skipLeft bytes).
  uint8_t saved[OES_SAVE_FID_SIZE];
  uint32_t savedUsed;
  uint32_t savedNeeded;
  uint64_t skipLeft;
  struct OesTrusteeList* nextList;  // every live list, so none is lost with its element
} OesTrusteeList;

// Date-times of the last NetWareStatObj, as the target service gave them (DOS form), and
// whether the current time stood in for them (the target service does not keep them).
extern uint32_t DOSdiskDTA;  // access
extern uint32_t DOSdiskDTM;  // modification
extern uint32_t DOSdiskDTU;  // update (the creation word of the scan information)
extern int CurrentDateUsed;

// ---- Set-up ----
// Puts the NetWare operations into the restore switch (OpenDir, ReadDir, CloseDir,
// OpenFile, LockFile, UnlockFile, CloseFile, ResetDtx, StatObj, FullDeleteTree,
// CreateObject, ApplyAttributes, CreateHlink, RestoreVOLRESTORE, CheckExist), routes
// the OES data records (rdaOesDataSink) to the plug-in and answers the conflict rules'
// sysReplaceWhenWhole (NetWareReplaceWhenWhole). Called by NetWareInit.
void NetWareApiInit(void);

// ---- Switch operations ----
// 1 with *cls (1 directory, 2 file, 0 unknown) when the data set exists; 0 when it does
// not, no resource takes the path, or the path is refused.
int NetWareCheckExist(const char* path, int32_t* cls);
// Fills `obj` from a one-name scan of `path`: 1; 0 when it cannot be scanned. A
// disconnected requester ends the agent (221/32757 at level 2, RdaExit (9)).
int NetWareStatObj(const char* path, BdaObjStat* obj);
// Opens the element's data set for restore at its output name into SysFile (state 1,
// descriptor >= 0): 1; 0 with SysFile state 2, reported (a path outside the volume: 84/120;
// one the target service cannot place: its completion code). A data set still open from
// an earlier object is closed first.
int NetWareCreateObject(RdaActElement* element);
// Opens the element's data set (when none is open): &SysFile, state 1 or 2; null when
// SysFile is busy with another object.
RdaSysFile* NetWareOpenSMSObject(RdaActElement* element);
// One buffer of the element's data-set stream (trustee-only: its trustees): 1; 0 with
// restStatus 60 when it could not be written. The stream's head is held back until its own
// name is checked: a stream that names another object than the element's (its name, placed
// as this restore places it, is not the element's output name) is reported (84/120) and
// nothing of it is written (restStatus RS_CREATE_ERROR). Until its end field was written
// the element's restStatus is RS_INCOMPLETE. Out of disk space ends the agent (84/120,
// 84/125 at level 2, RdaExit (4)); a fatal write error ends it with RdaExit (3).
int NetWareRestoreSIDFStream(RdaActElement* element, const char* buffer, size_t length);
// The same for whole records, counted into bytesRestored; trustee-only: nothing (1).
int NetWareRestoreVOLRESTORE(RdaActElement* element, const char* buffer, size_t length);
// Closes the open data set (states 0, 1, 2; state 3 after): 1, or 0 when the target
// service refused to close it. A data set opened to replace what stands at its name
// (NetWareReplaceWhenWhole) that the service refuses so keeps that object: 84/116 (path)
// at level 0 where the replacement was announced (RdaConflictAnnouncesRemoval).
int NetWareCloseObject(RdaSysFile* sysFile);
// Removes the data set at `path` with everything below it: 1 removed or nothing to do
// (also trustee-only and preview); 0 for "/", a mount point, a refused path, or when it
// could not be removed.
int NetWareFullDeleteTree(const char* path);
// sysReplaceWhenWhole of the plug-in: for an incoming object that is not a directory
// (`type` OBJ_FILE; not trustee-only, not in preview) over anything but a directory at
// `path`, the decision that the target service replaces it when the new data set is placed
// whole (NetWareCreateObject opens its data set with NWSM_MODE_OVERWRITE; the service
// writes under a temporary name and renames): nothing is removed now, so a restore that
// fails keeps the old object. 84/69 at level 0 where a removal reports it
// (RdaConflictAnnouncesRemoval); 1. 0 for anything else (a directory there is removed
// first, as before).
int NetWareReplaceWhenWhole(int32_t type, const char* path);
// Directory slots: OpenDir gives no entry (null); ReadDir the next scanned object name or
// null; CloseDir closes the open data set and lowers SysDirNext (1, 0 when closing failed).
RdaSysDirEntry* NetWareOpenDir(RdaActElement* element);
const char* NetWareGetNextObject(RdaSysDirEntry* dir);
int NetWareCloseDir(RdaSysDirEntry* dir);
// Attributes travel in the data-set stream: LockFile, UnlockFile, CreateHlink 0;
// ResetDtx, ApplyAttributes 1.
int NetWareLockFile(RdaSysFile* file);
int NetWareUnlockFile(RdaSysFile* file);
int NetWareResetDtx(RdaActElement* element);
int NetWareApplyAttributes(RdaActElement* element, int intermediate);
int NetWareCreateHlink(RdaActElement* element, const char* newPath);

// ---- Exports for the host ----
// 1 when the part of a from its first '/' is at least as long as that of b; 0 when
// either has no '/'.
int NetWarePathIsAs(const char* a, const char* b);
int NetWarePathIsInto(const char* a, const char* b);
// Makes the resource that holds `path` current (cResource): 1, or 0 when none does. A
// resource holds the paths that begin with its name at a component boundary (both with
// ':': compared from the ':' on).
int SelectCResource(const char* path);
// Frees the element's trustee list.
void OesFreeActRec(RdaActElement* element);
// Trace of `count` bytes, 8 a line in hexadecimal and as characters.
void DbgDump(const char* id, const void* buffer, size_t count);

// ---- Data path and trustees ----
// Writes `length` bytes of the open data set's stream (trustee-only: parses and applies
// the trustees): 0, or -1 when not all of it could be written.
int NetWareWrite(RdaSysFile* sysFile, const char* path, const char* buffer, size_t length);
// Parses the trustee fields of one buffer into the element's list: 1 the list is
// complete, 0 not yet (or nothing to parse), -1 a field too large to carry over.
int NetWareParseTrusteesFromSIDF(RdaActElement* element, const char* buffer, size_t length);
// Adds a trustee (UCS-2 name of `bytes` bytes) to the list: 1, or 0 when the name cannot
// be converted or does not fit.
int NetWareTrusteePutInList(OesTrusteeList* list, const uint8_t* ucs2, size_t bytes,
                            uint16_t rights);
// Sets the owner's name (UCS-2, at most OES_OWNER_UCS2_MAX bytes): 1, or 0.
int NetWareTrusteeSetOwner(OesTrusteeList* list, const uint8_t* ucs2, size_t bytes);
// Collects the part of a cut field; 0, or -1 when it cannot be kept.
int NetWareSaveFID(OesTrusteeList* list, const uint8_t* data, size_t bytes);
// Applies the element's trustees through the management file: 0 success, 1 failure
// (reported per file).
int OesApplyTrusteeUsingVFS(RdaActElement* element);
// The tree name ('.' and the name) of the NSS tree holding `path`, asked through the
// open management file `fd`: 0, or 1 when it cannot be had.
int OesRetrieveTreeName(int fd, const char* path, char* treeName, size_t size);
// The management file's path below the installation root: 1, or 0 when it does not fit.
int OesManageFilePath(char* out, size_t size);
// `text` as XML character data into `out`: 1, or 0 (out untouched) when it holds a control
// character.
int OesXmlEscape(const char* text, char* out, size_t size);

}  // extern "C"
