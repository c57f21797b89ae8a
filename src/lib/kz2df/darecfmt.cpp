// Data stream block and record format (darecfmt.h): the byte-order converters of the
// block header and of every record type, the type table cvtTypeTbl, and bounded checks
// for readers. The block writer converts each committed record and each block header to
// network order; the block reader converts them back before it checks them. Records lie
// in shared memory and come from a peer or a medium: a converter never touches a byte
// past the record's recSize nor past the bytes its caller says are there, and refuses a
// record that does not fit (validated, never asserted).
#include "kz2df/darecfmt.h"

#include <arpa/inet.h>
#include <string.h>

#include <span>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"

// Converts data-stream block headers and records between host and network byte order, and checks
// record bounds for readers. Each layout is a table of word offsets and widths taken from the
// structs, and compile-time checks keep every word inside its layout; ConvertWords swaps the
// listed words in place. HostNetRec and NetHostRec first read the header's type and recSize
// without changing the buffer. They then find the type's row in cvtTypeTbl and check recSize
// against both the bytes available and the fixed layout, and only then swap the header and the
// body. Every refusal goes through Refuse, and DaObjDataCheck and DaRecText hand out pointers into
// a host-order record only after checking offsets and lengths against recSize.
CMN_SOURCE_ID("lib/kz2df/darecfmt.cpp");

// ---- The wire layout, checked against the format's tables ----

#define DA_CHECK_FIELD(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field " is not at byte " #offset)

// Each size and offset below must match the wire layout, so a struct edit that moves a field or
// changes a size stops the build here instead of silently changing the bytes written.
static_assert(sizeof(DaBlockHeader) == DA_BLK_HEADER_SIZE);
DA_CHECK_FIELD(DaBlockHeader, magicCookie, 0);
DA_CHECK_FIELD(DaBlockHeader, byteOrderTag, 4);
DA_CHECK_FIELD(DaBlockHeader, daId, 8);
DA_CHECK_FIELD(DaBlockHeader, reserved12, 12);
DA_CHECK_FIELD(DaBlockHeader, reserved16, 16);
DA_CHECK_FIELD(DaBlockHeader, blkVersion, 20);
DA_CHECK_FIELD(DaBlockHeader, blkSeqNo, 24);
DA_CHECK_FIELD(DaBlockHeader, blkSize, 28);
DA_CHECK_FIELD(DaBlockHeader, blkUsed, 32);
DA_CHECK_FIELD(DaBlockHeader, reserved36, 36);
DA_CHECK_FIELD(DaBlockHeader, reserved40, 40);
DA_CHECK_FIELD(DaBlockHeader, reserved44, 44);

static_assert(sizeof(DaRecordHeader) == DA_REC_HEADER_SIZE);
DA_CHECK_FIELD(DaRecordHeader, magicCookie, 0);
DA_CHECK_FIELD(DaRecordHeader, recType, 4);
DA_CHECK_FIELD(DaRecordHeader, recSubType, 8);
DA_CHECK_FIELD(DaRecordHeader, recVersion, 12);
DA_CHECK_FIELD(DaRecordHeader, recSeqNo, 16);
DA_CHECK_FIELD(DaRecordHeader, recSize, 20);
DA_CHECK_FIELD(DaRecordHeader, reserved, 24);

static_assert(sizeof(DaStartRecord) == DA_START_REC_SIZE);
DA_CHECK_FIELD(DaStartRecord, startWord1, 32);
DA_CHECK_FIELD(DaStartRecord, boType, 36);
DA_CHECK_FIELD(DaStartRecord, startWord5, 40);
DA_CHECK_FIELD(DaStartRecord, startWord6, 44);
DA_CHECK_FIELD(DaStartRecord, startWord7, 48);
DA_CHECK_FIELD(DaStartRecord, startWord8, 52);
DA_CHECK_FIELD(DaStartRecord, startWord9, 56);
DA_CHECK_FIELD(DaStartRecord, startWord2, 60);
DA_CHECK_FIELD(DaStartRecord, startWord3, 64);
DA_CHECK_FIELD(DaStartRecord, boNameSize, 68);
DA_CHECK_FIELD(DaStartRecord, boNameOffset, 70);
DA_CHECK_FIELD(DaStartRecord, boDescSize, 72);
DA_CHECK_FIELD(DaStartRecord, boDescOffset, 74);
DA_CHECK_FIELD(DaStartRecord, appNameSize, 76);
DA_CHECK_FIELD(DaStartRecord, appNameOffset, 78);
DA_CHECK_FIELD(DaStartRecord, appDescSize, 80);
DA_CHECK_FIELD(DaStartRecord, appDescOffset, 82);
DA_CHECK_FIELD(DaStartRecord, reserved84, 84);

