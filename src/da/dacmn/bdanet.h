// The backup network child: relays the blocks a backup agent writes into the shared-memory
// ring to a media agent on another host, and the media agent's acknowledgements back.
//
// The child is forked by the buffer manager through KZ2_CreateBDANetIO (netchild.h) and
// talks to the agent over the pipe pair DacmnPtd.maIpcHandle as a local media agent would:
// it answers the agent's MSG_OPEN with MSG_LISTEN (the ring's geometry), takes MSG_DATA
// announcements (buffer ids) and gives back MSG_DATA acknowledgements. Towards the media
// agent every buffer goes out as MSG_DATA followed by the buffer's bytes (remote), or as
// MSG_DATA alone when the media agent's own segment is used (local). With an empty host
// and port -1 the child writes the blocks to a file instead (NetMainFile). The child ends
// only through BdaNetExit with one of the DA_NET_EXIT_* codes (netchild.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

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
  NET_ID_RING_SLOTS = 64,     // capacity of a NetIdRing: the largest bufNum the child takes
  DA_SHM_EXTRA_BYTES = 16,    // bytes after the buffers of a segment the child makes
  DA_BLOCK_HEADER_SIZE = 64,  // the block header at the start of every block
};

}  // extern "C"

// A ring of buffer ids over kSlots slots, the one kind both network children keep: ids
// leave in the order they came, a full ring takes nothing more (-1) and an empty one gives
// nothing (-1). idWritten counts the slots ever written (up to kSlots): resynchronisation
// only reads slots that hold an id. The backup child's rings are NetIdRing (64 slots), the
// restore child's RNetIdRing (256 slots, rdanet.h).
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

typedef DaNetIdRing<NET_ID_RING_SLOTS> NetIdRing;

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

// Checks a geometry a peer announced before anything is attached or sized from it: bufSize
// a multiple of 8 above the block header and the rounded bufOffset, 1 <= bufNum <=
// maxBufNum, section >= 0, every buffer of the section inside shmemSize, and sizes within
// int32. 0 acceptable; -1 with a short reason in *why (a static text).
int DaShmRingCheck(const DaShmRing* ring, int maxBufNum, const char** why);

// The child's body: connects to the media agent (DacmnPtd maHost, maPort), or with an empty
// host and port -1 runs NetMainFile (DacmnPtd filePath). Never returns.
[[noreturn]] void NetMain(void);
// File mode: every announced block is written whole to `path`. Never returns.
[[noreturn]] void NetMainFile(const char* path);

// The child's report and console hooks: the message goes to the agent on the pipe (a
// packed report as its own message 15, a console text as MSG_CON). 1 sent, -1 failed.
int NetReportHook(const char* message);
int NetConsoleHook(const char* message);

// Reconnection to the media agent after a network failure (remote media agent only).
// Closes *maHandle, connects again for up to KZ2RECONNECT_RETRY seconds (600), reads the
// media agent's geometry and counters and resynchronises both rings. 1 reconnected
// (*maHandle is the new connection, the counters are the media agent's), 0 try again,
// -1 give up.
int ReconnectDAMA(int* maHandle, NetIdRing* dataRing, NetIdRing* ackRing, int* blockCRC,
                  int* ackCRC, int bufNum);
// Puts the `missed` acknowledgements that never arrived into the ack ring: the ids after
// the one last put, in order, modulo `modulus`. 0, or -1 when the ring cannot take them.
int NetFwdAck(NetIdRing* ring, int missed, int modulus);
// Makes the last `count` ids taken from the ring current again, so that they are sent
// once more. 0, or -1 when the ring does not hold that many earlier ids.
int NetRewData(NetIdRing* ring, int count);
// Waits up to `seconds` for one message on handle h and receives it into buffer (at most
// 1024 bytes) or, buffer null, into the handle's receive message. 1 a message arrived,
// 0 the connection closed, -1 time-out or receive error.
int WaitForMessage(int h, char* buffer, int seconds);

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

}  // extern "C"
