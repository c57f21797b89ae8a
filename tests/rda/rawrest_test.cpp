// Tests of the raw restore's record loop and data path (rawrest): the start record's backup
// type, the end record, streams that end early, error records, decoding and decompression
// of a section's data, data of another compressor, -verify, and the end-of-run section
// check. Records are served through rawRecordSource; devices are regular files behind the
// fake switch slots of rawtest.h.
#include <gtest/gtest.h>

#include <string>

#include "kodex/kodex.h"
#include "rawtest.h"

namespace {

using raw_test::Fakes;
using raw_test::RawTest;
using rda_stream::Compressed;
using rda_stream::Obj;
using rda_test::LevelOf;
using rda_test::ReportsOf;

std::string ReadAll(const std::string& path) { return vexa_test::ReadFile(path); }

class RawRestTest : public RawTest {
 protected:
  // The attribute record of the section /dev/sdb: object 1, a character device of `size`
  // bytes.
  void SectionAttr(uint64_t size) {
    Obj o;
    o.id = 1;
    o.type = OBJ_CDEV;
    o.size = size;
    o.name = "/dev/sdb";
    stream_.Attr(o);
  }
};

// Start(2) writes a start record whose backup type is 2, not the 1 used elsewhere. The restore
// then ends the process with exit code 4 and the report [85:109]. EchoReports prints captured
// reports, so the death test's matcher can find that report in the child's output.
TEST_F(RawRestTest, BackupTypeOtherThanRawEndsWithExit4) {
  Section("/dev/sdb", "dev", 4096);
  stream_.Start(2);
  stream_.StreamEnd();
  EXPECT_EXIT(
      {
        vexa_test::EchoReports();
        RawDoRestore();
      },
      ::testing::ExitedWithCode(4), "\\[85:109\\]");
}

TEST_F(RawRestTest, EndRecordCompletesTheRestoreWithRecordsLeft) {
  const std::string device = Section("/dev/sdb", "dev", 4096);
  stream_.Start(1);
  Object(1, "/dev/other", "xyz", 3);
  stream_.StreamEnd();
  // Start, attribute, data, object end and stream end make five records. Object 2's records come
  // after them, so the read index stays at 5 and object 2 is never read.
  Object(2, "/dev/sdb", "late", 4);  // never reached
  EXPECT_EQ(RawDoRestore(), 1);
  EXPECT_EQ(drCompleted, 1);
  EXPECT_EQ(rda_stream::Served()->next, 5u) << "nothing is read after the end record";
  // The only object names /dev/other, so the section is never matched and stays pending at 1. The
  // end-of-run check turns code 0 into 4, reporting 85:148 and 84:140 once each.
  EXPECT_EQ(Pending(0), 1);
  EXPECT_EQ(CheckRestSect(0), 4);
  EXPECT_EQ(ReportsOf(85, 148).size(), 1u);
  EXPECT_EQ(ReportsOf(84, 140).size(), 1u);
}

TEST_F(RawRestTest, RestoreCompletesWhenNoSectionIsLeft) {
  const std::string device = Section("/dev/sdb", "dev", 4096);
  stream_.Start(1);
  Object(1, "/dev/sdb", "abc", 3);
  Object(2, "/dev/sdc", "def", 3);
  // The stream has no end record. The loop returns once the one section, /dev/sdb, is restored;
  // /dev/sdc is not a section and is never waited for.
  EXPECT_EQ(RawDoRestore(), 1) << "no end record needed once every section is restored";
  EXPECT_EQ(ReadAll(device).substr(0, 3), "abc");
}

TEST_F(RawRestTest, StreamWithoutEndRecordReturns0) {
  Section("/dev/sdb", "dev", 4096);
  stream_.Start(1);
  Object(1, "/dev/other", "abc", 3);
  // The stream has no end record, and the section never came. The records run out, so the loop
  // returns 0 with report 84:111.
  EXPECT_EQ(RawDoRestore(), 0);
  EXPECT_EQ(ReportsOf(84, 111).size(), 1u);
}

// An abort keeps its exit code once a section was restored (without one, the section check
// makes it 4).
TEST_F(RawRestTest, AbortedDataPathEndsWithExit1) {
  Section("/dev/sdb", "dev", 4096);
  Section("/dev/sdc", "dev2", 4096);
  stream_.Start(1);
  Object(1, "/dev/sdb", "abc", 3);
  // The state turns to abort after the first object's records are queued, and no end record
  // follows.
  rda_stream::ServedState() = STATE_ABORT;
  EXPECT_EXIT(RawDoRestore(), ::testing::ExitedWithCode(1), "");
}

TEST_F(RawRestTest, ErrorRecordEndsTheSelectedSection) {
  const std::string device = Section("/dev/sdb", "dev", 4096);
  stream_.Start(1);
  // The attribute record claims 6 bytes, but only 3 arrive before the error record, so the missing
  // report reads "3 of its 6 bytes".
  SectionAttr(6);
  stream_.Data(1, "abc");
  stream_.Err(1, "/dev/sdb");
  stream_.StreamEnd();
  EXPECT_EQ(RawDoRestore(), 1);
  const auto errors = ReportsOf(84, 121);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(LevelOf(errors[0]), ERH_LEVEL_WARNING);
  const auto missing = ReportsOf(84, 113, "bytes are missing");
  ASSERT_EQ(missing.size(), 1u) << "3 of 6 bytes";
  EXPECT_NE(missing[0].find("3 of its 6 bytes"), std::string::npos) << missing[0];
  EXPECT_EQ(ReportsOf(84, 113).size(), 1u);
  EXPECT_EQ(ReadAll(device).substr(0, 3), "abc");
  EXPECT_EQ(Pending(0), -1) << "not restored";
  EXPECT_EQ(CheckRestSect(0), 4);
}

// An error record after all of a section's data: the backup said the data may be wrong, so
// the section is not counted as restored, though no byte is missing.
TEST_F(RawRestTest, ErrorRecordAfterTheWholeSectionStillFailsIt) {
  const std::string device = Section("/dev/sdb", "dev", 4096);
  stream_.Start(1);
  SectionAttr(3);
  stream_.Data(1, "abc");
  stream_.Err(1, "/dev/sdb");
  stream_.StreamEnd();
  EXPECT_EQ(RawDoRestore(), 1);
  EXPECT_EQ(ReportsOf(84, 121).size(), 1u);
  EXPECT_TRUE(ReportsOf(84, 113).empty());
  EXPECT_EQ(Pending(0), -1);
}

// A data record whose lengths do not fit in it ends its section there: what came before is
// on the device, the rest is reported missing, and the section is not restored.
TEST_F(RawRestTest, DamagedDataRecordFailsItsSection) {
  // The device file starts empty. The size entry makes the faked Capacity report 1 MiB, so the
  // 9000 claimed bytes fit.
  const std::string device = Section("/dev/sdb", "dev", 0);
  Fakes().sizes[device] = 1 << 20;
  stream_.Start(1);
  SectionAttr(9000);
  stream_.Data(1, std::string(3000, 'a'));
  stream_.Data(1, std::string(3000, 'b'));
  {
    // The second data record's header is patched so its length and offset run past the record. The
    // first 3000 'a' bytes stay on the device. The 9000 - 3000 = 6000 bytes after them are
    // reported missing, and the 'c' record is not written either.
    auto* const rec = reinterpret_cast<DaObjDataRecord*>(stream_.back().header());
    rec->objDataLenHigh = 0x7fff;
    rec->dataOffset = 0xfff0;
  }
  stream_.Data(1, std::string(3000, 'c'));
  stream_.End(1);
  stream_.StreamEnd();
  EXPECT_EQ(RawDoRestore(), 1);
  const auto missing = ReportsOf(84, 113, "bytes are missing");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].find("6000"), std::string::npos) << missing[0];
  EXPECT_EQ(ReadAll(device), std::string(3000, 'a'));
  EXPECT_EQ(Pending(0), -1);
}

