// Error context and reporting (see erh.h). The process's ErhPtd (registry slot 3, static
// storage) holds the marked error, the report threshold, the two hooks and the result
// buffers of the text functions. Every library and agent function marks here; reports
// leave only through the hooks, and only after ErhInit.
//
// Catalogue texts come from an installed file, so they are never used as printf formats:
// FormatCatalogText substitutes the (already printed) argument texts itself, and the
// packer reads arguments by the program's own table (cat/nlscat.h). Without a catalogue,
// reports keep their frame (header, level names) and show each message as its code.
#include "cmn/erh.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "cmn/cat/msgids.h"
#include "cmn/cat/nlscat.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/ctxreg.h"
#include "cmn/dbg.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"

CMN_SOURCE_ID("lib/cmn/erh.cpp");

namespace {

enum {
  kLiteralLevelBase = 2000,
  kTextSize = 4096,
};

ErhPtd erhPtdStorage;
bool exitRegistered = false;

const CmnContextDescriptor erhPtdDescriptor = {
    "ErhPtd", &erhPtdStorage, sizeof(ErhPtd), ErhPtdAtInit, nullptr, nullptr,
};

// Copies at most size - 1 bytes of src (null counts as "") and always ends with a NUL.
void CopyBounded(char* dst, size_t size, const char* src) {
  if (size == 0) return;
  const char* const s = StrOrEmpty(src);
  const size_t n = strnlen(s, size - 1);
  memmove(dst, s, n);
  dst[n] = '\0';
}

int32_t Now() { return static_cast<int32_t>(time(nullptr)); }

const char* SysErrPrefix(const ErhPtd* erh) { return erh->sysErrno ? "  SystemErr: " : ""; }
const char* SysErrText(const ErhPtd* erh) { return erh->sysErrno ? erh->sysErrorText : ""; }

// Fills `out` (size bytes) from a catalogue text, putting in place of each conversion
// the text of the argument it names (an empty text when there is none). Conversions are
// those of the catalogue's format grammar (NlsScanFormat), so this agrees with the
// packer and the receiver; flags, width and precision are not applied, "%%" gives one
// percent sign. The result is cut to size - 1.
char* FormatCatalogText(char* out, size_t size, const char* format, const char* const* args,
                        int nargs) {
  if (size == 0) return out;
  const char* const text = StrOrEmpty(format);
  size_t used = 0;
  auto put = [&](const char* piece, size_t n) {
    const size_t room = size - 1 - used;
    if (n > room) n = room;
    memcpy(out + used, piece, n);
    used += n;
  };
  NlsFormatScan scan;
  const int count = NlsScanFormat(text, &scan);
  const size_t length = strlen(text);
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    const NlsConversion& c = scan.conv[i];
    const size_t offset = static_cast<size_t>(c.offset);
    if (c.offset < 0 || c.span < 1 || offset < at || offset >= length) continue;
    put(text + at, offset - at);
    if (c.kind == NLS_CONV_PERCENT) {
      put("%", 1);
    } else if (c.kind == NLS_CONV_ARG && c.index >= 0 && c.index < nargs) {
      const char* const arg = StrOrNullText(args[c.index]);
      put(arg, strlen(arg));
    }
    at = std::min(length, offset + static_cast<size_t>(c.span));
  }
  put(text + at, length - at);
  out[used] = '\0';
  return out;
}

// The catalogue text of set 12, number `number`, formatted with the arguments. Without
// the catalogue's text, the report's own frame texts are the program's and any other
// message is shown as its code (NlsGetShownFormat).
char* FormatLibraryMessage(char* out, size_t size, int number, const char* const* args, int nargs) {
  char format[kTextSize];
  NlsGetShownFormat(NLS_SET_LIBRARY, number, format, sizeof format);
  return FormatCatalogText(out, size, format, args, nargs);
}

// A header line for the caller's place, at the trace level of the error event.
void TraceHeader(const char* callerId, int line, int dbgLevel) {
  if (DBG_ON(dbgLevel)) DbgMessageM(callerId, line, dbgLevel, nullptr);
}

