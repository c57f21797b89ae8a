// Record writers: the stream records every backup-side agent writes the same way (start
// and end of a stream, an object's attribute, error and end records, plain data records
// and null records). Each writer takes room in the current block from the block buffer
// manager (BmAlloc), fills the record in place and commits it (BmWrite), numbering it
// from the stream's record counter (BmRecSeqNo). Agents that build other records use the
// same three steps themselves.
//
// Every writer returns 1 when the record was committed and 0 when no room could be had or
// the commit failed; the buffer manager has then reported the cause. Calling order:
// BmInit, RmWriteStart once, per object RmWriteObjAttr, its data and system records and
// RmWriteObjEnd or RmWriteObjErr, then RmWriteEnd once and BmFlush.
#pragma once

#include <stdint.h>

#include "da/dacmn/objstat.h"

extern "C" {

// The start record (type 0, sub type 7), record number 0: the counter starts again here.
// Words 1 to 9 in argument order (word 1 at byte 32, words 4 to 9 at bytes 36 to 56, words
// 2 and 3 at bytes 60 and 64), then the four texts back to back (null counts as ""). When
// the record would not fit a block (or its 16-bit text offsets), the texts are shortened,
// the descriptions first, and the shortening is reported (80/1005 at level 0, the sizes asked
// for and possible); the record is written.
int RmWriteStart(uint32_t word1, uint32_t word2, uint32_t word3, uint32_t word4, uint32_t word5,
                 uint32_t word6, uint32_t word7, uint32_t word8, uint32_t word9, const char* boName,
                 const char* boDesc, const char* appName, const char* appDesc);
// The end record (type 6, sub type 10, 80 bytes): the five words in argument order.
int RmWriteEnd(uint32_t word1, uint32_t word2, uint32_t word3, uint32_t word4, uint32_t word5);
// An attribute record of `recType` (1 or 12), sub type 10, from the object status record:
// named by its recordName when set, else by its path.
int RmWriteObjAttribute(uint32_t recType, const BdaObjStat* obj);
// RmWriteObjAttribute with type 1.
int RmWriteObjAttr(const BdaObjStat* obj);
// The error record (type 4, sub type 7): object id, the system error number, the full path.
int RmWriteObjErr(const BdaObjStat* obj, uint32_t errorCode);
// The object end record (type 5, sub type 7, 64 bytes): object id and status.
int RmWriteObjEnd(const BdaObjStat* obj, uint32_t status);
// Room for a data record of up to `wanted` data bytes (at least one): where the data go,
// 88 bytes past the record start, with the data room in *granted; null with 0 granted.
char* RmGetObjDataBuf(uint32_t wanted, uint32_t* granted);
// Fills the 88-byte data header in front of `data` (as returned by RmGetObjDataBuf) and
// commits 88 + length bytes as a data record (type 3, sub type 7).
int RmWriteObjData(char* data, uint32_t objID, uint32_t length, uint32_t posLow, uint32_t posHigh,
                   uint32_t compression, uint32_t coding);
// A null record (type 7, sub type 7) of up to wanted + 32 bytes, taking at least its
// 32-byte header; the room beyond the header is filled with 'x'.
int RmWriteNull(uint32_t wanted);

}  // extern "C"
