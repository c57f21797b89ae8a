// Context registry: the named per-process blocks of library state.
//
// Each kind of block has a static descriptor and a fixed slot in the master context.
// A block is created zeroed and initialised on first use, freed on request, and created
// afresh on the next use; a forked child may drop every block at once.
#pragma once

#include <stdint.h>

extern "C" {

typedef void (*CmnContextRoutine)(void* block);

typedef struct CmnContextDescriptor {
  const char* name;           // identification only
  void* staticStorage;        // block-sized area, or null to allocate from the heap
  uint32_t size;              // bytes
  CmnContextRoutine init;     // runs on a freshly zeroed block; may be null
  CmnContextRoutine atFork;   // runs in a forked child before the block is dropped
  CmnContextRoutine freeFn;   // runs before the block is released; may be null
} CmnContextDescriptor;

enum {
  CMN_CTX_SLOTS = 24,
  CMN_CTX_DBGSTACK = 0,
  CMN_CTX_DBGSTREAM = 1,
  CMN_CTX_STRMSG = 2,
  CMN_CTX_ERH = 3,
  CMN_CTX_CMN = 4,
  CMN_CTX_IPC = 5,
  CMN_CTX_RDA = 10,
  CMN_CTX_BDA = 11,
  CMN_CTX_DACMN = 12,
};

typedef struct CmnContextSlot {
  const CmnContextDescriptor* descriptor;
  void* block;
} CmnContextSlot;

typedef struct CmnMasterContext {
  CmnContextSlot slot[CMN_CTX_SLOTS];
} CmnMasterContext;

extern CmnMasterContext cmnMasterContext;
extern CmnMasterContext* const pcmnMasterContext;

// The slot's block, created (zeroed, initialised) on first use; null when no master
// context exists or a heap block cannot be allocated.
void* CmnCreateContextEx(const CmnContextDescriptor* descriptor, int slot);
// The slot's block or null; never creates.
void* CmnGetContextEx(CmnMasterContext* master, int slot);
// Stores descriptor and block into the slot; returns the block (null without a master).
void* CmnSetContextEx(const CmnContextDescriptor* descriptor, int slot, void* block);
// Runs the free routine, releases a heap block and clears the slot's block pointer.
void CmnFreeContextEx(CmnMasterContext* master, int slot);
void CmnFreeMasterContext(void);
// In a forked child: every block's at-fork routine, then all blocks are freed.
void CmnContextAtFork(void);

}  // extern "C"