static_assert(sizeof(DaObjAttrRecord) == DA_OBJ_ATTR_REC_SIZE);
DA_CHECK_FIELD(DaObjAttrRecord, objID, 32);
DA_CHECK_FIELD(DaObjAttrRecord, objType, 36);
DA_CHECK_FIELD(DaObjAttrRecord, objFlags, 40);
DA_CHECK_FIELD(DaObjAttrRecord, uidLow, 44);
DA_CHECK_FIELD(DaObjAttrRecord, gidLow, 46);
DA_CHECK_FIELD(DaObjAttrRecord, mode, 48);
DA_CHECK_FIELD(DaObjAttrRecord, gap50, 50);
DA_CHECK_FIELD(DaObjAttrRecord, fourthTime, 52);
DA_CHECK_FIELD(DaObjAttrRecord, changeTime, 56);
DA_CHECK_FIELD(DaObjAttrRecord, modifyTime, 60);
DA_CHECK_FIELD(DaObjAttrRecord, accessTime, 64);
DA_CHECK_FIELD(DaObjAttrRecord, sizeLow, 68);
DA_CHECK_FIELD(DaObjAttrRecord, allocSizeLow, 72);
DA_CHECK_FIELD(DaObjAttrRecord, nameSize, 76);
DA_CHECK_FIELD(DaObjAttrRecord, nameOffset, 78);
DA_CHECK_FIELD(DaObjAttrRecord, rdev, 80);
DA_CHECK_FIELD(DaObjAttrRecord, uidHigh, 84);
DA_CHECK_FIELD(DaObjAttrRecord, gidHigh, 86);
DA_CHECK_FIELD(DaObjAttrRecord, sizeHigh, 88);
DA_CHECK_FIELD(DaObjAttrRecord, allocSizeHigh, 92);
DA_CHECK_FIELD(DaObjAttrRecord, reserved96, 96);
DA_CHECK_FIELD(DaObjAttrRecord, extra, 116);

// Only some of the converted words are pinned here; ntWord36, ntHalf98 and the other unpinned
// words of kNTAttrWords are held only by WordsFit below, which checks that they lie inside the
// layout but not where.
static_assert(sizeof(DaObjNTAttrRecord) == DA_OBJ_NTATTR_REC_SIZE);
DA_CHECK_FIELD(DaObjNTAttrRecord, objID, 32);
DA_CHECK_FIELD(DaObjNTAttrRecord, objType, 44);
DA_CHECK_FIELD(DaObjNTAttrRecord, objFlags, 48);
DA_CHECK_FIELD(DaObjNTAttrRecord, objTime, 76);
DA_CHECK_FIELD(DaObjNTAttrRecord, sizeLow, 84);
DA_CHECK_FIELD(DaObjNTAttrRecord, sizeHigh, 88);
DA_CHECK_FIELD(DaObjNTAttrRecord, ntWord92, 92);
DA_CHECK_FIELD(DaObjNTAttrRecord, ntHalf96, 96);
DA_CHECK_FIELD(DaObjNTAttrRecord, nameOffset, 102);
DA_CHECK_FIELD(DaObjNTAttrRecord, ntHalf106, 106);

static_assert(sizeof(DaObjDataRecord) == DA_OBJ_DATA_REC_SIZE);
DA_CHECK_FIELD(DaObjDataRecord, objID, 32);
DA_CHECK_FIELD(DaObjDataRecord, posLow, 36);
DA_CHECK_FIELD(DaObjDataRecord, posHigh, 40);
DA_CHECK_FIELD(DaObjDataRecord, objDataLenLow, 44);
DA_CHECK_FIELD(DaObjDataRecord, dataOffset, 46);
DA_CHECK_FIELD(DaObjDataRecord, compression, 48);
DA_CHECK_FIELD(DaObjDataRecord, coding, 52);
DA_CHECK_FIELD(DaObjDataRecord, objDataLenHigh, 56);
DA_CHECK_FIELD(DaObjDataRecord, bitmapBits, 58);
DA_CHECK_FIELD(DaObjDataRecord, reserved60, 60);

static_assert(sizeof(DaObjErrRecord) == DA_OBJ_ERR_REC_SIZE);
DA_CHECK_FIELD(DaObjErrRecord, objID, 32);
DA_CHECK_FIELD(DaObjErrRecord, errorCode, 36);
DA_CHECK_FIELD(DaObjErrRecord, nameSize, 40);
DA_CHECK_FIELD(DaObjErrRecord, nameOffset, 42);
DA_CHECK_FIELD(DaObjErrRecord, reserved44, 44);

static_assert(sizeof(DaObjEndRecord) == DA_OBJ_END_REC_SIZE);
DA_CHECK_FIELD(DaObjEndRecord, objID, 32);
DA_CHECK_FIELD(DaObjEndRecord, status, 36);
DA_CHECK_FIELD(DaObjEndRecord, reserved40, 40);

