// Process and script execution (see script.h): CmnRunScriptExAsUser forks a child that
// execs the program with an argument vector (never a shell), feeds its standard input and
// reads its output through non-blocking pipes in one poll loop, forwards each line to the
// console hook, and collects the child's end. Called by the agents for pre-/post-exec
// scripts and system utilities. Rules: while a run is active SIGCHLD and SIGALRM stay
// blocked except inside ppoll, so the handlers (which only set flags and reap) never
// interrupt library code; every child started is reaped before the run returns; the
// child ends with _exit and never returns into the caller's code.
#include "cmn/script.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "cmn/cat/msgids.h"
#include "cmn/cat/nlscat.h"
#include "cmn/cmndirs.h"
#include "cmn/cmnsig.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/globopt.h"
#include "cmn/safemem.h"

CMN_SOURCE_ID("lib/cmn/script.cpp");

namespace {

constexpr const char kFn[] = "CmnRunScriptExAsUser";
constexpr int kLevelRun = 10;
constexpr size_t kReadChunk = 16384;
constexpr size_t kWriteChunk = 65536;
constexpr long kTermGraceMs = 3000;  // SIGTERM to SIGKILL for a child past its time-out
constexpr long kReapStepMs = 50;

// ---- State shared with the signal handlers (one run at a time per process) ------------

struct RunState {
  volatile sig_atomic_t childPid = 0;       // the child waited for; 0 outside a run
  volatile sig_atomic_t childExited = 0;    // set once the child's end is collected
  volatile sig_atomic_t childStatus = 0;    // its wait status
  volatile sig_atomic_t childErrno = 0;     // errno of a failed wait
  volatile sig_atomic_t alarmFired = 0;     // the runner's own alarm went off
  volatile sig_atomic_t ignoreUnknown = 0;  // KZ2SIGIGNUNKNOWN, read when a run starts

  // A run starts with nothing collected; `ignore` is KZ2SIGIGNUNKNOWN's value.
  void Reset(bool ignore) {
    ignoreUnknown = ignore ? 1 : 0;
    childPid = 0;
    childExited = 0;
    childStatus = 0;
    childErrno = 0;
    alarmFired = 0;
  }
};
RunState runState;

// What ChildExit did with the last SIGCHLD; traced by the runner once the handler returned
// (a handler does not write trace lines).
enum SigVerdict {
  kVerdictIgnoredCode = 1,
  kVerdictIgnoredUnknown,
  kVerdictNoChild,
  kVerdictAlreadySet,
  kVerdictNotOurs,
  kVerdictCollected,
  kVerdictWaitFailed,
};
struct SigTrace {
  volatile sig_atomic_t seen = 0;
  volatile sig_atomic_t code = 0;
  volatile sig_atomic_t sender = 0;
  volatile sig_atomic_t verdict = 0;
  volatile sig_atomic_t waitResult = 0;
  volatile sig_atomic_t waitErrno = 0;
};
SigTrace sigTrace;

bool runActive = false;

void SleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Collects the child's end: with WNOHANG only when it has ended, with 0 waiting for it
// (only with SIGCHLD blocked, so that the handler cannot take it first). True once it is
// collected (or the wait failed, which ends the run the same way). Called with SIGCHLD
// blocked or from ChildExit.
bool CollectChild(pid_t pid, int options = WNOHANG) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  if (r == pid) {
    runState.childStatus = status;
    runState.childErrno = 0;
  } else {
    runState.childErrno = errno;
  }
  runState.childExited = 1;
  return true;
}

void TraceSignals(int* traced) {
  if (!cmnDbgActive || sigTrace.seen == *traced) return;
  *traced = sigTrace.seen;
  const int code = sigTrace.code;
  const int sender = sigTrace.sender;
  DBG_PLAIN(kLevelRun, "[ChildExit] signal %d, code %d, from pid %d", SIGCHLD, code, sender);
  switch (sigTrace.verdict) {
    case kVerdictIgnoredCode:
      DBG_PLAIN(kLevelRun, " - ignoring.");
      break;
    case kVerdictIgnoredUnknown:
      DBG_PLAIN(kLevelRun, "Unknown child code!");
      break;
    case kVerdictNoChild:
      DBG_PLAIN(kLevelRun,
                "The child signal was received (PID %d) - parent didn't finish fork().\n"
                "Assuming previous child.",
                sender);
      break;
    case kVerdictAlreadySet:
      DBG_PLAIN(kLevelRun, "[%s] chldExitFlag is already set -> ignoring... ", "ChildExit");
      break;
    case kVerdictNotOurs:
      DBG_PLAIN(kLevelRun,
                "The child signal received (PID %d) was not from the child we are waiting "
                "for(PID %d).",
                sender, static_cast<int>(runState.childPid));
      break;
    case kVerdictWaitFailed:
      DBG_PLAIN(kLevelRun, "[%s] waitpid (pid %d) failed! returned:%d , errno:%d", "ChildExit",
                static_cast<int>(runState.childPid), static_cast<int>(sigTrace.waitResult),
                static_cast<int>(sigTrace.waitErrno));
      break;
    default:
      break;
  }
}

