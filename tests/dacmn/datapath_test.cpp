// The data path's shared pieces: a batch of short messages leaves as exactly the packets
// that sending each message alone would write, in one write that the peer reads back as
// separate messages.
#include "da/dacmn/datapath.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cmn/cmnsrc.h"
#include "cmn/erh.h"
#include "cmn/strmsg.h"
#include "ipc/ipc.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcwait.h"
#include "testutil.h"

CMN_SOURCE_ID("tests/dacmn/datapath_test.cpp");

namespace {

using Bytes = std::string;
using vexa_test::EnvGuard;
using vexa_test::TempDir;
using vexa_test::WriteFile;

// The packet a message makes when it is built with the message buffer and sent alone.
Bytes AlonePacket(int number, const std::vector<int>& fields) {
  StrMsg msg;
  StrMsgInitL(&msg);
  EXPECT_EQ(StrMsgStartExL(&msg, nullptr, 0, number, 0), 0);
  for (const int f : fields) EXPECT_EQ(StrMsgFAppendL(&msg, "%d", f), 0);
  const size_t length = size_t(msg.length) + 1;
  Bytes packet = {char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
  packet.append(msg.buf, length);
  StrMsgFreeL(&msg);
  return packet;
}

TEST(DpPacketBatch, EachMessageIsThePacketItWouldBeAlone) {
  const struct {
    int number;
    std::vector<int> fields;
  } kCases[] = {
      {24, {0}},        {24, {7}},
      {24, {4711, 31}}, {24, {-1, 2147483647}},
      {6, {}},          {24, {-2147483647 - 1}},
  };
  DpPacketBatch batch;
  batch.Reserve(std::size(kCases), 2);
  Bytes expected;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.number);
    const std::vector<int>& f = c.fields;
    const bool added = f.empty()       ? batch.Add(c.number, {})
                       : f.size() == 1 ? batch.Add(c.number, {f[0]})
                                       : batch.Add(c.number, {f[0], f[1]});
    ASSERT_TRUE(added);
    expected += AlonePacket(c.number, f);
  }
  EXPECT_EQ(batch.count(), int(std::size(kCases)));
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(batch.data()), size_t(batch.size())), expected);
}

TEST(DpPacketBatch, RefusesWhatDoesNotFitAndKeepsWhatItHolds) {
  DpPacketBatch batch;
  batch.Reserve(1, 1);
  ASSERT_TRUE(batch.Add(24, {-2147483647 - 1}));
  const Bytes held(reinterpret_cast<const char*>(batch.data()), size_t(batch.size()));
  EXPECT_FALSE(batch.Add(24, {1}));
  EXPECT_EQ(batch.count(), 1);
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(batch.data()), size_t(batch.size())), held);
}

// Sent on a pipe handle with one write; the other side receives the messages one by one.
TEST(DpPacketBatch, PeerReceivesTheMessagesSeparately) {
  ASSERT_EQ(IpcInit(), 0);
  const int h = IpcOpenPipes();
  ASSERT_GE(h, 0);
  // This process plays both sides: it keeps the read end of what the parent side writes.
  const int readFd = dup(IpcGetEntry(h)->pipeB[0]);
  ASSERT_GE(readFd, 0);
  ASSERT_EQ(IpcPrepareParentPipesAfterFork(h), 0);
  DpPacketBatch batch;
  batch.Reserve(3, 2);
  ASSERT_TRUE(batch.Add(24, {4711, 3}));
  ASSERT_TRUE(batch.Add(24, {4711, 4}));
  ASSERT_TRUE(batch.Add(6, {}));
  const size_t size = size_t(batch.size());
  ASSERT_TRUE(batch.Send(h));
  EXPECT_TRUE(batch.empty());
  std::vector<Bytes> payloads;
  for (size_t at = 0; at + 4 <= size;) {
    unsigned char word[4];
    ASSERT_EQ(read(readFd, word, 4), 4);
    const size_t n = (size_t(word[0]) << 24) | (size_t(word[1]) << 16) | (size_t(word[2]) << 8) |
                     size_t(word[3]);
    Bytes payload(n, '\0');
    ASSERT_EQ(read(readFd, payload.data(), n), ssize_t(n));
    payloads.push_back(payload);
    at += 4 + n;
  }
  const std::vector<Bytes> expected = {Bytes("24\0 4711\0 3\0", 13), Bytes("24\0 4711\0 4\0", 13),
                                       Bytes("6\0", 3)};
  EXPECT_EQ(payloads, expected);
  close(readFd);
  IpcClosePipes(h);
  ERH_CLEAR();
}

