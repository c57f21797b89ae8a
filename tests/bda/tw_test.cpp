// Tree walk and per-object backup: walks over temporary trees through the real filesystem
// switch, with the records written through the real buffer manager to the test media
// agent (direct shared memory) and read back with the stream decoder and the test's own
// big-endian reading. Covers selection, the incremental rules, hard-link groups, symbolic
// links, the compression threshold and encoding, directory-list records and their bitmap,
// other file systems, failures of one object, the counting pass with the controller, the
// enhanced incremental repository and the failures of the stream.
#include "da/bda/tw.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "da/bda/bdadc.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdastat.h"
#include "da/bda/bdasw.h"
#include "da/bda/ctf.h"
#include "da/bda/linuxops.h"
#include "da/bda/posixops.h"
#include "da/bda/volbackup.h"
#include "da/dacmn/bdabuf.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/fstypes.h"
#include "da/dacmn/mnttab.h"
#include "da/dacmn/recwrite.h"
#include "dacmn/bmtest.h"
#include "ipc/ipc.h"
#include "ipc/ipcwait.h"
#include "kodex/kodex.h"
#include "streamdec.h"
#include "swtest.h"

namespace {

namespace fs = std::filesystem;
using bmtest::Be16;
using bmtest::Be32;
using bmtest::Rec;
using bmtest::Reported;
using vexa_test::MountPointOf;

// ---- Files ----------------------------------------------------------------------------

void Touch(const std::string& path, const std::string& data = "") {
  vexa_test::WriteFile(path, data);
}

void SetTimes(const std::string& path, time_t mtime) {
  const struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 7)) & 0xFF);
  return s;
}

// Reports of catalogue message set:number, and the level a report is at.
using vexa_test::LevelOf;
using vexa_test::ReportsOf;

// ---- Switch seams -----------------------------------------------------------------------

ino_t failReadInode = 0;   // reads of this object fail with EIO
std::string failOpenLeaf;  // opens of "<leaf>" or paths ending in "/<leaf>" fail with EACCES

ssize_t FailingRead(int fd, void* buffer, size_t length) {
  struct stat st;
  if (failReadInode && fstat(fd, &st) == 0 && st.st_ino == failReadInode) {
    errno = EIO;
    return -1;
  }
  return read(fd, buffer, length);
}

int FailingOpen(int dirFd, const char* name, int flags, mode_t mode) {
  const std::string p(name);
  const std::string tail = "/" + failOpenLeaf;
  if (!failOpenLeaf.empty() &&
      (p == failOpenLeaf ||
       (p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0))) {
    errno = EACCES;
    return -1;
  }
  return openat(dirFd, name, flags, mode);
}

// A file that changes while it is read: at read number `changeAtRead` (from 1) of the
// object `changeInode`, `changeOnRead` runs once, before the read when `changeBeforeRead`,
// else after it (reads and vectored reads alike).
ino_t changeInode = 0;
bool changeBeforeRead = false;
int changeAtRead = 1;
int changeReadsSeen = 0;
std::function<void()> changeOnRead;
void ChangeOnce(int fd, bool counted) {
  struct stat st;
  if (changeOnRead && fstat(fd, &st) == 0 && st.st_ino == changeInode &&
      changeReadsSeen + (counted ? 0 : 1) >= changeAtRead) {
    const std::function<void()> change = std::move(changeOnRead);
    changeOnRead = nullptr;
    change();
  }
}
bool IsChangingFile(int fd) {
  struct stat st;
  return changeInode != 0 && fstat(fd, &st) == 0 && st.st_ino == changeInode;
}
ssize_t ChangingRead(int fd, void* buffer, size_t length) {
  if (changeBeforeRead) ChangeOnce(fd, false);
  const ssize_t got = read(fd, buffer, length);
  if (IsChangingFile(fd)) ++changeReadsSeen;
  ChangeOnce(fd, true);
  return got;
}
ssize_t ChangingReadV(int fd, const struct iovec* pieces, int count) {
  if (changeBeforeRead) ChangeOnce(fd, false);
  const ssize_t got = readv(fd, pieces, count);
  if (IsChangingFile(fd)) ++changeReadsSeen;
  ChangeOnce(fd, true);
  return got;
}

// True when `got` is the start of `original` followed by zeros, as long as `original`,
// with at least `least` bytes of the original kept.
::testing::AssertionResult PaddedCopyOf(const std::string& got, const std::string& original,
                                        size_t least) {
  if (got.size() != original.size())
    return ::testing::AssertionFailure() << got.size() << " bytes, not " << original.size();
  size_t kept = 0;
  while (kept < got.size() && got[kept] == original[kept]) ++kept;
  if (kept < least) return ::testing::AssertionFailure() << "only " << kept << " bytes kept";
  for (size_t i = kept; i < got.size(); ++i)
    if (got[i] != '\0') return ::testing::AssertionFailure() << "byte " << i << " is no zero";
  return ::testing::AssertionSuccess();
}

// Descriptors this process holds.
size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
  return n;
}

// ---- Reading the stream back -------------------------------------------------------------

// Data records (plain, sub type 7) of one object id, their data joined in stream order.
std::string DataOf(const std::vector<Rec>& records, uint32_t objId) {
  std::string data;
  for (const Rec& r : records) {
    if (r.type() != 3 || r.subType() != 7 || Be32(r.bytes, 32) != objId) continue;
    const uint32_t length = Be16(r.bytes, 44) | (uint32_t(Be16(r.bytes, 56)) << 16);
    data += r.bytes.substr(Be16(r.bytes, 46), length);
  }
  return data;
}

struct DirList {
  std::vector<std::string> names;
  uint32_t bits = 0;
  std::string bitmap;
  uint32_t recSize = 0;
};

std::vector<DirList> DirListsOf(const std::vector<Rec>& records, uint32_t objId) {
  std::vector<DirList> lists;
  for (const Rec& r : records) {
    if (r.type() != 3 || r.subType() != 10 || Be32(r.bytes, 32) != objId) continue;
    DirList list;
    const uint32_t length = Be16(r.bytes, 44) | (uint32_t(Be16(r.bytes, 56)) << 16);
    const uint32_t offset = Be16(r.bytes, 46);
    EXPECT_EQ(offset, 88u);
    const std::string names = r.bytes.substr(offset, length);
    for (size_t at = 0; at < names.size();) {
      const size_t end = names.find('\0', at);
      list.names.push_back(names.substr(at, end - at));
      at = end + 1;
    }
    list.bits = Be16(r.bytes, 58);
    list.bitmap = r.bytes.substr(offset + length);
    list.recSize = r.size();
    lists.push_back(list);
  }
  return lists;
}

bool BitSet(const std::string& bitmap, size_t i) { return (uint8_t(bitmap[i / 8]) >> (i % 8)) & 1; }

// ---- Fixture ------------------------------------------------------------------------------

class TreeWalk : public bmtest::DataPath {
 protected:
  void SetUp() override {
    bmtest::DataPath::SetUp();
    root_ = tmp_.path();
    opt = BdaOptions{};
    opt.type = 2;
    opt.hlink = 1;
    opt.enhincr = -1;
    opt.startTime = int32_t(time(nullptr));
    opt.volume = root_.data();
    opt.blockSize = 1024;
    TwProcSwitch = TwListObj;
    twNextObjectId = 1;
    prof = BdaProfile{};
    prof.lastStatusTime = int32_t(time(nullptr));
    dcRec = BdaDcRec{};
    g_ctf.selectionChanged = 0;
    skipSoftLinks = 0;
    noRemoteWarnings = 0;
    checkChangeTime = 1;
    incrDiffTime = 0;
    doProcessXAttr = 0;
    BdaExit = nullptr;
    previewOrBackup = 1;
    name_limit = 0;
    SysDirNext = 0;
    daOs = daOsDefault;
    failReadInode = 0;
    failOpenLeaf.clear();
    changeOnRead = nullptr;
    changeBeforeRead = false;
    changeAtRead = 1;
    changeReadsSeen = 0;
    changeInode = 0;
    ASSERT_EQ(SysInit(), 1);
    ASSERT_EQ(PosixCheckVol(root_.c_str()), 1);
  }

  void TearDown() override {
    while (SysDirNext > 0) bdaSwitch.CloseDir(&SysDirArray[SysDirNext - 1]);
    if (SysFile.descriptor >= 0) bdaSwitch.CloseFile(&SysFile);
    TwFreeCatalog();
    CtfExit();
    BdaDcExit();
    for (ArgvVector* list : {&opt.exclude, &opt.only, &opt.skip, &opt.oldTrees, &opt.oldExclude,
                             &opt.oldOnly, &opt.oldSkip})
      ArgvFree(list);
    opt = BdaOptions{};
    daOs = daOsDefault;
    if (controllerPeer_ >= 0) close(controllerPeer_);
    if (controller_ >= 0) IpcCloseConnection(controller_);
    *DaConIpcHandle() = -1;
    bmtest::DataPath::TearDown();
  }

  std::string At(const std::string& rel) const { return root_ + "/" + rel; }

  static void SetList(ArgvVector* list, const std::vector<std::string>& items) {
    ArgvFree(list);
    ArgvInit(list, 10);
    for (const std::string& item : items) ArgvAdd(list, item.c_str());
  }

  // One starting object, as the main program walks it.
  void Walk(const std::string& start) {
    ASSERT_EQ(SysDirNext, 0);
    const char* const full = SysFullName(start.c_str());
    BdaObjStat obj = {};
    if (bdaSwitch.StatObj(full, &obj)) TwTraverse(&obj, TW_TREE_UNKNOWN);
    EXPECT_EQ(SysDirNext, 0);
  }

  void CountingPass(const std::vector<std::string>& starts) {
    TwProcSwitch = TwBuildCatalog;
    opt.cataloguePass = 1;
    for (const std::string& s : starts) Walk(s);
    opt.cataloguePass = 0;
  }

  // The backup pass over the starting objects into a fresh data path; what was written.
  streamdec::Listing BackupPass(const std::vector<std::string>& starts, int bufSize = 65536,
                                int bufNum = 4) {
    const size_t descriptors = OpenDescriptors();
    fakema::Options o;
    o.bufSize = bufSize;
    o.bufNum = bufNum;
    EXPECT_EQ(Open(o), 1) << bmtest::AllReports();
    EXPECT_EQ(RmWriteStart(1, uint32_t(opt.startTime), 0, 2, 0, 1, 0, 0, 0, "host:/", "",
                           "VOLBACKUP", "test"),
              1);
    TwProcSwitch = TwBackupObj;
    opt.cataloguePass = 0;
    for (const std::string& s : starts) Walk(s);
    EXPECT_EQ(RmWriteEnd(1, uint32_t(opt.startTime), uint32_t(opt.startTime), 0, 0), 1);
    EXPECT_EQ(BmFlush(), 1) << bmtest::AllReports();
    const fakema::Result r = Close();
    EXPECT_TRUE(r.Clean()) << r.Dump();
    // (The enhanced incremental repository keeps its files open until its exit.)
    if (opt.enhincr < 0) {
      EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor of the walk was left open";
    }
    records_ = bmtest::Records(r.blocks);
    std::string bytes;
    for (const std::string& b : r.blocks) bytes += b;
    streamdec::Listing listing = streamdec::DecodeBytes(bytes);
    for (const std::string& e : listing.errors) ADD_FAILURE() << "stream: " << e;
    return listing;
  }

  // Objects by name relative to the volume ("" for the volume itself).
  std::map<std::string, streamdec::Object> ByName(const streamdec::Listing& l) const {
    std::map<std::string, streamdec::Object> out;
    for (const streamdec::Object& o : l.objects) out[Rel(o.name)] = o;
    return out;
  }
  std::set<std::string> Names(const streamdec::Listing& l) const {
    std::set<std::string> out;
    for (const streamdec::Object& o : l.objects) out.insert(Rel(o.name));
    return out;
  }
  std::string Rel(const std::string& name) const {
    if (name.compare(0, root_.size(), root_) != 0) return name;
    std::string rest = name.substr(root_.size());
    return rest.empty() ? "" : rest.substr(1);
  }

  // A controller connection: the agent's end as its controller handle, ours raw.
  void ConnectController() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    controller_ = IpcAttachConnection(sv[0], sv[0]);
    ASSERT_GE(controller_, 0);
    controllerPeer_ = sv[1];
    *DaConIpcHandle() = controller_;
    opt.con = 1;
  }

  vexa_test::TempDir tmp_;
  std::string root_;
  std::vector<Rec> records_;
  int controller_ = -1;
  int controllerPeer_ = -1;
};

// ---- Selection ----------------------------------------------------------------------------

class Selection : public TreeWalk {
 protected:
  void MakeTree() {
    Touch(At("t/a.c"), "a");
    Touch(At("t/b.o"), "b");
    Touch(At("t/sub/c.c"), "c");
    Touch(At("t/x.o/d.c"), "d");
    Touch(At("t/big"), std::string(5000, 'x'));
    Touch(At("t/small"), "tiny");
  }
};

