// Reconnection of the controller connection: the agent side in this process on one end of
// a socket pair, the session manager in a thread of the test, reached again over TCP on
// 127.0.0.1. Waits are shortened through the environment.
#include "da/dacmn/reconnect.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmn/cmninit.h"
#include "cmn/erh.h"
#include "cmn/version.h"
#include "dacmn/peerwire.h"
#include "ipc/ipc.h"
#include "ipc/ipcshm.h"
#include "testutil.h"

namespace {

using Fields = std::vector<std::string>;

// Each test starts with the controller connection as handle h on one end of a socket pair whose
// other end, peer, belongs to the test, and with the agent's reconnection aimed at a listener on
// 127.0.0.1.
class Reconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    CmnSetProgname("RCTEST");
    ASSERT_EQ(IpcInit(), 0);
    int sv[2];
    // Closing sv[1] later through Break() is what makes the next send or receive on h fail.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peer = sv[1];
    h = IpcAttachConnection(sv[0], sv[0]);
    // h is then registered as the controller connection; RcReconnect acts only on that handle, as
    // OnlyTheControllerConnectionIsReconnected shows.
    ASSERT_GE(h, 0);
    *DaConIpcHandle() = h;
    // 4711 comes back as the fourth field of the MSG_RECONNECT request checked by
    // ExpectedReconnect.
    DacmnGetPtd()->daId = 4711;
    DaSetReconnectHost("127.0.0.1");
    DaSetReconnectPort(listener.port);
  }
  void TearDown() override {
    // The session manager thread may still use the fixture's fields, so it is joined before
    // anything is closed or reset.
    if (sm.joinable()) sm.join();
    if (peer >= 0) close(peer);
    // Port 0 turns reconnection off again, as the first test shows.
    DaSetReconnectPort(0);
    *DaConIpcHandle() = -1;
    ErhClearErrorM("test", __LINE__);
    IpcExit();
  }
  // The session manager breaks the inherited connection.
  void Break() {
    close(peer);
    peer = -1;
  }
  // The session manager takes the agent's call: records MSG_RECONNECT, answers `answer`,
  // then runs `then` on the new connection.
  void Serve(int answer, std::function<void(int)> then = nullptr) {
    // Only one connection is accepted; the tests answer 67 where the agent must go on and 68 where
    // the send must fail.
    sm = std::thread([this, answer, then] {
      const int fd = listener.Accept();
      // Without an accepted connection the thread ends and hello stays empty.
      if (fd < 0) return;
      std::string payload;
      if (peerwire::ReadPayload(fd, &payload)) {
        hello = peerwire::Fields(payload);
        peerwire::SendMessage(fd, {std::to_string(answer)});
        // `then` runs on the same descriptor before it is closed, so it sees whatever the agent
        // sends after the answer.
        if (then) then(fd);
      }
      close(fd);
    });
  }
  Fields ExpectedReconnect() const {
    char version[256];
    MakeShortVersionString(sizeof version, version);
    // The fields are 66, the program name set in SetUp, the short version string, daId 4711, then
    // two zeros.
    return {"66", "RCTEST", version, "4711", "0", "0"};
  }

  // The reconnection reads its retry count, acknowledgement wait and pause from these names; two
  // tests lower a value further with setenv.
  vexa_test::EnvGuard retry{"KZ2RECONNECT_RETRY", "3"};
  vexa_test::EnvGuard ack{"KZ2RECONNECT_ACK", "10"};
  vexa_test::EnvGuard pause{"KZ2RECONNECT_PAUSE", "1"};
  peerwire::Listener listener;
  std::thread sm;
  int h = -1;
  int peer = -1;
  Fields hello;  // the MSG_RECONNECT the session manager got
};

// Builds a message with the given number and at most one text field; the caller frees it with
// StrMsgDelete.
StrMsg* NewMessage(int number, const char* text) {
  StrMsg* const msg = StrMsgNew();
  StrMsgStartExL(msg, nullptr, 0, number, 0);
  if (text) StrMsgFAppendL(msg, "%s", text);
  return msg;
}

