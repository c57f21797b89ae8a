// The browse agent's filesystem switch (see fsbrsw.h): the POSIX operations with five slots
// of the backup side's Linux layer, whose volume check then never installs the attribute
// operations. Called once by the agent's start-up and by the tests of the listing.
#include "da/brw/fsbrsw.h"

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "da/bda/linuxops.h"
#include "da/bda/posixops.h"

CMN_SOURCE_ID("da/brw/fsbrsw.cpp");

extern "C" {

int FsBrSysInit(void) {
  DBG_FCN_IN("SysInit", 10, "%s", "");  // the agent's SysInit, traced as such
  SysFile = BdaSysFile{nullptr, SYS_FILE_CLOSED, 0, -1, 0, 0};
  PosixInit();
  bdaSwitch.CheckVol = LnxCheckVolPlain;
  bdaSwitch.CloseDir = LnxCloseDir;
  bdaSwitch.StatObj = FsBrStatObj;
  bdaSwitch.IsRemote = LnxIsRemote;
  bdaSwitch.CloseFile = LnxCloseFile;
  LnxResetLayer();
  DBG_FCN_OUT("SysInit", 10, "%d", 1);
  return 1;
}

int FsBrStatObj(const char* path, BdaObjStat* obj) {
  if (!LnxStatObj(path, obj)) return 0;
  if (obj->fullDevice != SysVolume.fullDevice)
    obj->extra[1] = static_cast<uint32_t>(LnxFsTypeIdOfDevice(obj->fullDevice));
  return 1;
}

}  // extern "C"
