// Library start-up, program identity and host names (see cmninit.h).
//
// CmnPtd lives in static storage in registry slot 4; its result buffers are heap blocks
// that grow to the largest size asked and are released when the block is freed.
// Everything here runs before tracing and error reporting exist, so the early steps
// write only to the debug log.
#include "cmn/cmninit.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <grp.h>
#include <locale.h>
#include <netdb.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cmn/cat/nlscat.h"
#include "cmn/cmndirs.h"
#include "cmn/cmnsig.h"
#include "cmn/cmnsrc.h"
#include "cmn/ctxreg.h"
#include "cmn/dbg.h"
#include "cmn/dbglog.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/mediatab.h"
#include "cmn/rcfile.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "cmn/trouble.h"

// Sets up the common library for a process and keeps its identity. CmnInitEx fills the
// directories, program name and additional id, and while cmnProcessInited is still 0 it also
// resolves the node and host names, reads the cell server and records the effective user and
// group; only then does it start debug output, the message catalog and error reporting.
// Per-process texts live in the CmnPtd block that CmnGetPtd gets from the context registry through
// cmnPtdDescriptor. cmnUsageCount counts blocks marked initialised, and CmnExit closes the shared
// trouble and catalog layers only when that count falls to zero. The host-name helpers return the
// block's qualifiedHost and expandedHost texts, so each result lasts only until the next call.
CMN_SOURCE_ID("lib/cmn/cmninit.cpp");

extern "C" {

// These defaults stay when no name can be found; 65 bytes hold kHostNameMax characters plus the
// terminator.
char cmnNodename[65] = "hostname_unknown";
char cmnHostname[65] = "hostname_unknown";
char cmnCSHostname[65] = "unnamed";
// CmnGetUserInfo copies at most 60 characters ("%.60s"), so a name fits the 61 bytes together with
// its terminator.
char cmnEun[61] = "unnamed";
char cmnEgn[61] = "unnamed";
int cmnProcessInited = 0;
int cmnUsageCount = 0;
int cmnClus = 0;
int cmnClusLibLoaded = 0;
// 0 means not looked up yet; CmnGetInetPort caches the first result here.
int32_t glInetPort = 0;
int cmnDefine_NOATEXIT = 0;
int cmnDefine_ORACLE8 = 0;
int cmnDefine_DISABLE_DBG_UNEXPECTED = 0;
int cmnDefine_ORACLE_SIGNALS = 0;

}  // extern "C"

namespace {

CmnPtd cmnPtdStorage;

// Only the result buffers are heap memory. Each is reset to null and 0 so that a later
// CmnResultBuffer on the same block grows from nothing instead of reusing freed memory.
void CmnPtdFree(void* block) {
  CmnPtd* const ptd = static_cast<CmnPtd*>(block);
  for (CmnResultBuf& b : ptd->result) {
    free(b.data);
    b.data = nullptr;
    b.size = 0;
  }
}

const CmnContextDescriptor cmnPtdDescriptor = {
    "CmnPtd", &cmnPtdStorage, sizeof(CmnPtd), CmnPtdAtInit, nullptr, CmnPtdFree,
};

// snprintf with "%s" cuts at size - 1 and always terminates; a null source gives the empty text.
void CopyBounded(char* dst, size_t size, const char* src) {
  snprintf(dst, size, "%s", StrOrEmpty(src));
}

}  // namespace

