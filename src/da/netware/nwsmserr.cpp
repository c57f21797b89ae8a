// SMS access library: completion codes to packed messages and report levels, the object
// type of a scanned data set, the once-per-process cluster look-up through the cluster
// SDK (loaded at run time from below the installation root), and the path forms of the
// target services. Called by the rest of libnwsmsglue and by the OES plug-ins.
// Every record the SDK or the target service fills is read within its documented size:
// texts in them need not be NUL-terminated.
#include "netware/nwsmserr.h"

#include <dlfcn.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmn/cat/msgids.h"
#include "cmn/cmndirs.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "ncs/ncssdk.h"
#include "netware/nwsmsres.h"

CMN_SOURCE_ID("da/netware/nwsmserr.cpp");

extern "C" {

char ErrorMsg[SMS_ERROR_TEXT_SIZE];
int NwErrorOccurred = 0;
int NCSSDK_imported = 0;

}  // extern "C"

namespace {

constexpr char kSdkPath[] = "/usr/lib/libncssdk.so";
constexpr char kBaseDefault[] = "/opt/vexa";
constexpr char kGroupWiseRoot[] = "/GroupWise System";
constexpr uint32_t kMaxPools = 4096;  // more pool records than any cluster has

// Entry points of the cluster SDK, resolved by IsClusterEnvironment.
struct NcsApi {
  NCS_Register_t Register;
  NCS_Deregister_t Deregister;
  NCS_NumPools_t NumPools;
  NCS_WherePools_t WherePools;
  NCS_WhatVolumes_t WhatVolumes;
  NCS_NodeNumber_t NodeNumber;
  NCS_Is6Pack_t Is6Pack;
  NCS_FindResource_t FindResource;
  NCS_ListNodes_t ListNodes;
  NCS_FindVirtualServer_t FindVirtualServer;
};
NcsApi ncs;

// The catalogue set of each high half of a code, named by the set's message of its own
// wording (n/1), which takes that wording as its one text.
struct SmsSet {
  uint32_t high;
  decltype(kMsgSmsServiceText) wording;
};
constexpr SmsSet kSmsSets[] = {
    {0xFFFD, kMsgSmsServiceText},    // the target service
    {0xFFFE, kMsgSmsRequesterText},  // the requester
    {0xFFFF, kMsgSmsUtilityText},    // the SMS utilities
};

// The set of `code`, or null for a code of no set.
const SmsSet* SetOf(CCODE code) {
  for (const SmsSet& s : kSmsSets)
    if (code >> 16 == s.high) return &s;
  return nullptr;
}

// A text field of `size` bytes that need not hold a NUL.
std::string FieldText(const unsigned char* field, size_t size) {
  const char* text = reinterpret_cast<const char*>(field);
  return std::string(text, strnlen(text, size));
}

}  // namespace

