// Queue rings (que.h): fixed rings of 32-bit buffer numbers for the block buffer
// managers. Empty is head == tail, full is (tail + 1) mod size == head; one slot always
// stays empty. Values come from peers (buffer ids) as well as from our own code, so a
// ring that is full refuses and marks the error instead of overwriting; index
// arithmetic never leaves [0, size).
#include "cmn/que.h"

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/safemem.h"

CMN_SOURCE_ID("lib/cmn/que.cpp");

namespace {

inline bool Usable(const QueRing* ring) {
  return ring && ring->buffer && ring->size >= 1 && ring->head < ring->size &&
         ring->tail < ring->size;
}

inline uint32_t Next(const QueRing* ring, uint32_t index) {
  return index + 1 == ring->size ? 0 : index + 1;
}

inline uint32_t Prev(const QueRing* ring, uint32_t index) {
  return index == 0 ? ring->size - 1 : index - 1;
}

void MarkRefused(const char* function, const QueRing* ring) {
  DBG_PLAIN(25, "%s: ring full (size %u, head %u, tail %u)", function, ring->size, ring->head,
            ring->tail);
  ERH_MARK(ERH_INTERNAL, 0, function, ERH_LEVEL_MAJOR);
}

}  // namespace

extern "C" {

int QueInit(QueRing* ring, uint32_t capacity) {
  if (!ring) {
    ERH_MARK(ERH_INTERNAL, 0, "QueInit", ERH_LEVEL_MAJOR);
    return -1;
  }
  ring->buffer = nullptr;
  ring->size = 0;
  ring->head = 0;
  ring->tail = 0;
  if (capacity > QUE_MAX_CAPACITY) {
    DBG_PLAIN(-2, "QueInit: capacity %u refused", capacity);
    ERH_MARK(ERH_INTERNAL, 0, "QueInit", ERH_LEVEL_MAJOR);
    return -1;
  }
  const uint32_t size = capacity + 1;
  ring->buffer = static_cast<int32_t*>(SAFE_MALLOC(sizeof(int32_t) * size));
  if (!ring->buffer) return -1;
  for (uint32_t i = 0; i < size; ++i) ring->buffer[i] = 0;
  ring->size = size;
  return 0;
}

int QuePut(QueRing* ring, int32_t value) {
  if (!Usable(ring)) return 0;
  const uint32_t next = Next(ring, ring->tail);
  if (next == ring->head) {
    MarkRefused("QuePut", ring);
    return 0;
  }
  ring->tail = next;
  ring->buffer[next] = value;
  return 1;
}

int QueGet(QueRing* ring, int32_t* value) {
  if (!Usable(ring) || ring->head == ring->tail) return 0;
  ring->head = Next(ring, ring->head);
  if (value) *value = ring->buffer[ring->head];
  return 1;
}

int QueUnget(QueRing* ring, int32_t value) {
  if (!Usable(ring)) return 0;
  const uint32_t before = Prev(ring, ring->head);
  if (before == ring->tail) {
    MarkRefused("QueUnget", ring);
    return 0;
  }
  ring->buffer[ring->head] = value;
  ring->head = before;
  return 1;
}

void QueDump(const QueRing* ring) {
  if (!cmnDbgActive || !Usable(ring)) return;
  for (uint32_t i = 0; i < ring->size; ++i)
    DbgPlain(25, "QUE[%d] = %d\n", static_cast<int>(i), ring->buffer[i]);
}

void QueCleanup(QueRing* ring) {
  if (!ring) return;
  if (ring->buffer) SAFE_FREE(ring->buffer);
  ring->buffer = nullptr;
  ring->size = 0;
  ring->head = 0;
  ring->tail = 0;
}

}  // extern "C"
