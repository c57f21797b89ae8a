// Host look-up, the local-address test, this host's address list, host comparison and
// the listening port range (see ipchost.h). Used by the connection code (ipc.cpp) and by
// the buffer managers that choose between shared memory and a network child.
// Host entries handed out are static records owned here (the VEXA_HOSTS override entry and
// the resolved entry), rebuilt on every call: callers copy what they keep. Everything
// from the environment or the resolver is bounded before it is stored.
#include "ipc/ipchost.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/safemem.h"
#include "ipc/ipc.h"
#include "ipc/ipcsys.h"

CMN_SOURCE_ID("lib/ipc/ipchost.cpp");

namespace {

enum {
  kLevelError = 5,
  kLevelInfo = 12,
  kLevelDetail = 20,
};

// Resolver calls IpcGetHostByName makes when KZ2_DNSTIMEOUT is unset. Only TRY_AGAIN answers use
// more than one, with kPauseMs between calls.
constexpr int kDefaultAttempts = 30;
constexpr long kPauseMs = 1000;
// A look-up taking at least this long is traced as a network performance warning, whatever its
// result.
constexpr int64_t kSlowLookupMs = 500;
constexpr size_t kNameMax = 1025;  // NI_MAXHOST
// Cap on the addresses kept per host entry; further ones from the resolver are dropped.
constexpr int kMaxAddresses = 64;

// A host entry with its own storage.
struct HostStore {
  // entry points into the arrays below, so an entry handed out stays valid until the next Reset of
  // the same store. list is the null-terminated h_addr_list.
  struct hostent entry;
  char name[kNameMax];
  char* aliases[1];
  struct in_addr addresses[kMaxAddresses];
  char* list[kMaxAddresses + 1];
  int count;

