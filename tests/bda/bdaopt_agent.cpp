// A tiny backup agent around the option module, for the option tests under the fake
// session manager: it starts as volbackup does (OptInit, library, controller connection,
// hello, report hooks, OptParseOptions with the identification loop), then tells what the
// option record holds as plain-text reports "field=value" (lists joined with ','), and
// ends with the stop message and exit status 0.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cmn/cmninit.h"
#include "cmn/erh.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "cmn/ucs.h"
#include "cmn/version.h"
#include "da/bda/bdaopt.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/reconnect.h"
#include "ipc/ipc.h"

namespace {

const char kProgName[] = "VOLBACKUP";
int con = -1;
char buffer[DACMN_IPC_BUFSIZE];

void Send(int number, const char* text) {
  StrMsg msg;
  StrMsgInitL(&msg);
  if (StrMsgStartExL(&msg, nullptr, 0, number, 0) == 0 && (!text || StrMsgAppendL(&msg, text) == 0))
    RcIpcSendMsg(con, &msg);
  StrMsgFreeL(&msg);
}

// The report hook of the agents: the packed text goes to the session manager as it is.
int ReportHook(const char* text) {
  std::string copy(text, strlen(text) + 1);
  StrConvertCharToNull(copy.data());
  RcIpcSendData(con, copy.data(), static_cast<int>(StrMsgTSize(copy.data())));
  return 1;
}

int TextHook(const char* text) {
  Send(MSG_MSGFMT, text);
  return 1;
}

std::string Join(const ArgvVector& list) {
  std::string out;
  for (uint32_t i = 0; i < list.count; ++i) {
    if (i) out += ',';
    out += list.items[i];
  }
  return out;
}

std::string Mirrors() {
  std::string out;
  for (int i = 0; i < opt.mirrors.count; ++i) {
    if (i) out += ',';
    out += static_cast<const char*>(IVecGet(&opt.mirrors, i));
  }
  return out;
}

void Tell(const std::string& field, const std::string& value) {
  TextHook((field + "=" + value).c_str());
}

void Tell(const std::string& field, const char* value) {
  Tell(field, std::string(value ? value : "(null)"));
}

void Tell(const std::string& field, long long value) { Tell(field, std::to_string(value)); }

void TellRecord() {
  Tell("con", opt.con);
  Tell("volume", opt.volume);
  Tell("fakeVolume", opt.fakeVolume);
  Tell("name", opt.name);
  Tell("trees", Join(opt.trees));
  Tell("exclude", Join(opt.exclude));
  Tell("level", opt.level);
  Tell("since", opt.since);
  Tell("msgBegin", opt.msgBegin);
  Tell("encode", opt.encode);
  Tell("compress", opt.compress);
  Tell("lock", opt.lock);
  Tell("id", opt.id);
  Tell("enhincr", opt.enhincr);
  Tell("sections", Join(opt.sections));
  Tell("sectionDevices", Join(opt.sectionDevices));
  Tell("variables", Join(opt.variables));
  Tell("mirrors", Mirrors());
  Tell("reconnectHost", DaGetReconnectHost());
  Tell("reconnectPort", DaGetReconnectPort());
  Tell("reconnectId", DaGetReconnectState()->reconnectId);
}

}  // namespace

int main(int argc, char** argv) {
  OptInit(argc, argv);
  CmnInit(kProgName, opt.name, opt.debugSuffix, opt.debugRanges, opt.debugSelect, opt.reportLevel);
  IpcInit();
  maIpcBuffer = buffer;
  if (opt.con) {
    con = IpcAttachConnection(0, 1);
    if (con < 0) return 98;
    *DaConIpcHandle() = con;
    char version[256];
    MakeShortVersionString(sizeof version, version);
    StrMsg hello;
    StrMsgInitL(&hello);
    StrMsgStartExL(&hello, nullptr, 0, MSG_HELLO, 0);
    StrMsgFAppendL(&hello, "%s%s", kProgName, version);
    IpcSendStrMsgL(con, &hello);
    StrMsgFreeL(&hello);
  }
  ErhSetHooks(nullptr, ReportHook, TextHook);

  OptParseOptions(argc, argv);

  TextHook("begun");
  TellRecord();
  if (opt.con) {
    Send(MSG_STOP, nullptr);
    IpcShutdownAndCloseConnection(con);
  }
  OptFreeAll();
  IpcExit();
  CmnExit();
  return 0;
}
