// Transport context, message numbers, text-message wrappers and the protocol version
// negotiation, the agent side in this process and the peer on the other end of a socket
// pair in a thread of the test.
#include "da/dacmn/dacmn.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cmn/cmninit.h"
#include "cmn/ctxreg.h"
#include "cmn/erh.h"
#include "dacmn/peerwire.h"
#include "fakema.h"
#include "fakesm.h"
#include "ipc/ipc.h"
#include "ipc/ipcsys.h"
#include "ipc/ipcwait.h"
#include "testutil.h"

namespace {

using Fields = std::vector<std::string>;

// Every message number is the one the session manager or the media agent uses: the test
// peers keep theirs by hand, apart from the agents' headers.
TEST(DaMessageId, NumbersAreThePeersOwn) {
  // Some library constants appear in two rows because both test peers define their own copy, and
  // the name column marks which constant failed.
  const struct {
    int value;
    int peers;
    const char* name;
  } table[] = {
      {MSG_HELLO, fakesm::kMsgHello, "MSG_HELLO"},
      {MSG_ABORT, fakesm::kMsgAbort, "MSG_ABORT"},
      {MSG_ABORT, fakema::kMsgAbort, "MSG_ABORT"},
      {MSG_MSG, fakema::kMsgReport, "MSG_MSG"},
      {MSG_BROWSE_DONE, fakesm::kMsgBrowseDone, "MSG_BROWSE_DONE"},
      {MSG_STOP, fakesm::kMsgStop, "MSG_STOP"},
      {MSG_STOP, fakema::kMsgStop, "MSG_STOP"},
      {MSG_CON, fakema::kMsgConsole, "MSG_CON"},
      {MSG_LISTEN, fakema::kMsgListen, "MSG_LISTEN"},
      {MSG_LISTEN, fakesm::kMsgBrowseReady, "MSG_LISTEN"},
      {MSG_MSGFMT, fakesm::kMsgReport, "MSG_MSGFMT"},
      {MSG_DATA, fakema::kMsgData, "MSG_DATA"},
      {MSG_OPEN, fakema::kMsgOpen, "MSG_OPEN"},
      {MSG_CLOSE, fakema::kMsgClose, "MSG_CLOSE"},
      {MSG_STATUS, fakesm::kMsgStatus, "MSG_STATUS"},
      {MSG_RESET, fakesm::kMsgReset, "MSG_RESET"},
      {MSG_RESUME, fakesm::kMsgResume, "MSG_RESUME"},
      {MSG_RECONNECT, fakesm::kMsgReconnect, "MSG_RECONNECT"},
      {MSG_RECONNECTED, fakesm::kMsgReconnected, "MSG_RECONNECTED"},
      {MSG_PROTOCOL, fakesm::kMsgProtocol, "MSG_PROTOCOL"},
      {MSG_PROTOCOL, fakema::kMsgProtocol, "MSG_PROTOCOL"},
      {MSG_BEGIN, fakesm::kMsgBegin, "MSG_BEGIN"},
      {MSG_OPTIONS, fakesm::kMsgOptions, "MSG_OPTIONS"},
      {MSG_DATA_NOMEMCPY, fakema::kMsgDataNoMemcpy, "MSG_DATA_NOMEMCPY"},
      {MSG_OPEN_NOMEMCPY, fakema::kMsgOpenNoMemcpy, "MSG_OPEN_NOMEMCPY"},
      {MSG_PROBE, fakema::kMsgProbe, "MSG_PROBE"},
      {MSG_DAMA_RECONNECT, fakema::kMsgDamaReconnect, "MSG_DAMA_RECONNECT"},
      {MSG_MA_BUFFER_STATE, fakema::kMsgMaBufferState, "MSG_MA_BUFFER_STATE"},
      {MSG_CHECKPOINT, fakesm::kMsgCheckpoint, "MSG_CHECKPOINT"},
      {MSG_BROWSE_LIST, fakesm::kMsgBrowseList, "MSG_BROWSE_LIST"},
      {MSG_BROWSE_CHUNK, fakesm::kMsgBrowseChunk, "MSG_BROWSE_CHUNK"},
  };
  // Every peer copy must match the library value, so a renumbered message fails here before it
  // reaches the wire tests.
  for (const auto& row : table) EXPECT_EQ(row.value, row.peers) << row.name;
  // The version table must hold 100 first and -1 second; the negotiation cases below agree to 100
  // and refuse 99 on that basis.
  EXPECT_EQ(daProtocolVersions[0], 100);
  EXPECT_EQ(daProtocolVersions[1], -1);
}

TEST(DacmnPtd, LivesInSlot12AndStartsWithoutHandles) {
  // Freeing the context first makes DacmnGetPtd build a fresh one, so the defaults checked below
  // do not depend on earlier tests.
  CmnFreeContextEx(pcmnMasterContext, CMN_CTX_DACMN);
  DacmnPtd* const ptd = DacmnGetPtd();
  ASSERT_NE(ptd, nullptr);
  EXPECT_EQ(CmnGetContextEx(pcmnMasterContext, CMN_CTX_DACMN), ptd);
  EXPECT_EQ(ptd->maIpcHandle, -1);
  EXPECT_EQ(ptd->conIpcHandle, -1);
  EXPECT_EQ(ptd->reconnectPort, 0);
  // Both accessors return pointers into the same context block, which is why writing through them
  // below changes the context.
  EXPECT_EQ(DaConIpcHandle(), &ptd->conIpcHandle);
  EXPECT_EQ(MaIpcHandle(), &ptd->maIpcHandle);
  EXPECT_EQ(maIpcBuffer, nullptr);  // until an agent's main program allocates it

  *DaConIpcHandle() = 7;
  *MaIpcHandle() = 8;
  // After the context is freed, the accessors build a new block, so the 7 and 8 written above are
  // gone and both read -1 again.
  CmnFreeContextEx(pcmnMasterContext, CMN_CTX_DACMN);
  EXPECT_EQ(*DaConIpcHandle(), -1);
  EXPECT_EQ(*MaIpcHandle(), -1);
}

TEST(DacmnPtd, BuildIdFitsThePeersSubversionField) {
  // The build id is sent as a field of the protocol reply (the "build" placeholder below), so it
  // must be non-empty and shorter than DA_PROTOCOL_TEXT_MAX.
  EXPECT_GT(strlen(DaBuildIdText()), 0u);
  EXPECT_LT(strlen(DaBuildIdText()), size_t(DA_PROTOCOL_TEXT_MAX));
}

// The agent end of a socket pair as an IPC handle; the peer end is `peer`.
class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    CmnSetProgname("DACMNTEST");
    // IpcInit must run before IpcAttachConnection; sv[0] serves as both the read and the write
    // descriptor of the handle, while sv[1] stays a raw socket for peerwire framing.
    ASSERT_EQ(IpcInit(), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peer = sv[1];
    h = IpcAttachConnection(sv[0], sv[0]);
    ASSERT_GE(h, 0);
  }
  void TearDown() override {
    // Some tests close h themselves and set it to -1, so it is closed here only while it is still
    // open; clearing the error keeps one test's error from reaching the next.
    if (h >= 0 && IpcTestIpcHandle(h) == 0) IpcCloseConnection(h);
    if (peer >= 0) close(peer);
    ErhClearErrorM("test", __LINE__);
    IpcExit();
  }
  int h = -1;
  int peer = -1;
};

