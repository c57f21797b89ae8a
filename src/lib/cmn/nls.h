// Packed language-neutral messages. A sender packs the catalogue set and number of a
// message with its arguments, each already printed; the receiver formats it with the
// text of the same set and number from its own catalogue. A packed message is a text
// message numbered 15 whose NULs (but the last) travel as 0x03, so that it fits one
// field of another message.
//
// Fields: "15", then the identification field BEL 0x01 "[set:number]", then one field
// per argument. A field that starts with BEL is typed (see the NLS_TYPE_* values); a
// packed message that the sender nests as an argument is spliced in as one field.
//
// An argument text is data: whatever its form, it is escaped so that it cannot add, end
// or re-type a field: the bytes 0x10, 0x03 and BEL inside an argument travel as 0x10
// followed by '0', '3' or '7' respectively; formatting undoes the escape. Only the
// arguments a caller marks (NlsPackMessageNested) travel as typed fields or nested
// messages. "%%" in a catalogue text is a percent sign
// on both sides and names no argument. The conversions of catalogue texts follow the
// grammar of cat/nlscat.h.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

extern "C" {

// A packed message: a StrMsgText numbered 15 whose NULs but the last travel as 0x03, so
// that it is one NUL-ended text (NlsPackMessage's result, NlsFormatPackedMessage's input).
typedef char NlsPackedMessage;

enum {
  NLS_PACKED_SIZE = 2047,
  NLS_MSG_PACKED = 15,
  NLS_MSG_FIELD_LIST = 1068,
  NLS_BEL = 0x07,
  NLS_NEST = 0x03,  // a NUL of a message that travels inside one field
  NLS_ESCAPE = 0x10,
  NLS_TYPE_MESSAGE = 0x01,
  NLS_TYPE_LITERAL = 0x02,
  NLS_TYPE_TIME = 0x04,
  NLS_TYPE_SHORT_TIME = 0x05,
  NLS_TYPE_FLOAT = 0x06,
  NLS_TYPE_TEXT = 0x22,
  NLS_EXTRACT_SIZE = 102400,  // NlsExtractFromSM's message buffer
  SKPRINTF_MAX_TOKENS = 1000,
  // Upper bound of the text that SKprintf's formats produce in one call, so that a
  // message whose formats repeat their arguments cannot grow without end.
  SKPRINTF_MAX_OUTPUT = 262144,
};

// Packing. The arguments are read with the C types of the conversions of the text that
// NlsGetCheckedFormat gives: for the program's own messages, its own text (or a catalogue
// text that takes the same arguments), so that a message packs with its id and arguments
// whether or not a catalogue is installed. "%d" int, "%ld"/"%lu" long, "%s" char*, "%f"...
// double, "%c" int, "%p" void*; positional arguments in index order up to the highest
// index named. An argument whose type cannot be told (an index no conversion names, or
// one named with two different types; mkcat refuses such texts in the program's table)
// is not read, and neither is any after it: the message is packed with the arguments
// before it (traced), and the receiver shows empty texts for the rest. "%0$" names no
// argument. Strings are cut at 2,046 bytes; NULL is packed as "(NULL)"; a message that
// neither the program nor its catalogue knows gets one field BEL 0x22
// "<program>: <look-up text>\n". The result is valid until the next call.
//
// Receiving shows a message whose text the receiver's catalogue lacks as its code and
// arguments (NlsGetShownFormat), keeping the texts that frame a report.
const char* NlsPackMessage(int set, int number, ...);
const char* NlsPackMessageVA(int set, int number, va_list args);
// NlsPackMessage for a caller that nests fields it built: bit NLS_NESTED(i) of `nested`
// marks the string argument i of the call (counted from 0, in call order). A marked
// argument that is a typed field (NlsPackLiteral, NlsPackTime, NlsPackShortTime,
// NlsPackFloat) travels as that field; one that is a packed message (NlsPackMessage's
// result) has its fields spliced in as one field, so that the receiver formats it and
// substitutes the result; a marked argument of neither form is packed as text.
const char* NlsPackMessageNested(int set, int number, unsigned nested, ...);
const char* NlsPackMessageNestedVA(int set, int number, unsigned nested, va_list args);
#define NLS_NESTED(i) (1u << (i))
const char* NlsPackLiteral(int n);
const char* NlsPackTime(time_t when);
const char* NlsPackShortTime(time_t when);
// The format must be one conversion: '%', characters of "-+ #0123456789." and one of
// f, g, G, e, E. Any other format is refused: the value is packed as plain text ("%g").
const char* NlsPackFloat(double value, const char* format);

// Receiving. Results of NlsFormatPackedMessage, NlsFormatReceivedMessage and SKprintf
// are new heap texts (safe_free); the SM/Extract family return texts valid until the
// next call of one of them. NlsFormatPackedMessage changes its input (0x03 becomes NUL).
char* NlsFormatPackedMessage(char* packed);
char* NlsFormatReceivedMessage(void);
// `text`: a flattened packed message, or a whole text message (NUL-separated fields
// ended by two NULs); NULL: the default message's receive buffer. The text is changed
// in place (its separators are rewritten).
char* NlsGetSingleFromSM(char* text);
char* NlsGetSingleFromSMAdjustLC(char* text, const char* locale);
char* NlsExtractFromSM(const char* fields);
char* NlsExtractFromSMAdjustLC(const char* fields, const char* locale);
// Catalogue literal n of "[n]" in the text; an empty text when there is no n >= 1.
const char* NlsFormatLiteral(const char* text);
void PrintPackedMessage(char* text);
void FPrintPackedMessage(FILE* stream, char* text);
int isformat(const char* field);
// `text` is a message numbered 15 or 1068 in the NUL-separated form (ended by two NULs)
// whose formats are BEL-led fields. At most SKPRINTF_MAX_TOKENS fields are used (the
// rest is dropped) and at most NLS_MAX_CONVERSIONS conversions of a format. A format
// takes as many argument fields after it as the highest argument number it names.
char* SKprintf(char* text);
// Re-prints a float field "<value>S<format>" under the current locale, in place; a
// field whose format is refused (see NlsPackFloat) is returned as it is.
const char* StrFromFloat(char* field);

}  // extern "C"
