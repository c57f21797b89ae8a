// End-to-end tests of the volume restore agent: a generated tree is backed up by the real
// volbackup (its network child's file mode writes the stream to a file), and the stream is
// restored by the real volrestore, started by the test session manager (controller mode)
// or on a pseudo-terminal, reading the stream file through its own network child (-input)
// or from the test media agent that serves the stored stream (local shared memory, and the
// network child to a remote media agent). The restored tree is compared with the source:
// contents, modes, owners, times, links, hard links, sparse files, ACLs and extended
// attributes. Every test gives the agents an installation root of their own and checks that
// no shared-memory segment is left behind.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "agentrun.h"
#include "deathutil.h"
#include "fakema.h"
#include "fakesm.h"
#include "streamdec.h"
#include "terminal.h"
#include "testutil.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vexa_test::AllReports;
using vexa_test::ExpectFailure;
using vexa_test::ExpectSuccess;
using vexa_test::HasReport;
using vexa_test::Listed;
using vexa_test::MountPointOf;
using vexa_test::WorkDir;
using namespace std::string_literals;

const std::string kRestore = VOLRESTORE_PROGRAM;
const std::string kBackup = VOLBACKUP_PROGRAM;
constexpr int kTimeout = 180;  // safety stop of one agent run (not a measurement)
constexpr int kDaId = 4711;
const time_t kOld = 1500000000;  // times given to the source objects

// ---- Files -------------------------------------------------------------------------------

void Write(const std::string& path, const std::string& data, mode_t mode = 0644) {
  vexa_test::WriteFile(path, data, mode);
}

void WriteScript(const std::string& path, const std::string& body) {
  Write(path, "#!/bin/sh\n" + body, 0755);
}

// Bytes that do not compress away.
std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

bool IsRoot() { return geteuid() == 0; }

void Own(const std::string& path, uid_t uid, gid_t gid) {
  if (IsRoot()) {
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
  }
}