// ---- Signal set-up of one run -------------------------------------------------------

struct SavedSignals {
  struct sigaction chld;
  struct sigaction alrm;
  struct sigaction pipe;
  sigset_t mask;           // the caller's mask
  unsigned int alarmLeft;  // the caller's pending alarm, seconds
  struct timespec start;
};

void RunSignalSet(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGCHLD);
  sigaddset(set, SIGALRM);
}

// Blocks SIGCHLD and SIGALRM, installs the runner's handlers and ignores SIGPIPE (a child
// that closes its input must not end the caller). runMask is the mask ppoll waits with.
void InstallRunSignals(SavedSignals* saved, sigset_t* runMask) {
  saved->alarmLeft = alarm(0);
  clock_gettime(CLOCK_MONOTONIC, &saved->start);
  sigset_t block;
  RunSignalSet(&block);
  pthread_sigmask(SIG_BLOCK, &block, &saved->mask);
  *runMask = saved->mask;
  sigdelset(runMask, SIGCHLD);
  sigdelset(runMask, SIGALRM);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = ChildExit;
  sa.sa_flags = SA_SIGINFO;  // no SA_RESTART: the wait must see EINTR
  sa.sa_mask = block;
  sigaction(SIGCHLD, &sa, &saved->chld);
  DBG_PLAIN(kLevelRun, "SIGCHLD set to ChildExit.\n");

  memset(&sa, 0, sizeof sa);
  sa.sa_handler = CmnVoidAlarmHandler;
  sa.sa_mask = block;
  sigaction(SIGALRM, &sa, &saved->alrm);

  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, &saved->pipe);
}

// Drops a pending signal of the set (a SIGCHLD or alarm of this run that was not delivered
// before the run's handlers go).
void DropPending(const sigset_t* set) {
  const struct timespec zero = {0, 0};
  while (sigtimedwait(set, nullptr, &zero) > 0) {
  }
}

void RestoreRunSignals(const SavedSignals& saved) {
  alarm(0);
  runState.childPid = 0;
  sigset_t block;
  RunSignalSet(&block);
  DropPending(&block);
  sigaction(SIGCHLD, &saved.chld, nullptr);
  sigaction(SIGALRM, &saved.alrm, nullptr);
  sigaction(SIGPIPE, &saved.pipe, nullptr);
  DBG_PLAIN(kLevelRun, "SIGCHLD reset.\n");
  pthread_sigmask(SIG_SETMASK, &saved.mask, nullptr);
  if (saved.alarmLeft > 0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = static_cast<long>(now.tv_sec - saved.start.tv_sec);
    if (now.tv_nsec > saved.start.tv_nsec) ++elapsed;  // round up
    const long left = static_cast<long>(saved.alarmLeft) - elapsed;
    // An alarm that would have gone off during the run goes off now, not never.
    alarm(left > 0 ? static_cast<unsigned int>(left) : 1u);
  }
}

// Arms (or re-arms) the runner's alarm; a SIGALRM of the previous window still pending
// is dropped so that it cannot count against the new one.
void ArmAlarm(int seconds) {
  if (seconds <= 0) return;
  alarm(static_cast<unsigned int>(seconds));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  DropPending(&set);
  runState.alarmFired = 0;
}

// ---- Ending and decoding --------------------------------------------------------------

