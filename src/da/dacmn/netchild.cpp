// Creation and end of an agent's network child, and the pre- and post-execution commands.
//
// DaCreateNetChild opens the pipe pair (DacmnPtd.maIpcHandle), flushes stdio, forks, and in
// the child drops what it inherited from the agent (other IPC handles, without shutdown
// or segment removal), re-initialises the library under the child's program name and runs
// the child's main loop. Called by the buffer managers (BmInit, RbmInit). Rules: the child
// never returns into the agent's code and leaves only through BdaNetExit / RdaNetExit
// (_exit after its own clean-up); DaRunScript runs argument vectors, never a shell.
#include "da/dacmn/netchild.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>

#include "cmn/cat/msgids.h"
#include "cmn/cmndirs.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsig.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/dbglog.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/script.h"
#include "cmn/str.h"
#include "da/dacmn/bdanet.h"
#include "da/dacmn/dacmn.h"
#include "ipc/ipc.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcwait.h"

CMN_SOURCE_ID("da/dacmn/netchild.cpp");

namespace {

constexpr int kTraceLevel = 80;
constexpr int kExitFlushSeconds = 60;

enum { kExecOn = 0, kExecRestricted = 2 };

constexpr char kInetLog[] = "inet.log";

pid_t lastChildPid = 0;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
// Set once a network child has begun to end: a second call (from a hook or an exit
// routine) ends at once.
volatile sig_atomic_t childEnding = 0;

// In a network child: its agent, and the segment it made (-1: none), for OnAgentGone.
volatile sig_atomic_t childAgent = 0;
volatile sig_atomic_t childSegment = -1;

// In a network child: SIGTERM. Sent by the system when the agent dies (PR_SET_PDEATHSIG),
// it ends the child at once, wherever it blocks, after removing the segment it made (the
// agent marks it for removal once it has attached it; before that nobody else would). From
// anyone else while the agent lives it is ignored: the agent ends its child.
void OnAgentGone(int) {
  if (getppid() == static_cast<pid_t>(childAgent)) return;
  const int id = childSegment;
  if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  _exit(DA_NET_EXIT_ABORT);
}

// In a network child, first thing after the fork: the signals that are the agent's
// business are ignored, and the child follows its agent `agent` when it dies.
void FollowAgent(pid_t agent) {
  CmnIgnoreTermSignals();
  childAgent = static_cast<sig_atomic_t>(agent);
  childSegment = -1;
  struct sigaction gone = {};
  gone.sa_handler = OnAgentGone;
  sigemptyset(&gone.sa_mask);
  sigaction(SIGTERM, &gone, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // An agent that died before the request was made sends nothing: its child ends now.
  if (getppid() != agent) _exit(DA_NET_EXIT_ABORT);
}

// In the child: closes a descriptor it inherited unless it is one of the standard three,
// which stay (pointed at /dev/null when they are sockets, see GuardStandardDescriptors).
void CloseInherited(int fd) {
  if (fd > 2) close(fd);
}

// In the child: every IPC handle but the pipe to the agent belongs to the agent. Their
// descriptors are closed (never shut down: the agent keeps its connections), segments are
// detached and never removed, and the entries are released; the listen socket is closed.
void DropInheritedHandles(int keep) {
  IpcInstancePtd* const inst = IpcMyInstance();
  if (!inst) return;
  for (int h = 0; h < inst->highWater && h < IPC_MAX_HANDLES; ++h) {
    IpcHandleEntry* const e = inst->IpcHandleTable[h];
    if (!e || h == keep) continue;
    if (e->shmAttached) IpcDetachShmem(h);
    e->shmAttached = 0;
    e->shmOwner = 0;
    if (e->type == IPC_TYPE_PIPE) {
      for (const int fd : {e->pipeA[0], e->pipeA[1], e->pipeB[0], e->pipeB[1]}) CloseInherited(fd);
    } else {
      CloseInherited(e->readFd);
      if (e->writeFd != e->readFd) CloseInherited(e->writeFd);
    }
    IpcReleaseIpcHandle(h);
  }
  if (IpcGetListenSocket() >= 0) IpcCancelAccept();
  ERH_CLEAR();
}

// In the child: an agent run by the session manager has its controller socket on
// descriptors 0 and 1. The child must never write on it: such a descriptor is pointed at
// /dev/null (the agent's own copy stays as it is).
void GuardStandardDescriptors(void) {
  for (const int fd : {0, 1}) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) continue;
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

// The child's side after the fork. Never returns.
[[noreturn]] void RunChild(const char* progName, DaNetChildMain childMain, const char* id,
                           const char* debugPostfix, const char* debugRanges,
                           const char* debugSelect, int reportLevel, int h, pid_t agent) {
  FollowAgent(agent);
  if (IpcPrepareChildPipesAfterFork(h) != 0) {
    // Without its pipe ends the child has no agent to serve.
    _exit(DA_NET_EXIT_IPC);
  }
  GuardStandardDescriptors();
  DropInheritedHandles(h);
  DacmnPtd* const ptd = DacmnGetPtd();
  ptd->maIpcHandle = h;
  ptd->conIpcHandle = -1;
  ptd->smHandle = -1;
  ptd->bdaAsync = 0;
  ptd->rdaAsync = 0;
  ptd->netFlags = 0;

  // Ignored SIGCHLD of the agent is not the child's business; scripts set their own.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, nullptr);

  CmnExit();
  // The library fails its start only when the message catalogue cannot be opened: the child
  // then carries on as its agent does, its reports going out as message codes.
  if (CmnInit(progName, id, debugPostfix, debugRanges, debugSelect, reportLevel) != 0)
    DBG_PLAIN(kTraceLevel, "%s: CmnInit failed: going on without the message catalogue", progName);
  if (!ErhGetPtd()->initialised) ErhInit(reportLevel);
  // Reports go nowhere near the agent's hooks until the child installs its own.
  ErhSetHooks(nullptr, nullptr, nullptr);
  DBG_PLAIN(kTraceLevel, "%s: network child of process %ld running, pipe handle %d", progName,
            static_cast<long>(getppid()), h);
  childMain();
  // A main loop that comes back is a fault of ours; the child still ends here.
  DBG_PLAIN(kTraceLevel, "%s: main loop returned", progName);
  BdaNetExit(DA_NET_EXIT_IPC);
}

// The inet.log line of a command that is not run.
void LogNotExecuted(int mode, const char* command) {
  DbgLogPlain(kInetLog, "KZ2OEXECOFF=%d, command \"%s\" specified but not executed.", mode,
              command);
}

// Frees the argument vector of StrToArgEx on every path.
struct ArgVector {
  int argc = 0;
  char** argv = nullptr;
  ~ArgVector() {
    if (argv) FreeStrToArg(&argc, &argv);
  }
};

}  // namespace

extern "C" {

void DaSplitNetLoad(double load, int32_t* word1, int32_t* word2) {
  uint64_t bits = 0;
  static_assert(sizeof bits == sizeof load);
  memcpy(&bits, &load, sizeof bits);
  if (word1) *word1 = static_cast<int32_t>(static_cast<uint32_t>(bits));
  if (word2) *word2 = static_cast<int32_t>(static_cast<uint32_t>(bits >> 32));
}

double DaJoinNetLoad(int32_t word1, int32_t word2) {
  const uint64_t bits =
      (uint64_t(static_cast<uint32_t>(word2)) << 32) | uint64_t(static_cast<uint32_t>(word1));
  double load = 0.0;
  memcpy(&load, &bits, sizeof load);
  return load;
}

int DaGetNetChildPid(void) { return static_cast<int>(lastChildPid); }

void DaNetChildOwnsSegment(int shmId) { childSegment = shmId; }

int DaEndNetChild(int graceMs) {
  const pid_t child = lastChildPid;
  if (child <= 0) return -1;
  lastChildPid = 0;
  int status = 0;
  pid_t r = 0;
  // Waits for the end through a descriptor of the process where the system has one, else in
  // short naps.
  const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  const int64_t deadline = NowMs() + (graceMs > 0 ? graceMs : 0);
  for (;;) {
    do {
      r = waitpid(child, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != 0) break;
    const int64_t left = deadline - NowMs();
    if (left <= 0) break;
    if (pidFd >= 0) {
      struct pollfd p = {pidFd, POLLIN, 0};
      poll(&p, 1, int(left));
    } else {
      usleep(useconds_t(std::min<int64_t>(left, 2) * 1000));
    }
  }
  if (pidFd >= 0) close(pidFd);
  if (r == 0) {
    DBG_PLAIN(kTraceLevel, "network child %d still running after %d ms: ended",
              static_cast<int>(child), graceMs);
    kill(child, SIGKILL);
    do {
      r = waitpid(child, &status, 0);
    } while (r < 0 && errno == EINTR);
  }
  if (r != child) {
    // Collected elsewhere (SIGCHLD ignored by someone): its status is gone.
    DBG_PLAIN(kTraceLevel, "network child %d: no status to collect (errno %d)",
              static_cast<int>(child), errno);
    return -1;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  DBG_PLAIN(kTraceLevel, "network child %d ended with %d", static_cast<int>(child), code);
  return code;
}

void DaWaitForNetChild(const char* caller) {
  if (lastChildPid <= 0) return;
  DBG_PLAIN(kTraceLevel, "%s: waiting for network child %d", StrOrNullText(caller),
            static_cast<int>(lastChildPid));
  DaEndNetChild(DA_NET_CHILD_GRACE_MS);
}

int DaCreateNetChild(const char* progName, DaNetChildMain childMain, const char* id,
                     const char* debugPostfix, const char* debugRanges, const char* debugSelect,
                     int reportLevel) {
  static const char kFn[] = "DaCreateNetChild";
  ERH_ASSERT(kFn, progName != nullptr && childMain != nullptr);
  DacmnPtd* const ptd = DacmnGetPtd();

  const int h = IpcOpenPipes();
  if (h < 0) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaNetStart, ErhErrnoToText());
    ERH_CLEAR();
    return 0;
  }
  ptd->maIpcHandle = h;
  DBG_PLAIN(kTraceLevel, "%s: maIpcHandle=%d", progName, h);

  // The child's exit status is collected when the data path ends (DaEndNetChild): a child
  // that ends early stays collectable until then.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, nullptr);

  fflush(nullptr);
  const pid_t agent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int err = errno;
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaNetFork, ErhSysErrnoToText(err));
    IpcClosePipes(h);
    ERH_CLEAR();
    ptd->maIpcHandle = -1;
    return 0;
  }
  if (pid == 0) {
    RunChild(progName, childMain, id, debugPostfix, debugRanges, debugSelect, reportLevel, h,
             agent);
  }

