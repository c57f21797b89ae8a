// OES restore plug-in: the NetWare operations of the restore switch. Data-set streams
// arrive record by record (system records of sub type 34) and go unchanged to the data
// set the object's CreateObject opened on the target service, at the object's output name;
// in trustee-only mode the trustee fields are parsed out of them (carried over between
// records) and applied with XML requests to the NSS management file. Called by the record
// loop of the Linux volume restore agent through `bdaSwitch` and `rdaOesDataSink`.
// Rules: one data set is open at a time (objectOpenInfo); the stream's own name is checked
// against the object before anything of it is written, never followed; the object counts
// as incomplete until its stream's end field was written; every name from the stream is
// escaped before it reaches a request.
#include "netware/nwrestore/nwrestore.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "cmn/cat/msgids.h"
#include "cmn/cmndirs.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/scoped.h"
#include "da/dacmn/oeshost.h"
#include "da/rda/rdaconflict.h"
#include "da/rda/rdaloop.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdasel.h"
#include "da/rda/volrestore.h"
#include "netware/nwplugin/nwsmsopt.h"
#include "netware/nwsmsconn.h"
#include "netware/nwsmserr.h"
#include "netware/nwsmsres.h"
#include "sms/smsapi.h"

CMN_SOURCE_ID("da/netware/nwrestore/nwrestore.cpp");