// Ends a child past its time-out: SIGTERM, a grace period, SIGKILL; always reaps it.
void EndChild(pid_t pid) {
  if (runState.childExited || CollectChild(pid)) return;
  DBG_PLAIN(kLevelRun, "[%s] ending child %d (SIGTERM)", kFn, static_cast<int>(pid));
  kill(pid, SIGTERM);
  for (long waited = 0; waited < kTermGraceMs; waited += kReapStepMs) {
    if (CollectChild(pid)) return;
    SleepMs(kReapStepMs);
  }
  if (CollectChild(pid)) return;
  DBG_PLAIN(kLevelRun, "[%s] child %d still there, SIGKILL", kFn, static_cast<int>(pid));
  kill(pid, SIGKILL);
  CollectChild(pid, 0);
}

// The result and exit status of a collected child end.
int CheckStatus(int waitErrno, int status, int* exitStatus) {
  if (waitErrno == 0 && WIFEXITED(status)) {
    *exitStatus = WEXITSTATUS(status);
    return CMN_RUN_OK;
  }
  *exitStatus = waitErrno == EINTR ? 4 : (status >> 8) & 0xff;
  if (waitErrno == 0 && WIFSIGNALED(status)) *exitStatus = 100 + WTERMSIG(status);
  return *exitStatus == 4 ? CMN_RUN_TIMEOUT : CMN_RUN_FAILED;
}

// ---- The child ----------------------------------------------------------------------

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

[[noreturn]] void ChildFail(int error) {
  char line[64];
  const int n = snprintf(line, sizeof line, "%s %d\n", CMN_RUN_EXEC_COOKIE, error);
  WriteAll(STDOUT_FILENO, line, static_cast<size_t>(n));
  fflush(nullptr);
  _exit(error & 0xff);
}

// A descriptor above the three standard ones, so that dup2 onto 0, 1 and 2 cannot
// overwrite another end first.
int AboveStandard(int fd) {
  if (fd > STDERR_FILENO) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) ChildFail(errno);
  return moved;
}

// Marks every descriptor above 2 close-on-exec: the program inherits only its standard
// descriptors, never the agent's connections.
void CloseOthersOnExec() {
  if (close_range(STDERR_FILENO + 1, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  long top = sysconf(_SC_OPEN_MAX);
  if (top < 0 || top > 65536) top = 65536;
  for (int fd = STDERR_FILENO + 1; fd < top; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

[[noreturn]] void ChildMain(const char* path, char* const* args, int outFd, int inFd,
                            const char* userName, const SavedSignals& saved) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCHLD, &sa, nullptr);
  sigaction(SIGALRM, &sa, nullptr);
  sigaction(SIGPIPE, &sa, nullptr);
  sigset_t mask = saved.mask;
  sigdelset(&mask, SIGCHLD);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);

  const int out = AboveStandard(outFd);
  int in = inFd;
  if (in < 0) {
    // No input text: the program reads an empty input, never the caller's descriptor 0.
    in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) ChildFail(errno);
  }
  in = AboveStandard(in);
  if (dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0 || dup2(in, STDIN_FILENO) < 0) {
    ChildFail(errno);
  }
  CloseOthersOnExec();

  if (!StrIsNullOrEmpty(userName)) {
    DBG_PLAIN(kLevelRun, "Username to start script: %s", userName);
    if (CmnSetUid(userName) < 1) {
      const int error = errno ? errno : EPERM;
      const char* const text = NlsGetId(kMsgScriptUserSwitchFailed, userName);
      WriteAll(STDOUT_FILENO, text, strlen(text));
      WriteAll(STDOUT_FILENO, "\n", 1);
      ChildFail(error);
    }
  }
  execv(path, args);
  const int error = errno;
  DBG_PLAIN(-2, "execvp failed! (%s) errno=%d\nArg list:", path, error);
  for (char* const* a = args; *a; ++a) DBG_PLAIN(-2, "\t%s", *a);
  ChildFail(error);
}

// ---- The parent's loop ----------------------------------------------------------------

struct Run {
  pid_t pid = 0;
  int outFd = -1;  // read end of the child's standard output and error
  int inFd = -1;   // write end of the child's standard input
  const char* input = nullptr;
  size_t inputLeft = 0;
  int timeout = 0;      // seconds, <= 0 none
  bool forward = true;  // pass lines to the console hook (not CMN_RUN_NO_OUTPUT)
  bool traceLines = true;
  bool cookieSeen = false;
  int result = CMN_RUN_OK;
  int exitStatus = 0;
  size_t lineLength = 0;
  char line[CMN_RUN_LINE_MAX + 1];
  sigset_t runMask;
  int sigTraced = 0;
  int termAtStart = 0;  // a termination signal already pending when the command started
};

