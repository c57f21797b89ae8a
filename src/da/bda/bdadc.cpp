// Compression and encoding of backup data (see bdadc.h): the record dcRec, the two
// callbacks of the compressor, the commit of compressed records, the encoding of plain
// records and the set-up and release of both libraries.
// Called by the tree walk, the raw backup agent, the OES backup plug-in and the mains.
// Rule: records are built in place in the stream block; after a commit nothing may touch
// the record again, so DcFlush drops dcRec.record before anything else can run.
// Single-threaded: the state lives in dcRec and in this file.
#include "da/bda/bdadc.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdastat.h"
#include "da/bda/tw.h"
#include "da/bda/volbackup.h"
#include "da/dacmn/bdabuf.h"
#include "da/dacmn/recwrite.h"
#include "kodex/kodex.h"
#include "kompa/kompa.h"

CMN_SOURCE_ID("da/bda/bdadc.cpp");

namespace {

constexpr int kTraceLevel = 80;
constexpr int kExitStreamFailure = 4;
constexpr char kUnknownName[] = "Unknown";

int statusCountdown = BDA_STATUS_EVERY;  // DcRead calls until the next status check

// BdaExit is set once the switch is set up; before that the process simply ends.
void CallBdaExit(int code) {
  if (BdaExit) BdaExit(code);
  exit(code);
}

// A fresh record for the object of dcRec.file: header zeroed (stale bytes of the block
// never reach the stream), object id set, room for granted - 88 data bytes.
bool OpenRecord() {
  uint32_t granted = 0;
  void* room = bdaDcPort.alloc(BDA_DC_RECORD_WANTED, BDA_DC_RECORD_LEAST, &granted);
  if (!room || granted < BDA_DC_RECORD_LEAST) {
    ERH_REPORT_MSG("DcWrite", ERH_LEVEL_CRITICAL, kMsgBdaAllocFailed);
    bdaDcPort.exit(kExitStreamFailure);
    return false;
  }
  granted = std::min<uint32_t>(granted, BDA_DC_RECORD_WANTED);
  auto* rec = static_cast<DaObjDataRecord*>(room);
  memset(rec, 0, DA_OBJ_DATA_REC_SIZE);
  const BdaSysFile* file = dcRec.file;
  rec->objID = file && file->object ? file->object->objectId : 0;
  dcRec.record = rec;
  dcRec.writePointer = static_cast<char*>(room) + DA_OBJ_DATA_REC_SIZE;
  dcRec.room = granted - DA_OBJ_DATA_REC_SIZE;
  dcRec.used = 0;
  return true;
}

// Constant-initialised, so the port is set before any code of the process runs.
constexpr BdaDcPort kAgentPort = {BmAlloc,        BmWrite,    BmRecSeqNo, BdaUpdateKbWritten,
                                  BdaStatusIfDue, CallBdaExit};

}  // namespace

