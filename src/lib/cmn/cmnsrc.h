// Conventions every source file of the system shares.
//
// Each source file names itself once with CMN_SOURCE_ID("lib/cmn/strmsg.cpp"); the
// resulting version string `rcsId` is passed with __LINE__ to every trace, error and
// allocation call, so support staff can tell the source place of any line in a trace
// or the debug log. The four null-safe helpers are private to each translation unit
// (static inline): every text argument of a trace or report passes StrOrNullText.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define CMN_SOURCE_ID(path) \
  [[maybe_unused]] static const char rcsId[] = "$Header: /src/" path " 1.1 2026/12/12 00:00:00 vexa $"

extern "C" {
// The shared empty text and the text printed for a null text argument.
extern const char __EmptyString[];
extern const char* const __NullStringForOutput;  // "<null>"
}

[[maybe_unused]] static inline const char* StrOrEmpty(const char* s) {
  return s ? s : __EmptyString;
}
[[maybe_unused]] static inline const char* StrOrNullText(const char* s) {
  return s ? s : __NullStringForOutput;
}
[[maybe_unused]] static inline bool StrIsNullOrEmpty(const char* s) { return !s || !*s; }
[[maybe_unused]] static inline char* StrEnd(char* s) {
  while (*s) ++s;
  return s;
}
[[maybe_unused]] static inline const char* StrEnd(const char* s) {
  while (*s) ++s;
  return s;
}
