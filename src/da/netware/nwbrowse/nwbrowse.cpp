// OES browse plug-in (libnwbrowse): the listing FsListOESDir that the browse agent runs
// for an OES volume, the switch operations it installs (StatObj, ReadDir, ReadLink) and
// the GroupWise name form of a listing. Host data: opt (browsePath, simulateData),
// bdaSwitch, SysFile, SysVolume; the listing's entries go out through the host's chunk
// writer (FsBrChunkAdd) and its end through FsBrSendDone, as the plain listing's do.
// Rules: a listing always ends with message 5 (or the host's exit when it cannot be
// sent); the SMS set-up of a listing is released at its end, so the next listing sets up
// for its own directory; statInfo names are only valid until the next scan call.
#include "nwbrowse.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string_view>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "cmn/nls.h"
#include "cmn/str.h"
#include "da/brw/fsbrowse.h"
#include "da/dacmn/dacmn.h"
#include "netware/nwsmserr.h"

CMN_SOURCE_ID("da/netware/nwbrowse/nwbrowse.cpp");

namespace {

constexpr int kTrace = 8;
constexpr uint32_t kModeDirectory = 0x4000;
constexpr uint32_t kModeFile = 0x8000;
constexpr uint32_t kOpenUncompressed = 0x10000;
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kBlockSize = 4096;

// Message 5 with the error context's fields (the error is cleared); the host ends when it
// cannot be built or sent.
void SendDone() {
  if (!FsBrSendDone()) {
    DBG_PLAIN(kTrace, "FsListOESDir: sending the end of the listing failed, err=%d\n", ErhErrno());
    FsBrExit(FSBR_EXIT_PEER);
  }
}

uint32_t UnixTime(uint32_t dosDateTime) {
  ECMA_TIME ecma{};
  NWSMDOSTimeToECMA(dosDateTime, &ecma);
  int32_t zone = 0;
  return NWSMECMAToUnixTime(&ecma, &zone);
}

// The directory asked for lies on the mount point: it is the mount point or below it, as
// whole components ("/vol2" does not lie on "/vol").
bool OnMountPoint(std::string_view dir, std::string_view mountPoint) {
  while (mountPoint.size() > 1 && mountPoint.back() == '/') mountPoint.remove_suffix(1);
  if (dir.substr(0, mountPoint.size()) != mountPoint) return false;
  return dir.size() == mountPoint.size() || mountPoint.back() == '/' ||
         dir[mountPoint.size()] == '/';
}

// The entries of the resources selected for `directory`, added to the listing's chunks.
void ListResources(const char* directory) {
  char name[SMS_NAME_SIZE];
  if (!InitTree()) return;
  while (GetNextTree(name)) {
    const bool primary = NwSmsResourcePrimaryConf() == 1;
    if (!primary) {
      // The scan begins with the directory itself: none, or not a directory, is told as the
      // plain listing tells it.
      if (!(statInfo.flags & SMS_STAT_SCAN_ACTIVE) || !statInfo.scanInfo) {
        ERH_MARK(FSBR_ERR_NOT_ON_MPOINT, ENOENT, "FsListDir: invalid directory", ERH_LEVEL_MINOR);
        return;
      }
      if (!statInfo.scanInfo->parentFlag) {
        ERH_MARK(FSBR_ERR_NOT_DIRECTORY, 0, "FsListDir: not directory", ERH_LEVEL_MINOR);
        return;
      }
    }
    // A primary GroupWise resource is listed as itself; else the scan's objects below it.
    const char* next = primary ? cResource->name : NetWareGetNextObject(nullptr);
    while (next) {
      BdaObjStat obj{};
      if (NetWareStatObj(next, &obj)) {
        char base[SMS_NAME_SIZE];
        snprintf(base, sizeof base, "%s", StrOrEmpty(obj.baseName));
        char full[2 * SMS_NAME_SIZE + 2];
        snprintf(full, sizeof full, "%s/%s", directory, base);
        StrCleanPathnameR(full, '/', full);
        full[FSBR_PATH_MAX] = '\0';
        obj.path = full;
        // Only GroupWise names carry a post office before a ':'; in a file system's name
        // a ':' is an ordinary character.
        if (cResource->flags & SMS_RES_GROUPWISE) convertPathGroupWiseDIRBROWSE(base);
        obj.baseName = base;
        if (!FsBrChunkAdd(&obj, base)) break;  // 1007 marked: on with the next resource
      } else {
        DBG_PLAIN(kTrace, "FsListOESDir: cannot stat \"%s\"\n", next);
      }
      next = primary ? nullptr : NetWareGetNextObject(nullptr);
    }
  }
}

}  // namespace

