// Character-set conversions: UTF-16 messages reaching the parser, UTF-16 <-> UTF-8 with
// raw-byte escapes (round trips of arbitrary bytes, overlong and surrogate forms),
// bounded copies, in-place message conversions, nesting marks, uuencode and iconv.
#include "cmn/ucs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cmn/strmsg.h"

namespace {

using namespace std::literals;

// Releases results that the conversion functions allocate with malloc.
struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};
template <class T>
using HeapPtr = std::unique_ptr<T, FreeDeleter>;

// The bytes of UTF-16 units in the given order (no terminator added).
std::string Utf16(std::u16string_view units, bool big = false) {
  std::string out;
  for (const char16_t u : units) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big ? hi : lo;
    out += big ? lo : hi;
  }
  return out;
}

// Units read back from little- or big-endian bytes.
std::u16string Units(std::string_view bytes, bool big = false) {
  std::u16string out;
  // A trailing odd byte has no partner and is ignored.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]),
               b = static_cast<unsigned char>(bytes[i + 1]);
    out += static_cast<char16_t>(big ? (a << 8 | b) : (b << 8 | a));
  }
  return out;
}

// Only reinterprets; the bytes must outlive the pointer and carry their own zero unit when the
// callee reads up to one.
const KZ2_WCHAR* W(const std::string& bytes) {
  return reinterpret_cast<const KZ2_WCHAR*>(bytes.data());
}
// c_str supplies the terminating zero unit.
const KZ2_WCHAR* W(const std::u16string& units) {
  return reinterpret_cast<const KZ2_WCHAR*>(units.c_str());
}

// A caller's buffer as the output of a conversion; unused bytes keep the filler '#'.
struct CallerBuffer {
  // Every byte starts as '#', so a test can see exactly which bytes a conversion wrote. buildSize
  // is the whole buffer, and the value-initialised StrMsg otherwise starts empty.
  explicit CallerBuffer(size_t size) : data(size, '#') {
    msg.buf = data.data();
    msg.buildSize = static_cast<uint32_t>(size);
  }
  std::string Out(long written) const { return std::string(data.data(), written); }
  std::vector<char> data;
  StrMsg msg{};
};

// Native -> UTF-16 -> native through caller's buffers; the UTF-16 bytes through *utf16.
std::string RoundTrip(const std::string& native, int flags, std::string* utf16 = nullptr) {
  // The buffers are sized generously from the input length so that a failure reflects the
  // conversion, not a lack of room. Each failure returns its own marker string, so a mismatch
  // shows which direction failed, and n - 1 drops the terminator from the comparison.
  CallerBuffer wide(8 * native.size() + 16);
  const long w = DynConvS2W(native.c_str(), &wide.msg, 0, flags);
  if (w < 0) return "<S2W failed>";
  if (utf16) *utf16 = wide.Out(w);
  CallerBuffer narrow(4 * native.size() + 16);
  const long n =
      DynConvW2S(reinterpret_cast<const KZ2_WCHAR*>(wide.data.data()), &narrow.msg, 0, flags);
  if (n < 0) return "<W2S failed>";
  return narrow.Out(n - 1);
}

// ----------------------------------------------------------------------------------------
// UTF-16 messages reaching the parser

const std::u16string_view kMessage15 = u"15\0 abc\0\0"sv;

// Marks in either byte order must give message 15 with one field "abc", whether or not the size is
// passed. The conversion goes to a separate buffer, so the caller's bytes stay unchanged.
TEST(Utf16Message, LittleAndBigEndianParseAsTheSameMessage) {
  for (const bool big : {false, true}) {
    for (const bool withSize : {false, true}) {
      SCOPED_TRACE(testing::Message() << "big=" << big << " withSize=" << withSize);
      const std::string bytes = Utf16(u"\xFEFF"s + std::u16string(kMessage15), big);
      std::vector<char> text(bytes.begin(), bytes.end());
      StrMsg ctx;
      StrMsgInitL(&ctx);
      const int number = withSize ? StrParseStartNL(&ctx, text.data(), text.size())
                                  : StrParseStartL(&ctx, text.data());
      EXPECT_EQ(number, 15);
      const char* const field = StrParseNextL(&ctx);
      ASSERT_NE(field, nullptr);
      EXPECT_STREQ(field, "abc");
      EXPECT_EQ(StrParseNextL(&ctx), nullptr);
      EXPECT_EQ(std::string(text.begin(), text.end()), bytes);  // the given text stays
      StrMsgFreeL(&ctx);
    }
  }
}

// Whether the block is given as the receive or the build buffer, the result is a new owned receive
// buffer of 8 bytes with both terminating NULs appended. The block itself is unchanged.
TEST(Utf16Message, ConversionStaysWithinTheKnownSize) {
  // A marked message cut after "ab", in a heap block of exactly its size: nothing beyond
  // the block may be read, and the result is a complete message.
  const std::string bytes = Utf16(
      u"\xFEFF"
      u"15\0 ab"sv);
  for (const bool inReceive : {true, false}) {
    SCOPED_TRACE(inReceive ? "receive buffer" : "build buffer");
    HeapPtr<char> block(static_cast<char*>(malloc(bytes.size())));
    memcpy(block.get(), bytes.data(), bytes.size());
    StrMsg ctx;
    StrMsgInitL(&ctx);
    if (inReceive) {
      ctx.rbuf = block.get();
      ctx.rsize = static_cast<uint32_t>(bytes.size());
    } else {
      ctx.buf = block.get();
      ctx.buildSize = static_cast<uint32_t>(bytes.size());
    }
    ASSERT_EQ(StrMsgAdjustToNativeL(&ctx), 1);
    ASSERT_NE(ctx.rbuf, nullptr);
    EXPECT_NE(ctx.rbuf, block.get());
    EXPECT_TRUE(ctx.flags & STRMSG_ROWNED);
    EXPECT_EQ(StrMsgTSize(ctx.rbuf), 8u);
    EXPECT_EQ(std::string(ctx.rbuf, 8), "15\0 ab\0\0"s);
    EXPECT_EQ(std::string(block.get(), bytes.size()), bytes);
    ctx.buf = nullptr;  // the block is ours
    ctx.buildSize = 0;
    // A null text makes parsing start from the converted receive buffer.
    EXPECT_EQ(StrParseStartL(&ctx, nullptr), 15);
    EXPECT_STREQ(StrParseNextL(&ctx), "ab");
    StrMsgFreeL(&ctx);
  }
}

