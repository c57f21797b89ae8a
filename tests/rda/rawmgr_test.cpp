// Tests of the raw restore manager (rawmgr): section selection and the device checks, the
// block and tail writes with the short-write adaptation, fresh assembly buffers per
// section, and the Linux layer's device checks the raw restore relies on. Devices are
// regular files served through the fake switch slots of rawtest.h.
#include <gtest/gtest.h>

#include <string>

#include "da/rda/rdalnx.h"
#include "da/rda/rdaposix.h"
#include "loopdev.h"
#include "rawtest.h"

namespace {

using raw_test::Fakes;
using raw_test::RawTest;
using rda_stream::Obj;
using rda_test::LevelOf;
using rda_test::ReportsOf;

std::string ReadAll(const std::string& path) { return vexa_test::ReadFile(path); }

class RawMgrTest : public RawTest {};

TEST_F(RawMgrTest, DeviceSmallerThanSectionFailsOnlyThatSection) {
  const std::string small = Section("/dev/sda1", "small", 100);
  const std::string big = Section("/dev/sda2", "big", 4096);
  const std::string first = Pattern(1000, 1);
  const std::string second = Pattern(2048, 2);
  stream_.Start(1);
  Object(1, "/dev/sda1", first, first.size());
  Object(2, "/dev/sda2", second, second.size());
  stream_.StreamEnd();

  EXPECT_EQ(RawDoRestore(), 1);
  const auto refused = ReportsOf(85, 60);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(LevelOf(refused[0]), ERH_LEVEL_MAJOR);
  EXPECT_NE(refused[0].find(small), std::string::npos);
  EXPECT_EQ(Pending(0), -1);
  EXPECT_EQ(ReadAll(small), std::string(100, '\0')) << "a refused device is not written";
  EXPECT_EQ(Pending(1), 0);
  EXPECT_EQ(ReadAll(big).substr(0, second.size()), second);
  EXPECT_EQ(Fakes().opens, Fakes().closes) << "every opened device is closed again";
  EXPECT_EQ(CheckRestSect(0), 0);
  EXPECT_EQ(ReportsOf(85, 148).size(), 1u);
}

// Each way a device can be refused fails its section with its report and leaves nothing open.
TEST_F(RawMgrTest, RefusedDeviceFailsTheSectionWithItsReport) {
  struct Case {
    const char* name;
    int set;
    int number;
    void (*setUp)(raw_test::DeviceFakes&);
    bool missing;
    int32_t objType;
  };
  const Case cases[] = {
      {"missing", 85, 20, [](raw_test::DeviceFakes&) {}, true, OBJ_CDEV},
      {"mounted", 85, 300, [](raw_test::DeviceFakes& f) { f.mounted = true; }, false, OBJ_CDEV},
      {"not raw", 85, 302, [](raw_test::DeviceFakes& f) { f.rawDisk = false; }, false, OBJ_CDEV},
      // A size that cannot be known is said so, never taken for a device too small.
      {"size unknown", 81, 305, [](raw_test::DeviceFakes& f) { f.capacityFails = true; }, false,
       OBJ_CDEV},
      {"not cdev", 85, 210, [](raw_test::DeviceFakes&) {}, false, OBJ_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    opt.objType = OBJ_CDEV;
    const std::string device = Section("/dev/x", "dev", 8192);
    if (c.missing) unlink(device.c_str());
    c.setUp(Fakes());
    Obj o;
    o.id = 7;
    o.type = static_cast<uint32_t>(c.objType);
    o.size = 10;
    o.name = "/dev/x";
    stream_.Start(1);
    stream_.Attr(o);
    stream_.Data(7, "0123456789");
    stream_.End(7);
    stream_.StreamEnd();
    EXPECT_EQ(RawDoRestore(), 1);
    const auto reports = ReportsOf(c.set, c.number);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(ReportsOf(85, 60).empty()) << "no device is called too small";
    EXPECT_EQ(LevelOf(reports[0]), ERH_LEVEL_MAJOR);
    EXPECT_EQ(Pending(0), -1);
    EXPECT_TRUE(Fakes().writes.empty());
    EXPECT_EQ(Fakes().opens, Fakes().closes);
    EXPECT_EQ(SysFile.descriptor, -1);
    EXPECT_EQ(CheckRestSect(0), 4) << "no section restored";
  }
}

TEST_F(RawMgrTest, ShortTailIsWrittenAsOneZeroPaddedDeviceBlock) {
  const std::string device = Section("/dev/sdb", "dev", 0);
  Fakes().sizes[device] = 1 << 20;
  Fakes().wholeBlock = 1024;
  const std::string data = Pattern(300, 3);
  stream_.Start(5);
  Object(1, "/dev/sdb", data, data.size());
  stream_.StreamEnd();

  EXPECT_EQ(RawDoRestore(), 1);
  EXPECT_EQ(ReadAll(device), data + std::string(724, '\0'));
  EXPECT_EQ(Fakes().writes, (std::vector<size_t>{300, 1024}));
  const auto padded = ReportsOf(85, 150);
  ASSERT_EQ(padded.size(), 1u);
  EXPECT_EQ(LevelOf(padded[0]), ERH_LEVEL_WARNING);
  EXPECT_NE(padded[0].find("1024"), std::string::npos);
  EXPECT_TRUE(ReportsOf(84, 113).empty());
  EXPECT_EQ(Pending(0), 0);
}

TEST_F(RawMgrTest, TailStillRefusedAtEightKilobytesEndsTheAgent) {
  const std::string device = Section("/dev/sdb", "dev", 0);
  Fakes().sizes[device] = 1 << 20;
  Fakes().refuseAll = true;
  const std::string data = Pattern(300, 4);
  stream_.Start(1);
  Object(1, "/dev/sdb", data, data.size());
  stream_.StreamEnd();
  EXPECT_EXIT(RawDoRestore(), ::testing::ExitedWithCode(4), "");
}

// A refused tail longer than the doubled device block: written whole in blocks of the size
// the device takes, the last one padded, nothing cut and nothing read past the data.
TEST_F(RawMgrTest, TailLongerThanTheDoubledBlockIsWrittenWhole) {
  const std::string device = Section("/dev/sdb", "dev", 0);
  Fakes().sizes[device] = 1 << 20;
  Fakes().wholeBlock = 4096;
  const std::string data = Pattern(5000, 5);
  stream_.Start(1);
  Object(1, "/dev/sdb", data, data.size());
  stream_.StreamEnd();

  EXPECT_EQ(RawDoRestore(), 1);
  EXPECT_EQ(ReadAll(device), data + std::string(8192 - 5000, '\0'));
  for (size_t length : Fakes().writes) EXPECT_LE(length, 4096u);
  EXPECT_EQ(Pending(0), 0);
  EXPECT_EQ(ReportsOf(85, 150).size(), 1u);
}

// Two sections in one run: the second gets a fresh, zeroed assembly buffer (no byte of
// the first section's tail reaches the second device, not even as padding).
TEST_F(RawMgrTest, EverySectionGetsAFreshAssemblyBuffer) {
  const std::string a = Section("/dev/a", "a", 0);
  const std::string b = Section("/dev/b", "b", 0);
  Fakes().sizes[a] = Fakes().sizes[b] = 1 << 20;
  Fakes().wholeBlock = 1024;
  const std::string first = Pattern(RAW_BLOCK_SIZE + 1000, 6);
  const std::string second = Pattern(100, 7);
  stream_.Start(1);
  Object(1, "/dev/a", first, first.size());
  Object(2, "/dev/b", second, second.size());
  stream_.StreamEnd();

  EXPECT_EQ(RawDoRestore(), 1);
  EXPECT_EQ(ReadAll(a), first + std::string(24, '\0'));
  EXPECT_EQ(ReadAll(b), second + std::string(924, '\0'));
  EXPECT_EQ(Pending(0), 0);
  EXPECT_EQ(Pending(1), 0);
  EXPECT_EQ(drCompleted, 1);
}

TEST_F(RawMgrTest, FailedBlockWriteEndsTheAgent) {
  const std::string device = Section("/dev/sdb", "dev", 0);
  Fakes().sizes[device] = 1 << 20;
  Fakes().failWrites = true;
  const std::string data = Pattern(RAW_BLOCK_SIZE, 8);
  stream_.Start(1);
  Object(1, "/dev/sdb", data, data.size());
  stream_.StreamEnd();
  EXPECT_EXIT(RawDoRestore(), ::testing::ExitedWithCode(4), "");
}

// Whole blocks, then the tail; the kilobytes written count what reached the device.
TEST_F(RawMgrTest, WritesWholeBlocksThenTheTail) {
  const std::string device = Section("/dev/sdc", "dev", 0);
  Fakes().sizes[device] = 1 << 20;
  const std::string data = Pattern(2 * RAW_BLOCK_SIZE + 777, 9);
  stream_.Start(1);
  Object(1, "/dev/sdc", data, data.size(), 10000);
  stream_.StreamEnd();

  EXPECT_EQ(RawDoRestore(), 1);
  EXPECT_EQ(ReadAll(device), data);
  EXPECT_EQ(Fakes().writes, (std::vector<size_t>{RAW_BLOCK_SIZE, RAW_BLOCK_SIZE, 777}));
  EXPECT_EQ(ProfReportKbWritten(), (data.size() + 1023) / 1024);
  EXPECT_TRUE(ReportsOf(84, 113).empty());
  EXPECT_TRUE(ReportsOf(85, 150).empty());
}

// Fewer bytes than the section's size: the report says how many are missing, and the
// section does not count as restored (with none restored the run fails).
TEST_F(RawMgrTest, ShortfallIsReportedWithTheBytesMissingAndFailsTheSection) {
  const struct {
    const char* name;
    size_t data;
    uint64_t size;
    const char* missing;
  } cases[] = {{"some data", 500, 800, "300"}, {"no data at all", 0, 4096, "4096"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string device = Section("/dev/sdc", "dev", 0);
    Fakes().sizes[device] = 1 << 20;
    stream_.Start(1);
    Object(1, "/dev/sdc", Pattern(c.data, 10), c.size);
    stream_.StreamEnd();
    EXPECT_EQ(RawDoRestore(), 1);
    const auto missing = ReportsOf(84, 113, "bytes are missing");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(LevelOf(missing[0]), ERH_LEVEL_MAJOR);
    const size_t at = missing[0].find(device);
    ASSERT_NE(at, std::string::npos) << missing[0];
    EXPECT_NE(missing[0].find(c.missing, at + device.size()), std::string::npos) << missing[0];
    EXPECT_EQ(ReportsOf(84, 113).size(), 1u);
    EXPECT_EQ(Pending(0), -1);
    EXPECT_EQ(CheckRestSect(0), 4);
  }
}

TEST_F(RawMgrTest, DataBeyondTheBackedUpSizeAreNotWritten) {
  const std::string device = Section("/dev/sdc", "dev", 0);
  Fakes().sizes[device] = 1 << 20;
  const std::string data = Pattern(3000, 11);
  stream_.Start(1);
  Object(1, "/dev/sdc", data, 2000, 1000);
  stream_.StreamEnd();
  EXPECT_EQ(RawDoRestore(), 1);
  EXPECT_EQ(ReadAll(device), data.substr(0, 2000));
  EXPECT_EQ(ReportsOf(84, 120, "are longer than its size of 2000 bytes").size(), 1u);
  EXPECT_EQ(Pending(0), 0);
}

TEST_F(RawMgrTest, LogListsARestoredSection) {
  opt.log = 1;
  const std::string device = Section("/dev/sdc", "dev", 0);
  Fakes().sizes[device] = 1 << 20;
  stream_.Start(1);
  Object(1, "/dev/sdc", "abc", 3);
  stream_.StreamEnd();
  EXPECT_EQ(RawDoRestore(), 1);
  const auto lines = ReportsOf(85, 140);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(device), std::string::npos);
}

// ---- The Linux layer's device checks ---------------------------------------------------

TEST(RawDeviceChecks, CharacterDeviceThatReadsAtAnOffsetIsARawDiskAndNotMounted) {
  vexa_test::TempDir dir;
  const std::string file = dir / "plain";
  vexa_test::WriteFile(file, "data");
  struct Case {
    std::string path;
    int rawDisk;
    int mounted;
  };
  const Case cases[] = {{"/dev/null", 1, 0}, {"/dev/zero", 1, 0}, {file, 0, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RdaActElement element{};
    element.objFullName = const_cast<char*>(c.path.c_str());
    RdaSysFile f{&element, 0, SYS_FILE_OPEN, 0, RAW_DEVICE_BLOCK, 0, -1, 0};
    f.descriptor = open(c.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(f.descriptor, 0);
    EXPECT_EQ(LnxCheckDev(&f), c.rawDisk);
    if (c.mounted >= 0) {
      EXPECT_EQ(LnxIsMounted(&f), c.mounted);
    }
    EXPECT_EQ(lseek(f.descriptor, 0, SEEK_CUR), 0) << "the check moves no offset";
    close(f.descriptor);
  }
}

// A loop device is a raw disk; its logical block size raises the device block size the
// tail is written in (never lowers it); it is in use while another holder has it open
// exclusively.
TEST(RawDeviceChecks, LoopDeviceIsARawDiskWithItsLogicalBlockSize) {
  const std::string missing = vexa_test::LoopDevicesMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  vexa_test::TempDir dir;
  const struct {
    uint32_t sector;
    int32_t blockSize;  // after CheckDev from RAW_DEVICE_BLOCK
  } cases[] = {{512, RAW_DEVICE_BLOCK}, {4096, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sector);
    const std::string image = dir / ("disk" + std::to_string(c.sector));
    ASSERT_TRUE(vexa_test::WriteImage(image, "", 1u << 20));
    vexa_test::LoopDevice loop;
    std::string why;
    ASSERT_TRUE(loop.Attach(image, c.sector, &why)) << why;
    RdaActElement element{};
    element.objFullName = const_cast<char*>(loop.path().c_str());
    RdaSysFile f{&element, 0, SYS_FILE_OPEN, 0, RAW_DEVICE_BLOCK, 0, -1, 0};
    f.descriptor = open(loop.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(f.descriptor, 0);
    EXPECT_EQ(LnxCheckDev(&f), 1);
    EXPECT_EQ(f.blockSize, c.blockSize);
    EXPECT_EQ(LnxIsMounted(&f), 0);
    const int holder = open(loop.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    EXPECT_EQ(LnxIsMounted(&f), 1);
    close(holder);
    close(f.descriptor);
  }
}

}  // namespace
