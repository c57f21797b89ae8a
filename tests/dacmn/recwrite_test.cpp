// Record writers: the records as they arrive at a test media agent (read back here with
// the test's own big-endian reading, and checked by the media agent's own checker): headers,
// sequence numbers, placement at multiples of 8, bodies, the bound of the start record's
// texts and of a name's 16-bit size field.
#include "da/dacmn/recwrite.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "da/dacmn/bdabuf.h"
#include "dacmn/bmtest.h"
#include "kz2df/darecfmt.h"

namespace {

using bmtest::Be16;
using bmtest::Be32;
using bmtest::DataPath;
using bmtest::Rec;
using bmtest::Reported;
using bmtest::reports;

// Opens a data path to a test media agent through DataPath and turns the blocks it received back
// into records.
class Records : public DataPath {
 protected:
  // Opens a path of 8 buffers of `bufSize` bytes; the stream frame check is off when the
  // test writes records around the start record on purpose.
  void OpenPath(int bufSize = 8192, bool frame = true) {
    fakema::Options o;
    o.bufSize = bufSize;
    o.checkStreamFrame = frame;
    ASSERT_EQ(Open(o), 1) << bmtest::AllReports();
  }
  // Flushes, closes and returns the records of every block.
  std::vector<Rec> Finish(fakema::Result* out = nullptr) {
    // BmFlush sends the last, partly filled block; Clean() means the media agent's checker
    // reported nothing, and the records of all blocks are returned in order.
    EXPECT_EQ(BmFlush(), 1) << bmtest::AllReports();
    const fakema::Result r = Close();
    EXPECT_TRUE(r.Clean()) << r.Dump();
    if (out) *out = r;
    return bmtest::Records(r.blocks);
  }
};

// Every field gets a distinct value so that each can be found where the writer puts it: uid
// 0x12345678 shows as 0x5678 at 44 and 0x1234 at 84, and size 0x0000000500000007 as 7 at 68 and 5
// at 88.
BdaObjStat Object(const char* path) {
  BdaObjStat obj = {};
  obj.objectId = 0x01020304;
  obj.type = OBJ_FILE;
  obj.flags = FLAG_HAS_XATTR;
  obj.path = path;
  obj.uid = 0x12345678;
  obj.gid = 0xFFFFFFFE;
  obj.mode = 0100640;
  obj.ctime = 1000;
  obj.mtime = 2000;
  obj.atime = 3000;
  obj.size = int64_t(0x0000000500000007);
  obj.allocSize = int64_t(0x0000000600000008);
  obj.rdev = 0x99;
  for (uint32_t i = 0; i < 8; ++i) obj.extra[i] = 0xA0A0A0A0u + i;
  return obj;
}

TEST_F(Records, EveryWriterFillsItsHeaderAndBodyAndNumbersTheStream) {
  OpenPath();
  BdaObjStat obj = Object("/fs/a");
  ASSERT_EQ(RmWriteStart(11, 22, 33, 2, 5, 6, 7, 8, 9, "/fs", "desc", "BMTEST", "A.01"), 1);
  ASSERT_EQ(RmWriteObjAttr(&obj), 1);
  uint32_t granted = 0;
  char* const data = RmGetObjDataBuf(10, &granted);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(granted, 10u);
  memcpy(data, "0123456789", 10);
  ASSERT_EQ(RmWriteObjData(data, obj.objectId, 10, 5, 6, 7, 8), 1);
  ASSERT_EQ(RmWriteObjEnd(&obj, 3), 1);
  obj.recordName = "other-name";
  ASSERT_EQ(RmWriteObjErr(&obj, 13), 1);
  ASSERT_EQ(RmWriteNull(3), 1);
  ASSERT_EQ(RmWriteEnd(1, 2, 3, 4, 5), 1);
  fakema::Result result;
  const std::vector<Rec> recs = Finish(&result);
  ASSERT_EQ(recs.size(), 7u);

  // Sizes are the fixed part plus the texts with their NULs: the start record is 116 plus 4, 5, 7
  // and 5 for "/fs", "desc", "BMTEST" and "A.01", 137 in all; the null record is its 32-byte
  // header plus the 3 bytes asked for.
  const struct {
    uint32_t type, subType, size;
  } expected[] = {
      {DA_REC_START, 7, 116 + 4 + 5 + 7 + 5},
      {DA_REC_OBJ_ATTR, 10, 148 + 6},
      {DA_REC_OBJ_DATA, 7, 88 + 10},
      {DA_REC_OBJ_END, 7, 64},
      {DA_REC_OBJ_ERR, 7, 64 + 6},
      {DA_REC_NULL, 7, 35},
      {DA_REC_END, 10, 80},
  };
  // Records follow the 64-byte block header at multiples of 8: 137 takes 144 bytes, so the
  // attribute record starts at 208, and the whole run ends at 728, which the block's used length
  // at 32 must equal.
  size_t at = 64;
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    const Rec& r = recs[i];
    EXPECT_EQ(Be32(r.bytes, 0), 0xAAAAAAAAu);
    EXPECT_EQ(r.type(), expected[i].type);
    EXPECT_EQ(r.subType(), expected[i].subType);
    EXPECT_EQ(Be32(r.bytes, 12), 1002u);
    // Sequence numbers run from 0 in writing order across all the writers.
    EXPECT_EQ(r.seqNo(), i);
    EXPECT_EQ(r.size(), expected[i].size);
    EXPECT_EQ(r.offset, at);
    at += (r.size() + 7) & ~size_t(7);
  }
  EXPECT_EQ(Be32(result.blocks[0], 32), at);  // blkUsed

