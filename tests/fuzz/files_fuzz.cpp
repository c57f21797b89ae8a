// Files the agents and the SMS library read from the local system, each written from the
// input into the harness's own installation tree and read by the real reader:
//  0  the mount table (mountinfo lines): every entry, its options, and the in-use check of a
//     block device against it (held and read afresh); an empty file stands for a table that
//     opens and cannot be read (a directory);
//  1  the credentials file as it lies on disk (enciphered), read and checked;
//  2  a credentials record enciphered by the library's own cipher, then read and checked
//     (the checks behind the deciphering);
//  3  the cipher's key file (the input's first byte: its mode bits), then a stored record
//     read with it;
//  4  the cluster services description of the cluster stand-in, read by the SMS library's
//     cluster detection for the volume the input's first line names;
//  5  the cell server file (CliReadCSHost), each name looked up by the harness's own host
//     table (no name service is asked): a name with a dot is known as it stands, one
//     without is known when its length is even, with the input's aliases, and an address
//     that names it back;
//  6  an OES plug-in as the host checks it before loading it (OesHostLoadPlugin: its ELF
//     headers, then those of the installation's libraries it needs; the same bytes stand
//     for the plug-in and for "libneed.so" in the installation's library directory). The
//     harness loads nothing: its dlopen refuses.
// Input: one byte choosing the reader (its value modulo 7), then the file.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "cmn/cmndirs.h"
#include "cmn/cmninit.h"
#include "da/dacmn/mnttab.h"
#include "da/dacmn/oeshost.h"
#include "fuzzutil.h"
#include "netware/nwlogin.h"
#include "netware/nwsmserr.h"
#include "netware/nwsmsres.h"
#include "nwcipher/nwcipher.h"

