// Tests of the OES plug-in set-up, compiled here as the backup plug-in's copy: the start-up
// record from the environment, the once-only SMS set-up over the simulated target
// service, its release, and the walk over the selected resources with their scans.
#include "netware/nwplugin/nwsmsopt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cmn/argv.h"
#include "da/bda/bdaopt.h"
#include "netware/nwsmstest.h"

// Defined by each plug-in; the set-up itself never installs operations.
void NetWareApiInit(void) {}

namespace {

using nwsms_test::SmsTest;
using vexa_test::EnvGuard;

class NwSmsOptTest : public SmsTest {
 protected:
  void SetUp() override {
    SmsTest::SetUp();
    opt = BdaOptions{};
    StoreCredentials("alice", "secret");
    MakeDir("/vol/a/keep");
    MakeDir("/vol/a/drop");
    MakeFile("/vol/a/keep/f1", "one");
    MakeFile("/vol/a/drop/f2", "two");
    MakeFile("/vol/b/f3", "three");
    SetVolume("/vol");
  }
  void TearDown() override {
    NWSmsOptExit();
    ArgvFree(&opt.trees);
    ArgvFree(&opt.exclude);
    ArgvFree(&opt.skip);
    free(opt.volume);
    opt = BdaOptions{};
    SmsTest::TearDown();
  }

  // Every resource of the walk with the names its scan lists.
  std::vector<std::vector<std::string>> Walk() {
    std::vector<std::vector<std::string>> walked;
    char name[SMS_NAME_SIZE];
    if (!InitTree()) return walked;
    while (GetNextTree(name) == 1) {
      std::vector<std::string> names{name};
      while (NwSmsResourceGetNextObject() == 1) names.push_back(statInfo.fullName);
      walked.push_back(names);
    }
    return walked;
  }

  // The record owns its texts (the host's exit frees them).
  void SetVolume(const char* volume) {
    free(opt.volume);
    opt.volume = strdup(volume);
  }
};

TEST_F(NwSmsOptTest, NetWareInitReadsTheEnvironment) {
  struct Case {
    const char* uncompress;
    const char* retries;
    int32_t wantUncompress;
    int32_t wantRetries;
  } const cases[] = {
      {nullptr, nullptr, 1, 0},  // defaults
      {"0", "3", 0, 3},
      {"7", "-4", 1, 1},   // above 1 counts as 1; negative retries count as 1
      {"x", "y", 1, 0},    // no number: defaults kept
      {"1", "12", 1, 12},  // base 10
  };
  char host[NW_KZ2INIT_HOSTNAME_SIZE] = "";
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uncompress ? c.uncompress : "-") + "/" +
                 (c.retries ? c.retries : "-"));
    EnvGuard u(NW_ENV_UNCOMPRESS, c.uncompress);
    EnvGuard r(NW_ENV_RETRYOPEN, c.retries);
    opt.hlink = 1;
    ASSERT_EQ(NetWareInit(), 1);
    EXPECT_EQ(kz2Init.uncompress, c.wantUncompress);
    EXPECT_EQ(opt.nwUncompress, c.wantUncompress);
    EXPECT_EQ(opt.nwOpenRetries, c.wantRetries);
    EXPECT_STREQ(kz2Init.hostName, host);
    EXPECT_EQ(opt.hlink, 0);
  }
}