  // Start: word 1 at 32, words 4 to 9 at 36 to 56, words 2 and 3 at 60 and 64; texts.
  const std::string& start = recs[0].bytes;
  const uint32_t words[] = {11, 2, 5, 6, 7, 8, 9, 22, 33};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Be32(start, 32 + 4 * i), words[i]) << i;
  const struct {
    uint16_t size, offset;
    const char* text;
  } texts[] = {{4, 116, "/fs"}, {5, 120, "desc"}, {7, 125, "BMTEST"}, {5, 132, "A.01"}};
  // Each text has a size and offset pair at 68 plus 4 per text; each offset is the previous one
  // plus the previous size with its NUL: 116, 120, 125, 132.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Be16(start, 68 + 4 * i), texts[i].size);
    EXPECT_EQ(Be16(start, 70 + 4 * i), texts[i].offset);
    EXPECT_EQ(start.substr(texts[i].offset, texts[i].size), std::string(texts[i].text) + '\0');
  }

  // Attribute: uid and gid split at 16 bits (high halves by arithmetic shift), sizes split
  // at 32 bits, platform words as they are, the name at 148.
  const std::string& attr = recs[1].bytes;
  EXPECT_EQ(Be32(attr, 32), 0x01020304u);
  EXPECT_EQ(Be32(attr, 36), uint32_t(OBJ_FILE));
  EXPECT_EQ(Be32(attr, 40), uint32_t(FLAG_HAS_XATTR));
  EXPECT_EQ(Be16(attr, 44), 0x5678);
  EXPECT_EQ(Be16(attr, 46), 0xFFFE);
  EXPECT_EQ(Be16(attr, 48), 0100640);
  EXPECT_EQ(Be32(attr, 52), 0u);
  EXPECT_EQ(Be32(attr, 56), 1000u);
  EXPECT_EQ(Be32(attr, 60), 2000u);
  EXPECT_EQ(Be32(attr, 64), 3000u);
  EXPECT_EQ(Be32(attr, 68), 7u);
  EXPECT_EQ(Be32(attr, 72), 8u);
  EXPECT_EQ(Be16(attr, 76), 6);
  EXPECT_EQ(Be16(attr, 78), 148);
  EXPECT_EQ(Be32(attr, 80), 0x99u);
  EXPECT_EQ(Be16(attr, 84), 0x1234);
  EXPECT_EQ(Be16(attr, 86), 0xFFFF);
  EXPECT_EQ(Be32(attr, 88), 5u);
  EXPECT_EQ(Be32(attr, 92), 6u);
  uint32_t extra[8];
  // The platform words are copied in host order, so they are read back with memcpy and not with
  // Be32.
  memcpy(extra, attr.data() + 116, sizeof extra);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(extra[i], 0xA0A0A0A0u + i);
  EXPECT_EQ(attr.substr(148), std::string("/fs/a") + '\0');

  // Data: id, position, length halves, offset 88, compression and coding words.
  const std::string& rec = recs[2].bytes;
  EXPECT_EQ(Be32(rec, 32), 0x01020304u);
  EXPECT_EQ(Be32(rec, 36), 5u);
  EXPECT_EQ(Be32(rec, 40), 6u);
  // The data length is split into a low half at 44 and a high half at 56, with the body offset 88
  // between them at 46.
  EXPECT_EQ(Be16(rec, 44), 10);
  EXPECT_EQ(Be16(rec, 46), 88);
  EXPECT_EQ(Be32(rec, 48), 7u);
  EXPECT_EQ(Be32(rec, 52), 8u);
  EXPECT_EQ(Be16(rec, 56), 0);
  EXPECT_EQ(rec.substr(88), "0123456789");

  EXPECT_EQ(Be32(recs[3].bytes, 32), 0x01020304u);
  // The end record carries the object id and the second argument, 3.
  EXPECT_EQ(Be32(recs[3].bytes, 36), 3u);

  // The error record names the full path, not the record name.
  const std::string& err = recs[4].bytes;
  EXPECT_EQ(Be32(err, 36), 13u);
  // Size 6 and offset 64 describe "/fs/a" with its NUL, right after the 64-byte fixed part.
  EXPECT_EQ(Be16(err, 40), 6);
  EXPECT_EQ(Be16(err, 42), 64);
  EXPECT_EQ(err.substr(64), std::string("/fs/a") + '\0');

  // RmWriteNull(3) gives three fill bytes after the 32-byte header.
  EXPECT_EQ(recs[5].bytes.substr(32), "xxx");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Be32(recs[6].bytes, 32 + 4 * i), uint32_t(i + 1));
  // The checker saw exactly one object, named by its path.
  EXPECT_EQ(result.stream.objectNames, std::vector<std::string>{"/fs/a"});
}

