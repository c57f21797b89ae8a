// Encoding library libkodex: the set-up rules of DeInit, length-preserving and reversible
// encoding with the default and a configured key, records decoded one by one, and a fixed
// vector that pins the format a restore of an old backup depends on.
#include "kodex/kodex.h"

#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>

#include "testutil.h"

namespace {

using vexa_test::EnvGuard;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::string Encoded(std::string data) {
  EXPECT_EQ(DeEncode(data.data(), static_cast<uint32_t>(data.size())), 1);
  return data;
}

std::string Decoded(std::string data) {
  EXPECT_EQ(DeDecode(data.data(), static_cast<uint32_t>(data.size())), 1);
  return data;
}

std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Sets the library up under the given key setting (null: unset) for one test.
class KodexSession {
 public:
  explicit KodexSession(const char* key) : env_(DE_KEY_VARIABLE, key) {
    char name[DE_NAME_SIZE] = "Unknown";
    result_ = DeInit(name);
  }
  ~KodexSession() { DeExit(); }
  int result() const { return result_; }

 private:
  EnvGuard env_;
  int result_;
};

TEST(KodexTest, SecondInitReturnsMinusTwoUntilExit) {
  char name[DE_NAME_SIZE] = "Unknown";
  ASSERT_EQ(DeInit(name), 1);
  EXPECT_STRNE(name, "Unknown");
  EXPECT_LT(strlen(name), static_cast<size_t>(DE_NAME_SIZE));
  EXPECT_EQ(DeInit(name), -2);
  EXPECT_EQ(DeInit(name), -2);
  DeExit();
  DeExit();
  EXPECT_EQ(DeInit(nullptr), 1);
  DeExit();
}

TEST(KodexTest, EncodingZeroBytesSucceeds) {
  const KodexSession session(nullptr);
  char byte = 'a';
  EXPECT_EQ(DeEncode(&byte, 0), 1);
  EXPECT_EQ(DeEncode(nullptr, 0), 1);
  EXPECT_EQ(DeDecode(nullptr, 0), 1);
  EXPECT_EQ(byte, 'a');
  EXPECT_EQ(DeEncode(nullptr, 1), 0);
}

TEST(KodexTest, RefusesToWorkBeforeInit) {
  std::string data = "plain";
  EXPECT_EQ(DeEncode(data.data(), 5), 0);
  EXPECT_EQ(DeDecode(data.data(), 5), 0);
  EXPECT_EQ(data, "plain");
}

TEST(KodexTest, KeepsTheLengthAndReversesWithDefaultAndConfiguredKey) {
  const size_t kLengths[] = {1, 7, 8, 9, 1024, 1025, 1048576 - 88};
  for (const char* key : {static_cast<const char*>(nullptr), "site key 42"}) {
    const KodexSession session(key);
    ASSERT_EQ(session.result(), DE_TYPE_KODEX);
    for (const size_t length : kLengths) {
      SCOPED_TRACE(::testing::Message() << (key ? key : "default key") << ", length " << length);
      const std::string plain = RandomBytes(length, static_cast<unsigned>(length));
      const std::string coded = Encoded(plain);
      ASSERT_EQ(coded.size(), plain.size());
      if (length >= 8) {
        EXPECT_NE(coded, plain);
      }
      EXPECT_EQ(Decoded(coded), plain);
    }
    const std::string zeros(64, '\0');
    EXPECT_NE(Encoded(zeros), zeros) << "a run of one byte value is hidden too";
  }
}

TEST(KodexTest, EachRecordStartsAfresh) {
  const KodexSession session(nullptr);
  const std::string first = RandomBytes(5000, 1);
  const std::string second = RandomBytes(3000, 2);
  const std::string codedFirst = Encoded(first);
  const std::string codedSecond = Encoded(second);
  EXPECT_EQ(Encoded(first), codedFirst);
  // Decoded out of order, as a restore that skips records would.
  EXPECT_EQ(Decoded(codedSecond), second);
  EXPECT_EQ(Decoded(codedFirst), first);
}

TEST(KodexTest, KeySettingSelectsTheEncoding) {
  const std::string plain = RandomBytes(256, 9);
  std::string withDefault, withExplicitDefault, withEmpty, withOther;
  {
    const KodexSession session(nullptr);
    withDefault = Encoded(plain);
  }
  {
    const KodexSession session(DE_DEFAULT_KEY);
    withExplicitDefault = Encoded(plain);
  }
  {
    const KodexSession session("");
    withEmpty = Encoded(plain);
  }
  {
    const KodexSession session("another key");
    withOther = Encoded(plain);
    EXPECT_NE(Decoded(withDefault), plain) << "a different key does not decode";
  }
  EXPECT_EQ(withExplicitDefault, withDefault);
  EXPECT_EQ(withEmpty, withDefault);
  EXPECT_NE(withOther, withDefault);
}

TEST(KodexTest, KeyIsReadOnlyWhenSetUp) {
  const std::string plain = RandomBytes(100, 4);
  const KodexSession session("first key");
  const std::string coded = Encoded(plain);
  const EnvGuard env(DE_KEY_VARIABLE, "second key");
  EXPECT_EQ(DeInit(nullptr), DE_TYPE_KODEX_CHECK);
  EXPECT_EQ(Decoded(coded), plain);
}

// Backups written today must decode with every later build: the keystream is fixed. The
// expected bytes come from a separate model of FNV-1a and SplitMix64, not from this code.
TEST(KodexTest, EncodingOfAKnownInputIsStable) {
  const KodexSession session("abc");
  EXPECT_EQ(Hex(Encoded(std::string(20, '\0'))), "309c3fec042ce3292d9f7111b0c977491833226b");
}

}  // namespace
