// Packed language-neutral messages: packing with the sender's catalogue and formatting
// with the receiver's, typed fields, nesting, the argument escape and the bounds of the
// receiving side.
#include "cmn/nls.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cmn/cat/msgids.h"
#include "cmn/cat/nlscat.h"
#include "cmn/cmndirs.h"
#include "cmn/cmninit.h"
#include "cmn/ctxreg.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "testutil.h"

namespace {

using vexa_test::EnvGuard;
using vexa_test::TempDir;
using vexa_test::WriteFile;

// One catalogue entry as the test catalogues hold it: the set, the number within the set, and the
// message text.
struct Msg {
  uint32_t set;
  uint32_t number;
  std::string text;
};

// Appends v as four bytes, low byte first, so 0x01020304 becomes the bytes 04 03 02 01.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Builds a catalogue image: a header of three words (magic, entry count, zero), one 12-byte entry
// per message, then the NUL-ended texts. The messages are taken by copy and sorted by set, then
// number, because the reader turns away files whose entries are out of order.
std::string CatBytes(std::vector<Msg> messages) {
  std::sort(messages.begin(), messages.end(), [](const Msg& a, const Msg& b) {
    return a.set != b.set ? a.set < b.set : a.number < b.number;
  });
  std::string head;
  std::string strings;
  Put32(head, NLS_CAT_MAGIC);
  Put32(head, static_cast<uint32_t>(messages.size()));
  Put32(head, 0);
  for (const Msg& m : messages) {
    Put32(head, m.set);
    Put32(head, m.number);
    // The offset counts from the start of the string area, not the file: texts "ab" and "c" get
    // offsets 0 and 3.
    Put32(head, static_cast<uint32_t>(strings.size()));
    strings += m.text + '\0';
  }
  return head + strings;
}

// A message in the NUL-separated form: fields joined by NUL and blank, two NULs at the end.
std::string Message(const std::vector<std::string>& fields) {
  // Builds the NUL-separated form. {"15", "x"} becomes "15\0 x\0\0": each field after the first
  // starts with a blank, and the final '\0' adds the second NUL at the end.
  std::string text;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text += ' ';
    text += fields[i] + '\0';
  }
  return text + '\0';
}

// Copies a returned heap text and frees it with safe_free. A null result becomes "<null>", so a
// test can compare it as a string without crashing.
std::string Take(char* text) {
  std::string s = text ? text : "<null>";
  if (text) safe_free(text, "test", __LINE__);
  return s;
}

// Counts '\x03' bytes, which the tests treat as the number of fields in the flat packed form; the
// text packed in PackedFormIsOneFlatText has four.
size_t CountNest(const std::string& packed) {
  return static_cast<size_t>(std::count(packed.begin(), packed.end(), '\x03'));
}

// Each test plays sender and receiver in turn, each with its own catalogue.
class PackedMessages : public ::testing::Test {
 protected:
  // Closes any catalogue an earlier test left open and saves cmnZorNls so TearDown can restore it.
  // The program name set here is the one the bad-access line in
  // MissingSenderTextGivesTheProgramNameLine starts with.
  void SetUp() override {
    CmnInitDirs();
    NlsCloseCatalog();
    savedNls_ = cmnZorNls;
    snprintf(cmnZorNls, CMN_DIR_MAX, "%s", (dir_ / "nls").c_str());
    CmnSetProgname("nlstest");
  }
  // Resets the locale to "C" because FloatIsReprintedUnderTheReceiversLocale switches LC_NUMERIC.
  void TearDown() override {
    NlsCloseCatalog();
    snprintf(cmnZorNls, CMN_DIR_MAX, "%s", savedNls_.c_str());
    setlocale(LC_ALL, "C");
  }
  // Writes the catalogue into nls/C and opens it. A test calls this once to play the sender and
  // again to play the receiver. cmnZorNls is set again because UseInstalled and UseNone point it
  // elsewhere.
  void Use(const std::vector<Msg>& messages) {
    snprintf(cmnZorNls, CMN_DIR_MAX, "%s", (dir_ / "nls").c_str());
    WriteFile(dir_ / "nls/C/vexa.cat", CatBytes(messages));
    ASSERT_EQ(NlsOpenCatalog(), 0);
  }
  // The catalogue the build installs.
  void UseInstalled() {
    snprintf(cmnZorNls, CMN_DIR_MAX, "%s/opt/vexa/lib/nls", VEXA_STAGE_ROOT);
    ASSERT_EQ(NlsOpenCatalog(), 0);
  }
  // No catalogue at all: every look-up fails.
  void UseNone() {
    // Points at a directory that is never created and closes the catalogue, so no look-up can find
    // a text.
    snprintf(cmnZorNls, CMN_DIR_MAX, "%s", (dir_ / "none").c_str());
    NlsCloseCatalog();
  }
  // Passes a NUL-ended char buffer of its own, since NlsFormatPackedMessage takes a char pointer.
  // The caller's packed string stays as it is.
  static std::string Format(const std::string& packed) {
    std::vector<char> copy(packed.begin(), packed.end());
    copy.push_back('\0');
    return Take(NlsFormatPackedMessage(copy.data()));
  }

