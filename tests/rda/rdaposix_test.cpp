// POSIX layer of the restore switch against real trees: every object type created private
// and given owner, mode and times last; plain, short-written and sparse data; write faults
// through daOs (EIO fails the object, ENOSPC ends the agent); hard links to the restored
// path; removal of trees that hold links to the outside; symbolic links planted in place
// of directories; refused names; the existence checks conflict rules rely on; directory
// reading, locks, the raw writes and the device-size probe.
#include "da/rda/rdaposix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/partname.h"
#include "da/dacmn/fstypes.h"
#include "da/rda/rdaahead.h"
#include "rdaswtest.h"
#include "testutil.h"

CMN_SOURCE_ID("tests/rda/rdaposix_test.cpp");

namespace {

using rda_test::Exists;
using rda_test::Holds;
using rda_test::LevelOf;
using rda_test::Lstat;
using rda_test::ReportsOf;
using vexa_test::ReadFile;
using vexa_test::WriteFile;

constexpr int kSet = 84;
constexpr uint32_t kAtime = 1600000000;
constexpr uint32_t kMtime = 1500000000;

// ---- Faults through daOs --------------------------------------------------------------

struct Faults {
  int writeErrno = 0;       // every write fails with it
  size_t writeChunk = 0;    // a write takes at most this much (0: all)
  ssize_t writeAnswer = 0;  // > 0: a write answers this many bytes whatever it did
  bool writeAnswersZero = false;
  int lseekEndErrno = 0;  // seeks relative to the end fail with it
  int lseekCalls = 0;
  int unlinkErrno = 0;  // unlinks of unlinkName (of every name when empty) fail
  std::string unlinkName;
  int renameErrno = 0;
  int rename2Errno = 0;  // renameat2 with flags fails with it
  int mkdirErrno = 0;
  int linkErrno = 0;
  int createErrno = 0;   // opens that create (O_CREAT, O_TMPFILE) fail with it
  int tmpfileErrno = 0;  // opens of a file without a name (O_TMPFILE) fail with it
};
Faults faults;

int FaultyOpenat(int dirFd, const char* path, int flags, mode_t mode) {
  const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  if (faults.createErrno && ((flags & O_CREAT) || tmpfile)) {
    errno = faults.createErrno;
    return -1;
  }
  if (faults.tmpfileErrno && tmpfile) {
    errno = faults.tmpfileErrno;
    return -1;
  }
  return openat(dirFd, path, flags, mode);
}

int FaultyOpenat2(int dirFd, const char* path, struct open_how* how, size_t size) {
  if (faults.createErrno && (how->flags & O_CREAT)) {
    errno = faults.createErrno;
    return -1;
  }
  return daOsDefault.openat2(dirFd, path, how, size);
}

ssize_t FaultyWrite(int fd, const void* buffer, size_t length) {
  if (faults.writeErrno) {
    errno = faults.writeErrno;
    return -1;
  }
  if (faults.writeAnswersZero) return 0;
  if (faults.writeAnswer > 0) return faults.writeAnswer;
  if (faults.writeChunk && length > faults.writeChunk) length = faults.writeChunk;
  return write(fd, buffer, length);
}

off_t FaultyLseek(int fd, off_t offset, int whence) {
  ++faults.lseekCalls;
  if (whence == SEEK_END && faults.lseekEndErrno) {
    errno = faults.lseekEndErrno;
    return -1;
  }
  return lseek(fd, offset, whence);
}

int FaultyUnlinkat(int dirFd, const char* path, int flags) {
  if (faults.unlinkErrno && (faults.unlinkName.empty() || faults.unlinkName == path)) {
    errno = faults.unlinkErrno;
    return -1;
  }
  return unlinkat(dirFd, path, flags);
}

int FaultyRenameat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath) {
  if (faults.renameErrno) {
    errno = faults.renameErrno;
    return -1;
  }
  return renameat(oldDirFd, oldPath, newDirFd, newPath);
}

int FaultyRenameat2(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath,
                    unsigned int flags) {
  if (faults.rename2Errno && flags != 0) {
    errno = faults.rename2Errno;
    return -1;
  }
  return renameat2(oldDirFd, oldPath, newDirFd, newPath, flags);
}

int FaultyMkdirat(int dirFd, const char* path, mode_t mode) {
  if (faults.mkdirErrno) {
    errno = faults.mkdirErrno;
    return -1;
  }
  return mkdirat(dirFd, path, mode);
}

int FaultyLinkat(int oldDirFd, const char* oldPath, int newDirFd, const char* newPath, int flags) {
  if (faults.linkErrno) {
    errno = faults.linkErrno;
    return -1;
  }
  return linkat(oldDirFd, oldPath, newDirFd, newPath, flags);
}

// Runs a test as the raw restore program.
class ProgramName {
 public:
  explicit ProgramName(const char* name) : saved_(CmnGetProgname()) { CmnSetProgname(name); }
  ~ProgramName() { CmnSetProgname(saved_.c_str()); }

 private:
  std::string saved_;
};

std::string Pattern(size_t size, char first = 'a') {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(first + (i * 7 + i / 251) % 26);
  return data;
}

// `name`, one this process gave (CmnPartName), made of `kind` ("part", "kept") and with the id of
// a process of this host that has ended: what a killed writer left.
std::string GoneWritersName(std::string name, const char* kind) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  name.replace(name.find("part"), 4, kind);
  const size_t pid = name.find('-', name.find(kind) + 5) + 1;
  return name.replace(pid, name.find('-', pid) - pid, std::to_string(gone));
}

// The descriptors this process holds open (with the one that reads them).
size_t OpenDescriptors() {
  using std::filesystem::directory_iterator;
  return size_t(std::distance(directory_iterator("/proc/self/fd"), directory_iterator()));
}

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  DIR* const stream = opendir(dir.c_str());
  if (!stream) return names;
  while (const struct dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(stream);
  return names;
}

class PosixLayer : public rda_test::SwitchTest {
 protected:
  void SetUp() override {
    SwitchTest::SetUp();
    faults = Faults{};
    daOs.write = FaultyWrite;
    daOs.lseek = FaultyLseek;
    daOs.unlinkat = FaultyUnlinkat;
    daOs.renameat = FaultyRenameat;
    daOs.renameat2 = FaultyRenameat2;
    daOs.mkdirat = FaultyMkdirat;
    daOs.linkat = FaultyLinkat;
    daOs.openat = FaultyOpenat;
    daOs.openat2 = FaultyOpenat2;
  }

  // Creates a regular file through the switch and leaves it open in SysFile.
  RdaActElement OpenNewFile(const std::string& path, uint32_t flags = 0) {
    RdaActElement element = Element(path, OBJ_FILE, S_IFREG | 0644);
    element.objFlags = flags;
    EXPECT_EQ(bdaSwitch.CreateObject(&element), 1) << path;
    return element;
  }

  // Closes the file in SysFile and gives it its final name, as the end of an object does.
  void CloseSysFile() {
    const RdaActElement* const element = SysFile.element;
    EXPECT_EQ(bdaSwitch.CloseFile(&SysFile), 1);
    EXPECT_EQ(PosixPlaceWhole(element), 1);
  }

  // The size of the file open in SysFile (it has no final name yet).
  static off_t OpenSize() {
    struct stat st {};
    EXPECT_EQ(fstat(SysFile.descriptor, &st), 0);
    return st.st_size;
  }

  // The one temporary name in `dir` (a file being written), or "" (a test failure).
  static std::string PendingName(const std::string& dir) {
    std::vector<std::string> found;
    for (const std::string& name : Listing(dir))
      if (name.rfind(".vexa-part-", 0) == 0) found.push_back(name);
    EXPECT_EQ(found.size(), 1u) << dir;
    return found.size() == 1 ? dir + "/" + found[0] : "";
  }

  static void SetTimes(RdaActElement* element) {
    element->objTime[RDA_TIME_ATIME] = kAtime;
    element->objTime[RDA_TIME_MTIME] = kMtime;
  }
};

// ---- Names ----------------------------------------------------------------------------------

