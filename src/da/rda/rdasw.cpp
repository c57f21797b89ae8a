// Restore filesystem switch (see rdasw.h): the switch `bdaSwitch`, the records its slots
// and the record loop share (SysFile, SysVolume, the one open directory and SysPathName,
// the active-restore stack, the extended attribute being restored) and the set-up call
// SysInit. The layers' system calls go through the agents' seam (daOs, da/dacmn/daos.h).
// Called by the restore agents' main programs (SysInit once at start-up), by the record
// loop and by the OES restore plug-in, which may overwrite slots after SysInit.
// Rule: nothing here touches the disk; the layers (rdaposix, rdalnx) do, and only the
// slots are called from outside.
#include "da/rda/rdasw.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "da/rda/rdalnx.h"
#include "da/rda/rdaposix.h"

CMN_SOURCE_ID("da/rda/rdasw.cpp");

namespace {

constexpr RdaSysFile kClosedFile = {nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};

}  // namespace

extern "C" {

RdaFsSwitch bdaSwitch = {};
RdaSysFile SysFile = kClosedFile;
BdaSysVolume SysVolume = {};
RdaSysDirEntry RdaSysDir = {};
int32_t SysDirNext = 0;
char SysPathName[SYS_PATH_MAX] = {};
uint8_t lastBytePrevRec = 0;
int XattrUfs = 0;

RdaActElement* SysActArray = nullptr;
int32_t SysActSize = 0;
int32_t SysActNext = -1;
int32_t OldSysActNext = -1;
int32_t DirActNext = -1;

int xattrCtl = 0;
RdaActElement xattrElem = {};
RdaSysFile xattrFile = kClosedFile;

size_t (*sysTrustedPrefix)(const char* path) = nullptr;
int (*sysCreateIfAbsent)(RdaActElement* element) = nullptr;
int (*sysReplaceWhenWhole)(int32_t type, const char* path) = nullptr;

uid_t SysEffectiveUid(void) {
  static const uid_t uid = geteuid();
  return uid;
}

int SysInit(void) {
  DBG_FCN_IN("SysInit", 10, "%s", "");
  SysFile = kClosedFile;
  PosixInit();
  LnxInit();
  DBG_FCN_OUT("SysInit", 10, "%d", 1);
  return 1;
}

int SysExit(void) { return 0; }

}  // extern "C"
