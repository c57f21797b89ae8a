// The browse agent's listing in-process: the browse build of the switch, the entries of a
// directory and their fields, listings split over several chunks, the checks of a request
// and their errors in message 5, and received messages that are walked only within their
// size. The agent's controller connection is one end of a socket pair; a reader thread
// collects what arrives on the other end.
#include "da/brw/fsbrowse.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmn/cmninit.h"
#include "cmn/erh.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdasw.h"
#include "da/bda/linuxops.h"
#include "da/bda/posixops.h"
#include "da/brw/fsbrsw.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/fstypes.h"
#include "fakesm.h"
#include "ipc/ipc.h"
#include "testutil.h"

namespace {

using vexa_test::TempDir;

// Message 5's fields.
struct Done {
  int code = -1;
  int level = -1;
  std::string function;
  std::string sysText;
};

struct Exchange {
  std::vector<fakesm::Message> chunks;  // 1813
  std::vector<size_t> chunkSizes;       // payload bytes of each chunk
  std::vector<fakesm::Message> others;  // anything but 1813 and 5
  std::vector<Done> dones;              // 5
  std::vector<std::string> errors;      // wire-format violations
};

// Entry fields of a chunk, keyed by name.
struct Entry {
  int64_t objectId, type, uid, gid, mode;
  uint64_t size;
  int64_t mtime, flags;
};

int64_t Number(const std::string& text) { return std::stoll(text); }

std::map<std::string, Entry> Entries(const Exchange& x) {
  std::map<std::string, Entry> out;
  for (const fakesm::Message& m : x.chunks) {
    EXPECT_EQ(m.fields.size() % FSBR_LIST_ENTRY_FIELDS, 0u);
    for (size_t i = 0; i + FSBR_LIST_ENTRY_FIELDS <= m.fields.size(); i += FSBR_LIST_ENTRY_FIELDS) {
      const auto& f = m.fields;
      Entry e{Number(f[i + 1]),
              Number(f[i + 2]),
              Number(f[i + 3]),
              Number(f[i + 4]),
              Number(f[i + 5]),
              uint64_t(std::stoull(f[i + 6])) | (uint64_t(std::stoull(f[i + 7])) << 32),
              Number(f[i + 8]),
              Number(f[i + 9])};
      EXPECT_TRUE(out.emplace(f[i], e).second) << "entry listed twice: " << f[i];
    }
  }
  return out;
}

BdaObjStat ObjOf(const std::string& path) {
  BdaObjStat obj{};
  EXPECT_EQ(FsBrStatObj(path.c_str(), &obj), 1) << path;
  return obj;
}

// What a test swaps into the switch: wrappers that fail or change chosen objects.
std::string failStatOf;  // StatObj of this path fails (ENOENT)
std::string nfsPath;     // this path's stat reports an NFS file system
int openDirError = 0;    // OpenDir fails with this error
int StatWrapper(const char* path, BdaObjStat* obj) {
  if (path == failStatOf) {
    errno = ENOENT;
    return 0;
  }
  if (!FsBrStatObj(path, obj)) return 0;
  if (path == nfsPath) obj->extra[1] = FS_TYPE_NFS;
  return 1;
}
BdaSysDirEntry* OpenDirWrapper(BdaObjStat* obj) {
  if (openDirError != 0) {
    errno = openDirError;
    return nullptr;
  }
  return PosixOpenDir(obj);
}

// The library and the transport, once for the whole program.
class Library : public ::testing::Environment {
 public:
  void SetUp() override {
    CmnInit("DIRBROWSE", "", "", "", "", 0);
    IpcInit();
  }
};
const auto* const library = ::testing::AddGlobalTestEnvironment(new Library);

class Browse : public ::testing::Test {
 protected:
  void SetUp() override {
    ErhSetHooks(nullptr, reportHook, reportHook);
    bdaSwitch = BdaFsSwitch{};
    ASSERT_EQ(FsBrSysInit(), 1);
    ASSERT_EQ(bdaSwitch.CheckVol("/"), 1);
    volume_ = SysVolume;
    bdaSwitch.StatObj = StatWrapper;
    bdaSwitch.OpenDir = OpenDirWrapper;
    failStatOf.clear();
    nfsPath.clear();
    openDirError = 0;
    FsBrSetMountPoint(nullptr);
    buffer_.assign(FSBR_IPC_BUFSIZE, '\0');
    ConIpcBuffer = buffer_.data();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peerFd_ = sv[1];
    handle_ = IpcAttachConnection(sv[0], sv[0]);
    ASSERT_GE(handle_, 0);
    *DaConIpcHandle() = handle_;
    ErhClearErrorM("fsbrowse_test", __LINE__);
  }
  void TearDown() override {
    if (handle_ >= 0) IpcCloseConnection(handle_);
    *DaConIpcHandle() = -1;
    if (peerFd_ >= 0) close(peerFd_);
    ConIpcBuffer = nullptr;
    SysVolume = volume_;
    EXPECT_EQ(SysDirNext, 0) << "a directory was left open";
  }

