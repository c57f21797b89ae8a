// Shared memory and pipe pairs (ipcshm.h): the System V segment that holds an agent's
// block ring, attached to an IPC handle as creator (owner) or borrower, and the pipe
// pair between an agent and its network child. Called by the block buffer managers
// and the network children; IpcCloseConnection (ipc.cpp) frees or detaches segments and
// closes pipe pairs through here.
// Rules: only the owner removes a segment; a size that a peer names is checked against
// the segment before it is attached; a pipe descriptor is closed once and then set -1.
#include "ipc/ipcshm.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdint>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "ipc/ipcsys.h"

CMN_SOURCE_ID("lib/ipc/ipcshm.cpp");

namespace {

enum { kTraceLevel = 10, kFailLevel = 1 };

enum PipeState { kPipesOpen = 1, kParentSide = 2, kChildSide = 3 };

int Fail(int code, int sysErrno, const char* function) {
  ERH_MARK(code, sysErrno, function, ERH_LEVEL_MAJOR);
  return -1;
}

void CloseFd(int32_t& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The handle's entry when it holds a segment; otherwise marks 3024 (or the look-up's
// error) and gives null.
IpcHandleEntry* EntryWithSegment(int h, const char* function) {
  IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e) return nullptr;
  if (!e->shmAttached) {
    DBG_PLAIN(kFailLevel, "[%s] IpcHandle %d has no shared memory attached", function, h);
    Fail(IPC_ESHMNONE, 0, function);
    return nullptr;
  }
  return e;
}

// Checks that a segment may be put on the handle: a usable size and no segment yet.
bool CanTakeSegment(int h, const IpcHandleEntry* e, int size, int code, const char* function) {
  if (size < 1) {
    DBG_PLAIN(kFailLevel, "[%s] invalid shared memory size %d", function, size);
    Fail(code, EINVAL, function);
    return false;
  }
  if (e->shmAttached) {
    DBG_PLAIN(kFailLevel, "[%s] IpcHandle %d already holds shared memory (key %d)", function, h,
              e->shmKey);
    Fail(code, EBUSY, function);
    return false;
  }
  return true;
}

void StoreSegment(IpcHandleEntry* e, bool owner, int size, int id, void* address, key_t key) {
  e->shmAttached = 1;
  e->shmOwner = owner ? 1 : 0;
  e->shmSize = static_cast<uint32_t>(size);
  e->shmId = id;
  e->shmAddress = address;
  e->shmKey = static_cast<int32_t>(key);
  if (e->type == IPC_TYPE_UNSET) e->type = IPC_TYPE_SHMEM;
}

// Detaches the segment; on success the entry no longer holds it.
int DetachSegment(IpcHandleEntry* e, const char* function) {
  if (shmdt(e->shmAddress) != 0) {
    const int err = errno;
    DBG_PLAIN(kFailLevel, "[%s] shmdt(%p) failed (err=%d)", function, e->shmAddress, err);
    return Fail(IPC_EINTERNAL, err, function);
  }
  e->shmAttached = 0;
  e->shmAddress = nullptr;
  return 0;
}

// Why segment `id` is not the one to attach (0 when it is): gone (ENOENT), not under `key` or
// not made by process `creator` (creator > 0) (EPERM), smaller than `size` bytes (EINVAL).
int SegmentRefused(int id, int key, long creator, int size, const char* function) {
  struct shmid_ds info = {};
  if (shmctl(id, IPC_STAT, &info) != 0) {
    const int err = errno;
    DBG_PLAIN(kFailLevel, "[%s] shmctl(%d, IPC_STAT) failed (err=%d)", function, id, err);
    return err == EINVAL || err == EIDRM ? ENOENT : err;
  }
  if (static_cast<int>(info.shm_perm.__key) != key) {
    DBG_PLAIN(kFailLevel, "[%s] segment %d is under key %d, not %d", function, id,
              static_cast<int>(info.shm_perm.__key), key);
    return EPERM;
  }
  if (creator > 0 && static_cast<long>(info.shm_cpid) != creator) {
    DBG_PLAIN(kFailLevel, "[%s] segment %d was made by process %ld, not %ld", function, id,
              static_cast<long>(info.shm_cpid), creator);
    return EPERM;
  }
  if (info.shm_segsz < static_cast<size_t>(size)) {
    DBG_PLAIN(kFailLevel, "[%s] segment %d holds %zu bytes, %d expected", function, id,
              static_cast<size_t>(info.shm_segsz), size);
    return EINVAL;
  }
  return 0;
}

// Attaches segment `id`, found under `key`, to the entry of h when it is the one to attach
// (SegmentRefused), and checks again once it is attached (an attached segment cannot go): a
// size that a peer named is never trusted, and no other segment is written. 3022 otherwise.
int AttachFound(IpcHandleEntry* e, int id, int key, long creator, void** address, int size,
                const char* function) {
  int refused = SegmentRefused(id, key, creator, size, function);
  if (refused != 0) return Fail(IPC_ESHMATTACH, refused, function);
  void* const at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    const int err = errno;
    DBG_PLAIN(kFailLevel, "[%s] shmat(%d) failed (err=%d)", function, id, err);
    return Fail(IPC_ESHMATTACH, err == EINVAL || err == EIDRM ? ENOENT : err, function);
  }
  refused = SegmentRefused(id, key, creator, size, function);
  if (refused != 0) {
    shmdt(at);
    return Fail(IPC_ESHMATTACH, refused, function);
  }
  StoreSegment(e, false, size, id, at, static_cast<key_t>(key));
  if (address) *address = at;
  DBG_PLAIN(kTraceLevel, "Attached shared memory: ShmHandle=%lx ShmKey=%lx BuffSize=%d",
            static_cast<unsigned long>(id), static_cast<unsigned long>(static_cast<uint32_t>(key)),
            size);
  return 0;
}

