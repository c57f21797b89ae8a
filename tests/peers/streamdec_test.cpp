// Tests of the stream decoder and the stream lister: streams built here byte by byte from
// the block and record layouts (big-endian words, records at 8-byte boundaries, blocks of
// one size back to back), read through the API in one piece, in single bytes and from a
// file, and through the streamls tool; malformed streams must be refused with a text that
// names the fault.
#include "streamdec.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testutil.h"

// Declared for posix_spawn in RunTool, which hands the test's own environment to the tool.
extern char** environ;

namespace {

using streamdec::Listing;
using streamdec::Object;
using streamdec::ObjectEnd;

// Writes v big-endian into four bytes that already exist in s from index `at`. The string is never
// grown, so the caller must have sized it first, as Rec does with its zeroed fixed part.
void Put32(std::string& s, size_t at, uint32_t v) {
  s[at] = char(v >> 24);
  s[at + 1] = char(v >> 16);
  s[at + 2] = char(v >> 8);
  s[at + 3] = char(v);
}
// Two-byte big-endian form of Put32. Only the low 16 bits of v are kept, so callers split wider
// values themselves, as Attr does with the owner ids.
void Put16(std::string& s, size_t at, uint32_t v) {
  s[at] = char(v >> 8);
  s[at + 1] = char(v);
}
// Little-endian counterpart, used for the bodies of ACL and extended-attribute records, which keep
// the writer's byte order.
void PutLe32(std::string& s, size_t at, uint32_t v) {
  s[at] = char(v);
  s[at + 1] = char(v >> 8);
  s[at + 2] = char(v >> 16);
  s[at + 3] = char(v >> 24);
}

// Fields of one attribute record for StreamBuilder::Attr. The defaults make a regular file (type
// 2, mode 0100644) written as record type 1; recType 12 selects the other attribute record type
// the decoder accepts.
struct AttrSpec {
  uint32_t objId = 0;
  uint32_t type = 2;
  uint32_t flags = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0100644;
  uint64_t size = 0;
  std::string name;
  uint32_t recType = 1;
};

// A stream as a backup agent writes it: records numbered from the start record, packed
// into blocks of `blockSize` bytes; the bytes after blkUsed and the gaps between records
// hold junk, which a reader must not look at.
class StreamBuilder {
 public:
  // Records and blocks both number from 0; the DA id goes into every block header that Seal
  // writes.
  explicit StreamBuilder(uint32_t blockSize = 1024, uint32_t daId = 77)
      : blockSize_(blockSize), daId_(daId) {}

  // A record of `fixed` bytes (header included) and `tail`, header filled.
  std::string Rec(uint32_t type, uint32_t sub, size_t fixed, const std::string& tail = "") {
    // The fixed part is zeroed first, so body fields the caller leaves unset read as 0. The tail
    // (names, data) follows it, so recSize at byte 20 covers both. Each call consumes a record
    // number even if the record is never added.
    std::string r(fixed, '\0');
    r += tail;
    Put32(r, 0, 0xAAAAAAAAu);
    Put32(r, 4, type);
    Put32(r, 8, sub);
    Put32(r, 12, 1002);
    Put32(r, 16, seq_++);
    Put32(r, 20, uint32_t(r.size()));
    return r;
  }

  // Resets numbering so the start record is record 0. It reads texts[0] to texts[3], so fewer than
  // four texts index past the vector. Each text is written with its NUL, and its size and offset
  // go as 16-bit pairs from byte 68, with offsets running on from 116. The default texts make 116
  // + 22 = 138 bytes, which take 144 in the block.
  StreamBuilder& Start(const std::vector<std::string>& texts = {"host:/", "desc", "VBDA", "A.01"}) {
    seq_ = 0;
    std::string tail;
    for (const std::string& t : texts) tail += t + '\0';
    std::string r = Rec(0, 7, 116, tail);
    Put32(r, 32, 4711);                                       // id
    for (int i = 0; i < 6; ++i) Put32(r, 36 + 4 * i, 2 + i);  // type, level, access...
    Put32(r, 60, 1700000000);                                 // start time
    Put32(r, 64, 1690000000);                                 // since
    uint32_t off = 116;
    for (int i = 0; i < 4; ++i) {
      const uint32_t size = uint32_t(texts[i].size() + 1);
      Put16(r, 68 + 4 * i, size);
      Put16(r, 70 + 4 * i, off);
      off += size;
    }
    return Add(r);
  }

  // The name and its NUL follow the fixed 148 bytes. Wide values are split: uid and gid have their
  // low 16 bits at 44/46 and high bits at 84/86, so 0x12345 becomes 0x2345 and 1. The size has its
  // low 32 bits at 68 and 72 (size and allocation size) and its high bits at 88 and 92.
  StreamBuilder& Attr(const AttrSpec& a) {
    std::string r = Rec(a.recType, 10, 148, a.name + '\0');
    Put32(r, 32, a.objId);
    Put32(r, 36, a.type);
    Put32(r, 40, a.flags);
    Put16(r, 44, a.uid & 0xFFFF);
    Put16(r, 46, a.gid & 0xFFFF);
    Put16(r, 48, a.mode);
    Put32(r, 56, 1600000001);  // ctime
    Put32(r, 60, 1600000002);  // mtime
    Put32(r, 64, 1600000003);  // atime
    Put32(r, 68, uint32_t(a.size));
    Put32(r, 72, uint32_t(a.size));
    Put16(r, 76, uint32_t(a.name.size() + 1));
    Put16(r, 78, 148);
    Put16(r, 84, a.uid >> 16);
    Put16(r, 86, a.gid >> 16);
    Put32(r, 88, uint32_t(a.size >> 32));
    Put32(r, 92, uint32_t(a.size >> 32));
    return Add(r);
  }

