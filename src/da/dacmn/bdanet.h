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

#include "da/dacmn/netcmn.h"  // DaShmRing, DaNetIdRing

extern "C" {

enum {
  NET_ID_RING_SLOTS = 64,  // capacity of a NetIdRing: the largest bufNum the child takes
};
}  // extern "C"

// The backup child's rings: the data ring (ids announced by the agent) and the ack ring
// (acknowledged by the media agent); the NetIdRing* entry points of netcmn.h serve them.
typedef DaNetIdRing<NET_ID_RING_SLOTS> NetIdRing;

extern "C" {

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

}  // extern "C"
