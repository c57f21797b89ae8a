// Stream decoder (see streamdec.h): frames a stored stream into blocks, has the test media
// agent's StreamChecker check every block and record header, and reads the record bodies
// that the checker hands on into objects, start and end records and totals.
// Main records: Decoder::Impl (framing state, the checker, the object being read), Object.
// Callers: the stream lister (streamls) and end-to-end tests. Rule: every field read from
// the stream is bounded by the record's recSize before use, whatever the checker said of
// the record; a fault is an entry of Listing::errors, never an assertion.
#include "streamdec.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace streamdec {
namespace {

// Bound of a block's size: larger values are taken for garbage, not for a geometry.
constexpr uint32_t kMaxBlockSize = 256u * 1024u * 1024u;
// Smallest attribute record whose fixed fields OnAttr reads; a name offset below it is not
// accepted.
constexpr uint32_t kAttrFixed = 148;
// Smallest data record OnData reads; shorter ones are only counted as other records of the open
// object.
constexpr uint32_t kDataFixed = 88;
// Smallest error record from which OnErr takes the object id, status and path.
constexpr uint32_t kErrFixed = 64;
// Smallest object end record from which OnObjEnd takes the object id and status.
constexpr uint32_t kObjEndSize = 64;
// Size of the outer header that wraps an extended-attribute record inside a system record; the
// inner record's header follows it.
constexpr uint32_t kXattrOuter = 64;

// Block and record header words are read big-endian; Le32 serves the extended-attribute containers
// written in the other byte order.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint32_t Le32(const uint8_t* p) {
  return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[0]);
}
uint32_t Be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | uint32_t(p[1]); }

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* format, ...) {
  char buf[256];
  va_list args;
  va_start(args, format);
  // A second list is kept because the first vsnprintf consumes `args`; the copy serves the retry
  // into a larger buffer.
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  std::string out;
  // Example: a 300-character text gives n = 300, which does not fit 256 bytes. The string is sized
  // 301 for the NUL, formatted again and trimmed to 300. A negative n leaves the result empty.
  if (n >= 0 && size_t(n) < sizeof buf) {
    out.assign(buf, size_t(n));
  } else if (n > 0) {  // a long name in the text: format again into the right size
    out.resize(size_t(n) + 1);
    vsnprintf(out.data(), out.size(), format, again);
    out.resize(size_t(n));
  }
  va_end(again);
  return out;
}

using ull = unsigned long long;

