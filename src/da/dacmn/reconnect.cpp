// Reconnection of the controller connection (see reconnect.h): the reconnection state in
// DacmnPtd, RcReconnect and the reconnecting send and receive wrappers. Called by the
// agents' status, report and exit paths and the data paths' event loops.
// Rules: only the controller connection (conIpcHandle) is reconnected, and the new
// connection takes the number of the broken one, because callers keep copies of it;
// failures are traced (level 80) and reported only through the results.
#include "da/dacmn/reconnect.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "cmn/cmninit.h"
#include "cmn/cmnsig.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/safemem.h"
#include "cmn/version.h"
#include "ipc/ipc.h"
#include "ipc/ipcwait.h"

CMN_SOURCE_ID("da/dacmn/reconnect.cpp");

namespace {

constexpr int kTraceLevel = 80;
constexpr int kShortVersionSize = 256;  // at most 255 characters

// A positive integer from the environment, else the default.
int Seconds(const char* name, int fallback) {
  int value = fallback;
  EnvReadInt(name, &value);
  return value > 0 ? value : fallback;
}

// Connects to host:port so that the new connection takes handle number `want` (free):
// the free numbers below it are held by placeholders during the connect.
int ConnectAs(int want, const char* host, int port) {
  int held[IPC_MAX_HANDLES];
  int count = 0;
  for (;;) {
    const int slot = IpcFindEmptyIpcHandle();
    if (slot < 0) {
      ERH_CLEAR();  // a full table shows again in the connect
      break;
    }
    if (slot >= want) {
      IpcReleaseIpcHandle(slot);
      break;
    }
    held[count++] = slot;
  }
  const int h = IpcConnectToProcess(host, port, 0);
  while (count > 0) IpcReleaseIpcHandle(held[--count]);
  return h;
}

// A private copy of the message being sent (buf null: the handle's sendMsg text), to be
// sent again after a reconnection has released the old handle and its messages; null
// when there is nothing to copy.
char* CopyMessage(int h, const void* buf, int* len) {
  const void* source = buf;
  size_t size = *len > 0 ? size_t(*len) : 0;
  if (!buf) {
    StrMsg* const msg = IpcGetStrMsg(h);
    source = StrMsgGetBufL(msg);
    size = source ? size_t(msg->length) + 1 : 0;
  }
  if (!source || size == 0) return nullptr;
  char* const copy = static_cast<char*>(SAFE_MALLOC(size));
  if (!copy) return nullptr;
  memcpy(copy, source, size);
  *len = static_cast<int>(size);
  return copy;
}

}  // namespace

