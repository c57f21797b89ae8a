// Change-tracking repository: two backups over a temporary tree (the first records, the
// second compares), as the tree walk drives it: per directory an update (mode 1, every
// entry written) and then a check (mode 0, kept open while the walk descends). Damaged
// files, a lock held by another process, purging of deleted subtrees, injected write
// failures and symbolic links in the repository's path; the bit map BsBmp*.
#include "da/bda/ctf.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmn/cat/nlscat.h"
#include "cmn/cmndirs.h"
#include "cmn/crc.h"
#include "cmn/erh.h"
#include "da/bda/bdaopt.h"
#include "reportlog.h"
#include "testutil.h"

namespace {

using vexa_test::AllReports;

namespace fs = std::filesystem;
using vexa_test::EnvGuard;
using vexa_test::ReadFile;
using vexa_test::TempDir;
using vexa_test::WriteFile;

constexpr int32_t kT1 = 1700000000;    // first backup
constexpr int32_t kT2 = kT1 + 3600;    // second backup, since kT1
constexpr int32_t kT3 = kT2 + 3600;    // third backup, since kT2
constexpr int32_t kOld = kT1 - 86400;  // modification time of files that "did not change"

// How many reports name catalogue message 81/number.
size_t CountOf(int number) { return vexa_test::CountReports(vexa_test::MessageTag(81, number)); }

// The object status as the switch's stat gives it, for what the repository reads.
BdaObjStat StatOf(const std::string& path) {
  struct stat st;
  BdaObjStat obj{};
  if (lstat(path.c_str(), &st) != 0) return obj;
  obj.objectId = static_cast<uint32_t>(st.st_ino);
  obj.type = S_ISDIR(st.st_mode)    ? 1
             : S_ISREG(st.st_mode)  ? 2
             : S_ISFIFO(st.st_mode) ? 3
             : S_ISLNK(st.st_mode)  ? 6
                                    : 0;
  obj.size = st.st_size;
  obj.uid = st.st_uid;
  obj.gid = st.st_gid;
  obj.mode = st.st_mode;
  obj.ctime = static_cast<uint32_t>(st.st_ctime);
  obj.mtime = static_cast<uint32_t>(st.st_mtime);
  obj.linkCount = static_cast<uint32_t>(st.st_nlink);
  return obj;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void SetMtime(const std::string& path, time_t when) {
  struct utimbuf times = {when, when};
  ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

void MakeFile(const std::string& path, const std::string& data = "data", mode_t mode = 0644) {
  WriteFile(path, data, mode);
  SetMtime(path, kOld);
}

std::string Hex(uint32_t value, int width) {
  char text[16];
  snprintf(text, sizeof text, "%0*X", width, value);
  return text;
}

// Fault injection through the repository's OS seam.
int failErrno = 0;
ssize_t FailingPwrite(int, const void*, size_t, off_t) {
  errno = failErrno;
  return -1;
}
// Fails the block reads of data files only (headers are read in one smaller piece).
ssize_t FailingBlockPread(int fd, void* buffer, size_t length, off_t offset) {
  if (length != CTF_BLOCK_SIZE) return pread(fd, buffer, length, offset);
  errno = failErrno;
  return -1;
}
int FailingFsync(int) {
  errno = failErrno;
  return -1;
}
int FailingRenameat(int, const char*, int, const char*) {
  errno = failErrno;
  return -1;
}
// A clock that moves 1000 seconds per look and a yield that does not sleep.
time_t fakeNow = 0;
time_t JumpingClock(time_t* out) {
  fakeNow += 1000;
  if (out) *out = fakeNow;
  return fakeNow;
}
void NoYield(int) {}

class CtfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The staged catalogue stays open once the installation root moves below.
      EnvGuard stage("KZ2_INSTALLROOT", VEXA_STAGE_ROOT);
      CmnResetDirs();
      NlsOpenCatalog();
    }
    install_ = std::make_unique<EnvGuard>("KZ2_INSTALLROOT", root_.path().c_str());
    CmnResetDirs();
    fs::create_directories(root_ / "var/opt/vexa/log");
    ErhExit();
    ErhInit(0);
    vexa_test::CaptureReports();
    daOs = daOsDefault;
    CtfExit();
    volume_ = tree_.path();
    opt = BdaOptions{};
    opt.volume = volume_.data();
    opt.enhincr = 2;
  }

  void TearDown() override {
    CtfExit();
    daOs = daOsDefault;
    opt = BdaOptions{};
    ErhExit();
    install_.reset();
    CmnResetDirs();
  }

