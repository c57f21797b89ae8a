// The OES backup through its plug-in, with the storage management service's answers going
// wrong: the input makes a tree in the simulated SMS service's volume (fuzztree.h) and says
// which of the service's answers differ from what the service gave (the harness defines the
// service's calls that answer with names, scan information, data and codes, and exports
// them, so that the SMS access library, nwsmsres.cpp, reaches them in place of the service's
// own; each calls the service and then alters its answer where the input says). The
// harness is the agent that hosts the plug-in, as volbackup hosts it (bdaoes.h: the
// plug-in's start, NetWareStatObj, NetWareDumpSIDF, NetWareReadObjectData, its walk in a
// counting and a backup pass), writing into blocks the harness keeps (blocksink.h), every
// record checked there.
//
// Input: one byte of options (0x01 -hlink, 0x02 without the counting pass, 0x04 blocks of
// 4,096 bytes rather than 65,536), one byte F of faults and F faults of three bytes (a call
// of the service, modulo 8: the scan's begin, its next data set, the name of a data set,
// a read of a data set, an open of one, the resource scan, the list of target services,
// the name-space information; which call of that kind, counted from 0; what goes wrong:
// below 0x80 a completion code of a table, else another answer chosen by the low bits), then
// the tree's objects.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// The plug-in calls the buffer manager itself: the sink takes the calls' own names.
#define VEXA_BLOCKSINK_OWN_NAMES
#include "blocksink.h"
#include "da/bda/bdadc.h"
#include "da/bda/bdaoes.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdastat.h"
#include "da/bda/bdasw.h"
#include "da/bda/ctf.h"
#include "da/bda/tw.h"
#include "da/bda/volbackup.h"
#include "da/dacmn/recwrite.h"
#include "fuzztree.h"
#include "fuzzutil.h"
#include "ipc/ipc.h"
#include "netware/nwlogin.h"
#include "netware/nwsmserr.h"
#include "netware/nwsmsres.h"
#include "sms/smsapi.h"

namespace {

enum Kind { kBegin, kNext, kName, kRead, kOpen, kResource, kServices, kNameSpace, kKinds };

struct Fault {
  uint8_t nth;
  uint8_t what;
};
std::vector<Fault> faults[kKinds];
uint32_t calls[kKinds];

const Fault* FaultOf(Kind kind) {
  const uint32_t n = calls[kind]++;
  for (const Fault& f : faults[kind])
    if (f.nth == n) return &f;
  return nullptr;
}

CCODE CodeOf(uint8_t what) {
  static const CCODE kCodes[] = {NWSMTS_NO_MORE_DATA_SETS,
                                 NWSMTS_DATA_SET_NOT_FOUND,
                                 NWSMTS_DATA_SET_IN_USE,
                                 NWSMTS_DATA_SET_BUSY,
                                 NWSMTS_INVALID_HANDLE,
                                 NWSMTS_ACCESS_DENIED,
                                 NWSMTS_INVALID_DATA,
                                 NWSMTS_READ_ERROR,
                                 NWSMTS_UNSUPPORTED_DATA_SET,
                                 NWSMDR_DISCONNECTED,
                                 NWSMUT_OUT_OF_MEMORY,
                                 NWSMTS_NO_MORE_NAMES,
                                 0x12345678u,
                                 1u};
  return kCodes[what % (sizeof kCodes / sizeof kCodes[0])];
}

// The service's own call `name` (the next definition after the harness's).
template <typename F>
F Service(const char* name) {
  void* const f = dlsym(RTLD_NEXT, name);
  if (!f) vexa_fuzz::Fail("the simulated service lacks", name);
  return reinterpret_cast<F>(f);
}

// Scan information other than the service's, as the bits say.
void OtherInfo(uint8_t what, NWSM_SCAN_INFORMATION* info) {
  if (!info) return;
  switch (what & 7) {
    case 0:
      info->scanInformationSize = uint16_t(what * 3);
      break;
    case 1:
      info->primaryDataStreamSize = 0xFFFFFFF0u;
      info->sizeHigh = 0xFF;
      break;
    case 2:
      info->parentFlag = uint8_t(!info->parentFlag);
      break;
    case 3:
      info->linkFlag = uint8_t(!info->linkFlag);
      break;
    case 4:
      info->modifyDateAndTime = 0xFFFFFFFFu;
      info->createDateAndTime = 0;
      break;
    case 5:
      info->mode = 0xFFFFFFFFu;
      info->creatorID = 0xFFFFFFFFu;
      break;
    case 6:
      info->bufferSize = 0;
      info->blockCount = 0xFFFFFFFFu;
      break;
    default:
      info->attributes = 0xFFFFFFFFu;
      info->parentFlag = info->linkFlag = 1;
      break;
  }
}

// A name other than the service's: longer than any field, empty, without its resource,
// with ".." or a NUL inside its length, or its length wrong.
std::string otherName;
void OtherName(uint8_t what, NWSM_DATA_SET_NAME* name) {
  const std::string given = name->name ? std::string(name->name, name->nameLength) : "";
  switch (what & 7) {
    case 0:
      otherName = given + "/" + std::string(1500 + what, 'n');
      break;
    case 1:
      otherName.clear();
      break;
    case 2:
      otherName = "/elsewhere/" + given;
      break;
    case 3:
      otherName = given + "/../../etc";
      break;
    case 4:
      otherName = given + std::string(1, '\0') + "hidden";
      break;
    case 5:
      otherName = given;
      name->name = otherName.c_str();
      name->nameLength = uint32_t(otherName.size() + 40 + what);
      return;
    case 6:
      otherName = "VOL:" + given;
      break;
    default:
      otherName = given + "\n" + given;
      break;
  }
  name->name = otherName.c_str();
  name->nameLength = uint32_t(otherName.size());
}

}  // namespace

