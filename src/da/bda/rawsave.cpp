// Raw backup agent rawsave (see rawsave.h): its start-up in the fixed order (options,
// library, controller connection and hello, hooks, pre-execution, compression, switch),
// the size pass and the backup pass over the sections (RawBackup with the pass callbacks
// RawSizeObj and RawBackupObj), the data records of one device (RawDumpSection) and the
// exit function RawsaveExit. Reports leave through volbackup's hooks (BdaReportHook,
// BdaTextHook). Rules: records are built in place in the stream block and never touched
// after BmWrite; once the library runs, every way out goes through RawsaveExit, which
// runs each of its steps at most once and releases explicitly.
#include "da/bda/rawsave.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "cmn/cat/msgids.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "cmn/nametext.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "cmn/version.h"
#include "da/bda/bdadc.h"
#include "da/bda/bdamain.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdastat.h"
#include "da/bda/bdasw.h"
#include "da/bda/posixops.h"
#include "da/bda/volbackup.h"
#include "da/dacmn/bdabuf.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/daopt.h"
#include "da/dacmn/dasig.h"
#include "da/dacmn/devstack.h"
#include "da/dacmn/exitguard.h"
#include "da/dacmn/netchild.h"
#include "da/dacmn/rawdev.h"
#include "da/dacmn/reconnect.h"
#include "da/dacmn/recwrite.h"
#include "ipc/ipc.h"
#include "kz2df/darecfmt.h"

CMN_SOURCE_ID("da/bda/rawsave.cpp");

extern "C" {
RawPassFn rawPassCallback = nullptr;
}

namespace {

constexpr char kProgName[] = "RAWSAVE";
constexpr int kTrace = 1;       // start-up, exit and section steps
constexpr int kTraceData = 80;  // data records

constexpr int kExitFailure = 4;  // start-up, transport and stream failures

constexpr int kLiteralUnitBase = 2050;  // literal of the size unit: 2050 + unit index
constexpr int kSizePassReportLevel = 3;
constexpr int kShortVersionSize = 256;  // 255 characters and the NUL
constexpr size_t kDescriptionSize = 1048577;
constexpr int64_t kDefaultBlockSize = 1024;
constexpr uint32_t kDataHeader = DA_OBJ_DATA_REC_SIZE;  // 88
constexpr char kSameAsName[] = " ";  // sectionDevices entry: the device is the name itself

char shortVersion[kShortVersionSize];
char objectName[STR_OBJNAME_MAX + 1];
char* description = nullptr;
pid_t agentPid = 0;                   // a forked child never runs the exit steps
const char* currentDevice = nullptr;  // device path of the section being handled
BdaObjStat sectionObject;             // the section's status (SysFile points at it)
int dumpCountdown = BDA_STATUS_EVERY;
std::vector<bool> statusReported;  // by section: 81/315 was reported (once per run)

int32_t Now() { return static_cast<int32_t>(time(nullptr)); }

const char* PathOf(const BdaSysFile* file) {
  return file && file->object ? StrOrNullText(file->object->path) : "<null>";
}

// The device of the section being dumped (its path before it was named by the section).
const char* DeviceOf(const BdaSysFile* file) {
  return currentDevice ? currentDevice : PathOf(file);
}

// The stream failed under `origin`: report, close the device, end the agent.
[[noreturn]] void StreamFailed(const char* origin, decltype(kMsgBdaWriteFailed) id,
                               BdaSysFile* file) {
  ERH_REPORT_MSG(origin, ERH_LEVEL_CRITICAL, id);
  BdaReportObjectInProgress(origin, kExitFailure);  // before its close forgets it
  if (file && bdaSwitch.CloseFile) bdaSwitch.CloseFile(file);
  RawsaveExit(kExitFailure);
}

// The device of section i: its sectionDevices entry, or the section name itself.
const char* SectionDevice(uint32_t i) {
  const char* const name = StrOrEmpty(opt.sections.items[i]);
  if (i < opt.sectionDevices.count) {
    const char* const given = opt.sectionDevices.items[i];
    if (given && strcmp(given, kSameAsName) != 0) return given;
  }
  return name;
}

// In file mode (no media agent), an -output that shares storage with a section's device
// would overwrite the data being backed up: the device itself by any name, the whole disk
// of a section's partition or a partition of a section's disk, a device stacked on it or
// under it, a loop device's backing file, or a file on a file system of any of these
// (devstack.h). Refused before the data path opens (80/1004 naming the output, how it
// meets the device and the device, at level 3, exit 4).
void RefuseOutputOnASection() {
  static const char kFn[] = "main";
  const bool fileMode = opt.maPort == -1 && StrIsNullOrEmpty(opt.maHost);
  if (!fileMode || StrIsNullOrEmpty(opt.output)) return;
  for (uint32_t i = 0; i < opt.sections.count; ++i) {
    const char* const device = SectionDevice(i);
    char relation[64];
    if (!DevSharesStorage(opt.output, device, relation, sizeof relation)) continue;
    const std::string why = std::string(opt.output) + " " + relation + " the device " + device +
                            " of a section and would overwrite it";
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaFileOpen, why.c_str());
    RawsaveExit(kExitFailure);
  }
}