  // Runs `action` while a reader collects what the agent sends. The action is synchronous:
  // once it has returned, everything it sent is in the socket, so the reader ends when
  // message 5 has arrived or nothing more is there.
  template <typename Action>
  Exchange Run(Action action) {
    Exchange x;
    std::atomic<bool> finished{false};
    std::thread reader([&] { Read(&x, finished); });
    action();
    finished = true;
    reader.join();
    return x;
  }
  Exchange List(const std::string& path) {
    return Run([&] { FsListDir(path.c_str()); });
  }
  // A received message, in the listing buffer as the agent receives it.
  Exchange Handle(const std::string& text) {
    EXPECT_LE(text.size(), buffer_.size());
    memcpy(buffer_.data(), text.data(), text.size());
    int rc = 0;
    Exchange x = Run([&] { rc = FsBrHandleMessage(buffer_.data(), text.size()); });
    handled_ = rc;
    return x;
  }

  // The message text of a request, as the session manager frames it (without the length).
  static std::string Request(int number, const std::vector<std::string>& fields) {
    return fakesm::Frame(number, fields).substr(4);
  }

  int handled_ = 0;
  int peerFd_ = -1;
  int handle_ = -1;
  BdaSysVolume volume_{};
  std::vector<char> buffer_;

 private:
  void Read(Exchange* x, const std::atomic<bool>& finished) {
    std::string data;
    char chunk[65536];
    for (bool done = false; !done;) {
      // Whether the action had finished before this look: then an empty socket is the end.
      const bool last = finished;
      struct pollfd p = {peerFd_, POLLIN, 0};
      if (poll(&p, 1, last ? 0 : 20) <= 0) {
        if (last) break;
        continue;
      }
      const ssize_t n = read(peerFd_, chunk, sizeof chunk);
      if (n <= 0) break;
      data.append(chunk, size_t(n));
      while (data.size() >= 4) {
        uint32_t be = 0;
        memcpy(&be, data.data(), 4);
        const size_t len = ntohl(be);
        if (data.size() < 4 + len) break;
        fakesm::Message m;
        std::string why;
        if (!fakesm::ParsePayload(data.substr(4, len), &m, &why)) x->errors.push_back(why);
        data.erase(0, 4 + len);
        if (m.number == MSG_BROWSE_CHUNK) {
          x->chunks.push_back(m);
          x->chunkSizes.push_back(len);
        } else if (m.number == MSG_BROWSE_DONE) {
          Done d;
          if (m.fields.size() == 4) {
            d.code = int(Number(m.fields[0]));
            d.level = int(Number(m.fields[1]));
            d.function = m.fields[2];
            d.sysText = m.fields[3];
          } else {
            x->errors.push_back("message 5 without its four fields");
          }
          x->dones.push_back(d);
          done = true;
        } else {
          x->others.push_back(m);
        }
      }
    }
    if (!data.empty()) x->errors.push_back("bytes after the last whole message");
  }
};

// A tree of objects with chosen attributes.
void Touch(const std::string& path, time_t when) {
  const struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

TEST(BrowseSwitch, TakesOnlyItsFiveLinuxSlotsAndKeepsThePosixDirectoryReading) {
  bdaSwitch = BdaFsSwitch{};
  ASSERT_EQ(FsBrSysInit(), 1);
  EXPECT_EQ(bdaSwitch.CheckVol, LnxCheckVolPlain);
  EXPECT_EQ(bdaSwitch.CloseDir, LnxCloseDir);
  EXPECT_EQ(bdaSwitch.StatObj, FsBrStatObj);
  EXPECT_EQ(bdaSwitch.IsRemote, LnxIsRemote);
  EXPECT_EQ(bdaSwitch.CloseFile, LnxCloseFile);
  EXPECT_EQ(bdaSwitch.OpenDir, PosixOpenDir);
  EXPECT_EQ(bdaSwitch.ReadDir, PosixReadDir);
  EXPECT_EQ(bdaSwitch.OpenFile, PosixOpenFile);
  EXPECT_EQ(bdaSwitch.ReadLink, PosixReadLink);
  EXPECT_EQ(bdaSwitch.ResetDtx, PosixResetDtx);
  EXPECT_EQ(bdaSwitch.IsMounted, PosixIsMounted);
  EXPECT_EQ(bdaSwitch.DumpAttr, PosixDumpAttr);
  // The volume check never installs the attribute operations in this build, whatever
  // the file system keeps.
  ASSERT_EQ(bdaSwitch.CheckVol("/"), 1);
  EXPECT_EQ(bdaSwitch.OpenDir, PosixOpenDir);
  EXPECT_EQ(bdaSwitch.ReadDir, PosixReadDir);
  EXPECT_EQ(bdaSwitch.DumpAttr, PosixDumpAttr);
  // The volume backup's set is unchanged.
  bdaSwitch = BdaFsSwitch{};
  ASSERT_EQ(SysInit(), 1);
  EXPECT_EQ(bdaSwitch.StatObj, LnxStatObj);
  EXPECT_EQ(bdaSwitch.ReadLink, LnxReadLink);
  EXPECT_EQ(bdaSwitch.ResetDtx, LnxResetDtx);
}

TEST(BrowseSwitch, StatGivesTheTypeOfAnotherFileSystemFromTheMountTable) {
  bdaSwitch = BdaFsSwitch{};
  ASSERT_EQ(FsBrSysInit(), 1);
  ASSERT_EQ(bdaSwitch.CheckVol("/"), 1);
  // A mount point of another file system than the root's, whose mount is its last one.
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::map<std::string, std::pair<std::string, dev_t>> mounts;  // last mount of each point
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devText, root, point, options, word;
    fields >> id >> parent >> devText >> root >> point >> options;
    while (fields >> word && word != "-") {
    }
    std::string type;
    fields >> type;
    unsigned maj = 0, min = 0;
    if (sscanf(devText.c_str(), "%u:%u", &maj, &min) != 2) continue;
    if (point.find('\\') != std::string::npos) continue;
    mounts[point] = {type, makedev(maj, min)};
  }
  for (const auto& [point, mount] : mounts) {
    struct stat st;
    if (point == "/" || FsTypeIdOf(mount.first.c_str()) == FS_TYPE_UNKNOWN ||
        lstat(point.c_str(), &st) != 0 || st.st_dev != mount.second ||
        st.st_dev == SysVolume.fullDevice)
      continue;
    BdaObjStat obj{};
    ASSERT_EQ(FsBrStatObj(point.c_str(), &obj), 1);
    EXPECT_EQ(int32_t(obj.extra[1]), FsTypeIdOf(mount.first.c_str())) << point;
    return;
  }
  GTEST_SKIP() << "no mount of another file system with a known type here";
}

TEST_F(Browse, ListsEveryEntryOnceWithTheFieldsOfItsStatus) {
  TempDir tmp;
  const std::string dir = tmp / "d";
  ASSERT_EQ(mkdir(dir.c_str(), 0750), 0);
  vexa_test::WriteFile(dir + "/plain", "twelve bytes", 0640);
  vexa_test::WriteFile(dir + "/name with blanks and \\ backslash", "", 0600);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0705), 0);
  ASSERT_EQ(symlink("plain", (dir + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
  // A sparse file beyond 4 GiB: its size needs the high half.
  const std::string big = dir + "/big";
  {
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (int64_t(5) << 30) + 7), 0);
    close(fd);
  }
  if (geteuid() == 0) {
    ASSERT_EQ(lchown((dir + "/plain").c_str(), 4321, 8765), 0);
  }
  const char* names[] = {"plain", "name with blanks and \\ backslash", "sub", "link", "fifo",
                         "big"};
  for (const char* name : names) Touch(dir + "/" + name, 1234567890);

  const Exchange x = List(dir);
  EXPECT_TRUE(x.errors.empty());
  ASSERT_EQ(x.dones.size(), 1u);
  EXPECT_EQ(x.dones[0].code, 0);
  EXPECT_TRUE(x.others.empty());
  ASSERT_EQ(x.chunks.size(), 1u);
  const auto entries = Entries(x);
  ASSERT_EQ(entries.size(), std::size(names));
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const auto it = entries.find(name);
    ASSERT_NE(it, entries.end());
    struct stat st;
    ASSERT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
    const Entry& e = it->second;
    EXPECT_EQ(uint32_t(e.objectId), uint32_t(st.st_ino));
    EXPECT_EQ(uint32_t(e.uid), st.st_uid);
    EXPECT_EQ(uint32_t(e.gid), st.st_gid);
    EXPECT_EQ(uint32_t(e.mode), st.st_mode);
    EXPECT_EQ(e.size, uint64_t(st.st_size));
    EXPECT_EQ(e.mtime, 1234567890);
    EXPECT_EQ(e.type, ObjOf(dir + "/" + name).type);
    EXPECT_EQ(e.flags, ObjOf(dir + "/" + name).flags);
  }
  EXPECT_EQ(entries.at("sub").type, OBJ_DIR);
  EXPECT_EQ(entries.at("plain").type, OBJ_FILE);
  EXPECT_EQ(entries.at("link").type, OBJ_SLNK);  // the link itself, not its target
  EXPECT_EQ(entries.at("fifo").type, OBJ_FIFO);
  EXPECT_EQ(entries.at("big").size, (uint64_t(5) << 30) + 7);
  if (geteuid() == 0) {
    EXPECT_EQ(entries.at("plain").uid, 4321);
    EXPECT_EQ(entries.at("plain").gid, 8765);
  }
}

