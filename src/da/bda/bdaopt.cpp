// Backup options (see bdaopt.h): the record `opt`, the keyword table `optTab` and the option
// rows made from BDA_OPTIONS with the handlers they name, the parsers over the command line,
// option files (-read, -readrm) and the session manager's options message (identification
// loop, shared with the restore side in da/dacmn/daopt), and the environment overrides
// applied afterwards. Called by the main programs of volbackup, rawsave and dirbrowse.
// Rules: every text stored in `opt` is a heap copy (never a pointer into argv or into a
// received message); readOpts keeps the words of option files and options messages for the
// life of the process, and a parse runs over a copy of its items.
#include "da/bda/bdaopt.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cmn/cat/msgids.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/daopt.h"
#include "da/dacmn/reconnect.h"
#include "ipc/ipc.h"

CMN_SOURCE_ID("da/bda/bdaopt.cpp");

namespace {

constexpr int kTrace = 20;

// Keyword ids: kIdName of every row.
enum : int { BDA_OPTIONS(DA_OPT_ID) };

constexpr int kExitParser = 4;
constexpr char kDefaultOutput[] = "/dev/null";
constexpr char kRootVolume[] = "/";
constexpr char kSameDevice[] = " ";  // a section whose device is the section name itself

// Words of option files and options messages (program name first at every level).
ArgvVector readOpts;

// ---- Texts of the record -----------------------------------------------------------------

void FreeText(char** field) { DaOptFreeText(field); }
void SetText(char** field, const char* value) { DaOptSetText(field, value); }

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

void ReportUnknown(const char* argument) {
  ERH_REPORT_MSG("OptParseOptionsR", ERH_LEVEL_WARNING, kMsgBdaUnknownOption, StrOrEmpty(argument));
}

void ReportBadValue(const char* option) {
  ERH_REPORT_MSG("OptParseOptionsR", ERH_LEVEL_WARNING, kMsgLibBadOptionValue, option);
}

// The parser's own ends (-encode with an argument, unreadable -readrm file): nothing is
// sent to the session manager.
[[noreturn]] void ParserExit(int code) {
  OptFreeAll();
  if (IpcIsInitialized()) IpcExit();
  CmnExit();
  CmnExitProcess(code);
}

// An option that takes a value and has none: the command line is not what its writer
// meant (a forgotten -output would back up into /dev/null), so the agent ends before it
// has read or written anything.
[[noreturn]] void MissingValue(const char* option) {
  const std::string what = std::string(StrOrEmpty(option)) + " without its value";
  ERH_FULL_REPORT_PACKED("OptParseOptionsR", ERH_LEVEL_CRITICAL,
                         NlsPackId(kMsgDaUnknownOption, what.c_str()));
  if (bdaOptEndHook) bdaOptEndHook(what.c_str(), kExitParser);
  DaOptFailExit(*DaConIpcHandle(), maIpcBuffer, maIpcBuffer ? DACMN_IPC_BUFSIZE : 0, opt.con,
                kExitParser, OptFreeAll);
}

// ---- The argument cursor -----------------------------------------------------------------

using Cursor = DaOptCursor;
using Row = DaOptRow;

int32_t ToInt(const char* text) { return DaOptToInt(text); }
int32_t ToTime(const char* text) { return ToInt(text); }

// A list argument into `list`: one or more entries up to the next argument that begins
// with '-', each cleaned as a path name; "<file" or "<" and a file argument add the file's
// words.
void AddList(Cursor& c, ArgvVector* list) {
  if (!c.HasValue()) c.Missing();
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

// A list option: into the row's list.
void ParseList(Cursor& c, const Row& row, int) { AddList(c, row.effect.list); }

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

void ParseSize(Cursor& c, const Row&, int) {
  c.NeedValues(2);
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

void ParseVolume(Cursor& c, const Row&, int) {
  const char* const value = c.NeedValue();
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

void ParseSections(Cursor& c, const Row&, int) {
  const uint32_t first = opt.sections.count;
  AddList(c, &opt.sections);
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

void ParseVariable(Cursor& c, const Row&, int) {
  if (!c.NeedValues(2)) {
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

// -readrm: a file read ends the current level.
void ParseReadRm(Cursor& c, const Row&, int) {
  const char* const path = c.NeedValue();
  if (readOpts.count > 0) {
    c.SkipList();
    return;
  }
  if (!path) return;
  ReadFailure why;
  char* const contents = ReadAndRemove(path, &why);
  if (!contents) {
    const char* const text =
        why.notRegular ? "not a regular file" : ErhSysErrnoToText(why.sysErrno);
    ERH_REPORT_MSG("OptParseOptionsR", ERH_LEVEL_MAJOR, kMsgLibOptionFile, path, text);
    ParserExit(kExitParser);
  }
  ArgvAdd(&readOpts, StrOrEmpty(c.argv[0]));
  ArgvReadFromBuffer(&readOpts, contents);
  SAFE_FREE(contents);
  DaOptParseWords(&readOpts, 0, OptParseOptionsR);
  c.EndLevel();
}

void ParseRead(Cursor& c, const Row&, int) {
  const char* const path = c.NeedValue();
  if (readOpts.count > 0) {
    c.SkipList();
    return;
  }
  if (!path) return;
  ArgvAdd(&readOpts, StrOrEmpty(c.argv[0]));
  ArgvRead(&readOpts, path);
  DaOptParseWords(&readOpts, 0, OptParseOptionsR);
}

int SetFlag(int negated) { return negated ? 0 : 1; }

void ParseId(Cursor& c, const Row& row, int) {
  DaOptApply(c, row, DaOptIntLast(&opt.id), 0);
  DaSetReconnectID(opt.id);
}

void ParseMa(Cursor& c, const Row&, int) {
  if (c.NeedValues(2)) {
    SetText(&opt.maHost, c.TakeValue());
    opt.maPort = ToInt(c.TakeValue());
  }
}

void ParseSince(Cursor& c, const Row&, int) {
  if (const char* value = c.NeedValue()) {
    opt.since = ToTime(value);
    opt.sinceAsGiven = opt.since;
    if (const char* second = c.TakeValue()) opt.sinceSecond = ToTime(second);
  }
}

// Up to two values, each optional: the first into *first, the second into *second.
void TakePair(Cursor& c, int32_t* first, int32_t* second) {
  if (const char* value = c.TakeValue()) {
    *first = ToInt(value);
    if (const char* next = c.TakeValue()) *second = ToInt(next);
  }
}

void ParseAccess(Cursor& c, const Row&, int) { TakePair(c, &opt.access, &opt.accessSecond); }

void ParseProtection(Cursor& c, const Row&, int) {
  TakePair(c, &opt.protection, &opt.protectionSecond);
}

void ParsePreview(Cursor&, const Row&, int negated) {
  opt.preview = SetFlag(negated);
  opt.profile = opt.preview;
}

void ParseEncode(Cursor& c, const Row&, int negated) {
  opt.encode = SetFlag(negated);
  if (c.HasValue()) {
    ERH_REPORT_MSG("OptParseOptionsR", ERH_LEVEL_WARNING, kMsgBdaEncodeArgument, c.argv[c.i + 1]);
    ParserExit(kExitParser);
  }
}

void ParseLoad(Cursor& c, const Row&, int) {
  if (const char* value = c.NeedValue()) opt.load = atof(value);
}

void ParseLport(Cursor& c, const Row&, int) {
  if (c.NeedValues(2)) {
    DaSetReconnectHost(c.argv[c.i + 1]);
    DaSetReconnectPort(ToInt(c.argv[c.i + 2]));
    c.i += 2;
  } else {
    ReportUnknown("lport");
  }
}

void ParseAligned(Cursor& c, const Row&, int negated) {
  opt.aligned = SetFlag(negated);
  if (const char* value = c.TakeValue()) opt.aligned = ToInt(value);
  c.SkipList();
}

void ParseMirror(Cursor& c, const Row&, int) {
  if (!c.NeedValues(BDA_OPT_MIRROR_VALUES)) {
    ReportBadValue("-mirror");
    c.SkipList();
    return;
  }
  for (int k = 0; k < BDA_OPT_MIRROR_VALUES; ++k) IVecAddStr(&opt.mirrors, c.TakeValue());
}

void ParseTrees(Cursor& c, const Row&, int) {
  if (opt.fakeVolume && opt.volume && strchr(opt.volume, '=')) {
    ReportUnknown(c.argv[c.i]);  // the list is parsed as ordinary arguments
    return;
  }
  AddList(c, &opt.trees);
}

void ParseEnhincr(Cursor& c, const Row&, int) {
  if (const char* value = c.TakeValue()) {
    opt.enhincr = ToInt(value);
    if (opt.enhincr == 8) opt.enhincr = 2;
  }
}

void ParseSesOwner(Cursor& c, const Row&, int) {
  if (const char* value = c.NeedValue()) SetText(&opt.sessionOwner, value);
  c.SkipList();
}

void ParseVss(Cursor& c, const Row&, int negated) {
  opt.vss = 0;
  if (c.HasValue() &&
      (strcmp(c.argv[c.i + 1], "fallback") == 0 || strcmp(c.argv[c.i + 1], "no_fallback") == 0))
    ++c.i;
  if (negated) DBG_PLAIN(kTrace, "-no_vss is selected, turning off VSS & FALLBACK");
}

constexpr Row kRows[] = {BDA_OPTIONS(DA_OPT_ROW)};
static_assert(DaOptRowsAgree(kRows, BDA_OPT_ROWS),
              "two rows share a keyword, or share an id with different effects");

}  // namespace

extern "C" {

BdaOptions opt;

void (*bdaOptReadRmHook)(const char* path) = nullptr;
void (*bdaOptEndHook)(const char* why, int code) = nullptr;

const CliKeyword optTab[BDA_OPT_ROWS] = {BDA_OPTIONS(DA_OPT_KEYWORD)};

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

  DaOptSetProgBase(argc, argv);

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
  // -debug, -report and -name, in the order of DaOptEarly.
  const DaOptEarly early = {optTab,           BDA_OPT_ROWS,     kIdDebug,  &opt.debugRanges,
                            &opt.debugSuffix, &opt.debugSelect, kIdReport, &opt.reportLevel,
                            kIdName,          &opt.name};
  DaOptTakeEarly(argc, argv, &early);
  const int at = CliFindID(argc, argv, optTab, BDA_OPT_ROWS, kIdVolume, nullptr);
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
  DBG_PLAIN(kTrace, "Agent %s has large files (64 bit) support.\n", StrOrEmpty(argv[0]));
  DaOptParseLevel(argc, argv, {optTab, kRows, BDA_OPT_ROWS, MissingValue, ReportUnknown});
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

void OptPrintUsage(void) { DaOptPrintUsage(kRows, BDA_OPT_ROWS); }

void OptPrintVersion(void) { DaOptPrintVersion(); }

void AgentIdentificationLoop(int argc, char** argv) {
  static const char kFn[] = "AgentIdentificationLoop";
  DBG_FCN_IN(kFn, kTrace, "argc=%d", argc);
  const char* const progName = argc > 0 && argv && argv[0] ? argv[0] : "";
  // Handle, buffer, con, function, program name, words, parser, OptFreeAll.
  const DaOptIdentification id = {*DaConIpcHandle(), maIpcBuffer, opt.con,          kFn,
                                  progName,          &readOpts,   OptParseOptionsR, OptFreeAll};
  DaOptIdentificationLoop(&id);
  DBG_FCN_OUT(kFn, kTrace, "%s", "MSG_BEGIN");
}

void DaQuickExit(int handle, char* buffer, int size, int con, int code) {
  DaOptQuickExit(handle, buffer, size, con, code, OptFreeAll);
}

}  // extern "C"
