// Record loop of the volume restore (see rdaloop.h): DoRestore takes the records of the
// stream one at a time and dispatches them; the attribute records build the active-restore
// stack (SysActArray) level by level over the output path, the switch creates what is
// missing, and objects end in FinishActiveRestore, which closes, applies and counts them.
// Directory attributes are applied when the walk leaves a directory (ApplyDirAttribute).
// Called by the volume restore's main program (DoRestore, ApplyDirAttribute, RdaLoopFree)
// and by the data path (rdadata). Rules: a record's body is read only after its size was
// checked against its layout; records are valid until the next read and never kept.
#include "da/rda/rdaloop.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/scoped.h"
#include "cmn/ucs.h"
#include "da/dacmn/mnttab.h"
#include "da/dacmn/oeshost.h"
#include "da/rda/rdabuf.h"
#include "da/rda/rdackp.h"
#include "da/rda/rdaconflict.h"
#include "da/rda/rdadata.h"
#include "da/rda/rdadec.h"
#include "da/rda/rdahlink.h"
#include "da/rda/rdalnx.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdaposix.h"
#include "da/rda/rdasel.h"
#include "da/rda/rdastat.h"
#include "da/rda/rdasw.h"
#include "da/rda/volrestore.h"
#include "kompa/kompa.h"

CMN_SOURCE_ID("da/rda/rdaloop.cpp");

namespace {

constexpr int kTrace = 80;

// Object types and volume types this module compares.
constexpr uint32_t kDirKind11 = RDA_OBJ_DIR_11;
constexpr int32_t kVolumeNoDir11 = 15;    // a volume on which type 11 objects are not restored
constexpr uint32_t kSubTypeNtOwner = 15;  // NT records whose uid -2 means "the agent"
constexpr uint32_t kAclExceptionBit = 0x80;
constexpr uint32_t kFlagsHlinkBoth = FLAG_HLINK_LAST | FLAG_HLINK_OTHER;
constexpr uint32_t kContainerHeader = sizeof(RdaXattrContainer);

// The loop's own state beside the named globals (curRec, drCompleted, the active-restore
// stack); one restore per process. Reset gives it back as DoRestore starts and when the
// stack is released (RdaLoopFree).
struct LoopState {
  // Settings read once per DoRestore.
  int ignoreLink = 0;               // KZ2IGNORELINK
  bool readThroughSession = false;  // KZ2READ_THROUGHSESSION
  // Records handed out so far: a handler that read on is told by the count, not by the
  // address (a new record may lie where the last one lay).
  uint64_t recordsRead = 0;
  // Set once BuildOutputName has filled xattrElem for the attribute record being handled.
  bool xattrFilled = false;
  // The level of the element whose data are kept for a selected name still to come
  // (KeepCarrier), -1 none.
  int32_t keptLevel = -1;
  // The element whose data went to the OES data route (RouteOesData). That route writes the
  // target service's own stream, whose length is not the file's size, so its length check
  // is the plug-in's (a failed write marks the element), not the loop's.
  const RdaActElement* oesDataElement = nullptr;
  uint32_t oesDataPosition = 0;  // bytes routed for oesDataElement (modulo 2^32, as the word)
  bool oesDataBroken = false;    // a record of oesDataElement's was missing or damaged
  bool oesDataShown = false;     // the stream has shown OES data