  TempDir dir_;
  // With LC_ALL and LC_MESSAGES cleared and LANG set to "C", the catalogue is looked up in the "C"
  // directory that Use writes.
  EnvGuard lcAll_{"LC_ALL", nullptr};
  EnvGuard lcMessages_{"LC_MESSAGES", nullptr};
  EnvGuard lang_{"LANG", "C"};
  std::string savedNls_;
};

// The sender formats each argument with its own text: 42 is read as %d and travels as "42". Each
// field ends in '\x03', and the next begins with a blank.
TEST_F(PackedMessages, PackedFormIsOneFlatText) {
  Use({{50, 1, "%s and %d"}});
  const std::string packed = NlsPackMessage(50, 1, "abc", 42);
  EXPECT_EQ(packed, "15\x03 \x07\x01[50:1]\x03 abc\x03 42\x03");
}

// Arguments travel as texts in the order of the sender's conversions. "%2$s received %1$s" puts
// the second one, "B", first. The bare "%1" in the receiver's text also takes argument 1, giving
// "12 items here".
TEST_F(PackedMessages, ReceiverOrdersArgumentsByItsOwnText) {
  Use({{50, 1, "%s copied to %s"}, {50, 2, "%d items"}});
  const std::string twoStrings = NlsPackMessage(50, 1, "A", "B");
  const std::string number = NlsPackMessage(50, 2, 12);
  Use({{50, 1, "%2$s received %1$s"}, {50, 2, "%1 items here"}});
  EXPECT_EQ(Format(twoStrings), "B received A");
  EXPECT_EQ(Format(number), "12 items here");
}

// NLS_NESTED(0) marks argument 0 as a packed message. The receiver formats it with its own
// "INNER<%s>", and "%2$d" prints the text "7" that the sender made from the int.
TEST_F(PackedMessages, NestedMessageIsFormattedByTheReceiver) {
  Use({{50, 3, "inner %s"}, {50, 4, "outer %s end %d"}});
  const std::string inner = NlsPackMessage(50, 3, "x");
  const std::string outer = NlsPackMessageNested(50, 4, NLS_NESTED(0), inner.c_str(), 7);
  Use({{50, 3, "INNER<%s>"}, {50, 4, "%2$d OUTER %1$s!"}});
  EXPECT_EQ(Format(outer), "7 OUTER INNER<x>!");
  // The field list of a nested message, as message 1068 wraps it.
  EXPECT_STREQ(NlsExtractFromSM(inner.c_str() + 4), "INNER<x>");
}

// The sender has no 50/99, so its packed form holds no usable message. The receiver's text for
// 50/99 is not used, and the result is the program-name line.
TEST_F(PackedMessages, MissingSenderTextGivesTheProgramNameLine) {
  Use({{50, 1, "known"}});
  const std::string packed = NlsPackMessage(50, 99, "ignored");
  Use({{50, 99, "the receiver knows %s"}});
  EXPECT_EQ(Format(packed), "nlstest: Bad catalog access for message #99 in set 50\n");
}

// Each value is read with the C type of its sender conversion and turned into text before it
// travels. 0xbeef under %x becomes "beef", 2.5 under %.2f becomes "2.50", and 1L << 40 under %1$ld
// becomes 1099511627776. The receiver can then print them all with %s in any order.
TEST_F(PackedMessages, ArgumentsAreReadWithTheirCTypes) {
  Use({{50, 5, "%ld %lu %d %c %s %.2f %p %hd %x"}, {50, 6, "%2$f %1$ld %3$s"}});
  const std::string sequential = NlsPackMessage(50, 5, LONG_MIN, ULONG_MAX, -5, 'Z', "str", 2.5,
                                                reinterpret_cast<void*>(0x1234), -3, 0xbeefu);
  const std::string positional = NlsPackMessage(50, 6, 1L << 40, 0.5, "s");
  Use({{50, 5, "%9$s %8$s %7$s %6$s %5$s %4$s %3$s %2$s %1$s"}, {50, 6, "%1$s/%2$s/%3$s"}});
  EXPECT_EQ(Format(sequential),
            "beef -3 0x1234 2.50 str Z -5 18446744073709551615 -9223372036854775808");
  EXPECT_EQ(Format(positional), "1099511627776/0.500000/s");
}

