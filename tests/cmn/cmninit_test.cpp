// Library initialisation: start-up and exit with their once-per-process steps, program
// identity, host and user names, the central host, the small platform helpers, the item
// and number checks, and central-host item names.
#include "cmn/cmninit.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <netdb.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "cmn/cat/nlscat.h"
#include "cmn/cmndirs.h"
#include "cmn/cmnsrc.h"
#include "cmn/ctxreg.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/mediatab.h"
#include "cmn/safemem.h"
#include "testutil.h"

CMN_SOURCE_ID("tests/cmn/cmninit_test.cpp");

namespace {

// Each case names an item kind and an integration-qualified name. A valid case expects the type
// field of that kind from the integration's own entry, and the name after the first space, ending
// at a newline.
TEST(CmnItemFromTname, ResolvesIntegrationKindAndName) {
  // The expected types are read from the integration entries themselves, so the cases hold
  // whatever numbers those entries carry.
  const CmnIntegType* const oracle = CmnGetIntegType("Oracle8");
  const CmnIntegType* const copy = CmnGetIntegType("sch_copy");
  const CmnIntegType* const fs = CmnGetIntegType("KZ2");
  // A missing entry would make the case table dereference a null pointer, so the test stops here
  // instead.
  ASSERT_TRUE(oracle && copy && fs);
  // 254 bytes of name fill the 255-byte output together with its terminator; the row that adds one
  // more byte must be refused.
  const std::string longest(254, 'n');
  const struct {
    const char* kind;
    std::string tname;
    // The name column is unused when the type is -1.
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
    // The error state is cleared for each case so that ErhErrno reflects only this call.
    ERH_CLEAR();
    // The sentinels -77 and a terminated buffer full of '?' show whether a refused call wrote to
    // either output.
    int type = -77;
    char name[255];
    memset(name, '?', sizeof name);
    name[sizeof name - 1] = '\0';
    const int result = CmnItemFromTname(&type, name, c.kind, c.tname.c_str());
    // A refusal must return -1, set ERH_BAD_ITEM_NAME and leave both sentinels in place.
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
  // Clearing afterwards keeps the last refusal's error from reaching later tests in the same
  // process.
  ERH_CLEAR();
}

// Each null argument is refused with -1; only the error left after the last call is checked, since
// nothing in between clears it.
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

// ---- Checks of names and numbers ---------------------------------------------------------

TEST(ItemChecks, ItemNamesRefuseControlAndReservedCharacters) {
  // Only the reserved characters listed, control characters, and empty or null names fail; bytes
  // above 0x7f are not refused.
  const struct {
    const char* name;
    int result;
  } cases[] = {
      {"nightly", 0},    {"caf\xc3\xa9 list", 0},  // a multibyte character passes
      {"a|b", -1},       {"a/b", -1},
      {"a\\b", -1},      {"a*b", -1},
      {"a?b", -1},       {"a\"b", -1},
      {"a>b", -1},       {"a<b", -1},
      {"tab\there", -1}, {"\x1f", -1},
      {"", -1},          {nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    ERH_CLEAR();
    EXPECT_EQ(CmnValidItemName(c.name), c.result);
    // A passing name must leave no error, and every refusal reports ERH_BAD_ITEM_NAME at warning
    // level.
    EXPECT_EQ(ErhErrno(), c.result == 0 ? 0 : ERH_BAD_ITEM_NAME);
    if (c.result != 0) {
      EXPECT_EQ(ErhErrnoLevel(), ERH_LEVEL_WARNING);
    }
  }
  ERH_CLEAR();
}

TEST(ItemChecks, FileTypesAndGroupsAreCheckedAgainstTheirValidSets) {
  for (int type = -1; type <= 29; ++type) {
    ERH_CLEAR();
    // Running from -1 to 29 covers both ends of 0..28 and each hole in it: 4, 7, 10, 13, 14 and
    // 25.
    const bool valid = type >= 0 && type <= 28 && type != 4 && type != 7 && type != 10 &&
                       type != 13 && type != 14 && type != 25;
    EXPECT_EQ(CmnValidSingleFile(type), valid ? 0 : -1) << type;
    if (!valid) {
      // File-type refusals report ERH_BAD_NUMBER at critical level.
      EXPECT_EQ(ErhErrno(), ERH_BAD_NUMBER) << type;
      EXPECT_EQ(ErhErrnoLevel(), ERH_LEVEL_CRITICAL);
    }
  }
  // Both ends of every range of valid groups, and a number just outside each.
  const int valid[] = {0,   2,   4,   7,   10,  20,  30,  35,  38,  69,  74,  80,  90,  97,  99,
                       103, 105, 123, 130, 133, 140, 141, 150, 152, 155, 158, 160, 163, 165, 168,
                       170, 173, 175, 180, 183, 190, 191, 200, 202, 205, 207, 210, 212, 220, 223};
  // For example, 97 is valid, 98 is not and 99 is valid again, so a single number can separate two
  // ranges.
  const int invalid[] = {-1,  1,   3,   8,   9,   21,  29,  36,  37,  70,  73,  75,  79,  81,  89,
                         98,  104, 124, 129, 134, 139, 142, 149, 153, 154, 159, 164, 169, 174, 176,
                         179, 184, 189, 192, 199, 203, 204, 208, 209, 213, 219, 224, 1000};
  for (int g : valid) EXPECT_EQ(CmnValidGroup(g), 0) << g;
  for (int g : invalid) {
    ERH_CLEAR();
    EXPECT_EQ(CmnValidGroup(g), -1) << g;
    EXPECT_EQ(ErhErrno(), ERH_BAD_NUMBER);
    // Group refusals are only warnings, unlike the critical level of the file-type refusals above.
    EXPECT_EQ(ErhErrnoLevel(), ERH_LEVEL_WARNING);
  }
  ERH_CLEAR();
}

// ---- Program identity ----------------------------------------------------------------------

TEST(Identity, NamesAreStoredCutAndStartAgainWithTheBlock) {
  // Freeing the common block first makes the name queries return their fallbacks: "(LibCmn.lib)"
  // and an empty id.
  CmnFreeContextEx(pcmnMasterContext, CMN_CTX_CMN);
  EXPECT_STREQ(CmnGetProgname(), "(LibCmn.lib)");
  EXPECT_STREQ(CmnGetAdditionalId(), "");
  EXPECT_EQ(CmnInitDLL("plugin"), 0);
  EXPECT_STREQ(CmnGetProgname(), "plugin");
  EXPECT_EQ(CmnIsInitialized(), 0);  // only the name was stored
  // A 300-byte name is kept as its first 255 bytes.
  const std::string longName(300, 'p');
  CmnSetProgname(longName.c_str());
  EXPECT_EQ(std::string(CmnGetProgname()), longName.substr(0, 255));
  CmnSetAdditionalId("session 7");
  EXPECT_STREQ(CmnGetAdditionalId(), "session 7");
  // A null id empties the stored id rather than keeping the old one.
  CmnSetAdditionalId(nullptr);
  EXPECT_STREQ(CmnGetAdditionalId(), "");
  // Freeing the block again gives later tests the fallback names once more.
  CmnFreeContextEx(pcmnMasterContext, CMN_CTX_CMN);
}

// ---- Host and user names -------------------------------------------------------------------

std::string Lower(std::string s) {
  // Casting to unsigned char keeps tolower defined for bytes above 0x7f where char is signed.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(HostNames, NodenameIsTheLowerCasedHostName) {
  char system[256] = {};
  // gethostname may leave a cut name unterminated, so the buffer starts zeroed and its last byte
  // is held back.
  ASSERT_EQ(gethostname(system, sizeof system - 1), 0);
  char node[65];
  GetNodename(node, sizeof node);
  // The node name is the host name in lower case, cut to 64 characters so it fits 65 bytes with
  // its terminator.
  EXPECT_EQ(std::string(node), Lower(system).substr(0, 64));
  char tiny[1] = {'x'};
  GetNodename(tiny, sizeof tiny);  // does not fit: an empty name
  EXPECT_EQ(tiny[0], '\0');
}

TEST(HostNames, QualifiedNameComesFromTheEntryOrAnAliasWithAnInnerDot) {
  char shortName[] = "short";
  char dotted[] = "host.example";
  char localhost[] = "localhost";
  char trailingDot[] = "a.";
  char aliasDotted[] = "b.example";
  char noDot[] = "nodot";
  // "a." ends with its dot and is passed over, so "b.example" is the first alias with a dot inside
  // it.
  char* aliases[] = {trailingDot, aliasDotted, nullptr};
  char* plainAliases[] = {noDot, nullptr};
  // This 88-character dotted name shows that the result is cut to 64 characters.
  std::string longName = std::string(80, 'n') + ".example";
  const struct {
    char* name;
    char** aliases;
    std::string expected;
  } cases[] = {
      {dotted, aliases, "host.example"}, {localhost, aliases, "localhost"},
      {shortName, aliases, "b.example"}, {shortName, plainAliases, "short"},
      {shortName, nullptr, "short"},     {longName.data(), nullptr, longName.substr(0, 64)},
  };
  for (const auto& c : cases) {
    // A zeroed hostent carries only the two fields these cases vary.
    struct hostent entry {};
    entry.h_name = c.name;
    entry.h_aliases = c.aliases;
    const char* const qualified = CmnCheckHostentAliases(&entry);
    ASSERT_NE(qualified, nullptr);
    EXPECT_EQ(std::string(qualified), c.expected) << c.name;
  }
  // A null entry gives a null result.
  EXPECT_EQ(CmnCheckHostentAliases(nullptr), nullptr);
}

// Only names of the local hosts file are looked up, so that no test asks a name server.
TEST(HostNames, LocalhostResolvesAndExpandsInLowerCase) {
  // Empty and null names are refused with null.
  EXPECT_EQ(GetHostByName(""), nullptr);
  EXPECT_EQ(GetHostByName(nullptr), nullptr);
  const struct hostent* const entry = GetHostByName("localhost");
  ASSERT_NE(entry, nullptr);
  ASSERT_EQ(entry->h_addrtype, AF_INET);
  // The first byte of the first IPv4 address must be 127, the loopback network.
  EXPECT_EQ(entry->h_addr_list[0][0], 127);
  const char* const expanded = CmnExpandHostname("LOCALHOST");
  ASSERT_NE(expanded, nullptr);
  // Comparing the result with its own lower-cased copy shows that no capitals remain; it must
  // start with "localhost" however it is qualified.
  EXPECT_STREQ(expanded, Lower(expanded).c_str());
  EXPECT_EQ(std::string(expanded).rfind("localhost", 0), 0u) << expanded;

  char* copy = nullptr;
  // The other spelling returns 1 with a copy equal to the earlier expansion despite the mixed
  // case; the caller releases it with SAFE_FREE.
  EXPECT_EQ(CmnExpandHostName("LocalHost", &copy), 1);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, expanded);
  SAFE_FREE(copy);
  // A null name or a null output pointer gives -1.
  EXPECT_EQ(CmnExpandHostName(nullptr, &copy), -1);
  EXPECT_EQ(CmnExpandHostName("localhost", nullptr), -1);
}

TEST(HostNames, UserGroupAndMachineTextsComeFromTheSystem) {
  // Both names start as "unnamed", so the checks show CmnGetUserInfo wrote them; without a system
  // entry "unnamed" is expected to remain.
  snprintf(cmnEun, sizeof cmnEun, "unnamed");
  snprintf(cmnEgn, sizeof cmnEgn, "unnamed");
  EXPECT_EQ(CmnGetUserInfo(), 0);
  const struct passwd* const pw = getpwuid(geteuid());
  const struct group* const gr = getgrgid(getegid());
  EXPECT_STREQ(cmnEun, pw ? pw->pw_name : "unnamed");
  EXPECT_STREQ(cmnEgn, gr ? gr->gr_name : "unnamed");

  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  char machine[256];
  // Filling with '#' makes a missing terminator show up as stray characters in the comparison.
  memset(machine, '#', sizeof machine);
  CmnGetMachineInfoString(machine);
  // The five uname fields, each followed by one space, are cut to 255 characters to match.
  const std::string expected = std::string(u.sysname) + " " + u.nodename + " " + u.release + " " +
                               u.version + " " + u.machine + " ";
  EXPECT_EQ(std::string(machine), expected.substr(0, 255));
}

// ---- Platform helpers ----------------------------------------------------------------------

TEST(Platform, EnvironmentOsPortAndTime) {
  EXPECT_EQ(CmnGetOs(), 11);
  EXPECT_EQ(CmnInitializeEnvironment(), 0);
  CmnCleanupEnvironment();
  CmnSetProcessTitle();

  // The cluster flags are cleared before and after, so that only the environment switch sets them.
  cmnClus = cmnClusLibLoaded = 0;
  {
    // With KZ2VQENABLED at 0 the cluster flag stays off; at 1 it turns on and the cluster library
    // counts as loaded.
    const vexa_test::EnvGuard vq("KZ2VQENABLED", "0");
    EXPECT_EQ(CmnCheckAndUpdateEnvironment(), 0);
    EXPECT_EQ(cmnClus, 0);
  }
  {
    const vexa_test::EnvGuard vq("KZ2VQENABLED", "1");
    EXPECT_EQ(CmnCheckAndUpdateEnvironment(), 0);
    EXPECT_EQ(cmnClus, 1);
    EXPECT_EQ(cmnClusLibLoaded, 1);
  }
  cmnClus = cmnClusLibLoaded = 0;

  // A stored port of zero makes CmnGetInetPort look it up: the "vexa" tcp service in host byte
  // order, or 5555 when there is none or it is zero.
  glInetPort = 0;
  const struct servent* const service = getservbyname("vexa", "tcp");
  const int expected =
      service && service->s_port ? ntohs(static_cast<uint16_t>(service->s_port)) : 5555;
  EXPECT_EQ(CmnGetInetPort(), expected);
  EXPECT_EQ(glInetPort, expected);
  glInetPort = 4242;  // looked up once: the stored port stands
  EXPECT_EQ(CmnGetInetPort(), 4242);
  glInetPort = 0;

  // Against the same clock read precisely: time() reads a coarse copy that may still show
  // the second before.
  const auto seconds = []() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  // The reading must fall between two precise readings taken around it; the 1e-6 slack covers
  // rounding in the conversion to double.
  const double before = seconds();
  const double now = CmnGetCurrentTime();
  const double after = seconds();
  EXPECT_GE(now, before - 1e-6);
  EXPECT_LE(now, after + 1e-6);
  // Zero and negative durations are accepted with 0, as is a real one-second pause.
  EXPECT_EQ(CmnSleep(0), 0);
  EXPECT_EQ(CmnSleep(-5), 0);
  EXPECT_EQ(CmnSleep(1), 0);
  for (int level : {9, 5, 4}) KZ2_Yield(level);  // the shortest pauses
}

// ---- Exit routines -------------------------------------------------------------------------

void ExitRoutine(void) { _exit(9); }

// With NOATEXIT at 0 the registered routine runs and its _exit(9) replaces status 7; at 1 it is
// not registered and 7 remains.
TEST(ExitDeathTest, ProcessEndsWithTheStatusAfterTheRegisteredRoutines) {
  // The threadsafe style re-executes the test program for each child instead of only forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cmnDefine_NOATEXIT = 0;
        CmnSetAtAxit(ExitRoutine);
        CmnExitProcess(7);
      },
      testing::ExitedWithCode(9), "");
  EXPECT_EXIT(
      {
        cmnDefine_NOATEXIT = 1;
        CmnSetAtAxit(ExitRoutine);  // not registered
        CmnExitProcess(7);
      },
      testing::ExitedWithCode(7), "");
}

