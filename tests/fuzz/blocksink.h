// Blocks a harness keeps in memory in place of the backup's buffer manager: the harness is
// linked with --wrap for the buffer manager's calls a writer of records makes (BmAlloc,
// BmWrite, BmPeekRooms, BmHoldAnnouncements, BmReleaseAnnouncements, BmFlush, BmRecSeqNo,
// BmGetParams), and this file, included by one source of the harness, defines them. A
// harness that hosts a plug-in, whose calls --wrap does not reach, defines
// VEXA_BLOCKSINK_OWN_NAMES first: the calls are then defined under their own names (and
// exported), the harness linked with -z muldefs so that these come before the library's. Every
// record committed must lie inside the room granted, be at least as long as its header and
// its type's fixed part, carry its mark, and convert to network order and back to the same
// bytes; anything else stops the harness.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "fuzzutil.h"
#include "kz2df/darecfmt.h"

namespace vexa_fuzz {
namespace sink {

constexpr uint32_t kHeader = 64;  // the block header's room before the first record

inline uint32_t blockSize = 65536;
inline std::deque<std::vector<char>> blocks;  // the held block first, then those peeked at
inline size_t held = 0;                       // index of the held block
inline uint32_t used = kHeader;               // of the held block
inline char* granted = nullptr;               // the room last granted
inline uint32_t grantedSize = 0;
inline uint32_t seqNo = 0;
inline size_t records = 0;

inline std::vector<char>& Block(size_t i) {
  while (blocks.size() <= i) blocks.emplace_back(blockSize, '\0');
  return blocks[i];
}

inline void NextBlock() {
  ++held;
  used = kHeader;
  Block(held);
}

// A record committed at `rec` with `length` bytes of room: inside the block, whole, and the
// same after network order and back.
inline void CheckRecord(const char* rec, uint32_t length) {
  DaRecordHeader hdr;
  memcpy(&hdr, rec, sizeof hdr);
  if (hdr.recSize < DA_REC_HEADER_SIZE || hdr.recSize > length)
    Fail("the writer committed a record longer than its room, or shorter than a header");
  if (hdr.magicCookie != DA_REC_MAGIC) Fail("the writer committed a record without its mark");
  if (DaRecFixedSize(hdr.recType) != 0 && hdr.recSize < DaRecFixedSize(hdr.recType))
    Fail("the writer committed a record shorter than its type's fixed part");
  std::vector<uint64_t> copy((hdr.recSize + 7) / 8);
  memcpy(copy.data(), rec, hdr.recSize);
  if (HostNetRec(copy.data(), hdr.recSize) != 0)
    Fail("a record the writer committed cannot be converted to network order");
  if (NetHostRec(copy.data(), hdr.recSize) != 0 || memcmp(copy.data(), rec, hdr.recSize) != 0)
    Fail("a record the writer committed is not the same after network order and back");
  ++records;
}

}  // namespace sink

// A fresh stream of blocks of `size` bytes.
inline void BlockSinkStart(uint32_t size) {
  sink::blockSize = size;
  sink::blocks.clear();
  sink::held = 0;
  sink::used = sink::kHeader;
  sink::granted = nullptr;
  sink::seqNo = 0;
  sink::records = 0;
  sink::Block(0);
}
inline uint32_t BlockSinkSize() { return sink::blockSize; }
inline size_t BlockSinkRecords() { return sink::records; }

}  // namespace vexa_fuzz

#ifdef VEXA_BLOCKSINK_OWN_NAMES
#define VEXA_BLOCKSINK(name) name
#else
#define VEXA_BLOCKSINK(name) __wrap_##name
#endif

// The buffer manager, as the writer sees it.
extern "C" {
void* VEXA_BLOCKSINK(BmAlloc)(uint32_t wanted, uint32_t minimum, uint32_t* size) {
  using namespace vexa_fuzz::sink;
  if (minimum > wanted || minimum > blockSize - kHeader) return nullptr;
  if (blockSize - used < minimum) NextBlock();
  grantedSize = std::min(wanted, blockSize - used);
  granted = Block(held).data() + used;
  if (size) *size = grantedSize;
  return granted;
}

int VEXA_BLOCKSINK(BmWrite)(uint32_t length) {
  using namespace vexa_fuzz::sink;
  if (!granted || length > grantedSize) vexa_fuzz::Fail("a commit of more than the room granted");
  CheckRecord(granted, length);
  used += (length + 7) & ~7u;
  granted = nullptr;
  if (blockSize - used < 32) NextBlock();
  return 1;
}

uint32_t VEXA_BLOCKSINK(BmPeekRooms)(void** rooms, uint32_t count, uint32_t* roomSize) {
  using namespace vexa_fuzz::sink;
  const uint32_t n = std::min(count, 3u);
  for (uint32_t i = 0; i < n; ++i) rooms[i] = Block(held + 1 + i).data() + kHeader;
  if (roomSize) *roomSize = blockSize - kHeader;
  return n;
}

void VEXA_BLOCKSINK(BmHoldAnnouncements)(void) {}
void VEXA_BLOCKSINK(BmReleaseAnnouncements)(void) {}
int VEXA_BLOCKSINK(BmFlush)(void) { return 1; }
uint32_t* VEXA_BLOCKSINK(BmRecSeqNo)(void) { return &vexa_fuzz::sink::seqNo; }

int32_t VEXA_BLOCKSINK(BmGetParams)(int32_t* bufSize, int32_t* firstRecord) {
  using namespace vexa_fuzz::sink;
  if (bufSize) *bufSize = int32_t(blockSize);
  if (firstRecord) *firstRecord = int32_t(kHeader);
  return int32_t(blockSize);
}
}  // extern "C"
