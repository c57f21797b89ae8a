// IPC event waiting and asynchronous transfers over real socket pairs and TCP on
// 127.0.0.1: round-robin fairness, peeked packets, time limits, descriptors above 1023,
// length words that arrive in pieces, bounds on a peer's length, sends that need one or
// two callbacks, closed peers, flushing, the refusals while a transfer is pending, and
// input a read-ahead holds.
#include "ipc/ipcwait.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmn/cmninit.h"
#include "cmn/cmnsig.h"
#include "cmn/erh.h"
#include "cmn/strmsg.h"
#include "ipc/ipc.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcsys.h"
#include "ipc/ipctest.h"

using ipc_test::ClearError;
using ipc_test::Pattern;
using ipc_test::ReadN;
using ipc_test::Word;
using ipc_test::WriteAll;

namespace {

// Adds only a shorthand for the asynchronous wait, with a 2-second default limit. Setup, socket
// pairs and closing the peers come from IpcFixture, so each test starts with a fresh instance, a
// clear error context and the real poll, read and writev of ipcSysOps.
class IpcWaitTest : public ipc_test::IpcFixture {
 protected:
  // Runs asynchronous waits until one returns a handle or fails.
  int NextAsyncEvent(int seconds = 2) { return IpcWaitForAsyncIpcEvent(seconds); }
};

// ---- Synchronous waits -------------------------------------------------------------------

TEST_F(IpcWaitTest, HandlesWithInputAreServedInTurn) {
  // Each peer writes one framed packet: a four-byte network-order length word of 1, then one byte,
  // so all three handles have input at once.
  int peers[3];
  int handles[3];
  for (int i = 0; i < 3; ++i) {
    handles[i] = AttachPair(&peers[i]);
    WriteAll(peers[i], Word(1) + "x");
  }
  // Nothing is read, so all three stay ready; each wait must move on to the next one.
  std::vector<int> order;
  // Six waits go twice round the three handles. Each reports an input event, and the handle it
  // returns is also the last incoming handle.
  for (int i = 0; i < 6; ++i) {
    const int h = IpcWaitForIpcEvent(1);
    ASSERT_GE(h, 0);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_INPUT_EVENT);
    EXPECT_EQ(IpcGetLastIncomingHandle(), h);
    order.push_back(h);
  }
  // The expected sequence is handles 1, 2, 0, 1, 2, 0. For example, i = 2 gives (2 + 1) % 3 = 0.
  // No handle is reported twice in a row while the others are still ready.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(order[i], handles[(i + 1) % 3]) << i;
}

TEST_F(IpcWaitTest, PeekedPacketIsReportedBeforeOtherInput) {
  int peerA, peerB;
  const int a = AttachPair(&peerA);
  const int b = AttachPair(&peerB);
  WriteAll(peerA, Word(1) + "a");
  WriteAll(peerB, Word(1) + "b");
  char buf[8];
  // Peeking takes b's packet without consuming it. The two waits that follow both report b, ahead
  // of a, which also has input waiting.
  ASSERT_EQ(IpcPeekData(b, buf, sizeof buf), 1);
  EXPECT_EQ(IpcWaitForIpcEvent(1), b);
  EXPECT_EQ(IpcWaitForIpcEvent(1), b);
  // Only after b's packet is consumed does the wait move on to a. With nothing left on b, the
  // zero-limit wait on b then times out.
  ASSERT_EQ(IpcReceiveData(b, buf, sizeof buf), 1);
  EXPECT_EQ(IpcWaitForIpcEvent(1), a);
  EXPECT_EQ(IpcWaitForIpcEventOnHandle(b, 0), -1);
}

TEST_F(IpcWaitTest, WaitTimesOutAndSkipsHandlesLeftOut) {
  int peerA, peerB;
  const int a = AttachPair(&peerA);
  const int b = AttachPair(&peerB);
  // With no input, a 1-second limit ends in a timeout event. A zero limit also ends that way,
  // without blocking.
  EXPECT_EQ(IpcWaitForIpcEvent(1), -1);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT_EVENT);
  EXPECT_EQ(IpcWaitForIpcEvent(0), -1);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT_EVENT);

  // With IPC_FLAG_NOWAIT set, a is left out of the general wait, so its input goes unreported.
  // Once b has input, the wait returns b. The flag is cleared again at the end.
  ASSERT_EQ(IpcSetEntryFlag(a, IPC_FLAG_NOWAIT), 0);
  WriteAll(peerA, Word(1) + "a");
  EXPECT_EQ(IpcWaitForIpcEvent(0), -1);
  WriteAll(peerB, Word(1) + "b");
  EXPECT_EQ(IpcWaitForIpcEvent(1), b);
  ASSERT_EQ(IpcClearEntryFlag(a, IPC_FLAG_NOWAIT), 0);
}

TEST_F(IpcWaitTest, WaitOnOneHandleReportsInputOutputOrTheLimit) {
  int peer;
  const int h = AttachPair(&peer);
  // With no input, an input wait on the handle times out. An output wait returns at once, because
  // a fresh socket pair can take data.
  EXPECT_EQ(IpcWaitForIpcEventOnHandle(h, 1), -1);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT_EVENT);
  EXPECT_EQ(IpcWaitForIpcEventOnHandleEx(h, 1, IPC_WAIT_OUTPUT), h);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_OUTPUT_EVENT);
  WriteAll(peer, Word(1) + "x");
  // When both input and output are asked for and input is present, input is what gets reported,
  // both as the last event and as the handle's own event.
  EXPECT_EQ(IpcWaitForIpcEventOnHandleEx(h, 1, IPC_WAIT_INPUT | IPC_WAIT_OUTPUT), h);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_INPUT_EVENT);
  EXPECT_EQ(IpcGetLastIpcHandleEvent(h), IPC_INPUT_EVENT);

  // A table slot taken by IpcFindEmptyIpcHandle but never attached cannot be waited on. The wait
  // fails with IPC_EINTERNAL.
  const int shm = IpcFindEmptyIpcHandle();
  EXPECT_EQ(IpcWaitForIpcEventOnHandle(shm, 0), -1);
  EXPECT_EQ(ErhErrno(), IPC_EINTERNAL);
}

