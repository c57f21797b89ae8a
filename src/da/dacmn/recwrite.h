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
//
// The record builders (RmTakeSeqNo, RmFill*) are the one place that lays out a record's
// header, data header, attribute, error and end bodies: the writers here use them, and so
// does every agent, layer or plug-in that builds a record of its own in the room BmAlloc
// granted (file and directory data, compressed data, raw sections, extended attributes and
// ACLs, OES data). They fill the record in place and neither allocate nor copy; the caller
// commits it with BmWrite.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "da/dacmn/bdabuf.h"
#include "da/dacmn/objstat.h"
#include "kz2df/darecfmt.h"

extern "C" {

// ---- Record builders ----------------------------------------------------------------------
// The ones a record of file data takes are inline: they run once per record on the hot path.

// The stream's next record sequence number (BmRecSeqNo), counted on: every record of the
// stream takes one, whoever builds it.
inline uint32_t RmTakeSeqNo(void) { return (*BmRecSeqNo())++; }

// A record header at `room`: magic, type, sub type, version 1002, `seqNo` and `recSize`;
// its reserved bytes zero.
inline void RmFillHeader(void* room, uint32_t recType, uint32_t recSubType, uint32_t seqNo,
                         uint32_t recSize) {
  const DaRecordHeader header = {DA_REC_MAGIC, recType, recSubType, DA_REC_VERSION,
                                 seqNo,        recSize, {}};
  memcpy(room, &header, sizeof header);
}

// What a data record's 88-byte header says (DaObjDataRecord).
typedef struct RmDataHeader {
  uint32_t recType;      // DA_REC_OBJ_DATA, or DA_REC_OBJ_SYS for a plug-in's own data
  uint32_t recSubType;   // DA_REC_SUBTYPE_PLAIN, a directory list's or a plug-in's kind
  uint32_t seqNo;        // RmTakeSeqNo
  uint32_t recSize;      // the header, the data and whatever the record carries after them
  uint32_t objID;        // the object the data belong to
  uint64_t position;     // of the data within the object
  uint32_t length;       // objDataLen: the data bytes behind the header
  uint32_t compression;  // compression word (0: plain)
  uint32_t coding;       // coding word (0: not encoded)
} RmDataHeader;

// Zeroes the 88-byte data header at `room` and fills it from `fields`: the position and
// the data length each in their two halves, data offset 88. The data behind it are the
// caller's.
inline void RmFillDataHeader(void* room, const RmDataHeader* fields) {
  DaObjDataRecord rec;
  memset(&rec, 0, sizeof rec);
  RmFillHeader(&rec, fields->recType, fields->recSubType, fields->seqNo, fields->recSize);
  rec.objID = fields->objID;
  rec.posLow = static_cast<uint32_t>(fields->position & 0xFFFFFFFFu);
  rec.posHigh = static_cast<uint32_t>(fields->position >> 32);
  rec.objDataLenLow = static_cast<uint16_t>(fields->length & 0xFFFF);
  rec.objDataLenHigh = static_cast<uint16_t>(fields->length >> 16);
  rec.dataOffset = DA_OBJ_DATA_REC_SIZE;
  rec.compression = fields->compression;
  rec.coding = fields->coding;
  memcpy(room, &rec, sizeof rec);
}

// An attribute record of `recType` (1 or 12) and `recSubType` at `room`: its fixed part
// zeroed, the header with `seqNo` and a size of 148 + `length` + 1, the body from the object
// status record (the ids and sizes in their two halves, the platform words as they are),
// and `name` (`length` bytes, below 65,535) with its NUL at byte 148.
void RmFillObjAttr(void* room, uint32_t recType, uint32_t recSubType, uint32_t seqNo,
                   const BdaObjStat* obj, const char* name, size_t length);
// An error record (type 4, sub type 7) at `room`: its fixed part zeroed, the header with
// `seqNo` and a size of 64 + `length` + 1, `objID`, `errorCode` and `path` (`length`
// bytes, below 65,535) with its NUL at byte 64.
void RmFillObjErr(void* room, uint32_t seqNo, uint32_t objID, uint32_t errorCode, const char* path,
                  size_t length);
// An object end record (type 5, sub type 7, 64 bytes, zeroed) at `room`: `objID`, `status`.
inline void RmFillObjEnd(void* room, uint32_t seqNo, uint32_t objID, uint32_t status) {
  DaObjEndRecord rec;
  memset(&rec, 0, sizeof rec);
  RmFillHeader(&rec, DA_REC_OBJ_END, DA_REC_SUBTYPE_PLAIN, seqNo, DA_OBJ_END_REC_SIZE);
  rec.objID = objID;
  rec.status = status;
  memcpy(room, &rec, sizeof rec);
}

// ---- Record writers -----------------------------------------------------------------------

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
// A symbolic link's target as one data record (type 3, sub type 7, position 0) of exactly
// 88 + `length` + 1 bytes: the `length` bytes of `text` and a NUL, never compressed or
// encoded. 1 when it was committed, 0 when the commit failed, -1 when no room could be had
// (the buffer manager has reported either).
int RmWriteObjLink(uint32_t objID, const char* text, size_t length);

}  // extern "C"
