// Packed language-neutral messages (see nls.h): NlsPackMessage packs a catalogue set
// and number with its arguments, each printed by the conversion of the sender's
// catalogue text; NlsFormatPackedMessage and SKprintf format such a message with the
// receiver's catalogue texts. Main record: the packed text, a message 15 whose NULs but
// the last travel as 0x03. Called by error reporting, the agents' report hooks and the
// message printers. Rule: argument texts are always escaped when packed (0x10 '0'/'3'/'7'
// for 0x10, 0x03 and BEL) and unescaped only when substituted, so no argument can add,
// end or re-type a field; only the arguments a caller marks as nested (typed fields and
// packed messages it built) keep their structure.
#include "cmn/nls.h"

#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "cmn/cat/nlscat.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "cmn/ucs.h"

CMN_SOURCE_ID("lib/cmn/nls.cpp");

namespace {

constexpr char kBel = NLS_BEL;
constexpr char kNest = NLS_NEST;
constexpr char kEscape = NLS_ESCAPE;
constexpr size_t kMaxString = 2046;   // longest packed string argument
constexpr size_t kFormatSize = 2048;  // the sender's format, at most 2,047 characters
constexpr size_t kPrintedSize = 512;  // one printed number
constexpr size_t kFloatFieldMax = 512;
constexpr size_t kFormatLiteralSize = 256;

// Growable heap text through the checked allocator, released by its destructor unless
// handed out by Release(). May hold NULs; data() is always NUL-ended once non-empty.
class Buf {
 public:
  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() {
    if (data_) SAFE_FREE(data_);
  }

  bool Append(const char* s, size_t n) {
    if (!Reserve(size_ + n + 1)) return false;
    if (n > 0) memcpy(data_ + size_, s, n);
    size_ += n;
    data_[size_] = '\0';
    return true;
  }
  bool Append(std::string_view s) { return Append(s.data(), s.size()); }
  bool Push(char c) { return Append(&c, 1); }
  char* data() { return data_; }
  size_t size() const { return size_; }
  // The text, now the caller's (safe_free); "" when nothing was appended.
  char* Release() {
    if (!Reserve(1)) return nullptr;
    data_[size_] = '\0';
    char* const text = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return text;
  }

