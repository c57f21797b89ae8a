// Debug tracing (see dbg.h): the per-process trace file selected by a range text, the
// stack of traced function entries, timers, hex and message dumps, and the crash-guarded
// formatters that every trace and debug-log text goes through.
//
// DbgStream (registry slot 1) exists once tracing is initialised; DbgStack (slot 0) holds
// the traced call frames. cmnDbgActive is set exactly while a trace file is open: every
// DBG_* macro tests it first, and the functions here return at once when it is clear
// (level -2 still reaches the debug log). Trace files are opened without following links
// and created 0600; ids that go into the file name never carry a path separator.
#include "cmn/dbg.h"

#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/ctxreg.h"
#include "cmn/dbglog.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "cmn/version.h"

CMN_SOURCE_ID("lib/cmn/dbg.cpp");

extern "C" {
// Set to 1 only in DbgInitEx, once a trace file or standard error is open. DbgEndTrace and
// DbgStreamAtFork clear it again. MatchingStream, DbgPlain, DbgFcnInEx, DbgFcnOutEx and
// DbgDumpStack test it before doing any work.
int cmnDbgActive = 0;
}

namespace {

// A heap block with no init routine; calloc zeroes it, so a fresh stack starts at depth 0.
const CmnContextDescriptor dbgStackDescriptor = {
    "DbgStack", nullptr, sizeof(DbgStack), nullptr, nullptr, nullptr,
};
// The at-fork routine closes the child's trace file and clears cmnDbgActive. There is no free
// routine, so DbgEndTrace closes the file itself before it frees the block.
const CmnContextDescriptor dbgStreamDescriptor = {
    "DbgStream", nullptr, sizeof(DbgStream), nullptr, DbgStreamAtFork, nullptr,
};

constexpr const char kBar[] = "==================================================================";
constexpr const char kSeparators[] = " \t,";
// The wrap size in bytes for a "C" word that has no ":number".
constexpr int64_t kDefaultWrapSize = 1048576;
// The smallest wrap size: "C:1" gives 4096 bytes, not 1024.
constexpr int64_t kLeastWrapSize = 4096;
// The args buffers hold kArgsMax characters plus a NUL.
constexpr size_t kArgsMax = 255;     // argument text of a frame
constexpr size_t kRetValMax = 2039;  // result text of a function exit

// Identity of the traced process, kept from DbgInitEx for the banner and the log entries.
char dbgProgName[256];
// Given by the caller of DbgInitEx and only repeated in the banner and log entries; it is not read
// from the system.
int dbgThreadId = 0;
// Keeps DbgExit from being registered twice when tracing is ended and started again.
bool dbgExitRegistered = false;

// Null until DbgInitEx has created the stream, which happens only when ranges or KZ2DBG are given,
// and null again after DbgEndTrace frees it.
DbgStream* Stream() {
  return static_cast<DbgStream*>(CmnGetContextEx(pcmnMasterContext, CMN_CTX_DBGSTREAM));
}

DbgStack* Stack() {
  return static_cast<DbgStack*>(CmnGetContextEx(pcmnMasterContext, CMN_CTX_DBGSTACK));
}

// Copies what fits of src into dst of `size` bytes (a text cut short is intended).
void CopyText(char* dst, size_t size, const char* src) {
  // A size of 0 writes nothing, not even a NUL.
  if (size == 0) return;
  // The bound of size - 1 leaves room for the NUL: with size 4, "abcdef" becomes "abc".
  const size_t n = strnlen(StrOrEmpty(src), size - 1);
  memcpy(dst, StrOrEmpty(src), n);
  dst[n] = '\0';
}

void AppendText(char* dst, size_t size, const char* add) {
  // When no NUL lies within size bytes, used equals size and nothing is appended.
  const size_t used = strnlen(dst, size);
  if (used < size) CopyText(dst + used, size - used, add);
}

// ---------------------------------------------------------------------------------------
// Crash guard. The handler jumps back to the innermost active guard; the signal mask is
// saved and restored with the jump, and the previous handler is back after every call.

sigjmp_buf* volatile activeGuard = nullptr;

// Inside a guard, siglongjmp makes the guard's sigsetjmp return 1.
void vprintf_segv_handler(int signalNumber) {
  sigjmp_buf* const guard = activeGuard;
  if (guard) siglongjmp(*guard, 1);
  // Not inside a guard: let the fault take its default course when the instruction
  // runs again.
  signal(signalNumber, SIG_DFL);
}

// Runs fn with the guard in place; false when fn crashed.
template <typename Fn>
bool Guarded(Fn&& fn) {
  // The handler is installed for SIGSEGV only; other signals keep their handlers.
  struct sigaction guardAction;
  memset(&guardAction, 0, sizeof guardAction);
  guardAction.sa_handler = vprintf_segv_handler;
  sigemptyset(&guardAction.sa_mask);
  struct sigaction previous;
  memset(&previous, 0, sizeof previous);
  // The outer guard is saved so that nested guards unwind to it in order.
  sigjmp_buf* const outer = activeGuard;
  sigjmp_buf jump;
  sigaction(SIGSEGV, &guardAction, &previous);
  bool crashed = false;
  // A savemask of 1 restores the signal mask on the jump. Without it, SIGSEGV would stay blocked
  // after the handler, and a later fault could not be caught.
  if (sigsetjmp(jump, 1) == 0) {
    activeGuard = &jump;
    fn();
  } else {
    crashed = true;
  }
  // The outer guard comes back before the previous handler, so a fault after this point jumps to
  // the outer guard, if there is one.
  activeGuard = outer;
  sigaction(SIGSEGV, &previous, nullptr);
  return !crashed;
}

// Copies at most max characters of text and a NUL; a text that cannot be read gives "".
void GuardedCopy(char* dst, size_t max, const char* text) {
  // dst holds a string even for a null text; dst needs max + 1 bytes, because the NUL can land at
  // dst[max].
  dst[0] = '\0';
  if (!text) return;
  if (!Guarded([&] {
        size_t i = 0;
        for (; i < max && text[i]; ++i) dst[i] = text[i];
        dst[i] = '\0';
      })) {
    // A fault part way through would leave a partial copy, so the result is reset to "".
    dst[0] = '\0';
  }
}

// A formatted text for writing: in a local buffer, or on the heap when it is longer.
// When the formatter crashes, the text reports that and quotes the format instead.
class FormattedText {
 public:
  // A null format leaves the text empty, with length 0.
  FormattedText(const char* format, va_list args) {
    if (!format) return;
    va_list again;
    // The first vsnprintf uses up args, so the copy must be taken before it for the second pass.
    va_copy(again, args);
    int needed = -1;
    bool ok = Guarded([&] { needed = vsnprintf(local_, sizeof local_, format, args); });
    // vsnprintf returns the full length without the NUL. A 3000-character text does not fit the
    // 2048-byte local buffer and is formatted again into 3001 heap bytes.
    if (ok && needed >= 0 && static_cast<size_t>(needed) >= sizeof local_) {
      const size_t size = static_cast<size_t>(needed) + 1;
      heap_ = static_cast<char*>(SAFE_MALLOC(size));
      if (heap_) {
        ok = Guarded([&] { vsnprintf(heap_, size, format, again); });
        if (ok) {
          text_ = heap_;
          length_ = static_cast<size_t>(needed);
        }
      } else {
        // Without heap memory the first pass's text stays, cut to 2047 characters.
        length_ = sizeof local_ - 1;  // cut, but not lost
      }
    } else if (ok && needed >= 0) {
      length_ = static_cast<size_t>(needed);
    }
    va_end(again);
    // A crash in either pass replaces the whole text with the report; a heap block is still
    // released by the destructor.
    if (!ok) ReportCrash(format);
  }
  ~FormattedText() {
    if (heap_) SAFE_FREE(heap_);
  }
  FormattedText(const FormattedText&) = delete;
  FormattedText& operator=(const FormattedText&) = delete;

