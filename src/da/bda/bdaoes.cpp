// The OES path of the volume backup agent (see bdaoes.h): loading libnwbackup.so, its
// set-up in the plug-in's calling order, the walk over the selected resources with the
// plug-in's tree walk and processors, and its release. Called by VolbackupMain and
// VolbackupExit.
// Rules: the plug-in's entry points are called only through the slots filled when it was
// bound; NWSmsOptExit runs once, and only after NetWareInit was called.
#include "da/bda/bdaoes.h"

#include <iterator>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/str.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdasw.h"
#include "da/bda/tw.h"
#include "da/dacmn/oeshost.h"
#include "netware/nwsmsres.h"

CMN_SOURCE_ID("da/bda/bdaoes.cpp");

extern "C" {

int bdaOesPath = 0;

}  // extern "C"

namespace {

constexpr int kTrace = 1;
constexpr char kPluginFile[] = "libnwbackup.so";
constexpr char kSetUpFailedText[] =
    "the storage management services cannot be set up for it: the backup does not start";

// The plug-in's entry points.
struct Plugin {
  int (*NetWareInit)() = nullptr;
  void (*NetWareApiInit)() = nullptr;
  int (*NWSmsOptInit)(const BdaOptions*) = nullptr;
  int (*NWSmsOptExit)() = nullptr;
  int (*InitTree)() = nullptr;
  int (*GetNextTree)(char*) = nullptr;
  void (*TwTraverseOes)(BdaObjStat*) = nullptr;
  TwProcessor TwBuildCatalogOes = nullptr;
  TwProcessor TwBackupObjOes = nullptr;
};
Plugin plugin;
bool initialised = false;  // NetWareInit was called: NWSmsOptExit is due

}  // namespace

extern "C" {

int BdaOesLoad(const char* volume) {
  const int kind = OesHostVolumeKind(volume);
  if (kind == OES_VOLUME_NONE) return 0;
  DBG_PLAIN(kTrace, "%s is an OES volume (%s): backed up through %s", StrOrNullText(volume),
            kind == OES_VOLUME_BY_SETTING ? OES_VOLUMES_SETTING : "mount table", kPluginFile);
  const OesHostEntry entries[] = {
      OesHostEntryOf("NetWareInit", plugin.NetWareInit),
      OesHostEntryOf("NetWareApiInit", plugin.NetWareApiInit),
      OesHostEntryOf("NWSmsOptInit", plugin.NWSmsOptInit),
      OesHostEntryOf("NWSmsOptExit", plugin.NWSmsOptExit),
      OesHostEntryOf("InitTree", plugin.InitTree),
      OesHostEntryOf("GetNextTree", plugin.GetNextTree),
      OesHostEntryOf("TwTraverseOes", plugin.TwTraverseOes),
      OesHostEntryOf("TwBuildCatalogOes", plugin.TwBuildCatalogOes),
      OesHostEntryOf("TwBackupObjOes", plugin.TwBackupObjOes),
  };
  static constexpr OesPluginStamp kStamp = BDA_OES_STAMP;
  static constexpr const char* kRecordNames[] = {BDA_OES_SHARED_RECORDS(OES_STAMP_NAME_OF)};
  const OesHostPlugin wanted{kPluginFile, entries, std::size(entries), &kStamp, kRecordNames};
  char path[OES_HOST_TEXT_SIZE];
  char why[OES_HOST_TEXT_SIZE];
  if (!OesHostLoadPlugin(&wanted, path, why)) {
    ERH_REPORT_MSG("BdaOes", ERH_LEVEL_CRITICAL, kMsgBdaOpen, path, why);
    return -1;
  }
  bdaOesPath = 1;
  initialised = true;
  if (OesHostCalled("NetWareInit", plugin.NetWareInit()) != 1) {
    ERH_REPORT_MSG("BdaOes", ERH_LEVEL_CRITICAL, kMsgBdaOpen, StrOrEmpty(volume), kSetUpFailedText);
    return -1;
  }
  return 1;
}

int BdaOesSetUp(void) {
  plugin.NetWareApiInit();
  OesHostCalled("NetWareApiInit", 1);
  if (OesHostCalled("NWSmsOptInit", plugin.NWSmsOptInit(&opt)) != 1) {
    ERH_REPORT_MSG("BdaOes", ERH_LEVEL_CRITICAL, kMsgBdaOpen, StrOrEmpty(opt.volume),
                   kSetUpFailedText);
    return -1;
  }
  if (OesHostCalled("InitTree", plugin.InitTree()) != 1) {
    ERH_REPORT_MSG("BdaOes", ERH_LEVEL_CRITICAL, kMsgBdaNotBackedUp, StrOrEmpty(opt.volume));
    return -2;
  }
  return 1;
}

int BdaOesWalk(int counting) {
  TwProcSwitch = counting ? plugin.TwBuildCatalogOes : plugin.TwBackupObjOes;
  int walked = 0;
  if (OesHostCalled("InitTree", plugin.InitTree()) != 1) return 0;
  char name[SMS_NAME_SIZE] = "";
  while (OesHostCalled("GetNextTree", plugin.GetNextTree(name)) == 1) {
    // The scan begun for the resource stands on its top object, named as the resource.
    BdaObjStat root{};
    if (!bdaSwitch.StatObj(name, &root)) continue;
    ++walked;
    plugin.TwTraverseOes(&root);
    OesHostCalled(
        counting ? "TwTraverseOes with TwBuildCatalogOes" : "TwTraverseOes with TwBackupObjOes", 1);
  }
  DBG_PLAIN(kTrace, "OES %s pass: %d resource(s) walked", counting ? "counting" : "backup", walked);
  if (walked == 0)
    ERH_REPORT_MSG("BdaOes", ERH_LEVEL_CRITICAL, kMsgBdaNotBackedUp, StrOrEmpty(opt.volume));
  return walked;
}

void BdaOesExit(void) {
  if (!initialised) return;
  initialised = false;
  if (plugin.NWSmsOptExit && OesHostCalled("NWSmsOptExit", plugin.NWSmsOptExit()) != 1)
    DBG_PLAIN(kTrace, "BdaOesExit: the OES plug-in did not release everything");
}

}  // extern "C"
