// Error context and reporting.
//
// Every failing function marks why in the process's ErhPtd (registry slot 3): code
// (1000 and above, a catalogue message of set 12), level, system errno and text, and the
// source place. Callers clear, promote or report it. Reports leave through exactly one
// of two replaceable hooks: the report hook (a finished message with header) and the
// console hook (plain text). The first mark wins until the error is cleared.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

struct StrMsg;

extern "C" {

// A report or console hook: takes one NUL-terminated text; the result is not read.
typedef int (*ErhHook)(const char* text);

typedef struct ErhHooks {
  ErhHook reportHook;
  ErhHook consoleHook;
} ErhHooks;

typedef struct ErhPtd {
  ErhHook reportHook;
  ErhHook consoleHook;
  int32_t errorCode;
  int32_t errorLevel;
  int32_t sysErrno;
  char sysErrorText[256];
  int32_t markTime;
  int32_t markLine;
  char markFunction[256];
  char markFile[256];
  int32_t reportLine;
  char reportFunction[256];
  char reportFile[256];
  char errorInfo[1024];
  int32_t reportLevel;
  int32_t initialised;
  char errnoTextBuffer[256];
  char errorTextBuffer[4096];
  char lastPackedHeader[4096];
  int32_t inReport;
  int32_t inPackedReport;
} ErhPtd;

// An error state as it travels to a peer: four text-message fields in this order, written
// by ErhPackMsgL with ERH_PACKED_ERROR_FORMAT and read back by ErhUnpackMsgL.
typedef struct ErhPackedError {
  int32_t code;              // 0: no error marked
  int32_t level;             // the report level of the mark
  const char* function;      // the function named at the mark ("" without an error)
  const char* sysErrorText;  // the system-error text ("" without an error)
} ErhPackedError;
#define ERH_PACKED_ERROR_FORMAT "%d%d%s%s"

// Error codes with a fixed meaning in the library.
enum {
  ERH_BAD_NUMBER = 1001,
  ERH_INTERNAL = 1007,
  ERH_OPEN_FAILED = 1012,
  ERH_NO_MEMORY = 1024,
  ERH_SYSTEM = 1026,
  ERH_NO_HOMEDIR = 1040,
  ERH_NO_CATALOG = 1041,
  ERH_NO_BRANDLIB = 1042,
  ERH_BAD_ITEM_NAME = 1620,
  ERH_NO_CELL_SERVER = 2001,
};

// Report levels.
enum {
  ERH_LEVEL_UNFILTERED = -1,
  ERH_LEVEL_WARNING = 0,
  ERH_LEVEL_MINOR = 1,
  ERH_LEVEL_MAJOR = 2,
  ERH_LEVEL_CRITICAL = 3,
  ERH_LEVEL_NORMAL = 4,
};

// The process's error state, created on first use with the default hooks.
ErhPtd* ErhGetPtd(void);
void ErhPtdAtInit(void* block);
void ErhInit(int reportLevel);
void ErhExit(void);
void ErhMarkM(int code, int sysErrno, const char* function, int level, const char* rcsId, int line);
void ErhPromoteErrorM(int code, const char* rcsId, int line);
void ErhClearErrorM(const char* rcsId, int line);
void ErhReportM(const char* function, const char* rcsId, int line);
void ErhFullReportM(const char* function, int level, const char* text, const char* rcsId, int line);
// As ErhReportM with a packed header; the reported code, or 0 when nothing is marked.
int ErhPackM(const char* function, const char* rcsId, int line);
void ErhFullReportPackedM(const char* function, int level, const char* packed, const char* rcsId,
                          int line);
// A zero condition marks 1007, reports catalogue message 12/5 at level 3 and aborts.
void ErhAssertM(const char* function, int condition, const char* rcsId, int line);
void ErhAssertPackedM(const char* function, int condition, const char* rcsId, int line);
int ErhToConsole(const char* text);
// Installs the hooks (null installs the default); the previous pair goes to `previous`
// (may be null), which is returned.
ErhHooks* ErhSetHooks(ErhHooks* previous, ErhHook reportHook, ErhHook consoleHook);
int ErhReportHook(const char* text);
int ErhConsoleHook(const char* text);
// The state from errorCode on.
int32_t* ErhStatus(void);
int ErhErrno(void);
int ErhErrnoLevel(void);
int ErhSysErrno(void);
const char* ErhSysErrorStr(void);
void ErhSetSysErrorStr(const char* text);
void ErhSetErrorInfo(const char* text);
const char* ErhGetErrorInfo(void);
void ErhSetReportLevel(int level);
int ErhReportLevel(void);
// The trace level of an error event: the report level plus 2.
int ErhLevelToDbgLevel(int level);
const char* ErhSysErrnoToText(int sysErrno);
const char* ErhErrnoToText(void);
// Report header (catalogue message 12/1). `output` holds 4096 bytes; it may be the text.
char* ErhAddHeader(char* output, const char* text, int level, time_t when);
char* ErhAddHeaderPack(char* output, const char* text, int level, time_t when);
// Appends code, level, mark function and system text ("%d%d%s%s") and clears a marked
// error; 0, or -1 (error kept) when the append fails.
int ErhPackMsg(void);
int ErhPackMsgL(struct StrMsg* msg);
// Reads those four fields from a peer's message and marks the error locally; the code
// (0 = none), or -1 when four well-formed fields are not there.
int ErhUnpackMsg(void);
int ErhUnpackMsgL(struct StrMsg* msg);
// "Non-recoverable error:..." as a new heap text (safe_free).
char* ErhFormatCmnInitFailure(void);
// "[errno] system text", cut to `size`; nothing when size is below 15.
void KZ2_SysErrnoToString(int sysErrno, char* output, size_t size);

}  // extern "C"

#define ERH_MARK(code, sysErrno, function, level) \
  ErhMarkM((code), (sysErrno), (function), (level), rcsId, __LINE__)
#define ERH_PROMOTE(code) ErhPromoteErrorM((code), rcsId, __LINE__)
#define ERH_CLEAR() ErhClearErrorM(rcsId, __LINE__)
#define ERH_REPORT(function) ErhReportM((function), rcsId, __LINE__)
#define ERH_FULL_REPORT(function, level, text) \
  ErhFullReportM((function), (level), (text), rcsId, __LINE__)
#define ERH_FULL_REPORT_PACKED(function, level, packed) \
  ErhFullReportPackedM((function), (level), (packed), rcsId, __LINE__)
#define ERH_PACK(function) ErhPackM((function), rcsId, __LINE__)
#define ERH_ASSERT(function, condition) ErhAssertM((function), (condition) ? 1 : 0, rcsId, __LINE__)
#define ERH_ASSERT_PACKED(function, condition) \
  ErhAssertPackedM((function), (condition) ? 1 : 0, rcsId, __LINE__)
