// OES backup plug-in: this program is the plug-in's host. It carries the volume backup
// agent's library whole and exports it, loads the staged libnwbackup.so with global scope,
// and runs the host's calling order (NetWareInit, SysInit, NetWareApiInit, NWSmsOptInit,
// InitTree/GetNextTree with the counting and the backup walk, NWSmsOptExit) against the
// simulated target service over a temporary tree. The stream goes through the real buffer
// manager to the test media agent; records are checked against bytes built here.
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmn/cmndirs.h"
#include "cmn/cmnsrc.h"
#include "cmn/str.h"
#include "da/bda/bdadc.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdastat.h"
#include "da/bda/bdasw.h"
#include "da/bda/tw.h"
#include "da/bda/volbackup.h"
#include "da/dacmn/bdabuf.h"
#include "da/dacmn/recwrite.h"
#include "dacmn/bmtest.h"
#include "netware/nwlogin.h"
#include "netware/nwsmsres.h"
#include "sms/smsapi.h"
#include "smssimctl.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using bmtest::Be16;
using bmtest::Be32;
using bmtest::Rec;

// ---- The plug-in, loaded once -------------------------------------------------------------

struct Plugin {
  // Null when dlopen failed; `error` then holds the dlerror text and no entry point is bound.
  void* handle = nullptr;
  // Entry points looked up by Bind from the plug-in's exported symbols; each stays null when its
  // symbol is absent, and its name is then added to `error`.
  int (*NetWareInit)() = nullptr;
  void (*NetWareApiInit)() = nullptr;
  int (*NWSmsOptInit)(const BdaOptions*) = nullptr;
  int (*NWSmsOptExit)() = nullptr;
  int (*InitTree)() = nullptr;
  int (*GetNextTree)(char*) = nullptr;
  void (*TwTraverseOes)(BdaObjStat*) = nullptr;
  void (*TwBuildCatalogOes)(BdaObjStat*) = nullptr;
  void (*TwBackupObjOes)(BdaObjStat*) = nullptr;
  int (*TwIsExcluded)(const char*, char*) = nullptr;
  int (*TwIsSkipOes)(const BdaObjStat*) = nullptr;
  int (*NetWareReadLink)(BdaObjStat*) = nullptr;
  // The simulated service's test controls (this program) and the credentials
  // (libnwsmsglue.so, loaded with the plug-in).
  void (*SimReset)() = nullptr;
  // The simulator controls are plain functions of this program, so Loaded assigns them directly
  // instead of looking them up.
  void (*SimSetRoot)(const char*) = nullptr;
  void (*SimSetCredentials)(const char*, const char*) = nullptr;
  void (*SimFailNext)(const char*, CCODE, int) = nullptr;
  int (*SimCallCount)(const char*) = nullptr;
  void (*SimSetUnsupported)(uint32_t, uint32_t) = nullptr;
  int (*StoreUserInfo)(NwLoginUserInfo*) = nullptr;
  // Empty only when loading worked and every looked-up symbol was found; otherwise dlerror's text
  // or a list like " NetWareInit InitTree" of the missing names.
  std::string error;
};

template <typename F>
void Bind(Plugin& p, F*& fn, const char* name) {
  // Casts the untyped dlsym result to the member's function pointer type; appending instead of
  // stopping makes SetUp's message list every missing symbol at once.
  fn = reinterpret_cast<F*>(dlsym(p.handle, name));
  if (!fn) p.error += std::string(" ") + name;
}

Plugin& Loaded() {
  // A function-local static, so the plug-in is opened and bound once, on the first call, and stays
  // loaded for every later test in this process; nothing here closes it.
  static Plugin p = [] {
    Plugin q;
    // RTLD_NOW resolves all of the plug-in's undefined symbols at load time, so a reference this
    // program does not export fails here with a dlerror text instead of at its first call.
    q.handle = dlopen(NWBACKUP_PLUGIN, RTLD_NOW | RTLD_GLOBAL);
    if (!q.handle) {
      q.error = dlerror();
      // Returns with nothing bound; SetUp's assertion on `handle` and `error` then stops every
      // test with this message.
      return q;
    }
    Bind(q, q.NetWareInit, "NetWareInit");
    Bind(q, q.NetWareApiInit, "NetWareApiInit");
    Bind(q, q.NWSmsOptInit, "NWSmsOptInit");
    Bind(q, q.NWSmsOptExit, "NWSmsOptExit");
    Bind(q, q.InitTree, "InitTree");
    Bind(q, q.GetNextTree, "GetNextTree");
    Bind(q, q.TwTraverseOes, "TwTraverseOes");
    Bind(q, q.TwBuildCatalogOes, "TwBuildCatalogOes");
    Bind(q, q.TwBackupObjOes, "TwBackupObjOes");
    Bind(q, q.TwIsExcluded, "TwIsExcluded");
    Bind(q, q.TwIsSkipOes, "TwIsSkipOes");
    Bind(q, q.NetWareReadLink, "NetWareReadLink");
    q.SimReset = NWSMSimReset;
    q.SimSetRoot = NWSMSimSetRoot;
    q.SimSetCredentials = NWSMSimSetCredentials;
    q.SimFailNext = NWSMSimFailNext;
    q.SimCallCount = NWSMSimCallCount;
    q.SimSetUnsupported = NWSMSimSetUnsupported;
    // Looked up through the plug-in's handle, so dlsym searches the plug-in and the libraries it
    // pulled in.
    Bind(q, q.StoreUserInfo, "NwLoginStoreUserInfoToSys");
    return q;
  }();
  return p;
}