  // Truncates the name to kNameMax - 1 bytes and empties the list. Addresses from an earlier use
  // stay in the array but are no longer reachable through list.
  void Reset(std::string_view hostName) {
    const size_t n = hostName.size() < kNameMax - 1 ? hostName.size() : kNameMax - 1;
    memcpy(name, hostName.data(), n);
    name[n] = '\0';
    aliases[0] = nullptr;
    count = 0;
    list[0] = nullptr;
    entry.h_name = name;
    entry.h_aliases = aliases;
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    entry.h_addr_list = list;
  }
  // Keeps the first occurrence of each address and silently drops any beyond kMaxAddresses. list
  // is null-terminated after every add: adding A, B, A gives list {A, B, null}.
  void Add(struct in_addr address) {
    for (int i = 0; i < count; ++i) {
      if (addresses[i].s_addr == address.s_addr) return;
    }
    if (count >= kMaxAddresses) return;
    addresses[count] = address;
    list[count] = reinterpret_cast<char*>(&addresses[count]);
    ++count;
    list[count] = nullptr;
  }
};

// Two separate stores, so a VEXA_HOSTS answer and a resolver answer do not overwrite each other;
// each is overwritten by the next call that fills it.
HostStore overrideStore;  // the VEXA_HOSTS entry
HostStore resolvedStore;  // the resolver's entry

// An error the caller had pending stays; one of our own marks can be cleared again.
struct ErrorScope {
  // Sampled when the scope is constructed, so Clear only undoes marks made after that point.
  bool pendingBefore = ErhErrno() != 0;
  void Clear() const {
    if (!pendingBefore && ErhErrno() != 0) ERH_CLEAR();
  }
};

// With an error already pending, the code goes through ERH_PROMOTE instead of starting a new mark.
void MarkOrPromote(int code, const char* function) {
  if (ErhErrno() != 0)
    ERH_PROMOTE(code);
  else
    ERH_MARK(code, 0, function, ERH_LEVEL_MAJOR);
}

// A mark that only leaves a trace: marked and cleared again unless an error was pending.
void MarkAndClear(int code, int sysErrno, const char* function) {
  if (ErhErrno() != 0) return;
  ERH_MARK(code, sysErrno, function, ERH_LEVEL_MAJOR);
  ERH_CLEAR();
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The VEXA_HOSTS table: host and dotted address fields alternating, ':'-separated, white
// space ignored. A match fills the override entry.
bool HostTableLookup(const char* name) {
  if (StrIsNullOrEmpty(name)) return false;
  char* const compact = EnvGetString("VEXA_HOSTS");
  if (!compact) return false;
  size_t n = 0;
  for (const char* p = compact; *p; ++p) {
    if (!IsBlank(*p)) compact[n++] = *p;
  }
  compact[n] = '\0';

  bool found = false;
  std::string_view rest(compact, n);
  const std::string_view wanted(name);
  // Fields are consumed in pairs. The first host that equals name exactly and has a parsable
  // address wins; a matching host with a bad address only traces, and the search goes on to later
  // pairs.
  while (!rest.empty() && !found) {
    const size_t hostEnd = rest.find(':');
    if (hostEnd == std::string_view::npos) break;  // a host field without an address
    const std::string_view host = rest.substr(0, hostEnd);
    rest.remove_prefix(hostEnd + 1);
    const size_t addressEnd = rest.find(':');
    const std::string_view address = rest.substr(0, addressEnd);
    // A missing final ':' makes the address run to the end of the text. "alpha:" leaves an empty
    // address, which inet_pton rejects.
    rest = addressEnd == std::string_view::npos ? std::string_view() : rest.substr(addressEnd + 1);
    if (host != wanted) continue;

    char text[INET_ADDRSTRLEN] = "";
    struct in_addr parsed = {};
    // Texts too long for a dotted address are refused before the copy, which keeps text
    // NUL-terminated.
    if (address.size() >= sizeof text) {
      DBG_PLAIN(kLevelError, "[%s] invalid address for host %s in VEXA_HOSTS", "IpcGetHostByName",
                name);
      continue;
    }
    memcpy(text, address.data(), address.size());
    text[address.size()] = '\0';
    if (inet_pton(AF_INET, text, &parsed) != 1) {
      DBG_PLAIN(kLevelError, "[%s] invalid address \"%s\" for host %s in VEXA_HOSTS",
                "IpcGetHostByName", text, name);
      continue;
    }
    overrideStore.Reset(wanted);
    overrideStore.Add(parsed);
    DBG_PLAIN(kLevelInfo, "[%s] overriding host %s with environment variable VEXA_HOSTS: %s\n",
              "IpcGetHostByName", name, text);
    found = true;
  }
  SAFE_FREE(compact);
  return found;
}

// EAI_NODATA and EAI_ADDRFAMILY are mapped only where the platform defines them. Every other code,
// EAI_FAIL included, becomes NO_RECOVERY.
int ResolverError(int gaiError) {
  switch (gaiError) {
    case EAI_NONAME:
      return IPC_RESOLVER_HOST_NOT_FOUND;
    case EAI_AGAIN:
      return IPC_RESOLVER_TRY_AGAIN;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return IPC_RESOLVER_NO_DATA;
    default:
      return IPC_RESOLVER_NO_RECOVERY;
  }
}

// One resolver call; 0 and the resolved entry filled, or a resolver error.
int ResolveOnce(const char* name) {
  // IPv4 stream addresses only, with the canonical name requested for h_name.
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* result = nullptr;
  const int64_t started = IpcSysNowMs();
  const int rc = ipcSysOps.getaddrinfo(name, nullptr, &hints, &result);
  const int64_t took = IpcSysNowMs() - started;
  // The timing covers the getaddrinfo call alone and is traced even when the call fails.
  if (took >= kSlowLookupMs) {
    DBG_PLAIN(-2, "gethostbyname(%s) Network performance warning: took %f sec", name,
              double(took) / 1000.0);
  }
  if (rc != 0) {
    DBG_PLAIN(kLevelDetail, "[%s] getaddrinfo(%s): %s", "IpcGetHostByName", name, gai_strerror(rc));
    return ResolverError(rc);
  }
  // Falls back to the asked name when the resolver gives no canonical name.
  const char* canonical =
      result && result->ai_canonname && *result->ai_canonname ? result->ai_canonname : name;
  resolvedStore.Reset(canonical);
  for (const struct addrinfo* ai = result; ai; ai = ai->ai_next) {
    // Entries whose address is shorter than a sockaddr_in are skipped, since the memcpy below
    // reads that many bytes.
    if (ai->ai_family != AF_INET || !ai->ai_addr || ai->ai_addrlen < sizeof(struct sockaddr_in))
      continue;
    struct sockaddr_in in;
    memcpy(&in, ai->ai_addr, sizeof in);
    resolvedStore.Add(in.sin_addr);
  }
  if (result) ipcSysOps.freeaddrinfo(result);
  // A successful call that yields no usable IPv4 address is still reported as NO_DATA, so a
  // returned entry always has at least one address.
  return resolvedStore.count > 0 ? 0 : IPC_RESOLVER_NO_DATA;
}

void MarkResolverError(int error, const char* name) {
  // The resolver text becomes the system error string only when this mark is the first error; a
  // pending error keeps its own text. Not-found and no-data answers are not traced.
  const bool pending = ErhErrno() != 0;
  ERH_MARK(error, 0, "IpcGetHostByName", ERH_LEVEL_MAJOR);
  if (!pending) ErhSetSysErrorStr(IpcResolverErrorText(error));
  if (error != IPC_RESOLVER_HOST_NOT_FOUND && error != IPC_RESOLVER_NO_DATA) {
    DBG_PLAIN(kLevelError, "[%s] gethostbyname (%s) returned %i ~ %s", "IpcGetHostByName",
              StrOrNullText(name), error, IpcResolverErrorText(error));
  }
}

// The first IPv4 address of a host entry.
bool FirstAddress(const struct hostent* entry, struct in_addr* address) {
  // Rejects entries that are not 4-byte IPv4 or have no address, so callers may copy exactly
  // sizeof(in_addr).
  if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4 || !entry->h_addr_list ||
      !entry->h_addr_list[0])
    return false;
  memcpy(address, entry->h_addr_list[0], sizeof *address);
  return true;
}

// Only interfaces that are up, carry IPv4 and are not loopback count. An address held only by a
// loopback interface is therefore not reported local by IpcIPIsLocal.
bool IsUsableInterface(const struct ifaddrs* ifa) {
  return ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET && (ifa->ifa_flags & IFF_UP) &&
         !(ifa->ifa_flags & IFF_LOOPBACK);
}

in_addr_t InterfaceAddress(const struct ifaddrs* ifa) {
  struct sockaddr_in in;
  memcpy(&in, ifa->ifa_addr, sizeof in);
  return in.sin_addr.s_addr;
}

// Per argument position of IpcIPIsEqual: the last name and what its look-up gave.
struct EqualCache {
  // valid means name holds the last asked name. failed records that its look-up failed, so a
  // repeat of a failing name fails again without a new look-up.
  bool valid;
  bool failed;
  char name[kNameMax];
  int length;  // address length
  int count;
  struct in_addr addresses[kMaxAddresses];
};

// Index 0 caches nameA and index 1 nameB. Calling IpcIPIsEqual("a", "b") and then ("a", "c") looks
// up only "c".
EqualCache equalCache[2];

// false: the name does not resolve (3011 marked).
bool LoadEqualCache(EqualCache& cache, const char* name) {
  // A cached failure is marked again, so every failing call leaves 3011.
  if (cache.valid && name && strcmp(cache.name, name) == 0) {
    if (cache.failed) MarkOrPromote(IPC_EHOSTNAME, "IpcIPIsEqual");
    return !cache.failed;
  }
  cache.valid = false;
  const size_t length = name ? strlen(name) : 0;
  // Names of kNameMax bytes or more fail without a look-up. A null name is stored as empty text
  // but never matches the cache on a later call.
  if (length >= sizeof cache.name) {
    MarkOrPromote(IPC_EHOSTNAME, "IpcIPIsEqual");
    return false;
  }
  memcpy(cache.name, StrOrEmpty(name), length + 1);
  cache.valid = true;
  // The addresses are copied out at once because the static record is rebuilt by the next look-up,
  // such as the one for the other argument.
  const struct hostent* const entry = IpcGetHostByName(name, 10, 1);
  if (!entry || entry->h_length != 4) {
    MarkOrPromote(IPC_EHOSTNAME, "IpcIPIsEqual");
    cache.failed = true;
    cache.count = 0;
    return false;
  }
  cache.failed = false;
  cache.length = entry->h_length;
  cache.count = 0;
  for (char** p = entry->h_addr_list; p && *p && cache.count < kMaxAddresses; ++p)
    memcpy(&cache.addresses[cache.count++], *p, sizeof(struct in_addr));
  return true;
}

// "%d-%d" as sscanf reads it: optional white space and sign before each number, a '-'
// right after the first. The rest of the text is ignored.
bool ParseNumber(std::string_view& text, long& value) {
  // Once the value reaches 1000000, further digits are consumed but not accumulated, so it cannot
  // overflow; such a number then fails the port check.
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits = i;
  long v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (v < 1000000) v = v * 10 + (text[i] - '0');
    ++i;
  }
  // A sign without digits, or no digits at all, fails and leaves text untouched.
  if (i == digits) return false;
  value = negative ? -v : v;
  text.remove_prefix(i);
  return true;
}