TEST_F(Records, AttributeRecordTakesTheRecordNameWhenSet) {
  OpenPath(8192, false);
  BdaObjStat obj = Object("/fs/long/path");
  // The attribute record takes the record name, 154 bytes, so the next record is placed after its
  // rounded size of 160.
  obj.recordName = "short";
  ASSERT_EQ(RmWriteObjAttr(&obj), 1);
  // RmWriteObjAttribute writes the same layout under the given type, 12, so it also takes 160
  // bytes and the end record lands at 384.
  ASSERT_EQ(RmWriteObjAttribute(12, &obj), 1);
  ASSERT_EQ(RmWriteObjEnd(&obj, 0), 1);
  const std::vector<Rec> recs = Finish();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].size(), 154u);
  EXPECT_EQ(recs[0].bytes.substr(148), std::string("short") + '\0');
  EXPECT_EQ(recs[1].type(), 12u);
  EXPECT_EQ(recs[1].offset, 64u + 160u);
  EXPECT_EQ(recs[2].offset, 64u + 160u + 160u);
}

TEST_F(Records, StartRecordRestartsTheSequenceAtZero) {
  OpenPath(8192, false);
  ASSERT_EQ(RmWriteNull(0), 1);
  ASSERT_EQ(RmWriteNull(0), 1);
  ASSERT_EQ(RmWriteStart(1, 2, 3, 2, 0, 0, 0, 0, 0, "", "", "", ""), 1);
  ASSERT_EQ(RmWriteNull(0), 1);
  // The two null records used 0 and 1, the start record restarted at 0 and the last null took 1,
  // so 2 is next.
  ASSERT_EQ(*BmRecSeqNo(), 2u);
  const std::vector<Rec> recs = Finish();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[2].seqNo(), 0u);
  EXPECT_EQ(recs[2].size(), 116u + 4u);  // empty texts take one byte each
  EXPECT_EQ(recs[3].seqNo(), 1u);
}

TEST_F(Records, NullRecordTakesWhatIsLeftUpToItsWantedSize) {
  const struct {
    uint32_t wanted;
    uint32_t size;
  } table[] = {{0, 32}, {1000, 40}, {8, 40}, {7, 39}};
  // Beyond its 32-byte header a null record gets the smaller of what was wanted and the room left
  // minus 32: with 40 left, 0 gives 32, 7 gives 39, and both 8 and 1000 give 40.
  for (const auto& row : table) {
    SCOPED_TRACE(row.wanted);
    OpenPath(8192, false);
    const BdaPtd* const bda = BdaGetPtd();
    // The record ends at 64 + 8088 = 8152 in an 8192-byte block.
    ASSERT_EQ(RmWriteNull(8056), 1);  // 8,088 bytes: 40 left
    ASSERT_EQ(bda->blkSize - bda->blkIndex, 40u);
    ASSERT_EQ(RmWriteNull(row.wanted), 1);
    const std::vector<Rec> recs = Finish();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].size(), row.size);
    EXPECT_EQ(recs[1].bytes.substr(32), std::string(row.size - 32, 'x'));
  }
}

