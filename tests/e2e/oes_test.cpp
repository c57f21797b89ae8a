// End-to-end tests of the OES path: the real volbackup, volrestore and dirbrowse, started by
// the test session manager, load the staged OES plug-ins from their installation tree and
// work on a simulated OES volume (the simulated SMS target service over a directory tree,
// KZ2SMSROOT). The volume is named OES by the setting KZ2NWVOLUMES; a restore finds the OES
// data in the stream. Streams are read back with the independent stream decoder and the
// data-set streams inside them with this file's own reading of the simulated service's
// fields; restored trees are compared with the backed-up ones on disk; the order in which an
// agent calls its plug-in is read from the agent's trace. Every test gives the agents an
// installation root of its own and checks that no shared-memory segment is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agentrun.h"
#include "cmn/cmndirs.h"
#include "deathutil.h"
#include "fakema.h"
#include "fakesm.h"
#include "netware/nwlogin.h"
#include "streamdec.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using vexa_test::ExpectFailure;
using vexa_test::ExpectSuccess;
using vexa_test::HasReport;

const std::string kBackup = VOLBACKUP_PROGRAM;
const std::string kRestore = VOLRESTORE_PROGRAM;
const std::string kBrowse = DIRBROWSE_PROGRAM;
const std::string kStage = VEXA_STAGE_ROOT;
constexpr int kTimeout = 120;  // safety stop of one agent run (not a measurement)
constexpr time_t kOld = 1500000000;
constexpr uint32_t kSubOes = 34;
constexpr size_t kDataOffset = 88;

// Fields of the simulated service's data-set streams: {u32 id, u32 size} little-endian.
constexpr uint32_t kFidName = 0x8005;
constexpr uint32_t kFidObject = 0x8002;
constexpr uint32_t kFidData = 0x8003;

// ---- Reading streams ------------------------------------------------------------------------

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[at + size_t(i)]);
  return v;
}

// One data set's stream, read field by field.
struct DataSet {
  std::string name;
  uint32_t kind = 99;
  uint32_t mode = 0;
  std::string data;
  bool whole = true;  // every field lay within the stream
};

DataSet ReadDataSet(const std::string& stream) {
  DataSet d;
  size_t at = 0;
  while (at + 8 <= stream.size()) {
    const uint32_t fid = Le32(stream, at);
    const uint32_t size = Le32(stream, at + 4);
    if (stream.size() - at - 8 < size) {
      d.whole = false;
      break;
    }
    const std::string body = stream.substr(at + 8, size);
    if (fid == kFidName) d.name = body;
    if (fid == kFidObject && size == 16) {
      d.kind = Le32(body, 0);
      d.mode = Le32(body, 4);
    }
    if (fid == kFidData) d.data += body;
    at += 8 + size;
  }
  if (at != stream.size()) d.whole = false;
  return d;
}

// A stream with its blocks, decoded.
struct Stream {
  std::vector<std::string> blocks;
  streamdec::Listing listing;

  const streamdec::Object* Find(const std::string& name) const {
    for (const streamdec::Object& o : listing.objects)
      if (o.name == name) return &o;
    return nullptr;
  }
  // The data-set stream an object's sub type 34 records carry, in stream order.
  std::string OesData(const streamdec::Object& o) const {
    std::string out;
    for (const streamdec::Record& r : o.records) {
      if (r.type != fakema::kRecObjSys || r.subType != kSubOes) continue;
      const std::string& block = blocks.at(size_t(r.block));
      out += block.substr(r.offset + kDataOffset, r.size - kDataOffset);
    }
    return out;
  }
  std::string Dump() const {
    std::string out = streamdec::FormatListing(listing, true);
    for (const std::string& e : listing.errors) out += "error: " + e + "\n";
    return out;
  }
};

Stream FromFile(const std::string& path) {
  Stream s;
  s.listing = streamdec::DecodeFile(path);
  const std::string bytes = vexa_test::ReadFile(path);
  const size_t size = s.listing.blockSize;
  for (size_t at = 0; size > 0 && at + size <= bytes.size(); at += size)
    s.blocks.push_back(bytes.substr(at, size));
  return s;
}

Stream FromBlocks(const std::vector<std::string>& blocks) {
  Stream s;
  s.blocks = blocks;
  streamdec::Decoder decoder;
  for (const std::string& b : blocks)
    decoder.Feed(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  s.listing = decoder.Finish();
  return s;
}

// ---- Trees on disk ------------------------------------------------------------------------------

struct Node {
  struct stat st = {};
  std::string content;
};

std::map<std::string, Node> Scan(const std::string& top) {
  std::map<std::string, Node> nodes;
  std::vector<std::string> paths = {top};
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(top, ec)) paths.push_back(e.path());
  for (const std::string& path : paths) {
    Node n;
    if (lstat(path.c_str(), &n.st) != 0) continue;
    if (S_ISREG(n.st.st_mode)) n.content = vexa_test::ReadFile(path);
    nodes[path.substr(top.size())] = n;
  }
  return nodes;
}

// What differs between two trees (type, mode bits, contents, file times); "" when nothing.
std::string CompareTrees(const std::string& a, const std::string& b) {
  std::string diff;
  const auto x = Scan(a), y = Scan(b);
  for (const auto& [rel, n] : x) {
    const auto it = y.find(rel);
    if (it == y.end()) {
      diff += "missing: " + rel + "\n";
      continue;
    }
    const Node& m = it->second;
    if ((n.st.st_mode & S_IFMT) != (m.st.st_mode & S_IFMT)) diff += rel + ": type\n";
    if ((n.st.st_mode & 07777) != (m.st.st_mode & 07777)) diff += rel + ": mode\n";
    if (n.content != m.content) diff += rel + ": content\n";
    if (S_ISREG(n.st.st_mode) && n.st.st_mtime != m.st.st_mtime) diff += rel + ": mtime\n";
  }
  for (const auto& [rel, n] : y)
    if (!x.count(rel)) diff += "extra: " + rel + "\n";
  return diff;
}

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t v = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    v = v * 1103515245u + 12345u;
    s[i] = char(v >> 16);
  }
  return s;
}

