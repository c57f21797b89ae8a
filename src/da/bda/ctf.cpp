// Enhanced incremental change-tracking repository (see ctf.h): header and data files per
// directory below a repository root, the process-wide state g_ctf, the directory
// contexts of the tree walk (CtfOpen/CtfCheck/CtfWrite/CtfClose), purging of deleted
// subtrees, the end status, and the bit map BsBmp* of the directory-list records.
// Rules: every file is reached through a directory descriptor and opened without
// following links (created files with O_EXCL, directories 0700); every field read from
// a file is bounded before use and a bad file is a reported error; a failure never makes
// an entry count as unchanged. OS calls that tests fault go through daOs.
#include "da/bda/ctf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "cmn/cat/msgids.h"
#include "cmn/cmndirs.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsig.h"
#include "cmn/cmnsrc.h"
#include "cmn/crc.h"
#include "cmn/dbg.h"
#include "cmn/dbglog.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/scoped.h"
#include "cmn/str.h"
#include "da/bda/bdaopt.h"
#include "da/bda/volbackup.h"
#include "da/dacmn/daos.h"

CMN_SOURCE_ID("da/bda/ctf.cpp");

namespace {

// Debug level passed to DBG_ON, DBG_PLAIN and DbgPlainVA for every trace line of this file.
constexpr int kTrace = 5;
// Log file that LogLine writes through DbgLogFullVA. Every logged line, report text and TraceLog
// line ends up here.
constexpr char kLogName[] = "enhincr.log";
// Lock file in the repository root. CtfInit creates it, and CtfOpenRepository locks its first 4
// bytes around each directory open and each purge.
constexpr char kLockName[] = "_0.cts";
// With CTF_FLAG_IN_DIRECTORY, file names start with this prefix instead of the eight hex digits of
// the path key, because each directory then holds only its own files.
constexpr char kInDirPrefix[] = ".CVCTF";
constexpr char kNotRegularText[] = "not a regular file";
constexpr char kUnsafeDirText[] = "owned by another user, writable by others or not a directory";
constexpr int64_t kFutureLimit = 79200;    // seconds an update time may lie ahead of now
constexpr int64_t kLockGiveUp = 28800;     // seconds of waiting for a lock
constexpr int64_t kLockClockJump = 61200;  // a longer wait means the clock moved
constexpr int kProbeGap = 8;               // free collision numbers in a row that end a search
constexpr int kPurgeDepthMax = 256;
// Header bytes before the path: cookie at 0, version at 4, a word written as zero at 8, flags at
// 12, and the path length (its NUL included) at 16.
constexpr uint32_t kHeaderFixed = 20;  // cookie .. path length
// Header bytes after the path: creation, word1 and update times at 0, 4 and 8, a zero word at 12,
// the block size at 16 and the field count at 20.
constexpr uint32_t kHeaderTimes = 24;  // creation .. field count
// Size of the largest valid header. Each field takes 8 bytes, of which only the first 4 (its kind)
// are used.
constexpr size_t kHeaderMax = kHeaderFixed + CTF_PATH_MAX + kHeaderTimes + 8 * CTF_FIELDS_MAX;

// ---- small helpers -----------------------------------------------------------------

// Frees a heap block of safe_malloc when there is one and forgets it.
template <typename T>
void Release(T*& block) {
  // SAFE_FREE is called only on a non-null block, and the pointer is nulled either way, so a
  // second Release does nothing.
  if (block) SAFE_FREE(block);
  block = nullptr;
}

using Fd = CmnScopedFd;

// A heap text of safe_malloc freed at the end of the scope.
class Text {
 public:
  // Takes ownership of a block from Format, Dup or Join, or of nullptr.
  explicit Text(char* text = nullptr) : text_(text) {}
  ~Text() { Release(text_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  const char* get() const { return text_; }
  // The old text is freed before the new one is taken over.
  void reset(char* text) {
    Release(text_);
    text_ = text;
  }

 private:
  char* text_;
};

char* Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Sizes the block exactly: a first vsnprintf with no buffer counts the characters, then a block of
// n+1 bytes gets the text and its NUL. The argument list is started twice because the first pass
// uses it up. A negative count is treated as zero. The caller frees the result with Release or
// through Text.
char* Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n < 0) n = 0;
  char* const text = static_cast<char*>(SAFE_MALLOC(static_cast<size_t>(n) + 1));
  va_start(args, format);
  vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
  va_end(args);
  return text;
}

// A heap copy made through Format, freed by the caller.
char* Dup(const char* text) { return Format("%s", text); }

// `name` inside the directory `dir` ("/" joins without a second '/').
char* Join(const char* dir, const char* name) {
  const size_t n = strlen(dir);
  // ("/a", "b") gives "/a/b", ("/", "b") gives "/b", and an empty dir also gives "/b".
  return Format("%s%s%s", dir, n > 0 && dir[n - 1] == '/' ? "" : "/", name);
}

// Part after the last '/', or the whole path. Used to turn the full names kept for reports into
// names relative to ctx->filesDirFd.
const char* Leaf(const char* path) {
  const char* const slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Reads a 32-bit word in host byte order through memcpy, so any alignment is fine. Store32 writes
// headers and items the same way.
uint32_t Load32(const uint8_t* p) {
  uint32_t value;
  memcpy(&value, p, sizeof value);
  return value;
}

void Store32(uint8_t* p, uint32_t value) { memcpy(p, &value, sizeof value); }

// Object types 1, 9 and 11 count as directories. They are stored with a leading '/' and looked up
// apart from a file of the same name.
bool IsDirType(int32_t type) { return type == 1 || type == 9 || type == 11; }

// CTF_FLAG_* option bits, read from opt on each call.
int Flags() { return opt.enhincrFlags; }
bool InDirectory() { return (Flags() & CTF_FLAG_IN_DIRECTORY) != 0; }
// A nonzero opt.since makes the backup incremental. Since() returns opt.sinceAsGiven, the time
// that stored change times are compared with.
bool Incremental() { return opt.since != 0; }
int64_t Since() { return opt.sinceAsGiven; }

// ---- tracing, log and reports ------------------------------------------------------

void LogLineVA(const char* format, va_list args) {
  // Each line goes to "enhincr.log" with the program name and the process id.
  DbgLogFullVA(rcsId, __LINE__, CmnGetProgname(), static_cast<int>(getpid()), 0, kLogName, format,
               args);
}

void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLineVA(format, args);
  va_end(args);
}

// A trace line that also goes to "enhincr.log".
void TraceLogVA(const char* format, va_list args) {
  // The list is copied with va_copy because the same arguments are used again for the log line
  // below.
  if (DBG_ON(kTrace)) {
    va_list copy;
    va_copy(copy, args);
    DbgPlainVA(kTrace, format, copy);
    va_end(copy);
  }
  LogLineVA(format, args);
}

void TraceLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void TraceLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceLogVA(format, args);
  va_end(args);
}

// Reports a packed catalogue message and writes its text to "enhincr.log".
void ReportAndLog(const char* origin, int level, const char* packed) {
  // A null packed message is ignored.
  if (!packed) return;
  // The packed message is copied before it is reported, and the copy is formatted for the log
  // line.
  char* copy = Dup(packed);
  ERH_FULL_REPORT_PACKED(origin, level, packed);
  if (char* text = NlsFormatPackedMessage(copy)) {
    LogLine("%s", text);
    Release(text);
  }
  Release(copy);
}

// An error number of 0 is shown as EIO, so a report always names a cause.
const char* ErrText(int err) { return ErhSysErrnoToText(err ? err : EIO); }
// A repository file that cannot be written is reported as one that cannot be created, with
// the cause.
std::string WriteErrText(int err) { return std::string("it cannot be written: ") + ErrText(err); }

void CloseRepository();

// A serious error: at the limit the repository is closed for the rest of the process.
void SeriousError() {
  ++g_ctf.seriousErrors;
  // After the first commit of this process the limit CTF_SERIOUS_LIMIT_COMMITTED applies instead
  // of CTF_SERIOUS_LIMIT.
  const int limit = g_ctf.commits > 0 ? CTF_SERIOUS_LIMIT_COMMITTED : CTF_SERIOUS_LIMIT;
  // Once disabled (initialised -1) nothing more is reported. Below the limit the error is only
  // counted.
  if (g_ctf.initialised == -1 || g_ctf.seriousErrors < limit) return;
  TraceLog(
      "Multiple serious errors while processing the enhanced incremental database (%ld times) "
      "=> disabling further attempts",
      static_cast<long>(g_ctf.seriousErrors));
  ReportAndLog("CtfSeriousError", ERH_LEVEL_MAJOR,
               NlsPackId(kMsgBdaDisabled, static_cast<int>(g_ctf.seriousErrors)));
  // Closing the lock and root descriptors and setting initialised to -1 makes CtfInit, CtfOpen and
  // CtfPurgeTree refuse for the rest of the process.
  CloseRepository();
  g_ctf.initialised = -1;
}

// A recoverable error: logged the first ten times, reported once at the eleventh.
void RecoverableError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void RecoverableError(const char* format, ...) {
  // Counted for CtfEndStatus even when nothing is logged.
  ++g_ctf.recoverableErrors;
  va_list args;
  // Tracing does not depend on the log limit.
  if (DBG_ON(kTrace)) {
    va_start(args, format);
    DbgPlainVA(kTrace, format, args);
    va_end(args);
  }
  if (g_ctf.recoverableErrors <= CTF_RECOVERABLE_LOGGED) {
    va_start(args, format);
    LogLineVA(format, args);
    va_end(args);
  } else if (g_ctf.recoverableErrors == CTF_RECOVERABLE_LOGGED + 1) {
    ReportAndLog("CtfRecoverableErrors", ERH_LEVEL_MINOR, NlsPackId(kMsgBdaRecoverable));
  }
}

