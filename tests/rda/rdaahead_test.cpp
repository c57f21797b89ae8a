// Files made ahead: a file is handed out only for the directory it was made in, whatever the
// order in which the restore moves between directories; a directory that cannot make files
// gives none and the next one does; the stop closes everything; a forked child neither waits
// for the thread nor keeps its files.
#include "da/rda/rdaahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <random>
#include <string>

#include "testutil.h"

namespace {

size_t OpenDescriptors() {
  using std::filesystem::directory_iterator;
  return size_t(std::distance(directory_iterator("/proc/self/fd"), directory_iterator()));
}

struct Dir {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  gid_t group = 0;
};

// A held directory as the restore holds one (O_PATH), with its identity.
Dir Hold(const std::string& path) {
  Dir dir;
  dir.fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  EXPECT_EQ(fstat(dir.fd, &st), 0) << path;
  dir.device = st.st_dev;
  dir.inode = st.st_ino;
  dir.group = st.st_gid;
  return dir;
}

int Take(const Dir& dir) { return RdaAheadTake(dir.fd, dir.device, dir.inode); }

// Asks for `dir` until a file made ahead comes (a few seconds at most): its descriptor, -1.
int TakeMadeAhead(const Dir& dir) {
  for (int round = 0; round < 5000; ++round) {
    const int fd = Take(dir);
    if (fd >= 0) return fd;
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return -1;
}

class Ahead : public ::testing::Test {
 protected:
  void SetUp() override {
    RdaAheadStop();
    before_ = OpenDescriptors();
  }
  void TearDown() override {
    RdaAheadStop();
    EXPECT_EQ(OpenDescriptors(), before_) << "the stop closes every file and directory";
  }
  vexa_test::TempDir tmp_;
  size_t before_ = 0;
};

// The files of two directories told apart by their group: one takes the group of its
// set-group-ID directory, the other the process's. The restore moves between them in runs of
// random length; every file it is given was made in the directory it asked for, has no name
// and is private.
TEST_F(Ahead, AFileIsHandedOutOnlyForTheDirectoryItWasMadeIn) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a directory another group needs root";
  const std::string plainPath = tmp_ / "plain";
  const std::string groupPath = tmp_ / "group";
  ASSERT_EQ(mkdir(plainPath.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(groupPath.c_str(), 0755), 0);
  const gid_t other = getegid() + 4321;
  ASSERT_EQ(chown(groupPath.c_str(), 0, other), 0);
  ASSERT_EQ(chmod(groupPath.c_str(), 02775), 0);
  const Dir plain = Hold(plainPath);
  const Dir group = Hold(groupPath);
  ASSERT_EQ(plain.group, getegid());
  ASSERT_EQ(group.group, other);

  std::mt19937 random(20261214);
  size_t madeAhead = 0;
  bool inGroup = false;
  for (int run = 0; run < 200; ++run) {
    inGroup = !inGroup;
    const Dir& dir = inGroup ? group : plain;
    const int files = 1 + static_cast<int>(random() % 300);
    for (int i = 0; i < files; ++i) {
      // Now and then the restore is slower than the thread.
      const int fd = i == files - 1 && run % 20 == 0 ? TakeMadeAhead(dir) : Take(dir);
      if (fd < 0) continue;  // the caller makes this one itself
      ++madeAhead;
      struct stat st {};
      ASSERT_EQ(fstat(fd, &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_nlink, 0u) << "a file made ahead has no name";
      EXPECT_EQ(st.st_gid, dir.group) << "run " << run << ": made in the other directory";
      EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_WRONLY);
      close(fd);
    }
  }
  EXPECT_GT(madeAhead, 0u);

  // Linked by the caller, it is a file of the directory it was made in.
  const int fd = TakeMadeAhead(group);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "data", 4), 4);
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  ASSERT_EQ(linkat(AT_FDCWD, self, group.fd, "placed", AT_SYMLINK_FOLLOW), 0);
  close(fd);
  EXPECT_EQ(vexa_test::ReadFile(groupPath + "/placed"), "data");
  EXPECT_TRUE(std::filesystem::is_empty(plainPath)) << "nothing made ahead is ever seen";
  close(plain.fd);
  close(group.fd);
}

// A directory where no file can be made (gone meanwhile) gives none, and the next one is
// served again.
TEST_F(Ahead, ADirectoryThatMakesNoFileGivesNoneAndTheNextOneDoes) {
  const std::string gonePath = tmp_ / "gone";
  const std::string nextPath = tmp_ / "next";
  ASSERT_EQ(mkdir(gonePath.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(nextPath.c_str(), 0755), 0);
  const Dir gone = Hold(gonePath);
  const Dir next = Hold(nextPath);
  ASSERT_EQ(rmdir(gonePath.c_str()), 0);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(Take(gone), -1);
  const int fd = TakeMadeAhead(next);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  close(gone.fd);
  close(next.fd);
}

// A child forked while files are made ahead (the network child of a reconnection) ends
// without waiting for a thread it does not have, and the parent goes on being served.
TEST_F(Ahead, AForkedChildNeitherWaitsForTheThreadNorKeepsItsFiles) {
  const std::string path = tmp_ / "d";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  const Dir dir = Hold(path);
  const int first = TakeMadeAhead(dir);
  ASSERT_GE(first, 0);
  close(first);
  const size_t parentHolds = OpenDescriptors();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The copies of what the parent made ahead are gone in the child: it holds fewer.
    const bool fewer = OpenDescriptors() < parentHolds;
    RdaAheadStop();
    _exit(fewer ? 0 : 3);
  }
  int status = 0;
  for (int round = 0; round < 5000 && waitpid(child, &status, WNOHANG) == 0; ++round) {
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the child waited for a thread it does not have";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child kept the parent's files made ahead";
  const int fd = TakeMadeAhead(dir);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  close(dir.fd);
}

}  // namespace