int PreparePipes(int h, const char* function, bool parent) {
  IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e) return -1;
  if (e->type != IPC_TYPE_PIPE) {
    DBG_PLAIN(kFailLevel, "[%s] IpcHandle %d is not a pipe handle (type %d)", function, h, e->type);
    return Fail(IPC_ENOTPIPE, 0, function);
  }
  // A second preparation would close descriptor numbers that may be in use again.
  if (e->pipeState != kPipesOpen) {
    DBG_PLAIN(kFailLevel, "[%s] pipes of IpcHandle %d already prepared (state %d)", function, h,
              e->pipeState);
    return Fail(IPC_EINTERNAL, EINVAL, function);
  }
  if (parent) {
    CloseFd(e->pipeA[1]);
    CloseFd(e->pipeB[0]);
    e->pipeReadFd = e->pipeA[0];
    e->pipeWriteFd = e->pipeB[1];
    e->pipeState = kParentSide;
  } else {
    CloseFd(e->pipeA[0]);
    CloseFd(e->pipeB[1]);
    e->pipeReadFd = e->pipeB[0];
    e->pipeWriteFd = e->pipeA[1];
    e->pipeState = kChildSide;
  }
  DBG_PLAIN(kTraceLevel, "[%s] IpcHandle %d: read fd %d, write fd %d", function, h, e->pipeReadFd,
            e->pipeWriteFd);
  return 0;
}

}  // namespace

extern "C" {

int IpcAllocShmem(int h, void** address, int size) {
  static const char kFn[] = "IpcAllocShmem";
  IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e || !CanTakeSegment(h, e, size, IPC_ESHMCREATE, kFn)) return -1;
  // Keys are counted in 32 bits and may wrap; IPC_PRIVATE and -1 are not keys.
  uint32_t key = static_cast<uint32_t>(IPC_SHMEM_KEY_BASE);
  int id = -1;
  for (;;) {
    ++key;
    if (key == static_cast<uint32_t>(IPC_SHMEM_KEY_BASE)) {
      DBG_PLAIN(kFailLevel, "[%s] every shared memory key is in use", kFn);
      return Fail(IPC_ESHMCREATE, EEXIST, kFn);
    }
    const key_t k = static_cast<key_t>(key);
    if (k == IPC_PRIVATE || k == static_cast<key_t>(-1)) continue;
    id = shmget(k, static_cast<size_t>(size), IPC_CREAT | IPC_EXCL | IPC_SHMEM_PERM);
    if (id >= 0) break;
    const int err = errno;
    if (err == EEXIST) continue;
    DBG_PLAIN(kFailLevel, "[%s] shmget(%d, %d, IPC_CREAT|IPC_EXCL|IPC_SHMEM_PERM) failed (err=%d)",
              kFn, static_cast<int>(k), size, err);
    return Fail(IPC_ESHMCREATE, err, kFn);
  }
  void* const at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    const int err = errno;
    DBG_PLAIN(kFailLevel, "[%s] shmat(%d) failed (err=%d)", kFn, id, err);
    shmctl(id, IPC_RMID, nullptr);  // nobody else knows the new segment
    return Fail(IPC_ESHMATTACH, err, kFn);
  }
  StoreSegment(e, true, size, id, at, static_cast<key_t>(key));
  if (address) *address = at;
  DBG_PLAIN(kTraceLevel, "Created shared memory: ShmHandle=%lx ShmKey=%lx BuffSize=%d",
            static_cast<unsigned long>(id), static_cast<unsigned long>(key), size);
  return 0;
}