  // The data and then the bitmap follow the 88 fixed bytes. The position is split into two 32-bit
  // words, and the length into a low half at 44 and a high half at 56, so 70000 becomes 4464 and
  // 1. Sub type 10 with bitmapBits makes a directory list with its selection bitmap.
  StreamBuilder& Data(uint32_t objId, uint64_t pos, const std::string& data,
                      uint32_t compression = 0, uint32_t coding = 0, uint32_t sub = 7,
                      uint32_t bitmapBits = 0, const std::string& bitmap = "") {
    std::string r = Rec(3, sub, 88, data + bitmap);
    Put32(r, 32, objId);
    Put32(r, 36, uint32_t(pos));
    Put32(r, 40, uint32_t(pos >> 32));
    Put16(r, 44, uint32_t(data.size()) & 0xFFFF);
    Put16(r, 46, 88);
    Put32(r, 48, compression);
    Put32(r, 52, coding);
    Put16(r, 56, uint32_t(data.size()) >> 16);
    Put16(r, 58, bitmapBits);
    return Add(r);
  }

  // The path and its NUL follow 64 fixed bytes; its length and offset sit at 40 and 42.
  StreamBuilder& Err(uint32_t objId, uint32_t code, const std::string& path) {
    std::string r = Rec(4, 7, 64, path + '\0');
    Put32(r, 32, objId);
    Put32(r, 36, code);
    Put16(r, 40, uint32_t(path.size() + 1));
    Put16(r, 42, 64);
    return Add(r);
  }

  // A bare 64-byte record holding only the object id and its status.
  StreamBuilder& ObjEnd(uint32_t objId, uint32_t status = 0) {
    std::string r = Rec(5, 7, 64);
    Put32(r, 32, objId);
    Put32(r, 36, status);
    return Add(r);
  }

  // These five body words are what FormatEnd prints: id, start time, end time, the fourth word and
  // status 3.
  StreamBuilder& End() {
    std::string r = Rec(6, 10, 80);
    const uint32_t words[5] = {4711, 1700000000, 1700000100, 0, 3};
    for (int i = 0; i < 5; ++i) Put32(r, 32 + 4 * i, words[i]);
    return Add(r);
  }

  // A 32-byte header followed by filler; the filler belongs to no object.
  StreamBuilder& Null(size_t filler) { return Add(Rec(7, 7, 32, std::string(filler, 'x'))); }

  // An ACL record: body in the writer's (little-endian) byte order.
  StreamBuilder& Acl(uint32_t objId, uint32_t entries) {
    // Leaves room for `entries` entries of 12 bytes after 56 fixed bytes. Only the object id, the
    // entry count and the entry offset are filled in, little-endian; the entries stay zero.
    std::string r = Rec(2, 43, 56 + 12 * entries);
    PutLe32(r, 32, objId);
    PutLe32(r, 36, entries);
    PutLe32(r, 40, 56);
    return Add(r);
  }

  // An extended attribute's record in its container: outer header of 64 bytes, body words
  // little-endian, the inner record from byte 64 with its own (little-endian) header.
  StreamBuilder& Xattr(uint32_t kind, const std::string& name = "user.x") {
    // A kind-1 inner record carries the attribute name after 148 bytes, like an attribute record;
    // other kinds are 64 bytes of header and zeros. Inner sub type 24 for kind 1 and 7 otherwise
    // are the values the tests read back as xattrSubType.
    std::string inner(kind == 1 ? 148 + name.size() + 1 : 64, '\0');
    PutLe32(inner, 0, 0xAAAAAAAAu);
    PutLe32(inner, 4, kind);
    PutLe32(inner, 8, kind == 1 ? 24 : 7);
    PutLe32(inner, 12, 1002);
    PutLe32(inner, 20, uint32_t(inner.size()));
    if (kind == 1) inner.replace(148, name.size(), name);
    std::string r(64, '\0');
    r += inner;
    Put32(r, 0, 0xAAAAAAAAu);
    Put32(r, 4, 2);
    Put32(r, 8, 39);
    Put32(r, 12, 1002);
    // The outer and inner headers carry the same record number, and seq_ advances once, so the
    // container counts as a single record of the stream.
    Put32(r, 16, seq_);
    PutLe32(r, 64 + 16, seq_++);
    Put32(r, 20, uint32_t(r.size()));
    // The outer body, little-endian: the inner record's size, its offset 64 and the kind.
    PutLe32(r, 36, uint32_t(inner.size()));
    PutLe32(r, 40, 64);
    PutLe32(r, 44, kind);
    return Add(r);
  }

  // A record as given (its header as the caller made it).
  StreamBuilder& Raw(const std::string& r) { return Add(r); }
  // Sends the current block now, as a flush does.
  StreamBuilder& Flush() {
    // Seals only a non-empty block, so a second Flush, or Bytes after Flush, adds no empty block.
    if (!recs_.empty()) Seal();
    return *this;
  }
  // NextSeq and SetSeq let a malformed case skip or restart record numbers.
  uint32_t NextSeq() const { return seq_; }
  void SetSeq(uint32_t s) { seq_ = s; }

