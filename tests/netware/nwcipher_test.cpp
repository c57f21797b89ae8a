// Tests of the credentials cipher stand-in (libnwcipher): the key file made on first use
// and reused, the length-preserving round trip, that a change anywhere spreads over the
// whole decoded buffer, and the refusals. Each test has its own installation root.
#include "nwcipher/nwcipher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "cmn/cmndirs.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;
using vexa_test::EnvGuard;
using vexa_test::ReadFile;
using vexa_test::TempDir;
using vexa_test::WriteFile;

// Byte i is i*31+5 cut to a char, a known non-constant plaintext of any length: index 1 is 36,
// index 9 is 284, which wraps to 28.
std::string Pattern(size_t length) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>(i * 31 + 5);
  return s;
}

// Counts the positions where the strings differ, walking a's length; b is indexed up to a.size(),
// so callers pass strings of equal length.
size_t Differing(const std::string& a, const std::string& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

// Each test points KZ2_INSTALLROOT at its own temporary root, so the key file is made under that
// root.
class NwCipher : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means the temporary directory could not be made; the test stops before the
    // environment points at it.
    ASSERT_FALSE(root_.path().empty());
    env_.emplace("KZ2_INSTALLROOT", root_.path().c_str());
    // Called only after KZ2_INSTALLROOT is set, and again in TearDown after it is restored, so
    // each reset sees the environment of the phase it belongs to.
    CmnResetDirs();
    fs::create_directories(configDir_);
    // The mode is set explicitly because create_directories follows the umask; the refusal tests
    // expect 0755 here and loosen it to 0777 or 0775 themselves.
    ASSERT_EQ(chmod(configDir_.c_str(), 0755), 0);
  }
  void TearDown() override {
    DesExit();
    env_.reset();
    CmnResetDirs();
  }

  TempDir root_;
  std::optional<EnvGuard> env_;
  // Members are initialised in declaration order, so root_ exists before configDir_ and keyFile_
  // are built from it; these fields must keep this order.
  const std::string configDir_ = root_ / "etc/opt/vexa/client";
  // DES_KEY_FILE is joined by literal concatenation, so it has to be a string literal.
  const std::string keyFile_ = configDir_ + "/" DES_KEY_FILE;
};

TEST_F(NwCipher, RoundTripKeepsLengthAndReusesTheKey) {
  ASSERT_EQ(DesInit(), DES_READY);
  EXPECT_EQ(DesInit(), DES_READY);
  const std::string key = ReadFile(keyFile_);
  EXPECT_EQ(key.size(), 96u);
  // Lengths from the smallest accepted up to 4096, among them 2050, the size of the credentials
  // record.
  for (const size_t length : {size_t{DES_MIN_LENGTH}, size_t{2050}, size_t{4096}}) {
    const std::string plain = Pattern(length);
    std::string data = plain;
    ASSERT_EQ(DesEncode(data.data(), static_cast<uint32_t>(data.size())), 1);
    EXPECT_EQ(data.size(), length);
    // More than nine tenths must change: for 2050 bytes, 2050*9/10 = 1845, so at least 1846 bytes
    // must differ.
    EXPECT_GT(Differing(data, plain), length * 9 / 10);
    // A new set-up reads the same key, so it decodes what the old one encoded.
    DesExit();
    ASSERT_EQ(DesInit(), DES_READY);
    ASSERT_EQ(DesDecode(data.data(), static_cast<uint32_t>(data.size())), 1);
    EXPECT_EQ(data, plain);
  }
  EXPECT_EQ(ReadFile(keyFile_), key);
}

// An all-zero plaintext makes the check direct: after one flipped bit, more than 1845 of the 2050
// decoded bytes must be non-zero.
TEST_F(NwCipher, ChangedByteGarblesTheWholeBuffer) {
  ASSERT_EQ(DesInit(), DES_READY);
  const std::string plain(2050, '\0');
  std::string coded = plain;
  ASSERT_EQ(DesEncode(coded.data(), 2050), 1);
  // Both ends of the buffer, 15 and 16 on either side of a 16-byte boundary, and 1025, where the
  // credentials record keeps its length field.
  for (const size_t at : {size_t{0}, size_t{15}, size_t{16}, size_t{1025}, size_t{2049}}) {
    std::string bad = coded;
    // The flip changes only the top bit, and DesDecode still reports 1: the change shows only in
    // the decoded contents.
    bad[at] = static_cast<char>(bad[at] ^ 0x80);
    ASSERT_EQ(DesDecode(bad.data(), 2050), 1);
    EXPECT_GT(Differing(bad, plain), 2050u * 9 / 10) << at;
  }
}

TEST_F(NwCipher, RefusesWhenNotReadyOrTooShort) {
  // Every refusal below must leave this buffer as it was, checked once against before.
  std::string data = Pattern(64);
  const std::string before = data;
  EXPECT_EQ(DesEncode(data.data(), 64), 0);  // not set up
  // A configuration directory that others may write to cannot keep a key.
  ASSERT_EQ(chmod(configDir_.c_str(), 0777), 0);
  // DesInit returns 0 rather than DES_READY, and the key file is not created.
  EXPECT_EQ(DesInit(), 0);
  EXPECT_EQ(DesEncode(data.data(), 64), 0);
  EXPECT_FALSE(fs::exists(keyFile_));
  ASSERT_EQ(chmod(configDir_.c_str(), 0755), 0);
  // With 0755 back the set-up succeeds, so the refusal came from the directory mode alone.
  ASSERT_EQ(DesInit(), DES_READY);
  EXPECT_EQ(DesEncode(data.data(), DES_MIN_LENGTH - 1), 0);
  EXPECT_EQ(DesDecode(nullptr, 64), 0);
  EXPECT_EQ(data, before);
  // A second DesExit with nothing set up is accepted; decoding afterwards is refused as not ready.
  DesExit();
  DesExit();
  EXPECT_EQ(DesDecode(data.data(), 64), 0);
}

// Each case makes one kind of key file, expects DesInit to refuse it, then removes it so the next
// case starts from nothing.
TEST_F(NwCipher, RefusesUntrustedKeyFile) {
  const std::string other = root_ / "other.key";
  const struct {
    const char* what;
    void (*make)(const std::string& keyFile, const std::string& other);
  } cases[] = {
      {"symbolic link",
       [](const std::string& k, const std::string& o) {
         // The target has the length and mode the other cases need, 96 bytes and 0600, so only the
         // link can be what is refused.
         WriteFile(o, std::string(96, 'k'), 0600);
         fs::create_symlink(o, k);
       }},
      {"readable by others",
       [](const std::string& k, const std::string&) { WriteFile(k, std::string(96, 'k'), 0644); }},
      {"short",
       [](const std::string& k, const std::string&) { WriteFile(k, std::string(95, 'k'), 0600); }},
      {"directory", [](const std::string& k, const std::string&) { fs::create_directory(k); }},
  };
  for (const auto& c : cases) {
    c.make(keyFile_, other);
    EXPECT_EQ(DesInit(), 0) << c.what;
    // remove_all also clears the directory case, and removing an absent other is not an error.
    fs::remove_all(keyFile_);
    fs::remove_all(other);
  }
  // 0775 differs from the fixture's 0755 only by group write, which alone must make DesInit refuse
  // and create no key.
  ASSERT_EQ(chmod(configDir_.c_str(), 0775), 0);
  EXPECT_EQ(DesInit(), 0) << "directory writable by group";
  EXPECT_FALSE(fs::exists(keyFile_));
}

}  // namespace
