// Backup options (see bdaopt.h): the record `opt`, the keyword table `optTab`, the parsers
// over the command line, option files (-read, -readrm) and the session manager's options
// message (identification loop), and the environment overrides applied afterwards.
// Called by the main programs of volbackup, rawsave and dirbrowse.
// Rules: every text stored in `opt` is a heap copy (never a pointer into argv or into a
// received message); readOpts keeps the words of option files and options messages for
// the life of the process, and nothing adds to it while a parse runs over it.
#include "da/bda/bdaopt.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/con.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "cmn/version.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/reconnect.h"
#include "ipc/ipc.h"

CMN_SOURCE_ID("da/bda/bdaopt.cpp");

namespace {

constexpr int kTrace = 20;

// Catalogue messages.
enum {
  kSetBda = 81,
  kMsgUnknownOption = 1,
  kMsgEncodeArgument = 1350,
  kSetLib = 12,
  kMsgBadOptionValue = 1032,
  kMsgOptionFile = 1033,
  kMsgBeginIpcError = 16000,
  kMsgBeginAbort = 16001,
  kMsgBeginStop = 16002,
  kMsgProtocolSend = 16003,
  kMsgBeginUnexpected = 16004,
};

// Keyword ids.
enum {
  kIdVolume = 1,
  kIdTrees = 2,
  kIdExclude = 3,
  kIdOnly = 4,
  kIdSkip = 5,
  kIdLock = 6,
  kIdTouch = 7,
  kIdHlink = 8,
  kIdCdf = 9,
  kIdSize = 10,
  kIdEnhincr = 11,
  kIdOldTrees = 12,
  kIdOldExclude = 13,
  kIdOldOnly = 14,
  kIdOldSkip = 15,
  kIdSesOwner = 17,
  kIdSection = 21,
  kIdBlkSize = 22,
  kIdSddf = 23,
  kIdBrowse = 41,
  kIdDbcheck = 51,
  kIdVss = 71,
  kIdQuarn = 81,
  kIdQuarnCon = 82,
  kIdMsgBegin = 100,
  kIdHelp = 101,
  kIdVersion = 102,
  kIdId = 103,
  kIdMa = 104,
  kIdName = 105,
  kIdLevel = 106,
  kIdStart = 107,
  kIdSince = 108,
  kIdDebug = 109,
  kIdAccess = 110,
  kIdPreview = 111,
  kIdProfile = 112,
  kIdProtection = 113,
  kIdReport = 114,
  kIdPreExec = 115,
  kIdPostExec = 116,
  kIdExec = 117,
  kIdCompress = 118,
  kIdEncode = 119,
  kIdOutput = 120,
  kIdLog = 121,
  kIdRead = 122,
  kIdLoad = 123,
  kIdType = 124,
  kIdInet = 125,
  kIdBmaName = 127,
  kIdLport = 128,
  kIdObjName = 129,
  kIdAligned = 130,
  kIdVariable = 131,
  kIdReadRm = 132,
  kIdMirror = 133,
  kIdEncrypt = 134,
  kIdCaseSensitive = 201,
  kIdArchAttr = 207,
  kIdNtHlink = 208,
  kIdRetry = 211,
  kIdOnBusy = 212,
  kIdStoreDrim = 213,
  kIdShareInfo = 214,
  kIdAsync = 215,
  kIdAsyncReaders = 216,
  kIdAsyncSectors = 217,
  kIdMaxReadSize = 218,
  kIdRetryOpen = 311,
  kIdNwUncompress = 312,
  kIdExpandSparse = 313,
};

constexpr int kNeg = CLI_KW_NEGATABLE;
constexpr int kExitParser = 4;
constexpr int kQuickExitError = 3;
constexpr int kProgNameMax = 255;
constexpr int kSubversionMax = DA_PROTOCOL_TEXT_MAX;
constexpr char kDefaultOutput[] = "/dev/null";
constexpr char kRootVolume[] = "/";
constexpr char kSameDevice[] = " ";  // a section whose device is the section name itself

// Words of option files and options messages (program name first at every level).
ArgvVector readOpts;
// Base name of the program OptInit was given, for the version text.
char progBase[256];

// ---- Texts of the record -----------------------------------------------------------------

void FreeText(char** field) {
  if (*field) SAFE_FREE(*field);
  *field = nullptr;
}

void SetText(char** field, const char* value) {
  char* const copy = StrNewCopy(value ? value : "");
  FreeText(field);
  *field = copy;
}

// A heap copy of the text cleaned as a path name.
void SetCleanText(char** field, const char* value) { SetText(field, StrCleanPathnameEx(value, 0)); }

ArgvVector* const kLists[] = {&opt.trees,    &opt.exclude,        &opt.only,     &opt.skip,
                              &opt.oldTrees, &opt.oldExclude,     &opt.oldOnly,  &opt.oldSkip,
                              &opt.sections, &opt.sectionDevices, &opt.variables};

char** const kTexts[] = {&opt.volume,      &opt.fakeVolume, &opt.name,        &opt.objName,
                         &opt.browsePath,  &opt.maHost,     &opt.debugSuffix, &opt.debugRanges,
                         &opt.debugSelect, &opt.preExec,    &opt.postExec,    &opt.output,
                         &opt.sessionOwner};

// ---- Reports and exits -------------------------------------------------------------------

void Report(int level, const char* packed) {
  ERH_FULL_REPORT_PACKED("OptParseOptionsR", level, packed);
}

void ReportUnknown(const char* argument) {
  Report(ERH_LEVEL_WARNING, NlsPackMessage(kSetBda, kMsgUnknownOption, StrOrEmpty(argument)));
}

void ReportBadValue(const char* option) {
  Report(ERH_LEVEL_WARNING, NlsPackMessage(kSetLib, kMsgBadOptionValue, option));
}

// The parser's own ends (-encode with an argument, unreadable -readrm file): nothing is
// sent to the session manager.
[[noreturn]] void ParserExit(int code) {
  OptFreeAll();
  if (IpcIsInitialized()) IpcExit();
  CmnExit();
  CmnExitProcess(code);
}

// ---- The argument cursor -----------------------------------------------------------------

// Walks one level's arguments; `i` is the argument in hand.
struct Cursor {
  int argc;
  char** argv;
  int i;

