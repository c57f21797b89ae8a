// Names of what a restore leaves in a target directory while an object is not whole yet:
// a file being written (".vexa-part-<run>-<n>", renamed into place when whole) and a
// directory of data kept for a name still to come (".vexa-kept-<run>-<n>"). <run> is
// "<host>-<pid>-<start>": a hash of the host name, the writer's process id and its start
// time (clock ticks since boot), so that a later run can tell a leftover of a writer that
// is gone (killed) from one that still runs on this host. Used by the volume restore's
// POSIX layer and by the simulated SMS target service (which is built with this file).
// Rule: a name of another host, or of a writer that may still run, is never removed.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

#define CMN_PART_FILE "part"  // kind of a file being written
#define CMN_PART_KEPT "kept"  // kind of a directory of kept data

// The `n`-th name of `kind` (CMN_PART_FILE, CMN_PART_KEPT) of this process into `out`
// (`size` bytes). 0, or -1 when it does not fit.
int CmnPartName(const char* kind, uint64_t n, char* out, size_t size);

// 1 when `name` is a whole name of either kind (host, process, start time and number)
// that a writer of this host left and that writer no longer runs (its process is gone, or
// its id now belongs to a process started at another time); 0 for any other name, another
// host's, this process's own, and one whose writer may still run.
int CmnPartIsStale(const char* name);

// What a sweep did with one stale name of a directory: removed (1), or left (0: a
// directory of the kept kind that holds names its writer does not make). Told once per
// such name, so that the caller reports it.
typedef void (*CmnPartSweepNote)(const char* name, int removed, void* context);

// Removes from the directory `dirFd` (any descriptor of it, also O_PATH) the stale names
// (CmnPartIsStale): regular files and symbolic links of the file kind, and directories of the kept
// kind that hold only what a writer puts there (regular files named by a number, and stale names of
// the file kind), with what they hold; a kept directory that holds anything else is left
// whole. Nothing is followed through a symbolic link and nothing else is removed. Each
// stale name removed or left goes to `note` (when not null). The count of names removed,
// or -1 with errno when the directory cannot be read.
int CmnPartSweep(int dirFd, CmnPartSweepNote note, void* context);

}  // extern "C"
