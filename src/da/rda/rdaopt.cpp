// Restore options (see rdaopt.h): the record `opt` of the volume and raw restore agents with
// its tree, section and file lists, the keyword table `optTab` and the option rows made from
// RDA_OPTIONS with the handlers they name, the parser over the command line, the first -read
// option file and the session manager's option messages, the identification exchange before
// a restore begins (shared with the backup side in da/dacmn/daopt), and the usage and
// version texts. Called by the restore main programs; selection and the switch read the
// record afterwards.
// Rules: every text in `opt` is a heap copy (never a pointer into argv or a message); the
// tree paths that decide where objects go (-trees, -into, -as, -exclude) hold no "." or
// ".." component, and -into / -as are absolute; nothing adds to readOpts while a parse runs
// over its item array (a parse runs over a copy of the item pointers).
#include "da/rda/rdaopt.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "cmn/cat/msgids.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/daopt.h"
#include "da/rda/volrestore.h"
#include "ipc/ipc.h"

CMN_SOURCE_ID("da/rda/rdaopt.cpp");

namespace {

constexpr int kTrace = 20;

// Keyword ids: kIdName of every row.
enum : int { RDA_OPTIONS(DA_OPT_ID) };

constexpr int kExitOptions = 4;
constexpr int kPortMax = 65535;
constexpr char kRootTree[] = "/";
constexpr char kUnnamed[] = "(unnamed)";

// The first -read of the process has been taken; later ones only skip their argument.
bool readDone = false;
// The current tree group: trees [groupStart, groupEnd) of opt.trees, opened by -trees;
// groupStart -1 while none is open.
int groupStart = -1;
int groupEnd = -1;

// ---- Texts ---------------------------------------------------------------------------------

void FreeText(char** field) { DaOptFreeText(field); }
void SetText(char** field, const char* value) { DaOptSetText(field, value); }

// The text cleaned as a path name (runs of "/" made one, a final "/" dropped).
std::string Cleaned(const char* value) {
  const char* const clean = StrCleanPathnameEx(value ? value : "", 0);
  return clean ? std::string(clean) : std::string();
}

char** const kTexts[] = {&opt.name,        &opt.volume,      &opt.sessionId, &opt.resume,
                         &opt.maHost,      &opt.preExec,     &opt.postExec,  &opt.debugSuffix,
                         &opt.debugRanges, &opt.debugSelect, &opt.input};

// ---- Reports and ends ----------------------------------------------------------------------

// An option error: reported at critical level, and the agent ends with 4.
[[noreturn]] void Fatal(const char* packed) {
  ERH_FULL_REPORT_PACKED("OptParseOptionsR", ERH_LEVEL_CRITICAL, packed);
  RdaExit(kExitOptions);
}

[[noreturn]] void FatalUnknown(const char* argument) {
  Fatal(NlsPackId(kMsgDaUnknownOption, StrOrEmpty(argument)));
}

void ReportBadValue(const char* option) {
  ERH_REPORT_MSG("OptParseOptionsR", ERH_LEVEL_WARNING, kMsgLibBadOptionValue, option);
}

// An option that takes a value and has none: the command line is not what its writer
// meant (a forgotten -into would restore over the originals), so the agent ends before it
// has read or written anything.
[[noreturn]] void MissingValue(const char* option) {
  const std::string what = std::string(StrOrEmpty(option)) + " without its value";
  Fatal(NlsPackId(kMsgDaUnknownOption, what.c_str()));
}

// ---- The argument cursor -------------------------------------------------------------------

using Cursor = DaOptCursor;
using Row = DaOptRow;

// A whole decimal number in [low, high]; false for anything else.
bool ToIntIn(const char* text, long long low, long long high, int32_t* out) {
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < low || value > high) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// A whole decimal count of 1 or more; one beyond the 32-bit range is held at the largest.
bool ToCount(const char* text, int32_t* out) {
  char* end = nullptr;
  errno = 0;
  const long long value = strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value < 1) return false;
  *out = static_cast<int32_t>(std::min<long long>(value, INT32_MAX));
  return true;
}

// True when some argument of the level that begins with '-' looks up to `id` in the
// given form (negated 0 or 1).
bool Appears(const Cursor& c, int id, int negated) {
  for (int k = 1; k < c.argc; ++k) {
    const char* const arg = c.argv[k];
    if (!arg || arg[0] != '-') continue;
    int neg = 0;
    if (CliKwLookup(arg + 1, optTab, RDA_OPT_ROWS, &neg) == id && neg == negated) return true;
  }
  return false;
}

