// Raw backup agent rawsave: backs up whole devices (the sections of -section: block devices
// such as disks, partitions, LVM volumes, md arrays and loop devices, or character devices)
// as single objects into the record stream of the volume backup agent, in two passes over
// the sections (a size pass and a backup pass). It shares the option module, the
// filesystem switch, status, compression and encoding and the report hooks of volbackup.
//
// Rule: every way out of the running agent goes through RawsaveExit (the value of BdaExit
// once the switch is set up); it never returns and may be called from callbacks and from
// inside itself.
#pragma once

#include <stdint.h>

#include "da/bda/bdasw.h"

extern "C" {

enum {
  RAWSAVE_RECORD_MAX = 1048576,  // largest data record (header and room)
  RAWSAVE_EXIT_PAUSE = 10,       // seconds before the controller connection is closed
};

// The pass callback RawBackup runs on an opened section device (RawSizeObj in the size
// pass, RawBackupObj in the backup pass): 1, or 0 when the device ended in the failed
// state.
typedef int (*RawPassFn)(BdaSysFile* file);
extern RawPassFn rawPassCallback;

// The section `i` of the option record: stat of its device (the sectionDevices entry, or
// the section name when that entry is " "); a block or character device is opened,
// checked (IsMounted: 81/304 warning; CheckDev: 81/303; Capacity: 81/305, also when its
// size cannot be known), named by its section name and handed to the pass callback. 1 when
// the callback ran and the device did not end in the failed state; else 0 (a stat failure
// 81/315, any other type 81/302, a device refused by its checks).
int RawBackup(int i);
// Size pass: counts the device and adds its size to the expected amount; closes it. 1, or
// 0 when the open had failed.
int RawSizeObj(BdaSysFile* file);
// Backup pass: the attribute record, the data (compressed with -compress above 1024
// bytes, else RawDumpSection), then the end record, or the error record when the device
// could not be read whole: a read failed, or it ended before its size (81/306 for either
// form of the data) (objectsDone counts only the former). Record failures end the agent
// (81/33, 81/34, 81/1251, exit code 4). 1, or 0 when the device was not read whole.
int RawBackupObj(BdaSysFile* file);
// The plain data records of the open device from its start: each record's data room is a
// whole number of -blksize blocks and of the device's logical blocks (the record's length is the
// whole room, its data length what was read; the unread rest of the room is zero), at file
// positions in order. Bytes left when reading stops early are reported (81/306). Record failures
// end the agent. Returns 1.
int RawDumpSection(BdaSysFile* file);
// The agent's exit: the data path ends (a failure there turns 0 into 4), the
// post-execution script runs with BDACC (its result or-ed in), the end is reported and
// told to the session manager (6, or 1 with the code), KZ2RAWSAVEEXITPAUSE seconds
// (default RAWSAVE_EXIT_PAUSE) pass before the controller connection is closed, and the
// process ends with the code. Never returns; each step runs at most once.
[[noreturn]] void RawsaveExit(int code);
// The whole program: never returns. An -output that is a section's device (80/1004) and a
// run that backed up no section (81/47) end it with 4.
[[noreturn]] void RawsaveMain(int argc, char** argv);

// The START record's description: "-sections\n" and a "\t\"name\"\n" line per section
// name, whole lines only, into `buffer` of `size` bytes (always ended). Returns `buffer`.
char* RawsaveDescription(char* buffer, size_t size);

}  // extern "C"
