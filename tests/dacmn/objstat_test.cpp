// Tests of the mode-to-type tables that the backup and restore switches share.
#include "da/dacmn/objstat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Symbolic links and sockets are known only to the Linux table, so the POSIX table gives
// OBJ_UNKNOWN for them; a mode of 0 is unknown to both tables, and permission bits never change
// the type.
TEST(ObjectTypes, ThePosixTableAndTheLinuxAdditions) {
  const struct {
    uint32_t mode;
    int posix;
    int lnx;
  } cases[] = {{S_IFDIR | 0755, OBJ_DIR, OBJ_DIR}, {S_IFREG | 0644, OBJ_FILE, OBJ_FILE},
               {S_IFIFO, OBJ_FIFO, OBJ_FIFO},      {S_IFBLK, OBJ_BDEV, OBJ_BDEV},
               {S_IFCHR, OBJ_CDEV, OBJ_CDEV},      {S_IFLNK | 0777, OBJ_UNKNOWN, OBJ_SLNK},
               {S_IFSOCK, OBJ_UNKNOWN, OBJ_SOCK},  {0, OBJ_UNKNOWN, OBJ_UNKNOWN}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(PosixObjType(c.mode), c.posix);
    EXPECT_EQ(LnxObjType(c.mode), c.lnx);
  }
}

}  // namespace
