// Volume backup agent (see volbackup.h): the process globals of its main program, the
// start-up in its fixed order (environment, options, library, controller connection and
// hello, hooks, identification, preparation, counting pass, data path, START record,
// backup pass, END record and flush), the report and console hooks through which every
// report leaves the process, and the exit function VolbackupExit.
// Rules: once the library runs, every way out goes through VolbackupExit, which releases
// explicitly (never through destructors) and runs each of its steps at most once, so it
// may be called from callbacks, plug-ins and from inside itself. Nothing here keeps a
// message in maIpcBuffer across a call that may report.
#include "da/bda/volbackup.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <string_view>

#include "cmn/cat/msgids.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/con.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "cmn/nametext.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "cmn/ucs.h"
#include "cmn/version.h"
#include "da/bda/bdadc.h"
#include "da/bda/bdamain.h"
#include "da/bda/bdaoes.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdastat.h"
#include "da/bda/bdasw.h"
#include "da/bda/ctf.h"
#include "da/bda/tw.h"
#include "da/dacmn/bdabuf.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/daopt.h"
#include "da/dacmn/dasig.h"
#include "da/dacmn/exitguard.h"
#include "da/dacmn/netchild.h"
#include "da/dacmn/reconnect.h"
#include "da/dacmn/recwrite.h"
#include "ipc/ipc.h"

CMN_SOURCE_ID("da/bda/volbackup.cpp");

extern "C" {

void (*BdaExit)(int code) = nullptr;
char* lockTestFile = nullptr;
int skipSoftLinks = 0;
int noRemoteWarnings = 0;
int checkChangeTime = 1;
int incrDiffTime = 0;
int checkXattrDuringFTW = 0;
int doProcessXAttr = 0;

}  // extern "C"

