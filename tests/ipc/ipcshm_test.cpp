// Shared memory and pipe pairs: key probing, owner-only segments, attaching a segment
// that appears late (with a forked creator), owner versus borrower freeing, sizes named
// by a peer, pipe pairs between a parent and a forked child, and descriptor hygiene.
//
// Every test removes the segments it made; the fixture fails a test that leaves a
// segment created by this process or one of its children, and removes it.
#include "ipc/ipcshm.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmn/erh.h"
#include "ipc/ipc.h"
#include "ipc/ipcsys.h"
#include "testutil.h"

namespace {

constexpr int kSize = 8192;

struct Segment {
  long key;
  int id;
  int mode;
  pid_t creator;
};

// Segments listed in /proc/sysvipc/shm whose creator is one of `pids`, apart from those
// listed `before` (a process id may be reused, and what an earlier process of the same id
// left behind is not ours).
std::vector<Segment> SegmentsCreatedBy(const std::set<pid_t>& pids, const std::set<long>& before) {
  std::vector<Segment> found;
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key = 0;
    int id = 0;
    std::string perms;
    unsigned long size = 0;
    pid_t cpid = 0;
    if (!(fields >> key >> id >> perms >> size >> cpid)) continue;
    if (pids.count(cpid) && before.count(id) == 0)
      found.push_back({key, id, static_cast<int>(std::stoul(perms, nullptr, 8)), cpid});
  }
  return found;
}

bool KeyInUse(uint32_t key) {
  return shmget(static_cast<key_t>(key), 0, 0) >= 0 || errno != ENOENT;
}

// The first `n` keys that IpcAllocShmem would take now, in order. Other test programs
// may create segments in the same range at the same time: a test that finds its
// predicted key taken by another process skips rather than fails.
std::vector<int> FreeKeys(size_t n) {
  std::vector<int> keys;
  for (uint32_t key = IPC_SHMEM_KEY_BASE + 1u; keys.size() < n; ++key)
    if (!KeyInUse(key)) keys.push_back(static_cast<int>(key));
  return keys;
}

// A free key outside the range the library creates in, different for each process, for
// segments a test makes as a peer and for keys that must stay missing.
int PrivateKey() {
  for (uint32_t key = 0x5EC00000u + (static_cast<uint32_t>(getpid()) % 0x10000u) * 64u;; ++key)
    if (!KeyInUse(key)) return static_cast<int>(key);
}

// True when a segment under `key` exists and was created outside `ours`.
bool StrangerHolds(int key, const std::set<pid_t>& ours) {
  const int id = shmget(static_cast<key_t>(key), 0, 0);
  struct shmid_ds info = {};
  if (id < 0 || shmctl(id, IPC_STAT, &info) != 0) return false;
  return ours.count(info.shm_cpid) == 0;
}

bool SegmentExists(int id) {
  struct shmid_ds info;
  return shmctl(id, IPC_STAT, &info) == 0;
}

bool FdOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// Test replacement of the library's pause: counts, and runs a hook on every call.
int pauses = 0;
void (*onPause)(int count) = nullptr;
void CountingPause(long) {
  ++pauses;
  if (onPause) onPause(pauses);
}

class ShmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ctest runs each test in its own process, in parallel: these tests take keys from
    // one range, so they hold one lock while they run.
    const std::string lock =
        (std::filesystem::temp_directory_path() / "vexa-ipcshm-test.lock").string();
    lockFd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lockFd_, 0);
    ASSERT_EQ(flock(lockFd_, LOCK_EX), 0);
    pids_.insert(getpid());
    before_ = vexa_test::ShmSegmentIds();
    ASSERT_EQ(IpcInit(), 0);
    ErhClearErrorM("test", 0);
    pauses = 0;
    onPause = nullptr;
  }

  void TearDown() override {
    // Checked before IpcExit: each test frees its own segments.
    const std::vector<Segment> left = SegmentsCreatedBy(pids_, before_);
    for (const Segment& s : left) {
      ADD_FAILURE() << "shared memory left behind: key " << s.key << " id " << s.id << " creator "
                    << s.creator;
      shmctl(s.id, IPC_RMID, nullptr);
    }
    IpcExit();
    IpcSysOpsReset();
    EXPECT_TRUE(SegmentsCreatedBy(pids_, before_).empty());
    ErhClearErrorM("test", 0);
    if (lockFd_ >= 0) close(lockFd_);  // releases the lock
  }

  // Runs body in a forked child that ends with its result; the child's pid.
  template <class Body>
  pid_t Spawn(Body body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      int status = 99;
      try {
        status = body();
      } catch (...) {
      }
      _exit(status);
    }
    if (pid > 0) pids_.insert(pid);
    return pid;
  }

  // The child's exit status, or 100 + signal.
  static int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }

  static int NewHandle() {
    const int h = IpcFindEmptyIpcHandle();
    EXPECT_GE(h, 0);
    return h;
  }

  // Makes a segment as a peer would, outside the IPC library.
  static int MakePeerSegment(int key, size_t size) {
    return shmget(static_cast<key_t>(key), size, IPC_CREAT | IPC_EXCL | 0600);
  }

  std::set<pid_t> pids_;
  std::set<long> before_;  // segments there when the test began
  int lockFd_ = -1;
};

