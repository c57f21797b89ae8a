// Restore status and profiling: the counters `prof` of the restore agents, status message
// 33 to the session manager ("%d%d%d%d%d%d%O%O%d%d%O": time, highest level, warnings,
// errors, objects, restored flag, KiB total, KiB written, directories, files, KiB
// deleted), the -log list line and the -profile summary.
//
// Rate: a report that raises the highest level sends a status at once
// (RdaProfCountReport); the record loop, the data path and TwProfObj send one when the
// last is RDA_STATUS_SECONDS or more old (RdaStatusIfDue). Time comes from rdaStatClock,
// which tests replace. Used by the volume and the raw restore agents.
#pragma once

#include <stdint.h>
#include <time.h>

#include "da/rda/rdasw.h"

extern "C" {

enum {
  RDA_STATUS_SECONDS = 5,  // a status is due when the last one is this old or older
  RDA_KB = 1024,
};

typedef struct RdaProfile {
  int32_t startTime;   // start of the restore
  int32_t elapsed;     // seconds from start to the profile report
  int32_t lastStatus;  // time of the last status message
  int32_t maxLevel;    // highest report level below 4 seen
  int32_t warnings;    // reports of level 0
  int32_t errors;      // reports of levels 1 to 3
  int32_t objects;     // objects restored
  int32_t restored;    // 1 once any object was restored
  uint64_t kbTotal;    // size of the restored objects: KiB and the bytes below one KiB
  uint64_t restTotal;
  uint64_t kbWritten;  // data written, same form
  uint64_t restWritten;
  uint64_t kbDeleted;  // size of objects removed by overwriting, same form
  uint64_t restDeleted;
  int32_t files;    // restored objects by type: 2
  int32_t dirs;     // 1, 9, 11
  int32_t slinks;   // 6
  int32_t sockets;  // 7
  int32_t fifos;    // 3
  int32_t bdevs;    // 4
  int32_t cdevs;    // 5
  int32_t others;   // 0
} RdaProfile;

extern RdaProfile prof;

// The clock of the restore modules (seconds since the epoch); time(NULL) unless a test
// replaces it. The checkpoint intervals use it too.
typedef time_t (*RdaStatClockFn)(void);
extern RdaStatClockFn rdaStatClock;
// Now by that clock, as the 32-bit time word of the records and status messages.
int32_t RdaStatNow(void);

// Add bytes to a counter pair (KiB += (remainder + bytes) / 1024, remainder := the rest,
// without forming a sum that could pass 64 bits; the KiB part stops at UINT64_MAX);
// return the new remainder. The object counts of prof stop at INT32_MAX.
uint64_t DaUpdateKbTotal(uint64_t bytes);
uint64_t DaUpdateKbWritten(uint64_t bytes);
uint64_t DaUpdateKbDeleted(uint64_t bytes);
// KiB, plus one when the remainder is not 0 (UINT64_MAX stays).
uint64_t ProfReportKbTotal(void);
uint64_t ProfReportKbWritten(void);
uint64_t ProfReportKbDeleted(void);
// KiB + remainder / 1024.0.
double ProfGetKbTotalDouble(void);
double ProfGetKbWrittenDouble(void);
// total := written, and written := total (both halves of the pair).
void AdjustKbTotal(void);
void AdjustKbWritten(void);
// MiB per second: ProfGetKbWrittenDouble / 1024 / elapsed, or / 1024 alone when elapsed
// is below 1.
double ProfReportSpeed(void);

// Status message 33 on RsmIpcHandle in controller mode (a failed send is traced "[%s]
// IpcSendData failed, err=%d" and cleared); lastStatus := now in every case.
void DaUpdateStatus(void);
// DaUpdateStatus when now - lastStatus >= RDA_STATUS_SECONDS, or when the clock went back
// behind lastStatus (a status is then due at once, not once the clock has caught up):
// 1 when one was sent (controller mode), else 0.
int RdaStatusIfDue(void);
// Counts a report of `level` as the report hook does in controller mode: level 0 a
// warning, 1 to 3 an error; a level other than 4 above maxLevel becomes maxLevel and a
// status goes out at once (1 returned, else 0).
int RdaProfCountReport(int level);

// Counts one finished object: objects += 1, its objSize to the total, AdjustKbWritten,
// restored := 1, the counter of its type (8, 10 and above none); a status when due.
void TwProfObj(RdaActElement* element);
// The -log list line: 84/130 at level -1 with the type letter ("?" 0, "d" 1 and 11, "f" 2,
// "p" 3, "b" 4, "c" 5, "l" 6, "s" 7, "H" 9, else empty), linkCount and objFullName.
void TwListObj(RdaActElement* element);

// The -profile summary: 84/136 (directories, files, links, FIFOs, sockets, block and
// character devices, others, objects, the scaled total "%6.2f" and its unit as literal
// 2050 + unit) at level 4; DaUpdateStatus; elapsed := now - startTime (0 before the
// restore began, or when the clock went back); 84/137 (hours, minutes, seconds,
// ProfReportSpeed "%4.2f") at level 4.
void RdaReportProfile(void);

}  // extern "C"
