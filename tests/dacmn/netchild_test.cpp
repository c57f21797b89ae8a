// Network child creation (the child's side runs a small main loop of the test) and the
// pre- and post-execution commands under the three KZ2OEXECOFF modes, with the helper
// directory in a temporary installation tree.
#include "da/dacmn/netchild.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmn/cat/nlscat.h"
#include "cmn/cmndirs.h"
#include "cmn/cmninit.h"
#include "cmn/ctxreg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/datapath.h"
#include "da/dacmn/netcmn.h"
#include "dacmn/peerwire.h"
#include "ipc/ipc.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcwait.h"
#include "reportlog.h"
#include "testutil.h"

namespace {

using vexa_test::CaptureReport;
using vexa_test::Reported;
using vexa_test::reports;

// The index of the first report that holds `part`, or -1.
int FirstReport(const char* part) {
  for (size_t i = 0; i < reports.size(); ++i)
    if (reports[i].find(part) != std::string::npos) return int(i);
  return -1;
}

// Waits for a child of this test; kills it when it outlives a generous safety limit.
int WaitChild(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 600; ++i) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    usleep(100000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ADD_FAILURE() << "the child did not end";
  return -1;
}

void DefaultSigChld() {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, nullptr);
}

// ---- Creating the child -------------------------------------------------------------

int inheritedHandle = -1;  // set by the parent before the fork

// The test's network child: answers the first message with what it sees of itself, then
// waits for the end of the pipe and leaves with 9.
void EchoMain() {
  const int h = DacmnGetPtd()->maIpcHandle;
  if (IpcReceiveData(h, nullptr, 0) <= 0) BdaNetExit(8);
  const std::string text =
      peerwire::Text({"24", CmnGetProgname(), std::to_string(DacmnGetPtd()->conIpcHandle),
                      IpcTestIpcHandle(inheritedHandle) == 0 ? "kept" : "dropped"});
  IpcSendData(h, text.data(), int(text.size()));
  while (IpcReceiveData(h, nullptr, 0) > 0) {
  }
  BdaNetExit(9);
}

// A main loop that comes back once its pipe ends: the child must still end, never go on in
// the agent's code.
void ReturningMain() {
  while (IpcReceiveData(DacmnGetPtd()->maIpcHandle, nullptr, 0) > 0) {
  }
}

class NetChild : public ::testing::Test {
 protected:
  void SetUp() override {
    CmnSetProgname("NETTEST");
    ErhExit();
    ErhInit(ERH_LEVEL_WARNING);
    ErhSetHooks(nullptr, CaptureReport, CaptureReport);  // console texts in order with the reports
    reports.clear();
    ASSERT_EQ(IpcInit(), 0);
    CmnFreeContextEx(pcmnMasterContext, CMN_CTX_DACMN);
  }
  void TearDown() override {
    if (DacmnGetPtd()->maIpcHandle >= 0) KZ2_ShutdownBDANetIO();
    DefaultSigChld();
    IpcExit();
    ErhClearErrorM("test", __LINE__);
  }

  // Receives one message from the child; its fields (empty on end or failure).
  std::vector<std::string> Receive(int h) {
    if (IpcWaitForIpcEventOnHandle(h, 60) < 0) return {};
    const int n = IpcReceiveData(h, nullptr, 0);
    if (n <= 0) return {};
    return peerwire::Fields(std::string(StrMsgGetBufL(IpcGetReceiveStrMsg(h)), size_t(n)));
  }
};

TEST_F(NetChild, ChildRunsUnderItsOwnNameWithoutTheAgentsConnections) {
  // The agent's controller connection: a socket pair, one end an IPC handle.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  inheritedHandle = IpcAttachConnection(sv[0], sv[0]);
  ASSERT_GE(inheritedHandle, 0);
  *DaConIpcHandle() = inheritedHandle;

  ASSERT_EQ(DaCreateNetChild("BDA-NET", EchoMain, "id", nullptr, nullptr, nullptr, 0), 1);
  DefaultSigChld();
  const pid_t pid = DaGetNetChildPid();
  ASSERT_GT(pid, 0);
  const int h = DacmnGetPtd()->maIpcHandle;
  ASSERT_GE(h, 0);
  ASSERT_NE(h, inheritedHandle);

  const std::string hello = peerwire::Text({"27", "1"});
  ASSERT_GT(IpcSendData(h, hello.data(), int(hello.size())), 0);
  const std::vector<std::string> f = Receive(h);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[1], "BDA-NET");
  EXPECT_EQ(f[2], "-1");
  EXPECT_EQ(f[3], "dropped");

  // The parent's end of the pipe closed: the child sees the end and leaves through
  // BdaNetExit with its own status.
  EXPECT_EQ(KZ2_ShutdownBDANetIO(), 0);
  EXPECT_EQ(DacmnGetPtd()->maIpcHandle, -1);
  EXPECT_EQ(WaitChild(pid), 9);

  // The child closed its copy only: the agent's connection still carries data both ways.
  const std::string ping = peerwire::Text({"33", "ping"});
  EXPECT_GT(IpcSendData(inheritedHandle, ping.data(), int(ping.size())), 0);
  std::string got;
  EXPECT_TRUE(peerwire::ReadPayload(sv[1], &got, 10000));
  EXPECT_EQ(got, ping);
  EXPECT_TRUE(peerwire::SendMessage(sv[1], {"6"}));
  EXPECT_GT(IpcReceiveData(inheritedHandle, nullptr, 0), 0);
  IpcCloseConnection(inheritedHandle);
  close(sv[1]);
  *DaConIpcHandle() = -1;
}

