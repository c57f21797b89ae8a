// The restore record loop over a fuzzed stream: the blocks go through the real block
// reader (ring.h) to DoRestore, which restores into a private output directory, as
// "volrestore -into <dir>" restores a stream file. Any change to the file system outside
// that directory while the loop runs (or while the pending directory attributes are
// applied) stops the harness (fswatch.h). The agent's exit function comes back here
// (agentexit.cpp) and the restore's state is released as RdaExit releases it.
//
// Input: one byte of option bits, then the stream file: blocks of 8,192 bytes as the
// network child reads them from a file (a short tail ends the stream with an abort).
// Option bits: 0x01 -full, 0x06 overwrite (0 default, 2 -overwrite, 4 -no_overwrite,
// 6 -merge), 0x08 -sparse, 0x10 -preview, 0x20 -verify, 0x40 -no_protect, 0x80 -lock.
// -slink is left out: it follows existing links on purpose, wherever they point.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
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
#include "da/rda/rdaopt.h"
#include "da/rda/rdaposix.h"
#include "da/rda/rdasel.h"
#include "da/rda/rdastat.h"
#include "da/rda/rdasw.h"
#include "da/rda/volrestore.h"
#include "fswatch.h"
#include "fuzzutil.h"
#include "ipc/ipc.h"
#include "ring.h"

namespace {

using vexa_fuzz::AgentExit;

constexpr int32_t kBlockSize = 8192;  // the network child's buffers for a stream file
constexpr int32_t kBlocks = 64;

std::string outDir;                // the output directory ("-into")
std::vector<std::string> allowed;  // its real path and the installation tree's var files

vexa_fuzz::Ring& TheRing() {
  static vexa_fuzz::Ring ring(size_t(kBlockSize) * kBlocks);
  return ring;
}

std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) vexa_fuzz::Fail("no real path", path);
  return real;
}

// The options of "volrestore -into <out> ..." for the option bits.
std::vector<std::string> Arguments(uint8_t bits) {
  std::vector<std::string> args = {"volrestore"};
  if (bits & 0x01) args.push_back("-full");
  switch (bits & 0x06) {
    case 0x02:
      args.push_back("-overwrite");
      break;
    case 0x04:
      args.push_back("-no_overwrite");
      break;
    case 0x06:
      args.push_back("-merge");
      break;
    default:
      break;
  }
  if (bits & 0x08) args.push_back("-sparse");
  if (bits & 0x10) args.push_back("-preview");
  if (bits & 0x20) args.push_back("-verify");
  if (bits & 0x40) args.push_back("-no_protect");
  if (bits & 0x80) args.push_back("-lock");
  args.push_back("-into");
  args.push_back(outDir);
  return args;
}

// The agent's start-up steps that concern the loop, on a fresh restore state.
bool StartRestore(uint8_t bits) {
  std::vector<std::string> words = Arguments(bits);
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
  doProcessXAttr = 1;
  traverseDirObj = 0;
  rdaOs = rdaOsDefault;
  SysInit();
  sysTrustedPrefix = RdaTrustedPrefixLength;
  PosixDropParentCache();
  XattrUfs = 0;
  RdaDecExit();
  RdaDecSetUp();
  DeIdShown = DcIdShown = 0;
  DeErhFirst = DcErhFirst = 1;
  prof = RdaProfile{};
  CkpContextInit();
  CkpCtx.aborted = 1;  // no -start_time: no checkpoints
  curRec = nullptr;
  drCompleted = 0;
  xattrCtl = 0;
  OldSelTreeNo = -1;
  HlinkFreeCatalog();
  InitDirEnt(&tapeDirEnt);
  RdaLoopFree();
  return true;
}

// What RdaExit releases (the open object closed while its element exists), and the files
// the loop may have left open.
void EndRestore() {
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
  RdaLoopFree();
  SelFree();
  CkpFree();
  RdaDecExit();
  PosixDropParentCache();
  sysTrustedPrefix = nullptr;
  OptFreeAll();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vexa_fuzz::StartLibrary("VOLRESTORE");
  IpcInit();
  // The output directory does not exist before a restore: the restore makes it.
  outDir = RealPath(vexa_fuzz::Work()) + "/out";
  allowed = {outDir, RealPath(vexa_fuzz::Work() + "/root/var/opt/vexa")};
  // The fuzzer writes the input of a crash while the watch is still on: its directory
  // (-artifact_prefix=DIR/) is allowed too.
  constexpr std::string_view kPrefix = "-artifact_prefix=";
  for (int i = 1; i < *argc; ++i) {
    const std::string_view arg = (*argv)[i];
    if (arg.substr(0, kPrefix.size()) != kPrefix) continue;
    const std::string_view prefix = arg.substr(kPrefix.size());
    const size_t slash = prefix.rfind('/');
    allowed.push_back(RealPath(slash == std::string_view::npos ? std::string(".")
                               : slash == 0 ? std::string("/")
                                            : std::string(prefix.substr(0, slash))));
  }
  TheRing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vexa_fuzz::RemoveTree(outDir);
  if (!StartRestore(data[0])) {
    EndRestore();
    return 0;
  }
  vexa_fuzz::RingGeometry g;
  g.bufNum = kBlocks;
  g.bufSize = kBlockSize;
  if (TheRing().Serve(g, int64_t(kBlocks) * kBlockSize, data + 1, size - 1) == 1) {
    vexa_fuzz::WatchBegin(allowed);
    int code = 1;
    try {
      if (DoRestore() == 1) code = 0;
    } catch (const AgentExit& e) {
      code = e.code;
    }
    // RdaExit (0) applies the pending directory attributes.
    if (code == 0) {
      try {
        ApplyDirAttribute(0);
      } catch (const AgentExit&) {
      }
    }
    if (getenv("VEXA_FUZZ_TRACE"))
      fprintf(stderr, "restore: exit code %d, %d objects restored\n", code, int(prof.objects));
    EndRestore();
    vexa_fuzz::WatchEnd();
  } else {
    EndRestore();
  }
  return 0;
}