// ---- Start-up and exit ---------------------------------------------------------------------

// Each test starts the library as a fresh process would, below its own installation root
// (with an empty but valid message catalogue), and ends it again.
class StartUp : public ::testing::Test {
 protected:
  // The root is set and the directories reset before the catalogue is written, because its path is
  // taken below the root; NOATEXIT at 1 stops CmnSetAtAxit from registering routines, as the exit
  // test shows.
  void SetUp() override {
    root_.emplace("KZ2_INSTALLROOT", dir_.path().c_str());
    CmnResetDirs();
    // Passing an explicit length keeps the embedded zero bytes, where a plain literal would end at
    // the first one.
    vexa_test::WriteFile(dir_ / "opt/vexa/lib/nls/C/vexa.cat",
                         std::string("\xfd\xfc\xeb\xea\0\0\0\0\0\0\0\0", 12));
    cmnDefine_NOATEXIT = 1;
    Fresh();
  }
  // Tear-down does what Fresh does and restores the switches and locale the tests change; root and
  // directories come last, so the next test sees the default tree.
  void TearDown() override {
    CmnExit();
    NlsCloseCatalog();
    ErhExit();
    DbgExit();
    CmnFreeContextEx(pcmnMasterContext, CMN_CTX_CMN);
    unsetenv("KZ2_STARTUP_TEST");
    cmnDefine_NOATEXIT = 0;
    cmnDefine_ORACLE8 = 0;
    setlocale(LC_ALL, "C");
    root_.reset();
    CmnResetDirs();
  }
  // The state of a process that has not started the library yet.
  static void Fresh() {
    CmnExit();
    NlsCloseCatalog();
    ErhExit();
    DbgExit();
    CmnFreeContextEx(pcmnMasterContext, CMN_CTX_CMN);
    // These are cleared by hand because CmnExit leaves the once-per-process flag set, as the first
    // start-up test checks.
    cmnProcessInited = 0;
    cmnUsageCount = 0;
    // The "unnamed" markers show whether start-up fills in the central host and the user name.
    snprintf(cmnCSHostname, sizeof cmnCSHostname, "unnamed");
    snprintf(cmnEun, sizeof cmnEun, "unnamed");
    unsetenv("KZ2_STARTUP_TEST");
  }
  void WriteRc(const std::string& text) {
    // Start-up sets each VAR=value line of this run-control file in the environment, as the
    // KZ2_STARTUP_TEST checks show.
    vexa_test::WriteFile(dir_ / "opt/vexa/.vexarc", text, 0644);
  }
  void WriteCellServer(const std::string& text) {
    // Start-up takes the first line of this central-host file that resolves and skips empty ones.
    vexa_test::WriteFile(dir_ / "etc/opt/vexa/client/cell_server", text, 0644);
  }