// ---- Streams built by hand -------------------------------------------------------------------

void PutLe(std::string* out, uint64_t value, int bytes) {
  // Least significant byte first: value 0x0102 with bytes 4 gives 02 01 00 00.
  for (int i = 0; i < bytes; ++i) out->push_back(char((value >> (8 * i)) & 0xFF));
}

void Field(std::string* out, uint32_t fid, const std::string& data) {
  // Each field costs 8 bytes before its data: the id and the length, both 4-byte little-endian;
  // begin with "VXSD" is 12 bytes, end with no data is 8.
  PutLe(out, fid, 4);
  PutLe(out, data.size(), 4);
  *out += data;
}

// The data-set stream of a file or directory as the target service hands it out: begin,
// the data set's name, object (kind, mode bits, mtime), the data in pieces of 1 MiB, end.
std::string DataSetStream(const std::string& path, const std::string& name) {
  struct stat st {};
  // lstat, so a link is described itself and not its target.
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  std::string out;
  Field(&out, SMS_FID_BEGIN, "VXSD");
  Field(&out, SMS_FID_NAME, name);
  std::string object;
  // The object field carries 16 bytes of data (kind, mode, mtime), 24 with its header.
  PutLe(&object, S_ISDIR(st.st_mode) ? 1 : 0, 4);
  PutLe(&object, st.st_mode & 07777, 4);
  PutLe(&object, uint64_t(st.st_mtime), 8);
  Field(&out, SMS_FID_OBJECT, object);
  if (S_ISREG(st.st_mode)) {
    const std::string data = vexa_test::ReadFile(path);
    // A regular file gets one data field per started MiB: 2621440 bytes give pieces of 1048576,
    // 1048576 and 524288; an empty file gets none, and directories never get data fields.
    for (size_t at = 0; at < data.size(); at += 1 << 20)
      Field(&out, SMS_FID_DATA, data.substr(at, 1 << 20));
  }
  Field(&out, SMS_FID_END, "");
  return out;
}

// Deterministic test data; the i >> 9 term shifts the pattern every 512 bytes, so the bytes do not
// repeat with the 256-byte period of i * 131 alone, and `seed` gives each test its own content.
std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

// The first 60 bytes of a sub type 34 record as the agent sends them: the header words in
// network order, the body words in the writer's (little-endian) order.
std::string SidfHeader(uint32_t seqNo, uint32_t length, uint32_t position) {
  std::string h;
  // Header words, each written most significant byte first; the last is the record size, 88 header
  // bytes plus the data, so length 1048488 gives a record of 1048576.
  for (uint32_t w : {0xAAAAAAAAu, 2u, 34u, 1002u, seqNo, 88u + length})
    for (int i = 3; i >= 0; --i) h.push_back(char((w >> (8 * i)) & 0xFF));
  // Placeholder only; the tests compare bytes 0-23 and 32-57 and leave these out.
  h.append(8, '\0');  // bytes 24-31 are not converted: compared separately
  PutLe(&h, 0, 4);    // object id
  PutLe(&h, position, 4);
  PutLe(&h, 0, 4);
  // The data length is split: its low 16 bits here, its high 16 bits in the last word; for 1048488
  // (0xFFFA8) that is 0xFFA8 here and 0x000F at the end.
  PutLe(&h, length & 0xFFFF, 2);
  PutLe(&h, 88, 2);
  PutLe(&h, 0, 4);
  PutLe(&h, 0, 4);  // coding word of a run without encoding
  PutLe(&h, length >> 16, 2);
  return h;
}

// The big-endian word at 78 is the offset of the nul-terminated name inside the attribute record;
// the name is read up to its first nul.
std::string AttrName(const Rec& r) { return std::string(r.bytes.c_str() + Be16(r.bytes, 78)); }
// Same as AttrName for an error record, whose name offset sits at byte 42.
std::string ErrName(const Rec& r) { return std::string(r.bytes.c_str() + Be16(r.bytes, 42)); }

// ---- Fixture ----------------------------------------------------------------------------------

struct Captured {
  // A struct copy keeps only the pointers, so the path and base name are also copied into strings
  // that stay readable after the walk has moved on.
  BdaObjStat obj;
  std::string path;
  std::string baseName;
};
// Filled by Capture during a walk; SetUp clears it, so each test sees only its own objects.
std::vector<Captured> captured;
std::function<void(BdaObjStat*)> around;  // runs before the plug-in's backup of an object

// A walk processor that records each object instead of backing it up, so tests can check the
// status the plug-in built.
void Capture(BdaObjStat* obj) {
  captured.push_back({*obj, StrOrEmpty(obj->path), StrOrEmpty(obj->baseName)});
}

// Runs the test's hook first so it can arm a simulated failure for exactly this object just before
// the plug-in opens and reads it.
void BackupAround(BdaObjStat* obj) {
  if (around) around(obj);
  Loaded().TwBackupObjOes(obj);
}

