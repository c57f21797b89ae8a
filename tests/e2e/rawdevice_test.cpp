// End-to-end tests of raw device backup and restore on real Linux block devices: loop
// devices over image files in the test's temporary directory. The real rawsave backs a
// device up (into a stream file through its network child, or to the test media agent over
// local shared memory) and the real rawrestore writes it back onto another loop device
// (from the stream file, or served by the test media agent), both under the test session
// manager; and both staged programs once more from a terminal, as the README shows. The
// restored device must hold the backed-up bytes exactly, and nothing beyond them may change.
// Loop devices need root: without root or loop devices every test here is skipped.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agentrun.h"
#include "deathutil.h"
#include "fakema.h"
#include "fakesm.h"
#include "loopdev.h"
#include "streamdec.h"
#include "terminal.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using vexa_test::HasReport;
using vexa_test::Listed;

const std::string kSave = RAWSAVE_PROGRAM;
const std::string kRestore = RAWRESTORE_PROGRAM;
const std::string kStage = VEXA_STAGE_ROOT;
constexpr int kTimeout = 120;  // safety stop of one agent run (not a measurement)
constexpr int kDaId = 4713;

// A section size that is a whole number of 512-byte sectors but not of 4 KiB.
constexpr size_t kSectionSize = (3u << 20) + 3 * 512;
constexpr size_t kTargetSize = 4u << 20;
constexpr char kUntouched = '\xEE';  // what a target holds before the restore

// The first difference of two byte strings, for a failure message.
std::string FirstDifference(const std::string& want, const std::string& got) {
  if (want.size() != got.size())
    return "sizes " + std::to_string(want.size()) + " and " + std::to_string(got.size());
  for (size_t i = 0; i < want.size(); ++i)
    if (want[i] != got[i]) return "first difference at byte " + std::to_string(i);
  return "";
}

class RawDevice : public vexa_test::AgentRunTest<vexa_test::TempDir> {
 protected:
  void SetUp() override {
    const std::string missing = vexa_test::LoopDevicesMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    AgentRunTest::SetUp();
    if (HasFatalFailure()) return;
    stream_ = data_ / "stream.bin";
    data_bytes_ = vexa_test::RandomBytes(kSectionSize, 13);
  }

  void TearDown() override {
    if (IsSkipped()) return;
    AgentRunTest::TearDown();
  }

  // A loop device over a new image of `size` bytes that starts with `content` (the rest
  // is kUntouched), with logical blocks of `sector` bytes (0: 512).
  void Attach(vexa_test::LoopDevice* device, const std::string& name, const std::string& content,
              size_t size, uint32_t sector = 0, bool partitioned = false) {
    std::string image = content;
    image.resize(size, kUntouched);
    const std::string path = data_ / name;
    ASSERT_TRUE(vexa_test::WriteImage(path, image, size)) << path;
    std::string why;
    ASSERT_TRUE(device->Attach(path, sector, &why, partitioned)) << why;
  }

  // The source device with the section's data.
  void AttachSource(uint32_t sector = 0) {
    Attach(&source_, "source.img", data_bytes_, kSectionSize, sector);
  }

