// Raw backup agent: the sections of the option record handled by RawBackup with its two
// pass callbacks (RawSizeObj, RawBackupObj) and the data records of RawDumpSection. The
// filesystem switch is the seam: its slots serve a regular file of the test as the
// "device" (type, mount and disk answers, size and reads as each case needs), and the
// records go through the real buffer manager to the test media agent; each record is
// compared with bytes built here from the record layout (big-endian on the wire).
#include "da/bda/rawsave.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "da/bda/bdadc.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdastat.h"
#include "da/bda/bdasw.h"
#include "da/bda/linuxops.h"
#include "da/bda/posixops.h"
#include "da/bda/volbackup.h"
#include "da/dacmn/bdabuf.h"
#include "da/dacmn/recwrite.h"
#include "dacmn/bmtest.h"
#include "kodex/kodex.h"
#include "kompa/kompa.h"
#include "streamdec.h"

namespace {

using bmtest::Be16;
using bmtest::Be32;
using bmtest::Rec;
using bmtest::Reported;

// ---- The device behind the switch ----------------------------------------------------------

struct FakeDevice {
  int type = 5;            // type the switch's stat gives
  int mounted = 0;         // IsMounted
  int disk = 1;            // CheckDev
  bool sizeKnown = true;   // Capacity
  int64_t failAfter = -1;  // ReadFile: bytes served before a read fails with EIO; -1 never
  int64_t endAfter = -1;   // ReadFile: bytes served before the data end early; -1 never
};
FakeDevice device;

int FakeStat(const char* path, BdaObjStat* obj) {
  if (!PosixStatObj(path, obj)) return 0;
  obj->type = device.type;
  obj->size = 0;  // devices tell no size in their status
  return 1;
}
int FakeIsMounted(BdaSysFile*) { return device.mounted; }
int FakeCheckDev(BdaSysFile*) { return device.disk; }
int FakeCapacity(BdaSysFile* file) {
  struct stat st;
  if (!device.sizeKnown || fstat(file->descriptor, &st) != 0) {
    errno = EIO;
    return 0;
  }
  file->object->size = st.st_size;
  file->bytesLeft = st.st_size;
  return 1;
}
int64_t FakeRead(BdaSysFile* file, void* buffer, size_t length) {
  const int64_t limit = device.failAfter >= 0 ? device.failAfter : device.endAfter;
  if (limit >= 0 && file->state == SYS_FILE_OPEN) {
    if (file->position >= limit) {
      if (device.failAfter >= 0) {
        file->state = SYS_FILE_FAILED;
        errno = EIO;
      } else {
        file->state = SYS_FILE_EOF;
      }
      return 0;
    }
    length = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(length), limit - file->position));
  }
  return PosixReadFile(file, buffer, length);
}

// Reads of the POSIX layer that never end (a source of endless data).
ssize_t EndlessRead(int, void* buffer, size_t length) {
  memset(buffer, 'z', length);
  return static_cast<ssize_t>(length);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + (i >> 9)) & 0xFF);
  return s;
}

void PutBe32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
}
void PutBe16(std::string* s, size_t at, uint16_t v) {
  (*s)[at] = char(v >> 8);
  (*s)[at + 1] = char(v & 0xFF);
}

// A plain data record as the layout makes it: header, data, zero up to its length.
std::string DataRecord(uint32_t seqNo, uint32_t recSize, uint32_t objId, uint64_t position,
                       const std::string& data, uint32_t coding) {
  std::string r(recSize, '\0');
  PutBe32(&r, 0, 0xAAAAAAAAu);
  PutBe32(&r, 4, 3);
  PutBe32(&r, 8, 7);
  PutBe32(&r, 12, 1002);
  PutBe32(&r, 16, seqNo);
  PutBe32(&r, 20, recSize);
  PutBe32(&r, 32, objId);
  PutBe32(&r, 36, uint32_t(position & 0xFFFFFFFFu));
  PutBe32(&r, 40, uint32_t(position >> 32));
  PutBe16(&r, 44, uint16_t(data.size() & 0xFFFF));
  PutBe16(&r, 46, 88);
  PutBe32(&r, 48, 0);
  PutBe32(&r, 52, coding);
  PutBe16(&r, 56, uint16_t(data.size() >> 16));
  r.replace(88, data.size(), data);
  return r;
}

