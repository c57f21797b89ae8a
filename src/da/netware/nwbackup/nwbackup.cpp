// OES backup plug-in (libnwbackup): NetWare slots of the backup filesystem switch over the
// SMS access library, the walk over one SMS scan (which lists a whole resource flat,
// parent before children) and the per-object processors of its two passes. Records: the
// host's BdaObjStat (filled from statInfo), SysFile (the one open data set) and the sub
// type 34 system records that carry a data set's stream unchanged.
// Called by the volume backup agent through bdaSwitch and by name. Rule: a stream failure
// ends the agent with exit code 4; an object that cannot be opened is skipped.
#include "da/netware/nwbackup/nwbackup.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsig.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/fnm.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "da/bda/bdadc.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdastat.h"
#include "da/bda/volbackup.h"
#include "da/dacmn/bdabuf.h"
#include "da/dacmn/oeshost.h"
#include "da/dacmn/recwrite.h"
#include "kodex/kodex.h"
#include "kz2df/darecfmt.h"
#include "netware/nwplugin/nwsmsopt.h"
#include "netware/nwsmserr.h"
#include "netware/nwsmsres.h"
// The volume walk declares its own one-argument TwIsExcluded; this plug-in defines the
// two-argument one under that name (bound to itself at load), so the walk's declaration is
// renamed in this file.
#define TwIsExcluded TwIsExcludedOfVolumeWalk
#include "da/bda/tw.h"
#undef TwIsExcluded

CMN_SOURCE_ID("da/netware/nwbackup/nwbackup.cpp");

namespace {

constexpr int kTrace = 8;
constexpr char kGroupWiseRoot[] = "/GroupWise System";
constexpr int64_t kMiB = 1048576;
constexpr int64_t kBlock = 4096;
constexpr int kSimulateNoRead = 5;  // simulateData at which chunks are no longer read

// The path of the object stat'ed last (BdaObjStat.path points here).
char statPath[SMS_NAME_SIZE + sizeof kGroupWiseRoot + 1];
// Prefix of the directory the walk excluded last ("" none).
char lastExcluded[SYS_PATH_MAX];
// Chunks written since the last look at the status clock, objects counted likewise.
int dumpCountdown = BDA_STATUS_EVERY;
int catalogueCountdown = BDA_STATUS_EVERY;

// A stream failure ends the agent as the volume backup's walk does (TwWriteFailed).
static_assert(NWB_EXIT_STREAM == 4, "the walk's exit code of a stream failure");

const char* PathOf(const BdaObjStat* obj) { return StrOrNullText(obj->path); }

// The system error of a failure, never 0 (a record with 0 would read as no error).
uint32_t FailureErrno() { return errno != 0 ? static_cast<uint32_t>(errno) : EIO; }

bool IsDirectoryType(int type) { return type == OBJ_DIR || type == 9 || type == 11; }

SmsConnEntry* CurrentConnection() { return cResource ? cResource->connection : nullptr; }

bool IsGroupWiseResource() {
  const SmsConnEntry* const entry = CurrentConnection();
  return (entry && (entry->typeMask & SMS_TYPE_GROUPWISE)) ||
         (cResource && (cResource->flags & SMS_RES_GROUPWISE));
}

bool MatchesAny(const ArgvVector& list, const char* text) {
  for (uint32_t i = 0; i < list.count; ++i)
    if (list.items[i] && FnmFilenameMatch(list.items[i], text, 0)) return true;
  return false;
}

// The status clock: a status when the last one is NWB_STATUS_SECONDS or more old.
void StatusIfOld() {
  if (static_cast<int64_t>(bdaStatClock()) - prof.lastStatusTime >= NWB_STATUS_SECONDS)
    BdaUpdateStatus();
}

uint32_t DosToUnix(uint32_t dosDateTime) {
  ECMA_TIME ecma{};
  NWSMDOSTimeToECMA(dosDateTime, &ecma);
  int32_t zone = 0;
  return NWSMECMAToUnixTime(&ecma, &zone);
}

// Older than the since time of an incremental backup (the since second itself is
// included in the backup, as on the plain path).
bool OlderThanSince(const BdaObjStat* obj) {
  const int64_t since = opt.since;
  if (since == 0 || since <= obj->ctime || since <= obj->mtime || obj->mtime == 0) return false;
  DBG_PLAIN(kTrace, "%s, Object exclude by since option", PathOf(obj));
  return true;
}

// Adds the object to the hard-link catalogue (keyed by objectId); true when its group was
// already there (the name is added to it).
bool CatalogueName(const BdaObjStat* obj) {
  for (int32_t i = 0; i < catNext; ++i) {
    if (catArray[i].objectId == obj->objectId) {
      AvecAdd(&catArray[i].paths, StrOrEmpty(obj->path));
      return true;
    }
  }
  if (catNext >= catSize) {
    const int32_t size = catSize + TW_CAT_GROW;
    catArray = static_cast<TwCatEntry*>(
        SAFE_REALLOC(catArray, static_cast<size_t>(size) * sizeof(TwCatEntry)));
    catSize = size;
  }
  TwCatEntry* const entry = &catArray[catNext++];
  *entry = TwCatEntry{};
  entry->objectId = obj->objectId;
  entry->hashNext = -1;
  AvecInit(&entry->paths, TW_CAT_PATHS);
  AvecAdd(&entry->paths, StrOrEmpty(obj->path));
  return false;
}

// The data record of a symbolic link's target (never reached while ReadLink has no text).
void WriteLinkText(BdaObjStat* obj, const char* text) {
  static const char kFn[] = "TwBackupObjOes";
  const int written = RmWriteObjLink(obj->objectId, text, strnlen(text, SYS_PATH_MAX - 1));
  if (written < 0) TwAllocFailed(kFn);
  if (written == 0) TwWriteFailed(kFn);
}

void WriteEnd(BdaObjStat* obj, const char* origin) {
  if (!RmWriteObjEnd(obj, 0)) TwWriteFailed(origin);
  ++prof.objectsDone;
}

void WriteError(BdaObjStat* obj, const char* origin) {
  if (!RmWriteObjErr(obj, FailureErrno())) TwWriteFailed(origin);
}

}  // namespace

