// Text messages (see strmsg.h): building, parsing and buffer sizing of StrMsgText.
//
// A StrMsg context owns up to two heap buffers (flags STRMSG_OWNED, STRMSG_ROWNED); the
// default context is the StrMsgPtd block in registry slot 2. Called by the IPC layer, the
// packed-message and error modules and every agent that talks to its peers.
// Rules: a caller's buffer is never freed here; the build and receive slots never hold the
// same buffer; the parse cursor always points into the current parse text or is null;
// every walk of a text stays inside its known size (buildSize, rsize).
#include "cmn/strmsg.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "cmn/cmnsrc.h"
#include "cmn/ctxreg.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/safemem.h"
#include "cmn/ucs.h"

CMN_SOURCE_ID("lib/cmn/strmsg.cpp");

extern "C" {

// Defaults equal the fallbacks in StrMsgConfigure. dynBufMax caps every dynamic build buffer.
// dynBufOpt above 1024 selects the stepped policy in DynBufOptimizeSize; at 1024 or below, sizes
// are rounded up to a multiple of it. dynBufOversize multiplies the size asked for a receive.
int32_t dynBufMax = 0xFFFFFF;
int32_t dynBufOpt = 2016;
int32_t dynBufOversize = 1;

}  // extern "C"

namespace {

constexpr int kTraceLevel = 25;  // refusals of texts and sizes
// Steps of the policy used when dynBufOpt is above 1024: a need is raised to the first step that
// holds it, and beyond the last step it is rounded up to kPolicyGrain.
constexpr int64_t kPolicyStep1 = 16256;
constexpr int64_t kPolicyStep2 = 102400;  // also the largest buffer reused for the next message
constexpr int64_t kPolicyStep3 = 204800;
constexpr int64_t kPolicyGrain = 65536;
constexpr size_t kDumpLimit = 80;
// ParseDouble reads at most this many characters. Its buffer is this times kDecimalPointMax plus
// one, so every '.' can widen into the longest decimal point handled.
constexpr size_t kFloatFieldMax = 320;
constexpr size_t kDecimalPointMax = 4;  // longest locale decimal point handled

// Static storage handed to the registry through the descriptor below; StrMsgGetGlobal asks
// CmnCreateContextEx for the context it describes.
StrMsg strMsgPtdStorage;

// Frees the buffers the block owns; the block itself is static and stays.
void StrMsgPtdFree(void* block) { StrMsgFreeL(static_cast<StrMsg*>(block)); }

const CmnContextDescriptor strMsgPtdDescriptor = {
    "StrMsgPtd", &strMsgPtdStorage, sizeof(StrMsg), StrMsgAtInit, nullptr, StrMsgPtdFree,
};

// Sizes are kept in 32 bits; larger values saturate rather than wrap.
uint32_t ClampSize(size_t size) { return size > UINT32_MAX ? UINT32_MAX : uint32_t(size); }

// True when p lies in [base, base + size); a null base contains nothing. The subtraction is done
// only after a >= b, so it cannot wrap.
bool Inside(const void* p, const void* base, size_t size) {
  const auto a = reinterpret_cast<uintptr_t>(p);
  const auto b = reinterpret_cast<uintptr_t>(base);
  return base && a >= b && a - b < size;
}

// The text that parsing reads and how far it may be walked.
struct ParseView {
  char* text;
  size_t size;  // known size; meaningful only when `known`
  bool known;   // false: our own receive text, walked to its end
};

// The receive buffer wins when there is one, and rsize 0 there means unknown. The build buffer
// always has a known size, and a null build buffer gives size 0.
ParseView ParseTextOf(const StrMsg* msg) {
  if (msg->rbuf) return {msg->rbuf, msg->rsize, msg->rsize != 0};
  return {msg->buf, msg->buf ? msg->buildSize : 0u, true};
}

// Total bytes of the text including its closing double NUL, or 0 when a known-size text does not
// end inside its size.
size_t MeasureView(const ParseView& v) {
  return v.known ? StrMsgTSizeN(v.text, v.size) : StrMsgTSize(v.text);
}

// The cursor points into the build buffer exactly when there is no receive buffer.
bool CursorInBuild(const StrMsg* msg) { return msg->cursor && !msg->rbuf; }

// Empties the build slot; frees the buffer when owned. Flags stay.
void ClearBuild(StrMsg* msg) {
  // Only an owned buffer is freed; a caller's buffer is just forgotten.
  if (msg->buf && (msg->flags & STRMSG_OWNED)) SAFE_FREE(msg->buf);
  // Must run before buf is cleared; a cursor into the receive text is kept.
  if (CursorInBuild(msg)) msg->cursor = nullptr;
  msg->buf = nullptr;
  msg->buildSize = 0;
  msg->length = 0;
  msg->mark = 0;
}

// Drops the receive buffer (freed when owned); parsing then has no position.
void DropReceive(StrMsg* msg) {
  if (!msg->rbuf) return;
  if (msg->flags & STRMSG_ROWNED) SAFE_FREE(msg->rbuf);
  msg->rbuf = nullptr;
  msg->rsize = 0;
  // Cleared so that a later caller's receive text is not taken as owned.
  msg->flags &= ~uint32_t(STRMSG_ROWNED);
  msg->cursor = nullptr;
}

// Makes `buffer` the build buffer. Keeps the current build buffer when it is `buffer`;
// takes the receive buffer out of its slot when it is `buffer`, so that one buffer never
// sits in both slots, keeping its ownership and the parse position in it. Refuses a
// buffer that lies inside an owned buffer of the context (freeing that would free it).
bool SetBuild(StrMsg* msg, char* buffer, size_t size, bool owned) {
  // Passing the current build buffer again is allowed; only a different pointer inside it is
  // refused.
  const bool inOwnedBuild =
      (msg->flags & STRMSG_OWNED) && buffer != msg->buf && Inside(buffer, msg->buf, msg->buildSize);
  // A receive size of 0 means unknown, so the owned text is measured by walking it.
  const bool inOwnedReceive =
      (msg->flags & STRMSG_ROWNED) && buffer != msg->rbuf &&
      Inside(buffer, msg->rbuf, msg->rsize ? msg->rsize : StrMsgTSize(msg->rbuf));
  if (inOwnedBuild || inOwnedReceive) {
    DBG_PLAIN(kTraceLevel, "StrMsg: buffer inside an owned buffer of the context refused");
    return false;
  }
  // The same buffer again: ownership is only ever added, never lost by passing owned false.
  if (buffer && buffer == msg->buf) {
    owned = owned || (msg->flags & STRMSG_OWNED);
  } else if (buffer && buffer == msg->rbuf) {
    owned = owned || (msg->flags & STRMSG_ROWNED);
    // The old build buffer goes. ClearBuild is not needed because the cursor points into the
    // receive text, which becomes the build text here.
    if (msg->buf && (msg->flags & STRMSG_OWNED)) SAFE_FREE(msg->buf);
    msg->rbuf = nullptr;  // the cursor stays: it points into the same text
    msg->rsize = 0;
    msg->flags &= ~uint32_t(STRMSG_ROWNED);
  } else {
    // Frees an owned previous build buffer; with a null buffer this only empties the slot.
    ClearBuild(msg);
  }
  msg->buf = buffer;
  msg->buildSize = buffer ? ClampSize(size) : 0;
  // Callers that attach an existing message set its length afterwards (StrMsgAttachBufL,
  // StrMsgUseL).
  msg->length = 0;
  msg->mark = 0;
  if (owned)
    msg->flags |= STRMSG_OWNED;
  else
    msg->flags &= ~uint32_t(STRMSG_OWNED);
  return true;
}

// Ends the message at `length`: the final NUL there (and a second one for an empty
// message, so that the text stays a valid message).
void TerminateAt(StrMsg* msg, uint32_t length) {
  msg->length = length;
  // Length is recorded even when the buffer cannot hold the NUL there. Example: for "12\0 ab\0\0"
  // (length 7), TerminateAt(3) writes buf[3] = '\0', giving "12\0\0", a one-field message.
  if (!msg->buf || length >= msg->buildSize) return;
  msg->buf[length] = '\0';
  if (length == 0 && msg->buildSize > 1) msg->buf[1] = '\0';
}

// The message number of a first field, or false when it is no number.
bool FirstFieldNumber(const char* text, int* number) {
  *number = int(strtol(text, nullptr, 10));
  // strtol gives 0 for a non-number, so a 0 counts only when the field starts with '0'. Example:
  // "12x" gives 12 and true; "ab" gives false.
  return *number != 0 || text[0] == '0';
}

// Example: RoundUp(70000, 65536) = 131072.
int64_t RoundUp(int64_t n, int64_t grain) { return (n + grain - 1) / grain * grain; }

// "%f" with '.' whatever the locale's decimal point is.
void FormatDouble(char* out, size_t size, double value) {
  snprintf(out, size, "%f", value);
  const char* const point = localeconv()->decimal_point;
  // Nothing to change when the locale's point is already "." or empty.
  if (!point || strcmp(point, ".") == 0 || !*point) return;
  char* const at = strstr(out, point);
  if (!at) return;
  const size_t pointLen = strlen(point);
  *at = '.';
  // Closes the gap left by a longer point, moving the rest and its NUL. Example: a two-byte point
  // in "1XY5" becomes "1.5".
  memmove(at + 1, at + pointLen, strlen(at + pointLen) + 1);
}

// A "%f" field (cut to 320 characters) with '.' turned into the locale's decimal point.
bool ParseDouble(const char* field, double* value) {
  const char* point = localeconv()->decimal_point;
  // An empty point, or one too long for the buffer, falls back to ".", so the text is read as
  // written.
  if (!point || !*point || strlen(point) > kDecimalPointMax) point = ".";
  const size_t pointLen = strlen(point);
  char text[kFloatFieldMax * kDecimalPointMax + 1];
  size_t out = 0;
  for (size_t i = 0; i < kFloatFieldMax && field[i]; ++i) {
    if (field[i] == '.') {
      memcpy(text + out, point, pointLen);
      out += pointLen;
    } else {
      text[out++] = field[i];
    }
  }
  text[out] = '\0';
  // sscanf reads with the locale's decimal point, which the loop put back in place of '.'.
  return sscanf(text, "%lf", value) == 1;
}

// Runs one typed append conversion; false for an unknown letter or a failed append.
bool AppendTyped(StrMsg* msg, char letter, va_list* args) {
  // 400 bytes hold the longest "%f" of any double, which is over 300 characters near the largest
  // values.
  char text[400];
  const char* field = text;
  switch (letter) {
    case 's':
      field = va_arg(*args, const char*);  // null: an empty field
      break;
    case 'd':
      snprintf(text, sizeof text, "%d", va_arg(*args, int));
      break;
    case 'u':
      snprintf(text, sizeof text, "%u", va_arg(*args, unsigned));
      break;
    case 'l':
      snprintf(text, sizeof text, "%lu", va_arg(*args, unsigned long));
      break;
    case 'O': {
      const unsigned low = va_arg(*args, unsigned);
      const unsigned high = va_arg(*args, unsigned);
      // One field holding two numbers with a blank between them. Fields end at NULs, so the blank
      // stays inside the field.
      snprintf(text, sizeof text, "%u %u", low, high);
      break;
    }
    case 'f':
      FormatDouble(text, sizeof text, va_arg(*args, double));
      break;
    case 'p':
      // Hexadecimal with 0x also for null, so that "%p" parsing reads every value back.
      snprintf(text, sizeof text, "0x%lx",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(va_arg(*args, void*))));
      break;
    default:
      return false;
  }
  return StrMsgAppendL(msg, field) == 0;
}

