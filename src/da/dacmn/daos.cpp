// The disk agents' seam to the file system and the clock (see daos.h): the real calls, and
// the table the agents call them through. Both tables are constant-initialized, so that code
// running before main (and the forked children) finds the real calls in place.
#include "da/dacmn/daos.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "cmn/cmninit.h"

namespace {

// openat(2) is variadic; the seam takes the mode always (ignored without O_CREAT).
int SysOpenAt(int dirFd, const char* path, int flags, mode_t mode) {
  return openat(dirFd, path, flags, mode);
}

int SysOpenAt2(int dirFd, const char* path, struct open_how* how, size_t size) {
  return static_cast<int>(syscall(SYS_openat2, dirFd, path, how, size));
}

ssize_t SysRead(int fd, void* buffer, size_t length) { return read(fd, buffer, length); }
ssize_t SysReadV(int fd, const struct iovec* pieces, int count) { return readv(fd, pieces, count); }

constexpr DaOsCalls kReal = {
    .read = SysRead,
    .readv = SysReadV,
    .write = write,
    .pread = pread,
    .pwrite = pwrite,
    .lseek = lseek,
    .fsync = fsync,
    .close = close,
    .openat = SysOpenAt,
    .openat2 = SysOpenAt2,
    .fstatat = fstatat,
    .mkdirat = mkdirat,
    .linkat = linkat,
    .unlinkat = unlinkat,
    .renameat = renameat,
    .renameat2 = renameat2,
    .readdir = readdir,
    .flistxattr = flistxattr,
    .listxattr = listxattr,
    .llistxattr = llistxattr,
    .fgetxattr = fgetxattr,
    .getxattr = getxattr,
    .lgetxattr = lgetxattr,
    .time = time,
    .sleep = sleep,
    .yield = KZ2_Yield,
};

}  // namespace

extern "C" {

const DaOsCalls daOsDefault = kReal;
DaOsCalls daOs = kReal;

}  // extern "C"
