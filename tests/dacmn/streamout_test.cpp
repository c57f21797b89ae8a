// The stream output of the backup's file mode: a file takes its name only when the stream is
// whole (an earlier file stays as it was until then, and for good when the stream is
// abandoned or cannot be placed, with nothing of the run left beside it), also where the
// file system has no unnamed files; a symbolic link keeps leading to the new stream; the
// earlier file's permissions carry over; a directory is refused; a device is written in
// place; a FIFO is opened for writing only, and without a reader the open fails within its
// bound. Faults come through the kz2FileSys seam.
#include "da/dacmn/streamout.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "cmn/kz2file.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using vexa_test::ReadFile;
using vexa_test::TempDir;
using vexa_test::WriteFile;

constexpr char kEarlier[] = "the earlier stream\n";
constexpr char kNew[] = "the new stream, whole\n";

class StreamOut : public ::testing::Test {
 protected:
  void TearDown() override { kz2FileSys = kz2FileSysDefault; }

  std::string Path(const std::string& leaf = "stream.bin") const { return dir_ / leaf; }

  // The names in the directory.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      names.insert(e.path().filename().string());
    return names;
  }

  static void Put(int fd, const std::string& data) {
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  }

  TempDir dir_;
};

// The system's files without unnamed files: O_TMPFILE is refused as such a file system does.
int OpenWithoutUnnamedFiles(const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return kz2FileSysDefault.open(path, flags, mode);
}

int FailingFsync(int) {
  errno = EIO;
  return -1;
}

int FailingRename(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

TEST_F(StreamOut, FileTakesItsNameOnlyWhenWholeAndOnlyThen) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed file" : "a file system without unnamed files");
    kz2FileSys.open = unnamed ? kz2FileSysDefault.open : OpenWithoutUnnamedFiles;
    for (const bool earlier : {true, false}) {
      SCOPED_TRACE(earlier ? "over an earlier stream" : "a new name");
      fs::remove_all(dir_.path());
      fs::create_directories(dir_.path());
      if (earlier) WriteFile(Path(), kEarlier, 0640);
      DaStreamOut out;
      std::string why;
      const int fd = out.Open(Path().c_str(), 0, &why);
      ASSERT_GE(fd, 0) << why;
      EXPECT_EQ(out.kind(), DaStreamOut::kFile);
      Put(fd, kNew);
      // While it is written, the name is the earlier file's (or no file's).
      if (earlier) {
        EXPECT_EQ(ReadFile(Path()), kEarlier);
      } else {
        EXPECT_FALSE(fs::exists(Path()));
      }
      EXPECT_EQ(Names().size(), size_t(earlier) + (unnamed ? 0 : 1)) << "a private name beside";
      ASSERT_EQ(out.Place(&why), 0) << why;
      EXPECT_EQ(ReadFile(Path()), kNew);
      EXPECT_EQ(Names(), std::set<std::string>{"stream.bin"});
      struct stat st;
      ASSERT_EQ(stat(Path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, earlier ? 0640u : 0600u);
    }
  }
}

TEST_F(StreamOut, StreamThatIsNotWholeLeavesTheEarlierFileAndNothingElse) {
  struct Case {
    const char* what;
    bool unnamed;
    int (*fsync)(int);
    int (*rename)(const char*, const char*);
  };
  const Case cases[] = {
      {"abandoned", true, nullptr, nullptr},
      {"abandoned, named", false, nullptr, nullptr},
      {"its sync fails", true, FailingFsync, nullptr},
      {"its rename fails", true, nullptr, FailingRename},
      {"its rename fails, named", false, nullptr, FailingRename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kz2FileSys = kz2FileSysDefault;
    kz2FileSys.open = c.unnamed ? kz2FileSysDefault.open : OpenWithoutUnnamedFiles;
    WriteFile(Path(), kEarlier, 0600);
    DaStreamOut out;
    std::string why;
    const int fd = out.Open(Path().c_str(), 0, &why);
    ASSERT_GE(fd, 0) << why;
    Put(fd, kNew);
    if (c.fsync || c.rename) {
      if (c.fsync) kz2FileSys.fsync = c.fsync;
      if (c.rename) kz2FileSys.rename = c.rename;
      EXPECT_EQ(out.Place(&why), -1);
      EXPECT_EQ(why.rfind(Path() + ": ", 0), 0u) << why;
    } else {
      out.Abandon();
    }
    EXPECT_EQ(ReadFile(Path()), kEarlier);
    EXPECT_EQ(Names(), std::set<std::string>{"stream.bin"});
    EXPECT_EQ(out.fd(), -1);
  }
}

// What a killed run left under a private name beside the output (a file system without
// unnamed files) is removed by the next run to that name once its writer is gone; the
// private name of a writer that still runs, and those of another output, stay.
TEST_F(StreamOut, PrivateNameOfAKilledRunIsRemovedByTheNextRun) {
  kz2FileSys.open = OpenWithoutUnnamedFiles;
  WriteFile(Path(), kEarlier, 0600);
  WriteFile(Path("other.bin"), kEarlier, 0600);
  // A writer that still runs: this process, its stream not placed yet.
  DaStreamOut running;
  std::string why;
  ASSERT_GE(running.Open(Path().c_str(), 0, &why), 0) << why;
  // Runs killed while they wrote, one to each name.
  for (const std::string& path : {Path(), Path("other.bin")}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      DaStreamOut out;
      std::string error;
      const int fd = out.Open(path.c_str(), 0, &error);
      if (fd < 0 || write(fd, kNew, strlen(kNew)) < 0) _exit(1);
      kill(getpid(), SIGKILL);
      _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
  }
  const std::set<std::string> before = Names();
  ASSERT_EQ(before.size(), 5u);  // two outputs, three private names
  DaStreamOut next;
  const int fd = next.Open(Path().c_str(), 0, &why);
  ASSERT_GE(fd, 0) << why;
  Put(fd, kNew);
  ASSERT_EQ(next.Place(&why), 0) << why;
  EXPECT_EQ(ReadFile(Path()), kNew);
  std::set<std::string> left = Names();
  EXPECT_EQ(left.size(), 4u) << "the killed run's name beside stream.bin is removed";
  for (const std::string& name : left) {
    if (name == "stream.bin" || name == "other.bin") continue;
    EXPECT_TRUE(name.rfind(".stream.bin.vexa-", 0) == 0 || name.rfind(".other.bin.vexa-", 0) == 0)
        << name;
  }
  running.Abandon();
  left = Names();
  EXPECT_EQ(left.size(), 3u);
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& n) { return n.rfind(".other.bin.vexa-", 0) == 0; }),
            1);
}