static_assert(sizeof(DaEndRecord) == DA_END_REC_SIZE);
DA_CHECK_FIELD(DaEndRecord, endWord1, 32);
DA_CHECK_FIELD(DaEndRecord, endWord2, 36);
DA_CHECK_FIELD(DaEndRecord, endWord3, 40);
DA_CHECK_FIELD(DaEndRecord, endWord4, 44);
DA_CHECK_FIELD(DaEndRecord, endWord5, 48);
DA_CHECK_FIELD(DaEndRecord, reserved52, 52);

// These two layouts have no converted words, so only their sizes are pinned; their converters go
// through CheckOnly.
static_assert(sizeof(DaNullRecord) == DA_NULL_REC_SIZE);
static_assert(sizeof(DaObjSysRec) == DA_OBJ_SYS_REC_SIZE);

// cryptWord40 to cryptWord56 are converted but not pinned here; WordsFit only keeps them inside
// the layout.
static_assert(sizeof(DaObjCryptRecord) == DA_OBJ_CRYPT_REC_SIZE);
DA_CHECK_FIELD(DaObjCryptRecord, cryptHalf32, 32);
DA_CHECK_FIELD(DaObjCryptRecord, cryptHalf34, 34);
DA_CHECK_FIELD(DaObjCryptRecord, cryptWord36, 36);
DA_CHECK_FIELD(DaObjCryptRecord, cryptWord60, 60);