  vexa_test::TempDir dir_;
  std::optional<vexa_test::EnvGuard> root_;
  // These guards clear or fix the trace, locale and catalogue variables for each test, so the
  // caller's environment cannot change start-up; each one restores its variable when the fixture
  // ends.
  vexa_test::EnvGuard kz2dbg_{"KZ2DBG", nullptr};
  vexa_test::EnvGuard dbgDir_{"KZ2DBGDIR", nullptr};
  vexa_test::EnvGuard lang_{"LANG", "C"};
  vexa_test::EnvGuard lcAll_{"LC_ALL", nullptr};
  vexa_test::EnvGuard lcMessages_{"LC_MESSAGES", nullptr};
  vexa_test::EnvGuard noLocale_{"KZ2DISABLESETLOCALE", nullptr};
};

TEST_F(StartUp, SecondStartReadsHostsRunControlAndCatalogueOnlyOnce) {
  WriteRc("KZ2_STARTUP_TEST=one\n");
  WriteCellServer("\nlocalhost\n");  // the first line is empty
  ASSERT_EQ(CmnInit("starter", "id 7", "", "", "", ERH_LEVEL_MAJOR), 0);
  EXPECT_EQ(CmnIsInitialized(), 1);
  EXPECT_EQ(cmnProcessInited, 1);
  EXPECT_EQ(cmnUsageCount, 1);
  EXPECT_STREQ(CmnGetProgname(), "starter");
  EXPECT_STREQ(CmnGetAdditionalId(), "id 7");
  EXPECT_STREQ(getenv("KZ2_STARTUP_TEST"), "one");
  EXPECT_EQ(std::string(cmnCSHostname).rfind("localhost", 0), 0u) << cmnCSHostname;
  const struct passwd* const pw = getpwuid(geteuid());
  EXPECT_STREQ(cmnEun, pw ? pw->pw_name : "unnamed");
  EXPECT_STREQ(cmnNodename, Lower(cmnNodename).c_str());
  EXPECT_STREQ(cmnHostname, Lower(cmnHostname).c_str());
  EXPECT_NE(catd, -1);
  EXPECT_EQ(ErhReportLevel(), ERH_LEVEL_MAJOR);
  EXPECT_EQ(ErhErrno(), 0);
  // The descriptor is kept to prove that the second start reuses it.
  const int firstCatalogue = catd;

  // Changed files are not read again, the catalogue is not opened again and the same
  // user of the library is not counted twice.
  WriteRc("KZ2_STARTUP_TEST=two\n");
  WriteCellServer("\n");
  // A marker host name shows whether the second start reads the central-host file again.
  snprintf(cmnCSHostname, sizeof cmnCSHostname, "kept");
  // The later start still replaces the program name, although files and catalogue are not read
  // again.
  ASSERT_EQ(CmnInitEx("starter2", "", "", "", "", ERH_LEVEL_MAJOR, 3), 0);
  EXPECT_STREQ(getenv("KZ2_STARTUP_TEST"), "one");
  EXPECT_STREQ(cmnCSHostname, "kept");
  EXPECT_EQ(catd, firstCatalogue);
  EXPECT_EQ(cmnUsageCount, 1);
  EXPECT_STREQ(CmnGetProgname(), "starter2");

  // One exit undoes the single counted use: the count returns to 0 and the catalogue is closed.
  CmnExit();
  EXPECT_EQ(CmnIsInitialized(), 0);
  EXPECT_EQ(cmnUsageCount, 0);
  EXPECT_EQ(catd, -1);
  EXPECT_EQ(cmnProcessInited, 1);  // once per process
}