// Text without a mark is not converted, and a one-byte rsize is too short to hold the two-byte
// mark; either way the result is 0 and rbuf is kept.
TEST(Utf16Message, UnmarkedOrTooShortTextsStayAsTheyAre) {
  char native[] = "15\0 abc\0";
  char marked[] = "\xFF\xFE";
  const struct {
    char* text;
    uint32_t rsize;
  } cases[] = {{native, sizeof native}, {marked, 1}};
  for (const auto& c : cases) {
    StrMsg ctx;
    StrMsgInitL(&ctx);
    ctx.rbuf = c.text;
    ctx.rsize = c.rsize;
    EXPECT_EQ(StrMsgAdjustToNativeL(&ctx), 0);
    EXPECT_EQ(ctx.rbuf, c.text);
  }
}

// The malloc'd buffer and its size are replaced by the native result. DYNCONV_TRIM leaves one
// terminator, so big-endian "hé" becomes 4 bytes "h\xC3\xA9\0". DYNCONV_MESSAGE keeps the double
// NUL ending, which is added when the input lacks it.
TEST(Utf16Message, ByteBufferIsReplacedByItsConversion) {
  const struct {
    std::string bytes;
    int flags;
    std::string expected;  // including the terminator(s)
  } cases[] = {
      {Utf16(u"\xFEFF"
             u"h\u00e9"sv,
             true),
       DYNCONV_TRIM, "h\xC3\xA9\0"s},
      {Utf16(u"\xFEFF"
             u"15\0 abc\0\0"sv),
       DYNCONV_MESSAGE, "15\0 abc\0\0"s},
      {Utf16(u"\xFEFF"
             u"15\0 abc"sv),
       DYNCONV_MESSAGE | DYNCONV_TRIM, "15\0 abc\0\0"s},
  };
  for (const auto& c : cases) {
    char* buffer = static_cast<char*>(malloc(c.bytes.size()));
    memcpy(buffer, c.bytes.data(), c.bytes.size());
    size_t size = c.bytes.size();
    ASSERT_EQ(DynBufAdjustToNative(&buffer, &size, c.flags), 1);
    EXPECT_EQ(std::string(buffer, size), c.expected);
    free(buffer);
  }
  char* plain = static_cast<char*>(malloc(4));
  memcpy(plain, "abc", 4);
  char* const before = plain;
  size_t size = 4;
  // An unmarked buffer returns 0 with pointer and size untouched.
  EXPECT_EQ(DynBufAdjustToNative(&plain, &size, 0), 0);
  EXPECT_EQ(plain, before);
  EXPECT_EQ(size, 4u);
  free(plain);
}

// ----------------------------------------------------------------------------------------
// UTF-16 -> native

