// Volume restore agent (see volrestore.h): the process globals of its main program, the
// start-up in its fixed order (transport and checkpoint context, options, controller
// connection, library, hooks and hello, identification, restore user, start message,
// pre-execution, switch, decoding, data path, checkpoints, record loop), the report and
// console hooks through which every report leaves the process, the end-of-run tree report
// CheckRestTrees, and the exit function RdaExit.
// Rules: once the library runs, every way out goes through RdaExit, which releases
// explicitly (never through destructors) and runs each of its steps at most once, so it may
// be called from callbacks, the switch, the plug-in and from inside itself. The hooks never
// build in RsmIpcBuffer (a report may come while a message is being built there).
#include "da/rda/volrestore.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cmn/cat/msgids.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/con.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/scoped.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "cmn/ucs.h"
#include "cmn/version.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/dasig.h"
#include "da/dacmn/netchild.h"
#include "da/rda/rdaahead.h"
#include "da/rda/rdabuf.h"
#include "da/rda/rdackp.h"
#include "da/rda/rdadata.h"
#include "da/rda/rdadec.h"
#include "da/rda/rdahlink.h"
#include "da/rda/rdalnx.h"
#include "da/rda/rdaloop.h"
#include "da/rda/rdamain.h"
#include "da/rda/rdaoes.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdaposix.h"
#include "da/rda/rdasel.h"
#include "da/rda/rdastat.h"
#include "da/rda/rdasw.h"
#include "ipc/ipc.h"

CMN_SOURCE_ID("da/rda/volrestore.cpp");

extern "C" {

struct passwd* proc_uid = nullptr;
struct group* proc_grp = nullptr;
int doProcessXAttr = 1;
int traverseDirObj = 0;

char* SysRestVolume = nullptr;

}  // extern "C"

namespace {

constexpr char kProgName[] = "VOLRESTORE";
constexpr int kTrace = 1;  // start-up and exit steps

// Exit codes of the main program.
constexpr int kExitFailure = 1;  // stream without end, abort, no restore user
constexpr int kExitStartup = 4;  // options, data path

constexpr int kShortVersionSize = VOLRESTORE_VERSION_MAX + 1;

// Process state of the main program; released by RdaExit.
char shortVersion[kShortVersionSize];
pid_t agentPid = 0;        // the agent; a forked child never runs the exit steps
bool switchReady = false;  // SysInit has run: SysFile and the switch slots are valid

// The exit steps in their order (see DaExitState).
enum ExitStep : int {
  kStepOpenObject,
  kStepDirAttributes,
  kStepPostExec,
  kStepTrees,
  kStepCloseFile,
  kStepPlugin,
  kStepRelease,
  kStepProfile,
  kStepEndReport,
  kStepDataPath,
  kStepFinalMessage,
  kStepLibraries,
};
DaExitState exitState;

bool StartStep(ExitStep step) { return DaExitStartStep(exitState, step); }

// ---- The restore user --------------------------------------------------------------------

// Length of a text with its NUL; 0 for null.
size_t TextSize(const char* text) { return text ? strlen(text) + 1 : 0; }

// Copies `text` to `*cursor` and advances it; null stays null.
char* Place(char** cursor, const char* text) {
  if (!text) return nullptr;
  const size_t size = strlen(text) + 1;
  memcpy(*cursor, text, size);
  char* const placed = *cursor;
  *cursor += size;
  return placed;
}

// One heap block holding the entry and its texts (freed with one SAFE_FREE).
struct passwd* CopyPasswd(const struct passwd* pw) {
  const size_t size = sizeof(struct passwd) + TextSize(pw->pw_name) + TextSize(pw->pw_passwd) +
                      TextSize(pw->pw_gecos) + TextSize(pw->pw_dir) + TextSize(pw->pw_shell);
  auto* const copy = static_cast<struct passwd*>(SAFE_MALLOC(size));
  if (!copy) return nullptr;
  *copy = *pw;
  char* cursor = reinterpret_cast<char*>(copy + 1);
  copy->pw_name = Place(&cursor, pw->pw_name);
  copy->pw_passwd = Place(&cursor, pw->pw_passwd);
  copy->pw_gecos = Place(&cursor, pw->pw_gecos);
  copy->pw_dir = Place(&cursor, pw->pw_dir);
  copy->pw_shell = Place(&cursor, pw->pw_shell);
  return copy;
}

// The same for a group entry: the entry, its member vector, then the texts.
struct group* CopyGroup(const struct group* gr) {
  size_t members = 0;
  size_t texts = TextSize(gr->gr_name) + TextSize(gr->gr_passwd);
  for (char** m = gr->gr_mem; m && *m; ++m) {
    ++members;
    texts += TextSize(*m);
  }
  const size_t vector = (members + 1) * sizeof(char*);
  auto* const copy = static_cast<struct group*>(SAFE_MALLOC(sizeof(struct group) + vector + texts));
  if (!copy) return nullptr;
  *copy = *gr;
  char** const mem = reinterpret_cast<char**>(copy + 1);
  char* cursor = reinterpret_cast<char*>(mem) + vector;
  copy->gr_name = Place(&cursor, gr->gr_name);
  copy->gr_passwd = Place(&cursor, gr->gr_passwd);
  for (size_t i = 0; i < members; ++i) mem[i] = Place(&cursor, gr->gr_mem[i]);
  mem[members] = nullptr;
  copy->gr_mem = mem;
  return copy;
}

// KZ2RUID as a user id: the whole text a decimal number that names a user id (not the
// "no user" value); false otherwise.
bool ParseUid(const char* text, uid_t* uid) {
  if (StrIsNullOrEmpty(text)) return false;
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 ||
      value >= static_cast<long long>(static_cast<uid_t>(-1)))
    return false;
  *uid = static_cast<uid_t>(value);
  return true;
}