class NwBackup : public bmtest::DataPath {
 protected:
  // Order matters: the environment is set before CmnResetDirs so the cached directories are worked
  // out again from the new root, and the simulator is reset before it is given its root and
  // credentials.
  void SetUp() override {
    Plugin& p = Loaded();
    ASSERT_TRUE(p.handle && p.error.empty()) << "plug-in: " << p.error;
    p_ = &p;
    // An installation root of our own (credentials file) that still finds the catalogue.
    env_.emplace("KZ2_INSTALLROOT", install_.path().c_str());
    pause_.emplace("KZ2NWOPENPAUSE", "0");
    // Drops directories cached from the previous test's or the outer installation root.
    CmnResetDirs();
    ASSERT_EQ(mkdir((install_ / "root").c_str(), 0700), 0);
    fs::create_directories(install_ / "etc/opt/vexa/client");
    fs::create_directories(install_ / "opt/vexa/lib");
    ASSERT_EQ(symlink(VEXA_STAGE_ROOT "/opt/vexa/lib/nls", (install_ / "opt/vexa/lib/nls").c_str()),
              0);
    bmtest::DataPath::SetUp();
    // The volume the service lists; tests create their objects below it.
    fs::create_directories(data_ + "/vol");

    p.SimReset();
    p.SimSetRoot(data_.c_str());
    // The simulator accepts only this user and password, and the stored record below holds the
    // same pair, so the plug-in's login succeeds.
    p.SimSetCredentials("alice", "secret");
    // Zero-filled first, since memcpy copies no terminator: the name and password stay
    // nul-terminated.
    NwLoginUserInfo record = {};
    memcpy(record.userName, "alice", 5);
    memcpy(record.password, "secret", 6);
    NwLoginSetPasswordLength(&record, 6);
    ASSERT_EQ(p.StoreUserInfo(&record), 1);

    // The agent library's globals live on across tests in this one process, so each is reset here.
    opt = BdaOptions{};
    volume_ = "/vol";
    // Points into volume_'s buffer: a test that changes volume_ must set opt.volume again, as the
    // GroupWise test does.
    opt.volume = volume_.data();
    opt.type = 2;
    // Switched on so SetUpPlugin can check that NetWareInit turns it off.
    opt.hlink = 1;
    opt.enhincr = -1;
    opt.startTime = int32_t(time(nullptr));
    prof = BdaProfile{};
    prof.lastStatusTime = int32_t(time(nullptr));
    dcRec = BdaDcRec{};
    statInfo = SmsStatInfo{};
    SysVolume = BdaSysVolume{};
    SysFile = BdaSysFile{};
    SysDirNext = 0;
    skipSoftLinks = 0;
    BdaExit = nullptr;
    captured.clear();
    around = nullptr;
  }

  void TearDown() override {
    // Only after NWSmsOptInit succeeded in SetUpPlugin; tests that call the plug-in's functions
    // without that set-up skip the exit.
    if (setUp_) p_->NWSmsOptExit();
    for (ArgvVector* list : {&opt.exclude, &opt.only, &opt.skip}) ArgvFree(list);
    opt = BdaOptions{};
    TwFreeCatalog();
    around = nullptr;
    // Null when SetUp failed before the plug-in was checked.
    if (p_) p_->SimReset();
    bmtest::DataPath::TearDown();
    // The guards are released before CmnResetDirs, so the cached directories go back to the outer
    // environment's root.
    pause_.reset();
    env_.reset();
    CmnResetDirs();
  }

  void MakeFile(const std::string& rel, const std::string& data) {
    vexa_test::WriteFile(data_ + rel, data);
  }
  void MakeDir(const std::string& rel) { fs::create_directories(data_ + rel); }
  std::string Real(const std::string& rel) const { return data_ + rel; }
  // The stream of data set `name` of the file-system service.
  std::string StreamOf(const std::string& name) const { return DataSetStream(Real(name), name); }

  // Replaces the list's contents with `items`, so a list can be set more than once in one test.
  static void SetList(ArgvVector* list, const std::vector<std::string>& items) {
    ArgvFree(list);
    ArgvInit(list, 10);
    for (const std::string& item : items) ArgvAdd(list, item.c_str());
  }

  // The plug-in's set-up in the host's order.
  void SetUpPlugin() {
    // The host's order: SysInit fills bdaSwitch with the host's functions and NetWareApiInit then
    // overwrites ten of its slots, so swapping the two would leave the host's functions in place.
    ASSERT_EQ(p_->NetWareInit(), 1);
    EXPECT_EQ(opt.hlink, 0) << "the plug-in switches hard links off";
    ASSERT_EQ(SysInit(), 1);
    p_->NetWareApiInit();
    ASSERT_EQ(p_->NWSmsOptInit(&opt), 1);
    setUp_ = true;
  }

  // One walk over every selected resource with `processor`.
  void Walk(TwProcessor processor) {
    // The processor the traversal calls for each object it keeps.
    TwProcSwitch = processor;
    ASSERT_EQ(p_->InitTree(), 1);
    char name[SMS_NAME_SIZE] = "";
    int resources = 0;
    // GetNextTree returns 1 and fills `name` while resources remain; a resource whose root cannot
    // be stat'ed is left without a walk.
    while (p_->GetNextTree(name) == 1) {
      ++resources;
      BdaObjStat root{};
      if (bdaSwitch.StatObj(name, &root)) p_->TwTraverseOes(&root);
    }
    // Guards against a run that selected no resource and so checked nothing.
    EXPECT_GT(resources, 0);
  }