void SetTime(const std::string& path, time_t when) {
  const struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

// ---- The fixture ------------------------------------------------------------------------------

class Oes : public vexa_test::AgentRunTest<vexa_test::TempDir> {
 protected:
  void SetUp() override {
    AgentRunTest::SetUp();
    if (HasFatalFailure()) return;
    // The agents' installation tree also has the build's plug-in directory and the
    // credentials the SMS library logs in with (as qwlogin stores them).
    ASSERT_EQ(chmod((root_ / "etc/opt/vexa/client").c_str(), 0755), 0);
    fs::create_directory_symlink(kStage + "/opt/vexa/lib/nw", root_ / "opt/vexa/lib/nw");
    ASSERT_EQ(mkdir((root_ / "root").c_str(), 0700), 0);
    StoreCredentials();

    source_ = data_ / "source";  // the simulated service's tree that is backed up
    target_ = data_ / "target";  // the one restored into
    fs::create_directories(source_ + "/vol");
    fs::create_directories(target_);
    fs::create_directories(traces_);
  }

  void StoreCredentials() {
    vexa_test::EnvGuard root("KZ2_INSTALLROOT", root_.path().c_str());
    CmnResetDirs();
    NwLoginUserInfo record = {};
    memcpy(record.userName, "admin", 5);
    memcpy(record.password, "secret", 6);
    NwLoginSetPasswordLength(&record, 6);
    EXPECT_EQ(NwLoginStoreUserInfoToSys(&record), 1);
    CmnResetDirs();
  }

  // The volume /vol: directories, files of several sizes (one of them larger than two
  // 1 MiB records), modes and times the restore must bring back.
  void MakeVolume() {
    const std::string vol = source_ + "/vol";
    vexa_test::WriteFile(vol + "/a.txt", "hello\n", 0640);
    vexa_test::WriteFile(vol + "/big.bin", Pattern(2621440 + 4321, 1), 0600);
    vexa_test::WriteFile(vol + "/empty", "", 0444);
    vexa_test::WriteFile(vol + "/sub/b", "bee\n", 0664);
    vexa_test::WriteFile(vol + "/sub/deeper/c", Pattern(9000, 2), 0644);
    ASSERT_EQ(chmod((vol + "/sub").c_str(), 0750), 0);
    for (const char* file : {"/a.txt", "/big.bin", "/empty", "/sub/b", "/sub/deeper/c"})
      SetTime(vol + file, kOld);
  }

  std::vector<std::string> Env(const std::string& smsRoot, bool namedOes = true) const {
    std::vector<std::string> env = {"KZ2_INSTALLROOT=" + root_.path(), "KZ2SMSROOT=" + smsRoot,
                                    "KZ2RDAEXITPAUSE=0", "KZ2NWOPENPAUSE=0",
                                    "KZ2DBGDIR=" + traces_};
    if (namedOes) env.push_back("KZ2NWVOLUMES=/vol");
    return env;
  }

  // volbackup of /vol under the test session manager, stopped once its profile report came.
  fakesm::Result Backup(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-msg_begin", "-volume", "/vol", "-profile", "-id", "4711"};
    all.insert(all.end(), args.begin(), args.end());
    return RunBackup(kBackup, all, Env(source_));
  }

  // `program` (volbackup, or a command that runs it) with `args` and `env`, stopped once
  // its profile report came (-profile among the arguments).
  fakesm::Result RunBackup(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) const {
    fakesm::Options o;
    o.program = program;
    o.args = args;
    o.env = env;
    o.stderrPath = data_ / "backup.stderr";
    o.timeoutSeconds = kTimeout;
    o.onMessage = vexa_test::StopAfterReport(81, 104);
    return fakesm::Run(o);
  }

  fakesm::Result Restore(const std::vector<std::string>& args, bool namedOes = false) const {
    fakesm::Options o;
    o.program = kRestore;
    o.args = {"-msg_begin"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = Env(target_, namedOes);
    o.stderrPath = data_ / "restore.stderr";
    o.timeoutSeconds = kTimeout;
    return fakesm::Run(o);
  }

  // dirbrowse on /vol; each request after the answer to the one before, then a close.
  fakesm::Result Browse(const std::vector<std::string>& requests,
                        const std::vector<std::string>& args = {}) const {
    fakesm::Options o;
    o.program = kBrowse;
    o.args = {"-name", "browse", "-browse", "/vol"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = Env(source_);
    o.stderrPath = data_ / "browse.stderr";
    o.identify = false;
    o.timeoutSeconds = kTimeout;
    auto next = std::make_shared<size_t>(0);
    o.onMessage = [next, requests](fakesm::Session& s, const fakesm::Message& m) {
      if (m.number != 10 && m.number != 5) return;  // ready, end of a listing
      if (*next < requests.size())
        s.Send(1812, {requests[(*next)++]});
      else
        s.Break();
    };
    return fakesm::Run(o);
  }

  // The backup written to a file, read back.
  Stream BackupToFile() {
    const std::string out = data_ / "stream.bin";
    const fakesm::Result r = Backup({"-output", out});
    ExpectSuccess(r);
    return FromFile(out);
  }

  // What the stream of a backup of MakeVolume() must hold.
  void CheckStream(const Stream& s) const {
    SCOPED_TRACE(s.Dump());
    EXPECT_TRUE(s.listing.Clean());
    const std::set<std::string> names = {
        "/vol",     "/vol/a.txt", "/vol/big.bin",    "/vol/empty",
        "/vol/sub", "/vol/sub/b", "/vol/sub/deeper", "/vol/sub/deeper/c"};
    std::set<std::string> seen;
    for (const streamdec::Object& o : s.listing.objects) seen.insert(o.name);
    EXPECT_EQ(seen, names);
    EXPECT_EQ(s.listing.totals.objects, names.size());
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const streamdec::Object* o = s.Find(name);
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->end, streamdec::ObjectEnd::kEnd);
      EXPECT_EQ(o->dataRecords, 0u) << "OES data travel in system records only";
      uint64_t oesRecords = 0;
      for (const streamdec::Record& r : o->records) {
        if (r.type != fakema::kRecObjSys) continue;
        EXPECT_EQ(r.subType, kSubOes);
        ++oesRecords;
      }
      EXPECT_GT(oesRecords, 0u);
      // The data set's own stream, whole and unchanged.
      const DataSet d = ReadDataSet(s.OesData(*o));
      EXPECT_TRUE(d.whole);
      EXPECT_EQ(d.name, name);
      struct stat st {};
      const std::string real = source_ + name;
      ASSERT_EQ(lstat(real.c_str(), &st), 0);
      EXPECT_EQ(d.kind, S_ISDIR(st.st_mode) ? 1u : 0u);
      EXPECT_EQ(d.mode, st.st_mode & 07777);
      EXPECT_EQ(d.data, S_ISREG(st.st_mode) ? vexa_test::ReadFile(real) : "");
    }
    // The big file: several records, each of at most 1 MiB of data, in sequence.
    const streamdec::Object* big = s.Find("/vol/big.bin");
    ASSERT_NE(big, nullptr);
    EXPECT_GE(big->sysRecords, 3u);
    uint32_t seqNo = 0;
    for (const streamdec::Record& r : big->records) {
      if (r.type != fakema::kRecObjSys) continue;
      EXPECT_LE(r.size, kDataOffset + 1048576);
      if (seqNo != 0) {
        EXPECT_EQ(r.seqNo, seqNo + 1);
      }
      seqNo = r.seqNo;
    }
  }

  // The host's calls of its plug-in, in order, from the trace of the last run of `program`
  // (VOLBACKUP, VOLRESTORE, DIRBROWSE) with kTraced: "<entry point> = <result>", the
  // agent's own "SysInit" and "exit" where its exit function starts. The traces go.
  std::vector<std::string> PluginCalls(const std::string& program) const {
    std::vector<std::string> calls;
    const std::string exitMarker = program == "VOLBACKUP"    ? "VolbackupExit: code="
                                   : program == "VOLRESTORE" ? "RdaExit: code="
                                                             : "FsBrExit err ";
    for (const fs::directory_entry& e : fs::directory_iterator(traces_)) {
      if (e.path().filename().string().find("_" + program + "_") == std::string::npos) continue;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);) {
        const size_t call = line.find(kCallTrace);
        if (call != std::string::npos)
          calls.push_back(line.substr(call + strlen(kCallTrace)));
        else if (line.find("SysInit {") != std::string::npos)
          calls.push_back("SysInit");
        else if (line.find(exitMarker) != std::string::npos)
          calls.push_back("exit");
      }
    }
    fs::remove_all(traces_);
    fs::create_directories(traces_);
    return calls;
  }

  static constexpr char kCallTrace[] = "OES plug-in call: ";
  // Arguments that make an agent trace its calls of the plug-in.
  const std::vector<std::string> kTraced = {"-debug", "1-10", "oes"};

  std::string source_;
  std::string target_;
  const std::string traces_ = data_ / "traces";  // the agents' trace files (KZ2DBGDIR)
};