using StrMsgWrappers = Connection;

TEST_F(StrMsgWrappers, SendTheTextWithItsFinalNul) {
  StrMsg msg;
  StrMsgInitL(&msg);
  ASSERT_EQ(StrMsgStartExL(&msg, nullptr, 0, MSG_STATUS, 0), 0);
  // The format "%d%s" adds two fields after the message number, so the peer expects the payload
  // 33, 12, abc, each with its final NUL.
  ASSERT_EQ(StrMsgFAppendL(&msg, "%d%s", 12, "abc"), 0);
  EXPECT_GT(IpcSendStrMsgL(h, &msg), 0);
  std::string payload;
  ASSERT_TRUE(peerwire::ReadPayload(peer, &payload));
  EXPECT_EQ(payload, peerwire::Text({"33", "12", "abc"}));
  StrMsgFreeL(&msg);
}

TEST_F(StrMsgWrappers, AsynchronousSendOfAMessageArrivesWhole) {
  StrMsg msg;
  StrMsgInitL(&msg);
  ASSERT_EQ(StrMsgStartExL(&msg, nullptr, 0, MSG_DATA, 0), 0);
  const std::string big(300, 'b');  // more than one small packet
  ASSERT_EQ(StrMsgFAppendL(&msg, "%s", big.c_str()), 0);
  // The asynchronous send only queues the message and returns 0; the bytes leave during the flush
  // below.
  ASSERT_EQ(IpcSendStrMsgAsyncL(h, &msg), 0);
  std::string payload;
  // The reader drains the socket in parallel, so IpcFlushAsyncHandle can push all 300 bytes out
  // within its limit of 5 and return 1.
  std::thread reader([&] { peerwire::ReadPayload(peer, &payload); });
  EXPECT_EQ(IpcFlushAsyncHandle(h, 5), 1);
  reader.join();
  EXPECT_EQ(payload, peerwire::Text({"24", big}));
  StrMsgFreeL(&msg);
}