namespace {

constexpr int kTrace = 8;
constexpr int kExitFull = 4;
constexpr int kExitWriteFatal = 3;
constexpr int kExitDisconnected = 9;
constexpr int kOpenForTree = 4;      // open purpose: the tree goes to a new place (-into, -as)
constexpr int kOpenInPlace = 2;      // open purpose: the object goes back where it was
constexpr uint32_t kCreateFlag = 4;  // objTypeTbl flags: the object may be created
constexpr char kGroupWisePrefix[] = "GroupWise System:";
constexpr std::string_view kBaseDefault = "/opt/vexa";

const char* Prog() { return StrOrNullText(CmnGetProgname()); }

// Every trustee list alive, so that a list whose element the host releases stays reachable
// (and is freed by OesFreeActRec).
OesTrusteeList* liveLists = nullptr;
bool trusteeBannerShown = false;

// A path the plug-in hands to the target service: not empty, not too long, and without a
// "." or ".." component (components end at '/' or ':').
bool PathIsSafe(const char* path) {
  if (!path || !*path) return false;
  const std::string_view p(path);
  if (p.size() >= SMS_NAME_SIZE) return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find_first_of("/:", start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

SmsConnEntry* Connection() { return cResource ? cResource->connection : nullptr; }

// Reports that `path` cannot be restored (84/120) with `why`.
void ReportNotWritten(const char* function, const char* path, const std::string& why) {
  ERH_REPORT_MSG(function, ERH_LEVEL_MINOR, kMsgRdaWrite, StrOrEmpty(path), why.c_str());
}

bool IsGroupWise(const SmsConnEntry* row) { return row && row->typeMask == SMS_TYPE_GROUPWISE; }

void ResetSysFile(RdaActElement* element) {
  SysFile = RdaSysFile{};
  SysFile.element = element;
  SysFile.state = SYS_FILE_CLOSED;
  SysFile.descriptor = -1;
}

bool DataSetOpen() { return (objectOpenInfo.flags & SMS_OBJ_OPEN) != 0; }

// The resource whose data set is open (existence tests may make another one current).
SmsResource* openResource = nullptr;

// The path whose object the conflict rules let the next data set opened for it replace
// when whole (NetWareReplaceWhenWhole): it is opened with NWSM_MODE_OVERWRITE.
std::string replacePath;

bool TakeReplace(const char* path) {
  if (replacePath.empty() || !path || replacePath != path) return false;
  replacePath.clear();
  return true;
}

// The path of the open data set when it was opened to replace what stands at its name
// (NWSM_MODE_OVERWRITE), else empty.
std::string replacingPath;

// Closes the open data set on its own resource; false when the target service refused.
// A replacement the service refuses to place (its data set is not whole) leaves what stood
// at the name: the run, which said it would be overwritten, says now that it was not.
bool CloseDataSet() {
  if (!DataSetOpen()) return true;
  SmsResource* const current = cResource;
  if (openResource) cResource = openResource;
  const bool closed = !cResource || NwSmsResourceCloseObject() == 1;
  cResource = current;
  openResource = nullptr;
  if (!closed && !replacingPath.empty() && RdaConflictAnnouncesRemoval())
    ERH_REPORT_MSG("NetWareCloseObject", ERH_LEVEL_WARNING, kMsgRdaNotOverwritten,
                   replacingPath.c_str());
  replacingPath.clear();
  return closed;
}

// The name of `path` the target service scans: its own form (NWSMTSFixDataSetName) for
// a file-system resource, the path without "GroupWise System:" and the separator after
// it on a GroupWise resource, the path itself otherwise.
std::string ScanName(const char* path) {
  SmsConnEntry* const row = Connection();
  if (!row) return path;
  if (IsGroupWise(row)) {
    const size_t n = sizeof kGroupWisePrefix - 1;
    if (strncmp(path, kGroupWisePrefix, n) == 0) {
      const std::string_view rest(path + n);
      return std::string(rest.empty() ? rest : rest.substr(1));
    }
    return path;
  }
  if (cResource->flags & (SMS_RES_NO_TSA | SMS_RES_GROUPWISE)) return path;
  const int32_t nameSpace = row->nsInfo ? row->nsInfo->nameSpaceType : 2;
  STRING_BUFFER* fixed = nullptr;
  std::string name = path;
  const CCODE c = NWSMTSFixDataSetName(row->connection, path, nameSpace, 0, 1, &fixed);
  if (c == 0 && fixed && fixed->size > 0)
    name.assign(fixed->string, strnlen(fixed->string, fixed->size));
  else
    DBG_PLAIN(kTrace, "ERROR: NWSMTSFixDataSetName(%s) (CCODE = %8x)\n", path, c);
  if (fixed) NWSMFreeString(&fixed);
  return name;
}

// Begins a scan of the one data set `path` into statInfo (ending a scan still active).
// The completion code; 0 with the scan active.
CCODE ScanOne(const char* path) {
  SmsConnEntry* const row = Connection();
  if (!row || row->connection == 0) return NWSMDR_INVALID_CONNECTION;
  if (statInfo.flags & SMS_STAT_SCAN_ACTIVE) NwSmsResourceEndScan();
  const std::string name = ScanName(path);
  const SmsNsInfo* const ns = row->nsInfo;
  NWSM_NAME_LIST* names = nullptr;
  CCODE c = NWSMPutOneName(&names, ns ? ns->nameSpaceType : 2, row->selectionCodes[0],
                           ns ? ns->reverseOrder : 0, ns ? ns->firstSeparator : nullptr,
                           ns ? ns->secondSeparator : nullptr, name.c_str());
  if (c != 0) return c;
  const NwSmsOpt* const o = row->smsOpt;
  c = NWSMTSScanDataSetBegin(row->connection, names, o ? o->scanControl : nullptr,
                             o ? o->selectionList : nullptr, &statInfo.sequence, &statInfo.scanInfo,
                             &statInfo.dataSetNames);
  NWSMCloseName(&names);
  if (c == 0) {
    statInfo.flags |= SMS_STAT_SCAN_ACTIVE;
    if (!statInfo.scanInfo) {
      NwSmsResourceEndScan();
      return NWSMTS_DATA_SET_NOT_FOUND;
    }
  } else {
    statInfo.flags &= ~SMS_STAT_SCAN_ACTIVE;
    statInfo.scanInfo = nullptr;
    statInfo.dataSetNames = nullptr;
  }
  return c;
}

uint32_t UnixTime(uint32_t dos) {
  ECMA_TIME ecma{};
  NWSMDOSTimeToECMA(dos, &ecma);
  int32_t zone = 0;
  return NWSMECMAToUnixTime(&ecma, &zone);
}

int ClassOfType(uint32_t type) {
  if (type == OBJ_DIR || type == RDA_OBJ_DIR_PLUS || type == RDA_OBJ_DIR_11) return SMS_CLASS_DIR;
  if (type == OBJ_FILE) return SMS_CLASS_FILE;
  return SMS_CLASS_UNKNOWN;
}

// The SMS type code of the element's object on the current resource: the code the target
// service gives a directory or a file of its kind (GroupWise or file system), as its stat
// does; unknown for anything else.
int SmsTypeCode(const RdaActElement* element) {
  const int cls = ClassOfType(element->objType);
  const bool groupWise =
      IsGroupWise(Connection()) || (cResource && (cResource->flags & SMS_RES_GROUPWISE));
  if (cls == SMS_CLASS_DIR) return groupWise ? NWFS_DIR_GW : NWFS_DIR_SMS;
  if (cls == SMS_CLASS_FILE) return groupWise ? NWFS_FILE_GW : NWFS_FILE_SMS;
  return NWFS_UNKNOWN_SMS;
}

// objTypeTbl flags of the element: the row of its SMS type code and class.
uint32_t TypeFlags(const RdaActElement* element) {
  const int cls = ClassOfType(element->objType);
  const int row = NwSmsCmnGetObjTypeDefinition(SmsTypeCode(element), cls, 3);
  return row >= 0 && row < SMS_OBJ_TYPES ? objTypeTbl[row].flags : 0;
}

uint32_t WithSecondByte(uint32_t mode, uint32_t value) {
  return (mode & ~0xFF00u) | ((value & 0xFFu) << 8);
}

// Open purpose: 4 when the current tree puts its objects in a new place.
int OpenPurpose() {
  if (opt.curTree < 0 || opt.curTree >= opt.trees.count || !opt.trees.entries) return kOpenInPlace;
  const RdaTreeEntry* const tree = opt.trees.entries[opt.curTree];
  return tree && (tree->into || tree->as) ? kOpenForTree : kOpenInPlace;
}

uint32_t ConnectionMode() {
  const SmsConnEntry* const row = Connection();
  return row && row->smsOpt ? row->smsOpt->openMode : 1u;
}

// What the plug-in follows of the stream of the open data set: its head is held back until
// the stream's own name was checked against the object; then its bytes pass through
// unchanged while the field headers are followed to the end field, so that the object
// counts as incomplete (RS_INCOMPLETE) until its end field was written.
struct StreamWatch {
  const RdaActElement* element = nullptr;
  uint32_t objID = 0;
  bool started = false;   // a first buffer came: statusBefore holds the object's status
  bool headDone = false;  // the name was checked (or there was none to check)
  std::string head;       // bytes held back while the head is read
  uint8_t header[SMS_FIELD_HEADER] = {};
  size_t headerHave = 0;  // bytes of the field header being followed
  uint64_t skip = 0;      // data bytes of the current field still to pass over
  bool ended = false;     // the end field went through
  bool failed = false;    // the object failed (reported): the rest of its stream is dropped
  int32_t statusBefore = RS_NONE;
};
StreamWatch watch;

constexpr size_t kNameMax = 4096;                                 // no data-set name is longer
constexpr size_t kHeadMax = 2 * SMS_FIELD_HEADER + 4 + kNameMax;  // BEGIN and the longest NAME

// Opens `element`'s data set for restore into SysFile; true when open.
bool OpenForRestore(RdaActElement* element, uint32_t mode) {
  replacingPath.clear();
  objectOpenInfo.attempts = 1;
  if (NwSmsResourceOpenObjectForRestore(OpenPurpose(), mode, element->objFullName) != 1)
    return false;
  watch = StreamWatch{};
  watch.element = element;
  watch.objID = element->objID;
  openResource = cResource;
  objectOpenInfo.pluginWord = static_cast<int32_t>(objectOpenInfo.dataSet & 0x7FFFFFFFu);
  SysFile.state = SYS_FILE_OPEN;
  SysFile.descriptor = objectOpenInfo.pluginWord;
  SysFile.size = element->objSize;
  return true;
}

// ---- Trustee lists ---------------------------------------------------------------------------

OesTrusteeList* NewList(uint32_t objID) {
  auto* const list = static_cast<OesTrusteeList*>(SAFE_CALLOC(1, sizeof(OesTrusteeList)));
  list->objID = objID;
  list->nextList = liveLists;
  liveLists = list;
  return list;
}

void FreeList(OesTrusteeList* list) {
  if (!list) return;
  for (OesTrusteeList** p = &liveLists; *p; p = &(*p)->nextList) {
    if (*p == list) {
      *p = list->nextList;
      break;
    }
  }
  if (list->pool) SAFE_FREE(list->pool);
  if (list->kept) SAFE_FREE(list->kept);
  SAFE_FREE(list);
}

// The element's list for its current object (a list of an earlier object is dropped).
OesTrusteeList* ListOf(RdaActElement* element) {
  if (element->oesTrustees && element->oesTrustees->objID != element->objID) OesFreeActRec(element);
  if (!element->oesTrustees) element->oesTrustees = NewList(element->objID);
  return element->oesTrustees;
}

// UCS-2 (little-endian) to UTF-8 into `out` of `size` bytes (NUL-terminated); trailing
// NUL characters are dropped. False when it cannot be converted or does not fit.
bool Ucs2ToUtf8(const uint8_t* ucs2, size_t bytes, char* out, size_t size) {
  if (bytes % 2 != 0 || size == 0) return false;
  while (bytes >= 2 && ucs2[bytes - 2] == 0 && ucs2[bytes - 1] == 0) bytes -= 2;
  iconv_t cd = iconv_open("UTF-8", "UCS-2LE");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    DBG_PLAIN(kTrace, "%s: iconv_open failed, errno %d\n", Prog(), errno);
    return false;
  }
  char* in = const_cast<char*>(reinterpret_cast<const char*>(ucs2));
  size_t inLeft = bytes;
  char* to = out;
  size_t outLeft = size - 1;  // room for the NUL
  const size_t r = iconv(cd, &in, &inLeft, &to, &outLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || inLeft != 0) return false;
  *to = '\0';
  return memchr(out, '\0', static_cast<size_t>(to - out)) == nullptr;  // no NUL inside
}

void KeepField(OesTrusteeList* list, const uint8_t* field, size_t bytes) {
  if (bytes > OES_SAVE_FID_SIZE || list->keptUsed > 4 * OES_SAVE_FID_SIZE) return;
  list->kept = static_cast<uint8_t*>(SAFE_REALLOC(list->kept, list->keptUsed + bytes));
  memcpy(list->kept + list->keptUsed, field, bytes);
  list->keptUsed += bytes;
}

// One whole field (header at `field`). True when the trustee section is now complete.
bool HandleField(OesTrusteeList* list, uint32_t fid, const uint8_t* field, const uint8_t* data,
                 uint32_t size) {
  switch (fid) {
    case SIDF_FID_TRUSTEE_SECTION:
      if (list->section == OES_TRUSTEES_NONE) {
        list->section = OES_TRUSTEES_OPEN;
        return false;
      }
      list->section = OES_TRUSTEES_COMPLETE;
      return true;
    case SIDF_FID_TRUSTEE:
      if (list->section != OES_TRUSTEES_OPEN) {
        DBG_PLAIN(kTrace, "%s: trustee field outside the trustee section passed over\n", Prog());
      } else if (size < 2) {
        DBG_PLAIN(kTrace, "%s: trustee field of %u bytes passed over\n", Prog(), size);
      } else {
        const uint16_t rights = static_cast<uint16_t>(data[0] | data[1] << 8);
        NetWareTrusteePutInList(list, data + 2, size - 2, rights);
      }
      return false;
    case SIDF_FID_OWNER:
      NetWareTrusteeSetOwner(list, data, size);
      return false;
    case SIDF_FID_KEEP_8118:
    case SIDF_FID_KEEP_8152:
      KeepField(list, field, SMS_FIELD_HEADER + static_cast<size_t>(size));
      return false;
    default:
      return false;  // 0x8130, 0x8137 and everything else
  }
}

bool Relevant(uint32_t fid) {
  return fid == SIDF_FID_TRUSTEE_SECTION || fid == SIDF_FID_TRUSTEE || fid == SIDF_FID_OWNER ||
         fid == SIDF_FID_KEEP_8118 || fid == SIDF_FID_KEEP_8152;
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// ---- Requests to the management file ----------------------------------------------------------

// `text` as XML character data appended to `out`; false when it holds a control character.
bool AppendEscaped(std::string& out, std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += ch;
    }
  }
  return true;
}

constexpr char kRequestHead[] = "<virtualIO><datastream name=\"command\"/></virtualIO>";

// Writes `request` from offset 0 and reads the reply (at most OES_VFS_REPLY_SIZE bytes)
// from offset 0; false on a short write or a failed read.
bool Exchange(int fd, const std::string& request, std::string* reply) {
  const ssize_t written = pwrite(fd, request.data(), request.size(), 0);
  if (written < 0 || static_cast<size_t>(written) != request.size()) return false;
  char buffer[OES_VFS_REPLY_SIZE];
  const ssize_t got = pread(fd, buffer, sizeof buffer, 0);
  if (got < 0) return false;
  reply->assign(buffer, static_cast<size_t>(got) <= sizeof buffer ? static_cast<size_t>(got) : 0);
  return true;
}

void ReportText(const char* function, int level, const std::string& text) {
  ERH_FULL_REPORT(function, level, text.c_str());
}

std::string Formatted(const char* format, const char* arg) {
  char text[SMS_NAME_SIZE + 256];
  snprintf(text, sizeof text, format, arg);
  return text;
}

int WriteFailed(const char* path) {
  const int error = errno;
  if (error != 0) {
    ERH_REPORT_MSG("NetWareWrite", ERH_LEVEL_MAJOR, kMsgRdaWrite, StrOrEmpty(path),
                   ErhSysErrnoToText(error));
  } else {
    DBG_PLAIN(kTrace, "%s: nothing written to \"%s\"\n", Prog(), StrOrEmpty(path));
  }
  return -1;
}

// Follows the field headers of `length` stream bytes (after the held head) to the end field.
void Follow(const uint8_t* p, size_t length) {
  while (length > 0 && !watch.ended) {
    if (watch.skip > 0) {
      const size_t n = watch.skip < length ? static_cast<size_t>(watch.skip) : length;
      watch.skip -= n;
      p += n;
      length -= n;
      continue;
    }
    const size_t n = std::min(length, SMS_FIELD_HEADER - watch.headerHave);
    memcpy(watch.header + watch.headerHave, p, n);
    watch.headerHave += n;
    p += n;
    length -= n;
    if (watch.headerHave < SMS_FIELD_HEADER) break;
    watch.headerHave = 0;
    const uint32_t fid = Le32(watch.header);
    if (fid == SMS_FID_END) watch.ended = true;
    watch.skip = Le32(watch.header + 4);
  }
}

// The output name the stream's own name `name` has in this restore, or "" when the restore
// gives it none.
std::string OutputOf(const std::string& name) {
  if (name.empty() || name.find('\0') != std::string::npos) return "";
  const char* const output = GetFullOutputName(name.c_str());
  return output ? output : "";
}

// Reads the held head: true when it is decided (the name checked, or none there to check),
// with watch.failed set when the stream names another object (reported).
bool HeadDecided(const RdaActElement* element) {
  static const char kFn[] = "NetWareRestoreSIDFStream";
  const auto* const p = reinterpret_cast<const uint8_t*>(watch.head.data());
  size_t at = 0;
  for (;;) {
    if (watch.head.size() - at < SMS_FIELD_HEADER) return watch.head.size() >= kHeadMax;
    const uint32_t fid = Le32(p + at);
    const uint64_t size = Le32(p + at + 4);
    if (fid != SMS_FID_BEGIN && fid != SMS_FID_NAME) {
      DBG_PLAIN(kTrace, "%s: the stream of \"%s\" names no data set\n", kFn,
                StrOrNullText(element->objFullName));
      return true;
    }
    if (fid == SMS_FID_NAME && size > kNameMax) break;
    if (watch.head.size() - at - SMS_FIELD_HEADER < size) return watch.head.size() >= kHeadMax;
    if (fid == SMS_FID_BEGIN) {
      at += SMS_FIELD_HEADER + static_cast<size_t>(size);
      continue;
    }
    const std::string name(watch.head, at + SMS_FIELD_HEADER, static_cast<size_t>(size));
    // On a GroupWise resource the stream names data sets in the target service's own form.
    if (IsGroupWise(Connection()) || opt.curTree < 0) return true;
    if (OutputOf(name) == StrOrEmpty(element->objFullName)) return true;
    ReportNotWritten(kFn, element->objFullName,
                     "its data-set stream names another data set, " + name.substr(0, 1024));
    watch.failed = true;
    return true;
  }
  ReportNotWritten(kFn, element->objFullName, "its data-set stream names no valid data set");
  watch.failed = true;
  return true;
}

// Writes stream bytes to the open data set, followed to the end field; false when they
// could not be written (the object fails).
bool Pass(RdaActElement* element, const char* buffer, size_t length) {
  Follow(reinterpret_cast<const uint8_t*>(buffer), length);
  if (NetWareWrite(&SysFile, element->objFullName, buffer, length) < 0) {
    watch.failed = true;
    return false;
  }
  return true;
}

// The data path of one buffer of a data-set stream (not trustee-only).
int SinkData(RdaActElement* element, const char* buffer, size_t length, bool count) {
  if (watch.element != element || watch.objID != element->objID || watch.failed) return 0;
  if (!watch.started) {
    watch.started = true;
    watch.statusBefore = element->restStatus;
  }
  bool written = true;
  if (!watch.headDone) {
    // Only the head is held (at most kHeadMax bytes); the rest of the buffer goes as it is.
    const size_t take = std::min(length, kHeadMax - std::min(kHeadMax, watch.head.size()));
    watch.head.append(buffer, take);
    if (!HeadDecided(element)) {
      element->restStatus = RS_INCOMPLETE;
      return 1;
    }
    watch.headDone = true;
    if (!watch.failed) {
      written = Pass(element, watch.head.data(), watch.head.size()) &&
                (take == length || Pass(element, buffer + take, length - take));
    }
    watch.head.clear();
    watch.head.shrink_to_fit();
  } else {
    written = Pass(element, buffer, length);
  }
  if (watch.failed) {
    // Refused (reported): nothing of it is made. A write that failed: incomplete.
    element->restStatus = written ? RS_CREATE_ERROR : RS_INCOMPLETE;
    return 0;
  }
  if (count) element->bytesRestored += length;
  element->restStatus = watch.ended ? watch.statusBefore : RS_INCOMPLETE;
  return 1;
}

// The data path of one buffer: trustee-only or data.
int SinkBuffer(RdaActElement* element, const char* buffer, size_t length, bool count) {
  static const char kFn[] = "NetWareRestoreSIDFStream";
  lastBytePrevRec = 0;
  if (!element) return 0;
  element->trusteeOnly = opt.trusteeOnly;
  const RdaActElement* const open = SysFile.element;
  if (!open || open->objID != element->objID) {
    DBG_PLAIN(kTrace, "%s: object ID has changed: %ld to %ld\n", kFn,
              static_cast<long>(open ? open->objID : 0), static_cast<long>(element->objID));
    return 0;
  }
  if (!opt.trusteeOnly && DataSetOpen()) return SinkData(element, buffer, length, count);
  if (NetWareWrite(&SysFile, element->objFullName, buffer, length) < 0) {
    element->restStatus = OES_ERROR_INCOMPLETE;
    return 0;
  }
  if (count) element->bytesRestored += length;
  return 1;
}

// The route of the OES data records of the record loop (no exception goes back to it: an
// allocation that failed fails the object).
int OesDataSink(RdaActElement* element, const char* buffer, size_t length) {
  try {
    return opt.trusteeOnly ? NetWareRestoreSIDFStream(element, buffer, length)
                           : NetWareRestoreVOLRESTORE(element, buffer, length);
  } catch (...) {
    if (element) element->restStatus = RS_INCOMPLETE;
    watch.failed = true;
    return 0;
  }
}

// sysReplaceWhenWhole while the CreateObject slot is the plug-in's.
int OwnReplaceWhenWhole(int32_t type, const char* path) {
  return bdaSwitch.CreateObject == NetWareCreateObject ? NetWareReplaceWhenWhole(type, path) : 0;
}

}  // namespace

