// Block buffer manager: the data path opened straight to a test media agent on this host
// (shared memory), block hand-out and commit, the ring of buffers and its acknowledgements,
// flush, exit, refused geometries and acknowledgements, and the session manager's abort
// while acknowledgements are withheld. The media agent checks every block with its own code.
#include "da/dacmn/bdabuf.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmn/kz2file.h"
#include "da/dacmn/netchild.h"
#include "da/dacmn/recwrite.h"
#include "dacmn/bmtest.h"
#include "ipc/ipcsys.h"
#include "kz2df/darecfmt.h"
#include "parse/avec.h"

namespace {

using bmtest::DataPath;
using bmtest::Reported;
using bmtest::reports;

// This is a minimal regular file; 0100644 is a regular file's mode with rw-r--r-- permissions.
BdaObjStat Object(const char* path, uint32_t id) {
  BdaObjStat obj = {};
  obj.objectId = id;
  obj.type = OBJ_FILE;
  obj.path = path;
  obj.mode = 0100644;
  obj.size = 1234;
  obj.allocSize = 4096;
  return obj;
}

// Writes a whole stream until `blocks` blocks have left: start, then per object an
// attribute record, data records of varied sizes up to `dataMax` bytes and an end record,
// then the end record. Returns the records written and the data bytes through `data`.
uint64_t WriteStream(uint32_t blocks, uint32_t dataMax, uint64_t* data) {
  uint64_t records = 0;
  *data = 0;
  EXPECT_EQ(RmWriteStart(1, 2, 0, 2, 0, 0, 0, 0, 0, "/fs", "a test stream", "BMTEST", "A.01"), 1);
  ++records;
  char path[64];
  // The loop stops once the block sequence number reaches blocks. If any write fails, the function
  // returns early with the records written so far, and the caller compares that count with what
  // the media agent counted.
  for (uint32_t n = 0; BdaGetPtd()->blkSeqNo < blocks; ++n) {
    snprintf(path, sizeof path, "/fs/dir/file%u", n);
    const BdaObjStat obj = Object(path, n + 10);
    if (RmWriteObjAttr(&obj) != 1) return records;
    ++records;
    for (uint32_t piece = 0; piece < 3; ++piece) {
      // Sizes run from 1 to dataMax and vary by object and piece. For example, with n = 0, piece =
      // 1 and dataMax = 3000: 104729 % 3000 is 2729, so 2730 bytes are wanted.
      const uint32_t wanted = 1 + (n * 7919u + piece * 104729u) % dataMax;
      uint32_t granted = 0;
      char* const room = RmGetObjDataBuf(wanted, &granted);
      if (!room) return records;
      // At a block's end the grant can be smaller than wanted, so only the granted bytes are
      // filled and written.
      const uint32_t length = granted < wanted ? granted : wanted;
      memset(room, 'a' + int(n % 26), length);
      if (RmWriteObjData(room, obj.objectId, length, piece, 0, 0, 0) != 1) return records;
      ++records;
      *data += length;
    }
    if (RmWriteObjEnd(&obj, 0) != 1) return records;
    ++records;
  }
  EXPECT_EQ(RmWriteEnd(1, 2, 3, 0, 0), 1);
  ++records;
  return records;
}

// The first four fields go straight into the media agent's options. dataMax bounds the size of
// each data record.
struct Geometry {
  int bufNum;
  int bufSize;
  int bufOffset;
  int section;
  uint32_t dataMax;
};

class Streams : public DataPath, public ::testing::WithParamInterface<Geometry> {};

TEST_P(Streams, EveryBlockArrivesCheckedAndEveryBufferComesBack) {
  const Geometry g = GetParam();
  fakema::Options o;
  o.bufNum = g.bufNum;
  o.bufSize = g.bufSize;
  o.bufOffset = g.bufOffset;
  o.section = g.section;
  o.keepBlocks = false;
  ASSERT_EQ(Open(o), 1) << bmtest::AllReports();

  // The ring goes round more than twice.
  const uint32_t blocks = uint32_t(2 * g.bufNum + 3);
  uint64_t data = 0;
  const uint64_t records = WriteStream(blocks, g.dataMax, &data);
  ASSERT_EQ(BmFlush(), 1) << bmtest::AllReports();
  // The count is read after the flush, so it includes the last partly filled block and can exceed
  // blocks.
  const uint32_t sent = BdaGetPtd()->blkSeqNo;
  EXPECT_GE(sent, blocks);

  const fakema::Result r = Close();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  EXPECT_EQ(r.daId, kDaId);
  EXPECT_EQ(r.stream.blocks, sent);
  EXPECT_EQ(r.stream.records, records);
  EXPECT_EQ(r.stream.dataBytes, data);
  EXPECT_TRUE(r.stream.start.seen);
  EXPECT_TRUE(r.stream.end.seen);
  // Every announced buffer was acknowledged and none is still out, so the ring ended whole.
  EXPECT_EQ(r.acksSent, r.announced);
  EXPECT_EQ(r.unacknowledged, 0u);
  EXPECT_TRUE(r.stopSeen);
  EXPECT_TRUE(reports.empty()) << bmtest::AllReports();
}

// The geometries cover small and large buffers, offsets of 4 and 100, which are not multiples of
// 8, and section 1. The name generator gives names such as "8x8192_offset0_section0".
INSTANTIATE_TEST_SUITE_P(Rings, Streams,
                         ::testing::Values(Geometry{8, 8192, 0, 0, 3000},
                                           Geometry{64, 8192, 4, 1, 3000},
                                           Geometry{8, 1048576, 0, 0, 300000},
                                           Geometry{64, 1048576, 100, 0, 300000}),
                         [](const auto& info) {
                           const Geometry& g = info.param;
                           return std::to_string(g.bufNum) + "x" + std::to_string(g.bufSize) +
                                  "_offset" + std::to_string(g.bufOffset) + "_section" +
                                  std::to_string(g.section);
                         });

// Any value of KZ2BDANET but 0 sends the data through the network child (which then takes
// the media agent for a remote one); a media agent on 127.0.0.1, a loopback address, is
// reached through the child as well, and the child uses its segment. The open's buffer
// count is filled in on the way.
TEST_F(DataPath, NonZeroKz2BdaNetOrALoopbackHostGoesThroughTheNetworkChild) {
  const struct {
    fakema::Mode mode;
    const char* kz2bdanet;
  } table[] = {{fakema::Mode::kNetRemote, "2"}, {fakema::Mode::kNetLocal, nullptr}};
  for (const auto& row : table) {
    SCOPED_TRACE(fakema::ModeName(row.mode));
    vexa_test::EnvGuard throughChild("KZ2BDANET", row.kz2bdanet);
    const fakema::Mode mode = row.mode;
    IVec items;
    IVecInit(&items, 2, 64, nullptr);
    IVecAddStr(&items, "mirror");
    fakema::Options o;
    o.mode = mode;
    o.bufNum = 6;
    o.keepBlocks = false;
    ASSERT_EQ(Open(o, &items), 1) << bmtest::AllReports();
    IVecFree(&items);
    // netIO is 1 in both rows, showing that the data went through the child.
    EXPECT_EQ(DacmnGetPtd()->netIO, 1);
    uint64_t data = 0;
    const uint64_t records = WriteStream(15, 3000, &data);
    ASSERT_EQ(BmFlush(), 1) << bmtest::AllReports();
    const int child = DaGetNetChildPid();
    const fakema::Result r = Close();
    EXPECT_TRUE(r.Clean()) << r.Dump();
    EXPECT_EQ(r.stream.records, records);
    EXPECT_EQ(r.stream.dataBytes, data);
    EXPECT_EQ(r.unacknowledged, 0u);
    ASSERT_EQ(r.openFields.size(), 9u);
    EXPECT_EQ(r.openFields[6], "0") << "not as the agent sent it";
    EXPECT_EQ(r.openFields[7], "1");
    EXPECT_EQ(r.openFields[8], "mirror");
    // The child ends on its own once its pipe is closed, and takes its segment along.
    for (int i = 0; i < 30000 && child > 0 && kill(child, 0) == 0; ++i) usleep(1000);
    EXPECT_NE(kill(child, 0), 0);
    // No shared-memory segment created by the child is left behind.
    EXPECT_EQ(vexa_test::ShmSegmentsCreatedBy(child, segmentsBefore_), 0);
  }
}

// The block header takes 64 bytes, and a null record with 8 data bytes takes 40. After 202 records
// the index is 64 + 8080 = 8144. The 203rd record brings it to 8184, leaving 8 bytes, too few for
// another record, so the block is sent and a fresh one starts at index 64.
TEST_F(DataPath, BlockTakes203FortyByteRecordsAndLeavesOnTheLast) {
  fakema::Options o;
  o.checkStreamFrame = false;
  ASSERT_EQ(Open(o), 1);
  const BdaPtd* const bda = BdaGetPtd();
  EXPECT_EQ(bda->blkSize, 8192u);
  for (int i = 0; i < 202; ++i) ASSERT_EQ(RmWriteNull(8), 1);
  EXPECT_EQ(bda->blkIndex, 64u + 202u * 40u);
  EXPECT_EQ(bda->blkSeqNo, 0u);
  ASSERT_EQ(RmWriteNull(8), 1);  // 8,184 used, 8 left: the block goes
  EXPECT_EQ(bda->blkSeqNo, 1u);
  EXPECT_EQ(bda->blkIndex, 64u);
  ASSERT_EQ(BmFlush(), 1);

  const fakema::Result r = Close();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  ASSERT_EQ(r.blocks.size(), 1u);
  // Header words are big-endian; offset 32 holds the used byte count.
  EXPECT_EQ(bmtest::Be32(r.blocks[0], 32), 8184u);  // blkUsed
  EXPECT_EQ(r.stream.recordsByType[DA_REC_NULL], 203u);
}

TEST_F(DataPath, AllocSendsTheBlockOnlyWhenTheMinimumDoesNotFit) {
  fakema::Options o;
  o.checkStreamFrame = false;
  ASSERT_EQ(Open(o), 1);
  const BdaPtd* const bda = BdaGetPtd();
  // 8000 data bytes plus 32 of overhead give 8032. From 64 this reaches 8096, leaving 96 bytes.
  ASSERT_EQ(RmWriteNull(8000), 1);  // 8,032 bytes: 96 left
  ASSERT_EQ(bda->blkSize - bda->blkIndex, 96u);

  uint32_t granted = 0;
  // The second argument is the minimum. A minimum of 50 fits in the 96 bytes left, so all 96 are
  // granted in place and no block is sent.
  char* const inBlock = static_cast<char*>(BmAlloc(100, 50, &granted));
  EXPECT_EQ(inBlock, bda->blkPtr + 8096);
  EXPECT_EQ(granted, 96u);
  EXPECT_EQ(bda->blkSeqNo, 0u);

  // A minimum of 100 does not fit, so the block is sent and the fresh block grants the full 100
  // bytes right after its header.
  char* const fresh = static_cast<char*>(BmAlloc(100, 100, &granted));
  EXPECT_EQ(bda->blkSeqNo, 1u);
  EXPECT_EQ(fresh, bda->blkPtr + 64);
  EXPECT_EQ(granted, 100u);
  ASSERT_EQ(BmFlush(), 1);
  const fakema::Result r = Close();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  // Only one block arrives. The second block held an allocation but no written record, so the
  // flush did not send it.
  EXPECT_EQ(r.stream.blocks, 1u);
}

TEST_F(DataPath, RecordLargerThanABlockIsRefusedAndTheBlockStays) {
  fakema::Options o;
  o.checkStreamFrame = false;
  ASSERT_EQ(Open(o), 1);
  const BdaPtd* const bda = BdaGetPtd();
  ASSERT_EQ(RmWriteNull(0), 1);
  const char* const block = bda->blkPtr;
  uint32_t granted = 7;
  // The data area of a block is 8192 - 64 = 8128 bytes. A minimum of 8129 is refused with nothing
  // granted and report 80:1005, and the held block is left untouched.
  EXPECT_EQ(BmAlloc(8200, 8129, &granted), nullptr);
  EXPECT_EQ(granted, 0u);
  EXPECT_TRUE(Reported(80, 1005)) << bmtest::AllReports();
  EXPECT_EQ(bda->blkPtr, block);
  EXPECT_EQ(bda->blkSeqNo, 0u);
  // The largest record still fits.
  EXPECT_NE(BmAlloc(8200, 8128, &granted), nullptr);
  EXPECT_EQ(granted, 8128u);
  ASSERT_EQ(BmFlush(), 1);
  EXPECT_TRUE(Close().Clean());
}

TEST_F(DataPath, OffsetRoundsUpToEightAndTheBlockShrinks) {
  fakema::Options o;
  o.bufOffset = 4;
  o.checkStreamFrame = false;
  ASSERT_EQ(Open(o), 1);
  const BdaPtd* const bda = BdaGetPtd();
  // An offset of 4 is rounded up to 8, so the block starts 8 bytes into the buffer and is 8 bytes
  // shorter.
  EXPECT_EQ(bda->blkPtr - bda->bufPtr, 8);
  EXPECT_EQ(bda->blkSize, 8192u - 8u);
  int32_t bufSize = 0, first = 0;
  EXPECT_EQ(BmGetParams(&bufSize, &first), 8192);
  EXPECT_EQ(bufSize, 8192);
  // first is 8 + 64 = 72, the offset of the first record within the buffer.
  EXPECT_EQ(first, 72);
  ASSERT_EQ(RmWriteNull(100), 1);
  ASSERT_EQ(BmFlush(), 1);
  const fakema::Result r = Close();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  ASSERT_EQ(r.blocks.size(), 1u);
  EXPECT_EQ(bmtest::Be32(r.blocks[0], 28), 8184u);  // blkSize in the header
}

// After 203 records one block has left and a second, still empty, is held. The flush gives the
// empty block back without sending it, so only one block is announced, and the flush waits for
// that block's acknowledgement.
TEST_F(DataPath, FlushPutsTheUnusedBlockFirstAndWaitsForEveryAcknowledgement) {
  fakema::Options o;
  o.checkStreamFrame = false;
  ASSERT_EQ(Open(o), 1);
  BdaPtd* const bda = BdaGetPtd();
  for (int i = 0; i < 203; ++i) ASSERT_EQ(RmWriteNull(8), 1);
  ASSERT_EQ(bda->blkSeqNo, 1u);
  const int32_t held = bda->bufID;
  ASSERT_EQ(BmFlush(), 1);
  EXPECT_EQ(bda->blkPtr, nullptr);
  // The held buffer is the next one handed out again.
  ASSERT_EQ(BmGetBlock(), 1);
  EXPECT_EQ(bda->bufID, held);
  ASSERT_EQ(BmFlush(), 1);
  const fakema::Result r = Close();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  EXPECT_EQ(r.announced, 1u);
  EXPECT_EQ(r.acksSent, 1u);
}

// Rooms are limited to bufNum / 2 - 1 and to the number asked. For example, 16 buffers give 7, 8
// buffers give 3, and 2 buffers give 0. Each room is the block's data area of 8192 - 64 bytes.
TEST_F(DataPath, PeekedRoomsAreTheBlocksHandedOutNextUpToHalfTheRing) {
  struct Case {
    int bufNum;
    uint32_t asked;
    uint32_t expected;  // half the ring less the held block, at most as asked
  };
  const Case cases[] = {{16, 8, 7}, {16, 2, 2}, {8, 8, 3}, {2, 8, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufNum);
    fakema::Options o;
    o.bufNum = c.bufNum;
    o.checkStreamFrame = false;
    ASSERT_EQ(Open(o), 1);
    const BdaPtd* const bda = BdaGetPtd();
    ASSERT_EQ(RmWriteNull(100), 1);  // the held block is partly used
    void* rooms[8] = {};
    uint32_t roomSize = 0;
    ASSERT_EQ(BmPeekRooms(rooms, c.asked, &roomSize), c.expected);
    EXPECT_EQ(roomSize, c.expected ? 8192u - 64u : 0u);
    for (uint32_t k = 0; k < c.expected; ++k) {
      // Fill the held block to its end: the next block held is the peeked one.
      ASSERT_EQ(RmWriteNull(bda->blkSize - bda->blkIndex - 32), 1);
      uint32_t granted = 0;
      EXPECT_EQ(BmAlloc(100, 100, &granted), rooms[k]);
      EXPECT_EQ(bda->blkPtr + 64, rooms[k]);
    }
    ASSERT_EQ(BmFlush(), 1);
    EXPECT_EQ(BmPeekRooms(rooms, c.asked, &roomSize), 0u) << "no block held";
    const fakema::Result r = Close();
    EXPECT_TRUE(r.Clean()) << r.Dump();
  }
}

// Without an open path, allocation, writing and flushing fail, but BmExit succeeds because there
// is nothing to end.
TEST_F(DataPath, FlushWithoutAnOpenPathFails) {
  EXPECT_EQ(BmFlush(), 0);
  EXPECT_EQ(BmAlloc(64, 64, nullptr), nullptr);
  EXPECT_EQ(BmWrite(64), 0);
  EXPECT_EQ(BmExit(0), 1);
}

TEST_F(DataPath, SendBlockWritesTheHeaderAndAnnouncesTheBuffer) {
  scripted_ =
      std::make_unique<bmtest::ScriptedMa>(2, 8192, std::vector<bmtest::ScriptedMa::Messages>{});
  ASSERT_EQ(OpenPort(scripted_->port()), 1) << bmtest::AllReports();
  BdaPtd* const bda = BdaGetPtd();
  // 100 bytes plus 32 of overhead give 132. From 64 this reaches 196, which is rounded up to the
  // next multiple of 8, giving 200.
  ASSERT_EQ(RmWriteNull(100), 1);  // 132 bytes from 64: the next record would start at 200
  const int32_t id = bda->bufID;
  const char* const block = bda->blkPtr;
  ASSERT_EQ(BmSendBlock(), 1);
  EXPECT_EQ(bda->blkPtr, nullptr);
  EXPECT_EQ(bda->blkSeqNo, 1u);
  const std::string header(block, 64);
  const struct {
    size_t offset;
    uint32_t value;
  } words[] = {{0, 0xBBBBBBBBu}, {4, 0x41424344u}, {8, uint32_t(kDaId)}, {12, 0},   {16, 1},
               {20, 1001},       {24, 0},          {28, 8192},           {32, 200}, {36, 0},
               {40, 0}};
  // Each word is compared big-endian. Word 28 is the block size 8192, word 32 is the next record
  // offset 200, and word 24 is the sequence number 0 of this first block.
  for (const auto& w : words) EXPECT_EQ(bmtest::Be32(header, w.offset), w.value) << w.offset;
  EXPECT_EQ(header.substr(44), std::string(20, '\0'));
  // With no block held, the call returns 0 and the sequence number does not move.
  EXPECT_EQ(BmSendBlock(), 0);  // no block held: nothing more leaves
  EXPECT_EQ(bda->blkSeqNo, 1u);

  EXPECT_EQ(BmExit(1), 1);
  scripted_->Join();
  const std::vector<std::string>& got = scripted_->received();
  // The announcement names the buffer id that was held before the send.
  ASSERT_EQ(got.size(), 3u);  // the open, the announcement, the stop
  EXPECT_EQ(peerwire::Fields(got[1]), (std::vector<std::string>{"24", std::to_string(id)}));
  EXPECT_EQ(peerwire::Fields(got[2]), std::vector<std::string>{"6"});
}

TEST_F(DataPath, CallersBufferTakesTheBlocksPlaceAndIsAnnouncedWithItsTag) {
  // The answer to the first MSG_DATA acknowledges buffer 0.
  scripted_ = std::make_unique<bmtest::ScriptedMa>(
      2, 8192, std::vector<bmtest::ScriptedMa::Messages>{{{"24", "0"}}});
  ASSERT_EQ(OpenPort(scripted_->port()), 1) << bmtest::AllReports();
  BdaPtd* const bda = BdaGetPtd();
  std::vector<uint64_t> firstWords(1024), secondWords(1024);
  char* const first = reinterpret_cast<char*>(firstWords.data());
  char* const second = reinterpret_cast<char*>(secondWords.data());
  uint32_t granted = 0;

  // An empty held block is replaced without being sent; it keeps its buffer id.
  ASSERT_EQ(bda->bufID, 0);
  // The held block is still empty, so the caller's buffer replaces it without anything being sent.
  // The grant is the area after the 64-byte header, and noMemcpy is set.
  EXPECT_EQ(BmAllocShm(first, 0xA1, &granted), first + 64);
  EXPECT_EQ(granted, 8192u - 64u);
  EXPECT_EQ(bda->blkSeqNo, 0u);
  EXPECT_EQ(bda->noMemcpy, 1);
  ASSERT_EQ(RmWriteNull(100), 1);  // built in the caller's buffer
  ASSERT_EQ(BmSendBlock(), 1);
  const std::string block(first, 96);
  EXPECT_EQ(bmtest::Be32(block, 0), 0xBBBBBBBBu);
  EXPECT_EQ(bmtest::Be32(block, 32), 200u);
  // Offset 68 is the type word of the first record, which starts right after the header.
  EXPECT_EQ(bmtest::Be32(block, 64 + 4), uint32_t(DA_REC_NULL));

  // Without a held block there is no room; a held block with records leaves first.
  EXPECT_EQ(BmAllocShm(second, 0xB2, &granted), nullptr);
  EXPECT_EQ(granted, 0u);
  // Buffer 0 is still out, so buffer 1 is taken, and a normal block clears noMemcpy.
  ASSERT_EQ(BmGetBlock(), 1);
  EXPECT_EQ(bda->noMemcpy, 0);
  ASSERT_EQ(bda->bufID, 1);
  ASSERT_EQ(RmWriteNull(100), 1);
  // The held block has a record, so it is sent first (sequence 2). The caller's buffer then takes
  // buffer 0, which came back with the scripted acknowledgement.
  EXPECT_EQ(BmAllocShm(second, 0xB2, &granted), second + 64);
  EXPECT_EQ(bda->blkSeqNo, 2u);
  EXPECT_EQ(bda->bufID, 0);  // came back with the acknowledgement
  ASSERT_EQ(RmWriteNull(0), 1);
  ASSERT_EQ(BmSendBlock(), 1);

  EXPECT_EQ(BmExit(1), 1);
  scripted_->Join();
  std::vector<std::vector<std::string>> fields;
  for (const std::string& payload : scripted_->received())
    fields.push_back(peerwire::Fields(payload));
  // The caller's buffers are announced with message 600, the buffer id and the caller's tag. The
  // normal block uses message 24, and the stop comes last.
  const std::vector<std::vector<std::string>> expected = {
      {"27", std::to_string(kDaId)},
      {"600", "0", std::to_string(0xA1)},
      {"24", "1"},
      {"600", "0", std::to_string(0xB2)},
      {"6"},
  };
  EXPECT_EQ(fields, expected);
  EXPECT_TRUE(reports.empty()) << bmtest::AllReports();
}

// With items, the open carries 13 fields: field 6 is the real buffer count 5, field 7 is the item
// count 3, and the items follow, the empty one included.
TEST_F(DataPath, OpenWithItemsCarriesTheRealBufferCount) {
  IVec items;
  IVecInit(&items, 4, 64, nullptr);
  IVecAddStr(&items, "mirror-host");
  IVecAddStr(&items, "");
  IVecAddStr(&items, "device 2");
  fakema::Options o;
  o.bufNum = 5;
  ASSERT_EQ(Open(o, &items), 1) << bmtest::AllReports();
  ASSERT_EQ(RmWriteStart(1, 2, 3, 2, 0, 0, 0, 0, 0, "n", "d", "a", "v"), 1);
  ASSERT_EQ(RmWriteEnd(1, 2, 3, 0, 0), 1);
  ASSERT_EQ(BmFlush(), 1);
  const fakema::Result r = Close();
  IVecFree(&items);
  EXPECT_TRUE(r.Clean()) << r.Dump();
  const std::vector<std::string> expected = {
      std::to_string(kDaId), "-1", "BMTEST",  "0", "", "0", "5", "3", "0", "0",
      "mirror-host",         "",   "device 2"};
  EXPECT_EQ(r.openFields, expected);
}

// The rows offer no protocol version, one version, or two versions. In each case the protocol is
// agreed and the open carries only the DA id.
TEST_F(DataPath, OpenWithoutItemsNamesTheDaIdOnlyAfterAnyProtocolNegotiation) {
  const std::vector<int> offers[] = {{}, {100}, {99, 100}};
  for (const std::vector<int>& row : offers) {
    SCOPED_TRACE(row.size());
    fakema::Options o;
    o.protocolOffers = row;
    ASSERT_EQ(Open(o), 1) << bmtest::AllReports();
    ASSERT_EQ(RmWriteStart(1, 2, 3, 2, 0, 0, 0, 0, 0, "n", "d", "a", "v"), 1);
    ASSERT_EQ(RmWriteEnd(1, 2, 3, 0, 0), 1);
    ASSERT_EQ(BmFlush(), 1);
    const fakema::Result r = Close();
    EXPECT_TRUE(r.Clean()) << r.Dump();
    EXPECT_TRUE(r.protocolAgreed);
    EXPECT_EQ(r.openFields, std::vector<std::string>{std::to_string(kDaId)});
  }
}

// ---- Geometry ------------------------------------------------------------------------

struct BadGeometry {
  const char* name;
  // section, key ("K": the real one), base, bufSize, bufNum, size ("S": the real one),
  // bufOffset; the real segment holds 8 buffers of 8,192 bytes and 16 more bytes
  std::vector<std::string> fields;
  int number;  // catalogue message of set 80
};

// The scripted agent sends each row's fields, with K and S standing for the real key and size.
// Every row fails the open before anything is attached, leaving no segment pointer, no block and
// no segment left by this process.
TEST_F(DataPath, GeometryThatDoesNotFitItsSegmentIsRefusedBeforeAttaching) {
  const BadGeometry table[] = {
      {"no buffers", {"0", "K", "0", "8192", "0", "S", "0"}, 1032},
      {"too many buffers", {"0", "K", "0", "8192", "1025", "S", "0"}, 1032},
      {"negative buffer size", {"0", "K", "0", "-8192", "8", "S", "0"}, 1032},
      {"buffer size not a multiple of 8", {"0", "K", "0", "8190", "8", "S", "0"}, 1032},
      {"offset leaves no block", {"0", "K", "0", "8192", "8", "S", "8100"}, 1032},
      {"negative offset", {"0", "K", "0", "8192", "8", "S", "-8"}, 1032},
      {"negative section", {"-1", "K", "0", "8192", "8", "S", "0"}, 1032},
      {"section beyond the segment", {"1", "K", "0", "8192", "8", "S", "0"}, 1032},
      {"buffers beyond the segment", {"0", "K", "0", "8192", "9", "S", "0"}, 1032},
      {"huge section", {"2147483647", "K", "0", "1048576", "1024", "2147483647", "0"}, 1032},
      {"private key", {"0", "0", "0", "8192", "8", "S", "0"}, 1032},
      {"field missing", {"0", "K", "0", "8192", "8", "S"}, 1032},
      {"field not a number", {"0", "K", "0", "8192", "eight", "S", "0"}, 1032},
      {"size beyond the real segment", {"0", "K", "0", "8192", "8", "1000000", "0"}, 1003},
  };
  for (const BadGeometry& row : table) {
    SCOPED_TRACE(row.name);
    reports.clear();
    scripted_ = std::make_unique<bmtest::ScriptedMa>(
        8, 8192, std::vector<bmtest::ScriptedMa::Messages>{}, row.fields);
    EXPECT_EQ(OpenPort(scripted_->port()), 0);
    EXPECT_TRUE(Reported(80, row.number)) << bmtest::AllReports();
    EXPECT_EQ(BdaGetPtd()->shmemBasePtr, nullptr);
    EXPECT_EQ(BdaGetPtd()->blkPtr, nullptr);
    EXPECT_EQ(BmAlloc(64, 64, nullptr), nullptr);
    EXPECT_EQ(BmExit(1), 1);
    scripted_.reset();
    EXPECT_EQ(vexa_test::ShmSegmentsCreatedBy(getpid(), segmentsBefore_), 0);
  }
}

// ---- Acknowledgements ----------------------------------------------------------------

struct WrongAck {
  const char* name;
  bmtest::ScriptedMa::Messages answer;  // sent after the first announcement
  int number;                           // catalogue message of set 80
};

// Each scripted answer names a buffer that is not outstanding. For "twice", the second "24 0"
// names a buffer already returned.
TEST_F(DataPath, AcknowledgementOfABufferNotOutstandingIsAProtocolError) {
  // Two buffers: block 0 leaves and buffer 1 is taken without looking at the connection;
  // when block 1 has left, no buffer is free and the answer to block 0 is read.
  const WrongAck table[] = {
      {"out of range", {{"24", "2"}}, 1032},
      {"far out of range", {{"24", "70000"}}, 1032},
      {"negative", {{"24", "-1"}}, 1032},
      {"twice", {{"24", "0"}, {"24", "0"}}, 1032},
      {"no id", {{"24"}}, 1032},
      {"id not a number", {{"24", "zero"}}, 1032},
  };
  for (const WrongAck& row : table) {
    SCOPED_TRACE(row.name);
    reports.clear();
    scripted_ = std::make_unique<bmtest::ScriptedMa>(
        2, 8192, std::vector<bmtest::ScriptedMa::Messages>{row.answer});
    ASSERT_EQ(OpenPort(scripted_->port()), 1) << bmtest::AllReports();
    bool failed = false;
    // Each 4000-byte null record takes 4032 bytes, so two fill a block. The write fails when the
    // third block needs a buffer, which is why blkSeqNo stays at 2.
    for (int i = 0; i < 100 && !failed; ++i) failed = RmWriteNull(4000) != 1;
    EXPECT_TRUE(failed);
    EXPECT_TRUE(Reported(80, row.number)) << bmtest::AllReports();
    EXPECT_EQ(BdaGetPtd()->blkSeqNo, 2u);
    EXPECT_EQ(BmExit(1), 1);
    scripted_.reset();
    EXPECT_EQ(vexa_test::ShmSegmentsCreatedBy(getpid(), segmentsBefore_), 0);
  }
}

TEST_F(DataPath, ReportsAndConsoleTextsOfThePeerAreHandedOn) {
  const std::string packed = std::string("\x07\x01[80:1031]");
  scripted_ = std::make_unique<bmtest::ScriptedMa>(
      2, 8192,
      std::vector<bmtest::ScriptedMa::Messages>{
          {{"15", packed}, {"9", "a console line"}, {"24", "0"}}});
  ASSERT_EQ(OpenPort(scripted_->port()), 1);
  // A null record takes what is left: two of them fill a block.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(RmWriteNull(8000), 1);
  EXPECT_EQ(BdaGetPtd()->blkSeqNo, 2u);
  ASSERT_EQ(bmtest::consoleTexts.size(), 1u);
  EXPECT_EQ(bmtest::consoleTexts[0], "a console line");
  bool handedOn = false;
  for (const std::string& r : reports)
    handedOn = handedOn || r == std::string("15\x03 ") + packed + "\x03";
  EXPECT_TRUE(handedOn) << bmtest::AllReports();
}

TEST_F(DataPath, EventLoopAnswersByWhatTheDataConnectionSays) {
  // With a free buffer and nothing pending, a run round returns at once.
  scripted_ =
      std::make_unique<bmtest::ScriptedMa>(2, 8192, std::vector<bmtest::ScriptedMa::Messages>{});
  ASSERT_EQ(OpenPort(scripted_->port()), 1) << bmtest::AllReports();
  // With a free buffer and nothing pending, the run round returns STATE_RUN at once.
  EXPECT_EQ(BmEventLoop(STATE_RUN), STATE_RUN);
  EXPECT_EQ(BmExit(1), 1);
  scripted_.reset();

  const struct {
    const char* name;
    bmtest::ScriptedMa::Messages answer;
    int result;
    int number;  // catalogue message of set 80, 0: none
  } table[] = {
      {"listen", {{"10"}}, STATE_RUN, 0},
      {"stop", {{"6"}}, STATE_STOP, 0},
      {"abort", {{"1"}}, STATE_ABORT, 1031},
      {"unknown", {{"99"}}, STATE_ABORT, 1032},
      {"acknowledgement", {{"24", "0"}}, STATE_RUN, 0},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    reports.clear();
    scripted_ = std::make_unique<bmtest::ScriptedMa>(
        1, 8192, std::vector<bmtest::ScriptedMa::Messages>{row.answer});
    ASSERT_EQ(OpenPort(scripted_->port()), 1) << bmtest::AllReports();
    // With one buffer and that buffer out, the loop must read the media agent's answer. A listen
    // or an acknowledgement keeps the run going, a stop gives STATE_STOP, and an abort or an
    // unknown message aborts with its report.
    ASSERT_EQ(BmSendBlock(), 1);  // the only buffer is out: the loop waits for the answer
    EXPECT_EQ(BmEventLoop(STATE_RUN), row.result);
    if (row.number != 0) {
      EXPECT_TRUE(Reported(80, row.number)) << bmtest::AllReports();
    } else {
      EXPECT_TRUE(reports.empty()) << bmtest::AllReports();
    }
    if (row.name == std::string("acknowledgement")) {
      // The buffer is back: the next block is had without waiting.
      EXPECT_EQ(BmGetBlock(), 1);
      EXPECT_EQ(BdaGetPtd()->bufID, 0);
    }
    EXPECT_EQ(BmExit(1), 1);
    scripted_.reset();
  }
}

TEST_F(DataPath, EventOnAHandleOfNobodyAbortsTheLoopAtFirst) {
  // With no session manager, the socket pair gives a connection that belongs to neither the
  // session manager nor the media agent.
  DacmnGetPtd()->smHandle = -1;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const int stranger = IpcAttachConnection(sv[0], sv[0]);
  ASSERT_GE(stranger, 0);
  ASSERT_TRUE(peerwire::SendMessage(sv[1], {"6"}));
  ASSERT_EQ(BdaGetPtd()->abortUnknownHandle, 1);
  // abortUnknownHandle is 1 in a fresh context, so the first event on the stranger's handle aborts
  // the loop and records that handle in eventHandle.
  EXPECT_EQ(BmEventLoop(STATE_STOP), STATE_ABORT);
  EXPECT_EQ(BdaGetPtd()->eventHandle, stranger);
  IpcCloseConnection(stranger);
  close(sv[1]);
}

// ---- The session manager -------------------------------------------------------------

struct FromSessionManager {
  const char* name;
  std::vector<std::string> message;
  int number;  // catalogue message of set 80, 0: none
};

// Each message ends the waiting write. An abort is reported as 1026 and an unknown message as
// 1027; a stop gives no report.
const FromSessionManager kWhileWaiting[] = {
    {"abort", {"1"}, 1026},
    {"stop", {"6"}, 0},
    {"unknown", {"99"}, 1027},
};

TEST_F(DataPath, WithheldAcknowledgementsEndWithTheSessionManagersAbortWhileWriting) {
  for (const FromSessionManager& row : kWhileWaiting) {
    SCOPED_TRACE(row.name);
    reports.clear();
    ConnectSessionManager();
    fakema::Options o;
    o.withholdAcksAfter = 2;
    o.checkStreamFrame = false;
    o.keepBlocks = false;
    ASSERT_EQ(Open(o), 1);
    ASSERT_TRUE(peerwire::SendMessage(smPeer_, row.message));
    bool failed = false;
    // The media agent acknowledges only the first two blocks, so writing fails once no buffer
    // comes back and the session manager's message is read.
    for (int i = 0; i < 2000 && !failed; ++i) failed = RmWriteNull(8000) != 1;
    EXPECT_TRUE(failed);
    if (row.number != 0) {
      EXPECT_TRUE(Reported(80, row.number)) << bmtest::AllReports();
    }
    EXPECT_LE(BdaGetPtd()->blkSeqNo, 8u + 2u);
    EXPECT_EQ(BmExit(1), 1);
    const fakema::Result r = peer_->Wait();
    peer_.reset();
    EXPECT_TRUE(r.Clean()) << r.Dump();
    // No acknowledgement is sent beyond the two allowed before withholding.
    EXPECT_EQ(r.acksSent, 2u);
    IpcCloseConnection(smHandle_);
    close(smPeer_);
    smPeer_ = -1;
  }
}

TEST_F(DataPath, FlushWaitsForWithheldAcknowledgementsUntilTheSessionManagersAbort) {
  ConnectSessionManager();
  fakema::Options o;
  o.withholdAcksAfter = 1;
  o.checkStreamFrame = false;
  ASSERT_EQ(Open(o), 1);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(RmWriteNull(8000), 1);  // two blocks sent
  ASSERT_EQ(BdaGetPtd()->blkSeqNo, 2u);
  ASSERT_TRUE(peerwire::SendMessage(smPeer_, {"1"}));
  // The flush waits for the second block's acknowledgement, which never comes, and fails when the
  // session manager's abort arrives.
  EXPECT_EQ(BmFlush(), 0);
  EXPECT_TRUE(Reported(80, 1026)) << bmtest::AllReports();
  EXPECT_EQ(BmExit(1), 1);
  const fakema::Result r = peer_->Wait();
  peer_.reset();
  EXPECT_EQ(r.announced, 2u);
  EXPECT_EQ(r.acksSent, 1u);
}

TEST_F(DataPath, PeerThatClosesFailsTheDataPath) {
  fakema::Options o;
  o.closeAfterBlocks = 1;
  o.checkStreamFrame = false;
  ASSERT_EQ(Open(o), 1);
  bool failed = false;
  for (int i = 0; i < 2000 && !failed; ++i) failed = RmWriteNull(8000) != 1;
  EXPECT_TRUE(failed);
  // Either report is accepted.
  EXPECT_TRUE(Reported(80, 1029) || Reported(80, 1028)) << bmtest::AllReports();
}

TEST_F(DataPath, MediaAgentThatRefusesIsReportedAndNothingIsAttached) {
  fakema::Options refuse;
  refuse.refuseFirst = true;
  fakema::Options noVersion;
  noVersion.protocolOffers = {99};
  const struct {
    const char* name;
    fakema::Options options;
    int set, number;
  } table[] = {{"abort first", refuse, 80, 1031}, {"no common version", noVersion, 12, 16005}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    reports.clear();
    EXPECT_EQ(Open(row.options), 0);
    EXPECT_TRUE(Reported(row.set, row.number)) << bmtest::AllReports();
    EXPECT_EQ(BdaGetPtd()->shmemBasePtr, nullptr);
    EXPECT_EQ(BmExit(1), 1);
    peer_->Wait();
    peer_.reset();
  }
}

TEST_F(DataPath, ExitAfterSuccessWaitsForTheSessionManagersStop) {
  const struct {
    const char* name;
    std::vector<std::string> message;
    int result;
  } table[] = {{"stop", {"6"}, 1}, {"abort", {"1"}, 0}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    ConnectSessionManager();
    ASSERT_EQ(Open(fakema::Options{}), 1);
    ASSERT_EQ(RmWriteStart(1, 2, 3, 2, 0, 0, 0, 0, 0, "n", "d", "a", "v"), 1);
    ASSERT_EQ(RmWriteEnd(1, 2, 3, 0, 0), 1);
    ASSERT_EQ(BmFlush(), 1);
    ASSERT_TRUE(peerwire::SendMessage(smPeer_, row.message));
    // After a successful flush, the exit waits for the session manager: a stop gives 1 and an
    // abort gives 0.
    EXPECT_EQ(BmExit(0), row.result);
    EXPECT_EQ(BmExit(0), 1);  // a second call finds nothing to end
    const fakema::Result r = peer_->Wait();
    peer_.reset();
    EXPECT_TRUE(r.Clean()) << r.Dump();
    EXPECT_TRUE(r.stopSeen);
    IpcCloseConnection(smHandle_);
    close(smPeer_);
    smPeer_ = -1;
  }
}

// The index of the first report naming set:number, or -1.
int FirstReport(int set, int number) {
  // This lets tests check which report came first.
  const std::string tag = vexa_test::MessageTag(set, number);
  for (size_t i = 0; i < reports.size(); ++i)
    if (reports[i].find(tag) != std::string::npos) return int(i);
  return -1;
}

// This reports EIO without syncing anything.
int FailingFsync(int) {
  errno = EIO;
  return -1;
}
// The descriptor is really closed before the failure is reported, so none is left open.
int FailingClose(int fd) {
  kz2FileSysDefault.close(fd);
  errno = EIO;
  return -1;
}

// The file mode's child fails its last steps on the stream file after every block was
// acknowledged: the run is no success although the session manager said stop, the
// child's own report comes before the agent's, and the child is collected.
TEST_F(DataPath, StreamFileWhoseLastStepsFailEndsNoSuccess) {
  const struct {
    const char* name;
    int (*fsync)(int);
    int (*close)(int);
  } cases[] = {{"fsync", FailingFsync, kz2FileSysDefault.close},
               {"close", kz2FileSysDefault.fsync, FailingClose}};
  vexa_test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    ConnectSessionManager();
    const std::string path = dir / (std::string(c.name) + ".stream");
    // The failing table is installed only for BmInit, so the child started there inherits it. The
    // parent's table is restored right after.
    kz2FileSys.fsync = c.fsync;  // the network child inherits the table
    kz2FileSys.close = c.close;
    const int opened = BmInit("BMTEST", nullptr, nullptr, nullptr, 0, mode_, smHandle_, smBuffer_,
                              kDaId, "", -1, path.c_str(), 0, 0, nullptr, nullptr, nullptr);
    kz2FileSys = kz2FileSysDefault;
    ASSERT_EQ(opened, 1) << bmtest::AllReports();
    ASSERT_EQ(RmWriteStart(1, 2, 3, 2, 0, 0, 0, 0, 0, "n", "d", "a", "v"), 1);
    ASSERT_EQ(RmWriteEnd(1, 2, 3, 0, 0), 1);
    ASSERT_EQ(BmFlush(), 1);
    ASSERT_TRUE(peerwire::SendMessage(smPeer_, {"6"}));
    // Although the session manager said stop, the child's failure makes the exit return 0.
    EXPECT_EQ(BmExit(0), 0) << bmtest::AllReports();
    EXPECT_EQ(DaGetNetChildPid(), 0) << "the child was left";
    const int child = FirstReport(80, 1028);
    const int agent = FirstReport(80, 1029);
    ASSERT_GE(child, 0) << bmtest::AllReports();
    EXPECT_GT(agent, child) << bmtest::AllReports();
    EXPECT_NE(reports[size_t(child)].find(std::string(path) + ": [5]"), std::string::npos)
        << bmtest::AllReports();
    IpcCloseConnection(smHandle_);
    close(smPeer_);
    smPeer_ = -1;
  }
}

