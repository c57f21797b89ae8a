// CRC-32 over memory buffers (crc.h): checkpoint slots and change-tracking files carry
// it. The variant is fixed by files already on disk: reflected 0x04C11DB7, start value 0,
// no final inversion. Buffers are processed sixteen bytes per step with sixteen look-up
// tables built at compile time; the byte-at-a-time rule is the reference every faster
// path must agree with.
#include "cmn/crc.h"

#include <string.h>

#include <array>

#include "cmn/cmnsrc.h"

CMN_SOURCE_ID("lib/cmn/crc.cpp");

namespace {

using CrcTable = std::array<uint32_t, 256>;

// kTables[0] is the standard reflected table; kTables[k][i] advances kTables[k - 1][i] by
// one more zero byte, so kTables[k] accounts for a byte followed by k further bytes.
constexpr std::array<CrcTable, 16> MakeTables() {
  std::array<CrcTable, 16> tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
    tables[0][i] = crc;
  }
  for (size_t k = 1; k < tables.size(); ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t prev = tables[k - 1][i];
      tables[k][i] = (prev >> 8) ^ tables[0][prev & 0xFFu];
    }
  }
  return tables;
}

constexpr std::array<CrcTable, 16> kTables = MakeTables();

inline uint32_t StepByte(uint32_t crc, uint8_t byte) {
  return kTables[0][(crc ^ byte) & 0xFFu] ^ (crc >> 8);
}

// A 32-bit little-endian word from any address.
inline uint32_t LoadLe32(const uint8_t* p) {
  uint32_t word;
  memcpy(&word, p, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap32(word);
#endif
  return word;
}

// The four bytes of a word, first in memory in the lowest byte, looked up in tables
// first..first-3.
inline uint32_t Slice(uint32_t word, size_t first) {
  return kTables[first][word & 0xFFu] ^ kTables[first - 1][(word >> 8) & 0xFFu] ^
         kTables[first - 2][(word >> 16) & 0xFFu] ^ kTables[first - 3][word >> 24];
}

}  // namespace

extern "C" uint32_t CmnGenerateCRC(const void* buffer, size_t length) {
  if (!buffer || length == 0) return 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  uint32_t crc = 0;

  while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 3u) != 0) {
    crc = StepByte(crc, *p++);
    --length;
  }
  while (length >= 16) {
    const uint32_t one = LoadLe32(p) ^ crc;
    const uint32_t two = LoadLe32(p + 4);
    const uint32_t three = LoadLe32(p + 8);
    const uint32_t four = LoadLe32(p + 12);
    crc = Slice(one, 15) ^ Slice(two, 11) ^ Slice(three, 7) ^ Slice(four, 3);
    p += 16;
    length -= 16;
  }
  while (length > 0) {
    crc = StepByte(crc, *p++);
    --length;
  }
  return crc;
}
