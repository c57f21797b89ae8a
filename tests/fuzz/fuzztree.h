// A tree of every kind of object made from a fuzz input (the round-trip and backup-walk
// harnesses): directories, files with holes or without, symbolic links, hard links, FIFOs,
// sockets and extended attributes, with modes and times, below a root the harness names.
//
// Objects until the input ends, each: one byte of kind (its value modulo 8), one byte naming
// the parent directory (modulo the directories made so far; the root first), one byte of
// name length and the name ('/' and NUL become '_'; "." and ".." get a '_' before them), one
// byte of mode bits (0-0777 with the type's, x4 for set-id and sticky bits from the high
// ones), one byte of time, then by kind:
//   0 a directory;  1 a file: two bytes of length (little-endian) and the data;
//   2 a file with a hole: one byte of 4,096-byte pages before the data, one of length and
//     the data;  3 a symbolic link: one byte of length and the target;
//   4 a hard link to the file named by one byte (modulo the files so far);
//   5 a FIFO;  6 a socket (its name cut to 80 bytes);  7 an extended attribute (user.<name>; the
//   names
//     "posix_acl_access" and "posix_acl_default" set the ACLs, system.<name>, which the
//     system checks) on the object named by the parent byte (modulo the objects so far):
//     one byte of length and the value.
// At most 48 objects; a name already taken passes its object over.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa_fuzz {

constexpr size_t kMaxTreeObjects = 48;
constexpr size_t kSocketName = 80;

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

inline std::string Name(std::string name) {
  for (char& c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name.empty()) return "e";
  if (name == "." || name == "..") return "_" + name;
  return name;
}

struct Tree {
  std::vector<std::string> dirs;     // the tree's root first
  std::vector<std::string> files;    // regular files (hard-link targets)
  std::vector<std::string> objects;  // everything (extended-attribute carriers)
  std::vector<std::pair<std::string, std::pair<mode_t, time_t>>> dirModes;  // set last
};

// Makes the input's objects below `root` (which exists), until the input ends.
inline void MakeTree(Reader& in, const std::string& root, Tree* tree) {
  tree->dirs.push_back(root);
  while (in.More() && tree->objects.size() < kMaxTreeObjects) {
    const uint8_t kind = in.Byte() % 8;
    const uint8_t parentByte = in.Byte();
    std::string name = Name(in.Bytes(in.Byte()));
    // A socket is bound (here and by a restore) through "/proc/self/fd/<n>/<name>", which a
    // local address of 108 bytes holds for names of 80 bytes whatever the descriptor.
    if (kind % 8 == 6 && name.size() > kSocketName) name.resize(kSocketName);
    const uint8_t modeByte = in.Byte();
    const mode_t mode = ((modeByte & 0x3F) << 3 | (modeByte >> 6) << 9 | 0600) & 07777;
    const time_t when = 1000000000 + time_t(in.Byte()) * 7776031;
    if (kind == 7) {
      const std::string value = in.Bytes(in.Byte());
      if (tree->objects.empty()) continue;
      const std::string& on = tree->objects[parentByte % tree->objects.size()];
      const bool acl = name == "posix_acl_access" || name == "posix_acl_default";
      lsetxattr(on.c_str(), ((acl ? "system." : "user.") + name).c_str(), value.data(),
                value.size(), 0);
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
  utimensat(AT_FDCWD, root.c_str(), times, 0);
}

// A tree object as MakeTree reads it, for seeds.
inline std::string TreeObject(uint8_t kind, uint8_t parent, std::string_view name, uint8_t mode,
                              uint8_t time, std::string_view rest = {}) {
  std::string o{char(kind), char(parent), char(name.size())};
  o.append(name);
  o += char(mode);
  o += char(time);
  return o.append(rest);
}

}  // namespace vexa_fuzz