// Bytes of the device that were not read (a read failed, or the device ended early):
// 81/306, the same for plain and compressed data. errno is kept.
void ReportBytesLeft(const BdaSysFile* file) {
  if (file->bytesLeft <= 0) return;
  const int err = errno;
  DBG_PLAIN(kTrace, "RawDumpSection: bytesLeft > 0 (%lld)",
            static_cast<long long>(file->bytesLeft));
  ERH_REPORT_MSG("RawBackup", ERH_LEVEL_MAJOR, kMsgBdaShortRead, DeviceOf(file));
  errno = err;
}

// ---- Start-up steps ----------------------------------------------------------------------

// One pass over the sections in order with `callback`.
void Pass(RawPassFn callback) {
  rawPassCallback = callback;
  for (uint32_t i = 0; i < opt.sections.count; ++i) RawBackup(static_cast<int>(i));
}

void SizePass() {
  if (!opt.preview) CmnSetLevels(opt.debugRanges, kSizePassReportLevel);
  showPosixCapacity = 1;
  Pass(RawSizeObj);
  showPosixCapacity = 0;
  if (!opt.preview) CmnSetLevels(opt.debugRanges, opt.reportLevel);
  if (opt.con) BdaUpdateStatus();
}

// No section can be backed up (a mistyped -section, a file where a device belongs): the
// run ends before the data path is opened, so an output device or file keeps what it
// holds. The sections are gone through once more at the run's own report level, so that
// each says why it was refused, as the backup pass would have.
void EndWithoutASection() {
  Pass(RawSizeObj);
  ERH_REPORT_MSG("main", ERH_LEVEL_CRITICAL, kMsgBdaNothingDone);
  RawsaveExit(kExitFailure);
}

void ReportCounts() {
  if (opt.profile) {
    double size = ProfGetKbTotalDouble();
    int unit = 1;  // the total is in kilobytes
    CmnScaleDoubleSize(&size, &unit, -1, -1);
    char sizeField[128];
    char unitField[128];
    snprintf(sizeField, sizeof sizeField, "%s", NlsPackFloat(size, "%6.2f"));
    snprintf(unitField, sizeof unitField, "%s", NlsPackLiteral(kLiteralUnitBase + unit));
    ERH_FULL_REPORT_PACKED("main", ERH_LEVEL_NORMAL,
                           NlsPackIdNested(kMsgBdaSectionsCounted, NLS_NESTED(1) | NLS_NESTED(2),
                                           prof.objectsCounted, sizeField, unitField));
  }
  if (opt.preview && prof.objectsCounted == 0)
    ERH_REPORT_MSG("main", ERH_LEVEL_CRITICAL, kMsgBdaPreviewEmpty);
}