TEST_F(NetChild, ParentCollectsTheChildsStatusAndFlushesStdioBeforeTheFork) {
  char path[] = "/tmp/netchild-stdio-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* const out = fdopen(fd, "w");
  ASSERT_NE(out, nullptr);
  fputs("buffered once", out);  // still in the stream's buffer

  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ign, nullptr);  // an agent's SIGCHLD before (scripts set their own)
  ASSERT_EQ(DaCreateNetChild("BDA-NET", ReturningMain, "", nullptr, nullptr, nullptr, 0), 1);
  struct sigaction now = {};
  sigaction(SIGCHLD, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "the child's status would be thrown away";
  const pid_t pid = DaGetNetChildPid();
  ASSERT_GT(pid, 0);
  // A main loop that returns ends the child with the IPC failure code, which the agent
  // learns once its pipe ends are closed.
  EXPECT_EQ(KZ2_ShutdownBDANetIO(), 0);
  EXPECT_EQ(DaEndNetChild(10000), DA_NET_EXIT_IPC);
  EXPECT_EQ(DaGetNetChildPid(), 0);
  EXPECT_EQ(DaEndNetChild(10000), -1) << "collected once";

  fclose(out);
  EXPECT_EQ(vexa_test::ReadFile(path), "buffered once");
  unlink(path);
}

// The test's network child that never looks at its pipe (blocked on a peer that is mute).
void StuckMain() {
  for (;;) pause();
}

TEST_F(NetChild, ChildThatDoesNotEndInItsGraceIsEnded) {
  ASSERT_EQ(DaCreateNetChild("BDA-NET", StuckMain, "", nullptr, nullptr, nullptr, 0), 1);
  const pid_t pid = DaGetNetChildPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(KZ2_ShutdownBDANetIO(), 0);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  EXPECT_EQ(DaEndNetChild(DA_NET_CHILD_GRACE_MS), 128 + SIGKILL);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const double waited = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
  EXPECT_LT(waited, 1.0) << "longer than a second";
  EXPECT_NE(kill(pid, 0), 0) << "the child is still there";
}

// ---- The ring the child names ---------------------------------------------------------

// The test's network child of a session whose media agent fails at once: it makes its ring
// and names it to the agent as the backup child does; told to go on, it says why it ends
// (its last words) and ends, and its ring goes with it.
void NamingMain() {
  const int h = DacmnGetPtd()->maIpcHandle;
  DaShmRing ring = {};
  ring.bufNum = 8;
  ring.bufSize = 8192;
  ring.shmemSize = 8 * 8192 + DA_SHM_EXTRA_BYTES;
  if (IpcAllocShmem(h, &ring.base, ring.shmemSize) != 0) BdaNetExit(DA_NET_EXIT_CONNECT);
  ring.shmemKey = IpcGetShmemKey(h);
  if (DaNetSendListen(h, &ring) != 1) BdaNetExit(DA_NET_EXIT_IPC);
  IpcReceiveData(h, nullptr, 0);
  const std::string last = peerwire::Text({"9", "the media agent reset the connection"});
  IpcSendData(h, last.data(), int(last.size()));
  BdaNetExit(DA_NET_EXIT_IPC);
}

