// Path-text helpers: join, cut and inspect path names without touching the file system.
// All work in place on NUL-terminated multibyte text; '/' is the separator unless said.
#pragma once

extern "C" {

char* PathToSlashes(char* path);
char* PathToBackslashes(char* path);
char* PathCutTrailSlashes(char* path, int separator);
// Appends with exactly one '/' between; returns the position of the last character
// written. The caller's buffer must hold the result.
char* PathAppendComponent(char* path, const char* component);
char* PathConcat(char* out, const char* a, const char* b);
const char* PathGetLeaf(const char* path);
char* PathCutLeaf(char* path);
int PathIsUNC(const char* path);
const char* PathSkipDrive(const char* path);
int KZ2_PathIsRoot(const char* path);

}  // extern "C"
