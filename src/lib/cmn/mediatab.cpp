// Media classes, device policies and the integration table (see mediatab.h).
//
// The media-class and device-policy tables are process-wide and writable: the cell global
// options (globopt.cpp) adjust their user-settable columns. The integration table is
// constant; CmnItemFromTname (cmninit.cpp) resolves central-host item names through it.
// Every search stops at a table's terminating row; keep that row last when adding rows.
#include "cmn/mediatab.h"

#include <string.h>

#include "cmn/cmnsrc.h"
#include "cmn/globopt.h"
#include "cmn/str.h"

// Holds the media-class and device-policy tables, which the process can change, the constant
// integration table with each integration's backup types, and linear look-ups over these tables.
// Rows are built by constexpr helpers so that repeated columns come from one place: Tape fills the
// defaults that tape classes share, Bit builds device-policy media masks from class numbers, and
// Data and ListKind derive an integration's item types from its id. Each look-up walks from the
// first row until it finds a match or reaches the terminating row. The first matching row
// therefore wins, and row order matters.
CMN_SOURCE_ID("lib/cmn/mediatab.cpp");

namespace {

// Age limits are stored in seconds. For example, Months(36) is 36 * 2592000 = 93312000.
constexpr int32_t Months(int32_t n) { return n * MM_MONTH_SECONDS; }

// Fills the columns that every tape class shares: visible, a 36-month age limit, 12 buffers and a
// largest block size of 256 KB. Segment and block size default to 1000 MB and 64 KB; the QIC row
// passes 32 KB instead.
constexpr MmMediaClass Tape(int32_t classNo, const char* name, int32_t overwrites, uint32_t sizeKb,
                            int32_t concurrency, int32_t segmentMb = 1000, int32_t blockKb = 64) {
  return {classNo,   name,    1,  Months(36),  overwrites, sizeKb,
          segmentMb, blockKb, 12, concurrency, 256};
}

// Gives the media-mask bit of a class number, as MmDevPolicy::mediaMask reads it; Bit(22) is
// 0x400000. Class numbers must stay below 32 for the shift to fit the 32-bit mask.
constexpr uint32_t Bit(int classNo) { return uint32_t{1} << classNo; }

// Holds every class built with Tape below, so a policy that takes tape takes each of them. A new
// tape row needs its bit added here as well.
constexpr uint32_t kTapeClasses = Bit(1) | Bit(2) | Bit(3) | Bit(4) | Bit(5) | Bit(8) | Bit(9) |
                                  Bit(10) | Bit(11) | Bit(12) | Bit(13) | Bit(14) | Bit(16) |
                                  Bit(17) | Bit(18) | Bit(19) | Bit(22);
// These are single-class masks for the rows not built with Tape: Optical (6), File (7) and Quarn
// (20).
constexpr uint32_t kOptical = Bit(6);
constexpr uint32_t kFile = Bit(7);
constexpr uint32_t kQuarn = Bit(20);

// ---- Backup types of the integrations ------------------------------------------------

constexpr CmnIntegBackupType Full(const char* name) { return {name, 0, 0, 1, 0, "Full backup"}; }
// These helpers give each shared backup kind its id, incremental flag, schedulable flag and level,
// so an integration's list only picks names. Full is id 0, not incremental, level 0; Incr is id
// 10, Diff is 13 and Trans is 18, each at level 1.
constexpr CmnIntegBackupType Incr(const char* name) {
  return {name, 10, 1, 1, 1, "Incremental backup"};
}
constexpr CmnIntegBackupType Diff(const char* name) {
  return {name, 13, 1, 1, 1, "Differential backup"};
}
constexpr CmnIntegBackupType Trans(const char* name) {
  return {name, 18, 1, 1, 1, "Transaction log backup"};
}
// Ends every backup-type list; the look-ups stop at its null name.
constexpr CmnIntegBackupType kEnd = {nullptr, 0, 0, 0, 0, nullptr};

const CmnIntegBackupType kFsTypes[] = {Full("-full"), Incr("-incr"), kEnd};
// Oracle8's levels 1 to 4 use the level itself as the backup type id, unlike the shared Incr id of
// 10.
const CmnIntegBackupType kOracle8Types[] = {Full("-full"),
                                            {"-incr1", 1, 1, 1, 1, "Incremental backup, level 1"},
                                            {"-incr2", 2, 1, 1, 2, "Incremental backup, level 2"},
                                            {"-incr3", 3, 1, 1, 3, "Incremental backup, level 3"},
                                            {"-incr4", 4, 1, 1, 4, "Incremental backup, level 4"},
                                            kEnd};
const CmnIntegBackupType kInformixTypes[] = {Full("-full"),
                                             {"-incr1", 1, 1, 1, 1, "Incremental backup, level 1"},
                                             {"-incr2", 2, 1, 1, 2, "Incremental backup, level 2"},
                                             kEnd};
const CmnIntegBackupType kSybaseTypes[] = {Full("-full"), Trans("-trans"), kEnd};
// These lists write names without a leading '-'. CmnGetIntegBackupType strips one leading '-' on
// both sides, so "-full" and "full" match the same entry.
const CmnIntegBackupType kMssqlTypes[] = {Full("full"), Trans("trans"), Diff("diff"), kEnd};
const CmnIntegBackupType kMsspsTypes[] = {Full("full"), Diff("diff"), Incr("incr"), kEnd};
const CmnIntegBackupType kMseseTypes[] = {Full("full"), Incr("incr"), Diff("diff"), kEnd};
const CmnIntegBackupType kLotusTypes[] = {Full("-FULL"), Incr("-INCREMENTAL"), kEnd};
// Delta backups have their own id, 26, and appear only in DB2's list.
const CmnIntegBackupType kDb2Types[] = {
    Full("-full"), Incr("-incr"), {"-delta", 26, 1, 1, 1, "Delta backup"}, kEnd};
const CmnIntegBackupType kSapdbTypes[] = {Full("-full"), Trans("-trans"), Diff("-diff"), kEnd};
const CmnIntegBackupType kMsvsswTypes[] = {Full("full"), Incr("incr"), Diff("diff"), kEnd};
const CmnIntegBackupType kSapTypes[] = {Full("-full"), Incr("-incr"), kEnd};
const CmnIntegBackupType kMailboxTypes[] = {Full("-full"), Incr("-incr"), kEnd};
const CmnIntegBackupType kVmwareTypes[] = {Full("-full"), Incr("-incr"), Diff("-diff"), kEnd};

// Item types are numbered per integration: 10 * id + 1 data list, + 2 schedule,
// + 3 template, + 4 template schedule, + 5 copy list, + 6 consolidation list.
constexpr CmnIntegType Data(const char* name, int32_t id, const CmnIntegBackupType* types,
                            const char* lists, const char* schedules, const char* templates,
                            const char* templateSchedules) {
  // For Oracle8 (id 1), the data list, schedule, template and template-schedule types are 11, 12,
  // 13 and 14. Its copy and consolidation list types are -1.
  return {name,  10 * id + 1, -1,    -1,        10 * id + 2, 10 * id + 3,      10 * id + 4,
          types, id,          lists, schedules, templates,   templateSchedules};
}

// Copy, consolidation and verification lists: integrations without backup types;
// the scheduled variants also have schedules. Verification lists are kept as copy lists.
constexpr CmnIntegType ListKind(const char* name, int32_t id, bool consolidation, const char* lists,
                                const char* schedules) {
  // For sch_copy (id 15) this gives copy list type 155 and schedule type 152. For postbkp_cons (id
  // 18) it gives consolidation type 186 and schedule type -1, because its schedule directory is
  // null.
  return {name,
          -1,
          consolidation ? -1 : 10 * id + 5,
          consolidation ? 10 * id + 6 : -1,
          schedules ? 10 * id + 2 : -1,
          -1,
          -1,
          nullptr,
          id,
          lists,
          schedules,
          nullptr,
          nullptr};
}

// Adjacent string literals join, so "barlists/" dir becomes "barlists/oracle8" in the Oracle8 row.
// The macro is undefined right after the table.
#define VEXA_INTEG(name, id, types, dir)                                                \
  Data(name, id, types, "barlists/" dir, "barschedules/" dir, "dltemplates/lists/" dir, \
       "dltemplates/schedules/" dir)

}  // namespace

