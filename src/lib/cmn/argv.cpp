// Argument vectors and option files (argv.h): the backup, restore and raw agents
// collect "-read" option files and option texts from messages into an ArgvVector and
// parse it like a command line. One word splitter serves files and texts; it grows its
// word buffer, so a word of any length arrives whole (never cut into two options).
// Items are heap copies owned by the vector; items[count] is always a null pointer, so
// the item array can be passed wherever an argv is expected.
#include "cmn/argv.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "cmn/cat/msgids.h"
#include "cmn/cat/nlscat.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/mbs.h"
#include "cmn/safemem.h"
#include "cmn/str.h"

CMN_SOURCE_ID("lib/cmn/argv.cpp");

namespace {

enum { kTraceLevel = 12 };

// Makes room for one more item (and the null slot after it). False when the vector
// already holds ARGV_MAX_ITEMS items.
bool Reserve(ArgvVector* vector, const char* function) {
  if (vector->items && vector->count < vector->capacity) return true;
  if (vector->count >= ARGV_MAX_ITEMS) {
    DBG_PLAIN(-2, "%s: vector full (%u items)", function, vector->count);
    ERH_MARK(ERH_INTERNAL, 0, function, ERH_LEVEL_MAJOR);
    return false;
  }
  uint32_t capacity = vector->capacity;
  if (vector->count >= capacity) {
    capacity = vector->count + ARGV_GROW_BY;
    if (capacity > ARGV_MAX_ITEMS) capacity = ARGV_MAX_ITEMS;
  }
  const size_t slots = static_cast<size_t>(capacity) + 1;
  auto* const items = static_cast<char**>(SAFE_REALLOC(vector->items, slots * sizeof(char*)));
  if (!items) return false;
  for (size_t i = vector->count; i < slots; ++i) items[i] = nullptr;
  vector->items = items;
  vector->capacity = capacity;
  return true;
}

// The bytes of the word being read; grows as needed and frees itself.
class WordBuffer {
 public:
  WordBuffer() = default;
  WordBuffer(const WordBuffer&) = delete;
  WordBuffer& operator=(const WordBuffer&) = delete;
  ~WordBuffer() {
    if (data_) SAFE_FREE(data_);
  }

  void Push(int c) {
    if (length_ + 1 >= capacity_) Grow();
    data_[length_++] = static_cast<char>(c);
  }
  size_t Length() const { return length_; }
  void Clear() { length_ = 0; }
  const char* Text() {
    if (!data_) Grow();
    data_[length_] = '\0';
    return data_;
  }

 private:
  void Grow() {
    const size_t capacity = capacity_ ? capacity_ * 2 : 1024;
    data_ = static_cast<char*>(SAFE_REALLOC(data_, capacity));
    capacity_ = capacity;
  }

  char* data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

// Bytes of an open option file. Get() gives EOF at the end and after a read error,
// which is kept in readErrno.
class FileSource {
 public:
  explicit FileSource(FILE* file) : file_(file) {}
  int Get() {
    const int c = getc(file_);
    if (c == EOF && ferror(file_) && readErrno == 0) readErrno = errno ? errno : EIO;
    return c;
  }
  void Unget(int c) { ungetc(c, file_); }
  int readErrno = 0;

 private:
  FILE* file_;
};

// Bytes of a NUL-ended text.
class TextSource {
 public:
  explicit TextSource(const char* text) : p_(reinterpret_cast<const unsigned char*>(text)) {}
  int Get() { return *p_ ? *p_++ : EOF; }
  void Unget(int) { --p_; }

 private:
  const unsigned char* p_;
};

bool IsBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits the words of a source into the vector by the option-file rules. Texts from
// messages (singleQuotes) also quote with ' and end a quoted word at either quote.
template <class Source>
class WordSplitter {
 public:
  WordSplitter(ArgvVector* vector, Source& source, bool singleQuotes)
      : vector_(vector), source_(source), singleQuotes_(singleQuotes) {}

  int Run() {
    int added = 0;
    int c = source_.Get();
    for (;;) {
      while (c != EOF && IsBlank(c)) c = source_.Get();
      if (c == EOF) break;
      if (c == '#') {
        while (c != EOF && c != '\n') c = source_.Get();
        continue;
      }
      word_.Clear();
      if (IsQuote(c)) {
        c = ReadQuoted();
      } else {
        while (c != EOF && !IsBlank(c)) {
          word_.Push(c);
          c = source_.Get();
        }
      }
      if (word_.Length() == 0) continue;
      const char* const text = word_.Text();
      DBG_PLAIN(kTraceLevel, "\t%s", text);
      if (ArgvAdd(vector_, text)) ++added;
    }
    return added;
  }

 private:
  bool IsQuote(int c) const { return c == '"' || (singleQuotes_ && c == '\''); }

  // Reads a quoted word after its opening quote; returns the byte after it (the
  // closing quote is consumed, a line feed that ends the word is not).
  int ReadQuoted() {
    for (;;) {
      int c = source_.Get();
      if (c == EOF || c == '\n') return c;
      if (IsQuote(c)) return source_.Get();
      if (c == '\\') {
        const int next = source_.Get();
        if (next == '\n' || IsQuote(next)) {
          word_.Push(next);
          continue;
        }
        word_.Push('\\');
        if (next == EOF) return EOF;
        c = next;  // kept together with the backslash
      }
      PushCharacter(c);
    }
  }