TEST_F(StreamOut, SymbolicLinkKeepsLeadingToTheNewStream) {
  WriteFile(Path("real.bin"), kEarlier);
  ASSERT_EQ(symlink("real.bin", Path("link.bin").c_str()), 0);
  DaStreamOut out;
  std::string why;
  const int fd = out.Open(Path("link.bin").c_str(), 0, &why);
  ASSERT_GE(fd, 0) << why;
  Put(fd, kNew);
  ASSERT_EQ(out.Place(&why), 0) << why;
  EXPECT_TRUE(fs::is_symlink(Path("link.bin")));
  EXPECT_EQ(ReadFile(Path("real.bin")), kNew);
  EXPECT_EQ(Names(), (std::set<std::string>{"link.bin", "real.bin"}));
}

TEST_F(StreamOut, NamesThatCannotTakeAStreamAreRefusedAndLeftAlone) {
  fs::create_directories(Path("dir"));
  ASSERT_EQ(symlink("nowhere", Path("dangling").c_str()), 0);
  const struct {
    std::string path;
    int err;
  } cases[] = {{Path("dir"), EISDIR},
               {Path("dangling"), ENOENT},
               {Path("no/such/dir/stream.bin"), ENOENT},
               {"", EINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    DaStreamOut out;
    std::string why;
    EXPECT_EQ(out.Open(c.path.c_str(), 0, &why), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_FALSE(why.empty());
  }
  EXPECT_EQ(Names(), (std::set<std::string>{"dangling", "dir"}));
  EXPECT_TRUE(fs::is_empty(Path("dir")));
}

TEST_F(StreamOut, DeviceIsWrittenInPlace) {
  DaStreamOut out;
  std::string why;
  const int fd = out.Open("/dev/null", 0, &why);
  ASSERT_GE(fd, 0) << why;
  EXPECT_EQ(out.kind(), DaStreamOut::kDevice);
  Put(fd, kNew);
  EXPECT_EQ(out.Place(&why), 0) << why;
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A FIFO is the reader's: the stream is opened for writing only, so that the agent is never
// its own reader; without a reader the open fails once its time is up.
TEST_F(StreamOut, FifoIsOpenedForWritingOnlyAndNeedsItsReader) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  {
    DaStreamOut out;
    std::string why;
    EXPECT_EQ(out.Open(Path("fifo").c_str(), 0, &why), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(why, Path("fifo") + ": no reader opened the FIFO within 0 seconds");
  }
  const int reader = open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  DaStreamOut out;
  std::string why;
  const int fd = out.Open(Path("fifo").c_str(), 0, &why);
  ASSERT_GE(fd, 0) << why;
  EXPECT_EQ(out.kind(), DaStreamOut::kFifo);
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_WRONLY);
  Put(fd, kNew);
  EXPECT_EQ(out.Place(&why), 0) << why;
  char buffer[64] = {};
  EXPECT_EQ(read(reader, buffer, sizeof buffer), ssize_t(strlen(kNew)));
  EXPECT_STREQ(buffer, kNew);
  EXPECT_EQ(read(reader, buffer, sizeof buffer), 0) << "the writer has closed its end";
  close(reader);
  EXPECT_TRUE(fs::is_fifo(Path("fifo")));
}

// As root an earlier file is written over even where its permissions say no; others keep
// the refusal of the earlier file.
TEST_F(StreamOut, EarlierFileThatCannotBeWrittenIsNotReplaced) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  WriteFile(Path(), kEarlier, 0400);
  DaStreamOut out;
  std::string why;
  EXPECT_EQ(out.Open(Path().c_str(), 0, &why), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(ReadFile(Path()), kEarlier);
}

}  // namespace
