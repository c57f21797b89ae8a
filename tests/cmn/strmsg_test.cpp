// Text messages: byte layout, size policy and bounds, appends and their rollback, typed
// fields, bounded parsing of received texts, and ownership moves between the build and
// receive slots (run under ASan for leaks, double frees and reads past a text's size).
#include "cmn/strmsg.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmn/ctxreg.h"
#include "cmn/dbg.h"
#include "cmn/safemem.h"
#include "testutil.h"

namespace {

using vexa_test::EnvGuard;
using vexa_test::ReadFile;
using vexa_test::TempDir;

// Takes an explicit length so that embedded NULs stay in the expected text; building from a plain
// C string would stop at the first NUL.
std::string Bytes(const char* p, size_t n) { return std::string(p, n); }

// The expected text of a message with these fields.
std::string Msg(std::initializer_list<std::string> fields) {
  // Each field ends with a NUL, and every field after the first is preceded by a space; one more
  // NUL closes the message. For example, Msg({"33", "x"}) gives "33\0 x\0\0", which is 7 bytes,
  // and Msg({"34"}) gives "34\0\0".
  std::string text;
  for (const std::string& f : fields) {
    if (!text.empty()) text += ' ';
    text += f;
    text += '\0';
  }
  return text + '\0';
}

// Substitutes a visible marker for a null value, so SCOPED_TRACE can stream environment settings
// that are left unset.
const char* Shown(const char* value) { return value ? value : "(unset)"; }

// The whole message text of the build buffer, final NUL included.
std::string BuildText(StrMsg* m) { return Bytes(m->buf, StrMsgSizeBufL(m)); }

// A heap copy of exactly `text.size()` bytes, so that ASan sees any read past it.
char* ExactCopy(const std::string& text) {
  // The block comes from malloc, so every caller releases it with free() once the context no
  // longer points into it.
  char* const p = static_cast<char*>(malloc(text.size()));
  memcpy(p, text.data(), text.size());
  return p;
}

// Every test starts from fixed size bounds, whatever the environment holds, and with m
// initialised. TearDown frees m and the default context's block, then restores the three globals
// so one test's settings never reach the next.
class StrMsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The globals are saved because several tests overwrite them, for example with a 102400
    // maximum or an oversize factor of 2.
    savedMax_ = dynBufMax;
    savedOpt_ = dynBufOpt;
    savedOversize_ = dynBufOversize;
    // The worked numbers in the tests depend on these values; for example, a fresh dynamic build
    // buffer is 2016 bytes.
    dynBufMax = 0xFFFFFF;
    dynBufOpt = 2016;
    dynBufOversize = 1;
    StrMsgInitL(&m);
  }
  void TearDown() override {
    // Freeing the context block releases the default context as well, so tests that use the
    // functions without L see a fresh one.
    StrMsgFreeL(&m);
    CmnFreeContextEx(pcmnMasterContext, CMN_CTX_STRMSG);
    dynBufMax = savedMax_;
    dynBufOpt = savedOpt_;
    dynBufOversize = savedOversize_;
  }

  // Tests often restart this one context, and they rely on Start, Init, Make and Attach to reuse
  // or replace its buffer without leaking.
  StrMsg m;

 private:
  int32_t savedMax_ = 0, savedOpt_ = 0, savedOversize_ = 0;
};

// --- Layout and size walk -------------------------------------------------------------

TEST_F(StrMsgTest, BuildsTheElevenByteLayout) {
  // A null buffer with size 0 asks for a dynamic buffer; 15 is the message number, and the last
  // argument is the limit flag (tests that pass 1 see STRMSG_LIMIT).
  ASSERT_EQ(StrMsgStartExL(&m, nullptr, 0, 15, 0), 0);
  ASSERT_EQ(StrMsgAppendL(&m, "abc"), 0);
  // A null field is appended as an empty field, a space followed by a NUL.
  ASSERT_EQ(StrMsgAppendL(&m, nullptr), 0);
  // The 11 bytes are "15\0" (3), " abc\0" (5), " \0" (2) and the closing NUL (1). The length of 10
  // leaves out only that closing NUL, while StrMsgTSize counts it.
  EXPECT_EQ(BuildText(&m), Bytes("15\0 abc\0 \0\0", 11));
  EXPECT_EQ(m.length, 10u);
  EXPECT_EQ(StrMsgTSize(m.buf), 11u);
  EXPECT_TRUE(m.flags & STRMSG_OWNED);
}

TEST_F(StrMsgTest, EmptyFirstFieldIsTwoNulsAndDoesNotParse) {
  // InitEx with no number leaves an empty message of length 0, so the appended "" becomes an empty
  // first field.
  ASSERT_EQ(StrMsgInitExL(&m, nullptr, 0, 0), 0);
  ASSERT_EQ(StrMsgAppendL(&m, ""), 0);
  EXPECT_EQ(BuildText(&m), Bytes("\0\0", 2));
  EXPECT_EQ(m.length, 1u);
  // Parsing needs a number in the first field, so an empty one gives -1 and clears the cursor; a
  // later Next then returns null instead of reading.
  EXPECT_EQ(StrParseStartL(&m, nullptr), -1);
  EXPECT_EQ(m.cursor, nullptr);
  EXPECT_EQ(StrParseNextL(&m), nullptr);
}

TEST_F(StrMsgTest, ParseStartReadsTheFirstField) {
  // Each case gives a text, the value StrParseStartNL should return, and the first field after the
  // number.
  struct Case {
    std::string text;
    int number;
    const char* firstField;  // null: no field
  } const cases[] = {
      {Bytes("0\0\0", 3), 0, nullptr},        {Bytes("42\0 x\0\0", 7), 42, "x"},
      {Bytes("-7\0 \0\0", 6), -7, ""},        {Bytes("12ab\0\0", 6), 12, nullptr},
      {Bytes("abc\0 x\0\0", 8), -1, nullptr}, {Bytes(" 0\0\0", 4), -1, nullptr},
  };
  // The start value is the leading number, so "-7" gives -7. Trailing letters ("12ab") still yield
  // 12, but with no field after it. A first field that is not a number, or that starts with a
  // space, gives -1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char* const text = ExactCopy(c.text);
    // The exact size is passed, so the start and every later Next stay within it.
    EXPECT_EQ(StrParseStartNL(&m, text, c.text.size()), c.number);
    const char* const field = StrParseNextL(&m);
    if (c.firstField)
      EXPECT_STREQ(field, c.firstField);
    else
      EXPECT_EQ(field, nullptr);
    // Parsing ends before the copy is freed, so the context keeps no cursor into freed memory.
    StrMsgParseDoneL(&m);
    free(text);
  }
}

TEST_F(StrMsgTest, SizeWalkStaysInsideTheAvailableBytes) {
  // Each case gives a text, the number of bytes the walk may look at, and the size expected.
  struct Case {
    std::string text;
    size_t available;
    size_t size;  // 0: not ended within `available`
  } const cases[] = {
      {Bytes("15\0 abc\0 \0\0", 11), 11, 11},
      {Bytes("15\0 abc\0 \0\0", 11), 10, 0},
      {Bytes("15\0 abc\0", 8), 8, 0},  // last field ended, message not
      {Bytes("15\0 abc", 7), 7, 0},    // last field not even ended
      {Bytes("\0\0", 2), 2, 2},
      {Bytes("\0", 1), 1, 0},
      {Bytes("15\0\0trailing", 12), 12, 4},
  };
  // The full size, closing NUL included, is returned only when that closing NUL lies within the
  // available bytes. For example, "15\0 abc\0 \0\0" has its last NUL at byte 11, so with 10 bytes
  // available the result is 0. Bytes after the end are ignored: "15\0\0trailing" measures 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char* const text = ExactCopy(c.text);
    EXPECT_EQ(StrMsgTSizeN(text, c.available), c.size);
    free(text);
  }
  // A null text measures 0, the same as a text that never ends.
  EXPECT_EQ(StrMsgTSizeN(nullptr, 10), 0u);
  EXPECT_EQ(StrMsgTSize(nullptr), 0u);
}