namespace {

constexpr char kProgName[] = "VOLBACKUP";
constexpr int kTrace = 1;      // start-up and exit steps
constexpr int kTraceHook = 9;  // hook failures

// Exit codes of the main program.
constexpr int kExitVolume = 1;   // the volume check failed
constexpr int kExitStartup = 4;  // start-up, transport and stream failures

constexpr int kLiteralUnitBase = 2050;  // literal of the size unit: 2050 + unit index

constexpr int kShortVersionSize = 256;      // 255 characters and the NUL
constexpr int kDescriptionTreesMax = 20;    // trees listed only when fewer are given
constexpr int kDescriptionEntriesMax = 10;  // list entries listed only when fewer are given
constexpr int kCountingReportLevel = 3;     // report level during the counting pass
constexpr int kPreviewPause = 5;            // seconds before a preview ends
constexpr int kChkMountSleep = 20;          // KZ2CHKMOUNTSLEEP default
constexpr int kLogTimeDiff = 900;           // KZ2LOGTIMEDIFF default

// Process state of the main program; released by VolbackupExit.
char* hostMnt = nullptr;      // "host:mount point" of the start and end messages
char* description = nullptr;  // START record description, between its build and the write
char shortVersion[kShortVersionSize];
pid_t agentPid = 0;            // the agent; a forked child never runs the exit steps
char startPath[BDA_PATH_MAX];  // full name of the starting object being walked
char objectName[STR_OBJNAME_MAX + 1];

// The exit steps in their order. A step is marked started before it runs, so that a call
// of the exit function from inside it goes on with the next one.
enum ExitStep : int {
  kStepUnlock,
  kStepCatalogue,
  kStepPlugin,
  kStepDataPath,
  kStepPostExec,
  kStepEndReport,
  kStepStatus,
  kStepFinalMessage,
  kStepRelease,
};
DaExitState exitState;

bool StartStep(ExitStep step) { return DaExitStartStep(exitState, step); }

int32_t Now() { return static_cast<int32_t>(time(nullptr)); }

// Frees a heap text the main program holds and forgets it.
void Release(char** text) {
  if (*text) SAFE_FREE(*text);
  *text = nullptr;
}

// "host:mount point" for the start and end messages (a heap text).
char* MakeHostMnt() {
  const char* const volume = StrOrEmpty(opt.volume);
  const size_t size = strlen(cmnHostname) + 1 + strlen(volume) + 1;
  char* const text = static_cast<char*>(SAFE_MALLOC(size));
  if (text) snprintf(text, size, "%s:%s", cmnHostname, volume);
  return text;
}

int SendText(const char* text) {
  StrMsg msg;
  StrMsgInitL(&msg);
  int sent = -1;
  if (StrMsgStartExL(&msg, nullptr, 0, MSG_MSGFMT, 0) == 0 &&
      StrMsgFAppendL(&msg, "%s", StrOrEmpty(text)) == 0)
    sent = RcIpcSendMsg(*DaConIpcHandle(), &msg);
  StrMsgFreeL(&msg);
  return sent;
}

// A failed send inside a hook is traced; an error it marked is cleared unless one was
// marked before (a report of a marked error keeps its mark).
void HookSendFailed(const char* hook, int markedBefore) {
  DBG_PLAIN(kTraceHook, "[%s] sending to the session manager failed, err=%d", hook, ErhErrno());
  if (markedBefore == 0) ERH_CLEAR();
}

// ---- Start-up steps ----------------------------------------------------------------------

void SendHello() {
  if (!opt.con) return;
  if (BdaSendToController(true, MSG_HELLO, "%s%s", kProgName, shortVersion) <= 0) {
    ERH_REPORT_MSG("main", ERH_LEVEL_CRITICAL, kMsgBdaSendFailed);
    VolbackupExit(kExitStartup);
  }
}

// Step 11: the since time moves by the difference between this host's clock and the
// session manager's at start, unless that would put it at or after now.
void AdjustSinceTime() {
  if (opt.since == 0 || EnvGetBool("KZ2NOSINCETIMEADJUST")) return;
  const int64_t now = Now();
  const int64_t timeDiff = now - opt.startTime;
  const int64_t adjusted = static_cast<int64_t>(opt.since) + timeDiff;
  if (adjusted < now && adjusted >= INT32_MIN) {
    DBG_PLAIN(kTrace, "   Adding %d seconds to since time", static_cast<int>(timeDiff));
    opt.since = static_cast<int32_t>(adjusted);
  }
  int threshold = kLogTimeDiff;
  EnvReadInt("KZ2LOGTIMEDIFF", &threshold);
  const int64_t magnitude = timeDiff < 0 ? -timeDiff : timeDiff;
  if (threshold != 0 && magnitude > threshold)
    DBG_PLAIN(-2,
              "The clocks of this host and of the session manager differ by %lld seconds "
              "(more than %d)",
              static_cast<long long>(timeDiff), threshold);
}

// A KZ2CHKMOUNT* value: "%d"; negative or unreadable means 0.
int MountCheckSetting(const char* name, int defaultValue) {
  const char* const text = getenv(name);
  if (!text) return defaultValue;
  int value = 0;
  if (sscanf(text, "%d", &value) != 1 || value < 0) return 0;
  return value;
}

// Step 15: the volume must be a mounted file system; KZ2CHKMOUNTRETRY further checks with
// KZ2CHKMOUNTSLEEP seconds before each.
void CheckVolume() {
  if (bdaSwitch.CheckVol(opt.volume)) {
    ERH_CLEAR();
    return;
  }
  int retries = MountCheckSetting("KZ2CHKMOUNTRETRY", 0);
  const int pause = MountCheckSetting("KZ2CHKMOUNTSLEEP", kChkMountSleep);
  while (retries > 0) {
    DBG_PLAIN(kTrace, "Volume %s not ready: %d more checks, %d seconds apart", opt.volume, retries,
              pause);
    if (pause > 0) sleep(static_cast<unsigned>(pause));
    if (bdaSwitch.CheckVol(opt.volume)) {
      ERH_CLEAR();
      return;
    }
    --retries;
  }
  ERH_REPORT_MSG("main", ERH_LEVEL_CRITICAL, kMsgBdaNotBackedUp, opt.volume);
  ERH_CLEAR();
  VolbackupExit(kExitVolume);
}

// An environment override of an extended-attribute switch, kept only when the volume
// keeps attribute directories.
int XattrSwitch(int value) {
  EnvReadInt("KZ2SOL9EXTATTR", &value);
  DBG_PLAIN(kTrace, "KZ2SOL9EXTATTR=[%d]", value);
  return value != 0 && XattrUfs ? value : 0;
}

// Stats and walks one starting object whose full name is in startPath.
void WalkStart() {
  BdaObjStat obj{};
  if (!bdaSwitch.StatObj(startPath, &obj)) return;
  if (opt.simulateData && opt.simulatedFileSize != 0 && obj.type == OBJ_FILE)
    obj.size = static_cast<int64_t>(opt.simulatedFileSize) << 20;
  TwTraverse(&obj, TW_TREE_UNKNOWN);
}

// Copies the full name of `name` (SysFullName) into startPath; false when it does not fit.
bool TakeFullName(const char* name) {
  const char* const full = SysFullName(name);
  if (StrIsNullOrEmpty(full)) return false;
  const size_t length = strlen(full);
  if (length >= sizeof startPath) return false;
  memcpy(startPath, full, length + 1);
  return true;
}

// One pass over the starting objects: the volume, or each tree of -trees; on the OES path
// the selected resources of the volume, through the plug-in (a volume of which nothing can
// be walked ends the agent as a volume that fails its check).
void WalkStartingObjects() {
  if (bdaOesPath) {
    if (BdaOesWalk(opt.cataloguePass) == 0) VolbackupExit(kExitVolume);
    return;
  }
  if (opt.trees.count == 0) {
    if (TakeFullName(opt.volume)) {
      WalkStart();
    } else {
      ERH_REPORT_MSG("main", ERH_LEVEL_MINOR, kMsgBdaPathTooLong, BdaShortPath(opt.volume));
    }
    return;
  }
  for (uint32_t i = 0; i < opt.trees.count; ++i) {
    const char* const tree = opt.trees.items[i];
    if (!tree || tree[0] != '/') {
      ERH_REPORT_MSG("main", ERH_LEVEL_MINOR, kMsgBdaRelativeTree, StrOrEmpty(tree));
      continue;
    }
    bool taken = false;
    if (opt.fakeVolume) {
      static char real[BDA_PATH_MAX];
      taken = FakePathConvert(tree, real, opt.fakeVolume, opt.volume) && TakeFullName(real);
    } else {
      taken = TakeFullName(tree);
    }
    if (!taken) {
      ERH_REPORT_MSG("main", ERH_LEVEL_MINOR, kMsgBdaPathTooLong, BdaShortPath(tree));
      continue;
    }
    WalkStart();
  }
}

// Step 18: counting pass (hard-link catalogue, counts, expected amount).
void CountingPass() {
  if (!opt.preview && !opt.hlink && !opt.profile) return;
  TwProcSwitch = TwBuildCatalog;
  opt.cataloguePass = 1;
  if (!opt.preview) CmnSetLevels(opt.debugRanges, kCountingReportLevel);
  WalkStartingObjects();
  if (!opt.preview) CmnSetLevels(opt.debugRanges, opt.reportLevel);
  opt.cataloguePass = 0;
}

// Step 19: what the counting pass found.
void ReportCounts() {
  if (opt.profile) {
    double size = ProfGetKbTotalDouble();
    int unit = 1;  // the total is in kilobytes
    CmnScaleDoubleSize(&size, &unit, -1, -1);
    char sizeField[128];
    char unitField[128];
    snprintf(sizeField, sizeof sizeField, "%s", NlsPackFloat(size, "%6.2f"));
    snprintf(unitField, sizeof unitField, "%s", NlsPackLiteral(kLiteralUnitBase + unit));
    ERH_FULL_REPORT_PACKED(
        "main", ERH_LEVEL_NORMAL,
        NlsPackIdNested(kMsgBdaProfileCounts, NLS_NESTED(9) | NLS_NESTED(10), prof.directories,
                        prof.files, prof.symbolicLinks, prof.pipes, prof.sockets, prof.blockDevices,
                        prof.characterDevices, prof.otherObjects, prof.objectsCounted, sizeField,
                        unitField));
  }
  if (opt.preview && opt.hlink && prof.objectsCounted == 0)
    ERH_REPORT_MSG("main", ERH_LEVEL_MINOR, kMsgBdaPreviewEmpty);
}

// Steps 24 to 26: object name, description and the START record.
void WriteStartRecord() {
  if (!StrIsNullOrEmpty(opt.objName)) {
    snprintf(objectName, sizeof objectName, "%s", opt.objName);
  } else {
    StrToObjectName(opt.type, cmnHostname, opt.volume, opt.name, objectName);
  }
  description = static_cast<char*>(SAFE_MALLOC(VOLBACKUP_DESC_SIZE));
  if (description) VolbackupDescription(description, VOLBACKUP_DESC_SIZE);
  const int written =
      RmWriteStart(static_cast<uint32_t>(opt.id), static_cast<uint32_t>(opt.startTime),
                   static_cast<uint32_t>(opt.sinceAsGiven), static_cast<uint32_t>(opt.type),
                   static_cast<uint32_t>(opt.level), static_cast<uint32_t>(opt.access),
                   static_cast<uint32_t>(opt.accessSecond), static_cast<uint32_t>(opt.protection),
                   static_cast<uint32_t>(opt.protectionSecond), objectName,
                   description ? description : "", kProgName, shortVersion);
  Release(&description);
  if (!written) {
    ERH_REPORT_MSG("RmWriteStart", ERH_LEVEL_CRITICAL, kMsgBdaAllocFailed);
    VolbackupExit(kExitStartup);
  }
}

// Step 27: the backup pass.
void BackupPass() {
  TwProcSwitch = TwBackupObj;
  opt.cataloguePass = 0;
  doProcessXAttr = XattrSwitch(1);
  WalkStartingObjects();
}

// ---- Exit steps --------------------------------------------------------------------------

void SendFinalMessage(int code) {
  int pause = 0;
  EnvReadInt("KZ2VOLBACKUPSLEEPBEFORECLOSE", &pause);
  DBG_PLAIN(kTrace, "VolbackupExit: KZ2VOLBACKUPSLEEPBEFORECLOSE = %d\n", pause);
  BdaSendFinalMessage("VolbackupExit", code, pause);
}

// Everything the agent still holds, then the libraries.
void ReleaseAll() {
  if (opt.compress || opt.encode) BdaDcExit();
  CtfExit();
  Release(&description);
  Release(&hostMnt);
  Release(&maIpcBuffer);
  OptFreeAll();
  IpcExit();
}

}  // namespace