// The header bytes the writer leaves unset (24-31, 60-87) are not compared.
std::string Comparable(std::string r) {
  if (r.size() >= 88) {
    std::fill(r.begin() + 24, r.begin() + 32, '\0');
    std::fill(r.begin() + 60, r.begin() + 88, '\0');
  }
  return r;
}

uint32_t DataLength(const Rec& r) {
  return Be16(r.bytes, 44) | (uint32_t(Be16(r.bytes, 56)) << 16);
}

// Decompression of the concatenated data of the records.
std::string compressedInput;
size_t compressedAt = 0;
std::string decompressed;
int ReadCompressed(char* buffer, int length) {
  const size_t n = std::min(compressedInput.size() - compressedAt, size_t(length));
  memcpy(buffer, compressedInput.data() + compressedAt, n);
  compressedAt += n;
  return int(n);
}
int WriteDecompressed(const char* buffer, int length) {
  decompressed.append(buffer, size_t(length));
  return length;
}

// ---- Fixture --------------------------------------------------------------------------------

class RawSave : public bmtest::DataPath {
 protected:
  void SetUp() override {
    bmtest::DataPath::SetUp();
    opt = BdaOptions{};
    opt.blockSize = 1024;
    ArgvInit(&opt.sections, 10);
    ArgvInit(&opt.sectionDevices, 10);
    prof = BdaProfile{};
    prof.lastStatusTime = int32_t(time(nullptr));
    dcRec = BdaDcRec{};
    BdaExit = nullptr;
    daOs = daOsDefault;
    device = FakeDevice{};
    ASSERT_EQ(SysInit(), 1);
    bdaSwitch.StatObj = FakeStat;
    bdaSwitch.IsMounted = FakeIsMounted;
    bdaSwitch.CheckDev = FakeCheckDev;
    bdaSwitch.Capacity = FakeCapacity;
    bdaSwitch.ReadFile = FakeRead;
    bdaSwitch.OpenFile = PosixOpenFile;
    bdaSwitch.CloseFile = PosixCloseFile;
    devicePath_ = tmp_ / "device";
  }

  void TearDown() override {
    if (SysFile.descriptor >= 0) PosixCloseFile(&SysFile);
    BdaDcExit();
    ArgvFree(&opt.sections);
    ArgvFree(&opt.sectionDevices);
    opt = BdaOptions{};
    daOs = daOsDefault;
    bmtest::DataPath::TearDown();
  }

  // A section: "name" alone (the device is the name) or "name" on `dev`.
  void AddSection(const std::string& name, const std::string& dev = "") {
    ArgvAdd(&opt.sections, name.c_str());
    ArgvAdd(&opt.sectionDevices, dev.empty() ? " " : dev.c_str());
  }

  void MakeDevice(const std::string& data) { vexa_test::WriteFile(devicePath_, data); }

  // The size pass over every section; the results of RawBackup.
  std::vector<int> SizePass() {
    rawPassCallback = RawSizeObj;
    std::vector<int> results;
    for (uint32_t i = 0; i < opt.sections.count; ++i) results.push_back(RawBackup(int(i)));
    return results;
  }