TEST(DynConvW2S, ConvertsEachKindOfUnit) {
  // The return value counts the terminator, while msg.length does not. Units U+EE80..U+EEFF stand
  // for the single raw byte in their low half; U+EE7F and U+EF00 lie outside that range and encode
  // as ordinary characters. Lone surrogates become three bytes, and only a leading U+FEFF is
  // dropped, unless DYNCONV_NO_BOM is set.
  const struct {
    std::u16string units;
    int flags;
    std::string expected;  // without the terminator
  } cases[] = {
      {u"A", 0, "A"},
      {u"\u00e9", 0, "\xC3\xA9"},
      {u"\u07ff", 0, "\xDF\xBF"},
      {u"\u20ac", 0, "\xE2\x82\xAC"},
      {u"\xEEE9", 0, "\xE9"},  // raw-byte escapes
      {u"\xEE80\xEEFF", 0, "\x80\xFF"},
      {u"\xEE7F", 0, "\xEE\xB9\xBF"},  // just below the escapes: an ordinary character
      {u"\xEF00", 0, "\xEE\xBC\x80"},
      {u"\xD83D\xDE00", 0, "\xF0\x9F\x98\x80"},  // U+1F600
      {u"\xDBFF\xDFFF", 0, "\xF4\x8F\xBF\xBF"},
      {u"\xD800"
       u"A",
       0,
       "\xED\xA0\x80"
       "A"},  // lone surrogates: three bytes
      {u"\xDC00", 0, "\xED\xB0\x80"},
      {u"\xFEFF"
       u"a",
       0, "a"},  // a leading mark is skipped
      {u"\xFEFF"
       u"a",
       DYNCONV_NO_BOM,
       "\xEF\xBB\xBF"
       "a"},
      {u"a\xFEFF", 0, "a\xEF\xBB\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    CallerBuffer out(32);
    const long written = DynConvW2S(W(c.units), &out.msg, 0, c.flags);
    ASSERT_EQ(written, static_cast<long>(c.expected.size() + 1));
    EXPECT_EQ(out.Out(written), c.expected + '\0');
    EXPECT_EQ(out.msg.length, c.expected.size());
    // The same units big-endian, by either flag.
    for (const int big : {DYNCONV_BIG_ENDIAN, DYNCONV_SWAPPED}) {
      // The big-endian bytes need their own zero unit, so u'\0' is appended before conversion.
      const std::string bytes = Utf16(c.units + u'\0', true);
      CallerBuffer be(32);
      const long n = DynConvW2S(W(bytes), &be.msg, 0, c.flags | big);
      ASSERT_EQ(n, written);
      EXPECT_EQ(be.Out(n), c.expected + '\0');
    }
  }
}

// Without DYNCONV_COUNT, a count of 3 stops after three units. With it, exactly three units are
// read, and an embedded zero unit is copied as a NUL byte.
TEST(DynConvW2S, CountBoundsOrFixesTheInput) {
  const std::u16string units = u"abcdef";
  CallerBuffer out(32);
  EXPECT_EQ(DynConvW2S(W(units), &out.msg, 3, 0), 4);
  EXPECT_EQ(out.Out(4), "abc\0"s);
  // Exactly count units, a 0 unit among them included.
  const std::u16string withZero = u"a\0b"s;
  EXPECT_EQ(DynConvW2S(W(withZero), &out.msg, 3, DYNCONV_COUNT), 4);
  EXPECT_EQ(out.Out(4), "a\0b\0"s);
  // A surrogate pair cut by the bound is a lone surrogate.
  const std::u16string pair = u"\xD83D\xDE00";
  // A bound of 1 keeps only D83D, which is encoded as the three-byte form ED A0 BD; a negative
  // count with DYNCONV_COUNT fails.
  EXPECT_EQ(DynConvW2S(W(pair), &out.msg, 1, 0), 4);
  EXPECT_EQ(out.Out(4), "\xED\xA0\xBD\0"s);
  EXPECT_EQ(DynConvW2S(W(units), &out.msg, -1, DYNCONV_COUNT), -1);
}

// Conversion stops at the first pair of zero units. The 9 bytes returned are the 8 of length plus
// the final NUL. A bound of 6 units ends after "ab", and both NULs are still written, giving 8
// bytes.
TEST(DynConvW2S, MessageModeEndsAtTwoZeroUnits) {
  const std::u16string units = u"15\0 abc\0\0 ignored\0\0"s;
  CallerBuffer out(32);
  EXPECT_EQ(DynConvW2S(W(units), &out.msg, 0, DYNCONV_MESSAGE), 9);
  EXPECT_EQ(out.Out(9), "15\0 abc\0\0"s);
  EXPECT_EQ(out.msg.length, 8u);
  // Cut by the bound inside a field, the message is still ended properly.
  EXPECT_EQ(DynConvW2S(W(units), &out.msg, 6, DYNCONV_MESSAGE), 8);
  EXPECT_EQ(out.Out(8), "15\0 ab\0\0"s);
  // An empty first field alone.
  const std::u16string empty = u"\0\0"s;
  EXPECT_EQ(DynConvW2S(W(empty), &out.msg, 0, DYNCONV_MESSAGE), 2);
  EXPECT_EQ(out.Out(2), "\0\0"s);
}

// ----------------------------------------------------------------------------------------
// native -> UTF-16

TEST(DynConvS2W, DecodesShortestFormsAndEscapesEveryOtherByte) {
  // Only the shortest UTF-8 form of a scalar value decodes; every other byte becomes U+EE00 plus
  // that byte. After a bad continuation, only the lead is escaped and decoding restarts at the
  // next byte. Encoded U+EE80..U+EEFF are escaped byte by byte, so W2S never mistakes them for
  // escapes. Every case must round-trip to the same bytes.
  const struct {
    std::string bytes;
    std::u16string units;
  } cases[] = {
      {"A", u"A"},
      {"\xC3\xA9", u"\u00e9"},
      {"\xE2\x82\xAC", u"\u20ac"},
      {"\xED\x9F\xBF", u"\uD7FF"},  // last unit below the surrogates
      {"\xEF\xBF\xBD", u"\uFFFD"},
      {"\xEE\xB9\xBF", u"\xEE7F"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"\xE9", u"\xEEE9"},  // not UTF-8
      {"\xE9"
       "A",
       u"\xEEE9"
       u"A"},                                   // bad continuation: only the lead is escaped
      {"\xE2\x82", u"\xEEE2\xEE82"},            // cut short
      {"\x80\xBF", u"\xEE80\xEEBF"},            // stray continuation bytes
      {"\xC0\x80", u"\xEEC0\xEE80"},            // overlong NUL
      {"\xC1\xBF", u"\xEEC1\xEEBF"},            // overlong 2-byte
      {"\xE0\x80\x80", u"\xEEE0\xEE80\xEE80"},  // overlong 3-byte
      {"\xE0\x9F\xBF", u"\xEEE0\xEE9F\xEEBF"},
      {"\xF0\x80\x80\x80", u"\xEEF0\xEE80\xEE80\xEE80"},  // overlong 4-byte
      {"\xF0\x8F\xBF\xBF", u"\xEEF0\xEE8F\xEEBF\xEEBF"},
      {"\xED\xA0\x80", u"\xEEED\xEEA0\xEE80"},  // encoded surrogates
      {"\xED\xBF\xBF", u"\xEEED\xEEBF\xEEBF"},
      {"\xF4\x90\x80\x80", u"\xEEF4\xEE90\xEE80\xEE80"},  // above U+10FFFF
      {"\xF5\x80\x80\x80", u"\xEEF5\xEE80\xEE80\xEE80"},
      {"\xEE\xBA\x80", u"\xEEEE\xEEBA\xEE80"},  // U+EE80 would read as an escape
      {"\xEE\xBB\xBF", u"\xEEEE\xEEBB\xEEBF"},
      {"\xFF\xFE", u"\xEEFF\xEEFE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    CallerBuffer out(64);
    const long written = DynConvS2W(c.bytes.c_str(), &out.msg, 0, DYNCONV_NO_BOM);
    ASSERT_EQ(written, static_cast<long>(2 * (c.units.size() + 1)));
    EXPECT_EQ(Units(out.Out(written)), c.units + u'\0');
    EXPECT_EQ(out.msg.length, static_cast<uint32_t>(written - 1));
    EXPECT_EQ(RoundTrip(c.bytes, DYNCONV_NO_BOM), c.bytes);
  }
}

// Without DYNCONV_NO_BOM a mark comes first, FF FE by default and FE FF with DYNCONV_BIG_ENDIAN.
// That gives 6 bytes: mark, 'a' and the zero unit.
TEST(DynConvS2W, WritesTheMarkInTheRequestedOrder) {
  CallerBuffer out(16);
  EXPECT_EQ(DynConvS2W("a", &out.msg, 0, 0), 6);
  EXPECT_EQ(out.Out(6),
            "\xFF\xFE"
            "a\0\0\0"s);
  EXPECT_EQ(DynConvS2W("a", &out.msg, 0, DYNCONV_BIG_ENDIAN), 6);
  EXPECT_EQ(out.Out(6), "\xFE\xFF\0a\0\0"s);
}

// The count limits input bytes: 3 gives "abc" plus the zero unit, 8 bytes. With a bound of 2, the
// lead C3 is cut off from its continuation, so it is escaped as U+EEC3 and A9 is never read.
TEST(DynConvS2W, CountBoundsTheInputBytes) {
  CallerBuffer out(32);
  EXPECT_EQ(DynConvS2W("abcdef", &out.msg, 3, DYNCONV_NO_BOM), 8);
  EXPECT_EQ(Units(out.Out(8)), u"abc\0"s);
  // A sequence cut by the bound is not read past it: its bytes are escaped.
  EXPECT_EQ(DynConvS2W("a\xC3\xA9", &out.msg, 2, DYNCONV_NO_BOM), 6);
  EXPECT_EQ(Units(out.Out(6)), u"a\xEEC3\0"s);
  EXPECT_EQ(DynConvS2W("a\0b", &out.msg, 3, DYNCONV_NO_BOM | DYNCONV_COUNT), 8);
  EXPECT_EQ(Units(out.Out(8)), u"a\0b\0"s);
}

// ----------------------------------------------------------------------------------------
// Both directions

TEST(DynConv, OverlongNulNeverEndsAMessageField) {
  // Escaping C0 80 and ED A0 80 means no zero unit appears inside a field. The UTF-16 form
  // therefore keeps the message's field structure; W2S restores the exact bytes, and the parser
  // yields the original byte fields.
  const std::string message = "15\0 a\xC0\x80z\0 \xED\xA0\x80\0\0"s;
  CallerBuffer wide(64);
  const long w = DynConvS2W(message.data(), &wide.msg, 0, DYNCONV_MESSAGE);
  ASSERT_GT(w, 0);
  const std::u16string units = Units(wide.Out(w));
  EXPECT_EQ(units,
            u"\xFEFF"
            u"15\0 a\xEEC0\xEE80z\0 \xEEED\xEEA0\xEE80\0\0"s);
  CallerBuffer narrow(64);
  const long n = DynConvW2S(W(wide.Out(w)), &narrow.msg, 0, DYNCONV_MESSAGE);
  ASSERT_EQ(n, static_cast<long>(message.size()));
  EXPECT_EQ(narrow.Out(n), message);

  StrMsg ctx;
  StrMsgInitL(&ctx);
  std::string text = wide.Out(w);
  ASSERT_EQ(StrParseStartNL(&ctx, text.data(), text.size()), 15);
  EXPECT_STREQ(StrParseNextL(&ctx), "a\xC0\x80z");
  EXPECT_STREQ(StrParseNextL(&ctx), "\xED\xA0\x80");
  EXPECT_EQ(StrParseNextL(&ctx), nullptr);
  StrMsgFreeL(&ctx);
}

// Byte strings mixing random bytes with valid, overlong, surrogate, escape-range and cut
// UTF-8 sequences.
std::string RandomText(std::mt19937& rng) {
  // Random bytes are drawn from 1..255, so no NUL cuts the text short for c_str. The fragments
  // include the five-byte F8 form and valid forms just outside the escape range, and each fragment
  // is cut to a random prefix of 1 to its full length.
  static const char* const kFragments[] = {
      "\xC3\xA9",     "\xE2\x82\xAC",     "\xF0\x9F\x98\x80", "\xEF\xBB\xBF",
      "\xEF\xBF\xBF", "\xC0\x80",         "\xC1\xBF",         "\xE0\x80\x80",
      "\xE0\x9F\xBF", "\xF0\x80\x80\x80", "\xED\xA0\x80",     "\xED\xBF\xBF",
      "\xEE\xBA\x80", "\xEE\xBB\xBF",     "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
      "\xE9",         "\xEE\xB9\xBF",     "\xF4\x8F\xBF\xBF",
  };
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<size_t> pick(0, std::size(kFragments) - 1);
  std::string text;
  const size_t pieces = rng() % 24;
  for (size_t i = 0; i < pieces; ++i) {
    if (rng() % 2) {
      text += static_cast<char>(byte(rng));
    } else {
      const std::string fragment = kFragments[pick(rng)];
      text += fragment.substr(0, 1 + rng() % fragment.size());  // sometimes cut short
    }
  }
  return text;
}

TEST(DynConv, RandomByteStringsRoundTripExactly) {
  // A fixed seed makes every run test the same 2000 texts.
  std::mt19937 rng(20261212);
  for (int i = 0; i < 2000; ++i) {
    const std::string text = RandomText(rng);
    for (const int flags : {0, int(DYNCONV_NO_BOM), int(DYNCONV_BIG_ENDIAN)}) {
      std::string utf16;
      ASSERT_EQ(RoundTrip(text, flags, &utf16), text)
          << testing::PrintToString(text) << " flags " << flags;
      // A unit from S2W is never 0 inside the text.
      const std::u16string units = Units(utf16, flags & DYNCONV_BIG_ENDIAN);
      // The first zero unit is the terminator at size - 1, so a mark, when present, and all
      // escapes are non-zero.
      EXPECT_EQ(units.find(u'\0'), units.size() - 1);
    }
    HeapPtr<KZ2_WCHAR> wide(StrNewCopyS2W(text.c_str()));
    HeapPtr<char> back(StrNewCopyW2S(wide.get()));
    ASSERT_EQ(std::string(back.get()), text);
    // The length functions must agree with the actual copies: StrLenS2W counts units and StrLenW2S
    // counts bytes.
    EXPECT_EQ(StrLenS2W(text.c_str()), lstrlenW(wide.get()));
    EXPECT_EQ(StrLenW2S(wide.get()), text.size());
  }
}

// A buffer one byte short fails with -1 and leaves every byte '#': "abc" needs 4 bytes with its
// NUL. For S2W, the mark (2), "ab" (4) and the zero unit (2) need 8 bytes.
TEST(DynConv, CallersFullBufferFailsAndStaysUnchanged) {
  CallerBuffer small(3);
  EXPECT_EQ(DynConvW2S(W(u"abc"s), &small.msg, 0, 0), -1);
  EXPECT_EQ(small.Out(3), "###");
  CallerBuffer exact(4);
  EXPECT_EQ(DynConvW2S(W(u"abc"s), &exact.msg, 0, 0), 4);
  CallerBuffer wide(7);  // mark + two units + terminator = 8 bytes
  EXPECT_EQ(DynConvS2W("ab", &wide.msg, 0, 0), -1);
  EXPECT_EQ(wide.Out(7), "#######");
  // A null context without DYNCONV_MEASURE has nowhere to write, so it fails.
  EXPECT_EQ(DynConvW2S(W(u"abc"s), nullptr, 0, 0), -1);
}

// Sizes are returned without writing. The euro is 3 bytes plus NUL, giving 4. For "é", mark, unit
// and zero unit give 6. The message stops at its double NUL after 7 units, so 2 + 14 gives 16.
TEST(DynConv, MeasureOnlyNeedsNoOutput) {
  EXPECT_EQ(DynConvW2S(W(u"\u20ac"s), nullptr, 0, DYNCONV_MEASURE), 4);
  EXPECT_EQ(DynConvS2W("\xC3\xA9", nullptr, 0, DYNCONV_MEASURE), 6);
  EXPECT_EQ(DynConvS2W("15\0 a\0\0", nullptr, 0, DYNCONV_MEASURE | DYNCONV_MESSAGE), 16);
}

// A context without a buffer gets an owned one: 40000 euros at 3 bytes plus the NUL give 120001,
// with the last euro starting at 119997. The 300000 bytes of 'x' then need 600002 bytes, so the
// owned buffer must grow again.
TEST(DynConv, OwnedOrEmptyContextGrows) {
  const std::u16string euros(40000, u'\u20ac');
  StrMsg ctx;
  StrMsgInitL(&ctx);
  ASSERT_EQ(DynConvW2S(W(euros), &ctx, 0, 0), 120001);
  EXPECT_TRUE(ctx.flags & STRMSG_OWNED);
  EXPECT_GE(ctx.buildSize, 120001u);
  EXPECT_EQ(ctx.length, 120000u);
  EXPECT_EQ(std::string(ctx.buf + 119997, 4), "\xE2\x82\xAC\0"s);
  // The owned buffer grows further for a longer result.
  const std::string longText(300000, 'x');
  ASSERT_EQ(DynConvS2W(longText.c_str(), &ctx, 0, DYNCONV_NO_BOM), 600002);
  EXPECT_GE(ctx.buildSize, 600002u);
  StrMsgFreeL(&ctx);

  // With the 100 KB limit on, the result must stay within it.
  StrMsgInitL(&ctx);
  StrMsgSet100kLimitL(&ctx, 1);
  // 120001 bytes exceeds the limit, so the conversion fails.
  EXPECT_EQ(DynConvW2S(W(euros), &ctx, 0, 0), -1);
  StrMsgFreeL(&ctx);
}

// ----------------------------------------------------------------------------------------
// Copies into a caller's buffer

TEST(StrCopy, StaysWithinMaxAndNeverSplitsACharacter) {
  // max is the room for text, not counting the terminator; a character that does not fit whole is
  // left out, so with max 3 the euro after "a" needs 4 bytes and is dropped. The NUL goes right
  // after the copied text, nothing beyond index max is touched, and the return value is the copied
  // length.
  const std::u16string wide =
      u"a\u20ac"
      u"b";  // 1 + 3 + 1 bytes
  const struct {
    size_t max;
    std::string expected;
  } w2s[] = {{0, ""},
             {1, "a"},
             {2, "a"},
             {3, "a"},
             {4, "a\xE2\x82\xAC"},
             {5,
              "a\xE2\x82\xAC"
              "b"},
             {9,
              "a\xE2\x82\xAC"
              "b"}};
  for (const auto& c : w2s) {
    std::string dst(12, '#');
    EXPECT_EQ(StrCopyW2S(dst.data(), W(wide), c.max), c.expected.size()) << c.max;
    EXPECT_EQ(dst.substr(0, c.expected.size() + 1), c.expected + '\0') << c.max;
    EXPECT_EQ(dst.find_first_not_of('#', c.max + 1), std::string::npos) << c.max;
  }
  const char* const narrow =
      "a\xF0\x9F\x98\x80"
      "b";  // 1 + 2 + 1 units
  const struct {
    size_t max;
    std::u16string expected;
  } s2w[] = {{0, u""},
             {1, u"a"},
             {2, u"a"},
             {3, u"a\xD83D\xDE00"},
             {4,
              u"a\xD83D\xDE00"
              u"b"}};
  // Here max counts units: the surrogate pair needs units 2 and 3, so with max 2 only "a" fits.
  for (const auto& c : s2w) {
    std::u16string dst(8, u'#');
    EXPECT_EQ(StrCopyS2W(reinterpret_cast<KZ2_WCHAR*>(dst.data()), narrow, c.max),
              c.expected.size())
        << c.max;
    EXPECT_EQ(dst.substr(0, c.expected.size() + 1), c.expected + u'\0') << c.max;
    EXPECT_EQ(dst.find_first_not_of(u'#', c.max + 1), std::u16string::npos) << c.max;
  }
}

// New copies of null give an empty string, while Null copies give nullptr. A non-UTF-8 byte
// survives the trip as escape U+EEE9.
TEST(StrCopy, NullSourcesGiveEmptyOrNullCopies) {
  HeapPtr<char> s(StrNewCopyW2S(nullptr));
  EXPECT_STREQ(s.get(), "");
  HeapPtr<KZ2_WCHAR> w(StrNewCopyS2W(nullptr));
  EXPECT_EQ(w.get()[0], 0);
  EXPECT_EQ(StrNullCopyW2S(nullptr), nullptr);
  EXPECT_EQ(StrNullCopyS2W(nullptr), nullptr);
  HeapPtr<KZ2_WCHAR> e(StrNullCopyS2W("\xE9"));
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(e.get())), u"\xEEE9");
  HeapPtr<char> back(StrNullCopyW2S(e.get()));
  EXPECT_STREQ(back.get(), "\xE9");
}

