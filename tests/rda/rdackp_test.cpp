// Checkpoint restart: the slot file byte for byte against a hand-built file, loading with
// the CRC and range fallbacks, files that hold no checkpoint, corrupt and truncated files
// and symbolic links planted at checkpoint paths, the hashed names, the move into the new
// session, the resumed selection (skipping, the object in progress recreated, parent
// directory times), tree changes and message 1200 with its rate, and the ends of
// checkpointing. Every file lives under a fresh temporary KZ2CHECKPOINTDIR.
#include "da/rda/rdackp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmn/cmndirs.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/crc.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdastat.h"
#include "da/rda/rdasw.h"
#include "ipc/ipc.h"
#include "reportlog.h"
#include "testutil.h"

CMN_SOURCE_ID("tests/rda/rdackp_test.cpp");

namespace {

using vexa_test::CaptureReport;
using vexa_test::echoReports;

namespace fs = std::filesystem;
using vexa_test::EnvGuard;
using vexa_test::ReadFile;
using vexa_test::TempDir;
using vexa_test::WriteFile;

constexpr int32_t kStart = 1234;

time_t fakeNow = 1'000'000;
time_t FakeClock() { return fakeNow; }

// How many reports hold `id`.
int ReportsOf(const char* id) { return static_cast<int>(vexa_test::CountReports(id)); }

// ---- Switch slots the checkpoint module calls, over the real disk ----------------------

bool deleteFails = false;
std::vector<std::string> deleted;
struct TimeReset {
  std::string path;
  uint32_t mtime;
  uint32_t atime;
};
std::vector<TimeReset> timeResets;

int FakeCheckExist(const char* path, int32_t* type) {
  struct stat st;
  if (lstat(path, &st) != 0) return 0;
  *type = S_ISDIR(st.st_mode)    ? OBJ_DIR
          : S_ISREG(st.st_mode)  ? OBJ_FILE
          : S_ISLNK(st.st_mode)  ? OBJ_SLNK
          : S_ISFIFO(st.st_mode) ? OBJ_FIFO
                                 : OBJ_UNKNOWN;
  return 1;
}
int FakeFullDeleteTree(const char* path) {
  deleted.emplace_back(path);
  if (deleteFails) return 0;
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec ? 0 : 1;
}
int FakeResetDtx(RdaActElement* element) {
  timeResets.push_back(
      {element->objFullName, element->objTime[RDA_TIME_MTIME], element->objTime[RDA_TIME_ATIME]});
  return 1;
}

ssize_t FailingWrite(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}

// ---- Slots built by hand ---------------------------------------------------------------

void PutU32(std::string& s, size_t offset, uint32_t value) { memcpy(&s[offset], &value, 4); }
void PutText(std::string& s, size_t offset, const std::string& text) {
  memcpy(&s[offset], text.data(), text.size());
}
uint32_t GetU32(const std::string& s, size_t offset) {
  uint32_t v = 0;
  memcpy(&v, s.data() + offset, 4);
  return v;
}

struct SlotSpec {
  uint32_t counter = 1;
  int32_t state = CKP_STATE_UPDATE;
  int32_t conflictS = RS_CREATE;
  int32_t conflictA = RDA_APPLY_ALL;
  std::string object;
  std::string path;
  int32_t hardlinks = 0;
  uint32_t numTimestamps = 0;
  uint32_t numSkipped = 0;
  std::vector<uint32_t> times;
  bool badCrc = false;
};

SlotSpec Slot(uint32_t counter, const std::string& object, const std::string& path) {
  SlotSpec spec;
  spec.counter = counter;
  spec.object = object;
  spec.path = path;
  return spec;
}

// One slot of 3356 bytes, field by field at the documented offsets.
std::string SlotBytes(const SlotSpec& spec) {
  std::string s(CKP_SLOT_BYTES, '\0');
  PutU32(s, 0, spec.counter);
  PutU32(s, 4, uint32_t(spec.state));
  PutU32(s, 8, uint32_t(spec.conflictS));
  PutU32(s, 12, uint32_t(spec.conflictA));
  PutText(s, 16, spec.object.substr(0, 1024));
  PutText(s, 1040, spec.path.substr(0, 2048));
  PutU32(s, 3088, uint32_t(spec.hardlinks));
  PutU32(s, 3092, spec.numTimestamps);
  PutU32(s, 3096, spec.numSkipped);
  for (size_t i = 0; i < spec.times.size() && i < 50; ++i) PutU32(s, 3152 + 4 * i, spec.times[i]);
  PutU32(s, 3352, CmnGenerateCRC(s.data(), 3352) ^ (spec.badCrc ? 1u : 0u));
  return s;
}

size_t SlotSizeHere() { return CkpSlotSize(sysconf(_SC_PAGESIZE)); }

// A whole file: the two slots, each padded to the slot size.
std::string FileBytes(const std::string& slot0, const std::string& slot1) {
  std::string file(2 * SlotSizeHere(), '\0');
  PutText(file, 0, slot0);
  PutText(file, SlotSizeHere(), slot1);
  return file;
}

std::string Empty() { return std::string(CKP_SLOT_BYTES, '\0'); }

// ---- The fixture -----------------------------------------------------------------------

class Ckp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CmnInit("VOLRESTORE", "", "", "", "", 0);
    IpcInit();
  }

  void SetUp() override {
    base_ = tmp_ / "ckp";
    env_ = std::make_unique<EnvGuard>("KZ2CHECKPOINTDIR", base_.c_str());
    flush_ = std::make_unique<EnvGuard>("KZ2CHECKPOINTFLUSHINTERVAL", nullptr);
    update_ = std::make_unique<EnvGuard>("KZ2CHECKPOINTUPDATEINTERVAL", nullptr);
    opt = RdaOptions{};
    // The texts are the library's own, as the option parser leaves them: the exit
    // function of a death test releases them.
    opt.volume = StrNewCopy("/");
    opt.name = StrNewCopy("host:/export");
    opt.sessionId = StrNewCopy("2024/01/02-3");
    opt.startTime = kStart;
    opt.overwriteMode = RDA_OVERWRITE_MERGE;
    opt.curTree = -1;
    TreeRecInit(&opt.trees, RDA_OPT_LIST_SIZE);
    fakeNow = 1'000'000;
    rdaStatClock = FakeClock;
    vexa_test::ClearReports();
    ErhSetHooks(nullptr, CaptureReport, CaptureReport);
    savedSwitch_ = bdaSwitch;
    bdaSwitch.CheckExist = FakeCheckExist;
    bdaSwitch.FullDeleteTree = FakeFullDeleteTree;
    bdaSwitch.ResetDtx = FakeResetDtx;
    deleteFails = false;
    deleted.clear();
    timeResets.clear();
    SysActSize = 64;
    SysActArray = static_cast<RdaActElement*>(calloc(size_t(SysActSize), sizeof(RdaActElement)));
    SysActNext = -1;
    OldSysActNext = -1;
    xattrCtl = 0;
    getCkpStatusHook = nullptr;
    CkpContextInit();
  }

  void TearDown() override {
    CkpFree();
    Disconnect();
    for (int i = 0; i < SysActSize; ++i) free(SysActArray[i].objFullName);
    free(SysActArray);
    SysActArray = nullptr;
    SysActSize = 0;
    SysActNext = OldSysActNext = -1;
    OptFreeAll();
    opt = RdaOptions{};
    bdaSwitch = savedSwitch_;
    kz2FileSys = kz2FileSysDefault;
    rdaStatClock = [] { return time(nullptr); };
    ErhSetHooks(nullptr, nullptr, nullptr);
    getCkpStatusHook = nullptr;
    update_.reset();
    flush_.reset();
    env_.reset();
  }

  RdaTreeEntry* AddTree(const std::string& path) { return TreeAdd(&opt.trees, path.c_str()); }

  // Element `level` of the active-restore stack.
  void Element(int level, const std::string& path, uint32_t type, uint32_t apply, uint32_t mtime) {
    RdaActElement& e = SysActArray[level];
    free(e.objFullName);
    e.objFullName = strdup(path.c_str());
    e.objType = type;
    e.applyAttr = apply;
    e.objTime[RDA_TIME_MTIME] = mtime;
  }

  std::string TreeFile(const char* session, int tree) {
    char out[4096];
    EXPECT_EQ(CkpTreeFile(session, tree, out, sizeof out), 1);
    return out;
  }
  std::string SessionDir(const char* session) {
    char out[4096];
    EXPECT_EQ(CkpSessionDir(session, out, sizeof out), 1);
    return out;
  }

  // A resumed restore of session "old" whose tree 0 file holds `file` (no file when null).
  void Resume(const std::string* file) {
    if (opt.resume == nullptr) opt.resume = StrNewCopy("old");
    if (file) {
      const std::string path = TreeFile("old", 0);
      fs::create_directories(fs::path(path).parent_path());
      fs::permissions(base_, fs::perms::owner_all);
      for (fs::path p = fs::path(path).parent_path(); p != fs::path(base_); p = p.parent_path())
        fs::permissions(p, fs::perms::owner_all);
      WriteFile(path, *file, 0600);
    }
    CkpInitialisation();
  }

  // Controller mode on one end of a socket pair.
  void Connect() {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peerFd_ = sv[1];
    RsmIpcHandle = IpcAttachConnection(sv[0], sv[0]);
    ASSERT_GE(RsmIpcHandle, 0);
    fcntl(peerFd_, F_SETFL, O_NONBLOCK);
  }
  void Disconnect() {
    if (RsmIpcHandle >= 0) IpcCloseConnection(RsmIpcHandle);
    RsmIpcHandle = -1;
    if (peerFd_ >= 0) close(peerFd_);
    peerFd_ = -1;
  }
  // The fields of every message waiting at the peer (the number first).
  std::vector<std::vector<std::string>> Received() {
    std::string data;
    char chunk[4096];
    for (ssize_t n; (n = read(peerFd_, chunk, sizeof chunk)) > 0;) data.append(chunk, size_t(n));
    std::vector<std::vector<std::string>> out;
    size_t pos = 0;
    while (data.size() - pos >= 4) {
      uint32_t be = 0;
      memcpy(&be, data.data() + pos, 4);
      const size_t len = ntohl(be);
      if (pos + 4 + len > data.size()) break;
      const std::string payload = data.substr(pos + 4, len);
      std::vector<std::string> fields;
      size_t at = 0;
      while (at < payload.size() && payload[at] != '\0') {
        if (payload[at] == ' ') ++at;
        const size_t end = payload.find('\0', at);
        fields.push_back(payload.substr(at, end - at));
        at = end + 1;
      }
      out.push_back(fields);
      pos += 4 + len;
    }
    EXPECT_EQ(pos, data.size());
    return out;
  }

  TempDir tmp_;
  std::string base_;
  std::unique_ptr<EnvGuard> env_, flush_, update_;
  RdaFsSwitch savedSwitch_{};
  int peerFd_ = -1;
};

