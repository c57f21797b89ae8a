// Restore status and profiling: the KiB counter pairs and their reported forms (no
// overflow), status message 33 as it reaches the session manager (captured on a socket
// pair and read with the fake session manager's own wire parser), the 5-second rate on a
// replaced clock, the reports that raise the highest level, the per-object count and -log
// list line, and the texts of the -profile summary.
#include "da/rda/rdastat.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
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
#include "da/rda/rdaopt.h"
#include "dacmn/statuspeer.h"
#include "ipc/ipc.h"
#include "reportlog.h"

// Tests the restore agent's status and profiling routines through the globals they share: the
// profile `prof`, `opt.conMode` and `RsmIpcHandle`, all of which SetUp resets before each test.
// The fixture replaces `rdaStatClock` with a clock that returns `fakeNow`, so send times, the
// 5-second rate and elapsed times follow the tests' own steps. Reports are captured through
// error-handler hooks, so their levels, message numbers and formatted texts can be checked. Tests
// that expect status messages call Connect first, which hands one end of the StatusPeer socket
// pair to the agent. TearDown disconnects, restores the real clock and puts back the saved hooks.
CMN_SOURCE_ID("tests/rda/rdastat_test.cpp");

namespace {

using vexa_test::CaptureReport;
using vexa_test::ClearReports;
using vexa_test::Formatted;
using vexa_test::Names;
using vexa_test::reportLevels;
using vexa_test::reports;

// The time the replaced clock returns. SetUp resets it to 1,000,000 so every test starts from the
// same second; tests add to it to move time forward or back.
time_t fakeNow = 1'000'000;
time_t FakeClock() { return fakeNow; }

class RdaStat : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before any test. All per-test state is reset in SetUp instead.
  static void SetUpTestSuite() {
    CmnInit("VOLRESTORE", "", "", "", "", 0);
    IpcInit();
  }

  // The error level is lowered before the hooks are installed, so every report reaches
  // CaptureReport. savedHooks_ receives the previous hooks, which TearDown restores.
  void SetUp() override {
    prof = RdaProfile{};
    opt.conMode = 0;
    RsmIpcHandle = -1;
    fakeNow = 1'000'000;
    rdaStatClock = FakeClock;
    ClearReports();
    ErhInit(ERH_LEVEL_WARNING);  // every level reaches the hook
    ErhSetHooks(&savedHooks_, CaptureReport, CaptureReport);
  }
  // Disconnect runs first so no handle stays open. RsmIpcBuffer is cleared because a test may have
  // pointed it at a buffer it then freed.
  void TearDown() override {
    Disconnect();
    rdaStatClock = [] { return time(nullptr); };
    ErhSetHooks(nullptr, savedHooks_.reportHook, savedHooks_.consoleHook);
    RsmIpcBuffer = nullptr;
  }

  // Controller mode on one end of a socket pair; the test reads the other end.
  void Connect() {
    // A failed open is a fatal failure that returns from this helper here, so conMode stays 0 and
    // nothing is sent.
    ASSERT_NO_FATAL_FAILURE(peer_.Open(&RsmIpcHandle));
    opt.conMode = 1;
  }
  void Disconnect() {
    // -1 marks "no connection"; only a real handle is closed.
    if (RsmIpcHandle >= 0) IpcCloseConnection(RsmIpcHandle);
    RsmIpcHandle = -1;
    peer_.Close();
    opt.conMode = 0;
  }

  // Every message waiting on the session manager's end.
  std::vector<fakesm::Message> Received() { return peer_.Received(); }

  status_test::StatusPeer peer_;

 private:
  ErhHooks savedHooks_{};
};

// ---- Counters -------------------------------------------------------------------------

struct Pair {
  const char* name;
  uint64_t (*update)(uint64_t);
  uint64_t (*report)(void);
  // kb holds whole KiB, and rest holds the leftover bytes below 1024: for example, 1,536 bytes
  // give kb 1 and rest 512.
  uint64_t RdaProfile::*kb;
  uint64_t RdaProfile::*rest;
};

