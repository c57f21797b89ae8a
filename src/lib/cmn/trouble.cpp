// Troubleshooting index (see trouble.h): the table that links a catalogue message to the
// catalogue messages holding its description and recommended action.
//
// The table is one per process, read from catalogue set 253 on first use and ended by a
// row of four -1 values; every search stops there. Catalogue texts are read as data
// from a file: numbers are parsed with bounds, never with sscanf. The error reporter and
// CmnExit (cmninit.cpp) are the callers.
#include "cmn/trouble.h"

#include <stdint.h>
#include <string.h>

#include <string_view>

#include "cmn/cat/nlscat.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/safemem.h"

CMN_SOURCE_ID("lib/cmn/trouble.cpp");

namespace {

struct TrbRow {
  int32_t set;
  int32_t message;
  int32_t description;
  int32_t action;
};

constexpr size_t kGrowRows = 512;
constexpr int kLevel = TRB_TRACE_LEVEL;

TrbRow* trbTable = nullptr;  // null until loaded; ends with the row of -1 values
size_t trbCapacity = 0;
size_t trbCount = 0;  // rows before the end row

// The part of scanf that the index and the references need, over a bounded text: a
// number skips white space before it and takes an optional sign and at least one digit
// (a value beyond 32 bits fails); white space in the pattern matches any amount of it.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  bool Number(int32_t* out) {
    SkipSpace();
    size_t p = pos_;
    const bool negative = p < text_.size() && text_[p] == '-';
    if (p < text_.size() && (text_[p] == '-' || text_[p] == '+')) ++p;
    const size_t first = p;
    int64_t v = 0;
    for (; p < text_.size() && text_[p] >= '0' && text_[p] <= '9'; ++p) {
      v = v * 10 + (text_[p] - '0');
      if (v > int64_t{INT32_MAX} + 1) return false;
    }
    if (p == first) return false;
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    *out = static_cast<int32_t>(v);
    pos_ = p;
    return true;
  }
  bool Literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }

 private:
  static bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }
  std::string_view text_;
  size_t pos_ = 0;
};

// An index entry "%d:%d,\t%d ,\t%d": set, message, description, action.
bool ParseEntry(const char* text, TrbRow* row) {
  Scanner s(text);
  if (!s.Number(&row->set) || !s.Literal(':') || !s.Number(&row->message) || !s.Literal(','))
    return false;
  s.SkipSpace();
  if (!s.Number(&row->description)) return false;
  s.SkipSpace();
  if (!s.Literal(',')) return false;
  s.SkipSpace();
  return s.Number(&row->action);
}

// A reference "%d:%d" with nothing after the second number.
bool ParseReference(std::string_view text, int32_t* set, int32_t* message) {
  Scanner s(text);
  return s.Number(set) && s.Literal(':') && s.Number(message) && s.AtEnd();
}

bool Grow(size_t rows) {
  if (rows <= trbCapacity) return true;
  const size_t capacity = trbCapacity + kGrowRows;
  TrbRow* const grown = static_cast<TrbRow*>(SAFE_REALLOC(trbTable, capacity * sizeof(TrbRow)));
  if (!grown) return false;
  memset(grown + trbCapacity, 0, kGrowRows * sizeof(TrbRow));
  trbTable = grown;
  trbCapacity = capacity;
  return true;
}

void Load() {
  size_t count = 0;
  // Room for the end row is always kept.
  if (!Grow(1)) return;
  for (int number = 1; number < INT32_MAX; ++number) {
    int found = 0;
    const char* const text = NlsGetCatalogStringEx(TRB_CATALOG_SET, number, &found);
    TrbRow row;
    if (!found || !text || !ParseEntry(text, &row)) break;
    if (!Grow(count + 2)) break;
    trbTable[count++] = row;
  }
  trbTable[count] = {-1, -1, -1, -1};
  trbCount = count;
  DBG_PLAIN(kLevel, "Number of TRB messages is: %d", static_cast<int>(count));
}

// The row of (set, number) counted from 1, or 0.
int Find(int set, int number, int32_t* description, int32_t* action) {
  *description = -1;
  *action = -1;
  if (!trbTable) TrbInit();
  if (!trbTable) return 0;
  for (size_t i = 0; i < trbCount; ++i) {
    if (trbTable[i].set == set && trbTable[i].message == number) {
      *description = trbTable[i].description;
      *action = trbTable[i].action;
      return static_cast<int>(i + 1);
    }
  }
  return 0;
}

}  // namespace

