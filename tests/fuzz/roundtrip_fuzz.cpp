// Backup and restore round trip: the input describes a tree (directories, files with holes
// or without, symbolic links, hard links, FIFOs, sockets, extended attributes, modes and
// times) and the options of both sides; the harness makes the tree in its private
// directory, volbackup (the build's program, on a terminal of its own, as a user runs it)
// writes its stream file, and the restore record loop (restoreloop.h) restores the stream
// into a private output directory, watched as the restore harness watches it. Then the two
// trees are compared object by object: type, mode, owner, size, data, link target, times
// (a symbolic link's are not restored), extended attributes, which names share a file, and
// nothing more on either side. A
// difference, a backup that fails on the tree, or a restore that does not end well stops
// the harness.
//
// Input: one byte of options (0x01 -compress, 0x02 -encode, 0x04 -hlink of the backup;
// 0x08 -sparse, 0x10 -full of the restore; 0x20 -async of the backup), then objects until
// the input ends, each: one byte of kind (its value modulo 8), one byte naming the parent
// directory (modulo the directories made so far; the tree's root first), one byte of name
// length and the name ('/' and NUL become '_'; "." and ".." get a '_' before them), one
// byte of mode bits (0-0777 with the type's, x4 for set-id and sticky bits from the high
// ones), one byte of time, then by kind:
//   0 a directory;  1 a file: two bytes of length (little-endian) and the data;
//   2 a file with a hole: one byte of 4,096-byte pages before the data, one of length and
//     the data;  3 a symbolic link: one byte of length and the target;
//   4 a hard link to the file named by one byte (modulo the files so far);
//   5 a FIFO;  6 a socket;  7 an extended attribute (user.<name>) on the object named by
//     the parent byte (modulo the objects so far): one byte of length and the value.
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
constexpr size_t kMaxObjects = 48;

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

// The mount point of the file system that holds `path` (a real path).
std::string MountPoint(std::string path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) vexa_fuzz::Fail("cannot look at", path);
  while (path != "/") {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat up;
    if (stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    path = parent;
  }
  return path;
}

// The input, read from the front; a missing byte reads as 0 and ends the objects.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(size_t n) {
    n = std::min(n, size_ - at_);
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::string Name(std::string name) {
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name.empty()) return "e";
  if (name == "." || name == "..") return "_" + name;
  return name;
}

struct Options {
  std::vector<std::string> backup;
  std::vector<std::string> restore;
};

struct Tree {
  std::vector<std::string> dirs;     // the tree's root first
  std::vector<std::string> files;    // regular files (hard-link targets)
  std::vector<std::string> objects;  // everything (extended-attribute carriers)
  std::vector<std::pair<std::string, std::pair<mode_t, time_t>>> dirModes;  // set last
};