  const char* data() const { return text_; }
  size_t size() const { return length_; }

 private:
  // The format is read under a guard because the fault may have come from the format pointer
  // itself; at most 1023 characters are quoted.
  void ReportCrash(const char* format) {
    char quoted[1024];
    GuardedCopy(quoted, sizeof quoted - 1, format);
    const int n = snprintf(local_, sizeof local_,
                           "Got SIGSEGV while printing debug message.\nThe format string "
                           "was:\n\"%s\"\n",
                           quoted);
    text_ = local_;
    // snprintf returns the length it would have needed, so the value is capped at 2047 to keep
    // fwrite inside local_.
    length_ = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof local_ - 1);
  }

  // Holds the first pass's text, or the crash report.
  char local_[2048] = "";
  char* heap_ = nullptr;
  // Points to local_ unless the heap pass succeeded.
  const char* text_ = local_;
  size_t length_ = 0;
};

// ---------------------------------------------------------------------------------------
// Range texts.

int ClampToInt(long value) {
  // Clamps before the cast, so 5000000000 becomes 2147483647 and not a wrapped value.
  return static_cast<int>(std::clamp<long>(value, std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max()));
}

void SetFlagBit(DbgStream* s, long negated) {
  // Only bits 0 to 31 exist; a word such as "-40" sets nothing.
  if (negated >= 0 && negated < 32) s->flags |= 1u << negated;
}

bool HasPrefix(const char* text, const char* prefix) {
  // Case-insensitive, so "id:" and "Session:" match too.
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Reads ":<number>" at text; true with the number and text moved past it.
bool ReadColonNumber(const char*& text, long& value) {
  // With no digits after the colon the result is false and text does not move; "C:" then keeps the
  // default size.
  if (text[0] != ':') return false;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text + 1, &end, 10);
  if (end == text + 1) return false;
  // An out-of-range number becomes the long limit of its sign.
  value = errno == ERANGE ? (v < 0 ? std::numeric_limits<long>::min() : v) : v;
  text = end;
  return true;
}

// count is the number of level ranges stored; the two flags tell ParseStoredRanges which ids the
// text already names.
struct RangeParse {
  int count = 0;
  bool sawId = false;
  bool sawSession = false;
};

// Parses a range text into the stream: ranges rebuilt, timeMode back to 1, flags bits
// only added. A circular size is taken unless a freely growing file is already open
// (an append-mode file cannot wrap).
RangeParse ParseRanges(DbgStream* s, const char* text) {
  RangeParse result;
  // strtok_r writes NULs into the text it splits, so it works on a copy as large as rangesText.
  char work[sizeof s->rangesText];
  CopyText(work, sizeof work, text);
  s->timeMode = 1;
  char* state = nullptr;
  for (char* token = strtok_r(work, kSeparators, &state); token;
       token = strtok_r(nullptr, kSeparators, &state)) {
    // Once DBG_MAX_RANGES ranges are stored, the remaining words are skipped, prefixed ones too.
    if (result.count >= DBG_MAX_RANGES) break;
    const char* rest = token;
    bool prefixed = false;
    // An "ID:" or "SESSION:" word takes everything after the prefix, and rest moves to the end, so
    // the rest of the word is not parsed further.
    if (HasPrefix(rest, "ID:")) {
      CopyText(s->debugId, sizeof s->debugId, rest + 3);
      rest = StrEnd(rest);
      prefixed = result.sawId = true;
    }
    if (HasPrefix(rest, "SESSION:")) {
      CopyText(s->sessionId, sizeof s->sessionId, rest + 8);
      rest = StrEnd(rest);
      prefixed = result.sawSession = true;
    }
    // Circular sizes: "C" gives 1 MiB, "C:0" gives a freely growing file, "C:8" gives 8192 bytes,
    // and "C:2" gives 2048, which is raised to 4096.
    if (*rest == 'C' || *rest == 'c') {
      ++rest;
      long kb = 0;
      int64_t wrap = kDefaultWrapSize;
      if (ReadColonNumber(rest, kb)) {
        if (kb < 1) {
          wrap = 0;
        } else {
          // Keeps kb * 1024 from overflowing int64_t.
          wrap = kb > std::numeric_limits<int64_t>::max() / 1024
                     ? std::numeric_limits<int64_t>::max()
                     : static_cast<int64_t>(kb) * 1024;
          wrap = std::max(wrap, kLeastWrapSize);
        }
      }
      // An open file that grows freely was opened for append and cannot be wrapped, so only a file
      // not yet open or one that is already circular takes a new size.
      if (!s->traceFile || s->wrapSize > 0) s->wrapSize = wrap;
      prefixed = true;
    }
    // rest is moved to the colon: "T:1000" gives millisecond stamps, "T:0" gives none, and "T:"
    // alone keeps the mode at 1.
    if (HasPrefix(rest, "T:")) {
      ++rest;
      long mode = 1;
      if (ReadColonNumber(rest, mode)) s->timeMode = ClampToInt(mode);
      prefixed = true;
    }
    // "U" and "U:1" set flag bit 1; "U:0" does not.
    if (*rest == 'U' || *rest == 'u') {
      ++rest;
      long n = 1;
      ReadColonNumber(rest, n);
      if (n > 0) s->flags |= 2u;
      prefixed = true;
    }
    // A prefixed word never also counts as a level range.
    if (prefixed) continue;

    char* end = nullptr;
    // Plain words: "10-20" gives 10..20, "50" gives 50..50, "5-" gives 5..5, and a word with no
    // leading number is ignored.
    const long low = strtol(token, &end, 10);
    if (end == token) continue;
    long high = low;
    bool isRange = false;
    // The second number is read only when digits follow the '-'.
    if (*end == '-') {
      char* highEnd = nullptr;
      const long h = strtol(end + 1, &highEnd, 10);
      if (highEnd != end + 1) {
        high = h;
        isRange = true;
      }
    }
    // A lone number that is 0 or negative only sets a flag: "0" sets bit 0 and "-3" sets bit 3.
    if (!isRange && low <= 0) {
      SetFlagBit(s, -low);
      continue;
    }
    long from = low;
    // A range with a low end below 1 also sets a flag: "0-99" sets bit 0 and stores 0..99, and
    // "-2-40" sets bit 2 and stores 0..40.
    if (from < 1) {
      SetFlagBit(s, -from);
      from = 0;
    }
    s->ranges[result.count][0] = ClampToInt(from);
    s->ranges[result.count][1] = ClampToInt(high);
    ++result.count;
  }
  // The list ends with -1 when there is room; a full list is bounded by DBG_MAX_RANGES in
  // InRanges.
  if (result.count < DBG_MAX_RANGES) s->ranges[result.count][0] = -1;
  // Flag bit 0 turns off the "[lvl] " prefix on plain lines.
  s->noLevelPrefix = (s->flags & 1u) ? 1 : 0;
  return result;
}