// ---- Creating ---------------------------------------------------------------------------

TEST_F(ShmTest, TwoSegmentsTakeTheFirstTwoFreeKeys) {
  const std::vector<int> keys = FreeKeys(2);
  const int h1 = NewHandle();
  const int h2 = NewHandle();
  void* a1 = nullptr;
  void* a2 = nullptr;
  ASSERT_EQ(IpcAllocShmem(h1, &a1, kSize), 0);
  ASSERT_EQ(IpcAllocShmem(h2, &a2, kSize), 0);
  const int k1 = IpcGetShmemKey(h1);
  const int k2 = IpcGetShmemKey(h2);
  EXPECT_NE(a1, a2);
  EXPECT_EQ(IpcFreeShmem(h1), 0);
  EXPECT_EQ(IpcFreeShmem(h2), 0);
  if ((k1 != keys[0] && StrangerHolds(keys[0], pids_)) ||
      (k2 != keys[1] && StrangerHolds(keys[1], pids_)))
    GTEST_SKIP() << "another process took a key meanwhile";
  EXPECT_EQ(k1, keys[0]);
  EXPECT_EQ(k2, keys[1]);
}

TEST_F(ShmTest, CreationPassesOverAKeyInUse) {
  const std::vector<int> keys = FreeKeys(2);
  const int peer = MakePeerSegment(keys[0], 64);
  ASSERT_GE(peer, 0);
  const int h = NewHandle();
  void* address = nullptr;
  EXPECT_EQ(IpcAllocShmem(h, &address, kSize), 0);
  const int key = IpcGetShmemKey(h);
  EXPECT_EQ(IpcFreeShmem(h), 0);
  EXPECT_TRUE(SegmentExists(peer));  // not ours to remove
  shmctl(peer, IPC_RMID, nullptr);
  if (key != keys[1] && StrangerHolds(keys[1], pids_))
    GTEST_SKIP() << "another process took a key meanwhile";
  EXPECT_EQ(key, keys[1]);
}

TEST_F(ShmTest, CreatedSegmentIsOwnerOnlyAndRecordedOnTheHandle) {
  const int h = NewHandle();
  void* address = nullptr;
  ASSERT_EQ(IpcAllocShmem(h, &address, kSize), 0);
  const IpcHandleEntry* const e = IpcGetEntry(h);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, IPC_TYPE_SHMEM);
  EXPECT_EQ(e->shmAttached, 1);
  EXPECT_EQ(e->shmOwner, 1);
  EXPECT_EQ(e->shmSize, static_cast<uint32_t>(kSize));
  EXPECT_EQ(e->shmAddress, address);
  EXPECT_EQ(e->shmKey, IpcGetShmemKey(h));

  struct shmid_ds info = {};
  ASSERT_EQ(shmctl(e->shmId, IPC_STAT, &info), 0);
  EXPECT_EQ(info.shm_perm.mode & 0777, 0600);
  EXPECT_EQ(info.shm_segsz, static_cast<size_t>(kSize));
  EXPECT_EQ(info.shm_cpid, getpid());
  const std::vector<Segment> mine = SegmentsCreatedBy({getpid()}, before_);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].mode & 0777, 0600);

  memset(address, 0x5A, kSize);  // the whole size is writable
  EXPECT_EQ(IpcFreeShmem(h), 0);
}

