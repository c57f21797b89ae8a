// Data records of the volume restore: plain, compressed (one stream over many records),
// encoded, and compressed-then-encoded data restored through the record loop and compared
// with the source; unknown compression and coding words; damaged compressed data; data
// that does not end with the compressed stream; a write that fails inside a compressed
// object; symbolic-link targets of the exact length; preview of an encoded backup; the
// directory-entry list of -full; and the decompressor's input callback on its own.
#include "da/rda/rdadata.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cmn/cmnsrc.h"
#include "rda/rdastream.h"
#include "testutil.h"

CMN_SOURCE_ID("tests/rda/rdadata_test.cpp");

namespace {

using rda_stream::BackupStyle;
using rda_stream::Compressed;
using rda_stream::DataBytes;
using rda_stream::Exists;
using rda_stream::Lstat;
using rda_stream::Obj;
using rda_stream::RecordBytes;
using rda_stream::SetTimes;
using rda_stream::TreeDifferences;
using rda_test::LevelOf;
using rda_test::ReportsOf;
using vexa_test::ReadFile;
using vexa_test::WriteFile;

// Text that compresses, with some variety.
std::string Text(size_t size, unsigned seed = 3) {
  std::string data;
  data.reserve(size);
  // A fixed linear congruential step with unsigned arithmetic, so it wraps modulo 2^32. The same
  // seed always yields the same text, which is why a test can compare a restored file against a
  // second call.
  unsigned x = seed;
  while (data.size() < size) {
    x = x * 1103515245u + 12345u;
    // (x >> 16) % 500 picks line numbers 0 to 499. The repetition lets the text compress, and the
    // varying numbers keep it from being uniform.
    data += "line " + std::to_string((x >> 16) % 500) + " of the restored file\n";
  }
  // Lines are added until the text is at least size bytes long, then it is cut to exactly size.
  // The last line may be cut mid-way, and Text(0) returns an empty string without entering the
  // loop.
  data.resize(size);
  return data;
}

class Data : public rda_stream::RestoreTest {
 protected:
  // Files of several sizes (one of them empty) in two directories, times set last.
  void MakeSourceFiles() {
    WriteFile(src_ + "/small", "tiny", 0644);
    WriteFile(src_ + "/empty", "", 0600);
    WriteFile(src_ + "/d/large", Text(200000), 0640);
    WriteFile(src_ + "/d/medium", Text(7000, 9), 0444);
    // Each path gets a time 1000 seconds later than the one before, with the two times 10 seconds
    // apart; for example, "/small" gets 1200000990 and 1200001000. "/d" and the root "" come after
    // the files, because creating files inside a directory changes the directory's modification
    // time.
    time_t t = 1200000000;
    for (const char* rel : {"/small", "/empty", "/d/large", "/d/medium", "/d", ""}) {
      t += 1000;
      SetTimes(src_ + rel, t - 10, t);
    }
  }
};

// ---- Plain, compressed and encoded data --------------------------------------------------

struct StyleCase {
  const char* name;
  BackupStyle style;
  size_t decompressing;  // 84/1250 reports
  size_t decoding;       // 84/1200 reports
};

class DataStyles : public Data, public ::testing::WithParamInterface<StyleCase> {};

TEST_P(DataStyles, RestoresTheSourceTree) {
  MakeSourceFiles();
  BackupSource(GetParam().style);
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(TreeDifferences(src_, out_), std::vector<std::string>{});
  // A compressed or encoded backup is expected to report its decompressor or decoder once for the
  // whole restore, not once per object.
  EXPECT_EQ(CountOf(1250), GetParam().decompressing);
  EXPECT_EQ(CountOf(1200), GetParam().decoding);
  // None of these report numbers may appear for a well-formed backup in any style.
  for (int number : {111, 113, 114, 118, 119, 1251}) EXPECT_EQ(CountOf(number), 0u) << number;
  // Only the four regular files are counted, not the directories.
  EXPECT_EQ(prof.files, 4);
}

BackupStyle Style(size_t chunk, bool compress, bool encode) {
  BackupStyle style;
  style.chunk = chunk;
  style.compress = compress;
  style.encode = encode;
  return style;
}

INSTANTIATE_TEST_SUITE_P(
    Styles, DataStyles,
    ::testing::Values(StyleCase{"Plain", Style(1000, false, false), 0, 0},
                      StyleCase{"PlainInBigRecords", Style(70000, false, false), 0, 0},
                      StyleCase{"CompressedInTinyRecords", Style(7, true, false), 1, 0},
                      StyleCase{"CompressedInRecordsOf4096", Style(4096, true, false), 1, 0},
                      StyleCase{"Encoded", Style(999, false, true), 0, 1},
                      StyleCase{"CompressedAndEncoded", Style(333, true, true), 1, 1}),
    [](const ::testing::TestParamInfo<StyleCase>& info) { return std::string(info.param.name); });

TEST_F(Data, UnknownCompressionIsWrittenAsStoredWithOneWarning) {
  RootDirectory();
  stream_.Attr(Named(2, "a", OBJ_FILE, 8));
  // 0x5A5A is not a known compression word. The data is written as stored, and only one warning
  // (114 at level 0) is reported across both objects.
  stream_.Data(2, "12345678", 0x5A5A);
  stream_.End(2);
  // Stored data shorter than the object (it was compressed): no further report.
  stream_.Attr(Named(3, "b", OBJ_FILE, 100));
  stream_.Data(3, "abcd", 0x5A5A);
  stream_.End(3);
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(ReadFile(Out("a")), "12345678");
  EXPECT_EQ(ReadFile(Out("b")), "abcd");
  ASSERT_EQ(CountOf(114), 1u);
  EXPECT_EQ(LevelOf(ReportsOf(84, 114)[0]), 0);
  EXPECT_EQ(CountOf(113), 0u);
  EXPECT_EQ(Lstat(Out("b")).st_mode & 07777, 0640u);
  EXPECT_EQ(prof.files, 2);
}

TEST_F(Data, AnUnexpectedCodingWordEndsTheAgentWithCode1) {
  RootDirectory();
  stream_.Attr(Named(2, "a", OBJ_FILE, 4));
  stream_.Data(2, "abcd", 0, 77);
  stream_.End(2);
  stream_.StreamEnd();
  // EXPECT_EXIT runs the block in a child process. EchoReports sends the reports to stderr so the
  // regex can find "[84:119]" there.
  EXPECT_EXIT(
      {
        vexa_test::EchoReports();
        Restore();
      },
      ::testing::ExitedWithCode(1), "\\[84:119\\]");
}

TEST_F(Data, DamagedCompressedDataEndTheAgentWithCode4) {
  RootDirectory();
  stream_.Attr(Named(2, "a", OBJ_FILE, 100));
  stream_.Data(2, "this is not what the compressor wrote", DC_TYPE_KOMPA);
  stream_.End(2);
  stream_.StreamEnd();
  // Bytes marked as compressed that do not decode stop the whole restore with exit code 4 and
  // report 1251, unlike a failed write further below.
  EXPECT_EXIT(
      {
        vexa_test::EchoReports();
        Restore();
      },
      ::testing::ExitedWithCode(4), "\\[84:1251\\]");
}

TEST_F(Data, CompressedDataThatDoNotEndWithTheirRecordsEndTheObject) {
  // The plain text is 23 bytes, which is the size every object here declares.
  const std::string packed = Compressed("hello, compressed world");
  struct Case {
    const char* what;
    std::vector<std::string> records;  // the data records of object 2
  };
  const Case cases[] = {
      {"data after the compressed stream", {packed, "trailing"}},
      {"the stream cut short", {packed.substr(0, packed.size() / 2)}},
  };
  uint32_t id = 2;
  RootDirectory();
  for (const Case& c : cases) {
    stream_.Attr(Named(id, c.what, OBJ_FILE, 23));
    for (const std::string& r : c.records) stream_.Data(id, r, DC_TYPE_KOMPA);
    stream_.End(id);
    ++id;
  }
  stream_.Attr(Named(id, "next", OBJ_FILE, 23));
  stream_.Data(id, packed, DC_TYPE_KOMPA);
  stream_.End(id);
  stream_.StreamEnd();
  // Each faulty object gives one 118 at level 0 and one 113. The object after them, with the next
  // id (4), is still restored whole, and it is the only one counted in prof.files.
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(CountOf(118), 2u);
  for (const std::string& r : ReportsOf(84, 118)) EXPECT_EQ(LevelOf(r), 0);
  EXPECT_EQ(CountOf(113), 2u) << "both objects end incomplete";
  EXPECT_EQ(ReadFile(Out("next")), "hello, compressed world");
  EXPECT_EQ(prof.files, 1);
}

TEST_F(Data, NullRecordsInsideCompressedDataArePassedOver) {
  const std::string content = Text(30000);
  const std::string packed = Compressed(content);
  RootDirectory();
  stream_.Attr(Named(2, "f", OBJ_FILE, content.size()));
  // A null record follows every 500-byte slice, including the last, and the decompressor must skip
  // all of them without ending the object.
  for (size_t at = 0; at < packed.size(); at += 500) {
    stream_.Data(2, packed.substr(at, 500), DC_TYPE_KOMPA);
    stream_.Add(RecordBytes(DA_REC_NULL, 7, 48));
  }
  stream_.End(2);
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(ReadFile(Out("f")), content);
  EXPECT_EQ(CountOf(113), 0u);
}

TEST_F(Data, PlainDataInRecordsOfAnySizeAreWrittenWholeAndInOrder) {
  const std::string content = Text(400000);
  const std::string small = Text(3000, 5);
  RootDirectory();
  stream_.Attr(Named(2, "f", OBJ_FILE, content.size()));
  const size_t sizes[] = {1, 999, 40000, 20000, 70000, 4096, 65536, 30000, 12};
  for (size_t at = 0, i = 0; at < content.size(); ++i) {
    // The sizes cycle and are capped by what remains. The first cycle covers 230644 bytes, and in
    // the second the 65536 record is cut to the 34260 bytes left.
    const size_t size = std::min(sizes[i % std::size(sizes)], content.size() - at);
    stream_.Data(2, std::string_view(content).substr(at, size));
    at += size;
  }
  stream_.End(2);
  // A second object in 700-byte records follows, showing that the record loop continues after a
  // file written in odd-sized records.
  stream_.Object(Named(3, "g", OBJ_FILE, small.size()), small, 700);
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(ReadFile(Out("f")), content);
  EXPECT_EQ(ReadFile(Out("g")), small);
  EXPECT_EQ(CountOf(113), 0u);
}

// ---- Failures of one object ----------------------------------------------------------------

// Writes of data that begin with 'X' fail with EIO.
ssize_t FailingWrite(int fd, const void* buffer, size_t length) {
  // Only the first byte of each write is checked. Text output always starts with "line ", so only
  // buffers of the all-'X' data fail, and zero-length writes pass to write.
  if (length > 0 && static_cast<const char*>(buffer)[0] == 'X') {
    errno = EIO;
    return -1;
  }
  return write(fd, buffer, length);
}

TEST_F(Data, AWriteThatFailsInsideCompressedDataFailsThatObjectOnly) {
  const std::string bad(50000, 'X');
  const std::string good = Text(20000);
  const std::string packedBad = Compressed(bad);
  const std::string packedGood = Compressed(good);
  RootDirectory();
  stream_.Attr(Named(2, "bad", OBJ_FILE, bad.size()));
  // 16-byte records make the decompressor hand out output in many writes, so the failure can come
  // up mid-stream.
  for (size_t at = 0; at < packedBad.size(); at += 16)
    stream_.Data(2, packedBad.substr(at, 16), DC_TYPE_KOMPA);
  stream_.End(2);
  stream_.Attr(Named(3, "good", OBJ_FILE, good.size()));
  for (size_t at = 0; at < packedGood.size(); at += 1000)
    stream_.Data(3, packedGood.substr(at, 1000), DC_TYPE_KOMPA);
  stream_.End(3);
  stream_.StreamEnd();
  // Installed after the stream is built and before Restore, so every write of the restore goes
  // through it.
  daOs.write = FailingWrite;
  EXPECT_EQ(Restore(), 1);
  // The count is at least one rather than exactly one, since the compressed path may attempt more
  // than one write before the object is given up.
  EXPECT_GE(CountOf(120), 1u) << "the switch reports the failed write";
  EXPECT_EQ(CountOf(1251), 0u) << "a failed write is not a damaged stream";
  EXPECT_EQ(CountOf(113), 1u);
  EXPECT_EQ(ReadFile(Out("good")), good);
  EXPECT_EQ(prof.files, 1);
}

TEST_F(Data, AWriteThatFailsInPlainDataFailsThatObjectOnly) {
  const std::string bad(5000, 'X');
  const std::string good = Text(5000);
  RootDirectory();
  stream_.Object(Named(2, "bad", OBJ_FILE, bad.size()), bad, 1000);
  stream_.Object(Named(3, "good", OBJ_FILE, good.size()), good, 1000);
  stream_.StreamEnd();
  daOs.write = FailingWrite;
  EXPECT_EQ(Restore(), 1);
  // In plain data, the first failed write ends the object, so exactly one 120 is expected.
  EXPECT_EQ(CountOf(120), 1u);
  EXPECT_EQ(CountOf(113), 1u);
  EXPECT_EQ(ReadFile(Out("good")), good);
  EXPECT_FALSE(Exists(Out("bad"))) << "an incomplete file is left";
  EXPECT_EQ(prof.files, 1);
}

TEST_F(Data, CompressedDataBeyondTheObjectsSizeAreNotWritten) {
  const std::string content = Text(10000);
  RootDirectory();
  // The compressed stream holds 10000 bytes against a declared 4000. The object ends incomplete
  // (113) and no file is left, yet this is not reported as damaged data (1251).
  stream_.Attr(Named(2, "f", OBJ_FILE, 4000));  // the stream says 4000 bytes
  stream_.Data(2, Compressed(content), DC_TYPE_KOMPA);
  stream_.End(2);
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_FALSE(Exists(Out("f"))) << "an incomplete file is left";
  EXPECT_EQ(CountOf(113), 1u);
  EXPECT_EQ(CountOf(1251), 0u);
}

// ---- Symbolic links ----------------------------------------------------------------------

TEST_F(Data, ASymbolicLinkIsMadeOnlyFromATargetEndedAtItsDataLength) {
  struct Case {
    const char* name;
    std::string data;
    bool made;
  };
  // The declared size is 6, the length of "target". Only "exact" carries the 6 bytes plus a NUL.
  // The others lack the NUL, have it at byte 3, or carry nothing.
  const Case cases[] = {
      {"exact", std::string("target") + '\0', true},
      {"unended", "target", false},
      {"early", std::string("tar\0get", 7) + '\0', false},
      {"empty", "", false},
  };
  RootDirectory();
  uint32_t id = 2;
  for (const Case& c : cases) {
    stream_.Attr(Named(id, c.name, OBJ_SLNK, 6));
    stream_.Data(id, c.data);
    stream_.End(id);
    ++id;
  }
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exists(Out(c.name)), c.made);
    if (c.made) {
      // Zeroed because readlink does not add a terminator. The size limit of 63 keeps the last
      // byte zero for EXPECT_STREQ.
      char target[64] = {};
      EXPECT_EQ(readlink(Out(c.name).c_str(), target, sizeof target - 1), 6);
      EXPECT_STREQ(target, "target");
    }
  }
  // The three refused links each give one 81 at level 0, and no 113 is added for them.
  EXPECT_EQ(CountOf(81), 3u);
  for (const std::string& r : ReportsOf(84, 81)) EXPECT_EQ(LevelOf(r), 0);
  EXPECT_EQ(prof.slinks, 1);
  EXPECT_EQ(CountOf(113), 0u) << "a refused link is reported once";
}

