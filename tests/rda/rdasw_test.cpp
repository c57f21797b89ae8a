// Restore filesystem switch: the start values the record loop and the layers rely on,
// what SysInit puts into the 26 slots (the POSIX layer, then the Linux layer over it),
// and the daOs seam that the layers' tests replace.
#include "da/rda/rdasw.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "da/rda/rdalnx.h"
#include "da/rda/rdaposix.h"
#include "testutil.h"

namespace {

// Slots as an array of 26 words, in table order.
const void* const* Slots(const RdaFsSwitch& table) {
  return reinterpret_cast<const void* const*>(&table);
}

TEST(RdaSwitchGlobals, StartWithNothingOpenAndNoActiveObject) {
  // Read before any test changes them: this test runs first in its program.
  EXPECT_EQ(SysFile.state, SYS_FILE_CLOSED);
  EXPECT_EQ(SysFile.descriptor, -1);
  EXPECT_EQ(SysFile.element, nullptr);
  EXPECT_EQ(xattrFile.state, SYS_FILE_CLOSED);
  EXPECT_EQ(xattrFile.descriptor, -1);
  EXPECT_EQ(SysActArray, nullptr);
  EXPECT_EQ(SysActSize, 0);
  EXPECT_EQ(SysActNext, -1);
  EXPECT_EQ(OldSysActNext, -1);
  EXPECT_EQ(DirActNext, -1);
  EXPECT_EQ(SysDirNext, 0);
  EXPECT_EQ(RdaSysDir.stream, nullptr);
  EXPECT_EQ(xattrCtl, 0);
  EXPECT_EQ(XattrUfs, 0);
  EXPECT_EQ(SysVolume.path, nullptr);
  EXPECT_EQ(sysTrustedPrefix, nullptr);
  for (int slot = 0; slot < 26; ++slot) EXPECT_EQ(Slots(bdaSwitch)[slot], nullptr) << slot;
}

TEST(RdaSwitchInit, PosixFillsEverySlotButTheEmptyOnes) {
  bdaSwitch = RdaFsSwitch{};
  ASSERT_EQ(PosixInit(), 1);
  for (int slot = 0; slot < 26; ++slot) {
    const bool empty = slot == 4 || slot == 5 || slot == 25;
    EXPECT_EQ(Slots(bdaSwitch)[slot] == nullptr, empty) << slot;
  }
  EXPECT_EQ(bdaSwitch.CreateObject, PosixCreateObject);
  EXPECT_EQ(bdaSwitch.RestoreVOLRESTORE, PosixRestoreVOLRESTORE);
  EXPECT_EQ(bdaSwitch.CheckForNFS, PosixCheckForNFS);
}

TEST(RdaSwitchInit, SysInitPutsTheLinuxLayerOverThePosixOne) {
  SysFile.state = SYS_FILE_OPEN;
  SysFile.descriptor = 12345;
  SysFile.element = reinterpret_cast<RdaActElement*>(&SysFile);
  bdaSwitch = RdaFsSwitch{};
  ASSERT_EQ(SysInit(), 1);
  EXPECT_EQ(SysFile.state, SYS_FILE_CLOSED);
  EXPECT_EQ(SysFile.descriptor, -1);
  EXPECT_EQ(SysFile.element, nullptr);
  for (int slot = 0; slot < 26; ++slot) {
    EXPECT_EQ(Slots(bdaSwitch)[slot] == nullptr, slot == 4 || slot == 5) << slot;
  }
  // The slots the Linux layer leaves to the POSIX one.
  EXPECT_EQ(bdaSwitch.OpenDir, PosixOpenDir);
  EXPECT_EQ(bdaSwitch.ReadDir, PosixReadDir);
  EXPECT_EQ(bdaSwitch.CloseDir, PosixCloseDir);
  EXPECT_EQ(bdaSwitch.OpenFile, PosixOpenFile);
  EXPECT_EQ(bdaSwitch.LockFile, PosixLockFile);
  EXPECT_EQ(bdaSwitch.UnlockFile, PosixUnlockFile);
  EXPECT_EQ(bdaSwitch.ResetDtx, PosixResetDtx);
  EXPECT_EQ(bdaSwitch.Capacity, PosixCapacity);
  EXPECT_EQ(bdaSwitch.RestoreRaw, PosixRestoreRaw);
  EXPECT_EQ(bdaSwitch.RestoreSFR, PosixRestoreSFR);
  // The ones it replaces.
  EXPECT_EQ(bdaSwitch.CheckVol, LnxCheckVol);
  EXPECT_EQ(bdaSwitch.StatObj, LnxStatObj);
  EXPECT_EQ(bdaSwitch.CreateObject, LnxCreateObject);
  EXPECT_EQ(bdaSwitch.CheckExist, LnxCheckExist);
  EXPECT_EQ(bdaSwitch.CheckMPoint, LnxCheckMPoint);
  EXPECT_EQ(SysExit(), 0);
}

TEST(RdaOsSeam, DefaultsAreTheSystemCalls) {
  vexa_test::TempDir dir;
  ASSERT_EQ(daOs.openat, daOsDefault.openat);
  const int dirFd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  const int fd = daOs.openat(dirFd, "file", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(daOs.write(fd, "abc", 3), 3);
  EXPECT_EQ(daOs.lseek(fd, 0, SEEK_CUR), 3);
  close(fd);
  struct stat st;
  ASSERT_EQ(daOs.fstatat(dirFd, "file", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(st.st_size, 3);
  EXPECT_EQ(daOs.mkdirat(dirFd, "sub", 0700), 0);
  EXPECT_EQ(daOs.linkat(dirFd, "file", dirFd, "sub/link", 0), 0);
  EXPECT_EQ(daOs.renameat(dirFd, "sub/link", dirFd, "moved"), 0);
  EXPECT_EQ(daOs.unlinkat(dirFd, "moved", 0), 0);
  EXPECT_EQ(daOs.unlinkat(dirFd, "sub", AT_REMOVEDIR), 0);
  EXPECT_EQ(daOs.fstatat(dirFd, "sub", &st, AT_SYMLINK_NOFOLLOW), -1);
  EXPECT_EQ(errno, ENOENT);
  close(dirFd);
}

}  // namespace