// The agent's writes on the pipe to its network child: an interrupted write is made again,
// a write that fails otherwise (EIO) fails the data path with a report naming it. Either
// way no block is missing from the stream: with the failure, no block after it is written
// and the stream has no end record.
int pipeWriteFd = -1;
// pipeWrites counts only writes on the child's pipe, and that count decides which writes fail.
int pipeWrites = 0;
int failPipeWritesFrom = -1;  // -1: every other write is interrupted instead
ssize_t FaultyPipeWrite(int fd, const void* buf, size_t count) {
  if (fd == pipeWriteFd) {
    ++pipeWrites;
    // In the interrupted mode every odd-numbered write fails with EINTR, so each write succeeds on
    // its retry.
    if (failPipeWritesFrom < 0 && pipeWrites % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    // In the failing mode, the sixth write and every later one fail with EIO.
    if (failPipeWritesFrom >= 0 && pipeWrites >= failPipeWritesFrom) {
      errno = EIO;
      return -1;
    }
  }
  return ::write(fd, buf, count);
}

TEST_F(DataPath, PipeToTheChildThatFailsEndsThePathWithoutLosingABlock) {
  vexa_test::TempDir dir;
  for (const bool interrupted : {true, false}) {
    SCOPED_TRACE(interrupted ? "interrupted writes" : "failing writes");
    reports.clear();
    const std::string path = dir / (interrupted ? "eintr.stream" : "eio.stream");
    ASSERT_EQ(BmInit("BMTEST", nullptr, nullptr, nullptr, 0, 0, -1, nullptr, kDaId, "", -1,
                     path.c_str(), 0, 0, nullptr, nullptr, nullptr),
              1)
        << bmtest::AllReports();
    // This is the write end of the pipe to the network child, taken from the media agent handle's
    // IPC entry.
    pipeWriteFd = IpcGetEntry(DacmnGetPtd()->maIpcHandle)->pipeWriteFd;
    pipeWrites = 0;
    failPipeWritesFrom = interrupted ? -1 : 6;
    // The faulty write is installed after BmInit so the open is unaffected, and it is removed
    // before any expectation runs.
    ipcSysOps.write = FaultyPipeWrite;
    uint64_t data = 0;
    WriteStream(24, 3000, &data);
    const int ended = RmWriteEnd(1, 2, 3, 0, 0);
    // The flush is attempted only when the end record was written.
    const int flushed = ended == 1 ? BmFlush() : 0;
    const int exited = BmExit(0);
    IpcSysOpsReset();
    EXPECT_GE(pipeWrites, 6);
    std::string bytes = vexa_test::ReadFile(path);
    const size_t blockSize = 8192;
    ASSERT_EQ(bytes.size() % blockSize, 0u);
    for (size_t b = 0; b * blockSize < bytes.size(); ++b) {
      const uint8_t* const h = reinterpret_cast<const uint8_t*>(bytes.data() + b * blockSize);
      const uint32_t seq =
          uint32_t(h[24]) << 24 | uint32_t(h[25]) << 16 | uint32_t(h[26]) << 8 | uint32_t(h[27]);
      EXPECT_EQ(seq, b) << "a block is missing before block " << b;
    }
    if (interrupted) {
      EXPECT_EQ(ended, 1);
      EXPECT_EQ(flushed, 1);
      EXPECT_EQ(exited, 1);
      EXPECT_GE(bytes.size(), 24 * blockSize);
      EXPECT_TRUE(reports.empty()) << bmtest::AllReports();
    } else {
      EXPECT_EQ(ended == 1 && flushed == 1, false) << "the stream ended as if whole";
      EXPECT_EQ(exited, 0);
      // Writing stopped at the failure, so fewer than 24 blocks reached the file.
      EXPECT_LT(bytes.size(), 24 * blockSize);
      const int failed = FirstReport(80, 1028);
      ASSERT_GE(failed, 0) << bmtest::AllReports();
      EXPECT_NE(reports[size_t(failed)].find("network process"), std::string::npos)
          << bmtest::AllReports();
    }
    EXPECT_EQ(DaGetNetChildPid(), 0) << "the child was left";
    // The BDA context is freed so the next round starts with a fresh one.
    CmnFreeContextEx(pcmnMasterContext, CMN_CTX_BDA);
  }
}

TEST(BdaPtd, LivesInSlot11AndAbortsOnUnknownHandlesAtFirst) {
  // Freeing the context first makes BdaGetPtd create a new one, whose initial values are checked
  // here.
  CmnFreeContextEx(pcmnMasterContext, CMN_CTX_BDA);
  BdaPtd* const bda = BdaGetPtd();
  ASSERT_NE(bda, nullptr);
  EXPECT_EQ(CmnGetContextEx(pcmnMasterContext, CMN_CTX_BDA), bda);
  EXPECT_EQ(bda->abortUnknownHandle, 1);
  EXPECT_EQ(bda->blkPtr, nullptr);
  // The switch returns the previous setting: setting 0 returns the initial 1, and setting 1 then
  // returns 0.
  EXPECT_EQ(BdaIPCAbortSwitch(0), 1);
  EXPECT_EQ(BdaIPCAbortSwitch(1), 0);
  // The record sequence number lives in the same context.
  EXPECT_EQ(BmRecSeqNo(), &bda->recSeqNo);
}

}  // namespace