// Runs one typed parse conversion on `field`; false when it gives no single value.
bool ParseTyped(const char* field, char letter, va_list* args) {
  switch (letter) {
    case 's': {
      char* const out = va_arg(*args, char*);
      if (!out) return false;
      // Copies with no bound, so out must hold the whole field.
      strcpy(out, field);
      return true;
    }
    case 'S': {
      char* const out = va_arg(*args, char*);
      const size_t size = va_arg(*args, size_t);
      const size_t len = strlen(field);
      if (!out || len >= size) {
        // The output is emptied so that a refused field leaves no stale text.
        if (out && size) out[0] = '\0';
        DBG_PLAIN(kTraceLevel, "StrParseMessageF: field of %zu bytes refused for a %zu-byte buffer",
                  len, size);
        return false;
      }
      memcpy(out, field, len + 1);
      return true;
    }
    case 'd': {
      int* const out = va_arg(*args, int*);
      return out && sscanf(field, "%d", out) == 1;
    }
    case 'u': {
      unsigned* const out = va_arg(*args, unsigned*);
      return out && sscanf(field, "%u", out) == 1;
    }
    case 'l': {
      unsigned long* const out = va_arg(*args, unsigned long*);
      return out && sscanf(field, "%lu", out) == 1;
    }
    case 'O': {
      void* const out = va_arg(*args, void*);
      uint32_t words[2] = {0, 0};
      unsigned low = 0, high = 0;
      const int got = sscanf(field, "%u %u", &low, &high);
      // got < 1 also covers sscanf's EOF for an empty field.
      if (!out || got < 1) return false;
      words[0] = low;
      // A field holding a single number gives 0 as the second word.
      words[1] = got == 2 ? high : 0;
      memcpy(out, words, sizeof words);
      return true;
    }
    case 'f': {
      double* const out = va_arg(*args, double*);
      return out && ParseDouble(field, out);
    }
    case 'p': {
      void** const out = va_arg(*args, void**);
      return out && sscanf(field, "%p", out) == 1;
    }
    default:
      return false;
  }
}

}  // namespace

