// The agent's side of the pipe pair to a network child, as the backup and the restore
// network child's tests play it with the test's own message code: the process set up for
// one child (reports captured, the transport's tables fresh, SIGCHLD back to the default),
// where the child is to go, its messages (its reports collected), the ring geometry it
// announces, its end and its exit status, and no segment of this process left behind.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "cmn/cat/nlscat.h"
#include "cmn/cmninit.h"
#include "cmn/ctxreg.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "da/dacmn/dacmn.h"
#include "dacmn/peerwire.h"
#include "ipc/ipc.h"
#include "ipc/ipcwait.h"
#include "reportlog.h"
#include "testutil.h"

namespace netchild_test {

using Fields = std::vector<std::string>;
constexpr int kDaId = 4711;

// SIGCHLD as a process starts with it, so that a child's status stays to be read.
inline void DefaultSigChld() {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, nullptr);
}

// One message from the child.
struct Msg {
  int number = -1;  // -1: the pipe ended or nothing came
  Fields fields;
};

class AgentSide : public ::testing::Test {
 protected:
  void SetUp() override {
    CmnSetProgname("NETTEST");
    ErhExit();
    ErhInit(ERH_LEVEL_WARNING);
    vexa_test::CaptureReports();
    NlsOpenCatalog();
    ASSERT_EQ(IpcInit(), 0);
    CmnFreeContextEx(pcmnMasterContext, CMN_CTX_DACMN);
    DacmnPtd* const ptd = DacmnGetPtd();
    ptd->daId = kDaId;
    ptd->maPort = -1;
    segmentsBefore_ = vexa_test::ShmSegmentIds();
  }

  // After a fixture's own end of the child and its peer.
  void TearDown() override {
    DefaultSigChld();
    kz2FileSys = kz2FileSysDefault;
    EXPECT_EQ(vexa_test::ShmSegmentsCreatedBy(getpid(), segmentsBefore_), 0)
        << "a segment was left";
    IpcExit();
    ErhClearErrorM("test", __LINE__);
  }

  // Where the child is to go: the media agent at `host`:`port`, or the file `file`.
  static void SetTarget(const char* host, int port, const std::string& file) {
    DacmnPtd* const ptd = DacmnGetPtd();
    snprintf(ptd->maHost, sizeof ptd->maHost, "%s", host);
    ptd->maPort = port;
    snprintf(ptd->filePath, sizeof ptd->filePath, "%s", file.c_str());
  }

  // The child's next message; its reports (15) are collected and its console texts (9)
  // passed over.
  Msg Next(int seconds = 60) {
    for (;;) {
      Msg m;
      if (IpcWaitForIpcEventOnHandle(pipe_, seconds) < 0) return m;
      const int n = IpcReceiveData(pipe_, nullptr, 0);
      if (n <= 0) return m;
      const std::string payload(StrMsgGetBufL(IpcGetReceiveStrMsg(pipe_)), size_t(n));
      m.fields = peerwire::Fields(payload);
      if (m.fields.empty()) {
        ADD_FAILURE() << "malformed message from the child";
        return m;
      }
      m.number = atoi(m.fields[0].c_str());
      if (m.number == MSG_MSGFMT) {
        childReports_.push_back(payload);
        continue;
      }
      if (m.number != MSG_CON) return m;
    }
  }

  // Takes what the child still sent (its last reports) up to the end of the pipe.
  void Drain() {
    for (Msg m = Next(); m.number != -1; m = Next()) {
    }
  }

  // A report of the child naming `id` ("[set:number]"), or a protocol error (80/1032) with
  // `id` as its detail.
  bool ChildReported(const char* id) const {
    return id[0] == '[' ? ChildReportedWith(id, "") : ChildReportedWith("[80:1032]", id);
  }
  bool ChildReportedWith(const char* id, const char* detail) const {
    for (const auto& r : childReports_)
      if (r.find(id) != std::string::npos && r.find(detail) != std::string::npos) return true;
    return false;
  }

  // false when the child's end of the pipe is gone.
  bool Send(const Fields& fields) {
    const std::string text = peerwire::Text(fields);
    return IpcSendData(pipe_, text.data(), int(text.size())) > 0;
  }

  // MSG_LISTEN: the ring's geometry as the child announces it, with the id of the segment
  // that is under its key.
  void TakeGeometry(const Msg& m) {
    ASSERT_EQ(m.number, MSG_LISTEN);
    ASSERT_EQ(m.fields.size(), 8u);
    // A child that already failed may have taken its segment away (and another session may
    // have its key now); while the segment named is there, it is the one under the key.
    const int named = atoi(m.fields[7].c_str());
    EXPECT_GE(named, 0);
    struct shmid_ds st = {};
    if (shmctl(named, IPC_STAT, &st) == 0) {
      EXPECT_EQ(int(st.shm_perm.__key), atoi(m.fields[1].c_str()));
    }
    key_ = atoi(m.fields[1].c_str());
    size_ = atoi(m.fields[2].c_str());
    section_ = atoi(m.fields[3].c_str());
    bufNum_ = atoi(m.fields[4].c_str());
    bufSize_ = atoi(m.fields[5].c_str());
    bufOffset_ = atoi(m.fields[6].c_str());
  }

  // The child's exit status (128 + signal when killed); kills it past a safety limit. The
  // segments it left are counted before it is collected (childSegmentsLeft_): once it is, its
  // process id may be another process's at once.
  int WaitChild() {
    for (int i = 0; i < 900; ++i) {
      siginfo_t info = {};
      if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -1;
      if (info.si_pid == pid_) {
        childSegmentsLeft_ = vexa_test::ShmSegmentsCreatedBy(pid_, segmentsBefore_);
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(100000);
    }
    ADD_FAILURE() << "the child did not end";
    return -1;
  }

  // Segments of the child still there when it ended (WaitChild).
  int ChildSegmentsLeft() const {
    return reaped_ ? childSegmentsLeft_ : vexa_test::ShmSegmentsCreatedBy(pid_, segmentsBefore_);
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int childSegmentsLeft_ = 0;
  int pipe_ = -1;
  int key_ = -1, size_ = 0, section_ = 0, bufNum_ = 0, bufSize_ = 0, bufOffset_ = 0;
  char* base_ = nullptr;
  std::vector<std::string> childReports_;
  std::set<long> segmentsBefore_;  // segments there when the test began
};

}  // namespace netchild_test
