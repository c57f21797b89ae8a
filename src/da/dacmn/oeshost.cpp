// The OES path of the Linux host agents (see oeshost.h): the OES volume decision from the
// setting KZ2NWVOLUMES and the mount table, and the loading of a plug-in with its entry
// points. Called once at start-up by volbackup, volrestore and dirbrowse.
// Rules: a plug-in that loads but lacks an entry point is unloaded again; its slots are
// filled only when every entry point was found. A plug-in file whose ELF headers describe
// more than the file holds (a damaged or truncated copy) is refused before the loader maps
// it, which would end the process with SIGBUS.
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
#include <string>
#include <string_view>

#include "cmn/cmndirs.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "da/dacmn/mnttab.h"

CMN_SOURCE_ID("da/dacmn/oeshost.cpp");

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

// Whether the ELF file at `path` holds everything its headers describe; false with the
// reason in `why`. A file that cannot be opened, or is no 64-bit ELF file, is left to the
// loader, which tells that itself without mapping anything.
bool WholeElf(const char* path, char* why) {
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
               "the file is damaged or truncated: it holds %llu bytes, its ELF headers describe "
               "%llu",
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(need));
  }
  close(fd);
  return whole;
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

void* OesHostLoadPlugin(const char* file, const OesHostEntry* entries, size_t count, char* path,
                        char* why) {
  CmnInitDirs();
  const std::string full = std::string(cmnZorBase) + OES_PLUGIN_DIR + "/" + file;
  Copy(path, full.c_str());
  why[0] = '\0';
  if (full.size() >= OES_HOST_TEXT_SIZE) {
    Copy(why, "the path of the plug-in is too long");
    return nullptr;
  }
  if (!WholeElf(path, why)) {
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
  for (size_t i = 0; i < count; ++i) {
    dlerror();
    void* const address = dlsym(handle, entries[i].name);
    if (!address) {
      const char* const text = dlerror();
      Copy(why, text ? text : entries[i].name);
      DBG_PLAIN(kTrace, "OES plug-in %s: %s", path, why);
      dlclose(handle);
      return nullptr;
    }
  }
  for (size_t i = 0; i < count; ++i) *entries[i].slot = dlsym(handle, entries[i].name);
  DBG_PLAIN(kTrace, "OES plug-in %s loaded", path);
  return handle;
}

int OesHostCalled(const char* call, int result) {
  DBG_PLAIN(kTrace, "OES plug-in call: %s = %d", call, result);
  return result;
}

}  // extern "C"
