// Host look-up, the local-address test, the address list, host comparison and port
// ranges. No test waits on a real resolver: names come from VEXA_HOSTS, from /etc/hosts
// ("localhost"), as dotted addresses, or from a scripted resolver and interface list
// installed through ipcSysOps.
#include "ipc/ipchost.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/erh.h"
#include "cmn/safemem.h"
#include "ipc/ipc.h"
#include "ipc/ipcsys.h"
#include "ipc/ipctest.h"
#include "testutil.h"

// Exercises host look-up, the local-address test, the interface address list, host comparison and
// port-range selection. Inputs are set per case through EnvGuard, and system calls are swapped
// through the ipcSysOps hook table. The fixture resets that table and the error state around every
// test. It also installs a counting sleep, so retry loops run instantly and can be counted.
// Helpers script the resolver's return code or build a fake interface list in file-level storage.
// Each test then checks return values, resolver call counts and the recorded error code and text.
CMN_SOURCE_ID("tests/ipc/ipchost_test.cpp");

using ipc_test::ClearError;
using vexa_test::EnvGuard;

namespace {

// Shared between the fake hooks and the tests; SetUp zeroes them, and the table-driven tests zero
// them again before each case.
int resolverCalls;
int resolverAnswer;
int pauses;

// Ignores its arguments and never fills the result list, so only the scripted return code matters;
// the call count shows whether VEXA_HOSTS answered before the resolver was asked.
int ScriptedResolver(const char*, const char*, const struct addrinfo*, struct addrinfo**) {
  ++resolverCalls;
  return resolverAnswer;
}

// Stands in for ipcSysOps.sleepMs; tests expect exactly one pause between consecutive resolver
// attempts, so pauses equals calls minus one.
void CountingSleep(long) { ++pauses; }

struct FakeInterface {
  // Flags take IFF_UP and IFF_LOOPBACK bits, and an interface with no IFF_UP counts as down.
  const char* address;  // null: an entry without an address
  unsigned flags;
};

// The fake getifaddrs hands out pointers into these vectors, so they must outlive the call; they
// are rebuilt on each call, which invalidates earlier lists.
std::vector<FakeInterface> fakeInterfaces;
std::vector<struct ifaddrs> ifStore;
std::vector<struct sockaddr_in> addrStore;

// assign() value-initialises every entry, so an interface without an address keeps a null
// ifa_addr.
int FakeGetifaddrs(struct ifaddrs** out) {
  ifStore.assign(fakeInterfaces.size(), {});
  addrStore.assign(fakeInterfaces.size(), {});
  for (size_t i = 0; i < fakeInterfaces.size(); ++i) {
    struct ifaddrs& ifa = ifStore[i];
    ifa.ifa_name = const_cast<char*>("fake");
    ifa.ifa_flags = fakeInterfaces[i].flags;
    if (fakeInterfaces[i].address) {
      addrStore[i].sin_family = AF_INET;
      inet_pton(AF_INET, fakeInterfaces[i].address, &addrStore[i].sin_addr);
      ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&addrStore[i]);
    }
    // Chains the entries in order, and the last one gets a null ifa_next; an empty list yields a
    // null head.
    ifa.ifa_next = i + 1 < fakeInterfaces.size() ? &ifStore[i + 1] : nullptr;
  }
  *out = ifStore.empty() ? nullptr : &ifStore[0];
  return 0;
}

// Does nothing because the vectors own all storage handed out by FakeGetifaddrs.
void FakeFreeifaddrs(struct ifaddrs*) {}

// Follows the getifaddrs failure convention of -1 with errno set, which the code under test
// reports as ERH_SYSTEM.
int FailingGetifaddrs(struct ifaddrs**) {
  errno = ENOMEM;
  return -1;
}

// Turns four raw network-order address bytes into dotted text; yields an empty string if
// conversion fails.
std::string AddressText(const char* raw) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, raw, text, sizeof text);
  return text;
}

