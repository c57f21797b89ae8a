// Text messages: the form of every message exchanged with the session manager, the
// media agent and the network child.
//
// A StrMsgText is a list of NUL-ended fields, a blank before every field but the first,
// one more NUL at the end; the first field is the decimal message number. A StrMsg
// context builds and parses one message; every operation exists on the process's
// default context (plain name) and on an explicit one (name ending in L). Fields are
// parsed in place. A received text is never walked past its received size.
//
// Known sizes. Every walk of a text the context holds stays inside its known size: the
// build buffer inside `buildSize`, the receive buffer inside `rsize`. A text that is not
// ended (two NULs) within its known size cannot be parsed (-1). An `rsize` of 0 means
// "size not known": the receive buffer is a text this process built itself and is walked
// to its end. So a text from a peer reaches parsing only with its size:
//  - received into the build buffer (DynBufChkSizeL with DYNBUF_RECEIVE), or
//  - given with its size: StrParseStartNL(ctx, text, size), StrMsgUseL(ctx, text, size),
//    StrMsgAttachBufL(ctx, text, size, ...), StrMsgCopyNew(text, size, ctx).
// StrParseStartL(ctx, text) with a text that is neither the context's build nor receive
// buffer, StrMsgUseL/StrMsgCopyNew with size 0, StrMsgAttachBufL with size 0, StrMsgCopy
// and StrMsgTSize are for texts this process built itself only.
//
// Sizes are computed in 64 bits; a needed size above the bound in force (dynBufMax, the
// 100 KB limit, or a caller's buffer) is refused (-1), never wrapped.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

enum {
  STRMSG_OWNED = 0x01,    // the build buffer is grown and freed here
  STRMSG_LIMIT = 0x02,    // the 100 KB limit is on
  STRMSG_ROWNED = 0x10,   // the receive buffer is owned
  STRMSG_DEFAULT = 0x40,  // the process's default context
  STRMSG_NEW = 0x80,      // the context itself came from StrMsgNew
};

// Modes of DynBufChkSizeL.
enum {
  DYNBUF_RECEIVE = 0x01,
  DYNBUF_START = 0x02,
  DYNBUF_KEEP = 0x04,
  DYNBUF_DYNAMIC = 0x08,
};

// Modes of StrMsgAttachBufL.
enum {
  STRMSG_ATTACH_OWNED = 0x01,
  STRMSG_ATTACH_LIMIT = 0x02,
  STRMSG_ATTACH_MEASURE = 0x04,
};

enum {
  STRMSG_LIMIT_100K = 102399,  // largest message with the 100 KB limit on
  STRMSG_IPC_BUFSIZE = 102400,
};

typedef struct StrMsg {
  uint32_t flags;
  uint32_t buildSize;  // capacity of the build buffer
  char* buf;           // the text being built (or a received text attached for reading)
  uint32_t length;     // offset of the final NUL
  uint32_t mark;
  char* cursor;    // after the field last returned; null when parsing is not possible
  char* rbuf;      // a text being parsed that is not the build buffer
  uint32_t rsize;  // capacity (known size) of the receive buffer; 0 = our own text
} StrMsg;

// The byte form of a message described above; functions take and return it as char*.
typedef char StrMsgText;
// The process's default context: the block in registry slot 2 that the operations without
// an L at the end of their name work on (StrMsgGetGlobal; StrMsgAtInit sets STRMSG_DEFAULT).
typedef StrMsg StrMsgPtd;

// Process-wide size bounds, set by StrMsgConfigure from KZ2_DYNBUFMAX, KZ2_DYNBUFOPT and
// KZ2_DYNBUFOVERSIZE.
extern int32_t dynBufMax;
extern int32_t dynBufOpt;
extern int32_t dynBufOversize;

// Size of a message text including its final NUL; 0 for null. The bounded form never
// reads beyond `available` bytes and gives 0 when the text is not complete within them.
size_t StrMsgTSize(const char* text);
size_t StrMsgTSizeN(const char* text, size_t available);
// Buffer size for a needed size by the growth policy; -1 for a negative size or one above
// dynBufMax. The result is never above dynBufMax.
int64_t DynBufOptimizeSize(int64_t needed);
// Makes the build buffer hold `needed` bytes (DYNBUF_* modes); the size or -1. A receive
// drops the receive buffer and always leaves an owned build buffer; its bytes beyond what
// the receiver writes are not cleared, and parsing walks it only inside `buildSize`.
int64_t DynBufChkSizeL(StrMsg* msg, int64_t needed, int mode);

