// What every restore program's main module needs (see rdamain.h): the start-up from the
// options through the hello, the hooks' behaviour, one-field messages, pre- and
// post-execution, the data path, and the exit function's bookkeeping, shared by the volume
// restore (volrestore.cpp) and the raw restore (rawrest.cpp).
// Rules: the only symbol taken from a program is RdaExit; the hooks' helpers never build in
// RsmIpcBuffer; the exit helpers release explicitly, never through destructors.
#include "da/rda/rdamain.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "cmn/cat/msgids.h"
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
#include "cmn/ucs.h"
#include "cmn/version.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/daopt.h"
#include "da/dacmn/dasig.h"
#include "da/dacmn/netchild.h"
#include "da/rda/rdabuf.h"
#include "da/rda/rdadec.h"
#include "da/rda/rdalnx.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdastat.h"
#include "da/rda/rdasw.h"
#include "da/rda/volrestore.h"  // RdaExit, which each program defines
#include "ipc/ipc.h"

CMN_SOURCE_ID("da/rda/rdamain.cpp");

namespace {

constexpr int kTrace = 1;      // start-up and exit steps
constexpr int kTraceHook = 9;  // hook failures

constexpr int kExitDamaged = 1;          // the code of a stream that failed or was damaged
constexpr int kExitAbortBeforeData = 1;  // a restore's abort

// A failed send inside a hook is traced; an error it marked is cleared unless one was
// marked before (a report of a marked error keeps its mark).
void HookSendFailed(const char* hook, int markedBefore) {
  DBG_PLAIN(kTraceHook, "[%s] sending to the session manager failed, err=%d", hook, ErhErrno());
  if (markedBefore == 0) ERH_CLEAR();
}

void ReportCatalogueState(int initResult) {
  if (initResult == -1)
    ERH_FULL_REPORT("main", ERH_LEVEL_MAJOR,
                    "\tCannot open message catalog => switching to codes\n");
  else if (initResult == 1)
    ERH_FULL_REPORT("main", ERH_LEVEL_MINOR,
                    "\tCannot open message catalog => switching to LANG=C\n");
}

// The hello, built in RsmIpcBuffer; a failed send is not looked at (the agent meets a lost
// connection at its first exchange).
void SendHello(const char* progName, const char* shortVersion) {
  if (!opt.conMode || RsmIpcHandle < 0) return;
  StrMsg msg;
  StrMsgInitL(&msg);
  const bool own = RsmIpcBuffer != nullptr;
  if (StrMsgStartExL(&msg, RsmIpcBuffer, own ? DACMN_IPC_BUFSIZE : 0, MSG_HELLO, own ? 1 : 0) ==
          0 &&
      StrMsgFAppendL(&msg, "%s%s", progName, shortVersion) == 0 &&
      IpcSendStrMsgL(RsmIpcHandle, &msg) <= 0) {
    DBG_PLAIN(kTrace, "[%s] sending the hello failed, err=%d", "main", ErhErrno());
    ERH_CLEAR();
  }
  StrMsgFreeL(&msg);
}

}  // namespace

RdaPackedText::RdaPackedText(const char* packed) { snprintf(text, sizeof text, "%s", packed); }

void RdaStartLibrary(int argc, char** argv, const char* progName, char* shortVersion,
                     size_t versionSize, ErhHook reportHook, ErhHook consoleHook) {
  // Options the library needs (may print and end the process).
  OptInit(argc, argv);
  DaOptRefuseStartWithoutController(opt.conMode, OptFreeAll);
  // The controller connection on descriptors 0 and 1.
  if (opt.conMode) {
    RsmIpcHandle = IpcAttachConnection(0, 1);
    *DaConIpcHandle() = RsmIpcHandle;
  }
  // The library.
  const int initResult = CmnInit(progName, opt.name, opt.debugSuffix, opt.debugRanges,
                                 opt.debugSelect, opt.reportLevel);
  // Without its catalogue the library leaves the error handler unset; reports must still
  // reach the session manager (as codes).
  if (!ErhGetPtd()->initialised) ErhInit(opt.reportLevel);
  RsmIpcBuffer = static_cast<char*>(SAFE_MALLOC(DACMN_IPC_BUFSIZE));
  MakeShortVersionString(versionSize, shortVersion);
  // Hooks; the catalogue's state; the hello.
  ErhSetHooks(nullptr, reportHook, consoleHook);
  ReportCatalogueState(initResult);
  SendHello(progName, shortVersion);
}

int RdaSendOneField(int number, const char* text) {
  if (RsmIpcHandle < 0) return -1;
  StrMsg msg;
  StrMsgInitL(&msg);
  int sent = -1;
  int rc = StrMsgStartExL(&msg, nullptr, 0, number, 0);
  if (rc == 0 && text) rc = StrMsgFAppendL(&msg, "%s", text);
  if (rc == 0) sent = IpcSendStrMsgL(RsmIpcHandle, &msg);
  StrMsgFreeL(&msg);
  return sent;
}

