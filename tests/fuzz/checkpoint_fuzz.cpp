// The checkpoint loader of a resumed restore: the input is the failed session's checkpoint
// file of the one restore tree. The restore starts as the agent starts it
// (CkpInitialisation with -resume), which loads and moves the file; then the loaded
// checkpoint meets a stream: the object before it, the object itself and its recorded
// path pass selection and conflict resolution with a stack of the path's directories, the
// saved directory times are put back, and a new checkpoint is written. The switch
// operations the checkpoints call are stand-ins that touch nothing and stop the harness
// when they are asked to touch anything outside the restore's output (the tree /fuzz
// restored -into /restored, -as /elsewhere/fuzz, or in place). The agent's exit function
// comes back here.
//
// Input: one control byte, then the file. Control bits: 0x01 / 0x02 put the right CRC
// into slot 0 / 1 (so that the checks behind the CRC are reached), 0x04 -preview, 0x08
// the recorded path exists as a regular file, 0x10 it exists as something else that
// cannot be removed, 0x20 -no_overwrite, 0x40 -as /elsewhere/fuzz in place of -into,
// 0x80 the tree restored in place (no relocation).
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "cmn/crc.h"
#include "cmn/str.h"
#include "da/rda/rdackp.h"
#include "da/rda/rdaloop.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdasel.h"
#include "da/rda/rdasw.h"
#include "fuzzutil.h"

