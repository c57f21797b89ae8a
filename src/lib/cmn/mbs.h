// Multibyte character stepping in the process locale. Every string search of the
// library steps with these, so the second byte of a double-byte character never
// matches a searched byte.
#pragma once

extern "C" {

char* _MbsInc(const char* p);
char* _MbsDec(const char* start, const char* p);
char* _MbsChr(const char* s, int c);
char* _MbsRchr(const char* s, int c);
char* _MbsStr(const char* s, const char* pattern);
char* _MbcCpy(char* dst, const char* src);
int _IsLeadByteForString(const char* p);
char* _StrInc(const char* p);
char* _StrDec(const char* start, const char* p);
char* _StrChr(const char* s, int c);
char* _StrRchr(const char* s, int c);
char* _StrStr(const char* s, const char* pattern);

}  // extern "C"
