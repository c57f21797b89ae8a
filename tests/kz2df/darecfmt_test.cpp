// Stream block and record format: the byte-order converters against big-endian bytes
// written out by hand from the layout tables (never produced by the code under test),
// round trips of every record type, bytes that must stay as written, refusal of records
// that do not fit their bytes, and the reader checks.
#include "kz2df/darecfmt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cmn/cmnsrc.h"
#include "cmn/erh.h"

CMN_SOURCE_ID("tests/kz2df/darecfmt_test.cpp");

namespace {

using Bytes = std::vector<uint8_t>;

// Appends `count` copies of `value`.
void Fill(Bytes& b, size_t count, uint8_t value) { b.insert(b.end(), count, value); }

// Appends the listed bytes in the order given, so the golden tables below read left to right as
// the wire bytes.
void Append(Bytes& b, std::initializer_list<uint8_t> bytes) { b.insert(b.end(), bytes); }

// Copies the text together with its terminating NUL, so an empty string still adds one byte; the
// offsets in the start record depend on this.
void AppendText(Bytes& b, const char* text) { b.insert(b.end(), text, text + strlen(text) + 1); }

// A host-order record: the structure, then the tail bytes (texts, data).
template <typename T>
Bytes HostBytes(const T& rec, const Bytes& tail = {}) {
  // The structure's own memory, so every multi-byte field is in host order and any padding comes
  // along too; the tail follows with no gap.
  Bytes b(sizeof rec);
  memcpy(b.data(), &rec, sizeof rec);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Copies the first sizeof(T) bytes into a local record, so fields are read without relying on the
// vector's alignment; `b` must hold at least that many bytes.
template <typename T>
T AsRecord(const Bytes& b) {
  T rec;
  memcpy(&rec, b.data(), sizeof rec);
  return rec;
}

// Fills every header word with a distinct value so that a swap applied to the wrong word shows up.
// On the wire the six words take 24 bytes and the eight reserved bytes bring the header to 32, the
// offset where each body starts.
DaRecordHeader Header(uint32_t type, uint32_t subType, uint32_t seqNo, uint32_t size) {
  DaRecordHeader h;
  h.magicCookie = DA_REC_MAGIC;
  h.recType = type;
  h.recSubType = subType;
  h.recVersion = DA_REC_VERSION;
  h.recSeqNo = seqNo;
  h.recSize = size;
  // Not converted: the reserved bytes travel as they are.
  for (int i = 0; i < 8; ++i) h.reserved[i] = static_cast<uint8_t>(0x11 + i);
  return h;
}

// The reserved header bytes 0x11..0x18 set by Header().
void AppendHeaderReserved(Bytes& b) { Append(b, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}); }

class DaRecFmtTest : public ::testing::Test {
 protected:
  // Clears the error state before and after each test, so every ErhErrno check sees only errors
  // raised by the test itself.
  void SetUp() override { ERH_CLEAR(); }
  void TearDown() override { ERH_CLEAR(); }
};

// ---- Golden records ----

// Start record: words, four texts back to back (an empty one takes one byte).
Bytes StartHost() {
  // Zeroing first leaves padding and unset fields at zero, matching the zero bytes in the golden
  // copy.
  DaStartRecord r;
  memset(&r, 0, sizeof r);
  r.hdr = Header(DA_REC_START, 7, 0, 128);
  r.startWord1 = 0x0A0B0C0D;
  r.boType = 2;
  r.startWord5 = 1;
  r.startWord6 = 0x11223344;
  r.startWord7 = 0x55667788;
  r.startWord8 = 0x99AABBCC;
  r.startWord9 = 0xDDEEFF00;
  r.startWord2 = 0x5F5E1000;
  r.startWord3 = 0;
  r.boNameSize = 6;
  // Texts follow the 116-byte fixed layout: "/home" takes 6 bytes at 116, "" takes 1 at 122, "vb"
  // takes 3 at 123 and "d" takes 2 at 126, ending at 128, the recSize.
  r.boNameOffset = 116;
  r.boDescSize = 1;
  r.boDescOffset = 122;
  r.appNameSize = 3;
  r.appNameOffset = 123;
  r.appDescSize = 2;
  r.appDescOffset = 126;
  memset(r.reserved84, 0x5A, sizeof r.reserved84);
  Bytes texts;
  AppendText(texts, "/home");
  AppendText(texts, "");
  AppendText(texts, "vb");
  AppendText(texts, "d");
  return HostBytes(r, texts);
}

// Hand-written network bytes: magic, type 0, subtype 7, version 0x3EA, seqNo 0 and size 0x80
// (128), each a big-endian word.
Bytes StartGolden() {
  Bytes b;
  Append(b, {0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07,
             0x00, 0x00, 0x03, 0xEA, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80});
  AppendHeaderReserved(b);
  // Each size and offset pair is two 16-bit halves swapped one at a time, so size 6 becomes 00 06
  // and offset 116 becomes 00 74.
  Append(b, {0x0A, 0x0B, 0x0C, 0x0D,    // 32 word 1
             0x00, 0x00, 0x00, 0x02,    // 36 boType
             0x00, 0x00, 0x00, 0x01,    // 40 word 5
             0x11, 0x22, 0x33, 0x44,    // 44 word 6
             0x55, 0x66, 0x77, 0x88,    // 48 word 7
             0x99, 0xAA, 0xBB, 0xCC,    // 52 word 8
             0xDD, 0xEE, 0xFF, 0x00,    // 56 word 9
             0x5F, 0x5E, 0x10, 0x00,    // 60 word 2
             0x00, 0x00, 0x00, 0x00,    // 64 word 3
             0x00, 0x06, 0x00, 0x74,    // 68 boName size, offset 116
             0x00, 0x01, 0x00, 0x7A,    // 72 boDesc size, offset 122
             0x00, 0x03, 0x00, 0x7B,    // 76 appName size, offset 123
             0x00, 0x02, 0x00, 0x7E});  // 80 appDesc size, offset 126
  // The 32 reserved bytes at 84..115 keep the 0x5A they were written with, and the texts that
  // follow are not converted.
  Fill(b, 32, 0x5A);                    // 84 reserved
  Append(b, {'/', 'h', 'o', 'm', 'e', 0, 0, 'v', 'b', 0, 'd', 0});
  return b;
}

// Attribute record of a 5-character path: 154 bytes; uid 0x00020001 split in halves, the
// 64-bit sizes in words, the gap, reserved bytes and platform words left as written.
Bytes AttrHost() {
  // The fixed layout is 148 bytes and "/a/bc" adds 6, giving recSize 154 (0x9A). The uid
  // 0x00020001 is stored as uidLow 1 and uidHigh 2, and the size 0x123456789 as sizeLow 0x23456789
  // and sizeHigh 1.
  DaObjAttrRecord r;
  memset(&r, 0, sizeof r);
  r.hdr = Header(DA_REC_OBJ_ATTR, 10, 1, 154);
  r.objID = 0x00012345;
  r.objType = 2;
  r.objFlags = 0x2004;
  r.uidLow = 0x0001;
  r.gidLow = 100;
  // 0100644 is 0x81A4, the half word at 48; the two gap bytes at 50 and 51 are checked to come
  // through unchanged.
  r.mode = 0100644;
  r.gap50[0] = 0xC1;
  r.gap50[1] = 0xC2;
  r.fourthTime = 0;
  r.changeTime = 0x61000001;
  r.modifyTime = 0x61000002;
  r.accessTime = 0x61000003;
  r.sizeLow = 0x23456789;
  r.allocSizeLow = 0x23457000;
  r.nameSize = 6;
  r.nameOffset = 148;
  r.rdev = 0x103;
  r.uidHigh = 0x0002;
  r.gidHigh = 0;
  r.sizeHigh = 1;
  r.allocSizeHigh = 2;
  memset(r.reserved96, 0x33, sizeof r.reserved96);
  // The 32 bytes at 116..147 are filled through a byte pointer, so every byte gets its own value
  // whatever the element type of `extra`; the golden copy expects them unchanged.
  uint8_t* extra = reinterpret_cast<uint8_t*>(r.extra);
  for (int i = 0; i < 32; ++i) extra[i] = static_cast<uint8_t>(0x70 + i);
  Bytes name;
  AppendText(name, "/a/bc");
  return HostBytes(r, name);
}

// Header words: type 1, subtype 10, seqNo 1, recSize 154.
Bytes AttrGolden() {
  Bytes b;
  Append(b, {0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A,
             0x00, 0x00, 0x03, 0xEA, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x9A});
  AppendHeaderReserved(b);
  Append(b, {0x00, 0x01, 0x23, 0x45,    // 32 objID
             0x00, 0x00, 0x00, 0x02,    // 36 type
             0x00, 0x00, 0x20, 0x04,    // 40 flags
             0x00, 0x01, 0x00, 0x64,    // 44 uid low, gid low
             0x81, 0xA4, 0xC1, 0xC2,    // 48 mode, gap (as written)
             0x00, 0x00, 0x00, 0x00,    // 52 fourth time
             0x61, 0x00, 0x00, 0x01,    // 56 ctime
             0x61, 0x00, 0x00, 0x02,    // 60 mtime
             0x61, 0x00, 0x00, 0x03,    // 64 atime
             0x23, 0x45, 0x67, 0x89,    // 68 size low
             0x23, 0x45, 0x70, 0x00,    // 72 allocated size low
             0x00, 0x06, 0x00, 0x94,    // 76 name size, name offset 148
             0x00, 0x00, 0x01, 0x03,    // 80 rdev
             0x00, 0x02, 0x00, 0x00,    // 84 uid high, gid high
             0x00, 0x00, 0x00, 0x01,    // 88 size high
             0x00, 0x00, 0x00, 0x02});  // 92 allocated size high
  Fill(b, 20, 0x33);                    // 96 reserved
  for (int i = 0; i < 32; ++i) b.push_back(static_cast<uint8_t>(0x70 + i));  // 116 platform
  Append(b, {'/', 'a', '/', 'b', 'c', 0});
  return b;
}

// Data record of 70,000 data bytes: 4,464 in the low half, 1 in the high half.
constexpr uint32_t kBigData = 70000;

Bytes DataPayload() {
  Bytes data(kBigData);
  // The payload bytes are i*7 truncated to a byte, so neighbouring bytes differ; the golden copy
  // holds the same bytes, which shows the payload is not converted.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  return data;
}

Bytes DataHost() {
  DaObjDataRecord r;
  memset(&r, 0, sizeof r);
  // recSize = 88 + 70000 = 70088, or 0x000111C8 on the wire.
  r.hdr = Header(DA_REC_OBJ_DATA, 7, 2, 88 + kBigData);
  r.objID = 7;
  r.posLow = 0x00100000;
  r.posHigh = 2;
  // 70000 is 0x11170: the low 16 bits give 0x1170 (4464) and the high half gives 1.
  r.objDataLenLow = kBigData & 0xFFFF;
  r.dataOffset = 88;
  r.compression = 0;
  r.coding = 3;
  r.objDataLenHigh = kBigData >> 16;
  r.bitmapBits = 0;
  memset(r.reserved60, 0x44, sizeof r.reserved60);
  return HostBytes(r, DataPayload());
}

// Header words: type 3, subtype 7, seqNo 2, recSize 0x111C8.
Bytes DataGolden() {
  Bytes b;
  Append(b, {0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x07,
             0x00, 0x00, 0x03, 0xEA, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x11, 0xC8});
  AppendHeaderReserved(b);
  Append(b, {0x00, 0x00, 0x00, 0x07,    // 32 objID
             0x00, 0x10, 0x00, 0x00,    // 36 position low
             0x00, 0x00, 0x00, 0x02,    // 40 position high
             0x11, 0x70, 0x00, 0x58,    // 44 length low 4464, data offset 88
             0x00, 0x00, 0x00, 0x00,    // 48 compression
             0x00, 0x00, 0x00, 0x03,    // 52 coding
             0x00, 0x01, 0x00, 0x00});  // 56 length high 1, bitmap bits
  Fill(b, 28, 0x44);                    // 60 reserved
  const Bytes data = DataPayload();
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes ErrHost() {
  DaObjErrRecord r;
  memset(&r, 0, sizeof r);
  // The fixed layout is 64 bytes and "/x/yz" adds 6, so recSize is 70 (0x46) and the name offset
  // is 64 (0x40).
  r.hdr = Header(DA_REC_OBJ_ERR, 7, 3, 70);
  r.objID = 0xBEEF;
  r.errorCode = 13;
  r.nameSize = 6;
  r.nameOffset = 64;
  memset(r.reserved44, 0x66, sizeof r.reserved44);
  Bytes name;
  AppendText(name, "/x/yz");
  return HostBytes(r, name);
}

Bytes ErrGolden() {
  Bytes b;
  Append(b, {0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x07,
             0x00, 0x00, 0x03, 0xEA, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x46});
  AppendHeaderReserved(b);
  Append(b, {0x00, 0x00, 0xBE, 0xEF,    // 32 objID
             0x00, 0x00, 0x00, 0x0D,    // 36 error code
             0x00, 0x06, 0x00, 0x40});  // 40 name size, name offset 64
  Fill(b, 20, 0x66);                    // 44 reserved
  Append(b, {'/', 'x', '/', 'y', 'z', 0});
  return b;
}

Bytes EndHost() {
  DaEndRecord r;
  memset(&r, 0, sizeof r);
  // Five body words at 32..51 and 28 reserved bytes up to 80, which is the recSize.
  r.hdr = Header(DA_REC_END, 10, 4, 80);
  r.endWord1 = 0x0A0B0C0D;
  r.endWord2 = 0x5F5E1000;
  r.endWord3 = 0x5F5E2000;
  r.endWord4 = 0;
  r.endWord5 = 7;
  memset(r.reserved52, 0x77, sizeof r.reserved52);
  return HostBytes(r);
}

Bytes EndGolden() {
  Bytes b;
  Append(b, {0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0A,
             0x00, 0x00, 0x03, 0xEA, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x50});
  AppendHeaderReserved(b);
  Append(b, {0x0A, 0x0B, 0x0C, 0x0D, 0x5F, 0x5E, 0x10, 0x00, 0x5F, 0x5E,
             0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07});
  Fill(b, 28, 0x77);
  return b;
}

// Header plus eight filler bytes gives 40 (0x28). The golden copy writes 'x' where the host copy
// holds DA_NULL_FILLER, so the two compare equal only if the filler has that value.
Bytes NullHost() {
  DaNullRecord r;
  r.hdr = Header(DA_REC_NULL, 7, 5, 40);
  Bytes filler(8, DA_NULL_FILLER);
  return HostBytes(r, filler);
}

Bytes NullGolden() {
  Bytes b;
  Append(b, {0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x07,
             0x00, 0x00, 0x03, 0xEA, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x28});
  AppendHeaderReserved(b);
  Fill(b, 8, 'x');
  return b;
}

Bytes ObjEndHost() {
  DaObjEndRecord r;
  memset(&r, 0, sizeof r);
  // The object ID and status words at 32 and 36 are swapped, and the 24 reserved bytes from 40
  // keep 0x44.
  r.hdr = Header(DA_REC_OBJ_END, 7, 6, 64);
  r.objID = 0x0000BEEF;
  r.status = 0x01020304;
  memset(r.reserved40, 0x44, sizeof r.reserved40);
  return HostBytes(r);
}

Bytes ObjEndGolden() {
  Bytes b;
  Append(b, {0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x07,
             0x00, 0x00, 0x03, 0xEA, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x40});
  AppendHeaderReserved(b);
  Append(b, {0x00, 0x00, 0xBE, 0xEF,    // 32 objID
             0x01, 0x02, 0x03, 0x04});  // 36 status
  Fill(b, 24, 0x44);                    // 40 reserved, as written
  return b;
}

// NT attribute record of type `type` (8 or 10): sixteen words 0xA0B0C0<n> at 32..92 and
// six half words 0x0D<n>0 at 96..106, then a UTF-16 name "A".
Bytes NtAttrHost(uint32_t type) {
  // Record size is the 108-byte fixed layout plus a 4-byte name, giving 112 (0x70).
  DaObjNTAttrRecord r;
  memset(&r, 0, sizeof r);
  r.hdr = Header(type, 7, 7, 112);
  // Treats the fields from objID on as sixteen consecutive 32-bit words at 32..95, which relies on
  // the structure laying them out without gaps.
  uint32_t* const words = &r.objID;
  for (uint32_t n = 0; n < 16; ++n) words[n] = 0xA0B0C000u + n;
  // Six consecutive half words at 96..107, valued 0x0D00, 0x0D10 and so on up to 0x0D50.
  uint16_t* const halves = &r.ntHalf96;
  for (uint16_t n = 0; n < 6; ++n) halves[n] = static_cast<uint16_t>(0x0D00 + (n << 4));
  // "A" in UTF-16 with little-endian units plus a two-byte terminator; the golden copy expects
  // these bytes unchanged.
  const Bytes name = {0x41, 0x00, 0x00, 0x00};
  return HostBytes(r, name);
}

// Takes the type as a byte so it can sit directly in the initializer list as the low byte of the
// big-endian type word.
Bytes NtAttrGolden(uint8_t type) {
  Bytes b;
  Append(b, {0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0x00, 0x00, type, 0x00, 0x00, 0x00, 0x07,
             0x00, 0x00, 0x03, 0xEA, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x70});
  AppendHeaderReserved(b);
  // 32..92: objID, 36, 40, type (44), flags (48), 52..72, time (76), 80, size (84, 88), 92.
  for (uint8_t n = 0; n < 16; ++n) Append(b, {0xA0, 0xB0, 0xC0, n});
  // 96..106: four unnamed half words around the name offset at 102.
  Append(b, {0x0D, 0x00, 0x0D, 0x10, 0x0D, 0x20, 0x0D, 0x30, 0x0D, 0x40, 0x0D, 0x50});
  Append(b, {0x41, 0x00, 0x00, 0x00});  // the name keeps the writer's byte order
  return b;
}

// Types 8 and 10 share one layout, and both must give the same bytes apart from the type word.
Bytes NtAttr8Host() { return NtAttrHost(DA_REC_OBJ_NTATTR); }
Bytes NtAttr8Golden() { return NtAttrGolden(8); }
Bytes NtAttr10Host() { return NtAttrHost(10); }
Bytes NtAttr10Golden() { return NtAttrGolden(10); }

Bytes CryptHost() {
  DaObjCryptRecord r;
  memset(&r, 0, sizeof r);
  // Two half words at 32 and 34, then seven words at 36..63, filling the 64-byte record exactly.
  r.hdr = Header(DA_REC_OBJ_CRYPT, 7, 8, 64);
  r.cryptHalf32 = 0x1234;
  r.cryptHalf34 = 0x5678;
  uint32_t* const words = &r.cryptWord36;
  for (uint32_t n = 0; n < 7; ++n) words[n] = 0x90A0B000u + n;
  return HostBytes(r);
}

Bytes CryptGolden() {
  Bytes b;
  Append(b, {0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x07,
             0x00, 0x00, 0x03, 0xEA, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x40});
  AppendHeaderReserved(b);
  Append(b, {0x12, 0x34, 0x56, 0x78});                               // 32, 34: the two half words
  for (uint8_t n = 0; n < 7; ++n) Append(b, {0x90, 0xA0, 0xB0, n});  // 36..60
  return b;
}

// Pairs a builder of the host-order record with the builder of its hand-written network bytes, so
// both directions can be checked against the same table.
struct GoldenCase {
  const char* name;
  Bytes (*host)();
  Bytes (*golden)();
};

const GoldenCase kGolden[] = {
    {"start", StartHost, StartGolden},
    {"attribute", AttrHost, AttrGolden},
    {"data", DataHost, DataGolden},
    {"error", ErrHost, ErrGolden},
    {"end", EndHost, EndGolden},
    {"null", NullHost, NullGolden},
    {"object end", ObjEndHost, ObjEndGolden},
    {"NT attribute", NtAttr8Host, NtAttr8Golden},
    {"NT attribute, type 10", NtAttr10Host, NtAttr10Golden},
    {"crypt", CryptHost, CryptGolden},
};

TEST_F(DaRecFmtTest, HostToNetworkGivesTheWrittenOutBytes) {
  for (const GoldenCase& c : kGolden) {
    SCOPED_TRACE(c.name);
    Bytes rec = c.host();
    const Bytes golden = c.golden();
    // Checks the size first, so a builder that gets a record's length wrong fails before the
    // byte-for-byte comparison.
    ASSERT_EQ(rec.size(), golden.size());
    // Conversion is in place: the buffer itself becomes the network form.
    ASSERT_EQ(HostNetRec(rec.data(), rec.size()), 0);
    EXPECT_EQ(rec, golden);
  }
}

TEST_F(DaRecFmtTest, NetworkToHostGivesTheFieldsBack) {
  for (const GoldenCase& c : kGolden) {
    SCOPED_TRACE(c.name);
    Bytes rec = c.golden();
    // Starting from the hand-written bytes, conversion to host order must rebuild exactly what the
    // host builder made, padding and reserved bytes included.
    ASSERT_EQ(NetHostRec(rec.data(), rec.size()), 0);
    EXPECT_EQ(rec, c.host());
  }
}

TEST_F(DaRecFmtTest, ReadsNamedFieldsFromNetworkBytes) {
  Bytes attr = AttrGolden();
  ASSERT_EQ(NetHostRec(attr.data(), attr.size()), 0);
  const auto a = AsRecord<DaObjAttrRecord>(attr);
  EXPECT_EQ(a.hdr.recSize, 154u);
  // The two halves reassemble as (2 << 16) | 1 = 0x00020001.
  EXPECT_EQ((static_cast<uint32_t>(a.uidHigh) << 16) | a.uidLow, 0x00020001u);
  // (1 << 32) | 0x23456789 = 0x123456789.
  EXPECT_EQ((static_cast<uint64_t>(a.sizeHigh) << 32) | a.sizeLow, 0x123456789ull);
  EXPECT_EQ(a.mode, 0100644);
  // Passes the header inside the buffer rather than the local copy `a`, since the text lies past
  // the structure and the offset counts from the start of the record.
  EXPECT_STREQ(
      DaRecText(&reinterpret_cast<DaObjAttrRecord*>(attr.data())->hdr, a.nameOffset, a.nameSize),
      "/a/bc");

  Bytes data = DataGolden();
  ASSERT_EQ(NetHostRec(data.data(), data.size()), 0);
  const auto* d = reinterpret_cast<const DaObjDataRecord*>(data.data());
  EXPECT_EQ(d->objDataLenLow, 4464);
  EXPECT_EQ(d->objDataLenHigh, 1);
  // The length is the halves rejoined: 1 * 65536 + 4464 = 70000.
  EXPECT_EQ(DaObjDataLength(d), kBigData);

  Bytes start = StartGolden();
  ASSERT_EQ(NetHostRec(start.data(), start.size()), 0);
  const auto* s = reinterpret_cast<const DaStartRecord*>(start.data());
  EXPECT_EQ(s->boType, 2u);
  EXPECT_STREQ(DaRecText(&s->hdr, s->boNameOffset, s->boNameSize), "/home");
  EXPECT_STREQ(DaRecText(&s->hdr, s->boDescOffset, s->boDescSize), "");
  EXPECT_STREQ(DaRecText(&s->hdr, s->appNameOffset, s->appNameSize), "vb");
  EXPECT_STREQ(DaRecText(&s->hdr, s->appDescOffset, s->appDescSize), "d");
}

TEST_F(DaRecFmtTest, DataLengthOfAnOlderRecordIsTheLowHalfAlone) {
  Bytes data = DataGolden();
  // Byte 15 is the low byte of the big-endian version word, so 0x3EA becomes 0x3E9. For version
  // 1001 the length ignores the high half and comes out as 4464.
  data[15] = 0xE9;  // recVersion 1001
  ASSERT_EQ(NetHostRec(data.data(), data.size()), 0);
  const auto* d = reinterpret_cast<const DaObjDataRecord*>(data.data());
  EXPECT_EQ(d->hdr.recVersion, 1001u);
  EXPECT_EQ(DaObjDataLength(d), 4464u);
}

// The block header is 64 bytes: eleven 32-bit words (44 bytes) are swapped and the last 20
// reserved bytes travel as written.
TEST_F(DaRecFmtTest, BlockHeaderConvertsElevenWordsAndLeavesTheRest) {
  DaBlockHeader h;
  memset(&h, 0, sizeof h);
  h.magicCookie = DA_BLK_MAGIC;
  h.byteOrderTag = DA_BLK_BYTE_ORDER_TAG;
  h.daId = 0x01020304;
  h.reserved12 = 0;
  h.reserved16 = DA_BLK_RESERVED16_VALUE;
  h.blkVersion = DA_BLK_VERSION;
  h.blkSeqNo = 5;
  h.blkSize = 65536;
  h.blkUsed = 2568;
  memset(h.reserved44, 0xEE, sizeof h.reserved44);
  // Keeps a host copy so that, after the round trip, every byte (including fields not named below)
  // can be compared.
  const DaBlockHeader host = h;

  Bytes golden;
  // The words in order: magic, tag, id 0x01020304, 0, 1, version 0x3E9, seqNo 5, size 0x10000
  // (65536), used 0xA08 (2568), then three zero words.
  Append(golden,
         {0xBB, 0xBB, 0xBB, 0xBB, 'A',  'B',  'C',  'D',  0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x03, 0xE9, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01,
          0x00, 0x00, 0x00, 0x00, 0x0A, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  Fill(golden, 20, 0xEE);
  ASSERT_EQ(golden.size(), 64u);

  HostNetBlkHeader(&h);
  EXPECT_EQ(HostBytes(h), golden);

  DaBlockHeader back;
  memcpy(&back, golden.data(), sizeof back);
  NetHostBlkHeader(&back);
  EXPECT_EQ(back.magicCookie, DA_BLK_MAGIC);
  EXPECT_EQ(back.daId, 0x01020304u);
  EXPECT_EQ(back.reserved16, 1u);
  EXPECT_EQ(back.blkVersion, 1001u);
  EXPECT_EQ(back.blkSeqNo, 5u);
  EXPECT_EQ(back.blkSize, 65536u);
  EXPECT_EQ(back.blkUsed, 2568u);
  // Comparing the raw bytes also covers the zeroed words at 32..43 and the reserved tail.
  EXPECT_EQ(memcmp(&back, &host, sizeof back), 0);
}

// ---- Every type ----

// A record of the type's fixed size plus a tail, every byte but the header words
// distinct, so that any misplaced swap shows.
Bytes PatternRecord(uint32_t type, uint32_t size) {
  // 13 is odd, so i*13 runs through all 256 byte values before repeating, and any 256 consecutive
  // bytes differ. The header is then overwritten so the converter finds a valid type and size.
  Bytes b(size);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13 + type);
  DaRecordHeader h = Header(type, 7, 9, size);
  memcpy(b.data(), &h, sizeof h);
  return b;
}

TEST_F(DaRecFmtTest, EveryTypeSurvivesARoundTrip) {
  // Types 0 to 12 are all the types with a fixed size; each record gets a 13-byte tail beyond its
  // layout, which must also come back unchanged.
  for (uint32_t type = 0; type <= 12; ++type) {
    SCOPED_TRACE(type);
    const uint32_t fixed = DaRecFixedSize(type);
    ASSERT_GE(fixed, static_cast<uint32_t>(DA_REC_HEADER_SIZE));
    const Bytes original = PatternRecord(type, fixed + 13);
    Bytes rec = original;
    ASSERT_EQ(HostNetRec(rec.data(), rec.size()), 0);
    EXPECT_NE(rec, original);
    // The type reached the wire in network order.
    EXPECT_EQ(rec[4], 0);
    EXPECT_EQ(rec[7], type);
    ASSERT_EQ(NetHostRec(rec.data(), rec.size()), 0);
    EXPECT_EQ(rec, original);
  }
}

TEST_F(DaRecFmtTest, TableListsTheTypesInItsOrderAndEndsWithMinusOne) {
  // The table is walked in this order, and the -1 row ends the search.
  const int32_t expected[] = {3, 1, 12, 8, 10, 9, 5, 2, 4, 0, 6, 7, 11, -1};
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(cvtTypeTbl[i].recType, expected[i]);
  // 0xFFFFFFFF is -1 as a signed value, so the lookup must stop at the end row rather than match
  // it.
  EXPECT_EQ(DaRecFixedSize(0xFFFFFFFFu), 0u);  // the end row matches nothing
  EXPECT_EQ(DaRecFixedSize(13), 0u);
  const struct {
    uint32_t type;
    uint32_t size;
  } sizes[] = {{0, 116}, {1, 148}, {2, 32}, {3, 88},   {4, 64},  {5, 64},  {6, 80},
               {7, 32},  {8, 108}, {9, 88}, {10, 108}, {11, 64}, {12, 148}};
  for (const auto& s : sizes) EXPECT_EQ(DaRecFixedSize(s.type), s.size) << s.type;
}

TEST_F(DaRecFmtTest, BodiesOfSystemAndNullRecordsAreNotConverted) {
  for (uint32_t type : {uint32_t{DA_REC_OBJ_SYS}, uint32_t{DA_REC_NULL}}) {
    SCOPED_TRACE(type);
    const Bytes original = PatternRecord(type, 200);
    Bytes rec = original;
    ASSERT_EQ(HostNetRec(rec.data(), rec.size()), 0);
    // Only the first 24 bytes (the six header words) may change; the eight reserved header bytes
    // and the whole body stay as written.
    EXPECT_TRUE(std::equal(rec.begin() + 24, rec.end(), original.begin() + 24));
  }
}

TEST_F(DaRecFmtTest, UnknownTypeFromTheStreamGetsItsHeaderOnly) {
  // The header words are written in network order by hand, because converting a type-13 record on
  // the writer side ends the process.
  Bytes rec = PatternRecord(13, 72);
  const Bytes original = rec;
  // Bring the header to network order by hand: type 13, size 72.
  const uint8_t header[24] = {0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 0, 13, 0, 0, 0, 7,
                              0,    0,    0x03, 0xEA, 0, 0, 0, 9,  0, 0, 0, 72};
  memcpy(rec.data(), header, sizeof header);
  ASSERT_EQ(NetHostRec(rec.data(), rec.size()), 0);
  EXPECT_EQ(rec, original);  // header back in host order, body untouched
  // Reading an unknown type is not an error: only its header is converted and no error code is
  // set.
  EXPECT_EQ(ErhErrno(), 0);
}

TEST_F(DaRecFmtTest, WriterOfAnUnknownTypeEndsTheProcess) {
  Bytes rec = PatternRecord(13, 64);
  // The empty pattern accepts any output; only the process ending is checked.
  EXPECT_DEATH(HostNetRec(rec.data(), rec.size()), "");
}

// ---- Refusals ----

struct ShortCase {
  const char* name;
  uint32_t type;
  uint32_t recSize;  // in the header
  // Every buffer is exactly this size, so any read past it lands outside the allocation.
  size_t avail;      // bytes handed to the converter (and all the buffer holds)
};

// Each case breaks one rule: too few bytes for a header, a recSize larger than the bytes given
// (0xFFFFFFF0 also probes overflow in the comparison), or a recSize below the type's fixed layout,
// such as 100 for a start record whose layout is 116.
const ShortCase kShort[] = {
    {"fewer bytes than a header", DA_REC_OBJ_END, 64, 31},
    {"no bytes", DA_REC_OBJ_END, 64, 0},
    {"recSize beyond the bytes", DA_REC_OBJ_DATA, 200, 199},
    {"recSize far beyond the bytes", DA_REC_OBJ_ATTR, 0xFFFFFFF0u, 160},
    {"attribute shorter than its layout", DA_REC_OBJ_ATTR, 147, 4096},
    {"data shorter than its header", DA_REC_OBJ_DATA, 87, 4096},
    {"start shorter than its layout", DA_REC_START, 100, 116},
    {"end shorter than its layout", DA_REC_END, 64, 80},
    {"NT attribute shorter than its layout", DA_REC_OBJ_NTATTR, 100, 200},
    {"crypt shorter than its layout", DA_REC_OBJ_CRYPT, 40, 64},
    {"recSize below the header", DA_REC_NULL, 16, 64},
    {"unknown type below the header", 13, 0, 64},
};

// Writes `recSize` and `type` into a buffer of exactly `avail` bytes (so that the
// sanitizer catches any read past it), in host or network order.
Bytes ShortRecord(const ShortCase& c, bool network) {
  // Below 32 bytes no header is written, so the converter sees only 0x5C bytes or an empty buffer.
  Bytes b(c.avail, 0x5C);
  if (c.avail >= DA_REC_HEADER_SIZE) {
    DaRecordHeader h = Header(c.type, 7, 1, c.recSize);
    memcpy(b.data(), &h, sizeof h);
    if (network) {
      // Swaps only the six header words; the reserved bytes are not converted, just as on the
      // wire.
      for (size_t word = 0; word < 6; ++word) {
        uint32_t v;
        memcpy(&v, b.data() + 4 * word, sizeof v);
        v = htonl(v);
        memcpy(b.data() + 4 * word, &v, sizeof v);
      }
    }
  }
  return b;
}

TEST_F(DaRecFmtTest, RefusesRecordsThatDoNotFitAndChangesNothing) {
  for (const ShortCase& c : kShort) {
    for (bool network : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (network ? " (to host)" : " (to network)"));
      // Writing a type-13 record ends the process, so only the reading direction is tried for it.
      if (!network && c.type == 13) continue;  // the writer side asserts on unknown types
      Bytes rec = ShortRecord(c, network);
      const Bytes original = rec;
      // data() of an empty vector may be null; a dummy address gives the converter a real pointer
      // together with a length of zero.
      uint8_t* const data = rec.empty() ? nullptr : rec.data();
      uint8_t dummy = 0;
      void* const at = data ? data : &dummy;
      const int rc = network ? NetHostRec(at, c.avail) : HostNetRec(at, c.avail);
      EXPECT_EQ(rc, -1);
      // A refused record must leave every byte as it was, header included.
      EXPECT_EQ(rec, original);
      EXPECT_EQ(ErhErrno(), ERH_BAD_NUMBER);
      ERH_CLEAR();
    }
  }
}

TEST_F(DaRecFmtTest, LongRecordDoesNotSpillIntoTheNextOne) {
  // An object end record followed by a second record in the same buffer: converting the
  // first leaves the second alone.
  Bytes block = PatternRecord(DA_REC_OBJ_END, 64);
  const Bytes next = PatternRecord(DA_REC_OBJ_ATTR, 160);
  block.insert(block.end(), next.begin(), next.end());
  ASSERT_EQ(HostNetRec(block.data(), block.size()), 0);
  EXPECT_TRUE(std::equal(block.begin() + 64, block.end(), next.begin()));
}

// Each body converter is called directly with the whole record, and the length it gets is the
// record's full length.
TEST_F(DaRecFmtTest, BodyConvertersRefuseFewerBytesThanTheirLayout) {
  const struct {
    const char* name;
    DaRecConverter convert;
    size_t fixed;
  } cases[] = {
      {"HostNetStartRec", HostNetStartRec, 116},
      {"NetHostStartRec", NetHostStartRec, 116},
      {"HostNetObjAttrRec", HostNetObjAttrRec, 148},
      {"NetHostObjAttrRec", NetHostObjAttrRec, 148},
      {"HostNetObjNTAttrRec", HostNetObjNTAttrRec, 108},
      {"NetHostObjNTAttrRec", NetHostObjNTAttrRec, 108},
      {"HostNetObjDataRec", HostNetObjDataRec, 88},
      {"NetHostObjDataRec", NetHostObjDataRec, 88},
      {"HostNetObjErrRec", HostNetObjErrRec, 64},
      {"NetHostObjErrRec", NetHostObjErrRec, 64},
      {"HostNetObjEndRec", HostNetObjEndRec, 64},
      {"NetHostObjEndRec", NetHostObjEndRec, 64},
      {"HostNetEndRec", HostNetEndRec, 80},
      {"NetHostEndRec", NetHostEndRec, 80},
      {"HostNetObjCryptRec", HostNetObjCryptRec, 64},
      {"NetHostObjCryptRec", NetHostObjCryptRec, 64},
      {"HostNetNullRec", HostNetNullRec, 32},
      {"NetHostNullRec", NetHostNullRec, 32},
      {"HostNetObjSysRec", HostNetObjSysRec, 32},
      {"NetHostObjSysRec", NetHostObjSysRec, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte short of the layout: -1, the buffer untouched, and ERH_BAD_NUMBER set.
    Bytes shortRec(c.fixed - 1, 0x5C);
    EXPECT_EQ(c.convert(shortRec.data(), shortRec.size()), -1);
    EXPECT_EQ(shortRec, Bytes(c.fixed - 1, 0x5C));
    EXPECT_EQ(ErhErrno(), ERH_BAD_NUMBER);
    ERH_CLEAR();
    Bytes exact(c.fixed, 0x5C);
    EXPECT_EQ(c.convert(exact.data(), exact.size()), 0);
    // Only the body moves; the header is not the body converter's business.
    EXPECT_TRUE(std::equal(exact.begin(), exact.begin() + 32, Bytes(32, 0x5C).begin()));
  }
}

// ---- Reader checks ----

TEST_F(DaRecFmtTest, DataCheckKeepsTheDataInsideTheRecord) {
  const struct {
    const char* name;
    uint32_t recSize;
    uint16_t offset;
    uint32_t length;
    bool ok;
  } cases[] = {
      {"exact", 88 + 100, 88, 100, true},
      {"room beyond the data", 4096, 88, 100, true},
      {"no data", 88, 88, 0, true},
      {"length past recSize", 88 + 99, 88, 100, false},
      {"offset inside the header", 188, 40, 100, false},
      {"offset past recSize", 188, 0xFFFF, 0, false},
      {"recSize below the header", 60, 88, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer holds at least the 88-byte layout, so the structure copy fits even when recSize
    // is 60.
    Bytes b(std::max<size_t>(c.recSize, 88));
    DaObjDataRecord r;
    memset(&r, 0, sizeof r);
    r.hdr = Header(DA_REC_OBJ_DATA, 7, 1, c.recSize);
    r.dataOffset = c.offset;
    r.objDataLenLow = c.length & 0xFFFF;
    r.objDataLenHigh = c.length >> 16;
    memcpy(b.data(), &r, sizeof r);
    // Starts with a non-zero length so the test can see it being set to 0 on refusal.
    uint32_t length = 12345;
    const uint8_t* data =
        DaObjDataCheck(reinterpret_cast<const DaObjDataRecord*>(b.data()), &length);
    if (c.ok) {
      // On success the pointer is the record start plus dataOffset, so the data lies in the same
      // buffer.
      EXPECT_EQ(data, b.data() + c.offset);
      EXPECT_EQ(length, c.length);
      EXPECT_EQ(ErhErrno(), 0);
    } else {
      EXPECT_EQ(data, nullptr);
      EXPECT_EQ(length, 0u);
      EXPECT_EQ(ErhErrno(), ERH_BAD_NUMBER);
    }
    ERH_CLEAR();
  }
}

// The path "/x/yz" is 6 bytes at 64, ending exactly at recSize 70.
TEST_F(DaRecFmtTest, TextCheckRefusesTextsOutOfPlaceOrNotEnded) {
  Bytes b = ErrHost();  // path "/x/yz" at 64, 6 bytes, recSize 70
  const auto* h = reinterpret_cast<const DaRecordHeader*>(b.data());
  EXPECT_STREQ(DaRecText(h, 64, 6), "/x/yz");
  const struct {
    const char* name;
    uint32_t offset;
    uint32_t size;
  } bad[] = {
      {"empty", 64, 0},
      {"not ended", 64, 5},
      {"past recSize", 64, 7},
      {"inside the fixed layout", 40, 6},
      {"huge size", 64, 0xFFFFFFFFu},
      {"huge offset", 0xFFFFFFF0u, 0x20},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DaRecText(h, c.offset, c.size), nullptr);
    EXPECT_EQ(ErhErrno(), ERH_BAD_NUMBER);
    ERH_CLEAR();
  }
}

TEST_F(DaRecFmtTest, NextRecordStartsAtTheRoundedSize) {
  // A 64-byte record is already on a boundary, so the next one starts right after it, at 128.
  EXPECT_EQ(64 + DaRecAlignedSize(64), 128u);
  EXPECT_EQ(DaRecAlignedSize(153), 160u);
  EXPECT_EQ(DaRecAlignedSize(154), 160u);
  EXPECT_EQ(DaRecAlignedSize(13), 16u);
  EXPECT_EQ(DaRecAlignedSize(16), 16u);
  // The result is wider than 32 bits, so rounding the largest size reaches 2^32 instead of
  // wrapping to 0.
  EXPECT_EQ(DaRecAlignedSize(0xFFFFFFFFu), 0x100000000ull);
}

}  // namespace
