// Switch set-up and the path helpers of its callers: SysInit's slots, full names below
// the directory stack (bounded by PATH_MAX), mount-point comparison, faked mount-point
// names and object types.
#include "da/bda/bdasw.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "da/bda/bdaopt.h"
#include "da/bda/linuxops.h"
#include "da/bda/posixops.h"

BdaOptions opt = {};  // the agent's option record, this program's own

namespace {

TEST(SysInit, FillsEverySlotButTheUnusedOnesWithTheLinuxLayerOnTop) {
  // Every slot starts null, so the reserved slots still being null afterwards shows SysInit left
  // them empty.
  bdaSwitch = BdaFsSwitch{};
  // A descriptor other than -1 is planted so that the -1 checked below shows SysInit resets it.
  SysFile.descriptor = 42;
  ASSERT_EQ(SysInit(), 1);
  EXPECT_EQ(SysFile.descriptor, -1);
  EXPECT_EQ(SysFile.state, SYS_FILE_CLOSED);
  EXPECT_EQ(bdaSwitch.reserved4, nullptr);
  EXPECT_EQ(bdaSwitch.reserved5, nullptr);
  EXPECT_EQ(bdaSwitch.reserved12, nullptr);
  EXPECT_EQ(bdaSwitch.CheckVol, LnxCheckVol);
  EXPECT_EQ(bdaSwitch.StatObj, LnxStatObj);
  EXPECT_EQ(bdaSwitch.ReadLink, LnxReadLink);
  EXPECT_EQ(bdaSwitch.IsRemote, LnxIsRemote);
  EXPECT_EQ(bdaSwitch.IsMounted, LnxIsMounted);
  EXPECT_EQ(bdaSwitch.CheckDev, LnxCheckDev);
  EXPECT_EQ(bdaSwitch.ResetDtx, LnxResetDtx);
  // Directory access, locking, reading, unlocking, closing, attribute dumps and capacity come from
  // the POSIX layer. Of the file slots, only OpenFile comes from the Linux layer.
  EXPECT_EQ(bdaSwitch.OpenDir, PosixOpenDir);
  EXPECT_EQ(bdaSwitch.ReadDir, PosixReadDir);
  EXPECT_EQ(bdaSwitch.CloseDir, PosixCloseDir);
  EXPECT_EQ(bdaSwitch.OpenFile, LnxOpenFile);
  EXPECT_EQ(bdaSwitch.LockFile, PosixLockFile);
  EXPECT_EQ(bdaSwitch.ReadFile, PosixReadFile);
  EXPECT_EQ(bdaSwitch.UnlockFile, PosixUnlockFile);
  EXPECT_EQ(bdaSwitch.CloseFile, PosixCloseFile);
  EXPECT_EQ(bdaSwitch.DumpAttr, PosixDumpAttr);
  EXPECT_EQ(bdaSwitch.Capacity, PosixCapacity);
  EXPECT_EQ(SysExit(), 0);
}

// A directory on the stack with the given path, as OpenDir leaves it.
void PushDirectory(const std::string& path) {
  // The copy includes the terminating NUL, so SysPathName holds the directory's path as a C
  // string.
  memcpy(SysPathName, path.c_str(), path.size() + 1);
  // SysDirNext counts the pushed directories. The third field holds the directory's path length,
  // after which SysFullName appends "/" and the entry's name.
  SysDirArray[SysDirNext++] = BdaSysDirEntry{nullptr, nullptr, path.size(), nullptr, nullptr, 0};
}

class FullName : public ::testing::Test {
 protected:
  void SetUp() override {
    SysDirNext = 0;
    // name_limit counts refused names (it reaches 1 below), so each test starts with none.
    name_limit = 0;
  }
  // Emptying the stack lets later tests start their paths at the top level.
  void TearDown() override { SysDirNext = 0; }
};

TEST_F(FullName, StartingPathsAreTakenWithoutOneTrailingSlash) {
  const struct {
    const char* name;
    const char* full;
  } cases[] = {{"/", "/"}, {"/data/", "/data"}, {"/data", "/data"}, {"//", "/"}, {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(SysFullName(c.name), c.full);
    // A starting path is built directly in SysPathName, and that buffer is what is returned.
    EXPECT_EQ(SysFullName(c.name), SysPathName);
  }
}

TEST_F(FullName, EntriesGetExactlyOneSlashAfterTheirDirectory) {
  PushDirectory("/");
  EXPECT_STREQ(SysFullName("etc"), "/etc");
  SysPathName[1] = '\0';
  PushDirectory("/etc");
  EXPECT_STREQ(SysFullName("hosts"), "/etc/hosts");
  // The directory recorded a length of 4, so "passwd" overwrites "hosts" after "/etc/" instead of
  // being appended to it.
  EXPECT_STREQ(SysFullName("passwd"), "/etc/passwd");  // built behind the directory again
}

// Paths up to the longest name a record carries are built, whatever the system's own path
// limit; a longer one names nothing, and its report shows it shortened.
TEST_F(FullName, ANameThatDoesNotFitNamesNothingAndKeepsTheDirectory) {
  const std::string directory = "/" + std::string(BDA_PATH_MAX - 20, 'd');
  PushDirectory(directory);
  // The directory has BDA_PATH_MAX-19 bytes, so this name has 17 bytes. The full path then has
  // BDA_PATH_MAX-1 bytes, which leaves exactly one byte for the NUL.
  const std::string fits(BDA_PATH_MAX - 1 - directory.size() - 1, 'f');
  EXPECT_EQ(SysFullName(fits.c_str()), directory + "/" + fits);
  EXPECT_EQ(name_limit, 0);
  // One byte more gives BDA_PATH_MAX bytes, which leaves no room for the terminator.
  const std::string tooLong(fits.size() + 1, 'g');
  const char* const full = SysFullName(tooLong.c_str());
  EXPECT_STREQ(full, "");
  // The refusal returns a separate empty string, so SysPathName keeps the directory for the next
  // entry.
  EXPECT_NE(full, SysPathName);
  EXPECT_EQ(name_limit, 1);
  EXPECT_EQ(SysPathName, directory);
  // The shown form keeps the start of the directory, inserts "...", and keeps "/" plus the whole
  // refused name at the end.
  const std::string shown = SysRefusedName();
  EXPECT_LE(shown.size(), size_t(BDA_SHOWN_PATH_MAX));
  EXPECT_EQ(shown.substr(0, 100), directory.substr(0, 100));
  EXPECT_NE(shown.find("..."), std::string::npos);
  const std::string end = "/" + tooLong;
  ASSERT_GT(shown.size(), end.size());
  EXPECT_EQ(shown.substr(shown.size() - end.size()), end);
  SysDirNext = 0;
  const std::string start(BDA_PATH_MAX, 's');
  // With an empty stack, a starting path of BDA_PATH_MAX bytes is refused as well.
  EXPECT_STREQ(SysFullName(start.c_str()), "");
}

// A long path is shown by its start and end, never cut inside a UTF-8 character.
TEST(ShortPath, KeepsShortPathsAndCutsLongOnesBetweenCharacters) {
  EXPECT_STREQ(BdaShortPath("/a/b"), "/a/b");
  const std::string exact(BDA_SHOWN_PATH_MAX, 'x');
  // The limit is inclusive: a path of exactly BDA_SHOWN_PATH_MAX bytes is returned unchanged.
  EXPECT_EQ(BdaShortPath(exact.c_str()), exact);
  std::string wide = "/";
  while (wide.size() < 3000) wide += "\xc3\xa9";  // "é"
  // The loop stops at 3001 bytes, "/" plus 1500 two-byte characters, before "/end" is appended.
  wide += "/end";
  const std::string shown = BdaShortPath(wide.c_str());
  EXPECT_LE(shown.size(), size_t(BDA_SHOWN_PATH_MAX));
  const size_t dots = shown.find("...");
  ASSERT_NE(dots, std::string::npos);
  EXPECT_EQ(shown.substr(shown.size() - 4), "/end");
  // Both sides of the dots are whole two-byte characters after the leading '/'.
  EXPECT_EQ((dots - 1) % 2, 0u) << shown;
  // Taking away the 3 dots and the 4 bytes of "/end" leaves the kept tail of characters, whose
  // length must be even.
  EXPECT_EQ((shown.size() - dots - 3 - 4) % 2, 0u) << shown;
  // The tail begins on a lead byte, not on a continuation byte.
  EXPECT_EQ(static_cast<unsigned char>(shown[dots + 3]), 0xC3u);
}

TEST(CmpMntPoints, IgnoresOneTrailingSlashOnEachSide) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/mnt/data", "/mnt/data/", true},   {"/mnt/data/", "/mnt/data/", true}, {"/", "/", true},
      {"/mnt/data//", "/mnt/data", false}, {"/mnt/data", "/mnt/dat", false},   {"/", "", false}};
  // "/mnt/data//" differs from "/mnt/data" because only one slash is ignored on each side. "/"
  // differs from "" because the root keeps its slash.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    std::string a = c.a;
    std::string b = c.b;
    EXPECT_EQ(CmpMntPoints(a.data(), b.data()) == 0, c.equal);
  }
}

