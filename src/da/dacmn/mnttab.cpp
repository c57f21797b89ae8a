// Mount table and device-in-use checks (see mnttab.h): a reader of the kernel's
// mountinfo table that parses each line in place, the option-list test, the checks
// SolIsDevEntryExist and SolFsck that IsMounted uses before a device is read raw or written,
// and the exclusive hold of a block device that a raw restore writes (MntHoldDevice).
// Called by the Linux layers of both switches (volume check, IsMounted, CheckDev) and by
// the raw restore manager (the hold).
// Rule: the table is text from the kernel but is treated as untrusted input: every
// field is checked, a malformed line is skipped, lines of any length are read whole.
#include "da/dacmn/mnttab.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/safemem.h"

CMN_SOURCE_ID("da/dacmn/mnttab.cpp");

namespace {

constexpr size_t kFirstLineSize = 512;

// MntHoldTable: whether a copy is kept, and the copy (empty until read).
bool holding = false;
std::string heldTable;
// The kernel's table (procfs) is kept past a hold: the descriptor it was read through
// reports every change to the table since its open (a mount, an unmount, a remount; poll:
// POLLPRI), so the copy stays true until that descriptor says otherwise. A table of another kind is
// read again at each hold.
int keptFd = -1;
std::string keptPath;

void ForgetTable() {
  if (keptFd >= 0) close(keptFd);
  keptFd = -1;
  keptPath.clear();
  heldTable.clear();
}

// Reads the whole table into heldTable (what was kept goes first); false (heldTable empty,
// errno set) when it cannot.
bool ReadHeldTable() {
  ForgetTable();
  const int fd = open(mntTablePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      close(fd);
      heldTable.clear();
      errno = err;
      return false;
    }
    heldTable.append(chunk, static_cast<size_t>(got));
  }
  struct statfs sf;
  if (fstatfs(fd, &sf) == 0 && sf.f_type == PROC_SUPER_MAGIC) {
    keptFd = fd;
    keptPath = mntTablePath;
  } else {
    close(fd);
  }
  return true;
}

// Whether the kept copy is still the table of mntTablePath (no mount or unmount since).
bool KeptTableIsCurrent() {
  if (keptFd < 0 || keptPath != mntTablePath || heldTable.empty()) return false;
  struct pollfd watch = {keptFd, POLLPRI, 0};
  return poll(&watch, 1, 0) >= 0 && (watch.revents & (POLLPRI | POLLERR | POLLNVAL)) == 0;
}