// Step 9: the user on whose behalf objects are restored, and its group.
void FindRestoreUser() {
  const char* const setting = getenv("KZ2RUID");
  uid_t uid = geteuid();
  const struct passwd* pw = nullptr;
  if (!setting || ParseUid(setting, &uid)) pw = getpwuid(uid);
  if (!pw) {
    char shown[32];
    if (!setting) snprintf(shown, sizeof shown, "%u", static_cast<unsigned>(uid));
    ERH_REPORT_MSG("main", ERH_LEVEL_CRITICAL, kMsgRdaNoRestoreUser, setting ? setting : shown);
    RdaExit(kExitFailure);
  }
  proc_uid = CopyPasswd(pw);
  const struct group* const gr = getgrgid(proc_uid->pw_gid);
  if (gr) {
    proc_grp = CopyGroup(gr);
  } else {
    DBG_PLAIN(kTrace, "No group entry for gid %u of user %s",
              static_cast<unsigned>(proc_uid->pw_gid), StrOrNullText(proc_uid->pw_name));
  }
  DBG_PLAIN(kTrace, "Restoring on behalf of uid %u (%s)", static_cast<unsigned>(proc_uid->pw_uid),
            StrOrNullText(proc_uid->pw_name));
}

// ---- Start-up steps ----------------------------------------------------------------------

// Step 10: the start message names the volume, or the new name of the first section.
void ReportStart() {
  const char* name = opt.volume;
  if (opt.sections.count > 0) {
    const RdaNameEntry* const first = opt.sections.entries[0];
    name = first ? first->newName : nullptr;
    if (!name) return;
  }
  const RdaPackedText when(NlsPackTime(time(nullptr)));
  ERH_FULL_REPORT_PACKED("main", ERH_LEVEL_NORMAL,
                         NlsPackIdNested(kMsgRdaRestoreStarted, NLS_NESTED(2), cmnHostname,
                                         StrOrEmpty(name), when.text));
}

// ---- Exit steps --------------------------------------------------------------------------

// Seconds of the pause before the final message: KZ2RDAEXITPAUSE, else 7.
int ExitPause() {
  int pause = VOLRESTORE_EXIT_PAUSE;
  EnvReadInt("KZ2RDAEXITPAUSE", &pause);
  return pause > 0 ? pause : 0;
}

void SendFinalMessage(int status) {
  DaUpdateStatus();
  const int pause = ExitPause();
  if (pause > 0) sleep(static_cast<unsigned>(pause));
  RdaSendStopOrAbort(status);
  int linger = 0;
  EnvReadInt("KZ2VOLBACKUPSLEEPBEFORECLOSE", &linger);
  DBG_PLAIN(kTrace, "RdaExit: KZ2VOLBACKUPSLEEPBEFORECLOSE = %d\n", linger);
  if (linger > 0) sleep(static_cast<unsigned>(linger));
  if (IpcShutdownAndCloseConnection(RsmIpcHandle) != 0) {
    DBG_PLAIN(kTrace, "[%s] IpcCloseConnection() failed, err=%d", "RdaExit", ErhErrno());
    ERH_CLEAR();
  }
  RsmIpcHandle = -1;
  *DaConIpcHandle() = -1;
}