// ---- Path checks ---------------------------------------------------------------------------

// True when a component of the path is "." or "..".
bool HasDotComponent(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

// The cleaned form of a path given with `option`. A path that decides where objects are
// selected or written may not step through "." or ".."; -into and -as must name an
// absolute directory. Either fault ends the agent.
// Reported as a refused argument (80/1) that names the path, the option and the fault.
[[noreturn]] void RefusePath(const char* option, const char* value, const char* fault) {
  const std::string why = std::string(value) + " given with " + option + " " + fault;
  Fatal(NlsPackId(kMsgDaUnknownOption, why.c_str()));
}

std::string RestorePath(const char* option, const char* value, bool absolute) {
  std::string path = Cleaned(value);
  if (HasDotComponent(path))
    RefusePath(option, value, "holds a \".\" or \"..\" component and is refused");
  if (absolute && path.rfind('/', 0) != 0)
    RefusePath(option, value, "is not an absolute path name and is refused");
  return path;
}

// ---- Trees ---------------------------------------------------------------------------------

int GroupSize() { return groupStart >= 0 ? groupEnd - groupStart : 0; }

// Opens the group of the tree "/" when no group holding a tree is open.
void EnsureGroup() {
  if (GroupSize() > 0) return;
  TreeAdd(&opt.trees, kRootTree);
  groupEnd = opt.trees.count;
  groupStart = groupEnd - 1;
}

RdaTreeEntry* GroupTree(int k) { return opt.trees.entries[groupStart + k]; }

void ParseTrees(Cursor& c, const Row&, int) {
  if (!c.HasValue()) c.Missing();
  groupStart = opt.trees.count;
  groupEnd = groupStart;
  while (const char* value = c.TakeValue()) {
    if (value[0] == '<') FatalUnknown(value);
    TreeAdd(&opt.trees, RestorePath("-trees", value, false).c_str());
    groupEnd = opt.trees.count;
  }
}

// -exclude, -only, -skip: every entry goes to the vector of every tree of the group.
void ParsePatterns(Cursor& c, const Row& row, int) {
  const int id = row.id;
  if (!c.HasValue()) c.Missing();
  EnsureGroup();
  while (const char* value = c.TakeValue()) {
    if (value[0] == '<') FatalUnknown(value);
    const std::string entry =
        id == kIdExclude ? RestorePath("-exclude", value, false) : Cleaned(value);
    for (int k = 0; k < GroupSize(); ++k) {
      RdaTreeEntry* const tree = GroupTree(k);
      Avec* const list = id == kIdExclude ? &tree->exclude
                         : id == kIdOnly  ? &tree->only
                                          : &tree->skip;
      AvecAdd(list, entry.c_str());
    }
  }
}

void ParseInto(Cursor& c, const Row&, int) {
  const char* const value = c.NeedAny();
  EnsureGroup();
  if (!value) return;
  const std::string path = RestorePath("-into", value, true);
  for (int k = 0; k < GroupSize(); ++k) {
    RdaTreeEntry* const tree = GroupTree(k);
    if (tree->as) ERH_REPORT_MSG("OptParseOptionsR", ERH_LEVEL_WARNING, kMsgDaIntoAndAs, tree->as);
    SetText(&tree->into, path.c_str());
  }
}

// The group's last tree for -as and -readno; a group of several trees ends the agent.
RdaTreeEntry* SingleTree(const char* value) {
  EnsureGroup();
  if (GroupSize() > 1) Fatal(NlsPackId(kMsgDaOneTreeOnly, value));
  return GroupTree(GroupSize() - 1);
}

void ParseAs(Cursor& c, const Row&, int) {
  if (rdaOptRawRestore) {
    // The raw restore: the real device of the last section. The device is overwritten, so
    // an -as that names no device, names it before any section or names a second device
    // for one section ends the agent before anything is written.
    const char* const device = c.NeedValue();
    if (!device || !*device) FatalUnknown("-as");
    const std::string shown = std::string("-as ") + device;
    if (opt.sections.count < 1) FatalUnknown(shown.c_str());
    RdaNameEntry* const section = opt.sections.entries[opt.sections.count - 1];
    if (section->newName) FatalUnknown(shown.c_str());
    SetText(&section->newName, Cleaned(device).c_str());
    return;
  }
  const char* const value = c.NeedAny();
  EnsureGroup();
  if (!value) return;
  const std::string path = RestorePath("-as", value, true);
  RdaTreeEntry* const tree = SingleTree(value);
  if (tree->into)
    ERH_REPORT_MSG("OptParseOptionsR", ERH_LEVEL_WARNING, kMsgDaIntoAndAs, tree->into);
  SetText(&tree->as, path.c_str());
}

// -readno: how many instances of the tree's top directory are restored (1 or more).
void ParseReadNo(Cursor& c, const Row&, int) {
  const char* const value = c.NeedAny();
  EnsureGroup();
  if (!value) return;
  RdaTreeEntry* const tree = SingleTree(value);
  int32_t count = 0;
  if (!ToCount(value, &count)) {
    ReportBadValue("-readno");
    return;
  }
  tree->pending = count;
}

// ---- Sections, files, variables ------------------------------------------------------------

void ParseSections(Cursor& c, const Row&, int) {
  if (!c.HasValue()) c.Missing();
  while (const char* value = c.TakeValue()) {
    if (value[0] == '<') FatalUnknown(value);
    // "new=old" restores the section old under the name new.
    const char* const eq = strchr(value, '=');
    if (!eq) {
      SectAdd(&opt.sections, Cleaned(value).c_str());
      continue;
    }
    const std::string newName = Cleaned(std::string(value, eq).c_str());
    RdaNameEntry* const entry = SectAdd(&opt.sections, Cleaned(eq + 1).c_str());
    SetText(&entry->newName, newName.c_str());
  }
}

void ParseFiles(Cursor& c, const Row&, int) {
  if (!c.HasValue()) c.Missing();
  while (const char* value = c.TakeValue()) {
    if (strlen(value) > RDA_OPT_FILE_MAX) {
      ERH_REPORT_MSG("OptParseOptionsR", ERH_LEVEL_WARNING, kMsgDaFileTooLong, value);
      continue;
    }
    if (value[0] == '<') FatalUnknown(value);
    FileAdd(&opt.files, Cleaned(value).c_str());
  }
}

void ParseAsFile(Cursor& c, const Row&, int) {
  const char* const value = c.NeedAny();
  if (!value) return;
  if (opt.files.count < 1) {
    ERH_REPORT_MSG("OptParseOptionsR", ERH_LEVEL_WARNING, kMsgDaAsFileAlone, value);
    return;
  }
  if (strlen(value) > RDA_OPT_FILE_MAX) {
    ERH_REPORT_MSG("OptParseOptionsR", ERH_LEVEL_WARNING, kMsgDaFileTooLong, value);
    return;
  }
  SetText(&opt.files.entries[opt.files.count - 1]->newName, Cleaned(value).c_str());
}

// -variables name value: "name=value", the name cut at 2,046 characters and the whole
// held to the joining buffer of 2,047 bytes.
void ParseVariable(Cursor& c, const Row&, int) {
  const char* const name = c.NeedValue();
  if (!name) return;
  const char* const value = c.NeedAny();
  if (!value) {
    ReportBadValue("-variables");
    return;
  }
  std::string text(name, strnlen(name, RDA_OPT_VAR_BUFFER - 1));
  (text += '=') += value;
  if (text.size() > RDA_OPT_VAR_BUFFER - 1) {
    DBG_PLAIN(kTrace, "OptParseOptionsR: -variables %s cut to %d characters\n", text.c_str(),
              RDA_OPT_VAR_BUFFER - 1);
    text.resize(RDA_OPT_VAR_BUFFER - 1);
  }
  ArgvAdd(&opt.variables, text.c_str());
}

// ---- Option files --------------------------------------------------------------------------

[[noreturn]] void RefuseOptionFile(const char* path, const char* why) {
  Fatal(NlsPackId(kMsgLibOptionFile, path, why));
}

// The words of an option file into readOpts. A missing or unreadable file is reported
// (12/1033, level 0) and adds nothing. The file decides what is restored where and which
// commands run, so it must be the regular file its name gives: a symbolic link or any other
// kind of file is refused and ends the agent. It is read through the descriptor that was
// checked, so that no other file can take its place between the check and the read.
void ReadOptionFile(const char* path) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode))
      RefuseOptionFile(
          path, S_ISLNK(st.st_mode) ? "a symbolic link is not accepted" : "not a regular file");
    ERH_REPORT_MSG("OptParseOptionsR", ERH_LEVEL_WARNING, kMsgLibOptionFile, path,
                   ErhSysErrnoToText(err));
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    RefuseOptionFile(path, "not a regular file");
  }
  // The word reader opens by name: give it the checked descriptor's own name.
  char fdPath[64];
  snprintf(fdPath, sizeof fdPath, "/proc/self/fd/%d", fd);
  struct stat viaProc;
  if (stat(fdPath, &viaProc) == 0 && viaProc.st_dev == st.st_dev && viaProc.st_ino == st.st_ino) {
    ArgvRead(&readOpts, fdPath);
  } else {
    // No /proc: read by name once more, only while the name still leads to that file.
    struct stat now;
    if (lstat(path, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
      close(fd);
      RefuseOptionFile(path, "the file was replaced while it was opened");
    }
    ArgvRead(&readOpts, path);
  }
  close(fd);
}