// Counts the calls that reach the replacement poll. The test resets it before each wait it checks.
int pollCalls = 0;
// The first poll is interrupted; the later ones are the system's.
int PollInterruptedOnce(struct pollfd* fds, nfds_t count, int timeoutMs) {
  // Only the first call fails, and it sets errno to EINTR as an interrupted poll would.
  if (pollCalls++ == 0) {
    errno = EINTR;
    return -1;
  }
  return poll(fds, count, timeoutMs);
}

// An interrupted wait goes on within its limit; with a termination signal pending it fails
// as an interrupted call that is not made again (3037, EINTR), so that the run ends as the
// signal asks.
TEST_F(IpcWaitTest, InterruptedWaitGoesOnUnlessATerminationSignalIsPending) {
  int peer;
  const int h = AttachPair(&peer);
  WriteAll(peer, Word(1) + "x");
  // The replacement stays in ipcSysOps until the fixture's TearDown resets the seam.
  ipcSysOps.poll = PollInterruptedOnce;
  pollCalls = 0;
  // Exactly two calls: the interrupted one, then one that finds the input. So the wait retried
  // within its 5-second limit instead of failing.
  EXPECT_EQ(IpcWaitForIpcEvent(5), h);
  EXPECT_EQ(pollCalls, 2);
  pollCalls = 0;
  // With the counter reset, the single-handle wait also meets an interruption first, and it still
  // returns the handle.
  EXPECT_EQ(IpcWaitForIpcEventOnHandle(h, 5), h);
  pollCalls = 0;
  // The asynchronous wait also survives the interruption. It completes a receive of the packet
  // written earlier, because the synchronous waits never consumed it.
  ASSERT_EQ(IpcSetAsyncDynBuf(h), 0);
  ASSERT_EQ(IpcReceiveAsync(h, nullptr, 0), 0);
  EXPECT_EQ(IpcWaitForAsyncIpcEvent(5), h);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_RECEIVED_EVENT);

  // raise delivers SIGTERM to the handler that was just installed before it returns, so the signal
  // is already pending when the wait starts.
  ASSERT_EQ(CmnInstallTermSignals(), 0);
  raise(SIGTERM);
  pollCalls = 0;
  // The wait returns -1 with a fail event at once instead of polling for up to 5 seconds. Its
  // error pairs IPC_EINTR with the system errno EINTR.
  EXPECT_EQ(IpcWaitForIpcEvent(5), -1);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_FAIL_EVENT);
  EXPECT_EQ(ErhErrno(), IPC_EINTR);
  EXPECT_EQ(ErhSysErrno(), EINTR);
  // Clears the pending signal and restores the default actions, so later tests do not run with
  // these handlers.
  CmnClearTermSignal();
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
}

// ---- Termination signals -------------------------------------------------------------------

// A termination signal ends every kind of wait at once as an interrupted call (3037): one
// that is pending before the wait, and one that arrives after the wait looked for it but
// before it blocked (the seam's poll raises it just before it polls), which only the
// wake-up descriptor can catch. A wait that missed it would run into its 30-second limit.
class TermSignalWait : public IpcWaitTest {
 protected:
  // Handlers are installed after the base setup, and any pending signal is cleared, so each test
  // starts with none pending.
  void SetUp() override {
    IpcWaitTest::SetUp();
    ASSERT_EQ(CmnInstallTermSignals(), 0);
    CmnClearTermSignal();
  }
  // Clears the signal the test leaves pending before the base TearDown shuts the instance down.
  void TearDown() override {
    CmnClearTermSignal();
    IpcWaitTest::TearDown();
  }
  // Static so that it fits the poll member of ipcSysOps. Raising just before ::poll puts the
  // signal after the wait's own check but before it blocks.
  static int RaiseThenPoll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    raise(SIGTERM);
    return ::poll(fds, count, timeoutMs);
  }
};

TEST_F(TermSignalWait, EndsEveryWaitAsAnInterruptedCall) {
  int peer;
  const int h = AttachPair(&peer);
  char buf[8];
  // Each entry pairs a label for the trace with a call that performs one kind of wait and returns
  // its result.
  const struct {
    const char* label;
    std::function<int()> wait;
  } waits[] = {
      {"wait for input", [] { return IpcWaitForIpcEvent(30); }},
      {"wait on one handle", [h] { return IpcWaitForIpcEventOnHandle(h, 30); }},
      {"receive with a time limit", [h, &buf] { return ipc_receiveDataEx(h, buf, 8, 30); }},
      {"asynchronous wait",
       [h] {
         // Arms a receive only when none is pending, since arming twice is refused. A receive
         // armed in an earlier case stays armed, because the interrupted wait never completes it.
         if (IpcCanReceiveAsync(h) == 1) {
           EXPECT_EQ(IpcSetAsyncDynBuf(h), 0);
           EXPECT_EQ(IpcReceiveAsync(h, nullptr, 0), 0);
         }
         return IpcWaitForAsyncIpcEvent(30);
       }},
  };
  for (const auto& w : waits) {
    for (const bool before : {true, false}) {
      SCOPED_TRACE(std::string(w.label) + (before ? ", signal pending" : ", signal in between"));
      // Clears the signal and the error before each case, so the checks below see only what this
      // wait produced.
      CmnClearTermSignal();
      ClearError();
      if (before) {
        raise(SIGTERM);
      } else {
        // In the in-between case, the seam's poll raises the signal itself. The real poll is put
        // back after the case.
        ipcSysOps.poll = RaiseThenPoll;
      }
      // Each wait has a 30-second limit. Ending well under 20 seconds shows that it reacted to the
      // signal rather than running toward its limit.
      const int64_t start = IpcSysNowMs();
      EXPECT_EQ(w.wait(), -1);
      EXPECT_LT(IpcSysNowMs() - start, 20000) << "the wait missed the signal";
      EXPECT_EQ(ErhErrno(), IPC_EINTR);
      // The wait leaves the signal pending instead of consuming it.
      EXPECT_EQ(CmnTermSignalPending(), SIGTERM);
      IpcSysOpsReset();
    }
  }
  // Without a signal the same waits still see their input.
  CmnClearTermSignal();
  // With no signal pending and the real poll restored, the same wait reports the new input on the
  // handle.
  ClearError();
  WriteAll(peer, Word(1) + "x");
  EXPECT_EQ(IpcWaitForIpcEvent(30), h);
}

