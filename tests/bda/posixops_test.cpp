// POSIX layer of the backup switch against real files: reads of files that change size
// after their stat, read faults, the directory stack limit, objects swapped between stat
// and open, directory listings with names that do not fit, record locks, and the device
// size probe.
#include "da/bda/posixops.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "da/bda/bdaopt.h"
#include "da/bda/bdasw.h"
#include "swtest.h"
#include "testutil.h"

// Zero-initialized; the tests below set its type and blockSize fields before the calls that read
// them, and the swap test puts type back to 0 right after its stat.
BdaOptions opt = {};  // the agent's option record, this program's own

namespace {

using bda_test::Holds;
using bda_test::ReportsOf;
using vexa_test::WriteFile;

// Message set that every ReportsOf lookup in this file filters by.
constexpr int kSet = 81;

// Deterministic letters, so bytes read from a wrong offset differ from the expected ones. The i /
// 251 term shifts the 26-letter cycle every 251 bytes. For example, i = 1 gives 'h', and i = 251
// gives (1757 + 1) % 26 = 16, which is 'q'.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return data;
}

class PosixSwitch : public bda_test::SwitchTest {};

// ---- Reads of files that change between stat and read ------------------------------

struct ResizeCase {
  const char* name;
  size_t statSize;  // size when stat'ed
  size_t readSize;  // size when read (shrunk or grown)
  size_t chunk;
  size_t expectRead;
};

// The file changes after its open: what is read is at most the size of the open's status,
// and a file that goes on past it is reported as changed once.
TEST_F(PosixSwitch, ReadsNoMoreThanTheStatSizeAndStopsWhereAShrunkFileEnds) {
  // In every row expectRead is min(statSize, readSize). For example, "grew" stats 3000 bytes and
  // reads 3000 even though the file has become 10000 bytes long.
  const ResizeCase cases[] = {
      {"unchanged", 10000, 10000, 4096, 10000},
      {"shrank", 10000, 3000, 4096, 3000},
      {"shrankToEmpty", 5000, 0, 4096, 0},
      {"grew", 3000, 10000, 4096, 3000},
      {"grewOneBigBuffer", 3000, 10000, 1 << 20, 3000},
      {"grewBufferOfItsSize", 3000, 10000, 3000, 3000},
      {"grewInTheLastOfManyReads", 9999, 20000, 333, 9999},
      {"emptyStaysEmpty", 0, 0, 512, 0},
      {"oddChunk", 9999, 9999, 333, 9999},
  };
  for (const ResizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.name;
    // One pattern of the larger size serves both states, so the stat-time content is always a
    // prefix of the grown file and the shrunk file is a prefix of it.
    const std::string before = Pattern(std::max(c.statSize, c.readSize));
    WriteFile(path, before.substr(0, c.statSize));
    BdaObjStat obj;
    ASSERT_TRUE(Stat(path, &obj));
    // The switch hands back its single SysFile record, so each case reuses it after the close at
    // the end of the loop.
    BdaSysFile* const file = bdaSwitch.OpenFile(&obj);
    ASSERT_EQ(file, &SysFile);
    ASSERT_EQ(file->state, SYS_FILE_OPEN);
    // The resize happens after the open and before the read. Truncation shrinks the file;
    // rewriting the whole pattern grows it.
    if (c.readSize < c.statSize) {
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.readSize)), 0);
    } else if (c.readSize > c.statSize) {
      WriteFile(path, before);
    }
    // Cleared here so that only reports made by the read itself are counted.
    vexa_test::reports.clear();
    const std::string data = ReadAll(file, c.chunk);
    EXPECT_EQ(data.size(), c.expectRead);
    EXPECT_EQ(data, before.substr(0, c.expectRead));
    EXPECT_EQ(file->state, SYS_FILE_EOF);
    EXPECT_EQ(file->position, static_cast<int64_t>(c.expectRead));
    // The unread remainder is counted against the stat size. For example, "shrank" leaves 10000 -
    // 3000 = 7000.
    EXPECT_EQ(file->bytesLeft, static_cast<int64_t>(c.statSize - c.expectRead));
    const auto changed = ReportsOf(kSet, 92);
    // A change report is expected only for a file that grew from a non-empty stat size. An empty
    // stat'ed file is expected to produce none.
    EXPECT_EQ(changed.size(), c.readSize > c.statSize && c.statSize > 0 ? 1u : 0u);
    if (!changed.empty()) {
      EXPECT_TRUE(Holds(changed[0], path));
    }
    // The change report, if any, is the only report.
    EXPECT_EQ(vexa_test::reports.size(), changed.size());
    EXPECT_EQ(bdaSwitch.CloseFile(file), 1);
    EXPECT_EQ(file->state, SYS_FILE_CLOSED);
    EXPECT_EQ(file->descriptor, -1);
  }
}