  // The backup pass over every section into a fresh data path: the records written.
  std::vector<Rec> BackupPass(std::vector<int>* results = nullptr, int bufSize = 65536) {
    fakema::Options o;
    o.bufSize = bufSize;
    o.bufNum = 4;
    EXPECT_EQ(Open(o), 1) << bmtest::AllReports();
    EXPECT_EQ(RmWriteStart(1, 0, 0, 1, 0, 1, 0, 0, 0, "host:", "-sections\n", "RAWSAVE", "t"), 1);
    rawPassCallback = RawBackupObj;
    for (uint32_t i = 0; i < opt.sections.count; ++i) {
      const int result = RawBackup(int(i));
      if (results) results->push_back(result);
    }
    EXPECT_EQ(RmWriteEnd(1, 0, 0, 0, 0), 1);
    EXPECT_EQ(BmFlush(), 1) << bmtest::AllReports();
    const fakema::Result r = Close();
    EXPECT_TRUE(r.Clean()) << r.Dump();
    // The independent stream decoder takes the raw backup's records as they are.
    std::string bytes;
    for (const std::string& block : r.blocks) bytes += block;
    listing_ = streamdec::DecodeBytes(bytes);
    for (const std::string& e : listing_.errors) ADD_FAILURE() << "stream: " << e;
    return bmtest::Records(r.blocks);
  }

  static std::vector<Rec> OfType(const std::vector<Rec>& records, uint32_t type) {
    std::vector<Rec> out;
    for (const Rec& r : records)
      if (r.type() == type) out.push_back(r);
    return out;
  }

  // The attribute record's name: it follows the 148-byte fixed part.
  static std::string AttrName(const Rec& r) {
    const std::string rest = r.bytes.substr(148);
    return rest.substr(0, rest.find('\0'));
  }

  vexa_test::TempDir tmp_;
  std::string devicePath_;
  streamdec::Listing listing_;  // of the last backup pass
};

// ---- Data records -------------------------------------------------------------------------

// Every data record's room is a whole number of blocks; the last carries fewer data bytes
// than its room, the rest of which is zero. Positions follow each other, sequence numbers
// too, and the bytes are the device's.
TEST_F(RawSave, DataRoomIsAWholeNumberOfBlocks) {
  const struct {
    int blockSize;
    int bufSize;
    size_t deviceSize;
  } cases[] = {
      {1024, 65536, 1000000},    // many records per block of the stream
      {1000, 65536, 70001},      // a block size that is no power of two
      {1024, 2200000, 3000000},  // records at the 1 MiB limit
      {0, 65536, 5000},          // no usable block size given: 1024
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("block size " + std::to_string(c.blockSize) + ", device " +
                 std::to_string(c.deviceSize));
    TearDown();
    SetUp();
    opt.blockSize = c.blockSize;
    const uint32_t block = c.blockSize > 0 ? uint32_t(c.blockSize) : 1024u;
    const std::string data = Pattern(c.deviceSize);
    MakeDevice(data);
    AddSection(devicePath_);
    struct stat st;
    ASSERT_EQ(stat(devicePath_.c_str(), &st), 0);
    const uint32_t objId = uint32_t(st.st_ino);

    std::vector<int> results;
    const std::vector<Rec> records = BackupPass(&results, c.bufSize);
    EXPECT_EQ(results, std::vector<int>{1}) << bmtest::AllReports();
    EXPECT_EQ(prof.objectsDone, 1);

    const std::vector<Rec> attrs = OfType(records, 1);
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(AttrName(attrs[0]), devicePath_);
    EXPECT_EQ(Be32(attrs[0].bytes, 36), 5u) << "object type";
    const std::vector<Rec> dataRecords = OfType(records, 3);
    ASSERT_FALSE(dataRecords.empty());
    uint64_t position = 0;
    uint32_t seqNo = attrs[0].seqNo() + 1;
    for (size_t i = 0; i < dataRecords.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      const Rec& r = dataRecords[i];
      ASSERT_GT(r.size(), 88u);
      EXPECT_EQ((r.size() - 88) % block, 0u) << "room " << r.size() - 88;
      EXPECT_LE(r.size(), 1048576u);
      const uint32_t length = std::min<uint64_t>(r.size() - 88, data.size() - position);
      EXPECT_EQ(DataLength(r), length);
      EXPECT_EQ(Comparable(r.bytes),
                DataRecord(seqNo, r.size(), objId, position, data.substr(position, length), 0));
      position += length;
      ++seqNo;
    }
    EXPECT_EQ(position, data.size());
    const Rec& last = dataRecords.back();
    EXPECT_LT(DataLength(last), last.size() - 88) << "the last record's room is not full";
    const std::vector<Rec> ends = OfType(records, 5);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].seqNo(), seqNo);
    EXPECT_EQ(ProfReportKbWritten(), int64_t((data.size() + 1023) / 1024));
    ASSERT_EQ(listing_.objects.size(), 1u);
    EXPECT_EQ(listing_.objects[0].type, streamdec::kObjCharDevice);
    EXPECT_EQ(listing_.objects[0].dataBytes, data.size());
    EXPECT_EQ(listing_.objects[0].end, streamdec::ObjectEnd::kEnd);
  }
}