namespace {

// Trace level of the refusal messages; the unknown-type message in HostNetRec uses its own level.
constexpr int kTraceLevel = 60;

// One converted word of a layout: its offset and width (2 or 4 bytes).
struct WireWord {
  // Byte offset from the start of the struct, the record header included.
  uint16_t offset;
  // Taken from sizeof the field, so retyping a field changes this value, and WordsFit rejects at
  // compile time anything but 2 or 4.
  uint8_t width;
};

// Builds each entry from the struct itself, so the tables follow the offsets and widths that the
// checks above pin.
#define DA_WORD(type, field) \
  WireWord { offsetof(type, field), sizeof(type::field) }

// Every block header word except reserved44 is swapped; reserved44 keeps its bytes as written.
constexpr WireWord kBlockWords[] = {
    DA_WORD(DaBlockHeader, magicCookie), DA_WORD(DaBlockHeader, byteOrderTag),
    DA_WORD(DaBlockHeader, daId),        DA_WORD(DaBlockHeader, reserved12),
    DA_WORD(DaBlockHeader, reserved16),  DA_WORD(DaBlockHeader, blkVersion),
    DA_WORD(DaBlockHeader, blkSeqNo),    DA_WORD(DaBlockHeader, blkSize),
    DA_WORD(DaBlockHeader, blkUsed),     DA_WORD(DaBlockHeader, reserved36),
    DA_WORD(DaBlockHeader, reserved40),
};

// Every record header word except reserved, which stays as written; the body words live in the
// per-type tables.
constexpr WireWord kRecHeaderWords[] = {
    DA_WORD(DaRecordHeader, magicCookie), DA_WORD(DaRecordHeader, recType),
    DA_WORD(DaRecordHeader, recSubType),  DA_WORD(DaRecordHeader, recVersion),
    DA_WORD(DaRecordHeader, recSeqNo),    DA_WORD(DaRecordHeader, recSize),
};

constexpr WireWord kStartWords[] = {
    DA_WORD(DaStartRecord, startWord1),    DA_WORD(DaStartRecord, boType),
    DA_WORD(DaStartRecord, startWord5),    DA_WORD(DaStartRecord, startWord6),
    DA_WORD(DaStartRecord, startWord7),    DA_WORD(DaStartRecord, startWord8),
    DA_WORD(DaStartRecord, startWord9),    DA_WORD(DaStartRecord, startWord2),
    DA_WORD(DaStartRecord, startWord3),    DA_WORD(DaStartRecord, boNameSize),
    DA_WORD(DaStartRecord, boNameOffset),  DA_WORD(DaStartRecord, boDescSize),
    DA_WORD(DaStartRecord, boDescOffset),  DA_WORD(DaStartRecord, appNameSize),
    DA_WORD(DaStartRecord, appNameOffset), DA_WORD(DaStartRecord, appDescSize),
    DA_WORD(DaStartRecord, appDescOffset),
};

// The gap at 50, the reserved bytes at 96 and the platform words at 116 stay as written.
constexpr WireWord kAttrWords[] = {
    DA_WORD(DaObjAttrRecord, objID),         DA_WORD(DaObjAttrRecord, objType),
    DA_WORD(DaObjAttrRecord, objFlags),      DA_WORD(DaObjAttrRecord, uidLow),
    DA_WORD(DaObjAttrRecord, gidLow),        DA_WORD(DaObjAttrRecord, mode),
    DA_WORD(DaObjAttrRecord, fourthTime),    DA_WORD(DaObjAttrRecord, changeTime),
    DA_WORD(DaObjAttrRecord, modifyTime),    DA_WORD(DaObjAttrRecord, accessTime),
    DA_WORD(DaObjAttrRecord, sizeLow),       DA_WORD(DaObjAttrRecord, allocSizeLow),
    DA_WORD(DaObjAttrRecord, nameSize),      DA_WORD(DaObjAttrRecord, nameOffset),
    DA_WORD(DaObjAttrRecord, rdev),          DA_WORD(DaObjAttrRecord, uidHigh),
    DA_WORD(DaObjAttrRecord, gidHigh),       DA_WORD(DaObjAttrRecord, sizeHigh),
    DA_WORD(DaObjAttrRecord, allocSizeHigh),
};

// Mixes 4-byte and 2-byte fields; each entry's width comes from its field, so ConvertWords picks
// the 32-bit or 16-bit swap per field.
constexpr WireWord kNTAttrWords[] = {
    DA_WORD(DaObjNTAttrRecord, objID),     DA_WORD(DaObjNTAttrRecord, ntWord36),
    DA_WORD(DaObjNTAttrRecord, ntWord40),  DA_WORD(DaObjNTAttrRecord, objType),
    DA_WORD(DaObjNTAttrRecord, objFlags),  DA_WORD(DaObjNTAttrRecord, ntWord52),
    DA_WORD(DaObjNTAttrRecord, ntWord56),  DA_WORD(DaObjNTAttrRecord, ntWord60),
    DA_WORD(DaObjNTAttrRecord, ntWord64),  DA_WORD(DaObjNTAttrRecord, ntWord68),
    DA_WORD(DaObjNTAttrRecord, ntWord72),  DA_WORD(DaObjNTAttrRecord, objTime),
    DA_WORD(DaObjNTAttrRecord, ntWord80),  DA_WORD(DaObjNTAttrRecord, sizeLow),
    DA_WORD(DaObjNTAttrRecord, sizeHigh),  DA_WORD(DaObjNTAttrRecord, ntWord92),
    DA_WORD(DaObjNTAttrRecord, ntHalf96),  DA_WORD(DaObjNTAttrRecord, ntHalf98),
    DA_WORD(DaObjNTAttrRecord, ntHalf100), DA_WORD(DaObjNTAttrRecord, nameOffset),
    DA_WORD(DaObjNTAttrRecord, ntHalf104), DA_WORD(DaObjNTAttrRecord, ntHalf106),
};

// objDataLenLow, dataOffset, objDataLenHigh and bitmapBits each have a neighbour two bytes on, so
// they are 2-byte words swapped with htons.
constexpr WireWord kDataWords[] = {
    DA_WORD(DaObjDataRecord, objID),      DA_WORD(DaObjDataRecord, posLow),
    DA_WORD(DaObjDataRecord, posHigh),    DA_WORD(DaObjDataRecord, objDataLenLow),
    DA_WORD(DaObjDataRecord, dataOffset), DA_WORD(DaObjDataRecord, compression),
    DA_WORD(DaObjDataRecord, coding),     DA_WORD(DaObjDataRecord, objDataLenHigh),
    DA_WORD(DaObjDataRecord, bitmapBits),
};

constexpr WireWord kErrWords[] = {
    DA_WORD(DaObjErrRecord, objID),
    DA_WORD(DaObjErrRecord, errorCode),
    DA_WORD(DaObjErrRecord, nameSize),
    DA_WORD(DaObjErrRecord, nameOffset),
};

constexpr WireWord kObjEndWords[] = {
    DA_WORD(DaObjEndRecord, objID),
    DA_WORD(DaObjEndRecord, status),
};

constexpr WireWord kEndWords[] = {
    DA_WORD(DaEndRecord, endWord1), DA_WORD(DaEndRecord, endWord2), DA_WORD(DaEndRecord, endWord3),
    DA_WORD(DaEndRecord, endWord4), DA_WORD(DaEndRecord, endWord5),
};

constexpr WireWord kCryptWords[] = {
    DA_WORD(DaObjCryptRecord, cryptHalf32), DA_WORD(DaObjCryptRecord, cryptHalf34),
    DA_WORD(DaObjCryptRecord, cryptWord36), DA_WORD(DaObjCryptRecord, cryptWord40),
    DA_WORD(DaObjCryptRecord, cryptWord44), DA_WORD(DaObjCryptRecord, cryptWord48),
    DA_WORD(DaObjCryptRecord, cryptWord52), DA_WORD(DaObjCryptRecord, cryptWord56),
    DA_WORD(DaObjCryptRecord, cryptWord60),
};

#undef DA_WORD

// Every word of a layout lies inside the layout's fixed size, so a converter that has
// checked `avail` against the fixed size stays inside the record.
constexpr bool WordsFit(std::span<const WireWord> words, size_t fixedSize) {
  // A width of 1 or 8, or a word running past fixedSize, makes the static_asserts below fail; for
  // example, offset 84 with width 4 needs a fixed size of at least 88.
  for (const WireWord& w : words) {
    if ((w.width != 2 && w.width != 4) || w.offset + w.width > fixedSize) return false;
  }
  return true;
}
static_assert(WordsFit(kBlockWords, DA_BLK_HEADER_SIZE));
static_assert(WordsFit(kRecHeaderWords, DA_REC_HEADER_SIZE));
static_assert(WordsFit(kStartWords, DA_START_REC_SIZE));
static_assert(WordsFit(kAttrWords, DA_OBJ_ATTR_REC_SIZE));
static_assert(WordsFit(kNTAttrWords, DA_OBJ_NTATTR_REC_SIZE));
static_assert(WordsFit(kDataWords, DA_OBJ_DATA_REC_SIZE));
static_assert(WordsFit(kErrWords, DA_OBJ_ERR_REC_SIZE));
static_assert(WordsFit(kObjEndWords, DA_OBJ_END_REC_SIZE));
static_assert(WordsFit(kEndWords, DA_END_REC_SIZE));
static_assert(WordsFit(kCryptWords, DA_OBJ_CRYPT_REC_SIZE));

enum class Order { kToNet, kToHost };

uint32_t Load32(const uint8_t* at) {
  uint32_t v;
  memcpy(&v, at, sizeof v);
  return v;
}

void Store32(uint8_t* at, uint32_t v) { memcpy(at, &v, sizeof v); }

// Turns the listed words of `base` around in place; memcpy keeps any alignment legal.
void ConvertWords(void* base, std::span<const WireWord> words, Order order) {
  // Each listed word is swapped on its own, so the order of a table's entries does not matter.
  // htonl and ntohl give the same bytes on a given host, none swapped on a big-endian one; on a
  // little-endian host 0x01020304 becomes 0x04030201 either way.
  uint8_t* const bytes = static_cast<uint8_t*>(base);
  for (const WireWord& w : words) {
    uint8_t* const at = bytes + w.offset;
    if (w.width == 4) {
      const uint32_t v = Load32(at);
      Store32(at, order == Order::kToNet ? htonl(v) : ntohl(v));
    } else {
      uint16_t v;
      memcpy(&v, at, sizeof v);
      v = order == Order::kToNet ? htons(v) : ntohs(v);
      memcpy(at, &v, sizeof v);
    }
  }
}

// Marks a record that does not fit its bytes (a stream failure for the caller).
int Refuse(const char* function, const char* what, uint64_t have, uint64_t need) {
  // Always returns -1 so callers can return its result directly; DaObjDataCheck and DaRecText call
  // it for the trace and the mark and return nullptr themselves.
  DBG_PLAIN(kTraceLevel, "%s: %s: %llu bytes, %llu needed", function, what,
            static_cast<unsigned long long>(have), static_cast<unsigned long long>(need));
  ERH_MARK(ERH_BAD_NUMBER, 0, function, ERH_LEVEL_CRITICAL);
  return -1;
}

// The body converter of one layout: checks the fixed size, then converts.
int ConvertBody(void* rec, size_t avail, std::span<const WireWord> words, size_t fixedSize,
                Order order, const char* function) {
  // Both checks come before any write, so a refused record is left unchanged.
  if (!rec) return Refuse(function, "no record", 0, fixedSize);
  if (avail < fixedSize)
    return Refuse(function, "record shorter than its layout", avail, fixedSize);
  ConvertWords(rec, words, order);
  return 0;
}

// A layout whose body is not converted: only its size is checked.
int CheckOnly(void* rec, size_t avail, size_t fixedSize, const char* function) {
  // With no words the order is never used; only the null and size checks run.
  return ConvertBody(rec, avail, {}, fixedSize, Order::kToNet, function);
}

const DaCvtTypeEntry* FindType(uint32_t recType) {
  // Linear scan up to the -1 row; the first matching row wins. The loop stops on the -1 row before
  // comparing it, so a recType of 0xFFFFFFFF finds no row.
  for (const DaCvtTypeEntry* row = cvtTypeTbl; row->recType != -1; ++row) {
    if (static_cast<uint32_t>(row->recType) == recType) return row;
  }
  return nullptr;
}

// The header's type and size, read in the given order without changing the buffer.
struct HeaderView {
  uint32_t recType;
  uint32_t recSize;
};

HeaderView ReadHeader(const void* rec, bool networkOrder) {
  // Reads through memcpy and converts only the local copies, so the checks that follow can refuse
  // a record without having changed it. In network order, a recSize stored as the bytes 00 00 01
  // 00 reads as 256.
  const uint8_t* const bytes = static_cast<const uint8_t*>(rec);
  HeaderView view{Load32(bytes + offsetof(DaRecordHeader, recType)),
                  Load32(bytes + offsetof(DaRecordHeader, recSize))};
  if (networkOrder) {
    view.recType = ntohl(view.recType);
    view.recSize = ntohl(view.recSize);
  }
  return view;
}

// The header is there to be read: a record and at least the header's bytes.
int CheckHeaderRoom(const void* rec, size_t avail, const char* function) {
  // Must pass before ReadHeader, which reads recType and recSize out of the header's bytes.
  if (!rec) return Refuse(function, "no record", 0, DA_REC_HEADER_SIZE);
  if (avail < DA_REC_HEADER_SIZE) {
    return Refuse(function, "fewer bytes than a record header", avail, DA_REC_HEADER_SIZE);
  }
  return 0;
}

// What both whole-record converters check before touching anything: recSize lies within
// `avail` and covers the type's fixed layout (the header alone for an unknown type).
int CheckRecSize(size_t avail, const HeaderView& view, const DaCvtTypeEntry* row,
                 const char* function) {
  // Compared with avail first, so a recSize of 5000 in a 4096-byte buffer is refused; once this
  // passes, the converters get recSize rather than avail as their limit.
  if (view.recSize > avail) {
    return Refuse(function, "recSize beyond the bytes available", avail, view.recSize);
  }
  // An unknown type (row null) only has to hold the header itself.
  const uint32_t fixedSize = row ? row->fixedSize : uint32_t{DA_REC_HEADER_SIZE};
  if (view.recSize < fixedSize) {
    DBG_PLAIN(kTraceLevel, "%s: record type %u", function, view.recType);
    return Refuse(function, "recSize below the record's layout", view.recSize, fixedSize);
  }
  return 0;
}

}  // namespace

