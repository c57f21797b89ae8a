// CRC-32 of checkpoint and change-tracking files: the fixed variant (start 0, no final
// inversion) and agreement of the sixteen-byte path with the byte-at-a-time rule for
// every alignment and length.
#include "cmn/crc.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// The defining rule, one bit at a time, with no table.
uint32_t ReferenceCrc(const uint8_t* p, size_t n) {
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
  }
  return crc;
}

TEST(Crc, GivesTheFixedVariantForKnownTexts) {
  const struct {
    std::string data;
    uint32_t crc;
  } cases[] = {
      {"", 0},
      {"a", 0x3AB551CEu},
      {"abc", 0xCA6598D0u},
      {"123456789", 0x2DFD2D88u},
      {"The quick brown fox jumps over the lazy dog", 0xB9C60808u},
      {std::string(32, '\0'), 0},
      {std::string(32, '\xff'), 0xE666FEA6u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CmnGenerateCRC(c.data.data(), c.data.size()), c.crc) << c.data.size() << " bytes";
}

TEST(Crc, NullBufferGivesZero) { EXPECT_EQ(CmnGenerateCRC(nullptr, 10), 0u); }

TEST(Crc, AgreesWithByteRuleForEveryAlignmentAndLength) {
  std::vector<uint8_t> data(4096 + 64);
  uint32_t seed = 12345;
  for (auto& b : data) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t length = 0; length <= 80; ++length) {
      const uint8_t* p = data.data() + offset;
      ASSERT_EQ(CmnGenerateCRC(p, length), ReferenceCrc(p, length))
          << "offset " << offset << " length " << length;
    }
    const uint8_t* p = data.data() + offset;
    EXPECT_EQ(CmnGenerateCRC(p, 4096 + 17), ReferenceCrc(p, 4096 + 17)) << "offset " << offset;
  }
}

TEST(Crc, SeventeenBytesAtOddAddressMatchByteRule) {
  alignas(16) uint8_t buffer[32];
  for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
  EXPECT_EQ(CmnGenerateCRC(buffer + 1, 17), ReferenceCrc(buffer + 1, 17));
}

}  // namespace
