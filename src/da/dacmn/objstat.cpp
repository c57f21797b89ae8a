// The mode-to-type tables of the backup and restore switches (see objstat.h): one for the
// POSIX layers, one for the Linux layers, so that both sides name an object's type alike.
#include "da/dacmn/objstat.h"

#include <sys/stat.h>

#include "cmn/cmnsrc.h"

CMN_SOURCE_ID("da/dacmn/objstat.cpp");

extern "C" {

int PosixObjType(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR:
      return OBJ_DIR;
    case S_IFREG:
      return OBJ_FILE;
    case S_IFIFO:
      return OBJ_FIFO;
    case S_IFBLK:
      return OBJ_BDEV;
    case S_IFCHR:
      return OBJ_CDEV;
    default:
      return OBJ_UNKNOWN;
  }
}

int LnxObjType(uint32_t mode) {
  const int type = PosixObjType(mode);
  if (type != OBJ_UNKNOWN) return type;
  switch (mode & S_IFMT) {
    case S_IFLNK:
      return OBJ_SLNK;
    case S_IFSOCK:
      return OBJ_SOCK;
    default:
      return OBJ_UNKNOWN;
  }
}

}  // extern "C"