// Reads up to `length` bytes at `offset` (fewer only at the end of the file): the count,
// or -1 with errno.
ssize_t ReadFull(int fd, void* buffer, size_t length, off_t offset) {
  // A short count means the end of the file was reached. EINTR repeats the same read. Any other
  // error returns -1 and the bytes read so far are not counted.
  size_t got = 0;
  while (got < length) {
    const ssize_t n = daOs.pread(fd, static_cast<uint8_t*>(buffer) + got, length - got,
                                 offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // pread returning 0 is the end of the file.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Writes all `length` bytes at `offset`: true, or false with errno.
bool WriteAll(int fd, const void* buffer, size_t length, off_t offset) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = daOs.pwrite(fd, static_cast<const uint8_t*>(buffer) + done, length - done,
                                  offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that makes no progress becomes EIO, so the loop cannot spin for ever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Opens an existing regular file of the repository: descriptor, or -1 with errno (ELOOP
// for a symbolic link, EINVAL for anything but a regular file).
int OpenRegular(int dirFd, const char* name, int access) {
  // O_NOFOLLOW refuses a symbolic link with ELOOP, and O_NONBLOCK keeps the open of a FIFO from
  // waiting. fstat then refuses anything that is not a regular file. The scoped descriptor closes
  // the file on each failure path.
  Fd fd(daOs.openat(dirFd, name, access | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0));
  if (fd.get() < 0) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  // Release hands the descriptor to the caller, so the scope no longer closes it.
  return fd.Release();
}

// EINVAL from OpenRegular means a file of the wrong type, shown with its own text.
const char* OpenErrText(int err) { return err == EINVAL ? kNotRegularText : ErrText(err); }

// Opens the directory `name` below dirFd without following a link, made first (0700)
// when `make`. It must be ours and not writable by group or others. The descriptor; -1
// with errno on a system failure; -2 when the directory is refused.
int OpenSubdir(int dirFd, const char* name, bool make) {
  // An existing directory (EEXIST) is accepted, but it is still checked below like any other.
  if (make && daOs.mkdirat(dirFd, name, 0700) != 0 && errno != EEXIST) return -1;
  Fd fd(daOs.openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  // ENOTDIR means something other than a directory sits under the name. It is refused (-2) rather
  // than treated as a system failure.
  if (fd.get() < 0) return errno == ENOTDIR ? -2 : -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -1;
  // Only a directory owned by the effective user with no group or other write bits (mode & 022) is
  // accepted. For example 0755 passes and 0775 is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) return -2;
  return fd.Release();
}

// Text for a failure of OpenSubdir.
const char* SubdirErrText(int rc, int err) {
  // A refusal and a symbolic link (ELOOP from O_NOFOLLOW) both get the fixed text about ownership
  // and type.
  if (rc == -2 || err == ELOOP) return kUnsafeDirText;
  return ErrText(err);
}

// ---- locking -----------------------------------------------------------------------

// Locks (or unlocks) the first 4 bytes of the file. A busy lock is tried again, waiting
// longer between tries, for up to kLockGiveUp seconds. 0, or -1 with errno.
int CtfLockUnlock(int fd, int unlock) {
  static const char kFn[] = "CtfLockUnlock";
  // Unlocking is not retried; its result is only turned into 0 or -1.
  if (unlock) return KZ2_LockUnlockRecord(fd, 1, 0, 4) == 0 ? 0 : -1;
  // Start of the wait. It is compared with the clock only after 500 tries.
  time_t start = daOs.time(nullptr);
  for (int tries = 0;; ++tries) {
    // Cleared so that a failure which sets no errno can be told apart and turned into EIO.
    errno = 0;
    const int rc = KZ2_LockUnlockRecord(fd, 0, 0, 4);
    if (rc == 0) {
      if (tries > 0) DBG_PLAIN(kTrace, "%s: lock obtained after %d retries", kFn, tries);
      return 0;
    }
    // Only KZ2_LOCK_BUSY is tried again; any other result fails at once.
    if (rc != KZ2_LOCK_BUSY) {
      if (errno == 0) errno = EIO;
      return -1;
    }
    // A termination signal ends the wait: the run is ending.
    if (CmnTermSignalPending() != 0) {
      errno = EINTR;
      return -1;
    }
    // The argument to daOs.yield is 4 for tries 0 to 99, 2 for tries 100 to 199 and 1 after that.
    daOs.yield(tries < 100 ? 4 : tries < 200 ? 2 : 1);
    if (tries >= 500) {
      const time_t now = daOs.time(nullptr);
      const int64_t diff = static_cast<int64_t>(now) - static_cast<int64_t>(start);
      // A negative wait, or one over kLockClockJump, is taken as a clock change and restarts the
      // timing. A wait between kLockGiveUp and kLockClockJump gives up with EAGAIN. For example, a
      // diff of 30000 gives up and a diff of 70000 restarts.
      if (diff < 0 || diff > kLockClockJump) {
        DBG_PLAIN(kTrace, "%s: Suspecting system time change (diff=%d) => timing reset", kFn,
                  static_cast<int>(diff));
        start = now;
      } else if (diff > kLockGiveUp) {
        TraceLog("%s: failed to lock after %d seconds => FAILING", kFn, static_cast<int>(diff));
        errno = EAGAIN;
        return -1;
      }
    }
  }
}

void CloseRepository() {
  // A held lock is released before its descriptor is closed.
  if (g_ctf.lockFd >= 0) {
    if (g_ctf.lockDepth > 0) CtfLockUnlock(g_ctf.lockFd, 1);
    close(g_ctf.lockFd);
  }
  g_ctf.lockFd = -1;
  g_ctf.lockDepth = 0;
  if (g_ctf.rootFd >= 0) close(g_ctf.rootFd);
  g_ctf.rootFd = -1;
}

// Takes the repository lock (counted). 0, or -1 (reported; the lock file is closed).
int CtfOpenRepository() {
  // Nested opens only raise the count. The file lock is taken once at depth 0 and given back by
  // CtfReleaseLock when the depth returns to 0.
  if (g_ctf.lockDepth > 0) {
    ++g_ctf.lockDepth;
    return 0;
  }
  // A lock file closed by an earlier failure or by CloseRepository makes every later call fail
  // without a report.
  if (g_ctf.lockFd < 0) return -1;
  if (CtfLockUnlock(g_ctf.lockFd, 0) != 0) {
    const int err = errno;
    ReportAndLog("CtfOpenRepository", ERH_LEVEL_MAJOR,
                 NlsPackId(kMsgBdaRepoLock, StrOrNullText(g_ctf.lockPath), ErrText(err)));
    // Counted in openFailures, which CtfCheck and CtfEndStatus read.
    ++g_ctf.openFailures;
    // The descriptor is closed, so later calls fail quickly at the check above.
    close(g_ctf.lockFd);
    g_ctf.lockFd = -1;
    return -1;
  }
  g_ctf.lockDepth = 1;
  return 0;
}

void CtfReleaseLock() {
  // A release with no lock held is ignored. Only the release that brings the depth to 0 unlocks
  // the file.
  if (g_ctf.lockDepth <= 0) return;
  if (--g_ctf.lockDepth == 0 && g_ctf.lockFd >= 0) CtfLockUnlock(g_ctf.lockFd, 1);
}

// ---- directories whose update failed in this process -------------------------------

char** failedDirs = nullptr;
// Number of paths in failedDirs. The array grows by doubling, starting at 16.
uint32_t failedCount = 0;
uint32_t failedCapacity = 0;

bool FailedUpdate(const char* path) {
  // Linear search by exact string. Paths are compared as given, so "/a" and "/a/" are different.
  for (uint32_t i = 0; i < failedCount; ++i)
    if (strcmp(failedDirs[i], path) == 0) return true;
  return false;
}

// An update that did not commit leaves the directory's old entries behind; the check
// pass of this process must not trust them.
void RememberFailedUpdate(const char* path) {
  // Recorded only while the repository is open at level 1 or more. A path already present is not
  // added twice.
  if (!path || g_ctf.initialised != 1 || CtfLevel() < 1 || FailedUpdate(path)) return;
  if (failedCount == failedCapacity) {
    failedCapacity = failedCapacity ? failedCapacity * 2 : 16;
    failedDirs = static_cast<char**>(SAFE_REALLOC(failedDirs, failedCapacity * sizeof(char*)));
  }
  failedDirs[failedCount++] = Dup(path);
}

void ForgetFailedUpdates() {
  // Frees every remembered path and then the array. CtfExit calls this.
  for (uint32_t i = 0; i < failedCount; ++i) Release(failedDirs[i]);
  Release(failedDirs);
  failedDirs = nullptr;
  failedCount = failedCapacity = 0;
}

// ---- repository root ---------------------------------------------------------------

// Builds the root for `volume` (see CtfCreateSubRepository) and returns its descriptor
// in *rootFd. 0, or -1 with errno (reported with 81/1424 when `make`).
int BuildRoot(const char* volume, char* outPath, int* rootFd) {
  // Reports carry the public entry point's name, although CtfInit also builds the root here.
  static const char kFn[] = "CtfCreateSubRepository";
  const int flags = Flags();
  // At level 1 or more, missing directories are made and failures are reported. Below that, only
  // existing directories are opened and nothing is reported.
  const bool make = CtfLevel() >= 1;
  const char* base;
  const char* parts[2] = {nullptr, nullptr};
  Text mangled;
  // On the volume, the root is "<volume>/.enhincrdb". Otherwise it is "<cmnZorVar>/enhincrdb",
  // followed (unless CTF_FLAG_PLAIN_ROOT) by the cleaned volume path with each '/' turned into
  // '_'. For example, a cleaned "/data/x" gives "_data_x".
  if (flags & CTF_FLAG_ON_VOLUME) {
    base = volume;
    parts[0] = ".enhincrdb";
  } else {
    CmnInitDirs();
    base = cmnZorVar;
    parts[0] = "enhincrdb";
    if (!(flags & CTF_FLAG_PLAIN_ROOT)) {
      char* const name = Dup(StrOrEmpty(StrCleanPathname(volume, '/')));
      for (char* p = name; *p; ++p)
        if (*p == '/') *p = '_';
      mangled.reset(name);
      parts[1] = name;
    }
  }
  // snprintf returns the length it wanted, so n at or past CTF_PATH_MAX marks truncation and stops
  // the later parts.
  int n = snprintf(outPath, CTF_PATH_MAX, "%s", base);
  for (const char* part : parts) {
    if (part && n >= 0 && n < CTF_PATH_MAX)
      n += snprintf(outPath + n, CTF_PATH_MAX - static_cast<size_t>(n), "/%s", part);
  }
  if (n < 0 || n >= CTF_PATH_MAX) {
    outPath[0] = '\0';
    errno = ENAMETOOLONG;
    if (make)
      ReportAndLog(kFn, ERH_LEVEL_MAJOR, NlsPackId(kMsgBdaMakeDir, base, ErrText(ENAMETOOLONG)));
    return -1;
  }
  // A cleaned volume name that is empty, "." or ".." would not name a subdirectory of its own, so
  // it is refused with EINVAL.
  if (parts[1] && (!*parts[1] || strcmp(parts[1], ".") == 0 || strcmp(parts[1], "..") == 0)) {
    errno = EINVAL;
    if (make)
      ReportAndLog(kFn, ERH_LEVEL_MAJOR, NlsPackId(kMsgBdaMakeDir, outPath, ErrText(EINVAL)));
    return -1;
  }
  // The base is opened by path. Every part below it goes through OpenSubdir, relative to the
  // directory opened before it.
  Fd fd(open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (make) ReportAndLog(kFn, ERH_LEVEL_MAJOR, NlsPackId(kMsgBdaMakeDir, base, ErrText(err)));
    errno = err;
    return -1;
  }
  for (const char* part : parts) {
    if (!part) continue;
    const int next = OpenSubdir(fd.get(), part, make);
    if (next < 0) {
      // A refusal (-2) is reported with its own text and handed back as EPERM.
      const int err = next == -2 ? EPERM : errno;
      if (make)
        ReportAndLog(kFn, ERH_LEVEL_MAJOR,
                     NlsPackId(kMsgBdaMakeDir, outPath, SubdirErrText(next, err)));
      errno = err;
      return -1;
    }
    // Reset closes the parent and keeps the child, so fd always holds the deepest directory opened
    // so far.
    fd.Reset(next);
  }
  // Unless CTF_FLAG_NO_SUBDIRS is set, the 256 subdirectories "00" to "FF" are made at once.
  // OpenFilesDir picks one by the top byte of the path key.
  if (make && !(flags & CTF_FLAG_NO_SUBDIRS)) {
    for (int i = 0; i < 256; ++i) {
      char name[3];
      snprintf(name, sizeof name, "%02X", i);
      if (daOs.mkdirat(fd.get(), name, 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        Text sub(Join(outPath, name));
        ReportAndLog(kFn, ERH_LEVEL_MAJOR, NlsPackId(kMsgBdaMakeDir, sub.get(), ErrText(err)));
        errno = err;
        return -1;
      }
    }
  }
  *rootFd = fd.Release();
  return 0;
}

// ---- header file -------------------------------------------------------------------

enum class HeaderRead { kOurs, kCollision, kReadError, kInvalid };

// Header values as ReadHeader found them. The three times are loaded from unsigned 32-bit words.
struct HeaderData {
  int64_t creation;
  int64_t word1;
  int64_t update;
  uint32_t blockSize;
  CtfFieldList fields;
};

// Reads and checks the header on fd; kOurs when it belongs to `path`.
HeaderRead ReadHeader(int fd, const char* path, HeaderData* out) {
  // One byte past kHeaderMax is read, so a file longer than any valid header fails the exact-size
  // check below.
  uint8_t* const buf = static_cast<uint8_t*>(SAFE_MALLOC(kHeaderMax + 1));
  // Frees buf on every return path.
  struct Freer {
    uint8_t* p;
    ~Freer() { SAFE_FREE(p); }
  } freer{buf};
  const ssize_t got = ReadFull(fd, buf, kHeaderMax + 1, 0);
  if (got < 0) return HeaderRead::kReadError;
  const size_t n = static_cast<size_t>(got);
  // kInvalid covers a short file, a wrong cookie or version, a missing byte-order flag, the
  // Unicode flag, bad lengths and extra bytes. OpenLocked deletes such a header.
  if (n < kHeaderFixed) return HeaderRead::kInvalid;
  const uint32_t flags = Load32(buf + 12);
  if (Load32(buf) != CTF_COOKIE || Load32(buf + 4) != CTF_VERSION ||
      !(flags & CTF_HEADER_BYTE_ORDER) || (flags & CTF_HEADER_UNICODE))
    return HeaderRead::kInvalid;
  const uint32_t pathLength = Load32(buf + 16);
  // The stored length includes the NUL, so 2 (one character) is the shortest path.
  if (pathLength < 2 || pathLength > CTF_PATH_MAX) return HeaderRead::kInvalid;
  const size_t times = kHeaderFixed + pathLength;
  if (times + kHeaderTimes > n) return HeaderRead::kInvalid;
  const char* const stored = reinterpret_cast<const char*>(buf + kHeaderFixed);
  // The stored path must end with its NUL and hold no other NUL, so it can be compared as a C
  // string.
  if (stored[pathLength - 1] != '\0' || memchr(stored, 0, pathLength - 1) != nullptr)
    return HeaderRead::kInvalid;
  const uint32_t blockSize = Load32(buf + times + 16);
  const uint32_t count = Load32(buf + times + 20);
  // The block size must lie within the limits and be a multiple of 4.
  if (blockSize < CTF_BLOCK_SIZE_MIN || blockSize > CTF_BLOCK_SIZE_MAX || blockSize % 4 != 0)
    return HeaderRead::kInvalid;
  if (count > CTF_FIELDS_MAX) return HeaderRead::kInvalid;
  // The file must end exactly after the field list. Example: path "/a" (length 3) with 3 fields
  // gives 20 + 3 + 24 + 24 = 71 bytes.
  if (times + kHeaderTimes + 8 * static_cast<size_t>(count) != n) return HeaderRead::kInvalid;
  // A valid header for another path with the same key. OpenLocked goes on to the next number.
  if (strcmp(stored, path) != 0) return HeaderRead::kCollision;
  out->creation = Load32(buf + times);
  out->word1 = Load32(buf + times + 4);
  out->update = Load32(buf + times + 8);
  out->blockSize = blockSize;
  out->fields.count = count;
  // Only the kind, the first word of each 8-byte field, is kept.
  for (uint32_t i = 0; i < count; ++i)
    out->fields.kind[i] = Load32(buf + times + kHeaderTimes + 8 * static_cast<size_t>(i));
  return HeaderRead::kOurs;
}

// Writes the context's header (the fields of `fields`) over the header file, flushed to
// disk when `flush`. true, or false with errno.
bool WriteHeader(CtfDirContext* ctx, const CtfFieldList& fields, bool flush) {
  // The path is written with its NUL, and the size follows the layout that ReadHeader checks.
  const size_t pathLength = strlen(ctx->dirPath) + 1;
  const size_t size = kHeaderFixed + pathLength + kHeaderTimes + 8 * fields.count;
  // Zeroed so the word at offset 8, the word after the times and the second half of each field are
  // 0.
  uint8_t* const buf = static_cast<uint8_t*>(SAFE_CALLOC(1, size));
  if (!buf) {
    errno = ENOMEM;
    return false;
  }
  Store32(buf, CTF_COOKIE);
  Store32(buf + 4, CTF_VERSION);
  Store32(buf + 12, CTF_HEADER_BYTE_ORDER);
  Store32(buf + 16, static_cast<uint32_t>(pathLength));
  memcpy(buf + kHeaderFixed, ctx->dirPath, pathLength);
  uint8_t* const t = buf + kHeaderFixed + pathLength;
  Store32(t, static_cast<uint32_t>(ctx->creationTime));
  Store32(t + 4, static_cast<uint32_t>(ctx->headerWord1));
  Store32(t + 8, static_cast<uint32_t>(ctx->updateTime));
  // The block size written is CTF_BLOCK_SIZE, the size FlushBlock uses for the new data.
  Store32(t + 16, CTF_BLOCK_SIZE);
  Store32(t + 20, fields.count);
  for (uint32_t i = 0; i < fields.count; ++i) Store32(t + kHeaderTimes + 8 * i, fields.kind[i]);
  bool ok = WriteAll(ctx->headerFd, buf, size, 0);
  int err = errno;
  SAFE_FREE(buf);
  // Truncation drops the tail of an older, longer header, so the file keeps ReadHeader's
  // exact-size rule.
  if (ok && ftruncate(ctx->headerFd, static_cast<off_t>(size)) != 0) {
    ok = false;
    err = errno;
  }
  // The header is flushed only on commit. The first header written for a new directory is not
  // flushed.
  if (ok && flush && daOs.fsync(ctx->headerFd) != 0) {
    ok = false;
    err = errno;
  }
  // The errno of the first failure is handed back after SAFE_FREE and the later calls.
  errno = err;
  return ok;
}

// ---- data file: items --------------------------------------------------------------

enum class Parse { kItem, kPadding, kEnd, kBadControl, kCompressed, kOverrun, kBadItem };

// An item parsed in place. name and values point into the reader's block and are valid only until
// another block is loaded.
struct ItemView {
  bool dir;
  const char* name;
  size_t nameLength;
  uint32_t size;
  uint32_t changeTime;
  const uint8_t* values;
};

// Looks at the bytes at `pos` of a block of `length` bytes, never beyond them.
Parse ParseAt(const uint8_t* b, uint32_t length, uint32_t pos, uint32_t fieldCount, ItemView* v) {
  // Item layout: an optional '/' for a directory, the name, a NUL, zero padding to a multiple of 4
  // counted from pos, the change time, then fieldCount 32-bit values. A first byte of 0 starts a
  // control pair instead: 00 00 is padding, 00 FF is the end, and any other pair is refused.
  if (pos >= length) return Parse::kOverrun;
  if (b[pos] == 0) {
    if (pos + 1 >= length) return Parse::kOverrun;
    switch (b[pos + 1]) {
      case 0x00:
        return Parse::kPadding;
      case 0xFF:
        return Parse::kEnd;
      case 0x01:
      case 0x02:
        return Parse::kBadControl;
      default:
        return Parse::kCompressed;
    }
  }
  // A leading '/' marks a directory item, and the name starts one byte later.
  const bool dir = b[pos] == '/';
  const uint32_t nameStart = pos + (dir ? 1 : 0);
  if (nameStart >= length) return Parse::kOverrun;
  const void* const nul = memchr(b + nameStart, 0, length - nameStart);
  if (!nul) return Parse::kOverrun;
  const char* const name = reinterpret_cast<const char*>(b + nameStart);
  const size_t nameLength = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (b + nameStart));
  // Names must be non-empty, free of '/', and not "." or "..". CtfWrite applies the same rules
  // before writing.
  if (nameLength == 0 || memchr(name, '/', nameLength) != nullptr ||
      (nameLength == 1 && name[0] == '.') || (nameLength == 2 && name[0] == '.' && name[1] == '.'))
    return Parse::kBadItem;
  // 64-bit sums, so values near the block length cannot wrap.
  const uint64_t headEnd = nameStart + nameLength + 1;
  // Example: file "abc" at pos 0 has headEnd 4, so head is 4, and with 3 fields the size is 4 + 4
  // + 12 = 20. Directory "ab" takes '/', "ab" and the NUL, also a 4-byte head.
  const uint64_t head = (headEnd - pos + 3) & ~uint64_t{3};
  const uint64_t size = head + 4 + 4 * uint64_t{fieldCount};
  if (pos + size > length) return Parse::kOverrun;
  // The padding between the NUL and the change time must be zero.
  for (uint64_t i = headEnd; i < pos + head; ++i)
    if (b[i] != 0) return Parse::kBadItem;
  v->dir = dir;
  v->name = name;
  v->nameLength = nameLength;
  v->size = static_cast<uint32_t>(size);
  v->changeTime = Load32(b + pos + head);
  v->values = b + pos + head + 4;
  return Parse::kItem;
}

void FreePurgeList(CtfPurgeList* list) {
  // Frees the three blocks, then zeroes every count so the list can be filled again.
  Release(list->entries);
  Release(list->names);
  Release(list->matched);
  *list = CtfPurgeList{};
}

void AddPurgeEntry(CtfPurgeList* list, uint64_t ordinal, const char* name, size_t length) {
  // Each entry keeps the item's ordinal and an offset into one shared buffer of NUL-ended names.
  // Offsets stay valid when the buffer moves as it grows.
  if (list->count == list->capacity) {
    list->capacity = list->capacity ? list->capacity * 2 : 16;
    list->entries = static_cast<CtfPurgeEntry*>(
        SAFE_REALLOC(list->entries, list->capacity * sizeof(CtfPurgeEntry)));
  }
  if (list->namesSize + length + 1 > list->namesCapacity) {
    // The names buffer grows to double its size, or to the needed size plus 256 when that is
    // larger.
    list->namesCapacity = std::max(list->namesCapacity * 2, list->namesSize + length + 1 + 256);
    list->names = static_cast<char*>(SAFE_REALLOC(list->names, list->namesCapacity));
  }
  list->entries[list->count].ordinal = ordinal;
  list->entries[list->count].name = static_cast<uint32_t>(list->namesSize);
  ++list->count;
  memcpy(list->names + list->namesSize, name, length);
  list->names[list->namesSize + length] = '\0';
  list->namesSize += length + 1;
}

// Drops the old data file: its entries count as not found from now on.
void DropData(CtfDirContext* ctx) {
  // With dataFd at -1, CtfGetItem finds nothing, so every entry counts as not found and CtfCheck
  // treats it as changed.
  if (ctx->dataFd >= 0) close(ctx->dataFd);
  ctx->dataFd = -1;
  // Marks the cached block as unloaded.
  ctx->reader.loaded = -1;
  // A dropped file lists no subdirectories, so nothing is purged from it.
  FreePurgeList(&ctx->purge);
}

// A damaged data file: traced, logged, reported (81/1414) and dropped.
void DataFailure(CtfDirContext* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
void DataFailure(CtfDirContext* ctx, const char* format, ...) {
  va_list args;
  va_start(args, format);
  TraceLogVA(format, args);
  va_end(args);
  ReportAndLog("CtfGetBlock", ERH_LEVEL_MINOR, NlsPackId(kMsgBdaBadData, ctx->dataName));
  DropData(ctx);
}

void ReadFailure(CtfDirContext* ctx, int err) {
  // A read error is reported with its cause, and the file is then dropped like a damaged one.
  ReportAndLog("CtfGetBlock", ERH_LEVEL_MINOR,
               NlsPackId(kMsgBdaReadFile, ctx->dataName, ErrText(err)));
  DropData(ctx);
}

int Offset(uint64_t block, uint32_t blockSize, uint32_t pos) {
  // Byte offset of pos within block number block, used only in messages.
  return static_cast<int>(block * blockSize + pos);
}

// Checks the whole old data file: blocks, control sequences, items and the end mark.
// Directory items go to the purge list (modes 1 and 2). 0, or -1 (reported, dropped).
int CtfScanData(CtfDirContext* ctx) {
  static const char kFn[] = "CtfGetBlock";
  CtfReader& r = ctx->reader;
  const uint32_t bs = ctx->blockSize;
  // Modes other than CTF_MODE_CHECK collect the directory items, numbered by their ordinal over
  // the whole file. The purge after an update and CtfPurgeTree use them.
  const bool collect = ctx->mode != CTF_MODE_CHECK;
  const char* const file = ctx->dataName;
  uint64_t ordinal = 0;
  for (uint64_t blk = 0;; ++blk) {
    // Block numbers are kept as 32 bits in the reader, so a file with more blocks is refused.
    if (blk > UINT32_MAX) {
      DataFailure(ctx, "%s: Data file too large [file=%s] => FAILING", kFn, file);
      return -1;
    }
    // Every block but the last must be full. The last may be shorter and must end with the end
    // mark.
    const ssize_t got = ReadFull(ctx->dataFd, r.block, bs, static_cast<off_t>(blk * bs));
    if (got < 0) {
      ReadFailure(ctx, errno);
      return -1;
    }
    const uint32_t n = static_cast<uint32_t>(got);
    // The reader's block is overwritten here, so any cached block is marked unloaded.
    r.loaded = -1;
    // Running out of data before the end mark is damage: either an empty file or one with no end
    // mark.
    if (n == 0) {
      if (blk == 0)
        DataFailure(ctx, "%s: Empty data file [file=%s] => FAILING", kFn, file);
      else
        DataFailure(ctx, "%s: Data file is not properly terminated [file=%s] => FAILING", kFn,
                    file);
      return -1;
    }
    // Items are multiples of 4 bytes and the end mark takes 2, so an odd length is treated as
    // damage.
    if (n & 1) {
      DataFailure(ctx, "%s: Data file corruption, %d trailing bytes [file=%s] => FAILING", kFn, 1,
                  file);
      return -1;
    }
    uint32_t pos = 0;
    while (pos < n) {
      ItemView v;
      switch (ParseAt(r.block, n, pos, ctx->oldFields.count, &v)) {
        case Parse::kItem:
          if (collect && v.dir) AddPurgeEntry(&ctx->purge, ordinal, v.name, v.nameLength);
          ++ordinal;
          pos += v.size;
          continue;
        case Parse::kPadding:
          // Padding must be zero up to the end of the block. Reading then goes on at the next
          // block.
          for (uint32_t i = pos; i < n; ++i) {
            if (r.block[i] != 0) {
              DataFailure(ctx, "%s: Data file may be corrupted [file=%s, offset=%d] => FAILING",
                          kFn, file, Offset(blk, bs, i));
              return -1;
            }
          }
          pos = n;
          continue;
        case Parse::kEnd: {
          uint8_t extra;
          // The end mark must be the last two bytes of the file. Inside a block, more data follows
          // it. At the end of a block, one more byte is read to prove the file ends there.
          const ssize_t more =
              pos + 2 == n ? ReadFull(ctx->dataFd, &extra, 1, static_cast<off_t>(blk * bs + n)) : 1;
          if (more < 0) {
            ReadFailure(ctx, errno);
            return -1;
          }
          if (more != 0) {
            DataFailure(ctx, "%s: Data file may be corrupted [file=%s, offset=%d] => FAILING", kFn,
                        file, Offset(blk, bs, pos + 2));
            return -1;
          }
          // The end's block and offset bound LoadBlock and Normalize, and itemCount sizes the
          // purge bitmap.
          r.endBlock = static_cast<uint32_t>(blk);
          r.endOffset = pos;
          r.itemCount = ordinal;
          return 0;
        }
        case Parse::kBadControl:
          DataFailure(ctx, "%s: Unrecognised control sequence [file=%s, offset=%d] => FAILING", kFn,
                      file, Offset(blk, bs, pos));
          return -1;
        case Parse::kCompressed:
          DataFailure(ctx,
                      "%s: Compressed data files not supported [file=%s, offset=%d] => FAILING",
                      kFn, file, Offset(blk, bs, pos));
          return -1;
        case Parse::kOverrun:
          // A short block means the file ended inside an item. A full block means the item ran
          // past its block.
          if (n < bs)
            DataFailure(ctx, "%s: Incomplete record due to EOF [file=%s, offset=%d] => FAILING",
                        kFn, file, Offset(blk, bs, pos));
          else
            DataFailure(ctx, "%s: Data file may be corrupted [file=%s, offset=%d] => FAILING", kFn,
                        file, Offset(blk, bs, pos));
          return -1;
        case Parse::kBadItem:
          DataFailure(ctx, "%s: Data file may be corrupted [file=%s, offset=%d] => FAILING", kFn,
                      file, Offset(blk, bs, pos));
          return -1;
      }
    }
    // A short block without the end mark means the file was cut off.
    if (n < bs) {
      DataFailure(ctx, "%s: Data file is not properly terminated [file=%s] => FAILING", kFn, file);
      return -1;
    }
  }
}

// Loads block k of the checked data file. false when it is no longer what the check
// found (reported, dropped).
bool LoadBlock(CtfDirContext* ctx, uint32_t k) {
  CtfReader& r = ctx->reader;
  // A block already in memory is reused.
  if (r.loaded == static_cast<int64_t>(k)) return true;
  const uint32_t bs = ctx->blockSize;
  // Blocks before the end block must read in full. The end block must read exactly up to and
  // including its end mark (endOffset + 2). No block exists past the end block.
  const uint32_t expected = k < r.endBlock ? bs : r.endOffset + 2;
  const ssize_t got = k <= r.endBlock ? ReadFull(ctx->dataFd, r.block, expected,
                                                 static_cast<off_t>(uint64_t{k} * bs))
                                      : 0;
  if (got < 0) {
    ReadFailure(ctx, errno);
    return false;
  }
  // A different length means the file changed since CtfScanData checked it.
  if (static_cast<uint32_t>(got) != expected || k > r.endBlock) {
    DataFailure(ctx, "%s: Data file may be corrupted [file=%s, offset=%d] => FAILING",
                "CtfGetBlock", ctx->dataName, Offset(k, bs, static_cast<uint32_t>(got)));
    return false;
  }
  r.loaded = k;
  r.length = expected;
  return true;
}

// Moves the cursor to the next item start, wrapping at the end of the data. false when
// the data file was dropped.
bool Normalize(CtfDirContext* ctx) {
  CtfReader& r = ctx->reader;
  // The cursor may go back to the start only once per call, so a walk over all the data always
  // ends.
  bool wrapped = false;
  for (;;) {
    if (ctx->dataFd < 0) return false;
    // At the end mark the cursor returns to the first item, with ordinal 0.
    if (r.curBlock == r.endBlock && r.curOffset == r.endOffset) {
      if (wrapped) return false;
      wrapped = true;
      r.curBlock = 0;
      r.curOffset = 0;
      r.curOrdinal = 0;
      continue;
    }
    if (!LoadBlock(ctx, r.curBlock)) return false;
    // Fewer than 2 bytes left, or a 00 00 pair, means the rest of the block is padding, and the
    // cursor moves to the next block. Meeting this in the end block is damage, since the end mark
    // should come first there.
    if (r.curOffset + 1 >= r.length ||
        (r.block[r.curOffset] == 0 && r.block[r.curOffset + 1] == 0)) {
      if (r.curBlock >= r.endBlock) {
        DataFailure(ctx, "%s: Data file may be corrupted [file=%s, offset=%d] => FAILING",
                    "CtfGetItem", ctx->dataName, Offset(r.curBlock, ctx->blockSize, r.curOffset));
        return false;
      }
      ++r.curBlock;
      r.curOffset = 0;
      continue;
    }
    return true;
  }
}

// Finds the item of `name` (and directory mark) in the old data, reading on from where
// the last look-up stopped and wrapping once, so each item is seen at most once. The
// item goes to ctx->item, its number to *ordinal.
bool CtfGetItem(CtfDirContext* ctx, const char* name, bool dir, uint64_t* ordinal) {
  CtfReader& r = ctx->reader;
  // With no data file or no items nothing can be found, and the cursor is left as it is.
  if (ctx->dataFd < 0 || r.itemCount == 0) return false;
  if (!Normalize(ctx)) return false;
  const size_t nameLength = strlen(name);
  // The start position ends the loop after one full turn over all items.
  const uint32_t startBlock = r.curBlock;
  const uint32_t startOffset = r.curOffset;
  do {
    ItemView v;
    // After Normalize the cursor should stand on an item. Anything else means the file changed
    // since the scan.
    if (ParseAt(r.block, r.length, r.curOffset, ctx->oldFields.count, &v) != Parse::kItem) {
      DataFailure(ctx, "%s: Data file may be corrupted [file=%s, offset=%d] => FAILING",
                  "CtfGetItem", ctx->dataName, Offset(r.curBlock, ctx->blockSize, r.curOffset));
      return false;
    }
    // The ordinal before the advance is the number of the item just parsed, used for the purge
    // bitmap.
    const uint64_t found = r.curOrdinal;
    // The cursor moves past every item seen, the match included. Entries asked for in stored order
    // are therefore each found at the cursor on the first try.
    r.curOffset += v.size;
    ++r.curOrdinal;
    // A file and a directory with the same name are different items.
    if (v.dir == dir && v.nameLength == nameLength && memcmp(v.name, name, nameLength) == 0) {
      ctx->item.changeTime = v.changeTime;
      // Values are copied in the old file's field order. CtfWrite translates them through
      // fieldMap.
      for (uint32_t i = 0; i < ctx->oldFields.count; ++i)
        ctx->item.value[i] = Load32(v.values + 4 * i);
      *ordinal = found;
      return true;
    }
    if (!Normalize(ctx)) return false;
  } while (r.curBlock != startBlock || r.curOffset != startOffset);
  return false;
}

// Opens and checks the old data file. 0, or -1 (its entries then count as not found).
int OpenData(CtfDirContext* ctx) {
  static const char kFn[] = "CtfOpen";
  // Opened relative to the files directory by its leaf name, without following links.
  const int fd = OpenRegular(ctx->filesDirFd, Leaf(ctx->dataName), O_RDONLY);
  if (fd < 0) {
    const int err = errno;
    DBG_PLAIN(kTrace, "%s: Cannot open data file, errcode=%d [file=%s] => ignoring", kFn, err,
              ctx->dataName);
    // A missing or unusable data file is only a minor report. The entries simply count as not
    // found.
    ReportAndLog(kFn, ERH_LEVEL_MINOR, NlsPackId(kMsgBdaOpenFile, ctx->dataName, OpenErrText(err)));
    return -1;
  }
  ctx->dataFd = fd;
  // The reader's block buffer, sized by the header's block size and freed by ReleaseFiles.
  ctx->reader.block = static_cast<uint8_t*>(SAFE_MALLOC(ctx->blockSize));
  ctx->reader.loaded = -1;
  if (CtfScanData(ctx) != 0) return -1;
  // The bitmap of matched items has one bit per ordinal (itemCount/8 + 1 bytes). It exists only
  // for updates whose old data held directory items; without it nothing is purged.
  if (ctx->mode == CTF_MODE_UPDATE && ctx->purge.count > 0)
    ctx->purge.matched =
        static_cast<uint8_t*>(SAFE_CALLOC(static_cast<size_t>(ctx->reader.itemCount / 8 + 1), 1));
  // The cursor starts at the first item.
  ctx->reader.curBlock = 0;
  ctx->reader.curOffset = 0;
  ctx->reader.curOrdinal = 0;
  return 0;
}

// Moves a data file aside and deletes it (an old ".bak" first). 0 (also when there is no
// data file), or -1 with errno.
int CtfDeleteDataFile(int dirFd, const char* dataLeaf) {
  const size_t n = strlen(dataLeaf);
  // The last four characters (".ctd") become ".bak", so "0A_d1.ctd" gives "0A_d1.bak". A leaf of
  // four characters or fewer just gets ".bak" appended.
  Text bak(n > 4 ? Format("%.*s.bak", static_cast<int>(n - 4), dataLeaf)
                 : Format("%s.bak", dataLeaf));
  // A leftover ".bak" is removed first. Only its absence (ENOENT) is tolerated.
  if (daOs.unlinkat(dirFd, bak.get(), 0) != 0 && errno != ENOENT) return -1;
  // No data file (ENOENT) counts as success.
  if (daOs.renameat(dirFd, dataLeaf, dirFd, bak.get()) != 0) return errno == ENOENT ? 0 : -1;
  // The data file gives up its name by rename before it is unlinked, so the name is free even if
  // the unlink fails.
  return daOs.unlinkat(dirFd, bak.get(), 0) == 0 ? 0 : -1;
}

// ---- data file: writing ------------------------------------------------------------

void UpdateFailed(CtfDirContext* ctx) {
  // Only a context's first failure counts as a serious error.
  if (!ctx->failed) SeriousError();
  // A failed context writes nothing more and is never committed.
  ctx->failed = 1;
}

// Writes the writer's block: the whole block zero-padded when `full`, else its fill.
bool FlushBlock(CtfDirContext* ctx, bool full) {
  CtfWriter& w = ctx->writer;
  uint32_t length = w.fill;
  // A full flush pads the block with zeros, which the reader treats as padding. This keeps every
  // block before the last exactly CTF_BLOCK_SIZE long, as CtfScanData requires.
  if (full) {
    memset(w.block + w.fill, 0, CTF_BLOCK_SIZE - w.fill);
    length = CTF_BLOCK_SIZE;
  }
  // Blocks are written in order at the running offset w.written.
  if (!WriteAll(ctx->tempFd, w.block, length, static_cast<off_t>(w.written))) {
    const int err = errno;
    ReportAndLog("CtfPutItem", ERH_LEVEL_MAJOR,
                 NlsPackId(kMsgBdaCreate, ctx->tempName, WriteErrText(err).c_str()));
    UpdateFailed(ctx);
    return false;
  }
  w.written += length;
  w.fill = 0;
  return true;
}

// Appends one item to the writer's block, using the layout ParseAt reads, and starts a new block
// when the item does not fit, so items never span blocks. Example: name "abc" with 3 fields takes
// 4 head bytes + 4 + 12 = 20 bytes.
bool CtfPutItem(CtfDirContext* ctx, const char* name, bool dir, uint32_t changeTime,
                const uint32_t* values) {
  CtfWriter& w = ctx->writer;
  const size_t nameLength = strlen(name);
  const size_t head = ((dir ? 1 : 0) + nameLength + 1 + 3) & ~size_t{3};
  const size_t size = head + 4 + 4 * size_t{ctx->fields.count};
  // An item larger than a whole block could never be written, so the update fails.
  if (size > CTF_BLOCK_SIZE) {
    TraceLog("%s: Cannot write an item of size %d (block size is %d) => FAILING", "CtfPutItem",
             static_cast<int>(std::min<size_t>(size, INT32_MAX)), CTF_BLOCK_SIZE);
    UpdateFailed(ctx);
    return false;
  }
  // When the item does not fit, the current block is padded out and flushed, and the item starts
  // the next block.
  if (w.fill + size > CTF_BLOCK_SIZE && !FlushBlock(ctx, true)) return false;
  uint8_t* const p = w.block + w.fill;
  // Zeroing the head puts in place the name's NUL and the padding that ParseAt checks.
  memset(p, 0, head);
  size_t at = 0;
  if (dir) p[at++] = '/';
  memcpy(p + at, name, nameLength);
  Store32(p + head, changeTime);
  for (uint32_t i = 0; i < ctx->fields.count; ++i) Store32(p + head + 4 + 4 * i, values[i]);
  w.fill += static_cast<uint32_t>(size);
  return true;
}

// Ends the new data (0x00 0xFF), writes the last block and flushes the file.
bool EndData(CtfDirContext* ctx) {
  CtfWriter& w = ctx->writer;
  // The two-byte end mark needs room in the block. Otherwise the block is padded out and the mark
  // starts a new one.
  if (w.fill + 2 > CTF_BLOCK_SIZE && !FlushBlock(ctx, true)) return false;
  w.block[w.fill] = 0x00;
  w.block[w.fill + 1] = 0xFF;
  w.fill += 2;
  // The last block is written only up to the end mark, so the file ends right after it, as
  // CtfScanData demands.
  if (!FlushBlock(ctx, false)) return false;
  // Flushed before Commit rewrites the header and renames this file into place.
  if (daOs.fsync(ctx->tempFd) != 0) {
    const int err = errno;
    ReportAndLog("CtfClose", ERH_LEVEL_MAJOR,
                 NlsPackId(kMsgBdaCreate, ctx->tempName, WriteErrText(err).c_str()));
    UpdateFailed(ctx);
    return false;
  }
  return true;
}

// CRC of the object status: type, flags, size low and high, uid, gid, mode, 0, mtime and
// a fourth time word (none on this platform: 0).
uint32_t StatusCrc(const BdaObjStat* obj) {
  // The 64-bit size is split into low and high words so it fits the word array.
  const uint64_t size = static_cast<uint64_t>(obj->size);
  const uint32_t words[10] = {static_cast<uint32_t>(obj->type),
                              obj->flags,
                              static_cast<uint32_t>(size),
                              static_cast<uint32_t>(size >> 32),
                              obj->uid,
                              obj->gid,
                              obj->mode,
                              0,
                              obj->mtime,
                              0};
  // One CRC over all 40 bytes, which CtfWrite compares as a single value.
  return CmnGenerateCRC(words, sizeof words);
}

// Whether a moved change time tells a change: where the plain incremental rule may use it
// (KZ2CHECKCHANGETIME 2), and with -touch, when the backup puts back no time it read and
// so moves no change time itself. (A content change whose modification time was put back
// moves only the change time.)
bool ChangeTimeCounts() { return opt.touch || checkChangeTime == 2; }

// ---- contexts ----------------------------------------------------------------------

void ClearContext(CtfDirContext* ctx, int mode, int32_t now) {
  *ctx = CtfDirContext{};
  // The context counts as open from here on, even if CtfOpen fails later. CtfCheck then answers
  // from creationTime.
  ctx->state = CTF_CONTEXT_OPEN;
  ctx->mode = mode;
  ctx->headerFd = ctx->dataFd = ctx->tempFd = ctx->filesDirFd = -1;
  ctx->now = now;
  ctx->reader.loaded = -1;
  // A creation time of -1 means the repository failed, until OpenLocked reads a header. CtfCheck
  // reads -2 as a directory that needs a full backup.
  ctx->creationTime = -1;
  // -1 means no old field matches the new field.
  for (int32_t& m : ctx->fieldMap) m = -1;
}

// Closes the files and frees their names and buffers; the context stays open (its
// creation time still tells CtfCheck why it cannot answer).
void ReleaseFiles(CtfDirContext* ctx) {
  // The header lock is dropped before its descriptor is closed.
  if (ctx->locked && ctx->headerFd >= 0) CtfLockUnlock(ctx->headerFd, 1);
  ctx->locked = 0;
  for (int32_t* fd : {&ctx->headerFd, &ctx->dataFd, &ctx->tempFd, &ctx->filesDirFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  Release(ctx->reader.block);
  // A reused reader starts empty, with no block loaded.
  ctx->reader = CtfReader{};
  ctx->reader.loaded = -1;
  Release(ctx->writer.block);
  ctx->writer = CtfWriter{};
  Release(ctx->headerName);
  Release(ctx->dataName);
  Release(ctx->tempName);
  ctx->headerName = ctx->dataName = ctx->tempName = nullptr;
  FreePurgeList(&ctx->purge);
}

// Releases everything; the context is closed afterwards.
void ReleaseContext(CtfDirContext* ctx) {
  ReleaseFiles(ctx);
  Release(ctx->dirPath);
  *ctx = CtfDirContext{};
  // Descriptors are set to -1 so a later ReleaseFiles does not close descriptor 0.
  ctx->headerFd = ctx->dataFd = ctx->tempFd = ctx->filesDirFd = -1;
}

// Gives up on the directory: files released, creation time as given (-1 the repository
// failed, -2 the directory needs a full backup).
int GiveUp(CtfDirContext* ctx, int64_t creation) {
  // An update that is given up on is remembered, so the check pass of this process does not trust
  // the directory's stale entries.
  if (ctx->mode == CTF_MODE_UPDATE) RememberFailedUpdate(ctx->dirPath);
  ReleaseFiles(ctx);
  ctx->creationTime = creation;
  return -1;
}

// Opens the directory holding the files of `path` into ctx->filesDirFd; `dirText` gets
// its path for reports. 0 or -1 (reported).
int OpenFilesDir(CtfDirContext* ctx, uint32_t key, char** dirText) {
  static const char kFn[] = "CtfOpen";
  const int flags = Flags();
  int fd;
  int err = 0;
  // With CTF_FLAG_IN_DIRECTORY the files live in the backed-up directory itself, opened without
  // following a final link.
  if (flags & CTF_FLAG_IN_DIRECTORY) {
    *dirText = Dup(ctx->dirPath);
    fd = open(ctx->dirPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    err = errno;
  } else if (flags & CTF_FLAG_NO_SUBDIRS) {
    *dirText = Dup(g_ctf.rootPath);
    // With CTF_FLAG_NO_SUBDIRS a duplicate of the root descriptor is used, so closing
    // ctx->filesDirFd leaves g_ctf.rootFd open.
    fd = fcntl(g_ctf.rootFd, F_DUPFD_CLOEXEC, 0);
    err = errno;
  } else {
    char sub[3];
    // Otherwise the subdirectory is the top byte of the key as two hex digits: key 0x3A00F1C2
    // gives "3A".
    snprintf(sub, sizeof sub, "%02X", key >> 24);
    *dirText = Join(g_ctf.rootPath, sub);
    // The subdirectory is made when the level is 1 or more.
    fd = OpenSubdir(g_ctf.rootFd, sub, CtfLevel() >= 1);
    err = errno;
    // An unsafe subdirectory is reported with its own text.
    if (fd == -2) {
      ReportAndLog(kFn, ERH_LEVEL_MINOR, NlsPackId(kMsgBdaOpenFile, *dirText, kUnsafeDirText));
      return -1;
    }
  }
  if (fd < 0) {
    ReportAndLog(kFn, ERH_LEVEL_MINOR,
                 NlsPackId(kMsgBdaOpenFile, *dirText, SubdirErrText(-1, err)));
    return -1;
  }
  ctx->filesDirFd = fd;
  return 0;
}

// The work of CtfOpen once the repository lock is held.
int OpenLocked(CtfDirContext* ctx) {
  static const char kFn[] = "CtfOpen";
  const int mode = ctx->mode;
  const int level = CtfLevel();
  const char* const path = ctx->dirPath;
  // The key is the CRC of the path or, with CTF_FLAG_NAME_BY_LENGTH, just its length. Different
  // paths can share a key; the numbered headers and the path stored in each header tell them
  // apart.
  const uint32_t key = (Flags() & CTF_FLAG_NAME_BY_LENGTH) ? static_cast<uint32_t>(strlen(path))
                                                           : CmnGenerateCRC(path, strlen(path));
  char base[16];
  // Eight hex digits, such as "3A00F1C2", which start the file names unless files are kept in each
  // directory.
  snprintf(base, sizeof base, "%08X", key);
  const char* const prefix = InDirectory() ? kInDirPrefix : base;
  char* dirTextRaw = nullptr;
  const int filesRc = OpenFilesDir(ctx, key, &dirTextRaw);
  Text dirText(dirTextRaw);
  if (filesRc != 0) {
    SeriousError();
    return GiveUp(ctx, -1);
  }
  const int dirFd = ctx->filesDirFd;

  // Search: numbers 0, 1, ... until kProbeGap free numbers in a row.
  HeaderData hdr{};
  int found = -1;
  int misses = 0;
  // Numbers run from 0 to CTF_COLLISION_MAX. The search stops at this path's header or after
  // kProbeGap missing numbers in a row. Example: with headers 0 and 3 present and 1 and 2 missing,
  // the search reaches 3 and stops after 4 to 11 prove missing.
  for (int n = 0; n <= CTF_COLLISION_MAX && misses < kProbeGap && found < 0; ++n) {
    char name[64];
    snprintf(name, sizeof name, "%s_h%d.ctf", prefix, n);
    // Updates open the header read-write so they can lock it and rewrite it at commit.
    const int access = mode == CTF_MODE_UPDATE ? O_RDWR : O_RDONLY;
    Fd fd(OpenRegular(dirFd, name, access));
    if (fd.get() < 0) {
      const int err = errno;
      // Only a missing file counts toward the gap. A file that exists but cannot be opened resets
      // it.
      if (err == ENOENT) {
        ++misses;
        continue;
      }
      misses = 0;
      Text full(Join(dirText.get(), name));
      ReportAndLog(kFn, ERH_LEVEL_MINOR, NlsPackId(kMsgBdaOpenFile, full.get(), OpenErrText(err)));
      continue;
    }
    misses = 0;
    Text full(Join(dirText.get(), name));
    // Updates lock each header before reading it, so a second update of the same directory waits
    // here. A lock that cannot be had makes the whole directory give up.
    if (mode == CTF_MODE_UPDATE && CtfLockUnlock(fd.get(), 0) != 0) {
      const int err = errno;
      ReportAndLog(kFn, ERH_LEVEL_MINOR, NlsPackId(kMsgBdaLockFile, full.get(), ErrText(err)));
      SeriousError();
      return GiveUp(ctx, -1);
    }
    switch (ReadHeader(fd.get(), path, &hdr)) {
      case HeaderRead::kOurs:
        // The header stays open, and locked for updates, while the context lives.
        ctx->headerFd = fd.Release();
        ctx->locked = mode == CTF_MODE_UPDATE;
        found = n;
        break;
      case HeaderRead::kCollision:
        // Another path's header is unlocked, and the scope closes it. The search goes on.
        if (mode == CTF_MODE_UPDATE) CtfLockUnlock(fd.get(), 1);
        break;
      case HeaderRead::kReadError: {
        const int err = errno;
        ReportAndLog(kFn, ERH_LEVEL_MINOR, NlsPackId(kMsgBdaReadFile, full.get(), ErrText(err)));
        // An unreadable header is deleted so its number can be reused, and the search goes on.
        daOs.unlinkat(dirFd, name, 0);
        if (mode == CTF_MODE_UPDATE) CtfLockUnlock(fd.get(), 1);
        break;
      }
      case HeaderRead::kInvalid:
        ReportAndLog(kFn, ERH_LEVEL_MINOR, NlsPackId(kMsgBdaBadHeader, full.get()));
        // An invalid header is deleted the same way, and the search goes on.
        daOs.unlinkat(dirFd, name, 0);
        if (mode == CTF_MODE_UPDATE) CtfLockUnlock(fd.get(), 1);
        break;
    }
  }

  if (found >= 0) {
    // All file names share the prefix and the number: "_h<n>.ctf" is the header, "_d<n>.ctd" the
    // data and "_d<n>.tmp" the data being written.
    ctx->headerName = Format("%s/%s_h%d.ctf", dirText.get(), prefix, found);
    ctx->dataName = Format("%s/%s_d%d.ctd", dirText.get(), prefix, found);
    ctx->tempName = Format("%s/%s_d%d.tmp", dirText.get(), prefix, found);
    ctx->creationTime = hdr.creation;
    ctx->updateTime = hdr.update;
    ctx->headerWord1 = hdr.word1;
    ctx->blockSize = hdr.blockSize;
    ctx->oldFields = hdr.fields;
    if (mode == CTF_MODE_CHECK) {
      // The check pass needs only the values already read, so the header is closed at once.
      close(ctx->headerFd);
      ctx->headerFd = -1;
      // In an incremental backup at level 2 or more, an entry created after the since time, or not
      // updated up to now, cannot answer. -2 marks the directory as needing a full backup for
      // CtfCheck.
      if (Incremental() && level >= 2) {
        if (ctx->creationTime > Since()) {
          DBG_PLAIN(kTrace,
                    "%s: creation time indicates a full backup is needed for directory %s "
                    "[file=%s]",
                    kFn, path, ctx->headerName);
          return GiveUp(ctx, -2);
        }
        if (ctx->updateTime < ctx->now) {
          RecoverableError("%s: Repository file is not up to date for directory: %s [file=%s]", kFn,
                           path, ctx->headerName);
          return GiveUp(ctx, -2);
        }
      }
    } else if (mode == CTF_MODE_UPDATE) {
      // An update time before the creation time moves the creation time back to it.
      if (ctx->updateTime < ctx->creationTime) {
        ctx->creationTime = ctx->updateTime;
        RecoverableError("%s: update time earlier than creation time [file=%s]", kFn,
                         ctx->headerName);
        ReportAndLog(kFn, ERH_LEVEL_WARNING, NlsPackId(kMsgBdaUpdateEarly, ctx->headerName));
      }
      // An update time ahead of now by kFutureLimit seconds or more restarts the creation time at
      // now. A smaller lead moves now past it, so the new update time follows the stored one.
      // Example: update 1010 and now 1000 give now 1011.
      if (ctx->updateTime > ctx->now) {
        if (ctx->updateTime - ctx->now >= kFutureLimit) {
          ctx->creationTime = ctx->now;
          ReportAndLog(kFn, ERH_LEVEL_WARNING, NlsPackId(kMsgBdaFutureUpdate, ctx->headerName));
        } else {
          ctx->now = ctx->updateTime + 1;
        }
      }
      // A stored update older than the since time means an update was missed. The creation time
      // restarts at now, so a later incremental check with an earlier since time asks for a full
      // backup.
      if (ctx->updateTime < Since()) {
        ctx->creationTime = ctx->now;
        ReportAndLog(kFn, ERH_LEVEL_WARNING, NlsPackId(kMsgBdaMissedUpdate, ctx->headerName));
      }
      // word1 takes now, after any move above.
      ctx->headerWord1 = ctx->now;
    }
    // A failure here only drops the data file. The context stays usable, with no old entries.
    OpenData(ctx);
    // The check pass needs the files directory no longer once the data is open.
    if (mode == CTF_MODE_CHECK) {
      close(ctx->filesDirFd);
      ctx->filesDirFd = -1;
    }
  } else {
    Text pattern(Format("%s/%s_h*.ctf", dirText.get(), prefix));
    // A look-up, such as a purge, simply finds nothing.
    if (mode == CTF_MODE_LOOK) {
      DBG_PLAIN(kTrace, "%s: no repository entry for %s [file=%s]", kFn, path, pattern.get());
      return GiveUp(ctx, -1);
    }
    // Below level 1 no repository files are made.
    if (level <= 0) return GiveUp(ctx, -1);
    // A check with no header at all is a serious error.
    if (mode == CTF_MODE_CHECK) {
      ReportAndLog(kFn, ERH_LEVEL_MINOR, NlsPackId(kMsgBdaNoEntry, pattern.get(), ErrText(ENOENT)));
      SeriousError();
      return GiveUp(ctx, -1);
    }
    // A new header: the first free number.
    Fd fd;
    int n = 0;
    // Takes the first number with no header yet. O_EXCL makes the create fail with EEXIST if the
    // file exists, and the loop then tries the next number.
    for (;; ++n) {
      char name[64];
      snprintf(name, sizeof name, "%s_h%d.ctf", prefix, n);
      if (n > CTF_COLLISION_MAX) {
        TraceLog("%s: Ran out of collision indexes, errcode=%d [file=%s] => FAILING", kFn, EEXIST,
                 pattern.get());
        ReportAndLog(kFn, ERH_LEVEL_MAJOR, NlsPackId(kMsgBdaNoIndex, pattern.get()));
        SeriousError();
        return GiveUp(ctx, -1);
      }
      fd.Reset(daOs.openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.get() >= 0) break;
      if (errno == EEXIST) continue;
      const int err = errno;
      Text full(Join(dirText.get(), name));
      ReportAndLog(kFn, ERH_LEVEL_MAJOR, NlsPackId(kMsgBdaCreate, full.get(), ErrText(err)));
      SeriousError();
      return GiveUp(ctx, -1);
    }
    ctx->headerName = Format("%s/%s_h%d.ctf", dirText.get(), prefix, n);
    ctx->dataName = Format("%s/%s_d%d.ctd", dirText.get(), prefix, n);
    ctx->tempName = Format("%s/%s_d%d.tmp", dirText.get(), prefix, n);
    struct stat st;
    // A data file already under the new number has no header of its own, so it is deleted.
    if (fstatat(dirFd, Leaf(ctx->dataName), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      TraceLog("%s: Found an orphaned data file [file=%s] => deleting it", kFn, ctx->dataName);
      if (CtfDeleteDataFile(dirFd, Leaf(ctx->dataName)) != 0)
        ReportAndLog(kFn, ERH_LEVEL_MINOR, NlsPackId(kMsgBdaMoveAside, ctx->dataName));
    }
    ctx->headerFd = fd.Release();
    // A new entry starts with its creation, word1 and update times all at now.
    ctx->creationTime = ctx->headerWord1 = ctx->updateTime = ctx->now;
    ctx->oldFields.count = 0;
    const CtfFieldList none{};
    bool ok = WriteHeader(ctx, none, false);  // rewritten and flushed on commit
    int err = errno;
    if (!ok) {
      ReportAndLog(kFn, ERH_LEVEL_MAJOR,
                   NlsPackId(kMsgBdaCreate, ctx->headerName, WriteErrText(err).c_str()));
    } else if (CtfLockUnlock(ctx->headerFd, 0) != 0) {
      err = errno;
      ok = false;
      ReportAndLog(kFn, ERH_LEVEL_MINOR, NlsPackId(kMsgBdaLockFile, ctx->headerName, ErrText(err)));
    }
    if (!ok) {
      // A header that was not written and locked is removed, so no empty entry is left behind.
      daOs.unlinkat(dirFd, Leaf(ctx->headerName), 0);
      SeriousError();
      return GiveUp(ctx, -1);
    }
    ctx->locked = 1;
  }

  if (mode == CTF_MODE_UPDATE) {
    // The new data always carries these three fields in this order, matching the values array
    // built by CtfWrite.
    static const uint32_t kKinds[CTF_FIELDS] = {CTF_FIELD_CRC, CTF_FIELD_CTIME,
                                                CTF_FIELD_OBJECT_ID};
    ctx->fields.count = CTF_FIELDS;
    for (int i = 0; i < CTF_FIELDS; ++i) {
      ctx->fields.kind[i] = kKinds[i];
      ctx->fieldMap[i] = -1;
      // fieldMap[i] is the old file's column for new field i, or -1 when the old file lacks that
      // kind. Example: old kinds {CTIME, CRC} map CRC to 1, CTIME to 0 and OBJECT_ID to -1.
      for (uint32_t j = 0; j < ctx->oldFields.count; ++j) {
        if (ctx->oldFields.kind[j] == kKinds[i]) {
          ctx->fieldMap[i] = static_cast<int32_t>(j);
          break;
        }
      }
    }
    const char* const tempLeaf = Leaf(ctx->tempName);
    // A temp file left by an earlier run is removed first, and O_EXCL then creates a fresh one.
    daOs.unlinkat(dirFd, tempLeaf, 0);
    ctx->tempFd =
        daOs.openat(dirFd, tempLeaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (ctx->tempFd < 0) {
      const int err = errno;
      ReportAndLog(kFn, ERH_LEVEL_MAJOR, NlsPackId(kMsgBdaCreate, ctx->tempName, ErrText(err)));
      // UpdateFailed instead of GiveUp: the context stays open but failed, so CtfClose removes the
      // temp name and remembers the failure.
      UpdateFailed(ctx);
      return -1;
    }
    ctx->writer.block = static_cast<uint8_t*>(SAFE_MALLOC(CTF_BLOCK_SIZE));
  }
  return 0;
}

// Purges the subtrees of directory `dirPath`'s old entries that its update did not see
// again (`list`). Called with no header locked: the repository lock is never asked for while
// a header lock is held, so that two backups of one volume never wait for each other's
// (CtfOpen takes the repository lock, then a header's).
void PurgeUnmatched(const char* dirPath, const CtfPurgeList& list) {
  // No bitmap means no directory items were collected or the data file was dropped.
  if (!list.matched) return;
  // Repositories kept in each directory have no repository lock.
  const bool locked = InDirectory() || CtfOpenRepository() == 0;
  if (!locked) return;
  for (uint32_t i = 0; i < list.count; ++i) {
    const uint64_t ordinal = list.entries[i].ordinal;
    // A set bit means CtfWrite saw that subdirectory again. Only the others are purged.
    if (list.matched[ordinal / 8] & (1u << (ordinal % 8))) continue;
    Text child(Join(dirPath, list.names + list.entries[i].name));
    CtfPurgeTree(child.get());
  }
  if (!InDirectory()) CtfReleaseLock();
}

bool Commit(CtfDirContext* ctx) {
  static const char kFn[] = "CtfClose";
  // Order of the commit: end and flush the new data, close it, set the old data file aside,
  // rewrite and flush the header with the new field list, then rename the new data into place. A
  // header with the new fields is thus never next to the old data, and the old header never next
  // to the new data.
  if (!EndData(ctx)) return false;
  // A failed close fails the update, like a failed write.
  if (close(ctx->tempFd) != 0) {
    const int err = errno;
    ctx->tempFd = -1;
    ReportAndLog(kFn, ERH_LEVEL_MAJOR,
                 NlsPackId(kMsgBdaCreate, ctx->tempName, WriteErrText(err).c_str()));
    UpdateFailed(ctx);
    return false;
  }
  ctx->tempFd = -1;
  const int dirFd = ctx->filesDirFd;
  // Failing to set the old file aside is only a minor report, because the rename below replaces
  // that name anyway.
  if (CtfDeleteDataFile(dirFd, Leaf(ctx->dataName)) != 0)
    ReportAndLog(kFn, ERH_LEVEL_MINOR, NlsPackId(kMsgBdaMoveAside, ctx->dataName));
  // The stored update time becomes this run's now.
  ctx->updateTime = ctx->now;
  ctx->headerWord1 = ctx->now;
  if (!WriteHeader(ctx, ctx->fields, true)) {
    const int err = errno;
    ReportAndLog(kFn, ERH_LEVEL_MAJOR,
                 NlsPackId(kMsgBdaCreate, ctx->headerName, WriteErrText(err).c_str()));
    UpdateFailed(ctx);
    return false;
  }
  if (daOs.renameat(dirFd, Leaf(ctx->tempName), dirFd, Leaf(ctx->dataName)) != 0) {
    ReportAndLog(kFn, ERH_LEVEL_MINOR, NlsPackId(kMsgBdaReplace, ctx->dataName));
    UpdateFailed(ctx);
    return false;
  }
  // Counted so that SeriousError uses the committed limit.
  ++g_ctf.commits;
  return true;
}

void PurgeTreeR(const char* dirPath, int depth) {
  static const char kFn[] = "CtfPurgeTree";
  // Recursion stops at kPurgeDepthMax levels. Deeper directories keep their files.
  if (depth > kPurgeDepthMax) {
    DBG_PLAIN(kTrace, "%s: subtree too deep, not purged below %s", kFn, dirPath);
    return;
  }
  CtfDirContext ctx{};
  // Opened as a look-up: nothing is created or locked, and the data's directory items come into
  // ctx.purge.
  if (CtfOpen(&ctx, CTF_MODE_LOOK, dirPath, 0) != 0) {
    // Closing a failed open frees its path.
    CtfClose(&ctx, 0);
    return;
  }
  // Keep only the files' directory and names while the subtree is purged.
  const int dirFd = ctx.filesDirFd;
  // The descriptor, names and list are taken out of the context, so ReleaseContext leaves them
  // alone.
  ctx.filesDirFd = -1;
  char* headerName = ctx.headerName;
  char* dataName = ctx.dataName;
  ctx.headerName = ctx.dataName = nullptr;
  CtfPurgeList list = ctx.purge;
  ctx.purge = CtfPurgeList{};
  ReleaseContext(&ctx);
  // Children are purged before this directory's own files. An interrupted purge therefore leaves
  // this directory still listing what remains below it.
  for (uint32_t i = 0; i < list.count; ++i) {
    Text child(Join(dirPath, list.names + list.entries[i].name));
    PurgeTreeR(child.get(), depth + 1);
  }
  FreePurgeList(&list);
  DBG_PLAIN(kTrace, "%s: Deleting CTF files for directory %s: \n\t%s \n\t%s", kFn, dirPath,
            headerName, dataName);
  if (opt.enhincrLog & CTF_LOG_PURGES)
    LogLine("%s: Deleting CTF files for directory %s: \n\t%s \n\t%s", kFn, dirPath, headerName,
            dataName);
  // The data file goes first, then the header.
  daOs.unlinkat(dirFd, Leaf(dataName), 0);
  daOs.unlinkat(dirFd, Leaf(headerName), 0);
  close(dirFd);
  Release(headerName);
  Release(dataName);
}

}  // namespace

extern "C" {

// The state that CtfExit also resets to. initialised 0 makes the first CtfOpen or CtfPurgeTree
// call run CtfInit.
CtfState g_ctf = {0, -1, 0, 0, 0, 0, 0, 1, 0, nullptr, nullptr, -1};

// The level is the low byte of opt.enhincr, or -1 when it is negative. For example, 0x103 gives 3.
int CtfLevel(void) { return opt.enhincr < 0 ? -1 : (opt.enhincr & 0xFF); }

int CtfCreateSubRepository(char* outPath, const char* volumePath) {
  // outPath must hold CTF_PATH_MAX bytes. A missing volume means "/".
  if (!outPath) return -1;
  int fd = -1;
  if (BuildRoot(volumePath ? volumePath : "/", outPath, &fd) != 0) return -1;
  // Only the path is wanted, so the descriptor is closed.
  close(fd);
  return 0;
}

int CtfInit(void) {
  static const char kFn[] = "CtfInit";
  // Runs once. Later calls return 0 after a success, and -1 after a failure or after SeriousError
  // disabled the repository.
  if (g_ctf.initialised != 0) return g_ctf.initialised == 1 ? 0 : -1;
  // With files kept in each directory there is no root and no lock file.
  if (InDirectory()) {
    g_ctf.initialised = 1;
    return 0;
  }
  char path[CTF_PATH_MAX];
  int rootFd = -1;
  int err = 0;
  Text file;
  if (BuildRoot(opt.volume ? opt.volume : "/", path, &rootFd) != 0) {
    err = errno ? errno : EIO;
    file.reset(Dup(path));
  } else {
    file.reset(Join(path, kLockName));
    // The lock file is shared by every process using this root, so it is created when absent but
    // without O_EXCL.
    const int fd = daOs.openat(rootFd, kLockName,
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    struct stat st;
    if (fd < 0) {
      err = errno;
    } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      err = EINVAL;
      close(fd);
    } else {
      g_ctf.rootFd = rootFd;
      g_ctf.lockFd = fd;
      g_ctf.rootPath = Dup(path);
      g_ctf.lockPath = Dup(file.get());
      g_ctf.initialised = 1;
      return 0;
    }
    close(rootFd);
  }
  ++g_ctf.openFailures;
  const int level = CtfLevel();
  // Below level 4, a repository that cannot be opened marks the results unusable. At level 4,
  // usable is left as it is.
  if (level < 4) g_ctf.usable = 0;
  if (level >= 1) {
    TraceLog(
        "%s: Cannot open the enhanced incremental repository, errcode=%d [file=%s] => disabling "
        "further attempts",
        kFn, err, file.get());
    ReportAndLog(kFn, ERH_LEVEL_MAJOR, NlsPackId(kMsgBdaInitFailed, file.get(), OpenErrText(err)));
  }
  // -1 is final, so later calls fail at once.
  g_ctf.initialised = -1;
  return -1;
}

int CtfOpen(CtfDirContext* ctx, int mode, const char* dirPath, int32_t now) {
  static const char kFn[] = "CtfOpen";
  if (!ctx) return -1;
  // Reusing an open context closes it first, without a commit.
  if (ctx->state == CTF_CONTEXT_OPEN) CtfClose(ctx, 0);
  // A mode out of range falls back to a look-up.
  if (mode < CTF_MODE_CHECK || mode > CTF_MODE_LOOK) mode = CTF_MODE_LOOK;
  ClearContext(ctx, mode, now);
  // A path that is empty or would not fit CTF_PATH_MAX is refused.
  if (!dirPath || !*dirPath || strlen(dirPath) >= CTF_PATH_MAX) {
    DBG_PLAIN(kTrace, "%s: directory path refused [%s]", kFn, StrOrNullText(dirPath));
    return -1;
  }
  // Kept even when the open fails below, for later checks and reports.
  ctx->dirPath = Dup(dirPath);
  if (g_ctf.initialised == 0) CtfInit();
  if (g_ctf.initialised != 1) return -1;
  // A directory whose update failed earlier in this process keeps stale entries. The open fails so
  // that its entries count as changed.
  if (mode == CTF_MODE_CHECK && FailedUpdate(dirPath)) {
    DBG_PLAIN(kTrace, "%s: the update of %s failed in this backup => its entries count as changed",
              kFn, dirPath);
    return -1;
  }
  // The repository lock covers the header search and creation. It is released as soon as
  // OpenLocked returns, while any header lock is kept.
  if (!InDirectory() && CtfOpenRepository() != 0) {
    SeriousError();
    return GiveUp(ctx, -1);
  }
  const int rc = OpenLocked(ctx);
  if (!InDirectory()) CtfReleaseLock();
  return rc;
}

int CtfCheck(CtfDirContext* ctx, const char* name, const BdaObjStat* obj) {
  static const char kFn[] = "CtfCheck";
  if (!ctx) return 0;
  // A closed context, or a missing name or status, counts as changed.
  if (ctx->state != CTF_CONTEXT_OPEN || !name || !obj) return 1;
  uint64_t ordinal = 0;
  if (CtfGetItem(ctx, name, IsDirType(obj->type), &ordinal)) {
    // A full backup treats every entry as changed.
    if (!Incremental()) return 1;
    const int64_t change = ctx->item.changeTime;
    // Unchanged (0) only when the stored change time is not after the since time. With since 1000,
    // change 900 or 1000 gives 0, and 1001 gives 1.
    if (change <= Since()) return 0;
    if (opt.enhincrLog & CTF_LOG_DETECTIONS)
      LogLine("%s: %s detection: %s in %s (change time %lld, since %lld)", kFn,
              change >= ctx->now ? "new" : "old", name, StrOrNullText(ctx->dirPath),
              static_cast<long long>(change), static_cast<long long>(Since()));
    return 1;
  }
  // The data file is open but lacks this entry, so the entry is new and changed.
  if (ctx->dataFd >= 0) return 1;
  // The repository cannot answer for this directory: the entry counts as changed. Where
  // the level does not allow for that, the repository is marked unusable as well.
  const int level = CtfLevel();
  // Level 4 always allows this answer. Level 3 allows it only while no repository open has failed,
  // and level 2 only for a directory marked -2. Otherwise usable drops to 0, which CtfEndStatus
  // reports.
  const bool allowed = (level >= 3 && (level == 4 || g_ctf.openFailures == 0)) ||
                       (level == 2 && ctx->creationTime == -2);
  if (!allowed) g_ctf.usable = 0;
  return 1;
}

int CtfWrite(CtfDirContext* ctx, const char* name, const BdaObjStat* obj) {
  static const char kFn[] = "CtfWrite";
  // Only an open update context with its temp file and no earlier failure writes.
  if (!ctx || ctx->state != CTF_CONTEXT_OPEN || ctx->mode != CTF_MODE_UPDATE) return -1;
  if (ctx->tempFd < 0 || ctx->failed) return -1;
  if (!name || !obj) return -1;
  const size_t nameLength = strlen(name);
  // The same name rules that ParseAt enforces on reading, so every written item can be read back.
  if (nameLength == 0 || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    DBG_PLAIN(kTrace, "%s: entry name refused [%s]", kFn, name);
    return -1;
  }
  const bool dir = IsDirType(obj->type);
  uint64_t ordinal = 0;
  const bool found = CtfGetItem(ctx, name, dir, &ordinal);
  // Marks the old item as seen, so PurgeUnmatched keeps its subtree.
  if (found && ctx->purge.matched) ctx->purge.matched[ordinal / 8] |= 1u << (ordinal % 8);
  const int64_t now = ctx->now;
  // A known entry keeps its old change time, capped at now. A new entry gets now. Example: old
  // change 900 and now 1000 with the same CRC keeps 900; a different CRC sets 1000.
  int64_t change = found ? std::min<int64_t>(ctx->item.changeTime, now) : now;
  if (!found && (opt.enhincrLog & CTF_LOG_FIRST_SEEN))
    LogLine("%s: first seen: %s in %s", kFn, name, ctx->dirPath);
  const uint32_t values[CTF_FIELDS] = {StatusCrc(obj), obj->ctime, obj->objectId};
  if (found) {
    for (int i = 0; i < CTF_FIELDS; ++i) {
      const int32_t at = ctx->fieldMap[i];
      // A field the old file lacks cannot show a change. The change-time field counts only when
      // ChangeTimeCounts.
      if (at < 0 || (ctx->fields.kind[i] == CTF_FIELD_CTIME && !ChangeTimeCounts())) continue;
      if (ctx->item.value[at] != values[i]) change = now;
    }
  }
  return CtfPutItem(ctx, name, dir, static_cast<uint32_t>(change), values) ? 0 : -1;
}

int CtfClose(CtfDirContext* ctx, int commit) {
  if (!ctx || ctx->state != CTF_CONTEXT_OPEN) return 0;
  int rc = 0;
  // Only updates have anything to commit or clean up.
  if (ctx->mode == CTF_MODE_UPDATE && ctx->dirPath) {
    bool committed = false;
    // A commit needs a context that has not failed, with its temp and header files open.
    const bool canCommit = !ctx->failed && ctx->tempFd >= 0 && ctx->headerFd >= 0;
    if (commit && canCommit) {
      committed = Commit(ctx);
      if (!committed) rc = -1;
    } else if (commit && ctx->failed) {
      rc = -1;
    }
    // Uncommitted new data is removed.
    if (!committed && ctx->tempName && ctx->filesDirFd >= 0) {
      if (ctx->tempFd >= 0) close(ctx->tempFd);
      ctx->tempFd = -1;
      daOs.unlinkat(ctx->filesDirFd, Leaf(ctx->tempName), 0);
    }
    // Remembered for the check pass of this process.
    if (!committed) RememberFailedUpdate(ctx->dirPath);
    if (committed && ctx->purge.matched) {
      // The entries that went lose theirs once the header is unlocked.
      CtfPurgeList purge = ctx->purge;
      ctx->purge = CtfPurgeList{};
      Text dir(Dup(ctx->dirPath));
      // The context, and with it the header lock, goes before the purge.
      ReleaseContext(ctx);
      PurgeUnmatched(dir.get(), purge);
      FreePurgeList(&purge);
      return rc;
    }
  }
  ReleaseContext(ctx);
  return rc;
}

void CtfPurgeTree(const char* dirPath) {
  if (!dirPath || !*dirPath) return;
  if (g_ctf.initialised == 0) CtfInit();
  if (g_ctf.initialised != 1) return;
  // The repository lock is held for the whole recursive purge. Each CtfOpen inside only raises its
  // count.
  if (!InDirectory() && CtfOpenRepository() != 0) return;
  PurgeTreeR(dirPath, 0);
  if (!InDirectory()) CtfReleaseLock();
}

int CtfEndStatus(void) {
  static const char kFn[] = "CtfEndStatus";
  // A changed selection is warned about at every level.
  if (g_ctf.selectionChanged != 0)
    ReportAndLog(kFn, ERH_LEVEL_WARNING,
                 NlsPackId(kMsgBdaSelection, static_cast<int>(g_ctf.selectionChanged)));
  const int level = CtfLevel();
  // Below level 1 the repository plays no part, and the result is 0.
  if (level < 1) return 0;
  const bool errors =
      g_ctf.seriousErrors > 0 || g_ctf.openFailures > 0 || g_ctf.recoverableErrors > 0;
  if (g_ctf.usable) {
    if (errors) {
      // In a full backup, errors go only to the log.
      if (Incremental())
        ReportAndLog(kFn, ERH_LEVEL_WARNING, NlsPackId(kMsgBdaErrors));
      else
        LogLine(
            "%s: errors in the repository during a full backup (serious %d, open %d, "
            "recoverable %d)",
            kFn, static_cast<int>(g_ctf.seriousErrors), static_cast<int>(g_ctf.openFailures),
            static_cast<int>(g_ctf.recoverableErrors));
    }
  } else if (level < 2) {
    // A level below 2 gets its own message for unusable results.
    ReportAndLog(kFn, ERH_LEVEL_MINOR, NlsPackId(kMsgBdaUnusableLow));
  } else {
    ReportAndLog(kFn, ERH_LEVEL_MINOR, NlsPackId(kMsgBdaUnusable));
  }
  // Bit 1 marks an active repository, bit 2 an open lock file and bit 4 usable results, so 7 means
  // all three.
  return 1 | (g_ctf.lockFd >= 0 ? 2 : 0) | (g_ctf.usable ? 4 : 0);
}

void CtfExit(void) {
  CloseRepository();
  Release(g_ctf.rootPath);
  Release(g_ctf.lockPath);
  ForgetFailedUpdates();
  // Back to the initial state, so CtfInit may run again.
  g_ctf = CtfState{0, -1, 0, 0, 0, 0, 0, 1, 0, nullptr, nullptr, -1};
}

// ---- bit map -------------------------------------------------------------------------

void BsBmpInit(BsBmp* map) {
  // An empty map has no bits buffer and a count of 0.
  if (map) *map = BsBmp{};
}

void BsBmpAdd(BsBmp* map, int bit) {
  if (!map) return;
  // Byte of the next bit. The index wraps at BS_BMP_BYTES_MAX bytes.
  const uint32_t byte = (static_cast<uint32_t>(map->count) / 8) % BS_BMP_BYTES_MAX;
  if (!map->bits) {
    // Nothing is allocated while only 0 bits have come; they are just counted.
    if (!bit) {
      ++map->count;
      return;
    }
    // Buffer sizes are the smallest multiple of BS_BMP_STEP that holds the byte.
    const uint32_t size = (byte / BS_BMP_STEP + 1) * BS_BMP_STEP;
    map->bits = static_cast<uint8_t*>(SAFE_CALLOC(size, 1));
    if (!map->bits) return;
    map->size = size;
  } else if (byte >= map->size) {
    const uint32_t size = (byte / BS_BMP_STEP + 1) * BS_BMP_STEP;
    map->bits = static_cast<uint8_t*>(SAFE_REALLOC(map->bits, size));
    // Added bytes are zeroed, so bits never set read as 0.
    memset(map->bits + map->size, 0, size - map->size);
    map->size = size;
  }
  // The bit within the byte is count % 8. The 21st bit (count 20) sets bit 4 of byte 2.
  if (bit) map->bits[byte] |= static_cast<uint8_t>(1u << (map->count % 8));
  ++map->count;
}

uint32_t BsBmpWouldBeSize(const BsBmp* map, int nextBit) {
  if (!map || (!map->bits && !nextBit)) return 0;
  // Bytes needed once one more bit is added, from the low 16 bits of the count: count 15 gives 2
  // bytes and count 16 gives 3. It is 0 when no 1 bit was ever stored and the next bit is 0.
  return (static_cast<uint32_t>(map->count & 0xFFFF) + 8) / 8;
}

void BsBmpReset(BsBmp* map) {
  if (!map) return;
  // Keeps the buffer, zeroed, for reuse.
  if (map->bits) memset(map->bits, 0, map->size);
  map->count = 0;
}

void BsBmpFree(BsBmp* map) {
  if (!map) return;
  // The buffer is freed and the map emptied, so BsBmpAdd starts again from nothing.
  Release(map->bits);
  *map = BsBmp{};
}

}  // extern "C"