bool ParseRange(std::string_view text, int& start, int& end) {
  long first = 0;
  long last = 0;
  // The '-' must follow the first number directly, while blanks may come before the second.
  // "8000-8100" and "8000- 8100" parse; "8000 -8100" does not. Trailing text is ignored.
  if (!ParseNumber(text, first) || text.empty() || text[0] != '-') return false;
  text.remove_prefix(1);
  if (!ParseNumber(text, last)) return false;
  // Ports are 1..65535; anything else cannot be bound as asked.
  if (first < 1 || first > 65535 || last < 1 || last > 65535) return false;
  start = int(first);
  end = int(last);
  return true;
}

// Reads one range text; 1 good, -1 bad (traced).
int ReadRange(std::string_view range, const char* shown, int& start, int& end) {
  int first = 0;
  int last = 0;
  if (!ParseRange(range, first, last)) {
    DBG_PLAIN(kLevelError, "[%s] Error parsing \"%s\"", "IpcGetPortRange", shown);
    return -1;
  }
  // An equal start and end is accepted, giving a one-port range.
  if (last < first) {
    DBG_PLAIN(kLevelError, "[%s] end should be bigger than start: \"%s\"", "IpcGetPortRange",
              shown);
    return -1;
  }
  start = first;
  end = last;
  return 1;
}

