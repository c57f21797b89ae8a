// What the backup and the restore network child share: environment settings, the hook
// that sends a report or console text to the agent over the pipe pair, the sends of short
// messages and of MSG_LISTEN, and DaNetView.
// Called by bdanet.cpp and rdanet.cpp only, inside the forked child. Rule: a hook never
// re-enters itself (the caller's in-hook flag) and a packed report leaves as it was packed.
#include "da/dacmn/netcmn.h"

#include <stdlib.h>
#include <string.h>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/strmsg.h"
#include "cmn/ucs.h"
#include "da/dacmn/bdanet.h"
#include "da/dacmn/dacmn.h"
#include "ipc/ipc.h"
#include "ipc/ipcwait.h"

CMN_SOURCE_ID("da/dacmn/netcmn.cpp");

namespace {

constexpr int kTraceLevel = 80;

}  // namespace

int DaNetView::StartReceived(int h) {
  StrMsg* const recv = IpcGetReceiveStrMsg(h);
  return recv ? Start(StrMsgGetBufL(recv), IpcGetReceivePacketSize(h)) : -1;
}

extern "C" {

int DaNetSetting(const char* name, int fallback) {
  int value = fallback;
  EnvReadInt(name, &value);
  return value > 0 ? value : fallback;
}

int DaNetFileSetting(const char* name, int fallback, int low, int high, const char* forcedName,
                     const char* refusedName) {
  const char* const text = getenv(name);
  if (!text) return fallback;
  DBG_PLAIN(kTraceLevel, "Special env. var. %s=%s", name, text);
  int value = fallback;
  EnvReadInt(name, &value);
  if (value >= low && value <= high) {
    DBG_PLAIN(kTraceLevel, " -> Forced: %s = %d\n", forcedName, value);
    return value;
  }
  DBG_PLAIN(kTraceLevel, " -> %s = %d out of range.", refusedName, value);
  DBG_PLAIN(kTraceLevel, " -> Range = <%d,%d>\n", low, high);
  return fallback;
}

int DaNetSendHookMessage(const char* hookName, int async, int* inHook, int report,
                         const char* text) {
  const char* const kFn = hookName;
  const int pipe = DacmnGetPtd()->maIpcHandle;
  if (pipe < 0 || !text || !inHook || *inHook) return -1;
  *inHook = 1;
  const int seconds = DaNetSetting("KZ2NETFLUSH_TIMEOUT", NET_FLUSH_SECONDS);
  const auto flush = [&]() {
    const int r = IpcFlushAsyncHandle(pipe, seconds);
    if (r < 0) DBG_PLAIN(kTraceLevel, "%s: maIpcHandle could not be flushed", kFn);
    if (r == 0) DBG_PLAIN(kTraceLevel, "%s: maIpcHandle flush reached timeout", kFn);
    return r == 1;
  };
  if (async && IpcCanSendAsync(pipe) != 1 && !flush()) {
    *inHook = 0;
    return -1;
  }
  StrMsg* const send = IpcGetStrMsg(pipe);
  bool built = send != nullptr;
  const size_t length = strlen(text);
  if (built && report && length > 3 && text[0] == '1' && text[1] == '5' && text[2] == NLS_NEST) {
    // A packed report travels as the message it is.
    char* const copy = static_cast<char*>(SAFE_MALLOC(length + 2));
    built = copy != nullptr;
    if (built) {
      memcpy(copy, text, length);
      copy[length] = '\0';
      copy[length + 1] = '\0';
      StrConvertCharToNull(copy);
      built = StrMsgCopyNew(copy, length + 2, send) >= 0;
      SAFE_FREE(copy);
    }
  } else if (built) {
    built = StrMsgStartExL(send, nullptr, 0, report ? MSG_MSGFMT : MSG_CON, 0) == 0 &&
            StrMsgFAppendL(send, "%s", text) == 0;
  }
  if (!built) {
    DBG_PLAIN(kTraceLevel, "%s: Could not assemble new message", kFn);
    *inHook = 0;
    return -1;
  }
  // The report leaves now: the child may end right after it.
  bool ok = async ? IpcSendStrMsgAsync(pipe) == 0 : IpcSendStrMsg(pipe) > 0;
  if (ok && async) ok = flush();
  *inHook = 0;
  return ok ? 1 : -1;
}

int DaNetSendNumber(int h, int number, int fields, int first, int second, int async) {
  StrMsg* const send = IpcGetStrMsg(h);
  if (!send || StrMsgStartExL(send, nullptr, 0, number, 0) != 0) return 0;
  if (fields == 1 && StrMsgFAppendL(send, "%d", first) != 0) return 0;
  if (fields == 2 && StrMsgFAppendL(send, "%d%d", first, second) != 0) return 0;
  const bool sent = async ? IpcSendStrMsgAsync(h) == 0 : IpcSendStrMsg(h) > 0;
  return sent ? 1 : 0;
}

int DaNetSendListen(int h, const DaShmRing* ring) {
  if (!ring) return 0;
  const int seconds = DaNetSetting("KZ2NETFLUSH_TIMEOUT", NET_FLUSH_SECONDS);
  StrMsg* const send = IpcGetStrMsg(h);
  if (IpcFlushAsyncHandle(h, seconds) != 1 || !send ||
      StrMsgStartExL(send, nullptr, 0, MSG_LISTEN, 0) != 0 ||
      StrMsgFAppendL(send, "%d%d%d%d%d%d", ring->shmemKey, ring->shmemSize, ring->shmemSection,
                     ring->bufNum, ring->bufSize, ring->bufOffset) != 0)
    return 0;
  return IpcSendStrMsg(h) > 0 ? 1 : 0;
}

}  // extern "C"