// ---- Read faults ---------------------------------------------------------------------

struct ReadFault {
  int failures;  // reads that fail before the real ones
  int sysErrno;
  bool offsetMoves;  // lseek reports another offset than the bytes read so far
  bool lseekFails;
};
ReadFault fault;
int readCalls = 0;
int sleeps = 0;

// The first fault.failures calls fail with fault.sysErrno; later calls pass through to read.
// readCalls counts every call, failed or not.
ssize_t FaultyRead(int fd, void* buffer, size_t length) {
  if (readCalls++ < fault.failures) {
    errno = fault.sysErrno;
    return -1;
  }
  return read(fd, buffer, length);
}
// Either fails with EBADF, or reports an offset one past the real one, so the caller sees the
// offset as moved.
off_t FaultyLseek(int fd, off_t offset, int whence) {
  if (fault.lseekFails) {
    errno = EBADF;
    return -1;
  }
  const off_t now = lseek(fd, offset, whence);
  return fault.offsetMoves ? now + 1 : now;
}
// Counts sleep calls without waiting, so the retry loop runs at once.
unsigned int CountSleep(unsigned int) {
  ++sleeps;
  return 0;
}

struct ReadFaultCase {
  const char* name;
  ReadFault fault;
  bool readsAll;
  int sleeps;
  int failedErrno;  // errno after a failed read
  int message;      // catalogue message reported, 0 none
  int extraMessage;
};

TEST_F(PosixSwitch, RetriesBusyReadsOnceASecondAndGivesUpAtTheTenthFailure) {
  // Nine EAGAIN failures cost nine sleeps and then the data is read. With 100 failures, nine
  // sleeps pass and the tenth failure ends the read as EDEADLK. A moved offset stops the read at
  // once with EAGAIN. A failed lseek still allows a retry after one sleep. EIO fails at once.
  // EINTR is repeated without sleeping and without a report.
  const ReadFaultCase cases[] = {
      {"nineBusyThenData", {9, EAGAIN, false, false}, true, 9, 0, 0, 0},
      {"tenthBusyIsDeadlock", {100, EAGAIN, false, false}, false, 9, EDEADLK, 78, 0},
      {"busyWhileOffsetMoved", {1, EAGAIN, true, false}, false, 0, EAGAIN, 89, 0},
      {"offsetUnknownThenData", {1, EAGAIN, false, true}, true, 1, 0, 90, 0},
      {"ioErrorAtOnce", {1, EIO, false, false}, false, 0, EIO, 78, 0},
      {"interruptedIsRepeated", {3, EINTR, false, false}, true, 0, 0, 0, 0},
  };
  const std::string path = dir_ / "data";
  const std::string content = Pattern(5000);
  WriteFile(path, content);
  for (const ReadFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_test::reports.clear();
    fault = c.fault;
    readCalls = 0;
    sleeps = 0;
    BdaObjStat obj;
    ASSERT_TRUE(Stat(path, &obj));
    BdaSysFile* const file = bdaSwitch.OpenFile(&obj);
    ASSERT_EQ(file->state, SYS_FILE_OPEN);
    // The fakes are installed only after OpenFile, so the open uses the real calls.
    daOs.read = FaultyRead;
    daOs.lseek = FaultyLseek;
    daOs.sleep = CountSleep;
    // The buffer is larger than the 5000-byte file, so one ReadFile call can take the whole file.
    std::vector<char> buffer(8192);
    const int64_t got = bdaSwitch.ReadFile(file, buffer.data(), buffer.size());
    // Saved right away, because restoring daOs and the checks that follow may change errno.
    const int err = errno;
    // Restored before the checks, so a failing check cannot leave the fakes in place for the next
    // case's open.
    daOs = daOsDefault;
    EXPECT_EQ(sleeps, c.sleeps);
    if (c.readsAll) {
      EXPECT_EQ(got, 5000);
      EXPECT_EQ(std::string(buffer.data(), 5000), content);
      EXPECT_EQ(file->state, SYS_FILE_EOF);
    } else {
      EXPECT_EQ(got, 0);
      EXPECT_EQ(file->state, SYS_FILE_FAILED);
      EXPECT_EQ(err, c.failedErrno);
    }
    if (c.message) {
      const auto reports = ReportsOf(kSet, c.message);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_TRUE(Holds(reports[0], path));
      // Only the deadlock report is expected to carry the system's text for EDEADLK.
      if (c.failedErrno == EDEADLK) {
        EXPECT_TRUE(Holds(reports[0], strerror(EDEADLK)));
      }
    } else {
      EXPECT_TRUE(vexa_test::reports.empty());
    }
    EXPECT_EQ(bdaSwitch.CloseFile(file), 1);
  }
}

