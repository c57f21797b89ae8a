// Environment readers (see env.h): every tunable KZ2 variable of the system is read
// here, at the moment of the call, with one rule for numbers and booleans (StrAtoBool).
// Callers pass their default in the value; it is only overwritten by a value that parsed.
// Reads are traced at level 18 so support can see which settings a process picked up.
#include "cmn/env.h"

#include <stdlib.h>
#include <string.h>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/safemem.h"
#include "cmn/str.h"

CMN_SOURCE_ID("lib/cmn/env.cpp");

namespace {

enum { kLevelEnv = 18 };

bool BlankOnly(const char* text) {
  for (; *text; ++text) {
    if (*text != ' ' && *text != '\t') return false;
  }
  return true;
}

}  // namespace

extern "C" {

int EnvReadInt(const char* name, int* value) {
  int ignored = 0;
  int* const target = value ? value : &ignored;
  const char* const text = name ? getenv(name) : nullptr;
  if (text) {
    // An empty (or blank) value counts as found and keeps the default.
    if (BlankOnly(text)) {
      DBG_PLAIN(kLevelEnv, "%s: %s found in environment (\"%s\", valid=%d)\n", "EnvReadInt", name,
                text, 0);
      return 1;
    }
    int parsed = 0;
    int count = 0;
    StrAtoBool(text, &parsed, &count);
    const int valid = count == 1 ? 1 : 0;
    DBG_PLAIN(kLevelEnv, "%s: %s found in environment (\"%s\", valid=%d)\n", "EnvReadInt", name,
              text, valid);
    if (valid) {
      *target = parsed;
      DBG_PLAIN(kLevelEnv, "Value = %d", parsed);
      return 1;
    }
  }
  DBG_PLAIN(kLevelEnv, "%s: no valid %s found\nKeeping default value (%d)\n", "EnvReadInt",
            StrOrNullText(name), *target);
  return 0;
}

int EnvGetBool(const char* name) {
  int value = 0;
  EnvReadInt(name, &value);
  return value;
}

char* EnvGetString(const char* name) {
  const char* const text = name ? getenv(name) : nullptr;
  if (!text) {
    DBG_PLAIN(kLevelEnv, "%s: no valid %s found\nReturning NULL\n", "EnvGetString",
              StrOrNullText(name));
    return nullptr;
  }
  DBG_PLAIN(kLevelEnv, "%s: %s found in environment\n", "EnvGetString", name);
  DBG_PLAIN(kLevelEnv, "Value = \"%s\"", text);
  const size_t size = strlen(text) + 1;
  char* const copy = static_cast<char*>(SAFE_MALLOC(size));
  if (copy) memcpy(copy, text, size);
  return copy;
}

}  // extern "C"
