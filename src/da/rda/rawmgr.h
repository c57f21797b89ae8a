// Raw restore manager: decides per backed-up object of a raw backup whether it is one of
// the requested sections (opt.sections), checks and opens the target device through the
// restore filesystem switch, writes the assembled blocks to it, and writes the tail at
// the object's end, adapting the last write to the device's block size. The record loop of
// the raw restore agent (rawrest.h) reaches it only through the table `restSwitch`.
//
// Rules: a section's problems (device missing, not a character device with -type 5,
// mounted, not a raw disk, too small, size unknown) fail that section only; a failed write
// of a whole block or of an over-long tail ends the agent (RdaExit (4)). The tail is never
// read or written beyond the assembly buffer: padding goes through a block of its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "da/rda/rdasw.h"
#include "kz2df/darecfmt.h"

extern "C" {

enum {
  RAW_BLOCK_SIZE = 65536,   // assembled blocks written to the device
  RAW_DEVICE_BLOCK = 1024,  // device block size at the start of every section
  RAW_TAIL_LIMIT = 8192,    // a refused tail of this size or more ends the agent
  RAW_STATUS_SECONDS = 4,   // a status is sent when the last one is older than this
};

// The restore switch of the raw restore: three handlers, filled by RawRestInit.
typedef struct RawRestSwitch {
  // 0: (attribute record, host order) selects the object when its name is a section's,
  //    checks and opens the device; 1 when the record was handled (selected or not).
  int (*obj_attr)(DaRecordHeader* rec);
  // 1: () ends the selected section (tail, reports, close, pending flag): 1.
  int (*finish_restore)(void);
  // 2: (block of RAW_BLOCK_SIZE bytes) writes one full assembled block to the device: 1;
  //    a failed write ends the agent (RdaExit (4)).
  int (*make_restore)(const char* block);
} RawRestSwitch;

extern RawRestSwitch restSwitch;

// Block assembly. The manager owns the buffer (a fresh zeroed one per selected section,
// RAW_BLOCK_SIZE bytes); the data path (WriteBlock) fills it and hands every full block to
// make_restore; what does not fill a block is the tail the finish handler writes.
typedef struct RawAssembly {
  char* buf;                // the assembly buffer (heap) or null
  size_t bufSize;           // its size: RAW_BLOCK_SIZE, 0 without a buffer
  size_t bufLength;         // bytes in it
  const char* bufPtr;       // pending input not yet taken into the buffer
  size_t bufEntry;          // bytes of it
  const char* NewDataBuf;   // the input of the current WriteBlock call
  size_t NewBufLength;      // bytes of it
  uint64_t bytesAssembled;  // data of the section taken so far (bounded by objSize)
  int32_t overrunReported;  // the overrun (84/120) was reported for the section
  int32_t incomplete;       // the stream holds the section damaged (an error record, a data
                            // record refused): it is not restored, whatever was written
} RawAssembly;

extern RawAssembly rawAsm;

// The section being restored: an index into opt.sections, -1 when none is selected; the
// element of the current object (heap, replaced per attribute record, null at first).
extern int32_t rawCurSection;
extern RdaActElement* rawElement;
// Blocks written to devices (assembled blocks and tail writes).
extern uint64_t rawBlockCount;

// DaUpdateStatus when the last status is older than RAW_STATUS_SECONDS (or the clock went
// back behind it): 1 when one was sent, else 0.
int RawStatusIfDue(void);

// Fills restSwitch (RawObjAttr, RawFinishRestore, RawMakeRestore); rawCurSection := -1; 1.
int RawRestInit(void);

// The attribute record `rec`: trace and status; the object's name must equal a section
// name (the first equal entry becomes current, SysFile state 1), else nothing is selected.
// A selected object's element is built (output path: the section's device or new name when
// given, else its name); then -type 5 with another object type: 85/210; CheckExist: 85/20
// (path, error text); OpenFile; IsMounted: 85/300; the block device held exclusively for
// the whole section (MntHoldDevice: in use 85/300, else 84/13 (path, error text)), its
// descriptor in SysFile from then on; CheckDev (device block size 1024):
// 85/302; Capacity (a size that cannot be known: 81/305 (path, error text)) and a seek to 0
// (failure: 81/90); a device smaller than the backed-up size: 85/60 (path, section name). Every one
// of these fails the section (level 2; bytes done 0, state 45, RawFinishRestore). Else bytes done 0
// and a fresh zeroed assembly buffer. 1.
int RawObjAttr(DaRecordHeader* rec);

// Ends the selected section (nothing without one or in state 3): the tail in the assembly
// buffer is written in device blocks (RestoreRaw), and what was written is flushed to the
// device (fdatasync; a failure other than "nothing to flush" is a failed write: 84/120
// (path, error text) at level 3, RdaExit (4)); a refused short write (state 49) is
// padded with zeros to one device block, or, with the device block size doubled, to that
// size; a tail still refused with 8192 bytes or more left, or any other refusal, ends the
// agent (RdaExit (4)). A tail longer than the doubled block is written whole in blocks of
// that size. Then, outside preview for a section not refused before its data: a short
// write gives 85/150 (last write size) at level 0; fewer bytes done than the backed-up size
// give 84/113 (path, with the section name and the bytes missing) at level 2. The device is closed;
// with -log the list line 85/140 ('c', 0, path) at level -1 for a section restored whole;
// the section's pending flag -1 (failed: refused (state 45), bytes missing, or damaged in
// the stream (rawAsm.incomplete)) or 0 (restored); SysFile idle (state 3); no section
// selected; drCompleted := 1 when none is pending. 1.
int RawFinishRestore(void);

// RestoreRaw of one assembled block of RAW_BLOCK_SIZE bytes; failure: RdaExit (4). 1.
int RawMakeRestore(const char* block);

// Frees the element and the assembly buffer (exit path); safe to call twice.
void RawMgrFree(void);

}  // extern "C"
