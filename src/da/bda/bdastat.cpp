// Backup status and profiling (see bdastat.h): the record `prof`, the kilobyte counters,
// status message 33 or the console progress line, the status rate and the profile report.
// Called by the main programs, the tree walk, the data writers, the compression callbacks
// and the OES backup plug-in, all from the one agent thread.
// Rule: a failed status send never ends the agent; it is traced and the error cleared.
#include "da/bda/bdastat.h"

#include <stdio.h>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "da/bda/bdaopt.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/reconnect.h"

CMN_SOURCE_ID("da/bda/bdastat.cpp");

namespace {

constexpr int kTrace = 80;

time_t SystemClock() { return time(nullptr); }

int statusCountdown = BDA_STATUS_EVERY;

int32_t Now() { return static_cast<int32_t>(bdaStatClock ? bdaStatClock() : time(nullptr)); }

// Adds bytes to a kilobyte counter and its remainder without overflowing the sum.
void AddBytes(int64_t* kb, int64_t* remainder, int64_t bytes) {
  if (bytes <= 0) return;
  *kb += bytes / BDA_KB;
  *remainder += bytes % BDA_KB;
  if (*remainder >= BDA_KB) {
    *kb += *remainder / BDA_KB;
    *remainder %= BDA_KB;
  }
}

int64_t RoundedUp(int64_t kb, int64_t remainder) { return remainder != 0 ? kb + 1 : kb; }

void SendStatus(int32_t now) {
  static const char kFn[] = "BdaUpdateStatus";
  const uint64_t total = static_cast<uint64_t>(ProfReportKbTotal());
  const uint64_t written = static_cast<uint64_t>(ProfReportKbWritten());
  StrMsg msg;
  StrMsgInitL(&msg);
  int rc = StrMsgStartExL(&msg, maIpcBuffer, maIpcBuffer ? DACMN_IPC_BUFSIZE : 0, MSG_STATUS,
                          maIpcBuffer ? 1 : 0);
  if (rc == 0)
    rc = StrMsgFAppendL(&msg, "%d%d%d%d%d%d%O%O", int(now), int(prof.maxLevel), int(prof.warnings),
                        int(prof.errors), int(prof.objectsCounted), int(prof.objectsDone),
                        unsigned(total & 0xFFFFFFFFu), unsigned(total >> 32),
                        unsigned(written & 0xFFFFFFFFu), unsigned(written >> 32));
  if (rc != 0 || RcIpcSendMsg(*DaConIpcHandle(), &msg) <= 0) {
    DBG_PLAIN(kTrace, "[%s] RcIpcSendMsg failed, err=%d", kFn, ErhErrno());
    ERH_CLEAR();
  }
  StrMsgFreeL(&msg);
}

void PrintProgress(int32_t now) {
  const int seconds = static_cast<int>(now - prof.startTime);
  if (opt.hlink) {
    const int done = prof.kbTotal != 0 ? static_cast<int>(static_cast<double>(prof.kbWritten) *
                                                          100.0 / static_cast<double>(prof.kbTotal))
                                       : 0;
    fprintf(stderr, "  time: %d (sec), tot: %s (kB), done: %d (%%)\r", seconds,
            StrFromOFF_T64(prof.kbTotal), done);
  } else {
    fprintf(stderr, "  time: %d (sec), tot: %s (kB)\r", seconds, StrFromOFF_T64(prof.kbWritten));
  }
  fflush(stderr);
}

}  // namespace

extern "C" {

BdaProfile prof;
BdaStatClockFn bdaStatClock = SystemClock;

void BdaUpdateKbTotal(int64_t bytes) { AddBytes(&prof.kbTotal, &prof.totalRemainder, bytes); }

void BdaUpdateKbWritten(int64_t bytes) {
  AddBytes(&prof.kbWritten, &prof.writtenRemainder, bytes);
  if (prof.kbTotal != 0 && prof.kbTotal < prof.kbWritten) {
    prof.kbTotal = prof.kbWritten;
    prof.totalRemainder = prof.writtenRemainder;
  }
}

int64_t ProfReportKbTotal(void) { return RoundedUp(prof.kbTotal, prof.totalRemainder); }

int64_t ProfReportKbWritten(void) { return RoundedUp(prof.kbWritten, prof.writtenRemainder); }

double ProfGetKbTotalDouble(void) {
  return static_cast<double>(prof.kbTotal) + static_cast<double>(prof.totalRemainder) / 1024.0;
}

double ProfGetKbWrittenDouble(void) {
  return static_cast<double>(prof.kbWritten) + static_cast<double>(prof.writtenRemainder) / 1024.0;
}

double ProfReportSpeed(void) {
  const int32_t elapsed = prof.elapsed < 1 ? 1 : prof.elapsed;
  return static_cast<double>(prof.kbWritten) / 1024.0 / static_cast<double>(elapsed);
}

void BdaUpdateStatus(void) {
  const int32_t now = Now();
  if (opt.con) {
    SendStatus(now);
  } else if (opt.profile && !opt.log) {
    PrintProgress(now);
  } else {
    return;
  }
  prof.lastStatusTime = now;
}

int BdaStatusIfDue(void) {
  const int32_t last = prof.lastStatusTime;
  const int64_t age = static_cast<int64_t>(Now()) - last;
  // A clock that went back makes a status due at once rather than silencing it.
  if (age >= 0 && age <= BDA_STATUS_SECONDS) return 0;
  BdaUpdateStatus();
  return prof.lastStatusTime != last ? 1 : 0;
}

int BdaStatusTick(void) {
  if (--statusCountdown > 0) return 0;
  statusCountdown = BDA_STATUS_EVERY;
  return BdaStatusIfDue();
}

int BdaProfCountReport(int level) {
  if (level == ERH_LEVEL_WARNING)
    ++prof.warnings;
  else if (level >= ERH_LEVEL_MINOR && level <= ERH_LEVEL_CRITICAL)
    ++prof.errors;
  if (level >= ERH_LEVEL_NORMAL || level <= prof.maxLevel) return 0;
  prof.maxLevel = level;
  BdaUpdateStatus();
  return 1;
}

void BdaReportProfile(void) {
  const int elapsed = prof.elapsed < 0 ? 0 : prof.elapsed;
  const char* const speed = NlsPackFloat(ProfReportSpeed(), "%4.2f");
  ERH_FULL_REPORT_PACKED("BdaReportProfile", ERH_LEVEL_NORMAL,
                         NlsPackIdNested(kMsgBdaProfileTime, NLS_NESTED(3), elapsed / 3600,
                                         elapsed / 60 % 60, elapsed % 60, speed));
}

}  // extern "C"
