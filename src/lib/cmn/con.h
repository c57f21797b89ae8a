// Console and stream printing that always flushes (the Partial forms do not). Formatted
// lines of any length are printed whole.
#pragma once

#include <stdarg.h>
#include <stdio.h>

extern "C" {

void FPrintPartial(FILE* stream, const char* text);
void FPrint(FILE* stream, const char* text);
void FPrintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
void FPrintVA(FILE* stream, const char* format, va_list args);
void ConPrintPartial(const char* text);
void ConPrint(const char* text);
void ConPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ConFlush(void);
int SetConType(int type);
int GetConType(void);

}  // extern "C"