  std::string Tree(const std::string& rel = "") const {
    return rel.empty() ? tree_.path() : tree_ / rel;
  }
  std::string RepoRoot() const {
    std::string mangled = tree_.path();
    std::replace(mangled.begin(), mangled.end(), '/', '_');
    return root_ / ("var/opt/vexa/enhincrdb/" + mangled);
  }
  static uint32_t Key(const std::string& dir) { return CmnGenerateCRC(dir.data(), dir.size()); }
  std::string FilesDir(const std::string& dir) const {
    return RepoRoot() + "/" + Hex(Key(dir) >> 24, 2);
  }
  std::string HeaderOf(const std::string& dir, int n = 0) const {
    return FilesDir(dir) + "/" + Hex(Key(dir), 8) + "_h" + std::to_string(n) + ".ctf";
  }
  std::string DataOf(const std::string& dir, int n = 0) const {
    return FilesDir(dir) + "/" + Hex(Key(dir), 8) + "_d" + std::to_string(n) + ".ctd";
  }
  std::string TempOf(const std::string& dir, int n = 0) const {
    return FilesDir(dir) + "/" + Hex(Key(dir), 8) + "_d" + std::to_string(n) + ".tmp";
  }

  // The backup pass of one directory: every entry recorded, then committed.
  int Update(const std::string& dir, int32_t now, bool reverse = false) {
    CtfDirContext ctx{};
    CtfOpen(&ctx, CTF_MODE_UPDATE, dir.c_str(), now);
    std::vector<std::string> names = Entries(dir);
    if (reverse) std::reverse(names.begin(), names.end());
    for (const std::string& name : names) {
      const BdaObjStat obj = StatOf(dir + "/" + name);
      CtfWrite(&ctx, name.c_str(), &obj);
    }
    return CtfClose(&ctx, 1);
  }

  // The walk below `dir`: update, then check every non-directory entry while descending.
  void Walk(const std::string& dir, int32_t now, std::map<std::string, int>* results,
            bool reverse) {
    Update(dir, now, reverse);
    CtfDirContext check{};
    const bool incremental = opt.since != 0;
    if (incremental) CtfOpen(&check, CTF_MODE_CHECK, dir.c_str(), now);
    for (const std::string& name : Entries(dir)) {
      if (name == ".enhincrdb") continue;  // the repository inside the volume (flag 32)
      const std::string path = dir + "/" + name;
      const BdaObjStat obj = StatOf(path);
      if (obj.type == 1)
        Walk(path, now, results, reverse);
      else if (incremental)
        (*results)[path.substr(tree_.path().size() + 1)] = CtfCheck(&check, name.c_str(), &obj);
    }
    CtfClose(&check, 0);
  }

  // One backup (one process): the repository starts afresh.
  std::map<std::string, int> Run(int32_t now, int32_t since, bool reverse = false) {
    CtfExit();
    opt.since = opt.sinceAsGiven = since;
    opt.startTime = now;
    std::map<std::string, int> results;
    Walk(tree_.path(), now, &results, reverse);
    return results;
  }

  // keep.txt, chmod.txt, gone.txt and sub/inner.txt, all with old times.
  void MakeTree() {
    MakeFile(Tree("keep.txt"));
    MakeFile(Tree("chmod.txt"));
    MakeFile(Tree("gone.txt"));
    MakeFile(Tree("sub/inner.txt"));
  }

  static void ExpectAll(const std::map<std::string, int>& results, int value,
                        const std::string& prefix = "") {
    for (const auto& [path, result] : results) {
      if (path.compare(0, prefix.size(), prefix) == 0 &&
          path.find('/', prefix.size()) == std::string::npos) {
        EXPECT_EQ(result, value) << path;
      }
    }
  }

  TempDir root_;
  TempDir tree_;
  TempDir outside_;  // where symbolic links point
  std::string volume_;
  std::unique_ptr<EnvGuard> install_;
};

// ---- two backups ---------------------------------------------------------------------

class CtfLevels : public CtfTest, public ::testing::WithParamInterface<int> {};

