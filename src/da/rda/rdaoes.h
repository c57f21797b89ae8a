// The OES path of the volume restore agent: the agent hosts the OES restore plug-in
// libnwrestore.so when the restore target volume is an OES volume (da/dacmn/oeshost.h) or
// when the stream carries OES data (system records of sub type 34), and restores through
// it in the plug-in's calling order: after the agent's SysInit, NetWareInit (which puts the
// plug-in's operations into the switch and routes the OES data records to it, rdaloop.h
// rdaOesDataSink), then NWSmsOptInit once with the option record, then the record loop;
// RdaOesExit (NWSmsOptExit) before the agent ends, on every way out. The plug-in finds the
// resource of each data set by its path, so the agent walks no resources (InitTree,
// GetNextTree): a scan begun on the target volume would stay open across the loop.
//
// The stream is judged before its first object is created: an attribute record with the
// OES plug-in's mark (oeshost.h) or OES data take the OES path at once; other attribute
// records are held back (copied, at most 64) until one is followed by something else, and
// OES data there take the OES path, anything else the agent's own. So an OES stream whose
// first OES data are damaged or lost never goes to the agent's own operations (its objects
// are reported by the record loop as not restored, and the stream as damaged). A stream
// with OES data that the plug-in cannot restore ends the restore; so does, on an OES
// volume, a stream whose object data are the agent's own kind (84/109, exit code 4) before
// any OES data came.
//
// The plug-in is built with this header too: RDA_OES_STAMP is the stamp it exports and the
// one the agent expects (da/dacmn/oeshost.h).
#pragma once

#include "da/dacmn/objstat.h"
#include "da/dacmn/oeshost.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdasw.h"
#include "netware/nwsmsres.h"

// The agent's records that the restore plug-in shares: its switch, option record, object
// and current-object records, the action elements it fills, and statInfo.
// clang-format off
#define RDA_OES_SHARED_RECORDS(X) \
  X(RdaFsSwitch) \
  X(RdaOptions) \
  X(BdaObjStat) \
  X(RdaSysFile) \
  X(RdaActElement) \
  X(SmsStatInfo)
// clang-format on
#define RDA_OES_STAMP OES_PLUGIN_STAMP_OF(OES_PLUGIN_RESTORE, RDA_OES_SHARED_RECORDS)

extern "C" {

// 1 while the restore goes through the OES plug-in.
extern int rdaOesPath;

// After SysInit and the data path, before the record loop: an OES target volume takes the
// OES path at once; otherwise the record source is watched for OES data. A plug-in that
// cannot be loaded, bound or set up is reported (84/13 with the loader's text, saying so
// when the stream holds OES data, or naming the volume) and ends the agent (RdaExit (4)).
void RdaOesStart(void);
// The plug-in's release: the trustee lists of the elements (OesFreeActRec) and
// NWSmsOptExit, once, when NetWareInit was called; the held records. Safe to call again.
void RdaOesExit(void);

}  // extern "C"
