// Shared fixture of the backup filesystem switch tests: a fresh switch (SysInit), the
// staged catalogue, a report hook that keeps every report, the real system calls in
// daOs, and clean-up of whatever a test left open on the switch.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmn/cat/nlscat.h"
#include "cmn/erh.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdasw.h"
#include "reportlog.h"
#include "testutil.h"

namespace bda_test {

using vexa_test::CaptureConsole;
using vexa_test::CaptureReport;
using vexa_test::Holds;
using vexa_test::ReportsOf;

// An openat of the switch (daOs.openat) that refuses O_NOATIME with EPERM while
// refuseNoAtime is set, as the system does for a file of another owner.
inline bool refuseNoAtime = false;
inline int OpenRefusingNoAtime(int dirFd, const char* name, int flags, mode_t mode) {
  if (refuseNoAtime && (flags & O_NOATIME)) {
    errno = EPERM;
    return -1;
  }
  return openat(dirFd, name, flags, mode);
}

class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opt = BdaOptions{};
    opt.blockSize = 1024;
    NlsOpenCatalog();
    ErhExit();
    ErhInit(0);
    vexa_test::CaptureReports();
    daOs = daOsDefault;
    SysVolume = BdaSysVolume{};
    SysDirNext = 0;
    previewOrBackup = 1;
    name_limit = 0;
    showPosixCapacity = 0;
    ASSERT_EQ(SysInit(), 1);
  }

  void TearDown() override {
    while (SysDirNext > 0) bdaSwitch.CloseDir(&SysDirArray[SysDirNext - 1]);
    if (SysFile.descriptor >= 0) bdaSwitch.CloseFile(&SysFile);
    daOs = daOsDefault;
    ErhExit();
  }

  // Stat through the switch into `obj`, which keeps a pointer to the path text: the
  // text must outlive the object (hence no temporaries).
  bool Stat(const std::string& path, BdaObjStat* obj) {
    *obj = BdaObjStat{};
    return bdaSwitch.StatObj(path.c_str(), obj) == 1;
  }
  bool Stat(std::string&& path, BdaObjStat* obj) = delete;
  bool Stat(const char* path, BdaObjStat* obj) = delete;

  // Reads the open SysFile to its end in pieces of `chunk` bytes.
  static std::string ReadAll(BdaSysFile* file, size_t chunk) {
    std::string data;
    std::vector<char> buffer(chunk);
    while (file->state == SYS_FILE_OPEN) {
      const int64_t got = bdaSwitch.ReadFile(file, buffer.data(), buffer.size());
      if (got > 0) data.append(buffer.data(), static_cast<size_t>(got));
    }
    return data;
  }

  vexa_test::TempDir dir_;
};

}  // namespace bda_test
