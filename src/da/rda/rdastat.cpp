// Restore status and profiling (see rdastat.h): the counters `prof` of the volume and raw
// restore agents, their KiB counter pairs, status message 33 to the session manager and
// its rate, the per-object count and -log list line, and the -profile summary.
// Called by the main programs, the report hook, the record loop, the data path and
// selection, all from the one agent thread.
// Rules: a failed status send never ends the agent (traced, error cleared); no counter
// wraps: the KiB pairs and the object counts stop at their largest value.
#include "da/rda/rdastat.h"

#include <limits.h>
#include <stdio.h>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "da/dacmn/dacmn.h"
#include "da/rda/rdaopt.h"
#include "ipc/ipc.h"

CMN_SOURCE_ID("da/rda/rdastat.cpp");

namespace {

constexpr int kTrace = 80;

constexpr int kLiteralUnitBase = 2050;  // set 11: "bytes", "KB", "MB" ...

time_t SystemClock() { return time(nullptr); }

// Seconds from `then` to `now`, both 32-bit times: the difference is taken modulo 2^32 so
// that a clock word that has wrapped still gives the small distance between the two.
int32_t SecondsSince(int32_t then, int32_t now) {
  return static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(then));
}

// Adds bytes to a KiB counter and its remainder. The sum of remainder and bytes is never
// formed (it could exceed 64 bits); the KiB part stops at its largest value.
uint64_t AddBytes(uint64_t* kb, uint64_t* remainder, uint64_t bytes) {
  uint64_t addKb = bytes / RDA_KB;
  uint64_t rest = *remainder % RDA_KB + bytes % RDA_KB;  // below 2048
  if (rest >= RDA_KB) {
    ++addKb;
    rest -= RDA_KB;
  }
  *kb = addKb > UINT64_MAX - *kb ? UINT64_MAX : *kb + addKb;
  *remainder = rest;
  return rest;
}

uint64_t RoundedUp(uint64_t kb, uint64_t remainder) {
  return remainder != 0 && kb != UINT64_MAX ? kb + 1 : kb;
}

double AsDouble(uint64_t kb, uint64_t remainder) {
  return static_cast<double>(kb) + static_cast<double>(remainder) / 1024.0;
}

void Increment(int32_t* counter) {
  if (*counter < INT32_MAX) ++*counter;
}

// Message 33 on the controller connection, built in RsmIpcBuffer when there is one.
void SendStatus(int32_t now) {
  static const char kFn[] = "DaUpdateStatus";
  const uint64_t total = ProfReportKbTotal();
  const uint64_t written = ProfReportKbWritten();
  const uint64_t deleted = ProfReportKbDeleted();
  char* const buffer = RsmIpcBuffer;
  StrMsg msg;
  StrMsgInitL(&msg);
  int rc =
      StrMsgStartExL(&msg, buffer, buffer ? STRMSG_IPC_BUFSIZE : 0, MSG_STATUS, buffer ? 1 : 0);
  if (rc == 0)
    rc = StrMsgFAppendL(&msg, "%d%d%d%d%d%d%O%O%d%d%O", int(now), int(prof.maxLevel),
                        int(prof.warnings), int(prof.errors), int(prof.objects), int(prof.restored),
                        unsigned(total & 0xFFFFFFFFu), unsigned(total >> 32),
                        unsigned(written & 0xFFFFFFFFu), unsigned(written >> 32), int(prof.dirs),
                        int(prof.files), unsigned(deleted & 0xFFFFFFFFu), unsigned(deleted >> 32));
  const char* const text = rc == 0 ? StrMsgGetBufL(&msg) : nullptr;
  if (!text || IpcSendData(RsmIpcHandle, text, static_cast<int>(msg.length) + 1) <= 0) {
    DBG_PLAIN(kTrace, "[%s] IpcSendData failed, err=%d", kFn, ErhErrno());
    ERH_CLEAR();
  }
  StrMsgFreeL(&msg);
}

// A field copied out of the packer's result buffer, which the next packing call reuses.
struct PackedField {
  char text[256];
  explicit PackedField(const char* packed) { snprintf(text, sizeof text, "%s", packed); }
};

}  // namespace

