// String helpers of the common library (see str.h): the text toolbox every module uses
// for copies, trimming, number texts, time and path texts, command-line splitting,
// escaping and expansion. No records of its own; texts that are returned without being
// allocated live in the CmnPtd result buffers (cmninit.h).
// Rules: every write stays within the size the caller states (or the documented
// max + 1 bytes); character searches step over multibyte characters with mbs.h; heap
// memory only through the SAFE_* macros.
#include "cmn/str.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <type_traits>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/mbs.h"
#include "cmn/safemem.h"

CMN_SOURCE_ID("lib/cmn/str.cpp");

extern "C" {
// Hook for StrFromTimeEx. When it is set, every call goes to it as it stands, before the checks on
// dst, size and a zero time.
StrFromTimeExHookFn strFromTimeExHook = nullptr;
}

namespace {

// ASCII white space only: a byte of a multibyte character is never taken for a blank,
// whatever the locale's isspace says about bytes above 0x7F.
bool IsWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Value 0 to 15 of a hex digit in either case, or -1. ReadInteger also uses it for base 10 by
// refusing values at or above the base, so "9A" in base 10 reads as 9.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kHexDigits[] = "0123456789ABCDEF";

// Strips const for C functions that return a char pointer into the text they were given, the way
// strchr does.
char* Mutable(const char* p) { return const_cast<char*>(p); }

// Next character start after p (p itself is not the terminating NUL). Never steps over
// a NUL, whatever the stepping function reports for a broken sequence.
const char* NextChar(const char* p) {
  // A null or non-advancing step from _MbsInc falls back to one byte, so every loop built on
  // NextChar always makes progress.
  const char* next = _MbsInc(p);
  if (!next || next <= p) return p + 1;
  // A lead byte whose trail is the NUL is one example: _MbsInc may report p + 2, but this returns
  // the NUL at p + 1, so callers stop at the text's end.
  for (const char* q = p + 1; q < next; ++q)
    if (!*q) return q;
  return next;
}

// A growing heap text for results whose length is found while they are built. Freed on
// destruction unless released to the caller.
class HeapText {
 public:
  HeapText() = default;
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;
  ~HeapText() {
    if (data_) SAFE_FREE(data_);
  }

  // Reserves first. On failure nothing is appended and failed_ stays set, so later appends do
  // nothing and Release gives NULL. Callers that ignore Append's result rely on this.
  bool Append(const char* p, size_t n) {
    if (!Reserve(n)) return false;
    if (n) memcpy(data_ + length_, p, n);
    length_ += n;
    // The text stays NUL-terminated after every append, so data() is always a complete C text.
    data_[length_] = '\0';
    return true;
  }
  bool Append(char c) { return Append(&c, 1); }
  bool Append(std::string_view s) { return Append(s.data(), s.size()); }

  size_t length() const { return length_; }
  const char* data() const { return data_ ? data_ : ""; }
  bool failed() const { return failed_; }

  // The text for the caller to free (an empty text when nothing was appended); NULL
  // when an allocation failed.
  char* Release() {
    // Reserve(0) allocates even when nothing was appended, so the caller gets an empty heap text
    // rather than NULL.
    if (failed_ || !Reserve(0)) return nullptr;
    char* const text = data_;
    data_ = nullptr;
    length_ = capacity_ = 0;
    return text;
  }

 private:
  // Room for `extra` more bytes and the NUL, growing geometrically with checked sizes.
  bool Reserve(size_t extra) {
    if (failed_) return false;
    // Refuses when length_ + extra + 1 would not fit in size_t.
    if (extra > std::numeric_limits<size_t>::max() - length_ - 1) return Fail();
    const size_t need = length_ + extra + 1;
    if (need <= capacity_) return true;
    // Capacity starts at 16 and doubles. For example, need 40 grows 16, 32, 64. When doubling
    // would overflow, it jumps straight to need.
    size_t grown = capacity_ < 16 ? 16 : capacity_;
    while (grown < need) grown = grown > std::numeric_limits<size_t>::max() / 2 ? need : grown * 2;
    char* const block = static_cast<char*>(SAFE_REALLOC(data_, grown));
    if (!block) return Fail();
    data_ = block;
    capacity_ = grown;
    // The grown block is not zeroed, so the NUL is set again at the current length.
    data_[length_] = '\0';
    return true;
  }
  bool Fail() {
    failed_ = true;
    return false;
  }

  // data_ stays null until the first Reserve. capacity_ counts the byte for the NUL. failed_ never
  // clears.
  char* data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

// Copies exactly n bytes without scanning them, then adds a NUL. NULL when the allocation fails.
char* NewCopyOf(const char* p, size_t n) {
  char* const copy = static_cast<char*>(SAFE_MALLOC(n + 1));
  if (!copy) return nullptr;
  if (n) memcpy(copy, p, n);
  copy[n] = '\0';
  return copy;
}

// Copies a finished text into a result buffer.
const char* ToResultBuffer(CmnResultBufId id, const char* text, size_t length) {
  // The buffer for id is asked for length + 1 bytes. NULL when it cannot be had.
  char* const buffer = CmnResultBuffer(id, length + 1);
  if (!buffer) return nullptr;
  memcpy(buffer, text, length);
  buffer[length] = '\0';
  return buffer;
}

// ---- Numbers ---------------------------------------------------------------------

// Reads a leading integer as scanf's "%d" family does: white space skipped, an optional
// sign, digits in base 10 or 16 (16 also takes a 0x prefix). Returns 1 with the value
// stored, 0 when no number starts there or it does not fit in T (a negative number for
// an unsigned T included), -1 for an empty or blank text. With `whole`, only white
// space may follow the number.
template <typename T>
int ReadInteger(const char* s, int base, T* out, bool whole = false) {
  static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(uint64_t));
  // A null text reads as empty, so it gives -1 like a blank one.
  const char* p = StrOrEmpty(s);
  while (IsWhite(*p)) ++p;
  if (!*p) return -1;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // The 0x prefix is skipped only when a hex digit follows. "0x" alone reads as 0 with the x left
  // over, so it passes without `whole` and fails with it.
  if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexValue(p[2]) >= 0) p += 2;
  uint64_t magnitude = 0;
  bool any = false;
  bool overflow = false;
  for (;; ++p) {
    const int digit = HexValue(*p);
    if (digit < 0 || digit >= base) break;
    any = true;
    // Tests magnitude * base + digit > UINT64_MAX without overflowing. The remaining digits are
    // still consumed, and the overflow makes the result 0.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) /
                        static_cast<uint64_t>(base))
      overflow = true;
    else
      magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  if (!any || overflow) return 0;
  if (whole) {
    while (IsWhite(*p)) ++p;
    if (*p) return 0;
  }
  T value;
  if constexpr (std::is_signed_v<T>) {
    // For int32_t and a minus sign the limit is 2147483648, so "-2147483648" fits. 0 - magnitude
    // then wraps to the two's-complement pattern, and the casts give exactly INT32_MIN.
    const uint64_t limit =
        static_cast<uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) return 0;
    // Two's-complement negation in unsigned arithmetic, then a modular conversion.
    value = static_cast<T>(static_cast<int64_t>(negative ? 0 - magnitude : magnitude));
  } else {
    // "-0" is accepted for an unsigned T and gives 0.
    if (negative && magnitude != 0) return 0;
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())) return 0;
    value = static_cast<T>(magnitude);
  }
  if (out) *out = value;
  return 1;
}