// Access and modification time of everything below `top` (and `top`), deepest first so
// that no later change moves a directory's time again; links keep theirs.
void SetTimes(const std::string& top, time_t when) {
  std::vector<std::string> paths = {top};
  for (const auto& e : fs::recursive_directory_iterator(top)) paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (size_t i = 0; i < paths.size(); ++i) {
    const struct timespec t[2] = {{when + time_t(i), 0}, {when + time_t(i), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, paths[i].c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << paths[i];
  }
}

// ---- Comparing trees ---------------------------------------------------------------------

struct Node {
  struct stat st = {};
  std::string content;                        // a regular file's bytes, a link's target
  std::map<std::string, std::string> xattrs;  // user.* and the POSIX ACLs
};

std::map<std::string, std::string> Xattrs(const std::string& path, bool link) {
  std::map<std::string, std::string> out;
  if (link) return out;
  char names[8192];
  const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t p = 0; p < n;) {
    const std::string name = names + p;
    p += ssize_t(name.size()) + 1;
    if (name.rfind("user.", 0) != 0 && name.rfind("system.posix_acl_", 0) != 0) continue;
    char value[8192];
    const ssize_t v = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    if (v >= 0) out[name] = std::string(value, size_t(v));
  }
  return out;
}

// Every object below `top` by its path relative to it ("" for `top` itself).
std::map<std::string, Node> Scan(const std::string& top) {
  std::map<std::string, Node> nodes;
  std::vector<std::string> paths = {top};
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(top, ec))
    paths.push_back(e.path().string());
  for (const std::string& path : paths) {
    Node node;
    if (lstat(path.c_str(), &node.st) != 0) continue;
    if (S_ISREG(node.st.st_mode)) node.content = vexa_test::ReadFile(path);
    if (S_ISLNK(node.st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      if (n >= 0) node.content.assign(target, size_t(n));
    }
    node.xattrs = Xattrs(path, S_ISLNK(node.st.st_mode));
    nodes[path.substr(top.size())] = node;
  }
  return nodes;
}

// What differs between the source tree and the restored one; empty when they agree.
std::string CompareTrees(const std::string& source, const std::string& restored) {
  std::ostringstream diff;
  const std::map<std::string, Node> a = Scan(source);
  const std::map<std::string, Node> b = Scan(restored);
  for (const auto& [rel, x] : a)
    if (!b.count(rel)) diff << "missing: " << rel << "\n";
  for (const auto& [rel, y] : b)
    if (!a.count(rel)) diff << "extra: " << rel << "\n";
  std::map<ino_t, std::set<ino_t>> linkGroups;  // source inode -> restored inodes
  for (const auto& [rel, x] : a) {
    const auto it = b.find(rel);
    if (it == b.end()) continue;
    const Node& y = it->second;
    const std::string name = rel.empty() ? "(top)" : rel;
    if ((x.st.st_mode & S_IFMT) != (y.st.st_mode & S_IFMT)) {
      diff << name << ": type\n";
      continue;
    }
    const bool link = S_ISLNK(x.st.st_mode);
    if (!link && (x.st.st_mode & 07777) != (y.st.st_mode & 07777))
      diff << name << ": mode " << std::oct << (x.st.st_mode & 07777)
           << " != " << (y.st.st_mode & 07777) << std::dec << "\n";
    if (IsRoot() && (x.st.st_uid != y.st.st_uid || x.st.st_gid != y.st.st_gid))
      diff << name << ": owner " << x.st.st_uid << ":" << x.st.st_gid << " != " << y.st.st_uid
           << ":" << y.st.st_gid << "\n";
    if (!link && x.st.st_mtim.tv_sec != y.st.st_mtim.tv_sec)
      diff << name << ": mtime " << x.st.st_mtim.tv_sec << " != " << y.st.st_mtim.tv_sec << "\n";
    if (x.content != y.content) diff << name << ": content (" << y.content.size() << " bytes)\n";
    if (x.xattrs != y.xattrs) diff << name << ": extended attributes or ACL\n";
    if (S_ISREG(x.st.st_mode)) {
      if (x.st.st_nlink != y.st.st_nlink)
        diff << name << ": links " << x.st.st_nlink << " != " << y.st.st_nlink << "\n";
      if (x.st.st_nlink > 1) linkGroups[x.st.st_ino].insert(y.st.st_ino);
    }
    if ((S_ISCHR(x.st.st_mode) || S_ISBLK(x.st.st_mode)) && x.st.st_rdev != y.st.st_rdev)
      diff << name << ": device\n";
  }
  for (const auto& [ino, restoredInodes] : linkGroups)
    if (restoredInodes.size() != 1)
      diff << "hard-link group of inode " << ino << " restored as " << restoredInodes.size()
           << " files\n";
  return diff.str();
}

// ---- Shared memory -----------------------------------------------------------------------

// ---- Session manager results --------------------------------------------------------------

int CountReports(const fakesm::Result& r, int set, int number) {
  int n = 0;
  for (const fakesm::Report& report : r.reports)
    if (report.Names(set, number)) ++n;
  return n;
}

// ---- The fixture -----------------------------------------------------------------------------

class Volrestore : public vexa_test::AgentRunTest<WorkDir> {
 protected:
  void SetUp() override {
    AgentRunTest::SetUp();
    if (HasFatalFailure()) return;
    src_ = data_ / "src";
    dst_ = data_ / "dst";
    stream_ = data_ / "stream.bin";
    fs::create_directories(src_);
    volume_ = MountPointOf(src_);
  }

  // A tree with every kind of object a restore must bring back.
  void MakeSampleTree() {
    Write(src_ + "/a.txt", "hello\n", 0640);
    Own(src_ + "/a.txt", 1234, 5678);
    Write(src_ + "/big.bin", Pattern(200000, 1), 0600);
    Write(src_ + "/empty", "", 0444);
    Write(src_ + "/setid", "#!/bin/sh\n", 04755);
    fs::create_symlink("a.txt", src_ + "/link");
    Own(src_ + "/link", 4321, 8765);
    fs::create_symlink("/nowhere/at/all", src_ + "/dangling");
    Write(src_ + "/sub/b", "bee\n", 0664);
    Write(src_ + "/sub/deeper/c", Pattern(9000, 2), 0644);
    ASSERT_EQ(chmod((src_ + "/sub").c_str(), 0750), 0);
    Own(src_ + "/sub", 1234, 5678);
    fs::create_directories(src_ + "/emptydir");
    ASSERT_EQ(chmod((src_ + "/emptydir").c_str(), 0701), 0);
    Write(src_ + "/h1", "linked\n", 0644);
    fs::create_hard_link(src_ + "/h1", src_ + "/sub/h2");
    fs::create_hard_link(src_ + "/h1", src_ + "/sub/deeper/h3");
    ASSERT_EQ(mkfifo((src_ + "/fifo").c_str(), 0620), 0);
    if (IsRoot()) {
      ASSERT_EQ(mknod((src_ + "/chardev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    }
    // Holes at the start and at the end.
    const int fd = open((src_ + "/sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "tail", 4, 1 << 20), 4);
    ASSERT_EQ(ftruncate(fd, 3 << 20), 0);
    close(fd);
    SetTimes(src_, kOld);
  }

  // Backs up src_ with the real volbackup into `stream` (its network child's file mode)
  // under the test session manager, which stops it once its profile report has arrived.
  // `trees` in their order instead of src_ when given.
  void Backup(const std::string& stream, const std::vector<std::string>& more = {},
              const std::vector<std::string>& env = {},
              const std::vector<std::string>& trees = {}) {
    fakesm::Options o;
    o.program = kBackup;
    o.args = {"-msg_begin", "-volume", volume_, "-trees"};
    if (trees.empty()) o.args.push_back(src_);
    o.args.insert(o.args.end(), trees.begin(), trees.end());
    o.args.insert(o.args.end(), {"-output", stream, "-profile", "-id", std::to_string(kDaId)});
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.env = {"KZ2_INSTALLROOT=" + root_.path()};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.stderrPath = data_ / "backup.stderr";
    o.timeoutSeconds = kTimeout;
    o.onMessage = vexa_test::StopAfterReport(81, 104);
    const fakesm::Result r = fakesm::Run(o);
    ASSERT_EQ(r.exitCode, 0) << r.Dump();
    ASSERT_TRUE(fs::exists(stream));
  }

  // The restore agent under the test session manager: -msg_begin first, the root in its
  // environment, no pause before its final message.
  fakesm::Options RestoreOptions(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env = {}) const {
    fakesm::Options o;
    o.program = kRestore;
    o.args = {"-msg_begin"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {"KZ2_INSTALLROOT=" + root_.path(), "KZ2RDAEXITPAUSE=0"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.stderrPath = data_ / "restore.stderr";
    o.timeoutSeconds = kTimeout;
    return o;
  }

  fakesm::Result Restore(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}) const {
    return fakesm::Run(RestoreOptions(args, env));
  }

  // The usual restore: the stream file, the source tree as dst_.
  std::vector<std::string> FromFile(const std::string& stream,
                                    const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = {"-input", stream, "-trees", src_, "-as", dst_};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // A test media agent serving `stream` in `mode`.
  static fakema::Options Serving(fakema::Mode mode, const std::string& stream) {
    fakema::Options o;
    o.mode = mode;
    o.serve = true;
    o.servePath = stream;
    o.timeoutSeconds = kTimeout;
    return o;
  }
  // A restore served by a test media agent from `stream` directly, killed (SIGKILL) once it
  // has acknowledged block `point`; `args` follow the media agent's and the id, `env` follows
  // KZ2RDANET=0. The run ends by that signal, not by the session manager's time-out (which
  // kills with the same signal).
  fakesm::Result KilledRestore(const std::string& stream, uint64_t point,
                               const std::vector<std::string>& args,
                               std::vector<std::string> env = {}) const {
    fakema::Options mo = Serving(fakema::Mode::kDirect, stream);
    deathutil::KillAgentsOnAck(mo, point);
    const auto peer = vexa_test::StartMediaAgent(mo);
    if (!peer) {
      ADD_FAILURE() << "the test media agent did not start";
      return {};
    }
    std::vector<std::string> all = {"-ma", "127.0.0.1", std::to_string(peer->port()), "-id",
                                    std::to_string(kDaId)};
    all.insert(all.end(), args.begin(), args.end());
    env.insert(env.begin(), "KZ2RDANET=0");
    const fakesm::Result r = Restore(all, env);
    peer->Wait();
    EXPECT_FALSE(r.timedOut) << r.Dump();
    EXPECT_EQ(r.signal, SIGKILL) << r.Dump();
    return r;
  }

  // An -overwrite restore of stream_ as dst_, served by a test media agent directly, with
  // the agent's fifth write failing (EIO, injected by `strace`): the agent's own writes are
  // those of the restored files' data, so that is one of a large file's, about halfway.
  fakesm::Result RestoreWithFifthWriteFailing(const std::string& strace,
                                              const std::vector<std::string>& more) const {
    const auto peer = vexa_test::StartMediaAgent(Serving(fakema::Mode::kDirect, stream_));
    if (!peer) {
      ADD_FAILURE() << "the test media agent did not start";
      return {};
    }
    std::vector<std::string> args = {"-ma",
                                     "127.0.0.1",
                                     std::to_string(peer->port()),
                                     "-id",
                                     std::to_string(kDaId),
                                     "-trees",
                                     src_,
                                     "-as",
                                     dst_,
                                     "-overwrite"};
    args.insert(args.end(), more.begin(), more.end());
    fakesm::Options o = RestoreOptions(args, {"KZ2RDANET=0"});
    vexa_test::UnderStrace(o, strace, {"-e", "trace=write", "-e", "inject=write:error=EIO:when=5"},
                           /*follow=*/false);
    fakesm::Result r = fakesm::Run(o);
    peer->Wait();
    return r;
  }

  std::string src_;
  std::string dst_;
  std::string stream_;
  std::string volume_;
};

// ---- Restoring what the backup wrote ----------------------------------------------------

TEST_F(Volrestore, RestoresEveryKindOfObjectFromTheStreamFile) {
  MakeSampleTree();
  Backup(stream_);
  const fakesm::Result r =
      Restore(FromFile(stream_, {"-volume", volume_, "-sparse", "-name", "e2e"}));
  ExpectSuccess(r);
  EXPECT_EQ(r.finalCode, 0);
  EXPECT_TRUE(r.helloReceived);
  EXPECT_EQ(r.helloProgram, "VOLRESTORE");
  EXPECT_FALSE(r.helloVersion.empty());
  EXPECT_TRUE(r.protocolAnswered);
  EXPECT_EQ(r.protocolAnswer.progName, "VOLRESTORE");

  EXPECT_EQ(CompareTrees(src_, dst_), "");
  // The holes stay holes.
  struct stat st;
  ASSERT_EQ(stat((dst_ + "/sparse.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3 << 20);
  EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the restored sparse file has no holes";

  // Status 33 in its restore form; the last one counts every object restored.
  ASSERT_FALSE(r.statuses.empty()) << r.Dump();
  for (const fakesm::Status& s : r.statuses) EXPECT_EQ(s.fields.size(), 11u) << r.Dump();
  const fakesm::Status& last = r.statuses.back();
  EXPECT_EQ(last.maxLevel, 0) << AllReports(r);
  EXPECT_EQ(last.errors, 0) << AllReports(r);
  EXPECT_EQ(last.done, 1);  // the restored flag
  for (const std::pair<int, int>& id : {std::pair<int, int>{84, 131}, {84, 132}})
    EXPECT_TRUE(HasReport(r, id.first, id.second)) << id.first << "/" << id.second << "\n"
                                                   << AllReports(r);
  for (const std::pair<int, int>& id :
       {std::pair<int, int>{84, 133}, {84, 140}, {84, 142}, {84, 110}})
    EXPECT_FALSE(HasReport(r, id.first, id.second)) << id.first << "/" << id.second << "\n"
                                                    << AllReports(r);
}

// The media agent serves the stored stream: directly through shared memory, and to the
// restore network child as a remote media agent.
TEST_F(Volrestore, RestoresThroughEveryMediaAgentPath) {
  MakeSampleTree();
  Backup(stream_);
  const struct {
    fakema::Mode mode;
    const char* kz2rdanet;
  } paths[] = {{fakema::Mode::kDirect, "0"}, {fakema::Mode::kNetRemote, "1"}};
  for (const auto& path : paths) {
    SCOPED_TRACE(fakema::ModeName(path.mode));
    fs::remove_all(dst_);
    fakema::Options mo = Serving(path.mode, stream_);
    mo.bufNum = 4;
    const auto peer = vexa_test::StartMediaAgent(mo);
    ASSERT_TRUE(peer);
    const fakesm::Result r =
        Restore({"-ma", "127.0.0.1", std::to_string(peer->port()), "-id", std::to_string(kDaId),
                 "-trees", src_, "-as", dst_, "-sparse"},
                {std::string("KZ2RDANET=") + path.kz2rdanet});
    const fakema::Result m = peer->Wait();
    ExpectSuccess(r);
    EXPECT_TRUE(m.Clean()) << m.Dump();
    EXPECT_TRUE(m.openSeen) << m.Dump();
    EXPECT_EQ(m.daId, kDaId);
    EXPECT_EQ(m.announced, m.planned) << m.Dump();
    EXPECT_EQ(m.acksReceived, m.announced) << m.Dump();
    EXPECT_TRUE(m.stopSeen) << m.Dump();
    EXPECT_FALSE(m.abortSeen) << m.Dump();
    EXPECT_EQ(CompareTrees(src_, dst_), "");
  }
}

// Without its message catalogue the restore goes on as codes, and so does its network child,
// which reads the stream file. Its reports carry their real ids and arguments, which the
// session manager formats with its own catalogue; so do the child's.
TEST_F(Volrestore, RestoresWithoutItsCatalogueThroughItsNetworkChild) {
  MakeSampleTree();
  Backup(stream_);
  fs::remove(root_.path() + "/opt/vexa/lib/nls/C/vexa.cat");
  const fakesm::Result r = Restore(FromFile(stream_, {"-volume", volume_, "-sparse"}));
  ExpectSuccess(r);
  EXPECT_EQ(CompareTrees(src_, dst_), "");
  EXPECT_TRUE(HasReport(r, 84, 131, "Starting the restore to ")) << AllReports(r);
  EXPECT_TRUE(HasReport(r, 84, 132, ":" + volume_ + " completed at")) << AllReports(r);

  const std::string missing = data_ / "missing.bin";
  const fakesm::Result failed = Restore(FromFile(missing, {"-volume", volume_}));
  EXPECT_NE(failed.exitCode, 0) << failed.Dump();
  EXPECT_TRUE(HasReport(failed, 80, 1004, "No such file or directory")) << AllReports(failed);
}

// Compressed and encoded data are undone on restore.
TEST_F(Volrestore, RestoresCompressedAndEncodedStreams) {
  Write(src_ + "/text", std::string(50000, 'x') + "end", 0644);
  Write(src_ + "/noise", Pattern(70000, 3), 0600);
  Write(src_ + "/small", "s", 0644);
  SetTimes(src_, kOld);
  const std::vector<std::string> kinds[] = {{"-compress"}, {"-encode"}, {"-compress", "-encode"}};
  int n = 0;
  for (const std::vector<std::string>& kind : kinds) {
    std::string label;
    for (const std::string& w : kind) label += w + " ";
    SCOPED_TRACE(label);
    const std::string stream = data_ / ("stream" + std::to_string(++n) + ".bin");
    Backup(stream, kind);
    const streamdec::Listing l = streamdec::DecodeFile(stream);
    uint64_t coded = 0;
    for (const streamdec::Object& o : l.objects) coded += o.compressedRecords + o.encodedRecords;
    EXPECT_GT(coded, 0u) << "the backup coded nothing";
    fs::remove_all(dst_);
    const fakesm::Result r = Restore(FromFile(stream));
    ExpectSuccess(r);
    EXPECT_EQ(CompareTrees(src_, dst_), "");
  }
}

// A stream written in other blocks than the default ones (KZ2DABLOCKSIZE at the backup) is
// read in the blocks its headers say; a header that names a size no stream can have is
// refused with both sizes, not read as a damaged stream.
TEST_F(Volrestore, ReadsAStreamInTheBlocksItWasWrittenIn) {
  Write(src_ + "/big", Pattern(300000, 6), 0640);
  Write(src_ + "/small", "s", 0644);
  SetTimes(src_, kOld);
  Backup(stream_, {}, {"KZ2DABLOCKSIZE=65536"});
  std::string bytes = vexa_test::ReadFile(stream_);
  ASSERT_GE(bytes.size(), 65536u);
  ASSERT_EQ(bytes.size() % 65536, 0u);
  const fakesm::Result r = Restore(FromFile(stream_));
  ExpectSuccess(r);
  EXPECT_FALSE(HasReport(r, 80, 1111)) << AllReports(r);
  EXPECT_EQ(CompareTrees(src_, dst_), "");

  const uint32_t tooSmall = htonl(4096);
  memcpy(&bytes[28], &tooSmall, sizeof tooSmall);
  const std::string odd = data_ / "odd.bin";
  Write(odd, bytes);
  fs::remove_all(dst_);
  const fakesm::Result refused = Restore(FromFile(odd));
  ExpectFailure(refused, 4);
  EXPECT_TRUE(HasReport(refused, 80, 1032)) << AllReports(refused);
  EXPECT_NE(AllReports(refused).find("4096 bytes"), std::string::npos) << AllReports(refused);
  EXPECT_FALSE(HasReport(refused, 80, 1111)) << AllReports(refused);
  EXPECT_FALSE(fs::exists(dst_));
}

// User extended attributes and POSIX ACLs (access and default) come back as they were.
TEST_F(Volrestore, RestoresAclsAndUserExtendedAttributes) {
  Write(src_ + "/file", "with attributes\n", 0640);
  fs::create_directories(src_ + "/dir");
  const std::string value = "a value\0with a NUL"s;
  if (setxattr((src_ + "/file").c_str(), "user.comment", value.data(), value.size(), 0) != 0)
    GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
  // POSIX ACL in the kernel's attribute form: version 2, entries {tag, perm, id} sorted.
  auto acl = [](std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
    std::string out("\x02\0\0\0", 4);
    for (const auto& [tag, perm, id] : entries) {
      char e[8];
      memcpy(e, &tag, 2);
      memcpy(e + 2, &perm, 2);
      memcpy(e + 4, &id, 4);
      out.append(e, 8);
    }
    return out;
  };
  const std::string access =
      acl({{0x01, 6, ~0u}, {0x02, 4, 1234}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}});
  const std::string defaults =
      acl({{0x01, 7, ~0u}, {0x04, 5, ~0u}, {0x08, 5, 5678}, {0x10, 5, ~0u}, {0x20, 1, ~0u}});
  if (setxattr((src_ + "/file").c_str(), "system.posix_acl_access", access.data(), access.size(),
               0) != 0 ||
      setxattr((src_ + "/dir").c_str(), "system.posix_acl_default", defaults.data(),
               defaults.size(), 0) != 0)
    GTEST_SKIP() << "no POSIX ACLs here: " << strerror(errno);
  ASSERT_EQ(setxattr((src_ + "/dir").c_str(), "user.dir", "d", 1, 0), 0);
  SetTimes(src_, kOld);
  Backup(stream_);
  const streamdec::Listing l = streamdec::DecodeFile(stream_);
  uint64_t acls = 0, xattrs = 0;
  for (const streamdec::Object& o : l.objects) {
    acls += o.aclRecords;
    xattrs += o.xattrs;
  }
  ASSERT_GT(acls, 0u) << "the backup wrote no ACL record";
  ASSERT_GT(xattrs, 0u) << "the backup wrote no extended attribute";

  const fakesm::Result r = Restore(FromFile(stream_));
  ExpectSuccess(r);
  EXPECT_EQ(CompareTrees(src_, dst_), "");
  const std::map<std::string, std::string> restored = Xattrs(dst_ + "/file", false);
  ASSERT_TRUE(restored.count("user.comment")) << "the comparison saw no attribute";
  EXPECT_EQ(restored.at("user.comment"), value);
  EXPECT_TRUE(restored.count("system.posix_acl_access"));
}

// A merge restore (the default) over a tree restored before: attributes that are as the
// backup has them (by their object's time) are kept without a report; one kept because its
// object on disk is newer is reported once; one that cannot be set is reported.
TEST_F(Volrestore, AMergeRestoreReportsOnlyTheAttributesItDoesNotRestore) {
  Write(src_ + "/d/f", "data\n", 0644);
  if (setxattr((src_ + "/d").c_str(), "user.b", "2", 1, 0) != 0 ||
      setxattr((src_ + "/d/f").c_str(), "user.a", "1", 1, 0) != 0)
    GTEST_SKIP() << "no user extended attributes here: " << strerror(errno);
  SetTimes(src_, kOld);
  Backup(stream_);
  ExpectSuccess(Restore(FromFile(stream_)));
  const auto value = [](const std::string& path, const char* name) {
    char buffer[64];
    const ssize_t n = lgetxattr(path.c_str(), name, buffer, sizeof buffer);
    return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(n));
  };
  const std::string d = dst_ + "/d";
  enum class Change { kNone, kNewer, kImmutable };
  const struct {
    const char* what;
    Change change;
    const char* b;  // the value of d's attribute afterwards
  } cases[] = {{"unchanged", Change::kNone, "2"},
               {"directory newer on disk", Change::kNewer, "changed"},
               {"attribute cannot be set", Change::kImmutable, "<none>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    struct Mutable {
      std::string path;
      bool set = false;
      ~Mutable() {
        const int fd = set ? open(path.c_str(), O_RDONLY | O_DIRECTORY) : -1;
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
          flags &= ~FS_IMMUTABLE_FL;
          ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) close(fd);
      }
    } undo{d};
    if (c.change == Change::kNewer) {
      ASSERT_EQ(setxattr(d.c_str(), "user.b", "changed", 7, 0), 0);
      Write(d + "/new", "since\n");
    } else if (c.change == Change::kImmutable) {
      if (!IsRoot()) GTEST_SKIP() << "needs root to make a directory immutable";
      ASSERT_EQ(removexattr(d.c_str(), "user.b"), 0);
      const int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      int flags = 0;
      const bool made = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                        (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
      close(fd);
      if (!made) GTEST_SKIP() << "this file system keeps no immutable flag";
      undo.set = true;
    }
    const fakesm::Result r = Restore(FromFile(stream_));
    ExpectSuccess(r);
    const int reported = CountReports(r, 84, 1350);
    EXPECT_EQ(reported, c.change == Change::kNone ? 0 : 1) << AllReports(r);
    if (reported > 0) {
      EXPECT_TRUE(HasReport(r, 84, 1350, d)) << AllReports(r);
    }
    EXPECT_EQ(value(d, "user.b"), c.b);
    EXPECT_EQ(value(d + "/f", "user.a"), "1");
  }
}

// -into puts the tree below another directory under its full path; -as replaces the
// tree's own path; a tree below the backed-up one is restored alone.
TEST_F(Volrestore, RelocatesWithIntoAndAs) {
  MakeSampleTree();
  Backup(stream_);
  const std::string into = data_ / "into";
  const struct {
    std::vector<std::string> args;
    std::string source;    // the part of the source that must come back
    std::string restored;  // where it must be
  } cases[] = {
      {{"-trees", src_, "-into", into}, src_, into + src_},
      {{"-trees", src_ + "/sub", "-as", data_ / "subcopy"}, src_ + "/sub", data_ / "subcopy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.restored);
    std::vector<std::string> args = {"-input", stream_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const fakesm::Result r = Restore(args);
    ExpectSuccess(r);
    // Only the selected part of the backup comes back. A hard link of the sub-tree whose
    // data went with a name outside it cannot come back, so the sub-tree is checked by its
    // plain files.
    if (c.source == src_) {
      EXPECT_EQ(CompareTrees(c.source, c.restored), "");
    } else {
      EXPECT_EQ(vexa_test::ReadFile(c.restored + "/b"), "bee\n");
      EXPECT_EQ(vexa_test::ReadFile(c.restored + "/deeper/c"), Pattern(9000, 2));
      EXPECT_FALSE(fs::exists(c.restored + "/a.txt"));
      EXPECT_FALSE(fs::exists(c.restored + "/sub"));
    }
  }
}

// A hard-link group whose data went with a name that is not restored comes back under the
// first name that is: the data are kept on the way, and nothing of them stays behind.
TEST_F(Volrestore, AHardLinkGroupComesBackUnderItsFirstSelectedName) {
  Write(src_ + "/one/x", "shared data\n", 0640);
  fs::create_directories(src_ + "/two");
  fs::create_hard_link(src_ + "/one/x", src_ + "/two/y");
  Write(src_ + "/one/plain", "one\n");
  Write(src_ + "/two/plain", "two\n");
  Own(src_ + "/one/x", 1234, 5678);
  SetTimes(src_, kOld);
  Backup(stream_);
  // The name the backup met first carries the data; the other directory is restored.
  std::string carrier;
  for (const streamdec::Object& o : streamdec::DecodeFile(stream_).objects)
    if ((o.flags & 0x1) && o.dataBytes > 0) carrier = o.name;
  ASSERT_TRUE(carrier == src_ + "/one/x" || carrier == src_ + "/two/y") << carrier;
  const bool oneCarries = carrier == src_ + "/one/x";
  const std::string tree = src_ + (oneCarries ? "/two" : "/one");
  const std::string name = oneCarries ? "y" : "x";

  // Into an existing directory, and into one whose levels the restore makes itself: the
  // kept data lie inside the target, never beside it.
  const std::string made = data_ / "made";
  for (const std::string& target : {dst_, made + "/level"}) {
    SCOPED_TRACE(target);
    // What is made beside the target while the restore runs (the kept data are removed at
    // the end, so the trees afterwards cannot tell).
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, data_.path().c_str(), IN_CREATE), 0);
    const fakesm::Result r = Restore({"-input", stream_, "-trees", tree, "-as", target});
    std::set<std::string> madeBeside;
    alignas(inotify_event) char events[8192];
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;)
      for (ssize_t at = 0; at < got;) {
        const auto* const event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0) madeBeside.insert(event->name);
        at += static_cast<ssize_t>(sizeof *event + event->len);
      }
    close(watch);
    for (const std::string& name : madeBeside)
      EXPECT_TRUE(name == "dst" || name == "made" || name.find("stderr") != std::string::npos)
          << name;
    ExpectSuccess(r);
    EXPECT_FALSE(HasReport(r, 84, 13, "a name that is not restored")) << AllReports(r);
    EXPECT_EQ(vexa_test::ReadFile(target + "/" + name), "shared data\n");
    EXPECT_EQ(vexa_test::ReadFile(target + "/plain"), oneCarries ? "two\n" : "one\n");
    struct stat st;
    ASSERT_EQ(lstat((target + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_nlink, 1u) << "the kept copy stayed";
    if (IsRoot()) {
      EXPECT_EQ(st.st_uid, 1234u);
    }
    std::set<std::string> inside;
    for (const auto& e : fs::directory_iterator(target)) inside.insert(e.path().filename());
    EXPECT_EQ(inside, (std::set<std::string>{name, "plain"}));
  }
  // Nothing new beside the output trees, nothing left of the kept data.
  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(data_.path())) beside.insert(e.path().filename());
  EXPECT_EQ(beside, (std::set<std::string>{"src", "dst", "made", "stream.bin", "backup.stderr",
                                           "restore.stderr"}));
  std::set<std::string> level;
  for (const auto& e : fs::directory_iterator(made)) level.insert(e.path().filename());
  EXPECT_EQ(level, (std::set<std::string>{"level"}));
}

// A tree that names one file, or one name of a hard-link group, brings back that file with
// its data whether an unselected group comes before or after it in the stream, in the
// default mode, with -overwrite and in a preview that tells what the restore does.
TEST_F(Volrestore, ATreeThatNamesOneFileBringsItBackWhateverTheStreamOrder) {
  Write(src_ + "/g/x1", "shared data\n", 0640);
  fs::create_hard_link(src_ + "/g/x1", src_ + "/g/x2");
  Write(src_ + "/a/y", "plain y\n", 0604);
  SetTimes(src_, kOld);
  // The group's stream first, and the file's first.
  const std::string groupFirst = data_ / "group-first.bin";
  const std::string fileFirst = data_ / "file-first.bin";
  Backup(groupFirst, {}, {}, {src_ + "/g", src_ + "/a"});
  Backup(fileFirst, {}, {}, {src_ + "/a", src_ + "/g"});
  // The name the backup met first carries the data; the other one follows it.
  std::string carrier, other;
  for (const streamdec::Object& o : streamdec::DecodeFile(groupFirst).objects) {
    if ((o.flags & 0x1) && o.dataBytes > 0) carrier = o.name;
    if (o.flags & 0x2) other = o.name;
  }
  ASSERT_FALSE(carrier.empty());
  ASSERT_FALSE(other.empty());
  const struct {
    const char* what;
    std::string stream;
    std::string tree;
    std::string data;
    mode_t mode;
  } cases[] = {
      {"file after the group", groupFirst, src_ + "/a/y", "plain y\n", 0604},
      {"file before the group", fileFirst, src_ + "/a/y", "plain y\n", 0604},
      {"link name after its group's data", groupFirst, other, "shared data\n", 0640},
      {"the name that carries the data", groupFirst, carrier, "shared data\n", 0640},
  };
  const std::string dst = data_ / "dst";
  for (const auto& c : cases) {
    const std::string target = dst + "/" + fs::path(c.tree).filename().string();
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{"-preview"}, {}, {"-overwrite"}}) {
      SCOPED_TRACE(std::string(c.what) + " " + (mode.empty() ? "" : mode[0]));
      fs::remove_all(dst);
      fs::create_directories(dst);
      std::vector<std::string> args = {"-input", c.stream, "-trees", c.tree, "-as", target, "-log"};
      args.insert(args.end(), mode.begin(), mode.end());
      const fakesm::Result r = Restore(args);
      ExpectSuccess(r);
      EXPECT_EQ(CountReports(r, 84, 130), 1) << AllReports(r);  // listed: one object
      for (const int warning : {13, 68, 69, 70, 113, 142, 143})
        EXPECT_FALSE(HasReport(r, 84, warning)) << warning << "\n" << AllReports(r);
      std::set<std::string> inside;
      for (const auto& e : fs::directory_iterator(dst)) inside.insert(e.path().filename());
      if (!mode.empty() && mode[0] == "-preview") {
        EXPECT_TRUE(inside.empty()) << "made in a preview: " << *inside.begin();
        continue;
      }
      EXPECT_EQ(inside, (std::set<std::string>{fs::path(target).filename()}));
      struct stat st {};
      ASSERT_EQ(lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(vexa_test::ReadFile(target), c.data);
    }
  }
}

// Every name the backup writes comes back, also where -into makes the output path longer
// than the system takes in one path. The trees are made and read one component at a time.
TEST_F(Volrestore, RestoresNamesBeyondThePathLimitBelowInto) {
  // Paths the backup can still name (below 4,096 characters), the deepest near that limit.
  std::string rel;
  const std::vector<size_t> marks = {1000, 2500, 3800};
  std::vector<std::string> files;
  for (const size_t mark : marks) {
    while (src_.size() + rel.size() < mark)
      rel += "/" + std::string(150, 'p') + std::to_string(rel.size());
    files.push_back(rel + "/file" + std::to_string(mark));
  }
  for (const std::string& file : files) {
    const int fd = vexa_test::WalkTo(src_, file, true, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0) << file.size();
    ASSERT_EQ(write(fd, file.data(), 16), 16);
    close(fd);
  }
  Backup(stream_);
  const std::string into = data_ / std::string(200, 'i');
  const fakesm::Result r = Restore({"-input", stream_, "-trees", src_, "-into", into});
  ExpectSuccess(r);
  EXPECT_FALSE(HasReport(r, 84, 84)) << AllReports(r);
  ASSERT_GT(into.size() + src_.size() + files.back().size(), size_t(PATH_MAX));
  for (const std::string& file : files) {
    SCOPED_TRACE(file.size());
    const int fd = vexa_test::WalkTo(into + src_, file, false, O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[32] = {};
    EXPECT_EQ(read(fd, buffer, sizeof buffer), 16);
    close(fd);
    EXPECT_EQ(std::string(buffer, 16), file.substr(0, 16));
  }
}

// An existing tree: the default keeps what is newer on disk and replaces what is older;
// -overwrite replaces both; -no_overwrite keeps both (and does not enter the existing
// directory at all). Objects the backup does not have stay.
TEST_F(Volrestore, OverwriteModesAgainstAnExistingTree) {
  Write(src_ + "/older", "backup older\n");
  Write(src_ + "/newer", "backup newer\n");
  Write(src_ + "/only", "only in backup\n");
  SetTimes(src_, kOld);
  Backup(stream_);
  const struct {
    const char* option;  // null: the default
    bool olderReplaced, newerReplaced, missingRestored;
  } cases[] = {{nullptr, true, false, true},
               {"-overwrite", true, true, true},
               {"-no_overwrite", false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option ? c.option : "default");
    fs::remove_all(dst_);
    Write(dst_ + "/older", "disk older\n");
    Write(dst_ + "/newer", "disk newer\n");
    Write(dst_ + "/extra", "only on disk\n");
    const struct timespec before[2] = {{kOld - 100000, 0}, {kOld - 100000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dst_ + "/older").c_str(), before, 0), 0);
    std::vector<std::string> more;
    if (c.option) more.push_back(c.option);
    const fakesm::Result r = Restore(FromFile(stream_, more));
    ExpectSuccess(r);
    EXPECT_EQ(vexa_test::ReadFile(dst_ + "/older"),
              c.olderReplaced ? "backup older\n" : "disk older\n");
    EXPECT_EQ(vexa_test::ReadFile(dst_ + "/newer"),
              c.newerReplaced ? "backup newer\n" : "disk newer\n");
    if (c.missingRestored) {
      EXPECT_EQ(vexa_test::ReadFile(dst_ + "/only"), "only in backup\n");
    }
    EXPECT_EQ(vexa_test::ReadFile(dst_ + "/extra"), "only on disk\n");
  }
}

// A name in the stream with a ".." component is refused (84/13) and nothing is written
// outside the output tree; the rest of the stream is restored.
TEST_F(Volrestore, RefusesStreamNamesWithDotDotAndWritesNothingOutside) {
  Write(src_ + "/dd/escape", "must not leave the tree\n");
  Write(src_ + "/fine", "fine\n");
  SetTimes(src_, kOld);
  Backup(stream_);
  // The same number of bytes: "<src>/dd/escape" becomes "<src>/../escape" in place.
  std::string bytes = vexa_test::ReadFile(stream_);
  const std::string from = src_ + "/dd/escape";
  const std::string to = src_ + "/../escape";
  int patched = 0;
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    bytes.replace(at, from.size(), to);
    ++patched;
  }
  ASSERT_GT(patched, 0);
  const std::string patchedStream = data_ / "patched.bin";
  Write(patchedStream, bytes);

  const fakesm::Result r = Restore(FromFile(patchedStream));
  EXPECT_FALSE(r.timedOut) << r.Dump();
  EXPECT_TRUE(HasReport(r, 84, 13, "is refused")) << AllReports(r);
  EXPECT_EQ(vexa_test::ReadFile(dst_ + "/fine"), "fine\n");
  EXPECT_FALSE(fs::exists(data_ / "escape"));
  EXPECT_FALSE(fs::exists(dst_ + "/dd/escape"));
  // Nothing new beside the output tree.
  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(data_.path())) beside.insert(e.path().filename());
  EXPECT_EQ(beside, (std::set<std::string>{"src", "dst", "stream.bin", "patched.bin",
                                           "backup.stderr", "restore.stderr"}));
  EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.Dump();
}

// Root restores into a directory that another user owns; that user swaps it (renames it
// away and puts a symbolic link to a directory of root's in its place, again and again)
// while ten thousand files are restored. Nothing may land where the link leads: the
// restore goes on into the directory it was given, wherever that went.
TEST_F(Volrestore, IntoDirectorySwappedForALinkDuringTheRestoreLeaksNothing) {
  if (!IsRoot()) GTEST_SKIP() << "needs root: the -into directory belongs to another user";
  constexpr uid_t kUser = 1500;
  constexpr int kDirs = 10;
  constexpr int kFilesPerDir = 1000;
  for (int d = 0; d < kDirs; ++d) {
    const std::string dir = src_ + "/d" + std::to_string(d);
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerDir; ++f) Write(dir + "/f" + std::to_string(f), "x", 0644);
  }
  SetTimes(src_, kOld);
  Backup(stream_);

  const std::string home = data_ / "home1500";
  const std::string into = home + "/restore";
  const std::string away = home + "/restore.away";
  const std::string outside = data_ / "outside";
  fs::create_directories(into);
  Own(home, kUser, kUser);
  Own(into, kUser, kUser);
  // Root's directory, with an older copy of a file the restore writes: the default merge
  // would replace it if the restore were led there.
  const std::string bait = outside + src_ + "/d9/f999";
  Write(bait, "root's own\n", 0600);
  const struct timespec longAgo[2] = {{kOld - 100000, 0}, {kOld - 100000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, bait.c_str(), longAgo, 0), 0);
  const std::map<std::string, Node> outsideBefore = Scan(outside);

  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    // Once the restore writes, the directory goes away and the link comes, back and forth.
    std::error_code ec;
    while (!done && fs::is_empty(into, ec)) usleep(200);
    while (!done) {
      if (rename(into.c_str(), away.c_str()) != 0) break;
      if (symlink(outside.c_str(), into.c_str()) == 0) ++swaps;
      usleep(2000);
      unlink(into.c_str());
      rename(away.c_str(), into.c_str());
      usleep(500);
    }
  });
  const fakesm::Result r = Restore({"-input", stream_, "-trees", src_, "-into", into});
  done = true;
  swapper.join();
  struct stat st;
  if (lstat(into.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(into.c_str());
  if (lstat(away.c_str(), &st) == 0) {
    ASSERT_EQ(rename(away.c_str(), into.c_str()), 0);
  }

  ExpectSuccess(r);
  RecordProperty("swaps", swaps.load());
  EXPECT_GT(swaps.load(), 0) << "the restore ended before the directory was swapped";
  const std::map<std::string, Node> outsideAfter = Scan(outside);
  std::string leaked;
  for (const auto& [rel, node] : outsideAfter)
    if (!outsideBefore.count(rel)) leaked += rel + "\n";
  EXPECT_EQ(leaked, "") << "written where the link led";
  EXPECT_EQ(vexa_test::ReadFile(bait), "root's own\n");
  EXPECT_EQ(CompareTrees(src_, into + src_), "");
}

// A file system that runs out of room while objects are created (here out of inodes)
// ends the restore at once with "the file system is full" (84/125) and exit 4, as a full
// disk met while writing does: not with a report per object and a completed restore. The
// object that could not be made is reported once, and nothing is set on it afterwards.
TEST_F(Volrestore, AFileSystemFullWhenCreatingEndsTheRestore) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to mount a small file system";
  const struct {
    const char* what;
    const char* prefix;  // of the objects that fill the file system
    int message;         // the report of the creation that failed
  } cases[] = {{"files", "f", 13}, {"directories", "d", 83}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(src_);
    fs::create_directories(src_);
    for (int i = 0; i < 60; ++i) {
      const std::string path = src_ + "/" + c.prefix + std::to_string(i);
      if (c.message == 83) {
        fs::create_directories(path);
      } else {
        Write(path, "x");
      }
    }
    SetTimes(src_, kOld);
    fs::remove(stream_);
    Backup(stream_);
    const std::string small = data_ / "small";
    fs::create_directories(small);
    if (mount("vexa-e2e", small.c_str(), "tmpfs", 0, "size=4m,nr_inodes=24") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    struct Unmount {
      std::string path;
      ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    const fakesm::Result r = Restore({"-input", stream_, "-trees", src_, "-as", small + "/dst"});
    ExpectFailure(r, 4);
    EXPECT_TRUE(HasReport(r, 84, 125)) << AllReports(r);
    EXPECT_EQ(CountReports(r, 84, c.message), 1) << AllReports(r);
    for (const int setting : {72, 73, 76})  // owner, mode, times
      EXPECT_FALSE(HasReport(r, 84, setting)) << AllReports(r);
    EXPECT_FALSE(HasReport(r, 84, 132)) << "reported as completed";
  }
}

// A stream that ends in the middle of a file's data: the file is named as not restored,
// and nothing is left of it that the next restore (merge mode, the default) would keep as
// newer than the backup; that restore brings it back whole.
TEST_F(Volrestore, AFileCutOffByTheStreamIsNotLeftForTheNextRestore) {
  const std::string big = Pattern(200000, 3);
  Write(src_ + "/a.txt", "hello\n", 0644);
  Write(src_ + "/big.bin", big, 0644);
  SetTimes(src_, kOld);
  Backup(stream_);
  std::ifstream in(stream_, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = bytes.find(big.substr(100000, 256));
  ASSERT_NE(at, std::string::npos) << "the file's data are not found in the stream";
  const std::string cut = data_ / "cut.bin";
  Write(cut, bytes.substr(0, at));

  const fakesm::Result first = Restore(FromFile(cut));
  EXPECT_FALSE(first.timedOut) << first.Dump();
  EXPECT_NE(first.exitCode, 0) << first.Dump();
  std::string named;
  for (const fakesm::Report& report : first.reports)
    if (report.Names(84, 113)) named += report.text + "\n";
  EXPECT_NE(named.find(dst_ + "/big.bin"), std::string::npos) << AllReports(first);
  EXPECT_FALSE(fs::exists(dst_ + "/big.bin")) << "what was written of it is left";

  const fakesm::Result second = Restore(FromFile(stream_));
  ExpectSuccess(second);
  EXPECT_EQ(CompareTrees(src_, dst_), "") << AllReports(second);
}

// An interrupted restore (the session manager aborts it while the media agent holds the
// rest of the stream back) is resumed from its checkpoint: the new run skips what the first
// one finished, recreates the object that was in progress, and the tree comes back whole.
TEST_F(Volrestore, ResumesAnInterruptedRestoreFromItsCheckpoint) {
  constexpr int kDirs = 3;
  constexpr int kFiles = 10;
  for (int d = 0; d < kDirs; ++d)
    for (int f = 0; f < kFiles; ++f)
      Write(src_ + "/d" + std::to_string(d) + "/f" + std::to_string(f),
            Pattern(2500, unsigned(d * kFiles + f)), 0640);
  SetTimes(src_, kOld);
  Backup(stream_);
  constexpr int kObjects = 1 + kDirs + kDirs * kFiles;
  const std::string startTime = std::to_string(time(nullptr));

  // First run: three blocks, then the abort after the first object was restored.
  fakema::Options mo = Serving(fakema::Mode::kDirect, stream_);
  mo.holdAfterBlocks = 3;
  const auto peer = vexa_test::StartMediaAgent(mo);
  ASSERT_TRUE(peer);
  fakesm::Options first = RestoreOptions(
      {"-ma", "127.0.0.1", std::to_string(peer->port()), "-id", std::to_string(kDaId), "-trees",
       src_, "-as", dst_, "-log", "-start_time", startTime, "-session_id", "session/1"},
      {"KZ2RDANET=0"});
  auto aborted = std::make_shared<bool>(false);
  first.onMessage = [aborted](fakesm::Session& s, const fakesm::Message& m) {
    if (*aborted || m.number != fakesm::kMsgReport) return;
    if (s.Collected().reports.back().Names(84, 130)) {
      *aborted = true;
      s.Send(fakesm::kMsgAbort, {});
    }
  };
  const fakesm::Result r1 = fakesm::Run(first);
  const fakema::Result m1 = peer->Wait();
  ExpectFailure(r1, 1);
  EXPECT_TRUE(m1.abortSeen) << m1.Dump();
  EXPECT_TRUE(m1.held) << "the rest of the stream was never served";
  EXPECT_FALSE(r1.checkpoints.empty()) << r1.Dump();
  const int listed1 = CountReports(r1, 84, 130);
  ASSERT_GT(listed1, 0);
  ASSERT_LT(listed1, kObjects);
  EXPECT_NE(CompareTrees(src_, dst_), "") << "the first run restored everything";

  // Second run: the whole stream from the file, resuming the first session.
  const fakesm::Result r2 =
      Restore(FromFile(stream_, {"-log", "-start_time", startTime, "-session_id", "session/2",
                                 "-resume", "session/1"}));
  ExpectSuccess(r2);
  const int listed2 = CountReports(r2, 84, 130);
  EXPECT_LT(listed2, kObjects) << "the resumed run skips what the first one finished\n"
                               << AllReports(r2);
  EXPECT_GE(listed1 + listed2, kObjects) << AllReports(r1) << AllReports(r2);
  EXPECT_EQ(CompareTrees(src_, dst_), "");
}

// ---- Interrupted, failed and repeated restores ----------------------------------------------

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The names below `top` that the restore gives what is not whole yet.
std::vector<std::string> Leftovers(const std::string& top) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(top, ec))
    if (e.path().filename().string().rfind(".vexa-", 0) == 0) found.push_back(e.path().string());
  return found;
}

// Regular files below `restored` (not the restore's own names) whose bytes differ from
// their source below `source`: what a killed restore left as if it were whole.
std::vector<std::string> PartialFiles(const std::string& source, const std::string& restored) {
  std::vector<std::string> partial;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(restored, ec)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || e.is_symlink() || name.rfind(".vexa-", 0) == 0) continue;
    const std::string rel = e.path().string().substr(restored.size());
    if (vexa_test::ReadFile(e.path().string()) != vexa_test::ReadFile(source + rel))
      partial.push_back(rel);
  }
  return partial;
}

// The block counts of the stream after which a restore stops at the records of `object`, in
// this order: its first, middle and last data record and its end record (the restore is
// killed once it has taken every block up to and including that record's).
std::vector<uint64_t> KillPoints(const streamdec::Object& object) {
  std::vector<uint64_t> data;
  uint64_t end = 0;
  for (const streamdec::Record& rec : object.records) {
    if (rec.type == fakema::kRecObjData) data.push_back(rec.block + 1);
    if (rec.type == fakema::kRecObjEnd) end = rec.block + 1;
  }
  if (data.empty()) return {end};
  return {data.front(), data[data.size() / 2], data.back(), end};
}

// A restore that is killed (SIGKILL) while it writes a large file or a hard-linked file,
// or once it has written one, is run again with the default options: the tree comes back
// whole, nothing of the killed run is left, and nothing is reported as newer and kept. The
// killed run never leaves a partial file under a restored name.
TEST_F(Volrestore, ARestoreKilledAnywhereIsCompletedByTheNextRun) {
  Write(src_ + "/big", Pattern(1 << 20, 5), 0640);
  Write(src_ + "/hl/a", Pattern(400000, 6), 0604);
  fs::create_directories(src_ + "/z");
  fs::create_hard_link(src_ + "/hl/a", src_ + "/hl/b");
  fs::create_hard_link(src_ + "/hl/a", src_ + "/z/c");
  Write(src_ + "/small", "small\n", 0600);
  fs::create_symlink("small", src_ + "/link");
  ASSERT_EQ(chmod((src_ + "/hl").c_str(), 0750), 0);
  SetTimes(src_, kOld);
  Backup(stream_);
  const streamdec::Listing listing = streamdec::DecodeFile(stream_);
  ASSERT_TRUE(listing.Clean()) << Listed(listing);
  std::set<uint64_t> points;
  bool carrier = false;
  for (const streamdec::Object& o : listing.objects) {
    const bool linked = (o.flags & streamdec::kFlagLastLink) != 0;
    carrier = carrier || linked;
    if (o.name == src_ + "/big" || linked)
      for (const uint64_t n : KillPoints(o)) points.insert(n);
    // A later name of the group: the file is whole, the name still to come.
    if (o.IsFurtherLink() && !o.records.empty()) points.insert(o.records.front().block);
  }
  ASSERT_TRUE(carrier) << "the hard-linked file carries its data under one name";
  points.erase(0);
  // A point at the last block is the end of the stream: the restore is over by then.
  points.erase(points.lower_bound(listing.totals.blocks), points.end());
  ASSERT_GE(points.size(), 6u);
  for (const uint64_t n : points) {
    SCOPED_TRACE("killed after block " + std::to_string(n));
    std::error_code ec;
    fs::remove_all(dst_, ec);
    KilledRestore(stream_, n, {"-trees", src_, "-as", dst_});
    EXPECT_EQ(PartialFiles(src_, dst_), std::vector<std::string>{});
    const fakesm::Result again = Restore(FromFile(stream_));
    ExpectSuccess(again);
    EXPECT_EQ(CompareTrees(src_, dst_), "") << AllReports(again);
    EXPECT_EQ(Leftovers(dst_), std::vector<std::string>{});
    EXPECT_FALSE(HasReport(again, 84, 68)) << AllReports(again);
  }
}

// Directories of many files (whose next files the agent makes ahead in a thread of its own)
// between directories of a few, each file with its own mode: the tree comes back whole and
// equal, nothing made ahead is ever seen; killed in the middle of a large directory, the
// run leaves no file that is not whole and the next run completes the tree.
TEST_F(Volrestore, DirectoriesOfManyFilesComeBackWholeAlsoAfterAKill) {
  for (int d = 0; d < 3; ++d) {
    const std::string dir = src_ + "/many" + std::to_string(d);
    for (int f = 0; f < 400; ++f)
      Write(dir + "/f" + std::to_string(f), Pattern(100 + static_cast<size_t>(f * 37 % 3000), f),
            f % 3 == 0 ? 0600 : 0644);
    Write(src_ + "/few" + std::to_string(d) + "/only", "one\n", 0640);
  }
  SetTimes(src_, kOld);
  Backup(stream_);
  const streamdec::Listing listing = streamdec::DecodeFile(stream_);
  ASSERT_TRUE(listing.Clean()) << Listed(listing);

  const fakesm::Result r = Restore(FromFile(stream_));
  ExpectSuccess(r);
  EXPECT_EQ(CompareTrees(src_, dst_), "") << AllReports(r);
  EXPECT_EQ(Leftovers(dst_), std::vector<std::string>{});

  // Killed at the data of the 300th file of the second large directory.
  uint64_t point = 0;
  for (const streamdec::Object& o : listing.objects)
    if (o.name == src_ + "/many1/f300") point = KillPoints(o).front();
  ASSERT_GT(point, 0u);
  std::error_code ec;
  fs::remove_all(dst_, ec);
  KilledRestore(stream_, point, {"-trees", src_, "-as", dst_});
  EXPECT_EQ(PartialFiles(src_, dst_), std::vector<std::string>{});
  EXPECT_EQ(Leftovers(dst_), std::vector<std::string>{});
  const fakesm::Result again = Restore(FromFile(stream_));
  ExpectSuccess(again);
  EXPECT_EQ(CompareTrees(src_, dst_), "") << AllReports(again);
}

// The modes of the directories from `into` (exclusive) down to `into` + `path`, one line
// each ("<mode> <path>").
std::string ModesBelow(const std::string& into, const std::string& path) {
  std::string modes;
  std::string at = into;
  for (const auto& part : fs::path(path).relative_path()) {
    at += "/" + part.string();
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) return modes + "missing " + at + "\n";
    char line[32];
    snprintf(line, sizeof line, "%04o ", static_cast<unsigned>(st.st_mode & 07777));
    modes += line + at + "\n";
  }
  return modes;
}

// What ModesBelow gives for levels a restore made up (0755) from `into` down to `into` +
// `path`.
std::string MadeUpModes(const std::string& into, const std::string& path) {
  std::string modes;
  std::string at = into;
  for (const auto& part : fs::path(path).relative_path()) {
    at += "/" + part.string();
    modes += "0755 " + at + "\n";
  }
  return modes;
}

// The directories a restore makes above what it restores (levels of -into, and directories
// of the stream that are not selected themselves) get their modes as in a clean run: also
// when an unselected hard-link group made them first for its kept data, and when a killed
// run made them and the next run finishes its work. A directory of the user's that the
// restore only enters keeps its mode.
TEST_F(Volrestore, DirectoriesAboveWhatIsRestoredGetTheirModesAlsoAfterAKill) {
  Write(src_ + "/g/x1", "shared data\n", 0640);
  fs::create_hard_link(src_ + "/g/x1", src_ + "/g/x2");
  Write(src_ + "/a/b/y", "plain y\n", 0604);
  Write(src_ + "/a/big", Pattern(1 << 20, 3), 0644);
  ASSERT_EQ(chmod((src_ + "/a").c_str(), 0751), 0);
  ASSERT_EQ(chmod((src_ + "/a/b").c_str(), 0705), 0);
  SetTimes(src_, kOld);
  const std::string stream = data_ / "group-first.bin";
  Backup(stream, {}, {}, {src_ + "/g", src_ + "/a"});
  const std::string into = data_ / "into";
  // What a clean run gives: made-up levels 0755, src_/a and src_/a/b their own modes.
  const std::string expected =
      MadeUpModes(into, src_) + "0751 " + into + src_ + "/a\n" + "0705 " + into + src_ + "/a/b\n";
  const std::string yTree = src_ + "/a/b/y";

  // A clean run that selects one file after the unselected group.
  fs::remove_all(into);
  fs::create_directories(into);
  ExpectSuccess(Restore({"-input", stream, "-trees", yTree, "-into", into}));
  EXPECT_EQ(ModesBelow(into, src_ + "/a/b"), expected);
  EXPECT_EQ(vexa_test::ReadFile(into + yTree), "plain y\n");
  EXPECT_EQ(Leftovers(into), std::vector<std::string>{});

  // A run killed while it writes big, then the same command again.
  uint64_t point = 0;
  for (const streamdec::Object& o : streamdec::DecodeFile(stream).objects)
    if (o.name == src_ + "/a/big") point = KillPoints(o)[1];
  ASSERT_GT(point, 0u);
  fs::remove_all(into);
  fs::create_directories(into);
  KilledRestore(stream, point, {"-trees", src_ + "/a", "-into", into});
  // A preview of the same command changes nothing of what the killed run left.
  const std::vector<std::string> left = Leftovers(into);
  const std::string leftModes = ModesBelow(into, src_ + "/a/b");
  EXPECT_NE(left, std::vector<std::string>{});
  const fakesm::Result preview =
      Restore({"-input", stream, "-trees", src_ + "/a", "-into", into, "-preview"});
  ExpectSuccess(preview);
  EXPECT_EQ(Leftovers(into), left) << AllReports(preview);
  EXPECT_EQ(ModesBelow(into, src_ + "/a/b"), leftModes);
  const fakesm::Result again = Restore({"-input", stream, "-trees", src_ + "/a", "-into", into});
  ExpectSuccess(again);
  EXPECT_EQ(ModesBelow(into, src_ + "/a/b"), expected) << AllReports(again);
  EXPECT_EQ(CompareTrees(src_ + "/a", into + src_ + "/a"), "") << AllReports(again);
  EXPECT_EQ(Leftovers(into), std::vector<std::string>{});

  // A directory of the user's at the working mode is entered and left as it is.
  fs::remove_all(into);
  const std::string top = into + "/" + fs::path(src_).relative_path().begin()->string();
  fs::create_directories(top);
  ASSERT_EQ(chmod(top.c_str(), 0700), 0);
  ExpectSuccess(Restore({"-input", stream, "-trees", yTree, "-into", into}));
  EXPECT_EQ(Lstat(top).st_mode & 07777, 0700u);
  EXPECT_EQ(vexa_test::ReadFile(into + yTree), "plain y\n");
}

// Data kept for a hard-link name still to come live in a directory of the restore's own
// inside the output; a killed restore leaves it, and the next restore into the same place
// removes it.
TEST_F(Volrestore, DataKeptByAKilledRestoreAreRemovedByTheNextOne) {
  Write(src_ + "/a/one", Pattern(300000, 8), 0644);
  fs::create_directories(src_ + "/b");
  fs::create_hard_link(src_ + "/a/one", src_ + "/b/two");
  SetTimes(src_, kOld);
  Backup(stream_);
  // The group's data come with the name the backup met first; the tree of the other name
  // is restored, so they are kept until that name comes.
  const streamdec::Listing listing = streamdec::DecodeFile(stream_);
  uint64_t point = 0;
  std::string later;
  for (const streamdec::Object& o : listing.objects) {
    if (o.flags & streamdec::kFlagLastLink) point = KillPoints(o)[1];  // amid its data
    if (o.IsFurtherLink()) later = o.name;
  }
  ASSERT_GT(point, 0u) << Listed(listing);
  ASSERT_FALSE(later.empty()) << Listed(listing);
  const std::string tree = later.substr(0, later.rfind('/'));
  const std::vector<std::string> selected = {"-trees", tree, "-as", dst_};
  KilledRestore(stream_, point, selected);
  ASSERT_FALSE(Leftovers(dst_).empty()) << "the kept data are where the next run finds them";
  std::vector<std::string> again = {"-input", stream_};
  again.insert(again.end(), selected.begin(), selected.end());
  const fakesm::Result r = Restore(again);
  ExpectSuccess(r);
  EXPECT_EQ(Leftovers(dst_), std::vector<std::string>{});
  EXPECT_EQ(vexa_test::ReadFile(later.replace(0, tree.size(), dst_)), Pattern(300000, 8));
}

// Data kept for a hard-link name still to come lie in the first tree's output root, whose
// missing levels the restore makes for them. Where the walk never reaches such a level
// (the tree is not in the backup: nothing is restored under it), the run that did all it
// was to do leaves nothing of it: no level made for the kept data alone, no mark, no kept
// data. A level that is also a directory of the stream restored above a tree keeps its
// backed-up mode and time, and the group comes back as one file under its selected names.
TEST_F(Volrestore, LevelsMadeOnlyForKeptDataAreGoneAtTheEndOfTheRun) {
  Write(src_ + "/g/x1", "shared data\n", 0640);
  fs::create_directories(src_ + "/h");
  fs::create_hard_link(src_ + "/g/x1", src_ + "/h/x2");
  fs::create_hard_link(src_ + "/g/x1", src_ + "/h/x3");
  Write(src_ + "/h/plain", "plain\n", 0604);
  Write(src_ + "/z/zf", "zf\n");
  ASSERT_EQ(chmod((src_ + "/h").c_str(), 0751), 0);
  ASSERT_EQ(chmod((src_ + "/z").c_str(), 0750), 0);
  SetTimes(src_, kOld);
  Backup(stream_, {}, {}, {src_ + "/g", src_ + "/h", src_ + "/z"});
  // The group's data come with g/x1, which is not restored: they are kept for h/x2.
  std::string carrier;
  for (const streamdec::Object& o : streamdec::DecodeFile(stream_).objects)
    if ((o.flags & streamdec::kFlagLastLink) && o.dataBytes > 0) carrier = o.name;
  ASSERT_EQ(carrier, src_ + "/g/x1");
  const std::string into = data_ / "into";
  // The levels of -into down to h: made up (0755) but h, which has its own mode.
  const std::string aboveH = MadeUpModes(into, src_) + "0751 " + into + src_ + "/h\n";
  const struct {
    const char* what;
    std::string first;  // the first tree, where the data are kept; not in the backup
    std::string gone;   // the highest level made for the kept data alone
  } cases[] = {
      {"levels of a tree the backup does not hold", src_ + "/q/r", src_ + "/q"},
      {"a tree below a directory restored above it", src_ + "/z/nothere", src_ + "/z/nothere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(into);
    fs::create_directories(into);
    const fakesm::Result r =
        Restore({"-input", stream_, "-trees", c.first, src_ + "/h", "-into", into});
    ExpectSuccess(r);
    EXPECT_TRUE(HasReport(r, 84, 144, c.first)) << AllReports(r);
    EXPECT_FALSE(HasReport(r, 84, 13)) << AllReports(r);
    EXPECT_EQ(Leftovers(into), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(into + c.gone)) << ModesBelow(into, c.first);
    EXPECT_EQ(ModesBelow(into, src_ + "/h"), aboveH);
    EXPECT_EQ(Lstat(into + src_ + "/h").st_mtim.tv_sec, Lstat(src_ + "/h").st_mtim.tv_sec);
    if (c.first.rfind(src_ + "/z/", 0) == 0) {
      const struct stat z = Lstat(into + src_ + "/z");
      EXPECT_EQ(z.st_mode & 07777, 0750u);
      EXPECT_EQ(z.st_mtim.tv_sec, Lstat(src_ + "/z").st_mtim.tv_sec);
      EXPECT_FALSE(fs::exists(into + src_ + "/z/zf"));
    }
    // Only the selected names: one file, its data and mode.
    const std::string h = into + src_ + "/h";
    const struct stat x2 = Lstat(h + "/x2");
    const struct stat x3 = Lstat(h + "/x3");
    EXPECT_EQ(x2.st_ino, x3.st_ino);
    EXPECT_EQ(x2.st_nlink, 2u);
    EXPECT_EQ(x2.st_mode & 07777, 0640u);
    EXPECT_EQ(vexa_test::ReadFile(h + "/x2"), "shared data\n");
    EXPECT_EQ(vexa_test::ReadFile(h + "/plain"), "plain\n");
    EXPECT_FALSE(fs::exists(into + src_ + "/g"));
  }
}

// A restore that the session manager aborts while it writes a large file ends without
// leaving any part of that file, under its name or another, and keeps the copy it was to
// replace.
TEST_F(Volrestore, AnAbortedRestoreLeavesNothingOfTheFileItWasWriting) {
  Write(src_ + "/big", Pattern(1 << 20, 13), 0640);
  SetTimes(src_, kOld);
  Backup(stream_);
  Write(dst_ + "/big", "the old copy", 0600);
  const streamdec::Listing listing = streamdec::DecodeFile(stream_);
  uint64_t point = 0;
  for (const streamdec::Object& o : listing.objects)
    if (o.name == src_ + "/big") point = KillPoints(o)[1];  // amid its data
  ASSERT_GT(point, 0u);
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  fakema::Options mo = Serving(fakema::Mode::kDirect, stream_);
  mo.holdAfterBlocks = int(point);
  mo.onAck = [point, waiting](uint64_t acks) {
    if (acks == point) *waiting = true;
  };
  const auto peer = vexa_test::StartMediaAgent(mo);
  ASSERT_TRUE(peer);
  fakesm::Options o =
      RestoreOptions({"-ma", "127.0.0.1", std::to_string(peer->port()), "-id",
                      std::to_string(kDaId), "-trees", src_, "-as", dst_, "-overwrite"},
                     {"KZ2RDANET=0"});
  auto aborted = std::make_shared<bool>(false);
  o.onTick = [waiting, aborted](fakesm::Session& session) {
    if (*aborted || !*waiting) return;
    *aborted = true;
    session.Send(fakesm::kMsgAbort, {});
  };
  const fakesm::Result r = fakesm::Run(o);
  peer->Wait();
  ExpectFailure(r, 1);
  EXPECT_TRUE(HasReport(r, 84, 113, dst_ + "/big")) << AllReports(r);
  EXPECT_EQ(vexa_test::ReadFile(dst_ + "/big"), "the old copy");
  EXPECT_EQ(Leftovers(dst_), std::vector<std::string>{});
}

// A restore that is resumed after the first run was killed (SIGKILL) gives the directories
// that run had made and left open their own mode, owner and times.
TEST_F(Volrestore, AResumedRestoreGivesTheDirectoriesTheKilledRunLeftOpenTheirAttributes) {
  Write(src_ + "/top/mid/big", Pattern(600000, 9), 0640);
  Write(src_ + "/top/mid/after", "after\n", 0600);
  Write(src_ + "/top/later", "later\n", 0644);
  ASSERT_EQ(chmod((src_ + "/top/mid").c_str(), 0751), 0);
  ASSERT_EQ(chmod((src_ + "/top").c_str(), 0705), 0);
  Own(src_ + "/top/mid", 1234, 5678);
  SetTimes(src_, kOld);
  Backup(stream_);
  const streamdec::Listing listing = streamdec::DecodeFile(stream_);
  uint64_t point = 0;
  for (const streamdec::Object& o : listing.objects)
    if (o.name == src_ + "/top/mid/big") point = KillPoints(o)[1];  // amid its data
  ASSERT_GT(point, 0u);
  const std::string startTime = std::to_string(time(nullptr));
  KilledRestore(stream_, point,
                {"-trees", src_, "-as", dst_, "-start_time", startTime, "-session_id", "session/1"},
                {"KZ2CHECKPOINTFLUSHINTERVAL=0"});
  ASSERT_EQ(Lstat(dst_ + "/top/mid").st_mode & 07777, 0700u) << "as the killed run made it";
  const fakesm::Result resumed = Restore(FromFile(
      stream_, {"-start_time", startTime, "-session_id", "session/2", "-resume", "session/1"}));
  ExpectSuccess(resumed);
  EXPECT_EQ(CompareTrees(src_, dst_), "") << AllReports(resumed);
  EXPECT_EQ(Leftovers(dst_), std::vector<std::string>{});
}

// A restore killed (SIGKILL) after it began a hard-link group, resumed from its checkpoint:
// the names of the group that the resumed run makes are linked to the file the killed run
// restored, so the group comes back as one file under all its names. Killed amid the
// group's data, and amid a file that follows the group's first names.
TEST_F(Volrestore, AResumedRestoreKeepsAHardLinkGroupTheKilledRunBeganWhole) {
  Write(src_ + "/a/one", Pattern(300000, 21), 0640);
  fs::create_hard_link(src_ + "/a/one", src_ + "/a/two");
  Write(src_ + "/big", Pattern(600000, 22), 0600);
  fs::create_directories(src_ + "/c");
  fs::create_hard_link(src_ + "/a/one", src_ + "/c/three");
  SetTimes(src_, kOld);
  // The group's first names, then big, then its last name.
  Backup(stream_, {}, {}, {src_ + "/a", src_ + "/big", src_ + "/c"});
  const streamdec::Listing listing = streamdec::DecodeFile(stream_);
  std::vector<uint64_t> points;
  for (const streamdec::Object& o : listing.objects)
    if (o.name == src_ + "/big" || (o.flags & streamdec::kFlagLastLink))
      points.push_back(KillPoints(o)[1]);  // amid its data
  ASSERT_EQ(points.size(), 2u) << Listed(listing);
  // The output root is a level above what the stream holds: a clean run gives it the mode a
  // made-up level gets, and so must the resumed run of a killed one.
  ExpectSuccess(Restore(FromFile(stream_)));
  const mode_t cleanRoot = Lstat(dst_).st_mode & 07777;
  ASSERT_NE(cleanRoot, 0700u);
  int session = 0;
  for (const uint64_t point : points) {
    SCOPED_TRACE("killed after block " + std::to_string(point));
    std::error_code ec;
    fs::remove_all(dst_, ec);
    const std::string failed = "session/" + std::to_string(++session);
    const std::string resuming = "session/" + std::to_string(++session);
    const std::string startTime = std::to_string(time(nullptr));
    KilledRestore(stream_, point,
                  {"-trees", src_, "-as", dst_, "-start_time", startTime, "-session_id", failed},
                  {"KZ2CHECKPOINTFLUSHINTERVAL=0"});
    const fakesm::Result resumed = Restore(
        FromFile(stream_, {"-start_time", startTime, "-session_id", resuming, "-resume", failed}));
    ExpectSuccess(resumed);
    for (const char* dir : {"/a", "/c"})
      EXPECT_EQ(CompareTrees(src_ + dir, dst_ + dir), "") << dir << AllReports(resumed);
    EXPECT_EQ(vexa_test::ReadFile(dst_ + "/big"), Pattern(600000, 22));
    const struct stat one = Lstat(dst_ + "/a/one");
    EXPECT_EQ(one.st_nlink, 3u);
    for (const char* name : {"/a/two", "/c/three"})
      EXPECT_EQ(Lstat(dst_ + name).st_ino, one.st_ino) << name << AllReports(resumed);
    EXPECT_EQ(Lstat(dst_).st_mode & 07777, cleanRoot);
    EXPECT_EQ(Leftovers(dst_), std::vector<std::string>{});
  }
}

// -overwrite of a file whose write fails halfway (EIO, made to fail by the system call
// itself): the copy it was to replace keeps its bytes, and the failure is reported; the
// next run without the fault replaces it.
TEST_F(Volrestore, AnOverwriteThatFailsHalfwayKeepsTheOldCopy) {
  const std::string strace = vexa_test::Strace();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  const std::string oldBytes = Pattern(1 << 20, 11);
  const std::string newBytes = Pattern(1 << 20, 12);
  Write(src_ + "/big", newBytes, 0640);
  SetTimes(src_, kOld);
  Backup(stream_);
  Write(dst_ + "/big", oldBytes, 0604);
  // Served by the media agent directly, the agent's own writes are those of the restored
  // files' data (its messages and acknowledgements are sent, not written): the fifth is one
  // of big's, about halfway.
  const fakesm::Result failed = RestoreWithFifthWriteFailing(strace, {});
  EXPECT_FALSE(failed.timedOut) << failed.Dump();
  EXPECT_TRUE(HasReport(failed, 84, 120, strerror(EIO))) << AllReports(failed);
  EXPECT_TRUE(HasReport(failed, 84, 113, dst_ + "/big")) << AllReports(failed);
  EXPECT_EQ(vexa_test::ReadFile(dst_ + "/big"), oldBytes);
  EXPECT_EQ(Lstat(dst_ + "/big").st_mode & 07777, 0604u);
  EXPECT_EQ(Leftovers(dst_), std::vector<std::string>{});
  const fakesm::Result again = Restore(FromFile(stream_, {"-overwrite"}));
  ExpectSuccess(again);
  EXPECT_EQ(vexa_test::ReadFile(dst_ + "/big"), newBytes);
}

// -overwrite -slink: the data of big go through the link that stands at its name to the
// file the link leads to, which a write failing halfway leaves as it was (with the link);
// the next such restore replaces that file whole and keeps the link.
TEST_F(Volrestore, AFileWrittenThroughALinkThatFailsHalfwayKeepsTheFileItLeadsTo) {
  const std::string strace = vexa_test::Strace();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  const std::string oldBytes = Pattern(1 << 20, 13);
  const std::string newBytes = Pattern(1 << 20, 14);
  Write(src_ + "/big", newBytes, 0640);
  SetTimes(src_, kOld);
  Backup(stream_);
  const std::string elsewhere = data_ / "elsewhere";
  Write(elsewhere + "/target", oldBytes, 0604);
  fs::create_directories(dst_);
  fs::create_symlink("../elsewhere/target", dst_ + "/big");
  const fakesm::Result failed = RestoreWithFifthWriteFailing(strace, {"-slink"});
  EXPECT_FALSE(failed.timedOut) << failed.Dump();
  EXPECT_TRUE(HasReport(failed, 84, 120, strerror(EIO))) << AllReports(failed);
  EXPECT_TRUE(HasReport(failed, 84, 113, dst_ + "/big")) << AllReports(failed);
  EXPECT_EQ(vexa_test::ReadFile(elsewhere + "/target"), oldBytes);
  EXPECT_EQ(Lstat(elsewhere + "/target").st_mode & 07777, 0604u);
  EXPECT_EQ(fs::read_symlink(dst_ + "/big"), "../elsewhere/target");
  EXPECT_EQ(Leftovers(elsewhere), std::vector<std::string>{});
  EXPECT_EQ(Leftovers(dst_), std::vector<std::string>{});

  const fakesm::Result again = Restore(FromFile(stream_, {"-overwrite", "-slink"}));
  ExpectSuccess(again);
  EXPECT_EQ(vexa_test::ReadFile(elsewhere + "/target"), newBytes);
  EXPECT_EQ(Lstat(elsewhere + "/target").st_mode & 07777, 0640u);
  EXPECT_EQ(fs::read_symlink(dst_ + "/big"), "../elsewhere/target");
  EXPECT_EQ(Leftovers(elsewhere), std::vector<std::string>{});
}

// A file whose times could not be put back would pass for a newer object at every later
// restore: it is not placed, and the next restore in the default mode writes it whole. One
// whose mode could not be set is placed (reported) at its backed-up time, and the next
// restore finds it unlike the backup's object and restores it again.
TEST_F(Volrestore, AFileWithoutItsTimesOrModeIsRepairedByTheNextRestore) {
  const std::string strace = vexa_test::Strace();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  const struct {
    const char* call;
    const char* error;
    int id;       // the report of what failed (set 84)
    bool placed;  // the first run leaves the file under its name
  } cases[] = {
      {"utimensat", "EIO", 76, false},
      {"fchmod", "EPERM", 73, true},
  };
  const std::string bytes = Pattern(70000, 5);
  Write(src_ + "/f", bytes, 0640);
  SetTimes(src_, kOld);
  Backup(stream_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    fs::remove_all(dst_);
    fakesm::Options o = RestoreOptions(FromFile(stream_));
    vexa_test::UnderStrace(o, strace,
                           {"-e", std::string("trace=") + c.call, "-e",
                            std::string("inject=") + c.call + ":error=" + c.error + ":when=1"});
    const fakesm::Result first = fakesm::Run(o);
    EXPECT_FALSE(first.timedOut) << first.Dump();
    EXPECT_TRUE(HasReport(first, 84, c.id, dst_ + "/f")) << AllReports(first);
    EXPECT_EQ(HasReport(first, 84, 113, dst_ + "/f"), !c.placed) << AllReports(first);
    EXPECT_EQ(fs::exists(dst_ + "/f"), c.placed);
    EXPECT_EQ(Leftovers(dst_), std::vector<std::string>{});

    const fakesm::Result again = Restore(FromFile(stream_));
    ExpectSuccess(again);
    EXPECT_FALSE(HasReport(again, 84, 68, dst_ + "/f")) << AllReports(again);
    EXPECT_EQ(vexa_test::ReadFile(dst_ + "/f"), bytes);
    const struct stat st = Lstat(dst_ + "/f");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, kOld);
  }
}

// A second restore of the same stream into the tree the first one restored finds every
// object as the backup has it and says nothing about any of them.
TEST_F(Volrestore, ARepeatedRestoreOfAnUnchangedTreeReportsNothing) {
  MakeSampleTree();
  Backup(stream_);
  ExpectSuccess(Restore(FromFile(stream_)));
  ASSERT_EQ(CompareTrees(src_, dst_), "");
  const fakesm::Result again = Restore(FromFile(stream_));
  ExpectSuccess(again);
  // Only the run's own messages: started, nothing restored, completed.
  const std::set<std::pair<int, int>> allowed = {{12, 1}, {84, 131}, {84, 132}, {84, 140}};
  for (const fakesm::Report& report : again.reports)
    for (const auto& id : report.ids) EXPECT_TRUE(allowed.count(id)) << report.text;
  EXPECT_EQ(CompareTrees(src_, dst_), "");
}

// ---- Scripts, final message and exit codes ------------------------------------------------

TEST_F(Volrestore, PreExecFailureEndsWithItsCodeBeforeTheDataPathOpens) {
  Write(src_ + "/a", "a");
  Backup(stream_);
  const std::string pre = data_ / "pre.sh";
  const std::string post = data_ / "post.sh";
  const std::string seen = data_ / "bdacc";
  WriteScript(pre, "exit 5\n");
  WriteScript(post, "echo \"$BDACC\" > " + seen + "\n");
  const auto peer = vexa_test::StartMediaAgent(Serving(fakema::Mode::kDirect, stream_));
  ASSERT_TRUE(peer);
  const fakesm::Result r = Restore({"-ma", "127.0.0.1", std::to_string(peer->port()), "-trees",
                                    src_, "-as", dst_, "-pre_exec", pre, "-post_exec", post},
                                   {"KZ2RDANET=0"});
  peer->Stop();
  const fakema::Result m = peer->Wait();
  ExpectFailure(r, 5);
  EXPECT_TRUE(HasReport(r, 84, 180)) << AllReports(r);
  EXPECT_TRUE(HasReport(r, 84, 133)) << AllReports(r);
  EXPECT_EQ(m.connections, 0) << "no data path may be opened\n" << m.Dump();
  EXPECT_FALSE(fs::exists(dst_));
  EXPECT_EQ(vexa_test::ReadFile(seen), "5\n");
}

TEST_F(Volrestore, PostExecFailureAfterACleanRestoreEndsWithItsCode) {
  Write(src_ + "/a", "a");
  SetTimes(src_, kOld);
  Backup(stream_);
  const std::string post = data_ / "post.sh";
  const std::string seen = data_ / "bdacc";
  WriteScript(post, "echo \"$BDACC\" > " + seen + "\nexit 2\n");
  const fakesm::Result r = Restore(FromFile(stream_, {"-post_exec", post}));
  ExpectFailure(r, 2);
  EXPECT_TRUE(HasReport(r, 84, 181)) << AllReports(r);
  EXPECT_EQ(vexa_test::ReadFile(seen), "0\n") << "the script sees the restore's own code";
  EXPECT_EQ(CompareTrees(src_, dst_), "");
}

// Failures before and during the record loop, each with its report and exit code.
TEST_F(Volrestore, EndsWithTheDocumentedCodes) {
  Write(src_ + "/a", Pattern(30000, 4));
  Write(src_ + "/b", Pattern(30000, 5));
  Backup(stream_);
  // The stream without its last blocks (and so without its end record).
  const std::string bytes = vexa_test::ReadFile(stream_);
  ASSERT_GT(bytes.size(), 3u * 8192);
  const std::string cut = data_ / "cut.bin";
  Write(cut, bytes.substr(0, 2 * 8192));
  // The stream whole, but the magic cookie of its second block damaged: read on, reported,
  // and the run fails all the same.
  std::string damagedBytes = bytes;
  damagedBytes[8192] = '\x12';
  const std::string damaged = data_ / "damaged.bin";
  Write(damaged, damagedBytes);
  // -into naming something that is no directory: refused before anything is read.
  const std::string notDir = data_ / "not-a-directory";
  Write(notDir, "stays\n");
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::pair<int, int> report;
    bool restoredWhole = false;  // every object came back all the same
  } cases[] = {
      {"restore user unknown", FromFile(stream_), {"KZ2RUID=2147483000"}, 1, {84, 303}},
      {"restore user not a number", FromFile(stream_), {"KZ2RUID=root"}, 1, {84, 303}},
      {"unknown option", FromFile(stream_, {"-no_such_option"}), {}, 4, {80, 1}},
      {"stream without its end", FromFile(cut), {}, 1, {84, 110}},
      {"block of an unknown format read past", FromFile(damaged), {}, 1, {80, 1106}, true},
      {"stream file missing", FromFile(data_ / "missing.bin"), {}, 4, {84, 133}},
      {"-into names a file", {"-input", stream_, "-trees", src_, "-into", notDir}, {}, 4, {84, 13}},
      {"-into below a file",
       {"-input", stream_, "-trees", src_, "-into", notDir + "/sub"},
       {},
       4,
       {84, 13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dst_);
    const fakesm::Result r = Restore(c.args, c.env);
    ExpectFailure(r, c.code);
    EXPECT_TRUE(HasReport(r, c.report.first, c.report.second)) << AllReports(r);
    EXPECT_TRUE(HasReport(r, 84, 133)) << AllReports(r);
    if (c.report == std::pair<int, int>{84, 303}) {
      EXPECT_FALSE(fs::exists(dst_)) << "nothing may be restored";
    }
    if (c.restoredWhole) {
      EXPECT_EQ(CompareTrees(src_, dst_), "");
    }
  }
  EXPECT_EQ(vexa_test::ReadFile(notDir), "stays\n");
}

// Trees that the backup does not hold are reported at the end (84/142, 84/144) without
// changing the exit code; a run that restores nothing says so (84/140).
TEST_F(Volrestore, ReportsTreesThatWereNotRestored) {
  Write(src_ + "/a", "a");
  Backup(stream_);
  const std::string missing = data_ / "not-in-backup";
  const std::vector<std::string> both = {"-input", stream_, "-trees", src_,
                                         "-as",    dst_,    "-trees", missing};
  const fakesm::Result some = Restore(both);
  ExpectSuccess(some);
  EXPECT_TRUE(HasReport(some, 84, 142)) << AllReports(some);
  EXPECT_EQ(CountReports(some, 84, 144), 1) << AllReports(some);
  EXPECT_NE(AllReports(some).find(missing), std::string::npos) << AllReports(some);
  EXPECT_FALSE(HasReport(some, 84, 140)) << AllReports(some);

  // In preview nothing is written, and the report says so in its own words.
  fs::remove_all(dst_);
  std::vector<std::string> previewArgs = both;
  previewArgs.push_back("-preview");
  const fakesm::Result preview = Restore(previewArgs);
  ExpectSuccess(preview);
  EXPECT_TRUE(HasReport(preview, 84, 143)) << AllReports(preview);
  EXPECT_EQ(CountReports(preview, 84, 144), 1) << AllReports(preview);
  EXPECT_FALSE(fs::exists(dst_));

  const fakesm::Result none = Restore({"-input", stream_, "-trees", missing});
  ExpectSuccess(none);
  EXPECT_TRUE(HasReport(none, 84, 140)) << AllReports(none);
  EXPECT_FALSE(HasReport(none, 84, 142)) << AllReports(none);
}

// Started from a terminal: no session manager, the reports on the terminal.
TEST_F(Volrestore, RunsFromATerminalWithReportsOnTheTerminal) {
  MakeSampleTree();
  Backup(stream_);
  const vexa_test::TerminalRun run = vexa_test::RunOnTerminal(
      kRestore, {"-input", stream_, "-trees", src_, "-as", dst_, "-profile"},
      {"KZ2_INSTALLROOT=" + root_.path()});
  if (!run.started) GTEST_SKIP() << "no pseudo-terminal here";
  ASSERT_FALSE(run.timedOut) << run.output;
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("Starting the restore to"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Restored 4 directories"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("completed at"), std::string::npos) << run.output;
  EXPECT_EQ(CompareTrees(src_, dst_), "");
}

}  // namespace

// ---- Processes of the data path killed -------------------------------------------------------

// The agent reads from a FIFO that is open but never written: the network child blocks in
// its read with the ring attached by both. Whichever of them is killed, no segment stays
// (the fixture's check); a killed child is reported as what it is.
TEST_F(Volrestore, KilledProcessesOfTheDataPathLeaveNoSegmentBehind) {
  using deathutil::Kill;
  for (const auto& c : deathutil::kKillCases) {
    SCOPED_TRACE(c.name);
    const std::string fifo = data_ / "stream.fifo";
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    fakesm::Result r;
    std::thread run([&]() { r = Restore(FromFile(fifo)); });
    const pid_t child = deathutil::KillDataPath(c.kill);
    if (c.kill == Kill::kAgentFirst) {
      // The file ends: the child finds its agent gone.
      close(writer);
      writer = -1;
    }
    run.join();
    if (writer >= 0) close(writer);
    deathutil::ExpectKillTold(r, c.kill == Kill::kChild, child);
    ExpectNoSegmentLeft();
  }
}

// ---- The end of the stream ----------------------------------------------------------------

// The network child's read at the end of a complete stream file fails (the system call made
// to fail on that file alone): the restore had everything, so it ends as a success with
// no failure told.
TEST_F(Volrestore, FailedReadBehindACompleteStreamIsNoFailure) {
  const std::string strace = vexa_test::Strace();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed";
  MakeSampleTree();
  Backup(stream_);
  const uintmax_t size = fs::file_size(stream_);
  ASSERT_EQ(size % 8192, 0u);
  // One read per block of 8 KiB; the one after the last finds the end of the file.
  const std::string when = std::to_string(size / 8192 + 1);
  fakesm::Options o = RestoreOptions(FromFile(stream_));
  vexa_test::UnderStrace(
      o, strace, {"-P", stream_, "-e", "trace=read", "-e", "inject=read:error=EIO:when=" + when});
  const fakesm::Result r = fakesm::Run(o);
  ExpectSuccess(r);
  EXPECT_EQ(CompareTrees(src_, dst_), "");
  for (const fakesm::Report& report : r.reports)
    for (const auto& id : report.ids)
      EXPECT_FALSE(id.first == 80 && id.second >= 1000) << AllReports(r);
}
