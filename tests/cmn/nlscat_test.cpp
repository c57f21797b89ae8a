// Message catalogue: file format and validation, the language fall-back chain, look-ups
// through the language and default catalogues, bounded formatting and keyword literals.
#include "cmn/cat/nlscat.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <locale.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cmn/cmndirs.h"
#include "testutil.h"

namespace {

using vexa_test::EnvGuard;
using vexa_test::ReadFile;
using vexa_test::TempDir;
using vexa_test::WriteFile;

// One catalogue entry: set, number within the set, and text.
struct Msg {
  uint32_t set;
  uint32_t number;
  std::string text;
};

// Appends v as four bytes, low byte first.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A catalogue file laid out by hand: header, entries in the given order, strings.
std::string CatBytes(const std::vector<Msg>& messages, uint32_t magic = NLS_CAT_MAGIC) {
  // Unlike the sorted Install overload, this keeps the given order and takes any magic, so tests
  // can build files the reader must turn away. The header is 12 bytes and each entry 12 bytes;
  // string offsets count from the start of the string area.
  std::string head;
  std::string strings;
  Put32(head, magic);
  Put32(head, static_cast<uint32_t>(messages.size()));
  Put32(head, 0);
  for (const Msg& m : messages) {
    Put32(head, m.set);
    Put32(head, m.number);
    Put32(head, static_cast<uint32_t>(strings.size()));
    strings += m.text;
    strings.push_back('\0');
  }
  return head + strings;
}

// The mkcat tool from the build tree, run through std::system.
const std::string kMkcat = std::string(VEXA_BINARY_DIR) + "/src/lib/cmn/cat/mkcat";

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CmnInitDirs();
    NlsCloseCatalog();
    savedNls_ = cmnZorNls;
    UseNlsDir(dir_ / "nls");
  }
  void TearDown() override {
    NlsCloseCatalog();
    snprintf(cmnZorNls, CMN_DIR_MAX, "%s", savedNls_.c_str());
    // Resets nlsCatForceRead, which DamagedFilesCountAsMissing and CatalogueReader set to pick
    // between a mapped and a read file.
    nlsCatForceRead = 0;
    setlocale(LC_ALL, "C");
  }
  void UseNlsDir(const std::string& dir) { snprintf(cmnZorNls, CMN_DIR_MAX, "%s", dir.c_str()); }
  // Writes under whatever cmnZorNls currently names, so it follows UseNlsDir.
  void Install(const std::string& lang, const std::string& bytes) {
    WriteFile(std::string(cmnZorNls) + "/" + lang + "/vexa.cat", bytes);
  }
  // Sorts by set, then number, as the reader requires, before building the file.
  void Install(const std::string& lang, std::vector<Msg> messages) {
    std::sort(messages.begin(), messages.end(), [](const Msg& a, const Msg& b) {
      return a.set != b.set ? a.set < b.set : a.number < b.number;
    });
    Install(lang, CatBytes(messages));
  }
  std::string Path(const std::string& leaf) { return dir_ / leaf; }

  TempDir dir_;
  EnvGuard lcAll_{"LC_ALL", nullptr};
  EnvGuard lcMessages_{"LC_MESSAGES", nullptr};
  EnvGuard lang_{"LANG", "C"};
  std::string savedNls_;
};

