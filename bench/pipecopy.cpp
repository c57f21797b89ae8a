// Benchmark baseline of bench/datapath: the plain copy of the same bytes that the data path
// moves. Copies BYTES bytes from a source buffer into a block buffer (memcpy, as a backup
// agent copies data into a block) and writes each block to standard output, which the
// script makes a pipe to a reader; prints "data BYTES seconds S" on standard error.
//
//   bench_pipecopy BLOCK MIB
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "cmn/cmnsrc.h"
#include "cmn/safemem.h"

CMN_SOURCE_ID("bench/pipecopy.cpp");

namespace {

constexpr size_t kSourceSize = size_t(4) << 20;  // the same source size as the driver's

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench_pipecopy BLOCK MIB  (standard output: a pipe)\n");
    return 2;
  }
  const size_t block = strtoull(argv[1], nullptr, 10);
  const unsigned long long total = strtoull(argv[2], nullptr, 10) << 20;
  if (block == 0 || block > (size_t(64) << 20) || total == 0) {
    fprintf(stderr, "bench_pipecopy: bad block size or amount\n");
    return 2;
  }
  char* const source = static_cast<char*>(SAFE_MALLOC(kSourceSize));
  char* const buffer = static_cast<char*>(SAFE_MALLOC(block));
  if (!source || !buffer) return 1;
  uint32_t seed = 0x9E3779B9u;
  for (size_t i = 0; i < kSourceSize; ++i) {
    seed = seed * 1664525u + 1013904223u;
    source[i] = char(seed >> 24);
  }
  memset(buffer, 0, block);

  const double start = Now();
  unsigned long long done = 0;
  size_t at = 0;
  bool ok = true;
  while (ok && done < total) {
    const size_t length = size_t(std::min<unsigned long long>(block, total - done));
    size_t copied = 0;
    while (copied < length) {
      if (at == kSourceSize) at = 0;
      const size_t piece = std::min(length - copied, kSourceSize - at);
      memcpy(buffer + copied, source + at, piece);
      copied += piece;
      at += piece;
    }
    ok = WriteAll(1, buffer, length);
    done += length;
  }
  const double end = Now();
  SAFE_FREE(buffer);
  SAFE_FREE(source);
  if (!ok) {
    perror("bench_pipecopy: write");
    return 1;
  }
  fprintf(stderr, "data %llu seconds %.6f\n", done, end - start);
  return 0;
}
