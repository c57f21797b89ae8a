// Keyword matching for the agents' command-line options: a table of keywords that may
// be abbreviated down to a mandatory part and may allow a negated "no_" form.
//
// A pattern is the keyword in lower case; a '[' marks where the mandatory part ends:
// "ver[sion" accepts "ver" up to "version". Ids need not be unique (two spellings may
// share an id).
#pragma once

extern "C" {

// Row flag: the keyword also accepts the "no_" prefix.
enum { CLI_KW_NEGATABLE = 0x01 };

typedef struct CliKeyword {
  int id;
  const char* pattern;
  int flags;
} CliKeyword;

// 1 when the word matches the pattern, else 0 (also for a null word or pattern).
// Upper-case letters of the word compare as lower case. Once both have passed a ':'
// at the same place, the rest of the word is not compared (option arguments such as
// "keyword:value").
int CliKwMatch(const char* word, const char* pattern);
// The id of the row the word matches; -1 when no row matches, -2 when a second row
// matches. A word beginning with "no_" (any case) and at least one more character is
// matched without the prefix against the CLI_KW_NEGATABLE rows only, and *negated
// (when given) is then 1, else 0.
int CliKwLookup(const char* word, const CliKeyword* table, int rows, int* negated);
// Index of the first of argv[0..argc) that begins with '-' and whose rest looks up to
// wantedId; -1 when there is none or wantedId is negative (the look-up's own failure
// values never count as found). *negated (when given) is the negation of that
// argument, else 0.
int CliFindID(int argc, char* const* argv, const CliKeyword* table, int rows, int wantedId,
              int* negated);

}  // extern "C"
