// Portable file calls: open dispositions and created modes, status, tree removal that
// never leaves the tree, copy and whole-file writes that fail loudly (faults injected
// through the system-call table), directory search, locks and the environment.
#include "cmn/kz2file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmn/cmnsrc.h"
#include "cmn/erh.h"
#include "cmn/safemem.h"
#include "testutil.h"

// Tests for the kz2file layer: each test runs in a fresh temporary directory supplied by the
// fixture. Faults come from swapping one entry of the kz2FileSys table for a wrapper that fails on
// a chosen call. SetUp clears the error state and the fault counters. TearDown puts back
// kz2FileSysDefault, so a swapped entry never reaches the next test. Errors are checked two ways:
// through errno for the plain calls, and through ErhErrno and ErhSysErrno for copy, lock and
// whole-file calls.
CMN_SOURCE_ID("tests/cmn/kz2file_test.cpp");

namespace {

using vexa_test::ReadFile;
using vexa_test::TempDir;
using vexa_test::WriteFile;

// Uses lstat, so a link reports its own bits. Masking with 07777 keeps the permission and set-id
// bits and drops the type, so a regular file with st_mode 0100640 yields 0640. A missing path
// yields 0, which never matches an expected mode.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// lstat does not follow links, so a dangling link still counts as existing, which the link tests
// rely on.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Gives an empty list when the directory cannot be opened. Sorting makes the result comparable to
// a literal vector regardless of readdir order.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Faults for the system-call table: the n-th call of a slot (1-based) fails with an errno.
int faultErrno = 0;
// The counter is pre-incremented before the comparison, so it is at least 1 whenever it is
// compared. With faultAtCall left at 0 the wrappers therefore pass every call through.
int faultAtCall = 0;
// Shared by every wrapper, ShortRead included, so each test installs only one counting wrapper at
// a time or resets this between uses.
int callCount = 0;

// With faultAtCall 2, the first call makes callCount 1 and passes; the second makes it 2 and
// fails; later calls pass again.
bool FaultNow() { return ++callCount == faultAtCall; }

// On the chosen call it fails like a system call, setting errno and returning -1. Every other call
// goes to the real write.
ssize_t FaultyWrite(int fd, const void* buffer, size_t length) {
  if (FaultNow()) {
    errno = faultErrno;
    return -1;
  }
  return write(fd, buffer, length);
}
ssize_t FaultyRead(int fd, void* buffer, size_t length) {
  if (FaultNow()) {
    errno = faultErrno;
    return -1;
  }
  return read(fd, buffer, length);
}
// The reader sees one byte and then end of file, so the data it gets is shorter than the file
// really is.
ssize_t ShortRead(int fd, void* buffer, size_t length) {
  // Delivers one byte, then claims the end of the file.
  if (++callCount > 1) return 0;
  return read(fd, buffer, length > 0 ? 1 : 0);
}
int FaultyFsync(int fd) {
  if (FaultNow()) {
    errno = faultErrno;
    return -1;
  }
  return fsync(fd);
}
int FaultyRename(const char* from, const char* to) {
  if (FaultNow()) {
    errno = faultErrno;
    return -1;
  }
  return rename(from, to);
}

// TearDown restores the whole table rather than single slots, so a test may replace any entry
// without undoing it itself.
class FileCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ErhClearErrorM(rcsId, __LINE__);
    faultErrno = 0;
    faultAtCall = 0;
    callCount = 0;
  }
  void TearDown() override {
    kz2FileSys = kz2FileSysDefault;
    ErhClearErrorM(rcsId, __LINE__);
  }
  TempDir dir;
};