TEST_F(ShmTest, SegmentOnAConnectionKeepsTheConnectionsType) {
  const int h = IpcOpenPipes();
  ASSERT_GE(h, 0);
  void* address = nullptr;
  ASSERT_EQ(IpcAllocShmem(h, &address, kSize), 0);
  const int id = IpcGetEntry(h)->shmId;
  EXPECT_EQ(IpcGetEntry(h)->type, IPC_TYPE_PIPE);
  // Closing the pipe pair does not leave the segment behind.
  EXPECT_EQ(IpcClosePipes(h), 0);
  EXPECT_FALSE(SegmentExists(id));
}

struct RefusalCase {
  const char* name;
  bool attach;
  int size;
  bool secondSegment;
  int code;
  int sysErrno;
};

TEST_F(ShmTest, RefusesUnusableSizesAndASecondSegmentOnOneHandle) {
  const RefusalCase cases[] = {
      {"create size 0", false, 0, false, IPC_ESHMCREATE, EINVAL},
      {"create negative size", false, -4096, false, IPC_ESHMCREATE, EINVAL},
      {"attach size 0", true, 0, false, IPC_ESHMATTACH, EINVAL},
      {"attach negative size", true, -1, false, IPC_ESHMATTACH, EINVAL},
      {"create second segment", false, kSize, true, IPC_ESHMCREATE, EBUSY},
      {"attach second segment", true, kSize, true, IPC_ESHMATTACH, EBUSY},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int h = NewHandle();
    void* first = nullptr;
    if (c.secondSegment) {
      ASSERT_EQ(IpcAllocShmem(h, &first, kSize), 0);
    }
    const int key = c.secondSegment ? IpcGetShmemKey(h) : PrivateKey();
    void* address = reinterpret_cast<void*>(0x1);
    const int result =
        c.attach ? IpcAttachShmem(h, key, &address, c.size) : IpcAllocShmem(h, &address, c.size);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(ErhErrno(), c.code);
    EXPECT_EQ(ErhSysErrno(), c.sysErrno);
    EXPECT_EQ(address, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(pauses, 0);
    ErhClearErrorM("test", 0);
    if (c.secondSegment) {
      EXPECT_EQ(IpcGetEntry(h)->shmAddress, first);  // the first one is kept
      EXPECT_EQ(IpcFreeShmem(h), 0);
    } else {
      EXPECT_EQ(IpcGetEntry(h)->shmAttached, 0);
    }
    IpcReleaseIpcHandle(h);
  }
}

TEST_F(ShmTest, OperationsOnAHandleNotInUseFailWith3001) {
  const int h = 998;
  ASSERT_NE(IpcTestIpcHandle(h), 0);
  ErhClearErrorM("test", 0);
  const int key = PrivateKey();
  void* address = nullptr;
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"alloc", [&] { return IpcAllocShmem(h, &address, kSize); }},
      {"attach", [&] { return IpcAttachShmem(h, key, &address, kSize); }},
      {"detach", [&] { return IpcDetachShmem(h); }},
      {"free", [&] { return IpcFreeShmem(h); }},
      {"key", [&] { return IpcGetShmemKey(h); }},
      {"parent", [&] { return IpcPrepareParentPipesAfterFork(h); }},
      {"child", [&] { return IpcPrepareChildPipesAfterFork(h); }},
      {"close", [&] { return IpcClosePipes(h); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(), -1) << name;
    EXPECT_EQ(ErhErrno(), IPC_EBADHANDLE) << name;
    ErhClearErrorM("test", 0);
  }
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(address, nullptr);
}

TEST_F(ShmTest, HandleWithoutSegmentHasNothingToDetachFreeOrName) {
  const int h = NewHandle();
  const struct {
    const char* name;
    int (*call)(int);
  } cases[] = {{"detach", IpcDetachShmem}, {"free", IpcFreeShmem}, {"key", IpcGetShmemKey}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(h), -1) << c.name;
    EXPECT_EQ(ErhErrno(), IPC_ESHMNONE) << c.name;
    ErhClearErrorM("test", 0);
  }
  IpcReleaseIpcHandle(h);
}

// ---- Attaching -----------------------------------------------------------------------

