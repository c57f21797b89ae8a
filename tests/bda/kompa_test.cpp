// Compression library libkompa: round trips over a table of sizes and data kinds with
// every way of cutting the callbacks' pieces, the set-up rules of DcInit, the stream
// reset between objects, and the failures a restore must see (corrupt, truncated or
// over-long input, failing callbacks).
#include "kompa/kompa.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

// The callbacks are plain functions: their state lives here.
struct Feed {
  // FeedRead copies from input starting at pos and moves pos forward by the bytes it gives, so pos
  // never passes input.size().
  std::string input;
  size_t pos = 0;
  size_t readStep = 0;  // most bytes per read; 0 = as many as asked
  std::string output;
  size_t writeStep = 0;  // decompression: most bytes taken per write; 0 = all
  // The counter goes up before the failure check, so failWriteAt counts every write call,
  // including the one that fails.
  int writeCalls = 0;
  // Only writes that FeedWriteAll accepts update this.
  int largestWrite = 0;
  // The default -1 never matches, because writeCalls starts at 0 and only grows.
  int failWriteAt = -1;  // the write call (from 0) that fails
};

// One shared feed serves every callback. Reset replaces it whole before each library call, so one
// call's counters never reach the next.
Feed feed;

// Gives the smallest of the bytes left, the length asked and readStep when it is set. With 10
// input bytes, pos 8, length 4096 and readStep 0, it gives 2. Once the input is used up it gives
// 0.
int FeedRead(char* buffer, int length) {
  size_t n = std::min(feed.input.size() - feed.pos, static_cast<size_t>(length));
  if (feed.readStep) n = std::min(n, feed.readStep);
  memcpy(buffer, feed.input.data() + feed.pos, n);
  feed.pos += n;
  return static_cast<int>(n);
}

int FeedWriteAll(const char* buffer, int length) {
  if (feed.writeCalls++ == feed.failWriteAt) return 0;
  feed.largestWrite = std::max(feed.largestWrite, length);
  feed.output.append(buffer, length);
  return 1;  // DcCompress: non-zero is success
}

// With writeStep 1000 and an offer of 4096 bytes, it takes 1000. The round trips only match if the
// library offers the other 3096 bytes again.
int FeedWritePartial(const char* buffer, int length) {
  if (feed.writeCalls++ == feed.failWriteAt) return 0;
  EXPECT_GT(length, 0);
  const int n = feed.writeStep ? std::min(length, static_cast<int>(feed.writeStep)) : length;
  feed.output.append(buffer, n);
  return n;  // DcDecompress: the bytes taken
}

// Feed{} also clears output, the counters and largestWrite, and sets failWriteAt back to -1.
void Reset(const std::string& input, size_t readStep = 0, size_t writeStep = 0) {
  feed = Feed{};
  feed.input = input;
  feed.readStep = readStep;
  feed.writeStep = writeStep;
}

// The pos check asks that the compressor keeps reading until FeedRead has handed over every byte.
std::string Compress(const std::string& data, size_t readStep = 0) {
  Reset(data, readStep);
  EXPECT_EQ(DcCompress(FeedRead, FeedWriteAll), 1);
  EXPECT_EQ(feed.pos, data.size()) << "the whole input is read";
  return feed.output;
}

// out receives whatever was written, even when rc reports a failure.
int Decompress(const std::string& packed, std::string& out, size_t readStep = 0,
               size_t writeStep = 0) {
  Reset(packed, readStep, writeStep);
  const int rc = DcDecompress(FeedRead, FeedWritePartial);
  out = feed.output;
  return rc;
}

// The same seed always gives the same bytes, so repeated compressions can be compared byte for
// byte.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The unit is 28 bytes and resize cuts the last copy. For n = 30 that is one whole unit and the
// first 2 bytes of the next.
std::string Repetitive(size_t n) {
  std::string s;
  s.reserve(n);
  const std::string unit = "backup data line 0123456789\n";
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

class KompaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[DC_NAME_SIZE] = "Unknown";
    ASSERT_EQ(DcInit(name), DC_TYPE_KOMPA);
  }
  void TearDown() override { DcExit(); }
};