  // A value argument exists and does not begin with '-'.
  bool HasValue() const { return i + 1 < argc && argv[i + 1] && argv[i + 1][0] != '-'; }
  const char* TakeValue() { return HasValue() ? argv[++i] : nullptr; }
  // Any argument follows.
  bool HasAny() const { return i + 1 < argc && argv[i + 1]; }
  void SkipAny() {
    if (HasAny()) ++i;
  }
  void SkipList() {
    while (HasValue()) ++i;
  }
  int Left() const { return argc - i - 1; }
};

// A leading decimal number as atoi reads it, held to the 32-bit range instead of
// overflowing; 0 when no number starts the text.
int32_t ToInt(const char* text) {
  const long long value = strtoll(text, nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}
int32_t ToTime(const char* text) { return ToInt(text); }

// A list argument into `list`: entries up to the next argument that begins with '-',
// each cleaned as a path name; "<file" or "<" and a file argument add the file's words.
void ParseList(Cursor& c, ArgvVector* list) {
  while (c.HasValue()) {
    const char* const entry = c.argv[++c.i];
    if (entry[0] != '<') {
      ArgvAdd(list, StrCleanPathnameEx(entry, 0));
    } else if (entry[1] != '\0') {
      ArgvRead(list, entry + 1);
    } else if (c.HasValue()) {
      ArgvRead(list, c.argv[++c.i]);
    } else {
      ReportUnknown(entry);
    }
  }
}

// Kilobytes of a -size value as bytes; false when the value is not a number of
// kilobytes that fits 64 bits as bytes.
bool KbToBytes(const char* text, int64_t* bytes) {
  char* end = nullptr;
  errno = 0;
  const long long kb = strtoll(text, &end, 10);
  if (end == text || errno == ERANGE || kb < 0 || kb > (INT64_MAX >> 10)) return false;
  *bytes = static_cast<int64_t>(kb) << 10;
  return true;
}

void ParseSize(Cursor& c) {
  const char* const lower = c.TakeValue();
  const char* const upper = lower ? c.TakeValue() : nullptr;
  int64_t lo = 0;
  int64_t up = 0;
  if (lower && upper && KbToBytes(lower, &lo) && KbToBytes(upper, &up) && (up >= lo || up == 0)) {
    opt.sizeLower = lo;
    opt.sizeUpper = up;
    DBG_PLAIN(kTrace, "Size range: %" PRId64 "-%" PRId64 "\n", lo, up);
    return;
  }
  ReportBadValue("-size");
  opt.sizeLower = 0;
  opt.sizeUpper = 0;
}

void ParseVolume(Cursor& c) {
  const char* const value = c.TakeValue();
  if (!value) return;
  FreeText(&opt.fakeVolume);
  if (KZ2_StatFile(value, nullptr) == 0) {
    SetText(&opt.volume, value);
    return;
  }
  const char* const eq = strchr(value, '=');
  if (!eq) {
    SetCleanText(&opt.volume, value);
    return;
  }
  const std::string name(value, static_cast<size_t>(eq - value));
  const std::string real(eq + 1);
  DBG_PLAIN(kTrace, "Mountpoint faking:\nName: %s\nReal name: %s\n", name.c_str(), real.c_str());
  SetCleanText(&opt.fakeVolume, name.c_str());
  SetCleanText(&opt.volume, real.c_str());
}

void ParseSections(Cursor& c) {
  const uint32_t first = opt.sections.count;
  ParseList(c, &opt.sections);
  // Only the entries of this -section are split; earlier ones already were.
  for (uint32_t k = first; k < opt.sections.count; ++k) {
    char* const entry = opt.sections.items[k];
    char* const eq = strchr(entry, '=');
    if (!eq) {
      ArgvAdd(&opt.sectionDevices, kSameDevice);
      continue;
    }
    *eq = '\0';
    DBG_PLAIN(kTrace, "Section faking:\nName: %s\nReal name: %s\n", entry, eq + 1);
    ArgvAdd(&opt.sectionDevices, eq + 1);
  }
}

void ParseVariable(Cursor& c) {
  if (!c.HasValue() || c.Left() < 2 || !c.argv[c.i + 2] || c.argv[c.i + 2][0] == '-') {
    ReportUnknown(c.argv[c.i]);
    return;
  }
  const std::string name(c.argv[c.i + 1], strnlen(c.argv[c.i + 1], BDA_OPT_VAR_NAME_MAX));
  const std::string text = name + "=" + c.argv[c.i + 2];
  c.i += 2;
  ArgvAdd(&opt.variables, text.c_str());
}

// Why an -readrm file gave no words.
struct ReadFailure {
  int sysErrno = 0;
  bool notRegular = false;
};

// Reads an -readrm file and deletes it. Symbolic links and files that are not regular are
// refused (and left alone); the file is deleted, whether its contents could be read or
// not, only while its name still leads to the file that was opened. The contents (heap),
// or null with the reason in *why.
char* ReadAndRemove(const char* path, ReadFailure* why) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why->sysErrno = errno;
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    why->sysErrno = errno;
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    why->notRegular = true;
    close(fd);
    return nullptr;
  }
  errno = 0;
  size_t size = 0;
  char* const contents = CmnGetFileFd(fd, path, &size);
  if (!contents) why->sysErrno = errno != 0 ? errno : EIO;
  close(fd);
  if (bdaOptReadRmHook) bdaOptReadRmHook(path);
  struct stat now;
  if (lstat(path, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == st.st_dev &&
      now.st_ino == st.st_ino) {
    if (KZ2_DeleteFile(path) != 0)
      DBG_PLAIN(kTrace, "OptParseOptionsR: cannot delete %s, errno=%d\n", path, errno);
  } else {
    DBG_PLAIN(kTrace, "OptParseOptionsR: %s was replaced after reading, not deleted\n", path);
  }
  return contents;
}

// -readrm: true when the current level ends here.
bool ParseReadRm(Cursor& c, const char* progName) {
  if (readOpts.count > 0) {
    c.SkipList();
    return false;
  }
  const char* const path = c.TakeValue();
  if (!path) return false;
  ReadFailure why;
  char* const contents = ReadAndRemove(path, &why);
  if (!contents) {
    const char* const text =
        why.notRegular ? "not a regular file" : ErhSysErrnoToText(why.sysErrno);
    Report(ERH_LEVEL_MAJOR, NlsPackMessage(kSetLib, kMsgOptionFile, path, text));
    ParserExit(kExitParser);
  }
  ArgvAdd(&readOpts, progName);
  ArgvReadFromBuffer(&readOpts, contents);
  SAFE_FREE(contents);
  OptParseOptionsR(static_cast<int>(readOpts.count), readOpts.items);
  return true;
}

void ParseRead(Cursor& c, const char* progName) {
  if (readOpts.count > 0) {
    c.SkipList();
    return;
  }
  const char* const path = c.TakeValue();
  if (!path) return;
  ArgvAdd(&readOpts, progName);
  ArgvRead(&readOpts, path);
  OptParseOptionsR(static_cast<int>(readOpts.count), readOpts.items);
}

int SetFlag(int negated) { return negated ? 0 : 1; }

// Applies the row `id` at the cursor; false when the rest of the level is not parsed.
bool Apply(Cursor& c, int id, int negated, const char* progName) {
  switch (id) {
    case kIdMsgBegin:
      opt.msgBegin = SetFlag(negated);
      break;
    case kIdHelp:
    case kIdVersion:
      break;  // taken by OptInit
    case kIdId:
      while (const char* value = c.TakeValue()) opt.id = ToInt(value);
      DaSetReconnectID(opt.id);
      break;
    case kIdMa:
      if (const char* host = c.TakeValue()) {
        SetText(&opt.maHost, host);
        if (const char* port = c.TakeValue()) opt.maPort = ToInt(port);
      }
      break;
    case kIdName:
    case kIdDebug:
      c.SkipList();  // taken by OptInit
      break;
    case kIdBmaName:
    case kIdOnBusy:
      if (c.HasValue()) ++c.i;
      break;
    case kIdLevel:
      if (const char* value = c.TakeValue()) opt.level = ToInt(value);
      break;
    case kIdStart:
      if (const char* value = c.TakeValue()) opt.startTime = ToTime(value);
      break;
    case kIdSince:
      if (const char* value = c.TakeValue()) {
        opt.since = ToTime(value);
        opt.sinceAsGiven = opt.since;
        if (const char* second = c.TakeValue()) opt.sinceSecond = ToTime(second);
      }
      break;
    case kIdAccess:
      if (const char* value = c.TakeValue()) {
        opt.access = ToInt(value);
        if (const char* second = c.TakeValue()) opt.accessSecond = ToInt(second);
      }
      break;
    case kIdPreview:
      opt.preview = SetFlag(negated);
      opt.profile = opt.preview;
      break;
    case kIdProfile:
      opt.profile = SetFlag(negated);
      break;
    case kIdProtection:
      if (const char* value = c.TakeValue()) {
        opt.protection = ToInt(value);
        if (const char* second = c.TakeValue()) opt.protectionSecond = ToInt(second);
      }
      break;
    case kIdReport:
      if (const char* value = c.TakeValue()) opt.reportLevel = ToInt(value);
      break;
    case kIdPreExec:
      if (const char* value = c.TakeValue()) SetText(&opt.preExec, value);
      break;
    case kIdPostExec:
      if (const char* value = c.TakeValue()) SetText(&opt.postExec, value);
      break;
    case kIdExec:
      if (negated) opt.noExec = 1;
      break;
    case kIdCompress:
      opt.compress = SetFlag(negated);
      break;
    case kIdEncode:
      opt.encode = SetFlag(negated);
      if (c.HasValue()) {
        Report(ERH_LEVEL_WARNING, NlsPackMessage(kSetBda, kMsgEncodeArgument, c.argv[c.i + 1]));
        ParserExit(kExitParser);
      }
      break;
    case kIdOutput:
      if (const char* value = c.TakeValue()) SetCleanText(&opt.output, value);
      break;
    case kIdLog:
      opt.log = SetFlag(negated);
      break;
    case kIdRead:
      ParseRead(c, progName);
      break;
    case kIdReadRm:
      if (ParseReadRm(c, progName)) return false;
      break;
    case kIdLoad:
      if (const char* value = c.TakeValue()) opt.load = atof(value);
      break;
    case kIdType:
      if (const char* value = c.TakeValue()) opt.type = ToInt(value);
      break;
    case kIdLport:
      if (c.HasValue() && c.Left() >= 2 && c.argv[c.i + 2] && c.argv[c.i + 2][0] != '-') {
        DaSetReconnectHost(c.argv[c.i + 1]);
        DaSetReconnectPort(ToInt(c.argv[c.i + 2]));
        c.i += 2;
      } else {
        ReportUnknown("lport");
      }
      break;
    case kIdObjName:
      if (const char* value = c.TakeValue()) SetText(&opt.objName, value);
      break;
    case kIdAligned:
      opt.aligned = SetFlag(negated);
      if (const char* value = c.TakeValue()) opt.aligned = ToInt(value);
      c.SkipList();
      break;
    case kIdVariable:
      ParseVariable(c);
      break;
    case kIdInet:
    case kIdRetry:
    case kIdAsync:
    case kIdRetryOpen:
    case kIdSddf:
      c.SkipList();
      break;
    case kIdMirror:
      if (c.Left() < BDA_OPT_MIRROR_VALUES) {
        ReportBadValue("-mirror");
        return false;
      }
      for (int k = 0; k < BDA_OPT_MIRROR_VALUES; ++k) IVecAddStr(&opt.mirrors, c.argv[++c.i]);
      break;
    case kIdVolume:
      ParseVolume(c);
      break;
    case kIdTrees:
      if (opt.fakeVolume && opt.volume && strchr(opt.volume, '=')) {
        ReportUnknown(c.argv[c.i]);  // the list is parsed as ordinary arguments
        break;
      }
      ParseList(c, &opt.trees);
      break;
    case kIdExclude:
      ParseList(c, &opt.exclude);
      break;
    case kIdOnly:
      ParseList(c, &opt.only);
      break;
    case kIdSkip:
      ParseList(c, &opt.skip);
      break;
    case kIdOldTrees:
      ParseList(c, &opt.oldTrees);
      break;
    case kIdOldExclude:
      ParseList(c, &opt.oldExclude);
      break;
    case kIdOldOnly:
      ParseList(c, &opt.oldOnly);
      break;
    case kIdOldSkip:
      ParseList(c, &opt.oldSkip);
      break;
    case kIdLock:
      opt.lock = SetFlag(negated);
      break;
    case kIdTouch:
      opt.touch = SetFlag(negated);
      break;
    case kIdHlink:
      opt.hlink = SetFlag(negated);
      break;
    case kIdCdf:
      opt.cdf = SetFlag(negated);
      break;
    case kIdSize:
      ParseSize(c);
      break;
    case kIdEnhincr:
      if (const char* value = c.TakeValue()) {
        opt.enhincr = ToInt(value);
        if (opt.enhincr == 8) opt.enhincr = 2;
      }
      break;
    case kIdSesOwner:
      if (const char* value = c.TakeValue()) SetText(&opt.sessionOwner, value);
      c.SkipList();
      break;
    case kIdCaseSensitive:
    case kIdArchAttr:
    case kIdNtHlink:
    case kIdStoreDrim:
    case kIdShareInfo:
    case kIdNwUncompress:
    case kIdExpandSparse:
      break;  // accepted, no effect
    case kIdAsyncReaders:
    case kIdAsyncSectors:
    case kIdMaxReadSize:
      c.SkipAny();
      break;
    case kIdVss:
      opt.vss = 0;
      if (c.HasValue() &&
          (strcmp(c.argv[c.i + 1], "fallback") == 0 || strcmp(c.argv[c.i + 1], "no_fallback") == 0))
        ++c.i;
      if (negated) DBG_PLAIN(kTrace, "-no_vss is selected, turning off VSS & FALLBACK");
      break;
    case kIdSection:
      ParseSections(c);
      break;
    case kIdBlkSize:
      if (const char* value = c.TakeValue()) opt.blockSize = ToInt(value);
      break;
    case kIdBrowse:
      if (const char* value = c.TakeValue()) SetCleanText(&opt.browsePath, value);
      break;
    case kIdDbcheck:
      if (negated) opt.dbcheckOff = 1;
      break;
    default:
      ReportUnknown(c.argv[c.i]);  // a row without an effect of its own
      break;
  }
  return true;
}

// ---- Identification ------------------------------------------------------------------------

[[noreturn]] void QuickExit(int code) {
  DaQuickExit(*DaConIpcHandle(), maIpcBuffer, maIpcBuffer ? DACMN_IPC_BUFSIZE : 0, opt.con, code);
}

// The next field of a message copied into out (capacity `size`, cut to fit); "" when the
// message has no more fields.
void NextText(StrMsg* view, char* out, size_t size) {
  const char* const field = StrParseNextL(view);
  const size_t n = field ? strnlen(field, size - 1) : 0;
  if (n) memcpy(out, field, n);
  out[n] = '\0';
}

int NextInt(StrMsg* view) {
  const char* const field = StrParseNextL(view);
  int value = 0;
  if (field) StrAtoi(field, &value, nullptr);
  return value;
}

void AnswerProtocol(int h, StrMsg* view) {
  const int type = NextInt(view);
  const int version = NextInt(view);
  const int agent = NextInt(view);
  char subversion[kSubversionMax + 1];
  char progName[kProgNameMax + 1];
  NextText(view, subversion, sizeof subversion);
  NextText(view, progName, sizeof progName);
  const int flags = NextInt(view);
  DBG_PLAIN(kTrace,
            "Protocol info from: CON\n  Type: %d\n  Version: %d\n  Agent: %d\n  Subversion: %s\n"
            "  Progname: %s\n  Flags: %d",
            type, version, agent, subversion, progName, flags);

  StrMsg reply;
  StrMsgInitL(&reply);
  int rc = StrMsgStartExL(&reply, maIpcBuffer, maIpcBuffer ? DACMN_IPC_BUFSIZE : 0, MSG_PROTOCOL,
                          maIpcBuffer ? 1 : 0);
  if (rc == 0)
    rc = StrMsgFAppendL(&reply, "%d%d%d%s%s%d", int(DA_PROTOCOL_TYPE_AGENT),
                        int(DA_PROTOCOL_VERSION), int(DA_PROTOCOL_AGENT), DaBuildIdText(),
                        CmnGetProgname(), int(DA_PROTOCOL_FLAG_AGENT));
  if (rc == 0 && IpcSendStrMsgL(h, &reply) < 1) rc = -1;
  StrMsgFreeL(&reply);
  if (rc != 0) {
    ERH_FULL_REPORT_PACKED("AgentIdentificationLoop", ERH_LEVEL_MAJOR,
                           NlsPackMessage(kSetLib, kMsgProtocolSend));
    QuickExit(kQuickExitError);
  }
}

void ApplyOptionsMessage(StrMsg* view, const char* progName) {
  const uint32_t start = readOpts.count;
  ArgvAdd(&readOpts, progName);
  while (const char* field = StrParseNextL(view)) ArgvAdd(&readOpts, field);
  if (readOpts.count <= start) return;
  OptParseOptionsR(static_cast<int>(readOpts.count - start), readOpts.items + start);
}

}  // namespace