// ----------------------------------------------------------------------------------------
// Messages converted in place

TEST(UnicodeMessages, NarrowInPlaceAfterTheMark) {
  // The function for the mark's byte order narrows the message in place. é becomes the byte E9,
  // while the euro, which has no one-byte form, becomes '_'. The function for the other order
  // returns -1 without writing, and so does a null text.
  const std::u16string message = u"15\0 a\u00e9\u20ac\0\0"s;
  for (const bool big : {false, true}) {
    const std::string bytes = Utf16(u"\xFEFF"s + message, big);
    std::vector<char> text(bytes.begin(), bytes.end());  // exactly the message
    EXPECT_EQ(big ? MsgReversedUnicode2Ascii(text.data()) : MsgUnicode2Ascii(text.data()), 1);
    EXPECT_EQ(std::string(text.data(), 9), "15\0 a\xE9_\0\0"s);
    // The wrong order's function refuses and changes nothing.
    std::vector<char> other(bytes.begin(), bytes.end());
    EXPECT_EQ(big ? MsgUnicode2Ascii(other.data()) : MsgReversedUnicode2Ascii(other.data()), -1);
    EXPECT_EQ(std::string(other.begin(), other.end()), bytes);
  }
  EXPECT_EQ(MsgUnicode2Ascii(nullptr), -1);
}