TEST_P(CtfLevels, SecondBackupFindsWhatTimesMissAndSkipsTheUnchanged) {
  opt.enhincr = GetParam();
  MakeTree();
  EXPECT_TRUE(Run(kT1, 0).empty());  // a full backup asks nothing
  EXPECT_EQ(CtfEndStatus(), 7);

  fs::remove(Tree("gone.txt"));
  MakeFile(outside_ / "moved.txt");  // made elsewhere long ago, then moved in
  fs::rename(outside_ / "moved.txt", Tree("moved.txt"));
  WriteFile(Tree("new.txt"), "fresh");
  ASSERT_EQ(chmod(Tree("chmod.txt").c_str(), 0600), 0);

  const auto results = Run(kT2, kT1);
  const std::map<std::string, int> expected = {
      {"keep.txt", 0}, {"chmod.txt", 1}, {"moved.txt", 1}, {"new.txt", 1}, {"sub/inner.txt", 0}};
  EXPECT_EQ(results, expected);
  EXPECT_LE(StatOf(Tree("moved.txt")).mtime, static_cast<uint32_t>(kT1));  // times alone miss it
  EXPECT_EQ(CtfEndStatus(), 7);
  EXPECT_TRUE(vexa_test::reports.empty()) << AllReports();

  // The deleted entry left the repository: the same name seen again is new.
  MakeFile(Tree("gone.txt"));
  const auto third = Run(kT3, kT2);
  EXPECT_EQ(third.at("gone.txt"), 1);
  EXPECT_EQ(third.at("chmod.txt"), 0);
  EXPECT_EQ(third.at("moved.txt"), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, CtfLevels, ::testing::Values(1, 2, 3, 4));

TEST_F(CtfTest, LevelIsTheLowByteOfTheOption) {
  opt.enhincr = 0x1002;
  EXPECT_EQ(CtfLevel(), 2);
  opt.enhincr = -1;
  EXPECT_EQ(CtfLevel(), -1);
  EXPECT_EQ(CtfEndStatus(), 0);
}

TEST_F(CtfTest, UnchangedChecksumKeepsTheOldChangeTimeAndASizeChangeGetsNow) {
  MakeTree();
  Run(kT1, 0);
  WriteFile(Tree("keep.txt"), "longer data");  // size changes, time set back
  SetMtime(Tree("keep.txt"), kOld);
  Run(kT2, kT1);
  // Third backup since the second: the size change was recorded at kT2, so it counts
  // as changed against kT1 only.
  const auto sinceFirst = Run(kT3, kT1);
  EXPECT_EQ(sinceFirst.at("keep.txt"), 1);
  EXPECT_EQ(sinceFirst.at("chmod.txt"), 0);
  const auto sinceSecond = Run(kT3 + 10, kT2);
  EXPECT_EQ(sinceSecond.at("keep.txt"), 0);
}

// ---- a directory of several blocks ---------------------------------------------------

std::string BigName(int i) { return "entry-" + std::string(i % 37, 'x') + std::to_string(i); }

BdaObjStat BigStat(int i, int64_t extra = 0) {
  BdaObjStat obj{};
  obj.type = i % 10 == 0 ? 1 : 2;
  obj.objectId = 1000 + static_cast<uint32_t>(i);
  obj.size = i + extra;
  obj.mode = (i % 10 == 0 ? S_IFDIR : S_IFREG) | 0644;
  obj.mtime = kOld;
  return obj;
}

TEST_F(CtfTest, DirectoryOfSeveralBlocksIsFoundInAnyOrder) {
  constexpr int kCount = 1500;
  constexpr int kChanged = 1234;
  const std::string dir = Tree();
  opt.since = opt.sinceAsGiven = 0;
  CtfDirContext ctx{};
  ASSERT_EQ(CtfOpen(&ctx, CTF_MODE_UPDATE, dir.c_str(), kT1), 0);
  for (int i = 0; i < kCount; ++i) {
    const BdaObjStat obj = BigStat(i);
    ASSERT_EQ(CtfWrite(&ctx, BigName(i).c_str(), &obj), 0);
  }
  ASSERT_EQ(CtfClose(&ctx, 1), 0);
  const std::string data = ReadFile(DataOf(dir));
  ASSERT_GT(data.size(), 2u * CTF_BLOCK_SIZE);
  EXPECT_EQ(data.substr(data.size() - 2), std::string("\0\xFF", 2));
  EXPECT_NE(data.size() % CTF_BLOCK_SIZE, 0u);  // the last block is cut after the end mark

  // Second backup: entries come in the reverse order; one file grew.
  CtfExit();
  opt.since = opt.sinceAsGiven = kT1;
  ASSERT_EQ(CtfOpen(&ctx, CTF_MODE_UPDATE, dir.c_str(), kT2), 0);
  for (int i = kCount - 1; i >= 0; --i) {
    const BdaObjStat obj = BigStat(i, i == kChanged ? 1 : 0);
    ASSERT_EQ(CtfWrite(&ctx, BigName(i).c_str(), &obj), 0);
  }
  ASSERT_EQ(CtfClose(&ctx, 1), 0);
  ASSERT_EQ(CtfOpen(&ctx, CTF_MODE_CHECK, dir.c_str(), kT2), 0);
  for (int k = 0; k < kCount; ++k) {
    const int i = (k * 7) % kCount;  // every entry once, out of order
    const BdaObjStat obj = BigStat(i, i == kChanged ? 1 : 0);
    ASSERT_EQ(CtfCheck(&ctx, BigName(i).c_str(), &obj), i == kChanged ? 1 : 0) << i;
  }
  const BdaObjStat stranger = BigStat(1);
  EXPECT_EQ(CtfCheck(&ctx, "not-there", &stranger), 1);
  EXPECT_EQ(CtfCheck(&ctx, BigName(10).c_str(), &stranger), 1);  // "/name" is another item
  CtfClose(&ctx, 0);
  EXPECT_TRUE(vexa_test::reports.empty()) << AllReports();

  // Cut at a block boundary the file has no end mark: reported, every entry changed.
  WriteFile(DataOf(dir), data.substr(0, CTF_BLOCK_SIZE), 0600);
  CtfExit();
  ASSERT_EQ(CtfOpen(&ctx, CTF_MODE_CHECK, dir.c_str(), kT2), 0);
  EXPECT_EQ(CountOf(1414), 1u) << AllReports();
  const BdaObjStat first = BigStat(1);
  EXPECT_EQ(CtfCheck(&ctx, BigName(1).c_str(), &first), 1);
  CtfClose(&ctx, 0);
}

// ---- damaged files -------------------------------------------------------------------

std::string WithWord(std::string data, size_t offset, uint32_t value) {
  if (data.size() >= offset + 4) memcpy(&data[offset], &value, 4);
  return data;
}

struct Damage {
  const char* name;
  bool header;  // damage the header (else the data file)
  std::function<std::string(const std::string&, const std::string& dir)> change;
  int message;
};

TEST_F(CtfTest, DamagedFilesAreReportedAndTheirEntriesCountAsChanged) {
  const Damage cases[] = {
      {"empty data", false, [](const std::string&, const std::string&) { return std::string(); },
       1414},
      {"data cut inside an item", false,
       [](const std::string& d, const std::string&) { return d.substr(0, 10); }, 1414},
      {"data cut before its end mark", false,
       [](const std::string& d, const std::string&) { return d.substr(0, d.size() - 2); }, 1414},
      {"bytes after the end mark", false,
       [](const std::string& d, const std::string&) { return d + "xyz!"; }, 1414},
      {"unrecognised control", false,
       [](const std::string& d, const std::string&) { return std::string("\0\1", 2) + d; }, 1414},
      {"compressed data", false,
       [](const std::string& d, const std::string&) { return std::string("\0\7", 2) + d; }, 1414},
      {"name without its end", false,
       [](const std::string&, const std::string&) { return std::string(16384, 'a'); }, 1414},
      {"name with a slash", false,
       [](const std::string& d, const std::string&) {
         std::string c = d;
         c[1] = '/';
         return c;
       },
       1414},
      {"bad cookie", true,
       [](const std::string& h, const std::string&) { return WithWord(h, 0, 0x12345678); }, 1413},
      {"Unicode names", true,
       [](const std::string& h, const std::string&) { return WithWord(h, 12, 0xC000); }, 1413},
      {"path length beyond the file", true,
       [](const std::string& h, const std::string&) { return WithWord(h, 16, 0x7FFFFFFF); }, 1413},
      {"path without its NUL", true,
       [](const std::string& h, const std::string& dir) {
         std::string c = h;
         c[20 + dir.size()] = 'x';
         return c;
       },
       1413},
      {"huge field count", true,
       [](const std::string& h, const std::string& dir) {
         return WithWord(h, 20 + dir.size() + 1 + 20, 0xFFFFFFFF);
       },
       1413},
      {"block size 0", true,
       [](const std::string& h, const std::string& dir) {
         return WithWord(h, 20 + dir.size() + 1 + 16, 0);
       },
       1413},
      {"header cut short", true,
       [](const std::string& h, const std::string&) { return h.substr(0, 10); }, 1413},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    CtfExit();
    fs::remove_all(root_ / "var/opt/vexa/enhincrdb");
    fs::remove_all(tree_.path());
    fs::create_directories(tree_.path());
    MakeTree();
    Run(kT1, 0);
    const std::string file = c.header ? HeaderOf(Tree()) : DataOf(Tree());
    const std::string damaged = c.change(ReadFile(file), Tree());
    WriteFile(file, damaged, 0600);
    vexa_test::reports.clear();

    const auto results = Run(kT2, kT1);
    EXPECT_GE(CountOf(c.message), 1u) << AllReports();
    ExpectAll(results, 1);                      // every entry of the damaged directory
    EXPECT_EQ(results.at("sub/inner.txt"), 0);  // the other directory is sound

    // The second backup wrote sound files again.
    vexa_test::reports.clear();
    const auto third = Run(kT3, kT2);
    EXPECT_EQ(third.at("keep.txt"), 0);
    EXPECT_TRUE(vexa_test::reports.empty()) << AllReports();
  }
}

TEST_F(CtfTest, MissingDataFileIsReportedAndItsEntriesCountAsChanged) {
  opt.enhincr = 1;
  MakeTree();
  Run(kT1, 0);
  fs::remove(DataOf(Tree()));
  const auto results = Run(kT2, kT1);
  EXPECT_GE(CountOf(1410), 1u) << AllReports();
  ExpectAll(results, 1);
}

TEST_F(CtfTest, ReadErrorOfTheDataFileIsReportedAndEntriesCountAsChanged) {
  MakeTree();
  Run(kT1, 0);
  CtfExit();
  opt.since = opt.sinceAsGiven = kT1;
  failErrno = EIO;
  daOs.pread = FailingBlockPread;
  CtfDirContext check{};
  CtfOpen(&check, CTF_MODE_CHECK, Tree().c_str(), kT1);
  const BdaObjStat obj = StatOf(Tree("keep.txt"));
  EXPECT_EQ(CtfCheck(&check, "keep.txt", &obj), 1);
  CtfClose(&check, 0);
  daOs = daOsDefault;
  EXPECT_GE(CountOf(1412), 1u) << AllReports();
}

// ---- locks ---------------------------------------------------------------------------

TEST_F(CtfTest, LockHeldByAnotherProcessIsReportedAndEntriesCountAsChanged) {
  MakeTree();
  Run(kT1, 0);
  CtfExit();

  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const std::string lockFile = RepoRoot() + "/_0.cts";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    alarm(60);  // never outlive a parent that failed
    const int fd = open(lockFile.c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 4;
    const char ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    char byte;
    (void)!read(release[0], &byte, 1);  // until the parent closes its end
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char ok = 'n';
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  fakeNow = 0;
  daOs.time = JumpingClock;
  daOs.yield = NoYield;
  const auto results = Run(kT2, kT1);
  daOs = daOsDefault;
  close(release[1]);
  close(ready[0]);
  int status = 0;
  waitpid(child, &status, 0);

  ExpectAll(results, 1);
  ExpectAll(results, 1, "sub/");
  EXPECT_EQ(CountOf(1401), 1u) << AllReports();
  const std::string log = ReadFile(root_ / "var/opt/vexa/log/enhincr.log");
  EXPECT_NE(log.find("Cannot lock the enhanced incremental repository " + lockFile),
            std::string::npos)
      << log;
  EXPECT_EQ(CtfEndStatus(), 1);  // no lock file, not usable
  EXPECT_EQ(CountOf(1404), 1u);
}

// ---- purge ---------------------------------------------------------------------------

TEST_F(CtfTest, DeletedSubtreeLosesItsRepositoryFiles) {
  MakeTree();
  MakeFile(Tree("old/a.txt"));
  MakeFile(Tree("old/deep/b.txt"));
  Run(kT1, 0);
  for (const std::string& dir : {Tree("old"), Tree("old/deep"), Tree("sub")}) {
    ASSERT_TRUE(fs::exists(HeaderOf(dir))) << dir;
    ASSERT_TRUE(fs::exists(DataOf(dir))) << dir;
  }
  fs::remove_all(Tree("old"));
  Run(kT2, kT1, /*reverse=*/true);  // the directory lists its entries in another order
  for (const std::string& dir : {Tree("old"), Tree("old/deep")}) {
    EXPECT_FALSE(fs::exists(HeaderOf(dir))) << dir;
    EXPECT_FALSE(fs::exists(DataOf(dir))) << dir;
  }
  EXPECT_TRUE(fs::exists(HeaderOf(Tree("sub"))));  // still there, seen in another order
  EXPECT_TRUE(fs::exists(DataOf(Tree("sub"))));
  EXPECT_TRUE(vexa_test::reports.empty()) << AllReports();
}

// A clock that runs a thousand times faster than the real one: a lock that is never given
// up fails after 29 seconds instead of eight hours.
time_t FastClock(time_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const time_t now = ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
  if (out) *out = now;
  return now;
}

// Two backups of one volume at once: this one commits the root directory, whose
// subdirectory went (its repository files are purged under the repository lock), while the
// other one, in a process of its own, holds the repository lock and waits for the root's
// header. Both finish: no lock is asked for while the other is held the other way round.
TEST_F(CtfTest, TwoUpdatesOfOneDirectoryAtOnceBothFinish) {
  MakeTree();
  MakeFile(Tree("old/a.txt"));
  Run(kT1, 0);
  fs::remove_all(Tree("old"));
  CtfExit();
  opt.since = opt.sinceAsGiven = kT1;
  opt.startTime = kT2;
  daOs.time = FastClock;  // the other process inherits it

  CtfDirContext ctx{};
  ASSERT_EQ(CtfOpen(&ctx, CTF_MODE_UPDATE, Tree().c_str(), kT2), 0);
  for (const std::string& name : Entries(Tree())) {
    const BdaObjStat obj = StatOf(Tree(name));
    CtfWrite(&ctx, name.c_str(), &obj);
  }
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    alarm(120);  // never outlive a parent that failed
    CtfDirContext mine{};
    const int opened = CtfOpen(&mine, CTF_MODE_UPDATE, Tree().c_str(), kT2);
    for (const std::string& name : Entries(Tree())) {
      const BdaObjStat obj = StatOf(Tree(name));
      CtfWrite(&mine, name.c_str(), &obj);
    }
    const int closed = CtfClose(&mine, 1);
    _exit(opened == 0 && closed == 0 ? 0 : 1);
  }
  // The other backup holds the repository lock (and waits for the header this one holds).
  const std::string lockFile = RepoRoot() + "/_0.cts";
  const int fd = open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  bool held = false;
  for (int i = 0; i < 120000 && !held && waitpid(other, nullptr, WNOHANG) == 0; ++i) {
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 4;
    held = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK && probe.l_pid == other;
    if (!held) sched_yield();
  }
  close(fd);
  ASSERT_TRUE(held) << "the other backup did not take the repository lock";

  EXPECT_EQ(CtfClose(&ctx, 1), 0);
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(CountOf(1401), 0u) << AllReports();
  EXPECT_EQ(CountOf(1411), 0u) << AllReports();
  EXPECT_FALSE(fs::exists(HeaderOf(Tree("old"))));
  EXPECT_TRUE(fs::exists(HeaderOf(Tree())));
}

TEST_F(CtfTest, DirectoryReplacedByAFileIsPurged) {
  MakeTree();
  MakeFile(Tree("x/in.txt"));
  Run(kT1, 0);
  fs::remove_all(Tree("x"));
  MakeFile(Tree("x"));
  const auto results = Run(kT2, kT1);
  EXPECT_EQ(results.at("x"), 1);
  EXPECT_FALSE(fs::exists(HeaderOf(Tree("x"))));
}

// ---- failed updates ------------------------------------------------------------------

struct Fault {
  const char* name;
  void (*inject)();
  int message;
  bool headerRewritten;  // the failure came after the header got the new update time
};

TEST_F(CtfTest, FailedUpdateIsReportedAndEveryEntryCountsAsChanged) {
  const Fault faults[] = {
      {"write ENOSPC",
       [] {
         failErrno = ENOSPC;
         daOs.pwrite = FailingPwrite;
       },
       1419, false},
      {"fsync EIO",
       [] {
         failErrno = EIO;
         daOs.fsync = FailingFsync;
       },
       1419, false},
      {"rename EIO",
       [] {
         failErrno = EIO;
         daOs.renameat = FailingRenameat;
       },
       1417, true},
  };
  for (const int level : {1, 2}) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(f.name) + " level " + std::to_string(level));
      opt.enhincr = level;
      CtfExit();
      fs::remove_all(root_ / "var/opt/vexa/enhincrdb");
      MakeTree();
      ASSERT_EQ(chmod(Tree("chmod.txt").c_str(), 0644), 0);
      Run(kT1, 0);
      vexa_test::reports.clear();
      ASSERT_EQ(chmod(Tree("chmod.txt").c_str(), 0600), 0);

      // The update of the tree's root fails; the check of the same backup follows.
      CtfExit();
      opt.since = opt.sinceAsGiven = kT1;
      f.inject();
      EXPECT_EQ(Update(Tree(), kT2), -1);
      daOs = daOsDefault;
      EXPECT_GE(CountOf(f.message), 1u) << AllReports();
      CtfDirContext check{};
      CtfOpen(&check, CTF_MODE_CHECK, Tree().c_str(), kT2);
      for (const char* name : {"keep.txt", "chmod.txt"}) {
        const BdaObjStat obj = StatOf(Tree(name));
        EXPECT_EQ(CtfCheck(&check, name, &obj), 1) << name;
      }
      CtfClose(&check, 0);
      EXPECT_FALSE(fs::exists(TempOf(Tree())));

      // The next backup still compares with the first one's entries: the change is
      // found again. From level 2 on, a header that missed the failed backup's update
      // time makes the whole directory count as changed.
      const auto third = Run(kT3, kT2);
      EXPECT_EQ(third.at("chmod.txt"), 1);
      EXPECT_EQ(third.at("keep.txt"), level >= 2 && !f.headerRewritten ? 1 : 0);
    }
  }
}