extern "C" {

int NwSmsGetNlsSet(CCODE code) {
  const SmsSet* const s = SetOf(code);
  return s ? s->wording.set : 0;
}

const char* NwSmsErrorToText(NWSM_HANDLE connection, const char* name, CCODE code) {
  ErrorMsg[0] = '\0';
  const SmsSet* const smsSet = SetOf(code);
  if (!smsSet) return __EmptyString;
  const auto wording = smsSet->wording;
  const int set = wording.set;
  DBG_PLAIN(8, "Setting NwErrorOccurred flag\n");
  NwErrorOccurred = 1;
  if (!name && connection != 0 && NWSMConvertError(connection, code, ErrorMsg) == 0) {
    ErrorMsg[sizeof ErrorMsg - 1] = '\0';  // the service's text may fill the buffer
    return NlsPackId(wording, ErrorMsg);
  }
  ErrorMsg[0] = '\0';
  const int number = static_cast<int>(code & 0xFFFF) - 0x8000;
  if (number <= kMsgSmsUtilityCode.number) {
    // Below the numbered messages (and clear of messages 1 and 2): the code as text.
    snprintf(ErrorMsg, sizeof ErrorMsg, "SMS completion code 0x%08X", code);
    return NlsPackId(wording, ErrorMsg);
  }
  if (set == kMsgSmsUtilityCode.set) return NlsPackId(kMsgSmsUtilityCode, number);
  return NlsPackMessage(set, number, StrOrEmpty(name));
}

int NetWareCheckErrorLevel(CCODE code, int, int) {
  switch (code) {
    case NWSMTS_DATA_SET_CHANGED:
      return 0;  // what was read is whole, as the plain backup's change warning
    case 0xFFFDFFB1u:
    case 0xFFFDFFECu:
    case 0xFFFDFFF3u:
    case NWSMTS_DATA_SET_NOT_LISTED:
      return 2;
    case 0xFFFDFFCAu:
      return 3;
    default:
      return 1;
  }
}

int NwSysStatTSAObject(void) {
  const NWSM_SCAN_INFORMATION* info = statInfo.scanInfo;
  const int code = !info ? NWFS_UNKNOWN_SMS : info->parentFlag == 0 ? NWFS_FILE_SMS : NWFS_DIR_SMS;
  statInfo.typeCode = static_cast<uint8_t>(code);
  statInfo.typeIndex = static_cast<uint8_t>(NwSmsCmnGetObjTypeDefinition(code, 0, 1));
  return 1;
}

int NwSysStatGWObject(void) {
  const NWSM_SCAN_INFORMATION* info = statInfo.scanInfo;
  const int code = !info || info->parentFlag == 0 ? NWFS_FILE_GW : NWFS_DIR_GW;
  statInfo.typeCode = static_cast<uint8_t>(code);
  statInfo.typeIndex = static_cast<uint8_t>(NwSmsCmnGetObjTypeDefinition(code, 0, 1));
  return info ? 1 : 0;
}

int NwSmsClusterSdkPath(char* path, size_t size) {
  CmnInitDirs();
  // The installation root is what KZ2_INSTALLROOT put in front of the base directory.
  std::string_view base(cmnZorBase);
  constexpr std::string_view kBase(kBaseDefault);
  std::string_view root;
  if (base.size() >= kBase.size() && base.substr(base.size() - kBase.size()) == kBase)
    root = base.substr(0, base.size() - kBase.size());
  const int n =
      snprintf(path, size, "%.*s%s", static_cast<int>(root.size()), root.data(), kSdkPath);
  return n >= 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

int IsClusterEnvironment(void) {
  char path[CMN_DIR_MAX + sizeof kSdkPath];
  if (!NwSmsClusterSdkPath(path, sizeof path)) return 0;
  // Opened on every call (a loaded library is only counted up), so the file decides.
  void* library = dlopen(path, RTLD_LAZY);
  if (!library) {
    const char* why = dlerror();
    DBG_PLAIN(8, "IsClusterEnvironment: %s\n", StrOrNullText(why));
    return 0;
  }
  struct Entry {
    const char* name;
    void** slot;
  };
  const Entry entries[] = {
      {"NCS_Register", reinterpret_cast<void**>(&ncs.Register)},
      {"NCS_Deregister", reinterpret_cast<void**>(&ncs.Deregister)},
      {"NCS_NumPools", reinterpret_cast<void**>(&ncs.NumPools)},
      {"NCS_WherePools", reinterpret_cast<void**>(&ncs.WherePools)},
      {"NCS_WhatVolumes", reinterpret_cast<void**>(&ncs.WhatVolumes)},
      {"NCS_NodeNumber", reinterpret_cast<void**>(&ncs.NodeNumber)},
      {"NCS_Is6Pack", reinterpret_cast<void**>(&ncs.Is6Pack)},
      {"NCS_FindResource", reinterpret_cast<void**>(&ncs.FindResource)},
      {"NCS_ListNodes", reinterpret_cast<void**>(&ncs.ListNodes)},
      {"NCS_FindVirtualServer", reinterpret_cast<void**>(&ncs.FindVirtualServer)},
  };
  for (const Entry& e : entries) {
    *e.slot = dlsym(library, e.name);
    if (!*e.slot) {
      DBG_PLAIN(8, "IsClusterEnvironment: %s not found in the cluster SDK\n", e.name);
      ncs = NcsApi{};
      return 0;
    }
  }
  DBG_PLAIN(8, "[ TSA ]  - CLUSTER ENVIRONMENT DETECTED - and Cluster Services APIs Imported\n");
  NCSSDK_imported = 1;
  return 1;
}

int NCS_ApiUnimport(void) {
  DBG_PLAIN(8, "OES - all done!\n");
  return 1;
}

int GetNCS_VirtualServer(const char* volume) {
  if (NWSmsOptInit_Count) {
    DBG_PLAIN(8, "GetNCS_VirtualServer was called before - only once needed !\n");
    return 1;
  }
  NWSmsOptInit_Count = 1;
  NCS_VirtualServer = nullptr;
  NCSSDK_imported = IsClusterEnvironment() ? 1 : -1;
  if (NCSSDK_imported != 1) return 1;

  NCS_HANDLE handle = nullptr;
  const int registered = ncs.Register(&handle);
  if (registered != 0 || !handle) {
    if (registered == NCS_NOT_A_MEMBER)
      DBG_PLAIN(8, " %s is NOT a cluster member or NCSSDK.NLM is not loaded !! \n", cmnHostname);
    NCS_ApiUnimport();
    return 1;
  }
  auto finish = [&](int result) {
    ncs.Deregister(handle);
    NCS_ApiUnimport();
    return result;
  };
  if (!volume) return finish(0);
  std::string name(volume);
  if (const size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);

  std::vector<unsigned char> answer(NCS_POOL_RECORD_SIZE);
  if (ncs.FindVirtualServer(handle, name.c_str(), answer.data()) != 0) {
    DBG_PLAIN(8, " Volume %s not in NCS cluster Pool --> local volume ! \n", name.c_str());
    return finish(0);
  }
  int32_t node = -1;
  if (ncs.NodeNumber(handle, &node) != 0 || node < 0) {
    DBG_PLAIN(8, " Pool of volumes not active on ANY cluster node !!! \n");
    return finish(1);
  }
  uint32_t count = 0;
  if (ncs.NumPools(handle, &count) != 0 || count == 0) return finish(1);
  if (count > kMaxPools) {
    DBG_PLAIN(8, "GetNCS_VirtualServer: %u pools reported, looking at %u\n", count, kMaxPools);
    count = kMaxPools;
  }
  std::vector<unsigned char> pools(static_cast<size_t>(count) * NCS_POOL_RECORD_SIZE);
  uint32_t filled = 0;
  if (ncs.WherePools(handle, pools.data(), count, &filled) != 0) return finish(1);
  if (filled > count) filled = count;  // never read records the SDK did not have room for
  std::vector<unsigned char> volumes(NCS_VOLUME_BUFFER_SIZE);
  for (uint32_t p = 0; p < filled; ++p) {
    const unsigned char* record = pools.data() + static_cast<size_t>(p) * NCS_POOL_RECORD_SIZE;
    int32_t activeNode = -1;
    memcpy(&activeNode, record + NCS_POOL_NODE_OFFSET, sizeof activeNode);
    if (activeNode != node) continue;
    const std::string pool = FieldText(record + NCS_POOL_NAME_OFFSET, NCS_POOL_NAME_SIZE);
    uint32_t volumeCount = 0;
    if (ncs.WhatVolumes(handle, pool.c_str(), volumes.data(), NCS_VOLUME_BUFFER_SIZE,
                        &volumeCount) != 0)
      continue;
    const uint32_t room = NCS_VOLUME_BUFFER_SIZE / NCS_VOLUME_ENTRY_SIZE;
    if (volumeCount > room) volumeCount = room;
    bool match = false;
    for (uint32_t v = 0; v < volumeCount && !match; ++v) {
      const unsigned char* entry = volumes.data() + static_cast<size_t>(v) * NCS_VOLUME_ENTRY_SIZE;
      const std::string volumeName =
          FieldText(entry + NCS_VOLUME_NAME_OFFSET, NCS_VOLUME_NAME_SIZE);
      match = strcasecmp(volumeName.c_str(), name.c_str()) == 0;
    }
    if (!match) continue;
    clusteredVolume = 1;
    const std::string dn = FieldText(answer.data() + NCS_POOL_DN_OFFSET, NCS_POOL_DN_SIZE);
    if (dn.size() > 4) {
      const size_t equals = dn.find('=');
      std::string server = equals == std::string::npos ? dn : dn.substr(equals + 1);
      if (const size_t dot = server.find('.'); dot != std::string::npos) server.resize(dot);
      if (!server.empty()) {
        char* copy = static_cast<char*>(SAFE_MALLOC(server.size() + 1));
        memcpy(copy, server.c_str(), server.size() + 1);
        NCS_VirtualServer = copy;
      }
    }
    break;
  }
  return finish(1);
}

void ConvertPathGroupWiseOES(char* path) {
  if (!path) return;
  char* found = strstr(path, kGroupWiseRoot);
  if (!found) return;
  char* rest = found + sizeof kGroupWiseRoot - 1;
  if (*rest == '/') ++rest;
  const size_t length = strlen(rest);
  memmove(path, rest, length + 1);  // the result is shorter than the path by 17 at least
  if (char* slash = strchr(path, '/'))
    *slash = ':';
  else {
    path[length] = ':';
    path[length + 1] = '\0';
  }
}

int NwSmsCmnConvertPathUNIX2DN(const char* unixName, int nameSpace, char* out) {
  if (!unixName || !out) return 0;
  std::string result;
  if (nameSpace != -4) {
    result = unixName;
  } else {
    std::vector<std::string> components;
    std::string current;
    const std::string_view in(unixName);
    for (size_t i = 0; i <= in.size(); ++i) {
      const char c = i < in.size() ? in[i] : '/';
      if (c == '/') {
        if (!current.empty()) components.push_back(current);
        current.clear();
      } else if (c == '+' && i + 1 < in.size() &&
                 (in[i + 1] == '+' || in[i + 1] == '=' || in[i + 1] == '.')) {
        current += '\\';
        current += in[++i];  // the escaped character as it is
      } else {
        current += c == '.' ? '/' : c;
      }
    }
    for (auto it = components.rbegin(); it != components.rend(); ++it) result += "." + *it;
  }
  if (result.size() >= SMS_PATH_OUT_SIZE) return 0;
  memcpy(out, result.c_str(), result.size() + 1);
  return 1;
}

int NwSmsCmnConvertPathDN2UNIX(const char* name, int nameSpace, char* out, char** cursor) {
  if (!name || !out) return 0;
  std::string result;
  size_t cursorAt = 0;
  const std::string_view in(name);
  if (nameSpace == -4) {
    std::vector<std::string> components;
    std::string current;
    for (size_t i = 0; i <= in.size(); ++i) {
      const char c = i < in.size() ? in[i] : '.';
      if (c == '\\' && i + 1 < in.size() && (in[i + 1] == '+' || in[i + 1] == '=')) {
        current += '+';
      } else if (c == '.') {
        if (!current.empty() && current.back() == '\\' && i < in.size()) {
          current.back() = '+';  // an escaped '.' joins the two components
          current += '.';
          continue;
        }
        if (!current.empty()) components.push_back(current);
        current.clear();
      } else {
        current += c == '/' ? '.' : c;
      }
    }
    for (auto it = components.rbegin(); it != components.rend(); ++it) result += "/" + *it;
  } else {
    std::string text(in);
    if (nameSpace == 1000) {
      for (char& c : text) {
        if (c == '\\') c = '/';
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      }
    }
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
      std::string rest = text.substr(colon + 1);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      result = (nameSpace == 1000 ? "/" : "") + text.substr(0, colon) + ":/";
      cursorAt = result.size() - 1;
      result += rest;
    } else {
      result = text.empty() || text.front() != '/' ? "/" + text : text;
    }
    if (result.size() > 1 && result.back() == '/') result.pop_back();
    if (cursorAt > result.size()) cursorAt = result.size();
  }
  if (result.size() >= SMS_PATH_OUT_SIZE) return 0;
  memcpy(out, result.c_str(), result.size() + 1);
  if (cursor) *cursor = out + cursorAt;
  return 1;
}

int strcmpi(const char* a, const char* b) { return strcasecmp(StrOrEmpty(a), StrOrEmpty(b)); }

}  // extern "C"
