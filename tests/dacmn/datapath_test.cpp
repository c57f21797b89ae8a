// The data path's shared pieces: a batch of short messages leaves as exactly the packets
// that sending each message alone would write, in one write that the peer reads back as
// separate messages.
#include "da/dacmn/datapath.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmn/cmnsrc.h"
#include "cmn/erh.h"
#include "cmn/strmsg.h"
#include "ipc/ipc.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcwait.h"

CMN_SOURCE_ID("tests/dacmn/datapath_test.cpp");

namespace {

using Bytes = std::string;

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
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  if (CPU_COUNT(&set) < 2) GTEST_SKIP() << "one CPU: the wait never looks ahead";
  ASSERT_EQ(IpcInit(), 0);  // keeps the last event
  DpPacedWait wait(ScriptedWait::Wait, ScriptedWait::Now);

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

}  // namespace
