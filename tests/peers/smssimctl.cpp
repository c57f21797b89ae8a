// Test controls of the simulated SMS target service (see smssimctl.h): the NWSM calls
// defined in the test program, each counted and failed on request before it goes to the
// library's own definition, found by name in the loaded libnwsms.so.
#include "smssimctl.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

// A fault armed for one call name: `passed` calls go through first, then `code` is returned. A
// positive `count` is how many failing calls remain; a negative one keeps the fault until it is
// cleared.
struct Fault {
  CCODE code;
  int count;
  int passed = 0;  // calls that still go through before the fault
};

// All state of the controls, one instance per process. NWSMSimReset replaces it whole with a
// default-built one, so every field here is what a reset restores.
struct Controls {
  std::map<std::string, Fault> faults;
  std::map<std::string, int> calls;
  std::vector<std::string> hosts;
  bool checkCredentials = false;
  std::string user, password;
  std::string lastTsa;
  uint32_t unsupportedBackup = 0, unsupportedRestore = 0;
  uint32_t readLimit = 0;
  uint32_t lastRestoreMode = 0;
};

// Built on first use, so any wrapper or control function can reach it whichever of them runs
// first.
Controls& Ctl() {
  static Controls controls;
  return controls;
}

// Counts the call; an injected completion code, or 0 to go on.
CCODE Enter(const char* call) {
  Controls& c = Ctl();
  // Counted before the fault check, so injected failures show in NWSMSimCallCount too; operator[]
  // adds the name at 0 on its first call.
  ++c.calls[call];
  auto it = c.faults.find(call);
  if (it == c.faults.end()) return 0;
  // Example: NWSMSimFailAfter(name, 2, code, 1) lets the first two calls through (passed 2, 1, 0)
  // and fails the third. That call takes count from 1 to 0 and drops the fault, so the fourth
  // reaches the library again.
  if (it->second.passed > 0) {
    --it->second.passed;
    return 0;
  }
  const CCODE code = it->second.code;
  // Only a positive count runs down. A count of -1 is never decremented, so that fault stays until
  // NWSMSimFailNext with count 0 or a reset.
  if (it->second.count > 0 && --it->second.count == 0) c.faults.erase(it);
  return code;
}

// The library's own definition of `name`: from libnwsms.so once it is loaded (linked by
// the test program, or brought in by a plug-in it loaded).
void* Real(const char* name) {
  void* fn = nullptr;
  // RTLD_NOLOAD only finds a libnwsms.so already in the process and never loads it, so a lookup
  // made before the library is there falls through to RTLD_NEXT.
  if (void* const lib = dlopen("libnwsms.so", RTLD_NOW | RTLD_NOLOAD)) {
    fn = dlsym(lib, name);
    dlclose(lib);  // only drops the reference NOLOAD took
  }
  // RTLD_NEXT searches the objects loaded after this one, which reaches the library's definition
  // when the test program links it directly.
  if (!fn) fn = dlsym(RTLD_NEXT, name);
  // When neither lookup finds the name, the process stops here, since each wrapper would otherwise
  // call through a null pointer.
  if (!fn) {
    fprintf(stderr, "smssimctl: %s not found: libnwsms.so is not loaded\n", name);
    abort();
  }
  return fn;
}

// Casts the found address to the wrapper's own signature; the caller must name a function whose
// real type is Fn.
template <typename Fn>
Fn RealOf(const char* name) {
  return reinterpret_cast<Fn>(Real(name));
}

std::string ThisHost() {
  // Zero-filled and passed one byte short, so the text stays NUL-ended even when the host name is
  // cut at the buffer's end.
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  return host;
}

}  // namespace

