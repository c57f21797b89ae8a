// Record builders and writers (see recwrite.h): the layout of every record the backup side
// builds (header, data header, attribute, error and end bodies, sequence numbers), and the
// start, end, attribute, error, object end, data, null and link-text records, each built
// in place in the current block of the buffer manager and committed with BmWrite. Called by
// the backup agents' mains, the tree walk, the Linux layer, the compression path, rawsave
// and the OES plug-in.
// Rules: a record is filled only inside the room BmAlloc granted and never touched after
// BmWrite; every text length that goes into a 16-bit field is checked before the record
// is laid out, so a text can neither overflow the room nor be cut by its size field.
#include "da/dacmn/recwrite.h"

#include <string.h>

#include <algorithm>
#include <initializer_list>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "da/dacmn/bdabuf.h"
#include "kz2df/darecfmt.h"

CMN_SOURCE_ID("da/dacmn/recwrite.cpp");

namespace {

constexpr int kTraceLevel = 23;
constexpr uint32_t kMaxText = 0xFFFF;  // sizes and offsets of texts are 16-bit fields

// Zeroes the fixed part of a record and fills its header with the next sequence number.
void StartRecord(void* room, uint32_t fixedSize, uint32_t type, uint32_t subType,
                 uint32_t recSize) {
  memset(room, 0, fixedSize);
  RmFillHeader(room, type, subType, RmTakeSeqNo(), recSize);
}

inline uint32_t SaturatingAdd(uint32_t a, uint32_t b) {
  return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

// A record with a text of `textLength` characters after a fixed part: its size, or 0
// (reported like any record that can never fit) when the text's size does not fit its
// 16-bit field.
uint32_t SizeWithText(const char* function, uint32_t fixedSize, size_t textLength) {
  if (textLength + 1 > kMaxText) {
    const unsigned long needed = static_cast<unsigned long>(fixedSize) + textLength + 1;
    ERH_REPORT_MSG(function, ERH_LEVEL_CRITICAL, kMsgDaRecordTooBig, needed,
                   static_cast<unsigned long>(fixedSize + kMaxText));
    return 0;
  }
  return fixedSize + static_cast<uint32_t>(textLength) + 1;
}

// Shortens a text length by up to `excess` bytes without ending inside a UTF-8 sequence;
// the bytes taken away.
size_t Shorten(const char* text, size_t* length, size_t excess) {
  if (excess == 0 || *length == 0) return 0;
  size_t kept = *length > excess ? *length - excess : 0;
  while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;
  const size_t taken = *length - kept;
  *length = kept;
  return taken;
}

// Copies a text with its NUL to the record at *offset and sets its size and offset.
void PutText(char* rec, uint32_t* offset, const char* text, size_t length, uint16_t* sizeField,
             uint16_t* offsetField) {
  memcpy(rec + *offset, text, length);
  rec[*offset + length] = '\0';
  *sizeField = static_cast<uint16_t>(length + 1);
  *offsetField = static_cast<uint16_t>(*offset);
  *offset += static_cast<uint32_t>(length + 1);
}

}  // namespace

extern "C" {

// ---- Record builders ----------------------------------------------------------------------

void RmFillObjAttr(void* room, uint32_t recType, uint32_t recSubType, uint32_t seqNo,
                   const BdaObjStat* obj, const char* name, size_t length) {
  memset(room, 0, DA_OBJ_ATTR_REC_SIZE);
  RmFillHeader(room, recType, recSubType, seqNo,
               DA_OBJ_ATTR_REC_SIZE + static_cast<uint32_t>(length) + 1);
  DaObjAttrRecord* const rec = static_cast<DaObjAttrRecord*>(room);
  const uint64_t fileSize = static_cast<uint64_t>(obj->size);
  const uint64_t allocSize = static_cast<uint64_t>(obj->allocSize);
  rec->objID = obj->objectId;
  rec->objType = static_cast<uint32_t>(obj->type);
  rec->objFlags = obj->flags;
  rec->uidLow = static_cast<uint16_t>(obj->uid);
  rec->gidLow = static_cast<uint16_t>(obj->gid);
  rec->mode = static_cast<uint16_t>(obj->mode);
  rec->fourthTime = 0;
  rec->changeTime = obj->ctime;
  rec->modifyTime = obj->mtime;
  rec->accessTime = obj->atime;
  rec->sizeLow = static_cast<uint32_t>(fileSize);
  rec->allocSizeLow = static_cast<uint32_t>(allocSize);
  rec->nameSize = static_cast<uint16_t>(length + 1);
  rec->nameOffset = DA_OBJ_ATTR_REC_SIZE;
  rec->rdev = obj->rdev;
  rec->uidHigh = static_cast<uint16_t>(static_cast<int32_t>(obj->uid) >> 16);
  rec->gidHigh = static_cast<uint16_t>(static_cast<int32_t>(obj->gid) >> 16);
  rec->sizeHigh = static_cast<uint32_t>(fileSize >> 32);
  rec->allocSizeHigh = static_cast<uint32_t>(allocSize >> 32);
  memcpy(rec->extra, obj->extra, sizeof rec->extra);
  char* const text = static_cast<char*>(room) + DA_OBJ_ATTR_REC_SIZE;
  memcpy(text, name, length);
  text[length] = '\0';
}

void RmFillObjErr(void* room, uint32_t seqNo, uint32_t objID, uint32_t errorCode, const char* path,
                  size_t length) {
  memset(room, 0, DA_OBJ_ERR_REC_SIZE);
  RmFillHeader(room, DA_REC_OBJ_ERR, DA_REC_SUBTYPE_PLAIN, seqNo,
               DA_OBJ_ERR_REC_SIZE + static_cast<uint32_t>(length) + 1);
  DaObjErrRecord* const rec = static_cast<DaObjErrRecord*>(room);
  rec->objID = objID;
  rec->errorCode = errorCode;
  rec->nameSize = static_cast<uint16_t>(length + 1);
  rec->nameOffset = DA_OBJ_ERR_REC_SIZE;
  char* const text = static_cast<char*>(room) + DA_OBJ_ERR_REC_SIZE;
  memcpy(text, path, length);
  text[length] = '\0';
}

// ---- Record writers -----------------------------------------------------------------------

int RmWriteStart(uint32_t word1, uint32_t word2, uint32_t word3, uint32_t word4, uint32_t word5,
                 uint32_t word6, uint32_t word7, uint32_t word8, uint32_t word9, const char* boName,
                 const char* boDesc, const char* appName, const char* appDesc) {
  static const char kFn[] = "RmWriteStart";
  const char* const texts[4] = {StrOrEmpty(boName), StrOrEmpty(boDesc), StrOrEmpty(appName),
                                StrOrEmpty(appDesc)};
  size_t lengths[4];
  for (int i = 0; i < 4; ++i) lengths[i] = strlen(texts[i]);
  DBG_PLAIN(kTraceLevel, "[%s] boName  (addr) = %p, boNameSize  = %zu", kFn,
            static_cast<const void*>(texts[0]), lengths[0] + 1);
  DBG_PLAIN(kTraceLevel, "[%s] boDesc  (addr) = %p, boDescSize  = %zu", kFn,
            static_cast<const void*>(texts[1]), lengths[1] + 1);
  DBG_PLAIN(kTraceLevel, "[%s] appName (addr) = %p, appNameSize = %zu", kFn,
            static_cast<const void*>(texts[2]), lengths[2] + 1);
  DBG_PLAIN(kTraceLevel, "[%s] appDesc (addr) = %p, appDescSize = %zu", kFn,
            static_cast<const void*>(texts[3]), lengths[3] + 1);

  *BmRecSeqNo() = 0;

  // The record must fit an empty block and keep its text offsets within 16 bits; when it
  // would not, the descriptions give way first, then the names.
  const BdaPtd* const bda = BdaGetPtd();
  if (bda->blkPtr) {
    const uint64_t blockRoom = bda->blkSize - DA_BLK_HEADER_SIZE;
    const uint64_t limit = std::min<uint64_t>(blockRoom, kMaxText);
    uint64_t total = DA_START_REC_SIZE;
    for (const size_t length : lengths) total += length + 1;
    if (total > limit) {
      size_t excess = static_cast<size_t>(total - limit);
      size_t taken = 0;
      for (const int i : {1, 3, 2, 0}) {
        const size_t step = Shorten(texts[i], &lengths[i], excess);
        taken += step;
        excess = step >= excess ? 0 : excess - step;
      }
      DBG_PLAIN(kTraceLevel, "[%s] start record of %llu bytes shortened by %zu for %llu", kFn,
                static_cast<unsigned long long>(total), taken,
                static_cast<unsigned long long>(limit));
      // The record as it was asked for does not fit a block: told as a warning, since it
      // is written with its texts shortened.
      ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgDaRecordTooBig, static_cast<unsigned long>(total),
                     static_cast<unsigned long>(limit));
    }
  }

  uint64_t total = DA_START_REC_SIZE;
  for (const size_t length : lengths) total += length + 1;
  if (total > UINT32_MAX) return 0;  // no block: BmAlloc would refuse anyway
  const uint32_t size = static_cast<uint32_t>(total);
  uint32_t granted = 0;
  void* const room = BmAlloc(size, size, &granted);
  if (!room) return 0;

  StartRecord(room, DA_START_REC_SIZE, DA_REC_START, DA_REC_SUBTYPE_PLAIN, granted);
  DaStartRecord* const rec = static_cast<DaStartRecord*>(room);
  rec->startWord1 = word1;
  rec->boType = word4;
  rec->startWord5 = word5;
  rec->startWord6 = word6;
  rec->startWord7 = word7;
  rec->startWord8 = word8;
  rec->startWord9 = word9;
  rec->startWord2 = word2;
  rec->startWord3 = word3;
  char* const bytes = static_cast<char*>(room);
  uint32_t offset = DA_START_REC_SIZE;
  PutText(bytes, &offset, texts[0], lengths[0], &rec->boNameSize, &rec->boNameOffset);
  PutText(bytes, &offset, texts[1], lengths[1], &rec->boDescSize, &rec->boDescOffset);
  PutText(bytes, &offset, texts[2], lengths[2], &rec->appNameSize, &rec->appNameOffset);
  PutText(bytes, &offset, texts[3], lengths[3], &rec->appDescSize, &rec->appDescOffset);
  ERH_ASSERT_PACKED(kFn, offset <= granted + 1);
  return BmWrite(granted);
}

int RmWriteEnd(uint32_t word1, uint32_t word2, uint32_t word3, uint32_t word4, uint32_t word5) {
  uint32_t granted = 0;
  void* const room = BmAlloc(DA_END_REC_SIZE, DA_END_REC_SIZE, &granted);
  if (!room) return 0;
  StartRecord(room, DA_END_REC_SIZE, DA_REC_END, DA_REC_SUBTYPE_ATTR, granted);
  DaEndRecord* const rec = static_cast<DaEndRecord*>(room);
  rec->endWord1 = word1;
  rec->endWord2 = word2;
  rec->endWord3 = word3;
  rec->endWord4 = word4;
  rec->endWord5 = word5;
  return BmWrite(granted);
}

int RmWriteObjAttribute(uint32_t recType, const BdaObjStat* obj) {
  static const char kFn[] = "RmWriteObjAttribute";
  ERH_ASSERT_PACKED(kFn, obj != nullptr);
  const char* const name = obj->recordName ? obj->recordName : StrOrEmpty(obj->path);
  const size_t length = strlen(name);
  const uint32_t size = SizeWithText(kFn, DA_OBJ_ATTR_REC_SIZE, length);
  if (size == 0) return 0;
  uint32_t granted = 0;
  void* const room = BmAlloc(size, size, &granted);
  if (!room) return 0;

  RmFillObjAttr(room, recType, DA_REC_SUBTYPE_ATTR, RmTakeSeqNo(), obj, name, length);
  return BmWrite(granted);
}

int RmWriteObjAttr(const BdaObjStat* obj) { return RmWriteObjAttribute(DA_REC_OBJ_ATTR, obj); }

int RmWriteObjErr(const BdaObjStat* obj, uint32_t errorCode) {
  static const char kFn[] = "RmWriteObjErr";
  ERH_ASSERT_PACKED(kFn, obj != nullptr);
  const char* const path = StrOrEmpty(obj->path);
  const size_t length = strlen(path);
  const uint32_t size = SizeWithText(kFn, DA_OBJ_ERR_REC_SIZE, length);
  if (size == 0) return 0;
  uint32_t granted = 0;
  void* const room = BmAlloc(size, size, &granted);
  if (!room) return 0;

  RmFillObjErr(room, RmTakeSeqNo(), obj->objectId, errorCode, path, length);
  DBG_PLAIN(-2, "[%s:%d][RmWriteObjErr] DA_REC_OBJ_ERR has been generated for [%s]!", "bdarec",
            __LINE__, path);
  return BmWrite(granted);
}

int RmWriteObjEnd(const BdaObjStat* obj, uint32_t status) {
  static const char kFn[] = "RmWriteObjEnd";
  ERH_ASSERT_PACKED(kFn, obj != nullptr);
  uint32_t granted = 0;
  void* const room = BmAlloc(DA_OBJ_END_REC_SIZE, DA_OBJ_END_REC_SIZE, &granted);
  if (!room) return 0;
  RmFillObjEnd(room, RmTakeSeqNo(), obj->objectId, status);
  return BmWrite(granted);
}

char* RmGetObjDataBuf(uint32_t wanted, uint32_t* granted) {
  constexpr uint32_t kLeast = DA_OBJ_DATA_REC_SIZE + 1;
  if (granted) *granted = 0;
  const uint32_t asked = std::max(SaturatingAdd(wanted, DA_OBJ_DATA_REC_SIZE), kLeast);
  uint32_t room = 0;
  char* const rec = static_cast<char*>(BmAlloc(asked, kLeast, &room));
  if (!rec) return nullptr;
  if (granted) *granted = room - DA_OBJ_DATA_REC_SIZE;
  return rec + DA_OBJ_DATA_REC_SIZE;
}

int RmWriteObjData(char* data, uint32_t objID, uint32_t length, uint32_t posLow, uint32_t posHigh,
                   uint32_t compression, uint32_t coding) {
  static const char kFn[] = "RmWriteObjData";
  ERH_ASSERT_PACKED(kFn, data != nullptr);
  ERH_ASSERT_PACKED(kFn, length <= UINT32_MAX - DA_OBJ_DATA_REC_SIZE);
  const uint32_t size = DA_OBJ_DATA_REC_SIZE + length;
  const RmDataHeader fields = {DA_REC_OBJ_DATA, DA_REC_SUBTYPE_PLAIN,
                               RmTakeSeqNo(),   size,
                               objID,           uint64_t{posHigh} << 32 | posLow,
                               length,          compression,
                               coding};
  RmFillDataHeader(data - DA_OBJ_DATA_REC_SIZE, &fields);
  return BmWrite(size);
}

int RmWriteNull(uint32_t wanted) {
  uint32_t granted = 0;
  void* const room = BmAlloc(SaturatingAdd(wanted, DA_NULL_REC_SIZE), DA_NULL_REC_SIZE, &granted);
  if (!room) return 0;
  StartRecord(room, DA_NULL_REC_SIZE, DA_REC_NULL, DA_REC_SUBTYPE_PLAIN, granted);
  memset(static_cast<char*>(room) + DA_NULL_REC_SIZE, DA_NULL_FILLER, granted - DA_NULL_REC_SIZE);
  return BmWrite(granted);
}

int RmWriteObjLink(uint32_t objID, const char* text, size_t length) {
  static const char kFn[] = "RmWriteObjLink";
  ERH_ASSERT_PACKED(kFn, text != nullptr && length < kMaxText);
  const uint32_t dataLength = static_cast<uint32_t>(length) + 1;
  const uint32_t size = DA_OBJ_DATA_REC_SIZE + dataLength;
  uint32_t granted = 0;
  char* const room = static_cast<char*>(BmAlloc(size, size, &granted));
  if (!room) return -1;
  const RmDataHeader fields = {
      DA_REC_OBJ_DATA, DA_REC_SUBTYPE_PLAIN, RmTakeSeqNo(), size, objID, 0, dataLength, 0, 0};
  RmFillDataHeader(room, &fields);
  memcpy(room + DA_OBJ_DATA_REC_SIZE, text, length);
  room[DA_OBJ_DATA_REC_SIZE + length] = '\0';
  return BmWrite(size);
}

}  // extern "C"