TEST_F(CtfTest, ItemLargerThanABlockFailsTheUpdate) {
  opt.enhincr = 1;
  MakeTree();
  Run(kT1, 0);
  CtfExit();
  opt.since = opt.sinceAsGiven = kT1;
  CtfDirContext ctx{};
  ASSERT_EQ(CtfOpen(&ctx, CTF_MODE_UPDATE, Tree().c_str(), kT2), 0);
  const BdaObjStat obj = StatOf(Tree("keep.txt"));
  const std::string huge(CTF_BLOCK_SIZE, 'n');
  EXPECT_EQ(CtfWrite(&ctx, "keep.txt", &obj), 0);
  EXPECT_EQ(CtfWrite(&ctx, huge.c_str(), &obj), -1);
  EXPECT_EQ(CtfWrite(&ctx, "chmod.txt", &obj), -1);
  EXPECT_EQ(CtfClose(&ctx, 1), -1);
  CtfDirContext check{};
  CtfOpen(&check, CTF_MODE_CHECK, Tree().c_str(), kT2);
  EXPECT_EQ(CtfCheck(&check, "keep.txt", &obj), 1);
  CtfClose(&check, 0);
}

TEST_F(CtfTest, SeriousErrorsDisableTheRepositoryAndEntriesStillCountAsChanged) {
  MakeTree();
  opt.since = opt.sinceAsGiven = kT1;
  const BdaObjStat obj = StatOf(Tree("keep.txt"));
  for (int i = 0; i < CTF_SERIOUS_LIMIT + 2; ++i) {
    // Never updated: no repository entry for the check.
    const std::string dir = Tree("never" + std::to_string(i));
    CtfDirContext check{};
    CtfOpen(&check, CTF_MODE_CHECK, dir.c_str(), kT2);
    EXPECT_EQ(CtfCheck(&check, "keep.txt", &obj), 1);
    CtfClose(&check, 0);
  }
  EXPECT_EQ(CountOf(1418), static_cast<size_t>(CTF_SERIOUS_LIMIT));
  EXPECT_EQ(CountOf(1402), 1u);
  EXPECT_EQ(g_ctf.initialised, -1);
  EXPECT_EQ(CtfCheck(nullptr, "keep.txt", &obj), 0);  // the counting pass has no context
}

