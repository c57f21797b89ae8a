// Tests of the stored credentials (nwlogin): the record's byte layout, the round trip
// through the enciphered file, and every way a file or its directory is refused. Each test
// has its own installation root (KZ2_INSTALLROOT) with the credentials directory and the
// configuration directory that holds the cipher's key file.
#include "netware/nwlogin.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmn/cmndirs.h"
#include "cmn/kz2file.h"
#include "nwcipher/nwcipher.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using vexa_test::EnvGuard;
using vexa_test::ReadFile;
using vexa_test::TempDir;
using vexa_test::WriteFile;

// memcpy has no bound here: name and password must fit their arrays, and the zeroed record
// supplies the terminators; the length goes through the setter so it lands in the stored byte
// order.
NwLoginUserInfo MakeRecord(const std::string& name, const std::string& password) {
  NwLoginUserInfo record = {};
  memcpy(record.userName, name.data(), name.size());
  memcpy(record.password, password.data(), password.size());
  NwLoginSetPasswordLength(&record, static_cast<uint16_t>(password.size()));
  return record;
}

// The record's raw memory, padding included, so comparisons cover every byte the file would hold.
std::string Bytes(const NwLoginUserInfo& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

bool AllZero(const NwLoginUserInfo& record) {
  return Bytes(record) == std::string(sizeof record, '\0');
}

// lstat reports a symbolic link's own mode; the 07777 mask drops the file type, and a missing path
// gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The credentials directory starts at 0700 and the key directory at 0755; the refusal tests loosen
// these and expect reads and stores to fail.
class NwLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    env_.emplace("KZ2_INSTALLROOT", root_.path().c_str());
    CmnResetDirs();
    // mkdir rather than create_directories, so an existing directory fails the set-up instead of
    // being reused with an unknown mode.
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    fs::create_directories(configDir_);
    ASSERT_EQ(chmod(configDir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // A test stopped by a failed ASSERT between its two chmod calls leaves no loosened mode
    // behind.
    chmod(configDir_.c_str(), 0755);
    // Puts back the write that FailedWriteKeepsTheOldFile swaps in, even when that test stops
    // early.
    kz2FileSys = kz2FileSysDefault;
    env_.reset();
    CmnResetDirs();
  }

  // A fixed key instead of a random one, so that what a tampered byte decodes to is the
  // same on every run.
  void UseFixedKey() {
    // Byte i is i*7+3 wrapping at 256: byte 40 is 283, stored as 27; 96 bytes, the size the tests
    // expect of a key file.
    std::string key(96, '\0');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 3);
    // Written before the first store, so the cipher finds this key rather than making one.
    WriteFile(keyFile_, key, 0600);
  }

  // Names in the credentials directory, used to show that a store leaves the final file and
  // nothing else.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }

  TempDir root_;
  std::optional<EnvGuard> env_;
  const std::string dir_ = root_ / "root";
  const std::string file_ = dir_ + "/VEXA$CFG.DAT";
  const std::string configDir_ = root_ / "etc/opt/vexa/client";
  const std::string keyFile_ = configDir_ + "/" DES_KEY_FILE;
};

// The expected bytes are built apart from the struct, so a change in field offsets, length byte
// order or sizeof shows: 0x106 = 262 is stored as 0x06 then 0x01.
TEST(NwLoginRecord, LayoutMatchesTheStoredBytes) {
  // Built by hand: name at 0, length 0x0106 little-endian at 1025, password at 1027.
  std::string expected(2050, '\0');
  expected.replace(0, 5, "alice");
  expected[1025] = 0x06;
  expected[1026] = 0x01;
  const std::string password(0x106, 'p');
  expected.replace(1027, password.size(), password);

  const NwLoginUserInfo record = MakeRecord("alice", password);
  EXPECT_EQ(Bytes(record), expected);
  EXPECT_EQ(NwLoginGetPasswordLength(&record), 0x106);
  NwLoginUserInfo copy = record;
  // NwLoginAuthValue points at the length field, 1025 bytes from the start of the record.
  EXPECT_EQ(reinterpret_cast<char*>(NwLoginAuthValue(&copy)) - reinterpret_cast<char*>(&copy),
            1025);
}