// ---- Backup ---------------------------------------------------------------------------------

TEST_F(Oes, BacksUpASimulatedVolumeToAFileAndThroughTheMediaAgent) {
  MakeVolume();
  const Stream file = BackupToFile();
  CheckStream(file);

  fakema::Options mo = vexa_test::MediaAgentOptions(fakema::Mode::kDirect, kTimeout);
  mo.bufSize = 2 * 1048576 + 4096;
  const auto peer = vexa_test::StartMediaAgent(mo);
  ASSERT_TRUE(peer);
  const fakesm::Result r = Backup({"-ma", "127.0.0.1", std::to_string(peer->port())});
  const fakema::Result m = peer->Wait();
  ExpectSuccess(r);
  EXPECT_TRUE(m.Clean()) << m.Dump();
  EXPECT_TRUE(m.stopSeen) << m.Dump();
  EXPECT_EQ(m.unacknowledged, 0u);
  CheckStream(FromBlocks(m.blocks));
  // The counting pass counted what the backup pass wrote.
  EXPECT_TRUE(HasReport(r, 81, 102)) << r.Dump();
  EXPECT_FALSE(HasReport(r, 81, 15)) << r.Dump();
}

// The OES path keeps the plain path's rules on the volume: a tree 450 levels deep comes back
// whole, also when the volume is named "/vol/"; a volume that is a symbolic link is refused
// with a report naming it, and no backup is made of it.
TEST_F(Oes, DeepTreeComesBackWholeAndALinkedVolumeIsRefused) {
  MakeVolume();
  std::string deep = "/vol";
  for (int i = 0; i < 450; ++i) deep += "/d";
  vexa_test::WriteFile(source_ + deep + "/leaf", "deep\n", 0644);
  SetTime(source_ + deep + "/leaf", kOld);
  for (const char* volume : {"/vol", "/vol/"}) {
    SCOPED_TRACE(volume);
    fs::remove_all(target_ + "/vol");
    const std::string out = data_ / "stream.bin";
    std::vector<std::string> all = {"-msg_begin", "-volume", volume,    "-profile",
                                    "-id",        "4711",    "-output", out};
    const fakesm::Result r = RunBackup(kBackup, all, Env(source_));
    ExpectSuccess(r);
    const Stream s = FromFile(out);
    ASSERT_TRUE(s.Find(deep + "/leaf")) << s.Dump();
    ASSERT_TRUE(s.Find("/vol")) << s.Dump();
    const fakesm::Result back = Restore({"-input", out});
    ExpectSuccess(back);
    EXPECT_EQ(vexa_test::ReadFile(target_ + deep + "/leaf"), "deep\n") << back.Dump();
    EXPECT_EQ(CompareTrees(source_ + "/vol", target_ + "/vol"), "");
  }

  fs::rename(source_ + "/vol", source_ + "/real");
  ASSERT_EQ(symlink("real", (source_ + "/vol").c_str()), 0);
  const std::string out = data_ / "linked.bin";
  const fakesm::Result r = Backup({"-output", out});
  EXPECT_NE(r.exitCode, 0) << r.Dump();
  EXPECT_TRUE(HasReport(r, 81, 52, "/vol") || HasReport(r, 222, 32723, "/vol")) << r.Dump();
  EXPECT_FALSE(HasReport(r, 81, 104)) << "no backup pass\n" << r.Dump();
}

TEST_F(Oes, FifoInTheVolumeIsReportedAndDoesNotHoldTheBackup) {
  MakeVolume();
  ASSERT_EQ(mkfifo((source_ + "/vol/fifo").c_str(), 0600), 0);
  const std::string out = data_ / "stream.bin";
  const fakesm::Result r = Backup({"-output", out});
  ExpectSuccess(r);
  EXPECT_TRUE(HasReport(r, 222, 32704, "/vol/fifo")) << r.Dump();
  // Nothing of the FIFO, everything else.
  CheckStream(FromFile(out));
}

// ---- Restore ------------------------------------------------------------------------------

TEST_F(Oes, RestoresTheStreamIntoAnEmptyVolumeThenOverwritesAndRestoresTrusteesOnly) {
  MakeVolume();
  const std::string stream = data_ / "stream.bin";
  ExpectSuccess(Backup({"-output", stream}));

  // Into an empty volume, served by the media agent: the OES data of the stream take the
  // OES path.
  const bool hadVol = fs::exists("/vol");
  fakema::Options mo = vexa_test::MediaAgentOptions(fakema::Mode::kDirect, kTimeout);
  mo.serve = true;
  mo.servePath = stream;
  const auto peer = vexa_test::StartMediaAgent(mo);
  ASSERT_TRUE(peer);
  const fakesm::Result first = Restore({"-ma", "127.0.0.1", std::to_string(peer->port())});
  const fakema::Result m = peer->Wait();
  ExpectSuccess(first);
  EXPECT_TRUE(m.Clean()) << m.Dump();
  EXPECT_EQ(CompareTrees(source_ + "/vol", target_ + "/vol"), "");
  EXPECT_TRUE(HasReport(first, 84, 132)) << first.Dump();
  EXPECT_FALSE(HasReport(first, 84, 113)) << first.Dump();
  if (!hadVol) {
    EXPECT_FALSE(fs::exists("/vol")) << "nothing is written outside the simulated volume";
  }

  // Again with -overwrite: what changed since comes back.
  vexa_test::WriteFile(target_ + "/vol/a.txt", "changed\n", 0600);
  fs::remove_all(target_ + "/vol/sub/deeper");
  const fakesm::Result again = Restore({"-input", stream, "-overwrite"});
  ExpectSuccess(again);
  EXPECT_EQ(CompareTrees(source_ + "/vol", target_ + "/vol"), "");

  // Trustees only: no data set is written or created.
  vexa_test::WriteFile(target_ + "/vol/a.txt", "changed\n", 0600);
  fs::remove(target_ + "/vol/sub/b");
  const fakesm::Result trustees = Restore({"-input", stream, "-trustee", "-overwrite"});
  ExpectSuccess(trustees);
  EXPECT_EQ(vexa_test::ReadFile(target_ + "/vol/a.txt"), "changed\n");
  EXPECT_FALSE(fs::exists(target_ + "/vol/sub/b"));
  EXPECT_EQ(vexa_test::ReadFile(target_ + "/vol/big.bin"),
            vexa_test::ReadFile(source_ + "/vol/big.bin"));
}