// One level of collected option words (a -read file, an options message).
void ParseLevel(int argc, char** argv) { OptParseOptionsR(argc, argv); }

void ParseRead(Cursor& c, const Row&, int) {
  const char* const path = c.NeedAny();
  if (!path) return;
  if (readDone) {
    DBG_PLAIN(kTrace, "OptParseOptionsR: -read %s skipped: an option file was read already\n",
              path);
    return;
  }
  readDone = true;
  const uint32_t start = readOpts.count;
  ArgvAdd(&readOpts, StrOrEmpty(c.argv[0]));
  ReadOptionFile(path);
  // The words stay in readOpts, whose item array may move when an option message adds to
  // it later: the parse runs over a copy of the item pointers.
  DaOptParseWords(&readOpts, start, ParseLevel);
}

// ---- One keyword ---------------------------------------------------------------------------

int Flag(int negated) { return negated ? 0 : 1; }

void ParseMa(Cursor& c, const Row&, int) {
  c.NeedValues(2);
  if (const char* host = c.TakeValue()) {
    SetText(&opt.maHost, host);
    if (const char* port = c.TakeValue()) {
      int32_t value = -1;
      if (ToIntIn(port, 1, kPortMax, &value))
        opt.maPort = value;
      else
        ReportBadValue("-ma");
    }
  }
}