TEST(PosixPathIsSafe, AcceptsAbsoluteNamesOnlyWithoutEmptyDotOrDotDotComponents) {
  const struct {
    const char* path;
    int safe;
  } cases[] = {
      {"/", 1},       {"/a", 1},   {"/a/b", 1}, {"/a/.b", 1}, {"/a/..b", 1},
      {"/a/b..", 1},  {"/...", 1}, {"", 0},     {"a/b", 0},   {"/a//b", 0},
      {"/a/", 0},     {"//", 0},   {"/./a", 0}, {"/a/.", 0},  {"/a/..", 0},
      {"/a/../b", 0}, {"/..", 0},  {"/.", 0},   {"./a", 0},   {"../a", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(PosixPathIsSafe(c.path), c.safe) << c.path;
  EXPECT_EQ(PosixPathIsSafe(nullptr), 0);
}

TEST_F(PosixLayer, RefusesUnsafeNamesInEverySlotThatChangesTheDisk) {
  const std::string escape = "escape-" + std::to_string(getpid());
  const std::string above = root_.path() + "/..";
  const std::string names[] = {
      root_.path() + "/a/../../" + escape,
      root_.path() + "//" + escape,
      root_.path() + "/./" + escape,
      root_.path() + "/" + escape + "/",
      "relative/" + escape,
      "",
  };
  ASSERT_EQ(mkdir(Path("a").c_str(), 0755), 0);
  WriteFile(Path("existing"), "data");
  RdaActElement existing = Element(Path("existing"), OBJ_FILE, S_IFREG | 0600);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    vexa_test::reports.clear();
    RdaActElement file = Element(name, OBJ_FILE, S_IFREG | 0644);
    EXPECT_EQ(bdaSwitch.CreateObject(&file), 0);
    EXPECT_EQ(SysFile.state, SYS_FILE_FAILED);
    ASSERT_EQ(ReportsOf(kSet, 13).size(), 1u);
    EXPECT_TRUE(Holds(ReportsOf(kSet, 13)[0], strerror(EINVAL)));
    RdaActElement dir = Element(name, OBJ_DIR, S_IFDIR | 0755);
    EXPECT_EQ(bdaSwitch.CreateObject(&dir), 0);
    EXPECT_EQ(ReportsOf(kSet, 83).size(), 1u);
    int32_t type = -1;
    EXPECT_EQ(bdaSwitch.CheckExist(name.c_str(), &type), 0);
    EXPECT_EQ(bdaSwitch.FullDeleteTree(name.c_str()), 0);
    EXPECT_EQ(bdaSwitch.CreateHlink(&existing, name.c_str()), 0);
    EXPECT_EQ(ReportsOf(kSet, 70).size(), 1u);
    EXPECT_EQ(bdaSwitch.ApplyAttributes(&dir, 0), 1);
    EXPECT_EQ(PosixOpenAt(name.c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_FALSE(Exists(above + "/" + escape));
  EXPECT_FALSE(Exists(Path(escape)));
  EXPECT_EQ(ReadFile(Path("existing")), "data");
}

// ---- Creation and attributes -------------------------------------------------------------------

TEST_F(PosixLayer, CreatesEachTypePrivateAndGivesOwnerModeAndTimesLast) {
  const bool root = geteuid() == 0;
  const uid_t uid = root ? 4321 : geteuid();
  const gid_t gid = root ? 8765 : getegid();
  const struct {
    const char* name;
    uint32_t type;
    uint32_t mode;
    mode_t kind;
  } cases[] = {
      {"dir", OBJ_DIR, S_IFDIR | 0751, S_IFDIR},
      {"dirPlus", RDA_OBJ_DIR_PLUS, S_IFDIR | 0705, S_IFDIR},
      {"dir11", RDA_OBJ_DIR_11, S_IFDIR | 0750, S_IFDIR},
      {"file", OBJ_FILE, S_IFREG | 0640, S_IFREG},
      {"setuidFile", OBJ_FILE, S_IFREG | 04755, S_IFREG},
      {"fifo", OBJ_FIFO, S_IFIFO | 0604, S_IFIFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    RdaActElement element = Element(path, c.type, c.mode);
    element.objUid = uid;
    element.objGid = gid;
    SetTimes(&element);
    ASSERT_EQ(bdaSwitch.CreateObject(&element), 1);
    // A regular file has no name of its own until it is placed; its path reaches it.
    const bool regular = c.kind == S_IFREG;
    struct stat st {};
    if (regular) {
      EXPECT_FALSE(Exists(path));
      ASSERT_EQ(PosixLstatAt(path.c_str(), &st), 0);
    } else {
      st = Lstat(path);
    }
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    EXPECT_EQ(st.st_mode & 07777, c.kind == S_IFDIR ? 0700u : 0600u);
    if (regular) {
      EXPECT_EQ(SysFile.state, SYS_FILE_OPEN);
      EXPECT_EQ(SysFile.element, &element);
      EXPECT_GE(SysFile.descriptor, 0);
      CloseSysFile();
    }
    EXPECT_EQ(bdaSwitch.ApplyAttributes(&element, 0), 1);
    st = Lstat(path);
    EXPECT_EQ(st.st_mode & 07777, c.mode & 07777);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mtim.tv_sec, kMtime);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
    EXPECT_EQ(st.st_atim.tv_sec, kAtime);
    EXPECT_EQ(st.st_atim.tv_nsec, 0);
  }
  EXPECT_TRUE(vexa_test::reports.empty());
}

TEST_F(PosixLayer, CreatesDeviceNodesWithTheirNumbersWhenRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "device nodes need root";
  const struct {
    const char* name;
    uint32_t type;
    mode_t kind;
    dev_t device;
  } cases[] = {
      {"blockDevice", OBJ_BDEV, S_IFBLK, makedev(7, 200)},
      {"charDevice", OBJ_CDEV, S_IFCHR, makedev(1, 3)},
      {"bigMinor", OBJ_CDEV, S_IFCHR, makedev(240, 70000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RdaActElement element = Element(Path(c.name), c.type, c.kind | 0620);
    element.objRdev = static_cast<uint32_t>(c.device);
    element.objUid = 12;
    element.objGid = 34;
    SetTimes(&element);
    ASSERT_EQ(bdaSwitch.CreateObject(&element), 1);
    struct stat st = Lstat(Path(c.name));
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_rdev, c.device);
    EXPECT_EQ(bdaSwitch.ApplyAttributes(&element, 0), 1);
    st = Lstat(Path(c.name));
    EXPECT_EQ(st.st_mode & 07777, 0620u);
    EXPECT_EQ(st.st_uid, 12u);
    EXPECT_EQ(st.st_gid, 34u);
    EXPECT_EQ(st.st_mtim.tv_sec, kMtime);
  }
  // Devices are not made on NFS.
  SysVolume.fsType = FS_TYPE_NFS;
  RdaActElement nfs = Element(Path("nfsDevice"), OBJ_CDEV, S_IFCHR | 0600);
  EXPECT_EQ(bdaSwitch.CreateObject(&nfs), 0);
  EXPECT_FALSE(Exists(Path("nfsDevice")));
  EXPECT_EQ(ReportsOf(kSet, 71).size(), 1u);
}

TEST_F(PosixLayer, RefusesTypesThisLayerCannotCreate) {
  const uint32_t types[] = {OBJ_UNKNOWN, OBJ_SLNK, OBJ_SOCK, RDA_OBJ_SPECIAL, OBJ_NAMED, OBJ_DOOR};
  for (const uint32_t type : types) {
    SCOPED_TRACE(type);
    vexa_test::reports.clear();
    const std::string path = Path("type" + std::to_string(type));
    RdaActElement element = Element(path, type, 0644);
    EXPECT_EQ(bdaSwitch.CreateObject(&element), 0);
    EXPECT_FALSE(Exists(path));
    const auto reports = ReportsOf(kSet, 22);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(LevelOf(reports[0]), 1);
  }
}

TEST_F(PosixLayer, ReportsCreationFailuresOfEachKind) {
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  WriteFile(Path("file"), "old");
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    uint32_t type;
    int message;
    int createErrno;  // the creation of a file (its temporary name) fails so
  } cases[] = {
      {"dir", OBJ_DIR, 83, 0},
      {"fifo", OBJ_FIFO, 71, 0},
      {"missing/below", OBJ_FILE, 13, 0},
      {"refusedFile", OBJ_FILE, 13, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_test::reports.clear();
    faults.createErrno = c.createErrno;
    RdaActElement element = Element(Path(c.name), c.type, 0644);
    EXPECT_EQ(bdaSwitch.CreateObject(&element), 0);
    faults.createErrno = 0;
    const auto reports = ReportsOf(kSet, c.message);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(LevelOf(reports[0]), 1);
    if (c.type == OBJ_FILE) {
      EXPECT_EQ(SysFile.state, SYS_FILE_FAILED);
      EXPECT_LT(SysFile.descriptor, 0);
    }
  }
  EXPECT_FALSE(Exists(Path("refusedFile")));
  // A file whose name is taken when it is to be placed: nothing is replaced, the caller asks
  // the conflict rules (-1); discarded, it leaves no name behind.
  vexa_test::reports.clear();
  RdaActElement taken = OpenNewFile(Path("file"));
  const std::string data = Pattern(10);
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&taken, data.data(), data.size()), 1);
  EXPECT_EQ(bdaSwitch.CloseFile(&SysFile), 1);
  EXPECT_EQ(PosixPlaceWhole(&taken), -1);
  EXPECT_EQ(PosixIsPending(&taken), 1);
  EXPECT_EQ(PosixDiscardIncomplete(&SysFile), 1);
  EXPECT_EQ(PosixIsPending(&taken), 0);
  EXPECT_EQ(ReadFile(Path("file")), "old");
  EXPECT_EQ(Listing(root_.path()), (std::set<std::string>{"dir", "fifo", "file"}));
  EXPECT_TRUE(vexa_test::reports.empty());
  // A directory whose creation the system refuses.
  faults.mkdirErrno = EACCES;
  vexa_test::reports.clear();
  RdaActElement refused = Element(Path("refused"), OBJ_DIR, S_IFDIR | 0755);
  EXPECT_EQ(bdaSwitch.CreateObject(&refused), 0);
  ASSERT_EQ(ReportsOf(kSet, 83).size(), 1u);
  EXPECT_TRUE(Holds(ReportsOf(kSet, 83)[0], strerror(EACCES)));
}

TEST_F(PosixLayer, ReopensOnlyAnExistingRegularFileWhenAskedToKeepIt) {
  WriteFile(Path("old"), "previous contents", 0644);
  WriteFile(outside_ / "target", "outside data", 0644);
  ASSERT_EQ(symlink((outside_ / "target").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);

  RdaActElement old = Element(Path("old"), OBJ_FILE, S_IFREG | 0644);
  old.restStatus = RS_EXIST;
  ASSERT_EQ(bdaSwitch.CreateObject(&old), 1);
  EXPECT_EQ(Lstat(Path("old")).st_size, 0);
  EXPECT_EQ(Lstat(Path("old")).st_mode & 07777, 0600u);  // private until its attributes
  const std::string data = Pattern(100);
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&old, data.data(), data.size()), 1);
  CloseSysFile();
  EXPECT_EQ(ReadFile(Path("old")), data);

  for (const char* name : {"link", "fifo", "dir"}) {
    SCOPED_TRACE(name);
    vexa_test::reports.clear();
    RdaActElement element = Element(Path(name), OBJ_FILE, S_IFREG | 0644);
    element.restStatus = RS_EXIST;
    EXPECT_EQ(bdaSwitch.CreateObject(&element), 0);
    EXPECT_EQ(SysFile.state, SYS_FILE_FAILED);
    EXPECT_EQ(ReportsOf(kSet, 13).size(), 1u);
  }
  EXPECT_EQ(ReadFile(outside_ / "target"), "outside data");
  EXPECT_TRUE(S_ISLNK(Lstat(Path("link")).st_mode));
  EXPECT_TRUE(S_ISFIFO(Lstat(Path("fifo")).st_mode));
}

TEST_F(PosixLayer, AppliesDirectoryModesWithoutEverMakingThemWorldWritable) {
  const struct {
    const char* name;
    uint32_t mode;
    int intermediate;
    mode_t expect;
  } cases[] = {
      {"filledReadOnly", S_IFDIR | 0555, 1, 0755},
      {"filledOpen", S_IFDIR | 0777, 1, 0755},
      {"filledPrivate", S_IFDIR | 0700, 1, 0700},
      {"finalOpen", S_IFDIR | 0777, 0, 0777},  // the backed-up directory's own mode
      {"finalSticky", S_IFDIR | 01777, 0, 01777},
      {"madeUpLevel", 0777, 0, 0755},  // a level the path walk made up
      {"madeUpLevelFilled", 0777, 1, 0755},
  };
  const uid_t me = geteuid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RdaActElement element = Element(Path(c.name), OBJ_DIR, c.mode);
    element.objUid = me + 1;  // an intermediate call never changes the owner
    element.objGid = getegid();
    ASSERT_EQ(bdaSwitch.CreateObject(&element), 1);
    if (!c.intermediate) element.objUid = me;
    EXPECT_EQ(bdaSwitch.ApplyAttributes(&element, c.intermediate), 1);
    const struct stat st = Lstat(Path(c.name));
    EXPECT_EQ(st.st_mode & 07777, c.expect);
    EXPECT_EQ(st.st_uid, me);
  }
}

TEST_F(PosixLayer, HonoursNoProtectAndTouch) {
  const mode_t previous = umask(027);
  ASSERT_EQ(PosixInit(), 1);  // reads the mask
  umask(previous);
  opt.noProtect = 1;
  opt.touch = 1;
  RdaActElement file = Element(Path("file"), OBJ_FILE, S_IFREG | 0644 | 0777);
  file.objUid = geteuid() + 7;
  SetTimes(&file);
  ASSERT_EQ(bdaSwitch.CreateObject(&file), 1);
  CloseSysFile();
  const struct stat before = Lstat(Path("file"));
  EXPECT_EQ(bdaSwitch.ApplyAttributes(&file, 0), 1);
  const struct stat after = Lstat(Path("file"));
  EXPECT_EQ(after.st_mode & 07777, 0750u);  // what a plain creation under the mask gives
  EXPECT_EQ(after.st_uid, geteuid());
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_NE(after.st_mtim.tv_sec, kMtime);
  EXPECT_TRUE(vexa_test::reports.empty());
}

TEST_F(PosixLayer, GivesASymbolicLinkItsOwnerOnlyAndLeavesItsTargetAlone) {
  WriteFile(outside_ / "target", "x", 0644);
  const struct stat target = Lstat(outside_ / "target");
  ASSERT_EQ(symlink((outside_ / "target").c_str(), Path("link").c_str()), 0);
  RdaActElement link = Element(Path("link"), OBJ_SLNK, S_IFLNK | 0777);
  const bool root = geteuid() == 0;
  link.objUid = root ? 555 : geteuid();
  link.objGid = root ? 666 : getegid();
  SetTimes(&link);
  EXPECT_EQ(bdaSwitch.ApplyAttributes(&link, 0), 1);
  EXPECT_EQ(Lstat(Path("link")).st_uid, link.objUid);
  const struct stat after = Lstat(outside_ / "target");
  EXPECT_EQ(after.st_uid, target.st_uid);
  EXPECT_EQ(after.st_mode, target.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, target.st_mtim.tv_sec);
  EXPECT_TRUE(vexa_test::reports.empty());
}

TEST_F(PosixLayer, ResetsTimesToTheSecondAndReportsAMissingObject) {
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  RdaActElement dir = Element(Path("dir"), OBJ_DIR, S_IFDIR | 0755);
  SetTimes(&dir);
  EXPECT_EQ(bdaSwitch.ResetDtx(&dir), 1);
  const struct stat st = Lstat(Path("dir"));
  EXPECT_EQ(st.st_mtim.tv_sec, kMtime);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  EXPECT_EQ(st.st_atim.tv_sec, kAtime);
  EXPECT_EQ(st.st_atim.tv_nsec, 0);

  RdaActElement missing = Element(Path("missing"), OBJ_DIR, S_IFDIR | 0755);
  EXPECT_EQ(bdaSwitch.ResetDtx(&missing), 0);
  const auto reports = ReportsOf(kSet, 20);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(LevelOf(reports[0]), 0);
}

// ---- Data --------------------------------------------------------------------------------------

TEST_F(PosixLayer, WritesDataThroughShortWritesAndCountsIt) {
  faults.writeChunk = 7;
  RdaActElement file = OpenNewFile(Path("file"));
  const std::string first = Pattern(1000);
  const std::string second = Pattern(333, 'k');
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, first.data(), first.size()), 1);
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, second.data(), second.size()), 1);
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, "", 0), 1);
  EXPECT_EQ(file.bytesRestored, first.size() + second.size());
  CloseSysFile();
  EXPECT_EQ(ReadFile(Path("file")), first + second);
}