TEST_F(RawRestTest, CompressedAndEncodedSectionIsRestored) {
  const std::string device = Section("/dev/sdb", "dev", 0);
  Fakes().sizes[device] = 1 << 20;
  // The pattern data spans three whole raw blocks plus 123 bytes, and the 50000 'z' bytes follow.
  // The whole string is compressed once and cut into 7000-byte pieces. Each piece is encoded in
  // place before it becomes a data record. The restore must therefore decode each record and
  // decompress their concatenation to get back `data` byte for byte.
  const std::string data = Pattern(3 * RAW_BLOCK_SIZE + 123, 12) + std::string(50000, 'z');
  const std::string packed = Compressed(data);
  stream_.Start(1);
  SectionAttr(data.size());
  for (size_t at = 0; at < packed.size(); at += 7000) {
    std::string piece = packed.substr(at, 7000);
    ASSERT_EQ(DeEncode(piece.data(), static_cast<uint32_t>(piece.size())), 1);
    stream_.Data(1, piece, DC_TYPE_KOMPA, DE_TYPE_KODEX);
  }
  stream_.End(1);
  stream_.StreamEnd();
  EXPECT_EQ(RawDoRestore(), 1);
  EXPECT_EQ(ReadAll(device), data);
  EXPECT_EQ(Pending(0), 0);
  EXPECT_TRUE(ReportsOf(84, 113).empty());
  EXPECT_TRUE(ReportsOf(84, 118).empty());
  EXPECT_EQ(ReportsOf(84, 1250).size(), 1u);
}