int RdaReportText(const char* hook, const char* text, bool traceCounts) {
  if (!text) return 1;
  DaHookText copy(text);

  if (opt.conMode) {
    // Standard output is the session manager's socket (or, once it is closed, nothing): a
    // report that cannot be sent is only traced.
    if (RsmIpcHandle < 0) {
      DBG_PLAIN(kTraceHook, "[%s] no session manager connection: %s", hook, copy.text);
      return 1;
    }
    RdaProfCountReport(ErhErrnoLevel());
    if (traceCounts)
      DBG_PLAIN(kTraceHook, " warnings : %d     errors : %d \n", static_cast<int>(prof.warnings),
                static_cast<int>(prof.errors));
    const int markedBefore = ErhErrno();
    int sent;
    if (copy.packed) {
      StrConvertCharToNull(copy.text);
      sent = IpcSendData(RsmIpcHandle, copy.text,
                         static_cast<int>(StrMsgTSizeN(copy.text, copy.length + 2)));
    } else {
      sent =
          RdaSendOneField(MSG_MSGFMT, copy.text);  // a plain report travels as a one-field message
    }
    if (sent <= 0) HookSendFailed(hook, markedBefore);
    return 1;
  }
  if (copy.packed) {
    StrConvertCharToNull(copy.text);
    PrintPackedMessage(copy.text);
    ConPrint("\n");
  } else {
    ConPrint(copy.text);
    if (copy.length == 0 || copy.text[copy.length - 1] != '\n') ConPrint("\n");
  }
  return 1;
}

int RdaConsoleText(const char* hook, const char* text) {
  if (!opt.conMode) {
    ConPrint(StrOrEmpty(text));
  } else if (RsmIpcHandle < 0) {
    DBG_PLAIN(kTraceHook, "[%s] no session manager connection: %s", hook, StrOrEmpty(text));
  } else {
    const int markedBefore = ErhErrno();
    if (RdaSendOneField(MSG_MSGFMT, StrOrEmpty(text)) <= 0) HookSendFailed(hook, markedBefore);
  }
  return 1;
}

void RdaRunPreExec() {
  if (!opt.preExec) return;
  const int result = DaRunScript(opt.preExec, 0);
  // A termination signal ended the command: the run ends as an abort.
  if (DaTermSignalAbort("main")) RdaExit(kExitAbortBeforeData);
  if (result == 0) return;
  ERH_REPORT_MSG("main", ERH_LEVEL_CRITICAL, kMsgRdaPreExecFailed, result);
  RdaExit(result);
}

void RdaOpenDataPath(int failureCode) {
  int32_t load1 = 0;
  int32_t load2 = 0;
  DaSplitNetLoad(opt.load, &load1, &load2);
  if (!RbmInit(opt.name, opt.debugRanges, opt.debugSuffix, opt.debugSelect, opt.reportLevel,
               opt.conMode, RsmIpcHandle, RsmIpcBuffer, opt.id, opt.maHost, opt.maPort, opt.input,
               load1, load2))
    RdaExit(failureCode);
}

int RdaExitPostExec(int code) {
  // A run that read a damaged stream has not restored what the backup holds.
  if (code == 0 && RbmStreamDamaged()) {
    DBG_PLAIN(kTrace, "RdaExit: the stream was damaged: exit code %d", kExitDamaged);
    code = kExitDamaged;
  }
  if (!opt.postExec) return code;
  char assignment[32];
  snprintf(assignment, sizeof assignment, "BDACC=%d", code);
  PutEnv(assignment);
  const int result = DaRunScript(opt.postExec, 0);
  if (result != 0) {
    ERH_REPORT_MSG("RdaExit", ERH_LEVEL_CRITICAL, kMsgRdaPostExecFailed, result);
    code |= result;
  }
  return code;
}

void RdaExitDataPath(int code) {
  if (*MaIpcHandle() != -1) RbmExit(code);
  DaWaitForNetChild("RdaExit");
}

void RdaSendStopOrAbort(int status) {
  int sent;
  if (status == 0) {
    sent = RdaSendOneField(MSG_STOP, nullptr);
  } else {
    char code[16];
    snprintf(code, sizeof code, "%d", status);
    sent = RdaSendOneField(MSG_ABORT, code);
  }
  if (sent <= 0) {
    DBG_PLAIN(kTrace, "[%s] sending the final message failed, err=%d", "RdaExit", ErhErrno());
    ERH_CLEAR();
  }
}

void RdaExitLibraries() {
  RdaDecExit();
  LnxExit();
  SysExit();
  OptFreeAll();
  if (IpcIsInitialized()) IpcExit();
  if (RsmIpcBuffer) SAFE_FREE(RsmIpcBuffer);
  RsmIpcBuffer = nullptr;
}
