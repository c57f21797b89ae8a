// Which objects share storage with a raw device: the same device by any name, the whole
// disk of a partition and the partitions of a disk, the devices stacked on it or under it
// (holders and slaves in /sys/class/block: device mapper, md, ...), a loop device's backing
// file and the device that holds that file, and a file on a file system of any of these.
// Used by the raw agents to refuse an output or target that would write over a section.
// Rules: only what the system shows counts (sysfs and the status of the objects); what
// cannot be looked at is taken as apart, so the answer errs only where the system hides a
// relation. Nothing is opened for writing.
#pragma once

#include <stddef.h>

extern "C" {

// How writing `output` (a file, existing or to be created, or a device) would reach the
// storage of `device` (a block or character device, by any name): 1 with the relation as
// a phrase in `why` ("is", "is a partition of", "is the backing file of", "lies on", ...,
// to be followed by the device's name); 0 when they are apart or `device` cannot be
// looked at. `why` holds `whySize` bytes (may be 0).
int DevSharesStorage(const char* output, const char* device, char* why, size_t whySize);

}  // extern "C"
