// What the backup and the restore network child (bdanet.cpp, rdanet.cpp) do alike: the
// shared-memory ring (DaShmRing, its check, the rings of buffer ids), settings from the
// environment, the report and console hooks that carry messages to the agent over the pipe,
// the sends of short messages and of the ring's geometry, the state both children keep with
// the failures that end them and the stop and abort answers to the agent, and a parse
// context over a received text. The agents' data path (datapath.h) shares the ring record;
// the rest is used only inside a network child.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cmn/erh.h"
#include "cmn/strmsg.h"

extern "C" {

// The ring of buffers one agent fills: a System V segment shared by the agent and the
// child (or a local media agent). Buffer i of the section starts at
// base + shmemSection x bufNum x bufSize + i x bufSize; its block starts bufOffset
// (rounded up to 8) bytes further. A segment the child makes has section 0 and
// shmemSize = bufNum x bufSize + 16.
typedef struct DaShmRing {
  int32_t shmemSection;
  int32_t shmemKey;
  void* base;  // where this process attached the segment; null before
  int32_t bufSize;
  int32_t bufNum;
  int32_t shmemSize;
  int32_t bufOffset;
  // The system's id of the segment, as the network child names it to its agent; -1 when it
  // is not named (a media agent names its key only).
  int32_t shmemId = -1;
} DaShmRing;

enum {
  DA_SHM_EXTRA_BYTES = 16,    // bytes after the buffers of a segment the child makes
  DA_BLOCK_HEADER_SIZE = 64,  // the block header at the start of every block
};

// Checks a geometry a peer announced before anything is attached or sized from it: bufSize
// a multiple of 8 above the block header and the rounded bufOffset, 1 <= bufNum <=
// maxBufNum, section >= 0, every buffer of the section inside shmemSize, and sizes within
// int32. 0 acceptable; -1 with a short reason in *why (a static text).
int DaShmRingCheck(const DaShmRing* ring, int maxBufNum, const char** why);

}  // extern "C"

// A ring of buffer ids over kSlots slots, the one kind both network children keep: ids
// leave in the order they came, a full ring takes nothing more (-1) and an empty one gives
// nothing (-1). idWritten counts the slots ever written (up to kSlots): resynchronisation
// only reads slots that hold an id. The backup child's rings are NetIdRing (64 slots,
// bdanet.h), the restore child's RNetIdRing (256 slots, rdanet.h).
template <int kSlots>
struct DaNetIdRing {
  static constexpr int kCapacity = kSlots;
  int32_t idBuffer[kSlots];
  int32_t idHead;  // next slot to write
  int32_t idTail;  // next slot to read
  int32_t idSize;  // ids held
  int32_t idWritten;

  void Reset() { *this = DaNetIdRing{}; }
  bool IsEmpty() const { return idSize <= 0; }
  int Put(int id) {
    if (idSize >= kSlots) return -1;
    idBuffer[idHead] = id;
    idHead = (idHead + 1) % kSlots;
    ++idSize;
    if (idWritten < kSlots) ++idWritten;
    return 0;
  }
  int Get() {
    if (idSize <= 0) return -1;
    const int id = idBuffer[idTail];
    idTail = (idTail + 1) % kSlots;
    --idSize;
    return id;
  }
};

// The entry points to a ring of either child (a null ring is empty and takes nothing).
template <int kSlots>
void NetIdRingReset(DaNetIdRing<kSlots>* ring) {
  if (ring) ring->Reset();
}
template <int kSlots>
int NetIdRingIsEmpty(const DaNetIdRing<kSlots>* ring) {
  return !ring || ring->IsEmpty() ? 1 : 0;
}
// 0 stored; -1 when the ring is full (the id is not stored).
template <int kSlots>
int NetIdRingPut(DaNetIdRing<kSlots>* ring, int id) {
  return ring ? ring->Put(id) : -1;
}
// The oldest id, or -1 when the ring is empty.
template <int kSlots>
int NetIdRingGet(DaNetIdRing<kSlots>* ring) {
  return ring ? ring->Get() : -1;
}

extern "C" {

// Settings (environment; a positive value replaces the default), for tests and sites:
//   KZ2RECONNECT_RETRY  600 s  window for reconnection attempts to the media agent
//   KZ2RECONNECT_PAUSE   10 s  pause after a failed attempt
//   KZ2RECONNECT_ACK    600 s  wait for each of the media agent's messages while the data path
//                              opens (agent or child) and while the child reconnects
//   KZ2NETPROBE_TIMEOUT 120 s  idle time after which a remote media agent is probed
//   KZ2NETFLUSH_TIMEOUT  60 s  limit for flushing the pipe in the report hooks
enum {
  NET_RECONNECT_RETRY = 600,
  NET_RECONNECT_PAUSE = 10,
  NET_RECONNECT_WAIT = 600,
  NET_PROBE_SECONDS = 120,
  NET_FLUSH_SECONDS = 60,
  NET_FILE_BLOCK_SIZE = 8192,  // file mode: KZ2DABLOCKSIZE within 8,192 .. 1,048,576
  NET_FILE_BLOCK_MIN = 8192,
  NET_FILE_BLOCK_MAX = 1048576,
  NET_FILE_BLOCKS = 8,  // file mode: KZ2DABLOCKSPERDA within 1 .. 32
  NET_FILE_BLOCKS_MAX = 32,
};

// A positive integer setting from the environment variable `name`, else `fallback`.
int DaNetSetting(const char* name, int fallback);

// A block size or count from the environment variable `name`: its value when it lies within
// [low, high] and is a multiple of `multiple`, else `fallback`. A value that is not taken is
// reported (12/1032 naming the variable and its value, a warning: the run goes on with
// `fallback`). The trace names the value `forcedName` when it is taken, `refusedName` when
// it is not.
int DaNetFileSetting(const char* name, int fallback, int low, int high, int multiple,
                     const char* forcedName, const char* refusedName);

// The block size of a stream file, the one rule of KZ2DABLOCKSIZE for both sides: a
// multiple of 8 (blocks and records stay on their alignment) within NET_FILE_BLOCK_MIN ..
// NET_FILE_BLOCK_MAX, else NET_FILE_BLOCK_SIZE (DaNetFileSetting: any other value is
// reported and not taken).
int DaNetFileBlockSize(void);
// 1 when `size` keeps that rule (the size a stream file's first block says it was written
// in), else 0.
int DaNetFileBlockSizeValid(uint32_t size);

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
// the ring and the system's id of its segment (attached to h), sent synchronously after what is
// still on its way there (within KZ2NETFLUSH_TIMEOUT). 1 when it left, 0 otherwise.
int DaNetSendListen(int h, const DaShmRing* ring);

}  // extern "C"