// Parses the stream's rangesText and completes it with the ids that a child process
// needs to continue this trace (",ID:" always, ",SESSION:" once set). Returns the number
// of ranges.
int ParseStoredRanges(DbgStream* s) {
  const RangeParse parse = ParseRanges(s, s->rangesText);
  // Without an id, the process id in decimal is used.
  if (!s->debugId[0]) snprintf(s->debugId, sizeof s->debugId, "%d", static_cast<int>(getpid()));
  // Adds the ids so that a range text passed on to a child keeps them: "10-20" in process 4711
  // becomes "10-20,ID:4711". AppendText may cut the addition when rangesText is full.
  if (!parse.sawId) {
    AppendText(s->rangesText, sizeof s->rangesText, ",ID:");
    AppendText(s->rangesText, sizeof s->rangesText, s->debugId);
  }
  if (!parse.sawSession && s->sessionId[0]) {
    AppendText(s->rangesText, sizeof s->rangesText, ",SESSION:");
    AppendText(s->rangesText, sizeof s->rangesText, s->sessionId);
  }
  return parse.count;
}

bool InRanges(const DbgStream* s, int level) {
  // Negative levels (-1 for unprefixed lines, -2 for unexpected events) always match while a file
  // is open.
  if (level < 0) return true;
  // The scan ends at the -1 terminator or at DBG_MAX_RANGES.
  for (int i = 0; i < DBG_MAX_RANGES && s->ranges[i][0] != -1; ++i) {
    if (level >= s->ranges[i][0] && level <= s->ranges[i][1]) return true;
  }
  return false;
}

// An empty select matches; else one of its words must name this host, "program@host"
// or this program.
bool SelectMatches(const char* select, const char* prog) {
  if (StrIsNullOrEmpty(select)) return true;
  char work[256];
  CopyText(work, sizeof work, select);
  char progAtNode[512];
  char progAtHost[512];
  // Both the node name and the host name are tried: the select "srv1 backup@srv2" matches every
  // program on srv1 and the program "backup" on srv2.
  snprintf(progAtNode, sizeof progAtNode, "%s@%s", prog, cmnNodename);
  snprintf(progAtHost, sizeof progAtHost, "%s@%s", prog, cmnHostname);
  char* state = nullptr;
  for (char* word = strtok_r(work, kSeparators, &state); word;
       word = strtok_r(nullptr, kSeparators, &state)) {
    if (strcmp(word, cmnNodename) == 0 || strcmp(word, cmnHostname) == 0 ||
        strcmp(word, progAtNode) == 0 || strcmp(word, progAtHost) == 0 || strcmp(word, prog) == 0) {
      return true;
    }
  }
  return false;
}

// Splits the value of KZ2DBG into ranges, postfix and select: words separated by white
// space, each optionally quoted; the whole value may be one quoted word holding the
// three; a leading "-debug" is skipped.
struct SplitWords {
  // Three words of up to 1023 characters each.
  char word[3][1024];
  int count = 0;
};

void SplitInto(const char* text, SplitWords& out, bool& singleQuoted) {
  out.count = 0;
  singleQuoted = false;
  int words = 0;
  bool lastQuoted = false;
  const char* p = text;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (!*p) break;
    char buffer[1024];
    size_t n = 0;
    bool quoted = false;
    // The quote characters themselves are dropped; an unclosed quote runs to the end of the value.
    if (*p == '"' || *p == '\'') {
      const char quote = *p++;
      quoted = true;
      while (*p && *p != quote) {
        // Characters past 1023 are dropped, but the scan still moves past them.
        if (n + 1 < sizeof buffer) buffer[n++] = *p;
        ++p;
      }
      if (*p) ++p;
    } else {
      while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') {
        if (n + 1 < sizeof buffer) buffer[n++] = *p;
        ++p;
      }
    }
    buffer[n] = '\0';
    // Only a first word of "-debug" is skipped, and it is not counted.
    if (words == 0 && strcasecmp(buffer, "-debug") == 0) continue;
    ++words;
    lastQuoted = quoted;
    // Words after the third are counted but not kept.
    if (out.count < 3) CopyText(out.word[out.count++], sizeof out.word[0], buffer);
  }
  // True only for exactly one word, given in quotes.
  singleQuoted = words == 1 && lastQuoted;
}

void SplitKz2Dbg(const char* value, char* ranges, size_t rangesSize, char* postfix,
                 size_t postfixSize, char* select, size_t selectSize) {
  SplitWords words;
  bool singleQuoted = false;
  SplitInto(value, words, singleQuoted);
  // For KZ2DBG='"1-99 .trc myhost"' the single quoted word holds blanks, so it is split again into
  // ranges, postfix and select.
  if (singleQuoted && strpbrk(words.word[0], " \t")) {
    char whole[1024];
    // A copy is needed because the second SplitInto rewrites words.
    CopyText(whole, sizeof whole, words.word[0]);
    SplitInto(whole, words, singleQuoted);
  }
  // Missing words become empty texts.
  CopyText(ranges, rangesSize, words.count > 0 ? words.word[0] : "");
  CopyText(postfix, postfixSize, words.count > 1 ? words.word[1] : "");
  CopyText(select, selectSize, words.count > 2 ? words.word[2] : "");
}

// ---------------------------------------------------------------------------------------
// The trace file.

// Makes a text safe as one part of a file name: characters not allowed in file names
// (among them '/' and '\\') become '~', and ".." cannot survive.
void SanitiseNamePart(char* text) {
  ReplaceForbiddenFnmChars(text, '~');
  for (char* p = text; *p; ++p) {
    if (*p == '/' || *p == '\\') *p = '~';
  }
  // Pairs are replaced from the left and the search resumes at the replaced pair: "a...b" becomes
  // "a~~.b".
  for (char* p = strstr(text, ".."); p; p = strstr(p, "..")) p[0] = p[1] = '~';
}

// Standard error cannot be wound back, so wrapping is turned off.
void UseStderr(DbgStream* s) {
  s->traceFile = stderr;
  CopyText(s->traceFilePath, sizeof s->traceFilePath, "stderr");
  s->wrapSize = 0;
}