// ---- symbolic links ------------------------------------------------------------------

struct LinkCase {
  const char* name;
  bool afterFirstRun;
  std::function<std::string(CtfTest*)> where;  // path replaced by a link into outside_
  bool toFile;                                 // the link names a file (else a directory)
};

class CtfLinks : public CtfTest {
 public:
  std::string Repo() const { return RepoRoot(); }
  std::string Header(const std::string& d) const { return HeaderOf(d); }
  std::string Data(const std::string& d) const { return DataOf(d); }
  std::string Temp(const std::string& d) const { return TempOf(d); }
  std::string Files(const std::string& d) const { return FilesDir(d); }
  std::string Root() const { return root_.path(); }
  std::string TreePath() const { return tree_.path(); }
};

TEST_F(CtfLinks, SymbolicLinksInTheRepositoryPathAreNeverFollowed) {
  const LinkCase cases[] = {
      {"repository base", false,
       [](CtfTest* t) { return static_cast<CtfLinks*>(t)->Root() + "/var/opt/vexa/enhincrdb"; },
       false},
      {"volume root", false, [](CtfTest* t) { return static_cast<CtfLinks*>(t)->Repo(); }, false},
      {"sub-directory", false,
       [](CtfTest* t) {
         auto* l = static_cast<CtfLinks*>(t);
         return l->Files(l->TreePath());
       },
       false},
      {"header", true,
       [](CtfTest* t) {
         auto* l = static_cast<CtfLinks*>(t);
         return l->Header(l->TreePath());
       },
       true},
      {"data file", true,
       [](CtfTest* t) {
         auto* l = static_cast<CtfLinks*>(t);
         return l->Data(l->TreePath());
       },
       true},
      {"temporary file", true,
       [](CtfTest* t) {
         auto* l = static_cast<CtfLinks*>(t);
         return l->Temp(l->TreePath());
       },
       true},
  };
  const std::string victim = outside_ / "victim";
  const std::string victimDir = outside_ / "dir";
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    CtfExit();
    fs::remove_all(root_ / "var/opt/vexa/enhincrdb");
    fs::remove_all(outside_.path());
    fs::create_directories(victimDir);
    WriteFile(victim, "precious", 0644);
    MakeTree();
    if (c.afterFirstRun) Run(kT1, 0);
    const std::string link = c.where(this);
    fs::create_directories(fs::path(link).parent_path());
    fs::remove_all(link);
    fs::create_symlink(c.toFile ? victim : victimDir, link);
    vexa_test::reports.clear();

    const auto results = Run(kT2, kT1);
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_TRUE(fs::is_empty(victimDir));
    if (c.afterFirstRun) {
      EXPECT_EQ(results.at("sub/inner.txt"), 0);
    } else {
      ExpectAll(results, 1);
      EXPECT_FALSE(vexa_test::reports.empty());
    }
    if (std::string(c.name) == "data file") ExpectAll(results, 1);
  }
}

