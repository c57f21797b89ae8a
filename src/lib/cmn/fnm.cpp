// File-name patterns (fnm.h): restore selection, exclusion and KZ2_FindNextFile test
// names with FnmFilenameMatch. Matching is iterative: only the position of the latest
// '*' is kept for backtracking, which is enough because an earlier '*' can never place
// the rest better than the later one (in path mode no '*' crosses a '/', and a literal
// '/' fixes the alignment for good). Never add recursion or further backtracking
// points: a user's pattern must not make matching exponential.
#include "cmn/fnm.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "cmn/cmnsrc.h"

CMN_SOURCE_ID("lib/cmn/fnm.cpp");

namespace {

// One multibyte character of the locale at a text position.
struct MbChar {
  size_t length;  // bytes; 1 for a byte that does not start a valid character
  wint_t value;   // the wide character when valid
  bool valid;
};

// Decodes the character at p, which must not be the terminating NUL.
MbChar Decode(const char* p) {
  const auto byte = static_cast<unsigned char>(*p);
  if (byte < 0x80) return {1, static_cast<wint_t>(byte), true};
  mbstate_t state{};
  wchar_t wc = 0;
  const size_t available = strnlen(p, MB_CUR_MAX);
  const size_t n = mbrtowc(&wc, p, available, &state);
  if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) return {1, 0, false};
  return {n, static_cast<wint_t>(wc), true};
}

// The next '/' of the name from p on, at a character start; null when there is none.
const char* NextSlash(const char* p) {
  while (*p && *p != '/') p += Decode(p).length;
  return *p ? p : nullptr;
}

struct Options {
  bool path;
  bool noCase;
  bool sets;
};

// Whether the name character c (bytes at n) equals the set member m (bytes at mp).
bool SameMember(const char* mp, const MbChar& m, const char* n, const MbChar& c) {
  return m.length == c.length && memcmp(mp, n, m.length) == 0;
}

// Whether c (bytes at n) lies in the range lo..hi: single bytes compare as unsigned
// bytes, anything else by wide value (an invalid character lies in no range).
bool InRange(const char* lop, const MbChar& lo, const char* hip, const MbChar& hi, const char* n,
             const MbChar& c) {
  if (lo.length == 1 && hi.length == 1 && c.length == 1) {
    const auto b = static_cast<unsigned char>(*n);
    return static_cast<unsigned char>(*lop) <= b && b <= static_cast<unsigned char>(*hip);
  }
  if (!lo.valid || !hi.valid || !c.valid) return false;
  return lo.value <= c.value && c.value <= hi.value;
}

// Matches the set that starts at the '[' at p against the character at n (not the end
// of the name). Returns false for a set without its ']'; else stores the set's length
// in *patternLength and whether the character belongs to it in *member.
bool MatchSet(const char* p, const char* n, const MbChar& c, size_t* patternLength, bool* member) {
  const char* s = p + 1;
  bool negate = false;
  if (*s == '!') {
    negate = true;
    ++s;
  }
  bool found = false;
  while (*s && *s != ']') {
    const char* lop = s;
    const MbChar lo = Decode(s);
    s += lo.length;
    if (*s == '-' && s[1] != ']' && s[1] != '\0') {
      const char* hip = s + 1;
      const MbChar hi = Decode(hip);
      s = hip + hi.length;
      if (!found && InRange(lop, lo, hip, hi, n, c)) found = true;
    } else if (!found && SameMember(lop, lo, n, c)) {
      found = true;
    }
  }
  if (*s != ']') return false;
  *patternLength = static_cast<size_t>(s + 1 - p);
  *member = found != negate;
  return true;
}

// Whether the ordinary pattern character pc (bytes at p) matches the name at n.
bool SameChar(const char* p, const MbChar& pc, const char* n, const Options& opt,
              size_t* nameLength) {
  if (!opt.noCase) {
    if (strncmp(p, n, pc.length) != 0) return false;
    *nameLength = pc.length;
    return true;
  }
  const MbChar nc = Decode(n);
  if (!pc.valid || !nc.valid) return false;
  bool same;
  if (pc.length == 1 && nc.length == 1)
    same = tolower(static_cast<unsigned char>(*p)) == tolower(static_cast<unsigned char>(*n));
  else
    same = towlower(pc.value) == towlower(nc.value);
  if (!same) return false;
  *nameLength = nc.length;
  return true;
}

// Matches one pattern element other than '*' (p not at its end) against the name at n.
// On success stores how far each side advances.
bool MatchOne(const char* p, const char* n, const Options& opt, size_t* patternLength,
              size_t* nameLength) {
  if (*n == '\0') return false;
  if (*p == '?' || (*p == '[' && opt.sets)) {
    if (opt.path && *n == '/') return false;
    const MbChar c = Decode(n);
    if (*p == '?') {
      *patternLength = 1;
    } else {
      bool member = false;
      if (!MatchSet(p, n, c, patternLength, &member) || !member) return false;
    }
    *nameLength = c.length;
    return true;
  }
  const MbChar pc = Decode(p);
  if (!SameChar(p, pc, n, opt, nameLength)) return false;
  *patternLength = pc.length;
  return true;
}

int Match(const char* pattern, const char* name, const Options& opt) {
  const char* p = pattern;
  const char* n = name;
  // Where the latest '*' resumes in the pattern and where its current try begins in the
  // name; a null starPattern means there is nothing left to backtrack to.
  const char* starPattern = nullptr;
  const char* starName = nullptr;

  for (;;) {
    if (*p == '*') {
      while (*p == '*') ++p;
      if (*p == '\0') return (!opt.path || NextSlash(n) == nullptr) ? 1 : 0;
      if (opt.path && *p == '/') {
        // The '*' takes the rest of this component; the '/' is matched next.
        n = NextSlash(n);
        if (!n) return 0;
        starPattern = nullptr;
        continue;
      }
      starPattern = p;
      starName = n;
      continue;
    }

    size_t patternLength = 0;
    size_t nameLength = 0;
    if (*p == '\0') {
      if (*n == '\0') return 1;
    } else if (MatchOne(p, n, opt, &patternLength, &nameLength)) {
      // Past a literal '/' in path mode no earlier '*' can change the alignment.
      if (opt.path && *p == '/') starPattern = nullptr;
      p += patternLength;
      n += nameLength;
      continue;
    }

    // Mismatch: let the latest '*' take one more character of the name and try again.
    if (!starPattern || *starName == '\0' || (opt.path && *starName == '/')) return 0;
    starName += Decode(starName).length;
    p = starPattern;
    n = starName;
  }
}

}  // namespace

extern "C" int FnmFilenameMatch(const char* pattern, const char* name, int flags) {
  if (!pattern || !name) return 0;
  const Options opt = {(flags & FNM_FLAG_PATH) != 0,
                       (flags & (FNM_FLAG_NOCASE | FNM_FLAG_CASE)) == FNM_FLAG_NOCASE,
                       (flags & FNM_FLAG_NOSET) == 0};
  return Match(pattern, name, opt);
}