// The handle's descriptor is placed at 1500, so both synchronous and asynchronous waits must work
// with numbers above 1023.
TEST_F(IpcWaitTest, DescriptorNumbersAbove1023Work) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Raises the soft descriptor limit toward 1600, never past the hard limit. The test is skipped
  // when that is not enough.
  if (limit.rlim_cur < 1600) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1600);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 1600) GTEST_SKIP() << "descriptor limit too low";
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Moves the attached end to descriptor 1500 and closes the original, so only the high number
  // refers to the socket.
  ASSERT_EQ(dup2(sv[0], 1500), 1500);
  close(sv[0]);
  const int h = IpcAttachConnection(1500, 1500);
  ASSERT_GE(h, 0);
  // A framed two-byte packet: a length word of 2 followed by "hi".
  WriteAll(sv[1], Word(2) + "hi");
  EXPECT_EQ(IpcWaitForIpcEvent(1), h);
  char buf[4];
  EXPECT_EQ(IpcReceiveData(h, buf, sizeof buf), 2);
  // An asynchronous receive on the same high descriptor completes with the second packet.
  ASSERT_EQ(IpcReceiveAsync(h, buf, sizeof buf), 0);
  WriteAll(sv[1], Word(2) + "ho");
  EXPECT_EQ(NextAsyncEvent(), h);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_RECEIVED_EVENT);
  // This peer came from a direct socketpair, not from AttachPair, so the test closes it itself.
  close(sv[1]);
}

TEST_F(IpcWaitTest, AcceptsANewConnection) {
  ASSERT_EQ(IpcAcceptConnections(0), 0);
  const int client = IpcConnectToProcess("127.0.0.1", IpcGetListenPort(), 0);
  ASSERT_GE(client, 0);
  // The asynchronous wait accepts the connection as a new handle, distinct from the client's
  // handle, and reports a connect event.
  const int server = NextAsyncEvent();
  ASSERT_GE(server, 0);
  EXPECT_NE(server, client);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_CONNECT_EVENT);
  // The accepted handle reports the peer's address as the loopback address it came from.
  EXPECT_STREQ(IpcGetConnectionIP(server), "127.0.0.1");
}

TEST_F(IpcWaitTest, AcceptCallbackHandsOutTheWaitingConnection) {
  // Before any listening has started, the callback fails with IPC_ELISTEN.
  EXPECT_EQ(IpcAcceptAsyncCallBack(), -1);  // nothing to accept from
  EXPECT_EQ(ErhErrno(), IPC_ELISTEN);
  ClearError();
  ASSERT_EQ(IpcAcceptConnections(0), 0);
  const int client = IpcConnectToProcess("127.0.0.1", IpcGetListenPort(), 0);
  ASSERT_GE(client, 0);

  // A full table leaves the connection waiting.
  std::vector<int> taken;
  // Takes every free slot until none is left, so the table is full.
  for (int t = IpcFindEmptyIpcHandle(); t >= 0; t = IpcFindEmptyIpcHandle()) taken.push_back(t);
  ClearError();
  // With no slot free, the callback fails with a fail event and IPC_ETABLEFULL. The test then
  // expects the connection to still be there for the next attempt.
  EXPECT_EQ(IpcAcceptAsyncCallBack(), -1);
  EXPECT_EQ(ErhErrno(), IPC_ETABLEFULL);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_FAIL_EVENT);
  ClearError();
  // Releasing the last slot taken lets the callback place the connection there, as the next check
  // asserts.
  ASSERT_EQ(IpcReleaseIpcHandle(taken.back()), 0);

  const int server = IpcAcceptAsyncCallBack();
  ASSERT_EQ(server, taken.back());
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_CONNECT_EVENT);
  EXPECT_EQ(IpcGetLastIpcHandleEvent(server), IPC_CONNECT_EVENT);
  EXPECT_EQ(IpcGetEntry(server)->type, IPC_TYPE_SOCKET);
  // IpcSendData counts the four-byte length word too, so a two-byte payload gives 6.
  EXPECT_EQ(IpcSendData(client, "hi", 2), 6);
  char buf[4];
  ASSERT_EQ(IpcReceiveData(server, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
}

// ---- Asynchronous receive ---------------------------------------------------------------

TEST_F(IpcWaitTest, LengthWordArrivingInPiecesCompletesTheReceive) {
  // Runs the same steps once with a caller's buffer and once with the handle's growing message.
  for (const bool dynamic : {false, true}) {
    int peer;
    const int h = AttachPair(&peer);
    char buf[64];
    if (dynamic) {
      ASSERT_EQ(IpcSetAsyncDynBuf(h), 0);
    }
    // With a growing message the buffer is nullptr; the size argument is then not the limit.
    ASSERT_EQ(IpcReceiveAsync(h, dynamic ? nullptr : buf, sizeof buf), 0);
    // While a receive is armed, no second one can be armed.
    EXPECT_EQ(IpcCanReceiveAsync(h), 0);
    const std::string word = Word(5);
    // One byte of the length word is not enough: the 1-second wait times out and nothing
    // completes.
    WriteAll(peer, word.substr(0, 1));
    EXPECT_EQ(NextAsyncEvent(1), -1);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT_EVENT);
    // After two more bytes, three of the word's four bytes are in, and recvLeft shows the one
    // still missing.
    WriteAll(peer, word.substr(1, 2));
    EXPECT_EQ(NextAsyncEvent(1), -1);
    EXPECT_EQ(IpcGetEntry(h)->recvLeft, 1);
    // The word's last byte arrives with three payload bytes, and the receive packet size counts
    // those 3 of the 5.
    WriteAll(peer, word.substr(3) + "hel");
    EXPECT_EQ(NextAsyncEvent(1), -1);
    EXPECT_EQ(IpcGetReceivePacketSize(h), 3);
    // The last two bytes complete the packet. The read size is then 5, and the receive can be
    // armed again.
    WriteAll(peer, "lo");
    ASSERT_EQ(NextAsyncEvent(), h);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_RECEIVED_EVENT);
    EXPECT_EQ(IpcGetReadPacketSize(h), 5);
    EXPECT_EQ(IpcCanReceiveAsync(h), 1);
    const char* const got = dynamic ? IpcGetReceiveStrMsg(h)->buf : buf;
    EXPECT_EQ(std::string(got, 5), "hello");
    // Closing the handle lets the next iteration start with a fresh pair.
    IpcCloseConnection(h);
  }
}