// The buffer must hold twice the message: the 8 bytes widen to 16 bytes of little-endian units. No
// mark is written, and byte E9 becomes U+00E9.
TEST(UnicodeMessages, WidenInPlaceWithinTwiceTheSize) {
  const std::string message = "15\0 a\xE9\0\0"s;  // 8 bytes
  HeapPtr<char> buffer(static_cast<char*>(malloc(2 * message.size())));
  memcpy(buffer.get(), message.data(), message.size());
  ASSERT_EQ(MsgAscii2Unicode(buffer.get()), 1);
  EXPECT_EQ(std::string(buffer.get(), 16), Utf16(u"15\0 a\u00e9\0\0"sv));
}

// Every unit is swapped up to and including the double zero, while the following 0x4100 is left
// alone. BufReversedUnicode2Unicode swaps exactly the given count, so only the first two units
// change back.
TEST(UnicodeMessages, SwapsUnitsUpToTheDoubleNul) {
  std::u16string units = u"\xFFFE\x3100\0\x6100\0\0\x4100"s;
  MsgReversedUnicode2Unicode(reinterpret_cast<KZ2_WCHAR*>(units.data()));
  EXPECT_EQ(units, u"\xFEFF\x0031\0\x0061\0\0\x4100"s);
  BufReversedUnicode2Unicode(reinterpret_cast<KZ2_WCHAR*>(units.data()), 2);
  EXPECT_EQ(units, u"\xFFFE\x3100\0\x0061\0\0\x4100"s);
}