// A termination signal that arrived while the command runs ends it as its time-out does
// (one pending before it started, during an agent's ending, lets it run).
bool TermSignalCame(const Run* run) {
  if (run->termAtStart != 0 || CmnTermSignalPending() == 0) return false;
  DBG_PLAIN(kLevelRun, "[%s] termination signal %d: the command is ended", kFn,
            CmnTermSignalPending());
  return true;
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

void Fail(Run* run, int result, int exitStatus) {
  if (run->result != CMN_RUN_OK) return;  // the first failure stands
  run->result = result;
  run->exitStatus = exitStatus;
}

void HandleLine(Run* run) {
  run->line[run->lineLength] = '\0';
  run->lineLength = 0;
  const char* const text = run->line;
  const size_t cookieLength = sizeof CMN_RUN_EXEC_COOKIE - 1;
  if (!run->cookieSeen && strncmp(text, CMN_RUN_EXEC_COOKIE, cookieLength) == 0) {
    run->cookieSeen = true;
    DBG_PLAIN(kLevelRun, "COOKIE STR received, str=%s", text);
    const char* const blank = strchr(text, ' ');
    int error = -1;
    if (!blank || sscanf(blank + 1, "%d", &error) != 1) {
      DBG_PLAIN(kLevelRun, "WRONG FORMAT OF COOKIE STR!!");
      error = -1;
    }
    Fail(run, CMN_RUN_NOT_STARTED, error);
    return;
  }
  if (!run->forward) return;
  if (run->traceLines) DBG_PLAIN(kLevelRun, "Got -%s-", text);
  // The hook may take its time (a slow controller connection): that is not the child's
  // silence. It runs with SIGCHLD and SIGALRM held back, so none of its calls sees EINTR.
  alarm(0);
  ErhToConsole(text);
  ArmAlarm(run->timeout);
}

void TakeBytes(Run* run, const char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    run->line[run->lineLength++] = data[i];
    if (data[i] == '\n' || run->lineLength == CMN_RUN_LINE_MAX) HandleLine(run);
  }
}