void ParsePreview(Cursor&, const Row&, int negated) {
  if (!opt.verify) opt.preview = Flag(negated);
}

void ParseVerify(Cursor&, const Row&, int) {
  opt.preview = 1;
  opt.verify = 1;
  if (rdaOptRawRestore)
    SectAdd(&opt.sections, "");
  else
    TreeAdd(&opt.trees, kRootTree);  // outside the current group
}

void ParseLoad(Cursor& c, const Row&, int) {
  if (const char* value = c.NeedValue()) {
    const double load = strtod(value, nullptr);
    if (std::isfinite(load))
      opt.load = load;
    else
      ReportBadValue("-load");
  }
}

void ParseFull(Cursor& c, const Row&, int) {
  opt.full = 1;
  if (!Appears(c, kIdMergeNew, 0) && !Appears(c, kIdOverwrite, 1))
    opt.overwriteMode = RDA_OVERWRITE_ALL;
}

void ParseMerge(Cursor&, const Row&, int) {
  opt.overwriteMode = RDA_OVERWRITE_MERGE;
  opt.mergeEqual = 1;
}

void ParseMergeNew(Cursor&, const Row&, int) {
  opt.overwriteMode = RDA_OVERWRITE_MERGE;
  if (getenv("KZ2OLDMERGE")) {
    int old = 0;
    EnvReadInt("KZ2OLDMERGE", &old);
    opt.overwriteMode = old >= 1 ? RDA_OVERWRITE_OLD_MERGE : RDA_OVERWRITE_MERGE;
  }
}

constexpr Row kRows[] = {RDA_OPTIONS(DA_OPT_ROW)};
static_assert(DaOptRowsAgree(kRows, RDA_OPT_ROWS),
              "two rows share a keyword, or share an id with different effects");

// ---- Identification ------------------------------------------------------------------------

void IdentificationLoop(const char* progName) {
  static const char kFn[] = "OptParseOptions";
  DBG_FCN_IN(kFn, kTrace, "handle=%d", RsmIpcHandle);
  // Handle, buffer, con, function, program name, words, parser, OptFreeAll.
  const DaOptIdentification id = {RsmIpcHandle, RsmIpcBuffer, opt.conMode, kFn,
                                  progName,     &readOpts,    ParseLevel,  OptFreeAll};
  DaOptIdentificationLoop(&id);
  DBG_FCN_OUT(kFn, kTrace, "%s", "MSG_BEGIN");
}

