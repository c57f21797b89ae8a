// Backup status and profiling: the kilobyte counters and their reported forms, status
// message 33 as it reaches the session manager (captured on a socket pair and read with
// the fake session manager's own wire parser), the console progress line, the status rate
// (countdown of 8 and the 10-second rule, on a replaced clock) and the reports that raise
// the highest level, and the profile report.
#include "da/bda/bdastat.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "da/bda/bdaopt.h"
#include "da/dacmn/dacmn.h"
#include "dacmn/statuspeer.h"
#include "fakesm.h"
#include "ipc/ipc.h"
#include "reportlog.h"

CMN_SOURCE_ID("tests/bda/bdastat_test.cpp");

namespace {

using vexa_test::CaptureReport;
using vexa_test::reports;

time_t fakeNow = 1'000'000;
time_t FakeClock() { return fakeNow; }

class Stat : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CmnInit("VOLBACKUP", "", "", "", "", 0);
    IpcInit();
  }

  void SetUp() override {
    prof = BdaProfile{};
    opt = BdaOptions{};
    fakeNow = 1'000'000;
    bdaStatClock = FakeClock;
    reports.clear();
    ErhSetHooks(nullptr, CaptureReport, CaptureReport);
  }
  void TearDown() override {
    Disconnect();
    bdaStatClock = [] { return time(nullptr); };
    ErhSetHooks(nullptr, nullptr, nullptr);
    maIpcBuffer = nullptr;
  }

  // Controller mode on one end of a socket pair; the test reads the other end.
  void Connect() {
    ASSERT_NO_FATAL_FAILURE(peer_.Open(&handle_));
    *DaConIpcHandle() = handle_;
    opt.con = 1;
  }
  void Disconnect() {
    if (handle_ >= 0) IpcCloseConnection(handle_);
    handle_ = -1;
    *DaConIpcHandle() = -1;
    peer_.Close();
  }

  // Every message waiting on the peer's end.
  std::vector<fakesm::Message> Received() { return peer_.Received(); }

  status_test::StatusPeer peer_;
  int handle_ = -1;
};

// ---- Counters -------------------------------------------------------------------------

TEST_F(Stat, KilobyteCountersKeepRemainders) {
  BdaUpdateKbTotal(1000);
  BdaUpdateKbTotal(1000);
  EXPECT_EQ(prof.kbTotal, 1);
  EXPECT_EQ(prof.totalRemainder, 976);
  EXPECT_EQ(ProfReportKbTotal(), 2);
  EXPECT_DOUBLE_EQ(ProfGetKbTotalDouble(), 2000.0 / 1024.0);
  BdaUpdateKbTotal(48);
  EXPECT_EQ(prof.kbTotal, 2);
  EXPECT_EQ(prof.totalRemainder, 0);
  EXPECT_EQ(ProfReportKbTotal(), 2);
  BdaUpdateKbTotal(-5);  // nothing to add
  EXPECT_EQ(prof.kbTotal, 2);

  prof.kbTotal = 0;
  prof.totalRemainder = 1000;
  BdaUpdateKbTotal(INT64_MAX);  // the sum with the remainder must not overflow
  EXPECT_EQ(prof.kbTotal, INT64_MAX / 1024 + 1);
  EXPECT_EQ(prof.totalRemainder, 999);
}

TEST_F(Stat, WrittenAmountRaisesAKnownTotalOnly) {
  BdaUpdateKbWritten(20 * 1024 + 5);
  EXPECT_EQ(prof.kbTotal, 0);  // no counting pass: no expected amount
  EXPECT_EQ(ProfReportKbWritten(), 21);
  EXPECT_DOUBLE_EQ(ProfGetKbWrittenDouble(), 20.0 + 5.0 / 1024.0);

  prof = BdaProfile{};
  prof.kbTotal = 10;
  BdaUpdateKbWritten(5 * 1024);
  EXPECT_EQ(prof.kbTotal, 10);
  BdaUpdateKbWritten(15 * 1024 + 3);
  EXPECT_EQ(prof.kbTotal, 20);
  EXPECT_EQ(prof.totalRemainder, 3);
}

TEST_F(Stat, SpeedCountsElapsedBelowOneAsOne) {
  const struct {
    int elapsed;
    int64_t kb;
    double speed;
  } cases[] = {{0, 2048, 2.0}, {-3, 1024, 1.0}, {4, 8192, 2.0}, {10, 512, 0.05}};
  for (const auto& c : cases) {
    prof.elapsed = c.elapsed;
    prof.kbWritten = c.kb;
    EXPECT_DOUBLE_EQ(ProfReportSpeed(), c.speed) << c.elapsed;
  }
}

// ---- Status message 33 ------------------------------------------------------------------

TEST_F(Stat, StatusMessageCarriesTheCountersInItsEightFields) {
  Connect();
  prof.maxLevel = 2;
  prof.warnings = 3;
  prof.errors = 4;
  prof.objectsCounted = 50;
  prof.objectsDone = 40;
  prof.kbTotal = (int64_t(1) << 32) + 7;  // beyond 32 bits: "low high"
  prof.totalRemainder = 1;
  prof.kbWritten = 9;
  for (char* buffer :
       {static_cast<char*>(nullptr), static_cast<char*>(malloc(DACMN_IPC_BUFSIZE))}) {
    maIpcBuffer = buffer;
    BdaUpdateStatus();
    const std::vector<fakesm::Message> got = Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].number, 33);
    EXPECT_EQ(got[0].fields,
              (std::vector<std::string>{"1000000", "2", "3", "4", "50", "40", "8 1", "9 0"}));
    EXPECT_EQ(prof.lastStatusTime, 1'000'000);
    maIpcBuffer = nullptr;
    free(buffer);
  }
}