extern "C" {

void CmnPtdAtInit(void* block) {
  CmnPtd* const ptd = static_cast<CmnPtd*>(block);
  CopyBounded(ptd->progName, sizeof ptd->progName, "(LibCmn.lib)");
}

CmnPtd* CmnGetPtd(void) {
  return static_cast<CmnPtd*>(CmnCreateContextEx(&cmnPtdDescriptor, CMN_CTX_CMN));
}

// Grows only when more is asked than the buffer has. Example: a 16-byte buffer asked for 40 is
// reallocated to 40, bytes 16 to 39 are zeroed, and the first 16 keep their text; a later request
// for 10 returns the same 40-byte buffer unchanged. `id` is not range-checked, so it must be below
// CMN_RB_COUNT.
char* CmnResultBuffer(CmnResultBufId id, size_t size) {
  CmnPtd* const ptd = CmnGetPtd();
  CmnResultBuf& b = ptd->result[id];
  if (b.size < size) {
    // Zero-filled growth: a function that returns an untouched buffer gives "".
    char* const grown = static_cast<char*>(safe_realloc(b.data, size, rcsId, __LINE__));
    // A failed growth leaves the old pointer and size recorded in b.
    if (!grown) return nullptr;
    memset(grown + b.size, 0, size - b.size);
    b.data = grown;
    b.size = size;
  }
  return b.data;
}

// Nothing is registered when cmnDefine_NOATEXIT is set or the routine is null.
void CmnSetAtAxit(void (*routine)(void)) {
  if (!cmnDefine_NOATEXIT && routine) atexit(routine);
}

void CmnExitProcess(int status) {
  // fflush(nullptr) flushes every open output stream before exit runs the atexit routines.
  fflush(nullptr);
  exit(status);
}

void CmnSetProgname(const char* name) {
  CmnPtd* const ptd = CmnGetPtd();
  CopyBounded(ptd->progName, sizeof ptd->progName, name);
}

const char* CmnGetProgname(void) { return CmnGetPtd()->progName; }

void CmnSetAdditionalId(const char* text) {
  CmnPtd* const ptd = CmnGetPtd();
  CopyBounded(ptd->additionalId, sizeof ptd->additionalId, text);
}

const char* CmnGetAdditionalId(void) { return CmnGetPtd()->additionalId; }

// Only the program name is set; none of the CmnInitEx steps run.
int CmnInitDLL(const char* progName) {
  CmnSetProgname(progName);
  return 0;
}

}  // extern "C"

// ---------------------------------------------------------------------------------------
// Host names, user, machine, service port, time helpers.

namespace {

enum { kHostNameMax = 64 };

// ASCII only, so the result does not depend on the locale set by CmnInitEx.
void LowerAscii(char* s) {
  for (; *s; ++s) {
    if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
  }
}

bool HasDot(const char* s) { return s && strchr(s, '.') != nullptr; }

// A name with a dot that has at least one character after it.
bool HasInnerDot(const char* s) {
  const char* dot = s ? strchr(s, '.') : nullptr;
  return dot && dot[1] != '\0';
}

}  // namespace