TEST(NwLoginRecord, ValidityRequiresTerminatedFieldsAndMatchingLength) {
  const NwLoginUserInfo good = MakeRecord("bob", "pw");
  struct Case {
    const char* what;
    void (*spoil)(NwLoginUserInfo&);
  } const cases[] = {
      {"name without NUL", [](NwLoginUserInfo& r) { memset(r.userName, 'n', sizeof r.userName); }},
      {"empty name", [](NwLoginUserInfo& r) { r.userName[0] = '\0'; }},
      {"password without NUL",
       [](NwLoginUserInfo& r) { memset(r.password, 'p', sizeof r.password); }},
      {"length too short", [](NwLoginUserInfo& r) { NwLoginSetPasswordLength(&r, 1); }},
      {"length too long", [](NwLoginUserInfo& r) { NwLoginSetPasswordLength(&r, 0x0102); }},
  };
  EXPECT_EQ(NwLoginUserInfoValid(&good), 1);
  // Each copy starts valid and gets one spoil: the lengths 1 and 0x0102 = 258 both disagree with
  // the two characters of "pw", so the stored length must match the password.
  for (const Case& c : cases) {
    NwLoginUserInfo record = good;
    c.spoil(record);
    EXPECT_EQ(NwLoginUserInfoValid(&record), 0) << c.what;
  }
  // Fields filled to NW_LOGIN_NAME_MAX and NW_LOGIN_PASSWORD_MAX characters still count as
  // terminated.
  const NwLoginUserInfo longest =
      MakeRecord(std::string(NW_LOGIN_NAME_MAX, 'n'), std::string(NW_LOGIN_PASSWORD_MAX, 'p'));
  EXPECT_EQ(NwLoginUserInfoValid(&longest), 1);
}

TEST_F(NwLogin, StoresEncipheredAndReadsBack) {
  const struct {
    std::string name;
    std::string password;
  } cases[] = {
      {"alice", "s3cret-pw"},
      {"nopassword", ""},
      {std::string(NW_LOGIN_NAME_MAX, 'u'), std::string(NW_LOGIN_PASSWORD_MAX, 'q')},
  };
  // An ordinary record, an empty password, and both fields at their maxima.
  for (const auto& c : cases) {
    const NwLoginUserInfo original = MakeRecord(c.name, c.password);
    NwLoginUserInfo record = original;
    // The store enciphers the caller's record in place and writes exactly those bytes, as the
    // comparison with the file shows.
    ASSERT_EQ(NwLoginStoreUserInfoToSys(&record), 1);
    // The caller's copy is left enciphered, and so is the file.
    EXPECT_NE(Bytes(record), Bytes(original));
    const std::string stored = ReadFile(file_);
    EXPECT_EQ(stored, Bytes(record));
    // Meaningful for the first case only, whose password holds this text.
    EXPECT_EQ(stored.find("s3cret"), std::string::npos);
    EXPECT_EQ(ModeOf(file_), 0600u);
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"VEXA$CFG.DAT"});  // no temporary left

    NwLoginUserInfo read;
    // Filled with 0xAA first, so a read that leaves bytes untouched cannot pass as the original.
    memset(&read, 0xAA, sizeof read);
    ASSERT_EQ(NwLoginGetUserInfoFromSys(&read), 1);
    EXPECT_EQ(Bytes(read), Bytes(original));
  }
  // The key was made on first use, root-only.
  EXPECT_EQ(ModeOf(keyFile_), 0600u);
  EXPECT_EQ(fs::file_size(keyFile_), 96u);

  char path[2048];
  ASSERT_EQ(NwLoginGetUserInfoPath(path, sizeof path), 1);
  EXPECT_EQ(path, file_);
  // The buffer must hold the path and its NUL: file_.size() bytes is one short, and the call
  // returns 0.
  EXPECT_EQ(NwLoginGetUserInfoPath(path, file_.size()), 0);
}

// One byte short, one byte long and empty are all refused, and each refusal zeroes the caller's
// record instead of leaving the 0xAA fill.
TEST_F(NwLogin, RefusesFileOfAnyOtherSize) {
  NwLoginUserInfo record = MakeRecord("alice", "pw");
  ASSERT_EQ(NwLoginStoreUserInfoToSys(&record), 1);
  const std::string good = ReadFile(file_);
  for (const std::string& bad : {good.substr(0, 2049), good + "x", std::string()}) {
    WriteFile(file_, bad, 0600);
    NwLoginUserInfo read;
    memset(&read, 0xAA, sizeof read);
    EXPECT_EQ(NwLoginGetUserInfoFromSys(&read), 0) << bad.size();
    EXPECT_TRUE(AllZero(read)) << bad.size();
  }
  // A missing file is refused as well.
  fs::remove(file_);
  NwLoginUserInfo read;
  EXPECT_EQ(NwLoginGetUserInfoFromSys(&read), 0);
}

