// Statuses kept from the counting pass for the backup pass (see keptstat.h): a table of
// compact statuses in one reserved region, in the order they were kept, with a chained hash
// index by inode built only when the backup pass leaves that order, and one
// inotify instance with a watch per listed directory. A directory's watch is looked up
// once per directory of each pass (the watch of an inode already watched comes back
// unchanged); the events are read when a directory is entered and every few files, and
// each marks its directory changed. Called by linuxops only.
// Rules: a kept status is used only when it was kept under the same watch as the
// directory now listed and that watch reported nothing; the queue's overflow or a failed
// read forgets everything for the rest of the run.
#include "da/bda/keptstat.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"

CMN_SOURCE_ID("da/bda/keptstat.cpp");

namespace {

// Every change that can alter an entry's status or which inode a name leads to. (Writes
// through a shared mapping report nothing until the writer closes the file.)
constexpr uint32_t kWatchMask = IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kMaxKept = 1u << 18;  // about 20 MiB of statuses
constexpr uint32_t kChunk = 4096;        // statuses per chunk
constexpr int kReadEvery = 256;          // kept statuses used between two reads of events

struct Kept {
  uint64_t inode;
  int64_t size;
  int64_t blocks;
  int64_t atimeSec;
  int64_t mtimeSec;
  int64_t ctimeSec;
  uint32_t atimeNsec;
  uint32_t mtimeNsec;
  uint32_t ctimeNsec;
  uint32_t mode;
  uint32_t uid;
  uint32_t gid;
  int32_t watch;
  uint32_t next;  // the next status of the same hash chain, plus 1 (0: none)
};

// The watch of a directory on the stack, known while the same directory is there.
struct DirWatch {
  const DIR* stream = nullptr;
  uint64_t inode = 0;
  int watch = -1;
  int untilRead = 0;
};

bool keeping = false;
bool backupPass = false;  // the last call came from the backup pass
bool forgotten = false;   // the watch lost events: nothing kept is used any more
uint64_t keptDevice = 0;
int notifyFd = -1;
// The statuses and the heads of their hash chains (index plus 1, 0: none) in one region,
// reserved at the first status kept and filled from its start: large pages where the
// system gives them, since a fault per small page would cost more than the stats saved.
constexpr size_t kLargePage = size_t{2} << 20;
constexpr size_t kBuckets = kMaxKept;  // a power of two
constexpr size_t kRegionSize =
    (kMaxKept * sizeof(Kept) + kBuckets * sizeof(uint32_t) + 2 * kLargePage - 1) / kLargePage *
    kLargePage;
void* region = nullptr;
Kept* kept = nullptr;
uint32_t* buckets = nullptr;
uint32_t keptCount = 0;
uint32_t indexed = 0;  // statuses in the hash index: the first ones kept
// The backup pass meets files in the order the counting pass kept them: the status after
// the last one found is tried before the hash chain.
uint32_t nextGuess = 0;
std::vector<uint8_t> changed;  // by watch: something changed in that directory
DirWatch dirWatches[SYS_DIR_MAX];

bool Reserve() {
  if (region) return true;
  void* const at = mmap(nullptr, kRegionSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) {
    DBG_PLAIN(10, "KeptStatus: no room for statuses (errno %d)", errno);
    keeping = false;
    return false;
  }
  region = at;
  const uintptr_t aligned =
      (reinterpret_cast<uintptr_t>(at) + kLargePage - 1) & ~uintptr_t{kLargePage - 1};
#ifdef MADV_HUGEPAGE
  madvise(reinterpret_cast<void*>(aligned), kRegionSize - kLargePage, MADV_HUGEPAGE);
#endif
  buckets = reinterpret_cast<uint32_t*>(aligned);
  kept = reinterpret_cast<Kept*>(buckets + kBuckets);
  return true;
}

uint32_t BucketOf(uint64_t inode) {
  uint64_t x = inode * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  return static_cast<uint32_t>(x) & static_cast<uint32_t>(kBuckets - 1);
}

// The latest status kept of `inode`; indexes what was kept since the last look-up.
Kept* Find(uint64_t inode) {
  if (!buckets) return nullptr;
  for (; indexed < keptCount; ++indexed) {
    uint32_t& head = buckets[BucketOf(kept[indexed].inode)];
    kept[indexed].next = head;
    head = indexed + 1;
  }
  for (uint32_t i = buckets[BucketOf(inode)]; i != 0; i = kept[i - 1].next) {
    if (kept[i - 1].inode == inode) return &kept[i - 1];
  }
  return nullptr;
}

void Forget(const char* why) {
  if (!forgotten) DBG_PLAIN(10, "KeptStatus: kept statuses no longer used (%s)", why);
  forgotten = true;
}

// Reads every event waiting; each marks its directory changed.
void ReadEvents() {
  alignas(struct inotify_event) char events[8192];
  for (;;) {
    const ssize_t got = read(notifyFd, events, sizeof events);
    if (got < 0) {
      if (errno != EAGAIN) Forget("events cannot be read");
      return;
    }
    if (got == 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
      struct inotify_event event;
      memcpy(&event, events + at, sizeof event);
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        Forget("too many changes");
      } else if (event.wd >= 0 && static_cast<size_t>(event.wd) < changed.size()) {
        changed[static_cast<size_t>(event.wd)] = 1;
      }
    }
  }
}