extern "C" {

// ---- Switch slots -----------------------------------------------------------------------

void NetWareApiInit(void) {
  bdaSwitch.OpenDir = NetWareOpenDir;
  bdaSwitch.ReadDir = NetWareGetNextObject;
  bdaSwitch.CloseDir = NetWareCloseDir;
  bdaSwitch.OpenFile = NetWareOpenSMSObject;
  bdaSwitch.ReadFile = NetWareReadObjectData;
  bdaSwitch.ReadLink = NetWareReadLink;
  bdaSwitch.CloseFile = NetWareCloseObject;
  bdaSwitch.DumpAttr = NetWareDumpSIDF;
  bdaSwitch.ResetDtx = NetWareResetDtx;
  bdaSwitch.StatObj = NetWareStatObj;
}

// The fields of `obj` that come from the service's scan information of the data set:
// owner, times, size (a compressed or sparse file's blocks), mode and the words the
// restore plug-in reads.
static void TakeScanInformation(const NWSM_SCAN_INFORMATION* info, BdaObjStat* obj) {
  static const char kFn[] = "NetWareStatObj";
  obj->uid = info->creatorID & 0xFFFFu;
  obj->gid = info->creatorID >> 16;
  obj->reserved2 = info->attributes;

  if (NwSmsResourceGetUnsupportedOptions()) {
    obj->ctime = DosToUnix(info->createDateAndTime);
    obj->mtime = DosToUnix(info->modifyDateAndTime);
    obj->atime = DosToUnix(info->accessDateAndTime);
  } else {
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    obj->ctime = obj->mtime = obj->atime = now;
    DBG_PLAIN(kTrace,
              "%s: The TSA does not support created, modified or accessed date and time "
              "options!\n",
              kFn);
  }

  obj->size = static_cast<int64_t>((static_cast<uint64_t>(info->sizeHigh) << 32) |
                                   info->primaryDataStreamSize);
  obj->allocSize = obj->size;
  if (opt.simulateData && opt.simulatedFileSize != 0)
    obj->size = static_cast<int64_t>(opt.simulatedFileSize) * kMiB;
  const int64_t blocks = static_cast<int64_t>(info->blockCount) * kBlock;
  if (obj->type == OBJ_FILE && blocks != 0 && blocks < obj->size) {
    DBG_PLAIN(kTrace, "%s: %s is compressed or sparse: %lld of %lld bytes", kFn, PathOf(obj),
              static_cast<long long>(blocks), static_cast<long long>(obj->size));
    obj->size = blocks;
  }
  obj->mode = info->parentFlag != 0 ? 0x4000u : 0x8000u;
  obj->rdev = 0;

  auto* const extra = reinterpret_cast<uint8_t*>(obj->extra);
  extra[14] = info->creatorNameSpace;
  obj->extra[5] = info->primaryDataStreamSize;
  obj->extra[6] = info->mode;
  obj->extra[OES_ATTR_MARK_WORD] = OES_ATTR_MARK_VALUE;
}

int NetWareStatObj(const char* path, BdaObjStat* obj) {
  static const char kFn[] = "NetWareStatObj";
  if (!obj) return 0;
  const std::string shownPath = StrOrEmpty(path);
  if (!path || !NwSmsResourceStatObject(path) || !statInfo.scanInfo) {
    const char* const why = ErhSysErrnoToText(errno != 0 ? errno : ENOENT);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MINOR, kMsgBdaStat, shownPath.c_str(), why);
    return 0;
  }
  const NWSM_SCAN_INFORMATION* const info = statInfo.scanInfo;
  *obj = BdaObjStat{};

  // Path and base name.
  std::string name = statInfo.fullName;
  if (IsGroupWiseResource()) {
    if (const size_t colon = name.find(':'); colon != std::string::npos) name[colon] = '/';
    if (name.find(kGroupWiseRoot) == std::string::npos)
      name = std::string(kGroupWiseRoot) + "/" + name;
    DBG_PLAIN(kTrace, "GroupWise object full name: %s", name.c_str());
  }
  snprintf(statPath, sizeof statPath, "%s", name.c_str());
  obj->path = statPath;
  const char* const slash = strrchr(statPath, '/');
  obj->baseName = slash ? slash + 1 : statPath;

  const int row = statInfo.typeIndex < SMS_OBJ_TYPES ? statInfo.typeIndex : SMS_OBJ_TYPES - 1;
  obj->type = objTypeTbl[row].cls;
  obj->flags = FLAG_SYS_ATTR;
  obj->device = SysVolume.device;
  obj->linkCount = 1;
  TakeScanInformation(info, obj);
  obj->attrAction = statInfo.typeCode;
  return 1;
}