TEST_F(Browse, ALargeDirectoryArrivesInSeveralChunksOfWholeEntries) {
  TempDir tmp;
  const std::string dir = tmp / "many";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::set<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = std::to_string(i) + "-" + std::string(180, 'n');
    vexa_test::WriteFile(dir + "/" + name, "");
    names.insert(name);
  }
  const Exchange x = List(dir);
  EXPECT_TRUE(x.errors.empty());
  ASSERT_EQ(x.dones.size(), 1u);
  EXPECT_EQ(x.dones[0].code, 0);
  EXPECT_GE(x.chunks.size(), 3u);
  for (size_t size : x.chunkSizes) EXPECT_LE(size, size_t(STRMSG_LIMIT_100K));
  std::set<std::string> listed;
  for (const auto& [name, entry] : Entries(x)) listed.insert(name);
  EXPECT_EQ(listed, names);
}

TEST_F(Browse, RefusedRequestsSendOnlyTheirErrorAndListNothing) {
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "mnt").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "other").c_str(), 0755), 0);
  vexa_test::WriteFile(tmp / "other/secret", "x");
  vexa_test::WriteFile(tmp / "mnt/file", "x");
  ASSERT_EQ(symlink((tmp / "other").c_str(), (tmp / "mnt/link").c_str()), 0);
  ASSERT_EQ(mkdir((tmp / "mnt/empty").c_str(), 0755), 0);
  const std::string mnt = tmp / "mnt";
  const struct {
    const char* label;
    std::string path;
    int code;
    int level;
    const char* function;
    bool sysText;
  } cases[] = {
      {"outside", tmp / "other", 1302, 1, "FsListDir: dir not on mpoint", false},
      {"shorter", tmp.path(), 1302, 1, "FsListDir: dir not on mpoint", false},
      {"relative", "mnt", 1302, 1, "FsListDir: dir not on mpoint", false},
      {"parent", mnt + "/../other", 1302, 1, "FsListDir: dir not on mpoint", false},
      {"missing", mnt + "/none", 1302, 1, "FsListDir: invalid directory", true},
      {"too long", mnt + "/" + std::string(1100, 'x'), 1302, 1, "FsListDir: invalid directory",
       true},
      {"file", mnt + "/file", 1306, 1, "FsListDir: not directory", false},
      {"link", mnt + "/link", 1306, 1, "FsListDir: not directory", false},
      {"empty", mnt + "/empty", 1303, 4, "FsListDir: no files", false},
  };
  // The volume is the file system of the mount point, whichever one holds the temporary
  // directory.
  FsBrSetMountPoint(mnt.c_str());
  const BdaObjStat mountPoint = ObjOf(mnt);
  SysVolume.fullDevice = mountPoint.fullDevice;
  SysVolume.device = mountPoint.device;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Exchange x = List(c.path);
    EXPECT_TRUE(x.errors.empty());
    EXPECT_TRUE(x.chunks.empty());
    ASSERT_EQ(x.dones.size(), 1u);
    EXPECT_EQ(x.dones[0].code, c.code);
    EXPECT_EQ(x.dones[0].level, c.level);
    EXPECT_EQ(x.dones[0].function, c.function);
    EXPECT_EQ(!x.dones[0].sysText.empty(), c.sysText) << x.dones[0].sysText;
    EXPECT_EQ(ErhErrno(), 0) << "message 5 leaves the error cleared";
  }
  // The mount point itself, and a sibling that begins with its text (a plain prefix).
  ASSERT_EQ(mkdir((mnt + "2").c_str(), 0755), 0);
  vexa_test::WriteFile(mnt + "2/entry", "");
  for (const std::string& path : {mnt, mnt + "2"}) {
    const Exchange x = List(path);
    ASSERT_EQ(x.dones.size(), 1u);
    EXPECT_EQ(x.dones[0].code, 0) << path;
    EXPECT_FALSE(Entries(x).empty()) << path;
  }
}

