// Message catalogue: every user-visible text lives in a catalogue file addressed by set
// and message number. The reader maps the file and binary-searches the entries of a set;
// the language catalogue is chosen from the locale with fall-backs down to "C", and the
// default catalogue ("C") answers what the language catalogue lacks. A look-up never
// fails: a missing text yields an explanatory text instead.
//
// Catalogue file (all words 32-bit little-endian): magic 0xEAEBFCFD, N, an unused word,
// N entries {set, number, string offset} ordered by set and number, then the strings
// (offsets count from 12 + 12 * N). A string ends at its first newline or NUL; a
// backslash escapes the next character ("\n" newline, "\t" tab). The build writes the
// catalogue with its own tool (cat/mkcat.cpp) from cat/messages.txt.
//
// The format grammar at the end is shared by the catalogue look-ups (NlsGetMessage) and
// by the packed messages of nls.h, so that the sender, the receiver and local formatting
// agree on which conversions a catalogue text holds and which argument each one names.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

enum : uint32_t { NLS_CAT_MAGIC = 0xEAEBFCFDu };

enum {
  NLS_SET_LIBRARY = 12,
  NLS_SET_LITERAL = 11,
  NLS_SET_LITERAL_EN = 149,
  NLS_CAT_MAX_SETS = 256,
  NLS_CAT_HEADER_SIZE = 12,
  NLS_CAT_ENTRY_SIZE = 12,
  NLS_CAT_MAX_STRING = 4094,  // longest string (bytes before its end)
  NLS_CAT_NO_MESSAGE = 35,    // errno of KZ2_catgets when the entry does not exist
  NLS_MESSAGE_SIZE = 2048,    // NlsGetMessage result buffer
  NLS_LITERAL_SIZE = 2047,    // NlsGetLiteral result buffer
};

// The head of a catalogue file (little-endian words), followed by `count` entries and
// then the strings; an entry's string starts at 12 + 12 * count + its offset.
typedef struct NlsCatalogFile {
  uint32_t magic;  // NLS_CAT_MAGIC
  uint32_t count;  // N, the number of entries
  uint32_t unused;
} NlsCatalogFile;

typedef struct NlsCatalogEntry {
  uint32_t set;  // below NLS_CAT_MAX_SETS
  uint32_t number;
  uint32_t offset;  // of the string, from the end of the entry table
} NlsCatalogEntry;

static_assert(sizeof(NlsCatalogFile) == NLS_CAT_HEADER_SIZE, "catalogue head is 3 words");
static_assert(sizeof(NlsCatalogEntry) == NLS_CAT_ENTRY_SIZE, "catalogue entry is 3 words");

extern int catd;         // the language catalogue, -1 when not open
extern int defaultCatd;  // the default ("C") catalogue, -1 when not open
extern char cmnLang[256];
// Tests only: when set, KZ2_catopen reads the header and entry table into memory and
// reads strings from the open file, as it does when the file cannot be mapped.
extern int nlsCatForceRead;

int KZ2_catopen(const char* path);
const char* KZ2_catgets(int descriptor, int set, int number, const char* defaultText);
int KZ2_catclose(int descriptor);
int NlsOpenCatalog(void);
void NlsCloseCatalog(void);
const char* NlsGetCatalogStringEx(int set, int number, int* found);
const char* NlsGetFormat(int set, int number);
const char* NlsGetLiteral(int n);
const char* NlsGetLiteralEn(int n);
// printf-like formatting of a catalogue text, bounded to NLS_MESSAGE_SIZE - 1 bytes.
// The arguments are read as NlsGetCheckedFormat tells. Without a catalogue text that takes
// them, a message of the program's own table is shown as its code (NlsCodeFormat); a
// message the program does not know gives the look-up's explanatory text, and a text
// whose arguments cannot be told is returned unformatted.
const char* NlsGetMessage(int set, int number, ...);
const char* NlsGetMessageVA(int set, int number, va_list args);
int NlsGetDefine(int* index, int base, const char* keyword, int flags);
// `directory` holds CMN_DIR_MAX bytes.
char* NlsFindPathForLocale(char* directory);
// The help directory of the language in use: cmnZorHelp with the language appended (in
// place); when no language down to "C" has one, cmnZorHelp goes back to its default and
// the result is NULL.
char* NlsDetermineHelpPath(void);

// ---- Format grammar -------------------------------------------------------------------
//
// A conversion is '%' followed by one of:
//   n$ flags width .precision length letter   positional: argument n (from 1)
//   n  (not followed by '.', a length or a letter)  short positional: argument n, a string
//   flags width .precision length letter      sequential: the next sequential argument
// flags/width/precision from "-+ #0123456789." (width and precision at most 1024),
// length h, hh, l, ll, z or j, letter one of "diouxXcCsSpfgGeE". "%%" is a literal
// percent sign on every side. A '%' that starts none of these is plain text. Argument
// numbers run from 1 to 50; "%0$..." and the short "%0" name no argument (they are
// refused: nothing is read for them and they format as empty texts). At most
// NLS_MAX_CONVERSIONS conversions ("%%" included) are recognised; the rest of the text
// is plain. Sequential conversions are counted on their own, apart from positional ones.

enum {
  NLS_MAX_CONVERSIONS = 50,
  NLS_MAX_ARGUMENTS = 50,
};