const char* NetWareGetNextObject(BdaSysDirEntry*) {
  return NwSmsResourceGetNextObject() ? statInfo.fullName : nullptr;
}

BdaSysFile* NetWareOpenSMSObject(BdaObjStat* obj) {
  static const char kFn[] = "NetWareOpenSMSObject";
  objectOpenInfo.attempts = opt.nwOpenRetries + 1;
  SmsConnEntry* const entry = CurrentConnection();
  uint32_t mode = 1;
  if (entry && entry->smsOpt) {
    if (kz2Init.uncompress) entry->smsOpt->openMode |= NWB_UNCOMPRESS;
    mode = entry->smsOpt->openMode;
  }
  SysFile = BdaSysFile{};
  SysFile.object = obj;
  if (cResource && NwSmsResourceOpenObject(mode)) {
    // What the records carry is the status of what is read: the service's scan
    // information of the open data set.
    if (obj && obj->type == OBJ_FILE && statInfo.scanInfo)
      TakeScanInformation(statInfo.scanInfo, obj);
    SysFile.state = SYS_FILE_OPEN;
    SysFile.descriptor = objectOpenInfo.pluginWord;
    SysFile.bytesLeft = obj ? obj->size : 0;
  } else {
    DBG_PLAIN(kTrace, "%s: %s cannot be opened", kFn, obj ? PathOf(obj) : "(NULL)");
    SysFile.state = SYS_FILE_FAILED;
    SysFile.descriptor = -1;
  }
  return &SysFile;
}

BdaSysDirEntry* NetWareOpenDir(BdaObjStat* obj) {
  return reinterpret_cast<BdaSysDirEntry*>(NetWareOpenSMSObject(obj));
}

int64_t NetWareReadObjectData(BdaSysFile* sysFile, void* buffer, size_t length) {
  if (!sysFile || sysFile->state != SYS_FILE_OPEN || length == 0 || !buffer) return 0;
  if (!(objectOpenInfo.flags & SMS_OBJ_OPEN)) return 0;
  const uint32_t asked = static_cast<uint32_t>(std::min<size_t>(length, INT32_MAX));
  const int got = NwSmsResourceReadObjectData(static_cast<char*>(buffer), asked);
  if (objectOpenInfo.flags & SMS_OBJ_FAILED) {
    sysFile->state = SYS_FILE_FAILED;
    return 0;
  }
  const int64_t n = got > 0 ? got : 0;
  sysFile->bytesLeft -= n;
  sysFile->position += n;
  sysFile->state = static_cast<uint64_t>(n) == length ? SYS_FILE_OPEN : SYS_FILE_EOF;
  return n;
}