// --- Size policy and bounds ------------------------------------------------------------

TEST_F(StrMsgTest, PolicySizeTable) {
  // Each row sets the optimum and the maximum, then gives the needed size and the buffer size
  // DynBufOptimizeSize should choose (-1: refused).
  struct Case {
    int32_t opt, max;
    int64_t needed, size;
  } const cases[] = {
      {2016, 0xFFFFFF, -1, -1},
      {2016, 0xFFFFFF, 0, 2016},
      {2016, 0xFFFFFF, 2016, 2016},
      {2016, 0xFFFFFF, 2017, 16256},
      {2016, 0xFFFFFF, 16257, 102400},
      {2016, 0xFFFFFF, 20000, 102400},
      {2016, 0xFFFFFF, 102401, 204800},
      {2016, 0xFFFFFF, 204801, 262144},
      {2016, 0xFFFFFF, 300000, 327680},
      {2016, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF},  // rounding never passes the maximum
      {2016, 0xFFFFFF, 0x1000000, -1},
      {2016, 102400, 102400, 102400},
      {2016, 102400, 102401, -1},  // above the maximum even though a step would hold it
      {2016, 150000, 102401, 150000},
      {0xFFFFFF, 102400, 5, 102400},  // an optimum above the maximum is cut to it
      {512, 0xFFFFFF, 1, 512},
      {512, 0xFFFFFF, 513, 1024},
      {1024, 0xFFFFFF, 3000, 3072},
      {1, 0xFFFFFF, 777, 777},
      {1000, 102400, 102400, 102400},  // 103000 by rounding, cut to the maximum
      {1000, 102400, 102401, -1},
      {2016, 0xFFFFFF, INT64_MAX, -1},
  };
  // A negative need is refused. A need from 0 up to the optimum gets the optimum. Above it, with
  // optimum 2016, the rows step through 16256, 102400, 204800 and 262144, and 300000 gives 327680.
  // With optimum 512, 1024 or 1, the expected sizes are the next multiple of the optimum (3000
  // gives 3 × 1024 = 3072). Any result above the maximum is cut to it, as with 102400 rounding to
  // 103000 under optimum 1000, while a need above the maximum is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "opt " << c.opt << " max " << c.max << " n " << c.needed);
    dynBufOpt = c.opt;
    dynBufMax = c.max;
    EXPECT_EQ(DynBufOptimizeSize(c.needed), c.size);
  }
}

TEST_F(StrMsgTest, ConfigureKeepsBoundsFromTheEnvironment) {
  // Each case gives the three environment values (null: unset) and the values StrMsgConfigure
  // should leave in the globals.
  struct Case {
    const char *max, *opt, *oversize;  // null: unset
    int32_t wantMax, wantOpt, wantOversize;
  } const cases[] = {
      {nullptr, nullptr, nullptr, 0xFFFFFF, 2016, 1},
      {"50000", "0", "17", 0xFFFFFF, 2016, 1},
      {"102399", "-5", "0", 0xFFFFFF, 2016, 1},
      {"102400", "1", "1", 102400, 1, 1},
      {"268435455", "16777215", "16", 268435455, 16777215, 16},
      {"268435456", "16777216", "abc", 0xFFFFFF, 2016, 1},
      {"300000", "4096", "4", 300000, 4096, 4},
  };
  // The rows bracket each setting. The maximum is kept at 102400 and 268435455 but refused at
  // 102399 and 268435456. The optimum is kept at 1 and 16777215 but refused at 0, -5 and 16777216.
  // Oversize is kept at 1, 4 and 16 but refused at 0, 17 and "abc". A refused value falls back to
  // 0xFFFFFF, 2016 or 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << Shown(c.max) << " " << Shown(c.opt) << " " << Shown(c.oversize));
    EnvGuard max("KZ2_DYNBUFMAX", c.max);
    EnvGuard opt("KZ2_DYNBUFOPT", c.opt);
    EnvGuard oversize("KZ2_DYNBUFOVERSIZE", c.oversize);
    // Each global is set to 12345 first, so the checks prove Configure wrote a value even when it
    // is the default.
    dynBufMax = dynBufOpt = dynBufOversize = 12345;
    StrMsgConfigure();
    EXPECT_EQ(dynBufMax, c.wantMax);
    EXPECT_EQ(dynBufOpt, c.wantOpt);
    EXPECT_EQ(dynBufOversize, c.wantOversize);
  }
}

TEST_F(StrMsgTest, HundredKLimitStopsAt102400) {
  // After the number "1" the length is 2, so a field of L bytes needs 2 + L + 4 bytes.
  const std::string fits(102393, 'a');  // needs 102,399
  const std::string over(102394, 'b');  // needs 102,400
  // Passing 1 as the last argument turns on the 100K limit for this message.
  ASSERT_EQ(StrMsgStartExL(&m, nullptr, 0, 1, 1), 0);
  EXPECT_TRUE(m.flags & STRMSG_LIMIT);
  const std::string before = BuildText(&m);
  // The refused field leaves the text byte for byte as it was.
  EXPECT_EQ(StrMsgAppendL(&m, over.c_str()), -1);
  EXPECT_EQ(BuildText(&m), before);
  EXPECT_EQ(StrMsgAppendL(&m, fits.c_str()), 0);

  // Without the limit the same field is accepted. Its length is "1\0" (2), plus a space, the
  // 102394 bytes and their NUL.
  ASSERT_EQ(StrMsgStartExL(&m, nullptr, 0, 1, 0), 0);
  EXPECT_FALSE(m.flags & STRMSG_LIMIT);
  EXPECT_EQ(StrMsgAppendL(&m, over.c_str()), 0);
  EXPECT_EQ(m.length, 2u + 1 + over.size() + 1);
}

// With the maximum set to 102400, a 102400-byte field cannot fit even without the limit flag. The
// length stays at the 2 of "1\0", and the buffer never grows past the maximum.
TEST_F(StrMsgTest, NeededSizeAboveMaximumIsRefused) {
  dynBufMax = 102400;
  ASSERT_EQ(StrMsgStartExL(&m, nullptr, 0, 1, 0), 0);
  const std::string big(102400, 'x');
  EXPECT_EQ(StrMsgAppendL(&m, big.c_str()), -1);
  EXPECT_EQ(m.length, 2u);
  EXPECT_LE(m.buildSize, 102400u);
  // DynBufChkSizeL refuses a need far above the maximum, and refuses a negative need, as the
  // policy table does.
  EXPECT_EQ(DynBufChkSizeL(&m, int64_t(1) << 40, 0), -1);
  EXPECT_EQ(DynBufChkSizeL(&m, -1, 0), -1);
}