TEST_F(StrMsgWrappers, HandlesOwnMessageGoesOutWholeSynchronouslyOrAsynchronously) {
  // The handle's own message is set up for asynchronous use before it is filled, because the same
  // message is later sent both ways.
  ASSERT_EQ(IpcSetAsyncDynBuf(h), 0);
  StrMsg* const send = IpcGetStrMsg(h);
  ASSERT_NE(send, nullptr);
  ASSERT_EQ(StrMsgStartExL(send, nullptr, 0, MSG_LISTEN, 0), 0);
  ASSERT_EQ(StrMsgFAppendL(send, "%d%d", 1, 2), 0);
  const std::string listen = peerwire::Text({"10", "1", "2"});
  // The synchronous send returns the payload size plus 4 for the big-endian length word.
  EXPECT_EQ(IpcSendStrMsg(h), int(listen.size()) + 4);
  std::string payload;
  ASSERT_TRUE(peerwire::ReadPayload(peer, &payload));
  EXPECT_EQ(payload, listen);

  const std::string big(300, 'q');  // more than one small packet
  ASSERT_EQ(StrMsgStartExL(send, nullptr, 0, MSG_CON, 0), 0);
  ASSERT_EQ(StrMsgFAppendL(send, "%s", big.c_str()), 0);
  ASSERT_EQ(IpcSendStrMsgAsync(h), 0);
  // Right after queueing, the handle reports that it cannot take another asynchronous send until
  // the flush below completes.
  EXPECT_EQ(IpcCanSendAsync(h), 0);
  std::thread reader([&] { peerwire::ReadPayload(peer, &payload); });
  EXPECT_EQ(IpcFlushAsyncHandle(h, 5), 1);
  reader.join();
  EXPECT_EQ(payload, peerwire::Text({"9", big}));
}

TEST_F(StrMsgWrappers, ReceiveIntoTheCallersMessageAndLeaveTheHandlesAlone) {
  StrMsg* const own = IpcGetReceiveStrMsg(h);
  ASSERT_NE(own, nullptr);
  ASSERT_TRUE(peerwire::SendMessage(peer, {"44", "first"}));
  ASSERT_TRUE(peerwire::SendMessage(peer, {"6"}));
  // A peeked packet is held in the handle's own message: the wrapper must deliver it.
  ASSERT_GT(IpcPeekData(h, nullptr, 0), 0);

  StrMsg msg;
  StrMsgInitL(&msg);
  const int n1 = IpcReceiveStrMsgL(h, &msg);
  ASSERT_EQ(n1, int(peerwire::Text({"44", "first"}).size()));
  StrMsg view;
  StrMsgInitL(&view);
  // StrParseStartNL returns the message number and leaves the parser at the next field, which must
  // be "first".
  EXPECT_EQ(StrParseStartNL(&view, StrMsgGetBufL(&msg), size_t(n1)), 44);
  EXPECT_STREQ(StrParseNextL(&view), "first");
  StrMsgFreeL(&view);

  const int n2 = IpcReceiveStrMsgL(h, &msg);
  // The message holding only number 6 takes 3 bytes with its NUL, as peerwire::Text({"6"}) builds
  // it.
  ASSERT_EQ(n2, 3);
  StrMsgInitL(&view);
  EXPECT_EQ(StrParseStartNL(&view, StrMsgGetBufL(&msg), size_t(n2)), 6);
  StrMsgFreeL(&view);
  // After both receives, the handle still owns the same message it held before.
  EXPECT_EQ(IpcGetReceiveStrMsg(h), own);

  close(peer);
  peer = -1;
  // Once the peer end is closed, the receive returns 0 rather than an error.
  EXPECT_EQ(IpcReceiveStrMsgL(h, &msg), 0);
  StrMsgFreeL(&msg);
}

