// The OES path of the volume restore agent (see rdaoes.h): the choice of the path (target
// volume, or OES data in the stream), the record source that holds the first attribute
// records back until a record of another kind has been seen, loading and setting up
// libnwrestore.so, and its release. Called by VolrestoreMain and RdaExit.
// Rules: held records are copies of the reader's; the record read after them stays in the
// reader's buffer, which is valid until the next read, and the read after the last held
// one hands it out. The plug-in is set up before the loop sees the first attribute record
// of an OES stream.
#include "da/rda/rdaoes.h"

#include <string.h>

#include <iterator>
#include <string>

#include "cmn/cat/msgids.h"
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
constexpr size_t kHeldRecords = 64;            // attribute records held back at most
constexpr uint32_t kHeldRecordMax = 1u << 20;  // an attribute record is far smaller
constexpr char kStreamHoldsOesText[] =
    " (the backup holds OES data, which only this plug-in can restore)";
constexpr char kSetUpFailedText[] =
    "the storage management services cannot be set up for it: the restore does not start";

struct Plugin {
  int (*NetWareInit)() = nullptr;
  int (*NWSmsOptInit)(const RdaOptions*) = nullptr;
  int (*NWSmsOptExit)() = nullptr;
  void (*OesFreeActRec)(RdaActElement*) = nullptr;
};

// The module's own state beside rdaOesPath; one restore per process. The plug-in's entry
// points stay once it is loaded; the watch of the stream (the source being watched and the
// attribute records held back from it) starts again with Reset as the record source is
// installed, and is given up at exit.
struct OesState {
  Plugin plugin;
  // NetWareInit was called: NWSmsOptExit is due.
  bool initialised = false;
  RdaRecordSource watched = rdaRecordSourceDefault;  // the source being watched
  // Copies of the attribute records held back (heap), handed out in order (`out` next).
  DaRecordHeader* held[kHeldRecords] = {};
  size_t heldCount = 0;
  size_t out = 0;
  DaRecordHeader* pending = nullptr;  // the record read after them (in the reader's buffer)
  bool decided = false;
  bool ended = false;  // the watched source gave no record after the held ones

  // The held copies are all out and the loop has read past them: they go.
  void ReleaseHeld() {
    for (size_t i = 0; i < heldCount; ++i) SAFE_FREE(held[i]);
    heldCount = out = 0;
  }
  // A watch of `source` from its start; the plug-in stays as it is.
  void Reset(const RdaRecordSource& source) {
    ReleaseHeld();
    watched = source;
    pending = nullptr;
    decided = ended = false;
  }
};
OesState state;

// Loads the plug-in and sets it up; a failure ends the agent.
void TakeOesPath(bool fromStream) {
  if (rdaOesPath) return;
  if (fromStream)
    DBG_PLAIN(kTrace, "The stream carries OES data: restored through %s", kPluginFile);
  const OesHostEntry entries[] = {
      OesHostEntryOf("NetWareInit", state.plugin.NetWareInit),
      OesHostEntryOf("NWSmsOptInit", state.plugin.NWSmsOptInit),
      OesHostEntryOf("NWSmsOptExit", state.plugin.NWSmsOptExit),
      OesHostEntryOf("OesFreeActRec", state.plugin.OesFreeActRec),
  };
  static constexpr OesPluginStamp kStamp = RDA_OES_STAMP;
  static constexpr const char* kRecordNames[] = {RDA_OES_SHARED_RECORDS(OES_STAMP_NAME_OF)};
  const OesHostPlugin wanted{kPluginFile, entries, std::size(entries), &kStamp, kRecordNames};
  char path[OES_HOST_TEXT_SIZE];
  char why[OES_HOST_TEXT_SIZE];
  if (!OesHostLoadPlugin(&wanted, path, why)) {
    const std::string cause = std::string(why) + (fromStream ? kStreamHoldsOesText : "");
    ERH_REPORT_MSG("RdaOes", ERH_LEVEL_CRITICAL, kMsgRdaOpen, path, cause.c_str());
    RdaExit(kExitStartup);
  }
  rdaOesPath = 1;
  state.initialised = true;
  if (OesHostCalled("NetWareInit", state.plugin.NetWareInit()) != 1 ||
      OesHostCalled("NWSmsOptInit", state.plugin.NWSmsOptInit(&opt)) != 1) {
    ERH_REPORT_MSG("RdaOes", ERH_LEVEL_CRITICAL, kMsgRdaOpen, StrOrEmpty(opt.volume),
                   kSetUpFailedText);
    RdaExit(kExitStartup);
  }
}

// ---- The watching record source ------------------------------------------------------------

bool IsAttribute(const DaRecordHeader* rec) {
  return rec->recType == DA_REC_OBJ_ATTR || rec->recType == DA_REC_OBJ_NTATTR;
}

bool IsOesData(const DaRecordHeader* rec) {
  return rec->recType == DA_REC_OBJ_SYS && rec->recSubType == SYS_REC_OES_SIDF;
}

