// The OES browse plug-in in a test host: this program links the browse agent's library
// and the transport whole and exports their symbols, defines the host-only data, and
// loads the staged libnwbrowse.so with global scope. Listings of a directory tree run
// through the simulated target service (inside the plug-in) and reach the session
// manager's end of a socket pair as 1813 chunks and message 5.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmn/cmndirs.h"
#include "cmn/cmninit.h"
#include "cmn/erh.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdasw.h"
#include "da/brw/fsbrowse.h"
#include "da/dacmn/dacmn.h"
#include "fakesm.h"
#include "ipc/ipc.h"
#include "netware/nwlogin.h"
#include "netware/nwsmsres.h"
#include "sms/smsapi.h"
#include "smssimctl.h"
#include "testutil.h"

namespace {

using vexa_test::EnvGuard;
using vexa_test::TempDir;

// The plug-in's entry points.
struct Plugin {
  // Filled from the loaded plug-in by Host::SetUp and read by every test; dlopen's handle stays
  // open for the whole program.
  void* handle = nullptr;
  int (*NetWareInit)() = nullptr;
  void (*NetWareApiInit)() = nullptr;
  void (*FsListOESDir)(const char*) = nullptr;
  void (*convertPathGroupWiseDIRBROWSE)(char*) = nullptr;
  int (*NetWareStatObj)(const char*, BdaObjStat*) = nullptr;
  const char* (*NetWareGetNextObject)(BdaSysDirEntry*) = nullptr;
  const char* (*NetWareReadLink)(BdaObjStat*) = nullptr;
  int (*NWSmsOptExit)() = nullptr;
  // Address of the plug-in's data symbol, not a function; TearDown reads it through this pointer
  // to check that a listing cleared its SMS set-up.
  int* optionsInitialized = nullptr;
  int (*NwLoginStoreUserInfoToSys)(NwLoginUserInfo*) = nullptr;
};
Plugin plugin;

// Resolves one exported symbol into a slot of the global plugin. A missing symbol fails the
// assertion with dlerror's reason.
template <typename T>
void Find(T* slot, const char* name) {
  *slot = reinterpret_cast<T>(dlsym(plugin.handle, name));
  ASSERT_NE(*slot, nullptr) << name << ": " << dlerror();
}

// The library, the transport and the plug-in, once for the whole program.
class Host : public ::testing::Environment {
 public:
  // CmnInit runs before IpcInit, and both run before dlopen. RTLD_NOW resolves every symbol at
  // load, so a host symbol the plug-in needs but the program lacks fails here with dlerror rather
  // than in a later test.
  void SetUp() override {
    CmnInit("DIRBROWSE", "", "", "", "", 0);
    IpcInit();
    plugin.handle = dlopen(NWBROWSE_PLUGIN, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(plugin.handle, nullptr) << dlerror();
    Find(&plugin.NetWareInit, "NetWareInit");
    Find(&plugin.NetWareApiInit, "NetWareApiInit");
    Find(&plugin.FsListOESDir, "FsListOESDir");
    Find(&plugin.convertPathGroupWiseDIRBROWSE, "convertPathGroupWiseDIRBROWSE");
    Find(&plugin.NetWareStatObj, "NetWareStatObj");
    Find(&plugin.NetWareGetNextObject, "NetWareGetNextObject");
    Find(&plugin.NetWareReadLink, "NetWareReadLink");
    Find(&plugin.NWSmsOptExit, "NWSmsOptExit");
    Find(&plugin.optionsInitialized, "optionsInitialized");
    Find(&plugin.NwLoginStoreUserInfoToSys, "NwLoginStoreUserInfoToSys");
  }
};
// Registered during static initialisation so gtest runs Host::SetUp before any test; gtest takes
// ownership of the environment.
const auto* const host = ::testing::AddGlobalTestEnvironment(new Host);

// Defaults of -1 remain when a message 5 arrives without its four fields.
struct Done {
  int code = -1;
  int level = -1;
  std::string function;
};

struct Exchange {
  std::vector<fakesm::Message> chunks;  // 1813
  std::vector<Done> dones;              // 5
  std::vector<std::string> errors;      // wire-format violations and other messages
};

// Type, mode and 64-bit size decoded from one listing entry.
struct Entry {
  int type = 0;
  int mode = 0;
  uint64_t size = 0;
};

// Entries of every chunk by name; every entry must be whole within its chunk.
std::map<std::string, Entry> Entries(const Exchange& x) {
  // Keyed by name, so iteration is in lexicographic order and a repeated name is reported as a
  // failure.
  std::map<std::string, Entry> out;
  for (const fakesm::Message& m : x.chunks) {
    EXPECT_EQ(m.fields.size() % FSBR_LIST_ENTRY_FIELDS, 0u);
    for (size_t i = 0; i + FSBR_LIST_ENTRY_FIELDS <= m.fields.size(); i += FSBR_LIST_ENTRY_FIELDS) {
      const auto& f = m.fields;
      // Field i is the name, i+2 the type and i+5 the mode; i+6 and i+7 are the low and high 32
      // bits of the size. For example, low "5" and high "0" give 5, and low "0" and high "1" give
      // 4294967296.
      const Entry e{std::stoi(f[i + 2]), std::stoi(f[i + 5]),
                    std::stoull(f[i + 6]) | (std::stoull(f[i + 7]) << 32)};
      EXPECT_TRUE(out.emplace(f[i], e).second) << "listed twice: " << f[i];
    }
  }
  return out;
}

class NwBrowse : public ::testing::Test {
 protected:
  // Order matters here. CmnResetDirs comes after KZ2_INSTALLROOT is set so directories are derived
  // from the temporary root. SetMount comes before NetWareInit. bdaSwitch is cleared between
  // NetWareInit and NetWareApiInit so only the plug-in's slots end up set.
  void SetUp() override {
    ASSERT_NE(plugin.handle, nullptr);
    env_.emplace("KZ2_INSTALLROOT", root_.path().c_str());
    pause_.emplace("KZ2NWOPENPAUSE", "0");
    CmnResetDirs();
    ASSERT_EQ(mkdir((root_ / "root").c_str(), 0700), 0);
    std::filesystem::create_directories(root_ / "etc/opt/vexa/client");
    // Set explicitly because create_directories is subject to the umask.
    ASSERT_EQ(chmod((root_ / "etc/opt/vexa/client").c_str(), 0755), 0);
    std::filesystem::create_directories(root_ / "opt/vexa/lib");
    ASSERT_EQ(symlink(VEXA_STAGE_ROOT "/opt/vexa/lib/nls", (root_ / "opt/vexa/lib/nls").c_str()),
              0);
    std::filesystem::create_directories(data_);
    NWSMSimReset();
    NWSMSimSetRoot(data_.c_str());
    // Stores the credentials alice/secret in the plug-in so its later login to the simulated
    // service can use them; storage must report 1.
    NwLoginUserInfo record = {};
    memcpy(record.userName, "alice", 5);
    memcpy(record.password, "secret", 6);
    NwLoginSetPasswordLength(&record, 6);
    ASSERT_EQ(plugin.NwLoginStoreUserInfoToSys(&record), 1);

    ErhSetHooks(nullptr, reportHook, reportHook);
    opt = BdaOptions{};
    SetMount("/vol");
    ASSERT_EQ(plugin.NetWareInit(), 1);
    bdaSwitch = BdaFsSwitch{};
    plugin.NetWareApiInit();

    buffer_.assign(FSBR_IPC_BUFSIZE, '\0');
    ConIpcBuffer = buffer_.data();
    int sv[2];
    // sv[0] becomes the agent's IPC connection for both reading and writing, and sv[1] stays with
    // the test as the session manager's end that Read drains.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peerFd_ = sv[1];
    handle_ = IpcAttachConnection(sv[0], sv[0]);
    // Clears any error the set-up steps recorded so each test starts with none.
    ASSERT_GE(handle_, 0);
    *DaConIpcHandle() = handle_;
    ErhClearErrorM("nwbrowse_test", __LINE__);
  }
  void TearDown() override {
    // Checked before NWSmsOptExit, which would otherwise hide a listing that left its options set
    // up.
    EXPECT_EQ(*plugin.optionsInitialized, 0) << "a listing kept its SMS set-up";
    plugin.NWSmsOptExit();
    // Handles of -1 mean the test already closed its end, as in
    // ClosedSessionManagerEndsTheHostWithExitTwo.
    if (handle_ >= 0) IpcCloseConnection(handle_);
    *DaConIpcHandle() = -1;
    if (peerFd_ >= 0) close(peerFd_);
    ConIpcBuffer = nullptr;
    free(opt.browsePath);
    opt = BdaOptions{};
    NWSMSimReset();
    pause_.reset();
    env_.reset();
    CmnResetDirs();
  }