// With LANG de_DE.ISO8859-15, each round installs the chain from chain[first] on in a fresh
// directory. The longest installed name wins: with first = 2, only de.ISO8859-1, de and C exist,
// so cmnLang is "de.ISO8859-1". The default catalogue is open only when the chosen language is not
// "C".
TEST_F(CatalogueTest, FallBackChainTriesShorterLanguageNamesInOrder) {
  const std::vector<std::string> chain = {"de_DE.ISO8859-15", "de_DE.ISO8859-1", "de.ISO8859-1",
                                          "de", "C"};
  EnvGuard lang("LANG", "de_DE.ISO8859-15");
  for (size_t first = 0; first < chain.size(); ++first) {
    SCOPED_TRACE(chain[first]);
    UseNlsDir(dir_ / ("nls" + std::to_string(first)));
    for (size_t k = first; k < chain.size(); ++k) Install(chain[k], {{12, 1, chain[k]}});
    ASSERT_EQ(NlsOpenCatalog(), 0);
    EXPECT_STREQ(cmnLang, chain[first].c_str());
    EXPECT_STREQ(NlsGetFormat(12, 1), chain[first].c_str());
    EXPECT_EQ(defaultCatd >= 0, chain[first] != "C");
  }
  // With no catalogue at all, opening fails, catd stays -1, and a look-up gives the "Catalog not
  // loaded" text with found set to 0.
  UseNlsDir(dir_ / "empty");
  EXPECT_EQ(NlsOpenCatalog(), -1);
  EXPECT_EQ(catd, -1);
  int found = 1;
  EXPECT_STREQ(NlsGetCatalogStringEx(12, 5, &found), "Catalog not loaded, message #5 in set 12");
  EXPECT_EQ(found, 0);
}

// The language comes from LC_MESSAGES and the code set from LANG. There is no fr_FR.UTF-8, so
// "fr.UTF-8" is chosen.
TEST_F(CatalogueTest, MessageLocaleTakesTheCodeSetOfLang) {
  EnvGuard messages("LC_MESSAGES", "fr_FR");
  EnvGuard lang("LANG", "de_DE.UTF-8");
  Install("fr.UTF-8", {{12, 1, "fr"}});
  Install("C", {{12, 1, "C"}});
  ASSERT_EQ(NlsOpenCatalog(), 0);
  EXPECT_STREQ(cmnLang, "fr.UTF-8");
}

// Names with a slash or a leading dot fall back to "C", even where a file exists at the path the
// name would build.
TEST_F(CatalogueTest, LanguageNameWithSlashOrLeadingDotCountsAsMissing) {
  Install("C", {{12, 1, "default"}});
  WriteFile(Path("evil/vexa.cat"), CatBytes({{12, 1, "escaped"}}));
  Install(".hidden", {{12, 1, "hidden"}});
  Install("a/b", {{12, 1, "nested"}});
  for (const char* name : {"../evil", ".hidden", "a/b", "../evil_DE.UTF-8"}) {
    SCOPED_TRACE(name);
    EnvGuard lang("LANG", name);
    ASSERT_EQ(NlsOpenCatalog(), 0);
    EXPECT_STREQ(cmnLang, "C");
    EXPECT_STREQ(NlsGetFormat(12, 1), "default");
  }
}

// A message missing from the "de" catalogue comes from the "C" one, with found set to 1. One
// missing from both gives the bad-access text and found set to 0.
TEST_F(CatalogueTest, DefaultCatalogueAnswersWhatTheLanguageLacks) {
  EnvGuard lang("LANG", "de");
  Install("de", {{12, 1, "eins"}});
  Install("C", {{12, 1, "one"}, {12, 2, "two"}});
  ASSERT_EQ(NlsOpenCatalog(), 0);
  int found = 0;
  EXPECT_STREQ(NlsGetCatalogStringEx(12, 1, &found), "eins");
  EXPECT_EQ(found, 1);
  EXPECT_STREQ(NlsGetCatalogStringEx(12, 2, &found), "two");
  EXPECT_EQ(found, 1);
  EXPECT_STREQ(NlsGetCatalogStringEx(12, 3, &found), "Bad catalog access for message #3 in set 12");
  EXPECT_EQ(found, 0);
}