// Reads what the pipe holds now; at end of file the last piece of a line is handled and
// the descriptor closed.
void ReadAvailable(Run* run) {
  char buffer[kReadChunk];
  while (run->outFd >= 0) {
    const ssize_t n = read(run->outFd, buffer, sizeof buffer);
    if (n > 0) {
      TakeBytes(run, buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      DBG_PLAIN(-2, "File error, errno=%d", errno);
      Fail(run, CMN_RUN_FAILED, errno);
    }
    if (run->lineLength > 0) HandleLine(run);
    CloseFd(&run->outFd);
  }
}

void WriteAvailable(Run* run) {
  while (run->inFd >= 0 && run->inputLeft > 0) {
    const ssize_t n = write(run->inFd, run->input, std::min(run->inputLeft, kWriteChunk));
    if (n > 0) {
      run->input += n;
      run->inputLeft -= static_cast<size_t>(n);
      if (run->forward) ArmAlarm(run->timeout);  // the child is taking its input
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EPIPE) {
      // The child closed its standard input: it does not want the rest.
      DBG_PLAIN(kLevelRun, "[%s] child closed its input, %zu bytes not written", kFn,
                run->inputLeft);
    } else {
      DBG_PLAIN(-2, "Write to pipe failed! err=%d", errno);
      Fail(run, CMN_RUN_FAILED, errno);
    }
    break;
  }
  CloseFd(&run->inFd);
}

// Feeds the input and reads the output until both are done, the child is collected or
// the time-out expires. True on time-out.
bool PumpPipes(Run* run) {
  while (run->outFd >= 0 || run->inFd >= 0) {
    TraceSignals(&run->sigTraced);
    if (runState.alarmFired) {
      DBG_PLAIN(kLevelRun, "[%s] TIMEOUT!", kFn);
      return true;
    }
    if (TermSignalCame(run)) return true;
    if (runState.childExited) {
      // The child is gone: take what it left in the pipe and stop (a descendant that
      // still holds the pipe does not keep the run going).
      DBG_PLAIN(kLevelRun, "Child died, quitting read...");
      CloseFd(&run->inFd);
      ReadAvailable(run);
      if (run->lineLength > 0) HandleLine(run);
      CloseFd(&run->outFd);
      break;
    }
    struct pollfd fds[2];
    nfds_t count = 0;
    int outSlot = -1;
    int inSlot = -1;
    if (run->outFd >= 0) {
      fds[count] = {run->outFd, POLLIN, 0};
      outSlot = static_cast<int>(count++);
    }
    if (run->inFd >= 0) {
      fds[count] = {run->inFd, POLLOUT, 0};
      inSlot = static_cast<int>(count++);
    }
    if (ppoll(fds, count, nullptr, &run->runMask) < 0) {
      if (errno == EINTR) continue;
      DBG_PLAIN(-2, "File error, errno=%d", errno);
      Fail(run, CMN_RUN_FAILED, errno);
      CloseFd(&run->inFd);
      CloseFd(&run->outFd);
      break;
    }
    if (inSlot >= 0 && fds[inSlot].revents != 0) WriteAvailable(run);
    if (outSlot >= 0 && fds[outSlot].revents != 0) ReadAvailable(run);
  }
  return false;
}

// Waits for the child's end after its output closed; true when the time-out expired.
bool AwaitChild(Run* run, bool rearm) {
  if (run->timeout > 0) {
    DBG_PLAIN(kLevelRun, "Waiting %d seconds for SIGCHLD\n", run->timeout);
    if (rearm) ArmAlarm(run->timeout);
  }
  const struct timespec step = {1, 0};
  for (;;) {
    TraceSignals(&run->sigTraced);
    // Also look without a signal: a SIGCHLD of another child may have hidden ours.
    if (runState.childExited || CollectChild(run->pid)) {
      DBG_PLAIN(kLevelRun, "SIGCHLD OK");
      return false;
    }
    if (runState.alarmFired) {
      DBG_PLAIN(kLevelRun, "SIGCHILD timeout");
      return true;
    }
    if (TermSignalCame(run)) return true;
    ppoll(nullptr, 0, &step, &run->runMask);
  }
}

// Copy of argv[0..argc) ended by null (an earlier null ends it there).
char** CopyArguments(int argc, char* const argv[]) {
  char** const copy =
      static_cast<char**>(SAFE_MALLOC((static_cast<size_t>(argc) + 1) * sizeof *copy));
  int i = 0;
  for (; i < argc && argv[i]; ++i) copy[i] = argv[i];
  copy[i] = nullptr;
  return copy;
}

char* ProgramPath(const char* directory, const char* program) {
  const char* base = nullptr;
  if (!StrIsNullOrEmpty(directory)) {
    base = directory;
  } else if (program[0] != '/') {
    CmnInitDirs();
    base = cmnZorLBin;
  }
  const size_t size = (base ? strlen(base) + 1 : 0) + strlen(program) + 1;
  char* const path = static_cast<char*>(SAFE_MALLOC(size));
  if (base) {
    snprintf(path, size, "%s/%s", base, program);
  } else {
    snprintf(path, size, "%s", program);
  }
  return path;
}

int RunSameProcess(const char* path, char** args, int* exitStatus) {
  DBG_PLAIN(kLevelRun, "[%s] RUN_SCRIPT_SAME_PROCESS...", kFn);
  struct sigaction dfl;
  struct sigaction oldPipe;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGPIPE, &dfl, &oldPipe);  // the program starts with default SIGPIPE
  fflush(nullptr);
  execv(path, args);
  const int error = errno;
  sigaction(SIGPIPE, &oldPipe, nullptr);
  DBG_PLAIN(-2, "execvp failed! (%s) errno=%d", path, error);
  *exitStatus = error;
  return CMN_RUN_NOT_STARTED;
}