extern "C" {

// On failure the buffer is left empty and the error goes to the debug log.
void GetNodename(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  if (gethostname(buffer, size) != 0) {
    const int err = errno;
    buffer[0] = '\0';
    DbgLogFull(rcsId, __LINE__, CmnGetProgname(), getpid(), 0, nullptr,
               "GetNodename: gethostname() failed, errcode=%d", err);
    return;
  }
  // gethostname need not terminate a name it had to cut, so the last byte is forced to '\0'.
  buffer[size - 1] = '\0';
  LowerAscii(buffer);
}

struct hostent* GetHostByName(const char* hostName) {
  if (StrIsNullOrEmpty(hostName)) return nullptr;
  DBG_PLAIN(10, "[GetHostByName] strHostname='%s'", hostName);
  struct hostent* entry = nullptr;
  // Up to six attempts (0 through 5), without a pause between them; only TRY_AGAIN leads to
  // another try.
  for (int attempt = 0; attempt <= 5; ++attempt) {
    entry = gethostbyname(hostName);
    if (entry) return entry;
    if (h_errno != TRY_AGAIN) break;
    DBG_PLAIN(19, "[%d] gethostbyname() for \"%s\" failed with TRY_AGAIN", attempt, hostName);
  }
  // Unknown hosts, hosts without an address and a final TRY_AGAIN are expected results and are not
  // logged.
  if (h_errno != HOST_NOT_FOUND && h_errno != NO_DATA && h_errno != TRY_AGAIN) {
    DbgLogFull(rcsId, __LINE__, CmnGetProgname(), getpid(), 0, nullptr,
               "gethostbyname() failed, h_errno=%d [host=%s, retry=%d]", h_errno, hostName, 5);
  }
  return nullptr;
}

// Keeps h_name unless it has no dot and is not "localhost"; it then takes the first alias that has
// a dot with a character after it. Example: h_name "b7" with aliases "b7." and "b7.lab" gives
// "b7.lab", because in "b7." the dot ends the name. The copy is cut at 64 characters.
const char* CmnCheckHostentAliases(const struct hostent* entry) {
  if (!entry || !entry->h_name) return nullptr;
  const char* chosen = entry->h_name;
  if (!HasDot(chosen) && strcmp(chosen, "localhost") != 0) {
    for (char** alias = entry->h_aliases; alias && *alias; ++alias) {
      if (HasInnerDot(*alias)) {
        chosen = *alias;
        break;
      }
    }
  }
  CmnPtd* const ptd = CmnGetPtd();
  snprintf(ptd->qualifiedHost, sizeof ptd->qualifiedHost, "%s", chosen);
  return ptd->qualifiedHost;
}

// Returns null only when the forward lookup fails. Otherwise the answer is the chosen alias, or
// the given name itself, replaced by the reverse-lookup name when it still has no dot, and then
// lowercased.
const char* CmnExpandHostname(const char* hostName) {
  struct hostent* const entry = GetHostByName(hostName);
  if (!entry) return nullptr;
  CmnPtd* const ptd = CmnGetPtd();
  const char* qualified = CmnCheckHostentAliases(entry);
  if (StrIsNullOrEmpty(qualified)) qualified = hostName;
  snprintf(ptd->expandedHost, sizeof ptd->expandedHost, "%s", qualified);
  DBG_PLAIN(111, "gethostbyname(%s):%s", hostName, ptd->expandedHost);
  // Only the first IPv4 address is tried, and a reverse answer of "localhost" is ignored.
  if (!HasDot(ptd->expandedHost) && entry->h_addrtype == AF_INET && entry->h_addr_list &&
      entry->h_addr_list[0]) {
    struct in_addr addr;
    memcpy(&addr, entry->h_addr_list[0], sizeof addr);
    struct hostent* const reverse = gethostbyaddr(&addr, sizeof addr, AF_INET);
    if (reverse) {
      const char* const name = CmnCheckHostentAliases(reverse);
      if (!StrIsNullOrEmpty(name) && strcmp(name, "localhost") != 0) {
        snprintf(ptd->expandedHost, sizeof ptd->expandedHost, "%s", name);
        DBG_PLAIN(111, "gethostbyaddr:%s", ptd->expandedHost);
      }
    }
  }
  LowerAscii(ptd->expandedHost);
  return ptd->expandedHost;
}

// Returns 1 with the expanded name, 0 with a copy of the given name when the lookup failed, and -1
// on a null argument.
int CmnExpandHostName(const char* hostName, char** result) {
  if (!hostName || !result) return -1;
  const char* const expanded = CmnExpandHostname(hostName);
  *result = StrNewCopyA(expanded ? expanded : hostName);
  return expanded ? 1 : 0;
}

// The first non-empty line of the client cell_server file that resolves wins; lines that fail to
// resolve are skipped. A missing file logs nothing, but it still marks the critical error and
// returns -1.
int CliReadCSHost(char** result) {
  static const char kFunction[] = "CliReadCSHost";
  if (result) *result = nullptr;
  CmnInitDirs();
  char path[CMN_DIR_MAX + 32];
  snprintf(path, sizeof path, "%s/%s", cmnZorConfigClient, "cell_server");
  // The "e" mode flag opens the file close-on-exec.
  FILE* const file = fopen(path, "re");
  if (!file) {
    const int err = errno;
    if (err != ENOENT) DBG_PLAIN(-2, "%s: fopen() failed, errcode=%d [file=%s]", kFunction, err, path);
    ERH_MARK(ERH_NO_CELL_SERVER, 0, kFunction, ERH_LEVEL_CRITICAL);
    return -1;
  }
  char line[1024];
  char* found = nullptr;
  // A line longer than 1,023 characters is read by fgets in pieces, and each piece is tried as a
  // name of its own.
  while (!found && fgets(line, sizeof line, file)) {
    StrCutNewLine(line);
    if (line[0] == '\0') continue;
    const char* const expanded = CmnExpandHostname(line);
    if (expanded) found = StrNewCopyA(expanded);
  }
  if (fclose(file) != 0) {
    DBG_PLAIN(-2, "%s: fclose() failed, errcode=%d [file=%s]", kFunction, errno, path);
  }
  if (!found) {
    ERH_MARK(ERH_NO_CELL_SERVER, 0, kFunction, ERH_LEVEL_CRITICAL);
    return -1;
  }
  // With a null result pointer the call only checks that a cell server resolves.
  if (result)
    *result = found;
  else
    SAFE_FREE(found);
  return 0;
}

// Always returns 0; a failed lookup keeps the previous names. errno is cleared first so that a
// missing entry logs 0, unlike a real error.
int CmnGetUserInfo(void) {
  const uid_t euid = geteuid();
  errno = 0;
  const struct passwd* const pw = getpwuid(euid);
  if (pw && pw->pw_name) {
    snprintf(cmnEun, sizeof cmnEun, "%.60s", pw->pw_name);
  } else {
    DbgLogFull(rcsId, __LINE__, CmnGetProgname(), getpid(), 0, nullptr,
               "CmnGetUserInfo: getpwuid() failed, errcode=%d [euid=%d]", errno,
               static_cast<int>(euid));
  }
  const gid_t egid = getegid();
  errno = 0;
  const struct group* const gr = getgrgid(egid);
  if (gr && gr->gr_name) {
    snprintf(cmnEgn, sizeof cmnEgn, "%.60s", gr->gr_name);
  } else {
    DbgLogFull(rcsId, __LINE__, CmnGetProgname(), getpid(), 0, nullptr,
               "CmnGetUserInfo: getgrgid() failed, errcode=%d [egid=%d]", errno,
               static_cast<int>(egid));
  }
  return 0;
}

// `output` must hold 256 bytes. The fields are separated by blanks and end with a trailing blank.
void CmnGetMachineInfoString(char* output) {
  if (!output) return;
  struct utsname u;
  if (uname(&u) != 0) {
    snprintf(output, 256, "UNKNOWN");
    return;
  }
  // Cut at the documented 256 bytes; the parts are joined first so the cut is explicit.
  const std::string text = std::string(u.sysname) + " " + u.nodename + " " + u.release + " " +
                           u.version + " " + u.machine + " ";
  snprintf(output, 256, "%s", text.c_str());
}

// Only the exact value "1" sets both flags; nothing here clears them.
int CmnCheckAndUpdateEnvironment(void) {
  const char* const vq = getenv("KZ2VQENABLED");
  if (vq && strcmp(vq, "1") == 0) {
    cmnClus = 1;
    cmnClusLibLoaded = 1;
  }
  return 0;
}

int CmnInitializeEnvironment(void) { return 0; }
void CmnCleanupEnvironment(void) {}
void CmnSetProcessTitle(void) {}

// s_port is in network byte order, hence ntohs. A missing service entry and a port of 0 both fall
// back to 5555.
int32_t CmnGetInetPort(void) {
  enum { kDefaultPort = 5555 };
  if (glInetPort != 0) return glInetPort;
  const struct servent* const service = getservbyname("vexa", "tcp");
  if (!service) {
    DBG_PLAIN(-2, "Unable to detect port for service vexa, trying default (%d)", kDefaultPort);
    glInetPort = kDefaultPort;
  } else if (ntohs(static_cast<uint16_t>(service->s_port)) == 0) {
    DBG_PLAIN(-2, "Inet port query yielded an invalid port, reverting to default (%d)",
              kDefaultPort);
    glInetPort = kDefaultPort;
  } else {
    glInetPort = ntohs(static_cast<uint16_t>(service->s_port));
  }
  return glInetPort;
}

int CmnGetOs(void) { return 11; }

int CmnSleep(long milliseconds) {
  if (milliseconds <= 0) return 0;
  // Example: 1,500 ms becomes {1 s, 500,000,000 ns}.
  struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  // nanosleep stores the time still left in `left`, so a retried pause only sleeps the remainder.
  while (nanosleep(&left, &left) != 0) {
    // A termination signal ends the pause: the caller looks at it next.
    if (errno != EINTR || !CmnRetryInterrupted()) return errno;
  }
  return 0;
}

double CmnGetCurrentTime(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Levels 1 to 5 pause 1 s, 100 ms, 10 ms, 1 ms and 100 µs; any other level pauses 1 µs. Example:
// level 3 gives {0 s, 10,000,000 ns}.
void KZ2_Yield(int level) {
  long micros;
  switch (level) {
    case 1: micros = 1000000; break;
    case 2: micros = 100000; break;
    case 3: micros = 10000; break;
    case 4: micros = 1000; break;
    case 5: micros = 100; break;
    default: micros = 1; break;
  }
  struct timespec ts = {micros / 1000000, (micros % 1000000) * 1000L};
  nanosleep(&ts, nullptr);
}

// Rejects null or empty names, control characters 1 to 31 and the characters in kForbidden,
// marking a warning.
int CmnValidItemName(const char* name) {
  static const char kForbidden[] = "/\\*?\"><|";
  bool valid = !StrIsNullOrEmpty(name);
  for (const char* p = name; valid && *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 1 && c <= 31) || strchr(kForbidden, c)) valid = false;
  }
  if (!valid) {
    ERH_MARK(ERH_BAD_ITEM_NAME, 0, "CmnValidItemName", ERH_LEVEL_WARNING);
    return -1;
  }
  return 0;
}

