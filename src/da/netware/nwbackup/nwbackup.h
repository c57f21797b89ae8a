// OES backup plug-in (libnwbackup): the NetWare operations NetWareApiInit puts into ten
// slots of the volume backup agent's filesystem switch, the walk over one SMS scan
// (TwTraverseOes) with its two per-object processors, and the walk's selection helpers.
// Each data set's stream goes unchanged into the backup stream as sub type 34 records.
// The host loads the plug-in with global scope and finds these names with dlsym; -Bsymbolic
// binds TwIsExcluded, TwIsOnly, TwSearchCatalog and TwListObj, which share their names with
// the volume walk's, to the ones below. Rule: one data set is open at a time (SysFile).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "da/bda/bdasw.h"
#include "da/dacmn/objstat.h"

extern "C" {

enum {
  NWB_CHUNK = 1048576,       // bytes asked of the stream for one sub type 34 record
  NWB_DATA_OFFSET = 88,      // data start in a record
  NWB_CHUNK_LEAST = 89,      // the header and one byte
  NWB_SIDF_SUBTYPE = 34,     // sub type of the data-set stream records
  NWB_UNCOMPRESS = 0x10000,  // open mode bit: the target service uncompresses
  NWB_STATUS_SECONDS = 10,   // a status is sent when the last one is at least this old
  NWB_EXIT_STREAM = 4,       // exit code of a stream failure
};

// ---- Switch slots (NetWareApiInit) ----
// Fills OpenDir, ReadDir, CloseDir, OpenFile, ReadFile, ReadLink, CloseFile, DumpAttr,
// ResetDtx and StatObj of bdaSwitch; the other slots stay the host's.
void NetWareApiInit(void);
// (path, obj) status of the scanned object `path` from statInfo and the scan information;
// 1, or 0 (81/76 reported at level 1). obj->path points into the plug-in's own buffer,
// valid until the next call.
int NetWareStatObj(const char* path, BdaObjStat* obj);
// The next object of the scan (statInfo.fullName), or null at its end. `handle` unused.
const char* NetWareGetNextObject(BdaSysDirEntry* handle);
// Opens the data set of the scanned object into SysFile: state 1 (bytesLeft = size) or
// state 2 (descriptor -1). Returns &SysFile.
BdaSysFile* NetWareOpenSMSObject(BdaObjStat* obj);
// The same open for a directory; the handle is &SysFile, opaque to the walk.
BdaSysDirEntry* NetWareOpenDir(BdaObjStat* obj);
// Reads up to `length` bytes of the open data set: the count; 0 at its end, when the
// file is not in state 1, or on failure (state 2).
int64_t NetWareReadObjectData(BdaSysFile* sysFile, void* buffer, size_t length);
// Writes the open data set's stream as sub type 34 records; 1, or 0 when nothing is open
// (SysFile not in state 1). A stream failure ends the agent with NWB_EXIT_STREAM.
int NetWareDumpSIDF(BdaObjStat* obj);
// Closes the open data set: state 3 (a failed one keeps state 2). 1, or 0 when the target
// service failed to close it.
int NetWareCloseObject(BdaSysFile* sysFile);
// Closes the data set opened by NetWareOpenDir and pops one directory of the host's stack
// count when it holds one. `handle` unused. 1, or 0 as NetWareCloseObject.
int NetWareCloseDir(BdaSysDirEntry* handle);
// Sets the archive status of the open data set (not on GroupWise volumes): 1, or 0 when
// the target service refused (reported at its severity).
int NetWareResetDtx(BdaObjStat* obj);
// Symbolic links have no readable target through SMS: always null.
const char* NetWareReadLink(BdaObjStat* obj);
// Locks are not used on OES volumes: 0, not installed in the switch.
int NetWareLockFile(BdaSysFile* sysFile);
int NetWareUnlockFile(BdaSysFile* sysFile);

// ---- Walk and processors ----
// Walks the scan begun by GetNextTree, starting at `root` (stat'ed by the host), and hands
// every selected object to TwProcSwitch.
void TwTraverseOes(BdaObjStat* root);
// Backup pass: the records of one object.
void TwBackupObjOes(BdaObjStat* obj);
// Counting pass: profile counts, hard-link catalogue, expected size.
void TwBuildCatalogOes(BdaObjStat* obj);

// ---- Selection ----
// 1 when `path` lies below the directory excluded last (`lastExcluded`, a prefix ending in
// '/', SYS_PATH_MAX bytes, cleared when the path is not below it) or matches an -exclude
// pattern; a match becomes the new prefix. `lastExcluded` may be null.
int TwIsExcluded(const char* path, char* lastExcluded);
// 1 when -only is empty or one of its patterns matches the base name.
int TwIsOnly(const BdaObjStat* obj);
// 1 when a -skip pattern matches the base name, a symbolic link while soft links are
// skipped, or the size lies outside -size.
int TwIsSkipOes(const BdaObjStat* obj);
// 1 with -hlink off; else the place of the path among its group's names: 1 last, 2 other;
// 0 when it was not catalogued (81/53).
int TwSearchCatalog(BdaObjStat* obj);
// The -log line of the object (81/51) through the console hook.
void TwListObj(BdaObjStat* obj);

}  // extern "C"
