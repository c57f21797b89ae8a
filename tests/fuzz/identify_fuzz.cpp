// The identification exchange and the option words that come with it, as a session
// manager or a media agent can send them: the harness plays the peer on the other end of a
// socket pair, with the messages of the input written to it before the agent reads (after
// them the peer's side closes).
//  - The backup agent's start (OptInit, OptParseOptions with -msg_begin): protocol offers
//    (answered by AnswerProtocol), option messages (269, parsed as command lines), MSG_BEGIN,
//    stops and aborts (quick exit) and anything else; the command line may name an option
//    file (-read, or -readrm, which deletes it) written from the input.
//  - A data path's protocol check (DaProtocolCheckN on the peer's first message) and the
//    geometry that follows (DpReadMaGeometry), checked as a ring (DaShmRingCheck).
// The agent's ends (quick exit, the parser's exit) come back to the harness: CmnExitProcess
// throws, and IpcExit and CmnExit are put off while an input runs. Files named by the
// option words are read and deleted only inside the harness's directory.
//
// Input: one byte (0x01 the data path's check, else the agent's start; 0x02 -readrm in
// place of -read; 0x04 no option file; 0x18 what stands at the option file's name: 0x00 the
// file, 0x08 a symbolic link to it, 0x10 a directory, 0x18 the file, replaced by another
// once it is read), two bytes (little-endian) of option-file length and
// the file, then the messages: each two bytes of length (little-endian) and its payload.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmn/argv.h"
#include "cmn/kz2file.h"
#include "cmn/strmsg.h"
#include "da/bda/bdaopt.h"
#include "da/dacmn/bdanet.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/daopt.h"
#include "da/dacmn/datapath.h"
#include "dacmn/peerwire.h"
#include "fuzzutil.h"
#include "ipc/ipc.h"

