// The restore block reader fed from a fuzz input, in one process: the harness plays the
// media agent on the other end of a socket pair and owns a System V segment that the
// reader attaches by its key, as it attaches a local media agent's ring.
//
// Per input, the ring's geometry (MSG_LISTEN, taken by RbmReset) and one announcement
// (MSG_DATA) per block copied into the ring are written before the reader starts. The end
// of the stream (MSG_STOP after whole blocks, MSG_ABORT after a short tail) comes as the
// network child sends it for a stream file: once the reader has taken every block and
// would wait for more. The harness sees that wait through the IPC library's system-call
// seam (ipcSysOps.poll) and writes the end then; a reader that waits again after the end
// would wait for ever, which stops the harness. The reader's acknowledgements and
// messages, and what it left unread, are dropped before the next input.
//
// The segment is marked for removal as soon as it is made (shm.cpp): it goes with the
// process, however the process ends.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "da/dacmn/dacmn.h"
#include "da/rda/rdabuf.h"
#include "dacmn/peerwire.h"
#include "fuzzutil.h"
#include "ipc/ipc.h"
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
    atexit([] {
      if (Owner()) Owner()->Remove();
    });

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      Fail("cannot make the socket pair", strerror(errno));
    reader_ = fds[0];
    peer_ = fds[1];
    fcntl(peer_, F_SETFL, fcntl(peer_, F_GETFL) | O_NONBLOCK);
    handle_ = IpcAttachConnection(fds[0], fds[0]);
    if (handle_ < 0 || IpcSetAsyncDynBuf(handle_) != 0) Fail("cannot attach the data connection");
    ipcSysOps.poll = Poll;
    DacmnPtd* const dc = DacmnGetPtd();
    dc->maIpcHandle = handle_;
    dc->netIO = 0;
    dc->smHandle = -1;
    dc->daId = 1;
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  size_t capacity() const { return capacity_; }

  // Puts the blocks of `stream` (whole blocks of g.BlockRoom() bytes; at most g.bufNum) into
  // the ring and opens the reader on them: RbmReset's result (1: the first block is held).
  // `declaredSize` is the segment size the geometry names (the reader checks it).
  int Serve(const RingGeometry& g, int64_t declaredSize, const uint8_t* stream, size_t size) {
    Drain();
    const uint32_t room = g.BlockRoom();
    size_t blocks = room > 0 ? size / room : 0;
    blocks = std::min(blocks, size_t(std::max(g.bufNum, 0)));
    const bool shortTail = room > 0 && blocks < size_t(std::max(g.bufNum, 0)) && size % room != 0;
    for (size_t i = 0; i < blocks; ++i) {
      const size_t at = i * size_t(g.bufSize) + g.BlockOffset();
      if (at + room > capacity_) break;
      memcpy(base_ + at, stream + i * room, room);
    }
    Send({"10", std::to_string(key_), std::to_string(declaredSize), "0", std::to_string(g.bufNum),
          std::to_string(g.bufSize), std::to_string(g.bufOffset)});
    for (size_t i = 0; i < blocks; ++i) Send({"24", std::to_string(i)});
    End() = {shortTail ? "1" : "6"};
    EndSent() = false;
    return RbmReset();
  }

  // Drops what the reader sent (acknowledgements, MSG_CLOSE, MSG_OPEN) and what it left
  // unread of the last input (a reader that failed early stops reading).
  void Drain() {
    char buffer[65536];
    for (int fd : {peer_, reader_}) {
      while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
    }
  }

  void Remove() {
    if (base_) shmdt(base_);
    base_ = nullptr;
    if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
    id_ = -1;
  }

 private:
  static Ring*& Owner() {
    static Ring* owner = nullptr;
    return owner;
  }
  void Send(const std::vector<std::string>& fields) {
    if (!peerwire::SendMessage(peer_, fields)) Fail("cannot write to the data connection");
  }
  static std::vector<std::string>& End() {
    static std::vector<std::string> end;
    return end;
  }
  static bool& EndSent() {
    static bool sent = false;
    return sent;
  }
  // The reader's waits: one that would block with nothing to read gets the stream's end.
  static int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
    const int ready = poll(fds, count, 0);
    if (ready != 0 || timeoutMs == 0) return ready;
    if (EndSent() || !Owner()) Fail("the block reader waits for ever");
    EndSent() = true;
    Owner()->Send(End());
    return poll(fds, count, timeoutMs);
  }

  size_t capacity_;
  int key_ = -1;
  int id_ = -1;
  char* base_ = nullptr;
  int reader_ = -1;  // the reader's end (its handle's descriptor)
  int peer_ = -1;
  int handle_ = -1;
};

}  // namespace vexa_fuzz
