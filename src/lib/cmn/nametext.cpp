// Name texts (see nametext.h): object names, user names, session and recovery ids,
// labels and locations, medium ids and GUIDs, written and read back.
// Callers: the agents' start-up (object names in messages), the restore selection and
// the browse agent. Rule: a reader checks each part's length against its limit before
// it copies; writers format with a bound, never into an unbounded buffer.
#include "cmn/nametext.h"

#include <ctype.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/safemem.h"
#include "cmn/str.h"

// Formats and parses the text forms of backup object names, user names, session and recovery ids,
// medium labels and locations, magazine descriptions, medium ids and GUIDs. Each reader splits its
// text at the delimiters the matching writer puts in, so changing a format means changing both
// functions. Writers either fill a caller's buffer up to a size bound or return a per-purpose
// buffer from CmnResultBuffer. StrFromObjectName and StrFromKZ2User copy parts out only after
// every length check has passed. Readers log malformed input at debug level -2 and then return -1
// or an empty text.
CMN_SOURCE_ID("lib/cmn/nametext.cpp");

extern "C" {
// When this is non-empty and no device is given, StrToUserLocation puts it in brackets before the
// label.
char glNonResidentLocation[STR_NAME_TEXT_SIZE] = "";
}

namespace {

// This must equal the separator that StrToObjectNameEx writes. StrFromObjectName splits at its
// first occurrence, so a mount point containing " // " is cut there.
constexpr std::string_view kLabelSep = " // ";
// A session id in either form fits in 32 bytes, since its number part is at most five digits.
constexpr size_t kSessionSize = 32;

// Copies a part of a text and ends it with a NUL (the caller has checked the length).
void CopyPart(char* out, std::string_view part) {
  // A null output skips the copy, so callers may pass null for parts they do not want.
  if (!out) return;
  memcpy(out, part.data(), part.size());
  out[part.size()] = '\0';
}

// Lets trailing whitespace after a number be accepted.
bool AllBlank(const char* s) {
  while (isspace(static_cast<unsigned char>(*s))) ++s;
  return *s == '\0';
}

// A decimal number of at most five digits that fits 16 bits, at the start of `s`;
// `end` receives the position after it. False when there is none.
bool ReadUShort(const char* s, unsigned* value, const char** end) {
  unsigned v = 0;
  int digits = 0;
  // Reading stops at a sixth digit, so "123456" counts six digits and is rejected rather than read
  // as 12345.
  while (isdigit(static_cast<unsigned char>(*s)) && digits < 6) {
    v = v * 10 + static_cast<unsigned>(*s - '0');
    ++s;
    ++digits;
  }
  // Rejects values above 65535: "70000" has five digits but fails here.
  if (digits == 0 || digits > 5 || v > 0xFFFF) return false;
  *value = v;
  *end = s;
  return true;
}

// Emptied first, so that every failure path returns "" rather than the previous result.
char* SessionBuffer(CmnResultBufId id) {
  char* const out = CmnResultBuffer(id, kSessionSize);
  out[0] = '\0';
  return out;
}

int ObjectNameFailure(const char* text, const char* why) {
  DBG_PLAIN(-2, "  StrFromObjectName: \"%s\": %s", text, why);
  return -1;
}

}  // namespace