// The watch of the directory on top of the stack (open as `dirFd`), set up when the
// directory is met first in this pass; -1 when it cannot be watched.
int WatchOfTop(int dirFd) {
  if (SysDirNext <= 0) return -1;
  const BdaSysDirEntry& top = SysDirArray[SysDirNext - 1];
  if (!top.object || !(top.object->statFlags & BDA_STAT_IDENTITY)) return -1;
  DirWatch& slot = dirWatches[SysDirNext - 1];
  if (slot.stream == top.stream && slot.inode == top.object->inode) {
    if (--slot.untilRead <= 0) {
      slot.untilRead = kReadEvery;
      ReadEvents();
    }
    return slot.watch;
  }
  slot = DirWatch{top.stream, top.object->inode, -1, kReadEvery};
  if (notifyFd < 0) {
    notifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notifyFd < 0) {
      DBG_PLAIN(10, "KeptStatus: no change watch (errno %d)", errno);
      keeping = false;
      return -1;
    }
  }
  // The descriptor's own directory, whatever its path has become.
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", dirFd);
  const int watch = inotify_add_watch(notifyFd, self, kWatchMask);
  if (watch < 0) {
    DBG_PLAIN(10, "KeptStatus: %s not watched (errno %d)", StrOrNullText(top.object->path), errno);
    return -1;
  }
  if (static_cast<size_t>(watch) >= changed.size()) changed.resize(static_cast<size_t>(watch) + 1);
  slot.watch = watch;
  ReadEvents();
  return watch;
}

// A pass begins: every directory is met anew (its events are read when it is entered).
void EnterPass(bool backup) {
  if (backupPass == backup) return;
  backupPass = backup;
  for (DirWatch& slot : dirWatches) slot = DirWatch{};
}

}  // namespace

void KstReset(uint64_t device, bool enabled) {
  if (notifyFd >= 0) close(notifyFd);
  notifyFd = -1;
  if (region) munmap(region, kRegionSize);
  region = nullptr;
  kept = nullptr;
  buckets = nullptr;
  keptCount = 0;
  indexed = 0;
  nextGuess = 0;
  changed.clear();
  for (DirWatch& slot : dirWatches) slot = DirWatch{};
  keeping = enabled;
  backupPass = false;
  forgotten = false;
  keptDevice = device;
}

void KstWatch(int dirFd) {
  if (!keeping || forgotten) return;
  EnterPass(false);
  WatchOfTop(dirFd);
}

void KstKeep(int dirFd, const struct stat& st) {
  if (!keeping || forgotten || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      static_cast<uint64_t>(st.st_dev) != keptDevice)
    return;
  EnterPass(false);
  const int watch = WatchOfTop(dirFd);
  if (watch < 0 || forgotten) return;
  // A file met twice (trees that overlap) is kept twice: the backup pass meets it twice.
  if (keptCount >= kMaxKept || !Reserve()) return;
  Kept* const k = &kept[keptCount++];
  k->inode = st.st_ino;
  k->next = 0;
  k->size = st.st_size;
  k->blocks = st.st_blocks;
  k->atimeSec = st.st_atim.tv_sec;
  k->atimeNsec = static_cast<uint32_t>(st.st_atim.tv_nsec);
  k->mtimeSec = st.st_mtim.tv_sec;
  k->mtimeNsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  k->ctimeSec = st.st_ctim.tv_sec;
  k->ctimeNsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  k->mode = st.st_mode;
  k->uid = st.st_uid;
  k->gid = st.st_gid;
  k->watch = watch;
}

bool KstFind(int dirFd, uint64_t inode, struct stat* st) {
  if (!keeping || forgotten || keptCount == 0) return false;
  EnterPass(true);
  const int watch = WatchOfTop(dirFd);
  if (watch < 0 || forgotten || changed[static_cast<size_t>(watch)]) return false;
  const Kept* k =
      nextGuess < keptCount && kept[nextGuess].inode == inode ? &kept[nextGuess] : Find(inode);
  if (!k || k->watch != watch) return false;
  nextGuess = static_cast<uint32_t>(k - kept) + 1;
  memset(st, 0, sizeof *st);
  st->st_dev = static_cast<dev_t>(keptDevice);
  st->st_ino = static_cast<ino_t>(k->inode);
  st->st_mode = k->mode;
  st->st_nlink = 1;
  st->st_uid = k->uid;
  st->st_gid = k->gid;
  st->st_size = k->size;
  st->st_blocks = k->blocks;
  st->st_atim = {static_cast<time_t>(k->atimeSec), static_cast<long>(k->atimeNsec)};
  st->st_mtim = {static_cast<time_t>(k->mtimeSec), static_cast<long>(k->mtimeNsec)};
  st->st_ctim = {static_cast<time_t>(k->ctimeSec), static_cast<long>(k->ctimeNsec)};
  return true;
}

uint64_t KstKeptCount() { return keptCount; }