extern "C" {

void VolbackupReadEnvironment(void) {
  Release(&lockTestFile);
  lockTestFile = EnvGetString("KZ2LOCKTEST");
  skipSoftLinks = 0;
  EnvReadInt("KZ2SKIPSOFTLINKS", &skipSoftLinks);
  noRemoteWarnings = 0;
  EnvReadInt("KZ2NOREMOTEWARNINGS", &noRemoteWarnings);
  checkChangeTime = 1;
  EnvReadInt("KZ2CHECKCHANGETIME", &checkChangeTime);
  if (checkChangeTime < 0) checkChangeTime = 0;
  if (checkChangeTime > 2) checkChangeTime = 2;
  int minutes = 0;
  EnvReadInt("KZ2INCRDIFFTIME", &minutes);
  // Minutes as seconds, kept within an int.
  constexpr int kMaxMinutes = INT32_MAX / 60;
  if (minutes > kMaxMinutes) minutes = kMaxMinutes;
  if (minutes < -kMaxMinutes) minutes = -kMaxMinutes;
  incrDiffTime = checkChangeTime > 0 ? minutes * 60 : 0;
}

char* VolbackupDescription(char* buffer, size_t size) {
  if (!buffer) return buffer;
  BdaLineWriter out(buffer, size);
  if (opt.trees.count > 0) {
    out.Line({"-trees\n"});
    if (opt.trees.count < kDescriptionTreesMax) {
      for (uint32_t i = 0; i < opt.trees.count; ++i) {
        const char* const tree = opt.trees.items[i];
        if (tree && tree[0] == '/') out.Line({"\t\"", tree, "\"\n"});
      }
    }
  }
  const struct {
    const ArgvVector* list;
    const char* head;
  } lists[] = {{&opt.exclude, "-exclude\n"}, {&opt.only, "-only\n"}, {&opt.skip, "-skip\n"}};
  for (const auto& l : lists) {
    if (l.list->count == 0) continue;
    out.Line({l.head});
    if (l.list->count >= kDescriptionEntriesMax) continue;
    for (uint32_t i = 0; i < l.list->count; ++i)
      out.Line({"\t\"", StrOrEmpty(l.list->items[i]), "\"\n"});
  }
  return buffer;
}

int BdaReportHook(const char* text) {
  if (!text) return 1;
  DaHookText copy(text);

  if (opt.con) {
    // Standard output is the session manager's socket (or, once it is closed, nothing):
    // a report that cannot be sent is only traced.
    if (*DaConIpcHandle() < 0) {
      DBG_PLAIN(kTraceHook, "[%s] no session manager connection: %s", "BdaReportHook", copy.text);
      return 1;
    }
    BdaProfCountReport(ErhErrnoLevel());
    const int markedBefore = ErhErrno();
    int sent;
    if (copy.packed) {
      StrConvertCharToNull(copy.text);
      sent = RcIpcSendData(*DaConIpcHandle(), copy.text,
                           static_cast<int>(StrMsgTSizeN(copy.text, copy.length + 2)));
    } else {
      sent = SendText(copy.text);  // a plain report travels as a one-field message
    }
    if (sent <= 0) HookSendFailed("BdaReportHook", markedBefore);
    return 1;
  }
  if (copy.packed) {
    char* const formatted = NlsFormatPackedMessage(copy.text);
    if (formatted) {
      ConPrint(formatted);
      ConPrint("\n");
      SAFE_FREE(formatted);
    }
  } else {
    ConPrint(copy.text);
    if (copy.length == 0 || copy.text[copy.length - 1] != '\n') ConPrint("\n");
  }
  return 1;
}

int BdaTextHook(const char* text) {
  if (!opt.con) {
    ConPrint(StrOrEmpty(text));
  } else if (*DaConIpcHandle() < 0) {
    DBG_PLAIN(kTraceHook, "[%s] no session manager connection: %s", "BdaTextHook",
              StrOrEmpty(text));
  } else {
    const int markedBefore = ErhErrno();
    if (SendText(text) <= 0) HookSendFailed("BdaTextHook", markedBefore);
  }
  return 1;
}

void VolbackupExit(int code) {
  DaExitState& ex = exitState;
  DaExitEnter(ex, agentPid, code, "VolbackupExit");

  if (StartStep(kStepUnlock)) {
    BdaReportObjectInProgress("VolbackupExit", ex.code);
    if (opt.lock && SysFile.locked && bdaSwitch.UnlockFile) bdaSwitch.UnlockFile(&SysFile);
  }
  if (StartStep(kStepCatalogue)) {
    TwFreeCatalog();
    Release(&lockTestFile);
  }
  if (StartStep(kStepPlugin)) {
    BdaOesExit();
  }
  if (StartStep(kStepDataPath)) {
    if (BmExit(ex.code) <= 0 && ex.code == 0) ex.code = kExitStartup;
    DaWaitForNetChild("VolbackupExit");
  }
  if (StartStep(kStepPostExec)) {
    ex.code = BdaRunPostExec("VolbackupExit", ex.code);
  }
  if (StartStep(kStepEndReport)) {
    if (!hostMnt) hostMnt = MakeHostMnt();
    char when[128];
    snprintf(when, sizeof when, "%s", NlsPackTime(time(nullptr)));
    ERH_FULL_REPORT_PACKED(
        "VolbackupExit", ERH_LEVEL_NORMAL,
        NlsPackIdNested(ex.code != 0 ? kMsgBdaAborted : kMsgBdaCompleted, NLS_NESTED(2),
                        StrOrEmpty(hostMnt), StrOrEmpty(opt.name), when));
    Release(&hostMnt);
  }
  if (StartStep(kStepStatus)) {
    BdaUpdateStatus();
  }
  if (StartStep(kStepFinalMessage)) {
    if (opt.con && *DaConIpcHandle() >= 0) SendFinalMessage(ex.code);
  }
  if (StartStep(kStepRelease)) {
    ReleaseAll();
  }
  DaExitProcess(ex, kProgName);
}

void VolbackupMain(int argc, char** argv) {
  agentPid = getpid();
  // SIGINT, SIGTERM and SIGHUP end the run as an abort from the session manager does.
  DaInstallTermSignals();
  // 1. Environment, before the library exports the run-control file's variables.
  VolbackupReadEnvironment();
  // 2, 3. Options the library needs, then the library.
  OptInit(argc, argv);
  DaOptRefuseStartWithoutController(opt.con, OptFreeAll);
  const int initResult = CmnInit(kProgName, opt.name, opt.debugSuffix, opt.debugRanges,
                                 opt.debugSelect, opt.reportLevel);
  // Without its catalogue the library leaves the error handler unset; reports must still
  // reach the session manager (as codes).
  if (!ErhGetPtd()->initialised) ErhInit(opt.reportLevel);
  // 4. Transport and controller connection.
  IpcInit();
  maIpcBuffer = static_cast<char*>(SAFE_MALLOC(DACMN_IPC_BUFSIZE));
  if (opt.con) *DaConIpcHandle() = IpcAttachConnection(0, 1);
  // 5, 6. Short version and hello.
  MakeShortVersionString(sizeof shortVersion, shortVersion);
  SendHello();
  // 7, 8. Hooks; the catalogue's state.
  ErhSetHooks(nullptr, BdaReportHook, BdaTextHook);
  BdaReportCatalogueState(initResult, ERH_LEVEL_WARNING);
  // 9. Options, with the identification exchange.
  OptParseOptions(argc, argv);

  // 10. Start message.
  hostMnt = MakeHostMnt();
  prof.startTime = Now();
  {
    char when[128];
    snprintf(when, sizeof when, "%s", NlsPackTime(prof.startTime));
    ERH_FULL_REPORT_PACKED("main", ERH_LEVEL_NORMAL,
                           NlsPackIdNested(kMsgBdaStarted, NLS_NESTED(2), StrOrEmpty(hostMnt),
                                           StrOrEmpty(opt.name), when));
  }
  DBG_PLAIN(kTrace, "Starting VOLBACKUP with large files support.\n");
  CmnSetLevels(opt.debugRanges, opt.reportLevel);

  // 11 to 15. Preparation.
  AdjustSinceTime();
  BdaRunPreExec(VolbackupExit);
  BdaDcSetUp();
  // An OES volume is backed up through the OES plug-in (bdaoes.h): loaded and initialised
  // before the switch is set up, put into it after; the target service checks the volume.
  const int oes = BdaOesLoad(opt.volume);
  if (oes < 0) VolbackupExit(kExitStartup);
  SysInit();
  BdaExit = VolbackupExit;
  if (oes) {
    const int ready = BdaOesSetUp();
    if (ready < 0) VolbackupExit(ready == -2 ? kExitVolume : kExitStartup);
  } else {
    CheckVolume();
  }
  if (!opt.preview && opt.hlink) checkXattrDuringFTW = XattrSwitch(1);

  // 16 to 20. Counting pass and its report.
  BdaUpdateStatus();
  CountingPass();
  BdaUpdateStatus();
  ReportCounts();
  if (!BdaSendCountStatus()) VolbackupExit(kExitStartup);

  // 21 to 23. The backup pass is timed from here; data path; preview ends.
  prof.startTime = Now();
  if (!BdaOpenDataPath()) VolbackupExit(kExitStartup);
  if (opt.preview) {
    sleep(kPreviewPause);
    VolbackupExit(prof.objectsCounted == 0 ? kExitStartup : 0);
  }

  // 24 to 29. START record, backup pass, END record, flush.
  WriteStartRecord();
  BackupPass();
  if (!BdaEndStream(static_cast<uint32_t>(opt.startTime), static_cast<uint32_t>(CtfEndStatus())))
    VolbackupExit(kExitStartup);

  // 30, 31. Final status and profile.
  BdaReportEnd(ERH_LEVEL_WARNING);
  VolbackupExit(0);
}

}  // extern "C"