// KZ2PORTRANGESPEC: entries "name:first-last" separated by ';' or ','. A name starting
// with 'x' matches when the rest occurs in the program name, until an entry matched by
// the full name; later matches replace earlier ones. `copy` is split in place.
int ReadRangeSpec(char* copy, int& start, int& end) {
  const char* const progName = CmnGetProgname();
  int result = 0;
  bool used = false;
  bool exactMatched = false;
  char* save = nullptr;
  // strtok_r writes NULs into copy and skips empty entries, so ";;" adds nothing.
  for (char* entry = strtok_r(copy, ";,", &save); entry; entry = strtok_r(nullptr, ";,", &save)) {
    while (IsBlank(*entry)) ++entry;
    char* const colon = strchr(entry, ':');
    // An entry with no name before ':' is traced and skipped and cannot change the result; this
    // also guarantees name[0] exists below.
    if (!colon || colon == entry) {
      DBG_PLAIN(kLevelError, "[%s] Error parsing \"%s\"", "IpcGetPortRange", entry);
      continue;
    }
    const std::string_view name(entry, size_t(colon - entry));
    bool match = false;
    // With program name "serverd", "xserv:5000-5010;serverd:6000-6010;xd:7000-7001" gives
    // 6000-6010. The first entry matches by substring, the exact entry replaces it and blocks the
    // last, which would also match.
    if (name[0] == 'x') {
      match = !exactMatched &&
              std::string_view(progName).find(name.substr(1)) != std::string_view::npos;
    } else if (name == progName) {
      match = true;
      exactMatched = true;
    }
    if (!match) continue;
    int first = 0;
    int last = 0;
    // A bad range in a matching entry gives -1 only while no matching entry has been good. After
    // one has, its range is kept and the result stays 1.
    if (ReadRange(colon + 1, entry, first, last) < 0) {
      if (!used) result = -1;
      continue;
    }
    start = first;
    end = last;
    result = 1;
    used = true;
  }
  // 0 when no entry matched, with start and end untouched.
  return result;
}

}  // namespace