template <typename T>
int ConvertNumber(const char* s, int base, T* value, int* count) {
  // Trailing text is allowed here: "12abc" gives 12 with 1. The count receives the same 1, 0 or -1
  // as the return.
  const int converted = ReadInteger<T>(s, base, value);
  if (count) *count = converted;
  return converted;
}

// One of the six boolean words, without regard to case or surrounding white space:
// 1 or 0, -1 for anything else.
int BooleanWord(const char* s) {
  while (IsWhite(*s)) ++s;
  size_t n = strlen(s);
  while (n > 0 && IsWhite(s[n - 1])) --n;
  static const struct {
    const char* word;
    int value;
  } kWords[] = {{"true", 1}, {"yes", 1}, {"on", 1}, {"false", 0}, {"no", 0}, {"off", 0}};
  for (const auto& w : kWords)
    if (strlen(w.word) == n && strncasecmp(s, w.word, n) == 0) return w.value;
  return -1;
}

// Both halves must be whole unsigned 32-bit decimal texts, and a null high half counts as 0. For
// example, low "5" and high "1" give 4294967301. A null low half fails.
bool LowHighValue(const char* lowText, const char* highText, int64_t* value) {
  uint32_t low = 0;
  uint32_t high = 0;
  if (ReadInteger<uint32_t>(lowText, 10, &low, true) != 1) return false;
  if (highText && ReadInteger<uint32_t>(highText, 10, &high, true) != 1) return false;
  *value = static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
  return true;
}

// Reads KZ2_HOSTCMPINSENSITIVE once and keeps the value for the rest of the process. The value
// starts at 0, so 0 is used when EnvReadInt leaves it unchanged.
int HostCompareMode() {
  static bool read = false;
  static int mode = 0;
  if (!read) {
    int value = 0;
    EnvReadInt("KZ2_HOSTCMPINSENSITIVE", &value);
    mode = value;
    read = true;
  }
  return mode;
}

// ---- Time ------------------------------------------------------------------------

// Days since 1970-01-01 of a civil date (proleptic Gregorian; month 1-12).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Counts years from March so that the leap day falls last. Trace for 1970-01-01: the year
  // becomes 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080, and 584388 + 135080 -
  // 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  // Division floors for negative years, so era stays correct before year 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// Forms 1 and 5 share the locale's %c. Any other form, 0 included, gives "%x %X".
const char* TimeFormat(int form) {
  switch (form) {
    case 1:
    case 5:
      return "%c";
    case 2:
      return "%m/%d/%Y %H:%M:%S";
    case 3:
      return "%Y-%m-%d %H:%M:%S";
    case 4:
      return "%x %H:%M";
    case 6:
      return "%m/%d/%y %H:%M:%S";
    case 7:
      return "%Y-%m-%d %H:%M";
    default:
      return "%x %X";
  }
}

// Writes "-" when size is at least 2 (size 1 leaves an empty text) and returns 0, the same as a
// failed strftime.
size_t TimeUnknown(char* dst, size_t size) {
  if (dst && size > 0) StrCopy(dst, "-", size - 1);
  return 0;
}

// Returns the shared empty text when no result buffer can be had.
const char* TimeIntoBuffer(CmnResultBufId id, int form, time_t when) {
  char* const buffer = CmnResultBuffer(id, STR_TIME_MAX + 1);
  if (!buffer) return __EmptyString;
  StrFromTimeEx(buffer, STR_TIME_MAX + 1, form, when);
  return buffer;
}

// ---- Paths -----------------------------------------------------------------------

enum {
  // Keeps a leading pair of equal separators as two output separators.
  CLEAN_KEEP_LEADING_PAIR = 0x01,
  // Backslash counts as a separator as well as '/'.
  CLEAN_BOTH_SEPARATORS = 0x02,
  // The first '/' or backslash met decides: '/' keeps slash-only, a backslash switches to both.
  CLEAN_FIRST_DECIDES = 0x04,
  // Separators are written as a backslash instead of '/'.
  CLEAN_WRITE_BACKSLASH = 0x08,
};

// Length of the directory part (the text before the last '/', at least "/"), or -1
// when there is no '/'.
long DirnameLength(const char* path) {
  // Examples: "/a" gives 1 ("/"), "a/b/c" gives 3 ("a/b"), and "a" gives -1.
  const char* const slash = _MbsRchr(path, '/');
  if (!slash) return -1;
  return slash == path ? 1 : static_cast<long>(slash - path);
}

// The cleaning proper. `out` may be `path` itself or lie before it in one buffer: every
// input character gives at most one output character, so writes never overtake reads.
char* CleanPath(const char* path, int flags, char* out) {
  if (!out) return nullptr;
  if (!path) {
    *out = '\0';
    return out;
  }
  const char outSeparator = (flags & CLEAN_WRITE_BACKSLASH) ? '\\' : '/';
  enum class Rule { SlashOnly, Both, Undecided };
  Rule rule = (flags & CLEAN_BOTH_SEPARATORS) ? Rule::Both
              : (flags & CLEAN_FIRST_DECIDES) ? Rule::Undecided
                                              : Rule::SlashOnly;
  const auto decide = [&rule](char c) {
    if (rule == Rule::Undecided && (c == '/' || c == '\\'))
      rule = c == '/' ? Rule::SlashOnly : Rule::Both;
  };
  const auto isSeparator = [&rule](char c) {
    // In slash-only mode a backslash is an ordinary character and is copied unchanged.
    return c == '/' || (c == '\\' && rule == Rule::Both);
  };

  const char* p = path;
  size_t j = 0;
  bool lastWasSeparator = false;
  if (flags & CLEAN_KEEP_LEADING_PAIR) {
    decide(p[0]);
    // The pair must be two identical characters, so "/\" is not kept as a pair.
    if (isSeparator(p[0]) && p[1] == p[0]) {
      out[j++] = outSeparator;
      out[j++] = outSeparator;
      p += 2;
      lastWasSeparator = true;
    }
  }
  while (*p) {
    decide(*p);
    if (isSeparator(*p)) {
      // A run of separators collapses to one. With both separators, "a//b\\c" becomes "a/b/c".
      if (!lastWasSeparator) out[j++] = outSeparator;
      lastWasSeparator = true;
      ++p;
      continue;
    }
    lastWasSeparator = false;
    // A multibyte character is copied whole, so a trail byte equal to '/' or a backslash is never
    // taken for a separator.
    const char* const next = NextChar(p);
    while (p < next) out[j++] = *p++;
  }
  // One trailing separator is dropped unless it is the only character written. "dir/" becomes
  // "dir", but "/" stays "/".
  if (j >= 2 && lastWasSeparator) --j;
  out[j] = '\0';
  return out;
}