  // Sealing the open block makes the result end on a whole block. Sealed blocks stay in out_, so a
  // later call returns the same bytes plus any blocks added since.
  std::string Bytes() {
    Flush();
    return out_;
  }

 private:
  StreamBuilder& Add(const std::string& r) {
    // Each record takes its size rounded up to 8, so 138 bytes take 144. A record that could not
    // fit even an empty block (64 header bytes plus its room) fails the test. One that does not
    // fit the rest of the open block seals that block first.
    const size_t room = (r.size() + 7) & ~size_t(7);
    if (64 + room > blockSize_) ADD_FAILURE() << "a record of " << r.size() << " bytes";
    if (used_ + room > blockSize_) Seal();
    recs_ += r;
    // Gaps are filled with non-zero junk, so a decoder that stepped into them would meet neither
    // zeros nor a record magic.
    recs_.resize(recs_.size() + (room - r.size()), '\x5A');  // gap bytes, never written
    used_ += room;
    return *this;
  }

  // Header words: block magic, a fixed word, DA id, two fixed words (the one at 20 is the
  // blkVersion the checker compares with 1001), the block number, blkSize, and blkUsed, which
  // counts the 64 header bytes plus every record's room.
  void Seal() {
    std::string b(64, '\0');
    Put32(b, 0, 0xBBBBBBBBu);
    Put32(b, 4, 0x41424344u);
    Put32(b, 8, daId_);
    Put32(b, 16, 1);
    Put32(b, 20, 1001);
    Put32(b, 24, blkSeq_++);
    Put32(b, 28, blockSize_);
    Put32(b, 32, uint32_t(used_));
    b += recs_;
    // Padding past blkUsed with different junk makes every block exactly blockSize bytes, which
    // the block count in the first test relies on.
    b.resize(blockSize_, '\xA5');  // what the buffer held before
    out_ += b;
    recs_.clear();
    // The next block holds only its header so far.
    used_ = 64;
  }

  // seq_ is the next record number and blkSeq_ the next block number. recs_ and used_ describe the
  // open block, with used_ including its header. out_ holds the sealed blocks.
  uint32_t blockSize_;
  uint32_t daId_;
  uint32_t seq_ = 0;
  uint32_t blkSeq_ = 0;
  std::string recs_;
  size_t used_ = 64;
  std::string out_;
};

// Ids of the objects of the sample backup.
enum : uint32_t {
  // Object ids of the sample backup; each id is used by one object, except kHl1, which both names
  // of the hard-link group carry.
  kDir = 100,
  kFile = 101,
  kLink = 102,
  kHl1 = 103,
  kErr = 104,
  kZ = 105,
  kE = 106
};

// A backup of a small tree with every kind of object the walk writes, over several blocks.
std::string SampleStream(uint32_t blockSize = 1024) {
  // Eight objects in all, since each name of the hard-link group counts as one. With 1024-byte
  // blocks the records need more than three blocks, so objects cross block boundaries.
  StreamBuilder s(blockSize);
  s.Start();
  s.Attr({.objId = kDir, .type = 1, .mode = 040755, .size = 4096, .name = "/data"});
  s.Acl(kDir, 3);
  // Three NUL-ended names in 9 bytes as sub type 10, so the directory gets dirEntries 3 and
  // dataBytes 9.
  s.Data(kDir, 0, std::string("a\0b\0link\0", 9), 0, 0, 10);
  s.ObjEnd(kDir);
  // A file of 1500 bytes in two records, owner ids above 16 bits.
  s.Attr({.objId = kFile, .uid = 0x12345, .gid = 0x10002, .size = 1500, .name = "/data/a"});
  s.Data(kFile, 0, std::string(700, 'a'));
  s.Data(kFile, 700, std::string(800, 'b'));
  // Containers of kinds 1, 3 and 5. Only kind 1 opens an attribute, giving xattrRecords 3 and
  // xattrs 1.
  s.Xattr(1);
  s.Xattr(3);
  s.Xattr(5);
  s.ObjEnd(kFile);
  s.Attr({.objId = kLink, .type = 6, .mode = 0120777, .size = 6, .name = "/data/link"});
  // The target is sent with its NUL: 7 data bytes, from which linkTarget "a/../b" is read.
  s.Data(kLink, 0, std::string("a/../b\0", 7));
  s.ObjEnd(kLink);
  // Two names of one file: the first with attributes only, the last with the data.
  s.Attr({.objId = kHl1, .flags = 2, .size = 3, .name = "/data/b"});
  s.Attr({.objId = kHl1, .flags = 1, .size = 3, .name = "/data/c"});
  s.Data(kHl1, 0, "xyz");
  s.ObjEnd(kHl1);
  // A null record between objects: it counts in nullRecords and belongs to no object.
  s.Null(20);
  // A file that could not be read: attributes, then its error record.
  s.Attr({.objId = kErr, .mode = 0100600, .size = 10, .name = "/data/secret"});
  s.Err(kErr, 13, "/data/secret");
  // Compressed: every record at position 0; encoded: plain positions.
  s.Attr({.objId = kZ, .size = 5000, .name = "/data/z"});
  // A non-zero compression word makes the record count as compressed; both records sit at position
  // 0.
  s.Data(kZ, 0, std::string(300, 'z'), 0x0B0B0B0B, 0);
  s.Data(kZ, 0, std::string(100, 'z'), 0x0B0B0B0B, 0);
  s.ObjEnd(kZ);
  s.Attr({.objId = kE, .size = 40, .name = "/data/e"});
  s.Data(kE, 0, std::string(40, 'e'), 0, 7);
  s.ObjEnd(kE);
  s.End();
  return s.Bytes();
}

// Puts every error on its own line, both for failure messages and for substring searches.
std::string Joined(const std::vector<std::string>& errors) {
  std::string all;
  for (const std::string& e : errors) all += e + "\n";
  return all;
}

// Returns the first object with that name, or null; it only finds anything when the listing kept
// its objects.
const Object* Find(const Listing& l, const std::string& name) {
  for (const Object& o : l.objects)
    if (o.name == name) return &o;
  return nullptr;
}

TEST(StreamDecoder, ReadsEveryKindOfObjectOfABackup) {
  const std::string bytes = SampleStream();
  // More than three 1024-byte blocks, so the decoder must join records across block boundaries.
  ASSERT_GT(bytes.size(), 3 * 1024u);  // the records span several blocks
  const Listing l = streamdec::DecodeBytes(bytes);
  ASSERT_TRUE(l.Clean()) << Joined(l.errors);
  EXPECT_EQ(l.daId, 77u);
  EXPECT_EQ(l.blockSize, 1024u);
  // Eight objects, the two hard-link names among them.
  ASSERT_EQ(l.objects.size(), 8u);

  const Object* d = Find(l, "/data");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, 1u);
  EXPECT_EQ(d->mode, 040755u);
  EXPECT_EQ(d->dirListRecords, 1u);
  EXPECT_EQ(d->dirEntries, 3u);
  EXPECT_EQ(d->aclRecords, 1u);
  EXPECT_EQ(d->end, ObjectEnd::kEnd);

