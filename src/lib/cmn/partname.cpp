// Names of objects that are not whole yet (see partname.h). The run part of a name is made
// once per process (again in a forked child: no system call per name); whether a writer still runs
// is read from /proc/<pid>/stat (its start time) and, where that cannot be read, from kill(pid, 0).
// Uses the C library only: the simulated SMS target service is built with this file.
#include "cmn/partname.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kPrefix[] = ".vexa-";
constexpr size_t kPrefixSize = sizeof kPrefix - 1;
constexpr size_t kKindSize = 4;  // "part", "kept"

struct Run {
  pid_t pid = 0;
  uint32_t host = 0;
  unsigned long long start = 0;  // 0: not known
};

// FNV-1a of the host name: names of another host are told apart, never removed.
uint32_t HostKey() {
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  uint32_t hash = 2166136261u;
  for (const char* p = host; *p; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
  return hash;
}

// The start time (clock ticks since boot) of process `pid`: 1 read, 0 the process is not
// there, -1 it cannot be told.
int StartOf(pid_t pid, unsigned long long* start) {
  char path[40];
  snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return n == 0 ? 0 : -1;
  text[n] = '\0';
  // The command name may hold blanks and parentheses: the fields follow the last ')'.
  const char* p = strrchr(text, ')');
  if (!p) return -1;
  // Field 22 (starttime) is the 20th after the name.
  for (int field = 0; field < 20; ++field) {
    p = strchr(p + 1, ' ');
    if (!p) return -1;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = strtoull(p + 1, &end, 10);
  if (errno != 0 || end == p + 1) return -1;
  *start = value;
  return 1;
}

Run run;
bool runKnown = false;

// A forked child names its own run: it is made again there at the first use.
void ForgetRunInChild() { runKnown = false; }

const Run& ThisRun() {
  if (!runKnown) {
    static const bool registered = pthread_atfork(nullptr, nullptr, ForgetRunInChild) == 0;
    (void)registered;
    runKnown = true;
    run.pid = getpid();
    run.host = HostKey();
    unsigned long long start = 0;
    run.start = StartOf(run.pid, &start) == 1 ? start : 0;
  }
  return run;
}

// Reads an unsigned decimal (or, with `hex`, hexadecimal) number that ends at '-' or the
// end of the text; false when there is none.
bool Number(const char** p, bool hex, unsigned long long* value) {
  const char* const begin = *p;
  char* end = nullptr;
  if (*begin < '0' || (*begin > '9' && (!hex || (*begin < 'a' || *begin > 'f')))) return false;
  errno = 0;
  *value = strtoull(begin, &end, hex ? 16 : 10);
  if (errno != 0 || end == begin || (*end != '-' && *end != '\0')) return false;
  *p = end;
  return true;
}

struct Parsed {
  bool kept = false;
  uint32_t host = 0;
  pid_t pid = 0;
  unsigned long long start = 0;
};

// The parts of a whole name of either kind; false when it is none. Only the whole form
// (host, process, start time, number) is taken: a shorter name says too little of its
// writer for anything to be removed by it.
bool Parse(const char* name, Parsed* out) {
  if (strncmp(name, kPrefix, kPrefixSize) != 0) return false;
  const char* p = name + kPrefixSize;
  if (strncmp(p, CMN_PART_FILE "-", kKindSize + 1) == 0) {
    out->kept = false;
  } else if (strncmp(p, CMN_PART_KEPT "-", kKindSize + 1) == 0) {
    out->kept = true;
  } else {
    return false;
  }
  p += kKindSize + 1;
  unsigned long long fields[4] = {};
  int count = 0;
  for (; count < 4; ++count) {
    if (!Number(&p, count == 0, &fields[count])) return false;
    if (*p == '\0') break;
    ++p;
  }
  if (count != 3 || *p != '\0') return false;
  if (fields[0] > 0xFFFFFFFFull || fields[1] == 0 || fields[1] > 0x7FFFFFFFull) return false;
  out->host = static_cast<uint32_t>(fields[0]);
  out->pid = static_cast<pid_t>(fields[1]);
  out->start = fields[2];
  return true;
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// A name a writer gives what it keeps in a directory of the kept kind: a decimal number.
bool IsKeptEntryName(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// Removes the kept directory `name` of `dirFd` with what it holds, when it holds only what a
// writer puts there (regular files named by a number, stale names of the file kind); true
// when it is gone. A directory that holds anything else is left whole.
bool RemoveKept(int dirFd, const char* name) {
  const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* const dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  bool own = true;
  while (const struct dirent* entry = readdir(dir)) {
    const char* const child = entry->d_name;
    if (IsDotOrDotDot(child)) continue;
    struct stat st;
    if (fstatat(dirfd(dir), child, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        !(IsKeptEntryName(child) ||
          (strncmp(child, kPrefix, kPrefixSize) == 0 && child[kPrefixSize] == CMN_PART_FILE[0] &&
           CmnPartIsStale(child)))) {
      own = false;
      break;
    }
  }
  if (own) {
    rewinddir(dir);
    while (const struct dirent* entry = readdir(dir)) {
      if (!IsDotOrDotDot(entry->d_name)) unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  closedir(dir);
  return own && unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
}

}  // namespace

extern "C" {

int CmnPartName(const char* kind, uint64_t n, char* out, size_t size) {
  const Run& run = ThisRun();
  const int written =
      snprintf(out, size, "%s%s-%08x-%ld-%llu-%llu", kPrefix, kind, static_cast<unsigned>(run.host),
               static_cast<long>(run.pid), run.start, static_cast<unsigned long long>(n));
  return written > 0 && static_cast<size_t>(written) < size ? 0 : -1;
}

int CmnPartIsStale(const char* name) {
  Parsed parsed;
  if (!name || !Parse(name, &parsed)) return 0;
  const Run& run = ThisRun();
  if (parsed.host != run.host) return 0;
  if (parsed.pid == run.pid)
    return parsed.start != 0 && run.start != 0 && parsed.start != run.start;
  const int err = errno;
  unsigned long long start = 0;
  const int read = StartOf(parsed.pid, &start);
  int stale = 0;
  if (read == 1) {
    stale = parsed.start != 0 && start != parsed.start;
  } else {
    // Not readable (or not there): only a process that is surely gone makes it stale.
    stale = kill(parsed.pid, 0) != 0 && errno == ESRCH;
  }
  errno = err;
  return stale;
}

int CmnPartSweep(int dirFd, CmnPartSweepNote note, void* context) {
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* const dir = fdopendir(fd);
  if (!dir) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  int removed = 0;
  while (const struct dirent* entry = readdir(dir)) {
    const char* const name = entry->d_name;
    if (strncmp(name, kPrefix, kPrefixSize) != 0 || !CmnPartIsStale(name)) continue;
    struct stat st;
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool kept = name[kPrefixSize] == CMN_PART_KEPT[0];
    if (kept ? !S_ISDIR(st.st_mode) : !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
    const bool gone = kept ? RemoveKept(dirfd(dir), name) : unlinkat(dirfd(dir), name, 0) == 0;
    if (gone) ++removed;
    if (note) {
      const int err = errno;
      note(name, gone ? 1 : 0, context);
      errno = err;
    }
  }
  closedir(dir);
  return removed;
}

}  // extern "C"