TEST_F(IpcWaitTest, AsyncReceiveRefusesLengthsItCannotTake) {
  struct Case {
    const char* name;
    bool dynamic;
    uint32_t length;
  };
  // A length of 100 exceeds the 64-byte caller buffer. The other cases, by their names, are above
  // the bound or have the top bit set.
  const Case cases[] = {
      {"buffer too small", false, 100},
      {"above bound, caller buffer", false, 20000000},
      {"above bound, growing message", true, 20000000},
      {"top bit, growing message", true, 0xFFFFFFF0u},
  };
  for (const Case& c : cases) {
    int peer;
    const int h = AttachPair(&peer);
    ClearError();
    char buf[64];
    if (c.dynamic) {
      ASSERT_EQ(IpcSetAsyncDynBuf(h), 0);
    }
    // The message buffer is recorded before arming, so the test can later check that a refused
    // length never made it grow.
    const char* const before = IpcGetEntry(h)->recvMsg->buf;
    ASSERT_EQ(IpcReceiveAsync(h, c.dynamic ? nullptr : buf, sizeof buf), 0);
    // The bytes after the length word must not be taken as payload.
    WriteAll(peer, Word(c.length) + "tail");
    EXPECT_EQ(NextAsyncEvent(), h) << c.name;
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_FAIL_EVENT) << c.name;
    EXPECT_EQ(ErhErrno(), IPC_EPACKETLEN) << c.name;
    EXPECT_EQ(IpcGetEntry(h)->recvMsg->buf, before) << c.name;
    // The failed receive is no longer armed, so a new one may be armed.
    EXPECT_EQ(IpcCanReceiveAsync(h), 1);
    IpcCloseConnection(h);
  }
}

// A length word of 0 completes the receive on its own, with an empty payload, and leaves the
// handle ready for another receive.
TEST_F(IpcWaitTest, EmptyPacketCompletesAnAsyncReceive) {
  int peer;
  const int h = AttachPair(&peer);
  char buf[16];
  ASSERT_EQ(IpcReceiveAsync(h, buf, sizeof buf), 0);
  WriteAll(peer, Word(0));
  ASSERT_EQ(NextAsyncEvent(), h);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_RECEIVED_EVENT);
  EXPECT_EQ(IpcGetReceivePacketSize(h), 0);
  EXPECT_EQ(IpcCanReceiveAsync(h), 1);
}

// The word announces 8 bytes but only 3 arrive before the peer closes. The result is an error
// event, not a completed receive.
TEST_F(IpcWaitTest, PeerClosingDuringAReceiveIsAnErrorEvent) {
  int peer;
  const int h = AttachPair(&peer);
  char buf[16];
  ASSERT_EQ(IpcReceiveAsync(h, buf, sizeof buf), 0);
  WriteAll(peer, Word(8) + "abc");
  close(peer);
  // The peer is already closed, so the fixture must not close that descriptor again.
  Forget(peer);
  int r = NextAsyncEvent();
  ASSERT_EQ(r, h);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_ERROR_EVENT);
  EXPECT_EQ(IpcGetLastIpcHandleEvent(h), IPC_ERROR_EVENT);
}

// A second attached pair comes first, so the handle under test is not the first one in the table.
TEST_F(IpcWaitTest, ReceiveCallbackAsksForMoreReadinessUntilThePacketIsWhole) {
  int peerA, peer;
  AttachPair(&peerA);
  const int h = AttachPair(&peer);
  // Without an armed receive nothing is read; the handle becomes the round-robin position.
  IpcMyInstance()->lastHandle = 0;
  EXPECT_EQ(IpcReceiveAsyncCallBack(h), -2);
  EXPECT_EQ(IpcGetLastIncomingHandle(), h);
  ClearError();

  char buf[16] = {};
  ASSERT_EQ(IpcReceiveAsync(h, buf, sizeof buf), 0);
  const std::string word = Word(5);
  WriteAll(peer, word.substr(0, 2));
  EXPECT_EQ(IpcReceiveAsyncCallBack(h), -2);  // half of the length word
  // Two of the word's four bytes have been read, so two are still missing.
  EXPECT_EQ(IpcGetEntry(h)->recvLeft, 2);
  WriteAll(peer, word.substr(2) + "hel");
  EXPECT_EQ(IpcReceiveAsyncCallBack(h), -2);  // the word is whole; the payload comes later
  EXPECT_EQ(IpcGetReceivePacketSize(h), 0);
  EXPECT_EQ(IpcReceiveAsyncCallBack(h), -2);  // three bytes of five
  EXPECT_EQ(IpcGetReceivePacketSize(h), 3);
  WriteAll(peer, "lo!");
  EXPECT_EQ(IpcReceiveAsyncCallBack(h), h);  // reads no further than the packet
  EXPECT_EQ(IpcGetLastIpcHandleEvent(h), IPC_RECEIVED_EVENT);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(IpcCanReceiveAsync(h), 1);
  // The byte written after the packet is still on the descriptor, waiting for the next receive.
  EXPECT_EQ(ipc_test::Pending(IpcGetReadSocket(h)), "!");
}