void WriteStartRecord() {
  if (!StrIsNullOrEmpty(opt.objName)) {
    snprintf(objectName, sizeof objectName, "%s", opt.objName);
  } else {
    StrToObjectName(1, cmnHostname, "", opt.name, objectName);
  }
  description = static_cast<char*>(SAFE_MALLOC(kDescriptionSize));
  if (description) RawsaveDescription(description, kDescriptionSize);
  const int written = RmWriteStart(
      static_cast<uint32_t>(opt.id), static_cast<uint32_t>(opt.startTime),
      static_cast<uint32_t>(opt.since), 1, static_cast<uint32_t>(opt.level),
      static_cast<uint32_t>(opt.access), static_cast<uint32_t>(opt.accessSecond),
      static_cast<uint32_t>(opt.protection), static_cast<uint32_t>(opt.protectionSecond),
      objectName, description ? description : "", kProgName, shortVersion);
  if (description) SAFE_FREE(description);
  description = nullptr;
  if (!written) {
    ERH_REPORT_MSG("RmWriteStart", ERH_LEVEL_CRITICAL, kMsgBdaWriteFailed);
    RawsaveExit(kExitFailure);
  }
}

// ---- Exit steps --------------------------------------------------------------------------

enum ExitStep : int {
  kStepDataPath,
  kStepPostExec,
  kStepEndReport,
  kStepStatus,
  kStepFinalMessage,
  kStepRelease,
};
DaExitState exitState;

bool StartStep(ExitStep step) { return DaExitStartStep(exitState, step); }

// Seconds before the controller connection is closed: KZ2RAWSAVEEXITPAUSE, else 10.
int ExitPause() {
  int pause = RAWSAVE_EXIT_PAUSE;
  EnvReadInt("KZ2RAWSAVEEXITPAUSE", &pause);
  return pause > 0 ? pause : 0;
}

void SendFinalMessage(int code) {
  const int pause = ExitPause();
  DBG_PLAIN(kTrace, "RawsaveExit: KZ2RAWSAVEEXITPAUSE = %d\n", pause);
  BdaSendFinalMessage("RawsaveExit", code, pause);
}

}  // namespace

