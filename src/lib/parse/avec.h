// String and integer vectors shared by the agents.
//
// Avec: a growing list of owned string copies with one integer per string (hard-link
// names of one file; selection, exclusion and rename lists of a restore tree).
// IVec: variable-length items stored back to back in one byte pool and found through an
// array of offsets; optionally kept sorted by a caller's comparison (option lists).
// Misuse (null arguments, indexes out of range) is an assertion failure; memory comes
// from the checked allocator.
#pragma once

#include <stdint.h>

extern "C" {

typedef struct Avec {
  int32_t capacity;  // slots in both arrays; -1 after AvecFree
  int32_t count;     // strings held; -1 after AvecFree
  char** strings;    // owned copies, in order of addition
  int32_t* ints;     // one integer per string, 0 when its string is added
} Avec;

enum {
  AVEC_GROW_BY = 50,          // slots added when a string is added to a full Avec
  AVEC_WORD_MAX = 1022,       // longest word AvecRead adds; a longer run goes on as a new word
  IVEC_POOL_STEP = 0x800000,  // the pool doubles up to this size, then grows by it
};

// Called for an item when it leaves the vector (remove, update, free).
typedef void (*IVecFreeItem)(void* item);
// 0 when item equals key, > 0 when item sorts after key, < 0 when before.
typedef int (*IVecCompare)(const void* item, const void* key);

typedef struct IVec {
  int32_t indexCapacity;  // slots in offsets
  int32_t count;          // items held
  int32_t poolCapacity;   // bytes in pool
  int32_t poolUsed;       // bytes of pool in use; the next item goes here
  uint32_t* offsets;      // item i starts at pool + offsets[i]
  char* pool;             // the items' bytes, back to back
  IVecFreeItem freeItem;  // may be null
} IVec;

// ---- Avec -------------------------------------------------------------------------
// Capacity n (n >= 0), count 0, both arrays of n slots.
void AvecInit(Avec* v, int n);
// Appends a copy of text with integer 0; a full vector grows by AVEC_GROW_BY slots.
void AvecAdd(Avec* v, const char* text);
// Frees every string and both arrays; capacity and count become -1.
void AvecFree(Avec* v);
// strings[i], or null when i < 0 or i >= count.
char* AvecGetArgv(const Avec* v, int i);
// Adds the words of a text file: blanks separate words, '#' comments out the rest of a
// line, a double-quoted word keeps its blanks and ends at the closing quote or the end
// of the line (backslash before a quote or a line feed stands for that character). A
// word longer than AVEC_WORD_MAX characters, quoted or not, is split: its remainder
// starts the next word. A file that cannot be opened is reported (80/1200, level 0).
void AvecRead(Avec* v, const char* path);

// ---- IVec -------------------------------------------------------------------------
// Offsets of n + 1 slots, a pool of m + 1 bytes, nothing held.
void IVecInit(IVec* v, int n, int m, IVecFreeItem freeItem);
// Forgets every item (no freeItem calls); storage is kept.
void IVecReset(IVec* v);
// freeItem on every item in order, then frees the storage; counts and capacities 0.
void IVecFree(IVec* v);
// Appends a copy of len bytes; the new index, or -1 (vector unchanged) when the
// storage cannot grow.
int IVecAdd(IVec* v, const void* data, int len);
// IVecAdd of text with its NUL.
int IVecAddStr(IVec* v, const char* text);
// freeItem on item i, later items move down by one; the new count.
int IVecRemove(IVec* v, int i);
// Stores a copy of len bytes as item i (0 <= i <= count), later items move up by one;
// returns the stored copy.
void* IVecInsert(IVec* v, int i, const void* data, int len);
// freeItem on item i (0 <= i < count), then item i becomes a new copy of len bytes;
// returns the stored copy.
void* IVecUpdate(IVec* v, int i, const void* data, int len);
// Item i, or null when i is not in 0..count - 1.
void* IVecGet(const IVec* v, int i);
// Binary search of a sorted vector: the equal item or null. pos (may be null) receives
// the item's index, or the index where key belongs.
void* IVecSortedFind(const IVec* v, int* pos, const void* key, IVecCompare compare);
// The existing equal item, or a copy of data inserted where it belongs; pos as above.
void* IVecSortedInsertUnique(IVec* v, int* pos, const void* data, IVecCompare compare, int len);
// A copy of data inserted where IVecSortedFind places it (even beside an equal item).
void* IVecSortedInsert(IVec* v, int* pos, const void* data, IVecCompare compare, int len);
// Traces the items as strings at `level`, framed by the title when one is given.
void DbgDumpIVecStr(int level, const char* title, const IVec* v);

}  // extern "C"