  // rawsave under the test session manager, stopped once its profile report of the backup
  // pass (81/104) has arrived.
  fakesm::Result Save(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}) const {
    fakesm::Options o;
    o.program = kSave;
    o.args = {"-msg_begin", "-profile", "-id", std::to_string(kDaId)};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {"KZ2_INSTALLROOT=" + root_.path(), "KZ2RAWSAVEEXITPAUSE=0"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.stderrPath = data_ / "save.stderr";
    o.timeoutSeconds = kTimeout;
    o.onMessage = vexa_test::StopAfterReport(81, 104);
    return fakesm::Run(o);
  }

  // rawrestore under the test session manager.
  fakesm::Result Restore(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}) const {
    fakesm::Options o;
    o.program = kRestore;
    o.args = {"-msg_begin", "-raw", "-id", std::to_string(kDaId)};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {"KZ2_INSTALLROOT=" + root_.path()};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.stderrPath = data_ / "restore.stderr";
    o.timeoutSeconds = kTimeout;
    return fakesm::Run(o);
  }

  // The section of the source device into the stream file, with `more` options.
  void SaveToFile(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"-section", source_.path(), "-output", stream_};
    args.insert(args.end(), more.begin(), more.end());
    const fakesm::Result r = Save(args);
    ExpectSuccess(r);
    ASSERT_TRUE(fs::exists(stream_));
  }

  // The section of the source device through the test media agent (local shared memory),
  // which stores the stream in the stream file; the media agent's result in *served.
  void SaveThroughMediaAgent(fakema::Result* served) {
    fakema::Options mo = vexa_test::MediaAgentOptions(fakema::Mode::kDirect, kTimeout);
    mo.keepBlocks = false;
    mo.storePath = stream_;
    const auto peer = vexa_test::StartMediaAgent(mo);
    ASSERT_TRUE(peer);
    const fakesm::Result r =
        Save({"-section", source_.path(), "-ma", "127.0.0.1", std::to_string(peer->port())},
             {"KZ2BDANET=0"});
    *served = peer->Wait();
    ExpectSuccess(r);
  }

  // A test media agent (local shared memory) that serves the stream file in four buffers.
  fakema::Options ServingTheStream() const {
    fakema::Options mo = vexa_test::MediaAgentOptions(fakema::Mode::kDirect, kTimeout);
    mo.serve = true;
    mo.servePath = stream_;
    mo.bufNum = 4;
    return mo;
  }

  // Restores the source's section from the stream file onto `target`.
  fakesm::Result RestoreFromFile(const vexa_test::LoopDevice& target) const {
    return Restore({"-input", stream_, "-section", source_.path(), "-as", target.path()});
  }

  static void ExpectSuccess(const fakesm::Result& r) {
    EXPECT_FALSE(r.timedOut) << r.Dump();
    EXPECT_TRUE(r.errors.empty()) << r.Dump();
    EXPECT_EQ(r.exitCode, 0) << r.Dump();
    EXPECT_EQ(r.finalNumber, fakesm::kMsgStop) << r.Dump();
    ASSERT_FALSE(r.statuses.empty()) << r.Dump();
    EXPECT_LE(r.statuses.back().maxLevel, 0) << r.Dump();
  }

  static void ExpectFailure(const fakesm::Result& r, int code) {
    EXPECT_FALSE(r.timedOut) << r.Dump();
    EXPECT_EQ(r.exitCode, code) << r.Dump();
    EXPECT_EQ(r.finalNumber, fakesm::kMsgAbort) << r.Dump();
    EXPECT_EQ(r.finalCode, code) << r.Dump();
  }

  // The target holds the section and, after it, what it held before.
  void ExpectRestored(const vexa_test::LoopDevice& target, size_t targetSize) const {
    const std::string got = target.Read(targetSize);
    ASSERT_EQ(got.size(), targetSize);
    EXPECT_TRUE(got.compare(0, kSectionSize, data_bytes_) == 0)
        << FirstDifference(data_bytes_, got.substr(0, kSectionSize));
    EXPECT_EQ(got.find_first_not_of(kUntouched, kSectionSize), std::string::npos)
        << "the restore wrote past the section";
  }

  // The stream holds the source device as one block-device object of the section's size,
  // ended cleanly, with every byte of it in data records.
  void ExpectStreamHoldsSection(const streamdec::Listing& l) const {
    SCOPED_TRACE(Listed(l));
    EXPECT_TRUE(l.Clean());
    ASSERT_EQ(l.objects.size(), 1u);
    const streamdec::Object& o = l.objects[0];
    EXPECT_EQ(o.name, source_.path());
    EXPECT_EQ(o.type, streamdec::kObjBlockDevice);
    EXPECT_EQ(o.size, kSectionSize);
    EXPECT_EQ(o.end, streamdec::ObjectEnd::kEnd);
    if (o.compressedRecords == 0) {
      EXPECT_EQ(o.dataBytes, kSectionSize);
    }
  }

  std::string stream_;
  std::string data_bytes_;
  vexa_test::LoopDevice source_;
};