TEST_F(StrMsgWrappers, ReceiveWithATimeLimitGivesUpOnASilentPeer) {
  StrMsg* const own = IpcGetReceiveStrMsg(h);
  StrMsg msg;
  StrMsgInitL(&msg);
  // The stubbed poll always reports nothing ready, so the receive can only end by reaching its
  // limit of 3.
  ipcSysOps.poll = [](struct pollfd*, nfds_t, int) { return 0; };  // nothing ever comes
  const int silent = IpcReceiveStrMsgExL(h, &msg, 3);
  // The real system operations are restored before the first assertion, so a failing check cannot
  // leave the stub in place for later tests.
  IpcSysOpsReset();
  EXPECT_EQ(silent, -1);
  EXPECT_EQ(ErhErrno(), IPC_EREAD);
  EXPECT_EQ(ErhSysErrno(), ETIMEDOUT);
  EXPECT_EQ(IpcGetReceiveStrMsg(h), own);  // the handle's own message is back in place
  ErhClearErrorM("test", __LINE__);

  // The caller's message is used again after the time-out, which shows the failed receive left it
  // usable.
  ASSERT_TRUE(peerwire::SendMessage(peer, {"67"}));
  const int n = IpcReceiveStrMsgExL(h, &msg, 3);
  ASSERT_EQ(n, int(peerwire::Text({"67"}).size()));
  StrMsg view;
  StrMsgInitL(&view);
  EXPECT_EQ(StrParseStartNL(&view, StrMsgGetBufL(&msg), size_t(n)), 67);
  StrMsgFreeL(&view);
  StrMsgFreeL(&msg);
}

// One negotiation: the peer's messages in order (the first before the check, each next one
// after the agent's reply), the result, the replies the peer must get, and the number of
// the message the check leaves parsed with its first field.
struct ProtocolCase {
  const char* name;
  std::vector<std::string> peerSends;  // payloads
  int expected;
  std::vector<Fields> replies;  // "build" and "prog" stand for the agent's texts
  // A value of -1 skips the check of what the negotiation left parsed; leftField is then ignored.
  int leftNumber;               // -1: not looked at
  const char* leftField;
  bool withSize;  // DaProtocolCheckN with the received size
};

std::string Offer(const std::string& version, const std::string& flags,
                  const std::string& subversion = "A.01.00") {
  // An offer carries the number 267, then 1, the version, 600, the subversion, MA and the flags;
  // the agent's replies carry 27 in place of 1 and echo the version.
  return peerwire::Text({"267", "1", version, "600", subversion, "MA", flags});
}

std::vector<ProtocolCase> Cases() {
  // The message with number 10 follows a successful negotiation, and cases expect its first field,
  // 4711, to be the next one parsed.
  const std::string geometry = peerwire::Text({"10", "4711", "8"});
  // The 40-byte and 5000-byte subversions are still agreed, and the reply never echoes the
  // subversion, only the build id and program name.
  const std::string sub40(40, 's');
  return {
      {"FirstMessageNotProtocolReturnsOneWithoutReply", {geometry}, 1, {}, 10, "4711", false},
      {"ValidOfferIsAgreedAndTheNextMessageIsLeftParsed",
       {Offer("100", "2"), geometry},
       0,
       {{"267", "27", "100", "600", "build", "prog", "2"}},
       10,
       "4711",
       false},
      {"RefusedVersionIsAnsweredWithFlagsZeroUntilANewOffer",
       {Offer("99", "2"), Offer("100", "2"), geometry},
       0,
       {{"267", "27", "99", "600", "build", "prog", "0"},
        {"267", "27", "100", "600", "build", "prog", "2"}},
       10,
       "4711",
       false},
      {"FlagsWithoutBitTwoEndTheCheckBeforeAnyReply", {Offer("100", "1")}, -1, {}, -1, "", false},
      {"LongSubversionIsKeptShortAndAgreed",
       {Offer("100", "2", sub40), geometry},
       0,
       {{"267", "27", "100", "600", "build", "prog", "2"}},
       10,
       "4711",
       false},
      {"HugeSubversionIsKeptShortAndAgreed",
       {Offer("100", "6", std::string(5000, 'x')), geometry},
       0,
       {{"267", "27", "100", "600", "build", "prog", "2"}},
       10,
       "4711",
       false},
      {"OfferWithoutFlagsIsRefused",
       {peerwire::Text({"267", "1", "100", "600", "A", "MA"})},
       -1,
       {},
       -1,
       "",
       false},
      {"OfferWithNonNumericVersionIsRefused",
       {peerwire::Text({"267", "1", "x100", "600", "A", "MA", "2"})},
       -1,
       {},
       -1,
       "",
       false},
      {"RefusalAnsweredByAnotherMessageFails",
       {Offer("99", "2"), geometry},
       -1,
       {{"267", "27", "99", "600", "build", "prog", "0"}},
       -1,
       "",
       false},
      {"UnendedFirstMessageFails", {std::string("267\0 1\0 100", 11)}, -1, {}, -1, "", true},
      {"UnendedMessageInTheLoopFails",
       {Offer("99", "2"), std::string("267\0 1\0 100", 11)},
       -1,
       {{"267", "27", "99", "600", "build", "prog", "0"}},
       -1,
       "",
       false},
  };
}