TEST_F(ShmTest, AttachGivesUpAfterAHundredPausesForAMissingSegment) {
  ipcSysOps.sleepMs = CountingPause;
  const int h = NewHandle();
  void* address = nullptr;
  EXPECT_EQ(IpcAttachShmem(h, PrivateKey(), &address, kSize), -1);
  EXPECT_EQ(ErhErrno(), IPC_ESHMATTACH);
  EXPECT_EQ(ErhSysErrno(), ENOENT);
  EXPECT_EQ(pauses, IPC_SHMEM_ATTACH_RETRIES);
  EXPECT_EQ(IpcGetEntry(h)->shmAttached, 0);
  IpcReleaseIpcHandle(h);
}

int lateKey = 0;
int lateId = -1;
void CreateOnThirdPause(int count) {
  if (count == 3) lateId = shmget(static_cast<key_t>(lateKey), kSize, IPC_CREAT | IPC_EXCL | 0600);
}

TEST_F(ShmTest, AttachSucceedsAfterThreeRetriesWhenTheSegmentAppears) {
  lateKey = PrivateKey();
  lateId = -1;
  ipcSysOps.sleepMs = CountingPause;
  onPause = CreateOnThirdPause;
  const int h = NewHandle();
  void* address = nullptr;
  ASSERT_EQ(IpcAttachShmem(h, lateKey, &address, kSize), 0);
  EXPECT_EQ(pauses, 3);
  const IpcHandleEntry* const e = IpcGetEntry(h);
  EXPECT_EQ(e->type, IPC_TYPE_SHMEM);
  EXPECT_EQ(e->shmOwner, 0);
  EXPECT_EQ(e->shmId, lateId);
  EXPECT_EQ(IpcGetShmemKey(h), lateKey);
  EXPECT_EQ(IpcDetachShmem(h), 0);
  EXPECT_TRUE(SegmentExists(lateId));  // a borrower never removes
  shmctl(lateId, IPC_RMID, nullptr);
}