TEST_F(StrMsgTest, CallerBufferTakesNeededSizeUpToOneBelowItsSize) {
  // The caller's buffer is given as 20 bytes, and 8 guard bytes after it are filled with 0x5A to
  // catch any write past the size.
  constexpr size_t kSize = 20;
  char area[kSize + 8];
  memset(area, 0x5A, sizeof area);
  ASSERT_EQ(StrMsgStartExL(&m, area, kSize, 15, 1), 0);  // "15": length 3
  EXPECT_FALSE(m.flags & STRMSG_OWNED);
  // A field of L bytes needs 3 + L + 4 bytes: 12 needs 19 (fits), 13 needs 20 (refused).
  EXPECT_EQ(StrMsgAppendL(&m, "0123456789ABC"), -1);
  // The refused field leaves the started message "15\0\0" intact.
  EXPECT_EQ(BuildText(&m), Bytes("15\0\0", 4));
  EXPECT_EQ(StrMsgAppendL(&m, "0123456789AB"), 0);
  EXPECT_EQ(BuildText(&m), Bytes("15\0 0123456789AB\0\0", 18));
  // The guard bytes after the 20 given bytes must still hold 0x5A.
  for (size_t i = kSize; i < sizeof area; ++i) EXPECT_EQ(area[i], 0x5A) << i;
  EXPECT_EQ(m.buf, area);

  // A 2-byte caller buffer is refused by InitEx, and afterwards the context has nothing it can
  // parse.
  char tiny[2];
  EXPECT_EQ(StrMsgInitExL(&m, tiny, sizeof tiny, 0), -1);
  EXPECT_EQ(StrParseStartL(&m, nullptr), -1);
}

// StrMsgLocalL sets up a context on a caller's buffer with the limit on and an empty message,
// "\0\0", written into that buffer.
TEST_F(StrMsgTest, LocalContextIsLimitedAndEmpty) {
  char area[64];
  StrMsg local;
  ASSERT_EQ(StrMsgLocalL(&local, area, sizeof area), &local);
  EXPECT_TRUE(local.flags & STRMSG_LIMIT);
  EXPECT_EQ(local.length, 0u);
  EXPECT_EQ(Bytes(area, 2), Bytes("\0\0", 2));
  ASSERT_EQ(StrMsgAppendL(&local, "7"), 0);
  // Appending "7" to an empty message makes it the first field, so parsing reads 7 as the number.
  EXPECT_EQ(StrParseStartL(&local, nullptr), 7);
  StrMsgFreeL(&local);  // nothing owned: the stack buffer must not be freed
}

// By the policy table, a 50000-byte field grows the buffer to 102400, and a 150000-byte field
// grows it to 204800. The next Start keeps a 102400-byte buffer but replaces a 204800-byte one
// with a new 2016-byte buffer.
TEST_F(StrMsgTest, StartShrinksOnlyBuffersAbove100K) {
  ASSERT_EQ(StrMsgStartExL(&m, nullptr, 0, 1, 0), 0);
  EXPECT_EQ(m.buildSize, 2016u);
  ASSERT_EQ(StrMsgAppendL(&m, std::string(50000, 'a').c_str()), 0);
  EXPECT_EQ(m.buildSize, 102400u);
  ASSERT_EQ(StrMsgStartExL(&m, nullptr, 0, 2, 0), 0);
  EXPECT_EQ(m.buildSize, 102400u);  // reused for the next message
  ASSERT_EQ(StrMsgAppendL(&m, std::string(150000, 'b').c_str()), 0);
  EXPECT_EQ(m.buildSize, 204800u);
  ASSERT_EQ(StrMsgStartExL(&m, nullptr, 0, 3, 0), 0);
  EXPECT_EQ(m.buildSize, 2016u);
  EXPECT_EQ(BuildText(&m), Bytes("3\0\0", 3));
}

// With oversize 2, a receive of 9000 asks the policy for 9000 × 2 = 18000, which steps up to
// 102400. The receive check also drops the receive buffer left by PrepareForConcurrentAppend.
TEST_F(StrMsgTest, ReceiveSizesByOversizeAndDropsTheReceiveBuffer) {
  dynBufOversize = 2;
  ASSERT_EQ(StrMsgStartExL(&m, nullptr, 0, 9, 0), 0);
  StrMsgPrepareForConcurrentAppendL(&m);
  ASSERT_NE(m.rbuf, nullptr);
  EXPECT_EQ(DynBufChkSizeL(&m, 9000, DYNBUF_RECEIVE), 102400);  // policy size of 18,000
  EXPECT_EQ(m.rbuf, nullptr);
  EXPECT_EQ(m.buildSize, 102400u);
  EXPECT_TRUE(m.flags & STRMSG_OWNED);

  // A receive into a caller's buffer switches to a dynamic one and leaves the caller's alone.
  char area[32] = "untouched";
  ASSERT_EQ(StrMsgInitExL(&m, area, sizeof area, 0), 0);
  // Oversize is still 2, so 100 becomes 200, which the policy raises to the optimum of 2016. The
  // new owned buffer replaces the caller's area in the context, and the area itself is not
  // written.
  EXPECT_EQ(DynBufChkSizeL(&m, 100, DYNBUF_RECEIVE), 2016);
  EXPECT_NE(m.buf, area);
  EXPECT_TRUE(m.flags & STRMSG_OWNED);
}

// With an argument of 100, the 2016-byte buffer is kept, but one grown for a 20000-byte field
// (102400 by the table) is freed and the build size is cleared. With 0, even the 2016-byte buffer
// is freed.
TEST_F(StrMsgTest, ReleaseBufferKeepsOnlySmallBuffers) {
  ASSERT_EQ(StrMsgStartExL(&m, nullptr, 0, 1, 0), 0);
  StrMsgReleaseBufferL(&m, 100);
  EXPECT_NE(m.buf, nullptr);
  ASSERT_EQ(StrMsgAppendL(&m, std::string(20000, 'a').c_str()), 0);
  StrMsgReleaseBufferL(&m, 100);
  EXPECT_EQ(m.buf, nullptr);
  EXPECT_EQ(m.buildSize, 0u);
  ASSERT_EQ(StrMsgStartExL(&m, nullptr, 0, 1, 0), 0);
  StrMsgReleaseBufferL(&m, 0);
  EXPECT_EQ(m.buf, nullptr);
}

// --- Appends and rollback --------------------------------------------------------------

TEST_F(StrMsgTest, FailedAppendsLeaveTheMessageAsBefore) {
  // The buffer is 24 caller bytes with the limit on; "5\0 keep\0\0" takes 9 of them.
  char area[24];
  ASSERT_EQ(StrMsgStartExL(&m, area, sizeof area, 5, 1), 0);
  ASSERT_EQ(StrMsgAppendL(&m, "keep"), 0);
  const std::string before = BuildText(&m);
  const uint32_t length = m.length;

  // An N-append is all or nothing. "a" and "b" would fit, but the third field does not, so neither
  // stays and the length is unchanged.
  EXPECT_EQ(StrMsgNAppendL(&m, "a", "b", "way too long to fit", nullptr), -1);
  EXPECT_EQ(BuildText(&m), before);
  EXPECT_EQ(m.length, length);

  // A typed append is rolled back in the same way when a later conversion does not fit.
  EXPECT_EQ(StrMsgFAppendL(&m, "%d%s%d", 1, "far too long for the rest", 2), -1);
  EXPECT_EQ(BuildText(&m), before);

  // A bad conversion also takes back the fields appended before it.
  EXPECT_EQ(StrMsgFAppendL(&m, "%d%x", 1, 2), -1);
  EXPECT_EQ(BuildText(&m), before);
  EXPECT_EQ(StrMsgFAppendL(&m, "%dd", 1), -1);
  EXPECT_EQ(BuildText(&m), before);

  // A successful append writes over the old closing NUL and puts a new one after the last field.
  EXPECT_EQ(StrMsgNAppendL(&m, "a", "b", nullptr), 0);
  EXPECT_EQ(BuildText(&m), before.substr(0, before.size() - 1) + Bytes(" a\0 b\0\0", 7));
}

