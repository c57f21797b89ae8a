// Sizes and block sizes of the devices the raw agents read and write: a block device (disk,
// partition, LVM volume, md array, loop device) tells its size (BLKGETSIZE64) and its
// logical block size (BLKSSZGET); any other object is sized by reading it (a halving
// search over blocks, then the last block counted). Used by the Capacity operations of
// both filesystem switches and by the raw agents.
//
// Rules: a size that cannot be known is a failure with errno set, never a size of 0 or a
// guess; the probe never reads on without end (a device that never ends, or that does
// not move to an offset and still gives data, has no size); the descriptor's offset is
// put back.
#pragma once

#include <stdint.h>
#include <sys/types.h>

extern "C" {

// The system calls of the probe; tests give their own to fault reads and seeks.
typedef struct RawDevIo {
  ssize_t (*read)(int fd, void* buffer, size_t length);
  off_t (*lseek)(int fd, off_t offset, int whence);
} RawDevIo;

// The byte size of the open object `fd` (`path` names it in reports and traces): a block
// device's from BLKGETSIZE64, any other's from RawDevProbeSize with reads of `block`
// bytes. 1 with *size set; 0 with errno set and *size untouched.
int RawDevSize(int fd, const char* path, int64_t block, const RawDevIo* io, uint64_t* size);

// The byte size of the open object `fd` found by reading it in reads of `block` bytes
// (1024 when not above 0) through `io` (null: the system's calls):
//  - a halving search for the last block that can be read; a seek refused with ENOENT,
//    ENXIO, ENOSPC or EINVAL (a device that takes no offset past its end), a read of 0
//    bytes or one failing with ENOSPC, ENXIO, EIO or EINVAL lie past the end; the upper
//    bound doubles until a block past the end was met;
//  - the bytes from that block on are counted (a short last block counts what it holds).
// Failures (0, errno): a seek or read failing otherwise; a read that keeps saying EAGAIN
// (EAGAIN); no end found below the largest offset (EFBIG: a source of endless data); data
// on a device that does not move to an offset (ESPIPE: a stream; one that gives nothing
// there, such as /dev/null, has size 0). The offset is put back; when it cannot be asked,
// 81/90 (path, "0", error text) at level 2 and 0 is taken; when it cannot be put back,
// 81/90 (path, offset, error text) at level 2 and the probe fails.
int RawDevProbeSize(int fd, const char* path, int64_t block, const RawDevIo* io, uint64_t* size);

// The logical block size of the open block device `fd` (BLKSSZGET), or 0 when `fd` is no
// block device or does not tell it.
uint32_t RawDevLogicalBlock(int fd);

}  // extern "C"
