// Device sizes for the raw agents (see rawdev.h): BLKGETSIZE64 and BLKSSZGET for block
// devices, and the reading probe for everything else. Called by the Capacity operations of
// the backup and restore switches and by the raw agents for their block sizes.
// Rule: the probe is bounded in every loop (search steps, EAGAIN retries, the bytes
// counted after the search), so that no device can keep it reading.
#include "da/dacmn/rawdev.h"

#include <errno.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/scoped.h"
#include "cmn/str.h"

CMN_SOURCE_ID("da/dacmn/rawdev.cpp");

namespace {

constexpr int kTrace = 77;

constexpr int64_t kDefaultBlock = 1024;
constexpr size_t kBufferAlignment = 4096;  // a raw character device may want aligned buffers
constexpr int kReadAttempts = 1000;        // reads that say EAGAIN or EINTR before giving up

ssize_t SystemRead(int fd, void* buffer, size_t length) { return read(fd, buffer, length); }
off_t SystemSeek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }
constexpr RawDevIo kSystemIo = {SystemRead, SystemSeek};

bool IsBeyondEnd(int err) { return err == ENOENT || err == ENXIO || err == ENOSPC; }

// The probe's aligned read buffer.
class ProbeBuffer {
 public:
  explicit ProbeBuffer(size_t size) {
    const size_t rounded = (size + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
    if (posix_memalign(&data_, kBufferAlignment, rounded) != 0) data_ = nullptr;
  }
  ~ProbeBuffer() { free(data_); }
  ProbeBuffer(const ProbeBuffer&) = delete;
  ProbeBuffer& operator=(const ProbeBuffer&) = delete;
  void* data() const { return data_; }

 private:
  void* data_ = nullptr;
};

void ReportPosition(const char* path, const char* position, int err) {
  CmnErrnoKeeper keep(err);
  ERH_REPORT_MSG("lseek", ERH_LEVEL_MAJOR, kMsgBdaPosition, StrOrNullText(path), position,
                 ErhSysErrnoToText(err));
}

class Probe {
 public:
  Probe(int fd, const char* path, int64_t block, const RawDevIo& io)
      : fd_(fd), path_(path), block_(block), io_(io), buffer_(static_cast<size_t>(block)) {}

  int Run(uint64_t* size) {
    if (!buffer_.data()) return Fail(ENOMEM);
    origin_ = io_.lseek(fd_, 0, SEEK_CUR);
    if (origin_ == static_cast<off_t>(-1)) {
      ReportPosition(path_, "0", errno);
      origin_ = 0;
    }
    DBG_PLAIN(kTrace, "oldOffset=%lli", static_cast<long long>(origin_));
    int64_t end = 0;
    const int found = Search(&end);
    if (found <= 0) return found < 0 ? Fail(errno) : PutBack(size, 0);
    const off_t at = io_.lseek(fd_, static_cast<off_t>(end), SEEK_SET);
    if (at == static_cast<off_t>(-1)) return Fail(errno);
    if (at != static_cast<off_t>(end)) return Fail(ESPIPE);
    // Past the last block found there is at most a block that the search could not read
    // whole; a device that gives more does not hold still (or never ends).
    const int64_t limit = end + 2 * block_;
    for (;;) {
      const ssize_t got = ReadBlock();
      DBG_PLAIN(kTrace, "read=%d", static_cast<int>(got));
      if (got <= 0) break;
      if (got < block_) {
        DBG_PLAIN(kTrace, "READ: %d    ATTEMPTED TO READ: %d\n", static_cast<int>(got),
                  static_cast<int>(block_));
      }
      end += got;
      if (end > limit) return Fail(EFBIG);
    }
    DBG_PLAIN(kTrace, "ret: maxOffset=%lli", static_cast<long long>(end));
    return PutBack(size, end);
  }

 private:
  // Reads one block at the current offset; EAGAIN and EINTR are retried a bounded number
  // of times.
  ssize_t ReadBlock() {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      const ssize_t got = io_.read(fd_, buffer_.data(), static_cast<size_t>(block_));
      if (got >= 0 || (errno != EAGAIN && errno != EINTR)) return got;
    }
    errno = EAGAIN;
    return -1;
  }

