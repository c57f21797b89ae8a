// Backup and restore round trip: the input describes a tree (directories, files with holes
// or without, symbolic links, hard links, FIFOs, sockets, extended attributes, modes and
// times) and the options of both sides; the harness makes the tree in its private
// directory, volbackup (the build's program, on a terminal of its own, as a user runs it)
// writes its stream file, and the restore record loop (restoreloop.h) restores the stream
// into a private output directory, watched as the restore harness watches it. Then the two
// trees are compared object by object: type, mode, owner, size, data, link target, times
// (a symbolic link's too), extended attributes and ACLs, which names share a file, and
// nothing more on either side. A difference, a backup that fails on the tree, or a restore
// that does not end well stops the harness.
//
// Input: one byte of options (0x01 -compress, 0x02 -encode, 0x04 -hlink of the backup;
// 0x08 -sparse, 0x10 -full of the restore; 0x20 -async of the backup), then the tree's
// objects (fuzztree.h).
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <pty.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzztree.h"
#include "fuzzutil.h"
#include "ipc/ipc.h"
#include "restoreloop.h"

extern "C" {
void __wrap_IpcExit(void) {}
[[noreturn]] void __wrap__Z13DaExitProcessR11DaExitStatePKc(DaExitState& ex, const char*) {
  const int code = ex.code;
  ex = DaExitState{};
  throw vexa_fuzz::AgentExit{code};
}
}  // extern "C"

namespace {

constexpr int32_t kBlockSize = 8192;  // the network child's buffers for a stream file
constexpr int32_t kBlocks = 64;

std::string source;       // the tree's root (made afresh per input)
std::string outDir;       // the restore's output directory
std::string stream;       // the stream file volbackup writes
std::string checkpoints;  // KZ2CHECKPOINTDIR
std::string volume;       // the mount point that holds the tree
std::vector<std::string> allowed;

vexa_fuzz::Ring& TheRing() {
  static vexa_fuzz::Ring ring(size_t(kBlockSize) * kBlocks);
  return ring;
}

std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) vexa_fuzz::Fail("no real path", path);
  return real;
}

struct Options {
  std::vector<std::string> backup;
  std::vector<std::string> restore;
};

// The options of both sides from the input's first byte.
void ReadOptions(vexa_fuzz::Reader& in, Options* options) {
  const uint8_t bits = in.Byte();
  if (bits & 0x01) options->backup.push_back("-compress");
  if (bits & 0x02) options->backup.push_back("-encode");
  if (bits & 0x04) options->backup.push_back("-hlink");
  if (bits & 0x20) options->backup.push_back("-async");
  if (bits & 0x08) options->restore.push_back("-sparse");
  if (bits & 0x10) options->restore.push_back("-full");
}

// volbackup of the tree into the stream file, on a terminal of its own; its output in
// `log`, its exit code returned.
int Backup(const Options& options, std::string* log) {
  std::vector<std::string> words = {VEXA_VOLBACKUP, "-volume", volume, "-trees",
                                    source,         "-output", stream};
  words.insert(words.end(), options.backup.begin(), options.backup.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  fflush(nullptr);
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child < 0) vexa_fuzz::Fail("cannot start volbackup", strerror(errno));
  if (child == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n > 0) {
      log->append(buffer, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has ended
    }
  }
  close(terminal);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Describe(const std::string& path) { return path.substr(source.size()); }

[[noreturn]] void Differs(const std::string& path, const std::string& what) {
  vexa_fuzz::Fail("the restored tree differs from the backed-up one", Describe(path) + ": " + what);
}

std::map<std::string, std::string> Xattrs(const std::string& path) {
  std::map<std::string, std::string> found;
  char names[65536];
  const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; n > 0 && at < n; at += ssize_t(strlen(names + at)) + 1) {
    const std::string name = names + at;
    if (name.compare(0, 5, "user.") != 0 && name.compare(0, 17, "system.posix_acl_") != 0) continue;
    char value[65536];
    const ssize_t v = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    found[name] = v >= 0 ? std::string(value, size_t(v)) : "(unreadable)";
  }
  return found;
}

size_t attributesCompared = 0;  // of the input, for the trace