// In 8 bytes, "12" fits as the first field but "too long" does not. The rollback returns to length
// 0 and rewrites "\0\0", so the area still holds a valid empty message.
TEST_F(StrMsgTest, FailedAppendToAnEmptyStartKeepsItAValidMessage) {
  char area[8];
  ASSERT_EQ(StrMsgInitExL(&m, area, sizeof area, 0), 0);
  EXPECT_EQ(StrMsgNAppendL(&m, "12", "too long", nullptr), -1);
  EXPECT_EQ(m.length, 0u);
  EXPECT_EQ(Bytes(area, 2), Bytes("\0\0", 2));
}

// Unlike the L forms, TAppend on the default context keeps "ab", which was appended before the
// failing field, and stops there, so "cd" is never added.
TEST_F(StrMsgTest, TAppendKeepsFieldsBeforeAFailure) {
  char area[16];
  ASSERT_EQ(StrMsgStartEx(area, sizeof area, 3, 1), 0);
  EXPECT_EQ(StrMsgTAppend("ab", "much too long to fit", "cd", nullptr), -1);
  EXPECT_EQ(Bytes(area, StrMsgTSize(area)), Bytes("3\0 ab\0\0", 7));
}

TEST_F(StrMsgTest, MakeBuildsAWholeMessage) {
  char area[64];
  // Make starts the message with its number and appends each field up to the null. A caller buffer
  // turns the limit on; a dynamic buffer leaves it off.
  ASSERT_EQ(StrMsgMakeL(&m, area, sizeof area, 33, "x", "", "yz", nullptr), 0);
  EXPECT_TRUE(m.flags & STRMSG_LIMIT);
  EXPECT_EQ(BuildText(&m), Msg({"33", "x", "", "yz"}));
  ASSERT_EQ(StrMsgMakeL(&m, nullptr, 0, 34, nullptr), 0);
  EXPECT_FALSE(m.flags & STRMSG_LIMIT);
  EXPECT_EQ(BuildText(&m), Msg({"34"}));
}

// Mark records the current end and Cut returns to it. "b" and "c" are dropped, and later appends
// continue from the mark.
TEST_F(StrMsgTest, CutDropsFieldsSinceTheMark) {
  ASSERT_EQ(StrMsgStartExL(&m, nullptr, 0, 8, 0), 0);
  ASSERT_EQ(StrMsgAppendL(&m, "a"), 0);
  StrMsgMarkL(&m);
  ASSERT_EQ(StrMsgNAppendL(&m, "b", "c", nullptr), 0);
  StrMsgCutL(&m);
  EXPECT_EQ(BuildText(&m), Bytes("8\0 a\0\0", 6));
  ASSERT_EQ(StrMsgAppendL(&m, "d"), 0);
  EXPECT_EQ(BuildText(&m), Bytes("8\0 a\0 d\0\0", 9));
}

// --- Typed fields ----------------------------------------------------------------------

TEST_F(StrMsgTest, TypedFieldsRoundTrip) {
  // %O takes two unsigned words, low then high, and writes them in one field as "2 1" for 2^32 +
  // 2. %l writes an unsigned long, %f writes six decimals, and a null %s writes an empty field.
  int marker = 0;
  const uint64_t counter = (uint64_t(1) << 32) + 2;
  ASSERT_EQ(StrMsgStartExL(&m, nullptr, 0, 33, 0), 0);
  ASSERT_EQ(StrMsgFAppendL(&m, "%d%u%l%O%f%p%p%s%s%d", -5, 4000000000u, ~0ul,
                           unsigned(counter & 0xFFFFFFFF), unsigned(counter >> 32), 2.5,
                           static_cast<void*>(&marker), static_cast<void*>(nullptr), "text",
                           static_cast<const char*>(nullptr), 9),
            0);

  // ParseMessageL fills the array with the ten fields that follow the number.
  char* fields[10];
  ASSERT_EQ(StrParseStartL(&m, nullptr), 33);
  ASSERT_EQ(StrParseMessageL(&m, 10, fields), 0);
  EXPECT_STREQ(fields[0], "-5");
  EXPECT_STREQ(fields[1], "4000000000");
  EXPECT_STREQ(fields[2], "18446744073709551615");
  EXPECT_STREQ(fields[3], "2 1");
  EXPECT_STREQ(fields[4], "2.500000");
  EXPECT_STREQ(fields[8], "");  // null text: an empty field, and the rest still follows
  EXPECT_STREQ(fields[9], "9");

  int d = 0;
  unsigned u = 0;
  unsigned long l = 0;
  uint64_t o = 0;
  double f = 0;
  void* p1 = nullptr;
  void* p2 = &d;
  char s1[16], s2[16];
  ASSERT_EQ(StrParseStartL(&m, nullptr), 33);
  // %S takes a buffer and its size. %p restores a pointer, null included. d receives both the
  // first and the last %d, so it ends as 9.
  ASSERT_EQ(StrParseMessageFL(&m, "%d%u%l%O%f%p%p%s%S%d", &d, &u, &l, &o, &f, &p1, &p2, s1, s2,
                              sizeof s2, &d),
            0);
  EXPECT_EQ(d, 9);
  EXPECT_EQ(u, 4000000000u);
  EXPECT_EQ(l, ~0ul);
  EXPECT_EQ(o, counter);
  EXPECT_EQ(f, 2.5);
  EXPECT_EQ(p1, &marker);
  EXPECT_EQ(p2, nullptr);
  EXPECT_STREQ(s1, "text");
  EXPECT_STREQ(s2, "");
}

// A %O field holding one number writes that number to the low word and 0 to the high word,
// overwriting both starting values.
TEST_F(StrMsgTest, SixtyFourBitFieldWithOneNumberHasHighWordZero) {
  uint32_t words[2] = {0xDEAD, 0xBEEF};
  ASSERT_EQ(StrMsgMakeL(&m, nullptr, 0, 1, "7", nullptr), 0);
  ASSERT_EQ(StrParseStartL(&m, nullptr), 1);
  ASSERT_EQ(StrParseMessageFL(&m, "%O", words), 0);
  EXPECT_EQ(words[0], 7u);
  EXPECT_EQ(words[1], 0u);
}

TEST_F(StrMsgTest, TypedParseRefusesBadFieldsAndFormats) {
  // Each format is parsed against the message "2 10 11 abc" with the expected result; formats may
  // stop early, but every conversion must find a field that fits it.
  struct Case {
    const char* format;
    int result;
  } const cases[] = {
      {"%d%d", 0},                                   // fields may remain
      {"%d%d%s", 0},  {"%d%d%s%s", -1},              // a field missing
      {"%d%d%d", -1},                                // "abc" is no number
      {"%d%d%O", -1}, {"%d%d%f", -1},   {"%x", -1},  // unknown letter
      {"d", -1},                                     // not a conversion
      {"%", -1},      {"", 0},
  };
  // "abc" fails any numeric conversion, and %s%s asks for one field more than the message has, so
  // both give -1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    ASSERT_EQ(StrMsgMakeL(&m, nullptr, 0, 2, "10", "11", "abc", nullptr), 0);
    ASSERT_EQ(StrParseStartL(&m, nullptr), 2);
    int a = 0, b = 0;
    char s1[8], s2[8];
    // %s and %O/%f conversions of the third field all get a buffer large enough for any.
    alignas(8) char third[16];
    // The argument list follows the format: two text buffers for %s%s, otherwise one buffer large
    // enough for any single third conversion.
    if (strstr(c.format, "%s%s"))
      EXPECT_EQ(StrParseMessageFL(&m, c.format, &a, &b, s1, s2), c.result);
    else
      EXPECT_EQ(StrParseMessageFL(&m, c.format, &a, &b, third), c.result);
  }
}

