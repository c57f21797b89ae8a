// Tests of the test media agent: its stream checks against blocks built by hand here, and
// the handshake of each data-path mode against a small agent-side driver written here
// (raw packets and raw shared memory, none of the agents' code). Every test checks that
// no segment created by this process is left behind.
#include "fakema.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testutil.h"

namespace {

// ---------------------------------------------------------------------------------------
// Blocks and records built by hand (big-endian, as they leave an agent).

void Put32(std::string& s, size_t at, uint32_t v) {
  // Writes v big-endian, most significant byte first: 0x01020304 at offset 8 puts the bytes 01 02
  // 03 04 at 8 to 11. The string must already reach at + 4, because operator[] does not grow it;
  // every caller sizes its string with zeros first.
  s[at] = char(v >> 24);
  s[at + 1] = char(v >> 16);
  s[at + 2] = char(v >> 8);
  s[at + 3] = char(v);
}
// Two-byte counterpart of Put32, used for the size and offset descriptors inside records; the
// string must likewise already reach at + 2.
void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = char(v >> 8);
  s[at + 1] = char(v);
}
uint32_t Get32(const std::string& s, size_t at) {
  // Each byte passes through uint8_t before widening, so a char with its top bit set, such as
  // 0xF0, adds 0x000000F0 and not a sign-extended 0xFFFFFFF0 that would spill over the higher
  // bytes.
  const auto b = [&](size_t i) { return uint32_t(uint8_t(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// A record of `fixed` bytes (header included) followed by `tail`, with its header filled.
std::string Rec(uint32_t type, uint32_t sub, uint32_t seq, size_t fixed,
                const std::string& tail = "") {
  // The header is the first 24 bytes: a fixed constant, the type, the sub type, a constant 1002,
  // the sequence number and the total size. The size is written after the tail is appended, so it
  // counts the tail: a 64-byte fixed part with "/data/b" and its NUL gives 72. `fixed` must be at
  // least 24 for the header writes to land inside the string.
  std::string r(fixed, '\0');
  r += tail;
  Put32(r, 0, 0xAAAAAAAAu);
  Put32(r, 4, type);
  Put32(r, 8, sub);
  Put32(r, 12, 1002);
  Put32(r, 16, seq);
  Put32(r, 20, uint32_t(r.size()));
  return r;
}

// `texts` must hold at least four strings, since the loop reads texts[0] to texts[3]; each is
// stored with its NUL, back to back after the 116-byte fixed part. For the good stream's texts the
// sizes are 11, 8, 10 and 1, so the offsets come out as 116, 127, 135 and 145; the fault case that
// moves the second offset to 129 relies on this.
std::string StartRec(uint32_t seq, const std::vector<std::string>& texts) {
  std::string tail;
  for (const std::string& t : texts) tail += t + '\0';
  std::string r = Rec(0, 7, seq, 116, tail);
  Put32(r, 32, 11);                                          // word 1
  for (int i = 0; i < 6; ++i) Put32(r, 36 + 4 * i, 40 + i);  // words 4 to 9
  Put32(r, 60, 22);                                          // word 2
  Put32(r, 64, 33);                                          // word 3
  // Each text has a descriptor: a size at 68 + 4i and an offset at 70 + 4i. Each offset continues
  // from where the previous text ended.
  uint16_t off = 116;
  for (int i = 0; i < 4; ++i) {
    const uint16_t size = uint16_t(texts[i].size() + 1);
    Put16(r, 68 + 4 * i, size);
    Put16(r, 70 + 4 * i, off);
    off = uint16_t(off + size);
  }
  return r;
}

// Attribute record, type 1 and sub type 10. Its name follows a 148-byte fixed part and is
// described by a size at 76 and an offset at 78, so "/data/a" makes a 156-byte record. The word at
// 32 carries 1234, as in the data and object end records.
std::string AttrRec(uint32_t seq, const std::string& name) {
  std::string r = Rec(1, 10, seq, 148, name + '\0');
  Put32(r, 32, 1234);
  Put16(r, 76, uint16_t(name.size() + 1));
  Put16(r, 78, 148);
  return r;
}

// The data length is split: the low 16 bits go at 44, the high 16 bits at 56, and the data offset
// 88 at 46. For 100 bytes that is 100 and 0 and a 188-byte record. For 70000 (0x11170) it is 4464
// and 1, which the test of both halves depends on.
std::string DataRec(uint32_t seq, uint32_t len) {
  std::string r = Rec(3, 7, seq, 88, std::string(len, 'd'));
  Put32(r, 32, 1234);
  Put16(r, 44, uint16_t(len & 0xFFFF));
  Put16(r, 46, 88);
  Put16(r, 56, uint16_t(len >> 16));
  return r;
}

// Error record, type 4, with the words 99 and 13 at 32 and 36 and a path described by a size at 40
// and an offset at 42. "/data/b" gives size 8 and recSize 72, so forcing the size to 3 produces
// the "expected 64 + 3" complaint.
std::string ErrRec(uint32_t seq, const std::string& path) {
  std::string r = Rec(4, 7, seq, 64, path + '\0');
  Put32(r, 32, 99);
  Put32(r, 36, 13);
  Put16(r, 40, uint16_t(path.size() + 1));
  Put16(r, 42, 64);
  return r;
}

// Object end record: 64 bytes with no tail, and 1234 in the word at 32.
std::string ObjEndRec(uint32_t seq) {
  std::string r = Rec(5, 7, seq, 64);
  Put32(r, 32, 1234);
  return r;
}

// End record, type 6 and sub type 10: 80 bytes with five words, 500 to 504, from offset 32. The
// report test reads the fifth of them as 504.
std::string EndRec(uint32_t seq) {
  std::string r = Rec(6, 10, seq, 80);
  for (int i = 0; i < 5; ++i) Put32(r, 32 + 4 * i, 500 + i);
  return r;
}

// Null record: a bare 32-byte fixed part followed by `filler` bytes of 'x'. The null filler fault
// changes one of them, at byte 35.
std::string NullRec(uint32_t seq, size_t filler) {
  return Rec(7, 7, seq, 32, std::string(filler, 'x'));
}

// One block to build: its block sequence number and its records in stream order.
struct Blk {
  uint32_t seq = 0;
  std::vector<std::string> recs;
};

// Header words as the block writer fills them; records at 8-byte boundaries from 64.
std::string Build(const Blk& b, uint32_t daId, uint32_t blkSize) {
  // The 64-byte header starts zeroed. The words not set below (12, and 36 to 63) stay zero, which
  // the reserved-word and reserved-byte checks expect.
  std::string out(64, '\0');
  for (const std::string& r : b.recs) {
    out += r;
    // Each record is padded with zeros to the next multiple of 8, so the next one starts aligned:
    // a 146-byte start record ends at 210, and the next record begins at 216.
    out.resize((out.size() + 7) & ~size_t(7), '\0');
  }
  // blkUsed counts the header plus every padded record. For the good stream's block 0 this is 64 +
  // 152 + 160 + 192 + 64 = 632; the fault cases that move it by 4 or 32 start from this value.
  const uint32_t used = uint32_t(out.size());
  Put32(out, 0, 0xBBBBBBBBu);
  Put32(out, 4, 0x41424344u);
  Put32(out, 8, daId);
  Put32(out, 16, 1);
  Put32(out, 20, 1001);
  Put32(out, 24, b.seq);
  Put32(out, 28, blkSize);
  Put32(out, 32, used);
  // The block is padded with zeros up to blkSize but never cut. If the records overflow blkSize
  // the string stays longer, so callers choose a blkSize the records fit in.
  if (out.size() < blkSize) out.resize(blkSize, '\0');
  return out;
}

// kDaId is the DA id that BuildAll writes and CheckAll expects, so the header id check passes
// unless a case edits it.
constexpr uint32_t kDaId = 42;
constexpr uint32_t kBlkSize = 1024;

// A whole stream of two blocks: start, attribute, data, object end | attribute, error,
// null, end.
std::vector<Blk> GoodStream() {
  // Record sequence numbers run from 0 to 7 without a break across both blocks, and the block
  // numbers are 0 and 1. The sequence fault cases edit these exact positions.
  std::vector<Blk> s(2);
  s[0].seq = 0;
  s[0].recs = {StartRec(0, {"host:/data", "nightly", "VOLBACKUP", ""}), AttrRec(1, "/data/a"),
               DataRec(2, 100), ObjEndRec(3)};
  s[1].seq = 1;
  s[1].recs = {AttrRec(4, "/data/b"), ErrRec(5, "/data/b"), NullRec(6, 10), EndRec(7)};
  return s;
}

// Builds every block with kDaId and one common blkSize.
std::vector<std::string> BuildAll(const std::vector<Blk>& s, uint32_t blkSize = kBlkSize) {
  std::vector<std::string> out;
  for (const Blk& b : s) out.push_back(Build(b, kDaId, blkSize));
  return out;
}

// One checker sees all the blocks, so sequence numbers are checked across block boundaries and not
// only within a block.
fakema::StreamReport CheckAll(const std::vector<std::string>& blocks) {
  fakema::StreamChecker c;
  c.ExpectDaId(kDaId);
  for (const std::string& b : blocks)
    c.CheckBlock(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  return c.report();
}

// Formats the errors one per indented line for failure messages.
std::string Joined(const std::vector<std::string>& errors) {
  std::string all;
  for (const std::string& e : errors) all += "  " + e + "\n";
  return all;
}

// ---------------------------------------------------------------------------------------
// No segment of this process survives a test.

std::set<int> OwnSegments() {
  // /proc/sysvipc/shm lists one segment per line after a title line. Its first five columns are
  // the key, the id, the permissions in octal, the size and the creator's pid. Only segments
  // created by this process are kept, so segments of other processes on the machine do not affect
  // the comparison.
  std::set<int> ids;
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    long key = 0, perms = 0, cpid = 0;
    int id = 0;
    unsigned long size = 0;
    if (sscanf(line.c_str(), "%ld %d %lo %lu %ld", &key, &id, &perms, &size, &cpid) == 5 &&
        cpid == long(getpid()))
      ids.insert(id);
  }
  return ids;
}

// Records this process's segment ids before each test and compares them afterwards. Objects in the
// test body are destroyed before TearDown runs, so the comparison sees the state after they are
// gone.
class SegmentGuard : public ::testing::Test {
 protected:
  void SetUp() override { before_ = OwnSegments(); }
  void TearDown() override {
    EXPECT_EQ(OwnSegments(), before_) << "a shared-memory segment was left behind";
  }

 private:
  std::set<int> before_;
};

// ---------------------------------------------------------------------------------------
// The agent side, by hand: its own framing and text splitting.

struct Msg {
  // number stays -1 when the message had no text.
  int number = -1;
  std::vector<std::string> fields;
};

// Frames a payload with a four-byte big-endian length: a 10-byte payload goes out as 00 00 00 0A
// followed by the payload.
std::string Packet(const std::string& payload) {
  std::string p(4, '\0');
  Put32(p, 0, uint32_t(payload.size()));
  return p + payload;
}

// The text form is the number in decimal and a NUL, then each field as a blank, the field and a
// NUL, then one more NUL to end the text. Text(267, {"27"}) is "267\0 27\0\0".
std::string Text(int number, const std::vector<std::string>& fields) {
  std::string t = std::to_string(number) + '\0';
  for (const std::string& f : fields) t += ' ' + f + '\0';
  return t + '\0';
}

// The agent side of one TCP connection to the peer on the loopback address. Bytes received past
// the current packet stay in rx_ for the next call, so messages that arrive in one read are still
// returned one at a time.
class Driver {
 public:
  ~Driver() { Close(); }
  bool Connect(int port) {
    // Dropping the old socket and rx_ lets a test reconnect with the same Driver without parsing
    // leftovers from the previous connection; endErrno is not reset here.
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    rx_.clear();
    // Every message leaves at once: a close with unread input resets the connection and
    // would drop what Nagle still held back.
    const int one = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // If socket() failed, this returns false without trying to connect.
    return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool SendPayload(const std::string& payload) { return SendBytes(Packet(payload)); }
  bool Send(int number, const std::vector<std::string>& fields = {}) {
    return SendPayload(Text(number, fields));
  }
  // send may accept only part of the bytes, so the loop resumes where it stopped. MSG_NOSIGNAL
  // turns a write to a closed connection into an error return instead of a SIGPIPE that would end
  // the test process. A return of 0 also counts as failure, so the loop cannot spin.
  bool SendBytes(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  // The next message; false when the connection ended first (endErrno: 0 closed, else the
  // receive error). The wait is bounded only as a safety net.
  bool Receive(Msg* m) {
    // Splits the text at its NULs. After the first item, each item starts with the blank skipped
    // here, and the empty item made by the closing NUL stops the loop. "267\0 27\0 99\0\0" gives
    // number 267 and fields {"27", "99"}; an empty payload gives number -1 and no fields.
    std::string t;
    if (!ReceivePacket(&t)) return false;
    m->fields.clear();
    size_t pos = 0;
    std::vector<std::string> all;
    while (pos < t.size() && t[pos] != '\0') {
      if (!all.empty()) ++pos;  // the blank
      const size_t nul = t.find('\0', pos);
      all.push_back(t.substr(pos, nul - pos));
      pos = nul + 1;
    }
    // atoi yields 0 when the first item is not a number.
    m->number = all.empty() ? -1 : atoi(all[0].c_str());
    if (!all.empty()) m->fields.assign(all.begin() + 1, all.end());
    return true;
  }
  // The payload of the next packet, as it is.
  bool ReceivePacket(std::string* payload) {
    // A complete packet already in rx_ is returned before any read, so nothing waits while data is
    // queued. Otherwise the method polls for up to 60 seconds and appends what arrives. A timeout
    // sets endErrno to ETIMEDOUT, a recv of 0 (orderly close) sets 0, and a recv error sets errno;
    // this is how tests tell a close from ECONNRESET.
    for (;;) {
      if (rx_.size() >= 4) {
        const uint32_t n = Get32(rx_, 0);
        if (rx_.size() >= 4 + size_t(n)) {
          *payload = rx_.substr(4, n);
          rx_.erase(0, 4 + size_t(n));
          return true;
        }
      }
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1) {
        endErrno = ETIMEDOUT;
        return false;
      }
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        endErrno = n == 0 ? 0 : errno;
        return false;
      }
      rx_.append(buf, size_t(n));
    }
  }
  // After Close, fd_ is -1, so a second call or the destructor does nothing more.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Set only when Receive or ReceivePacket fails; a later success leaves the old value in place.
  int endErrno = 0;

 private:
  int fd_ = -1;
  std::string rx_;
};

// The geometry as the agent reads it: section, key, base, bufSize, bufNum, size, bufOffset.
struct Geometry {
  // Every field starts at -1, so a geometry that could not be read shows up as -1 values in later
  // checks.
  long section = -1, key = -1, base = -1, bufSize = -1, bufNum = -1, size = -1, bufOffset = -1;
};

// Uses EXPECT, so a wrong message is reported but the caller still gets a Geometry, all -1 when
// the field count is not 7. The seven fields are decimal; in network-remote mode the key field is
// -1 because there is no segment.
Geometry ReadGeometry(const Msg& m) {
  Geometry g;
  EXPECT_EQ(m.number, fakema::kMsgListen);
  EXPECT_EQ(m.fields.size(), 7u);
  if (m.fields.size() == 7) {
    long* const v[7] = {&g.section, &g.key, &g.base, &g.bufSize, &g.bufNum, &g.size, &g.bufOffset};
    for (int i = 0; i < 7; ++i) *v[i] = strtol(m.fields[i].c_str(), nullptr, 10);
  }
  return g;
}

// The media agent's segment as an agent attaches it (same flags as the agents).
class Attached {
 public:
  // shmget without IPC_CREAT only finds an existing segment, and fails if `size` exceeds it. base_
  // stays null when the lookup or the attach fails, and tests check for that before use. mode
  // keeps the low nine permission bits, or -1 if IPC_STAT fails; the tests expect 0600.
  Attached(long key, long size) {
    const int id = shmget(key_t(key), size_t(size), 0666);
    if (id >= 0) {
      void* const at = shmat(id, nullptr, 0);
      if (at != reinterpret_cast<void*>(-1)) base_ = static_cast<char*>(at);
      struct shmid_ds ds;
      if (shmctl(id, IPC_STAT, &ds) == 0) mode = ds.shm_perm.mode & 0777;
    }
  }
  // Under System V rules a segment marked for removal lives on until its last detach, so the
  // segment guard depends on this detach having happened before TearDown.
  ~Attached() {
    if (base_) shmdt(base_);
  }
  char* base() const { return base_; }
  int mode = -1;

 private:
  char* base_ = nullptr;
};

// Writes `block` into buffer `id` of `section` at the rounded offset.
void Place(const Attached& seg, const Geometry& g, long id, const std::string& block) {
  // The block starts at bufOffset rounded up to 8, inside buffer number section * bufNum + id. In
  // the direct test, bufOffset 4 rounds to 8, and buffer 1 of section 1 with four buffers of 4096
  // bytes lands at 5 * 4096 + 8 = 20488. Nothing checks that the block fits, so callers build it
  // with a blkSize of at most bufSize minus the rounded offset.
  const long ro = (g.bufOffset + 7) & ~7L;
  memcpy(seg.base() + (g.section * g.bufNum + id) * g.bufSize + ro, block.data(), block.size());
}

// Expects an announcement whose only field is `id`. The EXPECTs log any mismatch, and the returned
// bool lets the caller ASSERT and stop.
bool ReceiveAck(Driver& d, int id) {
  Msg m;
  if (!d.Receive(&m)) return false;
  EXPECT_EQ(m.number, fakema::kMsgData);
  EXPECT_EQ(m.fields, std::vector<std::string>{std::to_string(id)});
  return m.number == fakema::kMsgData && m.fields.size() == 1 && m.fields[0] == std::to_string(id);
}

// True when any error contains `what` as a substring.
bool HasError(const std::vector<std::string>& errors, const std::string& what) {
  for (const std::string& e : errors)
    if (e.find(what) != std::string::npos) return true;
  return false;
}

// ---------------------------------------------------------------------------------------
// Stream checks.

TEST(FakemaStreamChecker, AcceptsWellFormedStreamAndReportsIt) {
  const fakema::StreamReport r = CheckAll(BuildAll(GoodStream()));
  EXPECT_TRUE(r.errors.empty()) << Joined(r.errors);
  EXPECT_EQ(r.blocks, 2u);
  EXPECT_EQ(r.records, 8u);
  // Counts per record type, 0 to 7, in the good stream: one start, two attributes, none of type 2,
  // and one each of data, error, object end, end and null.
  const uint64_t byType[8] = {1, 2, 0, 1, 1, 1, 1, 1};
  for (int t = 0; t < 8; ++t) EXPECT_EQ(r.recordsByType[t], byType[t]) << "type " << t;
  // The data record's bytes are its 88-byte fixed part plus its 100 data bytes.
  EXPECT_EQ(r.recordBytesByType[fakema::kRecObjData], 188u);
  EXPECT_EQ(r.dataBytes, 100u);
  EXPECT_EQ(r.objectNames, (std::vector<std::string>{"/data/a", "/data/b"}));
  EXPECT_EQ(r.errorPaths, std::vector<std::string>{"/data/b"});
  ASSERT_TRUE(r.start.seen);
  EXPECT_EQ(r.start.boName, "host:/data");
  EXPECT_EQ(r.start.boDesc, "nightly");
  EXPECT_EQ(r.start.appName, "VOLBACKUP");
  EXPECT_EQ(r.start.appDesc, "");
  const uint32_t words[9] = {11, 22, 33, 40, 41, 42, 43, 44, 45};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(r.start.words[i], words[i]) << "word " << i + 1;
  ASSERT_TRUE(r.end.seen);
  EXPECT_EQ(r.end.words[4], 504u);
}

TEST(FakemaStreamChecker, TakesDataLengthFromBothHalves) {
  // 70,000 bytes: 4,464 in the low half, 1 in the high half.
  std::vector<Blk> s(1);
  s[0].recs = {StartRec(0, {"a", "b", "c", "d"}), DataRec(1, 70000), EndRec(2)};
  // The 70088-byte data record cannot fit in 1024 bytes; 80 KiB holds all three records (64 + 128
  // + 70088 + 80 = 70360).
  const fakema::StreamReport r = CheckAll(BuildAll(s, 80 * 1024));
  EXPECT_TRUE(r.errors.empty()) << Joined(r.errors);
  EXPECT_EQ(r.dataBytes, 70000u);
}

// `records` edits the Blk list before Build, so padding and blkUsed still follow the edited
// records. `blocks` edits the finished bytes, so header words can be broken after they were
// computed.
struct FaultCase {
  const char* name;
  std::function<void(std::vector<Blk>&)> records;         // before the blocks are built
  std::function<void(std::vector<std::string>&)> blocks;  // after
  int block;                                              // where the fault is
  const char* expect;
};

TEST(FakemaStreamChecker, DetectsEveryHeaderFault) {
  const auto none = [](std::vector<Blk>&) {};
  const auto asis = [](std::vector<std::string>&) {};
  // Some of the numbers below: blkUsed 632 - 4 breaks the 8-byte alignment, and 1032 is kBlkSize +
  // 8. Block 1's end record sits at 344 with blkUsed 424, so a recSize of 88 runs 8 bytes past it.
  // "/data/b" gives the error record recSize 72, and moving the second start text from 127 to 129
  // breaks the back-to-back rule.
  const FaultCase cases[] = {
      {"bad block magic", none, [](auto& b) { Put32(b[0], 0, 0xBBBBBBBAu); }, 0,
       "block magic 0xBBBBBBBA"},
      {"bad block version", none, [](auto& b) { Put32(b[1], 20, 1002); }, 1, "blkVersion 1002"},
      {"byte order tag unconverted", none, [](auto& b) { Put32(b[0], 4, 0x44434241u); }, 0,
       "byte-order tag"},
      {"block sequence gap", none, [](auto& b) { Put32(b[1], 24, 2); }, 1,
       "blkSeqNo 2, expected 1"},
      {"other DA id", none, [](auto& b) { Put32(b[1], 8, 43); }, 1, "DA id 43, expected 42"},
      {"wrong blkSize", none, [](auto& b) { Put32(b[0], 28, 2048); }, 0, "blkSize 2048"},
      {"reserved word", none, [](auto& b) { Put32(b[0], 16, 0); }, 0, "reserved words"},
      {"reserved bytes", none, [](auto& b) { b[1][50] = 1; }, 1, "reserved header byte 50"},
      {"blkUsed unaligned", none, [](auto& b) { Put32(b[0], 32, Get32(b[0], 32) - 4); }, 0,
       "not a multiple of 8"},
      {"blkUsed beyond the records", none, [](auto& b) { Put32(b[0], 32, Get32(b[0], 32) + 32); },
       0, "magic 0x00000000"},
      {"blkUsed beyond the block", none, [](auto& b) { Put32(b[0], 32, kBlkSize + 8); }, 0,
       "blkUsed 1032 outside"},
      {"empty block", none, [](auto& b) { Put32(b[1], 32, 64); }, 1, "holds no record"},
      {"bad record magic", [](auto& s) { Put32(s[0].recs[1], 0, 0xAAAAAAABu); }, asis, 0,
       "magic 0xAAAAAAAB"},
      {"bad record version", [](auto& s) { Put32(s[0].recs[2], 12, 1001); }, asis, 0,
       "recVersion 1001"},
      {"record sequence gap", [](auto& s) { Put32(s[1].recs[0], 16, 5); }, asis, 1,
       "recSeqNo 5, expected 4"},
      {"record sequence repeated", [](auto& s) { Put32(s[0].recs[3], 16, 2); }, asis, 0,
       "recSeqNo 2, expected 3"},
      {"start record not number 0", [](auto& s) { Put32(s[0].recs[0], 16, 1); }, asis, 0,
       "must carry recSeqNo 0"},
      {"record past blkUsed", [](auto& s) { Put32(s[1].recs[3], 20, 88); }, asis, 1,
       "runs past blkUsed"},
      {"record past the block end", [](auto& s) { Put32(s[1].recs[3], 20, 5000); }, asis, 1,
       "runs past the block end"},
      {"record size below header", [](auto& s) { Put32(s[0].recs[3], 20, 16); }, asis, 0,
       "recSize 16 below"},
      {"no start record", [](auto& s) { s[0].recs.erase(s[0].recs.begin()); }, asis, 0,
       "does not begin with a start record"},
      {"record after the end", [](auto& s) { s[1].recs.push_back(NullRec(8, 0)); }, asis, 1,
       "record after the end record"},
      {"wrong sub type", [](auto& s) { Put32(s[0].recs[1], 8, 7); }, asis, 0,
       "recSubType 7, expected 10"},
      {"start texts not back to back", [](auto& s) { Put16(s[0].recs[0], 74, 129); }, asis, 0,
       "boDesc at offset 129"},
      {"name not ended", [](auto& s) { s[0].recs[1].back() = 'a'; }, asis, 0,
       "name: not ended by a NUL"},
      {"error path size wrong", [](auto& s) { Put16(s[1].recs[1], 40, 3); }, asis, 1,
       "recSize 72, expected 64 + 3"},
      {"null filler", [](auto& s) { s[1].recs[2][35] = 'y'; }, asis, 1, "filler byte 35"},
      {"data past its record", [](auto& s) { Put16(s[0].recs[2], 44, 200); }, asis, 0,
       "data length 200 runs past"},
      {"unknown type", [](auto& s) { Put32(s[1].recs[2], 4, 13); }, asis, 1, "unknown record type"},
      {"type no backup agent writes", [](auto& s) { Put32(s[1].recs[2], 4, 11); }, asis, 1,
       "not written by the backup agents"},
      {"object end of the wrong size",
       [](auto& s) {
         // Eight zero bytes together with recSize 72 keep the record aligned and inside the block,
         // so the only possible complaint is the object end's fixed size of 64.
         s[0].recs[3] += std::string(8, '\0');
         Put32(s[0].recs[3], 20, 72);
       },
       asis, 0, "recSize 72, expected 64"},
  };
  // Each case edits a fresh good stream. Other errors it causes are allowed, but at least one
  // error must start with "block N: " for the case's block (rfind at position 0 is a prefix test)
  // and contain the expected text.
  for (const FaultCase& c : cases) {
    std::vector<Blk> s = GoodStream();
    c.records(s);
    std::vector<std::string> blocks = BuildAll(s);
    c.blocks(blocks);
    const fakema::StreamReport r = CheckAll(blocks);
    const std::string prefix = "block " + std::to_string(c.block) + ": ";
    bool found = false;
    for (const std::string& e : r.errors)
      if (e.rfind(prefix, 0) == 0 && e.find(c.expect) != std::string::npos) found = true;
    EXPECT_TRUE(found) << c.name << ": expected \"" << prefix << "..." << c.expect << "\", got:\n"
                       << Joined(r.errors);
  }
}

TEST(FakemaStreamChecker, StreamFrameChecksCanBeLeftOut) {
  // Two data records numbered 17 and 18, with no start record and no record 0, pass only because
  // the checker is built with false; no DA id is set either.
  std::vector<Blk> s(1);
  s[0].recs = {DataRec(17, 10), DataRec(18, 10)};
  fakema::StreamChecker c(false);
  const std::string b = Build(s[0], kDaId, kBlkSize);
  EXPECT_TRUE(c.CheckBlock(reinterpret_cast<const uint8_t*>(b.data()), b.size()))
      << Joined(c.report().errors);
}

// ---------------------------------------------------------------------------------------
// Handshakes of the three modes.

class FakemaPeer : public SegmentGuard {};

TEST_F(FakemaPeer, DirectModeNegotiatesServesSegmentAndAcknowledges) {
  vexa_test::TempDir dir;
  fakema::Options o;
  o.mode = fakema::Mode::kDirect;
  o.bufSize = 4096;
  o.bufNum = 4;
  o.bufOffset = 4;  // the block starts 8 bytes into the buffer
  o.section = 1;
  // The peer offers 99 first. The reply below ends in 0, and the peer moves on to offer 100, whose
  // reply ends in 2. The result keeps both replies, the first one with flags 0.
  o.protocolOffers = {99, 100};
  o.storePath = dir / "blocks";
  fakema::Peer peer(o);
  std::string why;
  ASSERT_TRUE(peer.Start(&why)) << why;
  ASSERT_GE(peer.shmKey(), 0);

  Driver d;
  ASSERT_TRUE(d.Connect(peer.port()));
  Msg m;
  ASSERT_TRUE(d.Receive(&m));
  ASSERT_EQ(m.number, fakema::kMsgProtocol);
  ASSERT_EQ(m.fields.size(), 6u);
  EXPECT_EQ(m.fields[1], "99");
  EXPECT_EQ(m.fields[5], "2");
  ASSERT_TRUE(d.Send(267, {"27", "99", "600", "build", "DRIVER", "0"}));  // refused
  ASSERT_TRUE(d.Receive(&m));
  ASSERT_EQ(m.number, fakema::kMsgProtocol);
  EXPECT_EQ(m.fields[1], "100");
  ASSERT_TRUE(d.Send(267, {"27", "100", "600", "build", "DRIVER", "2"}));  // agreed
  ASSERT_TRUE(d.Receive(&m));
  const Geometry g = ReadGeometry(m);
  EXPECT_EQ(g.section, 1);
  EXPECT_EQ(g.key, peer.shmKey());
  EXPECT_EQ(g.bufSize, 4096);
  EXPECT_EQ(g.bufNum, 4);
  EXPECT_EQ(g.size, long(peer.shmSize()));
  EXPECT_EQ(g.bufOffset, 4);
  // Section 1 lies after section 0's four buffers, so the segment holds at least 2 * 4 * 4096 =
  // 32768 bytes.
  EXPECT_GE(g.size, 2 * 4 * 4096);

  std::vector<std::string> blocks;
  {
    // This inner scope detaches the segment before the peer is waited on.
    Attached seg(g.key, g.size);
    ASSERT_NE(seg.base(), nullptr);
    EXPECT_EQ(seg.mode, 0600);
    ASSERT_TRUE(d.Send(fakema::kMsgOpen, {"77"}));
    std::vector<Blk> s = GoodStream();
    for (size_t i = 0; i < s.size(); ++i) {
      // bufOffset 4 rounds to 8, so a 4088-byte block ends exactly at the buffer's end. Its DA id,
      // 77, matches the open.
      blocks.push_back(Build(s[i], 77, 4096 - 8));
      Place(seg, g, long(i), blocks.back());
      // Each block is written before its announcement, and its acknowledgement is awaited before
      // the next, so the peer never reads a half-written buffer.
      ASSERT_TRUE(d.Send(fakema::kMsgData, {std::to_string(i)}));
      ASSERT_TRUE(ReceiveAck(d, int(i)));
    }
    ASSERT_TRUE(d.Send(fakema::kMsgStop));
  }
  d.Close();
  const fakema::Result r = peer.Wait();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  EXPECT_FALSE(r.timedOut);
  ASSERT_EQ(r.protocolReplies.size(), 2u);
  EXPECT_EQ(r.protocolReplies[0].flags, 0);
  EXPECT_EQ(r.protocolReplies[1].progName, "DRIVER");
  EXPECT_TRUE(r.protocolAgreed);
  EXPECT_TRUE(r.openSeen);
  EXPECT_EQ(r.daId, 77);
  EXPECT_EQ(r.announced, 2u);
  EXPECT_EQ(r.acksSent, 2u);
  EXPECT_EQ(r.unacknowledged, 0u);
  EXPECT_TRUE(r.stopSeen);
  EXPECT_EQ(r.stream.records, 8u);
  EXPECT_EQ(r.blocks, blocks);
  // What the peer stored at storePath is the two blocks back to back, byte for byte as announced.
  EXPECT_EQ(vexa_test::ReadFile(dir / "blocks"), blocks[0] + blocks[1]);
  EXPECT_NE(r.endReason.find("after MSG_STOP"), std::string::npos) << r.endReason;
}

TEST_F(FakemaPeer, NetRemoteModeTakesBufferBytesAfterEachAnnouncement) {
  fakema::Options o;
  o.mode = fakema::Mode::kNetRemote;
  o.bufSize = 2048;
  o.bufNum = 2;
  o.answerStop = true;
  fakema::Peer peer(o);
  ASSERT_TRUE(peer.Start());
  // Network-remote mode has no segment, yet the geometry still arrives, with bufOffset 0.
  EXPECT_EQ(peer.shmKey(), -1);

  Driver d;
  ASSERT_TRUE(d.Connect(peer.port()));
  Msg m;
  ASSERT_TRUE(d.Receive(&m));
  const Geometry g = ReadGeometry(m);
  EXPECT_EQ(g.section, 0);
  EXPECT_EQ(g.bufSize, 2048);
  EXPECT_EQ(g.bufNum, 2);
  EXPECT_EQ(g.bufOffset, 0);
  // The open as the network child forwards it, with one extra item.
  ASSERT_TRUE(d.Send(fakema::kMsgOpen, {"5", "-1", "VOLBACKUP", "0", "", "0", "0", "1", "item"}));
  ASSERT_TRUE(d.Send(fakema::kMsgProbe));
  std::vector<Blk> s = GoodStream();
  for (size_t i = 0; i < s.size(); ++i) {
    ASSERT_TRUE(d.Send(fakema::kMsgData, {std::to_string(i)}));
    // The buffer's bytes follow the announcement as one packet of exactly bufSize bytes; with
    // bufOffset 0, a 2048-byte block is the whole buffer.
    ASSERT_TRUE(d.SendPayload(Build(s[i], 5, 2048)));
    ASSERT_TRUE(ReceiveAck(d, int(i)));
  }
  ASSERT_TRUE(d.Send(fakema::kMsgStop));
  // Because answerStop is set, the peer replies to the stop with a stop of its own.
  ASSERT_TRUE(d.Receive(&m));
  EXPECT_EQ(m.number, fakema::kMsgStop);
  d.Close();
  const fakema::Result r = peer.Wait();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  EXPECT_EQ(r.openFields.size(), 9u);
  EXPECT_EQ(r.probes, 1u);
  EXPECT_EQ(r.stream.blocks, 2u);
  EXPECT_TRUE(r.stream.end.seen);
  EXPECT_TRUE(r.stopSeen);
}

TEST_F(FakemaPeer, NetLocalModeReadsTheAnnouncedBufferOfItsSection) {
  fakema::Options o;
  o.mode = fakema::Mode::kNetLocal;
  o.bufSize = 1024;
  o.bufNum = 3;
  o.section = 2;
  fakema::Peer peer(o);
  ASSERT_TRUE(peer.Start());
  Driver d;
  ASSERT_TRUE(d.Connect(peer.port()));
  Msg m;
  ASSERT_TRUE(d.Receive(&m));
  const Geometry g = ReadGeometry(m);
  EXPECT_EQ(g.section, 2);
  EXPECT_EQ(g.key, peer.shmKey());
  {
    Attached seg(g.key, g.size);
    ASSERT_NE(seg.base(), nullptr);
    ASSERT_TRUE(d.Send(fakema::kMsgOpen, {"8"}));
    std::vector<Blk> s = GoodStream();
    // The end record moves from block 1 to block 3, so there are four blocks with record numbers 4
    // to 9 unbroken, enough to wrap a ring of three.
    s[1].recs.pop_back();  // the end record goes into the last block
    s.push_back({2, {NullRec(7, 8)}});
    s.push_back({3, {NullRec(8, 8), EndRec(9)}});
    for (size_t i = 0; i < s.size(); ++i) {  // buffers 0 1 2 0: the ring wraps
      // Buffer 0 is reused only after its acknowledgement has come back.
      const long id = long(i % 3);
      Place(seg, g, id, Build(s[i], 8, 1024));
      ASSERT_TRUE(d.Send(fakema::kMsgData, {std::to_string(id)}));
      ASSERT_TRUE(ReceiveAck(d, int(id)));
    }
    ASSERT_TRUE(d.Send(fakema::kMsgStop));
  }
  d.Close();
  const fakema::Result r = peer.Wait();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  ASSERT_EQ(r.blockInfo.size(), 4u);
  // The fourth block is the one that went into buffer 0 a second time.
  EXPECT_EQ(r.blockInfo[3].bufId, 0);
  EXPECT_EQ(r.blockInfo[3].seqNo, 3u);
  EXPECT_TRUE(r.stream.end.seen);
}

// ---------------------------------------------------------------------------------------
// Faults the peer makes.

TEST_F(FakemaPeer, RefusesTheFirstMessageWithAbort) {
  fakema::Options o;
  o.refuseFirst = true;
  fakema::Peer peer(o);
  ASSERT_TRUE(peer.Start());
  Driver d;
  ASSERT_TRUE(d.Connect(peer.port()));
  Msg m;
  ASSERT_TRUE(d.Receive(&m));
  EXPECT_EQ(m.number, fakema::kMsgAbort);
  // After the abort the peer closes in order, so the next receive ends with endErrno 0.
  EXPECT_FALSE(d.Receive(&m));
  EXPECT_EQ(d.endErrno, 0);
  const fakema::Result r = peer.Wait();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  EXPECT_EQ(r.endReason, "refused the first message");
}

TEST_F(FakemaPeer, WithholdsAcknowledgementsAfterTheGivenCount) {
  fakema::Options o;
  o.bufSize = 1024;
  o.bufNum = 4;
  // After one acknowledgement the peer sends no more. answerStop gives the test a reply to wait
  // for instead of a timeout.
  o.withholdAcksAfter = 1;
  o.answerStop = true;
  fakema::Peer peer(o);
  ASSERT_TRUE(peer.Start());
  Driver d;
  ASSERT_TRUE(d.Connect(peer.port()));
  Msg m;
  ASSERT_TRUE(d.Receive(&m));
  const Geometry g = ReadGeometry(m);
  {
    Attached seg(g.key, g.size);
    ASSERT_NE(seg.base(), nullptr);
    ASSERT_TRUE(d.Send(fakema::kMsgOpen, {"3"}));
    const std::vector<Blk> s = GoodStream();
    Place(seg, g, 0, Build(s[0], 3, 1024));
    ASSERT_TRUE(d.Send(fakema::kMsgData, {"0"}));
    ASSERT_TRUE(ReceiveAck(d, 0));
    Place(seg, g, 1, Build(s[1], 3, 1024));
    ASSERT_TRUE(d.Send(fakema::kMsgData, {"1"}));
    // An acknowledgement of buffer 1 would come before the answer to the stop.
    ASSERT_TRUE(d.Send(fakema::kMsgStop));
    ASSERT_TRUE(d.Receive(&m));
    EXPECT_EQ(m.number, fakema::kMsgStop);
  }
  d.Close();
  const fakema::Result r = peer.Wait();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  // The second block was still checked as part of the stream, even though it was never
  // acknowledged.
  EXPECT_EQ(r.acksSent, 1u);
  EXPECT_EQ(r.acksWithheld, 1u);
  EXPECT_EQ(r.unacknowledged, 1u);
  EXPECT_EQ(r.stream.blocks, 2u);
}

TEST_F(FakemaPeer, ClosesAfterTheGivenBlockCount) {
  fakema::Options o;
  o.bufSize = 1024;
  // The peer acknowledges block 0 and then closes the connection itself; no stop is ever sent.
  o.closeAfterBlocks = 1;
  fakema::Peer peer(o);
  ASSERT_TRUE(peer.Start());
  Driver d;
  ASSERT_TRUE(d.Connect(peer.port()));
  Msg m;
  ASSERT_TRUE(d.Receive(&m));
  const Geometry g = ReadGeometry(m);
  {
    Attached seg(g.key, g.size);
    ASSERT_NE(seg.base(), nullptr);
    ASSERT_TRUE(d.Send(fakema::kMsgOpen, {"3"}));
    Place(seg, g, 0, Build(GoodStream()[0], 3, 1024));
    ASSERT_TRUE(d.Send(fakema::kMsgData, {"0"}));
    ASSERT_TRUE(ReceiveAck(d, 0));
    EXPECT_FALSE(d.Receive(&m));
    EXPECT_EQ(d.endErrno, 0);  // an orderly close, not a reset
  }
  const fakema::Result r = peer.Wait();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  EXPECT_EQ(r.endReason, "closed after 1 blocks");
  EXPECT_FALSE(r.stopSeen);
}

TEST_F(FakemaPeer, ResetsAndServesTheReconnectionWithItsCounters) {
  fakema::Options o;
  o.mode = fakema::Mode::kNetRemote;
  o.bufSize = 1024;
  o.bufNum = 2;  // counters modulo 4
  o.resetAfterBlocks = {2};
  o.acceptReconnect = true;
  fakema::Peer peer(o);
  ASSERT_TRUE(peer.Start());
  std::vector<Blk> s = GoodStream();
  // Three blocks: block 1 loses its end record, and block 2 carries only the end record, numbered
  // 7, so record numbers stay unbroken across all three.
  s.resize(3);
  s[1].recs.pop_back();
  s[2].seq = 2;
  s[2].recs = {EndRec(7)};
  std::vector<std::string> blocks;
  for (const Blk& b : s) blocks.push_back(Build(b, 9, 1024));

  Driver d;
  ASSERT_TRUE(d.Connect(peer.port()));
  Msg m;
  ASSERT_TRUE(d.Receive(&m));
  ReadGeometry(m);
  ASSERT_TRUE(d.Send(fakema::kMsgOpen, {"9"}));
  ASSERT_TRUE(d.Send(fakema::kMsgData, {"0"}));
  ASSERT_TRUE(d.SendPayload(blocks[0]));
  ASSERT_TRUE(ReceiveAck(d, 0));
  // Block 1, and block 2 (buffer 0 again) right behind it: the reset loses block 2.
  ASSERT_TRUE(d.Send(fakema::kMsgData, {"1"}));
  ASSERT_TRUE(d.SendPayload(blocks[1]));
  // These two sends may run into the reset, so their results are ignored.
  d.Send(fakema::kMsgData, {"0"});
  d.SendPayload(blocks[2]);
  while (d.Receive(&m)) EXPECT_EQ(m.number, fakema::kMsgData);

  // Connect clears leftover input, so the new connection's geometry is read fresh.
  ASSERT_TRUE(d.Connect(peer.port()));
  ASSERT_TRUE(d.Receive(&m));
  const Geometry g = ReadGeometry(m);
  EXPECT_EQ(g.bufNum, 2);
  ASSERT_TRUE(d.Send(fakema::kMsgDamaReconnect, {"9"}));
  ASSERT_TRUE(d.Receive(&m));
  EXPECT_EQ(m.number, fakema::kMsgMaBufferState);
  EXPECT_EQ(m.fields, (std::vector<std::string>{"2", "2"}));
  // Three headers sent, the media agent has two: one block goes again.
  ASSERT_TRUE(d.Send(fakema::kMsgData, {"0"}));
  ASSERT_TRUE(d.SendPayload(blocks[2]));
  ASSERT_TRUE(ReceiveAck(d, 0));
  ASSERT_TRUE(d.Send(fakema::kMsgStop));
  d.Close();
  const fakema::Result r = peer.Wait();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  EXPECT_EQ(r.connections, 2);
  EXPECT_EQ(r.reconnects, 1);
  EXPECT_EQ(r.reconnectDaIds, std::vector<int32_t>{9});
  EXPECT_EQ(r.bufferStatesSent, (std::vector<std::pair<int, int>>{{2, 2}}));
  ASSERT_EQ(r.blockInfo.size(), 3u);
  EXPECT_EQ(r.blockInfo[2].seqNo, 2u);
  // Connections count from 0, so 1 is the reconnection.
  EXPECT_EQ(r.blockInfo[2].connection, 1);
  EXPECT_TRUE(r.stream.end.seen);
}

TEST_F(FakemaPeer, ResetWithoutReconnectionEndsTheSession) {
  fakema::Options o;
  o.mode = fakema::Mode::kNetRemote;
  o.bufSize = 1024;
  // Without acceptReconnect, the peer resets right after acknowledging block 0, and no second
  // connection is served.
  o.resetAfterBlocks = {1};
  fakema::Peer peer(o);
  ASSERT_TRUE(peer.Start());
  Driver d;
  ASSERT_TRUE(d.Connect(peer.port()));
  Msg m;
  ASSERT_TRUE(d.Receive(&m));
  ASSERT_TRUE(d.Send(fakema::kMsgOpen, {"9"}));
  ASSERT_TRUE(d.Send(fakema::kMsgData, {"0"}));
  ASSERT_TRUE(d.SendPayload(Build(GoodStream()[0], 9, 1024)));
  ASSERT_TRUE(ReceiveAck(d, 0));
  EXPECT_FALSE(d.Receive(&m));
  // ECONNRESET rather than 0 shows an abortive close, not an orderly one.
  EXPECT_EQ(d.endErrno, ECONNRESET);
  const fakema::Result r = peer.Wait();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  EXPECT_EQ(r.endReason, "reset after 1 blocks");
  EXPECT_EQ(r.connections, 1);
}

// ---------------------------------------------------------------------------------------
// Faults of the agent side the peer reports.

struct AgentFault {
  const char* name;
  fakema::Mode mode;
  // act receives a null Attached in network-remote mode, where there is no segment.
  std::function<void(Driver&, const Attached*, const Geometry&)> act;
  const char* expect;
};

TEST_F(FakemaPeer, ReportsAgentSideProtocolFaults) {
  // 1016 bytes: with bufOffset 8 this fills a 1024-byte buffer exactly in the shared-memory modes,
  // and it is 8 bytes short of the 1024 that the network-remote case must send.
  const std::string good = Build(GoodStream()[0], 6, 1024 - 8);
  // Send results are ignored in these cases, since the peer may already have given up on the
  // connection.
  const auto open = [](Driver& d) { d.Send(fakema::kMsgOpen, {"6"}); };
  const AgentFault cases[] = {
      {"buffer id out of range", fakema::Mode::kDirect,
       [&](Driver& d, const Attached*, const Geometry&) {
         open(d);
         d.Send(fakema::kMsgData, {"7"});
       },
       "announced buffer 7 outside 0..3"},
      {"buffer out of ring order", fakema::Mode::kDirect,
       [&](Driver& d, const Attached* seg, const Geometry& g) {
         open(d);
         Place(*seg, g, 1, good);
         d.Send(fakema::kMsgData, {"1"});
       },
       "announced buffer 1, expected 0"},
      {"announcement before the open", fakema::Mode::kDirect,
       [&](Driver& d, const Attached*, const Geometry&) { d.Send(fakema::kMsgData, {"0"}); },
       "message 24 before MSG_OPEN"},
      {"text without its final NUL", fakema::Mode::kDirect,
       [&](Driver& d, const Attached*, const Geometry&) {
         // "27\0 6\0" lacks the NUL that ends the text.
         d.SendPayload(std::string("27\0 6\0", 6));
       },
       "unreadable message: no final NUL"},
      {"empty packet", fakema::Mode::kDirect,
       [&](Driver& d, const Attached*, const Geometry&) { d.SendBytes(std::string(4, '\0')); },
       "empty payload"},
      {"probe to a local media agent", fakema::Mode::kNetLocal,
       [&](Driver& d, const Attached*, const Geometry&) {
         open(d);
         d.Send(fakema::kMsgProbe);
       },
       "MSG_PROBE sent to a local media agent"},
      {"bytes before the block written", fakema::Mode::kDirect,
       [&](Driver& d, const Attached* seg, const Geometry& g) {
         open(d);
         Place(*seg, g, 0, good);
         // Byte 2 of buffer 0 lies within the 8 bytes ahead of the rounded block start, which the
         // peer expects to find untouched.
         seg->base()[(g.section * g.bufNum) * g.bufSize + 2] = 0;
         d.Send(fakema::kMsgData, {"0"});
       },
       "byte 2 before the block start (8) was written"},
      {"buffer bytes of the wrong size", fakema::Mode::kNetRemote,
       [&](Driver& d, const Attached*, const Geometry&) {
         open(d);
         d.Send(fakema::kMsgData, {"0"});
         d.SendPayload(good);
       },
       "bytes of buffer 0: 1016, expected bufSize 1024"},
      {"extended open of the wrong form", fakema::Mode::kDirect,
       [&](Driver& d, const Attached*, const Geometry&) {
         // Nine fields in the shape of the network child's open from the remote test, but with 4
         // instead of 0 in the seventh field; the peer rejects this with the text below.
         d.Send(fakema::kMsgOpen, {"6", "-1", "VOLBACKUP", "0", "", "0", "4", "1", "item"});
       },
       "the form with items has at least 11"},
      {"reconnection message outside a reconnection", fakema::Mode::kNetRemote,
       [&](Driver& d, const Attached*, const Geometry&) {
         open(d);
         d.Send(fakema::kMsgDamaReconnect, {"6"});
       },
       "unexpected message 1051"},
  };
  for (const AgentFault& c : cases) {
    fakema::Options o;
    o.mode = c.mode;
    o.bufSize = 1024;
    o.bufNum = 4;
    // Network-remote sends each buffer as a packet, so its offset is 0; the other modes put the
    // block 8 bytes into the buffer.
    o.bufOffset = c.mode == fakema::Mode::kNetRemote ? 0 : 8;
    fakema::Peer peer(o);
    ASSERT_TRUE(peer.Start()) << c.name;
    Driver d;
    ASSERT_TRUE(d.Connect(peer.port())) << c.name;
    Msg m;
    ASSERT_TRUE(d.Receive(&m)) << c.name;
    const Geometry g = ReadGeometry(m);
    {
      // Kept in a unique_ptr so the network-remote case can go without a segment.
      std::unique_ptr<Attached> seg;
      if (c.mode != fakema::Mode::kNetRemote) {
        seg = std::make_unique<Attached>(g.key, g.size);
        ASSERT_NE(seg->base(), nullptr) << c.name;
      }
      // Every case ends with a stop and a close, so the peer's session ends and Wait returns its
      // errors.
      c.act(d, seg.get(), g);
      d.Send(fakema::kMsgStop);
      d.Close();
      const fakema::Result r = peer.Wait();
      EXPECT_TRUE(HasError(r.errors, c.expect)) << c.name << ": expected \"" << c.expect << "\"\n"
                                                << r.Dump();
    }
  }
}

TEST_F(FakemaPeer, StopEndsAnIdleSessionAndRemovesTheSegment) {
  fakema::Options o;
  fakema::Peer peer(o);
  ASSERT_TRUE(peer.Start());
  // shmget with size 0 and no flags looks up the id for the peer's key. Finding that id among this
  // process's segments shows the peer created it here; the guard then shows that Stop removed it.
  EXPECT_EQ(OwnSegments().count(shmget(key_t(peer.shmKey()), 0, 0)), 1u);
  peer.Stop();
  const fakema::Result r = peer.Wait();
  EXPECT_EQ(r.endReason, "stopped");
  EXPECT_EQ(r.connections, 0);
}

TEST_F(FakemaPeer, RefusesGeometryWithoutRoomForABlock) {
  fakema::Options o;
  // A rounded offset of 8 in a 100-byte buffer: Start refuses, with "no room" in its reason.
  o.bufSize = 100;
  o.bufOffset = 8;
  fakema::Peer peer(o);
  std::string why;
  EXPECT_FALSE(peer.Start(&why));
  EXPECT_NE(why.find("no room"), std::string::npos) << why;
}

// ---------------------------------------------------------------------------------------
// Serving a restore: the block reader (or its network child) by hand.

// A stored stream of `count` blocks of `blkSize` bytes: start, one object per block, end.
std::vector<std::string> StoredStream(size_t count, uint32_t blkSize = 1016) {
  // Record numbers run on across blocks. Block i holds object "/data/f" followed by i, with 40 + i
  // data bytes; block 0 also holds the start record and the last block the end record. The default
  // 1016 is 1024 minus ServeOptions' rounded offset of 8, and block 0 uses 64 + 152 + 160 + 128 +
  // 64 = 568 bytes.
  std::vector<Blk> s(count);
  uint32_t seq = 0;
  for (size_t i = 0; i < count; ++i) {
    s[i].seq = uint32_t(i);
    if (i == 0) s[i].recs.push_back(StartRec(seq++, {"host:/data", "nightly", "VOLBACKUP", ""}));
    s[i].recs.push_back(AttrRec(seq++, "/data/f" + std::to_string(i)));
    s[i].recs.push_back(DataRec(seq++, uint32_t(40 + i)));
    s[i].recs.push_back(ObjEndRec(seq++));
    if (i + 1 == count) s[i].recs.push_back(EndRec(seq++));
  }
  return BuildAll(s, blkSize);
}

// Joins the blocks back to back, the layout of a served file.
std::string Concat(const std::vector<std::string>& blocks) {
  std::string all;
  for (const std::string& b : blocks) all += b;
  return all;
}

// Offsets of the records of a block, walked within blkUsed.
std::vector<size_t> RecordsOf(const std::string& block) {
  // Starts at the first record, at 64, and steps by each recSize rounded up to 8. It stops when
  // fewer than 32 bytes remain before blkUsed.
  std::vector<size_t> at;
  const size_t used = Get32(block, 32);
  for (size_t off = 64; off + 32 <= used; off += (Get32(block, off + 20) + 7) & ~size_t(7))
    at.push_back(off);
  return at;
}

// The agent side of a restore data path: opens (answering protocol offers), attaches the
// ring in the shared-memory modes, takes announced blocks and acknowledges them.
class Reader {
 public:
  // mode_ decides whether blocks come from the segment or from packets; daId_ goes into the open
  // and into every acknowledgement.
  Reader(fakema::Mode mode, int daId) : mode_(mode), daId_(daId) {}

  // Connects, answers offers (agreeing to `agree`), reads the geometry, attaches the
  // segment and sends MSG_OPEN.
  bool Open(int port, int agree = 100) {
    // Detaches any earlier ring first, since a reopen brings a new segment.
    seg.reset();
    this->port = port;
    if (!d.Connect(port)) return false;
    Msg m;
    // Every protocol offer is answered by echoing the offered version, with a last field of 2 only
    // for `agree` and 0 otherwise. The first message that is not an offer must be the geometry.
    for (;;) {
      if (!d.Receive(&m)) return false;
      if (m.number != fakema::kMsgProtocol) break;
      const bool ok = m.fields.size() == 6 && m.fields[1] == std::to_string(agree);
      d.Send(fakema::kMsgProtocol, {"27", m.fields.size() == 6 ? m.fields[1] : "0", "600", "build",
                                    "READER", ok ? "2" : "0"});
    }
    g = ReadGeometry(m);
    // No open is sent when the segment cannot be attached.
    return Attach() && d.Send(fakema::kMsgOpen, {std::to_string(daId_)});
  }
  bool Attach() {
    // Network-remote has no segment; its blocks arrive as packets.
    if (mode_ == fakema::Mode::kNetRemote) return true;
    seg = std::make_unique<Attached>(g.key, g.size);
    return seg->base() != nullptr;
  }
  // The next announced block (blkSize bytes from the rounded offset) and its buffer id.
  bool Take(int* id, std::string* block, std::string* before = nullptr) {
    Msg m;
    if (!d.Receive(&m)) return false;
    if (m.number != fakema::kMsgData || m.fields.size() != 1) {
      ADD_FAILURE() << "announcement expected, got message " << m.number;
      return false;
    }
    *id = atoi(m.fields[0].c_str());
    if (*id < 0 || *id >= g.bufNum) {
      ADD_FAILURE() << "buffer id " << *id << " outside the ring";
      return false;
    }
    // Both sources give a whole bufSize buffer, and the block is the part from the rounded offset
    // on. With bufOffset 4, the block is the last 1016 of 1024 bytes and `before` holds the first
    // 8.
    const size_t ro = size_t((g.bufOffset + 7) & ~7L);
    std::string buffer;
    if (mode_ == fakema::Mode::kNetRemote) {
      if (!d.ReceivePacket(&buffer)) return false;
      if (buffer.size() != size_t(g.bufSize)) {
        ADD_FAILURE() << "buffer bytes: " << buffer.size() << ", bufSize " << g.bufSize;
        return false;
      }
    } else {
      // Reads at id * bufSize with no section term, which matches the section 0 geometry the serve
      // tests use.
      buffer.assign(seg->base() + *id * g.bufSize, size_t(g.bufSize));
    }
    *block = buffer.substr(ro);
    if (before) *before = buffer.substr(0, ro);
    return true;
  }
  // A restore acknowledgement carries the DA id and then the buffer id, unlike the single field of
  // the backup side's announcement.
  bool Ack(int id) { return d.Send(fakema::kMsgData, {std::to_string(daId_), std::to_string(id)}); }
  // Takes and acknowledges `count` blocks.
  bool TakeAll(size_t count, std::vector<std::string>* blocks, std::vector<int>* ids = nullptr) {
    for (size_t i = 0; i < count; ++i) {
      int id = -1;
      std::string b;
      if (!Take(&id, &b)) return false;
      blocks->push_back(b);
      if (ids) ids->push_back(id);
      if (!Ack(id)) return false;
    }
    return true;
  }

  // Public so that tests can drive the connection, geometry and segment directly, for instance to
  // reopen by hand.
  Driver d;
  Geometry g;
  std::unique_ptr<Attached> seg;
  int port = 0;

 private:
  fakema::Mode mode_;
  int daId_;
};

// Two buffers of 1024 bytes with bufOffset 8 leave 1016 bytes for a block, matching StoredStream's
// default blkSize.
fakema::Options ServeOptions(fakema::Mode mode, const std::vector<std::string>& blocks) {
  fakema::Options o;
  o.serve = true;
  o.mode = mode;
  o.bufSize = 1024;
  o.bufNum = 2;
  o.bufOffset = 8;
  o.serveBlocks = blocks;
  return o;
}

// What the reader should find: every stored block padded with zeros to blkSize.
std::vector<std::string> Padded(std::vector<std::string> blocks, size_t blkSize) {
  for (std::string& b : blocks) b.resize(blkSize, '\0');
  return blocks;
}

class FakemaServe : public SegmentGuard {};

TEST_F(FakemaServe, DeliversEveryBlockInOrderInEachMode) {
  struct Case {
    fakema::Mode mode;
    int bufNum, bufOffset;
    bool fromFile;
    std::vector<int> offers;
  };
  // Every mode with each source, with and without protocol offers; offsets 0, 4 and 8 round to 0,
  // 8 and 8.
  const Case cases[] = {
      {fakema::Mode::kDirect, 2, 8, true, {99, 100}}, {fakema::Mode::kDirect, 3, 0, false, {}},
      {fakema::Mode::kNetRemote, 2, 0, true, {100}},  {fakema::Mode::kNetRemote, 4, 4, false, {}},
      {fakema::Mode::kNetLocal, 2, 8, false, {100}},  {fakema::Mode::kNetLocal, 3, 0, true, {}},
  };
  const std::vector<std::string> stored = StoredStream(5);
  for (const Case& c : cases) {
    const std::string name = std::string(fakema::ModeName(c.mode)) + " bufNum " +
                             std::to_string(c.bufNum) + " bufOffset " +
                             std::to_string(c.bufOffset) + (c.fromFile ? " file" : " memory");
    vexa_test::TempDir dir;
    fakema::Options o = ServeOptions(c.mode, stored);
    o.bufNum = c.bufNum;
    o.bufOffset = c.bufOffset;
    o.protocolOffers = c.offers;
    if (c.fromFile) {
      vexa_test::WriteFile(dir / "stream", Concat(stored));
      o.serveBlocks.clear();
      o.servePath = dir / "stream";
    }
    fakema::Peer peer(o);
    std::string why;
    ASSERT_TRUE(peer.Start(&why)) << name << ": " << why;
    Reader rd(c.mode, 31);
    ASSERT_TRUE(rd.Open(peer.port())) << name;
    EXPECT_EQ(rd.g.bufNum, c.bufNum) << name;
    EXPECT_EQ(rd.g.bufOffset, c.bufOffset) << name;
    EXPECT_EQ(rd.g.key, c.mode == fakema::Mode::kNetRemote ? -1 : peer.shmKey()) << name;
    if (c.mode != fakema::Mode::kNetRemote) {
      EXPECT_EQ(rd.seg->mode, 0600) << name;
    }
    // 1024 minus the rounded offset: 1024 for bufOffset 0, and 1016 for 4 and for 8.
    const size_t blkSize = size_t(1024 - ((c.bufOffset + 7) & ~7));
    std::vector<std::string> got;
    std::vector<int> ids;
    for (size_t i = 0; i < stored.size(); ++i) {
      int id = -1;
      std::string block, before;
      ASSERT_TRUE(rd.Take(&id, &block, &before)) << name << " block " << i;
      // Each block is acknowledged at once, which keeps a buffer free, so the ids follow i modulo
      // bufNum.
      EXPECT_EQ(id, int(i % size_t(c.bufNum))) << name << ": buffers go out in ring order";
      // Every byte ahead of the block must be 0xA5; with bufOffset 0 there are none, and the check
      // holds trivially.
      EXPECT_EQ(before, std::string(before.size(), char(0xA5))) << name;
      got.push_back(block);
      ASSERT_TRUE(rd.Ack(id));
    }
    EXPECT_EQ(got, Padded(stored, blkSize)) << name;
    ASSERT_TRUE(rd.d.Send(fakema::kMsgStop));
    rd.d.Close();
    // Detaching before Wait lets the peer's segment go before the guard looks.
    rd.seg.reset();
    const fakema::Result r = peer.Wait();
    EXPECT_TRUE(r.Clean()) << name << "\n" << r.Dump();
    EXPECT_EQ(r.daId, 31) << name;
    EXPECT_EQ(r.planned, 5u) << name;
    EXPECT_EQ(r.announced, 5u) << name;
    EXPECT_EQ(r.acksReceived, 5u) << name;
    EXPECT_EQ(r.unacknowledged, 0u) << name;
    EXPECT_EQ(r.remaining, 0u) << name;
    EXPECT_TRUE(r.stopSeen) << name;
    EXPECT_EQ(r.stream.blocks, 5u) << name;
    EXPECT_TRUE(r.stream.end.seen) << name;
    ASSERT_EQ(r.blockInfo.size(), 5u) << name;
    for (int i = 0; i < 5; ++i) {
      // With no faults set, each announcement's source index is expected to equal its position.
      EXPECT_EQ(r.blockInfo[size_t(i)].source, i) << name;
      EXPECT_EQ(r.blockInfo[size_t(i)].seqNo, uint32_t(i)) << name;
      EXPECT_TRUE(r.blockInfo[size_t(i)].acknowledged) << name;
    }
    EXPECT_NE(r.endReason.find("after MSG_STOP"), std::string::npos) << name << ": " << r.endReason;
  }
}

TEST_F(FakemaServe, RefillsABufferOnlyAfterItsAcknowledgement) {
  // Two buffers, four blocks: the reader holds both and acknowledges neither.
  fakema::Peer peer(ServeOptions(fakema::Mode::kDirect, StoredStream(4)));
  ASSERT_TRUE(peer.Start());
  Reader rd(fakema::Mode::kDirect, 5);
  ASSERT_TRUE(rd.Open(peer.port()));
  int id = -1;
  std::string b0, b1;
  // Nothing is acknowledged yet, so both buffers go out one after the other.
  ASSERT_TRUE(rd.Take(&id, &b0));
  EXPECT_EQ(id, 0);
  ASSERT_TRUE(rd.Take(&id, &b1));
  EXPECT_EQ(id, 1);
  // Acknowledging buffer 0 lets block 2 into it; buffer 1 still holds block 1.
  ASSERT_TRUE(rd.Ack(0));
  std::string b2;
  ASSERT_TRUE(rd.Take(&id, &b2));
  EXPECT_EQ(id, 0);
  // Offset 24 of the block header is its block sequence number.
  EXPECT_EQ(Get32(b2, 24), 2u);
  // Buffer 1, at 1024 plus the offset 8, still holds block 1: the peer does not refill an
  // unacknowledged buffer.
  EXPECT_EQ(std::string(rd.seg->base() + 1024 + 8, b1.size()), b1);
  ASSERT_TRUE(rd.d.Send(fakema::kMsgAbort));
  rd.d.Close();
  rd.seg.reset();
  const fakema::Result r = peer.Wait();
  EXPECT_TRUE(r.Clean()) << r.Dump();
  // Blocks 0 to 2 went out and block 3 stayed behind; the abort ended the session with two buffers
  // unacknowledged.
  EXPECT_EQ(r.announced, 3u);
  EXPECT_EQ(r.acksReceived, 1u);
  EXPECT_EQ(r.unacknowledged, 2u);
  EXPECT_EQ(r.remaining, 1u);
  EXPECT_FALSE(r.held);
  EXPECT_TRUE(r.abortSeen);
  EXPECT_NE(r.endReason.find("after MSG_ABORT"), std::string::npos) << r.endReason;
}

TEST_F(FakemaServe, ReopenServesFromTheFirstBlockNotAcknowledged) {
  struct Case {
    fakema::Mode mode;
    bool fromStart;
    bool peerCloses;
  };
  const Case cases[] = {
      {fakema::Mode::kDirect, false, false},    {fakema::Mode::kDirect, true, false},
      {fakema::Mode::kNetRemote, false, false}, {fakema::Mode::kNetLocal, false, false},
      {fakema::Mode::kNetLocal, false, true},
  };
  const std::vector<std::string> stored = StoredStream(4);
  for (const Case& c : cases) {
    const std::string name = std::string(fakema::ModeName(c.mode)) +
                             (c.fromStart ? " from the start" : "") +
                             (c.peerCloses ? " peer closes" : "");
    fakema::Options o = ServeOptions(c.mode, stored);
    o.reopenFromStart = c.fromStart;
    o.closeOnClose = c.peerCloses;
    o.protocolOffers = {100};
    fakema::Peer peer(o);
    ASSERT_TRUE(peer.Start()) << name;
    Reader rd(c.mode, 12);
    ASSERT_TRUE(rd.Open(peer.port())) << name;
    const int firstKey = peer.shmKey();
    std::vector<std::string> got;
    ASSERT_TRUE(rd.TakeAll(1, &got)) << name;
    // Blocks 1 and 2 fill the ring and are never acknowledged: nothing more goes out.
    for (int i = 1; i <= 2; ++i) {
      int id = -1;
      std::string held;
      ASSERT_TRUE(rd.Take(&id, &held)) << name << " block " << i;
    }
    // The old segment is released before the close, since the reopen brings a fresh one.
    rd.seg.reset();
    ASSERT_TRUE(rd.d.Send(fakema::kMsgClose)) << name;
    if (c.mode == fakema::Mode::kDirect) {
      // In direct mode the reopen is an empty open on the same connection.
      ASSERT_TRUE(rd.d.Send(fakema::kMsgOpen)) << name;
      // Announcements of the old ring may still come before the geometry; they are dropped.
      Msg m;
      do {
        ASSERT_TRUE(rd.d.Receive(&m)) << name;
      } while (m.number == fakema::kMsgData);
      ASSERT_EQ(m.number, fakema::kMsgListen) << name;
      ASSERT_EQ(m.fields.size(), 6u) << name;  // key, size, section, bufNum, bufSize, bufOffset
      // The reopen geometry has six fields in its own order, so the key and size come from the
      // first two.
      rd.g.key = atol(m.fields[0].c_str());
      rd.g.size = atol(m.fields[1].c_str());
      EXPECT_EQ(m.fields[2], "0") << name;
      EXPECT_EQ(m.fields[3], "2") << name;
      EXPECT_EQ(m.fields[4], "1024") << name;
      EXPECT_EQ(m.fields[5], "8") << name;
      EXPECT_NE(rd.g.key, firstKey) << name << ": a fresh segment";
      ASSERT_TRUE(rd.Attach()) << name;
      ASSERT_TRUE(rd.d.Send(fakema::kMsgOpen, {"12"})) << name;
    } else {
      // The network child closes its connection and opens the media agent again.
      if (c.peerCloses) {
        // With closeOnClose set, the peer ends the connection itself, in order.
        Msg m;
        while (rd.d.Receive(&m)) {
        }
        EXPECT_EQ(rd.d.endErrno, 0) << name;
      }
      rd.d.Close();
      // Open answers the protocol offer again, which is why two replies are expected in the
      // network modes.
      ASSERT_TRUE(rd.Open(peer.port())) << name;
      if (c.mode == fakema::Mode::kNetLocal) {
        EXPECT_NE(rd.g.key, firstKey) << name;
      }
    }
    // Without reopenFromStart the peer resumes at block 1, the first unacknowledged block, so
    // TakeAll takes 3. With it, block 0 comes again and TakeAll takes 4, so the wanted list gains
    // a second copy of block 0.
    const size_t from = c.fromStart ? 0 : 1;
    ASSERT_TRUE(rd.TakeAll(stored.size() - from, &got)) << name;
    std::vector<std::string> want = Padded(stored, 1016);
    if (c.fromStart) want.insert(want.begin() + 1, want[0]);
    EXPECT_EQ(got, want) << name;
    ASSERT_TRUE(rd.d.Send(fakema::kMsgStop)) << name;
    rd.d.Close();
    rd.seg.reset();
    const fakema::Result r = peer.Wait();
    EXPECT_TRUE(r.Clean()) << name << "\n" << r.Dump();
    EXPECT_TRUE(r.closeSeen) << name;
    EXPECT_EQ(r.reopens, 1) << name;
    EXPECT_EQ(r.connections, c.mode == fakema::Mode::kDirect ? 1 : 2) << name;
    // Three announcements before the close (blocks 0, 1 and 2), plus those after the reopen.
    EXPECT_EQ(r.announced, 3 + stored.size() - from) << name;
    EXPECT_EQ(r.remaining, 0u) << name;
    EXPECT_EQ(r.unacknowledged, 0u) << name;
    EXPECT_EQ(r.protocolReplies.size(), c.mode == fakema::Mode::kDirect ? 1u : 2u) << name;
  }
}

TEST_F(FakemaServe, ServesTheFaultsAsTold) {
  using fakema::Corruption;
  using Edit = std::function<void(std::vector<std::string>&)>;
  struct Case {
    Corruption kind;
    int block;
    Edit expect;  // turns the padded stored blocks into what must arrive
  };
  // The sequence number, at offset 16, of record `rec` in block b.
  const auto seqOf = [](const std::string& b, size_t rec) {
    return Get32(b, RecordsOf(b)[rec] + 16);
  };
  // The edits follow block and record offsets: 64 is the first record's start, 64 + 12 its version
  // word and 64 + 16 its number. kRepeatRecord gives block 1's first record the number of block
  // 0's last record. kSkipRecord raises every number from block 1 on by one, so the gap persists
  // through the stream.
  const Case cases[] = {
      {Corruption::kBadMagic, 1, [](auto& w) { Put32(w[1], 0, 0xBBBBBBBAu); }},
      {Corruption::kBadVersion, 2, [](auto& w) { Put32(w[2], 20, 1002); }},
      {Corruption::kWrongSequence, 1, [](auto& w) { Put32(w[1], 24, 3); }},
      {Corruption::kRepeatBlock, 1, [](auto& w) { w.insert(w.begin() + 1, w[0]); }},
      {Corruption::kDropBlock, 1, [](auto& w) { w.erase(w.begin() + 1); }},
      {Corruption::kRecordPastEnd, 1,
       [](auto& w) {
         const size_t last = RecordsOf(w[1]).back();
         // last + (1016 - last + 8) = 1024, so the last record ends 8 bytes past the 1016-byte
         // block.
         Put32(w[1], last + 20, uint32_t(1016 - last + 8));
       }},
      {Corruption::kBadRecordMagic, 0, [](auto& w) { Put32(w[0], 64, 0xAAAAAAABu); }},
      {Corruption::kBadRecordVersion, 1, [](auto& w) { Put32(w[1], 64 + 12, 1003); }},
      {Corruption::kRepeatRecord, 1,
       [&](auto& w) { Put32(w[1], 64 + 16, seqOf(w[0], RecordsOf(w[0]).size() - 1)); }},
      {Corruption::kSkipRecord, 1,
       [&](auto& w) {
         for (size_t b = 1; b < w.size(); ++b)
           for (size_t r : RecordsOf(w[b])) Put32(w[b], r + 16, Get32(w[b], r + 16) + 1);
       }},
  };
  const std::vector<std::string> stored = StoredStream(3);
  for (const Case& c : cases) {
    const std::string name =
        std::string(fakema::CorruptionName(c.kind)) + " at block " + std::to_string(c.block);
    fakema::Corruption parsed;
    // Each corruption's name must parse back to the same value.
    EXPECT_TRUE(fakema::ParseCorruption(fakema::CorruptionName(c.kind), &parsed)) << name;
    EXPECT_EQ(parsed, c.kind) << name;
    fakema::Options o = ServeOptions(fakema::Mode::kDirect, stored);
    // Faults are keyed by the index of the stored block.
    o.serveFaults = {{c.block, c.kind}};
    fakema::Peer peer(o);
    std::string why;
    ASSERT_TRUE(peer.Start(&why)) << name << ": " << why;
    std::vector<std::string> want = Padded(stored, 1016);
    c.expect(want);
    Reader rd(fakema::Mode::kDirect, 3);
    ASSERT_TRUE(rd.Open(peer.port())) << name;
    std::vector<std::string> got;
    ASSERT_TRUE(rd.TakeAll(want.size(), &got)) << name;
    EXPECT_EQ(got, want) << name;
    rd.d.Send(fakema::kMsgStop);
    rd.d.Close();
    rd.seg.reset();
    const fakema::Result r = peer.Wait();
    EXPECT_TRUE(r.Clean()) << name << "\n" << r.Dump();  // the stored stream itself is sound
    // planned counts what is served after the faults are applied: four for a repeated block and
    // two for a dropped one.
    EXPECT_EQ(r.planned, want.size()) << name;
    EXPECT_EQ(r.remaining, 0u) << name;
  }
}

TEST_F(FakemaServe, HeldBlocksWaitForAReleaseWhileAnAbortGetsThrough) {
  for (const bool release : {false, true}) {
    const std::string name = release ? "release" : "abort";
    fakema::Options o = ServeOptions(fakema::Mode::kNetRemote, StoredStream(3));
    // After one block the peer holds the rest until Release is called; the abort case shows that
    // an abort is still read while blocks are held.
    o.holdAfterBlocks = 1;
    fakema::Peer peer(o);
    ASSERT_TRUE(peer.Start()) << name;
    Reader rd(fakema::Mode::kNetRemote, 8);
    ASSERT_TRUE(rd.Open(peer.port())) << name;
    std::vector<std::string> got;
    ASSERT_TRUE(rd.TakeAll(1, &got)) << name;  // both buffers free, one block out
    if (release) {
      peer.Release();
      ASSERT_TRUE(rd.TakeAll(2, &got)) << name;
      rd.d.Send(fakema::kMsgStop);
    } else {
      ASSERT_TRUE(rd.d.Send(fakema::kMsgAbort)) << name;
    }
    rd.d.Close();
    const fakema::Result r = peer.Wait();
    EXPECT_TRUE(r.Clean()) << name << "\n" << r.Dump();
    EXPECT_EQ(r.announced, release ? 3u : 1u) << name;
    EXPECT_EQ(r.remaining, release ? 0u : 2u) << name;
    EXPECT_EQ(r.held, !release) << name;
    EXPECT_EQ(r.abortSeen, !release) << name;
  }
}

TEST_F(FakemaServe, EndsTheConnectionAsTold) {
  struct Case {
    const char* name;
    std::function<void(fakema::Options&)> set;
    size_t blocks;  // announcements before the end
    int endErrno;   // 0: an orderly close
    const char* reason;
  };
  const Case cases[] = {
      {"refuse", [](auto& o) { o.refuseFirst = true; }, 0, 0, "refused the first message"},
      {"close after the open", [](auto& o) { o.closeAfterBlocks = 0; }, 0, 0,
       "closed after 0 blocks"},
      {"close after 2", [](auto& o) { o.closeAfterBlocks = 2; }, 2, 0, "closed after 2 blocks"},
      {"reset after 3", [](auto& o) { o.resetAfterBlocks = {3}; }, 3, ECONNRESET,
       "reset after 3 blocks"},
  };
  for (const Case& c : cases) {
    fakema::Options o = ServeOptions(fakema::Mode::kNetRemote, StoredStream(4));
    // Four buffers let every block go out without acknowledgements, which this driver never sends.
    o.bufNum = 4;
    c.set(o);
    fakema::Peer peer(o);
    ASSERT_TRUE(peer.Start()) << c.name;
    Driver d;
    ASSERT_TRUE(d.Connect(peer.port())) << c.name;
    Msg m;
    ASSERT_TRUE(d.Receive(&m)) << c.name;
    if (o.refuseFirst) {
      EXPECT_EQ(m.number, fakema::kMsgAbort) << c.name;
    } else {
      ReadGeometry(m);
      ASSERT_TRUE(d.Send(fakema::kMsgOpen, {"4"})) << c.name;
    }
    size_t announced = 0;
    std::string bytes;
    // Each announcement is followed by its buffer packet. Counting stops when the connection ends,
    // and endErrno then tells a close from a reset.
    while (d.Receive(&m)) {
      EXPECT_EQ(m.number, fakema::kMsgData) << c.name;
      if (!d.ReceivePacket(&bytes)) break;
      ++announced;
    }
    EXPECT_EQ(announced, c.blocks) << c.name;
    EXPECT_EQ(d.endErrno, c.endErrno) << c.name;
    const fakema::Result r = peer.Wait();
    EXPECT_TRUE(r.Clean()) << c.name << "\n" << r.Dump();
    EXPECT_EQ(r.endReason, c.reason) << c.name;
    EXPECT_EQ(r.announced, c.blocks) << c.name;
  }
}

TEST_F(FakemaServe, ReportsFaultsOfTheRestoreSide) {
  struct Case {
    const char* name;
    fakema::Mode mode;
    std::function<void(Reader&)> act;  // after the open with DA id 6 unless said
    const char* expect;
    bool open = true;
  };
  // The cases below: DA id 7 against the open's 6; a lone buffer id where two numbers are
  // expected; buffer 3 of a two-buffer ring, which never went out; and buffer 1 acknowledged while
  // buffer 0 is still out.
  const Case cases[] = {
      {"acknowledgement with another DA id", fakema::Mode::kDirect,
       [](Reader& rd) {
         Msg m;
         rd.d.Receive(&m);
         rd.d.Send(fakema::kMsgData, {"7", "0"});
       },
       "acknowledgement names DA id 7, the open named 6"},
      {"acknowledgement with the buffer id alone", fakema::Mode::kNetLocal,
       [](Reader& rd) { rd.d.Send(fakema::kMsgData, {"0"}); }, "is not \"%d%d\""},
      {"acknowledgement of a buffer not out", fakema::Mode::kNetRemote,
       [](Reader& rd) {
         rd.d.Send(fakema::kMsgData, {"6", "3"});
       },
       "acknowledgement of buffer 3, which is not out"},
      {"acknowledgements out of order", fakema::Mode::kDirect,
       [](Reader& rd) {
         Msg m;
         rd.d.Receive(&m);
         // Takes the announcements of buffers 0 and 1 before acknowledging buffer 1.
         rd.d.Receive(&m);
         rd.Ack(1);
       },
       "acknowledgement of buffer 1 before buffer 0"},
      {"open without a DA id", fakema::Mode::kDirect,
       [](Reader& rd) { rd.d.Send(fakema::kMsgOpen); }, "MSG_OPEN is not \"%d\"", false},
      {"open with backup items", fakema::Mode::kNetRemote,
       [](Reader& rd) {
         rd.d.Send(fakema::kMsgOpen, {"6", "-1", "VOLRESTORE"});
       },
       "MSG_OPEN is not \"%d\"", false},
      {"acknowledgement before the open", fakema::Mode::kDirect,
       [](Reader& rd) {
         rd.d.Send(fakema::kMsgData, {"6", "0"});
       },
       "message 24 before MSG_OPEN", false},
      {"second open", fakema::Mode::kDirect, [](Reader& rd) { rd.d.Send(fakema::kMsgOpen, {"6"}); },
       "MSG_OPEN while the stream is open"},
      {"reopen request with a DA id", fakema::Mode::kDirect,
       [](Reader& rd) {
         rd.d.Send(fakema::kMsgClose);
         rd.d.Send(fakema::kMsgOpen, {"6"});
       },
       "MSG_OPEN after MSG_CLOSE carries fields"},
      {"open on the child's connection after its close", fakema::Mode::kNetRemote,
       [](Reader& rd) {
         rd.d.Send(fakema::kMsgClose);
         rd.d.Send(fakema::kMsgOpen);
         // The peer waits for the reopen on a new connection; this one ends the session.
         rd.d.Close();
         Msg m;
         rd.d.Connect(rd.port);
         rd.d.Receive(&m);
       },
       "message 27 after MSG_CLOSE"},
      {"backup message", fakema::Mode::kNetRemote, [](Reader& rd) { rd.d.Send(fakema::kMsgProbe); },
       "unexpected message 1050"},
  };
  for (const Case& c : cases) {
    fakema::Peer peer(ServeOptions(c.mode, StoredStream(3)));
    ASSERT_TRUE(peer.Start()) << c.name;
    Reader rd(c.mode, 6);
    // Cases without an open only connect and read the first message, the geometry, so their act
    // starts before any open.
    if (c.open) {
      ASSERT_TRUE(rd.Open(peer.port())) << c.name;
    } else {
      Msg m;
      rd.port = peer.port();
      ASSERT_TRUE(rd.d.Connect(peer.port())) << c.name;
      ASSERT_TRUE(rd.d.Receive(&m)) << c.name;
    }
    c.act(rd);
    // Every case ends with a stop and a close so that Wait returns.
    rd.d.Send(fakema::kMsgStop);
    rd.d.Close();
    rd.seg.reset();
    const fakema::Result r = peer.Wait();
    EXPECT_TRUE(HasError(r.errors, c.expect)) << c.name << ": expected \"" << c.expect << "\"\n"
                                              << r.Dump();
  }
}

TEST_F(FakemaServe, ChecksTheStoredStreamItServes) {
  std::vector<std::string> stored = StoredStream(3);
  // Block 2 is numbered 7 instead of 2.
  Put32(stored[2], 24, 7);  // a block sequence gap in the stored stream
  for (const bool check : {true, false}) {
    fakema::Options o = ServeOptions(fakema::Mode::kDirect, stored);
    o.checkServed = check;
    fakema::Peer peer(o);
    ASSERT_TRUE(peer.Start());
    // Stopping without any connection still yields a result whose checks cover the served stream.
    peer.Stop();
    const fakema::Result r = peer.Wait();
    // Clean is false only when the stream is checked.
    EXPECT_EQ(r.Clean(), !check) << r.Dump();
    if (check) {
      EXPECT_TRUE(HasError(r.stream.errors, "blkSeqNo 7, expected 2")) << r.Dump();
    }
  }
}

TEST_F(FakemaServe, RefusesAStartItCannotServe) {
  vexa_test::TempDir dir;
  const std::vector<std::string> stored = StoredStream(2);
  const std::string whole = Concat(stored);
  std::string badMagic = whole;
  // Offset 1016 is where block 1's header begins, so this replaces its first word.
  Put32(badMagic, 1016, 0x01020304u);
  // One byte short leaves block 1 with only 1015 of its 1016 bytes.
  vexa_test::WriteFile(dir / "short", whole.substr(0, whole.size() - 1));
  vexa_test::WriteFile(dir / "magic", badMagic);
  vexa_test::WriteFile(dir / "empty", "");
  struct Case {
    const char* name;
    std::function<void(fakema::Options&)> set;
    const char* expect;
  };
  // bufOffset 16 leaves 1008 bytes per block, fewer than the stored 1016. A fault at index 2 lies
  // past a two-block stream, and a repeat at block 0 or a repeated first record has nothing before
  // it to repeat.
  const Case cases[] = {
      {"block larger than the geometry's", [](auto& o) { o.bufOffset = 16; },
       "stored block 0 has 1016 bytes"},
      {"file ends inside a block", [&](auto& o) { o.servePath = dir / "short"; },
       "block 1 at byte 1016: blkSize 1016, but only 1015"},
      {"file with a broken block header", [&](auto& o) { o.servePath = dir / "magic"; },
       "magic 0x01020304"},
      {"empty file", [&](auto& o) { o.servePath = dir / "empty"; }, "no block to serve"},
      {"missing file", [&](auto& o) { o.servePath = dir / "none"; }, "cannot open"},
      {"fault past the stream",
       [](auto& o) {
         o.serveFaults = {{2, fakema::Corruption::kBadMagic}};
       },
       "the stream has 2 blocks"},
      {"repeat before any block",
       [](auto& o) {
         o.serveFaults = {{0, fakema::Corruption::kRepeatBlock}};
       },
       "no block is served before it"},
      {"repeat of the first record",
       [](auto& o) {
         o.serveFaults = {{0, fakema::Corruption::kRepeatRecord}};
       },
       "has no predecessor"},
      {"reconnection", [](auto& o) { o.acceptReconnect = true; }, "no reconnection"},
  };
  for (const Case& c : cases) {
    fakema::Options o = ServeOptions(fakema::Mode::kDirect, stored);
    c.set(o);
    fakema::Peer peer(o);
    std::string why;
    EXPECT_FALSE(peer.Start(&why)) << c.name;
    EXPECT_NE(why.find(c.expect), std::string::npos) << c.name << ": " << why;
  }
}

TEST_F(FakemaServe, WritesTheServedStreamForTheFileMode) {
  vexa_test::TempDir dir;
  const std::vector<std::string> stored = StoredStream(3);
  fakema::Options o;
  o.serveBlocks = stored;
  o.bufSize = 2048;  // the file mode's block size; bufOffset 0
  o.serveFaults = {{1, fakema::Corruption::kDropBlock}, {2, fakema::Corruption::kBadVersion}};
  std::string why;
  ASSERT_TRUE(fakema::WriteServedFile(o, dir / "file", &why)) << why;
  // The expected file applies the faults by stored block index: block 2's version word, at offset
  // 20, becomes 1002, and then block 1 is dropped.
  std::vector<std::string> want = Padded(stored, 2048);
  Put32(want[2], 20, 1002);
  want.erase(want.begin() + 1);
  EXPECT_EQ(vexa_test::ReadFile(dir / "file"), Concat(want));

  o.bufSize = 1000;  // below the stored blocks
  EXPECT_FALSE(fakema::WriteServedFile(o, dir / "small", &why));
  EXPECT_NE(why.find("stored block 0 has 1016 bytes"), std::string::npos) << why;
}

}  // namespace
