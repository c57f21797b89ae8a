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
  DYNCONV_NO_BOM = 0x20,    // no byte-order-mark handling
  DYNCONV_SWAPPED = 0x100,  // units are byte-swapped (text marked FE FF)
  DYNCONV_BIG_ENDIAN = 0x1000,
};

long DynConvW2S(const KZ2_WCHAR* text, struct StrMsg* out, long count, int flags);
long DynConvS2W(const char* text, struct StrMsg* out, long count, int flags);
size_t StrCopyW2S(char* dst, const KZ2_WCHAR* src, size_t max);
size_t StrCopyS2W(KZ2_WCHAR* dst, const char* src, size_t max);
size_t StrLenW2S(const KZ2_WCHAR* src);
size_t StrLenS2W(const char* src);
char* StrNewCopyW2S(const KZ2_WCHAR* src);
KZ2_WCHAR* StrNewCopyS2W(const char* src);
char* StrNullCopyW2S(const KZ2_WCHAR* src);
KZ2_WCHAR* StrNullCopyS2W(const char* src);
int StrMsgAdjustToNativeL(struct StrMsg* msg);
int DynBufAdjustToNative(char** buffer, size_t* size, int flags);
int MsgCheckLEBOM(const void* bytes);
int MsgCheckBOM(const void* bytes);
int IsStringMarkedUnicode(const void* bytes);
int MsgUnicode2Ascii(char* message);
int MsgReversedUnicode2Ascii(char* message);
void MsgReversedUnicode2Unicode(KZ2_WCHAR* units);
void BufReversedUnicode2Unicode(KZ2_WCHAR* units, size_t count);
int MsgAscii2Unicode(char* message);
int StrMaxBitsUTF16LE(const KZ2_WCHAR* text, int limit);
int StrUsesPUAspecialUTF16LE(const KZ2_WCHAR* text);
int StrIsPureAscii(const char* text);

void MsgConvertNullToChar(char* message);
void MsgConvertNullToCharWithZeros(char* message);
void MsgConvertCharToNull(char* message);
void StrConvertCharToNull(char* text);

int uuencode(const char* text, char** out);
int uudecode(const char* text, char** out);
size_t lstrlenW(const KZ2_WCHAR* text);
size_t lstrlenA(const char* text);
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
