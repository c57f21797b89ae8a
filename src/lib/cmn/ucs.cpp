// Character-set conversions (see ucs.h): UTF-16 <-> the native multibyte form for peers
// that send or expect UTF-16 messages, nesting marks (NUL <-> 0x03) for messages that
// travel inside one field, the uuencode text form of binary data, and iconv code-set
// conversion. Called by the message layer (StrParseStartL brings UTF-16 texts to the
// native form), the packed-message, path and agent code.
// Rules: raw bytes must come back unchanged from DynConvS2W then DynConvW2S, so the UTF-8
// decoder accepts shortest forms only; no conversion reads past a known input size nor
// writes past the output bound it was given.
#include "cmn/ucs.h"

#include <errno.h>
#include <iconv.h>
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <cstdint>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/safemem.h"
#include "cmn/strmsg.h"

CMN_SOURCE_ID("lib/cmn/ucs.cpp");

namespace {

constexpr int kTraceLevel = 160;
constexpr size_t kUnlimited = SIZE_MAX;
constexpr uint16_t kBom = 0xFEFF;
constexpr uint16_t kRawEscapeBase = 0xEE00;

bool IsRawEscape(uint32_t u) { return u >= 0xEE80 && u <= 0xEEFF; }
bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
bool BigEndian(int flags) { return (flags & (DYNCONV_SWAPPED | DYNCONV_BIG_ENDIAN)) != 0; }

uint16_t ReadUnit(const uint8_t* p, bool big) {
  return big ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}
void WriteUnit(uint8_t* p, uint16_t u, bool big) {
  const uint8_t hi = static_cast<uint8_t>(u >> 8), lo = static_cast<uint8_t>(u & 0xFF);
  p[0] = big ? hi : lo;
  p[1] = big ? lo : hi;
}

// The input bound of a conversion: exactly `count` with DYNCONV_COUNT, else count > 0 is
// an upper bound and anything else none.
bool InputLimit(long count, int flags, size_t* limit) {
  if (flags & DYNCONV_COUNT) {
    if (count < 0) return false;
    *limit = static_cast<size_t>(count);
  } else {
    *limit = count > 0 ? static_cast<size_t>(count) : kUnlimited;
  }
  return true;
}

// Decodes one shortest-form UTF-8 sequence of 2-4 bytes at s (at most `avail` bytes are
// read, and never past a byte that is no continuation byte). Returns its length, or 0
// when the bytes are no such sequence: overlong forms, surrogates, code points above
// U+10FFFF and U+EE80-U+EEFF (which would read back as raw-byte escapes) are refused.
size_t DecodeUtf8(const uint8_t* s, size_t avail, uint32_t* cp) {
  const uint8_t lead = s[0];
  size_t extra;
  uint32_t value, minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= extra; ++k) {
    if (k >= avail || (s[k] & 0xC0) != 0x80) return 0;
    value = value << 6 | (s[k] & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF) return 0;
  if ((value >= 0xD800 && value <= 0xDFFF) || IsRawEscape(value)) return 0;
  *cp = value;
  return extra + 1;
}

// UTF-16 -> native. `emit` receives whole characters (1-4 bytes) and single NUL bytes for
// field ends and terminators; false from emit stops the conversion and is returned.
template <class Emit>
bool ConvertW2S(const KZ2_WCHAR* text, size_t limit, int flags, Emit&& emit) {
  const bool message = flags & DYNCONV_MESSAGE;
  const bool exact = flags & DYNCONV_COUNT;
  const bool big = BigEndian(flags);
  const uint8_t* const src = reinterpret_cast<const uint8_t*>(text);
  if (!src) limit = 0;
  const auto unit = [&](size_t i) { return ReadUnit(src + 2 * i, big); };
  static const uint8_t nul = 0;

  size_t i = 0;
  if (!(flags & DYNCONV_NO_BOM) && limit > 0 && unit(0) == kBom) i = 1;
  int zeros = 0;  // NUL bytes written in a row for 0 units
  while (i < limit) {
    const uint16_t u = unit(i++);
    if (u == 0) {
      if (!message && !exact) break;  // the terminator, written below
      if (!emit(&nul, 1)) return false;
      if (++zeros == 2 && message && !exact) break;
      continue;
    }
    zeros = 0;
    uint8_t b[4];
    size_t n;
    if (u < 0x80) {
      b[0] = static_cast<uint8_t>(u), n = 1;
    } else if (u < 0x800) {
      b[0] = static_cast<uint8_t>(0xC0 | u >> 6);
      b[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
      n = 2;
    } else if (IsRawEscape(u)) {
      b[0] = static_cast<uint8_t>(u & 0xFF), n = 1;
    } else if (IsHighSurrogate(u) && i < limit && IsLowSurrogate(unit(i))) {
      const uint32_t cp =
          0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (unit(i++) - 0xDC00);
      b[0] = static_cast<uint8_t>(0xF0 | cp >> 18);
      b[1] = static_cast<uint8_t>(0x80 | (cp >> 12 & 0x3F));
      b[2] = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F));
      b[3] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
      n = 4;
    } else {  // any other unit, a lone surrogate included
      b[0] = static_cast<uint8_t>(0xE0 | u >> 12);
      b[1] = static_cast<uint8_t>(0x80 | (u >> 6 & 0x3F));
      b[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
      n = 3;
    }
    if (!emit(b, n)) return false;
  }
  // A text ends with one NUL, a message with a field end and the final NUL.
  for (const int want = message ? 2 : 1; zeros < want; ++zeros) {
    if (!emit(&nul, 1)) return false;
  }
  return true;
}

// Native -> UTF-16 units (host values); `emit` receives one unit or a surrogate pair, and
// single 0 units for field ends and terminators.
template <class Emit>
bool ConvertS2W(const char* text, size_t limit, int flags, Emit&& emit) {
  const bool message = flags & DYNCONV_MESSAGE;
  const bool exact = flags & DYNCONV_COUNT;
  const uint8_t* const src = reinterpret_cast<const uint8_t*>(text);
  if (!src) limit = 0;
  static const uint16_t zero = 0;

  if (!(flags & DYNCONV_NO_BOM) && !emit(&kBom, 1)) return false;
  size_t i = 0;
  int zeros = 0;
  while (i < limit) {
    const uint8_t b = src[i];
    if (b == 0) {
      ++i;
      if (!message && !exact) break;
      if (!emit(&zero, 1)) return false;
      if (++zeros == 2 && message && !exact) break;
      continue;
    }
    zeros = 0;
    uint16_t u[2];
    size_t n = 1;
    uint32_t cp = 0;
    if (b < 0x80) {
      u[0] = b, i += 1;
    } else if (const size_t len = DecodeUtf8(src + i, limit - i, &cp); len == 0) {
      u[0] = static_cast<uint16_t>(kRawEscapeBase + b), i += 1;
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      u[0] = static_cast<uint16_t>(0xD800 + (cp >> 10));
      u[1] = static_cast<uint16_t>(0xDC00 + (cp & 0x3FF));
      n = 2, i += len;
    } else {
      u[0] = static_cast<uint16_t>(cp), i += len;
    }
    if (!emit(u, n)) return false;
  }
  for (const int want = message ? 2 : 1; zeros < want; ++zeros) {
    if (!emit(&zero, 1)) return false;
  }
  return true;
}

// Output sinks. Counting sinks size the output; writers fill a region sized by a counting
// pass; bounded writers fill a caller's buffer of max + 1 elements, keeping the last one
// for the terminator and refusing a character that does not fit whole.
struct ByteCounter {
  size_t n = 0;
  bool operator()(const uint8_t*, size_t k) {
    n += k;
    return true;
  }
};

struct UnitByteCounter {
  size_t n = 0;
  bool operator()(const uint16_t*, size_t k) {
    n += 2 * k;
    return true;
  }
};

struct ByteWriter {
  uint8_t* dst;
  size_t cap;
  size_t n = 0;
  bool operator()(const uint8_t* b, size_t k) {
    if (k > cap - n) return false;
    memcpy(dst + n, b, k);
    n += k;
    return true;
  }
};

struct UnitByteWriter {
  uint8_t* dst;
  size_t cap;
  bool big;
  size_t n = 0;
  bool operator()(const uint16_t* u, size_t k) {
    if (2 * k > cap - n) return false;
    for (size_t j = 0; j < k; ++j, n += 2) WriteUnit(dst + n, u[j], big);
    return true;
  }
};

template <class T>
struct BoundedWriter {
  T* dst;
  size_t max;
  size_t n = 0;
  bool operator()(const T* v, size_t k) {
    const bool terminator = k == 1 && v[0] == 0;
    const size_t room = terminator ? max + 1 : max;
    if (n > room || k > room - n) return false;
    if (dst) memcpy(dst + n, v, k * sizeof(T));
    n += k;
    return true;
  }
};

// Converts the text at `text` (a parse text or a byte buffer) marked with `mark` into a
// fresh owned context; the caller takes tmp->buf.
long ConvertMarkedText(const char* text, size_t knownSize, int mark, int flags, StrMsg* tmp) {
  if (mark == 2) flags |= DYNCONV_SWAPPED;
  const size_t units = knownSize / 2;
  const long count = knownSize == 0 ? 0 : static_cast<long>(std::min<size_t>(units, LONG_MAX));
  *tmp = StrMsg{};
  tmp->flags = STRMSG_OWNED;
  const long written = DynConvW2S(reinterpret_cast<const KZ2_WCHAR*>(text), tmp, count, flags);
  if (written < 0) {
    if (tmp->buf) SAFE_FREE(tmp->buf);
    *tmp = StrMsg{};
  }
  return written;
}

int UnicodeMessageToBytes(char* message, bool big) {
  if (!message || MsgCheckLEBOM(message) != (big ? 2 : 1)) return -1;
  const uint8_t* const in = reinterpret_cast<const uint8_t*>(message);
  size_t r = 2, w = 0;  // the write position always stays behind the read position
  for (int zeros = 0; zeros < 2; r += 2) {
    const uint16_t u = ReadUnit(in + r, big);
    message[w++] = u == 0 ? '\0' : u < 0x100 ? static_cast<char>(u) : '_';
    zeros = u == 0 ? zeros + 1 : 0;
  }
  return 1;
}

void ReplaceBytes(char* text, size_t n, char from, char to) {
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == from) text[i] = to;
  }
}

