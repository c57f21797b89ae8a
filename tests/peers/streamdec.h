// Stream decoder for tests and the stream lister: reads the blocks that a backup data path
// carried (a file-mode output file, a file stored by the test media agent, or bytes in
// memory) and groups their records into the objects of the backup: per object its
// attribute fields, its data, system, end and error records, plus the start and end records
// of the stream and totals.
//
// Block and record headers are checked by the test media agent's StreamChecker (fakema.h),
// which reads them with its own constants and code; this module adds the framing of a
// stored stream (blocks back to back, each of the blkSize its header gives), the reading of
// the record bodies, and the rules of how a backup orders records per object. Neither links
// nor includes any module of the agents, so a format fault on the agent's side cannot
// cancel itself out. Every fault lands in Listing::errors; nothing from the input asserts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fakema.h"

namespace streamdec {

// Object type codes of the attribute record.
enum : uint32_t {
  kObjUnknown = 0,
  kObjDirectory = 1,
  kObjFile = 2,
  kObjPipe = 3,
  kObjBlockDevice = 4,
  kObjCharDevice = 5,
  kObjSymlink = 6,
  kObjSocket = 7,
  kObjDirectory9 = 9,
  kObjNamedFile = 10,
  kObjDirectory11 = 11,
  kObjDoor = 12,
};

// Object flag bits of the attribute record.
enum : uint32_t {
  kFlagLastLink = 0x1,     // last name of a hard-link group: carries the data
  kFlagFurtherLink = 0x2,  // further name of a hard-link group: attributes only
  kFlagAcl = 0x4,
  kFlagSparse = 0x8,
  kFlagMountPoint = 0x10,
  kFlagHasXattr = 0x2000,
  kFlagIsXattr = 0x4000,
};

// Sub types of system records (type 2) that the lister names.
enum : uint32_t {
  kSysOesData = 34,
  kSysXattr = 39,
  kSysAcl = 43,
};

// Sub type of a data record that holds a directory's entry names.
inline constexpr uint32_t kSubDirList = 10;

// One record as read (kept with Options::keepRecords).
struct Record {
  uint32_t type = 0;
  uint32_t subType = 0;
  uint32_t seqNo = 0;
  uint32_t size = 0;    // recSize
  uint64_t block = 0;   // index of the block that holds it, from 0
  uint32_t offset = 0;  // in that block
  bool clean = true;    // the header checks found nothing wrong with it
  // Data records (types 3 and 9): the data header.
  uint32_t dataLen = 0;
  uint64_t position = 0;
  uint32_t compression = 0;
  uint32_t coding = 0;
  uint32_t bitmapBits = 0;
  // End record: the object's status; error record: the system error number.
  uint32_t status = 0;
  // Extended-attribute containers: the kind of the record inside (1 to 5), 0 unknown.
  uint32_t xattrKind = 0;
  // ... and that record's own sub type (read in the container's byte order).
  uint32_t xattrSubType = 0;
};

enum class ObjectEnd {
  kNone,   // no end or error record (a further hard-link name, or the stream broke off)
  kEnd,    // object end record
  kError,  // error record
};

// One object: an attribute record and the records that follow it up to its end or error
// record. An error record that follows no attribute record makes an object of its own
// (type 0, its path as the name).
struct Object {
  uint32_t attrType = fakema::kRecObjAttr;  // record type of the attribute record (1 or 12)
  bool hasAttr = true;
  uint32_t attrSize = 0;  // recSize of the attribute record
  uint32_t objId = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // the 16-bit mode word
  uint32_t ctime = 0, mtime = 0, atime = 0;
  uint64_t size = 0;  // the attribute record's byte size
  uint64_t allocSize = 0;
  uint32_t rdev = 0;
  std::string name;
  uint32_t firstSeqNo = 0;  // recSeqNo of its first record

  uint64_t dataRecords = 0;
  uint64_t dataBytes = 0;  // sum of the data lengths of its data records
  uint64_t dirListRecords = 0;
  uint64_t dirEntries = 0;  // names in its directory-list records
  uint64_t compressedRecords = 0;
  uint64_t encodedRecords = 0;
  uint32_t compression = 0;  // the last non-zero compression word
  uint32_t coding = 0;       // the last non-zero coding word
  std::string linkTarget;    // a symbolic link's target (its data record, NUL removed)

  uint64_t sysRecords = 0;
  uint64_t aclRecords = 0;
  uint64_t xattrRecords = 0;  // extended-attribute containers
  uint64_t xattrs = 0;        // of them, those that open an extended attribute (kind 1)
  uint64_t otherRecords = 0;  // records of types the backup does not write per object

  ObjectEnd end = ObjectEnd::kNone;
  uint32_t endStatus = 0;  // of the end record
  uint32_t errorCode = 0;  // of the error record
  std::string errorPath;   // of the error record

