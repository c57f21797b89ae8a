// Tests of the OES restore plug-in in a test host: the staged libnwrestore.so is loaded
// into this program (the restore library linked whole, its symbols exported) and driven in
// the host's order: NetWareInit, NWSmsOptInit with the host's options, InitTree /
// GetNextTree, then the real record loop over a built stream of OES data records (system
// records of sub type 34) against the simulated target service over a TempDir tree.
#include "netware/nwrestore/nwrestore.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmn/cmndirs.h"
#include "da/dacmn/oeshost.h"
#include "netware/nwlogin.h"
#include "netware/nwsmsres.h"
#include "rda/rdastream.h"
#include "sms/smsapi.h"
#include "smssimctl.h"
#include "testutil.h"

namespace {

using rda_stream::Obj;
using rda_stream::Stream;

#define SAFE_FREE_TEST(p) safe_free((p), "nwrestore_test", __LINE__)

// ---- The plug-in ----

struct Plugin {
  void* handle = nullptr;
  int (*NetWareInit)() = nullptr;
  int (*NWSmsOptInit)(const RdaOptions*) = nullptr;
  int (*NWSmsOptExit)() = nullptr;
  int (*InitTree)() = nullptr;
  int (*GetNextTree)(char*) = nullptr;
  int (*ParseTrustees)(RdaActElement*, const char*, size_t) = nullptr;
  void (*OesFreeActRec)(RdaActElement*) = nullptr;
  int (*PathIsAs)(const char*, const char*) = nullptr;
  int (*SelectCResource)(const char*) = nullptr;
  void (*SimReset)() = nullptr;
  void (*SimSetRoot)(const char*) = nullptr;
  void (*SimFailNext)(const char*, CCODE, int) = nullptr;
  int (*SimCallCount)(const char*) = nullptr;
  int (*StoreUserInfo)(NwLoginUserInfo*) = nullptr;
  int32_t* kz2Init = nullptr;  // first words: uncompress, data-only
  SmsResource** cResource = nullptr;

  template <typename T>
  void Get(T& fn, const char* name) {
    fn = reinterpret_cast<T>(dlsym(handle, name));
    ASSERT_NE(fn, nullptr) << name;
  }
  void Load() {
    handle = dlopen(NWRESTORE_PLUGIN, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    Get(NetWareInit, "NetWareInit");
    Get(NWSmsOptInit, "NWSmsOptInit");
    Get(NWSmsOptExit, "NWSmsOptExit");
    Get(InitTree, "InitTree");
    Get(GetNextTree, "GetNextTree");
    Get(ParseTrustees, "NetWareParseTrusteesFromSIDF");
    Get(OesFreeActRec, "OesFreeActRec");
    Get(PathIsAs, "NetWarePathIsAs");
    Get(SelectCResource, "SelectCResource");
    SimReset = NWSMSimReset;
    SimSetRoot = NWSMSimSetRoot;
    SimFailNext = NWSMSimFailNext;
    SimCallCount = NWSMSimCallCount;
    Get(StoreUserInfo, "NwLoginStoreUserInfoToSys");
    Get(kz2Init, "kz2Init");
    Get(cResource, "cResource");
  }
};

Plugin& P() {
  static Plugin plugin;
  return plugin;
}

// ---- A simulated NSS behind the management file ----
// The plug-in reads and writes the management file with pread and pwrite; this program
// defines both (and exports them, so they take the plug-in's calls too): on the file of
// the current test they answer as NSS does, every other call goes to the C library.

struct Nss {
  dev_t device = 0;  // the management file of the current test (inode 0: none)
  ino_t inode = 0;
  std::vector<std::string> requests;
  std::string treeReply = "<name><![CDATA[CN=admin.O=acme.T=VEXATREE.]]></name><id>1</id>";
  std::string addReply = "<result><description>success</description></result>";
  std::string last;
};
Nss& TheNss() {
  static Nss nss;
  return nss;
}

bool IsNssFile(int fd) {
  struct stat st {};
  return TheNss().inode != 0 && fstat(fd, &st) == 0 && st.st_ino == TheNss().inode &&
         st.st_dev == TheNss().device;
}

template <typename Fn>
Fn LibC(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset) {
  static const auto real = LibC<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (IsNssFile(fd)) {
    TheNss().last.assign(static_cast<const char*>(buffer), length);
    TheNss().requests.push_back(TheNss().last);
  }
  return real(fd, buffer, length, offset);  // the request lands in the file, as on NSS
}

extern "C" ssize_t pread(int fd, void* buffer, size_t length, off_t offset) {
  static const auto real = LibC<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  if (!IsNssFile(fd)) return real(fd, buffer, length, offset);
  const std::string& reply = TheNss().last.find("getAllEffectiveRights") != std::string::npos
                                 ? TheNss().treeReply
                                 : TheNss().addReply;
  const size_t n = std::min(length, reply.size());
  memcpy(buffer, reply.data(), n);
  return static_cast<ssize_t>(n);
}

namespace {

// ---- Data-set streams in the simulated service's field format ----

void PutLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::string Field(uint32_t fid, const std::string& data) {
  std::string f;
  PutLe(f, fid, 4);
  PutLe(f, data.size(), 4);
  return f + data;
}

std::string Ucs2(const std::string& ascii) {
  std::string out;
  for (const char c : ascii) PutLe(out, static_cast<unsigned char>(c), 2);
  return out;
}

std::string Trustee(const std::string& name, uint16_t rights) {
  std::string data;
  PutLe(data, rights, 2);
  return Field(SIDF_FID_TRUSTEE, data + Ucs2(name));
}

std::string TrusteeSection(const std::vector<std::pair<std::string, uint16_t>>& trustees) {
  std::string s = Field(SIDF_FID_TRUSTEE_SECTION, "");
  s += Field(SIDF_FID_OWNER, Ucs2("CN=admin.O=acme"));
  s += Field(SIDF_FID_SKIP_8130, "xx");
  for (const auto& [name, rights] : trustees) s += Trustee(name, rights);
  s += Field(SIDF_FID_KEEP_8152, "keep");
  return s + Field(SIDF_FID_TRUSTEE_SECTION, "");
}

// The stream of a file (kind 0) or a directory (kind 1), with optional trustee fields
// before the end field and the data set's name (none when empty).
std::string DataSetStream(uint32_t kind, uint32_t mode, uint64_t mtime, const std::string& data,
                          const std::string& trustees = "", const std::string& name = "") {
  std::string object;
  PutLe(object, kind, 4);
  PutLe(object, mode, 4);
  PutLe(object, mtime, 8);
  std::string s = Field(SMS_FID_BEGIN, "VXSD");
  if (!name.empty()) s += Field(SMS_FID_NAME, name);
  s += Field(SMS_FID_OBJECT, object);
  for (size_t at = 0; at < data.size(); at += 3000) s += Field(SMS_FID_DATA, data.substr(at, 3000));
  return s + trustees + Field(SMS_FID_END, "");
}

constexpr uint32_t kMtime = 1500000000;

// ---- Fixture ----

class NwRestoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CmnInit("VOLRESTORE", "", "", "", "", 0);
    if (!P().handle) P().Load();
  }