// A debug-log entry about the trace file itself.
__attribute__((format(printf, 2, 3))) void LogEntry(int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The entry carries this file's id and the line given, together with the process identity kept
  // by DbgInitEx.
  DbgLogFullVA(rcsId, line, dbgProgName, static_cast<int>(getpid()), dbgThreadId, nullptr, format,
               args);
  va_end(args);
}

// A path that may not be written: the trace goes to a terminal on standard error, or
// stays off. True when tracing goes on.
bool RefusePath(DbgStream* s, const char* path, DbgPathState state) {
  // When standard error is not a terminal, the refusal turns tracing off.
  const bool toStderr = isatty(STDERR_FILENO) != 0;
  if (state == DbgPathState::kForeign) {
    LogEntry(__LINE__,
             toStderr ? "File [%s] belongs to another user. Redirecting to STDERR.\n"
                      : "File [%s] belongs to another user. Debug file not created.\n",
             path);
  } else {
    LogEntry(__LINE__,
             toStderr ? "File [%s] is not regular file. Redirecting to STDERR.\n"
                      : "File [%s] is not regular file. Debug file not created.\n",
             path);
  }
  if (!toStderr) return false;
  UseStderr(s);
  return true;
}

enum class OpenResult { kOpened, kRefused, kFailed };

// Opens one trace path: never through a link, created 0600, truncated for a circular
// trace only after the path proved to be this user's plain file.
OpenResult OpenTracePath(DbgStream* s, const char* path, bool& onStderr, int& error) {
  onStderr = false;
  struct stat st;
  // lstat does not follow links, so a link at the path is classified as itself. A path that does
  // not exist skips this check and is created.
  if (lstat(path, &st) == 0) {
    const DbgPathState state = DbgClassifyPath(st);
    if (state != DbgPathState::kUsable) {
      onStderr = RefusePath(s, path, state);
      return OpenResult::kRefused;
    }
  }
  // A circular file is opened write-only and truncated later; a growing file is opened read-write
  // for append.
  const bool circular = s->wrapSize > 0;
  // O_NOFOLLOW refuses a link that appeared after the lstat (ELOOP). O_NONBLOCK makes a FIFO with
  // no reader fail with ENXIO instead of blocking the open.
  const int flags = (circular ? O_WRONLY : (O_RDWR | O_APPEND)) | O_CREAT | O_NOFOLLOW | O_NOCTTY |
                    O_NONBLOCK | O_CLOEXEC;
  const int fd = open(path, flags, 0600);
  if (fd < 0) {
    error = errno;
    if (error == ELOOP || error == ENXIO) {
      onStderr = RefusePath(s, path, DbgPathState::kNotPlain);
      return OpenResult::kRefused;
    }
    return OpenResult::kFailed;
  }
  // The opened object is checked again, since the path may have changed after the lstat.
  const DbgPathState state = fstat(fd, &st) == 0 ? DbgClassifyPath(st) : DbgPathState::kNotPlain;
  if (state != DbgPathState::kUsable) {
    close(fd);
    onStderr = RefusePath(s, path, state);
    return OpenResult::kRefused;
  }
  // O_TRUNC is not used, so a refused file is never emptied; only a file that passed the check is
  // truncated.
  if (circular && ftruncate(fd, 0) != 0) {
    error = errno;
    close(fd);
    return OpenResult::kFailed;
  }
  const int fl = fcntl(fd, F_GETFL);
  // Writes to the trace should block normally, so O_NONBLOCK is cleared once the open has
  // succeeded.
  if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // The stdio modes match the open flags: "w" for circular, "a+" for append.
  FILE* const stream = fdopen(fd, circular ? "w" : "a+");
  if (!stream) {
    error = errno;
    close(fd);
    return OpenResult::kFailed;
  }
  s->traceFile = stream;
  CopyText(s->traceFilePath, sizeof s->traceFilePath, path);
  return OpenResult::kOpened;
}

// Chooses the trace path and opens it; true when a trace stream is open.
bool DbgOpenTraceFile(DbgStream* s) {
  // Without a postfix, a terminal on standard error takes the trace and no file is made.
  if (!s->postfix[0] && isatty(STDERR_FILENO)) {
    UseStderr(s);
    return true;
  }
  char prog[256];
  CopyText(prog, sizeof prog, dbgProgName);
  ReplaceForbiddenFnmChars(prog, '~');

  // The postfix with its separators made '/', split into directory and leaf.
  char postfix[sizeof s->postfix];
  // Backslashes become '/', then the postfix is split at its last '/': "/var/tr/run.trc" gives the
  // directory "/var/tr" and the leaf "run.trc".
  CopyText(postfix, sizeof postfix, s->postfix);
  for (char* p = postfix; *p; ++p) {
    if (*p == '\\') *p = '/';
  }
  char ownDir[sizeof postfix] = "";
  char leaf[sizeof postfix];
  if (char* const slash = strrchr(postfix, '/')) {
    snprintf(ownDir, sizeof ownDir, "%.*s", static_cast<int>(slash - postfix), postfix);
    CopyText(leaf, sizeof leaf, slash + 1);
  } else {
    CopyText(leaf, sizeof leaf, postfix);
  }
  char id[sizeof s->debugId];
  char session[sizeof s->sessionId];
  CopyText(id, sizeof id, s->debugId);
  CopyText(session, sizeof session, s->sessionId);
  SanitiseNamePart(id);
  SanitiseNamePart(session);
  SanitiseNamePart(leaf);

  // KZ2DBGDIR always wins. A relative postfix uses KZ2DBG_PATH, or /tmp when that is unset, and
  // drops its own directory part. An absolute postfix uses its own directory.
  const char* const dbgDir = getenv("KZ2DBGDIR");
  const char* const dbgPath = getenv("KZ2DBG_PATH");
  const char* const fallback = StrIsNullOrEmpty(dbgPath) ? "/tmp" : dbgPath;
  bool fallbackTaken = false;
  const char* dir;
  if (!StrIsNullOrEmpty(dbgDir)) {
    dir = dbgDir;
  } else if (postfix[0] != '/') {
    dir = fallback;
    fallbackTaken = true;
  } else {
    dir = ownDir;
  }

  // At most two attempts: the chosen directory, then the fallback once.
  for (;;) {
    char path[sizeof s->traceFilePath];
    // With dir /tmp, id 4711, no session, program srv, host h1, pid 4711 and leaf x, the path is
    // "/tmp/KZ2DBG_4711__srv_h1_4711_x".
    const int n = snprintf(path, sizeof path, "%s/KZ2DBG_%s_%s_%s_%s_%d_%s", dir, id, session, prog,
                           cmnHostname, static_cast<int>(getpid()), leaf);
    int error = ENAMETOOLONG;
    bool onStderr = false;
    OpenResult result = OpenResult::kFailed;
    // A path cut short by snprintf is never opened; the error stays ENAMETOOLONG.
    if (n >= 0 && static_cast<size_t>(n) < sizeof path) {
      result = OpenTracePath(s, path, onStderr, error);
    }
    if (result == OpenResult::kOpened) return true;
    // A refused path is not tried elsewhere; tracing continues only when it went to standard
    // error.
    if (result == OpenResult::kRefused) return onStderr;
    LogEntry(__LINE__, "Debug file cannot be opened, errcode=%d [path=%s]\n", error, path);
    if (fallbackTaken) return false;
    dir = fallback;
    fallbackTaken = true;
  }
}

