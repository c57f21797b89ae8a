// The OES path of the Linux host agents (see oeshost.h): the OES volume decision from the
// setting KZ2NWVOLUMES and the mount table, and the loading of a plug-in with its entry
// points. Called once at start-up by volbackup, volrestore and dirbrowse.
// Rules: a plug-in that loads but lacks an entry point, or whose interface stamp is not the
// host's, is unloaded again; its slots are filled only when everything was found and matched. A
// plug-in file whose ELF headers describe more than the file holds (a damaged or truncated copy) is
// refused before the loader maps it, which would end the process with SIGBUS; so is a plug-in that
// needs such a library from the installation's own library directories (found as the loader finds
// it).
#include "da/dacmn/oeshost.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmn/cmndirs.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "da/dacmn/mnttab.h"
#include "netware/nwsmserr.h"
#include "netware/nwsmsres.h"

CMN_SOURCE_ID("da/dacmn/oeshost.cpp");

// Data that the OES plug-ins and their SMS access library resolve from the Linux host agent
// that loads them: the scanned-object record the library fills, and the cluster look-up's
// results. Defined here once for every host (volbackup, volrestore, dirbrowse).
extern "C" {
SmsStatInfo statInfo;
char* NCS_VirtualServer = nullptr;
int clusteredVolume = 0;
int NWSmsOptInit_Count = 0;
}

namespace {

constexpr int kTrace = 1;

// `path` without trailing '/' ("/" stays).
std::string_view Trimmed(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool NamedBySetting(std::string_view volume) {
  const char* const setting = getenv(OES_VOLUMES_SETTING);
  if (!setting) return false;
  std::string_view list(setting);
  while (!list.empty()) {
    const size_t colon = list.find(':');
    const std::string_view entry = list.substr(0, colon);
    if (!entry.empty() && Trimmed(entry) == volume) return true;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return false;
}

bool MountedAsNss(std::string_view volume) {
  BdaMntTable table{};
  if (!MntOpenTable(&table)) return false;
  bool nss = false;
  while (const BdaMntEntry* entry = MntNextEntry(&table)) {
    // The last mount on a mount point is the one that is seen there.
    if (entry->mountPoint && Trimmed(entry->mountPoint) == volume)
      nss = entry->fsType && strcmp(entry->fsType, OES_NSS_FS_TYPE) == 0;
  }
  MntCloseTable(&table);
  return nss;
}

void Copy(char* out, const char* text) { snprintf(out, OES_HOST_TEXT_SIZE, "%s", text); }

bool ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
  return pread(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// What the loader reads from an ELF file's dynamic section to find the libraries it needs.
struct Needs {
  std::vector<std::string> names;  // DT_NEEDED
  std::string runPath;             // DT_RUNPATH, else DT_RPATH
  bool beforeLibraryPath = false;  // DT_RPATH: searched before LD_LIBRARY_PATH
};

// The file offset of the mapped address `address` of `size` bytes; false when no loaded
// part of the file holds it.
bool OffsetOf(int fd, const Elf64_Ehdr& eh, uint64_t address, uint64_t size, uint64_t* offset) {
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    if (!ReadAt(fd, &ph, sizeof ph, eh.e_phoff + uint64_t{i} * sizeof ph)) return false;
    if (ph.p_type == PT_LOAD && address >= ph.p_vaddr && address - ph.p_vaddr <= ph.p_filesz &&
        size <= ph.p_filesz - (address - ph.p_vaddr)) {
      *offset = ph.p_offset + (address - ph.p_vaddr);
      return true;
    }
  }
  return false;
}

// The needed libraries of a file whose headers were found within it; what cannot be read
// is left to the loader.
void ReadNeeds(int fd, const Elf64_Ehdr& eh, Needs* needs) {
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    if (!ReadAt(fd, &ph, sizeof ph, eh.e_phoff + uint64_t{i} * sizeof ph)) return;
    if (ph.p_type != PT_DYNAMIC) continue;
    std::vector<Elf64_Dyn> dyn(ph.p_filesz / sizeof(Elf64_Dyn));
    if (dyn.empty() || !ReadAt(fd, dyn.data(), dyn.size() * sizeof(Elf64_Dyn), ph.p_offset)) return;
    uint64_t table = 0, tableSize = 0;
    int64_t runPath = -1, rPath = -1;
    for (const Elf64_Dyn& d : dyn) {
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag == DT_STRTAB) table = d.d_un.d_ptr;
      if (d.d_tag == DT_STRSZ) tableSize = d.d_un.d_val;
      if (d.d_tag == DT_RUNPATH) runPath = static_cast<int64_t>(d.d_un.d_val);
      if (d.d_tag == DT_RPATH) rPath = static_cast<int64_t>(d.d_un.d_val);
    }
    uint64_t offset = 0;
    if (tableSize == 0 || tableSize > (uint64_t{1} << 24) ||
        !OffsetOf(fd, eh, table, tableSize, &offset))
      return;
    std::string strings(tableSize, '\0');
    if (!ReadAt(fd, strings.data(), tableSize, offset)) return;
    auto text = [&](uint64_t at) {
      return at < tableSize ? std::string(strings.c_str() + at) : std::string();
    };
    for (const Elf64_Dyn& d : dyn) {
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag == DT_NEEDED) needs->names.push_back(text(d.d_un.d_val));
    }
    needs->runPath = runPath >= 0 ? text(static_cast<uint64_t>(runPath))
                     : rPath >= 0 ? text(static_cast<uint64_t>(rPath))
                                  : std::string();
    needs->beforeLibraryPath = runPath < 0 && rPath >= 0;
    return;
  }
}

