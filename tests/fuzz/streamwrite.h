// Stream files for seeds, made record by record where the backup agent cannot make them on
// this machine (object errors, OES data sets, damaged records): records are built in host
// order in the stream format's own structures, numbered, converted by the format's own
// converters (HostNetRec) and packed into 8,192-byte blocks behind converted block headers,
// as the backup's buffer manager and network child write a stream file.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "da/rda/rdasw.h"
#include "fuzzutil.h"
#include "kz2df/darecfmt.h"

namespace vexa_fuzz {

class StreamFile {
 public:
  static constexpr uint32_t kBlockSize = 8192;

  // A record of `size` bytes (zeroed, at least a header) with its header filled.
  static std::vector<char> Record(uint32_t type, uint32_t subType, uint32_t size) {
    std::vector<char> bytes(size < DA_REC_HEADER_SIZE ? DA_REC_HEADER_SIZE : size, 0);
    auto* const hdr = reinterpret_cast<DaRecordHeader*>(bytes.data());
    hdr->magicCookie = DA_REC_MAGIC;
    hdr->recType = type;
    hdr->recSubType = subType;
    hdr->recVersion = DA_REC_VERSION;
    hdr->recSize = uint32_t(bytes.size());
    return bytes;
  }

  void Add(std::vector<char> rec) {
    auto* const hdr = reinterpret_cast<DaRecordHeader*>(rec.data());
    hdr->recSeqNo = recSeqNo_++;
    const size_t aligned = (rec.size() + 7) & ~size_t(7);
    if (block_.empty() || block_.size() + aligned > kBlockSize) NewBlock();
    if (HostNetRec(rec.data(), rec.size()) != 0) Fail("a seed record cannot be converted");
    block_.append(rec.data(), rec.size());
    block_.resize(block_.size() + (aligned - rec.size()), '\0');
  }

  // A start record of backup type `boType` (2 the volume backup, 1 the raw backup).
  void Start(uint32_t boType = 2) {
    const char texts[] = "02 fuzz:/ //\0seed\0VOLBACKUP\0seeds\0";
    std::vector<char> rec =
        Record(DA_REC_START, DA_REC_SUBTYPE_PLAIN, DA_START_REC_SIZE + uint32_t(sizeof texts - 1));
    auto* const s = reinterpret_cast<DaStartRecord*>(rec.data());
    s->boType = boType;
    s->startWord2 = 1700000000;
    uint16_t at = DA_START_REC_SIZE;
    uint16_t* const fields[][2] = {{&s->boNameSize, &s->boNameOffset},
                                   {&s->boDescSize, &s->boDescOffset},
                                   {&s->appNameSize, &s->appNameOffset},
                                   {&s->appDescSize, &s->appDescOffset}};
    const char* text = texts;
    for (auto& field : fields) {
      const uint16_t n = uint16_t(strlen(text) + 1);
      *field[0] = n;
      *field[1] = at;
      at = uint16_t(at + n);
      text += n;
    }
    memcpy(rec.data() + DA_START_REC_SIZE, texts, sizeof texts - 1);
    recSeqNo_ = 0;
    Add(rec);
  }

  void Attr(uint32_t id, uint32_t type, uint32_t mode, const std::string& name, uint64_t size = 0,
            uint32_t flags = 0) {
    Add(AttrRecord(id, type, mode, name, size, flags));
  }
  // An attribute record (`recType` DA_REC_OBJ_XATTR: an extended attribute's, for a container).
  static std::vector<char> AttrRecord(uint32_t id, uint32_t type, uint32_t mode,
                                      const std::string& name, uint64_t size = 0,
                                      uint32_t flags = 0, uint32_t recType = DA_REC_OBJ_ATTR) {
    std::vector<char> rec =
        Record(recType, DA_REC_SUBTYPE_ATTR, DA_OBJ_ATTR_REC_SIZE + uint32_t(name.size()) + 1);
    auto* const a = reinterpret_cast<DaObjAttrRecord*>(rec.data());
    a->objID = id;
    a->objType = type;
    a->objFlags = flags;
    a->mode = uint16_t(mode);
    a->changeTime = a->modifyTime = 1600000000;
    a->accessTime = 1600000001;
    a->sizeLow = a->allocSizeLow = uint32_t(size);
    a->sizeHigh = a->allocSizeHigh = uint32_t(size >> 32);
    a->nameSize = uint16_t(name.size() + 1);
    a->nameOffset = DA_OBJ_ATTR_REC_SIZE;
    memcpy(rec.data() + DA_OBJ_ATTR_REC_SIZE, name.c_str(), name.size() + 1);
    return rec;
  }