// "abcdef" with its NUL needs 7 bytes, so a 6-byte %S is refused and its buffer is emptied; a
// 7-byte buffer takes it exactly.
TEST_F(StrMsgTest, BoundedTextConversionRefusesALongerField) {
  ASSERT_EQ(StrMsgMakeL(&m, nullptr, 0, 4, "abcdef", "abcdef", nullptr), 0);
  ASSERT_EQ(StrParseStartL(&m, nullptr), 4);
  char small[6] = "xxxxx";
  EXPECT_EQ(StrParseMessageFL(&m, "%S", small, sizeof small), -1);
  EXPECT_STREQ(small, "");
  char exact[7];
  EXPECT_EQ(StrParseMessageFL(&m, "%S", exact, sizeof exact), 0);
  EXPECT_STREQ(exact, "abcdef");
}

// A de_DE locale is built into a temporary directory and loaded through LOCPATH; the test is
// skipped where either step fails. Restore sets LC_NUMERIC back to "C" on every exit. Under the
// comma locale, %f still writes a full stop, and parsing accepts both "2.500000" and "3,75".
TEST_F(StrMsgTest, FloatUsesAFullStopUnderACommaLocale) {
  TempDir dir;
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + dir.path() + "/de_DE.UTF-8' >/dev/null 2>&1";
  if (system(command.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE";
  EnvGuard locpath("LOCPATH", dir.path().c_str());
  if (!setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE locale not loadable";
  struct Restore {
    ~Restore() { setlocale(LC_NUMERIC, "C"); }
  } restore;
  // Without a real comma decimal point, the checks below would prove nothing about the locale.
  ASSERT_STREQ(localeconv()->decimal_point, ",");

  ASSERT_EQ(StrMsgStartExL(&m, nullptr, 0, 1, 0), 0);
  ASSERT_EQ(StrMsgFAppendL(&m, "%f%f", 2.5, -0.125), 0);
  ASSERT_EQ(StrMsgAppendL(&m, "3,75"), 0);
  EXPECT_EQ(BuildText(&m), Msg({"1", "2.500000", "-0.125000", "3,75"}));
  double a = 0, b = 0, c = 0;
  ASSERT_EQ(StrParseStartL(&m, nullptr), 1);
  ASSERT_EQ(StrParseMessageFL(&m, "%f%f%f", &a, &b, &c), 0);
  EXPECT_EQ(a, 2.5);
  EXPECT_EQ(b, -0.125);
  EXPECT_EQ(c, 3.75);
}

// --- Bounded parsing of received texts -------------------------------------------------

TEST_F(StrMsgTest, UnendedReceivedTextIsNeverReadPastItsSize) {
  const std::string texts[] = {
      Bytes("15\0 abc\0", 8),
      Bytes("15\0 abc", 7),
      Bytes("15", 2),
      Bytes("1", 1),
  };
  // Each text ends before its closing NUL. The start fails, no cursor remains, no receive size is
  // reported, and Use and CopyNew refuse the same text.
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    char* const text = ExactCopy(t);
    EXPECT_EQ(StrParseStartNL(&m, text, t.size()), -1);
    EXPECT_EQ(StrParseNextL(&m), nullptr);
    EXPECT_EQ(StrMsgSizeRBufL(&m), 0u);
    StrMsgParseDoneL(&m);
    EXPECT_EQ(StrMsgUseL(&m, text, t.size()), -1);
    EXPECT_EQ(StrMsgCopyNew(text, t.size(), &m), -1);
    free(text);
  }
}

// Given its exact size, the text parses. NNext fills a and b in one call, and ParseDone drops the
// receive buffer.
TEST_F(StrMsgTest, ReceivedTextWithItsSizeParses) {
  const std::string t = Bytes("15\0 abc\0 \0\0", 11);
  char* const text = ExactCopy(t);
  ASSERT_EQ(StrParseStartNL(&m, text, t.size()), 15);
  char *a = nullptr, *b = nullptr;
  ASSERT_EQ(StrParseNNextL(&m, 2, &a, &b), 0);
  EXPECT_STREQ(a, "abc");
  EXPECT_STREQ(b, "");
  EXPECT_EQ(StrParseNextL(&m), nullptr);
  EXPECT_EQ(StrMsgSizeRBufL(&m), 11u);
  StrMsgParseDoneL(&m);
  EXPECT_EQ(m.rbuf, nullptr);

  // Use makes the caller's text the build text without owning it; the length of 10 is the 11 bytes
  // minus the closing NUL.
  ASSERT_EQ(StrMsgUseL(&m, text, t.size()), 15);
  EXPECT_EQ(m.buf, text);
  EXPECT_EQ(m.length, 10u);
  EXPECT_FALSE(m.flags & STRMSG_OWNED);
  EXPECT_EQ(StrParseStartL(&m, StrMsgGetBufL(&m)), 15);
  EXPECT_STREQ(StrParseNextL(&m), "abc");
  StrMsgFreeL(&m);  // not owned: stays the caller's
  free(text);
}

// The receive check sizes the build buffer for 100 bytes. Filled with 'x', the buffer has no end,
// so the start walks only its capacity and fails; a proper text written afterwards parses.
TEST_F(StrMsgTest, ReceivedIntoTheBuildBufferWalksOnlyItsCapacity) {
  const int64_t size = DynBufChkSizeL(&m, 100, DYNBUF_RECEIVE);
  ASSERT_GT(size, 0);
  memset(m.buf, 'x', size_t(size));  // a peer that never ends its message
  EXPECT_EQ(StrParseStartL(&m, nullptr), -1);
  EXPECT_EQ(StrMsgSizeBufL(&m), 0u);
  memcpy(m.buf, "12\0 ab\0\0", 9);
  EXPECT_EQ(StrParseStartL(&m, nullptr), 12);
  EXPECT_STREQ(StrParseNextL(&m), "ab");
}

TEST_F(StrMsgTest, NextFieldStaysInsideATextChangedAfterTheStart) {
  const std::string t = Bytes("15\0 abc\0 de\0\0", 14);
  char* const text = ExactCopy(t);
  ASSERT_EQ(StrParseStartNL(&m, text, t.size()), 15);
  // The size was checked once at the start. Once the later NULs are overwritten, Next still finds
  // no field end within the size and returns null instead of reading on.
  memset(text + 3, 'y', t.size() - 3);  // every later NUL gone
  EXPECT_EQ(StrParseNextL(&m), nullptr);
  EXPECT_EQ(StrParseNextL(&m), nullptr);
  StrMsgParseDoneL(&m);
  free(text);
}

TEST_F(StrMsgTest, NNextTakesBackTheCursorWhenFieldsAreMissing) {
  ASSERT_EQ(StrMsgMakeL(&m, nullptr, 0, 6, "a", "b", nullptr), 0);
  ASSERT_EQ(StrParseStartL(&m, nullptr), 6);
  // The sentinel is only compared and never dereferenced; it shows that a failed NNext writes no
  // output.
  char* const untouched = reinterpret_cast<char*>(0x1);
  char *x = untouched, *y = untouched, *z = untouched;
  // Asking for three fields when two remain fails as a whole: no outputs are written and the
  // cursor stays put.
  EXPECT_EQ(StrParseNNextL(&m, 3, &x, &y, &z), -1);
  EXPECT_EQ(x, untouched);
  EXPECT_EQ(y, untouched);
  EXPECT_STREQ(StrParseNextL(&m), "a");  // the cursor is where it was
  EXPECT_EQ(StrParseNNextL(&m, 1, &x), 0);
  EXPECT_STREQ(x, "b");
  EXPECT_EQ(StrParseNNextL(&m, 0), 0);

  // ParseMessageL refuses a count of 0. With a count of 3 over two fields it returns -1, yet
  // fields[1] is still filled with "b".
  char* fields[3] = {};
  ASSERT_EQ(StrParseStartL(&m, nullptr), 6);
  EXPECT_EQ(StrParseMessageL(&m, 0, fields), -1);
  EXPECT_EQ(StrParseMessageL(&m, 3, fields), -1);
  EXPECT_STREQ(fields[1], "b");
}

TEST_F(StrMsgTest, ParsesAUtf16MessageWithEitherByteOrder) {
  const std::string le = Bytes(
      "\xFF\xFE"
      "1\0"
      "5\0\0\0 \0a\0b\0c\0\0\0\0\0",
      20);
  const std::string be = Bytes(
      "\xFE\xFF\0"
      "1\0"
      "5\0\0\0 \0a\0b\0c\0\0\0\0",
      20);
  // Both 20-byte texts start with a byte-order mark. Either order parses to 15, and the field
  // comes back as the narrow string "abc".
  for (const std::string& t : {le, be}) {
    char* const text = ExactCopy(t);
    EXPECT_EQ(StrParseStartNL(&m, text, t.size()), 15);
    EXPECT_STREQ(StrParseNextL(&m), "abc");
    EXPECT_EQ(StrParseNextL(&m), nullptr);
    StrMsgParseDoneL(&m);
    free(text);
  }
}

// --- Ownership -------------------------------------------------------------------------

TEST_F(StrMsgTest, AttachOwnsOnlyWhenAsked) {
  char* const heap = static_cast<char*>(safe_malloc(32, "test", __LINE__));
  memcpy(heap, "4\0 q\0\0", 6);
  // MEASURE sets the length from the text, 5 for "4\0 q\0\0". OWNED lets the append reallocate the
  // safe_malloc block when it grows.
  StrMsgAttachBufL(&m, heap, 32, 0, STRMSG_ATTACH_OWNED | STRMSG_ATTACH_MEASURE);
  EXPECT_EQ(m.length, 5u);
  EXPECT_TRUE(m.flags & STRMSG_OWNED);
  ASSERT_EQ(StrMsgAppendL(&m, std::string(5000, 'g').c_str()), 0);  // grows the attached block
  EXPECT_EQ(StrParseStartL(&m, nullptr), 4);

  char area[16];
  memcpy(area, "5\0\0", 3);
  // Attaching a new buffer frees the owned heap block first. Without the OWNED flag, the context
  // does not own area; with the LIMIT flag, the limit is on.
  StrMsgAttachBufL(&m, area, sizeof area, 0, STRMSG_ATTACH_MEASURE | STRMSG_ATTACH_LIMIT);
  EXPECT_FALSE(m.flags & STRMSG_OWNED);  // the heap block was freed, not leaked
  EXPECT_TRUE(m.flags & STRMSG_LIMIT);
  EXPECT_EQ(m.length, 2u);
  // Detach gives nothing for a buffer the context does not own, and leaves that buffer in place.
  EXPECT_EQ(StrMsgDetachBufL(&m), nullptr);
  EXPECT_EQ(m.buf, area);
  StrMsgFreeL(&m);
  EXPECT_EQ(m.buf, area);  // a caller's buffer stays
}

TEST_F(StrMsgTest, DetachHandsTheBufferOverAndKeepsTheContextDynamic) {
  ASSERT_EQ(StrMsgMakeL(&m, nullptr, 0, 21, "x", nullptr), 0);
  // Detach hands the owned buffer to the caller, who frees it with safe_free. The context is
  // emptied but stays owned, so the next append allocates.
  char* const out = StrMsgDetachBufL(&m);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(m.buf, nullptr);
  EXPECT_EQ(m.buildSize, 0u);
  EXPECT_EQ(m.length, 0u);
  EXPECT_TRUE(m.flags & STRMSG_OWNED);
  EXPECT_EQ(Bytes(out, StrMsgTSize(out)), Bytes("21\0 x\0\0", 7));
  ASSERT_EQ(StrMsgAppendL(&m, "22"), 0);  // a fresh dynamic buffer
  EXPECT_NE(m.buf, out);
  safe_free(out, "test", __LINE__);
}

TEST_F(StrMsgTest, ConcurrentAppendParsesOneMessageWhileBuildingTheNext) {
  ASSERT_EQ(StrMsgMakeL(&m, nullptr, 0, 40, "first", "second", nullptr), 0);
  // The build text moves to the receive slot with STRMSG_ROWNED, and the build slot is left empty.
  StrMsgPrepareForConcurrentAppendL(&m);
  EXPECT_EQ(m.buf, nullptr);
  ASSERT_NE(m.rbuf, nullptr);
  EXPECT_TRUE(m.flags & STRMSG_ROWNED);
  ASSERT_EQ(StrParseStartL(&m, nullptr), 40);
  // This pointer points into the receive buffer, so building and growing the 30000-byte reply
  // below does not move it.
  char* const first = StrParseNextL(&m);
  ASSERT_EQ(StrMsgMakeL(&m, nullptr, 0, 41, "reply", nullptr), 0);
  ASSERT_EQ(StrMsgAppendL(&m, std::string(30000, 'r').c_str()), 0);
  EXPECT_STREQ(first, "first");
  EXPECT_STREQ(StrParseNextL(&m), "second");
  EXPECT_EQ(StrParseStartL(&m, nullptr), 40);  // still the received one

  // Once the receive buffer is detached, parsing falls back to the build text.
  char* const received = StrMsgDetachRBufL(&m);
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(m.rbuf, nullptr);
  EXPECT_EQ(StrParseStartL(&m, nullptr), 41);  // now the build text
  safe_free(received, "test", __LINE__);
}

TEST_F(StrMsgTest, BounceAppendsToTheReceivedMessageAndKeepsParsing) {
  ASSERT_EQ(StrMsgMakeL(&m, nullptr, 0, 50, "a", "b", nullptr), 0);
  StrMsgPrepareForConcurrentAppendL(&m);
  ASSERT_EQ(StrParseStartL(&m, nullptr), 50);
  EXPECT_STREQ(StrParseNextL(&m), "a");
  // Bounce moves the received text back into the build slot and keeps its ownership, so it is
  // freed once. The append below adds "c" after "b", and the cursor goes on into it.
  StrMsgPrepareForBounceL(&m, nullptr);
  EXPECT_EQ(m.rbuf, nullptr);  // moved to the build slot, still owned: freed once
  EXPECT_TRUE(m.flags & STRMSG_OWNED);
  ASSERT_EQ(StrMsgAppendL(&m, "c"), 0);
  EXPECT_EQ(BuildText(&m), Msg({"50", "a", "b", "c"}));
  EXPECT_STREQ(StrParseNextL(&m), "b");
  EXPECT_STREQ(StrParseNextL(&m), "c");
  StrMsgParseDoneL(&m);
}

TEST_F(StrMsgTest, BounceOfACallersTextAppendsWithinItsSize) {
  char area[16] = {};
  memcpy(area, "7\0 z\0\0", 6);
  // The size passed here, 16, bounds the later appends; "7\0 z\0\0" leaves a length of 5.
  ASSERT_EQ(StrParseStartNL(&m, area, sizeof area), 7);
  StrMsgPrepareForBounceL(&m, nullptr);
  EXPECT_EQ(m.buf, area);
  EXPECT_FALSE(m.flags & STRMSG_OWNED);
  EXPECT_EQ(m.length, 5u);
  EXPECT_EQ(StrMsgAppendL(&m, "123"), 0);  // needs 12 of 16
  EXPECT_EQ(StrMsgAppendL(&m, "45"), -1);  // would need 16
  EXPECT_EQ(BuildText(&m), Bytes("7\0 z\0 123\0\0", 11));
}

// CopyNew copies the text into an owned build buffer, with a length of 6 for the 7 bytes.
TEST_F(StrMsgTest, CopyNewTakesAPrivateCopy) {
  const std::string t = Bytes("60\0 v\0\0", 7);
  char* const text = ExactCopy(t);
  ASSERT_EQ(StrMsgCopyNew(text, t.size(), &m), 0);
  EXPECT_NE(m.buf, text);
  EXPECT_EQ(m.length, 6u);
  EXPECT_EQ(BuildText(&m), t);
  // CopyNew refuses a source that is its own build text, lies inside it, or is null.
  EXPECT_EQ(StrMsgCopyNew(m.buf, 0, &m), -1);      // its own build text
  EXPECT_EQ(StrMsgCopyNew(m.buf + 3, 0, &m), -1);  // inside it
  EXPECT_EQ(StrMsgCopyNew(nullptr, 0, &m), -1);
  free(text);

  char copy[8];
  // StrMsgCopy writes the whole message, 7 bytes, into the 8-byte area.
  StrMsgCopy(copy, m.buf);
  EXPECT_EQ(Bytes(copy, 7), t);
}

TEST_F(StrMsgTest, FieldOfTheOwnBuildTextSurvivesGrowth) {
  // "70 payload" has length 11; a field of 1,995 bytes brings it to 2,008 within the
  // 2,016-byte buffer, and appending "payload" again then needs 2,019: a reallocation.
  const std::string filler(1995, 'g');
  // The appended field points into the build buffer that this append reallocates, yet the result
  // must still hold "payload" twice.
  ASSERT_EQ(StrMsgMakeL(&m, nullptr, 0, 70, "payload", filler.c_str(), nullptr), 0);
  ASSERT_EQ(m.buildSize, 2016u);
  ASSERT_EQ(StrParseStartL(&m, nullptr), 70);
  const char* const field = StrParseNextL(&m);
  ASSERT_EQ(StrMsgAppendL(&m, field), 0);
  EXPECT_GT(m.buildSize, 2016u);
  EXPECT_EQ(BuildText(&m), Msg({"70", "payload", filler, "payload"}));

  // The parse cursor follows the text when an append moves it.
  ASSERT_EQ(StrParseStartL(&m, nullptr), 70);
  EXPECT_STREQ(StrParseNextL(&m), "payload");
  // The 20000-byte append moves the text again, and the next field read is still the filler.
  ASSERT_EQ(StrMsgAppendL(&m, std::string(20000, 'h').c_str()), 0);
  EXPECT_EQ(StrParseNextL(&m), filler);
}

TEST_F(StrMsgTest, TextInsideTheOwnedReceiveBufferIsRefused) {
  ASSERT_EQ(StrMsgMakeL(&m, nullptr, 0, 80, "7", nullptr), 0);
  StrMsgPrepareForConcurrentAppendL(&m);
  // "80\0 7\0\0" puts "7\0\0" at offset 4: a text inside the owned receive buffer.
  char* const inner = m.rbuf + 4;  // "7": a valid message of its own
  // Start and Use refuse a text inside the owned receive buffer and keep that buffer, so inner
  // stays readable.
  EXPECT_EQ(StrParseStartL(&m, inner), -1);
  EXPECT_NE(m.rbuf, nullptr);  // not dropped (it holds `inner`)
  EXPECT_EQ(StrMsgUseL(&m, inner, 3), -1);
  EXPECT_EQ(StrParseStartL(&m, nullptr), 80);
}

TEST_F(StrMsgTest, NewContextsAreDeletedAndTheDefaultIsKept) {
  StrMsg* made = StrMsgNew();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->flags, uint32_t(STRMSG_NEW));
  ASSERT_EQ(StrMsgMakeL(made, nullptr, 0, 1, "x", nullptr), 0);
  StrMsgPrepareForConcurrentAppendL(made);
  ASSERT_EQ(StrMsgMakeL(made, nullptr, 0, 2, "y", nullptr), 0);
  // Delete frees the build and receive buffers and the context, then nulls the pointer.
  StrMsgDelete(&made);  // both buffers and the context
  EXPECT_EQ(made, nullptr);

  // Delete does not destroy the default context; the pointer still equals what StrMsgGetGlobal
  // returns.
  StrMsg* global = StrMsgGetGlobal();
  ASSERT_NE(global, nullptr);
  EXPECT_TRUE(global->flags & STRMSG_DEFAULT);
  StrMsgDelete(&global);
  EXPECT_EQ(global, StrMsgGetGlobal());
}

// The default context holds a received message (90) and a build message (91) at once. Freeing the
// context block releases both, and the next StrMsgGetGlobal gives one with only STRMSG_DEFAULT set
// and no buffers.
TEST_F(StrMsgTest, DefaultContextReleasesItsBuffersWithItsBlock) {
  ASSERT_EQ(StrMsgMake(nullptr, 0, 90, "a", nullptr), 0);
  ASSERT_EQ(StrMsgAppend("b"), 0);
  StrMsgPrepareForConcurrentAppend();
  ASSERT_EQ(StrMsgStartEx(nullptr, 0, 91, 0), 0);
  EXPECT_EQ(StrParseStart(nullptr), 90);
  EXPECT_STREQ(StrParseNext(), "a");
  CmnFreeContextEx(pcmnMasterContext, CMN_CTX_STRMSG);  // ASan: nothing leaks
  StrMsg* const fresh = StrMsgGetGlobal();
  EXPECT_EQ(fresh->flags, uint32_t(STRMSG_DEFAULT));
  EXPECT_EQ(fresh->buf, nullptr);
  EXPECT_EQ(fresh->rbuf, nullptr);
}

// --- Trace of a message ----------------------------------------------------------------

TEST_F(StrMsgTest, TraceShowsFieldsAndADumpOfAtMost80Bytes) {
  // KZ2DBGDIR sends the trace files into the temporary directory, and the test is skipped unless
  // level 5 is on.
  TempDir dir;
  EnvGuard traceDir("KZ2DBGDIR", dir.path().c_str());
  DbgInitEx("strmsg", "1-400", "", "strmsgtest", 0);
  if (!DbgMatch(5)) GTEST_SKIP() << "tracing could not be switched on";

  ASSERT_EQ(StrMsgMakeL(&m, nullptr, 0, 15, "abc", std::string(100, 'z').c_str(), nullptr), 0);
  StrParseMessageToDebugsL(&m, nullptr, 5, "title", "> ", 1);
  // A first field that is not a number makes this text trace as an invalid message.
  char invalid[] = "x\0\0";
  StrParseMessageToDebugsL(&m, invalid, 5, "t", nullptr, 1);
  StrParseMessageToDebugsL(nullptr, nullptr, 5, "t", nullptr, 1);
  // The trace is flushed so the files are complete before they are read.
  fflush(DbgGetFd());

  // Every file whose name starts with KZ2DBG_ is joined. A 100-byte field takes the message past
  // 80 bytes, so the dump must carry the note that it was cut.
  std::string trace;
  if (DIR* d = opendir(dir.path().c_str())) {
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, "KZ2DBG_", 7) == 0) trace += ReadFile(dir / e->d_name);
    closedir(d);
  }
  EXPECT_NE(trace.find("+===== START [15] title"), std::string::npos) << trace;
  EXPECT_NE(trace.find("> abc"), std::string::npos);
  EXPECT_NE(trace.find("+===== END"), std::string::npos);
  EXPECT_NE(trace.find("BINARY MESSAGE DUMP:"), std::string::npos);
  EXPECT_NE(trace.find("Note: Message size exceeds 80 bytes => output limited."),
            std::string::npos);
  EXPECT_NE(trace.find("INVALID MESSAGE"), std::string::npos);
  EXPECT_NE(trace.find("StrParseMessageToDebugs: strMsg==NULL"), std::string::npos);
}

