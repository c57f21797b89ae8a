// Data records of the volume restore (see rdadata.h): the data of the active object are
// decoded in place, decompressed through ReadData / WriteBlock when the backup compressed
// them, and written through the switch; symbolic links are made from their target; the
// entry list of a directory is collected for -full. Called by the record loop (rdaloop)
// with curRec on the object's first data record.
// Rules: a record's data are touched only after DaObjDataCheck; nothing is written beyond
// the size the object's attribute record announced; a failing write fails the object, not
// the restore (only a full file system or undecodable data end the agent).
#include "da/rda/rdadata.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "da/rda/rdadec.h"
#include "da/rda/rdahlink.h"
#include "da/rda/rdaloop.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdasel.h"
#include "da/rda/rdastat.h"
#include "da/rda/rdasw.h"
#include "da/rda/volrestore.h"
#include "kompa/kompa.h"

CMN_SOURCE_ID("da/rda/rdadata.cpp");

namespace {

// Set when one of the decompressor's callbacks refused the object's data (a write that
// failed or went beyond the object's size, a damaged record): the object failed, not the
// stream.
bool objectRefused = false;

bool IsDirType(uint32_t type) {
  return type == OBJ_DIR || type == RDA_OBJ_DIR_PLUS || type == RDA_OBJ_DIR_11;
}

RdaActElement* ActiveElement() {
  if (!SysActArray || SysActNext < 0 || SysActNext >= SysActSize) return nullptr;
  return &SysActArray[SysActNext];
}

char* HeapCopy(std::string_view text) {
  char* const copy = static_cast<char*>(SAFE_MALLOC(text.size() + 1));
  memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// The data of one record into the element's object. Never beyond the size its attribute
// record announced; a refused or failed write leaves the element RS_INCOMPLETE.
bool WriteData(RdaActElement* element, const char* data, size_t length) {
  if (length > element->objSize || element->bytesRestored > element->objSize - length) {
    DBG_PLAIN(1, "%s: %zu bytes after %llu go beyond the size %llu of %s", "WriteData", length,
              static_cast<unsigned long long>(element->bytesRestored),
              static_cast<unsigned long long>(element->objSize),
              StrOrNullText(element->objFullName));
    element->restStatus = RS_INCOMPLETE;
    return false;
  }
  if (!bdaSwitch.RestoreVOLRESTORE(element, data, length)) {
    element->restStatus = RS_INCOMPLETE;
    return false;
  }
  return true;
}

// The data of consecutive records of the active object, gathered so that the records of a
// small file reach the switch in one write: never held beyond ObjDataRec, written before
// the object is finished and before any other write to it.
class DataRun {
 public:
  // The data of one record (unless compressed) into the element's object, as WriteData
  // writes it.
  bool Add(RdaActElement* element, const char* data, size_t length) {
    if (length > element->objSize || element->bytesRestored + length_ > element->objSize - length)
      return Flush() && WriteData(element, data, length);  // refused there
    if (length > kCapacity / 2 || (opt.sparse && (element->objFlags & FLAG_SPARSE))) {
      return Flush() && WriteData(element, data, length);
    }
    // The whole object in one record leaves straight from the block.
    if (length_ == 0 && element->bytesRestored + length == element->objSize)
      return WriteData(element, data, length);
    if (length_ + length > kCapacity && !Flush()) return false;
    memcpy(buffer_ + length_, data, length);
    length_ += length;
    element_ = element;
    return true;
  }

  // Writes what was gathered; false when that write failed (the element is RS_INCOMPLETE).
  bool Flush() {
    if (length_ == 0) return true;
    const size_t length = length_;
    length_ = 0;
    return WriteData(element_, buffer_, length);
  }

  // Forgets what was gathered, and the element it belongs to.
  void Drop() {
    length_ = 0;
    element_ = nullptr;
  }

 private:
  static constexpr size_t kCapacity = 64 * 1024;
  char buffer_[kCapacity];
  size_t length_ = 0;
  RdaActElement* element_ = nullptr;
};
DataRun dataRun;

// FinishActiveRestore once the gathered data are written.
void FinishWritten() {
  dataRun.Flush();
  FinishActiveRestore();
}

// A symbolic link: its target is the data text, NUL-ended at the data's end.
void RestoreLink(RdaActElement* element, const DaObjDataRecord* rec) {
  static const char kFn[] = "ObjDataRec";
  const char* const name = StrOrEmpty(element->objFullName);
  uint32_t length = 0;
  const char* const data = RdaRecordData(rec, &length);
  const size_t textLength = data ? strnlen(data, length) : 0;
  if (!data || textLength + 1 != length) {
    char* const shown = HeapCopy(std::string_view(data ? data : "", textLength));
    ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaLink, name, shown, ErhSysErrnoToText(EINVAL));
    SAFE_FREE(shown);
    element->restStatus = RS_CREATE_ERROR;
    element->applyAttr = RDA_APPLY_NONE;
    return;
  }
  if (element->linkTarget) SAFE_FREE(element->linkTarget);
  element->linkTarget = HeapCopy(std::string_view(data, textLength));
  const int create =
      ResolveConflict(OBJ_SLNK, element->objFullName, &element->restStatus, &element->applyAttr, 0,
                      element->objTime[RDA_TIME_MTIME], element->objFlags);
  if (create != 1 || opt.preview) return;
  // The switch reports a link it cannot make (84/81).
  if (!bdaSwitch.CreateObject(element)) {
    element->restStatus = RS_CREATE_ERROR;
    element->applyAttr = RDA_APPLY_NONE;
    return;
  }
  element->restStatus = RS_CREATE;
  element->applyAttr = RDA_APPLY_ALL;
  element->bytesRestored = textLength;  // the link is made
  if (element->objFlags & FLAG_HLINK_LAST) CreateHlink(element);
}

// The rest of a compressed object, from the record in curRec (decoded already).
void Decompress(RdaActElement* element) {
  static const char kFn[] = "ObjDataRec";
  const uint32_t objID = element->objID;
  rdaReadState = RdaReadState{nullptr, 0, 0, 1};
  objectRefused = false;
  const int result = DcDecompress(ReadData, WriteBlock);
  rdaReadState.record = nullptr;
  if (!curRec) return;  // the stream ended (84/111 reported)
  RdaActElement* const active = ActiveElement();
  const bool same = active && active->objID == objID;
  if (result == DC_DECOMPRESS_DONE) return;
  if (objectRefused) {
    // A write failed or the data went beyond the object: the object ends, the restore goes on.
    if (same) active->restStatus = RS_INCOMPLETE;
    return;
  }
  if (result == DC_DECOMPRESS_FAILED) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgRdaDecompressFailed);
    RdaExit(4);
  }
  if (curRec->recType == DA_REC_OBJ_DATA || curRec->recType == DA_REC_OBJ_END)
    ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaUneven);
  if (same) active->restStatus = RS_INCOMPLETE;
}

}  // namespace