int RunChild(const char* path, char** args, const char* stdinText, int timeout, int flags,
             const char* userName, int* exitStatus) {
  DBG_PLAIN(kLevelRun, "[%s] fork & exec...", kFn);
  int outPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0 || (stdinText && pipe2(inPipe, O_CLOEXEC) != 0)) {
    const int error = errno;
    DBG_PLAIN(-2, "[%s] pipe() failed, err=%d", kFn, error);
    for (int fd : {outPipe[0], outPipe[1]}) {
      if (fd >= 0) close(fd);
    }
    *exitStatus = error;
    return CMN_RUN_FAILED;
  }

  if (timeout >= 0) EnvReadInt("KZ2EXECTIMEOUT", &timeout);
  runState.Reset(EnvGetBool("KZ2SIGIGNUNKNOWN"));

  Run run;
  SavedSignals saved;
  InstallRunSignals(&saved, &run.runMask);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    DBG_PLAIN(-2, "[%s] fork() failed, err=%d", kFn, error);
    for (int fd : {outPipe[0], outPipe[1], inPipe[0], inPipe[1]}) {
      if (fd >= 0) close(fd);
    }
    RestoreRunSignals(saved);
    *exitStatus = error;
    return CMN_RUN_FAILED;
  }
  if (pid == 0) ChildMain(path, args, outPipe[1], inPipe[0], userName, saved);

  runState.childPid = pid;
  DBG_PLAIN(kLevelRun, "Parent: chldPid=%d", static_cast<int>(pid));
  close(outPipe[1]);
  if (inPipe[0] >= 0) close(inPipe[0]);
  run.pid = pid;
  run.outFd = outPipe[0];
  run.inFd = inPipe[1];
  run.input = stdinText;
  run.inputLeft = stdinText ? strlen(stdinText) : 0;
  run.timeout = timeout;
  run.forward = (flags & CMN_RUN_NO_OUTPUT) == 0;
  run.traceLines = (flags & CMN_RUN_NO_LINE_TRACE) == 0;
  run.termAtStart = CmnTermSignalPending();
  fcntl(run.outFd, F_SETFL, fcntl(run.outFd, F_GETFL) | O_NONBLOCK);
  if (run.inFd >= 0) fcntl(run.inFd, F_SETFL, fcntl(run.inFd, F_GETFL) | O_NONBLOCK);

  ArmAlarm(timeout);
  bool timedOut = PumpPipes(&run);
  if (timedOut) {
    DBG_PLAIN(kLevelRun, "[%s] Timeout in ReadFromPipe.", kFn);
  } else {
    // With CMN_RUN_NO_OUTPUT the time-out bounds the whole run: the alarm keeps running.
    timedOut = AwaitChild(&run, run.forward);
  }
  CloseFd(&run.inFd);
  CloseFd(&run.outFd);
  if (timedOut) {
    EndChild(pid);
    run.result = CMN_RUN_TIMEOUT;
    run.exitStatus = 0;
  } else if (run.result == CMN_RUN_OK) {
    run.result = CheckStatus(runState.childErrno, runState.childStatus, &run.exitStatus);
  }
  TraceSignals(&run.sigTraced);
  RestoreRunSignals(saved);
  *exitStatus = run.exitStatus;
  return run.result;
}

}  // namespace