TEST_F(FileCalls, OpenDispositionsCreateTruncateOrRefuseAsAsked) {
  struct Case {
    int disposition;
    bool exists;
    bool opens;
    int failErrno;
    const char* contentsAfter;  // null: no file afterwards
  };
  const Case cases[] = {
      {KZ2_OPEN_EXISTING, true, true, 0, "old"},
      {KZ2_OPEN_EXISTING, false, false, ENOENT, nullptr},
      {KZ2_CREATE_ALWAYS, true, true, 0, ""},
      {KZ2_CREATE_ALWAYS, false, true, 0, ""},
      {KZ2_OPEN_ALWAYS, true, true, 0, "old"},
      {KZ2_OPEN_ALWAYS, false, true, 0, ""},
      {KZ2_TRUNCATE_EXISTING, true, true, 0, ""},
      {KZ2_TRUNCATE_EXISTING, false, false, ENOENT, nullptr},
      {KZ2_CREATE_NEW, true, false, EEXIST, "old"},
      {KZ2_CREATE_NEW, false, true, 0, ""},
      {7, true, false, EEXIST, "old"},
  };
  // Each case gets its own file (f0, f1, …), so a file created or left by one case never changes
  // the starting state of another.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.exists);
    const std::string path = dir / ("f" + std::to_string(n++));
    if (c.exists) WriteFile(path, "old");
    const int fd = KZ2_OpenFile(path.c_str(), KZ2_ACCESS_READWRITE, c.disposition);
    // errno is saved at once, because the EXPECT macros and later calls may overwrite it.
    const int err = errno;
    EXPECT_EQ(fd >= 0, c.opens);
    if (!c.opens) {
      EXPECT_EQ(err, c.failErrno);
    }
    // This runs even when the open failed, so closing a negative descriptor is expected to report
    // 0.
    EXPECT_EQ(KZ2_CloseFile(fd), 0);
    if (c.contentsAfter) {
      EXPECT_EQ(ReadFile(path), c.contentsAfter);
    } else {
      EXPECT_FALSE(Exists(path));
    }
  }
}

TEST_F(FileCalls, CreatedFileGetsExactlyTheRequestedModeAndTheMaskStays) {
  struct Case {
    int disposition;
    mode_t expected;
  };
  const Case cases[] = {
      {KZ2_CREATE_NEW | KZ2_OPEN_MODE(0644), 0644},
      {KZ2_CREATE_ALWAYS | KZ2_OPEN_MODE(0640), 0640},
      {KZ2_OPEN_ALWAYS | KZ2_OPEN_MODE(0604), 0604},
      {KZ2_CREATE_NEW, 0600},  // mode bits 0 mean 0600
  };
  // With mask 077, a plain open asking for 0644 would give 0600. Getting exactly 0644, 0640 or
  // 0604 shows that the requested mode is applied in spite of the mask.
  const mode_t oldMask = umask(077);
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir / ("m" + std::to_string(n++));
    const int fd = KZ2_OpenFile(path.c_str(), KZ2_ACCESS_READWRITE, c.disposition);
    ASSERT_GE(fd, 0);
    KZ2_CloseFile(fd);
    EXPECT_EQ(ModeOf(path), c.expected) << path;
  }
  // Restoring the old mask also returns the mask that was current, and 077 proves the open calls
  // left the process mask as they found it.
  const mode_t maskAfter = umask(oldMask);
  EXPECT_EQ(maskAfter, 077u);
}

TEST_F(FileCalls, OpeningAnExistingFileKeepsItsMode) {
  const std::string path = dir / "kept";
  WriteFile(path, "x", 0600);
  // The requested 0666 applies only to a file the call creates, so the existing 0600 file keeps
  // its mode.
  const int fd = KZ2_OpenFile(path.c_str(), 1, KZ2_CREATE_ALWAYS | KZ2_OPEN_MODE(0666));
  ASSERT_GE(fd, 0);
  KZ2_CloseFile(fd);
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(FileCalls, StatDecodesTypesAndSeparatesMissingFromFailure) {
  WriteFile(dir / "file", "12345", 0640);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string path;
    int result;
    int type;
  };
  const Case cases[] = {
      {dir / "file", 0, KZ2_TYPE_FILE}, {dir.path(), 0, KZ2_TYPE_DIR},
      {dir / "fifo", 0, KZ2_TYPE_FIFO}, {dir / "link", 0, KZ2_TYPE_FILE},  // follows the link
      {"/dev/null", 0, KZ2_TYPE_CHAR},  {dir / "missing", -1, 0},
      {dir / "file/below", -2, 0},  // below a non-directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    KZ2_Stat st;
    // Filling the buffer with 0xAB first means a field the call failed to set would show up as
    // garbage, not as a lucky zero.
    memset(&st, 0xAB, sizeof st);
    EXPECT_EQ(KZ2_StatFile(c.path.c_str(), &st), c.result);
    if (c.result == 0) {
      EXPECT_EQ(st.type, c.type);
    }
  }
  KZ2_Stat st;
  ASSERT_EQ(KZ2_StatFile((dir / "file").c_str(), &st), 0);
  EXPECT_EQ(st.size, 5u);
  EXPECT_EQ(st.size64, 5u);
  EXPECT_EQ(st.mode, 0640u);
  EXPECT_EQ(st.uid, geteuid());
  EXPECT_EQ(st.native.st_size, 5);
  // A null result buffer is accepted; only the return code is checked.
  EXPECT_EQ(KZ2_StatFile((dir / "file").c_str(), nullptr), 0);
}