  void Reset() { *this = LoopState{}; }
};
LoopState loop;

bool IsDirType(uint32_t type) {
  return type == OBJ_DIR || type == RDA_OBJ_DIR_PLUS || type == kDirKind11;
}
bool IsDirOrPlus(uint32_t type) { return type == OBJ_DIR || type == RDA_OBJ_DIR_PLUS; }

char* HeapCopy(std::string_view text) {
  char* const copy = static_cast<char*>(SAFE_MALLOC(text.size() + 1));
  memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void FreeText(char** text) {
  if (*text) SAFE_FREE(*text);
  *text = nullptr;
}

void FreeAcl(RdaAclCopy** acl) {
  if (!*acl) return;
  if ((*acl)->entries) SAFE_FREE((*acl)->entries);
  SAFE_FREE(*acl);
  *acl = nullptr;
}

// Releases what an element owns and clears it for another object; the OES plug-in's
// fields stay (its own release frees them).
void RefillElement(RdaActElement* element) {
  FreeObjRec(element);
  FreeText(&element->linkTarget);
  const int32_t trusteeOnly = element->trusteeOnly;
  OesTrusteeList* const trustees = element->oesTrustees;
  *element = RdaActElement{};
  element->trusteeOnly = trusteeOnly;
  element->oesTrustees = trustees;
}

bool FileIsOpen(const RdaSysFile& file) {
  return (file.state == SYS_FILE_OPEN || file.state == SYS_FILE_EOF) && file.descriptor >= 0;
}

RdaActElement* ActiveElement() {
  if (!SysActArray || SysActNext < 0 || SysActNext >= SysActSize) return nullptr;
  return &SysActArray[SysActNext];
}

// A record of an OES data stream (system record of sub type 34): its data part goes to the
// OES restore plug-in's route in stream order while its object is active, decoded first
// when the backup encoded it (its coding word; the OES backup never compresses, and the
// compression id that earlier backups wrote in the coding word's place means plain data).
// Each record's position word must be where the object's data so far end: a record that
// is missing, damaged or compressed leaves the object incomplete, nothing more of it is
// routed, and the stream counts as damaged; so does an object that owes OES data and ends
// without any, or holds a record of a kind the loop does not know. Without the plug-in the
// object's data cannot be written: the object fails (84/251 once, left incomplete), so that
// it never counts as restored. (The route's state: LoopState's oesData fields.)

// An object whose data set comes in OES data records, of which every object the OES backup
// ends has at least one: restored through the plug-in, and its attribute record has the
// plug-in's mark or the stream has shown OES data.
bool OwesOesData(const RdaActElement* element) {
  return rdaOesDataSink &&
         (loop.oesDataShown || element->objExtra[OES_ATTR_MARK_WORD] == OES_ATTR_MARK_VALUE);
}

// A record of an object that owes OES data is missing or damaged: the object is not
// restored (RS_INCOMPLETE, reported when it ends), and the stream is damaged. Nothing of it
// goes to the plug-in any more.
void LoseOesData(RdaActElement* element) {
  if (element == loop.oesDataElement) loop.oesDataBroken = true;
  if (element->restStatus != RS_CONFLICT && element->restStatus != RS_CREATE_ERROR)
    element->restStatus = RS_INCOMPLETE;
  RbmNoteDamaged();
}

void RouteOesData(DaRecordHeader* rec) {
  RdaActElement* const element = ActiveElement();
  if (!element) return;
  if (!rdaOesDataSink) {
    const int32_t status = element->restStatus;
    if (status == RS_NONE || status == RS_CREATE || status == RS_EXIST) {
      ERH_REPORT_MSG("DoRestore", ERH_LEVEL_MINOR, kMsgRdaVolumeKind,
                     StrOrEmpty(element->objFullName));
      element->restStatus = RS_INCOMPLETE;
    }
    return;
  }
  loop.oesDataShown = true;
  if (element != loop.oesDataElement) {
    loop.oesDataElement = element;
    loop.oesDataPosition = 0;
    loop.oesDataBroken = false;
  }
  if (loop.oesDataBroken) return;
  auto* const drec = reinterpret_cast<DaObjDataRecord*>(rec);
  uint32_t length = 0;
  const uint8_t* const data =
      rec->recSize >= DA_OBJ_DATA_REC_SIZE ? DaObjDataCheck(drec, &length) : nullptr;
  if (!data || drec->compression != 0 || drec->posLow != loop.oesDataPosition + length) {
    if (!data || drec->compression != 0) {
      ERH_CLEAR();
      ERH_REPORT_MSG("RouteOesData", ERH_LEVEL_WARNING, kMsgRdaBadRecord, unsigned(rec->recType));
    }
    DBG_PLAIN(kTrace, "RouteOesData: data of %s broken at %u", StrOrNullText(element->objFullName),
              loop.oesDataPosition);
    LoseOesData(element);
    return;
  }
  loop.oesDataPosition += length;
  char* const bytes = reinterpret_cast<char*>(const_cast<uint8_t*>(data));
  if (drec->coding != 0 && drec->coding != DC_TYPE_KOMPA) {
    const int decoded = DecodeDecrypt(drec->coding, bytes, length);
    if (decoded != 0) RdaExit(decoded);
  }
  rdaOesDataSink(element, bytes, length);
}

bool ValidIndex(int index) { return SysActArray && index >= 0 && index < SysActSize; }

// A record of a known type must hold its fixed layout before its body is read.
bool HoldsLayout(const DaRecordHeader* rec) {
  const uint32_t fixed = DaRecFixedSize(rec->recType);
  return fixed != 0 && rec->recSize >= fixed;
}

void ReportBadRecord(const char* function, uint32_t type) {
  ERH_REPORT_MSG(function, ERH_LEVEL_WARNING, kMsgRdaBadRecord, unsigned(type));
}

void ReportRefusedName(const char* function, const char* name) {
  ERH_REPORT_MSG(function, ERH_LEVEL_MINOR, kMsgRdaOpen, StrOrEmpty(name), RDA_REFUSED_NAME_TEXT);
}

// The end of what a selection can still restore: reading stops unless the whole session
// is to be read.
void EndOfRestoreReached() {
  if (loop.readThroughSession) {
    DBG_PLAIN(kTrace, "KZ2READ_THROUGHSESSION=1. Read entire session.");
    return;
  }
  drCompleted = 1;
}

// The system records the loop knows: the ACL kinds and the attribute containers (for
// ObjSysRec), and OES data.
bool KnownSystemRecord(uint32_t subType) {
  switch (subType) {
    case 20:
    case 21:
    case 27:
    case 28:
    case 29:
    case 33:
    case SYS_REC_UFS_ACL:
    case SYS_REC_SOL9_XATTR:
    case 41:
    case 42:
    case SYS_REC_SOLARIS_ACL:
    case SYS_REC_OES_SIDF:
      return true;
    default:
      return false;
  }
}

// A record of a kind the loop does not know, while the active object owes OES data: what
// the OES backup writes there are OES data records, so it is one of them, damaged (the
// agent's own streams may carry kinds the loop passes over). Reported.
void OtherRecordOfOesObject(uint32_t type) {
  RdaActElement* const element = ActiveElement();
  if (!element || !OwesOesData(element)) return;
  if (type == DA_REC_OBJ_SYS) ReportBadRecord("DoRestore", type);
  DBG_PLAIN(kTrace, "DoRestore: a record of type %u in the OES data of %s", type,
            StrOrNullText(element->objFullName));
  LoseOesData(element);
}

// ---- Names ---------------------------------------------------------------------------------

// Where a name component ends: the next "/" after `from` (which is at a "/"), or the end.
size_t ComponentEnd(const char* path, size_t from, size_t length) {
  const char* const next = static_cast<const char*>(
      memchr(path + from + 1, '/', length > from + 1 ? length - from - 1 : 0));
  return next ? static_cast<size_t>(next - path) : length;
}

bool SameName(const char* name, const char* path, size_t length) {
  return name && strlen(name) == length && memcmp(name, path, length) == 0;
}

// The name of an attribute record (type 1 or 12): inside the record, NUL-ended; null when
// it is not (a damaged record).
const char* AttrName(const DaRecordHeader* rec) {
  const auto* const attr = reinterpret_cast<const DaObjAttrRecord*>(rec);
  const char* const name = DaRecText(rec, attr->nameOffset, attr->nameSize);
  if (!name) ERH_CLEAR();
  return name;
}

enum class NameRead { kOk, kDamaged, kTooLong };

// The UTF-16 name of an NT attribute record converted into `out` (RDA_NT_NAME_SIZE
// bytes): kDamaged when it does not lie inside the record or is not ended there, kTooLong
// when it does not fit (a cut name would name another object).
NameRead NtName(const DaRecordHeader* rec, char* out) {
  const auto* const nt = reinterpret_cast<const DaObjNTAttrRecord*>(rec);
  const uint32_t offset = nt->nameOffset;
  out[0] = '\0';
  if (offset < DA_OBJ_NTATTR_REC_SIZE || offset >= rec->recSize) return NameRead::kDamaged;
  const unsigned char* const at = reinterpret_cast<const unsigned char*>(rec) + offset;
  const size_t units = (rec->recSize - offset) / sizeof(KZ2_WCHAR);
  KZ2_WCHAR name[RDA_NT_NAME_SIZE];
  size_t count = 0;
  for (;; ++count) {
    if (count >= units) return NameRead::kDamaged;
    if (count >= RDA_NT_NAME_SIZE) return NameRead::kTooLong;
    memcpy(&name[count], at + count * sizeof(KZ2_WCHAR), sizeof(KZ2_WCHAR));
    if (name[count] == 0) break;
  }
  if (StrLenW2S(name) > RDA_NT_NAME_SIZE - 1) return NameRead::kTooLong;
  StrCopyW2S(out, name, RDA_NT_NAME_SIZE - 1);
  return NameRead::kOk;
}

// ---- Attribute containers --------------------------------------------------------------------

uint32_t BodyWord(const DaRecordHeader* rec, size_t offset) {
  uint32_t value = 0;
  memcpy(&value, reinterpret_cast<const char*>(rec) + offset, sizeof value);
  return value;
}

// The record inside a SYS_REC_SOL9_XATTR container (in the writer's byte order, which is
// this host's): null when its place or size do not fit the container, or its own size does
// not fit its layout.
const DaRecordHeader* InnerRecord(const DaRecordHeader* container) {
  if (container->recSize < kContainerHeader) return nullptr;
  const uint64_t size = BodyWord(container, offsetof(RdaXattrContainer, innerSize));
  const uint64_t offset = BodyWord(container, offsetof(RdaXattrContainer, innerOffset));
  if (offset < kContainerHeader || offset % DA_REC_ALIGN != 0 || size < DA_REC_HEADER_SIZE ||
      offset + size > container->recSize)
    return nullptr;
  const auto* const inner =
      reinterpret_cast<const DaRecordHeader*>(reinterpret_cast<const char*>(container) + offset);
  if (inner->recSize < DA_REC_HEADER_SIZE || inner->recSize > size) return nullptr;
  switch (inner->recType) {
    case DA_REC_OBJ_XATTR:
    case XATTR_DA_REC_OBJ_DATA:
    case XATTR_DA_REC_OBJ_ERR:
    case XATTR_DA_REC_OBJ_END:
      return HoldsLayout(inner) ? inner : nullptr;
    default:
      return inner;
  }
}

// Ends an attribute whose records stopped before its end record.
void AbandonAttribute() {
  if (!xattrCtl) return;
  if (FileIsOpen(xattrFile)) {
    xattrElem.restStatus = RS_INCOMPLETE;
    FinishActiveRestore();
  }
  xattrCtl = 0;
}

// One record of an attribute container.
void AttributeRecord(const DaRecordHeader* inner, int index) {
  static const char kFn[] = "ObjSysRec";
  switch (inner->recType) {
    case DA_REC_OBJ_XATTR:
      AbandonAttribute();  // a new attribute before the previous one ended
      if (!(reinterpret_cast<const DaObjAttrRecord*>(inner)->objFlags & FLAG_IS_XATTR)) {
        ReportBadRecord(kFn, inner->recType);  // only attributes live in containers
        break;
      }
      xattrCtl = 1;
      BuildUnivAttrRec(inner);
      break;
    case XATTR_DA_REC_OBJ_SYS:
      if (xattrCtl && ValidIndex(index) && bdaSwitch.AclRec &&
          !bdaSwitch.AclRec(inner, &xattrElem)) {
        DBG_PLAIN(kTrace, "SYS_ACL_REC() failed.  Masking off FLAG_SYS_ATTR flag.");
        xattrElem.objFlags &= ~static_cast<uint32_t>(FLAG_SYS_ATTR);
      }
      break;
    case XATTR_DA_REC_OBJ_DATA:
      if (xattrCtl) ObjXattrDataRec(reinterpret_cast<const DaObjDataRecord*>(inner));
      break;
    case XATTR_DA_REC_OBJ_ERR:
      if (xattrCtl) ErrorInfoRec();
      xattrCtl = 0;
      break;
    case XATTR_DA_REC_OBJ_END:
      if (xattrCtl) FinishActiveRestore();
      xattrCtl = 0;
      break;
    default:
      DBG_PLAIN(kTrace, "%s: attribute record of type %u passed over", kFn, inner->recType);
      break;
  }
}

// ---- Data kept for a name still to come --------------------------------------------------

// A hard-linked file (flag 0x1) whose own name is not selected, while no selected name of
// its group is known: another name of it may still come and be selected, and its data
// pass only now. They are restored into the directory of kept data (HlinkKeepPath), for
// that name to claim (AddHlinkRef). The element takes the level below the deepest one of
// the previous path, whose directories keep their pending attributes. False when the data
// cannot be kept (they pass, as before).
bool KeepCarrier(RdaUnivAttr* univ) {
  if (opt.verify || rdaOesDataSink || univ->objType != OBJ_FILE) return false;
  const char* const path = HlinkKeepPath(univ->objID);
  if (!path) return false;
  if (opt.preview) {
    HlinkKept(univ, path);
    return true;
  }
  SysActNext = OldSysActNext;  // -1 or the previous path's deepest level
  NewActElement();
  RdaActElement* const element = &SysActArray[SysActNext];
  RefillElement(element);
  FillActiveRestore(element, univ, 1);
  element->objFullName = HeapCopy(path);
  element->notSelected = 0;
  if (!bdaSwitch.CreateObject(element)) {
    SysActNext = -1;
    return true;  // reported by the switch; the data pass
  }
  element->restStatus = RS_CREATE;
  element->applyAttr = RDA_APPLY_ALL;
  loop.keptLevel = SysActNext;
  HlinkKept(univ, path);
  DBG_PLAIN(kTrace, "%s: the data of %s are kept at %s", "ObjAttrRec", univ->name, path);
  return true;
}

// A name of a hard-link group that a resumed restore skips because the failed session
// restored it: the names of its group still to come are linked to what that session made
// (HlinkRestoredBefore), not to a copy of their own. True when it is skipped so.
bool SkippedLinkName(RdaUnivAttr* univ) {
  if (!RdaSkippedByCheckpoint(univ->name)) return false;
  if (const char* const path = GetFullOutputName(univ->name)) HlinkRestoredBefore(univ, path);
  opt.curTree = -1;
  return true;
}

// ---- Volume ------------------------------------------------------------------------------------

void ReleaseVolume() {
  if (SysVolume.path) SAFE_FREE(const_cast<char*>(SysVolume.path));
  SysVolume = BdaSysVolume{};
}

// ---- Objects -----------------------------------------------------------------------------------

// What follows CreateObject in ObjAttrRec: the object stays active, or it is dropped.
void KeepOrDrop(int created) {
  RdaActElement* const element = ActiveElement();
  if (created == 1 &&
      (!element || element->applyAttr ||
       (element->restStatus != RS_CREATE_ERROR && element->restStatus != RS_CONFLICT)))
    return;
  if (!element) {
    SysActNext = -1;
    return;
  }
  if (opt.preview && element->restStatus == RS_CREATE) {
    FinishActiveRestore();
    return;
  }
  // The levels the walk (re)filled keep their pending directory attributes.
  if (SysActNext > OldSysActNext) OldSysActNext = SysActNext;
  SysActNext = -1;
}

// An extended attribute record (flag 0x4000).
void AttributeObject(RdaUnivAttr* univ) {
  if (!XattrUfs || opt.verify) {
    DBG_PLAIN(kTrace, "%s: extended attribute not restored (volume keeps none, or -verify)",
              StrOrNullText(univ->name));
    xattrCtl = 0;
    return;
  }
  loop.xattrFilled = false;
  if (CreateObject(univ)) return;
  if (loop.xattrFilled && (xattrElem.restStatus == RS_CREATE_ERROR ||
                           (xattrElem.restStatus == RS_CONFLICT && xattrElem.applyAttr == 0)))
    FinishActiveRestore();
  xattrCtl = 0;
}

// Walks `path` over the stack from level 0 without checks or creation: the levels of a
// directory that is not restored itself. With `open`, the directory's own level is one a
// failed session made and left open (a resumed restore): it keeps its record's
// attributes, all of which it gets when the walk leaves it; the other levels stay as for a
// directory that is not restored. The last level's index.
int32_t WalkNotSelected(RdaUnivAttr* univ, const char* path, bool open = false) {
  const size_t length = strlen(path);
  size_t start = 0;
  for (;;) {
    const size_t end = ComponentEnd(path, start, length);
    const bool last = end >= length;
    const int32_t level = SysActNext;
    if (!last && SameName(SysActArray[level].objFullName, path, end)) {
      NewActElement();
      start = end;
      continue;
    }
    if (OldSysActNext >= level) ApplyDirAttribute(level);
    RdaActElement* const element = &SysActArray[level];
    RefillElement(element);
    FillActiveRestore(element, univ, last ? 1 : 0);
    element->notSelected = 1;
    element->applyAttr = RDA_APPLY_NONE;  // nothing is ever applied to such a level
    element->objFullName = HeapCopy(std::string_view(path, end));
    if (last) {
      if (open) {
        element->notSelected = 0;
        element->restStatus = RS_EXIST;
        element->applyAttr = RDA_APPLY_ALL;
      }
      return level;
    }
    NewActElement();
    start = end;
  }
}

// The branch of BuildOutputName for an extended attribute: "<carrier>/<name>".
int BuildAttributeName(RdaUnivAttr* univ, const char* path) {
  static const char kFn[] = "BuildOutputName";
  const char* const slash = strrchr(path, '/');
  // The attribute's name is its path's last level, its carrier the level above: an
  // attribute that lands on the output root itself (or above it) would name a directory
  // outside the output tree as its carrier.
  if (!PosixPathIsSafe(path) || !slash || slash == path || IsTreeRootOrAbove(path)) {
    ReportRefusedName(kFn, path);
    return 0;
  }
  const std::string_view carrier(path, static_cast<size_t>(slash - path));
  if (xattrElem.objFullName && carrier == xattrElem.objFullName &&
      xattrElem.restStatus == RS_CONFLICT && xattrElem.applyAttr == RDA_APPLY_NONE) {
    DBG_PLAIN(kTrace, "%s: %s: a previous attribute of its carrier was not restored", kFn, path);
    return 0;
  }
  RefillElement(&xattrElem);
  FillActiveRestore(&xattrElem, univ, 1);
  xattrElem.applyAttr = RDA_APPLY_NONE;
  xattrElem.notSelected = 0;
  // The switch's CreateObject takes the attribute's whole path and leaves the carrier's
  // path in objFullName (the Linux layer cuts it there): the element holds the carrier's
  // path before and after the call, whatever the result.
  xattrElem.objFullName = HeapCopy(path);
  xattrElem.objLeafName = HeapCopy(slash + 1);
  loop.xattrFilled = true;
  const auto toCarrier = [&carrier] { xattrElem.objFullName[carrier.size()] = '\0'; };
  const int create =
      ResolveConflict(static_cast<int32_t>(xattrElem.objType), path, &xattrElem.restStatus,
                      &xattrElem.applyAttr, 1, univ->times[RDA_TIME_MTIME], xattrElem.objFlags);
  if (!create) {
    toCarrier();
    return 0;
  }
  if (!opt.preview) {
    const int created = bdaSwitch.CreateObject(&xattrElem);
    toCarrier();
    if (!created) {
      xattrElem.applyAttr = RDA_APPLY_NONE;
      xattrElem.restStatus = RS_CREATE_ERROR;
      return 0;
    }
    xattrElem.applyAttr = RDA_APPLY_ALL;
  } else {
    toCarrier();
  }
  xattrElem.restStatus = RS_CREATE;
  return 1;
}

// The conflict decision and the creation of one level of the output path walk (the element
// at `level`, filled, its objFullName set): false when the object is not restored (nothing
// below the level can be created). `last`: the object's own level; `own`: it carries the
// object's own attributes (not a level made up above it).
bool MakeLevel(int32_t level, bool last, bool own) {
  RdaActElement* element = &SysActArray[level];
  // Kept data never make an object that is no directory one.
  if (own && !IsDirType(element->objType)) HlinkKeepGiveWay(element->objFullName);
  // A new regular file is created at once where nothing stands at its path: only a name
  // that is taken goes through the conflict rules. (A resumed restore's checkpoint decides
  // first, so it always goes through them.)
  if (own && element->objType == OBJ_FILE && sysCreateIfAbsent && !opt.preview && !CkpCtx.resumed) {
    const int made = sysCreateIfAbsent(element);
    if (made != 0) {
      WriteCheckpoint_ObjectUpdate(element->objFullName, RS_CREATE, RDA_APPLY_ALL);
      element->restStatus = made > 0 ? RS_CREATE : RS_CREATE_ERROR;
      element->applyAttr = made > 0 ? RDA_APPLY_ALL : RDA_APPLY_NONE;
      return made > 0;
    }
  }
  PosixLookupFailure(element->objFullName);  // only the lookup made now counts
  rdaIncoming = own ? element : nullptr;
  const int create = ResolveConflict(static_cast<int32_t>(element->objType), element->objFullName,
                                     &element->restStatus, &element->applyAttr, own ? 1 : 0,
                                     element->objTime[RDA_TIME_MTIME], element->objFlags);
  rdaIncoming = nullptr;
  element = &SysActArray[level];
  if (create == 1) {
    // A name that could not be looked up was taken for absent: what failed is the lookup,
    // and nothing is made in its place.
    if (const int err = PosixLookupFailure(element->objFullName)) {
      DBG_PLAIN(1, "%s: cannot look up %s, errno %d", "BuildOutputName", element->objFullName, err);
      errno = err;
      ERH_REPORT_MSG("BuildOutputName", ERH_LEVEL_MINOR, kMsgRdaStat, element->objFullName,
                     ErhSysErrnoToText(err));
      element->restStatus = RS_CREATE_ERROR;
      element->applyAttr = RDA_APPLY_NONE;
      return false;
    }
    if (element->objType != OBJ_SLNK && !opt.preview) {
      if (!bdaSwitch.CreateObject(element)) {
        element->restStatus = RS_CREATE_ERROR;
        element->applyAttr = RDA_APPLY_NONE;
        return false;
      }
      element->applyAttr = RDA_APPLY_ALL;
      // A level above what is restored: marked until the walk leaves it, so that a later
      // run finishes it when this one is killed first. (A directory restored itself gets
      // its attributes again from any later run that enters it.) Only the host's file
      // system is marked: an OES plug-in makes its levels in the target service.
      const bool hostFs =
          bdaSwitch.CreateObject == PosixCreateObject || bdaSwitch.CreateObject == LnxCreateObject;
      if (!own && hostFs && !xattrCtl && IsDirType(element->objType))
        PosixMarkUnfinished(element->objFullName);
    }
    element->restStatus = RS_CREATE;
    return true;
  }
  // An existing directory entered as it is that an earlier run made and could not finish
  // (it was killed), or one this run made for its kept data: it gets its attributes as one
  // made now. (One the mode gives its attributes again needs no look, but for an output
  // root or a level above it: its mark goes with the look.) A resumed restore passes what
  // its failed session made as done (no-overwrite status outside that mode): a directory
  // that session left unfinished is finished all the same.
  const bool noOverwrite = RdaConflictRulesInForce().noOverwrite;
  if (!opt.preview &&
      (element->applyAttr == RDA_APPLY_NONE || IsTreeRootOrAbove(element->objFullName)) &&
      IsDirType(element->objType) &&
      (element->restStatus == RS_EXIST ||
       (element->restStatus == RS_NO_OVERWRITE && !noOverwrite)) &&
      PosixTakeUnfinished(element->objFullName)) {
    element->restStatus = RS_CREATE;
    element->applyAttr = RDA_APPLY_ALL;
  }
  if (element->restStatus == RS_NO_OVERWRITE && noOverwrite) {
    FreeText(&element->objFullName);
    return false;
  }
  // A conflict ends the walk in every mode: nothing below it can be created.
  if (element->restStatus == RS_CONFLICT) return false;
  return !(last && level > 0 && !noOverwrite &&
           !(SysActArray[level - 1].objType == OBJ_DIR && opt.full));
}

// What is left of the open file of `element`, which could not be written whole, and of
// the other names this restore made for it.
void DiscardIncomplete(const RdaActElement* element) {
  PosixDiscardIncomplete(&SysFile);
  HlinkDiscardIncomplete(element);
}

// The whole file of `element` (closed) gets its final name. A name that was taken while it
// was written goes to the conflict rules as the name of a new object would: they keep what
// is there (and say so) or let the file replace it. false when the file is not placed (its
// temporary name is removed; reported by the switch layer or the conflict rules).
bool PlaceWhole(RdaActElement* element) {
  int placed = PosixPlaceWhole(element);
  if (placed == 1) return true;
  if (placed < 0) {
    int32_t status = RS_NONE;
    uint32_t apply = RDA_APPLY_NONE;
    if (ResolveConflict(static_cast<int32_t>(element->objType), element->objFullName, &status,
                        &apply, 1, element->objTime[RDA_TIME_MTIME], element->objFlags) == 1)
      placed = PosixPlaceWhole(element);
    if (placed == 1) return true;
  }
  if (placed < 0) {
    DBG_PLAIN(kTrace, "%s: %s was taken while it was restored; kept", "FinishActiveRestore",
              StrOrEmpty(element->objFullName));
    element->restStatus = RS_CONFLICT;
  } else {
    element->restStatus = RS_INCOMPLETE;
    ERH_REPORT_MSG("FinishActiveRestore", ERH_LEVEL_MINOR, kMsgRdaIncomplete,
                   StrOrEmpty(element->objFullName));
  }
  DiscardIncomplete(element);
  return false;
}

// Writes the pending zero run at the end of a sparse file: its last byte makes the file
// as long as the object. False when that failed (reported): the file is short, so it is
// not whole.
bool WriteSparseTail(const RdaActElement* element) {
  const uint64_t skipped = SysFile.skipped;
  SysFile.skipped = 0;
  if (skipped == 0) return true;
  const char* const name = StrOrNullText(element->objFullName);
  if (skipped > static_cast<uint64_t>(INT64_MAX) ||
      daOs.lseek(SysFile.descriptor, static_cast<off_t>(skipped - 1), SEEK_END) == (off_t)-1) {
    const int err = skipped > static_cast<uint64_t>(INT64_MAX) ? EOVERFLOW : errno;
    DBG_PLAIN(1, "%s: seek to the end of %s failed, errno %d", "FinishActiveRestore", name, err);
    CmnErrnoKeeper keep(err);
    ERH_REPORT_MSG("PosixWrite", ERH_LEVEL_MAJOR, kMsgRdaWrite, name, ErhSysErrnoToText(err));
    return false;
  }
  const char last = static_cast<char>(lastBytePrevRec);
  return PosixWrite(SysFile.descriptor, name, &last, 1) == POSIX_WRITE_OK;
}

void FinishAttribute() {
  static const char kFn[] = "FinishActiveRestore";
  RdaActElement* const element = &xattrElem;
  const bool open = FileIsOpen(xattrFile);
  const bool regular = element->objType == OBJ_FILE;
  const char* const name = StrOrEmpty(element->objLeafName);
  const char* const carrier = StrOrEmpty(element->objFullName);
  if (regular && !open && !opt.preview) {
    // An attribute the conflict rules kept was reported by them, or needs no report (the
    // same as on disk by its time): only one whose creation failed is reported here.
    if (element->restStatus != RS_CONFLICT)
      ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaAttribute, name, carrier);
    xattrCtl = 0;
    return;
  }
  const int32_t status = element->restStatus;
  bool ok = status != RS_CREATE_ERROR && status != RS_CONFLICT && status != RS_INCOMPLETE;
  if (regular && element->bytesRestored != element->objSize) {
    DBG_PLAIN(kTrace, "Wrong length of restored file:\n\tB: %llu\n\tR: %llu\n",
              static_cast<unsigned long long>(element->objSize),
              static_cast<unsigned long long>(element->bytesRestored));
    ok = false;
  }
  bool reported = false;
  if (!ok && !opt.preview && status != RS_CONFLICT && status != RS_CREATE_ERROR) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaAttribute, name, carrier);
    reported = true;
  }
  // The value is collected in memory: no sparse tail is written into the carrier.
  if (!opt.preview && xattrFile.locked && bdaSwitch.UnlockFile) bdaSwitch.UnlockFile(&xattrFile);
  if (!opt.preview && open) {
    // A value that is not whole is never set on the carrier.
    if (!ok && element->restStatus != RS_CONFLICT && element->restStatus != RS_CREATE_ERROR)
      element->restStatus = RS_INCOMPLETE;
    const int closed = bdaSwitch.CloseFile(&xattrFile);
    bdaSwitch.ApplyAttributes(element, 0);
    if (!closed && !reported)
      ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaAttribute, name, carrier);
  }
}

}  // namespace