// ---- Names -----------------------------------------------------------------------------

TEST_F(Ckp, HashedNamesAreTwentyOneDigitsOfTheSha1) {
  // SHA-1("abc") = a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d: the high digit of the
  // first 19 bytes, then both digits of the last.
  const void* whole[] = {"abc"};
  const size_t wholeLength[] = {3};
  char name[CKP_HASH_TEXT_SIZE];
  CkpHashName(whole, wholeLength, 1, name);
  EXPECT_STREQ(name, "a9334086b32775c69dd9d");
  const void* split[] = {"a", "", "bc"};
  const size_t splitLength[] = {1, 0, 2};
  CkpHashName(split, splitLength, 3, name);
  EXPECT_STREQ(name, "a9334086b32775c69dd9d");

  // Object directory: H(volume, -name); tree file: H(start time in host order, tree path,
  // -as followed by -into when either is given).
  char out[4096];
  ASSERT_EQ(CkpObjectDir(out, sizeof out), 1);
  EXPECT_EQ(std::string(out), base_ + "/2f88716dee83b313201e6");
  AddTree("/a");
  AddTree("/a")->as = strdup("/x");
  RdaTreeEntry* const both = AddTree("/a");
  both->as = strdup("/x");
  both->into = strdup("/y");
  AddTree("/a")->into = strdup("/y");
  const std::string session = base_ + "/2f88716dee83b313201e6/2024_01_02-3/";
  EXPECT_EQ(TreeFile(opt.sessionId, 0), session + "180ed7eb00b8a6afc921b");
  EXPECT_EQ(TreeFile(opt.sessionId, 1), session + "7010bdeecf799a94e08fb");
  EXPECT_EQ(TreeFile(opt.sessionId, 2), session + "6a27574b97f728d07816b");
  EXPECT_EQ(TreeFile(opt.sessionId, 3), session + "156ebffe535aa82583f42");
  EXPECT_EQ(CkpTreeFile(opt.sessionId, 4, out, sizeof out), 0);
  EXPECT_EQ(CkpTreeFile(opt.sessionId, 0, out, 20), 0);  // does not fit
}

TEST_F(Ckp, SessionIdsBecomeSafeFileNames) {
  const struct {
    const char* id;
    const char* name;
  } cases[] = {
      {"a/b\\c:d e", "a_b_c_d_e"},
      {"..", "__"},
      {".", "_"},
      {"...", "___"},
      {"", "_"},
      {nullptr, "_"},
      {"a..b", "a..b"},
      {"../x", ".._x"},
  };
  for (const auto& c : cases) {
    char out[64];
    CkpSanitiseId(c.id, out, sizeof out);
    EXPECT_STREQ(out, c.name) << (c.id ? c.id : "(null)");
  }
  char small[4];
  CkpSanitiseId("abcdef", small, sizeof small);
  EXPECT_STREQ(small, "abc");
}