extern "C" {

char* RawsaveDescription(char* buffer, size_t size) {
  if (!buffer) return buffer;
  BdaLineWriter out(buffer, size);
  out.Line({"-sections\n"});
  for (uint32_t i = 0; i < opt.sections.count; ++i)
    out.Line({"\t\"", StrOrEmpty(opt.sections.items[i]), "\"\n"});
  return buffer;
}

int RawBackup(int i) {
  static const char kFn[] = "RawBackup";
  if (i < 0 || static_cast<uint32_t>(i) >= opt.sections.count) return 0;
  const char* const name = StrOrEmpty(opt.sections.items[i]);
  const char* const device = SectionDevice(static_cast<uint32_t>(i));
  BdaObjStat& obj = sectionObject;
  obj = BdaObjStat{};
  currentDevice = device;
  DBG_PLAIN(kTrace, "Processing section %s", device);
  DBG_PLAIN(kTrace, "Section name : %s", name);

  // A section whose status cannot be read is reported here (81/315), once in the run; the
  // stat layers' own reports of the same failure are held back.
  const int reportLevel = ErhReportLevel();
  ErhSetReportLevel(std::max(reportLevel, static_cast<int>(ERH_LEVEL_CRITICAL)));
  bool stated = PosixStatObj(device, &obj) != 0;
  if (!stated) {
    DBG_PLAIN(kTrace, "PosixStatObj() failed - Try SYS_STAT_OBJ()");
    obj = BdaObjStat{};
    stated = bdaSwitch.StatObj(device, &obj) != 0;
  }
  ErhSetReportLevel(reportLevel);
  if (!stated) {
    DBG_PLAIN(kTrace, "SYS_STAT_OBJ() failed - error!");
    if (statusReported.size() < opt.sections.count) statusReported.resize(opt.sections.count);
    if (!statusReported[static_cast<size_t>(i)]) {
      statusReported[static_cast<size_t>(i)] = true;
      ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgBdaNoStatus, device);
    }
    currentDevice = nullptr;
    return 0;
  }
  if (obj.type != OBJ_BDEV && obj.type != OBJ_CDEV) {
    DBG_PLAIN(kTrace, "Redo Object status for non OBJ_BDEV and non OBJ_CDEV");
    obj = BdaObjStat{};
    if (!bdaSwitch.StatObj(device, &obj)) {
      currentDevice = nullptr;
      return 0;
    }
  }
  // Disks, partitions, LVM volumes, md arrays and loop devices are block devices on this
  // system; character devices are read as well.
  if (obj.type != OBJ_CDEV && obj.type != OBJ_BDEV) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgBdaNotDevice, device);
    currentDevice = nullptr;
    return 0;
  }

  BdaSysFile* const file = bdaSwitch.OpenFile(&obj);
  if (file->state != SYS_FILE_FAILED) {
    if (bdaSwitch.IsMounted && bdaSwitch.IsMounted(file)) {
      ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgBdaMounted, device);
      ERH_CLEAR();
    }
    bool refused = false;
    if (!bdaSwitch.CheckDev || !bdaSwitch.CheckDev(file)) {
      ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgBdaNotDisk, device);
      refused = true;
    } else if (!bdaSwitch.Capacity || !bdaSwitch.Capacity(file)) {
      const int err = errno;
      ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgBdaNoSize, device, ErhSysErrnoToText(err));
      refused = true;
    }
    if (refused) {
      ERH_CLEAR();
      bdaSwitch.CloseFile(file);
      currentDevice = nullptr;
      return 0;
    }
  }
  // The object goes into the stream under its section name.
  obj.path = name;
  const char* const slash = strrchr(name, '/');
  obj.baseName = slash ? slash + 1 : name;
  obj.recordName = nullptr;
  const int result = rawPassCallback ? rawPassCallback(file) : 0;
  currentDevice = nullptr;
  return result;
}

int RawSizeObj(BdaSysFile* file) {
  ++prof.objectsCounted;
  BdaUpdateKbTotal(file->object ? file->object->size : 0);
  const bool failed = file->state == SYS_FILE_FAILED;
  bdaSwitch.CloseFile(file);
  return failed ? 0 : 1;
}

int RawBackupObj(BdaSysFile* file) {
  static const char kFn[] = "RawBackupObj";
  BdaObjStat* const obj = file->object;
  if (!RmWriteObjAttr(obj)) StreamFailed(kFn, kMsgBdaWriteFailed, file);
  if (file->state != SYS_FILE_FAILED) {
    if (daOs.lseek(file->descriptor, 0, SEEK_SET) == static_cast<off_t>(-1))
      DBG_PLAIN(kTrace, "%s: lseek 0 failed! errno = %d", PathOf(file), errno);
    if (BdaDcCompressWanted(obj)) {
      if (!BdaDcCompressFile(file)) {
        bdaSwitch.CloseFile(file);
        RawsaveExit(kExitFailure);
      }
      ReportBytesLeft(file);
    } else {
      RawDumpSection(file);
    }
  }
  // A device that could not be read whole (a read failed, or it ended early because it
  // shrank) is not backed up: its error record says so.
  const bool readFailed = file->state == SYS_FILE_FAILED;
  const bool failed = readFailed || file->bytesLeft > 0;
  const int readErrno = readFailed && errno ? errno : EIO;
  bdaSwitch.CloseFile(file);
  if (failed) {
    if (!RmWriteObjErr(obj, static_cast<uint32_t>(readErrno)))
      StreamFailed(kFn, kMsgBdaWriteFailed, nullptr);
    return 0;
  }
  if (!RmWriteObjEnd(obj, 0)) StreamFailed(kFn, kMsgBdaWriteFailed, nullptr);
  ++prof.objectsDone;
  return 1;
}