  const Object* f = Find(l, "/data/a");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->objId, kFile);
  EXPECT_EQ(f->uid, 0x12345u);
  EXPECT_EQ(f->gid, 0x10002u);
  EXPECT_EQ(f->mtime, 1600000002u);
  EXPECT_EQ(f->size, 1500u);
  EXPECT_EQ(f->dataRecords, 2u);
  EXPECT_EQ(f->dataBytes, 1500u);
  EXPECT_EQ(f->xattrRecords, 3u);
  EXPECT_EQ(f->xattrs, 1u);
  EXPECT_EQ(f->end, ObjectEnd::kEnd);
  // Records are indexed in stream order: 0 attribute, 1 and 2 data, 3 to 5 containers of kinds 1,
  // 3 and 5, 6 end.
  ASSERT_EQ(f->records.size(), 7u);  // attribute, 2 data, 3 containers, end
  EXPECT_EQ(f->records[2].position, 700u);
  EXPECT_EQ(f->records[3].xattrKind, 1u);
  EXPECT_EQ(f->records[3].xattrSubType, 24u);
  EXPECT_EQ(f->records[5].xattrKind, 5u);
  EXPECT_EQ(f->records[5].xattrSubType, 7u);

  const Object* link = Find(l, "/data/link");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->linkTarget, "a/../b");

  const Object* b = Find(l, "/data/b");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->IsFurtherLink());
  EXPECT_EQ(b->end, ObjectEnd::kNone);
  EXPECT_EQ(b->dataRecords, 0u);
  EXPECT_EQ(b->records.size(), 1u);
  const Object* c = Find(l, "/data/c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dataBytes, 3u);

  const Object* e = Find(l, "/data/secret");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->end, ObjectEnd::kError);
  EXPECT_EQ(e->errorCode, 13u);

  const Object* z = Find(l, "/data/z");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->compressedRecords, 2u);
  EXPECT_EQ(z->compression, 0x0B0B0B0Bu);
  EXPECT_EQ(z->encodedRecords, 0u);
  const Object* en = Find(l, "/data/e");
  ASSERT_NE(en, nullptr);
  EXPECT_EQ(en->encodedRecords, 1u);
  EXPECT_EQ(en->coding, 7u);

  EXPECT_TRUE(l.start.seen);
  EXPECT_EQ(l.start.words[0], 4711u);
  EXPECT_EQ(l.start.boName, "host:/");
  EXPECT_EQ(l.start.appDesc, "A.01");
  EXPECT_TRUE(l.end.seen);
  EXPECT_EQ(l.end.words[4], 3u);

  const streamdec::Totals& t = l.totals;
  EXPECT_EQ(t.objects, 8u);
  // Files are a, b, c, secret, z and e. Data records are 1 + 2 + 1 + 1 + 2 + 1 = 8. System records
  // are the ACL plus three containers.
  EXPECT_EQ(t.files, 6u);
  EXPECT_EQ(t.directories, 1u);
  EXPECT_EQ(t.links, 1u);
  EXPECT_EQ(t.furtherLinks, 1u);
  EXPECT_EQ(t.errors, 1u);
  EXPECT_EQ(t.dataRecords, 8u);
  EXPECT_EQ(t.dataBytes, 9u + 1500 + 7 + 3 + 400 + 40);
  EXPECT_EQ(t.compressedRecords, 2u);
  EXPECT_EQ(t.encodedRecords, 1u);
  EXPECT_EQ(t.sysRecords, 4u);
  EXPECT_EQ(t.nullRecords, 1u);
  // Every block is padded to exactly 1024 bytes, so the size divides evenly.
  EXPECT_EQ(t.blocks, bytes.size() / 1024);
  // Eight attribute records, because each of the two hard-link names has its own.
  EXPECT_EQ(l.recordsByType[fakema::kRecObjAttr], 8u);
}