// The contents of a loop device go into a stream file and back onto another, larger loop
// device byte for byte; the target's bytes past the section stay as they were.
TEST_F(RawDevice, RoundTripsALoopDeviceThroughAStreamFile) {
  AttachSource();
  vexa_test::LoopDevice target;
  Attach(&target, "target.img", "", kTargetSize);
  SaveToFile();
  ExpectStreamHoldsSection(streamdec::DecodeFile(stream_));

  const fakesm::Result r = RestoreFromFile(target);
  ExpectSuccess(r);
  EXPECT_FALSE(HasReport(r, 85, 148)) << r.Dump();
  ExpectRestored(target, kTargetSize);
}

// The same through the test media agent: the backup's blocks go to it over local shared
// memory, and it serves them to the restore the same way.
TEST_F(RawDevice, RoundTripsALoopDeviceThroughTheMediaAgent) {
  AttachSource();
  vexa_test::LoopDevice target;
  Attach(&target, "target.img", "", kTargetSize);
  {
    fakema::Result m;
    ASSERT_NO_FATAL_FAILURE(SaveThroughMediaAgent(&m));
    EXPECT_TRUE(m.Clean()) << m.Dump();
  }
  ExpectStreamHoldsSection(streamdec::DecodeFile(stream_));
  {
    const auto peer = vexa_test::StartMediaAgent(ServingTheStream());
    ASSERT_TRUE(peer);
    const fakesm::Result r = Restore({"-ma", "127.0.0.1", std::to_string(peer->port()), "-section",
                                      source_.path(), "-as", target.path()},
                                     {"KZ2RDANET=0"});
    peer->Stop();
    const fakema::Result m = peer->Wait();
    ExpectSuccess(r);
    EXPECT_TRUE(m.Clean()) << m.Dump();
    EXPECT_EQ(m.acksReceived, m.announced) << m.Dump();
  }
  ExpectRestored(target, kTargetSize);
}

// Compressed and encoded backups come back byte for byte as well.
TEST_F(RawDevice, RoundTripsCompressedAndEncodedBackups) {
  AttachSource();
  const std::vector<std::string> kinds[] = {{"-compress"}, {"-encode"}, {"-compress", "-encode"}};
  for (const std::vector<std::string>& kind : kinds) {
    std::string label;
    for (const std::string& word : kind) label += word + " ";
    SCOPED_TRACE(label);
    vexa_test::LoopDevice target;
    Attach(&target, "target.img", "", kTargetSize);
    fs::remove(stream_);
    SaveToFile(kind);
    const streamdec::Listing l = streamdec::DecodeFile(stream_);
    ExpectStreamHoldsSection(l);
    if (!l.objects.empty()) {
      const bool compressed = kind[0] == "-compress";
      const bool encoded = kind.back() == "-encode";
      EXPECT_EQ(l.objects[0].compressedRecords > 0, compressed) << Listed(l);
      EXPECT_EQ(l.objects[0].encodedRecords > 0, encoded) << Listed(l);
    }
    const fakesm::Result r = RestoreFromFile(target);
    ExpectSuccess(r);
    ExpectRestored(target, kTargetSize);
  }
}

