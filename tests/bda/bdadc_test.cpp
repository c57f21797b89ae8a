// Compression and encoding of backup data: what reaches the stream for compressed objects
// (a chain of full records and one last partial record, every header field, both library
// types), encoding of compressed and plain records, the size threshold, the status rate
// of the read callback, the library set-up, and the failures that end the agent.
// The stream, the progress counters and the exit are captured through bdaDcPort; the
// file is read through the switch's ReadFile slot.
#include "da/bda/bdadc.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cmn/erh.h"
#include "da/bda/bdaopt.h"
#include "kodex/kodex.h"
#include "kompa/kompa.h"
#include "reportlog.h"
#include "testutil.h"

namespace {

using vexa_test::CaptureReport;
using vexa_test::Reported;

// ---- The captured agent around the module ----

struct Capture {
  // Indexed by the allocation count and clamped to the last entry; while empty, every allocation
  // is granted exactly what was asked for.
  std::vector<uint32_t> grants;  // sizes granted by successive allocations (last repeats)
  // Counts calls to CaptureAlloc and picks the next entry of `grants`.
  size_t allocs = 0;
  // When set, CaptureAlloc returns null, so the module finds no room for a record.
  bool failAlloc = false;
  // When set, CaptureCommit reports failure and the record is not kept.
  bool failCommit = false;
  // CaptureCommit copies its first `length` bytes into `records` and then overwrites all of it, so
  // any later write into the same room leaves no mark on a committed record.
  std::vector<char> room;            // the room handed out last
  std::vector<std::string> records;  // committed records, `length` bytes each
  // Handed to the module by pointer through CaptureSeqNo, so the module advances this value
  // itself; the tests expect it to rise by one for each committed record.
  uint32_t seqNo = 0;
  // The sum of every byte count passed to CaptureWritten; the tests compare it with the size of
  // the object that was read.
  int64_t written = 0;
  int statusChecks = 0;
  // Exit codes are recorded here and the process goes on, so a test can still check what the
  // module did after asking to end the agent.
  std::vector<int> exits;
};

// The port slots are plain function pointers with no context argument, so the captured state is
// global; SetUp resets it for each test.
Capture cap;

// The module is expected to ask for 1048576 bytes with a minimum of 89, one more than the 88
// header bytes the records are checked against, so the smallest grant leaves room for one data
// byte. With grants {1048576, 89, 1000, 300000} the allocations get 1048576, 89 and 1000, and from
// the fourth on 300000.
void* CaptureAlloc(uint32_t wanted, uint32_t minimum, uint32_t* granted) {
  EXPECT_EQ(wanted, 1048576u);
  EXPECT_EQ(minimum, 89u);
  if (cap.failAlloc) return nullptr;
  const uint32_t size =
      cap.grants.empty() ? wanted : cap.grants[std::min(cap.allocs, cap.grants.size() - 1)];
  ++cap.allocs;
  // The filler lets the check on the reserved header bytes see any byte the module leaves
  // unwritten.
  cap.room.assign(size, '\x5a');  // stale bytes of an old block
  *granted = size;
  return cap.room.data();
}

// Keeps the committed record as a string of `length` bytes, taken from the start of the room that
// was handed out last.
int CaptureCommit(uint32_t length) {
  if (cap.failCommit) return 0;
  // A record may not be longer than the room it was built in.
  EXPECT_LE(length, cap.room.size());
  cap.records.emplace_back(cap.room.data(), length);
  cap.room.assign(cap.room.size(), '\x77');  // the record is gone: later writes would show
  return 1;
}

uint32_t* CaptureSeqNo() { return &cap.seqNo; }
void CaptureWritten(int64_t bytes) { cap.written += bytes; }
// Answers 0 and only counts the call, so the test of the read callback can check how often status
// is asked for.
int CaptureStatus() {
  ++cap.statusChecks;
  return 0;
}
void CaptureExit(int code) { cap.exits.push_back(code); }

// ---- The file behind the switch's ReadFile slot ----

struct Source {
  std::string data;
  size_t pos = 0;
  // With a step of 1 every read returns at most one byte, which drives the module through its
  // shortest reads.
  size_t step = 0;  // most bytes per read; 0 = as many as asked
  int reads = 0;
};

Source src;

// Stands in for the switch's ReadFile: it copies the smaller of what is left, what was asked for
// and `step`, and moves the source position, the file position and bytesLeft by the same amount.
// EOF is set only by a read that copies nothing, so 3000 bytes read one at a time take 3000 reads
// of one byte and a last read of none.
int64_t SourceRead(BdaSysFile* file, void* buffer, size_t length) {
  ++src.reads;
  size_t n = std::min(src.data.size() - src.pos, length);
  if (src.step) n = std::min(n, src.step);
  memcpy(buffer, src.data.data() + src.pos, n);
  src.pos += n;
  file->position += static_cast<int64_t>(n);
  file->bytesLeft -= static_cast<int64_t>(n);
  if (n == 0) file->state = SYS_FILE_EOF;
  return static_cast<int64_t>(n);
}

// ---- Reading back what reached the stream ----

const DaObjDataRecord& Header(const std::string& rec) {
  // Reads the header in place, so each record must start with a full header; DataOf and the size
  // checks depend on this.
  return *reinterpret_cast<const DaObjDataRecord*>(rec.data());
}

std::string DataOf(const std::string& rec) { return rec.substr(DA_OBJ_DATA_REC_SIZE); }

// State shared by PendingRead and CollectWrite while DcDecompress runs.
std::string decompressed;
std::string pending;
size_t pendingPos = 0;

// Feeds the concatenated data parts to the decompressor in pieces of at most `length` bytes and
// returns 0 once all of it has been taken.
int PendingRead(char* buffer, int length) {
  const size_t n = std::min(pending.size() - pendingPos, static_cast<size_t>(length));
  memcpy(buffer, pending.data() + pendingPos, n);
  pendingPos += n;
  return static_cast<int>(n);
}

int CollectWrite(const char* buffer, int length) {
  decompressed.append(buffer, length);
  return length;
}

// The object restored from the concatenated data parts of `records`, decoded first when
// `decode` is set.
std::string Restore(const std::vector<std::string>& records, bool decode) {
  // Cleared first because a single test restores more than one object in turn.
  pending.clear();
  pendingPos = 0;
  decompressed.clear();
  for (const std::string& rec : records) {
    std::string data = DataOf(rec);
    if (decode) {
      // Each record's data is decoded on its own before the parts are joined, because encoding is
      // checked record by record.
      EXPECT_EQ(DeDecode(data.data(), static_cast<uint32_t>(data.size())), 1);
    }
    pending += data;
  }
  // The joined parts must form one complete compressed stream; DC_DECOMPRESS_DONE shows that the
  // records carry nothing left over and nothing missing.
  EXPECT_EQ(DcDecompress(PendingRead, CollectWrite), DC_DECOMPRESS_DONE);
  return decompressed;
}

// Seeded pseudo-random bytes barely compress, so the compressed output stays close to the input
// size and spreads over several records; the same seed gives the same bytes on every run.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class BdaDcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cap = Capture{};
    src = Source{};
    // An odd starting number shows that the module continues from the value it is given rather
    // than starting again at zero.
    cap.seqNo = 41;
    // Every path out of the module (room, commit, sequence number, progress, status and exit) goes
    // to the captures.
    bdaDcPort = {CaptureAlloc,   CaptureCommit, CaptureSeqNo,
                 CaptureWritten, CaptureStatus, CaptureExit};
    ErhInit(ERH_LEVEL_WARNING);  // every level reaches the hook
    vexa_test::ClearReports();
    ErhSetHooks(&savedHooks_, CaptureReport, CaptureReport);
    // Saved so TearDown can put the switch's own reader back.
    savedRead_ = bdaSwitch.ReadFile;
    bdaSwitch.ReadFile = SourceRead;
    // Cleared before BdaDcSetUp, which fills in the library types that later tests check.
    dcRec = BdaDcRec{};
    opt.compress = 1;
    opt.encode = 0;
    BdaDcSetUp();
    // Reports made during set-up are dropped so each test sees only its own.
    vexa_test::ClearReports();
    obj_ = BdaObjStat{};
    obj_.objectId = 4711;
    obj_.type = OBJ_FILE;
    obj_.path = "/data/object";
  }
  void TearDown() override {
    // Releases the libraries that SetUp or WithEncoding set up.
    BdaDcExit();
    opt.compress = 0;
    opt.encode = 0;
    bdaSwitch.ReadFile = savedRead_;
    // Puts back the module's default port so no other test writes into the captures.
    bdaDcPort = bdaDcPortDefault;
    ErhSetHooks(nullptr, savedHooks_.reportHook, savedHooks_.consoleHook);
  }

  // Switches encoding on as the main program does (libraries set up again).
  void WithEncoding() {
    // The library types are chosen at set-up, so encoding only takes effect after an exit and a
    // fresh set-up with the option on.
    BdaDcExit();
    opt.compress = 1;
    opt.encode = 1;
    dcRec = BdaDcRec{};
    BdaDcSetUp();
    vexa_test::ClearReports();
  }

  // Points the fake reader at `data`, sets the object size to match and returns a file that is
  // open at position 0 with all of its bytes left; `step` limits each read.
  BdaSysFile* Open(const std::string& data, size_t step = 0) {
    src.data = data;
    src.pos = 0;
    src.step = step;
    obj_.size = static_cast<int64_t>(data.size());
    file_ = BdaSysFile{&obj_, SYS_FILE_OPEN, 0, -1, obj_.size, 0};
    return &file_;
  }

  // Open returns the address of `file_`, which stays valid for the whole test.
  BdaObjStat obj_{};
  BdaSysFile file_{};

 private:
  ErhHooks savedHooks_{};
  int64_t (*savedRead_)(BdaSysFile*, void*, size_t) = nullptr;
};

