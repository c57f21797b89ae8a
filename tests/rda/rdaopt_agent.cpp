// A tiny restore agent around the option module, for the option tests under the fake
// session manager: it starts as volrestore does (IpcInit, OptInit, controller connection,
// library, hello, report hooks, OptParseOptions with the identification exchange), then
// tells what the option record holds as plain-text reports "field=value", and ends with
// the stop message and exit status 0. Its RdaExit, the end every restore program defines,
// sends the final message (1 with the code, or 6) and ends with the code.
#include <stdio.h>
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
#include "da/dacmn/dacmn.h"
#include "da/rda/rdaopt.h"
#include "da/rda/volrestore.h"
#include "ipc/ipc.h"

namespace {

const char kProgName[] = "VOLRESTORE";
char buffer[DACMN_IPC_BUFSIZE];

void Send(int number, const char* format, const char* text) {
  StrMsg msg;
  StrMsgInitL(&msg);
  if (StrMsgStartExL(&msg, nullptr, 0, number, 0) == 0 &&
      (!format || StrMsgFAppendL(&msg, format, text) == 0))
    IpcSendStrMsgL(RsmIpcHandle, &msg);
  StrMsgFreeL(&msg);
}

// The report hook of the agents: the packed text goes to the session manager as it is.
int ReportHook(const char* text) {
  if (!opt.conMode) return 1;
  std::string copy(text, strlen(text) + 1);
  StrConvertCharToNull(copy.data());
  IpcSendData(RsmIpcHandle, copy.data(), static_cast<int>(StrMsgTSize(copy.data())));
  return 1;
}

int TextHook(const char* text) {
  if (opt.conMode) Send(MSG_MSGFMT, "%s", text);
  return 1;
}

void Tell(const std::string& field, const std::string& value) {
  TextHook((field + "=" + value).c_str());
}

void Tell(const std::string& field, const char* value) {
  Tell(field, std::string(value ? value : "(null)"));
}

void Tell(const std::string& field, long long value) { Tell(field, std::to_string(value)); }

std::string Join(const Avec& list) {
  std::string out;
  for (int i = 0; i < list.count; ++i) out += (i ? "+" : "") + std::string(list.strings[i]);
  return out;
}

// Each tree as "name[ into=..][ as=...] pending=n[ exclude=a+b][ only=..][ skip=..]".
std::string Trees() {
  std::string out;
  for (int i = 0; i < opt.trees.count; ++i) {
    const RdaTreeEntry* const t = opt.trees.entries[i];
    if (i) out += ',';
    out += t->name;
    if (t->into) out += std::string(" into=") + t->into;
    if (t->as) out += std::string(" as=") + t->as;
    out += " pending=" + std::to_string(t->pending);
    if (t->exclude.count > 0) out += " exclude=" + Join(t->exclude);
    if (t->only.count > 0) out += " only=" + Join(t->only);
    if (t->skip.count > 0) out += " skip=" + Join(t->skip);
  }
  return out;
}

std::string Names(const RdaNameList& list) {
  std::string out;
  for (int i = 0; i < list.count; ++i) {
    if (i) out += ',';
    out += list.entries[i]->name;
    if (list.entries[i]->newName) out += std::string("=") + list.entries[i]->newName;
  }
  return out;
}

void TellRecord() {
  Tell("conMode", opt.conMode);
  Tell("name", opt.name);
  Tell("volume", opt.volume);
  Tell("trees", Trees());
  Tell("sections", Names(opt.sections));
  Tell("overwriteMode", opt.overwriteMode);
  Tell("lock", opt.lock);
  Tell("touch", opt.touch);
  Tell("id", opt.id);
  Tell("msgBegin", opt.msgBegin);
  Tell("sessionId", opt.sessionId);
}

}  // namespace

extern "C" [[noreturn]] void RdaExit(int code) {
  if (opt.conMode && RsmIpcHandle >= 0) {
    char text[16];
    snprintf(text, sizeof text, "%d", code);
    if (code == 0)
      Send(MSG_STOP, nullptr, nullptr);
    else
      Send(MSG_ABORT, "%s", text);
    IpcShutdownAndCloseConnection(RsmIpcHandle);
  }
  OptFreeAll();
  IpcExit();
  CmnExit();
  exit(code);
}

int main(int argc, char** argv) {
  IpcInit();
  OptInit(argc, argv);
  if (opt.conMode) {
    RsmIpcHandle = IpcAttachConnection(0, 1);
    if (RsmIpcHandle < 0) return 98;
    RsmIpcBuffer = buffer;
  }
  CmnInit(kProgName, opt.name, opt.debugSuffix, opt.debugRanges, opt.debugSelect, opt.reportLevel);
  if (opt.conMode) {
    char version[256];
    MakeShortVersionString(sizeof version, version);
    StrMsg hello;
    StrMsgInitL(&hello);
    StrMsgStartExL(&hello, nullptr, 0, MSG_HELLO, 0);
    StrMsgFAppendL(&hello, "%s%s", kProgName, version);
    IpcSendStrMsgL(RsmIpcHandle, &hello);
    StrMsgFreeL(&hello);
  }
  ErhSetHooks(nullptr, ReportHook, TextHook);

  if (OptParseOptions(argc, argv) != 0) RdaExit(4);

  TextHook("begun");
  TellRecord();
  RdaExit(0);
}
