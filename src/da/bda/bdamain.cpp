// What the backup-side programs' main modules share (see bdamain.h): the controller
// sends of the main program, the pre-execution script and the final message.
// Rule: messages are built in maIpcBuffer only here and in the main modules, never in a
// hook (a report may come while a message is being built there).
#include "da/bda/bdamain.h"

#include <stdarg.h>
#include <unistd.h>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "da/bda/bdaopt.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/netchild.h"
#include "da/dacmn/reconnect.h"
#include "ipc/ipc.h"

CMN_SOURCE_ID("da/bda/bdamain.cpp");

namespace {

constexpr int kTrace = 1;
constexpr int kSetBda = 81;
constexpr int kMsgPreExecFailed = 17;  // result

}  // namespace

int BdaSendToController(bool plain, int number, const char* format, ...) {
  const int h = *DaConIpcHandle();
  if (h < 0) return -1;
  StrMsg msg;
  StrMsgInitL(&msg);
  int rc = StrMsgStartExL(&msg, maIpcBuffer, maIpcBuffer ? DACMN_IPC_BUFSIZE : 0, number,
                          maIpcBuffer ? 1 : 0);
  if (rc == 0 && format) {
    va_list args;
    va_start(args, format);
    rc = StrMsgFAppendVAL(&msg, format, args);
    va_end(args);
  }
  int sent = -1;
  if (rc == 0) sent = plain ? IpcSendStrMsgL(h, &msg) : RcIpcSendMsg(h, &msg);
  StrMsgFreeL(&msg);
  return sent;
}

void BdaRunPreExec(void (*exitFunction)(int code)) {
  if (!opt.preExec || opt.noExec) return;
  const int result = DaRunScript(opt.preExec, 0);
  if (result == 0) return;
  ERH_FULL_REPORT_PACKED("main", ERH_LEVEL_CRITICAL,
                         NlsPackMessage(kSetBda, kMsgPreExecFailed, result));
  exitFunction(result);
}

void BdaSendFinalMessage(const char* caller, int code, int pauseSeconds) {
  const int h = *DaConIpcHandle();
  const int sent = code == 0 ? BdaSendToController(false, MSG_STOP, nullptr)
                             : BdaSendToController(false, MSG_ABORT, "%d", code);
  if (sent <= 0) {
    DBG_PLAIN(kTrace, "[%s] sending the final message failed, err=%d", caller, ErhErrno());
    ERH_CLEAR();
  }
  if (pauseSeconds > 0) sleep(static_cast<unsigned>(pauseSeconds));
  if (IpcShutdownAndCloseConnection(h) != 0) {
    DBG_PLAIN(kTrace, "[%s] IpcShutdownAndCloseConnection() failed, err=%d", caller, ErhErrno());
    ERH_CLEAR();
  }
  *DaConIpcHandle() = -1;
}