extern "C" {

uint32_t DOSdiskDTA = 0;
uint32_t DOSdiskDTM = 0;
uint32_t DOSdiskDTU = 0;
int CurrentDateUsed = 0;

void NetWareApiInit(void) {
  bdaSwitch.OpenDir = NetWareOpenDir;
  bdaSwitch.ReadDir = NetWareGetNextObject;
  bdaSwitch.CloseDir = NetWareCloseDir;
  bdaSwitch.OpenFile = NetWareOpenSMSObject;
  bdaSwitch.LockFile = NetWareLockFile;
  bdaSwitch.UnlockFile = NetWareUnlockFile;
  bdaSwitch.CloseFile = NetWareCloseObject;
  bdaSwitch.ResetDtx = NetWareResetDtx;
  bdaSwitch.StatObj = NetWareStatObj;
  bdaSwitch.FullDeleteTree = NetWareFullDeleteTree;
  bdaSwitch.CreateObject = NetWareCreateObject;
  bdaSwitch.ApplyAttributes = NetWareApplyAttributes;
  bdaSwitch.CreateHlink = NetWareCreateHlink;
  bdaSwitch.RestoreVOLRESTORE = NetWareRestoreSIDFStream;
  bdaSwitch.CheckExist = NetWareCheckExist;
  rdaOesDataSink = OesDataSink;
  sysReplaceWhenWhole = OwnReplaceWhenWhole;
}

int SelectCResource(const char* path) {
  if (!path) return 0;
  const std::string_view p(path);
  for (SmsResource* r = selectedResList; r; r = r->next) {
    const std::string_view name(r->name);
    const size_t pc = NwSmsVolumePrefixColon(p), rc = NwSmsVolumePrefixColon(name);
    std::string_view have = p, want = name;
    if (pc != std::string_view::npos && rc != std::string_view::npos) {
      have = p.substr(pc);
      want = name.substr(rc);
    }
    if (have.substr(0, want.size()) != want) continue;
    // Whole components: "/vol1" does not hold "/vol10/x".
    const bool boundary = want.empty() || want.back() == '/' || want.back() == ':' ||
                          have.size() == want.size() || have[want.size()] == '/';
    if (!boundary) continue;
    cResource = r;
    return 1;
  }
  return 0;
}

int NetWareCheckExist(const char* path, int32_t* cls) {
  static const char kFn[] = "NetWareCheckExist";
  if (!PathIsSafe(path)) {
    DBG_PLAIN(kTrace, "%s: path refused: \"%s\"\n", kFn, StrOrNullText(path));
    return 0;
  }
  if (!SelectCResource(path)) return 0;
  const CCODE c = ScanOne(path);
  if (c == NWSMTS_DATA_SET_NOT_FOUND) {
    DBG_PLAIN(kTrace, "%s: This data set does not exist: \"%s\"\n", kFn, path);
    return 0;
  }
  if (c != 0) {
    DBG_PLAIN(kTrace, "%s: scan of \"%s\" failed (CCODE = %8x)\n", kFn, path, c);
    return 0;
  }
  NwSmsResourceStatObject(path);
  if (cls) *cls = objTypeTbl[statInfo.typeIndex < SMS_OBJ_TYPES ? statInfo.typeIndex : 0].cls;
  NwSmsResourceEndScan();
  return 1;
}

int NetWareStatObj(const char* path, BdaObjStat* obj) {
  static const char kFn[] = "NetWareStatObj";
  if (!obj || !PathIsSafe(path) || !SelectCResource(path)) return 0;
  const CCODE c = ScanOne(path);
  if (c == NWSMDR_DISCONNECTED) {
    DBG_PLAIN(kTrace, "ERROR: SMDR Disconnected !!!\n");
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgSmsConnectionLost, path);
    RdaExit(kExitDisconnected);
  }
  if (c != 0) {
    DBG_PLAIN(kTrace, "%s: scan of \"%s\" failed (CCODE = %8x)\n", kFn, path, c);
    return 0;
  }
  NwSmsResourceStatObject(path);
  const NWSM_SCAN_INFORMATION& info = *statInfo.scanInfo;
  const uint8_t index = statInfo.typeIndex < SMS_OBJ_TYPES ? statInfo.typeIndex : 0;
  const char* const slash = strrchr(path, '/');
  *obj = BdaObjStat{};
  obj->objectId = 0;
  obj->type = objTypeTbl[index].cls;
  obj->flags = FLAG_SYS_ATTR;
  obj->baseName = slash ? slash + 1 : path;
  obj->path = path;
  obj->recordName = nullptr;
  obj->device = SysVolume.device;
  obj->linkCount = 1;
  obj->uid = info.creatorID & 0xFFFFu;
  obj->gid = info.creatorID >> 16;
  obj->reserved2 = info.attributes;
  DOSdiskDTA = info.accessDateAndTime;
  DOSdiskDTM = info.modifyDateAndTime;
  DOSdiskDTU = info.createDateAndTime;
  if (NwSmsResourceGetUnsupportedOptions() == 0) {
    DBG_PLAIN(kTrace,
              "%s: The TSA does not support created, modified or accessed date and time "
              "options!\n",
              kFn);
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    obj->ctime = obj->mtime = obj->atime = now;
    CurrentDateUsed = 1;
  } else {
    obj->ctime = UnixTime(info.createDateAndTime);
    obj->mtime = UnixTime(info.modifyDateAndTime);
    obj->atime = UnixTime(info.accessDateAndTime);
    CurrentDateUsed = 0;
  }
  const int64_t size =
      static_cast<int64_t>(static_cast<uint64_t>(info.sizeHigh) << 32 | info.primaryDataStreamSize);
  obj->size = obj->allocSize = size;
  obj->mode = info.parentFlag ? 0x4000u : 0x8000u;
  obj->rdev = 0;
  auto* const bytes = reinterpret_cast<uint8_t*>(obj->extra);
  bytes[14] = info.creatorNameSpace;
  obj->extra[5] = info.primaryDataStreamSize;
  obj->extra[6] = info.mode;
  obj->extra[OES_ATTR_MARK_WORD] = OES_ATTR_MARK_VALUE;
  obj->attrAction = statInfo.typeCode;
  obj->fullDevice = SysVolume.fullDevice;
  NwSmsResourceEndScan();
  return 1;
}

