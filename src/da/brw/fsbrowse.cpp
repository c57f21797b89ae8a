// Filesystem browse agent (see fsbrowse.h): start-up (options, library, controller
// connection, hello, volume check, ready), the request loop, the listing of one directory
// through the backup side's filesystem switch, and the exit FsBrExit.
// Records: the listing is built in ConIpcBuffer (= maIpcBuffer) through a message context
// of its own, so that reports made while it is built cannot disturb it.
// Rules: a request path is copied out of the receive buffer before the listing reuses
// that buffer; texts from the session manager are walked only within their received size.
#include "da/brw/fsbrowse.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <string_view>

#include "cmn/cat/msgids.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "cmn/strmsg.h"
#include "cmn/version.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdasw.h"
#include "da/brw/fsbrsw.h"
#include "da/dacmn/dacmn.h"
#include "da/dacmn/daopt.h"
#include "da/dacmn/dasig.h"
#include "da/dacmn/fstypes.h"
#include "da/dacmn/oeshost.h"
#include "ipc/ipc.h"
#include "ipc/ipcwait.h"

CMN_SOURCE_ID("da/brw/fsbrowse.cpp");

namespace {

constexpr char kProgName[] = "DIRBROWSE";
constexpr int kTrace = 1;               // start-up, requests and exit
constexpr int kTraceEntry = 5;          // entries left out of a listing
constexpr int kShortVersionSize = 256;  // 255 characters and the NUL

// Object types that are listed as directories.
constexpr int kTypeDirectory = 1;
constexpr int kTypeDirectory9 = 9;
constexpr int kTypeDirectory11 = 11;

const char kRoot[] = "/";
const char* mountPoint = kRoot;  // the -browse value, else "/"
int fromRoot = 1;                // 1 without -browse
char shortVersion[kShortVersionSize];
bool exiting = false;

// The OES browse plug-in's entry points, set when the mount point is an OES volume.
struct OesPlugin {
  int (*NetWareInit)() = nullptr;
  void (*NetWareApiInit)() = nullptr;
  void (*FsListOESDir)(const char*) = nullptr;
  int (*NWSmsOptExit)() = nullptr;
};
OesPlugin oesPlugin;
bool oesInitialised = false;  // NetWareInit was called: NWSmsOptExit is due

int ControllerHandle() { return *DaConIpcHandle(); }

// The listing buffer, or null: a message context then builds in a buffer of its own.
char* ListBuffer() { return ConIpcBuffer; }
size_t ListBufferSize() { return ConIpcBuffer ? FSBR_IPC_BUFSIZE : 0; }

// Starts message `number` in the listing buffer with the 100 KB limit on: 0 or -1.
int StartMessage(StrMsg* msg, int number) {
  return StrMsgStartExL(msg, ListBuffer(), ListBufferSize(), number, 1);
}

// Sends the message built in `msg` on the controller connection: true when it left.
bool SendMessage(StrMsg* msg) {
  const int h = ControllerHandle();
  return h >= 0 && IpcSendStrMsgL(h, msg) > 0;
}

bool IsDirectoryType(int type) {
  return type == kTypeDirectory || type == kTypeDirectory9 || type == kTypeDirectory11;
}

// The listing being built: its chunk and how many chunks have left (one listing at a time).
struct Chunks {
  StrMsg msg{};
  bool open = false;     // msg initialised: released by FsBrChunkEnd
  bool started = false;  // the first chunk was started
  int entries = 0;       // entries in the current chunk
  int sent = 0;
};
Chunks chunks;

void MarkBuffer() { ERH_MARK(FSBR_ERR_BUFFER, 0, "FsListDir: buffer", ERH_LEVEL_MAJOR); }

// The end of the browse as an abort, told in the end message: the session manager's own
// (`cause` null) or a termination signal's. The error context then holds only it.
void MarkAbort(const char* cause) {
  const std::string function =
      std::string("FsBrowse: ") + (cause ? cause : "The session manager aborted the session.");
  ERH_CLEAR();
  ERH_MARK(FSBR_ERR_ABORTED, 0, function.c_str(), ERH_LEVEL_CRITICAL);
}

// True, with the abort marked, when a termination signal has arrived.
bool MarkSignalAbort() {
  char text[160];
  if (!DaTermSignalText(text, sizeof text)) return false;
  DBG_PLAIN(kTrace, "%s", text);
  MarkAbort(text);
  return true;
}

bool AppendEntry(const BdaObjStat& obj, const char* baseName) {
  const uint64_t size = static_cast<uint64_t>(obj.size);
  const int rc = StrMsgFAppendL(
      &chunks.msg, FSBR_LIST_ENTRY_FORMAT, StrOrEmpty(baseName), static_cast<int>(obj.objectId),
      static_cast<int>(obj.type), static_cast<int>(obj.uid), static_cast<int>(obj.gid),
      static_cast<int>(obj.mode), static_cast<unsigned>(size & 0xFFFFFFFFu),
      static_cast<unsigned>(size >> 32), static_cast<int>(obj.mtime), static_cast<int>(obj.flags));
  if (rc != 0) return false;
  ++chunks.entries;
  return true;
}

// The checks of a request in their order; the first that fails marks its error. On
// success the directory is open (its handle returned) and `dir` describes it.
BdaSysDirEntry* OpenRequested(const char* path, BdaObjStat* dir) {
  const size_t mountLength = strlen(mountPoint);
  const std::string_view given(path);
  // A plain prefix test, as the session manager expects ("/mnt2" passes for "/mnt").
  if (given.size() < mountLength || given.compare(0, mountLength, mountPoint) != 0 ||
      FsBrHasParentComponent(path)) {
    ERH_MARK(FSBR_ERR_NOT_ON_MPOINT, 0, "FsListDir: dir not on mpoint", ERH_LEVEL_MINOR);
    return nullptr;
  }
  if (!bdaSwitch.StatObj(path, dir)) {
    ERH_MARK(FSBR_ERR_NOT_ON_MPOINT, errno, "FsListDir: invalid directory", ERH_LEVEL_MINOR);
    return nullptr;
  }
  if (!IsDirectoryType(dir->type)) {
    ERH_MARK(FSBR_ERR_NOT_DIRECTORY, 0, "FsListDir: not directory", ERH_LEVEL_MINOR);
    return nullptr;
  }
  // From the root, another file system is listed unless it is NFS; below a mount point
  // nothing on another file system is.
  if (bdaSwitch.IsRemote(dir) && !(fromRoot && dir->extra[1] != FS_TYPE_NFS)) {
    ERH_MARK(FSBR_ERR_NFS, 0, "FsListDir: NFS", ERH_LEVEL_MINOR);
    return nullptr;
  }
  BdaSysDirEntry* const handle = bdaSwitch.OpenDir(dir);
  if (!handle) {
    ERH_MARK(FSBR_ERR_CANNOT_READ, errno, "FsListDir: cannot read dir", ERH_LEVEL_MINOR);
    return nullptr;
  }
  return handle;
}

// The entries of the open directory `dirPath` into `listing`.
void ListEntries(BdaSysDirEntry* handle, const char* dirPath) {
  const std::string_view dir(dirPath);
  const bool slash = !dir.empty() && dir.back() == '/';
  char full[FSBR_PATH_MAX + 1];
  while (const char* const name = bdaSwitch.ReadDir(handle)) {
    // A termination signal ends the listing; its end message tells the abort.
    if (MarkSignalAbort()) return;
    // The entry's own full path, never a shortened one (that would name another object).
    const size_t nameLength = strlen(name);
    const size_t length = dir.size() + (slash ? 0 : 1) + nameLength;
    if (length > FSBR_PATH_MAX) {
      DBG_PLAIN(kTraceEntry, "FsListDir: %s/%s is longer than %d characters: left out", dirPath,
                name, FSBR_PATH_MAX);
      continue;
    }
    size_t at = dir.size();
    memcpy(full, dir.data(), at);
    if (!slash) full[at++] = '/';
    memcpy(full + at, name, nameLength + 1);

    BdaObjStat obj{};
    if (!bdaSwitch.StatObj(full, &obj)) {
      DBG_PLAIN(kTraceEntry, "Cannot stat file: %s\nError: %s", full, ErhSysErrnoToText(errno));
      continue;
    }
    if (!FsBrChunkAdd(&obj, obj.baseName)) return;
  }
}

// A list request: the path field cleaned ('/' the only separator, so that no name
// changes); FsListDir refuses it when it is too long rather than list a shortened path,
// which would name another directory.
void ServeRequest(const char* field) {
  const char* const path = StrCleanPathnameEx(StrOrEmpty(field), 0);
  DBG_PLAIN(kTrace, "FsListDir request: %.*s", FSBR_PATH_MAX, StrOrEmpty(path));
  if (oesPlugin.FsListOESDir) {
    oesPlugin.FsListOESDir(StrOrEmpty(path));
    OesHostCalled("FsListOESDir", 1);
  } else {
    FsListDir(StrOrEmpty(path));
  }
}

// Sends message `number` with the fields of `format` in the listing buffer.
bool SendSimple(int number, const char* format, int value) {
  StrMsg msg;
  StrMsgInitL(&msg);
  const bool sent = StartMessage(&msg, number) == 0 && StrMsgFAppendL(&msg, format, value) == 0 &&
                    SendMessage(&msg);
  StrMsgFreeL(&msg);
  return sent;
}

void SendHello() {
  StrMsg msg;
  StrMsgInitL(&msg);
  const bool sent = StartMessage(&msg, MSG_HELLO) == 0 &&
                    StrMsgFAppendL(&msg, "%s%s", kProgName, shortVersion) == 0 && SendMessage(&msg);
  StrMsgFreeL(&msg);
  if (!sent) {
    DBG_PLAIN(kTrace, "[%s] sending the hello failed, err=%d", "main", ErhErrno());
    ERH_CLEAR();
  }
}

// A start-up failure: message 5 with the error marked, then the agent ends with `code`.
[[noreturn]] void StartUpFailed(int code) {
  if (!FsBrSendDone()) {
    DBG_PLAIN(kTrace, "[%s] sending the start-up failure failed, err=%d", "main", ErhErrno());
    ERH_CLEAR();
  }
  FsBrExit(code);
}

// An option without its value: message 5 with the error (the option named in its function
// field), and the agent ends with `code`.
[[noreturn]] void OptionFailed(const char* why, int code) {
  const std::string function = std::string("OptParseOptionsR: ") + StrOrEmpty(why);
  ERH_CLEAR();
  ERH_MARK(kMsgLibBadOptionValue.number, 0, function.c_str(), ERH_LEVEL_CRITICAL);
  StartUpFailed(code);
}

// Start-up on an OES volume, before SysInit: loads the browse plug-in and calls
// NetWareInit. False when the mount point is no OES volume; a failure ends the agent.
bool LoadOesPlugin() {
  if (OesHostVolumeKind(mountPoint) == OES_VOLUME_NONE) return false;
  const OesHostEntry entries[] = {
      OesHostEntryOf("NetWareInit", oesPlugin.NetWareInit),
      OesHostEntryOf("NetWareApiInit", oesPlugin.NetWareApiInit),
      OesHostEntryOf("FsListOESDir", oesPlugin.FsListOESDir),
      OesHostEntryOf("NWSmsOptExit", oesPlugin.NWSmsOptExit),
  };
  static constexpr OesPluginStamp kStamp = FSBR_OES_STAMP;
  static constexpr const char* kRecordNames[] = {FSBR_OES_SHARED_RECORDS(OES_STAMP_NAME_OF)};
  const OesHostPlugin wanted{"libnwbrowse.so", entries, std::size(entries), &kStamp, kRecordNames};
  char path[OES_HOST_TEXT_SIZE];
  char why[OES_HOST_TEXT_SIZE];
  if (!OesHostLoadPlugin(&wanted, path, why)) {
    ERH_MARK(FSBR_ERR_OES_PLUGIN, 0, why, ERH_LEVEL_MAJOR);
    StartUpFailed(FSBR_EXIT_MPOINT);
  }
  DBG_PLAIN(kTrace, "%s is an OES volume: listed through %s", mountPoint, path);
  oesInitialised = true;
  if (OesHostCalled("NetWareInit", oesPlugin.NetWareInit()) != 1) {
    ERH_MARK(FSBR_ERR_OES_SETUP, 0, "FsBrowse: OES plug-in not initialized", ERH_LEVEL_MAJOR);
    StartUpFailed(FSBR_EXIT_MPOINT);
  }
  return true;
}

// An abort (the session manager's, or a termination signal's: marked) ends the agent:
// the end message tells it, and the exit code is the abort's.
[[noreturn]] void EndAborted() {
  if (!FsBrSendDone()) {
    DBG_PLAIN(kTrace, "[%s] sending the end of the aborted browse failed, err=%d", "FsBrowse",
              ErhErrno());
    ERH_CLEAR();
  }
  FsBrExit(FSBR_EXIT_ABORT);
}

// Waits for requests and serves them until the connection ends.
[[noreturn]] void ServeLoop() {
  for (;;) {
    DBG_PLAIN(kTrace, "Waiting for query...");
    const int h = IpcWaitForIpcEvent(-1);
    if (h == -1) {
      if (MarkSignalAbort()) EndAborted();
      DBG_PLAIN(kTrace, "IPC error....");
      FsBrExit(FSBR_EXIT_PEER);
    }
    if (IpcTestIpcHandle(h) != 0) {
      ERH_CLEAR();
      continue;
    }
    if (h != ControllerHandle()) {
      DBG_PLAIN(kTrace, "Event on an unknown connection %d: closed", h);
      IpcCloseConnection(h);
      ERH_CLEAR();
      continue;
    }
    const int received = IpcReceiveData(h, ConIpcBuffer, FSBR_IPC_BUFSIZE);
    if (received < 0 && MarkSignalAbort()) EndAborted();
    if (received < 0) {
      DBG_PLAIN(kTrace, "Receiving from the session manager failed, err=%d", ErhErrno());
      FsBrExit(FSBR_EXIT_IPC);
    }
    if (received == 0) {
      DBG_PLAIN(kTrace, "The session manager closed the connection");
      FsBrExit(FSBR_EXIT_PEER);
    }
    const int handled = FsBrHandleMessage(ConIpcBuffer, static_cast<size_t>(received));
    if (handled == FSBR_HANDLED_ABORT) {
      DBG_PLAIN(kTrace, "The session manager aborted the session");
      MarkAbort(nullptr);
      EndAborted();
    }
    if (handled != 0) FsBrExit(FSBR_EXIT_IPC);
  }
}

}  // namespace

