// What the backup and the restore network child (bdanet.cpp, rdanet.cpp) do alike: settings
// from the environment, the report and console hooks that carry messages to the agent over
// the pipe, and a parse context over a received text. Used only inside a network child.
#pragma once

#include <stddef.h>

#include "cmn/strmsg.h"

extern "C" {

// A positive integer setting from the environment variable `name`, else `fallback`.
int DaNetSetting(const char* name, int fallback);

// A block size or count from the environment variable `name` within [low, high], else
// `fallback`. The trace names the value `forcedName` when it is taken, `refusedName` when
// it is out of range.
int DaNetFileSetting(const char* name, int fallback, int low, int high, const char* forcedName,
                     const char* refusedName);

// Sends one hook message to the agent on DacmnPtd.maIpcHandle: a report (MSG_MSGFMT, or a
// packed report as the message it is) when `report`, else a console text (MSG_CON).
// `hookName` names the hook in the trace; `async` says whether the pipe is asynchronous;
// `*inHook` is the child's guard against a hook that reports from inside itself. 1 when
// the message left, -1 otherwise (no pipe, no text, re-entered, or a failed send).
int DaNetSendHookMessage(const char* hookName, int async, int* inHook, int report,
                         const char* text);

}  // extern "C"

// A parse context of its own over a received text: the text is walked only within the
// size it arrived with, and the handle's own contexts stay untouched.
struct DaNetView {
  StrMsg msg;
  DaNetView() { StrMsgInitL(&msg); }
  ~DaNetView() { StrMsgFreeL(&msg); }
  DaNetView(const DaNetView&) = delete;
  DaNetView& operator=(const DaNetView&) = delete;
  // The message number of `size` bytes at `text`, or -1.
  int Start(char* text, int size) {
    if (!text || size <= 0) return -1;
    return StrParseStartNL(&msg, text, static_cast<size_t>(size));
  }
  // The message an asynchronous receive completed on h.
  int StartReceived(int h);
};
