// Tests of the TSA connection table and login (nwsmsconn) against the simulated target
// service: the rows, the TSA name bounds, the stored credentials, one login per
// connection, login failures and release.
#include "netware/nwsmsconn.h"

#include "netware/nwsmstest.h"

namespace {

using nwsms_test::HostName;
using nwsms_test::Reported;
using nwsms_test::SmsTest;

// The simulated-service fixture as it is, with nothing added.
class NwSmsConn : public SmsTest {};

// Every row starts in SMS_STATE_SETUP with no connection, no options, no name-space information
// and the same four selection codes; row 1 has neither service nor host.
TEST_F(NwSmsConn, ConnectionTableRows) {
  ASSERT_EQ(NwSmsInitConnList(), 1);
  struct Row {
    uint32_t typeMask;
    const char* service;
    bool host;
  };
  // A null service means the row has no service name; host true means the row carries this
  // machine's name cut to SMS_HOSTNAME_SIZE characters.
  const Row rows[SMS_CONN_ROWS] = {{8, "Linux File System", true},
                                   {0, nullptr, false},
                                   {16, "GroupWise System", true},
                                   {32, "NetWare Cluster File System", false}};
  for (int i = 0; i < SMS_CONN_ROWS; ++i) {
    SCOPED_TRACE(i);
    const SmsConnEntry& e = smsConnList[i];
    EXPECT_EQ(e.typeMask, rows[i].typeMask);
    EXPECT_EQ(e.connection, 0u);
    EXPECT_EQ(e.state, SMS_STATE_SETUP);
    EXPECT_EQ(e.selectionCodes[0], 5u);
    EXPECT_EQ(e.selectionCodes[1], 4u);
    EXPECT_EQ(e.selectionCodes[2], 8u);
    EXPECT_EQ(e.selectionCodes[3], 9u);
    EXPECT_EQ(e.smsOpt, nullptr);
    EXPECT_EQ(e.nsInfo, nullptr);
    if (rows[i].service)
      EXPECT_STREQ(e.serviceName, rows[i].service);
    else
      EXPECT_EQ(e.serviceName, nullptr);
    if (rows[i].host)
      EXPECT_EQ(std::string(e.hostName), HostName().substr(0, SMS_HOSTNAME_SIZE));
    else
      EXPECT_EQ(e.hostName, nullptr);
  }
  // No virtual server is set here; the next test sets NCS_VirtualServer before the table is built.
  EXPECT_EQ(clusterEnvironment, 0);
}

TEST_F(NwSmsConn, ClusterRowTakesTheVirtualServer) {
  // Set before NwSmsInitConnList, after which the cluster row carries this host name, where the
  // previous test found none.
  NCS_VirtualServer = strdup("VSERVER1");
  ASSERT_EQ(NwSmsInitConnList(), 1);
  EXPECT_STREQ(smsConnList[SMS_CONN_CLUSTER_ROW].hostName, "VSERVER1");
}

// Host and service are joined by a dot, so a host of 96 - 1 - service length characters gives a
// 96-character name: with "Linux File System" (17) the host is 78 characters long.
TEST_F(NwSmsConn, TsaNameOfNinetySixCharactersIsTriedAndLongerIsRefused) {
  StoreCredentials("alice", "secret");
  ASSERT_EQ(NwSmsInitConnList(), 1);
  SmsConnEntry* row = &smsConnList[SMS_CONN_LINUX_FS_ROW];
  const std::string service = row->serviceName;
  const std::string host96(96 - 1 - service.size(), 'h');  // host "." service = 96
  // The host must be known to the simulator, or the connect would fail for another reason.
  NWSMSimAddHost(host96.c_str());
  EXPECT_EQ(TSAConnInit(row, host96.c_str()), 1);
  EXPECT_EQ(NWSMSimCallCount("NWSMConnectToTSA"), 1);
  EXPECT_EQ(std::string(NWSMSimLastTSAName()), host96 + "." + service);
  EXPECT_EQ(row->state, SMS_STATE_CONNECTED);
  // Released so the next NwSmsInitConnList starts a fresh table.
  ASSERT_EQ(NwSmsConnectionExit(), 1);

  ASSERT_EQ(NwSmsInitConnList(), 1);
  row = &smsConnList[SMS_CONN_LINUX_FS_ROW];
  const std::string host97 = host96 + "h";
  // One more character makes 97, refused before the service is called; the row is marked failed
  // and holds no connection.
  EXPECT_EQ(TSAConnInit(row, host97.c_str()), 0);
  EXPECT_EQ(NWSMSimCallCount("NWSMConnectToTSA"), 1);  // no further attempt
  EXPECT_EQ(row->state, SMS_STATE_FAILED);
  EXPECT_EQ(row->connection, 0u);
}

// A TSA that cannot be connected is reported with the cause the service gives: no
// connection (221/32759) because of a root that cannot be opened or an unknown agent.
TEST_F(NwSmsConn, ConnectionThatCannotBeMadeIsReportedWithItsCause) {
  // A plain file under the data directory gives the case of a root that is not a directory.
  StoreCredentials("alice", "secret");
  vexa_test::WriteFile(data_ + "/file", "x");
  const struct {
    const char* what;
    std::string root;
    const char* host;  // null: this host's row
    std::string cause;
  } cases[] = {
      {"missing root", data_ + "/missing", nullptr,
       "the root " + data_ +
           "/missing of the target service cannot be opened: No such file or "
           "directory (errno 2)"},
      {"root is a file", data_ + "/file", nullptr,
       "the root " + data_ +
           "/file of the target service cannot be opened: Not a directory "
           "(errno 20)"},
      {"unknown agent", data_, "nohost-e2e",
       "no target service agent is named nohost-e2e.Linux File System"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so Reported sees only this case's messages.
    vexa_test::reports.clear();
    NWSMSimSetRoot(c.root.c_str());
    ASSERT_EQ(NwSmsInitConnList(), 1);
    SmsConnEntry* row = &smsConnList[SMS_CONN_LINUX_FS_ROW];
    // With no host given the row's own host name is used, so only the root differs.
    EXPECT_EQ(TSAConnInit(row, c.host ? c.host : row->hostName), 0);
    EXPECT_EQ(row->state, SMS_STATE_FAILED);
    EXPECT_TRUE(Reported("[221:32759]") && Reported(c.cause))
        << (vexa_test::reports.empty() ? std::string("no report") : vexa_test::reports.back());
    // Released so the next case builds the table again from the start.
    ASSERT_EQ(NwSmsConnectionExit(), 1);
  }
}

// No credentials are stored, so no login is tried, and the TSA connection already made is released
// once.
TEST_F(NwSmsConn, MissingCredentialsAreReportedAndNoLoginIsTried) {
  ASSERT_EQ(NwSmsInitConnList(), 1);
  SmsConnEntry* row = &smsConnList[SMS_CONN_LINUX_FS_ROW];
  EXPECT_EQ(TSAConnInit(row, row->hostName), 0);
  EXPECT_TRUE(Reported("Error reading user info from sys (run QWLOGIN utility)."));
  EXPECT_EQ(NWSMSimCallCount("NWSMTSConnectToTargetService"), 0);
  EXPECT_EQ(NWSMSimCallCount("NWSMReleaseTSA"), 1);
  EXPECT_EQ(row->state, SMS_STATE_FAILED);
  EXPECT_EQ(row->connection, 0u);
}

TEST_F(NwSmsConn, ShortCredentialsFileIsRefused) {
  StoreCredentials("alice", "secret");
  const std::string file = root_ / "root/VEXA$CFG.DAT";
  // 2049 bytes is one short of the 2050-byte record the credentials reader accepts.
  ASSERT_EQ(truncate(file.c_str(), 2049), 0);
  ASSERT_EQ(NwSmsInitConnList(), 1);
  SmsConnEntry* row = &smsConnList[SMS_CONN_LINUX_FS_ROW];
  EXPECT_EQ(TSAConnInit(row, row->hostName), 0);
  EXPECT_TRUE(Reported("Error reading user info from sys (run QWLOGIN utility)."));
  EXPECT_EQ(NWSMSimCallCount("NWSMTSConnectToTargetService"), 0);
}

// Both trees under /vol land on the Linux file system row; one TSA connect and one login show that
// the row is shared rather than opened per resource.
TEST_F(NwSmsConn, TwoResourcesOnOneConnectionLogInOnce) {
  const std::vector<const char*> trees = {"/a", "/b"};
  Connect("/vol", trees);
  int resources = 0;
  for (SmsResource* r = selectedResList; r; r = r->next) {
    EXPECT_EQ(r->connection, &smsConnList[SMS_CONN_LINUX_FS_ROW]);
    ++resources;
  }
  EXPECT_EQ(resources, 2);
  EXPECT_EQ(NWSMSimCallCount("NWSMConnectToTSA"), 1);
  EXPECT_EQ(NWSMSimCallCount("NWSMTSConnectToTargetService"), 1);
  EXPECT_EQ(smsConnList[SMS_CONN_LINUX_FS_ROW].state, SMS_STATE_CONNECTED);
  ASSERT_NE(smsConnList[SMS_CONN_LINUX_FS_ROW].nsInfo, nullptr);
  EXPECT_EQ(smsConnList[SMS_CONN_LINUX_FS_ROW].nsInfo->nameSpaceType, 2);
}

// Each case rebuilds the simulator and the credentials; failCall makes the named call fail once
// with access denied, and otherwise a different password makes the login itself fail.
TEST_F(NwSmsConn, LoginFailuresLeaveTheRowFailedAndHoldNothing) {
  struct Case {
    const char* name;
    const char* failCall;  // null: the login is refused by the credentials
    // 0 where listing target services fails, since no target service is held yet; the TSA itself
    // is released once in every case.
    int targetReleases;
  };
  const Case cases[] = {
      {"wrong password", nullptr, 1},
      {"no target service listed", "NWSMTSListTargetServices", 0},
      {"no name-space information", "NWSMTSGetNameSpaceTypeInfo", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NWSMSimReset();
    NWSMSimSetRoot(data_.c_str());
    StoreCredentials("alice", "secret");
    if (c.failCall)
      NWSMSimFailNext(c.failCall, NWSMTS_ACCESS_DENIED, 1);
    else
      NWSMSimSetCredentials("alice", "other");
    ASSERT_EQ(NwSmsInitConnList(), 1);
    ASSERT_EQ(NwSmsCmnInitResourceList("/vol", nullptr, 0, 0, 0, 0), 1);
    EXPECT_EQ(NwSmsConnectionInit(), 0);
    const SmsConnEntry& row = smsConnList[SMS_CONN_LINUX_FS_ROW];
    EXPECT_EQ(row.state, SMS_STATE_FAILED);
    EXPECT_EQ(row.connection, 0u);
    EXPECT_EQ(NWSMSimCallCount("NWSMReleaseTSA"), 1);
    EXPECT_EQ(NWSMSimCallCount("NWSMTSReleaseTargetService"), c.targetReleases);
    // Frees the resource list and the rows, so the next case starts empty.
    NwSmsCmnFree();
  }
}

// Every row, used or not, ends released and holding nothing.
TEST_F(NwSmsConn, ReleaseFreesEveryRowAndReportsAFailedRelease) {
  Connect("/vol");
  EXPECT_EQ(NwSmsCmnFree(), 1);
  for (const SmsConnEntry& e : smsConnList) {
    EXPECT_EQ(e.state, SMS_STATE_RELEASED);
    EXPECT_EQ(e.connection, 0u);
    EXPECT_EQ(e.hostName, nullptr);
    EXPECT_EQ(e.nsInfo, nullptr);
  }
  EXPECT_EQ(selectedResList, nullptr);
  EXPECT_EQ(NWSMSimCallCount("NWSMTSReleaseTargetService"), 1);
  EXPECT_EQ(NWSMSimCallCount("NWSMReleaseTSA"), 1);

  Connect("/vol");
  // A failed TSA release makes NwSmsCmnFree return 0, yet the row's connection is still cleared.
  NWSMSimFailNext("NWSMReleaseTSA", NWSMDR_INVALID_CONNECTION, 1);
  EXPECT_EQ(NwSmsCmnFree(), 0);
  EXPECT_EQ(smsConnList[SMS_CONN_LINUX_FS_ROW].connection, 0u);
}

// The GroupWise row gets name-space type -2 at login, and it still reads -2 after NwSmsCheckNSInfo
// asks the service again, two calls in all.
TEST_F(NwSmsConn, GroupWiseRowKeepsItsNameSpaceType) {
  StoreCredentials("alice", "secret");
  ASSERT_EQ(NwSmsInitConnList(), 1);
  SmsConnEntry* row = &smsConnList[SMS_CONN_GROUPWISE_ROW];
  ASSERT_EQ(TSAConnInit(row, row->hostName), 1);
  ASSERT_NE(row->nsInfo, nullptr);
  EXPECT_EQ(row->nsInfo->nameSpaceType, -2);
  SmsResource resource = {};
  resource.connection = row;
  EXPECT_EQ(NwSmsCheckNSInfo(&resource), 1);
  EXPECT_EQ(row->nsInfo->nameSpaceType, -2);
  EXPECT_EQ(NWSMSimCallCount("NWSMTSGetNameSpaceTypeInfo"), 2);
}

}  // namespace
