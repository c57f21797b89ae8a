// IPC connections, handle table and packet framing over real socket pairs, TCP on
// 127.0.0.1, pipes and forked processes: table bookkeeping, the write pattern of small
// and large packets, length words from a peer, time limits, closed peers, interrupted
// calls, listening in a port range, graceful shutdown, the throttle settings, SIGINT, and
// the read-ahead of packets that arrive cut or joined.
#include "ipc/ipc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cmn/cmninit.h"
#include "cmn/cmnsig.h"
#include "cmn/erh.h"
#include "cmn/strmsg.h"
#include "ipc/ipcshm.h"
#include "ipc/ipctest.h"
#include "ipc/ipcwait.h"
#include "testutil.h"

using ipc_test::ClearError;
using ipc_test::Pattern;
using ipc_test::Pending;
using ipc_test::ReadN;
using ipc_test::Word;
using ipc_test::WriteAll;
using vexa_test::EnvGuard;

namespace {

// Byte counts asked of each write call, appended by RecordingWrite and ThreeByteWrite; each test
// clears it just before the step it checks and compares it with the split it expects.
std::vector<size_t> writeSizes;

// Installed as ipcSysOps.write, it logs the count and then does the real write unchanged, so a
// test sees how a send splits its bytes into calls (the length word and payload together, or
// apart).
ssize_t RecordingWrite(int fd, const void* buf, size_t count) {
  writeSizes.push_back(count);
  return ::write(fd, buf, count);
}

// Every read through the seam fails with EINTR, so a library that retried it unconditionally would
// loop forever; it is used only while a termination signal is pending.
ssize_t InterruptedRead(int, void*, size_t) {
  errno = EINTR;
  return -1;
}

// The write counterpart: every write fails with EINTR and nothing reaches the peer.
ssize_t InterruptedWrite(int, const void*, size_t) {
  errno = EINTR;
  return -1;
}

// Installed as ipcSysOps.getaddrinfo; it answers every lookup with EAI_NONAME and leaves the
// result list unset, so a connect by name fails before any socket is connected.
int RefusingResolver(const char*, const char*, const struct addrinfo*, struct addrinfo**) {
  return EAI_NONAME;
}

// F_GETFD fails on a number that is not an open descriptor, so this tells whether the library
// closed a descriptor without changing its flags.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Hands out at most two bytes per read and takes at most three per write.
ssize_t TwoByteRead(int fd, void* buf, size_t count) {
  // Taking the smaller of count and 2 makes any larger read come back short, so exact reads must
  // loop: 5 bytes asked arrive as reads of 2, 2 and 1.
  return ::read(fd, buf, std::min<size_t>(count, 2));
}

// Logs what was asked but writes at most three bytes. For "0123456" the library asks 7 and gets 3,
// asks 4 and gets 3, then asks 1, which is the {7, 4, 1} log the short-transfer test expects.
ssize_t ThreeByteWrite(int fd, const void* buf, size_t count) {
  writeSizes.push_back(count);
  return ::write(fd, buf, std::min<size_t>(count, 3));
}

// The first call is interrupted, later ones go through.
int calls;

// Shares the global counter with WriteInterruptedOnce and the counting lambda; only the call that
// finds it at 0 fails, and it keeps growing so the test can read the total number of calls. Tests
// reset it to 0 before installing the hook.
ssize_t ReadInterruptedOnce(int fd, void* buf, size_t count) {
  if (calls++ == 0) {
    errno = EINTR;
    return -1;
  }
  return ::read(fd, buf, count);
}

// Like ReadInterruptedOnce but for write; the later calls write the whole count.
ssize_t WriteInterruptedOnce(int fd, const void* buf, size_t count) {
  if (calls++ == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, buf, count);
}

// As ipcSysOps.poll it reports no ready descriptor at once, whatever the timeout, so a limited
// wait expires without the test really waiting.
int NothingComes(struct pollfd*, nfds_t, int) { return 0; }

// Pause lengths in microseconds that the throttle asked for through ipcSysOps.sleepUs.
std::vector<int64_t> pauses;

// Records the pause instead of sleeping, so throttle tests run at full speed and compare the
// amounts.
void RecordPause(int64_t microseconds) { pauses.push_back(microseconds); }

// Does nothing; its address serves as a recognisable prior action that tests install and later
// expect the library to give back.
void NoteSignal(int) {}

// A null new action makes sigaction only read the current disposition; SIG_IGN and SIG_DFL show up
// in sa_handler like any handler.
void (*CurrentAction(int signal))(int) {
  struct sigaction action;
  sigaction(signal, nullptr, &action);
  return action.sa_handler;
}

// The getsockopt result is not checked: a failing call leaves on at 0, which reads as switched
// off.
int KeepAliveOf(int fd) {
  int on = 0;
  socklen_t length = sizeof on;
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &length);
  return on;
}

// Runs `body` in a forked child and returns its wait status.
template <typename Body>
int InChild(Body body) {
  // Empties all stdio buffers before forking, so the child starts with nothing buffered from the
  // parent.
  fflush(nullptr);
  const pid_t pid = fork();
  // The child ends with _exit, which skips atexit handlers and static destructors, so the
  // library's and gtest's exit work runs only in the parent; the body's return becomes the exit
  // status (its low 8 bits).
  if (pid == 0) _exit(body());
  int status = 0;
  // Blocks until that child ends; callers decode the status with WIFEXITED, WEXITSTATUS and
  // WTERMSIG.
  waitpid(pid, &status, 0);
  return status;
}

// Sockets bound (not listening) to `count` consecutive ports; empty when none were found.
std::vector<int> OccupyConsecutivePorts(int count, int* first) {
  // Each of up to 50 attempts asks the system for one free port to use as a base, then tries to
  // bind the count ports that start there.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // addr is zero, so this binds port 0 and the system picks a free port; the probe is closed at
    // once, so the base is only likely free and a later bind in the run may still fail.
    bind(probe, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(probe, reinterpret_cast<struct sockaddr*>(&addr), &length);
    close(probe);
    const int base = ntohs(addr.sin_port);
    // A run that would go past port 65535 cannot exist, so that base is skipped.
    if (base + count > 65535) continue;
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
      const int s = socket(AF_INET, SOCK_STREAM, 0);
      // addr still holds INADDR_ANY from the probe and only the port changes. The held sockets are
      // bound but never listen, so the ports are taken for another bind yet nothing accepts
      // connections on them.
      addr.sin_port = htons(uint16_t(base + i));
      if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        close(s);
        break;
      }
      held.push_back(s);
    }
    // The whole run is bound: the base goes out through first, and the caller owns the open
    // sockets and must close them.
    if (int(held.size()) == count) {
      *first = base;
      return held;
    }
    // A partial run is given up: its sockets are closed and another base is tried.
    for (int s : held) close(s);
  }
  // An empty vector after 50 failed attempts; callers assert the size they need.
  return {};
}

// Every test expects to start with an initialised instance and an empty handle table (the first
// handle found is 0). Tests replace ipcSysOps members freely and mostly do not put them back
// themselves.
class IpcTest : public ipc_test::IpcFixture {};

// ---- Handle table ----------------------------------------------------------------------

TEST_F(IpcTest, ReusesLowestHandleAndLowersHighWaterPastFreeSlots) {
  // Handles come lowest free slot first; highWater is one past the highest slot in use, inUse the
  // number of entries taken.
  IpcInstancePtd* const inst = IpcMyInstance();
  ASSERT_EQ(IpcFindEmptyIpcHandle(), 0);
  ASSERT_EQ(IpcFindEmptyIpcHandle(), 1);
  ASSERT_EQ(IpcFindEmptyIpcHandle(), 2);
  EXPECT_EQ(inst->highWater, 3);
  EXPECT_EQ(inst->inUse, 3);

  // Freeing slot 1 leaves highWater at 3 because slot 2 is still taken, and the next find takes
  // back 1, the lowest free slot.
  ASSERT_EQ(IpcReleaseIpcHandle(1), 0);
  EXPECT_EQ(inst->highWater, 3);
  EXPECT_EQ(IpcFindEmptyIpcHandle(), 1);

  // With only slot 0 left, highWater falls past both free slots to 1, not just to 2.
  ASSERT_EQ(IpcReleaseIpcHandle(1), 0);
  ASSERT_EQ(IpcReleaseIpcHandle(2), 0);
  EXPECT_EQ(inst->highWater, 1);
  EXPECT_EQ(inst->inUse, 1);
  // Table bookkeeping alone raises no event.
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_NO_EVENT);
}