TEST_F(StartUp, MissingCentralHostFileIsNoFailureAndLeavesNoError) {
  ASSERT_EQ(CmnInit("starter", "", "", "", "", ERH_LEVEL_MAJOR), 0);
  EXPECT_STREQ(cmnCSHostname, "unnamed");
  EXPECT_EQ(ErhErrno(), 0);  // the 2001 of the central host is cleared by ErhInit

  // A non-null dummy value shows that a failed read sets the output to null.
  char* host = reinterpret_cast<char*>(1);
  ERH_CLEAR();
  EXPECT_EQ(CliReadCSHost(&host), -1);
  EXPECT_EQ(host, nullptr);
  EXPECT_EQ(ErhErrno(), ERH_NO_CELL_SERVER);
  EXPECT_EQ(ErhErrnoLevel(), ERH_LEVEL_CRITICAL);
  ERH_CLEAR();
  WriteCellServer("\n\n");  // no resolvable line
  EXPECT_EQ(CliReadCSHost(&host), -1);
  EXPECT_EQ(ErhErrno(), ERH_NO_CELL_SERVER);
  ERH_CLEAR();
  WriteCellServer("localhost\n");
  // A null output pointer is accepted, and the read still succeeds.
  EXPECT_EQ(CliReadCSHost(nullptr), 0);
  EXPECT_EQ(CliReadCSHost(&host), 0);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(std::string(host).rfind("localhost", 0), 0u) << host;
  SAFE_FREE(host);
}