// Conversions that read nothing: "%0$s" names no argument. "%1$s %1$d" gives argument 1 two types,
// and "%2$s" leaves a gap at 1, so neither of those packs any argument and the count is 2. In "%s
// %3$d", argument 2 has no conversion, so the arguments from it on are dropped. The receiver
// prints an empty text for each argument that is missing.
TEST_F(PackedMessages, UnusableConversionsReadNoArgument) {
  Use({{50, 7, "%0$s and %1$s"}, {50, 8, "%1$s %1$d %2$s"}, {50, 9, "%2$s"}, {50, 10, "%s %3$d"}});
  const std::string zero = NlsPackMessage(50, 7, "A");
  const std::string conflict = NlsPackMessage(50, 8, "x", "y");
  const std::string gap = NlsPackMessage(50, 9, "x", "y");
  const std::string partly = NlsPackMessage(50, 10, "first", "second", 3);
  EXPECT_EQ(CountNest(zero), 3u);  // number, identification, one argument
  EXPECT_EQ(CountNest(conflict), 2u);
  EXPECT_EQ(CountNest(gap), 2u);
  EXPECT_EQ(CountNest(partly), 3u);  // argument 2 has no type: only "first" is packed
  Use({{50, 7, "[%1$s]"}, {50, 8, "%1$s-%2$s"}, {50, 9, "<%1$s>"}, {50, 10, "%1$s|%2$s|%3$s"}});
  EXPECT_EQ(Format(zero), "[A]");
  EXPECT_EQ(Format(conflict), "-");
  EXPECT_EQ(Format(gap), "<>");
  EXPECT_EQ(Format(partly), "first||");
}

// "%%" reads no argument, so only 40 and "disk" are packed: four fields. On the receiver, "%%"
// prints one '%'.
TEST_F(PackedMessages, PercentSignsMeanThemselvesOnBothSides) {
  Use({{50, 11, "%d%% of %s"}});
  const std::string packed = NlsPackMessage(50, 11, 40, "disk");
  EXPECT_EQ(CountNest(packed), 4u);
  Use({{50, 11, "%2$s: %1$s%%"}});
  EXPECT_EQ(Format(packed), "disk: 40%");
}

// No argument text can add, end or re-type a field.
TEST_F(PackedMessages, StructureBytesInArgumentsRoundTrip) {
  // The arguments hold the separator, the marker bytes and a whole packed prefix. Eight '\x03'
  // fields and a single '\x07' (the identification's) show that the packer writes these bytes in
  // another form. The receiver gives them back unchanged, even though its catalogue has a 12/6
  // text the second argument looks like.
  const std::vector<std::string> args = {"a\x03 b",
                                         "\x07\x01[12:6]",
                                         std::string("x\x10") + "3y",
                                         "\x07"
                                         "bell",
                                         "\x10",
                                         "15\x03 \x07"};
  Use({{50, 12, "%s|%s|%s|%s|%s|%s"}});
  const std::string packed =
      NlsPackMessage(50, 12, args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
                     args[4].c_str(), args[5].c_str());
  EXPECT_EQ(CountNest(packed), 8u);
  EXPECT_EQ(std::count(packed.begin(), packed.end(), '\x07'), 1);
  Use({{50, 12, "%s|%s|%s|%s|%s|%s"}, {12, 6, "INJECTED %s %s"}});
  std::string expected;
  // Joins the original arguments with '|', the receiver text's separator.
  for (const std::string& a : args) expected += (expected.empty() ? "" : "|") + a;
  EXPECT_EQ(Format(packed), expected);
}