uint32_t HostOrder(const char* dotted) {
  struct in_addr a;
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

std::string OwnName() {
  char name[256] = "";
  // Passing one byte less than the buffer keeps the final zero, so the name stays terminated even
  // if truncated.
  gethostname(name, sizeof name - 1);
  return name;
}

class IpcHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IpcSysOpsReset();
    ClearError();
    resolverCalls = 0;
    // Only sets the default code; the real resolver stays installed until ScriptResolver swaps it
    // in.
    resolverAnswer = EAI_NONAME;
    pauses = 0;
    ipcSysOps.sleepMs = CountingSleep;
  }
  void TearDown() override {
    IpcSysOpsReset();
    ClearError();
  }
  void ScriptResolver(int answer) {
    resolverAnswer = answer;
    ipcSysOps.getaddrinfo = ScriptedResolver;
  }
  void FakeInterfaces(std::vector<FakeInterface> list) {
    fakeInterfaces = std::move(list);
    ipcSysOps.getifaddrs = FakeGetifaddrs;
    ipcSysOps.freeifaddrs = FakeFreeifaddrs;
  }
};

// ---- Look-up ---------------------------------------------------------------------------

TEST_F(IpcHostTest, HostTableAnswersBeforeTheResolver) {
  struct Case {
    const char* table;
    const char* name;
    const char* address;  // null: not in the table
  };
  // The table is colon-separated name:address pairs with whitespace around fields ignored. A
  // prefix such as "alph" or a dotted address does not match a name. A pair with a bad address is
  // skipped without hiding later pairs, and a lone name with no address never matches.
  const Case cases[] = {
      {"alpha:10.0.0.1:beta:10.0.0.2", "beta", "10.0.0.2"},
      {"alpha:10.0.0.1:beta:10.0.0.2", "alpha", "10.0.0.1"},
      {"alpha:10.0.0.1:beta:10.0.0.2", "alph", nullptr},
      {"alpha:10.0.0.1:beta:10.0.0.2", "10.0.0.1", nullptr},
      {" alpha : 10.0.0.1 :\tbeta:10.0.0.2 ", "alpha", "10.0.0.1"},
      {"gamma:not-an-address:delta:10.0.0.4", "gamma", nullptr},
      {"gamma:not-an-address:delta:10.0.0.4", "delta", "10.0.0.4"},
      {"epsilon", "epsilon", nullptr},
  };
  ScriptResolver(EAI_NONAME);
  for (const Case& c : cases) {
    EnvGuard table("VEXA_HOSTS", c.table);
    resolverCalls = 0;
    ClearError();
    const struct hostent* const entry = IpcGetHostByName(c.name, 10, 1);
    // A miss falls through to the resolver exactly once, and EAI_NONAME is recorded as
    // HOST_NOT_FOUND.
    if (!c.address) {
      EXPECT_EQ(entry, nullptr) << c.table << " / " << c.name;
      EXPECT_EQ(resolverCalls, 1) << c.name;
      EXPECT_EQ(ErhErrno(), IPC_RESOLVER_HOST_NOT_FOUND);
      EXPECT_STREQ(ErhSysErrorStr(), "HOST_NOT_FOUND");
      continue;
    }
    // A table hit yields one IPv4 address, no aliases and the asked-for name, without touching the
    // resolver.
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_EQ(resolverCalls, 0) << c.name;
    EXPECT_STREQ(entry->h_name, c.name);
    EXPECT_EQ(entry->h_addrtype, AF_INET);
    EXPECT_EQ(entry->h_length, 4);
    ASSERT_NE(entry->h_addr_list[0], nullptr);
    EXPECT_EQ(AddressText(entry->h_addr_list[0]), c.address);
    EXPECT_EQ(entry->h_addr_list[1], nullptr);
    EXPECT_EQ(entry->h_aliases[0], nullptr);
  }
}

