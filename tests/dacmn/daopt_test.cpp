// The compile-time check over an agent's option rows: rows may share an id only with the
// same effect (the parser applies the first row of an id, so a second one with another
// effect would never run), and no two rows may have the same keyword.
#include "da/dacmn/daopt.h"

#include <gtest/gtest.h>

namespace {

int32_t first;
int32_t second;

void Handler(DaOptCursor&, const DaOptRow&, int) {}
void OtherHandler(DaOptCursor&, const DaOptRow&, int) {}

TEST(OptionRows, SharedIdsMustShareTheEffectAndKeywordsMustDiffer) {
  const struct {
    const char* what;
    DaOptRow rows[2];
    bool agree;
  } cases[] = {
      {"two options",
       {{1, "lock", 0, DaOptFlag(&first), ""}, {2, "touch", 0, DaOptFlag(&second), ""}},
       true},
      {"two spellings of one option",
       {{1, "enhincr", 0, DaOptCall(Handler), ""}, {1, "enh_incr", 0, DaOptCall(Handler), ""}},
       true},
      {"a shared id with another target",
       {{1, "level", 0, DaOptInt(&first), ""}, {1, "start", 0, DaOptInt(&second), ""}},
       false},
      {"a shared id with another kind",
       {{1, "level", 0, DaOptInt(&first), ""}, {1, "start", 0, DaOptIntAny(&first), ""}},
       false},
      {"a shared id with another handler",
       {{1, "enhincr", 0, DaOptCall(Handler), ""}, {1, "enh_incr", 0, DaOptCall(OtherHandler), ""}},
       false},
      {"a shared id with other values",
       {{1, "raw", 0, DaOptSet(&first, 1), ""}, {1, "sfr_raw", 0, DaOptSet(&first, 2), ""}},
       false},
      {"one keyword twice",
       {{1, "ver[sion", 0, DaOptNone(), ""}, {2, "ver[sion", 0, DaOptNone(), ""}},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(DaOptRowsAgree(c.rows, 2), c.agree) << c.what;
}

}  // namespace
