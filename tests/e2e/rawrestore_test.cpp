// End-to-end tests of the raw restore agent: the real rawrestore, started by the test
// session manager, reads a raw backup's stream that the test media agent serves directly
// (local shared memory) and writes the selected sections onto character devices; /dev/null
// is the device (it reads as empty, so only an empty section fits on it). The stream is
// written here from the block and record layout with this file's own code (big-endian
// words), not with the agents' format module. Every test gives the agent an installation
// root of its own and checks that no shared-memory segment is left behind.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agentrun.h"
#include "fakema.h"
#include "fakesm.h"
#include "loopdev.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using vexa_test::HasReport;

const std::string kRestore = RAWRESTORE_PROGRAM;
constexpr int kTimeout = 120;  // safety stop of one agent run (not a measurement)
constexpr int kDaId = 4712;
constexpr uint32_t kBlockSize = 8192;  // the test media agent's buffer size, offset 0

// ---- A raw stream, written word by word ----------------------------------------------------

class RawStreamWriter {
 public:
  // The start record of a raw backup of backup type `boType`.
  void Start(uint32_t boType) {
    const std::vector<std::string> texts = {"/dev/rdsk/c0t0d0s0", "", "RAWSAVE", ""};
    std::string body;
    Word(body, kDaId);  // 32: the agent's id
    Word(body, boType);
    for (int i = 0; i < 5; ++i) Word(body, 0);  // level, access, protection words
    Word(body, 1700000000);                     // 60: start time
    Word(body, 0);                              // 64: since time
    uint32_t offset = 116;
    for (const std::string& t : texts) {
      Half(body, static_cast<uint16_t>(t.size() + 1));
      Half(body, static_cast<uint16_t>(offset));
      offset += static_cast<uint32_t>(t.size() + 1);
    }
    body.append(32, '\0');  // 84: reserved
    for (const std::string& t : texts) body.append(t.c_str(), t.size() + 1);
    Record(0, 7, body);
  }
  // The attribute record of a backed-up character device.
  void Attr(uint32_t id, const std::string& name, uint64_t size) {
    std::string body;
    Word(body, id);
    Word(body, 5);  // character device
    Word(body, 0);
    Half(body, 0);  // uid
    Half(body, 0);  // gid
    Half(body, 020600);
    body.append(2, '\0');
    Word(body, 0);
    for (int i = 0; i < 3; ++i) Word(body, 1600000000);
    Word(body, static_cast<uint32_t>(size));
    Word(body, static_cast<uint32_t>(size));
    Half(body, static_cast<uint16_t>(name.size() + 1));
    Half(body, 148);
    Word(body, 0);  // rdev
    Half(body, 0);
    Half(body, 0);
    Word(body, static_cast<uint32_t>(size >> 32));
    Word(body, static_cast<uint32_t>(size >> 32));
    body.append(20 + 32, '\0');  // reserved, platform words
    body.append(name.c_str(), name.size() + 1);
    Record(1, 10, body);
  }
  void Data(uint32_t id, uint64_t position, const std::string& data) {
    DataWith(id, position, data, static_cast<uint16_t>(data.size() >> 16), 88);
  }
  // A data record whose length high word and data offset are as given (a damaged one when
  // they do not fit in it).
  void DataWith(uint32_t id, uint64_t position, const std::string& data, uint16_t lengthHigh,
                uint16_t dataOffset) {
    std::string body;
    Word(body, id);
    Word(body, static_cast<uint32_t>(position));
    Word(body, static_cast<uint32_t>(position >> 32));
    Half(body, static_cast<uint16_t>(data.size() & 0xFFFF));
    Half(body, dataOffset);
    Word(body, 0);  // not compressed
    Word(body, 0);  // not encoded
    Half(body, lengthHigh);
    Half(body, 0);
    body.append(28, '\0');
    body += data;
    Record(3, 7, body);
  }
  // The error record of an object the backup could not read whole.
  void Err(uint32_t id, const std::string& name) {
    std::string body;
    Word(body, id);
    Word(body, EIO);
    Half(body, static_cast<uint16_t>(name.size() + 1));
    Half(body, 64);
    body.append(20, '\0');
    body.append(name.c_str(), name.size() + 1);
    Record(4, 7, body);
  }
  void ObjEnd(uint32_t id) {
    std::string body;
    Word(body, id);
    Word(body, 0);
    body.append(24, '\0');
    Record(5, 7, body);
  }
  void End() {
    std::string body;
    Word(body, kDaId);
    Word(body, 1700000000);
    Word(body, 1700000100);
    Word(body, 0);
    Word(body, 0);
    body.append(28, '\0');
    Record(6, 10, body);
  }
  // A section object: attribute record, its data in records of 4000 bytes, the object end.
  void Section(uint32_t id, const std::string& name, const std::string& data) {
    Attr(id, name, data.size());
    for (size_t at = 0; at < data.size(); at += 4000) Data(id, at, data.substr(at, 4000));
    ObjEnd(id);
  }
  // The blocks, each kBlockSize bytes from its header.
  std::vector<std::string> Blocks() {
    Flush();
    return blocks_;
  }

