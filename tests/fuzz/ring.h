// The restore block reader fed from a fuzz input, in one process: the harness plays the
// media agent (or the network child) on the other end of a socket pair, and the session
// manager on a second one when asked to, and owns a System V segment that the reader
// attaches by its key, as it attaches a local media agent's ring.
//
// The media agent acts in the reader's waits: the harness sees them through the IPC
// library's system-call seam (ipcSysOps.poll) and, each time the reader would block, first
// takes what the reader sent (acknowledgements give their buffers back; MSG_OPEN is
// answered with the ring's geometry, MSG_LISTEN), then does its next step:
//  - Serve: a well-behaved media agent. The geometry and one announcement (MSG_DATA) per
//    block that fits the ring are written before the reader starts; at the reader's waits
//    the remaining blocks go into buffers that came back, in ring order (the ring is
//    reused); when every block is out, the end of the stream comes as the network child
//    sends it for a stream file (MSG_STOP after whole blocks, MSG_ABORT after a short tail).
//  - ServeScript: the input's script says what the media agent and the session manager
//    send, one step per wait (ids out of order, repeated, out of range; reports, console
//    texts, unknown and malformed messages; stop, abort, a second geometry; MSG_RESUME and
//    others from the session manager; closed connections); after the script the blocks
//    left go out as Serve sends them.
// When the reader opens the data path as an agent starts (RbmInit), the harness is its
// network child on the connection made for it, or a local media agent that the reader
// connects to over TCP (a listener of the harness), whose first message is the geometry.
// Blocks are copied into a buffer only while the buffer is the media agent's (never into
// one the reader holds). A reader that waits again after the end and the closed connection
// would wait for ever, which stops the harness. Every input gets fresh connections.
//
// The segment is marked for removal as soon as it is made (shm.cpp): it goes with the
// process, however the process ends.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cmn/erh.h"
#include "da/dacmn/dacmn.h"
#include "da/rda/rdabuf.h"
#include "dacmn/peerwire.h"
#include "fuzzutil.h"
#include "ipc/ipc.h"
#include "ipc/ipcshm.h"
#include "ipc/ipcsys.h"