TEST_F(Ckp, BaseDirectoryDefaultsToTheInstallationTree) {
  EnvGuard unset("KZ2CHECKPOINTDIR", nullptr);
  CkpContextInit();
  char out[4096];
  ASSERT_EQ(CkpBaseDir(out, sizeof out), 1);
  EXPECT_EQ(std::string(out), std::string(cmnZorTmp) + "/Checkpoint");
  EXPECT_NE(std::string(cmnZorTmp).find("/var/opt/vexa/tmp"), std::string::npos);
}

// ---- Writing ---------------------------------------------------------------------------

TEST_F(Ckp, SlotsAreWrittenByteForByteAsLaidDown) {
  AddTree("/a");
  CkpInitialisation();
  const std::string sessionDir = SessionDir(opt.sessionId);
  struct stat st;
  ASSERT_EQ(lstat(sessionDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // /a/b/f being restored: /a is to get its attributes (mtime 111), /a/b not (222).
  Element(0, "/a", OBJ_DIR, RDA_APPLY_ALL, 111);
  Element(1, "/a/b", OBJ_DIR, RDA_APPLY_NONE, 222);
  Element(2, "/a/b/f", OBJ_FILE, RDA_APPLY_ALL, 333);
  SysActNext = 2;
  OldSysActNext = 1;
  Ckp_SetCurrentObject("/a/b/f");
  Ckp_SetHardlinksPending(0);
  WriteCheckpoint_ObjectUpdate("/a/b/f", RS_CREATE, RDA_APPLY_ALL);

  const std::string path = TreeFile(opt.sessionId, 0);
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  SlotSpec first = Slot(1, "/a/b/f", "/a/b/f");
  first.numTimestamps = 3;
  first.times = {111, 0, 0};
  EXPECT_EQ(ReadFile(path), FileBytes(SlotBytes(first), Empty()));

  // Object end: the other slot, the path of the update repeated, -1 for the decision; the
  // object's level is the previous one now.
  SysActNext = -1;
  OldSysActNext = 2;
  Ckp_IncHardlinksPending();
  WriteCheckpoint_ObjectEnd();
  SlotSpec second = first;
  second.counter = 2;
  second.state = CKP_STATE_END;
  second.conflictS = second.conflictA = -1;
  second.hardlinks = 1;
  EXPECT_EQ(ReadFile(path), FileBytes(SlotBytes(first), SlotBytes(second)));

  // A third write goes to slot 0 again.
  Ckp_SetCurrentObject("/a/g");
  Element(1, "/a/g", OBJ_FILE, RDA_APPLY_ALL, 444);
  SysActNext = 1;
  OldSysActNext = 1;
  WriteCheckpoint_ObjectUpdate("/a/g", RS_EXIST, RDA_APPLY_NONE);
  const std::string file = ReadFile(path);
  EXPECT_EQ(GetU32(file, 0), 3u);
  EXPECT_EQ(file.substr(16, 5), std::string("/a/g\0", 5));
  EXPECT_EQ(GetU32(file, 3092), 2u);
  EXPECT_EQ(file.substr(SlotSizeHere()),
            FileBytes(SlotBytes(first), SlotBytes(second)).substr(SlotSizeHere()));
}

TEST_F(Ckp, DepthCountsLevelsBeyondFiftyAsSkipped) {
  AddTree("/");
  CkpInitialisation();
  std::string path;
  for (int level = 0; level < 55; ++level) {
    path += "/d" + std::to_string(level);
    Element(level, path, OBJ_DIR, RDA_APPLY_ALL, 1000 + uint32_t(level));
  }
  SysActNext = 54;
  Ckp_SetCurrentObject(path.c_str());
  WriteCheckpoint_ObjectUpdate(path.c_str(), RS_CREATE, RDA_APPLY_ALL);
  const std::string file = ReadFile(TreeFile(opt.sessionId, 0));
  EXPECT_EQ(GetU32(file, 3092), 50u);
  EXPECT_EQ(GetU32(file, 3096), 5u);
  EXPECT_EQ(GetU32(file, 3152), 1000u);
  EXPECT_EQ(GetU32(file, 3152 + 49 * 4), 1049u);
  EXPECT_EQ(GetU32(file, 3352), CmnGenerateCRC(file.data(), 3352));

  // An object at the top level (depth 1) saves no time at all.
  Ckp_SetCurrentObject("/top");
  SysActNext = 0;
  OldSysActNext = -1;
  WriteCheckpoint_ObjectUpdate("/top", RS_CREATE, RDA_APPLY_ALL);
  const std::string top = ReadFile(TreeFile(opt.sessionId, 0)).substr(SlotSizeHere());
  EXPECT_EQ(GetU32(top, 3092), 0u);
  EXPECT_EQ(GetU32(top, 3096), 0u);
}

TEST_F(Ckp, NothingIsWrittenThroughPlantedLinksOrIntoSharedDirectories) {
  const std::string victim = tmp_ / "victim";
  enum Plant { kFileLink, kSessionLink, kBaseGroupWritable, kFifo };
  for (const Plant plant : {kFileLink, kSessionLink, kBaseGroupWritable, kFifo}) {
    SCOPED_TRACE(int(plant));
    TearDown();
    fs::remove_all(base_);
    SetUp();
    WriteFile(victim, "victim", 0600);
    AddTree("/a");
    const std::string session = SessionDir(opt.sessionId);
    const std::string file = TreeFile(opt.sessionId, 0);
    fs::create_directories(fs::path(session).parent_path());
    fs::permissions(base_, fs::perms::owner_all);
    fs::permissions(fs::path(session).parent_path(), fs::perms::owner_all);
    if (plant == kSessionLink) {
      const std::string elsewhere = tmp_ / "elsewhere";
      fs::create_directories(elsewhere);
      fs::create_directory_symlink(elsewhere, session);
    } else {
      fs::create_directories(session);
      fs::permissions(session, fs::perms::owner_all);
      if (plant == kFileLink) fs::create_symlink(victim, file);
      if (plant == kFifo) {
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
      }
      if (plant == kBaseGroupWritable)
        fs::permissions(base_, fs::perms::owner_all | fs::perms::group_write);
    }
    CkpInitialisation();
    Ckp_SetCurrentObject("/a/f");
    WriteCheckpoint_ObjectUpdate("/a/f", RS_CREATE, RDA_APPLY_ALL);
    EXPECT_EQ(CkpCtx.aborted, 1);
    EXPECT_EQ(CkpFileCtx.descriptor, -1);
    EXPECT_EQ(ReportsOf("84:1403"), 1);
    EXPECT_EQ(ReadFile(victim), "victim");
    if (plant == kSessionLink) {
      EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
    }
  }
}

TEST_F(Ckp, AFailedWriteEndsCheckpointingOnly) {
  AddTree("/a");
  CkpInitialisation();
  kz2FileSys.write = FailingWrite;
  Ckp_SetCurrentObject("/a/f");
  WriteCheckpoint_ObjectUpdate("/a/f", RS_CREATE, RDA_APPLY_ALL);
  kz2FileSys = kz2FileSysDefault;
  EXPECT_EQ(CkpCtx.aborted, 1);
  EXPECT_EQ(ReportsOf("84:1403"), 1);
  // Nothing more is tried, and the end is reported once.
  WriteCheckpoint_ObjectEnd();
  AbortCheckpointing();
  EXPECT_EQ(CkpFileCtx.descriptor, -1);
  EXPECT_EQ(ReportsOf("84:1403"), 1);
}

TEST_F(Ckp, WithoutStartTimeOrInPreviewNothingIsWritten) {
  AddTree("/a");
  opt.startTime = 0;
  CkpInitialisation();
  EXPECT_EQ(CkpCtx.aborted, 1);
  EXPECT_EQ(ReportsOf("84:1403"), 0);  // disabled, not ended
  Ckp_SetCurrentObject("/a/f");
  WriteCheckpoint_ObjectUpdate("/a/f", RS_CREATE, RDA_APPLY_ALL);
  EXPECT_FALSE(fs::exists(base_));

  CkpContextInit();
  opt.startTime = kStart;
  opt.preview = 1;
  CkpInitialisation();
  EXPECT_EQ(CkpCtx.aborted, 0);
  Ckp_SetCurrentObject("/a/f");
  WriteCheckpoint_ObjectUpdate("/a/f", RS_CREATE, RDA_APPLY_ALL);
  EXPECT_FALSE(fs::exists(base_));
}

TEST_F(Ckp, ObjectsOutsideEveryTreeAreNotCheckpointed) {
  AddTree("/a");
  AddTree("/b");
  CkpInitialisation();
  EXPECT_EQ(CkpGetTreeIndex("/b/x"), 1);
  EXPECT_EQ(CkpGetTreeIndex("/a/x"), 0);
  EXPECT_EQ(CkpGetTreeIndex("/ab"), -1);
  EXPECT_EQ(CkpGetTreeIndex("/a"), -1);  // the tree's own directory is not below it
  Ckp_SetCurrentObject("/c/x");
  WriteCheckpoint_ObjectUpdate("/c/x", RS_CREATE, RDA_APPLY_ALL);
  EXPECT_EQ(CkpFileCtx.descriptor, -1);
  EXPECT_TRUE(fs::is_empty(SessionDir(opt.sessionId)));
}

TEST_F(Ckp, ATreeIsClosedAsFinishedWhenTheNextBegins) {
  AddTree("/a");
  AddTree("/b");
  CkpInitialisation();
  Connect();
  Ckp_SetCurrentObject("/a/f");
  WriteCheckpoint_ObjectUpdate("/a/f", RS_CREATE, RDA_APPLY_ALL);
  WriteCheckpoint_ObjectEnd();
  Ckp_SetCurrentObject("/b/g");
  WriteCheckpoint_ObjectUpdate("/b/g", RS_CREATE, RDA_APPLY_ALL);

  const std::string first = ReadFile(TreeFile(opt.sessionId, 0));
  EXPECT_EQ(GetU32(first, 0), 3u);  // slot 0 was written third
  EXPECT_EQ(GetU32(first, 4), uint32_t(CKP_STATE_TREE_DONE));
  EXPECT_EQ(first[16], '\0');
  EXPECT_EQ(first[1040], '\0');
  EXPECT_EQ(GetU32(first, 8), uint32_t(-1));
  EXPECT_EQ(GetU32(first, 3352), CmnGenerateCRC(first.data(), 3352));
  const std::string second = ReadFile(TreeFile(opt.sessionId, 1));
  EXPECT_EQ(GetU32(second, 0), 1u);
  EXPECT_EQ(second.substr(16, 5), std::string("/b/g\0", 5));

  // Opening a file and finishing a tree are told at once; the object end in between
  // waited for the interval.
  const std::vector<std::vector<std::string>> expected = {
      {"1200", "1", "/a/", "/a/f"}, {"1200", "3", "/a/", ""}, {"1200", "1", "/b/", "/b/g"}};
  EXPECT_EQ(Received(), expected);
}

TEST_F(Ckp, UpdatesComeAtMostOncePerIntervalUnlessForced) {
  EnvGuard interval("KZ2CHECKPOINTUPDATEINTERVAL", "30");
  AddTree("/a");
  CkpInitialisation();
  EXPECT_EQ(ckpUpdateInterval, 30);
  Connect();
  Ckp_SetCurrentObject("/a/f");
  WriteCheckpoint_ObjectUpdate("/a/f", RS_CREATE, RDA_APPLY_ALL);  // file opened: forced
  fakeNow += 30;
  WriteCheckpoint_ObjectEnd();  // not more than 30 s: held back
  fakeNow += 1;
  Ckp_SetCurrentObject("/a/g");
  WriteCheckpoint_ObjectUpdate("/a/g", RS_CREATE, RDA_APPLY_ALL);  // 31 s: sent
  fakeNow -= 100;
  WriteCheckpoint_ObjectEnd();  // a clock that went back does not silence them
  AbortCheckpointing();         // forced
  const std::vector<std::vector<std::string>> expected = {{"1200", "1", "/a/", "/a/f"},
                                                          {"1200", "1", "/a/", "/a/g"},
                                                          {"1200", "2", "/a/", "/a/g"},
                                                          {"1200", "4", "", ""}};
  EXPECT_EQ(Received(), expected);
}

TEST_F(Ckp, OldSessionsAreRemovedWithoutFollowingLinks) {
  AddTree("/a");
  char objectDir[4096];
  ASSERT_EQ(CkpObjectDir(objectDir, sizeof objectDir), 1);
  const std::string outside = tmp_ / "outside";
  WriteFile(outside + "/keep", "keep", 0600);
  WriteFile(std::string(objectDir) + "/S0/tree", "x", 0600);
  WriteFile(std::string(objectDir) + "/stray", "x", 0600);
  fs::create_directory_symlink(outside, std::string(objectDir) + "/link");
  WriteFile(SessionDir(opt.sessionId) + "/mine", "x", 0600);
  fs::permissions(base_, fs::perms::owner_all);
  fs::permissions(objectDir, fs::perms::owner_all);
  fs::permissions(SessionDir(opt.sessionId), fs::perms::owner_all);

  CkpInitialisation();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(objectDir))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"2024_01_02-3"});
  EXPECT_TRUE(fs::exists(SessionDir(opt.sessionId) + "/mine"));
  EXPECT_EQ(ReadFile(outside + "/keep"), "keep");
}

