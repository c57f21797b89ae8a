// Debug tracing: range-filtered per-process trace files, function entry/exit frames,
// timers and hex dumps. Level -2 events also reach the shared debug log (dbglog.h).
//
// Tracing that is off costs one test: use the DBG_* macros, which test the process-wide
// flag cmnDbgActive before evaluating any argument (level -2 lines always pass, since
// they go to the debug log even without a trace file).
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

extern "C" {

enum { DBG_MAX_RANGES = 20, DBG_STACK_FRAMES = 99 };

// A range text ("-debug" option, KZ2DBG, CmnSetLevels): tokens separated by blank, tab or
// comma; n or a-b select levels, n <= 0 sets flag bit -n, and "ID:", "SESSION:", "C[:kB]",
// "T:mode" and "U[:n]" set the debug id, session id, circular size, time mode and bit 1.
typedef char DbgRanges;

typedef struct DbgStream {
  FILE* traceFile;  // open trace file, stderr, or null when tracing is off
  uint32_t flags;   // bit n set by a range token of -n; "U" sets bit 1
  int32_t noLevelPrefix;
  int32_t timeMode;                   // 0 none, 1 seconds, 1000 milliseconds
  int64_t wrapSize;                   // circular trace size in bytes; 0 grows freely
  int32_t ranges[DBG_MAX_RANGES][2];  // {low, high}; a low of -1 ends the list
  char traceFilePath[1024];
  char rangesText[1024];
  char postfix[256];
  char select[256];
  char debugId[256];
  char sessionId[256];
} DbgStream;

typedef struct DbgStack {
  int32_t depth;  // keeps counting above DBG_STACK_FRAMES; deeper frames are not stored
  const char* function[DBG_STACK_FRAMES];
  char args[DBG_STACK_FRAMES][256];
} DbgStack;

typedef struct DbgTimer {
  clock_t startClock;
  struct timeval startTime;
  struct timezone startZone;
} DbgTimer;

typedef struct DbgAccuTimer {
  clock_t startClock;
  struct timeval startTime;
  struct timezone startZone;
  uint32_t count;
  double totalMicros;
} DbgAccuTimer;

// Set while a trace file is open; the macros below test only this.
extern int cmnDbgActive;

void DbgInitEx(const char* postfix, const char* ranges, const char* select, const char* progName,
               int threadId);
void DbgInit(const char* postfix, const char* ranges, const char* select);
int DbgIsInitialized(void);
// Re-parses a range text into the existing stream (CmnSetLevels).
void DbgInitializeRanges(const char* ranges);
int DbgPlain(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int DbgPlainVA(int level, const char* format, va_list args);
// A header line naming the source place; a null or empty tag writes the header alone.
void DbgMessageM(const char* rcsId, int line, int level, const char* tag);
void DbgFcnInEx(const char* rcsId, int line, const char* function, int level, const char* argFormat,
                ...) __attribute__((format(printf, 5, 6)));
void DbgFcnOutEx(const char* rcsId, int line, const char* function, int level,
                 const char* resultFormat, ...) __attribute__((format(printf, 5, 6)));
void DbgDumpStack(int level);
const char* DbgGetParmsFromStack(void);
void DbgDumpMem(int level, const void* address, long length);
void DbgDumpMessage(const char* title, const char* message);
int DbgMatch(int level);
FILE* DbgGetFd(void);
const char* DbgGetRanges(void);
const char* DbgGetPostfix(void);
const char* DbgGetSelect(void);
const char* DbgGetDbgID(void);
const char* DbgGetDbgSessID(void);
void DbgSetDbgSessID(const char* sessionId);
void DbgTimerStart(int level, DbgTimer* timer);
void DbgTimerStop(int level, DbgTimer* timer, const char* name);
void AccuTimerStart(DbgAccuTimer* timer);
void AccuTimerStop(DbgAccuTimer* timer);
void PrintTimer(int level, const DbgAccuTimer* timer, const char* name);
void DbgEndTrace(void);
void DbgExit(void);
void DbgWaitForDebuggerAttach(void);
void DbgStreamAtFork(void* block);
// Reduces a "$Header: ... $" version string to "path version" (per-process buffer).
const char* Get_FILE_from_rcsId(const char* rcsId);

// Formatting guarded against a crash inside the formatter. DbgVsnprintf writes at most
// `max` + 1 bytes (the text and its NUL): the buffer must hold max + 1 bytes. DbgVsprintf
// has no bound and is kept for outside callers only; use DbgVsnprintf.
int DbgVfprintf(FILE* stream, const char* format, va_list args);
int DbgVsprintf(char* buffer, const char* format, va_list args);
int DbgVsnprintf(char* buffer, size_t max, const char* format, va_list args);

}  // extern "C"

#define DBG_ON(level) ((level) == -2 || cmnDbgActive)
#define DBG_PLAIN(level, ...)                          \
  do {                                                 \
    if (DBG_ON(level)) DbgPlain((level), __VA_ARGS__); \
  } while (0)
#define DBG_MSG(level, tag)                                          \
  do {                                                               \
    if (DBG_ON(level)) DbgMessageM(rcsId, __LINE__, (level), (tag)); \
  } while (0)
#define DBG_FCN_IN(function, level, ...)                                             \
  do {                                                                               \
    if (cmnDbgActive) DbgFcnInEx(rcsId, __LINE__, (function), (level), __VA_ARGS__); \
  } while (0)
#define DBG_FCN_OUT(function, level, ...)                                             \
  do {                                                                                \
    if (cmnDbgActive) DbgFcnOutEx(rcsId, __LINE__, (function), (level), __VA_ARGS__); \
  } while (0)
