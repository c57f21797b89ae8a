// Shared pieces of the fuzz harnesses: a private directory per harness process (removed
// when the process ends normally) holding the process's own installation tree, the
// library started in it with reports formatted and dropped, inputs written to files, and
// the way an agent's exit function comes back to the harness.
//
// Each harness is one libFuzzer program (LLVMFuzzerTestOneInput) over one reader of
// outside input; nothing here may write outside the private directory.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>

#include "cmn/cat/nlscat.h"
#include "cmn/cmninit.h"
#include "cmn/erh.h"
#include "cmn/nls.h"

namespace vexa_fuzz {

// What an agent's exit function throws in a harness (see agentexit.cpp): the harness
// catches it around the call that may end the agent and goes on with the next input.
struct AgentExit {
  int code;
};

// The segments made in this process that are still there (shm.cpp): a harness checks after
// an input that the code under test removed those it made.
size_t SegmentsHeld();

// Stops the harness with a message: libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  fprintf(stderr, "==vexa-fuzz== %s%s%.*s\n", what, detail.empty() ? "" : ": ",
          static_cast<int>(detail.size()), detail.data());
  abort();
}

// The descriptors open in this process.
inline std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* const dir = opendir("/proc/self/fd");
  if (!dir) Fail("cannot list the open descriptors");
  const int own = dirfd(dir);
  while (const struct dirent* const entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

// What a descriptor stands for, as /proc shows it.
inline std::string DescriptorTarget(int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[512];
  const ssize_t n = readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, size_t(n)) : std::string("?");
}

// The children of this process (any of its threads'), running or ended and not waited for.
inline std::set<pid_t> Children() {
  std::set<pid_t> children;
  DIR* const tasks = opendir("/proc/self/task");
  if (!tasks) Fail("cannot list the threads");
  while (const struct dirent* const task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
    if (FILE* const f = fopen(path.c_str(), "r")) {
      for (long pid; fscanf(f, "%ld", &pid) == 1;) children.insert(pid_t(pid));
      fclose(f);
    }
  }
  closedir(tasks);
  return children;
}

// What one input may not leave behind: a segment made in the process and not removed
// (shm.cpp), a descriptor, a child process. Declared first in LLVMFuzzerTestOneInput (what
// the harness itself holds for the input is released before it looks); a leak stops the
// harness, with the leftover children ended and waited for. What was there before the input
// (the fuzzer's symbolizer, started between inputs) is not the input's.
class LeakCheck {
 public:
  LeakCheck() : segments_(SegmentsHeld()), fds_(OpenDescriptors()), children_(Children()) {}
  ~LeakCheck() {
    std::string left;
    const size_t segments = SegmentsHeld();
    if (segments > segments_)
      left += std::to_string(segments - segments_) + " shared-memory segment(s); ";
    for (const int fd : OpenDescriptors())
      if (!fds_.count(fd))
        left += "descriptor " + std::to_string(fd) + " (" + DescriptorTarget(fd) + "); ";
    for (const pid_t child : Children()) {
      if (children_.count(child)) continue;  // the sanitizer's symbolizer, between inputs
      left += "child " + std::to_string(child) + "; ";
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    if (!left.empty()) Fail("the input left behind", left);
  }
  LeakCheck(const LeakCheck&) = delete;
  LeakCheck& operator=(const LeakCheck&) = delete;

 private:
  const size_t segments_;
  const std::set<int> fds_;
  const std::set<pid_t> children_;
};

// Removes a tree without following symbolic links or leaving its file system. Restored
// directories may lack write or search permission: every directory is opened up first
// (directories only: a mode change through a link would reach its target).
inline void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  chmod(path.c_str(), 0700);
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int type, struct FTW*) {
        if (type == FTW_D || type == FTW_DNR) chmod(p, 0700);
        return 0;
      },
      16, FTW_PHYS | FTW_MOUNT);
  nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return remove(p), 0; }, 16,
      FTW_PHYS | FTW_DEPTH | FTW_MOUNT);
}