extern "C" {

char* ConIpcBuffer = nullptr;

int reportHook(const char*) { return 0; }

void FsBrSetMountPoint(const char* path) {
  mountPoint = path ? path : kRoot;
  fromRoot = path ? 0 : 1;
}

const char* FsBrMountPoint(void) { return mountPoint; }
int FsBrFromRoot(void) { return fromRoot; }

int FsBrHandleMessage(char* text, size_t length) {
  StrMsg msg;
  StrMsgInitL(&msg);
  const int number = text ? StrParseStartNL(&msg, text, length) : -1;
  int rc = 0;
  if (number < 0) {
    DBG_PLAIN(kTrace, "A message of %zu bytes from the session manager cannot be parsed", length);
    rc = -1;
  } else if (number == MSG_ABORT) {
    StrMsgParseDoneL(&msg);
    rc = FSBR_HANDLED_ABORT;
  } else if (number == MSG_BROWSE_LIST) {
    // The field points into `text`; ServeRequest copies it before the listing reuses it.
    const char* const field = StrParseNextL(&msg);
    StrMsgParseDoneL(&msg);
    ServeRequest(field);
  } else {
    // The browse conversation has no other message: any other number is ignored.
    DBG_PLAIN(kTrace, "Message %d from the session manager ignored", number);
  }
  StrMsgFreeL(&msg);
  return rc;
}

void FsListDir(const char* path) {
  // The request's own path: the caller's text may live in the listing buffer.
  char dirPath[FSBR_PATH_MAX + 1];
  const size_t length = strnlen(StrOrEmpty(path), sizeof dirPath);
  const bool fits = length < sizeof dirPath;
  if (fits) memcpy(dirPath, StrOrEmpty(path), length + 1);
  // Message 5 carries this request's error only.
  ERH_CLEAR();

  int chunksSent = 0;
  if (FsBrChunkStart()) {
    BdaObjStat dir{};
    BdaSysDirEntry* handle = nullptr;
    if (!fits) {
      ERH_MARK(FSBR_ERR_NOT_ON_MPOINT, ENAMETOOLONG, "FsListDir: invalid directory",
               ERH_LEVEL_MINOR);
    } else {
      handle = OpenRequested(dirPath, &dir);
    }
    if (handle) {
      ListEntries(handle, dirPath);
      bdaSwitch.CloseDir(handle);
      chunksSent = FsBrChunkFlush();
    }
  } else {
    MarkBuffer();
  }
  FsBrChunkEnd();
  if (ErhErrno() == 0 && chunksSent == 0)
    ERH_MARK(FSBR_ERR_NO_FILES, 0, "FsListDir: no files", ERH_LEVEL_NORMAL);
  const bool aborted = ErhErrno() == FSBR_ERR_ABORTED;
  if (!FsBrSendDone()) {
    DBG_PLAIN(kTrace, "FsListDir: sending the end of the listing failed, err=%d", ErhErrno());
    FsBrExit(FSBR_EXIT_PEER);
  }
  // A listing a signal ended has told the abort in its end message: the agent ends.
  if (aborted) FsBrExit(FSBR_EXIT_ABORT);
}

int FsBrChunkStart(void) {
  FsBrChunkEnd();
  StrMsgInitL(&chunks.msg);
  chunks.open = true;
  chunks.started = StartMessage(&chunks.msg, MSG_BROWSE_CHUNK) == 0;
  return chunks.started ? 1 : 0;
}

int FsBrChunkAdd(const BdaObjStat* obj, const char* baseName) {
  if (!chunks.started || !obj) {
    MarkBuffer();
    return 0;
  }
  if (AppendEntry(*obj, baseName)) return 1;
  if (chunks.entries == 0) {
    // It does not fit even an empty chunk.
    MarkBuffer();
    return 0;
  }
  FsBrChunkFlush();
  if (StartMessage(&chunks.msg, MSG_BROWSE_CHUNK) != 0 || !AppendEntry(*obj, baseName)) {
    MarkBuffer();
    return 0;
  }
  return 1;
}

int FsBrChunkFlush(void) {
  if (chunks.entries == 0) return chunks.sent;
  if (!SendMessage(&chunks.msg)) {
    DBG_PLAIN(kTrace, "FsListDir: sending a listing chunk failed, err=%d", ErhErrno());
    FsBrExit(FSBR_EXIT_PEER);
  }
  ++chunks.sent;
  chunks.entries = 0;
  return chunks.sent;
}

void FsBrChunkEnd(void) {
  if (chunks.open) StrMsgFreeL(&chunks.msg);
  chunks = Chunks{};
}

int FsBrSendDone(void) {
  StrMsg msg;
  StrMsgInitL(&msg);
  const bool sent =
      StartMessage(&msg, MSG_BROWSE_DONE) == 0 && ErhPackMsgL(&msg) == 0 && SendMessage(&msg);
  StrMsgFreeL(&msg);
  return sent ? 1 : 0;
}

int FsBrHasParentComponent(const char* path) {
  const std::string_view text(StrOrEmpty(path));
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    if (text.substr(at, end - at) == "..") return 1;
    at = end + 1;
  }
  return 0;
}