// ---- names and places ----------------------------------------------------------------

TEST_F(CtfTest, FlagsChooseWhereTheFilesLive) {
  struct Place {
    int flags;
    std::function<std::string(const std::string& dir)> header;
  };
  const std::string var = root_ / "var/opt/vexa/enhincrdb";
  const Place places[] = {
      {0, [&](const std::string& d) { return HeaderOf(d); }},
      {CTF_FLAG_NO_SUBDIRS,
       [&](const std::string& d) { return RepoRoot() + "/" + Hex(Key(d), 8) + "_h0.ctf"; }},
      {CTF_FLAG_PLAIN_ROOT,
       [&](const std::string& d) {
         return var + "/" + Hex(Key(d) >> 24, 2) + "/" + Hex(Key(d), 8) + "_h0.ctf";
       }},
      {CTF_FLAG_ON_VOLUME,
       [&](const std::string& d) {
         return tree_.path() + "/.enhincrdb/" + Hex(Key(d) >> 24, 2) + "/" + Hex(Key(d), 8) +
                "_h0.ctf";
       }},
      {CTF_FLAG_IN_DIRECTORY, [&](const std::string& d) { return d + "/.CVCTF_h0.ctf"; }},
      {CTF_FLAG_NAME_BY_LENGTH,
       [&](const std::string& d) {
         const uint32_t key = static_cast<uint32_t>(d.size());
         return RepoRoot() + "/" + Hex(key >> 24, 2) + "/" + Hex(key, 8) + "_h0.ctf";
       }},
  };
  const std::string dir = Tree("sub");
  for (const Place& p : places) {
    SCOPED_TRACE(p.flags);
    CtfExit();
    fs::remove_all(var);
    fs::remove_all(tree_.path());
    fs::create_directories(tree_.path());
    opt.enhincrFlags = p.flags;
    MakeFile(dir + "/inner.txt");
    Run(kT1, 0);
    EXPECT_TRUE(fs::is_regular_file(p.header(dir)));
    const auto results = Run(kT2, kT1);
    EXPECT_EQ(results.at("sub/inner.txt"), 0);
    EXPECT_TRUE(vexa_test::reports.empty()) << AllReports();
  }
}

