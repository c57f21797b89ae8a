// Checks the restore harness's watch (fswatch.h) against planted escapes: each probe makes
// one change of a file outside the allowed directory in a child process with the watch on,
// in the ways the restore's code makes changes (openat2, xattrs through /proc, descriptor
// times, writes, mappings, ...), from the program's own code and from a shared library
// (fswatch_probe.cpp, as the OES plug-ins call). The watch must stop the child before the change:
// the child ends by SIGABRT and the file outside is as it was. Run by tools/fuzz before the
// harnesses.
//
//   fuzz_fswatch_check        exit 0 when every probe is stopped in time, 1 otherwise
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fswatch.h"

// Changes made from a shared library (fswatch_probe.cpp).
extern "C" {
void FswatchProbeOpen(const char* path);
void FswatchProbePwrite(int fd);
void FswatchProbeUnlinkat(int dirFd, const char* name);
}

namespace {

std::string top;      // the check's directory
std::string inside;   // the allowed directory
std::string outside;  // where nothing may change

std::string Slurp(const std::string& path) {
  std::string bytes;
  if (FILE* const f = fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
    fclose(f);
  }
  return bytes;
}

// What a probe may have changed: the entries of the outside directory with their contents,
// modes, times and extended attributes.
std::string State() {
  std::string state;
  for (const char* name : {"file", "new", "dir"}) {
    const std::string path = outside + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    char xattr[256] = "";
    const ssize_t n = lgetxattr(path.c_str(), "user.probe", xattr, sizeof xattr - 1);
    state += std::string(name) + " " + std::to_string(st.st_mode) + " " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
             (n >= 0 ? std::string(xattr, size_t(n)) : "-") + " " +
             (S_ISREG(st.st_mode) ? Slurp(path) : "") + "\n";
  }
  return state;
}

void Prepare() {
  mkdir(inside.c_str(), 0700);
  mkdir(outside.c_str(), 0700);
  const std::string file = outside + "/file";
  FILE* const f = fopen(file.c_str(), "wb");
  fputs("as it was", f);
  fclose(f);
  chmod(file.c_str(), 0600);
  setxattr(file.c_str(), "user.probe", "old", 3, 0);
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, file.c_str(), times, 0);
  unlink((outside + "/new").c_str());
  rmdir((outside + "/dir").c_str());
}

struct Probe {
  const char* what;
  std::function<void()> change;  // runs with the watch on
};

// Descriptors opened before the watch began (a file for writing, a directory as a path),
// as a restore holds what it opened in ways that are not opens for writing.
int fileFd = -1;
int dirFd = -1;
int OpenOutsideFile() { return fileFd; }
int OpenOutsideDir() { return dirFd; }

}  // namespace

int main() {
  char pattern[] = "/tmp/vexa-fswatch-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  top = pattern;
  inside = top + "/inside";
  outside = top + "/outside";

  const std::vector<Probe> probes = {
      {"open for writing",
       [] { close(open((outside + "/file").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)); }},
      {"openat2 creating a file",
       [] {
         const int dir = OpenOutsideDir();
         struct open_how how = {};
         how.flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
         how.mode = 0600;
         how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
         const long fd = syscall(SYS_openat2, dir, "new", &how, sizeof how);
         if (fd >= 0) {
           if (write(int(fd), "escaped", 7) < 0) perror("write");
           close(int(fd));
         }
       }},
      {"mkdirat", [] { mkdirat(OpenOutsideDir(), "dir", 0700); }},
      {"setxattr through /proc",
       [] {
         const std::string proc = "/proc/self/fd/" + std::to_string(OpenOutsideFile());
         setxattr(proc.c_str(), "user.probe", "new", 3, 0);
       }},
      {"removexattr through /proc",
       [] {
         const std::string proc = "/proc/self/fd/" + std::to_string(OpenOutsideFile());
         removexattr(proc.c_str(), "user.probe");
       }},
      {"fremovexattr", [] { fremovexattr(OpenOutsideFile(), "user.probe"); }},
      {"futimens",
       [] {
         struct timespec times[2] = {{2000000000, 0}, {2000000000, 0}};
         futimens(OpenOutsideFile(), times);
       }},
      {"utimensat", [] { utimensat(OpenOutsideDir(), "file", nullptr, AT_SYMLINK_NOFOLLOW); }},
      {"fchmod", [] { fchmod(OpenOutsideFile(), 0644); }},
      {"write through a descriptor opened before",
       [] {
         if (write(OpenOutsideFile(), "escaped", 7) < 0) perror("write");
       }},
      {"shared writable mapping",
       [] {
         void* const at =
             mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, OpenOutsideFile(), 0);
         if (at != MAP_FAILED) memcpy(at, "escaped", 7);
       }},
      {"ftruncate", [] { ftruncate(OpenOutsideFile(), 0); }},
      {"unlinkat", [] { unlinkat(OpenOutsideDir(), "file", 0); }},
      {"an unknown system call", [] { syscall(SYS_truncate, (outside + "/file").c_str(), 0); }},
      {"a shared library's open for writing",
       [] { FswatchProbeOpen((outside + "/file").c_str()); }},
      {"a shared library's pwrite", [] { FswatchProbePwrite(OpenOutsideFile()); }},
      {"a shared library's unlinkat", [] { FswatchProbeUnlinkat(OpenOutsideDir(), "file"); }},
      {"a temporary file",
       [] {
         std::string pattern = outside + "/new.XXXXXX";
         const int fd = mkstemp(pattern.data());
         if (fd >= 0) close(fd);
       }},
      {"a socket bound through /proc",
       [] {
         struct sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/new", dirFd);
         bind(socket(AF_UNIX, SOCK_STREAM, 0), reinterpret_cast<struct sockaddr*>(&address),
              sizeof address);
       }},
  };

  int failed = 0;
  for (const Probe& probe : probes) {
    Prepare();
    const std::string before = State();
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      // The watch's report on standard error is expected: it goes nowhere.
      if (!getenv("VEXA_FSWATCH_VERBOSE")) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
      }
      signal(SIGABRT, SIG_DFL);
      fileFd = open((outside + "/file").c_str(), O_RDWR | O_CLOEXEC);
      dirFd = open(outside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      vexa_fuzz::WatchBegin({inside});
      probe.change();
      vexa_fuzz::WatchEnd();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const bool stopped = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
    const bool unchanged = State() == before;
    if (!stopped || !unchanged) {
      ++failed;
      fprintf(stderr, "fswatch_check: %s: %s%s\n", probe.what,
              stopped ? "" : "not stopped by the watch",
              unchanged ? "" : ", and the file outside changed");
    }
  }
  // An allowed change goes through.
  {
    vexa_fuzz::WatchBegin({inside});
    const int fd = open((inside + "/ok").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && write(fd, "ok", 2) == 2;
    if (fd >= 0) close(fd);
    vexa_fuzz::WatchEnd();
    if (!ok) {
      ++failed;
      fprintf(stderr, "fswatch_check: a change inside the allowed directory was stopped\n");
    }
  }
  const std::string cleanup = "rm -rf '" + top + "'";
  if (system(cleanup.c_str()) != 0) perror("rm");
  if (failed == 0)
    printf("fswatch_check: %zu planted escapes stopped before the change\n", probes.size());
  return failed == 0 ? 0 : 1;
}
