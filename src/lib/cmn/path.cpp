// Path-text helpers (see path.h): join, cut and inspect path names as text, never
// touching the file system. Used wherever a path is built from parts (trace and log
// files, restore targets, option files). Everything works in place on the caller's
// buffer; searches step by multibyte character so that a trail byte never counts as a
// separator. The caller's buffer must hold what an append produces.
#include "cmn/path.h"

#include <string.h>

#include "cmn/cmnsrc.h"
#include "cmn/mbs.h"

CMN_SOURCE_ID("lib/cmn/path.cpp");

namespace {

char* ReplaceChar(char* path, char from, char to) {
  if (!path) return nullptr;
  for (char* p = path; *p; p = _MbsInc(p)) {
    if (*p == from) *p = to;
  }
  return path;
}

}  // namespace

extern "C" {

char* PathToSlashes(char* path) { return ReplaceChar(path, '\\', '/'); }

char* PathToBackslashes(char* path) { return ReplaceChar(path, '/', '\\'); }

char* PathCutTrailSlashes(char* path, int separator) {
  if (!path) return nullptr;
  char* runStart = nullptr;
  char* p = path;
  for (; *p; p = _MbsInc(p)) {
    const bool isSeparator =
        separator ? *p == static_cast<char>(separator) : (*p == '/' || *p == '\\');
    if (!isSeparator) {
      runStart = nullptr;
    } else if (!runStart) {
      runStart = p;
    }
  }
  char* const end = runStart ? runStart : p;
  *end = '\0';
  return end;
}

char* PathAppendComponent(char* path, const char* component) {
  if (!path) return nullptr;
  char* end = StrEnd(path);
  if (StrIsNullOrEmpty(component)) return end;
  const bool endsInSlash = end > path && end[-1] == '/';
  if (endsInSlash && component[0] == '/') {
    ++component;
  } else if (end > path && !endsInSlash && component[0] != '/') {
    *end++ = '/';
  }
  const size_t n = strlen(component);
  memmove(end, component, n + 1);
  return end + n;
}

char* PathConcat(char* out, const char* a, const char* b) {
  if (!out) return nullptr;
  // Appending a to an empty text copies it unchanged, so out may already hold a.
  if (out != a) {
    out[0] = '\0';
    PathAppendComponent(out, a);
  }
  PathAppendComponent(out, b);
  return out;
}

const char* PathGetLeaf(const char* path) {
  if (!path) return nullptr;
  const char* const slash = _MbsRchr(path, '/');
  return slash ? slash + 1 : path;
}

char* PathCutLeaf(char* path) {
  if (!path) return nullptr;
  char* const slash = _MbsRchr(path, '/');
  if (!slash) return path;
  *slash = '\0';
  return slash + 1;
}

int PathIsUNC(const char* path) { return path && path[0] == '\\' && path[1] == '\\' ? 1 : 0; }

const char* PathSkipDrive(const char* path) {
  if (!path) return nullptr;
  if (PathIsUNC(path)) {
    // \\host/share/rest: the drive part ends at the second '/'.
    const char* const first = _MbsChr(path + 2, '/');
    if (!first) return StrEnd(path);
    const char* const second = _MbsChr(first + 1, '/');
    return second ? second : StrEnd(path);
  }
  if (path[0] != '/') {
    const char* const colon = _MbsChr(path, ':');
    if (colon) return colon + 1;
  }
  return path;
}

int KZ2_PathIsRoot(const char* path) {
  if (!path) return -1;
  const char* const rest = PathSkipDrive(path);
  return rest[0] == '\0' || strcmp(rest, "/") == 0 ? 1 : 0;
}

}  // extern "C"