TEST_F(RawSave, SectionNameNamesTheDeviceInTheStream) {
  MakeDevice(Pattern(3000));
  AddSection("disk1", devicePath_);
  AddSection(devicePath_);
  const std::vector<Rec> records = BackupPass();
  const std::vector<Rec> attrs = OfType(records, 1);
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(AttrName(attrs[0]), "disk1");
  EXPECT_EQ(AttrName(attrs[1]), devicePath_);
  EXPECT_EQ(prof.objectsDone, 2);
}

// With -encode every plain record's data are encoded and its coding word names the
// encoding; with -compress a device above 1 KB goes through the compressor (records at
// position 0, as long as their data) and one of at most 1 KB stays plain.
TEST_F(RawSave, CompressesAboveOneKilobyteAndEncodesRecords) {
  const struct {
    bool compress;
    bool encode;
    size_t size;
  } cases[] = {
      {false, true, 150000}, {true, false, 150000}, {true, true, 150000}, {true, true, 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.compress ? "compress " : "") + (c.encode ? "encode " : "") +
                 std::to_string(c.size));
    TearDown();
    SetUp();
    opt.compress = c.compress;
    opt.encode = c.encode;
    BdaDcSetUp();
    ASSERT_EQ(opt.compress, int(c.compress));
    ASSERT_EQ(opt.encode, int(c.encode));
    const std::string data = Pattern(c.size);
    MakeDevice(data);
    AddSection(devicePath_);
    const std::vector<Rec> records = OfType(BackupPass(), 3);
    ASSERT_FALSE(records.empty());
    const bool compressed = c.compress && c.size > 1024;
    std::string joined;
    uint64_t position = 0;
    for (const Rec& r : records) {
      std::string piece = r.bytes.substr(88, DataLength(r));
      EXPECT_EQ(Be32(r.bytes, 52), c.encode ? uint32_t(DE_TYPE_KODEX) : 0u);
      if (compressed) {
        EXPECT_EQ(Be32(r.bytes, 48), uint32_t(DC_TYPE_KOMPA));
        EXPECT_EQ(r.size(), 88 + DataLength(r));
        EXPECT_EQ(Be32(r.bytes, 36), 0u);
      } else {
        EXPECT_EQ(Be32(r.bytes, 48), 0u);
        EXPECT_EQ((r.size() - 88) % 1024, 0u);
        EXPECT_EQ(Be32(r.bytes, 36), uint32_t(position));
        position += piece.size();
      }
      if (c.encode) {
        const std::string encoded = piece;
        ASSERT_NE(DeDecode(piece.data(), uint32_t(piece.size())), 0);
        EXPECT_NE(piece, encoded) << "the data are encoded";
      }
      joined += piece;
    }
    if (compressed) {
      compressedInput = joined;
      compressedAt = 0;
      decompressed.clear();
      EXPECT_EQ(DcDecompress(ReadCompressed, WriteDecompressed), DC_DECOMPRESS_DONE);
      EXPECT_EQ(decompressed, data);
    } else {
      EXPECT_EQ(joined, data);
    }
  }
}

