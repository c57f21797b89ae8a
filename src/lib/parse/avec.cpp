// String and integer vectors (avec.h). Avec keeps owned string copies with one integer
// each (hard-link names in the backup agent, selection lists in the restore agents);
// AvecRead fills one from a word file. IVec keeps variable-length items back to back in
// one pool with an offset array (option lists), optionally sorted.
// Rules: a word never outgrows AvecRead's fixed buffer (long words are split); item
// pointers of an IVec are valid only until the next call that adds bytes (the pool may
// move). Only IVecAdd survives an allocation failure; the rest end through safemem.
#include "parse/avec.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <limits>

#include "cmn/cat/msgids.h"
#include "cmn/cat/nlscat.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/safemem.h"
#include "cmn/str.h"

CMN_SOURCE_ID("lib/parse/avec.cpp");

namespace {

enum { kTraceLevel = 12 };

constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

bool IsBlank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The word being read by AvecRead: at most AVEC_WORD_MAX characters and a NUL.
class WordBuffer {
 public:
  explicit WordBuffer(Avec* v) : v_(v) {}
  bool Full(int room = 1) const { return length_ + room > AVEC_WORD_MAX; }
  void Push(int c) {
    if (Full()) Flush();
    text_[length_++] = static_cast<char>(c);
  }
  // Adds the word when it is not empty and starts a new one.
  void Flush() {
    if (length_ == 0) return;
    text_[length_] = '\0';
    DBG_PLAIN(kTraceLevel, "AvecRead: word '%s'", text_);
    AvecAdd(v_, text_);
    length_ = 0;
  }

 private:
  Avec* v_;
  int length_ = 0;
  char text_[AVEC_WORD_MAX + 2] = {};
};

// Reads a quoted word after its opening quote; returns the character after it (the
// closing quote is consumed, a line feed that ends the word is not).
int ReadQuoted(FILE* file, WordBuffer& word) {
  int c = getc(file);
  for (;;) {
    if (c == EOF || c == '\n') return c;
    if (c == '"') return getc(file);
    if (c == '\\') {
      const int next = getc(file);
      if (next == '"' || next == '\n') {
        word.Push(next);
      } else if (next == EOF) {
        word.Push('\\');
        return EOF;
      } else {
        if (word.Full(2)) word.Flush();  // keep the pair in one word
        word.Push('\\');
        word.Push(next);
      }
    } else {
      word.Push(c);
    }
    c = getc(file);
  }
}

void ReadWords(Avec* v, FILE* file) {
  WordBuffer word(v);
  int c = getc(file);
  for (;;) {
    while (c != EOF && IsBlank(c)) c = getc(file);
    if (c == EOF) break;
    if (c == '#') {
      while (c != EOF && c != '\n') c = getc(file);
      if (c == '\n') c = getc(file);
      continue;
    }
    if (c == '"') {
      c = ReadQuoted(file, word);
    } else {
      // At the limit the word ends; the character at the split starts the next word.
      while (c != EOF && !IsBlank(c) && !word.Full()) {
        word.Push(c);
        c = getc(file);
      }
    }
    word.Flush();
  }
}

void* ItemAt(const IVec* v, int i) { return v->pool + v->offsets[i]; }

// Pool capacity that holds `need` bytes plus one, by IVecAdd's rule (doubling up to
// IVEC_POOL_STEP, then steps of it) or by doubling only; -1 when it cannot fit int32.
int64_t GrownPoolCapacity(int64_t capacity, int64_t need, bool stepped) {
  if (need >= kMaxInt32) return -1;
  while (need >= capacity) {
    if (capacity == 0)
      capacity = 1;
    else if (!stepped || capacity <= IVEC_POOL_STEP)
      capacity *= 2;
    else
      capacity += IVEC_POOL_STEP;
  }
  return capacity > kMaxInt32 ? kMaxInt32 : capacity;
}

int64_t GrownIndexCapacity(int64_t capacity) {
  const int64_t grown = capacity == 0 ? 2 : capacity * 2;
  return grown > kMaxInt32 ? kMaxInt32 : grown;
}

// Checks the arguments shared by the adding calls.
void CheckItem(const char* function, const IVec* v, const void* data, int len) {
  ERH_ASSERT(function, v != nullptr);
  ERH_ASSERT(function, len >= 0);
  ERH_ASSERT(function, data != nullptr || len == 0);
}

// Makes room for len more pool bytes (doubling only) and, for a new item, one more
// offset, through the checked allocator, and appends a copy of data; returns its
// offset. `data` may point into the pool itself.
uint32_t AppendChecked(IVec* v, const char* function, const void* data, int len, bool newItem) {
  if (newItem && v->count >= v->indexCapacity) {
    ERH_ASSERT(function, v->count < kMaxInt32);
    const int64_t slots = GrownIndexCapacity(v->indexCapacity);
    v->offsets = static_cast<uint32_t*>(
        SAFE_REALLOC(v->offsets, static_cast<size_t>(slots) * sizeof(uint32_t)));
    v->indexCapacity = static_cast<int32_t>(slots);
  }
  const int64_t need = static_cast<int64_t>(v->poolUsed) + len;
  if (need >= v->poolCapacity) {
    const int64_t capacity = GrownPoolCapacity(v->poolCapacity, need, false);
    ERH_ASSERT(function, capacity > 0);
    const char* const src = static_cast<const char*>(data);
    const bool inside = src && v->pool && src >= v->pool && src < v->pool + v->poolUsed;
    const ptrdiff_t at = inside ? src - v->pool : 0;
    v->pool = static_cast<char*>(SAFE_REALLOC(v->pool, static_cast<size_t>(capacity)));
    v->poolCapacity = static_cast<int32_t>(capacity);
    if (inside) data = v->pool + at;
  }
  const uint32_t offset = static_cast<uint32_t>(v->poolUsed);
  if (len > 0) memmove(v->pool + offset, data, static_cast<size_t>(len));
  v->poolUsed += len;
  return offset;
}

}  // namespace