// --- The default context -----------------------------------------------------------------

int DefaultFAppend(const char* format, ...) {
  // The va_list form on the default context can only be reached from a variadic function.
  va_list args;
  va_start(args, format);
  const int result = StrMsgFAppendVA(format, args);
  va_end(args);
  return result;
}

// With a null or empty context, GetRBufL gives null. With only a build text it gives the build
// buffer, and with a receive buffer it gives that buffer. After ParseDone it falls back to the
// build buffer.
TEST_F(StrMsgTest, ParseTextIsTheReceiveBufferWhenThereIsOne) {
  EXPECT_EQ(StrMsgGetRBufL(nullptr), nullptr);
  EXPECT_EQ(StrMsgGetRBufL(&m), nullptr);
  ASSERT_EQ(StrMsgMakeL(&m, nullptr, 0, 30, "old", nullptr), 0);
  EXPECT_EQ(StrMsgGetRBufL(&m), m.buf);
  StrMsgPrepareForConcurrentAppendL(&m);
  char* const received = m.rbuf;
  ASSERT_EQ(StrMsgMakeL(&m, nullptr, 0, 31, "new", nullptr), 0);
  EXPECT_EQ(StrMsgGetRBufL(&m), received);
  EXPECT_NE(StrMsgGetBufL(&m), received);
  StrMsgParseDoneL(&m);
  EXPECT_EQ(StrMsgGetRBufL(&m), m.buf);
}

