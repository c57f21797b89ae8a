// Shared by the raw restore's tests: a fixture whose restore switch serves regular files
// in a TempDir as the "devices" (CheckExist, OpenFile, IsMounted, CheckDev, Capacity,
// RestoreRaw, CloseFile are fakes a test configures: device size, a device that refuses
// writes that are not whole blocks of a given size, a mounted or non-raw device), record
// streams served through rawRecordSource (built with rdastream.h), sections in opt, every
// report kept with its level, and the real decoding and compression libraries.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "cmn/cat/nlscat.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "da/rda/rawmgr.h"
#include "da/rda/rawrest.h"
#include "da/rda/rdadec.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdastat.h"
#include "da/rda/rdasw.h"
#include "kompa/kompa.h"
#include "rda/rdastream.h"
#include "rdaswtest.h"
#include "testutil.h"

namespace raw_test {

using rda_stream::Obj;
using rda_stream::Stream;
using rda_test::LevelOf;
using rda_test::ReportsOf;

// How the fake devices behave.
struct DeviceFakes {
  std::map<std::string, uint64_t> sizes;  // device size by path (absent: the file's size)
  size_t wholeBlock = 0;    // >0: writes whose length is not a multiple are refused (state 49)
  bool refuseAll = false;   // every write refused as a short write
  bool failWrites = false;  // every write fails (not a short-write refusal)
  bool mounted = false;
  bool rawDisk = true;         // CheckDev
  bool capacityFails = false;  // Capacity probe fails
  std::vector<size_t> writes;  // lengths asked, in order (refused ones included)
  int opens = 0;
  int closes = 0;
};

inline DeviceFakes& Fakes() {
  static DeviceFakes fakes;
  return fakes;
}

inline int FakeCheckExist(const char* path, int32_t* type) {
  struct stat st;
  if (lstat(path, &st) != 0) return 0;
  *type = S_ISCHR(st.st_mode) ? OBJ_CDEV : OBJ_FILE;
  return 1;
}

inline RdaSysFile* FakeOpenFile(RdaActElement* element) {
  SysFile = RdaSysFile{element, 0, SYS_FILE_OPEN, element->objSize, 0, 0, -1, 0};
  SysFile.descriptor = open(element->objFullName, O_RDWR | O_CLOEXEC);
  if (SysFile.descriptor < 0) {
    SysFile.state = SYS_FILE_FAILED;
    SysFile.size = 0;
  } else {
    ++Fakes().opens;
  }
  return &SysFile;
}

inline int FakeIsMounted(RdaSysFile*) { return Fakes().mounted ? 1 : 0; }
inline int FakeCheckDev(RdaSysFile*) { return Fakes().rawDisk ? 1 : 0; }

inline int FakeCapacity(RdaSysFile* file) {
  if (Fakes().capacityFails) {
    errno = ESPIPE;
    return 0;
  }
  const std::string path = file->element->objFullName;
  const auto it = Fakes().sizes.find(path);
  struct stat st;
  fstat(file->descriptor, &st);
  file->size = it != Fakes().sizes.end() ? it->second : static_cast<uint64_t>(st.st_size);
  return 1;
}

inline int FakeRestoreRaw(RdaSysFile* file, const char* buffer, size_t length) {
  DeviceFakes& f = Fakes();
  f.writes.push_back(length);
  if (f.failWrites) return 0;
  if (f.refuseAll || (f.wholeBlock > 0 && length % f.wholeBlock != 0)) {
    file->state = RDA_FILE_SHORT_WRITE;
    return 0;
  }
  if (write(file->descriptor, buffer, length) != static_cast<ssize_t>(length)) return 0;
  file->size += length;
  return 1;
}

inline int FakeCloseFile(RdaSysFile* file) {
  if (file->descriptor >= 0) {
    close(file->descriptor);
    ++Fakes().closes;
  }
  file->descriptor = -1;
  if (file->state == SYS_FILE_OPEN) file->state = SYS_FILE_CLOSED;
  return 1;
}

inline time_t FixedClock() { return 1700000000; }

class RawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    stream_ = Stream{};
    OptFreeAll();
    opt = RdaOptions{};
    opt.curTree = -1;
    opt.restKind = RDA_REST_RAW;
    SectRecInit(&opt.sections, RDA_OPT_LIST_SIZE);
    rdaOptRawRestore = 1;
    NlsOpenCatalog();
    ErhExit();
    ErhInit(0);
    ErhSetHooks(nullptr, rda_test::CaptureReport, rda_test::CaptureConsole);
    vexa_test::reports.clear();
    Fakes() = DeviceFakes{};
    bdaSwitch = RdaFsSwitch{};
    bdaSwitch.CheckExist = FakeCheckExist;
    bdaSwitch.OpenFile = FakeOpenFile;
    bdaSwitch.IsMounted = FakeIsMounted;
    bdaSwitch.CheckDev = FakeCheckDev;
    bdaSwitch.Capacity = FakeCapacity;
    bdaSwitch.RestoreRaw = FakeRestoreRaw;
    bdaSwitch.CloseFile = FakeCloseFile;
    SysFile = RdaSysFile{nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
    daOs = daOsDefault;
    prof = RdaProfile{};
    rdaStatClock = FixedClock;
    prof.lastStatus = static_cast<int32_t>(FixedClock());
    drCompleted = 0;
    curRec = nullptr;
    rawBlockCount = 0;
    RawRestInit();
    rda_stream::Served() = &stream_;
    rda_stream::ServedState() = STATE_RUN;
    rawRecordSource = RawRecordSource{rda_stream::StubRead, rda_stream::StubState};
    // The once-per-run notices of the decoding module start afresh in every test.
    DeIdShown = 0;
    DcIdShown = 0;
    DeErhFirst = 1;
    DcErhFirst = 1;
    RdaDecSetUp();
  }

