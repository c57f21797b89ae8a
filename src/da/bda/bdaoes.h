// The OES path of the volume backup agent: when the volume to back up is an OES volume
// (da/dacmn/oeshost.h), the agent hosts the OES backup plug-in libnwbackup.so and backs the
// volume up through it, in the plug-in's calling order: NetWareInit; the agent's SysInit,
// then NetWareApiInit; NWSmsOptInit once with the option record; per pass and per selected
// resource InitTree/GetNextTree and the plug-in's walk TwTraverseOes with its processor
// (TwBuildCatalogOes counting, TwBackupObjOes backing up); NWSmsOptExit before the agent
// ends, on every way out (VolbackupExit calls BdaOesExit).
// Rule: once the volume is found to be an OES volume, every failure to load, bind or set up
// the plug-in ends the agent; nothing is backed up through the agent's own operations.
// The plug-in is built with this header too: BDA_OES_STAMP is the stamp it exports and the
// one the agent expects (da/dacmn/oeshost.h).
#pragma once

#include "da/bda/bdadc.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdastat.h"
#include "da/bda/bdasw.h"
#include "da/bda/tw.h"
#include "da/dacmn/objstat.h"
#include "da/dacmn/oeshost.h"
#include "netware/nwsmsres.h"

// The agent's records that the backup plug-in shares: its switch, option record, object
// and current-object records, the host data it resolves (SysVolume, prof, dcRec, catArray,
// statInfo).
// clang-format off
#define BDA_OES_SHARED_RECORDS(X) \
  X(BdaFsSwitch) \
  X(BdaOptions) \
  X(BdaObjStat) \
  X(BdaSysFile) \
  X(BdaSysVolume) \
  X(BdaProfile) \
  X(BdaDcRec) \
  X(TwCatEntry) \
  X(SmsStatInfo)
// clang-format on
#define BDA_OES_STAMP OES_PLUGIN_STAMP_OF(OES_PLUGIN_BACKUP, BDA_OES_SHARED_RECORDS)

extern "C" {

// 1 while the backup goes through the OES plug-in (from BdaOesLoad on).
extern int bdaOesPath;

// Start-up, before SysInit: when `volume` is an OES volume, loads the plug-in and calls
// NetWareInit. 1 on the OES path, 0 when the volume is not an OES volume, -1 when the
// plug-in cannot be loaded, bound or initialised (reported: 81/77 with the loader's
// text, or naming the volume).
int BdaOesLoad(const char* volume);
// After SysInit: NetWareApiInit, NWSmsOptInit with the option record and the first look at
// the selected resources. 1; -1 when the set-up failed (81/77), -2 when no resource of
// the volume can be walked (81/52).
int BdaOesSetUp(void);
// One pass over every selected resource: the counting pass (counting 1) or the backup
// pass. The number of resources whose top object could be walked; none is reported
// (81/52).
int BdaOesWalk(int counting);
// NWSmsOptExit, once, when NetWareInit was called. Safe to call at any time and again.
void BdaOesExit(void);

}  // extern "C"