// How an argument is read from a C argument list (x86-64 classes).
typedef enum NlsArgType {
  NLS_ARG_NONE = 0,  // not named by any conversion
  NLS_ARG_INT,       // int, unsigned, char (promoted), short (promoted)
  NLS_ARG_LONG,      // long, unsigned long, long long, size_t, intmax_t
  NLS_ARG_DOUBLE,    // double
  NLS_ARG_STRING,    // const char*
  NLS_ARG_POINTER,   // void* (printed, never dereferenced)
  NLS_ARG_CONFLICT,  // named twice with different types: cannot be read
} NlsArgType;

typedef enum NlsConvKind {
  NLS_CONV_PERCENT = 1,  // "%%"
  NLS_CONV_ARG,          // names argument `index`
  NLS_CONV_REFUSED,      // "%0$", "%0": names no argument
} NlsConvKind;

typedef struct NlsConversion {
  int32_t offset;         // of the '%' in the format
  int32_t span;           // bytes of the format that the conversion covers
  int32_t kind;           // NlsConvKind
  int32_t index;          // argument number from 0 (NLS_CONV_ARG), else -1
  int32_t type;           // NlsArgType of this conversion
  int32_t unsignedValue;  // o, u, x, X: print the integer as unsigned
  char spec[32];          // printf spec without "n$": '%', flags, width, precision, length, letter
} NlsConversion;

typedef struct NlsFormatScan {
  int32_t count;                    // conversions recognised (at most NLS_MAX_CONVERSIONS)
  int32_t argCount;                 // highest argument named + 1
  int32_t readable;                 // arguments 0 .. readable-1 each have one known type
  int32_t type[NLS_MAX_ARGUMENTS];  // NlsArgType per argument
  NlsConversion conv[NLS_MAX_CONVERSIONS];
} NlsFormatScan;

// One argument as read from a C argument list by its NlsArgType.
typedef union NlsArgValue {
  int i;          // NLS_ARG_INT
  long l;         // NLS_ARG_LONG
  double d;       // NLS_ARG_DOUBLE
  const char* s;  // NLS_ARG_STRING
  void* p;        // NLS_ARG_POINTER
} NlsArgValue;

// Scans a format text (NULL counts as ""); returns scan->count.
int NlsScanFormat(const char* format, NlsFormatScan* scan);
// Reads arguments 0 .. scan->readable - 1 from `args`, each by its type, into `values`
// (NLS_MAX_ARGUMENTS entries; the others are left as they are). `args` is used up: pass
// a va_copy and va_end it afterwards.
void NlsReadArguments(const NlsFormatScan* scan, va_list args, NlsArgValue* values);
// 1 when two scans read the same arguments in the same classes (safe to exchange).
int NlsSameArguments(const NlsFormatScan* a, const NlsFormatScan* b);

// A stored catalogue text of `n` bytes at `raw` as the look-ups give it, its escapes undone:
// "\n" a new line, "\t" a tab, a backslash before any other character that character (a
// lone one at the end is dropped). Into `out` (cut to size - 1, always ended); the length.
size_t NlsUnescape(const char* raw, size_t n, char* out, size_t size);

// ---- The program's own table ----------------------------------------------------------
//
// Every program carries the message table it was built with (generated by mkcat from
// cat/messages.txt), so that it can read the arguments of its messages and pack them
// whether or not a catalogue file is installed. The catalogue file stays the source of
// the texts shown; the program's copy is shown only for the texts that frame a report
// (NlsGetShownFormat).

typedef struct NlsBuiltInText {
  uint32_t set;
  uint32_t number;
  const char* text;  // as the catalogue reader gives it (escapes undone)
} NlsBuiltInText;

extern const NlsBuiltInText nlsBuiltInTexts[];  // ordered by set and number
extern const size_t nlsBuiltInTextCount;

// The text of (set, number) in the program's table, or NULL.
const char* NlsGetBuiltInText(int set, int number);

enum {
  NLS_TEXT_NONE = 0,       // neither a catalogue nor the program has a text
  NLS_TEXT_CATALOGUE = 1,  // the catalogue's text
  NLS_TEXT_BUILT_IN = 2,   // the program's own text
};

// The format of (set, number) for reading and printing the arguments a caller passes,
// which are those of the program's own text (the code is built against it; see
// cmn/msgid.h): the catalogue text (language, then default) when it takes the same
// arguments, else the program's own text. A message the program does not know is taken
// from the catalogue as it is, its language text checked against the default text.
// Copied into `out` (cut to size - 1); returns NLS_TEXT_*; with NLS_TEXT_NONE `out`
// holds the look-up's explanatory text.
int NlsGetCheckedFormat(int set, int number, char* out, size_t size);

// The code of a message, shown for it where no catalogue text is: "[set:number]" and,
// after a blank, its arguments separated by a comma and a blank. NlsCodeFormat gives it
// as a format naming `count` text arguments ("[81:76] %1$s, %2$s"); into `out`, cut to
// size - 1.
void NlsCodeFormat(int set, int number, int count, char* out, size_t size);

// The format a receiver shows (set, number) with, its arguments being texts: the
// catalogue text; without one, the program's own text for the texts that frame every
// report (the header, the default hook texts, the system-error text: 12/1, 12/2, 12/3,
// 12/6, and the literals of sets 11 and 149), else the code with as many arguments as
// the program's own text takes (none for a message it does not know). Returns 1 when a
// catalogue had the text.
int NlsGetShownFormat(int set, int number, char* out, size_t size);

}  // extern "C"
