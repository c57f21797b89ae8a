// Raw restore agent (see rawrest.h): the start-up in its fixed order (transport, options in
// their raw restore form, controller connection, library, hooks and hello, identification,
// decoding, restore type, pre-execution, switch, data path), the record loop over the
// stream of a raw backup, the data path of a selected section (decoding, decompression,
// block assembly for the manager in rawmgr.cpp), the report and console hooks, the
// section check at the end and the exit function RdaExit.
// Rules: every way out goes through RdaExit, which runs each step at most once and releases
// explicitly; records are used in place and only after their sizes were checked; the hooks
// never build in RsmIpcBuffer.
#include "da/rda/rawrest.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "cmn/cat/msgids.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/con.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "cmn/ucs.h"
#include "cmn/version.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/dasig.h"
#include "da/dacmn/netchild.h"
#include "da/rda/rawmgr.h"
#include "da/rda/rdabuf.h"
#include "da/rda/rdadec.h"
#include "da/rda/rdalnx.h"
#include "da/rda/rdamain.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdastat.h"
#include "da/rda/rdasw.h"
#include "ipc/ipc.h"
#include "kompa/kompa.h"

CMN_SOURCE_ID("da/rda/rawrest.cpp");

extern "C" {

DaRecordHeader* curRec = nullptr;
int drCompleted = 0;
const RawRecordSource rawRecordSourceDefault = {RbmRead, RdaState};
RawRecordSource rawRecordSource = rawRecordSourceDefault;
RawReadState rawReadState = {nullptr, 0, 0, 0};

}  // extern "C"

namespace {

constexpr char kProgName[] = "RAWRESTORE";
constexpr char kBackupKind[] = "RAWSAVE";
constexpr int kTrace = 80;     // record loop and data path
constexpr int kTraceMain = 1;  // start-up and exit steps

constexpr int kExitFailure = RAWRESTORE_EXIT_FAILURE;
constexpr int kExitFatal = RAWRESTORE_EXIT_FATAL;

// Backup types of a raw backup's start record.
constexpr uint32_t kRawBackupType = 1;
constexpr uint32_t kRawBackupTypeAlt = 5;

constexpr int kShortVersionSize = RAWRESTORE_VERSION_MAX + 1;

char shortVersion[kShortVersionSize];
pid_t agentPid = 0;
bool switchReady = false;
// Set when ReadData met a damaged record of the section (the section was ended there): the
// decompressor's failure is then the section's, not the stream's.
bool dataRefused = false;

enum ExitStep : int {
  kStepPostExec,
  kStepSections,
  kStepProfile,
  kStepEndReport,
  kStepCloseDevice,
  kStepDataPath,
  kStepFinalMessage,
  kStepLibraries,
};
DaExitState exitState;

bool StartStep(ExitStep step) { return DaExitStartStep(exitState, step); }

bool Selected() { return rawCurSection >= 0 && rawElement && SysFile.state == SYS_FILE_OPEN; }

void Finish() {
  if (restSwitch.finish_restore) restSwitch.finish_restore();
}

// The stream holds the selected section damaged (an error record, a data record that
// cannot be used): the section ends there and does not count as restored.
void FinishDamaged() {
  if (Selected()) rawAsm.incomplete = 1;
  Finish();
}

// A record of another object while a section's data are read: the section ends.
bool OtherObject(const DaObjDataRecord* rec) {
  return opt.restKind != RDA_REST_SFR_RAW && rawElement && rec->objID != rawElement->objID;
}

// A data record too short for its data header.
bool TooShort(const DaObjDataRecord* rec) { return rec->hdr.recSize < DA_OBJ_DATA_REC_SIZE; }

// The rest of a compressed section, from the record in curRec (decoded already).
void Decompress() {
  static const char kFn[] = "ObjDataRec";
  rawReadState = RawReadState{nullptr, 0, 0, 1};
  dataRefused = false;
  const int result = DcDecompress(ReadData, WriteBlock);
  rawReadState.record = nullptr;
  if (result == DC_DECOMPRESS_DONE || dataRefused) return;
  if (result == DC_DECOMPRESS_FAILED) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgRdaDecompressFailed);
    RdaExit(kExitFatal);
  }
  if (curRec && (curRec->recType == DA_REC_OBJ_DATA || curRec->recType == DA_REC_OBJ_END)) {
    DBG_PLAIN(kTrace, "compRet : %d     InitStatus : %d", result, DcType);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaUneven);
    Finish();
  }
}

