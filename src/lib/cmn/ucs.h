// Conversions between the native multibyte form and UTF-16 (little-endian by default),
// nesting marks (NUL <-> 0x03) for messages that travel inside a field, a text form of
// binary data, and code-set conversion through iconv.
//
// A byte 0x80-0xFF that is not part of valid UTF-8 travels in UTF-16 as U+EE00 + byte
// and turns back into that byte, so names in unknown encodings survive a round trip.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct StrMsg;

extern "C" {

typedef uint16_t KZ2_WCHAR;

// Flags of DynConvW2S / DynConvS2W.
enum {
  DYNCONV_MESSAGE = 0x01,   // a 0 unit ends a field, two in a row end the text
  DYNCONV_COUNT = 0x02,     // convert exactly `count` units / bytes
  DYNCONV_MEASURE = 0x04,   // no output: the size needed is returned
  DYNCONV_TRIM = 0x08,      // DynBufAdjustToNative: trim the allocation to the new size
  DYNCONV_NO_BOM = 0x20,    // no byte-order-mark handling
  DYNCONV_SWAPPED = 0x100,  // units are byte-swapped (text marked FE FF)
  DYNCONV_BIG_ENDIAN = 0x1000,
};

// Both write from the start of out's build buffer and return the bytes written including
// the terminator (the size needed with DYNCONV_MEASURE, where out may be null), or -1;
// out->length becomes that number - 1. Without DYNCONV_COUNT a count > 0 is an upper
// bound (units for W2S, bytes for S2W) and a count <= 0 means none. An owned (or empty)
// build buffer grows through DynBufChkSizeL; a caller's buffer that is too small gives -1
// and is left unchanged. DYNCONV_SWAPPED and DYNCONV_BIG_ENDIAN both mean big-endian units.
// S2W decodes only shortest-form UTF-8 outside the surrogates: every other byte 0x80-0xFF
// becomes U+EE00 + byte, so any byte string comes back unchanged from S2W then W2S.
long DynConvW2S(const KZ2_WCHAR* text, struct StrMsg* out, long count, int flags);
long DynConvS2W(const char* text, struct StrMsg* out, long count, int flags);
// Makes out's build buffer hold `needed` bytes: 0, or -1 for a caller's buffer that is
// too small or a size beyond the buffer bounds.
long DynConvExtendTarget(struct StrMsg* out, size_t needed);
// Into a caller's buffer of max + 1 bytes (respectively max + 1 units); a character that
// does not fit whole is left out. Return the length written without the terminator.
size_t StrCopyW2S(char* dst, const KZ2_WCHAR* src, size_t max);
size_t StrCopyS2W(KZ2_WCHAR* dst, const char* src, size_t max);
size_t StrLenW2S(const KZ2_WCHAR* src);
size_t StrLenS2W(const char* src);
char* StrNewCopyW2S(const KZ2_WCHAR* src);
KZ2_WCHAR* StrNewCopyS2W(const char* src);
char* StrNullCopyW2S(const KZ2_WCHAR* src);
KZ2_WCHAR* StrNullCopyS2W(const char* src);
// A parse text marked FF FE or FE FF is converted (within its known size: rsize, where 0
// means our own text of unknown size, or buildSize for the build buffer) into a new owned
// receive buffer that replaces it; the cursor is cleared. 1 converted, 0 no mark,
// -1 failed, -2 unknown mark.
int StrMsgAdjustToNativeL(struct StrMsg* msg);
// flags: DYNCONV_MESSAGE for a message text, DYNCONV_TRIM. *size becomes the bytes
// written including the terminator.
int DynBufAdjustToNative(char** buffer, size_t* size, int flags);
int MsgCheckLEBOM(const void* bytes);
int MsgCheckBOM(const void* bytes);
int IsStringMarkedUnicode(const void* bytes);
// In place; the message must begin with its mark (FF FE, respectively FE FF), else -1.
// The result never extends past the UTF-16 message.
int MsgUnicode2Ascii(char* message);
int MsgReversedUnicode2Ascii(char* message);
void MsgReversedUnicode2Unicode(KZ2_WCHAR* units);
void BufReversedUnicode2Unicode(KZ2_WCHAR* units, size_t count);
// Widens in place to little-endian units without a mark: the buffer must hold
// 2 * StrMsgTSize(message) bytes.
int MsgAscii2Unicode(char* message);
int StrMaxBitsUTF16LE(const KZ2_WCHAR* text, int limit);
int StrUsesPUAspecialUTF16LE(const KZ2_WCHAR* text);
int StrIsPureAscii(const char* text);

void MsgConvertNullToChar(char* message);
void MsgConvertNullToCharWithZeros(char* message);
void MsgConvertCharToNull(char* message);
void StrConvertCharToNull(char* text);

// Heap results (safe_free). uudecode refuses a text whose length leaves one character over.
int uuencode(const char* text, char** out);
int uudecode(const char* text, char** out);
size_t lstrlenW(const KZ2_WCHAR* text);
size_t lstrlenA(const char* text);
// At most max units / bytes and a terminator (dst holds max + 1); max 0 (or a null dst)
// only measures. Return the count copied + 1. Bytes widen without sign extension.
size_t StrCopyW2A(char* dst, const KZ2_WCHAR* src, size_t max);
size_t StrCopyA2W(KZ2_WCHAR* dst, const char* src, size_t max);
int IsConvertableW2A(const KZ2_WCHAR* src);
KZ2_WCHAR* StrNewCopyA2W(const char* src);
KZ2_WCHAR* StrNullCopyA2W(const char* src);
char* StrNullCopyW2A(const KZ2_WCHAR* src);
char* StrNewCopyW2A(const KZ2_WCHAR* src);
char* StrNullCopyAdjustLC(const char* text, const char* codeSet);
char* StrNullCopyAdjustLC_input(const char* text, const char* codeSet);
int IsValidUXLocale(const char* codeSet);

}  // extern "C"
