// Multibyte character stepping in the process locale (see mbs.h). Every character search
// of the library (str.cpp, path and pattern code) steps with these so that a byte inside
// a multibyte character is never taken for a separator or a searched byte.
// Character lengths come from mbrlen with a fresh state, bounded by MB_CUR_MAX and by the
// text's NUL, so no step reads past the end of a text; an invalid or incomplete sequence
// counts as one byte. In a single-byte locale ("C") every byte is one character.
#include "cmn/mbs.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "cmn/cmnsrc.h"

CMN_SOURCE_ID("lib/cmn/mbs.cpp");

namespace {

// Length of the character at p (at least 1); never reads past the text's NUL.
size_t CharLen(const char* p) {
  const size_t maxLen = MB_CUR_MAX;
  if (maxLen <= 1) return 1;
  const size_t n = strnlen(p, maxLen);
  if (n == 0) return 1;  // the NUL itself
  mbstate_t state{};
  const size_t len = mbrlen(p, n, &state);
  if (len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2) || len == 0) return 1;
  return len;
}

}  // namespace

extern "C" {

char* _MbsInc(const char* p) {
  if (!p) return nullptr;
  return const_cast<char*>(p + CharLen(p));
}

char* _MbsDec(const char* start, const char* p) {
  if (!start || !p || p <= start) return nullptr;
  // A p inside a character gives that character's start.
  const char* q = start;
  for (;;) {
    const size_t n = CharLen(q);
    if (q + n >= p) return const_cast<char*>(q);
    q += n;
  }
}

char* _MbsChr(const char* s, int c) {
  if (!s || !*s) return nullptr;
  const char ch = static_cast<char>(c);
  const char* q = s;
  for (; *q; q += CharLen(q)) {
    if (*q == ch) return const_cast<char*>(q);
  }
  return ch == '\0' ? const_cast<char*>(q) : nullptr;
}

char* _MbsRchr(const char* s, int c) {
  if (!s || !*s) return nullptr;
  const char ch = static_cast<char>(c);
  const char* found = nullptr;
  const char* q = s;
  for (; *q; q += CharLen(q)) {
    if (*q == ch) found = q;
  }
  if (ch == '\0') found = q;
  return const_cast<char*>(found);
}

char* _MbsStr(const char* s, const char* pattern) {
  if (!s) return nullptr;
  if (!pattern || !*pattern) return const_cast<char*>(s);
  const size_t len = strlen(pattern);
  for (const char* q = s; *q; q += CharLen(q)) {
    if (*q == *pattern && strncmp(q, pattern, len) == 0) return const_cast<char*>(q);
  }
  return nullptr;
}

char* _MbcCpy(char* dst, const char* src) {
  if (!dst || !src) return dst;
  memcpy(dst, src, CharLen(src));
  return dst;
}

int _IsLeadByteForString(const char* p) {
  if (!p) return -1;
  return CharLen(p) == 2 ? 1 : 0;
}

char* _StrInc(const char* p) { return p ? const_cast<char*>(p + 1) : nullptr; }

char* _StrDec(const char* start, const char* p) {
  if (!start || !p || p <= start) return nullptr;
  return const_cast<char*>(p - 1);
}

char* _StrChr(const char* s, int c) { return _MbsChr(s, c); }
char* _StrRchr(const char* s, int c) { return _MbsRchr(s, c); }
char* _StrStr(const char* s, const char* pattern) { return _MbsStr(s, pattern); }

}  // extern "C"
