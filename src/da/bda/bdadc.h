// Compression and encoding of backup data, shared by the volume backup agent, the raw
// backup agent and the OES backup plug-in.
//
// Compressed data: the compression library pulls an object's bytes through DcRead and
// pushes its output through DcWrite, which packs it into OBJ_DATA records of at most
// 1 MiB built in place in the current stream block; DcFlush completes and commits the
// open record (encoding its data first with -encode). Plain data records of the other
// writers are encoded through BdaDcEncodeRecord. The record `dcRec` holds the state of
// the object being compressed and the two library types written into every header.
#pragma once

#include <stdint.h>

#include "da/bda/bdasw.h"
#include "kz2df/darecfmt.h"

extern "C" {

enum {
  BDA_DC_RECORD_WANTED = 1048576,  // bytes asked of the stream for a compressed record
  BDA_DC_RECORD_LEAST = 89,        // the header and one byte of data
  BDA_DC_PLAIN_LIMIT = 1024,       // objects of at most this many bytes are never compressed
  BDA_DC_NAME_SIZE = 126,          // the libraries' name buffers
};

typedef struct BdaDcRec {
  DaObjDataRecord* record;   // OBJ_DATA record being filled in the current block, or null
  char* writePointer;        // next free data byte of that record
  uint32_t room;             // data bytes the record can hold (granted size minus 88)
  uint32_t used;             // data bytes in the record
  uint32_t total;            // bytes handed to DcWrite for the current object
  uint32_t compressionType;  // result of DcInit, written into every compressed record
  uint32_t encodingType;     // result of DeInit, written into every encoded record
  BdaSysFile* file;          // the open object being read
} BdaDcRec;

extern BdaDcRec dcRec;

// What this module needs of the rest of the agent, replaceable by tests (capture of the
// stream, progress counters, exit); bdaDcPortDefault holds the agent's own functions.
typedef struct BdaDcPort {
  // Room for a record in the current block (BmAlloc): at least `minimum` bytes, at most
  // `wanted`, the size in *granted; null when the stream has failed (reported).
  void* (*alloc)(uint32_t wanted, uint32_t minimum, uint32_t* granted);
  // Commits the record at the room last granted, `length` bytes (BmWrite): 1, or 0 when
  // the stream has failed. The record must not be touched afterwards.
  int (*commit)(uint32_t length);
  // The stream's record sequence counter (BmRecSeqNo): the caller takes and increments it.
  uint32_t* (*recSeqNo)(void);
  // Adds bytes to the amount written (BdaUpdateKbWritten).
  void (*addWritten)(int64_t bytes);
  // Sends a status report when the last one is more than 9 seconds old (BdaStatusIfDue):
  // 1 when one was sent.
  int (*statusIfDue)(void);
  // Ends the agent with `code` (BdaExit); does not return.
  void (*exit)(int code);
} BdaDcPort;

extern BdaDcPort bdaDcPort;
extern const BdaDcPort bdaDcPortDefault;

// Input callback of DcCompress: the switch's ReadFile on dcRec.file into `buffer`; the
// count goes to the amount written; every 8th call checks whether a status is due.
// Returns the count; 0 at the end of the data or on a read error (SysFile state 2).
int DcRead(char* buffer, int length);

// Output callback of DcCompress: appends the bytes to the open record, committing a full
// record and taking a new one as needed. 1; 0 only after a stream failure was reported
// and the agent asked to end (81/34, 81/33, 81/1201).
int DcWrite(const char* buffer, int length);

// Completes and commits the open record, if any: header, encoding with -encode, commit.
// 1; 0 only after a failure was reported and the agent asked to end (81/1201, 81/33).
int DcFlush(void);

// Set-up after the pre-execution script and before the switch: DeInit with -encode, then
// DcInit with -compress, each with its messages; a library that does not start switches
// its option off for the run (81/1270, 81/1271).
void BdaDcSetUp(void);

// At exit: DcExit with -compress, then DeExit with -encode.
void BdaDcExit(void);

// 1 when the object's data go through the compressor: -compress is on, the object is not
// an extended attribute, a symbolic link or a directory, and its size is above 1024 bytes.
int BdaDcCompressWanted(const BdaObjStat* obj);

// Compresses the data of the object open in `file` into records: dcRec is reset and bound
// to the file, DcCompress runs with DcRead and DcWrite, DcFlush commits the last record.
// 1 on success; 0 when the compressor failed (81/1251 reported): the caller ends the agent
// with exit code 4.
int BdaDcCompressFile(BdaSysFile* file);

// For a plain data record of `obj` whose header is filled (data length, data offset 88):
// encodes its data in place with -encode and sets its coding word to the encoding type,
// or to 0 when the data stay plain (extended attributes, symbolic links, -encode off).
// 1; 0 only after an encoding failure was reported and the agent asked to end (81/1201).
int BdaDcEncodeRecord(DaObjDataRecord* rec, const BdaObjStat* obj);

}  // extern "C"
