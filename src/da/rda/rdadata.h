// Data records of the volume restore: ObjDataRec consumes the data records of the active
// object (or of the extended attribute being restored), decodes them in place, has
// compressed data decompressed through the two callbacks ReadData and WriteBlock, and
// writes the result through the switch's RestoreVOLRESTORE slot. It also makes symbolic
// links (their target arrives as data) and collects a directory's entry list for -full.
// Called by the record loop (rdaloop.h) with curRec on the first data record.
//
// Rules: records are used in place in the block reader's buffer and are valid only until
// the next RbmRead; every data length is checked against recSize (DaObjDataCheck) before
// the data are touched; a record that fails the check ends the object (RS_INCOMPLETE,
// reported 84/113 by FinishActiveRestore), never a read beyond the record. Nothing is
// written beyond the size the object's attribute record announced (the write is refused
// and the object ends RS_INCOMPLETE).
#pragma once

#include <stdint.h>

#include "da/rda/rdadec.h"
#include "da/rda/rdasw.h"
#include "kz2df/darecfmt.h"

extern "C" {

// Input state of the decompressor: the data record being read and what is left of it.

extern RdaReadState rdaReadState;

// Handles the data records of the active object starting with curRec and returns with
// curRec on the first record that is not one of them (null when the stream ended: 84/111
// at level 3; after an abort RdaExit (1)).
//  - No active object: returns; a record of another object finishes the active one.
//  - A symbolic link: target := the data text, which must be NUL-terminated exactly at the
//    data length (else 84/81 (name, target) at level 0); ResolveConflict, then the
//    switch's CreateObject (failure 84/81), then for a hard-linked link CreateHlink.
//  - A directory with -full (not preview): the data are the backup's entry list
//    (GetTapeDirEntry).
//  - Otherwise per record: preview -> DispEncrPrevMsg only; else DecodeDecrypt (a result
//    other than 0 ends the agent with it); compression 0 -> RestoreVOLRESTORE; DcType ->
//    DcDecompress (ReadData, WriteBlock): 0 -> 84/1251 at level 3, RdaExit (4), unless
//    a callback refused the object's data (a failed write, data beyond the object's
//    size, a damaged record): then only the object ends (RS_INCOMPLETE);
//    DC_DECOMPRESS_DONE -> return; DC_DECOMPRESS_UNEVEN -> 84/118 at level 0 while curRec
//    is a data or end record, and the object ends RS_INCOMPLETE; another word ->
//    DcWarnUnknownType, written as stored.
//    The data length goes to the written counter; a status when due; next record.
void ObjDataRec(void);

// The data ObjDataRec gathered for the active object and has not written yet: only when
// the agent ends inside the loop (its exit function) is anything left. RdaDataFlush writes
// it (before the open object is closed); RdaDataDrop forgets it (before the elements it
// belongs to are released).
void RdaDataFlush(void);
void RdaDataDrop(void);

// The inner data record of an attribute container (attribute mode, xattrCtl 1; its size
// checked by ObjSysRec): a record of xattrElem's objID is written as it is (unless
// -preview, and while its status is not RS_INCOMPLETE), a status when due; a record of
// another object finishes the attribute and ends attribute mode. No decoding, no
// decompression.
void ObjXattrDataRec(const DaObjDataRecord* rec);

// Input callback of DcDecompress (DcReadCallback): copies at most `maximum` bytes of the
// object's data into `buffer` and returns the count; 0 ends the input (an end, error or
// SYS_REC_SOL9_XATTR record, a record of another object — which is finished — or the end
// of the stream). Further records of the object are decoded here before they are read;
// null records between them are passed over.
int ReadData(char* buffer, int maximum);
// Output callback of DcDecompress (DcWriteCallback): RestoreVOLRESTORE of the active
// element; `length` on success, 0 on failure.
int WriteBlock(const char* buffer, int length);

}  // extern "C"