namespace {

using vexa_fuzz::AgentExit;

std::string base;  // KZ2CHECKPOINTDIR
uint8_t control = 0;

// Where the restore writes, for the control bits.
std::string_view Output() {
  if (control & 0x80) return "/fuzz";
  if (control & 0x40) return "/elsewhere/fuzz";
  return "/restored";
}

// A path the switch is asked to change must lie inside the output.
void CheckInside(const char* call, const char* path) {
  const std::string_view out = Output();
  const std::string_view p = path ? path : "";
  if (p.substr(0, out.size()) == out && (p.size() == out.size() || p[out.size()] == '/')) return;
  vexa_fuzz::Fail("the checkpoints change something outside the restore's output",
                  std::string(call) + " " + std::string(p));
}

int StubCheckExist(const char*, int32_t* type) {
  if (control & 0x08) {
    *type = OBJ_FILE;
    return 1;
  }
  if (control & 0x10) {
    *type = OBJ_FIFO;
    return 1;
  }
  return 0;
}
int StubFullDeleteTree(const char* path) {
  CheckInside("FullDeleteTree", path);
  return 0;
}
int StubResetDtx(RdaActElement* element) {
  CheckInside("ResetDtx", element ? element->objFullName : nullptr);
  return 1;
}

void SetText(char** field, const char* value) {
  char* const copy = StrNewCopy(value);
  free(*field);
  *field = copy;
}

void SetOptions() {
  OptFreeAll();
  opt = RdaOptions{};
  opt.overwriteMode = (control & 0x20) ? RDA_OVERWRITE_NONE : RDA_OVERWRITE_MERGE;
  opt.curTree = -1;
  opt.preview = (control & 0x04) ? 1 : 0;
  opt.volume = StrNewCopy("/");
  opt.name = StrNewCopy("fuzz");
  opt.sessionId = StrNewCopy("2024/01/02 0002");
  opt.resume = StrNewCopy("2024/01/01 0001");
  opt.startTime = 1700000000;
  TreeRecInit(&opt.trees, RDA_OPT_LIST_SIZE);
  RdaTreeEntry* const tree = TreeAdd(&opt.trees, "/fuzz");
  if (control & 0x80) return;
  if (control & 0x40)
    tree->as = StrNewCopy("/elsewhere/fuzz");
  else
    tree->into = StrNewCopy("/restored");
}

// The stack of the output path's directories, as the record loop would hold it.
void BuildStack(const char* path) {
  RdaLoopFree();
  std::string prefix;
  for (const char* p = path; p && *p && SysActNext < 80;) {
    const char* const slash = strchr(p + 1, '/');
    const size_t n = slash ? size_t(slash - p) : strlen(p);
    prefix.append(p, n);
    NewActElement();
    RdaActElement& e = SysActArray[SysActNext];
    e.objFullName = StrNewCopy(prefix.c_str());
    e.objType = OBJ_DIR;
    e.applyAttr = 1;
    e.objTime[RDA_TIME_MTIME] = 1600000000 + uint32_t(SysActNext);
    p += n;
  }
}

void MeetTheStream() {
  const CkpTreeCtx* const t = CkpCtx.trees ? &CkpCtx.trees[0] : nullptr;
  if (!t) return;
  const std::string object = t->object ? t->object : "";
  const std::string precise = t->objectPrecise ? t->objectPrecise : "";
  // An object before the checkpoint, then the checkpoint object.
  Ckp_SetCurrentObject("/fuzz/an/earlier/object");
  Ckp_OverrideObjSelected();
  Ckp_SetCurrentObject(object.c_str());
  if (Ckp_OverrideObjSelected() == 0) {
    BuildStack(precise.c_str());
    int create = 0;
    int32_t status = 0;
    uint32_t apply = 0;
    const std::string another = std::string(Output()) + "/another/path";
    Ckp_OverrideResolveConflict(another.c_str(), &create, &status, &apply);
    Ckp_OverrideResolveConflict(precise.c_str(), &create, &status, &apply);
  }
  CkpResetParentDirTimes();
  // Past the checkpoint, the restore writes checkpoints of its own.
  Ckp_SetCurrentObject("/fuzz/a/later/object");
  const std::string later = std::string(Output()) + "/a/later/object";
  WriteCheckpoint_ObjectUpdate(later.c_str(), 42, 1);
  WriteCheckpoint_ObjectEnd();
  Ckp_CheckCorruptedFileCornerCase();
}

// The file of the failed session's tree 0 (its directory made).
std::string OldFile() {
  char dir[4096];
  char file[4096];
  if (!CkpSessionDir(opt.resume, dir, sizeof dir) || !CkpTreeFile(opt.resume, 0, file, sizeof file))
    vexa_fuzz::Fail("no checkpoint path");
  if (!vexa_fuzz::MakeDirs(dir)) vexa_fuzz::Fail("cannot make the session directory", dir);
  return file;
}

// Checkpoint files written by the restore itself, as the failed session (its session id is
// the id the harness resumes) leaves them: the last object updated, or ended, at some depth.
void WriteSeeds() {
  struct Seed {
    const char* name;
    const char* object;
    const char* path;
    bool end;
    int hardlinks;
    uint8_t control;
  };
  std::string deepObject = "/fuzz";
  for (int i = 0; i < 60; ++i) deepObject += "/d" + std::to_string(i);
  deepObject += "/file";
  const std::string deepPath = "/restored" + deepObject;
  const Seed seeds[] = {
      {"update", "/fuzz/a/b/file", "/restored/fuzz/a/b/file", false, 0, 0x00},
      {"end", "/fuzz/a/b/file", "/restored/fuzz/a/b/file", true, 0, 0x00},
      {"update-existing-file", "/fuzz/a/file", "/restored/fuzz/a/file", false, 0, 0x08},
      {"update-other-object", "/fuzz/a/fifo", "/restored/fuzz/a/fifo", false, 0, 0x10},
      {"deep", deepObject.c_str(), deepPath.c_str(), false, 0, 0x00},
      {"hard-links-pending", "/fuzz/h", "/restored/fuzz/h", false, 2, 0x00},
      {"as", "/fuzz/a/b/file", "/elsewhere/fuzz/a/b/file", true, 0, 0x40},
      {"in-place", "/fuzz/a/b/file", "/fuzz/a/b/file", true, 0, 0x80},
      // A file that names directories outside the output (their times must not come back).
      {"outside-the-output", "/fuzz/a/b/file", "/etc/xxxx/a/b/file", true, 0, 0x00},
  };
  for (const Seed& seed : seeds) {
    control = seed.control & 0xC0;
    vexa_fuzz::RemoveTree(base);
    SetOptions();
    SetText(&opt.sessionId, opt.resume);
    SetText(&opt.resume, "");
    CkpContextInit();
    CkpInitialisation();
    BuildStack(seed.path);
    Ckp_SetHardlinksPending(seed.hardlinks);
    Ckp_SetCurrentObject(seed.object);
    WriteCheckpoint_ObjectUpdate(seed.path, 42, 1);
    if (seed.end) WriteCheckpoint_ObjectEnd();
    char file[4096];
    if (!CkpTreeFile(opt.sessionId, 0, file, sizeof file)) vexa_fuzz::Fail("no checkpoint path");
    CkpFree();
    const std::string bytes = vexa_fuzz::ReadWhole(file);
    if (bytes.empty()) vexa_fuzz::Fail("no checkpoint was written", file);
    vexa_fuzz::WriteSeed(seed.name, std::string(1, char(seed.control)) + bytes);
    RdaLoopFree();
    OptFreeAll();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::StartLibrary("VOLRESTORE");
  base = vexa_fuzz::Work() + "/checkpoints";
  setenv("KZ2CHECKPOINTDIR", base.c_str(), 1);
  if (vexa_fuzz::SeedDir()) {
    WriteSeeds();
    exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  if (size < 1) return 0;
  control = data[0];
  vexa_fuzz::RemoveTree(base);
  SetOptions();
  bdaSwitch = RdaFsSwitch{};
  bdaSwitch.CheckExist = StubCheckExist;
  bdaSwitch.FullDeleteTree = StubFullDeleteTree;
  bdaSwitch.ResetDtx = StubResetDtx;

  std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t slotSize = CkpSlotSize(sysconf(_SC_PAGESIZE));
  for (int slot = 0; slot < 2; ++slot) {
    const size_t at = size_t(slot) * slotSize;
    if ((control & (1 << slot)) && file.size() >= at + CKP_SLOT_BYTES) {
      const uint32_t crc = CmnGenerateCRC(file.data() + at, offsetof(CkpSlot, crc));
      memcpy(file.data() + at + offsetof(CkpSlot, crc), &crc, sizeof crc);
    }
  }
  const std::string old = OldFile();
  if (!vexa_fuzz::WriteWhole(old, file.data(), file.size())) vexa_fuzz::Fail("cannot write", old);

  CkpContextInit();
  try {
    CkpInitialisation();
    MeetTheStream();
  } catch (const AgentExit&) {
  }
  CkpFree();
  RdaLoopFree();
  OptFreeAll();
  return 0;
}