int NetWareDumpSIDF(BdaObjStat* obj) {
  static const char kFn[] = "NetWareDumpSIDF";
  if (SysFile.state != SYS_FILE_OPEN) return 0;
  if (opt.simulateData) {
    opt.simulateData = 1;
    ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgBdaSimulated, StrOrEmpty(opt.volume), PathOf(obj));
  }
  for (;;) {
    uint32_t granted = 0;
    char* const rec = static_cast<char*>(BmAlloc(NWB_CHUNK, NWB_CHUNK_LEAST, &granted));
    if (!rec || granted < NWB_CHUNK_LEAST) TwEndAgent(NWB_EXIT_STREAM);
    const uint32_t room = granted - NWB_DATA_OFFSET;
    uint32_t n = 0;
    if (opt.simulateData == kSimulateNoRead) {
      n = room;
      SysFile.position += room;
      if (SysFile.position >= SysFile.bytesLeft) break;
    } else {
      n = static_cast<uint32_t>(NetWareReadObjectData(&SysFile, rec + NWB_DATA_OFFSET, room));
      if (opt.simulateData && opt.simulateData < kSimulateNoRead) ++opt.simulateData;
    }
    if (n == 0) break;

    // A data record's header around the data set's stream: the read position after this
    // chunk (its low word), never compressed here, the coding word so that a restore
    // decodes what it must.
    const RmDataHeader fields = {DA_REC_OBJ_SYS,
                                 NWB_SIDF_SUBTYPE,
                                 RmTakeSeqNo(),
                                 NWB_DATA_OFFSET + n,
                                 obj ? obj->objectId : 0,
                                 static_cast<uint32_t>(SysFile.position),
                                 n,
                                 0,
                                 opt.encode ? dcRec.encodingType : 0};
    RmFillDataHeader(rec, &fields);
    if (opt.encode && !DeEncode(rec + NWB_DATA_OFFSET, n)) TwWriteFailed(kFn);
    if (!BmWrite(NWB_DATA_OFFSET + n)) TwWriteFailed(kFn);
    BdaUpdateKbWritten(n);
    if (--dumpCountdown <= 0) {
      dumpCountdown = BDA_STATUS_EVERY;
      StatusIfOld();
    }
    if (n != room) break;
  }
  return 1;
}

int NetWareCloseObject(BdaSysFile* sysFile) {
  static const char kFn[] = "NetWareCloseObject";
  if (!sysFile) return 0;
  switch (sysFile->state) {
    case SYS_FILE_EOF:
    case SYS_FILE_OPEN:
      sysFile->state = SYS_FILE_CLOSED;
      break;
    case SYS_FILE_FAILED:
      DBG_PLAIN(kTrace, "%s: File error", kFn);
      break;
    default:
      return 1;
  }
  sysFile->descriptor = -1;
  if (cResource && (objectOpenInfo.flags & SMS_OBJ_OPEN)) return NwSmsResourceCloseObject();
  return 1;
}

int NetWareCloseDir(BdaSysDirEntry*) {
  const int result = NetWareCloseObject(&SysFile);
  if (SysDirNext > 0) --SysDirNext;
  return result;
}

int NetWareResetDtx(BdaObjStat* obj) {
  static const char kFn[] = "NetWareResetDtx";
  if (opt.volume && strcasecmp(opt.volume, kGroupWiseRoot) == 0) return 1;
  SmsConnEntry* const entry = CurrentConnection();
  const NWSM_HANDLE connection = entry ? entry->connection : 0;
  const CCODE c =
      NWSMTSSetArchiveStatus(connection, objectOpenInfo.dataSet, 7, NWSMGetCurrentDateAndTime());
  if (c != 0) {
    const char* const path = obj ? PathOf(obj) : statInfo.fullName;
    ERH_FULL_REPORT_PACKED(kFn, NetWareCheckErrorLevel(c, 0, 0),
                           NwSmsErrorToText(connection, path, c));
    DBG_PLAIN(kTrace, "ERROR: NWSMTSSetArchiveStatus(%s) (CCODE = %8x)", path, c);
    return 0;
  }
  return 1;
}