extern "C" {

void NetWareApiInit(void) {
  bdaSwitch.StatObj = NetWareStatObj;
  bdaSwitch.ReadDir = NetWareGetNextObject;
  bdaSwitch.ReadLink = NetWareReadLink;
}

void convertPathGroupWiseDIRBROWSE(char* name) {
  if (!name) return;
  char* const colon = strchr(name, ':');
  if (!colon) {
    DBG_PLAIN(kTrace, "path does not have :\n");
    return;
  }
  if (colon[1] == '\0') {
    *colon = '\0';  // "po:" names the post office itself
    return;
  }
  memmove(name, colon + 1, strlen(colon + 1) + 1);
}

int NetWareStatObj(const char* path, BdaObjStat* obj) {
  if (!path || !obj) return 0;
  char name[SMS_NAME_SIZE];
  const size_t length = strnlen(path, sizeof name);
  if (length >= sizeof name) {
    DBG_PLAIN(kTrace, "NetWareStatObj: name too long: %.64s...\n", path);
    return 0;
  }
  memcpy(name, path, length + 1);
  if (length > 1 && name[length - 1] == '/') name[length - 1] = '\0';

  const NWSM_SCAN_INFORMATION* const info =
      NwSmsResourceStatObject(name) ? statInfo.scanInfo : nullptr;
  if (!info || statInfo.typeIndex >= SMS_OBJ_TYPES) {
    ERH_REPORT_MSG("NetWareStatObj", ERH_LEVEL_MINOR, kMsgRdaSetTimes, name,
                   "no status from the target service");
    return 0;
  }
  *obj = BdaObjStat{};
  obj->objectId = 0;
  obj->type = objTypeTbl[statInfo.typeIndex].cls;
  obj->flags = FLAG_SYS_ATTR;
  obj->device = SysVolume.device;
  obj->linkCount = 1;
  const char* const objectName = StrOrEmpty(statInfo.objectName);
  const char* const slash = strrchr(objectName, '/');
  obj->baseName = slash && slash[1] != '\0' ? slash + 1 : objectName;
  obj->path = objectName;
  obj->uid = info->creatorID & 0xFFFFu;
  obj->gid = info->creatorID >> 16;
  obj->reserved2 = info->attributes;
  if (NwSmsResourceGetUnsupportedOptions() == 0) {
    DBG_PLAIN(kTrace,
              "%s: The TSA does not support created, modified or accessed date and time "
              "options!\n",
              "NetWareStatObj");
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    obj->ctime = obj->mtime = obj->atime = now;
  } else {
    obj->ctime = UnixTime(info->createDateAndTime);
    obj->mtime = UnixTime(info->modifyDateAndTime);
    obj->atime = UnixTime(info->accessDateAndTime);
  }
  const int64_t size = static_cast<int64_t>(info->primaryDataStreamSize) |
                       static_cast<int64_t>(info->sizeHigh) << 32;
  obj->size = obj->allocSize = size;
  if (opt.simulateData && opt.simulatedFileSize)
    obj->size = static_cast<int64_t>(opt.simulatedFileSize) * kMiB;
  const int64_t blocks = static_cast<int64_t>(info->blockCount) * kBlockSize;
  if (obj->type == OBJ_FILE && blocks != 0 && blocks < obj->size) {
    DBG_PLAIN(kTrace, "NetWareStatObj: \"%s\" is compressed or sparse\n", name);
    obj->size = blocks;
  }
  obj->mode = info->parentFlag ? kModeDirectory : kModeFile;
  obj->rdev = 0;
  uint8_t extra[sizeof obj->extra] = {};
  extra[14] = info->creatorNameSpace;
  memcpy(obj->extra, extra, sizeof extra);
  obj->extra[5] = info->primaryDataStreamSize;
  obj->extra[6] = info->mode;
  obj->extra[7] = 1;
  obj->attrAction = statInfo.typeCode;
  return 1;
}

const char* NetWareGetNextObject(BdaSysDirEntry*) {
  return NwSmsResourceGetNextObject() ? statInfo.fullName : nullptr;
}

const char* NetWareReadLink(BdaObjStat*) { return nullptr; }

BdaSysFile* NetWareOpenSMSObject(BdaObjStat* obj) {
  SysFile = BdaSysFile{};
  SysFile.object = obj;
  SysFile.state = SYS_FILE_FAILED;
  SysFile.descriptor = -1;
  SmsConnEntry* const row = cResource ? cResource->connection : nullptr;
  if (!row || !row->smsOpt) return &SysFile;
  objectOpenInfo.attempts = opt.nwOpenRetries + 1;
  if (kz2Init.uncompress) row->smsOpt->openMode |= kOpenUncompressed;
  if (NwSmsResourceOpenObject(row->smsOpt->openMode)) {
    SysFile.state = SYS_FILE_OPEN;
    SysFile.descriptor = objectOpenInfo.pluginWord;
    SysFile.bytesLeft = obj ? obj->size : 0;
  }
  return &SysFile;
}

int NetWareCloseObject(BdaSysFile* sysFile) {
  if (sysFile && sysFile->state != SYS_FILE_CLOSED) sysFile->state = SYS_FILE_CLOSED;
  if (objectOpenInfo.flags & SMS_OBJ_OPEN) NwSmsResourceCloseObject();
  return 1;
}

void FsListOESDir(const char* directory) {
  // The listing's own copy: the caller's text may live in the listing buffer.
  char dir[FSBR_PATH_MAX + 1];
  const size_t length = strnlen(StrOrEmpty(directory), sizeof dir);
  const bool fits = length < sizeof dir;
  if (fits) memcpy(dir, StrOrEmpty(directory), length + 1);
  ERH_CLEAR();  // message 5 carries this listing's error only

  int sent = 0;
  const char* const mountPoint = opt.browsePath;
  if (!FsBrChunkStart()) {
    ERH_MARK(FSBR_ERR_BUFFER, 0, "FsListTsDir: buffer", ERH_LEVEL_MAJOR);
  } else if (!fits || !mountPoint || mountPoint[0] == '\0' || !OnMountPoint(dir, mountPoint) ||
             FsBrHasParentComponent(dir)) {
    ERH_MARK(FSBR_ERR_NOT_ON_MPOINT, 0, "FsListTsDir: dir not on mpoint", ERH_LEVEL_MINOR);
  } else {
    int32_t cluster = 0;
    const char* const clusterText = GetEnv(NW_ENV_CLUSTER);
    if (clusterText) cluster = static_cast<int32_t>(strtol(clusterText, nullptr, 10));
    if (cluster != 0) GetNCS_VirtualServer(mountPoint);
    if (!NWSmsOptInitFSBrowse(mountPoint, dir)) {
      ERH_MARK(NWBR_ERR_SETUP, 0, "FsListDir: Error initializing fsbrowse!", ERH_LEVEL_MAJOR);
    } else {
      ListResources(dir);
      sent = FsBrChunkFlush();
      if (ErhErrno() == 0 && sent == 0)
        ERH_MARK(FSBR_ERR_NO_FILES, 0, "FsListTsDir: no files", ERH_LEVEL_NORMAL);
    }
    // Every listing sets up for its own directory: release this one's set-up.
    NWSmsOptExit();
  }
  FsBrChunkEnd();
  DBG_PLAIN(kTrace, "FsListOESDir: \"%s\": %d chunk(s), error %d\n", fits ? dir : "", sent,
            ErhErrno());
  SendDone();
}

}  // extern "C"