// Whether the ELF file at `path` holds everything its headers describe; false with the
// reason (naming the file) in `why`. A file that cannot be opened, or is no 64-bit ELF
// file, is left to the loader, which tells that itself without mapping anything. With
// `needs`, a whole file's needed libraries go there.
bool WholeElf(const char* path, char* why, Needs* needs = nullptr) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat st {};
  Elf64_Ehdr eh{};
  bool whole = true;
  uint64_t need = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAt(fd, &eh, sizeof eh, 0) &&
      memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    auto covers = [&](uint64_t offset, uint64_t length) {
      need = std::max(need, offset + length);
      return offset <= size && length <= size - offset;
    };
    whole = covers(0, sizeof eh) && eh.e_phentsize == sizeof(Elf64_Phdr) &&
            covers(eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr)) &&
            (eh.e_shoff == 0 || covers(eh.e_shoff, uint64_t{eh.e_shnum} * eh.e_shentsize));
    for (uint16_t i = 0; whole && i < eh.e_phnum; ++i) {
      Elf64_Phdr ph{};
      whole = ReadAt(fd, &ph, sizeof ph, eh.e_phoff + uint64_t{i} * sizeof ph) &&
              covers(ph.p_offset, ph.p_filesz);
    }
    if (!whole)
      snprintf(why, OES_HOST_TEXT_SIZE,
               "the file %s is damaged or truncated: it holds %llu bytes, its ELF headers "
               "describe %llu",
               path, static_cast<unsigned long long>(size), static_cast<unsigned long long>(need));
    else if (needs)
      ReadNeeds(fd, eh, needs);
  }
  close(fd);
  return whole;
}