int NetWareCreateObject(RdaActElement* element) {
  static const char kFn[] = "NetWareCreateObject";
  if (!element) return 0;
  // The data set of the previous object (a directory stays open after its end record).
  if (!CloseDataSet()) DBG_PLAIN(kTrace, "%s: the previous data set did not close\n", kFn);
  ResetSysFile(element);
  OesFreeActRec(element);  // trustees of an earlier object on this element
  if (!PathIsSafe(element->objFullName) || !SelectCResource(element->objFullName)) {
    DBG_PLAIN(kTrace, "%s: no resource takes \"%s\"\n", kFn, StrOrNullText(element->objFullName));
    ReportNotWritten(kFn, element->objFullName,
                     std::string("it does not lie in the OES volume ") + StrOrEmpty(SysRestVolume));
    SysFile.state = SYS_FILE_FAILED;
    return 0;
  }
  uint32_t mode = ConnectionMode();
  const bool create = (TypeFlags(element) & kCreateFlag) != 0;
  if (kz2Init.dataOnly)
    mode = WithSecondByte(mode, 0x20u + (create ? 1u : 0u));
  else if (create)
    mode = WithSecondByte(mode, ((mode >> 8) & 0xFFu) + 1u);
  const bool replace = TakeReplace(element->objFullName);
  if (replace) mode |= NWSM_MODE_OVERWRITE;
  if (!OpenForRestore(element, mode)) {
    SysFile.state = SYS_FILE_FAILED;
    SysFile.descriptor = -1;
    return 0;
  }
  if (replace) replacingPath.assign(element->objFullName);
  return 1;
}