TEST(StreamDecoder, ListsOneLinePerObjectAndTheTotals) {
  const Listing l = streamdec::DecodeBytes(SampleStream());
  ASSERT_TRUE(l.Clean()) << Joined(l.errors);
  const std::string text = streamdec::FormatListing(l);
  const char* const lines[] = {
      "stream: DA id 77, block size 1024\n",
      "start: id 4711 type 2 level 3 time 1700000000 since 1690000000 access 4/5 protection 6/7 "
      "name \"host:/\" desc \"desc\" app \"VBDA\" appdesc \"A.01\"\n",
      "d 0755         4096            9     1 ok      a     /data\n",
      "f 0644         1500         1500     2 ok      x     /data/a\n",
      "l 0777            6            7     1 ok      -     /data/link -> a/../b\n",
      "f 0644            3            0     0 link    -     /data/b\n",
      "f 0600           10            0     0 err 13  -     /data/secret\n",
      "f 0644         5000          400     2 ok      z     /data/z\n",
      "f 0644           40           40     1 ok      e     /data/e\n",
      "end: id 4711 start 1700000000 end 1700000100 word4 0 status 3\n",
      "totals: objects 8 files 6 directories 1 links 1 other 0 hardlinks 1 errors 1 data 1959\n",
  };
  // Each expected line must appear somewhere in the text. Columns are T PERM SIZE DATA RECS STATE
  // FLAGS NAME; for example /data/z shows size 5000 against 300 + 100 = 400 data bytes.
  for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // Names are shown with their control characters escaped, and whole however long.
  Object o;
  o.name = "a\nb\\c";
  // The newline shows as \x0a and the backslash as \x5c, so an escape cannot be confused with a
  // literal backslash.
  EXPECT_NE(streamdec::FormatObject(o).find(" a\\x0ab\\x5cc\n"), std::string::npos);
  StreamBuilder s(4096);
  // A 1001-byte name makes an attribute record of 148 + 1002 = 1150 bytes, which needs the
  // 4096-byte blocks.
  const std::string longName = "/" + std::string(1000, 'n');
  // Data at position 3 for an object with no data before it, so the one error must quote the whole
  // name and expect position 0.
  s.Start().Attr({.objId = 1, .name = longName}).Data(1, 3, "x").ObjEnd(1).End();
  const Listing bad = streamdec::DecodeBytes(s.Bytes());
  ASSERT_EQ(bad.errors.size(), 1u);
  EXPECT_NE(bad.errors[0].find(longName + "\" (id 1): data at position 3, expected 0"),
            std::string::npos)
      << bad.errors[0];
}

TEST(StreamDecoder, ReadsTheSameStreamFedByteByByteAsInOnePiece) {
  const std::string bytes = SampleStream();
  const Listing whole = streamdec::DecodeBytes(bytes);
  ASSERT_TRUE(whole.Clean()) << Joined(whole.errors);
  streamdec::Decoder d;
  // Single-byte feeds split every header and record, so the decoder must hold partial blocks
  // across Feed calls; the verbose listings must match exactly.
  for (const char c : bytes) d.Feed(reinterpret_cast<const uint8_t*>(&c), 1);
  const Listing pieces = d.Finish();
  EXPECT_TRUE(pieces.Clean()) << Joined(pieces.errors);
  EXPECT_EQ(streamdec::FormatListing(pieces, true), streamdec::FormatListing(whole, true));
}

TEST(StreamDecoder, HandsOverObjectsAsTheyCompleteWithoutKeepingThem) {
  streamdec::Options opt;
  // Objects are only handed to onObject; the totals are still counted.
  opt.keepObjects = false;
  std::vector<std::string> seen;
  opt.onObject = [&](const Object& o, const Listing& sofar) {
    EXPECT_TRUE(sofar.start.seen);
    EXPECT_EQ(sofar.blockSize, 1024u);
    seen.push_back(o.name);
  };
  const Listing l = streamdec::DecodeBytes(SampleStream(), opt);
  EXPECT_TRUE(l.Clean()) << Joined(l.errors);
  EXPECT_TRUE(l.objects.empty());
  EXPECT_EQ(l.totals.objects, 8u);
  const std::vector<std::string> want = {"/data",   "/data/a",      "/data/link", "/data/b",
                                         "/data/c", "/data/secret", "/data/z",    "/data/e"};
  EXPECT_EQ(seen, want);
}

