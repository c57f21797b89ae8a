// Path-text helpers: join, cut and inspect path names without touching the file system.
// All work in place on NUL-terminated multibyte text; '/' is the separator unless said.
#pragma once

extern "C" {

char* PathToSlashes(char* path);
char* PathToBackslashes(char* path);
// Removes the trailing run of separators ('/' and '\\' for 0); returns the new end.
char* PathCutTrailSlashes(char* path, int separator);
// Appends with exactly one '/' between (none when the path is empty or ends in '/', or
// the component is empty or begins with '/'; one leading '/' of the component is dropped
// after a path ending in '/'). Returns the end of the result, where the next append
// writes (its NUL). The caller's buffer must hold the result.
char* PathAppendComponent(char* path, const char* component);
// out := a, then b appended as above; out may be a, b must not overlap out.
char* PathConcat(char* out, const char* a, const char* b);
const char* PathGetLeaf(const char* path);
// Cuts at the last '/' and returns the part after it (the whole path without '/').
char* PathCutLeaf(char* path);
int PathIsUNC(const char* path);
// After a network "\\host/share" or a drive "X:" prefix; else the path itself.
const char* PathSkipDrive(const char* path);
// 1 when nothing or only "/" follows the drive part, 0 otherwise, -1 for null.
int KZ2_PathIsRoot(const char* path);

}  // extern "C"