// ---- Preview ---------------------------------------------------------------------------------

TEST_F(Data, PreviewOfAnEncodedBackupShowsTheDecoderOnceAndWritesNothing) {
  MakeSourceFiles();
  BackupSource(Style(1000, false, true));
  // In preview, nothing is written, so even the output root is not made. The decoder is still
  // reported once, at level 4, and the files are still counted.
  opt.preview = 1;
  EXPECT_EQ(Restore(), 1);
  EXPECT_FALSE(Exists(out_));
  ASSERT_EQ(CountOf(1200), 1u);
  EXPECT_EQ(LevelOf(ReportsOf(84, 1200)[0]), 4);
  EXPECT_EQ(prof.files, 4);
}

TEST_F(Data, PreviewCountsTheDataLengthsAsWritten) {
  RootDirectory();
  stream_.Attr(Named(2, "f", OBJ_FILE, 3000));
  // The object has 3000 bytes of data in three records and no end record. The sum of the kilobyte
  // and remainder counters must equal those 3000 bytes.
  stream_.DataChunks(2, Text(3000), 1000);
  // No end record: the object is not counted, so the written counter holds what the data
  // path counted.
  stream_.StreamEnd();
  opt.preview = 1;
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(prof.kbWritten * 1024 + prof.restWritten, 3000u);
}