// ---- Record loop -------------------------------------------------------------------------------

// A record too short for its type's fixed layout is skipped with 84/112.
bool HoldsLayout(const DaRecordHeader* rec) {
  const uint32_t fixed = DaRecFixedSize(rec->recType);
  return fixed == 0 || rec->recSize >= fixed;
}

void BadRecord(uint32_t type) {
  ERH_REPORT_MSG("RawDoRestore", ERH_LEVEL_WARNING, kMsgRdaBadRecord, type);
}

void StartRecord(const DaRecordHeader* rec) {
  const auto* const start = reinterpret_cast<const DaStartRecord*>(rec);
  if (start->boType == kRawBackupType || start->boType == kRawBackupTypeAlt) return;
  const char* const name = DaRecText(rec, start->boNameOffset, start->boNameSize);
  if (!name) ERH_CLEAR();
  ERH_REPORT_MSG("RawDoRestore", ERH_LEVEL_CRITICAL, kMsgRawForeignBackup, kBackupKind);
  DBG_PLAIN(kTrace, "Wrong RAWSAVE tape: %s \n", StrOrNullText(name));
  RdaExit(kExitFatal);
}

void ErrorRecord(const DaRecordHeader* rec) {
  const auto* const err = reinterpret_cast<const DaObjErrRecord*>(rec);
  const char* path = DaRecText(rec, err->nameOffset, err->nameSize);
  if (!path) {
    ERH_CLEAR();
    path = rawElement && rawElement->objFullName ? rawElement->objFullName : "";
  }
  DBG_PLAIN(kTrace, "Error Info for: %s \n", path);
  if (SysFile.state == SYS_FILE_CLOSED) return;
  ERH_REPORT_MSG("RawDoRestore", ERH_LEVEL_WARNING, kMsgRdaObjectError, path);
  FinishDamaged();
}

void DispatchRecord() {
  DaRecordHeader* const rec = curRec;
  const uint32_t type = rec->recType;
  if (!HoldsLayout(rec)) {
    DBG_PLAIN(kTrace, "record of type %u has %u bytes", type, rec->recSize);
    BadRecord(type);
    return;
  }
  switch (type) {
    case DA_REC_START:
      StartRecord(rec);
      break;
    case DA_REC_OBJ_ATTR:
      if (restSwitch.obj_attr) restSwitch.obj_attr(rec);
      break;
    case DA_REC_OBJ_DATA:
      // Data of an object that is not restored: counted when verifying.
      if (opt.verify) {
        uint32_t length = 0;
        if (RdaRecordData(reinterpret_cast<const DaObjDataRecord*>(rec), &length))
          DaUpdateKbWritten(length);
      }
      break;
    case DA_REC_OBJ_ERR:
      ErrorRecord(rec);
      break;
    case DA_REC_OBJ_END:
      Finish();
      break;
    case DA_REC_END:
      DBG_PLAIN(kTrace, "End record : %ld ", static_cast<long>(rec->recSeqNo));
      Finish();
      drCompleted = 1;
      break;
    case DA_REC_NULL:
      break;
    case DA_REC_OBJ_NTATTR:
      if (!opt.verify) BadRecord(type);
      break;
    case DA_REC_OBJ_CRYPT:
      DBG_PLAIN(kTrace, "Restore of Encryption record on non-AES        supported platform\n");
      ERH_REPORT_MSG("RawDoRestore", ERH_LEVEL_CRITICAL, kMsgRdaEncrypted);
      break;
    default:
      BadRecord(type);
  }
}

// ---- Start-up ----------------------------------------------------------------------------------

// The devices are named by the user (sections, -as): resolved as the system does.
size_t WholePathTrusted(const char* path) { return path ? strlen(path) : 0; }

// ---- Exit --------------------------------------------------------------------------------------

void SendFinalMessage(int status) {
  DaUpdateStatus();
  RdaSendStopOrAbort(status);
  if (IpcShutdownAndCloseConnection(RsmIpcHandle) != 0) {
    DBG_PLAIN(kTraceMain, "[%s] IpcShutdownAndCloseConnection() failed, err=%d", "RdaExit",
              ErhErrno());
    ERH_CLEAR();
  }
  RsmIpcHandle = -1;
  *DaConIpcHandle() = -1;
}