TEST(DpLookAhead, OnlyWhileEventsComeCloseTogetherAndAnotherCpuIsThere) {
  struct Case {
    int64_t lastGapUs;
    int cpus;
    int64_t ahead;
  } const cases[] = {
      {0, 4, DP_LOOK_AHEAD_US},
      {3, 2, DP_LOOK_AHEAD_US},
      {DP_LOOK_AHEAD_US, 8, DP_LOOK_AHEAD_US},
      {DP_LOOK_AHEAD_US + 1, 8, 0},  // the peer paused: sleep at once
      {INT64_MAX, 8, 0},             // no wait yet
      {-1, 8, 0},                    // a clock that went back
      {3, 1, 0},                     // looking would take the peer's only CPU
      {3, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DpLookAheadUs(c.lastGapUs, c.cpus), c.ahead) << c.lastGapUs << " us, " << c.cpus;
}

// A wait function whose events are scripted, on a clock of its own: each call takes the
// next entry (a handle, or -1 for a time-out); a look (seconds 0) takes 10 us, a sleeping
// wait `sleepUs`.
struct ScriptedWait {
  static inline std::vector<int> script;
  static inline std::vector<int> seconds;  // what each call was asked
  static inline int64_t sleepUs = 0;
  static inline int64_t clock = 0;
  static int64_t Now() { return clock; }
  static int Wait(int s) {
    seconds.push_back(s);
    clock += s == 0 ? 10 : sleepUs;
    const int h = script.empty() ? -1 : script.front();
    if (!script.empty()) script.erase(script.begin());
    IpcSetEvent(h, h >= 0 ? IPC_RECEIVED_EVENT : IPC_TIMEOUT_EVENT);
    return h;
  }
  static void Reset(std::vector<int> events, int64_t sleep) {
    script = std::move(events);
    seconds.clear();
    sleepUs = sleep;
  }
};

TEST(DpPacedWait, LooksAheadAfterAShortGapAndSleepsAtOnceAfterALongOne) {
  ASSERT_EQ(IpcInit(), 0);  // keeps the last event
  DpPacedWait wait(ScriptedWait::Wait, ScriptedWait::Now, 4);

  ScriptedWait::Reset({5}, 30);
  EXPECT_EQ(wait(7), 5);
  EXPECT_EQ(ScriptedWait::seconds, std::vector<int>{7}) << "nothing known yet: it sleeps";

  // The event came 30 us after the wait began: the next wait looks without sleeping and
  // takes the event that shows up while it looks; its time-outs are not reported.
  ScriptedWait::Reset({-1, -1, 6}, 0);
  EXPECT_EQ(wait(7), 6);
  EXPECT_EQ(ScriptedWait::seconds, (std::vector<int>{0, 0, 0}));

  // Nothing shows up while it looks (20 looks of 10 us): it sleeps for the time asked, and
  // that wait's time-out counts.
  ScriptedWait::Reset({}, 500);
  EXPECT_EQ(wait(7), -1);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT_EVENT);
  std::vector<int> expected(DP_LOOK_AHEAD_US / 10, 0);
  expected.push_back(7);
  EXPECT_EQ(ScriptedWait::seconds, expected);

  // That wait was long: the next one sleeps at once.
  ScriptedWait::Reset({8}, 50);
  EXPECT_EQ(wait(-1), 8);
  EXPECT_EQ(ScriptedWait::seconds, std::vector<int>{-1});
}

// A peer whose events never show up while a wait looks, yet come 30 us into every
// sleeping wait (a machine whose CPUs are all busy): looks are counted.
struct LooksFindNothing {
  static inline int64_t clock = 0;
  static inline int looks = 0;
  static int64_t Now() { return clock; }
  static int Wait(int s) {
    if (s == 0) {
      clock += 10;
      ++looks;
      IpcSetEvent(-1, IPC_TIMEOUT_EVENT);
      return -1;
    }
    clock += 30;
    IpcSetEvent(5, IPC_RECEIVED_EVENT);
    return 5;
  }
};

TEST(DpPacedWait, StopsLookingWhileLooksFindNothing) {
  ASSERT_EQ(IpcInit(), 0);
  DpPacedWait wait(LooksFindNothing::Wait, LooksFindNothing::Now, 8);
  // Which of the waits looked: the first sleeps (nothing known), then every second one
  // looks (a look that found nothing makes the wait after it sleep at once).
  std::string looked;
  const int lookCalls = int(DP_LOOK_AHEAD_US / 10);
  auto run = [&](int waits) {
    for (int i = 0; i < waits; ++i) {
      const int before = LooksFindNothing::looks;
      ASSERT_EQ(wait(7), 5);
      const int calls = LooksFindNothing::looks - before;
      ASSERT_TRUE(calls == 0 || calls == lookCalls) << calls;
      looked += calls ? 'L' : '.';
    }
  };
  run(9 + DP_LOOK_PAUSE_MIN + 2);
  const std::string pause(DP_LOOK_PAUSE_MIN, '.');
  EXPECT_EQ(looked, ".L.L.L.L." + pause + "L.")
      << "after " << DP_LOOK_FRUITLESS << " fruitless looks it pauses";

  // Kept up, the pauses grow: a few dozen looks in thousands of waits, not one in two.
  looked.clear();
  run(4000);
  const long looks = std::count(looked.begin(), looked.end(), 'L');
  EXPECT_LE(looks, 40);
  EXPECT_GE(looks, 8) << "it still tries now and then";
}