// Without a growing message a null buffer is refused as a state error, while a zero-size buffer is
// refused as a packet-length error.
TEST_F(IpcWaitTest, AsyncReceiveNeedsABufferOrAMessageOfItsOwn) {
  int peer;
  const int h = AttachPair(&peer);
  EXPECT_EQ(IpcReceiveAsync(h, nullptr, 0), -1);
  EXPECT_EQ(ErhErrno(), IPC_EASYNCRECVSTATE);
  ClearError();
  char buf[4];
  EXPECT_EQ(IpcReceiveAsync(h, buf, 0), -1);
  EXPECT_EQ(ErhErrno(), IPC_EPACKETLEN);
}

// While a dynamic receive is armed, the message, a synchronous receive, a second asynchronous
// receive and swapping the message are each refused with IPC_ERECVPENDING.
TEST_F(IpcWaitTest, PendingTransfersRefuseSynchronousUseOfTheirMessages) {
  int peer;
  const int h = AttachPair(&peer);
  ASSERT_EQ(IpcSetAsyncDynBuf(h), 0);
  ASSERT_EQ(IpcReceiveAsync(h, nullptr, 0), 0);
  char buf[8];
  EXPECT_EQ(IpcGetReceiveStrMsg(h), nullptr);
  EXPECT_EQ(ErhErrno(), IPC_ERECVPENDING);
  ClearError();
  EXPECT_EQ(IpcReceiveData(h, buf, sizeof buf), -1);
  EXPECT_EQ(ErhErrno(), IPC_ERECVPENDING);
  ClearError();
  EXPECT_EQ(IpcReceiveAsync(h, buf, sizeof buf), -1);
  EXPECT_EQ(ErhErrno(), IPC_ERECVPENDING);
  ClearError();
  EXPECT_EQ(IpcSetStrMsg(h, nullptr, nullptr), -1);
  EXPECT_EQ(ErhErrno(), IPC_ERECVPENDING);
  ClearError();

  // 300 bytes exceed the 252 that one callback can send, so the send is still pending when
  // IpcSendAsync returns.
  const std::string big = Pattern(300);
  ASSERT_EQ(IpcSendAsync(h, big.data(), 300), 0);
  EXPECT_EQ(IpcCanSendAsync(h), 0);
  EXPECT_EQ(IpcGetStrMsg(h), nullptr);
  EXPECT_EQ(ErhErrno(), IPC_ESENDPENDING);
  ClearError();
  EXPECT_EQ(IpcSendData(h, "x", 1), -1);
  EXPECT_EQ(ErhErrno(), IPC_ESENDPENDING);
  ClearError();
  EXPECT_EQ(IpcSendAsync(h, "x", 1), -1);
  EXPECT_EQ(ErhErrno(), IPC_ESENDPENDING);
}

// ---- Read-ahead ----------------------------------------------------------------------------

int NothingComes(struct pollfd*, nfds_t, int) { return 0; }

// With read-ahead, the first receive takes both one-byte packets off the socket, so the descriptor
// is empty afterwards.
TEST_F(IpcWaitTest, WaitsReportInputTheReadAheadHolds) {
  int peerA, peer;
  const int other = AttachPair(&peerA);
  const int h = AttachPair(&peer);
  ASSERT_EQ(IpcSetReadAhead(h), 0);
  WriteAll(peer, Word(1) + "a" + Word(1) + "b");
  char buf[4];
  ASSERT_EQ(IpcReceiveData(h, buf, sizeof buf), 1);
  EXPECT_EQ(ipc_test::Pending(IpcGetReadSocket(h)), "");
  // The second packet is held, not on the descriptor: no poll could show it.
  ipcSysOps.poll = NothingComes;
  IpcMyInstance()->lastHandle = h;
  EXPECT_EQ(IpcWaitForIpcEvent(0), h);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_INPUT_EVENT);
  EXPECT_EQ(IpcWaitForIpcEventOnHandle(h, 0), h);
  // The other handle holds nothing, so the zero-limit wait on it times out.
  EXPECT_EQ(IpcWaitForIpcEventOnHandle(other, 0), -1);
  // IPC_FLAG_NOWAIT also hides input that is held in the read-ahead.
  ASSERT_EQ(IpcSetEntryFlag(h, IPC_FLAG_NOWAIT), 0);
  EXPECT_EQ(IpcWaitForIpcEvent(0), -1);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT_EVENT);
  ASSERT_EQ(IpcClearEntryFlag(h, IPC_FLAG_NOWAIT), 0);
  // Reading the held packet yields 'b'. After that nothing is held and the stub reports nothing,
  // so the wait times out.
  ASSERT_EQ(IpcReceiveData(h, buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 'b');
  EXPECT_EQ(IpcWaitForIpcEvent(0), -1);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT_EVENT);
}

TEST_F(IpcWaitTest, AsyncWaitHandsOverHeldPacketsWithoutPolling) {
  int peer;
  const int h = AttachPair(&peer);
  ASSERT_EQ(IpcSetAsyncDynBuf(h), 0);
  ASSERT_EQ(IpcSetReadAhead(h), 0);
  // Three packets with payloads of 3, 0 and 5 bytes go out in one write. With read-ahead, the
  // first receive takes all of them off the socket.
  WriteAll(peer, Word(3) + "one" + Word(0) + Word(5) + "three");
  ASSERT_EQ(IpcReceiveAsync(h, nullptr, 0), 0);
  ASSERT_EQ(NextAsyncEvent(), h);
  ASSERT_EQ(IpcGetLastIpcEvent(), IPC_RECEIVED_EVENT);
  EXPECT_EQ(std::string(IpcGetReceiveStrMsg(h)->buf, 3), "one");
  // Poll reports nothing from here on, so the next two completions can only come from held bytes.
  ipcSysOps.poll = NothingComes;
  // Armed again, the receive completes from what the first read took along.
  for (const std::string want : {"", "three"}) {
    ASSERT_EQ(IpcReceiveAsync(h, nullptr, 0), 0);
    ASSERT_EQ(NextAsyncEvent(), h) << want;
    ASSERT_EQ(IpcGetLastIpcEvent(), IPC_RECEIVED_EVENT) << want;
    ASSERT_EQ(IpcGetReceivePacketSize(h), int(want.size()));
    EXPECT_EQ(std::string(IpcGetReceiveStrMsg(h)->buf, want.size()), want);
  }
  // Nothing is held any more: the wait polls again.
  ASSERT_EQ(IpcReceiveAsync(h, nullptr, 0), 0);
  EXPECT_EQ(NextAsyncEvent(0), -1);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT_EVENT);
}