TEST_F(Selection, OptionsDecideWhatIsWritten) {
  struct Case {
    const char* what;
    std::vector<std::string> exclude, only, skip;
    int skipDirectory;
    int64_t lower, upper;
    std::set<std::string> expected;  // below "t"
  };
  const std::set<std::string> dirs = {"t", "t/sub", "t/x.o"};
  auto with = [&](std::set<std::string> s) {
    s.insert(dirs.begin(), dirs.end());
    return s;
  };
  const std::vector<Case> cases = {
      {"nothing",
       {},
       {},
       {},
       0,
       0,
       0,
       with({"t/a.c", "t/b.o", "t/sub/c.c", "t/x.o/d.c", "t/big", "t/small"})},
      {"exclude a directory by its path",
       {"*/t/sub"},
       {},
       {},
       0,
       0,
       0,
       {"t", "t/x.o", "t/a.c", "t/b.o", "t/x.o/d.c", "t/big", "t/small"}},
      {"exclude with a literal bracket",
       {"*/t/[ab].c"},
       {},
       {},
       0,
       0,
       0,
       with({"t/a.c", "t/b.o", "t/sub/c.c", "t/x.o/d.c", "t/big", "t/small"})},
      {"only by base name", {}, {"*.c"}, {}, 0, 0, 0, with({"t/a.c", "t/sub/c.c", "t/x.o/d.c"})},
      {"skip files; directories still descended",
       {},
       {},
       {"*.o"},
       0,
       0,
       0,
       with({"t/a.c", "t/sub/c.c", "t/x.o/d.c", "t/big", "t/small"})},
      {"skip stops descent with KZ2SKIPDIRECTORY",
       {},
       {},
       {"*.o"},
       1,
       0,
       0,
       with({"t/a.c", "t/sub/c.c", "t/big", "t/small"})},
      {"lower size bound", {}, {}, {}, 0, 1024, 0, with({"t/big"})},
      {"upper size bound",
       {},
       {},
       {},
       0,
       0,
       1024,
       with({"t/a.c", "t/b.o", "t/sub/c.c", "t/x.o/d.c", "t/small"})},
  };
  MakeTree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetList(&opt.exclude, c.exclude);
    SetList(&opt.only, c.only);
    SetList(&opt.skip, c.skip);
    opt.skipDirectory = c.skipDirectory;
    opt.sizeLower = c.lower;
    opt.sizeUpper = c.upper;
    twNextObjectId = 1;
    const streamdec::Listing l = BackupPass({At("t")});
    EXPECT_EQ(Names(l), c.expected);
    for (const streamdec::Object& o : l.objects) {
      if (o.IsDirectory()) {
        EXPECT_EQ(o.end, streamdec::ObjectEnd::kEnd) << o.name;
        EXPECT_GE(o.dirListRecords, 1u) << o.name;
      }
    }
  }
}

TEST_F(Selection, ExcludedStartingObjectIsNotWalked) {
  MakeTree();
  SetList(&opt.exclude, {At("t")});
  const streamdec::Listing l = BackupPass({At("t")});
  EXPECT_TRUE(l.objects.empty());
}

TEST_F(Selection, SkipOfSymbolicLinksFollowsKz2SkipSoftLinks) {
  Touch(At("t/f"), "f");
  ASSERT_EQ(symlink("f", At("t/l").c_str()), 0);
  skipSoftLinks = 1;
  EXPECT_EQ(Names(BackupPass({At("t")})), (std::set<std::string>{"t", "t/f"}));
}

TEST_F(Selection, FakedMountPointNamesTheRecords) {
  MakeTree();
  std::string fake = "/faked";
  opt.fakeVolume = fake.data();
  const streamdec::Listing l = BackupPass({At("t/sub")});
  std::set<std::string> names;
  for (const streamdec::Object& o : l.objects) names.insert(o.name);
  EXPECT_EQ(names, (std::set<std::string>{"/faked/t/sub", "/faked/t/sub/c.c"}));
  opt.fakeVolume = nullptr;
}

// ---- Incremental rules ----------------------------------------------------------------

class Incremental : public TreeWalk {};

TEST_F(Incremental, SinceTimeAndChangeTimeRules) {
  const time_t since = time(nullptr) - 5000;
  Touch(At("t/old"), "o");
  Touch(At("t/equal"), "e");
  Touch(At("t/new"), "n");
  SetTimes(At("t/old"), since - 100);
  SetTimes(At("t/equal"), since);
  SetTimes(At("t/new"), since + 100);
  SetTimes(At("t"), since - 100);  // directories are processed whatever their times
  struct Case {
    const char* what;
    int check, touch, lock, diff;
    std::set<std::string> expected;
  };
  // The change times are now: after the since time. A modify time in the since second
  // itself is taken.
  const std::vector<Case> cases = {
      {"modify time decides", 1, 0, 0, 0, {"t", "t/equal", "t/new"}},
      {"change time with -touch", 1, 1, 0, 0, {"t", "t/old", "t/equal", "t/new"}},
      {"change time not with -touch -lock", 1, 1, 1, 0, {"t", "t/equal", "t/new"}},
      {"change time always (2)", 2, 0, 0, 0, {"t", "t/old", "t/equal", "t/new"}},
      {"change time beyond the difference", 2, 0, 0, 10000, {"t", "t/equal", "t/new"}},
      {"change time off (0)", 0, 1, 0, 0, {"t", "t/equal", "t/new"}},
  };
  opt.since = int32_t(since);
  opt.sinceAsGiven = int32_t(since);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    checkChangeTime = c.check;
    opt.touch = c.touch;
    opt.lock = c.lock;
    incrDiffTime = c.diff;
    EXPECT_EQ(Names(BackupPass({At("t")})), c.expected);
  }
}

TEST_F(Incremental, ObjectsOutsideThePreviousSelectionAreBackedUpWhole) {
  const time_t since = time(nullptr) - 5000;
  Touch(At("t/keep.c"), "k");
  Touch(At("t/was.o"), "w");
  SetTimes(At("t/keep.c"), since - 100);
  SetTimes(At("t/was.o"), since - 100);
  opt.since = int32_t(since);
  checkChangeTime = 0;
  SetList(&opt.oldSkip, {"*.o"});
  EXPECT_EQ(Names(BackupPass({At("t")})), (std::set<std::string>{"t", "t/was.o"}));
  EXPECT_EQ(g_ctf.selectionChanged, 1);

  // A tree the previous backup did not have: everything below it.
  SetList(&opt.oldSkip, {});
  SetList(&opt.oldTrees, {At("other")});
  g_ctf.selectionChanged = 0;
  EXPECT_EQ(Names(BackupPass({At("t")})), (std::set<std::string>{"t", "t/keep.c", "t/was.o"}));
  EXPECT_EQ(g_ctf.selectionChanged, 2);

  // The counting pass does not count them again.
  g_ctf.selectionChanged = 0;
  CountingPass({At("t")});
  EXPECT_EQ(g_ctf.selectionChanged, 0);
}

// ---- Hard links ---------------------------------------------------------------------------

class HardLinks : public TreeWalk {
 protected:
  // A file of `data` under three names in t/.
  void MakeGroup(const std::string& data) {
    Touch(At("t/a"), data);
    ASSERT_EQ(link(At("t/a").c_str(), At("t/b").c_str()), 0);
    ASSERT_EQ(link(At("t/a").c_str(), At("t/c").c_str()), 0);
    Touch(At("t/plain"), "p");
  }

  // Checks one group: the first name written carries the data and its end record, the
  // later ones attributes only, all under one id that no other object has.
  void ExpectGroup(const streamdec::Listing& l, const std::set<std::string>& names,
                   const std::string& data) {
    std::vector<const streamdec::Object*> group;
    std::multiset<uint32_t> others;
    for (const streamdec::Object& o : l.objects) {
      if (names.count(Rel(o.name)))
        group.push_back(&o);
      else
        others.insert(o.objId);
    }
    ASSERT_EQ(group.size(), names.size());
    EXPECT_EQ(group[0]->flags & 3u, 1u) << group[0]->name;
    EXPECT_EQ(group[0]->end, streamdec::ObjectEnd::kEnd);
    EXPECT_EQ(DataOf(records_, group[0]->objId), data);
    for (size_t i = 1; i < group.size(); ++i) {
      EXPECT_EQ(group[i]->flags & 3u, 2u) << group[i]->name;
      EXPECT_EQ(group[i]->dataRecords, 0u) << group[i]->name;
      EXPECT_EQ(group[i]->end, streamdec::ObjectEnd::kNone) << group[i]->name;
      EXPECT_EQ(group[i]->objId, group[0]->objId);
    }
    EXPECT_EQ(others.count(group[0]->objId), 0u) << "an id shared with another object";
  }
};

TEST_F(HardLinks, DataOnceUnderTheFirstNameWritten) {
  const std::string data = Bytes(3000, 1);
  MakeGroup(data);
  CountingPass({At("t")});
  ASSERT_EQ(catNext, 1);
  EXPECT_EQ(catArray[0].paths.count, 3);
  const streamdec::Listing l = BackupPass({At("t")});
  ExpectGroup(l, {"t/a", "t/b", "t/c"}, data);
  std::set<uint32_t> ids;
  for (const streamdec::Object& o : l.objects) ids.insert(o.objId);
  EXPECT_EQ(ids.size(), l.objects.size() - 2) << "one id per object, one per group";
  EXPECT_FALSE(Reported(81, 53));
}

TEST_F(HardLinks, DataIsKeptWhenTheLastNameSeenIsNotBackedUp) {
  const std::string data = Bytes(2000, 2);
  MakeGroup(data);
  CountingPass({At("t")});
  ASSERT_EQ(catNext, 1);
  const TwCatEntry& entry = catArray[0];
  const std::string last = entry.paths.strings[entry.paths.count - 1];
  std::set<std::string> rest;
  for (int i = 0; i < entry.paths.count - 1; ++i) rest.insert(Rel(entry.paths.strings[i]));

  SetList(&opt.exclude, {last});
  ExpectGroup(BackupPass({At("t")}), rest, data);

  // Deleted between the passes: the same.
  SetList(&opt.exclude, {});
  TwFreeCatalog();
  CountingPass({At("t")});
  ASSERT_EQ(unlink(catArray[0].paths.strings[catArray[0].paths.count - 1]), 0);
  std::set<std::string> left;
  for (int i = 0; i < catArray[0].paths.count - 1; ++i)
    left.insert(Rel(catArray[0].paths.strings[i]));
  ExpectGroup(BackupPass({At("t")}), left, data);
}

TEST_F(HardLinks, NameThatCannotBeOpenedLeavesTheDataToTheNext) {
  const std::string data = Bytes(1500, 3);
  MakeGroup(data);
  CountingPass({At("t")});
  daOs.openat = FailingOpen;
  failOpenLeaf = Rel(catArray[0].paths.strings[0]).substr(2);  // the first name seen
  const streamdec::Listing l = BackupPass({At("t")});
  EXPECT_TRUE(Reported(81, 77));
  std::set<std::string> written;
  for (int i = 1; i < 3; ++i) written.insert(Rel(catArray[0].paths.strings[i]));
  ExpectGroup(l, written, data);
}

TEST_F(HardLinks, NameNotSeenInTheCountingPassCarriesItsOwnData) {
  const std::string data = Bytes(100, 4);
  MakeGroup(data);
  CountingPass({At("t")});
  ASSERT_EQ(link(At("t/a").c_str(), At("t/late").c_str()), 0);
  const auto objects = ByName(BackupPass({At("t")}));
  EXPECT_TRUE(Reported(81, 53));
  ASSERT_TRUE(objects.count("t/late"));
  const streamdec::Object& late = objects.at("t/late");
  EXPECT_EQ(late.flags & 3u, 0u);
  EXPECT_EQ(late.end, streamdec::ObjectEnd::kEnd);
  EXPECT_EQ(DataOf(records_, late.objId), data);
  EXPECT_NE(late.objId, objects.at("t/a").objId);
}

