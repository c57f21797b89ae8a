// Files made ahead (see rdaahead.h). One thread makes files without a name in the directory
// the restore has asked for many times in a row, up to a number that grows with the files
// asked for there (so that few are made in vain), and hands them out through a small stack
// under one lock. The thread owns a descriptor of its own of that
// directory; when the restore turns to another, the files made for the old one and the old
// descriptor go to the thread to be closed, since it may still be making one there. Nothing
// here reports: a file that cannot be made ahead is made by the caller, which reports why.
// Records: `Ahead` (everything under `lock`). Fork: the child of a fork (the network child)
// gets no thread and closes its copies of the descriptors; a fork waits for a file being
// made (pthread_atfork).
#include "da/rda/rdaahead.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>

#include "cmn/scoped.h"
#include "da/dacmn/daos.h"

namespace {

constexpr size_t kMostReady = 16;
// How many files in a row a directory must ask for before files are made ahead in it, and how
// many of those asked for keep one more ready: a file made and never taken costs a create and
// a removal, and on a file system without a journal every later create in that part of the
// disk passes over the inodes freed in the last minutes. So what is made in vain stays a
// small part of what a directory took (at most one in 16).
constexpr size_t kAsksBeforeAhead = 128;
constexpr size_t kAsksPerReady = 16;
constexpr size_t kMostStale = 2 * (kMostReady + 1);
constexpr int kMakeFlags = O_WRONLY | O_TMPFILE | O_NOCTTY | O_CLOEXEC;
constexpr mode_t kMakeMode = 0600;

// Plain pthread objects with static initializers: nothing here has a destructor that could
// run at exit while the thread still waits.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
pthread_cond_t idle = PTHREAD_COND_INITIALIZER;  // a file being made is made

struct Ahead {
  bool running = false;      // the thread exists
  bool stopping = false;     // RdaAheadStop asks it to end
  bool cannotStart = false;  // the thread could not be made: not tried again until the stop
  int dirFd = -1;            // the thread's own descriptor of the directory it makes files in
  dev_t device = 0;          // that directory's identity
  ino_t inode = 0;
  uint64_t generation = 0;  // changes whenever the directory does
  bool failed = false;      // a file could not be made there: no more are tried there
  bool making = false;      // the thread is making a file (its descriptor not recorded yet)
  size_t target = 0;        // how many to keep ready
  int ready[kMostReady];
  size_t readyCount = 0;
  int stale[kMostStale];  // descriptors the thread closes (files of another directory, its
  size_t staleCount = 0;  // old descriptor)
  dev_t askedDevice = 0;  // the directory of the last call
  ino_t askedInode = 0;
  size_t asks = 0;  // the calls in a row for it (0: none yet)
};
Ahead ahead;
pthread_t worker;
bool forkHandlersSet = false;

void* Work(void*) {
  pthread_mutex_lock(&lock);
  for (;;) {
    while (!ahead.stopping && ahead.staleCount == 0 &&
           (ahead.dirFd < 0 || ahead.failed || ahead.readyCount >= ahead.target))
      pthread_cond_wait(&wake, &lock);
    if (ahead.stopping) break;
    int closing[kMostStale];
    const size_t closeCount = ahead.staleCount;
    std::copy(ahead.stale, ahead.stale + closeCount, closing);
    ahead.staleCount = 0;
    const bool make = ahead.dirFd >= 0 && !ahead.failed && ahead.readyCount < ahead.target;
    const int dirFd = ahead.dirFd;
    const uint64_t generation = ahead.generation;
    ahead.making = make;
    pthread_mutex_unlock(&lock);

    for (size_t i = 0; i < closeCount; ++i) close(closing[i]);
    const int fd = make ? daOs.openat(dirFd, ".", kMakeFlags, kMakeMode) : -1;

    pthread_mutex_lock(&lock);
    if (!make) continue;
    ahead.making = false;
    pthread_cond_broadcast(&idle);
    if (fd < 0) {
      if (generation == ahead.generation) ahead.failed = true;
    } else if (generation == ahead.generation && ahead.readyCount < kMostReady) {
      ahead.ready[ahead.readyCount++] = fd;
    } else {
      // Made for a directory the restore has left: the next round closes it.
      if (ahead.staleCount < kMostStale) {
        ahead.stale[ahead.staleCount++] = fd;
      } else {
        close(fd);
      }
    }
  }
  pthread_mutex_unlock(&lock);
  return nullptr;
}

// How many files to keep ready for a directory asked for `asks` times in a row.
size_t TargetFor(size_t asks) {
  return std::min(kMostReady, std::max<size_t>(2, asks / kAsksPerReady));
}

// Closes every descriptor the record holds and forgets the directory (under the lock, or
// where no thread runs).
void CloseAll() {
  for (size_t i = 0; i < ahead.readyCount; ++i) close(ahead.ready[i]);
  for (size_t i = 0; i < ahead.staleCount; ++i) close(ahead.stale[i]);
  if (ahead.dirFd >= 0) close(ahead.dirFd);
  ahead.readyCount = 0;
  ahead.staleCount = 0;
  ahead.dirFd = -1;
  ahead.failed = false;
  ahead.target = 0;
  ahead.asks = 0;
}

// A fork waits while a file is being made, so that the child knows every descriptor made.
void BeforeFork() {
  pthread_mutex_lock(&lock);
  while (ahead.making) pthread_cond_wait(&idle, &lock);
}
void AfterForkInParent() { pthread_mutex_unlock(&lock); }
void AfterForkInChild() {
  // Only the forking thread goes on in the child: the files are the parent's to use.
  CloseAll();
  ahead.running = false;
  ahead.stopping = false;
  ahead.making = false;
  pthread_cond_init(&wake, nullptr);
  pthread_cond_init(&idle, nullptr);
  pthread_mutex_unlock(&lock);
}

// Starts the thread with every signal blocked (they are the restore's to take). false when
// it cannot be made.
bool Start() {
  if (!forkHandlersSet) {
    if (pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) != 0) return false;
    forkHandlersSet = true;
  }
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const int rc = pthread_create(&worker, nullptr, Work, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc == 0;
}

// Gives `fd` to the thread to close (under the lock).
void CloseLater(int fd) {
  if (fd < 0) return;
  if (ahead.staleCount < kMostStale) {
    ahead.stale[ahead.staleCount++] = fd;
  } else {
    close(fd);
  }
}

}  // namespace