// The service's calls whose answers the input may change (exported: the SMS access library
// calls these).
extern "C" {

CCODE NWSMTSScanDataSetBegin(NWSM_HANDLE connection, const NWSM_NAME_LIST* resourceNames,
                             const NWSM_SCAN_CONTROL* scanControl,
                             const NWSM_NAME_LIST* selectionList, NWSM_HANDLE* sequence,
                             NWSM_SCAN_INFORMATION** info, NWSM_NAME_LIST** dataSetNames) {
  static const auto real = Service<decltype(&NWSMTSScanDataSetBegin)>("NWSMTSScanDataSetBegin");
  const CCODE code =
      real(connection, resourceNames, scanControl, selectionList, sequence, info, dataSetNames);
  if (const Fault* f = FaultOf(kBegin)) {
    if (f->what < 0x80) return CodeOf(f->what);
    if (code == 0 && info) OtherInfo(f->what, *info);
  }
  return code;
}

CCODE NWSMTSScanNextDataSet(NWSM_HANDLE connection, NWSM_HANDLE* sequence,
                            NWSM_SCAN_INFORMATION** info, NWSM_NAME_LIST** dataSetNames) {
  static const auto real = Service<decltype(&NWSMTSScanNextDataSet)>("NWSMTSScanNextDataSet");
  const CCODE code = real(connection, sequence, info, dataSetNames);
  if (const Fault* f = FaultOf(kNext)) {
    if (f->what < 0x80) return CodeOf(f->what);
    if (code == 0 && info) OtherInfo(f->what, *info);
  }
  return code;
}

CCODE NWSMGetDataSetName(const NWSM_NAME_LIST* names, int32_t nameSpaceType,
                         NWSM_DATA_SET_NAME* name) {
  static const auto real = Service<decltype(&NWSMGetDataSetName)>("NWSMGetDataSetName");
  const CCODE code = real(names, nameSpaceType, name);
  if (const Fault* f = FaultOf(kName)) {
    if (f->what < 0x80) return CodeOf(f->what);
    if (name) OtherName(f->what, name);
  }
  return code;
}

CCODE NWSMGetFirstName(const NWSM_NAME_LIST* names, NWSM_DATA_SET_NAME* name) {
  static const auto real = Service<decltype(&NWSMGetFirstName)>("NWSMGetFirstName");
  const CCODE code = real(names, name);
  if (const Fault* f = FaultOf(kName)) {
    if (f->what < 0x80) return CodeOf(f->what);
    if (name) OtherName(f->what, name);
  }
  return code;
}

// A read that says it read more than it was asked for, or less, or nothing, or whose bytes
// are others.
CCODE NWSMTSReadDataSet(NWSM_HANDLE connection, NWSM_HANDLE dataSet, uint32_t size,
                        uint32_t* bytesRead, void* buffer) {
  static const auto real = Service<decltype(&NWSMTSReadDataSet)>("NWSMTSReadDataSet");
  const CCODE code = real(connection, dataSet, size, bytesRead, buffer);
  if (const Fault* f = FaultOf(kRead)) {
    if (f->what < 0x80) return CodeOf(f->what);
    if (bytesRead) {
      switch (f->what & 3) {
        case 0:
          *bytesRead = size + 1 + (f->what >> 2);
          break;
        case 1:
          *bytesRead = 0;
          break;
        case 2:
          *bytesRead = *bytesRead / 2;
          break;
        default:
          if (buffer) memset(buffer, f->what, std::min<uint32_t>(*bytesRead, size));
          break;
      }
    }
  }
  return code;
}

CCODE NWSMTSOpenDataSetForBackup(NWSM_HANDLE connection, NWSM_HANDLE sequence, uint32_t mode,
                                 NWSM_HANDLE* dataSet) {
  static const auto real =
      Service<decltype(&NWSMTSOpenDataSetForBackup)>("NWSMTSOpenDataSetForBackup");
  if (const Fault* f = FaultOf(kOpen)) return CodeOf(f->what);
  return real(connection, sequence, mode, dataSet);
}

CCODE NWSMTSScanTargetServiceResource(NWSM_HANDLE connection, NWSM_HANDLE* sequence, char* name) {
  static const auto real =
      Service<decltype(&NWSMTSScanTargetServiceResource)>("NWSMTSScanTargetServiceResource");
  const CCODE code = real(connection, sequence, name);
  if (const Fault* f = FaultOf(kResource)) {
    if (f->what < 0x80) return CodeOf(f->what);
    if (code == 0 && name) {
      // The whole buffer without its end, or another resource.
      if (f->what & 1)
        memset(name, 'r', NWSM_MAX_RESOURCE_NAME);
      else
        snprintf(name, NWSM_MAX_RESOURCE_NAME, "%s", (f->what & 2) ? "" : "OTHER:");
    }
  }
  return code;
}

CCODE NWSMTSListTargetServices(NWSM_HANDLE connection, const char* pattern, STRING_BUFFER** list) {
  static const auto real = Service<decltype(&NWSMTSListTargetServices)>("NWSMTSListTargetServices");
  const CCODE code = real(connection, pattern, list);
  if (const Fault* f = FaultOf(kServices)) {
    if (f->what < 0x80) return CodeOf(f->what);
    if (code == 0 && list && *list && (*list)->size > 1) {
      // Its end cut off, or a size larger than its text.
      if (f->what & 1)
        (*list)->string[(*list)->size - 1] = 'x';
      else
        (*list)->size = uint16_t((*list)->size + 100);
    }
  }
  return code;
}

CCODE NWSMTSGetNameSpaceTypeInfo(NWSM_HANDLE connection, int32_t nameSpaceType,
                                 int32_t* reverseOrder, STRING_BUFFER** firstSeparator,
                                 STRING_BUFFER** secondSeparator) {
  static const auto real =
      Service<decltype(&NWSMTSGetNameSpaceTypeInfo)>("NWSMTSGetNameSpaceTypeInfo");
  const CCODE code = real(connection, nameSpaceType, reverseOrder, firstSeparator, secondSeparator);
  if (const Fault* f = FaultOf(kNameSpace)) {
    if (f->what < 0x80) return CodeOf(f->what);
    if (code == 0 && reverseOrder) *reverseOrder = int32_t(f->what & 1);
  }
  return code;
}

}  // extern "C"