 private:
  bool Reserve(size_t n) {
    if (n <= capacity_) return true;
    size_t capacity = std::max<size_t>(capacity_ * 2, 256);
    while (capacity < n) capacity *= 2;
    char* const grown = static_cast<char*>(SAFE_REALLOC(data_, capacity));
    if (!grown) return false;
    data_ = grown;
    capacity_ = capacity;
    return true;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// ---- argument escape ----

char EscapeCode(char ch) {
  switch (ch) {
    case kEscape:
      return '0';
    case kNest:
      return '3';
    case kBel:
      return '7';
    default:
      return '\0';
  }
}

// Appends `text` with 0x10, 0x03 and BEL escaped; at most `max` bytes, never half a pair.
bool AppendEscaped(Buf& out, std::string_view text, size_t max = SIZE_MAX) {
  size_t written = 0;
  for (const char ch : text) {
    const char code = EscapeCode(ch);
    const size_t n = code ? 2 : 1;
    if (written + n > max) break;
    const bool ok = code ? out.Push(kEscape) && out.Push(code) : out.Push(ch);
    if (!ok) return false;
    written += n;
  }
  return out.Append("", 0);
}

// Appends an escaped argument text as the original bytes, at most `budget` bytes.
bool AppendUnescaped(Buf& out, std::string_view text, size_t& budget) {
  for (size_t i = 0; i < text.size() && budget > 0; ++i) {
    char ch = text[i];
    if (ch == kEscape && i + 1 < text.size()) {
      const char code = text[i + 1];
      if (code == '0' || code == '3' || code == '7') {
        ch = code == '0' ? kEscape : code == '3' ? kNest : kBel;
        ++i;
      }
    }
    if (!out.Push(ch)) return false;
    --budget;
  }
  return true;
}

bool AppendBounded(Buf& out, const char* text, size_t n, size_t& budget) {
  n = std::min(n, budget);
  budget -= n;
  return out.Append(text, n);
}

// ---- field checks ----

bool IsDigits(std::string_view s, bool sign) {
  if (sign && !s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ParseLong(std::string_view s, long* value) {
  if (!IsDigits(s, true)) return false;
  char text[24];
  memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  errno = 0;
  *value = strtol(text, nullptr, 10);
  return errno == 0;
}

// "[n]" with n an int.
bool ParseBracketNumber(std::string_view s, int* value) {
  long v = 0;
  if (s.size() < 3 || s.front() != '[' || s.back() != ']' ||
      !ParseLong(s.substr(1, s.size() - 2), &v) || v < INT_MIN || v > INT_MAX)
    return false;
  *value = static_cast<int>(v);
  return true;
}

// "[set:number]".
bool ParseIdentification(std::string_view s, int* set, int* number) {
  const size_t colon = s.find(':');
  long a = 0;
  long b = 0;
  if (s.size() < 5 || s.front() != '[' || s.back() != ']' || colon == std::string_view::npos ||
      !IsDigits(s.substr(1, colon - 1), false) ||
      !IsDigits(s.substr(colon + 1, s.size() - colon - 2), false) ||
      !ParseLong(s.substr(1, colon - 1), &a) ||
      !ParseLong(s.substr(colon + 1, s.size() - colon - 2), &b) || a > INT_MAX || b > INT_MAX)
    return false;
  *set = static_cast<int>(a);
  *number = static_cast<int>(b);
  return true;
}

bool ValidFloatFormat(const char* format) {
  if (!format || format[0] != '%') return false;
  size_t i = 1;
  while (format[i] && strchr("-+ #0123456789.", format[i]) && i <= 16) ++i;
  return format[i] && strchr("fgGeE", format[i]) && format[i + 1] == '\0';
}

// A typed field as NlsPackLiteral, NlsPackTime, NlsPackShortTime and NlsPackFloat make it.
bool IsTypedField(const char* s) {
  const std::string_view field(s);
  if (field.size() < 2 || field[0] != kBel) return false;
  const std::string_view body = field.substr(2);
  int n = 0;
  long t = 0;
  switch (field[1]) {
    case NLS_TYPE_LITERAL:
      return ParseBracketNumber(body, &n);
    case NLS_TYPE_TIME:
    case NLS_TYPE_SHORT_TIME:
      return ParseLong(body, &t);
    case NLS_TYPE_FLOAT: {
      const size_t sep = body.find('S');
      if (sep == std::string_view::npos) return false;
      for (const char ch : body.substr(0, sep))
        if (static_cast<unsigned char>(ch) < 0x20) return false;
      return ValidFloatFormat(body.data() + sep + 1);
    }
    default:
      return false;
  }
}

// A packed message: "15", 0x03, blank, BEL 0x01 "[set:number]", then 0x03 or the end.
bool IsNestedMessage(const char* s) {
  const std::string_view text(s);
  if (text.size() < 6 || text.substr(0, 2) != "15" || text[2] != kNest || text[3] != ' ' ||
      text[4] != kBel || text[5] != NLS_TYPE_MESSAGE)
    return false;
  const std::string_view rest = text.substr(6);
  int set = 0;
  int number = 0;
  return ParseIdentification(rest.substr(0, rest.find(kNest)), &set, &number);
}

// ---- packing ----

// The packed message being built: a message 15 in a 2,047-byte buffer.
class Packer {
 public:
  Packer() {
    memcpy(buffer_, "15\0\0", 4);
    length_ = 3;
  }
  // Appends one field (no NUL inside) when the message stays within its buffer.
  bool Append(std::string_view field) {
    if (length_ + field.size() + 4 > NLS_PACKED_SIZE - 1) return false;
    buffer_[length_++] = ' ';
    memcpy(buffer_ + length_, field.data(), field.size());
    length_ += field.size();
    buffer_[length_] = '\0';
    buffer_[length_ + 1] = '\0';
    ++length_;
    return true;
  }
  // Every NUL but the last becomes 0x03; the result is length() bytes and a NUL.
  const char* Flatten() {
    for (size_t i = 0; i < length_; ++i)
      if (buffer_[i] == '\0') buffer_[i] = kNest;
    return buffer_;
  }
  size_t length() const { return length_; }

 private:
  char buffer_[NLS_PACKED_SIZE + 1];
  size_t length_;
};

void Splice(Packer& packer, const char* nested) {
  std::string_view body(nested + 4);  // identification and argument fields
  if (!body.empty() && body.back() == kNest) body.remove_suffix(1);
  if (packer.Append(body)) return;
  char replacement[32];
  snprintf(replacement, sizeof replacement, "%c%c[%d:%d]", kBel, NLS_TYPE_MESSAGE, NLS_SET_LIBRARY,
           8);
  if (packer.Append(replacement)) return;
  DBG_PLAIN(-2, "[%s] Nested message left out: the message is full", "NlsPackMessage");
}

// Packs argument `index`; `nested`: the caller built it as a typed field or a packed
// message (any other argument text is data, whatever its form).
void PackArgument(Packer& packer, const NlsConversion& c, int type, const NlsArgValue& v, int index,
                  bool nested, int set, int number) {
  char printed[kPrintedSize];
  const char* text = printed;
  switch (type) {
    case NLS_ARG_STRING:
      text = v.s;
      if (!text) {
        DBG_PLAIN(-2, "[%s] Got NULL parameter ($%d) for [%d:%d]", "NlsPackMessage", index + 1, set,
                  number);
        text = "(NULL)";
      } else if (!nested) {
        break;
      } else if (IsTypedField(text)) {
        if (!packer.Append(text)) packer.Append("...");
        DBG_PLAIN(100, "buf[%d] = %s", index, text);
        return;
      } else if (IsNestedMessage(text)) {
        Splice(packer, text);
        DBG_PLAIN(100, "buf[%d] = %s", index, text);
        return;
      }
      break;
    case NLS_ARG_INT:
      if (c.unsignedValue)
        snprintf(printed, sizeof printed, c.spec, static_cast<unsigned>(v.i));
      else
        snprintf(printed, sizeof printed, c.spec, v.i);
      break;
    case NLS_ARG_LONG:
      if (c.unsignedValue)
        snprintf(printed, sizeof printed, c.spec, static_cast<unsigned long>(v.l));
      else
        snprintf(printed, sizeof printed, c.spec, v.l);
      break;
    case NLS_ARG_DOUBLE:
      snprintf(printed, sizeof printed, c.spec, v.d);
      break;
    default:
      snprintf(printed, sizeof printed, c.spec, v.p);
      break;
  }
  Buf field;
  if (!AppendEscaped(field, text, kMaxString) || !packer.Append(field.data())) {
    DBG_PLAIN(1, "[%s] Argument %d of [%d:%d] does not fit", "NlsPackMessage", index + 1, set,
              number);
    packer.Append("...");
  }
  DBG_PLAIN(100, "buf[%d] = %s", index, StrOrNullText(field.data()));
}

const char* Pack(int set, int number, unsigned nested, va_list args) {
  DBG_PLAIN(100, "*************** NlsPackMessage [START] ***************");
  DBG_PLAIN(100, "Message [%d:%d]", set, number);
  char format[kFormatSize];
  // The program's own table tells the arguments whether or not a catalogue is installed:
  // the message travels with its id and arguments, for the receiver's catalogue.
  const int source = NlsGetCheckedFormat(set, number, format, sizeof format);
  Packer packer;
  if (source == NLS_TEXT_NONE) {
    // A message neither the program nor its catalogue knows: its arguments cannot be
    // read. The receiver shows what the look-up said, with our name.
    Buf text;
    text.Push(kBel);
    text.Push(static_cast<char>(NLS_TYPE_TEXT));
    Buf plain;
    plain.Append(CmnGetProgname());
    plain.Append(": ");
    plain.Append(format);
    plain.Append("\n");
    AppendEscaped(text, plain.data(), kMaxString - 8);
    packer.Append(text.data());
  } else {
    char id[48];
    snprintf(id, sizeof id, "%c%c[%d:%d]", kBel, NLS_TYPE_MESSAGE, set, number);
    packer.Append(id);
    NlsFormatScan scan;
    NlsScanFormat(format, &scan);
    if (scan.readable < scan.argCount)
      DBG_PLAIN(-2,
                "[%s] Argument %d of [%d:%d] has no single type: it and the ones after it "
                "are left out",
                "NlsPackMessage", scan.readable + 1, set, number);
    NlsArgValue values[NLS_MAX_ARGUMENTS] = {};
    va_list ap;
    va_copy(ap, args);
    NlsReadArguments(&scan, ap, values);
    va_end(ap);
    for (int i = 0; i < scan.readable; ++i) {
      const NlsConversion* conv = nullptr;
      for (int k = 0; k < scan.count && !conv; ++k)
        if (scan.conv[k].kind == NLS_CONV_ARG && scan.conv[k].index == i) conv = &scan.conv[k];
      const bool marked = i < 32 && (nested & NLS_NESTED(i)) != 0;
      if (conv) PackArgument(packer, *conv, scan.type[i], values[i], i, marked, set, number);
    }
  }
  const char* const flat = packer.Flatten();
  char* const out = CmnResultBuffer(CMN_RB_PACKED_MSG, NLS_PACKED_SIZE + 1);
  if (!out) return "";
  memcpy(out, flat, packer.length() + 1);
  DBG_PLAIN(100, "Returned message (RetVal): %s\n", out);
  DBG_PLAIN(100, "*************** NlsPackMessage [END] ***************");
  return out;
}

// ---- receiving ----

// Step 2 of receiving for one field: typed fields become their texts (escaped, as
// argument texts are), a message field becomes BEL and the receiver's format.
bool ConvertField(Buf& mid, const char* f, size_t n) {
  if (n >= 2 && f[0] == kBel) {
    const std::string_view body(f + 2, n - 2);
    int a = 0;
    int b = 0;
    long t = 0;
    switch (f[1]) {
      case NLS_TYPE_MESSAGE:
        if (ParseIdentification(body, &a, &b)) {
          char format[NLS_CAT_MAX_STRING + 2];
          NlsGetShownFormat(a, b, format, sizeof format);
          return mid.Push(kBel) && mid.Append(format);
        }
        break;
      case NLS_TYPE_LITERAL:
        if (ParseBracketNumber(body, &a)) {
          char literal[NLS_CAT_MAX_STRING + 2];
          NlsGetShownFormat(NLS_SET_LITERAL, a, literal, sizeof literal);
          return AppendEscaped(mid, literal);
        }
        break;
      case NLS_TYPE_TIME:
        if (ParseLong(body, &t)) return AppendEscaped(mid, StrOrEmpty(StrFromTime(t)));
        break;
      case NLS_TYPE_SHORT_TIME:
        if (ParseLong(body, &t)) return AppendEscaped(mid, StrOrEmpty(StrShortFromTime(t)));
        break;
      case NLS_TYPE_FLOAT:
        if (body.size() < kFloatFieldMax) {
          char field[kFloatFieldMax];
          memcpy(field, body.data(), body.size());
          field[body.size()] = '\0';
          return AppendEscaped(mid, StrFromFloat(field));
        }
        break;
      case NLS_TYPE_TEXT:
        return mid.Append(body);
      default:
        break;
    }
  }
  return mid.Append(f, n);
}

// Formats the message of `size` bytes (its final NUL included) at `text`; 0x03 bytes
// become NULs first. Nothing outside the size is read. A new heap text or null.
char* FormatBounded(char* text, size_t size) {
  if (!text || size == 0) return nullptr;
  for (size_t i = 0; i + 1 < size; ++i)
    if (text[i] == kNest) text[i] = '\0';
  const char* const end = text + size;
  const char* numberEnd = static_cast<const char*>(memchr(text, '\0', size));
  if (!numberEnd) numberEnd = end;
  Buf mid;
  bool ok = mid.Append(text, static_cast<size_t>(numberEnd - text)) && mid.Push('\0');
  int fields = 0;
  for (const char* p = numberEnd + 1; ok && p < end && *p != '\0';) {
    const char* const field = p + 1;  // the blank before a field is not checked
    if (field >= end) break;
    const char* fieldEnd = static_cast<const char*>(memchr(field, '\0', end - field));
    if (!fieldEnd) fieldEnd = end;
    if (fields++ < SKPRINTF_MAX_TOKENS)
      ok = mid.Push(' ') && ConvertField(mid, field, static_cast<size_t>(fieldEnd - field)) &&
           mid.Push('\0');
    p = fieldEnd + 1;
  }
  if (fields > SKPRINTF_MAX_TOKENS)
    DBG_PLAIN(1, "[%s] %d fields beyond the first %d dropped", "NlsFormatPackedMessage",
              fields - SKPRINTF_MAX_TOKENS, SKPRINTF_MAX_TOKENS);
  if (!ok || !mid.Push('\0')) return nullptr;
  return SKprintf(mid.data());
}

// Size of a message given by a caller: a flattened message ends at its NUL, a message
// in the NUL-separated form at its double NUL.
size_t MessageSize(const char* text) {
  const size_t length = strlen(text);
  if (memchr(text, kNest, length)) return length + 1;
  return StrMsgTSize(text);
}

bool ReceiveBuffer(char** text, size_t* size) {
  StrMsg* const msg = StrMsgGetGlobal();
  *text = msg ? StrMsgGetRBufL(msg) : nullptr;
  *size = *text ? StrMsgSizeRBufL(msg) : 0;
  return *text && *size > 0;
}

// Moves a heap result into the formatted-message result buffer.
char* Keep(char* formatted) {
  if (!formatted) return nullptr;
  const size_t length = strlen(formatted);
  char* const out = CmnResultBuffer(CMN_RB_FORMATTED_MSG, length + 1);
  if (out) memcpy(out, formatted, length + 1);
  SAFE_FREE(formatted);
  return out;
}

// The code set of a locale name ("de_DE.ISO8859-1@euro" gives "ISO8859-1"), or the
// name itself when it has no '.'.
bool CodeSetOf(const char* locale, char* out, size_t size) {
  if (StrIsNullOrEmpty(locale)) return false;
  const char* start = strchr(locale, '.');
  start = start ? start + 1 : locale;
  const size_t length = strcspn(start, "@");
  if (length == 0 || length >= size) return false;
  memcpy(out, start, length);
  out[length] = '\0';
  return true;
}

struct Token {
  const char* text;
  size_t length;
  char* owned;  // heap text of a format's output
  bool raw;     // a field of the input: a format or an escaped argument text
};

bool AppendToken(Buf& out, const Token& token, size_t& budget) {
  if (token.raw) return AppendUnescaped(out, std::string_view(token.text, token.length), budget);
  return AppendBounded(out, token.text, token.length, budget);
}

}  // namespace

extern "C" {

const char* NlsPackMessage(int set, int number, ...) {
  va_list args;
  va_start(args, number);
  const char* const packed = Pack(set, number, 0, args);
  va_end(args);
  return packed;
}

const char* NlsPackMessageVA(int set, int number, va_list args) {
  return NlsPackMessageNestedVA(set, number, 0, args);
}

const char* NlsPackMessageNested(int set, int number, unsigned nested, ...) {
  va_list args;
  va_start(args, nested);
  const char* const packed = Pack(set, number, nested, args);
  va_end(args);
  return packed;
}

const char* NlsPackMessageNestedVA(int set, int number, unsigned nested, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const char* const packed = Pack(set, number, nested, copy);
  va_end(copy);
  return packed;
}

const char* NlsPackLiteral(int n) {
  char* const out = CmnResultBuffer(CMN_RB_PACK_LITERAL, 32);
  if (!out) return "";
  snprintf(out, 32, "%c%c[%d]", kBel, NLS_TYPE_LITERAL, n);
  return out;
}

const char* NlsPackTime(time_t when) {
  char* const out = CmnResultBuffer(CMN_RB_PACK_TIME, 32);
  if (!out) return "";
  snprintf(out, 32, "%c%c%ld", kBel, NLS_TYPE_TIME, static_cast<long>(when));
  return out;
}

const char* NlsPackShortTime(time_t when) {
  char* const out = CmnResultBuffer(CMN_RB_PACK_SHORT_TIME, 32);
  if (!out) return "";
  snprintf(out, 32, "%c%c%ld", kBel, NLS_TYPE_SHORT_TIME, static_cast<long>(when));
  return out;
}

const char* NlsPackFloat(double value, const char* format) {
  char* const out = CmnResultBuffer(CMN_RB_PACK_FLOAT, kFloatFieldMax);
  if (!out) return "";
  if (!ValidFloatFormat(format)) {
    DBG_PLAIN(-2, "[%s] Float format \"%s\" refused; packed as plain text", "NlsPackFloat",
              StrOrNullText(format));
    snprintf(out, kFloatFieldMax, "%g", value);
    return out;
  }
  char printed[kFloatFieldMax / 2];
  snprintf(printed, sizeof printed, format, value);
  snprintf(out, kFloatFieldMax, "%c%c%sS%s", kBel, NLS_TYPE_FLOAT, printed, format);
  return out;
}

const char* StrFromFloat(char* field) {
  if (!field) return "";
  char* const sep = strchr(field, 'S');
  if (!sep || !ValidFloatFormat(sep + 1)) return field;
  char format[32];
  snprintf(format, sizeof format, "%s", sep + 1);
  const char* const point = StrOrEmpty(localeconv()->decimal_point);
  const size_t pointLength = strlen(point);
  char value[kFloatFieldMax];
  size_t n = 0;
  for (const char* p = field; p < sep; ++p) {
    const bool isPoint = *p == '.' || *p == ',';
    const size_t need = isPoint ? pointLength : 1;
    if (n + need >= sizeof value) return field;
    if (isPoint) {
      memcpy(value + n, point, pointLength);
    } else {
      value[n] = *p;
    }
    n += need;
  }
  value[n] = '\0';
  const double number = atof(value);
  const size_t room = strlen(field) + 1;
  snprintf(field, room, format, number);
  return field;
}

char* NlsFormatPackedMessage(char* packed) {
  if (!packed) return nullptr;
  return FormatBounded(packed, strlen(packed) + 1);
}

char* NlsFormatReceivedMessage(void) {
  char* text = nullptr;
  size_t size = 0;
  if (!ReceiveBuffer(&text, &size)) return nullptr;
  return FormatBounded(text, size);
}

char* NlsGetSingleFromSM(char* text) {
  if (!text) return Keep(NlsFormatReceivedMessage());
  return Keep(FormatBounded(text, MessageSize(text)));
}

char* NlsGetSingleFromSMAdjustLC(char* text, const char* locale) {
  size_t size = 0;
  if (text)
    size = MessageSize(text);
  else if (!ReceiveBuffer(&text, &size))
    return nullptr;
  // One flat text for the conversion: every NUL but the last becomes 0x03.
  for (size_t i = 0; i + 1 < size; ++i)
    if (text[i] == '\0') text[i] = kNest;
  char codeSet[64];
  char* const converted =
      CodeSetOf(locale, codeSet, sizeof codeSet) ? StrNullCopyAdjustLC(text, codeSet) : nullptr;
  char* const formatted =
      converted ? FormatBounded(converted, strlen(converted) + 1) : FormatBounded(text, size);
  if (converted) SAFE_FREE(converted);
  return Keep(formatted);
}

char* NlsExtractFromSM(const char* fields) {
  if (!fields) return nullptr;
  Buf message;
  const size_t length = std::min(strlen(fields), static_cast<size_t>(NLS_EXTRACT_SIZE - 8));
  const bool ok = message.Append("1068", 4) && message.Push('\0') && message.Push(' ') &&
                  message.Append(fields, length) && message.Push('\0') && message.Push('\0');
  if (!ok) return nullptr;
  return Keep(FormatBounded(message.data(), message.size()));
}

char* NlsExtractFromSMAdjustLC(const char* fields, const char* locale) {
  if (!fields) return nullptr;
  char codeSet[64];
  char* const converted =
      CodeSetOf(locale, codeSet, sizeof codeSet) ? StrNullCopyAdjustLC(fields, codeSet) : nullptr;
  char* const result = NlsExtractFromSM(converted ? converted : fields);
  if (converted) SAFE_FREE(converted);
  return result;
}

const char* NlsFormatLiteral(const char* text) {
  char* const out = CmnResultBuffer(CMN_RB_FORMAT_LITERAL, kFormatLiteralSize);
  if (!out) return "";
  out[0] = '\0';
  const char* const open = text ? strchr(text, '[') : nullptr;
  const char* const close = open ? strchr(open + 1, ']') : nullptr;
  int n = 0;
  if (!close || !ParseBracketNumber(std::string_view(open, close + 1 - open), &n) || n < 1)
    return out;
  snprintf(out, kFormatLiteralSize, "%s", NlsGetLiteral(n));
  return out;
}

void PrintPackedMessage(char* text) { FPrintPackedMessage(stdout, text); }

void FPrintPackedMessage(FILE* stream, char* text) {
  if (!stream) return;
  size_t size = 0;
  if (text)
    size = MessageSize(text);
  else if (!ReceiveBuffer(&text, &size))
    return;
  const char* const end = text + size;
  const int number = atoi(text);
  if (number == 4 || number == 9) {
    const char* p = text;
    while (p < end && *p != '\0' && *p != kNest) ++p;
    p += 2;  // the field's end and the blank before the next field
    if (p < end) {
      const char* q = p;
      while (q < end && *q != '\0' && *q != kNest) ++q;
      fwrite(p, 1, static_cast<size_t>(q - p), stream);
    }
  } else if (number == NLS_MSG_PACKED) {
    char* const formatted = FormatBounded(text, size);
    if (formatted) {
      fputs(formatted, stream);
      SAFE_FREE(formatted);
    }
  } else {
    DBG_PLAIN(-2, "%s: Strange message received: %s", "PrintPackedMessage", text);
    fputs(text, stream);
  }
  fflush(stream);
}

int isformat(const char* field) {
  if (!field || field[0] != kBel) return -1;
  return static_cast<int>(std::count(field, field + strlen(field), '%'));
}

char* SKprintf(char* text) {
  DBG_PLAIN(100, "*************** SKPrintf [START] ***************");
  if (!text) return nullptr;
  const int number = atoi(text);
  if (number != NLS_MSG_PACKED && number != NLS_MSG_FIELD_LIST) {
    DBG_PLAIN(100, "Not a valid message number --> %d", number);
    return nullptr;
  }
  DBG_PLAIN(100, "Tokenize the string...");
  Token* const tokens = static_cast<Token*>(SAFE_MALLOC(sizeof(Token) * SKPRINTF_MAX_TOKENS));
  if (!tokens) return nullptr;
  int n = 0;
  int dropped = 0;
  for (const char* p = text + strlen(text) + 1; *p != '\0';) {
    const char* const field = p + 1;
    const size_t length = strlen(field);
    if (n < SKPRINTF_MAX_TOKENS) {
      tokens[n] = Token{field, length, nullptr, true};
      DBG_PLAIN(100, "token [%d] = %s", n, field);
      ++n;
    } else {
      ++dropped;
    }
    p = field + length + 1;
  }
  if (dropped > 0)
    DBG_PLAIN(1, "[%s] %d fields beyond the first %d dropped", "SKprintf", dropped,
              SKPRINTF_MAX_TOKENS);

  bool ok = true;
  size_t budget = SKPRINTF_MAX_OUTPUT;
  NlsFormatScan scan;
  for (int i = n - 1; ok && i >= 0; --i) {
    Token& token = tokens[i];
    if (!token.raw || token.length == 0 || token.text[0] != kBel) continue;
    const char* const format = token.text + 1;
    const size_t formatLength = token.length - 1;
    Buf out;
    int consumed = 0;
    if (!memchr(format, '%', formatLength)) {
      ok = AppendBounded(out, format, formatLength, budget);
    } else {
      NlsScanFormat(format, &scan);
      size_t pos = 0;
      for (int k = 0; ok && k < scan.count; ++k) {
        const NlsConversion& c = scan.conv[k];
        ok = AppendBounded(out, format + pos, static_cast<size_t>(c.offset) - pos, budget);
        pos = static_cast<size_t>(c.offset + c.span);
        if (c.kind == NLS_CONV_PERCENT) {
          ok = ok && AppendBounded(out, "%", 1, budget);
        } else if (c.kind == NLS_CONV_ARG && i + 1 + c.index < n) {
          ok = ok && AppendToken(out, tokens[i + 1 + c.index], budget);
        }
      }
      ok = ok && AppendBounded(out, format + pos, formatLength - pos, budget);
      consumed = std::min(scan.argCount, n - i - 1);
    }
    const size_t length = out.size();
    char* const result = ok ? out.Release() : nullptr;
    if (!result) break;
    token = Token{result, length, result, false};
    for (int k = i + 1; k <= i + consumed; ++k)
      if (tokens[k].owned) SAFE_FREE(tokens[k].owned);
    std::copy(tokens + i + 1 + consumed, tokens + n, tokens + i + 1);
    n -= consumed;
  }

  char* result = nullptr;
  if (ok) {
    Buf out;
    size_t unlimited = SIZE_MAX;
    if (n == 0 || AppendToken(out, tokens[0], unlimited)) result = out.Release();
  }
  for (int k = 0; k < n; ++k)
    if (tokens[k].owned) SAFE_FREE(tokens[k].owned);
  SAFE_FREE(tokens);
  DBG_PLAIN(100, "*************** SKPrintf [END] ***************");
  return result;
}

}  // extern "C"