// ---- Directory lists of -full ---------------------------------------------------------------

// The output directory holds "kept" and an old "extra"; the backup's list of the
// directory names "kept" only.
void FullRestoreOver(const std::string& src, const std::string& out, rda_stream::Stream* stream,
                     bool errorRecord) {
  WriteFile(out + "/kept", "old", 0644);
  WriteFile(out + "/extra", "not in the backup", 0644);
  // Before the backup time of 1500000000 set below.
  SetTimes(out + "/extra", 1000000000, 1000000000);
  stream->Start();
  Obj dir;
  dir.id = 1;
  dir.type = OBJ_DIR;
  dir.mode = S_IFDIR | 0755;
  dir.name = src;
  stream->Attr(dir);
  // The data record of directory 1 is its list of entries, each ended by a NUL, and it names only
  // "kept".
  stream->Add(DataBytes(1, std::string("kept") + '\0'));
  // An error record in place of the end record marks the directory's list as possibly partial.
  if (errorRecord) {
    stream->Err(1, src);
  } else {
    stream->End(1);
  }
  Obj kept;
  kept.id = 2;
  kept.size = 3;
  kept.name = src + "/kept";
  stream->Object(kept, "new");
  stream->StreamEnd();
  // With overwrite all, "kept" is replaced by the backup's "new" in both tests.
  opt.full = 1;
  opt.overwriteMode = RDA_OVERWRITE_ALL;
  opt.time = 1500000000;
}