  // A data record's bytes (type 3, or `type`/`subType` in its layout, as the OES data).
  static std::vector<char> DataRecord(uint32_t id, std::string_view data, uint64_t position = 0,
                                      uint32_t type = DA_REC_OBJ_DATA,
                                      uint32_t subType = DA_REC_SUBTYPE_PLAIN) {
    std::vector<char> rec = Record(type, subType, DA_OBJ_DATA_REC_SIZE + uint32_t(data.size()));
    auto* const d = reinterpret_cast<DaObjDataRecord*>(rec.data());
    d->objID = id;
    d->posLow = uint32_t(position);
    d->posHigh = uint32_t(position >> 32);
    d->objDataLenLow = uint16_t(data.size() & 0xFFFF);
    d->objDataLenHigh = uint16_t(data.size() >> 16);
    d->dataOffset = DA_OBJ_DATA_REC_SIZE;
    if (!data.empty()) memcpy(rec.data() + DA_OBJ_DATA_REC_SIZE, data.data(), data.size());
    return rec;
  }
  void Data(uint32_t id, std::string_view data, uint64_t position = 0) {
    Add(DataRecord(id, data, position));
  }

  void Err(uint32_t id, const std::string& path, uint32_t error) {
    Add(ErrRecord(id, path, error));
  }
  static std::vector<char> ErrRecord(uint32_t id, const std::string& path, uint32_t error) {
    std::vector<char> rec = Record(DA_REC_OBJ_ERR, DA_REC_SUBTYPE_PLAIN,
                                   DA_OBJ_ERR_REC_SIZE + uint32_t(path.size()) + 1);
    auto* const e = reinterpret_cast<DaObjErrRecord*>(rec.data());
    e->objID = id;
    e->errorCode = error;
    e->nameSize = uint16_t(path.size() + 1);
    e->nameOffset = DA_OBJ_ERR_REC_SIZE;
    memcpy(rec.data() + DA_OBJ_ERR_REC_SIZE, path.c_str(), path.size() + 1);
    return rec;
  }

  void End(uint32_t id, uint32_t status = 0) { Add(EndRecord(id, status)); }
  static std::vector<char> EndRecord(uint32_t id, uint32_t status = 0) {
    std::vector<char> rec = Record(DA_REC_OBJ_END, DA_REC_SUBTYPE_PLAIN, DA_OBJ_END_REC_SIZE);
    auto* const e = reinterpret_cast<DaObjEndRecord*>(rec.data());
    e->objID = id;
    e->status = status;
    return rec;
  }

  // An extended attribute's record `inner` (this host's order, as the writer leaves it) in
  // its container, a system record of sub type SYS_REC_SOL9_XATTR.
  void Container(uint32_t id, const std::vector<char>& inner) {
    std::vector<char> rec = Record(DA_REC_OBJ_SYS, SYS_REC_SOL9_XATTR,
                                   uint32_t(sizeof(RdaXattrContainer) + inner.size()));
    auto* const c = reinterpret_cast<RdaXattrContainer*>(rec.data());
    c->objectId = id;
    c->innerSize = uint32_t(inner.size());
    c->innerOffset = sizeof(RdaXattrContainer);
    c->kind = reinterpret_cast<const DaRecordHeader*>(inner.data())->recType;
    memcpy(rec.data() + sizeof(RdaXattrContainer), inner.data(), inner.size());
    Add(rec);
  }

  // A system record of `subType` whose body (after the 32-byte header) is `body`.
  void Sys(uint32_t subType, std::string_view body) {
    std::vector<char> rec =
        Record(DA_REC_OBJ_SYS, subType, DA_OBJ_SYS_REC_SIZE + uint32_t(body.size()));
    memcpy(rec.data() + DA_OBJ_SYS_REC_SIZE, body.data(), body.size());
    Add(rec);
  }

  void StreamEnd() {
    std::vector<char> rec = Record(DA_REC_END, DA_REC_SUBTYPE_ATTR, DA_END_REC_SIZE);
    reinterpret_cast<DaEndRecord*>(rec.data())->endWord3 = 1700000001;
    Add(rec);
  }

  // The stream file: every block whole.
  std::string Bytes() {
    Flush();
    return out_;
  }

 private:
  void NewBlock() {
    Flush();
    block_.assign(DA_BLK_HEADER_SIZE, '\0');
  }
  void Flush() {
    if (block_.empty()) return;
    DaBlockHeader hdr = {};
    hdr.magicCookie = DA_BLK_MAGIC;
    hdr.byteOrderTag = DA_BLK_BYTE_ORDER_TAG;
    hdr.daId = 4711;
    hdr.reserved16 = DA_BLK_RESERVED16_VALUE;
    hdr.blkVersion = DA_BLK_VERSION;
    hdr.blkSeqNo = blkSeqNo_++;
    hdr.blkSize = kBlockSize;
    hdr.blkUsed = uint32_t(block_.size());
    HostNetBlkHeader(&hdr);
    memcpy(block_.data(), &hdr, sizeof hdr);
    block_.resize(kBlockSize, '\0');
    out_ += block_;
    block_.clear();
  }

  std::string out_;
  std::string block_;
  uint32_t blkSeqNo_ = 0;
  uint32_t recSeqNo_ = 0;
};

}  // namespace vexa_fuzz