void FsBrExit(int code) {
  if (exiting) _exit(code);  // from inside the exit itself
  exiting = true;
  DBG_PLAIN(kTrace, "FsBrExit err %d", code);
  if (oesInitialised) {
    oesInitialised = false;
    if (OesHostCalled("NWSmsOptExit", oesPlugin.NWSmsOptExit()) != 1)
      DBG_PLAIN(kTrace, "FsBrExit: the OES plug-in did not release");
  }
  OptFreeAll();
  const int h = ControllerHandle();
  if (h >= 0) {
    *DaConIpcHandle() = -1;
    if (IpcShutdownAndCloseConnection(h) != 0) {
      DBG_PLAIN(kTrace, "[%s] IpcShutdownAndCloseConnection() failed, err=%d", "FsBrExit",
                ErhErrno());
      ERH_CLEAR();
    }
  }
  IpcExit();
  ConIpcBuffer = nullptr;
  if (maIpcBuffer) SAFE_FREE(maIpcBuffer);
  maIpcBuffer = nullptr;
  CmnExit();
  CmnExitProcess(code);
}

void DirbrowseMain(int argc, char** argv) {
  // SIGINT, SIGTERM and SIGHUP end the agent as the session manager's abort does.
  DaInstallTermSignals();
  // 1. Options the library needs, the library, the transport, the hooks.
  OptInit(argc, argv);
  // Only a session manager runs the browse agent: from a terminal, or started by nobody, it
  // says so in plain text and sends no frame.
  DaOptRefuseStartWithoutSessionManager(OptFreeAll);
  CmnInit(kProgName, "", opt.debugSuffix, opt.debugRanges, opt.debugSelect, 0);
  if (!ErhGetPtd()->initialised) ErhInit(0);
  IpcInit();
  ErhSetHooks(nullptr, reportHook, reportHook);

  // 2. The controller connection on descriptors 0 and 1.
  const int h = IpcAttachConnection(0, 1);
  if (h < 0) {
    DBG_PLAIN(kTrace, "[%s] IpcAttachConnection() failed!, errcode=%d", "main", ErhErrno());
    ERH_CLEAR();
    IpcExit();
    CmnExit();
    CmnExitProcess(FSBR_EXIT_IPC);
  }
  *DaConIpcHandle() = h;
  maIpcBuffer = static_cast<char*>(SAFE_MALLOC(FSBR_IPC_BUFSIZE));
  ConIpcBuffer = maIpcBuffer;

  // 3. Hello.
  MakeShortVersionString(sizeof shortVersion, shortVersion);
  SendHello();

  // 4. Options, with the identification exchange when asked for.
  bdaOptEndHook = OptionFailed;
  OptParseOptions(argc, argv);
  FsBrSetMountPoint(opt.browsePath);
  DBG_PLAIN(kTrace, "Entering main loop for FS browser\nMntPoint: %s", mountPoint);

  // 5. The switch (browse build) and the mount point; an OES volume is listed through the
  // OES plug-in, loaded before the switch is set up and put into it after.
  const bool oes = LoadOesPlugin();
  FsBrSysInit();
  if (oes) {
    oesPlugin.NetWareApiInit();
    OesHostCalled("NetWareApiInit", 1);
  } else if (!bdaSwitch.CheckVol(mountPoint)) {
    ERH_CLEAR();
    ERH_MARK(FSBR_ERR_INVALID_MPOINT, 0, "FsBrowse: invalid mpoint", ERH_LEVEL_MAJOR);
    StartUpFailed(FSBR_EXIT_MPOINT);
  }
  ERH_CLEAR();

  // 6. Ready.
  if (!SendSimple(MSG_LISTEN, "%d", 0)) FsBrExit(FSBR_EXIT_PEER);

  // 7. Requests.
  ServeLoop();
}

}  // extern "C"