// One wrapper: counted, failed on request, else handed on.
#define SIMCTL_WRAP(name, params, args)                      \
  CCODE name params {                                        \
    if (const CCODE c = Enter(#name)) return c;              \
    static const auto real = RealOf<CCODE(*) params>(#name); \
    return real args;                                        \
  }

extern "C" {

CCODE NWSMConnectToTSA(const char* tsaName, NWSM_HANDLE* connection) {
  if (const CCODE c = Enter("NWSMConnectToTSA")) return c;
  // Recorded only after the fault check, so a failed connect leaves NWSMSimLastTSAName at its
  // previous value; a null name is kept as empty.
  Ctl().lastTsa = tsaName ? tsaName : "";
  // Looked up once, on the first connect that is not failed; libnwsms.so must be reachable by then
  // or Real aborts.
  static const auto real = RealOf<CCODE (*)(const char*, NWSM_HANDLE*)>("NWSMConnectToTSA");
  // A host added by the test is reached as this host.
  const char* const dot = tsaName ? strchr(tsaName, '.') : nullptr;
  // Only the text before the first dot is compared. Example: with "vs1" added and this host named
  // "node", "vs1.x" is passed on as "node.x". "vs2.x", or a name without a dot, goes on unchanged.
  if (dot) {
    const std::string host(tsaName, dot);
    const auto& hosts = Ctl().hosts;
    if (std::find(hosts.begin(), hosts.end(), host) != hosts.end())
      return real((ThisHost() + dot).c_str(), connection);
  }
  return real(tsaName, connection);
}

CCODE NWSMTSConnectToTargetService(NWSM_HANDLE* connection, const char* targetService,
                                   const char* userName, const void* authentication) {
  if (const CCODE c = Enter("NWSMTSConnectToTargetService")) return c;
  const Controls& ctl = Ctl();
  // Checked only when credentials were set with a non-null user and the caller passed both a user
  // name and an authentication block; otherwise the call goes straight to the library.
  if (ctl.checkCredentials && userName && authentication) {
    const auto* auth = static_cast<const uint8_t*>(authentication);
    // The block starts with a 16-bit length, low byte first, followed by the password text.
    // Example: bytes 05 00 then "secret" give length 5, so only "secre" is compared.
    const size_t length = auth[0] | auth[1] << 8;
    const char* const password = reinterpret_cast<const char*>(auth + 2);
    // Any length above 1022 is denied before the text is read. Within that limit the password is
    // taken up to the length or its first NUL, whichever comes first.
    if (ctl.user != userName || length > 1022 ||
        ctl.password != std::string(password, strnlen(password, length)))
      return NWSMTS_LOGIN_DENIED;
  }
  static const auto real = RealOf<CCODE (*)(NWSM_HANDLE*, const char*, const char*, const void*)>(
      "NWSMTSConnectToTargetService");
  return real(connection, targetService, userName, authentication);
}

CCODE NWSMTSReadDataSet(NWSM_HANDLE connection, NWSM_HANDLE dataSet, uint32_t size,
                        uint32_t* bytesRead, void* buffer) {
  if (const CCODE c = Enter("NWSMTSReadDataSet")) return c;
  static const auto real =
      RealOf<CCODE (*)(NWSM_HANDLE, NWSM_HANDLE, uint32_t, uint32_t*, void*)>("NWSMTSReadDataSet");
  // Example: with a limit of 4096, a request of 65536 bytes reaches the library as 4096, while a
  // request of 1000 goes on as 1000; a limit of 0 never shortens a request.
  const uint32_t limit = Ctl().readLimit;
  return real(connection, dataSet, limit > 0 && size > limit ? limit : size, bytesRead, buffer);
}

CCODE NWSMTSGetUnsupportedOptions(NWSM_HANDLE connection, uint32_t* backupMask,
                                  uint32_t* restoreMask) {
  if (const CCODE c = Enter("NWSMTSGetUnsupportedOptions")) return c;
  const Controls& ctl = Ctl();
  // With both masks 0 the library answers for itself. Once either mask is set, the library is not
  // called and the test's masks are reported instead.
  if (ctl.unsupportedBackup == 0 && ctl.unsupportedRestore == 0) {
    static const auto real =
        RealOf<CCODE (*)(NWSM_HANDLE, uint32_t*, uint32_t*)>("NWSMTSGetUnsupportedOptions");
    return real(connection, backupMask, restoreMask);
  }
  // If either pointer is null, the call returns 0 without writing; otherwise both masks are
  // written and the call returns 1.
  if (!backupMask || !restoreMask) return 0;
  *backupMask = ctl.unsupportedBackup;
  *restoreMask = ctl.unsupportedRestore;
  return 1;
}

// Each use below defines the extern "C" NWSM function of that name with the given parameter list
// and forwards the given argument list. Enter and the lookup both take their string from that
// name, so the counter key is the function's own name.
SIMCTL_WRAP(NWSMReleaseTSA, (NWSM_HANDLE * connection), (connection))
SIMCTL_WRAP(NWSMTSListTargetServices,
            (NWSM_HANDLE connection, const char* pattern, STRING_BUFFER** list),
            (connection, pattern, list))
SIMCTL_WRAP(NWSMTSReleaseTargetService, (NWSM_HANDLE * connection), (connection))
SIMCTL_WRAP(NWSMTSGetNameSpaceTypeInfo,
            (NWSM_HANDLE connection, int32_t nameSpaceType, int32_t* reverseOrder,
             STRING_BUFFER** firstSeparator, STRING_BUFFER** secondSeparator),
            (connection, nameSpaceType, reverseOrder, firstSeparator, secondSeparator))
SIMCTL_WRAP(NWSMTSScanTargetServiceResource,
            (NWSM_HANDLE connection, NWSM_HANDLE* sequence, char* name),
            (connection, sequence, name))
SIMCTL_WRAP(NWSMPutOneName,
            (NWSM_NAME_LIST * *list, int32_t nameSpaceType, uint32_t selectionType,
             int32_t reverseOrder, const STRING_BUFFER* firstSeparator,
             const STRING_BUFFER* secondSeparator, const char* name),
            (list, nameSpaceType, selectionType, reverseOrder, firstSeparator, secondSeparator,
             name))
SIMCTL_WRAP(NWSMPutFirstName,
            (NWSM_NAME_LIST * *list, int32_t nameSpaceType, uint32_t selectionType,
             int32_t reverseOrder, const STRING_BUFFER* firstSeparator,
             const STRING_BUFFER* secondSeparator, const char* name),
            (list, nameSpaceType, selectionType, reverseOrder, firstSeparator, secondSeparator,
             name))
SIMCTL_WRAP(NWSMPutNextName,
            (NWSM_NAME_LIST * *list, int32_t nameSpaceType, uint32_t selectionType,
             int32_t reverseOrder, const STRING_BUFFER* firstSeparator,
             const STRING_BUFFER* secondSeparator, const char* name),
            (list, nameSpaceType, selectionType, reverseOrder, firstSeparator, secondSeparator,
             name))
SIMCTL_WRAP(NWSMCloseName, (NWSM_NAME_LIST * *list), (list))
SIMCTL_WRAP(NWSMGetFirstName, (const NWSM_NAME_LIST* names, NWSM_DATA_SET_NAME* name),
            (names, name))
SIMCTL_WRAP(NWSMGetDataSetName,
            (const NWSM_NAME_LIST* names, int32_t nameSpaceType, NWSM_DATA_SET_NAME* name),
            (names, nameSpaceType, name))
SIMCTL_WRAP(NWSMTSScanDataSetBegin,
            (NWSM_HANDLE connection, const NWSM_NAME_LIST* resourceNames,
             const NWSM_SCAN_CONTROL* scanControl, const NWSM_NAME_LIST* selectionList,
             NWSM_HANDLE* sequence, NWSM_SCAN_INFORMATION** info, NWSM_NAME_LIST** dataSetNames),
            (connection, resourceNames, scanControl, selectionList, sequence, info, dataSetNames))
SIMCTL_WRAP(NWSMTSScanNextDataSet,
            (NWSM_HANDLE connection, NWSM_HANDLE* sequence, NWSM_SCAN_INFORMATION** info,
             NWSM_NAME_LIST** dataSetNames),
            (connection, sequence, info, dataSetNames))
SIMCTL_WRAP(NWSMTSScanDataSetEnd,
            (NWSM_HANDLE connection, NWSM_HANDLE* sequence, NWSM_SCAN_INFORMATION** info,
             NWSM_NAME_LIST** dataSetNames),
            (connection, sequence, info, dataSetNames))
SIMCTL_WRAP(NWSMTSOpenDataSetForBackup,
            (NWSM_HANDLE connection, NWSM_HANDLE sequence, uint32_t mode, NWSM_HANDLE* dataSet),
            (connection, sequence, mode, dataSet))
CCODE NWSMTSOpenDataSetForRestore(NWSM_HANDLE connection, NWSM_HANDLE parent,
                                  const NWSM_NAME_LIST* names, uint32_t mode,
                                  NWSM_HANDLE* dataSet) {
  // Stored before the fault check, unlike the TSA name in NWSMConnectToTSA, so a test can read the
  // mode even of an open it made fail.
  Ctl().lastRestoreMode = mode;
  if (const CCODE c = Enter("NWSMTSOpenDataSetForRestore")) return c;
  static const auto real =
      RealOf<CCODE (*)(NWSM_HANDLE, NWSM_HANDLE, const NWSM_NAME_LIST*, uint32_t, NWSM_HANDLE*)>(
          "NWSMTSOpenDataSetForRestore");
  return real(connection, parent, names, mode, dataSet);
}
SIMCTL_WRAP(NWSMTSWriteDataSet,
            (NWSM_HANDLE connection, NWSM_HANDLE dataSet, const void* buffer, uint32_t size),
            (connection, dataSet, buffer, size))
SIMCTL_WRAP(NWSMTSCloseDataSet, (NWSM_HANDLE connection, NWSM_HANDLE* dataSet),
            (connection, dataSet))
SIMCTL_WRAP(NWSMTSDeleteDataSet, (NWSM_HANDLE connection, NWSM_HANDLE sequence),
            (connection, sequence))
SIMCTL_WRAP(NWSMTSFixDataSetName,
            (NWSM_HANDLE connection, const char* name, int32_t nameSpaceType, int32_t isParent,
             int32_t wildAllowed, STRING_BUFFER** fixed),
            (connection, name, nameSpaceType, isParent, wildAllowed, fixed))
SIMCTL_WRAP(NWSMTSSetRestoreOptions,
            (NWSM_HANDLE connection, int32_t checkCRC, int32_t dontCheckSelection,
             const void* optionList),
            (connection, checkCRC, dontCheckSelection, optionList))
SIMCTL_WRAP(NWSMTSSetArchiveStatus,
            (NWSM_HANDLE connection, NWSM_HANDLE dataSet, uint32_t setFlag,
             uint32_t archiveDateAndTime),
            (connection, dataSet, setFlag, archiveDateAndTime))
SIMCTL_WRAP(NWSMConvertError, (NWSM_HANDLE connection, CCODE code, char* buffer),
            (connection, code, buffer))

void NWSMSimReset(void) { Ctl() = Controls{}; }

void NWSMSimSetRoot(const char* directory) {
  // A null or empty directory becomes "/". The setting lives in the environment, not in Controls,
  // so NWSMSimReset leaves it as it was; each call overwrites it.
  setenv("KZ2SMSROOT", directory && *directory ? directory : "/", 1);
}

void NWSMSimAddHost(const char* host) {
  // Null is ignored. A repeated name is stored again, which changes nothing, since the lookup only
  // asks whether the name is present.
  if (host) Ctl().hosts.push_back(host);
}

void NWSMSimSetCredentials(const char* user, const char* password) {
  Controls& c = Ctl();
  // A null user turns the check in NWSMTSConnectToTargetService off; a null password is compared
  // as the empty string.
  c.checkCredentials = user != nullptr;
  c.user = user ? user : "";
  c.password = password ? password : "";
}

void NWSMSimFailNext(const char* call, CCODE code, int count) {
  if (!call) return;
  // Count 0 drops the fault. Any other count replaces the fault already set for that name, and its
  // `passed` starts again at 0.
  if (count == 0)
    Ctl().faults.erase(call);
  else
    Ctl().faults[call] = Fault{code, count};
}

void NWSMSimFailAfter(const char* call, int passed, CCODE code, int count) {
  NWSMSimFailNext(call, code, count);
  // Set after NWSMSimFailNext built the fault with `passed` 0. With count 0 nothing was armed, so
  // no entry is made.
  if (call && count != 0) Ctl().faults[call].passed = passed;
}

int NWSMSimCallCount(const char* call) {
  // A null name, or a name never called, gives 0; find is used so that asking does not add an
  // entry.
  auto it = call ? Ctl().calls.find(call) : Ctl().calls.end();
  return it == Ctl().calls.end() ? 0 : it->second;
}

// The pointer stays valid until the next connect that is not failed, or the next reset, changes
// the stored name.
const char* NWSMSimLastTSAName(void) { return Ctl().lastTsa.c_str(); }

void NWSMSimSetUnsupported(uint32_t backupMask, uint32_t restoreMask) {
  // Setting both back to 0 hands NWSMTSGetUnsupportedOptions to the library again.
  Ctl().unsupportedBackup = backupMask;
  Ctl().unsupportedRestore = restoreMask;
}

// Read on each call, so a change applies from the next NWSMTSReadDataSet on.
void NWSMSimSetReadLimit(uint32_t bytes) { Ctl().readLimit = bytes; }

uint32_t NWSMSimLastRestoreMode(void) { return Ctl().lastRestoreMode; }

}  // extern "C"