TEST_F(PosixLayer, FailsTheObjectWhenAWriteFails) {
  const struct {
    const char* name;
    int writeErrno;
    ssize_t answer;
    bool zero;
  } cases[] = {
      {"eio", EIO, 0, false},
      {"moreThanAsked", 0, 1 << 20, false},
      {"nothingTaken", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_test::reports.clear();
    faults = Faults{};
    RdaActElement file = OpenNewFile(Path(c.name));
    faults.writeErrno = c.writeErrno;
    faults.writeAnswer = c.answer;
    faults.writeAnswersZero = c.zero;
    const std::string data = Pattern(100);
    EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, data.data(), data.size()), 0);
    EXPECT_EQ(file.restStatus, RS_INCOMPLETE);
    EXPECT_EQ(file.bytesRestored, 0u);
    const auto reports = ReportsOf(kSet, 120);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(LevelOf(reports[0]), 2);
    EXPECT_TRUE(ReportsOf(kSet, 125).empty());
    faults = Faults{};
    CloseSysFile();
  }
}

TEST_F(PosixLayer, WritesNothingForAnotherObjectOrAClosedFile) {
  RdaActElement file = OpenNewFile(Path("file"));
  RdaActElement other = Element(Path("other"), OBJ_FILE, S_IFREG | 0644);
  other.objID = file.objID + 100;
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&other, "data", 4), 0);
  EXPECT_EQ(other.bytesRestored, 0u);
  CloseSysFile();
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, "data", 4), 0);
  EXPECT_EQ(Lstat(Path("file")).st_size, 0);
  EXPECT_TRUE(vexa_test::reports.empty());
}

TEST_F(PosixLayer, EndsTheAgentWhenTheFileSystemIsFull) {
  ASSERT_NE(getenv("KZ2_INSTALLROOT"), nullptr) << "run through CTest (KZ2_INSTALLROOT)";
  RdaActElement file = OpenNewFile(Path("file"));
  EXPECT_EXIT(
      {
        vexa_test::EchoReports();
        faults.writeErrno = ENOSPC;
        bdaSwitch.RestoreVOLRESTORE(&file, "data", 4);
      },
      ::testing::ExitedWithCode(4), "\\[2003\\].*\\[84:120\\].*\\[2002\\].*\\[84:125\\]");
}