// The stream holds 8 length words and 5528 payload bytes, 5560 bytes in all, so each kind of
// buffer runs 5561 cuts. A boundary can fall inside a word or a payload, and each packet must
// still come out whole and in order.
TEST_F(IpcWaitTest, AsyncReceiveWithReadAheadTakesPacketsCutAndJoinedAtEveryByte) {
  const ipc_test::PacketStream stream;
  // 8192 bytes fit the largest payload in the stream, 5000.
  char buf[8192];
  for (const bool dynamic : {false, true}) {
    for (size_t cut = 0; cut <= stream.bytes.size(); ++cut) {
      int peer;
      const int h = AttachPair(&peer);
      if (dynamic) {
        ASSERT_EQ(IpcSetAsyncDynBuf(h), 0);
      }
      ASSERT_EQ(IpcSetReadAhead(h), 0);
      WriteAll(peer, stream.bytes);
      // The counters are reset before each run. With cut 0 the reads are never limited.
      ipc_test::readPosition = 0;
      ipc_test::cutAt = cut;
      ipcSysOps.read = ipc_test::ReadCutOnce;
      for (const std::string& payload : stream.payloads) {
        ASSERT_EQ(IpcReceiveAsync(h, dynamic ? nullptr : buf, sizeof buf), 0);
        ASSERT_EQ(NextAsyncEvent(), h) << cut;
        ASSERT_EQ(IpcGetLastIpcEvent(), IPC_RECEIVED_EVENT) << cut;
        ASSERT_EQ(IpcGetReceivePacketSize(h), int(payload.size())) << cut;
        const char* const got = dynamic ? IpcGetReceiveStrMsg(h)->buf : buf;
        ASSERT_EQ(std::string(got, payload.size()), payload) << "cut " << cut;
      }
      // By the end every byte has passed through the seam, and nothing is left held in the
      // read-ahead.
      EXPECT_EQ(ipc_test::readPosition, stream.bytes.size()) << cut;
      EXPECT_EQ(ipcI_heldBytes(IpcGetEntry(h)), 0) << cut;
      // The real read is restored before closing, so the next run starts with its own cut.
      IpcSysOpsReset();
      IpcCloseConnection(h);
    }
  }
}

// ---- Asynchronous send ------------------------------------------------------------------

TEST_F(IpcWaitTest, SmallSendNeedsOneCallbackLargeOneTwo) {
  struct Case {
    int length;
    int callbacks;
  };
  // Lengths up to 252 complete in one callback, while 253 and above need two.
  const Case cases[] = {{100, 1}, {252, 1}, {253, 2}, {300, 2}};
  int peer;
  const int h = AttachPair(&peer);
  for (const Case& c : cases) {
    const std::string payload = Pattern(size_t(c.length));
    ASSERT_EQ(IpcSendAsync(h, payload.data(), c.length), 0);
    int calls = 0;
    int r = -2;
    // Each callback follows an output wait. Looping stops when the callback returns anything but
    // -2, and the cap of 10 keeps a stuck send from looping forever.
    while (r == -2 && calls < 10) {
      ASSERT_EQ(IpcWaitForIpcEventOnHandleEx(h, 2, IPC_WAIT_OUTPUT), h);
      r = IpcSendAsyncCallBack(h);
      ++calls;
    }
    EXPECT_EQ(r, h) << c.length;
    EXPECT_EQ(calls, c.callbacks) << c.length;
    EXPECT_EQ(IpcGetLastIpcHandleEvent(h), IPC_SENT_EVENT);
    EXPECT_EQ(IpcCanSendAsync(h), 1);
    // The peer receives the length word followed by the payload.
    EXPECT_EQ(ReadN(peer, payload.size() + 4), Word(uint32_t(c.length)) + payload);
  }
}

TEST_F(IpcWaitTest, FramedPacketsLeaveWithOneSend) {
  int peer;
  const int h = AttachPair(&peer);
  // The packets are already framed: 7 + 4 + 304 = 315 bytes.
  const std::string packets = Word(3) + "one" + Word(0) + Word(300) + Pattern(300);
  ASSERT_EQ(IpcSendAsyncPackets(h, packets.data(), int(packets.size())), 0);
  EXPECT_EQ(IpcCanSendAsync(h), 0);
  EXPECT_EQ(IpcSendAsync(h, "x", 1), -1);
  EXPECT_EQ(ErhErrno(), IPC_ESENDPENDING);
  ClearError();
  ASSERT_EQ(IpcWaitForIpcEventOnHandleEx(h, 2, IPC_WAIT_OUTPUT), h);
  EXPECT_EQ(IpcSendAsyncCallBack(h), h);
  EXPECT_EQ(IpcGetLastIpcHandleEvent(h), IPC_SENT_EVENT);
  // One callback sends all 315 bytes, and the send size counts the frames as well, because the
  // caller built them.
  EXPECT_EQ(IpcGetSendPacketSize(h), int(packets.size()));
  EXPECT_EQ(IpcCanSendAsync(h), 1);
  EXPECT_EQ(ReadN(peer, packets.size()), packets);
  // Nothing to send is refused.
  EXPECT_EQ(IpcSendAsyncPackets(h, packets.data(), 0), -1);
  EXPECT_EQ(ErhErrno(), IPC_EPACKETLEN);
  ClearError();
  EXPECT_EQ(IpcSendAsyncPackets(h, nullptr, 4), -1);
  EXPECT_EQ(ErhErrno(), IPC_EPACKETLEN);
}

