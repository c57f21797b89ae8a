// Test media agent (see fakema.h): one session over 127.0.0.1 with a backup agent's buffer
// manager or its network child, or (serving) with a restore agent's block reader or its
// network child, in a thread of the test process. Main records: StreamChecker (block and
// record headers read with this file's own code), Peer::Impl (listening socket, the one
// current connection, the segment, the session's state, the plan of blocks to serve). One
// poll loop serves the wake pipe, the listening socket and the connection; the Result
// belongs to the thread until Wait has joined it. Every path out of the thread, out of a
// failed Start and out of the destructor removes the segment.
#include "fakema.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

namespace fakema {
namespace {

constexpr size_t kMaxPacket = 16 * 1024 * 1024;
constexpr size_t kMaxStoredBlock = 16 * 1024 * 1024;
constexpr uint8_t kFill = 0xA5;  // the segment's bytes before the agent writes any
constexpr uint32_t kKeyBase = 0x464D0000u;

// Reads four bytes as a big-endian word: the bytes 00 00 01 02 give 258. Every header word of
// blocks, records and packet lengths is read this way.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint16_t Be16(const uint8_t* p) { return uint16_t((uint32_t(p[0]) << 8) | uint32_t(p[1])); }
// Rounds up to the next multiple of 8: 13 gives 16, 16 stays 16, 70 gives 72. Records step by
// this, and the block start inside a buffer is placed by it.
uint32_t RoundUp8(uint32_t v) { return (v + 7u) & ~7u; }
uint32_t Be32At(const std::string& s, size_t at) {
  return Be32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}
// Writes big-endian in place through operator[], so the caller keeps at + 4 within the string's
// size.
void PutBe32(std::string& s, size_t at, uint32_t v) {
  s[at] = char(v >> 24);
  s[at + 1] = char(v >> 16);
  s[at + 2] = char(v >> 8);
  s[at + 3] = char(v);
}

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The result is cut by vsnprintf to 511 characters, which bounds every error text built with it.
std::string Fmt(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// A monotonic clock, so the session's deadline and message times do not move when the wall clock
// is set.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A decimal integer: optional '-', digits only, within int32.
bool ParseInt(const std::string& text, int64_t* out) {
  // Accepts an optional '-' and then digits only, so "+5", " 5", "-" and "" fail, while "007"
  // gives 7. The 11-character cap fits "-2147483648". Longer digit runs are refused before
  // strtoll, and in-length values beyond int32, such as "99999999999", are refused after it.
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  if (i == text.size() || text.size() > 11) return false;
  for (size_t k = i; k < text.size(); ++k)
    if (text[k] < '0' || text[k] > '9') return false;
  const long long v = strtoll(text.c_str(), nullptr, 10);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = v;
  return true;
}

// Bytes 0x20..0x7E pass as they are and the rest become \xNN, so "a\0b" shows as a\x00b. Only the
// first `limit` input bytes are looked at, and "..." marks a cut.
std::string Printable(const std::string& text, size_t limit = 96) {
  std::string out;
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    const unsigned char c = uint8_t(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      out += Fmt("\\x%02x", c);
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

// A NUL-ended text of `size` bytes (its NUL included) at `offset` of a record of `n` bytes.
bool TextAt(const uint8_t* rec, uint32_t n, uint32_t offset, uint32_t size, std::string* out,
            std::string* why) {
  // `size` counts the NUL. For offset 116, size 5 and a record of 121 bytes, byte 120 must be 0
  // and bytes 116..119 must not be, and `out` gets those four characters.
  if (size == 0) {
    *why = "size 0 (the NUL is counted)";
    return false;
  }
  // The sum is taken in 64 bits so a huge offset cannot wrap round and pass the bound.
  if (uint64_t(offset) + size > n) {
    *why = Fmt("offset %u + size %u runs past recSize %u", offset, size, n);
    return false;
  }
  if (rec[offset + size - 1] != 0) {
    *why = "not ended by a NUL at its size";
    return false;
  }
  if (memchr(rec + offset, 0, size - 1) != nullptr) {
    *why = "holds a NUL before its end";
    return false;
  }
  out->assign(reinterpret_cast<const char*>(rec + offset), size - 1);
  return true;
}

}  // namespace

// "?" covers a value cast into the enum that none of the cases names.
const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kDirect:
      return "direct";
    case Mode::kNetRemote:
      return "remote";
    case Mode::kNetLocal:
      return "local";
  }
  return "?";
}

namespace {

// One table serves both directions, CorruptionName and ParseCorruption, so a name added here is
// printed and parsed alike.
constexpr struct {
  Corruption kind;
  const char* name;
} kCorruptionNames[] = {
    {Corruption::kBadMagic, "bad-magic"},
    {Corruption::kBadVersion, "bad-version"},
    {Corruption::kWrongSequence, "wrong-sequence"},
    {Corruption::kRepeatBlock, "repeat-block"},
    {Corruption::kDropBlock, "drop-block"},
    {Corruption::kRecordPastEnd, "record-past-end"},
    {Corruption::kBadRecordMagic, "bad-record-magic"},
    {Corruption::kBadRecordVersion, "bad-record-version"},
    {Corruption::kRepeatRecord, "repeat-record"},
    {Corruption::kSkipRecord, "skip-record"},
};

}  // namespace

const char* CorruptionName(Corruption kind) {
  for (const auto& c : kCorruptionNames)
    if (c.kind == kind) return c.name;
  return "?";
}

bool ParseCorruption(const std::string& name, Corruption* kind) {
  for (const auto& c : kCorruptionNames) {
    if (name == c.name) {
      *kind = c.kind;
      return true;
    }
  }
  return false;
}

// Walks concatenated blocks, each one's length taken from its blkSize word at byte 28. Two
// 4096-byte blocks in 8192 bytes give two entries, and 10 stray bytes after them fail. An empty
// input gives no block and true. On failure, `blocks` keeps the blocks before the bad one.
bool SplitStream(const std::string& bytes, std::vector<std::string>* blocks, std::string* why) {
  blocks->clear();
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t left = bytes.size() - at;
    const std::string where = Fmt("block %zu at byte %zu", blocks->size(), at);
    if (left < kBlockHeaderSize) {
      *why = where + Fmt(": the stream ends after %zu bytes of its header", left);
      return false;
    }
    const uint32_t magic = Be32At(bytes, at), size = Be32At(bytes, at + 28);
    if (magic != kBlockMagic) {
      *why = where + Fmt(": magic 0x%08X, expected 0x%08X", magic, kBlockMagic);
      return false;
    }
    // The lower bound keeps `at` moving forward on every pass. A blkSize below the header would
    // otherwise loop forever or split mid-header.
    if (size < kBlockHeaderSize || size > kMaxStoredBlock) {
      *why = where + Fmt(": blkSize %u outside %u..%zu", size, kBlockHeaderSize, kMaxStoredBlock);
      return false;
    }
    if (size > left) {
      *why = where + Fmt(": blkSize %u, but only %zu bytes are left", size, left);
      return false;
    }
    blocks->push_back(bytes.substr(at, size));
    at += size;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Message texts and framing.

std::string Frame(int number, const std::vector<std::string>& fields) {
  // The payload is the number, a NUL, then for each field a blank, the field and a NUL, then one
  // more NUL. Frame(5, {"7"}) gives "5\0 7\0\0", six bytes, after the prefix 00 00 00 06.
  std::string text = std::to_string(number);
  text += '\0';
  for (const std::string& f : fields) {
    text += ' ';
    text += f;
    text += '\0';
  }
  text += '\0';
  const uint32_t n = uint32_t(text.size());
  std::string out;
  out += char(n >> 24);
  out += char(n >> 16);
  out += char(n >> 8);
  out += char(n);
  return out + text;
}

// The inverse of Frame, and strict about it: "5\0 7\0\0" gives number 5 with fields ["7"]. "5\0\0"
// gives no field, and "5\0 \0\0" gives one empty field. An empty payload fails at the first find.
bool ParsePayload(const std::string& payload, Message* out, std::string* why) {
  std::vector<std::string> fields;
  size_t pos = 0;
  for (;;) {
    const size_t nul = payload.find('\0', pos);
    if (nul == std::string::npos) {
      *why = "field not ended by a NUL";
      return false;
    }
    fields.push_back(payload.substr(pos, nul - pos));
    const size_t next = nul + 1;
    // The payload ended right after a field's NUL, without the NUL that closes the list.
    if (next >= payload.size()) {
      *why = "no final NUL";
      return false;
    }
    if (payload[next] == '\0') {
      if (next + 1 != payload.size()) {
        *why = Fmt("%zu bytes after the final NUL", payload.size() - next - 1);
        return false;
      }
      break;
    }
    if (payload[next] != ' ') {
      *why = "no blank before a field";
      return false;
    }
    pos = next + 1;
  }
  // fields holds at least one entry here, since the loop pushes before any break.
  int64_t number = 0;
  if (!ParseInt(fields[0], &number)) {
    *why = "first field \"" + Printable(fields[0]) + "\" is no message number";
    return false;
  }
  out->number = int(number);
  out->fields.assign(fields.begin() + 1, fields.end());
  return true;
}

// ---------------------------------------------------------------------------------------
// Stream checks.

void StreamChecker::Error(const std::string& text) {
  // Every error carries the index of the block being checked, which CheckBlock sets before any
  // check.
  rep_.errors.push_back(Fmt("block %llu: ", static_cast<unsigned long long>(blockIndex_)) + text);
}

// Returns true only when this block added no error. The block counts in rep_.blocks even when it
// is too short to read. Header words are checked one by one so that a block shows all its header
// faults, and the record walk follows only when blkUsed can bound it.
bool StreamChecker::CheckBlock(const uint8_t* b, size_t size) {
  const size_t before = rep_.errors.size();
  blockIndex_ = rep_.blocks++;
  if (size < kBlockHeaderSize) {
    Error(Fmt("%zu bytes, below the %u-byte block header", size, kBlockHeaderSize));
    return false;
  }
  const uint32_t magic = Be32(b), tag = Be32(b + 4), daId = Be32(b + 8);
  const uint32_t r12 = Be32(b + 12), r16 = Be32(b + 16), version = Be32(b + 20);
  const uint32_t seq = Be32(b + 24), blkSize = Be32(b + 28), used = Be32(b + 32);
  const uint32_t r36 = Be32(b + 36), r40 = Be32(b + 40);
  if (magic != kBlockMagic) Error(Fmt("block magic 0x%08X, expected 0x%08X", magic, kBlockMagic));
  if (tag != kByteOrderTag)
    Error(Fmt("byte-order tag 0x%08X, expected 0x%08X", tag, kByteOrderTag));
  if (haveDaId_ && daId != daId_) Error(Fmt("DA id %u, expected %u", daId, daId_));
  if (r12 != 0 || r16 != 1 || r36 != 0 || r40 != 0)
    Error(Fmt("reserved words %u %u %u %u, expected 0 1 0 0", r12, r16, r36, r40));
  // Only the first nonzero reserved byte is reported, so a garbage header yields one line here,
  // not dozens.
  for (uint32_t i = 44; i < kBlockHeaderSize; ++i) {
    if (b[i] != 0) {
      Error(Fmt("reserved header byte %u is 0x%02X, expected 0", i, b[i]));
      break;
    }
  }
  if (version != kBlockVersion) Error(Fmt("blkVersion %u, expected %u", version, kBlockVersion));
  if (seq != nextBlkSeq_) Error(Fmt("blkSeqNo %u, expected %u", seq, nextBlkSeq_));
  // The expectation follows the number received, not the one expected. If 3 is expected and 5
  // comes, one error is reported and 6 is expected next, rather than every later block failing.
  nextBlkSeq_ = seq + 1;
  if (blkSize != size) Error(Fmt("blkSize %u, expected %zu", blkSize, size));
  // usedBytes is summed before the range check, so a faulty blkUsed still shows in the report's
  // totals.
  rep_.usedBytes += used;
  // With blkUsed outside the block, the records cannot be bounded, so the walk is skipped.
  if (used < kBlockHeaderSize || used > size) {
    Error(Fmt("blkUsed %u outside %u..%zu", used, kBlockHeaderSize, size));
    return false;
  }
  if (used % 8 != 0) Error(Fmt("blkUsed %u is not a multiple of 8", used));
  if (used == kBlockHeaderSize) Error("the block holds no record");

  uint32_t off = kBlockHeaderSize;
  // Records are padded to 8 bytes: one with recSize 70 at offset 44 puts the next header at 116.
  // The walk ends exactly at blkUsed, or breaks at the first header it cannot trust.
  while (off < used) {
    const uint8_t* const r = b + off;
    if (used - off < kRecordHeaderSize) {
      Error(Fmt("record header at offset %u runs past blkUsed %u", off, used));
      break;
    }
    const uint32_t rmagic = Be32(r), type = Be32(r + 4), rsize = Be32(r + 20);
    if (rmagic != kRecordMagic) {
      Error(Fmt("record at offset %u: magic 0x%08X, expected 0x%08X", off, rmagic, kRecordMagic));
      break;
    }
    if (rsize < kRecordHeaderSize) {
      Error(Fmt("record at offset %u: recSize %u below the %u-byte header", off, rsize,
                kRecordHeaderSize));
      break;
    }
    if (rsize > used - off) {
      // The message says which bound was crossed: the block's end when the record leaves the
      // buffer, otherwise blkUsed.
      const bool pastBlock = uint64_t(off) + rsize > size;
      Error(Fmt("record at offset %u (type %u, recSize %u) runs past %s (%u)", off, type, rsize,
                pastBlock ? "the block end" : "blkUsed", pastBlock ? uint32_t(size) : used));
      break;
    }
    const size_t errorsBefore = rep_.errors.size();
    CheckRecord(r, off, rsize);
    // The observer learns whether this record added errors, by comparing the error count before
    // and after CheckRecord.
    if (observer_) observer_(r, off, rsize, rep_.errors.size() == errorsBefore);
    off += RoundUp8(rsize);
  }
  return rep_.errors.size() == before;
}

// Checks one record that CheckBlock has already bounded: `n` is its recSize, known to hold the
// header and to stay within blkUsed. Numbering and framing come first, then the per-type layout.
void StreamChecker::CheckRecord(const uint8_t* r, uint32_t offset, uint32_t n) {
  const uint32_t type = Be32(r + 4), sub = Be32(r + 8), version = Be32(r + 12);
  const uint32_t seq = Be32(r + 16);
  const std::string at = Fmt("record at offset %u (type %u, recSeqNo %u): ", offset, type, seq);
  if (version != kRecordVersion)
    Error(at + Fmt("recVersion %u, expected %u", version, kRecordVersion));

  // Numbering: the start record is number 0, every other record its predecessor + 1.
  if (type == kRecStart) {
    // A start record restarts the numbering at 0, so numbers may reset at a start record in any
    // mode.
    if (seq != 0) Error(at + "a start record must carry recSeqNo 0");
    // frame_ turns on the stream-level rules: one start record first, at most one end record,
    // nothing after it. Without it, only each record's number against its predecessor is checked.
    if (frame_ && rep_.start.seen) Error(at + "second start record");
  } else if (haveRecord_) {
    // haveRecord_ spans block boundaries, so a gap between the last record of one block and the
    // first of the next is caught.
    if (seq != lastRecSeq_ + 1) Error(at + Fmt("recSeqNo %u, expected %u", seq, lastRecSeq_ + 1));
  } else if (frame_) {
    Error(at + "the stream does not begin with a start record");
  }
  if (frame_ && rep_.end.seen) Error(at + "record after the end record");
  haveRecord_ = true;
  // The last number is taken as received even when wrong, so one jump gives one error and not a
  // cascade.
  lastRecSeq_ = seq;
  ++rep_.records;
  // An unknown type still counts in rep_.records, but not in the per-type arrays, which it would
  // overrun.
  if (type >= kRecTypeCount) {
    Error(at + "unknown record type");
    return;
  }
  ++rep_.recordsByType[type];
  rep_.recordBytesByType[type] += n;

  // The expected recSubType for each type index; -1 leaves that type's subtype unchecked.
  static const int kSubType[kRecTypeCount] = {7, 10, -1, -1, 7, 7, 10, 7, -1, -1, -1, -1, -1};
  if (kSubType[type] >= 0 && sub != uint32_t(kSubType[type]))
    Error(at + Fmt("recSubType %u, expected %d", sub, kSubType[type]));

  std::string why;
  switch (type) {
    case kRecStart: {
      // Four 16-bit (size, offset) pairs sit at 68..83, and the texts must follow one another from
      // byte 116. Sizes 5, 1, 3 and 1 give offsets 116, 121, 122 and 123 and an expected recSize
      // of 124.
      if (n < 116) {
        Error(at + Fmt("recSize %u below the start record's 116-byte fixed part", n));
        return;
      }
      StartRecord s;
      s.seen = true;
      s.words[0] = Be32(r + 32);
      for (int i = 0; i < 6; ++i) s.words[3 + i] = Be32(r + 36 + 4 * i);
      s.words[1] = Be32(r + 60);
      s.words[2] = Be32(r + 64);
      static const char* const kNames[4] = {"boName", "boDesc", "appName", "appDesc"};
      std::string* const texts[4] = {&s.boName, &s.boDesc, &s.appName, &s.appDesc};
      uint32_t expected = 116;
      bool placed = true;
      for (int i = 0; i < 4; ++i) {
        const uint32_t tsize = Be16(r + 68 + 4 * i), toff = Be16(r + 70 + 4 * i);
        if (toff != expected) {
          Error(at + Fmt("%s at offset %u, expected %u", kNames[i], toff, expected));
          placed = false;
        } else if (!TextAt(r, n, toff, tsize, texts[i], &why)) {
          Error(at + kNames[i] + ": " + why);
          placed = false;
        }
        // The next expected offset grows by the declared size even after a failed text, so later
        // texts are still judged where they should lie.
        expected += tsize;
      }
      if (n != expected) Error(at + Fmt("recSize %u, expected 116 + the texts = %u", n, expected));
      // A well-placed start record replaces what was kept, but a faulty one is kept only when none
      // was seen. A later damaged start cannot overwrite a good one.
      if (placed || !rep_.start.seen) rep_.start = s;
      return;
    }
    case kRecObjAttr:
    case kRecType12: {
      if (n < 148) {
        Error(at + Fmt("recSize %u below the attribute record's 148-byte fixed part", n));
        return;
      }
      // The name sits right after the 148-byte fixed part, and recSize must be exactly 148 plus
      // the name's size, NUL included.
      const uint32_t nsize = Be16(r + 76), noff = Be16(r + 78);
      std::string name;
      if (noff != 148)
        Error(at + Fmt("name offset %u, expected 148", noff));
      else if (!TextAt(r, n, noff, nsize, &name, &why))
        Error(at + "name: " + why);
      else
        rep_.objectNames.push_back(name);
      if (n != 148 + nsize) Error(at + Fmt("recSize %u, expected 148 + %u", n, nsize));
      return;
    }
    case kRecObjData:
    case kRecObjDirData: {
      if (n < 88) {
        Error(at + Fmt("recSize %u below the data record's 88-byte header", n));
        return;
      }
      // The data length is split in two 16-bit halves, the low one at 44 and the high one at 56.
      // Low 0x0010 with high 0x0001 gives 65552.
      const uint32_t len = uint32_t(Be16(r + 44)) | (uint32_t(Be16(r + 56)) << 16);
      const uint32_t doff = Be16(r + 46), bitmap = Be16(r + 58);
      if (doff != 88) Error(at + Fmt("data offset %u, expected 88", doff));
      if (uint64_t(88) + len > n) Error(at + Fmt("data length %u runs past recSize %u", len, n));
      // Only subtype 10 may carry bitmap bits.
      if (bitmap != 0 && sub != 10)
        Error(at + Fmt("bitmap bits %u in a data record that is no directory list", bitmap));
      // The declared length is added even when it runs past recSize, so the total shows what the
      // records claimed.
      rep_.dataBytes += len;
      return;
    }
    case kRecObjErr: {
      if (n < 64) {
        Error(at + Fmt("recSize %u below the error record's 64-byte fixed part", n));
        return;
      }
      // The path follows the 64-byte fixed part at offset 64, and recSize must be exactly 64 plus
      // its size.
      const uint32_t nsize = Be16(r + 40), noff = Be16(r + 42);
      std::string path;
      if (noff != 64)
        Error(at + Fmt("path offset %u, expected 64", noff));
      else if (!TextAt(r, n, noff, nsize, &path, &why))
        Error(at + "path: " + why);
      else
        rep_.errorPaths.push_back(path);
      if (n != 64 + nsize) Error(at + Fmt("recSize %u, expected 64 + %u", n, nsize));
      return;
    }
    case kRecObjEnd:
      if (n != 64) Error(at + Fmt("recSize %u, expected 64", n));
      return;
    case kRecEnd:
      if (n != 80) {
        Error(at + Fmt("recSize %u, expected 80", n));
        return;
      }
      // The end record's words are taken from the latest one, so a second end record overwrites
      // the first after the error.
      if (frame_ && rep_.end.seen) Error(at + "second end record");
      rep_.end.seen = true;
      for (int i = 0; i < 5; ++i) rep_.end.words[i] = Be32(r + 32 + 4 * i);
      return;
    case kRecNull:
      // Every byte after the header must be 'x'; only the first wrong one is reported.
      for (uint32_t i = kRecordHeaderSize; i < n; ++i) {
        if (r[i] != 'x') {
          Error(at + Fmt("filler byte %u is 0x%02X, expected 0x78", i, r[i]));
          break;
        }
      }
      return;
    // Accepted as it is: this checker reads nothing of its body.
    case kRecObjSys:
      return;
    // Reached by a type index below kRecTypeCount that none of the cases above names.
    default:
      Error(at + "record type not written by the backup agents");
      return;
  }
}

// ---------------------------------------------------------------------------------------
// Result summary.

std::string Result::Dump() const {
  // The middle line depends on `planned`: a serving session reports its plan, acks received and
  // reopens, while a receiving one reports acks sent, withheld acks, probes and reconnects.
  std::ostringstream o;
  o << "port " << port << ", segment key " << shmKey << ", connections " << connections
    << ", end: " << endReason << (timedOut ? " (timed out)" : "") << "\n";
  for (const ProtocolInfo& p : protocolReplies)
    o << "protocol answer: " << p.type << " " << p.version << " " << p.agent << " \""
      << p.subversion << "\" \"" << p.progName << "\" " << p.flags << "\n";
  o << "open " << (openSeen ? "seen" : "missing") << ", daId " << daId << ", fields";
  for (const std::string& f : openFields) o << " [" << Printable(f) << "]";
  if (planned != 0) {
    o << "\nserved: planned " << planned << ", announced " << announced << ", acks received "
      << acksReceived << ", unacknowledged " << unacknowledged << ", remaining " << remaining
      << (held ? " (held back)" : "") << ", stop " << (stopSeen ? "yes" : "no") << ", abort "
      << (abortSeen ? "yes" : "no") << ", close " << (closeSeen ? "yes" : "no") << ", reopens "
      << reopens << "\n";
  } else {
    o << "\nannounced " << announced << ", acks sent " << acksSent << ", withheld " << acksWithheld
      << ", unacknowledged " << unacknowledged << ", probes " << probes << ", stop "
      << (stopSeen ? "yes" : "no") << ", abort " << (abortSeen ? "yes" : "no") << ", reconnects "
      << reconnects << "\n";
  }
  for (const auto& s : bufferStatesSent)
    o << "buffer state sent: " << s.first << " " << s.second << "\n";
  o << "messages:";
  for (const Message& m : messages) o << " " << m.number << "@" << m.connection;
  o << (planned != 0 ? "\nstored stream: " : "\n") << "blocks " << stream.blocks << ", used bytes "
    << stream.usedBytes << ", records " << stream.records << ", data bytes " << stream.dataBytes
    << "\nrecords by type:";
  for (uint32_t t = 0; t < kRecTypeCount; ++t)
    if (stream.recordsByType[t] != 0)
      o << " " << t << ":" << stream.recordsByType[t] << "/" << stream.recordBytesByType[t] << "B";
  o << "\nstart record " << (stream.start.seen ? "\"" + stream.start.boName + "\"" : "missing")
    << ", end record " << (stream.end.seen ? "seen" : "missing") << "\n";
  for (const std::string& e : errors) o << "ERROR: " << e << "\n";
  // At most 50 stream errors are printed, then a count of the rest, so one bad stream cannot flood
  // a test log.
  size_t shown = 0;
  for (const std::string& e : stream.errors) {
    if (++shown > 50) {
      o << "... " << stream.errors.size() - 50 << " more stream errors\n";
      break;
    }
    o << "STREAM ERROR: " << e << "\n";
  }
  return o.str();
}

// ---------------------------------------------------------------------------------------
// The stream to serve.

namespace {

// A block to serve: its bytes (blkSize of the geometry) and its index in the stored stream.
struct Planned {
  // Padded with zeros to the geometry's blkSize before serving.
  std::string bytes;
  // The index of the stored block; a repeated block keeps the index of the block it copies.
  int source = -1;
};

// Reads the stored stream of `opt` and checks it into `report` (when not null); then the
// plan of blocks to deliver: every stored block padded to blkSize, with the faults.
bool PlanServed(const Options& opt, uint32_t blkSize, std::vector<Planned>* plan,
                StreamReport* report, std::string* why) {
  // Four steps in order: read the stored blocks, bound their sizes, check them as stored (before
  // any fault), and validate every fault's block index. Only then is the plan built, so a failure
  // leaves the plan untouched by faults.
  std::vector<std::string> source;
  if (!opt.servePath.empty()) {
    // The "e" asks glibc for close-on-exec, so an agent forked by the test does not inherit this
    // descriptor.
    FILE* const f = fopen(opt.servePath.c_str(), "rbe");
    if (!f) {
      *why = "cannot open " + opt.servePath + ": " + strerror(errno);
      return false;
    }
    std::string bytes;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
      *why = "reading " + opt.servePath + " failed";
      return false;
    }
    if (!SplitStream(bytes, &source, why)) {
      *why = opt.servePath + ": " + *why;
      return false;
    }
  } else {
    source = opt.serveBlocks;
  }
  if (source.empty()) {
    *why = "no block to serve";
    return false;
  }
  for (size_t i = 0; i < source.size(); ++i) {
    // A stored block may be shorter than blkSize, and the padding below fills the rest with zeros,
    // but it may not be longer.
    if (source[i].size() < kBlockHeaderSize || source[i].size() > blkSize) {
      *why = Fmt("stored block %zu has %zu bytes; the blocks of the geometry hold %u to %u", i,
                 source[i].size(), kBlockHeaderSize, blkSize);
      return false;
    }
  }
  if (report) {
    StreamChecker check(opt.checkStreamFrame);
    for (const std::string& b : source)
      check.CheckBlock(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    *report = check.report();
  }
  for (const ServeFault& f : opt.serveFaults) {
    if (f.block < 0 || size_t(f.block) >= source.size()) {
      *why = Fmt("%s at block %d: the stream has %zu blocks", CorruptionName(f.kind), f.block,
                 source.size());
      return false;
    }
  }
  uint32_t shift = 0;  // added to every recSeqNo from a skip-record block on
  for (size_t i = 0; i < source.size(); ++i) {
    std::string b = source[i];
    b.resize(blkSize, '\0');
    // The records of the block as stored, walked within blkUsed while their headers hold.
    std::vector<uint32_t> recs;
    // blkUsed is clamped to blkSize so that the record walk stays inside the padded bytes,
    // whatever the stored word says.
    const uint32_t used = std::min(Be32At(b, 32), blkSize);
    // Stops at the first header that does not hold, so record faults touch only records found
    // before it.
    for (uint32_t off = kBlockHeaderSize; off + kRecordHeaderSize <= used;) {
      const uint32_t rsize = Be32At(b, off + 20);
      if (Be32At(b, off) != kRecordMagic || rsize < kRecordHeaderSize || rsize > used - off) break;
      recs.push_back(off);
      off += RoundUp8(rsize);
    }
    bool drop = false, repeat = false;
    // Each skip-record fault adds one to the shift, and the shift stays for every later block.
    // With a skip at block 2, the numbers in blocks 0 and 1 stay, while those from block 2 on rise
    // by 1, leaving a one-number gap at block 2's first record.
    for (const ServeFault& f : opt.serveFaults)
      if (size_t(f.block) == i && f.kind == Corruption::kSkipRecord) ++shift;
    if (shift != 0)
      for (uint32_t off : recs) PutBe32(b, off + 16, Be32At(b, off + 16) + shift);
    for (const ServeFault& f : opt.serveFaults) {
      if (size_t(f.block) != i) continue;
      const bool needsRecord =
          f.kind == Corruption::kRecordPastEnd || f.kind == Corruption::kBadRecordMagic ||
          f.kind == Corruption::kBadRecordVersion || f.kind == Corruption::kRepeatRecord;
      if (needsRecord && recs.empty()) {
        *why = Fmt("%s at block %zu: the block holds no record", CorruptionName(f.kind), i);
        return false;
      }
      switch (f.kind) {
        case Corruption::kBadMagic:
          // The block faults change one header word each: magic and version move off their
          // expected values, and the sequence jumps by 2, so one number is skipped.
          PutBe32(b, 0, kBlockMagic - 1);
          break;
        case Corruption::kBadVersion:
          PutBe32(b, 20, kBlockVersion + 1);
          break;
        case Corruption::kWrongSequence:
          PutBe32(b, 24, Be32At(b, 24) + 2);
          break;
        case Corruption::kRepeatBlock:
          repeat = true;
          break;
        case Corruption::kDropBlock:
          drop = true;
          break;
        case Corruption::kRecordPastEnd:
          // The last record's recSize is set to run 8 bytes past the block end. With blkSize 4096
          // and a record at 4000, recSize becomes 104, ending at 4104.
          PutBe32(b, recs.back() + 20, blkSize - recs.back() + 8);
          break;
        case Corruption::kBadRecordMagic:
          PutBe32(b, recs[0], kRecordMagic + 1);
          break;
        case Corruption::kBadRecordVersion:
          PutBe32(b, recs[0] + 12, kRecordVersion + 1);
          break;
        case Corruption::kRepeatRecord: {
          // The first record gets the number one below its own, so it repeats its predecessor's. A
          // record numbered 0 has none, which is why the fault is refused there.
          const uint32_t seq = Be32At(b, recs[0] + 16);
          if (seq == 0) {
            *why = Fmt("repeat-record at block %zu: its first record has no predecessor", i);
            return false;
          }
          PutBe32(b, recs[0] + 16, seq - 1);
          break;
        }
        case Corruption::kSkipRecord:
          break;
      }
    }
    // The entry repeated is the last one already in the plan, with its faults. If the block before
    // was dropped, that is an older block: with faults at 3, the plan reads ..., b2, b2, b3.
    if (repeat) {
      if (plan->empty()) {
        *why = Fmt("repeat-block at block %zu: no block is served before it", i);
        return false;
      }
      plan->push_back(plan->back());
    }
    // A dropped block is left out of the plan, but a skip fault on it still raises the shift for
    // the blocks after it.
    if (!drop) plan->push_back({std::move(b), int(i)});
  }
  return true;
}

}  // namespace

// Writes the plan that a serving session would build, faults applied, with blocks of bufSize minus
// the rounded bufOffset. For bufSize 4096 and bufOffset 5, every block is 4088 bytes. A negative
// offset counts as 0, and no stream check runs here.
bool WriteServedFile(const Options& options, const std::string& path, std::string* why) {
  const uint32_t offset = RoundUp8(uint32_t(std::max(options.bufOffset, 0)));
  if (options.bufSize <= 0 || uint64_t(options.bufSize) < uint64_t(offset) + kBlockHeaderSize) {
    *why = "bufSize leaves no room for a block";
    return false;
  }
  std::vector<Planned> plan;
  if (!PlanServed(options, uint32_t(options.bufSize) - offset, &plan, nullptr, why)) return false;
  FILE* const f = fopen(path.c_str(), "wbe");
  if (!f) {
    *why = "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  bool ok = true;
  for (const Planned& p : plan)
    ok = ok && fwrite(p.bytes.data(), 1, p.bytes.size(), f) == p.bytes.size();
  // fclose's result is included because buffered bytes may only fail to reach the file when it
  // closes.
  ok = fclose(f) == 0 && ok;
  if (!ok) *why = "writing " + path + " failed";
  return ok;
}

// ---------------------------------------------------------------------------------------
// The session.

struct Peer::Impl {
  // kClosed: serving, after MSG_CLOSE until the reopen.
  enum class State { kProtocol, kOpen, kReconnect, kData, kRaw, kClosed };

  // A buffer announced and not yet acknowledged.
  struct Out {
    // A slot in inFlight; `id` is the ring buffer it went out in.
    int32_t id = -1;
    size_t position = 0;  // in plan
    size_t info = 0;      // in res.blockInfo
  };

  // The checker applies the stream-level rules only when checkStreamFrame is set.
  explicit Impl(const Options& o) : opt(o), checker(o.checkStreamFrame) {}

  bool Start(std::string* why);
  bool CreateSegment(std::string* why);
  bool LoadServed(std::string* why);
  void Run();
  std::mutex readyLock;  // Start waits until Run has begun
  std::condition_variable readyCv;
  // Guarded by readyLock; set once by Run and read by Start's wait.
  bool running = false;
  // Counted in the session thread and read through Peer::probes from others, hence atomic.
  std::atomic<int> probesSeen{0};
  bool DrainWake();
  void Finish();
  void Cleanup();
  void RemoveSegment(bool detach);

  void Accept();
  void ReadConn();
  void ProcessRx();
  void Dispatch(const std::string& payload);
  void OnProtocolReply(const Message& m);
  void OnOpen(const Message& m);
  void OnReconnect(const Message& m);
  void OnAnnounce(const Message& m);
  void OnRaw(const std::string& payload);
  void OnBlock(int32_t id, const uint8_t* buffer);
  void AfterBlocks(uint64_t count);
  void SendOffer(size_t index);
  void SendGeometry();
  bool Send(int number, const std::vector<std::string>& fields);
  bool SendBytes(const std::string& bytes, const std::string& what);

  // Serving.
  void DispatchServe(const Message& m);
  void OnServeOpen(const Message& m);
  void OnAck(const Message& m);
  void OnClose();
  void OnReopenRequest(const Message& m);
  bool Reopen();
  void Pump();
  void CloseConn(bool reset);
  void PeerClosed(const char* how);
  // Only the first reason is kept, so the cause that ended the session is not hidden by what
  // closing it triggers.
  void End(const std::string& reason) {
    ended = true;
    if (res.endReason.empty()) res.endReason = reason;
  }
  void Err(const std::string& text) {
    res.errors.push_back(Fmt("connection %d: ", connIndex) + text);
  }

  Options opt;
  Result res;
  StreamChecker checker;
  std::thread thread;
  int listenFd = -1;
  // The one current connection, or -1; a second client waits in the backlog until this one is gone
  // and a connection is due.
  int connFd = -1;
  // [0] is read by the session thread, [1] is written by Stop and Release: 'r' means release, any
  // other byte means stop.
  int wake[2] = {-1, -1};
  // Receives blkSize bytes of every received block in order, when storePath is set.
  FILE* store = nullptr;

  // -1 while no segment exists. shmRemoved records that IPC_RMID was already issued for the
  // segment, so it is issued once.
  int shmId = -1;
  uint8_t* shm = nullptr;
  uint32_t shmSize = 0;
  bool shmRemoved = false;

  uint32_t blockOffset = 0;  // bufOffset rounded up to 8
  uint32_t blkSize = 0;
  // A monotonic-ms time set in Start; Run and the wait in SendBytes both end the session once it
  // passes.
  int64_t deadline = 0;

  // Accept sets the real starting state for each connection; this value is not used before one
  // arrives.
  State state = State::kOpen;
  std::string rx;
  // Bytes of rx already consumed as packets; ProcessRx compacts the buffer.
  size_t rxPos = 0;
  // The 0-based index of the current connection, stamped on messages, blocks and errors.
  int connIndex = -1;
  std::atomic<int> accepted{0};     // res.connections, for readers outside the session
  // Separate from `ended`: this only records that MSG_STOP or MSG_ABORT arrived, for
  // stopOrAbortSeen, and does not end the loop.
  std::atomic<bool> ended_{false};  // MSG_STOP or MSG_ABORT arrived
  size_t offerIndex = 0;
  // The next entry of resetAfterBlocks to match; entries are taken in order.
  size_t resetIndex = 0;
  // Set after a reset when reconnection is accepted, so that Run listens again and Accept takes
  // the new connection as a reconnection.
  bool pendingReconnect = false;
  bool ended = false;
  // Cleared by CloseConn, so each connection starts with sends allowed.
  bool sendBroken = false;  // a send found the connection gone; reading goes on
  std::string sendFailure;  // the first such failure, for the end reason
  // The buffer the ring order calls for next; it starts at 0 on each open.
  int32_t expectedId = 0;
  // The buffer announced over the socket whose bytes are due as the next packet, or -1 when the
  // announcement was unreadable.
  int32_t pendingId = -1;
  // Per buffer id, on the receiving side: announced and its acknowledgement not sent.
  std::vector<bool> outstanding;

  // Serving.
  std::vector<Planned> plan;
  std::vector<bool> acked;  // per plan position
  // Everything before `next` has been announced; a reopen may move it back.
  size_t next = 0;          // plan position served next
  // Buffer ids free to be filled, in the order they became free, so after out-of-order
  // acknowledgements the ring follows that order.
  std::deque<int32_t> freeIds;
  std::deque<Out> inFlight;  // in announcement order
  // Set by a Release byte; lifts holdAfterBlocks for the rest of the session.
  bool released = false;
  // Set when the connection closed after MSG_CLOSE, so that Run listens again and Accept treats
  // the next connection as a reopen.
  bool pendingReopen = false;
};

bool Peer::Impl::Start(std::string* why) {
  // Every failure goes through Cleanup, so a failed Start leaves no descriptor, file or segment
  // behind.
  const auto fail = [&](const std::string& text) {
    if (why) *why = text;
    Cleanup();
    return false;
  };
  if (opt.bufNum < 1 || opt.bufNum > 4096 || opt.bufOffset < 0 || opt.section < 0 ||
      opt.bufSize < 0)
    return fail("geometry out of range");
  // bufSize 4096 with bufOffset 5 gives a block start of 8 and a blkSize of 4088; at least one
  // block header and one record header must fit.
  blockOffset = RoundUp8(uint32_t(opt.bufOffset));
  if (uint64_t(opt.bufSize) < uint64_t(blockOffset) + kBlockHeaderSize + kRecordHeaderSize)
    return fail("bufSize leaves no room for a block");
  blkSize = uint32_t(opt.bufSize) - blockOffset;
  // In kNetRemote mode, buffer bytes travel over the socket, so no segment is made.
  const bool shared = opt.mode != Mode::kNetRemote;
  // A restore reader finds buffer id at id x bufSize whatever the section.
  const uint64_t sections = shared && !opt.serve ? uint64_t(opt.section) + 1 : 1;
  // Sections × bufNum × bufSize plus 16: with section 1, bufNum 4 and bufSize 4096, that is 2 × 4
  // × 4096 + 16 = 32784 bytes.
  const uint64_t size = sections * uint64_t(opt.bufNum) * uint64_t(opt.bufSize) + 16;
  // The cap also keeps the size within the uint32 it is stored in.
  if (size > (1u << 30)) return fail("segment larger than 1 GiB");
  shmSize = uint32_t(size);
  outstanding.assign(size_t(opt.bufNum), false);
  if (opt.serve) {
    std::string text;
    if (opt.acceptReconnect) return fail("the restore data path has no reconnection to accept");
    if (!opt.storePath.empty() || opt.withholdAcksAfter >= 0)
      return fail("storePath and withholdAcksAfter belong to the backup side");
    if (!LoadServed(&text)) return fail(text);
  }

  // A nonblocking pipe lets DrainWake read until it is empty without blocking.
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(Fmt("pipe: %s", strerror(errno)));
  listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return fail(Fmt("socket: %s", strerror(errno)));
  const int one = 1;
  // Lets a fixed port be bound again while an earlier test's socket on it lingers.
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(opt.port));
  socklen_t len = sizeof addr;
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd, 8) != 0 ||
      getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(Fmt("listen on 127.0.0.1:%d: %s", opt.port, strerror(errno)));
  // Read back with getsockname, so port 0 in the options yields the port the kernel chose.
  res.port = ntohs(addr.sin_port);

  if (shared) {
    std::string text;
    if (!CreateSegment(&text)) return fail(text);
  }
  if (!opt.storePath.empty()) {
    store = fopen(opt.storePath.c_str(), "wbe");
    if (!store) return fail("cannot create " + opt.storePath + ": " + strerror(errno));
  }
  // Set just before the thread starts, so the whole safety time belongs to the session.
  deadline = NowMs() + int64_t(opt.timeoutSeconds) * 1000;
  try {
    thread = std::thread([this] { Run(); });
  } catch (const std::exception& e) {
    return fail(std::string("thread: ") + e.what());
  }
  // The session's thread is settled in its first wait before Start returns: an agent or a
  // network child may be forked next, and a thread that is still starting while a process
  // forks can leave the child with a lock of the allocator it never gets back.
  std::unique_lock<std::mutex> held(readyLock);
  readyCv.wait(held, [this] { return running; });
  return true;
}

bool Peer::Impl::LoadServed(std::string* why) {
  // The stream check runs on the stored blocks only when checkServed asks for it. The plan is
  // built in full here, before any connection.
  if (!PlanServed(opt, blkSize, &plan, opt.checkServed ? &res.stream : nullptr, why)) return false;
  acked.assign(plan.size(), false);
  res.planned = plan.size();
  // Every buffer starts free, in id order, so the first announcements go out as 0, 1, 2 and so on.
  for (int32_t id = 0; id < opt.bufNum; ++id) freeIds.push_back(id);
  return true;
}

bool Peer::Impl::CreateSegment(std::string* why) {
  // Keys of our own range, tried upward from a point that differs between processes.
  static std::atomic<uint32_t> nextKey{0};
  shmId = -1;
  shmRemoved = false;
  for (int tries = 0; tries < 65536 && shmId < 0; ++tries) {
    // The low 16 bits mix the pid with a counter shared by all sessions in the process. pid 1000
    // with counter 0 gives 64000, that is 0xFA00; the mask keeps the key inside kKeyBase's range.
    const uint32_t low = (uint32_t(getpid()) * 64u + nextKey++) & 0xFFFFu;
    const key_t key = key_t(kKeyBase | low);
    // IPC_EXCL makes an existing key fail with EEXIST, so a segment that already exists is never
    // taken over; that key is skipped and the next is tried. Mode 0600 limits access to the owner.
    shmId = shmget(key, shmSize, IPC_CREAT | IPC_EXCL | 0600);
    if (shmId >= 0) {
      res.shmKey = int(key);
    } else if (errno != EEXIST) {
      *why = Fmt("shmget(0x%X, %u): %s", unsigned(key), shmSize, strerror(errno));
      return false;
    }
  }
  if (shmId < 0) {
    *why = "no free segment key";
    return false;
  }
  void* const at = shmat(shmId, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    *why = Fmt("shmat: %s", strerror(errno));
    return false;
  }
  shm = static_cast<uint8_t*>(at);
  // Filled with kFill so that OnAnnounce can tell whether the agent wrote before its block start.
  memset(shm, kFill, shmSize);
  return true;
}

// IPC_RMID is issued once. Detaching is left to the caller, since a live session still reads or
// writes through the mapping after the removal is marked.
void Peer::Impl::RemoveSegment(bool detach) {
  if (shmId >= 0 && !shmRemoved) {
    shmctl(shmId, IPC_RMID, nullptr);
    shmRemoved = true;
  }
  if (detach && shm) {
    shmdt(shm);
    shm = nullptr;
  }
}

// Each descriptor is set to -1 after closing, so calling this again, from the destructor after a
// failed Start, does nothing twice.
void Peer::Impl::Cleanup() {
  if (connFd >= 0) close(connFd);
  connFd = -1;
  if (listenFd >= 0) close(listenFd);
  listenFd = -1;
  for (int& fd : wake) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (store) fclose(store);
  store = nullptr;
  RemoveSegment(true);
}

void Peer::Impl::Run() {
  {
    std::lock_guard<std::mutex> held(readyLock);
    running = true;
  }
  readyCv.notify_all();
  // Each round polls the wake pipe, the listening socket when a connection is due, and the current
  // connection, then handles one ready source.
  while (!ended) {
    struct pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wake[0], POLLIN, 0};
    int li = -1, ci = -1;
    // The listening socket is polled only for the first connection, a reconnection or a reopen. A
    // further client stays in the backlog, unaccepted.
    if (connFd < 0 && (res.connections == 0 || pendingReconnect || pendingReopen)) {
      li = int(n);
      fds[n++] = {listenFd, POLLIN, 0};
    }
    if (connFd >= 0) {
      ci = int(n);
      fds[n++] = {connFd, POLLIN, 0};
    }
    // The poll timeout is what is left of the deadline, clamped to INT_MAX.
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      res.timedOut = true;
      End("the safety time ran out");
      break;
    }
    const int r = poll(fds, n, int(left > INT_MAX ? INT_MAX : left));
    if (r < 0) {
      if (errno == EINTR) continue;
      Err(Fmt("poll: %s", strerror(errno)));
      End("poll failed");
      break;
    }
    if (r == 0) continue;
    // The wake pipe is served first. In serving mode, a release lets Pump resume held
    // announcements; the connection waits for the next round.
    if (fds[0].revents != 0) {
      if (DrainWake()) {
        End("stopped");
        break;
      }
      if (opt.serve) Pump();
      continue;
    }
    // At most one of accepting and reading happens per round.
    if (li >= 0 && fds[li].revents != 0) {
      Accept();
    } else if (ci >= 0 && fds[ci].revents != 0) {
      ReadConn();
    }
  }
  Finish();
}

