// Device sizes: the reading probe against devices made of fake seeks and reads (a device of
// fixed size that refuses offsets past its end, one that does not move to an offset, one
// that never ends, one that is always busy) and against the real /dev/null, /dev/zero and a
// loop device; the block device's own size and logical block size (BLKGETSIZE64,
// BLKSSZGET). Every probe must end with the true size or a failure, never read on for ever,
// and leave the offset where it was.
#include "da/dacmn/rawdev.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "loopdev.h"
#include "testutil.h"

namespace {

// A device of `size` bytes behind fake calls (its descriptor is not used).
struct FakeDevice {
  int64_t size = 0;
  bool endless = false;        // every read gives a whole block
  bool refusesPastEnd = true;  // a seek past the end fails with EINVAL (else it works)
  bool unmoved = false;        // a seek answers 0 and does not move
  bool busy = false;           // every read fails with EAGAIN
  int failCurrent = 0;         // asking the current offset fails with this error
  int64_t offset = 0;
  int reads = 0;
  int seeks = 0;
};
FakeDevice fake;

ssize_t FakeRead(int, void* buffer, size_t length) {
  ++fake.reads;
  if (fake.busy) {
    errno = EAGAIN;
    return -1;
  }
  int64_t n = static_cast<int64_t>(length);
  if (!fake.endless) n = std::max<int64_t>(0, std::min<int64_t>(n, fake.size - fake.offset));
  memset(buffer, 'd', static_cast<size_t>(n));
  if (!fake.unmoved) fake.offset += n;
  return static_cast<ssize_t>(n);
}

off_t FakeSeek(int, off_t offset, int whence) {
  ++fake.seeks;
  if (whence == SEEK_CUR) {
    if (fake.failCurrent) {
      errno = fake.failCurrent;
      return -1;
    }
    return static_cast<off_t>(fake.offset);
  }
  if (fake.unmoved) return 0;
  if (fake.refusesPastEnd && !fake.endless && offset > fake.size) {
    errno = EINVAL;
    return -1;
  }
  fake.offset = offset;
  return offset;
}

const RawDevIo kFakeIo = {FakeRead, FakeSeek};

// A device of fixed size that refuses a seek past its end (as block devices and many
// character devices do) is sized exactly, whatever the size and block; so is one that
// takes any offset and reads nothing past its end.
TEST(RawDevProbeSize, FindsTheSizeOfADeviceThatRefusesOffsetsPastItsEnd) {
  const struct {
    int64_t size;
    int64_t block;
  } cases[] = {{0, 1024},
               {1, 1024},
               {1023, 1024},
               {1024, 1024},
               {1025, 1024},
               {512 * 1000, 512},
               {(3 << 20) + 1536, 1024},
               {5000000001, 4096},
               {(int64_t(1) << 40) + 7, 1024}};
  for (const bool refuses : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.size) + " bytes, block " + std::to_string(c.block) +
                   (refuses ? ", refuses offsets past its end" : ""));
      fake = FakeDevice{};
      fake.size = c.size;
      fake.refusesPastEnd = refuses;
      fake.offset = std::min<int64_t>(c.size, 17);
      const int64_t start = fake.offset;
      uint64_t size = 99;
      ASSERT_EQ(RawDevProbeSize(3, "dev", c.block, &kFakeIo, &size), 1) << strerror(errno);
      EXPECT_EQ(size, uint64_t(c.size));
      EXPECT_EQ(fake.offset, start) << "the offset is put back";
      EXPECT_LT(fake.reads, 200);
    }
  }
}