TEST_F(HardLinks, WithoutHlinkEveryNameIsAWholeObject) {
  const std::string data = Bytes(700, 5);
  MakeGroup(data);
  opt.hlink = 0;
  const auto objects = ByName(BackupPass({At("t")}));
  std::set<uint32_t> ids;
  for (const char* name : {"t/a", "t/b", "t/c"}) {
    const streamdec::Object& o = objects.at(name);
    EXPECT_EQ(o.flags & 3u, 1u) << name;
    EXPECT_EQ(DataOf(records_, o.objId), data) << name;
    ids.insert(o.objId);
  }
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(HardLinks, CatalogueFindsGroupsByDeviceAndInode) {
  // Many groups: every name lands in its own group, whatever the order of arrival.
  for (int g = 0; g < 300; ++g) {
    const std::string a = At("t/g" + std::to_string(g) + "a");
    Touch(a, "x");
    ASSERT_EQ(link(a.c_str(), At("t/g" + std::to_string(g) + "b").c_str()), 0);
  }
  CountingPass({At("t")});
  ASSERT_EQ(catNext, 300);
  EXPECT_GE(catSize, catNext);
  for (int i = 0; i < catNext; ++i) {
    ASSERT_EQ(catArray[i].paths.count, 2);
    std::string a = catArray[i].paths.strings[0], b = catArray[i].paths.strings[1];
    a.pop_back();
    b.pop_back();
    EXPECT_EQ(a, b);
    struct stat st;
    ASSERT_EQ(lstat(catArray[i].paths.strings[0], &st), 0);
    EXPECT_EQ(catArray[i].inode, uint64_t(st.st_ino));
    EXPECT_EQ(catArray[i].device, uint64_t(st.st_dev));
  }
}

// ---- Data records ---------------------------------------------------------------------------

class DataRecords : public TreeWalk {};

TEST_F(DataRecords, SymbolicLinkCarriesItsTargetAndNulNeverCompressedOrEncoded) {
  opt.compress = 1;
  opt.encode = 1;
  BdaDcSetUp();
  ASSERT_TRUE(opt.compress && opt.encode);
  Touch(At("t/f"), Bytes(4000, 6));
  const std::string target = "a/target/that/is/long/enough/" + std::string(1100, 'z');
  ASSERT_EQ(symlink(target.c_str(), At("t/l").c_str()), 0);
  const auto objects = ByName(BackupPass({At("t")}));
  const streamdec::Object& l = objects.at("t/l");
  EXPECT_EQ(l.type, streamdec::kObjSymlink);
  EXPECT_EQ(l.linkTarget, target);
  EXPECT_EQ(l.compressedRecords, 0u);
  EXPECT_EQ(l.encodedRecords, 0u);
  ASSERT_EQ(l.dataRecords, 1u);
  EXPECT_EQ(DataOf(records_, l.objId), target + std::string(1, '\0'));
  for (const Rec& r : records_) {
    if (r.type() == 3 && Be32(r.bytes, 32) == l.objId) {
      EXPECT_EQ(r.size(), 88 + target.size() + 1);
    }
  }
  EXPECT_GT(objects.at("t/f").compressedRecords, 0u);
  EXPECT_GT(objects.at("t/f").encodedRecords, 0u);
}

TEST_F(DataRecords, CompressionStartsAbove1024Bytes) {
  opt.compress = 1;
  BdaDcSetUp();
  ASSERT_TRUE(opt.compress);
  const std::string at1024 = Bytes(1024, 7), at1025 = Bytes(1025, 8);
  Touch(At("t/f1024"), at1024);
  Touch(At("t/f1025"), at1025);
  const auto objects = ByName(BackupPass({At("t")}));
  const streamdec::Object& plain = objects.at("t/f1024");
  EXPECT_EQ(plain.compressedRecords, 0u);
  EXPECT_EQ(DataOf(records_, plain.objId), at1024);
  const streamdec::Object& packed = objects.at("t/f1025");
  EXPECT_GT(packed.compressedRecords, 0u);
  EXPECT_EQ(packed.compression, dcRec.compressionType);
  EXPECT_EQ(packed.end, streamdec::ObjectEnd::kEnd);
}

TEST_F(DataRecords, PlainDataIsReadInRecordsOfAtMostAMebibyteAndEncoded) {
  const std::string data = Bytes((1 << 20) + 5000, 9);
  Touch(At("t/f"), data);
  const auto objects = ByName(BackupPass({At("t")}, 2 << 20));
  const streamdec::Object& f = objects.at("t/f");
  EXPECT_EQ(f.dataRecords, 2u);
  EXPECT_EQ(DataOf(records_, f.objId), data);
  for (const Rec& r : records_) {
    if (r.type() == 3 && Be32(r.bytes, 32) == f.objId) {
      EXPECT_LE(r.size(), 1048576u);
    }
  }
  EXPECT_EQ(prof.objectsDone, 2);
  struct stat dir;
  ASSERT_EQ(stat(At("t").c_str(), &dir), 0);
  EXPECT_EQ(prof.kbWritten * 1024 + prof.writtenRemainder, int64_t(data.size()) + dir.st_size);

  opt.encode = 1;
  BdaDcSetUp();
  ASSERT_TRUE(opt.encode);
  const auto encoded = ByName(BackupPass({At("t")}, 2 << 20));
  const streamdec::Object& e = encoded.at("t/f");
  EXPECT_EQ(e.encodedRecords, 2u);
  EXPECT_EQ(e.coding, dcRec.encodingType);
  std::string back;
  for (const Rec& r : records_) {
    if (r.type() != 3 || Be32(r.bytes, 32) != e.objId) continue;
    std::string piece = r.bytes.substr(88);
    ASSERT_NE(DeDecode(piece.data(), uint32_t(piece.size())), 0);
    back += piece;
  }
  EXPECT_EQ(back, data);
}

// Data records of a file in stream order: each one's position is where the ones before
// it ended, and together they hold the file.
void ExpectWholeInOrder(const std::vector<Rec>& records, uint32_t objId, const std::string& data) {
  uint64_t next = 0;
  std::string joined;
  for (const Rec& r : records) {
    if (r.type() != 3 || r.subType() != 7 || Be32(r.bytes, 32) != objId) continue;
    const uint64_t position = Be32(r.bytes, 36) | (uint64_t(Be32(r.bytes, 40)) << 32);
    const uint32_t length = Be16(r.bytes, 44) | (uint32_t(Be16(r.bytes, 56)) << 16);
    EXPECT_EQ(position, next);
    EXPECT_EQ(r.size(), 88 + length);
    next += length;
    joined += r.bytes.substr(88, length);
  }
  EXPECT_EQ(joined.size(), data.size());
  EXPECT_TRUE(joined == data);
}

// Small blocks cut most records of small files: the rest of such a file is read at once and
// spread over the records that follow, each at its own position.
TEST_F(DataRecords, FilesCutByTheEndOfABlockKeepTheirDataAndPositions) {
  const size_t sizes[] = {1,    87,    88,    89,    4000,  8000,  8104,  8105,
                          9000, 16384, 30000, 65535, 65536, 65537, 70000, 200000};
  for (size_t i = 0; i < std::size(sizes); ++i)
    Touch(At("t/f" + std::to_string(i)), Bytes(sizes[i], unsigned(30 + i)));
  for (const int bufSize : {8192, 12288, 65536}) {
    SCOPED_TRACE(bufSize);
    const auto objects = ByName(BackupPass({At("t")}, bufSize));
    for (size_t i = 0; i < std::size(sizes); ++i) {
      const std::string name = "t/f" + std::to_string(i);
      ASSERT_TRUE(objects.count(name));
      SCOPED_TRACE(name);
      ExpectWholeInOrder(records_, objects.at(name).objId, Bytes(sizes[i], unsigned(30 + i)));
    }
    EXPECT_FALSE(Reported(81, 92) || Reported(81, 93));
  }
}

// Reads into several blocks at once, counted; with shortReads each takes at most 3,000 bytes.
int readvCalls = 0;
bool shortReads = false;
ssize_t CountedReadV(int fd, const struct iovec* pieces, int count) {
  ++readvCalls;
  if (!shortReads) return readv(fd, pieces, count);
  struct iovec first = pieces[0];
  first.iov_len = std::min<size_t>(first.iov_len, 3000);
  return readv(fd, &first, 1);
}

// A larger ring lets the rest of a file that the end of a block cuts be read into the
// blocks that follow with one call; short reads leave records that end inside a block.
TEST_F(DataRecords, FilesReadIntoTheBlocksThatFollowKeepTheirDataAndPositions) {
  const size_t sizes[] = {8105, 16384, 30000, 65537, 200000, 1000};
  for (size_t i = 0; i < std::size(sizes); ++i)
    Touch(At("t/f" + std::to_string(i)), Bytes(sizes[i], unsigned(50 + i)));
  for (const bool shortly : {false, true}) {
    SCOPED_TRACE(shortly ? "short reads" : "whole reads");
    readvCalls = 0;
    shortReads = shortly;
    daOs.readv = CountedReadV;
    const auto objects = ByName(BackupPass({At("t")}, 8192, 16));
    daOs = daOsDefault;
    EXPECT_GT(readvCalls, 0);
    for (size_t i = 0; i < std::size(sizes); ++i) {
      const std::string name = "t/f" + std::to_string(i);
      ASSERT_TRUE(objects.count(name));
      SCOPED_TRACE(name);
      ExpectWholeInOrder(records_, objects.at(name).objId, Bytes(sizes[i], unsigned(50 + i)));
    }
    EXPECT_FALSE(Reported(81, 92) || Reported(81, 93));
  }
}

TEST_F(DataRecords, FileThatShrankIsPaddedToItsSizeAndReported) {
  // Large blocks read it in one record; small ones cut the record and read the rest at once.
  for (const int bufSize : {65536, 8192}) {
    SCOPED_TRACE(bufSize);
    bmtest::reports.clear();
    Touch(At("t/f"), Bytes(10000, 10));
    opt.volume = root_.data();
    const char* const full = SysFullName(At("t/f").c_str());
    BdaObjStat obj = {};
    ASSERT_TRUE(bdaSwitch.StatObj(full, &obj));
    // Truncated after its open, before its first read.
    const std::string path = At("t/f");
    changeInode = obj.inode;
    changeBeforeRead = true;
    changeOnRead = [path] { ASSERT_EQ(truncate(path.c_str(), 4000), 0); };
    daOs.read = ChangingRead;
    daOs.readv = ChangingReadV;
    fakema::Options o;
    o.bufSize = bufSize;
    ASSERT_EQ(Open(o), 1);
    ASSERT_EQ(RmWriteStart(1, 0, 0, 2, 0, 1, 0, 0, 0, "n", "", "VOLBACKUP", "t"), 1);
    TwBackupObj(&obj);
    daOs = daOsDefault;
    EXPECT_FALSE(changeOnRead);
    ASSERT_EQ(RmWriteEnd(1, 0, 0, 0, 0), 1);
    ASSERT_EQ(BmFlush(), 1);
    const fakema::Result r = Close();
    EXPECT_TRUE(r.Clean()) << r.Dump();
    EXPECT_EQ(ReportsOf(81, 93).size(), 1u) << bmtest::AllReports();
    EXPECT_FALSE(Reported(81, 92));
    std::string bytes;
    for (const std::string& b : r.blocks) bytes += b;
    const streamdec::Listing l = streamdec::DecodeBytes(bytes);
    ASSERT_EQ(l.objects.size(), 1u);
    EXPECT_EQ(l.objects[0].size, 10000u);
    EXPECT_EQ(l.objects[0].dataBytes, 10000u);
    EXPECT_EQ(l.objects[0].end, streamdec::ObjectEnd::kEnd);
    ExpectWholeInOrder(bmtest::Records(r.blocks), l.objects[0].objId,
                       Bytes(10000, 10).substr(0, 4000) + std::string(6000, '\0'));
  }
}

// ---- Directory lists ------------------------------------------------------------------------

class DirLists : public TreeWalk {};

TEST_F(DirLists, NamesInDirectoryOrderWithoutBitmapWhileAllAreSelected) {
  for (int i = 0; i < 20; ++i) Touch(At("t/n" + std::to_string(i)), "x");
  opt.enhincr = 1;
  opt.enhincrFlags = CTF_FLAG_ON_VOLUME;
  const auto objects = ByName(BackupPass({At("t")}));
  const std::vector<DirList> lists = DirListsOf(records_, objects.at("t").objId);
  ASSERT_EQ(lists.size(), 1u);
  std::set<std::string> names(lists[0].names.begin(), lists[0].names.end());
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(lists[0].bits, 0u);
  EXPECT_TRUE(lists[0].bitmap.empty());
}

TEST_F(DirLists, BitmapMarksEntriesOutsideTheSelectionFromTheFirstOne) {
  for (int i = 0; i < 40; ++i) Touch(At("t/n" + std::to_string(i) + (i % 7 == 3 ? ".o" : "")), "x");
  Touch(At("t/sub/x"), "x");
  opt.enhincr = 1;
  opt.enhincrFlags = CTF_FLAG_ON_VOLUME;
  SetList(&opt.skip, {"*.o"});
  SetList(&opt.exclude, {At("t/n11")});
  const auto objects = ByName(BackupPass({At("t")}));
  const std::vector<DirList> lists = DirListsOf(records_, objects.at("t").objId);
  ASSERT_EQ(lists.size(), 1u);
  const DirList& list = lists[0];
  ASSERT_EQ(list.bits, list.names.size());
  ASSERT_EQ(list.bitmap.size(), (list.bits + 7) / 8);
  size_t namesBytes = 0;
  for (const std::string& n : list.names) namesBytes += n.size() + 1;
  EXPECT_EQ(list.recSize, 88 + namesBytes + list.bitmap.size());
  for (size_t i = 0; i < list.names.size(); ++i) {
    const std::string& n = list.names[i];
    const bool outside = n == "n11" || (n.size() > 2 && n.substr(n.size() - 2) == ".o");
    EXPECT_EQ(BitSet(list.bitmap, i), outside) << n;
  }
}

TEST_F(DirLists, BitmapOf65535BitsEndsARecord) {
  constexpr int kEntries = 70000;
  const std::string dir = At("big");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  for (int i = 0; i < kEntries; ++i) {
    char name[16];
    snprintf(name, sizeof name, "/%05d", i);
    const int fd = open((dir + name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  opt.enhincr = 1;
  opt.enhincrFlags = CTF_FLAG_ON_VOLUME;
  SetList(&opt.only, {"no-such-name"});  // every file lies outside: every bit is set
  const streamdec::Listing l = BackupPass({dir}, (1 << 20) + 8192);
  ASSERT_EQ(l.objects.size(), 1u);
  const std::vector<DirList> lists = DirListsOf(records_, l.objects[0].objId);
  ASSERT_GE(lists.size(), 2u);
  EXPECT_EQ(lists[0].bits, 65535u);
  size_t total = 0;
  for (const DirList& list : lists) {
    EXPECT_EQ(list.bits, list.names.size());
    EXPECT_EQ(
        list.recSize, 88 + [&] {
          size_t n = 0;
          for (const std::string& s : list.names) n += s.size() + 1;
          return n;
        }() + (list.bits + 7) / 8);
    for (size_t i = 0; i < list.bits; ++i) ASSERT_TRUE(BitSet(list.bitmap, i)) << i;
    total += list.names.size();
  }
  EXPECT_EQ(total, size_t(kEntries));
}

// ---- Other file systems -------------------------------------------------------------------

class Remote : public TreeWalk {
 protected:
  void SetUp() override {
    TreeWalk::SetUp();
    char pattern[] = "/dev/shm/vexa-tw-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    shm_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(shm_, ec);
    TreeWalk::TearDown();
  }
  std::string shm_;
};

TEST_F(Remote, DirectoryOnAnotherFileSystemIsAMountPointOnly) {
  Touch(shm_ + "/inside", "i");
  const streamdec::Listing l = BackupPass({shm_});
  EXPECT_TRUE(Reported(81, 60));
  ASSERT_EQ(l.objects.size(), 1u);
  EXPECT_EQ(l.objects[0].name, shm_);
  EXPECT_EQ(l.objects[0].flags & 0x10u, 0x10u);
  EXPECT_EQ(l.objects[0].end, streamdec::ObjectEnd::kEnd);
  EXPECT_EQ(l.objects[0].dirListRecords, 0u);

  bmtest::reports.clear();
  noRemoteWarnings = 1;
  EXPECT_EQ(BackupPass({shm_}).objects.size(), 1u);
  EXPECT_FALSE(Reported(81, 60));
}

TEST_F(Remote, FileOnAnotherFileSystemIsNotBackedUp) {
  Touch(shm_ + "/file", "f");
  EXPECT_TRUE(BackupPass({shm_ + "/file"}).objects.empty());
  EXPECT_TRUE(Reported(81, 54));
}

// ---- Objects that change under the walk ------------------------------------------------------

// Each case runs as a full backup (a regular file is opened by its stat and its status is
// the open descriptor's) and as an incremental one (stat, then an open whose descriptor
// gives the status written).
class Changes : public TreeWalk {
 protected:
  void Incremental(bool on) {
    opt.since = on ? int32_t(time(nullptr) - 3600) : 0;
    opt.sinceAsGiven = opt.since;
  }
};

TEST_F(Changes, ObjectChangedBetweenThePassesIsBackedUpAsItIsThen) {
  struct Case {
    const char* what;
    std::function<void()> change;
    uint32_t type;      // of t/x in the stream
    std::string data;   // t/x's data (a link: its target)
    bool uncatalogued;  // 81/53: a name the counting pass did not see
  };
  const std::string other = Bytes(6000, 21);
  const Case cases[] = {
      {"grown", [&] { Touch(At("t/x"), Bytes(5000, 22)); }, 2, Bytes(5000, 22), false},
      {"shrunk", [&] { Touch(At("t/x"), "short"); }, 2, "short", false},
      {"replaced by another file",
       [&] {
         Touch(At("t/new"), other);
         ASSERT_EQ(rename(At("t/new").c_str(), At("t/x").c_str()), 0);
       },
       2, other, false},
      {"replaced by a symbolic link",
       [&] {
         ASSERT_EQ(unlink(At("t/x").c_str()), 0);
         ASSERT_EQ(symlink("elsewhere", At("t/x").c_str()), 0);
       },
       6, "elsewhere", false},
      {"replaced by a directory",
       [&] {
         ASSERT_EQ(unlink(At("t/x").c_str()), 0);
         Touch(At("t/x/inner"), "i");
       },
       1, "", false},
      {"given a second name", [&] { ASSERT_EQ(link(At("t/x").c_str(), At("t/y").c_str()), 0); }, 2,
       Bytes(1000, 20), true},
      {"rewritten in place", [&] { Touch(At("t/x"), Bytes(1000, 26)); }, 2, Bytes(1000, 26), false},
      {"given another mode", [&] { ASSERT_EQ(chmod(At("t/x").c_str(), 0604), 0); }, 2,
       Bytes(1000, 20), false},
      {"given other times", [&] { SetTimes(At("t/x"), time(nullptr) - 120); }, 2, Bytes(1000, 20),
       false},
      {"replaced by a file of another directory",
       [&] { ASSERT_EQ(rename(At("t/d/m").c_str(), At("t/x").c_str()), 0); }, 2, other, false},
  };
  enum Mode { kFull, kIncremental };
  for (const Mode mode : {kFull, kIncremental}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (mode == kFull ? ", full" : ", incremental"));
      fs::remove_all(At("t"));
      Touch(At("t/x"), Bytes(1000, 20));
      ASSERT_EQ(chmod(At("t/x").c_str(), 0644), 0);
      SetTimes(At("t/x"), time(nullptr) - 60);  // any write moves it
      Touch(At("t/z"), "z");
      Touch(At("t/d/m"), other);
      Incremental(mode == kIncremental);
      bmtest::reports.clear();
      TwFreeCatalog();
      CountingPass({At("t")});
      c.change();
      const auto objects = ByName(BackupPass({At("t")}));
      ASSERT_TRUE(objects.count("t/x"));
      const streamdec::Object& x = objects.at("t/x");
      EXPECT_EQ(x.type, c.type);
      EXPECT_EQ(x.end, streamdec::ObjectEnd::kEnd);
      if (c.type == 2) {
        EXPECT_EQ(x.size, c.data.size());
        EXPECT_EQ(DataOf(records_, x.objId), c.data);
        struct stat now;
        ASSERT_EQ(lstat(At("t/x").c_str(), &now), 0);
        EXPECT_EQ(x.mode & 07777u, now.st_mode & 07777u);
        EXPECT_EQ(x.mtime, uint32_t(now.st_mtim.tv_sec));
        EXPECT_EQ(x.ctime, uint32_t(now.st_ctim.tv_sec));
      } else if (c.type == 6) {
        EXPECT_EQ(x.linkTarget, c.data);
      } else {
        EXPECT_TRUE(objects.count("t/x/inner"));
      }
      EXPECT_EQ(DataOf(records_, objects.at("t/z").objId), "z");
      if (objects.count("t/d/m")) {
        EXPECT_EQ(DataOf(records_, objects.at("t/d/m").objId), other);
      }
      EXPECT_FALSE(Reported(81, 92) || Reported(81, 93)) << "the size is the one read";
      EXPECT_EQ(Reported(81, 53), c.uncatalogued);
    }
  }
}

// A file swapped for another between its listing and its open: a full backup opens it by
// its stat; an incremental backup, which stats first, finds another file at the open. Both
// write what they opened, status and data alike; the incremental one says it changed.
std::string swapBefore;  // the next open of this name first moves t/new over it
std::string swapDir;
int SwappingOpen(int dirFd, const char* name, int flags, mode_t mode) {
  if (!swapBefore.empty() && swapBefore == name) {
    swapBefore.clear();
    rename((swapDir + "/new").c_str(), (swapDir + "/x").c_str());
  }
  return openat(dirFd, name, flags, mode);
}

TEST_F(Changes, FileSwappedBetweenItsListingAndItsOpen) {
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "incremental" : "full");
    fs::remove_all(At("t"));
    Touch(At("t/x"), Bytes(1000, 23));
    Touch(At("t/new"), Bytes(7000, 24));
    Incremental(incremental);
    bmtest::reports.clear();
    swapDir = At("t");
    swapBefore = "x";
    daOs.openat = SwappingOpen;
    const auto objects = ByName(BackupPass({At("t")}));
    daOs = daOsDefault;
    EXPECT_TRUE(swapBefore.empty()) << "x was never opened";
    ASSERT_TRUE(objects.count("t/x"));
    const streamdec::Object& x = objects.at("t/x");
    EXPECT_EQ(x.size, 7000u);
    EXPECT_EQ(DataOf(records_, x.objId), Bytes(7000, 24));
    EXPECT_EQ(x.end, streamdec::ObjectEnd::kEnd);
    EXPECT_FALSE(Reported(81, 77));
    EXPECT_EQ(Reported(81, 92), incremental) << bmtest::AllReports();
  }
}

