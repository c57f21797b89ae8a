// Run-control file: the line format, export into the environment, the variable look-up,
// and the trust rule (only a regular file of root or our user, not writable by others).
#include "cmn/rcfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmn/cmndirs.h"
#include "cmn/cmnsrc.h"
#include "cmn/safemem.h"
#include "testutil.h"

CMN_SOURCE_ID("tests/cmn/rcfile_test.cpp");

namespace {

using vexa_test::EnvGuard;
using vexa_test::TempDir;
using vexa_test::WriteFile;

// One parsed line. An empty value means the line had a name and no '='.
struct Entry {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << e.name << (e.value ? "=" + *e.value : " (no value)");
}

// ParseVexaRcFormat walks a mutable char buffer through a cursor, so the text is copied into one
// with a terminating NUL. Each call that returns 0 yields one entry.
std::vector<Entry> ParseAll(const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  std::vector<Entry> entries;
  char* cursor = buffer.data();
  char* name = nullptr;
  char* value = nullptr;
  while (ParseVexaRcFormat(&cursor, &name, &value) == 0) {
    entries.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  // At the end of the input the parser leaves the cursor null.
  EXPECT_EQ(cursor, nullptr);
  return entries;
}

TEST(VexarcFormat, ParsesNamesValuesBlanksAndComments) {
  struct Case {
    const char* text;
    std::vector<Entry> expected;
  };
  // Blanks around the name and at the end of the line, CR included, are dropped, but blanks after
  // '=' are kept (" value"). '#' starts a comment only as a line's first non-blank. The first '='
  // splits the line, so "x=y" is the value. A name may hold spaces or be empty.
  const Case cases[] = {
      {"  NAME = value\n", {{"NAME", " value"}}},
      {"NAME\n", {{"NAME", std::nullopt}}},
      {"NAME=\n", {{"NAME", ""}}},
      {"# comment\n   # indented comment\nA=1\n", {{"A", "1"}}},
      {"A=b#c\n", {{"A", "b#c"}}},
      {"A=1\r\nB=2 \t\r\n", {{"A", "1"}, {"B", "2"}}},
      {"\n\n  \t\nA=1\n\n", {{"A", "1"}}},
      {"A=1\nB=last line without newline", {{"A", "1"}, {"B", "last line without newline"}}},
      {"=orphan\n", {{"", "orphan"}}},
      {"A=x=y\n", {{"A", "x=y"}}},
      {"two words=v\n", {{"two words", "v"}}},
      {"", {}},
      {"   \n# only a comment", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseAll(c.text), c.expected);
  }
}

TEST(VexarcFormat, RefusesNullArguments) {
  char* name = nullptr;
  char* value = nullptr;
  char* cursor = nullptr;
  // A null cursor and a null pointer to the cursor both give -1.
  EXPECT_EQ(ParseVexaRcFormat(&cursor, &name, &value), -1);
  EXPECT_EQ(ParseVexaRcFormat(nullptr, &name, &value), -1);
}

// Gives each test its own installation root holding (or not) a ".vexarc".
class Vexarc : public ::testing::Test {
 protected:
  // Each test gets a temporary installation root, and the directory cache is reset so that
  // cmnZorBase is worked out again from it.
  void SetUp() override {
    root_.emplace("KZ2_INSTALLROOT", dir.path().c_str());
    CmnResetDirs();
    base = std::string(cmnZorBase);
    ASSERT_EQ(base, dir / "opt/vexa");
    rcPath = base + "/.vexarc";
  }
  void TearDown() override {
    // The environment is restored before the cache is reset, so the next reset starts from the
    // real root again.
    root_.reset();
    CmnResetDirs();
  }
  void WriteRc(const std::string& text, mode_t mode = 0644) { WriteFile(rcPath, text, mode); }
  // GetVexarcVar as a value; nullopt when not found.
  static std::optional<std::string> Lookup(const char* name) {
    // A non-null sentinel shows that GetVexarcVar sets the output to null when the name is not
    // found, not just leaves it as it was.
    char* value = reinterpret_cast<char*>(1);
    const int found = GetVexarcVar(name, &value);
    std::optional<std::string> result;
    if (found) {
      EXPECT_NE(value, nullptr);
      if (value) result = value;
      // A found value is heap memory the caller must free.
      SAFE_FREE(value);
    } else {
      EXPECT_EQ(value, nullptr);
    }
    return result;
  }

  TempDir dir;
  std::string base;
  std::string rcPath;

 private:
  std::optional<EnvGuard> root_;
};

TEST_F(Vexarc, ExportPutsNamesWithValuesIntoTheEnvironment) {
  const EnvGuard a("KZ2_RC_A", "inherited");
  const EnvGuard b("KZ2_RC_B", nullptr);
  const EnvGuard c("KZ2_RC_C", nullptr);
  const EnvGuard d("KZ2_RC_D", nullptr);
  // A overwrites the inherited value with " from file", and B is set to the empty string. C has no
  // '=' and D is commented out, so both stay unset.
  WriteRc("  KZ2_RC_A = from file\nKZ2_RC_B=\nKZ2_RC_C\n#KZ2_RC_D=commented\n");
  ExportVexaRcVariables();
  ASSERT_NE(getenv("KZ2_RC_A"), nullptr);
  EXPECT_STREQ(getenv("KZ2_RC_A"), " from file");
  ASSERT_NE(getenv("KZ2_RC_B"), nullptr);
  EXPECT_STREQ(getenv("KZ2_RC_B"), "");
  EXPECT_EQ(getenv("KZ2_RC_C"), nullptr);
  EXPECT_EQ(getenv("KZ2_RC_D"), nullptr);
}

TEST_F(Vexarc, MissingFileExportsNothingAndFindsNothing) {
  const EnvGuard a("KZ2_RC_A", "inherited");
  ExportVexaRcVariables();
  EXPECT_STREQ(getenv("KZ2_RC_A"), "inherited");
  EXPECT_EQ(ReadVexarcFile(), nullptr);
  EXPECT_EQ(Lookup("KZ2_RC_A"), std::nullopt);
}

TEST_F(Vexarc, LookupTakesTheFirstLineWithExactlyThatName) {
  // The first line whose name matches exactly wins, and a bare name with no '=' is passed over.
  // Names match in full and by case, so neither a prefix nor the lower-case form is found.
  WriteRc("KZ2_RC_AB=prefix\nKZ2_RC_A\nKZ2_RC_A= first \nKZ2_RC_A=second\n");
  EXPECT_EQ(Lookup("KZ2_RC_A"), " first");
  EXPECT_EQ(Lookup("KZ2_RC_AB"), "prefix");
  EXPECT_EQ(Lookup("KZ2_RC"), std::nullopt);
  EXPECT_EQ(Lookup("kz2_rc_a"), std::nullopt);
}

TEST_F(Vexarc, OnlyAFileNobodyElseCanChangeIsRead) {
  const std::string good = dir / "elsewhere/good";
  WriteFile(good, "KZ2_RC_A=1\n", 0644);
  struct Case {
    const char* what;
    bool read;
  };
  // Only a regular file that neither group nor others can write is read. A link is refused even
  // though its target would be accepted.
  const Case cases[] = {
      {"regular 0644", true},
      {"regular 0600", true},
      {"group-writable 0664", false},
      {"world-writable 0646", false},
      {"symbolic link to a good file", false},
      {"directory", false},
      {"fifo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These calls clear whatever the previous case left, and the one that does not fit its type
    // fails without harm.
    unlink(rcPath.c_str());
    rmdir(rcPath.c_str());
    const std::string what = c.what;
    if (what == "regular 0644") WriteRc("KZ2_RC_A=1\n", 0644);
    if (what == "regular 0600") WriteRc("KZ2_RC_A=1\n", 0600);
    if (what == "group-writable 0664") WriteRc("KZ2_RC_A=1\n", 0664);
    if (what == "world-writable 0646") WriteRc("KZ2_RC_A=1\n", 0646);
    if (what == "symbolic link to a good file") {
      ASSERT_EQ(symlink(good.c_str(), rcPath.c_str()), 0);
    }
    if (what == "directory") {
      ASSERT_EQ(mkdir(rcPath.c_str(), 0755), 0);
    }
    if (what == "fifo") {
      ASSERT_EQ(mkfifo(rcPath.c_str(), 0644), 0);
    }
    EXPECT_EQ(Lookup("KZ2_RC_A").has_value(), c.read);
  }
}

TEST_F(Vexarc, IgnoredFileIsNotExported) {
  const EnvGuard a("KZ2_RC_A", "inherited");
  // Mode 0666 is writable by others, so the file is ignored and the inherited value stays.
  WriteRc("KZ2_RC_A=from an untrusted file\n", 0666);
  ExportVexaRcVariables();
  EXPECT_STREQ(getenv("KZ2_RC_A"), "inherited");
}

TEST_F(Vexarc, FileOfAnotherUserIsIgnored) {
  // Only root can hand a file to another owner.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  WriteRc("KZ2_RC_A=1\n");
  // A file owned by another uid is ignored. Once it is given back to root it is read again.
  ASSERT_EQ(chown(rcPath.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Lookup("KZ2_RC_A"), std::nullopt);
  ASSERT_EQ(chown(rcPath.c_str(), 0, 0), 0);
  EXPECT_EQ(Lookup("KZ2_RC_A"), "1");
}

}  // namespace