  // Replaces the mount point the plug-in checks listed directories against; the previous copy is
  // freed first.
  void SetMount(const char* mountPoint) {
    free(opt.browsePath);
    opt.browsePath = strdup(mountPoint);
  }
  void MakeFile(const std::string& rel, const std::string& content) {
    vexa_test::WriteFile(data_ + rel, content);
  }
  void MakeDir(const std::string& rel) { std::filesystem::create_directories(data_ + rel); }

  // One listing while a reader collects what the plug-in sends.
  Exchange List(const std::string& directory) {
    // The reader runs during the listing so the plug-in's sends never wait on a full socket
    // buffer. finished is set only after FsListOESDir returns, so everything sent is already in
    // the socket when the reader makes its last poll.
    Exchange x;
    std::atomic<bool> finished{false};
    std::thread reader([&] { Read(&x, finished); });
    plugin.FsListOESDir(directory.c_str());
    finished = true;
    reader.join();
    EXPECT_TRUE(x.errors.empty()) << x.errors.front();
    EXPECT_EQ(x.dones.size(), 1u) << "one message 5 ends every listing";
    return x;
  }

  TempDir root_;
  const std::string data_ = root_ / "data";
  std::optional<EnvGuard> env_;
  std::optional<EnvGuard> pause_;
  std::vector<char> buffer_;
  int peerFd_ = -1;
  int handle_ = -1;