// A file that changes between its open and the end of its read (at the n-th read): grown,
// the file as its open found it, whole; rewritten in place (same size, also with its
// modification time put back), what was read: each with a warning that it changed, which
// the status after the read shows. Shrunk: what was there and zeros up to its size, and
// the report that it shrank. Untouched: no report. Compressed or not.
TEST_F(Changes, FileThatChangesWhileReadIsReported) {
  const std::string data = Bytes(300000, 28);
  const std::string other = Bytes(300000, 29);
  enum Change { kNone, kGrows, kShrinks, kRewritten, kRewrittenTimeKept };
  struct Case {
    const char* what;
    Change change;
    int atRead;
    int reported;  // 81/92, 81/93 or 0
  };
  const Case cases[] = {
      {"untouched", kNone, 1, 0},
      {"grows", kGrows, 1, 92},
      {"shrinks", kShrinks, 1, 93},
      {"rewritten in place at the second read", kRewritten, 2, 92},
      {"rewritten in place, its modification time put back", kRewrittenTimeKept, 1, 92},
  };
  for (const bool compressed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (compressed ? ", compressed" : ""));
      if (compressed && !opt.compress) {
        opt.compress = 1;
        BdaDcSetUp();
        ASSERT_TRUE(opt.compress);
      }
      fs::remove_all(At("t"));
      Touch(At("t/f"), data);
      Touch(At("t/g"), "g");
      struct stat st;
      ASSERT_EQ(stat(At("t/f").c_str(), &st), 0);
      changeInode = st.st_ino;
      changeAtRead = c.atRead;
      changeReadsSeen = 0;
      const std::string path = At("t/f");
      changeBeforeRead = false;
      changeOnRead = [&c, &other, path] {
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        struct stat before;
        ASSERT_EQ(fstat(fd, &before), 0);
        switch (c.change) {
          case kNone:
            break;
          case kGrows:
            ASSERT_EQ(pwrite(fd, "more", 4, before.st_size), 4);
            break;
          case kShrinks:
            ASSERT_EQ(ftruncate(fd, 1000), 0);
            break;
          case kRewritten:
          case kRewrittenTimeKept:
            ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), ssize_t(other.size()));
            if (c.change == kRewrittenTimeKept) {
              const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
              ASSERT_EQ(futimens(fd, times), 0);
            }
            break;
        }
        close(fd);
      };
      daOs.read = ChangingRead;
      daOs.readv = ChangingReadV;
      bmtest::reports.clear();
      // Two blocks: the file is read in several reads.
      const auto objects = ByName(BackupPass({At("t")}, 65536, 2));
      daOs = daOsDefault;
      EXPECT_FALSE(changeOnRead) << "t/f was not read " << c.atRead << " times";
      const streamdec::Object& f = objects.at("t/f");
      EXPECT_EQ(f.size, data.size());
      EXPECT_EQ(f.end, streamdec::ObjectEnd::kEnd);
      EXPECT_EQ(ReportsOf(81, 92).size(), c.reported == 92 ? 1u : 0u) << bmtest::AllReports();
      EXPECT_EQ(ReportsOf(81, 93).size(), c.reported == 93 ? 1u : 0u) << bmtest::AllReports();
      for (const std::string& report : ReportsOf(81, c.reported)) {
        EXPECT_NE(report.find(path), std::string::npos) << report;
      }
      if (!compressed) {
        const std::string got = DataOf(records_, f.objId);
        if (c.change == kShrinks) {
          EXPECT_TRUE(PaddedCopyOf(got, data, 1000));
        } else if (c.change == kNone || c.change == kGrows) {
          EXPECT_TRUE(got == data);
        } else {
          EXPECT_EQ(got.size(), data.size());
        }
      }
      EXPECT_EQ(DataOf(records_, objects.at("t/g").objId), "g");
    }
  }
}