// A peer whose event shows up `lateUs` into every look (a look takes 10 us), and 30 us into a
// sleeping wait.
struct LooksFindLate {
  static inline int64_t clock = 0;
  static inline int64_t lookedUs = 0;
  static inline int64_t lateUs = 0;
  static inline int looks = 0;
  static int64_t Now() { return clock; }
  static int Wait(int s) {
    if (s == 0) {
      clock += 10;
      lookedUs += 10;
      ++looks;
      if (lookedUs < lateUs) {
        IpcSetEvent(-1, IPC_TIMEOUT_EVENT);
        return -1;
      }
    } else {
      clock += 30;
    }
    lookedUs = 0;
    IpcSetEvent(5, IPC_RECEIVED_EVENT);
    return 5;
  }
};

TEST(DpPacedWait, ALookThatFindsItsEventLateDoesNotPay) {
  ASSERT_EQ(IpcInit(), 0);
  const std::string pause(DP_LOOK_PAUSE_MIN, '.');
  struct Case {
    int64_t lateUs;
    std::string looked;
  } const cases[] = {
      {DP_LOOK_PAYS_US, ".LLLLLLLLLLLLLLLLLLLLLLL"},    // in time: it keeps looking
      {DP_LOOK_PAYS_US + 10, ".LLLL" + pause + "LLL"},  // late: it pauses like a busy machine
  };
  for (const Case& c : cases) {
    DpPacedWait wait(LooksFindLate::Wait, LooksFindLate::Now, 8);
    LooksFindLate::lateUs = c.lateUs;
    LooksFindLate::lookedUs = 0;
    std::string looked;
    for (size_t i = 0; i < c.looked.size(); ++i) {
      const int before = LooksFindLate::looks;
      ASSERT_EQ(wait(7), 5);
      looked += LooksFindLate::looks != before ? 'L' : '.';
    }
    EXPECT_EQ(looked, c.looked) << "event " << c.lateUs << " us into each look";
  }
}

TEST(DpPacedWait, OffWithOneCpuOrWhenTurnedOff) {
  ASSERT_EQ(IpcInit(), 0);
  LooksFindNothing::looks = 0;
  {
    DpPacedWait wait(LooksFindNothing::Wait, LooksFindNothing::Now, 1);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(wait(7), 5);
  }
  EnvGuard off("KZ2DPLOOKAHEAD", "0");
  {
    DpPacedWait wait(LooksFindNothing::Wait, LooksFindNothing::Now, 8);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(wait(7), 5);
  }
  EXPECT_EQ(LooksFindNothing::looks, 0);
}

// The whole CPUs of a control group's quota, from a /proc/PID/cgroup file and a tree of
// control groups made for the case.
TEST(DpQuotaCpus, SmallestQuotaOfTheGroupAndItsParents) {
  struct Case {
    const char* what;
    const char* procCgroup;
    std::vector<std::pair<std::string, std::string>> files;  // below the root
    int cpus;
  } const cases[] = {
      {"v2, no quota", "0::/a/b\n", {{"a/b/cpu.max", "max 100000\n"}}, 0},
      {"v2, quota of the group", "0::/a/b\n", {{"a/b/cpu.max", "250000 100000\n"}}, 2},
      {"v2, smaller quota above",
       "0::/a/b\n",
       {{"a/b/cpu.max", "400000 100000\n"}, {"a/cpu.max", "100000 100000\n"}},
       1},
      {"v2, less than one CPU", "0::/a\n", {{"a/cpu.max", "20000 100000\n"}}, 1},
      {"v2 at the root", "0::/\n", {{"cpu.max", "300000 100000\n"}}, 3},
      {"v1 cpu,cpuacct",
       "5:memory:/m\n4:cpu,cpuacct:/x/y\n0::/\n",
       {{"cpu,cpuacct/x/y/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/x/y/cpu.cfs_period_us", "100000\n"},
        {"cpu,cpuacct/x/cpu.cfs_quota_us", "300000\n"},
        {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1, no quota",
       "1:cpu:/\n",
       {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 cpuset is not cpu",
       "3:cpuset:/s\n",
       {{"cpuset/s/cpu.cfs_quota_us", "100000\n"}, {"cpuset/s/cpu.cfs_period_us", "100000\n"}},
       0},
      {"nothing there", "0::/gone\n", {}, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "cgroup", c.procCgroup);
    for (const auto& [name, text] : c.files) WriteFile(dir / ("root/" + name), text);
    std::filesystem::create_directories(dir / "root");
    EXPECT_EQ(DpQuotaCpus((dir / "cgroup").c_str(), (dir / "root").c_str()), c.cpus) << c.what;
  }
  EXPECT_EQ(DpQuotaCpus("/nonexistent/cgroup", "/sys/fs/cgroup"), 0);
  EXPECT_GE(DpUsableCpus(), 1);
}

}  // namespace
