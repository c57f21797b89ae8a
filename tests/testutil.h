// Shared test helpers: a fresh temporary directory per test, file helpers, the file system
// a path is on, guards that restore an environment variable's previous value and the
// current directory, and the shared-memory segments a process left behind.
#pragma once

#include <errno.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vexa_test {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path().string(), "vexa-test") {}
  // A fresh directory named `prefix`-XXXXXX below `base`.
  TempDir(const std::string& base, const std::string& prefix) {
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    char* made = mkdtemp(pattern.data());
    if (made) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& leaf) const { return path_ + "/" + leaf; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  chmod(path.c_str(), mode);
}

// Whether `path` is on a tmpfs (which keeps no user extended attributes).
inline bool OnTmpfs(const std::string& path) {
  struct statfs sf;
  return statfs(path.c_str(), &sf) == 0 && sf.f_type == TMPFS_MAGIC;
}

// The mount point of the file system holding `path`.
inline std::string MountPointOf(const std::string& path) {
  std::filesystem::path p = std::filesystem::canonical(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return "/";
  const dev_t dev = st.st_dev;
  while (p.has_parent_path() && p != p.root_path()) {
    struct stat up;
    if (stat(p.parent_path().c_str(), &up) != 0 || up.st_dev != dev) break;
    p = p.parent_path();
  }
  return p.string();
}

class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    if (hadOld_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool hadOld_ = false;
};

// Makes `dir` the current directory until the guard ends; the earlier one comes back then.
class CwdGuard {
 public:
  explicit CwdGuard(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::filesystem::path old_;
};

// Ids of the System V shared-memory segments that exist now.
inline std::set<long> ShmSegmentIds() {
  std::set<long> ids;
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0;
    if (fields >> key >> id) ids.insert(id);
  }
  return ids;
}

// Segments created by process `pid` that are not among `before` (removed ones still attached
// count too). Process ids are reused: a segment that an earlier process of the same id left
// behind is among the ids taken when the test began, and does not count against this one.
inline int ShmSegmentsCreatedBy(long pid, const std::set<long>& before) {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0, size = 0, cpid = 0;
    std::string perms;
    if (fields >> key >> id >> perms >> size >> cpid && cpid == pid && before.count(id) == 0)
      ++count;
  }
  return count;
}

// The shared-memory segments a test left behind, one line each: those not among `before`
// (the ids there when the test began) that this process made, or whose creator has ended
// while no process has them attached any more. Tests that run beside this one make and
// remove segments of their own: one whose creator still runs, or that a process still has
// attached (a network child that ended before its agent detached the ring), is passed over,
// and one of an ended creator counts only when it is still there after `graceMs` (another
// test may be about to remove what a process it killed left).
inline std::vector<std::string> ShmSegmentsLeft(const std::set<long>& before, int graceMs = 3000) {
  const auto suspects = [&before]() {
    std::vector<std::pair<long, long>> found;  // id, creator
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      long key = 0, id = 0, size = 0, cpid = 0, lpid = 0, attached = 0;
      std::string perms;
      if (!(fields >> key >> id >> perms >> size >> cpid >> lpid >> attached)) continue;
      if (before.count(id)) continue;
      const bool ours = cpid == long(getpid());
      const bool ended = !ours && kill(pid_t(cpid), 0) != 0 && errno == ESRCH;
      if (ours || (ended && attached == 0)) found.emplace_back(id, cpid);
    }
    return found;
  };
  std::vector<std::pair<long, long>> found = suspects();
  for (int waited = 0; !found.empty() && waited < graceMs; waited += 50) {
    bool onlyOurs = true;
    for (const auto& f : found) onlyOurs = onlyOurs && f.second == long(getpid());
    if (onlyOurs) break;  // nobody else will remove these
    usleep(50000);
    found = suspects();
  }
  std::vector<std::string> left;
  for (const auto& [id, cpid] : found)
    left.push_back("shared-memory segment " + std::to_string(id) + " of process " +
                   std::to_string(cpid) + " left behind");
  return left;
}

}  // namespace vexa_test