  fakema::Options Media() const {
    fakema::Options o;
    o.bufSize = 4 * 1048576 + 4096;  // room for three whole 1 MiB records in one block
    o.bufNum = 3;
    return o;
  }

  // The record stream must be started before a walk writes records; CloseStream ends it.
  void OpenStream(const fakema::Options& o) {
    ASSERT_EQ(Open(o), 1);
    ASSERT_EQ(RmWriteStart(1, 0, 0, 2, 0, 1, 0, 0, 0, "host:/vol", "", "VOLBACKUP", "t"), 1);
  }

  std::vector<Rec> CloseStream() {
    EXPECT_EQ(RmWriteEnd(1, 0, 0, 0, 0), 1);
    // Flushes the buffer manager so the last partly filled block reaches the media agent before it
    // is closed.
    EXPECT_EQ(BmFlush(), 1);
    fakema::Result r = Close();
    // front() is only evaluated when the expectation fails, that is when `errors` is not empty.
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    return bmtest::Records(r.blocks);
  }

  // The whole run: set-up, counting walk, backup walk; the records of the stream.
  std::vector<Rec> Backup() {
    SetUpPlugin();
    OpenStream(Media());
    // The counting walk fills the profile counters and the catalogue before the backup walk writes
    // records.
    Walk(Loaded().TwBuildCatalogOes);
    Walk(BackupAround);
    return CloseStream();
  }

  // Records of one object: from its attribute record to the record before the next one.
  static std::vector<Rec> ObjectRecords(const std::vector<Rec>& records, const std::string& name) {
    std::vector<Rec> out;
    bool in = false;
    for (const Rec& r : records) {
      // An attribute record (type 1) starts a run when its name matches and ends any other; for
      // "/vol/d/f" the run is its attribute, data and end records, stopping at the next attribute.
      if (r.type() == 1) in = AttrName(r) == name;
      if (r.type() == 6) in = false;  // the stream's end record
      if (in) out.push_back(r);
    }
    return out;
  }

  static std::vector<std::string> AttrNames(const std::vector<Rec>& records) {
    std::vector<std::string> names;
    for (const Rec& r : records)
      if (r.type() == 1) names.push_back(AttrName(r));
    return names;
  }

  // The data carried by the sub type 34 records of a run of records.
  static std::string SidfData(const std::vector<Rec>& records) {
    std::string data;
    for (const Rec& r : records)
      if (r.type() == 2 && r.subType() == 34) data += r.bytes.substr(88, Be32(r.bytes, 20) - 88);
    return data;
  }

  Plugin* p_ = nullptr;
  vexa_test::TempDir install_;
  // Declared before data_, so it is constructed first and data_ can take its path.
  vexa_test::TempDir tree_;
  const std::string data_ = tree_.path();
  std::string volume_;
  std::optional<vexa_test::EnvGuard> env_;
  std::optional<vexa_test::EnvGuard> pause_;
  // Set only by SetUpPlugin, so TearDown calls NWSmsOptExit only after a successful NWSmsOptInit.
  bool setUp_ = false;
};

// ---- Data records ------------------------------------------------------------------------------

TEST_F(NwBackup, LargeDataSetGivesWholeChunksWithConsecutiveSequenceNumbers) {
  // 2.5 MiB, so the stream needs three records.
  MakeFile("/vol/big", Bytes(2621440, 3));
  const std::vector<Rec> records = Backup();
  const std::vector<Rec> big = ObjectRecords(records, "/vol/big");
  const std::string stream = StreamOf("/vol/big");
  // 68 is begin 12, object 24, three data headers 24 and end 8; "/vol/big" gives the name field 8
  // + 8.
  ASSERT_EQ(stream.size(), 2621440u + 68u + 16u);  // fields around the data; the name

  std::vector<Rec> sidf;
  for (const Rec& r : big)
    if (r.type() == 2) sidf.push_back(r);
  ASSERT_EQ(sidf.size(), 3u);
  // Each full record holds 1048576 - 88 = 1048488 bytes; the third takes the rest, 2621524 -
  // 2096976 = 524548.
  const uint32_t lengths[3] = {1048576 - 88, 1048576 - 88,
                               uint32_t(stream.size()) - 2 * (1048576 - 88)};
  uint32_t position = 0;
  for (size_t i = 0; i < 3; ++i) {
    // The position word is the end offset of the record's data in the stream: 1048488, 2096976,
    // then 2621524.
    position += lengths[i];
    const std::string want = SidfHeader(sidf[0].seqNo() + uint32_t(i), lengths[i], position);
    EXPECT_EQ(sidf[i].bytes.substr(0, 24), want.substr(0, 24)) << "record " << i;
    EXPECT_EQ(sidf[i].bytes.substr(32, 26), want.substr(32, 26)) << "record " << i;
  }
  EXPECT_TRUE(SidfData(big) == stream) << "the data set's stream is carried unchanged";
  // attribute, three data records, end
  ASSERT_EQ(big.size(), 5u);
  // The end record; the word that carries an error number in an error record is 0 here.
  EXPECT_EQ(big.back().type(), 5u);
  EXPECT_EQ(Be32(big.back().bytes, 36), 0u);
}