TEST_F(FileCalls, CreateDirectoryAcceptsAnExistingDirectoryOnly) {
  // Calling it a second time on the same directory must still return 0. A regular file in the way,
  // or a missing parent, gives -1, so parents are not created.
  EXPECT_EQ(KZ2_CreateDirectory((dir / "d").c_str(), 0), 0);
  EXPECT_EQ(KZ2_CreateDirectory((dir / "d").c_str(), 0), 0);
  WriteFile(dir / "plain", "x");
  EXPECT_EQ(KZ2_CreateDirectory((dir / "plain").c_str(), 0), -1);
  EXPECT_EQ(KZ2_CreateDirectory((dir / "no/such").c_str(), 0), -1);
}

// ---- tree removal ------------------------------------------------------------------------

class DeleteDirectory : public FileCalls {
 protected:
  // Builds a three-level tree next to a sibling directory holding files that must survive every
  // removal.
  void SetUp() override {
    FileCalls::SetUp();
    tree = dir / "tree";
    outside = dir / "outside";
    WriteFile(outside + "/keep.txt", "precious");
    WriteFile(outside + "/sub/deep.txt", "precious too");
    WriteFile(tree + "/a.txt", "a");
    WriteFile(tree + "/sub/b.txt", "b");
    WriteFile(tree + "/sub/sub2/c.txt", "c");
  }
  std::string tree;
  std::string outside;
};

TEST_F(DeleteDirectory, RemovesTheWholeTree) {
  EXPECT_EQ(KZ2_DeleteDirectory(tree.c_str(), KZ2_DELETE_TREE), 0);
  EXPECT_FALSE(Exists(tree));
}

TEST_F(DeleteDirectory, LinksInsideTheTreeAreRemovedAsLinksNeverFollowed) {
  // One link points at a directory outside the tree, one at a file outside it, and one at nothing.
  // All three must be unlinked, never entered, or the outside files would vanish.
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/sub/to-dir").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (tree + "/to-file").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (tree + "/dangling").c_str()), 0);
  EXPECT_EQ(KZ2_DeleteDirectory(tree.c_str(), KZ2_DELETE_TREE), 0);
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ(ReadFile(outside + "/keep.txt"), "precious");
  EXPECT_EQ(ReadFile(outside + "/sub/deep.txt"), "precious too");
}

TEST_F(DeleteDirectory, ALinkGivenAsTheTreeIsRemovedAndItsTargetLeftAlone) {
  const std::string link = dir / "link-to-outside";
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  // The path itself is a link to a directory, and only the link goes.
  EXPECT_EQ(KZ2_DeleteDirectory(link.c_str(), KZ2_DELETE_TREE), 0);
  EXPECT_FALSE(Exists(link));
  EXPECT_EQ(ReadFile(outside + "/keep.txt"), "precious");
}

TEST_F(DeleteDirectory, RefusesWhatItMustNotRemove) {
  const std::string fileLink = dir / "link-to-file";
  ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), fileLink.c_str()), 0);
  struct Case {
    std::string path;
    int flags;
  };
  const Case cases[] = {
      {tree, 0},                   // not empty, and no tree flag
      {outside + "/keep.txt", 1},  // not a directory
      {fileLink, 1},               // link to a file
      {dir / "missing", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each refusal must leave everything in place; the checks after the loop confirm that the tree
    // and the outside files are unchanged.
    EXPECT_EQ(KZ2_DeleteDirectory(c.path.c_str(), c.flags), -1);
  }
  EXPECT_EQ(ReadFile(tree + "/sub/sub2/c.txt"), "c");
  EXPECT_EQ(ReadFile(outside + "/keep.txt"), "precious");
  EXPECT_TRUE(Exists(fileLink));
}

TEST_F(DeleteDirectory, RemovesAnEmptyDirectoryWithoutTheTreeFlag) {
  ASSERT_EQ(mkdir((dir / "empty").c_str(), 0700), 0);
  // With flags 0 an empty directory is still removed; only a non-empty one needs the tree flag.
  EXPECT_EQ(KZ2_DeleteDirectory((dir / "empty").c_str(), 0), 0);
  EXPECT_FALSE(Exists(dir / "empty"));
}