// Takes what Stop and Release wrote: true when a stop was asked.
bool Peer::Impl::DrainWake() {
  // Reads until the nonblocking pipe is empty: "rrx" sets `released` and returns true. Every byte
  // is consumed, so one stop is not read again.
  bool stop = false;
  char buf[64];
  ssize_t n;
  while ((n = read(wake[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == 'r') {
        released = true;
      } else {
        stop = true;
      }
    }
  }
  return stop;
}

// Runs once, on the session thread, as the loop ends. After it, `res` holds the whole summary and
// nothing writes to it, which is what makes Wait's copy complete.
void Peer::Impl::Finish() {
  if (connFd >= 0) CloseConn(false);
  if (listenFd >= 0) close(listenFd);
  listenFd = -1;
  RemoveSegment(true);
  if (store) {
    if (fclose(store) != 0) Err("writing " + opt.storePath + " failed");
    store = nullptr;
  }
  if (opt.serve) {
    // Serving: buffers announced and not acknowledged, and plan blocks never announced.
    res.unacknowledged = inFlight.size();
    res.remaining = plan.size() - next;
    // "Held" only when blocks remain, the hold limit was reached and no Release came.
    res.held = res.remaining != 0 && opt.holdAfterBlocks >= 0 && !released &&
               res.announced >= uint64_t(opt.holdAfterBlocks);
    return;
  }
  // Receiving: buffers whose acknowledgement was withheld or replaced and never sent later.
  for (bool o : outstanding)
    if (o) ++res.unacknowledged;
  res.stream = checker.report();
}

void Peer::Impl::Accept() {
  const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EINTR && errno != EAGAIN) Err(Fmt("accept: %s", strerror(errno)));
    return;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // acknowledgements go at once
  connFd = fd;
  // connIndex is the count before this connection, so the first connection has index 0.
  connIndex = res.connections++;
  // The atomic copy lets Peer::connections be read from other threads while `res` belongs to the
  // session.
  accepted.store(res.connections);
  rx.clear();
  rxPos = 0;
  // After a reset with acceptReconnect, the new connection is a reconnection: no protocol offer,
  // the geometry at once, and MSG_DAMA_RECONNECT expected.
  if (pendingReconnect) {
    pendingReconnect = false;
    if (opt.onReconnect) opt.onReconnect();
    if (opt.refuseReconnect) {
      Send(kMsgAbort, {});
      CloseConn(false);
      End("refused the reconnection");
      return;
    }
    state = State::kReconnect;
    SendGeometry();
    return;
  }
  const bool reopen = pendingReopen;
  if (reopen) {
    // The network child opens the media agent again: a first message as at the start.
    pendingReopen = false;
    // A failed Reopen has already closed and ended the session.
    if (!Reopen()) return;
  }
  if (opt.mute) return;  // nothing, ever: what the agent side sends is still read
  // Refusal applies only to the first connection; a reopen is answered normally.
  if (opt.refuseFirst && !reopen) {
    Send(kMsgAbort, {});
    CloseConn(false);
    End("refused the first message");
    return;
  }
  // With protocol offers, the first one goes out and the geometry waits for an agreed version;
  // without them, the version counts as agreed and the geometry goes out at once.
  if (!opt.protocolOffers.empty()) {
    state = State::kProtocol;
    offerIndex = 0;
    SendOffer(0);
  } else {
    res.protocolAgreed = true;
    state = State::kOpen;
    SendGeometry();
  }
}