// Two sessions on one host: the first one's child named its ring and ended (its media agent
// failed) before the agent attached it, and the second session's child has just made its
// ring under the key that became free. The first agent never touches the second session's
// segment, and it does not wait for its own: it passes on its child's last words, then
// reports that the ring cannot be attached. Named by its id (as every child names it), or
// by its key alone, when the child that made it must be the creator.
TEST_F(NetChild, AgentAttachesOnlyTheRingItsChildNamed) {
  for (const bool byId : {true, false}) {
    SCOPED_TRACE(byId ? "by its id" : "by its key");
    reports.clear();
    ASSERT_EQ(DaCreateNetChild("BDA-NET", NamingMain, "", nullptr, nullptr, nullptr, 0), 1);
    const pid_t pid = DaGetNetChildPid();
    DacmnPtd* const dc = DacmnGetPtd();
    const int h = dc->maIpcHandle;
    ASSERT_EQ(IpcSetAsyncDynBuf(h), 0);
    const std::vector<std::string> f = Receive(h);
    ASSERT_EQ(f.size(), 8u);
    ASSERT_EQ(f[0], "10");
    int32_t listen[DP_LISTEN_FIELDS];
    for (int i = 0; i < DP_LISTEN_FIELDS; ++i) listen[i] = atoi(f[size_t(i) + 1].c_str());
    if (!byId) listen[6] = -1;
    DaShmRing g = {};
    DpListenGeometry(listen, &g);

    // The child ends, its ring with it; it is not collected, so its pid stays its own.
    const std::string go = peerwire::Text({"27", "1"});
    ASSERT_GT(IpcSendData(h, go.data(), int(go.size())), 0);
    siginfo_t info = {};
    ASSERT_EQ(waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);
    // Another session's segment under the key: made here, or one that took it already.
    int other = shmget(key_t(g.shmemKey), size_t(g.shmemSize), IPC_CREAT | IPC_EXCL | 0600);
    const bool ours = other >= 0;
    if (!ours) other = shmget(key_t(g.shmemKey), 0, 0);
    ASSERT_GE(other, 0) << "no segment under the key";

    dc->netIO = 1;
    dc->smHandle = -1;
    EXPECT_FALSE(DpAttachRing("BmInit", dc, &g, nullptr));
    EXPECT_EQ(g.base, nullptr);
    struct shmid_ds st = {};
    if (shmctl(other, IPC_STAT, &st) == 0) {
      EXPECT_NE(st.shm_lpid, getpid()) << "the other session's segment was attached";
      if (ours) {
        EXPECT_EQ(st.shm_lpid, 0);
        EXPECT_EQ(st.shm_nattch, 0u);
      }
    }
    if (ours) shmctl(other, IPC_RMID, nullptr);

    const int words = FirstReport("the media agent reset the connection");
    const int own = FirstReport("[80:1003]");
    EXPECT_GE(words, 0);
    EXPECT_GT(own, words) << "the child's last words come first";
    EXPECT_EQ(KZ2_ShutdownBDANetIO(), 0);
    EXPECT_EQ(DaEndNetChild(DA_NET_CHILD_GRACE_MS), DA_NET_EXIT_IPC);
  }
}

// ---- A child never outlives its agent -------------------------------------------------------

// The test's network child: makes a segment of its own, tells the agent its id and blocks
// for ever without looking at its pipe (as one blocked in a write to a FIFO nobody reads).
void SegmentMain() {
  const int h = DacmnGetPtd()->maIpcHandle;
  void* at = nullptr;
  if (IpcAllocShmem(h, &at, 4096) != 0) BdaNetExit(7);
  const int id = IpcGetEntry(h)->shmId;
  DaNetChildOwnsSegment(id);
  const std::string text = peerwire::Text({"24", std::to_string(id)});
  IpcSendData(h, text.data(), int(text.size()));
  for (;;) pause();
}

// What the test's stand-in of an agent saw of its child, written back to the test.
struct Orphan {
  pid_t child = -1;
  int segment = -1;
  int status = -1;        // the child's exit code, as its new parent collected it
  bool survived = false;  // the child lived on after the termination signals
  bool removed = false;   // its segment was gone after its end
};