TEST_F(NwBackup, ReadOfExactlyOneChunkIsFollowedByAnEndingRead) {
  // The stream's fields around the data: begin 12, name 8 + 10, object 24, data 8, end 8.
  MakeFile("/vol/exact", Bytes(1048576 - 88 - 70, 5));
  // With the 70 bytes of fields around the data, the stream fills one 1048576-byte record exactly.
  ASSERT_EQ(StreamOf("/vol/exact").size(), 1048576u - 88u);
  const std::vector<Rec> records = Backup();
  const std::vector<Rec> exact = ObjectRecords(records, "/vol/exact");
  ASSERT_EQ(exact.size(), 3u);
  EXPECT_EQ(exact[1].type(), 2u);
  EXPECT_EQ(exact[1].size(), 1048576u);
  EXPECT_EQ(exact[2].type(), 5u);
  EXPECT_TRUE(SidfData(exact) == StreamOf("/vol/exact"));
  // The directory's stream takes one read, the file's two: the whole chunk and the 0.
  EXPECT_EQ(p_->SimCallCount("NWSMTSReadDataSet"), 3);
}

TEST_F(NwBackup, TreeGivesAttributeStreamAndEndRecordsInScanOrder) {
  MakeDir("/vol/d");
  MakeFile("/vol/d/f", "hello");
  MakeFile("/vol/g", "");
  const std::vector<Rec> records = Backup();
  // Parents come before their children, and the whole of /vol/d before /vol/g.
  EXPECT_EQ(AttrNames(records), (std::vector<std::string>{"/vol", "/vol/d", "/vol/d/f", "/vol/g"}));
  for (const char* name : {"/vol", "/vol/d", "/vol/d/f", "/vol/g"}) {
    const std::vector<Rec> obj = ObjectRecords(records, name);
    ASSERT_EQ(obj.size(), 3u) << name;
    EXPECT_EQ(obj[1].type(), 2u) << name;
    EXPECT_EQ(obj[1].subType(), 34u) << name;
    EXPECT_EQ(obj[2].type(), 5u) << name;
    EXPECT_TRUE(SidfData(obj) == StreamOf(name)) << name;
  }
  uint32_t seq = records.front().seqNo();
  // Sequence numbers run without a gap across every record of the stream.
  for (const Rec& r : records) EXPECT_EQ(r.seqNo(), seq++);
  EXPECT_EQ(prof.objectsCounted, 4);
  // /vol and /vol/d are the directories, /vol/d/f and /vol/g the files.
  EXPECT_EQ(prof.directories, 2);
  EXPECT_EQ(prof.files, 2);
  EXPECT_EQ(prof.objectsDone, 4);
  // One archive-status call per backed-up object.
  EXPECT_EQ(p_->SimCallCount("NWSMTSSetArchiveStatus"), 4);
  EXPECT_EQ(SysDirNext, 0) << "closing a directory data set never pops below an empty stack";
}

// ---- Selection ----------------------------------------------------------------------------------

TEST_F(NwBackup, ExcludedDirectoryTakesEverythingListedBelowIt) {
  MakeDir("/vol/a/sub");
  MakeFile("/vol/a/x", "x");
  MakeFile("/vol/a/sub/z", "z");
  MakeFile("/vol/ab", "not below /vol/a");
  MakeFile("/vol/b/w", "w");
  SetUpPlugin();
  // Given after the set-up, so that the target service lists the directory and the walk's
  // own exclusion has to take it out.
  SetList(&opt.exclude, {"/vol/a"});
  OpenStream(Media());
  Walk(BackupAround);
  const std::vector<Rec> records = CloseStream();
  // /vol/ab stays although its name begins with "/vol/a": the walk matches what lies below by the
  // prefix "/vol/a/" with its slash.
  EXPECT_EQ(AttrNames(records),
            (std::vector<std::string>{"/vol", "/vol/ab", "/vol/b", "/vol/b/w"}));
}

TEST_F(NwBackup, ExclusionPrefixFollowsTheLastExcludedDirectory) {
  // Trace: "/v/a" matches and sets last to "/v/a/", which takes "/v/a/x" and "/v/a/y/z"; "/v/ab"
  // does not start with it and clears it; "*.tmp" catches "/v/b.tmp"; after "/v/c" cleared it,
  // "/v/a/late" is kept, since only the exact path "/v/a" matches the list.
  SetList(&opt.exclude, {"/v/a", "*.tmp"});
  char last[SYS_PATH_MAX] = "";
  struct Step {
    const char* path;
    int excluded;
    const char* lastAfter;
  } steps[] = {
      {"/v", 0, ""},          {"/v/a", 1, "/v/a/"},
      {"/v/a/x", 1, "/v/a/"}, {"/v/a/y/z", 1, "/v/a/"},
      {"/v/ab", 0, ""},       {"/v/b.tmp", 1, "/v/b.tmp/"},
      {"/v/c", 0, ""},        {"/v/a/late", 0, ""},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(p_->TwIsExcluded(s.path, last), s.excluded) << s.path;
    EXPECT_STREQ(last, s.lastAfter) << s.path;
  }
  // A null `last` is accepted: the list alone decides.
  EXPECT_EQ(p_->TwIsExcluded("/v/a", nullptr), 1);
}