char* CleanIntoBuffer(CmnResultBufId id, const char* path, int flags) {
  // A path inside this very buffer already fits it, so the buffer does not move.
  char* const buffer = CmnResultBuffer(id, strlen(StrOrEmpty(path)) + 1);
  if (!buffer) return nullptr;
  return CleanPath(path, flags, buffer);
}

// ---- Expansion and file names ------------------------------------------------------

bool IsNameChar(char c) { return IsAsciiAlpha(c) || IsDigit(c) || c == '_'; }

char* EnvironmentLookup(const char* name, void*) { return EnvGetString(name); }

enum { FNM_ONLY_SLASH = 0x01, FNM_NO_PLUS_AMP = 0x02 };

// With FNM_ONLY_SLASH only '/' is forbidden. Otherwise bytes 1 to 31 and the nine listed
// characters are forbidden, and so are '+' and '&' unless FNM_NO_PLUS_AMP is set.
bool IsForbiddenFnmChar(unsigned char c, int flags) {
  if (flags & FNM_ONLY_SLASH) return c == '/';
  if (c >= 0x01 && c <= 0x1F) return true;
  if (strchr("/\\:*?\"<>|", c)) return true;
  return !(flags & FNM_NO_PLUS_AMP) && (c == '+' || c == '&');
}

// Digits at p as a number (saturating at INT_MAX); p is moved past them.
int ReadVersionNumber(const char*& p) {
  // "99999999999" gives INT32_MAX. The value is clamped after each digit, so the 64-bit sum never
  // overflows.
  int64_t value = 0;
  for (; IsDigit(*p); ++p) value = std::min<int64_t>(value * 10 + (*p - '0'), INT32_MAX);
  return static_cast<int>(value);
}

}  // namespace