  // Pushes c, and when it leads a double-byte character also the byte after it, so
  // that a second byte equal to '\\' or a quote is never taken for one.
  void PushCharacter(int c) {
    word_.Push(c);
    if (c < 0x80) return;
    const int next = source_.Get();
    if (next == EOF) return;
    const char pair[3] = {static_cast<char>(c), static_cast<char>(next), '\0'};
    if (_IsLeadByteForString(pair) == 1)
      word_.Push(next);
    else
      source_.Unget(next);
  }

  ArgvVector* vector_;
  Source& source_;
  bool singleQuotes_;
  WordBuffer word_;
};

void ReportUnreadable(const char* path, int err) {
  ERH_FULL_REPORT("ArgvRead", ERH_LEVEL_WARNING,
                  NlsGetId(kMsgLibOptionFile, StrOrNullText(path), ErhSysErrnoToText(err)));
}

}  // namespace

extern "C" {

int ArgvInit(ArgvVector* vector, int n) {
  if (!vector) return -1;
  vector->capacity = 0;
  vector->count = 0;
  vector->items = nullptr;
  if (n < 0 || n > ARGV_MAX_ITEMS) {
    DBG_PLAIN(-2, "ArgvInit: capacity %d refused", n);
    ERH_MARK(ERH_INTERNAL, 0, "ArgvInit", ERH_LEVEL_MAJOR);
    return -1;
  }
  const size_t slots = static_cast<size_t>(n) + 1;
  vector->items = static_cast<char**>(SAFE_MALLOC(slots * sizeof(char*)));
  if (!vector->items) return -1;
  for (size_t i = 0; i < slots; ++i) vector->items[i] = nullptr;
  vector->capacity = static_cast<uint32_t>(n);
  return 0;
}

char* ArgvAdd(ArgvVector* vector, const char* text) {
  if (!vector || !text || !Reserve(vector, "ArgvAdd")) return nullptr;
  char* const copy = StrNewCopy(text);
  if (!copy) return nullptr;
  vector->items[vector->count++] = copy;
  vector->items[vector->count] = nullptr;
  return copy;
}

int ArgvAdds(ArgvVector* vector, const char* text, ...) {
  int added = 0;
  va_list args;
  va_start(args, text);
  for (const char* t = text; t; t = va_arg(args, const char*))
    if (ArgvAdd(vector, t)) ++added;
  va_end(args);
  return added;
}

char** ArgvInsert(ArgvVector* vector, const char* text, int position) {
  if (!vector || !text || position < 0 || static_cast<uint32_t>(position) > vector->count)
    return nullptr;
  if (!Reserve(vector, "ArgvInsert")) return nullptr;
  char* const copy = StrNewCopy(text);
  if (!copy) return nullptr;
  char** const at = vector->items + position;
  memmove(at + 1, at, (vector->count - static_cast<uint32_t>(position)) * sizeof(char*));
  *at = copy;
  ++vector->count;
  vector->items[vector->count] = nullptr;
  return vector->items;
}

void ArgvFree(ArgvVector* vector) {
  if (!vector) return;
  if (vector->items) {
    for (uint32_t i = 0; i < vector->count; ++i)
      if (vector->items[i]) SAFE_FREE(vector->items[i]);
    SAFE_FREE(vector->items);
  }
  vector->capacity = 0;
  vector->count = 0;
  vector->items = nullptr;
}

int ArgvRead(ArgvVector* vector, const char* path) {
  ERH_ASSERT("ArgvRead", path != nullptr);
  if (!path) return -1;
  DBG_FCN_IN("ArgvRead", kTraceLevel, "%s", path);

  FILE* const file = fopen(path, "re");
  if (!file) {
    const int err = errno;
    if (err != ENOENT)
      DBG_PLAIN(-2, "%s: fopen() failed - errcode=%d [file=%s]", "ArgvRead", err, path);
    ReportUnreadable(path, err);
    DBG_FCN_OUT("ArgvRead", kTraceLevel, "%d", -1);
    return -1;
  }

  FileSource source(file);
  int added = WordSplitter<FileSource>(vector, source, false).Run();
  if (source.readErrno != 0) {
    DBG_PLAIN(-2, "%s: read failed - errcode=%d [file=%s]", "ArgvRead", source.readErrno, path);
    ReportUnreadable(path, source.readErrno);
    added = -1;
  }
  if (fclose(file) != 0)
    DBG_PLAIN(-2, "%s: fclose() failed - errcode=%d [file=%s]", "ArgvRead", errno, path);
  DBG_FCN_OUT("ArgvRead", kTraceLevel, "%d", added);
  return added;
}

int ArgvReadFromBuffer(ArgvVector* vector, const char* text) {
  if (!text) return 0;
  DBG_FCN_IN("ArgvReadFromBuffer", kTraceLevel, "%zu bytes", strlen(text));
  TextSource source(text);
  const int added = WordSplitter<TextSource>(vector, source, true).Run();
  DBG_FCN_OUT("ArgvReadFromBuffer", kTraceLevel, "%d", added);
  return added;
}

}  // extern "C"