TEST_F(Browse, ADirectoryThatCannotBeOpenedGives1305WithTheSystemError) {
  TempDir tmp;
  openDirError = EACCES;
  const Exchange x = List(tmp.path());
  ASSERT_EQ(x.dones.size(), 1u);
  EXPECT_EQ(x.dones[0].code, 1305);
  EXPECT_EQ(x.dones[0].level, 1);
  EXPECT_EQ(x.dones[0].function, "FsListDir: cannot read dir");
  EXPECT_NE(x.dones[0].sysText.find(strerror(EACCES)), std::string::npos) << x.dones[0].sysText;
  EXPECT_TRUE(x.chunks.empty());
}

TEST_F(Browse, AnotherFileSystemIsListedOnlyFromTheRootAndNeverWhenItIsNfs) {
  TempDir tmp;
  vexa_test::WriteFile(tmp / "entry", "");
  // The volume is taken to be another file system than the one holding the directory.
  const struct {
    bool fromRoot;
    bool nfs;
    int code;
  } cases[] = {{true, false, 0}, {true, true, 1304}, {false, false, 1304}, {false, true, 1304}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fromRoot) + std::to_string(c.nfs));
    FsBrSetMountPoint(c.fromRoot ? nullptr : "/");
    const BdaObjStat dir = ObjOf(tmp.path());
    SysVolume.fullDevice = dir.fullDevice + 1;
    SysVolume.device = dir.device + 1;
    nfsPath = c.nfs ? tmp.path() : "";
    const Exchange x = List(tmp.path());
    ASSERT_EQ(x.dones.size(), 1u);
    EXPECT_EQ(x.dones[0].code, c.code);
    EXPECT_EQ(x.chunks.empty(), c.code != 0);
    if (c.code == 1304) {
      EXPECT_EQ(x.dones[0].function, "FsListDir: NFS");
    }
  }
}