TEST_F(Records, DataLengthAbove16BitsIsSplitIntoItsHalves) {
  OpenPath(131072, false);
  uint32_t granted = 0;
  char* const data = RmGetObjDataBuf(70000, &granted);
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(granted, 70000u);
  memset(data, 'd', 70000);
  ASSERT_EQ(RmWriteObjData(data, 9, 70000, 0, 0, 0, 0), 1);
  fakema::Result result;
  const std::vector<Rec> recs = Finish(&result);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].size(), 70088u);
  // 70000 is 65536 + 4464, so 4464 goes to the low half at 44 and 1 to the high half at 56.
  EXPECT_EQ(Be16(recs[0].bytes, 44), 4464);
  EXPECT_EQ(Be16(recs[0].bytes, 56), 1);
  EXPECT_EQ(result.stream.dataBytes, 70000u);
}

TEST_F(Records, DataRoomIsBoundByTheBlock) {
  OpenPath(8192, false);
  uint32_t granted = 0;
  // Wanted 0 still asks for one data byte; a wish beyond the block gets what is left.
  ASSERT_NE(RmGetObjDataBuf(0, &granted), nullptr);
  EXPECT_EQ(granted, 1u);
  // An 8192-byte block holds 8128 bytes after its header; minus the 88-byte data header that
  // leaves 8040, so the record fills the block exactly.
  char* const data = RmGetObjDataBuf(UINT32_MAX, &granted);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(granted, 8192u - 64u - 88u);
  ASSERT_EQ(RmWriteObjData(data, 1, granted, 0, 0, 0, 0), 1);
  const std::vector<Rec> recs = Finish();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].size(), 8192u - 64u);
}

struct LongStart {
  const char* name;
  int bufSize;
  size_t descLength;
  // The description is built by repeating this until it reaches at least descLength, so with a
  // multi-byte unit it ends on a whole character.
  std::string unit;  // the description repeats this
};

// A start record longer than its block, or than the 0xFFFF its 16-bit offsets reach, has its
// description cut to come within 8 bytes of the limit, keeps the other texts whole and reports
// 80/1005.
TEST_F(Records, StartRecordTooLongForItsBlockIsShortenedWithAReport) {
  const LongStart table[] = {
      {"1 MiB description, 8 KiB block", 8192, 1048576, "d"},
      {"description above 16-bit offsets, 1 MiB block", 1048576, 70000, "d"},
      {"two-byte characters are not split", 8192, 20000, "\xC3\xA9"},
      {"three-byte characters are not split", 8192, 20001, "\xE2\x82\xAC"},
  };
  for (const LongStart& row : table) {
    SCOPED_TRACE(row.name);
    reports.clear();
    OpenPath(row.bufSize);
    std::string desc;
    while (desc.size() < row.descLength) desc += row.unit;
    ASSERT_EQ(RmWriteStart(1, 2, 3, 2, 0, 0, 0, 0, 0, "/fs", desc.c_str(), "BMTEST", "A.01"), 1);
    EXPECT_TRUE(Reported(80, 1005)) << bmtest::AllReports();
    ASSERT_EQ(RmWriteEnd(1, 2, 3, 0, 0), 1);
    fakema::Result result;
    const std::vector<Rec> recs = Finish(&result);
    ASSERT_GE(recs.size(), 2u);
    const std::string& start = recs[0].bytes;
    // For an 8192-byte block the limit is 8128; for a 1 MiB block it is 65535.
    const uint32_t limit = std::min<uint32_t>(uint32_t(row.bufSize) - 64u, 0xFFFFu);
    EXPECT_LE(recs[0].size(), limit);
    EXPECT_GT(recs[0].size(), limit - 8);
    EXPECT_EQ(result.stream.start.boName, "/fs");
    EXPECT_EQ(result.stream.start.appName, "BMTEST");
    EXPECT_EQ(result.stream.start.appDesc, "A.01");
    const std::string kept = result.stream.start.boDesc;
    // The cut falls at a multiple of the unit's length, so no multi-byte character is split, and
    // the kept text is a prefix of the original.
    EXPECT_EQ(kept.size() % row.unit.size(), 0u);
    EXPECT_EQ(desc.compare(0, kept.size(), kept), 0);
    // The description's size at 72 counts its NUL.
    EXPECT_EQ(Be16(start, 72), kept.size() + 1);
  }
}

TEST_F(Records, StartRecordThatFitsIsNotShortened) {
  OpenPath(8192);
  // 7995 bytes plus NUL, plus 4 + 7 + 5 for the other texts, on top of 116 give 8128, exactly the
  // block after its header.
  const std::string desc(8192 - 64 - 116 - 4 - 7 - 5 - 1, 'd');
  ASSERT_EQ(RmWriteStart(1, 2, 3, 2, 0, 0, 0, 0, 0, "/fs", desc.c_str(), "BMTEST", "A.01"), 1);
  EXPECT_FALSE(Reported(80, 1005)) << bmtest::AllReports();
  ASSERT_EQ(RmWriteEnd(1, 2, 3, 0, 0), 1);
  fakema::Result result;
  const std::vector<Rec> recs = Finish(&result);
  EXPECT_EQ(recs[0].size(), 8192u - 64u);
  EXPECT_EQ(result.stream.start.boDesc, desc);
}

