// String helpers: null-safe comparisons and copies, bounded concatenation, trimming,
// number and boolean parsing, 64-bit number texts, size scaling, date and time texts,
// path-name texts, permission strings, command-line splitting, hex and URL-style
// escaping, variable expansion, tokenising and file-name character filtering.
//
// Texts are NUL-terminated multibyte text; character searches step with mbs.h. Texts
// that are returned without being allocated live in per-process result buffers
// (cmninit.h) until the same function's next call; allocated results are freed with
// safe_free. NULL counts as "" unless said otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

extern "C" {

int StrCmpNSA(const char* a, const char* b);
int StrICmpA(const char* a, const char* b);
int StrNCmpA(const char* a, const char* b, size_t n);
int StrNICmpA(const char* a, const char* b, size_t n);
size_t StrLen(const char* s);
// Copies the whole text when its length <= max; otherwise max bytes, a NUL at dst[max]
// and the result NULL. dst must hold max + 1 bytes.
char* StrCopy(char* dst, const char* src, size_t max);
char* StrSafeCopyA(char* dst, const char* src, size_t max);
// Copies min(srcLength, max) bytes and a NUL: dst holds max + 1 bytes.
char* StrNCopy(char* dst, const char* src, size_t srcLength, size_t max);
char* StrCpyNS(char* dst, const char* src);
// Appends so that the whole text stays within n characters; a NUL always ends it
// (dst holds n + 1 bytes).
char* StrCatNS(char* dst, const char* src, size_t n);
char* StrNewCopy(const char* s);
char* StrNewCopyA(const char* s);
char* StrNullCopyA(const char* s);
char* StrNNewCopy(const char* s, size_t n);
char* StrAppendM(char* heapText, const char* add);
char* StrReplaceA(char* s, int from, int to);
char* StrToUpper(char* s);
char* StrToLower(char* s);
char* StrChrNS(const char* s, int c);
char* StrrChrNS(const char* s, int c);
char* StrStrNS(const char* s, const char* pattern);
char* StrTokNS(char* s, const char* delimiters);
char* StrTokR(char* s, const char* delimiters, char** state);
const char* StrTail(const char* s, size_t n);

char* StrSkipSpaces(const char* s);
char* StrCutNewLine(char* s);
char* StrCutTrailingSpacesInPlace(char* s);
char* StrCutSpacesInPlace(char* s);
char* StrCutLeadingSpaces(const char* s);
char* StrCutTrailingSpaces(const char* s);
char* StrCutSpaces(const char* s);

// Each returns the number of values converted (-1 for an empty text) and stores it
// through `count` as well when given.
int StrAtoi(const char* s, int* value, int* count);
int StrAtoLONG(const char* s, int32_t* value, int* count);
int StrAtol(const char* s, long* value, int* count);
int StrAtoULONG(const char* s, uint32_t* value, int* count);
int StrAtoAddr(const char* s, void** value, int* count);
int StrAtoOFF_T64(const char* s, int64_t* value, int* count);
int StrAtoBool(const char* s, int* value, int* count);
// Two unsigned 32-bit decimal halves combined into one 64-bit value; ok is 1 when both
// halves read (a NULL high text is a high half of 0). Returns 0, or -1 when not ok.
int StrLowHighToOFF_T64(const char* lowText, const char* highText, int64_t* value, int* ok);
const char* StrFromOFF_T64(int64_t value);
const char* StrFromLowHighStr(const char* lowText, const char* highText);

int HostToLower(char* dst, const char* src, size_t max);
int HostStrCmp(const char* a, const char* b);

// Bounded append for repeated appends into one buffer of `capacity` characters (the
// buffer holds capacity + 1 bytes). Returns the room left, negative when cut, -1 for a
// NULL destination; *end (optional) tracks where the text ends.
long StrCatEx(char* dst, const char* src, size_t capacity, char** end);
void CmnScaleDoubleSize(double* value, int* unit, int target, int start);
time_t StrToTime(const char* text);
time_t StrSetToLocalMidnight(void);
typedef size_t (*StrFromTimeExHookFn)(char* dst, size_t size, int form, time_t when);
extern StrFromTimeExHookFn strFromTimeExHook;
size_t StrFromTimeEx(char* dst, size_t size, int form, time_t when);
const char* StrFromTime(time_t when);
const char* StrFromTime1(time_t when);
const char* StrShortFromTime(time_t when);
const char* StrBasename(const char* path);
char* StrDirnameR(const char* path, char* out);
const char* StrDirname(const char* path);
const char* StrExtname(const char* path);
char* StrCleanPathname(const char* path, int separator);
char* StrCleanPathnameR(const char* path, int separator, char* out);
char* StrCleanPathnameEx(const char* path, int flags);
char* StrCleanPathnameExR(const char* path, int flags, char* out);
const char* StrRWX(int type, int flags, uint32_t mode);
int StrToArg(const char* program, const char* text, int* argc, char*** argv);
int StrToArgEx(const char* program, const char* text, int* argc, char*** argv, int mode);
int FreeStrToArg(int* argc, char*** argv);
char* StrDuplicateQuotes(const char* s, int quote);
char* StrTrimQuotes(const char* s);
int StrExecIsNotSecure(const char* command);
int StrBytesToHex(const unsigned char* bytes, size_t n, char* out, size_t outSize);
int StrHexToBytes(const char* text, unsigned char* out, size_t max, size_t* count);
const char* StrToUrl(const char* text);
const char* StrFromUrl(const char* text);

typedef struct CmnBuffer {
  char* data;
  size_t size;
  size_t reserved1;
  size_t reserved2;
} CmnBuffer;
char* CmnBufferRealloc(CmnBuffer* buffer, size_t size);
void CmnBufferFree(CmnBuffer* buffer);

typedef char* (*StrExpandLookupFn)(const char* name, void* context);
char* StrExpandString(const char* text, StrExpandLookupFn lookup, void* context);
char* StrExpandEnvironmentStrings(const char* text);
char* FindForbiddenFnmChar(const char* text, int flags);
char* ReplaceForbiddenFnmChars(char* text, int replacement);
int Decompose_KZ2_Version_String(const char* version, int* major, int* minor, char* letter,
                                 int* build);
int KZ2_higher_version(const char* a, const char* b);

}  // extern "C"