// ---- copy ------------------------------------------------------------------------------

TEST_F(FileCalls, CopyMovesAllBlocksAndTheMode) {
  // The size is 3 × 4096 + 123 = 12411 bytes: three full 4096-byte blocks plus a partial tail. The
  // pattern i*7 repeats every 256 bytes and includes NUL bytes (i = 0), so a lost, repeated or
  // shortened block changes the result.
  std::string data(3 * 4096 + 123, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  WriteFile(dir / "src", data, 0640);
  EXPECT_EQ(KZ2_CopyFile((dir / "src").c_str(), (dir / "dst").c_str(), 0), 0);
  EXPECT_EQ(ReadFile(dir / "dst"), data);
  EXPECT_EQ(ModeOf(dir / "dst"), 0640u);
}

TEST_F(FileCalls, CopyOntoAnExistingFileNeedsTheOverwriteFlag) {
  WriteFile(dir / "src", "new");
  WriteFile(dir / "dst", "old");
  EXPECT_EQ(KZ2_CopyFile((dir / "src").c_str(), (dir / "dst").c_str(), 0), -1);
  EXPECT_EQ(ErhErrno(), ERH_SYSTEM);
  EXPECT_EQ(ErhSysErrno(), EEXIST);
  EXPECT_EQ(ReadFile(dir / "dst"), "old");
  // The error state is cleared before the second attempt, so a stale EEXIST cannot mask a new
  // failure.
  ErhClearErrorM(rcsId, __LINE__);
  EXPECT_EQ(KZ2_CopyFile((dir / "src").c_str(), (dir / "dst").c_str(), KZ2_COPY_OVERWRITE), 0);
  EXPECT_EQ(ReadFile(dir / "dst"), "new");
}

TEST_F(FileCalls, CopyOfAFileOntoItselfIsRefusedAndKeepsTheData) {
  WriteFile(dir / "same", "data");
  // Even with overwrite, copying a file onto itself must fail without truncating the source.
  EXPECT_EQ(KZ2_CopyFile((dir / "same").c_str(), (dir / "same").c_str(), KZ2_COPY_OVERWRITE), -1);
  EXPECT_EQ(ReadFile(dir / "same"), "data");
}

TEST_F(FileCalls, CopyFailsOnAReadErrorAndLeavesNoTruncatedCopy) {
  WriteFile(dir / "src", std::string(3 * 4096, 'x'));
  kz2FileSys.read = FaultyRead;
  faultAtCall = 2;  // the first block reads, the second fails
  faultErrno = EIO;
  EXPECT_EQ(KZ2_CopyFile((dir / "src").c_str(), (dir / "dst").c_str(), 0), -1);
  EXPECT_EQ(ErhErrno(), ERH_SYSTEM);
  EXPECT_EQ(ErhSysErrno(), EIO);
  // The partly written destination must be removed, not left holding only the first block.
  EXPECT_FALSE(Exists(dir / "dst"));
}

TEST_F(FileCalls, CopyFailsOnAWriteError) {
  WriteFile(dir / "src", std::string(4096, 'x'));
  kz2FileSys.write = FaultyWrite;
  // The first write of the only block fails, so the copy never writes anything.
  faultAtCall = 1;
  faultErrno = ENOSPC;
  EXPECT_EQ(KZ2_CopyFile((dir / "src").c_str(), (dir / "dst").c_str(), 0), -1);
  EXPECT_EQ(ErhSysErrno(), ENOSPC);
  EXPECT_FALSE(Exists(dir / "dst"));
}

TEST_F(FileCalls, CopyAsLinkMakesASymbolicLinkAndReplacesOnlyWithOverwrite) {
  WriteFile(dir / "src", "data");
  WriteFile(dir / "dst", "old");
  // The destination exists and overwrite is missing, so making the link is refused.
  EXPECT_EQ(KZ2_CopyFile((dir / "src").c_str(), (dir / "dst").c_str(), KZ2_COPY_SYMLINK), -1);
  EXPECT_EQ(KZ2_CopyFile((dir / "src").c_str(), (dir / "dst").c_str(),
                         KZ2_COPY_SYMLINK | KZ2_COPY_OVERWRITE | KZ2_COPY_OWNER),
            0);
  // readlink does not add a NUL, so the buffer is zeroed and one byte is kept free. The link
  // target must be the source path exactly as given.
  char target[1024] = {};
  ASSERT_GT(readlink((dir / "dst").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), dir / "src");
}

// ---- whole files -----------------------------------------------------------------------

TEST_F(FileCalls, GetFileReturnsContentsWithANulAndTheSize) {
  struct Case {
    std::string contents;
  };
  const Case cases[] = {{""}, {"one line\n"}, {std::string(100000, 'z')}};
  for (const Case& c : cases) {
    WriteFile(dir / "in", c.contents);
    // The size starts at 12345 so the test can see it is overwritten, including with 0 for the
    // empty file.
    size_t size = 12345;
    char* const data = CmnGetFile((dir / "in").c_str(), &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, c.contents.size());
    EXPECT_EQ(std::string(data, size), c.contents);
    // One byte past the data must be a terminating NUL, so the buffer can be used as a C string.
    EXPECT_EQ(data[size], '\0');
    SAFE_FREE(data);
  }
}

TEST_F(FileCalls, GetFileFailsWithErrorOpenFailed) {
  EXPECT_EQ(CmnGetFile((dir / "missing").c_str(), nullptr), nullptr);
  EXPECT_EQ(ErhErrno(), ERH_OPEN_FAILED);
  ErhClearErrorM(rcsId, __LINE__);

  WriteFile(dir / "in", "contents");
  // Missing file, early end of file and read error are all reported as ERH_OPEN_FAILED. Only the
  // last case also carries a system errno.
  kz2FileSys.read = ShortRead;
  EXPECT_EQ(CmnGetFile((dir / "in").c_str(), nullptr), nullptr);
  EXPECT_EQ(ErhErrno(), ERH_OPEN_FAILED);
  ErhClearErrorM(rcsId, __LINE__);

  kz2FileSys.read = FaultyRead;
  // ShortRead advanced the shared counter, so it is reset before the next fault is armed.
  callCount = 0;
  faultAtCall = 1;
  faultErrno = EIO;
  EXPECT_EQ(CmnGetFile((dir / "in").c_str(), nullptr), nullptr);
  EXPECT_EQ(ErhErrno(), ERH_OPEN_FAILED);
  EXPECT_EQ(ErhSysErrno(), EIO);
}

TEST_F(FileCalls, PutFileWritesANewFileWithMode0644AndKeepsTheModeOfAReplacedOne) {
  const std::string text = "alpha\nbeta\n";
  EXPECT_EQ(CmnPutFile((dir / "new").c_str(), text.data(), text.size()), 0);
  EXPECT_EQ(ReadFile(dir / "new"), text);
  EXPECT_EQ(ModeOf(dir / "new"), 0644u);

  WriteFile(dir / "old", "previous", 0600);
  EXPECT_EQ(CmnPutFile((dir / "old").c_str(), "x", 1), 0);
  EXPECT_EQ(ReadFile(dir / "old"), "x");
  EXPECT_EQ(ModeOf(dir / "old"), 0600u);
  // Only the two target files remain, so no temporary file used for the write is left in the
  // directory.
  EXPECT_EQ(DirEntries(dir.path()), (std::vector<std::string>{"new", "old"}));
}

TEST_F(FileCalls, PutFileWritesThroughALinkToTheFileItNames) {
  WriteFile(dir / "real", "old");
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(CmnPutFile((dir / "link").c_str(), "new", 3), 0);
  EXPECT_EQ(ReadFile(dir / "real"), "new");
  struct stat st;
  // The data reached the link's target, and the link itself is still a link, not a regular file
  // put in its place.
  ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(FileCalls, PutFileKeepsTheOldContentsWhenAnyStepFails) {
  struct Case {
    const char* step;
    int err;
  };
  const Case cases[] = {{"write", ENOSPC}, {"fsync", EIO}, {"rename", EXDEV}};
  const std::string path = dir / "config";
  // The 64 KiB payload is large enough to need real writing before fsync and rename are reached.
  const std::string big(64 * 1024, 'n');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    WriteFile(path, "old contents");
    // The table is reset at the start of each case, so only the current step is faulty and the
    // previous case's wrapper is gone.
    kz2FileSys = kz2FileSysDefault;
    const std::string step = c.step;
    if (step == "write") kz2FileSys.write = FaultyWrite;
    if (step == "fsync") kz2FileSys.fsync = FaultyFsync;
    if (step == "rename") kz2FileSys.rename = FaultyRename;
    callCount = 0;
    // The first call of the chosen slot fails. The old contents must survive, and the directory
    // must hold only config, with no temporary file left behind.
    faultAtCall = 1;
    faultErrno = c.err;
    ErhClearErrorM(rcsId, __LINE__);
    EXPECT_EQ(CmnPutFile(path.c_str(), big.data(), big.size()), -1);
    EXPECT_EQ(ErhErrno(), ERH_OPEN_FAILED);
    EXPECT_EQ(ErhSysErrno(), c.err);
    EXPECT_EQ(ReadFile(path), "old contents");
    EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"config"});  // no temp left
  }
}