  void TearDown() override {
    if (SysFile.descriptor >= 0) close(SysFile.descriptor);
    SysFile = RdaSysFile{nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
    RawMgrFree();
    RdaDecExit();
    rawRecordSource = rawRecordSourceDefault;
    rda_stream::Served() = nullptr;
    rdaStatClock = nullptr;
    OptFreeAll();
    ErhExit();
  }

  // A section restored from the backed-up `name` onto the regular file `device` (created
  // with `deviceBytes` zero bytes).
  std::string Section(const std::string& name, const std::string& leaf, size_t deviceBytes) {
    const std::string device = dir_ / leaf;
    vexa_test::WriteFile(device, std::string(deviceBytes, '\0'));
    RdaNameEntry* const entry = SectAdd(&opt.sections, name.c_str());
    entry->newName = strdup_safe(device);
    return device;
  }

  static char* strdup_safe(const std::string& text) {
    char* const copy = static_cast<char*>(safe_malloc(text.size() + 1, "rawtest.h", __LINE__));
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
  }

  static int Pending(int index) { return opt.sections.entries[index]->pending; }

  // A raw section object: attribute record of a character device, its data in records of
  // at most `chunk` bytes, the object end.
  void Object(uint32_t id, const std::string& name, const std::string& data, uint64_t size,
              size_t chunk = 30000) {
    Obj o;
    o.id = id;
    o.type = OBJ_CDEV;
    o.mode = S_IFCHR | 0600;
    o.size = size;
    o.name = name;
    stream_.Attr(o);
    stream_.DataChunks(id, data, chunk);
    stream_.End(id);
  }

  // Bytes that do not compress away.
  static std::string Pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
      x = x * 1103515245u + 12345u;
      s[i] = static_cast<char>(x >> 16);
    }
    return s;
  }

  vexa_test::TempDir dir_;
  Stream stream_;
};

}  // namespace raw_test