// Devices whose size cannot be known fail with a reason and without reading on: one that
// never ends, one that stays where it is and still gives data (a stream), one that is
// always busy. One that stays where it is and gives nothing is empty.
TEST(RawDevProbeSize, RefusesDevicesWithoutAnEndAndNeverReadsOnWithoutOne) {
  const struct {
    const char* name;
    void (*make)(FakeDevice&);
    int result;
    int err;
  } cases[] = {
      {"endless", [](FakeDevice& d) { d.endless = true; }, 0, EFBIG},
      {"stream",
       [](FakeDevice& d) {
         d.unmoved = true;
         d.endless = true;
       },
       0, ESPIPE},
      {"empty stream", [](FakeDevice& d) { d.unmoved = true; }, 1, 0},
      {"busy",
       [](FakeDevice& d) {
         d.busy = true;
         d.size = 4096;
       },
       0, EAGAIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeDevice{};
    c.make(fake);
    uint64_t size = 99;
    errno = 0;
    EXPECT_EQ(RawDevProbeSize(3, "dev", 1024, &kFakeIo, &size), c.result);
    if (c.result) {
      EXPECT_EQ(size, 0u);
    } else {
      EXPECT_EQ(errno, c.err) << strerror(errno);
      EXPECT_EQ(size, 99u) << "no size on failure";
    }
    EXPECT_LE(fake.reads, 1000) << "bounded";
    EXPECT_EQ(fake.offset, 0) << "the offset is put back";
  }
}

// An offset that cannot be asked counts as 0 and is reported; the size is still found.
TEST(RawDevProbeSize, AnOffsetThatCannotBeAskedCountsAsTheStart) {
  fake = FakeDevice{};
  fake.size = 10000;
  fake.failCurrent = EIO;
  uint64_t size = 0;
  ASSERT_EQ(RawDevProbeSize(3, "dev", 1024, &kFakeIo, &size), 1);
  EXPECT_EQ(size, 10000u);
  EXPECT_EQ(fake.offset, 0);
}

// The real empty and endless character devices: /dev/null is empty, /dev/zero has no size
// (it stays at offset 0 whatever is asked, and never ends).
TEST(RawDevSize, NullIsEmptyAndZeroHasNoSize) {
  const struct {
    const char* path;
    int result;
    uint64_t size;
    int err;
  } cases[] = {{"/dev/null", 1, 0, 0}, {"/dev/zero", 0, 0, ESPIPE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const int fd = open(c.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    uint64_t size = 77;
    EXPECT_EQ(RawDevSize(fd, c.path, 1024, nullptr, &size), c.result);
    if (c.result) {
      EXPECT_EQ(size, c.size);
    } else {
      EXPECT_EQ(errno, c.err) << strerror(errno);
    }
    EXPECT_EQ(RawDevLogicalBlock(fd), 0u) << "no block device";
    close(fd);
  }
}

// A loop device tells its size and its logical block size; the reading probe finds the
// same size on it, though the device refuses every offset past its end.
TEST(RawDevSize, LoopDeviceToldAndProbedAlike) {
  const std::string missing = vexa_test::LoopDevicesMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  vexa_test::TempDir dir;
  const struct {
    size_t size;
    uint32_t sector;
  } cases[] = {{(3u << 20) + 1536, 512}, {(2u << 20) + 8192, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in sectors of " + std::to_string(c.sector));
    const std::string image = dir / ("disk" + std::to_string(c.sector));
    ASSERT_TRUE(vexa_test::WriteImage(image, vexa_test::RandomBytes(c.size, 5), c.size));
    vexa_test::LoopDevice loop;
    std::string why;
    ASSERT_TRUE(loop.Attach(image, c.sector, &why)) << why;
    ASSERT_EQ(lseek(loop.fd(), 4096, SEEK_SET), 4096);
    uint64_t told = 0;
    ASSERT_EQ(RawDevSize(loop.fd(), loop.path().c_str(), 1024, nullptr, &told), 1)
        << strerror(errno);
    EXPECT_EQ(told, c.size);
    uint64_t probed = 0;
    ASSERT_EQ(RawDevProbeSize(loop.fd(), loop.path().c_str(), 1024, nullptr, &probed), 1)
        << strerror(errno);
    EXPECT_EQ(probed, c.size);
    EXPECT_EQ(lseek(loop.fd(), 0, SEEK_CUR), 4096) << "the offset is put back";
    EXPECT_EQ(RawDevLogicalBlock(loop.fd()), c.sector);
  }
}

}  // namespace