// Strict unsigned decimal that fills the whole text.
bool ParseNumber(const char* text, uint32_t* value) {
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

int OctalDigit(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

// Undoes the kernel's "\ooo" escapes (blank, tab, newline, backslash) in place.
void Unescape(char* text) {
  char* out = text;
  for (const char* in = text; *in;) {
    if (in[0] == '\\' && OctalDigit(in[1]) >= 0 && OctalDigit(in[2]) >= 0 &&
        OctalDigit(in[3]) >= 0) {
      const int value = OctalDigit(in[1]) * 64 + OctalDigit(in[2]) * 8 + OctalDigit(in[3]);
      if (value > 0 && value < 256) {
        *out++ = static_cast<char>(value);
        in += 4;
        continue;
      }
    }
    *out++ = *in++;
  }
  *out = '\0';
}

// Splits off the next blank-separated field (the blank becomes NUL); null when none.
char* NextField(char** cursor) {
  char* start = *cursor;
  if (!start || *start == '\0') return nullptr;
  char* blank = strchr(start, ' ');
  if (blank) {
    *blank = '\0';
    *cursor = blank + 1;
  } else {
    *cursor = start + strlen(start);
  }
  return start;
}

// Reads one whole line into the table's buffer (grown as needed): its length, 0 at the
// end, -1 on a read error.
ssize_t ReadLine(BdaMntTable* table) {
  if (!table->line) {
    table->lineSize = kFirstLineSize;
    table->line = static_cast<char*>(SAFE_MALLOC(table->lineSize));
  }
  size_t used = 0;
  for (;;) {
    if (!fgets(table->line + used, static_cast<int>(table->lineSize - used), table->file)) {
      if (ferror(table->file)) return -1;
      table->line[used] = '\0';
      return static_cast<ssize_t>(used);
    }
    used += strlen(table->line + used);
    if (used > 0 && table->line[used - 1] == '\n') return static_cast<ssize_t>(used);
    if (used + 1 < table->lineSize) continue;  // a NUL inside the line: read on
    table->lineSize *= 2;
    table->line = static_cast<char*>(SAFE_REALLOC(table->line, table->lineSize));
  }
}

}  // namespace

extern "C" {

const char* mntTablePath = "/proc/self/mountinfo";

int MntParseLine(char* line, BdaMntEntry* entry) {
  if (!line || !entry) return 0;
  const size_t length = strlen(line);
  if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
  char* cursor = line;
  char* const mountId = NextField(&cursor);
  char* const parentId = NextField(&cursor);
  char* const device = NextField(&cursor);
  char* const root = NextField(&cursor);
  char* const mountPoint = NextField(&cursor);
  char* const mountOptions = NextField(&cursor);
  if (!mountOptions) return 0;
  // Optional fields ("shared:1", "master:2", ...) up to the separator "-".
  char* field;
  while ((field = NextField(&cursor)) && strcmp(field, "-") != 0) {
  }
  if (!field) return 0;
  char* const fsType = NextField(&cursor);
  char* const source = NextField(&cursor);
  char* const superOptions = NextField(&cursor);
  if (!superOptions) return 0;  // fields a later kernel may add after it are ignored

  char* const colon = strchr(device, ':');
  if (!colon) return 0;
  *colon = '\0';
  BdaMntEntry parsed = {};
  if (!ParseNumber(mountId, &parsed.mountId) || !ParseNumber(parentId, &parsed.parentId) ||
      !ParseNumber(device, &parsed.major) || !ParseNumber(colon + 1, &parsed.minor)) {
    return 0;
  }
  if (root[0] != '/' || mountPoint[0] != '/' || fsType[0] == '\0') return 0;
  for (char* text : {root, mountPoint, fsType, source}) Unescape(text);
  parsed.root = root;
  parsed.mountPoint = mountPoint;
  parsed.mountOptions = mountOptions;
  parsed.fsType = fsType;
  parsed.source = source;
  parsed.superOptions = superOptions;
  *entry = parsed;
  return 1;
}

int MntHasOption(const char* options, const char* name) {
  if (!options || !name || !*name) return 0;
  const std::string_view wanted(name);
  std::string_view rest(options);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view option = rest.substr(0, comma);
    if (option == wanted ||
        (option.size() > wanted.size() && option.substr(0, wanted.size()) == wanted &&
         option[wanted.size()] == '=')) {
      return 1;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return 0;
}

int MntOpenTable(BdaMntTable* table) {
  *table = BdaMntTable{};
  if (holding && heldTable.empty()) ReadHeldTable();
  table->file = holding && !heldTable.empty() ? fmemopen(heldTable.data(), heldTable.size(), "r")
                                              : fopen(mntTablePath, "re");
  return table->file ? 1 : 0;
}

void MntHoldTable(int hold) {
  holding = hold != 0;
  if (keptFd >= 0 && (!holding || KeptTableIsCurrent())) return;
  ForgetTable();
}

void MntForgetTable(void) {
  holding = false;
  ForgetTable();
}

BdaMntEntry* MntNextEntry(BdaMntTable* table) {
  if (!table->file) {
    errno = EBADF;
    return nullptr;
  }
  for (;;) {
    const ssize_t length = ReadLine(table);
    if (length < 0) {
      const int err = errno ? errno : EIO;
      DBG_PLAIN(1, "MntNextEntry: reading %s failed, errno %d", mntTablePath, err);
      errno = err;
      return nullptr;
    }
    if (length == 0) {
      errno = 0;
      return nullptr;
    }
    ++table->lineNumber;
    if (MntParseLine(table->line, &table->entry)) {
      errno = 0;
      return &table->entry;
    }
    DBG_PLAIN(1, "MntNextEntry: %s line %llu is malformed; skipped", mntTablePath,
              static_cast<unsigned long long>(table->lineNumber));
  }
}

int MntCloseTable(BdaMntTable* table) {
  int result = 1;
  if (table->file && fclose(table->file) != 0) result = 0;
  const int err = errno;
  if (table->line) SAFE_FREE(table->line);
  *table = BdaMntTable{};
  errno = result ? 0 : err;
  return result;
}

int SolIsDevEntryExist(const char* path) {
  DBG_PLAIN(10, " Execute SolIsDevEntryExist Function .\n");
  struct stat st;
  if (!path || stat(path, &st) != 0) {
    DBG_PLAIN(10, " Stat on  [%s] failed  \n", StrOrNullText(path));
    return 0;
  }
  // File systems are mounted from block devices only; a character device's numbers are
  // another number space and may equal those of a mounted block device.
  if (!S_ISBLK(st.st_mode)) return 0;
  BdaMntTable table = {};
  if (!MntOpenTable(&table)) {
    DBG_PLAIN(10, " Opening file [%s] failed  \n", mntTablePath);
    return 0;
  }
  int found = 0;
  while (!found) {
    const BdaMntEntry* const entry = MntNextEntry(&table);
    if (!entry) break;
    if (entry->major == major(st.st_rdev) && entry->minor == minor(st.st_rdev)) {
      found = 1;
    } else if (strncmp(entry->source, "/dev/", 5) == 0) {
      // File systems with their own device numbers (btrfs) name the device as source.
      struct stat source;
      found = stat(entry->source, &source) == 0 && S_ISBLK(source.st_mode) &&
                      source.st_rdev == st.st_rdev
                  ? 1
                  : 0;
    }
    if (found) DBG_PLAIN(10, " dev path %s\n", entry->mountPoint);
  }
  MntCloseTable(&table);
  return found;
}

int SolFsck(const char* type, const char* path, int mode) {
  DBG_PLAIN(10, "SolFsck( raw disk path = %s) (fsType = %s \n", StrOrNullText(path),
            StrOrNullText(type));
  const int cannotTell = mode == 2 ? 1 : 0;
  struct stat st;
  if (!path || stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) {
    DBG_PLAIN(10, "SolFsck: %s is not a block device; in use cannot be told", StrOrNullText(path));
    return cannotTell;
  }
  const int fd = open(path, O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  if (errno == EBUSY) return 1;
  DBG_PLAIN(10, "SolFsck: exclusive open of %s failed, errno %d", path, errno);
  return cannotTell;
}

int MntDeviceInUse(int fd, const char* path) {
  struct stat st;
  const int rc = fd >= 0 ? fstat(fd, &st) : (path ? stat(path, &st) : -1);
  if (rc != 0 || !S_ISBLK(st.st_mode)) return 0;
  if (SolIsDevEntryExist(path)) return 1;
  return SolFsck(nullptr, path, 2);
}

int MntHoldDevice(int fd, const char* path) {
  struct stat held;
  if (fd < 0 || fstat(fd, &held) != 0) return -1;
  if (!S_ISBLK(held.st_mode)) return fd;
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  // The access mode and the status flags (O_NONBLOCK, O_DIRECT, ...) of the first open.
  const int keep = flags & ~(O_CREAT | O_TRUNC | O_APPEND);
  const int exclusive = open(path, keep | O_EXCL | O_NOCTTY | O_CLOEXEC);
  if (exclusive < 0) {
    const int err = errno;
    DBG_PLAIN(10, "MntHoldDevice: exclusive open of %s failed, errno %d", path, err);
    errno = err;
    return -1;
  }
  // The name may have been turned to another device since the first open.
  struct stat again;
  if (fstat(exclusive, &again) != 0 || !S_ISBLK(again.st_mode) || again.st_rdev != held.st_rdev) {
    DBG_PLAIN(1, "MntHoldDevice: %s no longer names the device opened first", path);
    close(exclusive);
    errno = ESTALE;
    return -1;
  }
  return exclusive;
}

int MntIsDiskDevice(int fd, const char* path) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
    constexpr size_t kProbeSize = 4096;  // one block, aligned for a raw device
    alignas(kProbeSize) static char probe[kProbeSize];
    if (pread(fd, probe, sizeof probe, 0) < 0) {
      DBG_PLAIN(1, "%s: %s read at offset 0 failed, errno=%d", "LnxCheckDev", StrOrNullText(path),
                errno);
      return 0;
    }
    return 1;
  }
  uint64_t bytes = 0;
  if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
    DBG_PLAIN(1, "%s: %s ioctl BLKGETSIZE64 failed, errno=%d", "LnxCheckDev", StrOrNullText(path),
              errno);
    return 0;
  }
  return 1;
}

}  // extern "C"