  lastChildPid = pid;
  if (IpcPrepareParentPipesAfterFork(h) != 0) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgDaNetStart, ErhErrnoToText());
    ERH_CLEAR();
    // Closing every end lets the child see the end of its pipe and leave.
    IpcClosePipes(h);
    ERH_CLEAR();
    ptd->maIpcHandle = -1;
    return 0;
  }
  DBG_PLAIN(kTraceLevel, "%s: network child %ld started on pipe handle %d", progName,
            static_cast<long>(pid), h);
  return 1;
}

int KZ2_CreateBDANetIO(const char* id, const char* debugPostfix, const char* debugRanges,
                       const char* debugSelect, int reportLevel) {
  return DaCreateNetChild(DA_BDANET_PROGNAME, NetMain, id, debugPostfix, debugRanges, debugSelect,
                          reportLevel);
}

int KZ2_ShutdownBDANetIO(void) {
  DacmnPtd* const ptd = DacmnGetPtd();
  const int result = IpcClosePipes(ptd->maIpcHandle);
  ptd->maIpcHandle = -1;
  return result;
}

int KZ2_ShutdownRDANetIO(void) { return KZ2_ShutdownBDANetIO(); }

void BdaNetExit(int status) {
  if (childEnding) _exit(status);
  childEnding = 1;
  DBG_PLAIN(kTraceLevel, "%s: exiting with %d", CmnGetProgname(), status);
  DacmnPtd* const ptd = DacmnGetPtd();
  if (ptd->maIpcHandle >= 0) {
    // What is on its way to the agent (a last report) leaves first, within a bound.
    if (IpcCanSendAsync(ptd->maIpcHandle) == 0) {
      int seconds = kExitFlushSeconds;
      EnvReadInt("KZ2NETFLUSH_TIMEOUT", &seconds);
      IpcFlushAsyncHandle(ptd->maIpcHandle, seconds > 0 ? seconds : kExitFlushSeconds);
    }
    // Frees the segment the child made (or detaches the media agent's) and closes the pipe.
    IpcCloseConnection(ptd->maIpcHandle);
    childSegment = -1;
    ptd->maIpcHandle = -1;
  }
  IpcExit();
  CmnExit();
  fflush(nullptr);
  _exit(status);
}