const Pair kPairs[] = {
    {"total", DaUpdateKbTotal, ProfReportKbTotal, &RdaProfile::kbTotal, &RdaProfile::restTotal},
    {"written", DaUpdateKbWritten, ProfReportKbWritten, &RdaProfile::kbWritten,
     &RdaProfile::restWritten},
    {"deleted", DaUpdateKbDeleted, ProfReportKbDeleted, &RdaProfile::kbDeleted,
     &RdaProfile::restDeleted},
};

// Trace: 1,536 bytes give 1 KiB and 512 left; update returns the new remainder, and report rounds
// up to 2. Adding 511 makes the remainder 1023, so the report is still 2. Adding 1 carries, giving
// 2 KiB and 0 left, so the report is 2 with nothing to round. Adding 0 changes nothing.
TEST_F(RdaStat, CounterPairsKeepKibAndRemainderAndRoundUp) {
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.name);
    prof = RdaProfile{};
    EXPECT_EQ(p.update(1536), 512u);  // a file of 1,536 bytes
    EXPECT_EQ(prof.*p.kb, 1u);
    EXPECT_EQ(prof.*p.rest, 512u);
    EXPECT_EQ(p.report(), 2u);
    EXPECT_EQ(p.update(511), 1023u);
    EXPECT_EQ(p.report(), 2u);
    EXPECT_EQ(p.update(1), 0u);
    EXPECT_EQ(prof.*p.kb, 2u);
    EXPECT_EQ(p.report(), 2u) << "no remainder: no extra KiB";
    EXPECT_EQ(p.update(0), 0u);
    EXPECT_EQ(prof.*p.kb, 2u);
    // Only this pair moved.
    for (const Pair& other : kPairs) {
      if (&other == &p) continue;
      EXPECT_EQ(prof.*other.kb, 0u) << other.name;
      EXPECT_EQ(prof.*other.rest, 0u) << other.name;
    }
  }
}

// 1000 + UINT64_MAX bytes is 2^64 + 999. That splits into 2^54 KiB (UINT64_MAX / 1024 + 1) with
// 999 bytes left, which is what update returns.
TEST_F(RdaStat, CounterPairsNeverWrap) {
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.name);
    prof = RdaProfile{};
    prof.*p.rest = 1000;
    // remainder + bytes does not fit 64 bits; the pair still adds up.
    EXPECT_EQ(p.update(UINT64_MAX), 999u);
    EXPECT_EQ(prof.*p.kb, UINT64_MAX / 1024 + 1);
    // Near the top the KiB part stops at its largest value.
    prof.*p.kb = UINT64_MAX - 1;
    prof.*p.rest = 0;
    p.update(4096 + 7);
    EXPECT_EQ(prof.*p.kb, UINT64_MAX);
    EXPECT_EQ(prof.*p.rest, 7u);
    EXPECT_EQ(p.report(), UINT64_MAX) << "rounding up does not wrap to 0";
  }
}

// 10 × 1024 + 256 bytes is 10.25 KiB as a double. AdjustKbWritten makes the written pair equal to
// the total pair, remainder included. The later 768 bytes bring written to 256 + 768 = 1024, which
// carries to 11 KiB and 0 left, and AdjustKbTotal brings the total to match.
TEST_F(RdaStat, DoublesAndAdjustmentsCarryBothHalves) {
  DaUpdateKbTotal(10 * 1024 + 256);
  EXPECT_DOUBLE_EQ(ProfGetKbTotalDouble(), 10.25);
  AdjustKbWritten();
  EXPECT_EQ(prof.kbWritten, 10u);
  EXPECT_EQ(prof.restWritten, 256u);
  EXPECT_DOUBLE_EQ(ProfGetKbWrittenDouble(), 10.25);
  DaUpdateKbWritten(768);
  AdjustKbTotal();
  EXPECT_EQ(prof.kbTotal, 11u);
  EXPECT_EQ(prof.restTotal, 0u);
}

