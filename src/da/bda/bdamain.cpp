// What the backup-side programs' main modules share (see bdamain.h): the controller
// sends of the main program, start-up reports, the opening of the data path, the scripts
// and the final message.
// Rule: messages are built in maIpcBuffer only here and in the main modules, never in a
// hook (a report may come while a message is being built there).
#include "da/bda/bdamain.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "cmn/nls.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdastat.h"
#include "da/bda/bdasw.h"
#include "da/dacmn/bdabuf.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/dasig.h"
#include "da/dacmn/netchild.h"
#include "da/dacmn/reconnect.h"
#include "da/dacmn/recwrite.h"
#include "ipc/ipc.h"

CMN_SOURCE_ID("da/bda/bdamain.cpp");

namespace {

constexpr int kTrace = 1;
// The exit code of a run that a termination signal ended before its data path opened: that
// of an abort during the counting pass.
constexpr int kExitAbortBeforeData = 1;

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

void BdaReportCatalogueState(int initResult, int fallbackLevel) {
  if (initResult == -1)
    ERH_FULL_REPORT("main", ERH_LEVEL_MAJOR,
                    "\tCannot open message catalog => switching to codes\n");
  else if (initResult == 1)
    ERH_FULL_REPORT("main", fallbackLevel,
                    "\tCannot open message catalog => switching to LANG=C\n");
}

bool BdaSendCountStatus(void) {
  if (!opt.con) return true;
  const int32_t now = static_cast<int32_t>(time(nullptr));
  const uint64_t total = static_cast<uint64_t>(ProfReportKbTotal());
  const uint64_t written = static_cast<uint64_t>(ProfReportKbWritten());
  const int sent = BdaSendToController(false, MSG_STATUS, "%d%d%d%d%d%d%O%O", int(now),
                                       int(prof.maxLevel), int(prof.warnings), int(prof.errors),
                                       int(prof.objectsCounted), int(prof.objectsDone),
                                       unsigned(total & 0xFFFFFFFFu), unsigned(total >> 32),
                                       unsigned(written & 0xFFFFFFFFu), unsigned(written >> 32));
  if (sent <= 0) {
    ERH_REPORT_MSG("main", ERH_LEVEL_CRITICAL, kMsgBdaSendFailed);
    return false;
  }
  prof.lastStatusTime = now;
  return true;
}

bool BdaOpenDataPath(void) {
  // A preview writes no stream: its output is not opened, created or truncated.
  if (opt.preview && StrIsNullOrEmpty(opt.maHost)) return true;
  int32_t load1 = 0;
  int32_t load2 = 0;
  DaSplitNetLoad(opt.load, &load1, &load2);
  return BmInit(opt.name, opt.debugRanges, opt.debugSuffix, opt.debugSelect, opt.reportLevel,
                opt.con, *DaConIpcHandle(), maIpcBuffer, opt.id, opt.maHost, opt.maPort, opt.output,
                load1, load2, nullptr, nullptr, &opt.mirrors) != 0;
}

bool BdaEndStream(uint32_t startTime, uint32_t endStatus) {
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  if (!RmWriteEnd(static_cast<uint32_t>(opt.id), startTime, now, 0, endStatus)) {
    ERH_REPORT_MSG("RmWriteEnd", ERH_LEVEL_CRITICAL, kMsgBdaWriteFailed);
    return false;
  }
  if (!BmFlush()) {
    ERH_REPORT_MSG("main", ERH_LEVEL_CRITICAL, kMsgBdaFlushFailed);
    ERH_CLEAR();
    return false;
  }
  return true;
}

void BdaReportEnd(int nothingLevel) {
  if (opt.con) BdaUpdateStatus();
  if (opt.profile) {
    prof.elapsed = static_cast<int32_t>(time(nullptr)) - prof.startTime;
    BdaReportProfile();
  }
  if (prof.objectsDone == 0) ERH_REPORT_MSG("main", nothingLevel, kMsgBdaNothingDone);
}

int BdaRunPostExec(const char* caller, int code) {
  if (!opt.postExec || opt.noExec) return code;
  char assignment[32];
  snprintf(assignment, sizeof assignment, "BDACC=%d", code);
  PutEnv(assignment);
  const int result = DaRunScript(opt.postExec, 0);
  if (result == 0) return code;
  ERH_REPORT_MSG(caller, ERH_LEVEL_CRITICAL, kMsgBdaPostExecFailed, result);
  return code | result;
}

void BdaRunPreExec(void (*exitFunction)(int code)) {
  if (!opt.preExec || opt.noExec) return;
  const int result = DaRunScript(opt.preExec, 0);
  // A termination signal ended the command: the run ends as an abort before its data.
  if (DaTermSignalAbort("main")) exitFunction(kExitAbortBeforeData);
  if (result == 0) return;
  ERH_REPORT_MSG("main", ERH_LEVEL_CRITICAL, kMsgBdaPreExecFailed, result);
  exitFunction(result);
}

void BdaReportObjectInProgress(const char* caller, int code) {
  if (code == 0 || SysFile.descriptor < 0 || SysFile.state == SYS_FILE_CLOSED || !SysFile.object)
    return;
  const std::string text = std::string("The backup ended while ") +
                           StrOrEmpty(SysFile.object->path) +
                           " was being backed up: the backup does not hold it whole.\n";
  ERH_FULL_REPORT(caller, ERH_LEVEL_MINOR, text.c_str());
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