int RawDumpSection(BdaSysFile* file) {
  static const char kFn[] = "RawDumpSection";
  BdaObjStat* const obj = file->object;
  // Reads go in whole blocks of -blksize and in whole logical blocks of the device.
  const int64_t block =
      std::lcm<int64_t>(opt.blockSize > 0 ? opt.blockSize : kDefaultBlockSize,
                        std::max<uint32_t>(RawDevLogicalBlock(file->descriptor), 1));
  const int64_t least = block + kDataHeader;
  // No record can hold one block: the stream cannot take this section.
  if (least > RAWSAVE_RECORD_MAX) StreamFailed(kFn, kMsgBdaAllocFailed, file);
  int readErrno = 0;
  while (file->bytesLeft > 0 && file->state == SYS_FILE_OPEN) {
    const int64_t data = std::min<int64_t>(file->bytesLeft, RAWSAVE_RECORD_MAX - least);
    const uint32_t wanted = static_cast<uint32_t>(data + least);
    uint32_t granted = 0;
    char* const room = static_cast<char*>(BmAlloc(wanted, static_cast<uint32_t>(least), &granted));
    if (!room || granted < least) StreamFailed(kFn, kMsgBdaAllocFailed, file);
    granted = std::min(granted, wanted);
    // The data room is a whole number of blocks.
    const uint32_t capacity =
        static_cast<uint32_t>((granted - kDataHeader) / static_cast<uint64_t>(block) * block);
    granted = kDataHeader + capacity;

    const int64_t position = file->position;
    DBG_PLAIN(kTraceData, "RawDumpSection: SYS_READ_FILE(%d)", static_cast<int>(capacity));
    const int64_t got = bdaSwitch.ReadFile(file, room + kDataHeader, capacity);
    if (file->state == SYS_FILE_FAILED) readErrno = errno ? errno : EIO;
    if (got <= 0) break;  // nothing read: the room is not committed
    const uint32_t length = static_cast<uint32_t>(std::min<int64_t>(got, capacity));

    auto* const rec = reinterpret_cast<DaObjDataRecord*>(room);
    const RmDataHeader fields = {DA_REC_OBJ_DATA,
                                 DA_REC_SUBTYPE_PLAIN,
                                 RmTakeSeqNo(),
                                 granted,
                                 obj ? obj->objectId : 0,
                                 static_cast<uint64_t>(position),
                                 length,
                                 0,
                                 0};
    RmFillDataHeader(rec, &fields);
    // The whole room travels: what was not read is zero, never stale block bytes.
    memset(room + kDataHeader + length, 0, capacity - length);
    BdaDcEncodeRecord(rec, obj);  // ends the agent when encoding fails (81/1201)
    if (!BmWrite(granted)) StreamFailed(kFn, kMsgBdaWriteFailed, file);
    BdaUpdateKbWritten(length);
    if (--dumpCountdown <= 0) {
      dumpCountdown = BDA_STATUS_EVERY;
      BdaStatusIfDue();
    }
  }
  ReportBytesLeft(file);
  if (readErrno) errno = readErrno;
  return 1;
}

void RawsaveExit(int code) {
  DaExitState& ex = exitState;
  DaExitEnter(ex, agentPid, code, "RawsaveExit");

  if (StartStep(kStepDataPath)) {
    BdaReportObjectInProgress("RawsaveExit", ex.code);
    if (BmExit(ex.code) != 1 && ex.code == 0) ex.code = kExitFailure;
    DaWaitForNetChild("RawsaveExit");
  }
  if (StartStep(kStepPostExec)) {
    ex.code = BdaRunPostExec("RawsaveExit", ex.code);
  }
  if (StartStep(kStepEndReport)) {
    char when[128];
    snprintf(when, sizeof when, "%s", NlsPackTime(time(nullptr)));
    ERH_FULL_REPORT_PACKED("RawsaveExit", ERH_LEVEL_NORMAL,
                           NlsPackIdNested(ex.code != 0 ? kMsgBdaAborted : kMsgBdaCompleted,
                                           NLS_NESTED(2), cmnHostname, StrOrEmpty(opt.name), when));
  }
  if (StartStep(kStepStatus)) {
    BdaUpdateStatus();
  }
  if (StartStep(kStepFinalMessage)) {
    if (opt.con && *DaConIpcHandle() >= 0) SendFinalMessage(ex.code);
  }
  if (StartStep(kStepRelease)) {
    if (opt.compress || opt.encode) BdaDcExit();
    if (description) SAFE_FREE(description);
    description = nullptr;
    if (maIpcBuffer) SAFE_FREE(maIpcBuffer);
    maIpcBuffer = nullptr;
    OptFreeAll();
    IpcExit();
  }
  DaExitProcess(ex, kProgName);
}