extern "C" {

DaRecordHeader* curRec = nullptr;
int drCompleted = 0;
uint32_t rdaStreamSince = 0;
int (*rdaOesDataSink)(RdaActElement* element, const char* buffer, size_t length) = nullptr;

const RdaRecordSource rdaRecordSourceDefault = {RbmRead, RdaState};
RdaRecordSource rdaRecordSource = rdaRecordSourceDefault;

DaRecordHeader* RdaLoopNextRecord(void) {
  RdaStatusIfDue();
  curRec = rdaRecordSource.read ? rdaRecordSource.read() : nullptr;
  if (curRec) {
    ++loop.recordsRead;
    return curRec;
  }
  if (rdaRecordSource.state && rdaRecordSource.state() == STATE_ABORT) RdaExit(1);
  ERH_REPORT_MSG("DoRestore", ERH_LEVEL_CRITICAL, kMsgRdaNoEndRecord);
  return nullptr;
}

// ---- The loop ----------------------------------------------------------------------------------

// Step 2 of the loop for curRec: false when the stream ended.
static bool DispatchRecord() {
  static const char kFn[] = "DoRestore";
  for (;;) {
    DaRecordHeader* const rec = curRec;
    const uint64_t seen = loop.recordsRead;
    const uint32_t type = rec->recType;
    if (DaRecFixedSize(type) != 0 && !HoldsLayout(rec)) {
      DBG_PLAIN(kTrace, "%s: record of type %u has %u bytes", kFn, type, rec->recSize);
      ReportBadRecord(kFn, type);
      return true;
    }
    if (type == DA_REC_OBJ_SYS && KnownSystemRecord(rec->recSubType) &&
        rec->recSubType != SYS_REC_OES_SIDF) {
      const int index = SysActNext != -1 ? SysActNext : DirActNext;
      if (index != -1) ObjSysRec(index);
      if (!curRec) return false;
      if (loop.recordsRead != seen) {
        if (drCompleted) return true;
        continue;
      }
    }
    if (type == DA_REC_OBJ_DATA && SysActNext != -1) {
      ObjDataRec();
      if (!curRec) return false;
      if (loop.recordsRead != seen) {
        if (drCompleted) return true;
        continue;
      }
    }
    if (type == DA_REC_OBJ_DIRDATA && SysActNext != -1) ObjDirRec();

    switch (type) {
      case DA_REC_START:
        DAStartRec();
        break;
      case DA_REC_OBJ_ATTR:
      case DA_REC_OBJ_NTATTR:
        BuildUnivAttrRec(rec);
        break;
      case DA_REC_OBJ_SYS:
        if (rec->recSubType == SYS_REC_OES_SIDF) {
          RouteOesData(rec);
        } else if (!KnownSystemRecord(rec->recSubType)) {
          OtherRecordOfOesObject(type);
        }
        break;
      case DA_REC_NULL:
      case DA_REC_OBJ_DIRDATA:
        break;
      case DA_REC_OBJ_DATA:
        if (opt.verify) {
          uint32_t length = 0;
          if (DaObjDataCheck(reinterpret_cast<const DaObjDataRecord*>(rec), &length)) {
            DaUpdateKbWritten(length);
          } else {
            ERH_CLEAR();
          }
        }
        break;
      case DA_REC_OBJ_ERR:
        ErrorInfoRec();
        break;
      case DA_REC_OBJ_END:
        DirActNext = -1;
        FinishActiveRestore();
        WriteCheckpoint_ObjectEnd();
        break;
      case DA_REC_END:
        DAEndRec();
        drCompleted = 1;
        break;
      case DA_REC_OBJ_CRYPT:
        DBG_PLAIN(kTrace, "Restore of Encryption record on non-AES        supported platform\n");
        ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgRdaEncrypted);
        break;
      default:
        ReportBadRecord(kFn, type);
        OtherRecordOfOesObject(type);
        break;
    }
    return true;
  }
}

