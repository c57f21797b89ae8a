// The restore record loop in a harness process, as volrestore runs it: the command line
// parsed into the agent's options, the restore's state as an agent starts with it, the loop
// over the blocks a ring serves (watched: nothing may change outside the allowed
// directories) with the pending directory attributes applied at its end, and what RdaExit
// releases. The restore and round-trip harnesses share it; the agent's exit function comes
// back as vexa_fuzz::AgentExit (agentexit.cpp).
#pragma once

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "da/rda/rdabuf.h"
#include "da/rda/rdackp.h"
#include "da/rda/rdadata.h"
#include "da/rda/rdadec.h"
#include "da/rda/rdahlink.h"
#include "da/rda/rdaloop.h"
#include "da/rda/rdamain.h"
#include "da/rda/rdaoes.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdaposix.h"
#include "da/rda/rdasel.h"
#include "da/rda/rdastat.h"
#include "da/rda/rdasw.h"
#include "da/rda/volrestore.h"
#include "fswatch.h"
#include "fuzzutil.h"
#include "ring.h"

namespace vexa_fuzz {

// The fuzzer writes the input of a crash while the watch may still be on: its directory
// (-artifact_prefix=DIR/) is allowed too.
inline void AllowArtifacts(int argc, char** argv, std::vector<std::string>* allowed) {
  constexpr std::string_view kPrefix = "-artifact_prefix=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, kPrefix.size()) != kPrefix) continue;
    const std::string_view prefix = arg.substr(kPrefix.size());
    const size_t slash = prefix.rfind('/');
    const std::string dir = slash == std::string_view::npos ? std::string(".")
                            : slash == 0                    ? std::string("/")
                                                            : std::string(prefix.substr(0, slash));
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real)) Fail("no real path", dir);
    allowed->push_back(real);
  }
}

// `words` as volrestore's command line, parsed into the agent's options: false when the
// parser ended the agent (a bad option).
inline bool ParseRestoreOptions(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  OptFreeAll();
  try {
    OptInit(int(words.size()), argv.data());
    OptParseOptionsR(int(words.size()), argv.data());
  } catch (const AgentExit&) {
    return false;
  }
  opt.conMode = 0;
  if (opt.trees.count == 0) TreeAdd(&opt.trees, "/");
  return true;
}

// The restore's state as the agent starts it, up to its checkpoints (their directory
// `checkpoints` emptied, their context fresh: the caller sets them up or turns them off).
inline void FreshRestoreState(const std::string& checkpoints) {
  doProcessXAttr = 1;
  traverseDirObj = 0;
  daOs = daOsDefault;
  SysInit();
  sysTrustedPrefix = RdaTrustedPrefixLength;
  PosixDropParentCache();
  XattrUfs = 0;
  RdaDecExit();
  RdaDecSetUp();
  DeIdShown = DcIdShown = 0;
  DeErhFirst = DcErhFirst = 1;
  prof = RdaProfile{};
  RemoveTree(checkpoints);
  CkpContextInit();
}

// The rest of the start: the loop's state, and the OES path (an OES volume named /vol when
// `oesVolume`); false when its start ended the agent.
inline bool FreshLoopState(bool oesVolume) {
  curRec = nullptr;
  drCompleted = 0;
  xattrCtl = 0;
  OldSelTreeNo = -1;
  HlinkFreeCatalog();
  InitDirEnt(&tapeDirEnt);
  RdaLoopFree();
  rdaRecordSource = rdaRecordSourceDefault;
  rdaOesPath = 0;
  if (oesVolume)
    setenv("KZ2NWVOLUMES", "/vol", 1);
  else
    unsetenv("KZ2NWVOLUMES");
  try {
    RdaOesStart();
  } catch (const AgentExit&) {
    return false;
  }
  return true;
}

// What RdaExit releases (the open object closed while its element exists), and the files
// the loop may have left open.
inline void EndRestore() {
  RdaDataFlush();
  if (SysFile.state == SYS_FILE_OPEN && SysFile.descriptor >= 0 && bdaSwitch.CloseFile)
    bdaSwitch.CloseFile(&SysFile);
  if (SysFile.descriptor >= 0) close(SysFile.descriptor);
  SysFile = RdaSysFile{nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
  if (xattrFile.descriptor >= 0) close(xattrFile.descriptor);
  xattrFile = RdaSysFile{nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
  xattrCtl = 0;
  HlinkFreeCatalog();
  InitDirEnt(&tapeDirEnt);
  RdaOesExit();
  rdaRecordSource = rdaRecordSourceDefault;
  RdaLoopFree();
  SelFree();
  CkpFree();
  RdaDecExit();
  PosixDropParentCache();
  sysTrustedPrefix = nullptr;
  OptFreeAll();
}

// The loop over `stream` (blocks of `blockSize` bytes in a ring of `blocks` buffers),
// watched with `allowed`, then the pending directory attributes as RdaExit (0) applies
// them, and the release: the agent's exit code (0: the restore ended well), or -1 when the
// reader could not open the ring.
inline int RunRestoreLoop(Ring& ring, int32_t blockSize, int32_t blocks, const uint8_t* stream,
                          size_t size, const std::vector<std::string>& allowed) {
  RingGeometry g;
  g.bufNum = blocks;
  g.bufSize = blockSize;
  if (ring.Serve(g, int64_t(blocks) * blockSize, stream, size) != 1) {
    EndRestore();
    return -1;
  }
  WatchBegin(allowed);
  int code = 1;
  try {
    if (DoRestore() == 1) code = 0;
  } catch (const AgentExit& e) {
    code = e.code;
  }
  if (code == 0) {
    try {
      ApplyDirAttribute(0);
    } catch (const AgentExit&) {
    }
  }
  if (getenv("VEXA_FUZZ_TRACE"))
    fprintf(stderr, "restore: exit code %d, %d objects restored%s\n", code, int(prof.objects),
            rdaOesPath ? " through the OES plug-in" : "");
  EndRestore();
  WatchEnd();
  return code;
}

}  // namespace vexa_fuzz
