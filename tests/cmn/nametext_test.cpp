// Name texts: object names and user names written and read back with their length
// limits, session and recovery ids, labels and locations, medium ids and GUIDs.
#include "cmn/nametext.h"

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"

CMN_SOURCE_ID("tests/cmn/nametext_test.cpp");

namespace {

// Each buffer is one longer than its part's maximum, so a part at its limit still fits with its
// NUL. type starts at -1 so a parse that never sets it is visible.
struct ObjectParts {
  int type = -1;
  char host[STR_OBJNAME_HOST_MAX + 1] = {};
  char mountPoint[STR_OBJNAME_MPOINT_MAX + 1] = {};
  char label[STR_OBJNAME_LABEL_MAX + 1] = {};
};

// Returns StrFromObjectName's result unchanged, which the tests expect to be 0 on success and -1
// on failure.
int Split(const std::string& text, ObjectParts* parts) {
  return StrFromObjectName(&parts->type, parts->host, parts->mountPoint, parts->label,
                           text.c_str());
}

TEST(ObjectName, RoundTripsThroughTheText) {
  struct Case {
    int type;
    std::string host;
    std::string mountPoint;
    std::string label;
    std::string text;
    std::string cleanMountPoint;
  };
  // The text form is "type host:mountpoint // label", with the type printed in at least two digits
  // (1 gives "01", while 123 stays). Repeated slashes in the mount point collapse and a trailing
  // slash is dropped, so "//vol1//dir/" becomes "/vol1/dir", but "/" stays. A label may itself
  // contain " // ", since parsing splits at the first separator. The last case puts every part at
  // its limit; its empty text means only the round trip is checked.
  const Case cases[] = {
      {1, "host.example.com", "/home", "daily", "01 host.example.com:/home // daily", "/home"},
      {8, "nw", "//vol1//dir/", "a // b", "08 nw:/vol1/dir // a // b", "/vol1/dir"},
      {123, "h", "/", "", "123 h:/ // ", "/"},
      {2, std::string(64, 'h'), "/" + std::string(1022, 'm'), std::string(80, 'l'), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[STR_OBJNAME_MAX + 1];
    const char* const text =
        StrToObjectName(c.type, c.host.c_str(), c.mountPoint.c_str(), c.label.c_str(), out);
    ASSERT_EQ(text, out);
    if (!c.text.empty()) {
      EXPECT_EQ(std::string(text), c.text);
    }
    ObjectParts parts;
    ASSERT_EQ(Split(text, &parts), 0);
    EXPECT_EQ(parts.type, c.type);
    EXPECT_EQ(std::string(parts.host), c.host);
    // Compared with the cleaned form where a case gives one, otherwise with the mount point as
    // passed in.
    EXPECT_EQ(std::string(parts.mountPoint),
              c.cleanMountPoint.empty() ? c.mountPoint : c.cleanMountPoint);
    EXPECT_EQ(std::string(parts.label), c.label);
  }
}

// A 100-character label is cut to 80. With a null output buffer the writer still returns a usable
// pointer to its own result buffer.
TEST(ObjectName, WriterCutsTheLabelAndUsesTheResultBufferWithoutOutput) {
  const std::string longLabel(100, 'x');
  const char* const text = StrToObjectNameEx(5, "h", "/m", longLabel.c_str(), nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "05 h:/m // " + std::string(80, 'x'));
}

// Each limit is accepted at its maximum and rejected one above: host 64, mount point 1023 counting
// its slash, label 80. On every failure the host buffer keeps "untouched", so the parser writes
// nothing until the whole text has passed its checks.
TEST(ObjectName, RejectsMalformedTextsAndPartsAboveTheirLimits) {
  const std::string host64(64, 'h');
  const struct {
    std::string text;
    int result;
  } cases[] = {
      {"01 " + host64 + ":/m // l", 0},
      {"01 " + host64 + "h:/m // l", -1},  // host of 65 characters
      {"01 h:/" + std::string(1022, 'm') + " // l", 0},
      {"01 h:/" + std::string(1023, 'm') + " // l", -1},
      {"01 h:/m // " + std::string(80, 'l'), 0},
      {"01 h:/m // " + std::string(81, 'l'), -1},
      {"01h:/m//l", -1},     // no blank
      {"01 h/m // l", -1},   // no colon
      {"01 h:/m l", -1},     // no label separator
      {"01 h // x:y", -1},   // colon after the separator
      {"xx h:/m // l", -1},  // type not a number
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    ObjectParts parts;
    strcpy(parts.host, "untouched");
    EXPECT_EQ(Split(c.text, &parts), c.result);
    if (c.result != 0) {
      EXPECT_STREQ(parts.host, "untouched");
    }
  }
  // A null text fails, while null output pointers with a valid text succeed, so every output is
  // optional.
  EXPECT_EQ(StrFromObjectName(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(StrFromObjectName(nullptr, nullptr, nullptr, nullptr, "01 h:/m // l"), 0);
}

// The user form drops the type and quotes the label.
TEST(ObjectName, UserFormShowsHostMountPointAndQuotedLabel) {
  char out[STR_OBJNAME_MAX + 1];
  EXPECT_EQ(StrObjectNameToUserObjectName(out, "01 host:/home // my label"), 0);
  EXPECT_STREQ(out, "host:/home \"my label\"");
  EXPECT_EQ(StrObjectNameToUserObjectName(out, "garbage"), -1);
}

TEST(UserName, RoundTripsBothForms) {
  struct Case {
    const char* user;
    const char* group;
    const char* host;
    int isDomain;
    const char* text;
  };
  const Case cases[] = {
      {"joe", "staff", "h.example.com", 0, "joe.staff@h.example.com"},
      {"joe", "CORP", "winhost", 1, "CORP\\joe@winhost"},
      {"joe", "", "h", 0, "joe.@h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char text[STR_NAME_TEXT_SIZE];
    EXPECT_STREQ(StrToKZ2User(text, c.user, c.group, c.host, c.isDomain), c.text);
    char user[STR_USER_PART_MAX + 1];
    char group[STR_USER_PART_MAX + 1];
    char host[STR_USER_HOST_MAX + 1];
    EXPECT_EQ(StrFromKZ2User(text, user, group, host), c.isDomain);
    EXPECT_STREQ(user, c.user);
    EXPECT_STREQ(group, c.group);
    EXPECT_STREQ(host, c.host);
  }
}

TEST(UserName, RejectsMissingDelimitersAndLongParts) {
  char user[STR_USER_PART_MAX + 1];
  char group[STR_USER_PART_MAX + 1];
  char host[STR_USER_HOST_MAX + 1];
  const std::string longUser = std::string(61, 'u') + ".g@h";
  const std::string longHost = "u.g@" + std::string(65, 'h');
  for (const std::string& text : {std::string("nodelimiter"), std::string("u.g-no-at"),
                                  std::string("u@h.x"), longUser, longHost}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(StrFromKZ2User(text.c_str(), user, group, host), -1);
  }
}

TEST(SessionId, ConvertsBetweenInternalAndUserForms) {
  struct Case {
    const char* internal;
    const char* user;
  };
  // "YYYY/MM/DD NNNN" becomes "YYYY/MM/DD-N" without leading zeros. The number must follow one
  // blank and lie in 0..65535, so 65536 fails. Any bad input gives an empty string.
  const Case toUser[] = {
      {"2024/01/05 0003", "2024/01/05-3"},
      {"2024/01/05 65535", "2024/01/05-65535"},
      {"2024/01/05", ""},
      {"2024/01/05 65536", ""},
      {"2024/01/05 12x", ""},
      {"2024/01/0512", ""},
      {"", ""},
  };
  for (const Case& c : toUser) {
    SCOPED_TRACE(c.internal);
    EXPECT_STREQ(StrToUserSessionId(c.internal), c.user);
  }
  // The user form may drop leading zeros and use a two-digit year: 69 gives 2069 and 70 gives
  // 1970. A month of 13, a missing number, a negative year, non-digits and a bare number above
  // 65535 all give "".
  const Case fromUser[] = {
      {"2024/01/05 0003", "2024/1/5-3"},
      {"2069/12/31 0001", "69/12/31-1"},
      {"1970/01/01 0010", "70/1/1-10"},
      {"", "2024/13/01-1"},
      {"", "2024/01/05-"},
      {"", "-5/01/01-1"},
      {"", "abc"},
      {"", "70000"},
  };
  for (const Case& c : fromUser) {
    SCOPED_TRACE(c.user);
    EXPECT_STREQ(StrFromUserSessionId(c.user), c.internal);
  }
  // A null input in either direction gives an empty string, not null.
  EXPECT_STREQ(StrToUserSessionId(nullptr), "");
  EXPECT_STREQ(StrFromUserSessionId(nullptr), "");
}

// A bare number takes today's local date, so the expected text is built from localtime_r in the
// same way.
TEST(SessionId, BareNumberTakesTodaysDate) {
  const time_t now = time(nullptr);
  struct tm local;
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  char expected[32];
  snprintf(expected, sizeof expected, "%04d/%02d/%02d 0042", local.tm_year + 1900, local.tm_mon + 1,
           local.tm_mday);
  EXPECT_STREQ(StrFromUserSessionId("42"), expected);
}

// Years 0–69 move to the 2000s and 70–99 to the 1900s, returning 1. Values of 100 and above stay
// as they are and return 0. A negative year returns -1 and is set to 1970.
TEST(TwoDigitYear, AdjustsIntoTheCenturyWindow) {
  struct Case {
    int year;
    int result;
    int adjusted;
  };
  const Case cases[] = {{69, 1, 2069}, {70, 1, 1970},   {0, 1, 2000},  {99, 1, 1999},
                        {100, 0, 100}, {2024, 0, 2024}, {-1, -1, 1970}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    int year = c.year;
    EXPECT_EQ(CmnAdjustTwoDigitYear(&year), c.result);
    EXPECT_EQ(year, c.adjusted);
  }
}

TEST(RecoveryId, WritesAndReadsBothForms) {
  // tm_mon counts from 0, so 2 is March. tm_isdst of -1 lets mktime work out daylight saving
  // itself, and noon keeps the calendar date unchanged by an hour's shift.
  struct tm local = {};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 7;
  local.tm_hour = 12;
  local.tm_isdst = -1;
  const time_t when = mktime(&local);
  char out[STR_NAME_TEXT_SIZE];
  ASSERT_EQ(StrToKID("weekly", when, out), 0);
  EXPECT_STREQ(out, "R-2024/03/07-weekly");
  char name[STR_NAME_TEXT_SIZE];
  // Both "R-date-name" and "R-name" are read, and a name after the date may contain dashes. On
  // failure the name buffer is left empty.
  const struct {
    const char* text;
    int result;
    const char* name;
  } cases[] = {
      {"R-2024/03/07-weekly", 0, "weekly"}, {"R-weekly", 0, "weekly"},
      {"R-2024/03/07-my-set", 0, "my-set"}, {"R-", -1, ""},
      {"X-2024/03/07-weekly", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StrFromKID(name, c.text), c.result);
    EXPECT_STREQ(name, c.name);
  }
  // A 300-character name fails, but out still holds a terminated string within its size.
  const std::string longName(300, 'n');
  EXPECT_EQ(StrToKID(longName.c_str(), when, out), -1);
  EXPECT_LT(strlen(out), sizeof out);
}

TEST(Labels, UserLabelAndLocationForms) {
  const std::string label90(90, 'L');
  // Flag bit 0x01 adds the pool in brackets; an empty label leaves only the bracket. A
  // 90-character label is cut to 80.
  EXPECT_STREQ(StrToUserLabel(0x01, "pool", "tape 1"), "[pool] tape 1");
  EXPECT_STREQ(StrToUserLabel(0x01, "pool", ""), "[pool]");
  EXPECT_STREQ(StrToUserLabel(0, "pool", "tape 1"), "tape 1");
  EXPECT_EQ(std::string(StrToUserLabel(0, "pool", label90.c_str())), std::string(80, 'L'));

  // As the cases show, slot 0 is shown as A and magazine 1 as B, while "shelf 7" loses its number.
  // An empty device leaves the bare label. A null device uses glNonResidentLocation, which is
  // cleared again afterwards so later tests do not see it.
  EXPECT_STREQ(StrToUserLocation("tape 1", "   slot 0", "drv"), "[drv:  slot A] tape 1");
  EXPECT_STREQ(StrToUserLocation("", "magazine 1", "drv"), "[drv: magazine B]");
  EXPECT_STREQ(StrToUserLocation("t", "shelf 7", "drv"), "[drv: shelf] t");
  EXPECT_STREQ(StrToUserLocation("t", "x", ""), "t");
  strcpy(glNonResidentLocation, "vault");
  EXPECT_STREQ(StrToUserLocation("t", "x", nullptr), "[vault] t");
  glNonResidentLocation[0] = '\0';
}

TEST(Labels, PhysicalLocationAndMagazineDescriptionRoundTrip) {
  char text[STR_NAME_TEXT_SIZE];
  // The device and slot are right-aligned in the expected text. Reading back takes a numeric last
  // word as the slot. Without one, slot is -1 and the whole text is the device, as with "lonely"
  // and "a 1 b.fd".
  EXPECT_STREQ(StrToPhyLocation(text, "dev", 12), "   dev 12");
  char device[STR_NAME_TEXT_SIZE];
  long slot = 0;
  EXPECT_EQ(StrFromPhyLocation(text, device, &slot), 0);
  EXPECT_STREQ(device, "dev");
  EXPECT_EQ(slot, 12);
  EXPECT_EQ(StrFromPhyLocation("lonely", device, &slot), 0);
  EXPECT_STREQ(device, "lonely");
  EXPECT_EQ(slot, -1);
  EXPECT_EQ(StrFromPhyLocation("my dev 3", device, &slot), 0);
  EXPECT_STREQ(device, "my dev");
  EXPECT_EQ(slot, 3);
  EXPECT_EQ(StrFromPhyLocation("a 1 b.fd", device, &slot), 0);  // no blank after ".fd"
  EXPECT_STREQ(device, "a 1 b.fd");
  EXPECT_EQ(slot, -1);
  EXPECT_EQ(StrFromPhyLocation("a b.fd 2", device, &slot), 0);
  EXPECT_STREQ(device, "a b.fd");
  EXPECT_EQ(slot, 2);

  // The parts are joined with an underscore and split at the last one, so "lib_a_7" gives "lib_a"
  // and "7". Text without an underscore returns -1 but still copies the whole text into the first
  // part and empties the second.
  EXPECT_STREQ(StrToMagDescription(text, "lib_a", "7"), "lib_a_7");
  char a[STR_NAME_TEXT_SIZE];
  char b[STR_NAME_TEXT_SIZE];
  EXPECT_EQ(StrFromMagDescription(text, a, b), 0);
  EXPECT_STREQ(a, "lib_a");
  EXPECT_STREQ(b, "7");
  EXPECT_EQ(StrFromMagDescription("plain", a, b), -1);
  EXPECT_STREQ(a, "plain");
  EXPECT_STREQ(b, "");
}

TEST(MediumId, CarriesAddressTimePidAndACounter) {
  char saved[sizeof cmnHostname];
  memcpy(saved, cmnHostname, sizeof saved);
  snprintf(cmnHostname, sizeof cmnHostname, "localhost");
  const time_t before = time(nullptr);
  const std::string first = StrGenerateMediumId();
  const std::string second = StrGenerateMediumId();
  const time_t after = time(nullptr);
  memcpy(cmnHostname, saved, sizeof saved);

  // Four hex fields: address, creation time in seconds, the low 16 bits of the process id, and a
  // 16-bit counter. The counter rises by one between calls, wrapping at 0xFFFF.
  const std::regex form("([0-9a-f]{8}):([0-9a-f]{8}):([0-9a-f]{4}):([0-9a-f]{4})");
  std::smatch m1;
  std::smatch m2;
  ASSERT_TRUE(std::regex_match(first, m1, form)) << first;
  ASSERT_TRUE(std::regex_match(second, m2, form)) << second;
  EXPECT_EQ(m1[1].str(), "7f000001");
  const long stamp = std::stol(m1[2].str(), nullptr, 16);
  EXPECT_GE(stamp, static_cast<long>(before));
  EXPECT_LE(stamp, static_cast<long>(after));
  EXPECT_EQ(std::stoul(m1[3].str(), nullptr, 16), static_cast<unsigned>(getpid()) & 0xFFFF);
  EXPECT_EQ((std::stoul(m1[4].str(), nullptr, 16) + 1) & 0xFFFF,
            std::stoul(m2[4].str(), nullptr, 16));
}

TEST(SmallTexts, CommandNameIntegerAndGuid) {
  // Only the last path component is compared, ignoring case; a matching directory name does not
  // count. A null path gives -1.
  EXPECT_EQ(StrCmpCmdName("/opt/vexa/lbin/VolBackup", "volbackup"), 0);
  EXPECT_EQ(StrCmpCmdName("volbackup", "VOLBACKUP"), 0);
  EXPECT_EQ(StrCmpCmdName("/opt/volbackup/x", "volbackup"), -1);
  EXPECT_EQ(StrCmpCmdName(nullptr, "x"), -1);
  EXPECT_STREQ(StrFromInt(-42), "-42");
  EXPECT_STREQ(StrFromInt(2147483647), "2147483647");

  // In the result, the first two of these eight bytes form the fourth group and the other six form
  // the last, each in the order given. A null buffer yields null.
  const uint8_t last[8] = {0x34, 0x12, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6};
  char guid[STR_GUID_SIZE];
  EXPECT_STREQ(StrFromGuid(guid, 0x01234567, 0x89ab, 0xcdef, last),
               "01234567-89ab-cdef-1234-a1b2c3d4e5f6");
  EXPECT_EQ(StrFromGuid(nullptr, 1, 2, 3, last), nullptr);
}

}  // namespace