TEST_F(KompaTest, RoundTripsEverySizeKindAndCallbackSplit) {
  // The sizes cover empty, one byte, each side of 1024, and each side of 1048576.
  const size_t kSizes[] = {0, 1, 1024, 1025, 1048576 - 88, 1048576 + 1};
  struct Split {
    const char* name;
    size_t compressRead;  // bytes per read while compressing
    size_t decompressRead;
    size_t write;  // bytes taken per decompression write
  };
  const Split kSplits[] = {
      {"whole buffers", 0, 0, 0},
      {"one byte per read", 1, 1, 0},
      {"odd chunks", 4093, 7, 1000},
      {"partial writes of one byte", 0, 0, 1},
  };
  for (const size_t size : kSizes) {
    for (const bool random : {true, false}) {
      const std::string data =
          random ? RandomBytes(size, static_cast<unsigned>(size)) : Repetitive(size);
      for (const Split& split : kSplits) {
        SCOPED_TRACE(::testing::Message() << "size " << size << (random ? " random" : " repetitive")
                                          << ", " << split.name);
        const std::string packed = Compress(data, split.compressRead);
        ASSERT_FALSE(packed.empty());
        // Every single write of compressed output is held to at most 65536 bytes, whatever the
        // piece sizes.
        EXPECT_LE(feed.largestWrite, 65536);
        if (!random && size > 1024) {
          // For example, 1025 repetitive bytes must pack into fewer than 256.
          EXPECT_LT(packed.size(), size / 4);
        }
        std::string out;
        ASSERT_EQ(Decompress(packed, out, split.decompressRead, split.write), DC_DECOMPRESS_DONE);
        ASSERT_EQ(out.size(), data.size());
        // EXPECT_TRUE keeps a failure from printing two strings that may be megabytes long.
        EXPECT_TRUE(out == data);
      }
    }
  }
}

TEST_F(KompaTest, OutputDoesNotDependOnHowTheInputIsCut) {
  const std::string data = RandomBytes(200000, 7) + Repetitive(300000);
  const std::string whole = Compress(data);
  // Reads of 1 byte and of 3001 bytes must give exactly the bytes of whole-buffer reads.
  EXPECT_EQ(Compress(data, 1), whole);
  EXPECT_EQ(Compress(data, 3001), whole);
}

TEST_F(KompaTest, ObjectsInARowAreIndependentStreams) {
  const std::string a = Repetitive(50000);
  const std::string b = RandomBytes(3000, 1) + a;  // shares a's text: a kept dictionary would show
  const std::string packedA = Compress(a);
  const std::string packedB = Compress(b);
  EXPECT_EQ(Compress(b), packedB) << "the same object compresses the same after another";

  std::string out;
  ASSERT_EQ(Decompress(packedB, out), DC_DECOMPRESS_DONE);
  EXPECT_TRUE(out == b);
  ASSERT_EQ(Decompress(packedA, out), DC_DECOMPRESS_DONE);
  EXPECT_TRUE(out == a);
  // A fresh library decodes b alone: nothing of a leaked into it.
  DcExit();
  char name[DC_NAME_SIZE] = "Unknown";
  ASSERT_EQ(DcInit(name), DC_TYPE_KOMPA);
  ASSERT_EQ(Decompress(packedB, out), DC_DECOMPRESS_DONE);
  EXPECT_TRUE(out == b);
}

TEST_F(KompaTest, FailedObjectsLeaveTheNextOneClean) {
  const std::string data = RandomBytes(300000, 3);
  Reset(data);
  // Writes are capped at 65536 bytes, so 300000 random bytes need several of them, and the second
  // write call fails partway through the object.
  feed.failWriteAt = 1;
  EXPECT_EQ(DcCompress(FeedRead, FeedWriteAll), 0);
  const std::string packed = Compress(data);

  std::string corrupt = packed;
  // XOR with 0x55 flips four bits of one byte in the middle of the stream.
  corrupt[corrupt.size() / 2] ^= 0x55;
  std::string out;
  EXPECT_EQ(Decompress(corrupt, out), DC_DECOMPRESS_FAILED);
  ASSERT_EQ(Decompress(packed, out), DC_DECOMPRESS_DONE);
  EXPECT_TRUE(out == data);

  Reset(packed);
  // Here the third write call of the decompression fails.
  feed.failWriteAt = 2;
  EXPECT_EQ(DcDecompress(FeedRead, FeedWritePartial), DC_DECOMPRESS_FAILED);
  ASSERT_EQ(Decompress(packed, out), DC_DECOMPRESS_DONE);
  EXPECT_TRUE(out == data);
}