void ReportProfile() {
  const int32_t since = RdaStatNow() - prof.startTime;
  prof.elapsed = since < 0 ? 0 : since;
  const int elapsed = prof.elapsed;
  const RdaPackedText speed(NlsPackFloat(ProfReportSpeed(), "%4.2f"));
  ERH_FULL_REPORT_PACKED("RdaExit", ERH_LEVEL_NORMAL,
                         NlsPackIdNested(kMsgRdaProfileTime, NLS_NESTED(3), elapsed / 3600,
                                         elapsed / 60 % 60, elapsed % 60, speed.text));
}

}  // namespace

extern "C" {

DaRecordHeader* RawNextRecord(void) {
  RawStatusIfDue();
  curRec = rawRecordSource.read ? rawRecordSource.read() : nullptr;
  if (curRec) return curRec;
  if (rawRecordSource.state && rawRecordSource.state() == STATE_ABORT) RdaExit(kExitFailure);
  return nullptr;
}

int RawDoRestore(void) {
  RawNextRecord();
  while (curRec) {
    if (drCompleted) {
      DBG_PLAIN(kTrace, "Completed !! \n");
      return 1;
    }
    if (curRec->recType == DA_REC_OBJ_DATA && Selected()) {
      ObjDataRec();
      if (!curRec) break;
      if (drCompleted) continue;
    }
    DispatchRecord();
    if (drCompleted) continue;
    RawNextRecord();
  }
  ERH_REPORT_MSG("RawDoRestore", ERH_LEVEL_CRITICAL, kMsgRdaNoEndRecord);
  return 0;
}

void ObjDataRec(void) {
  static const char kFn[] = "ObjDataRec";
  if (!curRec || !Selected()) return;
  DBG_PLAIN(kTrace, "datarec for : %s \n", StrOrNullText(rawElement->objFullName));
  while (curRec && curRec->recType == DA_REC_OBJ_DATA) {
    auto* const rec = reinterpret_cast<DaObjDataRecord*>(curRec);
    if (TooShort(rec)) {
      DBG_PLAIN(1, "%s: data record of %u bytes of %s refused", kFn, rec->hdr.recSize,
                StrOrNullText(rawElement->objFullName));
      FinishDamaged();
      return;
    }
    if (OtherObject(rec)) {
      DBG_PLAIN(kTrace, "Wrong objID: %d - %d \n", static_cast<int>(rec->objID),
                static_cast<int>(rawElement->objID));
      Finish();
      return;
    }
    if (opt.preview) {
      DispEncrPrevMsg(rec->coding);
    } else {
      uint32_t length = 0;
      char* const data = RdaRecordData(rec, &length);
      if (!data || length > INT_MAX) {
        DBG_PLAIN(1, "%s: data record of %u bytes of %s refused", kFn, rec->hdr.recSize,
                  StrOrNullText(rawElement->objFullName));
        FinishDamaged();
        return;
      }
      RdaDecodeOrExit(rec, data, length);
      if (rec->compression == 0) {
        WriteBlock(data, static_cast<int>(length));
      } else {
        DcShowIdOnce();
        if (DcType != 0 && rec->compression == static_cast<uint32_t>(DcType)) {
          Decompress();
          return;
        }
        DcWarnUnknownType(rec->compression);  // the data are dropped
      }
    }
    if (!RawNextRecord()) return;
  }
  if (curRec) DBG_PLAIN(kTrace, "Record Type: %d \n", static_cast<int>(curRec->recType));
}

int ReadData(char* buffer, int maximum) {
  static const char kFn[] = "ReadData";
  if (!buffer || maximum <= 0 || !rawElement) return 0;
  RawReadState& state = rawReadState;
  for (;;) {
    const int taken = RdaTakeData(&state, buffer, maximum);
    if (taken > 0) return taken;
    DaObjDataRecord* rec = nullptr;
    bool decoded = false;
    if (state.first) {
      // The record in curRec, checked and decoded by ObjDataRec.
      state.first = 0;
      if (!curRec || curRec->recType != DA_REC_OBJ_DATA) return 0;
      rec = reinterpret_cast<DaObjDataRecord*>(curRec);
      decoded = true;
    } else {
      if (!RawNextRecord()) return 0;
      if (curRec->recType == DA_REC_NULL) continue;
      if (curRec->recType != DA_REC_OBJ_DATA) return 0;  // object end, error, ...
      rec = reinterpret_cast<DaObjDataRecord*>(curRec);
      if (!TooShort(rec) && OtherObject(rec)) {
        DBG_PLAIN(kTrace, "Wrong objID: %d - %d \n", static_cast<int>(rec->objID),
                  static_cast<int>(rawElement->objID));
        Finish();
        return 0;
      }
    }
    uint32_t length = 0;
    char* const data = RdaRecordData(rec, &length);
    if (!data) {
      DBG_PLAIN(1, "%s: data record of %u bytes refused", kFn, rec->hdr.recSize);
      dataRefused = true;
      FinishDamaged();
      return 0;
    }
    if (!decoded) RdaDecodeOrExit(rec, data, length);
    state.record = rec;
    state.left = length;
  }
}

int WriteBlock(const char* buffer, int length) {
  static const char kFn[] = "WriteBlock";
  if (!buffer || length <= 0) return 0;
  if (!Selected() || !rawAsm.buf || rawAsm.bufSize == 0) return length;  // nothing selected
  size_t take = static_cast<size_t>(length);
  const uint64_t size = rawElement->objSize;
  const uint64_t room = size > rawAsm.bytesAssembled ? size - rawAsm.bytesAssembled : 0;
  if (take > room) {
    DBG_PLAIN(1, "%s: %zu bytes of %s beyond its size %llu dropped", kFn, take - room,
              StrOrNullText(rawElement->objFullName), static_cast<unsigned long long>(size));
    if (!rawAsm.overrunReported) {
      rawAsm.overrunReported = 1;
      const RdaNameEntry* const section = opt.sections.entries[rawCurSection];
      const std::string why = std::string("the backup data of section ") +
                              StrOrEmpty(section->name) + " are longer than its size of " +
                              std::to_string(size) + " bytes: the rest is not written";
      ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRdaWrite, StrOrEmpty(rawElement->objFullName),
                     why.c_str());
    }
    take = static_cast<size_t>(room);
  }
  rawAsm.bytesAssembled += take;
  rawAsm.NewDataBuf = buffer;
  rawAsm.NewBufLength = take;
  rawAsm.bufPtr = buffer;
  rawAsm.bufEntry = take;
  while (rawAsm.bufEntry > 0) {
    const size_t part = std::min(rawAsm.bufSize - rawAsm.bufLength, rawAsm.bufEntry);
    memcpy(rawAsm.buf + rawAsm.bufLength, rawAsm.bufPtr, part);
    rawAsm.bufLength += part;
    rawAsm.bufPtr += part;
    rawAsm.bufEntry -= part;
    if (rawAsm.bufLength < rawAsm.bufSize) break;
    if (restSwitch.make_restore) restSwitch.make_restore(rawAsm.buf);
    memset(rawAsm.buf, 0, rawAsm.bufSize);
    rawAsm.bufLength = 0;
    ++rawBlockCount;
    DaUpdateKbWritten(rawAsm.bufSize);
    RawStatusIfDue();
  }
  rawAsm.bufPtr = nullptr;
  rawAsm.bufEntry = 0;
  rawAsm.NewDataBuf = nullptr;
  rawAsm.NewBufLength = 0;
  return length;
}

