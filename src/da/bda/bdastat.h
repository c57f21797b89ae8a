// Backup status and profiling: the progress and statistics record `prof` of the backup-side
// agents (volume backup, raw backup, the OES backup plug-in) and the backup form of status
// message 33 to the session manager ("%d%d%d%d%d%d%O%O": time, highest level, warnings,
// errors, objects counted, objects done, kB expected, kB sent). Without a session manager
// the same numbers make a progress line on standard error (-profile without -log).
//
// Rate: a report that raises the highest level sends a status at once
// (BdaProfCountReport); the walk, the data writers and the compression read callback ask
// through a countdown of BDA_STATUS_EVERY calls whether the last status is more than
// BDA_STATUS_SECONDS seconds old (BdaStatusTick, BdaStatusIfDue). Time comes from
// bdaStatClock, which tests replace.
#pragma once

#include <stdint.h>
#include <time.h>

extern "C" {

enum {
  BDA_STATUS_EVERY = 8,    // calls of BdaStatusTick per look at the clock
  BDA_STATUS_SECONDS = 9,  // a status is due when the last one is more than this old
  BDA_KB = 1024,
};

typedef struct BdaProfile {
  int32_t startTime;         // time the current pass started (main program)
  int32_t elapsed;           // seconds of the backup pass (main program, before the profile report)
  int32_t lastStatusTime;    // time of the last status report
  int32_t maxLevel;          // highest report level below 4 seen so far
  int32_t warnings;          // reports of level 0
  int32_t errors;            // reports of levels 1 to 3
  int32_t objectsCounted;    // objects counted in the counting pass
  int32_t objectsDone;       // objects backed up
  int64_t kbTotal;           // expected amount, whole kilobytes
  int64_t totalRemainder;    // bytes of the expected amount below one kilobyte
  int64_t kbWritten;         // amount sent, whole kilobytes
  int64_t writtenRemainder;  // bytes sent below one kilobyte
  int32_t files;             // counts of the counting pass, by type
  int32_t directories;
  int32_t symbolicLinks;
  int32_t sockets;
  int32_t pipes;
  int32_t blockDevices;
  int32_t characterDevices;
  int32_t otherObjects;  // objects of any other type
} BdaProfile;

extern BdaProfile prof;

// The clock of this module (seconds since the epoch); time(NULL) unless a test replaces it.
typedef time_t (*BdaStatClockFn)(void);
extern BdaStatClockFn bdaStatClock;

// Adds bytes to the expected amount (kbTotal, totalRemainder). A negative count adds
// nothing.
void BdaUpdateKbTotal(int64_t bytes);
// Adds bytes to the amount sent (kbWritten, writtenRemainder); then, when an expected
// amount is known (kbTotal not 0) and is below what was sent, it takes the sent values.
void BdaUpdateKbWritten(int64_t bytes);
// Kilobytes, plus one when the remainder is not 0.
int64_t ProfReportKbTotal(void);
int64_t ProfReportKbWritten(void);
// Kilobytes with the remainder as a fraction.
double ProfGetKbTotalDouble(void);
double ProfGetKbWrittenDouble(void);
// Megabytes per second of the backup pass: kbWritten / 1024 / elapsed (elapsed below 1
// counts as 1).
double ProfReportSpeed(void);

// One status report: message 33 to the session manager in controller mode (a failed send
// is traced and cleared), else the progress line with -profile and without -log. Either
// way lastStatusTime becomes now when something was reported.
void BdaUpdateStatus(void);
// BdaUpdateStatus when the last status is more than BDA_STATUS_SECONDS seconds old;
// 1 when a status was reported, else 0.
int BdaStatusIfDue(void);
// Every BDA_STATUS_EVERY-th call: BdaStatusIfDue. 1 when a status was reported.
int BdaStatusTick(void);
// Counts a report of `level` as the report hook does in controller mode: level 0 is a
// warning, levels 1 to 3 an error; a level other than 4 above maxLevel becomes maxLevel
// and a status goes out at once (1 returned, else 0).
int BdaProfCountReport(int level);
// The profile report of the backup pass: catalogue message 81/104 at level 4 with hours,
// minutes and seconds of prof.elapsed and ProfReportSpeed ("%4.2f").
void BdaReportProfile(void);

}  // extern "C"
