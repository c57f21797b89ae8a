// The browse agent's requests: each message of the input is one the session manager sends
// (1812 list requests, other numbers, malformed texts), handled as the agent's serve loop
// hands it over (FsBrHandleMessage on the text in the agent's 102,400-byte buffer); the
// agent lists a fixture tree made at start (a directory whose listing takes several
// chunks, a FIFO, links, a neighbour "mnt2" that passes the plain prefix test) and answers
// on the controller connection, whose other end the harness reads: every answer must be a
// well-formed message (chunks of whole entries, then message 5). With the OES bit, the
// listing goes through the OES browse plug-in (FsListOESDir) over the simulated SMS
// service rooted in the same fixture, as dirbrowse does on an OES volume.
//
// Input: one byte (0x01 the OES listing), then the messages: each two bytes of length
// (little-endian) and its payload; "$M" in a payload stands for the mount point.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmn/strmsg.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdasw.h"
#include "da/brw/fsbrowse.h"
#include "da/brw/fsbrsw.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/daopt.h"
#include "da/dacmn/mnttab.h"
#include "da/dacmn/oeshost.h"
#include "dacmn/peerwire.h"
#include "fuzzutil.h"
#include "ipc/ipc.h"
#include "netware/nwlogin.h"
#include "netware/nwsmsres.h"