TEST_F(RawRestTest, DataOfAnotherCompressorAreDroppedWithOneWarning) {
  const std::string device = Section("/dev/sdb", "dev", 4096);
  stream_.Start(1);
  SectionAttr(2000);
  // Both data records carry compressor type 0x1234. Both are dropped with a single warning, and no
  // write reaches the fake device.
  stream_.Data(1, std::string(1000, 'a'), 0x1234);
  stream_.Data(1, std::string(1000, 'b'), 0x1234);
  stream_.End(1);
  stream_.StreamEnd();
  EXPECT_EQ(RawDoRestore(), 1);
  const auto warnings = ReportsOf(84, 114);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(LevelOf(warnings[0]), ERH_LEVEL_WARNING);
  EXPECT_TRUE(Fakes().writes.empty());
  EXPECT_EQ(ReadAll(device), std::string(4096, '\0'));
  EXPECT_EQ(ReportsOf(84, 113, "bytes are missing").size(), 1u)
      << "nothing of the section was written";
  EXPECT_EQ(Pending(0), -1);
}

TEST_F(RawRestTest, VerifyCountsTheDataWithoutWriting) {
  opt.preview = 1;
  opt.verify = 1;
  // Preview together with verify: nothing is opened or written, but every data byte is still
  // counted.
  SectAdd(&opt.sections, "");
  stream_.Start(1);
  Object(1, "/dev/sdb", Pattern(5000, 13), 5000);
  Object(2, "/dev/sdc", Pattern(3000, 14), 3000);
  stream_.StreamEnd();
  EXPECT_EQ(RawDoRestore(), 1);
  // The kilobytes written are rounded up: 5000 + 3000 = 8000 bytes, and (8000 + 1023) / 1024 = 8.
  EXPECT_EQ(ProfReportKbWritten(), (8000u + 1023) / 1024);
  EXPECT_TRUE(Fakes().writes.empty());
  EXPECT_EQ(Fakes().opens, 0);
  EXPECT_EQ(CheckRestSect(0), 0);
  EXPECT_TRUE(ReportsOf(85, 148).empty());
  EXPECT_TRUE(ReportsOf(85, 149).empty());
}

TEST_F(RawRestTest, PreviewOfASectionWritesNothing) {
  opt.preview = 1;
  const std::string device = Section("/dev/sdb", "dev", 4096);
  stream_.Start(1);
  Object(1, "/dev/sdb", "abc", 3);
  stream_.StreamEnd();
  EXPECT_EQ(RawDoRestore(), 1);
  EXPECT_TRUE(Fakes().writes.empty());
  EXPECT_EQ(ReadAll(device), std::string(4096, '\0'));
  EXPECT_EQ(Pending(0), 0);
  EXPECT_TRUE(ReportsOf(84, 113).empty());
  // Preview still opens the device and closes it again, but writes nothing; the section still
  // counts as restored (pending 0).
  EXPECT_EQ(Fakes().opens, Fakes().closes);
}

