// SMS access library (libnwsmsglue): resources, scans and data-set I/O.
//
// The plug-ins see an OES volume as a list of SMS resources (`selectedResList`, current
// one `cResource`), each bound to a row of smsConnList. For the current resource the
// library scans data sets into `statInfo` (storage defined by the hosting agent) and
// opens, reads, writes, closes or deletes one data set at a time through
// `objectOpenInfo`. The bytes read and written are the target service's streams, passed
// through unchanged. Every resource call needs `cResource` set (assertion).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "cmn/argv.h"
#include "netware/nwsmsconn.h"
#include "sms/smsapi.h"

extern "C" {

enum { SMS_NAME_SIZE = 1024 };  // names: at most 1023 characters and the NUL

// Resource flags.
enum : uint32_t {
  SMS_RES_WHOLE = 1,  // the whole volume or a primary GroupWise resource
  SMS_RES_GW_TEMPLATE = 2,
  SMS_RES_TREE = 4,    // file-system templates; trees of a GroupWise resource
  SMS_RES_NO_TSA = 8,  // data sets count as opened without the target service
  SMS_RES_GROUPWISE = 0x10,
};

typedef struct SmsResource {
  char name[SMS_NAME_SIZE];
  SmsConnEntry* connection;
  uint32_t flags;
  struct SmsResource* next;
} SmsResource;

// Resource templates: matched against the typeMask of the rows in row order.
typedef struct SmsResTemplate {
  const char* name;
  uint32_t typeMask;
  uint32_t flags;
} SmsResTemplate;
enum { SMS_TEMPLATE_LOCAL = 0, SMS_TEMPLATE_CLUSTER = 1, SMS_TEMPLATE_GROUPWISE = 2 };
extern const SmsResTemplate smsResTemplates[3];

extern SmsResource* selectedResList;
extern SmsResource* cResource;

// statInfo flags.
enum : uint32_t { SMS_STAT_SCAN_ACTIVE = 1 };

// The scanned object (storage provided by the hosting agent as `statInfo`).
typedef struct SmsStatInfo {
  char fullName[SMS_NAME_SIZE];
  char* objectName;   // points to objectNameBuffer
  uint8_t typeCode;   // objTypeTbl code
  uint8_t typeIndex;  // row of that code in objTypeTbl
  NWSM_HANDLE sequence;
  NWSM_SCAN_INFORMATION* scanInfo;  // the target service's; byte 26 is 0 for a file
  NWSM_DATA_SET_NAME nameRecord;
  NWSM_NAME_LIST* dataSetNames;
  uint32_t flags;  // SMS_STAT_*
  char objectNameBuffer[SMS_NAME_SIZE];
} SmsStatInfo;
extern SmsStatInfo statInfo;  // defined by the hosting agent (dacmn/oeshost.cpp)

// objectOpenInfo flags.
enum : uint32_t {
  SMS_OBJ_FAILED = 1,
  SMS_OBJ_SCANNED = 2,
  SMS_OBJ_OPEN = 4,
  SMS_OBJ_END_OF_DATA = 0x10,
  SMS_OBJ_EXISTS = 0x20,
};

typedef struct SmsObjectOpenInfo {
  char dataSetName[SMS_NAME_SIZE];
  uint64_t total;  // bytes written to the open data set
  uint32_t flags;  // SMS_OBJ_*
  NWSM_HANDLE dataSet;
  int32_t pluginWord;  // for the plug-ins
  int32_t attempts;    // open attempts left, set by the plug-ins before each open
} SmsObjectOpenInfo;
extern SmsObjectOpenInfo objectOpenInfo;

typedef struct NwSmsLibOpt {
  int32_t uncompress;
  int32_t s;
  int32_t trusteeOnly;
  int32_t conflictMode;
  int32_t value;
} NwSmsLibOpt;
extern NwSmsLibOpt libopt;

// Object types.
enum {
  NWFS_DIR_GW = 20,
  NWFS_FILE_GW = 21,
  NWFS_DIR_SMS = 22,
  NWFS_FILE_SMS = 23,
  NWFS_UNKNOWN_SMS = 24,
};
enum { SMS_CLASS_UNKNOWN = 0, SMS_CLASS_DIR = 1, SMS_CLASS_FILE = 2 };
typedef struct SmsObjType {
  uint8_t code;
  int32_t cls;
  uint32_t flags;
} SmsObjType;
enum { SMS_OBJ_TYPES = 22 };
extern const SmsObjType objTypeTbl[SMS_OBJ_TYPES];
// Row of the first entry whose code (mode bit 0) and class (mode bit 1) match; the end
// row when none does.
int NwSmsCmnGetObjTypeDefinition(int code, int cls, int mode);

// The pause between open attempts: the setting KZ2NWOPENPAUSE (seconds, default 5).
#define NWSMS_OPEN_PAUSE_VARIABLE "KZ2NWOPENPAUSE"
enum { NWSMS_OPEN_PAUSE_DEFAULT = 5 };
// Sleep seam of the open retries: the function that pauses (default sleep(3)); returns
// the previous one. Null installs the default.
typedef unsigned (*NwSmsSleepFn)(unsigned seconds);
NwSmsSleepFn NwSmsSetSleep(NwSmsSleepFn fn);

// ---- Set-up ----
int NwSmsCmnInitOptStruct(int uncompress, int s, int trusteeOnly, int conflictMode, int value);
// Builds selectedResList for `volume` (see the module). `trees`/`treeCount`: the trees
// to walk (may be null/0); `reserved` is not used. Pass 0 before the connections are
// made, pass 1 after. 1, also when a resource could not be added (traced; it is left
// out, and an empty list leaves nothing to walk).
int NwSmsCmnInitResourceList(const char* volume, const char* const* trees, int treeCount,
                             int useTrees, int reserved, int pass);
// A new zeroed 64-byte scan control of `scanType` (0 backup and restore, 1 browse). 1.
int NwSmsCmnScan(uint32_t scanType, NWSM_SCAN_CONTROL** scanControl);
int NwSmsCmnMode(uint32_t* openMode);
int NwSmsCmnRestoreOpt(SmsConnEntry* connection);
// Adds the names of `names` to `*selectionList` with `selectionType`; 1, or 0 when a name
// cannot be added.
int NwSmsCmnSelect(const ArgvVector* names, const char* basePath, const SmsNsInfo* nsInfo,
                   uint32_t selectionType, NWSM_NAME_LIST** selectionList,
                   SmsConnEntry* connection);
// A new resource at the head of selectedResList bound to the first row sharing a bit
// with the template's mask. 1, or 0 when no row matches or the name is too long.
int NwSmsResourceInit(const char* name, const SmsResTemplate* resTemplate, uint32_t flags);
int NwSmsResourceExit(void);
int NwSmsResourcePrimaryConf(void);

// ---- Scans (on cResource) ----
// 1 begun (also: the tree is empty), 0 failed, -1 the requester is disconnected.
int NwSmsResourceBeginScan(const NWSM_SCAN_CONTROL* scanControl,
                           const NWSM_NAME_LIST* selectionList);
int NwSmsResourceGetNextObject(void);
int NwSmsResourceEndScan(void);

// ---- Objects (on cResource) ----
int NwSmsResourceStatObject(const char* path);
// Opens the scanned data set for backup (objectOpenInfo.attempts tries, paused; a refusal
// that another attempt cannot change ends them): 1, or 0 reported.
int NwSmsResourceOpenObject(uint32_t mode);
// Open purposes of a restore: the object goes back where it was or to a new place (-into,
// -as). Either way the data set is opened at `name` (a one-name list): the name its stream
// carries is never followed.
enum { NWSMS_OPEN_IN_PLACE = 2, NWSMS_OPEN_FOR_NEW_PLACE = 4 };
// Opens data set `name` for restore (objectOpenInfo.attempts tries; a refusal that another
// attempt cannot change is not tried again): 1, or 0 reported.
int NwSmsResourceOpenObjectForRestore(int openFor, uint32_t mode, const char* name);
// Bytes read (0 at the end of the data or on failure, flag 1 then set).
int NwSmsResourceReadObjectData(char* buffer, uint32_t size);
// size on success; 0 failure (flag 1) or data set exists (flag 0x20); -1 out of disk
// space (total reset); -2 a failure the caller ends its run on.
int NwSmsResourceWriteObjectData(const char* buffer, uint32_t size);
// Closes the data set on the target service (in a trustee-only restore on a file-system
// service nothing is open there: only the record is cleared). 1, or 0 reported with the
// data set's name (a restored data set whose stream did not come whole:
// NWSMTS_DATA_INCOMPLETE).
int NwSmsResourceCloseObject(void);
int NwSmsResourceDeleteTree(const char* path);
int NwSmsResourceGetUnsupportedOptions(void);

}  // extern "C"

// The ':' that ends a volume prefix ("VOL:" at the start of a name, before any '/'), or
// npos: every other ':' is an ordinary character of a name.
inline size_t NwSmsVolumePrefixColon(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::string_view::npos;
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) return colon;
  const size_t slash = name.find('/');
  return slash == std::string_view::npos || colon < slash ? colon : std::string_view::npos;
}