extern "C" {

BdaDcRec dcRec;

const BdaDcPort bdaDcPortDefault = kAgentPort;
BdaDcPort bdaDcPort = kAgentPort;

int DcRead(char* buffer, int length) {
  int count = 0;
  if (length > 0 && dcRec.file && bdaSwitch.ReadFile) {
    int64_t got = bdaSwitch.ReadFile(dcRec.file, buffer, static_cast<size_t>(length));
    // A file that shrank while it was read goes on as zeros up to its size (reported).
    if (got <= 0) got = TwPadShrunk(dcRec.file, buffer, static_cast<size_t>(length));
    count = got > 0 ? static_cast<int>(std::min<int64_t>(got, length)) : 0;
  }
  if (count > 0) bdaDcPort.addWritten(count);
  if (--statusCountdown <= 0) {
    statusCountdown = BDA_STATUS_EVERY;
    bdaDcPort.statusIfDue();
  }
  return count;
}

int DcWrite(const char* buffer, int length) {
  if (length <= 0) return 1;
  dcRec.total += static_cast<uint32_t>(length);
  uint32_t left = static_cast<uint32_t>(length);
  while (left > 0) {
    if (!dcRec.record || dcRec.used >= dcRec.room) {
      if (!DcFlush() || !OpenRecord()) return 0;
    }
    const uint32_t n = std::min(left, dcRec.room - dcRec.used);
    memcpy(dcRec.writePointer, buffer, n);
    dcRec.writePointer += n;
    dcRec.used += n;
    buffer += n;
    left -= n;
  }
  return 1;
}

int DcFlush(void) {
  DaObjDataRecord* rec = dcRec.record;
  if (!rec) return 1;
  const uint32_t used = dcRec.used;
  // No file position: the data are the compressed stream of the whole object.
  const RmDataHeader fields = {DA_REC_OBJ_DATA,
                               DA_REC_SUBTYPE_PLAIN,
                               (*bdaDcPort.recSeqNo())++,
                               DA_OBJ_DATA_REC_SIZE + used,
                               rec->objID,
                               0,
                               used,
                               dcRec.compressionType,
                               dcRec.encodingType};
  RmFillDataHeader(rec, &fields);

  dcRec.record = nullptr;
  dcRec.writePointer = nullptr;
  dcRec.room = 0;
  dcRec.used = 0;

  if (opt.encode && !DeEncode(reinterpret_cast<char*>(rec) + DA_OBJ_DATA_REC_SIZE, used)) {
    ERH_REPORT_MSG("__FCN__", ERH_LEVEL_CRITICAL, kMsgBdaEncodeFailed);
    bdaDcPort.exit(kExitStreamFailure);
    return 0;
  }
  if (!bdaDcPort.commit(DA_OBJ_DATA_REC_SIZE + used)) {
    ERH_REPORT_MSG("DcFlush", ERH_LEVEL_CRITICAL, kMsgBdaWriteFailed);
    bdaDcPort.exit(kExitStreamFailure);
    return 0;
  }
  bdaDcPort.statusIfDue();
  return 1;
}

void BdaDcSetUp(void) {
  static const char kFn[] = "BdaDcSetUp";
  char name[BDA_DC_NAME_SIZE];
  if (opt.encode) {
    memcpy(name, kUnknownName, sizeof kUnknownName);
    DBG_PLAIN(kTraceLevel, "Invoking XOR Encoding");
    const int type = DeInit(name);
    dcRec.encodingType = static_cast<uint32_t>(type);
    if (type == 0) {
      ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgBdaNoEncoding);
      opt.encode = 0;
    } else if (type == DE_TYPE_KODEX) {
      name[BDA_DC_NAME_SIZE - 1] = '\0';
      ERH_REPORT_MSG(kFn, ERH_LEVEL_NORMAL, kMsgBdaEncodingOn, name);
      ERH_ASSERT(kFn, DeInit(name) == DE_TYPE_KODEX_CHECK);
    }
  }
  if (opt.compress) {
    memcpy(name, kUnknownName, sizeof kUnknownName);
    const int type = DcInit(name);
    dcRec.compressionType = static_cast<uint32_t>(type);
    if (type == 0) {
      opt.compress = 0;
      ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgBdaNoCompression);
    } else if (type == DC_TYPE_KOMPA) {
      ERH_ASSERT(kFn, DcInit(name) == DC_TYPE_KOMPA_CHECK);
    }
    if (opt.compress) {
      name[BDA_DC_NAME_SIZE - 1] = '\0';
      ERH_REPORT_MSG(kFn, ERH_LEVEL_NORMAL, kMsgBdaCompressionOn, name);
    }
  }
}

void BdaDcExit(void) {
  if (opt.compress) DcExit();
  if (opt.encode) DeExit();
}

int BdaDcCompressWanted(const BdaObjStat* obj) {
  if (!opt.compress || !obj) return 0;
  if (obj->flags & FLAG_IS_XATTR) return 0;
  if (obj->type == OBJ_SLNK || obj->type == OBJ_DIR) return 0;
  return obj->size > BDA_DC_PLAIN_LIMIT ? 1 : 0;
}

int BdaDcCompressFile(BdaSysFile* file) {
  dcRec.record = nullptr;
  dcRec.writePointer = nullptr;
  dcRec.room = 0;
  dcRec.used = 0;
  dcRec.total = 0;
  dcRec.file = file;
  if (!DcCompress(DcRead, DcWrite)) {
    DBG_PLAIN(kTraceLevel, "BdaDcCompressFile: compression of %s failed after %u bytes",
              StrOrNullText(file && file->object ? file->object->path : nullptr), dcRec.total);
    ERH_REPORT_MSG("BdaDcCompressFile", ERH_LEVEL_CRITICAL, kMsgBdaCompressFailed);
    dcRec.record = nullptr;  // a record left open is never committed
    dcRec.writePointer = nullptr;
    return 0;
  }
  return DcFlush();
}

int BdaDcEncodeRecord(DaObjDataRecord* rec, const BdaObjStat* obj) {
  const bool plain =
      !opt.encode || (obj && ((obj->flags & FLAG_IS_XATTR) || obj->type == OBJ_SLNK));
  if (plain) {
    rec->coding = 0;
    return 1;
  }
  rec->coding = dcRec.encodingType;
  const uint32_t length =
      static_cast<uint32_t>(rec->objDataLenLow) | static_cast<uint32_t>(rec->objDataLenHigh) << 16;
  if (!DeEncode(reinterpret_cast<char*>(rec) + DA_OBJ_DATA_REC_SIZE, length)) {
    ERH_REPORT_MSG("__FCN__", ERH_LEVEL_CRITICAL, kMsgBdaEncodeFailed);
    bdaDcPort.exit(kExitStreamFailure);
    return 0;
  }
  return 1;
}

}  // extern "C"