int DoRestore(void) {
  loop.Reset();
  EnvReadInt("KZ2IGNORELINK", &loop.ignoreLink);
  loop.readThroughSession = EnvGetBool("KZ2READ_THROUGHSESSION") != 0;
  if (!RdaLoopNextRecord()) return 0;
  if (drCompleted) return 1;
  for (;;) {
    if (!DispatchRecord()) return 0;
    if (drCompleted) return 1;
    if (!RdaLoopNextRecord()) return 0;
  }
}

// ---- Attribute records -------------------------------------------------------------------------

void BuildUnivAttrRec(const DaRecordHeader* rec) {
  static const char kFn[] = "BuildUnivAttrRec";
  if (!rec) return;
  RdaUnivAttr univ{};
  char ntName[RDA_NT_NAME_SIZE];
  char shown[RDA_NT_NAME_SIZE];
  const char* name = nullptr;
  bool damaged = false;  // the name does not lie in the record
  univ.recType = rec->recType;
  univ.recSubType = rec->recSubType;
  if (!HoldsLayout(rec) || (rec->recType != DA_REC_OBJ_ATTR && rec->recType != DA_REC_OBJ_NTATTR)) {
    ReportBadRecord(kFn, rec->recType);
    if (xattrCtl) xattrCtl = 0;
    return;
  }
  if (rec->recType == DA_REC_OBJ_ATTR) {
    const auto* const attr = reinterpret_cast<const DaObjAttrRecord*>(rec);
    univ.objID = attr->objID;
    univ.objType = attr->objType;
    univ.objFlags = attr->objFlags;
    univ.uid = static_cast<uint32_t>(attr->uidHigh) << 16 | attr->uidLow;
    univ.gid = static_cast<uint32_t>(attr->gidHigh) << 16 | attr->gidLow;
    univ.mode = attr->mode;
    univ.times[RDA_TIME_FOURTH] = attr->fourthTime;
    univ.times[RDA_TIME_CTIME] = attr->changeTime;
    univ.times[RDA_TIME_MTIME] = attr->modifyTime;
    univ.times[RDA_TIME_ATIME] = attr->accessTime;
    univ.size = static_cast<uint64_t>(attr->sizeHigh) << 32 | attr->sizeLow;
    univ.allocSize = static_cast<uint64_t>(attr->allocSizeHigh) << 32 | attr->allocSizeLow;
    univ.rdev = attr->rdev;
    univ.extra = attr->extra;
    name = AttrName(rec);
    damaged = name == nullptr;
  } else {
    const auto* const nt = reinterpret_cast<const DaObjNTAttrRecord*>(rec);
    univ.objID = nt->objID;
    univ.objType = nt->objType;
    univ.objFlags = nt->objFlags & ~static_cast<uint32_t>(FLAG_SYS_ATTR);
    univ.uid = RDA_IGNORED_UID;
    univ.gid = RDA_IGNORED_UID;
    univ.mode = 0x100;
    for (uint32_t& time : univ.times) time = nt->objTime;
    univ.size = static_cast<uint64_t>(nt->sizeHigh) << 32 | nt->sizeLow;
    univ.allocSize = univ.size;
    univ.extra = nullptr;
    const NameRead read = NtName(rec, ntName);
    if (read == NameRead::kOk) {
      name = ntName;
    } else {
      memcpy(shown, ntName, strlen(ntName) + 1);
      damaged = read == NameRead::kDamaged;
    }
  }
  if (!name || !RdaCheckStreamName(name)) {
    const bool attribute = (univ.objFlags & FLAG_IS_XATTR) != 0;
    DBG_PLAIN(kTrace, "%s: name of object %u %s", kFn, univ.objID,
              damaged ? "does not lie in its record" : "refused");
    if (attribute) {
      AbandonAttribute();
    } else if (RdaActElement* const active = ActiveElement()) {
      // A new object began: the active one lacks its end.
      active->restStatus = RS_INCOMPLETE;
      FinishActiveRestore();
    }
    // A name that does not lie in its record is a damaged record, not a refused name.
    if (damaged) {
      ReportBadRecord(kFn, rec->recType);
    } else {
      ReportRefusedName(kFn, name ? name : shown);
    }
    return;
  }
  univ.name = name;
  univ.nameSize = static_cast<uint16_t>(strnlen(name, UINT16_MAX));
  ObjAttrRec(&univ);
}