extern "C" {

DaReconnectState* DaGetReconnectState(void) { return DacmnGetPtd(); }

void DaSetReconnectID(int id) { DacmnGetPtd()->reconnectId = id; }

void DaSetReconnectHost(const char* host) {
  DacmnPtd* const ptd = DacmnGetPtd();
  snprintf(ptd->reconnectHost, sizeof ptd->reconnectHost, "%s", StrOrEmpty(host));
}

const char* DaGetReconnectHost(void) { return DacmnGetPtd()->reconnectHost; }

void DaSetReconnectPort(int port) {
  if (port < 0 || port > 65535) {
    DBG_PLAIN(kTraceLevel, "DaSetReconnectPort: port %d refused, reconnection off", port);
    port = 0;
  }
  DacmnGetPtd()->reconnectPort = port;
}

int DaGetReconnectPort(void) { return DacmnGetPtd()->reconnectPort; }

int RcReconnect(int h) {
  static const char kFn[] = "RcReconnect";
  DacmnPtd* const ptd = DacmnGetPtd();
  if (h != ptd->conIpcHandle) {
    DBG_PLAIN(kTraceLevel, "Reconnect: handle=%d != ConIpcHandle=%d", h, ptd->conIpcHandle);
    return -1;
  }
  // A call that failed because a termination signal interrupted it is no broken
  // connection, and a run that ends for that signal calls nobody back.
  if (CmnTermSignalPending() != 0) {
    DBG_PLAIN(kTraceLevel, "Reconnect: a termination signal is pending: no reconnection");
    return -1;
  }
  if (ptd->reconnectHost[0] == '\0' || ptd->reconnectPort == 0) {
    DBG_PLAIN(kTraceLevel, "Reconnect: no session manager address to call back (%s:%d)",
              ptd->reconnectHost, ptd->reconnectPort);
    return -1;
  }
  const int window = Seconds("KZ2RECONNECT_RETRY", RC_RETRY_SECONDS);
  const int ackWait = Seconds("KZ2RECONNECT_ACK", RC_ACK_SECONDS);
  const int pause = Seconds("KZ2RECONNECT_PAUSE", RC_PAUSE_SECONDS);
  DBG_FCN_IN(kFn, kTraceLevel, "h=%d host=%s port=%d window=%d ack=%d", h, ptd->reconnectHost,
             ptd->reconnectPort, window, ackWait);

  ERH_CLEAR();
  IpcCloseConnection(h);
  ERH_CLEAR();

  const time_t start = time(nullptr);
  long elapsed = 0;
  ptd->conIpcHandle = ConnectAs(h, ptd->reconnectHost, ptd->reconnectPort);
  while (ptd->conIpcHandle < 0) {
    ERH_CLEAR();
    elapsed = static_cast<long>(time(nullptr) - start);
    CmnSleep(pause * 1000L);
    if (elapsed >= window || CmnTermSignalPending() != 0) break;
    ptd->conIpcHandle = ConnectAs(h, ptd->reconnectHost, ptd->reconnectPort);
  }
  if (elapsed >= window || ptd->conIpcHandle < 0) {
    DBG_PLAIN(kTraceLevel, "Reconnect: Connect to process failed!\n");
    return -1;
  }
  const int c = ptd->conIpcHandle;
  if (c < 0) {
    DBG_PLAIN(kTraceLevel, "Reconnect: Problem with IpcConnectToProcess\n");
    return -1;
  }
  if (c != h) DBG_PLAIN(kTraceLevel, "Reconnect: controller connection now on handle %d", c);

  char version[kShortVersionSize];
  MakeShortVersionString(sizeof version, version);
  StrMsg msg;
  StrMsgInitL(&msg);
  StrMsg view;
  StrMsgInitL(&view);
  int result = -1;
  if (StrMsgStartExL(&msg, nullptr, 0, MSG_RECONNECT, 0) != 0 ||
      StrMsgFAppendL(&msg, "%s%s%d%d%d", CmnGetProgname(), version, ptd->daId, 0, 0) != 0 ||
      IpcSendStrMsgL(c, &msg) < 1) {
    DBG_PLAIN(kTraceLevel,
              "Reconnect error!\nMSG_RECONNECT message not sent - IpcSendData failed\n");
  } else if (IpcWaitForIpcEventOnHandle(c, ackWait) < 0) {
    if (IpcGetLastIpcEvent() == IPC_TIMEOUT_EVENT)
      DBG_PLAIN(kTraceLevel, "Reconnect error!\nTimeout waiting for MSG_RECONNECTED!! \n");
    else
      DBG_PLAIN(kTraceLevel,
                "Reconnect error!\nSocket closed while waiting for MSG_RECONNECTED!! \n");
  } else {
    const int n = IpcReceiveStrMsgL(c, &msg);
    if (n < 1) {
      DBG_PLAIN(kTraceLevel, "Reconnect error!\n  Error reading MSG_RECONNECTED!! \n");
    } else {
      const int number = StrParseStartNL(&view, StrMsgGetBufL(&msg), static_cast<size_t>(n));
      if (number == MSG_RECONNECTED) {
        ERH_CLEAR();
        DBG_PLAIN(kTraceLevel, "Reconnect: Got MSG_RECONNECTED => reconnected successfully!\n");
        result = 1;
      } else {
        DBG_PLAIN(kTraceLevel, "Reconnect: Unexpected msg #%d. Should be MSG_RECONNECTED!\n",
                  number);
      }
    }
  }
  StrMsgFreeL(&view);
  StrMsgFreeL(&msg);
  DBG_FCN_OUT(kFn, kTraceLevel, "%d", result);
  return result;
}

int RcIpcSendData(int h, const void* buf, int len) {
  char* copy = nullptr;  // the message, once a reconnection may release what buf points into
  int result;
  for (;;) {
    result = copy ? IpcSendData(h, copy, len) : IpcSendData(h, buf, len);
    if (result > 0) break;
    DBG_PLAIN(kTraceLevel, "RcIpcSendData failed!\n");
    if (DacmnGetPtd()->reconnectPort == 0) break;
    if (!copy) {
      copy = CopyMessage(h, buf, &len);
      if (!copy) {
        DBG_PLAIN(kTraceLevel, "RcIpcSendData: nothing to send again");
        result = RC_FAILED;
        break;
      }
    }
    if (RcReconnect(h) != 1) {
      result = RC_FAILED;
      break;
    }
  }
  if (copy) SAFE_FREE(copy);
  return result;
}

int RcIpcReceiveData(int h, void* buf, int size) {
  const int result = IpcReceiveData(h, buf, size);
  if (result > 0) return result;
  DBG_PLAIN(kTraceLevel, "RcIpcReceiveData failed!\n");
  if (DacmnGetPtd()->reconnectPort == 0) return result;
  return RcReconnect(h) == 1 ? RC_RECONNECTED : RC_FAILED;
}

int RcIpcSendMsg(int h, StrMsg* msg) {
  char* const text = StrMsgGetBufL(msg);
  if (!text) return -1;
  return RcIpcSendData(h, text, static_cast<int>(msg->length) + 1);
}

int RcIpcReceiveMsg(int h, StrMsg* msg) {
  for (;;) {
    const int result = IpcReceiveStrMsgL(h, msg);
    if (result > 0) return result;
    DBG_PLAIN(kTraceLevel, "IpcReceiveStrMsgL failed!\n");
    if (DacmnGetPtd()->reconnectPort == 0) return result;
    if (RcReconnect(h) != 1) return RC_FAILED;
  }
}

}  // extern "C"