TEST_F(BdaDcTest, CompressedObjectIsAChainOfFullRecordsAndOneLast) {
  struct Case {
    const char* name;
    size_t size;
    size_t readStep;
    std::vector<uint32_t> grants;
  };
  // The second case grants 1048576, then 89 (a single data byte), then 1000 and 300000; the third
  // grants 89 each time, so every record holds exactly one byte.
  const Case kCases[] = {
      {"three records of 1 MiB", 3 * 1048576 + 5000, 0, {}},
      {"short grants at block ends", 700000, 4093, {1048576, 89, 1000, 300000}},
      {"one-byte reads, the least room", 3000, 1, {89}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Sequence numbers are not reset between cases; each case counts from wherever the previous
    // one stopped.
    cap.records.clear();
    cap.grants = c.grants;
    cap.allocs = 0;
    cap.written = 0;
    const uint32_t firstSeq = cap.seqNo;
    // Seeded with the size, so each case compresses different bytes.
    const std::string data = RandomBytes(c.size, static_cast<unsigned>(c.size));
    ASSERT_EQ(BdaDcCompressFile(Open(data, c.readStep)), 1);
    ASSERT_FALSE(cap.records.empty());
    EXPECT_EQ(cap.written, static_cast<int64_t>(data.size()));
    // No record may be left open once the object is done.
    EXPECT_EQ(dcRec.record, nullptr);

    uint64_t total = 0;
    for (size_t i = 0; i < cap.records.size(); ++i) {
      const std::string& rec = cap.records[i];
      const DaObjDataRecord& h = Header(rec);
      const uint32_t used = static_cast<uint32_t>(rec.size()) - DA_OBJ_DATA_REC_SIZE;
      // Mirrors CaptureAlloc's choice, on the understanding that record i was built in the room of
      // allocation i.
      const uint32_t granted =
          c.grants.empty() ? 1048576u : c.grants[std::min(i, c.grants.size() - 1)];
      if (i + 1 < cap.records.size()) {
        // Every record except the last fills its grant apart from the 88 header bytes; a
        // 1048576-byte grant holds 1048488 data bytes.
        EXPECT_EQ(used, granted - 88) << "record " << i << " is full";
      } else {
        // The last record may be partly filled, but it may not be empty.
        EXPECT_GT(used, 0u);
        EXPECT_LE(used, granted - 88);
      }
      EXPECT_EQ(h.hdr.magicCookie, DA_REC_MAGIC);
      EXPECT_EQ(h.hdr.recType, 3u);
      EXPECT_EQ(h.hdr.recSubType, 7u);
      EXPECT_EQ(h.hdr.recVersion, 1002u);
      EXPECT_EQ(h.hdr.recSeqNo, firstSeq + i);
      // The record size covers the header and the data.
      EXPECT_EQ(h.hdr.recSize, 88 + used);
      EXPECT_EQ(h.objID, 4711u);
      // Compressed records are expected to carry position 0.
      EXPECT_EQ(h.posLow, 0u);
      EXPECT_EQ(h.posHigh, 0u);
      // The data length is split into two 16-bit halves: 1048488 gives a high half of 15 and a low
      // half of 65448.
      EXPECT_EQ(h.objDataLenLow, used & 0xFFFF);
      EXPECT_EQ(h.objDataLenHigh, used >> 16);
      EXPECT_EQ(h.dataOffset, 88);
      EXPECT_EQ(h.compression, 0x0B0B0B0Bu);
      EXPECT_EQ(h.coding, 0u);
      EXPECT_EQ(h.bitmapBits, 0);
      // Bytes 60 to 87 of the header must be zero even though the room was filled with 0x5a, so
      // the module must clear them itself.
      for (unsigned char b : std::string(rec, 60, 28)) EXPECT_EQ(b, 0) << "reserved bytes";
      total += used;
    }
    // The module takes exactly one sequence number per record.
    EXPECT_EQ(cap.seqNo, firstSeq + cap.records.size());
    // dcRec.total counts the data bytes of the current object's records.
    EXPECT_EQ(dcRec.total, total);
    EXPECT_TRUE(Restore(cap.records, false) == data);
  }
}

// Reads a real file through the platform switch, not through the fake reader.
TEST_F(BdaDcTest, FileReadThroughTheSwitchIsRestoredWhole) {
  vexa_test::TempDir dir;
  const std::string path = dir / "file";
  // 1500000 bytes that barely compress followed by 600000 bytes that compress well; the file spans
  // more than one 1 MiB block.
  const std::string data = RandomBytes(1500000, 11) + std::string(600000, 'q');
  vexa_test::WriteFile(path, data);
  // The test's reader is saved before SysInit and put back afterwards, so TearDown restores the
  // reader it expects.
  const auto testRead = bdaSwitch.ReadFile;
  ASSERT_EQ(SysInit(), 1);
  BdaObjStat obj{};
  ASSERT_EQ(bdaSwitch.StatObj(path.c_str(), &obj), 1);
  BdaSysFile* file = bdaSwitch.OpenFile(&obj);
  ASSERT_EQ(file->state, SYS_FILE_OPEN);
  EXPECT_EQ(BdaDcCompressWanted(&obj), 1);
  EXPECT_EQ(BdaDcCompressFile(file), 1);
  // The file ends at EOF with its position at the full size, which shows that the whole file was
  // read.
  EXPECT_EQ(file->state, SYS_FILE_EOF);
  EXPECT_EQ(file->position, static_cast<int64_t>(data.size()));
  bdaSwitch.CloseFile(file);
  bdaSwitch.ReadFile = testRead;
  EXPECT_EQ(cap.written, static_cast<int64_t>(data.size()));
  for (const std::string& rec : cap.records) EXPECT_EQ(Header(rec).objID, obj.objectId);
  EXPECT_TRUE(Restore(cap.records, false) == data);
}

TEST_F(BdaDcTest, ObjectsInARowGetTheirOwnRecordsAndStreams) {
  const std::string first = RandomBytes(5000, 1) + std::string(200000, 'a');
  const std::string second = std::string(300000, 'a') + RandomBytes(7000, 2);
  ASSERT_EQ(BdaDcCompressFile(Open(first)), 1);
  // Copied before the second object is compressed, because the vector is cleared.
  const std::vector<std::string> firstRecords = cap.records;
  cap.records.clear();
  obj_.objectId = 4712;
  ASSERT_EQ(BdaDcCompressFile(Open(second, 999)), 1);
  uint64_t total = 0;
  for (const std::string& rec : cap.records) {
    EXPECT_EQ(Header(rec).objID, 4712u);
    total += rec.size() - DA_OBJ_DATA_REC_SIZE;
  }
  EXPECT_EQ(dcRec.total, total) << "the count starts again for each object";
  EXPECT_TRUE(Restore(cap.records, false) == second);
  // Restoring the first object after the second shows that each object's records form a stream of
  // its own.
  EXPECT_TRUE(Restore(firstRecords, false) == first);
}

TEST_F(BdaDcTest, EncodedCompressedRecordsNameBothTypes) {
  WithEncoding();
  // BdaDcSetUp fills in both types; every encoded record is expected to carry them.
  ASSERT_EQ(dcRec.encodingType, 1u);
  ASSERT_EQ(dcRec.compressionType, 0x0B0B0B0Bu);
  // Reads of 65536 bytes over 2700000 bytes give at least two records to check.
  const std::string data = std::string(1500000, 'z') + RandomBytes(1200000, 5);
  ASSERT_EQ(BdaDcCompressFile(Open(data, 65536)), 1);
  ASSERT_GE(cap.records.size(), 2u);
  for (const std::string& rec : cap.records) {
    EXPECT_EQ(Header(rec).compression, 0x0B0B0B0Bu);
    EXPECT_EQ(Header(rec).coding, 1u);
  }
  // Each record is decoded first and then decompressed as a whole.
  EXPECT_TRUE(Restore(cap.records, true) == data);
}

// With no record open, neither a flush nor a write of zero bytes allocates room or takes a
// sequence number, which stays at its starting value of 41.
TEST_F(BdaDcTest, FlushWithoutAnOpenRecordWritesNothing) {
  EXPECT_EQ(DcFlush(), 1);
  EXPECT_EQ(DcWrite("", 0), 1);
  EXPECT_EQ(DcFlush(), 1);
  EXPECT_TRUE(cap.records.empty());
  EXPECT_EQ(cap.allocs, 0u);
  EXPECT_EQ(cap.seqNo, 41u);
}

TEST_F(BdaDcTest, ReadCallbackCountsDataAndChecksStatusEveryEighthCall) {
  Open(std::string(100, 'r'), 1);
  // Binds the file directly, so DcRead can be driven without compressing anything.
  dcRec.file = &file_;
  char buffer[16];
  int bytes = 0;
  // With a step of 1, each call returns a single byte even though 16 are asked for: 24 calls give
  // 24 bytes and 24 / 8 = 3 status checks.
  for (int call = 1; call <= 24; ++call) bytes += DcRead(buffer, sizeof buffer);
  EXPECT_EQ(bytes, 24);
  EXPECT_EQ(cap.written, 24);
  EXPECT_EQ(cap.statusChecks, 3);
  dcRec.file = nullptr;
  // Without a bound file, DcRead returns 0 and reads nothing.
  EXPECT_EQ(DcRead(buffer, sizeof buffer), 0) << "no file bound";
}

// Objects of up to 1024 bytes are not compressed, and neither are extended attributes, symbolic
// links, directories, or anything while compression is off.
TEST_F(BdaDcTest, CompressionThresholdAndExcludedObjects) {
  struct Case {
    int64_t size;
    int32_t type;
    uint32_t flags;
    int compress;
    int wanted;
  };
  const Case kCases[] = {
      {0, OBJ_FILE, 0, 1, 0},
      {1024, OBJ_FILE, 0, 1, 0},
      {1025, OBJ_FILE, 0, 1, 1},
      {int64_t{1} << 32, OBJ_FILE, 0, 1, 1},  // 64-bit size: no wrap to 0
      {(int64_t{1} << 32) + 1024, OBJ_FILE, 0, 1, 1},
      {1048576, OBJ_CDEV, 0, 1, 1},  // raw device sections
      {1048576, OBJ_FILE, FLAG_IS_XATTR, 1, 0},
      {1048576, OBJ_SLNK, 0, 1, 0},
      {1048576, OBJ_DIR, 0, 1, 0},
      {1048576, OBJ_FILE, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    BdaObjStat obj{};
    obj.size = c.size;
    obj.type = c.type;
    obj.flags = c.flags;
    opt.compress = c.compress;
    EXPECT_EQ(BdaDcCompressWanted(&obj), c.wanted)
        << "size " << c.size << " type " << c.type << " flags " << c.flags;
  }
  opt.compress = 1;
  // A null object is not compressed.
  EXPECT_EQ(BdaDcCompressWanted(nullptr), 0);
}

// A plain data record of `length` bytes with its header filled as the plain writers do.
std::string PlainRecord(const std::string& data) {
  std::string rec(DA_OBJ_DATA_REC_SIZE, '\0');
  auto& h = *reinterpret_cast<DaObjDataRecord*>(rec.data());
  h.hdr.magicCookie = DA_REC_MAGIC;
  h.hdr.recType = DA_REC_OBJ_DATA;
  h.hdr.recVersion = DA_REC_VERSION;
  h.objDataLenLow = static_cast<uint16_t>(data.size() & 0xFFFF);
  h.objDataLenHigh = static_cast<uint16_t>(data.size() >> 16);
  h.dataOffset = DA_OBJ_DATA_REC_SIZE;
  h.coding = 0xEEEEEEEE;
  return rec + data;
}

TEST_F(BdaDcTest, PlainRecordsAreEncodedOnlyWhereTheyMayBe) {
  WithEncoding();
  struct Case {
    const char* name;
    int32_t type;
    uint32_t flags;
    int encode;
    bool encoded;
  };
  const Case kCases[] = {
      {"file", OBJ_FILE, 0, 1, true},
      {"raw device", OBJ_CDEV, 0, 1, true},
      {"extended attribute", OBJ_FILE, FLAG_IS_XATTR, 1, false},
      {"symbolic link target", OBJ_SLNK, 0, 1, false},
      {"encoding off", OBJ_FILE, 0, 0, false},
  };
  // 70000 bytes need the high half of the length: 70000 = 1 * 65536 + 4464. Zero bytes checks the
  // empty record.
  for (const size_t length : {size_t{0}, size_t{1}, size_t{1024}, size_t{70000}}) {
    const std::string data = RandomBytes(length, 3);
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << length << " bytes");
      BdaObjStat obj{};
      obj.type = c.type;
      obj.flags = c.flags;
      opt.encode = c.encode;
      std::string rec = PlainRecord(data);
      auto* h = reinterpret_cast<DaObjDataRecord*>(rec.data());
      // Encoding works in place: the record keeps its size and only its data and its coding field
      // change.
      ASSERT_EQ(BdaDcEncodeRecord(h, &obj), 1);
      EXPECT_EQ(rec.size(), DA_OBJ_DATA_REC_SIZE + length);
      EXPECT_EQ(h->coding, c.encoded ? 1u : 0u);
      std::string out = DataOf(rec);
      // Only data of 8 bytes or more is required to differ once encoded.
      if (c.encoded && length >= 8) {
        EXPECT_NE(out, data);
      }
      // Decoding the encoded data in place must give back the original bytes.
      if (c.encoded) DeDecode(out.data(), static_cast<uint32_t>(out.size()));
      EXPECT_TRUE(out == data);
    }
  }
  // Leaves encoding on, as WithEncoding set it.
  opt.encode = 1;
}