  std::vector<Record> records;  // with Options::keepRecords, in stream order

  bool IsDirectory() const {
    return type == kObjDirectory || type == kObjDirectory9 || type == kObjDirectory11;
  }
  bool IsFurtherLink() const { return (flags & kFlagFurtherLink) != 0; }
};

struct Totals {
  uint64_t blocks = 0;
  uint64_t usedBytes = 0;  // sum of blkUsed
  uint64_t records = 0;
  uint64_t objects = 0;
  uint64_t files = 0;
  uint64_t directories = 0;
  uint64_t links = 0;  // symbolic links
  uint64_t otherObjects = 0;
  uint64_t furtherLinks = 0;  // hard-link names without data of their own
  uint64_t errors = 0;        // error records
  uint64_t dataRecords = 0;
  uint64_t dataBytes = 0;
  uint64_t compressedRecords = 0;
  uint64_t encodedRecords = 0;
  uint64_t sysRecords = 0;
  uint64_t nullRecords = 0;
};

struct Listing;

struct Options {
  // Keep every object in Listing::objects; without it a long stream takes no memory per
  // object (use onObject).
  bool keepObjects = true;
  // Keep every record in Object::records (for a listing of records or a test).
  bool keepRecords = true;
  // Called with every object once it is complete (its end or error record, the next
  // object, the end record or the end of the stream), in stream order, and with the
  // listing so far (DA id, block size and start record known; errors up to here).
  std::function<void(const Object&, const Listing&)> onObject;
  // The stream must begin with a start record and end with an end record.
  bool checkFrame = true;
  // The DA id every block must carry; -1: the first block's.
  int64_t daId = -1;
};

struct Listing {
  uint32_t daId = 0;
  uint32_t blockSize = 0;  // blkSize of the first block
  fakema::StartRecord start;
  fakema::EndRecord end;
  std::vector<Object> objects;
  Totals totals;
  uint64_t recordsByType[fakema::kRecTypeCount] = {};
  // Format faults, in the order found: block and record header faults as the checker words
  // them ("block N: ..."), then the grouping of records and the framing of the file.
  std::vector<std::string> errors;

  bool Clean() const { return errors.empty(); }
};

// Decodes a stream fed in pieces of any size; blocks are taken back to back, each as long
// as its header's blkSize, which must be the same for every block.
class Decoder {
 public:
  explicit Decoder(const Options& options = Options());
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Takes the next bytes of the stream. After a fault that leaves the rest unreadable (a
  // block header whose magic or size is wrong) the remaining bytes are only counted.
  void Feed(const uint8_t* data, size_t size);
  // Ends the stream: reports a partial block at the end, a missing end record and an
  // object still open; returns the listing. The decoder is spent afterwards.
  Listing Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The whole stream in memory.
Listing DecodeBytes(std::string_view bytes, const Options& options = Options());
// A stream read from a descriptor up to its end; a read failure is an error of the listing.
Listing DecodeFd(int fd, const Options& options = Options());
// A stream in a file; "-" reads standard input. A file that cannot be opened is an error.
Listing DecodeFile(const std::string& path, const Options& options = Options());

// The type letter of an object: d directory, f file, l symbolic link, p pipe, b block
// device, c character device, s socket, n named file, D door, H and d for the other
// directory kinds, ? unknown.
char TypeLetter(uint32_t type);
// One line of the listing for an object:
//   "T PERM SIZE DATA RECS STATE FLAGS NAME[ -> TARGET]"
// STATE is "ok", "end N" (non-zero end status), "err N" (error record), "link" (a further
// hard-link name with attributes only) or "open" (no end record); FLAGS are letters or "-":
// z compressed, e encoded, a ACL, x extended attributes, m mount point, s sparse.
std::string FormatObject(const Object& object);
// Per record of an object, one indented line (for a verbose listing).
std::string FormatRecord(const Record& record);
// The start and end records' key fields, one line each ("start: ...", "end: ...").
std::string FormatStart(const Listing& listing);
std::string FormatEnd(const Listing& listing);
// Two lines:
//   "totals: objects N files N directories N links N other N hardlinks N errors N data N"
//   "records: blocks N records N data N compressed N encoded N system N null N"
std::string FormatTotals(const Totals& totals);
// The lines before the objects: "stream: DA id N, block size N", the start line and the
// column header.
std::string FormatHead(const Listing& listing);
// The lines after the objects: the end line and the totals.
std::string FormatTail(const Listing& listing);
// The whole listing: the head, one line per object (and its records when `records` is
// true), the tail. Errors are not part of it.
std::string FormatListing(const Listing& listing, bool records = false);

}  // namespace streamdec