// ---- Lists ---------------------------------------------------------------------------------

// Room for one more entry pointer: a full (or never set up) array grows by 10.
template <class List>
void Reserve(List* list) {
  if (list->entries && list->count < list->capacity) return;
  const int32_t capacity = std::max(list->count, list->capacity) + RDA_OPT_LIST_GROW;
  list->entries = static_cast<decltype(list->entries)>(
      SAFE_REALLOC(list->entries, static_cast<size_t>(capacity) * sizeof(*list->entries)));
  list->capacity = capacity;
}

template <class List>
void RecInit(List* list, int capacity) {
  const int32_t slots = std::max(capacity, 1);
  list->entries = static_cast<decltype(list->entries)>(
      SAFE_MALLOC(static_cast<size_t>(slots) * sizeof(*list->entries)));
  list->capacity = slots;
  list->count = 0;
}

RdaNameEntry* NameAdd(RdaNameList* list, const char* name) {
  Reserve(list);
  auto* const entry = static_cast<RdaNameEntry*>(SAFE_MALLOC(sizeof(RdaNameEntry)));
  entry->name = StrNewCopy(name ? name : "");
  entry->newName = nullptr;
  entry->pending = 1;
  list->entries[list->count++] = entry;
  return entry;
}

void NameFree(RdaNameList* list) {
  if (list->entries) {
    for (int32_t k = 0; k < list->count; ++k) {
      RdaNameEntry* const entry = list->entries[k];
      if (!entry) continue;
      FreeText(&entry->name);
      FreeText(&entry->newName);
      SAFE_FREE(entry);
    }
    SAFE_FREE(list->entries);
  }
  list->entries = nullptr;
  list->capacity = 0;
  list->count = 0;
}

}  // namespace

