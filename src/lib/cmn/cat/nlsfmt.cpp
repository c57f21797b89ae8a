// Format grammar of catalogue texts (see the end of nlscat.h): which conversions a text
// holds, which argument each names and with what C type it is read; and the escapes of a
// stored text. Shared by the catalogue look-ups, the packed messages and mkcat, which types
// the named message ids and writes the program's own table with it at build time; so it
// depends on nothing but the C library.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>

#include "cmn/cat/nlscat.h"
#include "cmn/cmnsrc.h"

CMN_SOURCE_ID("lib/cmn/cat/nlsfmt.cpp");

namespace {

constexpr int kMaxIndexValue = 1024;  // largest width or precision of a conversion

constexpr const char kLetters[] = "diouxXcCsSpfgGeE";

bool IsLetter(char ch) { return ch != '\0' && strchr(kLetters, ch); }
bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Reads a run of digits; false when the value exceeds `max`.
bool ReadNumber(const char*& q, int max) {
  long value = 0;
  while (IsDigit(*q)) {
    value = value * 10 + (*q - '0');
    if (value > max) return false;
    ++q;
  }
  return true;
}

// Scans the conversion that starts at p ('%'). False: the '%' is plain text.
bool ScanOne(const char* p, int* sequential, NlsConversion* c) {
  *c = NlsConversion{};
  c->index = -1;
  const char* q = p + 1;
  if (*q == '%') {
    c->kind = NLS_CONV_PERCENT;
    c->span = 2;
    return true;
  }
  long n = 0;
  int digits = 0;
  while (IsDigit(*q)) {
    if (n <= NLS_MAX_ARGUMENTS) n = n * 10 + (*q - '0');
    ++q;
    ++digits;
  }
  bool positional = false;
  if (digits > 0 && *q == '$') {
    positional = true;
    ++q;
  } else if (digits > 0 && (*q == '\0' || !strchr(".lhzj", *q)) && !IsLetter(*q)) {
    // The short positional form: '%' and the number only; the argument is a string.
    c->span = static_cast<int32_t>(q - p);
    c->type = NLS_ARG_STRING;
    snprintf(c->spec, sizeof c->spec, "%%s");
    if (n < 1 || n > NLS_MAX_ARGUMENTS) {
      c->kind = NLS_CONV_REFUSED;
    } else {
      c->kind = NLS_CONV_ARG;
      c->index = static_cast<int32_t>(n - 1);
    }
    return true;
  } else {
    q = p + 1;  // sequential: the digits are the width
  }
  const char* const flagsStart = q;
  while (*q && strchr("-+ #0", *q) && q - flagsStart < 8) ++q;
  if (!ReadNumber(q, kMaxIndexValue)) return false;
  if (*q == '.') {
    ++q;
    if (!ReadNumber(q, kMaxIndexValue)) return false;
  }
  const size_t flagsLength = static_cast<size_t>(q - flagsStart);
  int longs = 0;
  bool shorts = false;
  if (*q == 'h') {
    shorts = true;
    ++q;
    if (*q == 'h') ++q;
  } else if (*q == 'l') {
    longs = 1;
    ++q;
    if (*q == 'l') ++q;
  } else if (*q == 'z' || *q == 'j') {
    longs = 1;
    ++q;
  }
  const char letter = *q;
  if (!IsLetter(letter) || flagsLength + 5 >= sizeof c->spec) return false;
  c->span = static_cast<int32_t>(q + 1 - p);
  const char* length = "";
  char printed = letter;
  switch (letter) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      c->type = longs ? NLS_ARG_LONG : NLS_ARG_INT;
      c->unsignedValue = !(letter == 'd' || letter == 'i');
      length = longs ? "l" : (shorts ? "h" : "");
      break;
    case 'c':
    case 'C':
      c->type = NLS_ARG_INT;
      printed = 'c';
      break;
    case 's':
    case 'S':
      c->type = NLS_ARG_STRING;
      printed = 's';
      break;
    case 'p':
      c->type = NLS_ARG_POINTER;
      break;
    default:  // f g G e E
      c->type = NLS_ARG_DOUBLE;
      break;
  }
  snprintf(c->spec, sizeof c->spec, "%%%.*s%s%c", static_cast<int>(flagsLength), flagsStart, length,
           printed);
  int index;
  if (positional) {
    index = n >= 1 && n <= NLS_MAX_ARGUMENTS ? static_cast<int>(n - 1) : -1;
  } else {
    index = (*sequential)++;
    if (index >= NLS_MAX_ARGUMENTS) index = -1;
  }
  if (index < 0) {
    c->kind = NLS_CONV_REFUSED;
  } else {
    c->kind = NLS_CONV_ARG;
    c->index = index;
  }
  return true;
}

}  // namespace