TEST(StreamDecoder, ReadsDataLengthsAndSizesAboveSixteenAndThirtyTwoBits) {
  // 96 KiB blocks, because the 88 + 70000 byte data record must fit one block. The size 2 * 2^32 +
  // 70000 needs the high size words, and the length needs the high half at 56.
  StreamBuilder s(96 * 1024);
  s.Start();
  s.Attr({.objId = 9, .size = (uint64_t(2) << 32) + 70000, .name = "/big", .recType = 12});
  s.Data(9, 0, std::string(70000, 'q'));
  s.ObjEnd(9);
  s.End();
  const Listing l = streamdec::DecodeBytes(s.Bytes());
  ASSERT_TRUE(l.Clean()) << Joined(l.errors);
  ASSERT_EQ(l.objects.size(), 1u);
  EXPECT_EQ(l.objects[0].attrType, 12u);
  EXPECT_EQ(l.objects[0].size, (uint64_t(2) << 32) + 70000);
  EXPECT_EQ(l.objects[0].dataBytes, 70000u);
  // records[0] is the attribute record, so records[1] is the single data record.
  EXPECT_EQ(l.objects[0].records[1].dataLen, 70000u);
}

TEST(StreamDecoder, ReadsADirectoryListWithItsSelectionBitmap) {
  StreamBuilder s;
  s.Start();
  s.Attr({.objId = 5, .type = 1, .mode = 040700, .name = "/d"});
  // Three names (x.o, y, z) in 8 bytes, followed by one bitmap byte for 3 bits.
  s.Data(5, 0, std::string("x.o\0y\0z\0", 8), 0, 0, 10, 3, std::string(1, '\x01'));
  s.ObjEnd(5);
  s.End();
  const Listing l = streamdec::DecodeBytes(s.Bytes());
  ASSERT_TRUE(l.Clean()) << Joined(l.errors);
  EXPECT_EQ(l.objects[0].dirEntries, 3u);
  EXPECT_EQ(l.objects[0].dataBytes, 8u);  // the bitmap is not data
  EXPECT_EQ(l.objects[0].records[1].bitmapBits, 3u);
}

// ---------------------------------------------------------------------------------------
// Malformed streams.

struct BadCase {
  // `what` names the case in the trace; build returns the bytes to decode.
  const char* what;
  std::function<std::string()> build;
  const char* expected;  // part of one error text
};

// Both helpers take the stream by value and return a changed copy.
std::string WithByte(std::string s, size_t at, char c) {
  s[at] = c;
  return s;
}
std::string With32(std::string s, size_t at, uint32_t v) {
  Put32(s, at, v);
  return s;
}