extern "C" {

BdaOptions opt;

void (*bdaOptReadRmHook)(const char* path) = nullptr;

const CliKeyword optTab[BDA_OPT_ROWS] = {
    {kIdMsgBegin, "msg_begin", kNeg},
    {kIdHelp, "help", 0},
    {kIdVersion, "ver[sion", 0},
    {kIdId, "id", 0},
    {kIdMa, "ma", 0},
    {kIdName, "name", 0},
    {kIdBmaName, "bmaname", 0},
    {kIdLevel, "level", 0},
    {kIdStart, "start", 0},
    {kIdSince, "since", 0},
    {kIdDebug, "debug", kNeg},
    {kIdAccess, "acc[ess", 0},
    {kIdPreview, "preview", kNeg},
    {kIdProfile, "prof[ile", kNeg},
    {kIdProtection, "prot[ection", 0},
    {kIdReport, "report", 0},
    {kIdPreExec, "pre[_exec", 0},
    {kIdPostExec, "post[_exec", 0},
    {kIdExec, "exec", kNeg},
    {kIdCompress, "compress", kNeg},
    {kIdEncode, "encode", kNeg},
    {kIdEncrypt, "encrypt", kNeg},
    {kIdOutput, "out[put", 0},
    {kIdLog, "log", kNeg},
    {kIdRead, "read", 0},
    {kIdReadRm, "readrm", 0},
    {kIdLoad, "load", 0},
    {kIdType, "type", 0},
    {kIdLport, "lport", 0},
    {kIdObjName, "objname", 0},
    {kIdAligned, "align[ed", kNeg},
    {kIdVariable, "var[iable", 0},
    {kIdInet, "inet", 0},
    {kIdMirror, "mirror", 0},
    {kIdVolume, "vol[ume", 0},
    {kIdTrees, "tree[s", 0},
    {kIdExclude, "ex[clude", 0},
    {kIdOnly, "only", 0},
    {kIdSkip, "skip", 0},
    {kIdLock, "lock", kNeg},
    {kIdTouch, "touch", kNeg},
    {kIdHlink, "hlink", kNeg},
    {kIdCdf, "cdf", kNeg},
    {kIdSize, "size", 0},
    {kIdEnhincr, "enhincr", 0},
    {kIdEnhincr, "enh_incr", 0},
    {kIdSesOwner, "ses_own[er", 0},
    {kIdOldTrees, "old_tree[s", 0},
    {kIdOldExclude, "old_ex[clude", 0},
    {kIdOldOnly, "old_only", 0},
    {kIdOldSkip, "old_skip", 0},
    {kIdCaseSensitive, "case[_sensitive", kNeg},
    {kIdRetry, "retry", 0},
    {kIdOnBusy, "on_busy", 0},
    {kIdArchAttr, "archattr", kNeg},
    {kIdNtHlink, "nthlink", kNeg},
    {kIdStoreDrim, "storedrim", kNeg},
    {kIdShareInfo, "share_info", kNeg},
    {kIdAsync, "async", kNeg},
    {kIdAsyncReaders, "async_readers", 0},
    {kIdAsyncSectors, "async_sectors", 0},
    {kIdMaxReadSize, "max_read[_size", 0},
    {kIdVss, "vss", kNeg},
    {kIdRetryOpen, "retry_open", 0},
    {kIdNwUncompress, "nwuncompress", kNeg},
    {kIdExpandSparse, "expand_sparse", kNeg},
    // "sections" as the usage text spells it is accepted as well as "section".
    {kIdSection, "sec[tions", 0},
    {kIdBlkSize, "blk[size", 0},
    {kIdSddf, "sddf", 0},
    {kIdBrowse, "browse", 0},
    {kIdDbcheck, "dbcheck", kNeg},
    {kIdQuarn, "quarn", 0},
    {kIdQuarnCon, "quarn_con", 0},
};

void OptInit(int argc, char** argv) {
  OptFreeAll();
  opt = BdaOptions{};

  const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  opt.con = tty < 0 ? 1 : 0;
  if (tty >= 0) close(tty);
  opt.type = 2;
  SetText(&opt.name, "");
  SetText(&opt.objName, "");
  opt.startTime = static_cast<int32_t>(time(nullptr));
  opt.access = 1;
  opt.enhincr = 0;
  opt.id = static_cast<int32_t>(getpid());
  opt.maPort = -1;
  SetText(&opt.debugSuffix, "");
  SetText(&opt.debugRanges, "");
  SetText(&opt.debugSelect, "");
  SetText(&opt.output, kDefaultOutput);
  opt.hlink = 1;
  opt.cdf = getenv("KZ2NOCDF") ? 0 : 1;
  opt.blockSize = 1024;
  SetText(&opt.sessionOwner, "");
  opt.vss = BDA_OPT_VSS_UNSET;
  for (ArgvVector* list : kLists) ArgvInit(list, BDA_OPT_LIST_SIZE);
  ArgvInit(&readOpts, BDA_OPT_READ_SIZE);
  IVecInit(&opt.mirrors, BDA_OPT_MIRROR_VALUES, 64, nullptr);

  progBase[0] = '\0';
  if (argc > 0 && argv && argv[0]) StrCopy(progBase, StrBasename(argv[0]), sizeof progBase - 1);

  if (argc < 2 || CliFindID(argc, argv, optTab, BDA_OPT_ROWS, kIdVersion, nullptr) >= 0) {
    OptPrintVersion();
    OptFreeAll();
    CmnExitProcess(0);
  }
  if (CliFindID(argc, argv, optTab, BDA_OPT_ROWS, kIdHelp, nullptr) >= 0) {
    OptPrintUsage();
    OptFreeAll();
    CmnExitProcess(0);
  }
  int at = CliFindID(argc, argv, optTab, BDA_OPT_ROWS, kIdDebug, nullptr);
  if (at >= 0) {
    Cursor c{argc, argv, at};
    char** const fields[] = {&opt.debugRanges, &opt.debugSuffix, &opt.debugSelect};
    for (char** field : fields) {
      const char* const value = c.TakeValue();
      if (!value) break;
      SetText(field, value);
    }
  }
  at = CliFindID(argc, argv, optTab, BDA_OPT_ROWS, kIdReport, nullptr);
  if (at >= 0) {
    Cursor c{argc, argv, at};
    if (const char* value = c.TakeValue()) opt.reportLevel = ToInt(value);
  }
  at = CliFindID(argc, argv, optTab, BDA_OPT_ROWS, kIdName, nullptr);
  if (at >= 0) {
    Cursor c{argc, argv, at};
    if (const char* value = c.TakeValue()) SetText(&opt.name, value);
  }
  at = CliFindID(argc, argv, optTab, BDA_OPT_ROWS, kIdVolume, nullptr);
  if (at >= 0) {
    Cursor c{argc, argv, at};
    if (const char* value = c.TakeValue()) SetText(&opt.volume, value);  // own copy
  }
}

void OptParseOptions(int argc, char** argv) {
  OptParseOptionsR(argc, argv);
  if (opt.msgBegin && *DaConIpcHandle() >= 0) AgentIdentificationLoop(argc, argv);
  OptPostParseOptions();
}

void OptParseOptionsR(int argc, char** argv) {
  if (argc < 1 || !argv) return;
  const char* const progName = StrOrEmpty(argv[0]);
  DBG_PLAIN(kTrace, "Agent %s has large files (64 bit) support.\n", progName);
  if (DBG_ON(kTrace))
    for (int k = 0; k < argc; ++k) DbgPlain(kTrace, "%d. %s \n", k, StrOrNullText(argv[k]));

  Cursor c{argc, argv, 0};
  for (c.i = 1; c.i < argc; ++c.i) {
    const char* const arg = argv[c.i];
    if (!arg || arg[0] != '-') {
      ReportUnknown(arg);
      continue;
    }
    int negated = 0;
    const int id = CliKwLookup(arg + 1, optTab, BDA_OPT_ROWS, &negated);
    if (id < 0 || id == kIdQuarn || id == kIdQuarnCon || id == kIdEncrypt) {
      ReportUnknown(arg);
      continue;
    }
    if (!Apply(c, id, negated, progName)) return;
  }
}

void OptPostParseOptions(void) {
  if (!opt.volume) SetText(&opt.volume, kRootVolume);
  EnvReadInt("KZ2LOGENABLED", &opt.log);
  EnvReadInt("KZ2SIMULATEDATA", &opt.simulateData);
  EnvReadInt("KZ2SIMULATEDFILESIZE", &opt.simulatedFileSize);
  EnvReadInt("KZ2ENCODE", &opt.encode);
  EnvReadInt("KZ2SKIPDIRECTORY", &opt.skipDirectory);
  if (opt.enhincr == 0) {
    EnvReadInt("KZ2ENHINCR", &opt.enhincr);
    if (opt.enhincr == -2)
      opt.enhincr = 0;
    else if (opt.enhincr == 0)
      opt.enhincr = -1;
  }
  if (opt.enhincr != -1) {
    opt.enhincrFlags = (opt.enhincr >> 8) & 0xFFFFF;
    if (opt.enhincr >= 0) {
      EnvReadInt("KZ2ENHINCRFLAGS", &opt.enhincrFlags);
      EnvReadInt("KZ2ENHINCRLOG", &opt.enhincrLog);
    }
  }
  if ((opt.enhincrFlags & 0x1000) && opt.level == 2) opt.level = 3;
  if ((opt.enhincrFlags & 0x2000) && opt.level == 3) opt.level = 4;
}

void OptFreeAll(void) {
  for (char** text : kTexts) FreeText(text);
  for (ArgvVector* list : kLists) ArgvFree(list);
  ArgvFree(&readOpts);
  IVecFree(&opt.mirrors);
}

void OptPrintUsage(void) {
  static const char* const kLines[] = {
      "Options:",
      "\t-help\t\t\t\tprint out option description",
      "\t-ver[sion\t\t\tprint out module build version",
      "",
      "\t-name <name>\t\t\tbackup object name",
      "",
      "\t-vol[ume <pathname>\t\tfilesystem mountpoint",
      "\t-trees {<pathname>}\t\ttraversal starting point(s)",
      "\t-exclude {<pathname>}\t\texclude from traversal",
      "\t-only {<pattern>}\t\tinclusive pattern match",
      "\t-skip {<pattern>}\t\texclusive pattern match",
      "",
      "\t-sec[tions {<pathname>}\t\tsection device files",
      "",
      "\t-size <lower> <upper>\t\tfile size range",
      "\t-since <time_t>\t\t\tincremental backup start time",
      "\t-[no_]lock\t\t\tforce shared locking during backup",
      "\t-[no_]touch\t\t\tdon't reset files' time attributes",
      "\t-[no_]hlink\t\t\tscan filesystem for hardlinks",
      "\t-[no_]preview\t\t\tno physical backup, just fake",
      "\t-[no_]profile\t\t\treport profiling statistics",
      "\t-[no_]encode\t\t\tenable data encoding",
      "\t-[no_]encrypt\t\t\tenable advanced Data Encryption",
      "\t-[no_]compress\t\t\tenable data compression",
      "",
      "\t-ma <host> <port>\t\tbackup server listen address",
      "\t-report <level>\t\t\treport messages of level and above",
      "\t-debug <range> <suffix>\t\tenable debugging of given range",
      "\t-read <pathname>\t\tmerge options from given file",
      "\t-var[iable <name=value>\t\tuser defined options",
  };
  std::string text;
  for (const char* line : kLines) (text += line) += '\n';
  ConPrint(text.c_str());
}

void OptPrintVersion(void) {
  if (progBase[0]) CmnSetProgname(progBase);
  char version[256];
  MakeVersionString(sizeof version, version);
  const std::string text = std::string(version) + "\n";
  ConPrint(text.c_str());
}

void AgentIdentificationLoop(int argc, char** argv) {
  static const char kFn[] = "AgentIdentificationLoop";
  DBG_FCN_IN(kFn, kTrace, "argc=%d", argc);
  const char* const progName = argc > 0 && argv && argv[0] ? argv[0] : "";
  const int h = *DaConIpcHandle();
  StrMsg msg;
  StrMsgInitL(&msg);
  for (;;) {
    const int n = IpcReceiveStrMsgExL(h, &msg, DaIdentificationTimeout());
    if (n < 1) {
      DBG_PLAIN(kTrace, "[%s] IPC error while waiting on MSG_BEGIN.", kFn);
      StrMsgFreeL(&msg);
      ERH_FULL_REPORT_PACKED(kFn, ERH_LEVEL_MAJOR, NlsPackMessage(kSetLib, kMsgBeginIpcError));
      QuickExit(kQuickExitError);
    }
    StrMsg view;
    StrMsgInitL(&view);
    const int number = StrParseStartNL(&view, StrMsgGetBufL(&msg), static_cast<size_t>(n));
    if (number == MSG_PROTOCOL) {
      AnswerProtocol(h, &view);
    } else if (number == MSG_OPTIONS) {
      ApplyOptionsMessage(&view, progName);
    } else if (number == MSG_BEGIN) {
      StrMsgFreeL(&view);
      break;
    } else {
      StrMsgFreeL(&view);
      StrMsgFreeL(&msg);
      if (number == MSG_ABORT || number == MSG_STOP) {
        const bool abort = number == MSG_ABORT;
        DBG_PLAIN(kTrace, "[%s] %s received while waiting on MSG_BEGIN.", kFn,
                  abort ? "MSG_ABORT" : "MSG_STOP");
        ERH_FULL_REPORT_PACKED(kFn, ERH_LEVEL_WARNING,
                               abort ? NlsPackMessage(kSetLib, kMsgBeginAbort)
                                     : NlsPackMessage(kSetLib, kMsgBeginStop));
        QuickExit(0);
      }
      DBG_PLAIN(kTrace, "[%s] Invalid/Unsupported message %d received while waiting on MSG_BEGIN.",
                kFn, number);
      ERH_FULL_REPORT_PACKED(kFn, ERH_LEVEL_MAJOR,
                             NlsPackMessage(kSetLib, kMsgBeginUnexpected, number));
      QuickExit(kQuickExitError);
    }
    StrMsgFreeL(&view);
  }
  StrMsgFreeL(&msg);
  DBG_FCN_OUT(kFn, kTrace, "%s", "MSG_BEGIN");
}

void DaQuickExit(int handle, char* buffer, int size, int con, int code) {
  static const char kFn[] = "DaQuickExit";
  if (con) {
    StrMsg msg;
    StrMsgInitL(&msg);
    const bool external = buffer && size > 0;
    int rc =
        StrMsgStartExL(&msg, external ? buffer : nullptr, external ? static_cast<size_t>(size) : 0,
                       code != 0 ? MSG_ABORT : MSG_STOP, external ? 1 : 0);
    if (rc == 0 && code != 0) rc = StrMsgFAppendL(&msg, "%d", code);
    if (rc != 0 || IpcSendStrMsgL(handle, &msg) < 1) {
      DBG_PLAIN(kTrace, "[%s] IpcSendData failed, err=%d", kFn, ErhErrno());
      ERH_CLEAR();
    }
    StrMsgFreeL(&msg);
    if (IpcShutdownAndCloseConnection(handle) != 0) {
      DBG_PLAIN(kTrace, "[%s] IpcShutdownAndCloseConnection failed, err=%d", kFn, ErhErrno());
      ERH_CLEAR();
    }
  }
  OptFreeAll();
  if (IpcIsInitialized()) IpcExit();
  CmnExit();
  CmnExitProcess(0);
}

}  // extern "C"