TEST_F(StartUp, FailsWithoutAMessageCatalogue) {
  // Without its catalogue start-up fails, and the use count stays at 0.
  ASSERT_EQ(remove((dir_ / "opt/vexa/lib/nls/C/vexa.cat").c_str()), 0);
  EXPECT_EQ(CmnInit("starter", "", "", "", "", ERH_LEVEL_MAJOR), -1);
  EXPECT_EQ(CmnIsInitialized(), 0);
  EXPECT_EQ(cmnUsageCount, 0);
}

TEST_F(StartUp, LevelsChangeTheTraceRangesAndTheReportThreshold) {
  // KZ2DBGDIR points trace output at the temporary directory.
  const vexa_test::EnvGuard traceDir("KZ2DBGDIR", dir_.path().c_str());
  ASSERT_EQ(CmnInit("starter", "", "startup", "1-5", "", ERH_LEVEL_MAJOR), 0);
  ASSERT_TRUE(DbgIsInitialized());
  // The range "1-5" selects level 3 and not 8.
  EXPECT_EQ(DbgMatch(3), 1);
  EXPECT_EQ(DbgMatch(8), 0);
  // A new range replaces the old one, and -1 leaves the report threshold as it is.
  CmnSetLevels("7-9", -1);
  EXPECT_EQ(DbgMatch(3), 0);
  EXPECT_EQ(DbgMatch(8), 1);
  EXPECT_EQ(ErhReportLevel(), ERH_LEVEL_MAJOR);
  // An empty range keeps the current ranges while the threshold changes; a null range with -1 then
  // changes nothing.
  CmnSetLevels("", ERH_LEVEL_NORMAL);
  EXPECT_EQ(DbgMatch(8), 1);
  EXPECT_EQ(ErhReportLevel(), ERH_LEVEL_NORMAL);
  CmnSetLevels(nullptr, -1);
  EXPECT_EQ(ErhReportLevel(), ERH_LEVEL_NORMAL);
  CmnExit();
  // CmnExit also ends the tracing that CmnInit started.
  EXPECT_FALSE(DbgIsInitialized());
}