// The backed-up object at `path` against the restored one at `copy`.
void Compare(const std::string& path, const std::string& copy, std::map<ino_t, ino_t>* inodes) {
  struct stat a, b;
  if (lstat(path.c_str(), &a) != 0) vexa_fuzz::Fail("the source changed", path);
  if (lstat(copy.c_str(), &b) != 0) Differs(path, "not restored");
  if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) Differs(path, "another type");
  if (!S_ISLNK(a.st_mode) && (a.st_mode & 07777) != (b.st_mode & 07777))
    Differs(path, "mode " + std::to_string(a.st_mode & 07777) + " restored as " +
                      std::to_string(b.st_mode & 07777));
  if (a.st_uid != b.st_uid || a.st_gid != b.st_gid) Differs(path, "another owner");
  if (!S_ISDIR(a.st_mode) && a.st_mtim.tv_sec != b.st_mtim.tv_sec)
    Differs(path, "modification time " + std::to_string(a.st_mtim.tv_sec) + " restored as " +
                      std::to_string(b.st_mtim.tv_sec));
  if (S_ISREG(a.st_mode)) {
    if (a.st_size != b.st_size) Differs(path, "another size");
    if (vexa_fuzz::ReadWhole(path) != vexa_fuzz::ReadWhole(copy)) Differs(path, "other data");
    // Names that share a file in the tree share one in the copy, and only those.
    if (a.st_nlink > 1 || b.st_nlink > 1) {
      const auto [it, fresh] = inodes->emplace(a.st_ino, b.st_ino);
      if (!fresh && it->second != b.st_ino) Differs(path, "a hard link restored as a copy");
      if (a.st_nlink != b.st_nlink) Differs(path, "another number of links");
    }
  }
  if (S_ISLNK(a.st_mode)) {
    char x[PATH_MAX], y[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), x, sizeof x);
    const ssize_t m = readlink(copy.c_str(), y, sizeof y);
    if (n != m || n < 0 || memcmp(x, y, size_t(n)) != 0) Differs(path, "another link target");
  }
  const std::map<std::string, std::string> attributes = Xattrs(path);
  if (attributes != Xattrs(copy)) Differs(path, "other extended attributes or ACLs");
  attributesCompared += attributes.size();
}

// Every object of the tree, its root first, parents before children.
std::vector<std::string> Walk(const std::string& root) {
  static std::vector<std::string>* found;
  std::vector<std::string> paths;
  found = &paths;
  nftw(
      root.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        found->push_back(p);
        return 0;
      },
      16, FTW_PHYS | FTW_MOUNT);
  return paths;
}

void CompareTrees() {
  std::map<ino_t, ino_t> inodes;
  attributesCompared = 0;
  const std::vector<std::string> paths = Walk(source);
  for (const std::string& path : paths) Compare(path, outDir + path, &inodes);
  // Nothing more in the copy, and directories' times once their contents are there.
  const std::vector<std::string> copies = Walk(outDir + source);
  if (copies.size() != paths.size()) {
    for (const std::string& copy : copies) {
      struct stat st;
      const std::string original = copy.substr(outDir.size());
      if (lstat(original.c_str(), &st) != 0) Differs(original, "restored, never backed up");
    }
  }
  for (const std::string& path : paths) {
    struct stat a, b;
    if (lstat(path.c_str(), &a) == 0 && S_ISDIR(a.st_mode) && path != source &&
        lstat((outDir + path).c_str(), &b) == 0 && a.st_mtim.tv_sec != b.st_mtim.tv_sec)
      Differs(path, "directory time " + std::to_string(a.st_mtim.tv_sec) + " restored as " +
                        std::to_string(b.st_mtim.tv_sec));
  }
}

// ---- Seeds ---------------------------------------------------------------------------------

std::string Sized(std::string_view data) { return std::string(1, char(data.size())).append(data); }