// With elapsed 0 or below, the speed is KiB written / 1024, and the remainder counts as a fraction
// (1023 + 512/1024). Otherwise KiB / 1024 is divided by the seconds: 8192 KiB over 4 s gives 2.0,
// and 512 KiB over 10 s gives 0.05.
TEST_F(RdaStat, SpeedIsMibPerSecondAndAloneBelowOneSecond) {
  const struct {
    int32_t elapsed;
    uint64_t kb;
    uint64_t rest;
    double speed;
  } cases[] = {
      {0, 2048, 0, 2.0},  // a run of 0 seconds: KiB written / 1024
      {-3, 1024, 0, 1.0}, {0, 1023, 512, 1023.5 / 1024.0}, {4, 8192, 0, 2.0}, {10, 512, 0, 0.05},
  };
  for (const auto& c : cases) {
    prof.elapsed = c.elapsed;
    prof.kbWritten = c.kb;
    prof.restWritten = c.rest;
    EXPECT_DOUBLE_EQ(ProfReportSpeed(), c.speed) << c.elapsed;
  }
}

// ---- Status message 33 ------------------------------------------------------------------

TEST_F(RdaStat, StatusMessageCarriesTheElevenFields) {
  // The fields are time, highest level, warnings, errors, objects, restored, total, written, dirs,
  // files and deleted. The three amounts are rounded-up KiB sent as "low high" 32-bit halves:
  // total 2^32 + 7 KiB plus 1 byte becomes 2^32 + 8, which is "8 1". Deleted, 3 KiB plus 1023
  // bytes, becomes "4 0".
  Connect();
  prof.maxLevel = 2;
  prof.warnings = 3;
  prof.errors = 4;
  prof.objects = 50;
  prof.restored = 1;
  prof.kbTotal = (uint64_t{1} << 32) + 7;  // beyond 32 bits: "low high"
  prof.restTotal = 1;
  prof.kbWritten = 9;
  prof.dirs = 6;
  prof.files = 40;
  prof.kbDeleted = 3;
  prof.restDeleted = 1023;
  // The same message must come out whether RsmIpcBuffer is null or points to a buffer of
  // STRMSG_IPC_BUFSIZE. The clock moves on one second between the two sends, so each time field is
  // distinct.
  for (char* buffer :
       {static_cast<char*>(nullptr), static_cast<char*>(malloc(STRMSG_IPC_BUFSIZE))}) {
    RsmIpcBuffer = buffer;
    DaUpdateStatus();
    const std::vector<fakesm::Message> got = Received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].number, 33);
    EXPECT_EQ(got[0].fields, (std::vector<std::string>{std::to_string(fakeNow), "2", "3", "4", "50",
                                                       "1", "8 1", "9 0", "6", "40", "4 0"}));
    EXPECT_EQ(prof.lastStatus, fakeNow);
    RsmIpcBuffer = nullptr;
    free(buffer);
    fakeNow += 1;
  }
}

// prof starts with lastStatus 0. Even when nothing is sent because conMode is 0, the attempt time
// is still recorded.
TEST_F(RdaStat, NoStatusOutsideControllerModeButTheTimeIsKept) {
  Connect();
  opt.conMode = 0;
  DaUpdateStatus();
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(prof.lastStatus, 1'000'000);
}

// Closing the peer makes the send fail. The error indicator must be back at 0 afterwards, and
// lastStatus is still updated. The same must hold with no handle at all.
TEST_F(RdaStat, FailedStatusSendIsClearedAndNeverEndsTheAgent) {
  Connect();
  peer_.Close();
  DaUpdateStatus();
  EXPECT_EQ(ErhErrno(), 0);
  EXPECT_EQ(prof.lastStatus, 1'000'000);
  IpcCloseConnection(RsmIpcHandle);
  RsmIpcHandle = -1;  // no connection at all
  fakeNow += 20;
  DaUpdateStatus();
  EXPECT_EQ(ErhErrno(), 0);
  EXPECT_EQ(prof.lastStatus, 1'000'020);
}

// ---- Rate -------------------------------------------------------------------------------

