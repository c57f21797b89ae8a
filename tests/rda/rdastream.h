// Shared by the record loop's and the data path's tests: record streams built in host
// order (as the block reader hands them out) and served through rdaRecordSource, a backup
// of a real source tree in the order the backup agent writes it, a comparison of the
// restored tree with its source, and a fixture: a source tree and an output tree selected
// with "-trees <src> -as <out>", the POSIX and Linux layers in the switch, the real
// decoding and compression libraries, checkpointing off, and every report kept.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmn/cmninit.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "da/rda/rdabuf.h"
#include "da/rda/rdackp.h"
#include "da/rda/rdadata.h"
#include "da/rda/rdadec.h"
#include "da/rda/rdahlink.h"
#include "da/rda/rdaloop.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdaposix.h"
#include "da/rda/rdasel.h"
#include "da/rda/rdastat.h"
#include "da/rda/rdasw.h"
#include "da/rda/volrestore.h"
#include "kodex/kodex.h"
#include "kompa/kompa.h"
#include "rdaswtest.h"
#include "testutil.h"

namespace rda_stream {

// ---- Records -----------------------------------------------------------------------------

// One record, 8-aligned like a record in a block.
struct Record {
  std::vector<uint64_t> words;
  char* bytes() { return reinterpret_cast<char*>(words.data()); }
  DaRecordHeader* header() { return reinterpret_cast<DaRecordHeader*>(words.data()); }
};

// What an attribute record says about an object.
struct Obj {
  uint32_t id = 0;
  uint32_t type = OBJ_FILE;
  uint32_t flags = 0;
  uint32_t mode = S_IFREG | 0644;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t ctime = 1500000000;
  uint32_t mtime = 1500000000;
  uint32_t atime = 1600000000;
  uint64_t size = 0;
  std::string name;
};

// Bytes of a record of `size` bytes (zeroed) with its header filled.
inline std::vector<char> RecordBytes(uint32_t type, uint32_t subType, uint32_t size) {
  std::vector<char> bytes(std::max<uint32_t>(size, DA_REC_HEADER_SIZE), 0);
  auto* const hdr = reinterpret_cast<DaRecordHeader*>(bytes.data());
  hdr->magicCookie = DA_REC_MAGIC;
  hdr->recType = type;
  hdr->recSubType = subType;
  hdr->recVersion = DA_REC_VERSION;
  hdr->recSize = size;
  return bytes;
}

inline std::vector<char> AttrBytes(const Obj& o) {
  const uint32_t size = DA_OBJ_ATTR_REC_SIZE + static_cast<uint32_t>(o.name.size()) + 1;
  std::vector<char> bytes = RecordBytes(DA_REC_OBJ_ATTR, DA_REC_SUBTYPE_ATTR, size);
  auto* const rec = reinterpret_cast<DaObjAttrRecord*>(bytes.data());
  rec->objID = o.id;
  rec->objType = o.type;
  rec->objFlags = o.flags;
  rec->uidLow = static_cast<uint16_t>(o.uid);
  rec->uidHigh = static_cast<uint16_t>(o.uid >> 16);
  rec->gidLow = static_cast<uint16_t>(o.gid);
  rec->gidHigh = static_cast<uint16_t>(o.gid >> 16);
  rec->mode = static_cast<uint16_t>(o.mode);
  rec->changeTime = o.ctime;
  rec->modifyTime = o.mtime;
  rec->accessTime = o.atime;
  rec->sizeLow = static_cast<uint32_t>(o.size);
  rec->sizeHigh = static_cast<uint32_t>(o.size >> 32);
  rec->allocSizeLow = rec->sizeLow;
  rec->allocSizeHigh = rec->sizeHigh;
  rec->nameSize = static_cast<uint16_t>(o.name.size() + 1);
  rec->nameOffset = DA_OBJ_ATTR_REC_SIZE;
  memcpy(bytes.data() + DA_OBJ_ATTR_REC_SIZE, o.name.c_str(), o.name.size() + 1);
  return bytes;
}

inline std::vector<char> DataBytes(uint32_t id, std::string_view data, uint32_t compression = 0,
                                   uint32_t coding = 0, uint64_t position = 0) {
  const uint32_t length = static_cast<uint32_t>(data.size());
  std::vector<char> bytes =
      RecordBytes(DA_REC_OBJ_DATA, DA_REC_SUBTYPE_PLAIN, DA_OBJ_DATA_REC_SIZE + length);
  auto* const rec = reinterpret_cast<DaObjDataRecord*>(bytes.data());
  rec->objID = id;
  rec->posLow = static_cast<uint32_t>(position);
  rec->posHigh = static_cast<uint32_t>(position >> 32);
  rec->objDataLenLow = static_cast<uint16_t>(length & 0xFFFF);
  rec->objDataLenHigh = static_cast<uint16_t>(length >> 16);
  rec->dataOffset = DA_OBJ_DATA_REC_SIZE;
  rec->compression = compression;
  rec->coding = coding;
  if (length) memcpy(bytes.data() + DA_OBJ_DATA_REC_SIZE, data.data(), length);
  return bytes;
}

// An OES data record: a system record of sub type 34 with the data from byte 88, in the
// data record's layout.
inline std::vector<char> OesDataBytes(uint32_t id, std::string_view data) {
  std::vector<char> bytes = DataBytes(id, data);
  auto* const hdr = reinterpret_cast<DaRecordHeader*>(bytes.data());
  hdr->recType = DA_REC_OBJ_SYS;
  hdr->recSubType = SYS_REC_OES_SIDF;
  return bytes;
}

inline std::vector<char> EndBytes(uint32_t id) {
  std::vector<char> bytes = RecordBytes(DA_REC_OBJ_END, DA_REC_SUBTYPE_PLAIN, DA_OBJ_END_REC_SIZE);
  reinterpret_cast<DaObjEndRecord*>(bytes.data())->objID = id;
  return bytes;
}

inline std::vector<char> ErrBytes(uint32_t id, const std::string& path, uint32_t error) {
  const uint32_t size = DA_OBJ_ERR_REC_SIZE + static_cast<uint32_t>(path.size()) + 1;
  std::vector<char> bytes = RecordBytes(DA_REC_OBJ_ERR, DA_REC_SUBTYPE_PLAIN, size);
  auto* const rec = reinterpret_cast<DaObjErrRecord*>(bytes.data());
  rec->objID = id;
  rec->errorCode = error;
  rec->nameSize = static_cast<uint16_t>(path.size() + 1);
  rec->nameOffset = DA_OBJ_ERR_REC_SIZE;
  memcpy(bytes.data() + DA_OBJ_ERR_REC_SIZE, path.c_str(), path.size() + 1);
  return bytes;
}

// A SYS_REC_SOL9_XATTR container around `inner` (an inner record of kind `kind`).
inline std::vector<char> ContainerBytes(uint32_t objectId, uint32_t kind,
                                        const std::vector<char>& inner) {
  const uint32_t innerSize = static_cast<uint32_t>(inner.size());
  std::vector<char> bytes =
      RecordBytes(DA_REC_OBJ_SYS, SYS_REC_SOL9_XATTR,
                  static_cast<uint32_t>(sizeof(RdaXattrContainer)) + innerSize);
  auto* const rec = reinterpret_cast<RdaXattrContainer*>(bytes.data());
  rec->objectId = objectId;
  rec->innerSize = innerSize;
  rec->innerOffset = sizeof(RdaXattrContainer);
  rec->kind = kind;
  memcpy(bytes.data() + sizeof(RdaXattrContainer), inner.data(), inner.size());
  return bytes;
}

// A stream of records and the position of the stub reader in it.
class Stream {
 public:
  void Add(const std::vector<char>& bytes) {
    Record record;
    record.words.assign((bytes.size() + 7) / 8, 0);
    memcpy(record.words.data(), bytes.data(), bytes.size());
    records_.push_back(std::move(record));
  }
  void Start(uint32_t boType = 2) {
    std::vector<char> bytes =
        RecordBytes(DA_REC_START, DA_REC_SUBTYPE_PLAIN, DA_START_REC_SIZE + 4);
    auto* const rec = reinterpret_cast<DaStartRecord*>(bytes.data());
    rec->boType = boType;
    rec->boNameSize = rec->boDescSize = rec->appNameSize = rec->appDescSize = 1;
    rec->boNameOffset = DA_START_REC_SIZE;
    rec->boDescOffset = DA_START_REC_SIZE + 1;
    rec->appNameOffset = DA_START_REC_SIZE + 2;
    rec->appDescOffset = DA_START_REC_SIZE + 3;
    Add(bytes);
  }
  void Attr(const Obj& o) { Add(AttrBytes(o)); }
  void Data(uint32_t id, std::string_view data, uint32_t compression = 0, uint32_t coding = 0) {
    Add(DataBytes(id, data, compression, coding));
  }
  // The data in records of at most `chunk` bytes, with their positions.
  void DataChunks(uint32_t id, std::string_view data, size_t chunk) {
    for (size_t at = 0; at < data.size(); at += chunk)
      Add(DataBytes(id, data.substr(at, chunk), 0, 0, at));
  }
  void End(uint32_t id) { Add(EndBytes(id)); }
  void Err(uint32_t id, const std::string& path, uint32_t error = EIO) {
    Add(ErrBytes(id, path, error));
  }
  void StreamEnd() { Add(RecordBytes(DA_REC_END, DA_REC_SUBTYPE_ATTR, DA_END_REC_SIZE)); }
  // A whole object: attribute record, data and end.
  void Object(const Obj& o, std::string_view data = {}, size_t chunk = 1000) {
    Attr(o);
    DataChunks(o.id, data, chunk);
    End(o.id);
  }