// Writes of the gather sends, as the seam sees them: the pieces of each call, and a limit
// on the bytes one call takes (0: none).
std::vector<size_t> gatherCalls;
size_t gatherLimit = 0;
// Works on a copy of the pieces, cut so that their total stays within the limit. For example,
// pieces of 9 and 4 bytes with a limit of 7 become 7 and 0. Each call's total is recorded.
ssize_t CountedWritev(int fd, const struct iovec* pieces, int count) {
  std::vector<struct iovec> cut(pieces, pieces + count);
  size_t total = 0;
  for (auto& p : cut) {
    if (gatherLimit > 0 && total + p.iov_len > gatherLimit) p.iov_len = gatherLimit - total;
    total += p.iov_len;
  }
  gatherCalls.push_back(total);
  return ::writev(fd, cut.data(), count);
}

// A block behind its announcement: the announcement, the block's length word and its bytes
// leave with one call where the descriptor takes them, and a short write goes on from
// where it stopped, in the head or in the block.
TEST_F(IpcWaitTest, HeadAndPayloadLeaveWithOneCall) {
  // The head is 9 bytes, a length word of 5 and five bytes, so the expected stream is 9 + 4 + 8192
  // = 8205 bytes.
  const std::string head = Word(5) + std::string("24 3", 5);
  const std::string block = Pattern(8192);
  const std::string expected = head + Word(8192) + block;
  // The limits: 0 means none, 7 stops inside the head, 13 stops just after the block's length word
  // (9 + 4), and 5000 stops inside the block.
  for (const size_t limit : {size_t(0), size_t(7), size_t(13), size_t(5000)}) {
    SCOPED_TRACE(limit);
    int peer;
    const int h = AttachPair(&peer);
    gatherCalls.clear();
    gatherLimit = limit;
    ipcSysOps.writev = CountedWritev;
    ASSERT_EQ(IpcSendAsyncWithHead(h, head.data(), int(head.size()), block.data(), 8192), 0);
    EXPECT_EQ(IpcCanSendAsync(h), 0);
    int r = -2;
    // Up to 100 callbacks, each after an output wait, until the send completes or fails.
    for (int calls = 0; r == -2 && calls < 100; ++calls) {
      ASSERT_EQ(IpcWaitForIpcEventOnHandleEx(h, 2, IPC_WAIT_OUTPUT), h);
      r = IpcSendAsyncCallBack(h);
    }
    // The real writev is put back before any check that could end the test early.
    ipcSysOps.writev = ::writev;
    EXPECT_EQ(r, h);
    EXPECT_EQ(IpcGetLastIpcHandleEvent(h), IPC_SENT_EVENT);
    // The send size counts only the block, not the head or its length word.
    EXPECT_EQ(IpcGetSendPacketSize(h), 8192);
    EXPECT_EQ(ReadN(peer, expected.size()), expected);
    if (limit == 0) {
      EXPECT_EQ(gatherCalls, std::vector<size_t>{expected.size()});
    }
    ASSERT_FALSE(gatherCalls.empty());
    // The first call always takes as much as the limit lets through, or all 8205 bytes when there
    // is no limit.
    EXPECT_EQ(gatherCalls[0], limit == 0 ? expected.size() : limit);
    IpcCloseConnection(h);
    close(peer);
  }
  // A head that leaves no room for the length word, and no payload, are refused.
  int peer;
  const int h = AttachPair(&peer);
  // This head plus the four-byte length word comes to IPC_SMALL_PACKET_SIZE + 1 bytes.
  const std::string big(IPC_SMALL_PACKET_SIZE - 3, 'x');
  EXPECT_EQ(IpcSendAsyncWithHead(h, big.data(), int(big.size()), block.data(), 8192), -1);
  EXPECT_EQ(ErhErrno(), IPC_EPACKETLEN);
  ClearError();
  EXPECT_EQ(IpcSendAsyncWithHead(h, head.data(), int(head.size()), block.data(), 0), -1);
  ClearError();
  close(peer);
}

TEST_F(IpcWaitTest, AsyncWaitCarriesSendsAndReceivesTogether) {
  int peer;
  const int h = AttachPair(&peer);
  ASSERT_EQ(IpcSetAsyncDynBuf(h), 0);
  // The handle's own message is filled with StrMsgMakeL. Its text includes the byte just past
  // msg->length.
  StrMsg* const msg = IpcGetStrMsg(h);
  ASSERT_EQ(StrMsgMakeL(msg, nullptr, 0, 33, Pattern(400).c_str(), nullptr), 0);
  const std::string text(msg->buf, msg->length + 1);
  // Passing nullptr sends the handle's message. Sending and receiving are armed together.
  ASSERT_EQ(IpcSendAsync(h, nullptr, 0), 0);
  ASSERT_EQ(IpcReceiveAsync(h, nullptr, 0), 0);
  // The thread reads the framed packet and writes the same bytes back, so the echo arrives framed.
  std::thread echo([&] {
    const std::string got = ReadN(peer, text.size() + 4);
    WriteAll(peer, got);
  });
  bool sent = false;
  bool received = false;
  // Up to ten events, until both the send and the receive have been seen, in whatever order they
  // come.
  for (int i = 0; i < 10 && !(sent && received); ++i) {
    const int r = NextAsyncEvent();
    ASSERT_EQ(r, h);
    if (IpcGetLastIpcEvent() == IPC_SENT_EVENT) sent = true;
    if (IpcGetLastIpcEvent() == IPC_RECEIVED_EVENT) received = true;
  }
  echo.join();
  EXPECT_TRUE(sent);
  ASSERT_TRUE(received);
  EXPECT_EQ(IpcGetReceivePacketSize(h), int(text.size()));
  EXPECT_EQ(std::string(IpcGetReceiveStrMsg(h)->buf, text.size()), text);
}

TEST_F(IpcWaitTest, SendToAClosedPeerIsAnErrorEvent) {
  int peer;
  const int h = AttachPair(&peer);
  // The peer is closed before the send, so the write can only fail.
  close(peer);
  Forget(peer);
  ASSERT_EQ(IpcSendAsync(h, "hello", 5), 0);
  ASSERT_EQ(NextAsyncEvent(), h);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_ERROR_EVENT);
  EXPECT_EQ(ErhErrno(), IPC_EWRITE);
  // After the error event the send is no longer pending.
  EXPECT_EQ(IpcCanSendAsync(h), 1);
}

