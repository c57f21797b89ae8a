// Portable file calls (see kz2file.h): open/read/write/stat wrappers with level -2 traces,
// locks, whole-file read and write, file copy, tree removal, directory search and the
// environment. Records: KZ2_Stat, KZ2_FindData, the system-call table kz2FileSys.
// Called by every agent for its own files (options, repository, checkpoints, logs).
// Rules: plain-file system calls go through kz2FileSys so tests can fault them; the
// process's file-creation mask is never changed (created files get their mode by fchmod);
// tree removal works through directory descriptors and never follows a symbolic link.
#include "cmn/kz2file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/fnm.h"
#include "cmn/safemem.h"

CMN_SOURCE_ID("lib/cmn/kz2file.cpp");

namespace {

// Default entries of the system-call table. Each passes its arguments straight to the system call
// of the same name, so results and errno are exactly the system's.
int SysOpen(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }
int SysClose(int fd) { return close(fd); }
ssize_t SysRead(int fd, void* buffer, size_t length) { return read(fd, buffer, length); }
ssize_t SysWrite(int fd, const void* buffer, size_t length) { return write(fd, buffer, length); }
int SysFstat(int fd, struct stat* st) { return fstat(fd, st); }
int SysFsync(int fd) { return fsync(fd); }
int SysRename(const char* oldPath, const char* newPath) { return rename(oldPath, newPath); }

// Bytes moved per read in CopyData, held in a stack buffer. A 10000-byte file takes reads of 4096,
// 4096 and 1808 bytes, then one more read that returns 0.
constexpr size_t kCopyBlock = 4096;
// Size KZ2_FindNextFile assumes for the caller's name buffer. A longer entry name is cut to 1023
// characters plus the NUL.
constexpr size_t kFindNameMax = 1024;
// Number of rounds for the open/create race in OpenOrCreate and for name collisions in
// CreateSibling. After 16 failed rounds both give -1, with errno from the last attempt.
constexpr int kCreateRetries = 16;

// Creates `path` (which must not exist) and gives it exactly `mode`. The file is made
// 0600 first, so it is never more open than asked, whatever the creation mask.
int CreateNew(const char* path, int flags, mode_t mode) {
  // O_EXCL makes the call fail with EEXIST when anything already exists at `path`, including a
  // symbolic link, so an existing file is never opened here.
  const int fd = kz2FileSys.open(path, flags | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return -1;
  // fchmod sets `mode` exactly, ignoring the creation mask. A failure is only traced: the
  // descriptor is still returned, with the file at most 0600.
  if (fchmod(fd, mode) < 0) {
    DBG_PLAIN(-2, "KZ2_OpenFile: fchmod() failed, errcode=%d [file=%s]", errno,
              StrOrNullText(path));
  }
  return fd;
}

// Opens an existing file, or creates it when missing; a file that appears between the
// two attempts is opened on the next round.
int OpenOrCreate(const char* path, int flags, mode_t mode) {
  for (int i = 0; i < kCreateRetries; ++i) {
    // The plain open comes first. No mode is needed because O_CREAT is not set.
    int fd = kz2FileSys.open(path, flags, 0);
    // Any error other than ENOENT, such as EACCES, ends the attempt at once.
    if (fd >= 0 || errno != ENOENT) return fd;
    // O_TRUNC is dropped because a file that was just created is already empty.
    fd = CreateNew(path, flags & ~O_TRUNC, mode);
    // EEXIST means another process created the file after the failed open. The loop goes round
    // again to open that file instead of failing.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes all of `length` bytes: 0, or -1 with errno set (ENOSPC when the system wrote
// nothing without saying why).
int WriteAll(int fd, const char* data, size_t length) {
  // The loop handles short writes. For length 10000, a write that returns 4096 leaves `data`
  // advanced by 4096 and `length` at 5904 for the next call.
  while (length > 0) {
    const ssize_t n = kz2FileSys.write(fd, data, length);
    // errno is left as write set it. Bytes written before the failure stay in the file.
    if (n < 0) return -1;
    // A zero return would repeat forever, so it is reported as ENOSPC.
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

// Sets or clears a write lock on a byte range without waiting (F_SETLK). A length of 0 reaches to
// the end of the file and beyond. Returns 0, KZ2_LOCK_BUSY while another process holds a
// conflicting lock, or -1 for other errors, traced under `function`.
int LockRange(const char* function, int fd, int unlock, int64_t offset, int64_t length) {
  struct flock lock = {};
  lock.l_type = unlock ? F_UNLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = offset;
  lock.l_len = length;
  if (fcntl(fd, F_SETLK, &lock) == 0) return 0;
  const int err = errno;
  // EACCES and EAGAIN are the two codes POSIX allows for a lock that is already held, so both
  // count as busy.
  if (err == EACCES || err == EAGAIN) return KZ2_LOCK_BUSY;
  DBG_PLAIN(-2, "%s: fcntl() failed, errcode=%d", function, err);
  return -1;
}

// ---- tree removal -------------------------------------------------------------------

void TraceTreeFailure(const char* function, const char* call, const std::string& path, int err) {
  DBG_PLAIN(-2, "[%s] %s(%s) failed! error='%s' (%d)", function, call, path.c_str(), strerror(err),
            err);
}

// Deletes every entry of the directory open on `dirFd` (taken over and closed). `path`
// names the directory in traces; `dev` is the file system the tree may not leave.
int DeleteDirEntries(int dirFd, const std::string& path, dev_t dev) {
  static const char kFn[] = "delete_dir_entries";
  // On success fdopendir takes ownership of dirFd. On failure the descriptor still belongs here,
  // which is why it is closed explicitly.
  DIR* const dir = fdopendir(dirFd);
  if (!dir) {
    TraceTreeFailure(kFn, "opendir", path, errno);
    close(dirFd);
    return -1;
  }
  int rc = 0;
  // Entries removed while reading may make the stream skip others: read again until a
  // pass finds nothing to remove.
  for (bool removed = true; removed && rc == 0;) {
    removed = false;
    // rewinddir restarts every pass from the first entry, so entries skipped by the stream are met
    // again.
    rewinddir(dir);
    for (;;) {
      // errno is cleared so that a null result from readdir can be told apart: still 0 means the
      // end of the directory, nonzero means an error.
      errno = 0;
      const struct dirent* const e = readdir(dir);
      if (!e) {
        if (errno != 0) {
          TraceTreeFailure(kFn, "readdir", path, errno);
          rc = -1;
        }
        break;
      }
      const char* const name = e->d_name;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      // `child` is used only in traces. Every call works on `name` relative to dirfd(dir), so the
      // full path is never looked up again.
      const std::string child = path + "/" + name;
      struct stat st;
      // AT_SYMLINK_NOFOLLOW makes a link report itself, so a link to a directory falls into the
      // unlink branch and is never entered.
      if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        TraceTreeFailure(kFn, "stat/lstat", child, errno);
        rc = -1;
        break;
      }
      if (S_ISDIR(st.st_mode)) {
        // A mount point inside the tree stops the whole removal with -1. Nothing on the other file
        // system is touched.
        if (st.st_dev != dev) {
          DBG_PLAIN(-2, "[%s] '%s' is on another file system, not entered", kFn, child.c_str());
          rc = -1;
          break;
        }
        // O_NOFOLLOW and O_DIRECTORY make the open fail if the name is now a link or no longer a
        // directory.
        const int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat subSt;
        // The opened directory must have the same device and inode that fstatat saw. Otherwise
        // something was swapped in between the two looks.
        if (sub < 0 || fstat(sub, &subSt) < 0 || subSt.st_dev != st.st_dev ||
            subSt.st_ino != st.st_ino) {
          // Replaced by something else (a link) between the two looks: not entered.
          TraceTreeFailure(kFn, "opendir", child, sub < 0 ? errno : ESTALE);
          if (sub >= 0) close(sub);
          rc = -1;
          break;
        }
        // The recursion takes over `sub` and closes it. Its depth equals the depth of the tree.
        if (DeleteDirEntries(sub, child, dev) < 0) {
          rc = -1;
          break;
        }
        // ENOENT is accepted because another process may have removed the directory already.
        if (unlinkat(dirfd(dir), name, AT_REMOVEDIR) < 0 && errno != ENOENT) {
          TraceTreeFailure(kFn, "rmdir", child, errno);
          rc = -1;
          break;
        }
      } else if (unlinkat(dirfd(dir), name, 0) < 0 && errno != ENOENT) {
        TraceTreeFailure(kFn, "remove", child, errno);
        rc = -1;
        break;
      }
      // Any removal forces another pass. For a directory holding two files, pass one removes both
      // and pass two finds only "." and "..", which ends the loop.
      removed = true;
    }
  }
  // closedir also closes dirFd, which this function took over.
  closedir(dir);
  return rc;
}

// ---- copy -----------------------------------------------------------------------------

int CopyFailed(int err, int result) {
  // Records the failure at warning level and hands back `result`, so callers can return it in one
  // statement.
  ERH_MARK(ERH_SYSTEM, err, "KZ2_CopyFile", ERH_LEVEL_WARNING);
  return result;
}

// Makes `destination` a symbolic link whose text is `source`. Returns -1 when the link is not
// made, or -2 when it is made but its owner could not be set.
int CopyAsLink(const char* source, const char* destination, int flags) {
  // Without KZ2_COPY_OVERWRITE an existing destination makes symlink fail with EEXIST.
  if ((flags & KZ2_COPY_OVERWRITE) && unlink(destination) < 0 && errno != ENOENT) {
    return CopyFailed(errno, -1);
  }
  if (symlink(source, destination) < 0) return CopyFailed(errno, -1);
  if (flags & KZ2_COPY_OWNER) {
    struct stat st;
    // stat follows `source` if it is a link, so the owner is taken from the file it resolves to.
    if (stat(source, &st) < 0) return CopyFailed(errno, -2);
    // lchown changes the owner of the link itself, not of the file it names.
    if (lchown(destination, st.st_uid, st.st_gid) < 0) return CopyFailed(errno, -2);
  }
  return 0;
}

// Copies the contents of `source`. Returns 0; -1 when nothing usable was made; or -2 when the data
// was copied but the owner could not be set.
int CopyData(const char* source, const char* destination, int flags) {
  const int in = kz2FileSys.open(source, O_RDONLY | O_CLOEXEC, 0);
  if (in < 0) return CopyFailed(errno, -1);
  struct stat st;
  if (kz2FileSys.fstat(in, &st) < 0) {
    const int err = errno;
    kz2FileSys.close(in);
    return CopyFailed(err, -1);
  }
  // Copying a file onto itself would truncate it before the first read.
  struct stat dst;
  // stat follows links, so a destination that is a link naming the source is refused too, with
  // EINVAL.
  if (stat(destination, &dst) == 0 && dst.st_dev == st.st_dev && dst.st_ino == st.st_ino) {
    kz2FileSys.close(in);
    return CopyFailed(EINVAL, -1);
  }
  // The source's mode travels in the disposition. KZ2_OpenFile applies it only when it creates the
  // destination.
  const int disposition = ((flags & KZ2_COPY_OVERWRITE) ? KZ2_CREATE_ALWAYS : KZ2_CREATE_NEW) |
                          KZ2_OPEN_MODE(st.st_mode);
  const int out = KZ2_OpenFile(destination, KZ2_ACCESS_READWRITE, disposition);
  if (out < 0) {
    const int err = errno;
    kz2FileSys.close(in);
    return CopyFailed(err, -1);
  }
  int rc = 0;
  int err = 0;
  char block[kCopyBlock];
  for (;;) {
    // A return of 0 is end of file and the only normal exit from the loop.
    const ssize_t n = kz2FileSys.read(in, block, sizeof block);
    if (n == 0) break;
    // errno at this point comes from whichever of read or WriteAll failed.
    if (n < 0 || WriteAll(out, block, static_cast<size_t>(n)) < 0) {
      err = errno;
      rc = -1;
      break;
    }
  }
  // The owner is set only after the whole copy succeeded.
  if (rc == 0 && (flags & KZ2_COPY_OWNER) && fchown(out, st.st_uid, st.st_gid) < 0) {
    err = errno;
    rc = -2;
  }
  kz2FileSys.close(in);
  // close can report a delayed write error, so a failure here still fails a copy that otherwise
  // succeeded.
  if (kz2FileSys.close(out) < 0 && rc == 0) {
    err = errno;
    rc = -1;
  }
  if (rc == -1) unlink(destination);  // never leave a truncated copy behind
  return rc == 0 ? 0 : CopyFailed(err, rc);
}

// ---- whole files ----------------------------------------------------------------------

void MarkFileFailure(const char* function, int err) {
  // Records the system code `err` at major level, then raises the error to ERH_OPEN_FAILED for the
  // whole-file functions.
  ERH_MARK(ERH_SYSTEM, err, function, ERH_LEVEL_MAJOR);
  ERH_PROMOTE(ERH_OPEN_FAILED);
}

// There is no errno for a size mismatch, so code 0 is recorded and `text` carries the detail.
void MarkSizeMismatch(const char* function, const char* text) {
  ERH_MARK(ERH_SYSTEM, 0, function, ERH_LEVEL_MAJOR);
  ErhSetSysErrorStr(text);
  ERH_PROMOTE(ERH_OPEN_FAILED);
}

// Descriptor that closes itself through the system-call table.
class FileFd {
 public:
  // Takes over `fd`; -1 means nothing is open.
  explicit FileFd(int fd) : fd_(fd) {}
  // Closing on every return path keeps the early returns in CmnGetFile and CmnPutFile from leaving
  // descriptors open.
  ~FileFd() {
    if (fd_ >= 0) kz2FileSys.close(fd_);
  }
  FileFd(const FileFd&) = delete;
  FileFd& operator=(const FileFd&) = delete;
  int get() const { return fd_; }
  // Closes now: the close result (0 when nothing is open).
  int Close() {
    // fd_ is reset before closing so the destructor never closes the same number again, which by
    // then may belong to another file.
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? kz2FileSys.close(fd) : 0;
  }

 private:
  int fd_;
};

// A private new file next to `target`, for CmnPutFile: descriptor or -1 (errno set).
int CreateSibling(const std::string& target, std::string* tempPath) {
  // The process id together with a counter keeps names apart across processes and across calls,
  // for example "conf.tmp1234.1" and then "conf.tmp1234.2".
  static unsigned counter = 0;
  for (int i = 0; i < kCreateRetries; ++i) {
    *tempPath = target + ".tmp" + std::to_string(getpid()) + "." + std::to_string(++counter);
    // O_EXCL with O_NOFOLLOW never opens an existing file or a link left at that name. The file
    // stays 0600 until CmnPutFile sets its mode.
    const int fd = kz2FileSys.open(tempPath->c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Flushes the directory that holds `path` so that a completed rename persists. Errors are ignored.
// "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
void SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Keeps every text handed to putenv reachable, so the environment never points into
// freed memory and leak checkers see the copies as live.
struct EnvCopy {
  EnvCopy* next;
  // The allocation gives `text` room for the copied characters and the NUL. "A=1" (length 3) gets
  // text[1] plus 3 bytes, which is 4.
  char text[1];
};
// Head of the copies, newest first. They are never freed, because putenv keeps using them.
EnvCopy* envCopies = nullptr;

}  // namespace

extern "C" {

// An unchangeable copy of the plain calls, so entries replaced in kz2FileSys can be put back.
const KZ2_FileSys kz2FileSysDefault = {SysOpen,  SysClose, SysRead,  SysWrite,
                                       SysFstat, SysFsync, SysRename};
// The calls of this file made through this table change process-wide when one of its entries is
// replaced.
KZ2_FileSys kz2FileSys = {SysOpen, SysClose, SysRead, SysWrite, SysFstat, SysFsync, SysRename};

// The access bit chooses O_RDWR or read-only. The low three bits of `disposition` choose the
// action, and bits 3 to 11 give the mode for creation. A value that matches none of the four named
// cases creates a new file.
int KZ2_OpenFile(const char* path, int access, int disposition) {
  const int flags = ((access & KZ2_ACCESS_READWRITE) ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  mode_t mode = static_cast<mode_t>((disposition >> 3) & 0777);
  // An unset mode becomes 0600. For example, (0644 << 3) | KZ2_CREATE_ALWAYS creates the file
  // 0644.
  if (mode == 0) mode = 0600;
  int fd = -1;
  switch (disposition & 7) {
    case KZ2_OPEN_EXISTING:
      fd = kz2FileSys.open(path, flags, 0);
      break;
    case KZ2_CREATE_ALWAYS:
      fd = OpenOrCreate(path, flags | O_TRUNC, mode);
      break;
    case KZ2_OPEN_ALWAYS:
      fd = OpenOrCreate(path, flags, mode);
      break;
    case KZ2_TRUNCATE_EXISTING:
      fd = kz2FileSys.open(path, flags | O_TRUNC, 0);
      break;
    default:
      fd = CreateNew(path, flags, mode);
      break;
  }
  if (fd < 0) {
    const int err = errno;
    // A missing file or an existing file are expected outcomes for callers and are not traced.
    // errno is restored afterwards in case the trace changed it.
    if (err != ENOENT && err != EEXIST) {
      DBG_PLAIN(-2, "KZ2_OpenFile: open() failed, errcode=%d [file=%s]", err, StrOrNullText(path));
    }
    errno = err;
  }
  return fd;
}

int KZ2_CloseFile(int fd) {
  // -1 stands for "nothing open" and closes nothing.
  if (fd == -1) return 0;
  if (kz2FileSys.close(fd) == 0) return 0;
  DBG_PLAIN(-2, "KZ2_CloseFile: close() failed, errcode=%d", errno);
  return -1;
}

// Returns exactly what read returned. Short counts are left to the caller.
ssize_t KZ2_ReadFile(int fd, void* buffer, size_t length) {
  const ssize_t n = kz2FileSys.read(fd, buffer, length);
  if (n < 0) DBG_PLAIN(-2, "KZ2_ReadFile: read() failed, errcode=%d", errno);
  return n;
}

ssize_t KZ2_WriteFile(int fd, const void* buffer, size_t length) {
  const ssize_t n = kz2FileSys.write(fd, buffer, length);
  if (n < 0) DBG_PLAIN(-2, "KZ2_WriteFile: write() failed, errcode=%d", errno);
  return n;
}

// Returns the new offset, or -1 after a traced failure.
int64_t KZ2_SeekFile(int fd, int64_t offset, int whence) {
  const off_t r = lseek(fd, static_cast<off_t>(offset), whence);
  if (r < 0) DBG_PLAIN(-2, "KZ2_SeekFile: lseek() failed, errcode=%d", errno);
  return r;
}

// Offsets here are already 64-bit, so this behaves exactly like KZ2_SeekFile.
int64_t KZ2_SeekFile64(int fd, int64_t offset, int whence) {
  return KZ2_SeekFile(fd, offset, whence);
}

int KZ2_DeleteFile(const char* path) {
  // remove deletes a file or an empty directory. A missing path gives -1 without a trace.
  if (remove(path) == 0) return 0;
  if (errno != ENOENT) {
    DBG_PLAIN(-2, "KZ2_DeleteFile: remove() failed, errcode=%d [file=%s]", errno,
              StrOrNullText(path));
  }
  return -1;
}

int KZ2_RenameFile(const char* oldPath, const char* newPath) {
  if (kz2FileSys.rename(oldPath, newPath) == 0) return 0;
  DBG_PLAIN(-2, "KZ2_RenameFile: rename() failed, errcode=%d [file=%s, to=%s]", errno,
            StrOrNullText(oldPath), StrOrNullText(newPath));
  return -1;
}

int KZ2_CreateDirectory(const char* path, unsigned int mode) {
  // A mode of 0 becomes 0755. mkdir applies the creation mask to it.
  if (mkdir(path, mode ? static_cast<mode_t>(mode) : 0755) == 0) return 0;
  int err = errno;
  // An existing directory counts as success. Anything else already at the path gives -1 with
  // ENOTDIR.
  if (err == EEXIST) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    err = ENOTDIR;
  }
  DBG_PLAIN(-2, "KZ2_CreateDirectory: mkdir() failed, errcode=%d [dir=%s]", err,
            StrOrNullText(path));
  errno = err;
  return -1;
}

int KZ2_ChangeDirectory(const char* path) {
  if (chdir(path) == 0) return 0;
  if (errno != ENOENT) {
    DBG_PLAIN(-2, "KZ2_ChangeDirectory: chdir() failed, errcode=%d [dir=%s]", errno,
              StrOrNullText(path));
  }
  return -1;
}

// Returns 0; -1 when the path does not exist (untraced, errno ENOENT); -2 for a null path (EINVAL)
// or any other error. A null `st` only tests for existence.
int KZ2_StatFile(const char* path, KZ2_Stat* st) {
  struct stat native;
  if (!path || stat(path, &native) < 0) {
    const int err = path ? errno : EINVAL;
    if (err == ENOENT) return -1;
    DBG_PLAIN(-2, "KZ2_StatFile: stat() failed, errcode=%d [file=%s]", err, StrOrNullText(path));
    errno = err;
    return -2;
  }
  if (st) {
    // The record is zeroed so that fields the unpacking does not set read as 0.
    memset(st, 0, sizeof *st);
    st->native = native;
    KZ2_UnpackNativeStat(st, &native);
  }
  return 0;
}

void KZ2_UnpackNativeStat(KZ2_Stat* st, const struct stat* native) {
  if (!st || !native) return;
  // `size` keeps only the low 32 bits and `size64` keeps all of them. A 5368709120-byte file gives
  // size 1073741824.
  const uint64_t size = static_cast<uint64_t>(native->st_size);
  st->size = static_cast<uint32_t>(size);
  st->size64 = size;
  st->mtime = native->st_mtime;
  const mode_t m = native->st_mode;
  // A link type can only appear when `native` came from lstat, because KZ2_StatFile uses stat,
  // which follows links.
  st->type = S_ISDIR(m)    ? KZ2_TYPE_DIR
             : S_ISREG(m)  ? KZ2_TYPE_FILE
             : S_ISFIFO(m) ? KZ2_TYPE_FIFO
             : S_ISBLK(m)  ? KZ2_TYPE_BLOCK
             : S_ISCHR(m)  ? KZ2_TYPE_CHAR
             : S_ISLNK(m)  ? KZ2_TYPE_LINK
             : S_ISSOCK(m) ? KZ2_TYPE_SOCKET
                           : KZ2_TYPE_OTHER;
  st->uid = native->st_uid;
  st->gid = native->st_gid;
  // The type bits are removed, leaving the permission bits together with setuid, setgid and
  // sticky.
  st->mode = m & ~S_IFMT;
}

int KZ2_LockUnlockFile(int unlock, int fd) {
  // Offset 0 with length 0 covers the whole file, including any later growth.
  return LockRange("KZ2_LockUnlockFile", fd, unlock, 0, 0);
}

int KZ2_LockUnlockRecord(int fd, int unlock, int64_t offset, int64_t length) {
  return LockRange("KZ2_LockUnlockFile", fd, unlock, offset, length);
}

// lockf acts from the current offset. `offset` -1 keeps that position; any other value seeks to it
// first. `function` is the lockf command, and `length` 0 reaches to the end. Returns 0, -2 when
// busy, or -1 on error.
int KZ2_LockFile(int fd, int function, int64_t offset, int64_t length) {
  if (offset < -1) {
    ERH_MARK(ERH_SYSTEM, EINVAL, "KZ2_LockFile", ERH_LEVEL_MAJOR);
    return -1;
  }
  if (offset != -1 && lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    ERH_MARK(ERH_SYSTEM, errno, "KZ2_LockFile", ERH_LEVEL_MAJOR);
    return -1;
  }
  if (lockf(fd, function, static_cast<off_t>(length)) == 0) return 0;
  const int err = errno;
  if (err == EACCES || err == EAGAIN) return -2;
  ERH_MARK(ERH_SYSTEM, err, "KZ2_LockFile", ERH_LEVEL_MAJOR);
  return -1;
}

// A link to a directory loses only the link. A directory is removed, together with its contents
// first when KZ2_DELETE_TREE is set. Returns 0 or -1.
int KZ2_DeleteDirectory(const char* path, int flags) {
  static const char kFn[] = "KZ2_DeleteDirectory";
  if (!path) return -1;
  const std::string where = path;
  struct stat st;
  // lstat makes a link report itself, so it can be handled apart from a real directory.
  if (lstat(path, &st) < 0) {
    if (errno == ENOENT) {
      DBG_PLAIN(10, "[%s] stat/lstat(%s) returned ENOENT", kFn, path);
    } else {
      TraceTreeFailure(kFn, "stat/lstat", where, errno);
    }
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    // A link to a directory: the link goes, the directory it names stays as it is.
    struct stat target;
    // stat follows the link. A dangling link, or a link to something other than a directory, is
    // left in place and gives -1.
    if (stat(path, &target) < 0) {
      TraceTreeFailure(kFn, "stat", where, errno);
      return -1;
    }
    if (!S_ISDIR(target.st_mode)) {
      DBG_PLAIN(10, "[%s] symlink '%s' does not point to a directory! (st_mode=0x%x)", kFn, path,
                static_cast<unsigned>(target.st_mode));
      return -1;
    }
    if (unlink(path) < 0) {
      TraceTreeFailure(kFn, "unlink", where, errno);
      return -1;
    }
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    DBG_PLAIN(10, "[%s] '%s' is not a directory or symlink! (st_mode=0x%x)", kFn, path,
              static_cast<unsigned>(st.st_mode));
    return -1;
  }
  // Without KZ2_DELETE_TREE, rmdir below fails on a directory that is not empty, and the error is
  // traced.
  if (flags & KZ2_DELETE_TREE) {
    // The directory is reopened without following links and checked against the lstat result, so a
    // path swapped between the lstat and the open is not entered.
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    if (fd < 0 || fstat(fd, &opened) < 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
      const int err = fd < 0 ? errno : ESTALE;
      if (fd >= 0) close(fd);
      if (err != ENOENT) TraceTreeFailure(kFn, "opendir", where, err);
      return -1;
    }
    // DeleteDirEntries takes over and closes `fd`. `st.st_dev` pins the removal to this file
    // system.
    if (DeleteDirEntries(fd, where, st.st_dev) < 0) return -1;
  }
  if (rmdir(path) < 0) {
    TraceTreeFailure(kFn, "rmdir", where, errno);
    return -1;
  }
  return 0;
}

int KZ2_CopyFile(const char* source, const char* destination, int flags) {
  DBG_FCN_IN("KZ2_CopyFile", 99, "in:%s out:%s flags:0x%x", StrOrNullText(source),
             StrOrNullText(destination), static_cast<unsigned>(flags));
  int rc;
  // Returns 0 on success, -1 when nothing was made, or -2 when the copy or link was made but its
  // owner was not set.
  if (!source || !destination) {
    rc = CopyFailed(EINVAL, -1);
  } else if (flags & KZ2_COPY_SYMLINK) {
    rc = CopyAsLink(source, destination, flags);
  } else {
    rc = CopyData(source, destination, flags);
  }
  DBG_FCN_OUT("KZ2_CopyFile", 99, "%d", rc);
  return rc;
}

// Splits `searchPath` at its last slash into a directory and a pattern. Returns 0 with the first
// match in `name`, -1 when nothing matches or the directory is missing, or -2 for bad arguments or
// errors. On any nonzero result `find` is already closed; after 0 the caller must call
// KZ2_FindClose.
int KZ2_FindFirstFile(KZ2_FindData* find, const char* searchPath, char* name) {
  if (!find || !searchPath || !name) return -2;
  memset(find, 0, sizeof *find);
  const char* const slash = strrchr(searchPath, '/');
  // A search path without a slash finds nothing.
  if (!slash) return -1;
  // The copy holds the directory, a NUL and the pattern ("/" for a search in the root).
  const size_t dirLen = slash == searchPath ? 1 : static_cast<size_t>(slash - searchPath);
  const char* const pattern = slash + 1;
  const size_t patternLen = strlen(pattern);
  // Two extra bytes: one NUL after the directory and one after the pattern.
  char* const copy = static_cast<char*>(SAFE_MALLOC(dirLen + patternLen + 2));
  memcpy(copy, searchPath, dirLen);
  copy[dirLen] = '\0';
  memcpy(copy + dirLen + 1, pattern, patternLen + 1);
  find->path = copy;
  find->pattern = copy + dirLen + 1;
  find->dir = opendir(copy);
  if (!find->dir) {
    const int err = errno;
    // A missing directory, or a path part that is not a directory, counts as "nothing found"
    // rather than an error.
    const int rc = (err == ENOENT || err == ENOTDIR) ? -1 : -2;
    if (rc == -2) {
      DBG_PLAIN(-2, "KZ2_FindFirstFile: opendir() failed, errcode=%d [path=%s]", err, copy);
    }
    KZ2_FindClose(find);
    return rc;
  }
  const int rc = KZ2_FindNextFile(find, name);
  if (rc != 0) KZ2_FindClose(find);
  return rc;
}

int KZ2_FindNextFile(KZ2_FindData* find, char* name) {
  if (!find || !find->dir || !find->pattern || !name) return -2;
  for (;;) {
    errno = 0;
    // errno is cleared first so that a null result separates the end of the directory (-1) from an
    // error (-2).
    struct dirent* const e = readdir(find->dir);
    if (!e) {
      if (errno == 0) return -1;
      DBG_PLAIN(-2, "KZ2_FindNextFile: readdir() failed, errcode=%d", errno);
      return -2;
    }
    // `entry` keeps the last entry read, whether or not it matched. It stays valid only until the
    // next readdir.
    find->entry = e;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // The entry name is matched against the pattern with FnmFilenameMatch, flags 0.
    if (!FnmFilenameMatch(find->pattern, e->d_name, 0)) continue;
    // The name is cut to fit kFindNameMax bytes.
    snprintf(name, kFindNameMax, "%s", e->d_name);
    return 0;
  }
}

// Closes the stream and frees the copied path when set, then zeroes the record so a second call
// does nothing more. Returns 0 even when closedir fails.
int KZ2_FindClose(KZ2_FindData* find) {
  if (!find) return -1;
  if (find->dir && closedir(find->dir) < 0) {
    DBG_PLAIN(-2, "KZ2_FindClose: closedir() failed, errcode=%d", errno);
  }
  if (find->path) SAFE_FREE(find->path);
  memset(find, 0, sizeof *find);
  return 0;
}

// Returns the pointer from getenv, owned by the environment. Every variable found is traced at
// level 10, value included.
char* GetEnv(const char* name) {
  if (!name) return nullptr;
  char* const value = getenv(name);
  if (value) DBG_PLAIN(10, "ENV VARIABLE read: %s=%s", name, value);
  return value;
}

// putenv keeps the very pointer it is given, so the text is copied into a node that is never
// freed. The copy is made even when putenv then fails.
int PutEnv(const char* text) {
  if (!text) {
    errno = EINVAL;
    return -1;
  }
  const size_t length = strlen(text);
  // sizeof(EnvCopy) already includes text[1], so adding `length` leaves room for the NUL.
  EnvCopy* const copy = static_cast<EnvCopy*>(SAFE_MALLOC(sizeof(EnvCopy) + length));
  memcpy(copy->text, text, length + 1);
  copy->next = envCopies;
  envCopies = copy;
  const int rc = putenv(copy->text);
  if (rc == 0) {
    DBG_PLAIN(10, "ENV VARIABLE set: %s", text);
  } else {
    DBG_PLAIN(-2, "PutEnv: putenv() failed, errcode=%d [env=%s]", errno, text);
  }
  return rc;
}

// Reads from the current offset the number of bytes fstat reports, into a SAFE_MALLOC buffer one
// byte longer that ends with a NUL. Returns nullptr on failure; `*size` excludes the NUL.
char* CmnGetFileFd(int fd, const char* path, size_t* size) {
  static const char kFn[] = "CmnGetFile";
  path = StrOrNullText(path);
  struct stat st;
  if (kz2FileSys.fstat(fd, &st) < 0) {
    const int err = errno;
    DBG_PLAIN(-2, "%s: fstat() failed, errcode=%d [file=%s]", kFn, err, path);
    MarkFileFailure("CmnGetAsciiFile", err);
    return nullptr;
  }
  // A size of 0 gives a 1-byte buffer, skips the loop, and returns "".
  const size_t expected = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  char* const buffer = static_cast<char*>(SAFE_MALLOC(expected + 1));
  size_t got = 0;
  while (got < expected) {
    const ssize_t n = kz2FileSys.read(fd, buffer + got, expected - got);
    if (n < 0) {
      const int err = errno;
      DBG_PLAIN(-2, "%s: read() failed, errcode=%d [file=%s]", kFn, err, path);
      SAFE_FREE(buffer);
      MarkFileFailure(kFn, err);
      return nullptr;
    }
    // Early end of file falls through to the mismatch check. A file with stat size 100 that yields
    // 60 bytes fails with "statSize=100, readSize=60".
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != expected) {
    char text[256];
    snprintf(text, sizeof text, "Size mismatch: statSize=%lu, readSize=%lu",
             static_cast<unsigned long>(expected), static_cast<unsigned long>(got));
    DBG_PLAIN(-2, "%s: read() cannot read file [file=%s]\n   %s", kFn, path, text);
    SAFE_FREE(buffer);
    MarkSizeMismatch(kFn, text);
    return nullptr;
  }
  buffer[got] = '\0';
  if (size) *size = got;
  return buffer;
}

char* CmnGetFile(const char* path, size_t* size) {
  static const char kFn[] = "CmnGetFile";
  DBG_PLAIN(14, "%s: Loading from pathname: %s!\n", kFn, StrOrNullText(path));
  if (!path) {
    MarkFileFailure(kFn, EINVAL);
    return nullptr;
  }
  // FileFd closes the descriptor on every return path.
  FileFd fd(kz2FileSys.open(path, O_RDONLY | O_CLOEXEC, 0));
  if (fd.get() < 0) {
    const int err = errno;
    if (err != ENOENT) DBG_PLAIN(-2, "%s: open() failed, errcode=%d [file=%s]", kFn, err, path);
    // A missing file is still recorded as ERH_OPEN_FAILED, just not traced.
    ERH_MARK(ERH_OPEN_FAILED, err, kFn, ERH_LEVEL_MAJOR);
    return nullptr;
  }
  char* const data = CmnGetFileFd(fd.get(), path, size);
  // A failed close is only traced. The data read is still returned.
  if (data && fd.Close() < 0) {
    DBG_PLAIN(-2, "%s: close() failed, errcode=%d [file=%s]", kFn, errno, path);
  }
  return data;
}

// Writes the data into a new file beside the target, flushes it, and renames it over the target,
// so readers see either the old content or the new, never part of it. Returns 0 or -1.
int CmnPutFile(const char* path, const void* buffer, size_t length) {
  static const char kFn[] = "CmnPutFile";
  DBG_PLAIN(14, "%s: Saving to pathname: %s!\n", kFn, StrOrNullText(path));
  // A null buffer is accepted with length 0 and produces an empty file.
  if (!path || (!buffer && length > 0)) {
    ERH_MARK(ERH_OPEN_FAILED, EINVAL, kFn, ERH_LEVEL_MAJOR);
    return -1;
  }
  // A link is written through: the file it names is the one replaced.
  std::string target = path;
  struct stat old;
  if (lstat(path, &old) == 0 && S_ISLNK(old.st_mode)) {
    char resolved[PATH_MAX];
    // When realpath fails, for example on a dangling link, `target` stays the link path, and the
    // rename then replaces the link itself.
    if (realpath(path, resolved)) target = resolved;
  }
  // Mode and owner are carried over only when the target exists as a regular file.
  const bool replacing = stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  std::string temp;
  // The temporary file is made in the target's directory so that the rename stays within one file
  // system.
  FileFd fd(CreateSibling(target, &temp));
  if (fd.get() < 0) {
    const int err = errno;
    DBG_PLAIN(-2, "%s: open() failed, errcode=%d [file=%s]", kFn, err, path);
    ERH_MARK(ERH_OPEN_FAILED, err, kFn, ERH_LEVEL_MAJOR);
    return -1;
  }
  // 07777 keeps the setuid, setgid and sticky bits. A new file gets exactly 0644, because fchmod
  // ignores the creation mask.
  fchmod(fd.get(), replacing ? (old.st_mode & 07777) : 0644);
  if (replacing && (old.st_uid != geteuid() || old.st_gid != getegid())) {
    // fchown is tried only when the old owner differs from the effective ids. If it fails, the
    // file stays owned by the writer and the failure is traced at level 10.
    if (fchown(fd.get(), old.st_uid, old.st_gid) < 0) {
      DBG_PLAIN(10, "%s: keeps no owner %d:%d, errcode=%d [file=%s]", kFn,
                static_cast<int>(old.st_uid), static_cast<int>(old.st_gid), errno, path);
    }
  }

  const char* failedCall = nullptr;
  if (WriteAll(fd.get(), static_cast<const char*>(buffer), length) < 0) {
    failedCall = "write";
  } else if (kz2FileSys.fsync(fd.get()) < 0) {
    failedCall = "fsync";
  }
  // A failed close is traced but does not stop the rename.
  if (!failedCall && fd.Close() < 0) {
    DBG_PLAIN(-2, "%s: close() failed, errcode=%d [file=%s]", kFn, errno, path);
  }
  // rename replaces the target in one step. Before it runs, the old content is untouched.
  if (!failedCall && kz2FileSys.rename(temp.c_str(), target.c_str()) < 0) failedCall = "rename";
  if (failedCall) {
    // errno still belongs to the call named in `failedCall`, because nothing since that call has
    // changed it.
    const int err = errno;
    DBG_PLAIN(-2, "%s: %s() failed, errcode=%d [file=%s]", kFn, failedCall, err, path);
    // Close on an already-closed FileFd does nothing and returns 0.
    fd.Close();
    // The temporary file is removed so no ".tmp" files are left behind.
    unlink(temp.c_str());
    MarkFileFailure(kFn, err);
    return -1;
  }
  // The directory is flushed only after a successful rename, so the new name persists.
  SyncDirectoryOf(target);
  return 0;
}

}  // extern "C"