TEST_F(RdaStat, StatusIsDueWhenTheLastIsFiveSecondsOld) {
  // Trace from lastStatus = now: +0 and +4 are not due; +1 reaches 5 seconds and sends. +2 and +2
  // reach only 4 seconds; +1 makes 5 and sends. +7 sends. −3600 puts now before the last send,
  // which sends at once. +3 does not.
  Connect();
  prof.lastStatus = static_cast<int32_t>(fakeNow);
  const struct {
    int advance;
    int sent;
  } steps[] = {
      {0, 0}, {4, 0}, {1, 1},      // exactly 5 seconds: due
      {2, 0}, {2, 0},              // two requests within 5 seconds: no message
      {1, 1}, {7, 1}, {-3600, 1},  // the clock went back: due at once, not an hour later
      {3, 0},
  };
  for (const auto& s : steps) {
    fakeNow += s.advance;
    SCOPED_TRACE(fakeNow);
    EXPECT_EQ(RdaStatusIfDue(), s.sent);
    EXPECT_EQ(Received().size(), static_cast<size_t>(s.sent));
    if (s.sent) {
      EXPECT_EQ(prof.lastStatus, fakeNow);
    }
  }
}

// Each step of kLevelSteps gives a report level, whether a status is expected, and the highest
// level and counts that should follow. Field 1 of any message sent carries the new highest level.
TEST_F(RdaStat, ReportsThatRaiseTheHighestLevelSendAStatusAtOnce) {
  Connect();
  prof.lastStatus = static_cast<int32_t>(fakeNow);  // a status was just sent
  for (const auto& s : status_test::kLevelSteps) {
    SCOPED_TRACE(s.level);
    EXPECT_EQ(RdaProfCountReport(s.level), s.sent);
    const std::vector<fakesm::Message> got = Received();
    ASSERT_EQ(got.size(), static_cast<size_t>(s.sent));
    if (s.sent) {
      EXPECT_EQ(got[0].fields[1], std::to_string(s.maxLevel));
    }
    EXPECT_EQ(prof.maxLevel, s.maxLevel);
    EXPECT_EQ(prof.warnings, s.warnings);
    EXPECT_EQ(prof.errors, s.errors);
  }
  // A level-0 report adds to warnings here, and the count is held at INT32_MAX rather than
  // wrapping.
  prof.warnings = INT32_MAX;
  RdaProfCountReport(0);
  EXPECT_EQ(prof.warnings, INT32_MAX) << "counts stop at their largest value";
}

// ---- Objects ----------------------------------------------------------------------------

TEST_F(RdaStat, EachFinishedObjectCountsByItsType) {
  // Types 0–7 each have their own counter; 9 and 11 count as directories. Types 8, 10, 12 and
  // out-of-range values add to no type counter but still count as an object and as restored.
  struct Case {
    uint32_t type;
    int32_t RdaProfile::*counter;  // null: no type counter
  };
  const Case kCases[] = {
      {0, &RdaProfile::others},
      {1, &RdaProfile::dirs},
      {2, &RdaProfile::files},
      {3, &RdaProfile::fifos},
      {4, &RdaProfile::bdevs},
      {5, &RdaProfile::cdevs},
      {6, &RdaProfile::slinks},
      {7, &RdaProfile::sockets},
      {8, nullptr},
      {9, &RdaProfile::dirs},
      {10, nullptr},
      {11, &RdaProfile::dirs},
      {12, nullptr},
      {0xFFFFFFFF, nullptr},
  };
  int32_t RdaProfile::*const all[] = {&RdaProfile::files,   &RdaProfile::dirs,  &RdaProfile::slinks,
                                      &RdaProfile::sockets, &RdaProfile::fifos, &RdaProfile::bdevs,
                                      &RdaProfile::cdevs,   &RdaProfile::others};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    prof = RdaProfile{};
    // With the last status at now, TwProfObj finds no status due.
    prof.lastStatus = static_cast<int32_t>(fakeNow);
    RdaActElement element{};
    element.objType = c.type;
    element.objSize = 100;
    TwProfObj(&element);
    EXPECT_EQ(prof.objects, 1);
    EXPECT_EQ(prof.restored, 1);
    for (int32_t RdaProfile::*counter : all) EXPECT_EQ(prof.*counter, counter == c.counter ? 1 : 0);
  }
  // prof still holds the last case's count of 1, so a null element must leave it unchanged.
  TwProfObj(nullptr);  // nothing to count
  EXPECT_EQ(prof.objects, 1);
}