TEST_F(NwBackup, SkipTestsBaseNameLinksAndSizeBounds) {
  SetList(&opt.skip, {"*.o"});
  opt.sizeLower = 10;
  opt.sizeUpper = 100;
  struct Case {
    const char* base;
    int type;
    int64_t size;
    int links;
    int skipped;
  } cases[] = {
      {"a.o", 2, 50, 0, 1},  {"a.c", 2, 50, 0, 0}, {"a.c", 2, 9, 0, 1},
      {"a.c", 2, 101, 0, 1}, {"l", 6, 50, 1, 1},   {"l", 6, 50, 0, 0},
  };
  for (const Case& c : cases) {
    BdaObjStat obj{};
    obj.baseName = c.base;
    obj.type = c.type;
    obj.size = c.size;
    skipSoftLinks = c.links;
    EXPECT_EQ(p_->TwIsSkipOes(&obj), c.skipped) << c.base << " " << c.size;
  }
}

TEST_F(NwBackup, SinceTimeLeavesOutOlderObjectsButNotDirectories) {
  MakeDir("/vol/olddir");
  MakeFile("/vol/old", "o");
  MakeFile("/vol/new", "n");
  const time_t now = time(nullptr);
  const struct timeval past[2] = {{1600000000, 0}, {1600000000, 0}};
  const struct timeval future[2] = {{now + 5000, 0}, {now + 5000, 0}};
  ASSERT_EQ(utimes(Real("/vol/old").c_str(), past), 0);
  ASSERT_EQ(utimes(Real("/vol/olddir").c_str(), past), 0);
  ASSERT_EQ(utimes(Real("/vol/new").c_str(), future), 0);
  // /vol/new's change time lies after it and stays; /vol/old is left out; /vol/olddir stays though
  // older, being a directory.
  opt.since = int32_t(now + 1000);  // after every change time
  SetUpPlugin();
  Walk(Capture);
  std::vector<std::string> paths;
  for (const Captured& c : captured) paths.push_back(c.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/vol", "/vol/new", "/vol/olddir"}));
}

TEST_F(NwBackup, LogListsEveryObjectOnTheConsole) {
  MakeDir("/vol/d");
  MakeFile("/vol/d/f", "x");
  opt.log = 1;
  Backup();
  std::string all;
  for (const std::string& t : bmtest::consoleTexts) all += t + "\n";
  for (const char* line : {"d    1 /vol", "d    1 /vol/d", "f    1 /vol/d/f"})
    EXPECT_NE(all.find(line), std::string::npos) << line << " in:\n" << all;
}

TEST_F(NwBackup, GroupWiseObjectsAreNamedBelowTheGroupWiseRootWithoutArchiveStatus) {
  // Only the GroupWise directory tree is listed; the service names its data sets "po1:sub/msg"
  // while the records use the path below "/GroupWise System".
  fs::remove_all(data_ + "/vol");
  MakeDir("/po1/sub");
  MakeFile("/po1/sub/msg", "m");
  volume_ = "/GroupWise System";
  opt.volume = volume_.data();
  const std::vector<Rec> records = Backup();
  EXPECT_EQ(AttrNames(records),
            (std::vector<std::string>{"/GroupWise System/po1", "/GroupWise System/po1/sub",
                                      "/GroupWise System/po1/sub/msg"}));
  EXPECT_TRUE(SidfData(ObjectRecords(records, "/GroupWise System/po1/sub/msg")) ==
              DataSetStream(Real("/po1/sub/msg"), "po1:sub/msg"));
  EXPECT_EQ(p_->SimCallCount("NWSMTSSetArchiveStatus"), 0);
}

// ---- Object status ---------------------------------------------------------------------------

TEST_F(NwBackup, StatusComesFromTheScanInformation) {
  MakeFile("/vol/f", "12345");
  ASSERT_EQ(chown(Real("/vol/f").c_str(), 1234, 4321), 0);
  ASSERT_EQ(chmod(Real("/vol/f").c_str(), 0640), 0);
  const struct timeval tv[2] = {{1600000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimes(Real("/vol/f").c_str(), tv), 0);
  // A sparse file above 4 GiB without a block: the size keeps its high byte.
  {
    vexa_test::WriteFile(Real("/vol/huge"), "");
    // (5 << 32) + 123 = 21474836603, which needs more than 32 bits.
    ASSERT_EQ(truncate(Real("/vol/huge").c_str(), (int64_t(5) << 32) + 123), 0);
  }
  // Data in one block of a large sparse file: the size is what the blocks hold.
  {
    vexa_test::WriteFile(Real("/vol/sparse"), std::string(100, 's'));
    ASSERT_EQ(truncate(Real("/vol/sparse").c_str(), 1 << 20), 0);
  }
  SetUpPlugin();
  Walk(Capture);
  std::map<std::string, Captured> by;
  for (const Captured& c : captured) by[c.path] = c;
  ASSERT_EQ(by.count("/vol"), 1u);
  ASSERT_EQ(by.count("/vol/f"), 1u);

  const BdaObjStat& d = by["/vol"].obj;
  EXPECT_EQ(d.type, 1);
  // Only the file-type bits; the full st_mode is kept in reserved2, as checked for the file below.
  EXPECT_EQ(d.mode, 0x4000u);
  EXPECT_EQ(by["/vol"].baseName, "vol");

  struct stat st {};
  ASSERT_EQ(lstat(Real("/vol/f").c_str(), &st), 0);
  const BdaObjStat& f = by["/vol/f"].obj;
  EXPECT_EQ(by["/vol/f"].baseName, "f");
  EXPECT_EQ(f.objectId, 0u);
  EXPECT_EQ(f.type, 2);
  EXPECT_EQ(f.flags, uint32_t(FLAG_SYS_ATTR));
  EXPECT_EQ(f.linkCount, 1u);
  EXPECT_EQ(f.uid, 1234u);
  EXPECT_EQ(f.gid, 4321u);
  EXPECT_EQ(f.mode, 0x8000u);
  EXPECT_EQ(f.reserved2, uint32_t(st.st_mode));
  EXPECT_EQ(f.mtime, 1700000000u);
  EXPECT_EQ(f.atime, 1600000000u);
  EXPECT_LE(std::abs(int64_t(f.ctime) - int64_t(st.st_ctime)), 2);
  EXPECT_EQ(f.size, 5);
  EXPECT_EQ(f.allocSize, 5);
  EXPECT_EQ(f.rdev, 0u);
  const auto* extra = reinterpret_cast<const uint8_t*>(f.extra);
  EXPECT_EQ(extra[14], 2u);
  EXPECT_EQ(f.extra[5], 5u);
  EXPECT_EQ(f.extra[6], 0640u);
  EXPECT_EQ(f.extra[7], 1u);
  EXPECT_EQ(f.attrAction, NWFS_FILE_SMS);
  EXPECT_EQ(d.attrAction, NWFS_DIR_SMS);

  EXPECT_EQ(by["/vol/huge"].obj.size, (int64_t(5) << 32) + 123);
  EXPECT_EQ(by["/vol/sparse"].obj.size, 4096);
  EXPECT_EQ(by["/vol/sparse"].obj.allocSize, 1 << 20);
}

TEST_F(NwBackup, TimesAreNowWhenTheServiceHasNoDates) {
  MakeFile("/vol/f", "x");
  const struct timeval tv[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimes(Real("/vol/f").c_str(), tv), 0);
  SetUpPlugin();
  // Set after the plug-in's set-up, so only the walk's scans run without dates; they then all take
  // one time no earlier than `before`.
  p_->SimSetUnsupported(7, 0);
  const uint32_t before = uint32_t(time(nullptr));
  Walk(Capture);
  // The volume root and /vol/f.
  ASSERT_EQ(captured.size(), 2u);
  for (const Captured& c : captured) {
    EXPECT_GE(c.obj.mtime, before) << c.path;
    EXPECT_EQ(c.obj.mtime, c.obj.ctime);
    EXPECT_EQ(c.obj.mtime, c.obj.atime);
  }
}

TEST_F(NwBackup, ApiInitReplacesTheTenNetWareSlotsOnly) {
  ASSERT_EQ(SysInit(), 1);
  // A copy of the host's switch, to show which slots NetWareApiInit leaves alone.
  const BdaFsSwitch host = bdaSwitch;
  p_->NetWareApiInit();
  const void* const replaced[] = {
      reinterpret_cast<void*>(bdaSwitch.OpenDir),   reinterpret_cast<void*>(bdaSwitch.ReadDir),
      reinterpret_cast<void*>(bdaSwitch.CloseDir),  reinterpret_cast<void*>(bdaSwitch.OpenFile),
      reinterpret_cast<void*>(bdaSwitch.ReadFile),  reinterpret_cast<void*>(bdaSwitch.ReadLink),
      reinterpret_cast<void*>(bdaSwitch.CloseFile), reinterpret_cast<void*>(bdaSwitch.DumpAttr),
      reinterpret_cast<void*>(bdaSwitch.ResetDtx),  reinterpret_cast<void*>(bdaSwitch.StatObj)};
  const char* const names[] = {"NetWareOpenDir",       "NetWareGetNextObject",  "NetWareCloseDir",
                               "NetWareOpenSMSObject", "NetWareReadObjectData", "NetWareReadLink",
                               "NetWareCloseObject",   "NetWareDumpSIDF",       "NetWareResetDtx",
                               "NetWareStatObj"};
  // The two arrays must stay in the same order: each slot holds the plug-in's own export of that
  // name.
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(replaced[i], dlsym(p_->handle, names[i])) << names[i];
  EXPECT_EQ(bdaSwitch.CheckVol, host.CheckVol);
  EXPECT_EQ(bdaSwitch.LockFile, host.LockFile);
  EXPECT_EQ(bdaSwitch.UnlockFile, host.UnlockFile);
  EXPECT_EQ(bdaSwitch.IsRemote, host.IsRemote);
  EXPECT_EQ(bdaSwitch.Capacity, host.Capacity);
}

TEST_F(NwBackup, SimulatedDataIsReportedWithTheVolumeAndThePath) {
  MakeFile("/vol/a", "aaa");
  opt.simulateData = 1;
  bmtest::reports.clear();
  const std::vector<Rec> records = Backup();
  std::string report;
  for (const std::string& r : bmtest::reports)
    if (r.find("[81:68]") != std::string::npos && r.find("/vol/a") != std::string::npos) report = r;
  ASSERT_FALSE(report.empty()) << bmtest::AllReports();
  // Its first argument is the volume, its second the object.
  const size_t volume = report.find("/vol");
  EXPECT_LT(volume, report.find("/vol/a"));
  EXPECT_NE(report[volume + 4], '/') << report;
}

TEST_F(NwBackup, StatFailureIsReportedAndReturnsZero) {
  MakeFile("/vol/f", "x");
  SetUpPlugin();
  // A resource has to be selected before StatObj can be called on its paths.
  ASSERT_EQ(p_->InitTree(), 1);
  char name[SMS_NAME_SIZE] = "";
  ASSERT_EQ(p_->GetNextTree(name), 1);
  BdaObjStat obj{};
  // Longer than the service's name size, so the stat fails and is reported as 81:76.
  const std::string tooLong = "/vol/" + std::string(SMS_NAME_SIZE + 10, 'n');
  EXPECT_EQ(bdaSwitch.StatObj(tooLong.c_str(), &obj), 0);
  EXPECT_TRUE(bmtest::Reported(81, 76)) << bmtest::AllReports();
}

// ---- Failures ----------------------------------------------------------------------------------

TEST_F(NwBackup, ObjectThatCannotBeOpenedIsSkipped) {
  MakeFile("/vol/a", "aaa");
  MakeFile("/vol/b", "bbb");
  // Armed only for /vol/a, just before its backup; the in-use failure leaves it out with no
  // records at all, while /vol/b is still backed up whole.
  around = [this](BdaObjStat* obj) {
    if (std::string(obj->path) == "/vol/a")
      p_->SimFailNext("NWSMTSOpenDataSetForBackup", NWSMTS_DATA_SET_IN_USE, 1);
  };
  const std::vector<Rec> records = Backup();
  EXPECT_EQ(AttrNames(records), (std::vector<std::string>{"/vol", "/vol/b"}));
  EXPECT_TRUE(ObjectRecords(records, "/vol/b").back().type() == 5u);
}

TEST_F(NwBackup, OpenIsTriedRetriesPlusOneTimes) {
  MakeFile("/vol/a", "aaa");
  // Two busy failures, then the third open succeeds; the guard restores the variable at the end of
  // the test.
  vexa_test::EnvGuard retries("KZ2NWRETRYOPEN", "2");
  around = [this](BdaObjStat* obj) {
    if (std::string(obj->path) == "/vol/a")
      p_->SimFailNext("NWSMTSOpenDataSetForBackup", NWSMTS_DATA_SET_BUSY, 2);
  };
  const std::vector<Rec> records = Backup();
  const std::vector<Rec> a = ObjectRecords(records, "/vol/a");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_TRUE(SidfData(a) == StreamOf("/vol/a"));
  // The directory once, the file three times.
  EXPECT_EQ(p_->SimCallCount("NWSMTSOpenDataSetForBackup"), 4);
}

TEST_F(NwBackup, ReadFailureGivesAnErrorRecord) {
  MakeFile("/vol/a", "aaa");
  around = [this](BdaObjStat* obj) {
    if (std::string(obj->path) == "/vol/a")
      p_->SimFailNext("NWSMTSReadDataSet", NWSMTS_ACCESS_DENIED, 1);
  };
  const std::vector<Rec> records = Backup();
  const std::vector<Rec> a = ObjectRecords(records, "/vol/a");
  // The attribute record and an error record naming the object; no data and no end record follow.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].type(), 4u);
  EXPECT_EQ(ErrName(a[1]), "/vol/a");
  EXPECT_NE(Be32(a[1].bytes, 36), 0u) << "an error record carries an error number";
}

TEST_F(NwBackup, SymbolicLinkGivesAnErrorRecord) {
  SetUpPlugin();
  OpenStream(Media());
  BdaObjStat link{};
  link.type = OBJ_SLNK;
  link.flags = FLAG_SYS_ATTR;
  link.path = "/vol/l";
  link.baseName = "l";
  link.linkCount = 1;
  // The plug-in gives no link target, so the backup writes the attribute record and then an error
  // record.
  EXPECT_EQ(p_->NetWareReadLink(&link), 0);
  p_->TwBackupObjOes(&link);
  const std::vector<Rec> records = CloseStream();
  const std::vector<Rec> l = ObjectRecords(records, "/vol/l");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].type(), 1u);
  EXPECT_EQ(l[1].type(), 4u);
  EXPECT_EQ(ErrName(l[1]), "/vol/l");
}

