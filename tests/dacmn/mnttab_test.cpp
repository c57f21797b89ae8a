// Mount table reader and device-in-use checks: mountinfo lines with optional fields and
// escapes, malformed lines, option lists, long lines, and the device look-ups of
// IsMounted against a table written by the test.
#include "da/dacmn/mnttab.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "loopdev.h"
#include "testutil.h"

namespace {

using vexa_test::TempDir;
using vexa_test::WriteFile;

struct LineCase {
  const char* name;
  const char* line;
  uint32_t major, minor;
  const char* mountPoint;
  const char* fsType;
  const char* source;
  const char* root;
};

TEST(MntParseLine, ReadsEveryFieldAndUndoesTheKernelsEscapes) {
  const LineCase cases[] = {
      {"noOptionalFields", "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n", 254, 0, "/",
       "ext4", "/dev/vda", "/"},
      {"twoOptionalFields", "36 35 98:0 /mnt1 /mnt2 rw master:1 shared:7 - ext3 /dev/root rw", 98,
       0, "/mnt2", "ext3", "/dev/root", "/mnt1"},
      {"escapes", "40 1 0:50 /a\\134b /srv/my\\040data\\011x rw - fuse.sshfs us\\040er@h:/ rw", 0,
       50, "/srv/my data\tx", "fuse.sshfs", "us er@h:/", "/a\\b"},
      {"newlineEscaped", "41 1 0:51 / /srv/a\\012b rw - tmpfs tmpfs rw", 0, 51, "/srv/a\nb",
       "tmpfs", "tmpfs", "/"},
      {"backslashNotAnEscape", "42 1 0:52 / /srv/a\\9b rw - tmpfs tmpfs rw", 0, 52, "/srv/a\\9b",
       "tmpfs", "tmpfs", "/"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = c.line;
    BdaMntEntry entry = {};
    ASSERT_EQ(MntParseLine(line.data(), &entry), 1);
    EXPECT_EQ(entry.major, c.major);
    EXPECT_EQ(entry.minor, c.minor);
    EXPECT_STREQ(entry.mountPoint, c.mountPoint);
    EXPECT_STREQ(entry.fsType, c.fsType);
    EXPECT_STREQ(entry.source, c.source);
    EXPECT_STREQ(entry.root, c.root);
  }
}

TEST(MntParseLine, RefusesMalformedLines) {
  const char* const lines[] = {
      "36 35 98:0 / /mnt rw ext3 /dev/root rw",      // no separator
      "36 35 98:0 / /mnt rw - ext3 /dev/root",       // no super options
      "x 35 98:0 / /mnt rw - ext3 /dev/root rw",     // a word for the id
      "36 35 98-0 / /mnt rw - ext3 /dev/root rw",    // device without colon
      "36 35 98:-1 / /mnt rw - ext3 /dev/root rw",   // negative minor
      "36 35 98:0 / mnt rw - ext3 /dev/root rw",     // relative mount point
      "36 35 99999999999:0 / /mnt rw - ext3 /x rw",  // major out of range
      "",
  };
  for (const char* text : lines) {
    SCOPED_TRACE(text);
    std::string line = text;
    BdaMntEntry entry = {};
    EXPECT_EQ(MntParseLine(line.data(), &entry), 0);
  }
}

TEST(MntHasOption, MatchesWholeOptionsOnly) {
  struct Case {
    const char* options;
    const char* name;
    int found;
  };
  const Case cases[] = {
      {"ro", "ro", 1},
      {"rw,relatime,ro", "ro", 1},
      {"rw,errors=remount-ro", "ro", 0},
      {"rw,rootcontext=x", "ro", 0},
      {"rw,ro_compat", "ro", 0},
      {"rw,vers=4.2", "vers", 1},
      {"", "ro", 0},
      {nullptr, "ro", 0},
      {"ro", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options ? c.options : "<null>") + " / " + c.name);
    EXPECT_EQ(MntHasOption(c.options, c.name), c.found);
  }
}

class MountTable : public ::testing::Test {
 protected:
  void Use(const std::string& text) {
    WriteFile(path_, text);
    mntTablePath = path_.c_str();
  }
  void TearDown() override {
    MntHoldTable(0);
    mntTablePath = "/proc/self/mountinfo";
  }
  std::vector<std::string> MountPoints() {
    std::vector<std::string> found;
    BdaMntTable table;
    EXPECT_EQ(MntOpenTable(&table), 1);
    while (const BdaMntEntry* entry = MntNextEntry(&table)) found.emplace_back(entry->mountPoint);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(MntCloseTable(&table), 1);
    return found;
  }
  TempDir dir_;
  std::string path_ = dir_ / "mountinfo";
  std::string missing_ = dir_ / "none";
};

TEST_F(MountTable, ReadsLongLinesWholeAndALastLineWithoutNewline) {
  const std::string longPoint = "/" + std::string(10000, 'p');
  Use("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "bad line\n"
      "2 1 8:2 / " +
      longPoint +
      " rw - ext4 /dev/sda2 rw\n"
      "3 1 8:3 / /last rw - ext4 /dev/sda3 rw");
  EXPECT_EQ(MountPoints(), (std::vector<std::string>{"/", longPoint, "/last"}));
}

TEST_F(MountTable, AMissingTableCannotBeOpened) {
  mntTablePath = missing_.c_str();
  BdaMntTable table;
  EXPECT_EQ(MntOpenTable(&table), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(MntNextEntry(&table), nullptr);
  EXPECT_EQ(MntCloseTable(&table), 1);
}

// A held table is read once, at the first open: later opens see that copy, not changes
// to the file, until it is let go; then the file is read again.
TEST_F(MountTable, AHeldTableIsReadOnceUntilLetGo) {
  Use("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n");
  MntHoldTable(1);
  Use("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n2 1 8:2 / /a rw - ext4 /dev/sda2 rw\n");
  EXPECT_EQ(MountPoints(), (std::vector<std::string>{"/", "/a"}));
  Use("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n");
  EXPECT_EQ(MountPoints(), (std::vector<std::string>{"/", "/a"}));
  EXPECT_EQ(MountPoints(), (std::vector<std::string>{"/", "/a"}));
  MntHoldTable(0);
  EXPECT_EQ(MountPoints(), (std::vector<std::string>{"/"}));

  // Held while missing: each open fails as it would without the hold.
  MntHoldTable(1);
  mntTablePath = missing_.c_str();
  BdaMntTable table;
  EXPECT_EQ(MntOpenTable(&table), 0);
  EXPECT_EQ(errno, ENOENT);
  MntCloseTable(&table);
  Use("3 0 8:3 / /b rw - ext4 /dev/sda3 rw\n");
  EXPECT_EQ(MountPoints(), (std::vector<std::string>{"/b"}));
  MntHoldTable(0);
}

// The kernel's table is kept from one hold to the next while nothing is mounted or
// unmounted: a mount made between two holds is in the second, an unmount likewise. Run in a
// child with a mount namespace of its own; skipped where one cannot be made.
TEST_F(MountTable, AKeptKernelTableSeesEveryMountAndUnmountBetweenHolds) {
  const std::string point = dir_ / "m";
  ASSERT_EQ(mkdir(point.c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
      _exit(77);
    const auto held = [this] {
      MntHoldTable(1);
      std::vector<std::string> points = MountPoints();
      MntHoldTable(0);
      return points;
    };
    const auto has = [&](const std::vector<std::string>& points) {
      return std::find(points.begin(), points.end(), point) != points.end();
    };
    if (has(held()) || has(held())) _exit(1);
    if (mount("none", point.c_str(), "tmpfs", 0, "size=64k") != 0) _exit(77);
    if (!has(held())) _exit(2);
    if (!has(held())) _exit(3);
    if (umount(point.c_str()) != 0) _exit(77);
    _exit(has(held()) ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of its own here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a mount before it was made; 2, 3: the new mount "
                                       "missed; 4: the unmounted one still seen";
}

std::string Numbers(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The numbers of a device file.
std::string NumbersOf(const std::string& path) {
  struct stat st = {};
  stat(path.c_str(), &st);
  return Numbers(st.st_rdev);
}

// A block device file of this machine (it need not be in use), or "" when none is seen.
std::string AnyBlockDevice() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    struct stat st;
    if (stat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return entry.path();
  }
  return "";
}

// Only block devices carry mounted file systems: a character device whose numbers are
// those of a mounted block device (another number space), or that a mount names as its
// source, is not in use.
TEST_F(MountTable, ABlockDeviceIsInUseWhenTheTableNamesItsNumberOrItself) {
  struct Case {
    const char* name;
    std::string table;
    std::string device;
    int inUse;
  };
  const std::string block = AnyBlockDevice();
  std::vector<Case> cases = {
      {"characterDeviceByNumber",
       "5 1 " + NumbersOf("/dev/null") + " / /data rw - ext4 /dev/sdz9 rw\n", "/dev/null", 0},
      {"characterDeviceBySource", "5 1 0:99 / /data rw - btrfs /dev/null rw\n", "/dev/null", 0},
      {"notADevice", "5 1 0:0 / /data rw - ext4 /dev/sdz9 rw\n", path_, 0},
  };
  if (!block.empty()) {
    cases.push_back({"blockDeviceByNumber",
                     "5 1 " + NumbersOf(block) + " / /data rw - ext4 /dev/sdz9 rw\n", block, 1});
    cases.push_back(
        {"blockDeviceBySource", "5 1 0:99 / /data rw - btrfs " + block + " rw\n", block, 1});
    cases.push_back({"otherBlockDevice", "5 1 250:7 / /data rw - ext4 /dev/sdz9 rw\n", block, 0});
    cases.push_back({"missingDevice", "5 1 " + NumbersOf(block) + " / /data rw - ext4 /x rw\n",
                     "/dev/no-such-device", 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Use(c.table);
    EXPECT_EQ(SolIsDevEntryExist(c.device.c_str()), c.inUse);
    // A block device the table does not name may still be in use on this machine.
    if (c.inUse || c.device != block) {
      EXPECT_EQ(MntDeviceInUse(-1, c.device.c_str()), c.inUse);
    }
  }
  if (!block.empty()) {
    mntTablePath = missing_.c_str();
    EXPECT_EQ(SolIsDevEntryExist(block.c_str()), 0);
  }
}

TEST(SolFsck, OnlyABlockDeviceCanTellThatItIsFree) {
  // Whether a character device or a missing one is in use cannot be told: in the
  // mount-test mode (2) that counts as in use, otherwise as free.
  EXPECT_EQ(SolFsck("ext4", "/dev/null", 2), 1);
  EXPECT_EQ(SolFsck("ext4", "/dev/null", 0), 0);
  EXPECT_EQ(SolFsck(nullptr, "/dev/no-such-device", 2), 1);
  EXPECT_EQ(SolFsck(nullptr, "/dev/no-such-device", 0), 0);
}

// A loop device is in use while a file system is mounted from it (in a mount namespace
// that this process does not see: the exclusive open tells) or while another holder has it
// open exclusively (as LVM and md do); a character device with the same numbers never is,
// not even where the mount table lists those numbers.
TEST(MntDeviceInUse, ABlockDeviceIsInUseWhileMountedOrHeldAndACharacterDeviceNever) {
  const std::string missing = vexa_test::LoopDevicesMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  const std::string image = dir / "disk.img";
  ASSERT_TRUE(vexa_test::WriteImage(image, "", 8u << 20));
  vexa_test::LoopDevice loop;
  std::string why;
  ASSERT_TRUE(loop.Attach(image, 0, &why)) << why;
  struct stat st;
  ASSERT_EQ(stat(loop.path().c_str(), &st), 0);
  const std::string twin = dir / "twin";
  ASSERT_EQ(mknod(twin.c_str(), S_IFCHR | 0600, st.st_rdev), 0) << strerror(errno);
  const std::string table = dir / "mountinfo";
  WriteFile(table, "5 1 " + Numbers(st.st_rdev) + " / /data rw - ext4 " + loop.path() + " rw\n");

  EXPECT_EQ(MntDeviceInUse(loop.fd(), loop.path().c_str()), 0) << "a free device";
  EXPECT_EQ(MntDeviceInUse(-1, twin.c_str()), 0);
  {
    const int holder = open(loop.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0) << strerror(errno);
    EXPECT_EQ(MntDeviceInUse(loop.fd(), loop.path().c_str()), 1) << "held exclusively";
    EXPECT_EQ(MntDeviceInUse(-1, twin.c_str()), 0);
    close(holder);
  }
  const std::string mountPoint = dir / "mnt";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
  vexa_test::PrivateMount mount;
  if (!mount.Mount(loop.path(), mountPoint, &why)) GTEST_SKIP() << why;
  EXPECT_EQ(SolIsDevEntryExist(loop.path().c_str()), 0) << "not in this process's mount table";
  EXPECT_EQ(MntDeviceInUse(loop.fd(), loop.path().c_str()), 1) << "mounted";
  EXPECT_EQ(MntDeviceInUse(-1, twin.c_str()), 0);
  // The table as a process in the mount's namespace reads it.
  mntTablePath = table.c_str();
  EXPECT_EQ(SolIsDevEntryExist(loop.path().c_str()), 1);
  EXPECT_EQ(SolIsDevEntryExist(twin.c_str()), 0);
  EXPECT_EQ(MntDeviceInUse(-1, twin.c_str()), 0);
  mntTablePath = "/proc/self/mountinfo";
  mount.Unmount();
  EXPECT_EQ(MntDeviceInUse(loop.fd(), loop.path().c_str()), 0) << "unmounted again";
}

// A block device is held for this process alone while the descriptor of the hold stays
// open: no other exclusive open (mkfs, mount, LVM) and no second hold gets it until then.
// A path that names another device by now is refused; a character device cannot be held
// and keeps its own descriptor.
TEST(MntHoldDevice, HoldsABlockDeviceExclusivelyUntilItsDescriptorCloses) {
  const std::string missing = vexa_test::LoopDevicesMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  vexa_test::LoopDevice loop;
  vexa_test::LoopDevice otherLoop;
  std::string why;
  ASSERT_TRUE(vexa_test::WriteImage(dir / "disk.img", "", 1u << 20));
  ASSERT_TRUE(vexa_test::WriteImage(dir / "other.img", "", 1u << 20));
  ASSERT_TRUE(loop.Attach(dir / "disk.img", 0, &why)) << why;
  ASSERT_TRUE(otherLoop.Attach(dir / "other.img", 0, &why)) << why;
  const char* const path = loop.path().c_str();

  const int first = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(first, 0) << strerror(errno);
  const int held = MntHoldDevice(first, path);
  ASSERT_GE(held, 0) << strerror(errno);
  EXPECT_NE(held, first);
  EXPECT_EQ(fcntl(held, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);
  close(first);
  errno = 0;
  EXPECT_LT(open(path, O_RDONLY | O_EXCL | O_CLOEXEC), 0);
  EXPECT_EQ(errno, EBUSY) << "another exclusive open while held";
  const int again = open(path, O_RDWR | O_CLOEXEC);
  ASSERT_GE(again, 0);
  errno = 0;
  EXPECT_EQ(MntHoldDevice(again, path), -1);
  EXPECT_EQ(errno, EBUSY) << "a second hold";
  close(held);
  const int freed = open(path, O_RDONLY | O_EXCL | O_CLOEXEC);
  EXPECT_GE(freed, 0) << "let go once the hold's descriptor closed: " << strerror(errno);
  if (freed >= 0) close(freed);

  errno = 0;
  EXPECT_EQ(MntHoldDevice(again, otherLoop.path().c_str()), -1);
  EXPECT_EQ(errno, ESTALE) << "the name now leads to another device";
  close(again);

  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_EQ(MntHoldDevice(null, "/dev/null"), null);
  close(null);
}

}  // namespace