namespace {

std::string mount;  // the mount point: <work>/mnt (and the SMS volume /vol below <work>/sms)
int handle = -1;    // the controller connection (the agent's end)
int peer = -1;      // the session manager's end

struct OesPlugin {
  int (*NetWareInit)() = nullptr;
  void (*NetWareApiInit)() = nullptr;
  void (*FsListOESDir)(const char*) = nullptr;
  int (*NWSmsOptExit)() = nullptr;
};
OesPlugin oes;
// The switch of a plain mount point, and of an OES volume (the plug-in's operations in it):
// an agent has one of them, the harness takes the one of the input.
BdaFsSwitch plainSwitch;
BdaFsSwitch oesSwitch;

// The listed tree at `dir`, and a neighbour `dir`2.
void MakeFixture(const std::string& dir) {
  for (const std::string& d : {dir + "/many", dir + "/sub/deeper", dir + "2", dir + "/empty"})
    if (!vexa_fuzz::MakeDirs(d)) vexa_fuzz::Fail("cannot make the fixture", d);
  // Enough entries with long names for more than one 102,400-byte chunk.
  for (int i = 0; i < 1500; ++i) {
    const std::string name =
        dir + "/many/a-file-with-a-rather-long-name-to-fill-chunks-" + std::to_string(i);
    vexa_fuzz::WriteWhole(name, "x", 1);
  }
  vexa_fuzz::WriteWhole(dir + "/file", "data\n", 5);
  vexa_fuzz::WriteWhole(dir + "/sub/deeper/inner", "inner\n", 6);
  vexa_fuzz::WriteWhole(dir + "2/neighbour", "n\n", 2);
  symlink("file", (dir + "/link").c_str());
  symlink("/nowhere", (dir + "/dangling").c_str());
  symlink("sub", (dir + "/dirlink").c_str());
  mkfifo((dir + "/fifo").c_str(), 0600);
  chmod((dir + "/sub/deeper").c_str(), 0);
}

// The answers the agent sent: whole packets of well-formed messages.
void CheckAnswers() {
  std::string bytes;
  char buffer[65536];
  for (ssize_t n; (n = recv(peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
    bytes.append(buffer, size_t(n));
  size_t at = 0;
  while (bytes.size() - at >= 4) {
    uint32_t length = 0;
    memcpy(&length, bytes.data() + at, 4);
    length = ntohl(length);
    if (bytes.size() - at - 4 < length) break;
    const std::vector<std::string> fields = peerwire::Fields(bytes.substr(at + 4, length));
    if (fields.empty()) vexa_fuzz::Fail("the browse agent sent a malformed message");
    if (fields[0] == "1813" && (fields.size() - 1) % FSBR_LIST_ENTRY_FIELDS != 0)
      vexa_fuzz::Fail("a listing chunk holds a part of an entry");
    static const bool shown = getenv("VEXA_FUZZ_TRACE") != nullptr;
    if (shown)
      fprintf(stderr, "answer %s: %zu fields%s%s\n", fields[0].c_str(), fields.size() - 1,
              fields.size() > 1 ? ", " : "", fields.size() > 1 ? fields[1].c_str() : "");
    at += 4 + length;
  }
  if (at != bytes.size()) vexa_fuzz::Fail("the browse agent sent a part of a packet");
}

// The payload with "$M" made the mount point.
std::string Expand(std::string_view payload) {
  std::string out;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '$' && i + 1 < payload.size() && payload[i + 1] == 'M') {
      out += mount;
      ++i;
    } else {
      out += payload[i];
    }
  }
  return out;
}

bool LoadOes(const std::string& top) {
  // The installation tree's plug-in directory, and what the SMS library logs in with.
  const std::string nw = top + "/root/opt/vexa/lib/nw";
  vexa_fuzz::MakeDirs(top + "/root/root");
  if (symlink(VEXA_STAGE_ROOT "/opt/vexa/lib/nw", nw.c_str()) != 0) {
    fprintf(stderr, "browse: no OES listings: %s: %s\n", nw.c_str(), strerror(errno));
    return false;
  }
  void* const glue = dlopen((nw + "/libnwsmsglue.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  using Store = int (*)(NwLoginUserInfo*);
  Store store = glue ? reinterpret_cast<Store>(dlsym(glue, "NwLoginStoreUserInfoToSys")) : nullptr;
  if (!store) {
    fprintf(stderr, "browse: no OES listings: %s\n", dlerror());
    return false;
  }
  NwLoginUserInfo record = {};
  memcpy(record.userName, "admin", 5);
  memcpy(record.password, "secret", 6);
  NwLoginSetPasswordLength(&record, 6);
  if (store(&record) != 1) {
    fprintf(stderr, "browse: no OES listings: the credentials cannot be stored\n");
    return false;
  }
  setenv("KZ2SMSROOT", (top + "/sms").c_str(), 1);
  setenv(OES_VOLUMES_SETTING, "/vol", 1);
  const OesHostEntry entries[] = {
      OesHostEntryOf("NetWareInit", oes.NetWareInit),
      OesHostEntryOf("NetWareApiInit", oes.NetWareApiInit),
      OesHostEntryOf("FsListOESDir", oes.FsListOESDir),
      OesHostEntryOf("NWSmsOptExit", oes.NWSmsOptExit),
  };
  static constexpr OesPluginStamp kStamp = FSBR_OES_STAMP;
  static constexpr const char* kRecordNames[] = {FSBR_OES_SHARED_RECORDS(OES_STAMP_NAME_OF)};
  const OesHostPlugin wanted{"libnwbrowse.so", entries, 4, &kStamp, kRecordNames};
  char path[OES_HOST_TEXT_SIZE];
  char why[OES_HOST_TEXT_SIZE];
  if (!OesHostLoadPlugin(&wanted, path, why)) {
    fprintf(stderr, "browse: the OES plug-in cannot be used: %s\n", why);
    return false;
  }
  return oes.NetWareInit() == 1;
}

void WriteSeeds() {
  using peerwire::Text;
  const auto seed = [](const std::string& name, uint8_t bits, const std::vector<std::string>& ms) {
    std::string bytes(1, char(bits));
    for (const std::string& m : ms) {
      bytes += char(m.size() & 0xFF);
      bytes += char(m.size() >> 8);
      bytes += m;
    }
    vexa_fuzz::WriteSeed(name, bytes);
  };
  const std::vector<std::string> lists = {Text({"1812", "$M"}), Text({"1812", "$M/many"}),
                                          Text({"1812", "$M/sub/"})};
  const std::vector<std::string> refused = {Text({"1812", "$M2"}),
                                            Text({"1812", "/etc"}),
                                            Text({"1812", "$M/file"}),
                                            Text({"1812", "$M/../mnt2"}),
                                            Text({"1812", "$M/missing"}),
                                            Text({"1812", "$M/empty"}),
                                            Text({"1812", "$M/sub/deeper"}),
                                            Text({"1812", "$M/fifo"}),
                                            Text({"1812", "$M/dirlink"}),
                                            Text({"1812", "$M//sub/./"}),
                                            Text({"1812", std::string(1100, 'x')})};
  const std::vector<std::string> others = {Text({"33", "1"}), Text({"1812"}), "1812 unterminated",
                                           std::string(), Text({"0", "hello"})};
  for (uint8_t oes : {0, 1}) {
    const std::string kind = oes ? "oes-" : "";
    seed(kind + "lists", oes, lists);
    seed(kind + "refused", oes, refused);
    seed(kind + "other-messages", oes, others);
  }
}

}  // namespace

extern "C" [[noreturn]] void __wrap_CmnExitProcess(int code) {
  // The agent's end from a listing: the harness's connection never fails, so this is a
  // fault (and FsBrExit cannot come back: a second call ends the process).
  vexa_fuzz::Fail("the browse agent ended", std::to_string(code));
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::StartLibrary("DIRBROWSE");
  IpcInit();
  if (vexa_fuzz::SeedDir()) {
    WriteSeeds();
    exit(0);
  }
  char real[PATH_MAX];
  if (!realpath(vexa_fuzz::Work().c_str(), real)) vexa_fuzz::Fail("no real path");
  const std::string top = real;
  mount = top + "/mnt";
  MakeFixture(mount);
  MakeFixture(top + "/sms/vol");
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    vexa_fuzz::Fail("cannot make the socket pair");
  const int big = 1 << 23;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  peer = fds[1];
  handle = IpcAttachConnection(fds[0], fds[0]);
  if (handle < 0) vexa_fuzz::Fail("cannot attach the connection");
  *DaConIpcHandle() = handle;
  static char buffer[FSBR_IPC_BUFSIZE];
  ConIpcBuffer = buffer;
  maIpcBuffer = buffer;
  char* argv[] = {const_cast<char*>("dirbrowse"), const_cast<char*>("-browse"), mount.data(),
                  nullptr};
  OptInit(3, argv);
  OptParseOptionsR(3, argv);
  FsBrSetMountPoint(mount.c_str());
  // The fixture is a mount point for the agent: the mount table it reads names it, with the
  // file system of the directory that holds it.
  static const std::string table = top + "/mountinfo";
  {
    struct stat st;
    if (stat(mount.c_str(), &st) != 0) vexa_fuzz::Fail("no fixture", mount);
    const std::string line = "999 1 " + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev)) + " / " + mount +
                             " rw,relatime - ext4 /dev/fixture rw\n";
    const std::string bytes = vexa_fuzz::ReadWhole("/proc/self/mountinfo") + line;
    vexa_fuzz::WriteWhole(table, bytes.data(), bytes.size());
    mntTablePath = table.c_str();
  }
  FsBrSysInit();
  if (!bdaSwitch.CheckVol(mount.c_str())) vexa_fuzz::Fail("the mount point fails its check");
  plainSwitch = bdaSwitch;
  if (LoadOes(top)) {
    oes.NetWareApiInit();
    oesSwitch = bdaSwitch;
    // The plug-in lists below the volume as the SMS service names it.
    DaOptSetText(&opt.browsePath, "/vol");
  } else {
    oes = OesPlugin{};
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  if (size < 1) return 0;
  const bool viaOes = (data[0] & 0x01) && oes.FsListOESDir;
  bdaSwitch = viaOes ? oesSwitch : plainSwitch;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (rest.size() >= 2) {
    const size_t n = std::min(size_t(uint8_t(rest[0]) | (uint8_t(rest[1]) << 8)), rest.size() - 2);
    std::string payload = Expand(rest.substr(2, n));
    rest.remove_prefix(2 + n);
    // An empty packet ends the agent's serve loop (the connection closed): never handed over.
    if (payload.empty()) continue;
    if (viaOes) {
      // The request as the serve loop hands it to the plug-in: the path field, cleaned.
      StrMsg view;
      StrMsgInitL(&view);
      if (StrParseStartNL(&view, payload.data(), payload.size()) == MSG_BROWSE_LIST) {
        const char* const field = StrParseNextL(&view);
        std::string path = field ? field : "";
        const std::string prefix = mount;
        if (path.compare(0, prefix.size(), prefix) == 0) path = "/vol" + path.substr(prefix.size());
        oes.FsListOESDir(path.c_str());
      }
      StrMsgFreeL(&view);
    } else {
      const size_t length = std::min(payload.size(), size_t(FSBR_IPC_BUFSIZE));
      memcpy(ConIpcBuffer, payload.data(), length);
      FsBrHandleMessage(ConIpcBuffer, length);
    }
    CheckAnswers();
  }
  return 0;
}