extern "C" {

// Any other value gives the unknown-error text.
const char* IpcResolverErrorText(int error) {
  switch (error) {
    case IPC_RESOLVER_HOST_NOT_FOUND:
      return "HOST_NOT_FOUND";
    case IPC_RESOLVER_TRY_AGAIN:
      return "TRY_AGAIN";
    case IPC_RESOLVER_NO_RECOVERY:
      return "NO_RECOVERY";
    case IPC_RESOLVER_NO_DATA:
      return "NO_DATA";
    default:
      return "#UNKNOWN DNS ERROR#";
  }
}

// retries and delay have no effect. The attempt count comes from KZ2_DNSTIMEOUT (default 30, at
// least 1).
struct hostent* IpcGetHostByName(const char* name, int /*retries*/, int /*delay*/) {
  int attempts = kDefaultAttempts;
  EnvReadInt("KZ2_DNSTIMEOUT", &attempts);
  if (attempts < 1) attempts = 1;
  // VEXA_HOSTS is consulted before the empty-name check. An empty or null name then fails as
  // HOST_NOT_FOUND without a resolver call.
  if (HostTableLookup(name)) return &overrideStore.entry;
  if (StrIsNullOrEmpty(name)) {
    MarkResolverError(IPC_RESOLVER_HOST_NOT_FOUND, name);
    return nullptr;
  }
  int error = 0;
  for (;;) {
    error = ResolveOnce(name);
    if (error == 0) return &resolvedStore.entry;
    // Only TRY_AGAIN is retried. With 3 attempts that is at most three calls with two one-second
    // pauses, because the count reaching 0 breaks before the pause.
    if (error != IPC_RESOLVER_TRY_AGAIN) break;
    --attempts;
    DBG_PLAIN(kLevelError, "[%s] h_errno=%i (~%s), %i retries left", "IpcGetHostByName", error,
              IpcResolverErrorText(error), attempts);
    if (attempts <= 0) break;
    ipcSysOps.sleepMs(kPauseMs);
  }
  MarkResolverError(error, name);
  return nullptr;
}

// 1 when the first address of name belongs to a usable interface, 0 when not, -1 (3011) when it
// does not resolve, and -5 when the interfaces cannot be listed.
int IpcIPIsLocal(const char* name) {
  struct in_addr target;
  if (!FirstAddress(IpcGetHostByName(name, 10, 1), &target)) {
    MarkOrPromote(IPC_EHOSTNAME, "IpcIPIsLocal");
    return -1;
  }
  struct ifaddrs* list = nullptr;
  if (ipcSysOps.getifaddrs(&list) != 0) {
    ERH_MARK(ERH_SYSTEM, errno, "IpcIPIsLocal", ERH_LEVEL_MAJOR);
    return -5;
  }
  int local = 0;
  for (const struct ifaddrs* ifa = list; ifa && !local; ifa = ifa->ifa_next) {
    if (IsUsableInterface(ifa) && InterfaceAddress(ifa) == target.s_addr) local = 1;
  }
  ipcSysOps.freeifaddrs(list);
  DBG_PLAIN(kLevelInfo, "[%s] %s is %s", "IpcIPIsLocal", name, local ? "local" : "not local");
  return local;
}

// Builds a zero-terminated array of IPv4 addresses in host byte order, owned by the caller. This
// host's resolved address comes first, then each usable interface address, with duplicates
// removed.
int ipc_listInterfaces(uint32_t** list) {
  if (!list) {
    ERH_MARK(IPC_EINTERNAL, EINVAL, "ipc_listInterfaces", ERH_LEVEL_MAJOR);
    return -1;
  }
  *list = nullptr;
  // Failures to learn the host name or its address only leave a trace. They are cleared again
  // unless the caller had an error pending.
  const ErrorScope scope;

  bool resolved = false;
  struct in_addr own = {};
  char hostName[kNameMax] = "";
  if (gethostname(hostName, sizeof hostName - 1) != 0) {
    MarkAndClear(IPC_EINTERNAL, errno, "ipc_listInterfaces");
  } else {
    hostName[sizeof hostName - 1] = '\0';
    resolved = FirstAddress(IpcGetHostByName(hostName, 10, 1), &own);
    if (!resolved) scope.Clear();
  }

  struct ifaddrs* interfaces = nullptr;
  if (ipcSysOps.getifaddrs(&interfaces) != 0) {
    MarkAndClear(IPC_EINTERNAL, errno, "ipc_listInterfaces");
    interfaces = nullptr;
  }
  size_t count = 0;
  for (const struct ifaddrs* ifa = interfaces; ifa; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET) ++count;
  }
  // Fails only when the host name did not resolve and no IPv4 interface exists.
  if (!resolved && count == 0) {
    if (interfaces) ipcSysOps.freeifaddrs(interfaces);
    MarkOrPromote(IPC_EHOSTNAME, "ipc_listInterfaces");
    DBG_PLAIN(kLevelError, "[%s] gethostname failed (h_errno=%i)", "ipc_listInterfaces",
              ErhErrno());
    return -1;
  }

  // count includes loopback and down interfaces, so count + 2 has room for the resolved address,
  // every usable interface and the terminating 0.
  uint32_t* const addresses = static_cast<uint32_t*>(SAFE_CALLOC(count + 2, sizeof(uint32_t)));
  if (!addresses) {
    if (interfaces) ipcSysOps.freeifaddrs(interfaces);
    return -1;
  }
  size_t n = 0;
  if (resolved) addresses[n++] = ntohl(own.s_addr);
  for (const struct ifaddrs* ifa = interfaces; ifa; ifa = ifa->ifa_next) {
    if (!IsUsableInterface(ifa)) continue;
    const uint32_t address = ntohl(InterfaceAddress(ifa));
    if (address == 0) {
      DBG_PLAIN(kLevelDetail, "[%s] skipping an invalid address", "ipc_listInterfaces");
      continue;
    }
    // The bound keeps the last slot free for the terminator.
    if (n < count + 1) addresses[n++] = address;
  }
  if (interfaces) ipcSysOps.freeifaddrs(interfaces);

  // Later duplicates are replaced by the current last entry.
  for (size_t i = 0; i < n; ++i) {
    // j is not advanced after a swap, so the moved-in value is compared too. For [A, B, A, C] with
    // i 0, C moves into slot 2 and n drops to 3, giving [A, B, C]. Order after the first duplicate
    // is not kept.
    size_t j = i + 1;
    while (j < n) {
      if (addresses[j] == addresses[i]) {
        addresses[j] = addresses[n - 1];
        addresses[--n] = 0;
      } else {
        ++j;
      }
    }
  }
  addresses[n] = 0;
  *list = addresses;
  return 0;
}