void ObjAttrRec(RdaUnivAttr* univ) {
  static const char kFn[] = "ObjAttrRec";
  if (!univ || !univ->name) return;
  if (univ->objFlags & FLAG_IS_XATTR) {
    if (xattrCtl) {
      AttributeObject(univ);
    } else {
      // An attribute outside its container has no carrier: it is never made an object.
      ReportBadRecord(kFn, univ->recType);
    }
    return;
  }
  if (RdaActElement* const active = ActiveElement()) {
    active->restStatus = RS_INCOMPLETE;
    FinishActiveRestore();
  }
  if (univ->objType == kDirKind11 && SysVolume.fsType == kVolumeNoDir11) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaVolumeKind, univ->name);
    return;
  }
  Ckp_SetCurrentObject(univ->name);
  if (loop.ignoreLink > 0 && univ->objFlags == kFlagsHlinkBoth) univ->objFlags = 0;

  if (univ->objFlags & FLAG_HLINK_OTHER) {
    if (ObjSelected(1, univ->name)) {
      AddHlinkRef(univ);
    } else if (!SkippedLinkName(univ) && ChkEndOfRestore(univ->name)) {
      EndOfRestoreReached();
    }
    return;
  }
  const bool linked = (univ->objFlags & FLAG_HLINK_LAST) != 0;
  if (ObjSelected(linked ? 1 : 0, univ->name)) {
    KeepOrDrop(CreateObject(univ));
    return;
  }
  if (linked && SkippedLinkName(univ)) return;
  if (linked && GetRefHlink(univ->objID, 0)) {
    KeepOrDrop(CreateObject(univ));
    if (IsDirOrPlus(univ->objType) && opt.curTree != -1 && SysActNext == -1)
      BuildNotSelectedDir(univ);
    return;
  }
  const bool last = ChkEndOfRestore(univ->name) != 0;
  if (!last && linked && KeepCarrier(univ)) return;
  if (last) {
    EndOfRestoreReached();
    return;
  }
  if (!IsDirOrPlus(univ->objType)) return;
  // A directory that a failed session made and left open when it stopped: it goes on the
  // stack with its own attributes, for the resumed restore to give them.
  if (const int tree = Ckp_SkippedParentOfCheckpoint(univ->name); tree >= 0) {
    const int32_t current = opt.curTree;
    opt.curTree = tree;
    const char* const path = GetFullOutputName(univ->name);
    if (path && PosixPathIsSafe(path)) {
      NewActElement();
      SysActNext = 0;
      if (univ->objType == OBJ_DIR || !SysVolume.path) FindVolumeMountPoint(path);
      const int32_t level = WalkNotSelected(univ, path, true);
      // Applied when the walk leaves it, or at the end; its ACL records go to it.
      if (level > OldSysActNext) OldSysActNext = level;
      SysActNext = -1;
      DirActNext = level;
    }
    opt.curTree = current;
    return;
  }
  // A directory of a tree that -skip or -only refused: its objects may still be selected.
  if (opt.curTree == -1) opt.curTree = RdaTreeRefusingLeaf(univ->name);
  if (opt.curTree != -1) BuildNotSelectedDir(univ);
}