const char* NetWareReadLink(BdaObjStat*) { return nullptr; }

int NetWareLockFile(BdaSysFile*) { return 0; }

int NetWareUnlockFile(BdaSysFile*) { return 0; }

// ---- Selection --------------------------------------------------------------------------

int TwIsExcluded(const char* path, char* lastExcludedPrefix) {
  if (!path) return 0;
  if (lastExcludedPrefix && lastExcludedPrefix[0]) {
    if (strncmp(path, lastExcludedPrefix, strlen(lastExcludedPrefix)) == 0) return 1;
    lastExcludedPrefix[0] = '\0';
  }
  if (!MatchesAny(opt.exclude, path)) return 0;
  if (lastExcludedPrefix) {
    const size_t length = strlen(path);
    const bool slashed = length > 0 && path[length - 1] == '/';
    if (length + 2 <= SYS_PATH_MAX)
      snprintf(lastExcludedPrefix, SYS_PATH_MAX, "%s%s", path, slashed ? "" : "/");
    else
      lastExcludedPrefix[0] = '\0';  // cannot hold it: the rest is matched one by one
  }
  return 1;
}

int TwIsOnly(const BdaObjStat* obj) {
  if (opt.only.count == 0) return 1;
  return MatchesAny(opt.only, StrOrEmpty(obj->baseName)) ? 1 : 0;
}

int TwIsSkipOes(const BdaObjStat* obj) {
  if (MatchesAny(opt.skip, StrOrEmpty(obj->baseName))) return 1;
  if (skipSoftLinks && obj->type == OBJ_SLNK) return 1;
  if (opt.sizeLower != 0 && obj->size < opt.sizeLower) return 1;
  if (opt.sizeUpper != 0 && obj->size > opt.sizeUpper) return 1;
  return 0;
}

int TwSearchCatalog(BdaObjStat* obj) {
  static const char kFn[] = "TwSearchCatalog";
  if (!opt.hlink) return 1;
  for (int32_t i = 0; i < catNext; ++i) {
    if (catArray[i].objectId != obj->objectId) continue;
    const Avec& paths = catArray[i].paths;
    for (int32_t p = 0; p < paths.count; ++p) {
      if (paths.strings[p] && strcmp(paths.strings[p], StrOrEmpty(obj->path)) == 0)
        return p == paths.count - 1 ? 1 : 2;
    }
    break;
  }
  ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgBdaNotCatalogued, PathOf(obj));
  return 0;
}

void TwListObj(BdaObjStat* obj) {
  const char* const letter = ObjTypeLetter(obj->type, 0);
  const char* const packed =
      NlsPackId(kMsgBdaList, letter, static_cast<int>(obj->linkCount), PathOf(obj));
  char* const copy = StrNewCopy(packed);
  if (!copy) return;
  char* const text = NlsFormatPackedMessage(copy);
  if (text) ErhToConsole(text);
  SAFE_FREE(text);
  SAFE_FREE(copy);
}

// ---- Walk -------------------------------------------------------------------------------

void TwTraverseOes(BdaObjStat* root) {
  static const char kFn[] = "TwTraverseOes";
  if (!root) return;
  lastExcluded[0] = '\0';
  if (bdaSwitch.IsRemote && bdaSwitch.IsRemote(root)) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgBdaRemoteObject, PathOf(root));
    return;
  }
  if (!IsDirectoryType(root->type)) {
    if (!TwIsExcluded(root->path, lastExcluded) && TwIsOnly(root) && !TwIsSkipOes(root) &&
        !OlderThanSince(root) && TwProcSwitch)
      TwProcSwitch(root);
    return;
  }
  if (TwProcSwitch) TwProcSwitch(root);
  char name[SMS_NAME_SIZE];
  BdaObjStat obj{};
  while (const char* next = bdaSwitch.ReadDir(nullptr)) {
    // A termination signal ends the walk as the session manager's abort does (the agent's
    // exit reports it).
    if (CmnTermSignalPending() != 0) TwEndAgent(opt.cataloguePass ? 1 : NWB_EXIT_STREAM);
    snprintf(name, sizeof name, "%s", next);
    if (TwIsExcluded(name, lastExcluded)) {
      DBG_PLAIN(kTrace, "%s: %s excluded", kFn, name);
      continue;
    }
    if (!bdaSwitch.StatObj(name, &obj)) continue;
    bool process = false;
    switch (obj.type) {
      case 9:
      case 11:
        process = true;
        break;
      case OBJ_DIR:
        process = !(opt.skipDirectory && TwIsSkipOes(&obj));
        break;
      default:
        process = TwIsOnly(&obj) && !TwIsSkipOes(&obj) && !OlderThanSince(&obj);
        break;
    }
    if (process && TwProcSwitch) TwProcSwitch(&obj);
  }
}

