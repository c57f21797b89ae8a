// Shared memory and pipe pairs of the IPC library.
//
// Bulk data between an agent and its media agent or network child lies in a System V
// shared-memory segment; only short messages naming buffers travel over a connection.
// A segment is attached to an existing IPC handle (the connection it belongs to) or to
// a fresh one, which then becomes a shared-memory handle (IPC_TYPE_SHMEM). An agent
// talks to its network child over a pipe pair: a handle of IPC_TYPE_PIPE, framed and
// waited on like a socket. Every failure marks an IPC_E* code (ipc.h) with the system
// error number and returns -1.
#pragma once

#include "ipc/ipc.h"

extern "C" {

enum {
  IPC_SHMEM_PERM = 0600,             // mode of created segments: owner only
  IPC_SHMEM_KEY_BASE = 0x6A501994,   // keys of created segments are tried from base + 1 up
  IPC_SHMEM_ATTACH_RETRIES = 100,    // pauses while an attached segment does not exist yet
  IPC_SHMEM_ATTACH_PAUSE_MS = 1000,  // length of one pause
};

// Creates a segment of `size` bytes (1 or more) under the first free key above
// IPC_SHMEM_KEY_BASE, attaches it to handle h (which this process then owns) and stores
// its address in *address. 3021 when no segment can be created (or h already holds
// one), 3022 when it cannot be attached (the new segment is removed again).
int IpcAllocShmem(int h, void** address, int size);
// Attaches the existing segment `key`, which must hold at least `size` (1 or more)
// bytes, to handle h. A segment that does not exist yet is waited for: up to
// IPC_SHMEM_ATTACH_RETRIES pauses of IPC_SHMEM_ATTACH_PAUSE_MS. Failure: 3022.
int IpcAttachShmem(int h, int key, void** address, int size);
// Attaches exactly one segment, at once: the segment `id` when id >= 0 (it must still be
// the one under `key`), else the one under `key` now; when creator > 0, process `creator`
// must have made it. Nothing is waited for and no other segment is ever attached: a key
// can come back with another process's segment once its own is gone, an id cannot. 3022
// with ENOENT (or EIDRM) when the segment is gone, EPERM when it is another one, EINVAL
// when it holds less than `size` bytes.
int IpcAttachShmemExact(int h, int key, int id, long creator, void** address, int size);
// Detaches the segment of h, leaving it in the system. 3024: none; 3036: shmdt failed.
int IpcDetachShmem(int h);
// Detaches and removes the segment of h; only its creator may. 3024: none; 3023: not
// the owner (the segment stays attached) or removal failed (also when it is gone already:
// marked for removal and detached by every other process); 3036: shmdt failed.
int IpcFreeShmem(int h);
// The key of the segment attached to h, or -1 (3024 when none is attached).
int IpcGetShmemKey(int h);
// The system's id of the segment attached to h, or -1 (3024 when none is attached).
int IpcGetShmemId(int h);
// Marks the segment attached to h for removal when process `creator` made it: the system
// removes it once the last process has detached it, and a process that dies detaches it
// too, so no death leaves it behind. Its key no longer finds it: every process that is to
// attach it must have done so. 1 marked, 0 made by another process (left as it is), -1
// on failure (3024: none attached; 3023: it cannot be marked).
int IpcRemoveShmemAtLastDetach(int h, long creator);

// A new pipe handle with both pipes open, or -1 (3025, 3026; the handle is released).
int IpcOpenPipes(void);
// Right after fork, each side keeps its two ends: the parent reads what the child
// writes and writes what the child reads. 3027: not a pipe handle; 3036: already
// prepared.
int IpcPrepareParentPipesAfterFork(int h);
int IpcPrepareChildPipesAfterFork(int h);
// Closes the pipe ends this process holds and releases the handle. 3027: not a pipe
// handle. The handle's shared memory, if any, must be freed or detached before.
int IpcClosePipes(int h);

}  // extern "C"