TEST_F(Data, AFullRestoreRemovesOldObjectsTheDirectoryListLacks) {
  FullRestoreOver(src_, out_, &stream_, false);
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(ReadFile(Out("kept")), "new");
  EXPECT_FALSE(Exists(Out("extra")));
}

TEST_F(Data, AFullRestoreRemovesNothingAfterAnErrorRecordOfTheDirectory) {
  FullRestoreOver(src_, out_, &stream_, true);
  // "kept" is still restored, but "extra" survives, and one 121 is reported.
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(ReadFile(Out("kept")), "new");
  EXPECT_TRUE(Exists(Out("extra"))) << "the list may be partial";
  EXPECT_EQ(CountOf(121), 1u);
}

// ---- The decompressor's input on its own
// ---------------------------------------------------------

TEST_F(Data, ReadDataHandsOutTheObjectsDataAndStopsAtItsEnd) {
  // The active object: element 0 with objID 9.
  NewActElement();
  // Only the object with objID 9 is active, so its data, null and end records are the only ones
  // read.
  SysActArray[0].objID = 9;
  SysActArray[0].objType = OBJ_FILE;
  stream_.Data(9, "first-");
  stream_.Data(9, "second");
  stream_.Add(RecordBytes(DA_REC_NULL, 7, 40));
  stream_.Data(9, "");
  stream_.Data(9, "-third");
  stream_.End(9);
  curRec = stream_.Read();  // the record the data path starts with
  // Set up as the state for a new object before the first ReadData call.
  rdaReadState = RdaReadState{nullptr, 0, 0, 1};
  std::string got;
  char buffer[4];
  // Reading 4 bytes at a time, the 18 bytes come out as 4, 4, 4, 4, 2, and the next call returns
  // 0. The null record and the empty data record add nothing.
  for (int n; (n = ReadData(buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(got, "first-second-third");
  ASSERT_NE(curRec, nullptr);
  // ReadData stops at the end record without consuming it, so the record loop can handle it next.
  EXPECT_EQ(curRec->recType, static_cast<uint32_t>(DA_REC_OBJ_END)) << "left for the record loop";
  // A zero-length request returns 0, even after the end has been reached.
  EXPECT_EQ(ReadData(buffer, 0), 0);
  EXPECT_EQ(SysActNext, 0) << "the object is still active";
}

}  // namespace