// A fresh entry has no type, both descriptors at -1, and sends and receives through the global
// StrMsg until IpcSetStrMsg installs others.
TEST_F(IpcTest, FreshEntryStartsUnsetWithTheDefaultMessage) {
  const int h = IpcFindEmptyIpcHandle();
  const IpcHandleEntry* const e = IpcGetEntry(h);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, IPC_TYPE_UNSET);
  EXPECT_EQ(e->localState, -1);
  EXPECT_EQ(e->readFd, -1);
  EXPECT_EQ(e->writeFd, -1);
  EXPECT_EQ(e->sendMsg, StrMsgGetGlobal());
  EXPECT_EQ(e->recvMsg, e->sendMsg);
}

TEST_F(IpcTest, FullTableRefusesWith3002) {
  // Filling all IPC_MAX_HANDLES slots in order; one more find returns -1, sets IPC_ETABLEFULL and
  // records a fail event.
  for (int i = 0; i < IPC_MAX_HANDLES; ++i) ASSERT_EQ(IpcFindEmptyIpcHandle(), i);
  EXPECT_EQ(IpcFindEmptyIpcHandle(), -1);
  EXPECT_EQ(ErhErrno(), IPC_ETABLEFULL);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_FAIL_EVENT);
}

TEST_F(IpcTest, RefusesHandlesOutOfRangeOrNotInUse) {
  // Below the range, one past the last slot, and 7, which is in range but not handed out in an
  // empty table. Each accessor answers null or -1, and the failing handle is recorded as
  // lastEventHandle.
  for (int h : {-1, int(IPC_MAX_HANDLES), 7}) {
    ClearError();
    EXPECT_EQ(IpcGetEntry(h), nullptr) << h;
    EXPECT_EQ(ErhErrno(), IPC_EBADHANDLE) << h;
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_FAIL_EVENT);
    EXPECT_EQ(IpcMyInstance()->lastEventHandle, h);
    EXPECT_EQ(IpcTestIpcHandle(h), -1);
    EXPECT_EQ(IpcGetReadSocket(h), -1);
  }
}

// Once the instance is gone, calls that need it fail with IPC_ENOTINIT, and a second IpcExit still
// returns 0. IpcInit also returns 0 when repeated, and the test leaves an instance behind.
TEST_F(IpcTest, WithoutInstanceRefusesWith3004) {
  ASSERT_EQ(IpcExit(), 0);
  EXPECT_EQ(IpcIsInitialized(), 0);
  EXPECT_EQ(IpcGetEntry(0), nullptr);
  EXPECT_EQ(ErhErrno(), IPC_ENOTINIT);
  EXPECT_EQ(IpcGetListenPort(), IPC_NO_LISTEN_PORT);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_FAIL_EVENT);
  EXPECT_EQ(IpcExit(), 0);
  ASSERT_EQ(IpcInit(), 0);
  EXPECT_EQ(IpcInit(), 0);
}

// Installing the same pair a second time must leave both usable. The send that follows builds from
// send (text "still"), which a null data pointer selects; setting nulls afterwards puts back the
// global message.
TEST_F(IpcTest, SetStrMsgKeepsContextsThatAreInstalledAgain) {
  int peer;
  const int h = AttachPair(&peer);
  StrMsg* const send = StrMsgNew();
  StrMsg* const recv = StrMsgNew();
  ASSERT_EQ(IpcSetStrMsg(h, send, recv), 0);
  ASSERT_EQ(IpcSetStrMsg(h, send, recv), 0);
  ASSERT_EQ(IpcGetStrMsg(h), send);
  ASSERT_EQ(StrMsgMakeL(send, nullptr, 0, 7, "still", nullptr), 0);
  EXPECT_GT(IpcSendData(h, nullptr, 0), 0);
  ASSERT_EQ(IpcSetStrMsg(h, nullptr, nullptr), 0);
  EXPECT_EQ(IpcGetReceiveStrMsg(h), StrMsgGetGlobal());
}

// With a real handle, the event is stored both as the instance's last event with that handle and
// on the entry itself.
TEST_F(IpcTest, SetEventRecordsTheInstancesPairAndTheHandlesEvent) {
  int peer;
  const int h = AttachPair(&peer);
  IpcSetEvent(h, IPC_SENT_EVENT);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_SENT_EVENT);
  EXPECT_EQ(IpcMyInstance()->lastEventHandle, h);
  EXPECT_EQ(IpcGetLastIpcHandleEvent(h), IPC_SENT_EVENT);
  // Handle -1 changes the instance's pair only.
  IpcSetEvent(-1, IPC_TIMEOUT_EVENT);
  EXPECT_EQ(IpcGetLastIpcEvent(), IPC_TIMEOUT_EVENT);
  EXPECT_EQ(IpcMyInstance()->lastEventHandle, -1);
  EXPECT_EQ(IpcGetLastIpcHandleEvent(h), IPC_SENT_EVENT);
}

// ---- Attaching and closing -------------------------------------------------------------

TEST_F(IpcTest, AttachingTheSameDescriptorsTwiceReturnsTheSameHandle) {
  // Descriptors already held by handle h find that entry again instead of taking a new slot, so
  // inUse stays 1.
  int peer;
  const int h = AttachPair(&peer);
  const int fd = IpcGetReadSocket(h);
  EXPECT_EQ(IpcAttachConnection(fd, fd), h);
  EXPECT_EQ(IpcMyInstance()->inUse, 1);
  EXPECT_EQ(IpcHandleIsLocal(h), 1);
}

// Stepping up from 900 until a number is not open yields a surely closed descriptor; attaching it
// fails with IPC_ENOTOPEN and EBADF and leaves no entry behind.
TEST_F(IpcTest, AttachRefusesDescriptorsThatAreNotOpen) {
  int fd = 900;
  while (IsOpen(fd)) ++fd;
  EXPECT_EQ(IpcAttachConnection(fd, fd), -1);
  EXPECT_EQ(ErhErrno(), IPC_ENOTOPEN);
  EXPECT_EQ(ErhSysErrno(), EBADF);
  EXPECT_EQ(IpcMyInstance()->inUse, 0);
}

// IpcExit closes the descriptors of both handles; init runs again afterwards so the fixture still
// has an instance.
TEST_F(IpcTest, ExitClosesEveryHandle) {
  int peerA, peerB;
  const int a = AttachPair(&peerA);
  const int b = AttachPair(&peerB);
  const int fdA = IpcGetReadSocket(a);
  const int fdB = IpcGetReadSocket(b);
  ASSERT_EQ(IpcExit(), 0);
  EXPECT_FALSE(IsOpen(fdA));
  EXPECT_FALSE(IsOpen(fdB));
  EXPECT_EQ(ErhErrno(), 0);
  ASSERT_EQ(IpcInit(), 0);
}

// Ends the instance (the pointer becomes null) and closes its descriptors; a second run must find
// nothing to do and raise no error.
TEST_F(IpcTest, AtExitRoutineEndsTheInstanceAndMayRunTwice) {
  int peer;
  const int h = AttachPair(&peer);
  const int fd = IpcGetReadSocket(h);
  IpcAtExit();
  EXPECT_EQ(IpcIsInitialized(), 0);
  EXPECT_EQ(IpcMyInstance(), nullptr);
  EXPECT_FALSE(IsOpen(fd));
  IpcAtExit();  // the process's exit runs it once more after an explicit call
  EXPECT_EQ(IpcIsInitialized(), 0);
  EXPECT_EQ(ErhErrno(), 0);
}