TEST_F(Reconnect, WithPortZeroAFailedSendReturnsAtOnceAndClosesNothing) {
  // Without a port no reconnection is tried: the failed send returns at once, the handle stays
  // open and registered, and a receive reports 0.
  DaSetReconnectPort(0);
  Break();
  const char data[] = "33\0\0";
  // The literal's own terminating NUL is not sent, so the data ends in the two NULs written in it.
  EXPECT_LE(RcIpcSendData(h, data, sizeof data - 1), 0);
  EXPECT_EQ(IpcTestIpcHandle(h), 0);
  EXPECT_EQ(*DaConIpcHandle(), h);
  EXPECT_EQ(RcIpcReceiveData(h, nullptr, 0), 0);
}

TEST_F(Reconnect, InterruptedMessageArrivesAgainOnTheNewConnection) {
  std::string again;
  // After answering, the session manager reads the first payload of the new connection, which must
  // be the message whose send broke.
  Serve(67, [&](int fd) { peerwire::ReadPayload(fd, &again); });
  Break();
  StrMsg* msg = NewMessage(33, "status");
  EXPECT_GT(RcIpcSendMsg(h, msg), 0);
  sm.join();
  EXPECT_EQ(hello, ExpectedReconnect());
  EXPECT_EQ(peerwire::Fields(again), (Fields{"33", "status"}));
  EXPECT_EQ(*DaConIpcHandle(), h);
  EXPECT_EQ(ErhErrno(), 0);
  StrMsgDelete(&msg);
}