// What shows a stream of the OES backup plug-in: OES data, or an attribute record with the
// plug-in's mark (which comes before its object's OES data, and is there when they are
// lost).
bool ShowsOes(const DaRecordHeader* rec) {
  if (IsOesData(rec)) return true;
  if (rec->recType != DA_REC_OBJ_ATTR || rec->recSize < DA_OBJ_ATTR_REC_SIZE) return false;
  return reinterpret_cast<const DaObjAttrRecord*>(rec)->extra[OES_ATTR_MARK_WORD] ==
         OES_ATTR_MARK_VALUE;
}

void Decide(bool oes) {
  state.decided = true;
  if (oes) TakeOesPath(true);
}

// Keeps a copy of `rec` that outlives the reader's next read; false when it is too large
// to hold or no room is left (it then goes out as it is).
bool Hold(const DaRecordHeader* rec) {
  if (state.heldCount == kHeldRecords || rec->recSize < sizeof(DaRecordHeader) ||
      rec->recSize > kHeldRecordMax)
    return false;
  state.held[state.heldCount] = static_cast<DaRecordHeader*>(SAFE_MALLOC(rec->recSize));
  memcpy(state.held[state.heldCount++], rec, rec->recSize);
  return true;
}

DaRecordHeader* WatchRead() {
  if (state.out < state.heldCount) return state.held[state.out++];
  state.ReleaseHeld();
  DaRecordHeader* rec = nullptr;
  if (state.pending) {
    rec = state.pending;
    state.pending = nullptr;
  } else if (state.ended) {
    return nullptr;
  } else {
    rec = state.watched.read ? state.watched.read() : nullptr;
  }
  if (state.decided) {
    rdaRecordSource = state.watched;  // nothing held back any more: the loop reads on itself
    return rec;
  }
  if (!rec) return rec;
  if (ShowsOes(rec)) {
    Decide(true);
    return rec;
  }
  if (!IsAttribute(rec)) return rec;
  // Attribute records without the plug-in's mark are held back until one is followed by
  // something else (an object that could not be read leaves its attribute record alone):
  // that record decides.
  while (Hold(rec)) {
    DaRecordHeader* const next = state.watched.read ? state.watched.read() : nullptr;
    if (!next) {
      state.ended = true;
      return state.held[state.out++];
    }
    const bool oes = ShowsOes(next);
    if (oes || !IsAttribute(next)) {
      Decide(oes);
      state.pending = next;
      return state.held[state.out++];
    }
    rec = next;
  }
  // No more room: the rest goes out as it comes, the question left open.
  if (state.heldCount == 0) return rec;
  state.pending = rec;
  return state.held[state.out++];
}

int WatchState() { return state.watched.state ? state.watched.state() : 0; }

// ---- The record source of a restore to an OES volume -----------------------------------------

bool IsPlainData(const DaRecordHeader* rec) {
  return rec->recType == DA_REC_OBJ_DATA || rec->recType == DA_REC_OBJ_DIRDATA;
}

// Until the stream has shown OES data, object data of the agent's own kind mean a stream the
// OES plug-in cannot restore: the restore ends (84/109, RdaExit (4)). Objects without data
// before it (directories, empty files) prove nothing either way.
DaRecordHeader* GuardRead() {
  DaRecordHeader* const rec = state.watched.read ? state.watched.read() : nullptr;
  if (!rec) return rec;
  if (IsOesData(rec)) {
    rdaRecordSource = state.watched;  // an OES stream: the loop reads on itself
    return rec;
  }
  if (IsPlainData(rec)) {
    ERH_REPORT_MSG("RdaOes", ERH_LEVEL_CRITICAL, kMsgRdaForeignStream, "libnwbackup.so");
    RdaExit(kExitStartup);
  }
  return rec;
}

}  // namespace

extern "C" {

void RdaOesStart(void) {
  const int kind = OesHostVolumeKind(opt.volume);
  if (kind != OES_VOLUME_NONE) {
    DBG_PLAIN(kTrace, "%s is an OES volume (%s): restored through %s", StrOrNullText(opt.volume),
              kind == OES_VOLUME_BY_SETTING ? OES_VOLUMES_SETTING : "mount table", kPluginFile);
    TakeOesPath(false);
    state.Reset(rdaRecordSource);
    rdaRecordSource = RdaRecordSource{GuardRead, WatchState};
    return;
  }
  state.Reset(rdaRecordSource);
  rdaRecordSource = RdaRecordSource{WatchRead, WatchState};
}

void RdaOesExit(void) {
  for (size_t i = 0; i < state.heldCount; ++i)
    if (curRec == state.held[i]) curRec = nullptr;
  state.Reset(state.watched);
  if (!state.initialised) return;
  state.initialised = false;
  for (int32_t i = 0; SysActArray && i < SysActSize; ++i)
    state.plugin.OesFreeActRec(&SysActArray[i]);
  state.plugin.OesFreeActRec(&xattrElem);
  if (OesHostCalled("NWSmsOptExit", state.plugin.NWSmsOptExit()) != 1)
    DBG_PLAIN(kTrace, "RdaOesExit: the OES plug-in did not release everything");
}

}  // extern "C"