extern "C" {

int RdaAheadTake(int dirFd, dev_t device, ino_t inode) {
  if (ahead.cannotStart || dirFd < 0) return -1;
  const CmnErrnoKeeper keep;
  pthread_mutex_lock(&lock);
  const bool same = ahead.asks > 0 && ahead.askedDevice == device && ahead.askedInode == inode;
  ahead.asks = same ? ahead.asks + 1 : 1;
  ahead.askedDevice = device;
  ahead.askedInode = inode;
  if (ahead.dirFd >= 0 && ahead.device == device && ahead.inode == inode) {
    const int fd = ahead.readyCount > 0 ? ahead.ready[--ahead.readyCount] : -1;
    ahead.target = TargetFor(ahead.asks);
    if (!ahead.failed && ahead.readyCount <= ahead.target / 2) pthread_cond_signal(&wake);
    pthread_mutex_unlock(&lock);
    return fd;
  }
  if (ahead.asks < kAsksBeforeAhead) {
    pthread_mutex_unlock(&lock);
    return -1;
  }
  if (!ahead.running) {
    if (!Start()) {
      ahead.cannotStart = true;
      pthread_mutex_unlock(&lock);
      return -1;
    }
    ahead.running = true;
  }
  for (size_t i = 0; i < ahead.readyCount; ++i) CloseLater(ahead.ready[i]);
  ahead.readyCount = 0;
  CloseLater(ahead.dirFd);
  ahead.dirFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  ahead.device = device;
  ahead.inode = inode;
  ++ahead.generation;
  ahead.failed = ahead.dirFd < 0;
  ahead.target = TargetFor(ahead.asks);
  pthread_cond_signal(&wake);
  pthread_mutex_unlock(&lock);
  return -1;
}

void RdaAheadStop(void) {
  const CmnErrnoKeeper keep;
  pthread_mutex_lock(&lock);
  const bool running = ahead.running;
  ahead.stopping = running;
  pthread_cond_signal(&wake);
  pthread_mutex_unlock(&lock);
  if (running) pthread_join(worker, nullptr);
  pthread_mutex_lock(&lock);
  CloseAll();
  ahead.running = false;
  ahead.stopping = false;
  ahead.cannotStart = false;
  pthread_mutex_unlock(&lock);
}

}  // extern "C"