// In a process of its own (which takes in orphans, so that it can collect the child): an
// agent stand-in forks a network child running SegmentMain, sends it SIGTERM, SIGINT and
// SIGHUP (which a child whose agent lives ignores), and then, when `dieAtOnce`, dies at
// once without waiting for the child's first word, else after it. The child must end, by
// its own exit, with its segment removed.
Orphan RunOrphan(bool dieAtOnce) {
  int report[2];
  EXPECT_EQ(pipe(report), 0);
  const pid_t root = fork();
  if (root == 0) {
    close(report[0]);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    int inner[2];
    if (pipe(inner) != 0) _exit(3);
    const pid_t agent = fork();
    if (agent == 0) {
      close(inner[0]);
      if (DaCreateNetChild("BDA-NET", SegmentMain, "", nullptr, nullptr, nullptr, 0) != 1) _exit(4);
      Orphan o;
      o.child = DaGetNetChildPid();
      if (!dieAtOnce) {
        const int h = DacmnGetPtd()->maIpcHandle;
        const int n = IpcWaitForIpcEventOnHandle(h, 60) >= 0 ? IpcReceiveData(h, nullptr, 0) : -1;
        if (n > 0) {
          const auto f =
              peerwire::Fields(std::string(StrMsgGetBufL(IpcGetReceiveStrMsg(h)), size_t(n)));
          if (f.size() >= 2) o.segment = std::stoi(f[1]);
        }
        for (const int sig : {SIGTERM, SIGINT, SIGHUP}) kill(o.child, sig);
        // The child still answers on its pipe only through its end: its being there is
        // what counts.
        o.survived = kill(o.child, 0) == 0;
      }
      if (write(inner[1], &o, sizeof o) != ssize_t(sizeof o)) _exit(5);
      _exit(0);  // the agent dies: no clean-up, no word to its child
    }
    close(inner[1]);
    Orphan o;
    if (read(inner[0], &o, sizeof o) != ssize_t(sizeof o)) _exit(6);
    int status = 0;
    waitpid(agent, &status, 0);
    // The child, now this process's: collected when it ends (a safety limit, no timing).
    for (int i = 0; i < 6000; ++i) {
      const pid_t r = waitpid(o.child, &status, WNOHANG);
      if (r == o.child) {
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      usleep(10000);
    }
    if (o.status < 0) kill(o.child, SIGKILL);
    struct shmid_ds ds;
    o.removed = o.segment < 0 || shmctl(o.segment, IPC_STAT, &ds) != 0;
    if (!o.removed) shmctl(o.segment, IPC_RMID, nullptr);
    if (write(report[1], &o, sizeof o) != ssize_t(sizeof o)) _exit(7);
    _exit(0);
  }
  close(report[1]);
  Orphan o;
  EXPECT_EQ(read(report[0], &o, sizeof o), ssize_t(sizeof o));
  close(report[0]);
  int status = 0;
  EXPECT_EQ(waitpid(root, &status, 0), root);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return o;
}

TEST_F(NetChild, ChildEndsWithItsAgentAndRemovesItsSegment) {
  const Orphan o = RunOrphan(false);
  ASSERT_GT(o.child, 0);
  ASSERT_GE(o.segment, 0);
  EXPECT_TRUE(o.survived) << "a termination signal ended the child while its agent lived";
  EXPECT_EQ(o.status, DA_NET_EXIT_ABORT) << "the child did not end with its agent";
  EXPECT_TRUE(o.removed) << "the child's segment outlived both";
}

// An agent that dies right after the fork, perhaps before its child asked to follow it:
// the child ends all the same.
TEST_F(NetChild, ChildOfAnAgentGoneAtOnceEnds) {
  const Orphan o = RunOrphan(true);
  ASSERT_GT(o.child, 0);
  EXPECT_EQ(o.status, DA_NET_EXIT_ABORT) << "the child did not end with its agent";
}

TEST(NetLoad, TravelsInTwoWordsUnchanged) {
  for (const double load : {0.0, 0.25, 1.0, 0.1}) {
    int32_t w1 = 0, w2 = 0;
    DaSplitNetLoad(load, &w1, &w2);
    EXPECT_EQ(DaJoinNetLoad(w1, w2), load);
  }
}

// ---- Commands ------------------------------------------------------------------------

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    CmnSetProgname("NETTEST");
    ErhExit();
    ErhInit(ERH_LEVEL_WARNING);
    ErhSetReportLevel(ERH_LEVEL_WARNING);
    ErhSetHooks(nullptr, CaptureReport, CaptureReport);  // console texts in order with the reports
    reports.clear();
    // The catalogue comes from the build's tree, the helper directory from the test's own.
    CmnResetDirs();
    NlsOpenCatalog();
    root_ =
        std::make_unique<vexa_test::EnvGuard>("KZ2_INSTALLROOT", (dir_.path() + "/root").c_str());
    CmnResetDirs();
    lbin_ = std::string(cmnZorBin);
    std::filesystem::create_directories(lbin_);
    std::filesystem::create_directories(cmnZorLog);
    // The script records its arguments and ends with 5.
    script_ = lbin_ + "/myscript";
    vexa_test::WriteFile(script_, "#!/bin/sh\necho \"$@\" > \"" + marker() + "\"\nexit 5\n", 0755);
  }
  void TearDown() override {
    root_.reset();
    CmnResetDirs();
    ErhClearErrorM("test", __LINE__);
  }

  std::string marker() const { return dir_.path() + "/ran"; }
  std::string inetLog() const { return std::string(cmnZorLog) + "/inet.log"; }
  int LogLines() const {
    const std::string text = vexa_test::ReadFile(inetLog());
    int lines = 0;
    for (size_t at = text.find("KZ2OEXECOFF="); at != std::string::npos;
         at = text.find("KZ2OEXECOFF=", at + 1))
      ++lines;
    return lines;
  }
  bool Ran() const { return access(marker().c_str(), F_OK) == 0; }

  vexa_test::TempDir dir_;
  std::unique_ptr<vexa_test::EnvGuard> root_;
  vexa_test::EnvGuard timeout_{"KZ2SCRIPTTIMEOUT", nullptr};
  std::string lbin_;
  std::string script_;
};

