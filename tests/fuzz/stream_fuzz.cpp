// The stream's block and record checks and byte-order converters: fuzzed blocks go
// through the real block reader (ring.h, RbmRead) in a fuzzed ring geometry, and every
// record it hands out is held to what the reader promises the record loop: it lies whole
// inside the used part of the held block, at a multiple of 8, at least as long as its
// header and its type's fixed part; a data record's data and a record's texts lie inside
// it; a record of a known type converted back to network order and again to host order
// gives the same bytes.
//
// Input: two bytes of buffer size (little-endian; 64 to 16,384), one byte of block offset
// inside the buffer (0 to 63), one byte of ring size (bits 0-5: 1 to 64 buffers; bit 6:
// the geometry names a segment one byte short; bit 7: the media agent follows a script),
// then, with a script, one byte of flags (0x01 through the network child's connection,
// 0x02 with a session manager, 0x04 the reader opens the path as an agent starts, RbmInit
// through its network child, or with 0x08 straight to the local media agent; 0x10 its
// first message is the script's first step, not the geometry; on a reopen, the script
// answers the reader's open; 0x20, 0x40: on a reopen, the media agent's, the session
// manager's connection is closed before it), one byte of script
// length and the script (ring.h), and then the stream: the blocks one after the other, each filling
// a buffer from its block offset on (a stream longer than the ring goes into the buffers that come
// back).
#include <stdint.h>
#include <string.h>

#include <string_view>
#include <vector>

#include "da/dacmn/dacmn.h"
#include "da/rda/rdabuf.h"
#include "fuzzutil.h"
#include "ipc/ipc.h"
#include "kz2df/darecfmt.h"
#include "ring.h"

namespace {

constexpr int32_t kMaxBufSize = 16384;
constexpr int32_t kMaxBufNum = 64;
constexpr int kMaxRecords = 1 << 16;

vexa_fuzz::Ring& TheRing() {
  static vexa_fuzz::Ring ring(size_t(kMaxBufSize) * kMaxBufNum);
  return ring;
}

// A text of a record (offset and size of the record's fields) must lie inside it.
void CheckText(const DaRecordHeader* rec, uint32_t offset, uint32_t size) {
  if (const char* text = DaRecText(rec, offset, size)) {
    const char* const start = reinterpret_cast<const char*>(rec);
    if (text < start || text + strlen(text) >= start + rec->recSize)
      vexa_fuzz::Fail("a record's text runs past the record");
  }
}

void CheckRecord(const DaRecordHeader* rec) {
  const RdaPtd* const rda = RdaGetPtd();
  const char* const at = reinterpret_cast<const char*>(rec);
  const char* const block = rda->blkPtr;
  if (!block) vexa_fuzz::Fail("a record is handed out while no block is held");
  const uint64_t offset = uint64_t(at - block);
  if (rda->blkUsed > uint32_t(rda->blkSize)) vexa_fuzz::Fail("the used length exceeds the block");
  if (offset < DA_BLK_HEADER_SIZE || offset % DA_REC_ALIGN != 0)
    vexa_fuzz::Fail("a record starts where no record may start");
  if (rec->recSize < DA_REC_HEADER_SIZE || offset + rec->recSize > rda->blkUsed)
    vexa_fuzz::Fail("a record runs past the used part of its block");
  if (rec->recSize < DaRecFixedSize(rec->recType))
    vexa_fuzz::Fail("a record is shorter than its type's fixed part");

  // Its texts and data lie inside it.
  switch (rec->recType) {
    case DA_REC_START: {
      const auto* s = reinterpret_cast<const DaStartRecord*>(rec);
      CheckText(rec, s->boNameOffset, s->boNameSize);
      CheckText(rec, s->boDescOffset, s->boDescSize);
      CheckText(rec, s->appNameOffset, s->appNameSize);
      CheckText(rec, s->appDescOffset, s->appDescSize);
      break;
    }
    case DA_REC_OBJ_ATTR: {
      const auto* a = reinterpret_cast<const DaObjAttrRecord*>(rec);
      CheckText(rec, a->nameOffset, a->nameSize);
      break;
    }
    case DA_REC_OBJ_ERR: {
      const auto* e = reinterpret_cast<const DaObjErrRecord*>(rec);
      CheckText(rec, e->nameOffset, e->nameSize);
      break;
    }
    case DA_REC_OBJ_DATA:
    case DA_REC_OBJ_DIRDATA: {
      const auto* d = reinterpret_cast<const DaObjDataRecord*>(rec);
      uint32_t length = 0;
      if (const uint8_t* data = DaObjDataCheck(d, &length)) {
        const uint8_t* const start = reinterpret_cast<const uint8_t*>(rec);
        if (data < start || data + length > start + rec->recSize)
          vexa_fuzz::Fail("a data record's data runs past the record");
      }
      break;
    }
    default:
      break;
  }

  // Back to network order and again to host order: the same bytes. (A type the converters
  // do not know is handed out unconverted for the loop to skip; the writers never make one.)
  if (DaRecFixedSize(rec->recType) == 0) return;
  std::vector<uint64_t> copy((rec->recSize + 7) / 8);
  memcpy(copy.data(), rec, rec->recSize);
  if (HostNetRec(copy.data(), rec->recSize) != 0)
    vexa_fuzz::Fail("a record the reader accepted cannot be converted back");
  if (NetHostRec(copy.data(), rec->recSize) != 0)
    vexa_fuzz::Fail("a converted record cannot be converted again");
  if (memcmp(copy.data(), rec, rec->recSize) != 0)
    vexa_fuzz::Fail("a record converted there and back differs");
}

void CheckBlockHeader() {
  const RdaPtd* const rda = RdaGetPtd();
  if (!rda->blkPtr) return;
  DaBlockHeader copy;
  memcpy(&copy, rda->blkPtr, sizeof copy);
  HostNetBlkHeader(&copy);
  NetHostBlkHeader(&copy);
  if (memcmp(&copy, rda->blkPtr, sizeof copy) != 0)
    vexa_fuzz::Fail("a block header converted there and back differs");
}

}  // namespace