int CreateObject(RdaUnivAttr* univ) {
  static const char kFn[] = "CreateObject";
  if (!univ || !univ->name) return 0;
  if (opt.verify) return 1;
  // An object of the OES backup plug-in is made through the plug-in only, never through
  // the agent's own operations (which a damaged stream may have misled into its restore).
  if (!rdaOesDataSink && univ->extra && univ->extra[OES_ATTR_MARK_WORD] == OES_ATTR_MARK_VALUE) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MINOR, kMsgRdaVolumeKind, univ->name);
    return 0;
  }
  const uid_t self = SysEffectiveUid();
  if (self != 0 && !IsDirOrPlus(univ->objType) && univ->uid != self && univ->objFlags == 0 &&
      !(static_cast<uint32_t>(opt.acl) & kAclExceptionBit)) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MINOR, kMsgRdaForeignOwner, univ->name);
    return 0;
  }
  if ((univ->objFlags & FLAG_HLINK_LAST) && !(univ->objFlags & FLAG_IS_XATTR)) {
    char* path = GetHlinkName(univ, 0);
    bool tried = false;
    std::string keptOnDisk;  // a selected name the conflict rules kept as it is
    while (path && !BuildOutputName(univ, path)) {
      tried = true;
      const RdaActElement* const failed = ActiveElement();
      int32_t type = 0;
      if (keptOnDisk.empty() && univ->objType == OBJ_FILE && failed &&
          (failed->restStatus == RS_CONFLICT || failed->restStatus == RS_NO_OVERWRITE) &&
          bdaSwitch.CheckExist && bdaSwitch.CheckExist(path, &type) == 1 && type == OBJ_FILE)
        keptOnDisk = path;
      // The levels a failed walk filled keep their pending directory attributes.
      if (SysActNext > OldSysActNext) OldSysActNext = SysActNext;
      path = GetHlinkName(univ, 1);
    }
    if (!path) {
      SysActNext = -1;
      if (!keptOnDisk.empty()) {
        HlinkKeptOnDisk(univ, keptOnDisk.c_str());
      } else if (tried) {
        HlinkNotMade(univ->objID);
      }
      return 0;
    }
    // A symbolic link exists only once its target arrived: the data path links it. A file
    // written under a temporary name is linked once it has its own (FinishActiveRestore).
    RdaActElement* const element = ActiveElement();
    if (element && univ->objType != OBJ_SLNK && !PosixIsPending(element)) CreateHlink(element);
    return 1;
  }
  const char* const output = GetFullOutputName(univ->name);
  if (!output) return 0;
  if (!BuildOutputName(univ, output)) return 0;
  if (univ->objType == OBJ_DIR) {
    if (RdaActElement* const element = ActiveElement()) GetTapeDirEntry(element, nullptr, 0);
  }
  return 1;
}

int BuildOutputName(RdaUnivAttr* univ, const char* path) {
  static const char kFn[] = "BuildOutputName";
  if (!univ || !path) return 0;
  if (univ->objType == OBJ_CDEV && opt.objType == OBJ_CDEV) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRdaCharDevice, path);
    return 0;
  }
  if (univ->objFlags & FLAG_IS_XATTR) return BuildAttributeName(univ, path);
  NewActElement();
  SysActNext = 0;
  const size_t length = strlen(path);
  if (length == 0) {
    SysActNext = -1;
    return 1;
  }
  if (!PosixPathIsSafe(path)) {
    ReportRefusedName(kFn, path);
    SysActNext = -1;
    return 0;
  }
  if (univ->objType == OBJ_DIR || !SysVolume.path) FindVolumeMountPoint(path);

  size_t start = 0;
  for (;;) {
    const size_t end = ComponentEnd(path, start, length);
    const bool last = end >= length;
    const int32_t level = SysActNext;
    RdaActElement* element = &SysActArray[level];
    if (!last && SameName(element->objFullName, path, end)) {
      if (!element->notSelected && element->restStatus == RS_CONFLICT) {
        // Its directory was kept as it is on disk: the object cannot be placed, and says so.
        ERH_REPORT_MSG(
            kFn, ERH_LEVEL_MINOR, kMsgRdaWrite, path,
            (std::string("the level ") + element->objFullName + " on disk is not restored")
                .c_str());
        return 0;
      }
      // A directory that was not selected itself is made now that an object below it is,
      // with the attributes its own record brought.
      if (element->notSelected) {
        element->notSelected = 0;
        if (!MakeLevel(level, false, false)) return 0;
      }
      NewActElement();
      start = end;
      continue;
    }
    if (OldSysActNext >= level) ApplyDirAttribute(level);
    element = &SysActArray[level];
    RefillElement(element);
    element->notSelected = 0;
    element->applyAttr = RDA_APPLY_NONE;
    element->objFullName = HeapCopy(std::string_view(path, end));
    // The -into directory is where the restore writes: it keeps its owner and mode, even
    // under a record of its own ("/"), and is made up like any level above the tree.
    const bool own = last && !RdaIsIntoDirectory(element->objFullName);
    FillActiveRestore(element, univ, own ? 1 : 0);
    if (!MakeLevel(level, last, own)) return 0;
    if (last) return 1;
    NewActElement();
    start = end;
  }
}