TEST_F(FileCalls, PutFileIntoAMissingDirectoryFails) {
  EXPECT_EQ(CmnPutFile((dir / "no/such/file").c_str(), "x", 1), -1);
  EXPECT_EQ(ErhErrno(), ERH_OPEN_FAILED);
}

// ---- directory search ------------------------------------------------------------------

TEST_F(FileCalls, FindReturnsOnlyMatchingNamesNeverDotEntries) {
  // The name ".txt" is included to show that the star also matches an empty prefix and a leading
  // dot.
  for (const char* name : {"a.txt", "b.txt", "c.log", ".txt"}) WriteFile(dir / name, "");
  KZ2_FindData find = {};
  char name[1024];
  std::vector<std::string> found;
  int rc = KZ2_FindFirstFile(&find, (dir / "*.txt").c_str(), name);
  // A return of 0 delivers one name; the loop stops at the first non-zero result, which at the end
  // of the search is -1.
  while (rc == 0) {
    found.push_back(name);
    rc = KZ2_FindNextFile(&find, name);
  }
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(KZ2_FindClose(&find), 0);
  // Closing resets both handle fields to null, so a closed search cannot be reused by mistake.
  EXPECT_EQ(find.dir, nullptr);
  EXPECT_EQ(find.path, nullptr);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{".txt", "a.txt", "b.txt"}));
}