extern "C" {

void TrbInit(void) {
  static constexpr char kFn[] = "TrbInit";
  DBG_FCN_IN(kFn, kLevel, "%s", "");
  if (trbTable) {
    DBG_PLAIN(kLevel, "TRB was already initialized!");
  } else {
    Load();
  }
  DBG_FCN_OUT(kFn, kLevel, "%s", "");
}

void TrbExit(void) {
  static constexpr char kFn[] = "TrbExit";
  DBG_FCN_IN(kFn, kLevel, "%s", "");
  SAFE_FREE(trbTable);
  trbTable = nullptr;
  trbCapacity = 0;
  trbCount = 0;
  DBG_FCN_OUT(kFn, kLevel, "%s", "");
}

int TrbGetExtendedInfo(int set, int number, int* description, int* action) {
  static constexpr char kFn[] = "TrbGetExtendedInfo";
  DBG_FCN_IN(kFn, kLevel, "setNo=%d, msgNo=%d", set, number);
  int32_t d = -1;
  int32_t a = -1;
  const int row = Find(set, number, &d, &a);
  if (description) *description = d;
  if (action) *action = a;
  DBG_FCN_OUT(kFn, kLevel, "%d, trbDec=%d, trbAct=%d", row, d, a);
  return row;
}

int TrbIsExtendedMessage(int set, int number) {
  static constexpr char kFn[] = "TrbIsExtendedMessage";
  DBG_FCN_IN(kFn, kLevel, "setNo=%d, msgNo=%d", set, number);
  int32_t d = -1;
  int32_t a = -1;
  const int result = Find(set, number, &d, &a) > 0 && (d >= 1 || a >= 1) ? 1 : 0;
  DBG_FCN_OUT(kFn, kLevel, "%d", result);
  return result;
}

int TrbHasDescription(int set, int number) {
  static constexpr char kFn[] = "TrbHasDescription";
  DBG_FCN_IN(kFn, kLevel, "setNo=%d, msgNo=%d", set, number);
  int32_t d = -1;
  int32_t a = -1;
  Find(set, number, &d, &a);
  DBG_FCN_OUT(kFn, kLevel, "%d", d);
  return d;
}

int TrbHasAction(int set, int number) {
  static constexpr char kFn[] = "TrbHasAction";
  DBG_FCN_IN(kFn, kLevel, "setNo=%d, msgNo=%d", set, number);
  int32_t d = -1;
  int32_t a = -1;
  Find(set, number, &d, &a);
  DBG_FCN_OUT(kFn, kLevel, "%d", a);
  return a;
}

int TrbParseNext(char* text, char*** list) {
  static constexpr char kFn[] = "TrbParseNext";
  DBG_FCN_IN(kFn, kLevel, "%s", StrOrNullText(text));
  if (list) *list = nullptr;
  if (!text || !list) {
    DBG_FCN_OUT(kFn, kLevel, "%d", 0);
    return 0;
  }
  size_t room = 0;
  for (const char* p = text; (p = strchr(p, '[')) != nullptr; ++p) ++room;
  char** const entries = static_cast<char**>(SAFE_MALLOC((room + 1) * sizeof(char*)));
  int count = 0;
  for (char* open = strchr(text, '['); open; open = strchr(open + 1, '[')) {
    *open = 'X';
    const char* const close = strchr(open + 1, ']');
    if (!close) continue;
    const std::string_view ref(open + 1, static_cast<size_t>(close - open - 1));
    int32_t set = 0;
    int32_t number = 0;
    if (!ParseReference(ref, &set, &number) || !TrbIsExtendedMessage(set, number)) continue;
    char* const copy = static_cast<char*>(SAFE_MALLOC(ref.size() + 1));
    memcpy(copy, ref.data(), ref.size());
    copy[ref.size()] = '\0';
    entries[count++] = copy;
  }
  entries[count] = nullptr;
  *list = entries;
  DBG_FCN_OUT(kFn, kLevel, "%d", count);
  return count;
}

}  // extern "C"