// The report path shared by the plain and the packed operations. An empty text stands
// for the marked error. A hook that reports again from inside a report aborts. True when
// a header was built and passed to the hook.
bool ErhReportFunctionEx(const char* function, const char* text, int level, bool packed) {
  ErhPtd* erh = ErhGetPtd();
  if (!erh->initialised) return false;
  int32_t ErhPtd::*const guard = packed ? &ErhPtd::inPackedReport : &ErhPtd::inReport;
  if (erh->*guard) {
    DBG_PLAIN(90, "Report hook called recursively!!!! Calling abort()!");
    abort();
  }
  erh->*guard = 1;
  CopyBounded(erh->reportFunction, sizeof erh->reportFunction, function);

  char textCopy[kTextSize];
  if (!StrIsNullOrEmpty(text)) {
    CopyBounded(textCopy, sizeof textCopy, text);
    erh->errorLevel = level;
  } else if (erh->errorCode == 0) {
    erh->*guard = 0;
    return false;
  } else {
    CopyBounded(textCopy, sizeof textCopy, ErhErrnoToText());
    level = erh->errorLevel;
  }

  ErhHook const hook = erh->reportHook ? erh->reportHook : ErhReportHook;
  bool withHeader = false;
  if (level == ERH_LEVEL_UNFILTERED) {
    hook(textCopy);
  } else if (level >= erh->reportLevel) {
    withHeader = true;
    char header[kTextSize];
    if (packed) {
      ErhAddHeaderPack(header, textCopy, level, static_cast<time_t>(erh->markTime));
    } else {
      ErhAddHeader(header, textCopy, level, static_cast<time_t>(erh->markTime));
    }
    hook(header);
  }
  // The hook may have freed and re-created the state.
  erh = ErhGetPtd();
  erh->*guard = 0;
  return withHeader;
}

void ReportMarked(const char* function, const char* callerId, int line, bool packed) {
  ErhPtd* const erh = ErhGetPtd();
  CopyBounded(erh->reportFile, sizeof erh->reportFile, Get_FILE_from_rcsId(callerId));
  erh->reportLine = line;
  ErhReportFunctionEx(function, nullptr, 0, packed);
  const int dbgLevel = ErhLevelToDbgLevel(erh->errorLevel);
  if (DBG_ON(dbgLevel)) {
    DbgPlain(dbgLevel,
             "[REPORT %d] in %s\n    Marked: (\"%s\":Line:%d in '%s')\n    Code is:%d%s%s\n\n",
             erh->errorLevel, StrOrNullText(function), erh->markFile, erh->markLine,
             erh->markFunction, erh->errorCode, SysErrPrefix(erh), SysErrText(erh));
  }
}

void FullReport(const char* function, int level, const char* text, const char* callerId, int line,
                bool packed) {
  ErhPtd* const erh = ErhGetPtd();
  CopyBounded(erh->reportFile, sizeof erh->reportFile, Get_FILE_from_rcsId(callerId));
  erh->reportLine = line;
  erh->markTime = Now();
  const bool withHeader = ErhReportFunctionEx(function, text, level, packed);
  if (level == ERH_LEVEL_UNFILTERED) return;
  const int dbgLevel = ErhLevelToDbgLevel(level);
  if (!DBG_ON(dbgLevel) || !DbgMatch(dbgLevel)) return;
  const char* shown = StrOrNullText(text);
  char* formatted = nullptr;
  if (packed && withHeader) {
    char copy[sizeof erh->lastPackedHeader];
    CopyBounded(copy, sizeof copy, erh->lastPackedHeader);
    formatted = NlsFormatPackedMessage(copy);
    if (formatted) shown = formatted;
  }
  DbgPlain(dbgLevel,
           "[REPORT %d] in %s\n    Marked: (\"%s\":Line:%d in '%s')\n    Code is:%d%s%s\n%s\n\n",
           level, StrOrNullText(function), erh->markFile, erh->markLine, erh->markFunction,
           erh->errorCode, SysErrPrefix(erh), SysErrText(erh), shown);
  if (formatted) SAFE_FREE(formatted);
}

