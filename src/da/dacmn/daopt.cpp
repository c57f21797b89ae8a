// Shared pieces of the agents' option modules (see daopt.h): record texts, the parse of a
// level of arguments through an agent's option rows and its usage text, the early options,
// version printing, the parse of collected option words, the identification exchange with
// the session manager and the quick exit before an agent has started. Called by bdaopt (volbackup,
// rawsave, dirbrowse) and rdaopt (volrestore, rawrestore). Rule: programs link this library whole,
// so nothing here may name a symbol of an agent (its record, OptFreeAll, DaQuickExit): such things
// come in as parameters.
#include "da/dacmn/daopt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmn/cat/msgids.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/con.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "cmn/version.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/dasig.h"
#include "ipc/ipc.h"

CMN_SOURCE_ID("da/dacmn/daopt.cpp");

namespace {

constexpr int kTrace = 20;
constexpr int kQuickExitError = 3;
constexpr int kStartWithoutController = 4;

constexpr int kProgNameMax = 255;

// Base name of the program OptInit was given, for the version text.
char progBase[256];

// The session manager's connection, a socket, is on descriptors 0 and 1.
bool ControllerOnStdio() {
  struct stat in;
  struct stat out;
  return fstat(0, &in) == 0 && S_ISSOCK(in.st_mode) && fstat(1, &out) == 0 && S_ISSOCK(out.st_mode);
}

// An agent that cannot run as it was started: `why` in plain text on standard error, then
// the process ends with 4 before it has read or written anything.
[[noreturn]] void RefuseStart(const char* why, void (*freeAll)(void)) {
  fprintf(stderr, "%s: %s\n", progBase[0] ? progBase : "agent", why);
  fflush(stderr);
  if (freeAll) freeAll();
  CmnExitProcess(kStartWithoutController);
}

[[noreturn]] void QuickExit(const DaOptIdentification* id, int code) {
  DaOptQuickExit(id->handle, id->buffer, id->buffer ? DACMN_IPC_BUFSIZE : 0, id->con, code,
                 id->freeAll);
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

void AnswerProtocol(const DaOptIdentification* id, StrMsg* view) {
  const int type = NextInt(view);
  const int version = NextInt(view);
  const int agent = NextInt(view);
  char subversion[DA_PROTOCOL_TEXT_MAX + 1];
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
  char* const buffer = id->buffer;
  int rc =
      StrMsgStartExL(&reply, buffer, buffer ? DACMN_IPC_BUFSIZE : 0, MSG_PROTOCOL, buffer ? 1 : 0);
  if (rc == 0)
    rc = StrMsgFAppendL(&reply, "%d%d%d%s%s%d", int(DA_PROTOCOL_TYPE_AGENT),
                        int(DA_PROTOCOL_VERSION), int(DA_PROTOCOL_AGENT), DaBuildIdText(),
                        CmnGetProgname(), int(DA_PROTOCOL_FLAG_AGENT));
  if (rc == 0 && IpcSendStrMsgL(id->handle, &reply) < 1) rc = -1;
  StrMsgFreeL(&reply);
  if (rc != 0) {
    ERH_REPORT_MSG(id->function, ERH_LEVEL_MAJOR, kMsgLibProtocolSend);
    QuickExit(id, kQuickExitError);
  }
}

// An options message: the program's name and the message's fields into the word list,
// then parsed as a command line.
void ApplyOptionsMessage(const DaOptIdentification* id, StrMsg* view) {
  const uint32_t start = id->words->count;
  ArgvAdd(id->words, id->progName);
  while (const char* field = StrParseNextL(view)) ArgvAdd(id->words, field);
  DaOptParseWords(id->words, start, id->parse);
}

}  // namespace

extern "C" {

void DaOptFreeText(char** field) {
  if (*field) SAFE_FREE(*field);
  *field = nullptr;
}

void DaOptSetText(char** field, const char* value) {
  char* const copy = StrNewCopy(value ? value : "");
  DaOptFreeText(field);
  *field = copy;
}

int32_t DaOptToInt(const char* text) {
  const long long value = strtoll(text, nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

void DaOptSetProgBase(int argc, char** argv) {
  progBase[0] = '\0';
  if (argc > 0 && argv && argv[0]) StrCopy(progBase, StrBasename(argv[0]), sizeof progBase - 1);
}

void DaOptPrintVersion(void) {
  if (progBase[0]) CmnSetProgname(progBase);
  char version[256];
  MakeVersionString(sizeof version, version);
  const std::string text = std::string(version) + "\n";
  ConPrint(text.c_str());
}

void DaOptRefuseStartWithoutController(int con, void (*freeAll)(void)) {
  if (!con || ControllerOnStdio()) return;
  RefuseStart(
      "started without a terminal and without a session manager (standard input and output "
      "are not a session manager's connection); nothing was done. Start it from a terminal, or "
      "let the session manager start it.",
      freeAll);
}

void DaOptRefuseStartWithoutSessionManager(void (*freeAll)(void)) {
  if (ControllerOnStdio()) return;
  RefuseStart(
      "started without a session manager (standard input and output are not a session "
      "manager's connection); nothing was done. It answers a session manager's requests only: "
      "let the session manager start it.",
      freeAll);
}

void DaOptTakeEarly(int argc, char** argv, const DaOptEarly* early) {
  // Where the row stands, or -1.
  const auto find = [&](int wanted) {
    return CliFindID(argc, argv, early->table, early->rows, wanted, nullptr);
  };
  int at = find(early->idDebug);
  if (at >= 0) {
    DaOptCursor c{argc, argv, at};
    char** const fields[] = {early->debugRanges, early->debugSuffix, early->debugSelect};
    for (char** field : fields) {
      const char* const value = c.TakeValue();
      if (!value) break;
      if (field) DaOptSetText(field, value);
    }
  }
  at = find(early->idReport);
  if (at >= 0) {
    DaOptCursor c{argc, argv, at};
    const char* const value = c.TakeValue();
    if (value && early->reportLevel) *early->reportLevel = DaOptToInt(value);
  }
  at = find(early->idName);
  if (at >= 0) {
    DaOptCursor c{argc, argv, at};
    const char* const value = c.TakeValue();
    if (value && early->name) DaOptSetText(early->name, value);
  }
}

void DaOptParseWords(ArgvVector* words, uint32_t start, DaOptParser parse) {
  if (words->count <= start) return;
  std::vector<char*> copy(words->items + start, words->items + words->count);
  copy.push_back(nullptr);
  parse(static_cast<int>(copy.size() - 1), copy.data());
}

}  // extern "C"

void DaOptApply(DaOptCursor& c, const DaOptRow& row, const DaOptEffect& e, int negated) {
  switch (e.kind) {
    case DA_OPT_SET:
      *e.number = negated ? e.off : e.on;
      break;
    case DA_OPT_NO_FORM:
      if (negated) *e.number = 1;
      break;
    case DA_OPT_INT:
      if (const char* value = c.NeedValue()) *e.number = DaOptToInt(value);
      break;
    case DA_OPT_INT_ANY:
      if (const char* value = c.NeedAny()) *e.number = DaOptToInt(value);
      break;
    case DA_OPT_INT_LAST:
      if (!c.HasValue()) c.Missing();
      while (const char* value = c.TakeValue()) *e.number = DaOptToInt(value);
      break;
    case DA_OPT_TEXT:
      if (const char* value = c.NeedValue()) DaOptSetText(e.text, value);
      break;
    case DA_OPT_TEXT_ANY:
      if (const char* value = c.NeedAny()) DaOptSetText(e.text, value);
      break;
    case DA_OPT_PATH:
      if (const char* value = c.NeedValue()) DaOptSetText(e.text, StrCleanPathnameEx(value, 0));
      break;
    case DA_OPT_PATH_ANY:
      if (const char* value = c.NeedAny()) DaOptSetText(e.text, StrCleanPathnameEx(value, 0));
      break;
    case DA_OPT_SKIP_VALUE:
      c.NeedValue();
      break;
    case DA_OPT_SKIP_ANY:
      c.NeedAny();
      break;
    case DA_OPT_SKIP_LIST:
      c.NeedValue();
      c.SkipList();
      break;
    case DA_OPT_SKIP_OPTIONAL:
      c.SkipValues(e.most);
      break;
    case DA_OPT_CALL:
      e.call(c, row, negated);
      break;
    default:
      break;  // DA_OPT_NONE; DA_OPT_UNKNOWN rows are refused before they are applied
  }
}

void DaOptParseLevel(int argc, char** argv, const DaOptTable& table) {
  if (argc < 1 || !argv) return;
  if (DBG_ON(kTrace))
    for (int k = 0; k < argc; ++k) DbgPlain(kTrace, "%d. %s \n", k, StrOrNullText(argv[k]));

  const DaOptRow* const end = table.rows + table.count;
  DaOptCursor c{argc, argv, 0, table.missing};
  for (c.i = 1; c.i < argc; ++c.i) {
    c.option = c.i;
    const char* const arg = argv[c.i];
    if (!arg || arg[0] != '-') {
      table.unknown(arg);
      continue;
    }
    int negated = 0;
    const int id = CliKwLookup(arg + 1, table.keywords, table.count, &negated);
    const DaOptRow* const row =
        id < 0 ? end
               : std::find_if(table.rows, end, [id](const DaOptRow& r) { return r.id == id; });
    if (row == end || row->effect.kind == DA_OPT_UNKNOWN) {
      table.unknown(arg);
      continue;
    }
    DaOptApply(c, *row, row->effect, negated);
  }
}

void DaOptPrintUsage(const DaOptRow* rows, int count) {
  std::string text = "Options:\n";
  for (int k = 0; k < count; ++k) text += rows[k].usage;
  ConPrint(text.c_str());
}

namespace {

// Tells the session manager `code` (con), then ends the process with `status`.
[[noreturn]] void EndBeforeStart(int handle, char* buffer, int size, int con, int code,
                                 void (*freeAll)(void), int status) {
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
  if (freeAll) freeAll();
  if (IpcIsInitialized()) IpcExit();
  CmnExit();
  CmnExitProcess(status);
}

}  // namespace

extern "C" {

void DaOptQuickExit(int handle, char* buffer, int size, int con, int code, void (*freeAll)(void)) {
  EndBeforeStart(handle, buffer, size, con, code, freeAll, 0);
}

void DaOptFailExit(int handle, char* buffer, int size, int con, int code, void (*freeAll)(void)) {
  EndBeforeStart(handle, buffer, size, con, code, freeAll, code);
}

void DaOptIdentificationLoop(const DaOptIdentification* id) {
  const char* const fn = id->function;
  StrMsg msg;
  StrMsgInitL(&msg);
  for (;;) {
    const int n = IpcReceiveStrMsgExL(id->handle, &msg, DaIdentificationTimeout());
    if (n < 1) {
      StrMsgFreeL(&msg);
      // A termination signal ends the wait: the session manager is told the session is
      // aborted, with the signal as its cause.
      if (DaTermSignalAbort(fn)) {
        ERH_CLEAR();
        QuickExit(id, kQuickExitError);
      }
      DBG_PLAIN(kTrace, "[%s] IPC error while waiting on MSG_BEGIN.", fn);
      ERH_REPORT_MSG(fn, ERH_LEVEL_MAJOR, kMsgLibBeginIpcError);
      QuickExit(id, kQuickExitError);
    }
    StrMsg view;
    StrMsgInitL(&view);
    const int number = StrParseStartNL(&view, StrMsgGetBufL(&msg), static_cast<size_t>(n));
    if (number == MSG_PROTOCOL) {
      AnswerProtocol(id, &view);
    } else if (number == MSG_OPTIONS) {
      ApplyOptionsMessage(id, &view);
    } else if (number == MSG_BEGIN) {
      StrMsgFreeL(&view);
      break;
    } else {
      StrMsgFreeL(&view);
      StrMsgFreeL(&msg);
      if (number == MSG_ABORT || number == MSG_STOP) {
        const bool abort = number == MSG_ABORT;
        DBG_PLAIN(kTrace, "[%s] %s received while waiting on MSG_BEGIN.", fn,
                  abort ? "MSG_ABORT" : "MSG_STOP");
        ERH_FULL_REPORT_PACKED(fn, ERH_LEVEL_WARNING,
                               abort ? NlsPackId(kMsgLibBeginAbort) : NlsPackId(kMsgLibBeginStop));
        QuickExit(id, 0);
      }
      DBG_PLAIN(kTrace, "[%s] Invalid/Unsupported message %d received while waiting on MSG_BEGIN.",
                fn, number);
      ERH_REPORT_MSG(fn, ERH_LEVEL_MAJOR, kMsgLibBeginUnexpected, number);
      QuickExit(id, kQuickExitError);
    }
    StrMsgFreeL(&view);
  }
  StrMsgFreeL(&msg);
}

}  // extern "C"