// An argument text that has the whole form of a packed message or of a typed field is
// still data unless the sender marks it as nested: it is shown as it stands, and the
// argument after it keeps its place.
TEST_F(PackedMessages, ArgumentTextsThatLookPackedStayData) {
  // Each text has the shape the trailing comment names. A receiver that read any of them as
  // structure would print a catalogue text, or shift "second" out of its place.
  const std::string looksPacked[] = {
      "15\x03 \x07\x01[12:7]\x03 INJECTED",  // a message 12/7 with a field of its own
      "15\x03 \x07\x01[12:7]",               // a whole message 12/7
      "15\x03 \x07\x01[50:18]\x03 x\x03",    // a whole message as NlsPackMessage ends it
      "\x07\x02[2002]",                      // a literal
      "\x07\x04"
      "1700000000",  // a time
      "\x07\x05"
      "1700000000",  // a short time
      "\x07\x06"
      "2.5S%.1f",  // a float
  };
  Use({{50, 17, "%s %s"}, {50, 18, "inner %s"}});
  for (const std::string& text : looksPacked) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // Packed once plain and once with only "second" marked nested, so a mark on another argument
    // does not turn this text into a message either.
    const struct {
      const char* how;
      std::string packed;
    } packings[] = {
        {"plain", NlsPackMessage(50, 17, text.c_str(), "second")},
        {"another argument marked",
         NlsPackMessageNested(50, 17, NLS_NESTED(1), text.c_str(), "second")},
    };
    for (const auto& p : packings) {
      SCOPED_TRACE(p.how);
      EXPECT_EQ(CountNest(p.packed), 4u);  // number, identification, two arguments
      // The receiver catalogue holds texts for 12/7 and literal 2002. A text wrongly read as a
      // message or a literal would show "NO ERROR" or "Major" instead of itself.
      Use({{50, 17, "%s|%s"}, {50, 18, "INNER %s"}, {12, 7, "NO ERROR"}, {11, 2002, "Major"}});
      EXPECT_EQ(Format(p.packed), text + "|second");
      // Puts the sender's catalogue back, so the packings for the next text in the outer loop use
      // the sender's texts.
      Use({{50, 17, "%s %s"}, {50, 18, "inner %s"}});
    }
  }
  // A marked argument that is neither a typed field nor a packed message is a text too.
  const std::string marked =
      NlsPackMessageNested(50, 17, NLS_NESTED(0), "a\x03 \x07\x01[12:7]", "second");
  // The marked argument holds a '\x03' and an identification but is no packed message. It is
  // printed as it stands, and the second argument keeps its place.
  Use({{50, 17, "%s|%s"}, {12, 7, "NO ERROR"}});
  EXPECT_EQ(Format(marked), "a\x03 \x07\x01[12:7]|second");
}

// A literal travels as its number. The receiver looks it up as set 11 (here "Major"). The times
// are formatted by the receiver's StrFromTime and StrShortFromTime, and the float by the "%.3f"
// the sender gave, giving "1.500".
TEST_F(PackedMessages, TypedFieldsBecomeReceiverTexts) {
  const time_t when = 1700000000;
  Use({{50, 13, "%s %s %s %s"}});
  const std::string literal = NlsPackLiteral(2002);
  EXPECT_EQ(literal, "\x07\x02[2002]");
  const std::string packed =
      NlsPackMessageNested(50, 13, NLS_NESTED(0) | NLS_NESTED(1) | NLS_NESTED(2) | NLS_NESTED(3),
                           literal.c_str(), std::string(NlsPackTime(when)).c_str(),
                           std::string(NlsPackShortTime(when)).c_str(), NlsPackFloat(1.5, "%.3f"));
  Use({{50, 13, "%s|%s|%s|%s"}, {11, 2002, "Major"}});
  const std::string expected =
      std::string("Major|") + StrFromTime(when) + "|" + StrShortFromTime(when) + "|1.500";
  EXPECT_EQ(Format(packed), expected);
}