int BuildNotSelectedDir(RdaUnivAttr* univ) {
  if (!univ || !univ->name) return 0;
  NewActElement();
  SysActNext = 0;
  const char* const path =
      (univ->objFlags & FLAG_HLINK_LAST) ? GetHlinkName(univ, 0) : GetFullOutputName(univ->name);
  if (!path || !PosixPathIsSafe(path)) {
    SysActNext = -1;
    return 0;
  }
  if (univ->objType == OBJ_DIR || !SysVolume.path) FindVolumeMountPoint(path);
  (void)WalkNotSelected(univ, path);
  SysActNext = -1;
  return 1;
}

void FindVolumeMountPoint(const char* path) {
  ReleaseVolume();
  if (!path || !bdaSwitch.CheckForNFS) return;
  char* const candidate = HeapCopy(path);
  // Each level's check may walk the mount table: it is read once for the whole climb.
  MntHoldTable(1);
  for (;;) {
    const int found = bdaSwitch.CheckForNFS(candidate);
    if (found == -1) {
      DBG_PLAIN(kTrace, "Mount Device Busy. ");
      break;
    }
    if (found == 1 || SysVolume.path) break;
    if (strcmp(candidate, "/") == 0) break;
    char* const slash = strrchr(candidate, '/');
    if (!slash || slash == candidate) {
      candidate[0] = '/';
      candidate[1] = '\0';
    } else {
      *slash = '\0';
    }
  }
  MntHoldTable(0);
  SAFE_FREE(candidate);
}

// ---- Elements ----------------------------------------------------------------------------------

void FillActiveRestore(RdaActElement* element, const RdaUnivAttr* univ, int fromRecord) {
  if (!element || !univ) return;
  if (fromRecord) {
    element->objMode = univ->mode | (opt.noProtect ? 0777u : 0u);
    element->objType = univ->objType;
    element->objFlags = univ->objFlags;
    if (univ->extra) {
      memcpy(element->objExtra, univ->extra, sizeof element->objExtra);
    } else {
      memset(element->objExtra, 0, sizeof element->objExtra);
    }
    if (IsDirOrPlus(univ->objType)) element->applyAttr = RDA_APPLY_ALL;
  } else {
    element->objType = OBJ_DIR;
    element->objMode = 0777;
    element->objFlags = 0;
    memset(element->objExtra, 0, sizeof element->objExtra);
  }
  element->bytesRestored = 0;
  if (loop.oesDataElement == element) loop.oesDataElement = nullptr;
  element->linkCount = 0;
  element->objID = univ->objID;
  element->objUid = univ->uid;
  element->objGid = univ->gid;
  if (univ->recSubType == kSubTypeNtOwner && univ->uid == RDA_IGNORED_UID) {
    element->objUid = geteuid();
    element->objGid = getegid();
  }
  memcpy(element->objTime, univ->times, sizeof element->objTime);
  element->objSize = univ->size;
  element->objAllocSize = univ->allocSize;
  element->objRdev = univ->rdev;
}

void NewActElement(void) {
  if (!SysActArray) {
    SysActArray = static_cast<RdaActElement*>(SAFE_CALLOC(RDA_ACT_GROW, sizeof(RdaActElement)));
    SysActSize = RDA_ACT_GROW;
  } else if (SysActNext + 1 >= SysActSize) {
    // SysFile may point at an element: it follows the array.
    const bool inArray =
        SysFile.element >= SysActArray && SysFile.element < SysActArray + SysActSize;
    const ptrdiff_t fileIndex = inArray ? SysFile.element - SysActArray : -1;
    const size_t size = static_cast<size_t>(SysActSize) + RDA_ACT_GROW;
    SysActArray =
        static_cast<RdaActElement*>(SAFE_REALLOC(SysActArray, size * sizeof(RdaActElement)));
    memset(SysActArray + SysActSize, 0, RDA_ACT_GROW * sizeof(RdaActElement));
    SysActSize = static_cast<int32_t>(size);
    if (fileIndex >= 0) SysFile.element = SysActArray + fileIndex;
  }
  SysActNext += 1;
}

void FreeObjRec(RdaActElement* element) {
  if (!element) return;
  FreeText(&element->objLeafName);
  FreeText(&element->objFullName);
  FreeAcl(&element->acl);
}

void EndActiveElement(void) {
  OldSysActNext = SysActNext;
  SysActNext = -1;
}

int ApplyDirAttribute(int level) {
  if (SysActArray && !opt.preview) {
    const int32_t top = OldSysActNext < SysActSize ? OldSysActNext : SysActSize - 1;
    for (int32_t i = top; i >= level && i >= 0; --i) {
      RdaActElement* const element = &SysActArray[i];
      if (!element->applyAttr || !IsDirType(element->objType) || !element->objFullName) continue;
      if (element->applyAttr == RDA_APPLY_TIMES) {
        bdaSwitch.ResetDtx(element);
      } else {
        PosixFinishUnfinished(element->objFullName);
        bdaSwitch.ApplyAttributes(element, 0);
      }
      element->applyAttr = RDA_APPLY_NONE;
    }
  }
  OldSysActNext = level;
  return 1;
}

void RdaApplyDirAttributesOfFailedRun(void) {
  if (!SysActArray || opt.preview) return;
  const bool working = SysVolume.fsType == FS_TYPE_NFS || SysEffectiveUid() != 0;
  const int32_t deepest = OldSysActNext > SysActNext ? OldSysActNext : SysActNext;
  for (int32_t i = deepest < SysActSize ? deepest : SysActSize - 1; i >= 0; --i) {
    RdaActElement* const element = &SysActArray[i];
    if (element->applyAttr != RDA_APPLY_ALL || !IsDirType(element->objType) ||
        !element->objFullName)
      continue;
    if (!working) {
      PosixFinishUnfinished(element->objFullName);
      bdaSwitch.ApplyAttributes(element, 0);
      element->applyAttr = RDA_APPLY_NONE;
    } else if (element->restStatus == RS_CREATE) {
      bdaSwitch.ApplyAttributes(element, 1);
    }
  }
}