// A file the reader cannot trust is no catalogue: the next language is tried.
TEST_F(CatalogueTest, DamagedFilesCountAsMissing) {
  const std::string good = CatBytes({{12, 1, "a"}, {12, 2, "b"}});
  std::string offsetPastEnd = good;
  // The second entry starts at 12 + 12 and its offset word at + 8, so index 32. The value 100
  // points past the 4-byte string area of "a\0b\0".
  offsetPastEnd[12 + 12 + 8] = 100;  // second entry's string offset
  std::string countTooLarge = good;
  // Sets the low byte of the entry count to 50, more entries than the file holds.
  countTooLarge[4] = 50;
  std::string offsetAtEnd = good;  // a string that would start at the end of the file
  // The string area is size - 12 - 24 = 4 bytes long, so an offset of 4 points at the end of the
  // file.
  offsetAtEnd[12 + 12 + 8] = static_cast<char>(good.size() - 12 - 24);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"bad magic", CatBytes({{12, 1, "a"}}, 0xEAEBFCFEu)},
      {"count beyond the file", countTooLarge},
      {"string offset past the end", offsetPastEnd},
      {"string offset at the end", offsetAtEnd},
      {"set 256", CatBytes({{12, 1, "a"}, {256, 1, "b"}})},
      {"entries out of order", CatBytes({{12, 2, "a"}, {12, 1, "b"}})},
      {"sets out of order", CatBytes({{13, 1, "a"}, {12, 5, "b"}})},
      {"duplicate entry", CatBytes({{12, 1, "a"}, {12, 1, "b"}})},
      {"empty file", ""},
      {"short header", good.substr(0, 8)},
  };
  EnvGuard lang("LANG", "de");
  Install("C", {{12, 1, "default"}});
  // Each damaged file is tried both mapped (0) and read (1). KZ2_catopen fails on it, and
  // NlsOpenCatalog falls back to "C".
  for (const int forceRead : {0, 1}) {
    nlsCatForceRead = forceRead;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (forceRead ? " (read)" : " (mapped)"));
      Install("de", c.bytes);
      EXPECT_EQ(KZ2_catopen((std::string(cmnZorNls) + "/de/vexa.cat").c_str()), -1);
      ASSERT_EQ(NlsOpenCatalog(), 0);
      EXPECT_STREQ(cmnLang, "C");
      EXPECT_STREQ(NlsGetFormat(12, 1), "default");
    }
  }
  std::filesystem::remove_all(std::string(cmnZorNls) + "/de");
  // A directory in the place of the file also fails, and a path that does not exist sets errno to
  // ENOENT.
  std::filesystem::create_directories(std::string(cmnZorNls) + "/de/vexa.cat");
  EXPECT_EQ(KZ2_catopen((std::string(cmnZorNls) + "/de/vexa.cat").c_str()), -1);
  EXPECT_EQ(KZ2_catopen((std::string(cmnZorNls) + "/none/vexa.cat").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The reader works the same on a mapped file and on a file it reads.
class CatalogueReader : public CatalogueTest, public ::testing::WithParamInterface<int> {
 protected:
  // GetParam picks the reading mode, 0 or 1, before KZ2_catopen reads the file.
  int Open(const std::string& bytes) {
    nlsCatForceRead = GetParam();
    const std::string path = Path("reader.cat");
    WriteFile(path, bytes);
    const int d = KZ2_catopen(path.c_str());
    EXPECT_GE(d, 0);
    return d;
  }
};

// Set 7 holds the even numbers 0 to 598 (300 entries), plus entries in sets 0 and 255. Odd
// numbers, set 256 and above, negative values and 0/0 all miss: they give the default text and
// errno NLS_CAT_NO_MESSAGE.
TEST_P(CatalogueReader, FindsEveryEntryOfASetAndNothingElse) {
  std::vector<Msg> messages = {{0, 1, "zero"}, {255, 9, "last set"}};
  for (uint32_t n = 0; n < 600; n += 2) messages.push_back({7, n, "seven " + std::to_string(n)});
  std::sort(messages.begin(), messages.end(), [](const Msg& a, const Msg& b) {
    return a.set != b.set ? a.set < b.set : a.number < b.number;
  });
  const int d = Open(CatBytes(messages));
  for (uint32_t n = 0; n < 600; ++n) {
    const char* const text = KZ2_catgets(d, 7, static_cast<int>(n), "none");
    EXPECT_STREQ(text, n % 2 ? "none" : ("seven " + std::to_string(n)).c_str()) << n;
  }
  EXPECT_STREQ(KZ2_catgets(d, 0, 1, "none"), "zero");
  EXPECT_STREQ(KZ2_catgets(d, 255, 9, "none"), "last set");
  const struct {
    int set;
    int number;
  } misses[] = {{256, 1}, {256 + 7, 2}, {-1, 1}, {8, 2}, {7, -2}, {0, 0}};
  for (const auto& m : misses) {
    errno = 0;
    EXPECT_STREQ(KZ2_catgets(d, m.set, m.number, "dflt"), "dflt") << m.set << "/" << m.number;
    EXPECT_EQ(errno, NLS_CAT_NO_MESSAGE);
  }
  // After close, the descriptor finds nothing, and a second close returns -1.
  EXPECT_EQ(KZ2_catclose(d), 0);
  errno = 0;
  EXPECT_STREQ(KZ2_catgets(d, 7, 0, "closed"), "closed");
  EXPECT_EQ(errno, NLS_CAT_NO_MESSAGE);
  EXPECT_EQ(KZ2_catclose(d), -1);
}

// "\n", "\t" and "\\" are unescaped; an unknown escape such as "\q" keeps only the letter. A raw
// newline ends the text, a trailing lone backslash is dropped, and the 5000-byte text is cut to
// 4094 bytes.
TEST_P(CatalogueReader, UnescapesAndEndsStringsAtTheirFirstNewline) {
  const std::string longText(5000, 'x');
  // The last string has no NUL: it ends with the file.
  std::string bytes = CatBytes({{1, 1, "a\\nb\\tc\\\\d\\qe"},
                                {1, 2, "first line\nsecond line"},
                                {1, 3, "ends in \\"},
                                {1, 4, longText},
                                {1, 5, "tail"}});
  // Drops the last NUL, so the "tail" string ends with the file.
  bytes.pop_back();
  const int d = Open(bytes);
  EXPECT_STREQ(KZ2_catgets(d, 1, 1, ""), "a\nb\tc\\dqe");
  EXPECT_STREQ(KZ2_catgets(d, 1, 2, ""), "first line");
  EXPECT_STREQ(KZ2_catgets(d, 1, 3, ""), "ends in ");
  EXPECT_EQ(strlen(KZ2_catgets(d, 1, 4, "")), 4094u);
  EXPECT_STREQ(KZ2_catgets(d, 1, 5, ""), "tail");
  KZ2_catclose(d);
}

INSTANTIATE_TEST_SUITE_P(MappedAndRead, CatalogueReader, ::testing::Values(0, 1));

// mkcat skips comments and blank lines and sorts the entries. "3 7" gives an empty text. Escapes
// are written raw and undone only by the reader. In "200  4  two blanks\r\n", one blank after the
// number is a separator and the CR is dropped, leaving " two blanks".
TEST_F(CatalogueTest, MkcatWritesTheDocumentedLayout) {
  const std::string table = Path("table.txt");
  WriteFile(table,
            "# a comment\n"
            "\n"
            "12 2 second text\n"
            "12 1 first\\nline\n"
            "3 7\n"
            "200  4  two blanks\r\n");
  const std::string out = Path("out.cat");
  ASSERT_EQ(std::system((kMkcat + " " + out + " " + table).c_str()), 0);
  const std::string expected = CatBytes(
      {{3, 7, ""}, {12, 1, "first\\nline"}, {12, 2, "second text"}, {200, 4, " two blanks"}});
  EXPECT_EQ(ReadFile(out), expected);
  const int d = KZ2_catopen(out.c_str());
  ASSERT_GE(d, 0);
  EXPECT_STREQ(KZ2_catgets(d, 12, 1, "none"), "first\nline");
  EXPECT_STREQ(KZ2_catgets(d, 3, 7, "none"), "");
  KZ2_catclose(d);
}

// Named messages: the name leaves the text, and the header declares each named message's
// id; a header that would not change is left alone, so that an edited text rebuilds no code.
// The header types each named id with its text's arguments and changes only when a name
// or an argument does; the program's own table holds every text as the reader gives it.
TEST_F(CatalogueTest, MkcatWritesTheTypedIdsAndTheProgramsTable) {
  // Each {Name} is cut from the text and becomes kMsgName in the header, typed by argument
  // position. In BdaRead, %1$s, %2$d, %3$lu and %4$s give STRING, INT, LONG and STRING, and "%%"
  // adds nothing. The unnamed 12/8 gets no id. The program's table holds the unescaped text with
  // octal escapes: \042 for '"', \012 for the newline and \134 for '\'.
  const std::string table = Path("named.txt");
  const std::string out = Path("named.cat");
  const std::string header = Path("msgids.h");
  const std::string source = Path("msgtable.cpp");
  const std::string mkcat = kMkcat + " -h " + header + " -t " + source + " " + out + " " + table;
  WriteFile(table,
            "81 33 {BdaWriteFailed} Cannot write.\n12 7 {LibNoError}\n12 8 plain \"q\"\\n\\\\x\n"
            "81 78 {BdaRead} Cannot read %2$d bytes of %1$s at %3$lu: %4$s %%\n"
            "81 9 {BdaOdd} %c %p %5.1f %ld\n");
  ASSERT_EQ(std::system(mkcat.c_str()), 0);
  EXPECT_EQ(ReadFile(out),
            CatBytes({{12, 7, ""},
                      {12, 8, "plain \"q\"\\n\\\\x"},
                      {81, 9, "%c %p %5.1f %ld"},
                      {81, 33, "Cannot write."},
                      {81, 78, "Cannot read %2$d bytes of %1$s at %3$lu: %4$s %%"}}));
  const std::string ids = ReadFile(header);
  for (const char* line :
       {"inline constexpr NlsMsg<> kMsgLibNoError = {12, 7};\n",
        "inline constexpr NlsMsg<NLS_ARG_INT, NLS_ARG_POINTER, NLS_ARG_DOUBLE, NLS_ARG_LONG> "
        "kMsgBdaOdd = {81, 9};\n",
        "inline constexpr NlsMsg<> kMsgBdaWriteFailed = {81, 33};\n",
        "inline constexpr NlsMsg<NLS_ARG_STRING, NLS_ARG_INT, NLS_ARG_LONG, NLS_ARG_STRING> "
        "kMsgBdaRead = {81, 78};\n"})
    EXPECT_NE(ids.find(line), std::string::npos) << line << "\nin:\n" << ids;
  EXPECT_EQ(ids.find("12, 8"), std::string::npos) << ids;
  const std::string texts = ReadFile(source);
  EXPECT_NE(texts.find("{12u, 8u, \"plain \\042q\\042\\012\\134x\"},\n"), std::string::npos)
      << texts;
  EXPECT_LT(texts.find("{12u, 7u, \"\"}"), texts.find("{81u, 9u, "));
  EXPECT_LT(texts.find("{81u, 9u, "), texts.find("{81u, 33u, "));

  // An edited text with the same arguments leaves the header alone; a new argument type
  // or name rewrites it.
  struct stat before;
  ASSERT_EQ(stat(header.c_str(), &before), 0);
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  // Sets the header's times to 1000000000 seconds. An unchanged mtime afterwards proves mkcat did
  // not rewrite the header.
  ASSERT_EQ(utimensat(AT_FDCWD, header.c_str(), old, 0), 0);
  // New wording and a new order, but each id keeps the same argument types: BdaOdd is still INT,
  // POINTER, DOUBLE, LONG.
  WriteFile(table,
            "81 33 {BdaWriteFailed} Cannot write the record.\n12 7 {LibNoError}\n"
            "81 78 {BdaRead} %1$s: %4$s (%2$d bytes at %3$lu)\n"
            "81 9 {BdaOdd} %4$ld %c %p %5.1f\n");
  ASSERT_EQ(std::system(mkcat.c_str()), 0);
  struct stat after;
  ASSERT_EQ(stat(header.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000000) << "the ids did not change";
  EXPECT_NE(ReadFile(source).find("Cannot write the record."), std::string::npos);
  // A new name, and new types for BdaRead, make mkcat rewrite the header.
  WriteFile(table, "81 33 {BdaRecordNotWritten} Cannot write the record.\n81 78 {BdaRead} %s %s\n");
  ASSERT_EQ(std::system(mkcat.c_str()), 0);
  EXPECT_NE(ReadFile(header).find("kMsgBdaRecordNotWritten = {81, 33}"), std::string::npos);
  EXPECT_NE(ReadFile(header).find("NlsMsg<NLS_ARG_STRING, NLS_ARG_STRING> kMsgBdaRead"),
            std::string::npos);
}

// For each bad table, mkcat exits non-zero and leaves no catalogue file. A text of 4095 characters
// already counts as too long.
TEST_F(CatalogueTest, MkcatRefusesBadTables) {
  const struct {
    const char* name;
    std::string table;
  } cases[] = {
      {"duplicate", "12 1 a\n12 1 b\n"},
      {"set 256", "256 1 a\n"},
      {"number too large", "12 4294967296 a\n"},
      {"no number", "12 a\n"},
      {"garbage", "hello\n"},
      {"lone backslash at the end", "12 1 a\\\n"},
      {"text too long", "12 1 " + std::string(4095, 'x') + "\n"},
      {"name given twice", "12 1 {Same} a\n12 2 {Same} b\n"},
      {"name not a capital", "12 1 {lower} a\n"},
      {"name not closed", "12 1 {Open a\n"},
      {"name with a stroke", "12 1 {Bad-Name} a\n"},
      {"argument named by no conversion", "81 1 %2$s only\n"},
      {"argument named with two types", "81 1 {Both} %1$s and %1$d\n"},
      {"argument after a gap", "81 1 %s %3$d\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = Path("bad.txt");
    const std::string out = Path("bad.cat");
    WriteFile(table, c.table);
    EXPECT_NE(std::system((kMkcat + " " + out + " " + table + " 2>/dev/null").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

class CatalogueMessages : public CatalogueTest {
 protected:
  // Installs "C", and "de" only if given; LANG is then set to "de" so the language catalogue is
  // opened with "C" as the default.
  void Open(const std::vector<Msg>& c, const std::vector<Msg>& de = {}) {
    Install("C", c);
    if (!de.empty()) {
      Install("de", de);
      setenv("LANG", "de", 1);
    }
    ASSERT_EQ(NlsOpenCatalog(), 0);
  }
};

// Each argument is read with its conversion's type. 2.25 under "%5.1f" prints "  2.2", "%-4s" pads
// "ab" to four, and a null string prints "(NULL)".
TEST_F(CatalogueMessages, GetMessageFormatsWithTheArgumentsTypes) {
  Open({{50, 1, "%2$s has %1$d files"},
        {50, 2, "%ld|%lu|%c|%5.1f|%x|%s|%%|%-4s|%p"},
        {50, 3, "%s"}});
  EXPECT_STREQ(NlsGetMessage(50, 1, 3, "disk"), "disk has 3 files");
  EXPECT_STREQ(NlsGetMessage(50, 2, LONG_MIN, ULONG_MAX, 'Z', 2.25, 0xbeefu, "s", "ab",
                             reinterpret_cast<void*>(0x1234)),
               "-9223372036854775808|18446744073709551615|Z|  2.2|beef|s|%|ab  |0x1234");
  EXPECT_STREQ(NlsGetMessage(50, 3, nullptr), "(NULL)");
  EXPECT_STREQ(NlsGetMessage(50, 9), "Bad catalog access for message #9 in set 50");
}

// The "de" catalogue is open, yet 50/1 prints the "C" text because the German one reads a string
// where the program passes an int.
TEST_F(CatalogueMessages, GetMessageNeverTrustsAMismatchedText) {
  Open({{50, 1, "%d items"},
        {50, 2, "%1$s and %1$d"},
        {50, 3, "%2$s only"},
        {50, 4, "x %n y %s"},
        {50, 5, "%*d %s"}},
       {{50, 1, "%s Dinge"}, {50, 3, "nur %2$s"}});
  // The German text would read a string where the program passes an int.
  EXPECT_STREQ(NlsGetMessage(50, 1, 7), "7 items");
  // Arguments that no single type describes: the text comes back unformatted.
  EXPECT_STREQ(NlsGetMessage(50, 2, "a"), "%1$s and %1$d");
  EXPECT_STREQ(NlsGetMessage(50, 3, "a", "b"), "%2$s only");
  // "%n" and "%*d" are no conversions: plain text, nothing written or read for them.
  EXPECT_STREQ(NlsGetMessage(50, 4, "A"), "x %n y A");
  EXPECT_STREQ(NlsGetMessage(50, 5, "A"), "%*d A");
}

// The result is cut to NLS_MESSAGE_SIZE - 1 bytes, even though the two arguments make 4000.
TEST_F(CatalogueMessages, GetMessageIsBounded) {
  Open({{50, 1, "%s%s"}, {50, 2, "%2000d%2000d"}});
  const std::string big(2000, 'a');
  EXPECT_EQ(strlen(NlsGetMessage(50, 1, big.c_str(), big.c_str())), NLS_MESSAGE_SIZE - 1u);
  // A width above 1024 is no conversion.
  EXPECT_STREQ(NlsGetMessage(50, 2, 1, 2), "%2000d%2000d");
}

// NlsGetLiteral reads set 11 and NlsGetLiteralEn reads set 149. NlsGetDefine searches from base
// until an empty literal and matches either set's text, so "ZWEI" and "two" both give index 1.
// Flag 1 makes the match exact in case. UTF-8 LC_CTYPE lets "ärger" match "Ärger".
TEST_F(CatalogueMessages, LiteralsAndKeywordDefines) {
  std::vector<Msg> table = {{11, 500, "Eins"},  {11, 501, "Zwei"}, {11, 502, ""},
                            {11, 700, "Ärger"}, {11, 701, ""},     {149, 500, "One"},
                            {149, 501, "Two"},  {149, 502, ""},    {149, 700, ""}};
  for (uint32_t k = 0; k < 100; ++k) table.push_back({149, 600 + k, "filler"});
  Open(table);
  EXPECT_STREQ(NlsGetLiteral(501), "Zwei");
  EXPECT_STREQ(NlsGetLiteralEn(501), "Two");
  setlocale(LC_CTYPE, "C.UTF-8");
  const struct {
    int base;
    const char* keyword;
    int flags;
    int result;
    int index;
  } cases[] = {
      {500, "two", 0, 0, 1},
      {500, "Two", 1, 0, 1},
      {500, "two", 1, -1, 0},
      {500, "ZWEI", 0, 0, 1},
      {500, "three", 0, -1, 0},
      {700, "ärger", 0, 0, 0},
      {700, "ärger", 1, -1, 0},
      // No empty literal within 100: the series is not ended, the search fails.
      {600, "other", 0, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keyword) + " " + std::to_string(c.base));
    int index = -7;
    EXPECT_EQ(NlsGetDefine(&index, c.base, c.keyword, c.flags), c.result);
    if (c.result == 0) {
      EXPECT_EQ(index, c.index);
    }
  }
}

// Only help/de exists, so de_DE.UTF-8 is shortened to "de"; the part is returned and dir gets
// "/de" appended. A language with a slash gives nullptr and leaves dir as it was.
TEST_F(CatalogueTest, FindPathForLocaleShortensTheLanguage) {
  std::filesystem::create_directories(Path("help/de"));
  char dir[CMN_DIR_MAX];
  snprintf(dir, sizeof dir, "%s", Path("help").c_str());
  snprintf(cmnLang, sizeof cmnLang, "de_DE.UTF-8");
  const char* const part = NlsFindPathForLocale(dir);
  ASSERT_NE(part, nullptr);
  EXPECT_STREQ(part, "de");
  EXPECT_EQ(std::string(dir), Path("help/de"));

  snprintf(dir, sizeof dir, "%s", Path("help").c_str());
  snprintf(cmnLang, sizeof cmnLang, "../help/de");
  EXPECT_EQ(NlsFindPathForLocale(dir), nullptr);
  EXPECT_EQ(std::string(dir), Path("help"));
  snprintf(cmnLang, sizeof cmnLang, "C");
}

// KZ2_INSTALLROOT roots the directories at the temporary one once CmnResetDirs has run. A found
// language directory returns cmnZorHelp; a failed search returns nullptr and sets cmnZorHelp back
// to the default.
TEST_F(CatalogueTest, HelpPathFollowsTheLanguageOrGoesBackToTheDefault) {
  const std::string help = dir_ / "opt/vexa/gui/help";
  {
    EnvGuard root("KZ2_INSTALLROOT", dir_.path().c_str());
    CmnResetDirs();
    std::filesystem::create_directories(help + "/de");
    snprintf(cmnLang, sizeof cmnLang, "de_DE.UTF-8");
    EXPECT_EQ(NlsDetermineHelpPath(), cmnZorHelp);
    EXPECT_EQ(std::string(cmnZorHelp), help + "/de");
    // Asked again, the language directory has no language directory of its own: the
    // directory goes back to the default, not to the language found before.
    EXPECT_EQ(NlsDetermineHelpPath(), nullptr);
    EXPECT_EQ(std::string(cmnZorHelp), help);
    EXPECT_EQ(NlsDetermineHelpPath(), cmnZorHelp);
    std::filesystem::remove_all(help);
    CmnResetDirs();
    EXPECT_EQ(NlsDetermineHelpPath(), nullptr);
    EXPECT_EQ(std::string(cmnZorHelp), help);
    snprintf(cmnLang, sizeof cmnLang, "C");
  }
  CmnResetDirs();  // the test program's own root again
}

// The catalogue look-ups and the packed messages both read their arguments through
// NlsReadArguments.
void ReadArguments(NlsArgValue* values, const char* format, ...) {
  // Scans the format first, then reads the variadic arguments into values by position, as that
  // scan types them.
  NlsFormatScan scan;
  NlsScanFormat(format, &scan);
  va_list args;
  va_start(args, format);
  NlsReadArguments(&scan, args, values);
  va_end(args);
}

// values[k] holds argument k + 1, so v[0] is LONG_MIN read as long by "%1$ld", although that
// conversion comes second in the text.
TEST(NlsReadArguments, ReadsEachArgumentInTheClassItsConversionsName) {
  int marker = 0;
  NlsArgValue v[NLS_MAX_ARGUMENTS] = {};
  ReadArguments(v, "%2$s %1$ld %3$.1f %4$p %5$x %6$c", LONG_MIN, "two", 2.5,
                static_cast<void*>(&marker), 0xbeefu, 'Z');
  EXPECT_EQ(v[0].l, LONG_MIN);
  EXPECT_STREQ(v[1].s, "two");
  EXPECT_EQ(v[2].d, 2.5);
  EXPECT_EQ(v[3].p, &marker);
  EXPECT_EQ(static_cast<unsigned>(v[4].i), 0xbeefu);
  EXPECT_EQ(v[5].i, 'Z');
}

TEST(NlsReadArguments, ReadsNothingFromTheFirstArgumentWithoutOneType) {
  // Argument 2 is named as an int and as a string: it and the ones after it stay unread.
  NlsArgValue v[NLS_MAX_ARGUMENTS] = {};
  // Sentinels that show arguments 2 and 3 are left unwritten.
  v[1].l = -11;
  v[2].l = -12;
  ReadArguments(v, "%1$d %2$d %2$s %3$d", 1, 2, 3);
  EXPECT_EQ(v[0].i, 1);
  EXPECT_EQ(v[1].l, -11);
  EXPECT_EQ(v[2].l, -12);
}

}  // namespace
