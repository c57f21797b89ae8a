// Storage relations of raw devices (see devstack.h): the block devices under a device
// (its whole disk, its slaves, the device holding a loop device's backing file) and above
// it (its partitions, its holders), found in sysfs from /sys/dev/block/MAJOR:MINOR, and
// what an output shares with them. Called by the raw backup agent before its data path
// opens. Rule: the walks follow one direction each, so that two partitions of one disk,
// or two volumes on one physical volume, are never taken for one another.
#include "da/dacmn/devstack.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The canonical sysfs directory of the block device `dev`, or "" when sysfs has none.
std::string SysDirOf(dev_t dev) {
  char link[64];
  snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(dev), minor(dev));
  char real[PATH_MAX];
  if (!realpath(link, real)) return "";
  return real;
}

bool IsPartition(const std::string& dir) { return access((dir + "/partition").c_str(), F_OK) == 0; }

std::string ParentOf(const std::string& dir) {
  const size_t slash = dir.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : dir.substr(0, slash);
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* const stream = opendir(dir.c_str());
  if (!stream) return names;
  while (const struct dirent* e = readdir(stream)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(stream);
  return names;
}

// The devices `dir/sub` links to (holders, slaves), canonical.
std::vector<std::string> Linked(const std::string& dir, const char* sub) {
  std::vector<std::string> out;
  const std::string base = dir + "/" + sub;
  for (const std::string& name : Entries(base)) {
    char real[PATH_MAX];
    if (realpath((base + "/" + name).c_str(), real)) out.push_back(real);
  }
  return out;
}

// The status of the backing file of the loop device `dir`; false when it is none or has
// no file that can be looked at.
bool LoopBacking(const std::string& dir, struct stat* st) {
  const int fd = open((dir + "/loop/backing_file").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[PATH_MAX + 1];
  const ssize_t n = read(fd, text, PATH_MAX);
  close(fd);
  if (n <= 0) return false;
  size_t length = static_cast<size_t>(n);
  while (length > 0 && text[length - 1] == '\n') --length;
  text[length] = '\0';
  return stat(text, st) == 0;
}

// The devices `dir` is built on, recursively: its whole disk, its slaves, and the device
// that holds a loop device's backing file.
void Below(const std::string& dir, std::set<std::string>* out) {
  std::vector<std::string> next = Linked(dir, "slaves");
  if (IsPartition(dir)) next.push_back(ParentOf(dir));
  struct stat backing;
  if (LoopBacking(dir, &backing)) next.push_back(SysDirOf(backing.st_dev));
  for (const std::string& n : next)
    if (!n.empty() && out->insert(n).second) Below(n, out);
}

// The devices built on `dir`, recursively: its partitions and its holders.
void Above(const std::string& dir, std::set<std::string>* out) {
  std::vector<std::string> next = Linked(dir, "holders");
  for (const std::string& name : Entries(dir)) {
    const std::string sub = dir + "/" + name;
    if (IsPartition(sub)) next.push_back(sub);
  }
  for (const std::string& n : next)
    if (!n.empty() && out->insert(n).second) Above(n, out);
}

// Whether the block device `other` (a sysfs directory) is `dir`, lies under it or is built
// on it, looked at from both ends.
const char* Relation(const std::string& dir, const std::set<std::string>& below,
                     const std::set<std::string>& above, const std::string& other) {
  if (other.empty()) return nullptr;
  if (other == dir) return "is";
  if (below.count(other)) return "holds";
  if (above.count(other)) return "lies on";
  std::set<std::string> otherBelow;
  Below(other, &otherBelow);
  if (otherBelow.count(dir)) return "lies on";
  return nullptr;
}

int Found(const char* phrase, char* why, size_t whySize) {
  if (why && whySize > 0) snprintf(why, whySize, "%s", phrase);
  return 1;
}

}  // namespace

extern "C" {

int DevSharesStorage(const char* output, const char* device, char* why, size_t whySize) {
  if (why && whySize > 0) why[0] = '\0';
  if (!output || !device) return 0;
  struct stat dev;
  if (stat(device, &dev) != 0) return 0;
  struct stat out;
  const bool exists = stat(output, &out) == 0;
  if (exists) {
    if (out.st_dev == dev.st_dev && out.st_ino == dev.st_ino) return Found("is", why, whySize);
    const bool sameKind = (S_ISBLK(out.st_mode) && S_ISBLK(dev.st_mode)) ||
                          (S_ISCHR(out.st_mode) && S_ISCHR(dev.st_mode));
    if (sameKind && out.st_rdev == dev.st_rdev) return Found("is", why, whySize);
  }
  if (!S_ISBLK(dev.st_mode)) return 0;  // a character device: only itself
  const std::string dir = SysDirOf(dev.st_rdev);
  if (dir.empty()) return 0;
  std::set<std::string> below;
  std::set<std::string> above;
  Below(dir, &below);
  Above(dir, &above);
  if (exists && S_ISBLK(out.st_mode)) {
    const char* const relation = Relation(dir, below, above, SysDirOf(out.st_rdev));
    return relation ? Found(relation, why, whySize) : 0;
  }
  if (exists && S_ISCHR(out.st_mode)) return 0;
  if (exists && S_ISREG(out.st_mode)) {
    // The backing file of a loop device of the section's stack.
    std::set<std::string> stack = below;
    stack.insert(above.begin(), above.end());
    stack.insert(dir);
    for (const std::string& member : stack) {
      struct stat backing;
      if (LoopBacking(member, &backing) && backing.st_dev == out.st_dev &&
          backing.st_ino == out.st_ino)
        return Found("is the backing file of", why, whySize);
    }
  }
  // The file system that holds the file, or that a new file would be made on.
  struct stat place = out;
  if (!exists) {
    std::string parent = output;
    const size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    if (stat(parent.c_str(), &place) != 0) return 0;
  }
  // (A file system on a device under the section's, such as the one holding a loop
  // device's backing file, shares no blocks with it but that file, looked at above.)
  const char* const relation = Relation(dir, below, above, SysDirOf(place.st_dev));
  if (relation && strcmp(relation, "holds") != 0)
    return Found("lies on a file system on", why, whySize);
  return 0;
}

}  // extern "C"