// Reads until the socket has nothing more, then parses. On end of stream or an error, what was
// buffered is parsed first, so a final MSG_STOP still counts before the close is reported.
void Peer::Impl::ReadConn() {
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(connFd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // Whatever arrived before the end is still served.
      ProcessRx();
      // ProcessRx may already have closed the connection, for example through a framing fault.
      if (connFd >= 0) PeerClosed(n == 0 ? "closed" : "reset");
      return;
    }
    rx.append(buf, size_t(n));
    // A short read means the socket is drained for now, which saves one recv that would only say
    // EAGAIN.
    if (size_t(n) < sizeof buf) break;
  }
  ProcessRx();
}

// Packets are a 4-byte big-endian length and then that many bytes: 00 00 00 06 followed by 6 bytes
// makes one payload. A partial packet waits for more. The loop stops once a handler closes the
// connection or ends the session.
void Peer::Impl::ProcessRx() {
  while (connFd >= 0 && !ended) {
    const size_t avail = rx.size() - rxPos;
    if (avail < 4) break;
    const uint32_t n = Be32(reinterpret_cast<const uint8_t*>(rx.data() + rxPos));
    // A zero length is skipped with an error and framing continues after its 4 bytes.
    if (n == 0) {
      Err("packet with an empty payload");
      rxPos += 4;
      continue;
    }
    if (n > kMaxPacket) {
      Err(Fmt("packet length %u out of bounds", n));
      CloseConn(false);
      End("framing fault");
      return;
    }
    if (avail < 4 + size_t(n)) break;
    const std::string payload = rx.substr(rxPos + 4, n);
    rxPos += 4 + size_t(n);
    Dispatch(payload);
  }
  // The buffer is cleared once fully consumed, or compacted when more than 1 MiB is consumed, so a
  // long session does not keep all its bytes.
  if (rxPos >= rx.size()) {
    rx.clear();
    rxPos = 0;
  } else if (rxPos > (1u << 20)) {
    rx.erase(0, rxPos);
    rxPos = 0;
  }
}