// 1 when the two names share any address, 0 when they share none, -1 when either fails to resolve.
// nameB is not looked up when nameA fails.
int IpcIPIsEqual(const char* nameA, const char* nameB) {
  if (!LoadEqualCache(equalCache[0], nameA)) return -1;
  if (!LoadEqualCache(equalCache[1], nameB)) return -1;
  const EqualCache& a = equalCache[0];
  const EqualCache& b = equalCache[1];
  // Compares at most sizeof(in_addr) bytes of each address; the cached length is 4 for every entry
  // that loads.
  const size_t length =
      size_t(a.length) < sizeof(struct in_addr) ? size_t(a.length) : sizeof(struct in_addr);
  for (int i = 0; i < a.count; ++i) {
    for (int j = 0; j < b.count; ++j) {
      if (memcmp(&a.addresses[i], &b.addresses[j], length) == 0) return 1;
    }
  }
  return 0;
}

// 1 with the range stored through the non-null pointers; 0 when no variable gives a range; -1 when
// the one that applied was malformed. KZ2PORTRANGE is read only when KZ2PORTRANGESPEC gave 0 or
// -1, and its result then replaces that one.
int IpcGetPortRange(int* start, int* end) {
  int first = 0;
  int last = 0;
  int result = 0;
  char* spec = EnvGetString("KZ2PORTRANGESPEC");
  if (spec) {
    result = ReadRangeSpec(spec, first, last);
    SAFE_FREE(spec);
  }
  if (result < 1) {
    char* range = EnvGetString("KZ2PORTRANGE");
    if (range) {
      // A plain range such as "5000-5010" applies to every program.
      result = ReadRange(range, range, first, last);
      SAFE_FREE(range);
    }
  }
  if (result == 1) {
    DBG_PLAIN(kLevelInfo, "[%s] Port range: %d-%d\n", "IpcGetPortRange", first, last);
    if (start) *start = first;
    if (end) *end = last;
  }
  return result;
}

}  // extern "C"