// The mount point of the file system that holds `path` (a real path).
inline std::string MountPoint(std::string path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) Fail("cannot look at", path);
  while (path != "/") {
    const size_t slash = path.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    struct stat up;
    if (stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    path = parent;
  }
  return path;
}

inline bool WriteWhole(const std::string& path, const void* data, size_t size) {
  FILE* const f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(data, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

inline std::string ReadWhole(const std::string& path) {
  std::string bytes;
  if (FILE* const f = fopen(path.c_str(), "rb")) {
    char buffer[65536];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
    fclose(f);
  }
  return bytes;
}

inline bool MakeDirs(const std::string& path) {
  for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// The harness process's private directory (created on first use, removed at a normal end).
inline const std::string& Work() {
  static const std::string work = [] {
    const char* const tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexa-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) Fail("cannot make the private directory", pattern);
    // The clean-up holds its own copy of the path: it is registered while `work` is being
    // made, so it runs after `work` is destroyed.
    static char* const path = strdup(pattern.c_str());
    atexit([] { RemoveTree(path); });
    return pattern;
  }();
  return work;
}

// Reports are formatted as the agents' terminal hooks format them, then dropped (shown on
// standard error with VEXA_FUZZ_TRACE set, to see what an input does).
inline int FormatAndDropReport(const char* text) {
  static const bool shown = getenv("VEXA_FUZZ_TRACE") != nullptr;
  if (text) {
    char* const copy = strdup(text);
    char* const formatted = NlsFormatPackedMessage(copy);
    if (shown) fprintf(stderr, "report: %s [%s]\n", formatted ? formatted : text, text);
    free(formatted);  // the process heap: free() may release it
    free(copy);
  }
  return 1;
}
inline int DropConsole(const char*) { return 1; }

// The installation tree of this process (Work()/root) with the build's catalogue, the
// library started under `program`, the catalogue open and reports formatted and dropped.
inline void StartLibrary(const char* program) {
  const std::string root = Work() + "/root";
  const std::string nls = root + "/opt/vexa/lib/nls/C";
  for (const char* dir : {"/var/opt/vexa/log", "/var/opt/vexa/server/log", "/var/opt/vexa/tmp",
                          "/etc/opt/vexa/client"}) {
    if (!MakeDirs(root + dir)) Fail("cannot make the installation tree", root + dir);
  }
  if (!MakeDirs(nls)) Fail("cannot make the catalogue directory", nls);
  {
    const std::string from = std::string(VEXA_STAGE_ROOT) + "/opt/vexa/lib/nls/C/vexa.cat";
    const std::string bytes = ReadWhole(from);
    if (bytes.empty()) Fail("no catalogue in the build (build the vexa_catalogue target)", from);
    if (!WriteWhole(nls + "/vexa.cat", bytes.data(), bytes.size()))
      Fail("cannot copy the catalogue", nls);
  }
  setenv("KZ2_INSTALLROOT", root.c_str(), 1);
  setenv("LANG", "C", 1);
  unsetenv("KZ2DBG");
  CmnInit(program, "", "", "", "", 0);
  NlsOpenCatalog();
  ErhInit(ERH_LEVEL_WARNING);
  ErhSetHooks(nullptr, FormatAndDropReport, DropConsole);
}

// Seed mode: with VEXA_FUZZ_SEEDS=<dir> in the environment a harness writes its seed inputs
// into <dir> (made with the product's own writers) and ends (tests/fuzz/make-seeds).
inline const char* SeedDir() {
  const char* const dir = getenv("VEXA_FUZZ_SEEDS");
  return dir && *dir ? dir : nullptr;
}

inline void WriteSeed(const std::string& name, std::string_view bytes) {
  const std::string path = std::string(SeedDir()) + "/" + name;
  if (!WriteWhole(path, bytes.data(), bytes.size())) Fail("cannot write the seed", path);
}

// A NUL-terminated copy of an input (the readers of texts take NUL-ended strings).
inline std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace vexa_fuzz
