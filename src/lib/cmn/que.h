// Queue rings: a fixed-size ring of 32-bit values used as a queue of buffer numbers (the
// free buffers of the backup buffer manager, the filled buffers announced to the restore
// reader). One slot always stays empty, so a ring of capacity n has n + 1 slots.
//
// A ring never overwrites: a put into a full ring (or an unget into a ring with no room
// before its head) is refused with 0 and marks error 1007 in the error context.
#pragma once

#include <stdint.h>

extern "C" {

typedef struct QueRing {
  int32_t* buffer;  // `size` slots, owned by the ring
  uint32_t size;    // capacity + 1
  uint32_t head;    // slot before the oldest value
  uint32_t tail;    // slot of the newest value
} QueRing;

// Largest capacity a ring accepts: slot indexes stay within a positive int.
enum { QUE_MAX_CAPACITY = 0x7FFFFFFE };

// Allocates capacity + 1 slots, head = tail = 0. Returns 0, or -1 (error 1007 marked,
// ring left without a buffer) for a null ring or a capacity above QUE_MAX_CAPACITY. A
// ring of capacity 0 is always empty and always full.
int QueInit(QueRing* ring, uint32_t capacity);
// Appends a value: 1, or 0 when the ring is full (error marked) or not initialised.
int QuePut(QueRing* ring, int32_t value);
// Takes the oldest value: 1, or 0 when the ring is empty (nothing marked).
int QueGet(QueRing* ring, int32_t* value);
// Puts a value back in front so that the next QueGet returns it: 1, or 0 when there is
// no free slot before the head (error marked) or the ring is not initialised.
int QueUnget(QueRing* ring, int32_t value);
// Traces every slot at level 25 as "QUE[%d] = %d\n".
void QueDump(const QueRing* ring);
// Frees the buffer and zeroes the ring; safe to call twice.
void QueCleanup(QueRing* ring);

}  // extern "C"
