// Shared fixture of the restore switch tests: the POSIX layer alone in the switch, a
// fresh output tree (TempDir) whose root is the trusted prefix, the reports captured
// (tests/reportlog.h), the real system calls in daOs, and elements built on
// names the fixture keeps alive.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <string>
#include <vector>

#include "cmn/cat/nlscat.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdaposix.h"
#include "da/rda/rdasw.h"
#include "reportlog.h"
#include "testutil.h"

namespace rda_test {

using vexa_test::CaptureConsole;
using vexa_test::CaptureReport;
using vexa_test::Holds;
using vexa_test::LevelOf;
using vexa_test::ReportsOf;

// The length of the trusted prefix: the current tree root and what lies above it.
inline std::string& TrustedRoot() {
  static std::string root;
  return root;
}

inline size_t TrustedPrefix(const char* path) {
  const std::string& root = TrustedRoot();
  if (root.empty() || strncmp(path, root.c_str(), root.size()) != 0) return 0;
  const char next = path[root.size()];
  return next == '/' || next == '\0' ? root.size() : 0;
}

class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opt = RdaOptions{};
    opt.overwriteMode = RDA_OVERWRITE_MERGE;
    opt.curTree = -1;
    NlsOpenCatalog();
    ErhExit();
    ErhInit(0);
    vexa_test::CaptureReports();
    daOs = daOsDefault;
    ReleaseVolume();
    bdaSwitch = RdaFsSwitch{};
    ASSERT_EQ(PosixInit(), 1);
    ASSERT_FALSE(root_.path().empty());
    TrustedRoot() = root_.path();
    sysTrustedPrefix = TrustedPrefix;
    PosixDropParentCache();
  }

  void TearDown() override {
    if (SysDirNext > 0) bdaSwitch.CloseDir(&RdaSysDir);
    if (SysFile.descriptor >= 0) close(SysFile.descriptor);
    SysFile = RdaSysFile{nullptr, 0, SYS_FILE_CLOSED, 0, 0, 0, -1, 0};
    daOs = daOsDefault;
    sysTrustedPrefix = nullptr;
    TrustedRoot().clear();
    PosixDropParentCache();
    ReleaseVolume();
    ErhExit();
  }

  static void ReleaseVolume() {
    if (SysVolume.path) safe_free(const_cast<char*>(SysVolume.path), "rdaswtest.h", __LINE__);
    SysVolume = BdaSysVolume{};
  }

  // An element for `path` whose name the fixture keeps alive.
  RdaActElement Element(const std::string& path, uint32_t type, uint32_t mode = 0) {
    names_.push_back(path);
    RdaActElement element{};
    element.objFullName = names_.back().data();
    element.objType = type;
    element.objMode = mode;
    element.objID = static_cast<uint32_t>(names_.size());
    element.restStatus = RS_CREATE;
    return element;
  }

  std::string Path(const std::string& leaf) const { return root_ / leaf; }

  vexa_test::TempDir root_;     // the output tree
  vexa_test::TempDir outside_;  // what must never be touched
  std::list<std::string> names_;
};

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

}  // namespace rda_test