// Reading for the backup leaves a file's access and modification times as they were, to
// the nanosecond, whether or not the system lets opens keep the access time.
using bda_test::OpenRefusingNoAtime;
using bda_test::refuseNoAtime;

TEST_F(Changes, BackupLeavesTheTimesOfWhatItReads) {
  const struct timespec atime = {1000000000, 123456789};
  const struct timespec mtime = {1100000000, 987654321};  // a later mtime: reads move atime
  for (const bool incremental : {false, true}) {
    for (const bool refused : {false, true}) {
      SCOPED_TRACE(std::string(incremental ? "incremental" : "full") +
                   (refused ? ", O_NOATIME refused" : ""));
      fs::remove_all(At("t"));
      Touch(At("t/f"), Bytes(20000, 25));
      const struct timespec times[2] = {atime, mtime};
      ASSERT_EQ(utimensat(AT_FDCWD, At("t/f").c_str(), times, 0), 0);
      Incremental(incremental);
      opt.since = incremental ? 1000 : 0;
      refuseNoAtime = refused;
      daOs.openat = OpenRefusingNoAtime;
      const auto objects = ByName(BackupPass({At("t")}));
      daOs = daOsDefault;
      ASSERT_TRUE(objects.count("t/f"));
      EXPECT_EQ(DataOf(records_, objects.at("t/f").objId), Bytes(20000, 25));
      struct stat st;
      ASSERT_EQ(lstat(At("t/f").c_str(), &st), 0);
      EXPECT_EQ(st.st_atim.tv_sec, atime.tv_sec);
      EXPECT_EQ(st.st_atim.tv_nsec, atime.tv_nsec);
      EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);
    }
  }
}

// ---- Failures of one object ---------------------------------------------------------------

class ObjectFailures : public TreeWalk {};

TEST_F(ObjectFailures, UnreadableFileGetsAnErrorRecordAndTheWalkGoesOn) {
  Touch(At("t/a"), Bytes(3000, 11));
  Touch(At("t/bad"), Bytes(3000, 12));
  Touch(At("t/z"), Bytes(3000, 13));
  struct stat st;
  ASSERT_EQ(stat(At("t/bad").c_str(), &st), 0);
  failReadInode = st.st_ino;
  daOs.read = FailingRead;
  const auto objects = ByName(BackupPass({At("t")}));
  EXPECT_TRUE(Reported(81, 78));
  const streamdec::Object& bad = objects.at("t/bad");
  EXPECT_EQ(bad.end, streamdec::ObjectEnd::kError);
  EXPECT_EQ(bad.errorCode, uint32_t(EIO));
  EXPECT_EQ(bad.errorPath, At("t/bad"));
  EXPECT_EQ(DataOf(records_, objects.at("t/a").objId), Bytes(3000, 11));
  EXPECT_EQ(DataOf(records_, objects.at("t/z").objId), Bytes(3000, 13));
}

TEST_F(ObjectFailures, FileThatCannotBeOpenedIsLeftOutWithItsReport) {
  Touch(At("t/a"), "a");
  Touch(At("t/locked"), "l");
  daOs.openat = FailingOpen;
  failOpenLeaf = "locked";
  EXPECT_EQ(Names(BackupPass({At("t")})), (std::set<std::string>{"t", "t/a"}));
  EXPECT_TRUE(Reported(81, 77));
}

TEST_F(ObjectFailures, DirectoryThatCannotBeOpenedGetsAnErrorRecordAndIsNotDescended) {
  Touch(At("t/d/inner"), "i");
  Touch(At("t/e"), "e");
  daOs.openat = FailingOpen;
  failOpenLeaf = "d";
  const auto objects = ByName(BackupPass({At("t")}));
  ASSERT_TRUE(objects.count("t/d"));
  EXPECT_EQ(objects.at("t/d").end, streamdec::ObjectEnd::kError);
  EXPECT_EQ(objects.at("t/d").errorCode, uint32_t(EACCES));
  EXPECT_FALSE(objects.count("t/d/inner"));
  EXPECT_TRUE(objects.count("t/e"));
  EXPECT_EQ(bmtest::AllReports().find("[81:75]") != std::string::npos, true);
  size_t opens = 0;
  for (const std::string& r : bmtest::reports) opens += r.find("[81:75]") != std::string::npos;
  EXPECT_EQ(opens, 1u) << "reported once";
}

// ---- Directories and attributes that cannot be read ------------------------------------------

std::string Listed(const streamdec::Listing& l) { return streamdec::FormatListing(l); }

// Listing number `failListing` (from 1, counted per directory of inode `failListInode`)
// fails with `failListErrno` after `failListAfter` names; the n-th directory open of the
// leaf `failDirLeaf` (`failDirOpen`, from 1) fails with `failDirErrno`.
ino_t failListInode = 0;
int failListing = 0;
int failListAfter = 0;
int failListErrno = EIO;
std::string failDirLeaf;
int failDirOpen = 0;
int failDirErrno = EACCES;
int listingsSeen = 0;
int dirOpensSeen = 0;

struct dirent* FailingReaddir(DIR* dir) {
  static DIR* stream = nullptr;
  static bool ended = true;
  static int names = 0;
  struct stat st;
  if (failListInode == 0 || fstat(dirfd(dir), &st) != 0 || st.st_ino != failListInode)
    return readdir(dir);
  if (dir != stream || ended) {
    stream = dir;
    ended = false;
    names = 0;
    ++listingsSeen;
  }
  if ((failListing < 0 || listingsSeen == failListing) && names == failListAfter) {
    ended = true;
    errno = failListErrno;
    return nullptr;
  }
  struct dirent* const entry = readdir(dir);
  if (!entry) {
    ended = true;
  } else if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
    ++names;
  }
  return entry;
}

int FailingDirOpen(int dirFd, const char* name, int flags, mode_t mode) {
  if ((flags & O_DIRECTORY) && failDirLeaf == name && ++dirOpensSeen == failDirOpen) {
    errno = failDirErrno;
    return -1;
  }
  return openat(dirFd, name, flags, mode);
}

class DirectoryFaults : public TreeWalk {
 protected:
  void SetUp() override {
    TreeWalk::SetUp();
    failListInode = 0;
    failListing = failListAfter = listingsSeen = 0;
    failDirLeaf.clear();
    failDirOpen = dirOpensSeen = 0;
  }
};

