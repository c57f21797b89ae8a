// The raw restore's record loop over a fuzzed stream: the blocks go through the real block
// reader (ring.h) to RawDoRestore, which selects the sections, assembles 65,536-byte
// blocks (decoding and decompressing on the way) and writes them and the tail through the
// restore switch. The "devices" are regular files in the harness's directory behind
// stand-ins of the switch's device operations, whose behaviour the input chooses (size,
// writes refused when they are not whole device blocks, mounted, not a raw disk, failing
// writes): every section is restored "-as" one of them, so nothing else is ever written.
// The agent's exit function comes back here: its calls from other modules through
// agentexit.cpp; its calls from inside its own module (which the linker cannot redirect)
// run it to its last step, the process exit, which comes back here with the exit state
// made new (and the library's teardown, IpcExit, put off).
//
// Input: two header bytes, then the stream file (blocks of 8,192 bytes).
// Byte 0: 0x01 a second section (/dev/fuzz2 -as its own device), 0x02 the devices refuse
// writes that are not whole 1,024-byte blocks, 0x04 mounted, 0x08 not a raw disk, 0x10
// every write fails, 0x20 -verify, 0x40 -preview, 0x80 -type 5 (character devices only).
// Byte 1: the devices' size in units of 16 KiB (0: the size of the backed-up section).
// The sections: /dev/fuzz1 and /dev/fuzz2 as the backup names them.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmn/safemem.h"
#include "da/rda/rawmgr.h"
#include "da/rda/rawrest.h"
#include "da/rda/rdabuf.h"
#include "da/rda/rdadec.h"
#include "da/rda/rdamain.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdastat.h"
#include "da/rda/rdasw.h"
#include "fuzzutil.h"
#include "ipc/ipc.h"
#include "kompa/kompa.h"
#include "ring.h"
#include "streamwrite.h"