// The host table of the harness (see reader 5): no name service is asked.
extern "C" {
struct hostent* __wrap_gethostbyname(const char* name) {
  static std::string known;
  static std::string alias;
  static char* aliases[2];
  static char* addresses[2];
  static in_addr_t loopback;
  if (!name) return nullptr;
  const std::string_view text(name);
  if (text.find('.') == std::string_view::npos && text.size() % 2 != 0) {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  known = text.substr(0, text.find(','));
  alias = text.find(',') == std::string_view::npos ? "" : text.substr(text.find(',') + 1);
  aliases[0] = alias.empty() ? nullptr : alias.data();
  aliases[1] = nullptr;
  loopback = htonl(INADDR_LOOPBACK);
  addresses[0] = reinterpret_cast<char*>(&loopback);
  addresses[1] = nullptr;
  static struct hostent entry;
  entry.h_name = known.data();
  entry.h_aliases = aliases;
  entry.h_addrtype = AF_INET;
  entry.h_length = sizeof loopback;
  entry.h_addr_list = addresses;
  return &entry;
}

struct hostent* __wrap_gethostbyaddr(const void*, socklen_t, int) {
  static char name[] = "named.back.example";
  static char* none[1] = {nullptr};
  static struct hostent entry;
  entry.h_name = name;
  entry.h_aliases = none;
  entry.h_addrtype = AF_INET;
  entry.h_length = 4;
  entry.h_addr_list = none;
  return &entry;
}

// The plug-in check's last step: nothing fuzzed is ever loaded.
void* __wrap_dlopen(const char* path, int flags) {
  if (path && strstr(path, "/lib/nw/") != nullptr) return nullptr;
  void* __real_dlopen(const char*, int);
  return __real_dlopen(path, flags);
}
}  // extern "C"

namespace {

std::string mountTable;   // the mount table file
std::string clusterFile;  // NCS_SIM_CONFIG
std::string keyFile;      // the cipher's key file
std::string blockDevice;  // a block device of this machine, or ""

std::string FirstBlockDevice() {
  DIR* const dir = opendir("/dev");
  if (!dir) return "";
  std::string found;
  while (const dirent* entry = readdir(dir)) {
    const std::string path = std::string("/dev/") + entry->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      found = path;
      break;
    }
  }
  closedir(dir);
  return found;
}

void Write(const std::string& path, std::string_view bytes, mode_t mode = 0600) {
  unlink(path.c_str());
  if (!vexa_fuzz::WriteWhole(path, bytes.data(), bytes.size()))
    vexa_fuzz::Fail("cannot write", path);
  chmod(path.c_str(), mode);
}

std::string CredentialsPath() {
  char path[4096];
  if (!NwLoginGetUserInfoPath(path, sizeof path)) vexa_fuzz::Fail("no credentials path");
  return path;
}

void MountTable(std::string_view file) {
  if (file.empty()) {
    unlink(mountTable.c_str());
    if (mkdir(mountTable.c_str(), 0700) != 0)
      vexa_fuzz::Fail("cannot make the directory", mountTable);
  } else {
    Write(mountTable, file);
  }
  static const char* const kOptions[] = {"ro", "rw", "nosuid", "noexec", "relatime", ""};
  for (int hold = 0; hold < 2; ++hold) {
    MntHoldTable(hold);
    BdaMntTable table = {};
    if (MntOpenTable(&table)) {
      while (BdaMntEntry* entry = MntNextEntry(&table)) {
        for (const char* option : kOptions) {
          MntHasOption(entry->mountOptions, option);
          MntHasOption(entry->superOptions, option);
        }
      }
      MntCloseTable(&table);
    }
    if (!blockDevice.empty()) SolIsDevEntryExist(blockDevice.c_str());
  }
  MntHoldTable(0);
  if (file.empty()) rmdir(mountTable.c_str());
}

void ReadCredentials() {
  NwLoginUserInfo record;
  NwLoginGetUserInfoFromSys(&record);
  NwLoginClearUserInfo(&record);
}

// The record as the library's cipher enciphers it (the input padded or cut to a record).
void StoreEnciphered(std::string_view file) {
  std::string record(file.substr(0, NW_LOGIN_RECORD_SIZE));
  record.resize(NW_LOGIN_RECORD_SIZE, '\0');
  if (DesInit() != DES_READY) vexa_fuzz::Fail("the cipher cannot be set up");
  if (DesEncode(record.data(), NW_LOGIN_RECORD_SIZE) != 1) vexa_fuzz::Fail("DesEncode failed");
  DesExit();
  Write(CredentialsPath(), record);
}

void KeyFile(std::string_view file) {
  const mode_t mode = file.empty() ? 0600 : (uint8_t(file[0]) & 0x7F) | 0600;
  Write(keyFile, file.empty() ? file : file.substr(1), mode);
  // A record stored with whatever key was read (or made), then read back with it.
  NwLoginUserInfo record = {};
  strcpy(record.userName, "admin");
  strcpy(record.password, "secret");
  NwLoginSetPasswordLength(&record, 6);
  NwLoginStoreUserInfoToSys(&record);
  ReadCredentials();
  unlink(keyFile.c_str());
}

void Cluster(std::string_view file) {
  Write(clusterFile, file);
  const std::string_view first = file.substr(0, file.find('\n'));
  const std::string volume(first.substr(0, 64));
  NWSmsOptInit_Count = 0;
  clusteredVolume = 0;
  GetNCS_VirtualServer(volume.c_str());
  free(NCS_VirtualServer);
  NCS_VirtualServer = nullptr;
}

void CellServer(std::string_view file) {
  Write(std::string(cmnZorConfigClient) + "/cell_server", file);
  char* host = nullptr;
  if (CliReadCSHost(&host) == 0 && (!host || !*host))
    vexa_fuzz::Fail("CliReadCSHost found an empty host");
  free(host);
  ErhClearErrorM("files_fuzz", __LINE__);
}

void Plugin(std::string_view file) {
  const std::string base = cmnZorBase;
  Write(base + OES_PLUGIN_DIR "/libfuzz.so", file);
  Write(base + "/lib/libneed.so", file);
  int (*entry)(void) = nullptr;
  const OesHostEntry entries[] = {OesHostEntryOf("FuzzEntry", entry)};
  static constexpr OesPluginStamp kStamp{OES_PLUGIN_INTERFACE_VERSION, OES_PLUGIN_BACKUP, {}};
  const OesHostPlugin wanted{"libfuzz.so", entries, 1, &kStamp, nullptr};
  char path[OES_HOST_TEXT_SIZE];
  char why[OES_HOST_TEXT_SIZE];
  if (OesHostLoadPlugin(&wanted, path, why) != nullptr)
    vexa_fuzz::Fail("a fuzzed plug-in was loaded");
  if (!why[0]) vexa_fuzz::Fail("a plug-in not loaded, and no reason");
}

// A small shared object as the linker lays it out: one loadable segment, the dynamic
// section (its string table, the libraries it needs, its run path) and the strings.
std::string SmallElf(std::string_view runPath, bool cut) {
  std::string strings = std::string(1, '\0') + "libneed.so" + '\0' + "libc.so.6" + '\0';
  const size_t runAt = strings.size();
  strings.append(runPath).push_back('\0');
  const size_t phoff = sizeof(Elf64_Ehdr);
  const size_t dynoff = phoff + 2 * sizeof(Elf64_Phdr);
  const Elf64_Dyn dyn[] = {{DT_NEEDED, {1}},
                           {DT_NEEDED, {12}},
                           {DT_RUNPATH, {runAt}},
                           {DT_STRTAB, {0x1000 + dynoff + 6 * sizeof(Elf64_Dyn)}},
                           {DT_STRSZ, {strings.size()}},
                           {DT_NULL, {0}}};
  const size_t total = dynoff + sizeof dyn + strings.size();
  Elf64_Ehdr eh = {};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = phoff;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = 2;
  Elf64_Phdr load = {};
  load.p_type = PT_LOAD;
  load.p_vaddr = 0x1000;
  load.p_filesz = load.p_memsz = total;
  Elf64_Phdr dynamic = {};
  dynamic.p_type = PT_DYNAMIC;
  dynamic.p_offset = dynoff;
  dynamic.p_vaddr = 0x1000 + dynoff;
  dynamic.p_filesz = dynamic.p_memsz = sizeof dyn;
  std::string elf(reinterpret_cast<const char*>(&eh), sizeof eh);
  elf.append(reinterpret_cast<const char*>(&load), sizeof load);
  elf.append(reinterpret_cast<const char*>(&dynamic), sizeof dynamic);
  elf.append(reinterpret_cast<const char*>(dyn), sizeof dyn);
  elf += strings;
  if (cut) elf.resize(elf.size() - 20);
  return elf;
}

// A plain record: the user name, the password and the length field as given.
std::string Record(const std::string& user, const std::string& password, uint16_t length) {
  NwLoginUserInfo record = {};
  memcpy(record.userName, user.data(), std::min(user.size(), sizeof record.userName));
  memcpy(record.password, password.data(), std::min(password.size(), sizeof record.password));
  NwLoginSetPasswordLength(&record, length);
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

void WriteSeeds() {
  const auto seed = [](const char* name, int reader, std::string_view file) {
    vexa_fuzz::WriteSeed(name, std::string(1, char(reader)).append(file));
  };
  seed("mountinfo-this-machine", 0, vexa_fuzz::ReadWhole("/proc/self/mountinfo"));
  seed("mountinfo-unreadable", 0, "");
  seed("mountinfo-escapes-and-optional-fields", 0,
       "36 35 98:0 /mnt1 /mnt\\040with\\011blanks rw,noatime master:1 shared:2 - ext3 "
       "/dev/root rw,errors=continue\n"
       "37 36 7:0 / /loop rw - ext4 /dev/loop0 rw,data=ordered\n"
       "38 36 0:5 / /proc rw,nosuid - proc proc rw\n"
       "bad line\n"
       "39 36 8:1 / /no-separator rw ext4 /dev/sda1 rw\n");
  // A record stored by the library, as it lies on disk.
  NwLoginUserInfo record = {};
  strcpy(record.userName, "admin.org");
  strcpy(record.password, "secret");
  NwLoginSetPasswordLength(&record, 6);
  if (NwLoginStoreUserInfoToSys(&record) != 1) vexa_fuzz::Fail("cannot store a record");
  seed("credentials-stored", 1, vexa_fuzz::ReadWhole(CredentialsPath()));
  seed("credentials-short", 1, "too short");
  seed("record-sound", 2, Record("admin", "secret", 6));
  seed("record-wrong-length", 2, Record("admin", "secret", 7));
  seed("record-no-name", 2, Record("", "secret", 6));
  seed("record-unterminated", 2, Record(std::string(1025, 'u'), "x", 1));
  seed("key-file", 3, std::string(1, '\0') + std::string(96, 'k'));
  seed("key-file-readable-by-others", 3, std::string(1, '\x04') + std::string(96, 'k'));
  seed("key-file-short", 3, std::string(1, '\0') + std::string(40, 'k'));
  seed("cluster-volume-in-an-active-pool", 4,
       "VOL1:\n# cluster\nmember 1\nnode 2\npool POOL1 2 cn=server1,o=org VOL1 VOL2\n"
       "pool POOL2 3 cn=server2,o=org VOL3\n");
  seed("cluster-pool-elsewhere", 4, "VOL3\nnode 2\npool POOL2 3 cn=server2,o=org VOL3\n");
  seed("cluster-not-a-member", 4, "VOL1\nmember 0\n");
  seed("cluster-no-node", 4, "VOL1\nnode -1\npool POOL1 -1 cn=s,o=o VOL1\n");
  seed("cell-server", 5, "cell.example\n");
  seed("cell-server-names-and-blanks", 5, "\nodd\nhost,alias.example.com\nlast.example\n");
  seed("cell-server-unknown", 5, "odd\n");
  seed("plugin-small", 6, SmallElf("$ORIGIN/../..:${ORIGIN}/..", false));
  seed("plugin-cut", 6, SmallElf("/nowhere", true));
  seed("plugin-not-elf", 6, "#!/bin/sh\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::StartLibrary("VOLBACKUP");
  const std::string root = vexa_fuzz::Work() + "/root";
  mountTable = vexa_fuzz::Work() + "/mountinfo";
  mntTablePath = mountTable.c_str();
  clusterFile = vexa_fuzz::Work() + "/cluster";
  setenv("NCS_SIM_CONFIG", clusterFile.c_str(), 1);
  blockDevice = FirstBlockDevice();
  // The credentials' directory, and the cluster stand-in where the library looks for it.
  if (!vexa_fuzz::MakeDirs(root + "/root") || !vexa_fuzz::MakeDirs(root + "/usr/lib"))
    vexa_fuzz::Fail("cannot make the installation tree", root);
  const std::string sdk = vexa_fuzz::ReadWhole(NCS_STANDIN_LIBRARY);
  if (sdk.empty()) vexa_fuzz::Fail("no cluster stand-in in the build", NCS_STANDIN_LIBRARY);
  Write(root + "/usr/lib/libncssdk.so", sdk, 0700);
  CmnInitDirs();
  if (!vexa_fuzz::MakeDirs(std::string(cmnZorBase) + OES_PLUGIN_DIR))
    vexa_fuzz::Fail("cannot make the plug-in directory", cmnZorBase);
  keyFile = std::string(cmnZorConfigClient) + "/" + DES_KEY_FILE;
  // Loaded once here, so that its code is known before the first input.
  NWSmsOptInit_Count = 0;
  GetNCS_VirtualServer(nullptr);
  if (vexa_fuzz::SeedDir()) {
    WriteSeeds();
    exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  if (size < 1) return 0;
  const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0:
      MountTable(file);
      break;
    case 1:
      Write(CredentialsPath(), file);
      ReadCredentials();
      break;
    case 2:
      StoreEnciphered(file);
      ReadCredentials();
      break;
    case 3:
      KeyFile(file);
      break;
    case 4:
      Cluster(file);
      break;
    case 5:
      CellServer(file);
      break;
    default:
      Plugin(file);
      break;
  }
  return 0;
}