void Peer::Impl::Dispatch(const std::string& payload) {
  // After a network announcement, the next packet is the buffer's raw bytes, not a message.
  if (state == State::kRaw) {
    OnRaw(payload);
    return;
  }
  Message m;
  std::string why;
  if (!ParsePayload(payload, &m, &why)) {
    Err("unreadable message: " + why + " [" + Printable(payload) + "]");
    return;
  }
  m.connection = connIndex;
  m.atMs = NowMs();
  // Every readable message is recorded before it is acted on, including those that are then
  // rejected for the state.
  res.messages.push_back(m);
  if (opt.serve) {
    DispatchServe(m);
    return;
  }
  // MSG_STOP, MSG_ABORT and MSG_PROBE are taken in any state; the rest depend on where the session
  // stands.
  switch (m.number) {
    case kMsgStop:
      res.stopSeen = true;
      ended_.store(true);
      if (opt.answerStop) Send(kMsgStop, {});
      return;
    case kMsgAbort:
      res.abortSeen = true;
      ended_.store(true);
      return;
    case kMsgProbe:
      ++res.probes;
      probesSeen.fetch_add(1);
      // A probe is expected only from the network child of a remote agent.
      if (opt.mode != Mode::kNetRemote) Err("MSG_PROBE sent to a local media agent");
      return;
    default:
      break;
  }
  switch (state) {
    case State::kProtocol:
      if (m.number != kMsgProtocol) {
        Err(Fmt("message %d in answer to the protocol offer", m.number));
        return;
      }
      OnProtocolReply(m);
      return;
    case State::kOpen:
      if (m.number != kMsgOpen) {
        Err(Fmt("message %d before MSG_OPEN", m.number));
        return;
      }
      OnOpen(m);
      return;
    case State::kReconnect:
      if (m.number != kMsgDamaReconnect) {
        Err(Fmt("message %d on a reconnection before MSG_DAMA_RECONNECT", m.number));
        return;
      }
      OnReconnect(m);
      return;
    case State::kData:
      if (m.number == kMsgData) {
        OnAnnounce(m);
      } else if (m.number == kMsgOpen) {
        Err("second MSG_OPEN");
      } else {
        Err(Fmt("unexpected message %d", m.number));
      }
      return;
    case State::kRaw:
    case State::kClosed:
      return;
  }
}