// A full file system met when an object is created ends the restore as it does when data
// are written: every further object would fail the same way.
TEST_F(PosixLayer, EndsTheAgentWhenTheFileSystemIsFullForANewObject) {
  ASSERT_NE(getenv("KZ2_INSTALLROOT"), nullptr) << "run through CTest (KZ2_INSTALLROOT)";
  WriteFile(Path("existing"), "data");
  RdaActElement existing = Element(Path("existing"), OBJ_FILE, S_IFREG | 0644);
  const struct {
    const char* label;
    int* fault;
    int message;  // the creation's own report, at level 3 before 84/125
    std::function<void()> create;
  } cases[] = {
      {"directory", &faults.mkdirErrno, 83,
       [&] {
         RdaActElement dir = Element(Path("dir"), OBJ_DIR, S_IFDIR | 0755);
         bdaSwitch.CreateObject(&dir);
       }},
      {"file", &faults.createErrno, 13,
       [&] {
         RdaActElement file = Element(Path("file"), OBJ_FILE, S_IFREG | 0644);
         bdaSwitch.CreateObject(&file);
       }},
      {"hard link", &faults.linkErrno, 70,
       [&] { bdaSwitch.CreateHlink(&existing, Path("second").c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string pattern =
        "\\[2003\\].*\\[84:" + std::to_string(c.message) + "\\].*\\[2002\\].*\\[84:125\\]";
    EXPECT_EXIT(
        {
          vexa_test::EchoReports();
          *c.fault = ENOSPC;
          c.create();
        },
        ::testing::ExitedWithCode(4), pattern);
  }
}

TEST_F(PosixLayer, EndsTheRawRestoreOnAnyWriteErrorButAShortFinalBlock) {
  ASSERT_NE(getenv("KZ2_INSTALLROOT"), nullptr) << "run through CTest (KZ2_INSTALLROOT)";
  const ProgramName raw("RAWRESTORE");
  WriteFile(Path("device"), "");
  RdaActElement device = Element(Path("device"), OBJ_FILE, S_IFREG | 0600);
  device.objSize = 20000;
  RdaSysFile* const file = bdaSwitch.OpenFile(&device);
  ASSERT_EQ(file->state, SYS_FILE_OPEN);
  file->size = 0;  // the raw restore counts the bytes done here
  const std::string block = Pattern(4096);

  EXPECT_EQ(bdaSwitch.RestoreRaw(file, block.data(), block.size()), 1);
  EXPECT_EQ(file->size, 4096u);
  faults.writeErrno = EINVAL;  // refused with 15904 bytes left: a failed write
  EXPECT_EQ(bdaSwitch.RestoreRaw(file, block.data(), block.size()), 0);
  EXPECT_EQ(file->state, RDA_FILE_WRITE_FAILED);
  EXPECT_EQ(ReportsOf(kSet, 120).size(), 1u);
  file->state = SYS_FILE_OPEN;
  file->size = 20000 - 8192;  // refused with a final block left: a short final write
  EXPECT_EQ(bdaSwitch.RestoreRaw(file, block.data(), block.size()), 0);
  EXPECT_EQ(file->state, RDA_FILE_SHORT_WRITE);
  EXPECT_EQ(file->size, 20000u - 8192u);
  // Its descriptor goes with CloseFile; its state stays for the raw restore to read.
  EXPECT_EQ(bdaSwitch.CloseFile(file), 1);
  EXPECT_EQ(file->descriptor, -1);
  EXPECT_EQ(file->state, RDA_FILE_SHORT_WRITE);

  file->state = SYS_FILE_OPEN;
  file->descriptor = open(Path("device").c_str(), O_WRONLY);
  EXPECT_EXIT(
      {
        vexa_test::EchoReports();
        faults.writeErrno = EIO;
        bdaSwitch.RestoreRaw(file, block.data(), block.size());
      },
      ::testing::ExitedWithCode(4), "\\[2003\\].*\\[84:120\\]");
  faults.writeErrno = 0;
}

// ---- Sparse data
// ---------------------------------------------------------------------------------

TEST_F(PosixLayer, LeavesHolesForZeroRunsAndKeepsATrailingRunPending) {
  opt.sparse = 1;
  RdaActElement file = OpenNewFile(Path("sparse"), FLAG_SPARSE);
  const size_t kHole = 1 << 20;
  std::string expect;

  // Data, a long zero run (a hole), more data.
  std::string first = "head" + std::string(kHole, '\0') + "mid";
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, first.data(), first.size()), 1);
  expect += first;
  EXPECT_EQ(OpenSize(), static_cast<off_t>(expect.size()));
  EXPECT_EQ(lastBytePrevRec, 'd');

  // A record of zeros only writes nothing and only grows the pending run.
  const std::string zeros(kHole, '\0');
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, zeros.data(), zeros.size()), 1);
  EXPECT_EQ(SysFile.skipped, kHole);
  EXPECT_EQ(OpenSize(), static_cast<off_t>(expect.size()));
  EXPECT_EQ(lastBytePrevRec, 0);
  expect += zeros;

  // The next record's first data lands after the pending run; short zero runs between
  // data are written as data (no seek).
  const std::string third = std::string(10, '\0') + "x\0\0y" + std::string(100, '\0');
  faults.lseekCalls = 0;
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, third.data(), third.size()), 1);
  EXPECT_EQ(faults.lseekCalls, 1);
  EXPECT_EQ(SysFile.skipped, 100u);
  expect += third;
  EXPECT_EQ(file.bytesRestored, expect.size());

  // The object end writes the last byte at the end of the pending run (record loop).
  ASSERT_NE(lseek(SysFile.descriptor, static_cast<off_t>(SysFile.skipped) - 1, SEEK_END), -1);
  ASSERT_EQ(write(SysFile.descriptor, &lastBytePrevRec, 1), 1);
  CloseSysFile();
  EXPECT_EQ(ReadFile(Path("sparse")), expect);
  const struct stat st = Lstat(Path("sparse"));
  EXPECT_LT(st.st_blocks * 512, st.st_size / 2) << "zero runs were written, not skipped";
}

TEST_F(PosixLayer, WritesZerosOfSparseObjectsWithoutTheSparseOptionAndFailsOnABadSeek) {
  const std::string data = "a" + std::string(100000, '\0') + "b";
  RdaActElement plain = OpenNewFile(Path("plain"), FLAG_SPARSE);
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&plain, data.data(), data.size()), 1);
  EXPECT_EQ(SysFile.skipped, 0u);
  CloseSysFile();
  EXPECT_EQ(ReadFile(Path("plain")), data);

  opt.sparse = 1;
  RdaActElement file = OpenNewFile(Path("badSeek"), FLAG_SPARSE);
  faults.lseekEndErrno = EIO;
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, data.data(), data.size()), 0);
  EXPECT_EQ(file.restStatus, RS_INCOMPLETE);
  EXPECT_EQ(ReportsOf(kSet, 120).size(), 1u);
  CloseSysFile();
  EXPECT_EQ(Lstat(Path("badSeek")).st_size, 1);  // nothing placed at a wrong offset
}

// ---- Hard links --------------------------------------------------------------------------------

// ---- Files placed when whole -----------------------------------------------------------

// A file is written under a private temporary name beside its own and gets that name only
// when placed; what it replaces stays as it was until then, and stays so when the file
// cannot be written whole. Name calls for its path reach it while it is written.
TEST_F(PosixLayer, AFileGetsItsNameOnlyWhenWholeAndAFailureKeepsWhatItReplaces) {
  opt.overwriteMode = RDA_OVERWRITE_ALL;
  WriteFile(Path("f"), "old contents", 0644);
  const ino_t oldInode = Lstat(Path("f")).st_ino;
  // The conflict rules let the file replace what stands there once whole: nothing goes now.
  EXPECT_EQ(sysReplaceWhenWhole(OBJ_FILE, Path("f").c_str()), 1);
  EXPECT_EQ(ReportsOf(kSet, 69, Path("f")).size(), 1u) << "as a removal reports it";
  EXPECT_EQ(sysReplaceWhenWhole(OBJ_DIR, Path("f").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("f")), "old contents");
  const std::string data = Pattern(5000);
  for (const bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "a write fails" : "whole");
    if (!fail) {
      EXPECT_EQ(sysReplaceWhenWhole(OBJ_FILE, Path("f").c_str()), 1);
    }
    RdaActElement file = OpenNewFile(Path("f"));
    EXPECT_EQ(PosixIsPending(&file), 1);
    const std::string temp = PendingName(root_.path());
    EXPECT_EQ(Lstat(temp).st_mode & 07777, 0600u);
    EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, data.data(), 100), 1);
    struct stat st {};
    ASSERT_EQ(PosixLstatAt(Path("f").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, Lstat(temp).st_ino) << "the path reaches the file being written";
    EXPECT_EQ(st.st_size, 100);
    if (fail) {
      faults.writeErrno = EIO;
      EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, data.data() + 100, data.size() - 100), 0);
      faults.writeErrno = 0;
      EXPECT_EQ(PosixDiscardIncomplete(&SysFile), 1);
      EXPECT_EQ(bdaSwitch.CloseFile(&SysFile), 1);
      EXPECT_EQ(PosixPlaceWhole(&file), 1) << "nothing left to place";
    } else {
      EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, data.data() + 100, data.size() - 100), 1);
      SetTimes(&file);
      EXPECT_EQ(bdaSwitch.ApplyAttributes(&file, 0), 1);
      EXPECT_EQ(ReadFile(Path("f")), "old contents") << "replaced before it was placed";
      CloseSysFile();
    }
    EXPECT_EQ(PosixIsPending(&file), 0);
    EXPECT_EQ(Listing(root_.path()), std::set<std::string>{"f"});
  }
  EXPECT_EQ(ReadFile(Path("f")), data);
  EXPECT_NE(Lstat(Path("f")).st_ino, oldInode);
  EXPECT_EQ(Lstat(Path("f")).st_mode & 07777, 0644u);
  EXPECT_EQ(Lstat(Path("f")).st_mtim.tv_sec, kMtime);
  EXPECT_EQ(ReportsOf(kSet, 120).size(), 1u) << "the failed write";
}