void ReleaseUser() {
  if (proc_uid) SAFE_FREE(proc_uid);
  proc_uid = nullptr;
  if (proc_grp) SAFE_FREE(proc_grp);
  proc_grp = nullptr;
}

}  // namespace

extern "C" {

int reportHook(const char* text) { return RdaReportText("reportHook", text, false); }

int consoleHook(const char* text) { return RdaConsoleText("consoleHook", text); }

int DBconsoleHook(const char* text) { return RdaConsoleText("DBconsoleHook", text); }

int CheckRestTrees(int code) {
  if (prof.restored == 1) {
    ErhSetHooks(nullptr, reportHook, DBconsoleHook);
    bool reported = false;
    for (int32_t i = 0; i < opt.trees.count; ++i) {
      const RdaTreeEntry* const tree = opt.trees.entries[i];
      if (!tree || tree->pending <= 0) continue;
      if (!reported) {
        ERH_REPORT_MSG("CheckRestTrees", ERH_LEVEL_MINOR,
                       opt.preview ? kMsgRdaTreesMissedPreview : kMsgRdaTreesMissed);
        reported = true;
      }
      // The tree's path without the "/" its entry carries ("/" itself stays).
      std::string path(StrOrEmpty(tree->name));
      if (path.size() > 1 && path.back() == '/') path.pop_back();
      ERH_REPORT_MSG("CheckRestTrees", ERH_LEVEL_UNFILTERED, kMsgRdaTreeMissed, path.c_str());
    }
    if (reported) ErhToConsole("\n");
    ErhSetHooks(nullptr, reportHook, consoleHook);
  } else if (!opt.preview) {
    ERH_REPORT_MSG("CheckRestTrees", ERH_LEVEL_WARNING, kMsgRdaNothingRestored);
  } else if (!opt.verify) {
    ERH_REPORT_MSG("CheckRestTrees", ERH_LEVEL_WARNING, kMsgRdaNothingPreviewed);
  }
  return code;
}

void RdaExit(int code) {
  DaExitState& ex = exitState;
  DaExitEnter(ex, agentPid, code, "RdaExit");
  // The files made ahead and their thread go before anything else ends (a script after the
  // run is forked from a process of one thread).
  RdaAheadStop();

  // A file whose data were still coming is not restored: it goes before its directory
  // gets its times.
  if (StartStep(kStepOpenObject) && switchReady) RdaAbandonOpenObject();
  if (StartStep(kStepDirAttributes) && switchReady) {
    // The data kept for names that never came go first: the directory that held them
    // gets its times after.
    HlinkRemoveKept();
    if (ex.code == 0) {
      ApplyDirAttribute(0);
      PosixEndUnfinished();
    } else {
      RdaApplyDirAttributesOfFailedRun();
    }
  }
  if (StartStep(kStepPostExec)) ex.code = RdaExitPostExec(ex.code);
  if (StartStep(kStepTrees)) {
    ex.code = CheckRestTrees(ex.code);
  }
  // The open object is closed while its element still exists (its path names it in a
  // report), before the element stack is released.
  if (StartStep(kStepCloseFile)) {
    if (switchReady) RdaDataFlush();
    if (switchReady && SysFile.state == SYS_FILE_OPEN && SysFile.descriptor >= 0 &&
        bdaSwitch.CloseFile)
      bdaSwitch.CloseFile(&SysFile);
  }
  // The OES plug-in lets go of its elements' trustee lists before the elements go.
  if (StartStep(kStepPlugin)) RdaOesExit();
  if (StartStep(kStepRelease)) {
    HlinkFreeCatalog();
    RdaLoopFree();
    SelFree();
  }
  if (StartStep(kStepProfile)) {
    if (opt.profile) RdaReportProfile();
  }
  if (StartStep(kStepEndReport)) {
    const RdaPackedText when(NlsPackTime(time(nullptr)));
    ERH_FULL_REPORT_PACKED(
        "RdaExit", ERH_LEVEL_NORMAL,
        NlsPackIdNested(ex.code == 0 ? kMsgRdaRestoreCompleted : kMsgRdaRestoreFailed,
                        NLS_NESTED(2), cmnHostname, StrOrEmpty(opt.volume), when.text));
  }
  if (StartStep(kStepDataPath)) {
    RdaExitDataPath(ex.code);
  }
  if (StartStep(kStepFinalMessage)) {
    if (opt.conMode && RsmIpcHandle >= 0) SendFinalMessage(ex.code);
  }
  if (StartStep(kStepLibraries)) {
    CkpFree();
    ReleaseUser();
    RdaExitLibraries();
  }
  DaExitProcess(ex, kProgName);
}

// The output roots of the trees (and the -into directories) are resolved now, once, and
// held for the whole run (see PosixHoldDirectory): a directory moved or replaced by a
// link while the restore runs never sends an object elsewhere. An -into path that names
// something else than a directory ends the agent before anything is read (84/13, exit 4);
// an output root that is no directory is left to the conflict rules.
void RdaHoldOutputRoots(void) {
  if (opt.trees.count == 0) {
    PosixHoldDirectory("/");
    return;
  }
  for (int i = 0; i < opt.trees.count; ++i) {
    const RdaTreeEntry* const tree = opt.trees.entries[i];
    if (!tree) continue;
    // Not a directory, a link in a loop or to nothing: never one the restore can write into.
    const int held = tree->into ? PosixHoldDirectory(tree->into) : 1;
    const int err = errno;
    if (held < 0 && (err == ENOTDIR || err == ELOOP || err == ENOENT)) {
      DBG_PLAIN(kTrace, "-into %s cannot be used, errno %d", tree->into, err);
      CmnErrnoKeeper keep(err);
      ERH_REPORT_MSG("main", ERH_LEVEL_CRITICAL, kMsgRdaOpen, tree->into, ErhSysErrnoToText(err));
      RdaExit(kExitStartup);
    }
    if (const char* const root = RdaOutputRoot(i)) PosixHoldDirectory(root);
  }
}

void VolrestoreMain(int argc, char** argv) {
  agentPid = getpid();
  // SIGINT, SIGTERM and SIGHUP end the run as an abort from the session manager does.
  DaInstallTermSignals();
  // 1. Transport; the checkpoint context is empty.
  IpcInit();
  CkpContextInit();
  // 2.-6. Options the library needs, controller connection, library, hooks and the
  // catalogue's state, hello.
  RdaStartLibrary(argc, argv, kProgName, shortVersion, sizeof shortVersion, reportHook,
                  consoleHook);
  // 7. Options, with the identification exchange.
  if (OptParseOptions(argc, argv) != 0) RdaExit(kExitStartup);

  // 8. Extended attributes.
  doProcessXAttr = 1;
  EnvReadInt("KZ2SOL9EXTATTR", &doProcessXAttr);
  DBG_PLAIN(kTrace, "KZ2SOL9EXTATTR=[%d]", doProcessXAttr);
  // 9. The restore user.
  FindRestoreUser();
  // 10, 11. Start message, pre-execution.
  ReportStart();
  RdaRunPreExec();
  // 12. The no-overwrite rules' setting.
  traverseDirObj = 0;
  EnvReadInt("KZ2NOOVERWRITE_TRAVERSEDIROBJ", &traverseDirObj);
  if (traverseDirObj != 0)
    ERH_FULL_REPORT("main", ERH_LEVEL_WARNING,
                    "\t Vexarc Variable KZ2NOOVERWRITE_TRAVERSEDIROBJ is set!!!\n");
  // 13. The switch; output paths may be resolved through links only at or above the
  // current tree's root.
  SysInit();
  switchReady = true;
  sysTrustedPrefix = RdaTrustedPrefixLength;
  RdaHoldOutputRoots();
  // 14. Decoding and decompression.
  RdaDecSetUp();
  // 15, 16. The restore is timed from here; the data path.
  prof.startTime = RdaStatNow();
  RdaOpenDataPath(kExitStartup);
  // 17. Without a tree the whole backup is restored.
  if (opt.trees.count == 0) TreeAdd(&opt.trees, "/");
  // 18. Status, levels, checkpoints.
  if (opt.conMode) DaUpdateStatus();
  CmnSetLevels(opt.debugRanges, opt.reportLevel);
  CkpInitialisation();
  // The OES path (rdaoes.h): an OES target volume, or OES data in the stream.
  RdaOesStart();
  // 19. The record loop.
  if (DoRestore() == 1) {
    if (opt.conMode) DaUpdateStatus();
    RdaExit(0);
  }
  ERH_REPORT_MSG("main", ERH_LEVEL_WARNING, kMsgRdaStreamEnded);
  RdaExit(kExitFailure);
}

}  // extern "C"
