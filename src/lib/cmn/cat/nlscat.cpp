// Message catalogue reader and look-ups (see nlscat.h): opens catalogue files by mapping
// them (or reading header and entry table), chooses the language catalogue with its
// fall-backs, answers look-ups from the language catalogue and then the default one,
// and formats catalogue texts (NlsGetMessage) through the shared format grammar. The
// program's own table (generated from cat/messages.txt) tells the arguments of its
// messages, and what to show when no catalogue has a text: the message's code.
// Main records: the open-catalogue table (one mapping and set index per descriptor).
// Called by CmnInit, the packed messages (nls.cpp), error reporting and every module
// that shows text. Rule: a catalogue file is installed data: it is validated whole at
// open, and nothing is read outside it; its texts are never used as printf formats.
#include "cmn/cat/nlscat.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>

#include "cmn/cat/msgids.h"
#include "cmn/cmndirs.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/safemem.h"

CMN_SOURCE_ID("lib/cmn/cat/nlscat.cpp");

extern "C" {

int catd = -1;
int defaultCatd = -1;
char cmnLang[256] = "C";
int nlsCatForceRead = 0;

}  // extern "C"

namespace {

constexpr int kMaxCatalogues = 16;
constexpr const char kCatalogueFile[] = "vexa.cat";
constexpr size_t kReadMax = 4095;       // bytes read for one string
constexpr size_t kStringBuffer = 4096;  // unescaped string and look-up result buffers
constexpr int kMaxTries = 10;
constexpr int kDefineSeries = 100;
// The default text handed to KZ2_catgets by the look-ups: a miss returns this pointer.
constexpr const char kMissing[] = "";

struct Catalogue {
  bool open;
  bool mapped;
  const unsigned char* base;  // the whole file (mapped)
  unsigned char* table;       // header and entries in memory (read mode)
  size_t size;                // file size in bytes
  int fd;                     // read mode: strings are read from here
  uint32_t count;             // N
  int32_t first[NLS_CAT_MAX_SETS];
  int32_t last[NLS_CAT_MAX_SETS];
};

Catalogue catalogues[kMaxCatalogues];

uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

const unsigned char* Entry(const Catalogue& c, uint32_t i) {
  const unsigned char* const start = c.mapped ? c.base : c.table;
  return start + NLS_CAT_HEADER_SIZE + static_cast<size_t>(i) * NLS_CAT_ENTRY_SIZE;
}

Catalogue* Get(int descriptor) {
  if (descriptor < 0 || descriptor >= kMaxCatalogues) return nullptr;
  Catalogue* const c = &catalogues[descriptor];
  return c->open ? c : nullptr;
}

void Release(Catalogue& c) {
  if (c.mapped && c.base) munmap(const_cast<unsigned char*>(c.base), c.size);
  if (c.table) SAFE_FREE(c.table);
  if (c.fd >= 0) close(c.fd);
  c = Catalogue{};
  c.fd = -1;
}

bool ReadFully(int fd, void* buffer, size_t n, off_t offset) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    const ssize_t got = pread(fd, p, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// Checks everything the reader relies on: size against N, ordered entries of sets
// below 256, every string starting inside the file. Fills the set index.
bool Validate(Catalogue& c, const char* path) {
  const char* why = nullptr;
  const unsigned char* const header = c.mapped ? c.base : c.table;
  if (c.size < NLS_CAT_HEADER_SIZE || Le32(header) != NLS_CAT_MAGIC) {
    DBG_PLAIN(-2, "[%s] catopen(): Wrong file format [file=%s]", "KZ2_catopen", path);
    return false;
  }
  const uint64_t count = Le32(header + 4);
  const uint64_t stringsAt = NLS_CAT_HEADER_SIZE + count * NLS_CAT_ENTRY_SIZE;
  if (stringsAt > c.size) why = "entry table larger than the file";
  c.count = static_cast<uint32_t>(count);
  for (int s = 0; s < NLS_CAT_MAX_SETS; ++s) c.first[s] = c.last[s] = -1;
  uint64_t previous = 0;
  for (uint32_t i = 0; !why && i < c.count; ++i) {
    const unsigned char* const e = Entry(c, i);
    const uint32_t set = Le32(e);
    const uint64_t key = static_cast<uint64_t>(set) << 32 | Le32(e + 4);
    if (set >= NLS_CAT_MAX_SETS) {
      why = "set number of 256 or above";
    } else if (i > 0 && key <= previous) {
      why = "entries not ordered by set and number";
    } else if (stringsAt + Le32(e + 8) >= c.size) {
      why = "string offset outside the file";
    } else {
      if (c.first[set] < 0) c.first[set] = static_cast<int32_t>(i);
      c.last[set] = static_cast<int32_t>(i);
    }
    previous = key;
  }
  if (why) {
    DBG_PLAIN(-2, "[%s] catopen(): Wrong file format [file=%s]: %s", "KZ2_catopen", path, why);
    return false;
  }
  return true;
}

// Copies a text, cut to size - 1 bytes.
void CopyText(char* out, size_t size, const char* text) {
  const size_t n = strnlen(text, size - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

bool ValidLanguage(const char* name) {
  return name[0] != '\0' && name[0] != '.' && !strchr(name, '/') && strlen(name) < 256;
}

// Shortens a language name by one step; false when it cannot be shortened.
bool DownscaleLocale(char* name) {
  if (char* const e = strstr(name, "@euro")) {
    *e = '\0';
  } else if (char* const e = strstr(name, "885915")) {
    e[5] = '\0';
  } else if (char* const e = strstr(name, "8859-15")) {
    e[6] = '\0';
  } else if (char* const u = strchr(name, '_')) {
    char* const dot = strchr(u, '.');
    if (dot)
      memmove(u, dot, strlen(dot) + 1);
    else
      *u = '\0';
  } else if (char* const dot = strchr(name, '.')) {
    *dot = '\0';
  } else if (name[0] != '\0' && strcmp(name, "C") != 0) {
    strcpy(name, "C");
  } else {
    return false;
  }
  return true;
}

// The language of the message locale. When the locale could not be set (the locale is
// not installed) the name the environment asks for is used, so that our own catalogue
// is still found: LC_ALL, LC_MESSAGES, LANG in the POSIX order.
void ChooseLanguage(char* lang, size_t size) {
  const char* name = setlocale(LC_MESSAGES, nullptr);
  if (!name || !*name || strcmp(name, "C") == 0 || strcmp(name, "POSIX") == 0) {
    name = nullptr;
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* const value = getenv(var);
      if (value && *value) {
        name = value;
        break;
      }
    }
  }
  if (!name || strlen(name) >= size) name = "C";
  snprintf(lang, size, "%s", name);
  if (strcmp(lang, "C") != 0 && !strchr(lang, '.')) {
    const char* const envLang = getenv("LANG");
    const char* const codeSet = envLang ? strchr(envLang, '.') : nullptr;
    if (codeSet && strlen(lang) + strlen(codeSet) < size) strcat(lang, codeSet);
  }
  if (!ValidLanguage(lang)) {
    DBG_PLAIN(1, "Language name \"%s\" refused, using \"C\"", lang);
    snprintf(lang, size, "C");
  }
}

bool CataloguePath(char* out, size_t size, const char* lang) {
  const int n = snprintf(out, size, "%s/%s/%s", cmnZorNls, lang, kCatalogueFile);
  return n > 0 && static_cast<size_t>(n) < size;
}

// Asks one catalogue. Found: the text in `out`, true. Otherwise the explanatory text
// of the failure in `out`, false.
bool GetCatalogMessage(int descriptor, int set, int number, char* out, size_t size) {
  if (descriptor < 0) {
    snprintf(out, size, "Catalog not loaded, message #%d in set %d", number, set);
    DBG_PLAIN(-2, "%s", out);
    return false;
  }
  for (int left = kMaxTries - 1; left >= 0; --left) {
    errno = 0;
    const char* const text = KZ2_catgets(descriptor, set, number, kMissing);
    if (text != kMissing) {
      CopyText(out, size, text);
      return true;
    }
    const int error = errno;
    if (error == NLS_CAT_NO_MESSAGE) {
      snprintf(out, size, "Bad catalog access for message #%d in set %d", number, set);
      DBG_PLAIN(-2, "%s", out);
      return false;
    }
    snprintf(out, size, "catgets() failed, errno=%d, message #%d in set %d", error, number, set);
    DBG_PLAIN(-2, "%s", out);
    DBG_PLAIN(-2, "retries left: %d", left);
    if (left > 0) KZ2_Yield(3);
  }
  return false;
}

// NlsGetCatalogStringEx with the source of the text: `fromDefault` is set when the
// default catalogue answered.
const char* LookUp(int set, int number, int* found, bool* fromDefault) {
  char* const out = CmnResultBuffer(CMN_RB_CATALOG_STRING, kStringBuffer);
  if (found) *found = 0;
  if (fromDefault) *fromDefault = false;
  if (!out) return "";
  snprintf(out, kStringBuffer, "Bad catalog access for message #%d in set %d", number, set);
  if (catd < 0 && defaultCatd < 0) {
    NlsOpenCatalog();
    if (catd < 0 && defaultCatd < 0) {
      snprintf(out, kStringBuffer, "Catalog not loaded, message #%d in set %d", number, set);
      DBG_PLAIN(-2, "%s", out);
      return out;
    }
  }
  if (GetCatalogMessage(catd, set, number, out, kStringBuffer)) {
    if (found) *found = 1;
    return out;
  }
  if (defaultCatd >= 0 && defaultCatd != catd) {
    DBG_PLAIN(10,
              "Retrieving of message #%d in set %d from message catalog failed, tryign default "
              "catalog...",
              number, set);
    if (GetCatalogMessage(defaultCatd, set, number, out, kStringBuffer)) {
      if (found) *found = 1;
      if (fromDefault) *fromDefault = true;
      return out;
    }
    DBG_PLAIN(10, "Retrieving of message #%d in set %d from default message catalog failed", number,
              set);
  }
  return out;
}

const char* LiteralInto(CmnResultBufId id, int set, int n, int* found) {
  const char* const text = LookUp(set, n, found, nullptr);
  char* const out = CmnResultBuffer(id, NLS_LITERAL_SIZE);
  if (!out) return "";
  CopyText(out, NLS_LITERAL_SIZE, text);
  return out;
}

// Keyword comparison, in capitals unless `exact`; multibyte characters compare as wide
// characters, invalid bytes as bytes.
bool SameKeyword(const char* a, const char* b, bool exact) {
  if (exact) return strcmp(a, b) == 0;
  mbstate_t sa{}, sb{};
  size_t la = strlen(a), lb = strlen(b);
  while (la > 0 && lb > 0) {
    wchar_t wa = 0, wb = 0;
    size_t na = mbrtowc(&wa, a, la, &sa);
    size_t nb = mbrtowc(&wb, b, lb, &sb);
    if (na == 0 || na > la) {
      wa = static_cast<unsigned char>(*a);
      na = 1;
      sa = mbstate_t{};
    }
    if (nb == 0 || nb > lb) {
      wb = static_cast<unsigned char>(*b);
      nb = 1;
      sb = mbstate_t{};
    }
    if (towupper(static_cast<wint_t>(wa)) != towupper(static_cast<wint_t>(wb))) return false;
    a += na;
    b += nb;
    la -= na;
    lb -= nb;
  }
  return la == 0 && lb == 0;
}

// Formats a catalogue text with arguments already read by type, into `out` (size
// bytes, always ended).
void FormatValues(const char* format, const NlsFormatScan& scan, va_list args, char* out,
                  size_t size) {
  NlsArgValue values[NLS_MAX_ARGUMENTS] = {};
  NlsReadArguments(&scan, args, values);

  size_t o = 0;
  auto room = [&]() { return size - 1 - o; };
  auto put = [&](const char* text, size_t n) {
    n = std::min(n, room());
    memcpy(out + o, text, n);
    o += n;
  };
  size_t pos = 0;
  for (int k = 0; k < scan.count; ++k) {
    const NlsConversion& c = scan.conv[k];
    put(format + pos, static_cast<size_t>(c.offset) - pos);
    pos = static_cast<size_t>(c.offset + c.span);
    if (c.kind == NLS_CONV_PERCENT) {
      put("%", 1);
      continue;
    }
    if (c.kind != NLS_CONV_ARG || room() == 0) continue;
    const NlsArgValue& v = values[c.index];
    char* const at = out + o;
    const size_t left = room() + 1;
    int n = 0;
    switch (c.type) {
      case NLS_ARG_INT:
        n = c.unsignedValue ? snprintf(at, left, c.spec, static_cast<unsigned>(v.i))
                            : snprintf(at, left, c.spec, v.i);
        break;
      case NLS_ARG_LONG:
        n = c.unsignedValue ? snprintf(at, left, c.spec, static_cast<unsigned long>(v.l))
                            : snprintf(at, left, c.spec, v.l);
        break;
      case NLS_ARG_DOUBLE:
        n = snprintf(at, left, c.spec, v.d);
        break;
      case NLS_ARG_STRING:
        n = snprintf(at, left, c.spec, v.s ? v.s : "(NULL)");
        break;
      default:
        n = snprintf(at, left, c.spec, v.p);
        break;
    }
    if (n > 0) o += std::min(static_cast<size_t>(n), left - 1);
  }
  put(format + pos, strlen(format + pos));
  out[o] = '\0';
}

// True when two texts read the same arguments in the same classes.
bool SameArguments(const char* a, const char* b) {
  NlsFormatScan first;
  NlsFormatScan second;
  NlsScanFormat(a, &first);
  NlsScanFormat(b, &second);
  return NlsSameArguments(&first, &second) != 0;
}

// The texts that frame every report: shown from the program's own table when the
// catalogue lacks them, so that a report without catalogue reads as one.
bool FramesReports(int set, int number) {
  if (set == NLS_SET_LITERAL || set == NLS_SET_LITERAL_EN) return true;
  if (set != NLS_SET_LIBRARY) return false;
  for (const NlsMsgId id : {NlsMsgId(kMsgLibHeader), NlsMsgId(kMsgLibConsole),
                            NlsMsgId(kMsgLibReport), NlsMsgId(kMsgLibWithSystemError)})
    if (id.number == number) return true;
  return false;
}

// The code of a message as a format: "[set:number]", a blank and `count` conversions,
// argument i's being spec(i), separated by a comma and a blank. Cut to size - 1.
template <typename Spec>
void CodeFormat(int set, int number, int count, Spec spec, char* out, size_t size) {
  size_t used = 0;
  auto put = [&](const char* text) {
    const int n = snprintf(out + used, size - used, "%s", text);
    if (n > 0) used = std::min(size - 1, used + static_cast<size_t>(n));
  };
  char id[32];
  snprintf(id, sizeof id, "[%d:%d]", set, number);
  out[0] = '\0';
  put(id);
  for (int i = 0; i < count && i < NLS_MAX_ARGUMENTS; ++i) {
    put(i == 0 ? " " : ", ");
    put(spec(i));
  }
}

// The code with each scanned argument printed by the first conversion that names it
// ("[81:104] %d, %02d, %02d, %s"): for formatting arguments read by type.
void CodeWithSpecs(int set, int number, const NlsFormatScan& scan, char* out, size_t size) {
  CodeFormat(
      set, number, scan.argCount,
      [&](int i) -> const char* {
        for (int k = 0; k < scan.count; ++k)
          if (scan.conv[k].kind == NLS_CONV_ARG && scan.conv[k].index == i)
            return scan.conv[k].spec;
        return "";
      },
      out, size);
}

}  // namespace

extern "C" {

int KZ2_catopen(const char* path) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  int slot = 0;
  while (slot < kMaxCatalogues && catalogues[slot].open) ++slot;
  if (slot == kMaxCatalogues) {
    DBG_PLAIN(-2, "[%s] CmnMapFile(%s) failed, errcode=%d", "catopen", path, EMFILE);
    errno = EMFILE;
    return -1;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (error != ENOENT)
      DBG_PLAIN(-2, "[%s] CmnMapFile(%s) failed, errcode=%d", "catopen", path, error);
    errno = error;
    return -1;
  }
  Catalogue c{};
  c.fd = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    DBG_PLAIN(-2, "[%s] catopen(): Wrong file format [file=%s]", "KZ2_catopen", path);
    Release(c);
    errno = EINVAL;
    return -1;
  }
  c.size = static_cast<size_t>(st.st_size);
  if (!nlsCatForceRead && c.size > 0) {
    void* const map = mmap(nullptr, c.size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      c.mapped = true;
      c.base = static_cast<const unsigned char*>(map);
      close(fd);
      c.fd = -1;
    } else {
      const int error = errno;
      DBG_PLAIN(-2, "[CmnMapFile] mmap(%s) failed: %d (%s)", path, error, strerror(error));
    }
  }
  if (!c.mapped) {
    // Header and entry table into memory; strings are read from the file.
    unsigned char header[NLS_CAT_HEADER_SIZE];
    uint64_t tableSize = 0;
    if (c.size >= NLS_CAT_HEADER_SIZE && ReadFully(fd, header, sizeof header, 0)) {
      tableSize =
          NLS_CAT_HEADER_SIZE + static_cast<uint64_t>(Le32(header + 4)) * NLS_CAT_ENTRY_SIZE;
    }
    if (tableSize == 0 || tableSize > c.size) {
      DBG_PLAIN(-2, "[%s] catopen(): Wrong file format [file=%s]", "KZ2_catopen", path);
      Release(c);
      errno = EINVAL;
      return -1;
    }
    c.table = static_cast<unsigned char*>(SAFE_MALLOC(tableSize));
    if (!c.table || !ReadFully(fd, c.table, tableSize, 0)) {
      const int error = c.table ? errno : ENOMEM;
      DBG_PLAIN(-2, "[%s] CmnMapFile(%s) failed, errcode=%d", "catopen", path, error);
      Release(c);
      errno = error;
      return -1;
    }
  }
  if (!Validate(c, path)) {
    Release(c);
    errno = EINVAL;
    return -1;
  }
  c.open = true;
  catalogues[slot] = c;
  return slot;
}

const char* KZ2_catgets(int descriptor, int set, int number, const char* defaultText) {
  Catalogue* const c = Get(descriptor);
  if (!c || set < 0 || set >= NLS_CAT_MAX_SETS) {
    errno = NLS_CAT_NO_MESSAGE;
    return defaultText;
  }
  int64_t first = c->first[set];
  int64_t last = c->last[set];
  if (first < 0 || last < first || last >= static_cast<int64_t>(c->count)) {
    errno = NLS_CAT_NO_MESSAGE;
    return defaultText;
  }
  const uint32_t wanted = static_cast<uint32_t>(number);
  const unsigned char* entry = nullptr;
  while (first <= last) {
    const int64_t middle = (first + last) / 2;
    const unsigned char* const e = Entry(*c, static_cast<uint32_t>(middle));
    const uint32_t here = Le32(e + 4);
    if (here == wanted) {
      entry = e;
      break;
    }
    if (here > wanted)
      last = middle - 1;
    else
      first = middle + 1;
  }
  if (!entry || number < 0) {
    errno = NLS_CAT_NO_MESSAGE;
    return defaultText;
  }
  // Validated at open: the string starts inside the file.
  const size_t start =
      NLS_CAT_HEADER_SIZE + static_cast<size_t>(c->count) * NLS_CAT_ENTRY_SIZE + Le32(entry + 8);
  const size_t available = std::min(c->size - start, kReadMax);
  char raw[kReadMax + 1];
  if (c->mapped) {
    memcpy(raw, c->base + start, available);
  } else if (!ReadFully(c->fd, raw, available, static_cast<off_t>(start))) {
    const int error = errno;
    DBG_PLAIN(-2, "[%s] catgets: read() failed, errcode=%d", "KZ2_catgets", error);
    errno = error;
    return defaultText;
  }
  size_t length = 0;
  while (length < available && length < NLS_CAT_MAX_STRING && raw[length] != '\n' &&
         raw[length] != '\0')
    ++length;
  char* const out = CmnResultBuffer(CMN_RB_CATGETS, kStringBuffer);
  if (!out) return defaultText;
  NlsUnescape(raw, length, out, kStringBuffer);
  return out;
}

int KZ2_catclose(int descriptor) {
  Catalogue* const c = Get(descriptor);
  if (!c) {
    errno = EBADF;
    return -1;
  }
  int result = 0;
  if (c->mapped && munmap(const_cast<unsigned char*>(c->base), c->size) != 0) result = errno;
  c->mapped = false;
  c->base = nullptr;
  Release(*c);
  return result;
}

int NlsOpenCatalog(void) {
  CmnInitDirs();
  NlsCloseCatalog();
  if (!setlocale(LC_ALL, "")) DBG_PLAIN(-1, "Failed to set locale from environment");
  char lang[256];
  ChooseLanguage(lang, sizeof lang);
  char path[CMN_DIR_MAX + 300];
  int descriptor = -1;
  for (;;) {
    int error = ENAMETOOLONG;
    if (CataloguePath(path, sizeof path, lang)) {
      descriptor = KZ2_catopen(path);
      error = errno;
    }
    if (descriptor >= 0) break;
    DBG_PLAIN(1, "Tried to open message catalog %s => errcode=%d", path, error);
    if (!DownscaleLocale(lang)) {
      DBG_PLAIN(-2, "NlsOpenCatalog: catopen() failed - errcode=%d, lang=\"%s\"!", error, lang);
      return -1;
    }
    if (!ValidLanguage(lang)) snprintf(lang, sizeof lang, "C");
  }
  DBG_PLAIN(1, "Message catalog found: %s\n", path);
  catd = descriptor;
  snprintf(cmnLang, sizeof cmnLang, "%s", lang);
  if (strcasecmp(lang, "C") != 0) {
    DBG_PLAIN(11, "Loading default message catalog");
    int error = ENAMETOOLONG;
    if (CataloguePath(path, sizeof path, "C")) {
      defaultCatd = KZ2_catopen(path);
      error = errno;
    }
    if (defaultCatd >= 0) {
      DBG_PLAIN(1, "Default message catalog found: %s\n", path);
    } else {
      DBG_PLAIN(-2,
                "NlsOpenCatalog: Cannot load default catalog, catopen() failed - errcode=%d, "
                "lang=\"%s\"!",
                error, lang);
    }
  }
  return 0;
}

void NlsCloseCatalog(void) {
  for (int* d : {&catd, &defaultCatd}) {
    if (*d >= 0) {
      const int result = KZ2_catclose(*d);
      if (result != 0) DBG_PLAIN(-2, "NlsCloseCatalog: catclose() failed: errcode=%d", result);
    }
    *d = -1;
  }
}

const char* NlsGetCatalogStringEx(int set, int number, int* found) {
  return LookUp(set, number, found, nullptr);
}

const char* NlsGetFormat(int set, int number) { return LookUp(set, number, nullptr, nullptr); }

const char* NlsGetLiteral(int n) {
  return LiteralInto(CMN_RB_LITERAL, NLS_SET_LITERAL, n, nullptr);
}

const char* NlsGetLiteralEn(int n) {
  return LiteralInto(CMN_RB_LITERAL_EN, NLS_SET_LITERAL_EN, n, nullptr);
}

const char* NlsGetMessage(int set, int number, ...) {
  va_list args;
  va_start(args, number);
  const char* const text = NlsGetMessageVA(set, number, args);
  va_end(args);
  return text;
}

const char* NlsGetMessageVA(int set, int number, va_list args) {
  char format[kStringBuffer];
  const int source = NlsGetCheckedFormat(set, number, format, sizeof format);
  char* const out = CmnResultBuffer(CMN_RB_MESSAGE, NLS_MESSAGE_SIZE);
  if (!out) return "";
  NlsFormatScan scan;
  NlsScanFormat(format, &scan);
  if (scan.readable < scan.argCount) {
    DBG_PLAIN(-2, "[%s] Arguments of [%d:%d] cannot be told from its text; shown unformatted",
              "NlsGetMessage", set, number);
    CopyText(out, NLS_MESSAGE_SIZE, format);
    return out;
  }
  if (source == NLS_TEXT_BUILT_IN) {
    // No catalogue text takes these arguments: the code, each argument printed as the
    // program's own text prints it.
    char code[kStringBuffer];
    CodeWithSpecs(set, number, scan, code, sizeof code);
    CopyText(format, sizeof format, code);
    NlsScanFormat(format, &scan);
  }
  va_list copy;
  va_copy(copy, args);
  FormatValues(format, scan, copy, out, NLS_MESSAGE_SIZE);
  va_end(copy);
  return out;
}

int NlsGetDefine(int* index, int base, const char* keyword, int flags) {
  if (!keyword || base > INT_MAX - kDefineSeries) return -1;
  for (const int set : {NLS_SET_LITERAL_EN, NLS_SET_LITERAL}) {
    for (int k = 0;; ++k) {
      if (k == kDefineSeries) {
        DBG_PLAIN(-2, "%s: Keyword not found after %d literals (sentry missing for base=%d).",
                  "NlsGetDefine", kDefineSeries, base);
        return -1;
      }
      int found = 0;
      const char* const literal = LookUp(set, base + k, &found, nullptr);
      // An empty literal ends a series; so does a missing one.
      if (!found || literal[0] == '\0') break;
      if (SameKeyword(literal, keyword, (flags & 0x01) != 0)) {
        if (index) *index = k;
        return 0;
      }
    }
  }
  return -1;
}

char* NlsFindPathForLocale(char* directory) {
  if (!directory) return nullptr;
  const size_t base = strlen(directory);
  char lang[256];
  snprintf(lang, sizeof lang, "%s", cmnLang);
  if (!ValidLanguage(lang)) snprintf(lang, sizeof lang, "C");
  for (;;) {
    if (base + 1 + strlen(lang) < CMN_DIR_MAX) {
      directory[base] = '/';
      strcpy(directory + base + 1, lang);
      struct stat st {};
      if (stat(directory, &st) == 0 && S_ISDIR(st.st_mode)) {
        DBG_PLAIN(1, "Directory found: %s\n", directory);
        return directory + base + 1;
      }
    }
    directory[base] = '\0';
    if (!DownscaleLocale(lang)) return nullptr;
    if (!ValidLanguage(lang)) snprintf(lang, sizeof lang, "C");
  }
}

char* NlsDetermineHelpPath(void) {
  CmnInitDirs();
  if (NlsFindPathForLocale(cmnZorHelp)) return cmnZorHelp;
  // Back to the default, also after an earlier call had found (and appended) a language.
  CmnResetDir(cmnZorHelp);
  return nullptr;
}

int NlsGetCheckedFormat(int set, int number, char* out, size_t size) {
  if (!out || size == 0) return NLS_TEXT_NONE;
  int found = 0;
  bool fromDefault = false;
  CopyText(out, size, LookUp(set, number, &found, &fromDefault));
  const char* const own = NlsGetBuiltInText(set, number);
  if (own) {
    // The arguments callers pass are those of the program's own text.
    if (found && (strcmp(out, own) == 0 || SameArguments(out, own))) return NLS_TEXT_CATALOGUE;
    if (found && !fromDefault && defaultCatd >= 0 && defaultCatd != catd &&
        GetCatalogMessage(defaultCatd, set, number, out, size) && SameArguments(out, own))
      return NLS_TEXT_CATALOGUE;
    if (found)
      DBG_PLAIN(-2,
                "[%s] Text of [%d:%d] in catalog \"%s\" takes other arguments than the "
                "program's; using the program's",
                "NlsGetCheckedFormat", set, number, cmnLang);
    CopyText(out, size, own);
    return NLS_TEXT_BUILT_IN;
  }
  if (!found) return NLS_TEXT_NONE;
  if (fromDefault || defaultCatd < 0 || defaultCatd == catd) return NLS_TEXT_CATALOGUE;
  // A language text must take the arguments the program passes, which are those of the
  // default text (the source table the code is written against).
  char reference[kStringBuffer];
  if (!GetCatalogMessage(defaultCatd, set, number, reference, sizeof reference))
    return NLS_TEXT_CATALOGUE;
  if (!SameArguments(out, reference)) {
    DBG_PLAIN(-2, "[%s] Text of [%d:%d] in catalog \"%s\" takes other arguments; using the default",
              "NlsGetCheckedFormat", set, number, cmnLang);
    CopyText(out, size, reference);
  }
  return NLS_TEXT_CATALOGUE;
}

const char* NlsGetBuiltInText(int set, int number) {
  if (set < 0 || number < 0) return nullptr;
  const NlsBuiltInText* const begin = nlsBuiltInTexts;
  const NlsBuiltInText* const end = nlsBuiltInTexts + nlsBuiltInTextCount;
  const auto key = std::make_pair(static_cast<uint32_t>(set), static_cast<uint32_t>(number));
  const NlsBuiltInText* const at = std::lower_bound(
      begin, end, key,
      [](const NlsBuiltInText& e, const auto& k) { return std::make_pair(e.set, e.number) < k; });
  return at != end && at->set == key.first && at->number == key.second ? at->text : nullptr;
}

void NlsCodeFormat(int set, int number, int count, char* out, size_t size) {
  if (!out || size == 0) return;
  char spec[16];
  CodeFormat(
      set, number, count,
      [&](int i) -> const char* {
        snprintf(spec, sizeof spec, "%%%d$s", i + 1);
        return spec;
      },
      out, size);
}

int NlsGetShownFormat(int set, int number, char* out, size_t size) {
  if (!out || size == 0) return 0;
  int found = 0;
  CopyText(out, size, LookUp(set, number, &found, nullptr));
  if (found) return 1;
  const char* const own = NlsGetBuiltInText(set, number);
  if (own && FramesReports(set, number)) {
    CopyText(out, size, own);
    return 0;
  }
  NlsFormatScan scan;
  NlsScanFormat(own, &scan);
  NlsCodeFormat(set, number, scan.argCount, out, size);
  return 0;
}

}  // extern "C"