extern "C" {

int32_t RdaStatNow(void) {
  return static_cast<int32_t>(rdaStatClock ? rdaStatClock() : time(nullptr));
}

RdaProfile prof;
RdaStatClockFn rdaStatClock = SystemClock;

uint64_t DaUpdateKbTotal(uint64_t bytes) { return AddBytes(&prof.kbTotal, &prof.restTotal, bytes); }

uint64_t DaUpdateKbWritten(uint64_t bytes) {
  return AddBytes(&prof.kbWritten, &prof.restWritten, bytes);
}

uint64_t DaUpdateKbDeleted(uint64_t bytes) {
  return AddBytes(&prof.kbDeleted, &prof.restDeleted, bytes);
}

uint64_t ProfReportKbTotal(void) { return RoundedUp(prof.kbTotal, prof.restTotal); }
uint64_t ProfReportKbWritten(void) { return RoundedUp(prof.kbWritten, prof.restWritten); }
uint64_t ProfReportKbDeleted(void) { return RoundedUp(prof.kbDeleted, prof.restDeleted); }

double ProfGetKbTotalDouble(void) { return AsDouble(prof.kbTotal, prof.restTotal); }
double ProfGetKbWrittenDouble(void) { return AsDouble(prof.kbWritten, prof.restWritten); }

void AdjustKbTotal(void) {
  prof.kbTotal = prof.kbWritten;
  prof.restTotal = prof.restWritten;
}

void AdjustKbWritten(void) {
  prof.kbWritten = prof.kbTotal;
  prof.restWritten = prof.restTotal;
}

double ProfReportSpeed(void) {
  const double mib = ProfGetKbWrittenDouble() / 1024.0;
  return prof.elapsed < 1 ? mib : mib / static_cast<double>(prof.elapsed);
}

void DaUpdateStatus(void) {
  const int32_t now = RdaStatNow();
  if (opt.conMode) SendStatus(now);
  prof.lastStatus = now;
}

int RdaStatusIfDue(void) {
  // A clock that went back makes a status due at once rather than silencing it until the
  // clock has caught up again.
  const int32_t age = SecondsSince(prof.lastStatus, RdaStatNow());
  if (age >= 0 && age < RDA_STATUS_SECONDS) return 0;
  DaUpdateStatus();
  return opt.conMode ? 1 : 0;
}

int RdaProfCountReport(int level) {
  if (level == ERH_LEVEL_WARNING)
    Increment(&prof.warnings);
  else if (level >= ERH_LEVEL_MINOR && level <= ERH_LEVEL_CRITICAL)
    Increment(&prof.errors);
  if (level >= ERH_LEVEL_NORMAL || level <= prof.maxLevel) return 0;
  prof.maxLevel = level;
  DaUpdateStatus();
  return 1;
}

void TwProfObj(RdaActElement* element) {
  if (!element) return;
  Increment(&prof.objects);
  DaUpdateKbTotal(element->objSize);
  AdjustKbWritten();
  prof.restored = 1;
  switch (element->objType) {
    case OBJ_FILE:
      Increment(&prof.files);
      break;
    case OBJ_DIR:
    case RDA_OBJ_DIR_PLUS:
    case RDA_OBJ_DIR_11:
      Increment(&prof.dirs);
      break;
    case OBJ_SLNK:
      Increment(&prof.slinks);
      break;
    case OBJ_SOCK:
      Increment(&prof.sockets);
      break;
    case OBJ_FIFO:
      Increment(&prof.fifos);
      break;
    case OBJ_BDEV:
      Increment(&prof.bdevs);
      break;
    case OBJ_CDEV:
      Increment(&prof.cdevs);
      break;
    case OBJ_UNKNOWN:
      Increment(&prof.others);
      break;
    default:  // RDA_OBJ_SPECIAL, 10 and above: counted as objects only
      break;
  }
  RdaStatusIfDue();
}

void TwListObj(RdaActElement* element) {
  if (!element) return;
  const char* const letter = ObjTypeLetter(element->objType, 0);
  ERH_REPORT_MSG("TwListObj", ERH_LEVEL_UNFILTERED, kMsgRdaListLine, letter,
                 static_cast<int>(element->linkCount), StrOrEmpty(element->objFullName));
}

void RdaReportProfile(void) {
  static const char kFn[] = "RdaReportProfile";
  double size = ProfGetKbTotalDouble();
  int unit = 1;  // the total is in KiB
  CmnScaleDoubleSize(&size, &unit, -1, 1);
  const PackedField sizeField(NlsPackFloat(size, "%6.2f"));
  const PackedField unitField(NlsPackLiteral(kLiteralUnitBase + unit));
  ERH_FULL_REPORT_PACKED(
      kFn, ERH_LEVEL_NORMAL,
      NlsPackIdNested(kMsgRdaProfileCounts, NLS_NESTED(9) | NLS_NESTED(10), int(prof.dirs),
                      int(prof.files), int(prof.slinks), int(prof.fifos), int(prof.sockets),
                      int(prof.bdevs), int(prof.cdevs), int(prof.others), int(prof.objects),
                      sizeField.text, unitField.text));
  DaUpdateStatus();
  // A clock that went back gives a run of 0 seconds, never a negative time; so does a run
  // that ended before the restore began (no start time).
  const int32_t since = prof.startTime == 0 ? 0 : SecondsSince(prof.startTime, RdaStatNow());
  prof.elapsed = since < 0 ? 0 : since;
  const int elapsed = prof.elapsed;
  const PackedField speedField(NlsPackFloat(ProfReportSpeed(), "%4.2f"));
  ERH_FULL_REPORT_PACKED(kFn, ERH_LEVEL_NORMAL,
                         NlsPackIdNested(kMsgRdaProfileTime, NLS_NESTED(3), elapsed / 3600,
                                         elapsed / 60 % 60, elapsed % 60, speedField.text));
}

}  // extern "C"