TEST(FakePathConvert, ReplacesTheRealPrefixOnlyAtAPathBoundary) {
  const struct {
    const char* path;
    const char* real;
    const char* fake;
    const char* out;
  } cases[] = {
      {"/mnt/snap/home/a", "/mnt/snap", "/home", "/home/home/a"},
      {"/mnt/snap", "/mnt/snap", "/home", "/home"},
      {"/mnt/snap/x", "/mnt/snap/", "/home/", "/home/x"},
      {"/mnt/snapshot/x", "/mnt/snap", "/home", "/mnt/snapshot/x"},  // not below the prefix
      {"/other/x", "/mnt/snap", "/home", "/other/x"},
      {"/a/b", "/", "/fake", "/fake/a/b"},
      {"/mnt/snap/a", "/mnt/snap", "/", "/a"},
      {"/mnt/snap", "/mnt/snap", "/", "/"},
  };
  // A prefix counts only when the path ends or continues with a slash there, so "/mnt/snapshot" is
  // left as it is. A fake "/" yields "/a", not "//a".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    static char out[BDA_PATH_MAX];
    // On success the output buffer itself is returned.
    EXPECT_EQ(FakePathConvert(c.path, out, c.real, c.fake), out);
    EXPECT_STREQ(out, c.out);
  }
}

TEST(FakePathConvert, RefusesAResultThatDoesNotFit) {
  const std::string path = "/r/" + std::string(BDA_PATH_MAX - 10, 'x');
  const std::string fake = "/" + std::string(20, 'f');
  static char out[BDA_PATH_MAX];
  // The path has BDA_PATH_MAX-7 bytes. Replacing "/r" with 21 bytes makes it BDA_PATH_MAX+12
  // bytes, so the call returns null and leaves out empty.
  EXPECT_EQ(FakePathConvert(path.c_str(), out, "/r", fake.c_str()), nullptr);
  EXPECT_STREQ(out, "");
  // A replacement of equal length keeps the path at BDA_PATH_MAX-7 bytes, which fits.
  EXPECT_EQ(FakePathConvert(path.c_str(), out, "/r", "/s"), out);
  EXPECT_EQ(strlen(out), path.size());
}

}  // namespace