// Past the first file of a run (which finds how files are linked), a file is made without any
// name: nothing of it is seen in its directory until it is placed whole, and nothing is left
// of it when it is discarded. Its path reaches it while it is written.
TEST_F(PosixLayer, AFileIsSeenInItsDirectoryOnlyWhenPlacedWhole) {
  const size_t before = OpenDescriptors();
  // The first file of a run finds how files are linked.
  const RdaActElement first = OpenNewFile(Path("first"));
  EXPECT_EQ(SysFile.element, &first);
  CloseSysFile();
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  const std::string data = Pattern(9000);
  RdaActElement file = OpenNewFile(Path("d/f"));
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, data.data(), data.size()), 1);
  EXPECT_TRUE(Listing(Path("d")).empty());
  struct stat st {};
  ASSERT_EQ(PosixLstatAt(Path("d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 9000);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  SetTimes(&file);
  EXPECT_EQ(bdaSwitch.ApplyAttributes(&file, 0), 1);
  EXPECT_EQ(bdaSwitch.CloseFile(&SysFile), 1);
  EXPECT_TRUE(Listing(Path("d")).empty()) << "closed, not placed yet";
  EXPECT_EQ(PosixIsPending(&file), 1);
  EXPECT_EQ(PosixPlaceWhole(&file), 1);
  EXPECT_EQ(Listing(Path("d")), std::set<std::string>{"f"});
  EXPECT_EQ(ReadFile(Path("d/f")), data);
  EXPECT_EQ(Lstat(Path("d/f")).st_mode & 07777, 0644u);
  EXPECT_EQ(Lstat(Path("d/f")).st_mtim.tv_sec, kMtime);
  // The directory d is held; the files made ahead for it are not counted (they have their
  // own tests).
  const auto heldNow = [] {
    RdaAheadStop();
    return OpenDescriptors();
  };
  const size_t held = heldNow();

  // Discarded: nothing of it anywhere.
  RdaActElement lost = OpenNewFile(Path("d/lost"));
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&lost, data.data(), 100), 1);
  EXPECT_EQ(PosixDiscardIncomplete(&SysFile), 1);
  EXPECT_EQ(bdaSwitch.CloseFile(&SysFile), 1);
  EXPECT_EQ(PosixPlaceWhole(&lost), 1) << "nothing left to place";
  EXPECT_EQ(Listing(Path("d")), std::set<std::string>{"f"});
  EXPECT_EQ(heldNow(), held);

  // Its name taken meanwhile: kept until the rules let it replace that, then whole.
  RdaActElement late = OpenNewFile(Path("d/late"));
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&late, "new", 3), 1);
  EXPECT_EQ(bdaSwitch.CloseFile(&SysFile), 1);
  WriteFile(Path("d/late"), "taken meanwhile");
  EXPECT_EQ(PosixPlaceWhole(&late), -1);
  EXPECT_EQ(ReadFile(Path("d/late")), "taken meanwhile");
  EXPECT_EQ(sysReplaceWhenWhole(OBJ_FILE, Path("d/late").c_str()), 1);
  EXPECT_EQ(PosixPlaceWhole(&late), 1);
  EXPECT_EQ(ReadFile(Path("d/late")), "new");
  EXPECT_EQ(Listing(Path("d")), (std::set<std::string>{"f", "late"}));
  EXPECT_EQ(heldNow(), held);
  PosixDropParentCache();
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(ReportsOf(kSet, 120).size(), 0u);
}

// Where the file system makes no file without a name, each file is written under a
// temporary name and placed as whole the same way.
TEST_F(PosixLayer, AFileSystemWithoutNamelessFilesGetsTemporaryNames) {
  faults.tmpfileErrno = EOPNOTSUPP;
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    RdaActElement file = OpenNewFile(Path("d/") + name);
    EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, name, 1), 1);
    const std::string temp = PendingName(Path("d"));
    EXPECT_EQ(Lstat(temp).st_mode & 07777, 0600u);
    CloseSysFile();
    EXPECT_FALSE(Exists(temp));
    EXPECT_EQ(ReadFile(Path("d/") + name), name);
  }
  EXPECT_EQ(Listing(Path("d")), (std::set<std::string>{"a", "b"}));
}

// A file never placed nor discarded when the layer lets go of its directories (the end of a
// run that did not finish it) loses its temporary name, and its directory is closed.
TEST_F(PosixLayer, LettingGoOfTheDirectoriesRemovesAFileThatWasNeverPlaced) {
  const size_t before = OpenDescriptors();
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  RdaActElement file = OpenNewFile(Path("d/f"));
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, "part", 4), 1);
  struct stat st {};
  PosixLstatAt(Path("other").c_str(), &st);  // another object: the file's level goes
  EXPECT_EQ(bdaSwitch.CloseFile(&SysFile), 1);
  PosixDropParentCache();
  EXPECT_TRUE(Listing(Path("d")).empty());
  EXPECT_EQ(PosixIsPending(&file), 0);
  EXPECT_EQ(OpenDescriptors(), before);
}

// A file this restore made has the agent's owner and group, unless its directory gives it
// its own group (set-group-ID): the backed-up owner and group always win.
TEST_F(PosixLayer, AFileGetsItsOwnerAlsoInADirectoryThatGivesItsGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "a directory of another group needs root";
  ASSERT_EQ(mkdir(Path("shared").c_str(), 0755), 0);
  ASSERT_EQ(chown(Path("shared").c_str(), 0, 5678), 0);
  ASSERT_EQ(chmod(Path("shared").c_str(), 02775), 0);
  for (const char* name : {"shared/f", "plain"}) {
    SCOPED_TRACE(name);
    RdaActElement file = OpenNewFile(Path(name));
    file.objUid = geteuid();
    file.objGid = getegid();
    EXPECT_EQ(bdaSwitch.ApplyAttributes(&file, 0), 1);
    CloseSysFile();
    EXPECT_EQ(Lstat(Path(name)).st_uid, geteuid());
    EXPECT_EQ(Lstat(Path(name)).st_gid, getegid());
  }
}

// Without the rules' word a file never replaces what took its name meanwhile (-1: the
// caller asks the rules); where the system cannot rename so, a link and an unlink do it.
TEST_F(PosixLayer, APlacedFileNeverTakesANameThatIsTakenUnlessTheRulesSaySo) {
  faults.tmpfileErrno = EOPNOTSUPP;  // every file under a temporary name, renamed
  // A rename the system refuses: reported, the temporary name removed.
  faults.rename2Errno = EACCES;
  RdaActElement refused = OpenNewFile(Path("refused"));
  EXPECT_EQ(bdaSwitch.CloseFile(&SysFile), 1);
  EXPECT_EQ(PosixPlaceWhole(&refused), 0);
  EXPECT_EQ(ReportsOf(kSet, 120, Path("refused")).size(), 1u);
  EXPECT_TRUE(Listing(root_.path()).empty());
  for (const int rename2Errno : {0, EINVAL}) {
    SCOPED_TRACE(rename2Errno);
    faults.rename2Errno = rename2Errno;
    const std::string name = "g" + std::to_string(rename2Errno);
    RdaActElement file = OpenNewFile(Path(name));
    EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, "new", 3), 1);
    EXPECT_EQ(bdaSwitch.CloseFile(&SysFile), 1);
    WriteFile(Path(name), "taken meanwhile");
    EXPECT_EQ(PosixPlaceWhole(&file), -1);
    EXPECT_EQ(ReadFile(Path(name)), "taken meanwhile");
    EXPECT_EQ(sysReplaceWhenWhole(OBJ_FILE, Path(name).c_str()), 1);
    EXPECT_EQ(PosixPlaceWhole(&file), 1);
    EXPECT_EQ(ReadFile(Path(name)), "new");
    // The name free: placed.
    RdaActElement other = OpenNewFile(Path(name + "-free"));
    EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&other, "x", 1), 1);
    CloseSysFile();
    EXPECT_EQ(ReadFile(Path(name + "-free")), "x");
  }
  EXPECT_EQ(Listing(root_.path()), (std::set<std::string>{"g0", "g0-free", "g22", "g22-free"}));
}

// What a killed run left while it wrote files (and kept data) goes the first time a file is
// made in that directory, or when the directory is held at start; a run that still runs
// keeps its own.
TEST_F(PosixLayer, RemovesLeftoversOfKilledRunsWhereItWrites) {
  char own[128];
  ASSERT_EQ(CmnPartName(CMN_PART_FILE, 77, own, sizeof own), 0);
  const auto staleOf = [&](const char* kind) { return GoneWritersName(own, kind); };
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  WriteFile(Path("d/" + staleOf("part")), "partial");
  WriteFile(Path("d/") + own, "a running writer's");
  WriteFile(Path("d/" + staleOf("kept") + "/12"), "kept data");
  const RdaActElement file = OpenNewFile(Path("d/new"));
  EXPECT_EQ(SysFile.element, &file);
  CloseSysFile();
  EXPECT_EQ(Listing(Path("d")), (std::set<std::string>{"new", own}));
  // Held at start: its kept data go then.
  WriteFile(Path("held/" + staleOf("kept") + "/3"), "kept data");
  EXPECT_EQ(PosixHoldDirectory(Path("held").c_str()), 1);
  EXPECT_TRUE(Listing(Path("held")).empty());
}