void RdaNetExit(int status) { BdaNetExit(status); }

int DaRunScript(const char* command, int seconds) {
  static const char kFn[] = "DaRunScript";
  ERH_ASSERT(kFn, command != nullptr);
  DBG_FCN_IN(kFn, kTraceLevel, "command=\"%s\" seconds=%d", command, seconds);

  if (seconds < 1) {
    seconds = DA_SCRIPT_TIMEOUT_DEFAULT;
    EnvReadInt("KZ2SCRIPTTIMEOUT", &seconds);
    if (seconds < 1) seconds = DA_SCRIPT_TIMEOUT_DEFAULT;
  }
  int mode = kExecOn;
  EnvReadInt("KZ2OEXECOFF", &mode);
  if (mode != kExecOn && mode != kExecRestricted) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgDaExecOff);
    LogNotExecuted(mode, command);
    DBG_FCN_OUT(kFn, kTraceLevel, "0 (commands are switched off, KZ2OEXECOFF=%d)", mode);
    return 0;
  }

  ArgVector args;
  if (StrToArgEx(nullptr, command, &args.argc, &args.argv, 1) != 0) {
    DBG_PLAIN(kTraceLevel, "[%s] the command cannot be split into words", kFn);
    return -1;
  }
  const char* const word = args.argc > 0 ? args.argv[0] : nullptr;
  if (StrIsNullOrEmpty(word)) {
    DBG_PLAIN(kTraceLevel, "[%s] the command names no program", kFn);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgScriptNoProgram, ErhSysErrnoToText(ENOENT),
                   command);
    return -1;
  }
  StrCleanPathnameR(args.argv[0], '/', args.argv[0]);
  const char* const program = args.argv[0];
  const bool bare = strcmp(StrBasename(program), program) == 0;
  const bool refused = mode == kExecRestricted && (!bare || StrExecIsNotSecure(command));
  if (refused) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MINOR, kMsgDaExecRefused, command);
    LogNotExecuted(mode, command);
    DBG_FCN_OUT(kFn, kTraceLevel, "%d (refused in the restricted mode)", DA_SCRIPT_REFUSED);
    return DA_SCRIPT_REFUSED;
  }

  // The program that is checked is the program that runs: a bare name from the helper
  // directory, an absolute path as it is, a relative path from the working directory.
  CmnInitDirs();
  const char* directory = nullptr;
  if (bare) {
    directory = cmnZorBin;
  } else if (program[0] != '/') {
    directory = ".";
  }
  const size_t size = (directory ? strlen(directory) + 1 : 0) + strlen(program) + 1;
  char* const path = static_cast<char*>(SAFE_MALLOC(size));
  if (!path) return -1;
  if (directory) {
    snprintf(path, size, "%s/%s", directory, program);
  } else {
    snprintf(path, size, "%s", program);
  }
  const int st = KZ2_StatFile(path, nullptr);
  if (st == -1) {
    DBG_PLAIN(kTraceLevel, "[%s] Exiting (stat returns %d)!", kFn, st);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgScriptNoProgram, ErhSysErrnoToText(ENOENT), path);
    SAFE_FREE(path);
    return -1;
  }
  SAFE_FREE(path);

  int status = 0;
  const int rc = CmnRunScriptEx(directory, args.argc, args.argv, nullptr, seconds, 0, 0, &status);
  int result = status;
  if (rc != CMN_RUN_OK) {
    // A command that did not end with an exit code of its own (not started, killed, timed
    // out) never counts as a success.
    DBG_PLAIN(kTraceLevel, "[%s] the command did not complete: result %d, status %d", kFn, rc,
              status);
    result = status != 0 ? status : -1;
  }
  DBG_FCN_OUT(kFn, kTraceLevel, "%d", result);
  return result;
}

}  // extern "C"