// A restore of the same object starts while another one runs: it leaves the running
// session's checkpoints alone (and removes the ones of a session that is gone). The running
// restore is then killed, and its resume goes on from its checkpoint.
TEST_F(Ckp, ARestoreLeavesTheCheckpointsOfOneThatRunsAndItsResumeGoesOn) {
  AddTree("/a")->into = StrNewCopy("/out");
  char objectDir[4096];
  ASSERT_EQ(CkpObjectDir(objectDir, sizeof objectDir), 1);
  WriteFile(std::string(objectDir) + "/gone/tree", "x", 0600);  // a session that ended
  fs::permissions(base_, fs::perms::owner_all);
  fs::permissions(objectDir, fs::perms::owner_all);

  // The running restore, in a process of its own: its checkpointing starts, and it holds
  // until it is killed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t running = fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    close(ready[0]);
    alarm(60);  // never outlive a parent that failed
    SAFE_FREE(opt.sessionId);
    opt.sessionId = StrNewCopy("running");
    CkpInitialisation();
    const char ok = CkpCtx.aborted ? 'n' : 'y';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 'n';
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');
  // Its checkpoint, as it wrote it by now.
  const std::string file = FileBytes(SlotBytes(Slot(5, "/a/one", "/out/one")), Empty());
  WriteFile(TreeFile("running", 0), file, 0600);

  CkpInitialisation();  // the restore that starts now
  EXPECT_TRUE(fs::exists(TreeFile("running", 0))) << "the running session's checkpoint went";
  EXPECT_FALSE(fs::exists(std::string(objectDir) + "/gone"));

  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
  CkpContextInit();
  SAFE_FREE(opt.sessionId);
  opt.sessionId = StrNewCopy("resumed");
  opt.resume = StrNewCopy("running");
  CkpInitialisation();
  ASSERT_EQ(CkpCtx.treeCount, 1);
  EXPECT_STREQ(CkpCtx.trees[0].object, "/a/one");
  EXPECT_EQ(CkpCtx.trees[0].ckpReached, CKP_NOT_REACHED);
  EXPECT_EQ(ReadFile(TreeFile("resumed", 0)), file);
}

