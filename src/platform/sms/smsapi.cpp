// Simulated SMS target service (stand-in for the SMS requester and utility libraries).
//
// Connections, scans, name lists and data sets live in tables of this file; data sets
// are the files, directories and symbolic links below the simulated root of their
// connection (see smsapi.h for the stream format). Single-threaded.
// Rules: names from callers and from restored streams never leave the root (a name with
// a ".." component is refused); nothing is opened with a call that could wait: files are
// opened non-blocking and must turn out regular files, FIFOs, sockets and devices are
// never opened.
#include "sms/smsapi.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

struct Connection {
  Service service;
  std::string host;
  std::string root;  // the simulated root ("" for "/"), fixed when the TSA was connected
  bool loggedIn = false;
};

struct Scan {
  NWSM_HANDLE connection = 0;
  std::vector<std::string> names;  // data-set names, the tree first
  size_t next = 0;                 // index of the current name
  NWSM_SCAN_INFORMATION info{};
  NWSM_NAME_LIST current;
};

struct DataSet {
  NWSM_HANDLE connection = 0;
  bool forRestore = false;
  std::string path;    // real path below the root; restore: "" until the stream names it
  std::string stream;  // backup: the whole stream; restore: bytes not yet parsed
  size_t position = 0;
  // Restore state.
  bool begun = false;
  uint32_t kind = 0;
  uint32_t mode = 0;
  uint64_t mtime = 0;
  int fd = -1;
  std::string linkTarget;
  bool ended = false;
};

struct SimState {
  NWSM_HANDLE nextHandle = 1;
  std::map<NWSM_HANDLE, Connection> connections;
  std::map<NWSM_HANDLE, std::unique_ptr<Scan>> scans;
  std::map<NWSM_HANDLE, std::unique_ptr<DataSet>> dataSets;
};

SimState& Sim() {
  static SimState state;
  return state;
}

// The simulated root as the setting gives it now, without a trailing '/' ("" for "/").
std::string RootSetting() {
  const char* const setting = getenv("KZ2SMSROOT");
  std::string root = setting && *setting ? setting : "/";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root == "/" ? "" : root;
}