void Peer::Impl::SendOffer(size_t index) {
  // Every field but the version is fixed; the version is the current entry of protocolOffers.
  Send(kMsgProtocol,
       {"1", std::to_string(opt.protocolOffers[index]), "500", "A.01.00", "FAKEMA", "2"});
}

// The answer needs six fields, with integers in fields 0, 1, 2 and 5. Bit value 2 of the flags
// means agreement. With offers {3, 2}, an answer to 3 without that bit brings the offer of 2, and
// an answer with it moves to kOpen and sends the geometry. Running out of offers closes.
void Peer::Impl::OnProtocolReply(const Message& m) {
  ProtocolInfo p;
  int64_t v[4] = {};
  if (m.fields.size() != 6 || !ParseInt(m.fields[0], &v[0]) || !ParseInt(m.fields[1], &v[1]) ||
      !ParseInt(m.fields[2], &v[2]) || !ParseInt(m.fields[5], &v[3])) {
    Err("protocol answer is not \"%d%d%d%s%s%d\"");
    CloseConn(false);
    End("protocol answer unreadable");
    return;
  }
  p.type = int(v[0]);
  p.version = int(v[1]);
  p.agent = int(v[2]);
  p.subversion = m.fields[3];
  p.progName = m.fields[4];
  p.flags = int(v[3]);
  res.protocolReplies.push_back(p);
  const int offered = opt.protocolOffers[offerIndex];
  if (p.version != offered)
    Err(Fmt("protocol answer names version %d, offered %d", p.version, offered));
  if (p.type != 27 || p.agent != 600)
    Err(Fmt("protocol answer type %d agent %d, expected 27 and 600", p.type, p.agent));
  // An answer without agreement is still recorded and checked before the next offer.
  if ((p.flags & 2) != 0) {
    res.protocolAgreed = true;
    state = State::kOpen;
    SendGeometry();
  } else if (++offerIndex < opt.protocolOffers.size()) {
    SendOffer(offerIndex);
  } else {
    CloseConn(false);
    End("no protocol version agreed");
  }
}