// The exact attach takes the one segment named (by id under its key, or under its key made
// by the process named) at once, and nothing else: a key that came back with another
// segment, an id under another key, another creator, a gone segment. Nothing is waited for
// and a refused segment is never attached.
TEST_F(ShmTest, ExactAttachTakesOnlyTheSegmentNamedAndNeverWaits) {
  ipcSysOps.sleepMs = CountingPause;
  const int key = PrivateKey();
  const int first = MakePeerSegment(key, kSize);
  ASSERT_GE(first, 0);
  ASSERT_EQ(shmctl(first, IPC_RMID, nullptr), 0);
  const int second = MakePeerSegment(key, kSize);  // the key came back with another segment
  ASSERT_GE(second, 0);
  const int otherKey = PrivateKey();
  const int other = MakePeerSegment(otherKey, kSize);
  ASSERT_GE(other, 0);
  const long me = long(getpid());
  const struct {
    const char* name;
    int key, id;
    long creator;
    int size;
    int result, sysErrno;
  } cases[] = {
      {"the id under its key", key, second, 0, kSize, 0, 0},
      {"the key made by this process", key, -1, me, kSize, 0, 0},
      {"an id that is gone", key, first, 0, kSize, -1, ENOENT},
      {"an id under another key", key, other, 0, kSize, -1, EPERM},
      {"another creator", key, -1, me + 1, kSize, -1, EPERM},
      {"the id made by another creator", key, second, me + 1, kSize, -1, EPERM},
      {"a key with no segment", PrivateKey(), -1, 0, kSize, -1, ENOENT},
      {"more than the segment holds", key, second, 0, kSize + 1, -1, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int h = NewHandle();
    void* address = nullptr;
    EXPECT_EQ(IpcAttachShmemExact(h, c.key, c.id, c.creator, &address, c.size), c.result);
    if (c.result == 0) {
      EXPECT_EQ(IpcGetEntry(h)->shmId, second);
      EXPECT_EQ(IpcGetShmemId(h), second);
      EXPECT_EQ(IpcDetachShmem(h), 0);
    } else {
      EXPECT_EQ(ErhErrno(), IPC_ESHMATTACH);
      EXPECT_EQ(ErhSysErrno(), c.sysErrno);
      EXPECT_EQ(IpcGetEntry(h)->shmAttached, 0);
      ErhClearErrorM("test", 0);
    }
    IpcReleaseIpcHandle(h);
  }
  struct shmid_ds st = {};
  ASSERT_EQ(shmctl(other, IPC_STAT, &st), 0);
  EXPECT_EQ(st.shm_lpid, 0) << "a segment that was refused was attached";
  EXPECT_EQ(pauses, 0);
  shmctl(second, IPC_RMID, nullptr);
  shmctl(other, IPC_RMID, nullptr);
}

// A peer names the size: a segment smaller than that is refused, not overrun.
TEST_F(ShmTest, AttachRefusesASizeAboveTheSegments) {
  const int key = PrivateKey();
  const int peer = MakePeerSegment(key, 4096);
  ASSERT_GE(peer, 0);
  const int h = NewHandle();
  void* address = nullptr;
  EXPECT_EQ(IpcAttachShmem(h, key, &address, 4097), -1);
  EXPECT_EQ(ErhErrno(), IPC_ESHMATTACH);
  EXPECT_EQ(IpcGetEntry(h)->shmAttached, 0);
  ErhClearErrorM("test", 0);
  ASSERT_EQ(IpcAttachShmem(h, key, &address, 1024), 0);  // a part of it is fine
  EXPECT_EQ(IpcGetEntry(h)->shmSize, 1024u);
  EXPECT_EQ(IpcDetachShmem(h), 0);
  shmctl(peer, IPC_RMID, nullptr);
}

// The creator forks a child that attaches first; the parent creates the segment only
// after the child has found it missing, so the child must wait and retry. The child
// touches the segment only once it carries the parent's signature.
struct Signature {
  char magic[8];
  pid_t creator;
};

TEST_F(ShmTest, ChildAttachesASegmentItsParentCreatesLate) {
  const int key = FreeKeys(1)[0];
  const Signature signature = {{'i', 'p', 'c', 's', 'h', 'm', 'l', 't'}, getpid()};
  int sync[2];
  ASSERT_EQ(pipe(sync), 0);
  static int syncFd = -1;
  syncFd = sync[1];
  const pid_t child = Spawn([key, &sync, &signature]() -> int {
    close(sync[0]);
    ipcSysOps.sleepMs = [](long) {
      if (syncFd >= 0 && write(syncFd, "m", 1) == 1) {
        close(syncFd);  // tell the parent once: the segment was missing
        syncFd = -1;
      }
      usleep(20 * 1000);
    };
    const int h = IpcFindEmptyIpcHandle();
    void* address = nullptr;
    if (IpcAttachShmem(h, key, &address, kSize) != 0) return 1;
    auto* const bytes = static_cast<volatile char*>(address);
    const auto signed_ = [&] {
      for (size_t i = 0; i < sizeof signature; ++i)
        if (bytes[i] != reinterpret_cast<const char*>(&signature)[i]) return false;
      return true;
    };
    for (int i = 0; i < 1000 && !signed_(); ++i) usleep(10 * 1000);
    if (!signed_()) return 2;
    bytes[64] = 'R';
    if (IpcDetachShmem(h) != 0) return 3;
    return 0;
  });
  ASSERT_GT(child, 0);
  close(sync[1]);
  char mark = 0;
  if (read(sync[0], &mark, 1) != 1) {
    // The child found a segment under the key at once: another process's (tests run in
    // parallel, and this range is every network child's), which it refused or did not find
    // signed.
    close(sync[0]);
    const int status = Wait(child);
    if (status == 1 || status == 2) GTEST_SKIP() << "another process took the key meanwhile";
    FAIL() << "the child ended with " << status << " before its first pause";
  }
  close(sync[0]);  // the child's first try has failed
  const int h = NewHandle();
  void* address = nullptr;
  ASSERT_EQ(IpcAllocShmem(h, &address, kSize), 0);
  if (IpcGetShmemKey(h) != key) {
    kill(child, SIGKILL);
    Wait(child);
    EXPECT_EQ(IpcFreeShmem(h), 0);
    if (StrangerHolds(key, pids_)) GTEST_SKIP() << "another process took the key meanwhile";
    FAIL() << "created under key " << IpcGetShmemKey(h) << ", expected " << key;
  }
  memcpy(address, &signature, sizeof signature);
  EXPECT_EQ(Wait(child), 0);
  EXPECT_EQ(static_cast<volatile char*>(address)[64], 'R');  // through the child's attachment
  EXPECT_EQ(IpcFreeShmem(h), 0);
}

// ---- Freeing -------------------------------------------------------------------------

TEST_F(ShmTest, BorrowerCannotFreeAndOnlyDetachesOwnerRemoves) {
  const int h = NewHandle();
  void* address = nullptr;
  ASSERT_EQ(IpcAllocShmem(h, &address, kSize), 0);
  const int key = IpcGetShmemKey(h);
  const int id = IpcGetEntry(h)->shmId;
  static_cast<char*>(address)[0] = 'o';

  const pid_t child = Spawn([key]() -> int {
    const int b = IpcFindEmptyIpcHandle();
    void* mine = nullptr;
    if (IpcAttachShmem(b, key, &mine, kSize) != 0) return 1;
    ErhClearErrorM("test", 0);
    if (IpcFreeShmem(b) != -1 || ErhErrno() != IPC_ESHMFREE) return 2;
    const IpcHandleEntry* const e = IpcGetEntry(b);
    if (e->shmAttached != 1 || e->shmAddress != mine) return 3;  // still attached
    if (static_cast<char*>(mine)[0] != 'o') return 4;
    if (IpcDetachShmem(b) != 0 || e->shmAttached != 0) return 5;
    struct shmid_ds info;
    if (shmctl(e->shmId, IPC_STAT, &info) != 0) return 6;  // detaching left it
    return 0;
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(Wait(child), 0);
  ASSERT_TRUE(SegmentExists(id));

  EXPECT_EQ(IpcFreeShmem(h), 0);
  EXPECT_FALSE(SegmentExists(id));
  EXPECT_EQ(IpcGetEntry(h)->shmAttached, 0);
  EXPECT_EQ(IpcFreeShmem(h), -1);  // nothing left to free
  EXPECT_EQ(ErhErrno(), IPC_ESHMNONE);
}

TEST_F(ShmTest, BorrowerInThisProcessKeepsItsAttachmentWhenFreeIsRefused) {
  const int owner = NewHandle();
  void* address = nullptr;
  ASSERT_EQ(IpcAllocShmem(owner, &address, kSize), 0);
  const int borrower = NewHandle();
  void* borrowed = nullptr;
  ASSERT_EQ(IpcAttachShmem(borrower, IpcGetShmemKey(owner), &borrowed, kSize), 0);
  EXPECT_EQ(IpcFreeShmem(borrower), -1);
  EXPECT_EQ(ErhErrno(), IPC_ESHMFREE);
  EXPECT_EQ(IpcGetEntry(borrower)->shmAttached, 1);
  static_cast<char*>(address)[7] = 'x';
  EXPECT_EQ(static_cast<char*>(borrowed)[7], 'x');
  ErhClearErrorM("test", 0);
  EXPECT_EQ(IpcDetachShmem(borrower), 0);
  EXPECT_EQ(IpcFreeShmem(owner), 0);
}

TEST_F(ShmTest, FreeingASegmentRemovedBehindItsBackReports3023AndDetaches) {
  const int h = NewHandle();
  void* address = nullptr;
  ASSERT_EQ(IpcAllocShmem(h, &address, kSize), 0);
  ASSERT_EQ(shmctl(IpcGetEntry(h)->shmId, IPC_RMID, nullptr), 0);
  EXPECT_EQ(IpcFreeShmem(h), -1);
  EXPECT_EQ(ErhErrno(), IPC_ESHMFREE);
  EXPECT_EQ(IpcGetEntry(h)->shmAttached, 0);  // never left pointing at an unmapped address
}

// A segment marked to go with its last detach: a creator other than the one named leaves it
// as it is; the named one's mark hides the key, keeps the attachments working, and the
// segment is gone once both handles have detached it.
TEST_F(ShmTest, SegmentMarkedByItsCreatorGoesWithItsLastDetach) {
  const int owner = NewHandle();
  void* address = nullptr;
  ASSERT_EQ(IpcAllocShmem(owner, &address, kSize), 0);
  const int key = IpcGetShmemKey(owner);
  const int id = IpcGetEntry(owner)->shmId;
  const int borrower = NewHandle();
  void* borrowed = nullptr;
  ASSERT_EQ(IpcAttachShmem(borrower, key, &borrowed, kSize), 0);

  EXPECT_EQ(IpcRemoveShmemAtLastDetach(borrower, long(getpid()) + 1), 0);
  EXPECT_GE(shmget(key_t(key), 0, 0), 0) << "another creator's segment stays";

  EXPECT_EQ(IpcRemoveShmemAtLastDetach(borrower, long(getpid())), 1);
  EXPECT_LT(shmget(key_t(key), 0, 0), 0) << "the key no longer finds it";
  static_cast<char*>(address)[0] = 'x';
  EXPECT_EQ(static_cast<char*>(borrowed)[0], 'x');
  EXPECT_EQ(IpcDetachShmem(borrower), 0);
  struct shmid_ds info = {};
  EXPECT_EQ(shmctl(id, IPC_STAT, &info), 0) << "still there while the owner has it";
  // The owner's own removal finds it gone: reported, and the owner is detached.
  EXPECT_EQ(IpcFreeShmem(owner), -1);
  EXPECT_EQ(IpcGetEntry(owner)->shmAttached, 0);
  EXPECT_NE(shmctl(id, IPC_STAT, &info), 0) << "gone with the last detach";
  ErhClearErrorM("test", 0);
}

// ---- Pipe pairs ----------------------------------------------------------------------

TEST_F(ShmTest, OpenPipesGivesAPipeHandleWithFourCloseOnExecEnds) {
  const int h = IpcOpenPipes();
  ASSERT_GE(h, 0);
  const IpcHandleEntry* const e = IpcGetEntry(h);
  EXPECT_EQ(e->type, IPC_TYPE_PIPE);
  EXPECT_EQ(e->pipeState, 1);
  for (int fd : {e->pipeA[0], e->pipeA[1], e->pipeB[0], e->pipeB[1]}) {
    EXPECT_TRUE(FdOpen(fd)) << fd;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  EXPECT_EQ(IpcClosePipes(h), 0);
}

struct CloseCase {
  const char* name;
  int (*prepare)(int h);
  int state;
};

TEST_F(ShmTest, PreparingKeepsTwoEndsAndClosingClosesTheRest) {
  const CloseCase cases[] = {
      {"unprepared", nullptr, 1},
      {"parent", IpcPrepareParentPipesAfterFork, 2},
      {"child", IpcPrepareChildPipesAfterFork, 3},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int h = IpcOpenPipes();
    ASSERT_GE(h, 0);
    const IpcHandleEntry* const e = IpcGetEntry(h);
    const int a0 = e->pipeA[0], a1 = e->pipeA[1], b0 = e->pipeB[0], b1 = e->pipeB[1];
    if (c.prepare) {
      ASSERT_EQ(c.prepare(h), 0);
      const bool parent = c.state == 2;
      EXPECT_EQ(e->pipeReadFd, parent ? a0 : b0);
      EXPECT_EQ(e->pipeWriteFd, parent ? b1 : a1);
      EXPECT_EQ(FdOpen(a1), !parent);
      EXPECT_EQ(FdOpen(b0), !parent);
      EXPECT_EQ(FdOpen(a0), parent);
      EXPECT_EQ(FdOpen(b1), parent);
    }
    EXPECT_EQ(e->pipeState, c.state);
    EXPECT_EQ(IpcClosePipes(h), 0);
    EXPECT_NE(IpcTestIpcHandle(h), 0);  // released
    for (int fd : {a0, a1, b0, b1}) EXPECT_FALSE(FdOpen(fd)) << fd;
    ErhClearErrorM("test", 0);
  }
}

TEST_F(ShmTest, PipeCallsRefuseOtherHandlesAndASecondPreparation) {
  const int other = NewHandle();
  const struct {
    const char* name;
    int (*call)(int);
  } calls[] = {{"parent", IpcPrepareParentPipesAfterFork},
               {"child", IpcPrepareChildPipesAfterFork},
               {"close", IpcClosePipes}};
  for (const auto& c : calls) {
    EXPECT_EQ(c.call(other), -1) << c.name;
    EXPECT_EQ(ErhErrno(), IPC_ENOTPIPE) << c.name;
    ErhClearErrorM("test", 0);
  }
  EXPECT_EQ(IpcTestIpcHandle(other), 0);  // not released by the refused close
  IpcReleaseIpcHandle(other);

  const int h = IpcOpenPipes();
  ASSERT_GE(h, 0);
  ASSERT_EQ(IpcPrepareParentPipesAfterFork(h), 0);
  EXPECT_EQ(IpcPrepareChildPipesAfterFork(h), -1);
  EXPECT_EQ(ErhErrno(), IPC_EINTERNAL);
  EXPECT_EQ(IpcGetEntry(h)->pipeState, 2);
  EXPECT_TRUE(FdOpen(IpcGetEntry(h)->pipeReadFd));
  ErhClearErrorM("test", 0);
  EXPECT_EQ(IpcClosePipes(h), 0);
}

// Bytes written on one side's write end arrive on the other side's read end.
TEST_F(ShmTest, PreparedEndsConnectParentAndChild) {
  const int h = IpcOpenPipes();
  ASSERT_GE(h, 0);
  const pid_t child = Spawn([h]() -> int {
    if (IpcPrepareChildPipesAfterFork(h) != 0) return 1;
    const IpcHandleEntry* const e = IpcGetEntry(h);
    char buf[4] = {};
    if (read(e->pipeReadFd, buf, 4) != 4 || memcmp(buf, "down", 4) != 0) return 2;
    if (write(e->pipeWriteFd, "up!!", 4) != 4) return 3;
    return IpcClosePipes(h) == 0 ? 0 : 4;
  });
  ASSERT_GT(child, 0);
  ASSERT_EQ(IpcPrepareParentPipesAfterFork(h), 0);
  const IpcHandleEntry* const e = IpcGetEntry(h);
  ASSERT_EQ(write(e->pipeWriteFd, "down", 4), 4);
  char buf[4] = {};
  EXPECT_EQ(read(e->pipeReadFd, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "up!!");
  EXPECT_EQ(read(e->pipeReadFd, buf, 4), 0);  // the child closed: end of file
  EXPECT_EQ(Wait(child), 0);
  EXPECT_EQ(IpcClosePipes(h), 0);
}

// Whole packets both ways over the framing of the IPC library, small and large.
TEST_F(ShmTest, PipePairCarriesPacketsBothWays) {
  const int h = IpcOpenPipes();
  ASSERT_GE(h, 0);
  const std::string large(5000, 'L');
  const pid_t child = Spawn([h, &large]() -> int {
    if (IpcPrepareChildPipesAfterFork(h) != 0) return 1;
    char buf[8192];
    int n = ipc_receiveDataEx(h, buf, sizeof buf, 0);
    if (n != 5 || memcmp(buf, "ping", 5) != 0) return 2;
    if (ipc_sendDataEx(h, "pong", 5, 0) <= 0) return 3;
    n = ipc_receiveDataEx(h, buf, sizeof buf, 0);
    if (n != static_cast<int>(large.size()) || memcmp(buf, large.data(), large.size()) != 0)
      return 4;
    if (ipc_sendDataEx(h, large.data(), static_cast<int>(large.size()), 0) <= 0) return 5;
    // The parent closes its ends: this side sees the end of the stream.
    if (ipc_receiveDataEx(h, buf, sizeof buf, 0) != 0) return 6;
    return IpcClosePipes(h) == 0 ? 0 : 7;
  });
  ASSERT_GT(child, 0);
  ASSERT_EQ(IpcPrepareParentPipesAfterFork(h), 0);
  char buf[8192];
  EXPECT_GT(ipc_sendDataEx(h, "ping", 5, 0), 0);
  EXPECT_EQ(ipc_receiveDataEx(h, buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "pong");
  EXPECT_GT(ipc_sendDataEx(h, large.data(), static_cast<int>(large.size()), 0), 0);
  ASSERT_EQ(ipc_receiveDataEx(h, buf, sizeof buf, 0), static_cast<int>(large.size()));
  EXPECT_EQ(std::string(buf, large.size()), large);
  EXPECT_EQ(IpcClosePipes(h), 0);
  EXPECT_EQ(Wait(child), 0);
}

TEST_F(ShmTest, ChildSeesEndOfFileWhenTheParentClosesItsPipes) {
  const int h = IpcOpenPipes();
  ASSERT_GE(h, 0);
  const pid_t child = Spawn([h]() -> int {
    if (IpcPrepareChildPipesAfterFork(h) != 0) return 1;
    struct pollfd p = {IpcGetEntry(h)->pipeReadFd, POLLIN, 0};
    if (poll(&p, 1, 30 * 1000) != 1) return 2;  // a guard against hanging, not a timing
    char c;
    return read(IpcGetEntry(h)->pipeReadFd, &c, 1) == 0 ? 0 : 3;
  });
  ASSERT_GT(child, 0);
  ASSERT_EQ(IpcPrepareParentPipesAfterFork(h), 0);
  EXPECT_EQ(IpcClosePipes(h), 0);
  EXPECT_EQ(Wait(child), 0);
}

}  // namespace
