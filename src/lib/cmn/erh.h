// Error context and reporting.
//
// Every failing function marks why in the process's ErhPtd (registry slot 3): code
// (1000 and above, a catalogue message of set 12), level, system errno and text, and the
// source place. Callers clear, promote or report it. Reports leave through exactly one
// of two replaceable hooks: the report hook (a finished message with header) and the
// console hook (plain text). The first mark wins until the error is cleared.
#pragma once

#include <stdint.h>
#include <time.h>

struct StrMsg;

extern "C" {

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

ErhPtd* ErhGetPtd(void);
void ErhPtdAtInit(void* block);
void ErhInit(int reportLevel);
void ErhExit(void);
void ErhMarkM(int code, int sysErrno, const char* function, int level, const char* rcsId, int line);
void ErhPromoteErrorM(int code, const char* rcsId, int line);
void ErhClearErrorM(const char* rcsId, int line);
void ErhReportM(const char* function, const char* rcsId, int line);
void ErhFullReportM(const char* function, int level, const char* text, const char* rcsId,
                    int line);
int ErhPackM(const char* function, const char* rcsId, int line);
void ErhFullReportPackedM(const char* function, int level, const char* packed, const char* rcsId,
                          int line);
void ErhAssertM(const char* function, int condition, const char* rcsId, int line);
void ErhAssertPackedM(const char* function, int condition, const char* rcsId, int line);
int ErhToConsole(const char* text);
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
int ErhLevelToDbgLevel(int level);
const char* ErhSysErrnoToText(int sysErrno);
const char* ErhErrnoToText(void);
// `output` holds 4096 bytes.
char* ErhAddHeader(char* output, const char* text, int level, time_t when);
char* ErhAddHeaderPack(char* output, const char* text, int level, time_t when);
int ErhPackMsg(void);
int ErhPackMsgL(struct StrMsg* msg);
int ErhUnpackMsg(void);
int ErhUnpackMsgL(struct StrMsg* msg);
char* ErhFormatCmnInitFailure(void);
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
#define ERH_ASSERT(function, condition) ErhAssertM((function), (condition) ? 1 : 0, rcsId, __LINE__)