// A directory a killed run made and left unfinished carries that run's mark. A preview
// that meets it changes nothing of it; a run that did all it was to do takes the mark
// away, and the directory with it where nothing else is in it.
TEST_F(PosixLayer, APreviewLeavesTheMarkOfAnUnfinishedDirectory) {
  char own[128];
  ASSERT_EQ(CmnPartName(CMN_PART_FILE, 0, own, sizeof own), 0);
  const std::string stale = GoneWritersName(own, "part");
  ASSERT_EQ(CmnPartIsStale(stale.c_str()), 1) << stale;
  const std::string dir = Path("d");
  const std::string mark = dir + "/.vexa-open";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(symlink(stale.c_str(), mark.c_str()), 0);

  opt.preview = 1;
  EXPECT_EQ(PosixTakeUnfinished(dir.c_str()), 1);
  PosixEndUnfinished();
  opt.preview = 0;
  struct stat st {};
  EXPECT_EQ(lstat(mark.c_str(), &st), 0) << "the preview took the mark away";

  EXPECT_EQ(PosixTakeUnfinished(dir.c_str()), 1);
  PosixEndUnfinished();
  EXPECT_NE(lstat(dir.c_str(), &st), 0) << "a level made for nothing stays";
}

// A hard link replaces a name that is taken only when the conflict rules let it, and then
// whole: a link that cannot be made leaves the name as it was.
TEST_F(PosixLayer, AHardLinkReplacesATakenNameOnlyWhenTheRulesSaySo) {
  WriteFile(Path("first"), "data");
  WriteFile(Path("taken"), "old");
  RdaActElement file = Element(Path("first"), OBJ_FILE, S_IFREG | 0644);
  EXPECT_EQ(bdaSwitch.CreateHlink(&file, Path("taken").c_str()), 0);
  EXPECT_EQ(ReportsOf(kSet, 70).size(), 1u);
  EXPECT_EQ(ReadFile(Path("taken")), "old");
  vexa_test::reports.clear();
  faults.linkErrno = EMLINK;
  EXPECT_EQ(sysReplaceWhenWhole(OBJ_FILE, Path("taken").c_str()), 1);
  EXPECT_EQ(bdaSwitch.CreateHlink(&file, Path("taken").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("taken")), "old");
  faults.linkErrno = 0;
  EXPECT_EQ(sysReplaceWhenWhole(OBJ_FILE, Path("taken").c_str()), 1);
  EXPECT_EQ(bdaSwitch.CreateHlink(&file, Path("taken").c_str()), 1);
  EXPECT_EQ(Lstat(Path("taken")).st_ino, Lstat(Path("first")).st_ino);
  EXPECT_EQ(Listing(root_.path()), (std::set<std::string>{"first", "taken"}));
}

TEST_F(PosixLayer, LinksTheRestoredPathToTheNewName) {
  RdaActElement file = OpenNewFile(Path("first"));
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE(&file, "data", 4), 1);
  CloseSysFile();
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0);
  EXPECT_EQ(bdaSwitch.CreateHlink(&file, Path("sub/second").c_str()), 1);
  EXPECT_EQ(Lstat(Path("sub/second")).st_ino, Lstat(Path("first")).st_ino);
  EXPECT_EQ(Lstat(Path("first")).st_nlink, 2u);
  EXPECT_EQ(file.linkCount, 0u);  // counted by the hard-link catalogue

  // A restored symbolic link is linked itself, never its target.
  WriteFile(outside_ / "target", "t");
  ASSERT_EQ(symlink((outside_ / "target").c_str(), Path("link").c_str()), 0);
  RdaActElement link = Element(Path("link"), OBJ_SLNK, S_IFLNK | 0777);
  EXPECT_EQ(bdaSwitch.CreateHlink(&link, Path("link2").c_str()), 1);
  EXPECT_TRUE(S_ISLNK(Lstat(Path("link2")).st_mode));
  EXPECT_EQ(Lstat(outside_ / "target").st_nlink, 1u);
  EXPECT_TRUE(vexa_test::reports.empty());
}