// ---- Processors -------------------------------------------------------------------------

void TwBackupObjOes(BdaObjStat* obj) {
  static const char kFn[] = "TwBackupObjOes";
  DBG_FCN_IN(kFn, kTrace, "%s", PathOf(obj));
  switch (obj->type) {
    case OBJ_DIR:
    case 9:
    case 11: {
      if (!RmWriteObjAttr(obj)) TwWriteFailed(kFn);
      if (!(obj->flags & FLAG_SYS_ATTR)) {
        WriteError(obj, kFn);
        break;
      }
      BdaSysDirEntry* const handle = bdaSwitch.OpenDir(obj);
      if (bdaSwitch.DumpAttr(obj)) {
        WriteEnd(obj, kFn);
        bdaSwitch.ResetDtx(obj);
      }
      bdaSwitch.CloseDir(handle);
      break;
    }
    case OBJ_FILE: {
      if (obj->linkCount > 1) obj->flags |= static_cast<uint32_t>(TwSearchCatalog(obj));
      if (obj->flags & FLAG_HLINK_OTHER) {
        if (!RmWriteObjAttr(obj)) TwWriteFailed(kFn);
        break;
      }
      BdaSysFile* const file = bdaSwitch.OpenFile(obj);
      if (file->state == SYS_FILE_FAILED) {
        DBG_PLAIN(kTrace, "%s: %s skipped: it cannot be opened", kFn, PathOf(obj));
        break;
      }
      if (!RmWriteObjAttr(obj)) TwWriteFailed(kFn);
      if (obj->flags & FLAG_SYS_ATTR) bdaSwitch.DumpAttr(obj);
      bdaSwitch.ResetDtx(obj);
      bdaSwitch.CloseFile(file);
      if (file->state == SYS_FILE_FAILED)
        WriteError(obj, kFn);
      else
        WriteEnd(obj, kFn);
      break;
    }
    case OBJ_FIFO:
    case OBJ_BDEV:
    case OBJ_CDEV:
    case OBJ_SOCK:
    case 8:
      if (obj->linkCount > 1) obj->flags |= static_cast<uint32_t>(TwSearchCatalog(obj));
      if (!RmWriteObjAttr(obj)) TwWriteFailed(kFn);
      if (obj->flags & FLAG_SYS_ATTR) bdaSwitch.DumpAttr(obj);
      WriteEnd(obj, kFn);
      bdaSwitch.ResetDtx(obj);
      break;
    case OBJ_SLNK: {
      if (!RmWriteObjAttr(obj)) TwWriteFailed(kFn);
      if (obj->flags & FLAG_SYS_ATTR) bdaSwitch.DumpAttr(obj);
      const char* const text = bdaSwitch.ReadLink(obj);
      if (!text) {
        WriteError(obj, kFn);
        break;
      }
      WriteLinkText(obj, text);
      WriteEnd(obj, kFn);
      break;
    }
    default:
      ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgBdaUnknownType, PathOf(obj));
      break;
  }
  if (!(obj->flags & FLAG_HLINK_OTHER) && obj->type != OBJ_FILE) BdaUpdateKbWritten(obj->size);
  if (opt.log) TwListObj(obj);
  StatusIfOld();
  DBG_FCN_OUT(kFn, kTrace, "%s", "");
}

void TwBuildCatalogOes(BdaObjStat* obj) {
  TwCountObject(obj);
  switch (obj->type) {
    case OBJ_FILE:
    case OBJ_FIFO:
    case OBJ_BDEV:
    case OBJ_CDEV:
    case OBJ_SOCK:
      if (obj->linkCount != 1 && CatalogueName(obj)) return;
      break;
    default:
      break;
  }
  BdaUpdateKbTotal(obj->size);
  if (opt.preview && opt.log) TwListObj(obj);
  if (--catalogueCountdown <= 0) {
    catalogueCountdown = BDA_STATUS_EVERY;
    StatusIfOld();
  }
}

}  // extern "C"