// Builds a de_DE locale in a temporary directory and points LOCPATH at it. The test is skipped
// where localedef or the locale cannot be used.
TEST_F(PackedMessages, FloatIsReprintedUnderTheReceiversLocale) {
  TempDir locales;
  const std::string command =
      "localedef -i de_DE -f UTF-8 " + (locales / "de_DE.UTF-8") + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE.UTF-8";
  EnvGuard locpath("LOCPATH", locales.path().c_str());
  Use({{50, 14, "%s"}});
  const std::string packed = NlsPackMessageNested(50, 14, NLS_NESTED(0), NlsPackFloat(2.5, "%.1f"));
  Use({{50, 14, "value %s"}});
  if (!setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "locale not usable";
  // The float was packed under "C", and the receiver prints it under a comma locale: 2.5 becomes
  // "2,5".
  EXPECT_EQ(Format(packed), "value 2,5");
  // A sender under the comma locale: its value reads back the same under "C".
  const std::string fromComma =
      NlsPackMessageNested(50, 14, NLS_NESTED(0), NlsPackFloat(0.25, "%.2f"));
  // 0.25 was packed while LC_NUMERIC was the comma locale. Read back under "C" it prints "0.25",
  // so the packed value does not depend on the sender's locale.
  setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(Format(fromComma), "value 0.25");
}

// Any format other than exactly one plain float conversion makes NlsPackFloat return the bare
// number text "2.5" with no typed-field marker. StrFromFloat, given a float field with such a
// format, returns the field unchanged.
TEST_F(PackedMessages, FloatFormatsOtherThanOneConversionAreRefused) {
  const char* const refused[] = {"%n",  "%s",  "%.1fx", "x%.1f", "%%",  "%1$f",
                                 "%*f", "%Lf", "%f%f",  "",      "%lf", "%.1f%n"};
  for (const char* format : refused) {
    SCOPED_TRACE(format);
    const std::string packed = NlsPackFloat(2.5, format);
    EXPECT_EQ(packed, "2.5");
    std::string field = std::string("2.5S") + format;
    EXPECT_EQ(StrFromFloat(field.data()), field);
  }
  const char* const accepted[] = {"%.1f", "%-+ #08.2e", "%G", "%g"};
  for (const char* format : accepted) {
    SCOPED_TRACE(format);
    // An accepted format yields a typed field, which starts with '\x07'. A null format gives the
    // bare number, like a refused one.
    EXPECT_EQ(NlsPackFloat(2.5, format)[0], '\x07');
  }
  EXPECT_EQ(NlsPackFloat(2.5, nullptr), std::string("2.5"));
}

// The 3000-byte argument reaches the receiver as "...". The nested 500-character message does not
// fit next to 1900 bytes of text. The packed form stays under NLS_PACKED_SIZE, and the receiver
// shows its 12/8 text in the nested message's place.
TEST_F(PackedMessages, OverlongArgumentsAndNestedMessagesAreReplaced) {
  Use({{50, 15, "%s %s"}, {50, 16, "inner %s"}});
  const std::string huge(3000, 'h');
  const std::string ellipsis = NlsPackMessage(50, 15, huge.c_str(), "b");
  const std::string inner = NlsPackMessage(50, 16, std::string(500, 'i').c_str());
  const std::string full =
      NlsPackMessageNested(50, 15, NLS_NESTED(1), std::string(1900, 'f').c_str(), inner.c_str());
  EXPECT_LE(full.size(), NLS_PACKED_SIZE - 1u);
  Use({{50, 15, "%s|%s"}, {50, 16, "INNER %s"}, {12, 8, "TOO LONG"}});
  EXPECT_EQ(Format(ellipsis), "...|b");
  EXPECT_EQ(Format(full), std::string(1900, 'f') + "|TOO LONG");
}

// A null string argument is packed as the text "(NULL)".
TEST_F(PackedMessages, NullStringArgumentIsPackedAsNullText) {
  Use({{50, 17, "%s!"}});
  const std::string packed = NlsPackMessage(50, 17, static_cast<const char*>(nullptr));
  EXPECT_EQ(Format(packed), "(NULL)!");
}

// Receiver texts longer than the packed message: the intermediate text grows.
TEST_F(PackedMessages, ReceiverTextsLongerThanTheMessageFit) {
  // Ten nested messages, all marked by (1u << 10) - 1 = 0x3FF. The receiver's 50/19 text adds 4000
  // bytes to each, so the result is 10 × 4001 = 40010 bytes, far more than the packed message.
  Use({{50, 18, "%s%s%s%s%s%s%s%s%s%s"}, {50, 19, "%s"}});
  std::vector<std::string> inner;
  for (int i = 0; i < 10; ++i) inner.push_back(NlsPackMessage(50, 19, std::to_string(i).c_str()));
  const std::string outer =
      NlsPackMessageNested(50, 18, (1u << 10) - 1, inner[0].c_str(), inner[1].c_str(),
                           inner[2].c_str(), inner[3].c_str(), inner[4].c_str(), inner[5].c_str(),
                           inner[6].c_str(), inner[7].c_str(), inner[8].c_str(), inner[9].c_str());
  const std::string wide(4000, 'w');
  Use({{50, 18, "%s%s%s%s%s%s%s%s%s%s"}, {50, 19, wide + "%s"}});
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += wide + std::to_string(i);
  EXPECT_EQ(Format(outer), expected);
}

// A format field with 60 "%s" and 1100 argument fields. Only the first 50 conversions are filled,
// "a0" to "a49"; the last 10 stay "%s " in the output.
TEST(SKprintf, BoundsTokensAndConversions) {
  std::string format = "\x07";
  for (int i = 0; i < 60; ++i) format += "%s ";
  std::vector<std::string> fields = {"15", format};
  for (int i = 0; i < 1100; ++i) fields.push_back("a" + std::to_string(i));
  std::string text = Message(fields);
  const std::string result = Take(SKprintf(text.data()));
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "a" + std::to_string(i) + " ";
  for (int i = 50; i < 60; ++i) expected += "%s ";
  EXPECT_EQ(result, expected);
}

// Forty format fields each repeat argument 1 eight times, and the last field is 1000 'z's. The
// output still stays within SKPRINTF_MAX_OUTPUT.
TEST(SKprintf, RepeatedArgumentsCannotGrowWithoutEnd) {
  std::vector<std::string> fields = {"15"};
  std::string doubling = "\x07";
  for (int i = 0; i < 8; ++i) doubling += "%1$s";
  for (int i = 0; i < 40; ++i) fields.push_back(doubling);
  fields.push_back(std::string(1000, 'z'));
  std::string text = Message(fields);
  // Unbounded, the first format would make 8^40 copies of the argument.
  const std::string result = Take(SKprintf(text.data()));
  EXPECT_LE(result.size(), static_cast<size_t>(SKPRINTF_MAX_OUTPUT));
}

// SKprintf formats only message number 15 and returns nullptr for any other number or for a null
// text. Message 1068 with no fields gives an empty text.
TEST(SKprintf, RefusesOtherMessageNumbers) {
  std::string other = Message({"16", "\x07x"});
  EXPECT_EQ(SKprintf(other.data()), nullptr);
  EXPECT_EQ(SKprintf(nullptr), nullptr);
  EXPECT_EQ(NlsFormatPackedMessage(nullptr), nullptr);
  std::string empty = Message({"1068"});
  EXPECT_EQ(Take(SKprintf(empty.data())), "");
}

// NlsGetSingleFromSM accepts both the flat '\x03' form and the NUL-separated form. The AdjustLC
// variants convert the sender's ISO 8859-1 text, so the byte 0xE9 becomes the UTF-8 pair C3 A9.
TEST_F(PackedMessages, ReceivedMessagesInBothFormsAreFormatted) {
  Use({{50, 20, "%s+%s"}});
  const std::string packed = NlsPackMessage(50, 20, "A", "B");
  Use({{50, 20, "%2$s-%1$s"}, {12, 8, "TOO LONG"}});
  std::string flat = packed;
  EXPECT_STREQ(NlsGetSingleFromSM(flat.data()), "B-A");
  std::string full = Message({"15", "\x07\x01[50:20]", "A", "B"});
  EXPECT_STREQ(NlsGetSingleFromSM(full.data()), "B-A");
  // ISO 8859-1 text: converted to the receiver's UTF-8.
  std::string latin = Message({"15", "\x07\x01[50:20]", "caf\xe9", "x"});
  EXPECT_STREQ(NlsGetSingleFromSMAdjustLC(latin.data(), "de_DE.ISO-8859-1"), "x-caf\xc3\xa9");
  EXPECT_STREQ(NlsExtractFromSMAdjustLC("\x07\x01[50:20]\x03 caf\xe9\x03 y", "ISO-8859-1"),
               "y-caf\xc3\xa9");
}

// FPrintPackedMessage picks its output by message number. Number 4 prints only its first field, 9
// its text, 15 the formatted message, and the unknown 77 just the number.
TEST_F(PackedMessages, PrintsMessagesByTheirNumber) {
  Use({{50, 21, "hello %s"}});
  std::string packed = NlsPackMessage(50, 21, "world");
  const struct {
    std::string text;
    std::string printed;
  } cases[] = {
      {Message({"4", "plain text", "more"}), "plain text"},
      {Message({"9", "nine"}), "nine"},
      {packed, "hello world"},
      {Message({"77", "x"}), "77"},
  };
  for (const auto& c : cases) {
    FILE* const out = tmpfile();
    ASSERT_NE(out, nullptr);
    std::string text = c.text;
    FPrintPackedMessage(out, text.data());
    rewind(out);
    char buffer[256] = {};
    // Reads back at most 255 bytes, leaving the buffer NUL-ended.
    const size_t n = fread(buffer, 1, sizeof buffer - 1, out);
    fclose(out);
    EXPECT_EQ(std::string(buffer, n), c.printed);
  }
}

// A null text makes NlsGetSingleFromSM and PrintPackedMessage use the global receive buffer that
// StrMsgMakeL fills. The StrMsgMakeL field list ends at its nullptr.
TEST_F(PackedMessages, DefaultReceiveBufferIsFormattedAndPrinted) {
  Use({{50, 22, "got %s"}});
  StrMsg* const received = StrMsgGetGlobal();
  EXPECT_EQ(NlsFormatReceivedMessage(), nullptr);  // nothing received yet
  // A packed message as it arrives on a connection: its NULs included.
  ASSERT_EQ(StrMsgMakeL(received, nullptr, 0, 15, "\x07\x01[50:22]", "it", nullptr), 0);
  EXPECT_EQ(Take(NlsFormatReceivedMessage()), "got it");
  ASSERT_EQ(StrMsgMakeL(received, nullptr, 0, 15, "\x07\x01[50:22]", "that", nullptr), 0);
  EXPECT_STREQ(NlsGetSingleFromSM(nullptr), "got that");
  ASSERT_EQ(StrMsgMakeL(received, nullptr, 0, 15, "\x07\x01[50:22]", "printed", nullptr), 0);
  testing::internal::CaptureStdout();
  PrintPackedMessage(nullptr);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "got printed");
  // Frees the global StrMsg context, so a later test again finds nothing received.
  CmnFreeContextEx(pcmnMasterContext, CMN_CTX_STRMSG);
}