 private:
  static void Word(std::string& out, uint32_t value) {
    const uint32_t net = htonl(value);
    out.append(reinterpret_cast<const char*>(&net), 4);
  }
  static void Half(std::string& out, uint16_t value) {
    const uint16_t net = htons(value);
    out.append(reinterpret_cast<const char*>(&net), 2);
  }
  void Record(uint32_t type, uint32_t subType, const std::string& body) {
    std::string rec;
    Word(rec, 0xAAAAAAAAu);
    Word(rec, type);
    Word(rec, subType);
    Word(rec, 1002);
    Word(rec, recSeq_++);
    Word(rec, static_cast<uint32_t>(32 + body.size()));
    rec.append(8, '\0');
    rec += body;
    const size_t aligned = (rec.size() + 7) / 8 * 8;
    if (64 + current_.size() + aligned > kBlockSize) Flush();
    current_ += rec;
    current_.append(aligned - rec.size(), '\0');
  }
  void Flush() {
    if (current_.empty()) return;
    std::string block;
    Word(block, 0xBBBBBBBBu);
    Word(block, 0x41424344u);
    Word(block, kDaId);
    Word(block, 0);
    Word(block, 1);
    Word(block, 1001);
    Word(block, blkSeq_++);
    Word(block, kBlockSize);
    Word(block, static_cast<uint32_t>(64 + current_.size()));
    Word(block, 0);
    Word(block, 0);
    block.append(20, '\0');
    block += current_;
    block.resize(kBlockSize, '\0');
    blocks_.push_back(block);
    current_.clear();
  }

  std::string current_;
  std::vector<std::string> blocks_;
  uint32_t recSeq_ = 0;
  uint32_t blkSeq_ = 0;
};

// ---- Shared memory -----------------------------------------------------------------------

// ---- The fixture -----------------------------------------------------------------------------

class Rawrestore : public vexa_test::AgentRunTest<vexa_test::TempDir> {
 protected:
  // Serves `blocks` with the test media agent and runs rawrestore with `args` under the test
  // session manager; the media agent's result goes to *served.
  fakesm::Result Run(const std::vector<std::string>& blocks, const std::vector<std::string>& args,
                     fakema::Result* served, bool damaged = false) {
    fakema::Options mo = vexa_test::MediaAgentOptions(fakema::Mode::kDirect, kTimeout);
    mo.serve = true;
    mo.checkServed = !damaged;
    mo.serveBlocks = blocks;
    mo.bufSize = static_cast<int32_t>(kBlockSize);
    mo.bufNum = 4;
    const auto peer = vexa_test::StartMediaAgent(mo);
    if (!peer) return {};
    fakesm::Options o;
    o.program = kRestore;
    o.args = {"-msg_begin",         "-ma", "127.0.0.1", std::to_string(peer->port()), "-id",
              std::to_string(kDaId)};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {"KZ2_INSTALLROOT=" + root_.path(), "KZ2RDANET=0"};
    o.stderrPath = root_ / "restore.stderr";
    o.timeoutSeconds = kTimeout;
    const fakesm::Result r = fakesm::Run(o);
    peer->Stop();
    *served = peer->Wait();
    return r;
  }
};

// An empty section goes onto /dev/null (a readable character device of size 0); a section
// with data does not fit there and is refused; the run ends well with one section restored.
TEST_F(Rawrestore, RestoresAnEmptySectionOntoACharacterDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "the raw restore runs as root only";
  RawStreamWriter w;
  w.Start(1);
  w.Section(1, "/dev/rdsk/c0t0d0s0", "");
  w.Section(2, "/dev/rdsk/c0t0d0s1", std::string(10000, 'r'));
  w.End();
  fakema::Result m;
  const fakesm::Result r =
      Run(w.Blocks(),
          {"-raw", "-type", "5", "-section", "/dev/rdsk/c0t0d0s0", "-as", "/dev/null", "-section",
           "/dev/rdsk/c0t0d0s1", "-as", "/dev/null", "-profile"},
          &m);
  EXPECT_FALSE(r.timedOut) << r.Dump();
  EXPECT_TRUE(r.errors.empty()) << r.Dump();
  EXPECT_EQ(r.exitCode, 0) << r.Dump();
  EXPECT_EQ(r.finalNumber, fakesm::kMsgStop) << r.Dump();
  EXPECT_EQ(r.helloProgram, "RAWRESTORE");
  EXPECT_TRUE(HasReport(r, 85, 131)) << r.Dump();
  EXPECT_TRUE(HasReport(r, 85, 60)) << r.Dump();
  EXPECT_TRUE(HasReport(r, 85, 148)) << r.Dump();
  EXPECT_TRUE(HasReport(r, 84, 137)) << r.Dump();
  EXPECT_TRUE(HasReport(r, 85, 132)) << r.Dump();
  EXPECT_FALSE(HasReport(r, 85, 20)) << r.Dump();
  EXPECT_FALSE(HasReport(r, 85, 300)) << r.Dump();
  EXPECT_FALSE(HasReport(r, 85, 302)) << r.Dump();
  EXPECT_TRUE(m.Clean()) << m.Dump();
  EXPECT_TRUE(m.openSeen) << m.Dump();
  EXPECT_TRUE(m.stopSeen) << m.Dump();
}