// ---- Loading ---------------------------------------------------------------------------

TEST_F(Ckp, TheNewerValidSlotIsLoadedAndTheFileMoved) {
  const SlotSpec older = Slot(5, "/a/old", "/out/old");
  const SlotSpec newer = Slot(6, "/a/new", "/out/new");
  auto with = [](SlotSpec s, auto change) {
    change(s);
    return s;
  };
  const struct {
    const char* what;
    std::string slot0, slot1;
    const char* object;
  } cases[] = {
      {"larger counter in slot 1", SlotBytes(older), SlotBytes(newer), "/a/new"},
      {"larger counter in slot 0", SlotBytes(newer), SlotBytes(older), "/a/new"},
      {"tie", SlotBytes(with(older, [](SlotSpec& s) { s.counter = 6; })), SlotBytes(newer),
       "/a/old"},
      {"newer with bad CRC", SlotBytes(older),
       SlotBytes(with(newer, [](SlotSpec& s) { s.badCrc = true; })), "/a/old"},
      {"only slot 1 valid", SlotBytes(with(newer, [](SlotSpec& s) { s.badCrc = true; })),
       SlotBytes(older), "/a/old"},
      {"other slot never written", Empty(), SlotBytes(older), "/a/old"},
      {"newer with 51 times", SlotBytes(older),
       SlotBytes(with(newer, [](SlotSpec& s) { s.numTimestamps = 51; })), "/a/old"},
      {"newer with an unknown state", SlotBytes(older),
       SlotBytes(with(newer, [](SlotSpec& s) { s.state = 7; })), "/a/old"},
      {"newer with a relative path", SlotBytes(older),
       SlotBytes(with(newer, [](SlotSpec& s) { s.path = "out/new"; })), "/a/old"},
      {"newer with a '..' path", SlotBytes(older),
       SlotBytes(with(newer, [](SlotSpec& s) { s.path = "/out/../etc"; })), "/a/old"},
      {"newer with an unknown status", SlotBytes(older),
       SlotBytes(with(newer, [](SlotSpec& s) { s.conflictS = 1000; })), "/a/old"},
      {"newer with skipped levels below 50 times", SlotBytes(older),
       SlotBytes(with(newer, [](SlotSpec& s) { s.numSkipped = 2; })), "/a/old"},
      {"newer outside the output", SlotBytes(older),
       SlotBytes(with(newer, [](SlotSpec& s) { s.path = "/etc/cron.d/new"; })), "/a/old"},
      {"newer beside the -into directory", SlotBytes(older),
       SlotBytes(with(newer, [](SlotSpec& s) { s.path = "/outside/new"; })), "/a/old"},
      {"newer above the -into directory", SlotBytes(older),
       SlotBytes(with(newer, [](SlotSpec& s) { s.path = "/"; })), "/a/old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    fs::remove_all(base_);
    SetUp();
    AddTree("/a")->into = StrNewCopy("/out");
    const std::string file = FileBytes(c.slot0, c.slot1);
    Resume(&file);
    ASSERT_EQ(CkpCtx.treeCount, 1);
    const CkpTreeCtx& t = CkpCtx.trees[0];
    EXPECT_STREQ(t.object, c.object);
    EXPECT_EQ(t.ckpReached, CKP_NOT_REACHED);
    EXPECT_FALSE(fs::exists(TreeFile("old", 0)));
    EXPECT_EQ(ReadFile(TreeFile(opt.sessionId, 0)), file);
  }
}

TEST_F(Ckp, FilesWithoutACheckpointRestartTheTree) {
  const struct {
    const char* what;
    bool exists;
    std::string file;
  } cases[] = {
      {"no file", false, ""},
      {"empty file", true, ""},
      {"both counters 0", true, FileBytes(Empty(), Empty())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    fs::remove_all(base_);
    SetUp();
    AddTree("/a");
    Resume(c.exists ? &c.file : nullptr);
    ASSERT_EQ(CkpCtx.treeCount, 1);
    EXPECT_STREQ(CkpCtx.trees[0].object, "");
    EXPECT_EQ(CkpCtx.trees[0].ckpReached, CKP_PASSED);
    EXPECT_EQ(Ckp_CheckCorruptedFileCornerCase(), 1);
    EXPECT_EQ(getCkpStatus(), 1);
    // Such a tree is checkpointed from its first object.
    Ckp_SetCurrentObject("/a/f");
    EXPECT_EQ(Ckp_OverrideObjSelected(), 0);
    WriteCheckpoint_ObjectUpdate("/a/f", RS_CREATE, RDA_APPLY_ALL);
    EXPECT_EQ(GetU32(ReadFile(TreeFile(opt.sessionId, 0)), 0), 1u);
  }
}

TEST_F(Ckp, UnusableCheckpointsEndTheResumedRestore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SlotSpec good = Slot(2, "/a/f", "/a/f");
  auto bad = good;
  bad.badCrc = true;
  auto links = good;
  links.hardlinks = 2;
  const std::string valid = FileBytes(SlotBytes(good), Empty());
  const struct {
    const char* what;
    std::string file;
    bool link;
    const char* message;
  } cases[] = {
      {"both slots bad", FileBytes(SlotBytes(bad), SlotBytes(bad)), false, "84:1400"},
      {"one bad, the other never written", FileBytes(SlotBytes(bad), Empty()), false, "84:1400"},
      {"truncated", valid.substr(0, SlotSizeHere() + 100), false, "84:1400"},
      {"hard links pending", FileBytes(SlotBytes(links), Empty()), false, "84:1402"},
      {"symbolic link at the path", "", true, "84:1400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    fs::remove_all(base_);
    SetUp();
    AddTree("/a");
    if (c.link) {
      const std::string target = tmp_ / "target";
      WriteFile(target, valid, 0600);
      const std::string path = TreeFile("old", 0);
      fs::create_directories(fs::path(path).parent_path());
      fs::create_symlink(target, path);
    }
    echoReports = true;
    EXPECT_EXIT(Resume(c.link ? nullptr : &c.file), ::testing::ExitedWithCode(3), c.message);
    echoReports = false;
  }
  // A resumed restore needs the start time of the failed one.
  opt.startTime = 0;
  EXPECT_EXIT(Resume(nullptr), ::testing::ExitedWithCode(3), "");
}

TEST_F(Ckp, SavedTimesBelongToTheLeadingDirectoriesOfThePath) {
  SlotSpec spec = Slot(1, "/a/b/c/f", "/out/b/c/f");
  spec.numTimestamps = 5;
  spec.times = {10, 0, 30, 40, 50};
  AddTree("/a")->into = StrNewCopy("/out");
  const std::string file = FileBytes(SlotBytes(spec), Empty());
  Resume(&file);
  const CkpTreeCtx& t = CkpCtx.trees[0];
  ASSERT_EQ(t.numTimestamps, 5);
  const char* directories[] = {"/out", "/out/b", "/out/b/c", "/out/b/c/f", ""};
  for (int i = 0; i < 5; ++i) {
    EXPECT_STREQ(t.timestamps[i].directory, directories[i]) << i;
    EXPECT_EQ(t.timestamps[i].mtime, spec.times[size_t(i)]);
  }
}

TEST_F(Ckp, ACheckpointReachesNothingOutsideTheOutput) {
  // A failed session's file that names directories outside where the restore writes: the
  // slot is refused, or its times above the output are dropped, and nothing outside gets
  // its times reset.
  const struct {
    const char* what;
    const char* tree;
    const char* into;
    const char* as;
    const char* path;
    bool loaded;
    std::vector<std::string> resets;  // innermost first
  } cases[] = {
      {"path outside -into", "/fuzz", "/restored", nullptr, "/etc/xxxx/f/g", false, {}},
      {"path inside -into",
       "/fuzz",
       "/restored",
       nullptr,
       "/restored/fuzz/d/f",
       true,
       {"/restored/fuzz/d", "/restored/fuzz", "/restored"}},
      {"levels above -into",
       "/fuzz",
       "/srv/restored",
       nullptr,
       "/srv/restored/fuzz/d/f",
       true,
       {"/srv/restored/fuzz/d", "/srv/restored/fuzz", "/srv/restored"}},
      {"path beside -as", "/fuzz", nullptr, "/srv/new", "/srv/newer/d/f", false, {}},
      {"levels above -as",
       "/fuzz",
       nullptr,
       "/srv/new",
       "/srv/new/d/f",
       true,
       {"/srv/new/d", "/srv/new"}},
      {"path outside the tree", "/fuzz/d", nullptr, nullptr, "/fuzz/e/f", false, {}},
      {"levels above the tree", "/fuzz/d", nullptr, nullptr, "/fuzz/d/f", true, {"/fuzz/d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    fs::remove_all(base_);
    SetUp();
    RdaTreeEntry* const tree = AddTree(c.tree);
    if (c.into) tree->into = StrNewCopy(c.into);
    if (c.as) tree->as = StrNewCopy(c.as);
    const SlotSpec older = Slot(1, "/fuzz/d/before", "");
    SlotSpec newer = Slot(2, "/fuzz/d/f", c.path);
    newer.state = CKP_STATE_END;
    // A time per level of the path, the object's own level last.
    for (const char ch : std::string(c.path)) newer.numTimestamps += ch == '/' ? 1 : 0;
    for (uint32_t i = 0; i < newer.numTimestamps; ++i) newer.times.push_back(101 + i);
    const std::string file = FileBytes(SlotBytes(older), SlotBytes(newer));
    Resume(&file);
    ASSERT_EQ(CkpCtx.treeCount, 1);
    EXPECT_STREQ(CkpCtx.trees[0].object, c.loaded ? "/fuzz/d/f" : "/fuzz/d/before");
    if (!c.loaded) continue;
    // The finished object is met: the saved times of its directories come back.
    Ckp_SetCurrentObject("/fuzz/d/f");
    EXPECT_EQ(Ckp_OverrideObjSelected(), 1);
    std::vector<std::string> reset;
    for (const TimeReset& r : timeResets) reset.push_back(r.path);
    EXPECT_EQ(reset, c.resets);
  }
}

// ---- Resumed selection -----------------------------------------------------------------

class Resumed : public Ckp {
 protected:
  // Tree <tmp>/a; the failed session stopped at <tmp>/a/b/f (state `state`, decision
  // `status`), with saved times for <tmp>, <tmp>/a, <tmp>/a/b and the file.
  void Start(int32_t state, int32_t status, uint32_t apply = RDA_APPLY_ALL) {
    tree_ = tmp_ / "a";
    object_ = tree_ + "/b/f";
    fs::create_directories(tree_ + "/b");
    AddTree(tree_);
    SlotSpec spec = Slot(4, object_, object_);
    spec.state = state;
    spec.conflictS = status;
    spec.conflictA = int32_t(apply);
    // A time per level of the path (the levels of tmp_ first): 100, 101, ...
    levels_ = 0;
    for (char ch : object_) levels_ += ch == '/' ? 1 : 0;
    spec.numTimestamps = uint32_t(levels_);
    for (int i = 0; i < levels_; ++i) spec.times.push_back(100 + uint32_t(i));
    const std::string file = FileBytes(SlotBytes(spec), Empty());
    Resume(&file);
  }
  // The active-restore stack for the levels of `path` (all directories but the last).
  void Walk(const std::string& path, uint32_t apply) {
    int level = 0;
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1), ++level) {
      const std::string prefix = path.substr(0, at);
      Element(level, prefix, at == std::string::npos ? OBJ_FILE : OBJ_DIR, apply, 7);
      SysActNext = level;
      if (at == std::string::npos) break;
    }
  }

  std::string tree_, object_;
  int levels_ = 0;
};

TEST_F(Resumed, ObjectsBeforeTheCheckpointAreSkippedAndNothingWritten) {
  Start(CKP_STATE_UPDATE, RS_CREATE);
  const std::string moved = ReadFile(TreeFile(opt.sessionId, 0));
  EXPECT_EQ(Ckp_CheckCorruptedFileCornerCase(), 0);
  for (const std::string& name : {tree_ + "/b/e", tree_ + "/a", tree_ + "/b/f2"}) {
    Ckp_SetCurrentObject(name.c_str());
    EXPECT_EQ(Ckp_OverrideObjSelected(), 1) << name;
    WriteCheckpoint_ObjectUpdate(name.c_str(), RS_CREATE, RDA_APPLY_ALL);
  }
  EXPECT_EQ(ReadFile(TreeFile(opt.sessionId, 0)), moved);
  EXPECT_EQ(CkpCtx.trees[0].ckpReached, CKP_NOT_REACHED);
  // Objects of no tree are left to selection.
  Ckp_SetCurrentObject("/elsewhere/x");
  EXPECT_EQ(Ckp_OverrideObjSelected(), 0);
}

TEST_F(Resumed, TheObjectInProgressIsRecreated) {
  enum Disk { kNothing, kFile, kDirectory, kLink, kLinkNotRemoved, kSlinkKept };
  const struct {
    const char* what;
    Disk disk;
    int32_t recorded;  // the failed session's decision
    uint32_t recordedApply;
    int32_t status;
    int create;
    uint32_t apply;
    bool removed;
  } cases[] = {
      {"nothing there", kNothing, RS_CREATE, 1, RS_CREATE, 1, RDA_APPLY_ALL, false},
      {"partly written file", kFile, RS_CREATE, 1, RS_EXIST, 1, RDA_APPLY_ALL, false},
      {"directory", kDirectory, RS_CREATE, 0, RS_EXIST, 0, RDA_APPLY_NONE, false},
      {"link in its place", kLink, RS_CREATE, 1, RS_CREATE, 1, RDA_APPLY_ALL, true},
      {"link that stays", kLinkNotRemoved, RS_CREATE, 1, RS_CONFLICT, 0, RDA_APPLY_NONE, true},
      {"link kept by -slink", kSlinkKept, RS_EXIST, 1, RS_EXIST, 1, RDA_APPLY_ALL, false},
      {"file kept by the failed session", kFile, RS_CONFLICT, 0, RS_CONFLICT, 0, RDA_APPLY_NONE,
       false},
      {"file not overwritten by it", kFile, RS_NO_OVERWRITE, 0, RS_NO_OVERWRITE, 0, RDA_APPLY_NONE,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    fs::remove_all(base_);
    fs::remove_all(tmp_ / "a");
    SetUp();
    Start(CKP_STATE_UPDATE, c.recorded, c.recordedApply);
    opt.followSlink = c.disk == kSlinkKept ? 1 : 0;
    if (c.disk == kFile) WriteFile(object_, "partial", 0600);
    if (c.disk == kDirectory) fs::create_directory(object_);
    if (c.disk == kLink || c.disk == kLinkNotRemoved || c.disk == kSlinkKept)
      fs::create_symlink(tmp_ / "victim", object_);
    deleteFails = c.disk == kLinkNotRemoved;

    Ckp_SetCurrentObject(object_.c_str());
    EXPECT_EQ(Ckp_OverrideObjSelected(), 0);
    EXPECT_EQ(CkpCtx.trees[0].ckpReached, CKP_OBJECT_MET);
    // A level above it that the walk meets first was restored by the failed session.
    int create = -1;
    int32_t status = -1;
    uint32_t apply = 99;
    EXPECT_EQ(Ckp_OverrideResolveConflict((tree_ + "/b").c_str(), &create, &status, &apply), 1);
    EXPECT_EQ(status, RS_NO_OVERWRITE);
    EXPECT_EQ(create, 0);
    EXPECT_EQ(apply, 0u);

    EXPECT_EQ(Ckp_OverrideResolveConflict(object_.c_str(), &create, &status, &apply), 1);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(create, c.create);
    EXPECT_EQ(apply, c.apply);
    EXPECT_EQ(!deleted.empty(), c.removed);
    EXPECT_EQ(ReportsOf("84:122"), c.disk == kLinkNotRemoved ? 1 : 0);
    EXPECT_EQ(CkpCtx.trees[0].ckpReached, CKP_PASSED);
    EXPECT_EQ(Ckp_CheckCorruptedFileCornerCase(), 1);
    if (c.disk == kFile) {
      EXPECT_EQ(ReadFile(object_), "partial");  // truncated by the switch's CreateObject
    }
    // Past the checkpoint the ordinary rules decide, and checkpoints are written again.
    EXPECT_EQ(Ckp_OverrideResolveConflict(object_.c_str(), &create, &status, &apply), 0);
    Ckp_SetCurrentObject((tree_ + "/b/g").c_str());
    EXPECT_EQ(Ckp_OverrideObjSelected(), 0);
    WriteCheckpoint_ObjectUpdate((tree_ + "/b/g").c_str(), RS_CREATE, RDA_APPLY_ALL);
    const std::string file = ReadFile(TreeFile(opt.sessionId, 0));
    EXPECT_EQ(GetU32(file, 0), 1u);
    EXPECT_EQ(file.substr(16, tree_.size() + 4), tree_ + "/b/g");
  }
}

TEST_F(Resumed, NoOverwriteModeLeavesTheLevelsAboveToItsOwnRules) {
  Start(CKP_STATE_UPDATE, RS_CREATE);
  opt.overwriteMode = RDA_OVERWRITE_NONE;
  Ckp_SetCurrentObject(object_.c_str());
  EXPECT_EQ(Ckp_OverrideObjSelected(), 0);
  int create = -1;
  int32_t status = -1;
  uint32_t apply = 99;
  EXPECT_EQ(Ckp_OverrideResolveConflict((tree_ + "/b").c_str(), &create, &status, &apply), 0);
  EXPECT_EQ(CkpCtx.trees[0].ckpReached, CKP_OBJECT_MET);
  // Extended attributes of the object are never decided here.
  xattrCtl = 1;
  EXPECT_EQ(Ckp_OverrideResolveConflict(object_.c_str(), &create, &status, &apply), 0);
  xattrCtl = 0;
  EXPECT_EQ(Ckp_OverrideResolveConflict(object_.c_str(), &create, &status, &apply), 1);
}

TEST_F(Resumed, AFinishedCheckpointObjectIsSkippedAndItsParentsGetTheirTimesBack) {
  Start(CKP_STATE_END, -1, uint32_t(-1));
  Ckp_SetCurrentObject(object_.c_str());
  EXPECT_EQ(Ckp_OverrideObjSelected(), 1);
  EXPECT_EQ(CkpCtx.trees[0].ckpReached, CKP_PASSED);
  // Every saved directory of the tree but the object's own level, innermost first, access
  // time 0 (the directories above the tree are not the restore's).
  ASSERT_EQ(timeResets.size(), 2u);
  std::string expected = object_;
  for (size_t k = 0; k < timeResets.size(); ++k) {
    expected = expected.substr(0, expected.rfind('/'));
    EXPECT_EQ(timeResets[k].path, expected);
    EXPECT_EQ(timeResets[k].mtime, 100u + uint32_t(levels_ - 2) - uint32_t(k));
    EXPECT_EQ(timeResets[k].atime, 0u);
  }
  // The next object is restored normally.
  Ckp_SetCurrentObject((tree_ + "/b/g").c_str());
  EXPECT_EQ(Ckp_OverrideObjSelected(), 0);
}

// The directories on the path of the object the failed session stopped at were left as it
// made them (0700): one whose own record the resumed run kept (Ckp_SkippedParentOfCheckpoint)
// gets all its attributes; one made up by the walk gets at least its saved time.
TEST_F(Resumed, ParentDirectoriesGetTheirOwnAttributesOrTheirSavedTimes) {
  for (const uint32_t own : {uint32_t(RDA_APPLY_ALL), uint32_t(RDA_APPLY_NONE)}) {
    SCOPED_TRACE(own);
    Start(CKP_STATE_UPDATE, RS_CREATE);
    Ckp_SetCurrentObject(object_.c_str());
    ASSERT_EQ(Ckp_OverrideObjSelected(), 0);
    Walk(object_, RDA_APPLY_NONE);
    const int tree = levels_ - 3;  // <tmp>/a: the levels above it are left alone
    SysActArray[tree].applyAttr = own;
    // One level differs from the recorded path: the override stops there.
    const int differs = levels_ - 2;  // <tmp>/a/b
    Element(differs, tree_ + "/x", OBJ_DIR, RDA_APPLY_NONE, 7);
    int create = 0;
    int32_t status = 0;
    uint32_t apply = 0;
    ASSERT_EQ(Ckp_OverrideResolveConflict(object_.c_str(), &create, &status, &apply), 1);
    for (int i = 0; i < levels_; ++i) {
      const RdaActElement& e = SysActArray[i];
      if (i == tree && own == RDA_APPLY_ALL) {
        EXPECT_EQ(e.applyAttr, uint32_t(RDA_APPLY_ALL)) << i;
        EXPECT_EQ(e.objTime[RDA_TIME_MTIME], 7u) << i << ": its record's";
      } else if (i == tree) {
        EXPECT_EQ(e.applyAttr, uint32_t(RDA_APPLY_TIMES)) << i;
        EXPECT_EQ(e.objTime[RDA_TIME_MTIME], 100u + uint32_t(i)) << i;
      } else {
        EXPECT_EQ(e.applyAttr, uint32_t(RDA_APPLY_NONE)) << i;
        EXPECT_EQ(e.objTime[RDA_TIME_MTIME], 7u) << i;
      }
    }
    CkpFree();
  }
}

// Before the checkpoint object is met, the directories on its path are the ones the failed
// session left open: their records are kept; no other object is such a directory.
TEST_F(Resumed, TellsTheDirectoriesThatTheFailedSessionLeftOpen) {
  Start(CKP_STATE_UPDATE, RS_CREATE);
  const struct {
    std::string name;
    int tree;
  } cases[] = {
      {tree_, -1},  // the tree's own directory is never skipped: it goes as any other
      {tree_ + "/b", 0},  {object_, -1},     {tree_ + "/bb", -1},
      {tree_ + "/c", -1}, {tmp_.path(), -1},  // above the tree
  };
  for (const auto& c : cases) {
    Ckp_SetCurrentObject(c.name.c_str());
    EXPECT_EQ(Ckp_SkippedParentOfCheckpoint(c.name.c_str()), c.tree) << c.name;
  }
  Ckp_SetCurrentObject(object_.c_str());
  ASSERT_EQ(Ckp_OverrideObjSelected(), 0);  // met
  Ckp_SetCurrentObject((tree_ + "/b").c_str());
  EXPECT_EQ(Ckp_SkippedParentOfCheckpoint((tree_ + "/b").c_str()), -1) << "once met";
}

TEST_F(Resumed, TheLevelsAboveTheTreeKeepTheirOwnDecision) {
  Start(CKP_STATE_UPDATE, RS_CREATE);
  Ckp_SetCurrentObject(object_.c_str());
  ASSERT_EQ(Ckp_OverrideObjSelected(), 0);
  Walk(object_, RDA_APPLY_NONE);
  int create = 0;
  int32_t status = 0;
  uint32_t apply = 0;
  ASSERT_EQ(Ckp_OverrideResolveConflict(object_.c_str(), &create, &status, &apply), 1);
  // <tmp> and its parents lie above the tree: no saved time is put on them.
  for (int i = 0; i < levels_ - 3; ++i) {
    EXPECT_EQ(SysActArray[i].applyAttr, uint32_t(RDA_APPLY_NONE)) << i;
    EXPECT_EQ(SysActArray[i].objTime[RDA_TIME_MTIME], 7u) << i;
  }
  EXPECT_EQ(SysActArray[levels_ - 3].applyAttr, uint32_t(RDA_APPLY_TIMES));
}

TEST_F(Resumed, AFinishedTreeIsSkippedWhole) {
  tree_ = tmp_ / "a";
  AddTree(tree_);
  SlotSpec done = Slot(9, "", "");
  done.state = CKP_STATE_TREE_DONE;
  done.conflictS = done.conflictA = -1;
  const std::string file = FileBytes(SlotBytes(done), Empty());
  Resume(&file);
  for (const std::string& name : {tree_ + "/x", tree_ + "/y/z"}) {
    Ckp_SetCurrentObject(name.c_str());
    EXPECT_EQ(Ckp_OverrideObjSelected(), 1) << name;
  }
}

TEST_F(Resumed, ANameTooLongForASlotNeverMatchesTheCheckpointObject) {
  tree_ = tmp_ / "a";
  AddTree(tree_);
  const std::string longest = tree_ + "/" + std::string(1022 - tree_.size(), 'n');
  ASSERT_EQ(longest.size(), 1023u);
  const std::string file = FileBytes(SlotBytes(Slot(1, longest, longest)), Empty());
  Resume(&file);
  const std::string longer = longest + "tail";  // the same first 1023 characters
  Ckp_SetCurrentObject(longer.c_str());
  EXPECT_EQ(Ckp_OverrideObjSelected(), 1);
  EXPECT_EQ(CkpCtx.trees[0].ckpReached, CKP_NOT_REACHED);
  Ckp_SetCurrentObject(longest.c_str());
  EXPECT_EQ(Ckp_OverrideObjSelected(), 0);
  EXPECT_EQ(CkpCtx.trees[0].ckpReached, CKP_OBJECT_MET);
}

TEST_F(Resumed, ACheckpointWithoutThePrecisePositionRecreatesNothing) {
  // The failed session stopped at an object but holds no path inside it: no name is its
  // precise position, the empty one least, and nothing is removed or recreated.
  tree_ = tmp_ / "a";
  AddTree(tree_);
  const std::string file = FileBytes(SlotBytes(Slot(1, tree_ + "/b", "")), Empty());
  Resume(&file);
  Ckp_SetCurrentObject((tree_ + "/b").c_str());
  EXPECT_EQ(Ckp_OverrideObjSelected(), 0);
  ASSERT_EQ(CkpCtx.trees[0].ckpReached, CKP_OBJECT_MET);
  int create = -1;
  int32_t status = -1;
  uint32_t apply = 99;
  EXPECT_EQ(Ckp_OverrideResolveConflict("", &create, &status, &apply), 0);
  EXPECT_EQ(create, -1);
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(deleted.empty());
  EXPECT_EQ(CkpCtx.trees[0].ckpReached, CKP_OBJECT_MET);
}

TEST_F(Resumed, PreviewLoadsWithoutMovingTheFile) {
  opt.preview = 1;
  Start(CKP_STATE_UPDATE, RS_CREATE);
  EXPECT_STREQ(CkpCtx.trees[0].object, object_.c_str());
  EXPECT_TRUE(fs::exists(TreeFile("old", 0)));
  EXPECT_FALSE(fs::exists(SessionDir(opt.sessionId)));
}

}  // namespace