extern "C" {

// Row order is not class order (SAIT, class 18, sits at index 4), so look-ups go through
// MmFindClass rather than indexing by class number. Optical, File and Quarn have a largest block
// size of 0. Quarn's age and overwrite limits of 0 mean "no limit" to MmMediumState.
MmMediaClass mediaClasses[] = {
    Tape(1, "DDS", 100, 2097152, 2),
    Tape(2, "QIC", 250, 4194304, 2, 1000, 32),
    Tape(3, "Exabyte", 250, 5242880, 2),
    Tape(4, "AIT", 250, 26214400, 4),
    Tape(18, "SAIT", 250, 26214400, 4),
    Tape(5, "T3480/T4890/T9490", 250, 262144, 3, 500),
    {6, "Optical", 1, Months(36), 250, 332800, 10000, 64, 12, 2, 0},
    {7, "File", 1, Months(36), 250, 102400, 10000, 64, 12, 3, 0},
    Tape(8, "T9840", 250, 41943040, 4),
    Tape(9, "Tape", 250, 512000, 3),
    Tape(10, "DLT", 250, 20971520, 4, 2000),
    Tape(11, "SD-3", 250, 26214400, 4, 2000, 256),
    Tape(12, "T3590", 250, 10485760, 4, 2000),
    Tape(19, "T3592", 250, 10485760, 4, 2000),
    Tape(13, "LTO-Ultrium", 250, 104857600, 4, 2000),
    Tape(14, "SuperDLT", 250, 104857600, 4, 2000),
    Tape(16, "DTF", 250, 209715200, 4, 2000),
    Tape(17, "T9940", 250, 62914560, 4),
    {20, "Quarn", 1, 0, 0, 0, 1000, 32, 12, 3, 0},
    Tape(22, "T10000", 250, 524288000, 4),
    {MM_CLASS_UNKNOWN, "UNKNOWN", 0, 0, 0, 0, 1000, 64, 12, 0, 0},
};

// Each row holds a policy number, name, visible flag, mask of supported classes and device flags.
// Automigration is the one row hidden by default.
MmDevPolicy devPolicies[] = {
    {1, "Standalone", 1, kTapeClasses | kOptical, 16},
    {3, "Stacker", 1, kTapeClasses, 32},
    {10, "SCSI-II", 1, kTapeClasses | kOptical, 143},
    {5, "Jukebox", 1, kOptical | kFile, 8},
    {2, "Filelibrary", 1, kFile, 8},
    {6, "External", 1, kTapeClasses | kOptical, 15},
    {8, "DAS", 1, kTapeClasses, 71},
    {9, "ACS", 1, kTapeClasses, 71},
    {12, "Quarn", 1, kQuarn, 16},
    {13, "Automigration", 0, kTapeClasses | kOptical, 143},
    {MM_POLICY_UNKNOWN, "UNKNOWN", 0, 0, 0},
};

// The KZ2 row (id 0) keeps its own directory names and gets item types 1 to 4. Stream has no
// backup types, so backup-type searches pass over it. The null-named last row ends every search.
const CmnIntegType cmnSuppKZ2Integ[] = {
    Data("KZ2", 0, kFsTypes, "datalists", "schedules", "dltemplates/lists/filesystem",
         "dltemplates/schedules/filesystem"),
    VEXA_INTEG("Oracle8", 1, kOracle8Types, "oracle8"),
    VEXA_INTEG("Informix", 2, kInformixTypes, "informix"),
    VEXA_INTEG("Sybase", 3, kSybaseTypes, "sybase"),
    VEXA_INTEG("MSSQL", 4, kMssqlTypes, "mssql"),
    VEXA_INTEG("MSSPS", 5, kMsspsTypes, "mssps"),
    VEXA_INTEG("MSESE", 6, kMseseTypes, "msese"),
    VEXA_INTEG("Lotus", 7, kLotusTypes, "lotus"),
    VEXA_INTEG("DB2", 8, kDb2Types, "db2"),
    VEXA_INTEG("SAPDB", 9, kSapdbTypes, "sapdb"),
    VEXA_INTEG("MSVSSW", 10, kMsvsswTypes, "msvssw"),
    VEXA_INTEG("SAP", 11, kSapTypes, "sap"),
    VEXA_INTEG("Mailbox", 12, kMailboxTypes, "mailbox"),
    VEXA_INTEG("VMware", 13, kVmwareTypes, "vmware"),
    VEXA_INTEG("Stream", 14, nullptr, "stream"),
    ListKind("sch_copy", 15, false, "copylists/scheduled", "copylists/schedules"),
    ListKind("postbkp_copy", 16, false, "copylists/postbackup", nullptr),
    ListKind("sch_cons", 17, true, "consolidationlists/scheduled", "consolidationlists/schedules"),
    ListKind("postbkp_cons", 18, true, "consolidationlists/postbackup", nullptr),
    ListKind("sch_verification", 19, false, "verificationlists/scheduled",
             "verificationlists/schedules"),
    ListKind("postbkp_verification", 20, false, "verificationlists/postbackup", nullptr),
    {nullptr, -1, -1, -1, -1, -1, -1, nullptr, -1, nullptr, nullptr, nullptr, nullptr},
};
#undef VEXA_INTEG

// Returns an index, not a class number. Class 15, which is absent from the table, yields 20, the
// UNKNOWN row's index; class 0 yields the same. Callers can therefore read the UNKNOWN row's
// columns without a separate check.
int MmFindClass(int classNo) {
  int i = 0;
  while (mediaClasses[i].classNo != MM_CLASS_UNKNOWN && mediaClasses[i].classNo != classNo) ++i;
  return i;
}

int MmMediumState(time_t now, int error, time_t initTime, int32_t overwrites, int32_t ageLimit,
                  int32_t overwriteLimit) {
  // The fair limit is a percentage. With glMmFairLimit at 80, a class allowing 250 overwrites
  // turns fair at 200.
  const float fair = static_cast<float>(glMmFairLimit) / 100.0f;
  const double age = difftime(now, initTime);
  // A class without a limit (0, as for Quarn media) never wears out by that measure.
  const bool ageLimited = ageLimit > 0;
  const bool overwriteLimited = overwriteLimit > 0;
  // The worn-out test comes first. An error flag, or reaching a limit exactly (250 of 250
  // overwrites), returns 0 before the fair test runs.
  if (error || (ageLimited && age >= ageLimit) ||
      (overwriteLimited && overwrites >= overwriteLimit))
    return 0;
  // With glMmFairLimit at 80 and an age limit of Months(36), a medium 30 months old is fair, since
  // 30 >= 28.8 months. A medium 20 months old with 10 of 250 overwrites stays good.
  if ((ageLimited && age >= static_cast<double>(fair * static_cast<float>(ageLimit))) ||
      (overwriteLimited &&
       static_cast<float>(overwrites) >= fair * static_cast<float>(overwriteLimit)))
    return 1;
  return 2;
}

int MmGetCartType(const char* format, const char* label) {
  static const struct {
    const char* format;
    int type;
  } kTypes[] = {
      {"-tar", 2},         {"-cpio", 3},
      {"-VexaStorage", 4}, {"-FileSystem", 5},
      {"-Torvane I", 6},   {"-ansi", 8},
      {"-fbackup", 9},     {"-Cleaning Tape", 10},
      {"-UNKNOWN", 12},    {"-foreign application", 13},
  };
  // The cleaning-tape prefix is checked first and overrides any format. An empty prefix or a null
  // label skips this check.
  const size_t prefix = strlen(glClnTapeBCPrefix);
  if (prefix > 0 && label && strncmp(label, glClnTapeBCPrefix, prefix) == 0) return 10;
  // A null or empty format gives 0, a format not starting with '-' gives 1, and an unlisted '-'
  // format gives 7. Matches are exact and case-sensitive, so "-TAR" gives 7.
  if (StrIsNullOrEmpty(format)) return 0;
  if (format[0] != '-') return 1;
  for (const auto& t : kTypes) {
    if (strcmp(format, t.format) == 0) return t.type;
  }
  return 7;
}

const char* GetUnRwTableStr(const UnRwTableEntry* table, int number) {
  if (!table) return nullptr;
  const UnRwTableEntry* row = table;
  while (row->number != -1 && row->number != number) ++row;
  return row->text;
}

int GetUnRwTable(const UnRwTableEntry* table, const char* text) {
  if (!table || !text) return -1;
  // The -1 row itself is never compared, and rows with null text are skipped. With duplicate
  // texts, the first row's number wins.
  for (const UnRwTableEntry* row = table; row->number != -1; ++row) {
    if (row->text && StrAsciiICmp(row->text, text) == 0) return row->number;
  }
  return -1;
}

const CmnIntegType* CmnGetIntegType(const char* name) {
  if (StrIsNullOrEmpty(name)) return nullptr;
  // Returns the first case-insensitive match; for example, "oracle8" finds the Oracle8 row.
  for (const CmnIntegType* row = cmnSuppKZ2Integ; row->name; ++row) {
    if (StrAsciiICmp(row->name, name) == 0) return row;
  }
  return nullptr;
}

// Returns the start of the table; callers walk it up to the row whose name is null.
const CmnIntegType* CmnGetIntegTypes(void) { return cmnSuppKZ2Integ; }

const CmnIntegBackupType* CmnGetIntegBackupType(const CmnIntegType* integ, const char* name) {
  if (!name) return nullptr;
  // Strips one leading '-', so "-diff", "diff" and "DIFF" compare alike.
  const char* const wanted = name[0] == '-' ? name + 1 : name;
  // With no integration, the search starts at the first row and continues through every row in
  // table order. So "incr" finds the KZ2 row's "-incr" before any later list, and "-incr2" finds
  // Oracle8's level-2 entry.
  const CmnIntegType* row = integ ? integ : cmnSuppKZ2Integ;
  for (; row->name; ++row) {
    // The null-pointer test lets rows without backup types, such as Stream, pass through.
    for (const CmnIntegBackupType* t = row->backupTypes; t && t->name; ++t) {
      const char* const have = t->name[0] == '-' ? t->name + 1 : t->name;
      if (StrAsciiICmp(have, wanted) == 0) return t;
    }
    // When an integration is given, only that one row is searched.
    if (integ) break;
  }
  return nullptr;
}

const char* CmnGetIntegBackupTypeStr(const CmnIntegType* integ, int backupType) {
  if (!integ) return nullptr;
  // Returns the stored name, including its '-' if it has one: MSSQL with 13 gives "diff", and
  // Oracle8 with 2 gives "-incr2". If several entries share an id, the first one wins.
  for (const CmnIntegBackupType* t = integ->backupTypes; t && t->name; ++t) {
    if (t->backupType == backupType) return t->name;
  }
  return nullptr;
}

}  // extern "C"