// MsgCheckLEBOM reads bytes (FF FE gives 1, FE FF gives 2), while MsgCheckBOM reads one unit in
// host order. Text without a mark, or null, gives 0.
TEST(UnicodeMessages, RecognisesByteOrderMarks) {
  EXPECT_EQ(MsgCheckLEBOM("\xFF\xFE"), 1);
  EXPECT_EQ(MsgCheckLEBOM("\xFE\xFF"), 2);
  EXPECT_EQ(MsgCheckLEBOM("15"), 0);
  EXPECT_EQ(MsgCheckLEBOM(nullptr), 0);
  const char16_t native[] = {0xFEFF, 0xFFFE};  // host order
  EXPECT_EQ(MsgCheckBOM(&native[0]), 1);
  EXPECT_EQ(MsgCheckBOM(&native[1]), 2);
  EXPECT_EQ(IsStringMarkedUnicode(&native[0]), 1);
  EXPECT_EQ(IsStringMarkedUnicode("ab"), 0);
}

// ----------------------------------------------------------------------------------------
// Nesting marks

TEST(NestingMarks, MessageBecomesOneTextAndBack) {
  // Field separators become 0x03, so the message reads as one C string; the final NUL of the field
  // stays, and the conversion back restores it. The WithZeros variant also turns that final NUL
  // into 0x03. Null arguments are accepted.
  char message[] = "15\0 abc\0";  // the array's own NUL is the final NUL
  MsgConvertNullToChar(message);
  EXPECT_EQ(std::string(message, sizeof message), "15\x03 abc\0\0"s);
  MsgConvertCharToNull(message);
  EXPECT_EQ(std::string(message, sizeof message), "15\0 abc\0\0"s);

  char zeros[] = "15\0 abc\0";
  MsgConvertNullToCharWithZeros(zeros);
  EXPECT_EQ(std::string(zeros, sizeof zeros), "15\x03 abc\x03\0"s);

  char text[] =
      "a\x03"
      "b\x03";
  StrConvertCharToNull(text);
  EXPECT_EQ(std::string(text, sizeof text), "a\0b\0\0"s);
  MsgConvertNullToChar(nullptr);
  StrConvertCharToNull(nullptr);
}