TEST_F(KompaTest, InputThatDoesNotEndWithTheStreamIsUneven) {
  const std::string data = Repetitive(100000);
  const std::string packed = Compress(data);
  std::string out;
  // Input cut 5 bytes short, bytes after the end of the stream, those bytes read one at a time,
  // and empty input all count as uneven.
  EXPECT_EQ(Decompress(packed.substr(0, packed.size() - 5), out), DC_DECOMPRESS_UNEVEN);
  EXPECT_EQ(Decompress(packed + "more", out), DC_DECOMPRESS_UNEVEN);
  EXPECT_TRUE(out == data) << "the whole stream was delivered before the extra input";
  EXPECT_EQ(Decompress(packed + "x", out, 1), DC_DECOMPRESS_UNEVEN);
  EXPECT_EQ(Decompress("", out), DC_DECOMPRESS_UNEVEN);
}

int OverlongRead(char*, int length) { return length + 1; }
int NegativeRead(char*, int) { return -1; }

TEST_F(KompaTest, ReadCallbackBreakingItsContractFails) {
  EXPECT_EQ(DcCompress(OverlongRead, FeedWriteAll), 0);
  EXPECT_EQ(DcCompress(NegativeRead, FeedWriteAll), 0);
  EXPECT_EQ(DcDecompress(OverlongRead, FeedWritePartial), DC_DECOMPRESS_FAILED);
  EXPECT_EQ(DcDecompress(NegativeRead, FeedWritePartial), DC_DECOMPRESS_FAILED);
  EXPECT_EQ(DcCompress(nullptr, FeedWriteAll), 0);
  EXPECT_EQ(DcDecompress(FeedRead, nullptr), DC_DECOMPRESS_FAILED);
}

// It starts at -1 so that the check fails if the reentrant write never ran.
int innerResult = -1;
// The inner DcCompress runs while the outer one is still active and must return 0. The outer write
// then goes on normally.
int ReentrantWrite(const char* buffer, int length) {
  innerResult = DcCompress(FeedRead, FeedWriteAll);
  return FeedWriteAll(buffer, length);
}

TEST_F(KompaTest, RefusesACallFromInsideACallback) {
  Reset("abc");
  EXPECT_EQ(DcCompress(FeedRead, ReentrantWrite), 1);
  EXPECT_EQ(innerResult, 0);
}

// This has no fixture, so the library starts uninitialized. DcExit twice in a row must be
// harmless, and a null name is accepted.
TEST(KompaInitTest, SecondInitReturnsTheCheckValueUntilExit) {
  char name[DC_NAME_SIZE] = "Unknown";
  ASSERT_EQ(DcInit(name), 0x0B0B0B0B);
  EXPECT_STRNE(name, "Unknown");
  EXPECT_LT(strlen(name), static_cast<size_t>(DC_NAME_SIZE));
  EXPECT_EQ(static_cast<unsigned>(DcInit(name)), 0xF4F4F4F4u);
  EXPECT_EQ(static_cast<unsigned>(DcInit(name)), 0xF4F4F4F4u);
  DcExit();
  DcExit();
  EXPECT_EQ(DcInit(nullptr), DC_TYPE_KOMPA);
  DcExit();
}

// Without DcInit, compression gives 0 and decompression gives DC_DECOMPRESS_FAILED.
TEST(KompaInitTest, NothingWorksBeforeInit) {
  Reset("data");
  EXPECT_EQ(DcCompress(FeedRead, FeedWriteAll), 0);
  EXPECT_EQ(DcDecompress(FeedRead, FeedWritePartial), DC_DECOMPRESS_FAILED);
}

}  // namespace