using NwBackupDeathTest = NwBackup;

TEST_F(NwBackupDeathTest, StreamWriteFailureEndsThroughTheHostExitWithCode4) {
  MakeFile("/vol/big", Bytes(1 << 20, 9));
  SetUpPlugin();
  fakema::Options o;
  // 64 KiB blocks, so the 1 MiB file needs many blocks and the write fails once the agent has gone
  // after the first.
  o.bufSize = 65536;
  o.bufNum = 2;
  o.closeAfterBlocks = 1;  // the media agent goes away after the first block
  // A captureless lambda converts to the function pointer; code 4 from the plug-in becomes exit
  // status 44, told apart from a plain _exit(0).
  BdaExit = [](int code) { _exit(40 + code); };
  // The data path is opened in the child, so that no copy of the media agent's end of the
  // connection stays open in another process.
  EXPECT_EXIT(
      {
        OpenStream(o);
        // The child ends through _exit, which runs no destructor: the media agent's segment
        // is marked for removal as soon as the agent has attached it, so that it goes with
        // the child.
        shmctl(shmget(key_t(peer_->shmKey()), 0, 0), IPC_RMID, nullptr);
        Walk(Loaded().TwBackupObjOes);
        _exit(0);
      },
      ::testing::ExitedWithCode(44), "");
}

}  // namespace