void MachineText(char* out, size_t size) {
  struct utsname u;
  if (uname(&u) != 0) {
    CopyText(out, size, "UNKNOWN");
    return;
  }
  // A result longer than the buffer is cut by snprintf.
  snprintf(out, size, "%s %s %s %s %s", u.sysname, u.nodename, u.release, u.version, u.machine);
}

void WriteBanner(const DbgStream* s) {
  char machine[1024];
  MachineText(machine, sizeof machine);
  // Level -1 is always in range and has no prefix.
  DbgPlain(-1,
           "%s\n\n  DEBUGGING STARTED\n     PROGNAME: %s\n     VERSION:  %s Build %s\n"
           "     RANGES:   %s\n     SELECT:   %s\n     FILE:     %s\n     PID/TID:  %d.%d\n"
           "     USER:     %s\n     GROUP:    %s\n     MACHINE:  %s\n\n%s\n\n",
           kBar, dbgProgName, productID.productVersion, bldNoStr, s->rangesText, s->select,
           s->traceFilePath, static_cast<int>(getpid()), dbgThreadId, cmnEun, cmnEgn, machine,
           kBar);
}

// Notes in "ctrace.log" that a process of a traced session started its trace.
void DbgClientTraceStartAgent(const DbgStream* s) {
  // errno is saved and restored so that writing the note leaves the caller's errno unchanged.
  const int saved = errno;
  if (FILE* const log = DbgLogOpen("ctrace.log")) {
    fprintf(log, "\nProcess %s for session %s started in debugging mode.\n%s\n", dbgProgName,
            s->sessionId, s->traceFilePath);
    DbgLogClose(log);
  }
  errno = saved;
}

// ---------------------------------------------------------------------------------------
// Writing.

// The circular check: once the file has reached its wrap size, it continues at a quarter
// of that size between two markers.
void WrapCheck(DbgStream* s, int level) {
  // Negative levels skip the check, so the banner and unexpected-event lines never start a wrap.
  if (level < 0 || s->wrapSize <= 0 || !s->traceFile) return;
  const off_t position = ftello(s->traceFile);
  // A stream that cannot tell its position cannot wrap, so wrapping is turned off for good.
  if (position < 0) {
    s->wrapSize = 0;
    return;
  }
  // With a 1 MiB wrap size, once the position reaches 1048576 the end marker is written there.
  // Output then resumes at 262144, writing over older lines. The file is not truncated, so older
  // output after the new writing point stays in it.
  if (position < s->wrapSize) return;
  FILE* const f = s->traceFile;
  fprintf(f,
          "%s\n  *** CIRCULAR DEBUG TRACE END MARKER ***\n  \n"
          "  Debug output continues at \"CIRCULAR DEBUG TRACE START MARKER\"\n"
          "  End of trace is in the middle of the file and is marked by the\n"
          "  \"DEBUGGING ENDED PROPERLY\" banner, unless the process\n"
          "  terminated unexpectedly.\n%s\n\n",
          kBar, kBar);
  // A failed seek also turns wrapping off, and writing goes on at the end of the file.
  if (fseeko(f, static_cast<off_t>(s->wrapSize / 4), SEEK_SET) != 0) {
    s->wrapSize = 0;
    return;
  }
  fprintf(f,
          "...\n\n...\n\n...\n\n...\n\n"
          "%s\n  *** CIRCULAR DEBUG TRACE START MARKER ***\n  \n"
          "  Some debug output has already been overwritten. Output just\n"
          "  prior to the output that follows can be found at the end of the\n"
          "  file. End of trace is in the middle of the file and can be found\n"
          "  by searching for the banner or by checking the time stamps.\n%s\n\n",
          kBar, kBar);
}

void WritePrefix(const DbgStream* s, int level) {
  // Level -1 lines and streams with flag bit 0 get no prefix; level 10 gives "[ 10] ".
  if (!s->noLevelPrefix && level != -1) fprintf(s->traceFile, "[%3d] ", level);
}

// Returns the formatted length, without the prefix and the newline.
int WriteLine(DbgStream* s, int level, const char* format, va_list args) {
  WrapCheck(s, level);
  const FormattedText text(format, args);
  // Formatting a long text allocates, and the allocator traces: the file is still open,
  // but the check costs nothing.
  if (!s->traceFile) return 0;
  WritePrefix(s, level);
  fwrite(text.data(), 1, text.size(), s->traceFile);
  fputc('\n', s->traceFile);
  // Each line is flushed so that a crash loses nothing already traced.
  fflush(s->traceFile);
  return static_cast<int>(text.size());
}

// When this define is set, level -2 lines become ordinary -1 trace lines and do not reach the
// debug log.
int MapLevel(int level) { return cmnDefine_DISABLE_DBG_UNEXPECTED && level == -2 ? -1 : level; }

// The stream when a line of this level is written, else null.
DbgStream* MatchingStream(int level) {
  if (!cmnDbgActive) return nullptr;
  DbgStream* const s = Stream();
  if (!s || !s->traceFile || !InRanges(s, level)) return nullptr;
  return s;
}

void TimeStamp(const DbgStream* s, char* out, size_t size) {
  out[0] = '\0';
  // Mode 0 gives no stamp, 1000 adds milliseconds such as ".042", and other values give the stamp
  // without a fraction.
  if (s->timeMode == 0) return;
  struct timeval now;
  gettimeofday(&now, nullptr);
  StrFromTimeEx(out, size, 3, now.tv_sec);
  if (s->timeMode == 1000) {
    const size_t used = strlen(out);
    snprintf(out + used, size - used, ".%03d", static_cast<int>(now.tv_usec / 1000));
  }
}

// depth can grow past DBG_STACK_FRAMES, but only that many frames are stored.
int StoredFrames(const DbgStack* stack) { return std::min<int>(stack->depth, DBG_STACK_FRAMES); }

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------
// Guarded formatters.

int DbgVfprintf(FILE* stream, const char* format, va_list args) {
  // The stream is not flushed; the result is the number of bytes written.
  if (!stream || !format) return -1;
  const FormattedText text(format, args);
  fwrite(text.data(), 1, text.size(), stream);
  return static_cast<int>(text.size());
}

// The caller's buffer must hold the whole formatted text, because no size is given.
int DbgVsprintf(char* buffer, const char* format, va_list args) {
  if (!buffer) return -1;
  buffer[0] = '\0';
  if (!format) return 0;
  int result = 0;
  if (!Guarded([&] { result = vsprintf(buffer, format, args); })) {
    // Without a size, the format itself is the text given back, as the callers expect.
    GuardedCopy(buffer, std::numeric_limits<size_t>::max() - 1, format);
    // The result is the length of the copied format.
    result = static_cast<int>(strlen(buffer));
  }
  return result;
}