TEST_F(BdaDcTest, SetUpReportsBothLibrariesAndExitReleasesThem) {
  BdaDcExit();
  opt.compress = 1;
  opt.encode = 1;
  dcRec = BdaDcRec{};
  BdaDcSetUp();
  EXPECT_EQ(dcRec.encodingType, 1u);
  EXPECT_EQ(dcRec.compressionType, 0x0B0B0B0Bu);
  EXPECT_EQ(opt.compress, 1);
  EXPECT_EQ(opt.encode, 1);
  // Set-up with both options on is expected to make the first two reports and neither of the other
  // two.
  EXPECT_TRUE(Reported("81:1200"));
  EXPECT_TRUE(Reported("81:1250"));
  EXPECT_FALSE(Reported("81:1270"));
  EXPECT_FALSE(Reported("81:1271"));
  // After the exit, both libraries can be set up again from scratch and report their types, which
  // shows that the exit released them.
  BdaDcExit();
  char name[DC_NAME_SIZE] = "Unknown";
  EXPECT_EQ(DcInit(name), DC_TYPE_KOMPA) << "released at exit";
  EXPECT_EQ(DeInit(name), DE_TYPE_KODEX);
  DcExit();
  DeExit();
  // TearDown calls BdaDcExit, so the libraries must be set up again here.
  BdaDcSetUp();  // leave them set up for TearDown
}

