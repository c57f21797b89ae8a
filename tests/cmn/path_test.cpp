// Path-text helpers: joining with exactly one separator, cutting trailing separators and
// leaves, and recognising drive and network prefixes and roots.
#include "cmn/path.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

// The cases show that PathConcat keeps exactly one separator at the join. "/a/" + "/b" and "/a" +
// "b" both give "/a/b". Only one separator is dropped, so "/a/" + "//b" keeps "/a//b". An empty or
// null side yields the other side unchanged.
TEST(Path, ConcatJoinsWithExactlyOneSlash) {
  struct Case {
    const char* a;
    const char* b;
    const char* expected;
  };
  const Case cases[] = {
      {"/a/", "/b", "/a/b"}, {"", "b", "b"},        {"/a", "b", "/a/b"}, {"/a", "/b", "/a/b"},
      {"/a/", "b", "/a/b"},  {"/a", "", "/a"},      {"", "", ""},        {"/a/", "//b", "/a//b"},
      {"a", "b/c", "a/b/c"}, {"/", "/usr", "/usr"}, {nullptr, "b", "b"}, {"/a", nullptr, "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " + " + (c.b ? c.b : "(null)"));
    char out[64];
    // The buffer is filled with "garbage" first to show that PathConcat overwrites its output
    // rather than appending to it, even when the result is empty.
    strcpy(out, "garbage");
    EXPECT_EQ(PathConcat(out, c.a, c.b), out);
    EXPECT_STREQ(out, c.expected);
  }
}

TEST(Path, AppendReturnsTheEndOfTheResult) {
  char path[64] = "/var";
  // The returned pointer is the terminating NUL of the result, so a caller can keep writing there
  // without another strlen.
  char* end = PathAppendComponent(path, "log");
  EXPECT_STREQ(path, "/var/log");
  EXPECT_EQ(end, path + strlen(path));
  // An empty component changes nothing and adds no trailing separator.
  end = PathAppendComponent(path, "");
  EXPECT_EQ(end, path + strlen(path));
  EXPECT_STREQ(path, "/var/log");
}

TEST(Path, ConcatIntoItsFirstArgument) {
  char path[64] = "/opt/";
  // Output and first argument may be the same buffer, and the doubled separator is still reduced
  // to one.
  PathConcat(path, path, "/vexa");
  EXPECT_STREQ(path, "/opt/vexa");
}

TEST(Path, CutTrailSlashes) {
  struct Case {
    const char* path;
    int separator;
    const char* expected;
  };
  // Separator 0 cuts both slashes and backslashes ("/usr\\/\\" becomes "/usr"). A nonzero
  // separator cuts only that character, so "/usr\\" with '/' stays as it is. A lone "/" is cut to
  // the empty string.
  const Case cases[] = {
      {"/usr//", 0, "/usr"},
      {"/", 0, ""},
      {"/usr\\/\\", 0, "/usr"},
      {"/usr\\", '/', "/usr\\"},
      {"c:\\x\\\\", '\\', "c:\\x"},
      {"/usr", 0, "/usr"},
      {"", 0, ""},
      {"a/b/", '/', "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char buf[64];
    strcpy(buf, c.path);
    char* const end = PathCutTrailSlashes(buf, c.separator);
    EXPECT_STREQ(buf, c.expected);
    EXPECT_EQ(end, buf + strlen(buf));
  }
  EXPECT_EQ(PathCutTrailSlashes(nullptr, 0), nullptr);
}

TEST(Path, SlashConversions) {
  // Both conversions work in place and return the buffer, so the second call converts the result
  // of the first.
  char buf[] = "\\\\srv\\share/x";
  EXPECT_STREQ(PathToSlashes(buf), "//srv/share/x");
  EXPECT_STREQ(PathToBackslashes(buf), "\\\\srv\\share\\x");
  EXPECT_EQ(PathToSlashes(nullptr), nullptr);
}

TEST(Path, LeafHelpers) {
  EXPECT_STREQ(PathGetLeaf("/a/b/c"), "c");
  EXPECT_STREQ(PathGetLeaf("c"), "c");
  // A path that ends in a separator has an empty leaf, not its last named component.
  EXPECT_STREQ(PathGetLeaf("/a/"), "");
  EXPECT_EQ(PathGetLeaf(nullptr), nullptr);

  char path[] = "/a/b/c";
  // PathCutLeaf ends the string at the last separator and returns the leaf after it.
  EXPECT_STREQ(PathCutLeaf(path), "c");
  EXPECT_STREQ(path, "/a/b");
  char bare[] = "leaf";
  // With no separator the whole string is the leaf, and the buffer is returned unchanged.
  EXPECT_EQ(PathCutLeaf(bare), bare);
  EXPECT_STREQ(bare, "leaf");
}

TEST(Path, DrivesNetworkPathsAndRoots) {
  EXPECT_EQ(PathIsUNC("\\\\srv\\x"), 1);
  EXPECT_EQ(PathIsUNC("\\srv"), 0);
  EXPECT_EQ(PathIsUNC(nullptr), 0);

  struct Case {
    const char* path;
    const char* rest;  // what PathSkipDrive leaves
    int isRoot;
  };
  // PathSkipDrive drops a "C:" drive or a "\\\\srv/share" prefix, and a colon elsewhere ("/a:b")
  // is no drive. The path counts as root when nothing or a lone separator remains, so "", "C:" and
  // "\\\\srv" are all roots.
  const Case cases[] = {
      {"C:/", "/", 1},
      {"C:", "", 1},
      {"C:/dir", "/dir", 0},
      {"/usr", "/usr", 0},
      {"/", "/", 1},
      {"", "", 1},
      {"/a:b", "/a:b", 0},
      {"\\\\srv/share/dir", "/dir", 0},
      {"\\\\srv/share/", "/", 1},
      {"\\\\srv/share", "", 1},
      {"\\\\srv", "", 1},
      {"rel/path", "rel/path", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(PathSkipDrive(c.path), c.rest);
    EXPECT_EQ(KZ2_PathIsRoot(c.path), c.isRoot);
  }
  EXPECT_EQ(PathSkipDrive(nullptr), nullptr);
  // A null path gives -1, not 0, so bad input differs from a path that is not a root.
  EXPECT_EQ(KZ2_PathIsRoot(nullptr), -1);
}

}  // namespace