extern "C" {

// ---- Comparison and copying -------------------------------------------------------

int StrCmpNSA(const char* a, const char* b) { return strcmp(StrOrEmpty(a), StrOrEmpty(b)); }

int StrICmpA(const char* a, const char* b) { return strcasecmp(StrOrEmpty(a), StrOrEmpty(b)); }

int StrNCmpA(const char* a, const char* b, size_t n) {
  return strncmp(StrOrEmpty(a), StrOrEmpty(b), n);
}

int StrNICmpA(const char* a, const char* b, size_t n) {
  return strncasecmp(StrOrEmpty(a), StrOrEmpty(b), n);
}

// Folds only A to Z, so the order does not depend on the locale. The result is the difference of
// the folded bytes: "abc" against "ABD" gives 'c' - 'd' = -1.
int StrAsciiICmp(const char* a, const char* b) {
  const auto fold = [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : int{u};
  };
  for (a = StrOrEmpty(a), b = StrOrEmpty(b);; ++a, ++b) {
    const int ca = fold(*a);
    const int cb = fold(*b);
    if (ca != cb || ca == 0) return ca - cb;
  }
}

size_t StrLen(const char* s) { return s ? strlen(s) : 0; }

// Copies at most max bytes plus a NUL, so dst needs max + 1 bytes. memmove lets the texts overlap.
// Returns NULL when src was longer: "hello" with max 3 leaves "hel" in dst.
char* StrCopy(char* dst, const char* src, size_t max) {
  if (!dst) return nullptr;
  const char* const from = StrOrEmpty(src);
  const size_t length = strnlen(from, max);
  memmove(dst, from, length);
  dst[length] = '\0';
  return from[length] ? nullptr : dst;
}

char* StrSafeCopyA(char* dst, const char* src, size_t max) { return StrCopy(dst, src, max); }

// Copies up to the shorter of srcLength and max and never reports cutting the text.
char* StrNCopy(char* dst, const char* src, size_t srcLength, size_t max) {
  if (!dst) return nullptr;
  const size_t length = strnlen(StrOrEmpty(src), std::min(srcLength, max));
  memmove(dst, StrOrEmpty(src), length);
  dst[length] = '\0';
  return dst;
}

// No bound at all: dst must hold the whole of src. A null src writes an empty text.
char* StrCpyNS(char* dst, const char* src) {
  if (!dst) return nullptr;
  return strcpy(dst, StrOrEmpty(src));
}

// n is the longest text dst may hold, so dst needs n + 1 bytes. For example, "ab" with n 4 and src
// "xyz" becomes "abxy".
char* StrCatNS(char* dst, const char* src, size_t n) {
  if (!dst) return nullptr;
  const size_t used = strnlen(dst, n);
  const size_t add = strnlen(StrOrEmpty(src), n - used);
  memcpy(dst + used, StrOrEmpty(src), add);
  dst[used + add] = '\0';
  return dst;
}

// Ends the copy with two NUL bytes, unlike StrNewCopyA. A null text gives a double-NUL empty copy.
char* StrNewCopy(const char* s) {
  const size_t length = StrLen(s);
  char* const copy = static_cast<char*>(SAFE_MALLOC(length + 2));
  if (!copy) return nullptr;
  memcpy(copy, StrOrEmpty(s), length);
  copy[length] = copy[length + 1] = '\0';
  return copy;
}

// A null text gives an allocated empty text; StrNullCopyA below gives NULL instead.
char* StrNewCopyA(const char* s) { return NewCopyOf(StrOrEmpty(s), StrLen(s)); }

char* StrNullCopyA(const char* s) { return s ? NewCopyOf(s, strlen(s)) : nullptr; }

char* StrNNewCopy(const char* s, size_t n) {
  return NewCopyOf(StrOrEmpty(s), strnlen(StrOrEmpty(s), n));
}

// The block may move, so callers must use the returned pointer in place of heapText. A null add
// returns heapText unchanged.
char* StrAppendM(char* heapText, const char* add) {
  if (!add) return heapText;
  if (!heapText) return StrNewCopyA(add);
  const size_t length = strlen(heapText);
  const size_t addLength = strlen(add);
  char* const grown = static_cast<char*>(SAFE_REALLOC(heapText, length + addLength + 1));
  if (!grown) return nullptr;
  memcpy(grown + length, add, addLength + 1);
  return grown;
}

char* StrReplaceA(char* s, int from, int to) {
  // A from whose low byte is 0 would match only the terminator, so the text is returned untouched.
  if (!s || (from & 0xFF) == 0) return s;
  for (char* p = _MbsChr(s, from); p;) {
    // The step to the next character is taken before the byte is overwritten, so the new byte
    // cannot change how the text is stepped.
    char* const next = Mutable(NextChar(p));
    *p = static_cast<char>(to);
    if (*p == '\0') break;  // replaced by NUL: the text ends here
    p = *next ? _MbsChr(next, from) : nullptr;
  }
  return s;
}

// Only ASCII letters change. Bytes above 0x7F are left as they are.
char* StrToUpper(char* s) {
  if (!s) return nullptr;
  for (char* p = s; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return s;
}

char* StrToLower(char* s) {
  if (!s) return nullptr;
  for (char* p = s; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return s;
}

char* StrChrNS(const char* s, int c) { return s ? _MbsChr(s, c) : nullptr; }

char* StrrChrNS(const char* s, int c) { return s ? _MbsRchr(s, c) : nullptr; }

char* StrStrNS(const char* s, const char* pattern) {
  return s && pattern ? _MbsStr(s, pattern) : nullptr;
}

char* StrTokNS(char* s, const char* delimiters) {
  // One state shared by every caller in the process: starting another sequence restarts from its
  // text. Use StrTokR for nested or parallel tokenizing.
  static char* state = nullptr;
  if (!delimiters) return nullptr;
  return StrTokR(s, delimiters, &state);
}

char* StrTokR(char* s, const char* delimiters, char** state) {
  if (!delimiters || !state) return nullptr;
  char* p = s ? s : *state;
  if (!p) return nullptr;
  const auto isDelimiter = [delimiters](const char* q) {
    // Only single-byte characters can be delimiters, so a trail byte that equals a delimiter does
    // not split a word.
    return NextChar(q) == q + 1 && strchr(delimiters, *q) != nullptr;
  };
  while (*p && isDelimiter(p)) ++p;
  if (!*p) {
    *state = nullptr;
    return nullptr;
  }
  char* const token = p;
  while (*p && !isDelimiter(p)) p = Mutable(NextChar(p));
  // After the last token the state becomes null, so the next call returns NULL.
  if (*p) {
    *p = '\0';
    *state = p + 1;
  } else {
    *state = nullptr;
  }
  return token;
}

const char* StrTail(const char* s, size_t n) {
  if (!s) return nullptr;
  const size_t length = strlen(s);
  if (length <= n) return s;
  // Starts n bytes from the end and then moves forward to a character start, so the tail may be
  // shorter than n. For example, "abcdef" with n 2 gives "ef".
  const char* const wanted = s + (length - n);
  const char* p = s;
  while (p < wanted) p = NextChar(p);
  return p;
}

// ---- Trimming ----------------------------------------------------------------------

char* StrSkipSpaces(const char* s) {
  if (!s) return nullptr;
  while (IsWhite(*s)) ++s;
  return Mutable(s);
}

char* StrCutNewLine(char* s) {
  if (!s) return nullptr;
  size_t n = strlen(s);
  while (n > 0 && (s[n - 1] == '\n' || s[n - 1] == '\r')) s[--n] = '\0';
  return s;
}

char* StrCutTrailingSpacesInPlace(char* s) {
  if (!s) return nullptr;
  size_t n = strlen(s);
  while (n > 0 && IsWhite(s[n - 1])) s[--n] = '\0';
  return s;
}

// Returns a pointer inside s past its leading blanks, not s itself. The trailing blanks are cut in
// s.
char* StrCutSpacesInPlace(char* s) { return StrCutTrailingSpacesInPlace(StrSkipSpaces(s)); }

char* StrCutLeadingSpaces(const char* s) {
  const char* const start = StrSkipSpaces(s);
  // NULL for a null, empty or all-blank text, never an empty copy.
  return start && *start ? StrNewCopyA(start) : nullptr;
}

char* StrCutTrailingSpaces(const char* s) {
  if (!s) return nullptr;
  size_t n = strlen(s);
  while (n > 0 && IsWhite(s[n - 1])) --n;
  // All blanks give NULL, just as StrCutLeadingSpaces does.
  return n ? NewCopyOf(s, n) : nullptr;
}

char* StrCutSpaces(const char* s) { return StrCutTrailingSpaces(StrSkipSpaces(s)); }

// ---- Numbers -------------------------------------------------------------------------

int StrAtoi(const char* s, int* value, int* count) { return ConvertNumber(s, 10, value, count); }

int StrAtoLONG(const char* s, int32_t* value, int* count) {
  return ConvertNumber(s, 10, value, count);
}

int StrAtol(const char* s, long* value, int* count) { return ConvertNumber(s, 10, value, count); }

int StrAtoULONG(const char* s, uint32_t* value, int* count) {
  return ConvertNumber(s, 10, value, count);
}

// Base 16 with an optional 0x prefix. The pointer is stored only on success.
int StrAtoAddr(const char* s, void** value, int* count) {
  uintptr_t address = 0;
  const int converted = ConvertNumber(s, 16, &address, count);
  if (converted == 1 && value) *value = reinterpret_cast<void*>(address);
  return converted;
}

int StrAtoOFF_T64(const char* s, int64_t* value, int* count) {
  return ConvertNumber(s, 10, value, count);
}

int StrAtoBool(const char* s, int* value, int* count) {
  int converted = 0;
  if (s) {
    int number = 0;
    // A number is tried first: "2" gives 2, and "1abc" gives 1. Words are tried only when no
    // number starts there, so "yes" gives 1. A blank text stays -1.
    converted = ReadInteger<int>(s, 10, &number);
    if (converted == 1) {
      if (value) *value = number;
    } else if (converted == 0) {
      const int word = BooleanWord(s);
      if (word >= 0) {
        if (value) *value = word;
        converted = 1;
      }
    }
  }
  if (count) *count = converted;
  return converted;
}

int StrLowHighToOFF_T64(const char* lowText, const char* highText, int64_t* value, int* ok) {
  int64_t combined = 0;
  const bool good = LowHighValue(lowText, highText, &combined);
  if (good && value) *value = combined;
  if (ok) *ok = good ? 1 : 0;
  // Returns 0 on success and -1 on failure, and ok receives 1 or 0. value is untouched on failure.
  return good ? 0 : -1;
}

const char* StrFromOFF_T64(int64_t value) {
  char* const buffer = CmnResultBuffer(CMN_RB_OFF_T64, STR_OFF_T64_MAX + 1);
  // Returns the shared empty text, never NULL, when no buffer can be had.
  if (!buffer) return __EmptyString;
  snprintf(buffer, STR_OFF_T64_MAX + 1, "%lld", static_cast<long long>(value));
  return buffer;
}

const char* StrFromLowHighStr(const char* lowText, const char* highText) {
  int64_t combined = 0;
  // NULL when either half is not a whole unsigned 32-bit number.
  if (!LowHighValue(lowText, highText, &combined)) return nullptr;
  return StrFromOFF_T64(combined);
}

// ---- Host names ----------------------------------------------------------------------

int HostToLower(char* dst, const char* src, size_t max) {
  // Lowers A to Z. With a null src it lowers dst in place and leaves its NUL alone. dst needs max
  // + 1 bytes. Returns the length when the whole name fit, for example "Host.A" gives "host.a" and
  // 6.
  if (!dst) return 0;
  const char* const from = src ? src : dst;
  size_t i = 0;
  for (; i < max && from[i]; ++i) {
    const char c = from[i];
    dst[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (from[i] == '\0') {
    if (src) dst[i] = '\0';
    return static_cast<int>(std::min<size_t>(i, INT32_MAX));
  }
  // A name longer than max is cut at max bytes and gives 0, the same as an empty name.
  if (src) dst[max] = '\0';
  return 0;
}

int HostStrCmp(const char* a, const char* b) {
  a = StrOrEmpty(a);
  b = StrOrEmpty(b);
  // Mode 0 compares exactly, mode 1 uses strcasecmp, and any other value lowers only ASCII
  // letters. A name longer than STR_HOST_MAX is compared as it is.
  switch (HostCompareMode()) {
    case 0:
      return strcmp(a, b);
    case 1:
      return strcasecmp(a, b);
    default: {
      char lowerA[STR_HOST_MAX + 1];
      char lowerB[STR_HOST_MAX + 1];
      // HostToLower gives 0 for a name that does not fit (and for an empty one, which
      // compares the same either way).
      const char* const left = HostToLower(lowerA, a, STR_HOST_MAX) ? lowerA : a;
      const char* const right = HostToLower(lowerB, b, STR_HOST_MAX) ? lowerB : b;
      return strcmp(left, right);
    }
  }
}

// ---- Bounded concatenation -------------------------------------------------------------

long StrCatEx(char* dst, const char* src, size_t capacity, char** end) {
  if (!dst) {
    DBG_PLAIN(-2, "[StrCatEx] WARNING: got NULL pointer for destination!");
    DbgDumpStack(-2);
    return -1;
  }
  size_t used;
  const uintptr_t start = reinterpret_cast<uintptr_t>(dst);
  const uintptr_t cursor = end ? reinterpret_cast<uintptr_t>(*end) : 0;
  // *end is used as a cursor only when it lies within dst..dst+capacity. Otherwise the current
  // length is counted with strnlen.
  if (cursor && cursor >= start && cursor - start <= capacity)
    used = cursor - start;
  else
    used = strnlen(dst, capacity);
  const char* const from = StrOrEmpty(src);
  const size_t length = strlen(from);
  // capacity is the longest text, so dst needs capacity + 1 bytes. With capacity 10, "abc" and src
  // "defghijkl", seven bytes are copied and -2 is returned.
  const size_t copied = std::min(length, capacity - used);
  if (copied) {
    memcpy(dst + used, from, copied);
    dst[used + copied] = '\0';
  }
  if (end) *end = dst + used + copied;
  const size_t wanted = used + length;  // cannot overflow: both fit in memory
  // Returns the room still left, or the negative of how many bytes did not fit.
  if (wanted <= capacity) return static_cast<long>(std::min<size_t>(capacity - wanted, LONG_MAX));
  return -static_cast<long>(std::min<size_t>(wanted - capacity, LONG_MAX));
}

// ---- Size scaling --------------------------------------------------------------------

void CmnScaleDoubleSize(double* value, int* unit, int target, int start) {
  if (!value || !unit) return;
  // A start of -1 means the unit the value is in now.
  if (start == -1) start = *unit;
  // With a target the value is only scaled up, to the larger of target and start. A unit already
  // past the goal is left as it is.
  if (target >= 0) {
    const int goal = std::max(target, start);
    while (*unit < goal) {
      *value /= 1024.0;
      ++*unit;
    }
  } else {
    // Written so that an infinite or NaN value stops at the largest unit.
    while (*unit < start || (*value >= 999.995 && *unit < STR_SCALE_MAX_UNIT)) {
      *value /= 1024.0;
      ++*unit;
    }
  }
  // A tiny positive value shows as 0.01, or as 1 in unit 0.
  if (*value > 0.0 && *value < 0.01) *value = *unit > 0 ? 0.01 : 1.0;
}

// ---- Date and time texts ---------------------------------------------------------------

time_t StrToTime(const char* text) {
  long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Takes a year, month and day, optionally followed by an hour, minute and second. The separators
  // are - or / in the date, space, '.' or T before the time, and ':' or '.' in the time.
  const int read = sscanf(StrOrEmpty(text), "%ld%*[-/]%ld%*[-/]%ld%*[ .T]%ld%*[:.]%ld%*[:.]%ld",
                          &year, &month, &day, &hour, &minute, &second);
  if (read != 3 && read != 6) return 0;
  // Two-digit years 0 to 68 fall in the 2000s and 70 to 99 in the 1900s. 69, and any year outside
  // 1970 to 2037, gives 0.
  if (year >= 0 && year <= 68)
    year += 2000;
  else if (year >= 70 && year <= 99)
    year += 1900;
  if (year < 1970 || year > 2037) return 0;
  // Fields may run over into the next month or year. Beyond this bound the result lies
  // far outside what a broken-down time can hold, and the arithmetic below stays exact.
  constexpr long kFieldBound = 1000000000000L;
  for (const long field : {month, day, hour, minute, second})
    if (field > kFieldBound || field < -kFieldBound) return 0;
  const int64_t monthIndex = static_cast<int64_t>(month) - 1;
  // Floors, so month 0 becomes December of the year before, and month 14 becomes February of the
  // next year.
  const int64_t yearShift = monthIndex >= 0 ? monthIndex / 12 : (monthIndex - 11) / 12;
  const int64_t days = DaysFromCivil(year + yearShift, monthIndex - yearShift * 12 + 1, day);
  const int64_t seconds =
      days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second;
  const time_t asUtc = static_cast<time_t>(seconds);
  struct tm broken;
  // The fields are summed as UTC and broken down again, which normalizes overflow: "24/2/30"
  // becomes 2024-03-01. mktime then reads the result as local time and decides DST itself.
  if (!gmtime_r(&asUtc, &broken)) return 0;
  broken.tm_isdst = -1;
  const time_t local = mktime(&broken);
  return local == static_cast<time_t>(-1) ? 0 : local;
}

// Today's local 00:00:00. The time is 0 only when localtime_r fails; mktime's own result is
// returned as it is.
time_t StrSetToLocalMidnight(void) {
  const time_t now = time(nullptr);
  struct tm broken;
  if (!localtime_r(&now, &broken)) return 0;
  broken.tm_sec = broken.tm_min = broken.tm_hour = 0;
  broken.tm_isdst = -1;
  return mktime(&broken);
}

size_t StrFromTimeEx(char* dst, size_t size, int form, time_t when) {
  if (strFromTimeExHook) return strFromTimeExHook(dst, size, form, when);
  if (!dst || size == 0) return 0;
  // A zero time prints "-" and returns 0.
  if (when == 0) return TimeUnknown(dst, size);
  const char* const format = TimeFormat(form);
  struct tm broken;
  if (!localtime_r(&when, &broken)) {
    DBG_PLAIN(-2, "strftime(\"%s\", %d) failed, errcode=%d", format, static_cast<int>(when), errno);
    return TimeUnknown(dst, size);
  }
  // Cleared so that the logged errcode belongs to strftime. A return of 0 also covers a text that
  // did not fit in size.
  errno = 0;
  const size_t length = strftime(dst, size, format, &broken);
  if (length == 0) {
    DBG_PLAIN(-2, "strftime(\"%s\", %d) failed, errcode=%d", format, static_cast<int>(when), errno);
    return TimeUnknown(dst, size);
  }
  return length;
}

// Form 1 gives the locale's full date and time, form 6 gives "%m/%d/%y %H:%M:%S", and form 0 gives
// "%x %X".
const char* StrFromTime(time_t when) { return TimeIntoBuffer(CMN_RB_FROM_TIME, 1, when); }

const char* StrFromTime1(time_t when) { return TimeIntoBuffer(CMN_RB_FROM_TIME1, 6, when); }

const char* StrShortFromTime(time_t when) {
  return TimeIntoBuffer(CMN_RB_SHORT_FROM_TIME, 0, when);
}

// ---- Path texts ------------------------------------------------------------------------

const char* StrBasename(const char* path) {
  if (!path) return nullptr;
  const char* const slash = _MbsRchr(path, '/');
  // Returns a pointer into path. "dir/" gives the empty text.
  return slash ? slash + 1 : path;
}

char* StrDirnameR(const char* path, char* out) {
  if (!path || !out) return nullptr;
  const long length = DirnameLength(path);
  // out needs STR_DIRNAME_MAX + 1 bytes. A longer directory part gives NULL.
  if (length < 0 || length > STR_DIRNAME_MAX) return nullptr;
  memmove(out, path, static_cast<size_t>(length));
  out[length] = '\0';
  return out;
}

const char* StrDirname(const char* path) {
  if (!path) return nullptr;
  const long length = DirnameLength(path);
  if (length < 0) return nullptr;
  // A path inside this very buffer already fits it, so the buffer does not move.
  char* const buffer = CmnResultBuffer(CMN_RB_DIRNAME, static_cast<size_t>(length) + 1);
  if (!buffer) return nullptr;
  memmove(buffer, path, static_cast<size_t>(length));
  buffer[length] = '\0';
  return buffer;
}

const char* StrExtname(const char* path) {
  const char* const base = StrBasename(path);
  if (!base) return nullptr;
  // Searches the base name only: "a.tar.gz" gives "gz", "dir.d/file" gives NULL, and ".profile"
  // gives "profile".
  const char* const dot = _MbsRchr(base, '.');
  return dot ? dot + 1 : nullptr;
}

char* StrCleanPathname(const char* path, int /*separator*/) {
  // The separator argument is ignored. Both separators are collapsed, and '/' is written.
  return CleanIntoBuffer(CMN_RB_CLEAN_PATH, path, CLEAN_BOTH_SEPARATORS);
}

char* StrCleanPathnameR(const char* path, int /*separator*/, char* out) {
  return CleanPath(path, CLEAN_BOTH_SEPARATORS, out);
}

char* StrCleanPathnameEx(const char* path, int flags) {
  return CleanIntoBuffer(CMN_RB_CLEAN_PATH_EX, path, flags);
}

char* StrCleanPathnameExR(const char* path, int flags, char* out) {
  return CleanPath(path, flags, out);
}

// ---- Permission strings ----------------------------------------------------------------

const char* StrRWX(int type, int flags, uint32_t mode) {
  char* const text = CmnResultBuffer(CMN_RB_RWX, STR_RWX_MAX + 1);
  if (!text) return __EmptyString;
  // Flag 0x10 gives five attribute letters. When mode has 0x80, all five are blanks.
  if (flags & 0x10) {
    static const struct {
      char letter;
      uint32_t bit;
    } kAttributes[] = {{'R', 0x01}, {'H', 0x02}, {'S', 0x04}, {'A', 0x20}, {'C', 0x800}};
    const bool normal = (mode & 0x80) != 0;
    size_t i = 0;
    for (const auto& a : kAttributes) text[i++] = (!normal && (mode & a.bit)) ? a.letter : ' ';
    text[i] = '\0';
    return text;
  }
  static const char kTypes[] = "d-pbclsnHx";
  // The ls-style form. Type 1 with mode 0755 gives "drwxr-xr-x"; a type outside 1 to 10 gives 'U'.
  text[0] = (type >= 1 && type <= 10) ? kTypes[type - 1] : 'U';
  static const char kRwx[] = "rwx";
  for (int i = 0; i < 9; ++i) text[1 + i] = (mode & (0x100u >> i)) ? kRwx[i % 3] : '-';
  // Bit 0x800 overlays the owner execute position and 0x400 the group one, with 's' when execute
  // is set and 'S' when it is not.
  if (mode & 0x800) text[3] = (mode & 0x40) ? 's' : 'S';
  if (mode & 0x400) text[6] = (mode & 0x08) ? 's' : 'S';
  text[10] = '\0';
  return text;
}

// ---- Command-line splitting --------------------------------------------------------------

int StrToArg(const char* program, const char* text, int* argc, char*** argv) {
  return StrToArgEx(program, text, argc, argv, 0);
}

int StrToArgEx(const char* program, const char* text, int* argc, char*** argv, int mode) {
  if (!argc || !argv) return -1;
  int retainQuotes = 0;
  // A nonzero KZ2_RETAIN_QUOTES_IN_SCRIPTS keeps the quote characters in the words.
  EnvReadInt("KZ2_RETAIN_QUOTES_IN_SCRIPTS", &retainQuotes);

  // The word array grows as words are found; a slot is always left for the NULL.
  char** words = nullptr;
  size_t count = 0;
  size_t slots = 0;
  const auto reserve = [&words, &count, &slots]() {
    // Grows when fewer than two slots are free, so the slot for the closing NULL always exists.
    if (count + 2 <= slots) return true;
    const size_t more = slots ? slots * 2 : 8;
    char** const grown = static_cast<char**>(SAFE_REALLOC(words, more * sizeof(char*)));
    if (!grown) return false;
    words = grown;
    slots = more;
    return true;
  };
  const auto add = [&words, &count, &reserve](char* word) {
    if (!reserve()) return false;
    words[count++] = word;
    return true;
  };
  // Mode 1 adds no program word. Otherwise word 0 is a copy of program, and a null program leaves
  // a null first slot that argc still counts.
  bool good = mode == 1 || add(program ? StrNewCopyA(program) : nullptr);

  const char* p = StrOrEmpty(text);
  while (good) {
    while (*p == ' ') ++p;
    if (!*p) break;
    const char* begin = p;
    const char* finish;
    if (*p == '"' || *p == '\'') {
      const char quote = *p++;
      while (*p && !(*p == quote && p[1] != quote)) p += (*p == quote) ? 2 : 1;
      const bool closed = *p == quote;
      if (retainQuotes) {
        finish = closed ? p + 1 : p;
      } else {
        ++begin;
        finish = p;
      }
      if (closed) ++p;
    } else {
      while (*p && *p != ' ') ++p;
      finish = p;
    }
    // A quote is recognized only at a word's start. For example, -f "a b" x gives the words -f, a
    // b and x after the program.
    good = add(NewCopyOf(begin, static_cast<size_t>(finish - begin)));
  }
  // On failure every word copied so far is freed, argc and argv are left as they were, and -1 is
  // returned.
  if (!good || !reserve()) {
    int partial = static_cast<int>(count);
    FreeStrToArg(&partial, &words);
    return -1;
  }
  words[count] = nullptr;

  *argc = static_cast<int>(count);
  *argv = words;
  if (DBG_ON(10)) {
    DbgPlain(10, "\tNumber of arguments = %d", *argc);
    DbgPlain(10, "\tArgument list:");
    for (size_t i = 0; i < count; ++i) DbgPlain(10, "\t%s", StrOrNullText(words[i]));
  }
  return 0;
}

int FreeStrToArg(int* argc, char*** argv) {
  if (argv && *argv) {
    char** const words = *argv;
    // With argc, that many entries are freed and null ones skipped. Without it, entries are freed
    // up to the NULL terminator.
    if (argc) {
      for (int i = 0; i < *argc; ++i)
        if (words[i]) SAFE_FREE(words[i]);
    } else {
      for (char** w = words; *w; ++w) SAFE_FREE(*w);
    }
    SAFE_FREE(words);
  }
  // The array pointer and the count are reset, so the pair can be freed again.
  if (argv) *argv = nullptr;
  if (argc) *argc = 0;
  return 0;
}

// ---- Quotes and command checks -----------------------------------------------------------

char* StrDuplicateQuotes(const char* s, int quote) {
  const char* const from = StrOrEmpty(s);
  const char q = static_cast<char>(quote);
  HeapText out;
  // With quote '\'', a'b becomes a''b. A quote of 0 gives a plain copy. NULL on allocation
  // failure.
  for (const char* p = from; *p; ++p) {
    out.Append(*p);
    if (q && *p == q) out.Append(q);
  }
  return out.Release();
}

char* StrTrimQuotes(const char* s) {
  const char* const from = StrOrEmpty(s);
  const size_t length = strlen(from);
  // Strips one matching pair of quotes at both ends only. A single quote character, or mismatched
  // ends, is copied unchanged.
  if (length >= 2 && (from[0] == '"' || from[0] == '\'') && from[length - 1] == from[0])
    return NewCopyOf(from + 1, length - 2);
  return NewCopyOf(from, length);
}

int StrExecIsNotSecure(const char* command) {
  if (!command) return 0;
  // Returns 1 when any of these characters appears, or "$(" or "..". A null command gives 0.
  if (strpbrk(command, ";`&|><\n")) return 1;
  return strstr(command, "$(") || strstr(command, "..") ? 1 : 0;
}

// ---- Hex and URL escaping ----------------------------------------------------------------

int StrBytesToHex(const unsigned char* bytes, size_t n, char* out, size_t outSize) {
  if (!out || outSize == 0) return -1;
  out[0] = '\0';
  // No bytes at all gives an empty text and -1.
  if (n == 0 || !bytes) return -1;
  for (size_t i = 0; i < n; ++i) {
    // Each pair needs room for itself and a NUL, so outSize must be at least 2n + 1. With n 3 and
    // outSize 6 the output is four hex digits and -1.
    if (outSize - 2 * i < 3) {
      out[2 * i] = '\0';
      return -1;
    }
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  out[2 * n] = '\0';
  return 0;
}

int StrHexToBytes(const char* text, unsigned char* out, size_t max, size_t* count) {
  size_t done = 0;
  int result = 0;
  if (StrIsNullOrEmpty(text) || (!out && max > 0)) {
    result = -1;
  } else {
    // Reads pairs of hex digits, with no 0x prefix: "0aFF" gives 0x0A and 0xFF with count 2. An
    // odd final digit fails because the digit after it is the NUL.
    for (const char* p = text; *p; p += 2) {
      // Text left once max bytes are stored gives -1. The count keeps the bytes written before any
      // failure.
      if (done == max) {
        result = -1;
        break;
      }
      const int high = HexValue(p[0]);
      const int low = HexValue(p[1]);  // p[1] is at worst the NUL
      if (high < 0 || low < 0) {
        result = -1;
        break;
      }
      out[done++] = static_cast<unsigned char>(high << 4 | low);
    }
  }
  if (count) *count = done;
  return result;
}

const char* StrToUrl(const char* text) {
  const char* const from = StrOrEmpty(text);
  HeapText out;
  for (const char* p = from; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // '%' is doubled and the nine listed characters become uppercase %XX, so "a/b%" gives
    // "a%2Fb%%". Bytes above 0x7F are copied as they are.
    if (c == '%') {
      out.Append("%%");
    } else if (strchr("\"*/:<>?\\|", c)) {
      const char escape[3] = {'%', kHexDigits[c >> 4], kHexDigits[c & 0x0F]};
      out.Append(escape, 3);
    } else {
      out.Append(*p);
    }
  }
  if (out.failed()) return nullptr;
  return ToResultBuffer(CMN_RB_TO_URL, out.data(), out.length());
}

const char* StrFromUrl(const char* text) {
  const char* const from = StrOrEmpty(text);
  HeapText out;
  for (const char* p = from; *p;) {
    if (*p == '%' && p[1] == '%') {
      out.Append('%');
      p += 2;
    } else if (*p != '%' || !p[1] || !p[2]) {
      out.Append(*p++);
    } else {
      // "a%2Fb%%" gives back "a/b%". Anything other than two hex digits, such as "%zz", gives
      // NULL.
      const int high = HexValue(p[1]);
      const int low = HexValue(p[2]);
      // The byte 0 would end the text early: refused like any other bad escape.
      if (high < 0 || low < 0 || (high | low) == 0) return nullptr;
      out.Append(static_cast<char>(high << 4 | low));
      p += 3;
    }
  }
  if (out.failed()) return nullptr;
  return ToResultBuffer(CMN_RB_FROM_URL, out.data(), out.length());
}

// ---- Growable buffers ----------------------------------------------------------------------

char* CmnBufferRealloc(CmnBuffer* buffer, size_t size) {
  // A zero size, or one whose +1 would overflow, gives NULL and leaves the buffer untouched.
  if (!buffer || size == 0 || size == std::numeric_limits<size_t>::max()) return nullptr;
  // Never shrinks: a smaller size returns the current data.
  if (buffer->data && size <= buffer->size) return buffer->data;
  const size_t oldBytes = buffer->data ? buffer->size + 1 : 0;
  char* const grown = static_cast<char*>(SAFE_REALLOC(buffer->data, size + 1));
  if (!grown) return nullptr;
  // Every newly gained byte is zeroed, including the one past size, so the data stays
  // NUL-terminated. Going from size 10 to 20 zeroes bytes 11 to 20.
  memset(grown + oldBytes, 0, size + 1 - oldBytes);
  buffer->data = grown;
  buffer->size = size;
  return grown;
}

void CmnBufferFree(CmnBuffer* buffer) {
  if (!buffer) return;
  if (buffer->data) SAFE_FREE(buffer->data);
  *buffer = CmnBuffer{};
}

// ---- Variable expansion ------------------------------------------------------------------

char* StrExpandString(const char* text, StrExpandLookupFn lookup, void* context) {
  const char* p = StrOrEmpty(text);
  HeapText out;
  while (*p) {
    const char* name = nullptr;
    size_t nameLength = 0;
    size_t referenceLength = 0;
    // ${name} must close with '}' right after at least one letter, digit or '_'. Otherwise the '$'
    // is copied literally.
    if (*p == '$' && p[1] == '{') {
      const char* q = p + 2;
      while (IsNameChar(*q)) ++q;
      if (q > p + 2 && *q == '}') {
        name = p + 2;
        nameLength = static_cast<size_t>(q - name);
        referenceLength = static_cast<size_t>(q + 1 - p);
      }
    } else if (*p == '$' || *p == '%') {
      const char* q = p + 1;
      while (IsNameChar(*q)) ++q;
      // %name% must end at a '%', while $name ends at the first character that cannot be in a
      // name. So "50%" and "%a b" stay literal.
      if (q > p + 1 && (*p == '$' || *q == '%')) {
        name = p + 1;
        nameLength = static_cast<size_t>(q - name);
        // The length covers the whole reference: "%AB%" is 4 bytes.
        referenceLength = static_cast<size_t>(q - p) + (*p == '%' ? 1 : 0);
      }
    }
    if (!name) {
      out.Append(*p++);
      continue;
    }
    char* const nameText = NewCopyOf(name, nameLength);
    // On allocation failure, NULL is returned and the partial result is freed when out is
    // destroyed.
    if (!nameText) return nullptr;
    char* const value = lookup ? lookup(nameText, context) : nullptr;
    SAFE_FREE(nameText);
    // A name the lookup does not know expands to nothing. The value is freed with SAFE_FREE, so
    // lookups must return SAFE_* memory. Values are not scanned again: with HOME as /h, "${HOME}/x
    // %HOME%" gives "/h/x /h".
    if (value) {
      out.Append(std::string_view(value));
      SAFE_FREE(value);
    }
    p += referenceLength;
  }
  return out.Release();
}

char* StrExpandEnvironmentStrings(const char* text) {
  return StrExpandString(text, EnvironmentLookup, nullptr);
}

// ---- File-name characters ------------------------------------------------------------------

char* FindForbiddenFnmChar(const char* text, int flags) {
  if (!text) return nullptr;
  for (const char* p = text; *p;) {
    const char* const next = NextChar(p);
    // Only single-byte characters are tested, so bytes inside a multibyte character are never
    // reported.
    if (next == p + 1 && IsForbiddenFnmChar(static_cast<unsigned char>(*p), flags))
      return Mutable(p);
    p = next;
  }
  return nullptr;
}

char* ReplaceForbiddenFnmChars(char* text, int replacement) {
  if (!text) return nullptr;
  const char with = replacement ? static_cast<char>(replacement) : '_';
  // Uses the default rules of flags 0, with '_' when replacement is 0: "a:b/c" gives "a_b_c".
  for (char* p = FindForbiddenFnmChar(text, 0); p; p = FindForbiddenFnmChar(p + 1, 0)) *p = with;
  return text;
}

// ---- Version comparison --------------------------------------------------------------------

int Decompose_KZ2_Version_String(const char* version, int* major, int* minor, char* letter,
                                 int* build) {
  int parts[3] = {0, 0, 0};  // major, minor, build
  char found = 'Z';
  int result = -1;
  // Trace for "V10.05B123": 'V' is skipped, major is 10, the '.' is stepped over, minor is 5, the
  // letter is 'B', and build is 123.
  const char* p = StrOrEmpty(version);
  while (*p && !IsDigit(*p)) ++p;
  // A text without a digit returns -1 with 0, 0, 'Z' and 0. A text without a letter, such as
  // "10.05", gets letter 'Z' and build 0.
  if (*p) {
    result = 0;
    parts[0] = ReadVersionNumber(p);
    if (*p) ++p;  // the character that follows the major digits
    parts[1] = ReadVersionNumber(p);
    while (*p && !IsAsciiAlpha(*p)) ++p;
    if (*p) {
      found = *p;
      while (IsAsciiAlpha(*p)) ++p;
      parts[2] = ReadVersionNumber(p);
    }
  }
  if (major) *major = parts[0];
  if (minor) *minor = parts[1];
  if (letter) *letter = found;
  if (build) *build = parts[2];
  return result;
}

int KZ2_higher_version(const char* a, const char* b) {
  int majorA, minorA, buildA, majorB, minorB, buildB;
  char letterA, letterB;
  Decompose_KZ2_Version_String(a, &majorA, &minorA, &letterA, &buildA);
  Decompose_KZ2_Version_String(b, &majorB, &minorB, &letterB, &buildB);
  // Returns 1 when a is higher, -1 when lower, 0 when equal. The letter is compared as a byte, so
  // "10.05", with its 'Z', ranks above "10.05B1".
  const auto order = [](int x, int y) { return x > y ? 1 : x < y ? -1 : 0; };
  if (const int c = order(majorA, majorB)) return c;
  if (const int c = order(minorA, minorB)) return c;
  if (const int c = order(static_cast<unsigned char>(letterA), static_cast<unsigned char>(letterB)))
    return c;
  return order(buildA, buildB);
}

}  // extern "C"