TEST_F(Oes, RestoreToAVolumeNamedOesTakesTheOesPathToo) {
  MakeVolume();
  const std::string stream = data_ / "stream.bin";
  ExpectSuccess(Backup({"-output", stream}));
  const fakesm::Result r = Restore({"-input", stream, "-volume", "/vol"}, true);
  ExpectSuccess(r);
  EXPECT_EQ(CompareTrees(source_ + "/vol", target_ + "/vol"), "");
}

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// ---- Names, places and what a stream may say ---------------------------------------------------

// Every occurrence of `from` in `bytes` replaced by `to` (of the same length).
std::string Replaced(std::string bytes, const std::string& from, const std::string& to) {
  EXPECT_EQ(from.size(), to.size());
  size_t at = 0, count = 0;
  while ((at = bytes.find(from, at)) != std::string::npos) {
    bytes.replace(at, from.size(), to);
    at += to.size();
    ++count;
  }
  EXPECT_GT(count, 0u) << from;
  return bytes;
}

// A tree on disk as it is: every entry with its type, mode, times and contents.
std::string Snapshot(const std::string& top) {
  std::string out;
  for (const auto& [rel, n] : Scan(top)) {
    out += rel + " " + std::to_string(n.st.st_mode) + " " + std::to_string(n.st.st_mtime) + " " +
           std::to_string(n.st.st_size) + " " + n.content + "\n";
  }
  return out;
}

bool ReportNames(const fakesm::Result& r, const std::string& name) {
  for (const fakesm::Report& report : r.reports)
    if (report.text.find(name) != std::string::npos) return true;
  return false;
}

TEST_F(Oes, NamesWithAColonStayInsideTheVolume) {
  MakeVolume();
  // Beside the volume: trees whose names follow the ':' of names inside it.
  vexa_test::WriteFile(source_ + "/outside/f", "sentinel of the source\n", 0644);
  vexa_test::WriteFile(source_ + "/vol/x:outside/f", "the user's own file\n", 0644);
  vexa_test::WriteFile(source_ + "/vol/x:victim/g", "gee\n", 0644);
  SetTime(source_ + "/vol/x:outside/f", kOld);
  SetTime(source_ + "/vol/x:victim/g", kOld);
  const Stream s = BackupToFile();
  const streamdec::Object* f = s.Find("/vol/x:outside/f");
  ASSERT_NE(f, nullptr) << s.Dump();
  EXPECT_EQ(ReadDataSet(s.OesData(*f)).data, "the user's own file\n");

  vexa_test::WriteFile(target_ + "/outside/f", "sentinel of the target\n", 0644);
  vexa_test::WriteFile(target_ + "/victim/keep", "keep me\n", 0644);
  const std::string beside = Snapshot(target_ + "/outside") + Snapshot(target_ + "/victim");
  const std::string stream = data_ / "stream.bin";
  ExpectSuccess(Restore({"-input", stream}));
  // Again over what is there: every object in the way is removed first, inside the volume.
  const fakesm::Result again = Restore({"-input", stream, "-overwrite"});
  ExpectSuccess(again);
  EXPECT_TRUE(HasReport(again, 84, 69, "/vol/x:victim")) << again.Dump();
  EXPECT_EQ(CompareTrees(source_ + "/vol", target_ + "/vol"), "");
  EXPECT_EQ(Snapshot(target_ + "/outside") + Snapshot(target_ + "/victim"), beside);

  // The browse agent lists them under their own names.
  const fakesm::Result browse = Browse({"/vol"});
  std::set<std::string> listed;
  for (const fakesm::Message& m : browse.messages)
    if (m.number == 1813)
      for (size_t i = 0; i < m.fields.size(); i += 10) listed.insert(m.fields[i]);
  EXPECT_TRUE(listed.count("x:outside") && listed.count("x:victim")) << browse.Dump();
  EXPECT_FALSE(listed.count("outside")) << browse.Dump();
}