// The link points at a stored record moved aside, so its contents are sound and only the link can
// be refused.
TEST_F(NwLogin, RefusesSymbolicLinkAtThePath) {
  NwLoginUserInfo record = MakeRecord("alice", "pw");
  ASSERT_EQ(NwLoginStoreUserInfoToSys(&record), 1);
  const std::string target = root_ / "elsewhere.dat";
  fs::rename(file_, target);
  fs::create_symlink(target, file_);
  const std::string before = ReadFile(target);

  NwLoginUserInfo read;
  EXPECT_EQ(NwLoginGetUserInfoFromSys(&read), 0);
  EXPECT_TRUE(AllZero(read));

  NwLoginUserInfo other = MakeRecord("bob", "other");
  // Storing through the link fails, and neither the link nor its target changes.
  EXPECT_EQ(NwLoginStoreUserInfoToSys(&other), 0);
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(ReadFile(target), before);
}

TEST_F(NwLogin, CipherNotReadyLeavesFileAndRecordAlone) {
  NwLoginUserInfo record = MakeRecord("alice", "pw");
  ASSERT_EQ(NwLoginStoreUserInfoToSys(&record), 1);
  const std::string before = ReadFile(file_);
  struct stat old;
  // The inode is kept to show the file is not replaced by another with the same bytes, which
  // comparing contents alone would miss.
  ASSERT_EQ(stat(file_.c_str(), &old), 0);

  // The cipher cannot be set up: its key directory may be written to by others.
  ASSERT_EQ(chmod(configDir_.c_str(), 0777), 0);
  NwLoginUserInfo read;
  EXPECT_EQ(NwLoginGetUserInfoFromSys(&read), 0);
  EXPECT_TRUE(AllZero(read));
  const NwLoginUserInfo original = MakeRecord("bob", "new");
  NwLoginUserInfo store = original;
  EXPECT_EQ(NwLoginStoreUserInfoToSys(&store), 0);
  EXPECT_EQ(Bytes(store), Bytes(original));  // not enciphered
  EXPECT_EQ(ReadFile(file_), before);
  struct stat now;
  ASSERT_EQ(stat(file_.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, old.st_ino);  // not replaced either

  ASSERT_EQ(chmod(configDir_.c_str(), 0755), 0);
  // With the mode restored the old record reads back, so the failure left it usable.
  ASSERT_EQ(NwLoginGetUserInfoFromSys(&read), 1);
  EXPECT_STREQ(read.userName, "alice");
}

TEST_F(NwLogin, RefusesTamperedFile) {
  UseFixedKey();
  NwLoginUserInfo record = MakeRecord("alice", "s3cret");
  ASSERT_EQ(NwLoginStoreUserInfoToSys(&record), 1);
  const std::string good = ReadFile(file_);
  // A changed byte anywhere (user name, length, password, padding) garbles the whole
  // decoded record.
  for (const size_t at : {size_t{0}, size_t{15}, size_t{16}, size_t{1025}, size_t{2049}}) {
    std::string bad = good;
    // The lowest bit flips, the smallest change possible at each offset.
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    WriteFile(file_, bad, 0600);
    NwLoginUserInfo read;
    EXPECT_EQ(NwLoginGetUserInfoFromSys(&read), 0) << at;
    EXPECT_TRUE(AllZero(read)) << at;
  }
  // Another key (a lost key file) is refused the same way.
  WriteFile(file_, good, 0600);
  // Without the key file the next set-up makes a new key, under which the stored record no longer
  // decodes.
  fs::remove(keyFile_);
  NwLoginUserInfo read;
  EXPECT_EQ(NwLoginGetUserInfoFromSys(&read), 0);
}

TEST_F(NwLogin, RefusesToStoreUnsoundRecord) {
  NwLoginUserInfo record = MakeRecord("alice", "pw");
  // Length 3 against the two characters of "pw" makes the record unsound: the store refuses before
  // enciphering, so the caller's bytes stay as given and no file is made.
  NwLoginSetPasswordLength(&record, 3);
  const NwLoginUserInfo original = record;
  EXPECT_EQ(NwLoginStoreUserInfoToSys(&record), 0);
  EXPECT_EQ(Bytes(record), Bytes(original));
  EXPECT_FALSE(fs::exists(file_));
}

// Installed through kz2FileSys.write, it fails every call with ENOSPC.
ssize_t NoSpaceWrite(int, const void*, size_t) {
  errno = ENOSPC;
  return -1;
}
// Writes half of the first buffer, then fails.
int halfWrites = 0;
// halfWrites is shared between calls, so the loop resets it before each use: the first call writes
// half its length, 1025 of 2050 bytes for example, and each later call fails with EIO.
ssize_t HalfWrite(int fd, const void* buffer, size_t length) {
  if (halfWrites++ > 0) {
    errno = EIO;
    return -1;
  }
  return write(fd, buffer, length / 2);
}

TEST_F(NwLogin, FailedWriteKeepsTheOldFile) {
  NwLoginUserInfo record = MakeRecord("alice", "old");
  ASSERT_EQ(NwLoginStoreUserInfoToSys(&record), 1);
  const std::string before = ReadFile(file_);
  // Each fault is in place for the whole store; the old file must survive, and no other name may
  // be left in the directory.
  for (auto* const fault : {NoSpaceWrite, HalfWrite}) {
    halfWrites = 0;
    kz2FileSys.write = fault;
    NwLoginUserInfo other = MakeRecord("bob", "new");
    EXPECT_EQ(NwLoginStoreUserInfoToSys(&other), 0);
    // Restored before the checks, so later stores in this test use the real write.
    kz2FileSys = kz2FileSysDefault;
    EXPECT_EQ(ReadFile(file_), before);
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"VEXA$CFG.DAT"});
  }
  NwLoginUserInfo read;
  ASSERT_EQ(NwLoginGetUserInfoFromSys(&read), 1);
  EXPECT_STREQ(read.password, "old");
}