TEST_F(IpcHostTest, TryAgainIsAskedAsOftenAsConfigured) {
  struct Case {
    const char* setting;
    int calls;
  };
  // KZ2_DNSTIMEOUT sets the attempt count for EAI_AGAIN. Unset or non-numeric gives 30, and "0"
  // still makes one attempt.
  const Case cases[] = {{nullptr, 30}, {"3", 3}, {"1", 1}, {"0", 1}, {"junk", 30}};
  ScriptResolver(EAI_AGAIN);
  for (const Case& c : cases) {
    EnvGuard attempts("KZ2_DNSTIMEOUT", c.setting);
    resolverCalls = 0;
    pauses = 0;
    ClearError();
    EXPECT_EQ(IpcGetHostByName("busy.example", 10, 1), nullptr);
    EXPECT_EQ(resolverCalls, c.calls) << (c.setting ? c.setting : "unset");
    EXPECT_EQ(pauses, c.calls - 1);
    EXPECT_EQ(ErhErrno(), IPC_RESOLVER_TRY_AGAIN);
    EXPECT_STREQ(ErhSysErrorStr(), "TRY_AGAIN");
  }
}

TEST_F(IpcHostTest, OtherResolverErrorsEndTheLookUpAtOnce) {
  struct Case {
    int answer;
    int code;
    const char* text;
  };
  // EAI_MEMORY is reported the same way as EAI_FAIL, and none of these codes is retried.
  const Case cases[] = {
      {EAI_NONAME, IPC_RESOLVER_HOST_NOT_FOUND, "HOST_NOT_FOUND"},
      {EAI_FAIL, IPC_RESOLVER_NO_RECOVERY, "NO_RECOVERY"},
      {EAI_NODATA, IPC_RESOLVER_NO_DATA, "NO_DATA"},
      {EAI_MEMORY, IPC_RESOLVER_NO_RECOVERY, "NO_RECOVERY"},
  };
  for (const Case& c : cases) {
    ScriptResolver(c.answer);
    resolverCalls = 0;
    ClearError();
    EXPECT_EQ(IpcGetHostByName("host.example", 10, 1), nullptr);
    EXPECT_EQ(resolverCalls, 1);
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(ErhErrno(), c.code);
    EXPECT_STREQ(ErhSysErrorStr(), c.text);
  }
  // Codes outside the known set get a fixed fallback text.
  EXPECT_STREQ(IpcResolverErrorText(99), "#UNKNOWN DNS ERROR#");
}

TEST_F(IpcHostTest, EmptyNameIsNotLookedUp) {
  ScriptResolver(EAI_NONAME);
  // Both the empty and the null name return before any resolver call.
  EXPECT_EQ(IpcGetHostByName("", 10, 1), nullptr);
  EXPECT_EQ(IpcGetHostByName(nullptr, 10, 1), nullptr);
  EXPECT_EQ(resolverCalls, 0);
}

TEST_F(IpcHostTest, ResolvesLocalhostAndDottedAddresses) {
  EnvGuard attempts("KZ2_DNSTIMEOUT", "1");
  EnvGuard table("VEXA_HOSTS", nullptr);
  for (const char* name : {"localhost", "127.0.0.1"}) {
    const struct hostent* const entry = IpcGetHostByName(name, 10, 1);
    ASSERT_NE(entry, nullptr) << name;
    bool loopback = false;
    for (char** p = entry->h_addr_list; *p; ++p) loopback |= AddressText(*p) == "127.0.0.1";
    EXPECT_TRUE(loopback) << name;
  }
}

// ---- Local test and address list -------------------------------------------------------

TEST_F(IpcHostTest, LocalMeansAnUpInterfaceThatIsNotLoopback) {
  // Loopback, an up entry with no address, an up address and a down address.
  FakeInterfaces({
      {"127.0.0.1", IFF_UP | IFF_LOOPBACK},
      {nullptr, IFF_UP},
      {"10.1.2.3", IFF_UP},
      {"10.9.9.9", 0},
  });
  struct Case {
    const char* name;
    int local;
  };
  // Only the up, non-loopback address counts, whether given dotted or through a table name like
  // "up"; an address on no interface gives 0.
  const Case cases[] = {
      {"10.1.2.3", 1}, {"10.9.9.9", 0}, {"127.0.0.1", 0}, {"10.7.7.7", 0}, {"up", 1},
  };
  EnvGuard table("VEXA_HOSTS", "up:10.1.2.3");
  for (const Case& c : cases) EXPECT_EQ(IpcIPIsLocal(c.name), c.local) << c.name;
  EXPECT_EQ(ErhErrno(), 0);

  ScriptResolver(EAI_NONAME);
  EXPECT_EQ(IpcIPIsLocal("nowhere.example"), -1);
  EXPECT_EQ(ErhErrno(), IPC_EHOSTNAME);

  ClearError();
  // The reset drops the fake interface pair before the failing getifaddrs is installed, and the
  // failure returns -5 rather than 0.
  IpcSysOpsReset();
  ipcSysOps.getifaddrs = FailingGetifaddrs;
  EXPECT_EQ(IpcIPIsLocal("10.1.2.3"), -5);
  EXPECT_EQ(ErhErrno(), ERH_SYSTEM);
}