// iconv from one code set to another; the output is ended by four NUL bytes so that it is
// terminated for any target code set. Null when iconv cannot be opened or not all input
// converts.
char* IconvCopy(const char* text, const char* to, const char* from) {
  if (!text || !to || !from) return nullptr;
  const iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    DBG_PLAIN(kTraceLevel, "iconv_open(%s, %s) failed, errno=%d\n", to, from, errno);
    return nullptr;
  }
  struct Closer {
    iconv_t cd;
    ~Closer() { iconv_close(cd); }
  } closer{cd};

  const size_t inLen = strlen(text);
  if (inLen > (SIZE_MAX - 64) / 16) return nullptr;
  const size_t maxRoom = inLen * 16 + 64;
  size_t room = inLen * 3 + 4;
  char* out = static_cast<char*>(SAFE_MALLOC(room + 4));
  for (;;) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(text);
    size_t inLeft = inLen;
    char* o = out;
    size_t outLeft = room;
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    if (r != static_cast<size_t>(-1)) r = iconv(cd, nullptr, nullptr, &o, &outLeft);
    if (r == static_cast<size_t>(-1) && errno == E2BIG && room < maxRoom) {
      room = std::min(room * 2, maxRoom);
      out = static_cast<char*>(SAFE_REALLOC(out, room + 4));
      continue;
    }
    if (r == static_cast<size_t>(-1) || inLeft != 0) {
      DBG_PLAIN(kTraceLevel, "iconv %s -> %s stopped at byte %zu, errno=%d\n", from, to,
                inLen - inLeft, errno);
      SAFE_FREE(out);
      return nullptr;
    }
    memset(o, 0, 4);
    return out;
  }
}

}  // namespace

