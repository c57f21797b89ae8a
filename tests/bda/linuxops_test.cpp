// Linux layer of the backup switch: times left to the nanosecond after a backup read,
// the stat alarm, object status, the volume check against a mount table written by the
// test, remote objects and link texts.
#include "da/bda/linuxops.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "da/bda/bdaopt.h"
#include "da/bda/bdasw.h"
#include "da/dacmn/fstypes.h"
#include "da/dacmn/mnttab.h"
#include "da/bda/posixops.h"
#include "swtest.h"
#include "testutil.h"

// The switch reads its settings from this record. Tests set type, touch and lock on it directly.
BdaOptions opt = {};  // the agent's option record, this program's own

namespace {

using bda_test::Holds;
using bda_test::ReportsOf;
using vexa_test::WriteFile;

// kSet is the message set passed to ReportsOf together with a message number (76, 85, 86 or 71).
constexpr int kSet = 81;

class LinuxSwitch : public bda_test::SwitchTest {};

// ---- Times ---------------------------------------------------------------------------

// An atime before the mtime: a relatime mount moves it on the next read.
const struct timespec kAtime = {1000000000, 123456789};
// The atime is earlier than the mtime, and both have nonzero nanoseconds, so times put back only
// to the microsecond or the second would fail Same.
const struct timespec kMtime = {1100000000, 987654321};

using bda_test::OpenRefusingNoAtime;
using bda_test::refuseNoAtime;

// AT_SYMLINK_NOFOLLOW sets the times of a link itself, not of its target.
void SetTimes(const std::string& path) {
  const struct timespec times[2] = {kAtime, kMtime};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// lstat does not follow links. On failure this returns a zeroed stat and records a failed
// expectation.
struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  return st;
}

bool Same(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// noAtimeRefused sets refuseNoAtime for OpenRefusingNoAtime. BDA_STAT_ATIME_AT_RISK is expected
// exactly when it is true.
struct TimesCase {
  const char* name;
  bool directory;
  bool noAtimeRefused;
};

TEST_F(LinuxSwitch, ABackupReadLeavesAccessAndModificationTimesToTheNanosecond) {
  const TimesCase cases[] = {
      {"fileWithNoAtime", false, false},
      {"fileTimesPutBack", false, true},
      {"dirWithNoAtime", true, false},
      {"dirTimesPutBack", true, true},
  };
  for (const TimesCase& c : cases) {
    SCOPED_TRACE(c.name);
    refuseNoAtime = c.noAtimeRefused;
    // The switch opens objects through daOs, so replacing openat changes how it opens them.
    daOs.openat = OpenRefusingNoAtime;
    const std::string path = dir_ / c.name;
    if (c.directory) {
      WriteFile(path + "/a", "1");
      WriteFile(path + "/b", "2");
    } else {
      WriteFile(path, std::string(100000, 'x'));
    }
    SetTimes(path);
    BdaObjStat obj;
    ASSERT_TRUE(Stat(path, &obj));
    if (c.directory) {
      BdaSysDirEntry* const handle = bdaSwitch.OpenDir(&obj);
      ASSERT_NE(handle, nullptr);
      int names = 0;
      while (bdaSwitch.ReadDir(handle)) ++names;
      // The directory holds only a and b, so ReadDir must give exactly two names.
      EXPECT_EQ(names, 2);
      ASSERT_EQ(bdaSwitch.CloseDir(handle), 1);
    } else {
      BdaSysFile* const file = bdaSwitch.OpenFile(&obj);
      ASSERT_EQ(file->state, SYS_FILE_OPEN);
      // 100000 bytes in 4096-byte pieces means 24 full reads and one of 1696 bytes.
      EXPECT_EQ(ReadAll(file, 4096).size(), 100000u);
      ASSERT_EQ(bdaSwitch.CloseFile(file), 1);
    }
    EXPECT_EQ((obj.statFlags & BDA_STAT_ATIME_AT_RISK) != 0, c.noAtimeRefused);
    // ResetDtx runs after the close, and both times must come back exactly.
    ASSERT_EQ(bdaSwitch.ResetDtx(&obj), 1);
    const struct stat after = StatOf(path);
    EXPECT_TRUE(Same(after.st_atim, kAtime))
        << after.st_atim.tv_sec << "." << after.st_atim.tv_nsec;
    EXPECT_TRUE(Same(after.st_mtim, kMtime))
        << after.st_mtim.tv_sec << "." << after.st_mtim.tv_nsec;
  }
  // Neither the refused nor the accepted way of opening may produce a report.
  EXPECT_TRUE(vexa_test::reports.empty());
}

TEST_F(LinuxSwitch, AModificationDuringTheBackupKeepsItsNewModificationTime) {
  refuseNoAtime = true;
  daOs.openat = OpenRefusingNoAtime;
  const std::string path = dir_ / "changing";
  WriteFile(path, "old contents");
  SetTimes(path);
  BdaObjStat obj;
  ASSERT_TRUE(Stat(path, &obj));
  BdaSysFile* const file = bdaSwitch.OpenFile(&obj);
  ReadAll(file, 64);
  bdaSwitch.CloseFile(file);
  WriteFile(path, "new contents written meanwhile");
  const struct stat written = StatOf(path);
  // This guard keeps the check below from passing trivially if the write had left the old mtime.
  ASSERT_FALSE(Same(written.st_mtim, kMtime));
  ASSERT_EQ(bdaSwitch.ResetDtx(&obj), 1);
  const struct stat after = StatOf(path);
  // ResetDtx must keep the newer mtime and not write kMtime back over it.
  EXPECT_TRUE(Same(after.st_mtim, written.st_mtim));
}

// Setting times always updates the change time, so an unchanged st_ctim shows ResetDtx set nothing
// on an object it never opened.
TEST_F(LinuxSwitch, ResetOfAnObjectThatWasNotReadTouchesNothing) {
  const std::string path = dir_ / "fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  SetTimes(path);
  BdaObjStat obj;
  ASSERT_TRUE(Stat(path, &obj));
  const struct stat before = StatOf(path);
  ASSERT_EQ(bdaSwitch.ResetDtx(&obj), 1);
  const struct stat after = StatOf(path);
  EXPECT_TRUE(Same(after.st_ctim, before.st_ctim));  // not even the change time moved
}

// ---- Stat under an alarm -------------------------------------------------------------

struct AlarmSeen {
  unsigned int secondsLeft;
  bool handlerOurs;
  bool restarts;
};
AlarmSeen seen;

// alarm(0) returns the seconds left and cancels the alarm, so it is re-armed at once with the same
// value. sigaction with a null new action only reads the installed one. Without SA_RESTART an
// interrupted stat returns EINTR instead of starting over.
int HungStat(int, const char*, struct stat*, int) {
  seen.secondsLeft = alarm(0);
  alarm(seen.secondsLeft);
  struct sigaction action = {};
  sigaction(SIGALRM, nullptr, &action);
  seen.handlerOurs = action.sa_handler == LnxAlarmHandler;
  seen.restarts = (action.sa_flags & SA_RESTART) != 0;
  errno = EINTR;  // as the alarm ends a stat that hangs
  return -1;
}

TEST_F(LinuxSwitch, AStatThatHangsIsEndedByItsAlarmAndFailsWithEagain) {
  daOs.fstatat = HungStat;
  const std::string path = dir_ / "remote";
  BdaObjStat obj = {};
  // The EINTR from the stat comes back from StatObj as 0 with errno EAGAIN.
  EXPECT_EQ(bdaSwitch.StatObj(path.c_str(), &obj), 0);
  EXPECT_EQ(errno, EAGAIN);
  // The alarm must have been armed just before the stat. For a timeout of 10, only 9 or 10 seconds
  // left pass.
  EXPECT_GT(seen.secondsLeft, LNX_STAT_TIMEOUT - 2u);
  EXPECT_LE(seen.secondsLeft, static_cast<unsigned>(LNX_STAT_TIMEOUT));
  EXPECT_TRUE(seen.handlerOurs);
  EXPECT_FALSE(seen.restarts);
  EXPECT_EQ(alarm(0), 0u);  // cancelled afterwards
  // There is exactly one report, and it names both the path and the EAGAIN text.
  const auto reports = ReportsOf(kSet, 76);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(Holds(reports[0], path));
  EXPECT_TRUE(Holds(reports[0], strerror(EAGAIN)));
}

TEST_F(LinuxSwitch, APendingAlarmOfTheCallerSurvivesAStat) {
  const std::string path = dir_ / "f";
  WriteFile(path, "x");
  // The stat of a local file may or may not arm its own alarm. Either way the caller's 500 seconds
  // must still be running afterwards.
  alarm(500);
  BdaObjStat obj;
  EXPECT_TRUE(Stat(path, &obj));
  const unsigned int left = alarm(0);
  EXPECT_GT(left, 400u);
}

// ---- Object status ---------------------------------------------------------------------

TEST_F(LinuxSwitch, StatTellsTypesSparseFilesAndTheVolumeType) {
  const std::string root = dir_.path();
  SysVolume = BdaSysVolume{};
  ASSERT_TRUE(PosixCheckVol(root.c_str()));
  // PosixCheckVol fills SysVolume for the test directory. fsType is then forced to EXT4, so
  // extra[1] can be checked against a known value on any host.
  SysVolume.fsType = FS_TYPE_EXT4;

  const std::string dense = dir_ / "dense";
  WriteFile(dense, std::string(64 * 1024, 'd'));
  const std::string sparse = dir_ / "sparse";
  WriteFile(sparse, "");
  // Growing an empty file to 8 MiB writes no data, so it has holes and allocSize stays below size.
  ASSERT_EQ(truncate(sparse.c_str(), 8 * 1024 * 1024), 0);
  const std::string link = dir_ / "link";
  ASSERT_EQ(symlink(dense.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = dir_ / "sock";
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::string path;
    int type;
    bool sparse;
    bool onVolume;
  };
  const Case cases[] = {
      {dense, OBJ_FILE, false, true},        {sparse, OBJ_FILE, true, true},
      {link, OBJ_SLNK, false, true},         {fifo, OBJ_FIFO, false, true},
      {socketPath, OBJ_SOCK, false, true},   {root, OBJ_DIR, false, true},
      {"/dev/null", OBJ_CDEV, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    BdaObjStat obj;
    ASSERT_TRUE(Stat(c.path, &obj));
    EXPECT_EQ(obj.type, c.type);
    EXPECT_EQ((obj.flags & FLAG_SPARSE) != 0, c.sparse);
    EXPECT_EQ(obj.extra[1], c.onVolume ? static_cast<uint32_t>(FS_TYPE_EXT4) : 0u);
    // IsRemote gives 0 for objects on the volume and for fifos. Here only /dev/null gives 1.
    EXPECT_EQ(bdaSwitch.IsRemote(&obj), c.onVolume || c.type == OBJ_FIFO ? 0 : 1);
    EXPECT_EQ(obj.path, c.path.c_str());
    // baseName is the text after the last slash.
    EXPECT_STREQ(obj.baseName, c.path.substr(c.path.rfind('/') + 1).c_str());
    if (c.type == OBJ_CDEV) {
      EXPECT_EQ(obj.size, 0);
    }
    if (c.sparse) {
      EXPECT_LT(obj.allocSize, obj.size);
    }
  }
  close(sock);

  // Under the type option 3 the stat follows the link, and nothing counts as remote.
  opt.type = 3;
  BdaObjStat followed;
  ASSERT_TRUE(Stat(link, &followed));
  EXPECT_EQ(followed.type, OBJ_FILE);
  // Following the link gives the size of dense, 64 KiB.
  EXPECT_EQ(followed.size, 64 * 1024);
  const std::string null = "/dev/null";
  BdaObjStat device;
  ASSERT_TRUE(Stat(null, &device));
  EXPECT_EQ(bdaSwitch.IsRemote(&device), 0);
}

TEST_F(LinuxSwitch, AMissingObjectIsReportedWithItsPath) {
  const std::string path = dir_ / "gone";
  BdaObjStat obj;
  // The missing path gives false and errno ENOENT, with one report of message 76 naming the path.
  EXPECT_FALSE(Stat(path, &obj));
  EXPECT_EQ(errno, ENOENT);
  const auto reports = ReportsOf(kSet, 76);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(Holds(reports[0], path));
}

TEST_F(LinuxSwitch, ReadLinkGivesTheWholeTargetOrReportsWhyNot) {
  // The target is PATH_MAX - 9 bytes long. ReadLink must return all of it, not a cut copy.
  const std::string longTarget = "/" + std::string(PATH_MAX - 10, 't');
  const std::string shortLink = dir_ / "short";
  const std::string longLink = dir_ / "long";
  const std::string plain = dir_ / "plain";
  ASSERT_EQ(symlink("target/of link", shortLink.c_str()), 0);
  ASSERT_EQ(symlink(longTarget.c_str(), longLink.c_str()), 0);
  WriteFile(plain, "x");
  BdaObjStat obj;
  ASSERT_TRUE(Stat(shortLink, &obj));
  EXPECT_STREQ(bdaSwitch.ReadLink(&obj), "target/of link");
  ASSERT_TRUE(Stat(longLink, &obj));
  EXPECT_EQ(std::string(bdaSwitch.ReadLink(&obj)), longTarget);
  EXPECT_TRUE(vexa_test::reports.empty());
  ASSERT_TRUE(Stat(plain, &obj));
  EXPECT_EQ(bdaSwitch.ReadLink(&obj), nullptr);
  // readlink on something that is not a link fails with EINVAL. ReadLink passes that on and
  // reports message 85 with the path.
  EXPECT_EQ(errno, EINVAL);
  const auto reports = ReportsOf(kSet, 85);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(Holds(reports[0], plain));
}

TEST_F(LinuxSwitch, ARegularFileIsNoRawDisk) {
  const std::string path = dir_ / "image";
  WriteFile(path, std::string(4096, 'i'));
  BdaObjStat obj;
  ASSERT_TRUE(Stat(path, &obj));
  BdaSysFile* const file = bdaSwitch.OpenFile(&obj);
  // CheckDev returns 0 for a regular file opened through the switch.
  EXPECT_EQ(bdaSwitch.CheckDev(file), 0);
}

// ---- Volume check against a mount table ----------------------------------------------

struct VolumeCase {
  const char* name;
  std::vector<std::string> lines;  // "%R" stands for the test directory
  const char* volume;              // below the test directory
  bool lock;
  // result is what CheckVol is expected to return. fsType, touch and lockAfter are the expected
  // SysVolume.fsType, opt.touch and opt.lock, checked only when result is 1.
  int result;
  int fsType;
  int touch;
  int lockAfter;
  // When set, exactly one report of message 86 naming the volume is expected. Otherwise none is.
  bool noLockReport;  // 81/86
};

// Every %R is replaced by root. Each search starts again from the beginning of the line.
std::string Expand(std::string line, const std::string& root) {
  for (size_t at; (at = line.find("%R")) != std::string::npos;) line.replace(at, 2, root);
  return line;
}

TEST_F(LinuxSwitch, VolumeCheckFollowsTheMountTable) {
  // Lines use the mountinfo layout: ids, device, root, mount point, mount options, optional
  // fields, "-", type, source and super options. ro in the mount options sets touch and clears
  // lock with a report. ro only in the super options sets touch without a report, because lock
  // starts off. errors=remount-ro does not count as read-only. \040 stands for a blank. The last
  // of stacked mounts wins, and lines without a "-" field are skipped. iso9660 is handled like a
  // read-only mount. proc, and a path that is not mounted, give 0.
  const VolumeCase cases[] = {
      {"readWrite",
       {"36 1 8:1 / %R/vol rw,relatime shared:1 - ext4 /dev/sda1 rw"},
       "vol",
       true,
       1,
       FS_TYPE_EXT4,
       0,
       1,
       false},
      {"readOnlyMount",
       {"36 1 8:1 / %R/vol ro,relatime - xfs /dev/sda1 rw,attr2"},
       "vol",
       true,
       1,
       FS_TYPE_XFS,
       1,
       0,
       true},
      {"readOnlyFileSystem",
       {"36 1 8:1 / %R/vol rw - btrfs /dev/sda1 ro,space_cache"},
       "vol",
       false,
       1,
       FS_TYPE_BTRFS,
       1,
       0,
       false},
      {"optionsThatOnlyLookReadOnly",
       {"36 1 8:1 / %R/vol rw,rootcontext=x - ext4 /dev/sda1 rw,errors=remount-ro"},
       "vol",
       true,
       1,
       FS_TYPE_EXT4,
       0,
       1,
       false},
      {"cdrom",
       {"36 1 11:0 / %R/vol rw master:3 shared:4 - iso9660 /dev/sr0 rw"},
       "vol",
       true,
       1,
       FS_TYPE_HSFS,
       1,
       0,
       true},
      {"nfs4",
       {"50 1 0:52 / %R/vol rw - nfs4 server:/export rw,vers=4.2"},
       "vol",
       true,
       1,
       FS_TYPE_NFS,
       0,
       1,
       false},
      {"proc",
       {"21 1 0:20 / %R/vol rw - proc proc rw"},
       "vol",
       false,
       0,
       FS_TYPE_PROC,
       0,
       0,
       false},
      {"notMounted",
       {"36 1 8:1 / %R/other rw - ext4 /dev/sda1 rw"},
       "vol",
       false,
       0,
       0,
       0,
       0,
       false},
      {"blankInMountPoint",
       {"36 1 8:1 / %R/my\\040vol rw - ext4 /dev/sda1 rw"},
       "my vol",
       false,
       1,
       FS_TYPE_EXT4,
       0,
       0,
       false},
      {"trailingSlashGiven",
       {"36 1 8:1 / %R/vol rw - ext4 /dev/sda1 rw"},
       "vol/",
       false,
       1,
       FS_TYPE_EXT4,
       0,
       0,
       false},
      {"lastOfStackedMounts",
       {"36 1 8:1 / %R/vol rw - xfs /dev/sda1 rw", "37 36 8:2 / %R/vol rw - ext4 /dev/sda2 rw"},
       "vol",
       false,
       1,
       FS_TYPE_EXT4,
       0,
       0,
       false},
      {"unknownType",
       {"36 1 0:99 / %R/vol rw - weirdfs none rw"},
       "vol",
       false,
       1,
       FS_TYPE_UNKNOWN,
       0,
       0,
       false},
      {"malformedLinesSkipped",
       {"garbage", "36 1 8:1 / %R/vol rw no-separator ext4",
        "37 1 8:1 / %R/vol rw - ext4 /dev/x rw"},
       "vol",
       false,
       1,
       FS_TYPE_EXT4,
       0,
       0,
       false},
  };
  const std::string root = dir_.path();
  ASSERT_EQ(mkdir((dir_ / "vol").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ / "my vol").c_str(), 0755), 0);
  const std::string table = dir_ / "mountinfo";
  // mntTablePath points into table, which lives until the end of the test. It is set back at the
  // end.
  mntTablePath = table.c_str();
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_test::reports.clear();
    std::string text;
    for (const std::string& line : c.lines) text += Expand(line, root) + "\n";
    WriteFile(table, text);
    opt.touch = 0;
    opt.lock = c.lock ? 1 : 0;
    // SysInit runs again for each case, so one case's switch setup does not carry over to the
    // next.
    SysInit();
    bdaSwitch.LockFile = nullptr;  // the NFS rule puts the record-lock operations back
    bdaSwitch.UnlockFile = nullptr;
    const std::string volume = dir_ / c.volume;
    EXPECT_EQ(bdaSwitch.CheckVol(volume.c_str()), c.result);
    if (c.result) {
      EXPECT_EQ(SysVolume.fsType, c.fsType);
      EXPECT_EQ(SysVolume.path, volume.c_str());
      EXPECT_EQ(opt.touch, c.touch);
      EXPECT_EQ(opt.lock, c.lockAfter);
    }
    const bool nfs = c.fsType == FS_TYPE_NFS;
    // Only the NFS case may have the Posix record-lock operations put back on the switch.
    EXPECT_EQ(bdaSwitch.LockFile == PosixLockFile, nfs);
    EXPECT_EQ(bdaSwitch.UnlockFile == PosixUnlockFile, nfs);
    const auto reports = ReportsOf(kSet, 86);
    EXPECT_EQ(reports.size(), c.noLockReport ? 1u : 0u);
    if (c.noLockReport && !reports.empty()) {
      EXPECT_TRUE(Holds(reports[0], volume));
    }
  }
  mntTablePath = "/proc/self/mountinfo";
}

// The stat alarm costs two system calls per object: it is armed only where a stat can
// reach a file system that may hang, one mounted at or below the volume.
unsigned int alarmSeenByStat = 0;
// Records the seconds left on the alarm and re-arms it unchanged, then does the real fstatat.
int StatSeeingTheAlarm(int dirFd, const char* name, struct stat* st, int flags) {
  alarmSeenByStat = alarm(0);
  alarm(alarmSeenByStat);
  return fstatat(dirFd, name, st, flags);
}

// A mount below the volume arms the alarm for the mount point and for paths under it when it is
// nfs, sshfs, autofs or of unknown type. cgroup2 and xfs below do not arm it. volume2 shares the
// text "vol" but is not below vol, so paths must be compared by component. An NFS volume arms it
// everywhere.
TEST_F(LinuxSwitch, StatAlarmOnlyWhereAMountBelowTheVolumeMayHang) {
  // Stat'ed: the mount point vol/m, vol/m/x below it, vol/mx beside it; then vol/mx with
  // links followed (which may lead below the mount).
  const char* const ext4 = "36 1 8:1 / %R/vol rw - ext4 /dev/sda1 rw";
  const struct {
    const char* name;
    const char* volume;  // the volume's mount line
    const char* below;   // a second mount line, or null
    bool mountPoint, below_, beside, followed;
  } cases[] = {
      {"localOnly", ext4, nullptr, false, false, false, false},
      {"nfsBelow", ext4, "50 36 0:52 / %R/vol/m rw - nfs4 server:/x rw", true, true, false, true},
      {"sshfsBelow", ext4, "51 36 0:53 / %R/vol/m rw - fuse.sshfs me@host:/ rw", true, true, false,
       true},
      {"automountBelow", ext4, "52 36 0:54 / %R/vol/m rw - autofs systemd-1 rw", true, true, false,
       true},
      {"unknownBelow", ext4, "53 36 0:55 / %R/vol/m rw - weirdfs none rw", true, true, false, true},
      {"pseudoBelow", ext4, "54 36 0:56 / %R/vol/m rw - cgroup2 cgroup2 rw", false, false, false,
       false},
      {"localBelow", ext4, "55 36 8:2 / %R/vol/m rw - xfs /dev/sdb1 rw", false, false, false,
       false},
      {"nfsElsewhere", ext4, "56 1 0:57 / %R/other rw - nfs server:/y rw", false, false, false,
       false},
      {"nfsBesideWithSamePrefix", ext4, "57 1 0:58 / %R/volume2 rw - nfs server:/z rw", false,
       false, false, false},
      {"nfsVolume", "36 1 0:59 / %R/vol rw - nfs server:/v rw", nullptr, true, true, true, true},
  };
  ASSERT_EQ(mkdir((dir_ / "vol").c_str(), 0755), 0);
  WriteFile(dir_ / "vol/m/x", "x");
  WriteFile(dir_ / "vol/mx", "x");
  const std::string table = dir_ / "mountinfo";
  mntTablePath = table.c_str();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = Expand(c.volume, dir_.path()) + "\n";
    if (c.below) text += Expand(c.below, dir_.path()) + "\n";
    WriteFile(table, text);
    const struct {
      const char* path;
      int type;
      bool armed;
    } stats[] = {{"vol/m", 2, c.mountPoint},
                 {"vol/m/x", 2, c.below_},
                 {"vol/mx", 2, c.beside},
                 {"vol/mx", 3, c.followed}};
    for (const auto& st : stats) {
      SCOPED_TRACE(std::string(st.path) + (st.type == 3 ? " following links" : ""));
      opt.type = st.type;
      // SysInit and CheckVol run again for each stat, so each case reads the mount table freshly
      // written for it.
      SysInit();
      ASSERT_EQ(bdaSwitch.CheckVol((dir_ / "vol").c_str()), 1);
      // fstatat is replaced only after CheckVol, so the volume check's own stats are not counted.
      daOs.fstatat = StatSeeingTheAlarm;
      alarmSeenByStat = 0;
      BdaObjStat obj = {};
      EXPECT_EQ(bdaSwitch.StatObj((dir_ / st.path).c_str(), &obj), 1);
      EXPECT_EQ(alarmSeenByStat > 0, st.armed) << alarmSeenByStat;
      EXPECT_EQ(alarm(0), 0u);  // nothing left armed
      // daOs goes back to its default before the next stat.
      daOs = daOsDefault;
    }
  }
  // opt.type goes back to 2, the type the stats above use when they do not follow links.
  opt.type = 2;
  mntTablePath = "/proc/self/mountinfo";
}

TEST_F(LinuxSwitch, VolumeCheckFailsWhenTheMountTableCannotBeRead) {
  const std::string table = dir_ / "missing";
  mntTablePath = table.c_str();
  // An unreadable mount table gives 0 and one report of message 71.
  EXPECT_EQ(bdaSwitch.CheckVol(dir_.path().c_str()), 0);
  mntTablePath = "/proc/self/mountinfo";
  EXPECT_EQ(ReportsOf(kSet, 71).size(), 1u);
}

TEST_F(LinuxSwitch, TheRootOfThisHostIsAVolume) {
  // This uses the real mount table of the host, where "/" is always mounted.
  EXPECT_EQ(bdaSwitch.CheckVol("/"), 1);
  EXPECT_STREQ(SysVolume.path, "/");
}

}  // namespace