extern "C" {

// ---- Body converters ----

int HostNetStartRec(void* rec, size_t avail) {
  return ConvertBody(rec, avail, kStartWords, DA_START_REC_SIZE, Order::kToNet, "HostNetStartRec");
}
int NetHostStartRec(void* rec, size_t avail) {
  return ConvertBody(rec, avail, kStartWords, DA_START_REC_SIZE, Order::kToHost, "NetHostStartRec");
}
int HostNetObjAttrRec(void* rec, size_t avail) {
  return ConvertBody(rec, avail, kAttrWords, DA_OBJ_ATTR_REC_SIZE, Order::kToNet,
                     "HostNetObjAttrRec");
}
int NetHostObjAttrRec(void* rec, size_t avail) {
  return ConvertBody(rec, avail, kAttrWords, DA_OBJ_ATTR_REC_SIZE, Order::kToHost,
                     "NetHostObjAttrRec");
}
int HostNetObjNTAttrRec(void* rec, size_t avail) {
  return ConvertBody(rec, avail, kNTAttrWords, DA_OBJ_NTATTR_REC_SIZE, Order::kToNet,
                     "HostNetObjNTAttrRec");
}
int NetHostObjNTAttrRec(void* rec, size_t avail) {
  return ConvertBody(rec, avail, kNTAttrWords, DA_OBJ_NTATTR_REC_SIZE, Order::kToHost,
                     "NetHostObjNTAttrRec");
}
int HostNetObjDataRec(void* rec, size_t avail) {
  return ConvertBody(rec, avail, kDataWords, DA_OBJ_DATA_REC_SIZE, Order::kToNet,
                     "HostNetObjDataRec");
}
int NetHostObjDataRec(void* rec, size_t avail) {
  return ConvertBody(rec, avail, kDataWords, DA_OBJ_DATA_REC_SIZE, Order::kToHost,
                     "NetHostObjDataRec");
}
int HostNetObjErrRec(void* rec, size_t avail) {
  return ConvertBody(rec, avail, kErrWords, DA_OBJ_ERR_REC_SIZE, Order::kToNet, "HostNetObjErrRec");
}
int NetHostObjErrRec(void* rec, size_t avail) {
  return ConvertBody(rec, avail, kErrWords, DA_OBJ_ERR_REC_SIZE, Order::kToHost,
                     "NetHostObjErrRec");
}
int HostNetObjEndRec(void* rec, size_t avail) {
  return ConvertBody(rec, avail, kObjEndWords, DA_OBJ_END_REC_SIZE, Order::kToNet,
                     "HostNetObjEndRec");
}
int NetHostObjEndRec(void* rec, size_t avail) {
  return ConvertBody(rec, avail, kObjEndWords, DA_OBJ_END_REC_SIZE, Order::kToHost,
                     "NetHostObjEndRec");
}
int HostNetEndRec(void* rec, size_t avail) {
  return ConvertBody(rec, avail, kEndWords, DA_END_REC_SIZE, Order::kToNet, "HostNetEndRec");
}
int NetHostEndRec(void* rec, size_t avail) {
  return ConvertBody(rec, avail, kEndWords, DA_END_REC_SIZE, Order::kToHost, "NetHostEndRec");
}
int HostNetObjCryptRec(void* rec, size_t avail) {
  return ConvertBody(rec, avail, kCryptWords, DA_OBJ_CRYPT_REC_SIZE, Order::kToNet,
                     "HostNetObjCryptRec");
}
int NetHostObjCryptRec(void* rec, size_t avail) {
  return ConvertBody(rec, avail, kCryptWords, DA_OBJ_CRYPT_REC_SIZE, Order::kToHost,
                     "NetHostObjCryptRec");
}
int HostNetNullRec(void* rec, size_t avail) {
  return CheckOnly(rec, avail, DA_NULL_REC_SIZE, "HostNetNullRec");
}
int NetHostNullRec(void* rec, size_t avail) {
  return CheckOnly(rec, avail, DA_NULL_REC_SIZE, "NetHostNullRec");
}
int HostNetObjSysRec(void* rec, size_t avail) {
  return CheckOnly(rec, avail, DA_OBJ_SYS_REC_SIZE, "HostNetObjSysRec");
}
int NetHostObjSysRec(void* rec, size_t avail) {
  return CheckOnly(rec, avail, DA_OBJ_SYS_REC_SIZE, "NetHostObjSysRec");
}

// Maps each record type to its fixed layout size and its pair of converters; the -1 row ends the
// table for FindType. Several types share a layout: DA_REC_OBJ_DIRDATA uses the data record's
// converters, and the rows for 12 and 10 reuse the attribute and NT attribute ones. In each row,
// fixedSize equals the size its converters check, so after CheckRecSize the body converters of the
// whole-record functions see enough bytes.
const DaCvtTypeEntry cvtTypeTbl[] = {
    {DA_REC_OBJ_DATA, DA_OBJ_DATA_REC_SIZE, HostNetObjDataRec, NetHostObjDataRec},
    {DA_REC_OBJ_ATTR, DA_OBJ_ATTR_REC_SIZE, HostNetObjAttrRec, NetHostObjAttrRec},
    {12, DA_OBJ_ATTR_REC_SIZE, HostNetObjAttrRec, NetHostObjAttrRec},
    {DA_REC_OBJ_NTATTR, DA_OBJ_NTATTR_REC_SIZE, HostNetObjNTAttrRec, NetHostObjNTAttrRec},
    {10, DA_OBJ_NTATTR_REC_SIZE, HostNetObjNTAttrRec, NetHostObjNTAttrRec},
    {DA_REC_OBJ_DIRDATA, DA_OBJ_DATA_REC_SIZE, HostNetObjDataRec, NetHostObjDataRec},
    {DA_REC_OBJ_END, DA_OBJ_END_REC_SIZE, HostNetObjEndRec, NetHostObjEndRec},
    {DA_REC_OBJ_SYS, DA_OBJ_SYS_REC_SIZE, HostNetObjSysRec, NetHostObjSysRec},
    {DA_REC_OBJ_ERR, DA_OBJ_ERR_REC_SIZE, HostNetObjErrRec, NetHostObjErrRec},
    {DA_REC_START, DA_START_REC_SIZE, HostNetStartRec, NetHostStartRec},
    {DA_REC_END, DA_END_REC_SIZE, HostNetEndRec, NetHostEndRec},
    {DA_REC_NULL, DA_NULL_REC_SIZE, HostNetNullRec, NetHostNullRec},
    {DA_REC_OBJ_CRYPT, DA_OBJ_CRYPT_REC_SIZE, HostNetObjCryptRec, NetHostObjCryptRec},
    {-1, 0, nullptr, nullptr},
};

// ---- Block header ----

void HostNetBlkHeader(DaBlockHeader* blk) {
  // A null block is ignored. The header's size is not checked, so the caller must supply all of
  // its bytes, up to reserved44.
  if (blk) ConvertWords(blk, kBlockWords, Order::kToNet);
}

void NetHostBlkHeader(DaBlockHeader* blk) {
  if (blk) ConvertWords(blk, kBlockWords, Order::kToHost);
}

// ---- Whole records ----

int HostNetRec(void* rec, size_t avail) {
  // Nothing in the buffer changes until every check has passed.
  if (CheckHeaderRoom(rec, avail, "HostNetRec") != 0) return -1;
  const HeaderView view = ReadHeader(rec, false);
  const DaCvtTypeEntry* const row = FindType(view.recType);
  if (!row) {
    // The writer built a record of a type it has no layout for: our own fault.
    DBG_PLAIN(-2, "HostNetRec: record type %u is not in cvtTypeTbl", view.recType);
    ERH_ASSERT_PACKED("HostNetRec", false);
    return -1;
  }
  if (CheckRecSize(avail, view, row, "HostNetRec") != 0) return -1;
  // recSize is passed as the limit and already covers row->fixedSize, the same size this converter
  // checks, so the body is converted here.
  if (row->hostNet(rec, view.recSize) != 0) return -1;
  // The header is swapped last, after recType and recSize were read in host order, so any -1 above
  // leaves the whole record in host order.
  ConvertWords(rec, kRecHeaderWords, Order::kToNet);
  return 0;
}

int NetHostRec(void* rec, size_t avail) {
  if (CheckHeaderRoom(rec, avail, "NetHostRec") != 0) return -1;
  // The header is still in network order here, so recType and recSize are read through ntohl.
  const HeaderView view = ReadHeader(rec, true);
  const DaCvtTypeEntry* const row = FindType(view.recType);
  if (CheckRecSize(avail, view, row, "NetHostRec") != 0) return -1;
  // The header is swapped before the body, so a record of unknown type still returns with a
  // host-order header, recType and recSize included.
  ConvertWords(rec, kRecHeaderWords, Order::kToHost);
  if (!row) {
    // From the stream (possibly a damaged medium): the record loop reports and skips it.
    DBG_PLAIN(kTraceLevel, "NetHostRec: record type %u has no layout; body left as it is",
              view.recType);
    return 0;
  }
  // The body converter gets recSize as its limit; CheckRecSize already made recSize cover the
  // fixed layout.
  return row->netHost(rec, view.recSize);
}

// ---- Checks for readers ----

uint32_t DaRecFixedSize(uint32_t recType) {
  const DaCvtTypeEntry* const row = FindType(recType);
  // 0 marks a type with no row; DaRecText then falls back to the header size.
  return row ? row->fixedSize : 0;
}

uint32_t DaObjDataLength(const DaObjDataRecord* rec) {
  if (!rec) return 0;
  // Reads the fields as they stand, so the record must already be in host order.
  uint32_t length = rec->objDataLenLow;
  // Older records carry only the 16-bit low part; from DA_REC_VERSION on, objDataLenHigh holds
  // bits 16 to 31. Low 0x0004 with high 0x0001 gives 0x10004 (65540), while an older record with
  // the same bytes yields 4.
  if (rec->hdr.recVersion >= DA_REC_VERSION) {
    length |= static_cast<uint32_t>(rec->objDataLenHigh) << 16;
  }
  return length;
}

const uint8_t* DaObjDataCheck(const DaObjDataRecord* rec, uint32_t* length) {
  // Cleared first, so a caller that ignores a nullptr result still reads a length of 0.
  if (length) *length = 0;
  if (!rec) {
    Refuse("DaObjDataCheck", "no record", 0, DA_OBJ_DATA_REC_SIZE);
    return nullptr;
  }
  const uint32_t recSize = rec->hdr.recSize;
  const uint32_t offset = rec->dataOffset;
  const uint32_t dataLength = DaObjDataLength(rec);
  if (recSize < DA_OBJ_DATA_REC_SIZE) {
    Refuse("DaObjDataCheck", "recSize below the data header", recSize, DA_OBJ_DATA_REC_SIZE);
    return nullptr;
  }
  // The payload may not start inside the fixed layout, so it never overlaps the fields read above.
  if (offset < DA_OBJ_DATA_REC_SIZE) {
    Refuse("DaObjDataCheck", "data offset inside the data header", offset, DA_OBJ_DATA_REC_SIZE);
    return nullptr;
  }
  // Summed in 64 bits: offset 100 with a length of 0xFFFFFFF0 would wrap to 84 in 32 bits and
  // pass, but here it ends past four billion and is refused.
  const uint64_t end = static_cast<uint64_t>(offset) + dataLength;
  if (end > recSize) {
    Refuse("DaObjDataCheck", "data beyond recSize", recSize, end);
    return nullptr;
  }
  if (length) *length = dataLength;
  // Points into the record itself, so it stays valid only as long as the record's buffer.
  return reinterpret_cast<const uint8_t*>(rec) + offset;
}

const char* DaRecText(const DaRecordHeader* rec, uint32_t offset, uint32_t size) {
  if (!rec) {
    Refuse("DaRecText", "no record", 0, DA_REC_HEADER_SIZE);
    return nullptr;
  }
  const uint32_t fixedSize = DaRecFixedSize(rec->recType);
  // Text may only start after the type's fixed layout, or after the header for a type with no row;
  // the sum below is taken in 64 bits for the same wrap reason as in DaObjDataCheck.
  const uint32_t start = fixedSize ? fixedSize : uint32_t{DA_REC_HEADER_SIZE};
  const uint64_t end = static_cast<uint64_t>(offset) + size;
  // An empty text is refused before text[size - 1] would read the byte before offset.
  if (size == 0) {
    Refuse("DaRecText", "empty text", 0, 1);
    return nullptr;
  }
  if (offset < start) {
    Refuse("DaRecText", "text inside the record's layout", offset, start);
    return nullptr;
  }
  if (end > rec->recSize) {
    Refuse("DaRecText", "text beyond recSize", rec->recSize, end);
    return nullptr;
  }
  const char* const text = reinterpret_cast<const char*>(rec) + offset;
  // size counts the terminating NUL: offset 120 with size 6 spans bytes 120 to 125, and byte 125
  // must be zero, so the returned string never runs past recSize. An earlier NUL only shortens it.
  if (text[size - 1] != '\0') {
    Refuse("DaRecText", "text not ended within its size", size, size + 1);
    return nullptr;
  }
  return text;
}

}  // extern "C"