// prof was reset, so lastStatus is 0 and the first finished object triggers a status at once. Its
// 1,536 bytes go to both total and written as 1 KiB plus 512.
TEST_F(RdaStat, FinishedObjectsAddTheirSizeAndTheWrittenAmountFollows) {
  Connect();
  RdaActElement file{};
  file.objType = 2;
  file.objSize = 1536;
  TwProfObj(&file);  // the first status is due at once
  EXPECT_EQ(prof.kbTotal, 1u);
  EXPECT_EQ(prof.restTotal, 512u);
  EXPECT_EQ(prof.kbWritten, 1u);
  EXPECT_EQ(prof.restWritten, 512u);
  std::vector<fakesm::Message> got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fields[4], "1");    // objects
  EXPECT_EQ(got[0].fields[5], "1");    // restored
  EXPECT_EQ(got[0].fields[6], "2 0");  // KiB total, rounded up
  EXPECT_EQ(got[0].fields[7], "2 0");  // KiB written
  EXPECT_EQ(got[0].fields[9], "1");    // files

  fakeNow += 4;
  // Each 5 TiB object is 5 × 2^30 KiB. After two of them the total is 1 + 10 × 2^30 KiB plus 512
  // bytes, and the 512 bytes round up by one more KiB.
  file.objSize = uint64_t{5} << 40;  // 5 TiB each: 10 TiB in all is beyond 32 bits of KiB
  TwProfObj(&file);
  // +4 seconds is not due, and +1 more reaches 5, so the third object triggers the second message,
  // with objects at 3.
  EXPECT_TRUE(Received().empty()) << "within 5 seconds of the last status";
  fakeNow += 1;
  TwProfObj(&file);
  got = Received();
  ASSERT_EQ(got.size(), 1u);
  const uint64_t kb = 1 + 2 * (uint64_t{5} << 30) + 1;  // the 512 bytes rounded up
  EXPECT_EQ(got[0].fields[6], std::to_string(kb & 0xFFFFFFFF) + " " + std::to_string(kb >> 32));
  EXPECT_EQ(got[0].fields[4], "3");
}

// The line is the type letter, the link count and the full name. Types 8 and 10 have no letter, so
// the line starts with the blank; 9 gives H, and 11 gives d like type 1.
TEST_F(RdaStat, ListLineShowsTypeLetterLinksAndName) {
  const struct {
    uint32_t type;
    const char* line;
  } cases[] = {
      {0, "? 0 /out/obj"}, {1, "d 0 /out/obj"}, {2, "f 0 /out/obj"}, {3, "p 0 /out/obj"},
      {4, "b 0 /out/obj"}, {5, "c 0 /out/obj"}, {6, "l 0 /out/obj"}, {7, "s 0 /out/obj"},
      {8, " 0 /out/obj"},  {9, "H 0 /out/obj"}, {10, " 0 /out/obj"}, {11, "d 0 /out/obj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ClearReports();
    RdaActElement element{};
    element.objType = c.type;
    element.objFullName = const_cast<char*>("/out/obj");
    TwListObj(&element);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reportLevels[0], ERH_LEVEL_UNFILTERED);
    EXPECT_TRUE(Names(reports[0], 84, 130));
    EXPECT_EQ(Formatted(reports[0]), c.line);
  }
  ClearReports();
  RdaActElement linked{};
  linked.objType = 2;
  linked.linkCount = 3;
  linked.objFullName = const_cast<char*>("/out/dir/with blank");
  // Raising the report level to normal must still let the unfiltered list line through.
  ErhSetReportLevel(ERH_LEVEL_NORMAL);  // the list line is not filtered by the report level
  TwListObj(&linked);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(Formatted(reports[0]), "f 3 /out/dir/with blank");
}