// ---- Sections refused or in use ---------------------------------------------------------------

TEST_F(RawSave, RefusedSectionsAreReportedAndCountNothing) {
  const struct {
    const char* what;
    int type;
    int disk;
    bool sizeKnown;
    int message;
  } cases[] = {
      {"regular file", 2, 1, true, 302},
      {"directory", 1, 1, true, 302},
      {"no disk", 5, 0, true, 303},
      {"size unknown", 5, 1, false, 305},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    device.type = c.type;
    device.disk = c.disk;
    device.sizeKnown = c.sizeKnown;
    MakeDevice(Pattern(5000));
    AddSection(devicePath_);
    EXPECT_EQ(SizePass(), std::vector<int>{0});
    EXPECT_TRUE(Reported(81, c.message)) << bmtest::AllReports();
    EXPECT_EQ(prof.objectsCounted, 0);
    EXPECT_EQ(prof.kbTotal, 0);
    EXPECT_EQ(SysFile.descriptor, -1) << "the device is closed";
    EXPECT_EQ(ErhErrno(), 0) << "the error is cleared";
  }
}

// Disks, partitions, LVM volumes, md arrays and loop devices are block devices: they are
// backed up as character devices are, under their own object type.
TEST_F(RawSave, BlockAndCharacterDevicesAreBackedUp) {
  for (const int type : {4, 5}) {
    SCOPED_TRACE(type);
    TearDown();
    SetUp();
    device.type = type;
    const std::string data = Pattern(5000);
    MakeDevice(data);
    AddSection(devicePath_);
    EXPECT_EQ(SizePass(), std::vector<int>{1}) << bmtest::AllReports();
    EXPECT_EQ(prof.objectsCounted, 1);
    std::vector<int> results;
    BackupPass(&results);
    EXPECT_EQ(results, std::vector<int>{1}) << bmtest::AllReports();
    EXPECT_FALSE(Reported(81, 302)) << bmtest::AllReports();
    ASSERT_EQ(listing_.objects.size(), 1u);
    EXPECT_EQ(listing_.objects[0].type, uint32_t(type));
    EXPECT_EQ(listing_.objects[0].dataBytes, data.size());
    EXPECT_EQ(listing_.objects[0].end, streamdec::ObjectEnd::kEnd);
  }
}

TEST_F(RawSave, MissingDeviceIsReportedWithoutStatus) {
  AddSection(tmp_ / "none");
  EXPECT_EQ(SizePass(), std::vector<int>{0});
  EXPECT_TRUE(Reported(81, 315)) << bmtest::AllReports();
  EXPECT_EQ(prof.objectsCounted, 0);
}

TEST_F(RawSave, MountedDeviceIsBackedUpAfterAWarning) {
  device.mounted = 1;
  MakeDevice(Pattern(2000));
  AddSection(devicePath_);
  EXPECT_EQ(SizePass(), std::vector<int>{1});
  EXPECT_EQ(prof.objectsCounted, 1);
  EXPECT_EQ(prof.kbTotal, 1);
  EXPECT_EQ(prof.totalRemainder, 2000 - 1024);
  std::vector<int> results;
  const std::vector<Rec> records = BackupPass(&results);
  EXPECT_EQ(results, std::vector<int>{1});
  EXPECT_TRUE(Reported(81, 304)) << bmtest::AllReports();
  EXPECT_EQ(OfType(records, 3).size(), 1u);
  EXPECT_EQ(OfType(records, 5).size(), 1u);
  EXPECT_EQ(prof.objectsDone, 1);
}

// ---- Reads that stop early ---------------------------------------------------------------------