StrMsg* StrMsgGetGlobal(void);
char* StrMsgGetBuf(void);
char* StrMsgGetBufL(StrMsg* msg);
char* StrMsgGetRBuf(void);
char* StrMsgGetRBufL(StrMsg* msg);
size_t StrMsgSizeBufL(StrMsg* msg);
size_t StrMsgSizeRBufL(StrMsg* msg);
void StrMsgSet100kLimit(int on);
void StrMsgSet100kLimitL(StrMsg* msg, int on);
void StrMsgInitL(StrMsg* msg);
StrMsg* StrMsgNew(void);
void StrMsgDelete(StrMsg** msg);
void StrMsgFreeL(StrMsg* msg);
// Makes `buffer` the build buffer (modes STRMSG_ATTACH_*). Size 0: a text this process
// built itself, whose size is measured. Attaching the current build buffer keeps it (and
// its ownership); attaching the receive buffer moves it to the build slot, still owned when
// it was, and parsing goes on where it stood. A measured text that is not ended within
// `size` gets length 0. A buffer inside an owned buffer of the context (not at its start)
// is refused and nothing changes (StrMsgInitExL, StrMsgUseL: -1).
void StrMsgAttachBufL(StrMsg* msg, char* buffer, size_t size, size_t length, int mode);
char* StrMsgDetachBufL(StrMsg* msg);
char* StrMsgDetachRBufL(StrMsg* msg);
void StrMsgReleaseBuffer(int keep);
void StrMsgReleaseBufferL(StrMsg* msg, int keep);
void StrMsgParseDone(void);
void StrMsgParseDoneL(StrMsg* msg);
void StrMsgPrepareForConcurrentAppend(void);
void StrMsgPrepareForConcurrentAppendL(StrMsg* msg);
// Text null (or the receive buffer): the receive buffer moves to the build slot (see
// StrMsgAttachBufL) with its known size as capacity, so owned buffers stay owned.
void StrMsgPrepareForBounce(char* text);
void StrMsgPrepareForBounceL(StrMsg* msg, char* text);
// Attaches `text` (not owned) as the build buffer with capacity `size` after checking that
// it is ended within `size` (0: our own text) and that its first field is a number; the
// number or -1.
int StrMsgUse(char* text, size_t size);
int StrMsgUseL(StrMsg* msg, char* text, size_t size);
void StrMsgCopy(char* destination, const char* text);
// Copies the message of `text` (ended within `size`; 0: our own text) into the context's
// dynamic build buffer; -1 for null, for a text inside the build buffer, for a text not
// ended within `size`, or when the buffer cannot be sized.
int StrMsgCopyNew(const char* text, size_t size, StrMsg* msg);
void StrMsgConfigure(void);
void StrMsgAtInit(void* block);

int StrMsgStartEx(char* buffer, size_t size, int number, int limit);
int StrMsgStartExL(StrMsg* msg, char* buffer, size_t size, int number, int limit);
int StrMsgInitExL(StrMsg* msg, char* buffer, size_t size, int limit);
StrMsg* StrMsgLocalL(StrMsg* out, char* buffer, size_t size);
int StrMsgAppend(const char* text);
int StrMsgAppendL(StrMsg* msg, const char* text);
int StrMsgNAppend(const char* text, ...);
int StrMsgNAppendL(StrMsg* msg, const char* text, ...);
int StrMsgNAppendVAL(StrMsg* msg, const char* text, va_list args);
int StrMsgTAppend(const char* text, ...);
// Typed fields: a format of two-character conversions, one field each: %s text (null gives
// an empty field), %d int, %u unsigned, %l unsigned long, %O two unsigned int arguments,
// low word first, written "low high", %f double written "%f" with '.' under every locale,
// %p pointer. A bad format or a failed append gives -1 and removes every field of the call.
int StrMsgFAppend(const char* format, ...);
int StrMsgFAppendL(StrMsg* msg, const char* format, ...);
int StrMsgFAppendVA(const char* format, va_list args);
int StrMsgFAppendVAL(StrMsg* msg, const char* format, va_list args);
int StrMsgMake(char* buffer, size_t size, int number, const char* text, ...);
int StrMsgMakeL(StrMsg* msg, char* buffer, size_t size, int number, const char* text, ...);
int StrMsgMakeVAL(StrMsg* msg, char* buffer, size_t size, int number, const char* text,
                  va_list args);
void StrMsgMark(void);
void StrMsgMarkL(StrMsg* msg);
void StrMsgCut(void);
void StrMsgCutL(StrMsg* msg);

// Starts parsing; the message number or -1 (no text, not ended within its known size,
// first field no number, failed UTF-16 conversion). Null parses the context's own text
// (receive buffer, else build buffer). Any other text that is not the receive or build
// buffer becomes the receive buffer (not owned) with size unknown: only for our own
// texts. StrParseStartNL gives such a text with its size (the one for peer texts).
// A text inside an owned receive buffer is refused (-1): dropping that buffer would free it.
int StrParseStart(char* text);
int StrParseStartL(StrMsg* msg, char* text);
int StrParseStartNL(StrMsg* msg, char* text, size_t size);
char* StrParseNext(void);
char* StrParseNextL(StrMsg* msg);
int StrParseNNext(int n, ...);
int StrParseNNextL(StrMsg* msg, int n, ...);
int StrParseNNextVAL(StrMsg* msg, int n, va_list args);
int StrParseMessage(int n, char** fields);
int StrParseMessageL(StrMsg* msg, int n, char** fields);
// Typed parse: one field per conversion; -1 when a field is missing, the format is bad or a
// conversion does not give exactly one value; 0 when the format is used up.
//   %s char*           the field copied whole: our own texts only (no bound)
//   %S char*, size_t   bounded copy for fields from a peer: a field of `size` bytes or
//                      more (its NUL included it would not fit) is refused with -1 and the
//                      buffer gets "" (when size > 0); pass the size as size_t (sizeof)
//   %d int*  %u unsigned*  %l unsigned long*  %p void**
//   %O void* to two uint32_t, low word first (a uint64_t on this host); "low high", a
//      field with one number gives high 0
//   %f double*; '.' and the locale's decimal point are both accepted
int StrParseMessageF(const char* format, ...);
int StrParseMessageFL(StrMsg* msg, const char* format, ...);
int StrParseMessageFVAL(StrMsg* msg, const char* format, va_list args);
void StrParseMessageToDebugs(char* text, int level, const char* title, const char* prefix,
                             int withHeader);
void StrParseMessageToDebugsL(StrMsg* msg, char* text, int level, const char* title,
                              const char* prefix, int withHeader);

}  // extern "C"