void Peer::Impl::SendGeometry() {
  // geometryFields, when given, replaces the whole MSG_LISTEN field list.
  std::vector<std::string> f = opt.geometryFields;
  if (f.empty()) {
    const bool shared = opt.mode != Mode::kNetRemote;
    // In remote mode, section 0 and key -1 are sent, since no segment exists. The address sent is
    // where this process attached the segment.
    f = {std::to_string(shared ? opt.section : 0),
         std::to_string(shared ? res.shmKey : -1),
         std::to_string(reinterpret_cast<unsigned long>(shm)),
         std::to_string(opt.bufSize),
         std::to_string(opt.bufNum),
         std::to_string(shmSize),
         std::to_string(opt.bufOffset)};
  }
  Send(kMsgListen, f);
}

// The DA id in field 0 becomes the id the checker expects in every block header. A longer MSG_OPEN
// is compared field by field with the form described below. Either way, the session moves to
// kData.
void Peer::Impl::OnOpen(const Message& m) {
  res.openSeen = true;
  res.openFields = m.fields;
  int64_t id = 0;
  if (m.fields.empty() || !ParseInt(m.fields[0], &id)) {
    Err("MSG_OPEN without a DA id");
  } else {
    res.daId = int32_t(id);
    checker.ExpectDaId(uint32_t(id));
  }
  // The form with extra items: DA id, -1, program, 0, "", 0, bufNum, then 1 through the
  // network child, or 3 and 0 0 from an agent that talks to us directly; then the items.
  // Through the network child the agent does not know the geometry yet and sends 0, which
  // the child passes on as it came.
  if (m.fields.size() > 1) {
    const bool direct = opt.mode == Mode::kDirect;
    // Direct agents send 10 fixed fields, the network child 8; at least one item must follow.
    const size_t fixed = direct ? 10 : 8;
    const std::vector<std::string>& f = m.fields;
    if (f.size() < fixed + 1) {
      Err(Fmt("MSG_OPEN with %zu fields; the form with items has at least %zu", f.size(),
              fixed + 1));
    } else if (f[1] != "-1" || f[3] != "0" || !f[4].empty() || f[5] != "0" ||
               f[6] != (direct ? std::to_string(opt.bufNum) : "0") ||
               f[7] != (direct ? "3" : "1") || (direct && (f[8] != "0" || f[9] != "0"))) {
      std::string all;
      for (size_t i = 0; i < fixed; ++i) all += " [" + Printable(f[i]) + "]";
      Err(Fmt("MSG_OPEN fixed fields differ from DA id, -1, program, 0, \"\", 0, %d, %s:",
              direct ? opt.bufNum : 0, direct ? "3, 0, 0" : "1") +
          all);
    }
  }
  // The ring restarts at buffer 0. AfterBlocks(0) lets closeAfterBlocks or resetAfterBlocks of 0
  // act right after the open.
  state = State::kData;
  expectedId = 0;
  AfterBlocks(0);
}

void Peer::Impl::OnReconnect(const Message& m) {
  int64_t id = 0;
  if (m.fields.size() != 1 || !ParseInt(m.fields[0], &id)) {
    Err("MSG_DAMA_RECONNECT is not \"%d\"");
  } else {
    res.reconnectDaIds.push_back(int32_t(id));
    if (res.openSeen && id != res.daId)
      Err(Fmt("MSG_DAMA_RECONNECT names DA id %lld, the open named %d", static_cast<long long>(id),
              res.daId));
  }
  // Both counts go modulo twice bufNum. With bufNum 4, 11 blocks received and 9 acks sent, the
  // state sent is "3 1".
  const int modulus = 2 * opt.bufNum;
  const int blocks = int(res.blockInfo.size() % uint64_t(modulus));
  const int acks = int(res.acksSent % uint64_t(modulus));
  res.bufferStatesSent.emplace_back(blocks, acks);
  ++res.reconnects;
  state = State::kData;
  Send(kMsgMaBufferState, {std::to_string(blocks), std::to_string(acks)});
}

