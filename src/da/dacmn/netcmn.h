// What the backup and the restore network child (bdanet.cpp, rdanet.cpp) do alike: settings
// from the environment, the report and console hooks that carry messages to the agent over
// the pipe, the sends of short messages and of the ring's geometry, the id rings, and a
// parse context over a received text. Used only inside a network child.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cmn/strmsg.h"
#include "da/dacmn/bdanet.h"  // DaShmRing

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

// Builds message `number` in h's send message with `fields` (0, 1 or 2) "%d" fields, first
// then second, and sends it asynchronously (async) or synchronously. 1 when it was built and
// sent (or, asynchronously, queued), 0 otherwise.
int DaNetSendNumber(int h, int number, int fields, int first, int second, int async);

// MSG_LISTEN to the agent on the pipe h: key, size, section, bufNum, bufSize and bufOffset of
// the ring, sent synchronously after what is still on its way there (within
// KZ2NETFLUSH_TIMEOUT). 1 when it left, 0 otherwise.
int DaNetSendListen(int h, const DaShmRing* ring);

}  // extern "C"

// A ring of buffer ids over the slots of `ring` (NetIdRing, RNetIdRing): ids leave in the
// order they came, a full ring takes nothing more and an empty one gives nothing (-1). A
// ring that counts the slots ever written (idWritten) has that count kept up to its size.
template <class Ring, int kSlots>
struct DaNetIdRing {
  static int Put(Ring* ring, int id) {
    if (!ring || ring->idSize >= kSlots) return -1;
    ring->idBuffer[ring->idHead] = id;
    ring->idHead = (ring->idHead + 1) % kSlots;
    ++ring->idSize;
    if constexpr (requires { ring->idWritten; }) {
      if (ring->idWritten < kSlots) ++ring->idWritten;
    }
    return 0;
  }
  static int Get(Ring* ring) {
    if (!ring || ring->idSize <= 0) return -1;
    const int id = ring->idBuffer[ring->idTail];
    ring->idTail = (ring->idTail + 1) % kSlots;
    --ring->idSize;
    return id;
  }
};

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
