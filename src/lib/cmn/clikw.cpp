// Keyword matching (clikw.h): the option parsers of the backup, restore and raw agents
// look every "-keyword" up in their keyword tables here. Patterns are lower case with
// '[' marking the end of the mandatory part; the "no_" form is only for rows that allow
// it. Keep CliKwLookup reporting ambiguity (-2): an abbreviation must never silently
// pick one of two options.
#include "cmn/clikw.h"

#include <ctype.h>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"

CMN_SOURCE_ID("lib/cmn/clikw.cpp");

namespace {

// The word without its "no_" prefix when it has one followed by at least one more
// character; null otherwise.
const char* AfterNegation(const char* word) {
  if ((word[0] == 'n' || word[0] == 'N') && (word[1] == 'o' || word[1] == 'O') && word[2] == '_' &&
      word[3] != '\0')
    return word + 3;
  return nullptr;
}

}  // namespace

extern "C" {

int CliKwMatch(const char* word, const char* pattern) {
  if (!word || !pattern) return 0;
  bool optional = false;
  for (;;) {
    if (*pattern == '[') {
      optional = true;
      ++pattern;
    }
    if (*word == '\0') return (*pattern == '\0' || optional) ? 1 : 0;
    if (*pattern == '\0') return 0;
    const char c = static_cast<char>(tolower(static_cast<unsigned char>(*word)));
    if (c != *pattern) return 0;
    ++word;
    ++pattern;
    if (c == ':') {
      // A shared ':' ends the comparison as if the word ended here.
      if (*pattern == '[') {
        optional = true;
        ++pattern;
      }
      return (*pattern == '\0' || optional) ? 1 : 0;
    }
  }
}

int CliKwLookup(const char* word, const CliKeyword* table, int rows, int* negated) {
  if (negated) *negated = 0;
  if (!word || !table || rows <= 0) return -1;
  const char* const rest = AfterNegation(word);
  if (rest && negated) *negated = 1;
  const char* const key = rest ? rest : word;

  int result = -1;
  bool matched = false;
  for (int i = 0; i < rows; ++i) {
    const CliKeyword& row = table[i];
    if (rest && (row.flags & CLI_KW_NEGATABLE) == 0) continue;
    if (!CliKwMatch(key, row.pattern)) continue;
    if (matched) {
      DBG_PLAIN(12, "CliKwLookup: \"%s\" is ambiguous (\"%s\")", word, StrOrNullText(row.pattern));
      return -2;
    }
    matched = true;
    result = row.id;
  }
  return result;
}

int CliFindID(int argc, char* const* argv, const CliKeyword* table, int rows, int wantedId,
              int* negated) {
  if (negated) *negated = 0;
  if (!argv || wantedId < 0) return -1;
  for (int i = 0; i < argc; ++i) {
    const char* const arg = argv[i];
    if (!arg || arg[0] != '-') continue;
    int neg = 0;
    if (CliKwLookup(arg + 1, table, rows, &neg) == wantedId) {
      if (negated) *negated = neg;
      return i;
    }
  }
  return -1;
}

}  // extern "C"