// ----------------------------------------------------------------------------------------
// Unit classes

TEST(Utf16Classes, MaxBitsByLimit) {
  // Classes are 7 for ASCII, 8 for Latin-1, 16 for other units and 20 for a surrogate pair. From
  // these cases, limit 0 gives the widest class in the whole text, and -1 gives the first unit's
  // class. A positive limit gives the first class above it, or the limit itself when none is: for
  // "a€é" with limit 7 that is 16.
  const struct {
    std::u16string text;
    int limit;
    int expected;
  } cases[] = {
      {u"", 0, 0},
      {u"", -1, 0},
      {u"", 8, 8},
      {u"ab", 0, 7},
      {u"ab", -1, 7},
      {u"ab", 7, 7},
      {u"a\u00e9", 0, 8},
      {u"a\u00e9", 7, 8},
      {u"a\u00e9", 8, 8},
      {u"\u00e9a", -1, 8},
      {u"a\u00e9\u20ac", 7, 8},  // the first unit above the limit
      {u"a\u20ac\u00e9", 7, 16},
      {u"a\u20ac\u00e9", 0, 16},
      {u"a\u20ac\u00e9", 16, 16},
      {u"\u20ac\xD83D\xDE00", 0, 20},
      {u"\u20ac\xD83D\xDE00", 16, 20},
      {u"\u20ac\xD83D\xDE00", -1, 16},
      {u"\xDC00", 0, 16},  // a low surrogate is 16
      {u"\xD83D\xDE00", 20, 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrMaxBitsUTF16LE(W(c.text), c.limit), c.expected)
        << testing::PrintToString(c.text) << " limit " << c.limit;
  }
}

// Only units U+EE80..U+EEFF count as raw-byte escapes; null text has none and counts as pure
// ASCII.
TEST(Utf16Classes, RawEscapesAndPureAscii) {
  EXPECT_EQ(StrUsesPUAspecialUTF16LE(W(u"a\xEE80"s)), 1);
  EXPECT_EQ(StrUsesPUAspecialUTF16LE(W(u"\xEEFF"s)), 1);
  EXPECT_EQ(StrUsesPUAspecialUTF16LE(W(u"a\xEE7F\xEF00"s)), 0);
  EXPECT_EQ(StrUsesPUAspecialUTF16LE(nullptr), 0);
  EXPECT_EQ(StrIsPureAscii("plain text~"), 1);
  EXPECT_EQ(StrIsPureAscii("caf\xC3\xA9"), 0);
  EXPECT_EQ(StrIsPureAscii(nullptr), 1);
}

// ----------------------------------------------------------------------------------------
// uuencode

TEST(Uuencode, EncodesAndDecodesIncludingShortTails) {
  // Each 3 bytes become four 6-bit values plus 32, with a zero value written as a blank. Short
  // tails give 2 or 3 characters, and no length prefix or line break is added. For example, "a"
  // (0x61) splits into 24 and 16, which become '8' and '0'.
  const struct {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"", ""},           {"a", "80"},          {"ab", "86("},
      {"Cat", "0V%T"},    {"@", "0 "},  // a zero group is a blank
      {"Cats", "0V%T<P"}, {"Cats!", "0V%T<R$"}, {"\xFF\xFE\x80\x01", "__Z  0"},
  };
  for (const auto& c : cases) {
    char* encoded = nullptr;
    ASSERT_EQ(uuencode(c.text.c_str(), &encoded), 0);
    HeapPtr<char> e(encoded);
    EXPECT_EQ(std::string(encoded), c.encoded) << c.text;
    char* decoded = nullptr;
    ASSERT_EQ(uudecode(encoded, &decoded), 0);
    HeapPtr<char> d(decoded);
    EXPECT_EQ(std::string(decoded), c.text);
  }
}