TEST_F(Browse, EntriesThatCannotBeStatedOrNamedWholeAreLeftOutAlone) {
  TempDir tmp;
  // A directory whose path is 1,000 characters long: entries up to 22 characters fit.
  std::string dir = tmp.path();
  while (dir.size() < 1000 - 101) {
    dir += "/" + std::string(100, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  dir += "/" + std::string(1000 - dir.size() - 1, 'e');
  ASSERT_EQ(dir.size(), 1000u);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string fits(FSBR_PATH_MAX - 1000 - 1, 'f');  // exactly 1,023 characters
  const std::string tooLong(FSBR_PATH_MAX - 1000, 'g');
  for (const std::string& name : {fits, tooLong, std::string("gone"), std::string("kept")})
    vexa_test::WriteFile(dir + "/" + name, "");
  failStatOf = dir + "/gone";

  const Exchange x = List(dir);
  ASSERT_EQ(x.dones.size(), 1u);
  EXPECT_EQ(x.dones[0].code, 0);
  std::set<std::string> listed;
  for (const auto& [name, entry] : Entries(x)) listed.insert(name);
  EXPECT_EQ(listed, (std::set<std::string>{fits, "kept"}));
}

TEST_F(Browse, ReceivedTextsAreWalkedOnlyWithinTheirSize) {
  TempDir tmp;
  vexa_test::WriteFile(tmp / "entry", "");
  // A whole request is served.
  Exchange x = Handle(Request(MSG_BROWSE_LIST, {tmp.path() + "//"}));
  EXPECT_EQ(handled_, 0);
  ASSERT_EQ(x.dones.size(), 1u);
  EXPECT_EQ(x.dones[0].code, 0);
  EXPECT_EQ(Entries(x).count("entry"), 1u);

  // The same request cut before its final NUL: refused without a look beyond it.
  std::string cut = Request(MSG_BROWSE_LIST, {tmp.path()});
  cut.pop_back();
  x = Handle(cut);
  EXPECT_EQ(handled_, -1);
  EXPECT_TRUE(x.dones.empty());
  EXPECT_TRUE(x.chunks.empty());

  // A request without its path field lists nothing.
  x = Handle(Request(MSG_BROWSE_LIST, {}));
  EXPECT_EQ(handled_, 0);
  ASSERT_EQ(x.dones.size(), 1u);
  EXPECT_EQ(x.dones[0].code, 1302);

  // A path longer than the limit is refused whole, never listed shortened.
  x = Handle(Request(MSG_BROWSE_LIST, {tmp.path() + "/" + std::string(2000, 'p')}));
  ASSERT_EQ(x.dones.size(), 1u);
  EXPECT_EQ(x.dones[0].code, 1302);
  EXPECT_EQ(x.dones[0].function, "FsListDir: invalid directory");
  EXPECT_TRUE(x.chunks.empty());

  // Other messages are ignored; the session manager's abort goes back to the loop, which
  // ends the agent; a text that is no message is an error.
  x = Handle(Request(33, {"1"}));
  EXPECT_EQ(handled_, 0);
  EXPECT_TRUE(x.dones.empty());
  x = Handle(Request(MSG_ABORT, {}));
  EXPECT_EQ(handled_, FSBR_HANDLED_ABORT);
  EXPECT_TRUE(x.dones.empty());
  x = Handle(std::string("x\0\0", 3));
  EXPECT_EQ(handled_, -1);
}

TEST_F(Browse, ABackslashInANameIsNoSeparator) {
  TempDir tmp;
  const std::string dir = tmp / "a\\b";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  vexa_test::WriteFile(dir + "/inside", "");
  ASSERT_EQ(mkdir((tmp / "a").c_str(), 0755), 0);
  vexa_test::WriteFile(tmp / "a/b/elsewhere", "");
  const Exchange x = Handle(Request(MSG_BROWSE_LIST, {dir}));
  ASSERT_EQ(x.dones.size(), 1u);
  EXPECT_EQ(x.dones[0].code, 0);
  const auto entries = Entries(x);
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.count("inside"), 1u);
}

}  // namespace
