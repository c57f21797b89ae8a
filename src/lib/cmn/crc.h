// CRC-32 over memory buffers, used to seal checkpoint slots and change-tracking files.
//
// The checksum is the reflected CRC-32 of polynomial 0x04C11DB7 (the usual table of
// 0xEDB88320) started from 0 and without the final inversion, so it differs from the
// zlib/PNG value: "abc" gives 0xCA6598D0. Checkpoint and repository files on disk carry
// this value; never change the variant.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// The CRC of `length` bytes at `buffer`; 0 for a length of 0 or a null buffer. The
// result is the same on every host byte order and for every alignment of the buffer.
uint32_t CmnGenerateCRC(const void* buffer, size_t length);

}  // extern "C"
