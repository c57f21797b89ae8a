// The shared debug log "debug.log": append-only, opened and closed per entry so that
// concurrent processes interleave whole entries. Serious events of every process land
// here whether or not tracing is on. The caller's errno survives every call.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>

extern "C" {

void DbgLogFull(const char* rcsId, int line, const char* progName, int pid, int threadId,
                const char* logName, const char* format, ...) __attribute__((format(printf, 7, 8)));
// DbgLogFull with an argument list.
void DbgLogFullVA(const char* rcsId, int line, const char* progName, int pid, int threadId,
                  const char* logName, const char* format, va_list args);
void DbgLogPlain(const char* logName, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// DbgLogPlain with an argument list (the level -2 path of DbgPlain).
void DbgLogPlainVA(const char* logName, const char* format, va_list args);
// Opens the log for appending: the server log directory for a name "server/...", then
// the client log directory, last "/tmp"; a log there that belongs to another user is
// passed over. Null when none can be opened. A name of null is "debug.log".
FILE* DbgLogOpen(const char* logName);
void DbgLogClose(FILE* stream);
// The path DbgLogOpen tries first for this name; `output` holds at least 1024 bytes.
char* DbgLogGetPathname(char* output, const char* logName);

}  // extern "C"

// What an existing trace file or log is to this process: only a plain file (regular, with
// no other name) of the effective user may be written.
enum class DbgPathState { kUsable, kNotPlain, kForeign };
DbgPathState DbgClassifyPath(const struct stat& st);
