// A small restore media agent for the restore data path tests (block reader, restore
// network child), in a thread of the test, with the tests' own wire code (peerwire.h) and
// its own big-endian block and record builders, never the agents' format module.
//
// One connection after another (a reopen is a new connection): the geometry first
// ("10" section key base bufSize bufNum size bufOffset), then it waits for MSG_OPEN and
// serves the blocks: each goes into a free buffer (from the buffer's start plus bufOffset
// rounded up to 8) and is announced (MSG_DATA "%d" id); in the remote mode the buffer's
// bufSize bytes follow as one packet. A buffer is used again after its acknowledgement
// (MSG_DATA "%d%d": DA id, id). Faults: extra messages after N announcements or N
// acknowledgements, a hold after N blocks, a close after N blocks, a reset after N
// announcements, a short packet of bytes.
// MSG_CLOSE ends the connection; the next one serves from the first block not acknowledged (remote
// mode: the segment of the local modes is marked for removal at the first acknowledgement).
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dacmn/peerwire.h"

namespace rmapeer {

inline uint32_t RoundUp8(uint32_t v) { return (v + 7u) & ~7u; }

inline void PutBe32(std::string* s, size_t at, uint32_t v) {
  (*s)[at] = char(v >> 24);
  (*s)[at + 1] = char(v >> 16);
  (*s)[at + 2] = char(v >> 8);
  (*s)[at + 3] = char(v);
}

inline uint32_t GetBe32(const std::string& s, size_t at) {
  const auto b = [&](size_t i) { return uint32_t(uint8_t(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// One record: its 32-byte header, the payload, then `fill` up to `size` bytes.
struct Rec {
  uint32_t type = 7;  // a null record: its body is never converted
  uint32_t seq = 0;
  uint32_t size = 32;
  uint32_t version = 1002;
  uint32_t magic = 0xAAAAAAAAu;
  uint32_t subType = 7;
  std::string payload;
  char fill = 'x';
  int64_t declaredSize = -1;  // recSize as written when not `size`
};

inline std::string Record(const Rec& r) {
  std::string s(r.size < 32 ? 32 : r.size, r.fill);
  for (size_t i = 0; i < 32; ++i) s[i] = 0;
  PutBe32(&s, 0, r.magic);
  PutBe32(&s, 4, r.type);
  PutBe32(&s, 8, r.subType);
  PutBe32(&s, 12, r.version);
  PutBe32(&s, 16, r.seq);
  PutBe32(&s, 20, r.declaredSize >= 0 ? uint32_t(r.declaredSize) : r.size);
  for (size_t i = 0; i < r.payload.size() && 32 + i < s.size(); ++i) s[32 + i] = r.payload[i];
  return s;
}

// One block: the 64-byte header and its records at offsets that are multiples of 8. The
// used length is the end of the last record rounded up to 8, unless `used` says otherwise.
struct Blk {
  uint32_t seq = 0;
  uint32_t magic = 0xBBBBBBBBu;
  uint32_t version = 1001;
  int64_t used = -1;
  std::vector<Rec> records;
};

inline std::string Block(const Blk& b, uint32_t blkSize = 8192) {
  std::string s(64, '\0');
  for (const Rec& r : b.records) {
    s.resize(RoundUp8(uint32_t(s.size())), '\0');
    s += Record(r);
  }
  s.resize(RoundUp8(uint32_t(s.size())), '\0');
  PutBe32(&s, 0, b.magic);
  PutBe32(&s, 4, 0x41424344u);
  PutBe32(&s, 8, 4711);
  PutBe32(&s, 16, 1);
  PutBe32(&s, 20, b.version);
  PutBe32(&s, 24, b.seq);
  PutBe32(&s, 28, blkSize);
  PutBe32(&s, 32, b.used >= 0 ? uint32_t(b.used) : uint32_t(s.size()));
  return s;
}

enum class Mode {
  kDirect,  // the reader itself connects; the peer's segment is the ring
  kRemote,  // the network child connects; every buffer's bytes follow its announcement
  kLocal,   // the network child connects and attaches the peer's segment
};

struct Options {
  Mode mode = Mode::kDirect;
  int32_t bufNum = 4;
  int32_t bufSize = 8192;
  int32_t bufOffset = 0;
  int32_t section = 0;
  // When not empty, sent as the geometry fields instead ("K": the key, "S": the size).
  std::vector<std::string> geometry;
  bool abortFirst = false;          // the first message is MSG_ABORT
  std::vector<std::string> blocks;  // each from its block header on
  int holdAfter = -1;               // announce at most N blocks; -1 all
  int closeAfter = -1;              // close once N blocks are announced and taken back
  int resetAfter = -1;              // reset (SO_LINGER 0) right after N announcements
  int shortBytes = -1;              // remote: the first buffer's packet has this many bytes
  // Nothing is sent on a new connection before Release() (a test can prepare first).
  bool gate = false;
  // Messages sent right after the n-th announcement (in the same write; 0: right after
  // MSG_OPEN), and right after the n-th acknowledgement.
  std::vector<std::pair<int, std::vector<std::string>>> extra;
  std::vector<std::pair<int, std::vector<std::string>>> ackExtra;
};

struct Result {
  int connections = 0;
  std::vector<std::vector<std::string>> opens;  // MSG_OPEN fields, per connection
  int announced = 0;
  std::vector<int> acked;             // buffer ids, in order
  std::vector<std::string> ackDaIds;  // the first field of every acknowledgement
  bool stop = false;
  bool abort = false;
  bool close = false;
  int sendFailures = 0;  // announcements (with their bytes) that could not be written
  std::vector<std::string> errors;
};

class Peer {
 public:
  explicit Peer(Options o) : o_(std::move(o)) {
    if (o_.mode != Mode::kRemote) {
      size_ = o_.bufNum * o_.bufSize + 16;
      for (int low = 0; low < 4096 && shmId_ < 0; ++low) {
        key_ = int(0x5C000000u | ((uint32_t(getpid()) & 0xFFFu) << 12) | uint32_t(low));
        shmId_ = shmget(key_t(key_), size_t(size_), IPC_CREAT | IPC_EXCL | 0600);
      }
      void* const at = shmId_ >= 0 ? shmat(shmId_, nullptr, 0) : reinterpret_cast<void*>(-1);
      if (at != reinterpret_cast<void*>(-1)) base_ = static_cast<char*>(at);
    } else {
      size_ = o_.bufNum * o_.bufSize;
    }
    // The thread is settled in its first wait before the test goes on: the reader forks its
    // network child next, and a thread that is still starting while a process forks can
    // leave the child with a lock of the allocator it never gets back.
    thread_ = std::thread([this] { Serve(); });
    std::unique_lock<std::mutex> held(readyLock_);
    readyCv_.wait(held, [this] { return ready_; });
  }
  ~Peer() {
    Stop();
    Join();
    Remove();
  }
  int port() const { return listener_.port; }
  int key() const { return key_; }
  // Ends the session at the next chance.
  void Stop() { stop_ = true; }
  // Blocks announced so far (each counted as its bytes begin to leave).
  int AnnouncedNow() const { return announcedNow_; }
  // Opens the gate.
  void Release() { released_ = true; }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the session to end (the agent side closed the last connection).
  Result Wait() {
    Join();
    return result_;
  }

 private:
  bool Send(int fd, const std::vector<std::string>& m) { return peerwire::SendMessage(fd, m); }

  // One payload, or false at the end of the connection or when stopped.
  bool Read(int fd, std::string* payload) {
    for (int waited = 0; !stop_ && waited < 60000; waited += 100) {
      if (peerwire::Readable(fd, 100)) return peerwire::ReadPayload(fd, payload, 10000);
    }
    return false;
  }

  void Remove() {
    if (base_) shmdt(base_);
    base_ = nullptr;
    if (shmId_ >= 0) shmctl(shmId_, IPC_RMID, nullptr);
    shmId_ = -1;
  }

  void Geometry(int fd) {
    std::vector<std::string> fields = {"10"};
    if (o_.geometry.empty()) {
      fields.insert(fields.end(), {std::to_string(o_.section), std::to_string(key_), "0",
                                   std::to_string(o_.bufSize), std::to_string(o_.bufNum),
                                   std::to_string(size_), std::to_string(o_.bufOffset)});
    } else {
      for (const std::string& f : o_.geometry)
        fields.push_back(f == "K" ? std::to_string(key_) : f == "S" ? std::to_string(size_) : f);
    }
    Send(fd, fields);
  }

  void SendExtras(int fd, int count) {
    for (const auto& e : o_.extra)
      if (e.first == count) Send(fd, e.second);
  }

  static std::string Frame(const std::string& payload) {
    const uint32_t n = htonl(uint32_t(payload.size()));
    return std::string(reinterpret_cast<const char*>(&n), 4) + payload;
  }

  // Puts block `index` into buffer `id` and announces it; the bytes (remote) and the extra
  // messages of this announcement leave in the same write, so that they arrive together.
  bool Announce(int fd, int id, size_t index) {
    const uint32_t offset = RoundUp8(uint32_t(o_.bufOffset));
    std::string buffer(size_t(o_.bufSize), '\0');
    memset(buffer.data(), 0xA5, offset);
    const std::string& blk = o_.blocks[index];
    memcpy(buffer.data() + offset, blk.data(), std::min(blk.size(), buffer.size() - offset));
    if (base_) memcpy(base_ + int64_t(id) * o_.bufSize, buffer.data(), buffer.size());
    std::string bytes = Frame(peerwire::Text({"24", std::to_string(id)}));
    if (o_.mode == Mode::kRemote) {
      if (o_.shortBytes >= 0 && result_.announced == 0) buffer.resize(size_t(o_.shortBytes));
      bytes += Frame(buffer);
    }
    ++result_.announced;
    ++announcedNow_;
    for (const auto& e : o_.extra)
      if (e.first == result_.announced) bytes += Frame(peerwire::Text(e.second));
    return peerwire::WriteAll(fd, bytes);
  }

  void Serve() {
    size_t next = 0;  // the next block to serve
    {
      std::lock_guard<std::mutex> held(readyLock_);
      ready_ = true;
    }
    readyCv_.notify_all();
    while (!stop_) {
      int fd = -1;
      for (int waited = 0; fd < 0 && !stop_ && waited < 60000; waited += 100)
        fd = listener_.Accept(100);
      if (fd < 0) return;
      ++result_.connections;
      for (int waited = 0; o_.gate && !released_ && !stop_ && waited < 60000; waited += 10)
        usleep(10000);
      if (o_.abortFirst) {
        Send(fd, {"1"});
        close(fd);
        return;
      }
      Geometry(fd);
      std::string payload;
      std::vector<std::string> f;
      while (Read(fd, &payload)) {
        f = peerwire::Fields(payload);
        if (!f.empty() && f[0] == "27") break;
        f.clear();
      }
      if (f.empty()) {
        close(fd);
        return;
      }
      result_.opens.emplace_back(f.begin() + 1, f.end());
      SendExtras(fd, result_.announced);
      std::deque<int> free;
      for (int id = 0; id < o_.bufNum; ++id) free.push_back(id);
      std::deque<std::pair<int, size_t>> out;  // announced, not acknowledged: id, block
      bool closed = false;
      for (;;) {
        while (next < o_.blocks.size() && !free.empty() &&
               (o_.holdAfter < 0 || result_.announced < o_.holdAfter) &&
               (o_.closeAfter < 0 || result_.announced < o_.closeAfter)) {
          const int id = free.front();
          free.pop_front();
          if (!Announce(fd, id, next)) {
            ++result_.sendFailures;
            break;
          }
          out.emplace_back(id, next++);
          if (o_.resetAfter >= 0 && result_.announced >= o_.resetAfter) {
            const struct linger hard = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            close(fd);
            return;
          }
        }
        if (o_.closeAfter >= 0 && result_.announced >= o_.closeAfter && out.empty()) break;
        if (!Read(fd, &payload)) break;
        f = peerwire::Fields(payload);
        if (f.empty()) {
          result_.errors.push_back("malformed message");
          continue;
        }
        if (f[0] == "24" && f.size() == 3) {
          const int id = atoi(f[2].c_str());
          result_.acked.push_back(id);
          result_.ackDaIds.push_back(f[1]);
          if (out.empty() || out.front().first != id) {
            result_.errors.push_back("acknowledgement of buffer " + f[2] + " out of order");
            continue;
          }
          out.pop_front();
          free.push_back(id);
          for (const auto& e : o_.ackExtra)
            if (e.first == int(result_.acked.size())) Send(fd, e.second);
          // Every attacher is attached by now.
          if (shmId_ >= 0) shmctl(shmId_, IPC_RMID, nullptr);
        } else if (f[0] == "6") {
          result_.stop = true;
        } else if (f[0] == "1") {
          result_.abort = true;
        } else if (f[0] == "28") {
          result_.close = true;
          closed = true;
          break;
        } else {
          result_.errors.push_back("unexpected message " + f[0]);
        }
      }
      close(fd);
      if (!closed) return;
      // A reopen serves from the first block not acknowledged.
      if (!out.empty()) next = out.front().second;
    }
  }

  Options o_;
  peerwire::Listener listener_;
  int key_ = -1;
  int size_ = 0;
  int shmId_ = -1;
  char* base_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex readyLock_;
  std::condition_variable readyCv_;
  bool ready_ = false;
  std::atomic<int> announcedNow_{0};
  std::atomic<bool> released_{false};
  Result result_;
  std::thread thread_;
};

}  // namespace rmapeer