TEST_F(Stat, FailedStatusSendIsClearedAndNeverEndsTheAgent) {
  Connect();
  peer_.Close();
  BdaUpdateStatus();
  EXPECT_EQ(ErhErrno(), 0);
  EXPECT_EQ(prof.lastStatusTime, 1'000'000);
  *DaConIpcHandle() = -1;  // no controller connection at all
  fakeNow += 20;
  BdaUpdateStatus();
  EXPECT_EQ(ErhErrno(), 0);
  EXPECT_EQ(prof.lastStatusTime, 1'000'020);
}

// ---- Rate -------------------------------------------------------------------------------

TEST_F(Stat, StatusIsDueOnlyWhenTheLastIsMoreThanNineSecondsOld) {
  Connect();
  prof.lastStatusTime = static_cast<int32_t>(fakeNow);
  const struct {
    int advance;
    int sent;
  } steps[] = {{5, 0}, {4, 0}, {1, 1}, {9, 0}, {1, 1}, {-3600, 1}, {3, 0}};
  for (const auto& s : steps) {
    fakeNow += s.advance;
    EXPECT_EQ(BdaStatusIfDue(), s.sent) << s.advance;
    EXPECT_EQ(Received().size(), static_cast<size_t>(s.sent));
  }
}

TEST_F(Stat, TickLooksAtTheClockEveryEighthCall) {
  Connect();
  prof.lastStatusTime = static_cast<int32_t>(fakeNow);
  // Bring the countdown to a known place: a due status is sent on one of the next 8 calls.
  fakeNow += 100;
  int calls = 0;
  while (BdaStatusTick() == 0) ASSERT_LT(++calls, 8);
  Received();
  fakeNow += 100;  // due from now on
  std::vector<int> sentAt;
  for (int call = 1; call <= 24; ++call) {
    if (BdaStatusTick()) sentAt.push_back(call);
    if (call % 8 == 0 && call < 24) fakeNow += 100;
  }
  EXPECT_EQ(sentAt, (std::vector<int>{8, 16, 24}));
  EXPECT_EQ(Received().size(), 3u);
  // Within ten seconds of the last status, eight more calls send nothing.
  fakeNow += 5;
  for (int call = 0; call < 8; ++call) EXPECT_EQ(BdaStatusTick(), 0);
  EXPECT_TRUE(Received().empty());
}

TEST_F(Stat, ReportsThatRaiseTheHighestLevelSendAStatusAtOnce) {
  Connect();
  prof.lastStatusTime = static_cast<int32_t>(fakeNow);  // a status was just sent
  for (const auto& s : status_test::kLevelSteps) {
    SCOPED_TRACE(s.level);
    EXPECT_EQ(BdaProfCountReport(s.level), s.sent);
    const std::vector<fakesm::Message> got = Received();
    ASSERT_EQ(got.size(), static_cast<size_t>(s.sent));
    if (s.sent) {
      EXPECT_EQ(got[0].fields[1], std::to_string(s.maxLevel));
    }
    EXPECT_EQ(prof.maxLevel, s.maxLevel);
    EXPECT_EQ(prof.warnings, s.warnings);
    EXPECT_EQ(prof.errors, s.errors);
  }
}

// ---- Console progress line --------------------------------------------------------------

TEST_F(Stat, ProgressLineOnStandardErrorWithProfileOnly) {
  prof.startTime = static_cast<int32_t>(fakeNow - 5);
  prof.kbTotal = 200;
  prof.kbWritten = 50;
  const struct {
    int profile;
    int log;
    int hlink;
    int64_t kbTotal;
    const char* line;
  } cases[] = {
      {1, 0, 1, 200, "  time: 5 (sec), tot: 200 (kB), done: 25 (%)\r"},
      {1, 0, 1, 0, "  time: 5 (sec), tot: 0 (kB), done: 0 (%)\r"},
      {1, 0, 0, 200, "  time: 5 (sec), tot: 50 (kB)\r"},
      {1, 1, 1, 200, ""},
      {0, 0, 1, 200, ""},
  };
  for (const auto& c : cases) {
    opt.profile = c.profile;
    opt.log = c.log;
    opt.hlink = c.hlink;
    prof.kbTotal = c.kbTotal;
    prof.lastStatusTime = 0;
    ::testing::internal::CaptureStderr();
    BdaUpdateStatus();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(prof.lastStatusTime, *c.line ? fakeNow : 0);
  }
}

// ---- Profile report ---------------------------------------------------------------------

TEST_F(Stat, ProfileReportGivesTimeAndSpeed) {
  prof.elapsed = 3725;
  prof.kbWritten = 3725 * 2048;
  BdaReportProfile();
  ASSERT_EQ(reports.size(), 1u);
  std::string copy = reports[0];
  EXPECT_NE(copy.find("\x07\x01[81:104]"), std::string::npos);
  char* const text = NlsFormatPackedMessage(copy.data());
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("Backup time 1:02:05, average speed 2.00 MB/s."),
            std::string::npos)
      << text;
  SAFE_FREE(text);
}

}  // namespace
