// File-name patterns: the shell-style matcher with which restore selections, exclusions
// and directory searches are applied ('*', '?', '[set]', no escape character).
//
// Matching takes time proportional to the pattern length times the name length at
// worst, whatever the number of '*': a pattern from a user can never stall the agent.
#pragma once

extern "C" {

// Flags of FnmFilenameMatch.
enum {
  // '/' in the name is matched only by a literal '/' in the pattern; '?', '*' and sets
  // never match it.
  FNM_FLAG_PATH = 0x01,
  // Case-insensitive comparison of ordinary characters (sets keep their case).
  FNM_FLAG_NOCASE = 0x02,
  // Forces case-sensitive comparison, overriding FNM_FLAG_NOCASE.
  FNM_FLAG_CASE = 0x04,
  // '[' is an ordinary character: no sets.
  FNM_FLAG_NOSET = 0x08,
};

// 1 when the whole name matches the pattern, else 0 (also for a null pattern or name).
//
// Characters are the multibyte characters of the process locale. '*' (a run counts as
// one) matches any run of characters, '?' any one character, '[set]' one character of
// the set: '!' first inverts it; members are characters or ranges a-z compared by value
// and with case; '-' first, last or directly before ']' is an ordinary member; "[]"
// (or "[!]") is an empty set that matches nothing (inverted: any character); a set
// without its closing ']' matches nothing. Any other character matches itself; with
// FNM_FLAG_NOCASE single-byte characters are folded with tolower and multibyte ones with
// towlower, and a byte that is not a valid character of the locale never matches.
int FnmFilenameMatch(const char* pattern, const char* name, int flags);

}  // extern "C"