TEST_F(BdaDcTest, NoRoomForARecordEndsTheAgent) {
  cap.failAlloc = true;
  // Without room, the write fails and the agent is ended once with code 4.
  EXPECT_EQ(DcWrite("abc", 3), 0);
  EXPECT_EQ(cap.exits, std::vector<int>{4});
  EXPECT_TRUE(Reported("81:34"));
  EXPECT_TRUE(cap.records.empty());
}

TEST_F(BdaDcTest, FailedCommitEndsTheAgent) {
  cap.failCommit = true;
  // The write succeeds because nothing is committed until the flush.
  ASSERT_EQ(DcWrite("abc", 3), 1);
  EXPECT_EQ(DcFlush(), 0);
  EXPECT_EQ(cap.exits, std::vector<int>{4});
  EXPECT_TRUE(Reported("81:33"));
  // After the failed commit the record is dropped, so a second flush finds nothing open, returns 1
  // and does not end the agent again.
  EXPECT_EQ(dcRec.record, nullptr) << "a failed record is not touched again";
  EXPECT_EQ(DcFlush(), 1);
  EXPECT_EQ(cap.exits.size(), 1u);
}

TEST_F(BdaDcTest, CompressorFailureIsReportedToTheCaller) {
  // Releasing the compressor behind the module's back makes the next compression fail.
  DcExit();  // the compressor refuses to work
  EXPECT_EQ(BdaDcCompressFile(Open(RandomBytes(5000, 8))), 0);
  EXPECT_TRUE(Reported("81:1251"));
  EXPECT_TRUE(cap.records.empty());
  EXPECT_EQ(dcRec.record, nullptr);
  char name[DC_NAME_SIZE] = "Unknown";
  // Sets the compressor up again so TearDown's exit has something to release.
  ASSERT_EQ(DcInit(name), DC_TYPE_KOMPA);
}

}  // namespace
