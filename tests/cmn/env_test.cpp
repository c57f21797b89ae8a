// Environment readers: one parsing rule for numbers and booleans, defaults kept for
// anything that does not parse, and heap copies of strings.
#include "cmn/env.h"

#include <gtest/gtest.h>

#include "cmn/cmnsrc.h"
#include "cmn/safemem.h"
#include "testutil.h"

CMN_SOURCE_ID("tests/cmn/env_test.cpp");

namespace {

using vexa_test::EnvGuard;

// Every case sets this one variable through an EnvGuard scoped to the loop body, and the last test
// shows the guard removes it again on leaving scope.
constexpr char kVar[] = "KZ2_TEST_ENVREAD";
// The output is preloaded with this value, so a case that does not parse shows it unchanged.
constexpr int kDefault = 7;

TEST(Env, ReadIntParsesNumbersAndWordsAndKeepsTheDefaultOtherwise) {
  struct Case {
    const char* value;  // null: unset
    int result;
    int expected;
  };
  // Words map to 1 or 0 whatever their case. Only leading decimal digits count: "0x10" reads 0 and
  // "12abc" reads 12. A leading blank is skipped. "abc" and unset return 0. Empty and all-blank
  // values return 1 yet keep the default.
  const Case cases[] = {
      {"ON", 1, 1},         {"off", 1, 0},     {"Yes", 1, 1},        {"FALSE", 1, 0},
      {"0x10", 1, 0},       {"12abc", 1, 12},  {"-5", 1, -5},        {" 42", 1, 42},
      {"abc", 0, kDefault}, {"", 1, kDefault}, {"   ", 1, kDefault}, {nullptr, 0, kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const EnvGuard guard(kVar, c.value);
    // Reset on every pass because a failed read leaves the output alone.
    int value = kDefault;
    EXPECT_EQ(EnvReadInt(kVar, &value), c.result);
    EXPECT_EQ(value, c.expected);
  }
}

TEST(Env, GetBoolDefaultsToZeroAndPassesNumbersThrough) {
  struct Case {
    const char* value;
    int expected;
  };
  // A number is returned as it stands ("7" gives 7, not 1), while unset, empty and unknown words
  // all give 0.
  const Case cases[] = {{nullptr, 0}, {"on", 1}, {"no", 0}, {"7", 7}, {"maybe", 0}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const EnvGuard guard(kVar, c.value);
    EXPECT_EQ(EnvGetBool(kVar), c.expected);
  }
}

TEST(Env, GetStringReturnsAHeapCopyOrNull) {
  {
    const EnvGuard guard(kVar, nullptr);
    EXPECT_EQ(EnvGetString(kVar), nullptr);
  }
  // An empty value still yields a non-null empty copy, unlike an unset variable.
  for (const char* value : {"some value", ""}) {
    const EnvGuard guard(kVar, value);
    char* const copy = EnvGetString(kVar);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, value);
    // The copy is separate storage, so the caller owns it and frees it below.
    EXPECT_NE(copy, getenv(kVar));
    SAFE_FREE(copy);
  }
}

TEST(Env, ReadsSeeTheEnvironmentAtTheMomentOfTheCall) {
  int value = kDefault;
  {
    const EnvGuard guard(kVar, "3");
    EXPECT_EQ(EnvReadInt(kVar, &value), 1);
  }
  EXPECT_EQ(value, 3);
  // Once the guard has removed the variable, the read fails and the earlier result stays.
  EXPECT_EQ(EnvReadInt(kVar, &value), 0);
  EXPECT_EQ(value, 3);
}

}  // namespace
