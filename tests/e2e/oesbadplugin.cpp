// Plug-ins that a host agent must refuse, for the OES end-to-end tests (copied into an
// installation tree under a plug-in's name). Built several times: with
// OES_BAD_PLUGIN_UNBOUND it needs a function no agent defines, so that loading it with
// immediate binding fails; with OES_BAD_PLUGIN_ENTRIES it has every entry point a host
// binds but no interface stamp (a plug-in older than stamps); with OES_BAD_PLUGIN_STALE_<KIND>
// it has them and the stamp of its kind as an older agent had it, when the option record
// was two words shorter; without any, it loads but has none of the entry points a host looks
// for. No host calls an entry point of these before it refuses the plug-in.
#if defined(OES_BAD_PLUGIN_STALE_BACKUP)
#include "da/bda/bdaoes.h"
#define OES_BAD_PLUGIN_STAMP BDA_OES_STAMP
#elif defined(OES_BAD_PLUGIN_STALE_RESTORE)
#include "da/rda/rdaoes.h"
#define OES_BAD_PLUGIN_STAMP RDA_OES_STAMP
#elif defined(OES_BAD_PLUGIN_STALE_BROWSE)
#include "da/brw/fsbrowse.h"
#define OES_BAD_PLUGIN_STAMP FSBR_OES_STAMP
#endif

#include <stdlib.h>

extern "C" {

#if defined(OES_BAD_PLUGIN_UNBOUND)
int OesE2eFunctionNoAgentDefines(void);
int OesE2eBadPluginEntry(void) { return OesE2eFunctionNoAgentDefines(); }
#elif defined(OES_BAD_PLUGIN_ENTRIES) || defined(OES_BAD_PLUGIN_STAMP)
#define OES_BAD_PLUGIN_ENTRY(name)  \
  void name##Stub(void) asm(#name); \
  void name##Stub(void) { abort(); }
OES_BAD_PLUGIN_ENTRY(NetWareInit)
OES_BAD_PLUGIN_ENTRY(NetWareApiInit)
OES_BAD_PLUGIN_ENTRY(NWSmsOptInit)
OES_BAD_PLUGIN_ENTRY(NWSmsOptExit)
OES_BAD_PLUGIN_ENTRY(InitTree)
OES_BAD_PLUGIN_ENTRY(GetNextTree)
OES_BAD_PLUGIN_ENTRY(TwTraverseOes)
OES_BAD_PLUGIN_ENTRY(TwBuildCatalogOes)
OES_BAD_PLUGIN_ENTRY(TwBackupObjOes)
OES_BAD_PLUGIN_ENTRY(OesFreeActRec)
OES_BAD_PLUGIN_ENTRY(FsListOESDir)
#if defined(OES_BAD_PLUGIN_STAMP)
constexpr OesPluginStamp Stale() {
  OesPluginStamp stamp = OES_BAD_PLUGIN_STAMP;
  stamp.recordSize[1] -= 8;  // the option record
  return stamp;
}
extern const OesPluginStamp oesPluginStamp;
const OesPluginStamp oesPluginStamp = Stale();
#endif
#else
int OesE2eBadPluginEntry(void) { return 0; }
#endif

}  // extern "C"