// Accepts 0 through 28 except the six listed numbers.
int CmnValidSingleFile(int fileType) {
  const bool valid = fileType >= 0 && fileType <= 28 && fileType != 4 && fileType != 7 &&
                     fileType != 10 && fileType != 13 && fileType != 14 && fileType != 25;
  if (!valid) {
    ERH_MARK(ERH_BAD_NUMBER, 0, "CmnValidSingleFile", ERH_LEVEL_CRITICAL);
    return -1;
  }
  return 0;
}

int CmnValidGroup(int group) {
  static const struct {
    int low, high;
  } kGroups[] = {{0, 0},     {2, 2},     {4, 7},     {10, 20},   {30, 35},   {38, 69},
                 {74, 74},   {80, 80},   {90, 97},   {99, 103},  {105, 123}, {130, 133},
                 {140, 141}, {150, 152}, {155, 158}, {160, 163}, {165, 168}, {170, 173},
                 {175, 175}, {180, 183}, {190, 191}, {200, 202}, {205, 207}, {210, 212},
                 {220, 223}};
  // Each table pair is an inclusive range, and every pair is checked.
  for (const auto& range : kGroups) {
    if (group >= range.low && group <= range.high) return 0;
  }
  ERH_MARK(ERH_BAD_NUMBER, 0, "CmnValidGroup", ERH_LEVEL_WARNING);
  return -1;
}