extern "C" {

char* StrToObjectNameEx(int type, const char* host, const char* mountPoint, const char* label,
                        char* out) {
  // Without a caller buffer, the result goes into the CMN_RB_OBJECT_NAME result buffer.
  if (!out) out = CmnResultBuffer(CMN_RB_OBJECT_NAME, STR_OBJNAME_MAX + 1);
  // Type 1, host "h", mount point "/u" and label "L" give "01 h:/u // L". The label is cut to
  // STR_OBJNAME_LABEL_MAX and the whole text to STR_OBJNAME_MAX.
  snprintf(out, STR_OBJNAME_MAX + 1, "%02d%s%s%s%s%s%.*s", type, " ", StrOrEmpty(host), ":",
           StrOrEmpty(mountPoint), " // ", static_cast<int>(STR_OBJNAME_LABEL_MAX),
           StrOrEmpty(label));
  return out;
}

char* StrToObjectName(int type, const char* host, const char* mountPoint, const char* label,
                      char* out) {
  mountPoint = StrOrEmpty(mountPoint);
  // Cleaning never makes a path longer.
  char* const clean = static_cast<char*>(SAFE_MALLOC(strlen(mountPoint) + 2));
  clean[0] = '\0';
  StrCleanPathnameR(mountPoint, '/', clean);
  char* const result = StrToObjectNameEx(type, host, clean, label, out);
  SAFE_FREE(clean);
  return result;
}

int StrFromObjectName(int* type, char* host, char* mountPoint, char* label, const char* text) {
  if (!text) return ObjectNameFailure("<null>", "no type/host delimiter");
  const std::string_view s(text);
  const size_t blank = s.find(' ');
  if (blank == std::string_view::npos) return ObjectNameFailure(text, "no type/host delimiter");
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return ObjectNameFailure(text, "no host/mpoint delimiter");
  const size_t sep = s.find(kLabelSep);
  if (sep == std::string_view::npos) return ObjectNameFailure(text, "no mpoint/label delimiter");
  // The first blank, the first colon and the first separator must appear in that order. For "01
  // h:/u // L" they sit at 2, 4 and 6, which gives host "h", mount point "/u" and label "L".
  if (!(blank < colon && colon < sep)) {
    return ObjectNameFailure(text, "wrong pos of delimiters in str");
  }
  const std::string_view hostPart = s.substr(blank + 1, colon - blank - 1);
  const std::string_view mountPart = s.substr(colon + 1, sep - colon - 1);
  const std::string_view labelPart = s.substr(sep + kLabelSep.size());
  // All limits are checked before anything is written, so the caller's buffers stay untouched on
  // failure.
  if (hostPart.size() > STR_OBJNAME_HOST_MAX) return ObjectNameFailure(text, "hostname to long");
  if (mountPart.size() > STR_OBJNAME_MPOINT_MAX) return ObjectNameFailure(text, "mpoint to long");
  if (labelPart.size() > STR_OBJNAME_LABEL_MAX) {
    return ObjectNameFailure(text, "description to long");
  }
  int objType = 0;
  // "%d" reads the number before the first blank; "xx h:/u // L" fails here.
  if (sscanf(text, "%d ", &objType) != 1) {
    return ObjectNameFailure(text, "type fld not in number fmt");
  }
  if (type) *type = objType;
  CopyPart(host, hostPart);
  CopyPart(mountPoint, mountPart);
  CopyPart(label, labelPart);
  return 0;
}

int StrObjectNameToUserObjectName(char* out, const char* text) {
  if (!out) return -1;
  // These sizes hold each part, since StrFromObjectName rejects longer parts.
  char host[STR_OBJNAME_HOST_MAX + 1];
  char mountPoint[STR_OBJNAME_MPOINT_MAX + 1];
  char label[STR_OBJNAME_LABEL_MAX + 1];
  if (StrFromObjectName(nullptr, host, mountPoint, label, text) < 0) return -1;
  // "01 h:/u // L" becomes h:/u "L".
  snprintf(out, STR_OBJNAME_MAX + 1, "%s:%s \"%s\"", host, mountPoint, label);
  return 0;
}

char* StrToKZ2User(char* out, const char* user, const char* groupOrDomain, const char* host,
                   int isDomain) {
  if (!out) return nullptr;
  if (isDomain) {
    snprintf(out, STR_NAME_TEXT_SIZE, "%s\\%s@%s", StrOrEmpty(groupOrDomain), StrOrEmpty(user),
             StrOrEmpty(host));
  } else {
    snprintf(out, STR_NAME_TEXT_SIZE, "%s.%s@%s", StrOrEmpty(user), StrOrEmpty(groupOrDomain),
             StrOrEmpty(host));
  }
  return out;
}

int StrFromKZ2User(const char* text, char* user, char* groupOrDomain, char* host) {
  if (!text) return -1;
  const std::string_view s(text);
  size_t delim = s.find('\\');
  const bool isDomain = delim != std::string_view::npos;
  if (!isDomain) delim = s.find('.');
  const size_t at = delim == std::string_view::npos ? delim : s.find('@', delim + 1);
  if (at == std::string_view::npos) {
    DBG_PLAIN(-2, "  StrFromKZ2User: \"%s\": not in correct format", text);
    return -1;
  }
  const std::string_view first = s.substr(0, delim);
  const std::string_view second = s.substr(delim + 1, at - delim - 1);
  const std::string_view hostPart = s.substr(at + 1);
  const std::string_view userPart = isDomain ? second : first;
  const std::string_view groupPart = isDomain ? first : second;
  if (userPart.size() > STR_USER_PART_MAX || groupPart.size() > STR_USER_PART_MAX ||
      hostPart.size() > STR_USER_HOST_MAX) {
    DBG_PLAIN(-2, "  StrFromKZ2User: \"%s\": part too long", text);
    return -1;
  }
  CopyPart(user, userPart);
  CopyPart(groupOrDomain, groupPart);
  CopyPart(host, hostPart);
  return isDomain ? 1 : 0;
}

const char* StrToUserSessionId(const char* text) {
  char* const out = SessionBuffer(CMN_RB_USER_SESSION);
  char date[11];
  int consumed = 0;
  unsigned number = 0;
  const char* end = nullptr;
  // The first word is read up to 10 characters and must be followed by whitespace, so a longer
  // word fails. A word, blanks and a number up to 65535 become "word-number".
  bool ok = text && sscanf(text, "%10s%n", date, &consumed) == 1 &&
            isspace(static_cast<unsigned char>(text[consumed]));
  if (ok) {
    const char* p = text + consumed;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    ok = ReadUShort(p, &number, &end) && AllBlank(end);
  }
  if (!ok) {
    DBG_PLAIN(-2, "  StrToUserSessionId: \"%s\": not in correct format", StrOrNullText(text));
    return out;
  }
  snprintf(out, kSessionSize, "%s-%u", date, number);
  return out;
}

const char* StrFromUserSessionId(const char* text) {
  char* const out = SessionBuffer(CMN_RB_FROM_SESSION);
  int year = 0;
  int month = 0;
  int day = 0;
  int consumed = 0;
  unsigned number = 0;
  const char* end = nullptr;
  bool ok = false;
  // The "%n" count is stored only when parsing reaches the '-' after the day, so a positive value
  // confirms the full "y/m/d-" prefix. A two-digit year is widened, so year 5 becomes 2005 and
  // year 99 becomes 1999.
  if (text && sscanf(text, "%d/%d/%d-%n", &year, &month, &day, &consumed) == 3 && consumed > 0) {
    ok = ReadUShort(text + consumed, &number, &end) && AllBlank(end) &&
         CmnAdjustTwoDigitYear(&year) >= 0 && year <= 9999 && month >= 1 && month <= 12 &&
         day >= 1 && day <= 31;
  } else if (text) {
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    // A bare number takes today's local date. The output pads it to four digits, so 7 prints as
    // 0007.
    if (ReadUShort(p, &number, &end) && AllBlank(end)) {
      const time_t now = time(nullptr);
      struct tm local;
      if (localtime_r(&now, &local)) {
        year = local.tm_year + 1900;
        month = local.tm_mon + 1;
        day = local.tm_mday;
        ok = true;
      }
    }
  }
  if (!ok) {
    DBG_PLAIN(-2, "  StrFromUserSessionId: \"%s\": not in correct format", StrOrNullText(text));
    return out;
  }
  snprintf(out, kSessionSize, "%04d/%02d/%02d %04u", year, month, day, number);
  return out;
}

int CmnAdjustTwoDigitYear(int* year) {
  if (!year) return -1;
  // Returns 0 when the year is left as it is, 1 when widened, and -1 for a null pointer or a
  // negative year; a negative year is replaced by 1970.
  if (*year >= 100) return 0;
  if (*year >= 70) {
    *year += 1900;
    return 1;
  }
  if (*year >= 0) {
    *year += 2000;
    return 1;
  }
  *year = 1970;
  return -1;
}

int StrToKID(const char* name, time_t when, char* out) {
  if (!out) return -1;
  out[0] = '\0';
  struct tm local;
  char date[32];
  if (!localtime_r(&when, &local) || strftime(date, sizeof date, "%Y/%m/%d", &local) == 0) {
    return -1;
  }
  // Produces "R-", the local date as %Y/%m/%d, "-" and the name. A result that would be truncated
  // returns -1.
  const int n = snprintf(out, STR_NAME_TEXT_SIZE, "R-%s-%s", date, StrOrEmpty(name));
  return n >= 0 && n < STR_NAME_TEXT_SIZE ? 0 : -1;
}

int StrFromKID(char* out, const char* text) {
  if (!out) return -1;
  out[0] = '\0';
  // The %255s bound matches STR_NAME_TEXT_SIZE.
  static_assert(STR_NAME_TEXT_SIZE == 256);
  // The first pattern skips "R-", everything up to the next '-' and that '-', then reads one word,
  // so "R-d-a-b" gives "a-b". When no second '-' exists, the fallback reads the word after "R-".
  if (text && (sscanf(text, "R-%*[^-]-%255s", out) == 1 || sscanf(text, "R-%255s", out) == 1)) {
    return 0;
  }
  out[0] = '\0';
  DBG_PLAIN(-2, "  StrFromKID: \"%s\": not in correct format", StrOrNullText(text));
  return -1;
}

const char* StrToUserLabel(int flags, const char* name, const char* label) {
  name = StrOrEmpty(name);
  label = StrOrEmpty(label);
  const size_t size = strlen(name) + STR_OBJNAME_LABEL_MAX + 8;
  char* const out = CmnResultBuffer(CMN_RB_USER_LABEL, size);
  const int cut = STR_OBJNAME_LABEL_MAX;
  // Bit 0 of flags prefixes "[name]", plus a blank when the label is non-empty. The size allows
  // for the brackets, the blank and the NUL.
  if (flags & 0x01) {
    snprintf(out, size, "[%s]%s%.*s", name, *label ? " " : "", cut, label);
  } else {
    snprintf(out, size, "%.*s", cut, label);
  }
  return out;
}

const char* StrToUserLocation(const char* label, const char* phyLocation, const char* device) {
  label = StrOrEmpty(label);
  phyLocation = StrOrEmpty(phyLocation);
  const int cut = STR_OBJNAME_LABEL_MAX;
  const size_t size = strlen(StrOrEmpty(device)) + strlen(phyLocation) +
                      strlen(glNonResidentLocation) + STR_OBJNAME_LABEL_MAX + 24;
  char* const out = CmnResultBuffer(CMN_RB_USER_LOCATION, size);
  if (!StrIsNullOrEmpty(device)) {
    // This buffer holds the whole location, because StrFromPhyLocation copies the text after its
    // leading blanks. Slot 0 appends " A" and slot 1 appends " B". For example, device "D" with "
    // lib 1" gives "[D:   lib B]" before the label.
    char* const location = static_cast<char*>(SAFE_MALLOC(strlen(phyLocation) + 1));
    long slot = -1;
    StrFromPhyLocation(phyLocation, location, &slot);
    const char* const side = slot == 0 ? " A" : slot == 1 ? " B" : "";
    snprintf(out, size, "[%s: %5s%s]%s%.*s", device, location, side, *label ? " " : "", cut, label);
    SAFE_FREE(location);
  } else if (glNonResidentLocation[0]) {
    snprintf(out, size, "[%s] %.*s", glNonResidentLocation, cut, label);
  } else {
    snprintf(out, size, "%.*s", cut, label);
  }
  return out;
}

char* StrToPhyLocation(char* out, const char* device, long slot) {
  if (!out) return nullptr;
  // Device "lib" in slot 3 gives "   lib 3". The right-justified device is why StrFromPhyLocation
  // skips leading blanks.
  snprintf(out, STR_NAME_TEXT_SIZE, "%6s %ld", StrOrEmpty(device), slot);
  return out;
}

int StrFromPhyLocation(const char* text, char* out, long* slot) {
  if (!text || !out || !slot) return -1;
  while (*text == ' ') ++text;
  const size_t length = strlen(text);
  memcpy(out, text, length + 1);
  *slot = -1;
  // When ".fd" occurs, the slot blank is searched only from there on, so "a b.fd" has no slot. The
  // slot must be digits up to the end of the text: "x 3a" keeps the whole text and slot -1, while
  // "   lib 3" gives "lib" and 3.
  char* const from = strstr(out, ".fd");
  char* const blank = strrchr(from ? from : out, ' ');
  if (!blank) return 0;
  char* end = nullptr;
  const char* const digits = blank + 1;
  if (!isdigit(static_cast<unsigned char>(*digits))) return 0;
  const long value = strtol(digits, &end, 10);
  if (*end != '\0') return 0;
  *slot = value;
  char* cut = blank;
  while (cut > out && cut[-1] == ' ') --cut;
  *cut = '\0';
  return 0;
}

char* StrToMagDescription(char* out, const char* a, const char* b) {
  if (!out) return nullptr;
  snprintf(out, STR_NAME_TEXT_SIZE, "%s%c%s", StrOrEmpty(a), '_', StrOrEmpty(b));
  return out;
}

int StrFromMagDescription(const char* text, char* a, char* b) {
  if (!text || !a || !b) return -1;
  // Splits at the last '_', so "x_y_z" gives "x_y" and "z". Text without '_' is copied whole into
  // a, b is left empty, and the function returns -1.
  const char* const sep = strrchr(text, '_');
  if (!sep) {
    strcpy(a, text);
    b[0] = '\0';
    return -1;
  }
  CopyPart(a, std::string_view(text, static_cast<size_t>(sep - text)));
  strcpy(b, sep + 1);
  return 0;
}

const char* StrGenerateMediumId(void) {
  static uint16_t counter = 0;
  uint32_t address = 0;
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  struct addrinfo* found = nullptr;
  // Takes the first IPv4 address of the host in host byte order; the field is 0 when the lookup
  // fails.
  const int rc = getaddrinfo(cmnHostname, nullptr, &hints, &found);
  if (rc == 0 && found && found->ai_addr) {
    const auto* const in = reinterpret_cast<const struct sockaddr_in*>(found->ai_addr);
    address = ntohl(in->sin_addr.s_addr);
  } else {
    DBG_PLAIN(-2, "[%s] gethostbyname(%s) failed. Errno: %d", "StrGenerateMediumId", cmnHostname,
              rc);
  }
  if (found) freeaddrinfo(found);
  // The static counter separates ids made in the same second by one process and wraps after 65535.
  // The text has four hex fields of 8, 8, 4 and 4 digits, which is 27 characters with separators,
  // within the 40-byte buffer.
  ++counter;
  char* const out = CmnResultBuffer(CMN_RB_MEDIUM_ID, 40);
  snprintf(out, 40, "%08x:%08x:%04hx:%04hx", address, static_cast<uint32_t>(time(nullptr)),
           static_cast<unsigned short>(getpid()), static_cast<unsigned short>(counter));
  return out;
}

int StrCmpCmdName(const char* path, const char* name) {
  if (!path || !name) return -1;
  const char* const slash = strrchr(path, '/');
  // Compares only the name after the last '/', ignoring case: "/opt/x/BIN" matches "bin".
  const char* const base = slash ? slash + 1 : path;
  return strcasecmp(base, name) == 0 ? 0 : -1;
}

const char* StrFromInt(int n) {
  // 16 bytes hold any 32-bit int, including "-2147483648" with its NUL.
  char* const out = CmnResultBuffer(CMN_RB_FROM_INT, 16);
  snprintf(out, 16, "%d", n);
  return out;
}

char* StrFromGuid(char* out, uint32_t first, uint16_t second, uint16_t third,
                  const uint8_t last[8]) {
  if (!out || !last) return nullptr;
  // last[1] becomes the high byte of the fourth group, so bytes 0x12 and 0x34 print as "3412". The
  // last six bytes print in array order.
  const unsigned clockSeq = static_cast<unsigned>(last[0]) | (static_cast<unsigned>(last[1]) << 8);
  snprintf(out, STR_GUID_SIZE, "%08x-%04x-%04x-%04x-%02x%02x%02x%02x%02x%02x", first, second, third,
           clockSeq, last[2], last[3], last[4], last[5], last[6], last[7]);
  return out;
}

}  // extern "C"
