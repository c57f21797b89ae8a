// Context registry (see ctxreg.h). One master context per process, never replaced.
// Blocks live either in their descriptor's static storage (zeroed again on re-creation)
// or on the heap. The registry sits below the allocator and the error layer, so it
// allocates with calloc directly and reports nothing: a caller that gets null gives up.
#include "cmn/ctxreg.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

CmnMasterContext cmnMasterContext;
CmnMasterContext* const pcmnMasterContext = &cmnMasterContext;

void* CmnCreateContextEx(const CmnContextDescriptor* descriptor, int slot) {
  assert(descriptor && slot >= 0 && slot < CMN_CTX_SLOTS);
  CmnContextSlot& s = pcmnMasterContext->slot[slot];
  if (s.block) return s.block;
  void* block = descriptor->staticStorage;
  if (block) {
    memset(block, 0, descriptor->size);
  } else {
    block = calloc(1, descriptor->size ? descriptor->size : 1);
    if (!block) return nullptr;
  }
  s.descriptor = descriptor;
  s.block = block;
  if (descriptor->init) descriptor->init(block);
  return block;
}

void* CmnGetContextEx(CmnMasterContext* master, int slot) {
  if (!master || slot < 0 || slot >= CMN_CTX_SLOTS) return nullptr;
  return master->slot[slot].block;
}

void* CmnSetContextEx(const CmnContextDescriptor* descriptor, int slot, void* block) {
  if (slot < 0 || slot >= CMN_CTX_SLOTS) return nullptr;
  pcmnMasterContext->slot[slot].descriptor = descriptor;
  pcmnMasterContext->slot[slot].block = block;
  return block;
}

void CmnFreeContextEx(CmnMasterContext* master, int slot) {
  if (!master || slot < 0 || slot >= CMN_CTX_SLOTS) return;
  CmnContextSlot& s = master->slot[slot];
  if (!s.block || !s.descriptor) return;
  void* const block = s.block;
  // Clear first: a free routine that touches its own kind of block again must not
  // see the block it is tearing down.
  s.block = nullptr;
  if (s.descriptor->freeFn) s.descriptor->freeFn(block);
  if (!s.descriptor->staticStorage) free(block);
}

void CmnFreeMasterContext(void) {
  for (int i = 0; i < CMN_CTX_SLOTS; ++i) CmnFreeContextEx(pcmnMasterContext, i);
}

void CmnContextAtFork(void) {
  for (int i = 0; i < CMN_CTX_SLOTS; ++i) {
    const CmnContextSlot& s = pcmnMasterContext->slot[i];
    if (s.block && s.descriptor && s.descriptor->atFork) s.descriptor->atFork(s.block);
  }
  CmnFreeMasterContext();
}

}  // extern "C"