void Peer::Impl::OnAnnounce(const Message& m) {
  // Counted even when the announcement is unreadable, so the summary shows every MSG_DATA.
  ++res.announced;
  const bool remote = opt.mode == Mode::kNetRemote;
  int64_t id = -1;
  if (m.fields.size() != 1 || !ParseInt(m.fields[0], &id)) {
    Err("MSG_DATA is not \"%d\"");
    id = -1;
  } else if (id < 0 || id >= opt.bufNum) {
    Err(Fmt("announced buffer %lld outside 0..%d", static_cast<long long>(id), opt.bufNum - 1));
    id = -1;
  } else {
    if (id != expectedId)
      Err(Fmt("announced buffer %lld, expected %d (buffers go out in ring order)",
              static_cast<long long>(id), expectedId));
    // The expectation follows the id received, so one out-of-order buffer gives one error, not one
    // per later buffer.
    expectedId = int32_t((id + 1) % opt.bufNum);
  }
  if (remote) {
    // The buffer's bytes follow as the next packet, whatever the announcement was.
    pendingId = int32_t(id);
    // The id is kept even when it is -1, because the bytes still follow as a packet and must be
    // consumed.
    state = State::kRaw;
    return;
  }
  if (id < 0) return;
  // The buffer is indexed within its section: section 1, bufNum 4, id 2 and bufSize 4096 give 6 ×
  // 4096 = 24576 bytes into the segment.
  const uint8_t* const buffer =
      shm + (uint64_t(opt.section) * uint64_t(opt.bufNum) + uint64_t(id)) * uint64_t(opt.bufSize);
  // The bytes before the block start must still hold kFill; only the first changed byte is
  // reported.
  for (uint32_t i = 0; i < blockOffset; ++i) {
    if (buffer[i] != kFill) {
      Err(Fmt("buffer %lld: byte %u before the block start (%u) was written",
              static_cast<long long>(id), i, blockOffset));
      break;
    }
  }
  OnBlock(int32_t(id), buffer + blockOffset);
  // Every attacher is attached once a buffer has been announced: the segment can go.
  RemoveSegment(false);
}

void Peer::Impl::OnRaw(const std::string& payload) {
  // Back to kData first, whatever the packet turns out to be, so one bad packet cannot keep the
  // session in kRaw.
  state = State::kData;
  const int32_t id = pendingId;
  pendingId = -1;
  if (payload.size() != size_t(opt.bufSize)) {
    Message m;
    std::string why;
    // A packet of the wrong size that reads as a message is handled as that message after the
    // error, so a lost buffer does not swallow the message that followed.
    if (ParsePayload(payload, &m, &why)) {
      Err(Fmt("message %d arrived where the bytes of buffer %d were due", m.number, id));
      Dispatch(payload);
      return;
    }
    Err(Fmt("bytes of buffer %d: %zu, expected bufSize %d", id, payload.size(), opt.bufSize));
    return;
  }
  // With an unreadable announcement, the bytes are consumed but no block is checked.
  if (id < 0) return;
  OnBlock(id, reinterpret_cast<const uint8_t*>(payload.data()) + blockOffset);
}

// Records, checks, keeps and stores the block, then answers. Past strayAfterBlocks, message 999
// replaces the acknowledgement. Past withholdAcksAfter, nothing is sent: with 3, blocks 1..3 are
// acknowledged and 4 on are not. The count is 1-based.
void Peer::Impl::OnBlock(int32_t id, const uint8_t* block) {
  if (outstanding[size_t(id)]) Err(Fmt("buffer %d announced again before its acknowledgement", id));
  BlockInfo bi;
  bi.bufId = id;
  bi.connection = connIndex;
  bi.atMs = NowMs();
  bi.seqNo = Be32(block + 24);
  bi.used = Be32(block + 32);
  checker.CheckBlock(block, blkSize);
  if (opt.keepBlocks) res.blocks.emplace_back(reinterpret_cast<const char*>(block), blkSize);
  // Only the block is stored, not the bufOffset bytes before it.
  if (store && fwrite(block, 1, blkSize, store) != blkSize) Err("writing " + opt.storePath);
  const uint64_t count = res.blockInfo.size() + 1;
  if (opt.onBlock) opt.onBlock(count);
  const bool stray = opt.strayAfterBlocks >= 0 && count > uint64_t(opt.strayAfterBlocks);
  const bool ack =
      !stray && (opt.withholdAcksAfter < 0 || count <= uint64_t(opt.withholdAcksAfter));
  bi.acknowledged = ack;
  res.blockInfo.push_back(bi);
  if (stray) {
    outstanding[size_t(id)] = true;
    ++res.acksWithheld;
    Send(999, {"x"});
  } else if (ack) {
    outstanding[size_t(id)] = false;
    ++res.acksSent;
    Send(kMsgData, {std::to_string(id)});
  } else {
    outstanding[size_t(id)] = true;
    ++res.acksWithheld;
  }
  // A send above may have closed the connection, after which no close or reset is due.
  if (connFd >= 0) AfterBlocks(count);
}

// closeAfterBlocks ends the session at exactly that count. resetAfterBlocks is taken in order:
// each entry is matched only after the ones before it. A reset closes with an RST and, with
// acceptReconnect, waits for the agent to connect again.
void Peer::Impl::AfterBlocks(uint64_t count) {
  if (opt.closeAfterBlocks >= 0 && count == uint64_t(opt.closeAfterBlocks)) {
    CloseConn(false);
    End(Fmt("closed after %llu blocks", static_cast<unsigned long long>(count)));
    return;
  }
  if (resetIndex < opt.resetAfterBlocks.size() &&
      count == uint64_t(opt.resetAfterBlocks[resetIndex])) {
    ++resetIndex;
    CloseConn(true);
    if (opt.acceptReconnect) {
      pendingReconnect = true;
    } else {
      End(Fmt("reset after %llu blocks", static_cast<unsigned long long>(count)));
    }
  }
}

bool Peer::Impl::Send(int number, const std::vector<std::string>& fields) {
  return SendBytes(Frame(number, fields), Fmt("message %d", number));
}