// ---- Reads into several pieces --------------------------------------------------------

int readvCalls = 0;
int readvInterruptions = 0;  // readv calls that fail with EINTR first
int readvErrno = 0;          // every later readv fails with this, 0: none
size_t readvLimit = 0;       // bytes one readv reads at most (a short read), 0: no limit
// Applies the faults in this order: pending interruptions, then a set errno, then a byte limit.
// Only then does it call the real readv.
ssize_t FaultyReadV(int fd, const struct iovec* pieces, int count) {
  ++readvCalls;
  if (readvInterruptions > 0) {
    --readvInterruptions;
    errno = EINTR;
    return -1;
  }
  if (readvErrno != 0) {
    errno = readvErrno;
    return -1;
  }
  if (readvLimit == 0) return readv(fd, pieces, count);
  // Trims the pieces to readvLimit bytes. With limit 7000 and pieces of 5000, 0 and 13000 bytes:
  // the first keeps 5000 and leaves 2000, the empty piece stays empty, and the third is cut to
  // 2000, for 7000 in all.
  std::vector<struct iovec> cut;
  size_t left = readvLimit;
  for (int i = 0; i < count && left > 0; ++i) {
    cut.push_back({pieces[i].iov_base, std::min(left, pieces[i].iov_len)});
    left -= cut.back().iov_len;
  }
  return readv(fd, cut.data(), static_cast<int>(cut.size()));
}

int pieceReads = 0;
// Counts the calls and forwards them to PosixReadFile, so the test can see how many pieces the
// switch's own ReadFile is asked for.
int64_t CountingRead(BdaSysFile* file, void* buffer, size_t length) {
  ++pieceReads;
  return PosixReadFile(file, buffer, length);
}