// A directory the backup pass cannot open or list whole: reported at Major level with its
// path, an error record says so in the stream, and the walk goes on (the agent is not
// ended). The processor's open and listing write the directory's records; the walk's own
// open and listing reach what lies below it.
TEST_F(DirectoryFaults, DirectoryThatCannotBeOpenedOrListedIsReportedWithAnErrorRecord) {
  struct Case {
    const char* what;
    int listing;  // the listing of t/d that fails (0 none)
    int open;     // the open of t/d that fails (0 none)
    int sysErrno;
    bool recordsWhole;  // the directory's own records end well
    size_t below;       // files of t/d backed up
    int depthReports;   // 81/74 (too many open files)
  };
  const Case cases[] = {
      {"list of its records fails midway", 1, 0, EIO, false, 5, 0},
      {"walk's listing fails midway", 2, 0, EIO, true, 2, 0},
      {"open for its records fails", 0, 1, EACCES, false, 5, 0},
      {"walk's open fails", 0, 2, EACCES, true, 0, 0},
      {"walk's open finds no descriptor left", 0, 2, EMFILE, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(At("t"));
    Touch(At("t/a"), "a");
    for (int i = 1; i <= 5; ++i) Touch(At("t/d/f" + std::to_string(i)), "f");
    Touch(At("t/z"), "z");
    struct stat st;
    ASSERT_EQ(stat(At("t/d").c_str(), &st), 0);
    failListInode = st.st_ino;
    failListing = c.listing;
    failListAfter = 2;
    failListErrno = c.sysErrno;
    listingsSeen = 0;
    failDirLeaf = "d";
    failDirOpen = c.open;
    failDirErrno = c.sysErrno;
    dirOpensSeen = 0;
    daOs.readdir = FailingReaddir;
    daOs.openat = FailingDirOpen;
    bmtest::reports.clear();
    const streamdec::Listing l = BackupPass({At("t")});
    daOs = daOsDefault;
    const auto reports = ReportsOf(81, 75);
    ASSERT_EQ(reports.size(), 1u) << bmtest::AllReports();
    EXPECT_EQ(LevelOf(reports[0]), ERH_LEVEL_MAJOR) << reports[0];
    EXPECT_NE(reports[0].find(At("t/d")), std::string::npos) << reports[0];
    EXPECT_EQ(ReportsOf(81, 74).size(), size_t(c.depthReports));
    // The directory's records; when only the walk failed, the directory once more after
    // what lies below it, ending with an error record.
    std::vector<const streamdec::Object*> d;
    size_t below = 0;
    for (const streamdec::Object& o : l.objects) {
      if (o.name == At("t/d")) d.push_back(&o);
      if (o.name.rfind(At("t/d/"), 0) == 0) ++below;
    }
    ASSERT_EQ(d.size(), c.recordsWhole ? 2u : 1u) << Listed(l);
    EXPECT_TRUE(d[0]->hasAttr);
    EXPECT_EQ(d[0]->type, streamdec::kObjDirectory);
    if (c.recordsWhole) {
      EXPECT_EQ(d[0]->end, streamdec::ObjectEnd::kEnd);
      EXPECT_EQ(d[1]->type, streamdec::kObjDirectory);
      EXPECT_EQ(d[1]->end, streamdec::ObjectEnd::kError);
      EXPECT_EQ(d[1]->errorCode, uint32_t(c.sysErrno));
      EXPECT_NE(d[1]->objId, d[0]->objId);
    } else {
      EXPECT_EQ(d[0]->end, streamdec::ObjectEnd::kError);
      EXPECT_EQ(d[0]->errorCode, uint32_t(c.sysErrno));
      EXPECT_EQ(d[0]->errorPath, At("t/d"));
    }
    EXPECT_EQ(below, c.below) << Listed(l);
    const std::set<std::string> names = Names(l);
    EXPECT_TRUE(names.count("t/a") && names.count("t/z")) << "the walk went on";
  }
}

// The status of the entry `failStatName` fails (EIO) at its `failStatAt`-th stat (from 1).
std::string failStatName;
int failStatAt = 0;
int statsSeen = 0;
int FailingEntryFstatat(int dirFd, const char* name, struct stat* st, int flags) {
  if (!failStatName.empty() && failStatName == name && ++statsSeen == failStatAt) {
    errno = EIO;
    return -1;
  }
  return fstatat(dirFd, name, st, flags);
}

// A failure the counting pass meets and the backup pass does not (a listing, an open of a
// directory, the status of an entry), or that both meet: reported once, at the level the
// backup pass gives it although the pass runs at a raised level; the totals count every
// object the backup pass took; the hard-link catalogue is not blamed, and the two names
// of a file stay one group.
TEST_F(DirectoryFaults, CountingPassFailureIsReportedOnceAndTheBackupPassMakesUpForIt) {
  struct Case {
    const char* what;
    int listing;  // the listing of t/d that fails (counting 1, backup 2 and 3; -1 all)
    int open;     // the open of t/d that fails (counting 1)
    int stat;     // the stat of t/d/x that fails (counting 1)
    int number;   // the message reported once
    int level;
    bool inBackup;  // the backup pass took what lies below t/d
  };
  const Case cases[] = {
      {"the counting pass's listing fails midway", 1, 0, 0, 75, ERH_LEVEL_MAJOR, true},
      {"every listing fails midway", -1, 0, 0, 75, ERH_LEVEL_MAJOR, false},
      {"the counting pass's open fails", 0, 1, 0, 75, ERH_LEVEL_MAJOR, true},
      {"the counting pass's status of a file fails", 0, 0, 1, 76, ERH_LEVEL_MINOR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(At("t"));
    Touch(At("t/d/f"), "f");
    Touch(At("t/d/x"), "linked data");
    Touch(At("t/d/z"), "z");
    fs::create_directories(At("t/e"));
    ASSERT_EQ(link(At("t/d/x").c_str(), At("t/e/y").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(At("t/d").c_str(), &st), 0);
    failListInode = st.st_ino;
    failListing = c.listing;
    failListAfter = 1;
    failListErrno = EIO;
    listingsSeen = 0;
    failDirLeaf = "d";
    failDirOpen = c.open;
    failDirErrno = EACCES;
    dirOpensSeen = 0;
    failStatName = c.stat ? "x" : "";
    failStatAt = c.stat;
    statsSeen = 0;
    daOs.readdir = FailingReaddir;
    daOs.openat = FailingDirOpen;
    daOs.fstatat = FailingEntryFstatat;
    bmtest::reports.clear();
    TwFreeCatalog();
    prof = BdaProfile{};
    prof.lastStatusTime = int32_t(time(nullptr));
    // As the agent runs it: the counting pass at a raised report level.
    opt.reportLevel = 0;
    ErhSetReportLevel(3);
    CountingPass({At("t")});
    ErhSetReportLevel(0);
    const streamdec::Listing l = BackupPass({At("t")});
    daOs = daOsDefault;
    const auto reports = ReportsOf(81, c.number);
    ASSERT_EQ(reports.size(), 1u) << bmtest::AllReports();
    EXPECT_EQ(LevelOf(reports[0]), c.level) << reports[0];
    EXPECT_NE(reports[0].find(At(c.stat ? "t/d/x" : "t/d")), std::string::npos) << reports[0];
    EXPECT_FALSE(Reported(81, 53)) << bmtest::AllReports();
    std::set<std::string> written;
    for (const streamdec::Object& o : l.objects) written.insert(o.name);
    EXPECT_EQ(prof.objectsCounted, int(written.size())) << Listed(l);
    const auto objects = ByName(l);
    ASSERT_TRUE(objects.count("t/e/y")) << Listed(l);
    if (c.inBackup) {
      ASSERT_TRUE(objects.count("t/d/x")) << Listed(l);
      const streamdec::Object& x = objects.at("t/d/x");
      const streamdec::Object& y = objects.at("t/e/y");
      EXPECT_EQ(x.objId, y.objId) << "one group";
      EXPECT_EQ((x.flags & 3u) + (y.flags & 3u), 3u) << "one name carries the data";
      const streamdec::Object& carrier = (x.flags & 3u) == 1u ? x : y;
      EXPECT_EQ(DataOf(records_, carrier.objId), "linked data");
    }
  }
  failStatName.clear();
}

// The ACL and attribute names of an object, or the value of one attribute, that cannot be
// read: reported once for that object (naming the attribute apart from it), its data backed
// up all the same; a carrier whose status cannot be read is reported as that.
ino_t failAttrInode = 0;         // flistxattr of this object fails
const char* failAttrLeaf = "";   // llistxattr of a path ending in "/<leaf>" fails
const char* failValueName = "";  // lgetxattr of this attribute of ".../f" fails: its size, or
bool failValueSize = false;      // its value (the size query when set)
ssize_t FailingFlistxattr(int fd, char* names, size_t size) {
  struct stat st;
  if (failAttrInode && fstat(fd, &st) == 0 && st.st_ino == failAttrInode) {
    errno = EIO;
    return -1;
  }
  return flistxattr(fd, names, size);
}
bool EndsWithLeaf(const char* path, const char* leaf) {
  const std::string p(path), tail = std::string("/") + leaf;
  return *leaf != '\0' && p.size() >= tail.size() &&
         p.compare(p.size() - tail.size(), tail.size(), tail) == 0;
}
int statFailsAfter = 0;  // the status of ".../d" fails once its names were listed this often
int dListings = 0;
ssize_t FailingLlistxattr(const char* path, char* names, size_t size) {
  if (EndsWithLeaf(path, failAttrLeaf)) {
    errno = EIO;
    return -1;
  }
  if (EndsWithLeaf(path, "d")) ++dListings;
  return llistxattr(path, names, size);
}
int FailingFstatat(int dirFd, const char* name, struct stat* st, int flags) {
  if (statFailsAfter > 0 && dListings >= statFailsAfter &&
      (strcmp(name, "d") == 0 || EndsWithLeaf(name, "d"))) {
    errno = EIO;
    return -1;
  }
  return fstatat(dirFd, name, st, flags);
}
ssize_t FailingLgetxattr(const char* path, const char* name, void* value, size_t size) {
  if (strcmp(failValueName, name) == 0 && (size == 0) == failValueSize && EndsWithLeaf(path, "f")) {
    errno = EIO;
    return -1;
  }
  return lgetxattr(path, name, value, size);
}

class AttributeFaults : public TreeWalk {
 protected:
  void SetUp() override {
    TreeWalk::SetUp();
    failAttrInode = 0;
    failAttrLeaf = "";
    failValueName = "";
    statFailsAfter = 0;
    // The Linux layer's attribute operations, as on the volume holding the tree.
    if (LnxCheckVol(MountPointOf(root_).c_str()) != 1 || !XattrUfs)
      GTEST_SKIP() << "the file system of the tests keeps no extended attributes";
    doProcessXAttr = 1;
  }
  void TearDown() override {
    doProcessXAttr = 0;
    TreeWalk::TearDown();
  }
};

TEST_F(AttributeFaults, AttributesThatCannotBeReadAreReportedForTheirObject) {
  struct Case {
    const char* what;
    std::function<void()> arm;
    const char* named;                // below t: the object the report names
    const char* attribute = nullptr;  // the attribute the report names after the error
    int number = 1301;                // the report of set 81: what could not be read
  };
  struct stat f;
  const Case cases[] = {
      {"names of an open file", [&] { failAttrInode = f.st_ino; }, "f"},
      {"names of a directory", [&] { failAttrLeaf = "d"; }, "d"},
      {"size of one attribute", [&] { failValueName = "user.one", failValueSize = true; }, "f",
       "(extended attribute user.one)"},
      {"value of one attribute", [&] { failValueName = "user.one", failValueSize = false; }, "f",
       "(extended attribute user.one)"},
      {"status of the directory carrying attributes", [&] { statFailsAfter = 2; }, "d", nullptr,
       76},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(At("t"));
    Touch(At("t/f"), Bytes(5000, 30));
    Touch(At("t/d/g"), "g");
    Touch(At("t/z"), "z");
    for (const char* leaf : {"t/f", "t/d"}) {
      ASSERT_EQ(setxattr(At(leaf).c_str(), "user.one", "1", 1, 0), 0);
      ASSERT_EQ(setxattr(At(leaf).c_str(), "user.two", "22", 2, 0), 0);
    }
    ASSERT_EQ(stat(At("t/f").c_str(), &f), 0);
    failAttrInode = 0;
    failAttrLeaf = "";
    failValueName = "";
    statFailsAfter = 0;
    dListings = 0;
    c.arm();
    daOs.flistxattr = FailingFlistxattr;
    daOs.llistxattr = FailingLlistxattr;
    daOs.lgetxattr = FailingLgetxattr;
    daOs.fstatat = FailingFstatat;
    bmtest::reports.clear();
    const auto objects = ByName(BackupPass({At("t")}));
    daOs = daOsDefault;
    const auto reports = ReportsOf(81, c.number);
    ASSERT_EQ(reports.size(), 1u) << bmtest::AllReports();
    if (c.number != 1301) {
      EXPECT_TRUE(ReportsOf(81, 1301).empty()) << bmtest::AllReports();
    }
    const std::string object = At(std::string("t/") + c.named);
    EXPECT_NE(reports[0].find(object), std::string::npos) << reports[0];
    EXPECT_EQ(reports[0].find(object + "/"), std::string::npos) << reports[0];
    if (c.attribute) {
      EXPECT_NE(reports[0].find(c.attribute), std::string::npos) << reports[0];
    }
    EXPECT_EQ(LevelOf(reports[0]), ERH_LEVEL_MINOR) << reports[0];
    ASSERT_TRUE(objects.count("t/f"));
    EXPECT_EQ(DataOf(records_, objects.at("t/f").objId), Bytes(5000, 30));
    EXPECT_EQ(objects.at("t/f").end, streamdec::ObjectEnd::kEnd);
    EXPECT_EQ(objects.at("t/d").end, streamdec::ObjectEnd::kEnd);
    EXPECT_TRUE(objects.count("t/d/g") && objects.count("t/z")) << "the walk went on";
  }
}

// Directories nested below `parent` under 200-character names until their paths pass
// `until` (PATH_MAX and a little more), each with a file "f"; made and removed through
// descriptors, since their full paths are too long for the path calls.
class DeepTree {
 public:
  explicit DeepTree(const std::string& parent, size_t until = PATH_MAX + 400) {
    int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    size_t length = parent.size();
    for (int depth = 0; fd >= 0 && length <= until; ++depth) {
      const std::string name(200, char('a' + depth % 26));
      if (mkdirat(fd, name.c_str(), 0700) != 0) break;
      const int file = openat(fd, "f", O_CREAT | O_WRONLY, 0600);
      if (file >= 0) close(file);
      const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      close(fd);
      fd = next;
      length += 1 + name.size();
      ++levels_;
    }
    if (fd >= 0) close(fd);
    top_ = parent;
  }
  ~DeepTree() { Remove(AT_FDCWD, top_.c_str()); }
  int levels() const { return levels_; }

 private:
  static void Remove(int dirFd, const char* name) {
    const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return;
    std::vector<std::string> entries;
    if (DIR* d = fdopendir(dup(fd))) {
      while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
          entries.push_back(e->d_name);
      }
      closedir(d);
    }
    for (const std::string& e : entries) {
      if (unlinkat(fd, e.c_str(), 0) != 0) {
        Remove(fd, e.c_str());
        unlinkat(fd, e.c_str(), AT_REMOVEDIR);
      }
    }
    close(fd);
  }

  std::string top_;
  int levels_ = 0;
};

// Paths longer than the system takes in one call are walked through the directories'
// descriptors: every object is backed up under its whole name.
TEST_F(ObjectFailures, PathsBeyondTheSystemLimitAreBackedUpWhole) {
  Touch(At("t/z"), "z");
  const DeepTree deep(At("t"));
  ASSERT_GT(deep.levels(), 20);
  const streamdec::Listing l = BackupPass({At("t")});
  EXPECT_FALSE(Reported(81, 95)) << bmtest::AllReports();
  EXPECT_TRUE(bmtest::reports.empty()) << bmtest::AllReports();
  size_t longest = 0;
  for (const streamdec::Object& o : l.objects) {
    longest = std::max(longest, o.name.size());
    EXPECT_EQ(o.end, streamdec::ObjectEnd::kEnd) << o.name.size();
  }
  EXPECT_GT(longest, size_t(PATH_MAX + 200));
  // t, t/z, and at every level a directory and its file "f".
  EXPECT_EQ(l.objects.size(), size_t(2 + 2 * deep.levels()));
  EXPECT_TRUE(Names(l).count("t/z"));
}

// The attributes of an object beyond the system's path limit are reached through its
// directory's descriptor and backed up with it.
TEST_F(AttributeFaults, AttributesOfObjectsBeyondThePathLimitAreBackedUp) {
  fs::create_directories(At("t"));
  const DeepTree deep(At("t"));
  ASSERT_GT(deep.levels(), 20);
  // The deepest file (in the directory above the innermost one), reached one directory at
  // a time.
  int fd = open(At("t").c_str(), O_RDONLY | O_DIRECTORY);
  std::string deepest = At("t");
  for (int level = 0; level < deep.levels() - 1 && fd >= 0; ++level) {
    const std::string name(200, char('a' + level % 26));
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    deepest += "/" + name;
  }
  ASSERT_GE(fd, 0);
  const int file = openat(fd, "f", O_RDWR);
  close(fd);
  ASSERT_GE(file, 0);
  ASSERT_EQ(fsetxattr(file, "user.deep", "value", 5, 0), 0);
  close(file);
  deepest += "/f";
  ASSERT_GT(deepest.size(), size_t(PATH_MAX));
  const streamdec::Listing l = BackupPass({At("t")});
  EXPECT_TRUE(bmtest::reports.empty()) << bmtest::AllReports();
  const streamdec::Object* found = nullptr;
  for (const streamdec::Object& o : l.objects)
    if (o.name == deepest) found = &o;
  ASSERT_TRUE(found);
  EXPECT_EQ(found->flags & streamdec::kFlagHasXattr, streamdec::kFlagHasXattr);
  EXPECT_EQ(found->xattrs, 1u);
  EXPECT_EQ(found->end, streamdec::ObjectEnd::kEnd);
}

// A name longer than a record of the stream's blocks can carry is reported with its path
// shortened, and neither it nor what lies below it is backed up; the walk goes on.
TEST_F(ObjectFailures, NamesBeyondWhatTheBlocksCarryAreReportedWithTheirShortenedPath) {
  Touch(At("t/z"), "z");
  const DeepTree deep(At("t"), 9000);
  const streamdec::Listing l = BackupPass({At("t")}, 8192, 4);
  const auto reports = ReportsOf(81, 95);
  ASSERT_EQ(reports.size(), 1u) << bmtest::AllReports();
  EXPECT_NE(reports[0].find(At("t/")), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("..."), std::string::npos) << reports[0];
  EXPECT_LT(reports[0].size(), 2000u);
  size_t longest = 0;
  for (const streamdec::Object& o : l.objects) longest = std::max(longest, o.name.size());
  EXPECT_GT(longest, size_t(7700));
  EXPECT_LE(longest, size_t(8192 - 64 - 148 - 1));
  EXPECT_TRUE(Names(l).count("t/z"));
}

// Times before 1970 or after 2106 are written as the nearest ones a record holds, and the
// object is reported once.
TEST_F(ObjectFailures, TimesOutsideWhatTheRecordsHoldAreClampedAndReportedOnce) {
  Touch(At("t/old"), "o");
  Touch(At("t/future"), "f");
  Touch(At("t/now"), "n");
  ASSERT_EQ(mkdir(At("t/dir1960").c_str(), 0755), 0);
  const time_t y1960 = -315619200, y2110 = 4417977600;
  for (const auto& [leaf, when] : std::vector<std::pair<std::string, time_t>>{
           {"t/old", y1960}, {"t/future", y2110}, {"t/dir1960", y1960}}) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, At(leaf).c_str(), times, 0), 0) << leaf;
  }
  // 81/76 with the times as its detail.
  const auto clamped = [] {
    std::vector<std::string> out;
    for (const std::string& r : ReportsOf(81, 76))
      if (r.find("1970 to 2106") != std::string::npos) out.push_back(r);
    return out;
  };
  CountingPass({At("t")});
  EXPECT_TRUE(clamped().empty());
  const auto objects = ByName(BackupPass({At("t")}));
  EXPECT_EQ(objects.at("t/old").mtime, 0u);
  EXPECT_EQ(objects.at("t/old").atime, 0u);
  EXPECT_EQ(objects.at("t/dir1960").mtime, 0u);
  EXPECT_EQ(objects.at("t/future").mtime, UINT32_MAX);
  EXPECT_EQ(objects.at("t/future").atime, UINT32_MAX);
  EXPECT_GT(objects.at("t/now").mtime, 1600000000u);
  const auto reports = clamped();
  ASSERT_EQ(reports.size(), 3u) << bmtest::AllReports();
  EXPECT_EQ(ReportsOf(81, 76).size(), 3u) << bmtest::AllReports();
  for (const char* leaf : {"t/old", "t/future", "t/dir1960"}) {
    size_t naming = 0;
    for (const std::string& r : reports) naming += r.find(At(leaf)) != std::string::npos;
    EXPECT_EQ(naming, 1u) << leaf;
  }
  for (const std::string& r : reports) EXPECT_EQ(LevelOf(r), ERH_LEVEL_WARNING) << r;
  // What the backup read keeps its times.
  struct stat st;
  ASSERT_EQ(stat(At("t/old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, y1960);
}

// ---- The stream fails -----------------------------------------------------------------------

using StreamFailureDeathTest = TreeWalk;

TEST_F(StreamFailureDeathTest, RecordThatCannotBeWrittenEndsTheAgentWith4) {
  Touch(At("f"), "data");
  const char* const full = SysFullName(At("f").c_str());
  BdaObjStat obj = {};
  ASSERT_TRUE(bdaSwitch.StatObj(full, &obj));
  // No data path is open: no room can be had.
  EXPECT_EXIT(TwBackupObj(&obj), ::testing::ExitedWithCode(4), "");
  BdaExit = [](int code) { _exit(40 + code); };
  EXPECT_EXIT(TwBackupObj(&obj), ::testing::ExitedWithCode(44), "");
}

// ---- Counting pass and the controller ---------------------------------------------------

class Counting : public TreeWalk {};

TEST_F(Counting, CountsByTypeAndSizesAndListsInPreview) {
  Touch(At("t/f1"), std::string(1000, 'a'));
  Touch(At("t/f2"), std::string(1000, 'b'));
  ASSERT_EQ(symlink("f1", At("t/l").c_str()), 0);
  ASSERT_EQ(mkfifo(At("t/p").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(At("t/d").c_str(), 0700), 0);
  opt.preview = 1;
  opt.log = 1;
  CountingPass({At("t")});
  EXPECT_EQ(prof.objectsCounted, 6);
  EXPECT_EQ(prof.files, 2);
  EXPECT_EQ(prof.directories, 2);
  EXPECT_EQ(prof.symbolicLinks, 1);
  EXPECT_EQ(prof.pipes, 1);
  struct stat t, d;
  ASSERT_EQ(stat(At("t").c_str(), &t), 0);
  ASSERT_EQ(stat(At("t/d").c_str(), &d), 0);
  EXPECT_EQ(prof.kbTotal * 1024 + prof.totalRemainder, 2000 + 2 + t.st_size + d.st_size);
  size_t lines = 0;
  for (const std::string& r : bmtest::reports) lines += r.find("[81:51]") != std::string::npos;
  EXPECT_EQ(lines, 6u);
  EXPECT_EQ(catNext, 0);
}

TEST_F(Counting, StopDuringTheCountingPassIsKeptForTheBackupPass) {
  for (int i = 0; i < 600; ++i) Touch(At("t/f" + std::to_string(i)));
  ConnectController();
  ASSERT_TRUE(peerwire::SendMessage(controllerPeer_, {"6"}));
  CountingPass({At("t")});
  EXPECT_EQ(prof.objectsCounted, 601);
  // The stop is still there for the data path to meet.
  ASSERT_EQ(IpcWaitForIpcEventOnHandle(controller_, 0), controller_);
  char buffer[64] = {};
  ASSERT_GT(IpcReceiveData(controller_, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "6");
}

using CountingDeathTest = Counting;

TEST_F(CountingDeathTest, AbortDuringTheCountingPassEndsTheAgentWith1) {
  for (int i = 0; i < 600; ++i) Touch(At("t/f" + std::to_string(i)));
  ConnectController();
  ASSERT_TRUE(peerwire::SendMessage(controllerPeer_, {"1"}));
  EXPECT_EXIT(CountingPass({At("t")}), ::testing::ExitedWithCode(1), "");
}

// ---- Enhanced incremental ---------------------------------------------------------------------

class Repository : public TreeWalk {};

TEST_F(Repository, IncrementalFindsChangesThatTimesDoNotShow) {
  const time_t now = time(nullptr);
  const time_t old = now - 10000;
  Touch(At("t/same"), "s");
  Touch(At("t/mode"), "m");
  SetTimes(At("t/same"), old);
  SetTimes(At("t/mode"), old);
  opt.enhincr = 1;
  opt.enhincrFlags = CTF_FLAG_ON_VOLUME;
  checkChangeTime = 0;

  // Full backup: the repository learns the directory.
  opt.startTime = int32_t(now - 5000);
  EXPECT_EQ(Names(BackupPass({At("t")})), (std::set<std::string>{"t", "t/same", "t/mode"}));

  // Incremental: a changed mode and a file moved in with an old time are found.
  ASSERT_EQ(chmod(At("t/mode").c_str(), 0600), 0);
  Touch(At("t/moved"), "v");
  SetTimes(At("t/moved"), old);
  opt.since = int32_t(now - 5000);
  opt.sinceAsGiven = opt.since;
  opt.startTime = int32_t(now - 100);
  EXPECT_EQ(Names(BackupPass({At("t")})), (std::set<std::string>{"t", "t/mode", "t/moved"}));
  EXPECT_EQ(CtfEndStatus() & 4, 4) << "the repository stayed usable";
}

// The status of the object `laterInode` shows its change time `laterBy` seconds later (as
// a change made that much later than the backup before would).
ino_t laterInode = 0;
int laterBy = 0;
int LaterChangeFstatat(int dirFd, const char* name, struct stat* st, int flags) {
  const int rc = fstatat(dirFd, name, st, flags);
  if (rc == 0 && st->st_ino == laterInode) st->st_ctim.tv_sec += laterBy;
  return rc;
}

// A content change whose modification time was put back moves only the change time: the
// repository finds it where the change time counts (KZ2CHECKCHANGETIME 2, here beyond the
// plain rule's difference, or -touch), not in the default mode.
TEST_F(Repository, ContentChangeWithItsModificationTimePutBackIsFoundWhereTheChangeTimeCounts) {
  struct Case {
    const char* what;
    int check, touch, diff;
    bool found;
  };
  const Case cases[] = {
      {"default", 1, 0, 0, false},
      {"change time counts (2)", 2, 0, 100000, true},
      {"-touch", 0, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CtfExit();
    fs::remove_all(At("t"));
    fs::remove_all(At(".enhincrdb"));  // each case starts without a repository
    const time_t now = time(nullptr);
    const time_t old = now - 10000;
    // Written out first: a block the file system allocates later would change the
    // allocated size (and the sparse flag) between the backups.
    const auto written = [this](const std::string& rel, const std::string& data) {
      Touch(At(rel), data);
      const int fd = open(At(rel).c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fsync(fd), 0);
      close(fd);
    };
    written("t/f", "before");
    written("t/g", "g");
    SetTimes(At("t/f"), old);
    SetTimes(At("t/g"), old);
    opt.enhincr = 1;
    opt.enhincrFlags = CTF_FLAG_ON_VOLUME;
    checkChangeTime = c.check;
    incrDiffTime = c.diff;
    opt.touch = c.touch;
    opt.since = 0;
    opt.sinceAsGiven = 0;
    opt.startTime = int32_t(now - 5000);
    EXPECT_EQ(Names(BackupPass({At("t")})), (std::set<std::string>{"t", "t/f", "t/g"}));
    written("t/f", "after!");  // same size, then its old time again
    SetTimes(At("t/f"), old);
    struct stat st;
    ASSERT_EQ(stat(At("t/f").c_str(), &st), 0);
    laterInode = st.st_ino;
    laterBy = 2;
    daOs.fstatat = LaterChangeFstatat;
    opt.since = int32_t(now - 5000);
    opt.sinceAsGiven = opt.since;
    opt.startTime = int32_t(now - 100);
    const std::set<std::string> names = Names(BackupPass({At("t")}));
    daOs = daOsDefault;
    EXPECT_EQ(names.count("t/f") == 1, c.found);
    EXPECT_EQ(names.count("t/g"), 0u);
  }
  opt.touch = 0;
}

// ---- ACLs and extended attributes -----------------------------------------------------------

// Little-endian words of a system record's body (the writer's byte order).
uint32_t Le32At(const std::string& s, size_t at) {
  const auto b = [&](size_t i) { return uint32_t(uint8_t(s[at + i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

void PutLe(std::string* s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s->push_back(char((v >> (8 * i)) & 0xFF));
}

// A kernel ACL value: version 2, then {tag, perm, id} per entry.
std::string AclValue(const std::vector<std::array<uint32_t, 3>>& entries) {
  std::string v;
  PutLe(&v, 2, 4);
  for (const auto& e : entries) {
    PutLe(&v, e[0], 2);
    PutLe(&v, e[1], 2);
    PutLe(&v, e[2], 4);
  }
  return v;
}

// The stream's 12-byte entries: type, id, perm, padding.
std::string StreamEntries(const std::vector<std::array<uint32_t, 3>>& entries) {
  std::string s;
  for (const auto& e : entries) {
    PutLe(&s, e[0], 4);
    PutLe(&s, e[1], 4);
    PutLe(&s, e[2], 2);
    PutLe(&s, 0, 2);
  }
  return s;
}

constexpr uint32_t kNoId = 0xFFFFFFFFu;

// Backups of a volume whose mount table says ext4: the volume check installs the Linux
// attribute operations. Skipped where the test directory keeps no user attributes or ACLs.
class Attributes : public TreeWalk {
 protected:
  void SetUp() override {
    TreeWalk::SetUp();
    const std::string probe = At("probe");
    Touch(probe);
    const std::string acl =
        AclValue({{1, 6, kNoId}, {2, 4, 4242}, {4, 4, kNoId}, {0x10, 4, kNoId}, {0x20, 0, kNoId}});
    const bool keeps =
        setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0 &&
        setxattr(probe.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    unlink(probe.c_str());
    if (!keeps) GTEST_SKIP() << "no user attributes or ACLs here, errno " << errno;
    const std::string table = tableDir_ / "mountinfo";
    vexa_test::WriteFile(table, "36 1 8:1 / " + root_ + " rw,relatime - ext4 /dev/sda1 rw\n");
    tablePath_ = table;
    mntTablePath = tablePath_.c_str();
    ASSERT_EQ(bdaSwitch.CheckVol(root_.c_str()), 1) << bmtest::AllReports();
    EXPECT_EQ(XattrUfs, 1);
    doProcessXAttr = 1;
  }
  void TearDown() override {
    mntTablePath = "/proc/self/mountinfo";
    doProcessXAttr = 0;
    XattrUfs = 0;
    TreeWalk::TearDown();
  }

  static void SetXattr(const std::string& path, const char* name, const std::string& value) {
    ASSERT_EQ(setxattr(path.c_str(), name, value.data(), value.size(), 0), 0)
        << path << " " << name;
  }

  // The system records of sub type `subType` among an object's records, in stream order.
  std::vector<Rec> SysOf(const streamdec::Object& o, uint32_t subType) const {
    std::vector<Rec> out;
    for (const streamdec::Record& k : o.records) {
      if (k.type != 2 || k.subType != subType) continue;
      for (const Rec& r : records_) {
        if (r.block == k.block && r.offset == k.offset) out.push_back(r);
      }
    }
    return out;
  }

  vexa_test::TempDir tableDir_;
  std::string tablePath_;
};

TEST_F(Attributes, FileCarriesItsAclAndUserAttributes) {
  Touch(At("t/f"), "data of f");
  Touch(At("t/plain"), "p");
  SetXattr(At("t/f"), "system.posix_acl_access",
           AclValue({{1, 6, kNoId},
                     {2, 4, 4242},
                     {4, 4, kNoId},
                     {8, 5, 77},
                     {0x10, 5, kNoId},
                     {0x20, 0, kNoId}}));
  SetXattr(At("t/f"), "user.comment", "first value");
  SetXattr(At("t/f"), "user.empty", "");
  SetXattr(At("t/f"), "user.trusted.x", "kept whole");
  ASSERT_EQ(symlink("f", At("t/link").c_str()), 0);

  const streamdec::Listing l = BackupPass({At("t")});
  const auto objects = ByName(l);
  ASSERT_TRUE(objects.count("t/f") && objects.count("t/plain") && objects.count("t/link"));
  const streamdec::Object& f = objects.at("t/f");
  EXPECT_EQ(f.flags & (streamdec::kFlagAcl | streamdec::kFlagHasXattr),
            streamdec::kFlagAcl | streamdec::kFlagHasXattr);
  EXPECT_EQ(f.aclRecords, 1u);
  EXPECT_EQ(f.xattrs, 3u);
  EXPECT_EQ(f.xattrRecords, 8u) << "attribute and end records, a data record per non-empty value";
  EXPECT_EQ(f.end, streamdec::ObjectEnd::kEnd);
  EXPECT_EQ(DataOf(records_, f.objId), "data of f");
  for (const char* name : {"t/plain", "t/link"}) {
    const streamdec::Object& o = objects.at(name);
    EXPECT_EQ(o.flags & (streamdec::kFlagAcl | streamdec::kFlagHasXattr), 0u) << name;
    EXPECT_EQ(o.sysRecords, 0u) << name;
  }

  // The ACL record, byte for byte: object id, count, offset 56, the access entries.
  const std::vector<Rec> acls = SysOf(f, 43);
  ASSERT_EQ(acls.size(), 1u);
  const std::string& acl = acls[0].bytes;
  EXPECT_EQ(Le32At(acl, 32), f.objId);
  const std::string entries = StreamEntries(
      {{1, kNoId, 6}, {2, 4242, 4}, {4, kNoId, 4}, {8, 77, 5}, {0x10, kNoId, 5}, {0x20, kNoId, 0}});
  ASSERT_EQ(acl.size(), 56 + entries.size());
  EXPECT_EQ(acls[0].size(), 56 + entries.size());
  EXPECT_EQ(Le32At(acl, 36), 6u);
  EXPECT_EQ(Le32At(acl, 40), 56u);
  EXPECT_EQ(acl.substr(56), entries);

  // The containers: each takes its inner record's sequence number; the inner records are
  // whole records of their own, named by the object's path and the attribute's stream name.
  std::map<std::string, std::string> values;
  std::string current;
  uint32_t previousSeq = 0;
  for (const Rec& r : SysOf(f, 39)) {
    const uint32_t kind = Le32At(r.bytes, 44);
    const uint32_t innerSize = Le32At(r.bytes, 36);
    ASSERT_EQ(Le32At(r.bytes, 40), 64u);
    ASSERT_EQ(r.size(), 64 + innerSize);
    const std::string inner = r.bytes.substr(64);
    EXPECT_EQ(Le32At(inner, 0), 0xAAAAAAAAu);
    EXPECT_EQ(Le32At(inner, 4), kind) << "the kind is the inner record's type";
    EXPECT_EQ(Le32At(inner, 16), r.seqNo());
    EXPECT_EQ(Le32At(inner, 20), innerSize);
    if (previousSeq) {
      EXPECT_EQ(r.seqNo(), previousSeq + 1);
    }
    previousSeq = r.seqNo();
    if (kind == 1) {
      const std::string name = inner.substr(148, inner.find('\0', 148) - 148);
      ASSERT_EQ(name.compare(0, At("t/f/").size(), At("t/f/")), 0) << name;
      current = name.substr(At("t/f/").size());
      values[current] = "";
      EXPECT_EQ(Le32At(inner, 40) & 0x4000u, 0x4000u);
    } else if (kind == 3) {
      const uint32_t length = Le32At(inner, 44) & 0xFFFF;
      values[current] += inner.substr(Le32At(inner, 44) >> 16, length);
    } else {
      EXPECT_EQ(kind, 5u);
      EXPECT_EQ(Le32At(inner, 36), 0u) << "end status";
    }
  }
  EXPECT_EQ(values,
            (std::map<std::string, std::string>{
                {"comment", "first value"}, {"empty", ""}, {"user.trusted.x", "kept whole"}}));
}

void PutBe(std::string* s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s->push_back(char((v >> (8 * i)) & 0xFF));
}

// The container of an attribute's attribute record, byte for byte from the layouts: the
// 64-byte container (header converted, body in the writer's order) around the inner
// record, type 1 with sub type 24, whose body is the attribute record's.
TEST_F(Attributes, AttributeRecordIsSubType24InsideItsContainer) {
  Touch(At("t/f"), "data");
  SetXattr(At("t/f"), "user.color", "blue");
  struct stat st;
  ASSERT_EQ(lstat(At("t/f").c_str(), &st), 0);
  const auto objects = ByName(BackupPass({At("t/f")}));
  ASSERT_TRUE(objects.count("t/f"));
  const std::vector<Rec> containers = SysOf(objects.at("t/f"), 39);
  ASSERT_EQ(containers.size(), 3u) << "attribute, data and end records";
  const Rec& got = containers[0];
  const uint32_t id = Le32At(got.bytes, 32);
  EXPECT_NE(id, objects.at("t/f").objId) << "an attribute is an object of its own";
  const std::string name = At("t/f/color");
  const uint32_t innerSize = 148 + uint32_t(name.size()) + 1;

  std::string want;
  for (uint32_t w : {0xAAAAAAAAu, 2u, 39u, 1002u, got.seqNo(), 64 + innerSize}) PutBe(&want, w);
  want.append(8, '\0');
  for (uint32_t w : {id, innerSize, 64u, 1u}) PutLe(&want, w, 4);
  want.append(16, '\0');
  for (uint32_t w : {0xAAAAAAAAu, 1u, 24u, 1002u, got.seqNo(), innerSize}) PutLe(&want, w, 4);
  want.append(8, '\0');
  for (uint32_t w : {id, 2u, 0x4000u}) PutLe(&want, w, 4);
  PutLe(&want, st.st_uid & 0xFFFF, 2);
  PutLe(&want, st.st_gid & 0xFFFF, 2);
  PutLe(&want, S_IFREG | (st.st_mode & 0777), 2);
  want.append(2, '\0');
  for (uint32_t w :
       {0u, uint32_t(st.st_ctime), uint32_t(st.st_mtime), uint32_t(st.st_atime), 4u, 4u})
    PutLe(&want, w, 4);
  PutLe(&want, uint32_t(name.size() + 1), 2);
  PutLe(&want, 148, 2);
  PutLe(&want, 0, 4);  // rdev
  PutLe(&want, st.st_uid >> 16, 2);
  PutLe(&want, st.st_gid >> 16, 2);
  PutLe(&want, 0, 4);  // size, high word
  PutLe(&want, 0, 4);  // allocated size, high word
  want.append(20, '\0');
  for (uint32_t w : {0u, uint32_t(FS_TYPE_EXT4), 0u, 0u, 0u, 0u, 0u, 0u}) PutLe(&want, w, 4);
  want += name;
  want.push_back('\0');
  ASSERT_EQ(want.size(), 64 + innerSize);
  EXPECT_EQ(got.bytes, want);
}

// Whether a starting object is excluded does not depend on the flags its stat gives it,
// and both passes agree: nothing counted, nothing written.
TEST_F(Attributes, ExcludedStartingObjectIsLeftOutWhateverItCarries) {
  struct Case {
    const char* what;
    const char* start;
    std::function<void()> make;
  };
  const std::string acl =
      AclValue({{1, 7, kNoId}, {2, 4, 4242}, {4, 5, kNoId}, {0x10, 5, kNoId}, {0x20, 5, kNoId}});
  const Case cases[] = {
      {"a plain directory", "acl_dir", [&] { Touch(At("acl_dir/f"), "f"); }},
      {"a directory with an ACL", "acl_dir",
       [&] {
         Touch(At("acl_dir/f"), "f");
         SetXattr(At("acl_dir"), "system.posix_acl_access", acl);
       }},
      {"a directory with a default ACL", "acl_dir",
       [&] {
         ASSERT_EQ(mkdir(At("acl_dir").c_str(), 0755), 0);
         SetXattr(At("acl_dir"), "system.posix_acl_default", acl);
       }},
      {"a directory with a user attribute", "acl_dir",
       [&] {
         Touch(At("acl_dir/f"), "f");
         SetXattr(At("acl_dir"), "user.color", "blue");
       }},
      {"a file with an ACL", "acl_file",
       [&] {
         Touch(At("acl_file"), "f");
         SetXattr(At("acl_file"), "system.posix_acl_access", acl);
       }},
      {"a sparse file", "acl_file",
       [&] {
         Touch(At("acl_file"));
         ASSERT_EQ(truncate(At("acl_file").c_str(), 1 << 20), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(At(c.start));
    c.make();
    SetList(&opt.exclude, {"*acl_*"});
    prof = BdaProfile{};
    prof.lastStatusTime = int32_t(time(nullptr));
    CountingPass({At(c.start)});
    EXPECT_EQ(prof.objectsCounted, 0);
    EXPECT_TRUE(BackupPass({At(c.start)}).objects.empty());
    TwFreeCatalog();
  }
}

TEST_F(Attributes, DirectoryCarriesItsDefaultAclMarked) {
  ASSERT_EQ(mkdir(At("t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(At("t/d").c_str(), 0755), 0);
  SetXattr(
      At("t/d"), "system.posix_acl_default",
      AclValue({{1, 7, kNoId}, {4, 5, kNoId}, {8, 7, 100}, {0x10, 7, kNoId}, {0x20, 0, kNoId}}));
  const auto objects = ByName(BackupPass({At("t")}));
  ASSERT_TRUE(objects.count("t/d"));
  const streamdec::Object& d = objects.at("t/d");
  EXPECT_EQ(d.flags & streamdec::kFlagAcl, streamdec::kFlagAcl);
  const std::vector<Rec> acls = SysOf(d, 43);
  ASSERT_EQ(acls.size(), 1u);
  EXPECT_EQ(Le32At(acls[0].bytes, 36), 5u);
  EXPECT_EQ(acls[0].bytes.substr(56), StreamEntries({{0x1001, kNoId, 7},
                                                     {0x1004, kNoId, 5},
                                                     {0x1008, 100, 7},
                                                     {0x1010, kNoId, 7},
                                                     {0x1020, kNoId, 0}}));
  EXPECT_EQ(objects.at("t").aclRecords, 0u);
}

TEST_F(Attributes, WithoutAttributeBackupOnlyTheAclIsWritten) {
  Touch(At("t/f"), "x");
  SetXattr(
      At("t/f"), "system.posix_acl_access",
      AclValue({{1, 6, kNoId}, {2, 4, 4242}, {4, 4, kNoId}, {0x10, 4, kNoId}, {0x20, 0, kNoId}}));
  SetXattr(At("t/f"), "user.comment", "v");
  doProcessXAttr = 0;
  const auto objects = ByName(BackupPass({At("t")}));
  const streamdec::Object& f = objects.at("t/f");
  EXPECT_EQ(f.aclRecords, 1u);
  EXPECT_EQ(f.xattrRecords, 0u);
}

TEST_F(Attributes, FurtherHardLinkNamesCarryNoAttributeRecords) {
  Touch(At("t/a"), "shared");
  ASSERT_EQ(link(At("t/a").c_str(), At("t/b").c_str()), 0);
  SetXattr(
      At("t/a"), "system.posix_acl_access",
      AclValue({{1, 6, kNoId}, {2, 4, 4242}, {4, 4, kNoId}, {0x10, 4, kNoId}, {0x20, 0, kNoId}}));
  SetXattr(At("t/a"), "user.comment", "v");
  CountingPass({At("t")});
  const auto objects = ByName(BackupPass({At("t")}));
  ASSERT_TRUE(objects.count("t/a") && objects.count("t/b"));
  int carriers = 0;
  for (const char* name : {"t/a", "t/b"}) {
    const streamdec::Object& o = objects.at(name);
    if (o.IsFurtherLink()) {
      EXPECT_EQ(o.flags & (streamdec::kFlagAcl | streamdec::kFlagHasXattr), 0u) << name;
      EXPECT_EQ(o.sysRecords, 0u) << name;
    } else {
      ++carriers;
      EXPECT_EQ(o.aclRecords, 1u) << name;
      EXPECT_EQ(o.xattrs, 1u) << name;
    }
  }
  EXPECT_EQ(carriers, 1);
}

}  // namespace