// RbmInit's network child is the harness: its fork becomes the ring's connection.
extern "C" int __wrap_KZ2_CreateRDANetIO(const char*, const char*, const char*, const char*, int) {
  DacmnGetPtd()->maIpcHandle = TheRing().ChildConnection();
  return 1;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::StartLibrary("VOLRESTORE");
  IpcInit();
  TheRing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  const vexa_fuzz::RingInput ringInput(TheRing());
  if (size < 4) return 0;
  vexa_fuzz::RingGeometry g;
  g.bufSize = 64 + (data[0] | (data[1] << 8)) % (kMaxBufSize - 64 + 1);
  g.bufOffset = data[2] % 64;
  g.bufNum = 1 + (data[3] & 0x3F);
  int64_t declared = int64_t(g.bufNum) * g.bufSize;
  if (data[3] & 0x40) declared -= 1;
  if (g.BlockOffset() >= uint32_t(g.bufSize)) return 0;
  int opened = 0;
  if (data[3] & 0x80) {
    if (size < 6 || size - 6 < data[5]) return 0;
    const std::string_view script(reinterpret_cast<const char*>(data + 6), data[5]);
    const size_t header = 6 + size_t(data[5]);
    opened = TheRing().ServeScript(g, declared, script, data[4] & 0x01, data[4] & 0x02,
                                   data[4] & 0x04, data[4] & 0x08, data[4] & 0x10,
                                   (data[4] >> 5) & 3, data + header, size - header);
  } else {
    opened = TheRing().Serve(g, declared, data + 4, size - 4);
  }
  if (opened != 1) return 0;
  CheckBlockHeader();
  for (int n = 0; n < kMaxRecords; ++n) {
    const DaRecordHeader* const rec = RbmRead();
    if (!rec) break;
    CheckBlockHeader();
    CheckRecord(rec);
  }
  return 0;
}
