// Library initialisation module: central-host item names.
#include "cmn/cmninit.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "cmn/cmnsrc.h"
#include "cmn/erh.h"
#include "cmn/mediatab.h"

CMN_SOURCE_ID("tests/cmn/cmninit_test.cpp");

namespace {

TEST(CmnItemFromTname, ResolvesIntegrationKindAndName) {
  const CmnIntegType* const oracle = CmnGetIntegType("Oracle8");
  const CmnIntegType* const copy = CmnGetIntegType("sch_copy");
  const CmnIntegType* const fs = CmnGetIntegType("KZ2");
  ASSERT_TRUE(oracle && copy && fs);
  const std::string longest(254, 'n');
  const struct {
    const char* kind;
    std::string tname;
    int type;  // -1: refused
    std::string name;
  } cases[] = {
      {"datalist", "Oracle8 nightly", oracle->dataListType, "nightly"},
      {"schedule", "oracle8 nightly\nignored", oracle->scheduleType, "nightly"},
      {"template", "Oracle8 my template", oracle->templateType, "my template"},
      {"tempschedule", "Oracle8 t", oracle->templateScheduleType, "t"},
      {"copylist", "sch_copy weekly copy", copy->copyListType, "weekly copy"},
      {"datalist", "KZ2 " + longest, fs->dataListType, longest},
      {"datalist", "KZ2 " + longest + "n", -1, ""},  // beyond the 255-byte output
      {"copylist", "Oracle8 nightly", -1, ""},       // Oracle8 has no copy lists
      {"conslist", "sch_copy weekly", -1, ""},
      {"datalist", "Oracle nightly", -1, ""},  // unknown integration
      {"datalist", "Oracle8", -1, ""},         // no item name
      {"datalist", "Oracle8 ", -1, ""},
      {"datalist", " Oracle8 nightly", -1, ""},
      {"datalist", "Oracle8 bad|name", -1, ""},
      {"datalist", "Oracle8 bad\tname", -1, ""},
      {"Datalist", "Oracle8 nightly", -1, ""},  // kinds are exact words
      {"lists", "Oracle8 nightly", -1, ""},
  };
  for (const auto& c : cases) {
    ERH_CLEAR();
    int type = -77;
    char name[255];
    memset(name, '?', sizeof name);
    name[sizeof name - 1] = '\0';
    const int result = CmnItemFromTname(&type, name, c.kind, c.tname.c_str());
    if (c.type == -1) {
      EXPECT_EQ(result, -1) << c.kind << " " << c.tname;
      EXPECT_EQ(ErhErrno(), ERH_BAD_ITEM_NAME) << c.kind << " " << c.tname;
      EXPECT_EQ(type, -77) << "outputs untouched on failure";
      EXPECT_EQ(name[0], '?');
    } else {
      EXPECT_EQ(result, 0) << c.kind << " " << c.tname;
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(std::string(name), c.name);
    }
  }
  ERH_CLEAR();
}

TEST(CmnItemFromTname, RefusesNullArguments) {
  int type = 0;
  char name[255] = "";
  ERH_CLEAR();
  EXPECT_EQ(CmnItemFromTname(&type, name, "datalist", nullptr), -1);
  EXPECT_EQ(CmnItemFromTname(&type, name, nullptr, "Oracle8 x"), -1);
  EXPECT_EQ(CmnItemFromTname(nullptr, name, "datalist", "Oracle8 x"), -1);
  EXPECT_EQ(CmnItemFromTname(&type, nullptr, "datalist", "Oracle8 x"), -1);
  EXPECT_EQ(ErhErrno(), ERH_BAD_ITEM_NAME);
  ERH_CLEAR();
}

}  // namespace