// A target smaller than the section is refused (85/60) and left as it was; with no section
// restored the run fails.
TEST_F(RawDevice, RefusesATargetSmallerThanTheSection) {
  AttachSource();
  SaveToFile();
  vexa_test::LoopDevice small;
  const size_t smallSize = kSectionSize - 4096;
  Attach(&small, "small.img", "", smallSize);
  const fakesm::Result r = RestoreFromFile(small);
  ExpectFailure(r, 4);
  EXPECT_TRUE(HasReport(r, 85, 60)) << r.Dump();
  EXPECT_TRUE(HasReport(r, 85, 148)) << r.Dump();
  EXPECT_FALSE(HasReport(r, 81, 305)) << r.Dump();
  EXPECT_EQ(small.Read(smallSize), std::string(smallSize, kUntouched));
}

// A device with a mounted file system: the backup warns (81/304) and backs it up all the
// same; a restore onto it is refused (85/300) and writes nothing.
TEST_F(RawDevice, MountedDeviceIsBackedUpWithAWarningAndRefusedAsATarget) {
  AttachSource();
  vexa_test::LoopDevice mounted;
  Attach(&mounted, "mounted.img", "", 8u << 20);
  const std::string mountPoint = data_ / "mnt";
  fs::create_directories(mountPoint);
  vexa_test::PrivateMount mount;
  std::string why;
  if (!mount.Mount(mounted.path(), mountPoint, &why)) GTEST_SKIP() << why;
  // The file system never writes its first kilobyte; a restore would.
  const std::string before = mounted.Read(1024);

  const fakesm::Result saved = Save({"-section", mounted.path(), "-output", stream_});
  EXPECT_EQ(saved.exitCode, 0) << saved.Dump();
  EXPECT_TRUE(HasReport(saved, 81, 304)) << saved.Dump();
  const streamdec::Listing l = streamdec::DecodeFile(stream_);
  ASSERT_EQ(l.objects.size(), 1u) << Listed(l);
  EXPECT_EQ(l.objects[0].size, 8u << 20);
  EXPECT_EQ(l.objects[0].end, streamdec::ObjectEnd::kEnd);

  fs::remove(stream_);
  SaveToFile();
  const fakesm::Result r = RestoreFromFile(mounted);
  ExpectFailure(r, 4);
  EXPECT_TRUE(HasReport(r, 85, 300)) << r.Dump();
  EXPECT_TRUE(HasReport(r, 85, 148)) << r.Dump();
  EXPECT_EQ(FirstDifference(before, mounted.Read(1024)), "") << "the mounted device was written";
}

// A device with logical blocks of 4 KiB is read in whole blocks of it (every data record's
// room is a multiple of 4096 even with -blksize 1024), and a section whose size is no
// multiple of 4 KiB is written onto such a device with nothing past it changed.
TEST_F(RawDevice, ReadsAndWritesWholeLogicalBlocks) {
  vexa_test::LoopDevice wide;
  const std::string wideData = vexa_test::RandomBytes(2u << 20, 17);
  Attach(&wide, "wide.img", wideData, wideData.size(), 4096);
  const fakesm::Result saved =
      Save({"-section", wide.path(), "-output", stream_, "-blksize", "1024"});
  ExpectSuccess(saved);
  const streamdec::Listing l = streamdec::DecodeFile(stream_);
  ASSERT_EQ(l.objects.size(), 1u) << Listed(l);
  EXPECT_EQ(l.objects[0].dataBytes, wideData.size());
  for (const streamdec::Record& rec : l.objects[0].records) {
    if (rec.type != fakema::kRecObjData) continue;
    EXPECT_EQ((rec.size - 88) % 4096, 0u) << "record " << rec.seqNo << " of " << rec.size;
  }

  AttachSource();
  fs::remove(stream_);
  SaveToFile();
  vexa_test::LoopDevice target;
  Attach(&target, "target.img", "", kTargetSize, 4096);
  const fakesm::Result r = RestoreFromFile(target);
  ExpectSuccess(r);
  ExpectRestored(target, kTargetSize);
}