TEST(Uuencode, RefusesNullAndALoneTrailingCharacter) {
  // The output starts non-null so the test can see that a failure resets it.
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(uuencode(nullptr, &out), -1);
  EXPECT_EQ(out, nullptr);
  // A single character after a full group of four carries only 6 bits, not enough for a byte, so
  // decoding fails.
  EXPECT_EQ(uudecode("0V%T0", &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(uudecode(nullptr, &out), -1);
}

// ----------------------------------------------------------------------------------------
// Byte <-> unit copies

TEST(NarrowWide, CopiesWithinMaxOrMeasures) {
  // A max of 0 only measures. The return value includes the terminator, so "ab€" measures 4, and
  // each unit is copied as its low byte. Going the other way, each byte widens as a Latin-1 unit.
  const std::u16string wide = u"ab\u20ac";
  char narrow[8];
  memset(narrow, '#', sizeof narrow);
  EXPECT_EQ(StrCopyW2A(narrow, W(wide), 0), 4u);  // measures only
  EXPECT_EQ(narrow[0], '#');
  EXPECT_EQ(StrCopyW2A(narrow, W(wide), 2), 3u);
  EXPECT_EQ(std::string(narrow, 4), "ab\0#"s);
  EXPECT_EQ(StrCopyW2A(narrow, W(wide), 7), 4u);
  EXPECT_EQ(std::string(narrow, 4), "ab\xAC\0"s);  // the low byte

  std::u16string units(6, u'#');
  KZ2_WCHAR* const dst = reinterpret_cast<KZ2_WCHAR*>(units.data());
  EXPECT_EQ(StrCopyA2W(dst, "a\xE9", 0), 3u);
  EXPECT_EQ(units[0], u'#');
  EXPECT_EQ(StrCopyA2W(dst, "a\xE9z", 2), 3u);
  EXPECT_EQ(units.substr(0, 4), u"a\u00e9\0#"s);  // 0xE9 widens to U+00E9

  // Only text whose units all fit in one byte converts this way.
  EXPECT_EQ(IsConvertableW2A(W(u"a\u00e9"s)), 1);
  EXPECT_EQ(IsConvertableW2A(W(u"a\u0100"s)), 0);
  EXPECT_EQ(lstrlenW(W(wide)), 3u);
  EXPECT_EQ(lstrlenA(nullptr), 0u);
}

TEST(NarrowWide, HeapCopies) {
  // New and Null variants differ here: StrNewCopyW2A encodes UTF-8, while StrNullCopyW2A keeps low
  // bytes.
  HeapPtr<char> utf8(StrNewCopyW2A(W(u"\u00e9\xD83D\xDE00"s)));  // through UTF-8
  EXPECT_STREQ(utf8.get(), "\xC3\xA9\xF0\x9F\x98\x80");
  HeapPtr<char> low(StrNullCopyW2A(W(u"\u00e9x"s)));  // low bytes
  EXPECT_STREQ(low.get(), "\xE9x");
  HeapPtr<KZ2_WCHAR> wide(StrNullCopyA2W("\xE9x"));
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(wide.get())), u"\u00e9x");
  HeapPtr<KZ2_WCHAR> empty(StrNewCopyA2W(nullptr));
  EXPECT_EQ(empty.get()[0], 0);
  EXPECT_EQ(StrNullCopyA2W(nullptr), nullptr);
  EXPECT_EQ(StrNullCopyW2A(nullptr), nullptr);
}

// ----------------------------------------------------------------------------------------
// iconv

TEST(Iconv, ConvertsFromAndToACodeSet) {
  // StrNullCopyAdjustLC converts text from the named code set to UTF-8, and the _input variant
  // converts UTF-8 to it. The UTF-32LE case checks 8 characters of 4 bytes each, plus a 4-byte
  // zero terminator.
  HeapPtr<char> utf8(StrNullCopyAdjustLC("caf\xE9 \xA7", "ISO-8859-1"));
  ASSERT_NE(utf8.get(), nullptr);
  EXPECT_STREQ(utf8.get(), "caf\xC3\xA9 \xC2\xA7");
  HeapPtr<char> latin(StrNullCopyAdjustLC_input("caf\xC3\xA9", "ISO-8859-1"));
  ASSERT_NE(latin.get(), nullptr);
  EXPECT_STREQ(latin.get(), "caf\xE9");
  // Output longer than three times the input still converts whole.
  HeapPtr<char> wide(StrNullCopyAdjustLC_input("abcdefgh", "UTF-32LE"));
  ASSERT_NE(wide.get(), nullptr);
  std::string expected;
  // The std::string literal has no trailing NUL, so exactly 8 characters are expanded.
  for (const char c : "abcdefgh"s) expected += c + "\0\0\0"s;
  EXPECT_EQ(std::string(wide.get(), 36), expected + "\0\0\0\0"s);
}

// An unknown code set, a character the target lacks and input that is not UTF-8 all give nullptr;
// IsValidUXLocale reports whether a code set name is usable.
TEST(Iconv, RefusesUnknownCodeSetsAndUnconvertibleInput) {
  EXPECT_EQ(StrNullCopyAdjustLC("abc", "NO-SUCH-CODESET"), nullptr);
  EXPECT_EQ(StrNullCopyAdjustLC_input("\xE2\x82\xAC", "ISO-8859-1"), nullptr);  // no euro
  EXPECT_EQ(StrNullCopyAdjustLC_input("caf\xE9", "ISO-8859-1"), nullptr);       // not UTF-8
  EXPECT_EQ(StrNullCopyAdjustLC(nullptr, "ISO-8859-1"), nullptr);
  EXPECT_EQ(IsValidUXLocale("ISO-8859-1"), 1);
  EXPECT_EQ(IsValidUXLocale("UTF-8"), 1);
  EXPECT_EQ(IsValidUXLocale("NO-SUCH-CODESET"), 0);
  EXPECT_EQ(IsValidUXLocale(nullptr), 0);
}

}  // namespace