TEST_F(CtfTest, CollidingNamesKeepTheirOwnFiles) {
  opt.enhincrFlags = CTF_FLAG_NAME_BY_LENGTH;  // equal path lengths collide
  MakeFile(Tree("aa/one.txt"));
  MakeFile(Tree("bb/one.txt"));
  Run(kT1, 0);
  const uint32_t key = static_cast<uint32_t>(Tree("aa").size());
  const std::string base = RepoRoot() + "/" + Hex(key >> 24, 2) + "/" + Hex(key, 8);
  EXPECT_TRUE(fs::exists(base + "_h0.ctf"));
  EXPECT_TRUE(fs::exists(base + "_h1.ctf"));
  ASSERT_EQ(chmod(Tree("bb/one.txt").c_str(), 0600), 0);
  const auto results = Run(kT2, kT1);
  EXPECT_EQ(results.at("aa/one.txt"), 0);
  EXPECT_EQ(results.at("bb/one.txt"), 1);
}

// ---- header times --------------------------------------------------------------------

struct HeaderTimes {
  uint32_t creation;
  uint32_t update;
};

HeaderTimes TimesOf(const std::string& header, const std::string& dir) {
  const std::string h = ReadFile(header);
  HeaderTimes t{};
  const size_t at = 20 + dir.size() + 1;
  if (h.size() >= at + 12) {
    memcpy(&t.creation, &h[at], 4);
    memcpy(&t.update, &h[at + 8], 4);
  }
  return t;
}

