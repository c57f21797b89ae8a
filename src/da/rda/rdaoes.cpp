// The OES path of the volume restore agent (see rdaoes.h): the choice of the path (target
// volume, or OES data in the stream), the record source that holds the first attribute
// record back until the record after it has been seen, loading and setting up
// libnwrestore.so, and its release. Called by VolrestoreMain and RdaExit.
// Rules: a held record is a copy of the reader's; the record read after it stays in the
// reader's buffer, which is valid until the next read, and the next read hands it out. The
// plug-in is set up before the loop sees the first attribute record of an OES stream.
#include "da/rda/rdaoes.h"

#include <string.h>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "da/dacmn/oeshost.h"
#include "da/rda/rdaloop.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdasw.h"
#include "da/rda/volrestore.h"

CMN_SOURCE_ID("da/rda/rdaoes.cpp");

extern "C" {

int rdaOesPath = 0;

}  // extern "C"

namespace {

constexpr int kTrace = 1;
constexpr char kPluginFile[] = "libnwrestore.so";
constexpr int kExitStartup = 4;
constexpr uint32_t kHeldMax = 1u << 20;  // an attribute record is far smaller
constexpr int kSetRda = 84;
enum : int {
  kMsgPluginUnusable = 1520,  // plug-in path, loader's text
  kMsgStreamHoldsOes = 1521,  // -
  kMsgSetUpFailed = 1522,     // volume
};

struct Plugin {
  int (*NetWareInit)() = nullptr;
  int (*NWSmsOptInit)(const RdaOptions*) = nullptr;
  int (*NWSmsOptExit)() = nullptr;
  void (*OesFreeActRec)(RdaActElement*) = nullptr;
};
Plugin plugin;
bool initialised = false;  // NetWareInit was called: NWSmsOptExit is due

void Report(int level, const char* packed) { ERH_FULL_REPORT_PACKED("RdaOes", level, packed); }

// Loads the plug-in and sets it up; a failure ends the agent.
void TakeOesPath(bool fromStream) {
  if (rdaOesPath) return;
  if (fromStream)
    DBG_PLAIN(kTrace, "The stream carries OES data: restored through %s", kPluginFile);
  const OesHostEntry entries[] = {
      OesHostEntryOf("NetWareInit", plugin.NetWareInit),
      OesHostEntryOf("NWSmsOptInit", plugin.NWSmsOptInit),
      OesHostEntryOf("NWSmsOptExit", plugin.NWSmsOptExit),
      OesHostEntryOf("OesFreeActRec", plugin.OesFreeActRec),
  };
  char path[OES_HOST_TEXT_SIZE];
  char why[OES_HOST_TEXT_SIZE];
  if (!OesHostLoadPlugin(kPluginFile, entries, sizeof entries / sizeof entries[0], path, why)) {
    if (fromStream) Report(ERH_LEVEL_CRITICAL, NlsPackMessage(kSetRda, kMsgStreamHoldsOes));
    Report(ERH_LEVEL_CRITICAL, NlsPackMessage(kSetRda, kMsgPluginUnusable, path, why));
    RdaExit(kExitStartup);
  }
  rdaOesPath = 1;
  initialised = true;
  if (plugin.NetWareInit() != 1 || plugin.NWSmsOptInit(&opt) != 1) {
    Report(ERH_LEVEL_CRITICAL, NlsPackMessage(kSetRda, kMsgSetUpFailed, StrOrEmpty(opt.volume)));
    RdaExit(kExitStartup);
  }
}

// ---- The watching record source ------------------------------------------------------------

RdaRecordSource watched = rdaRecordSourceDefault;  // the source being watched
DaRecordHeader* held = nullptr;                    // copy of the attribute record held back (heap)
DaRecordHeader* pending = nullptr;  // the record read after it (in the reader's buffer)
bool decided = false;
bool ended = false;  // the watched source gave no record after a held one

bool IsAttribute(const DaRecordHeader* rec) {
  return rec->recType == DA_REC_OBJ_ATTR || rec->recType == DA_REC_OBJ_NTATTR;
}

bool IsOesData(const DaRecordHeader* rec) {
  return rec->recType == DA_REC_OBJ_SYS && rec->recSubType == SYS_REC_OES_SIDF;
}

void Decide(bool oes) {
  decided = true;
  if (oes) TakeOesPath(true);
}

// A copy of `rec` that outlives the reader's next read, or null when it is too large to
// hold (it then goes out as it is and the question is left to the next object).
DaRecordHeader* Hold(const DaRecordHeader* rec) {
  if (rec->recSize < sizeof(DaRecordHeader) || rec->recSize > kHeldMax) return nullptr;
  held = static_cast<DaRecordHeader*>(SAFE_REALLOC(held, rec->recSize));
  memcpy(held, rec, rec->recSize);
  return held;
}

DaRecordHeader* WatchRead() {
  DaRecordHeader* rec = nullptr;
  if (pending) {
    rec = pending;
    pending = nullptr;
  } else if (ended) {
    return nullptr;
  } else {
    rec = watched.read ? watched.read() : nullptr;
  }
  // Decided, and nothing held back any more: the loop reads from the source itself.
  if (decided) rdaRecordSource = watched;
  if (!rec || decided) return rec;
  if (IsOesData(rec)) {
    Decide(true);
    return rec;
  }
  if (!IsAttribute(rec)) return rec;
  DaRecordHeader* const copy = Hold(rec);
  if (!copy) return rec;
  DaRecordHeader* const next = watched.read ? watched.read() : nullptr;
  if (!next) {
    ended = true;
  } else if (IsOesData(next)) {
    Decide(true);
  } else if (!IsAttribute(next)) {
    Decide(false);
  }
  pending = next;
  return copy;
}

int WatchState() { return watched.state ? watched.state() : 0; }

}  // namespace

extern "C" {

void RdaOesStart(void) {
  const int kind = OesHostVolumeKind(opt.volume);
  if (kind != OES_VOLUME_NONE) {
    DBG_PLAIN(kTrace, "%s is an OES volume (%s): restored through %s", StrOrNullText(opt.volume),
              kind == OES_VOLUME_BY_SETTING ? OES_VOLUMES_SETTING : "mount table", kPluginFile);
    TakeOesPath(false);
    return;
  }
  watched = rdaRecordSource;
  decided = ended = false;
  pending = nullptr;
  rdaRecordSource = RdaRecordSource{WatchRead, WatchState};
}

void RdaOesExit(void) {
  if (curRec == held) curRec = nullptr;
  if (held) SAFE_FREE(held);
  held = nullptr;
  pending = nullptr;
  if (!initialised) return;
  initialised = false;
  for (int32_t i = 0; SysActArray && i < SysActSize; ++i) plugin.OesFreeActRec(&SysActArray[i]);
  plugin.OesFreeActRec(&xattrElem);
  if (plugin.NWSmsOptExit() != 1)
    DBG_PLAIN(kTrace, "RdaOesExit: the OES plug-in did not release everything");
}

}  // extern "C"