[[noreturn]] void FailAssertion(const char* function, const char* callerId, int line, bool packed) {
  ErhPtd* const erh = ErhGetPtd();
  const char* const place = Get_FILE_from_rcsId(callerId);
  DBG_PLAIN(-2, "ErhAssert in %s [\"%s\":%d]\n", StrOrNullText(function), StrOrNullText(place),
            line);
  if (erh->errorCode == 0) {
    CopyBounded(erh->markFile, sizeof erh->markFile, place);
    erh->markLine = line;
    CopyBounded(erh->markFunction, sizeof erh->markFunction, function);
  }
  CopyBounded(erh->reportFile, sizeof erh->reportFile, place);
  erh->reportLine = line;
  erh->errorCode = ERH_INTERNAL;
  erh->errorLevel = ERH_LEVEL_CRITICAL;
  erh->markTime = Now();

  if (packed) {
    FullReport(function, ERH_LEVEL_CRITICAL,
               NlsPackId(kMsgLibAssertion, StrOrEmpty(callerId), line), callerId, line, true);
  } else {
    char lineText[16];
    snprintf(lineText, sizeof lineText, "%d", line);
    const char* const args[] = {StrOrEmpty(callerId), lineText};
    char text[kTextSize];
    FormatLibraryMessage(text, sizeof text, kMsgLibAssertion.number, args, 2);
    FullReport(function, ERH_LEVEL_CRITICAL, text, callerId, line, false);
  }
  fflush(nullptr);
  abort();
}

// Strict decimal 32-bit number (leading blanks allowed, nothing after the digits).
bool ParseInt32(const char* text, int32_t* value) {
  if (!text) return false;
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

}  // namespace