// A name for a listing line: control characters, DEL and the backslash as \xNN escapes,
// everything else (UTF-8 included) as it is.
std::string Shown(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // The backslash is escaped as well, so every backslash in a listing starts an escape. Example:
    // "a\tb" is shown as a\x09b.
    if (c < 0x20 || c == 0x7F || c == '\\') {
      out += Fmt("\\x%02x", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// A NUL-ended text of `size` bytes (its NUL included) at `offset` of a record of `n`
// bytes, taken up to its first NUL; false when it does not lie within the record.
bool TextIn(const uint8_t* rec, uint32_t n, uint32_t offset, uint32_t size, std::string* out) {
  // The sum is taken in 64 bits so a large offset cannot wrap past the check, and the field's last
  // byte must be its NUL. Example: offset 148 and size 10 in a 158-byte record pass only if byte
  // 157 is 0.
  if (size == 0 || uint64_t(offset) + size > n || rec[offset + size - 1] != 0) return false;
  const char* const text = reinterpret_cast<const char*>(rec + offset);
  out->assign(text, strnlen(text, size));
  return true;
}

const char* RecordName(uint32_t type) {
  static const char* const kNames[fakema::kRecTypeCount] = {
      "start", "attr",   "sys",     "data",   "error", "objend", "end",
      "null",  "ntattr", "dirdata", "type10", "crypt", "type12"};
  // The record type indexes the table directly; a type at or past kRecTypeCount is named
  // "unknown".
  return type < fakema::kRecTypeCount ? kNames[type] : "unknown";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Decoding.

struct Decoder::Impl {
  // The checker calls OnRecord through this observer for each record while CheckBlock runs, so
  // records are decoded from inside Block. The lambda holds `this`, which stays fixed because
  // Decoder keeps Impl behind a unique_ptr.
  explicit Impl(const Options& options) : opt(options), checker(options.checkFrame) {
    checker.SetRecordObserver([this](const uint8_t* r, uint32_t off, uint32_t n, bool clean) {
      OnRecord(r, off, n, clean);
    });
  }

  void Feed(const uint8_t* data, size_t size);
  void Block(const uint8_t* block);
  void OnRecord(const uint8_t* r, uint32_t offset, uint32_t n, bool clean);
  void OnAttr(const uint8_t* r, uint32_t n, Record& rec);
  void OnData(const uint8_t* r, uint32_t n, Record& rec, const std::string& at);
  void OnSys(const uint8_t* r, uint32_t n, Record& rec, const std::string& at);
  void OnErr(const uint8_t* r, uint32_t n, Record& rec, const std::string& at);
  void OnObjEnd(const uint8_t* r, uint32_t n, Record& rec, const std::string& at);
  // Ends the open object; `before` names what follows it, for the text of a missing end.
  void Close(const char* before);
  void Keep(const Record& rec) {
    if (opt.keepRecords) cur.records.push_back(rec);
  }
  void TakeCheckerErrors();
  void Error(std::string text) { lst.errors.push_back(std::move(text)); }
  Listing Finish();

  Options opt;
  fakema::StreamChecker checker;
  Listing lst;
  // How many of the checker's errors are already copied into lst.errors. TakeCheckerErrors copies
  // only those after it, so each text appears once and in the checker's order.
  size_t checkerErrorsTaken = 0;

  std::string pending;  // bytes of the block being gathered
  uint64_t offset = 0;  // stream offset of `pending`'s first byte
  bool haveGeometry = false;
  bool broken = false;  // the rest of the stream cannot be framed
  uint64_t unread = 0;  // bytes not read after the stream broke

  bool open = false;  // `cur` is an object still taking records
  Object cur;
  uint64_t plainBytes = 0;  // data of `cur` in plain records: the next position due
  uint64_t blockIndex = 0;  // block whose records are being read
};

void Decoder::Impl::TakeCheckerErrors() {
  const std::vector<std::string>& e = checker.report().errors;
  for (; checkerErrorsTaken < e.size(); ++checkerErrorsTaken) Error(e[checkerErrorsTaken]);
}

void Decoder::Impl::Feed(const uint8_t* data, size_t size) {
  while (size > 0) {
    if (broken) {
      unread += size;
      return;
    }
    // Before the geometry is known, only a block header is gathered; after it, a whole block of
    // lst.blockSize bytes.
    const size_t want = haveGeometry ? lst.blockSize : fakema::kBlockHeaderSize;
    const size_t take = std::min(size, want - pending.size());
    pending.append(reinterpret_cast<const char*>(data), take);
    data += take;
    size -= take;
    // A partial block waits in `pending` for the next Feed. `take` never passes `want`, so bytes
    // beyond the current block stay in `data` for the next turn of the loop.
    if (pending.size() < want) return;

    const uint8_t* const b = reinterpret_cast<const uint8_t*>(pending.data());
    if (!haveGeometry) {
      // The first block's header gives the framing of the whole stream: its blkSize.
      const uint32_t magic = Be32(b), blkSize = Be32(b + 28);
      if (magic != fakema::kBlockMagic) {
        Error(
            Fmt("stream offset 0: no block header (magic 0x%08X, expected 0x%08X); the "
                "stream cannot be read",
                magic, fakema::kBlockMagic));
        // Without a valid first header no later block can be found, so every byte from here on is
        // only counted in `unread`.
        broken = true;
        unread = pending.size();
        pending.clear();
        continue;
      }
      // A block must hold at least its header and one record header; the upper bound keeps a
      // garbage size from making `pending` reserve a huge buffer.
      if (blkSize < fakema::kBlockHeaderSize + fakema::kRecordHeaderSize ||
          blkSize > kMaxBlockSize) {
        Error(Fmt("block 0: blkSize %u outside %u..%u; the stream cannot be read", blkSize,
                  fakema::kBlockHeaderSize + fakema::kRecordHeaderSize, kMaxBlockSize));
        broken = true;
        unread = pending.size();
        pending.clear();
        continue;
      }
      haveGeometry = true;
      lst.blockSize = blkSize;
      // A non-negative opt.daId takes precedence over the id in the header's bytes 8 to 11, and
      // the checker then holds every block to that id.
      lst.daId = opt.daId >= 0 ? uint32_t(opt.daId) : Be32(b + 8);
      checker.ExpectDaId(lst.daId);
      pending.reserve(blkSize);
      // `pending` keeps the header bytes, which are the start of the first block, and the loop now
      // gathers up to blkSize.
      continue;  // gather the rest of the first block
    }
    Block(b);
    // `offset` advances only by whole blocks, so at Finish it is where any leftover bytes begin.
    offset += pending.size();
    pending.clear();
  }
}

void Decoder::Impl::Block(const uint8_t* block) {
  // Taken from the checker's block count before CheckBlock, so every record it reports during the
  // call carries this block's number.
  blockIndex = checker.report().blocks;
  checker.CheckBlock(block, lst.blockSize);
  // Errors the checker raised since the last OnRecord call are copied here, keeping lst.errors in
  // stream order.
  TakeCheckerErrors();
}

void Decoder::Impl::OnRecord(const uint8_t* r, uint32_t offset, uint32_t n, bool clean) {
  TakeCheckerErrors();  // the checker's texts of this record come first
  Record rec;
  // Header words: type at byte 4, sub type at byte 8 and sequence number at byte 16.
  rec.type = Be32(r + 4);
  rec.subType = Be32(r + 8);
  rec.seqNo = Be32(r + 16);
  rec.size = n;
  rec.block = blockIndex;
  rec.offset = offset;
  rec.clean = clean;
  // Prefix of every error text about this record, built once so that each handler names the same
  // location.
  const std::string at =
      Fmt("block %llu: record at offset %u (type %u, recSeqNo %u): ", ull(blockIndex), offset,
          rec.type, rec.seqNo);
  switch (rec.type) {
    case fakema::kRecStart:
      // A start record inside the stream ends the open object, which is normally reported as
      // missing its end.
      if (open) Close("a start record");
      return;
    case fakema::kRecObjAttr:
    case fakema::kRecType12:
      // An attribute record always begins a new object. Close does nothing if no object is open;
      // otherwise it reports the open one as unended unless it is a further hard link.
      Close("the next object");
      OnAttr(r, n, rec);
      return;
    case fakema::kRecObjData:
    case fakema::kRecObjDirData:
      OnData(r, n, rec, at);
      return;
    case fakema::kRecObjSys:
      OnSys(r, n, rec, at);
      return;
    case fakema::kRecObjErr:
      OnErr(r, n, rec, at);
      return;
    case fakema::kRecObjEnd:
      OnObjEnd(r, n, rec, at);
      return;
    case fakema::kRecEnd:
      Close("the end record");
      return;
    case fakema::kRecNull:
      // Null records belong to no object and are only totalled.
      ++lst.totals.nullRecords;
      return;
    default:
      // Types the backup does not write (the checker has said so): kept with the object.
      if (open) {
        ++cur.otherRecords;
        Keep(rec);
      }
      return;
  }
}

void Decoder::Impl::OnAttr(const uint8_t* r, uint32_t n, Record& rec) {
  // A fresh Object per attribute record; plainBytes restarts at 0 because each object's plain data
  // is checked from position 0.
  cur = Object();
  open = true;
  plainBytes = 0;
  cur.attrType = rec.type;
  cur.attrSize = n;
  cur.firstSeqNo = rec.seqNo;
  cur.name = "?";
  if (n >= kAttrFixed) {  // a shorter one has been reported by the checker
    cur.objId = Be32(r + 32);
    cur.type = Be32(r + 36);
    cur.flags = Be32(r + 40);
    // 32-bit ids are split in two: the high half at byte 84 (uid) or 86 (gid), the low half at 44
    // or 46. Example: 0x0001 at 84 and 0x0002 at 44 give uid 65538.
    cur.uid = (Be16(r + 84) << 16) | Be16(r + 44);
    cur.gid = (Be16(r + 86) << 16) | Be16(r + 46);
    cur.mode = Be16(r + 48);
    cur.ctime = Be32(r + 56);
    cur.mtime = Be32(r + 60);
    cur.atime = Be32(r + 64);
    // The 64-bit size and allocation size are split the same way: high word at 88 or 92, low word
    // at 68 or 72.
    cur.size = (uint64_t(Be32(r + 88)) << 32) | Be32(r + 68);
    cur.allocSize = (uint64_t(Be32(r + 92)) << 32) | Be32(r + 72);
    cur.rdev = Be32(r + 80);
    std::string name;
    const uint32_t noff = Be16(r + 78);
    // Name length is at byte 76 and offset at byte 78. The offset must lie past the fixed fields,
    // and the text with its NUL within the record; otherwise the name stays "?".
    if (noff >= kAttrFixed && TextIn(r, n, noff, Be16(r + 76), &name)) cur.name = name;
  }
  Keep(rec);
}

void Decoder::Impl::OnData(const uint8_t* r, uint32_t n, Record& rec, const std::string& at) {
  if (n < kDataFixed) {  // reported by the checker; nothing of it can be read
    if (open) {
      ++cur.otherRecords;
      Keep(rec);
    }
    return;
  }
  const uint32_t objId = Be32(r + 32);
  // Position has its low word at 36 and high word at 40; the 32-bit length has its low half at 44
  // and its high half at 56.
  rec.position = (uint64_t(Be32(r + 40)) << 32) | Be32(r + 36);
  rec.dataLen = Be16(r + 44) | (Be16(r + 56) << 16);
  rec.compression = Be32(r + 48);
  rec.coding = Be32(r + 52);
  rec.bitmapBits = Be16(r + 58);
  if (!open) {
    Error(at + Fmt("data record for object id %u outside an object", objId));
    return;
  }
  const std::string of = Fmt("object \"%s\" (id %u): ", Shown(cur.name).c_str(), cur.objId);
  if (objId != cur.objId) Error(at + of + Fmt("data record for object id %u", objId));
  if (cur.IsFurtherLink()) Error(at + of + "a further hard-link name carries data");
  // The data lies within the record: the checker reported it otherwise, and then only the
  // bytes that are there are read.
  const uint32_t doff = Be16(r + 46);
  // Example: n = 200, doff = 88 and dataLen = 500 give avail 112 and len 112. Only the bytes
  // present are read, while dataBytes still adds the stated 500.
  const uint32_t avail = doff <= n ? n - doff : 0;
  const uint32_t len = std::min(rec.dataLen, avail);
  // The min with n keeps the pointer inside the record when doff points past it; len is then 0.
  const uint8_t* const data = r + std::min(doff, n);

  ++cur.dataRecords;
  cur.dataBytes += rec.dataLen;
  if (rec.compression != 0) {
    ++cur.compressedRecords;
    cur.compression = rec.compression;
  }
  if (rec.coding != 0) {
    ++cur.encodedRecords;
    cur.coding = rec.coding;
  }

  if (rec.type == fakema::kRecObjData && rec.subType == kSubDirList) {
    // A directory's entry names, each with its NUL, then the bitmap of rec.bitmapBits bits.
    ++cur.dirListRecords;
    if (!cur.IsDirectory()) Error(at + of + "directory list of an object that is no directory");
    if (rec.compression != 0 || rec.coding != 0)
      Error(at + of + "directory list marked compressed or encoded");
    if (rec.position != 0)
      Error(at + of + Fmt("directory list at position %llu", ull(rec.position)));
    // Each NUL ends one name. Example: "a\0bc\0" gives len 5 and 2 names, so the bitmap must have
    // 2 bits.
    const uint64_t names = uint64_t(std::count(data, data + len, uint8_t(0)));
    cur.dirEntries += names;
    if (len > 0 && data[len - 1] != 0) Error(at + of + "directory list not ended by a NUL");
    if (rec.bitmapBits != 0) {
      // The bitmap follows the stated data, rounded up to whole bytes. Example: doff 88, dataLen 5
      // and 2 bits need 88 + 5 + 1 = 94 bytes of record.
      const uint64_t need = uint64_t(doff) + rec.dataLen + (rec.bitmapBits + 7) / 8;
      if (need > n) {
        Error(at + of + Fmt("bitmap of %u bits runs past recSize %u", rec.bitmapBits, n));
      }
      if (rec.bitmapBits != names)
        Error(at + of + Fmt("bitmap of %u bits for %llu names", rec.bitmapBits, ull(names)));
    }
  } else if (cur.type == kObjSymlink) {
    // The target with its NUL, in one record, never compressed or encoded.
    if (cur.dataRecords > 1) Error(at + of + "a symbolic link with more than one data record");
    if (rec.compression != 0 || rec.coding != 0)
      Error(at + of + "a symbolic link's target marked compressed or encoded");
    // dataRecords was already raised for this record, so the check above catches a second one.
    // Without a closing NUL, all len bytes are kept as the target; with it, the target ends at its
    // first NUL.
    if (len == 0 || data[len - 1] != 0) {
      Error(at + of + "link target not ended by a NUL");
      cur.linkTarget.assign(reinterpret_cast<const char*>(data), len);
    } else {
      const char* const text = reinterpret_cast<const char*>(data);
      cur.linkTarget.assign(text, strnlen(text, len));
    }
  }
  // Compressed records and directory lists are left out of the position chain.
  if (rec.compression == 0 && !(rec.type == fakema::kRecObjData && rec.subType == kSubDirList)) {
    // Plain data: each record continues where the one before ended.
    if (rec.position != plainBytes) {
      Error(at + of +
            Fmt("data at position %llu, expected %llu", ull(rec.position), ull(plainBytes)));
    }
    // Set from this record even after a mismatch, so one gap is reported once and the next record
    // is checked against this one's end. Example: pos 0 with len 4096 means the next record must
    // start at 4096.
    plainBytes = rec.position + rec.dataLen;
  }
  Keep(rec);
}

void Decoder::Impl::OnSys(const uint8_t* r, uint32_t n, Record& rec, const std::string& at) {
  if (!open) {
    Error(at + Fmt("system record of sub type %u outside an object", rec.subType));
    return;
  }
  ++cur.sysRecords;
  if (rec.subType == kSysAcl) ++cur.aclRecords;
  if (rec.subType == kSysXattr) {
    // An extended attribute's record wrapped in a 64-byte outer header whose body words
    // keep the writer's byte order; word 11 is the kind, 1 to 5, of the record inside.
    ++cur.xattrRecords;
    if (n < kXattrOuter + fakema::kRecordHeaderSize) {
      Error(at + Fmt("extended-attribute container of %u bytes, below %u", n,
                     kXattrOuter + fakema::kRecordHeaderSize));
    } else {
      // Word 11 of the outer header is byte 44. The little-endian reading is tried first, and the
      // inner record's sub type at its byte 8 is read in whichever order matched.
      const uint32_t le = Le32(r + 44), be = Be32(r + 44);
      if (le >= 1 && le <= 5) {
        rec.xattrKind = le;
        rec.xattrSubType = Le32(r + kXattrOuter + 8);
      } else if (be >= 1 && be <= 5) {
        rec.xattrKind = be;
        rec.xattrSubType = Be32(r + kXattrOuter + 8);
      } else {
        Error(at + Fmt("extended-attribute container of unknown kind 0x%08X", be));
      }
      // Only kind 1 counts as one extended attribute; other kinds are counted in xattrRecords
      // alone.
      if (rec.xattrKind == 1) ++cur.xattrs;
    }
  }
  Keep(rec);
}

void Decoder::Impl::OnErr(const uint8_t* r, uint32_t n, Record& rec, const std::string& at) {
  uint32_t objId = 0;
  std::string path = "?";
  // Object id is at byte 32, status at 36, path length at 40 and path offset at 42; a short record
  // keeps id 0 and path "?".
  if (n >= kErrFixed) {
    objId = Be32(r + 32);
    rec.status = Be32(r + 36);
    std::string text;
    const uint32_t noff = Be16(r + 42);
    if (noff >= kErrFixed && TextIn(r, n, noff, Be16(r + 40), &text)) path = text;
  }
  if (!open) {
    // Listed as an object of its own, so that the failure shows.
    Error(at +
          Fmt("error record for \"%s\" (id %u) outside an object", Shown(path).c_str(), objId));
    // The stray record opens an object with no attribute record, which the Close below ends at
    // once.
    cur = Object();
    open = true;
    cur.hasAttr = false;
    cur.objId = objId;
    cur.name = path;
    cur.firstSeqNo = rec.seqNo;
  } else if (objId != cur.objId) {
    Error(at + Fmt("error record for object id %u in object \"%s\" (id %u)", objId,
                   Shown(cur.name).c_str(), cur.objId));
  }
  cur.end = ObjectEnd::kError;
  cur.errorCode = rec.status;
  cur.errorPath = path;
  Keep(rec);
  // Closed with no `before`, since the error record itself ends the object, so no missing-end
  // error is raised.
  Close(nullptr);
}

void Decoder::Impl::OnObjEnd(const uint8_t* r, uint32_t n, Record& rec, const std::string& at) {
  uint32_t objId = 0;
  // A short end record leaves objId 0, which is then compared with the open object's id like any
  // other value.
  if (n >= kObjEndSize) {
    objId = Be32(r + 32);
    rec.status = Be32(r + 36);
  }
  if (!open) {
    Error(at + Fmt("object end record for object id %u outside an object", objId));
    return;
  }
  if (objId != cur.objId) {
    Error(at + Fmt("object end record for object id %u in object \"%s\" (id %u)", objId,
                   Shown(cur.name).c_str(), cur.objId));
  }
  cur.end = ObjectEnd::kEnd;
  cur.endStatus = rec.status;
  Keep(rec);
  Close(nullptr);
}

void Decoder::Impl::Close(const char* before) {
  if (!open) return;
  open = false;
  // Further hard-link names, and objects ended by their own record (before is null), raise no
  // missing-end error.
  if (cur.end == ObjectEnd::kNone && !cur.IsFurtherLink() && before != nullptr) {
    Error(Fmt("object \"%s\" (id %u, from recSeqNo %u) has no end or error record before %s",
              Shown(cur.name).c_str(), cur.objId, cur.firstSeqNo, before));
  }
  Totals& t = lst.totals;
  ++t.objects;
  // Each closed object counts once in objects and in exactly one of files, directories, links or
  // other.
  if (cur.type == kObjFile) {
    ++t.files;
  } else if (cur.IsDirectory()) {
    ++t.directories;
  } else if (cur.type == kObjSymlink) {
    ++t.links;
  } else {
    ++t.otherObjects;
  }
  if (cur.IsFurtherLink()) ++t.furtherLinks;
  if (cur.end == ObjectEnd::kError) ++t.errors;
  t.dataRecords += cur.dataRecords;
  t.dataBytes += cur.dataBytes;
  t.compressedRecords += cur.compressedRecords;
  t.encodedRecords += cur.encodedRecords;
  t.sysRecords += cur.sysRecords;
  if (opt.onObject) {
    // The start record is copied in before the callback, so a caller that lists objects as they
    // come can already print the head.
    lst.start = checker.report().start;
    opt.onObject(cur, lst);
  }
  // Kept only when asked, by moving; `cur` is then reset so the next handler finds an empty
  // object.
  if (opt.keepObjects) lst.objects.push_back(std::move(cur));
  cur = Object();
}

Listing Decoder::Impl::Finish() {
  // Leftover bytes are reported only while the stream was still framed; a broken stream reports
  // its unread count instead.
  if (!broken && !pending.empty()) {
    if (!haveGeometry) {
      Error(Fmt("the stream ends inside the first block header (%zu bytes)", pending.size()));
    } else {
      Error(
          Fmt("%zu bytes after the last whole block at stream offset %llu (a block is %u "
              "bytes)",
              pending.size(), ull(offset), lst.blockSize));
    }
  }
  if (broken && unread > 0) Error(Fmt("%llu bytes of the stream not read", ull(unread)));
  const fakema::StreamReport& rep = checker.report();
  // Only an empty stream reaches this error: any input bytes leave a block, a broken stream or
  // something in `pending`.
  if (rep.blocks == 0 && !broken && pending.empty()) Error("the stream holds no block");
  // Checked only with frame checking on and at least one block seen.
  if (opt.checkFrame && rep.blocks > 0 && !rep.end.seen) {
    Error("the stream ends without an end record");
  }
  // Closed after the frame errors so that a still-open object is reported as ending at the end of
  // the stream; the checker's remaining texts follow.
  Close("the end of the stream");
  TakeCheckerErrors();
  lst.start = rep.start;
  lst.end = rep.end;
  lst.totals.blocks = rep.blocks;
  lst.totals.usedBytes = rep.usedBytes;
  lst.totals.records = rep.records;
  std::copy(std::begin(rep.recordsByType), std::end(rep.recordsByType), lst.recordsByType);
  // Finish ends the decoder's use: the listing is moved out of it.
  return std::move(lst);
}

Decoder::Decoder(const Options& options) : impl_(std::make_unique<Impl>(options)) {}
Decoder::~Decoder() = default;

void Decoder::Feed(const uint8_t* data, size_t size) { impl_->Feed(data, size); }
Listing Decoder::Finish() { return impl_->Finish(); }

Listing DecodeBytes(std::string_view bytes, const Options& options) {
  Decoder d(options);
  d.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return d.Finish();
}

Listing DecodeFd(int fd, const Options& options) {
  Decoder d(options);
  // Read in 1 MiB chunks. Feed keeps any partial block between calls, so chunk edges need not
  // match block edges.
  std::vector<uint8_t> buf(1 << 20);
  uint64_t total = 0;
  std::string failure;
  for (;;) {
    const ssize_t got = read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried. Any other failure ends the stream there, and its
    // text is added after Finish's own errors.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = Fmt("read failed after %llu bytes: %s", ull(total), strerror(errno));
      break;
    }
    if (got == 0) break;
    d.Feed(buf.data(), size_t(got));
    total += uint64_t(got);
  }
  Listing l = d.Finish();
  if (!failure.empty()) l.errors.push_back(failure);
  return l;
}

Listing DecodeFile(const std::string& path, const Options& options) {
  // "-" reads standard input, which is left open; an opened file is closed after decoding.
  if (path == "-") return DecodeFd(0, options);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened gives a listing holding only that error, without the checks of
  // Finish.
  if (fd < 0) {
    Listing l;
    l.errors.push_back("cannot open " + path + ": " + strerror(errno));
    return l;
  }
  Listing l = DecodeFd(fd, options);
  close(fd);
  return l;
}

// ---------------------------------------------------------------------------------------
// Listing texts.

char TypeLetter(uint32_t type) {
  switch (type) {
    case kObjDirectory:
    case kObjDirectory11:
      return 'd';
    case kObjFile:
      return 'f';
    case kObjPipe:
      return 'p';
    case kObjBlockDevice:
      return 'b';
    case kObjCharDevice:
      return 'c';
    case kObjSymlink:
      return 'l';
    case kObjSocket:
      return 's';
    case kObjDirectory9:
      return 'H';
    case kObjNamedFile:
      return 'n';
    case kObjDoor:
      return 'D';
    default:
      return '?';
  }
}

std::string FormatObject(const Object& o) {
  std::string state;
  switch (o.end) {
    case ObjectEnd::kEnd:
      // State column: "ok" for an end status of 0, otherwise the status or error number. An object
      // with neither record shows "link" if it is a further hard link, else "open".
      state = o.endStatus == 0 ? "ok" : Fmt("end %u", o.endStatus);
      break;
    case ObjectEnd::kError:
      state = Fmt("err %u", o.errorCode);
      break;
    case ObjectEnd::kNone:
      state = o.IsFurtherLink() ? "link" : "open";
      break;
  }
  std::string flags;
  if (o.compressedRecords) flags += 'z';
  if (o.encodedRecords) flags += 'e';
  if (o.aclRecords) flags += 'a';
  if (o.xattrRecords) flags += 'x';
  if (o.flags & kFlagMountPoint) flags += 'm';
  if (o.flags & kFlagSparse) flags += 's';
  if (flags.empty()) flags = "-";
  // Mode is cut to its permission, setuid, setgid and sticky bits; the widths match the header row
  // of FormatHead.
  std::string line =
      Fmt("%c %04o %12llu %12llu %5llu %-7s %-5s ", TypeLetter(o.type), o.mode & 07777u,
          ull(o.size), ull(o.dataBytes), ull(o.dataRecords), state.c_str(), flags.c_str());
  line += Shown(o.name);
  // The link target is shown only when a data record set it, and the error path only when it
  // differs from the object's name.
  if (o.type == kObjSymlink && o.dataRecords > 0) line += " -> " + Shown(o.linkTarget);
  if (o.end == ObjectEnd::kError && o.errorPath != o.name)
    line += " (error on " + Shown(o.errorPath) + ")";
  return line + "\n";
}

std::string FormatRecord(const Record& r) {
  std::string line = Fmt("    #%u %s sub %u size %u at block %llu offset %u", r.seqNo,
                         RecordName(r.type), r.subType, r.size, ull(r.block), r.offset);
  switch (r.type) {
    case fakema::kRecObjData:
    case fakema::kRecObjDirData:
      line += Fmt(" len %u pos %llu", r.dataLen, ull(r.position));
      if (r.compression) line += Fmt(" compression 0x%X", r.compression);
      if (r.coding) line += Fmt(" coding 0x%X", r.coding);
      if (r.bitmapBits) line += Fmt(" bitmap %u", r.bitmapBits);
      break;
    case fakema::kRecObjEnd:
      line += Fmt(" status %u", r.status);
      break;
    case fakema::kRecObjErr:
      line += Fmt(" errno %u", r.status);
      break;
    case fakema::kRecObjSys:
      if (r.xattrKind) line += Fmt(" kind %u sub %u", r.xattrKind, r.xattrSubType);
      break;
    default:
      break;
  }
  // Records the checker found faulty are marked at the end of their line.
  if (!r.clean) line += " (faulty)";
  return line + "\n";
}

std::string FormatStart(const Listing& l) {
  const fakema::StartRecord& s = l.start;
  if (!s.seen) return "start: none\n";
  // words[] in the writer's argument order: id, start time, since, type, level, access,
  // access second, protection, protection second.
  return Fmt("start: id %u type %u level %u time %u since %u access %u/%u protection %u/%u ",
             s.words[0], s.words[3], s.words[4], s.words[1], s.words[2], s.words[5], s.words[6],
             s.words[7], s.words[8]) +
         "name \"" + Shown(s.boName) + "\" desc \"" + Shown(s.boDesc) + "\" app \"" +
         Shown(s.appName) + "\" appdesc \"" + Shown(s.appDesc) + "\"\n";
}

std::string FormatEnd(const Listing& l) {
  const fakema::EndRecord& e = l.end;
  if (!e.seen) return "end: none\n";
  return Fmt("end: id %u start %u end %u word4 %u status %u\n", e.words[0], e.words[1], e.words[2],
             e.words[3], e.words[4]);
}

std::string FormatTotals(const Totals& t) {
  return Fmt("totals: objects %llu files %llu directories %llu links %llu other %llu "
             "hardlinks %llu errors %llu data %llu\n",
             ull(t.objects), ull(t.files), ull(t.directories), ull(t.links), ull(t.otherObjects),
             ull(t.furtherLinks), ull(t.errors), ull(t.dataBytes)) +
         Fmt("records: blocks %llu records %llu data %llu compressed %llu encoded %llu "
             "system %llu null %llu\n",
             ull(t.blocks), ull(t.records), ull(t.dataRecords), ull(t.compressedRecords),
             ull(t.encodedRecords), ull(t.sysRecords), ull(t.nullRecords));
}

std::string FormatHead(const Listing& l) {
  // The header row uses the column widths of FormatObject, so names line up under NAME.
  return Fmt("stream: DA id %u, block size %u\n", l.daId, l.blockSize) + FormatStart(l) +
         Fmt("%c %4s %12s %12s %5s %-7s %-5s %s\n", 'T', "PERM", "SIZE", "DATA", "RECS", "STATE",
             "FLAGS", "NAME");
}

std::string FormatTail(const Listing& l) { return FormatEnd(l) + FormatTotals(l.totals); }

std::string FormatListing(const Listing& l, bool records) {
  std::string out = FormatHead(l);
  // Objects appear only if the decode kept them (keepObjects), and their records only with
  // keepRecords.
  for (const Object& o : l.objects) {
    out += FormatObject(o);
    if (records)
      for (const Record& r : o.records) out += FormatRecord(r);
  }
  return out + FormatTail(l);
}

}  // namespace streamdec