int DbgVsnprintf(char* buffer, size_t max, const char* format, va_list args) {
  if (!buffer) return -1;
  // The buffer must hold max + 1 bytes; the NUL at buffer[max] ends even a cut text.
  buffer[max] = '\0';
  if (!format) {
    buffer[0] = '\0';
    return 0;
  }
  // max + 1 would wrap to 0 for the largest size_t, so that value is passed as it is.
  const size_t room = max == std::numeric_limits<size_t>::max() ? max : max + 1;
  int result = 0;
  // On success the result is what vsnprintf would have needed: with max 255 and a 300-character
  // text, 255 characters are kept and 300 is returned.
  if (!Guarded([&] { result = vsnprintf(buffer, room, format, args); })) {
    GuardedCopy(buffer, max, format);
    result = static_cast<int>(strlen(buffer));
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Set-up and end.

void DbgInitEx(const char* postfix, const char* ranges, const char* select, const char* progName,
               int threadId) {
  // Once a stream exists, later calls do nothing; DbgEndTrace must free it before tracing can
  // start again.
  if (Stream()) return;
  // The stack is created even when tracing stays off, so that frame entries and exits are still
  // checked.
  if (!CmnCreateContextEx(&dbgStackDescriptor, CMN_CTX_DBGSTACK)) return;
  const char* const variable = getenv("KZ2DBG");
  // With neither ranges nor KZ2DBG, no stream is made and DbgIsInitialized stays 0.
  if (StrIsNullOrEmpty(ranges) && StrIsNullOrEmpty(variable)) return;
  DbgStream* const s =
      static_cast<DbgStream*>(CmnCreateContextEx(&dbgStreamDescriptor, CMN_CTX_DBGSTREAM));
  if (!s) return;
  // The ranges start empty and the time mode at 1, in case parsing never runs.
  s->ranges[0][0] = -1;
  s->timeMode = 1;
  CopyText(dbgProgName, sizeof dbgProgName, progName ? progName : CmnGetProgname());
  dbgThreadId = threadId;

  // Explicit ranges take priority over KZ2DBG, and then postfix and select also come from the
  // arguments.
  if (StrIsNullOrEmpty(ranges)) {
    SplitKz2Dbg(variable, s->rangesText, sizeof s->rangesText, s->postfix, sizeof s->postfix,
                s->select, sizeof s->select);
  } else {
    CopyText(s->rangesText, sizeof s->rangesText, ranges);
    CopyText(s->postfix, sizeof s->postfix, postfix);
    CopyText(s->select, sizeof s->select, select);
  }
  const int rangeCount = ParseStoredRanges(s);
  // With no range or a select that does not match, the stream stays without a file and
  // cmnDbgActive stays 0, so later calls here return at once.
  if (rangeCount == 0 || !SelectMatches(s->select, dbgProgName)) return;
  if (!DbgOpenTraceFile(s)) return;

  // Set before the banner because DbgPlain drops lines while it is clear.
  cmnDbgActive = 1;
  if (!dbgExitRegistered) {
    // Registers DbgExit with CmnSetAtAxit, which closes the trace and frees both blocks.
    CmnSetAtAxit(DbgExit);
    dbgExitRegistered = true;
  }
  WriteBanner(s);
  // With a session id, the start is also noted in "ctrace.log".
  if (s->sessionId[0]) DbgClientTraceStartAgent(s);
}

void DbgInit(const char* postfix, const char* ranges, const char* select) {
  // The thread id is 0 here.
  DbgInitEx(postfix, ranges, select, CmnGetProgname(), 0);
}

int DbgIsInitialized(void) { return Stream() ? 1 : 0; }

void DbgInitializeRanges(const char* ranges) {
  DbgStream* const s = Stream();
  if (!s || StrIsNullOrEmpty(ranges)) return;
  // When given DbgGetRanges() itself, the text is not copied onto itself.
  if (ranges != s->rangesText) CopyText(s->rangesText, sizeof s->rangesText, ranges);
  // Reparses without reopening the file; flag bits set earlier stay set.
  ParseStoredRanges(s);
}

void DbgEndTrace(void) {
  DbgStream* const s = Stream();
  if (s && s->traceFile) {
    // The end message and the stack dump appear only when level 199 is in range.
    DbgMessageM(rcsId, __LINE__, 199, "DbgEndTrace()");
    DbgDumpStack(199);
    DbgPlain(-1, "%s\n  DEBUGGING ENDED PROPERLY\n%s\n", kBar, kBar);
    FILE* const f = s->traceFile;
    // The stream is cleared before the close, so no trace line reaches a closed file.
    s->traceFile = nullptr;
    cmnDbgActive = 0;
    // Standard error is only flushed, never closed.
    if (f == stderr) {
      fflush(f);
    } else if (fclose(f) != 0) {
      DbgLogFull(rcsId, __LINE__, dbgProgName, static_cast<int>(getpid()), dbgThreadId, nullptr,
                 "DbgExit: fclose() failed, errcode=%d\n", errno);
    }
  }
  cmnDbgActive = 0;
  // Freeing the stream lets a later DbgInitEx start a new trace.
  CmnFreeContextEx(pcmnMasterContext, CMN_CTX_DBGSTREAM);
}

void DbgExit(void) {
  DbgEndTrace();
  // The stack is freed only here, not by DbgEndTrace, so frames survive a trace that ends and
  // starts again.
  CmnFreeContextEx(pcmnMasterContext, CMN_CTX_DBGSTACK);
}

void DbgStreamAtFork(void* block) {
  DbgStream* const s = static_cast<DbgStream*>(block);
  // The child closes its copy of the stream; standard error stays open.
  if (s->traceFile && s->traceFile != stderr) fclose(s->traceFile);
  s->traceFile = nullptr;
  cmnDbgActive = 0;
}

void DbgWaitForDebuggerAttach(void) {}

// ---------------------------------------------------------------------------------------
// Trace lines.

int DbgMatch(int level) { return MatchingStream(level) ? 1 : 0; }

// Returns the length written to the trace file, or 0.
int DbgPlainVA(int level, const char* format, va_list args) {
  level = MapLevel(level);
  // Level -2 goes to the debug log whether or not tracing is on. A copy of args is used because
  // the trace line needs the original.
  if (level == -2) {
    va_list copy;
    va_copy(copy, args);
    DbgLogPlainVA(nullptr, format, copy);
    va_end(copy);
  }
  DbgStream* const s = MatchingStream(level);
  if (!s) return 0;
  return WriteLine(s, level, format, args);
}

int DbgPlain(int level, const char* format, ...) {
  // Returns before any va_list work when the line cannot go anywhere.
  if (level != -2 && !cmnDbgActive) return 0;
  va_list args;
  va_start(args, format);
  const int written = DbgPlainVA(level, format, args);
  va_end(args);
  return written;
}

void DbgMessageM(const char* callerId, int line, int level, const char* tag) {
  level = MapLevel(level);
  if (level == -2) {
    if (StrIsNullOrEmpty(tag)) {
      DbgLogFull(callerId, line, CmnGetProgname(), static_cast<int>(getpid()), dbgThreadId, nullptr,
                 nullptr);
    } else {
      DbgLogFull(callerId, line, CmnGetProgname(), static_cast<int>(getpid()), dbgThreadId, nullptr,
                 "%s", tag);
    }
  }
  DbgStream* const s = MatchingStream(level);
  if (!s) return;
  WrapCheck(s, level);
  char stamp[128];
  TimeStamp(s, stamp, sizeof stamp);
  FILE* const f = s->traceFile;
  // The header line always carries the level, even with flag bit 0: "\n[ 10] <stamp> ("file":line)
  // <version> b<build>".
  fprintf(f, "\n[%3d] %s (\"%s\":%d) %s b%s\n", level, stamp, Get_FILE_from_rcsId(callerId), line,
          productID.productVersion, bldNoStr);
  if (!StrIsNullOrEmpty(tag)) {
    WritePrefix(s, level);
    fputs(tag, f);
    fputc('\n', f);
  }
  fflush(f);
}

// ---------------------------------------------------------------------------------------
// Function frames.

void DbgFcnInEx(const char* callerId, int line, const char* function, int level,
                const char* argFormat, ...) {
  // Runs even while tracing is off, so entries and exits are still paired.
  DbgStack* const stack = Stack();
  if (!stack) return;
  char args[kArgsMax + 1] = "";
  if (argFormat) {
    va_list list;
    va_start(list, argFormat);
    // At most kArgsMax characters are kept.
    DbgVsnprintf(args, kArgsMax, argFormat, list);
    va_end(list);
  }
  const char* const name = StrOrNullText(function);
  if (cmnDbgActive) {
    DbgMessageM(callerId, line, level, nullptr);
    // The depth is shown before it is raised, so the outermost frame is 0.
    DbgPlain(level, "===>> (%d) %s {", stack->depth, name);
    if (argFormat) DbgPlain(level, "  Args: %s", args);
    DbgPlain(level, "%s", "");
  }
  if (stack->depth >= 0 && stack->depth < DBG_STACK_FRAMES) {
    stack->function[stack->depth] = function;
    CopyText(stack->args[stack->depth], sizeof stack->args[0], args);
  } else if (stack->depth == DBG_STACK_FRAMES) {
    DbgPlain(-2, "DbgStack: stack overflow!\n    Function: %s(%s)\n", name, args);
    DbgDumpStack(-2);
  }
  // The counter stops at INT32_MAX instead of wrapping.
  if (stack->depth < std::numeric_limits<int32_t>::max()) ++stack->depth;
}

void DbgFcnOutEx(const char* callerId, int line, const char* function, int level,
                 const char* resultFormat, ...) {
  DbgStack* const stack = Stack();
  if (!stack) return;
  const char* const name = StrOrNullText(function);
  // An exit with no frame on the stack is reported and leaves depth at 0.
  if (stack->depth <= 0) {
    DbgPlain(-2, "DbgStack: DbgFcnOut() and level already 0!\n    ExitFcn=\"%s\"\n", name);
    return;
  }
  int top = stack->depth - 1;
  // Frames above the stored ones cannot be compared; their exits are taken as given.
  if (top < DBG_STACK_FRAMES && stack->function[top] != function) {
    DbgPlain(-2,
             "DbgStack: DbgFcnOut() function does not match function on stack!\n"
             "    ExitFcn=\"%s\", StackFcn=\"%s\"\n",
             name, StrOrNullText(stack->function[top]));
    DbgDumpStack(-2);
    int found = -1;
    // Searches the frames below the top for the exiting function.
    for (int i = top - 1; i >= 0; --i) {
      if (stack->function[i] == function) {
        found = i;
        break;
      }
    }
    // An exit for a function that is not on the stack leaves depth unchanged.
    if (found < 0) {
      DbgPlain(-2, "\"%s\" not found on stack, this was an excessive DbgFcnOut() call\n", name);
      return;
    }
    DbgPlain(-2,
             "\"%s\" found on stack, adjusted level to %d (one or more DbgFcnOut() calls "
             "missing)\n",
             name, found);
    // With frames A, B and C (depth 3), an exit of A finds index 0 and sets depth to 1; the
    // decrement below then gives 0.
    stack->depth = found + 1;
    top = found;
  }
  if (cmnDbgActive) {
    DbgMessageM(callerId, line, level, nullptr);
    DbgPlain(level, "<<=== (%d) }  /* %s */", top, name);
    if (top < DBG_STACK_FRAMES && stack->args[top][0]) {
      DbgPlain(level, "  Args: %s", stack->args[top]);
    }
    // The result is formatted only when this level would be written.
    if (resultFormat && DbgMatch(level)) {
      char result[kRetValMax + 1];
      va_list list;
      va_start(list, resultFormat);
      DbgVsnprintf(result, kRetValMax, resultFormat, list);
      va_end(list);
      DbgPlain(level, "  RetVal: %s", result);
    }
    DbgPlain(level, "%s", "");
  }
  --stack->depth;
}

void DbgDumpStack(int level) {
  const DbgStack* const stack = Stack();
  // This line is written only while tracing is on, or at level -2.
  if (!stack) {
    DbgPlain(level, "DbgDumpStack() - no stack.");
    return;
  }
  if (level != -2 && !cmnDbgActive) return;
  DbgPlain(level, "Function trace (currentLevel=%d):", stack->depth - 1);
  // The innermost stored frame is listed first; frames past DBG_STACK_FRAMES are not listed.
  for (int i = StoredFrames(stack) - 1; i >= 0; --i) {
    DbgPlain(level, "\tLevel %2d: %s(%s)", i, StrOrNullText(stack->function[i]), stack->args[i]);
  }
  DbgPlain(level, "%s", "");
}

const char* DbgGetParmsFromStack(void) {
  const DbgStack* const stack = Stack();
  if (!stack) return "#DbgGetParmsFromStack - no stack.#";
  if (stack->depth <= 0 || stack->depth > DBG_STACK_FRAMES) return "#DbgFcnStack overflow#";
  // The text lives in the stack block and changes when the next frame is entered.
  return stack->args[stack->depth - 1];
}

// ---------------------------------------------------------------------------------------
// Dumps.

void DbgDumpMem(int level, const void* address, long length) {
  // Each line holds eight bytes: the address, the bytes in hex, then the printable ones, with '.'
  // for the others.
  if (length < 1 || !address || !DbgMatch(level)) return;
  const unsigned char* const bytes = static_cast<const unsigned char*>(address);
  for (long offset = 0; offset < length; offset += 8) {
    const long n = std::min<long>(8, length - offset);
    char hex[8 * 3 + 1];
    char text[8 + 1];
    char* h = hex;
    for (long i = 0; i < 8; ++i) {
      if (i < n) {
        // snprintf writes "XX " and a NUL; h moves only 3 bytes, so the next entry writes over
        // that NUL, and the last one ends hex.
        snprintf(h, 4, "%02X ", bytes[offset + i]);
      } else {
        // Copies three blanks and the NUL as padding for a short last line.
        memcpy(h, "   ", 4);
      }
      h += 3;
      if (i < n) {
        const unsigned char c = bytes[offset + i];
        text[i] = c >= 32 && c <= 126 ? static_cast<char>(c) : '.';
      }
    }
    text[n] = '\0';
    DbgPlain(level, "%p   %s  %s", static_cast<const void*>(bytes + offset), hex, text);
  }
}

void DbgDumpMessage(const char* title, const char* message) {
  // Message dumps always use level 10.
  if (!DbgMatch(10)) return;
  // A null message dumps the buffer returned by StrMsgGetRBuf.
  const char* text = message ? message : StrMsgGetRBuf();
  if (!text) return;
  DbgPlain(10, "\t+-------------------------------\n\t| %s (msg no. %i)\n\t|", StrOrNullText(title),
           atoi(text));
  // Fields follow the number: a blank, the field and its NUL each; a NUL ends the text.
  const char* p = StrEnd(text) + 1;
  while (*p == ' ') {
    const char* const field = p + 1;
    // Fields starting with '-' are not indented.
    DbgPlain(10, "\t| %s\"%s\"", field[0] == '-' ? "" : "  ", field);
    p = StrEnd(field) + 1;
  }
  DbgPlain(10, "\t+-------------------------------\n");
}

// ---------------------------------------------------------------------------------------
// Texts of the stream.

FILE* DbgGetFd(void) {
  // The texts returned below point into the stream block and are valid only until DbgEndTrace
  // frees it; without a stream they are __EmptyString.
  const DbgStream* const s = Stream();
  return s ? s->traceFile : nullptr;
}

const char* DbgGetRanges(void) {
  const DbgStream* const s = Stream();
  return s ? s->rangesText : __EmptyString;
}

const char* DbgGetPostfix(void) {
  const DbgStream* const s = Stream();
  return s ? s->postfix : __EmptyString;
}

const char* DbgGetSelect(void) {
  const DbgStream* const s = Stream();
  return s ? s->select : __EmptyString;
}

const char* DbgGetDbgID(void) {
  const DbgStream* const s = Stream();
  return s ? s->debugId : __EmptyString;
}

const char* DbgGetDbgSessID(void) {
  const DbgStream* const s = Stream();
  return s ? s->sessionId : __EmptyString;
}

void DbgSetDbgSessID(const char* sessionId) {
  DbgStream* const s = Stream();
  if (!s || StrIsNullOrEmpty(sessionId)) return;
  // The first session id set is kept; later ones are refused with a trace line.
  if (s->sessionId[0]) {
    DbgPlain(-1, "%s: Debugging session ID already set (\"%s\"), keeping previous.",
             "DbgSetDbgSessID", s->sessionId);
    return;
  }
  CopyText(s->sessionId, sizeof s->sessionId, sessionId);
  // '/' becomes '-' so the id cannot add a directory to the trace path.
  for (char* p = s->sessionId; *p; ++p) {
    if (*p == '/') *p = '-';
  }
  // The range text is extended so that children take the session id over.
  AppendText(s->rangesText, sizeof s->rangesText, ",SESSION:");
  AppendText(s->rangesText, sizeof s->rangesText, s->sessionId);
  DbgPlain(-1, "%s: Range specification updated to: \"%s\"", "DbgSetDbgSessID", s->rangesText);
}

// ---------------------------------------------------------------------------------------
// Timers.

void DbgTimerStart(int level, DbgTimer* timer) {
  // A timer started while its level does not match keeps its old values.
  if (!timer || !DbgMatch(level)) return;
  timer->startClock = clock();
  gettimeofday(&timer->startTime, &timer->startZone);
}

void DbgTimerStop(int level, DbgTimer* timer, const char* name) {
  if (!timer || !DbgMatch(level)) return;
  const clock_t ticks = clock() - timer->startClock;
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Wall time in microseconds; the "Dump time" printed below is the current seconds count.
  const int64_t micros = (static_cast<int64_t>(now.tv_sec) - timer->startTime.tv_sec) * 1000000 +
                         (now.tv_usec - timer->startTime.tv_usec);
  const int64_t cpuMs = static_cast<int64_t>(ticks) * 1000 / CLOCKS_PER_SEC;
  DbgPlain(level, "Timer (%s)\t micros: %d, CPU ticks: %d, CPU ms: %d, Dump time: %d",
           name ? name : "<NULL>", static_cast<int>(micros), static_cast<int>(ticks),
           static_cast<int>(cpuMs), static_cast<int>(now.tv_sec));
}

// Accumulating timers measure whether or not tracing is on; only PrintTimer depends on it.
void AccuTimerStart(DbgAccuTimer* timer) {
  if (!timer) return;
  timer->startClock = clock();
  gettimeofday(&timer->startTime, &timer->startZone);
}

void AccuTimerStop(DbgAccuTimer* timer) {
  if (!timer) return;
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Each stop adds the time since the last start and counts one more run.
  const double micros = (static_cast<double>(now.tv_sec) - timer->startTime.tv_sec) * 1e6 +
                        (now.tv_usec - timer->startTime.tv_usec);
  timer->totalMicros += micros;
  ++timer->count;
}

void PrintTimer(int level, const DbgAccuTimer* timer, const char* name) {
  if (!timer || !DbgMatch(level)) return;
  DbgPlain(level, "%s\n\t Total: %.6lf seconds\n\t Count: %lu times", StrOrNullText(name),
           timer->totalMicros / 1e6, static_cast<unsigned long>(timer->count));
}

// ---------------------------------------------------------------------------------------
// Source places.

const char* Get_FILE_from_rcsId(const char* versionString) {
  if (!versionString) return __EmptyString;
  // A text not starting with '$' is returned as it is.
  if (versionString[0] != '$') return versionString;
  // The path starts after "/src/", or after the '/' before "ZOR", or after the first blank, or at
  // the start of the text.
  const char* start = strstr(versionString, "/src/");
  if (start) {
    start += 5;
  } else if ((start = strstr(versionString, "/ZOR")) != nullptr) {
    start += 1;
  } else if ((start = strchr(versionString, ' ')) != nullptr) {
    start += 1;
  } else {
    start = versionString;
  }
  // Up to the second blank after the start: "path version".
  const char* end = strchr(start, ' ');
  if (end) end = strchr(end + 1, ' ');
  if (!end) end = StrEnd(start);
  // At most 510 characters are kept.
  const size_t length = std::min<size_t>(static_cast<size_t>(end - start), 510);
  // The result lives in the block returned by CmnGetPtd and is overwritten by the next call that
  // uses that block; without it, the whole text is returned.
  CmnPtd* const ptd = CmnGetPtd();
  if (!ptd) return versionString;
  memcpy(ptd->srcPlace, start, length);
  ptd->srcPlace[length] = '\0';
  return ptd->srcPlace;
}

}  // extern "C"