void FinishActiveRestore(void) {
  static const char kFn[] = "FinishActiveRestore";
  if (xattrCtl) {
    FinishAttribute();
    return;
  }
  RdaActElement* const element = ActiveElement();
  if (!element) return;
  const uint32_t type = element->objType;
  const bool regular = type == OBJ_FILE;
  const bool open = FileIsOpen(SysFile) && SysFile.element == element;
  const bool kept = SysActNext == loop.keptLevel;
  const bool atEnd = curRec && curRec->recType == DA_REC_OBJ_END;
  // An object that owes OES data and ends without any lost them.
  if (atEnd && element != loop.oesDataElement && OwesOesData(element) &&
      element->restStatus != RS_CONFLICT && element->restStatus != RS_CREATE_ERROR) {
    DBG_PLAIN(kTrace, "%s: no OES data came for %s", kFn, StrOrNullText(element->objFullName));
    LoseOesData(element);
  }
  if (regular && !open && !opt.preview) {
    // Nothing was written for it: the element is no longer active.
    EndActiveElement();
    if (kept) {
      HlinkKeptEnd(element->objID, 0);
      loop.keptLevel = -1;
      return;
    }
    OldSelTreeNo = opt.curTree;
    opt.curTree = -1;
    return;
  }
  const int32_t status = element->restStatus;
  const bool statusOk =
      status != RS_CREATE_ERROR && status != RS_CONFLICT && status != RS_INCOMPLETE;
  bool ok = statusOk;
  if (regular && element != loop.oesDataElement && element->bytesRestored != element->objSize) {
    DBG_PLAIN(kTrace, "Wrong length of restored file:\n\tB: %llu\n\tR: %llu\n",
              static_cast<unsigned long long>(element->objSize),
              static_cast<unsigned long long>(element->bytesRestored));
    ok = false;
  }
  // A link to be created whose target never came.
  if (type == OBJ_SLNK && !opt.preview && status == RS_CREATE && element->bytesRestored == 0)
    ok = false;
  // After a warning about data of an unknown kind (84/114, 84/119), a length that differs
  // is expected and not reported again.
  if ((!DeErhFirst || !DcErhFirst) && statusOk) ok = true;
  // The hole at the end of a sparse file is part of its data.
  if (ok && !opt.preview && opt.sparse && (element->objFlags & FLAG_SPARSE) && open &&
      !WriteSparseTail(element)) {
    ok = false;
    element->restStatus = RS_INCOMPLETE;
  }
  if (!ok && !opt.preview && status != RS_CONFLICT && status != RS_CREATE_ERROR) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MINOR, kMsgRdaIncomplete, StrOrEmpty(element->objFullName));
    element->applyAttr = RDA_APPLY_NONE;  // not later either (a directory's pending ones)
  }
  if (!opt.preview && opt.lock && open && regular && bdaSwitch.UnlockFile)
    bdaSwitch.UnlockFile(&SysFile);
  if (!opt.preview && element->applyAttr && ok && atEnd) {
    if (IsDirType(type)) {
      // A directory gets its attributes once, when the walk leaves it (ApplyDirAttribute).
      // Until then one this restore did not make is given a mode in which its owner can
      // write and search, unless the agent is root; one it made is so already (0700).
      const bool working = SysVolume.fsType == FS_TYPE_NFS || SysEffectiveUid() != 0;
      if (working && element->restStatus != RS_CREATE) bdaSwitch.ApplyAttributes(element, 1);
    } else if (!regular) {
      bdaSwitch.ApplyAttributes(element, 0);
    }
  }
  if (!opt.preview && regular && open) {
    // Owner, mode and times through the descriptor the data went to, then the close, then
    // its final name. A close that fails (the system could not complete the writes: EIO, a
    // full disk on a file server) leaves the file incomplete: not restored, not counted.
    // What is left of an incomplete file never passes for the object at the next restore,
    // and an object it was to replace stays as it was.
    const bool pending = PosixIsPending(element) != 0;
    if (ok && element->applyAttr) {
      bdaSwitch.ApplyAttributes(element, 0);
      // Its times are what tells a later restore that the file on disk is the backed-up
      // one: with the time of its writing it would pass for a newer object and be kept at
      // every later restore, never given its own. Such a file is not placed (what it was to
      // replace stays), so that the next restore writes it whole. A mode, owner, ACL or
      // attribute that could not be set (reported) leaves it placed: at its backed-up time
      // but unlike the backup's object, the next restore restores it again.
      if (PosixTakeTimesFailure(element)) {
        ok = false;
        element->restStatus = RS_INCOMPLETE;
        ERH_REPORT_MSG(kFn, ERH_LEVEL_MINOR, kMsgRdaIncomplete, StrOrEmpty(element->objFullName));
      }
    }
    if (!ok) DiscardIncomplete(element);
    const int closed = bdaSwitch.CloseFile(&SysFile);
    if (!closed && ok) {
      ok = false;
      element->restStatus = RS_INCOMPLETE;
      ERH_REPORT_MSG(kFn, ERH_LEVEL_MINOR, kMsgRdaIncomplete, StrOrEmpty(element->objFullName));
      DiscardIncomplete(element);
    }
    if (ok && !PlaceWhole(element)) ok = false;
    SysFile.element = nullptr;
    // Its other names lead to the whole file only.
    if (ok && pending && !kept && (element->objFlags & FLAG_HLINK_LAST)) CreateHlink(element);
  }
  // Entries the backup did not have are removed only after a whole directory list.
  if (!opt.preview && IsDirType(type) && opt.full && ok && atEnd) CheckDirEntry(element);
  if (kept) {
    // Not restored yet: counted and listed when a selected name claims it. The tree the
    // restore is in stays the last one selected.
    HlinkKeptEnd(element->objID, ok ? 1 : 0);
    loop.keptLevel = -1;
    EndActiveElement();
    return;
  }
  if (ok || opt.preview) {
    if (opt.log) TwListObj(element);
    TwProfObj(element);
  }
  EndActiveElement();
  OldSelTreeNo = opt.curTree;
  opt.curTree = -1;
}

// ---- Other records -----------------------------------------------------------------------------

void RdaAbandonOpenObject(void) {
  RdaActElement* const element = SysFile.element;
  if (opt.preview || !element || !FileIsOpen(SysFile)) return;
  RdaDataDrop();
  element->restStatus = RS_INCOMPLETE;
  element->applyAttr = RDA_APPLY_NONE;
  // The data kept for names still to come live in a directory of their own, removed at
  // the end: not an object of the tree.
  if (SysActNext != loop.keptLevel || loop.keptLevel < 0)
    ERH_REPORT_MSG("FinishActiveRestore", ERH_LEVEL_MINOR, kMsgRdaIncomplete,
                   StrOrEmpty(element->objFullName));
  DiscardIncomplete(element);
}

void ObjSysRec(int index) {
  static const char kFn[] = "ObjSysRec";
  if (!curRec) return;
  if (curRec->recSubType != SYS_REC_SOL9_XATTR) {
    if (ValidIndex(index) && bdaSwitch.AclRec && !bdaSwitch.AclRec(curRec, &SysActArray[index])) {
      DBG_PLAIN(kTrace, "SYS_ACL_REC() failed.  Masking off FLAG_SYS_ATTR flag.");
      SysActArray[index].objFlags &= ~static_cast<uint32_t>(FLAG_SYS_ATTR);
    }
    return;
  }
  if (doProcessXAttr != 1) {
    DBG_PLAIN(kTrace, "%s: XATTR will be skipped! doProcessXAttr=[%d]", kFn, doProcessXAttr);
    return;
  }
  for (;;) {
    const DaRecordHeader* const inner = InnerRecord(curRec);
    if (inner) {
      AttributeRecord(inner, index);
    } else {
      DBG_PLAIN(kTrace, "%s: attribute container of %u bytes refused", kFn, curRec->recSize);
      ReportBadRecord(kFn, curRec->recType);
    }
    if (!RdaLoopNextRecord()) return;
    if (curRec->recType != DA_REC_OBJ_SYS || curRec->recSubType != SYS_REC_SOL9_XATTR) {
      AbandonAttribute();
      return;
    }
  }
}

void ObjDirRec(void) {
  RdaActElement* const element = ActiveElement();
  if (!element || !curRec || opt.preview || !opt.full || curRec->recSize < DA_OBJ_DATA_REC_SIZE)
    return;
  const auto* const rec = reinterpret_cast<const DaObjDataRecord*>(curRec);
  if (rec->objID != element->objID) {
    DBG_PLAIN(kTrace, "%s: entries of object %u while %u is restored", "ObjDirRec", rec->objID,
              element->objID);
    return;
  }
  uint32_t length = 0;
  const uint8_t* const data = DaObjDataCheck(rec, &length);
  if (!data) {
    ERH_CLEAR();
    ReportBadRecord("ObjDirRec", curRec->recType);
    return;
  }
  GetTapeUniDirEntry(element, reinterpret_cast<const char*>(data), length);
}

void DAStartRec(void) {
  const auto* const rec = reinterpret_cast<const DaStartRecord*>(curRec);
  if (rec && rec->hdr.recSize >= DA_START_REC_SIZE && rec->boType >= RDA_BO_TYPE_MIN &&
      rec->boType <= RDA_BO_TYPE_MAX) {
    rdaStreamSince = rec->startWord3;
    return;
  }
  ERH_REPORT_MSG("DAStartRec", ERH_LEVEL_CRITICAL, kMsgRdaForeignStream, "VOLBACKUP");
  RdaExit(4);
}

void ErrorInfoRec(void) {
  const RdaActElement* const element = xattrCtl ? &xattrElem : ActiveElement();
  if (!element) return;
  ERH_REPORT_MSG("ErrorInfoRec", ERH_LEVEL_WARNING, kMsgRdaObjectError,
                 StrOrEmpty(element->objFullName));
  FinishActiveRestore();
}

void DAEndRec(void) {
  if (FileIsOpen(SysFile)) FinishActiveRestore();
}

void RdaLoopFree(void) {
  RdaDataDrop();
  if (SysActArray) {
    for (int32_t i = 0; i < SysActSize; ++i) RefillElement(&SysActArray[i]);
    SAFE_FREE(SysActArray);
  }
  SysActArray = nullptr;
  SysActSize = 0;
  SysActNext = -1;
  OldSysActNext = -1;
  DirActNext = -1;
  loop.Reset();
  if (SysFile.element) SysFile.element = nullptr;
  RefillElement(&xattrElem);
  ReleaseVolume();
}

}  // extern "C"