int CheckRestSect(int code) {
  static const char kFn[] = "CheckRestSect";
  if (opt.restKind == RDA_REST_SFR_RAW) return code;
  bool restored = false;
  for (int32_t i = 0; i < opt.sections.count; ++i) {
    const RdaNameEntry* const entry = opt.sections.entries[i];
    if (!entry) continue;
    if (entry->pending == 0) {
      restored = true;
      continue;
    }
    if (!opt.preview)
      ERH_REPORT_MSG(kFn, ERH_LEVEL_MINOR, kMsgRawSectionMissed, StrOrEmpty(entry->name));
    else if (!opt.verify)
      ERH_REPORT_MSG(kFn, ERH_LEVEL_MINOR, kMsgRawSectionMissedPreview, StrOrEmpty(entry->name));
  }
  if (restored) return code;
  if (!opt.preview) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgRdaNothingRestored);
    return kExitFatal;
  }
  if (opt.verify) return code;
  ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgRdaNothingPreviewed);
  return kExitFatal;
}

int RawReportHook(const char* text) { return RdaReportText("RawReportHook", text, true); }

int RawConsoleHook(const char* text) { return RdaConsoleText("RawConsoleHook", text); }

void RdaExit(int code) {
  DaExitState& ex = exitState;
  DaExitEnter(ex, agentPid, code, "RdaExit");

  if (StartStep(kStepPostExec)) ex.code = RdaExitPostExec(ex.code);
  if (StartStep(kStepSections)) ex.code = CheckRestSect(ex.code);
  if (StartStep(kStepProfile)) {
    if (ex.code == 0 && opt.profile) ReportProfile();
  }
  if (StartStep(kStepEndReport)) {
    const RdaPackedText when(NlsPackTime(time(nullptr)));
    ERH_FULL_REPORT_PACKED(
        "RdaExit", ERH_LEVEL_NORMAL,
        NlsPackIdNested(ex.code == 0 ? kMsgRawRestoreCompleted : kMsgRawRestoreFailed,
                        NLS_NESTED(1), cmnHostname, when.text));
  }
  if (StartStep(kStepCloseDevice)) {
    if (SysFile.descriptor >= 0) {
      if (switchReady && bdaSwitch.CloseFile) bdaSwitch.CloseFile(&SysFile);
      if (SysFile.descriptor >= 0) close(SysFile.descriptor);
      SysFile.descriptor = -1;
    }
  }
  // The data path ends before the final message: the session manager then sees an agent
  // whose media agent session and network child are over.
  if (StartStep(kStepDataPath)) {
    RdaExitDataPath(ex.code);
  }
  if (StartStep(kStepFinalMessage)) {
    if (opt.conMode && RsmIpcHandle >= 0) SendFinalMessage(ex.code);
  }
  if (StartStep(kStepLibraries)) {
    RawMgrFree();
    RdaExitLibraries();
  }
  DaExitProcess(ex, kProgName);
}