extern "C" {

long DynConvExtendTarget(StrMsg* out, size_t needed) {
  if (!out) return -1;
  if (out->buf && needed <= out->buildSize) return 0;
  if (out->buf && !(out->flags & STRMSG_OWNED)) return -1;  // a caller's buffer is full
  if (needed > static_cast<size_t>(INT64_MAX)) return -1;
  int mode = DYNBUF_KEEP;
  if (!(out->flags & STRMSG_OWNED)) mode |= DYNBUF_DYNAMIC;  // an empty context
  if (DynBufChkSizeL(out, static_cast<int64_t>(needed), mode) < 0) return -1;
  return out->buf && needed <= out->buildSize ? 0 : -1;
}

long DynConvW2S(const KZ2_WCHAR* text, StrMsg* out, long count, int flags) {
  size_t limit;
  if (!InputLimit(count, flags, &limit)) return -1;
  ByteCounter counter;
  ConvertW2S(text, limit, flags, counter);
  if (flags & DYNCONV_MEASURE) return static_cast<long>(counter.n);
  if (DynConvExtendTarget(out, counter.n) < 0) {
    DBG_PLAIN(kTraceLevel, "DynConvW2S: no room for %zu bytes\n", counter.n);
    return -1;
  }
  ByteWriter writer{reinterpret_cast<uint8_t*>(out->buf), counter.n};
  if (!ConvertW2S(text, limit, flags, writer)) return -1;
  out->length = static_cast<uint32_t>(writer.n - 1);
  return static_cast<long>(writer.n);
}

long DynConvS2W(const char* text, StrMsg* out, long count, int flags) {
  size_t limit;
  if (!InputLimit(count, flags, &limit)) return -1;
  UnitByteCounter counter;
  ConvertS2W(text, limit, flags, counter);
  if (flags & DYNCONV_MEASURE) return static_cast<long>(counter.n);
  if (DynConvExtendTarget(out, counter.n) < 0) {
    DBG_PLAIN(kTraceLevel, "DynConvS2W: no room for %zu bytes\n", counter.n);
    return -1;
  }
  UnitByteWriter writer{reinterpret_cast<uint8_t*>(out->buf), counter.n, BigEndian(flags)};
  if (!ConvertS2W(text, limit, flags, writer)) return -1;
  out->length = static_cast<uint32_t>(writer.n - 1);
  return static_cast<long>(writer.n);
}

size_t StrCopyW2S(char* dst, const KZ2_WCHAR* src, size_t max) {
  if (!dst) return 0;
  BoundedWriter<uint8_t> writer{reinterpret_cast<uint8_t*>(dst), max};
  if (!ConvertW2S(src, kUnlimited, DYNCONV_NO_BOM, writer)) {
    dst[writer.n] = '\0';
    return writer.n;
  }
  return writer.n - 1;
}

size_t StrCopyS2W(KZ2_WCHAR* dst, const char* src, size_t max) {
  if (!dst) return 0;
  BoundedWriter<uint16_t> writer{dst, max};
  if (!ConvertS2W(src, kUnlimited, DYNCONV_NO_BOM, writer)) {
    dst[writer.n] = 0;
    return writer.n;
  }
  return writer.n - 1;
}

size_t StrLenW2S(const KZ2_WCHAR* src) {
  ByteCounter counter;
  ConvertW2S(src, kUnlimited, DYNCONV_NO_BOM, counter);
  return counter.n - 1;
}

size_t StrLenS2W(const char* src) {
  UnitByteCounter counter;
  ConvertS2W(src, kUnlimited, DYNCONV_NO_BOM, counter);
  return counter.n / 2 - 1;
}

char* StrNewCopyW2S(const KZ2_WCHAR* src) {
  const size_t len = StrLenW2S(src);
  char* const copy = static_cast<char*>(SAFE_MALLOC(len + 1));
  StrCopyW2S(copy, src, len);
  return copy;
}

KZ2_WCHAR* StrNewCopyS2W(const char* src) {
  const size_t len = StrLenS2W(src);
  KZ2_WCHAR* const copy = static_cast<KZ2_WCHAR*>(SAFE_MALLOC((len + 1) * sizeof(KZ2_WCHAR)));
  StrCopyS2W(copy, src, len);
  return copy;
}

char* StrNullCopyW2S(const KZ2_WCHAR* src) { return src ? StrNewCopyW2S(src) : nullptr; }
KZ2_WCHAR* StrNullCopyS2W(const char* src) { return src ? StrNewCopyS2W(src) : nullptr; }

int StrMsgAdjustToNativeL(StrMsg* msg) {
  if (!msg) return 0;
  const bool inReceive = msg->rbuf != nullptr;
  const char* const text = inReceive ? msg->rbuf : msg->buf;
  // A receive buffer's size of 0 means our own text of unknown size; the build buffer
  // always has its capacity.
  const size_t known = inReceive ? msg->rsize : msg->buildSize;
  if (!text || (known < 2 && (known != 0 || !inReceive))) return 0;
  const int mark = MsgCheckLEBOM(text);
  if (mark == 0) return 0;
  if (mark != 1 && mark != 2) return -2;
  StrMsg tmp;
  if (ConvertMarkedText(text, known, mark, DYNCONV_MESSAGE, &tmp) < 0) {
    DBG_PLAIN(kTraceLevel, "StrMsgAdjustToNativeL: conversion of a UTF-16 message failed\n");
    return -1;
  }
  if (inReceive && (msg->flags & STRMSG_ROWNED)) SAFE_FREE(msg->rbuf);
  msg->rbuf = tmp.buf;
  msg->rsize = tmp.buildSize;
  msg->flags |= STRMSG_ROWNED;
  msg->cursor = nullptr;
  return 1;
}

int DynBufAdjustToNative(char** buffer, size_t* size, int flags) {
  if (!buffer || !*buffer || !size) return -1;
  if (*size < 2) return 0;
  const int mark = MsgCheckLEBOM(*buffer);
  if (mark == 0) return 0;
  if (mark != 1 && mark != 2) return -2;
  StrMsg tmp;
  const long written = ConvertMarkedText(*buffer, *size, mark, flags & DYNCONV_MESSAGE, &tmp);
  if (written < 0) return -1;
  SAFE_FREE(*buffer);
  *buffer = tmp.buf;
  *size = static_cast<size_t>(written);
  if (flags & DYNCONV_TRIM) *buffer = static_cast<char*>(SAFE_REALLOC(*buffer, *size));
  return 1;
}

int MsgCheckLEBOM(const void* bytes) {
  if (!bytes) return 0;
  const uint8_t* const b = static_cast<const uint8_t*>(bytes);
  if (b[0] == 0xFF && b[1] == 0xFE) return 1;
  if (b[0] == 0xFE && b[1] == 0xFF) return 2;
  return 0;
}

int MsgCheckBOM(const void* bytes) {
  if (!bytes) return 0;
  uint16_t first;
  memcpy(&first, bytes, sizeof first);
  return first == 0xFEFF ? 1 : first == 0xFFFE ? 2 : 0;
}

int IsStringMarkedUnicode(const void* bytes) { return MsgCheckBOM(bytes); }

int MsgUnicode2Ascii(char* message) { return UnicodeMessageToBytes(message, false); }
int MsgReversedUnicode2Ascii(char* message) { return UnicodeMessageToBytes(message, true); }

void MsgReversedUnicode2Unicode(KZ2_WCHAR* units) {
  if (!units) return;
  for (size_t i = 0;; ++i) {
    units[i] = static_cast<KZ2_WCHAR>(units[i] << 8 | units[i] >> 8);
    if (units[i] == 0 && i > 0 && units[i - 1] == 0) return;
  }
}

void BufReversedUnicode2Unicode(KZ2_WCHAR* units, size_t count) {
  if (!units) return;
  for (size_t i = 0; i < count; ++i)
    units[i] = static_cast<KZ2_WCHAR>(units[i] << 8 | units[i] >> 8);
}

int MsgAscii2Unicode(char* message) {
  if (!message) return -1;
  uint8_t* const p = reinterpret_cast<uint8_t*>(message);
  // Backwards, so that no byte is overwritten before it is read.
  for (size_t i = StrMsgTSize(message); i-- > 0;) WriteUnit(p + 2 * i, p[i], false);
  return 1;
}

int StrMaxBitsUTF16LE(const KZ2_WCHAR* text, int limit) {
  const auto cls = [](uint16_t u) {
    return u < 0x80 ? 7 : u < 0x100 ? 8 : IsHighSurrogate(u) ? 20 : 16;
  };
  const uint8_t* const p = reinterpret_cast<const uint8_t*>(text);
  int widest = 0;
  for (size_t i = 0; p; ++i) {
    const uint16_t u = ReadUnit(p + 2 * i, false);
    if (u == 0) break;
    const int c = cls(u);
    if (limit == -1) return c;
    if (limit == 0) {
      widest = std::max(widest, c);
      if (widest == 20) break;
    } else if (c > limit) {
      return c;
    }
  }
  return limit == 0 ? widest : limit == -1 ? 0 : limit;
}

int StrUsesPUAspecialUTF16LE(const KZ2_WCHAR* text) {
  const uint8_t* const p = reinterpret_cast<const uint8_t*>(text);
  for (size_t i = 0; p; ++i) {
    const uint16_t u = ReadUnit(p + 2 * i, false);
    if (u == 0) break;
    if (IsRawEscape(u)) return 1;
  }
  return 0;
}

int StrIsPureAscii(const char* text) {
  for (const char* p = text; p && *p; ++p) {
    if (static_cast<unsigned char>(*p) & 0x80) return 0;
  }
  return 1;
}

void MsgConvertNullToChar(char* message) {
  const size_t size = StrMsgTSize(message);
  if (size >= 2) ReplaceBytes(message, size - 2, '\0', '\003');
}

void MsgConvertNullToCharWithZeros(char* message) {
  const size_t size = StrMsgTSize(message);
  if (size >= 1) ReplaceBytes(message, size - 1, '\0', '\003');
}

void MsgConvertCharToNull(char* message) {
  const size_t size = StrMsgTSize(message);
  if (size >= 2) ReplaceBytes(message, size - 2, '\003', '\0');
}

void StrConvertCharToNull(char* text) {
  if (text) ReplaceBytes(text, strlen(text), '\003', '\0');
}

int uuencode(const char* text, char** out) {
  if (!out) return -1;
  *out = nullptr;
  if (!text) return -1;
  const uint8_t* const in = reinterpret_cast<const uint8_t*>(text);
  const size_t n = strlen(text);
  const size_t tail = n % 3;
  char* const result = static_cast<char*>(SAFE_MALLOC(n / 3 * 4 + (tail ? tail + 1 : 0) + 1));
  char* o = result;
  const auto put = [&o](unsigned v) { *o++ = static_cast<char>((v & 0x3F) + 0x20); };
  for (size_t i = 0; i < n; i += 3) {
    const unsigned b0 = in[i];
    const unsigned b1 = i + 1 < n ? in[i + 1] : 0;
    const unsigned b2 = i + 2 < n ? in[i + 2] : 0;
    put(b0 >> 2);
    put(b0 << 4 | b1 >> 4);
    if (i + 1 < n) put(b1 << 2 | b2 >> 6);
    if (i + 2 < n) put(b2);
  }
  *o = '\0';
  *out = result;
  return 0;
}

int uudecode(const char* text, char** out) {
  if (!out) return -1;
  *out = nullptr;
  if (!text) return -1;
  const size_t n = strlen(text);
  if (n % 4 == 1) return -1;  // no encoding leaves a single character over
  char* const result = static_cast<char*>(SAFE_MALLOC(n / 4 * 3 + 3));
  char* o = result;
  const auto at = [text, n](size_t i) -> unsigned {
    return i < n ? (static_cast<unsigned char>(text[i]) - 0x20) & 0x3F : 0;
  };
  for (size_t i = 0; i < n; i += 4) {
    const unsigned c0 = at(i), c1 = at(i + 1), c2 = at(i + 2), c3 = at(i + 3);
    *o++ = static_cast<char>(c0 << 2 | c1 >> 4);
    if (i + 2 < n) *o++ = static_cast<char>((c1 << 4 | c2 >> 2) & 0xFF);
    if (i + 3 < n) *o++ = static_cast<char>((c2 << 6 | c3) & 0xFF);
  }
  *o = '\0';
  *out = result;
  return 0;
}

size_t lstrlenW(const KZ2_WCHAR* text) {
  size_t n = 0;
  while (text && text[n]) ++n;
  return n;
}

size_t lstrlenA(const char* text) { return text ? strlen(text) : 0; }

size_t StrCopyW2A(char* dst, const KZ2_WCHAR* src, size_t max) {
  const size_t len = lstrlenW(src);
  if (max == 0 || !dst) return len + 1;
  const size_t n = std::min(len, max);
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<char>(src[i] & 0xFF);
  dst[n] = '\0';
  return n + 1;
}

size_t StrCopyA2W(KZ2_WCHAR* dst, const char* src, size_t max) {
  const size_t len = lstrlenA(src);
  if (max == 0 || !dst) return len + 1;
  const size_t n = std::min(len, max);
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<unsigned char>(src[i]);
  dst[n] = 0;
  return n + 1;
}

int IsConvertableW2A(const KZ2_WCHAR* src) {
  for (const KZ2_WCHAR* p = src; p && *p; ++p) {
    if (*p & 0xFF00) return 0;
  }
  return 1;
}

KZ2_WCHAR* StrNewCopyA2W(const char* src) {
  const size_t len = lstrlenA(src);
  KZ2_WCHAR* const copy = static_cast<KZ2_WCHAR*>(SAFE_MALLOC((len + 1) * sizeof(KZ2_WCHAR)));
  copy[0] = 0;
  if (len) StrCopyA2W(copy, src, len);
  return copy;
}

KZ2_WCHAR* StrNullCopyA2W(const char* src) { return src ? StrNewCopyA2W(src) : nullptr; }

char* StrNullCopyW2A(const KZ2_WCHAR* src) {
  if (!src) return nullptr;
  const size_t len = lstrlenW(src);
  char* const copy = static_cast<char*>(SAFE_MALLOC(len + 1));
  copy[0] = '\0';
  if (len) StrCopyW2A(copy, src, len);
  return copy;
}

char* StrNewCopyW2A(const KZ2_WCHAR* src) {
  const size_t max = 3 * lstrlenW(src);  // no unit needs more than three bytes
  char* const copy = static_cast<char*>(SAFE_MALLOC(max + 1));
  StrCopyW2S(copy, src, max);
  return copy;
}

char* StrNullCopyAdjustLC(const char* text, const char* codeSet) {
  return IconvCopy(text, "UTF-8", codeSet);
}

char* StrNullCopyAdjustLC_input(const char* text, const char* codeSet) {
  return IconvCopy(text, codeSet, "UTF-8");
}

int IsValidUXLocale(const char* codeSet) {
  if (!codeSet) return 0;
  // UTF-8 is tested as a conversion from Latin-1, under either of its usual names.
  const bool utf8 = strcmp(codeSet, "UTF-8") == 0;
  const char* const candidates[] = {utf8 ? "8859-1" : codeSet, utf8 ? "ISO-8859-1" : nullptr};
  for (const char* from : candidates) {
    if (!from) continue;
    const iconv_t cd = iconv_open("UTF-8", from);
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      iconv_close(cd);
      return 1;
    }
  }
  return 0;
}

}  // extern "C"