RdaSysFile* NetWareOpenSMSObject(RdaActElement* element) {
  static const char kFn[] = "NetWareOpenSMSObject";
  if (DataSetOpen()) return &SysFile;
  if (SysFile.state != SYS_FILE_CLOSED) {
    DBG_PLAIN(kTrace, "%s: ERROR, file already opened or file open error !\n", kFn);
    return nullptr;
  }
  if (!element) return nullptr;
  ResetSysFile(element);
  const uint32_t mode =
      kz2Init.dataOnly ? WithSecondByte(ConnectionMode(), 0x21u) : ConnectionMode();
  if (!PathIsSafe(element->objFullName) || !SelectCResource(element->objFullName) ||
      !OpenForRestore(element, mode)) {
    // A failed open is a failure whatever the mode.
    SysFile.state = SYS_FILE_FAILED;
    SysFile.descriptor = -1;
    SysFile.size = 0;
  }
  return &SysFile;
}

int NetWareRestoreSIDFStream(RdaActElement* element, const char* buffer, size_t length) {
  return SinkBuffer(element, buffer, length, false);
}

int NetWareRestoreVOLRESTORE(RdaActElement* element, const char* buffer, size_t length) {
  if (opt.trusteeOnly) return 1;
  return SinkBuffer(element, buffer, length, true);
}