// A device that is not read whole, because a read fails or its data end early (it shrank),
// leaves an error record instead of the end record, plain or compressed alike: reported
// (81/306), not counted as backed up, and every byte read before is kept.
TEST_F(RawSave, ShortReadIsReportedAndKeepsWhatWasRead) {
  const struct {
    bool fails;
    int64_t after;
    bool compress;
  } cases[] = {{true, 300000, false},
               {false, 300000, false},
               {true, 0, false},
               {false, 300000, true},
               {true, 300000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fails ? "failing" : "ending") + " after " + std::to_string(c.after) +
                 (c.compress ? " compressed" : ""));
    TearDown();
    SetUp();
    opt.compress = c.compress;
    BdaDcSetUp();
    (c.fails ? device.failAfter : device.endAfter) = c.after;
    const std::string data = Pattern(1000000);
    MakeDevice(data);
    AddSection(devicePath_);
    std::vector<int> results;
    const std::vector<Rec> records = BackupPass(&results);
    EXPECT_TRUE(Reported(81, 306)) << bmtest::AllReports();
    std::string read;
    for (const Rec& r : OfType(records, 3)) read += r.bytes.substr(88, DataLength(r));
    if (c.compress) {
      compressedInput = read;
      compressedAt = 0;
      decompressed.clear();
      EXPECT_EQ(DcDecompress(ReadCompressed, WriteDecompressed), DC_DECOMPRESS_DONE);
      read = decompressed;
    }
    EXPECT_EQ(read, data.substr(0, size_t(c.after)));
    const std::vector<Rec> errors = OfType(records, 4);
    EXPECT_EQ(results, std::vector<int>{0});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(Be32(errors[0].bytes, 36), uint32_t(EIO));
    EXPECT_TRUE(OfType(records, 5).empty());
    EXPECT_EQ(prof.objectsDone, 0);
  }
}

// A device whose reads never end has no size: the probe gives up instead of reading
// forever, and the section is refused.
TEST_F(RawSave, EndlessDeviceIsRefusedBySizeProbe) {
  bdaSwitch.Capacity = PosixCapacity;
  MakeDevice(Pattern(100));
  daOs.read = EndlessRead;
  AddSection(devicePath_);
  EXPECT_EQ(SizePass(), std::vector<int>{0});
  EXPECT_TRUE(Reported(81, 305)) << bmtest::AllReports();
  EXPECT_EQ(prof.objectsCounted, 0);
}

// The Linux disk check: a character device counts when it can be read at offset 0
// (/dev/null, empty), a stream device (a pseudo-terminal master) and a regular file do not.
TEST(RawDeviceCheck, CharacterDeviceReadableAtItsStartIsADisk) {
  vexa_test::TempDir dir;
  vexa_test::WriteFile(dir / "file", "data");
  const struct {
    std::string path;
    int expected;
  } cases[] = {{"/dev/null", 1}, {"/dev/ptmx", 0}, {dir / "file", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const int fd = open(c.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      // A machine without pseudo-terminals has nothing to try there.
      if (c.path != "/dev/ptmx") ADD_FAILURE() << "cannot open: " << strerror(errno);
      continue;
    }
    BdaObjStat obj = {};
    obj.path = c.path.c_str();
    BdaSysFile file = {&obj, SYS_FILE_OPEN, 0, fd, 0, 0};
    EXPECT_EQ(LnxCheckDev(&file), c.expected);
    close(fd);
  }
}

TEST(RawsaveDescription, ListsEverySectionName) {
  opt = BdaOptions{};
  ArgvInit(&opt.sections, 10);
  for (const char* name : {"disk1", "/dev/rdsk/c0t0d0s0"}) ArgvAdd(&opt.sections, name);
  char buffer[128];
  EXPECT_STREQ(RawsaveDescription(buffer, sizeof buffer),
               "-sections\n\t\"disk1\"\n\t\"/dev/rdsk/c0t0d0s0\"\n");
  EXPECT_STREQ(RawsaveDescription(buffer, 19), "-sections\n");  // one byte short of a line
  ArgvFree(&opt.sections);
  opt = BdaOptions{};
}

}  // namespace