TEST_F(IpcWaitTest, FlushReturnsAtOnceWhenIdleAndZeroWhenThePeerNeverReads) {
  int peer;
  const int h = AttachPair(&peer);
  // With nothing pending, the flush returns 1 at once.
  EXPECT_EQ(IpcFlushAsyncHandle(h, 1), 1);

  const std::string small = Pattern(2000);
  ASSERT_EQ(IpcSendAsync(h, small.data(), int(small.size())), 0);
  EXPECT_EQ(IpcFlushAsyncHandle(h, 1), 1);
  EXPECT_EQ(ReadN(peer, small.size() + 4), Word(2000) + small);

  const int fd = IpcGetWriteSocket(h);
  // The descriptor and the handle's flag are both made non-blocking. The peer never reads the 8
  // MiB payload.
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  ASSERT_EQ(IpcSetEntryFlag(h, IPC_FLAG_NONBLOCKING), 0);
  const std::string big = Pattern(8 << 20);
  ASSERT_EQ(IpcSendAsync(h, big.data(), int(big.size())), 0);
  // Within its 1-second limit the flush cannot send everything, so it returns 0 and leaves the
  // send pending, partly written.
  EXPECT_EQ(IpcFlushAsyncHandle(h, 1), 0);
  EXPECT_EQ(IpcCanSendAsync(h), 0);
  EXPECT_GT(IpcGetSendPacketSize(h), 0);
  EXPECT_LT(IpcGetWritePacketSize(h), int(big.size()));
}

TEST_F(IpcWaitTest, FlushReportsAFailedSend) {
  int peer;
  const int h = AttachPair(&peer);
  close(peer);
  Forget(peer);
  ASSERT_EQ(IpcSendAsync(h, "x", 1), 0);
  // The flush returns -1 and leaves an error event on the handle.
  EXPECT_EQ(IpcFlushAsyncHandle(h, 1), -1);
  EXPECT_EQ(IpcGetLastIpcHandleEvent(h), IPC_ERROR_EVENT);
}

}  // namespace

namespace {

// Frames a payload with its network-order length, the same bytes as Word(size) + payload.
std::string Framed(const std::string& payload) {
  const uint32_t n = htonl(uint32_t(payload.size()));
  return std::string(reinterpret_cast<const char*>(&n), 4) + payload;
}

}  // namespace

// Packets written together on a pipe handle with read-ahead: after the first receive the
// rest lies in the read-ahead, and only a whole packet there counts as held.
TEST_F(IpcWaitTest, HeldPacketCountsOnlyWhenItIsWhole) {
  const int h = IpcOpenPipes();
  ASSERT_GE(h, 0);
  // Duplicated before IpcPrepareParentPipesAfterFork, so the test keeps its own write end of pipeA
  // whatever that call does with the other ends.
  const int writeFd = dup(IpcGetEntry(h)->pipeA[1]);  // what the child side would write
  ASSERT_GE(writeFd, 0);
  ASSERT_EQ(IpcPrepareParentPipesAfterFork(h), 0);
  ASSERT_EQ(IpcSetAsyncDynBuf(h), 0);
  // This check comes before read-ahead is set, while nothing has been read.
  EXPECT_EQ(IpcHoldsWholePacket(h), 0) << "nothing read yet";
  ASSERT_EQ(IpcSetReadAhead(h), 0);
  const std::string second = Framed(std::string("24\0 2\0", 7));
  // Each whole packet is a 4-byte word plus 7 payload bytes, 11 bytes. The third is only the first
  // 6 bytes of a copy of the second, 28 bytes in all.
  const std::string bytes = Framed(std::string("24\0 1\0", 7)) + second + second.substr(0, 6);
  ASSERT_EQ(write(writeFd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  EXPECT_EQ(IpcReceiveData(h, nullptr, 0), 7);
  EXPECT_EQ(IpcHoldsWholePacket(h), 1) << "the second packet came with the first";
  // The second packet comes out of the read-ahead. What is left is a word plus 2 payload bytes,
  // which is not held as a whole packet.
  EXPECT_EQ(IpcReceiveData(h, nullptr, 0), 7);
  EXPECT_EQ(IpcHoldsWholePacket(h), 0) << "only part of the third is there";
  // The remaining 5 bytes complete the third packet. Its receive returns 7, and nothing is held
  // afterwards.
  ASSERT_EQ(write(writeFd, second.data() + 6, second.size() - 6), ssize_t(second.size() - 6));
  EXPECT_EQ(IpcReceiveData(h, nullptr, 0), 7);
  EXPECT_EQ(IpcHoldsWholePacket(h), 0);
  close(writeFd);
  IpcClosePipes(h);
}

// Several framed packets leave with one write and arrive as separate messages.
TEST_F(IpcWaitTest, PacketsSentTogetherArriveOneByOne) {
  const int h = IpcOpenPipes();
  ASSERT_GE(h, 0);
  // Duplicated before the parent side is prepared, so the test keeps a read end of pipeB on which
  // to see what the handle writes.
  const int readFd = dup(IpcGetEntry(h)->pipeB[0]);  // what the child side would read
  ASSERT_GE(readFd, 0);
  ASSERT_EQ(IpcPrepareParentPipesAfterFork(h), 0);
  // Two packets: a 3-byte payload and a 300-byte one, 7 + 304 = 311 bytes.
  const std::string bytes = Framed(std::string("6\0", 3)) + Framed(std::string(300, 'p'));
  // One call sends all 311 bytes and returns that count. The peer reads them unchanged, and a
  // length of zero is refused.
  EXPECT_EQ(IpcSendPackets(h, bytes.data(), int(bytes.size())), int(bytes.size()));
  std::string got(bytes.size(), '\0');
  ASSERT_EQ(read(readFd, got.data(), got.size()), ssize_t(bytes.size()));
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(IpcSendPackets(h, bytes.data(), 0), -1);
  close(readFd);
  IpcClosePipes(h);
}
