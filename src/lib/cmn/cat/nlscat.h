// Message catalogue: every user-visible text lives in a catalogue file addressed by set
// and message number. The reader maps the file and binary-searches the entries of a set;
// the language catalogue is chosen from the locale with fall-backs down to "C", and the
// default catalogue ("C") answers what the language catalogue lacks. A look-up never
// fails: a missing text yields an explanatory text instead.
#pragma once

#include <stdarg.h>
#include <stdint.h>

extern "C" {

enum {
  NLS_CAT_MAGIC = 0xEAEBFCFDu,
  NLS_SET_LIBRARY = 12,
  NLS_SET_LITERAL = 11,
  NLS_SET_LITERAL_EN = 149,
};

extern int catd;
extern int defaultCatd;
extern char cmnLang[256];

int KZ2_catopen(const char* path);
const char* KZ2_catgets(int descriptor, int set, int number, const char* defaultText);
int KZ2_catclose(int descriptor);
int NlsOpenCatalog(void);
void NlsCloseCatalog(void);
const char* NlsGetCatalogStringEx(int set, int number, int* found);
const char* NlsGetFormat(int set, int number);
const char* NlsGetLiteral(int n);
const char* NlsGetLiteralEn(int n);
const char* NlsGetMessage(int set, int number, ...);
const char* NlsGetMessageVA(int set, int number, va_list args);
int NlsGetDefine(int* index, int base, const char* keyword, int flags);
char* NlsFindPathForLocale(char* directory);
char* NlsDetermineHelpPath(void);

}  // extern "C"
