// String helpers: null-safe comparisons and copies, bounded concatenation, trimming,
// number and boolean parsing, 64-bit number texts, size scaling, date and time texts,
// path-name texts, permission strings, command-line splitting, hex and URL-style
// escaping, variable expansion, tokenising and file-name character filtering.
//
// Texts are NUL-terminated multibyte text; character searches step with mbs.h. Texts
// that are returned without being allocated live in per-process result buffers
// (cmninit.h) until the same function's next call; allocated results are freed with
// safe_free. NULL counts as "" unless said otherwise. Every size below that names a
// number of characters means a buffer of that number + 1 bytes (the NUL).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

extern "C" {

// Sizes of the fixed result buffers, in characters (each buffer holds one byte more).
enum {
  STR_OFF_T64_MAX = 20,    // StrFromOFF_T64, StrFromLowHighStr: "-9223372036854775808"
  STR_TIME_MAX = 255,      // StrFromTime, StrFromTime1, StrShortFromTime
  STR_DIRNAME_MAX = 1023,  // StrDirnameR: `out` holds STR_DIRNAME_MAX + 1 bytes
  STR_RWX_MAX = 10,        // StrRWX: "drwxr-xr-x" or the five attribute letters
  STR_HOST_MAX = 64,       // HostStrCmp: host names lower-cased into 65-byte buffers
};

// ---- Comparison and copying -------------------------------------------------------
int StrCmpNSA(const char* a, const char* b);
int StrICmpA(const char* a, const char* b);
int StrNCmpA(const char* a, const char* b, size_t n);
int StrNICmpA(const char* a, const char* b, size_t n);
// Compares with only A-Z folded to a-z (bytes compared unsigned), so that names compare
// alike under every locale; <0, 0 or >0 as strcmp.
int StrAsciiICmp(const char* a, const char* b);
size_t StrLen(const char* s);
// Copies the whole text when its length <= max; otherwise max bytes, a NUL at dst[max]
// and the result NULL (cut). dst must hold max + 1 bytes. A NULL dst gives NULL.
char* StrCopy(char* dst, const char* src, size_t max);
char* StrSafeCopyA(char* dst, const char* src, size_t max);
// Copies min(srcLength, max) bytes (fewer when src ends earlier) and a NUL: dst holds
// max + 1 bytes.
char* StrNCopy(char* dst, const char* src, size_t srcLength, size_t max);
char* StrCpyNS(char* dst, const char* src);
// Appends so that the whole text stays within n characters; a NUL always ends it
// (dst holds n + 1 bytes). A text already n or more characters long is cut at n.
char* StrCatNS(char* dst, const char* src, size_t n);
// Heap copy ending in two NULs (length + 2 bytes).
char* StrNewCopy(const char* s);
char* StrNewCopyA(const char* s);
// NULL for NULL, else a heap copy.
char* StrNullCopyA(const char* s);
// Heap copy of the first min(n, length) bytes and a NUL.
char* StrNNewCopy(const char* s, size_t n);
// Grows heapText (NULL starts a new one) by reallocation and appends add; a NULL add
// returns heapText unchanged.
char* StrAppendM(char* heapText, const char* add);
// Replaces every character equal to `from` by `to`, in place.
char* StrReplaceA(char* s, int from, int to);
char* StrToUpper(char* s);
char* StrToLower(char* s);
// Multibyte searches; a NULL text or pattern gives NULL.
char* StrChrNS(const char* s, int c);
char* StrrChrNS(const char* s, int c);
char* StrStrNS(const char* s, const char* pattern);
// strtok with the library's own state (not shared with the C library's strtok).
char* StrTokNS(char* s, const char* delimiters);
// Re-entrant tokeniser: skips leading delimiters, ends the token at the next delimiter
// (which becomes NUL) and keeps the position after it in *state; at the end of the
// text *state becomes NULL. NULL delimiters or state give NULL.
char* StrTokR(char* s, const char* delimiters, char** state);
// The last n bytes of the text (the whole text when shorter), moved forward to the next
// character start so that no multibyte character is split; NULL for NULL.
const char* StrTail(const char* s, size_t n);

// ---- Trimming (white space is blank, tab, CR, LF, VT and FF) ------------------------
char* StrSkipSpaces(const char* s);
// Removes trailing CR and LF characters in place.
char* StrCutNewLine(char* s);
char* StrCutTrailingSpacesInPlace(char* s);
// Pointer past the leading white space; trailing white space removed in place.
char* StrCutSpacesInPlace(char* s);
// Heap copies without the white space; NULL when nothing remains (or for NULL).
char* StrCutLeadingSpaces(const char* s);
char* StrCutTrailingSpaces(const char* s);
char* StrCutSpaces(const char* s);

// ---- Numbers ------------------------------------------------------------------------
// Each reads a leading number the way scanf does ("%d", "%ld", "%u", "%p", "%lld":
// white space skipped, trailing text ignored) and returns the number of values
// converted: 1, 0 when no number starts there or it does not fit the type (a negative
// number for an unsigned type included; the value is then left unchanged), -1 for an
// empty or blank text (NULL included). The result is stored through `count` as well
// when given.
int StrAtoi(const char* s, int* value, int* count);
int StrAtoLONG(const char* s, int32_t* value, int* count);
int StrAtol(const char* s, long* value, int* count);
int StrAtoULONG(const char* s, uint32_t* value, int* count);
int StrAtoAddr(const char* s, void** value, int* count);
int StrAtoOFF_T64(const char* s, int64_t* value, int* count);
// "%d"; when no number is read, "true", "yes", "on" give 1 and "false", "no", "off"
// give 0 (any case, surrounding white space ignored), counting as one value. NULL
// gives 0 values.
int StrAtoBool(const char* s, int* value, int* count);
// Two unsigned 32-bit decimal halves (each the whole text but surrounding white space)
// combined as high << 32 | low; a NULL high text is a high half of 0. *ok is 1 when
// both halves are valid, else 0 and *value is left unchanged. Returns 0, or -1 when
// not ok.
int StrLowHighToOFF_T64(const char* lowText, const char* highText, int64_t* value, int* ok);
// "%lld" into a result buffer of STR_OFF_T64_MAX + 1 bytes.
const char* StrFromOFF_T64(int64_t value);
// The halves as StrLowHighToOFF_T64, formatted as StrFromOFF_T64 (same buffer); NULL
// when a half is not valid.
const char* StrFromLowHighStr(const char* lowText, const char* highText);

// ---- Host names ---------------------------------------------------------------------
// Lower-cases A-Z of at most max characters, into dst from src, or in place when src is
// NULL. Returns the length when the text has at most max characters, else 0; when
// copying, dst (max + 1 bytes) then holds the first max characters and a NUL.
int HostToLower(char* dst, const char* src, size_t max);
// Compares host names by KZ2_HOSTCMPINSENSITIVE (read once per process): 0 or unset
// strcmp, 1 strcasecmp, any other value strcmp of the names lower-cased by HostToLower
// (a name longer than STR_HOST_MAX characters is compared as it is).
int HostStrCmp(const char* a, const char* b);

// ---- Other operations ---------------------------------------------------------------
// Bounded append for repeated appends into one buffer of `capacity` characters (the
// buffer holds capacity + 1 bytes). *end (optional; NULL or out of the buffer means
// "measure with strlen") tracks where the text ends and never leaves the buffer.
// Returns the room left after the append, negative by the number of bytes that did not
// fit when the text was cut, -1 for a NULL destination (traced with a stack dump).
long StrCatEx(char* dst, const char* src, size_t capacity, char** end);
// Scales a size in units of powers of 1024 (unit 0 bytes, 1 KB, 2 MB ...). target >= 0:
// divides until the unit reaches max(target, start); target -1: divides until the unit
// is at least start and the value below 999.995 (never beyond STR_SCALE_MAX_UNIT).
// start -1 means the current unit. A positive value below 0.01 becomes 0.01 (1.0 in
// unit 0).
enum { STR_SCALE_MAX_UNIT = 8 };
void CmnScaleDoubleSize(double* value, int* unit, int target, int start);
// "year-month-day[ hour:minute:second]" (separators - or /, then blank, '.' or 'T',
// then ':' or '.') read as local time; years 0-68 are 20xx, 70-99 19xx; 0 when the text
// does not hold 3 or 6 numbers or the year is outside 1970-2037.
time_t StrToTime(const char* text);
time_t StrSetToLocalMidnight(void);
// Formats `when` as local time by form (1 and 5 "%c", 2 "%m/%d/%Y %H:%M:%S",
// 3 "%Y-%m-%d %H:%M:%S", 4 "%x %H:%M", 6 "%m/%d/%y %H:%M:%S", 7 "%Y-%m-%d %H:%M",
// others "%x %X") into dst of `size` bytes; returns the length, or 0 with "-" in dst
// for a time of 0 or a failure. When strFromTimeExHook is set it formats instead.
typedef size_t (*StrFromTimeExHookFn)(char* dst, size_t size, int form, time_t when);
extern StrFromTimeExHookFn strFromTimeExHook;
size_t StrFromTimeEx(char* dst, size_t size, int form, time_t when);
// Forms 1, 6 and 0 into result buffers of STR_TIME_MAX + 1 bytes.
const char* StrFromTime(time_t when);
const char* StrFromTime1(time_t when);
const char* StrShortFromTime(time_t when);
// After the last '/', else the whole text; NULL for NULL.
const char* StrBasename(const char* path);
// The path cut at its last '/' into out (STR_DIRNAME_MAX + 1 bytes); "/" when the only
// '/' is the first character. NULL when there is no '/' or the directory part is longer
// than STR_DIRNAME_MAX characters (never a shortened directory).
char* StrDirnameR(const char* path, char* out);
// As StrDirnameR into a result buffer of the path's length + 1 bytes (no length limit).
const char* StrDirname(const char* path);
// After the last '.' of the base name, or NULL.
const char* StrExtname(const char* path);
// Every '\\' becomes '/', runs of separators become one, a trailing separator is removed
// when the result has at least two characters; `separator` is not used. The result is
// never longer than the path: `out` holds the path's length + 1 bytes, and the plain
// form's result buffer is that size too. `out` may be the path itself.
char* StrCleanPathname(const char* path, int separator);
char* StrCleanPathnameR(const char* path, int separator, char* out);
// Path cleaning by flags: 0x01 keep a leading pair of equal separators, 0x02 both '/'
// and '\\' are separators, 0x04 the first separator met decides ('/' only, or both),
// 0x08 write '\\' as the separator. Sizes as StrCleanPathnameR.
char* StrCleanPathnameEx(const char* path, int flags);
char* StrCleanPathnameExR(const char* path, int flags, char* out);
// Permission text into a result buffer of STR_RWX_MAX + 1 bytes: with flag 0x10 the
// attribute letters RHSAC, else the ten-character listing form.
const char* StrRWX(int type, int flags, uint32_t mode);
// Splits a command text into words (blanks separate, '"' and '\'' quote, a doubled quote
// stays doubled inside) into a heap array ended by NULL; argv[0] is a copy of program
// unless mode is 1. Returns 0, or -1 for a NULL argc or argv. Free with FreeStrToArg.
int StrToArg(const char* program, const char* text, int* argc, char*** argv);
int StrToArgEx(const char* program, const char* text, int* argc, char*** argv, int mode);
int FreeStrToArg(int* argc, char*** argv);
// Heap copy with every `quote` character doubled; NULL gives "".
char* StrDuplicateQuotes(const char* s, int quote);
// Heap copy without one enclosing pair of double or single quotes.
char* StrTrimQuotes(const char* s);
// 1 when the command holds ';', '`', "$(", '&', '|', '>', '<', "..", or a newline.
int StrExecIsNotSecure(const char* command);
// Two capital hex digits per byte into out (outSize bytes, NUL included); -1 when out
// has no room for the next two digits and the NUL (out then holds the whole bytes that
// fitted), or for n = 0 (out then empty).
int StrBytesToHex(const unsigned char* bytes, size_t n, char* out, size_t outSize);
// Two hex digits per byte into out (max bytes). -1 for an empty text, a character that
// is no hex digit, an odd last digit, or more bytes than max; *count holds the bytes
// converted either way.
int StrHexToBytes(const char* text, unsigned char* out, size_t max, size_t* count);
// " * / : < > ? \ | become %XX, '%' becomes "%%"; result buffer of 3 x length + 1 bytes.
const char* StrToUrl(const char* text);
// The reverse ("%%" gives '%', %XX the byte, a '%' with fewer than two characters after
// it stays); NULL when the digits are not hex or encode the byte 0. Result buffer of
// length + 1 bytes.
const char* StrFromUrl(const char* text);

typedef struct CmnBuffer {
  char* data;
  size_t size;
  size_t reserved1;
  size_t reserved2;
} CmnBuffer;
// Grows the buffer to hold size + 1 bytes (size recorded in buffer->size), zero-filling
// the new part; never shrinks. NULL buffer or size 0 gives NULL.
char* CmnBufferRealloc(CmnBuffer* buffer, size_t size);
void CmnBufferFree(CmnBuffer* buffer);

// Replaces $NAME, ${NAME} and %NAME% (NAME: letters, digits, '_') by the look-up's heap
// result (freed here), or removes them when it gives NULL; a new heap text.
typedef char* (*StrExpandLookupFn)(const char* name, void* context);
char* StrExpandString(const char* text, StrExpandLookupFn lookup, void* context);
char* StrExpandEnvironmentStrings(const char* text);
// Flags 0x01: only '/' is forbidden; 0x02: / \ : * ? " < > | and 0x01-0x1F; none: the
// same plus '+' and '&'. Replacement 0 means '_'.
char* FindForbiddenFnmChar(const char* text, int flags);
char* ReplaceForbiddenFnmChars(char* text, int replacement);
// Major, minor, letter ('Z' when none) and build (0 when none) of a version text; 0, or
// -1 when the text holds no digit (the parts are then 0, 0, 'Z', 0).
int Decompose_KZ2_Version_String(const char* version, int* major, int* minor, char* letter,
                                 int* build);
// 1 when a is the higher version, -1 when lower, 0 when equal.
int KZ2_higher_version(const char* a, const char* b);

}  // extern "C"