void RawsaveMain(int argc, char** argv) {
  agentPid = getpid();
  // SIGINT, SIGTERM and SIGHUP end the run as an abort from the session manager does.
  DaInstallTermSignals();
  // 1. Options the library needs, the library, the controller connection and hello.
  OptInit(argc, argv);
  DaOptRefuseStartWithoutController(opt.con, OptFreeAll);
  const int initResult = CmnInit(kProgName, opt.name, opt.debugSuffix, opt.debugRanges,
                                 opt.debugSelect, opt.reportLevel);
  // Without its catalogue the library leaves the error handler unset; reports must still
  // reach the session manager (as codes).
  if (!ErhGetPtd()->initialised) ErhInit(opt.reportLevel);
  IpcInit();
  maIpcBuffer = static_cast<char*>(SAFE_MALLOC(DACMN_IPC_BUFSIZE));
  if (opt.con) *DaConIpcHandle() = IpcAttachConnection(0, 1);
  MakeShortVersionString(sizeof shortVersion, shortVersion);
  if (opt.con) BdaSendToController(true, MSG_HELLO, "%s%s", kProgName, shortVersion);
  // 2. Hooks; the catalogue's state.
  ErhSetHooks(nullptr, BdaReportHook, BdaTextHook);
  BdaReportCatalogueState(initResult, ERH_LEVEL_MINOR);
  // 3, 4. Options, then the start message: a command line the agent refuses ends it
  // before it says it starts.
  OptParseOptions(argc, argv);
  prof.startTime = Now();
  {
    char when[128];
    snprintf(when, sizeof when, "%s", NlsPackTime(prof.startTime));
    ERH_FULL_REPORT_PACKED(
        "main", ERH_LEVEL_NORMAL,
        NlsPackIdNested(kMsgBdaStarted, NLS_NESTED(2), cmnHostname, StrOrEmpty(opt.name), when));
  }
  // 5 to 7. Pre-execution, encoding and compression, switch.
  BdaRunPreExec(RawsaveExit);
  BdaDcSetUp();
  SysInit();
  BdaExit = RawsaveExit;
  if (opt.con) BdaUpdateStatus();

  // 8 to 10. Size pass and its report.
  SizePass();
  ReportCounts();
  if (!BdaSendCountStatus()) RawsaveExit(kExitFailure);
  if (!opt.preview && prof.objectsCounted == 0) EndWithoutASection();

  // 11, 12. The backup pass is timed from here; data path; preview ends.
  prof.startTime = Now();
  RefuseOutputOnASection();
  if (!BdaOpenDataPath()) RawsaveExit(kExitFailure);
  if (opt.preview) RawsaveExit(0);

  // 13 to 17. START record, backup pass, END record, flush.
  WriteStartRecord();
  Pass(RawBackupObj);
  if (!BdaEndStream(static_cast<uint32_t>(prof.startTime), 0)) RawsaveExit(kExitFailure);
  BdaReportEnd(ERH_LEVEL_CRITICAL);
  // A run that backed up no section has failed (81/47 told why).
  RawsaveExit(prof.objectsDone == 0 ? kExitFailure : 0);
}

}  // extern "C"