// NlsFormatLiteral takes the number in brackets and looks it up in set 11. Text with no positive
// bracketed number, or a null text, gives "" rather than the "three" found by the call before.
TEST_F(PackedMessages, FormatLiteralNeverReturnsAnEarlierText) {
  Use({{11, 3, "three"}});
  EXPECT_STREQ(NlsFormatLiteral("see [3] here"), "three");
  for (const char* text : {"no number", "[0]", "[x]", "[3", "[-3]"}) {
    SCOPED_TRACE(text);
    EXPECT_STREQ(NlsFormatLiteral(text), "");
  }
  EXPECT_STREQ(NlsFormatLiteral(nullptr), "");
}

// Without a catalogue the program's own messages still travel with their ids and their
// arguments, each printed as the program's text prints it: a receiver with the catalogue
// formats them whole, one without shows each as its code and arguments; formatted here
// without a catalogue, a message is its code too.
TEST_F(PackedMessages, ProgramsMessagesTravelWithIdAndArgumentsWithoutACatalogue) {
  // For each message: packed with no catalogue, the wire form equals c.wire. NlsGetId and the
  // receiver both give the code form "[set:number]" followed by the arguments joined by ", ". With
  // the installed catalogue, both give the full text. The "02" and "03" show the program's own
  // text printing the widths.
  const time_t when = 1700000000;
  struct Case {
    const char* name;
    std::function<std::string()> pack;
    std::function<std::string()> local;  // NlsGetId of the same message
    std::string wire;
    std::string formatted;  // by a receiver with the installed catalogue
    std::string code;       // by a receiver without one
  };
  const Case cases[] = {
      {"two texts", [] { return NlsPackId(kMsgBdaStat, "/x", "[2] No such file"); },
       [] { return NlsGetId(kMsgBdaStat, "/x", "[2] No such file"); },
       "15\x03 \x07\x01[81:76]\x03 /x\x03 [2] No such file\x03",
       "Cannot get the status of /x: [2] No such file", "[81:76] /x, [2] No such file"},
      {"numbers with their widths", [] { return NlsPackId(kMsgBdaProfileTime, 1, 2, 3, "4.5"); },
       [] { return NlsGetId(kMsgBdaProfileTime, 1, 2, 3, "4.5"); },
       "15\x03 \x07\x01[81:104]\x03 1\x03 02\x03 03\x03 4.5\x03",
       "Backup time 1:02:03, average speed 4.5 MB/s.", "[81:104] 1, 02, 03, 4.5"},
      {"longs", [] { return NlsPackId(kMsgDaRecordTooBig, size_t{1} << 33, 65536u); },
       [] { return NlsGetId(kMsgDaRecordTooBig, size_t{1} << 33, 65536u); },
       "15\x03 \x07\x01[80:1005]\x03 8589934592\x03 65536\x03",
       "A record of 8589934592 bytes cannot fit in a data block (at most 65536 bytes).",
       "[80:1005] 8589934592, 65536"},
      {"positional", [] { return NlsPackId(kMsgScriptNoProgram, "[2] gone", "/bin/x"); },
       [] { return NlsGetId(kMsgScriptNoProgram, "[2] gone", "/bin/x"); },
       "15\x03 \x07\x01[61:3005]\x03 [2] gone\x03 /bin/x\x03",
       "Cannot run the program /bin/x: [2] gone", "[61:3005] [2] gone, /bin/x"},
      {"no argument", [] { return NlsPackId(kMsgBdaNothingDone); },
       [] { return NlsGetId(kMsgBdaNothingDone); }, "15\x03 \x07\x01[81:47]\x03",
       "No object was backed up.", "[81:47]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseNone();
    const std::string packed = c.pack();
    EXPECT_EQ(packed, c.wire);
    EXPECT_EQ(c.local(), c.code);
    EXPECT_EQ(Format(packed), c.code);
    UseInstalled();
    EXPECT_EQ(Format(packed), c.formatted);
    EXPECT_EQ(c.local(), c.formatted);
    NlsCloseCatalog();
  }

  // A report header keeps its frame without a catalogue; the reported message is its code.
  UseNone();
  // Arguments 0, 1 and 4 (literal, short time, inner message) are marked nested. The frame is the
  // same with and without a catalogue; only the inner message changes from its code to its text.
  const std::string inner = NlsPackId(kMsgBdaStat, "/x", "[2] No such file");
  const std::string literal = NlsPackLiteral(2002);
  const std::string shortTime = NlsPackShortTime(when);
  const std::string header =
      NlsPackIdNested(kMsgLibHeader, NLS_NESTED(0) | NLS_NESTED(1) | NLS_NESTED(4), literal.c_str(),
                      shortTime.c_str(), "prog", "host", inner.c_str(), "id");
  // rfind(…, 0) == 0 checks that the header starts with the identification of 12/1 followed by the
  // literal field.
  EXPECT_EQ(header.rfind("15\x03 \x07\x01[12:1]\x03 \x07\x02[2002]\x03", 0), 0u) << header;
  const std::string frame =
      "[Major] From: prog@host \"id\"  Time: " + std::string(StrShortFromTime(when)) + "\n";
  EXPECT_EQ(Format(header), frame + "[81:76] /x, [2] No such file");
  UseInstalled();
  EXPECT_EQ(Format(header), frame + "Cannot get the status of /x: [2] No such file");
}

// An installed text that takes other arguments than the program's own is not used to
// read the arguments: they travel as the program passed them, and are shown as a code here.
TEST_F(PackedMessages, ArgumentsAreReadByTheProgramsTextWhateverTheCatalogueSays) {
  // The installed 81/76 text wants an int and a double, but the program passes two strings.
  // Packing keeps the program's strings, and NlsGetId shows the code. 81/104 takes the same
  // argument types, so its text is used: no zero padding, and "4.5 at 1:2:3".
  Use({{81, 76, "%d and %f"}, {81, 104, "%4$s at %1$d:%2$d:%3$d"}});
  EXPECT_EQ(std::string(NlsPackId(kMsgBdaStat, "/x", "gone")),
            "15\x03 \x07\x01[81:76]\x03 /x\x03 gone\x03");
  EXPECT_STREQ(NlsGetId(kMsgBdaStat, "/x", "gone"), "[81:76] /x, gone");
  // One that takes the same arguments is the sender's text: it prints them.
  EXPECT_EQ(std::string(NlsPackId(kMsgBdaProfileTime, 1, 2, 3, "4.5")),
            "15\x03 \x07\x01[81:104]\x03 1\x03 2\x03 3\x03 4.5\x03");
  EXPECT_STREQ(NlsGetId(kMsgBdaProfileTime, 1, 2, 3, "4.5"), "4.5 at 1:2:3");
}

// isformat counts the conversions of a text that starts with '\x07'. It returns -1 for a text
// without that byte or for null.
TEST(PackedFields, IsFormatCountsPercentSignsOfBelFields) {
  EXPECT_EQ(isformat("\x07"
                     "a %s b %d"),
            2);
  EXPECT_EQ(isformat("\x07"
                     "none"),
            0);
  EXPECT_EQ(isformat("a %s"), -1);
  EXPECT_EQ(isformat(nullptr), -1);
}

}  // namespace