TEST_F(StartUp, LocaleIsTakenFromTheEnvironmentUnlessSwitchedOff) {
  const vexa_test::EnvGuard lcAll("LC_ALL", "C.UTF-8");
  if (!setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  // The first start opens the catalogue, which takes the locale in any case; later starts
  // show what the start-up itself does.
  ASSERT_EQ(CmnInit("starter", "", "", "", "", ERH_LEVEL_MAJOR), 0);
  // Each start resets the locale to C first, so the result reflects only that start. ORACLE8, or a
  // KZ2DISABLESETLOCALE value other than "0", keeps C; otherwise start-up takes C.UTF-8 from the
  // environment.
  const auto localeAfterStart = [](int oracle8, const char* disable) {
    setlocale(LC_ALL, "C");
    cmnDefine_ORACLE8 = oracle8;
    const vexa_test::EnvGuard off("KZ2DISABLESETLOCALE", disable);
    EXPECT_EQ(CmnInit("starter", "", "", "", "", ERH_LEVEL_MAJOR), 0);
    return std::string(setlocale(LC_ALL, nullptr));
  };
  EXPECT_EQ(localeAfterStart(1, nullptr), "C");
  EXPECT_EQ(localeAfterStart(0, "yes"), "C");
  EXPECT_EQ(localeAfterStart(0, "0"), "C.UTF-8");
  EXPECT_EQ(localeAfterStart(0, nullptr), "C.UTF-8");
  cmnDefine_ORACLE8 = 0;
}

}  // namespace