TEST_F(PosixLayer, ReportsAHardLinkThatCannotBeMade) {
  WriteFile(Path("existing"), "e");
  WriteFile(Path("taken"), "t");
  RdaActElement existing = Element(Path("existing"), OBJ_FILE, S_IFREG | 0644);
  RdaActElement missing = Element(Path("missing"), OBJ_FILE, S_IFREG | 0644);
  const struct {
    const char* name;
    RdaActElement* element;
    std::string newPath;
    int linkErrno;
  } cases[] = {
      {"newNameTaken", &existing, Path("taken"), 0},
      {"existingMissing", &missing, Path("new1"), 0},
      {"newDirectoryMissing", &existing, Path("nodir/new2"), 0},
      {"refused", &existing, Path("new3"), EMLINK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_test::reports.clear();
    faults.linkErrno = c.linkErrno;
    EXPECT_EQ(bdaSwitch.CreateHlink(c.element, c.newPath.c_str()), 0);
    const auto reports = ReportsOf(kSet, 70);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(LevelOf(reports[0]), 2);
    EXPECT_TRUE(Holds(reports[0], c.element->objFullName));
    EXPECT_TRUE(Holds(reports[0], c.newPath));
  }
  EXPECT_EQ(ReadFile(Path("taken")), "t");
  EXPECT_FALSE(Exists(Path("new3")));
}

// ---- Removal
// -------------------------------------------------------------------------------------

TEST_F(PosixLayer, RemovesATreeWithoutFollowingLinksOutOfIt) {
  WriteFile(outside_ / "keep/file", "outside file");
  WriteFile(outside_ / "single", "single");
  WriteFile(Path("victim/f"), "f");
  WriteFile(Path("victim/sub/g"), "g");
  WriteFile(Path("victim/sub/deep/h"), "h");
  ASSERT_EQ(mkfifo(Path("victim/sub/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink((outside_ / "keep").c_str(), Path("victim/linkdir").c_str()), 0);
  ASSERT_EQ(symlink((outside_ / "single").c_str(), Path("victim/sub/linkfile").c_str()), 0);
  for (int i = 0; i < 300; ++i) WriteFile(Path("victim/many/" + std::to_string(i)), "m");

  opt.full = 1;
  EXPECT_EQ(bdaSwitch.FullDeleteTree(Path("victim").c_str()), 1);
  EXPECT_FALSE(Exists(Path("victim")));
  EXPECT_EQ(ReadFile(outside_ / "keep/file"), "outside file");
  EXPECT_EQ(ReadFile(outside_ / "single"), "single");
  EXPECT_TRUE(vexa_test::reports.empty());
}

TEST_F(PosixLayer, RemovesAnObjectThatIsNotADirectoryByItsName) {
  WriteFile(outside_ / "keep/file", "outside file");
  ASSERT_EQ(symlink((outside_ / "keep").c_str(), Path("linkToDir").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", Path("dangling").c_str()), 0);
  WriteFile(Path("file"), "f");
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  for (const char* name : {"linkToDir", "dangling", "file", "fifo", "notThere"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bdaSwitch.FullDeleteTree(Path(name).c_str()), 1);
    EXPECT_FALSE(Exists(Path(name)));
  }
  EXPECT_EQ(ReadFile(outside_ / "keep/file"), "outside file");
  // A missing directory on the way: nothing is there either.
  EXPECT_EQ(bdaSwitch.FullDeleteTree(Path("no/such/thing").c_str()), 1);
}

TEST_F(PosixLayer, WarnsBeforeRemovingUnlessTheRunAsksForRemovals) {
  const struct {
    const char* name;
    int overwriteMode;
    int full;
    bool warned;
  } cases[] = {
      {"overwrite", RDA_OVERWRITE_ALL, 0, true},
      {"oldMerge", RDA_OVERWRITE_OLD_MERGE, 0, true},
      {"merge", RDA_OVERWRITE_MERGE, 0, false},
      {"full", RDA_OVERWRITE_ALL, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_test::reports.clear();
    opt.overwriteMode = c.overwriteMode;
    opt.full = c.full;
    WriteFile(Path(c.name), "x");
    EXPECT_EQ(bdaSwitch.FullDeleteTree(Path(c.name).c_str()), 1);
    const auto reports = ReportsOf(kSet, 69);
    ASSERT_EQ(reports.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(LevelOf(reports[0]), 0);
      EXPECT_TRUE(Holds(reports[0], Path(c.name)));
    }
  }
}

TEST_F(PosixLayer, NeverRemovesInPreviewAMountPointOrTheRoot) {
  WriteFile(Path("tree/file"), "f");
  opt.preview = 1;
  EXPECT_EQ(bdaSwitch.FullDeleteTree(Path("tree").c_str()), 1);
  EXPECT_TRUE(Exists(Path("tree/file")));
  opt.preview = 0;

  bdaSwitch.CheckMPoint = [](const char*) { return 1; };
  EXPECT_EQ(bdaSwitch.FullDeleteTree(Path("tree").c_str()), 0);
  EXPECT_TRUE(Exists(Path("tree/file")));
  bdaSwitch.CheckMPoint = nullptr;

  sysTrustedPrefix = nullptr;
  faults.unlinkErrno = EPERM;  // should the refusal ever fail, still nothing goes
  EXPECT_EQ(bdaSwitch.FullDeleteTree("/"), 0);
  faults.unlinkErrno = 0;
  EXPECT_TRUE(Exists(Path("tree/file")));
}

TEST_F(PosixLayer, MovesABusyFileAsideOnlyWhenAskedAndOnlyWhenTheMoveWorks) {
  faults.unlinkName = "busy";
  faults.unlinkErrno = EBUSY;
  WriteFile(Path("busy"), "b");
  EXPECT_EQ(bdaSwitch.FullDeleteTree(Path("busy").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("busy")), "b");

  opt.moveBusy = 1;
  faults.renameErrno = EACCES;
  EXPECT_EQ(bdaSwitch.FullDeleteTree(Path("busy").c_str()), 0);
  EXPECT_EQ(ReadFile(Path("busy")), "b");

  faults.renameErrno = 0;
  WriteFile(Path("#busy"), "older moved copy");
  EXPECT_EQ(bdaSwitch.FullDeleteTree(Path("busy").c_str()), 1);
  EXPECT_FALSE(Exists(Path("busy")));
  EXPECT_EQ(ReadFile(Path("#busy")), "b");
}

TEST_F(PosixLayer, ReportsATreeThatCouldNotBeRemovedWhole) {
  WriteFile(Path("tree/a"), "a");
  WriteFile(Path("tree/stuck"), "s");
  WriteFile(Path("tree/sub/b"), "b");
  faults.unlinkName = "stuck";
  faults.unlinkErrno = EPERM;
  EXPECT_EQ(bdaSwitch.FullDeleteTree(Path("tree").c_str()), 0);
  EXPECT_EQ(Listing(Path("tree")), std::set<std::string>{"stuck"});
}

// ---- Symbolic links in the way ------------------------------------------------------------------

TEST_F(PosixLayer, WritesNothingThroughALinkPlantedForAnIntermediateDirectory) {
  WriteFile(outside_ / "x", "outside contents", 0644);
  const struct stat before = Lstat(outside_ / "x");
  ASSERT_EQ(symlink(outside_.path().c_str(), Path("planted").c_str()), 0);
  WriteFile(Path("real/file"), "r");
  RdaActElement real = Element(Path("real/file"), OBJ_FILE, S_IFREG | 0644);

  RdaActElement file = Element(Path("planted/new"), OBJ_FILE, S_IFREG | 0644);
  EXPECT_EQ(bdaSwitch.CreateObject(&file), 0);
  RdaActElement dir = Element(Path("planted/newdir"), OBJ_DIR, S_IFDIR | 0755);
  EXPECT_EQ(bdaSwitch.CreateObject(&dir), 0);
  RdaActElement fifo = Element(Path("planted/fifo"), OBJ_FIFO, S_IFIFO | 0644);
  EXPECT_EQ(bdaSwitch.CreateObject(&fifo), 0);
  RdaActElement x = Element(Path("planted/x"), OBJ_FILE, S_IFREG | 0777);
  x.objUid = geteuid() + 1;
  SetTimes(&x);
  EXPECT_EQ(bdaSwitch.ApplyAttributes(&x, 0), 1);
  EXPECT_EQ(bdaSwitch.ResetDtx(&x), 0);
  EXPECT_EQ(bdaSwitch.RestoreSFR(&x, 0, "XX", 2), 0);
  int32_t type = -1;
  EXPECT_EQ(bdaSwitch.CheckExist(Path("planted/x").c_str(), &type), 0);
  EXPECT_EQ(bdaSwitch.FullDeleteTree(Path("planted/x").c_str()), 0);
  EXPECT_EQ(bdaSwitch.CreateHlink(&real, Path("planted/hlink").c_str()), 0);
  RdaActElement plantedDir = Element(Path("planted"), OBJ_DIR, S_IFDIR | 0755);
  EXPECT_EQ(bdaSwitch.OpenDir(&plantedDir), nullptr);
  EXPECT_EQ(SysDirNext, 0);

  EXPECT_EQ(Listing(outside_.path()), std::set<std::string>{"x"});
  EXPECT_EQ(ReadFile(outside_ / "x"), "outside contents");
  const struct stat after = Lstat(outside_ / "x");
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(S_ISLNK(Lstat(Path("planted")).st_mode));
}

TEST_F(PosixLayer, DoesNotReuseAKeptParentThatNowResolvesElsewhere) {
  RdaActElement first = Element(Path("dir/first"), OBJ_DIR, S_IFDIR | 0755);
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(bdaSwitch.CreateObject(&first), 1);  // dir is kept open as a parent
  ASSERT_EQ(rename(Path("dir").c_str(), Path("moved").c_str()), 0);
  ASSERT_EQ(symlink(outside_.path().c_str(), Path("dir").c_str()), 0);
  RdaActElement second = Element(Path("dir/second"), OBJ_DIR, S_IFDIR | 0755);
  EXPECT_EQ(bdaSwitch.CreateObject(&second), 0);
  EXPECT_TRUE(Listing(outside_.path()).empty());
  EXPECT_FALSE(Exists(Path("moved/second")));

  // A removal through the switch drops the kept parent as well.
  ASSERT_EQ(unlink(Path("dir").c_str()), 0);
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(bdaSwitch.CreateObject(&first), 1);
  EXPECT_EQ(bdaSwitch.FullDeleteTree(Path("dir").c_str()), 1);
  ASSERT_EQ(symlink(outside_.path().c_str(), Path("dir").c_str()), 0);
  EXPECT_EQ(bdaSwitch.CreateObject(&second), 0);
  EXPECT_TRUE(Listing(outside_.path()).empty());
}

TEST_F(PosixLayer, ANewFileGoesWhereItsPathLeadsNowAndNeverThroughALink) {
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  RdaActElement sub = Element(Path("dir/sub"), OBJ_DIR, S_IFDIR | 0755);
  ASSERT_EQ(bdaSwitch.CreateObject(&sub), 1);  // dir is kept open as a parent
  const RdaActElement first = OpenNewFile(Path("dir/first"));
  EXPECT_EQ(SysFile.element, &first);
  CloseSysFile();

  // Replaced by another directory: the next file goes into that one.
  ASSERT_EQ(rename(Path("dir").c_str(), Path("moved").c_str()), 0);
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  const RdaActElement second = OpenNewFile(Path("dir/second"));
  EXPECT_EQ(SysFile.element, &second);
  CloseSysFile();
  EXPECT_TRUE(Exists(Path("dir/second")));
  EXPECT_EQ(Listing(Path("moved")), (std::set<std::string>{"first", "sub"}));

  // Replaced by a link: no file is made, neither where it leads nor where the directory went.
  ASSERT_EQ(rename(Path("dir").c_str(), Path("moved2").c_str()), 0);
  ASSERT_EQ(symlink(outside_.path().c_str(), Path("dir").c_str()), 0);
  vexa_test::reports.clear();
  RdaActElement third = Element(Path("dir/third"), OBJ_FILE, S_IFREG | 0644);
  EXPECT_EQ(bdaSwitch.CreateObject(&third), 0);
  EXPECT_EQ(SysFile.state, SYS_FILE_FAILED);
  EXPECT_EQ(ReportsOf(kSet, 13).size(), 1u);
  RdaActElement deeper = Element(Path("dir/sub/third"), OBJ_FILE, S_IFREG | 0644);
  ASSERT_EQ(mkdir((outside_ / "sub").c_str(), 0755), 0);
  EXPECT_EQ(bdaSwitch.CreateObject(&deeper), 0);
  EXPECT_EQ(Listing(outside_.path()), std::set<std::string>{"sub"});
  EXPECT_TRUE(Listing(outside_ / "sub").empty());
  EXPECT_EQ(Listing(Path("moved2")), std::set<std::string>{"second"});

  // -slink enters it.
  opt.followSlink = 1;
  const RdaActElement fourth = OpenNewFile(Path("dir/fourth"));
  EXPECT_EQ(SysFile.element, &fourth);
  CloseSysFile();
  EXPECT_TRUE(Exists(outside_ / "fourth"));
}

TEST_F(PosixLayer, EntersLinksOnlyInTheTrustedPrefixOrWithSlink) {
  // The tree root itself is a link: entered, as the system resolves it.
  ASSERT_EQ(mkdir(Path("realRoot").c_str(), 0755), 0);
  ASSERT_EQ(symlink(Path("realRoot").c_str(), Path("linkRoot").c_str()), 0);
  rda_test::TrustedRoot() = Path("linkRoot");
  RdaActElement inRoot = Element(Path("linkRoot/file"), OBJ_FILE, S_IFREG | 0644);
  EXPECT_EQ(bdaSwitch.CreateObject(&inRoot), 1);
  CloseSysFile();
  EXPECT_TRUE(Exists(Path("realRoot/file")));
  RdaActElement rootDir = Element(Path("linkRoot"), OBJ_DIR, S_IFDIR | 0755);
  ASSERT_NE(bdaSwitch.OpenDir(&rootDir), nullptr);
  EXPECT_STREQ(bdaSwitch.ReadDir(&RdaSysDir), "file");
  EXPECT_EQ(bdaSwitch.CloseDir(&RdaSysDir), 1);

  // Below it only with -slink.
  ASSERT_EQ(symlink(outside_.path().c_str(), Path("realRoot/planted").c_str()), 0);
  RdaActElement below = Element(Path("linkRoot/planted/new"), OBJ_DIR, S_IFDIR | 0755);
  EXPECT_EQ(bdaSwitch.CreateObject(&below), 0);
  opt.followSlink = 1;
  EXPECT_EQ(bdaSwitch.CreateObject(&below), 1);
  EXPECT_TRUE(Exists(outside_ / "new"));
}

// ---- Existence and volume checks -------------------------------------------------------------

TEST_F(PosixLayer, ChecksExistenceWithoutFollowingAFinalLink) {
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  WriteFile(Path("file"), "f");
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(Path("dir").c_str(), Path("linkToDir").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", Path("dangling").c_str()), 0);
  const struct {
    const char* name;
    int exists;
    int32_t type;
  } cases[] = {
      {"dir", 1, OBJ_DIR},           {"file", 1, OBJ_FILE},        {"fifo", 1, OBJ_FIFO},
      {"linkToDir", 1, OBJ_UNKNOWN}, {"dangling", 1, OBJ_UNKNOWN}, {"missing", 0, -1},
      {"file/below", 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t type = -1;
    EXPECT_EQ(bdaSwitch.CheckExist(Path(c.name).c_str(), &type), c.exists);
    EXPECT_EQ(type, c.type);
  }
  int32_t type = -1;
  EXPECT_EQ(bdaSwitch.CheckExist("/", &type), 1);
  EXPECT_EQ(type, OBJ_DIR);
}

TEST_F(PosixLayer, FillsTheVolumeRecordWithItsOwnCopyOfThePath) {
  std::string path = Path("volume");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  ASSERT_EQ(bdaSwitch.CheckForNFS(path.c_str()), 1);
  ASSERT_NE(SysVolume.path, nullptr);
  EXPECT_NE(SysVolume.path, path.c_str());
  EXPECT_STREQ(SysVolume.path, path.c_str());
  EXPECT_EQ(SysVolume.fsType, FS_TYPE_UNKNOWN);
  EXPECT_EQ(SysVolume.fullDevice, Lstat(path).st_dev);
  EXPECT_EQ(bdaSwitch.CheckForNFS(Path("missing").c_str()), 0);
  EXPECT_STREQ(SysVolume.path, path.c_str());

  ASSERT_EQ(bdaSwitch.CheckVol(root_.path().c_str()), 1);  // the earlier copy is released
  EXPECT_STREQ(SysVolume.path, root_.path().c_str());
  EXPECT_EQ(SysVolume.device, static_cast<uint32_t>(Lstat(root_.path()).st_dev));
  EXPECT_EQ(bdaSwitch.CheckVol(Path("missing").c_str()), 0);
  const auto reports = ReportsOf(kSet, 17);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(LevelOf(reports[0]), 1);
}

// A directory held since start is where the restore writes, wherever it went: the volume
// search takes it from its descriptor and never looks its path up again.
TEST_F(PosixLayer, TakesTheVolumeOfAHeldDirectoryFromItsDescriptor) {
  const std::string path = Path("volume");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  ASSERT_EQ(PosixHoldDirectory(path.c_str()), 1);
  const dev_t device = Lstat(path).st_dev;
  ASSERT_EQ(rename(path.c_str(), Path("moved").c_str()), 0);
  ASSERT_EQ(bdaSwitch.CheckForNFS(path.c_str()), 1);
  EXPECT_STREQ(SysVolume.path, path.c_str());
  EXPECT_EQ(SysVolume.fullDevice, device);
}

// ---- Directories, files, locks
// -------------------------------------------------------------------

TEST_F(PosixLayer, ReadsTheOneOpenDirectory) {
  WriteFile(Path("list/a"), "a");
  WriteFile(Path("list/b"), "b");
  ASSERT_EQ(mkdir(Path("list/c").c_str(), 0755), 0);
  RdaActElement dir = Element(Path("list"), OBJ_DIR, S_IFDIR | 0755);
  RdaSysDirEntry* const entry = bdaSwitch.OpenDir(&dir);
  ASSERT_EQ(entry, &RdaSysDir);
  EXPECT_EQ(SysDirNext, 1);
  EXPECT_EQ(entry->element, &dir);
  EXPECT_EQ(entry->pathLength, Path("list").size());
  std::set<std::string> names;
  while (const char* name = bdaSwitch.ReadDir(entry)) {
    names.insert(name);
    EXPECT_STREQ(SysPathName, Path("list").c_str());
    strcat(SysPathName, "/appended by the caller");
  }
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(bdaSwitch.CloseDir(entry), 1);
  EXPECT_EQ(SysDirNext, 0);
  EXPECT_STREQ(SysPathName, Path("list").c_str());

  RdaActElement missing = Element(Path("missing"), OBJ_DIR, S_IFDIR | 0755);
  EXPECT_EQ(bdaSwitch.OpenDir(&missing), nullptr);
  EXPECT_EQ(SysDirNext, 0);
}

TEST_F(PosixLayer, LocksTheWholeFileAgainstOtherProcesses) {
  WriteFile(Path("locked"), "data");
  RdaActElement element = Element(Path("locked"), OBJ_FILE, S_IFREG | 0644);
  element.objSize = 4;
  RdaSysFile* const file = bdaSwitch.OpenFile(&element);
  ASSERT_EQ(file, &SysFile);
  ASSERT_EQ(file->state, SYS_FILE_OPEN);
  EXPECT_EQ(file->size, 4u);
  auto otherCanLock = [&]() {
    const pid_t child = fork();
    if (child == 0) {
      const int fd = open(Path("locked").c_str(), O_RDWR);
      struct flock request = {};
      request.l_type = F_WRLCK;
      request.l_whence = SEEK_SET;
      _exit(fd >= 0 && fcntl(fd, F_SETLK, &request) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_EQ(bdaSwitch.LockFile(file), 1);
  EXPECT_EQ(file->locked, 1);
  EXPECT_FALSE(otherCanLock());
  EXPECT_EQ(bdaSwitch.UnlockFile(file), 1);
  EXPECT_EQ(file->locked, 0);
  EXPECT_TRUE(otherCanLock());
  EXPECT_EQ(bdaSwitch.UnlockFile(file), 1);  // not locked: nothing to do
  EXPECT_EQ(bdaSwitch.CloseFile(file), 1);
  EXPECT_EQ(file->state, SYS_FILE_CLOSED);
  EXPECT_EQ(file->descriptor, -1);
  EXPECT_EQ(bdaSwitch.CloseFile(file), 1);  // closed already

  RdaActElement missing = Element(Path("missing"), OBJ_FILE, S_IFREG | 0644);
  missing.objSize = 99;
  EXPECT_EQ(bdaSwitch.OpenFile(&missing)->state, SYS_FILE_FAILED);
  EXPECT_EQ(SysFile.size, 0u);
  const auto reports = ReportsOf(kSet, 13);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(LevelOf(reports[0]), 2);

  // A newly created file is locked with -lock.
  opt.lock = 1;
  const RdaActElement made = OpenNewFile(Path("new"));
  EXPECT_EQ(SysFile.element, &made);
  EXPECT_EQ(SysFile.locked, 1);
  CloseSysFile();
}

TEST_F(PosixLayer, FindsTheDeviceSizeByReadingAndPutsTheOffsetBack) {
  const struct {
    size_t size;
    int32_t blockSize;
  } cases[] = {
      {0, 1024},    {1, 1024}, {1023, 1024},           {1024, 1024},
      {1025, 1024}, {5000, 0}, {(3u << 20) + 5, 1024}, {70000, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = Path("device" + std::to_string(c.size));
    WriteFile(path, Pattern(c.size));
    RdaActElement element = Element(path, OBJ_FILE, S_IFREG | 0644);
    RdaSysFile* const file = bdaSwitch.OpenFile(&element);
    ASSERT_EQ(file->state, SYS_FILE_OPEN);
    file->blockSize = c.blockSize;
    ASSERT_EQ(lseek(file->descriptor, 17, SEEK_SET), 17);
    EXPECT_EQ(bdaSwitch.Capacity(file), 1);
    EXPECT_EQ(file->size, c.size);
    EXPECT_EQ(lseek(file->descriptor, 0, SEEK_CUR), 17);
    EXPECT_EQ(bdaSwitch.CloseFile(file), 1);
  }
}

TEST_F(PosixLayer, WritesAtAnOffsetIntoAnExistingFile) {
  WriteFile(Path("sfr"), "0123456789");
  RdaActElement element = Element(Path("sfr"), OBJ_FILE, S_IFREG | 0644);
  EXPECT_EQ(bdaSwitch.RestoreSFR(&element, 3, "abc", 3), 1);
  EXPECT_EQ(element.bytesRestored, 3u);
  EXPECT_EQ(ReadFile(Path("sfr")), "012abc6789");
  RdaActElement missing = Element(Path("missing"), OBJ_FILE, S_IFREG | 0644);
  EXPECT_EQ(bdaSwitch.RestoreSFR(&missing, 0, "abc", 3), 0);
  EXPECT_FALSE(Exists(Path("missing")));
  EXPECT_EQ(ReportsOf(kSet, 13).size(), 1u);
}

TEST_F(PosixLayer, TakesNoAclRecords) {
  RdaActElement element = Element(Path("x"), OBJ_FILE, S_IFREG | 0644);
  DaRecordHeader header{};
  EXPECT_EQ(bdaSwitch.AclRec(&header, &element), 0);
  EXPECT_EQ(element.acl, nullptr);
}

}  // namespace
