// Data decoding and decompression set-up on restore, shared by the volume and the raw
// restore agents: the encoding (libkodex) and compression (libkompa) libraries are set up
// once before the data path opens and released once at exit; DecodeDecrypt undoes the
// encoding of one data record in place; the once-per-run notices about the libraries and
// about unexpected types live here. The data records themselves are consumed by each
// agent's own data path (rdadata.h for the volume restore), both taking a decoded
// record's bytes in pieces alike (RdaReadState, RdaTakeData).
// Rule: a caller ends the agent with DecodeDecrypt's result when it is not 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kz2df/darecfmt.h"

extern "C" {

typedef struct RdaReadState {
  DaObjDataRecord* record;  // record being read (decoded already), or null
  uint64_t left;            // data bytes left in it
  uint64_t position;        // data bytes taken from it
  int32_t first;            // 1: the next read starts with the record in curRec
} RdaReadState;

// The checked data of a data record, in place, and its length; null when the record is
// too short or its data does not fit it (the error cleared).
char* RdaRecordData(const DaObjDataRecord* rec, uint32_t* length);
// Undoes the encoding of a data record's data in place (DecodeDecrypt); a failure ends the
// agent with DecodeDecrypt's result (RdaExit).
void RdaDecodeOrExit(const DaObjDataRecord* rec, char* data, uint32_t length);

// Copies up to `maximum` (> 0) data bytes of the record `state` reads into buffer and
// returns how many; 0 when it has none left, and `state` then holds no record.
int RdaTakeData(RdaReadState* state, char* buffer, int maximum);

// DecodeDecrypt results (the exit code the caller ends with when not 0).
enum {
  RDA_DECODE_DONE = 0,        // decoded, or plain data (coding word 0)
  RDA_DECODE_UNEXPECTED = 1,  // a coding word other than DeType (84/119 once)
  RDA_DECODE_FAILED = 4,      // the library failed (84/1201) or DeType is unusable
};

enum { RDA_LIB_ID_SIZE = 126 };  // DeId and DcId

// The values DeInit and DcInit returned at set-up; 0 = library not usable.
extern int DeType;
extern int DcType;
// Identification texts the libraries filled ("Unknown" at first); shown in 84/1200 and
// 84/1250.
extern char DeId[RDA_LIB_ID_SIZE];
extern char DcId[RDA_LIB_ID_SIZE];
// Once-flags for the whole run: 0 until the library's identification was shown; 1 until
// a warning about an unexpected encoding (84/119) or compression type (84/114) was given
// (the record loop counts an object whole once either was given).
extern int DeIdShown;
extern int DcIdShown;
extern int DeErhFirst;
extern int DcErhFirst;

// The library calls this module makes, replaceable by tests (a library that refuses to
// start, one that misreports its type); rdaDecLibraryDefault holds libkodex's and
// libkompa's own functions. The data paths call DcDecompress directly.
typedef struct RdaDecLibrary {
  int (*deInit)(char* name);                     // DeInit
  int (*deDecode)(char* data, uint32_t length);  // DeDecode
  void (*deExit)(void);                          // DeExit
  int (*dcInit)(char* name);                     // DcInit
  void (*dcExit)(void);                          // DcExit
} RdaDecLibrary;

extern RdaDecLibrary rdaDecLibrary;
extern const RdaDecLibrary rdaDecLibraryDefault;

// Start-up, after SysInit: debug line "Invoking XOR Decryption"; DeType := DeInit (DeId)
// (0: 84/1270 at level 0; 1: a second DeInit must return -2, asserted); DcType := DcInit
// (DcId) (0: 84/1271 at level 0; 0x0B0B0B0B: a second DcInit must return 0xF4F4F4F4,
// asserted).
void RdaDecSetUp(void);
// At exit: DcExit, then DeExit; DeType and DcType return to 0 (released libraries are not
// usable). Safe to call twice.
void RdaDecExit(void);

// Decodes `length` bytes at `data` in place by the record's coding word: 0 -> done;
// a word other than DeType -> 84/119 (word) at level 0 the first time in the run, 1;
// DeType 1 -> 84/1200 (DeId) at level 4 the first time, DeDecode, a failure 84/1201 at
// level 3 and 4 (also for a length above UINT32_MAX, which the library cannot take in
// one call); any other DeType -> debug "Invalid DeType received from dataRecord\n", 4.
int DecodeDecrypt(uint32_t coding, char* data, size_t length);
// Preview: with -preview on, coding word 1 and the identification not yet shown, 84/1200
// (DeId) at level 4, once.
void DispEncrPrevMsg(uint32_t coding);
// 84/1250 (DcId) at level 4 the first time a compressed record is met while DcType is not
// 0; nothing afterwards.
void DcShowIdOnce(void);
// 84/114 (word) at level 0 the first time a compression word other than DcType is met
// (DcErhFirst := 0); nothing afterwards.
void DcWarnUnknownType(uint32_t compression);

}  // extern "C"
