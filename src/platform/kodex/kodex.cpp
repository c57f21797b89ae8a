// Data encoding library libkodex (see kodex.h): a keyed XOR stream, in place.
//
// DeInit hashes the key setting (FNV-1a, 64 bits) into the seed of a SplitMix64
// generator; every DeEncode or DeDecode call starts the generator at that seed and XORs
// its output into the data, eight bytes per step, least significant byte first, so the
// result is the same on every host. XOR makes DeDecode the same operation as DeEncode.
// Not encryption (see kodex.h): do not present it as such.
#include "kodex/kodex.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <bit>
#include <string_view>

namespace {

struct Kodex {
  bool ready = false;
  uint64_t seed = 0;
};

Kodex kodex;

uint64_t HashKey(std::string_view key) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a offset basis
  for (const unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;  // FNV-1a prime
  }
  return h;
}

// SplitMix64: the next word of the stream.
inline uint64_t NextWord(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

inline uint64_t LittleEndian(uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(word);
  return word;
}

int Transform(char* data, uint32_t length) {
  if (!kodex.ready) return 0;
  if (length == 0) return 1;
  if (!data) return 0;
  uint64_t state = kodex.seed;
  size_t i = 0;
  for (; length - i >= 8; i += 8) {
    uint64_t word;
    memcpy(&word, data + i, 8);
    word ^= LittleEndian(NextWord(state));
    memcpy(data + i, &word, 8);
  }
  if (i < length) {
    const uint64_t key = NextWord(state);
    for (unsigned shift = 0; i < length; ++i, shift += 8)
      data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ ((key >> shift) & 0xff));
  }
  return 1;
}

}  // namespace

extern "C" {

int DeInit(char* name) {
  if (kodex.ready) {
    if (name) snprintf(name, DE_NAME_SIZE, "libkodex (keyed XOR encoding)");
    return DE_TYPE_KODEX_CHECK;
  }
  const char* setting = getenv(DE_KEY_VARIABLE);
  std::string_view key = setting && *setting ? setting : DE_DEFAULT_KEY;
  if (key.size() > DE_KEY_MAX) key = key.substr(0, DE_KEY_MAX);
  kodex.seed = HashKey(key);
  kodex.ready = true;
  if (name) snprintf(name, DE_NAME_SIZE, "libkodex (keyed XOR encoding)");
  return DE_TYPE_KODEX;
}

int DeEncode(char* data, uint32_t length) { return Transform(data, length); }

int DeDecode(char* data, uint32_t length) { return Transform(data, length); }

void DeExit(void) { kodex = Kodex{}; }

}  // extern "C"