namespace {

using vexa_fuzz::AgentExit;

constexpr int32_t kBlockSize = 8192;
constexpr int32_t kBlocks = 64;
constexpr size_t kDeviceBlock = 1024;

uint8_t bits = 0;
uint64_t deviceSize = 0;  // 0: as large as the backed-up section
std::string devices[2];

vexa_fuzz::Ring& TheRing() {
  static vexa_fuzz::Ring ring(size_t(kBlockSize) * kBlocks);
  return ring;
}

// ---- The switch's device operations over regular files ----------------------------------

int CheckExist(const char* path, int32_t* type) {
  struct stat st;
  if (!path || lstat(path, &st) != 0) return 0;
  *type = OBJ_CDEV;
  return 1;
}

RdaSysFile* OpenFile(RdaActElement* element) {
  SysFile = RdaSysFile{element, 0, SYS_FILE_OPEN, element->objSize, 0, 0, -1, 0};
  // Only the harness's own devices are ever opened.
  const std::string path = element->objFullName ? element->objFullName : "";
  if (path == devices[0] || path == devices[1])
    SysFile.descriptor = open(path.c_str(), O_RDWR | O_CLOEXEC);
  else
    vexa_fuzz::Fail("the raw restore opens a device that is no section's", path);
  if (SysFile.descriptor < 0) {
    SysFile.state = SYS_FILE_FAILED;
    SysFile.size = 0;
  }
  return &SysFile;
}

int IsMounted(RdaSysFile*) { return (bits & 0x04) ? 1 : 0; }
int CheckDev(RdaSysFile*) { return (bits & 0x08) ? 0 : 1; }

int Capacity(RdaSysFile* file) {
  file->size = deviceSize != 0 ? deviceSize : file->element ? file->element->objSize : 0;
  return 1;
}

int RestoreRaw(RdaSysFile* file, const char* buffer, size_t length) {
  if (bits & 0x10) return 0;
  if ((bits & 0x02) && length % kDeviceBlock != 0) {
    file->state = RDA_FILE_SHORT_WRITE;
    return 0;
  }
  if (file->descriptor < 0 || write(file->descriptor, buffer, length) != ssize_t(length)) return 0;
  file->size += length;
  return 1;
}

int CloseFile(RdaSysFile* file) {
  if (file->descriptor >= 0) close(file->descriptor);
  file->descriptor = -1;
  if (file->state == SYS_FILE_OPEN) file->state = SYS_FILE_CLOSED;
  return 1;
}

char* Copy(const std::string& text) {
  char* const copy = static_cast<char*>(safe_malloc(text.size() + 1, "rawrestore_fuzz", __LINE__));
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

void Start() {
  OptFreeAll();
  opt = RdaOptions{};
  opt.curTree = -1;
  opt.restKind = RDA_REST_RAW;
  opt.preview = (bits & 0x60) ? 1 : 0;
  opt.verify = (bits & 0x20) ? 1 : 0;
  opt.objType = (bits & 0x80) ? OBJ_CDEV : 0;
  SectRecInit(&opt.sections, RDA_OPT_LIST_SIZE);
  rdaOptRawRestore = 1;
  for (int i = 0; i < ((bits & 0x01) ? 2 : 1); ++i) {
    vexa_fuzz::WriteWhole(devices[i], "", 0);
    RdaNameEntry* const entry = SectAdd(&opt.sections, i == 0 ? "/dev/fuzz1" : "/dev/fuzz2");
    entry->newName = Copy(devices[i]);
  }
  if (opt.verify) SectAdd(&opt.sections, "");
  bdaSwitch = RdaFsSwitch{};
  bdaSwitch.CheckExist = CheckExist;
  bdaSwitch.OpenFile = OpenFile;
  bdaSwitch.IsMounted = IsMounted;
  bdaSwitch.CheckDev = CheckDev;
  bdaSwitch.Capacity = Capacity;
  bdaSwitch.RestoreRaw = RestoreRaw;
  bdaSwitch.CloseFile = CloseFile;
  SysFile = RdaSysFile{nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
  prof = RdaProfile{};
  drCompleted = 0;
  curRec = nullptr;
  rawBlockCount = 0;
  RawRestInit();
  rawRecordSource = rawRecordSourceDefault;
  DeIdShown = DcIdShown = 0;
  DeErhFirst = DcErhFirst = 1;
  RdaDecExit();
  RdaDecSetUp();
}

void End() {
  if (SysFile.descriptor >= 0) close(SysFile.descriptor);
  SysFile = RdaSysFile{nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
  RawMgrFree();
  RdaDecExit();
  OptFreeAll();
}

// ---- Seeds -------------------------------------------------------------------------------

// A raw backup of the sections named: start, attributes, data in records of `piece`
// bytes (compressed by the compression library when asked), end of object, end.
std::string RawStream(const std::vector<std::pair<std::string, std::string>>& sections,
                      size_t piece, bool compressed) {
  vexa_fuzz::StreamFile f;
  f.Start(1);
  uint32_t id = 1;
  for (const auto& [name, data] : sections) {
    f.Attr(id, OBJ_CDEV, 0020600, name, data.size());
    std::string payload = data;
    uint32_t compression = 0;
    if (compressed) {
      static std::string in, out;
      static size_t at;
      in = data;
      out.clear();
      at = 0;
      char kind[64] = "Unknown";
      const int type = DcInit(kind);
      DcCompress(
          [](char* buffer, int length) {
            const size_t n = std::min(size_t(length), in.size() - at);
            memcpy(buffer, in.data() + at, n);
            at += n;
            return int(n);
          },
          [](const char* buffer, int length) {
            out.append(buffer, size_t(length));
            return length;
          });
      DcExit();
      payload = out;
      compression = uint32_t(type);
    }
    for (size_t at = 0; at < payload.size() || at == 0; at += piece) {
      std::vector<char> rec =
          vexa_fuzz::StreamFile::DataRecord(id, std::string_view(payload).substr(at, piece), at);
      reinterpret_cast<DaObjDataRecord*>(rec.data())->compression = compression;
      f.Add(rec);
      if (payload.empty()) break;
    }
    f.End(id);
    ++id;
  }
  f.StreamEnd();
  return f.Bytes();
}

void WriteSeeds() {
  std::string data;
  for (int i = 0; data.size() < 150000; ++i)
    data += "block " + std::to_string(i) + " of a section\n";
  const std::string tail = data.substr(0, 65536 + 300);
  const auto seed = [](const char* name, uint8_t b0, uint8_t b1, const std::string& stream) {
    vexa_fuzz::WriteSeed(name, std::string{char(b0), char(b1)} + stream);
  };
  seed("one-section", 0x00, 0, RawStream({{"/dev/fuzz1", data}}, 7000, false));
  seed("two-sections", 0x01, 0,
       RawStream({{"/dev/fuzz1", tail}, {"/dev/fuzz2", "short"}}, 5000, false));
  seed("compressed", 0x00, 0, RawStream({{"/dev/fuzz1", data}}, 3000, true));
  seed("tail-refused-short", 0x02, 0, RawStream({{"/dev/fuzz1", tail}}, 7000, false));
  seed("device-too-small", 0x00, 2, RawStream({{"/dev/fuzz1", data}}, 7000, false));
  seed("mounted-not-raw", 0x0C, 0, RawStream({{"/dev/fuzz1", tail}}, 7000, false));
  seed("writes-fail", 0x10, 0, RawStream({{"/dev/fuzz1", tail}}, 7000, false));
  seed("verify", 0x20, 0, RawStream({{"/dev/fuzz1", data}, {"/dev/other", "x"}}, 7000, false));
  seed("preview-character-devices", 0xC0, 0, RawStream({{"/dev/fuzz1", tail}}, 7000, false));
  seed("not-selected", 0x00, 0, RawStream({{"/dev/unknown", tail}}, 7000, false));
}

}  // namespace

extern "C" {
void __real_IpcExit(void);
void __wrap_IpcExit(void) {}
// DaExitProcess(DaExitState&, const char*): the last step of the exit function.
[[noreturn]] void __wrap__Z13DaExitProcessR11DaExitStatePKc(DaExitState& ex, const char*) {
  const int code = ex.code;
  ex = DaExitState{};
  throw AgentExit{code};
}
}  // extern "C"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::StartLibrary("RAWRESTORE");
  IpcInit();
  if (vexa_fuzz::SeedDir()) {
    WriteSeeds();
    exit(0);
  }
  devices[0] = vexa_fuzz::Work() + "/device1";
  devices[1] = vexa_fuzz::Work() + "/device2";
  TheRing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  const vexa_fuzz::RingInput ringInput(TheRing());
  if (size < 2) return 0;
  bits = data[0];
  deviceSize = uint64_t(data[1]) * 16384;
  Start();
  vexa_fuzz::RingGeometry g;
  g.bufNum = kBlocks;
  g.bufSize = kBlockSize;
  int opened = 0, result = -1, code = -1;
  try {
    opened = TheRing().Serve(g, int64_t(kBlocks) * kBlockSize, data + 2, size - 2);
    if (opened == 1) result = RawDoRestore();
  } catch (const AgentExit& e) {
    code = e.code;
  }
  if (getenv("VEXA_FUZZ_TRACE"))
    fprintf(stderr, "rawrestore: opened %d, result %d, exit code %d, blocks %u\n", opened, result,
            code, unsigned(rawBlockCount));
  End();
  return 0;
}
