// System V segments of a harness process never outlive it, however it ends (a crash, a
// kill, a run by hand): every harness is linked with --wrap=shmget,shmctl, and a segment
// made in the process is attached once here and marked for removal at once, so the system
// removes it when its last attachment goes, at the latest with the process. A marked
// segment's key is no longer known to the system: a look-up by that key (the attach of a
// reader in the same process) is answered with the segment's id here, and its status
// (IPC_STAT, which the attach checks against the key it was told) carries that key again.
// The removal the code under test asks for (IPC_RMID) drops the attachment made here.
#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace {

struct Segment {
  key_t key;
  int id;
  size_t size;
  void* keeper;  // the attachment that holds the marked segment
};

std::mutex& Lock() {
  static std::mutex lock;
  return lock;
}

std::vector<Segment>& Segments() {
  static std::vector<Segment>* const segments = new std::vector<Segment>;
  return *segments;
}

}  // namespace

namespace vexa_fuzz {

size_t SegmentsHeld() {
  const std::lock_guard<std::mutex> guard(Lock());
  return Segments().size();
}

}  // namespace vexa_fuzz

extern "C" {

int __real_shmget(key_t key, size_t size, int flags);
int __real_shmctl(int id, int command, struct shmid_ds* info);

int __wrap_shmget(key_t key, size_t size, int flags) {
  const std::lock_guard<std::mutex> guard(Lock());
  if (key != IPC_PRIVATE) {
    for (const Segment& s : Segments()) {
      if (s.key != key) continue;
      if ((flags & IPC_CREAT) && (flags & IPC_EXCL)) {
        errno = EEXIST;
        return -1;
      }
      if (size > s.size) {
        errno = EINVAL;
        return -1;
      }
      return s.id;
    }
  }
  const int id = __real_shmget(key, size, flags);
  if (id < 0 || !(flags & IPC_CREAT)) return id;
  struct shmid_ds info = {};
  // Only a segment this process has just made (not one that was there already).
  if (__real_shmctl(id, IPC_STAT, &info) != 0 || info.shm_cpid != getpid() || info.shm_nattch != 0)
    return id;
  void* const keeper = shmat(id, nullptr, SHM_RDONLY);
  if (keeper == reinterpret_cast<void*>(-1)) return id;
  __real_shmctl(id, IPC_RMID, nullptr);
  Segments().push_back({key, id, info.shm_segsz, keeper});
  return id;
}

int __wrap_shmctl(int id, int command, struct shmid_ds* info) {
  if (command == IPC_STAT) {
    const int rc = __real_shmctl(id, command, info);
    if (rc != 0 || !info) return rc;
    const std::lock_guard<std::mutex> guard(Lock());
    for (const Segment& s : Segments())
      if (s.id == id) info->shm_perm.__key = s.key;
    return rc;
  }
  if (command != IPC_RMID) return __real_shmctl(id, command, info);
  const std::lock_guard<std::mutex> guard(Lock());
  std::vector<Segment>& segments = Segments();
  for (auto it = segments.begin(); it != segments.end(); ++it) {
    if (it->id != id) continue;
    shmdt(it->keeper);
    segments.erase(it);
    return 0;
  }
  return __real_shmctl(id, command, info);
}

}  // extern "C"