// Data that a device takes into memory but cannot write back (its image lies on a file
// system that is full) fail the restore instead of being reported restored. The small file
// system is mounted in a mount namespace of this test's own.
TEST_F(RawDevice, DataThatCannotReachTheDeviceFailTheRestore) {
  AttachSource();
  SaveToFile();
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of its own: " << strerror(errno);
  const std::string small = data_ / "small";
  fs::create_directories(small);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{small};
  vexa_test::LoopDevice target;
  const std::string image = small + "/target.img";
  const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, kTargetSize), 0);  // sparse: the file system holds 1 MiB of it
  close(fd);
  std::string why;
  ASSERT_TRUE(target.Attach(image, 0, &why)) << why;

  const fakesm::Result r = RestoreFromFile(target);
  ExpectFailure(r, 4);
  EXPECT_TRUE(HasReport(r, 84, 120)) << r.Dump();
  EXPECT_FALSE(HasReport(r, 85, 132)) << r.Dump();
}

// The staged programs started from a terminal, as the README shows them: the section into a
// stream file and back onto another device.
TEST_F(RawDevice, StagedProgramsRoundTripFromATerminal) {
  AttachSource();
  vexa_test::LoopDevice target;
  Attach(&target, "target.img", "", kTargetSize);
  const std::string lbin = kStage + "/opt/vexa/lbin/";
  const std::vector<std::string> env = {"KZ2_INSTALLROOT=" + root_.path()};
  const vexa_test::TerminalRun saved = vexa_test::RunOnTerminal(
      lbin + "rawsave", {"-section", source_.path(), "-output", stream_}, env);
  if (!saved.started) GTEST_SKIP() << "no pseudo-terminal here";
  ASSERT_FALSE(saved.timedOut) << saved.output;
  EXPECT_EQ(saved.exitCode, 0) << saved.output;
  const vexa_test::TerminalRun restored = vexa_test::RunOnTerminal(
      lbin + "rawrestore",
      {"-raw", "-input", stream_, "-section", source_.path(), "-as", target.path()}, env);
  ASSERT_FALSE(restored.timedOut) << restored.output;
  EXPECT_EQ(restored.exitCode, 0) << restored.output;
  EXPECT_NE(restored.output.find("completed at"), std::string::npos) << restored.output;
  ExpectRestored(target, kTargetSize);
}