// The entry survives with its descriptor set to -1. dup usually takes the lowest free number, the
// one just closed; the later close of the whole connection must not close that number again. If
// dup picks another number, the check still passes.
TEST_F(IpcTest, JustCloseSocketNeverClosesTheNumberTwice) {
  int peer;
  const int h = AttachPair(&peer);
  const int fd = IpcGetReadSocket(h);
  ASSERT_EQ(IpcJustCloseSocket(h), 0);
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(IpcGetReadSocket(h), -1);
  const int reused = dup(peer);  // likely takes the freed number
  ASSERT_EQ(IpcCloseConnection(h), 0);
  EXPECT_TRUE(IsOpen(reused));
  close(reused);
}

// The entry stays in the table but its type goes back to unset.
TEST_F(IpcTest, FixHandleForReconnectKeepsTheEntry) {
  int peer;
  const int h = AttachPair(&peer);
  ASSERT_EQ(IpcFixHandleForReconnect(h), 0);
  ASSERT_NE(IpcGetEntry(h), nullptr);
  EXPECT_EQ(IpcGetEntry(h)->type, IPC_TYPE_UNSET);
}

// IpcInstanceCleanup closes the instance's descriptors and empties its table, so h is no longer a
// valid handle.
TEST_F(IpcTest, AtForkCleanupClosesDescriptorsAndFreesEntries) {
  int peer;
  const int h = AttachPair(&peer);
  const int fd = IpcGetReadSocket(h);
  IpcInstanceCleanup(IpcMyInstance());
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(IpcMyInstance()->inUse, 0);
  EXPECT_EQ(IpcTestIpcHandle(h), -1);
}

// The owner allocates a 4096-byte segment and the borrower attaches it by key. Closing the
// borrower only detaches it, leaving the owner's attachment (nattch 1). Closing the owner removes
// the segment, so IPC_STAT on its id then fails.
TEST_F(IpcTest, ClosingFreesAnOwnedSegmentAndDetachesABorrowedOne) {
  int peerA, peerB;
  const int owner = AttachPair(&peerA);
  void* address = nullptr;
  ASSERT_EQ(IpcAllocShmem(owner, &address, 4096), 0);
  const int key = IpcGetShmemKey(owner);
  const int id = shmget(key, 0, 0);
  ASSERT_GE(id, 0);

  const int borrower = AttachPair(&peerB);
  void* borrowed = nullptr;
  ASSERT_EQ(IpcAttachShmem(borrower, key, &borrowed, 4096), 0);
  ASSERT_EQ(IpcShutdownAndCloseConnectionEx(borrower, 0, 0), 0);
  struct shmid_ds info;
  ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
  EXPECT_EQ(info.shm_nattch, 1u);

  ASSERT_EQ(IpcCloseConnection(owner), 0);
  EXPECT_EQ(shmctl(id, IPC_STAT, &info), -1);
}

// ---- Framing ---------------------------------------------------------------------------

TEST_F(IpcTest, SmallPacketsLeaveInOneWriteLargeOnesInTwo) {
  // Each case gives the payload length, IpcSendData's result and the counts asked of each write.
  // Up to 252 bytes, the word and payload leave in one write and the result counts both (252 gives
  // 256). From 253 bytes they are two writes and the result is the payload length alone.
  struct Case {
    int length;
    int result;
    std::vector<size_t> writes;
  };
  const Case cases[] = {
      {0, 4, {4}}, {1, 5, {5}}, {252, 256, {256}}, {253, 253, {4, 253}}, {5000, 5000, {4, 5000}},
  };
  int peer;
  const int h = AttachPair(&peer);
  // RecordingWrite stays installed for the whole loop; each case clears the log first.
  ipcSysOps.write = RecordingWrite;
  for (const Case& c : cases) {
    const std::string payload = Pattern(size_t(c.length));
    writeSizes.clear();
    EXPECT_EQ(IpcSendData(h, payload.data(), c.length), c.result) << c.length;
    EXPECT_EQ(writeSizes, c.writes) << c.length;
    // Whatever the split, the peer sees a 4-byte length word and then the payload.
    EXPECT_EQ(ReadN(peer, payload.size() + 4), Word(uint32_t(c.length)) + payload) << c.length;
  }
}

// With null data the handle's send message is sent, its length taken as msg->length + 1 so the
// final NUL goes too. The result adds the 4-byte word.
TEST_F(IpcTest, SendsTheMessageTextWithItsFinalNul) {
  int peer;
  const int h = AttachPair(&peer);
  StrMsg* const msg = IpcGetStrMsg(h);
  ASSERT_EQ(StrMsgMakeL(msg, nullptr, 0, 42, "hello", nullptr), 0);
  const uint32_t length = msg->length + 1;
  const std::string text(msg->buf, length);
  ASSERT_EQ(text.back(), '\0');
  EXPECT_EQ(IpcSendData(h, nullptr, 0), int(length) + 4);
  EXPECT_EQ(ReadN(peer, length + 4), Word(length) + text);
}

// The 5000-byte packet fits the 8192-byte caller buffer.
TEST_F(IpcTest, ReceivesIntoTheCallersBufferOrTheGrowingMessage) {
  int peer;
  const int h = AttachPair(&peer);
  const std::string first = Pattern(5000);
  const std::string second = Pattern(70000);
  WriteAll(peer, Word(5000) + first);
  std::vector<char> buf(8192);
  ASSERT_EQ(IpcReceiveData(h, buf.data(), int(buf.size())), 5000);
  EXPECT_EQ(std::string(buf.data(), 5000), first);

  // 70,000 bytes may be more than the socket pair buffers, so a thread writes them while the
  // receive reads; with a null buffer they land in the handle's receive message, which grows and
  // is NUL-terminated after the payload.
  std::thread writer([&] { WriteAll(peer, Word(70000) + second); });
  ASSERT_EQ(IpcReceiveData(h, nullptr, 0), 70000);
  writer.join();
  const StrMsg* const msg = IpcGetReceiveStrMsg(h);
  EXPECT_EQ(std::string(msg->buf, 70000), second);
  EXPECT_EQ(msg->buf[70000], '\0');
}

