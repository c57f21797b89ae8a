// Installation directories: every directory relocated below KZ2_INSTALLROOT, roots that
// are ignored, the helper directory under both its names, and putting one directory back.
#include "cmn/cmndirs.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testutil.h"

namespace {

using vexa_test::EnvGuard;

struct Dir {
  const char* name;
  char* dir;
  const char* path;  // the documented default
};

const Dir kDirs[] = {
    {"cmnZorBase", cmnZorBase, "/opt/vexa"},
    {"cmnZorNls", cmnZorNls, "/opt/vexa/lib/nls"},
    {"cmnZorHelp", cmnZorHelp, "/opt/vexa/gui/help"},
    {"cmnZorLBin", cmnZorLBin, "/opt/vexa/lbin"},
    {"cmnZorConfigClient", cmnZorConfigClient, "/etc/opt/vexa/client"},
    {"cmnZorVar", cmnZorVar, "/var/opt/vexa"},
    {"cmnZorLog", cmnZorLog, "/var/opt/vexa/log"},
    {"cmnZorLogCM", cmnZorLogCM, "/var/opt/vexa/server/log"},
    {"cmnZorTmp", cmnZorTmp, "/var/opt/vexa/tmp"},
};

// Each test chooses its own root; the one the test program runs with comes back after it.
class InstallDirs : public ::testing::Test {
 protected:
  void TearDown() override {
    root_.reset();
    CmnResetDirs();
  }
  void UseRoot(const char* root) {
    root_.reset();
    root_.emplace("KZ2_INSTALLROOT", root);
    CmnResetDirs();
  }
  std::optional<EnvGuard> root_;
};

TEST_F(InstallDirs, EveryDirectoryMovesBelowTheRoot) {
  UseRoot("/srv/tree//");  // trailing separators are dropped
  for (const Dir& d : kDirs) {
    EXPECT_EQ(std::string(d.dir), std::string("/srv/tree") + d.path) << d.name;
  }
}

TEST_F(InstallDirs, RootThatIsEmptyOrUnsetOrTheTopIsNoRoot) {
  for (const char* root : {"", "/", "//", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(root ? root : "(unset)");
    UseRoot(root);
    for (const Dir& d : kDirs) EXPECT_STREQ(d.dir, d.path) << d.name;
  }
}

// A relative root (as a build's "build/stage") is below the current directory, never the
// default tree in its place.
TEST_F(InstallDirs, RelativeRootIsTakenFromTheCurrentDirectory) {
  vexa_test::TempDir work;
  vexa_test::CwdGuard cwd(work.path());
  const std::string here = std::filesystem::current_path().string();
  for (const char* root : {"build/stage", "build/stage/", "./stage", "../up"}) {
    SCOPED_TRACE(root);
    UseRoot(root);
    std::string expected = here + "/" + root;
    while (expected.back() == '/') expected.pop_back();
    for (const Dir& d : kDirs) EXPECT_EQ(std::string(d.dir), expected + d.path) << d.name;
  }
}

// A root that leaves no room for the directories below it is refused on standard error,
// not dropped without a word.
TEST_F(InstallDirs, RootTooLongIsRefusedWithAMessage) {
  const std::string root = "/" + std::string(CMN_DIR_MAX, 'r');
  testing::internal::CaptureStderr();
  UseRoot(root.c_str());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("KZ2_INSTALLROOT"), std::string::npos) << said;
  EXPECT_NE(said.find("is not used"), std::string::npos) << said;
  for (const Dir& d : kDirs) EXPECT_STREQ(d.dir, d.path) << d.name;
}

TEST_F(InstallDirs, HelperDirectoryHasOneStorageUnderBothNames) {
  UseRoot("/r");
  EXPECT_EQ(static_cast<void*>(cmnZorBin), static_cast<void*>(cmnZorLBin));
  snprintf(cmnZorLBin, CMN_DIR_MAX, "%s", "/elsewhere/lbin");
  EXPECT_STREQ(cmnZorBin, "/elsewhere/lbin");
}

TEST_F(InstallDirs, ResetDirPutsBackOnlyTheDirectoryNamed) {
  UseRoot("/r");
  snprintf(cmnZorHelp, CMN_DIR_MAX, "%s", "/r/opt/vexa/gui/help/de");
  snprintf(cmnZorNls, CMN_DIR_MAX, "%s", "/changed");
  EXPECT_EQ(CmnResetDir(cmnZorHelp), 0);
  EXPECT_STREQ(cmnZorHelp, "/r/opt/vexa/gui/help");
  EXPECT_STREQ(cmnZorNls, "/changed");
  char other[CMN_DIR_MAX] = "/x";
  EXPECT_EQ(CmnResetDir(other), -1);
  EXPECT_STREQ(other, "/x");
  EXPECT_EQ(CmnResetDir(nullptr), -1);
}

}  // namespace