int NetWareWrite(RdaSysFile* sysFile, const char* path, const char* buffer, size_t length) {
  static const char kFn[] = "NetWareWrite";
  size_t left = length;
  while (left > 0) {
    if (!DataSetOpen() || !cResource) break;
    size_t written = 0;
    if (opt.trusteeOnly) {
      RdaActElement* const element = sysFile ? sysFile->element : nullptr;
      if (!element) return -1;
      const int parsed = NetWareParseTrusteesFromSIDF(element, buffer + (length - left), left);
      if (parsed < 0) return -1;
      OesTrusteeList* const list = element->oesTrustees;
      if (parsed == 1 && list && !list->applied) {
        list->applied = 1;
        if (OesApplyTrusteeUsingVFS(element) != 0) return -1;
      }
      written = left;
    } else {
      errno = 0;
      const size_t piece = left > 0x7FFFFFFFu ? 0x7FFFFFFFu : left;
      const int n =
          NwSmsResourceWriteObjectData(buffer + (length - left), static_cast<uint32_t>(piece));
      if (n == -1) {
        errno = ENOSPC;
        DBG_PLAIN(kTrace, "%s: Out of disk space writing \"%s\" !\n", kFn, StrOrEmpty(path));
        ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRdaWrite, StrOrEmpty(path),
                       ErhSysErrnoToText(ENOSPC));
        ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRdaDiskFull);
        NetWareCloseObject(sysFile ? sysFile : &SysFile);
        RdaExit(kExitFull);
      }
      if (n == -2) RdaExit(kExitWriteFatal);
      written = n > 0 ? static_cast<size_t>(n) : 0;
      if (written > piece) written = 0;  // more than asked: nothing of it is trusted
    }
    if (written == 0) break;
    left -= written;
  }
  if (left == 0) return 0;
  if (opt.trusteeOnly) return -1;
  return WriteFailed(path);
}

int NetWareCloseObject(RdaSysFile* sysFile) {
  static const char kFn[] = "NetWareCloseObject";
  if (!sysFile) return 1;
  if (sysFile->state == SYS_FILE_CLOSED) return 1;
  if (sysFile->state == SYS_FILE_FAILED) DBG_PLAIN(kTrace, "%s: File error\n", kFn);
  sysFile->state = SYS_FILE_CLOSED;
  sysFile->descriptor = -1;
  return CloseDataSet() ? 1 : 0;
}

int NetWareFullDeleteTree(const char* path) {
  static const char kFn[] = "NetWareFullDeleteTree";
  if (opt.trusteeOnly) {
    DBG_PLAIN(kTrace, "%s: Trustee only restore, skipping delete tree !\n", kFn);
    return 1;
  }
  if (!PathIsSafe(path) || strcmp(path, "/") == 0 ||
      (bdaSwitch.CheckMPoint && bdaSwitch.CheckMPoint(path) == 1)) {
    DBG_PLAIN(kTrace, "%s: Mountpoint cannot be deleted: \"%s\" !\n", kFn, StrOrNullText(path));
    return 0;
  }
  if (opt.preview) return 1;
  if (RdaConflictAnnouncesRemoval()) ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaInTheWay, path);
  int32_t cls = 0;
  if (!NetWareCheckExist(path, &cls)) return 1;
  const uint8_t code = statInfo.typeCode;
  if (code == 128 || code == 129 || code == 130) return 1;
  // The open data set may be the one to delete.
  if (DataSetOpen() && strcmp(objectOpenInfo.dataSetName, path) == 0) {
    CloseDataSet();
    if (SysFile.state != SYS_FILE_CLOSED) ResetSysFile(nullptr);
  }
  if (NwSmsResourceDeleteTree(path) != 1 && NetWareCheckExist(path, &cls)) {
    DBG_PLAIN(kTrace, "NwSmsResourceDeleteTree failed!\n");
    return 0;
  }
  return 1;
}

int NetWareReplaceWhenWhole(int32_t type, const char* path) {
  static const char kFn[] = "NetWareReplaceWhenWhole";
  if (type != OBJ_FILE || opt.trusteeOnly || opt.preview || xattrCtl || !PathIsSafe(path) ||
      strcmp(path, "/") == 0 || !SelectCResource(path))
    return 0;
  // The service renames a whole data set over anything but a directory.
  if (ScanOne(path) != 0) return 0;
  const NWSM_SCAN_INFORMATION* const info = statInfo.scanInfo;
  const bool replaceable = info && !info->parentFlag;
  NwSmsResourceEndScan();
  if (!replaceable) return 0;
  // Told once for the object: the rules may decide again on the same path before it is made.
  if (replacePath != path && RdaConflictAnnouncesRemoval())
    ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaInTheWay, path);
  replacePath.assign(path);
  return 1;
}

RdaSysDirEntry* NetWareOpenDir(RdaActElement*) { return nullptr; }

const char* NetWareGetNextObject(RdaSysDirEntry*) {
  if (!cResource) return nullptr;
  return NwSmsResourceGetNextObject() == 1 ? statInfo.fullName : nullptr;
}

int NetWareCloseDir(RdaSysDirEntry*) {
  const bool closed = CloseDataSet();
  if (SysDirNext > 0) --SysDirNext;
  return closed ? 1 : 0;
}

int NetWareLockFile(RdaSysFile*) { return 0; }
int NetWareUnlockFile(RdaSysFile*) { return 0; }
int NetWareResetDtx(RdaActElement*) { return 1; }
int NetWareApplyAttributes(RdaActElement*, int) { return 1; }
int NetWareCreateHlink(RdaActElement*, const char*) { return 0; }

int NetWarePathIsAs(const char* a, const char* b) {
  const char* const sa = a ? strchr(a, '/') : nullptr;
  const char* const sb = b ? strchr(b, '/') : nullptr;
  if (!sa || !sb) return 0;
  return strlen(sa) >= strlen(sb) ? 1 : 0;
}

int NetWarePathIsInto(const char* a, const char* b) { return NetWarePathIsAs(a, b); }

void OesFreeActRec(RdaActElement* element) {
  if (!element || !element->oesTrustees) return;
  FreeList(element->oesTrustees);
  element->oesTrustees = nullptr;
}