 private:
  // Frames are a 4-byte big-endian length followed by that many payload bytes. For example, 00 00
  // 00 0A starts a 10-byte payload, and 14 bytes are consumed.
  void Read(Exchange* x, const std::atomic<bool>& finished) {
    std::string data;
    char chunk[65536];
    for (bool done = false; !done;) {
      // Sampled before poll. Once the listing has returned, poll uses a zero timeout, so the loop
      // drains what is buffered and stops when nothing is left. Before that, it waits in 20 ms
      // steps.
      const bool last = finished;
      struct pollfd p = {peerFd_, POLLIN, 0};
      if (poll(&p, 1, last ? 0 : 20) <= 0) {
        if (last) break;
        continue;
      }
      const ssize_t n = read(peerFd_, chunk, sizeof chunk);
      if (n <= 0) break;
      data.append(chunk, size_t(n));
      while (data.size() >= 4) {
        uint32_t be = 0;
        memcpy(&be, data.data(), 4);
        const size_t len = ntohl(be);
        // A partial frame stays in data until the next read completes it.
        if (data.size() < 4 + len) break;
        fakesm::Message m;
        std::string why;
        if (!fakesm::ParsePayload(data.substr(4, len), &m, &why)) x->errors.push_back(why);
        data.erase(0, 4 + len);
        if (m.number == MSG_BROWSE_CHUNK) {
          x->chunks.push_back(m);
        } else if (m.number == MSG_BROWSE_DONE) {
          Done d;
          if (m.fields.size() == 4) {
            d.code = std::stoi(m.fields[0]);
            d.level = std::stoi(m.fields[1]);
            d.function = m.fields[2];
          } else {
            x->errors.push_back("message 5 without its four fields");
          }
          x->dones.push_back(d);
          // Frames already buffered after message 5 are still parsed by the inner loop; the outer
          // loop stops afterwards.
          done = true;
        } else {
          x->errors.push_back("unexpected message " + std::to_string(m.number));
        }
      }
    }
    // Anything left over is a frame cut short when the reader stopped.
    if (!data.empty()) x->errors.push_back("bytes after the last whole message");
  }
};

TEST_F(NwBrowse, ApiInitPutsItsOperationsIntoTheSwitch) {
  // ApiInit stores the plug-in's own functions, the same addresses dlsym returned, in the switch.
  EXPECT_EQ(bdaSwitch.StatObj, plugin.NetWareStatObj);
  EXPECT_EQ(bdaSwitch.ReadDir, plugin.NetWareGetNextObject);
  EXPECT_EQ(bdaSwitch.ReadLink, plugin.NetWareReadLink);
  EXPECT_EQ(bdaSwitch.OpenDir, nullptr);  // the host's own slots are left alone
  EXPECT_EQ(opt.hlink, 0);
}

TEST_F(NwBrowse, ListsTheDirectoryOneLevelDeep) {
  // alpha is 5 bytes, and deep sits two levels down, so only alpha, sub and empty are expected.
  MakeFile("/vol/dir/alpha", "12345");
  MakeFile("/vol/dir/sub/deep", "not listed");
  MakeDir("/vol/dir/empty");
  const Exchange x = List("/vol/dir");
  ASSERT_EQ(x.dones.size(), 1u);
  EXPECT_EQ(x.dones[0].code, 0) << x.dones[0].function;
  const auto entries = Entries(x);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.at("alpha").type, OBJ_FILE);
  EXPECT_EQ(entries.at("alpha").size, 5u);
  EXPECT_EQ(entries.at("alpha").mode, 0x8000);
  EXPECT_EQ(entries.at("sub").type, OBJ_DIR);
  EXPECT_EQ(entries.at("sub").mode, 0x4000);
  EXPECT_EQ(entries.at("empty").type, OBJ_DIR);
  EXPECT_EQ(entries.count("deep"), 0u);
}

TEST_F(NwBrowse, ListsTheMountPointItself) {
  MakeFile("/vol/top", "x");
  const Exchange x = List("/vol");
  ASSERT_EQ(x.dones.size(), 1u);
  EXPECT_EQ(x.dones[0].code, 0);
  EXPECT_EQ(Entries(x).count("top"), 1u);
}

TEST_F(NwBrowse, LargeListingArrivesInSeveralWholeChunks) {
  // Each name is 180 'n' followed by an index from 0 to 799, so names are unique and 181 to 183
  // characters long.
  const std::string stem(180, 'n');
  constexpr int kFiles = 800;  // about 150 KB of entries
  for (int i = 0; i < kFiles; ++i) MakeFile("/vol/big/" + stem + std::to_string(i), "");
  const Exchange x = List("/vol/big");
  ASSERT_EQ(x.dones.size(), 1u);
  EXPECT_EQ(x.dones[0].code, 0);
  // At least two chunks shows the listing was split; Entries then checks that no entry straddles
  // two chunks.
  EXPECT_GE(x.chunks.size(), 2u);
  EXPECT_EQ(Entries(x).size(), static_cast<size_t>(kFiles));
}

TEST_F(NwBrowse, DirectoryOutsideTheMountPointGivesOnlyError1302) {
  MakeFile("/other/f", "x");
  MakeFile("/vol/f", "x");
  // "/vo" shares a string prefix with "/vol" but is not under it; "/vol/../other" leaves it
  // through a parent step; "" is empty.
  for (const char* dir : {"/other", "/vo", "/vol/../other", ""}) {
    SCOPED_TRACE(dir);
    const Exchange x = List(dir);
    EXPECT_TRUE(x.chunks.empty());
    ASSERT_EQ(x.dones.size(), 1u);
    EXPECT_EQ(x.dones[0].code, FSBR_ERR_NOT_ON_MPOINT);
    EXPECT_EQ(x.dones[0].level, ERH_LEVEL_MINOR);
  }
  // No connection attempt shows the path is rejected before the service is contacted.
  EXPECT_EQ(NWSMSimCallCount("NWSMConnectToTSA"), 0);
}

TEST_F(NwBrowse, EmptyDirectoryGives1303AtLevelFourAndNoChunk) {
  MakeDir("/vol/empty");
  const Exchange x = List("/vol/empty");
  EXPECT_TRUE(x.chunks.empty());
  ASSERT_EQ(x.dones.size(), 1u);
  EXPECT_EQ(x.dones[0].code, FSBR_ERR_NO_FILES);
  EXPECT_EQ(x.dones[0].level, ERH_LEVEL_NORMAL);
}

TEST_F(NwBrowse, FailedSetUpGives1300) {
  MakeFile("/vol/dir/f", "x");
  // The simulator now expects a password other than the "secret" stored in SetUp.
  NWSMSimSetCredentials("alice", "other");  // the stored password is refused
  const Exchange x = List("/vol/dir");
  EXPECT_TRUE(x.chunks.empty());
  ASSERT_EQ(x.dones.size(), 1u);
  EXPECT_EQ(x.dones[0].code, 1300);
  EXPECT_EQ(x.dones[0].level, ERH_LEVEL_MAJOR);
  EXPECT_EQ(x.dones[0].function, "FsListDir: Error initializing fsbrowse!");
}

TEST_F(NwBrowse, EachListingShowsItsOwnDirectory) {
  MakeFile("/vol/one/first", "1");
  MakeFile("/vol/two/second", "2");
  const auto one = Entries(List("/vol/one"));
  const auto two = Entries(List("/vol/two"));
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(one.count("first"), 1u);
  EXPECT_EQ(two.size(), 1u);
  EXPECT_EQ(two.count("second"), 1u);
  // Each listing released its connection.
  EXPECT_EQ(NWSMSimCallCount("NWSMConnectToTSA"), NWSMSimCallCount("NWSMReleaseTSA"));
}

// Only the part up to the first colon is dropped. "a:b:c" keeps "b:c", and "po:" keeps "po"
// because nothing follows its colon.
TEST_F(NwBrowse, GroupWiseNamesDropThePartUpToTheColon) {
  struct Case {
    const char* in;
    const char* out;
  } const cases[] = {
      {"po:rest", "rest"}, {"po:", "po"}, {"plain", "plain"},
      {"a:b:c", "b:c"},    {":x", "x"},   {"", ""},
  };
  for (const Case& c : cases) {
    char name[64];
    snprintf(name, sizeof name, "%s", c.in);
    plugin.convertPathGroupWiseDIRBROWSE(name);
    EXPECT_STREQ(name, c.out) << c.in;
  }
}

// Names are compared in Entries' lexicographic order, so each expected list is written sorted.
TEST_F(NwBrowse, GroupWiseObjectsAreListedWithoutThePostOfficePrefix) {
  MakeFile("/po1/users/u1", "x");
  MakeDir("/po1/wpcsout");
  MakeDir("/po2");
  // The mount point moves here, after SetUp's NetWareInit ran with "/vol".
  SetMount("/GroupWise System");
  struct Case {
    const char* directory;
    std::vector<std::string> names;
  } const cases[] = {
      {"/GroupWise System", {"po1", "po2"}},            // the post offices (primary resources)
      {"/GroupWise System/po1", {"users", "wpcsout"}},  // "po1:users", "po1:wpcsout"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    const Exchange x = List(c.directory);
    ASSERT_EQ(x.dones.size(), 1u);
    EXPECT_EQ(x.dones[0].code, 0) << x.dones[0].function;
    std::vector<std::string> names;
    for (const auto& [name, entry] : Entries(x)) names.push_back(name);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(NwBrowse, DisconnectedRequesterEndsTheHostWithExitTwo) {
  MakeFile("/vol/dir/f", "x");
  // One disconnection is injected into the scan's first call.
  NWSMSimFailNext("NWSMTSScanDataSetBegin", NWSMDR_DISCONNECTED, 1);
  // The session manager's end stays readable (a send would succeed) but tells the agent
  // at once that it will send nothing more, so the host's exit need not wait for it.
  EXPECT_EXIT(
      {
        shutdown(peerFd_, SHUT_WR);
        plugin.FsListOESDir("/vol/dir");
      },
      ::testing::ExitedWithCode(FSBR_EXIT_PEER), "");
  // The injected failure was used up only in EXPECT_EXIT's child process, so the parent's
  // simulator still holds it and is reset here.
  NWSMSimReset();
}

TEST_F(NwBrowse, ClosedSessionManagerEndsTheHostWithExitTwo) {
  MakeFile("/vol/dir/f", "x");
  // Marked closed so TearDown does not close the descriptor a second time.
  close(peerFd_);
  peerFd_ = -1;
  EXPECT_EXIT(plugin.FsListOESDir("/vol/dir"), ::testing::ExitedWithCode(FSBR_EXIT_PEER), "");
}

}  // namespace