extern "C" {

RdaReadState rdaReadState = {nullptr, 0, 0, 0};

void ObjDataRec(void) {
  if (!curRec || curRec->recType != DA_REC_OBJ_DATA || curRec->recSize < DA_OBJ_DATA_REC_SIZE)
    return;
  if (xattrCtl) {
    ObjXattrDataRec(reinterpret_cast<const DaObjDataRecord*>(curRec));
    return;
  }
  RdaActElement* const element = ActiveElement();
  if (!element) return;
  if (reinterpret_cast<const DaObjDataRecord*>(curRec)->objID != element->objID) {
    FinishActiveRestore();
    return;
  }
  if (element->objType == OBJ_SLNK) {
    RestoreLink(element, reinterpret_cast<const DaObjDataRecord*>(curRec));
    return;
  }
  for (;;) {
    const auto* const rec = reinterpret_cast<const DaObjDataRecord*>(curRec);
    if (rec->hdr.recType != DA_REC_OBJ_DATA) break;
    if (rec->hdr.recSize < DA_OBJ_DATA_REC_SIZE) {
      // Too short for its header (reported by the loop): the object ends incomplete.
      element->restStatus = RS_INCOMPLETE;
      FinishWritten();
      return;
    }
    if (rec->objID != element->objID || element->restStatus == RS_INCOMPLETE) {
      FinishWritten();
      return;
    }
    uint32_t length = 0;
    char* const data = RdaRecordData(rec, &length);
    if (!data) {
      DBG_PLAIN(1, "%s: data record of %u bytes of %s refused", "ObjDataRec", rec->hdr.recSize,
                StrOrNullText(element->objFullName));
      element->restStatus = RS_INCOMPLETE;
      FinishWritten();
      return;
    }
    if (IsDirType(element->objType)) {
      if (!opt.preview && opt.full) GetTapeDirEntry(element, data, length);
    } else if (opt.preview) {
      DispEncrPrevMsg(rec->coding);
    } else {
      RdaDecodeOrExit(rec, data, length);
      if (rec->compression == 0) {
        dataRun.Add(element, data, length);
      } else {
        DcShowIdOnce();
        if (DcType != 0 && rec->compression == static_cast<uint32_t>(DcType)) {
          if (dataRun.Flush()) {
            Decompress(element);
          } else {
            FinishActiveRestore();
          }
          return;
        }
        DcWarnUnknownType(rec->compression);
        dataRun.Add(element, data, length);
      }
    }
    DaUpdateKbWritten(length);
    if (!RdaLoopNextRecord()) break;
  }
  dataRun.Flush();
}

void ObjXattrDataRec(const DaObjDataRecord* rec) {
  if (!rec || !xattrCtl || rec->hdr.recSize < DA_OBJ_DATA_REC_SIZE) return;
  if (rec->objID != xattrElem.objID) {
    FinishActiveRestore();
    xattrCtl = 0;
    return;
  }
  if (xattrElem.restStatus != RS_INCOMPLETE && !opt.preview) {
    uint32_t length = 0;
    const char* const data = RdaRecordData(rec, &length);
    if (data) {
      WriteData(&xattrElem, data, length);
    } else {
      xattrElem.restStatus = RS_INCOMPLETE;
    }
  }
  RdaStatusIfDue();
}

int ReadData(char* buffer, int maximum) {
  if (!buffer || maximum <= 0) return 0;
  RdaActElement* const element = ActiveElement();
  if (!element) return 0;
  RdaReadState& state = rdaReadState;
  for (;;) {
    const int taken = RdaTakeData(&state, buffer, maximum);
    if (taken > 0) return taken;
    if (state.first) {
      // The record in curRec: checked and decoded by ObjDataRec.
      state.first = 0;
      auto* const rec = reinterpret_cast<DaObjDataRecord*>(curRec);
      uint32_t length = 0;
      if (!rec || !RdaRecordData(rec, &length)) {
        objectRefused = true;
        element->restStatus = RS_INCOMPLETE;
        return 0;
      }
      state.record = rec;
      state.left = length;
      DaUpdateKbWritten(length);
      continue;
    }
    if (!RdaLoopNextRecord()) return 0;
    const DaRecordHeader* const hdr = curRec;
    if (hdr->recType == DA_REC_NULL) continue;
    // The object's end or error, an attribute container, or any other record that is not
    // data: the input ends and the record loop takes that record.
    if (hdr->recType != DA_REC_OBJ_DATA) return 0;
    auto* const rec = reinterpret_cast<DaObjDataRecord*>(curRec);
    if (hdr->recSize < DA_OBJ_DATA_REC_SIZE) {
      objectRefused = true;
      element->restStatus = RS_INCOMPLETE;
      return 0;
    }
    if (rec->objID != element->objID) {
      FinishActiveRestore();
      SysActNext = -1;
      return 0;
    }
    uint32_t length = 0;
    char* const data = RdaRecordData(rec, &length);
    if (!data) {
      DBG_PLAIN(1, "%s: data record of %u bytes of %s refused", "ReadData", hdr->recSize,
                StrOrNullText(element->objFullName));
      objectRefused = true;
      element->restStatus = RS_INCOMPLETE;
      return 0;
    }
    RdaDecodeOrExit(rec, data, length);
    state.record = rec;
    state.left = length;
    DaUpdateKbWritten(length);
  }
}

int WriteBlock(const char* buffer, int length) {
  RdaActElement* const element = ActiveElement();
  if (!element || !buffer || length <= 0) return 0;
  if (!WriteData(element, buffer, static_cast<size_t>(length))) {
    objectRefused = true;
    return 0;
  }
  return length;
}

void RdaDataFlush(void) { dataRun.Flush(); }

void RdaDataDrop(void) { dataRun.Drop(); }

}  // extern "C"