  size_t size() const { return records_.size(); }
  Record& operator[](size_t i) { return records_[i]; }
  Record& back() { return records_.back(); }

  // The stub reader's view.
  size_t next = 0;
  DaRecordHeader* Read() { return next < records_.size() ? records_[next++].header() : nullptr; }

 private:
  std::vector<Record> records_;
};

// The stream the stub source serves, and the state it reports after the last record.
inline Stream*& Served() {
  static Stream* stream = nullptr;
  return stream;
}
inline int& ServedState() {
  static int state = STATE_RUN;
  return state;
}
inline DaRecordHeader* StubRead() { return Served() ? Served()->Read() : nullptr; }
inline int StubState() { return ServedState(); }

// ---- Source trees ----------------------------------------------------------------------------

inline void SetTimes(const std::string& path, time_t atime, time_t mtime) {
  const struct timespec times[2] = {{atime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline std::vector<std::string> SortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* const d = opendir(dir.c_str())) {
    while (const dirent* const e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// How BackupTree writes the data of regular files.
struct BackupStyle {
  size_t chunk = 1000;      // bytes per data record (plain data)
  bool compress = false;    // through libkompa (set up by the fixture), in records of `chunk`
  bool encode = false;      // through libkodex, record by record
  bool markSparse = false;  // FLAG_SPARSE on files with fewer allocated blocks than bytes
};

// Compresses `data` with libkompa (set up) into one compressed text.
inline std::string Compressed(const std::string& data) {
  static const std::string* input = nullptr;
  static size_t at = 0;
  static std::string* output = nullptr;
  std::string result;
  input = &data;
  at = 0;
  output = &result;
  const int ok = DcCompress(
      [](char* buffer, int length) -> int {
        const size_t n = std::min<size_t>(static_cast<size_t>(length), input->size() - at);
        memcpy(buffer, input->data() + at, n);
        at += n;
        return static_cast<int>(n);
      },
      [](const char* buffer, int length) -> int {
        output->append(buffer, static_cast<size_t>(length));
        return length;
      });
  EXPECT_EQ(ok, 1);
  return result;
}

// The data records of one file as the backup writes them in `style`.
inline void FileData(Stream& stream, uint32_t id, const std::string& data,
                     const BackupStyle& style) {
  const std::string stored = style.compress ? Compressed(data) : data;
  for (size_t at = 0; at < stored.size(); at += style.chunk) {
    std::string piece = stored.substr(at, style.chunk);
    if (style.encode) {
      EXPECT_EQ(DeEncode(piece.data(), static_cast<uint32_t>(piece.size())), 1);
    }
    stream.Add(DataBytes(id, piece, style.compress ? DC_TYPE_KOMPA : 0,
                         style.encode ? DE_TYPE_KODEX : 0, style.compress ? 0 : at));
  }
}

// The records of `path` and everything below it, in the backup's order: a directory's own
// records (attribute, end) before its entries, entries by name.
inline void BackupTree(Stream& stream, const std::string& path, uint32_t* nextId,
                       const BackupStyle& style = {}) {
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
  Obj o;
  o.id = (*nextId)++;
  o.mode = st.st_mode;
  o.uid = st.st_uid;
  o.gid = st.st_gid;
  o.ctime = static_cast<uint32_t>(st.st_ctime);
  o.mtime = static_cast<uint32_t>(st.st_mtime);
  o.atime = static_cast<uint32_t>(st.st_atime);
  o.size = static_cast<uint64_t>(st.st_size);
  o.name = path;
  if (S_ISDIR(st.st_mode)) {
    o.type = OBJ_DIR;
    stream.Attr(o);
    stream.End(o.id);
    for (const std::string& name : SortedEntries(path))
      BackupTree(stream, path + "/" + name, nextId, style);
  } else if (S_ISLNK(st.st_mode)) {
    o.type = OBJ_SLNK;
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    ASSERT_GT(n, 0);
    stream.Attr(o);
    stream.Data(o.id, std::string(target, static_cast<size_t>(n)) + '\0');
    stream.End(o.id);
  } else if (S_ISREG(st.st_mode)) {
    o.type = OBJ_FILE;
    if (style.markSparse && static_cast<uint64_t>(st.st_blocks) * 512 < o.size)
      o.flags |= FLAG_SPARSE;
    stream.Attr(o);
    FileData(stream, o.id, vexa_test::ReadFile(path), style);
    stream.End(o.id);
  } else {
    o.type = S_ISFIFO(st.st_mode) ? OBJ_FIFO : OBJ_UNKNOWN;
    stream.Attr(o);
    stream.End(o.id);
  }
}

// Differences between the source tree and the restored one (type, mode, owner, times of
// everything but links, contents, link targets, entries on either side only).
inline void CompareTree(const std::string& src, const std::string& out, const std::string& rel,
                        std::vector<std::string>* diffs) {
  const std::string a = src + rel;
  const std::string b = out + rel;
  struct stat sa, sb;
  if (lstat(a.c_str(), &sa) != 0) {
    diffs->push_back(rel + ": not in the source");
    return;
  }
  if (lstat(b.c_str(), &sb) != 0) {
    diffs->push_back(rel + ": not restored");
    return;
  }
  auto differs = [&](const char* what, long long x, long long y) {
    if (x != y)
      diffs->push_back(rel + ": " + what + " " + std::to_string(x) + " != " + std::to_string(y));
  };
  differs("type", sa.st_mode & S_IFMT, sb.st_mode & S_IFMT);
  if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) return;
  differs("uid", sa.st_uid, sb.st_uid);
  differs("gid", sa.st_gid, sb.st_gid);
  if (S_ISLNK(sa.st_mode)) {
    char ta[PATH_MAX] = {}, tb[PATH_MAX] = {};
    readlink(a.c_str(), ta, sizeof ta - 1);
    readlink(b.c_str(), tb, sizeof tb - 1);
    if (strcmp(ta, tb) != 0) diffs->push_back(rel + ": link target " + tb);
    return;
  }
  differs("mode", sa.st_mode & 07777, sb.st_mode & 07777);
  // Access times are not compared: reading the source for its backup moves them.
  differs("mtime", sa.st_mtime, sb.st_mtime);
  if (S_ISREG(sa.st_mode)) {
    differs("size", sa.st_size, sb.st_size);
    if (vexa_test::ReadFile(a) != vexa_test::ReadFile(b)) diffs->push_back(rel + ": contents");
  }
  if (S_ISDIR(sa.st_mode)) {
    const std::vector<std::string> ea = SortedEntries(a), eb = SortedEntries(b);
    for (const std::string& name : eb)
      if (!std::binary_search(ea.begin(), ea.end(), name))
        diffs->push_back(rel + "/" + name + ": extra");
    for (const std::string& name : ea) CompareTree(src, out, rel + "/" + name, diffs);
  }
}

inline std::vector<std::string> TreeDifferences(const std::string& src, const std::string& out) {
  std::vector<std::string> diffs;
  CompareTree(src, out, "", &diffs);
  return diffs;
}

// ---- Fixture -------------------------------------------------------------------------------

class RestoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CmnInit("VOLRESTORE", "", "", "", "", 0); }

  void SetUp() override {
    ASSERT_FALSE(base_.path().empty());
    src_ = base_ / "src";
    out_ = base_ / "out";
    ASSERT_TRUE(mkdir(src_.c_str(), 0755) == 0 || errno == EEXIST);

    OptFreeAll();
    opt = RdaOptions{};
    opt.overwriteMode = RDA_OVERWRITE_MERGE;
    opt.curTree = -1;
    opt.volume = StrNewCopy("/");
    TreeRecInit(&opt.trees, RDA_OPT_LIST_SIZE);
    RdaTreeEntry* const tree = TreeAdd(&opt.trees, src_.c_str());
    tree->as = StrNewCopy(out_.c_str());
    OldSelTreeNo = -1;

    NlsOpenCatalog();
    ErhInit(ERH_LEVEL_WARNING);
    ErhSetHooks(&savedHooks_, rda_test::CaptureReport, rda_test::CaptureConsole);
    vexa_test::reports.clear();

    daOs = daOsDefault;
    ASSERT_EQ(SysInit(), 1);
    sysTrustedPrefix = RdaTrustedPrefixLength;
    PosixDropParentCache();
    XattrUfs = 0;

    CkpContextInit();
    CkpCtx.aborted = 1;  // checkpointing off (no start time)

    rdaDecLibrary = rdaDecLibraryDefault;
    RdaDecExit();
    RdaDecSetUp();
    DeIdShown = DcIdShown = 0;
    DeErhFirst = DcErhFirst = 1;

    prof = RdaProfile{};
    doProcessXAttr = 1;
    traverseDirObj = 0;
    curRec = nullptr;
    drCompleted = 0;
    xattrCtl = 0;
    HlinkFreeCatalog();
    InitDirEnt(&tapeDirEnt);
    RdaLoopFree();

    Served() = &stream_;
    ServedState() = STATE_RUN;
    rdaRecordSource = RdaRecordSource{StubRead, StubState};
    vexa_test::reports.clear();
  }

  void TearDown() override {
    if (SysFile.descriptor >= 0) close(SysFile.descriptor);
    SysFile = RdaSysFile{nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
    if (xattrFile.descriptor >= 0) close(xattrFile.descriptor);
    xattrFile = RdaSysFile{nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
    xattrCtl = 0;
    RdaLoopFree();
    HlinkFreeCatalog();
    InitDirEnt(&tapeDirEnt);
    SelFree();
    CkpFree();
    RdaDecExit();
    rdaRecordSource = rdaRecordSourceDefault;
    Served() = nullptr;
    daOs = daOsDefault;
    sysTrustedPrefix = nullptr;
    PosixDropParentCache();
    OptFreeAll();
    ErhSetHooks(nullptr, savedHooks_.reportHook, savedHooks_.consoleHook);
  }

  // Readies the loop for another run within a test, as a new process would start it: what
  // the last run held (its stack, hard-link catalogue, selection state, counts and reports)
  // goes, every tree is to be restored again, and stream_ is served from its start.
  void NextRun() {
    RdaLoopFree();
    HlinkFreeCatalog();
    drCompleted = 0;
    OldSelTreeNo = -1;
    opt.curTree = -1;
    for (int32_t i = 0; i < opt.trees.count; ++i) opt.trees.entries[i]->pending = 1;
    prof = RdaProfile{};
    vexa_test::ClearReports();
    stream_.next = 0;
    Served() = &stream_;
  }

  // The stream restored as the agent does it: the loop, then (at a successful end) the
  // pending directory attributes.
  int Restore() {
    PosixDropParentCache();  // a new run: nothing held from the last one
    RdaHoldOutputRoots();
    const int result = DoRestore();
    HlinkRemoveKept();
    if (result == 1) ApplyDirAttribute(0);
    return result;
  }

  // The tree under src_ as the backup writes it (after the stream's start record).
  void BackupSource(const BackupStyle& style = {}) {
    uint32_t id = 1;
    stream_.Start();
    BackupTree(stream_, src_, &id, style);
    stream_.StreamEnd();
  }

  // An object record for a name below src_.
  Obj Named(uint32_t id, const std::string& rel, uint32_t type = OBJ_FILE,
            uint64_t size = 0) const {
    Obj o;
    o.id = id;
    o.type = type;
    o.mode = (type == OBJ_DIR    ? S_IFDIR | 0755
              : type == OBJ_SLNK ? S_IFLNK | 0777
                                 : S_IFREG | 0640);
    o.size = size;
    o.name = rel.empty() ? src_ : src_ + "/" + rel;
    return o;
  }

  // The tree's own directory, as the first object of a stream.
  void RootDirectory(uint32_t id = 1) {
    stream_.Start();
    stream_.Attr(Named(id, "", OBJ_DIR));
    stream_.End(id);
  }

  std::string Out(const std::string& rel) const { return rel.empty() ? out_ : out_ + "/" + rel; }

  static size_t CountOf(int number) { return rda_test::ReportsOf(84, number).size(); }

  vexa_test::TempDir base_;
  std::string src_;
  std::string out_;
  Stream stream_;

 private:
  ErhHooks savedHooks_{};
};

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

}  // namespace rda_stream