TEST_F(NwSmsOptTest, SetsUpOncePerProcessWithOptionsPerConnectedRow) {
  ASSERT_EQ(NWSmsOptInit(&opt), 1);
  EXPECT_EQ(optionsInitialized, 1);
  const SmsConnEntry& row = smsConnList[SMS_CONN_LINUX_FS_ROW];
  ASSERT_NE(row.connection, 0u);
  EXPECT_EQ(row.state, SMS_STATE_CONNECTED);
  ASSERT_NE(row.smsOpt, nullptr);
  ASSERT_NE(row.smsOpt->scanControl, nullptr);
  uint32_t scanType = 99;
  memcpy(&scanType, row.smsOpt->scanControl->bytes + NWSM_SCAN_TYPE_OFFSET, sizeof scanType);
  EXPECT_EQ(scanType, static_cast<uint32_t>(NW_SCAN_TYPE_BACKUP));
  EXPECT_EQ(row.smsOpt->openMode, 1u);
  EXPECT_EQ(row.smsOpt->selectionList, nullptr);  // no -exclude, no -skip
  for (int i = 0; i < SMS_CONN_ROWS; ++i) {
    if (i != SMS_CONN_LINUX_FS_ROW) {
      EXPECT_EQ(smsConnList[i].smsOpt, nullptr) << i;
    }
  }

  // The second call changes nothing: no new connection, the same records.
  const NwSmsOpt* const first = row.smsOpt;
  const SmsResource* const resources = selectedResList;
  const int connects = NWSMSimCallCount("NWSMConnectToTSA");
  ASSERT_EQ(NWSmsOptInit(&opt), 1);
  EXPECT_EQ(NWSMSimCallCount("NWSMConnectToTSA"), connects);
  EXPECT_EQ(row.smsOpt, first);
  EXPECT_EQ(selectedResList, resources);
}

TEST_F(NwSmsOptTest, FailedLoginLeavesStateOneAndNoOptions) {
  NWSMSimSetCredentials("alice", "other");
  ASSERT_EQ(NWSmsOptInit(&opt), 0);
  EXPECT_EQ(optionsInitialized, 0);
  EXPECT_EQ(smsConnList[SMS_CONN_LINUX_FS_ROW].state, SMS_STATE_FAILED);
  EXPECT_EQ(smsConnList[SMS_CONN_LINUX_FS_ROW].connection, 0u);
  for (const SmsConnEntry& row : smsConnList) EXPECT_EQ(row.smsOpt, nullptr);

  // A later set-up releases what the failed one left and succeeds.
  EXPECT_EQ(NWSmsOptInit(&opt), 0);
  NWSMSimSetCredentials(nullptr, nullptr);
  ASSERT_EQ(NWSmsOptInit(&opt), 1);
  EXPECT_EQ(smsConnList[SMS_CONN_LINUX_FS_ROW].state, SMS_STATE_CONNECTED);
  EXPECT_EQ(Walk().size(), 1u);
}

TEST_F(NwSmsOptTest, ExitReleasesEverythingAndTheSetUpRunsAgain) {
  ASSERT_EQ(NWSmsOptInit(&opt), 1);
  ASSERT_EQ(NWSmsOptExit(), 1);
  EXPECT_EQ(optionsInitialized, 0);
  EXPECT_EQ(selectedResList, nullptr);
  for (const SmsConnEntry& row : smsConnList) {
    EXPECT_EQ(row.smsOpt, nullptr);
    EXPECT_EQ(row.connection, 0u);
    EXPECT_NE(row.state, SMS_STATE_CLOSED);
  }
  EXPECT_EQ(NWSMSimCallCount("NWSMReleaseTSA"), 1);

  // Rows closed by the exit are set up again (state 2, the used one connected).
  ASSERT_EQ(NWSmsOptInit(&opt), 1);
  for (int i = 0; i < SMS_CONN_ROWS; ++i) {
    const int want = i == SMS_CONN_LINUX_FS_ROW ? SMS_STATE_CONNECTED : SMS_STATE_SETUP;
    EXPECT_EQ(smsConnList[i].state, want) << i;
  }
  EXPECT_NE(smsConnList[SMS_CONN_LINUX_FS_ROW].smsOpt, nullptr);
}

TEST_F(NwSmsOptTest, GetNextTreeWalksEveryResourceWithItsScan) {
  ASSERT_NE(ArgvAdd(&opt.trees, "/vol/a"), nullptr);
  ASSERT_NE(ArgvAdd(&opt.trees, "/vol/b"), nullptr);
  ASSERT_EQ(NWSmsOptInit(&opt), 1);
  const auto walked = Walk();
  ASSERT_EQ(walked.size(), 2u);
  // The resource list is built head first: the last tree comes first.
  EXPECT_EQ(walked[0], (std::vector<std::string>{"/vol/b", "/vol/b/f3"}));
  EXPECT_EQ(walked[1], (std::vector<std::string>{"/vol/a", "/vol/a/drop", "/vol/a/drop/f2",
                                                 "/vol/a/keep", "/vol/a/keep/f1"}));
  EXPECT_EQ(NWSMSimCallCount("NWSMTSScanDataSetBegin"), 2);
  EXPECT_EQ(cResource, nullptr);

  // A scan left before its end is ended when the walk moves on.
  char name[SMS_NAME_SIZE];
  ASSERT_EQ(InitTree(), 1);
  ASSERT_EQ(GetNextTree(name), 1);
  EXPECT_STREQ(name, "/vol/b");
  ASSERT_EQ(GetNextTree(name), 1);
  EXPECT_STREQ(name, "/vol/a");
  EXPECT_EQ(NWSMSimCallCount("NWSMTSScanDataSetEnd"), 1);
  EXPECT_EQ(GetNextTree(name), 0);
  EXPECT_EQ(NWSMSimCallCount("NWSMTSScanDataSetEnd"), 2);
}

