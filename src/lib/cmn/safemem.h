// Checked memory allocation. Every heap block of the system is taken and given back
// here. A failed safe_malloc/safe_realloc marks error 1024, writes the debug log and calls
// a replaceable failure hook whose default reports and exits with status 3, so callers
// need no out-of-memory path; safe_calloc returns null instead. Blocks come from the
// process heap: free() and safe_free() are interchangeable.
#pragma once

#include <stddef.h>

extern "C" {

typedef void (*SafeMemHook)(void);

void* safe_malloc(size_t size, const char* rcsId, int line);
void* safe_realloc(void* block, size_t size, const char* rcsId, int line);
void* safe_calloc(size_t count, size_t size, const char* rcsId, int line);
void safe_free(void* block, const char* rcsId, int line);
// Installs both failure hooks; a null argument installs the default.
void SafeMemHooks(SafeMemHook mallocHook, SafeMemHook reallocHook);
void SafeMemMallocHook(void);
void SafeMemReallocHook(void);

}  // extern "C"

#define SAFE_MALLOC(size) safe_malloc((size), rcsId, __LINE__)
#define SAFE_REALLOC(block, size) safe_realloc((block), (size), rcsId, __LINE__)
#define SAFE_CALLOC(count, size) safe_calloc((count), (size), rcsId, __LINE__)
#define SAFE_FREE(block) safe_free((block), rcsId, __LINE__)
