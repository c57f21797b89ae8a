// Simulated SMS target service (stand-in for the SMS requester and utility libraries).
//
// Connections, scans, name lists and data sets live in tables of this file; data sets
// are the files, directories and symbolic links below the simulated root of their
// connection (see smsapi.h for the stream format). Single-threaded.
// Rules: the root is opened once, when a TSA connection is made, and everything below it
// is reached relative to that descriptor with no symbolic link followed on any component
// (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so that no name and no stream reaches
// outside the root; a name with a "." or ".." component is refused. Nothing is opened with
// a call that could wait: files are opened non-blocking and must turn out regular files;
// FIFOs, sockets and devices are never opened. A data set's stream is produced and taken
// in bounded pieces: memory does not grow with the size of a file. A restored file is
// written under a temporary name (cmn/partname.h) and renamed to its name only when its
// stream came whole. No C++ exception leaves an entry point.
#include "sms/smsapi.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cmn/partname.h"

struct NWSM_NAME_LIST {
  struct Entry {
    int32_t nameSpaceType;
    uint32_t selectionType;
    std::string name;
  };
  std::vector<Entry> entries;
};

namespace {

enum class Service { kFileSystem, kGroupWise };

constexpr size_t kPiece = 1u << 20;        // file data per SMS_FID_DATA field of a backup
constexpr uint32_t kMaxSmallField = 4096;  // BEGIN, NAME, OBJECT fields and a link target

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  bool ok() const { return fd >= 0; }
};

struct Connection {
  Service service = Service::kFileSystem;
  std::string host;
  std::shared_ptr<Fd> root;  // the simulated root, opened when the TSA was connected
  bool loggedIn = false;
};

struct Scan {
  NWSM_HANDLE connection = 0;
  std::vector<std::string> names;     // data-set names, the tree first
  std::vector<std::string> unlisted;  // directories among them that could not be listed
  size_t next = 0;                    // index of the current name
  NWSM_SCAN_INFORMATION info{};
  NWSM_NAME_LIST current;
};

// A data set open for backup: its stream is made as it is read. A file's data are the
// size its open found, read from that descriptor: a file that ends before it goes on as
// zeros, one that goes on is not read further, and a status after the read that differs
// from the open's (size, modification or change time) is answered at the close.
struct BackupSet {
  std::string pending;    // bytes ready to be read
  size_t position = 0;    // of the next byte in `pending`
  Fd file;                // the regular file whose data come next (none: its end is next)
  struct stat opened {};  // the file's status at the open
  uint64_t left = 0;      // of its data still to come
  bool shrank = false;    // its data ended early: zeros follow
  CCODE closing = 0;      // what the close answers (a change met while it was read)
  bool done = false;      // the end field is in `pending`
};

// A data set open for restore: the fields of the stream are taken as they come.
struct RestoreSet {
  std::string place;       // where it goes: the path below the root the caller named
  bool overwrite = false;  // opened with NWSM_MODE_OVERWRITE
  Fd parent;               // the directory that holds it, once it is made
  std::string leaf;        // its name there
  // The field being taken: its header (collected until whole), then its data.
  uint8_t header[SMS_FIELD_HEADER] = {};
  size_t headerHave = 0;
  bool inField = false;
  uint32_t fid = 0;
  uint64_t left = 0;  // data bytes of the field still to come
  std::string small;  // data of a BEGIN, NAME or OBJECT field
  bool anyBytes = false;
  bool begun = false;
  bool objectMade = false;
  bool ended = false;
  bool failed = false;
  uint32_t kind = 0;
  uint32_t mode = 0;
  uint64_t mtime = 0;
  Fd file;                 // the regular file being written, under `temp` until it is whole
  std::string temp;        // its temporary name in `parent`
  std::string linkTarget;  // a symbolic link's target
};

struct DataSet {
  NWSM_HANDLE connection = 0;
  bool forRestore = false;
  BackupSet backup;
  RestoreSet restore;
};

struct SimState {
  NWSM_HANDLE nextHandle = 1;
  uint64_t temps = 0;  // temporary names given
  // The directory a file was last restored into: swept of killed runs' leftovers once.
  dev_t sweptDevice = 0;
  ino_t sweptInode = 0;
  std::map<NWSM_HANDLE, Connection> connections;
  std::map<NWSM_HANDLE, std::unique_ptr<Scan>> scans;
  std::map<NWSM_HANDLE, std::unique_ptr<DataSet>> dataSets;
  std::string connectFailure;  // why the last NWSMConnectToTSA made no connection
};

SimState& Sim() {
  static SimState state;
  return state;
}

// Runs an entry point's body: an exception (an allocation that failed) becomes a
// completion code and never reaches the caller.
template <typename F>
CCODE Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return NWSMUT_OUT_OF_MEMORY;
  }
}

// The simulated root as the setting gives it now.
std::string RootSetting() {
  const char* const setting = getenv("KZ2SMSROOT");
  return setting && *setting ? setting : "/";
}

std::string ThisHost() {
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

// ---- Names and places ------------------------------------------------------------------

// The ':' that ends a volume prefix ("VOL:" at the start of a name, before any '/'), or
// npos. Every other ':' is an ordinary character of a name.
size_t PrefixColon(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::string_view::npos;
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) return colon;
  const size_t slash = name.find('/');
  return slash == std::string_view::npos || colon < slash ? colon : std::string_view::npos;
}

// A data-set name of the connection's service as a path relative to the root ("" for the
// root itself); false when it is refused (empty, or a "." or ".." component).
// File system: "/a/b", also "vol:/a/b" (the volume prefix names the root). GroupWise:
// "po:dir/file" or "po" below the root.
bool Relative(const Connection& c, std::string_view name, std::string* rel) {
  rel->clear();
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  std::string path;
  const size_t colon = PrefixColon(name);
  if (colon != std::string_view::npos) {
    if (c.service == Service::kGroupWise) {
      path.assign(name.substr(0, colon));
      path += '/';
    }
    name.remove_prefix(colon + 1);
  }
  path.append(name);
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view part = std::string_view(path).substr(start, end - start);
    if (part == "." || part == "..") return false;
    if (!part.empty()) {
      if (!rel->empty()) *rel += '/';
      rel->append(part);
    }
    start = end + 1;
  }
  return true;
}

// The parent of a relative path ("" for the root) and its last component.
void SplitLeaf(const std::string& rel, std::string* dir, std::string* leaf) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) {
    dir->clear();
    *leaf = rel;
  } else {
    dir->assign(rel, 0, slash);
    leaf->assign(rel, slash + 1, std::string::npos);
  }
}

