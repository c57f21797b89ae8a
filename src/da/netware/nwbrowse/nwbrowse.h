// OES browse plug-in libnwbrowse: lists one directory of an OES volume for the browse
// agent (dirbrowse) through SMS instead of POSIX calls. FsListOESDir sets SMS up for the
// directory, walks what the scan returns and sends the entries to the session manager
// in listing messages 1813, ending with message 5 that carries the listing's error.
//
// Rules: every listing sets SMS up afresh and releases it at its end; errors of a listing
// are marked in the error context and travel in message 5 only; a failed send ends the
// host through FsBrExit(2).
#pragma once

#include "da/bda/bdasw.h"
#include "netware/nwplugin/nwsmsopt.h"

extern "C" {

// Error of a failed SMS set-up (level 2, "FsListDir: Error initializing fsbrowse!").
enum { NWBR_ERR_SETUP = 1300 };

// One listing of `directory`, which must lie below the host option browsePath (the OES
// volume mount point). Entries go out in 1813 chunks on the controller connection, then
// message 5 with the error: none, 1007 (buffer), 1300 (set-up), 1302 (not below the mount
// point) or 1303 at level 4 (nothing listed).
void FsListOESDir(const char* directory);

// In place: drops everything up to and including the first ':' ("po:rest" -> "rest"); a
// name whose first ':' ends it is cut there ("po:" -> "po"); a name without ':' stays as
// it is.
void convertPathGroupWiseDIRBROWSE(char* name);

// Switch operations (NetWareApiInit puts StatObj, ReadDir and ReadLink into bdaSwitch).
// StatObj: `obj` from the scanned object (statInfo); one trailing '/' of `path` is
// dropped first. 1, or 0 (reported) when the target service gave no status.
int NetWareStatObj(const char* path, BdaObjStat* obj);
// ReadDir: the full name of the next scanned object (statInfo), or null at the end of the
// scan. The handle is not used.
const char* NetWareGetNextObject(BdaSysDirEntry* handle);
// ReadLink: data sets carry no link text; null.
const char* NetWareReadLink(BdaObjStat* obj);
// Opens the scanned object for reading into SysFile (opt.nwOpenRetries + 1 attempts; open
// mode | 0x10000 with uncompress on): &SysFile, state 1 on success, 2 on failure.
BdaSysFile* NetWareOpenSMSObject(BdaObjStat* obj);
// Closes the data set when one is open: SysFile state 3. 1.
int NetWareCloseObject(BdaSysFile* sysFile);

}  // extern "C"