TEST_F(NwSmsOptTest, ExcludeListLeavesTheDirectoryOutOfTheScan) {
  ASSERT_NE(ArgvAdd(&opt.trees, "/vol/a"), nullptr);
  ASSERT_NE(ArgvAdd(&opt.exclude, "/a/drop"), nullptr);
  ASSERT_EQ(NWSmsOptInit(&opt), 1);
  ASSERT_NE(smsConnList[SMS_CONN_LINUX_FS_ROW].smsOpt->selectionList, nullptr);
  const auto walked = Walk();
  ASSERT_EQ(walked.size(), 1u);
  EXPECT_EQ(walked[0], (std::vector<std::string>{"/vol/a", "/vol/a/keep", "/vol/a/keep/f1"}));
}

TEST_F(NwSmsOptTest, RowWhoseOptionsFailedIsSkipped) {
  ASSERT_NE(ArgvAdd(&opt.exclude, "/a/drop"), nullptr);
  NWSMSimFailNext("NWSMPutFirstName", NWSMUT_INVALID_PARAMETER, 1);
  ASSERT_EQ(NWSmsOptInit(&opt), 1);  // a row's failure does not fail the set-up
  EXPECT_EQ(smsConnList[SMS_CONN_LINUX_FS_ROW].state, SMS_STATE_FAILED);
  // Without its exclude list the scan would walk what was meant to be left out.
  EXPECT_TRUE(Walk().empty());
  EXPECT_EQ(NWSMSimCallCount("NWSMTSScanDataSetBegin"), 0);
}

TEST_F(NwSmsOptTest, GroupWiseVolumeListsItsPrimaryResources) {
  MakeDir("/po1/users");
  MakeDir("/po2");
  SetVolume("/GROUPWISE system");  // compared without regard to case
  ASSERT_EQ(NWSmsOptInit(&opt), 1);
  const auto walked = Walk();
  std::vector<std::string> names;
  for (const auto& w : walked) names.push_back(w.front());
  std::sort(names.begin(), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "po1"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "po2"), names.end());
  // GroupWise scans are not ended when the walk moves on.
  EXPECT_EQ(NWSMSimCallCount("NWSMTSScanDataSetEnd"), 0);
}

TEST_F(NwSmsOptTest, DisconnectedRequesterEndsTheHostWithExitTwo) {
  ASSERT_EQ(NWSmsOptInit(&opt), 1);
  ASSERT_EQ(InitTree(), 1);
  NWSMSimFailNext("NWSMTSScanDataSetBegin", NWSMDR_DISCONNECTED, 1);
  char name[SMS_NAME_SIZE];
  EXPECT_EXIT(GetNextTree(name), ::testing::ExitedWithCode(NW_SMDR_EXIT_CODE), "");
}

TEST_F(NwSmsOptTest, OptionRecordsAllocateZeroedAndFreeOnce) {
  NwSmsOpt* o = nullptr;
  ASSERT_EQ(NwSmsOptAlloc(&o), 1);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->scanControl, nullptr);
  EXPECT_EQ(o->selectionList, nullptr);
  EXPECT_EQ(o->openMode, 0u);
  ASSERT_EQ(NwSmsCmnScan(0, &o->scanControl), 1);
  EXPECT_EQ(NwSmsOptFree(&o), 1);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(NwSmsOptFree(&o), 0);  // a null record is only traced
  EXPECT_EQ(NwSmsOptFree(nullptr), 0);
}

}  // namespace