namespace vexa_fuzz {

// Where the blocks lie in the ring: buffer i at i x bufSize, its block bufOffset (rounded up
// to 8) into it.
struct RingGeometry {
  int32_t bufNum = 0;
  int32_t bufSize = 0;
  int32_t bufOffset = 0;
  uint32_t BlockOffset() const { return (uint32_t(bufOffset) + 7u) & ~7u; }
  uint32_t BlockRoom() const { return uint32_t(bufSize) - BlockOffset(); }
};

// Script steps (ServeScript): one byte each, some with operands; bit 0x80 on a step: the
// next step follows in the same wait.
enum RingStep : uint8_t {
  kStepAnnounceLast = 0x3F,  // 0x00-0x3F: announce that buffer id, with the next block
  kStepReport = 0x40,        // n, text: MSG_MSG
  kStepConsole = 0x41,       // n, text: MSG_CON
  kStepPacked = 0x42,        // n, text: MSG_MSGFMT
  kStepRaw = 0x43,           // n, bytes: one packet as it is
  kStepStop = 0x44,
  kStepAbort = 0x45,
  kStepListen = 0x46,   // the geometry once more
  kStepUnknown = 0x47,  // b: message number 100 + b
  kStepWildId = 0x48,   // b: MSG_DATA with the id (int8_t) b x 3
  kStepNoId = 0x49,     // MSG_DATA without an id
  kStepSmAbort = 0x4A,
  kStepSmResume = 0x4B,
  kStepSmUnknown = 0x4C,  // b: message number b from the session manager
  kStepSmRaw = 0x4D,      // n, bytes: one packet from the session manager
  kStepClose = 0x4E,      // the data connection closes
  kStepSmClose = 0x4F,    // the session manager's connection closes
  // 0x50-0x7F: the next blocks into every buffer that came back
};

class Ring {
 public:
  // A segment of `capacity` bytes and the reader's data connection.
  explicit Ring(size_t capacity) : capacity_(capacity) {
    for (uint32_t low = 0; low < 256 && id_ < 0; ++low) {
      key_ = int(0x7F000000u | ((uint32_t(getpid()) & 0xFFFFu) << 8) | low);
      id_ = shmget(key_t(key_), capacity_, IPC_CREAT | IPC_EXCL | 0600);
    }
    if (id_ < 0) Fail("cannot create the ring's segment", strerror(errno));
    void* const at = shmat(id_, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
      shmctl(id_, IPC_RMID, nullptr);
      Fail("cannot attach the ring's segment", strerror(errno));
    }
    base_ = static_cast<char*>(at);
    Owner() = this;
    Listen();
    atexit([] {
      if (Owner()) Owner()->Remove();
    });
    ipcSysOps.poll = Poll;
    ipcSysOps.read = Read;
    DacmnPtd* const dc = DacmnGetPtd();
    dc->daId = 1;
    Connect();
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  size_t capacity() const { return capacity_; }

  // Puts the blocks of `stream` (whole blocks of g.BlockRoom() bytes) into the ring as a
  // well-behaved media agent does and opens the reader on them: RbmReset's result (1: the
  // first block is held). `declaredSize` is the segment size the geometry names (the
  // reader checks it).
  int Serve(const RingGeometry& g, int64_t declaredSize, const uint8_t* stream, size_t size) {
    Begin(g, declaredSize, stream, size, false, false, {});
    Send(peer_, ListenFields());
    listenSent_ = true;
    Announce(g.bufNum);
    return RbmReset();
  }

  // The same with the media agent's and session manager's steps of `script`, through the
  // network child's connection (`netIO`) or the local media agent's, with a session
  // manager (`withSm`) or without. `init`: the reader opens the data path as an agent
  // starts (RbmInit, with the harness as its network child, which sends the geometry
  // unasked; `direct`: as the local media agent the reader connects to, which sends the
  // geometry first) rather than reopening it (RbmReset). `firstFromScript`: at its start the
  // first message is the script's first step, not the geometry (a protocol offer, a geometry
  // of its own, an abort...); on a reopen, the reader's MSG_OPEN is not answered with the
  // geometry (the script answers). `closed`: on a reopen, the media agent's connection
  // (bit 1) or the session manager's (bit 2) is closed before the reader reopens.
  int ServeScript(const RingGeometry& g, int64_t declaredSize, std::string_view script, bool netIO,
                  bool withSm, bool init, bool direct, bool firstFromScript, int closed,
                  const uint8_t* stream, size_t size) {
    Begin(g, declaredSize, stream, size, netIO || (init && !direct), withSm, script);
    if (!init) {
      if (firstFromScript) listenSent_ = true;
      if ((closed & 1) && peer_ >= 0) {
        close(peer_);
        peer_ = -1;
      }
      if ((closed & 2) && smPeer_ >= 0) {
        close(smPeer_);
        smPeer_ = -1;
      }
      return RbmReset();
    }
    static char smBuffer[DACMN_IPC_BUFSIZE];
    setenv("KZ2RDANET", direct ? "0" : "1", 1);
    if (direct) {
      // The reader makes its own connection: the one made for it goes.
      Listen();
      if (IpcCloseConnection(handle_) != 0) ErhClearErrorM("ring.h", __LINE__);
      close(peer_);
      handle_ = peer_ = -1;
    }
    direct_ = directPeer_ = direct;
    unsolicitedListen_ = !firstFromScript;
    return RbmInit("VOLRESTORE", "", "", "", 0, smHandle_ >= 0 ? 1 : 0, smHandle_,
                   smHandle_ >= 0 ? smBuffer : nullptr, 1, "127.0.0.1", direct ? port_ : 0, nullptr,
                   0, 0);
  }

  // The end of an input: its connections go (what the reader made and left is then the
  // reader's own leak, LeakCheck).
  void End() { Release(); }

  // The network child RbmInit would fork: the harness, on the connection made for it.
  int ChildConnection() const { return handle_; }

  void Remove() {
    if (base_) shmdt(base_);
    base_ = nullptr;
    if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
    id_ = -1;
  }

 private:
  enum Stage { kServing, kEndSent, kClosed };

  static Ring*& Owner() {
    static Ring* owner = nullptr;
    return owner;
  }

  // The local media agent's listener, made once.
  void Listen() {
    if (listener_ >= 0) return;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      Fail("cannot listen as the media agent", strerror(errno));
    port_ = ntohs(addr.sin_port);
  }

  // The input's connections go, and the reader's ring on them, as the process would end.
  void Release() {
    DacmnPtd* const dc = DacmnGetPtd();
    // The connection the reader made itself to the media agent (RbmInit, directly).
    if (dc->maIpcHandle >= 0 && dc->maIpcHandle != handle_ && IpcGetEntry(dc->maIpcHandle)) {
      if (IpcDetachShmem(dc->maIpcHandle) != 0) ErhClearErrorM("ring.h", __LINE__);
      if (IpcCloseConnection(dc->maIpcHandle) != 0) ErhClearErrorM("ring.h", __LINE__);
    }
    if (listener_ >= 0) {
      for (int fd; (fd = accept(listener_, nullptr, nullptr)) >= 0;) close(fd);
    }
    direct_ = directPeer_ = false;
    if (handle_ >= 0) {
      if (IpcDetachShmem(handle_) != 0) ErhClearErrorM("ring.h", __LINE__);
      if (IpcCloseConnection(handle_) != 0) ErhClearErrorM("ring.h", __LINE__);
    }
    RdaPtd* const rda = RdaGetPtd();
    rda->shmemBasePtr = nullptr;
    rda->blkPtr = nullptr;
    rda->bufPtr = nullptr;
    if (peer_ >= 0) close(peer_);
    handle_ = peer_ = -1;
    dc->maIpcHandle = -1;
    DisconnectSm();
  }

  // Fresh connections for the reader: the data connection, and the session manager's. The
  // reader's ring on the old connection is let go of, as a new process would start.
  void Connect() {
    Release();
    DacmnPtd* const dc = DacmnGetPtd();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      Fail("cannot make the socket pair", strerror(errno));
    peer_ = fds[1];
    fcntl(peer_, F_SETFL, fcntl(peer_, F_GETFL) | O_NONBLOCK);
    handle_ = IpcAttachConnection(fds[0], fds[0]);
    if (handle_ < 0 || IpcSetAsyncDynBuf(handle_) != 0) Fail("cannot attach the data connection");
    dc->maIpcHandle = handle_;
    dc->smHandle = -1;
  }
  void ConnectSm() {
    DacmnPtd* const dc = DacmnGetPtd();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      Fail("cannot make the socket pair", strerror(errno));
    smPeer_ = fds[1];
    fcntl(smPeer_, F_SETFL, fcntl(smPeer_, F_GETFL) | O_NONBLOCK);
    smHandle_ = IpcAttachConnection(fds[0], fds[0]);
    if (smHandle_ < 0) Fail("cannot attach the session manager's connection");
    dc->smHandle = smHandle_;
  }
  void DisconnectSm() {
    if (smHandle_ >= 0) IpcCloseConnection(smHandle_);
    if (smPeer_ >= 0) close(smPeer_);
    smHandle_ = smPeer_ = -1;
    DacmnGetPtd()->smHandle = -1;
  }

  void Begin(const RingGeometry& g, int64_t declaredSize, const uint8_t* stream, size_t size,
             bool netIO, bool withSm, std::string_view script) {
    // Every input on fresh connections: nothing of the last one is left in them.
    Connect();
    DisconnectSm();
    if (withSm) ConnectSm();
    DacmnGetPtd()->netIO = netIO ? 1 : 0;
    g_ = g;
    declared_ = declaredSize;
    stream_ = stream;
    const uint32_t room = g.BlockRoom();
    blocks_ = room > 0 ? size / room : 0;
    shortTail_ = room > 0 && size % room != 0;
    nextBlock_ = 0;
    nextId_ = 0;
    script_ = script;
    received_.clear();
    atPeer_.assign(size_t(std::max(g.bufNum, 0)), true);
    stage_ = kServing;
    listenSent_ = false;
    unsolicitedListen_ = false;
  }

  // The geometry as the reader is told it: by a local media agent it connects to (section,
  // key, base, bufSize, bufNum, size, bufOffset), else as the network child's MSG_LISTEN.
  std::vector<std::string> ListenFields() const {
    if (directPeer_)
      return {"10",
              "0",
              std::to_string(key_),
              "0x0",
              std::to_string(g_.bufSize),
              std::to_string(g_.bufNum),
              std::to_string(declared_),
              std::to_string(g_.bufOffset)};
    return {"10",
            std::to_string(key_),
            std::to_string(declared_),
            "0",
            std::to_string(g_.bufNum),
            std::to_string(g_.bufSize),
            std::to_string(g_.bufOffset)};
  }

  // A send to a connection the reader closed, or the harness closed on its own, goes
  // nowhere (a script may close a connection and send on it after).
  void Send(int fd, const std::vector<std::string>& fields) {
    if (fd >= 0) peerwire::SendMessage(fd, fields);
  }
  void SendRaw(int fd, std::string_view payload) {
    if (fd >= 0) peerwire::SendPayload(fd, std::string(payload));
  }

  // Announces buffer `id`, with the next block of the stream when the buffer is the media
  // agent's (a buffer the reader holds is never written).
  void AnnounceId(int id) {
    if (id >= 0 && size_t(id) < atPeer_.size() && atPeer_[size_t(id)]) {
      const size_t at = size_t(id) * size_t(g_.bufSize) + g_.BlockOffset();
      const uint32_t room = g_.BlockRoom();
      if (nextBlock_ < blocks_ && at + room <= capacity_) {
        memcpy(base_ + at, stream_ + nextBlock_ * room, room);
        ++nextBlock_;
      }
      atPeer_[size_t(id)] = false;
    }
    Send(peer_, {"24", std::to_string(id)});
  }

  // The next blocks into the buffers that are the media agent's, in ring order (`most` at
  // most); false when none went.
  bool Announce(int most) {
    bool any = false;
    for (int n = 0; n < most && nextBlock_ < blocks_ && g_.bufNum > 0; ++n) {
      int id = -1;
      for (int k = 0; k < g_.bufNum && id < 0; ++k) {
        const int candidate = (nextId_ + k) % g_.bufNum;
        if (atPeer_[size_t(candidate)]) id = candidate;
      }
      if (id < 0) break;
      const size_t at = size_t(id) * size_t(g_.bufSize) + g_.BlockOffset();
      if (at + g_.BlockRoom() > capacity_) {
        blocks_ = nextBlock_;  // the ring cannot hold it: the stream ends here
        break;
      }
      AnnounceId(id);
      nextId_ = (id + 1) % g_.bufNum;
      any = true;
    }
    return any;
  }

  // What the reader sent: acknowledgements give buffers back; MSG_OPEN gets the geometry.
  void TakeReaderMessages() {
    char buffer[65536];
    for (ssize_t n; (n = recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      received_.append(buffer, size_t(n));
    size_t at = 0;
    while (received_.size() - at >= 4) {
      uint32_t length = 0;
      memcpy(&length, received_.data() + at, 4);
      length = ntohl(length);
      if (received_.size() - at - 4 < length) break;
      const std::vector<std::string> fields = peerwire::Fields(received_.substr(at + 4, length));
      at += 4 + length;
      if (fields.empty()) continue;
      if (fields[0] == "24" && fields.size() >= 3) {
        const int id = atoi(fields[2].c_str());
        if (id >= 0 && size_t(id) < atPeer_.size()) atPeer_[size_t(id)] = true;
      } else if (fields[0] == "27" && !listenSent_) {
        Send(peer_, ListenFields());
        listenSent_ = true;
      }
    }
    received_.erase(0, at);
    if (smPeer_ >= 0) {
      while (recv(smPeer_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
    }
  }

  // A text operand: its length byte, then that many bytes (as many as are left).
  std::string_view TakeText() {
    if (script_.empty()) return {};
    const size_t n = std::min(size_t(uint8_t(script_[0])), script_.size() - 1);
    const std::string_view text = script_.substr(1, n);
    script_.remove_prefix(1 + n);
    return text;
  }
  uint8_t TakeByte() {
    if (script_.empty()) return 0;
    const uint8_t b = uint8_t(script_[0]);
    script_.remove_prefix(1);
    return b;
  }

  // One step of the script; true when the next step follows in the same wait.
  bool ScriptStep() {
    const uint8_t op = TakeByte();
    const uint8_t step = op & 0x7F;
    if (step <= kStepAnnounceLast) {
      AnnounceId(step);
    } else {
      switch (step) {
        case kStepReport:
          Send(peer_, {"4", std::string(TakeText())});
          break;
        case kStepConsole:
          Send(peer_, {"9", std::string(TakeText())});
          break;
        case kStepPacked:
          Send(peer_, {"15", std::string(TakeText())});
          break;
        case kStepRaw:
          SendRaw(peer_, TakeText());
          break;
        case kStepStop:
          Send(peer_, {"6"});
          break;
        case kStepAbort:
          Send(peer_, {"1"});
          break;
        case kStepListen:
          Send(peer_, ListenFields());
          break;
        case kStepUnknown:
          Send(peer_, {std::to_string(100 + TakeByte())});
          break;
        case kStepWildId:
          Send(peer_, {"24", std::to_string(int(int8_t(TakeByte())) * 3)});
          break;
        case kStepNoId:
          Send(peer_, {"24"});
          break;
        case kStepSmAbort:
          Send(smPeer_, {"1"});
          break;
        case kStepSmResume:
          Send(smPeer_, {"44"});
          break;
        case kStepSmUnknown:
          Send(smPeer_, {std::to_string(TakeByte())});
          break;
        case kStepSmRaw:
          SendRaw(smPeer_, TakeText());
          break;
        case kStepClose:
          shutdown(peer_, SHUT_WR);
          break;
        case kStepSmClose:
          if (smPeer_ >= 0) shutdown(smPeer_, SHUT_WR);
          break;
        default:
          Announce(g_.bufNum);
          break;
      }
    }
    return (op & 0x80) != 0 && !script_.empty();
  }

  // The media agent's next step in a wait of the reader; false when it has nothing left.
  bool Act() {
    if (direct_) {
      // The reader's connection to the local media agent.
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        peer_ = fd;
        direct_ = false;
      }
    }
    TakeReaderMessages();
    if (unsolicitedListen_ && !listenSent_) {
      Send(peer_, ListenFields());
      listenSent_ = true;
      return true;
    }
    if (!script_.empty()) {
      while (ScriptStep()) {
      }
      return true;
    }
    if (Announce(g_.bufNum)) return true;
    switch (stage_) {
      case kServing:
        Send(peer_, {nextBlock_ < blocks_ || shortTail_ ? "1" : "6"});
        stage_ = kEndSent;
        return true;
      case kEndSent:
        shutdown(peer_, SHUT_WR);
        if (smPeer_ >= 0) shutdown(smPeer_, SHUT_WR);
        stage_ = kClosed;
        return true;
      default:
        return false;
    }
  }

  // The reader's waits: one that would block with nothing to read gets the media agent's
  // next step.
  static int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    for (;;) {
      const int ready = poll(fds, count, 0);
      if (ready != 0 || timeoutMs == 0) return ready;
      if (!Owner() || !Owner()->Act()) Fail("the block reader waits for ever");
    }
  }

  // A blocking read (the first message on a new connection) that would wait is a wait too.
  static ssize_t Read(int fd, void* buffer, size_t count) {
    struct pollfd p = {fd, POLLIN, 0};
    if (!(fcntl(fd, F_GETFL) & O_NONBLOCK) && poll(&p, 1, 0) == 0) Poll(&p, 1, -1);
    return read(fd, buffer, count);
  }

  size_t capacity_;
  int key_ = -1;
  int id_ = -1;
  char* base_ = nullptr;
  int handle_ = -1;  // the reader's data connection
  int peer_ = -1;
  int smHandle_ = -1;  // the reader's session-manager connection
  int smPeer_ = -1;
  int listener_ = -1;  // the local media agent's (RbmInit directly)
  int port_ = 0;
  bool direct_ = false;      // the reader's connection to the listener is still to be taken
  bool directPeer_ = false;  // the peer is the local media agent the reader connected to

  // The input being served.
  RingGeometry g_;
  int64_t declared_ = 0;
  const uint8_t* stream_ = nullptr;
  size_t blocks_ = 0;
  bool shortTail_ = false;
  size_t nextBlock_ = 0;
  int nextId_ = 0;
  std::string_view script_;
  std::string received_;
  std::vector<bool> atPeer_;
  Stage stage_ = kServing;
  bool listenSent_ = false;
  bool unsolicitedListen_ = false;  // the geometry comes unasked (a network child's start)
};

// The ring's part of one input, ended when it goes: declared after LeakCheck, so that the
// input's connections are gone when LeakCheck looks.
class RingInput {
 public:
  explicit RingInput(Ring& ring) : ring_(ring) {}
  ~RingInput() { ring_.End(); }
  RingInput(const RingInput&) = delete;
  RingInput& operator=(const RingInput&) = delete;

 private:
  Ring& ring_;
};

}  // namespace vexa_fuzz
