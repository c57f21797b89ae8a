// Packed language-neutral messages. A sender packs the catalogue set and number of a
// message with its arguments, each already printed; the receiver formats it with the
// text of the same set and number from its own catalogue. A packed message is a text
// message numbered 15 whose NULs (but the last) travel as 0x03, so that it fits one
// field of another message.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

extern "C" {

enum {
  NLS_PACKED_SIZE = 2047,
  NLS_MSG_PACKED = 15,
  NLS_MSG_FIELD_LIST = 1068,
  NLS_BEL = 0x07,
  NLS_TYPE_MESSAGE = 0x01,
  NLS_TYPE_LITERAL = 0x02,
  NLS_TYPE_TIME = 0x04,
  NLS_TYPE_SHORT_TIME = 0x05,
  NLS_TYPE_FLOAT = 0x06,
  NLS_TYPE_TEXT = 0x22,
};

const char* NlsPackMessage(int set, int number, ...);
const char* NlsPackMessageVA(int set, int number, va_list args);
const char* NlsPackLiteral(int n);
const char* NlsPackTime(time_t when);
const char* NlsPackShortTime(time_t when);
const char* NlsPackFloat(double value, const char* format);
char* NlsFormatPackedMessage(char* packed);
char* NlsFormatReceivedMessage(void);
char* NlsGetSingleFromSM(char* text);
char* NlsGetSingleFromSMAdjustLC(char* text, const char* locale);
char* NlsExtractFromSM(const char* fields);
char* NlsExtractFromSMAdjustLC(const char* fields, const char* locale);
const char* NlsFormatLiteral(const char* text);
void PrintPackedMessage(char* text);
void FPrintPackedMessage(FILE* stream, char* text);
int isformat(const char* field);
char* SKprintf(char* text);
const char* StrFromFloat(char* field);

}  // extern "C"