TEST_F(IpcHostTest, AddressListStartsWithTheOwnNameAndHoldsNoDuplicates) {
  const std::string table = OwnName() + ":10.1.2.3";
  EnvGuard hosts("VEXA_HOSTS", table.c_str());
  FakeInterfaces({
      {"127.0.0.1", IFF_UP | IFF_LOOPBACK},
      {"10.1.2.3", IFF_UP},
      {"10.4.5.6", IFF_UP},
      {"10.9.9.9", 0},
      {"0.0.0.0", IFF_UP},
      {nullptr, IFF_UP},
      {"10.4.5.6", IFF_UP},
  });
  uint32_t* list = nullptr;
  ASSERT_EQ(ipc_listInterfaces(&list), 0);
  ASSERT_NE(list, nullptr);
  std::vector<uint32_t> got;
  // The list ends at a zero entry.
  for (uint32_t* p = list; *p; ++p) got.push_back(*p);
  SAFE_FREE(list);
  EXPECT_EQ(got, (std::vector<uint32_t>{HostOrder("10.1.2.3"), HostOrder("10.4.5.6")}));
  EXPECT_EQ(ErhErrno(), 0);
}

TEST_F(IpcHostTest, AddressListGoesOnWithoutInterfacesOrWithoutTheOwnName) {
  const std::string table = OwnName() + ":10.1.2.3";
  {
    EnvGuard hosts("VEXA_HOSTS", table.c_str());
    // A getifaddrs failure still gives success, with the list holding only the own-name address.
    ipcSysOps.getifaddrs = FailingGetifaddrs;
    uint32_t* list = nullptr;
    ASSERT_EQ(ipc_listInterfaces(&list), 0);
    EXPECT_EQ(list[0], HostOrder("10.1.2.3"));
    EXPECT_EQ(list[1], 0u);
    SAFE_FREE(list);
    EXPECT_EQ(ErhErrno(), 0);
  }
  {
    // An own name that does not resolve still yields the interface addresses without setting an
    // error.
    EnvGuard hosts("VEXA_HOSTS", nullptr);
    ScriptResolver(EAI_NONAME);
    FakeInterfaces({{"10.4.5.6", IFF_UP}});
    uint32_t* list = nullptr;
    ASSERT_EQ(ipc_listInterfaces(&list), 0);
    EXPECT_EQ(list[0], HostOrder("10.4.5.6"));
    EXPECT_EQ(list[1], 0u);
    SAFE_FREE(list);
    EXPECT_EQ(ErhErrno(), 0);
  }
  {
    EnvGuard hosts("VEXA_HOSTS", nullptr);
    ScriptResolver(EAI_NONAME);
    FakeInterfaces({});
    // The sentinel shows that the out pointer is set to null when the list is empty.
    uint32_t sentinel[1] = {7};
    uint32_t* list = sentinel;
    EXPECT_EQ(ipc_listInterfaces(&list), -1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(ErhErrno(), IPC_EHOSTNAME);
  }
}

TEST_F(IpcHostTest, HostsAreEqualWhenTheyShareAnAddress) {
  EnvGuard hosts("VEXA_HOSTS", "eqa:10.0.0.1:eqb:10.0.0.1:eqc:10.0.0.2");
  EXPECT_EQ(IpcIPIsEqual("eqa", "eqb"), 1);
  EXPECT_EQ(IpcIPIsEqual("eqa", "eqc"), 0);
  EXPECT_EQ(IpcIPIsEqual("eqc", "10.0.0.2"), 1);
  EXPECT_EQ(ErhErrno(), 0);

  ScriptResolver(EAI_NONAME);
  EXPECT_EQ(IpcIPIsEqual("unknown.example", "eqa"), -1);
  EXPECT_EQ(ErhErrno(), IPC_EHOSTNAME);
  // The unknown name is resolved once, and the repeat call below reuses the failure instead of
  // asking again.
  EXPECT_EQ(resolverCalls, 1);
  ClearError();
  // The failure is remembered for the same name in the same position.
  EXPECT_EQ(IpcIPIsEqual("unknown.example", "eqa"), -1);
  EXPECT_EQ(resolverCalls, 1);
  EXPECT_EQ(ErhErrno(), IPC_EHOSTNAME);
}

// ---- Port ranges -----------------------------------------------------------------------

TEST_F(IpcHostTest, PortRangeFollowsTheProgramAndTheEnvironment) {
  struct Case {
    const char* spec;
    const char* range;
    int result;
    int start;
    int end;
  };
  // Spec entries are separated by ';' or ',' with surrounding whitespace tolerated. With program
  // VOLBACKUP, an exact VOLBACKUP entry wins in either order, an "xBACK" entry applies and an
  // "xREST" one does not, and a valid entry survives a later broken one. A bad or missing spec
  // range falls back to KZ2PORTRANGE, which rejects a single number, reversed bounds, inner
  // spaces, a zero start and ends above the port range.
  const Case cases[] = {
      {"xBACK:5000-5010;VOLBACKUP:6000-6010", nullptr, 1, 6000, 6010},
      {"VOLBACKUP:6000-6010;xBACK:5000-5010", nullptr, 1, 6000, 6010},
      {"xBACK:5000-5010", nullptr, 1, 5000, 5010},
      {"xREST:5000-5010", nullptr, 0, 0, 0},
      {"VOLBACKUP:6010-6000", "7000-7005", 1, 7000, 7005},
      {"VOLBACKUP:6010-6000", nullptr, -1, 0, 0},
      {"VOLBACKUP:junk", nullptr, -1, 0, 0},
      {"VOLBACKUP:6000-6001;VOLBACKUP:junk", nullptr, 1, 6000, 6001},
      {" VOLRESTORE:7000-7001, VOLBACKUP:6000-6001", nullptr, 1, 6000, 6001},
      {":6000-6001;VOLBACKUP", "8000-8001", 1, 8000, 8001},
      {"OTHER:1000-2000", nullptr, 0, 0, 0},
      {nullptr, "5000", -1, 0, 0},
      {nullptr, "5000-4000", -1, 0, 0},
      {nullptr, " 5000-5002", 1, 5000, 5002},
      {nullptr, "5000 -5002", -1, 0, 0},
      {nullptr, "0-10", -1, 0, 0},
      {nullptr, "65000-70000", -1, 0, 0},
      {nullptr, nullptr, 0, 0, 0},
  };
  // The program name is process-wide, so it is saved and restored after the cases.
  const std::string saved = CmnGetProgname();
  CmnSetProgname("VOLBACKUP");
  for (const Case& c : cases) {
    EnvGuard spec("KZ2PORTRANGESPEC", c.spec);
    EnvGuard range("KZ2PORTRANGE", c.range);
    // -7 marks untouched outputs; whenever the result is not 1, start and end must keep it.
    int start = -7;
    int end = -7;
    const std::string label =
        std::string(c.spec ? c.spec : "-") + " | " + (c.range ? c.range : "-");
    EXPECT_EQ(IpcGetPortRange(&start, &end), c.result) << label;
    EXPECT_EQ(start, c.result == 1 ? c.start : -7) << label;
    EXPECT_EQ(end, c.result == 1 ? c.end : -7) << label;
  }
  CmnSetProgname(saved.c_str());
}

}  // namespace