// A zero-length packet gives 0 with no error, and the next packet is read correctly, so only the
// word was taken. After the peer closes, a receive also gives 0.
TEST_F(IpcTest, EmptyPacketReturnsZeroAndKeepsTheStreamInStep) {
  int peer;
  const int h = AttachPair(&peer);
  WriteAll(peer, Word(0) + Word(3) + "abc" + Word(0));
  char buf[16];
  EXPECT_EQ(IpcReceiveData(h, buf, sizeof buf), 0);
  EXPECT_EQ(ErhErrno(), 0);
  ASSERT_EQ(IpcReceiveData(h, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(IpcReceiveData(h, nullptr, 0), 0);
  EXPECT_EQ(ErhErrno(), 0);
  close(peer);
  Forget(peer);
  EXPECT_EQ(IpcReceiveData(h, buf, sizeof buf), 0);
}

TEST_F(IpcTest, RefusesLengthAboveBoundWithoutReadingFurther) {
  // One above dynBufMax. The cases: a caller buffer with a length above the bound; the growing
  // message above the bound; a length with the top bit set; and 100 bytes for a 64-byte buffer.
  const uint32_t tooLong = uint32_t(dynBufMax) + 1;
  struct Case {
    const char* name;
    bool withBuffer;
    uint32_t length;
  };
  const Case cases[] = {
      {"caller buffer, above bound", true, tooLong},
      {"growing message, above bound", false, tooLong},
      {"growing message, top bit", false, 0x80000000u},
      {"caller buffer too small", true, 100},
  };
  for (const Case& c : cases) {
    int peer;
    const int h = AttachPair(&peer);
    ClearError();
    WriteAll(peer, Word(c.length) + "tail");
    StrMsg* const msg = IpcGetReceiveStrMsg(h);
    const char* const bufferBefore = msg->buf;
    const uint32_t sizeBefore = msg->buildSize;
    char buf[64];
    // Each case must fail after taking only the 4-byte word: "tail" stays unread, and the receive
    // message is neither moved nor grown.
    EXPECT_EQ(IpcReceiveData(h, c.withBuffer ? buf : nullptr, sizeof buf), -1) << c.name;
    EXPECT_EQ(ErhErrno(), IPC_EPACKETLEN) << c.name;
    EXPECT_EQ(Pending(IpcGetReadSocket(h)), "tail") << c.name;
    EXPECT_EQ(msg->buf, bufferBefore) << c.name;
    EXPECT_EQ(msg->buildSize, sizeBefore) << c.name;
    // Each case has its own pair, closed here so the unread tail does not reach the next case.
    IpcCloseConnection(h);
  }
}

// The word announces 10 bytes but only 3 come. With a limit of 1 the receive fails with IPC_EREAD
// and ETIMEDOUT, and the descriptor ends up blocking again.
TEST_F(IpcTest, ReceiveTimesOutOnASilentPeer) {
  int peer;
  const int h = AttachPair(&peer);
  WriteAll(peer, Word(10) + "abc");  // a packet that never completes
  char buf[64];
  EXPECT_EQ(ipc_receiveDataEx(h, buf, sizeof buf, 1), -1);
  EXPECT_EQ(ErhErrno(), IPC_EREAD);
  EXPECT_EQ(ErhSysErrno(), ETIMEDOUT);
  EXPECT_FALSE(fcntl(IpcGetReadSocket(h), F_GETFL) & O_NONBLOCK);
}

// The peer never reads, so 8 MiB cannot all leave within the limit of 1.
TEST_F(IpcTest, SendTimesOutWhenThePeerNeverReads) {
  int peer;
  const int h = AttachPair(&peer);
  const std::string big = Pattern(8 << 20);
  EXPECT_EQ(ipc_sendDataEx(h, big.data(), int(big.size()), 1), -1);
  EXPECT_EQ(ErhErrno(), IPC_EWRITE);
  EXPECT_EQ(ErhSysErrno(), ETIMEDOUT);
  EXPECT_FALSE(fcntl(IpcGetWriteSocket(h), F_GETFL) & O_NONBLOCK);
}

TEST_F(IpcTest, SendToAClosedPeerFailsWith3019AndTheProcessLives) {
  // 10 bytes go out in one write and 4000 in two, so both paths meet the closed peer.
  for (const int length : {10, 4000}) {
    int peer;
    const int h = AttachPair(&peer);
    close(peer);
    Forget(peer);
    // SIGPIPE is set back to its default in the child, so a write that raised it would kill the
    // child. The child must instead see -1 with IPC_EPIPE and EPIPE; it exits 0 then and 1
    // otherwise, and a death by signal is named in the failure message.
    const int status = InChild([&] {
      signal(SIGPIPE, SIG_DFL);
      const std::string payload = Pattern(size_t(length));
      ClearError();
      const int r = IpcSendData(h, payload.data(), length);
      return r == -1 && ErhErrno() == IPC_EPIPE && ErhSysErrno() == EPIPE ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << length;
    IpcCloseConnection(h);
  }
}

// A termination signal pending: the interrupted call is not made again, the transfer fails
// with 3037 (and the run ends as the signal asks).
TEST_F(IpcTest, InterruptedCallsFailWhileATerminationSignalIsPending) {
  // Installs the library's termination handlers and raises SIGTERM, which they record as pending
  // instead of ending the process. The destructor clears the mark and restores the default actions
  // for SIGINT, SIGTERM and SIGHUP, even if an assertion leaves early.
  struct PendingSignal {
    PendingSignal() {
      EXPECT_EQ(CmnInstallTermSignals(), 0);
      raise(SIGTERM);
    }
    ~PendingSignal() {
      CmnClearTermSignal();
      for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    }
  } pending;
  ASSERT_EQ(CmnTermSignalPending(), SIGTERM);
  int peer;
  const int h = AttachPair(&peer);
  WriteAll(peer, Word(3) + "abc");
  char buf[16];
  // Every read now fails with EINTR; with SIGTERM pending, the receive must give up rather than
  // retry.
  ipcSysOps.read = InterruptedRead;
  EXPECT_EQ(IpcReceiveData(h, buf, sizeof buf), -1);
  EXPECT_EQ(ErhErrno(), IPC_EINTR);
  ClearError();
  ipcSysOps.write = InterruptedWrite;
  EXPECT_EQ(IpcSendData(h, "xyz", 3), -1);
  EXPECT_EQ(ErhErrno(), IPC_EINTR);
}

// Without one (a SIGALRM of a status call, a child's SIGCHLD) it is made again.
TEST_F(IpcTest, InterruptedCallsAreMadeAgain) {
  // No termination signal may be pending from earlier tests, or the retry would not happen.
  ASSERT_EQ(CmnTermSignalPending(), 0);
  int peer;
  const int h = AttachPair(&peer);
  WriteAll(peer, Word(3) + "abc");
  char buf[16];
  // The first read through the hook is the interrupted one.
  calls = 0;
  ipcSysOps.read = ReadInterruptedOnce;
  ASSERT_EQ(IpcReceiveData(h, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(calls, 3);  // the interrupted read, the length word, the payload
  calls = 0;
  ipcSysOps.write = WriteInterruptedOnce;
  // 7 is the 4-byte word plus 3 payload bytes in one write, made again after the interrupted first
  // attempt.
  EXPECT_EQ(IpcSendData(h, "xyz", 3), 7);
  EXPECT_EQ(ReadN(peer, 7), Word(3) + "xyz");
  EXPECT_EQ(ErhErrno(), 0);
}

// Both hooks cut transfers short; the peer holds 7 bytes, "abcdefg".
TEST_F(IpcTest, ExactReadAndWriteGoOnAfterShortTransfers) {
  int peer;
  const int h = AttachPair(&peer);
  const int fd = IpcGetReadSocket(h);
  ipcSysOps.read = TwoByteRead;
  ipcSysOps.write = ThreeByteWrite;

  WriteAll(peer, "abcdefg");
  char buf[8] = {};
  EXPECT_EQ(ipcI_receivePacket(h, fd, buf, 0, 0, 0), 0);  // nothing asked, nothing read
  EXPECT_EQ(ipcI_receivePacket(h, fd, buf, 5, 0, 1), 2);  // partial: what one read gives
  EXPECT_EQ(std::string(buf, 2), "ab");
  // "ab" was already taken, so five bytes need three short reads (2, 2, 1) to arrive.
  EXPECT_EQ(ipcI_receivePacket(h, fd, buf, 5, 0, 0), 5);  // exact: on until all arrived
  EXPECT_EQ(std::string(buf, 5), "cdefg");

  writeSizes.clear();
  // An empty send makes no write call at all.
  EXPECT_EQ(ipcI_sendPacket(h, fd, "", 0, 0), 0);
  EXPECT_TRUE(writeSizes.empty());
  EXPECT_EQ(ipcI_sendPacket(h, fd, "0123456", 7, 0), 7);
  EXPECT_EQ(writeSizes, (std::vector<size_t>{7, 4, 1}));
  EXPECT_EQ(ReadN(peer, 7), "0123456");

  close(peer);
  Forget(peer);
  // End of file on an exact read returns 0 instead of looping.
  EXPECT_EQ(ipcI_receivePacket(h, fd, buf, 4, 0, 0), 0);  // the peer closed
}

// The peek keeps "abc" for the next receive. Peeking or receiving into a 2-byte buffer fails with
// IPC_EPACKETLEN without dropping the held packet, which later receives still get before "defg".
TEST_F(IpcTest, PeekHoldsThePacketForTheNextReceive) {
  int peer;
  const int h = AttachPair(&peer);
  WriteAll(peer, Word(3) + "abc" + Word(4) + "defg");
  char buf[16];
  char small[2];
  ASSERT_EQ(IpcPeekData(h, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(IpcPeekData(h, small, sizeof small), -1);
  EXPECT_EQ(ErhErrno(), IPC_EPACKETLEN);
  ClearError();
  EXPECT_EQ(IpcReceiveData(h, small, sizeof small), -1);
  ClearError();
  ASSERT_EQ(IpcReceiveData(h, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  ASSERT_EQ(IpcReceiveData(h, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "defg");
}

// The first packet is whole and can be peeked with a limit of 5. The second announces 10 bytes but
// brings 2.
TEST_F(IpcTest, PeekWithATimeLimitHoldsOnlyAWholePacket) {
  int peer;
  const int h = AttachPair(&peer);
  WriteAll(peer, Word(3) + "abc" + Word(10) + "de");
  char buf[16];
  ASSERT_EQ(ipc_peekDataEx(h, buf, sizeof buf, 5), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  ASSERT_EQ(IpcReceiveData(h, buf, sizeof buf), 3);
  // The second packet never completes: the limit expires and nothing is held.
  ipcSysOps.poll = NothingComes;
  // With the poll hook the limited peek expires at once; the peeked flag stays clear and blocking
  // mode is restored.
  EXPECT_EQ(ipc_peekDataEx(h, buf, sizeof buf, 5), -1);
  EXPECT_EQ(ErhErrno(), IPC_EREAD);
  EXPECT_EQ(ErhSysErrno(), ETIMEDOUT);
  EXPECT_EQ(IpcGetEntry(h)->flags & IPC_FLAG_PEEKED, 0);
  EXPECT_FALSE(fcntl(IpcGetReadSocket(h), F_GETFL) & O_NONBLOCK);
}

// The child drains its pipe until the parent closes, then exits 0.
TEST_F(IpcTest, PipeHandleHonoursTheReceiveTimeLimit) {
  const int h = IpcOpenPipes();
  ASSERT_GE(h, 0);
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    IpcPrepareChildPipesAfterFork(h);
    char c;
    while (read(IpcGetEntry(h)->pipeReadFd, &c, 1) > 0) {
    }
    _exit(0);
  }
  ASSERT_EQ(IpcPrepareParentPipesAfterFork(h), 0);
  char buf[16];
  // The child never writes, so a receive with a limit of 1 expires.
  EXPECT_EQ(ipc_receiveDataEx(h, buf, sizeof buf, 1), -1);
  EXPECT_EQ(ErhErrno(), IPC_EREAD);
  EXPECT_EQ(ErhSysErrno(), ETIMEDOUT);
  ClearError();
  // 12 is the 4-byte word plus "to child"; closing lets the child's read see end of file, so
  // waitpid returns.
  EXPECT_EQ(IpcSendData(h, "to child", 8), 12);
  EXPECT_EQ(IpcCloseConnection(h), 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
}

// ---- Read-ahead --------------------------------------------------------------------------

TEST_F(IpcTest, ReadAheadReceivesPacketsCutAndJoinedAtEveryByte) {
  // Each packet is taken three ways: into a caller buffer, into the growing message, or peeked and
  // then received.
  enum Mode { kCallerBuffer, kGrowingMessage, kPeekFirst };
  const ipc_test::PacketStream stream;
  std::vector<char> buf(8192);
  for (const Mode mode : {kCallerBuffer, kGrowingMessage, kPeekFirst}) {
    // cut runs over every position from 0 to the stream's length inclusive; readPosition and cutAt
    // are reset before each run for the hook.
    for (size_t cut = 0; cut <= stream.bytes.size(); ++cut) {
      int peer;
      const int h = AttachPair(&peer);
      ASSERT_EQ(IpcSetReadAhead(h), 0);
      // The whole stream waits at once: reads take several packets, cut at `cut`.
      WriteAll(peer, stream.bytes);
      ipc_test::readPosition = 0;
      ipc_test::cutAt = cut;
      ipcSysOps.read = ipc_test::ReadCutOnce;
      for (const std::string& payload : stream.payloads) {
        const int n = int(payload.size());
        std::string got;
        if (mode == kCallerBuffer) {
          ASSERT_EQ(IpcReceiveData(h, buf.data(), int(buf.size())), n) << cut;
          got.assign(buf.data(), payload.size());
        } else if (mode == kGrowingMessage) {
          ASSERT_EQ(IpcReceiveData(h, nullptr, 0), n) << cut;
          got.assign(IpcGetReceiveStrMsg(h)->buf, payload.size());
        } else {
          ASSERT_EQ(IpcPeekData(h, buf.data(), int(buf.size())), n) << cut;
          ASSERT_EQ(IpcReceiveData(h, buf.data(), int(buf.size())), n) << cut;
          got.assign(buf.data(), payload.size());
        }
        ASSERT_EQ(got, payload) << "mode " << mode << " cut " << cut;
      }
      // Every byte of the stream went through the hook and nothing is left held.
      EXPECT_EQ(ipc_test::readPosition, stream.bytes.size()) << cut;
      EXPECT_EQ(ipcI_heldBytes(IpcGetEntry(h)), 0) << cut;
      // The real calls come back before closing, so the close and the next run's setup do not go
      // through the cutting hook.
      IpcSysOpsReset();
      IpcCloseConnection(h);
      ASSERT_EQ(ErhErrno(), 0) << cut;
    }
  }
}

// A 2-byte, an empty and a 3-byte packet, 17 bytes in all, are written at once; with read-ahead
// the three receives are served by a single read.
TEST_F(IpcTest, ReadAheadTakesJoinedPacketsWithOneRead) {
  int peer;
  const int h = AttachPair(&peer);
  ASSERT_EQ(IpcSetReadAhead(h), 0);
  WriteAll(peer, Word(2) + "ab" + Word(0) + Word(3) + "cde");
  calls = 0;
  // calls is global, so this lambda captures nothing and converts to the plain function pointer
  // ipcSysOps.read holds.
  ipcSysOps.read = [](int fd, void* buf, size_t count) {
    ++calls;
    return ::read(fd, buf, count);
  };
  char buf[16];
  ASSERT_EQ(IpcReceiveData(h, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "ab");
  EXPECT_EQ(IpcReceiveData(h, buf, sizeof buf), 0);
  EXPECT_EQ(ErhErrno(), 0);
  ASSERT_EQ(IpcReceiveData(h, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "cde");
  EXPECT_EQ(calls, 1);
  // Nothing held and nothing sent: the next receive reads the descriptor again.
  close(peer);
  Forget(peer);
  EXPECT_EQ(IpcReceiveData(h, buf, sizeof buf), 0);
  // The second read through the hook returns 0 at end of file.
  EXPECT_EQ(calls, 2);
}

// Same cases as the plain refusal test, but with read-ahead the bytes after the refused word are
// already held, so they are checked by receiving them.
TEST_F(IpcTest, ReadAheadKeepsTheBytesAfterARefusedLengthWord) {
  const uint32_t tooLong = uint32_t(dynBufMax) + 1;
  struct Case {
    const char* name;
    bool withBuffer;
    uint32_t length;
  };
  const Case cases[] = {
      {"caller buffer, above bound", true, tooLong},
      {"growing message, above bound", false, tooLong},
      {"growing message, top bit", false, 0x80000000u},
      {"caller buffer too small", true, 100},
  };
  for (const Case& c : cases) {
    int peer;
    const int h = AttachPair(&peer);
    ASSERT_EQ(IpcSetReadAhead(h), 0);
    ClearError();
    WriteAll(peer, Word(c.length) + Word(4) + "tail");
    StrMsg* const msg = IpcGetReceiveStrMsg(h);
    const char* const bufferBefore = msg->buf;
    const uint32_t sizeBefore = msg->buildSize;
    char buf[64];
    EXPECT_EQ(IpcReceiveData(h, c.withBuffer ? buf : nullptr, sizeof buf), -1) << c.name;
    EXPECT_EQ(ErhErrno(), IPC_EPACKETLEN) << c.name;
    EXPECT_EQ(msg->buf, bufferBefore) << c.name;
    EXPECT_EQ(msg->buildSize, sizeBefore) << c.name;
    // The framing took the length word only: what follows it is the next packet.
    ClearError();
    ASSERT_EQ(IpcReceiveData(h, buf, sizeof buf), 4) << c.name;
    EXPECT_EQ(std::string(buf, 4), "tail") << c.name;
    IpcCloseConnection(h);
  }
}

TEST_F(IpcTest, ReleasingOrClosingForgetsWhatWasReadAhead) {
  int peer;
  const int h = AttachPair(&peer);
  ASSERT_EQ(IpcSetReadAhead(h), 0);
  WriteAll(peer, Word(1) + "a" + Word(1) + "b");
  char buf[4];
  ASSERT_EQ(IpcReceiveData(h, buf, sizeof buf), 1);
  // The first receive read ahead both packets; the 5 bytes held are the second packet's word and
  // "b".
  EXPECT_EQ(ipcI_heldBytes(IpcGetEntry(h)), 5);
  EXPECT_EQ(IpcJustCloseSocket(h), 0);
  EXPECT_EQ(ipcI_heldBytes(IpcGetEntry(h)), 0);
  EXPECT_EQ(IpcReleaseIpcHandle(h), 0);  // the buffer goes with the entry
  // After release h is no longer a handle in use, so read-ahead cannot be set on it.
  EXPECT_EQ(IpcSetReadAhead(h), -1);
  EXPECT_EQ(ErhErrno(), IPC_EBADHANDLE);
}

// ---- TCP -------------------------------------------------------------------------------

TEST_F(IpcTest, ConnectsAcceptsAndExchangesOverLoopback) {
  EnvGuard dns("KZ2_DNSTIMEOUT", "1");
  // Port 0 lets the system pick; IpcGetListenPort reports the choice.
  ASSERT_EQ(IpcAcceptConnections(0), 0);
  const int port = IpcGetListenPort();
  ASSERT_NE(port, IPC_NO_LISTEN_PORT);
  EXPECT_GE(IpcGetListenSocket(), 0);

  // Both the numeric address and a name are tried; waiting on the listener yields the accepted
  // handle with a connect event.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    ClearError();
    const int client = IpcConnectToProcess(host, port, 0);
    ASSERT_GE(client, 0) << host << " error " << ErhErrno();
    const int server = IpcWaitForIpcEvent(2);
    ASSERT_GE(server, 0);
    EXPECT_EQ(IpcGetLastIpcEvent(), IPC_CONNECT_EVENT);
    EXPECT_NE(server, client);
    EXPECT_STREQ(IpcGetConnectionIP(client), "127.0.0.1");
    EXPECT_STREQ(IpcGetConnectionIP(server), "127.0.0.1");
    EXPECT_EQ(IpcHandleIsLocal(client), 1);
    EXPECT_EQ(IpcHandleIsLocal(server), 1);
    EXPECT_EQ(IpcTestConnection(client), 1);

    // 253 bytes, the smallest size sent as two writes; the reply "back" returns 8 with its word.
    const std::string payload = Pattern(253);
    EXPECT_EQ(IpcSendData(client, payload.data(), 253), 253);
    std::vector<char> buf(512);
    ASSERT_EQ(IpcWaitForIpcEvent(2), server);
    ASSERT_EQ(IpcReceiveData(server, buf.data(), int(buf.size())), 253);
    EXPECT_EQ(std::string(buf.data(), 253), payload);
    EXPECT_EQ(IpcSendData(server, "back", 4), 8);
    ASSERT_EQ(IpcReceiveData(client, buf.data(), int(buf.size())), 4);

    IpcCloseConnection(server);
    IpcCloseConnection(client);
  }
  // Cancelling closes the listener and clears the reported port.
  EXPECT_EQ(IpcCancelAccept(), 0);
  EXPECT_EQ(IpcGetListenPort(), IPC_NO_LISTEN_PORT);
}

TEST_F(IpcTest, PeerNameOfALocalPeerIsThisHostsName) {
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string table = std::string(host) + ":127.0.0.1";
  EnvGuard hosts("VEXA_HOSTS", table.c_str());
  ASSERT_EQ(IpcAcceptConnections(0), 0);
  const int client = IpcConnectToProcess("127.0.0.1", IpcGetListenPort(), 0);
  ASSERT_GE(client, 0);
  char name[IPC_PEER_TEXT_SIZE] = "";
  ASSERT_EQ(IpcGetPeer(client, name), 0);
  EXPECT_STREQ(name, host);
  const int pipe = IpcOpenPipes();
  // A pipe handle has no peer address and fails with IPC_ENOTSOCKET.
  EXPECT_EQ(IpcGetPeer(pipe, name), -1);
  EXPECT_EQ(ErhErrno(), IPC_ENOTSOCKET);
}

TEST_F(IpcTest, ConnectFailuresReleaseTheHandle) {
  int port = 0;
  {
    std::vector<int> held = OccupyConsecutivePorts(1, &port);
    ASSERT_EQ(held.size(), 1u);
    close(held[0]);  // nothing listens there now
  }
  // A connect that is refused must release the handle taken for it (inUse back to 0).
  EXPECT_EQ(IpcConnectToProcess("127.0.0.1", port, 0), -1);
  EXPECT_EQ(ErhErrno(), IPC_ECONNECT);
  EXPECT_EQ(IpcMyInstance()->inUse, 0);

  ClearError();
  ipcSysOps.getaddrinfo = RefusingResolver;
  // A lookup failure is reported as IPC_EHOSTNAME, also without leaving a handle.
  EXPECT_EQ(IpcConnectToProcess("nowhere.example", port, 0), -1);
  EXPECT_EQ(ErhErrno(), IPC_EHOSTNAME);
  EXPECT_EQ(IpcMyInstance()->inUse, 0);

  ClearError();
  // 70000 is beyond the last port and fails as a connect error.
  EXPECT_EQ(IpcConnectToProcess("127.0.0.1", 70000, 0), -1);
  EXPECT_EQ(ErhErrno(), IPC_ECONNECT);
}

// A loopback socket bound to a system-chosen port, not listening at first.
TEST_F(IpcTest, WaitForConnectReportsHowANonBlockingConnectEnded) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  socklen_t length = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<struct sockaddr*>(&addr), &length), 0);
  // First nobody listens on the port (refused), then the listener does.
  for (const bool listening : {false, true}) {
    SCOPED_TRACE(listening ? "listening" : "refused");
    if (listening) {
      ASSERT_EQ(listen(listener, 4), 0);
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int rc = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    // errno is saved at once because later calls may change it.
    const int connectError = errno;
    if (rc != 0 && connectError != EINPROGRESS) {  // the system answered at once
      EXPECT_FALSE(listening);
      EXPECT_EQ(connectError, ECONNREFUSED);
    } else {
      errno = 0;
      // After EINPROGRESS, the wait reports 0 once connected, or -1 with the socket's own error in
      // errno.
      const int result = IpcWaitForConnect(fd, 5);
      const int waitError = errno;
      EXPECT_EQ(result, listening ? 0 : -1);
      if (!listening) {
        EXPECT_EQ(waitError, ECONNREFUSED);
      }
    }
    close(fd);
  }
  close(listener);
  // A connect that shows no outcome within the limit.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  ipcSysOps.poll = NothingComes;
  const int result = IpcWaitForConnect(silent, 1);
  const int waitError = errno;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(waitError, ETIMEDOUT);
  close(silent);
}

TEST_F(IpcTest, KeepAliveIsSwitchedOnOnlyWhenTheEnvironmentAsks) {
  ASSERT_EQ(IpcAcceptConnections(0), 0);
  // Unset, "0" and "1": only "1" turns keep-alive on, both on a raw socket and on both ends of a
  // connection.
  for (const char* value : {static_cast<const char*>(nullptr), "0", "1"}) {
    SCOPED_TRACE(value ? value : "unset");
    EnvGuard keep("KZ2IPCKEEPALIVE", value);
    const int on = value && strcmp(value, "1") == 0 ? 1 : 0;
    const int raw = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(IpcSocketSetKeepAlive(raw), 0);
    EXPECT_EQ(KeepAliveOf(raw) != 0, on != 0);
    // The tuning calls that have nothing to do here leave the socket as it is.
    EXPECT_EQ(IpcSocketSetLinger(raw), 0);
    EXPECT_EQ(IpcSocketMaxTCPBuffers(raw), 0);
    EXPECT_EQ(IpcSocketFlush(raw), 0);
    // Starting from {1, 1} means a getsockopt that wrote nothing would fail the check, so off is
    // really read back.
    struct linger lingering = {1, 1};
    socklen_t length = sizeof lingering;
    ASSERT_EQ(getsockopt(raw, SOL_SOCKET, SO_LINGER, &lingering, &length), 0);
    EXPECT_EQ(lingering.l_onoff, 0);
    close(raw);

    const int client = IpcConnectToProcess("127.0.0.1", IpcGetListenPort(), 0);
    ASSERT_GE(client, 0);
    const int server = IpcWaitForIpcEvent(2);
    ASSERT_GE(server, 0);
    EXPECT_EQ(KeepAliveOf(IpcGetReadSocket(client)) != 0, on != 0);
    EXPECT_EQ(KeepAliveOf(IpcGetReadSocket(server)) != 0, on != 0);
    IpcCloseConnection(server);
    IpcCloseConnection(client);
  }
  // Asked for on something that is not a socket: 3035.
  EnvGuard keep("KZ2IPCKEEPALIVE", "1");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe cannot take socket options, so asking for keep-alive fails with IPC_ESETSOCKOPT.
  EXPECT_EQ(IpcSocketSetKeepAlive(fds[0]), -1);
  EXPECT_EQ(ErhErrno(), IPC_ESETSOCKOPT);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(IpcTest, ListeningTwiceOrCancellingNothingFailsWith3006) {
  // Cancelling with no listener, or listening a second time, both fail with IPC_ELISTEN.
  EXPECT_EQ(IpcCancelAccept(), -1);
  EXPECT_EQ(ErhErrno(), IPC_ELISTEN);
  ClearError();
  ASSERT_EQ(IpcAcceptConnections(0), 0);
  EXPECT_EQ(IpcAcceptConnections(0), -1);
  EXPECT_EQ(ErhErrno(), IPC_ELISTEN);
}

TEST_F(IpcTest, PortRangeSkipsPortsInUseAndFailsWith3038WhenAllAre) {
  int first = 0;
  // Three consecutive ports stay bound; the range names exactly them, and KZ2PORTRANGESPEC is
  // unset.
  std::vector<int> held = OccupyConsecutivePorts(3, &first);
  ASSERT_EQ(held.size(), 3u);
  const std::string range = std::to_string(first) + "-" + std::to_string(first + 2);
  EnvGuard guard("KZ2PORTRANGE", range.c_str());
  EnvGuard spec("KZ2PORTRANGESPEC", nullptr);

  // With every port busy, listening fails with IPC_EPORTRANGE and leaves no listen socket.
  EXPECT_EQ(IpcAcceptConnections(0), -1);
  EXPECT_EQ(ErhErrno(), IPC_EPORTRANGE);
  EXPECT_EQ(IpcGetListenSocket(), -1);

  ClearError();
  close(held[1]);
  // Freeing only the middle port makes the listener land on first + 1.
  ASSERT_EQ(IpcAcceptConnections(0), 0);
  EXPECT_EQ(IpcGetListenPort(), first + 1);
  close(held[0]);
  close(held[2]);

  // A range that cannot be read leaves the choice to the system.
  ASSERT_EQ(IpcCancelAccept(), 0);
  // "5000" has no dash; listening still succeeds on a port the system picks.
  EnvGuard bad("KZ2PORTRANGE", "5000");
  EXPECT_EQ(IpcAcceptConnections(0), 0);
  EXPECT_NE(IpcGetListenPort(), IPC_NO_LISTEN_PORT);
}

// ---- Shutdown ----------------------------------------------------------------------------

TEST_F(IpcTest, ShutdownDrainsWhatThePeerStillSends) {
  int peer;
  const int h = AttachPair(&peer);
  // The thread reads until our half-close arrives as end of file, then sends 5000 more bytes and
  // closes; the shutdown must drain them and release the handle.
  std::thread replier([peer] {
    char c;
    while (read(peer, &c, 1) > 0) {
    }  // until our half-close arrives
    const std::string rest = Pattern(5000);
    WriteAll(peer, rest);
    close(peer);
  });
  EXPECT_EQ(IpcShutdownAndCloseConnectionEx(h, 1, 2), 0);
  replier.join();
  // The thread already closed peer itself.
  Forget(peer);
  EXPECT_EQ(IpcTestIpcHandle(h), -1);
}

TEST_F(IpcTest, ShutdownDrainStopsAtTheOverallLimit) {
  // The peer sends a byte every 100 ms for up to about 10 s, so the drain never sees an end and
  // only the overall limit of 1 stops it.
  EnvGuard limit("KZ2SHUTDOWNDRAINMAX", "1");
  int peer;
  const int h = AttachPair(&peer);
  // Atomic, because the main thread sets it while the trickler reads it.
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      if (write(peer, "x", 1) != 1) break;
      usleep(100 * 1000);
    }
  });
  EXPECT_EQ(IpcShutdownAndDiscard(h, 1, 1), -1);
  EXPECT_EQ(ErhErrno(), IPC_EREAD);
  EXPECT_EQ(ErhSysErrno(), ETIMEDOUT);
  stop = true;
  trickler.join();
}

TEST_F(IpcTest, FailedShutdownStillClosesTheConnection) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // One pipe end serves as both read and write side.
  const int h = IpcAttachConnection(fds[0], fds[0]);  // not a socket: shutdown() fails
  ASSERT_GE(h, 0);
  // The shutdown fails with IPC_ESHUTDOWN, yet the handle is released and the descriptor closed
  // all the same.
  EXPECT_EQ(IpcShutdownAndCloseConnectionEx(h, 2, 0), -1);
  EXPECT_EQ(ErhErrno(), IPC_ESHUTDOWN);
  EXPECT_EQ(IpcTestIpcHandle(h), -1);
  EXPECT_FALSE(IsOpen(fds[0]));
  close(fds[1]);
}

TEST_F(IpcTest, GracefulCloseTakesFlagsAndLimitFromTheEnvironment) {
  struct Case {
    const char* flags;
    const char* seconds;
    int result;
  };
  // The peer never closes its end: only a drain (flags 1, the default) waits for that.
  const Case cases[] = {
      {"2", "0", 0},       // SHUT_RDWR, nothing drained
      {"0", "0", 0},       // no shutdown at all: a plain close
      {nullptr, "1", -1},  // the default half-close; the drain gives up after one second
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags ? c.flags : "default flags");
    EnvGuard flags("KZ2SHUTDOWNFLAGS", c.flags);
    EnvGuard seconds("KZ2SHUTDOWNTIMEOUT", c.seconds);
    int peer;
    const int h = AttachPair(&peer);
    EXPECT_EQ(IpcShutdownAndCloseConnection(h), c.result);
    if (c.result != 0) {
      EXPECT_EQ(ErhErrno(), IPC_EREAD);
      EXPECT_EQ(ErhSysErrno(), ETIMEDOUT);
    }
    EXPECT_EQ(IpcTestIpcHandle(h), -1);
    char byte;
    // In every case the peer's read sees end of file, so the connection really closed.
    EXPECT_EQ(read(peer, &byte, 1), 0);  // the peer sees the end
    ClearError();
  }
}

// ---- Throttle and signals ----------------------------------------------------------------

TEST_F(IpcTest, NetLoadComesFromTheCallOrTheEnvironment) {
  struct Case {
    const char* netLoad;
    const char* netLoadMax;
    double load;
    int result;
    double expected;
  };
  // The call's own load is accepted in the cases 0.5 and rejected at 1.5, 0 and -0.5.
  // KZ2IPCNETLOAD is read as a percentage: 25 replaces 0.9 with 0.25, while 0 and 250 are ignored
  // and the call's 0.7 stands. With a load of 0, KZ2IPCNETLOADMAX of 40 gives 0.4 and 101 fails.
  const Case cases[] = {
      {nullptr, nullptr, 0.5, 0, 0.5},   {nullptr, nullptr, 1.5, -1, 1.0},
      {"25", nullptr, 0.9, 0, 0.25},     {"0", nullptr, 0.7, 0, 0.7},
      {"250", nullptr, 0.7, 0, 0.7},     {nullptr, nullptr, 0.0, -1, 1.0},
      {nullptr, "40", 0.0, 0, 0.4},      {nullptr, "101", 0.0, -1, 1.0},
      {nullptr, nullptr, -0.5, -1, 1.0},
  };
  for (const Case& c : cases) {
    EnvGuard a("KZ2IPCNETLOAD", c.netLoad);
    EnvGuard b("KZ2IPCNETLOADMAX", c.netLoadMax);
    // Reset to 1.0 before each case, so a failed call shows as netLoad left at 1.0.
    IpcMyInstance()->netLoad = 1.0;
    EXPECT_EQ(IpcSetMaxNetLoad(c.load), c.result) << c.load;
    EXPECT_DOUBLE_EQ(IpcMyInstance()->netLoad, c.expected) << c.load;
  }
}

TEST_F(IpcTest, SigIntEndsTheProcessUnlessTheCallbackSaysOtherwise) {
  struct Case {
    IpcSigIntrCallback callback;
    int exitStatus;
  };
  const Case cases[] = {
      {nullptr, 1},
      {[](int) { return 1; }, 1},
      {[](int) { return 0; }, 7},
  };
  for (const Case& c : cases) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    // The child's stderr goes into the pipe, and it raises SIGINT after installing the handler.
    // With no callback, or one returning 1, the handler ends the process with status 1; a callback
    // returning 0 lets the body go on and return 7.
    const int status = InChild([&] {
      dup2(err[1], 2);
      IpcInstallSigIntr(c.callback);
      raise(SIGINT);
      return 7;
    });
    // The parent closes its write end so the read of the child's output meets end of file once the
    // child exits.
    close(err[1]);
    const std::string text = ReadN(err[0], 200);
    close(err[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
    EXPECT_NE(text.find("IPC - SIGINT caught! Exiting..."), std::string::npos);
  }
}

// Pauses are recorded, not slept; the pipe handle next to the socket shows that only the socket is
// throttled.
TEST_F(IpcTest, ThrottlePausesSocketWritesInProportionToBytesAndLoad) {
  ipcSysOps.sleepUs = RecordPause;
  int peer;
  const int h = AttachPair(&peer);
  const int pipes = IpcOpenPipes();
  ASSERT_GE(pipes, 0);
  struct Case {
    double load;
    int bytes;
    int64_t pause;  // microseconds; -1: none
  };
  // The base rate with the default unit 100 is 10 MiB per second; the pause stretches a
  // write to 1 / load of its time at that rate.
  const Case cases[] = {
      {1.0, 1 << 20, -1},
      {0.5, 1 << 20, 100000},
      {0.25, 1 << 20, 300000},
      {0.5, 1 << 10, 97},
  };
  // At 10 MiB/s, 1 MiB takes 0.1 s. Load 0.5 stretches that to 0.2 s, a pause of 100000 µs; load
  // 0.25 to 0.4 s, a pause of 300000 µs. 1 KiB at 0.5 pauses about 97.7 µs, and load 1.0 makes no
  // pause.
  for (const Case& c : cases) {
    IpcMyInstance()->netLoad = c.load;
    pauses.clear();
    IpcDecreaseLoad(h, c.bytes);
    IpcDecreaseLoad(pipes, c.bytes);  // a pipe to the network child is never throttled
    if (c.pause < 0) {
      EXPECT_TRUE(pauses.empty()) << c.load;
    } else {
      ASSERT_EQ(pauses.size(), 1u) << c.load;
      EXPECT_NEAR(double(pauses[0]), double(c.pause), 1.0) << c.load;
    }
  }
  // Every write of a send counts: a small packet is one write of 256 bytes.
  IpcMyInstance()->netLoad = 0.5;
  pauses.clear();
  const std::string payload = Pattern(252);
  EXPECT_EQ(IpcSendData(h, payload.data(), 252), 256);
  ASSERT_EQ(pauses.size(), 1u);
  // 256 bytes at 10 MiB/s take about 24.4 µs, and load 0.5 doubles that, so the pause equals the
  // transfer time.
  EXPECT_NEAR(double(pauses[0]), 256.0 / (1024.0 * 1024.0 * 10.0) * 1e6, 1.0);
  EXPECT_EQ(ReadN(peer, 256).size(), 256u);
  IpcCloseConnection(pipes);

  // KZ2IPCNETBANDW, read when the library starts, sets the base rate.
  ASSERT_EQ(IpcExit(), 0);
  // Read only at init, hence the exit and init around it; 200 doubles the rate to 20 MiB/s, so 1
  // MiB takes 50000 µs and load 0.5 pauses that long.
  EnvGuard unit("KZ2IPCNETBANDW", "200");
  ASSERT_EQ(IpcInit(), 0);
  const int fast = AttachPair(&peer);
  IpcMyInstance()->netLoad = 0.5;
  pauses.clear();
  IpcDecreaseLoad(fast, 1 << 20);
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_NEAR(double(pauses[0]), 50000.0, 1.0);
}

// While the library is down, NoteSignal is installed as SIGPIPE's action; init must save it and
// ignore the signal, and exit must put it back.
TEST_F(IpcTest, SigPipeIsIgnoredWhileTheLibraryRunsAndGivenBackAtExit) {
  struct sigaction original;
  sigaction(SIGPIPE, nullptr, &original);
  ASSERT_EQ(IpcExit(), 0);
  struct sigaction own = {};
  own.sa_handler = NoteSignal;
  sigemptyset(&own.sa_mask);
  sigaction(SIGPIPE, &own, nullptr);

  ASSERT_EQ(IpcInit(), 0);
  EXPECT_EQ(CurrentAction(SIGPIPE), SIG_IGN);
  ASSERT_EQ(IpcExit(), 0);
  EXPECT_EQ(CurrentAction(SIGPIPE), NoteSignal);

  // Ignoring twice keeps the action saved first; enabling twice changes nothing more.
  IpcIgnoreSigPipe();
  IpcIgnoreSigPipe();
  EXPECT_EQ(CurrentAction(SIGPIPE), SIG_IGN);
  IpcEnableSigPipe();
  EXPECT_EQ(CurrentAction(SIGPIPE), NoteSignal);
  IpcEnableSigPipe();
  EXPECT_EQ(CurrentAction(SIGPIPE), NoteSignal);

  // The process's original action comes back and the library is re-initialised for the fixture.
  sigaction(SIGPIPE, &original, nullptr);
  ASSERT_EQ(IpcInit(), 0);
}

TEST_F(IpcTest, RestoreSigIntrGivesBackTheActionBeforeTheFirstInstall) {
  struct sigaction original;
  sigaction(SIGINT, nullptr, &original);
  struct sigaction own = {};
  own.sa_handler = NoteSignal;
  sigemptyset(&own.sa_mask);
  sigaction(SIGINT, &own, nullptr);

  // The first install saves NoteSignal; the second, with a callback, must not replace that saved
  // action, so restoring gives NoteSignal back.
  ASSERT_EQ(IpcInstallSigIntr(nullptr), 0);
  EXPECT_NE(CurrentAction(SIGINT), NoteSignal);
  ASSERT_EQ(IpcInstallSigIntr([](int) { return 0; }), 0);
  EXPECT_EQ(IpcRestoreSigIntr(), 0);
  EXPECT_EQ(CurrentAction(SIGINT), NoteSignal);
  EXPECT_EQ(IpcRestoreSigIntr(), 0);  // nothing installed any more
  EXPECT_EQ(CurrentAction(SIGINT), NoteSignal);

  sigaction(SIGINT, &original, nullptr);
}

}  // namespace
