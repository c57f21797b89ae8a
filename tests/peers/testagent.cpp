// A tiny agent for the tests of the fake session manager and of the controller wrappers:
// it talks to its controller through the agents' own transport code (IPC attach,
// identification, the reconnecting wrappers) and does what its command words say.
//
//   fakesm-testagent [-id n] [-lport host port] command...
//     hello        hello message (program name, short version)
//     ident        identification loop: answers 267, reports each option word of 269
//                  as the text "option=<word>", ends at 268; 1 or 6 end the agent (0)
//     report       a packed report: catalogue message 12/6 with "first" and "second"
//     text=<t>     a plain-text report
//     status       a status message (backup form)
//     ckp          a checkpoint update
//     reset        message 41, then waits for one message: text "resume=<number>"
//     wait         waits for one message: text "got=<number>"; a failed wait exits 5
//                  (reconnection failed) or 6 (other failures)
//     tty          text "tty=open" or "tty=fail" for open("/dev/tty")
//     sleep=<ms>   pause
//     exit=<n>     final message (6 for 0, else 1 with n) and exit n
//     quit=<n>     exit n without a final message
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cmn/cmninit.h"
#include "cmn/nls.h"
#include "cmn/strmsg.h"
#include "cmn/version.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/reconnect.h"
#include "ipc/ipc.h"

namespace {

const char kProgName[] = "TESTAGENT";
int con = -1;

int SendFields(int number, const char* format, ...) {
  StrMsg msg;
  StrMsgInitL(&msg);
  int rc = StrMsgStartExL(&msg, nullptr, 0, number, 0);
  if (rc == 0 && format) {
    va_list args;
    va_start(args, format);
    rc = StrMsgFAppendVAL(&msg, format, args);
    va_end(args);
  }
  if (rc == 0) rc = RcIpcSendMsg(con, &msg) > 0 ? 0 : -1;
  StrMsgFreeL(&msg);
  return rc;
}

int Text(const std::string& text) { return SendFields(MSG_MSGFMT, "%s", text.c_str()); }

[[noreturn]] void Exit(int code, bool finalMessage) {
  if (finalMessage) {
    if (code == 0)
      SendFields(MSG_STOP, nullptr);
    else
      SendFields(MSG_ABORT, "%d", code);
  }
  IpcExit();
  CmnExit();
  _exit(code);
}

// Receives one message; its number, or exits on failure.
int WaitOne() {
  StrMsg msg;
  StrMsgInitL(&msg);
  const int n = RcIpcReceiveMsg(con, &msg);
  if (n <= 0) Exit(n == RC_FAILED ? 5 : 6, false);
  StrMsg view;
  StrMsgInitL(&view);
  const int number = StrParseStartNL(&view, StrMsgGetBufL(&msg), size_t(n));
  StrMsgFreeL(&view);
  StrMsgFreeL(&msg);
  return number;
}

void Identify() {
  StrMsg msg;
  StrMsgInitL(&msg);
  for (;;) {
    const int n = IpcReceiveStrMsgExL(con, &msg, DaIdentificationTimeout());
    if (n < 1) Exit(3, true);
    StrMsg view;
    StrMsgInitL(&view);
    const int number = StrParseStartNL(&view, StrMsgGetBufL(&msg), size_t(n));
    if (number == MSG_PROTOCOL) {
      int type = 0, version = 0, agent = 0, flags = 0;
      char subversion[DA_PROTOCOL_TEXT_MAX + 1];
      char progName[256];
      if (StrParseMessageFL(&view, "%d%d%d%S%S%d", &type, &version, &agent, subversion,
                            sizeof subversion, progName, sizeof progName, &flags) != 0)
        Exit(3, true);
      if (SendFields(MSG_PROTOCOL, "%d%d%d%s%s%d", DA_PROTOCOL_TYPE_AGENT, DA_PROTOCOL_VERSION,
                     DA_PROTOCOL_AGENT, DaBuildIdText(), kProgName, DA_PROTOCOL_FLAG_AGENT) != 0)
        Exit(3, false);
    } else if (number == MSG_OPTIONS) {
      for (const char* word = StrParseNextL(&view); word; word = StrParseNextL(&view))
        Text(std::string("option=") + word);
    } else if (number == MSG_BEGIN) {
      StrMsgFreeL(&view);
      break;
    } else if (number == MSG_ABORT || number == MSG_STOP) {
      Exit(0, false);
    } else {
      Exit(3, true);
    }
    StrMsgFreeL(&view);
  }
  StrMsgFreeL(&msg);
}

void Report() {
  const char* const packed = NlsPackMessage(12, 6, "first", "second");
  std::string text(packed, strlen(packed) + 1);
  for (size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == '\x03') text[i] = '\0';
  RcIpcSendData(con, text.data(), int(text.size()));
}

}  // namespace

int main(int argc, char** argv) {
  CmnInit(kProgName, "", "", "", "", 0);
  IpcInit();
  con = IpcAttachConnection(0, 1);
  if (con < 0) return 98;
  *DaConIpcHandle() = con;
  DacmnGetPtd()->daId = int(getpid());

  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "-id" && i + 1 < argc) {
      DacmnGetPtd()->daId = atoi(argv[++i]);
    } else if (word == "-lport" && i + 2 < argc) {
      DaSetReconnectHost(argv[i + 1]);
      DaSetReconnectPort(atoi(argv[i + 2]));
      i += 2;
    } else if (word == "hello") {
      char version[256];
      MakeShortVersionString(sizeof version, version);
      SendFields(MSG_HELLO, "%s%s", kProgName, version);
    } else if (word == "ident") {
      Identify();
    } else if (word == "report") {
      Report();
    } else if (word.rfind("text=", 0) == 0) {
      Text(word.substr(5));
    } else if (word == "status") {
      SendFields(MSG_STATUS, "%d%d%d%d%d%d%O%O", int(time(nullptr)), 1, 2, 3, 5, 4, 1u, 1u, 7u, 0u);
    } else if (word == "ckp") {
      SendFields(MSG_CHECKPOINT, "%d%s%s", 2, "/tree", "/tree/object");
    } else if (word == "reset") {
      SendFields(MSG_RESET, nullptr);
      Text("resume=" + std::to_string(WaitOne()));
    } else if (word == "wait") {
      Text("got=" + std::to_string(WaitOne()));
    } else if (word == "tty") {
      const int fd = open("/dev/tty", O_RDWR);
      Text(fd >= 0 ? "tty=open" : "tty=fail");
      if (fd >= 0) close(fd);
    } else if (word.rfind("sleep=", 0) == 0) {
      usleep(useconds_t(atoi(word.c_str() + 6)) * 1000);
    } else if (word.rfind("exit=", 0) == 0) {
      Exit(atoi(word.c_str() + 5), true);
    } else if (word.rfind("quit=", 0) == 0) {
      Exit(atoi(word.c_str() + 5), false);
    }
  }
  Exit(0, true);
}