extern "C" {

void ErhPtdAtInit(void* block) {
  ErhPtd* const erh = static_cast<ErhPtd*>(block);
  erh->reportHook = ErhReportHook;
  erh->consoleHook = ErhConsoleHook;
}

ErhPtd* ErhGetPtd(void) {
  return static_cast<ErhPtd*>(CmnCreateContextEx(&erhPtdDescriptor, CMN_CTX_ERH));
}

void ErhInit(int reportLevel) {
  ErhPtd* const erh = ErhGetPtd();
  if (erh->initialised) return;
  erh->errorCode = 0;
  erh->sysErrno = 0;
  erh->markLine = 0;
  erh->reportLine = 0;
  erh->sysErrorText[0] = '\0';
  erh->markFunction[0] = '\0';
  erh->markFile[0] = '\0';
  erh->reportFunction[0] = '\0';
  erh->reportFile[0] = '\0';
  erh->errorInfo[0] = '\0';
  erh->errnoTextBuffer[0] = '\0';
  erh->errorTextBuffer[0] = '\0';
  erh->lastPackedHeader[0] = '\0';
  erh->reportLevel = reportLevel;
  erh->initialised = 1;
  // Once per process: ErhExit tolerates running after a re-initialisation.
  if (!exitRegistered) {
    exitRegistered = true;
    CmnSetAtAxit(ErhExit);
  }
}

void ErhExit(void) { CmnFreeContextEx(pcmnMasterContext, CMN_CTX_ERH); }

int ErhLevelToDbgLevel(int level) { return level > INT_MAX - 2 ? INT_MAX : level + 2; }

void ErhMarkM(int code, int sysErrno, const char* function, int level, const char* callerId,
              int line) {
  ErhPtd* const erh = ErhGetPtd();
  const char* const place = Get_FILE_from_rcsId(callerId);
  if (erh->errorCode != 0) {
    DBG_PLAIN(-1,
              "ErhMark twice: in [%s:%d], function %s, errcode=%d\n"
              "Already marked in [%s:%d], function %s, errcode=%d\n",
              StrOrNullText(place), line, StrOrNullText(function), code, erh->markFile,
              erh->markLine, erh->markFunction, erh->errorCode);
    return;
  }
  CopyBounded(erh->markFile, sizeof erh->markFile, place);
  erh->markLine = line;
  CopyBounded(erh->markFunction, sizeof erh->markFunction, function);
  erh->errorCode = code;
  erh->errorLevel = level;
  erh->sysErrno = sysErrno;
  if (sysErrno != 0) {
    KZ2_SysErrnoToString(sysErrno, erh->sysErrorText, sizeof erh->sysErrorText);
  } else {
    erh->sysErrorText[0] = '\0';
  }
  erh->markTime = Now();
  const int dbgLevel = ErhLevelToDbgLevel(level);
  TraceHeader(callerId, line, dbgLevel);
  DBG_PLAIN(dbgLevel, "[MARK %d] in %s\n    Code is:%d%s%s\n", level, StrOrNullText(function), code,
            SysErrPrefix(erh), SysErrText(erh));
}

void ErhPromoteErrorM(int code, const char* callerId, int line) {
  ErhPtd* const erh = ErhGetPtd();
  const char* const place = Get_FILE_from_rcsId(callerId);
  if (erh->errorCode == 0) {
    if (erh->markFile[0] == '\0') {
      DBG_PLAIN(-1, "ErhPromoteError and no ErhMark: in [%s:%d], errcode=%d\n",
                StrOrNullText(place), line, code);
    } else {
      DBG_PLAIN(-1,
                "ErhPromoteError and no ErhMark: in [%s:%d], errcode=%d\n"
                "  Possibly marked without error in [%s:%d], function %s\n",
                StrOrNullText(place), line, code, erh->markFile, erh->markLine, erh->markFunction);
    }
  }
  CopyBounded(erh->reportFile, sizeof erh->reportFile, place);
  erh->reportLine = line;
  erh->errorCode = code;
  const int dbgLevel = ErhLevelToDbgLevel(erh->errorLevel);
  TraceHeader(callerId, line, dbgLevel);
  DBG_PLAIN(dbgLevel, "[PROMOTE %d]\n    Marked: (\"%s\":%d)\n    Code is:%d%s%s\n",
            erh->errorLevel, erh->markFile, erh->markLine, code, SysErrPrefix(erh),
            SysErrText(erh));
}

void ErhClearErrorM(const char* callerId, int line) {
  ErhPtd* const erh = ErhGetPtd();
  const int dbgLevel = ErhLevelToDbgLevel(erh->errorLevel);
  TraceHeader(callerId, line, dbgLevel);
  DBG_PLAIN(dbgLevel, "[CLEAR %d]\n    Marked: (\"%s\":%d)\n    Code is:%d%s%s\n", erh->errorLevel,
            erh->markFile, erh->markLine, erh->errorCode, SysErrPrefix(erh), SysErrText(erh));
  erh->errorCode = 0;
  erh->sysErrno = 0;
  erh->markLine = 0;
  erh->reportLine = 0;
  erh->sysErrorText[0] = '\0';
  erh->markFile[0] = '\0';
  erh->markFunction[0] = '\0';
  erh->reportFile[0] = '\0';
  erh->reportFunction[0] = '\0';
  erh->errorInfo[0] = '\0';
}

void ErhReportM(const char* function, const char* callerId, int line) {
  if (ErhGetPtd()->errorCode == 0) return;
  ReportMarked(function, callerId, line, false);
}

int ErhPackM(const char* function, const char* callerId, int line) {
  const int code = ErhGetPtd()->errorCode;
  if (code == 0) return 0;
  ReportMarked(function, callerId, line, true);
  return code;
}

void ErhFullReportM(const char* function, int level, const char* text, const char* callerId,
                    int line) {
  FullReport(function, level, text, callerId, line, false);
}

void ErhFullReportPackedM(const char* function, int level, const char* packed, const char* callerId,
                          int line) {
  FullReport(function, level, packed, callerId, line, true);
}

void ErhAssertM(const char* function, int condition, const char* callerId, int line) {
  if (!condition) FailAssertion(function, callerId, line, false);
}

void ErhAssertPackedM(const char* function, int condition, const char* callerId, int line) {
  if (!condition) FailAssertion(function, callerId, line, true);
}

int ErhToConsole(const char* text) {
  ErhPtd* const erh = ErhGetPtd();
  ErhHook const hook = erh->consoleHook ? erh->consoleHook : ErhConsoleHook;
  return hook(StrOrEmpty(text));
}

ErhHooks* ErhSetHooks(ErhHooks* previous, ErhHook reportHook, ErhHook consoleHook) {
  ErhPtd* const erh = ErhGetPtd();
  if (previous) {
    previous->reportHook = erh->reportHook;
    previous->consoleHook = erh->consoleHook;
  }
  erh->reportHook = reportHook ? reportHook : ErhReportHook;
  erh->consoleHook = consoleHook ? consoleHook : ErhConsoleHook;
  return previous;
}

int ErhReportHook(const char* text) {
  const char* const args[] = {StrOrEmpty(text)};
  char out[2 * kTextSize];
  FormatLibraryMessage(out, sizeof out, kMsgLibReport.number, args, 1);
  fputs(out, stderr);
  fflush(stderr);
  return 0;
}

int ErhConsoleHook(const char* text) {
  const char* const args[] = {StrOrEmpty(text)};
  char out[2 * kTextSize];
  FormatLibraryMessage(out, sizeof out, kMsgLibConsole.number, args, 1);
  fputs(out, stderr);
  fflush(stderr);
  return 0;
}

int32_t* ErhStatus(void) { return &ErhGetPtd()->errorCode; }
int ErhErrno(void) { return ErhGetPtd()->errorCode; }
int ErhErrnoLevel(void) { return ErhGetPtd()->errorLevel; }
int ErhSysErrno(void) { return ErhGetPtd()->sysErrno; }
const char* ErhSysErrorStr(void) { return ErhGetPtd()->sysErrorText; }

void ErhSetSysErrorStr(const char* text) {
  ErhPtd* const erh = ErhGetPtd();
  CopyBounded(erh->sysErrorText, sizeof erh->sysErrorText, text);
}

void ErhSetErrorInfo(const char* text) {
  ErhPtd* const erh = ErhGetPtd();
  CopyBounded(erh->errorInfo, sizeof erh->errorInfo, text);
}

const char* ErhGetErrorInfo(void) { return ErhGetPtd()->errorInfo; }
void ErhSetReportLevel(int level) { ErhGetPtd()->reportLevel = level; }
int ErhReportLevel(void) { return ErhGetPtd()->reportLevel; }

const char* ErhSysErrnoToText(int sysErrno) {
  ErhPtd* const erh = ErhGetPtd();
  KZ2_SysErrnoToString(sysErrno, erh->errnoTextBuffer, sizeof erh->errnoTextBuffer);
  return erh->errnoTextBuffer;
}

const char* ErhErrnoToText(void) {
  ErhPtd* const erh = ErhGetPtd();
  char* const out = erh->errorTextBuffer;
  const size_t size = sizeof erh->errorTextBuffer;
  int code = erh->errorCode;
  if (!erh->initialised && code != ERH_SYSTEM) {
    snprintf(out, size, "Marked error: %d", code);
    return out;
  }
  if (code == ERH_SYSTEM) {
    CopyBounded(out, size, erh->sysErrorText);
    return out;
  }
  if (code == 0) return FormatLibraryMessage(out, size, kMsgLibNoError.number, nullptr, 0);
  if (code < 1000) {
    // Set 12 below 1000 holds the library's own texts (header, assertion...), never an
    // error text, also when a system text comes with the code.
    DBG_PLAIN(-2,
              "Errors below 1000 should not be marked: %s (%d)\n"
              "Replacing error message for ERH %d with ERH_INTERNAL",
              erh->markFunction, erh->markLine, code);
    code = ERH_INTERNAL;
  }
  if (erh->sysErrorText[0] == '\0') return FormatLibraryMessage(out, size, code, nullptr, 0);
  char codeText[kTextSize];
  FormatLibraryMessage(codeText, sizeof codeText, code, nullptr, 0);
  const char* const args[] = {codeText, erh->sysErrorText};
  return FormatLibraryMessage(out, size, kMsgLibWithSystemError.number, args, 2);
}

char* ErhAddHeader(char* output, const char* text, int level, time_t when) {
  // Every piece is copied before the next look-up: the library's result buffers are
  // shared, and the text may be the output itself.
  char textCopy[kTextSize];
  char levelName[kTextSize];
  char shortTime[256];
  CopyBounded(textCopy, sizeof textCopy, text);
  NlsGetShownFormat(NLS_SET_LITERAL, kLiteralLevelBase + level, levelName, sizeof levelName);
  CopyBounded(shortTime, sizeof shortTime, StrShortFromTime(when));
  const char* const args[] = {levelName,   shortTime, CmnGetProgname(),
                              cmnNodename, textCopy,  CmnGetAdditionalId()};
  return FormatLibraryMessage(output, kTextSize, kMsgLibHeader.number, args, 6);
}

char* ErhAddHeaderPack(char* output, const char* text, int level, time_t when) {
  ErhPtd* const erh = ErhGetPtd();
  // The text is often the packer's own result buffer (a packed message being reported).
  char textCopy[kTextSize];
  char levelField[256];
  char timeField[256];
  CopyBounded(textCopy, sizeof textCopy, text);
  CopyBounded(levelField, sizeof levelField, NlsPackLiteral(kLiteralLevelBase + level));
  CopyBounded(timeField, sizeof timeField, NlsPackShortTime(when));
  // The level literal, the time and the reported packed message are nested fields.
  const char* const packed =
      NlsPackIdNested(kMsgLibHeader, NLS_NESTED(0) | NLS_NESTED(1) | NLS_NESTED(4), levelField,
                      timeField, CmnGetProgname(), cmnNodename, textCopy, CmnGetAdditionalId());
  CopyBounded(output, kTextSize, packed);
  CopyBounded(erh->lastPackedHeader, sizeof erh->lastPackedHeader, output);
  return output;
}

int ErhPackMsgL(StrMsg* msg) {
  ErhPtd* const erh = ErhGetPtd();
  const bool marked = erh->errorCode != 0;
  const ErhPackedError packed = {erh->errorCode, erh->errorLevel, marked ? erh->markFunction : "",
                                 marked ? erh->sysErrorText : ""};
  const int rc = StrMsgFAppendL(msg, ERH_PACKED_ERROR_FORMAT, packed.code, packed.level,
                                packed.function, packed.sysErrorText);
  if (rc != 0) return -1;
  if (marked) ErhClearErrorM(rcsId, __LINE__);
  return 0;
}

int ErhPackMsg(void) { return ErhPackMsgL(StrMsgGetGlobal()); }

int ErhUnpackMsgL(StrMsg* msg) {
  char* codeField = nullptr;
  char* levelField = nullptr;
  char* functionField = nullptr;
  char* systemField = nullptr;
  if (StrParseNNextL(msg, 4, &codeField, &levelField, &functionField, &systemField) != 0) {
    return -1;
  }
  int32_t code = 0;
  int32_t level = 0;
  if (!ParseInt32(codeField, &code) || !ParseInt32(levelField, &level)) return -1;
  if (code == 0) return 0;
  // A level from a peer outside the known ones is reported as critical.
  if (level < ERH_LEVEL_UNFILTERED || level > ERH_LEVEL_NORMAL) level = ERH_LEVEL_CRITICAL;
  ErhPtd* const erh = ErhGetPtd();
  const bool wasClear = erh->errorCode == 0;
  ErhMarkM(code, 0, "ErhUnpackMsg", level, rcsId, __LINE__);
  if (wasClear) {
    // The peer's texts belong to this mark only; an earlier mark keeps its own.
    snprintf(erh->markFunction, sizeof erh->markFunction, " -> %.*s",
             static_cast<int>(sizeof erh->markFunction - 5), StrOrEmpty(functionField));
    CopyBounded(erh->sysErrorText, sizeof erh->sysErrorText, systemField);
  }
  return code;
}

int ErhUnpackMsg(void) { return ErhUnpackMsgL(StrMsgGetGlobal()); }

char* ErhFormatCmnInitFailure(void) {
  ErhPtd* const erh = ErhGetPtd();
  const char* description;
  switch (erh->errorCode) {
    case ERH_NO_HOMEDIR:
      description = "Failed to obtain home directory from registry.";
      break;
    case ERH_NO_CATALOG:
      description = "Failed to open the message catalog.";
      break;
    case ERH_NO_BRANDLIB:
      description = "Failed to load libmarque shared library.";
      break;
    default:
      description = "Failed to initialize the working environment.";
      break;
  }
  const char* const systemText = erh->sysErrorText[0] ? erh->sysErrorText : "Unknown.";
  static const char kFormat[] = "Non-recoverable error:\n(%d) %s\nSystem error: %s\n";
  const int n = snprintf(nullptr, 0, kFormat, erh->errorCode, description, systemText);
  if (n < 0) return nullptr;
  char* const text = static_cast<char*>(SAFE_MALLOC(static_cast<size_t>(n) + 1));
  if (!text) return nullptr;
  snprintf(text, static_cast<size_t>(n) + 1, kFormat, erh->errorCode, description, systemText);
  return text;
}

void KZ2_SysErrnoToString(int sysErrno, char* output, size_t size) {
  if (!output || size < 15) return;
  char systemText[256];
  const char* const s = strerror_r(sysErrno, systemText, sizeof systemText);
  snprintf(output, size, "[%d] %s", sysErrno, StrOrEmpty(s));
}

}  // extern "C"