extern "C" {

volatile sig_atomic_t cliCommandModeInterrupted = 0;

void ChildExit(int /*signo*/, siginfo_t* info, void* /*context*/) {
  const int savedErrno = errno;
  const int code = info ? info->si_code : SI_USER;
  const pid_t sender = info ? info->si_pid : 0;
  int verdict;
  if (code <= 0 || code == CLD_TRAPPED || code == CLD_STOPPED || code == CLD_CONTINUED) {
    verdict = kVerdictIgnoredCode;  // sent by a process, or a stop/continue/trap
  } else if (code != CLD_EXITED && code != CLD_KILLED && code != CLD_DUMPED &&
             runState.ignoreUnknown) {
    verdict = kVerdictIgnoredUnknown;
  } else if (runState.childPid == 0) {
    verdict = kVerdictNoChild;
  } else if (runState.childExited) {
    verdict = kVerdictAlreadySet;
  } else if (CollectChild(static_cast<pid_t>(runState.childPid))) {
    verdict = runState.childErrno ? kVerdictWaitFailed : kVerdictCollected;
    sigTrace.waitResult = runState.childErrno ? -1 : static_cast<int>(runState.childPid);
    sigTrace.waitErrno = runState.childErrno;
  } else {
    verdict = kVerdictNotOurs;
  }
  sigTrace.code = code;
  sigTrace.sender = sender;
  sigTrace.verdict = verdict;
  sigTrace.seen = sigTrace.seen + 1;
  errno = savedErrno;
}

void CmnVoidAlarmHandler(int /*signo*/) { runState.alarmFired = 1; }

int CmnRunScriptExAsUser(const char* directory, int argc, char* const argv[], const char* stdinText,
                         int timeout, int flags, const char* userName, int /*reserved*/,
                         int* exitStatus) {
  int ignoredStatus = 0;
  int* const status = exitStatus ? exitStatus : &ignoredStatus;
  *status = 0;
  const char* const program = argc > 0 && argv ? argv[0] : nullptr;
  if (cmnDbgActive) {
    DBG_PLAIN(kLevelRun, "[%s] Entering...", kFn);
    DBG_PLAIN(kLevelRun, "\tDirectory: %s, executable: %s", StrOrNullText(directory),
              StrOrNullText(program));
    DBG_PLAIN(kLevelRun, "\tNumber of arguments = %d", argc);
    DBG_PLAIN(kLevelRun, "\tArgument list:");
    for (int i = 0; argv && i < argc && argv[i]; ++i) DBG_PLAIN(kLevelRun, "\t\t%s", argv[i]);
    if (!(flags & CMN_RUN_NO_STDIN_TRACE)) {
      DBG_PLAIN(kLevelRun, "\tStdin parms=\n\t%s", StrOrNullText(stdinText));
    }
  }
  if (StrIsNullOrEmpty(program)) {
    DBG_PLAIN(kLevelRun, "[%s] Exiting (res=%d, retVal=%d)", kFn, CMN_RUN_NO_PROGRAM, 0);
    return CMN_RUN_NO_PROGRAM;
  }
  if (runActive) {
    // A console hook that starts another script while this one runs.
    DBG_PLAIN(-2, "[%s] a script is already running; refused", kFn);
    *status = EBUSY;
    return CMN_RUN_FAILED;
  }
  runActive = true;
  char* const path = ProgramPath(directory, program);
  char** const args = CopyArguments(argc, argv);
  int result;
  if (flags & CMN_RUN_SAME_PROCESS) {
    result = RunSameProcess(path, args, status);
  } else {
    result = RunChild(path, args, stdinText, timeout, flags, userName, status);
  }
  SAFE_FREE(args);
  SAFE_FREE(path);
  runActive = false;
  DBG_PLAIN(kLevelRun, "[%s] Exiting (res=%d, retVal=%d)", kFn, result, *status);
  return result;
}

int CmnRunScriptEx(const char* directory, int argc, char* const argv[], const char* stdinText,
                   int timeout, int flags, int reserved, int* exitStatus) {
  return CmnRunScriptExAsUser(directory, argc, argv, stdinText, timeout, flags, nullptr, reserved,
                              exitStatus);
}

int CmnSetUid(const char* userName) {
  const struct passwd* entry = StrIsNullOrEmpty(userName) ? nullptr : getpwnam(userName);
  if (!entry) {
    DBG_PLAIN(kLevelRun, "[CmnSetUid] user %s unknown, trying default script user %s",
              StrOrNullText(userName), glDefScriptUser);
    entry = glDefScriptUser[0] ? getpwnam(glDefScriptUser) : nullptr;
  }
  if (!entry) {
    DBG_PLAIN(kLevelRun, "[CmnSetUid] neither user exists");
    errno = ENOENT;
    return 0;
  }
  // The entry lives in static storage that the group look-ups may reuse.
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  char name[256];
  snprintf(name, sizeof name, "%s", entry->pw_name);
  if (getuid() == uid && geteuid() == uid && getgid() == gid && getegid() == gid) return 1;

  const char* step = nullptr;
  if (initgroups(name, gid) != 0) {
    step = "initgroups";
  } else if (setgid(gid) != 0) {
    step = "setgid";
  } else if (setuid(uid) != 0) {
    step = "setuid";
  } else if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid) {
    errno = EPERM;
    step = "id check";
  } else if (uid != 0 && setuid(0) == 0) {
    errno = EPERM;  // the superuser could be regained: the switch did not hold
    step = "setuid(0) check";
  }
  if (step) {
    const int error = errno;
    DBG_PLAIN(-2, "[CmnSetUid] %s failed for user %s (uid %d, gid %d), errno=%d", step, name,
              static_cast<int>(uid), static_cast<int>(gid), error);
    errno = error;
    return -1;
  }
  DBG_PLAIN(kLevelRun, "[CmnSetUid] now running as %s (uid %d, gid %d)", name,
            static_cast<int>(uid), static_cast<int>(gid));
  return 1;
}

void CliCommandModeIntr(int /*signo*/) { cliCommandModeInterrupted = 1; }

void CliSetCommandModeIntr(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = CliCommandModeIntr;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

}  // extern "C"