TEST_F(Rawrestore, MissingDeviceFailsItsSectionAndTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "the raw restore runs as root only";
  RawStreamWriter w;
  w.Start(1);
  w.Section(1, "/dev/rdsk/c0t0d0s0", "");
  w.End();
  fakema::Result m;
  const fakesm::Result r =
      Run(w.Blocks(), {"-raw", "-section", "/dev/rdsk/c0t0d0s0", "-as", (root_ / "no-such-device")},
          &m);
  EXPECT_FALSE(r.timedOut) << r.Dump();
  EXPECT_EQ(r.exitCode, 4) << r.Dump();
  EXPECT_EQ(r.finalNumber, fakesm::kMsgAbort) << r.Dump();
  EXPECT_EQ(r.finalCode, 4) << r.Dump();
  EXPECT_TRUE(HasReport(r, 85, 20)) << r.Dump();
  EXPECT_TRUE(HasReport(r, 85, 148)) << r.Dump();
  EXPECT_TRUE(HasReport(r, 84, 140)) << r.Dump();
  EXPECT_TRUE(HasReport(r, 85, 133)) << r.Dump();
}

TEST_F(Rawrestore, VerifyReadsTheWholeStream) {
  if (geteuid() != 0) GTEST_SKIP() << "the raw restore runs as root only";
  RawStreamWriter w;
  w.Start(1);
  w.Section(1, "/dev/rdsk/c0t0d0s0", std::string(30000, 'v'));
  w.End();
  fakema::Result m;
  const fakesm::Result r = Run(w.Blocks(), {"-raw", "-verify"}, &m);
  EXPECT_EQ(r.exitCode, 0) << r.Dump();
  EXPECT_EQ(r.finalNumber, fakesm::kMsgStop) << r.Dump();
  ASSERT_FALSE(r.statuses.empty()) << r.Dump();
  EXPECT_EQ(r.statuses.back().kbWritten, (30000 + 1023) / 1024) << r.Dump();
  EXPECT_EQ(m.acksReceived, m.announced) << m.Dump();
}

// Runs that end with exit 4 before anything is restored, with the reports that say why.
struct Refusal {
  const char* name;
  enum class Runs { kAlways, kAsRoot, kNotAsRoot } runs;
  uint32_t backupType;  // of the stream's start record
  bool section;         // the stream holds an empty section of /dev/rdsk/c0t0d0s0
  std::vector<std::string> args;
  std::vector<std::pair<int, int>> reports;  // set and number
  bool abortCode;                            // the abort message carries the 4 as well
};

const Refusal kRefusals[] = {
    {"BackupOfAnotherKind",
     Refusal::Runs::kAsRoot,
     2,
     true,
     {"-raw", "-section", "/dev/rdsk/c0t0d0s0", "-as", "/dev/null"},
     {{85, 109}},
     true},
    {"NonRootUser",
     Refusal::Runs::kNotAsRoot,
     1,
     true,
     {"-raw", "-section", "/dev/rdsk/c0t0d0s0", "-as", "/dev/null"},
     {{85, 23}, {85, 148}},
     false},
    {"NoSectionGiven", Refusal::Runs::kAlways, 1, false, {"-raw"}, {{85, 39}}, false},
    {"SingleFileRestore",
     Refusal::Runs::kAlways,
     1,
     false,
     {"-sfr_raw", "-section", "/dev/x"},
     {{85, 122}},
     false},
};

class RawrestoreRefusal : public Rawrestore, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RawrestoreRefusal, EndsWithExit4) {
  const Refusal& c = GetParam();
  if (c.runs == Refusal::Runs::kAsRoot && geteuid() != 0)
    GTEST_SKIP() << "the raw restore runs as root only";
  if (c.runs == Refusal::Runs::kNotAsRoot && geteuid() == 0) GTEST_SKIP() << "not testable as root";
  RawStreamWriter w;
  w.Start(c.backupType);
  if (c.section) w.Section(1, "/dev/rdsk/c0t0d0s0", "");
  w.End();
  fakema::Result m;
  const fakesm::Result r = Run(w.Blocks(), c.args, &m);
  EXPECT_EQ(r.exitCode, 4) << r.Dump();
  for (const auto& [set, number] : c.reports)
    EXPECT_TRUE(HasReport(r, set, number)) << set << "/" << number << "\n" << r.Dump();
  if (c.abortCode) {
    EXPECT_EQ(r.finalCode, 4) << r.Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, RawrestoreRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return std::string(info.param.name);
                         });