// Offsets used below: 28 is blkSize of block 0, 1024 + 28 and 1024 + 8 are blkSize and DA id of
// block 1, 2048 is the first magic byte of block 2, and 64 + 20 is the start record's recSize.
const BadCase kBadCases[] = {
    {"empty", [] { return std::string(); }, "the stream holds no block"},
    {"short first header", [] { return SampleStream().substr(0, 40); },
     "ends inside the first block header"},
    {"no block magic", [] { return WithByte(SampleStream(), 0, 'Z'); }, "no block header"},
    {"block size out of range", [] { return With32(SampleStream(), 28, 64); },
     "blkSize 64 outside"},
    {"partial last block", [] { return SampleStream() + "abc"; },
     "3 bytes after the last whole block"},
    {"later block of another size", [] { return With32(SampleStream(), 1024 + 28, 2048); },
     "block 1: blkSize 2048, expected 1024"},
    {"later block without magic", [] { return WithByte(SampleStream(), 2048, 0); },
     "block 2: block magic"},
    {"record past blkUsed",
     [] { return With32(SampleStream(), 64 + 20, 1000); },  // the start record's recSize
     "runs past"},
    {"other DA id in a block", [] { return With32(SampleStream(), 1024 + 8, 78); },
     "block 1: DA id 78, expected 77"},
    {"no end record",
     [] {
       StreamBuilder s;
       s.Start().Attr({.objId = 1, .name = "/f"}).ObjEnd(1);
       return s.Bytes();
     },
     "the stream ends without an end record"},
    {"no start record",
     [] {
       StreamBuilder s;
       // Numbering still starts at 0, as it would under a start record, so the attribute record is
       // the first record of the stream.
       s.SetSeq(0);
       s.Attr({.objId = 1, .name = "/f"}).ObjEnd(1).End();
       return s.Bytes();
     },
     "does not begin with a start record"},
    {"object without end",
     [] {
       StreamBuilder s;
       // /f is followed directly by /g's attribute record; /f began at record 1.
       s.Start().Attr({.objId = 1, .name = "/f"}).Attr({.objId = 2, .name = "/g"}).ObjEnd(2).End();
       return s.Bytes();
     },
     "object \"/f\" (id 1, from recSeqNo 1) has no end or error record before the next object"},
    {"object open at the end record",
     [] {
       StreamBuilder s;
       // The object is still open when the end record arrives.
       s.Start().Attr({.objId = 1, .name = "/f"}).Data(1, 0, "ab").End();
       return s.Bytes();
     },
     "has no end or error record before the end record"},
    {"data outside an object",
     [] {
       StreamBuilder s;
       // The data follows the end record of its object.
       s.Start().Attr({.objId = 1, .name = "/f"}).ObjEnd(1).Data(1, 0, "ab").End();
       return s.Bytes();
     },
     "data record for object id 1 outside an object"},
    {"data of another object",
     [] {
       StreamBuilder s;
       // The data names id 2 inside object 1.
       s.Start().Attr({.objId = 1, .name = "/f"}).Data(2, 0, "ab").ObjEnd(1).End();
       return s.Bytes();
     },
     "object \"/f\" (id 1): data record for object id 2"},
    {"gap in the data",
     [] {
       StreamBuilder s;
       // "ab" leaves the next expected position at 2, so position 5 is a gap.
       s.Start().Attr({.objId = 1, .name = "/f"}).Data(1, 0, "ab").Data(1, 5, "c").ObjEnd(1).End();
       return s.Bytes();
     },
     "data at position 5, expected 2"},
    {"further hard-link name with data",
     [] {
       StreamBuilder s;
       // A further hard-link name (flags 2) must carry attributes only.
       s.Start().Attr({.objId = 1, .flags = 2, .name = "/f"}).Data(1, 0, "ab").ObjEnd(1).End();
       return s.Bytes();
     },
     "a further hard-link name carries data"},
    {"link target without NUL",
     [] {
       StreamBuilder s;
       // The target lacks its NUL.
       s.Start().Attr({.objId = 1, .type = 6, .name = "/l"}).Data(1, 0, "tgt").ObjEnd(1).End();
       return s.Bytes();
     },
     "link target not ended by a NUL"},
    {"encoded link target",
     [] {
       StreamBuilder s;
       s.Start().Attr({.objId = 1, .type = 6, .name = "/l"});
       // Coding word 7 on a link target.
       s.Data(1, 0, std::string("t\0", 2), 0, 7).ObjEnd(1).End();
       return s.Bytes();
     },
     "target marked compressed or encoded"},
    {"bitmap not matching the names",
     [] {
       StreamBuilder s;
       s.Start().Attr({.objId = 1, .type = 1, .name = "/d"});
       // Two names against a bitmap of 3 bits.
       s.Data(1, 0, std::string("a\0b\0", 4), 0, 0, 10, 3, std::string(1, '\x04'));
       return s.ObjEnd(1).End().Bytes();
     },
     "bitmap of 3 bits for 2 names"},
    {"bitmap past the record",
     [] {
       StreamBuilder s;
       s.Start().Attr({.objId = 1, .type = 1, .name = "/d"});
       // Claims 2 bitmap bits but adds no bitmap byte, so the record ends at recSize 88 + 4 = 92.
       s.Data(1, 0, std::string("a\0b\0", 4), 0, 0, 10, 2);
       return s.ObjEnd(1).End().Bytes();
     },
     "bitmap of 2 bits runs past recSize 92"},
    {"directory list of a file",
     [] {
       StreamBuilder s;
       // Sub type 10 (a directory list) on a regular file.
       s.Start().Attr({.objId = 1, .name = "/f"}).Data(1, 0, std::string("a\0", 2), 0, 0, 10);
       return s.ObjEnd(1).End().Bytes();
     },
     "directory list of an object that is no directory"},
    {"error record outside an object",
     [] {
       StreamBuilder s;
       // An error record with no attribute record before it.
       s.Start().Err(3, 2, "/gone").End();
       return s.Bytes();
     },
     "error record for \"/gone\" (id 3) outside an object"},
    {"end record of another object",
     [] {
       StreamBuilder s;
       // The object end record names id 4 inside object 1.
       s.Start().Attr({.objId = 1, .name = "/f"}).ObjEnd(4).End();
       return s.Bytes();
     },
     "object end record for object id 4 in object \"/f\" (id 1)"},
    {"extended-attribute container of no known kind",
     [] {
       StreamBuilder s;
       // Kind 9 is outside the known kinds 1 to 5.
       s.Start().Attr({.objId = 1, .name = "/f"}).Xattr(9).ObjEnd(1).End();
       return s.Bytes();
     },
     "extended-attribute container of unknown kind"},
    {"record numbers with a gap",
     [] {
       StreamBuilder s;
       s.Start().Attr({.objId = 1, .name = "/f"});
       // Skips number 2, so the object end record gets 3 where 2 is expected.
       s.SetSeq(s.NextSeq() + 1);
       return s.ObjEnd(1).End().Bytes();
     },
     "recSeqNo 3, expected 2"},
    {"attribute name at a wrong offset",
     [] {
       StreamBuilder s;
       // Byte 76 of the attribute record holds the 16-bit name length and byte 78 its offset, so
       // this word keeps length 3 ("/f" and its NUL) and moves the offset to 150.
       s.Start().Attr({.objId = 1, .name = "/f"}).ObjEnd(1).End();
       // The attribute record starts at block offset 64 + 144 (start record 116 + 22).
       return With32(s.Bytes(), 64 + 144 + 76, (3u << 16) | 150u);
     },
     "name offset 150, expected 148"},
};

// Each case must give at least one error that contains its expected text.
TEST(StreamDecoder, RefusesMalformedStreamsNamingTheFault) {
  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.what);
    const Listing l = streamdec::DecodeBytes(c.build());
    EXPECT_FALSE(l.Clean());
    EXPECT_NE(Joined(l.errors).find(c.expected), std::string::npos) << Joined(l.errors);
  }
}