extern "C" {

// Walks field by field: each field's NUL is followed either by a blank (more fields) or by a
// second NUL (the end). Example: "12\0 ab\0\0" gives 4 and then 8; text[7] is NUL, so the result
// is 8. There is no bound, so the text must be ended.
size_t StrMsgTSize(const char* text) {
  if (!text) return 0;
  size_t pos = 0;
  for (;;) {
    pos += strlen(text + pos) + 2;
    if (text[pos - 1] == '\0') return pos;
  }
}

// Same walk as StrMsgTSize, but never past available bytes; returns 0 when the closing double NUL
// is not found. Example: "12\0 ab\0\0" gives 8 with available 8, and 0 with available 7.
size_t StrMsgTSizeN(const char* text, size_t available) {
  if (!text) return 0;
  size_t pos = 0;
  while (pos < available) {
    const void* const nul = memchr(text + pos, '\0', available - pos);
    if (!nul) break;
    const size_t end = static_cast<const char*>(nul) - text;  // the field's NUL
    // The byte after the NUL must exist before it is read.
    if (end + 1 >= available) break;
    if (text[end + 1] == '\0') return end + 2;
    pos = end + 2;  // over the NUL and the blank
  }
  return 0;
}

// Returns -1 for a negative need or one above dynBufMax. Example with dynBufOpt 2016: need 3 gives
// 2016, need 20000 gives 102400, and need 300000 gives 327680. With dynBufOpt 512, need 1000 gives
// 1024.
int64_t DynBufOptimizeSize(int64_t needed) {
  const int64_t max = dynBufMax;
  const int64_t opt = dynBufOpt;
  if (needed < 0 || needed > max) return -1;
  int64_t size;
  if (opt > 1024) {
    if (needed <= opt)
      size = opt;
    else if (needed <= kPolicyStep1)
      size = kPolicyStep1;
    else if (needed <= kPolicyStep2)
      size = kPolicyStep2;
    else if (needed <= kPolicyStep3)
      size = kPolicyStep3;
    else
      size = RoundUp(needed, kPolicyGrain);
  } else {
    size = opt > 0 ? RoundUp(needed, opt) : needed;
  }
  return std::min(size, max);  // still >= needed, since needed <= max
}

// Returns the usable build size, or -1. A receive multiplies the need by dynBufOversize, drops the
// receive slot and forces a dynamic buffer; other requests obey the 100K limit flag. A caller's
// buffer is never resized.
int64_t DynBufChkSizeL(StrMsg* msg, int64_t needed, int mode) {
  if (!msg || needed < 0) return -1;
  if (mode & DYNBUF_RECEIVE) {
    if (dynBufOversize > 1 && __builtin_mul_overflow(needed, int64_t(dynBufOversize), &needed))
      return -1;
    DropReceive(msg);  // a message is always received into the build buffer
    mode |= DYNBUF_DYNAMIC;
  } else if ((msg->flags & STRMSG_LIMIT) && needed > STRMSG_LIMIT_100K) {
    DBG_PLAIN(kTraceLevel, "DynBufChkSizeL: %lld bytes refused, 100 KB limit",
              static_cast<long long>(needed));
    return -1;
  }
  // A dynamic request on a caller's buffer swaps it for a new owned buffer: the slot is emptied,
  // and the size is allocated below from a null buf.
  if ((mode & DYNBUF_DYNAMIC) && !(msg->flags & STRMSG_OWNED)) {
    ClearBuild(msg);  // a caller's buffer is left alone
    msg->flags |= STRMSG_OWNED;
  }
  if (!(msg->flags & STRMSG_OWNED)) {
    // A need equal to the buffer size is refused too, so a fixed buffer must be strictly larger
    // than the need.
    if (!msg->buf || needed >= int64_t(msg->buildSize)) return -1;
    return msg->buildSize;
  }

  const int64_t want = DynBufOptimizeSize(needed);
  if (want < 0) {
    DBG_PLAIN(kTraceLevel, "DynBufChkSizeL: %lld bytes above the maximum %d",
              static_cast<long long>(needed), dynBufMax);
    return -1;
  }
  const int64_t current = msg->buf ? int64_t(msg->buildSize) : 0;
  if (want == current) return current;
  // Appends (mode 0) and DYNBUF_KEEP keep the content and only grow. Starts and receives may get a
  // fresh buffer, and the old content is discarded.
  const bool append = (mode & DYNBUF_KEEP) || !(mode & (DYNBUF_RECEIVE | DYNBUF_START));
  if (append) {
    if (want < current) return current;
    const bool rebase = CursorInBuild(msg);
    const ptrdiff_t at = rebase ? msg->cursor - msg->buf : 0;
    char* const grown = static_cast<char*>(SAFE_REALLOC(msg->buf, size_t(want)));
    // On failure msg->buf is left as it was.
    if (!grown) return -1;
    if (rebase) msg->cursor = grown + at;
    msg->buf = grown;
  } else {
    // A start reuses a larger buffer of up to kPolicyStep2 bytes instead of shrinking it. A
    // receive always takes the policy size.
    if (!(mode & DYNBUF_RECEIVE) && want < current && current <= kPolicyStep2) return current;
    ClearBuild(msg);
    msg->buf = static_cast<char*>(SAFE_MALLOC(size_t(want)));
    if (!msg->buf) return -1;
  }
  // want is at most dynBufMax, which StrMsgConfigure keeps within 32 bits.
  msg->buildSize = uint32_t(want);
  return want;
}

// STRMSG_DEFAULT keeps StrMsgDelete away from the registry's context.
void StrMsgAtInit(void* block) { static_cast<StrMsg*>(block)->flags = STRMSG_DEFAULT; }

// The context used by every wrapper without the L suffix.
StrMsg* StrMsgGetGlobal(void) {
  return static_cast<StrMsg*>(CmnCreateContextEx(&strMsgPtdDescriptor, CMN_CTX_STRMSG));
}

char* StrMsgGetBufL(StrMsg* msg) { return msg ? msg->buf : nullptr; }
char* StrMsgGetBuf(void) { return StrMsgGetBufL(StrMsgGetGlobal()); }
// Same text that parsing reads: the receive buffer, else the build buffer.
char* StrMsgGetRBufL(StrMsg* msg) { return msg ? (msg->rbuf ? msg->rbuf : msg->buf) : nullptr; }
char* StrMsgGetRBuf(void) { return StrMsgGetRBufL(StrMsgGetGlobal()); }

size_t StrMsgSizeBufL(StrMsg* msg) {
  // 0 when the build text does not end within buildSize.
  return msg && msg->buf ? StrMsgTSizeN(msg->buf, msg->buildSize) : 0;
}

size_t StrMsgSizeRBufL(StrMsg* msg) { return msg ? MeasureView(ParseTextOf(msg)) : 0; }

void StrMsgSet100kLimitL(StrMsg* msg, int on) {
  if (!msg) return;
  if (on)
    msg->flags |= STRMSG_LIMIT;
  else
    msg->flags &= ~uint32_t(STRMSG_LIMIT);
}
void StrMsgSet100kLimit(int on) { StrMsgSet100kLimitL(StrMsgGetGlobal(), on); }

// Zeroes everything, flags included; nothing is freed, so a used context should go through
// StrMsgFreeL first.
void StrMsgInitL(StrMsg* msg) {
  if (msg) memset(msg, 0, sizeof *msg);
}

StrMsg* StrMsgNew(void) {
  StrMsg* const msg = static_cast<StrMsg*>(SAFE_CALLOC(1, sizeof(StrMsg)));
  // STRMSG_NEW marks a heap context, so StrMsgDelete also frees the struct.
  if (msg) msg->flags = STRMSG_NEW;
  return msg;
}

void StrMsgDelete(StrMsg** msg) {
  if (!msg || !*msg) return;
  StrMsg* const m = *msg;
  // The default context is left as is, and *msg is not cleared.
  if (m->flags & STRMSG_DEFAULT) return;
  StrMsgFreeL(m);
  // StrMsgFreeL keeps STRMSG_NEW, so it is still readable here. A context without it is a caller's
  // struct: only its buffers are freed.
  if (m->flags & STRMSG_NEW) SAFE_FREE(m);
  *msg = nullptr;
}

void StrMsgFreeL(StrMsg* msg) {
  if (!msg) return;
  // Buffers without their ownership flag stay attached.
  if (msg->flags & STRMSG_OWNED) ClearBuild(msg);
  if (msg->flags & STRMSG_ROWNED) DropReceive(msg);
}

void StrMsgAttachBufL(StrMsg* msg, char* buffer, size_t size, size_t length, int mode) {
  if (!msg) return;
  // Size 0 with a buffer means the text is measured by walking to its closing double NUL.
  const bool measureOwn = buffer && size == 0;
  const size_t own = measureOwn ? StrMsgTSize(buffer) : 0;
  if (!SetBuild(msg, buffer, measureOwn ? own : size, mode & STRMSG_ATTACH_OWNED)) return;
  // The 100K limit is set anew on each attach, from STRMSG_ATTACH_LIMIT.
  StrMsgSet100kLimitL(msg, mode & STRMSG_ATTACH_LIMIT);
  if (!buffer) return;
  if (mode & STRMSG_ATTACH_MEASURE) {
    const size_t total = measureOwn ? own : StrMsgTSizeN(buffer, msg->buildSize);
    if (total == 0)
      DBG_PLAIN(kTraceLevel, "StrMsgAttachBufL: text not ended within %u bytes", msg->buildSize);
    // Length is the index of the final NUL, so appends continue after the last field; a text that
    // does not end gives 0.
    msg->length = total ? uint32_t(total - 1) : 0;
  } else {
    msg->length = ClampSize(length);
  }
}

char* StrMsgDetachBufL(StrMsg* msg) {
  if (!msg || !(msg->flags & STRMSG_OWNED) || !msg->buf) return nullptr;
  char* const buffer = msg->buf;
  msg->buf = nullptr;  // not freed: it passes to the caller
  // Resets sizes and a cursor into the build text. STRMSG_OWNED stays, so the next sizing
  // allocates a fresh buffer.
  ClearBuild(msg);
  return buffer;
}

char* StrMsgDetachRBufL(StrMsg* msg) {
  if (!msg) return nullptr;
  // With no receive buffer, the parse text is the build buffer.
  if (!msg->rbuf) return StrMsgDetachBufL(msg);
  // A caller's receive text is not handed out; it stays attached.
  if (!(msg->flags & STRMSG_ROWNED)) return nullptr;
  char* const buffer = msg->rbuf;
  msg->flags &= ~uint32_t(STRMSG_ROWNED);  // so that dropping does not free it
  DropReceive(msg);
  return buffer;
}

void StrMsgReleaseBufferL(StrMsg* msg, int keep) {
  if (!msg || !(msg->flags & STRMSG_OWNED)) return;
  // Example with dynBufOpt 2016: keep 100 gives policy 2016, so a 2016-byte buffer stays and a
  // 102400-byte one is freed. keep of 0 or less always frees it.
  if (keep > 0) {
    const int64_t policy = DynBufOptimizeSize(keep);
    if (policy >= 0 && int64_t(msg->buildSize) <= policy) return;
  }
  ClearBuild(msg);
}
void StrMsgReleaseBuffer(int keep) { StrMsgReleaseBufferL(StrMsgGetGlobal(), keep); }

void StrMsgParseDoneL(StrMsg* msg) {
  if (msg) DropReceive(msg);
}
void StrMsgParseDone(void) { StrMsgParseDoneL(StrMsgGetGlobal()); }

void StrMsgPrepareForConcurrentAppendL(StrMsg* msg) {
  // Only an owned build text with the receive slot free can move.
  if (!msg || msg->rbuf || !(msg->flags & STRMSG_OWNED) || !msg->buf) return;
  msg->rbuf = msg->buf;  // the cursor stays: it points into the same text
  msg->rsize = msg->buildSize;
  msg->flags |= STRMSG_ROWNED;
  msg->buf = nullptr;  // STRMSG_OWNED stays: the next message gets a fresh dynamic buffer
  msg->buildSize = 0;
  msg->length = 0;
  msg->mark = 0;
}
void StrMsgPrepareForConcurrentAppend(void) {
  StrMsgPrepareForConcurrentAppendL(StrMsgGetGlobal());
}

void StrMsgPrepareForBounceL(StrMsg* msg, char* text) {
  if (!msg) return;
  // A null text means the receive buffer.
  if (!text) text = msg->rbuf;
  if (!text || text == msg->buf) {
    // The build text is already the one to send; only its length is recomputed, and it is kept
    // when the text does not end.
    const size_t total = StrMsgSizeBufL(msg);
    if (total) msg->length = uint32_t(total - 1);
    return;
  }
  if (text == msg->rbuf) {
    const size_t size = msg->rsize ? msg->rsize : StrMsgTSize(text);
    // SetBuild moves the buffer out of the receive slot and keeps its ownership. The limit is
    // switched off because the mode lacks STRMSG_ATTACH_LIMIT.
    StrMsgAttachBufL(msg, text, size, 0, STRMSG_ATTACH_MEASURE);
  } else {
    StrMsgAttachBufL(msg, text, 0, 0, STRMSG_ATTACH_MEASURE);
  }
}
void StrMsgPrepareForBounce(char* text) { StrMsgPrepareForBounceL(StrMsgGetGlobal(), text); }

// Attaches a caller's message as unowned build text and returns its number, or -1. Without a size
// the buffer is exactly the text, so a later append is refused.
int StrMsgUseL(StrMsg* msg, char* text, size_t size) {
  if (!msg || !text) return -1;
  const size_t total = size ? StrMsgTSizeN(text, size) : StrMsgTSize(text);
  int number = 0;
  if (!total || !FirstFieldNumber(text, &number)) return -1;
  if (!SetBuild(msg, text, size ? size : total, false)) return -1;
  StrMsgSet100kLimitL(msg, 0);
  msg->length = uint32_t(total - 1);
  return number;
}
int StrMsgUse(char* text, size_t size) { return StrMsgUseL(StrMsgGetGlobal(), text, size); }

void StrMsgCopy(char* destination, const char* text) {
  // The destination must hold StrMsgTSize(text) bytes, and text must be ended.
  if (destination && text) memcpy(destination, text, StrMsgTSize(text));
}

int StrMsgCopyNew(const char* text, size_t size, StrMsg* msg) {
  if (!text || !msg) return -1;
  if (Inside(text, msg->buf, msg->buildSize)) return -1;  // sizing would overwrite or free it
  const size_t total = size ? StrMsgTSizeN(text, size) : StrMsgTSize(text);
  if (!total) return -1;
  // START|DYNAMIC: a caller's buffer is swapped for an owned one, and an owned buffer of up to
  // kPolicyStep2 bytes may be reused.
  if (DynBufChkSizeL(msg, int64_t(total), DYNBUF_START | DYNBUF_DYNAMIC) < 0) return -1;
  memcpy(msg->buf, text, total);
  msg->length = uint32_t(total - 1);
  msg->mark = 0;
  // A cursor into the old build text no longer meets any field.
  if (CursorInBuild(msg)) msg->cursor = nullptr;
  return 0;
}

void StrMsgConfigure(void) {
  // Each value is preset to its default before reading, and a value outside its range falls back
  // to the default.
  int value = 0xFFFFFF;
  EnvReadInt("KZ2_DYNBUFMAX", &value);
  dynBufMax = value >= 102400 && value <= 0xFFFFFFF ? value : 0xFFFFFF;
  value = 2016;
  EnvReadInt("KZ2_DYNBUFOPT", &value);
  dynBufOpt = value >= 1 && value <= 0xFFFFFF ? value : 2016;
  value = 1;
  EnvReadInt("KZ2_DYNBUFOVERSIZE", &value);
  dynBufOversize = value >= 1 && value <= 16 ? value : 1;
}

int StrMsgInitExL(StrMsg* msg, char* buffer, size_t size, int limit) {
  if (!msg) return -1;
  // Set before sizing, because DynBufChkSizeL checks the flag.
  StrMsgSet100kLimitL(msg, limit == 1);
  int mode = DYNBUF_START;
  if (buffer) {
    // A caller's buffer is attached unowned; sizing then only checks that it is larger than 2
    // bytes.
    if (!SetBuild(msg, buffer, size, false)) return -1;
  } else if (!(msg->flags & STRMSG_OWNED)) {
    // Without a buffer, a caller's old buffer is not reused; an owned one may be.
    mode |= DYNBUF_DYNAMIC;
  }
  if (CursorInBuild(msg)) msg->cursor = nullptr;  // the old text goes
  msg->length = 0;
  msg->mark = 0;
  if (DynBufChkSizeL(msg, 2, mode) < 0) return -1;
  // An empty message, ended by two NULs, which appends extend.
  msg->buf[0] = '\0';
  msg->buf[1] = '\0';
  return 0;
}

int StrMsgStartExL(StrMsg* msg, char* buffer, size_t size, int number, int limit) {
  if (StrMsgInitExL(msg, buffer, size, limit) != 0) return -1;
  char text[16];
  // 16 bytes hold any int with its sign.
  snprintf(text, sizeof text, "%d", number);
  return StrMsgAppendL(msg, text);
}
int StrMsgStartEx(char* buffer, size_t size, int number, int limit) {
  return StrMsgStartExL(StrMsgGetGlobal(), buffer, size, number, limit);
}

StrMsg* StrMsgLocalL(StrMsg* out, char* buffer, size_t size) {
  if (!out) return nullptr;
  StrMsgInitL(out);
  // out is returned even when this fails.
  StrMsgInitExL(out, buffer, size, 1);
  return out;
}

// Writes a blank (except before the first field), the field and two NULs. The blank overwrites the
// old closing NUL, and length ends on the new field's NUL. Example: "12\0\0" (length 2), append
// "ab", gives "12\0 ab\0\0" with length 6.
int StrMsgAppendL(StrMsg* msg, const char* text) {
  if (!msg) return -1;
  const char* field = StrOrEmpty(text);
  const size_t len = strlen(field);
  const uint64_t n = msg->length;
  // The sum below cannot overflow.
  if (len > uint64_t(INT64_MAX) - n - 4) return -1;
  // A field taken from this context's own build text must survive a reallocation.
  const bool own = Inside(field, msg->buf, msg->buildSize);
  const size_t offset = own ? size_t(field - msg->buf) : 0;
  // Asks for one byte more than the blank, the field and the two NULs need.
  if (DynBufChkSizeL(msg, int64_t(n + len + 4), 0) < 0) return -1;
  if (own) field = msg->buf + offset;
  char* const b = msg->buf;
  size_t pos = n;
  if (pos > 0) b[pos++] = ' ';
  // memmove because the field may lie in this same buffer.
  memmove(b + pos, field, len);
  pos += len;
  b[pos] = '\0';
  b[pos + 1] = '\0';
  msg->length = uint32_t(pos + 1);
  return 0;
}
int StrMsgAppend(const char* text) { return StrMsgAppendL(StrMsgGetGlobal(), text); }

// Appends a null-ended list of strings. On failure the message is cut back to its length before
// the call, so no partial list remains.
int StrMsgNAppendVAL(StrMsg* msg, const char* text, va_list args) {
  if (!msg) return -1;
  const uint32_t saved = msg->length;
  va_list ap;
  va_copy(ap, args);
  int result = 0;
  for (const char* t = text; t; t = va_arg(ap, const char*)) {
    if (StrMsgAppendL(msg, t) != 0) {
      TerminateAt(msg, saved);
      result = -1;
      break;
    }
  }
  va_end(ap);
  return result;
}

int StrMsgNAppendL(StrMsg* msg, const char* text, ...) {
  va_list args;
  va_start(args, text);
  const int result = StrMsgNAppendVAL(msg, text, args);
  va_end(args);
  return result;
}

int StrMsgNAppend(const char* text, ...) {
  va_list args;
  va_start(args, text);
  const int result = StrMsgNAppendVAL(StrMsgGetGlobal(), text, args);
  va_end(args);
  return result;
}

int StrMsgTAppend(const char* text, ...) {
  StrMsg* const msg = StrMsgGetGlobal();
  va_list args;
  va_start(args, text);
  int result = 0;
  // No rollback here: fields appended before a failure stay.
  for (const char* t = text; t; t = va_arg(args, const char*)) {
    result = StrMsgAppendL(msg, t);
    if (result != 0) break;
  }
  va_end(args);
  return result;
}

// The format is a run of "%x" pairs, each of which appends one field from the arguments; anything
// else fails. Example: "%d%s" with 5 and "x" appends "5" and "x". On failure the message is cut
// back to its saved length.
int StrMsgFAppendVAL(StrMsg* msg, const char* format, va_list args) {
  if (!msg || !format) return -1;
  const uint32_t saved = msg->length;
  va_list ap;
  va_copy(ap, args);
  int result = 0;
  for (const char* f = format; *f; f += 2) {
    if (f[0] != '%' || !f[1] || !AppendTyped(msg, f[1], &ap)) {
      result = -1;
      break;
    }
  }
  va_end(ap);
  if (result != 0) TerminateAt(msg, saved);
  return result;
}

int StrMsgFAppendVA(const char* format, va_list args) {
  return StrMsgFAppendVAL(StrMsgGetGlobal(), format, args);
}

int StrMsgFAppendL(StrMsg* msg, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = StrMsgFAppendVAL(msg, format, args);
  va_end(args);
  return result;
}

int StrMsgFAppend(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = StrMsgFAppendVAL(StrMsgGetGlobal(), format, args);
  va_end(args);
  return result;
}

int StrMsgMakeVAL(StrMsg* msg, char* buffer, size_t size, int number, const char* text,
                  va_list args) {
  // A caller's buffer gets the 100K limit. A failure in the list cuts back only to the number
  // field.
  if (StrMsgStartExL(msg, buffer, size, number, buffer ? 1 : 0) != 0) return -1;
  return StrMsgNAppendVAL(msg, text, args);
}

int StrMsgMakeL(StrMsg* msg, char* buffer, size_t size, int number, const char* text, ...) {
  va_list args;
  va_start(args, text);
  const int result = StrMsgMakeVAL(msg, buffer, size, number, text, args);
  va_end(args);
  return result;
}

int StrMsgMake(char* buffer, size_t size, int number, const char* text, ...) {
  va_list args;
  va_start(args, text);
  const int result = StrMsgMakeVAL(StrMsgGetGlobal(), buffer, size, number, text, args);
  va_end(args);
  return result;
}

void StrMsgMarkL(StrMsg* msg) {
  if (msg) msg->mark = msg->length;
}
void StrMsgMark(void) { StrMsgMarkL(StrMsgGetGlobal()); }

void StrMsgCutL(StrMsg* msg) {
  // Ignored when the message was cut below the mark since StrMsgMark.
  if (!msg || msg->mark > msg->length) return;
  TerminateAt(msg, msg->mark);
}
void StrMsgCut(void) { StrMsgCutL(StrMsgGetGlobal()); }

// Picks the text to parse and returns its number, with the cursor after the first field. A new
// text becomes an unowned receive buffer; the build or receive buffer is parsed in place. Size 0
// means unknown, walked to the end.
int StrParseStartNL(StrMsg* msg, char* text, size_t size) {
  if (!msg) return -1;
  if (text) {
    if (msg->rbuf && msg->rbuf != text) {
      if ((msg->flags & STRMSG_ROWNED) &&
          Inside(text, msg->rbuf, msg->rsize ? msg->rsize : StrMsgTSize(msg->rbuf))) {
        DBG_PLAIN(kTraceLevel, "StrParseStartL: text inside the owned receive buffer refused");
        msg->cursor = nullptr;
        return -1;
      }
      // The previous receive text is dropped, and freed when owned.
      DropReceive(msg);
    }
    if (text != msg->rbuf && text != msg->buf) {
      msg->rbuf = text;
      msg->rsize = ClampSize(size);
      msg->flags &= ~uint32_t(STRMSG_ROWNED);
    } else if (text == msg->rbuf && msg->rsize == 0) {
      msg->rsize = ClampSize(size);
    }
  }
  // The cursor stays null unless the start succeeds.
  msg->cursor = nullptr;

  ParseView view = ParseTextOf(msg);
  if (!view.text || (view.known && view.size == 0)) return -1;
  const auto first = static_cast<unsigned char>(view.text[0]);
  // A known one-byte text has no second byte to read. An unknown text has a nonzero first byte, so
  // text[1] exists.
  if ((first == 0xFF || first == 0xFE) && (!view.known || view.size >= 2)) {
    const auto second = static_cast<unsigned char>(view.text[1]);
    // A UTF-16 byte order mark. The view is taken again after conversion, since the conversion may
    // replace the buffers.
    if ((first == 0xFF && second == 0xFE) || (first == 0xFE && second == 0xFF)) {
      if (StrMsgAdjustToNativeL(msg) < 0) return -1;
      view = ParseTextOf(msg);
      if (!view.text) return -1;
    }
  }
  const size_t total = MeasureView(view);
  if (total == 0) {
    DBG_PLAIN(kTraceLevel, "StrParseStartL: message not ended within %zu bytes", view.size);
    return -1;
  }
  int number = 0;
  if (!FirstFieldNumber(view.text, &number)) return -1;
  // The cursor always rests on the byte after a field's NUL: a blank before another field, or the
  // closing NUL.
  msg->cursor = view.text + strlen(view.text) + 1;
  return number;
}

int StrParseStartL(StrMsg* msg, char* text) { return StrParseStartNL(msg, text, 0); }
int StrParseStart(char* text) { return StrParseStartL(StrMsgGetGlobal(), text); }

char* StrParseNextL(StrMsg* msg) {
  if (!msg || !msg->cursor) return nullptr;
  const ParseView view = ParseTextOf(msg);
  if (!view.text) return nullptr;
  if (!view.known) {
    if (*msg->cursor == '\0') return nullptr;
    char* const field = msg->cursor + 1;  // over the blank, unchecked
    msg->cursor = field + strlen(field) + 1;
    return field;
  }
  // With a known size, every step is bounded; a field that does not end inside it yields null, and
  // the cursor stays.
  if (!Inside(msg->cursor, view.text, view.size)) return nullptr;
  const size_t at = size_t(msg->cursor - view.text);
  if (view.text[at] == '\0' || at + 1 >= view.size) return nullptr;
  char* const field = view.text + at + 1;
  char* const nul = static_cast<char*>(memchr(field, '\0', view.size - at - 1));
  if (!nul) return nullptr;
  msg->cursor = nul + 1;
  return field;
}
char* StrParseNext(void) { return StrParseNextL(StrMsgGetGlobal()); }

int StrParseNNextVAL(StrMsg* msg, int n, va_list args) {
  if (!msg || n < 0) return -1;
  char* const saved = msg->cursor;
  // First make sure all n fields are there, so that nothing is stored on failure.
  for (int i = 0; i < n; ++i) {
    if (!StrParseNextL(msg)) {
      msg->cursor = saved;
      return -1;
    }
  }
  msg->cursor = saved;
  va_list ap;
  va_copy(ap, args);
  for (int i = 0; i < n; ++i) {
    char** const out = va_arg(ap, char**);
    char* const field = StrParseNextL(msg);
    // A null output pointer skips its field.
    if (out) *out = field;
  }
  va_end(ap);
  return 0;
}

int StrParseNNextL(StrMsg* msg, int n, ...) {
  va_list args;
  va_start(args, n);
  const int result = StrParseNNextVAL(msg, n, args);
  va_end(args);
  return result;
}

int StrParseNNext(int n, ...) {
  va_list args;
  va_start(args, n);
  const int result = StrParseNNextVAL(StrMsgGetGlobal(), n, args);
  va_end(args);
  return result;
}

int StrParseMessageL(StrMsg* msg, int n, char** fields) {
  if (!msg || n <= 0 || !fields) return -1;
  // No rollback: fields stored before a failure stay, and the cursor has moved past them.
  for (int i = 0; i < n; ++i) {
    char* const field = StrParseNextL(msg);
    if (!field) return -1;
    fields[i] = field;
  }
  return 0;
}
int StrParseMessage(int n, char** fields) { return StrParseMessageL(StrMsgGetGlobal(), n, fields); }

int StrParseMessageFVAL(StrMsg* msg, const char* format, va_list args) {
  if (!msg || !format) return -1;
  va_list ap;
  va_copy(ap, args);
  int result = 0;
  for (const char* f = format; *f; f += 2) {
    // The field is taken before the format pair is checked, so a bad pair still uses one field.
    // Fields stored before a failure stay.
    const char* const field = StrParseNextL(msg);
    if (!field || f[0] != '%' || !f[1] || !ParseTyped(field, f[1], &ap)) {
      result = -1;
      break;
    }
  }
  va_end(ap);
  return result;
}

int StrParseMessageFL(StrMsg* msg, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = StrParseMessageFVAL(msg, format, args);
  va_end(args);
  return result;
}

int StrParseMessageF(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = StrParseMessageFVAL(StrMsgGetGlobal(), format, args);
  va_end(args);
  return result;
}

void StrParseMessageToDebugsL(StrMsg* msg, char* text, int level, const char* title,
                              const char* prefix, int withHeader) {
  if (!DBG_ON(level) || !DbgMatch(level)) return;
  // Size comes from the slot the text sits in, so known texts are walked only within it.
  size_t size = 0;  // 0: our own text, size unknown
  if (!text && msg) text = msg->rbuf ? msg->rbuf : msg->buf;
  if (text && msg && text == msg->rbuf) size = msg->rsize;
  if (text && msg && text == msg->buf) size = msg->buildSize;
  if (!text) {
    DbgPlain(level, "StrParseMessageToDebugs: strMsg==NULL");
    return;
  }

  // A local context parses the text, so msg keeps its own parse position.
  StrMsg local;
  StrMsgInitL(&local);
  const int number = StrParseStartNL(&local, text, size);
  if (local.cursor) {
    if (withHeader) DbgPlain(level, "+===== START [%d] %s", number, StrOrNullText(title));
    for (const char* field = StrParseNextL(&local); field; field = StrParseNextL(&local))
      DbgPlain(level, "%s%s", StrOrEmpty(prefix), field);
    if (withHeader) DbgPlain(level, "+===== END");
  } else {
    DbgPlain(level, "INVALID MESSAGE");
  }
  StrMsgFreeL(&local);  // a UTF-16 text was converted into an owned buffer

  // The binary dump has its own level, 300 above the field listing.
  if (!DbgMatch(level + 300)) return;
  size_t dumpSize = size ? StrMsgTSizeN(text, size) : StrMsgTSize(text);
  if (dumpSize == 0) dumpSize = size;  // not ended within its size: dump what is known
  DbgPlain(level + 300, "%s", "");
  DbgPlain(level + 300, "BINARY MESSAGE DUMP:");
  if (dumpSize > kDumpLimit)
    DbgPlain(level + 300, "Note: Message size exceeds %d bytes => output limited.",
             int(kDumpLimit));
  DbgDumpMem(level + 300, text, long(std::min(dumpSize, kDumpLimit)));
}

void StrParseMessageToDebugs(char* text, int level, const char* title, const char* prefix,
                             int withHeader) {
  StrParseMessageToDebugsL(StrMsgGetGlobal(), text, level, title, prefix, withHeader);
}

}  // extern "C"