// An -as that names no device, stands before its -section or names a second device for one
// section ends the restore before anything is written (80/1 naming the option, exit 4):
// neither the section's own device nor any device named with -as is touched.
TEST_F(RawDevice, AsThatCannotNameTheSectionsDeviceTouchesNoDevice) {
  AttachSource();
  SaveToFile();
  // The source now holds other bytes: a restore onto it would show.
  const std::string now(kSectionSize, kUntouched);
  ASSERT_EQ(pwrite(source_.fd(), now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
  ASSERT_EQ(fsync(source_.fd()), 0);
  vexa_test::LoopDevice first;
  vexa_test::LoopDevice second;
  Attach(&first, "first.img", "", kTargetSize);
  Attach(&second, "second.img", "", kTargetSize);
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"-as before -section", {"-as", first.path(), "-input", stream_, "-section", source_.path()}},
      {"-as without a device", {"-input", stream_, "-section", source_.path(), "-as"}},
      {"-as twice",
       {"-input", stream_, "-section", source_.path(), "-as", first.path(), "-as", second.path()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fakesm::Result r = Restore(c.args);
    ExpectFailure(r, 4);
    bool named = false;
    for (const fakesm::Report& report : r.reports)
      named = named || (report.Names(80, 1) && report.text.find("-as") != std::string::npos);
    EXPECT_TRUE(named) << r.Dump();
    EXPECT_EQ(source_.Read(kSectionSize), now) << "the section's own device was written";
    EXPECT_EQ(first.Read(kTargetSize), std::string(kTargetSize, kUntouched));
    EXPECT_EQ(second.Read(kTargetSize), std::string(kTargetSize, kUntouched));
  }
}

// The target is held exclusively from its checks to the end of its section: while the
// restore waits for more of the stream (the media agent holds it back), nobody else can
// open it exclusively (as mkfs and mount do); the restore then completes.
TEST_F(RawDevice, TargetIsHeldExclusivelyWhileItsSectionIsWritten) {
  AttachSource();
  vexa_test::LoopDevice target;
  Attach(&target, "target.img", "", kTargetSize);
  {
    fakema::Result m;
    ASSERT_NO_FATAL_FAILURE(SaveThroughMediaAgent(&m));
  }
  fakema::Options mo = ServingTheStream();
  mo.holdAfterBlocks = 40;  // blocks of 8 KiB: more than one assembled block of 64 KiB
  const auto peer = vexa_test::StartMediaAgent(mo);
  ASSERT_TRUE(peer);
  const std::string firstBlock = data_bytes_.substr(0, 65536);
  std::atomic<bool> written{false};
  std::atomic<int> exclusiveErrno{-1};  // -1: the exclusive open was not tried
  std::thread observer([&] {
    // Bounded: the restore has written its first block once the device shows it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeout);
    while (std::chrono::steady_clock::now() < until && target.Read(firstBlock.size()) != firstBlock)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    written = target.Read(firstBlock.size()) == firstBlock;
    if (written) {
      const int fd = open(target.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
      exclusiveErrno = fd < 0 ? errno : 0;
      if (fd >= 0) close(fd);
    }
    peer->Release();
  });
  const fakesm::Result r = Restore({"-ma", "127.0.0.1", std::to_string(peer->port()), "-section",
                                    source_.path(), "-as", target.path()},
                                   {"KZ2RDANET=0"});
  observer.join();
  peer->Stop();
  const fakema::Result m = peer->Wait();
  ASSERT_TRUE(written) << "the restore never wrote its first block\n" << r.Dump();
  EXPECT_EQ(exclusiveErrno, EBUSY) << "an exclusive open succeeded during the restore";
  ExpectSuccess(r);
  EXPECT_TRUE(m.Clean()) << m.Dump();
  ExpectRestored(target, kTargetSize);
}

// A device that shrinks while it is read compressed (a loop device whose image is cut and
// whose size is asked again, while the media agent has not yet taken the agent's first
// block): the section is reported incomplete (81/306) with an error record in the stream,
// and a run that backed up no section ends with 4.
TEST_F(RawDevice, CompressedDeviceThatShrinksWhileReadIsNotBackedUp) {
  constexpr size_t kFullSize = 8u << 20;
  constexpr size_t kShrunkSize = 4u << 20;  // far beyond what the agent can have read
  vexa_test::LoopDevice shrinking;
  const std::string image = data_ / "shrinking.img";
  Attach(&shrinking, "shrinking.img", vexa_test::RandomBytes(kFullSize, 21), kFullSize);
  std::atomic<int> shrinkErrno{-1};
  fakema::Options mo = vexa_test::MediaAgentOptions(fakema::Mode::kDirect, kTimeout);
  mo.bufSize = 65536;
  mo.bufNum = 4;
  // The first block is in (the size pass is over and the section is being read); the agent
  // waits for its acknowledgement once the ring is full.
  mo.onBlock = [&](uint64_t blocks) {
    if (blocks != 1) return;
    shrinkErrno = truncate(image.c_str(), kShrunkSize) == 0 &&
                          ioctl(shrinking.fd(), LOOP_SET_CAPACITY, 0) == 0
                      ? 0
                      : errno;
  };
  const auto peer = vexa_test::StartMediaAgent(mo);
  ASSERT_TRUE(peer);
  const fakesm::Result r = Save(
      {"-section", shrinking.path(), "-compress", "-ma", "127.0.0.1", std::to_string(peer->port())},
      {"KZ2BDANET=0"});
  const fakema::Result m = peer->Wait();
  ASSERT_EQ(shrinkErrno, 0) << strerror(shrinkErrno);
  ExpectFailure(r, 4);
  EXPECT_TRUE(HasReport(r, 81, 306)) << r.Dump();
  EXPECT_TRUE(HasReport(r, 81, 47)) << r.Dump();
  EXPECT_TRUE(m.Clean()) << m.Dump();
  streamdec::Decoder decoder;
  for (const std::string& block : m.blocks)
    decoder.Feed(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  const streamdec::Listing l = decoder.Finish();
  SCOPED_TRACE(Listed(l));
  ASSERT_EQ(l.objects.size(), 1u);
  EXPECT_EQ(l.objects[0].size, kFullSize);
  EXPECT_GT(l.objects[0].compressedRecords, 0u);
  EXPECT_EQ(l.objects[0].end, streamdec::ObjectEnd::kError);
}

// An -output that is a section's device, by its own name, through a symbolic link or as
// another device node of the same device, is refused before anything is written (80/1004,
// exit 4): the device keeps its data.
TEST_F(RawDevice, OutputThatIsTheSectionsDeviceIsRefused) {
  AttachSource();
  struct stat st;
  ASSERT_EQ(stat(source_.path().c_str(), &st), 0);
  const std::string link = data_ / "link";
  ASSERT_EQ(symlink(source_.path().c_str(), link.c_str()), 0);
  const std::string twin = data_ / "twin";
  ASSERT_EQ(mknod(twin.c_str(), S_IFBLK | 0600, st.st_rdev), 0) << strerror(errno);
  for (const std::string& output : {source_.path(), link, twin}) {
    SCOPED_TRACE(output);
    const fakesm::Result r = Save({"-section", source_.path(), "-output", output});
    ExpectFailure(r, 4);
    EXPECT_TRUE(HasReport(r, 80, 1004, "of a section and would overwrite it")) << r.Dump();
    EXPECT_FALSE(HasReport(r, 81, 104)) << "no backup pass\n" << r.Dump();
    EXPECT_EQ(FirstDifference(data_bytes_, source_.Read(kSectionSize)), "");
  }
}

// An -output that shares storage with a section without being its device is refused as
// well, before anything is written: the whole disk of a section that is its partition, a
// partition of a section that is the whole disk, and the image file a section's loop
// device reads (its own, or its disk's). The section keeps its data; a device apart from
// it is taken.
TEST_F(RawDevice, OutputSharingStorageWithASectionIsRefused) {
  constexpr size_t kDisk = 8u << 20;
  constexpr uint64_t kStart = 1u << 20;
  constexpr uint64_t kLength = 4u << 20;
  ASSERT_NO_FATAL_FAILURE(Attach(&source_, "disk.img", data_bytes_, kDisk, 0, true));
  std::string why;
  const std::string partition = source_.AddPartition(1, kStart, kLength, &why);
  if (partition.empty()) GTEST_SKIP() << why;
  const std::string image = data_ / "disk.img";
  const std::string diskBefore = source_.Read(kDisk);
  struct Case {
    std::string section;
    std::string output;
    const char* relation;
  };
  const Case cases[] = {
      {partition, source_.path(), "holds"},
      {source_.path(), partition, "lies on"},
      {source_.path(), image, "is the backing file of"},
      {partition, image, "is the backing file of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("-section " + c.section + " -output " + c.output);
    const fakesm::Result r = Save({"-section", c.section, "-output", c.output});
    ExpectFailure(r, 4);
    EXPECT_TRUE(HasReport(r, 80, 1004,
                          c.output + " " + c.relation + " the device " + c.section +
                              " of a section and would overwrite it"))
        << r.Dump();
    EXPECT_FALSE(HasReport(r, 81, 104)) << "no backup pass\n" << r.Dump();
    EXPECT_EQ(FirstDifference(diskBefore, source_.Read(kDisk)), "");
  }
  vexa_test::LoopDevice other;
  ASSERT_NO_FATAL_FAILURE(Attach(&other, "other.img", "", 2 * kDisk));
  const fakesm::Result r = Save({"-section", partition, "-output", other.path()});
  ExpectSuccess(r);
  EXPECT_EQ(FirstDifference(diskBefore, source_.Read(kDisk)), "");
}

// SIGTERM while a section is saved to, or restored from, a media agent that stopped taking or
// giving blocks ends the agent as an abort: the abort's code and final message, the signal
// and the section in progress reported, no process left.
TEST_F(RawDevice, TerminationSignalEndsASaveAndARestoreAsAnAbort) {
  AttachSource();
  vexa_test::LoopDevice target;
  Attach(&target, "target.img", "", kTargetSize);
  SaveToFile();
  const struct {
    const char* label;
    bool save;
  } runs[] = {{"rawsave", true}, {"rawrestore", false}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.label);
    fakema::Options mo = run.save ? vexa_test::MediaAgentOptions(fakema::Mode::kDirect, kTimeout)
                                  : ServingTheStream();
    // The save holds its device open in the size pass too: the signal waits for blocks.
    auto blocks = std::make_shared<std::atomic<uint64_t>>(0);
    if (run.save) {
      mo.keepBlocks = false;
      mo.withholdAcksAfter = 2;
      mo.onBlock = [blocks](uint64_t n) { blocks->store(n); };
    } else {
      mo.holdAfterBlocks = 8;
    }
    const auto peer = vexa_test::StartMediaAgent(mo);
    ASSERT_TRUE(peer);
    fakesm::Options o;
    o.program = run.save ? kSave : kRestore;
    o.args = run.save ? std::vector<std::string>{"-msg_begin", "-id", std::to_string(kDaId),
                                                 "-section", source_.path()}
                      : std::vector<std::string>{
                            "-msg_begin", "-raw",         "-id", std::to_string(kDaId),
                            "-section",   source_.path(), "-as", target.path()};
    for (const std::string& a :
         {std::string("-ma"), std::string("127.0.0.1"), std::to_string(peer->port())})
      o.args.push_back(a);
    o.env = {"KZ2_INSTALLROOT=" + root_.path(), "KZ2RAWSAVEEXITPAUSE=0", "KZ2BDANET=0",
             "KZ2RDANET=0"};
    o.stderrPath = data_ / "agent.stderr";
    o.timeoutSeconds = kTimeout;
    const std::string device = run.save ? source_.path() : target.path();
    bool sent = false;
    std::vector<pid_t> processes;
    o.onTick = [&](fakesm::Session&) {
      const std::vector<pid_t> agents = deathutil::ChildrenOf(getpid());
      if (sent || agents.size() != 1 || (run.save && blocks->load() < 3) ||
          !deathutil::HoldsOpen(agents[0], device))
        return;
      sent = true;
      processes = agents;
      kill(agents[0], SIGTERM);
    };
    const fakesm::Result r = fakesm::Run(o);
    peer->Stop();
    peer->Wait();
    ASSERT_TRUE(sent) << r.Dump();
    // A raw restore that restored no section ends with 4, whatever ended it.
    ExpectFailure(r, 4);
    EXPECT_NE(vexa_test::AllReports(r).find("Signal SIGTERM"), std::string::npos)
        << vexa_test::AllReports(r);
    if (run.save) {
      EXPECT_NE(vexa_test::AllReports(r).find(source_.path() + " was being backed up"),
                std::string::npos)
          << vexa_test::AllReports(r);
    } else {
      EXPECT_TRUE(HasReport(r, 85, 148, source_.path())) << vexa_test::AllReports(r);
    }
    for (const pid_t p : processes)
      EXPECT_TRUE(deathutil::WaitUntil([p]() { return kill(p, 0) != 0; })) << p;
  }
}

}  // namespace