TEST_F(FileCalls, FindWithoutAMatchClosesTheSearch) {
  WriteFile(dir / "a.log", "");
  struct Case {
    std::string searchPath;
    int result;
  };
  // A pattern with no match, a path without a slash, and a missing directory all fail at the first
  // call. In each case the search is left already closed, so the caller need not call close.
  const Case cases[] = {
      {dir / "*.txt", -1},
      {"no-slash-here", -1},
      {dir / "missing/*", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.searchPath);
    KZ2_FindData find = {};
    char name[1024];
    EXPECT_EQ(KZ2_FindFirstFile(&find, c.searchPath.c_str(), name), c.result);
    EXPECT_EQ(find.dir, nullptr);
    EXPECT_EQ(find.path, nullptr);
  }
  KZ2_FindData idle = {};
  char name[1024];
  // Calling next on a search that was never opened gives -2, which is distinct from the -1 end of
  // a search.
  EXPECT_EQ(KZ2_FindNextFile(&idle, name), -2);
  // A null search handle is refused with -1.
  EXPECT_EQ(KZ2_FindClose(nullptr), -1);
}

// ---- locks -----------------------------------------------------------------------------

TEST_F(FileCalls, LockHeldByAnotherProcessIsReportedBusy) {
  const std::string path = dir / "lock";
  WriteFile(path, "0123456789");
  const int fd = KZ2_OpenFile(path.c_str(), KZ2_ACCESS_READWRITE, KZ2_OPEN_EXISTING);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(KZ2_LockUnlockFile(0, fd), 0);
  // The lock is held by this process, and the child is a separate process with its own descriptor,
  // so each of its attempts must meet the lock as busy.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int cfd = open(path.c_str(), O_RDWR);
    int code = 0;
    // Each failed check sets its own bit (1, 2, 4) in the exit code, so the parent's single check
    // of 0 covers all three.
    if (KZ2_LockUnlockFile(0, cfd) != KZ2_LOCK_BUSY) code |= 1;
    if (KZ2_LockUnlockRecord(cfd, 0, 2, 3) != KZ2_LOCK_BUSY) code |= 2;
    if (KZ2_LockFile(cfd, F_TLOCK, 0, 4) != -2) code |= 4;
    // _exit ends the child without running the test framework's or the library's exit handlers in
    // the copied process.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(KZ2_LockUnlockFile(1, fd), 0);
  KZ2_CloseFile(fd);
}