// `rel` below the root, no symbolic link followed on any component.
int OpenBeneath(const Connection& c, const std::string& rel, uint64_t flags) {
  if (!c.root || !c.root->ok()) {
    errno = EBADF;
    return -1;
  }
  struct open_how how = {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* const path = rel.empty() ? "." : rel.c_str();
  for (int attempt = 0;; ++attempt) {
    const long fd = syscall(SYS_openat2, c.root->fd, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if ((errno != EAGAIN && errno != EINTR) || attempt >= 8) return -1;
  }
}

// The directory `dir` below the root as an O_PATH descriptor.
Fd OpenDir(const Connection& c, const std::string& dir) {
  return Fd(OpenBeneath(c, dir, O_PATH | O_DIRECTORY));
}

// Status of `rel` itself (a symbolic link is not followed); false when it cannot be had.
bool StatName(const Connection& c, const std::string& rel, struct stat* st) {
  if (rel.empty()) return c.root && c.root->ok() && fstat(c.root->fd, st) == 0;
  std::string dir, leaf;
  SplitLeaf(rel, &dir, &leaf);
  const Fd parent = OpenDir(c, dir);
  return parent.ok() && fstatat(parent.fd, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The place of a data set that is restored: the existing part of its path must be
// directories (nothing there may be a symbolic link or anything else); the missing part is
// made when the stream brings the object. 0, or the completion code.
CCODE CheckPlace(const Connection& c, const std::string& rel) {
  if (rel.empty()) return NWSMTS_INVALID_PARAMETER;
  std::string dir, leaf;
  SplitLeaf(rel, &dir, &leaf);
  if (dir.empty()) return 0;
  if (Fd(OpenBeneath(c, dir, O_PATH | O_DIRECTORY)).ok()) return 0;
  if (errno != ENOENT) return errno == ENOSPC ? NWSMTS_OUT_OF_DISK_SPACE : NWSMTS_INVALID_PATH;
  // A missing level: the levels above it must be directories.
  size_t end = 0;
  while ((end = dir.find('/', end + 1)) != std::string::npos) {
    if (!Fd(OpenBeneath(c, dir.substr(0, end), O_PATH | O_DIRECTORY)).ok())
      return errno == ENOENT ? 0 : NWSMTS_INVALID_PATH;
  }
  return 0;
}

// The directory `dir` below the root, made where missing (0755, as the levels a restore
// makes above its objects), as an O_PATH descriptor; -1 with errno set.
Fd MakeDirs(const Connection& c, const std::string& dir) {
  Fd at = OpenDir(c, "");
  size_t start = 0;
  while (at.ok() && start < dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    const std::string part = dir.substr(start, end - start);
    start = end + 1;
    int next = openat(at.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (mkdirat(at.fd, part.c_str(), 0755) != 0 && errno != EEXIST) return Fd();
      next = openat(at.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    at = Fd(next);
  }
  return at;
}

std::string JoinName(const std::string& parent, const std::string& leaf, Service service) {
  if (service == Service::kGroupWise && parent.find(':') == std::string::npos)
    return parent + ":" + leaf;
  if (!parent.empty() && (parent.back() == '/' || parent.back() == ':')) return parent + leaf;
  return parent + "/" + leaf;
}

uint32_t DosDateTime(time_t when) {
  struct tm tm {};
  localtime_r(&when, &tm);
  if (tm.tm_year < 80) return (1u << 5 | 1u) << 16;  // before 1980: 1 January 1980
  const uint32_t date =
      static_cast<uint32_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  const uint32_t tod = static_cast<uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  return date << 16 | tod;
}

void FillInfo(const struct stat& st, NWSM_SCAN_INFORMATION* info) {
  *info = NWSM_SCAN_INFORMATION{};
  info->bufferSize = sizeof *info;
  info->scanInformationSize = sizeof *info;
  info->attributes = static_cast<uint32_t>(st.st_mode);
  info->creatorID = (static_cast<uint32_t>(st.st_uid) & 0xFFFF) |
                    (static_cast<uint32_t>(st.st_gid) & 0xFFFF) << 16;
  info->creatorNameSpace = 2;
  const uint64_t size = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? st.st_size : 0;
  info->primaryDataStreamSize = static_cast<uint32_t>(size);
  info->sizeHigh = static_cast<uint8_t>(size >> 32);
  info->blockCount =
      static_cast<uint32_t>((static_cast<uint64_t>(st.st_blocks) * 512 + 4095) / 4096);
  info->parentFlag = S_ISDIR(st.st_mode) ? 1 : 0;
  info->linkFlag = S_ISLNK(st.st_mode) ? 1 : 0;
  info->accessDateAndTime = DosDateTime(st.st_atime);
  info->createDateAndTime = DosDateTime(st.st_ctime);
  info->modifyDateAndTime = DosDateTime(st.st_mtime);
  info->mode = st.st_mode & 07777;
}

bool Excluded(const std::string& name, bool isDir, const NWSM_NAME_LIST* selection) {
  if (!selection) return false;
  for (const auto& e : selection->entries) {
    const bool applies = e.selectionType == NWSM_SELECT_EXCLUDE_FILE ||
                         (e.selectionType == NWSM_SELECT_EXCLUDE_SUBDIR && isDir);
    if (applies && fnmatch(e.name.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

// Objects of the directory `dir` (a descriptor this call takes over) named below `name`,
// parents before children, sorted; directories are entered by descriptor, never through
// a symbolic link, however deep. A directory that cannot be opened or listed whole goes
// to `unlisted` (may be null): its backup answers so at its close.
void ListTree(int dirFd, const std::string& name, Service service, bool recurse,
              const NWSM_NAME_LIST* selection, std::vector<std::string>* out,
              std::vector<std::string>* unlisted = nullptr) {
  DIR* const dir = dirFd >= 0 ? fdopendir(dirFd) : nullptr;
  if (!dir) {
    if (dirFd >= 0) close(dirFd);
    if (unlisted) unlisted->push_back(name);
    return;
  }
  std::vector<std::string> leaves;
  for (;;) {
    errno = 0;
    const dirent* const e = readdir(dir);
    if (!e) {
      if (errno != 0 && unlisted) unlisted->push_back(name);
      break;
    }
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) leaves.push_back(e->d_name);
  }
  std::sort(leaves.begin(), leaves.end());
  for (const std::string& leaf : leaves) {
    struct stat st {};
    if (fstatat(dirfd(dir), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string childName = JoinName(name, leaf, service);
    const bool isDir = S_ISDIR(st.st_mode);
    if (Excluded(childName, isDir, selection)) continue;
    out->push_back(childName);
    if (!isDir || !recurse) continue;
    const int child = openat(dirfd(dir), leaf.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ListTree(child, childName, service, recurse, selection, out, unlisted);
  }
  closedir(dir);
}

Connection* FindConnection(NWSM_HANDLE handle, bool loggedIn) {
  auto it = Sim().connections.find(handle);
  if (it == Sim().connections.end()) return nullptr;
  if (loggedIn && !it->second.loggedIn) return nullptr;
  return &it->second;
}

bool SetCurrent(Scan* scan, const Connection& c) {
  const std::string& name = scan->names[scan->next];
  std::string rel;
  struct stat st {};
  if (!Relative(c, name, &rel) || !StatName(c, rel, &st)) return false;
  FillInfo(st, &scan->info);
  scan->current.entries.assign(1, {c.service == Service::kGroupWise ? 258 : 2, 0, name});
  return true;
}

void PutLe(uint8_t* p, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLe(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

void PutHeader(uint8_t* header, uint32_t fid, uint32_t size) {
  PutLe(header, fid, 4);
  PutLe(header + 4, size, 4);
}

void PutField(std::string* out, uint32_t fid, const void* data, size_t size) {
  uint8_t header[SMS_FIELD_HEADER];
  PutHeader(header, fid, static_cast<uint32_t>(size));
  out->append(reinterpret_cast<const char*>(header), sizeof header);
  out->append(static_cast<const char*>(data), size);
}

// A regular file `leaf` of `dir` opened for reading without ever waiting: non-blocking,
// a link not followed, anything but a regular file refused. The descriptor, or -1 with
// errno set (EINVAL: not a regular file).
int OpenRegularForReading(int dir, const char* leaf, struct stat* st) {
  const int fd = openat(dir, leaf, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  if (fcntl(fd, F_SETFL, O_RDONLY) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The head of the backup stream of data set `name` (relative path `rel`): 0,
// NWSMTS_UNSUPPORTED_DATA_SET for an object that is neither file, directory nor symbolic
// link, NWSMTS_DATA_SET_NOT_FOUND when it cannot be read. A file's data follow as it is
// read (BackupSet.file). `st` receives the status the stream carries (a file's from its
// open descriptor).
CCODE BeginStream(const Connection& c, const std::string& name, const std::string& rel,
                  BackupSet* out, struct stat* status) {
  struct stat& st = *status;
  if (!StatName(c, rel, &st)) return NWSMTS_DATA_SET_NOT_FOUND;
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode))
    return NWSMTS_UNSUPPORTED_DATA_SET;
  std::string dir, leaf;
  SplitLeaf(rel, &dir, &leaf);
  Fd parent;
  if (!rel.empty()) {
    parent = OpenDir(c, dir);
    if (!parent.ok()) return NWSMTS_DATA_SET_NOT_FOUND;
  }
  std::string target;
  if (S_ISREG(st.st_mode)) {
    // The status that goes into the stream is that of the descriptor that is read.
    out->file = Fd(OpenRegularForReading(parent.fd, leaf.c_str(), &st));
    if (!out->file.ok())
      return errno == EINVAL ? NWSMTS_UNSUPPORTED_DATA_SET : NWSMTS_DATA_SET_NOT_FOUND;
    out->opened = st;
    out->left = static_cast<uint64_t>(st.st_size);
    if (out->left == 0) out->file.Reset();  // nothing to read
  } else if (S_ISLNK(st.st_mode)) {
    char buffer[kMaxSmallField];
    const ssize_t n = readlinkat(parent.fd, leaf.c_str(), buffer, sizeof buffer);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return NWSMTS_DATA_SET_NOT_FOUND;
    target.assign(buffer, static_cast<size_t>(n));
  }
  std::string& head = out->pending;
  PutField(&head, SMS_FID_BEGIN, "VXSD", 4);
  PutField(&head, SMS_FID_NAME, name.data(), name.size());
  uint8_t object[16];
  const uint32_t kind = S_ISDIR(st.st_mode) ? 1 : S_ISLNK(st.st_mode) ? 2 : 0;
  PutLe(object, kind, 4);
  PutLe(object + 4, st.st_mode & 07777, 4);
  PutLe(object + 8, static_cast<uint64_t>(st.st_mtime), 8);
  PutField(&head, SMS_FID_OBJECT, object, sizeof object);
  if (kind == 2) PutField(&head, SMS_FID_DATA, target.data(), target.size());
  return 0;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The file's data are read to the size its open found: a status that differs now from the
// open's tells that it changed while it was read (answered at the close).
void CheckAfterRead(BackupSet* set) {
  struct stat now {};
  if (fstat(set->file.fd, &now) != 0) return;
  const struct stat& was = set->opened;
  if (now.st_size != was.st_size || !SameTime(now.st_mtim, was.st_mtim) ||
      !SameTime(now.st_ctim, was.st_ctim))
    set->closing = NWSMTS_DATA_SET_CHANGED;
}

// The next piece of a backup stream into `pending`: a data field of the file, or the end
// field. 0, or NWSMTS_READ_ERROR.
CCODE NextPiece(BackupSet* set) {
  set->pending.clear();
  set->position = 0;
  if (set->left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, set->left));
    set->pending.resize(SMS_FIELD_HEADER + want);
    char* const data = set->pending.data() + SMS_FIELD_HEADER;
    ssize_t n = 0;
    if (!set->shrank) {
      do {
        n = read(set->file.fd, data, want);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        set->pending.clear();
        return NWSMTS_READ_ERROR;
      }
      if (n == 0) {
        // It shrank while it was read: the rest of its size comes as zeros (reported).
        set->shrank = true;
        set->closing = NWSMTS_DATA_SET_SHRANK;
      }
    }
    if (set->shrank) {
      memset(data, 0, want);
      n = static_cast<ssize_t>(want);
    }
    set->left -= static_cast<uint64_t>(n);
    if (set->left == 0) {
      if (!set->shrank) CheckAfterRead(set);
      set->file.Reset();
    }
    PutHeader(reinterpret_cast<uint8_t*>(set->pending.data()), SMS_FID_DATA,
              static_cast<uint32_t>(n));
    set->pending.resize(SMS_FIELD_HEADER + static_cast<size_t>(n));
    return 0;
  }
  set->file.Reset();
  PutField(&set->pending, SMS_FID_END, nullptr, 0);
  set->done = true;
  return 0;
}

CCODE WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == ENOSPC || errno == EDQUOT ? NWSMTS_OUT_OF_DISK_SPACE : NWSMTS_INVALID_DATA;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// What stands at `leaf` of `at` may be replaced by a whole file or link renamed over it
// (the rename takes the name itself: nothing there is followed or opened): nothing or a
// regular file; with `overwrite` anything but a directory. 0, or the completion code.
CCODE CheckReplaceable(int at, const char* leaf, bool overwrite) {
  struct stat st {};
  if (fstatat(at, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return 0;
  if (S_ISDIR(st.st_mode)) return NWSMTS_INVALID_PATH;
  if (overwrite) return 0;
  return S_ISLNK(st.st_mode) ? NWSMTS_INVALID_PATH : NWSMTS_ACCESS_DENIED;
}

// Removes what killed runs left in the directory `at` the first time something is made in
// it (until another directory is written into).
void SweepOnce(int at) {
  struct stat st {};
  if (fstat(at, &st) != 0 || (st.st_dev == Sim().sweptDevice && st.st_ino == Sim().sweptInode))
    return;
  CmnPartSweep(at, nullptr, nullptr);
  Sim().sweptDevice = st.st_dev;
  Sim().sweptInode = st.st_ino;
}

// The object of an OBJECT field at the data set's place: a directory made (0700 until its
// mode comes at the end), a regular file created or truncated (0600), a link made at the
// end. 0, or the completion code.
CCODE MakeObject(RestoreSet* set, const Connection& c) {
  std::string dir;
  SplitLeaf(set->place, &dir, &set->leaf);
  set->parent = MakeDirs(c, dir);
  if (!set->parent.ok()) return errno == ENOSPC ? NWSMTS_OUT_OF_DISK_SPACE : NWSMTS_INVALID_PATH;
  const int at = set->parent.fd;
  const char* const leaf = set->leaf.c_str();
  if (set->kind == 1) {
    if (mkdirat(at, leaf, 0700) != 0) {
      if (errno == ENOSPC) return NWSMTS_OUT_OF_DISK_SPACE;
      struct stat st {};
      if (errno != EEXIST || fstatat(at, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return NWSMTS_ACCESS_DENIED;
      if (!S_ISDIR(st.st_mode)) return NWSMTS_INVALID_PATH;
    }
  } else if (set->kind == 0) {
    // Written under a temporary name beside its place and renamed there when whole
    // (FinishRestore): what stands at its name stays as it was until then. A regular file is
    // replaced so; with NWSM_MODE_OVERWRITE also a link (itself, never followed) or a special
    // file; a directory in the way is refused.
    if (const CCODE c = CheckReplaceable(at, leaf, set->overwrite)) return c;
    SweepOnce(at);
    char temp[NAME_MAX + 1];
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
      if (CmnPartName(CMN_PART_FILE, ++Sim().temps, temp, sizeof temp) != 0)
        return NWSMTS_INVALID_PATH;
      fd = openat(at, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      if (errno == ENOSPC || errno == EDQUOT) return NWSMTS_OUT_OF_DISK_SPACE;
      return errno == ELOOP || errno == ENOTDIR ? NWSMTS_INVALID_PATH : NWSMTS_ACCESS_DENIED;
    }
    set->file = Fd(fd);
    set->temp = temp;
  } else if (set->kind != 2) {
    return NWSMTS_INVALID_DATA;
  }
  set->objectMade = true;
  return 0;
}

// A whole BEGIN, NAME or OBJECT field (data in set->small).
CCODE TakeSmallField(RestoreSet* set, const Connection& c) {
  const auto* const data = reinterpret_cast<const uint8_t*>(set->small.data());
  switch (set->fid) {
    case SMS_FID_BEGIN:
      if (set->small != "VXSD") return NWSMTS_INVALID_DATA;
      set->begun = true;
      return 0;
    case SMS_FID_NAME:
      // The data set goes where it was opened; the name the stream carries is not followed.
      return set->begun ? 0 : NWSMTS_INVALID_DATA;
    case SMS_FID_OBJECT:
      if (!set->begun || set->objectMade || set->small.size() != 16) return NWSMTS_INVALID_DATA;
      set->kind = static_cast<uint32_t>(GetLe(data, 4));
      set->mode = static_cast<uint32_t>(GetLe(data + 4, 4)) & 07777;
      set->mtime = GetLe(data + 8, 8);
      return MakeObject(set, c);
    default:
      return 0;
  }
}

bool IsSmallField(uint32_t fid) {
  return fid == SMS_FID_BEGIN || fid == SMS_FID_NAME || fid == SMS_FID_OBJECT;
}

// Takes `size` bytes of the stream of a data set open for restore.
CCODE TakeStream(RestoreSet* set, const Connection& c, const uint8_t* p, size_t size) {
  if (size > 0) set->anyBytes = true;
  while (size > 0 && !set->ended) {
    if (!set->inField) {
      const size_t n = std::min(size, SMS_FIELD_HEADER - set->headerHave);
      memcpy(set->header + set->headerHave, p, n);
      set->headerHave += n;
      p += n;
      size -= n;
      if (set->headerHave < SMS_FIELD_HEADER) break;
      set->headerHave = 0;
      set->fid = static_cast<uint32_t>(GetLe(set->header, 4));
      set->left = GetLe(set->header + 4, 4);
      set->small.clear();
      set->inField = true;
      if (IsSmallField(set->fid) && set->left > kMaxSmallField) return NWSMTS_INVALID_DATA;
      if (set->fid == SMS_FID_DATA) {
        if (!set->objectMade || set->kind == 1) return NWSMTS_INVALID_DATA;
        if (set->kind == 2 && set->linkTarget.size() + set->left >= kMaxSmallField)
          return NWSMTS_INVALID_DATA;
      }
    } else {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(size, set->left));
      if (set->fid == SMS_FID_DATA) {
        if (set->kind == 0) {
          if (const CCODE code = WriteAll(set->file.fd, p, n)) return code;
        } else {
          set->linkTarget.append(reinterpret_cast<const char*>(p), n);
        }
      } else if (IsSmallField(set->fid)) {
        set->small.append(reinterpret_cast<const char*>(p), n);
      }
      // Other fields (trustees, owner and the like) are not kept by the simulation.
      p += n;
      size -= n;
      set->left -= n;
    }
    if (set->inField && set->left == 0) {
      set->inField = false;
      if (set->fid == SMS_FID_END) {
        if (!set->objectMade) return NWSMTS_INVALID_DATA;
        set->ended = true;
      } else if (IsSmallField(set->fid)) {
        if (const CCODE code = TakeSmallField(set, c)) return code;
      }
    }
  }
  return 0;
}

// The end of a restore: a data set whose stream came whole gets its mode (a file also its
// modification time; a link is made); one whose stream did not keeps nothing misleading: a
// file made for it is removed, a directory stays as it was made (0700). 0, or the code.
CCODE FinishRestore(RestoreSet* set) {
  if (!set->anyBytes) return 0;  // nothing came: nothing was made
  const bool whole = set->ended && !set->failed;
  const int at = set->parent.fd;
  const char* const leaf = set->leaf.c_str();
  if (!whole) {
    // Never renamed: its temporary name goes, what stands at its name stays as it was.
    if (set->file.ok()) {
      set->file.Reset();
      unlinkat(at, set->temp.c_str(), 0);
    }
    return NWSMTS_DATA_INCOMPLETE;
  }
  CCODE result = 0;
  if (set->kind == 0) {
    const struct timespec times[2] = {{static_cast<time_t>(set->mtime), 0},
                                      {static_cast<time_t>(set->mtime), 0}};
    if (fchmod(set->file.fd, set->mode) != 0 || futimens(set->file.fd, times) != 0)
      result = NWSMTS_ACCESS_DENIED;
    if (close(set->file.fd) != 0 && result == 0) result = NWSMTS_INVALID_DATA;
    set->file.fd = -1;
    if (result == 0 && renameat(at, set->temp.c_str(), at, leaf) != 0)
      result = errno == ENOSPC ? NWSMTS_OUT_OF_DISK_SPACE : NWSMTS_INVALID_PATH;
    if (result != 0) unlinkat(at, set->temp.c_str(), 0);
  } else if (set->kind == 1) {
    const Fd dir(openat(at, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!dir.ok() || fchmod(dir.fd, set->mode) != 0) result = NWSMTS_ACCESS_DENIED;
  } else if (set->kind == 2) {
    // Made under a temporary name and renamed over what stands there (not a directory).
    if ((result = CheckReplaceable(at, leaf, true)) == 0) {
      SweepOnce(at);
      char temp[NAME_MAX + 1] = "";
      int made = -1;
      for (int attempt = 0; made != 0 && attempt < 100; ++attempt) {
        if (CmnPartName(CMN_PART_FILE, ++Sim().temps, temp, sizeof temp) != 0) break;
        made = symlinkat(set->linkTarget.c_str(), at, temp);
        if (made != 0 && errno != EEXIST) break;
      }
      if (made != 0 || renameat(at, temp, at, leaf) != 0) {
        result =
            errno == ENOSPC || errno == EDQUOT ? NWSMTS_OUT_OF_DISK_SPACE : NWSMTS_INVALID_PATH;
        if (made == 0) unlinkat(at, temp, 0);
      }
    }
  }
  return result;
}

STRING_BUFFER* NewString(const std::string& text) {
  STRING_BUFFER* s = nullptr;
  if (NWSMAllocString(&s, static_cast<uint16_t>(std::min<size_t>(text.size() + 1, 0xFFFF))) != 0)
    return nullptr;
  snprintf(s->string, s->size, "%s", text.c_str());
  return s;
}

CCODE PutName(NWSM_NAME_LIST** list, bool fresh, int32_t nameSpaceType, uint32_t selectionType,
              const char* name) {
  if (!list || !name) return NWSMUT_INVALID_PARAMETER;
  if (fresh) {
    delete *list;
    *list = nullptr;
  }
  if (!*list) *list = new NWSM_NAME_LIST;
  (*list)->entries.push_back({nameSpaceType, selectionType, name});
  return 0;
}

NWSM_HANDLE NewHandle() { return Sim().nextHandle++; }

}  // namespace

extern "C" {

CCODE NWSMConnectToTSA(const char* tsaName, NWSM_HANDLE* connection) {
  return Guarded([&]() -> CCODE {
    if (!tsaName || !connection || strlen(tsaName) > NWSM_MAX_TSA_NAME)
      return NWSMUT_INVALID_PARAMETER;
    std::string& failure = Sim().connectFailure;
    failure = std::string("no target service agent is named ") + tsaName;
    const char* dot = strchr(tsaName, '.');
    if (!dot) return NWSMDR_TSA_NOT_FOUND;
    const std::string host(tsaName, dot);
    const std::string service(dot + 1);
    if (host != ThisHost()) return NWSMDR_TSA_NOT_FOUND;
    Connection c;
    c.host = host;
    if (service == "Linux File System" || service == "NetWare Cluster File System")
      c.service = Service::kFileSystem;
    else if (service == "GroupWise System")
      c.service = Service::kGroupWise;
    else
      return NWSMDR_TSA_NOT_FOUND;
    // The root is resolved once, here; a missing root is not made: the service is not there.
    const std::string root = RootSetting();
    c.root = std::make_shared<Fd>(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!c.root->ok()) {
      const int err = errno;
      failure = "the root " + root + " of the target service cannot be opened: " + strerror(err) +
                " (errno " + std::to_string(err) + ")";
      return NWSMDR_TSA_NOT_FOUND;
    }
    failure.clear();
    const NWSM_HANDLE handle = NewHandle();
    Sim().connections[handle] = std::move(c);
    *connection = handle;
    return 0;
  });
}

CCODE NWSMReleaseTSA(NWSM_HANDLE* connection) {
  return Guarded([&]() -> CCODE {
    if (!connection || Sim().connections.erase(*connection) == 0) return NWSMDR_INVALID_CONNECTION;
    *connection = 0;
    return 0;
  });
}

CCODE NWSMTSListTargetServices(NWSM_HANDLE connection, const char* pattern, STRING_BUFFER** list) {
  return Guarded([&]() -> CCODE {
    const Connection* conn = FindConnection(connection, false);
    if (!conn) return NWSMDR_INVALID_CONNECTION;
    if (!pattern || !list) return NWSMUT_INVALID_PARAMETER;
    std::string names = conn->host;
    names.push_back('\0');  // the empty name that ends the list
    *list = NewString(names);
    return *list ? 0 : NWSMUT_INVALID_PARAMETER;
  });
}

CCODE NWSMTSConnectToTargetService(NWSM_HANDLE* connection, const char* targetService,
                                   const char* userName, const void* authentication) {
  return Guarded([&]() -> CCODE {
    Connection* conn = connection ? FindConnection(*connection, false) : nullptr;
    if (!conn) return NWSMDR_INVALID_CONNECTION;
    if (!targetService || targetService != conn->host) return NWSMDR_TSA_NOT_FOUND;
    if (!userName || !*userName || !authentication) return NWSMTS_LOGIN_DENIED;
    const auto* auth = static_cast<const uint8_t*>(authentication);
    const size_t length = auth[0] | auth[1] << 8;
    if (length > 1022) return NWSMTS_LOGIN_DENIED;  // any user with a password is let in
    conn->loggedIn = true;
    return 0;
  });
}

CCODE NWSMTSReleaseTargetService(NWSM_HANDLE* connection) {
  Connection* conn = connection ? FindConnection(*connection, false) : nullptr;
  if (!conn) return NWSMDR_INVALID_CONNECTION;
  conn->loggedIn = false;
  return 0;
}

CCODE NWSMTSGetNameSpaceTypeInfo(NWSM_HANDLE connection, int32_t nameSpaceType,
                                 int32_t* reverseOrder, STRING_BUFFER** firstSeparator,
                                 STRING_BUFFER** secondSeparator) {
  return Guarded([&]() -> CCODE {
    if (!FindConnection(connection, true)) return NWSMDR_INVALID_CONNECTION;
    if (!reverseOrder || !firstSeparator || !secondSeparator) return NWSMUT_INVALID_PARAMETER;
    *reverseOrder = 0;
    *firstSeparator = NewString(nameSpaceType == 258 ? ":" : "/");
    *secondSeparator = NewString("/");
    return 0;
  });
}

CCODE NWSMTSScanTargetServiceResource(NWSM_HANDLE connection, NWSM_HANDLE* sequence, char* name) {
  return Guarded([&]() -> CCODE {
    const Connection* conn = FindConnection(connection, true);
    if (!conn) return NWSMDR_INVALID_CONNECTION;
    if (!sequence || !name) return NWSMUT_INVALID_PARAMETER;
    std::vector<std::string> resources;
    if (conn->service == Service::kGroupWise) {
      resources.push_back("GroupWise Mail Server");
      std::vector<std::string> entries;
      const int root = OpenBeneath(*conn, "", O_RDONLY | O_DIRECTORY);
      if (root >= 0) ListTree(root, "", Service::kFileSystem, false, nullptr, &entries);
      for (const std::string& e : entries) {
        struct stat st {};
        std::string rel;
        if (Relative(*conn, e, &rel) && StatName(*conn, rel, &st) && S_ISDIR(st.st_mode))
          resources.push_back(e.substr(1));
      }
    } else {
      resources.push_back("/");
    }
    if (*sequence >= resources.size()) return NWSMTS_NO_MORE_DATA_SETS;
    snprintf(name, NWSM_MAX_RESOURCE_NAME, "%s", resources[*sequence].c_str());
    ++*sequence;
    return 0;
  });
}

CCODE NWSMPutOneName(NWSM_NAME_LIST** list, int32_t nameSpaceType, uint32_t selectionType, int32_t,
                     const STRING_BUFFER*, const STRING_BUFFER*, const char* name) {
  return Guarded([&] { return PutName(list, true, nameSpaceType, selectionType, name); });
}

CCODE NWSMPutFirstName(NWSM_NAME_LIST** list, int32_t nameSpaceType, uint32_t selectionType,
                       int32_t, const STRING_BUFFER*, const STRING_BUFFER*, const char* name) {
  return Guarded([&] { return PutName(list, true, nameSpaceType, selectionType, name); });
}

CCODE NWSMPutNextName(NWSM_NAME_LIST** list, int32_t nameSpaceType, uint32_t selectionType, int32_t,
                      const STRING_BUFFER*, const STRING_BUFFER*, const char* name) {
  return Guarded([&] { return PutName(list, false, nameSpaceType, selectionType, name); });
}

CCODE NWSMCloseName(NWSM_NAME_LIST** list) {
  if (!list) return NWSMUT_INVALID_PARAMETER;
  delete *list;
  *list = nullptr;
  return 0;
}

CCODE NWSMGetFirstName(const NWSM_NAME_LIST* names, NWSM_DATA_SET_NAME* name) {
  if (!names || !name || names->entries.empty()) return NWSMUT_INVALID_PARAMETER;
  const auto& e = names->entries.front();
  *name = {static_cast<uint32_t>(e.nameSpaceType), e.selectionType,
           static_cast<uint32_t>(e.name.size()), e.name.c_str()};
  return 0;
}

CCODE NWSMGetDataSetName(const NWSM_NAME_LIST* names, int32_t nameSpaceType,
                         NWSM_DATA_SET_NAME* name) {
  if (!names || !name || names->entries.empty()) return NWSMUT_INVALID_PARAMETER;
  const auto& e = names->entries.front();
  *name = {static_cast<uint32_t>(nameSpaceType), e.selectionType,
           static_cast<uint32_t>(e.name.size()), e.name.c_str()};
  return names->entries.size() == 1 ? NWSMTS_NO_MORE_NAMES : 0;
}

CCODE NWSMTSScanDataSetBegin(NWSM_HANDLE connection, const NWSM_NAME_LIST* resourceNames,
                             const NWSM_SCAN_CONTROL* scanControl,
                             const NWSM_NAME_LIST* selectionList, NWSM_HANDLE* sequence,
                             NWSM_SCAN_INFORMATION** info, NWSM_NAME_LIST** dataSetNames) {
  return Guarded([&]() -> CCODE {
    const Connection* conn = FindConnection(connection, true);
    if (!conn) return NWSMDR_INVALID_CONNECTION;
    if (!resourceNames || resourceNames->entries.empty() || !sequence || !info || !dataSetNames)
      return NWSMUT_INVALID_PARAMETER;
    // "/vol/" names what "/vol" names.
    std::string tree = resourceNames->entries.front().name;
    while (tree.size() > 1 && tree.back() == '/' && tree[tree.size() - 2] != ':') tree.pop_back();
    std::string rel;
    struct stat st {};
    if (!Relative(*conn, tree, &rel) || !StatName(*conn, rel, &st))
      return NWSMTS_DATA_SET_NOT_FOUND;
    // A volume (a tree of one level below the root) that is a symbolic link is not
    // followed, nor taken for a link to back up: it is no volume.
    if (S_ISLNK(st.st_mode) && !rel.empty() && rel.find('/') == std::string::npos)
      return NWSMTS_TREE_IS_LINK;
    uint32_t scanType = 0;
    if (scanControl) memcpy(&scanType, scanControl->bytes + NWSM_SCAN_TYPE_OFFSET, sizeof scanType);
    auto scan = std::make_unique<Scan>();
    scan->connection = connection;
    scan->names.push_back(tree);
    if (S_ISDIR(st.st_mode)) {
      const int dir = OpenBeneath(*conn, rel, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
      ListTree(dir, tree, conn->service, scanType != 1, selectionList, &scan->names,
               &scan->unlisted);
    }
    if (!SetCurrent(scan.get(), *conn)) return NWSMTS_DATA_SET_NOT_FOUND;
    const NWSM_HANDLE handle = NewHandle();
    *info = &scan->info;
    *dataSetNames = &scan->current;
    *sequence = handle;
    Sim().scans[handle] = std::move(scan);
    return 0;
  });
}

CCODE NWSMTSScanNextDataSet(NWSM_HANDLE connection, NWSM_HANDLE* sequence,
                            NWSM_SCAN_INFORMATION** info, NWSM_NAME_LIST** dataSetNames) {
  return Guarded([&]() -> CCODE {
    const Connection* conn = FindConnection(connection, true);
    if (!conn) return NWSMDR_INVALID_CONNECTION;
    auto it = sequence ? Sim().scans.find(*sequence) : Sim().scans.end();
    if (it == Sim().scans.end() || !info || !dataSetNames) return NWSMTS_INVALID_HANDLE;
    Scan* scan = it->second.get();
    while (++scan->next < scan->names.size()) {
      if (SetCurrent(scan, *conn)) {  // an object removed since the listing is passed over
        *info = &scan->info;
        *dataSetNames = &scan->current;
        return 0;
      }
    }
    scan->next = scan->names.size() - 1;
    return NWSMTS_NO_MORE_DATA_SETS;
  });
}

CCODE NWSMTSScanDataSetEnd(NWSM_HANDLE connection, NWSM_HANDLE* sequence,
                           NWSM_SCAN_INFORMATION** info, NWSM_NAME_LIST** dataSetNames) {
  return Guarded([&]() -> CCODE {
    if (!FindConnection(connection, true)) return NWSMDR_INVALID_CONNECTION;
    if (!sequence || Sim().scans.erase(*sequence) == 0) return NWSMTS_INVALID_HANDLE;
    *sequence = 0;
    if (info) *info = nullptr;
    if (dataSetNames) *dataSetNames = nullptr;
    return 0;
  });
}

CCODE NWSMTSOpenDataSetForBackup(NWSM_HANDLE connection, NWSM_HANDLE sequence, uint32_t,
                                 NWSM_HANDLE* dataSet) {
  return Guarded([&]() -> CCODE {
    const Connection* conn = FindConnection(connection, true);
    if (!conn) return NWSMDR_INVALID_CONNECTION;
    auto it = Sim().scans.find(sequence);
    if (it == Sim().scans.end() || !dataSet) return NWSMTS_INVALID_HANDLE;
    Scan& scan = *it->second;
    const std::string& name = scan.names[scan.next];
    std::string rel;
    if (!Relative(*conn, name, &rel)) return NWSMTS_DATA_SET_NOT_FOUND;
    auto ds = std::make_unique<DataSet>();
    ds->connection = connection;
    struct stat st {};
    if (const CCODE c = BeginStream(*conn, name, rel, &ds->backup, &st)) return c;
    // The scan's information of the data set is now that of what is read.
    FillInfo(st, &scan.info);
    if (std::find(scan.unlisted.begin(), scan.unlisted.end(), name) != scan.unlisted.end())
      ds->backup.closing = NWSMTS_DATA_SET_NOT_LISTED;
    const NWSM_HANDLE handle = NewHandle();
    Sim().dataSets[handle] = std::move(ds);
    *dataSet = handle;
    return 0;
  });
}

CCODE NWSMTSOpenDataSetForRestore(NWSM_HANDLE connection, NWSM_HANDLE, const NWSM_NAME_LIST* names,
                                  uint32_t mode, NWSM_HANDLE* dataSet) {
  return Guarded([&]() -> CCODE {
    const Connection* conn = FindConnection(connection, true);
    if (!conn) return NWSMDR_INVALID_CONNECTION;
    if (!dataSet || (names && names->entries.empty())) return NWSMUT_INVALID_PARAMETER;
    if ((mode & NWSM_MODE_KIND_MASK) == NWSM_MODE_TRUSTEE_ONLY) {
      // Trustees only: no data set is written, so none is kept open.
      *dataSet = NewHandle();
      return 0;
    }
    // The data set goes where the caller names it, never where its stream says.
    if (!names) return NWSMUT_INVALID_PARAMETER;
    std::string rel;
    if (!Relative(*conn, names->entries.front().name, &rel) || rel.empty())
      return NWSMTS_INVALID_PARAMETER;
    if (const CCODE c = CheckPlace(*conn, rel)) return c;
    auto ds = std::make_unique<DataSet>();
    ds->connection = connection;
    ds->forRestore = true;
    ds->restore.place = rel;
    ds->restore.overwrite = (mode & NWSM_MODE_OVERWRITE) != 0;
    const NWSM_HANDLE handle = NewHandle();
    Sim().dataSets[handle] = std::move(ds);
    *dataSet = handle;
    return 0;
  });
}

CCODE NWSMTSReadDataSet(NWSM_HANDLE connection, NWSM_HANDLE dataSet, uint32_t size,
                        uint32_t* bytesRead, void* buffer) {
  return Guarded([&]() -> CCODE {
    if (!FindConnection(connection, true)) return NWSMDR_INVALID_CONNECTION;
    auto it = Sim().dataSets.find(dataSet);
    if (it == Sim().dataSets.end() || it->second->forRestore) return NWSMTS_INVALID_HANDLE;
    if (!bytesRead || (!buffer && size > 0)) return NWSMUT_INVALID_PARAMETER;
    BackupSet& set = it->second->backup;
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t got = 0;
    while (got < size) {
      if (set.position == set.pending.size()) {
        if (set.done) break;
        if (const CCODE c = NextPiece(&set)) {
          *bytesRead = 0;
          return c;
        }
      }
      const size_t n = std::min<size_t>(size - got, set.pending.size() - set.position);
      memcpy(out + got, set.pending.data() + set.position, n);
      set.position += n;
      got += static_cast<uint32_t>(n);
    }
    *bytesRead = got;
    return 0;
  });
}

CCODE NWSMTSWriteDataSet(NWSM_HANDLE connection, NWSM_HANDLE dataSet, const void* buffer,
                         uint32_t size) {
  return Guarded([&]() -> CCODE {
    const Connection* conn = FindConnection(connection, true);
    if (!conn) return NWSMDR_INVALID_CONNECTION;
    auto it = Sim().dataSets.find(dataSet);
    if (it == Sim().dataSets.end() || !it->second->forRestore) return NWSMTS_INVALID_HANDLE;
    if (!buffer && size > 0) return NWSMUT_INVALID_PARAMETER;
    RestoreSet& set = it->second->restore;
    if (set.failed) return NWSMTS_INVALID_DATA;
    const CCODE c = TakeStream(&set, *conn, static_cast<const uint8_t*>(buffer), size);
    if (c != 0) set.failed = true;
    return c;
  });
}

CCODE NWSMTSCloseDataSet(NWSM_HANDLE connection, NWSM_HANDLE* dataSet) {
  return Guarded([&]() -> CCODE {
    if (!FindConnection(connection, true)) return NWSMDR_INVALID_CONNECTION;
    auto it = dataSet ? Sim().dataSets.find(*dataSet) : Sim().dataSets.end();
    if (it == Sim().dataSets.end()) return NWSMTS_INVALID_HANDLE;
    const CCODE c =
        it->second->forRestore ? FinishRestore(&it->second->restore) : it->second->backup.closing;
    Sim().dataSets.erase(it);
    *dataSet = 0;
    return c;
  });
}

CCODE NWSMTSDeleteDataSet(NWSM_HANDLE connection, NWSM_HANDLE sequence) {
  return Guarded([&]() -> CCODE {
    const Connection* conn = FindConnection(connection, true);
    if (!conn) return NWSMDR_INVALID_CONNECTION;
    auto it = Sim().scans.find(sequence);
    if (it == Sim().scans.end()) return NWSMTS_INVALID_HANDLE;
    const Scan& scan = *it->second;
    std::string rel;
    if (!Relative(*conn, scan.names[scan.next], &rel) || rel.empty()) return NWSMTS_ACCESS_DENIED;
    // Children first (the listing has parents first), then the tree itself; links are
    // removed, never followed; every level is reached below the root without a link.
    for (size_t i = scan.names.size(); i-- > scan.next;) {
      std::string dir, leaf;
      if (!Relative(*conn, scan.names[i], &rel) || rel.empty()) continue;
      SplitLeaf(rel, &dir, &leaf);
      const Fd parent = OpenDir(*conn, dir);
      struct stat st {};
      if (!parent.ok() || fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (unlinkat(parent.fd, leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
          errno != ENOENT)
        return NWSMTS_ACCESS_DENIED;
    }
    return 0;
  });
}

CCODE NWSMTSFixDataSetName(NWSM_HANDLE connection, const char* name, int32_t, int32_t, int32_t,
                           STRING_BUFFER** fixed) {
  return Guarded([&]() -> CCODE {
    if (!FindConnection(connection, true)) return NWSMDR_INVALID_CONNECTION;
    if (!name || !fixed) return NWSMUT_INVALID_PARAMETER;
    *fixed = NewString(name);
    return *fixed ? 0 : NWSMUT_INVALID_PARAMETER;
  });
}

CCODE NWSMTSSetRestoreOptions(NWSM_HANDLE connection, int32_t, int32_t, const void*) {
  return FindConnection(connection, true) ? 0 : NWSMDR_INVALID_CONNECTION;
}

CCODE NWSMTSGetUnsupportedOptions(NWSM_HANDLE connection, uint32_t* backupMask,
                                  uint32_t* restoreMask) {
  if (!FindConnection(connection, true) || !backupMask || !restoreMask) return 0;
  *backupMask = 0;  // the simulated service keeps every date and time
  *restoreMask = 0;
  return 0;
}

CCODE NWSMTSSetArchiveStatus(NWSM_HANDLE connection, NWSM_HANDLE dataSet, uint32_t, uint32_t) {
  if (!FindConnection(connection, true)) return NWSMDR_INVALID_CONNECTION;
  return Sim().dataSets.count(dataSet) ? 0 : NWSMTS_INVALID_HANDLE;
}

CCODE NWSMConvertError(NWSM_HANDLE connection, CCODE code, char* buffer) {
  // Without a connection: why the last connection could not be made.
  if (connection == 0 && buffer && !Sim().connectFailure.empty() &&
      (code == NWSMDR_TSA_NOT_FOUND || code == NWSMDR_INVALID_CONNECTION)) {
    snprintf(buffer, NWSM_MAX_ERROR_TEXT, "%s", Sim().connectFailure.c_str());
    return 0;
  }
  if (!FindConnection(connection, false) || !buffer) return NWSMDR_INVALID_CONNECTION;
  static const struct {
    CCODE code;
    const char* text;
  } kTexts[] = {
      {NWSMTS_OUT_OF_DISK_SPACE, "The target volume is out of disk space."},
      {NWSMTS_DATA_SET_NOT_FOUND, "The data set was not found."},
      {NWSMTS_DATA_SET_IN_USE, "The data set is in use."},
      {NWSMTS_DATA_SET_EXISTS, "The data set already exists."},
      {NWSMTS_ACCESS_DENIED, "Access to the data set was denied."},
      {NWSMTS_LOGIN_DENIED, "The login to the target service was denied."},
      {NWSMTS_INVALID_PATH,
       "The data set cannot be placed: a level of its path is a symbolic link or not a "
       "directory."},
      {NWSMTS_DATA_INCOMPLETE, "The data of the data set did not arrive whole."},
      {NWSMTS_READ_ERROR, "The data set cannot be read."},
      {NWSMTS_DATA_SET_CHANGED, "The data set changed while it was read."},
      {NWSMTS_DATA_SET_SHRANK, "The data set shrank while it was read: the rest is zeros."},
      {NWSMTS_DATA_SET_NOT_LISTED, "The directory could not be listed whole."},
      {NWSMTS_TREE_IS_LINK, "The volume is a symbolic link and is not followed."},
  };
  for (const auto& t : kTexts) {
    if (t.code == code) {
      snprintf(buffer, NWSM_MAX_ERROR_TEXT, "%s", t.text);
      return 0;
    }
  }
  return NWSMUT_INVALID_PARAMETER;
}

CCODE NWSMAllocString(STRING_BUFFER** string, uint16_t size) {
  if (!string || size == 0) return NWSMUT_INVALID_PARAMETER;
  auto* s = static_cast<STRING_BUFFER*>(calloc(1, NWSM_STRING_OFFSET + static_cast<size_t>(size)));
  if (!s) return NWSMUT_INVALID_PARAMETER;
  s->size = size;
  *string = s;
  return 0;
}

CCODE NWSMFreeString(STRING_BUFFER** string) {
  if (!string) return NWSMUT_INVALID_PARAMETER;
  free(*string);
  *string = nullptr;
  return 0;
}

void NWSMDOSTimeToECMA(uint32_t dosDateTime, ECMA_TIME* ecma) {
  if (!ecma) return;
  *ecma = ECMA_TIME{};
  const uint32_t date = dosDateTime >> 16, tod = dosDateTime & 0xFFFF;
  ecma->year = static_cast<int16_t>(1980 + (date >> 9));
  ecma->month = static_cast<uint8_t>(date >> 5 & 0xF);
  ecma->day = static_cast<uint8_t>(date & 0x1F);
  ecma->hour = static_cast<uint8_t>(tod >> 11);
  ecma->minute = static_cast<uint8_t>(tod >> 5 & 0x3F);
  ecma->second = static_cast<uint8_t>((tod & 0x1F) * 2);
}

uint32_t NWSMECMAToUnixTime(const ECMA_TIME* ecma, int32_t* timeZoneSeconds) {
  if (timeZoneSeconds) *timeZoneSeconds = 0;
  if (!ecma) return 0;
  struct tm tm {};
  tm.tm_year = ecma->year - 1900;
  tm.tm_mon = ecma->month > 0 ? ecma->month - 1 : 0;
  tm.tm_mday = ecma->day > 0 ? ecma->day : 1;
  tm.tm_hour = ecma->hour;
  tm.tm_min = ecma->minute;
  tm.tm_sec = ecma->second;
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  return t < 0 ? 0 : static_cast<uint32_t>(t);
}

uint32_t NWSMGetCurrentDateAndTime(void) { return DosDateTime(time(nullptr)); }

CCODE SMDFGetNextField(const void* buffer, uint32_t bufferSize, SMDF_FIELD_DATA* field) {
  if (!buffer || !field || bufferSize < SMS_FIELD_HEADER) return NWSMUT_INVALID_PARAMETER;
  const auto* p = static_cast<const uint8_t*>(buffer);
  field->fid = static_cast<uint32_t>(GetLe(p, 4));
  field->dataSize = static_cast<uint32_t>(GetLe(p + 4, 4));
  field->data = p + SMS_FIELD_HEADER;
  const uint32_t present = bufferSize - SMS_FIELD_HEADER;
  field->bytesInBuffer = std::min(present, field->dataSize);
  field->dataOverflow = field->dataSize - field->bytesInBuffer;
  field->bytesTransferred = SMS_FIELD_HEADER + field->bytesInBuffer;
  return 0;
}

CCODE SMDFGetUINT64(const void* data, uint32_t size, uint64_t* value) {
  if (!data || !value || size == 0 || size > 8) return NWSMUT_INVALID_PARAMETER;
  *value = GetLe(static_cast<const uint8_t*>(data), static_cast<int>(size));
  return 0;
}

}  // extern "C"
