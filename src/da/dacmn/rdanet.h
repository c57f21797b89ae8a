// The restore network child: puts the blocks a media agent on another host serves into the
// shared-memory ring of a restore agent, and the agent's acknowledgements back.
//
// The child is forked by the restore block reader through KZ2_CreateRDANetIO (netchild.h)
// and talks to the agent over the pipe pair DacmnPtd.maIpcHandle as a local media agent
// would: it announces the ring's geometry (MSG_LISTEN), announces every filled buffer
// (MSG_DATA "%d" id) and takes the agent's acknowledgements (MSG_DATA "%d%d" DA id, id).
// Towards the media agent it opens the stream (MSG_OPEN), takes every announced block
// (remote: the announcement followed by the buffer's bytes; local: the media agent's own
// segment) and passes each acknowledgement on. With an empty host and port -1 it reads the
// blocks from a file written by the backup child's file mode instead (RNetMainFile). The
// child ends only through RdaNetExit with one of the DA_NET_EXIT_* codes (netchild.h).
#pragma once

#include <stdint.h>

#include "da/dacmn/netcmn.h"  // DaShmRing, DaNetIdRing

extern "C" {

enum {
  RNET_ID_RING_SLOTS = 256,  // capacity of an RNetIdRing: the largest ring the child serves
  RNET_FILE_BLOCKS = 32,     // file mode: buffers of the ring (KZ2DABLOCKSPERDA, 1 .. 32)
};

}  // extern "C"

// The restore child's rings: the to-agent ring (filled, not yet announced to the agent) and
// the ack ring (acknowledged by the agent, not yet passed to the media agent; in file mode
// the buffers free for the next block). Put fails when 256 ids are held; only slots written
// since the last reset are ever read.
typedef DaNetIdRing<RNET_ID_RING_SLOTS> RNetIdRing;

// The entry points of netcmn.h under the restore child's names.
inline constexpr auto RNetIdRingReset = NetIdRingReset<RNET_ID_RING_SLOTS>;
inline constexpr auto RNetIdRingIsEmpty = NetIdRingIsEmpty<RNET_ID_RING_SLOTS>;
inline constexpr auto RNetIdRingPut = NetIdRingPut<RNET_ID_RING_SLOTS>;
inline constexpr auto RNetIdRingGet = NetIdRingGet<RNET_ID_RING_SLOTS>;

extern "C" {

// Checks a geometry announced for a restore ring before anything is attached or sized from
// it. The restore ring's buffers lie from the segment's start (buffer i at base + i x
// bufSize; the section is passed on and kept, never used for addresses): 1 <= bufNum <=
// maxBufNum, bufSize a multiple of 8 above the rounded bufOffset, the block header and a
// record header, section >= 0, and bufNum x bufSize within shmemSize. 0 acceptable; -1
// with a short reason in *why (a static text).
int RNetRingCheck(const DaShmRing* ring, int maxBufNum, const char** why);

// The child's body: connects to the media agent (DacmnPtd maHost, maPort), or with an empty
// host and port -1 runs RNetMainFile (DacmnPtd filePath). Never returns.
[[noreturn]] void RNetMain(void);
// File mode: the blocks of `path`, read in buffers of the block size the first block
// header of a regular file carries (8,192 .. 1,048,576; another size is refused with
// 80/1032 naming that size and the KZ2DABLOCKSIZE one, and the child ends with 2), else of
// KZ2DABLOCKSIZE bytes (8,192 .. 1,048,576; default 8,192), go to the agent in order. A read
// that fails or ends inside a block ends the reading; once the agent has given back every
// block before it and so asks for more, the failure is reported (80/1028 naming the file)
// and the agent aborted. At the end of the file, once the agent has taken every block, the
// child sends MSG_STOP: the agent knows the stream has no more blocks. An agent that stops
// first hears of neither. Never returns.
[[noreturn]] void RNetMainFile(const char* path);

// The child's report and console hooks: the message goes to the agent on the pipe (a
// packed report as its own message 15, a console text as MSG_CON). 1 sent, -1 failed.
int RNetReportHook(const char* message);
int RNetConsoleHook(const char* message);

}  // extern "C"