  void SetUp() override {
    ASSERT_NE(P().handle, nullptr);
    env_.emplace("KZ2_INSTALLROOT", root_.path().c_str());
    pause_.emplace("KZ2NWOPENPAUSE", "0");
    CmnResetDirs();
    ASSERT_EQ(mkdir((root_ / "root").c_str(), 0700), 0);
    std::filesystem::create_directories(root_ / "etc/opt/vexa/client");
    std::filesystem::create_directories(root_ / "opt/vexa/lib");
    ASSERT_EQ(symlink(VEXA_STAGE_ROOT "/opt/vexa/lib/nls", (root_ / "opt/vexa/lib/nls").c_str()),
              0);
    std::filesystem::create_directories(data_);
    vexa_test::WriteFile(root_ / "_admin/Manage_NSS/files.cmd", "");

    NlsOpenCatalog();
    ErhInit(ERH_LEVEL_WARNING);
    ErhSetHooks(&savedHooks_, rda_test::CaptureReport, rda_test::CaptureConsole);
    vexa_test::reports.clear();

    P().SimReset();
    P().SimSetRoot(data_.c_str());
    NwLoginUserInfo record = {};
    memcpy(record.userName, "alice", 5);
    memcpy(record.password, "secret", 6);
    NwLoginSetPasswordLength(&record, 6);
    ASSERT_EQ(P().StoreUserInfo(&record), 1);

    OptFreeAll();
    opt = RdaOptions{};
    opt.overwriteMode = RDA_OVERWRITE_MERGE;
    opt.curTree = -1;
    opt.volume = StrNewCopy("/");
    TreeRecInit(&opt.trees, RDA_OPT_LIST_SIZE);
    RdaTreeEntry* const tree = TreeAdd(&opt.trees, "/src");
    tree->as = StrNewCopy("/dst");
    OldSelTreeNo = -1;

    daOs = daOsDefault;
    ASSERT_EQ(SysInit(), 1);
    CkpContextInit();
    CkpCtx.aborted = 1;
    RdaDecExit();
    RdaDecSetUp();
    DeErhFirst = DcErhFirst = 1;
    prof = RdaProfile{};
    curRec = nullptr;
    drCompleted = 0;
    xattrCtl = 0;
    HlinkFreeCatalog();
    RdaLoopFree();
    SysFile = RdaSysFile{nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
    statInfo = SmsStatInfo{};
    getCkpStatusHook = nullptr;

    rda_stream::Served() = &stream_;
    rda_stream::ServedState() = STATE_RUN;
    rdaRecordSource = RdaRecordSource{rda_stream::StubRead, rda_stream::StubState};

    TheNss() = Nss{};
    struct stat nss {};
    ASSERT_EQ(stat((root_ / "_admin/Manage_NSS/files.cmd").c_str(), &nss), 0);
    TheNss().device = nss.st_dev;
    TheNss().inode = nss.st_ino;
  }

  void TearDown() override {
    if (started_) P().NWSmsOptExit();
    for (int32_t i = 0; SysActArray && i < SysActSize; ++i) P().OesFreeActRec(&SysActArray[i]);
    RdaLoopFree();
    HlinkFreeCatalog();
    SelFree();
    CkpFree();
    RdaDecExit();
    rdaRecordSource = rdaRecordSourceDefault;
    rda_stream::Served() = nullptr;
    rdaOesDataSink = nullptr;
    getCkpStatusHook = nullptr;
    if (SysRestVolume) SAFE_FREE_TEST(SysRestVolume);
    SysRestVolume = nullptr;
    OptFreeAll();
    ErhSetHooks(nullptr, savedHooks_.reportHook, savedHooks_.consoleHook);
    P().SimReset();
    pause_.reset();
    env_.reset();
    CmnResetDirs();
  }

  // The host's start: NetWareInit, the SMS set-up with the host's options, the first
  // resource.
  void Start(const char* volume = "/") {
    ASSERT_EQ(P().NetWareInit(), 1);
    ASSERT_STREQ(SysRestVolume, volume);
    ASSERT_EQ(P().NWSmsOptInit(&opt), 1);
    started_ = true;
    ASSERT_EQ(P().InitTree(), 1);
    char name[SMS_NAME_SIZE];
    ASSERT_EQ(P().GetNextTree(name), 1);
    EXPECT_STREQ(name, volume);
  }

  // Ready for another run of the record loop over a new stream_: the plug-in stays set up,
  // the trees are pending again, nothing of the last run is held.
  void NextRun() {
    RdaLoopFree();
    HlinkFreeCatalog();
    for (int32_t i = 0; i < opt.trees.count; ++i) opt.trees.entries[i]->pending = 1;
    opt.curTree = -1;
    OldSelTreeNo = -1;
    curRec = nullptr;
    drCompleted = 0;
    xattrCtl = 0;
    SysFile = RdaSysFile{nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
    vexa_test::reports.clear();
    stream_ = Stream{};
    rda_stream::Served() = &stream_;
    rda_stream::ServedState() = STATE_RUN;
    rdaRecordSource = RdaRecordSource{rda_stream::StubRead, rda_stream::StubState};
  }

  int Restore() {
    const int result = DoRestore();
    if (result == 1) ApplyDirAttribute(0);
    return result;
  }

  Obj Named(uint32_t id, const std::string& rel, uint32_t type, uint64_t size = 0) const {
    Obj o;
    o.id = id;
    o.type = type;
    o.mode = type == OBJ_DIR ? S_IFDIR | 0755 : S_IFREG | 0640;
    o.uid = geteuid();
    o.gid = getegid();
    o.mtime = kMtime;
    o.size = size;
    o.name = rel.empty() ? "/src" : "/src/" + rel;
    return o;
  }

  // An object's records: attribute, its data-set stream in OES records of `chunk` bytes,
  // end.
  void OesObject(const Obj& o, const std::string& sidf, size_t chunk = 1000) {
    stream_.Attr(o);
    for (size_t at = 0; at < sidf.size(); at += chunk) OesData(o.id, sidf, at, chunk);
    stream_.End(o.id);
  }

  // One OES record of an object: `length` bytes of its stream from `at`, with the position
  // after them, as the backup writes it.
  void OesData(uint32_t id, const std::string& sidf, size_t at, size_t length) {
    const std::string piece = sidf.substr(at, length);
    std::vector<char> bytes = rda_stream::OesDataBytes(id, piece);
    reinterpret_cast<DaObjDataRecord*>(bytes.data())->posLow =
        static_cast<uint32_t>(at + piece.size());
    stream_.Add(std::move(bytes));
  }

  void RootDirectory() {
    stream_.Start();
    OesObject(Named(1, "", OBJ_DIR), DataSetStream(1, 0755, kMtime, ""));
  }

  std::string Data(const std::string& rel) const { return data_ + "/" + rel; }
  static size_t CountOf(int set, int number) { return rda_test::ReportsOf(set, number).size(); }
  static bool ReportHolds(const std::string& part) {
    for (const std::string& r : vexa_test::reports)
      if (r.find(part) != std::string::npos) return true;
    return false;
  }

  vexa_test::TempDir root_;
  const std::string data_ = root_ / "data";
  std::optional<vexa_test::EnvGuard> env_;
  std::optional<vexa_test::EnvGuard> pause_;
  Stream stream_;
  bool started_ = false;
  ErhHooks savedHooks_{};
};

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// ---- Data sets ----

TEST_F(NwRestoreTest, WritesDataSetsBackUnchanged) {
  Start();
  // NetWareApiInit put the plug-in's operations into the host's switch.
  EXPECT_EQ(reinterpret_cast<void*>(bdaSwitch.CreateObject),
            dlsym(P().handle, "NetWareCreateObject"));
  EXPECT_EQ(reinterpret_cast<void*>(bdaSwitch.CheckExist), dlsym(P().handle, "NetWareCheckExist"));
  ASSERT_NE(rdaOesDataSink, nullptr);
  const std::string big = Pattern(10000), small = "hello\n";
  RootDirectory();
  OesObject(Named(2, "sub", OBJ_DIR), DataSetStream(1, 0750, kMtime, ""));
  OesObject(Named(3, "sub/big", OBJ_FILE, big.size()), DataSetStream(0, 0640, kMtime, big), 777);
  OesObject(Named(4, "small", OBJ_FILE, small.size()), DataSetStream(0, 0600, kMtime, small));
  stream_.StreamEnd();
  ASSERT_EQ(Restore(), 1);

  EXPECT_EQ(vexa_test::ReadFile(Data("dst/sub/big")), big);
  EXPECT_EQ(vexa_test::ReadFile(Data("dst/small")), small);
  struct stat st {};
  ASSERT_EQ(stat(Data("dst/sub/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, static_cast<time_t>(kMtime));
  ASSERT_EQ(stat(Data("dst/sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(CountOf(84, 120), 0u);
  EXPECT_FALSE(std::filesystem::exists(Data("src")));  // nothing under the backed-up name
  // Every data set that was opened was closed again (the simulated service finishes a
  // file only when its data set is closed).
  EXPECT_EQ(P().SimCallCount("NWSMTSOpenDataSetForRestore"),
            P().SimCallCount("NWSMTSCloseDataSet"));
}

TEST_F(NwRestoreTest, RestoresInPlaceUnderTheNamesTheStreamsCarry) {
  // No new place: every data set goes back where it was.
  SAFE_FREE_TEST(opt.trees.entries[0]->as);
  opt.trees.entries[0]->as = nullptr;
  Start();
  stream_.Start();
  OesObject(Named(1, "", OBJ_DIR), DataSetStream(1, 0755, kMtime, "", "", "/src"));
  OesObject(Named(2, "f", OBJ_FILE, 5), DataSetStream(0, 0640, kMtime, "12345", "", "/src/f"));
  stream_.StreamEnd();
  ASSERT_EQ(Restore(), 1);
  EXPECT_EQ(vexa_test::ReadFile(Data("src/f")), "12345");
  EXPECT_FALSE(std::filesystem::exists(Data("dst")));
}

// The data set goes to the object's output name; the stream's own name is checked against
// it (as this restore would place that name) and never followed.
TEST_F(NwRestoreTest, StreamThatNamesAnotherObjectIsReportedAndNothingOfItIsWritten) {
  const struct {
    const char* name;
    bool inPlace;       // else the tree goes to /dst (-as)
    const char* named;  // what the stream of /src/f says
    bool written;       // /src/f or /dst/f holds its data afterwards
  } cases[] = {
      {"in place, its own name", true, "/src/f", true},
      {"to a new place, its own name", false, "/src/f", true},
      {"in place, another name", true, "/esc/f", false},
      {"to a new place, the name of the new place", false, "/dst/f", false},
      {"in place, a name that climbs", true, "/src/../esc/f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* top : {"src", "dst", "esc"}) std::filesystem::remove_all(Data(top));
    NextRun();
    if (c.inPlace) {
      SAFE_FREE_TEST(opt.trees.entries[0]->as);
      opt.trees.entries[0]->as = nullptr;
    } else if (!opt.trees.entries[0]->as) {
      opt.trees.entries[0]->as = StrNewCopy("/dst");
    }
    if (!started_) Start();
    RootDirectory();
    OesObject(Named(2, "f", OBJ_FILE, 5), DataSetStream(0, 0640, kMtime, "12345", "", c.named));
    OesObject(Named(3, "g", OBJ_FILE, 2), DataSetStream(0, 0640, kMtime, "ok"));
    stream_.StreamEnd();
    ASSERT_EQ(Restore(), 1);
    const std::string at = Data(c.inPlace ? "src/f" : "dst/f");
    EXPECT_EQ(std::filesystem::exists(at), c.written);
    if (c.written) {
      EXPECT_EQ(vexa_test::ReadFile(at), "12345");
    }
    EXPECT_FALSE(std::filesystem::exists(Data("esc")));
    EXPECT_EQ(vexa_test::ReadFile(Data(c.inPlace ? "src/g" : "dst/g")), "ok");
    EXPECT_EQ(CountOf(84, 120), c.written ? 0u : 1u);
    if (!c.written) {
      EXPECT_TRUE(ReportHolds(c.named));
    }
    EXPECT_EQ(CountOf(84, 113), 0u) << "reported once";
  }
}

// An object whose data set did not arrive whole is reported, keeps nothing that looks
// restored, and the next restore writes it.
TEST_F(NwRestoreTest, DataSetThatDidNotArriveWholeIsReportedAndWrittenByTheNextRestore) {
  const std::string data = Pattern(5000);
  const std::string whole = DataSetStream(0, 0640, kMtime, data);
  const std::string head = whole.substr(0, whole.find(Field(SMS_FID_DATA, data.substr(0, 3000))));
  // A record of the object's data as the backup writes it, changed by `change`.
  using Change = std::function<void(std::vector<char>&)>;
  const auto record = [](uint32_t id, const std::string& piece, uint32_t position,
                         const Change& change) {
    std::vector<char> bytes = rda_stream::OesDataBytes(id, piece);
    reinterpret_cast<DaObjDataRecord*>(bytes.data())->posLow = position;
    if (change) change(bytes);
    return bytes;
  };
  const size_t cut = whole.size() / 2;
  const struct {
    const char* name;
    Change second;  // the second of the object's two records
    std::string firstPiece, secondPiece;
  } cases[] = {
      {"data field longer than what came", nullptr,
       head + Field(SMS_FID_DATA, "").substr(0, 4) + std::string("\x00\x00\xa0\x00", 4) + "abc",
       ""},
      {"stream without its end", nullptr, whole.substr(0, cut), ""},
      {"data length beyond the record",
       [](std::vector<char>& b) {
         reinterpret_cast<DaObjDataRecord*>(b.data())->objDataLenLow = 0xFFFF;
       },
       whole.substr(0, cut), whole.substr(cut)},
      {"data offset beyond the record",
       [](std::vector<char>& b) {
         reinterpret_cast<DaObjDataRecord*>(b.data())->dataOffset = 4000;
       },
       whole.substr(0, cut), whole.substr(cut)},
      {"record of another sub type",
       [](std::vector<char>& b) { reinterpret_cast<DaRecordHeader*>(b.data())->recSubType = 35; },
       whole.substr(0, cut), whole.substr(cut)},
      {"position word that does not follow",
       [](std::vector<char>& b) { reinterpret_cast<DaObjDataRecord*>(b.data())->posLow += 7; },
       whole.substr(0, cut), whole.substr(cut)},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* top : {"src", "dst", "esc"}) std::filesystem::remove_all(Data(top));
    NextRun();
    RootDirectory();
    stream_.Attr(Named(2, "f", OBJ_FILE, data.size()));
    stream_.Add(record(2, c.firstPiece, static_cast<uint32_t>(c.firstPiece.size()), nullptr));
    if (!c.secondPiece.empty())
      stream_.Add(record(2, c.secondPiece, static_cast<uint32_t>(whole.size()), c.second));
    stream_.End(2);
    OesObject(Named(3, "g", OBJ_FILE, 2), DataSetStream(0, 0640, kMtime, "ok"));
    stream_.StreamEnd();
    ASSERT_EQ(Restore(), 1);
    EXPECT_TRUE(ReportHolds("/dst/f"));
    EXPECT_GE(CountOf(84, 113), 1u);
    struct stat st {};
    if (lstat(Data("dst/f").c_str(), &st) == 0) {
      EXPECT_NE(st.st_mtime, static_cast<time_t>(kMtime));
    }
    EXPECT_EQ(vexa_test::ReadFile(Data("dst/g")), "ok");

    // The whole stream again, with the default rules.
    NextRun();
    RootDirectory();
    OesObject(Named(2, "f", OBJ_FILE, data.size()), whole);
    stream_.StreamEnd();
    ASSERT_EQ(Restore(), 1);
    EXPECT_EQ(vexa_test::ReadFile(Data("dst/f")), data);
    ASSERT_EQ(lstat(Data("dst/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, static_cast<time_t>(kMtime));
  }
}

// An object all of whose OES data records were lost (none came, or only records of
// another kind) is reported as not restored, whatever its kind: also the first object of
// the stream, which the plug-in's mark in its attribute record makes an OES object before
// any OES data came. What follows it is restored.
TEST_F(NwRestoreTest, ObjectWhoseOesDataWereLostIsReportedAsNotRestored) {
  // The attribute record of `o` as the OES backup writes it (with the plug-in's mark).
  const auto marked = [](const Obj& o) {
    std::vector<char> bytes = rda_stream::AttrBytes(o);
    reinterpret_cast<DaObjAttrRecord*>(bytes.data())->extra[OES_ATTR_MARK_WORD] =
        OES_ATTR_MARK_VALUE;
    return bytes;
  };
  const struct {
    const char* name;
    std::string rel;  // "": the volume's own directory, the stream's first object
    uint32_t type;
    std::string data;
  } objects[] = {
      {"first object", "", OBJ_DIR, ""},
      {"directory", "sub", OBJ_DIR, ""},
      {"empty file", "empty", OBJ_FILE, ""},
      {"file", "f", OBJ_FILE, "12345"},
  };
  const struct {
    const char* name;
    uint32_t recType;  // 0: no record at all
    uint32_t subType;
  } losses[] = {
      {"no record", 0, 0},
      {"a system record of another sub type", DA_REC_OBJ_SYS, SYS_REC_OES_SIDF + 1},
      {"a record of an unknown type", 66, SYS_REC_OES_SIDF},
  };
  Start();
  for (const auto& o : objects) {
    for (const auto& loss : losses) {
      SCOPED_TRACE(std::string(o.name) + ", " + loss.name);
      for (const char* top : {"src", "dst"}) std::filesystem::remove_all(Data(top));
      NextRun();
      stream_.Start();
      const uint32_t id = o.rel.empty() ? 1 : 2;
      if (!o.rel.empty()) RootDirectory();
      const Obj lost = Named(id, o.rel, o.type, o.data.size());
      stream_.Add(marked(lost));
      if (loss.recType != 0) {
        const std::string sidf = DataSetStream(o.type == OBJ_DIR ? 1 : 0, 0700, kMtime, o.data);
        std::vector<char> bytes = rda_stream::OesDataBytes(id, sidf);
        auto* const rec = reinterpret_cast<DaObjDataRecord*>(bytes.data());
        rec->posLow = static_cast<uint32_t>(sidf.size());
        rec->hdr.recType = loss.recType;
        rec->hdr.recSubType = loss.subType;
        stream_.Add(std::move(bytes));
      }
      stream_.End(id);
      const std::string g = o.type == OBJ_DIR && !o.rel.empty() ? o.rel + "/g" : "g";
      OesObject(Named(3, g, OBJ_FILE, 2), DataSetStream(0, 0640, kMtime, "ok"));
      stream_.StreamEnd();
      ASSERT_EQ(Restore(), 1);
      const std::string path = o.rel.empty() ? "/dst" : "/dst/" + o.rel;
      EXPECT_EQ(rda_test::ReportsOf(84, 113, " " + path + "\x03").size(), 1u)
          << ::testing::PrintToString(vexa_test::reports);
      EXPECT_EQ(RbmStreamDamaged(), 1);
      EXPECT_EQ(vexa_test::ReadFile(Data("dst/" + g)), "ok");
    }
  }
}

TEST_F(NwRestoreTest, ComparesPathsFromTheirFirstSlash) {
  struct Case {
    const char* a;
    const char* b;
    int as;
  } cases[] = {{"vol:/a/b", "x:/a", 1}, {"/a", "/a/b", 0}, {"nocolon", "/a", 0}, {"/a", "", 0}};
  for (const Case& c : cases) EXPECT_EQ(P().PathIsAs(c.a, c.b), c.as) << c.a << " " << c.b;
}

TEST_F(NwRestoreTest, SelectsTheResourceOfAPathByWholeComponents) {
  SAFE_FREE_TEST(opt.volume);
  opt.volume = StrNewCopy("/vol1");
  Start("/vol1");
  EXPECT_EQ(P().SelectCResource("/vol1/x/y"), 1);
  EXPECT_EQ(P().SelectCResource("/vol1"), 1);
  EXPECT_STREQ((*P().cResource)->name, "/vol1");
  EXPECT_EQ(P().SelectCResource("/vol10/x"), 0);
  int32_t cls = 0;
  EXPECT_EQ(bdaSwitch.CheckExist("/vol10/x", &cls), 0);
}

// ---- Conflicts ----

struct ConflictCase {
  const char* name;
  int mode;
  time_t diskMtime;
  bool replaced;
  int report;  // catalogue message of set 84 expected, 0 none
};

class ConflictTest : public NwRestoreTest, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(ConflictTest, AppliesConflictRulesToAnExistingDataSet) {
  const ConflictCase& c = GetParam();
  opt.overwriteMode = c.mode;
  std::filesystem::create_directories(Data("dst"));
  vexa_test::WriteFile(Data("dst/f"), "old contents");
  const struct timespec times[2] = {{c.diskMtime, 0}, {c.diskMtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Data("dst/f").c_str(), times, 0), 0);
  Start();
  RootDirectory();
  OesObject(Named(2, "f", OBJ_FILE, 3), DataSetStream(0, 0644, kMtime, "new"));
  stream_.StreamEnd();
  ASSERT_EQ(Restore(), 1);
  EXPECT_EQ(vexa_test::ReadFile(Data("dst/f")), c.replaced ? "new" : "old contents");
  if (c.report) {
    EXPECT_GE(CountOf(84, c.report), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ConflictTest,
    ::testing::Values(ConflictCase{"MergeDiskNewer", RDA_OVERWRITE_MERGE, kMtime + 86400, false,
                                   68},
                      ConflictCase{"MergeDiskOlder", RDA_OVERWRITE_MERGE, kMtime - 86400, true, 0},
                      ConflictCase{"Overwrite", RDA_OVERWRITE_ALL, kMtime + 86400, true, 69},
                      ConflictCase{"NoOverwrite", RDA_OVERWRITE_NONE, kMtime - 86400, false, 116}),
    [](const ::testing::TestParamInfo<ConflictCase>& info) {
      return std::string(info.param.name);
    });

// A data set that replaces what stands at its name (-overwrite) takes its place only once
// whole: a write the service refuses halfway, or a stream that ends early, leaves the old
// file or link as it was, names the object as not restored and leaves nothing of it
// beside the old one; the next restore with the whole stream replaces it.
TEST_F(NwRestoreTest, ReplacementThatFailsHalfwayKeepsWhatStoodThere) {
  const std::string data = Pattern(5000);
  const std::string file = DataSetStream(0, 0640, kMtime, data);
  const std::string link = DataSetStream(2, 0777, kMtime, "new-target");
  const size_t fileEnd = file.size() - 8, linkEnd = link.size() - 8;  // before the end field
  const struct {
    const char* name;
    bool oldIsLink;
    std::string incoming;  // the whole data-set stream of the new object
    size_t cut;            // what of it comes (npos: all)
    int writesBefore;      // writes of the service that go through before it fails (-1: none)
  } cases[] = {
      {"file over a file, a write refused halfway", false, file, std::string::npos, 3},
      {"file over a file, the stream ends early", false, file, file.size() / 2, -1},
      {"link over a file, the stream ends before its end field", false, link, linkEnd, -1},
      {"file over a link, a write refused halfway", true, file, std::string::npos, 3},
      {"file over a link, the stream ends before its end field", true, file, fileEnd, -1},
  };
  const auto leftovers = [&] {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(Data("dst")))
      if (e.path().filename().string().rfind(".vexa-", 0) == 0) found.push_back(e.path());
    return found;
  };
  Start();
  opt.overwriteMode = RDA_OVERWRITE_ALL;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Data("dst"));
    std::filesystem::create_directories(Data("dst"));
    if (c.oldIsLink) {
      ASSERT_EQ(symlink("old-target", Data("dst/f").c_str()), 0);
    } else {
      vexa_test::WriteFile(Data("dst/f"), "old contents", 0604);
    }
    NextRun();
    RootDirectory();
    OesObject(Named(2, "f", OBJ_FILE, data.size()), c.incoming.substr(0, c.cut));
    stream_.StreamEnd();
    if (c.writesBefore >= 0)
      NWSMSimFailAfter("NWSMTSWriteDataSet", c.writesBefore, NWSMTS_INVALID_DATA, 1);
    ASSERT_EQ(Restore(), 1);
    NWSMSimFailNext("NWSMTSWriteDataSet", 0, 0);
    EXPECT_TRUE(ReportHolds("/dst/f"));
    EXPECT_GE(CountOf(84, 113), 1u);
    // Told it would be overwritten, the run says that it was not.
    EXPECT_EQ(CountOf(84, 69), 1u);
    EXPECT_EQ(rda_test::ReportsOf(84, 116, " /dst/f\x03").size(), 1u)
        << ::testing::PrintToString(vexa_test::reports);
    struct stat st {};
    ASSERT_EQ(lstat(Data("dst/f").c_str(), &st), 0) << "what stood there is gone";
    if (c.oldIsLink) {
      ASSERT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(std::filesystem::read_symlink(Data("dst/f")), "old-target");
    } else {
      ASSERT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(vexa_test::ReadFile(Data("dst/f")), "old contents");
      EXPECT_EQ(st.st_mode & 07777, 0604u);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // The whole stream again: it replaces what stands there.
    NextRun();
    RootDirectory();
    OesObject(Named(2, "f", OBJ_FILE, data.size()), c.incoming);
    stream_.StreamEnd();
    ASSERT_EQ(Restore(), 1);
    EXPECT_EQ(CountOf(84, 113), 0u);
    EXPECT_EQ(CountOf(84, 69), 1u) << "the replacement is told once";
    EXPECT_EQ(CountOf(84, 116), 0u);
    ASSERT_EQ(lstat(Data("dst/f").c_str(), &st), 0);
    if (c.incoming == link) {
      ASSERT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(std::filesystem::read_symlink(Data("dst/f")), "new-target");
    } else {
      ASSERT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(vexa_test::ReadFile(Data("dst/f")), data);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(NwRestoreTest, ExistingDataSetCodeLeavesObjectIncompleteAndGoesOn) {
  Start();
  stream_.Start();
  stream_.Attr(Named(1, "", OBJ_DIR));  // a directory without a stream: nothing written
  stream_.End(1);
  OesObject(Named(2, "a", OBJ_FILE, 3), DataSetStream(0, 0644, kMtime, "aaa"));
  OesObject(Named(3, "b", OBJ_FILE, 3), DataSetStream(0, 0644, kMtime, "bbb"));
  stream_.StreamEnd();
  P().SimFailNext("NWSMTSWriteDataSet", NWSMTS_DATA_SET_EXISTS, 1);  // the first write: a's
  ASSERT_EQ(Restore(), 1);
  EXPECT_FALSE(std::filesystem::exists(Data("dst/a")));
  EXPECT_EQ(vexa_test::ReadFile(Data("dst/b")), "bbb");
  const std::vector<std::string> incomplete = rda_test::ReportsOf(84, 113);
  ASSERT_FALSE(incomplete.empty());
  EXPECT_TRUE(rda_test::Holds(incomplete.front(), "/dst/a"));
  // The data set written whole is complete, whatever its stream's length.
  for (const std::string& report : incomplete) EXPECT_FALSE(rda_test::Holds(report, "/dst/b"));
}

TEST_F(NwRestoreTest, FullTargetVolumeEndsTheAgentWithCode4) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Start();
  RootDirectory();
  OesObject(Named(2, "f", OBJ_FILE, 3000), DataSetStream(0, 0644, kMtime, Pattern(3000)));
  stream_.StreamEnd();
  EXPECT_EXIT(
      {
        vexa_test::EchoReports();
        P().SimFailNext("NWSMTSWriteDataSet", NWSMTS_OUT_OF_DISK_SPACE, -1);
        Restore();
        _exit(100);
      },
      ::testing::ExitedWithCode(4), "84:120.*/dst(.|\n)*84:125");
}

TEST_F(NwRestoreTest, FatalWriteErrorEndsTheAgentWithCode3) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Start();
  RootDirectory();
  stream_.StreamEnd();
  EXPECT_EXIT(
      {
        P().SimFailNext("NWSMTSWriteDataSet", NWSMTS_WRITE_ERROR_FATAL, -1);
        Restore();
        _exit(100);
      },
      ::testing::ExitedWithCode(3), "");
}

// ---- Trustee-only mode ----

TEST_F(NwRestoreTest, TrusteeOnlyWritesNoDataAndAppliesTrusteesThroughTheManagementFile) {
  opt.trusteeOnly = 1;
  opt.overwriteMode = RDA_OVERWRITE_ALL;
  std::filesystem::create_directories(Data("dst"));
  vexa_test::WriteFile(Data("dst/f"), "kept");
  vexa_test::WriteFile(Data("dst/a&b"), "kept too");
  Start();
  stream_.Start();
  stream_.Attr(Named(1, "", OBJ_DIR));
  stream_.End(1);
  const std::string trustees = TrusteeSection({{"CN=bob.O=acme", 0x03}, {"CN=eve.O=acme", 0xFB}});
  // Chunks of 10 bytes: the trustee section is cut across many records.
  OesObject(Named(2, "f", OBJ_FILE, 4), DataSetStream(0, 0644, kMtime, "new!", trustees), 10);
  OesObject(Named(3, "a&b", OBJ_FILE, 8),
            DataSetStream(0, 0644, kMtime, "new data", TrusteeSection({{"CN=x<y>.O=o", 0x01}})));
  stream_.StreamEnd();
  ASSERT_EQ(Restore(), 1);

  EXPECT_EQ(vexa_test::ReadFile(Data("dst/f")), "kept");
  EXPECT_EQ(vexa_test::ReadFile(Data("dst/a&b")), "kept too");
  EXPECT_EQ(P().SimCallCount("NWSMTSWriteDataSet"), 0);
  EXPECT_EQ(P().SimCallCount("NWSMTSDeleteDataSet"), 0);

  const std::vector<std::string>& requests = TheNss().requests;
  ASSERT_EQ(requests.size(), 4u);  // per file: the tree name, then the trustees
  EXPECT_NE(requests[0].find("<getAllEffectiveRights><fileName>/dst/f</fileName>"),
            std::string::npos);
  const std::string add =
      "<virtualIO><datastream name=\"command\"/></virtualIO><fileRequest>"
      "<trustees><addTrustee><name>CN=bob.acme.VEXATREE</name><rights><read></read>"
      "<write></write></rights><fileName>/dst/f</fileName></addTrustee></trustees>"
      "<trustees><addTrustee><name>CN=eve.acme.VEXATREE</name><rights><read></read>"
      "<write></write><create></create><erase></erase><accessControl></accessControl>"
      "<fileScan></fileScan><modify></modify></rights><fileName>/dst/f</fileName>"
      "</addTrustee></trustees></fileRequest>";
  EXPECT_EQ(requests[1], add);
  // A name from the stream never changes what the request says.
  EXPECT_NE(requests[3].find("<name>CN=x&lt;y&gt;.o.VEXATREE</name>"), std::string::npos);
  EXPECT_NE(requests[3].find("<fileName>/dst/a&amp;b</fileName>"), std::string::npos);
  // The last request is what the management file holds.
  EXPECT_EQ(
      vexa_test::ReadFile(root_ / "_admin/Manage_NSS/files.cmd").substr(0, requests[3].size()),
      requests[3]);
  EXPECT_TRUE(ReportHolds("Trustees Successfully Restored for the file /dst/f"));
  EXPECT_TRUE(ReportHolds("Trustee Only Restore Enabled"));
}

struct TrusteeFailure {
  const char* name;
  const char* treeReply;  // null: the working NSS's
  const char* addReply;
  const char* report;
  bool noManagementFile = false;  // NSS is not there
};

class TrusteeFailureTest : public NwRestoreTest,
                           public ::testing::WithParamInterface<TrusteeFailure> {};

TEST_P(TrusteeFailureTest, ReportsPerFileAndTheRestoreGoesOn) {
  const TrusteeFailure& c = GetParam();
  opt.trusteeOnly = 1;
  opt.overwriteMode = RDA_OVERWRITE_ALL;
  if (c.treeReply) TheNss().treeReply = c.treeReply;
  if (c.addReply) TheNss().addReply = c.addReply;
  if (c.noManagementFile) {
    ASSERT_EQ(unlink((root_ / "_admin/Manage_NSS/files.cmd").c_str()), 0);
  }
  Start();
  stream_.Start();
  stream_.Attr(Named(1, "", OBJ_DIR));
  stream_.End(1);
  OesObject(Named(2, "f", OBJ_FILE, 1),
            DataSetStream(0, 0644, kMtime, "x", TrusteeSection({{"CN=bob.O=acme", 1}})));
  OesObject(Named(3, "g", OBJ_FILE, 1),
            DataSetStream(0, 0644, kMtime, "y", TrusteeSection({{"CN=ann.O=acme", 1}})));
  stream_.StreamEnd();
  ASSERT_EQ(Restore(), 1);
  EXPECT_TRUE(ReportHolds(c.report));
  size_t asked = 0;  // both files were tried
  for (const std::string& r : TheNss().requests)
    if (r.find("getAllEffectiveRights") != std::string::npos) ++asked;
  EXPECT_EQ(asked, c.noManagementFile ? 0u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TrusteeFailureTest,
    ::testing::Values(TrusteeFailure{"BadUser", nullptr, "<description>Bad user name</description>",
                                     "Restore of trustees Failed for the file /dst/f"},
                      TrusteeFailure{"NoTreeName", "<name>nothing</name>", nullptr,
                                     "Tree name could not be retrieved for the file /dst/f"},
                      TrusteeFailure{"NoAnswer", nullptr, "",
                                     "Restore of trustees Failed for the file /dst/g"},
                      // The cause is told with each file, not only traced.
                      TrusteeFailure{"NoManagementFile", nullptr, nullptr,
                                     "/dst/g !!! The NSS management file", true}),
    [](const ::testing::TestParamInfo<TrusteeFailure>& info) {
      return std::string(info.param.name);
    });

TEST_F(NwRestoreTest, CarriesATrusteeSectionCutAtAnyByteAcrossBuffers) {
  const std::string section = Field(SMS_FID_DATA, std::string(50, 'd')) +
                              TrusteeSection({{"CN=bob.O=acme", 0x03}, {"CN=eve.O=acme", 0x41}}) +
                              Field(SMS_FID_END, "");
  std::string expected;
  for (size_t cut = 0; cut <= section.size(); ++cut) {
    RdaActElement element{};
    element.objID = 7;
    const int first = P().ParseTrustees(&element, section.data(), cut);
    const int second =
        first == 1 ? 1 : P().ParseTrustees(&element, section.data() + cut, section.size() - cut);
    ASSERT_EQ(second, 1) << "cut at " << cut;
    const OesTrusteeList* const list = element.oesTrustees;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 2u) << "cut at " << cut;
    EXPECT_STREQ(list->owner, "CN=admin.O=acme");
    const std::string pool(reinterpret_cast<const char*>(list->pool), list->poolUsed);
    if (cut == 0) expected = pool;
    EXPECT_EQ(pool, expected) << "cut at " << cut;
    P().OesFreeActRec(&element);
  }
  EXPECT_NE(expected.find("CN=eve.O=acme"), std::string::npos);
}

TEST_F(NwRestoreTest, RefusesATrusteeFieldTooLargeToCarryOver) {
  std::string data(2, '\0');
  data += Ucs2(std::string(OES_SAVE_FID_SIZE, 'n'));
  const std::string section = Field(SIDF_FID_TRUSTEE_SECTION, "") + Field(SIDF_FID_TRUSTEE, data);
  RdaActElement element{};
  EXPECT_EQ(P().ParseTrustees(&element, section.data(), 100), -1);
  P().OesFreeActRec(&element);
}

// ---- Data-only mode, delete tree, checkpoint hook ----

TEST_F(NwRestoreTest, DataOnlyModeRestoresData) {
  vexa_test::EnvGuard dataOnly("KZ2NWDATAONLY", "1");
  Start();
  EXPECT_EQ(P().kz2Init[1], 1);
  RootDirectory();
  OesObject(Named(2, "f", OBJ_FILE, 4), DataSetStream(0, 0644, kMtime, "data"));
  stream_.StreamEnd();
  ASSERT_EQ(Restore(), 1);
  EXPECT_EQ(vexa_test::ReadFile(Data("dst/f")), "data");
}

// The open mode of a data set the restore creates: the connection's mode (1) with its
// second byte from the objTypeTbl row of the object's SMS type code. A file of the
// file-system service (code 23) has a row without the create flag; the row of the UNIX file
// type's number (2) would have it and add 1.
struct CreateModeCase {
  const char* name;
  int32_t dataOnly;
  uint32_t fileMode;  // the open mode of the file's data set
};

class CreateModeTest : public NwRestoreTest,
                       public ::testing::WithParamInterface<CreateModeCase> {};

TEST_P(CreateModeTest, CreateOpenModeTakesTheRowOfTheSmsTypeCode) {
  const CreateModeCase& c = GetParam();
  Start();
  P().kz2Init[1] = c.dataOnly;
  RootDirectory();
  OesObject(Named(2, "f", OBJ_FILE, 4), DataSetStream(0, 0644, kMtime, "data"));
  stream_.StreamEnd();
  ASSERT_EQ(Restore(), 1);
  EXPECT_EQ(vexa_test::ReadFile(Data("dst/f")), "data");
  EXPECT_EQ(NWSMSimLastRestoreMode(), c.fileMode);
}

INSTANTIATE_TEST_SUITE_P(Modes, CreateModeTest,
                         ::testing::Values(CreateModeCase{"DataAndAttributes", 0, 0x0001},
                                           CreateModeCase{"DataOnly", 1, 0x2001}),
                         [](const ::testing::TestParamInfo<CreateModeCase>& info) {
                           return std::string(info.param.name);
                         });

int CheckpointAnswers() { return 1; }

TEST_F(NwRestoreTest, DeletesTreesOnlyWhereAllowed) {
  Start();
  auto plant = [&] {
    vexa_test::WriteFile(Data("dst/t/x/y"), "y");
    vexa_test::WriteFile(Data("dst/t/z"), "z");
  };
  plant();
  // Overwrite mode 2 without -full: reported (84/69), removed.
  opt.overwriteMode = RDA_OVERWRITE_ALL;
  EXPECT_EQ(bdaSwitch.FullDeleteTree("/dst/t"), 1);
  EXPECT_FALSE(std::filesystem::exists(Data("dst/t")));
  EXPECT_EQ(CountOf(84, 69), 1u);
  // The checkpoint hook answers: no report.
  plant();
  getCkpStatusHook = CheckpointAnswers;
  EXPECT_EQ(bdaSwitch.FullDeleteTree("/dst/t"), 1);
  EXPECT_FALSE(std::filesystem::exists(Data("dst/t")));
  EXPECT_EQ(CountOf(84, 69), 1u);
  // Nothing there: nothing to do.
  EXPECT_EQ(bdaSwitch.FullDeleteTree("/dst/t"), 1);
  // Never removed: "/", names with "..", preview, trustee-only.
  plant();
  EXPECT_EQ(bdaSwitch.FullDeleteTree("/"), 0);
  EXPECT_EQ(bdaSwitch.FullDeleteTree("/dst/t/../t"), 0);
  opt.preview = 1;
  EXPECT_EQ(bdaSwitch.FullDeleteTree("/dst/t"), 1);
  opt.preview = 0;
  opt.trusteeOnly = 1;
  EXPECT_EQ(bdaSwitch.FullDeleteTree("/dst/t"), 1);
  opt.trusteeOnly = 0;
  EXPECT_TRUE(std::filesystem::exists(Data("dst/t/x/y")));
  EXPECT_EQ(P().SimCallCount("NWSMTSDeleteDataSet"), 2);
}

TEST_F(NwRestoreTest, ChecksExistenceAndStatsThroughTheTargetService) {
  Start();
  vexa_test::WriteFile(Data("dst/f"), std::string(5000, 'q'));
  int32_t cls = -1;
  EXPECT_EQ(bdaSwitch.CheckExist("/dst/f", &cls), 1);
  EXPECT_EQ(cls, OBJ_FILE);
  EXPECT_EQ(bdaSwitch.CheckExist("/dst", &cls), 1);
  EXPECT_EQ(cls, OBJ_DIR);
  EXPECT_EQ(bdaSwitch.CheckExist("/dst/none", &cls), 0);
  EXPECT_EQ(bdaSwitch.CheckExist("/dst/../dst/f", &cls), 0);
  BdaObjStat st{};
  ASSERT_EQ(bdaSwitch.StatObj("/dst/f", &st), 1);
  EXPECT_EQ(st.type, OBJ_FILE);
  EXPECT_EQ(st.size, 5000);
  EXPECT_EQ(st.mode, 0x8000u);
  EXPECT_STREQ(st.baseName, "f");
  struct stat real {};
  ASSERT_EQ(stat(Data("dst/f").c_str(), &real), 0);
  EXPECT_LE(std::abs(static_cast<long>(st.mtime) - static_cast<long>(real.st_mtime)), 2);
  EXPECT_EQ(bdaSwitch.StatObj("/dst/none", &st), 0);
}

TEST_F(NwRestoreTest, DisconnectedRequesterDuringStatEndsTheAgentWithCode9) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Start();
  EXPECT_EXIT(
      {
        P().SimFailNext("NWSMTSScanDataSetBegin", NWSMDR_DISCONNECTED, -1);
        BdaObjStat st{};
        bdaSwitch.StatObj("/dst/f", &st);
        _exit(100);
      },
      ::testing::ExitedWithCode(9), "");
}

}  // namespace
