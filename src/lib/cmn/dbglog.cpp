// The shared debug log (see dbglog.h): "debug.log" and the other log files of the log
// directories. Every process of the product appends its serious events here, whether or
// not it traces; the trace module (dbg.cpp) sends level -2 lines and trace-file failures.
// A log is opened, appended and closed per entry, never kept open. Logs are opened
// without following symbolic links and created 0600; an existing path that is not a
// plain file (a link, a device, a directory, a file with other hard links) is never
// written: the entry goes to the console instead. A log of another user is never written
// either (the trace files' rule): the next directory is tried, and after "/tmp" the entry
// is dropped. Failures here are silent, and the caller's errno is preserved by every
// entry point.
#include "cmn/dbglog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cmn/cmndirs.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/scoped.h"
#include "cmn/str.h"
#include "cmn/version.h"

CMN_SOURCE_ID("lib/cmn/dbglog.cpp");

namespace {

constexpr const char kDefaultLog[] = "debug.log";
constexpr const char kFallbackDir[] = "/tmp";
constexpr const char kConsole[] = "/dev/console";
constexpr size_t kPathMax = 2 * CMN_DIR_MAX;

// Flags for every open of a log: no link following, no controlling terminal, no
// blocking on a FIFO that might sit at the path; never inherited by scripts.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

using ErrnoKeeper = CmnErrnoKeeper;

FILE* StreamFromFd(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* const stream = fdopen(fd, "a");
  if (!stream) close(fd);
  return stream;
}

FILE* OpenConsole() {
  const int fd = open(kConsole, O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* const stream = fdopen(fd, "a");
  if (!stream) close(fd);
  return stream;
}

// An existing log that may not be written: the console for one that is not a plain file,
// nothing (the caller tries the next directory) for one of another user.
FILE* Refuse(DbgPathState state) {
  return state == DbgPathState::kForeign ? nullptr : OpenConsole();
}

// Opens dir/name for appending (dir null: "/tmp"). A path that does not exist yet is
// created 0600 and starts with a line naming this host.
FILE* DbgLogOpenInDir(const char* dir, const char* name) {
  char path[kPathMax];
  const int n = snprintf(path, sizeof path, "%s/%s", dir ? dir : kFallbackDir, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return nullptr;

  // Two rounds: a file that appears between the look-up and the exclusive create is
  // opened as an existing one.
  for (int round = 0; round < 2; ++round) {
    struct stat st;
    if (lstat(path, &st) == 0) {
      DbgPathState state = DbgClassifyPath(st);
      if (state != DbgPathState::kUsable) return Refuse(state);
      const int fd = open(path, kOpenFlags);
      if (fd < 0) return errno == ELOOP || errno == ENXIO ? OpenConsole() : nullptr;
      state = fstat(fd, &st) == 0 ? DbgClassifyPath(st) : DbgPathState::kNotPlain;
      if (state != DbgPathState::kUsable) {
        close(fd);
        return Refuse(state);
      }
      return StreamFromFd(fd);
    }
    if (errno != ENOENT) return nullptr;
    const int fd = open(path, kOpenFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      FILE* const stream = StreamFromFd(fd);
      if (stream) {
        fprintf(stream, "**********************  %s  **********************\n", cmnHostname);
      }
      return stream;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

const char* StripLeadingSeparators(const char* name) {
  if (StrIsNullOrEmpty(name)) return kDefaultLog;
  while (*name == '/' || *name == '\\') ++name;
  return *name ? name : kDefaultLog;
}

// The part of a "server/..." name after the separator, or null for any other name.
const char* ServerLogRest(const char* name) {
  if (strncasecmp(name, "server", 6) == 0 && (name[6] == '/' || name[6] == '\\') && name[7]) {
    return name + 7;
  }
  return nullptr;
}

}  // namespace

DbgPathState DbgClassifyPath(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return DbgPathState::kNotPlain;
  if (st.st_uid != geteuid()) return DbgPathState::kForeign;
  return DbgPathState::kUsable;
}

extern "C" {

FILE* DbgLogOpen(const char* logName) {
  CmnInitDirs();
  const char* const name = StripLeadingSeparators(logName);
  if (const char* const rest = ServerLogRest(name)) {
    if (FILE* const stream = DbgLogOpenInDir(cmnZorLogCM, rest)) return stream;
  }
  if (FILE* const stream = DbgLogOpenInDir(cmnZorLog, name)) return stream;
  return DbgLogOpenInDir(nullptr, name);
}

void DbgLogClose(FILE* stream) {
  if (!stream) return;
  fflush(stream);
  if (stream != stderr && stream != stdout) fclose(stream);
}

char* DbgLogGetPathname(char* output, const char* logName) {
  if (!output) return nullptr;
  CmnInitDirs();
  const char* const name = StripLeadingSeparators(logName);
  const char* const rest = ServerLogRest(name);
  const int n = rest ? snprintf(output, CMN_DIR_MAX, "%s/%s", cmnZorLogCM, rest)
                     : snprintf(output, CMN_DIR_MAX, "%s/%s", cmnZorLog, name);
  if (n < 0) output[0] = '\0';
  return output;
}

void DbgLogPlainVA(const char* logName, const char* format, va_list args) {
  const ErrnoKeeper keep;
  FILE* const stream = DbgLogOpen(logName);
  if (!stream) return;
  if (format) DbgVfprintf(stream, format, args);
  fputc('\n', stream);
  DbgLogClose(stream);
}

void DbgLogPlain(const char* logName, const char* format, ...) {
  va_list args;
  va_start(args, format);
  DbgLogPlainVA(logName, format, args);
  va_end(args);
}

void DbgLogFullVA(const char* callerId, int line, const char* progName, int pid, int threadId,
                  const char* logName, const char* format, va_list args) {
  const ErrnoKeeper keep;
  FILE* const stream = DbgLogOpen(logName);
  if (!stream) return;
  // Formatted into a local buffer: the result buffer of StrShortFromTime may need the
  // allocator, whose own failure path writes here.
  char now[256];
  StrFromTimeEx(now, sizeof now, 0, time(nullptr));
  fprintf(stream, "\n%s  %s.%d.%d [\"%s\":%d] %s b%s\n", now, StrOrNullText(progName), pid,
          threadId, Get_FILE_from_rcsId(callerId), line, productID.productVersion, bldNoStr);
  if (!StrIsNullOrEmpty(format)) {
    DbgVfprintf(stream, format, args);
    fputc('\n', stream);
  }
  DbgLogClose(stream);
}

void DbgLogFull(const char* callerId, int line, const char* progName, int pid, int threadId,
                const char* logName, const char* format, ...) {
  va_list args;
  va_start(args, format);
  DbgLogFullVA(callerId, line, progName, pid, threadId, logName, format, args);
  va_end(args);
}

}  // extern "C"
