// Shared fixture of the SMS access library's tests: the host data the library expects from
// its agent (oeshost.cpp's, as in the agents) reset for every test, an installation root of
// its own per test (credentials file, cipher key), the simulated target service over a
// fresh data directory, and the reports captured
// (tests/reportlog.h).
#pragma once

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmn/cmndirs.h"
#include "cmn/erh.h"
#include "netware/nwlogin.h"
#include "netware/nwsmsconn.h"
#include "netware/nwsmserr.h"
#include "netware/nwsmsres.h"
#include "reportlog.h"
#include "sms/smsapi.h"
#include "smssimctl.h"
#include "testutil.h"

namespace nwsms_test {

using vexa_test::Reported;

inline std::string HostName() {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  return host;
}

class SmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    env_.emplace("KZ2_INSTALLROOT", root_.path().c_str());
    pause_.emplace("KZ2NWOPENPAUSE", "0");
    CmnResetDirs();
    ASSERT_EQ(mkdir((root_ / "root").c_str(), 0700), 0);
    std::filesystem::create_directories(root_ / "etc/opt/vexa/client");
    ASSERT_EQ(chmod((root_ / "etc/opt/vexa/client").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);
    // The staged message catalogue, so that reports can be packed and read back.
    std::filesystem::create_directories(root_ / "opt/vexa/lib");
    ASSERT_EQ(symlink(VEXA_STAGE_ROOT "/opt/vexa/lib/nls", (root_ / "opt/vexa/lib/nls").c_str()),
              0);
    NWSMSimReset();
    NWSMSimSetRoot(data_.c_str());
    ErhInit(ERH_LEVEL_WARNING);
    vexa_test::ClearReports();
    // Console texts are kept with the reports.
    ErhSetHooks(&previousHooks_, vexa_test::CaptureReport, vexa_test::CaptureReport);
    statInfo = SmsStatInfo{};
    objectOpenInfo = SmsObjectOpenInfo{};
    libopt = NwSmsLibOpt{};
    NCS_VirtualServer = nullptr;
    clusteredVolume = 0;
    NWSmsOptInit_Count = 0;
  }

  void TearDown() override {
    NwSmsCmnFree();
    ErhSetHooks(nullptr, previousHooks_.reportHook, previousHooks_.consoleHook);
    ErhClearErrorM("nwsmstest", 0);
    NWSMSimReset();
    if (NCS_VirtualServer) free(NCS_VirtualServer);
    NCS_VirtualServer = nullptr;
    pause_.reset();
    env_.reset();
    CmnResetDirs();
  }

  void StoreCredentials(const std::string& user, const std::string& password) {
    NwLoginUserInfo record = {};
    memcpy(record.userName, user.data(), user.size());
    memcpy(record.password, password.data(), password.size());
    NwLoginSetPasswordLength(&record, static_cast<uint16_t>(password.size()));
    ASSERT_EQ(NwLoginStoreUserInfoToSys(&record), 1);
  }

  // Connection table, one resource per tree of `volume`, logged in as alice.
  void Connect(const std::string& volume, std::vector<const char*> trees = {}) {
    StoreCredentials("alice", "secret");
    ASSERT_EQ(NwSmsInitConnList(), 1);
    ASSERT_EQ(NwSmsCmnInitResourceList(volume.c_str(), trees.data(), static_cast<int>(trees.size()),
                                       1, 0, 0),
              1);
    ASSERT_EQ(NwSmsConnectionInit(), 1);
    cResource = selectedResList;
  }

  void MakeFile(const std::string& rel, const std::string& content) {
    vexa_test::WriteFile(data_ + rel, content);
  }
  void MakeDir(const std::string& rel) { std::filesystem::create_directories(data_ + rel); }

  vexa_test::TempDir root_;
  const std::string data_ = root_ / "data";
  std::optional<vexa_test::EnvGuard> env_;
  std::optional<vexa_test::EnvGuard> pause_;
  ErhHooks previousHooks_{};
};

}  // namespace nwsms_test