TEST_F(Oes, StreamsThatNameAnotherPlacePutNothingOutsideTheVolume) {
  vexa_test::WriteFile(source_ + "/vol/M/f", "through the link\n", 0644);
  ASSERT_EQ(symlink("../outside", (source_ + "/vol/L").c_str()), 0);
  vexa_test::WriteFile(source_ + "/vol/a_newer", "old data\n", 0644);
  SetTime(source_ + "/vol/a_newer", 1577836800);  // 2020
  const std::string original = data_ / "stream.bin";
  ExpectSuccess(Backup({"-output", original}));
  const std::string bytes = vexa_test::ReadFile(original);
  // The link L, then the file M/f as L/f: the directory M in between is made a record that
  // every reader passes over (its other records then belong to no object).
  std::string linkThenFile = Replaced(bytes, "/vol/M/f", "/vol/L/f");
  {
    const Stream s = FromFile(original);
    const streamdec::Object* m = s.Find("/vol/M");
    ASSERT_NE(m, nullptr) << s.Dump();
    ASSERT_FALSE(m->records.empty());
    const streamdec::Record& attr = m->records.front();
    ASSERT_EQ(attr.type, fakema::kRecObjAttr);
    linkThenFile.replace(attr.block * s.listing.blockSize + attr.offset + 4, 4,
                         std::string("\0\0\0\x07", 4));  // DA_REC_NULL, network order
  }

  const struct {
    const char* name;
    std::string stream;
    const char* reported;  // the object reported as not restored
  } cases[] = {
      {"link then file", linkThenFile, "/vol/L/f"},
      // The data set's own stream names a data set outside the volume.
      {"renamed data set",
       Replaced(bytes, std::string("\x05\x80\0\0\x0c\0\0\0/vol/", 13),
                std::string("\x05\x80\0\0\x0c\0\0\0/esc/", 13)),
       "/vol/a_newer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target_);
    vexa_test::WriteFile(target_ + "/outside/f", "sentinel\n", 0644);
    SetTime(target_ + "/outside/f", kOld);  // older than what the stream holds for L/f
    vexa_test::WriteFile(target_ + "/esc/a_newer", "newer data\n", 0644);
    SetTime(target_ + "/esc/a_newer", 1893456000);  // 2030
    const std::string beside = Snapshot(target_ + "/outside") + Snapshot(target_ + "/esc");
    const std::string edited = data_ / "edited.bin";
    vexa_test::WriteFile(edited, c.stream, 0600);
    const fakesm::Result r = Restore({"-input", edited});
    EXPECT_EQ(r.exitCode, 0) << r.Dump();
    EXPECT_EQ(Snapshot(target_ + "/outside") + Snapshot(target_ + "/esc"), beside);
    EXPECT_TRUE(ReportNames(r, c.reported)) << r.Dump();
  }
}

TEST_F(Oes, ObjectBelowALinkOnDiskIsReportedAndNotRestored) {
  MakeVolume();
  const std::string stream = data_ / "stream.bin";
  ExpectSuccess(Backup({"-output", stream}));
  // In the place of the directory /vol/sub a link, newer than the backup, to a tree beside
  // the volume: the default rules keep it.
  vexa_test::WriteFile(target_ + "/outside/b", "sentinel\n", 0644);
  fs::create_directories(target_ + "/vol");
  ASSERT_EQ(symlink("../outside", (target_ + "/vol/sub").c_str()), 0);
  SetTime(target_ + "/vol/sub", 1893456000);  // 2030
  const std::string beside = Snapshot(target_ + "/outside");
  const fakesm::Result r = Restore({"-input", stream});
  EXPECT_EQ(r.exitCode, 0) << r.Dump();
  EXPECT_TRUE(HasReport(r, 84, 68, "/vol/sub")) << r.Dump();
  EXPECT_EQ(Snapshot(target_ + "/outside"), beside);
  for (const char* object : {"/vol/sub/b", "/vol/sub/deeper/c"})
    EXPECT_TRUE(ReportNames(r, object)) << object << "\n" << r.Dump();
  EXPECT_EQ(vexa_test::ReadFile(target_ + "/vol/a.txt"), "hello\n");
}

// ---- Encoded and compressed backups --------------------------------------------------------

TEST_F(Oes, EncodedAndCompressedBackupsComeBackWhole) {
  MakeVolume();
  const std::vector<std::string> options[] = {{"-encode"}, {"-compress", "-encode"}};
  for (const auto& o : options) {
    SCOPED_TRACE(o.back() + " " + o.front());
    const std::string stream = data_ / "stream.bin";
    ExpectSuccess(Backup(With({"-output", stream}, o)));
    // The data travel encoded.
    const Stream s = FromFile(stream);
    const streamdec::Object* a = s.Find("/vol/a.txt");
    ASSERT_NE(a, nullptr) << s.Dump();
    EXPECT_EQ(s.OesData(*a).find("hello"), std::string::npos);
    fs::remove_all(target_);
    fs::create_directories(target_);
    const fakesm::Result r = Restore({"-input", stream});
    ExpectSuccess(r);
    EXPECT_FALSE(HasReport(r, 84, 113)) << r.Dump();
    EXPECT_EQ(CompareTrees(source_ + "/vol", target_ + "/vol"), "");
  }
}

// ---- Data that do not arrive whole
// ---------------------------------------------------------------

TEST_F(Oes, TruncatedStreamLeavesNothingThatKeepsTheNextRestoreFromWritingIt) {
  MakeVolume();
  const std::string stream = data_ / "stream.bin";
  const Stream s = BackupToFile();
  // The stream cut after the block that holds the second record of big.bin's data.
  const streamdec::Object* big = s.Find("/vol/big.bin");
  ASSERT_NE(big, nullptr);
  int block = -1, seen = 0;
  for (const streamdec::Record& r : big->records)
    if (r.type == fakema::kRecObjSys && ++seen == 2) block = r.block;
  ASSERT_GE(block, 0) << s.Dump();
  const std::string cut = data_ / "cut.bin";
  vexa_test::WriteFile(
      cut, vexa_test::ReadFile(stream).substr(0, (size_t(block) + 1) * s.listing.blockSize), 0600);

  const fakesm::Result first = Restore({"-input", cut});
  EXPECT_TRUE(ReportNames(first, "/vol/big.bin")) << first.Dump();
  struct stat st {};
  if (lstat((target_ + "/vol/big.bin").c_str(), &st) == 0) {
    EXPECT_NE(st.st_mtime, kOld) << "an incomplete file keeps no time of the backup";
  }
  // The whole stream, with the default rules: big.bin comes back whole.
  const fakesm::Result second = Restore({"-input", stream});
  ExpectSuccess(second);
  EXPECT_EQ(CompareTrees(source_ + "/vol", target_ + "/vol"), "");
}

// A restore killed (SIGKILL) while the service writes a large file leaves no part of it
// under its name; the next restore with the default rules writes it whole and removes what
// the killed one left.
TEST_F(Oes, KilledRestoreLeavesNoPartOfAFileAndTheNextWritesItWhole) {
  MakeVolume();
  const std::string stream = data_ / "stream.bin";
  const Stream s = BackupToFile();
  const streamdec::Object* big = s.Find("/vol/big.bin");
  ASSERT_NE(big, nullptr);
  uint64_t point = 0;
  int seen = 0;
  for (const streamdec::Record& r : big->records)
    if (r.type == fakema::kRecObjSys && ++seen == 2) point = r.block + 1;
  ASSERT_GT(point, 0u) << s.Dump();
  fakema::Options mo = vexa_test::MediaAgentOptions(fakema::Mode::kDirect, kTimeout);
  mo.serve = true;
  mo.servePath = stream;
  deathutil::KillAgentsOnAck(mo, point);
  const auto peer = vexa_test::StartMediaAgent(mo);
  ASSERT_TRUE(peer);
  const fakesm::Result killed = Restore({"-ma", "127.0.0.1", std::to_string(peer->port())});
  peer->Wait();
  EXPECT_FALSE(killed.timedOut) << killed.Dump();
  EXPECT_EQ(killed.signal, SIGKILL) << killed.Dump();
  EXPECT_FALSE(fs::exists(target_ + "/vol/big.bin")) << "a part of it under its name";
  const auto leftovers = [this]() {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(target_))
      if (e.path().filename().string().rfind(".vexa-", 0) == 0) found.push_back(e.path());
    return found;
  };
  EXPECT_FALSE(leftovers().empty()) << "the killed run's part is where the next run finds it";
  const fakesm::Result again = Restore({"-input", stream});
  ExpectSuccess(again);
  EXPECT_EQ(CompareTrees(source_ + "/vol", target_ + "/vol"), "");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// -overwrite over a file the volume holds, with a write of the service failing halfway (the
// file-size limit of the agent's process reached: EFBIG, SIGXFSZ ignored): the old file
// stays as it was, the object is named as not restored, nothing is left beside it; the next
// -overwrite brings the backup's file.
TEST_F(Oes, AnOverwriteThatFailsHalfwayKeepsTheOldFile) {
  const std::string prlimit = "/usr/bin/prlimit";
  if (access(prlimit.c_str(), X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  MakeVolume();
  const std::string stream = data_ / "stream.bin";
  ExpectSuccess(Backup({"-output", stream}));
  const std::string big = target_ + "/vol/big.bin";
  const std::string oldBytes = Pattern(1 << 20, 7);
  vexa_test::WriteFile(big, oldBytes, 0604);
  // big.bin has 2.5 MiB; every other file fits below the limit.
  struct IgnoreFileSizeSignal {
    void (*before)(int) = signal(SIGXFSZ, SIG_IGN);  // the agent inherits it
    ~IgnoreFileSizeSignal() { signal(SIGXFSZ, before); }
  } ignore;
  fakesm::Options o;
  o.program = prlimit;
  o.args = {"--fsize=1500000", kRestore, "-msg_begin", "-input", stream, "-overwrite"};
  o.env = Env(target_, false);
  o.stderrPath = data_ / "restore.stderr";
  o.timeoutSeconds = kTimeout;
  const fakesm::Result failed = fakesm::Run(o);
  EXPECT_FALSE(failed.timedOut) << failed.Dump();
  EXPECT_TRUE(HasReport(failed, 84, 113, "/vol/big.bin")) << failed.Dump();
  EXPECT_TRUE(HasReport(failed, 84, 116, "/vol/big.bin")) << "said to be overwritten, but kept";
  EXPECT_EQ(vexa_test::ReadFile(big), oldBytes) << "the old copy is gone";
  struct stat st {};
  ASSERT_EQ(lstat(big.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(vexa_test::ReadFile(target_ + "/vol/a.txt"), "hello\n");
  std::vector<std::string> leftovers;
  for (const auto& e : fs::recursive_directory_iterator(target_))
    if (e.path().filename().string().rfind(".vexa-", 0) == 0) leftovers.push_back(e.path());
  EXPECT_EQ(leftovers, std::vector<std::string>{});

  const fakesm::Result again = Restore({"-input", stream, "-overwrite"});
  ExpectSuccess(again);
  EXPECT_EQ(CompareTrees(source_ + "/vol", target_ + "/vol"), "");
}

TEST_F(Oes, LargeSparseFileIsBackedUpInBoundedMemory) {
  MakeVolume();
  const std::string sparse = source_ + "/vol/sparse";
  vexa_test::WriteFile(sparse, "", 0644);
  ASSERT_EQ(truncate(sparse.c_str(), off_t{3} << 30), 0);
#if defined(__SANITIZE_ADDRESS__)
  const std::string limit;  // the sanitizer's shadow memory needs more address space
#else
  // The agent under a limit of its address space far below the size of the file.
  const std::string limit = "ulimit -v 1000000 && ";
#endif
  const fakesm::Result r =
      RunBackup("/bin/sh",
                {"-c", limit + "exec \"$0\" \"$@\"", kBackup, "-msg_begin", "-volume", "/vol",
                 "-profile", "-id", "4711", "-output", "/dev/null"},
                Env(source_));
  ExpectSuccess(r);
  EXPECT_FALSE(HasReport(r, 222, 32727)) << r.Dump();
  int64_t written = 0;
  for (const fakesm::Status& status : r.statuses) written = std::max(written, status.kbWritten);
  EXPECT_GE(written, int64_t{3} << 20) << r.Dump();
  // No agent of this test held more than a small part of the file in memory.
  struct rusage usage {};
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 400 * 1024) << "KiB";
}

TEST_F(Oes, PlainStreamToAnOesVolumeEndsTheRestoreWithItsStartUpCode) {
  MakeVolume();
  // The directory backed up through the agent's own operations: a plain stream.
  const std::string plain = data_ / "plain.bin";
  fs::path volume = fs::canonical(source_);  // the mount point that holds it
  struct stat st {};
  struct stat up {};
  ASSERT_EQ(stat(volume.c_str(), &st), 0);
  while (volume != volume.root_path() && stat(volume.parent_path().c_str(), &up) == 0 &&
         up.st_dev == st.st_dev)
    volume = volume.parent_path();
  ExpectSuccess(RunBackup(kBackup,
                          {"-msg_begin", "-volume", volume, "-trees", source_ + "/vol", "-profile",
                           "-id", "4711", "-output", plain},
                          Env(source_, false)));
  ASSERT_TRUE(FromFile(plain).listing.Clean());

  const fakesm::Result r = Restore({"-input", plain, "-volume", "/vol"}, true);
  ExpectFailure(r, 4);
  EXPECT_TRUE(HasReport(r, 84, 109)) << r.Dump();
  EXPECT_FALSE(HasReport(r, 84, 132)) << r.Dump();
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(target_, ec))
    EXPECT_TRUE(e.is_directory()) << e.path()
                                  << " was written from a stream the plug-in cannot restore";
}

// ---- Damaged OES streams ----------------------------------------------------------------------

// A restore run with a private root: in a mount namespace of its own, the host's top-level
// directories are bound into a fresh tmpfs, except /vol, which is the tmpfs's own empty
// directory; the agent runs chrooted there. What it writes to /vol goes nowhere on the host
// and is listed (paths below /vol, a line each) into the file named by the first argument.
constexpr char kPrivateRoot[] = R"sh(set -e
list=$1 root=$2; shift 2
mount --make-rprivate /
mount -t tmpfs -o mode=0755 private-root "$root"
for d in /*; do
  [ "$d" = /vol ] && continue
  if [ -L "$d" ]; then ln -s "$(readlink "$d")" "$root$d"
  elif [ -d "$d" ]; then mkdir "$root$d" && mount --rbind "$d" "$root$d"
  fi
done
mkdir "$root/vol"
: > "$list"
set +e
chroot "$root" "$@"
rc=$?
(cd "$root/vol" && find . -mindepth 1) > "$list"
exit $rc
)sh";

// Whether this process may run an agent under kPrivateRoot (root, mount namespaces).
bool PrivateRootAvailable() {
  return geteuid() == 0 && system("unshare -m --propagation private true >/dev/null 2>&1") == 0 &&
         access("/usr/sbin/chroot", X_OK) == 0;
}

// The stream's blocks with one record taken out (the records after it move up).
std::string WithoutRecord(const Stream& s, const streamdec::Record& r) {
  std::string out;
  for (size_t i = 0; i < s.blocks.size(); ++i) {
    std::string block = s.blocks[i];
    if (i == r.block) {
      const auto be = [&block](size_t at) {
        return uint32_t(uint8_t(block[at])) << 24 | uint32_t(uint8_t(block[at + 1])) << 16 |
               uint32_t(uint8_t(block[at + 2])) << 8 | uint32_t(uint8_t(block[at + 3]));
      };
      const uint32_t used = be(32);
      const uint32_t size = (r.size + 7) & ~7u;
      block.erase(r.offset, size);
      block.insert(block.size(), size, '\0');
      const uint32_t now = used - size;
      for (int k = 0; k < 4; ++k) block[32 + size_t(k)] = char(now >> (24 - 8 * k));
    }
    out += block;
  }
  return out;
}

TEST_F(Oes, DamagedOrMissingFirstOesRecordIsReportedAndNothingIsWrittenOutsideTheService) {
  if (!PrivateRootAvailable()) GTEST_SKIP() << "needs root and mount namespaces";
  MakeVolume();
  const std::string stream = data_ / "stream.bin";
  const Stream s = BackupToFile();
  // The first OES record of the stream: the volume's own data set.
  const streamdec::Object* top = s.Find("/vol");
  ASSERT_NE(top, nullptr) << s.Dump();
  const streamdec::Record* first = nullptr;
  for (const streamdec::Record& r : top->records)
    if (r.type == fakema::kRecObjSys && r.subType == kSubOes && !first) first = &r;
  ASSERT_NE(first, nullptr) << s.Dump();
  const std::string whole = vexa_test::ReadFile(stream);
  const size_t at = size_t(first->block) * s.listing.blockSize + first->offset;

  const struct {
    const char* name;
    size_t byte;  // the byte of the record changed (its low byte for a word), or
    bool drop;    // the record taken out
  } cases[] = {
      {"record type", 7, false},
      {"sub type", 11, false},
      {"data position", 36, false},
      {"record dropped", 0, true},
  };
  const bool hadVol = fs::exists("/vol");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.drop ? WithoutRecord(s, *first) : whole;
    if (!c.drop) bytes[at + c.byte] = char(bytes[at + c.byte] ^ 0x40);
    const std::string damaged = data_ / "damaged.bin";
    vexa_test::WriteFile(damaged, bytes, 0600);
    fs::remove_all(target_);
    fs::create_directories(target_);
    const std::string list = data_ / "outside.txt";
    const std::string root = data_ / "private-root";
    fs::create_directories(root);

    fakesm::Options o;
    o.program = "/usr/bin/unshare";
    o.args = {"-m", "/bin/sh", "-c",         kPrivateRoot, "sh",   list,
              root, kRestore,  "-msg_begin", "-input",     damaged};
    o.env = Env(target_, false);
    o.stderrPath = data_ / "restore.stderr";
    o.timeoutSeconds = kTimeout;
    const fakesm::Result r = fakesm::Run(o);

    EXPECT_EQ(vexa_test::ReadFile(list), "") << "written outside the simulated volume";
    // The stream is damaged: the volume's own object is not restored, and says so.
    ExpectFailure(r, 1);
    EXPECT_TRUE(HasReport(r, 84, 113, "/vol is not restored")) << r.Dump();
    EXPECT_FALSE(HasReport(r, 84, 132)) << r.Dump();
    // Everything else comes back through the service.
    for (const char* file : {"/a.txt", "/big.bin", "/empty", "/sub/b", "/sub/deeper/c"}) {
      EXPECT_TRUE(vexa_test::ReadFile(target_ + "/vol" + file) ==
                  vexa_test::ReadFile(source_ + "/vol" + file))
          << file;
    }
  }
  if (!hadVol) {
    EXPECT_FALSE(fs::exists("/vol"));
  }
}

// ---- Browse -----------------------------------------------------------------------------------

TEST_F(Oes, ListsTwoDirectoriesOfTheVolumeInOneProcess) {
  MakeVolume();
  const fakesm::Result r = Browse({"/vol", "/vol/sub"});
  EXPECT_FALSE(r.timedOut) << r.Dump();
  EXPECT_TRUE(r.errors.empty()) << r.Dump();
  EXPECT_EQ(r.exitCode, 2) << r.Dump();  // the session manager closed the connection
  // Per listing: the entries of its chunks (name, type, size) and its end message's code.
  std::vector<std::map<std::string, std::pair<int, uint64_t>>> listings(1);
  std::vector<std::string> codes;
  for (const fakesm::Message& m : r.messages) {
    if (m.number == 1813) {
      ASSERT_EQ(m.fields.size() % 10, 0u);
      for (size_t i = 0; i + 10 <= m.fields.size(); i += 10)
        listings.back()[m.fields[i]] = {std::stoi(m.fields[i + 2]),
                                        std::stoull(m.fields[i + 6]) | std::stoull(m.fields[i + 7])
                                                                           << 32};
    } else if (m.number == 5) {
      codes.push_back(m.fields.empty() ? "" : m.fields[0]);
      listings.emplace_back();
    }
  }
  ASSERT_EQ(codes, (std::vector<std::string>{"0", "0"})) << r.Dump();
  using Listed = std::map<std::string, std::pair<int, uint64_t>>;
  EXPECT_EQ(
      listings[0],
      (Listed{
          {"a.txt", {2, 6}}, {"big.bin", {2, 2621440 + 4321}}, {"empty", {2, 0}}, {"sub", {1, 0}}}))
      << r.Dump();
  EXPECT_EQ(listings[1], (Listed{{"b", {2, 4}}, {"deeper", {1, 0}}})) << r.Dump();
}

TEST_F(Oes, DirectoriesThatCannotBeListedGetThePlainListingsCodes) {
  MakeVolume();
  fs::create_directories(source_ + "/vol2/other");
  const fakesm::Result r = Browse({"/vol/nope", "/vol/a.txt", "/vol2", "/vol/sub"});
  EXPECT_EQ(r.exitCode, 2) << r.Dump();
  std::vector<std::string> codes;
  bool listedOther = false;
  for (const fakesm::Message& m : r.messages) {
    if (m.number == 5) codes.push_back(m.fields.empty() ? "" : m.fields[0]);
    if (m.number == 1813)
      for (const std::string& f : m.fields) listedOther = listedOther || f == "other";
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"1302", "1306", "1302", "0"})) << r.Dump();
  EXPECT_FALSE(listedOther) << "nothing of /vol2 is listed for the mount point /vol";
}

// ---- The host contract --------------------------------------------------------------------

TEST_F(Oes, AgentsCallTheirPluginInTheHostOrderAndReleaseItBeforeTheyEnd) {
  MakeVolume();
  const std::string stream = data_ / "stream.bin";
  // The counting pass and the backup pass each walk every resource.
  ExpectSuccess(Backup(With({"-output", stream}, kTraced)));
  EXPECT_EQ(
      PluginCalls("VOLBACKUP"),
      (std::vector<std::string>{
          "NetWareInit = 1", "SysInit", "NetWareApiInit = 1", "NWSmsOptInit = 1", "InitTree = 1",
          "InitTree = 1", "GetNextTree = 1", "TwTraverseOes with TwBuildCatalogOes = 1",
          "GetNextTree = 0", "InitTree = 1", "GetNextTree = 1",
          "TwTraverseOes with TwBackupObjOes = 1", "GetNextTree = 0", "exit", "NWSmsOptExit = 1"}));

  // The restore plug-in puts its operations into the switch itself (NetWareInit), so it
  // comes after the agent's SysInit; its data sets are found by path, not by a walk.
  ExpectSuccess(Restore(With({"-input", stream}, kTraced)));
  EXPECT_EQ(CompareTrees(source_ + "/vol", target_ + "/vol"), "");
  EXPECT_EQ(PluginCalls("VOLRESTORE"),
            (std::vector<std::string>{"SysInit", "NetWareInit = 1", "NWSmsOptInit = 1", "exit",
                                      "NWSmsOptExit = 1"}));

  const fakesm::Result browse = Browse({"/vol", "/vol/sub"}, kTraced);
  EXPECT_EQ(browse.exitCode, 2) << browse.Dump();
  EXPECT_EQ(PluginCalls("DIRBROWSE"),
            (std::vector<std::string>{"NetWareInit = 1", "SysInit", "NetWareApiInit = 1",
                                      "FsListOESDir = 1", "FsListOESDir = 1", "exit",
                                      "NWSmsOptExit = 1"}));
}

TEST_F(Oes, AgentsReleaseThePluginWhenTheSmsSetUpFails) {
  MakeVolume();
  const std::string stream = data_ / "stream.bin";
  ExpectSuccess(Backup({"-output", stream}));
  // Without the stored credentials no target service can be logged in to.
  ASSERT_TRUE(fs::remove(root_ / "root/VEXA$CFG.DAT"));

  const fakesm::Result backup = Backup(With({"-output", data_ / "never.bin"}, kTraced));
  ExpectFailure(backup, 4);
  EXPECT_TRUE(HasReport(backup, 81, 77, "/vol")) << backup.Dump();
  EXPECT_TRUE(HasReport(backup, 81, 77, "storage management services cannot be set up"))
      << backup.Dump();
  EXPECT_EQ(PluginCalls("VOLBACKUP"),
            (std::vector<std::string>{"NetWareInit = 1", "SysInit", "NetWareApiInit = 1",
                                      "NWSmsOptInit = 0", "exit", "NWSmsOptExit = 1"}));

  const fakesm::Result restore = Restore(With({"-input", stream}, kTraced));
  ExpectFailure(restore, 4);
  EXPECT_TRUE(HasReport(restore, 84, 13, "storage management services cannot be set up"))
      << restore.Dump();
  EXPECT_FALSE(HasReport(restore, 84, 132)) << restore.Dump();
  EXPECT_TRUE(fs::is_empty(target_));
  EXPECT_EQ(PluginCalls("VOLRESTORE"),
            (std::vector<std::string>{"SysInit", "NetWareInit = 1", "NWSmsOptInit = 0", "exit",
                                      "NWSmsOptExit = 1"}));

  // The listing fails (1300) and the agent goes on until the session manager goes.
  const fakesm::Result browse = Browse({"/vol"}, kTraced);
  EXPECT_EQ(browse.exitCode, 2) << browse.Dump();
  bool failed = false;
  for (const fakesm::Message& m : browse.messages)
    if (m.number == 5 && !m.fields.empty() && m.fields[0] == "1300") failed = true;
  EXPECT_TRUE(failed) << browse.Dump();
  EXPECT_EQ(PluginCalls("DIRBROWSE"),
            (std::vector<std::string>{"NetWareInit = 1", "SysInit", "NetWareApiInit = 1",
                                      "FsListOESDir = 1", "exit", "NWSmsOptExit = 1"}));
}

// ---- Plug-ins that cannot be used -------------------------------------------------------------

TEST_F(Oes, PluginThatIsMissingOrCannotBeBoundEndsTheAgentWithItsSetUpCode) {
  MakeVolume();
  const std::string stream = data_ / "stream.bin";
  ExpectSuccess(Backup({"-output", stream}));

  const struct {
    const char* name;
    const char* plugin;  // copied under each plug-in's name; null: no plug-in at all
    const char* loaderSays;
    size_t cutTo = 0;                 // the staged plug-ins cut to this many bytes (a damaged copy)
    const char* library = nullptr;    // else: the staged libraries, this one of them cut
    const char* pluginDir = nullptr;  // else: each plug-in copied from here
  } cases[] = {
      {"missing", nullptr, "No such file or directory"},
      {"unbound symbol", OES_UNBOUND_PLUGIN, "OesE2eFunctionNoAgentDefines"},
      {"no entry points", OES_EMPTY_PLUGIN, "undefined symbol: NetWareInit"},
      {"no interface stamp", OES_UNSTAMPED_PLUGIN, "undefined symbol: oesPluginStamp"},
      {"built for another agent", nullptr, "was built for another agent: its ", 0, nullptr,
       OES_STALE_PLUGIN_DIR},
      {"truncated", nullptr, "damaged or truncated", 5000},
      {"SMS access library truncated", nullptr, "/lib/nw/libnwsmsglue.so is damaged or truncated",
       30000, "libnwsmsglue.so"},
      {"target service library truncated", nullptr, "/lib/nw/libnwsms.so is damaged or truncated",
       5000, "libnwsms.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "opt/vexa/lib/nw");  // the link to the staged plug-ins, not them
    fs::create_directories(root_ / "opt/vexa/lib/nw");
    if (c.library) {
      for (const auto& e : fs::directory_iterator(kStage + "/opt/vexa/lib/nw"))
        fs::copy_file(e.path(), root_ / "opt/vexa/lib/nw" / e.path().filename());
      const std::string cut = root_ / ("opt/vexa/lib/nw/" + std::string(c.library));
      const std::string whole = vexa_test::ReadFile(cut);
      ASSERT_GT(whole.size(), c.cutTo);
      vexa_test::WriteFile(cut, whole.substr(0, c.cutTo), 0755);
    }
    for (const char* file : {"libnwbackup.so", "libnwrestore.so", "libnwbrowse.so"}) {
      const std::string to = root_ / ("opt/vexa/lib/nw/" + std::string(file));
      if (c.plugin) fs::copy_file(c.plugin, to);
      if (c.pluginDir) fs::copy_file(std::string(c.pluginDir) + "/" + file, to);
      if (c.cutTo > 0 && !c.library) {
        const std::string staged = vexa_test::ReadFile(kStage + "/opt/vexa/lib/nw/" + file);
        ASSERT_GT(staged.size(), c.cutTo);
        vexa_test::WriteFile(to, staged.substr(0, c.cutTo), 0755);
      }
    }

    const fakesm::Result backup = Backup({"-output", data_ / "never.bin"});
    ExpectFailure(backup, 4);
    EXPECT_TRUE(HasReport(backup, 81, 77, c.loaderSays)) << backup.Dump();

    // A stream with OES data is never restored without the plug-in.
    fs::remove_all(target_);
    fs::create_directories(target_);
    const fakesm::Result restore = Restore({"-input", stream});
    ExpectFailure(restore, 4);
    EXPECT_TRUE(HasReport(restore, 84, 13, "the backup holds OES data")) << restore.Dump();
    EXPECT_TRUE(HasReport(restore, 84, 13, c.loaderSays)) << restore.Dump();
    EXPECT_FALSE(HasReport(restore, 84, 132)) << restore.Dump();
    EXPECT_TRUE(fs::is_empty(target_));

    // The browse agent's start-up fails as for a mount point that fails its check.
    const fakesm::Result browse = Browse({"/vol"});
    EXPECT_FALSE(browse.timedOut) << browse.Dump();
    EXPECT_EQ(browse.exitCode, 1) << browse.Dump();
    bool told = false;
    for (const fakesm::Message& m : browse.messages)
      if (m.number == 5 && m.fields.size() >= 3 && m.fields[0] == "1307" &&
          m.fields[2].find(c.loaderSays) != std::string::npos)
        told = true;
    EXPECT_TRUE(told) << browse.Dump();
  }
}

}  // namespace