extern "C" {

// ---- Avec -------------------------------------------------------------------------

void AvecInit(Avec* v, int n) {
  ERH_ASSERT("AvecInit", v != nullptr && n >= 0);
  const size_t slots = n > 0 ? static_cast<size_t>(n) : 1;
  v->strings = static_cast<char**>(SAFE_MALLOC(slots * sizeof(char*)));
  v->ints = static_cast<int32_t*>(SAFE_MALLOC(slots * sizeof(int32_t)));
  v->capacity = n;
  v->count = 0;
}

void AvecAdd(Avec* v, const char* text) {
  ERH_ASSERT("AvecAdd", v != nullptr && text != nullptr);
  ERH_ASSERT("AvecAdd", v->count >= 0 && v->capacity >= 0);
  if (v->count >= v->capacity) {
    const int64_t capacity = static_cast<int64_t>(v->capacity) + AVEC_GROW_BY;
    ERH_ASSERT("AvecAdd", capacity <= kMaxInt32);
    const size_t slots = static_cast<size_t>(capacity);
    v->strings = static_cast<char**>(SAFE_REALLOC(v->strings, slots * sizeof(char*)));
    v->ints = static_cast<int32_t*>(SAFE_REALLOC(v->ints, slots * sizeof(int32_t)));
    v->capacity = static_cast<int32_t>(capacity);
  }
  v->ints[v->count] = 0;
  v->strings[v->count] = StrNewCopy(text);
  ++v->count;
}

void AvecFree(Avec* v) {
  ERH_ASSERT("AvecFree", v != nullptr);
  for (int32_t i = 0; i < v->count; ++i) SAFE_FREE(v->strings[i]);
  SAFE_FREE(v->strings);
  SAFE_FREE(v->ints);
  v->strings = nullptr;
  v->ints = nullptr;
  v->capacity = -1;
  v->count = -1;
}

char* AvecGetArgv(const Avec* v, int i) {
  ERH_ASSERT("AvecGetArgv", v != nullptr);
  if (i < 0 || i >= v->count) return nullptr;
  return v->strings[i];
}

void AvecRead(Avec* v, const char* path) {
  ERH_ASSERT("AvecRead", v != nullptr && path != nullptr);
  FILE* const file = fopen(path, "r");
  if (!file) {
    const int err = errno;
    const bool pending = ErhErrno() != 0;
    ERH_MARK(ERH_OPEN_FAILED, err, "AvecRead", ERH_LEVEL_WARNING);
    ERH_FULL_REPORT("AvecRead", ERH_LEVEL_WARNING,
                    NlsGetId(kMsgDaCannotOpen, path, ErhSysErrnoToText(err)));
    DBG_PLAIN(-2, "%s: %s fopen (readonly) failed! errno %d", "AvecRead", path, err);
    if (!pending) ERH_CLEAR();
    return;
  }
  ReadWords(v, file);
  fclose(file);
}

// ---- IVec -------------------------------------------------------------------------

void IVecInit(IVec* v, int n, int m, IVecFreeItem freeItem) {
  ERH_ASSERT("IVecInit", v != nullptr && n >= 0 && m >= 0);
  ERH_ASSERT("IVecInit", n < kMaxInt32 && m < kMaxInt32);
  v->offsets = static_cast<uint32_t*>(SAFE_MALLOC((static_cast<size_t>(n) + 1) * sizeof(uint32_t)));
  v->pool = static_cast<char*>(SAFE_MALLOC(static_cast<size_t>(m) + 1));
  v->indexCapacity = n + 1;
  v->poolCapacity = m + 1;
  v->count = 0;
  v->poolUsed = 0;
  v->freeItem = freeItem;
}

void IVecReset(IVec* v) {
  ERH_ASSERT("IVecReset", v != nullptr);
  v->count = 0;
  v->poolUsed = 0;
}

void IVecFree(IVec* v) {
  ERH_ASSERT("IVecFree", v != nullptr);
  if (v->freeItem)
    for (int32_t i = 0; i < v->count; ++i) v->freeItem(ItemAt(v, i));
  SAFE_FREE(v->pool);
  SAFE_FREE(v->offsets);
  v->pool = nullptr;
  v->offsets = nullptr;
  v->indexCapacity = 0;
  v->count = 0;
  v->poolCapacity = 0;
  v->poolUsed = 0;
}

int IVecAdd(IVec* v, const void* data, int len) {
  CheckItem("IVecAdd", v, data, len);
  // New storage is taken before anything changes, so a failure leaves the vector as
  // it was; safe_calloc returns null instead of ending the process.
  uint32_t* offsets = v->offsets;
  int64_t indexCapacity = v->indexCapacity;
  if (v->count >= indexCapacity) {
    indexCapacity = GrownIndexCapacity(indexCapacity);
    if (indexCapacity <= v->count ||
        !(offsets = static_cast<uint32_t*>(
              SAFE_CALLOC(static_cast<size_t>(indexCapacity), sizeof(uint32_t))))) {
      DBG_PLAIN(-2, "IVecAdd: cannot grow the index beyond %d items", v->count);
      if (indexCapacity <= v->count) ERH_MARK(ERH_NO_MEMORY, ENOMEM, "IVecAdd", ERH_LEVEL_MAJOR);
      return -1;
    }
    if (v->count > 0) memcpy(offsets, v->offsets, static_cast<size_t>(v->count) * sizeof(uint32_t));
  }
  char* pool = v->pool;
  const int64_t need = static_cast<int64_t>(v->poolUsed) + len;
  int64_t poolCapacity = v->poolCapacity;
  if (need >= poolCapacity) {
    poolCapacity = GrownPoolCapacity(poolCapacity, need, true);
    if (poolCapacity < 0 ||
        !(pool = static_cast<char*>(SAFE_CALLOC(static_cast<size_t>(poolCapacity), 1)))) {
      DBG_PLAIN(-2, "IVecAdd: cannot grow the pool for %d more bytes (%d in use)", len,
                v->poolUsed);
      if (poolCapacity < 0) ERH_MARK(ERH_NO_MEMORY, ENOMEM, "IVecAdd", ERH_LEVEL_MAJOR);
      if (offsets != v->offsets) SAFE_FREE(offsets);
      return -1;
    }
    if (v->poolUsed > 0) memcpy(pool, v->pool, static_cast<size_t>(v->poolUsed));
  }
  // The copy is made before the old pool goes, so data may point into it.
  if (len > 0) memcpy(pool + v->poolUsed, data, static_cast<size_t>(len));
  if (offsets != v->offsets) {
    SAFE_FREE(v->offsets);
    v->offsets = offsets;
    v->indexCapacity = static_cast<int32_t>(indexCapacity);
  }
  if (pool != v->pool) {
    SAFE_FREE(v->pool);
    v->pool = pool;
    v->poolCapacity = static_cast<int32_t>(poolCapacity);
  }
  v->offsets[v->count] = static_cast<uint32_t>(v->poolUsed);
  v->poolUsed += len;
  return v->count++;
}

int IVecAddStr(IVec* v, const char* text) {
  ERH_ASSERT("IVecAddStr", text != nullptr);
  const size_t length = strlen(text);
  ERH_ASSERT("IVecAddStr", length < static_cast<size_t>(kMaxInt32));
  return IVecAdd(v, text, static_cast<int>(length) + 1);
}

int IVecRemove(IVec* v, int i) {
  ERH_ASSERT("IVecRemove", v != nullptr && i >= 0 && i < v->count);
  if (v->freeItem) v->freeItem(ItemAt(v, i));
  memmove(v->offsets + i, v->offsets + i + 1,
          static_cast<size_t>(v->count - i - 1) * sizeof(uint32_t));
  return --v->count;
}

void* IVecInsert(IVec* v, int i, const void* data, int len) {
  CheckItem("IVecInsert", v, data, len);
  ERH_ASSERT("IVecInsert", i >= 0 && i <= v->count);
  const uint32_t offset = AppendChecked(v, "IVecInsert", data, len, true);
  memmove(v->offsets + i + 1, v->offsets + i, static_cast<size_t>(v->count - i) * sizeof(uint32_t));
  v->offsets[i] = offset;
  ++v->count;
  return ItemAt(v, i);
}

void* IVecUpdate(IVec* v, int i, const void* data, int len) {
  CheckItem("IVecUpdate", v, data, len);
  ERH_ASSERT("IVecUpdate", i >= 0 && i < v->count);
  if (v->freeItem) v->freeItem(ItemAt(v, i));
  const uint32_t offset = AppendChecked(v, "IVecUpdate", data, len, false);
  v->offsets[i] = offset;
  return ItemAt(v, i);
}

void* IVecGet(const IVec* v, int i) {
  ERH_ASSERT("IVecGet", v != nullptr);
  if (i < 0 || i >= v->count) return nullptr;
  return ItemAt(v, i);
}

void* IVecSortedFind(const IVec* v, int* pos, const void* key, IVecCompare compare) {
  ERH_ASSERT("IVecSortedFind", v != nullptr && compare != nullptr);
  int lo = 0;
  int hi = v->count - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    void* const item = ItemAt(v, mid);
    const int order = compare(item, key);
    if (order == 0) {
      if (pos) *pos = mid;
      return item;
    }
    if (order > 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  if (pos) *pos = lo;
  return nullptr;
}

void* IVecSortedInsertUnique(IVec* v, int* pos, const void* data, IVecCompare compare, int len) {
  int at = 0;
  void* const found = IVecSortedFind(v, &at, data, compare);
  if (pos) *pos = at;
  if (found) return found;
  return IVecInsert(v, at, data, len);
}

void* IVecSortedInsert(IVec* v, int* pos, const void* data, IVecCompare compare, int len) {
  int at = 0;
  IVecSortedFind(v, &at, data, compare);
  if (pos) *pos = at;
  return IVecInsert(v, at, data, len);
}

void DbgDumpIVecStr(int level, const char* title, const IVec* v) {
  if (!DBG_ON(level)) return;
  if (title) DbgPlain(level, "\n\n---\n%s:", title);
  if (!v) {
    DbgPlain(level, "CmnVec is NULL");
  } else {
    for (int32_t i = 0; i < v->count; ++i) {
      // An item is shown up to its NUL, never past the bytes in use.
      const uint32_t offset = v->offsets[i];
      const char* const item = v->pool + offset;
      const size_t room = static_cast<size_t>(v->poolUsed) - offset;
      const size_t length = strnlen(item, room);
      DbgPlain(level, "\t[%i] '%.*s'", i, static_cast<int>(length), item);
    }
  }
  if (title) DbgPlain(level, "---\n\n");
}

}  // extern "C"