TEST_F(NwLogin, RefusesUntrustedPlaces) {
  NwLoginUserInfo record = MakeRecord("alice", "pw");
  ASSERT_EQ(NwLoginStoreUserInfoToSys(&record), 1);
  // A credentials file that others may write is not read; storing replaces it with a
  // file of mode 0600 (the directory is trusted), so only the reading is refused there.
  const struct {
    const char* what;
    std::string path;
    mode_t bad;
    mode_t good;
    bool storeRefused;
  } cases[] = {
      {"credentials directory writable by others", dir_, 0777, 0700, true},
      {"credentials directory writable by group", dir_, 0770, 0700, true},
      {"credentials file writable by others", file_, 0666, 0600, false},
      {"key directory writable by others", configDir_, 0777, 0755, true},
      {"key file readable by others", keyFile_, 0644, 0600, true},
  };
  // Each case loosens one mode, checks, then restores the good mode and reads alice back, so no
  // case affects the next.
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(c.path.c_str(), c.bad), 0);
    // Read after the chmod, so the refused store is judged against the file as it stands in this
    // case.
    const std::string before = ReadFile(file_);
    NwLoginUserInfo read;
    EXPECT_EQ(NwLoginGetUserInfoFromSys(&read), 0) << c.what;
    // Not tried for the writable credentials file: there the store succeeds, and bob would replace
    // the alice that the end of the loop expects.
    if (c.storeRefused) {
      NwLoginUserInfo other = MakeRecord("bob", "new");
      EXPECT_EQ(NwLoginStoreUserInfoToSys(&other), 0) << c.what;
      EXPECT_EQ(ReadFile(file_), before) << c.what;
    }
    ASSERT_EQ(chmod(c.path.c_str(), c.good), 0);
    ASSERT_EQ(NwLoginGetUserInfoFromSys(&read), 1) << c.what;
    EXPECT_STREQ(read.userName, "alice") << c.what;
  }
}

// With the whole etc tree gone there is no key directory, so the store is refused and no file is
// written.
TEST_F(NwLogin, MissingConfigurationDirectoryMeansNoCipher) {
  fs::remove_all(root_ / "etc");
  NwLoginUserInfo record = MakeRecord("alice", "pw");
  EXPECT_EQ(NwLoginStoreUserInfoToSys(&record), 0);
  EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