TEST_F(Records, NameBeyondItsSizeFieldIsRefusedWithoutTouchingTheBlock) {
  OpenPath(1048576, false);
  const std::string name(70000, 'n');
  BdaObjStat obj = Object(name.c_str());
  const uint32_t before = BdaGetPtd()->blkIndex;
  // A name of 70000 bytes plus its NUL does not fit the 16-bit size field, so both writers return
  // 0 and the block index stays where it was.
  EXPECT_EQ(RmWriteObjAttr(&obj), 0);
  EXPECT_EQ(RmWriteObjErr(&obj, 2), 0);
  EXPECT_TRUE(Reported(80, 1005)) << bmtest::AllReports();
  EXPECT_EQ(BdaGetPtd()->blkIndex, before);
  // A name that fits its field goes in whole.
  const std::string fits(65534, 'f');
  // 65534 bytes plus NUL is 65535, the largest value the size field holds.
  obj.path = fits.c_str();
  ASSERT_EQ(RmWriteObjAttr(&obj), 1);
  const std::vector<Rec> recs = Finish();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].size(), 148u + 65535u);
  EXPECT_EQ(Be16(recs[0].bytes, 76), 65535);
}

// A symbolic link's target is one data record of exactly its bytes and a NUL, at position
// 0, neither compressed nor encoded, whatever room the block has left.
TEST_F(Records, LinkTextIsOneDataRecordOfItsTargetAndNul) {
  OpenPath(8192, false);
  const std::string longTarget(1023, 't');
  ASSERT_EQ(RmWriteObjLink(7, "dir/target", 10), 1);
  ASSERT_EQ(RmWriteObjLink(8, longTarget.c_str(), longTarget.size()), 1);
  // An empty target still gives an 89-byte record: the header and one NUL.
  ASSERT_EQ(RmWriteObjLink(9, "", 0), 1);
  const std::vector<Rec> recs = Finish();
  ASSERT_EQ(recs.size(), 3u);
  const struct {
    uint32_t id;
    std::string text;
  } expected[] = {{7, "dir/target"}, {8, longTarget}, {9, ""}};
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& rec = recs[i].bytes;
    EXPECT_EQ(recs[i].type(), uint32_t(DA_REC_OBJ_DATA));
    EXPECT_EQ(recs[i].subType(), 7u);
    EXPECT_EQ(recs[i].seqNo(), i);
    EXPECT_EQ(recs[i].size(), 88 + expected[i].text.size() + 1);
    EXPECT_EQ(Be32(rec, 32), expected[i].id);
    EXPECT_EQ(Be32(rec, 36), 0u);
    EXPECT_EQ(Be32(rec, 40), 0u);
    EXPECT_EQ(Be16(rec, 44), expected[i].text.size() + 1);
    EXPECT_EQ(Be16(rec, 46), 88);
    EXPECT_EQ(Be32(rec, 48), 0u);
    EXPECT_EQ(Be32(rec, 52), 0u);
    EXPECT_EQ(Be16(rec, 56), 0);
    EXPECT_EQ(rec.substr(88), expected[i].text + '\0');
  }
}

// Without Open every writer returns 0 and the data buffer is null with granted set to 0; only
// RmWriteObjLink returns -1.
TEST_F(Records, WritersFailWithoutADataPath) {
  BdaObjStat obj = Object("/fs/a");
  uint32_t granted = 5;
  EXPECT_EQ(RmWriteStart(1, 2, 3, 2, 0, 0, 0, 0, 0, "a", "b", "c", "d"), 0);
  EXPECT_EQ(RmWriteObjAttr(&obj), 0);
  EXPECT_EQ(RmWriteObjEnd(&obj, 0), 0);
  EXPECT_EQ(RmWriteObjErr(&obj, 1), 0);
  EXPECT_EQ(RmGetObjDataBuf(10, &granted), nullptr);
  EXPECT_EQ(granted, 0u);
  EXPECT_EQ(RmWriteNull(0), 0);
  EXPECT_EQ(RmWriteEnd(1, 2, 3, 4, 5), 0);
  EXPECT_EQ(RmWriteObjLink(1, "t", 1), -1) << "no room, not a failed commit";
}

}  // namespace