TEST_F(StrMsgTest, OperationsWithoutLWorkOnTheDefaultContext) {
  StrMsg* const g = StrMsgGetGlobal();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->flags, uint32_t(STRMSG_DEFAULT));
  // The functions without the L suffix act on the default context; Set100kLimit switches its limit
  // flag on and off.
  StrMsgSet100kLimit(1);
  EXPECT_TRUE(g->flags & STRMSG_LIMIT);
  StrMsgSet100kLimit(0);
  EXPECT_FALSE(g->flags & STRMSG_LIMIT);

  // Build: N-append, a typed append cut back to the mark, a typed append by list.
  ASSERT_EQ(StrMsgStartEx(nullptr, 0, 33, 0), 0);
  ASSERT_EQ(StrMsgNAppend("a", "b", nullptr), 0);
  StrMsgMark();
  ASSERT_EQ(StrMsgFAppend("%d%s", 7, "dropped"), 0);
  StrMsgCut();
  // %u takes 8, and %O takes 2 as the low word and 1 as the high word, so the field is "2 1".
  ASSERT_EQ(DefaultFAppend("%u%O", 8u, 2u, 1u), 0);
  EXPECT_EQ(StrMsgGetBuf(), g->buf);
  // With no receive buffer, the parse text is the build buffer.
  EXPECT_EQ(StrMsgGetRBuf(), g->buf);
  EXPECT_EQ(BuildText(g), Msg({"33", "a", "b", "8", "2 1"}));

  // Parse it with every form.
  ASSERT_EQ(StrParseStart(nullptr), 33);
  char* a = nullptr;
  char* b = nullptr;
  ASSERT_EQ(StrParseNNext(2, &a, &b), 0);
  EXPECT_STREQ(a, "a");
  EXPECT_STREQ(b, "b");
  unsigned u = 0;
  uint32_t words[2] = {};
  ASSERT_EQ(StrParseMessageF("%u%O", &u, words), 0);
  EXPECT_EQ(u, 8u);
  EXPECT_EQ(words[0], 2u);
  EXPECT_EQ(words[1], 1u);
  // All four fields are used up, so one more NNext fails.
  EXPECT_EQ(StrParseNNext(1, &a), -1);
  ASSERT_EQ(StrParseStart(nullptr), 33);
  char* fields[4] = {};
  EXPECT_EQ(StrParseMessage(4, fields), 0);
  EXPECT_STREQ(fields[3], "2 1");
  StrParseMessageToDebugs(nullptr, 5, "title", nullptr, 1);  // tracing is off: nothing

  // A caller's text: used as the message, bounced back with one more field within its size.
  char received[12] = {};
  // "34\0 r\0\0" takes 7 of the 12 bytes; Use leaves a length of 6.
  memcpy(received, "34\0 r\0\0", 7);
  EXPECT_EQ(StrMsgUse(received, sizeof received), 34);
  EXPECT_EQ(StrMsgGetBuf(), received);
  // Following the rule that a field of L bytes needs length + L + 4 bytes, "s" needs 6 + 1 + 4 =
  // 11 of the 12 bytes, and "t" would then need 14.
  StrMsgPrepareForBounce(nullptr);
  ASSERT_EQ(StrMsgAppend("s"), 0);
  EXPECT_EQ(Bytes(received, 10), Bytes("34\0 r\0 s\0\0", 10));
  EXPECT_EQ(StrMsgAppend("t"), -1);  // no room left in the 12 bytes

  // Back to a dynamic buffer; hand it to the receive slot, drop it, release the next one.
  ASSERT_EQ(StrMsgStartEx(nullptr, 0, 35, 0), 0);
  // A Start with a null buffer returns to a dynamic buffer and leaves the caller's array alone.
  EXPECT_NE(g->buf, received);
  // After this call the build slot is empty and parsing reads the receive buffer; ParseDone then
  // drops that buffer.
  StrMsgPrepareForConcurrentAppend();
  EXPECT_EQ(StrMsgGetBuf(), nullptr);
  ASSERT_NE(StrMsgGetRBuf(), nullptr);
  EXPECT_EQ(StrParseStart(nullptr), 35);
  StrMsgParseDone();
  EXPECT_EQ(g->rbuf, nullptr);
  ASSERT_EQ(StrMsgStartEx(nullptr, 0, 36, 0), 0);
  StrMsgReleaseBuffer(STRMSG_IPC_BUFSIZE);  // small enough to keep
  EXPECT_NE(g->buf, nullptr);
  // With 0, even the small buffer is freed.
  StrMsgReleaseBuffer(0);
  EXPECT_EQ(g->buf, nullptr);
}

}  // namespace
