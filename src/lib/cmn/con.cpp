// Console and stream printing (see con.h). Every complete write is flushed at once, so
// that console text of an agent interleaves correctly with its peers' output; the
// Partial forms leave flushing to a later call. Formatted output is built in a
// 4,096-byte buffer; a longer line is formatted again into a heap buffer of its own
// size and printed whole, never cut.
#include "cmn/con.h"

#include <stdarg.h>
#include <stdio.h>

#include "cmn/cmnsrc.h"
#include "cmn/safemem.h"

CMN_SOURCE_ID("lib/cmn/con.cpp");

namespace {

enum { kLineSize = 4096 };

int conType = 0;

}  // namespace

extern "C" {

void FPrintPartial(FILE* stream, const char* text) {
  if (!stream || !text) return;
  fputs(text, stream);
}

void FPrint(FILE* stream, const char* text) {
  if (!stream) return;
  if (text) fputs(text, stream);
  fflush(stream);
}

void FPrintVA(FILE* stream, const char* format, va_list args) {
  if (!stream || !format) return;
  char line[kLineSize];
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(line, sizeof line, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof line) {
    va_end(again);
    FPrint(stream, line);
    return;
  }
  const size_t size = static_cast<size_t>(n) + 1;
  char* const longLine = static_cast<char*>(SAFE_MALLOC(size));
  if (longLine) {
    vsnprintf(longLine, size, format, again);
    FPrint(stream, longLine);
    SAFE_FREE(longLine);
  }
  va_end(again);
}

void FPrintf(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FPrintVA(stream, format, args);
  va_end(args);
}

void ConPrintPartial(const char* text) { FPrintPartial(stdout, text); }

void ConPrint(const char* text) { FPrint(stdout, text); }

void ConPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FPrintVA(stdout, format, args);
  va_end(args);
}

void ConFlush(void) { fflush(stdout); }

int SetConType(int type) {
  const int previous = conType;
  conType = type;
  return previous;
}

int GetConType(void) { return conType; }

}  // extern "C"