extern "C" {

RdaOptions opt;
ArgvVector readOpts;
int rdaOptRawRestore = 0;
int RsmIpcHandle = -1;
char* RsmIpcBuffer = nullptr;
int (*getCkpStatusHook)(void) = nullptr;

const CliKeyword optTab[RDA_OPT_ROWS] = {RDA_OPTIONS(DA_OPT_KEYWORD)};

void OptInit(int argc, char** argv) {
  OptFreeAll();
  opt = RdaOptions{};

  ArgvInit(&readOpts, RDA_OPT_READ_SIZE);
  ArgvInit(&opt.variables, RDA_OPT_VARIABLES_SIZE);
  FileRecInit(&opt.files, RDA_OPT_LIST_SIZE);
  SectRecInit(&opt.sections, RDA_OPT_LIST_SIZE);
  TreeRecInit(&opt.trees, RDA_OPT_LIST_SIZE);
  SetText(&opt.name, kUnnamed);
  SetText(&opt.volume, kRootTree);
  opt.id = static_cast<int32_t>(getpid());
  SetText(&opt.maHost, "");
  opt.maPort = -1;
  opt.load = 1.0;
  SetText(&opt.debugSuffix, "");
  SetText(&opt.debugRanges, "");
  SetText(&opt.debugSelect, "");
  opt.rawBlockSize = RDA_OPT_RAW_BLOCK;
  opt.overwriteMode = RDA_OVERWRITE_MERGE;
  opt.cdf = getenv("KZ2NOCDF") ? 0 : 1;
  opt.curTree = -1;
  readDone = false;
  groupStart = -1;
  groupEnd = -1;

  // The terminal test of the session manager's start (no controlling terminal).
  const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  opt.conMode = tty < 0 ? 1 : 0;
  if (tty >= 0) close(tty);

  DaOptSetProgBase(argc, argv);

  if (argc < 2 || !argv) {
    OptPrintVersion();
    OptFreeAll();
    CmnExitProcess(0);
  }
  if (CliFindID(argc, argv, optTab, RDA_OPT_ROWS, kIdHelp, nullptr) >= 0) {
    OptPrintUsage();
    OptFreeAll();
    CmnExitProcess(0);
  }
  if (CliFindID(argc, argv, optTab, RDA_OPT_ROWS, kIdVersion, nullptr) >= 0) {
    OptPrintVersion();
    OptFreeAll();
    if (IpcIsInitialized()) IpcExit();
    CmnExitProcess(0);
  }
  // -debug, -report and -name, in the order of DaOptEarly.
  const DaOptEarly early = {optTab,           RDA_OPT_ROWS,     kIdDebug,  &opt.debugRanges,
                            &opt.debugSuffix, &opt.debugSelect, kIdReport, &opt.reportLevel,
                            kIdName,          &opt.name};
  DaOptTakeEarly(argc, argv, &early);
}

int OptParseOptions(int argc, char** argv) {
  OptParseOptionsR(argc, argv);
  if (opt.msgBegin && RsmIpcHandle >= 0)
    IdentificationLoop(argc > 0 && argv && argv[0] ? argv[0] : "");
  return 0;
}

int OptParseOptionsR(int argc, char** argv) {
  DaOptParseLevel(argc, argv, {optTab, kRows, RDA_OPT_ROWS, MissingValue, FatalUnknown});
  return 0;
}

void DaQuickExit(int handle, char* buffer, int size, int con, int code) {
  DaOptQuickExit(handle, buffer, size, con, code, OptFreeAll);
}

void OptFreeAll(void) {
  for (char** text : kTexts) FreeText(text);
  ArgvFree(&readOpts);
  TreeFree(&opt.trees);
  SectFree(&opt.sections);
  FileFree(&opt.files);
  ArgvFree(&opt.variables);
  groupStart = -1;
  groupEnd = -1;
}

void OptPrintUsage(void) { DaOptPrintUsage(kRows, RDA_OPT_ROWS); }

void OptPrintVersion(void) { DaOptPrintVersion(); }

void TreeRecInit(RdaTreeList* list, int capacity) { RecInit(list, capacity); }

RdaTreeEntry* TreeAdd(RdaTreeList* list, const char* name) {
  Reserve(list);
  auto* const tree = static_cast<RdaTreeEntry*>(SAFE_MALLOC(sizeof(RdaTreeEntry)));
  std::string path = name ? name : "";
  if (path.empty() || path.back() != '/') path += '/';
  tree->name = StrNewCopy(path.c_str());
  tree->into = nullptr;
  tree->as = nullptr;
  tree->pending = 1;
  AvecInit(&tree->exclude, RDA_OPT_PATTERNS);
  AvecInit(&tree->only, RDA_OPT_PATTERNS);
  AvecInit(&tree->skip, RDA_OPT_PATTERNS);
  list->entries[list->count++] = tree;
  DBG_PLAIN(kTrace, "TreeAdd: %d. %s\n", list->count, tree->name);
  return tree;
}

void TreeFree(RdaTreeList* list) {
  if (list->entries) {
    for (int32_t k = 0; k < list->count; ++k) {
      RdaTreeEntry* const tree = list->entries[k];
      if (!tree) continue;
      FreeText(&tree->name);
      FreeText(&tree->into);
      FreeText(&tree->as);
      AvecFree(&tree->exclude);
      AvecFree(&tree->only);
      AvecFree(&tree->skip);
      SAFE_FREE(tree);
    }
    SAFE_FREE(list->entries);
  }
  list->entries = nullptr;
  list->capacity = 0;
  list->count = 0;
}

void SectRecInit(RdaNameList* list, int capacity) { RecInit(list, capacity); }
RdaNameEntry* SectAdd(RdaNameList* list, const char* name) { return NameAdd(list, name); }
void SectFree(RdaNameList* list) { NameFree(list); }
void FileRecInit(RdaNameList* list, int capacity) { RecInit(list, capacity); }
RdaNameEntry* FileAdd(RdaNameList* list, const char* name) { return NameAdd(list, name); }
void FileFree(RdaNameList* list) { NameFree(list); }

int getCkpStatus(void) { return getCkpStatusHook ? getCkpStatusHook() : 0; }

char* UNCPathToNetware(const char* path) {
  if (!path || path[0] != '/' || path[1] != '/') return nullptr;
  const char* const volume = strchr(path + 2, '/');
  if (!volume) return nullptr;
  const char* const rest = strchr(volume + 1, '/');
  if (!rest) return nullptr;
  const std::string joined = std::string(volume + 1, rest) + ":" + rest;
  const char* const clean = StrCleanPathname(joined.c_str(), '/');
  return StrNewCopy(clean ? clean : joined.c_str());
}

}  // extern "C"