TEST_F(CtfTest, UpdateTimeInTheFutureMovesCreationOrNow) {
  MakeTree();
  const std::string dir = Tree("sub");
  Run(kT1, 0);
  // 100 seconds behind the header: now moves to its update time + 1.
  opt.since = opt.sinceAsGiven = 0;
  Update(dir, kT1 - 100);
  EXPECT_EQ(TimesOf(HeaderOf(dir), dir).update, static_cast<uint32_t>(kT1 + 1));
  EXPECT_EQ(TimesOf(HeaderOf(dir), dir).creation, static_cast<uint32_t>(kT1));
  EXPECT_EQ(CountOf(1423), 0u);
  // 80,000 seconds behind: tracking starts again now.
  Update(dir, kT1 + 1 - 80000);
  EXPECT_EQ(TimesOf(HeaderOf(dir), dir).creation, static_cast<uint32_t>(kT1 + 1 - 80000));
  EXPECT_EQ(CountOf(1423), 1u);
}

TEST_F(CtfTest, MissedUpdateMakesTheDirectoryCountAsChanged) {
  MakeTree();
  Run(kT1, 0);
  // The backup of kT2 never ran for this tree; the next one is incremental since kT2.
  const auto results = Run(kT3, kT2);
  EXPECT_EQ(CountOf(1421), 2u) << AllReports();
  ExpectAll(results, 1);
  ExpectAll(results, 1, "sub/");
  EXPECT_EQ(TimesOf(HeaderOf(Tree()), Tree()).creation, static_cast<uint32_t>(kT3));
}

// ---- end status ----------------------------------------------------------------------

TEST_F(CtfTest, EndStatusReportsTheSelectionCountAndAnUnusableRepository) {
  opt.enhincr = 1;
  g_ctf.selectionChanged = 3;
  EXPECT_EQ(CtfInit(), 0);
  EXPECT_EQ(CtfEndStatus(), 7);
  EXPECT_EQ(CountOf(1407), 1u);
  g_ctf.usable = 0;
  EXPECT_EQ(CtfEndStatus(), 3);
  EXPECT_EQ(CountOf(1405), 1u);
}

// ---- bit map -------------------------------------------------------------------------

TEST(BsBmp, StorageComesWithTheFirstSetBitAndGrowsIn256ByteSteps) {
  BsBmp map;
  BsBmpInit(&map);
  for (int i = 0; i < 5000; ++i) BsBmpAdd(&map, 0);
  EXPECT_EQ(map.bits, nullptr);
  EXPECT_EQ(map.count, 5000);
  EXPECT_EQ(BsBmpWouldBeSize(&map, 0), 0u);
  EXPECT_EQ(BsBmpWouldBeSize(&map, 1), (5000u + 8) / 8);
  BsBmpAdd(&map, 1);  // bit 5000: byte 625
  ASSERT_NE(map.bits, nullptr);
  EXPECT_EQ(map.size, 768u);
  EXPECT_EQ(map.bits[625], 1u << (5000 % 8));
  EXPECT_EQ(std::count(map.bits, map.bits + map.size, 0), 767);
  EXPECT_EQ(BsBmpWouldBeSize(&map, 0), (5001u + 8) / 8);
  while (map.count < 6144) BsBmpAdd(&map, 0);  // byte 768 is next
  BsBmpAdd(&map, 1);
  EXPECT_EQ(map.size, 1024u);
  EXPECT_EQ(map.bits[768], 1u);
  while (map.count < 65535) BsBmpAdd(&map, map.count % 3 == 0);
  EXPECT_EQ(map.size, 8192u);
  EXPECT_EQ(BsBmpWouldBeSize(&map, 0), 8192u);
  uint8_t* const storage = map.bits;
  BsBmpReset(&map);
  EXPECT_EQ(map.count, 0);
  EXPECT_EQ(map.bits, storage);
  EXPECT_EQ(std::count(map.bits, map.bits + map.size, 0), 8192);
  BsBmpFree(&map);
  EXPECT_EQ(map.bits, nullptr);
  EXPECT_EQ(map.size, 0u);
}

}  // namespace