class ProtocolCheck : public Connection, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(ProtocolCheck, Negotiates) {
  const ProtocolCase& c = GetParam();
  std::vector<std::string> got;
  // The peer: first message, then one more for every reply; afterwards it collects
  // whatever else arrives until the agent side closes.
  std::thread peerThread([&] {
    // Every message except the last waits for one agent reply before the next is sent, which
    // matches refusals answered by a new offer.
    for (size_t i = 0; i < c.peerSends.size(); ++i) {
      if (!peerwire::SendPayload(peer, c.peerSends[i])) return;
      if (i + 1 == c.peerSends.size()) break;
      std::string reply;
      if (!peerwire::ReadPayload(peer, &reply, 5000)) return;
      got.push_back(reply);
    }
    std::string more;
    while (peerwire::ReadPayload(peer, &more, 5000)) got.push_back(more);
  });

  // The first message is received before the check, and its size n feeds DaProtocolCheckN for the
  // unended-message case.
  const int n = IpcReceiveData(h, nullptr, 0);
  ASSERT_GT(n, 0);
  const int result =
      c.withSize ? DaProtocolCheckN(h, nullptr, size_t(n)) : DaProtocolCheck(h, nullptr);
  EXPECT_EQ(result, c.expected);
  if (c.leftNumber >= 0) {
    StrMsg* const recv = IpcGetReceiveStrMsg(h);
    ASSERT_NE(recv, nullptr);
    EXPECT_STREQ(StrParseNextL(recv), c.leftField);
  }
  // Closing the agent end makes the peer's collecting loop fail its read and end, so join returns;
  // h becomes -1 so TearDown skips it.
  IpcCloseConnection(h);
  h = -1;
  peerThread.join();

  // The count must match exactly, so an extra reply, such as one sent after a refusal that ends
  // the check, fails the case.
  ASSERT_EQ(got.size(), c.replies.size());
  for (size_t i = 0; i < got.size(); ++i) {
    Fields expected = c.replies[i];
    for (std::string& f : expected) {
      // The placeholders are swapped for the agent's own texts before the comparison, so the table
      // stays independent of build and program name.
      if (f == "build") f = DaBuildIdText();
      if (f == "prog") f = CmnGetProgname();
    }
    EXPECT_EQ(peerwire::Fields(got[i]), expected) << "reply " << i;
  }
}

// Each case's name becomes the test name, which is why the names contain no spaces.
INSTANTIATE_TEST_SUITE_P(Offers, ProtocolCheck, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Connection, ProtocolCheckOnABadHandleFailsAndLeavesNoError) {
  // Handle 999 was never attached: the check fails, yet it leaves ErhErrno at 0.
  EXPECT_EQ(DaProtocolCheck(999, nullptr), -1);
  EXPECT_EQ(ErhErrno(), 0);
}

TEST_F(Connection, ProtocolCheckOfAGivenTextUsesIt) {
  std::string offer = Offer("100", "2");
  std::thread peerThread([&] {
    std::string reply;
    // When the offer is passed as text, nothing is read from the socket for it, so the peer first
    // reads the agreement and then sends the message that follows.
    if (peerwire::ReadPayload(peer, &reply, 5000)) peerwire::SendMessage(peer, {"10", "1", "2"});
  });
  EXPECT_EQ(DaProtocolCheckN(h, offer.data(), offer.size()), 0);
  peerThread.join();
  // After agreement, the next message is left parsed past its number, so its first field "1" comes
  // next.
  EXPECT_STREQ(StrParseNextL(IpcGetReceiveStrMsg(h)), "1");
}

TEST(DaIdentificationTimeout, IsTwentyMinutesUnlessShortenedForTests) {
  const struct {
    const char* value;
    int seconds;
  } cases[] = {{nullptr, 1200}, {"3", 3}, {"-3", 1200}, {"0", 1200}, {"soon", 1200}};
  for (const auto& c : cases) {
    // Each guard sets or unsets the variable for one row and restores it when the iteration ends.
    vexa_test::EnvGuard guard("KZ2MSGBEGIN_TIMEOUT", c.value);
    EXPECT_EQ(DaIdentificationTimeout(), c.seconds) << (c.value ? c.value : "unset");
  }
}

}  // namespace
