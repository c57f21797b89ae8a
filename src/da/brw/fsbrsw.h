// The browse agent's filesystem switch: the backup side's switch (da/bda/bdasw.h) as far as
// listing a directory needs it. The POSIX layer fills it; the Linux layer's volume check
// (without the attribute operations), its stat, remote test and two close operations then
// replace five slots. Directories are read with the POSIX OpenDir and ReadDir, and no
// attribute is ever looked for. Contracts are those of the slots in bdasw.h.
#pragma once

#include "da/bda/bdasw.h"

extern "C" {

// The browse agent's SysInit: SysFile closed (descriptor -1), then PosixInit, then CheckVol
// (LnxCheckVolPlain), CloseDir (LnxCloseDir), StatObj (FsBrStatObj), IsRemote (LnxIsRemote)
// and CloseFile (LnxCloseFile); forgets an earlier volume check and installs the stat
// alarm's handler (LnxResetLayer); 1.
int FsBrSysInit(void);
// LnxStatObj; an object on another device than the volume also gets the type id of the
// file system that holds it (mount table, by device) in extra[1], as the Solaris stat gives
// every object, so that a remote directory's kind can be told.
int FsBrStatObj(const char* path, BdaObjStat* obj);

}  // extern "C"
