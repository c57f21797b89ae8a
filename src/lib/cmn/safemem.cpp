// Checked memory allocation (see safemem.h). Each call traces its caller's source place
// at its own level (501 malloc, 502 realloc, 503 free, 504 calloc). A failure marks
// error 1024 with the caller's place, writes a debug-log entry and, for malloc and
// realloc, calls the failure hook; the default hooks report and exit with status 3.
#include "cmn/safemem.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/dbglog.h"
#include "cmn/erh.h"
#include "cmn/str.h"

CMN_SOURCE_ID("lib/cmn/safemem.cpp");

namespace {

enum { kLevelMalloc = 501, kLevelRealloc = 502, kLevelFree = 503, kLevelCalloc = 504 };

SafeMemHook mallocFailureHook = SafeMemMallocHook;
SafeMemHook reallocFailureHook = SafeMemReallocHook;

// Marks error 1024; true when this mark took (an earlier mark wins and keeps its place).
bool MarkNoMemory(int err, const char* function) {
  const bool wasClear = ErhErrno() == 0;
  ErhMarkM(ERH_NO_MEMORY, err, function, ERH_LEVEL_CRITICAL, rcsId, __LINE__);
  return wasClear;
}

// Overwrites the place that the mark stored with the caller's place.
void StoreCallerPlace(char* file, int32_t* line, const char* callerId, int callerLine,
                      const char* reportFunction) {
  ErhPtd* const erh = ErhGetPtd();
  if (!erh) return;
  strncpy(file, StrOrEmpty(callerId), 255);
  file[255] = '\0';
  *line = callerLine;
  strncpy(erh->reportFunction, reportFunction, sizeof erh->reportFunction - 1);
  erh->reportFunction[sizeof erh->reportFunction - 1] = '\0';
}

}  // namespace

extern "C" {

void* safe_malloc(size_t size, const char* callerId, int line) {
  if (cmnDbgActive) DbgMessageM(callerId, line, kLevelMalloc, nullptr);
  void* const block = malloc(size);
  if (!block) {
    const int err = errno;
    DBG_PLAIN(-2, "MALLOC failed Size=%zu\n", size);
    ErhPtd* const erh = MarkNoMemory(err, "safe_malloc") ? ErhGetPtd() : nullptr;
    if (erh) StoreCallerPlace(erh->markFile, &erh->markLine, callerId, line, "MALLOC CALL");
    DbgLogFull(rcsId, __LINE__, CmnGetProgname(), getpid(), 0, nullptr,
               "MALLOC failed Size=%zu, errcode=%d", size, err);
    if (mallocFailureHook) mallocFailureHook();
    return nullptr;
  }
  DBG_PLAIN(kLevelMalloc, "MALLOC Size=%zu  Address=%p\n", size, block);
  return block;
}

void* safe_realloc(void* block, size_t size, const char* callerId, int line) {
  if (cmnDbgActive) DbgMessageM(callerId, line, kLevelRealloc, nullptr);
  if (size == 0) {
    DBG_PLAIN(kLevelRealloc, "REALLOC as FREE\n");
    safe_free(block, callerId, line);
    return nullptr;
  }
  if (!block) {
    DBG_PLAIN(kLevelRealloc, "REALLOC as MALLOC\n");
    return safe_malloc(size, callerId, line);
  }
  // The old address is only printed after realloc, never dereferenced; g++ 12 warns
  // about any later use of the pointer value (clang has no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
  void* const moved = realloc(block, size);
  if (!moved) {
    const int err = errno;
    ErhPtd* const erh = MarkNoMemory(err, "safe_realloc") ? ErhGetPtd() : nullptr;
    if (erh) StoreCallerPlace(erh->reportFile, &erh->reportLine, callerId, line, "REALLOC CALL");
    DbgLogFull(rcsId, __LINE__, CmnGetProgname(), getpid(), 0, nullptr,
               "REALLOC failed Size=%zu, errcode=%d", size, err);
    if (reallocFailureHook) reallocFailureHook();
    return nullptr;
  }
  DBG_PLAIN(kLevelRealloc, "REALLOC Size=%zu  OldAddress=%p  Address=%p\n", size, block, moved);
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  return moved;
}

void* safe_calloc(size_t count, size_t size, const char* callerId, int line) {
  if (cmnDbgActive) DbgMessageM(callerId, line, kLevelCalloc, nullptr);
  void* const block = calloc(count, size);
  if (!block) {
    const int err = errno;
    DBG_PLAIN(kLevelCalloc, "CALLOC failed nelem=%zu elsize=%zu\n", count, size);
    ErhPtd* const erh = MarkNoMemory(err, "safe_calloc") ? ErhGetPtd() : nullptr;
    if (erh) StoreCallerPlace(erh->markFile, &erh->markLine, callerId, line, "CALLOC CALL");
    DbgLogFull(rcsId, __LINE__, CmnGetProgname(), getpid(), 0, nullptr,
               "CALLOC failed nelem=%zu elsize=%zu, errcode=%d", count, size, err);
    return nullptr;
  }
  DBG_PLAIN(kLevelCalloc, "CALLOC nelem=%zu elsize=%zu  Address=%p\n", count, size, block);
  return block;
}

void safe_free(void* block, const char* callerId, int line) {
  if (!block) {
    if (cmnDbgActive) DbgMessageM(callerId, line, kLevelFree, "NULL pointer in FREE");
    return;
  }
  if (cmnDbgActive) DbgMessageM(callerId, line, kLevelFree, nullptr);
  DBG_PLAIN(kLevelFree, "FREE  Address=%p\n", block);
  free(block);
}

void SafeMemHooks(SafeMemHook mallocHook, SafeMemHook reallocHook) {
  mallocFailureHook = mallocHook ? mallocHook : SafeMemMallocHook;
  reallocFailureHook = reallocHook ? reallocHook : SafeMemReallocHook;
}

void SafeMemMallocHook(void) {
  ErhReportM("MALLOC CALL", rcsId, __LINE__);
  exit(3);
}

void SafeMemReallocHook(void) {
  ErhReportM("REALLOC CALL", rcsId, __LINE__);
  exit(3);
}

}  // extern "C"