// ---- Profile summary --------------------------------------------------------------------

TEST_F(RdaStat, ProfileSummaryCountsTimeAndSpeed) {
  // The eight type counters add up to 36. kbTotal is 3.5 × 2^20 KiB, printed as 3.50 GB. startTime
  // is 3725 s back, giving elapsed 1:02:05. 3725 × 2048 KiB over 3725 s is 2 MiB/s, printed as
  // 2.00 MB/s.
  Connect();
  prof.dirs = 1;
  prof.files = 2;
  prof.slinks = 3;
  prof.fifos = 4;
  prof.sockets = 5;
  prof.bdevs = 6;
  prof.cdevs = 7;
  prof.others = 8;
  prof.objects = 36;
  prof.kbTotal = 3 * 1024 * 1024 + 512 * 1024;  // 3.5 GiB
  prof.kbWritten = 3725 * 2048;
  prof.startTime = static_cast<int32_t>(fakeNow - 3725);
  RdaReportProfile();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reportLevels[0], ERH_LEVEL_NORMAL);
  EXPECT_TRUE(Names(reports[0], 84, 136));
  EXPECT_NE(
      Formatted(reports[0])
          .find("Restored 1 directories, 2 files, 3 symbolic links, 4 pipes, 5 sockets, 6 block "
                "devices, 7 character devices and 8 other objects: 36 objects,   3.50 GB in all."),
      std::string::npos)
      << Formatted(reports[0]);
  EXPECT_EQ(reportLevels[1], ERH_LEVEL_NORMAL);
  EXPECT_TRUE(Names(reports[1], 84, 137));
  EXPECT_NE(Formatted(reports[1]).find("Restore time 1:02:05, average speed 2.00 MB/s."),
            std::string::npos)
      << Formatted(reports[1]);
  EXPECT_EQ(prof.elapsed, 3725);
  const std::vector<fakesm::Message> got = Received();
  ASSERT_EQ(got.size(), 1u) << "a status between the two reports";
  EXPECT_EQ(got[0].number, 33);
}

// 512 KiB prints as KB, and 2048 KiB as 2.00 MB. A start 30 s in the future, or a startTime of 0,
// gives elapsed 0, so the speed falls back to KiB / 1024.
TEST_F(RdaStat, ProfileSummaryOfAShortRun) {
  const struct {
    const char* name;
    uint64_t kbTotal;
    uint64_t restTotal;
    int startOffset;  // startTime - now
    const char* size;
    const char* time;
    bool started = true;  // false: the agent ended before the restore began (startTime 0)
  } cases[] = {
      {"0 seconds: KiB written / 1024", 512, 0, 0, " 512.00 KB",
       "Restore time 0:00:00, average speed 0.50 MB/s."},
      {"clock went back", 2048, 0, 30, "   2.00 MB",
       "Restore time 0:00:00, average speed 2.00 MB/s."},
      {"nothing restored", 0, 0, -59, "   0.00 KB",
       "Restore time 0:00:59, average speed 0.00 MB/s."},
      {"ended before it started", 0, 0, 0, "   0.00 KB",
       "Restore time 0:00:00, average speed 0.00 MB/s.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prof = RdaProfile{};
    ClearReports();
    prof.kbTotal = c.kbTotal;
    prof.restTotal = c.restTotal;
    // Makes the written amount equal to the total, so the speed comes from the same figure as the
    // size.
    AdjustKbWritten();
    prof.startTime = c.started ? static_cast<int32_t>(fakeNow + c.startOffset) : 0;
    RdaReportProfile();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(Formatted(reports[0]).find(std::string(c.size) + " in all."), std::string::npos)
        << Formatted(reports[0]);
    EXPECT_NE(Formatted(reports[1]).find(c.time), std::string::npos) << Formatted(reports[1]);
    EXPECT_GE(prof.elapsed, 0);
  }
}

}  // namespace