  // The halving search: 1 with *end at the start of the last block that can be read, 0 when
  // the object is empty, -1 on failure (errno set).
  int Search(int64_t* end) {
    const int64_t highLimit = INT64_MAX / block_ / 4;
    int64_t low = 0;
    int64_t high = static_cast<int64_t>(0xFFFFFFFFu) / block_;
    bool bounded = false;
    bool readable = false;
    while (low <= high) {
      const int64_t mid = low + (high - low) / 2;
      const off_t offset = static_cast<off_t>(mid * block_);
      DBG_PLAIN(kTrace, "loop: low=%lli, high=%lli, mid=%lli, seek=%lli",
                static_cast<long long>(low), static_cast<long long>(high),
                static_cast<long long>(mid), static_cast<long long>(offset));
      const off_t at = io_.lseek(fd_, offset, SEEK_SET);
      if (at == static_cast<off_t>(-1)) {
        const int err = errno;
        // A device of fixed size refuses an offset past its end.
        if (!IsBeyondEnd(err) && err != EINVAL) return -1;
        high = mid - 1;
        bounded = true;
        continue;
      }
      if (at != offset) return Unmoved();
      const ssize_t got = ReadBlock();
      if (got < 0 && !IsBeyondEnd(errno) && errno != EIO && errno != EINVAL) return -1;
      if (got <= 0) {
        DBG_PLAIN(kTrace, got == 0 ? "loop: read=0" : "loop: read=-1, errno=%d", errno);
        high = mid - 1;
        bounded = true;
        continue;
      }
      low = mid + 1;
      if (!bounded) high = std::min(high * 2 + 1, highLimit);
      *end = offset;
      readable = true;
      DBG_PLAIN(kTrace, "loop: read>0, maxOffset=%lli", static_cast<long long>(offset));
    }
    if (!bounded) {
      DBG_PLAIN(1, "%s: no end found below %lli bytes", StrOrNullText(path_),
                static_cast<long long>(low * block_));
      errno = EFBIG;
      return -1;
    }
    return readable ? 1 : 0;
  }

  // The device did not move to the offset asked: it is empty when it gives nothing where it
  // stands; data there have no place and the size cannot be known.
  int Unmoved() {
    DBG_PLAIN(1, "%s: the device does not move to an offset", StrOrNullText(path_));
    const ssize_t got = ReadBlock();
    if (got < 0) return -1;
    if (got == 0) return 0;
    errno = ESPIPE;
    return -1;
  }

  int PutBack(uint64_t* size, int64_t found) {
    if (io_.lseek(fd_, origin_, SEEK_SET) == static_cast<off_t>(-1)) {
      const int err = errno;
      ReportPosition(path_, StrFromOFF_T64(origin_), err);
      return Fail(err);
    }
    *size = static_cast<uint64_t>(found);
    return 1;
  }

  int Fail(int err) {
    DBG_PLAIN(1, "err: errno=%d, size=0", err);
    if (io_.lseek(fd_, origin_, SEEK_SET) == static_cast<off_t>(-1))
      DBG_PLAIN(1, "%s: the offset cannot be put back, errno %d", StrOrNullText(path_), errno);
    errno = err;
    return 0;
  }

  const int fd_;
  const char* const path_;
  const int64_t block_;
  const RawDevIo& io_;
  ProbeBuffer buffer_;
  off_t origin_ = 0;
};

bool IsBlockDevice(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISBLK(st.st_mode);
}

}  // namespace

extern "C" {

int RawDevProbeSize(int fd, const char* path, int64_t block, const RawDevIo* io, uint64_t* size) {
  if (fd < 0 || !size) {
    errno = EBADF;
    return 0;
  }
  Probe probe(fd, path, block > 0 ? block : kDefaultBlock, io ? *io : kSystemIo);
  return probe.Run(size);
}

int RawDevSize(int fd, const char* path, int64_t block, const RawDevIo* io, uint64_t* size) {
  if (fd < 0 || !size) {
    errno = EBADF;
    return 0;
  }
  if (!IsBlockDevice(fd)) return RawDevProbeSize(fd, path, block, io, size);
  uint64_t bytes = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    const int err = errno;
    DBG_PLAIN(1, "%s: ioctl BLKGETSIZE64 failed, errno %d", StrOrNullText(path), err);
    errno = err;
    return 0;
  }
  DBG_PLAIN(kTrace, "%s: %llu bytes", StrOrNullText(path), static_cast<unsigned long long>(bytes));
  *size = bytes;
  return 1;
}

uint32_t RawDevLogicalBlock(int fd) {
  if (fd < 0 || !IsBlockDevice(fd)) return 0;
  int bytes = 0;
  if (ioctl(fd, BLKSSZGET, &bytes) != 0 || bytes <= 0) return 0;
  return static_cast<uint32_t>(bytes);
}

}  // extern "C"