int IpcAttachShmem(int h, int key, void** address, int size) {
  static const char kFn[] = "IpcAttachShmem";
  IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e || !CanTakeSegment(h, e, size, IPC_ESHMATTACH, kFn)) return -1;
  int id = -1;
  for (int retries = 0;; ++retries) {
    id = shmget(static_cast<key_t>(key), static_cast<size_t>(size), IPC_SHMEM_PERM);
    if (id >= 0) break;
    const int err = errno;
    if (err != ENOENT || retries >= IPC_SHMEM_ATTACH_RETRIES) {
      DBG_PLAIN(kFailLevel, "[%s] shmget(%d, %d, IPC_SHMEM_PERM) failed (err=%d, %d retries)", kFn,
                key, size, err, retries);
      return Fail(IPC_ESHMATTACH, err, kFn);
    }
    // The creator may not have made the segment yet.
    DBG_PLAIN(kTraceLevel, "[%s] shared memory key %d not there yet, retry %d", kFn, key,
              retries + 1);
    ipcSysOps.sleepMs(IPC_SHMEM_ATTACH_PAUSE_MS);
  }
  return AttachFound(e, id, key, -1, address, size, kFn);
}

int IpcAttachShmemExact(int h, int key, int id, long creator, void** address, int size) {
  static const char kFn[] = "IpcAttachShmemExact";
  IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e || !CanTakeSegment(h, e, size, IPC_ESHMATTACH, kFn)) return -1;
  if (id < 0) {
    id = shmget(static_cast<key_t>(key), 0, IPC_SHMEM_PERM);
    if (id < 0) {
      const int err = errno;
      DBG_PLAIN(kFailLevel, "[%s] no shared memory under key %d (err=%d)", kFn, key, err);
      return Fail(IPC_ESHMATTACH, err, kFn);
    }
  }
  return AttachFound(e, id, key, creator, address, size, kFn);
}

int IpcDetachShmem(int h) {
  static const char kFn[] = "IpcDetachShmem";
  IpcHandleEntry* const e = EntryWithSegment(h, kFn);
  if (!e) return -1;
  if (DetachSegment(e, kFn) != 0) return -1;
  DBG_PLAIN(kTraceLevel, "[%s] detached shared memory key %d from IpcHandle %d", kFn, e->shmKey, h);
  return 0;
}

int IpcFreeShmem(int h) {
  static const char kFn[] = "IpcFreeShmem";
  IpcHandleEntry* const e = EntryWithSegment(h, kFn);
  if (!e) return -1;
  if (!e->shmOwner) {
    DBG_PLAIN(kFailLevel, "[%s] IpcHandle %d did not create shared memory key %d", kFn, h,
              e->shmKey);
    return Fail(IPC_ESHMFREE, EPERM, kFn);
  }
  if (DetachSegment(e, kFn) != 0) return -1;
  e->shmOwner = 0;
  if (shmctl(e->shmId, IPC_RMID, nullptr) != 0) {
    const int err = errno;
    DBG_PLAIN(kFailLevel, "[%s] shmctl(%d, IPC_RMID) failed (err=%d)", kFn, e->shmId, err);
    return Fail(IPC_ESHMFREE, err, kFn);
  }
  DBG_PLAIN(kTraceLevel, "[%s] removed shared memory key %d", kFn, e->shmKey);
  return 0;
}

int IpcGetShmemKey(int h) {
  IpcHandleEntry* const e = EntryWithSegment(h, "IpcGetShmemKey");
  return e ? e->shmKey : -1;
}

int IpcGetShmemId(int h) {
  IpcHandleEntry* const e = EntryWithSegment(h, "IpcGetShmemId");
  return e ? e->shmId : -1;
}