// ---------------------------------------------------------------------------------------
// Start-up and exit.

int CmnIsInitialized(void) {
  // The block is read through CmnGetContextEx on the master context; a null block counts as not
  // initialised.
  const CmnPtd* const ptd =
      static_cast<const CmnPtd*>(CmnGetContextEx(pcmnMasterContext, CMN_CTX_CMN));
  return cmnProcessInited && ptd && ptd->initialised ? 1 : 0;
}

// Empty ranges or a report level of -1 leave that setting as it is.
void CmnSetLevels(const char* dbgRanges, int reportLevel) {
  if (!StrIsNullOrEmpty(dbgRanges)) DbgInitializeRanges(dbgRanges);
  if (reportLevel != -1) ErhSetReportLevel(reportLevel);
}

int CmnInitEx(const char* progName, const char* additionalId, const char* dbgPostfix,
              const char* dbgRanges, const char* dbgSelect, int reportLevel, int threadId) {
  // The directories and program name come first, because CliReadCSHost needs the directories and
  // every debug-log line carries the program name.
  CmnInitDirs();
  CmnSetProgname(progName);
  CmnSetAdditionalId(additionalId);
  if (CmnInitializeEnvironment() == -1) {
    DBG_PLAIN(1, "CmnInit() failed");
    return -1;
  }
  if (!cmnDefine_ORACLE8 && !EnvGetBool("KZ2DISABLESETLOCALE")) setlocale(LC_ALL, "");
  // cmnProcessInited is only set near the end of a successful call, so a call that failed earlier
  // repeats these steps.
  if (!cmnProcessInited) {
    char node[kHostNameMax + 1];
    GetNodename(node, sizeof node);
    if (node[0]) {
      snprintf(cmnNodename, sizeof cmnNodename, "%s", node);
      const char* const expanded = CmnExpandHostname(node);
      snprintf(cmnHostname, sizeof cmnHostname, "%s", expanded ? expanded : node);
      // Once resolved, the expanded name replaces the gethostname result in both globals.
      if (expanded) snprintf(cmnNodename, sizeof cmnNodename, "%s", expanded);
    }
    char* csHost = nullptr;
    if (CliReadCSHost(&csHost) == 0 && csHost) {
      snprintf(cmnCSHostname, sizeof cmnCSHostname, "%s", csHost);
      SAFE_FREE(csHost);
    }
    CmnGetUserInfo();
    ExportVexaRcVariables();
    StrMsgConfigure();
  }
  DbgInitEx(dbgPostfix, dbgRanges, dbgSelect, CmnGetProgname(), threadId);
  // The catalog is opened only while no block is counted as initialised.
  if (cmnUsageCount == 0 && NlsOpenCatalog() != 0) {
    DBG_PLAIN(1, "CmnInit() failed");
    return -1;
  }
  ErhInit(reportLevel);
  CmnGetOs();
  CmnCheckAndUpdateEnvironment();
  cmnProcessInited = 1;
  CmnPtd* const ptd = CmnGetPtd();
  // A block adds to cmnUsageCount once, however often CmnInitEx runs on it.
  if (!ptd->initialised) {
    ++cmnUsageCount;
    ptd->initialised = 1;
  }
  DBG_PLAIN(1, "CmnInit() done");
  return 0;
}

