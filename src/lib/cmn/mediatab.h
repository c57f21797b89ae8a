// Media classes, device policies and the application integration table.
//
// Static tables of the library: the kinds of backup media (`mediaClasses`), the device
// policies (`devPolicies`) and the integrations the product knows (`cmnSuppKZ2Integ`), with
// small look-ups over them. The cell global options (globopt.h) may change the visible
// flag, limits, default size and concurrency of a media class and the visible flag and
// media mask of a device policy; nothing else writes the tables.
#pragma once

#include <stdint.h>
#include <time.h>

extern "C" {

enum {
  MM_MONTH_SECONDS = 2592000,  // one month of a medium's age limit
  MM_CLASS_UNKNOWN = 0,        // class number of the row that ends mediaClasses
  MM_POLICY_UNKNOWN = 0,       // policy number of the row that ends devPolicies
};

// One kind of backup medium. The table ends with the row of class 0 ("UNKNOWN"), at which
// every search stops.
typedef struct MmMediaClass {
  int32_t classNo;
  const char* name;
  int32_t visible;         // offered to users
  int32_t ageLimit;        // seconds after initialisation at which a medium is worn out
  int32_t overwriteLimit;  // overwrites after which a medium is worn out
  uint32_t defaultSize;    // default medium size, kilobytes
  int32_t segmentSize;     // default segment size, megabytes
  int32_t blockSize;       // default block size, kilobytes
  int32_t bufferCount;     // default number of disk agent buffers
  int32_t concurrency;     // default number of disk agents per device
  int32_t maxBlockSize;    // largest block size a device of the class takes, kilobytes;
                           // 0 for classes that are not tape
} MmMediaClass;

// One device policy: how a device of the kind handles media. Ends with policy 0
// ("UNKNOWN").
typedef struct MmDevPolicy {
  int32_t policy;
  const char* name;
  int32_t visible;
  uint32_t mediaMask;   // bit n set: media class n is supported
  int32_t deviceFlags;  // capabilities of devices of the policy
} MmDevPolicy;

// A row of a number-to-text table; the table ends with number -1, whose text is the
// answer for numbers that are not in it.
typedef struct UnRwTableEntry {
  int32_t number;
  const char* text;
} UnRwTableEntry;

// One backup type of an integration. A list ends with an entry whose name is null.
typedef struct CmnIntegBackupType {
  const char* name;         // as written on the integration's command line ("-incr1")
  int32_t backupType;       // backup type id: 0 full, 1..4 incremental levels, 10 incremental,
                            // 13 differential, 18 transaction log, 26 delta
  int32_t incremental;      // 1: depends on an earlier backup
  int32_t schedulable;      // 1: may be chosen in a schedule
  int32_t level;            // incremental level, 0 for full backups
  const char* description;  // short English description
} CmnIntegBackupType;

// One application integration and the item types and directories of its central-host
// lists. An item type of -1: the integration has no item of that kind. The table ends
// with a row whose name is null.
typedef struct CmnIntegType {
  const char* name;
  int32_t dataListType;
  int32_t copyListType;
  int32_t consListType;
  int32_t scheduleType;
  int32_t templateType;
  int32_t templateScheduleType;
  const CmnIntegBackupType* backupTypes;  // null: the integration has no backup types
  int32_t integId;
  const char* dataListDir;  // directory names below the central host's configuration,
  const char* scheduleDir;  // null where the kind does not exist
  const char* templateDir;
  const char* templateScheduleDir;
} CmnIntegType;

extern MmMediaClass mediaClasses[];
extern MmDevPolicy devPolicies[];
extern const CmnIntegType cmnSuppKZ2Integ[];

// Index of the row with class `classNo`; the index of the UNKNOWN row when absent.
int MmFindClass(int classNo);
// Condition of a medium: 0 worn out (error flag set, or age or overwrites at a limit),
// 1 fair (at glMmFairLimit percent of a limit), 2 good. A limit of 0 or less is no limit.
int MmMediumState(time_t now, int error, time_t initTime, int32_t overwrites, int32_t ageLimit,
                  int32_t overwriteLimit);
// Cartridge type of a medium from its format text and label (10 for a cleaning tape whose
// label starts with glClnTapeBCPrefix).
int MmGetCartType(const char* format, const char* label);
// The text of the row with `number`, or of the terminating row; null for a null table.
const char* GetUnRwTableStr(const UnRwTableEntry* table, int number);
// The number of the row whose text equals `text` without regard to case; -1 for a null
// table or text, or when no row matches.
int GetUnRwTable(const UnRwTableEntry* table, const char* text);
// The integration named `name` (case ignored); null for an empty or unknown name.
const CmnIntegType* CmnGetIntegType(const char* name);
const CmnIntegType* CmnGetIntegTypes(void);
// The first backup type of `integ` (null: of every integration in table order) whose name
// equals `name` without regard to case, a leading '-' ignored on both sides; null when none.
const CmnIntegBackupType* CmnGetIntegBackupType(const CmnIntegType* integ, const char* name);
// The name of `integ`'s backup type with id `backupType`, or null.
const char* CmnGetIntegBackupTypeStr(const CmnIntegType* integ, int backupType);

}  // extern "C"