// Trees with every kind of object, in directories several levels deep.
void WriteSeeds() {
  std::string tree = vexa_fuzz::TreeObject(0, 0, "dir", 0x3F, 5);
  tree += vexa_fuzz::TreeObject(1, 1, "file", 0x24, 7, std::string("\x0b\x00hello world", 13));
  tree += vexa_fuzz::TreeObject(2, 0, "sparse", 0x24, 9, "\x03" + Sized("holey"));
  tree += vexa_fuzz::TreeObject(3, 1, "link", 0, 3, Sized("../file"));
  tree += vexa_fuzz::TreeObject(4, 0, "hard", 0, 3, std::string(1, '\0'));
  tree += vexa_fuzz::TreeObject(5, 0, "fifo", 0x24, 3);
  tree += vexa_fuzz::TreeObject(6, 1, "sock", 0x3F, 3);
  tree += vexa_fuzz::TreeObject(7, 1, "note", 0, 0, Sized("value"));
  tree += vexa_fuzz::TreeObject(0, 1, "sub", 0xED, 11);
  tree += vexa_fuzz::TreeObject(1, 2, "big", 0x24, 13,
                                std::string("\x00\x50", 2) + std::string(20480, 'b'));
  tree += vexa_fuzz::TreeObject(0, 2, "locked", 0x00, 17);
  tree += vexa_fuzz::TreeObject(1, 3, "inside-locked", 0xFF, 19, std::string("\x02\x00ok", 4));
  vexa_fuzz::WriteSeed("every-kind", std::string(1, '\0') + tree);
  vexa_fuzz::WriteSeed("every-kind-all-options", std::string(1, '\x3f') + tree);
  vexa_fuzz::WriteSeed("compressed-sparse", std::string(1, '\x09') + tree);
  // ACLs in their extended-attribute form: version 2, then entries of tag, permissions and
  // id (user object, a user, group object, mask, other; a default ACL on a directory).
  const auto entry = [](uint16_t tag, uint16_t perm, uint32_t id) {
    std::string e(8, '\0');
    memcpy(e.data(), &tag, 2);
    memcpy(e.data() + 2, &perm, 2);
    memcpy(e.data() + 4, &id, 4);
    return e;
  };
  const std::string version("\x02\0\0\0", 4);
  const std::string access = version + entry(1, 6, ~0u) + entry(2, 4, 65534) + entry(4, 4, ~0u) +
                             entry(16, 4, ~0u) + entry(32, 4, ~0u);
  const std::string defaults = version + entry(1, 7, ~0u) + entry(4, 5, ~0u) + entry(8, 5, 65534) +
                               entry(16, 5, ~0u) + entry(32, 0, ~0u);
  std::string acls = tree;
  acls += vexa_fuzz::TreeObject(7, 2, "posix_acl_access", 0, 0, Sized(access));
  acls += vexa_fuzz::TreeObject(7, 0, "posix_acl_default", 0, 0, Sized(defaults));
  acls += vexa_fuzz::TreeObject(7, 8, "posix_acl_default", 0, 0, Sized(defaults));
  vexa_fuzz::WriteSeed("acls", std::string(1, '\0') + acls);
  std::string names;
  for (const char* name : {"zz", "a\nb", " ", "\xff\xfe", "-trees", "*", "long"}) {
    names += vexa_fuzz::TreeObject(1, 0, name, 0x24, 1, std::string("\x01\x00x", 3));
  }
  names += vexa_fuzz::TreeObject(1, 0, std::string(255, 'n'), 0x24, 1, std::string("\x00\x00", 2));
  vexa_fuzz::WriteSeed("odd-names", std::string(1, '\0') + names);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vexa_fuzz::StartLibrary("VOLRESTORE");
  IpcInit();
  if (vexa_fuzz::SeedDir()) {
    WriteSeeds();
    exit(0);
  }
  const std::string work = RealPath(vexa_fuzz::Work());
  source = work + "/src";
  outDir = work + "/out";
  stream = work + "/stream";
  checkpoints = work + "/root/var/opt/vexa/tmp/Checkpoint";
  setenv("KZ2CHECKPOINTDIR", checkpoints.c_str(), 1);
  volume = vexa_fuzz::MountPoint(work);
  allowed = {outDir, work + "/root/var/opt/vexa"};
  vexa_fuzz::AllowArtifacts(*argc, *argv, &allowed);
  TheRing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  const vexa_fuzz::RingInput ringInput(TheRing());
  vexa_fuzz::RemoveTree(source);
  vexa_fuzz::RemoveTree(outDir);
  unlink(stream.c_str());
  if (mkdir(source.c_str(), 0755) != 0) vexa_fuzz::Fail("cannot make the tree", source);
  vexa_fuzz::Reader in(data, size);
  vexa_fuzz::Tree tree;
  Options options;
  ReadOptions(in, &options);
  vexa_fuzz::MakeTree(in, source, &tree);
  std::string log;
  const int backup = Backup(options, &log);
  if (getenv("VEXA_FUZZ_TRACE")) fprintf(stderr, "volbackup (%d):\n%s\n", backup, log.c_str());
  if (backup != 0) vexa_fuzz::Fail("volbackup failed on the tree", log);
  const std::string bytes = vexa_fuzz::ReadWhole(stream);
  std::vector<std::string> words = {"volrestore"};
  words.insert(words.end(), options.restore.begin(), options.restore.end());
  words.insert(words.end(), {"-into", outDir});
  if (!vexa_fuzz::ParseRestoreOptions(words)) vexa_fuzz::Fail("volrestore refused its options");
  vexa_fuzz::FreshRestoreState(checkpoints);
  CkpCtx.aborted = 1;  // no -start_time: no checkpoints
  if (!vexa_fuzz::FreshLoopState(false)) vexa_fuzz::Fail("the restore did not start");
  const int code = vexa_fuzz::RunRestoreLoop(TheRing(), kBlockSize, kBlocks,
                                             reinterpret_cast<const uint8_t*>(bytes.data()),
                                             bytes.size(), allowed);
  if (code != 0)
    vexa_fuzz::Fail("the restore of the stream did not end well",
                    "exit code " + std::to_string(code));
  CompareTrees();
  if (getenv("VEXA_FUZZ_TRACE"))
    fprintf(stderr, "roundtrip: the trees are the same, %zu attributes and ACLs compared\n",
            attributesCompared);
  vexa_fuzz::RemoveTree(source);
  vexa_fuzz::RemoveTree(outDir);
  unlink(stream.c_str());
  return 0;
}
