// Text messages: the form of every message exchanged with the session manager, the
// media agent and the network child.
//
// A StrMsgText is a list of NUL-ended fields, a blank before every field but the first,
// one more NUL at the end; the first field is the decimal message number. A StrMsg
// context builds and parses one message; every operation exists on the process's
// default context (plain name) and on an explicit one (name ending in L). Fields are
// parsed in place. A received text is never walked past its received size.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

enum {
  STRMSG_OWNED = 0x01,     // the build buffer is grown and freed here
  STRMSG_LIMIT = 0x02,     // the 100 KB limit is on
  STRMSG_ROWNED = 0x10,    // the receive buffer is owned
  STRMSG_DEFAULT = 0x40,   // the process's default context
  STRMSG_NEW = 0x80,       // the context itself came from StrMsgNew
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
  char* cursor;        // after the field last returned; null when parsing is not possible
  char* rbuf;          // a text being parsed that is not the build buffer
  uint32_t rsize;      // capacity (known size) of the receive buffer
} StrMsg;

// Process-wide size bounds, set by StrMsgConfigure from KZ2_DYNBUFMAX, KZ2_DYNBUFOPT and
// KZ2_DYNBUFOVERSIZE.
extern int32_t dynBufMax;
extern int32_t dynBufOpt;
extern int32_t dynBufOversize;

// Size of a message text including its final NUL; 0 for null. The bounded form never
// reads beyond `available` bytes and gives 0 when the text is not complete within them.
size_t StrMsgTSize(const char* text);
size_t StrMsgTSizeN(const char* text, size_t available);
int64_t DynBufOptimizeSize(int64_t needed);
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
void StrMsgAttachBufL(StrMsg* msg, char* buffer, size_t size, size_t length, int mode);
char* StrMsgDetachBufL(StrMsg* msg);
char* StrMsgDetachRBufL(StrMsg* msg);
void StrMsgReleaseBuffer(int keep);
void StrMsgReleaseBufferL(StrMsg* msg, int keep);
void StrMsgParseDone(void);
void StrMsgParseDoneL(StrMsg* msg);
void StrMsgPrepareForConcurrentAppend(void);
void StrMsgPrepareForConcurrentAppendL(StrMsg* msg);
void StrMsgPrepareForBounce(char* text);
void StrMsgPrepareForBounceL(StrMsg* msg, char* text);
int StrMsgUse(char* text, size_t size);
int StrMsgUseL(StrMsg* msg, char* text, size_t size);
void StrMsgCopy(char* destination, const char* text);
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

int StrParseStart(char* text);
int StrParseStartL(StrMsg* msg, char* text);
char* StrParseNext(void);
char* StrParseNextL(StrMsg* msg);
int StrParseNNext(int n, ...);
int StrParseNNextL(StrMsg* msg, int n, ...);
int StrParseNNextVAL(StrMsg* msg, int n, va_list args);
int StrParseMessage(int n, char** fields);
int StrParseMessageL(StrMsg* msg, int n, char** fields);
int StrParseMessageF(const char* format, ...);
int StrParseMessageFL(StrMsg* msg, const char* format, ...);
int StrParseMessageFVAL(StrMsg* msg, const char* format, va_list args);
void StrParseMessageToDebugs(char* text, int level, const char* title, const char* prefix,
                             int withHeader);
void StrParseMessageToDebugsL(StrMsg* msg, char* text, int level, const char* title,
                              const char* prefix, int withHeader);

}  // extern "C"