int IpcRemoveShmemAtLastDetach(int h, long creator) {
  static const char kFn[] = "IpcRemoveShmemAtLastDetach";
  IpcHandleEntry* const e = EntryWithSegment(h, kFn);
  if (!e) return -1;
  struct shmid_ds info = {};
  if (shmctl(e->shmId, IPC_STAT, &info) != 0) {
    const int err = errno;
    DBG_PLAIN(kFailLevel, "[%s] shmctl(%d, IPC_STAT) failed (err=%d)", kFn, e->shmId, err);
    return Fail(IPC_ESHMFREE, err, kFn);
  }
  if (static_cast<long>(info.shm_cpid) != creator) return 0;
  if (shmctl(e->shmId, IPC_RMID, nullptr) != 0) {
    const int err = errno;
    DBG_PLAIN(kFailLevel, "[%s] shmctl(%d, IPC_RMID) failed (err=%d)", kFn, e->shmId, err);
    return Fail(IPC_ESHMFREE, err, kFn);
  }
  DBG_PLAIN(kTraceLevel, "[%s] shared memory key %d goes with its last detach", kFn, e->shmKey);
  return 1;
}

int IpcOpenPipes(void) {
  static const char kFn[] = "IpcOpenPipes";
  const int h = IpcFindEmptyIpcHandle();
  if (h < 0) return -1;
  IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e) return -1;
  // Close-on-exec: a script started later must not hold the child's pipe open.
  int a[2] = {-1, -1};
  if (pipe2(a, O_CLOEXEC) != 0) {
    const int err = errno;
    DBG_PLAIN(kFailLevel, "[%s] pipe() for the first pipe failed (err=%d)", kFn, err);
    IpcReleaseIpcHandle(h);
    return Fail(IPC_EPIPEA, err, kFn);
  }
  int b[2] = {-1, -1};
  if (pipe2(b, O_CLOEXEC) != 0) {
    const int err = errno;
    DBG_PLAIN(kFailLevel, "[%s] pipe() for the second pipe failed (err=%d)", kFn, err);
    close(a[0]);
    close(a[1]);
    IpcReleaseIpcHandle(h);
    return Fail(IPC_EPIPEB, err, kFn);
  }
  e->type = IPC_TYPE_PIPE;
  e->pipeA[0] = a[0];
  e->pipeA[1] = a[1];
  e->pipeB[0] = b[0];
  e->pipeB[1] = b[1];
  e->pipeReadFd = -1;
  e->pipeWriteFd = -1;
  e->pipeState = kPipesOpen;
  DBG_PLAIN(kTraceLevel, "[%s] IpcHandle %d: pipe A (%d, %d), pipe B (%d, %d)", kFn, h, a[0], a[1],
            b[0], b[1]);
  return h;
}

int IpcPrepareParentPipesAfterFork(int h) {
  return PreparePipes(h, "IpcPrepareParentPipesAfterFork", true);
}

int IpcPrepareChildPipesAfterFork(int h) {
  return PreparePipes(h, "IpcPrepareChildPipesAfterFork", false);
}

int IpcClosePipes(int h) {
  static const char kFn[] = "IpcClosePipes";
  IpcHandleEntry* const e = IpcGetEntry(h);
  if (!e) return -1;
  if (e->type != IPC_TYPE_PIPE) {
    DBG_PLAIN(kFailLevel, "[%s] IpcHandle %d is not a pipe handle (type %d)", kFn, h, e->type);
    return Fail(IPC_ENOTPIPE, 0, kFn);
  }
  // A segment still on the handle would outlive it: free it when it is ours, else
  // detach it, as closing the connection does.
  int result = 0;
  if (e->shmAttached) result = e->shmOwner ? IpcFreeShmem(h) : IpcDetachShmem(h);
  if (e->pipeState == kPipesOpen || e->pipeState == kParentSide) {
    CloseFd(e->pipeA[0]);
    CloseFd(e->pipeB[1]);
  }
  if (e->pipeState == kPipesOpen || e->pipeState == kChildSide) {
    CloseFd(e->pipeB[0]);
    CloseFd(e->pipeA[1]);
  }
  e->pipeReadFd = -1;
  e->pipeWriteFd = -1;
  e->pipeState = 0;
  DBG_PLAIN(kTraceLevel, "[%s] IpcHandle %d closed", kFn, h);
  if (IpcReleaseIpcHandle(h) != 0) result = -1;
  return result;
}

}  // extern "C"