TEST_F(RawRestTest, UnknownRecordTypesAreSkippedWithAReport) {
  Section("/dev/sdb", "dev", 4096);
  stream_.Start(1);
  // These are three records of types the raw restore does not act on. The loop goes on past them
  // and reports 84:112 and 84:1304 once each.
  stream_.Add(rda_stream::RecordBytes(DA_REC_OBJ_SYS, 38, DA_OBJ_SYS_REC_SIZE));
  stream_.Add(rda_stream::RecordBytes(DA_REC_OBJ_CRYPT, 7, DA_OBJ_CRYPT_REC_SIZE));
  stream_.Add(rda_stream::RecordBytes(DA_REC_NULL, 7, DA_NULL_REC_SIZE));
  stream_.StreamEnd();
  EXPECT_EQ(RawDoRestore(), 1);
  EXPECT_EQ(ReportsOf(84, 112).size(), 1u);
  EXPECT_EQ(ReportsOf(84, 1304).size(), 1u);
}

// The end-of-run check: the exit code and the section reports for each outcome.
TEST_F(RawRestTest, SectionCheckGivesTheExitCode) {
  // `pending` gives each section's state: 0 restored, -1 failed, 1 never reached. `code` is passed
  // in, and `expected` is the code returned. The four counts are those of the reports 85:148,
  // 85:149, 84:140 and 84:141.
  struct Case {
    const char* name;
    int preview, verify;
    std::vector<int> pending;
    int code, expected;
    size_t missed, missedPreview, nothing, nothingPreview;
  };
  const Case cases[] = {
      {"restored and failed", 0, 0, {0, -1}, 0, 0, 1, 0, 0, 0},
      {"none restored", 0, 0, {1, -1}, 0, 4, 2, 0, 1, 0},
      {"preview none", 1, 0, {1}, 0, 4, 0, 1, 0, 1},
      {"verify none", 1, 1, {1}, 0, 0, 0, 0, 0, 0},
      {"code kept", 0, 0, {0}, 3, 3, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Tearing down and setting up again empties the section list, the options and the captured
    // reports. Each case then sees only its own sections.
    TearDown();
    SetUp();
    opt.preview = c.preview;
    opt.verify = c.verify;
    for (size_t i = 0; i < c.pending.size(); ++i)
      SectAdd(&opt.sections, ("/dev/s" + std::to_string(i)).c_str())->pending = c.pending[i];
    EXPECT_EQ(CheckRestSect(c.code), c.expected);
    EXPECT_EQ(ReportsOf(85, 148).size(), c.missed);
    EXPECT_EQ(ReportsOf(85, 149).size(), c.missedPreview);
    EXPECT_EQ(ReportsOf(84, 140).size(), c.nothing);
    EXPECT_EQ(ReportsOf(84, 141).size(), c.nothingPreview);
  }
  TearDown();
  SetUp();
  // With the SFR raw kind, the check returns the given code unchanged and reports nothing, even
  // for a section still listed.
  opt.restKind = RDA_REST_SFR_RAW;
  SectAdd(&opt.sections, "/dev/x");
  EXPECT_EQ(CheckRestSect(5), 5);
  EXPECT_TRUE(vexa_test::reports.empty());
}

TEST_F(RawRestTest, WriteBlockTakesEveryByteItIsGiven) {
  const std::string device = Section("/dev/sdb", "dev", 0);
  Fakes().sizes[device] = 1 << 20;
  SectionAttr(3 * RAW_BLOCK_SIZE);
  // The attribute record comes first and this NULL record second. RawNextRecord is expected to
  // hand out the attribute as curRec, which obj_attr then takes to open the section.
  stream_.Add(rda_stream::RecordBytes(DA_REC_NULL, 7, DA_NULL_REC_SIZE));
  rda_stream::Served() = &stream_;
  ASSERT_NE(RawNextRecord(), nullptr);
  restSwitch.obj_attr(curRec);
  const std::string data = Pattern(RAW_BLOCK_SIZE + 10, 15);
  // RAW_BLOCK_SIZE + 10 bytes are given. Only one whole block is written at once, and the 10 bytes
  // left stay in the buffer. WriteBlock still reports every byte as taken.
  EXPECT_EQ(WriteBlock(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  EXPECT_EQ(rawAsm.bufLength, 10u);
  EXPECT_EQ(Fakes().writes, (std::vector<size_t>{RAW_BLOCK_SIZE}));
  // finish_restore writes the 10 buffered bytes, so the device ends up holding all of `data`.
  restSwitch.finish_restore();
  EXPECT_EQ(ReadAll(device), data);
}

}  // namespace