// A section that the stream does not hold whole (the backup's error record after part of
// its data, a damaged data record, an object end before its size) is reported with the
// bytes missing (84/113) and is not counted as restored: with no section restored the run
// ends with 4; another section restored whole keeps the run's success.
TEST_F(Rawrestore, SectionNotHeldWholeByTheStreamIsReportedAndNotCounted) {
  const std::string missing = vexa_test::LoopDevicesMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  constexpr size_t kSize = 20000;
  constexpr size_t kDeviceSize = 1u << 20;
  const std::string data = vexa_test::RandomBytes(kSize, 5);
  const std::string sect = "/dev/rdsk/c0t0d0s3";
  const std::string whole = "/dev/rdsk/c0t0d0s4";
  enum class Fault { kErrorRecord, kDamagedRecord, kShortfall };
  const struct {
    const char* name;
    Fault fault;
    bool withWhole;  // a second section, restored whole
  } cases[] = {
      {"error record", Fault::kErrorRecord, false},
      {"damaged data record", Fault::kDamagedRecord, false},
      {"object end before its size", Fault::kShortfall, false},
      {"error record beside a whole section", Fault::kErrorRecord, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_test::TempDir dir;
    vexa_test::LoopDevice target;
    vexa_test::LoopDevice other;
    std::string why;
    ASSERT_TRUE(
        vexa_test::WriteImage(dir / "t.img", std::string(kDeviceSize, '\xEE'), kDeviceSize));
    ASSERT_TRUE(
        vexa_test::WriteImage(dir / "o.img", std::string(kDeviceSize, '\xEE'), kDeviceSize));
    ASSERT_TRUE(target.Attach(dir / "t.img", 0, &why)) << why;
    ASSERT_TRUE(other.Attach(dir / "o.img", 0, &why)) << why;

    RawStreamWriter w;
    w.Start(1);
    w.Attr(1, sect, kSize);
    w.Data(1, 0, data.substr(0, 4000));
    w.Data(1, 4000, data.substr(4000, 4000));
    switch (c.fault) {
      case Fault::kErrorRecord:
        w.Err(1, sect);
        break;
      case Fault::kDamagedRecord:
        w.DataWith(1, 8000, data.substr(8000, 4000), 0x7fff, 0xfff0);
        for (size_t at = 12000; at < kSize; at += 4000) w.Data(1, at, data.substr(at, 4000));
        w.ObjEnd(1);
        break;
      case Fault::kShortfall:
        w.ObjEnd(1);
        break;
    }
    if (c.withWhole) w.Section(2, whole, data);
    w.End();
    std::vector<std::string> args = {"-raw", "-section", sect, "-as", target.path()};
    if (c.withWhole) args.insert(args.end(), {"-section", whole, "-as", other.path()});
    fakema::Result m;
    const fakesm::Result r = Run(w.Blocks(), args, &m, true);
    EXPECT_FALSE(r.timedOut) << r.Dump();
    const int code = c.withWhole ? 0 : 4;
    EXPECT_EQ(r.exitCode, code) << r.Dump();
    EXPECT_EQ(r.finalNumber, code == 0 ? fakesm::kMsgStop : fakesm::kMsgAbort) << r.Dump();
    int bytesMissing = 0;
    for (const fakesm::Report& report : r.reports) {
      if (!report.Names(84, 113)) continue;
      ++bytesMissing;
      EXPECT_NE(report.text.find("bytes are missing"), std::string::npos) << report.text;
      EXPECT_NE(report.text.find("12000"), std::string::npos) << report.text;
      EXPECT_NE(report.text.find(target.path()), std::string::npos) << report.text;
    }
    EXPECT_EQ(bytesMissing, 1) << r.Dump();
    int notRestored = 0;
    for (const fakesm::Report& report : r.reports) {
      if (!report.Names(85, 148)) continue;
      ++notRestored;
      EXPECT_NE(report.text.find(sect), std::string::npos) << report.text;
    }
    EXPECT_EQ(notRestored, 1) << r.Dump();
    EXPECT_EQ(HasReport(r, 84, 140), !c.withWhole) << r.Dump();
    EXPECT_EQ(target.Read(8000), data.substr(0, 8000)) << "what the stream held is written";
    if (c.withWhole) {
      EXPECT_EQ(other.Read(kSize), data);
    }
  }
}

}  // namespace