void DbgDump(const char* id, const void* buffer, size_t count) {
  if (!DBG_ON(kTrace) || !buffer) return;
  const auto* const p = static_cast<const uint8_t*>(buffer);
  for (size_t at = 0; at < count; at += 8) {
    char hex[8 * 3 + 1] = "";
    char text[8 + 1] = "";
    const size_t n = count - at < 8 ? count - at : 8;
    for (size_t i = 0; i < n; ++i) {
      snprintf(hex + 3 * i, 4, "%02x ", p[at + i]);
      text[i] = p[at + i] >= 0x20 && p[at + i] < 0x7F ? static_cast<char>(p[at + i]) : '.';
      text[i + 1] = '\0';
    }
    DBG_PLAIN(kTrace, "%s %06zx: %-24s %s\n", StrOrNullText(id), at, hex, text);
  }
}

// ---- Trustees ----

int NetWareTrusteePutInList(OesTrusteeList* list, const uint8_t* ucs2, size_t bytes,
                            uint16_t rights) {
  static const char kFn[] = "NetWareTrusteePutInList";
  if (!list || !ucs2) return 0;
  if (list->count >= OES_TRUSTEES_MAX) {
    DBG_PLAIN(kTrace, "%s: more than %d trustees, the rest passed over\n", kFn, OES_TRUSTEES_MAX);
    return 0;
  }
  char name[OES_TRUSTEE_NAME_SIZE];
  if (!Ucs2ToUtf8(ucs2, bytes, name, sizeof name) || name[0] == '\0') {
    DBG_PLAIN(kTrace, "%s: trustee name of %zu bytes cannot be converted\n", kFn, bytes);
    return 0;
  }
  const size_t length = strlen(name);
  const size_t need = list->poolUsed + 4 + length;
  if (need > list->poolSize) {
    const size_t size = need * 2 > 1024 ? need * 2 : 1024;
    list->pool = static_cast<uint8_t*>(SAFE_REALLOC(list->pool, size));
    list->poolSize = size;
  }
  uint8_t* const at = list->pool + list->poolUsed;
  at[0] = static_cast<uint8_t>(length);
  at[1] = static_cast<uint8_t>(length >> 8);
  at[2] = static_cast<uint8_t>(rights);
  at[3] = static_cast<uint8_t>(rights >> 8);
  memcpy(at + 4, name, length);
  list->poolUsed = need;
  ++list->count;
  return 1;
}

int NetWareTrusteeSetOwner(OesTrusteeList* list, const uint8_t* ucs2, size_t bytes) {
  if (!list || !ucs2 || bytes > OES_OWNER_UCS2_MAX) return 0;
  char name[OES_OWNER_NAME_SIZE];
  if (!Ucs2ToUtf8(ucs2, bytes, name, sizeof name)) return 0;
  memcpy(list->owner, name, strlen(name) + 1);
  return 1;
}

int NetWareSaveFID(OesTrusteeList* list, const uint8_t* data, size_t bytes) {
  static const char kFn[] = "NetWareSaveFID";
  const size_t needed = list->savedUsed + bytes;
  if (needed > sizeof list->saved) {
    DBG_PLAIN(kTrace, "%s: Buffer not big enough! Buf size: %u, needed size:%u!\n", kFn,
              static_cast<unsigned>(sizeof list->saved), static_cast<unsigned>(needed));
    list->savedUsed = 0;
    list->savedNeeded = 0;
    return -1;
  }
  memcpy(list->saved + list->savedUsed, data, bytes);
  list->savedUsed = static_cast<uint32_t>(needed);
  return 0;
}

int NetWareParseTrusteesFromSIDF(RdaActElement* element, const char* buffer, size_t length) {
  static const char kFn[] = "NetWareParseTrusteesFromSIDF";
  if (!element || (!buffer && length > 0)) return 0;
  OesTrusteeList* const list = ListOf(element);
  if (list->section == OES_TRUSTEES_COMPLETE) return 1;  // parsed: the rest is skipped
  const auto* const data = reinterpret_cast<const uint8_t*>(buffer);
  size_t pos = 0;
  auto tooLarge = [&](uint64_t total) {
    DBG_PLAIN(kTrace, "%s: Buffer not big enough! Buf size: %u, needed size:%u!\n", kFn,
              static_cast<unsigned>(OES_SAVE_FID_SIZE),
              static_cast<unsigned>(total > 0xFFFFFFFFu ? 0xFFFFFFFFu : total));
    list->savedUsed = list->savedNeeded = 0;
    return -1;
  };
  while (pos < length) {
    const size_t left = length - pos;
    if (list->skipLeft > 0) {
      const size_t n = list->skipLeft < left ? static_cast<size_t>(list->skipLeft) : left;
      list->skipLeft -= n;
      pos += n;
      continue;
    }
    if (list->savedUsed > 0) {
      // A field begun in an earlier buffer: first its header, then its data.
      if (list->savedUsed < SMS_FIELD_HEADER) {
        const size_t n =
            SMS_FIELD_HEADER - list->savedUsed < left ? SMS_FIELD_HEADER - list->savedUsed : left;
        NetWareSaveFID(list, data + pos, n);
        pos += n;
        if (list->savedUsed < SMS_FIELD_HEADER) continue;
        const uint32_t fid = Le32(list->saved);
        const uint64_t total = SMS_FIELD_HEADER + static_cast<uint64_t>(Le32(list->saved + 4));
        if (!Relevant(fid)) {
          list->skipLeft = total - SMS_FIELD_HEADER;
          list->savedUsed = 0;
          continue;
        }
        if (total > OES_SAVE_FID_SIZE) return tooLarge(total);
        list->savedNeeded = static_cast<uint32_t>(total);
      }
      const size_t want = list->savedNeeded - list->savedUsed;
      const size_t n = want < length - pos ? want : length - pos;
      if (NetWareSaveFID(list, data + pos, n) < 0) return -1;
      pos += n;
      if (list->savedUsed < list->savedNeeded) continue;
      const uint32_t fid = Le32(list->saved);
      const uint32_t size = Le32(list->saved + 4);
      list->savedUsed = list->savedNeeded = 0;
      if (HandleField(list, fid, list->saved, list->saved + SMS_FIELD_HEADER, size)) return 1;
      continue;
    }
    if (left < SMS_FIELD_HEADER) {
      NetWareSaveFID(list, data + pos, left);
      pos = length;
      continue;
    }
    SMDF_FIELD_DATA field{};
    if (SMDFGetNextField(data + pos, static_cast<uint32_t>(left > 0xFFFFFFFFu ? 0xFFFFFFFFu : left),
                         &field) != 0)
      return 0;
    if (field.dataOverflow == 0) {
      const uint8_t* const header = data + pos;
      pos += SMS_FIELD_HEADER + static_cast<size_t>(field.dataSize);
      if (HandleField(list, field.fid, header, field.data, field.dataSize)) return 1;
      continue;
    }
    const uint64_t total = SMS_FIELD_HEADER + static_cast<uint64_t>(field.dataSize);
    if (!Relevant(field.fid)) {
      list->skipLeft = field.dataOverflow;
      pos = length;
      continue;
    }
    if (total > OES_SAVE_FID_SIZE) return tooLarge(total);
    list->savedNeeded = static_cast<uint32_t>(total);
    if (NetWareSaveFID(list, data + pos, left) < 0) return -1;
    pos = length;
  }
  return list->section == OES_TRUSTEES_COMPLETE ? 1 : 0;
}