TEST(StreamDecoder, KeepsListingObjectsAfterAFaultyBlock) {
  // A later block whose header is damaged is reported; the blocks after it are still read.
  std::string bytes = With32(SampleStream(), 1024 + 20, 999);
  // blkVersion of block 1 is set to 999. It must be reported, yet all eight objects and the end
  // record are still read.
  const Listing l = streamdec::DecodeBytes(bytes);
  EXPECT_NE(Joined(l.errors).find("block 1: blkVersion 999, expected 1001"), std::string::npos)
      << Joined(l.errors);
  EXPECT_EQ(l.objects.size(), 8u);
  EXPECT_TRUE(l.end.seen);
}

TEST(StreamDecoder, ReadsOnlyWithinTheRecordsWhateverBytesAreDamaged) {
  // Damaged bytes and words anywhere (sizes, offsets, lengths, magic) must give errors or a
  // listing, never a read outside the input (the sanitizer build watches the reads); a
  // changed byte in the words of a block header is always an error.
  const std::string good = SampleStream();
  // A fixed linear congruential generator, so every run damages the same bytes.
  uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = good;
    // The bound keeps a word written at `at & ~3`, or a pair written at `at`, inside the stream.
    const size_t at = (next() >> 4) % (bytes.size() - 3);
    const uint32_t kind = next() % 3;
    // XOR with 1 to 255 always changes the byte. Kind 1 writes a random aligned word and kind 2
    // writes 0xFFFF at any offset.
    if (kind == 0) bytes[at] = char(bytes[at] ^ (1 + (next() >> 8) % 255));
    if (kind == 1) Put32(bytes, at & ~size_t(3), next());
    if (kind == 2) Put16(bytes, at, 0xFFFF);
    // A damage that left the bytes unchanged is skipped.
    if (bytes == good) continue;
    const Listing l = streamdec::DecodeBytes(bytes);
    // Only a byte flipped in the first 44 bytes of a block must be reported. Other damage merely
    // has to decode without reading outside the input.
    if (kind == 0 && at % 1024 < 44) {
      EXPECT_FALSE(l.Clean()) << "byte " << at;
    }
  }
}

TEST(StreamDecoder, ReportsAFileThatCannotBeOpened) {
  vexa_test::TempDir dir;
  // The missing file must give exactly one error naming its path.
  const Listing l = streamdec::DecodeFile(dir / "missing");
  ASSERT_EQ(l.errors.size(), 1u);
  EXPECT_NE(l.errors[0].find("cannot open " + (dir / "missing")), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// The tool.

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the tool with stdin read from stdinPath and stdout and stderr written to files in dir, then
// returns the exit status and both outputs.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& stdinPath,
                const vexa_test::TempDir& dir) {
  const std::string outPath = dir / "out", errPath = dir / "err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  std::string prog = STREAMLS_TOOL;
  argv.push_back(prog.data());
  // posix_spawn needs mutable char pointers, so the arguments are copied and the vector is ended
  // with a null.
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ToolRun r;
  pid_t pid = -1;
  if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    // status stays -1 when the spawn fails or the child does not exit normally, for example on a
    // signal.
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  // The outputs are read only after waitpid, when the child has finished writing them.
  r.out = vexa_test::ReadFile(outPath);
  r.err = vexa_test::ReadFile(errPath);
  return r;
}

TEST(StreamLister, PrintsTheListingOfAFileAndOfStandardInput) {
  vexa_test::TempDir dir;
  const std::string bytes = SampleStream();
  vexa_test::WriteFile(dir / "stream", bytes);
  const std::string want = streamdec::FormatListing(streamdec::DecodeBytes(bytes));
  // A path argument and "-" (stdin opened on the same file) must print the same text the library
  // formats, with nothing on stderr.
  for (const std::string& arg : {dir / "stream", std::string("-")}) {
    SCOPED_TRACE(arg);
    const ToolRun r = RunTool({arg}, dir / "stream", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
  const ToolRun v = RunTool({"-v", dir / "stream"}, "/dev/null", dir);
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, streamdec::FormatListing(streamdec::DecodeBytes(bytes), true));
  // Record #3 is the directory list: start 0, attribute 1, ACL 2, then the data record of 88 + 9 =
  // 97 bytes in block 0.
  EXPECT_NE(v.out.find("    #3 data sub 10 size 97 at block 0 offset "), std::string::npos)
      << v.out;
}

TEST(StreamLister, ExitsOneWithTheFaultsOfAMalformedStream) {
  vexa_test::TempDir dir;
  StreamBuilder s;
  // No End and a gap at position 9. This gives the data fault, the object still open at the end
  // and the missing end record, three errors in all.
  s.Start().Attr({.objId = 1, .name = "/f"}).Data(1, 0, "ab").Data(1, 9, "c");
  vexa_test::WriteFile(dir / "bad", s.Bytes());
  const ToolRun r = RunTool({dir / "bad"}, "/dev/null", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("data at position 9, expected 2"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the stream ends without an end record"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("3 format errors"), std::string::npos) << r.err;
  // /f has attribute size 0, data 2 + 1 = 3 bytes in 2 records, and state "open" because it has no
  // end record.
  EXPECT_NE(r.out.find("f 0644            0            3     2 open    -     /f\n"),
            std::string::npos)
      << r.out;

  const ToolRun missing = RunTool({dir / "none"}, "/dev/null", dir);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos);
  // With no arguments the tool exits 2, which sets usage apart from the status 1 of a faulty
  // stream or a file it cannot open.
  EXPECT_EQ(RunTool({}, "/dev/null", dir).status, 2);
}

}  // namespace