TEST_F(RunScript, ModesDecideWhichCommandsRun) {
  struct Case {
    const char* mode;  // KZ2OEXECOFF, null: unset
    std::string command;
    int result;
    bool runs;
    int logLines;          // lines added to inet.log
    const char* reported;  // catalogue id expected in a report, or null
  };
  const std::string absolute = script_;
  const Case cases[] = {
      {nullptr, "myscript one", 5, true, 0, nullptr},
      {"0", absolute + " two", 5, true, 0, nullptr},
      {"1", "myscript one", 0, false, 1, "[80:48]"},
      {"3", absolute, 0, false, 1, "[80:48]"},
      {"2", "myscript one", 5, true, 0, nullptr},
      {"2", absolute, 7, false, 1, "[80:49]"},
      {"2", "myscript one; rm -rf x", 7, false, 1, "[80:49]"},
      {"2", "myscript $(id)", 7, false, 1, "[80:49]"},
      {"2", "myscript ../x", 7, false, 1, "[80:49]"},
      {"0", "missing one", -1, false, 0, "[61:3005]"},
      {"2", "missing", -1, false, 0, "[61:3005]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode ? c.mode : "unset") + ": " + c.command);
    vexa_test::EnvGuard mode("KZ2OEXECOFF", c.mode);
    unlink(marker().c_str());
    reports.clear();
    const int before = LogLines();
    EXPECT_EQ(DaRunScript(c.command.c_str(), 0), c.result);
    EXPECT_EQ(Ran(), c.runs);
    EXPECT_EQ(LogLines() - before, c.logLines);
    if (c.reported) {
      EXPECT_TRUE(Reported(c.reported));
    }
  }
  const std::string log = vexa_test::ReadFile(inetLog());
  EXPECT_NE(log.find("KZ2OEXECOFF=1, command \"myscript one\" specified but not executed."),
            std::string::npos);
}

TEST_F(RunScript, WordsReachTheProgramWithoutAShell) {
  vexa_test::EnvGuard mode("KZ2OEXECOFF", nullptr);
  const std::string sideEffect = dir_.path() + "/made-by-shell";
  const std::string command = "myscript 'quoted words' ; touch " + sideEffect + " > out";
  EXPECT_EQ(DaRunScript(command.c_str(), 0), 5);
  EXPECT_EQ(vexa_test::ReadFile(marker()), "quoted words ; touch " + sideEffect + " > out\n");
  EXPECT_NE(access(sideEffect.c_str(), F_OK), 0);
}

TEST_F(RunScript, RelativePathRunsWhatWasChecked) {
  vexa_test::EnvGuard mode("KZ2OEXECOFF", nullptr);
  // "sub/tool" names a program below the working directory, not below the helper directory.
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::create_directories(dir_.path() + "/sub");
  vexa_test::WriteFile(dir_.path() + "/sub/tool", "#!/bin/sh\nexit 4\n", 0755);
  vexa_test::WriteFile(lbin_ + "/sub/tool", "#!/bin/sh\nexit 6\n", 0755);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  EXPECT_EQ(DaRunScript("sub/tool", 0), 4);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST_F(RunScript, CommandPastItsTimeOutIsNoSuccess) {
  vexa_test::EnvGuard mode("KZ2OEXECOFF", nullptr);
  vexa_test::WriteFile(lbin_ + "/sleeper", "#!/bin/sh\nexec sleep 30\n", 0755);
  const int result = DaRunScript("sleeper", 1);
  EXPECT_NE(result, 0);
}

}  // namespace