void RawrestoreMain(int argc, char** argv) {
  agentPid = getpid();
  // SIGINT, SIGTERM and SIGHUP end the run as an abort from the session manager does.
  DaInstallTermSignals();
  // The raw restore's forms of -verify and -as.
  rdaOptRawRestore = 1;
  IpcInit();
  RdaStartLibrary(argc, argv, kProgName, shortVersion, sizeof shortVersion, RawReportHook,
                  RawConsoleHook);
  if (OptParseOptions(argc, argv) != 0) RdaExit(kExitFatal);
  {
    const RdaPackedText when(NlsPackTime(time(nullptr)));
    ERH_FULL_REPORT_PACKED(
        "main", ERH_LEVEL_NORMAL,
        NlsPackIdNested(kMsgRawRestoreStarted, NLS_NESTED(2), cmnHostname, "", when.text));
  }
  RdaDecSetUp();
  if (opt.restKind == RDA_REST_SFR_RAW) {
    ERH_REPORT_MSG("main", ERH_LEVEL_CRITICAL, kMsgRawSfrRefused);
    RdaExit(kExitFatal);
  }
  if (opt.restKind != RDA_REST_RAW) {
    ERH_REPORT_MSG("main", ERH_LEVEL_CRITICAL, kMsgRawNoRawRestore);
    RdaExit(kExitFatal);
  }
  RawRestInit();
  RdaRunPreExec();
  SysInit();
  switchReady = true;
  sysTrustedPrefix = WholePathTrusted;
  RdaOpenDataPath(kExitFatal);
  if (opt.conMode) DaUpdateStatus();
  CmnSetLevels(opt.debugRanges, opt.reportLevel);
  prof.startTime = RdaStatNow();
  if (opt.sections.count == 0) {
    ERH_REPORT_MSG("main", ERH_LEVEL_CRITICAL, kMsgRawNoSection);
    RdaExit(kExitFatal);
  }
  if (geteuid() != 0) {
    ERH_REPORT_MSG("main", ERH_LEVEL_WARNING, kMsgRawNotRoot);
  } else if (RawDoRestore() == 0) {
    // The stream ended before its end record while a section was still to come.
    ERH_REPORT_MSG("main", ERH_LEVEL_WARNING, kMsgRdaStreamEnded);
    RdaExit(kExitFailure);
  }
  DBG_PLAIN(kTraceMain, "End of Restore !! \n ");
  if (opt.conMode) DaUpdateStatus();
  RdaExit(0);
}

}  // extern "C"