// Sends the whole buffer without blocking the loop for good. When the socket is full, it waits for
// room, for Stop or for the deadline. Returns false whenever the bytes did not all go out; after a
// broken pipe, it returns false at once until the connection is closed.
bool Peer::Impl::SendBytes(const std::string& bytes, const std::string& what) {
  if (connFd < 0 || sendBroken) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        send(connFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The other side does not read: wait for room, for Stop or for the safety time.
      struct pollfd fds[2] = {{connFd, POLLOUT, 0}, {wake[0], POLLIN, 0}};
      const int64_t left = deadline - NowMs();
      const int r = left <= 0 ? 0 : poll(fds, 2, int(left > INT_MAX ? INT_MAX : left));
      if (r < 0 && errno == EINTR) continue;
      // DrainWake returning false means only release bytes were read, so the wait goes on.
      if (r > 0 && fds[1].revents != 0 && !DrainWake()) continue;  // a release: go on
      if (r <= 0 || fds[1].revents != 0) {
        // timedOut is set only when the deadline passed, not when a stop ended the wait.
        res.timedOut = left <= 0;
        CloseConn(false);
        End(what + " could not be sent");
        return false;
      }
      continue;
    }
    const std::string reason = "sending " + what + ": " + strerror(errno);
    if (errno == EPIPE || errno == ECONNRESET) {
      // The other side has gone: what it sent before still counts, so the connection stays
      // open for reading until the receive side reports its end.
      sendBroken = true;
      // Only the first failure is kept for the end reason.
      if (sendFailure.empty()) sendFailure = reason;
      return false;
    }
    CloseConn(false);
    End(reason);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Serving.

void Peer::Impl::DispatchServe(const Message& m) {
  // Serving side of Dispatch. In kClosed, late acknowledgements are still taken, and on direct
  // connections a MSG_OPEN on the same connection is the block reader's reopen. The network
  // child's reopen arrives as a new connection instead.
  switch (m.number) {
    case kMsgStop:
      res.stopSeen = true;
      ended_.store(true);
      if (opt.answerStop) Send(kMsgStop, {});
      return;
    case kMsgAbort:
      res.abortSeen = true;
      ended_.store(true);
      return;
    default:
      break;
  }
  switch (state) {
    case State::kProtocol:
      if (m.number != kMsgProtocol) {
        Err(Fmt("message %d in answer to the protocol offer", m.number));
        return;
      }
      OnProtocolReply(m);
      return;
    case State::kOpen:
      if (m.number != kMsgOpen) {
        Err(Fmt("message %d before MSG_OPEN", m.number));
        return;
      }
      OnServeOpen(m);
      return;
    case State::kData:
      if (m.number == kMsgData) {
        OnAck(m);
      } else if (m.number == kMsgClose) {
        OnClose();
      } else if (m.number == kMsgOpen) {
        Err("MSG_OPEN while the stream is open");
      } else {
        Err(Fmt("unexpected message %d", m.number));
      }
      return;
    case State::kClosed:
      if (m.number == kMsgData) {
        OnAck(m);  // an acknowledgement still on its way
      } else if (m.number == kMsgOpen && opt.mode == Mode::kDirect) {
        OnReopenRequest(m);
      } else {
        Err(Fmt("message %d after MSG_CLOSE", m.number));
      }
      return;
    case State::kReconnect:
    case State::kRaw:
      Err(Fmt("message %d in a state the serving side does not use", m.number));
      return;
  }
}

void Peer::Impl::OnServeOpen(const Message& m) {
  int64_t id = 0;
  // A serving MSG_OPEN carries only the DA id. An unreadable one is recorded as -1 and the session
  // still opens.
  if (m.fields.size() != 1 || !ParseInt(m.fields[0], &id)) {
    std::string all;
    for (const std::string& f : m.fields) all += " [" + Printable(f) + "]";
    Err("MSG_OPEN is not \"%d\" (DA id):" + all);
    id = -1;
  }
  if (res.openSeen && id != res.daId)
    Err(Fmt("MSG_OPEN of the reopen names DA id %lld, the first named %d",
            static_cast<long long>(id), res.daId));
  // Only the first open runs AfterBlocks(0); a reopen starts the plan again without those
  // triggers.
  const bool first = !res.openSeen;
  res.openSeen = true;
  res.daId = int32_t(id);
  res.openFields = m.fields;
  state = State::kData;
  if (first) AfterBlocks(0);
  Pump();
}

// Fills free buffers with the next blocks of the plan and announces them, in ring order,
// while the hold and the ring allow.
void Peer::Impl::Pump() {
  // Each pass announces the next plan block in the oldest free buffer. It stops while the hold
  // applies, when no buffer is free, or at the plan's end. Acknowledgements and Release call it
  // again.
  const bool remote = opt.mode == Mode::kNetRemote;
  while (connFd >= 0 && !ended && state == State::kData && !freeIds.empty() && next < plan.size()) {
    if (opt.holdAfterBlocks >= 0 && !released && res.announced >= uint64_t(opt.holdAfterBlocks))
      return;
    const int32_t id = freeIds.front();
    const size_t position = next;
    const Planned& p = plan[position];
    const std::string idText = std::to_string(id);
    if (remote) {
      // The remote image is bufSize bytes: kFill up to the block start, then the block. With
      // bufSize 4096 and a start of 8, that is 8 fill bytes and 4088 block bytes, sent as a packet
      // after the announcement.
      std::string image(size_t(opt.bufSize), char(kFill));
      image.replace(blockOffset, blkSize, p.bytes);
      std::string packet(4, '\0');
      PutBe32(packet, 0, uint32_t(image.size()));
      packet += image;
      if (!Send(kMsgData, {idText}) || !SendBytes(packet, Fmt("the bytes of buffer %d", id)))
        return;
    } else {
      // The serving segment has no sections: buffer id sits at id × bufSize.
      uint8_t* const buffer = shm + uint64_t(id) * uint64_t(opt.bufSize);
      memset(buffer, kFill, blockOffset);
      memcpy(buffer + blockOffset, p.bytes.data(), blkSize);
      if (!Send(kMsgData, {idText})) return;
    }
    // The buffer and plan position are taken only after the sends succeed, so a failed send leaves
    // the ring and the plan as they were.
    freeIds.pop_front();
    ++next;
    BlockInfo bi;
    bi.bufId = id;
    bi.seqNo = Be32At(p.bytes, 24);
    bi.used = Be32At(p.bytes, 32);
    bi.connection = connIndex;
    bi.source = p.source;
    bi.atMs = NowMs();
    inFlight.push_back({id, position, res.blockInfo.size()});
    res.blockInfo.push_back(bi);
    ++res.announced;
    // Counted by announcements, so closeAfterBlocks and resetAfterBlocks act after that many
    // blocks went out.
    AfterBlocks(res.announced);
  }
}

void Peer::Impl::OnAck(const Message& m) {
  int64_t da = 0, id = 0;
  // Fields are the DA id and the buffer id. An acknowledgement out of announcement order is still
  // taken, after an error.
  if (m.fields.size() != 2 || !ParseInt(m.fields[0], &da) || !ParseInt(m.fields[1], &id)) {
    Err("acknowledgement is not \"%d%d\" (DA id, buffer id)");
    return;
  }
  if (da != res.daId)
    Err(Fmt("acknowledgement names DA id %lld, the open named %d", static_cast<long long>(da),
            res.daId));
  const auto it =
      std::find_if(inFlight.begin(), inFlight.end(), [id](const Out& o) { return o.id == id; });
  if (it == inFlight.end()) {
    Err(Fmt("acknowledgement of buffer %lld, which is not out", static_cast<long long>(id)));
    return;
  }
  if (it != inFlight.begin())
    Err(Fmt("acknowledgement of buffer %lld before buffer %d, announced earlier",
            static_cast<long long>(id), inFlight.front().id));
  // The block's record and its plan position are marked, so a reopen can resume from the first
  // block not acknowledged.
  res.blockInfo[it->info].acknowledged = true;
  acked[it->position] = true;
  ++res.acksReceived;
  const int32_t freed = it->id;
  inFlight.erase(it);
  if (opt.onAck) opt.onAck(res.acksReceived);
  // The agent attaches before its first acknowledgement: the segment can go.
  RemoveSegment(false);
  // In kClosed the freed buffer is not returned; the reopen refills freeIds itself.
  if (state != State::kData) return;  // a reopen resets the buffers
  freeIds.push_back(freed);
  Pump();
}

void Peer::Impl::OnClose() {
  res.closeSeen = true;
  state = State::kClosed;
  // In the network modes with closeOnClose, this side closes at once and the next connection is
  // treated as the reopen.
  if (opt.closeOnClose && opt.mode != Mode::kDirect) {
    CloseConn(false);
    pendingReopen = true;
  }
}

// The block reader's reopen on the same connection: MSG_OPEN without fields, answered with
// the geometry of a fresh segment in the order of the network child's MSG_LISTEN.
void Peer::Impl::OnReopenRequest(const Message& m) {
  // The reply lists the fresh segment's key first, then shmSize, section, bufNum, bufSize and
  // bufOffset.
  if (!m.fields.empty()) {
    Err("MSG_OPEN after MSG_CLOSE carries fields; the reopen asks without");
    return;
  }
  if (!Reopen()) return;
  state = State::kOpen;
  Send(kMsgListen,
       {std::to_string(res.shmKey), std::to_string(shmSize), std::to_string(opt.section),
        std::to_string(opt.bufNum), std::to_string(opt.bufSize), std::to_string(opt.bufOffset)});
}

// Resets the ring for a reopen: every buffer free, the stream from the first block not
// acknowledged (or from the start), a fresh segment in the shared-memory modes.
bool Peer::Impl::Reopen() {
  // Without reopenFromStart, the stream resumes at the first unacknowledged position before
  // `next`. With 10 blocks, next 6 and 0..3 acknowledged, it resumes at 4; with all acknowledged,
  // `next` stays.
  ++res.reopens;
  if (opt.reopenFromStart) {
    next = 0;
    acked.assign(plan.size(), false);
  } else {
    for (size_t p = 0; p < next; ++p) {
      if (!acked[p]) {
        next = p;
        break;
      }
    }
  }
  inFlight.clear();
  freeIds.clear();
  for (int32_t id = 0; id < opt.bufNum; ++id) freeIds.push_back(id);
  // The old segment is removed and detached and a new one is made under a new key, so the reopened
  // agent attaches afresh.
  if (opt.mode != Mode::kNetRemote) {
    RemoveSegment(true);
    std::string why;
    if (!CreateSegment(&why)) {
      Err("reopen: " + why);
      CloseConn(false);
      End("no segment for the reopen");
      return false;
    }
  }
  return true;
}

void Peer::Impl::CloseConn(bool reset) {
  if (connFd < 0) return;
  // SO_LINGER with a zero time makes close send an RST, so the agent sees a reset rather than an
  // orderly end.
  if (reset) {
    const struct linger l = {1, 0};
    setsockopt(connFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(connFd);
  connFd = -1;
  // Buffered input and the send-broken state belong to the closed connection and are cleared with
  // it.
  rx.clear();
  rxPos = 0;
  sendBroken = false;
  sendFailure.clear();
}

void Peer::Impl::PeerClosed(const char* how) {
  // After MSG_CLOSE in the network modes, the child's close is expected and its reopen arrives as
  // a new connection.
  if (opt.serve && state == State::kClosed && opt.mode != Mode::kDirect) {
    // The network child closes the connection after MSG_CLOSE; its reopen is a new one.
    CloseConn(false);
    pendingReopen = true;
    return;
  }
  // The reason names the kind of end, where it fell and what came before, for example "connection
  // closed without MSG_STOP", plus the first send failure if one happened.
  std::string reason = std::string("connection ") + how;
  if (state == State::kRaw) reason += " between a buffer's announcement and its bytes";
  reason += res.stopSeen    ? " after MSG_STOP"
            : res.abortSeen ? " after MSG_ABORT"
                            : " without MSG_STOP";
  if (sendBroken) reason += " (" + sendFailure + ")";
  CloseConn(false);
  End(reason);
}

// ---------------------------------------------------------------------------------------

Peer::Peer(const Options& options) : impl_(std::make_unique<Impl>(options)) {}

Peer::~Peer() {
  // Stop wakes the loop, the join waits for Finish, and Cleanup then closes the wake pipe and
  // anything a failed Start left.
  Stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->Cleanup();
}

bool Peer::Start(std::string* why) { return impl_->Start(why); }
// Written before the thread starts, so it is settled once Start has returned.
int Peer::port() const { return impl_->res.port; }
int Peer::shmKey() const { return impl_->res.shmKey; }
// Reads the atomic copy rather than `res`, which belongs to the session thread.
int Peer::connections() const { return impl_->accepted.load(); }
bool Peer::stopOrAbortSeen() const { return impl_->ended_.load(); }
int Peer::probes() const { return impl_->probesSeen.load(); }
uint32_t Peer::shmSize() const { return impl_->shmSize; }

void Peer::Stop() {
  // A single 'x' asks the loop to end; once the pipe is closed or was never made, the call does
  // nothing.
  if (impl_->wake[1] >= 0) {
    const char c = 'x';
    (void)!write(impl_->wake[1], &c, 1);
  }
}

void Peer::Release() {
  if (impl_->wake[1] >= 0) {
    // A single 'r' lifts holdAfterBlocks, and a sender waiting for room keeps waiting instead of
    // ending.
    const char c = 'r';
    (void)!write(impl_->wake[1], &c, 1);
  }
}

Result Peer::Wait() {
  // After the join, Finish has filled `res` and nothing writes to it, so the copy returned is
  // complete; without a started thread, it is the result as Start left it.
  if (impl_->thread.joinable()) impl_->thread.join();
  return impl_->res;
}

}  // namespace fakema