namespace {

using vexa_fuzz::AgentExit;

bool running = false;  // an input runs: the library's ends are put off
std::string work;      // the harness's directory (real path)
std::string optionFile;

// A path that lies in the harness's directory (as the system resolves its directory).
bool Inside(const char* path) {
  if (!path) return false;
  std::string p(path);
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  char real[PATH_MAX];
  if (!realpath(dir.c_str(), real)) return false;
  const std::string r(real);
  return r == work || r.compare(0, work.size() + 1, work + "/") == 0;
}

// The payloads of the messages in `rest`.
std::vector<std::string> Messages(std::string_view rest) {
  std::vector<std::string> messages;
  while (rest.size() >= 2) {
    const size_t n = std::min(size_t(uint8_t(rest[0]) | (uint8_t(rest[1]) << 8)), rest.size() - 2);
    messages.emplace_back(rest.substr(2, n));
    rest.remove_prefix(2 + n);
  }
  return messages;
}

// A socket pair: the agent's end attached as an IPC handle, the peer's end with the
// messages written and its sending side closed.
struct Peer {
  int handle = -1;
  int fd = -1;
  explicit Peer(const std::vector<std::string>& messages) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      vexa_fuzz::Fail("cannot make the socket pair", strerror(errno));
    const int big = 1 << 22;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    setsockopt(fds[0], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    fd = fds[1];
    for (const std::string& m : messages)
      if (!peerwire::SendPayload(fd, m)) vexa_fuzz::Fail("cannot write to the agent");
    shutdown(fd, SHUT_WR);
    handle = IpcAttachConnection(fds[0], fds[0]);
    if (handle < 0) vexa_fuzz::Fail("cannot attach the connection");
  }
  ~Peer() {
    if (IpcGetEntry(handle)) IpcCloseConnection(handle);
    close(fd);
  }
};

// -readrm's file, replaced between its reading and its removal.
void ReplaceOptionFile(const char* path) {
  const std::string other = std::string(path) + ".new";
  if (!vexa_fuzz::WriteWhole(other, "", 0) || rename(other.c_str(), path) != 0)
    vexa_fuzz::Fail("cannot replace the option file");
}

void AgentStart(uint8_t bits, std::string_view file, const std::vector<std::string>& messages) {
  std::vector<std::string> words = {"volbackup", "-msg_begin"};
  const std::string target = optionFile + ".target";
  bdaOptReadRmHook = nullptr;
  if (!(bits & 0x04)) {
    const uint8_t kind = bits & 0x18;
    const std::string& written = kind == 0x08 ? target : optionFile;
    if (kind != 0x10 && !vexa_fuzz::WriteWhole(written, file.data(), file.size()))
      vexa_fuzz::Fail("cannot write the option file");
    if ((kind == 0x08 && symlink(target.c_str(), optionFile.c_str()) != 0) ||
        (kind == 0x10 && mkdir(optionFile.c_str(), 0700) != 0))
      vexa_fuzz::Fail("cannot make the option file", strerror(errno));
    if (kind == 0x18) bdaOptReadRmHook = ReplaceOptionFile;
    words.insert(words.end(), {(bits & 0x02) ? "-readrm" : "-read", optionFile});
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Peer peer(messages);
  *DaConIpcHandle() = peer.handle;
  try {
    OptInit(int(words.size()), argv.data());
    opt.con = 1;  // as under a session manager, whatever this terminal is
    OptParseOptions(int(words.size()), argv.data());
  } catch (const AgentExit&) {
  }
  *DaConIpcHandle() = -1;
  OptFreeAll();
  bdaOptReadRmHook = nullptr;
  if (unlink(optionFile.c_str()) != 0) rmdir(optionFile.c_str());
  unlink(target.c_str());
}

void DataPath(uint8_t bits, const std::vector<std::string>& messages) {
  Peer peer(messages);
  const int n = IpcReceiveData(peer.handle, nullptr, 0);
  if (n <= 0) return;
  const int check = DaProtocolCheckN(peer.handle, nullptr, size_t(n));
  if (check != 0 && check != 1) return;
  DaShmRing g = {};
  const bool limitWhenUnknown = (bits & 0x02) != 0;
  if (DpReadMaGeometry("fuzz", peer.handle, check == 1 ? size_t(n) : 0, limitWhenUnknown, &g) != 1)
    return;
  const char* why = nullptr;
  DaShmRingCheck(&g, NET_ID_RING_SLOTS, &why);
}

// Seeds: the exchanges as a session manager and a media agent make them.
void WriteSeeds() {
  using peerwire::Text;
  const auto seed = [](const char* name, uint8_t bits, std::string_view file,
                       const std::vector<std::string>& messages) {
    std::string bytes(1, char(bits));
    bytes += char(file.size() & 0xFF);
    bytes += char(file.size() >> 8);
    bytes += file;
    for (const std::string& m : messages) {
      bytes += char(m.size() & 0xFF);
      bytes += char(m.size() >> 8);
      bytes += m;
    }
    vexa_fuzz::WriteSeed(name, bytes);
  };
  const std::string offer = Text({"267", "23", "100", "600", "A.01.00", "BSM", "1"});
  const std::string begin = Text({"268"});
  const std::string options = Text({"269", "-trees", "/home", "/var", "-exclude", "/var/tmp",
                                    "-level", "2", "-since", "1700000000", "-compress"});
  const std::string file = "-trees /a \"/b c\"\n-only '*.c' -skip *.o\n# comment\n-profile\n";
  seed("start", 0x04, "", {offer, options, begin});
  seed("start-option-file", 0x00, file, {offer, begin});
  seed("start-option-file-removed", 0x02, file, {begin});
  seed("start-option-file-through-a-link", 0x0A, file, {begin});
  seed("start-option-file-a-directory", 0x12, file, {begin});
  seed("start-option-file-replaced", 0x1A, file, {begin});
  seed("start-options-read-again", 0x00, file,
       {Text({"269", "-read", "/nonexistent/options", "-readrm", "/nonexistent/options"}), begin});
  seed("start-lport-variable-mirror", 0x04, "",
       {Text({"269",     "-lport", "host",  "5555", "-variable", "NAME", "value",
              "-mirror", "1",      "2",     "3",    "4",         "5",    "-ma",
              "host",    "6000",   "-load", "0.5",  "-encode",   "x"}),
        begin});
  seed("start-abort", 0x04, "", {offer, Text({"1"})});
  seed("start-stop", 0x04, "", {Text({"6"})});
  seed("start-unexpected", 0x04, "", {Text({"33", "1"})});
  seed("start-closed", 0x04, "", {offer});
  const std::string geometry = Text({"10", "0", "305419896", "0x0", "8192", "8", "65552", "0"});
  seed("data-path-agreed", 0x01, "",
       {Text({"267", "27", "100", "600", "A.01.00", "BMA", "2"}), geometry});
  seed("data-path-refused-then-agreed", 0x01, "",
       {Text({"267", "27", "99", "600", "A.01.00", "BMA", "2"}),
        Text({"267", "27", "100", "600", "A.01.00", "BMA", "2"}), geometry});
  seed("data-path-error-flagged", 0x01, "", {Text({"267", "27", "100", "600", "x", "BMA", "0"})});
  seed("data-path-no-negotiation", 0x03, "", {geometry});
  seed("data-path-abort", 0x01, "", {Text({"1"})});
}

// The message the identification loop receives into: an end of the agent from inside the
// loop (the option parser's exit) leaves it to the process's end, which the harness is
// not: it is released here, as the end of the process would release it.
StrMsg* loopMessage = nullptr;

}  // namespace

extern "C" {

int __real_IpcReceiveStrMsgExL(int h, StrMsg* msg, int seconds);
int __wrap_IpcReceiveStrMsgExL(int h, StrMsg* msg, int seconds) {
  loopMessage = msg;
  return __real_IpcReceiveStrMsgExL(h, msg, seconds);
}
void __real_DaOptIdentificationLoop(const DaOptIdentification* id);
void __wrap_DaOptIdentificationLoop(const DaOptIdentification* id) {
  __real_DaOptIdentificationLoop(id);
  loopMessage = nullptr;
}

[[noreturn]] void __wrap_CmnExitProcess(int code) {
  if (loopMessage) StrMsgFreeL(loopMessage);
  loopMessage = nullptr;
  throw AgentExit{code};
}
void __real_IpcExit(void);
void __wrap_IpcExit(void) {
  if (!running) __real_IpcExit();
}
void __real_CmnExit(void);
void __wrap_CmnExit(void) {
  if (!running) __real_CmnExit();
}
// Option words may name any file: only files in the harness's directory are read or
// deleted (others read as missing).
int __real_ArgvRead(ArgvVector* vector, const char* path);
int __wrap_ArgvRead(ArgvVector* vector, const char* path) {
  return __real_ArgvRead(vector, Inside(path) ? path : "/nonexistent/vexa-fuzz");
}
int __real_KZ2_DeleteFile(const char* path);
int __wrap_KZ2_DeleteFile(const char* path) {
  if (!Inside(path)) {
    errno = EACCES;
    return -1;
  }
  return __real_KZ2_DeleteFile(path);
}

}  // extern "C"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::StartLibrary("VOLBACKUP");
  IpcInit();
  char real[PATH_MAX];
  if (!realpath(vexa_fuzz::Work().c_str(), real)) vexa_fuzz::Fail("no real path");
  work = real;
  optionFile = work + "/options";
  setenv("KZ2MSGBEGIN_TIMEOUT", "1", 1);
  static char buffer[DACMN_IPC_BUFSIZE];
  maIpcBuffer = buffer;
  if (vexa_fuzz::SeedDir()) {
    WriteSeeds();
    exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  if (size < 3) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t fileSize = std::min(size_t(data[1] | (data[2] << 8)), size - 3);
  const std::string_view file = input.substr(3, fileSize);
  const std::vector<std::string> messages = Messages(input.substr(3 + fileSize));
  running = true;
  if (data[0] & 0x01)
    DataPath(data[0], messages);
  else
    AgentStart(data[0], file, messages);
  running = false;
  return 0;
}