// Makes the input's tree below `source`; the options into `options`.
void MakeTree(Reader& in, Tree* tree, Options* options) {
  const uint8_t bits = in.Byte();
  if (bits & 0x01) options->backup.push_back("-compress");
  if (bits & 0x02) options->backup.push_back("-encode");
  if (bits & 0x04) options->backup.push_back("-hlink");
  if (bits & 0x20) options->backup.push_back("-async");
  if (bits & 0x08) options->restore.push_back("-sparse");
  if (bits & 0x10) options->restore.push_back("-full");
  tree->dirs.push_back(source);
  while (in.More() && tree->objects.size() < kMaxObjects) {
    const uint8_t kind = in.Byte() % 8;
    const uint8_t parentByte = in.Byte();
    const std::string name = Name(in.Bytes(in.Byte()));
    const uint8_t modeByte = in.Byte();
    const mode_t mode = ((modeByte & 0x3F) << 3 | (modeByte >> 6) << 9 | 0600) & 07777;
    const time_t when = 1000000000 + time_t(in.Byte()) * 7776031;
    if (kind == 7) {
      const std::string value = in.Bytes(in.Byte());
      if (tree->objects.empty()) continue;
      const std::string& on = tree->objects[parentByte % tree->objects.size()];
      lsetxattr(on.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0);
      continue;
    }
    const std::string path = tree->dirs[parentByte % tree->dirs.size()] + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 || path.size() >= PATH_MAX - 256) {
      // A name taken: the rest of the object is passed over.
      if (kind == 1) in.Bytes(in.Byte() | in.Byte() << 8);
      if (kind == 2) in.Bytes((in.Byte(), in.Byte()));
      if (kind == 3) in.Bytes(in.Byte());
      if (kind == 4) in.Byte();
      continue;
    }
    bool made = false;
    switch (kind) {
      case 0:
        made = mkdir(path.c_str(), 0700) == 0;
        if (made) {
          tree->dirs.push_back(path);
          tree->dirModes.push_back({path, {mode, when}});
        }
        break;
      case 1:
      case 2: {
        const off_t hole = kind == 2 ? off_t(in.Byte()) * 4096 : 0;
        const size_t length = kind == 2 ? in.Byte() : size_t(in.Byte() | in.Byte() << 8);
        const std::string data = in.Bytes(length);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) break;
        made = pwrite(fd, data.data(), data.size(), hole) == ssize_t(data.size()) &&
               (kind == 1 || ftruncate(fd, hole + off_t(data.size()) + 4096) == 0);
        close(fd);
        if (made) tree->files.push_back(path);
        break;
      }
      case 3:
        made = symlink(Name(in.Bytes(in.Byte())).c_str(), path.c_str()) == 0;
        break;
      case 4: {
        const uint8_t which = in.Byte();
        if (!tree->files.empty())
          made = link(tree->files[which % tree->files.size()].c_str(), path.c_str()) == 0;
        break;
      }
      case 5:
        made = mkfifo(path.c_str(), 0600) == 0;
        break;
      default: {
        // A socket bound through the directory's descriptor (the path may be too long for
        // an address).
        const int dir = open(tree->dirs[parentByte % tree->dirs.size()].c_str(),
                             O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const int n = snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s",
                               dir, name.c_str());
        made = dir >= 0 && fd >= 0 && n > 0 && size_t(n) < sizeof address.sun_path &&
               bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) close(fd);
        if (dir >= 0) close(dir);
        break;
      }
    }
    if (!made) continue;
    tree->objects.push_back(path);
    if (kind != 0 && kind != 3 && kind != 4) chmod(path.c_str(), mode);
    if (kind != 0) {
      const struct timespec times[2] = {{when, 0}, {when, 0}};
      utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }
  // The directories' modes and times once everything below them is made, deepest first.
  for (auto it = tree->dirModes.rbegin(); it != tree->dirModes.rend(); ++it) {
    chmod(it->first.c_str(), it->second.first);
    const struct timespec times[2] = {{it->second.second, 0}, {it->second.second, 0}};
    utimensat(AT_FDCWD, it->first.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  utimensat(AT_FDCWD, source.c_str(), times, 0);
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
    if (name.compare(0, 5, "user.") != 0) continue;
    char value[65536];
    const ssize_t v = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    found[name] = v >= 0 ? std::string(value, size_t(v)) : "(unreadable)";
  }
  return found;
}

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
  // (A symbolic link gets its owner back, not its times.)
  if (!S_ISDIR(a.st_mode) && !S_ISLNK(a.st_mode) && a.st_mtim.tv_sec != b.st_mtim.tv_sec)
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
  if (Xattrs(path) != Xattrs(copy)) Differs(path, "other extended attributes");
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

std::string Object(uint8_t kind, uint8_t parent, std::string_view name, uint8_t mode, uint8_t time,
                   std::string_view rest = {}) {
  std::string o{char(kind), char(parent), char(name.size())};
  o.append(name);
  o += char(mode);
  o += char(time);
  return o.append(rest);
}

std::string Sized(std::string_view data) { return std::string(1, char(data.size())).append(data); }

// Trees with every kind of object, in directories several levels deep.
void WriteSeeds() {
  std::string tree = Object(0, 0, "dir", 0x3F, 5);
  tree += Object(1, 1, "file", 0x24, 7, std::string("\x0b\x00hello world", 13));
  tree += Object(2, 0, "sparse", 0x24, 9, "\x03" + Sized("holey"));
  tree += Object(3, 1, "link", 0, 3, Sized("../file"));
  tree += Object(4, 0, "hard", 0, 3, std::string(1, '\0'));
  tree += Object(5, 0, "fifo", 0x24, 3);
  tree += Object(6, 1, "sock", 0x3F, 3);
  tree += Object(7, 1, "note", 0, 0, Sized("value"));
  tree += Object(0, 1, "sub", 0xED, 11);
  tree += Object(1, 2, "big", 0x24, 13, std::string("\x00\x50", 2) + std::string(20480, 'b'));
  tree += Object(0, 2, "locked", 0x00, 17);
  tree += Object(1, 3, "inside-locked", 0xFF, 19, std::string("\x02\x00ok", 4));
  vexa_fuzz::WriteSeed("every-kind", std::string(1, '\0') + tree);
  vexa_fuzz::WriteSeed("every-kind-all-options", std::string(1, '\x3f') + tree);
  vexa_fuzz::WriteSeed("compressed-sparse", std::string(1, '\x09') + tree);
  std::string names;
  for (const char* name : {"zz", "a\nb", " ", "\xff\xfe", "-trees", "*", "long"}) {
    names += Object(1, 0, name, 0x24, 1, std::string("\x01\x00x", 3));
  }
  names += Object(1, 0, std::string(255, 'n'), 0x24, 1, std::string("\x00\x00", 2));
  vexa_fuzz::WriteSeed("odd-names", std::string(1, '\0') + names);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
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
  volume = MountPoint(work);
  allowed = {outDir, work + "/root/var/opt/vexa"};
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
  Reader in(data, size);
  Tree tree;
  Options options;
  MakeTree(in, &tree, &options);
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
  vexa_fuzz::RemoveTree(source);
  vexa_fuzz::RemoveTree(outDir);
  unlink(stream.c_str());
  return 0;
}