TEST_F(Reconnect, NewConnectionKeepsTheHandleNumberWhenALowerOneIsFree) {
  // Make the controller connection the second handle, then free the first.
  IpcCloseConnection(h);
  // h's slot was closed just before; the test requires the new socket pair to land above the
  // pipes' handle.
  const int low = IpcOpenPipes();
  ASSERT_GE(low, 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(peer);
  peer = sv[1];
  h = IpcAttachConnection(sv[0], sv[0]);
  ASSERT_GT(h, low);
  *DaConIpcHandle() = h;
  // With the lower handle freed, the reconnection must still give the controller connection its
  // old number h.
  IpcClosePipes(low);

  std::string again;
  Serve(67, [&](int fd) { peerwire::ReadPayload(fd, &again); });
  Break();
  const char data[] = "15\0 text\0\0";
  EXPECT_GT(RcIpcSendData(h, data, sizeof data - 1), 0);
  sm.join();
  EXPECT_EQ(*DaConIpcHandle(), h);
  EXPECT_EQ(peerwire::Fields(again), (Fields{"15", "text"}));
}

TEST_F(Reconnect, SendOfTheHandlesOwnMessageIsRepeatedWhole) {
  std::string again;
  Serve(67, [&](int fd) { peerwire::ReadPayload(fd, &again); });
  Break();
  // With no data given, RcIpcSendData sends the handle's own message, here just number 6 started
  // in place.
  StrMsg* const send = IpcGetStrMsg(h);
  ASSERT_EQ(StrMsgStartExL(send, nullptr, 0, 6, 0), 0);
  EXPECT_GT(RcIpcSendData(h, nullptr, 0), 0);
  sm.join();
  EXPECT_EQ(peerwire::Fields(again), (Fields{"6"}));
}

TEST_F(Reconnect, OtherAnswerThanReconnectedFailsTheSend) {
  // 68 is not the answer the agent waits for, so the send fails even though the request reached
  // the session manager.
  Serve(68);
  Break();
  const char data[] = "6\0\0";
  EXPECT_EQ(RcIpcSendData(h, data, sizeof data - 1), RC_FAILED);
  sm.join();
  EXPECT_EQ(hello, ExpectedReconnect());
}

TEST_F(Reconnect, ReceiveDataReportsTheReconnectionAndReceiveMsgWaitsForTheNextMessage) {
  Serve(67);
  Break();
  // A receive cut by a reconnection returns RC_RECONNECTED without data, so the caller learns that
  // the connection was replaced.
  EXPECT_EQ(RcIpcReceiveData(h, nullptr, 0), RC_RECONNECTED);
  sm.join();

  // Second break, this time during RcIpcReceiveMsg: it goes on on the new connection.
  IpcCloseConnection(h);  // as if broken; the session manager calls on the next failure
  // The handle is attached afresh to a pair whose other end is closed at once, so the next receive
  // fails and reconnects again.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  h = IpcAttachConnection(sv[0], sv[0]);
  *DaConIpcHandle() = h;
  close(sv[1]);
  Serve(67, [](int fd) { peerwire::SendMessage(fd, {"44", "go"}); });
  StrMsg msg;
  StrMsgInitL(&msg);
  // RcIpcReceiveMsg goes on past the reconnection and returns the byte count of the next message,
  // here number 44 with "go".
  const int n = RcIpcReceiveMsg(h, &msg);
  ASSERT_GT(n, 0);
  StrMsg view;
  StrMsgInitL(&view);
  EXPECT_EQ(StrParseStartNL(&view, StrMsgGetBufL(&msg), size_t(n)), 44);
  EXPECT_STREQ(StrParseNextL(&view), "go");
  StrMsgFreeL(&view);
  StrMsgFreeL(&msg);
}

TEST_F(Reconnect, UnreachableSessionManagerFailsAfterTheWindow) {
  // One try against a closed port: the send fails and the controller handle is set negative.
  setenv("KZ2RECONNECT_RETRY", "1", 1);
  close(listener.fd);  // nobody answers on the port any more
  listener.fd = -1;
  Break();
  const char data[] = "6\0\0";
  EXPECT_EQ(RcIpcSendData(h, data, sizeof data - 1), RC_FAILED);
  EXPECT_LT(*DaConIpcHandle(), 0);
}

TEST_F(Reconnect, SilentSessionManagerFailsAfterTheAckWait) {
  // The session manager takes the request but never answers, so the shortened acknowledgement wait
  // runs out and RcReconnect returns -1.
  setenv("KZ2RECONNECT_ACK", "1", 1);
  sm = std::thread([this] {
    const int fd = listener.Accept();
    std::string payload;
    if (fd >= 0) peerwire::ReadPayload(fd, &payload);
    // Readable returns once the agent side closes its end, which the test does after RcReconnect.
    peerwire::Readable(fd, 5000);  // until the agent gives up
    if (fd >= 0) close(fd);
  });
  Break();
  EXPECT_EQ(RcReconnect(h), -1);
  // Closing the new connection ends the thread's wait, so the join does not sit out the 5000.
  IpcCloseConnection(*DaConIpcHandle());  // the agent would now end
  sm.join();
}

TEST_F(Reconnect, OnlyTheControllerConnectionIsReconnected) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const int other = IpcAttachConnection(sv[0], sv[0]);
  ASSERT_GE(other, 0);
  // A handle other than the registered one is refused, and neither connection is closed.
  EXPECT_EQ(RcReconnect(other), -1);
  EXPECT_EQ(IpcTestIpcHandle(other), 0);
  EXPECT_EQ(IpcTestIpcHandle(h), 0);
  IpcCloseConnection(other);
  close(sv[1]);
}

// The host is kept up to 64 characters and null clears it; a port outside 0 to 65535, such as
// 70000 or -1, is kept as 0.
TEST(ReconnectState, SettersBoundWhatTheyKeep) {
  const std::string longHost(100, 'h');
  DaSetReconnectHost(longHost.c_str());
  EXPECT_EQ(std::string(DaGetReconnectHost()), longHost.substr(0, 64));
  DaSetReconnectHost(nullptr);
  EXPECT_STREQ(DaGetReconnectHost(), "");

  const struct {
    int port;
    int kept;
  } ports[] = {{5555, 5555}, {0, 0}, {65535, 65535}, {70000, 0}, {-1, 0}};
  for (const auto& p : ports) {
    DaSetReconnectPort(p.port);
    EXPECT_EQ(DaGetReconnectPort(), p.kept) << p.port;
  }
  DaSetReconnectID(99);
  EXPECT_EQ(DaGetReconnectState()->reconnectId, 99);
  DaSetReconnectPort(0);
}

}  // namespace