// The directories of a search path ("a:b"), $ORIGIN and ${ORIGIN} standing for `origin`
// (an entry with them is left out when `origin` is null).
std::vector<std::string> SearchDirs(std::string_view list, const char* origin) {
  std::vector<std::string> dirs;
  while (!list.empty()) {
    const size_t colon = list.find(':');
    std::string dir(list.substr(0, colon));
    for (const std::string_view token : {"${ORIGIN}", "$ORIGIN"}) {
      for (size_t at; origin && (at = dir.find(token)) != std::string::npos;)
        dir.replace(at, token.size(), origin);
    }
    if (!dir.empty() && (origin || dir.find('$') == std::string::npos))
      dirs.push_back(std::move(dir));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return dirs;
}

// Whether the libraries the plug-in at `plugin` needs, and the ones those need, are whole
// where they come from the installation's own library directories (below `ours`); false
// with the reason naming the damaged file in `why`. Each library is looked for as the
// loader does (run path of an object without DT_RUNPATH, LD_LIBRARY_PATH, DT_RUNPATH);
// one found elsewhere, or not at all, is the system's and left to the loader.
bool NeededWhole(const std::string& plugin, const std::string& ours, char* why) {
  std::vector<std::string> pending{plugin};
  std::set<std::string> seen{plugin};
  const char* const libraryPath = getenv("LD_LIBRARY_PATH");
  while (!pending.empty()) {
    const std::string object = std::move(pending.back());
    pending.pop_back();
    Needs needs;
    if (!WholeElf(object.c_str(), why, &needs)) return false;
    const size_t slash = object.rfind('/');
    const std::string origin = slash == std::string::npos ? "." : object.substr(0, slash);
    std::vector<std::string> dirs = SearchDirs(needs.runPath, origin.c_str());
    if (libraryPath) {
      const std::vector<std::string> first = SearchDirs(libraryPath, nullptr);
      dirs.insert(needs.beforeLibraryPath ? dirs.end() : dirs.begin(), first.begin(), first.end());
    }
    for (const std::string& name : needs.names) {
      if (name.empty() || name.find('/') != std::string::npos) continue;
      for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) != 0) continue;
        const bool installed = dir.compare(0, ours.size(), ours) == 0 &&
                               (dir.size() == ours.size() || dir[ours.size()] == '/');
        if (installed && seen.insert(candidate).second) pending.push_back(candidate);
        break;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" {

int OesHostVolumeKind(const char* path) {
  if (!path || !*path) return OES_VOLUME_NONE;
  const std::string_view volume = Trimmed(path);
  if (NamedBySetting(volume)) return OES_VOLUME_BY_SETTING;
  if (MountedAsNss(volume)) return OES_VOLUME_BY_MOUNT;
  return OES_VOLUME_NONE;
}

void* OesHostLoadPlugin(const OesHostPlugin* plugin, char* path, char* why) {
  CmnInitDirs();
  const std::string full = std::string(cmnZorBase) + OES_PLUGIN_DIR + "/" + plugin->file;
  Copy(path, full.c_str());
  why[0] = '\0';
  if (full.size() >= OES_HOST_TEXT_SIZE) {
    Copy(why, "the path of the plug-in is too long");
    return nullptr;
  }
  if (!NeededWhole(full, std::string(cmnZorBase) + "/lib", why)) {
    DBG_PLAIN(kTrace, "OES plug-in %s: %s", path, why);
    return nullptr;
  }
  dlerror();
  void* const handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (!handle) {
    const char* const text = dlerror();
    Copy(why, text ? text : "the plug-in cannot be loaded");
    DBG_PLAIN(kTrace, "OES plug-in %s: %s", path, why);
    return nullptr;
  }
  auto refuse = [&](const char* name) -> void* {
    if (name) {
      const char* const text = dlerror();
      Copy(why, text ? text : name);
    }
    DBG_PLAIN(kTrace, "OES plug-in %s: %s", path, why);
    dlclose(handle);
    return nullptr;
  };
  // The entry points first, then the stamp (which a plug-in older than stamps lacks).
  const size_t count = plugin->count;
  for (size_t i = 0; i < count; ++i) {
    dlerror();
    if (!dlsym(handle, plugin->entries[i].name)) return refuse(plugin->entries[i].name);
  }
  dlerror();
  const auto* const stamp =
      static_cast<const OesPluginStamp*>(dlsym(handle, OES_PLUGIN_STAMP_SYMBOL));
  if (!stamp) return refuse(OES_PLUGIN_STAMP_SYMBOL);
  if (!OesHostStampMatches(stamp, plugin->stamp, plugin->recordNames, why)) return refuse(nullptr);
  for (size_t i = 0; i < count; ++i)
    *plugin->entries[i].slot = dlsym(handle, plugin->entries[i].name);
  DBG_PLAIN(kTrace, "OES plug-in %s loaded", path);
  return handle;
}

int OesHostStampMatches(const OesPluginStamp* theirs, const OesPluginStamp* ours,
                        const char* const* recordNames, char* why) {
  static constexpr const char* kKinds[] = {"unknown", "backup", "restore", "browse"};
  auto kind = [](uint32_t k) { return kKinds[k < std::size(kKinds) ? k : 0]; };
  if (theirs->version != ours->version) {
    snprintf(why, OES_HOST_TEXT_SIZE,
             "the plug-in was built for another agent: interface version %u, this agent's %u",
             theirs->version, ours->version);
    return 0;
  }
  if (theirs->kind != ours->kind) {
    snprintf(why, OES_HOST_TEXT_SIZE,
             "the plug-in is of another kind (%s), this agent hosts a %s plug-in",
             kind(theirs->kind), kind(ours->kind));
    return 0;
  }
  for (size_t i = 0; i < OES_STAMP_RECORDS; ++i) {
    if (theirs->recordSize[i] == ours->recordSize[i]) continue;
    snprintf(why, OES_HOST_TEXT_SIZE,
             "the plug-in was built for another agent: its %s is %u bytes, this agent's %u",
             ours->recordSize[i] != 0 ? recordNames[i] : "list of shared records",
             theirs->recordSize[i], ours->recordSize[i]);
    return 0;
  }
  return 1;
}

int OesHostCalled(const char* call, int result) {
  DBG_PLAIN(kTrace, "OES plug-in call: %s = %d", call, result);
  return result;
}

}  // extern "C"