int OesManageFilePath(char* out, size_t size) {
  if (!out || size == 0) return 0;
  CmnInitDirs();
  // The installation root is what KZ2_INSTALLROOT put in front of the base directory.
  const std::string_view base(cmnZorBase);
  std::string_view root;
  if (base.size() >= kBaseDefault.size() &&
      base.substr(base.size() - kBaseDefault.size()) == kBaseDefault)
    root = base.substr(0, base.size() - kBaseDefault.size());
  const int n = snprintf(out, size, "%.*s%s", static_cast<int>(root.size()), root.data(),
                         OES_NSS_MANAGE_FILE);
  return n >= 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

int OesXmlEscape(const char* text, char* out, size_t size) {
  if (!text || !out || size == 0) return 0;
  std::string escaped;
  if (!AppendEscaped(escaped, text) || escaped.size() >= size) return 0;
  memcpy(out, escaped.c_str(), escaped.size() + 1);
  return 1;
}

int OesRetrieveTreeName(int fd, const char* path, char* treeName, size_t size) {
  static const char kFn[] = "OesRetrieveTreeName";
  if (!path || !treeName || size < 2) return 1;
  std::string request = kRequestHead;
  request += "<fileRequest><fileInfo><getAllEffectiveRights><fileName>";
  if (!AppendEscaped(request, path)) return 1;
  request += "</fileName></getAllEffectiveRights></fileInfo></fileRequest>";
  std::string reply;
  if (!Exchange(fd, request, &reply)) {
    ReportText(kFn, ERH_LEVEL_WARNING,
               Formatted("\t Restore of trustees Failed for the file: %s !!!", path));
    return 1;
  }
  const size_t start = reply.find(".T=");
  const size_t end = start == std::string::npos ? start : reply.find(".]]></name><id>", start + 3);
  if (end == std::string::npos || end - (start + 3) + 2 > size) {
    ReportText(kFn, ERH_LEVEL_WARNING,
               Formatted("\t The eDirectory Tree name could not be retrieved for the file %s. "
                         "Hence trustee info cannot be set.",
                         path));
    return 1;
  }
  treeName[0] = '.';
  memcpy(treeName + 1, reply.data() + start + 3, end - (start + 3));
  treeName[end - start - 2] = '\0';
  return 0;
}

int OesApplyTrusteeUsingVFS(RdaActElement* element) {
  static const char kFn[] = "OesApplyTrusteeUsingVFS";
  if (!element || !element->objFullName) return 1;
  const char* const path = element->objFullName;
  if (!trusteeBannerShown) {
    trusteeBannerShown = true;
    ERH_FULL_REPORT(kFn, ERH_LEVEL_NORMAL, "\t Trustee Only Restore Enabled !!!\n");
  }
  const OesTrusteeList* const list = element->oesTrustees;
  if (!list || list->count == 0) {
    DBG_PLAIN(kTrace, "%s: no trustees for \"%s\"\n", kFn, path);
    return 0;
  }
  char file[CMN_DIR_MAX + sizeof OES_NSS_MANAGE_FILE];
  if (!OesManageFilePath(file, sizeof file)) return 1;
  const int fd = open(file, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    DBG_PLAIN(kTrace, "ERROR: Failed To Open the Virtual file files.cmd\n");
    ReportText(kFn, ERH_LEVEL_WARNING,
               Formatted("\t Restore of trustees Failed for the file %s !!!", path) +
                   " The NSS management file " + file +
                   " cannot be opened: " + ErhSysErrnoToText(error));
    return 1;
  }
  const CmnScopedFd closer(fd);

  const std::string failed = Formatted("\t Restore of trustees Failed for the file %s !!!", path);
  std::string escapedPath;
  if (!AppendEscaped(escapedPath, path)) {
    DBG_PLAIN(kTrace, "%s: a control character in \"%s\": no request sent\n", kFn, path);
    ReportText(kFn, ERH_LEVEL_WARNING, failed);
    return 1;
  }
  char tree[OES_TREE_NAME_SIZE];
  if (OesRetrieveTreeName(fd, path, tree, sizeof tree) != 0) return 1;

  std::string request = kRequestHead;
  request += "<fileRequest>";
  size_t at = 0;
  for (uint32_t i = 0; i < list->count; ++i) {
    const uint8_t* const entry = list->pool + at;
    const size_t length = static_cast<size_t>(entry[0] | entry[1] << 8);
    const uint16_t rights = static_cast<uint16_t>(entry[2] | entry[3] << 8);
    std::string name(reinterpret_cast<const char*>(entry + 4), length);
    at += 4 + length;
    const size_t o = name.find("O=");
    if (o == std::string::npos) {
      ReportText(kFn, ERH_LEVEL_WARNING, "\t Restore of trustees Failed !!!");
      return 1;
    }
    name.erase(o, 2);
    name += tree;
    request += "<trustees><addTrustee><name>";
    if (!AppendEscaped(request, name)) {
      DBG_PLAIN(kTrace, "%s: a control character in a trustee name: no request sent\n", kFn);
      ReportText(kFn, ERH_LEVEL_WARNING, failed);
      return 1;
    }
    request += "</name><rights>";
    static const struct {
      uint16_t bit;
      const char* tag;
    } kRights[] = {{0x01, "<read></read>"},
                   {0x02, "<write></write>"},
                   {0x08, "<create></create>"},
                   {0x10, "<erase></erase>"},
                   {0x20, "<accessControl></accessControl>"},
                   {0x40, "<fileScan></fileScan>"},
                   {0x80, "<modify></modify>"}};
    for (const auto& r : kRights)
      if (rights & r.bit) request += r.tag;
    request += "</rights><fileName>";
    request += escapedPath;
    request += "</fileName></addTrustee></trustees>";
  }
  request += "</fileRequest>";
  std::string reply;
  if (!Exchange(fd, request, &reply)) {
    ReportText(kFn, ERH_LEVEL_WARNING,
               Formatted("\t Restore of trustees Failed for the file: %s !!!", path));
    return 1;
  }
  if (reply.find("<description>Bad user name</description>") != std::string::npos ||
      reply.find("<description>success</description>") == std::string::npos) {
    ReportText(kFn, ERH_LEVEL_WARNING, failed);
    return 1;
  }
  ReportText(kFn, ERH_LEVEL_NORMAL,
             Formatted("\t Trustees Successfully Restored for the file %s !!!", path));
  return 0;
}

}  // extern "C"