// The agent's exit function, which the plug-in calls itself: it comes back to the harness
// (defined first, -z muldefs).
extern "C" [[noreturn]] void VolbackupExit(int code) { throw vexa_fuzz::AgentExit{code}; }

namespace {

std::string volume;  // the simulated volume's directory (/vol of the service)

[[noreturn]] void EndAgent(int code) { throw vexa_fuzz::AgentExit{code}; }

void WriteSeeds() {
  using vexa_fuzz::TreeObject;
  const auto sized = [](std::string_view s) { return std::string(1, char(s.size())).append(s); };
  std::string tree = TreeObject(0, 0, "dir", 0x3F, 5);
  tree += TreeObject(1, 1, "file", 0x24, 7, std::string("\x0b\x00hello world", 13));
  tree += TreeObject(1, 0, "big", 0x24, 9, std::string("\x00\x90", 2) + std::string(36864, 'b'));
  tree += TreeObject(3, 1, "link", 0, 3, sized("../file"));
  tree += TreeObject(4, 0, "hard", 0, 3, std::string(1, '\0'));
  tree += TreeObject(0, 1, "sub", 0x3F, 5);
  tree += TreeObject(1, 2, "inner", 0x24, 7, std::string("\x02\x00ok", 4));
  const std::string none(1, '\0');
  vexa_fuzz::WriteSeed("tree", std::string(1, '\0') + none + tree);
  vexa_fuzz::WriteSeed("tree-hlink-small-blocks", std::string(1, '\x05') + none + tree);
  std::string other;
  for (uint8_t kind = 0; kind < kKinds; ++kind)
    other += std::string{char(kind), char(1), char(0x80 | kind)};
  vexa_fuzz::WriteSeed("every-answer-other", std::string(1, '\0') + char(kKinds) + other + tree);
  std::string codes;
  for (uint8_t kind = 0; kind < kKinds; ++kind)
    codes += std::string{char(kind), char(2), char(kind * 3)};
  vexa_fuzz::WriteSeed("every-answer-failing", std::string(1, '\0') + char(kKinds) + codes + tree);
  // The service disconnects at every scan's begin: the plug-in ends the agent through the
  // host's exit function.
  std::string begins;
  for (uint8_t nth = 0; nth < 4; ++nth) begins += std::string{char(kBegin), char(nth), char(9)};
  vexa_fuzz::WriteSeed("disconnected-at-every-scan",
                       std::string(1, '\0') + char(4) + begins + tree);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::StartLibrary("VOLBACKUP");
  IpcInit();
  if (vexa_fuzz::SeedDir()) {
    WriteSeeds();
    exit(0);
  }
  // The installation's plug-ins, the credentials the SMS library logs in with, the
  // simulated service's tree.
  const std::string root = vexa_fuzz::Work() + "/root";
  vexa_fuzz::MakeDirs(root + "/root");
  vexa_fuzz::MakeDirs(root + "/opt/vexa/lib");
  if (symlink(VEXA_STAGE_ROOT "/opt/vexa/lib/nw", (root + "/opt/vexa/lib/nw").c_str()) != 0)
    vexa_fuzz::Fail("cannot link the plug-in directory");
  void* const glue =
      dlopen(VEXA_STAGE_ROOT "/opt/vexa/lib/nw/libnwsmsglue.so", RTLD_NOW | RTLD_GLOBAL);
  using Store = int (*)(NwLoginUserInfo*);
  const Store store =
      glue ? reinterpret_cast<Store>(dlsym(glue, "NwLoginStoreUserInfoToSys")) : nullptr;
  NwLoginUserInfo record = {};
  memcpy(record.userName, "admin", 5);
  memcpy(record.password, "secret", 6);
  NwLoginSetPasswordLength(&record, 6);
  if (!store || store(&record) != 1) vexa_fuzz::Fail("cannot store the OES credentials");
  char real[PATH_MAX];
  vexa_fuzz::MakeDirs(vexa_fuzz::Work() + "/sms");
  if (!realpath((vexa_fuzz::Work() + "/sms").c_str(), real)) vexa_fuzz::Fail("no real path");
  setenv("KZ2SMSROOT", real, 1);
  setenv("KZ2NWOPENPAUSE", "0", 1);
  setenv("KZ2NWVOLUMES", "/vol", 1);
  volume = std::string(real) + "/vol";
  BdaExit = EndAgent;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  vexa_fuzz::RemoveTree(volume);
  if (mkdir(volume.c_str(), 0755) != 0) vexa_fuzz::Fail("cannot make the volume", volume);
  vexa_fuzz::Reader in(data, size);
  const uint8_t bits = in.Byte();
  for (auto& list : faults) list.clear();
  const uint8_t count = in.Byte();
  for (uint8_t i = 0; i < count && in.More(); ++i) {
    const uint8_t kind = in.Byte() % kKinds;
    const uint8_t nth = in.Byte();
    faults[kind].push_back({nth, in.Byte()});
  }
  vexa_fuzz::Tree tree;
  vexa_fuzz::MakeTree(in, volume, &tree);
  for (uint32_t& n : calls) n = 0;
  vexa_fuzz::BlockSinkStart((bits & 0x04) ? 4096 : 65536);

  static char volumeName[] = "/vol";
  opt = BdaOptions{};
  opt.type = 2;
  opt.hlink = (bits & 0x01) ? 1 : 0;
  opt.enhincr = -1;
  opt.startTime = 1700000000;
  opt.volume = volumeName;
  opt.blockSize = int32_t(vexa_fuzz::BlockSinkSize());
  twNextObjectId = 1;
  prof = BdaProfile{};
  prof.lastStatusTime = opt.startTime;
  g_ctf.selectionChanged = 0;
  previewOrBackup = 1;
  name_limit = 0;
  SysDirNext = 0;
  daOs = daOsDefault;
  NWSmsOptInit_Count = 0;
  try {
    if (BdaOesLoad(opt.volume) == 1) {
      SysInit();
      if (BdaOesSetUp() == 1) {
        if (!(bits & 0x02)) {
          opt.cataloguePass = 1;
          BdaOesWalk(1);
          opt.cataloguePass = 0;
        }
        if (RmWriteStart(1, uint32_t(opt.startTime), 0, 2, 0, 1, 0, 0, 0, "host:/vol", "",
                         "VOLBACKUP", "fuzz") != 1)
          vexa_fuzz::Fail("the stream's start record was not written");
        BdaOesWalk(0);
        RmWriteEnd(1, uint32_t(opt.startTime), uint32_t(opt.startTime), 0, 0);
      }
    }
  } catch (const vexa_fuzz::AgentExit& e) {
    if (getenv("VEXA_FUZZ_TRACE")) fprintf(stderr, "oesbackup: the agent ended with %d\n", e.code);
  }
  if (getenv("VEXA_FUZZ_TRACE"))
    fprintf(stderr, "oesbackup: %zu records\n", vexa_fuzz::BlockSinkRecords());
  BdaOesExit();
  while (SysDirNext > 0) bdaSwitch.CloseDir(&SysDirArray[SysDirNext - 1]);
  if (SysFile.descriptor >= 0 && bdaSwitch.CloseFile) bdaSwitch.CloseFile(&SysFile);
  TwFreeCatalog();
  CtfExit();
  opt = BdaOptions{};
  ErhClearErrorM("oesbackup_fuzz", __LINE__);
  vexa_fuzz::RemoveTree(volume);
  return 0;
}