std::string ThisHost() {
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

bool HasDotDot(const std::string& name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/:", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// A data-set name of the connection's service to its real path; "" when refused.
// File system: "/a/b" (also "vol:/a/b", "vol:" taken as the root). GroupWise:
// "po:dir/file" or "po" below the root.
std::string RealPath(const Connection& c, const std::string& name) {
  if (name.empty() || HasDotDot(name)) return "";
  std::string rel = name;
  if (c.service == Service::kGroupWise) {
    const size_t colon = rel.find(':');
    if (colon != std::string::npos) rel = rel.substr(0, colon) + "/" + rel.substr(colon + 1);
    if (rel.front() != '/') rel.insert(0, "/");
  } else {
    const size_t colon = rel.find(':');
    if (colon != std::string::npos) rel = rel.substr(colon + 1);
    if (rel.empty() || rel.front() != '/') rel.insert(0, "/");
  }
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  return c.root + rel;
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

bool FillInfo(const std::string& path, NWSM_SCAN_INFORMATION* info) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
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
  return true;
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

// Objects below `path` (real) named below `name`, parents before children, sorted.
void ListTree(const std::string& path, const std::string& name, Service service, bool recurse,
              const NWSM_NAME_LIST* selection, std::vector<std::string>* out) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  std::vector<std::string> leaves;
  while (const dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) leaves.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(leaves.begin(), leaves.end());
  for (const std::string& leaf : leaves) {
    const std::string childPath = path + "/" + leaf;
    const std::string childName = JoinName(name, leaf, service);
    struct stat st {};
    if (lstat(childPath.c_str(), &st) != 0) continue;
    const bool isDir = S_ISDIR(st.st_mode);
    if (Excluded(childName, isDir, selection)) continue;
    out->push_back(childName);
    if (isDir && recurse) ListTree(childPath, childName, service, recurse, selection, out);
  }
}

Connection* FindConnection(NWSM_HANDLE handle, bool loggedIn) {
  auto it = Sim().connections.find(handle);
  if (it == Sim().connections.end()) return nullptr;
  if (loggedIn && !it->second.loggedIn) return nullptr;
  return &it->second;
}

bool SetCurrent(Scan* scan, const Connection& c) {
  const std::string& name = scan->names[scan->next];
  if (!FillInfo(RealPath(c, name), &scan->info)) return false;
  scan->current.entries.assign(1, {c.service == Service::kGroupWise ? 258 : 2, 0, name});
  return true;
}

void PutField(std::string* out, uint32_t fid, const void* data, size_t size) {
  uint8_t header[SMS_FIELD_HEADER];
  const uint32_t size32 = static_cast<uint32_t>(size);
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<uint8_t>(fid >> (8 * i));
    header[4 + i] = static_cast<uint8_t>(size32 >> (8 * i));
  }
  out->append(reinterpret_cast<const char*>(header), sizeof header);
  out->append(static_cast<const char*>(data), size);
}

void PutLe(uint8_t* p, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLe(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// A regular file opened for reading (or, `write`, created or truncated for writing) without
// ever waiting: non-blocking, links not followed, anything but a regular file refused.
// The descriptor, or -1 with errno set (EINVAL: not a regular file).
int OpenRegular(const std::string& path, bool write) {
  const int flags = write ? O_WRONLY | O_CREAT : O_RDONLY;
  const int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  if ((write && ftruncate(fd, 0) != 0) || fcntl(fd, F_SETFL, flags) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// The backup stream of data set `name` at `path`: 0, NWSMTS_UNSUPPORTED_DATA_SET for an
// object that is neither file, directory nor symbolic link, NWSMTS_DATA_SET_NOT_FOUND
// when it cannot be read.
CCODE BuildStream(const std::string& name, const std::string& path, std::string* out) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return NWSMTS_DATA_SET_NOT_FOUND;
  if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode))
    return NWSMTS_UNSUPPORTED_DATA_SET;
  PutField(out, SMS_FID_BEGIN, "VXSD", 4);
  PutField(out, SMS_FID_NAME, name.data(), name.size());
  uint8_t object[16];
  const uint32_t kind = S_ISDIR(st.st_mode) ? 1 : S_ISLNK(st.st_mode) ? 2 : 0;
  PutLe(object, kind, 4);
  PutLe(object + 4, st.st_mode & 07777, 4);
  PutLe(object + 8, static_cast<uint64_t>(st.st_mtime), 8);
  PutField(out, SMS_FID_OBJECT, object, sizeof object);
  if (kind == 2) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n < 0) return NWSMTS_DATA_SET_NOT_FOUND;
    PutField(out, SMS_FID_DATA, target, static_cast<size_t>(n));
  } else if (kind == 0) {
    const int fd = OpenRegular(path, false);
    if (fd < 0) return errno == EINVAL ? NWSMTS_UNSUPPORTED_DATA_SET : NWSMTS_DATA_SET_NOT_FOUND;
    std::vector<char> chunk(1 << 20);
    for (;;) {
      const ssize_t n = read(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        close(fd);
        return NWSMTS_DATA_SET_NOT_FOUND;
      }
      if (n == 0) break;
      PutField(out, SMS_FID_DATA, chunk.data(), static_cast<size_t>(n));
    }
    close(fd);
  }
  PutField(out, SMS_FID_END, nullptr, 0);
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

void MakeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

// Parses the complete fields in ds->stream and applies them. `conn` is the data set's
// connection (its root and service place a name from the stream).
CCODE ApplyFields(DataSet* ds, const Connection& conn) {
  size_t pos = 0;
  CCODE result = 0;
  while (result == 0 && ds->stream.size() - pos >= SMS_FIELD_HEADER) {
    const auto* p = reinterpret_cast<const uint8_t*>(ds->stream.data() + pos);
    const uint32_t fid = static_cast<uint32_t>(GetLe(p, 4));
    const uint32_t size = static_cast<uint32_t>(GetLe(p + 4, 4));
    if (ds->stream.size() - pos - SMS_FIELD_HEADER < size) {
      if (size > (64u << 20)) result = NWSMTS_INVALID_DATA;  // no field of ours is that large
      break;                                                 // else wait for the rest of the field
    }
    const uint8_t* data = p + SMS_FIELD_HEADER;
    pos += SMS_FIELD_HEADER + size;
    if (ds->ended) continue;
    switch (fid) {
      case SMS_FID_BEGIN:
        if (size != 4 || memcmp(data, "VXSD", 4) != 0) result = NWSMTS_INVALID_DATA;
        ds->begun = true;
        break;
      case SMS_FID_NAME:
        // Only where the open named no data set: the caller's name wins.
        if (ds->path.empty()) {
          ds->path = RealPath(conn, std::string(reinterpret_cast<const char*>(data), size));
          if (ds->path.empty() || ds->path == conn.root || ds->path == "/")
            result = NWSMTS_INVALID_PARAMETER;
        }
        break;
      case SMS_FID_OBJECT: {
        if (!ds->begun || size != 16 || ds->path.empty()) {
          result = NWSMTS_INVALID_DATA;
          break;
        }
        ds->kind = static_cast<uint32_t>(GetLe(data, 4));
        ds->mode = static_cast<uint32_t>(GetLe(data + 4, 4)) & 07777;
        ds->mtime = GetLe(data + 8, 8);
        MakeParents(ds->path);
        if (ds->kind == 1) {
          if (mkdir(ds->path.c_str(), 0700) != 0 && errno != EEXIST) result = NWSMTS_ACCESS_DENIED;
        } else if (ds->kind == 0) {
          ds->fd = OpenRegular(ds->path, true);
          if (ds->fd < 0)
            result = errno == ENOSPC ? NWSMTS_OUT_OF_DISK_SPACE : NWSMTS_ACCESS_DENIED;
        } else if (ds->kind != 2) {
          result = NWSMTS_INVALID_DATA;
        }
        break;
      }
      case SMS_FID_DATA:
        if (ds->kind == 0 && ds->fd >= 0)
          result = WriteAll(ds->fd, data, size);
        else if (ds->kind == 2)
          ds->linkTarget.append(reinterpret_cast<const char*>(data), size);
        else
          result = NWSMTS_INVALID_DATA;
        break;
      case SMS_FID_END:
        ds->ended = true;
        break;
      default:
        break;  // trustees, owner and the like: not kept by the simulation
    }
  }
  ds->stream.erase(0, pos);
  return result;
}

void FinishRestore(DataSet* ds) {
  if (ds->fd >= 0) {
    fchmod(ds->fd, ds->mode);
    const struct timespec times[2] = {{static_cast<time_t>(ds->mtime), 0},
                                      {static_cast<time_t>(ds->mtime), 0}};
    futimens(ds->fd, times);
    close(ds->fd);
    ds->fd = -1;
  } else if (ds->kind == 1 && ds->begun && !ds->path.empty()) {
    chmod(ds->path.c_str(), ds->mode);
  } else if (ds->kind == 2 && ds->ended && !ds->path.empty()) {
    unlink(ds->path.c_str());
    if (symlink(ds->linkTarget.c_str(), ds->path.c_str()) != 0) { /* reported by nothing */
    }
  }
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

}  // namespace

extern "C" {

CCODE NWSMConnectToTSA(const char* tsaName, NWSM_HANDLE* connection) {
  if (!tsaName || !connection || strlen(tsaName) > NWSM_MAX_TSA_NAME)
    return NWSMUT_INVALID_PARAMETER;
  const char* dot = strchr(tsaName, '.');
  if (!dot) return NWSMDR_TSA_NOT_FOUND;
  const std::string host(tsaName, dot);
  const std::string service(dot + 1);
  if (host != ThisHost()) return NWSMDR_TSA_NOT_FOUND;
  Connection c;
  c.host = host;
  c.root = RootSetting();
  if (service == "Linux File System" || service == "NetWare Cluster File System")
    c.service = Service::kFileSystem;
  else if (service == "GroupWise System")
    c.service = Service::kGroupWise;
  else
    return NWSMDR_TSA_NOT_FOUND;
  const NWSM_HANDLE handle = Sim().nextHandle++;
  Sim().connections[handle] = c;
  *connection = handle;
  return 0;
}

CCODE NWSMReleaseTSA(NWSM_HANDLE* connection) {
  if (!connection || Sim().connections.erase(*connection) == 0) return NWSMDR_INVALID_CONNECTION;
  *connection = 0;
  return 0;
}

CCODE NWSMTSListTargetServices(NWSM_HANDLE connection, const char* pattern, STRING_BUFFER** list) {
  const Connection* conn = FindConnection(connection, false);
  if (!conn) return NWSMDR_INVALID_CONNECTION;
  if (!pattern || !list) return NWSMUT_INVALID_PARAMETER;
  std::string names = conn->host;
  names.push_back('\0');  // the empty name that ends the list
  *list = NewString(names);
  return *list ? 0 : NWSMUT_INVALID_PARAMETER;
}

CCODE NWSMTSConnectToTargetService(NWSM_HANDLE* connection, const char* targetService,
                                   const char* userName, const void* authentication) {
  Connection* conn = connection ? FindConnection(*connection, false) : nullptr;
  if (!conn) return NWSMDR_INVALID_CONNECTION;
  if (!targetService || targetService != conn->host) return NWSMDR_TSA_NOT_FOUND;
  if (!userName || !*userName || !authentication) return NWSMTS_LOGIN_DENIED;
  const auto* auth = static_cast<const uint8_t*>(authentication);
  const size_t length = auth[0] | auth[1] << 8;
  if (length > 1022) return NWSMTS_LOGIN_DENIED;  // any user with a password is let in
  conn->loggedIn = true;
  return 0;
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
  if (!FindConnection(connection, true)) return NWSMDR_INVALID_CONNECTION;
  if (!reverseOrder || !firstSeparator || !secondSeparator) return NWSMUT_INVALID_PARAMETER;
  *reverseOrder = 0;
  *firstSeparator = NewString(nameSpaceType == 258 ? ":" : "/");
  *secondSeparator = NewString("/");
  return 0;
}

CCODE NWSMTSScanTargetServiceResource(NWSM_HANDLE connection, NWSM_HANDLE* sequence, char* name) {
  const Connection* conn = FindConnection(connection, true);
  if (!conn) return NWSMDR_INVALID_CONNECTION;
  if (!sequence || !name) return NWSMUT_INVALID_PARAMETER;
  std::vector<std::string> resources;
  if (conn->service == Service::kGroupWise) {
    resources.push_back("GroupWise Mail Server");
    std::vector<std::string> dirs;
    ListTree(conn->root.empty() ? "/" : conn->root, "", Service::kFileSystem, false, nullptr,
             &dirs);
    for (const std::string& d : dirs) {
      struct stat st {};
      if (lstat((conn->root + d).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        resources.push_back(d.substr(1));
    }
  } else {
    resources.push_back("/");
  }
  if (*sequence >= resources.size()) return NWSMTS_NO_MORE_DATA_SETS;
  snprintf(name, NWSM_MAX_RESOURCE_NAME, "%s", resources[*sequence].c_str());
  ++*sequence;
  return 0;
}

CCODE NWSMPutOneName(NWSM_NAME_LIST** list, int32_t nameSpaceType, uint32_t selectionType, int32_t,
                     const STRING_BUFFER*, const STRING_BUFFER*, const char* name) {
  return PutName(list, true, nameSpaceType, selectionType, name);
}

CCODE NWSMPutFirstName(NWSM_NAME_LIST** list, int32_t nameSpaceType, uint32_t selectionType,
                       int32_t, const STRING_BUFFER*, const STRING_BUFFER*, const char* name) {
  return PutName(list, true, nameSpaceType, selectionType, name);
}

CCODE NWSMPutNextName(NWSM_NAME_LIST** list, int32_t nameSpaceType, uint32_t selectionType, int32_t,
                      const STRING_BUFFER*, const STRING_BUFFER*, const char* name) {
  return PutName(list, false, nameSpaceType, selectionType, name);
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
  const Connection* conn = FindConnection(connection, true);
  if (!conn) return NWSMDR_INVALID_CONNECTION;
  if (!resourceNames || resourceNames->entries.empty() || !sequence || !info || !dataSetNames)
    return NWSMUT_INVALID_PARAMETER;
  const std::string& tree = resourceNames->entries.front().name;
  const std::string path = RealPath(*conn, tree);
  struct stat st {};
  if (path.empty() || lstat(path.c_str(), &st) != 0) return NWSMTS_DATA_SET_NOT_FOUND;
  uint32_t scanType = 0;
  if (scanControl) memcpy(&scanType, scanControl->bytes + NWSM_SCAN_TYPE_OFFSET, sizeof scanType);
  auto scan = std::make_unique<Scan>();
  scan->connection = connection;
  scan->names.push_back(tree);
  if (S_ISDIR(st.st_mode))
    ListTree(path, tree, conn->service, scanType != 1, selectionList, &scan->names);
  if (!SetCurrent(scan.get(), *conn)) return NWSMTS_DATA_SET_NOT_FOUND;
  const NWSM_HANDLE handle = Sim().nextHandle++;
  *info = &scan->info;
  *dataSetNames = &scan->current;
  *sequence = handle;
  Sim().scans[handle] = std::move(scan);
  return 0;
}

CCODE NWSMTSScanNextDataSet(NWSM_HANDLE connection, NWSM_HANDLE* sequence,
                            NWSM_SCAN_INFORMATION** info, NWSM_NAME_LIST** dataSetNames) {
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
  return NWSMTS_NO_MORE_DATA_SETS;
}

CCODE NWSMTSScanDataSetEnd(NWSM_HANDLE connection, NWSM_HANDLE* sequence,
                           NWSM_SCAN_INFORMATION** info, NWSM_NAME_LIST** dataSetNames) {
  if (!FindConnection(connection, true)) return NWSMDR_INVALID_CONNECTION;
  if (!sequence || Sim().scans.erase(*sequence) == 0) return NWSMTS_INVALID_HANDLE;
  *sequence = 0;
  if (info) *info = nullptr;
  if (dataSetNames) *dataSetNames = nullptr;
  return 0;
}

CCODE NWSMTSOpenDataSetForBackup(NWSM_HANDLE connection, NWSM_HANDLE sequence, uint32_t,
                                 NWSM_HANDLE* dataSet) {
  const Connection* conn = FindConnection(connection, true);
  if (!conn) return NWSMDR_INVALID_CONNECTION;
  auto it = Sim().scans.find(sequence);
  if (it == Sim().scans.end() || !dataSet) return NWSMTS_INVALID_HANDLE;
  const Scan& scan = *it->second;
  auto ds = std::make_unique<DataSet>();
  ds->connection = connection;
  ds->path = RealPath(*conn, scan.names[scan.next]);
  if (ds->path.empty()) return NWSMTS_DATA_SET_NOT_FOUND;
  if (const CCODE c = BuildStream(scan.names[scan.next], ds->path, &ds->stream)) return c;
  const NWSM_HANDLE handle = Sim().nextHandle++;
  Sim().dataSets[handle] = std::move(ds);
  *dataSet = handle;
  return 0;
}

CCODE NWSMTSOpenDataSetForRestore(NWSM_HANDLE connection, NWSM_HANDLE, const NWSM_NAME_LIST* names,
                                  uint32_t mode, NWSM_HANDLE* dataSet) {
  const Connection* conn = FindConnection(connection, true);
  if (!conn) return NWSMDR_INVALID_CONNECTION;
  if (!dataSet || (names && names->entries.empty())) return NWSMUT_INVALID_PARAMETER;
  if ((mode & NWSM_MODE_KIND_MASK) == NWSM_MODE_TRUSTEE_ONLY) {
    // Trustees only: no data set is written, so none is kept open.
    *dataSet = Sim().nextHandle++;
    return 0;
  }
  auto ds = std::make_unique<DataSet>();
  ds->connection = connection;
  ds->forRestore = true;
  if (names) {  // else the stream names the data set (SMS_FID_NAME)
    ds->path = RealPath(*conn, names->entries.front().name);
    if (ds->path.empty() || ds->path == conn->root || ds->path == "/")
      return NWSMTS_INVALID_PARAMETER;
  }
  const NWSM_HANDLE handle = Sim().nextHandle++;
  Sim().dataSets[handle] = std::move(ds);
  *dataSet = handle;
  return 0;
}

CCODE NWSMTSReadDataSet(NWSM_HANDLE connection, NWSM_HANDLE dataSet, uint32_t size,
                        uint32_t* bytesRead, void* buffer) {
  if (!FindConnection(connection, true)) return NWSMDR_INVALID_CONNECTION;
  auto it = Sim().dataSets.find(dataSet);
  if (it == Sim().dataSets.end() || it->second->forRestore) return NWSMTS_INVALID_HANDLE;
  if (!bytesRead || (!buffer && size > 0)) return NWSMUT_INVALID_PARAMETER;
  DataSet& ds = *it->second;
  const size_t n = std::min<size_t>(size, ds.stream.size() - ds.position);
  if (n > 0) memcpy(buffer, ds.stream.data() + ds.position, n);
  ds.position += n;
  *bytesRead = static_cast<uint32_t>(n);
  return 0;
}

CCODE NWSMTSWriteDataSet(NWSM_HANDLE connection, NWSM_HANDLE dataSet, const void* buffer,
                         uint32_t size) {
  const Connection* conn = FindConnection(connection, true);
  if (!conn) return NWSMDR_INVALID_CONNECTION;
  auto it = Sim().dataSets.find(dataSet);
  if (it == Sim().dataSets.end() || !it->second->forRestore) return NWSMTS_INVALID_HANDLE;
  if (!buffer && size > 0) return NWSMUT_INVALID_PARAMETER;
  DataSet& ds = *it->second;
  ds.stream.append(static_cast<const char*>(buffer), size);
  return ApplyFields(&ds, *conn);
}

CCODE NWSMTSCloseDataSet(NWSM_HANDLE connection, NWSM_HANDLE* dataSet) {
  if (!FindConnection(connection, true)) return NWSMDR_INVALID_CONNECTION;
  auto it = dataSet ? Sim().dataSets.find(*dataSet) : Sim().dataSets.end();
  if (it == Sim().dataSets.end()) return NWSMTS_INVALID_HANDLE;
  if (it->second->forRestore) FinishRestore(it->second.get());
  Sim().dataSets.erase(it);
  *dataSet = 0;
  return 0;
}

CCODE NWSMTSDeleteDataSet(NWSM_HANDLE connection, NWSM_HANDLE sequence) {
  const Connection* conn = FindConnection(connection, true);
  if (!conn) return NWSMDR_INVALID_CONNECTION;
  auto it = Sim().scans.find(sequence);
  if (it == Sim().scans.end()) return NWSMTS_INVALID_HANDLE;
  const Scan& scan = *it->second;
  const std::string path = RealPath(*conn, scan.names[scan.next]);
  if (path.empty() || path == conn->root || path == "/") return NWSMTS_ACCESS_DENIED;
  // Children first (the listing has parents first), then the tree itself; links are
  // removed, never followed.
  for (size_t i = scan.names.size(); i-- > scan.next;) {
    const std::string p = RealPath(*conn, scan.names[i]);
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) continue;
    if ((S_ISDIR(st.st_mode) ? rmdir(p.c_str()) : unlink(p.c_str())) != 0 && errno != ENOENT)
      return NWSMTS_ACCESS_DENIED;
  }
  return 0;
}

CCODE NWSMTSFixDataSetName(NWSM_HANDLE connection, const char* name, int32_t, int32_t, int32_t,
                           STRING_BUFFER** fixed) {
  if (!FindConnection(connection, true)) return NWSMDR_INVALID_CONNECTION;
  if (!name || !fixed) return NWSMUT_INVALID_PARAMETER;
  *fixed = NewString(name);
  return *fixed ? 0 : NWSMUT_INVALID_PARAMETER;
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