extern "C" {

int NlsScanFormat(const char* format, NlsFormatScan* scan) {
  *scan = NlsFormatScan{};
  if (!format) return 0;
  int sequential = 0;
  mbstate_t state{};
  const size_t total = strlen(format);
  size_t i = 0;
  while (i < total && scan->count < NLS_MAX_CONVERSIONS) {
    if (format[i] != '%') {
      const size_t len = mbrlen(format + i, total - i, &state);
      if (len == 0 || len > total - i) {
        state = mbstate_t{};
        ++i;
      } else {
        i += len;
      }
      continue;
    }
    NlsConversion c;
    if (!ScanOne(format + i, &sequential, &c)) {
      ++i;
      continue;
    }
    c.offset = static_cast<int32_t>(i);
    scan->conv[scan->count++] = c;
    if (c.kind == NLS_CONV_ARG) {
      int32_t& type = scan->type[c.index];
      if (type == NLS_ARG_NONE)
        type = c.type;
      else if (type != c.type)
        type = NLS_ARG_CONFLICT;
      scan->argCount = std::max(scan->argCount, c.index + 1);
    }
    i += static_cast<size_t>(c.span);
  }
  scan->readable = 0;
  while (scan->readable < scan->argCount && scan->type[scan->readable] != NLS_ARG_NONE &&
         scan->type[scan->readable] != NLS_ARG_CONFLICT)
    ++scan->readable;
  return scan->count;
}

void NlsReadArguments(const NlsFormatScan* scan, va_list args, NlsArgValue* values) {
  for (int i = 0; i < scan->readable; ++i) {
    switch (scan->type[i]) {
      case NLS_ARG_INT:
        values[i].i = va_arg(args, int);
        break;
      case NLS_ARG_LONG:
        values[i].l = va_arg(args, long);
        break;
      case NLS_ARG_DOUBLE:
        values[i].d = va_arg(args, double);
        break;
      case NLS_ARG_STRING:
        values[i].s = va_arg(args, const char*);
        break;
      default:
        values[i].p = va_arg(args, void*);
        break;
    }
  }
}

int NlsSameArguments(const NlsFormatScan* a, const NlsFormatScan* b) {
  if (a->argCount != b->argCount || a->readable != a->argCount || b->readable != b->argCount)
    return 0;
  for (int i = 0; i < a->argCount; ++i)
    if (a->type[i] != b->type[i]) return 0;
  return 1;
}

size_t NlsUnescape(const char* raw, size_t n, char* out, size_t size) {
  if (!out || size == 0) return 0;
  mbstate_t state{};
  size_t o = 0;
  size_t i = 0;
  auto charLength = [&](size_t at) -> size_t {
    const size_t len = mbrlen(raw + at, n - at, &state);
    if (len == 0 || len > n - at) {
      state = mbstate_t{};
      return 1;
    }
    return len;
  };
  while (i < n && o < size - 1) {
    if (raw[i] == '\\') {
      if (++i >= n) break;
      if (raw[i] == 'n' || raw[i] == 't') {
        out[o++] = raw[i] == 'n' ? '\n' : '\t';
        ++i;
        continue;
      }
    }
    const size_t len = std::min(charLength(i), size - 1 - o);
    memcpy(out + o, raw + i, len);
    o += len;
    i += len;
  }
  out[o] = '\0';
  return o;
}

}  // extern "C"