TEST_F(FileCalls, LockFileRefusesAnOffsetBelowMinusOne) {
  const int fd = KZ2_OpenFile((dir / "l").c_str(), KZ2_ACCESS_READWRITE, KZ2_CREATE_NEW);
  ASSERT_GE(fd, 0);
  // An offset of -2 is rejected with EINVAL through the error module, and no lock is taken. The
  // valid lock and unlock that follow then succeed.
  EXPECT_EQ(KZ2_LockFile(fd, F_TLOCK, -2, 1), -1);
  EXPECT_EQ(ErhErrno(), ERH_SYSTEM);
  EXPECT_EQ(ErhSysErrno(), EINVAL);
  ErhClearErrorM(rcsId, __LINE__);
  EXPECT_EQ(KZ2_LockFile(fd, F_TLOCK, 0, 1), 0);
  EXPECT_EQ(KZ2_LockFile(fd, F_ULOCK, 0, 1), 0);
  KZ2_CloseFile(fd);
}

// ---- plain file calls -------------------------------------------------------------------

TEST_F(FileCalls, ReadWriteAndSeekKeepTheSystemResults) {
  const std::string path = dir / "data";
  const int fd = KZ2_OpenFile(path.c_str(), KZ2_ACCESS_READWRITE, KZ2_CREATE_NEW);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(KZ2_WriteFile(fd, "hello world", 11), 11);
  // After writing 11 bytes, seeking to 6 and reading 5 gives "world". A further read at the end
  // returns 0, not an error.
  EXPECT_EQ(KZ2_SeekFile(fd, 6, SEEK_SET), 6);
  char buffer[16] = {};
  EXPECT_EQ(KZ2_ReadFile(fd, buffer, 5), 5);
  EXPECT_STREQ(buffer, "world");
  EXPECT_EQ(KZ2_ReadFile(fd, buffer, sizeof buffer), 0);  // at the end
  // Seeking -5 from the end of the 11-byte file lands on 11 - 5 = 6.
  EXPECT_EQ(KZ2_SeekFile64(fd, -5, SEEK_END), 6);
  // Offsets beyond 32 bits pass whole.
  const int64_t far = (int64_t{5} << 30) + 3;
  EXPECT_EQ(KZ2_SeekFile64(fd, far, SEEK_SET), far);
  // A negative absolute position fails with the system's EINVAL, passed through unchanged.
  EXPECT_EQ(KZ2_SeekFile(fd, -1, SEEK_SET), -1);
  EXPECT_EQ(errno, EINVAL);
  KZ2_CloseFile(fd);

  const int readOnly = KZ2_OpenFile(path.c_str(), KZ2_ACCESS_READ, KZ2_OPEN_EXISTING);
  ASSERT_GE(readOnly, 0);
  EXPECT_EQ(KZ2_WriteFile(readOnly, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  KZ2_CloseFile(readOnly);
  EXPECT_EQ(ReadFile(path), "hello world");
  // The descriptor is already closed, so the read fails.
  EXPECT_EQ(KZ2_ReadFile(readOnly, buffer, 1), -1);  // closed
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  // A pipe cannot seek, and the system's ESPIPE comes through unchanged.
  EXPECT_EQ(KZ2_SeekFile(pipeEnds[0], 0, SEEK_SET), -1);
  EXPECT_EQ(errno, ESPIPE);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

TEST_F(FileCalls, DeleteAndRenameReportFailureWithMinusOne) {
  WriteFile(dir / "a", "A");
  EXPECT_EQ(KZ2_RenameFile((dir / "a").c_str(), (dir / "b").c_str()), 0);
  EXPECT_FALSE(Exists(dir / "a"));
  EXPECT_EQ(ReadFile(dir / "b"), "A");
  EXPECT_EQ(KZ2_RenameFile((dir / "a").c_str(), (dir / "c").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  // Renaming into a missing directory fails and leaves the source in place.
  EXPECT_EQ(KZ2_RenameFile((dir / "b").c_str(), (dir / "no/such").c_str()), -1);
  EXPECT_EQ(ReadFile(dir / "b"), "A");

  EXPECT_EQ(KZ2_DeleteFile((dir / "b").c_str()), 0);
  EXPECT_FALSE(Exists(dir / "b"));
  EXPECT_EQ(KZ2_DeleteFile((dir / "b").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  WriteFile(dir / "full/x", "x");
  // A non-empty directory is not removed, and its contents stay.
  EXPECT_EQ(KZ2_DeleteFile((dir / "full").c_str()), -1);  // a directory that is not empty
  EXPECT_TRUE(Exists(dir / "full/x"));
}

TEST_F(FileCalls, ChangeDirectoryMovesOnlyIntoADirectory) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  WriteFile(dir / "plain", "x");
  EXPECT_EQ(KZ2_ChangeDirectory((dir / "missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(KZ2_ChangeDirectory((dir / "plain").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  char now[4096];
  // Failed changes of directory leave the working directory unchanged.
  EXPECT_STREQ(getcwd(now, sizeof now), saved);
  ASSERT_EQ(KZ2_ChangeDirectory(dir.path().c_str()), 0);
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  // The temporary path may pass through links, so getcwd is compared with the resolved path, not
  // with the name used.
  char* const real = realpath(dir.path().c_str(), nullptr);
  EXPECT_STREQ(now, real);
  free(real);
  // Restoring the saved directory keeps later tests from running in a directory that may be
  // deleted.
  ASSERT_EQ(chdir(saved), 0);
}

TEST_F(FileCalls, UnpackDecodesLinksSocketsAndSizesAbove32Bits) {
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  // Binding a Unix socket creates a socket file in the directory; it stays after the socket is
  // closed, giving a path lstat reports as a socket.
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sockPath = dir / "sock";
  ASSERT_LT(sockPath.size(), sizeof address.sun_path);
  memcpy(address.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(sock);
  const std::string big = dir / "big";
  WriteFile(big, "");
  // truncate makes a sparse file of 2^32 + 3 bytes without writing data, so its low 32 bits are
  // just 3.
  const off_t bigSize = (off_t{1} << 32) + 3;  // sparse
  ASSERT_EQ(truncate(big.c_str(), bigSize), 0);

  const struct {
    std::string path;
    int type;
  } cases[] = {{dir / "link", KZ2_TYPE_LINK}, {sockPath, KZ2_TYPE_SOCKET}, {big, KZ2_TYPE_FILE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat native;
    // lstat is used so the link is decoded as a link, not as its target.
    ASSERT_EQ(lstat(c.path.c_str(), &native), 0);
    KZ2_Stat st{};
    KZ2_UnpackNativeStat(&st, &native);
    EXPECT_EQ(st.type, c.type);
    EXPECT_EQ(st.mode, native.st_mode & 07777u);
    EXPECT_EQ(st.size64, static_cast<uint64_t>(native.st_size));
  }
  struct stat native;
  ASSERT_EQ(stat(big.c_str(), &native), 0);
  KZ2_Stat st{};
  KZ2_UnpackNativeStat(&st, &native);
  // The 32-bit size keeps only the low half, 3, while size64 holds the full 4294967299.
  EXPECT_EQ(st.size, 3u);  // the low half
  EXPECT_EQ(st.size64, static_cast<uint64_t>(bigSize));
  EXPECT_EQ(st.mtime, native.st_mtime);
  EXPECT_EQ(st.gid, native.st_gid);
  // Null arguments on either side are ignored, with no crash.
  KZ2_UnpackNativeStat(nullptr, &native);  // harmless
  KZ2_UnpackNativeStat(&st, nullptr);
}

// ---- environment -----------------------------------------------------------------------

TEST(Environment, PutEnvKeepsItsOwnCopyOfTheText) {
  // The guard covers the variable for the length of the test.
  const vexa_test::EnvGuard guard("KZ2_TEST_PUTENV", nullptr);
  char* const text = static_cast<char*>(SAFE_MALLOC(64));
  snprintf(text, 64, "KZ2_TEST_PUTENV=first");
  ASSERT_EQ(PutEnv(text), 0);
  // The buffer is overwritten and freed before the lookup, so the value "first" can only come from
  // a copy that PutEnv kept.
  memset(text, 'X', 63);  // the caller reuses and frees its buffer
  SAFE_FREE(text);
  ASSERT_NE(GetEnv("KZ2_TEST_PUTENV"), nullptr);
  EXPECT_STREQ(GetEnv("KZ2_TEST_PUTENV"), "first");
  // A second assignment replaces the value, and a variable never set gives null.
  ASSERT_EQ(PutEnv("KZ2_TEST_PUTENV=second"), 0);
  EXPECT_STREQ(GetEnv("KZ2_TEST_PUTENV"), "second");
  EXPECT_EQ(GetEnv("KZ2_TEST_NOT_SET_ANYWHERE"), nullptr);
}

}  // namespace