TEST_F(PosixSwitch, ReadIntoPiecesFillsThemInTurnWithOneCall) {
  struct Case {
    const char* name;
    size_t fileSize;
    size_t truncateTo;       // after the stat, before the open; SIZE_MAX: not truncated
    size_t appendAfterOpen;  // bytes appended after the open
    int interruptions;
    size_t limit;
    int failWith;
    bool ownRead;  // the switch reads with a ReadFile of its own
    int64_t expectGot;
    int expectState;
    int expectReadvCalls;
  };
  // The pieces hold 18000 bytes in all. A 20000-byte file fills them and stays OPEN; a 10000-byte
  // file ends at EOF. Truncating to 7000 before the open yields 7000, so the open's size counts,
  // not the stat's. Two EINTRs cost three readv calls. A 7000-byte short read is taken as it is,
  // in one call. The own-read row makes no readv call and expects two piece reads for three
  // pieces.
  const Case cases[] = {
      {"allPiecesFilled", 20000, SIZE_MAX, 0, 0, 0, 0, false, 18000, SYS_FILE_OPEN, 1},
      {"statSizeEndsIt", 10000, SIZE_MAX, 0, 0, 0, 0, false, 10000, SYS_FILE_EOF, 1},
      {"openTakesTheSizeOfNow", 20000, 7000, 0, 0, 0, 0, false, 7000, SYS_FILE_EOF, 1},
      {"grewAfterOpen", 10000, SIZE_MAX, 500, 0, 0, 0, false, 10000, SYS_FILE_EOF, 1},
      {"interruptedIsRepeated", 20000, SIZE_MAX, 0, 2, 0, 0, false, 18000, SYS_FILE_OPEN, 3},
      {"shortReadInSecondPiece", 20000, SIZE_MAX, 0, 0, 7000, 0, false, 7000, SYS_FILE_OPEN, 1},
      {"failureIsReported", 20000, SIZE_MAX, 0, 0, 0, EIO, false, 0, SYS_FILE_FAILED, 1},
      {"ownReadPieceByPiece", 20000, SIZE_MAX, 0, 0, 0, 0, true, 18000, SYS_FILE_OPEN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_test::reports.clear();
    const std::string path = dir_ / c.name;
    const std::string content = Pattern(c.fileSize);
    WriteFile(path, content);
    BdaObjStat obj;
    ASSERT_TRUE(Stat(path, &obj));
    if (c.truncateTo != SIZE_MAX) {
      ASSERT_EQ(truncate(path.c_str(), off_t(c.truncateTo)), 0);
    }
    BdaSysFile* const file = bdaSwitch.OpenFile(&obj);
    ASSERT_EQ(file->state, SYS_FILE_OPEN);
    if (c.appendAfterOpen) WriteFile(path, content + Pattern(c.appendAfterOpen));
    readvCalls = pieceReads = 0;
    readvInterruptions = c.interruptions;
    readvLimit = c.limit;
    readvErrno = c.failWith;
    daOs.readv = FaultyReadV;
    // Saved and put back, so later cases and tests see the original ReadFile.
    const auto savedRead = bdaSwitch.ReadFile;
    if (c.ownRead) bdaSwitch.ReadFile = CountingRead;
    std::string buffer(18000, '#');
    // The middle piece has zero length and shares its address with the third.
    const struct iovec pieces[] = {{&buffer[0], 5000}, {&buffer[5000], 0}, {&buffer[5000], 13000}};
    const int64_t got = BdaReadFileV(file, pieces, 3);
    const int err = errno;
    bdaSwitch.ReadFile = savedRead;
    daOs = daOsDefault;
    EXPECT_EQ(got, c.expectGot);
    EXPECT_EQ(file->state, c.expectState);
    EXPECT_EQ(file->position, got);
    EXPECT_EQ(readvCalls, c.expectReadvCalls);
    EXPECT_EQ(pieceReads, c.ownRead ? 2 : 0);
    EXPECT_EQ(buffer.substr(0, size_t(got)), content.substr(0, size_t(got)));
    // Fails if anything was written past the bytes reported as read.
    EXPECT_EQ(buffer.find_first_not_of('#', size_t(got)), std::string::npos)
        << "nothing written behind the bytes read";
    if (c.failWith) {
      EXPECT_EQ(err, c.failWith);
      ASSERT_EQ(ReportsOf(kSet, 78).size(), 1u);
    } else if (c.appendAfterOpen) {
      const auto changed = ReportsOf(kSet, 92);
      ASSERT_EQ(changed.size(), 1u);
      EXPECT_TRUE(Holds(changed[0], path));
    } else {
      EXPECT_TRUE(vexa_test::reports.empty());
    }
    EXPECT_EQ(bdaSwitch.CloseFile(file), 1);
  }
}

TEST_F(PosixSwitch, ReadOfZeroBytesOrOfAClosedFileReadsNothing) {
  const std::string path = dir_ / "f";
  WriteFile(path, "abc");
  BdaObjStat obj;
  ASSERT_TRUE(Stat(path, &obj));
  BdaSysFile* const file = bdaSwitch.OpenFile(&obj);
  char buffer[8];
  // A zero-length read returns 0 and leaves the file OPEN.
  EXPECT_EQ(bdaSwitch.ReadFile(file, buffer, 0), 0);
  EXPECT_EQ(file->state, SYS_FILE_OPEN);
  EXPECT_EQ(bdaSwitch.CloseFile(file), 1);
  // After the close, a read returns 0.
  EXPECT_EQ(bdaSwitch.ReadFile(file, buffer, sizeof buffer), 0);
  EXPECT_EQ(bdaSwitch.CloseFile(file), 1);  // closing twice is harmless
}

// ---- Directory stack -----------------------------------------------------------------

class NestedTree : public PosixSwitch {
 protected:
  // top/d/d/.../d: 101 directories.
  void SetUp() override {
    // Builds top plus 100 nested "d" directories, 101 in all; deepest_ is the last one.
    PosixSwitch::SetUp();
    top_ = dir_ / "top";
    std::string path = top_;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    for (int i = 0; i < 100; ++i) {
      path += "/d";
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
    deepest_ = path;
  }

  // Walks down as the tree walk does; returns the number of directories opened.
  int Descend() {
    // One status slot per level, 101 in all. Level 0 is the top directory, stat'ed by its full
    // name.
    objects_.assign(101, BdaObjStat{});
    char* const start = SysFullName(top_.c_str());
    // -1 tells a failed stat of the top directory apart from a count of opened directories.
    if (bdaSwitch.StatObj(start, &objects_[0]) != 1) return -1;
    int opened = 0;
    for (size_t level = 0; level < objects_.size(); ++level) {
      BdaSysDirEntry* const handle = bdaSwitch.OpenDir(&objects_[level]);
      if (!handle) break;
      ++opened;
      // Each directory here holds just one subdirectory, so the first name read is the one to
      // descend into.
      const char* const name = bdaSwitch.ReadDir(handle);
      // Stops at the last slot as well, so the loop never indexes past objects_.
      if (!name || level + 1 == objects_.size()) break;
      if (bdaSwitch.StatObj(SysFullName(name), &objects_[level + 1]) != 1) break;
    }
    return opened;
  }

  std::string top_;
  std::string deepest_;
  std::vector<BdaObjStat> objects_;
};

TEST_F(NestedTree, TheHundredAndFirstDirectoryIsNotOpenedAndIsReportedInABackup) {
  EXPECT_EQ(Descend(), 100);
  // The stack is full at 100, and the path is left at the directory that was refused.
  EXPECT_EQ(SysDirNext, 100);
  EXPECT_STREQ(SysPathName, deepest_.c_str());
  // One report carries the limit "100"; another names the directory that was not descended into.
  const auto limit = ReportsOf(kSet, 74);
  const auto notDescended = ReportsOf(kSet, 96);
  ASSERT_EQ(limit.size(), 1u);
  ASSERT_EQ(notDescended.size(), 1u);
  EXPECT_TRUE(Holds(limit[0], "100"));
  EXPECT_TRUE(Holds(notDescended[0], deepest_));

  // The stack unwinds to the top directory's path.
  for (int depth = SysDirNext; depth > 0; --depth) {
    ASSERT_EQ(bdaSwitch.CloseDir(&SysDirArray[depth - 1]), 1);
  }
  EXPECT_EQ(SysDirNext, 0);
  EXPECT_EQ(SysPathName, top_);
}

TEST_F(NestedTree, TheDepthLimitIsSilentWhileTheWalkOpensOnItsOwn) {
  // With previewOrBackup at 0, the same refusal at the 101st directory makes no report.
  previewOrBackup = 0;
  EXPECT_EQ(Descend(), 100);
  EXPECT_TRUE(vexa_test::reports.empty());
}

// ---- Objects swapped between stat and open ---------------------------------------------

enum class Swap { kSymlink, kOtherFile, kNone };

struct SwapCase {
  const char* name;
  Swap swap;
  bool statFollows;  // type option 3: the stat follows links, and so does the open
  bool opens;
  const char* data;  // what is read when it opens
};

// A link swapped in is never followed; another file renamed over the one stat'ed is read
// as it is, with its own status, and reported as changed.
TEST_F(PosixSwitch, OpensOnlyARegularFileSwappedInBetweenStatAndOpenAndTakesItsStatus) {
  // The symlink row must not open. The renamed-over row opens the new file. The last row stats
  // through a link with type option 3 and expects the linked file's data.
  const SwapCase cases[] = {
      {"symlinkSwappedIn", Swap::kSymlink, false, false, ""},
      {"otherFileRenamedOver", Swap::kOtherFile, false, true, "other, longer data"},
      {"unchanged", Swap::kNone, false, true, "plain data"},
      {"followedStatOfALink", Swap::kNone, true, true, "secret data"},
  };
  const std::string secret = dir_ / "secret";
  WriteFile(secret, "secret data");
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_test::reports.clear();
    const std::string path = dir_ / c.name;
    // opt.type is 3 only for the stat and is set back to 0 before the open. The expected data is
    // the secret file's, so the open follows the link that the stat followed.
    if (c.statFollows) {
      ASSERT_EQ(symlink(secret.c_str(), path.c_str()), 0);
      opt.type = 3;
    } else {
      WriteFile(path, "plain data");
    }
    BdaObjStat obj;
    ASSERT_TRUE(Stat(path, &obj));
    opt.type = 0;
    // The replacement is created under another name and renamed over path, so path is never
    // missing in between.
    const std::string staged = path + ".new";
    if (c.swap == Swap::kSymlink) {
      ASSERT_EQ(symlink(secret.c_str(), staged.c_str()), 0);
      ASSERT_EQ(rename(staged.c_str(), path.c_str()), 0);
    } else if (c.swap == Swap::kOtherFile) {
      WriteFile(staged, "other, longer data");
      ASSERT_EQ(rename(staged.c_str(), path.c_str()), 0);
    }
    BdaSysFile* const file = bdaSwitch.OpenFile(&obj);
    if (c.opens) {
      ASSERT_EQ(file->state, SYS_FILE_OPEN);
      // The status is taken from the opened file. For example, "other, longer data" is 18 bytes
      // where the stat saw 10.
      EXPECT_EQ(obj.size, int64_t(strlen(c.data)));
      EXPECT_EQ(ReadAll(file, 64), c.data);
      struct stat now;
      ASSERT_EQ(stat(path.c_str(), &now), 0);
      // The inode matches the file at path now, not the one stat'ed.
      EXPECT_EQ(obj.inode, now.st_ino);
      const bool swapped = c.swap == Swap::kOtherFile;
      EXPECT_EQ((obj.statFlags & BDA_STAT_REPLACED) != 0, swapped);
      const auto changed = ReportsOf(kSet, 92);
      EXPECT_EQ(changed.size(), swapped ? 1u : 0u);
      if (swapped) {
        EXPECT_TRUE(Holds(changed[0], path));
      }
      EXPECT_EQ(vexa_test::reports.size(), changed.size());
    } else {
      // The refused open leaves no descriptor and nothing to read, and makes exactly one report
      // naming the path.
      EXPECT_EQ(file->state, SYS_FILE_FAILED);
      EXPECT_EQ(file->descriptor, -1);
      EXPECT_EQ(file->bytesLeft, 0);
      char buffer[64];
      EXPECT_EQ(bdaSwitch.ReadFile(file, buffer, sizeof buffer), 0);
      const auto reports = ReportsOf(kSet, 77);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_TRUE(Holds(reports[0], path));
    }
    EXPECT_EQ(bdaSwitch.CloseFile(file), 1);
  }
}

TEST_F(PosixSwitch, RefusesADirectorySwappedForALinkBetweenStatAndOpen) {
  const std::string elsewhere = dir_ / "elsewhere";
  WriteFile(elsewhere + "/inside", "x");
  const std::string path = dir_ / "dir";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  BdaObjStat obj;
  ASSERT_TRUE(Stat(path, &obj));
  // The directory is removed after its stat and a link to another directory takes its name. The
  // open must refuse it, leave the stack empty and report the path.
  ASSERT_EQ(rmdir(path.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
  EXPECT_EQ(bdaSwitch.OpenDir(&obj), nullptr);
  EXPECT_EQ(SysDirNext, 0);
  const auto reports = ReportsOf(kSet, 75);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(Holds(reports[0], path));
}

// ---- Listings with names that do not fit -------------------------------------------------

// Removes a tree whose paths may be longer than PATH_MAX, through descriptors.
void RemoveTreeAt(int parent, const char* name) {
  // O_NOFOLLOW with O_DIRECTORY fails on files and links, which are then removed with a plain
  // unlinkat.
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    unlinkat(parent, name, 0);
    return;
  }
  DIR* const dir = fdopendir(fd);
  // Names are collected before any removal, so the listing is not read while entries vanish.
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  // Each child is removed relative to this directory's descriptor, so no path longer than PATH_MAX
  // is ever built.
  for (const std::string& child : names) RemoveTreeAt(dirfd(dir), child.c_str());
  closedir(dir);
  // The directory itself goes last, once it is empty.
  unlinkat(parent, name, AT_REMOVEDIR);
}

class LongNames : public PosixSwitch {
 protected:
  // A chain of directories with long names whose innermost path is a little below
  // PATH_MAX, holding short names and names whose full path passes PATH_MAX.
  void SetUp() override {
    PosixSwitch::SetUp();
    const std::string component(200, 'n');
    // Each level is created and opened relative to the previous descriptor, because the full path
    // grows too long for path calls.
    int fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    deep_ = dir_.path();
    std::string name = "chain";
    while (!name.empty()) {
      ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
      const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
      deep_ += "/" + name;
      // The next component's length, never leaving room for less than one more.
      const size_t left = kDeepLength - deep_.size() - 1;
      // left reserves one byte for the slash. Normally a 200-byte component is taken, or the exact
      // remainder when that fits. If taking 200 would leave 0 or 1, 100 is taken instead. For
      // example, with left 201, a 200-byte step would leave left 0 and an empty name one byte
      // short. A 100-byte step leaves left 100, and a final 100-byte step reaches kDeepLength
      // exactly.
      const size_t step = left <= component.size()      ? left
                          : left - component.size() < 2 ? component.size() / 2
                                                        : component.size();
      // An empty name ends the loop once the exact length is reached.
      name = deep_.size() == kDeepLength ? "" : std::string(step, 'n');
    }
    for (const std::string& name : Names()) {
      // Files are created through the innermost descriptor; some of these names are too long to
      // reach by full path.
      const int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(file, 0);
      close(file);
    }
    close(fd);
  }
  void TearDown() override {
    // The chain is removed through descriptors, since its paths pass PATH_MAX.
    PosixSwitch::TearDown();
    const int fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    RemoveTreeAt(fd, "chain");
    close(fd);
  }
  // The innermost directory's path length: a 255-byte name passes PATH_MAX below it.
  static constexpr size_t kDeepLength = PATH_MAX - 196;
  // The longest name that fits PATH_MAX; one byte more would not.
  static std::string Fitting() { return std::string(PATH_MAX - 1 - kDeepLength - 1, 'F'); }
  std::vector<std::string> Names() const {
    // Short names are mixed in among the long ones. NAME_MAX 'L's and Fitting() + "G" pass
    // PATH_MAX below deep_. Fitting() is 194 bytes, so deep_ + "/" + 194 bytes is PATH_MAX - 1 and
    // leaves room for the terminating NUL.
    return {"a", std::string(NAME_MAX, 'L'), "b", Fitting(), Fitting() + "G", "c"};
  }
  std::string deep_;
};

// Entries are stat'ed through their directory's descriptor: names whose full path passes
// the system's limit are stat'ed as well.
TEST_F(LongNames, ListsAndStatsEveryNameWhateverTheLengthOfItsPath) {
  // The chain must end exactly at kDeepLength, or the fitting and non-fitting names would not sit
  // where intended.
  ASSERT_EQ(deep_.size(), kDeepLength);
  BdaObjStat dirObj = {};
  ASSERT_EQ(bdaSwitch.StatObj(SysFullName(deep_.c_str()), &dirObj), 1);
  BdaSysDirEntry* const handle = bdaSwitch.OpenDir(&dirObj);
  ASSERT_NE(handle, nullptr);

  std::set<std::string> listed;
  std::set<std::string> statted;
  while (const char* name = bdaSwitch.ReadDir(handle)) {
    listed.insert(name);
    EXPECT_EQ(SysPathName, deep_);  // cut back to the directory before every name
    const std::string copy = name;
    char* const full = SysFullName(name);
    BdaObjStat obj;
    if (bdaSwitch.StatObj(full, &obj) == 1) {
      statted.insert(copy);
      EXPECT_STREQ(obj.baseName, copy.c_str());
    }
  }
  const std::vector<std::string> names = Names();
  EXPECT_EQ(listed, std::set<std::string>(names.begin(), names.end()));
  // Every listed name is stat'ed, including those whose full path passes PATH_MAX, and no report
  // or name_limit count results.
  EXPECT_EQ(statted, listed);
  EXPECT_TRUE(vexa_test::reports.empty());
  EXPECT_EQ(name_limit, 0);
  EXPECT_EQ(bdaSwitch.CloseDir(handle), 1);
}

// ---- Record locks ----------------------------------------------------------------------

// The lock another open file description sees for a write lock over the whole file.
short LockSeenFrom(const std::string& path) {
  // A separate open file description: open-file-description locks conflict even within one
  // process, so this sees the switch's lock. The zeroed struct covers the whole file, with start 0
  // and length 0.
  const int fd = open(path.c_str(), O_RDWR);
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const int rc = fcntl(fd, F_OFD_GETLK, &probe);
  close(fd);
  // F_UNLCK means no conflicting lock. Otherwise this is the type of the lock that conflicts. -1
  // means fcntl failed.
  return rc == 0 ? probe.l_type : -1;
}

TEST_F(PosixSwitch, LocksTheWholeFileForReadingAndUnlocksIt) {
  const std::string path = dir_ / "locked";
  WriteFile(path, "data");
  BdaObjStat obj;
  ASSERT_TRUE(Stat(path, &obj));
  BdaSysFile* const file = bdaSwitch.OpenFile(&obj);
  ASSERT_EQ(file->state, SYS_FILE_OPEN);
  // Unlocking with nothing held still returns 1.
  EXPECT_EQ(bdaSwitch.UnlockFile(file), 1);  // nothing held: nothing to do
  EXPECT_EQ(LockSeenFrom(path), F_UNLCK);
  ASSERT_EQ(bdaSwitch.LockFile(file), 1);
  EXPECT_EQ(file->locked, 1);
  // A write probe that conflicts with a read lock shows the switch holds a shared lock.
  EXPECT_EQ(LockSeenFrom(path), F_RDLCK);
  ASSERT_EQ(bdaSwitch.UnlockFile(file), 1);
  EXPECT_EQ(file->locked, 0);
  EXPECT_EQ(LockSeenFrom(path), F_UNLCK);
  EXPECT_TRUE(vexa_test::reports.empty());
}

TEST_F(PosixSwitch, ReportsALockHeldByAWriter) {
  const std::string path = dir_ / "written";
  WriteFile(path, "data");
  const int writer = open(path.c_str(), O_RDWR);
  struct flock hold = {};
  hold.l_type = F_WRLCK;
  hold.l_whence = SEEK_SET;
  // The writer's lock over the whole file conflicts with the switch's read lock.
  ASSERT_EQ(fcntl(writer, F_OFD_SETLK, &hold), 0);
  BdaObjStat obj;
  ASSERT_TRUE(Stat(path, &obj));
  BdaSysFile* const file = bdaSwitch.OpenFile(&obj);
  // The failed lock returns 0, leaves locked at 0 and makes one report naming the path.
  EXPECT_EQ(bdaSwitch.LockFile(file), 0);
  EXPECT_EQ(file->locked, 0);
  const auto reports = ReportsOf(kSet, 82);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(Holds(reports[0], path));
  // Releases the writer's lock only now, after the checks.
  close(writer);
}

// ---- Device size probe -------------------------------------------------------------------

struct CapacityCase {
  int64_t size;
  int32_t blockSize;
};

TEST_F(PosixSwitch, CapacityFindsSizesThatAreNoMultipleOfTheBlockSize) {
  // The sizes cover empty, below, equal to and just above one block, and odd remainders with other
  // block sizes.
  const CapacityCase cases[] = {{0, 1024},
                                {1, 1024},
                                {1023, 1024},
                                {1024, 1024},
                                {1025, 1024},
                                {5 * 1024 + 37, 1024},
                                {3 * 4096 + 1, 4096},
                                {777777, 512},
                                {2 * 1024 * 1024 + 3, 1024}};
  for (const CapacityCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, blocks of " + std::to_string(c.blockSize));
    opt.blockSize = c.blockSize;
    const std::string path = dir_ / ("dev" + std::to_string(c.size));
    WriteFile(path, Pattern(static_cast<size_t>(c.size)));
    BdaObjStat obj;
    ASSERT_TRUE(Stat(path, &obj));
    BdaSysFile* const file = bdaSwitch.OpenFile(&obj);
    ASSERT_EQ(file->state, SYS_FILE_OPEN);
    // The offset is moved off 0 (left at 0 for an empty file), so the check after the probe shows
    // it was put back.
    const off_t start = c.size > 0 ? 1 : 0;
    ASSERT_EQ(lseek(file->descriptor, start, SEEK_SET), start);
    // Both are set to -1, so the values checked can only come from Capacity.
    obj.size = -1;
    file->bytesLeft = -1;
    ASSERT_EQ(bdaSwitch.Capacity(file), 1);
    EXPECT_EQ(obj.size, c.size);
    EXPECT_EQ(file->bytesLeft, c.size);
    EXPECT_EQ(lseek(file->descriptor, 0, SEEK_CUR), start);  // offset put back
    EXPECT_EQ(bdaSwitch.CloseFile(file), 1);
  }
  EXPECT_TRUE(vexa_test::reports.empty());
}

TEST_F(PosixSwitch, CapacityTellsTheSizeFoundDuringTheSizePass) {
  const std::string path = dir_ / "section";
  WriteFile(path, Pattern(4321));
  BdaObjStat obj;
  ASSERT_TRUE(Stat(path, &obj));
  BdaSysFile* const file = bdaSwitch.OpenFile(&obj);
  // With showPosixCapacity set, the probe makes one report that carries the path and the size
  // found, 4321.
  showPosixCapacity = 1;
  ASSERT_EQ(bdaSwitch.Capacity(file), 1);
  const auto reports = ReportsOf(kSet, 308);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(Holds(reports[0], path));
  EXPECT_TRUE(Holds(reports[0], "4321"));
}

}  // namespace