// The state both children keep alike and what they do with it alike. Each child's own
// state derives from it (one child per process). `name` is the function its reports name
// ("NetMain", "RNetMain"), `agent` the agent in its traces ("BDA", "RDA") and `leave` its
// one way out, which never returns. The failures report and end the child; the exit codes
// are netchild.h's DA_NET_EXIT_*.
struct DaNetChild {
  using LeaveFn = void (*)(int code);
  DaNetChild(const char* name_, const char* agent_, LeaveFn leave_)
      : name(name_), agent(agent_), leave(leave_) {}

  const char* name;
  const char* agent;
  LeaveFn leave;
  int pipe = -1;  // to the agent
  int ma = -1;    // to the media agent; -1 when there is none (or no more)
  DaShmRing ring = {};
  bool local = false;  // the media agent's own segment is the ring
  int stopState = 0;   // 0; 1 MSG_STOP sent to the agent; 2 to be sent
  int abortState = 0;  // 0; 1 MSG_ABORT sent to the agent; 2 to be sent

  [[noreturn]] void End(int code) const {
    leave(code);
    __builtin_unreachable();
  }
  // A transfer or IPC set-up failed: 80/1028 with the marked error, exit 3.
  [[noreturn]] void FailIpc() const;
  // A geometry that cannot be used (`why`): a protocol error, exit 3.
  [[noreturn]] void FailGeometry(const char* why) const;
  // Something that cannot happen happened at `line` of the source `sourceId` names: 12/5,
  // exit 3. The caller traces what it was.
  [[noreturn]] void FailInternal(const char* sourceId, int line) const;
  // The wait for the next event failed: 80/1023 with the marked error, exit 3.
  [[noreturn]] void FailWait() const;
  // The stream file cannot be opened (the system error err): 80/1004, exit 2.
  [[noreturn]] void FailFileOpen(int err) const;
  // An id a peer named must be a buffer of the ring; any other ends the child.
  void CheckId(int id) const;
  // Puts id into ring; a full ring ends the child (a block is never dropped).
  template <int kSlots>
  void PutOrFail(DaNetIdRing<kSlots>* idRing, int id) const {
    if (idRing->Put(id) != 0) FailRingFull(id, idRing->idSize);
  }
  // Arms an asynchronous receive on h; a failure ends the child.
  void ArmReceive(int h) const;

  // MSG_ABORT to the agent now, or as soon as the pipe can send.
  void AbortAgent();
  // The answer to the agent's MSG_STOP: now, or as soon as the pipe can send.
  void AnswerStop();
  // Moves the stop and abort states on when the pipe can send: a confirmed stop ends the
  // child, a waiting MSG_ABORT or MSG_STOP leaves. true when the pipe is free for more.
  bool PumpStopAndAbort();

  // The child's start: its report and console hooks, the pipe, and with netLoad the
  // network load the agent passed (DacmnPtd childWord1, childWord2).
  void Begin(ErhHook reportHook, ErhHook consoleHook, bool netLoad);
  // Connects to the media agent (DacmnPtd maHost, maPort; with read-ahead when readAhead)
  // and takes its first message: the protocol negotiation and the geometry message. The
  // number of the geometry message, whose fields are next in the handle's receive message.
  // An unreachable or silent media agent ends the child (exit 2), one that aborts at once
  // too (exit 1; `peer` names it in the trace), a protocol it does not speak (exit 3).
  int ConnectMediaAgent(bool readAhead, const char* peer);
  // Whether the media agent's own segment is the ring (a local media agent, unless the
  // environment variable forceRemote is set); if not, the child's own segment is section 0
  // of the ring's buffers and extraBytes.
  void ChooseRing(const char* forceRemote, int extraBytes);
  // The ring's segment with the size in `ring`: made on the pipe (its key goes into `ring`)
  // or, local, the media agent's attached. A failure ends the child: 80/1003, exit 2.
  void SetUpRing();
  // File mode: the child's own ring of the bufNum and bufSize in `ring`, section 0 with
  // extraBytes behind the buffers, made and the pipe made asynchronous with read-ahead.
  void SetUpFileRing(int extraBytes);

 private:
  [[noreturn]] void FailRingFull(int id, int held) const;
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