int CmnInit(const char* progName, const char* additionalId, const char* dbgPostfix,
            const char* dbgRanges, const char* dbgSelect, int reportLevel) {
  return CmnInitEx(progName, additionalId, dbgPostfix, dbgRanges, dbgSelect, reportLevel, 0);
}

// Error reporting, the global message list and debug output are closed on every call that finds a
// block. The count drops once per block, and the shared layers close only when it reaches zero.
void CmnExit(void) {
  DBG_PLAIN(1, "CmnExit()");
  CmnPtd* const ptd = static_cast<CmnPtd*>(CmnGetContextEx(pcmnMasterContext, CMN_CTX_CMN));
  if (ptd) {
    ErhExit();
    StrMsgFreeL(StrMsgGetGlobal());
    DbgExit();
    if (ptd->initialised) {
      ptd->initialised = 0;
      if (cmnUsageCount > 0) --cmnUsageCount;
    }
    if (cmnUsageCount == 0) {
      TrbExit();
      NlsCloseCatalog();
    }
  }
  CmnCleanupEnvironment();
}

}  // extern "C"

// ---------------------------------------------------------------------------------------
// Central-host item names.

extern "C" {

// Parses "<integration> <item name>", followed by optional lines. Example: kind "datalist" with
// tname "fs db1\nx" gives the dataListType of integration "fs" and the name "db1". outName needs
// room for 255 bytes.
int CmnItemFromTname(int* itemType, char* outName, const char* kind, const char* tname) {
  static const char kFunction[] = "CmnItemFromTname";
  enum { kNameSize = 255, kTypeNameSize = 64 };
  static const struct {
    const char* kind;
    int32_t CmnIntegType::*type;
  } kKinds[] = {
      {"datalist", &CmnIntegType::dataListType},
      {"copylist", &CmnIntegType::copyListType},
      {"conslist", &CmnIntegType::consListType},
      {"schedule", &CmnIntegType::scheduleType},
      {"template", &CmnIntegType::templateType},
      {"tempschedule", &CmnIntegType::templateScheduleType},
  };
  const auto fail = [] {
    ERH_MARK(ERH_BAD_ITEM_NAME, 0, kFunction, ERH_LEVEL_WARNING);
    return -1;
  };
  if (!itemType || !outName || !kind || !tname) return fail();
  // "<integration> <item name>[\n...]"
  const char* const blank = strchr(tname, ' ');
  const size_t typeLength = blank ? static_cast<size_t>(blank - tname) : 0;
  // A text without a blank, one that starts with a blank, and an integration name of 64 or more
  // characters are all rejected.
  if (typeLength == 0 || typeLength >= kTypeNameSize) return fail();
  char typeName[kTypeNameSize];
  memcpy(typeName, tname, typeLength);
  typeName[typeLength] = '\0';
  const CmnIntegType* const integ = CmnGetIntegType(typeName);
  if (!integ) return fail();
  int32_t type = -1;
  for (const auto& k : kKinds) {
    if (strcmp(kind, k.kind) == 0) type = integ->*k.type;
  }
  // An unknown kind and an integration whose member holds -1 fail alike.
  if (type == -1) return fail();
  const char* const name = blank + 1;
  // The name ends at the first newline; anything after it is ignored.
  const size_t nameLength = strcspn(name, "\n");
  if (nameLength >= kNameSize) return fail();
  char item[kNameSize];
  memcpy(item, name, nameLength);
  item[nameLength] = '\0';
  // CmnValidItemName marks its own error, so fail() is not called again.
  if (CmnValidItemName(item) != 0) return -1;
  *itemType = type;
  memcpy(outName, item, nameLength + 1);
  return 0;
}

}  // extern "C"
