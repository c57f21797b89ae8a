// Host look-up, the local-address test, this host's address list, host comparison and
// the listening port range.
//
// Whether a peer is on this host decides the data path (shared memory or a network
// child). Look-ups consult the VEXA_HOSTS table first, then the resolver, retrying while
// it answers "try again" (KZ2_DNSTIMEOUT attempts, default 30, one second apart). A
// failed look-up marks the resolver's error (IPC_RESOLVER_*) for the caller to promote
// to 3011.
#pragma once

#include <stdint.h>

struct hostent;

extern "C" {

// Resolver errors, marked as the error code of a failed look-up.
enum {
  IPC_RESOLVER_HOST_NOT_FOUND = 1,
  IPC_RESOLVER_TRY_AGAIN = 2,
  IPC_RESOLVER_NO_RECOVERY = 3,
  IPC_RESOLVER_NO_DATA = 4,
};

// An IPv4 host entry (name, no aliases, AF_INET, length 4, null-ended address list), or
// null. The entry is owned here and valid until the next call. `retries` and `delay` are
// not used.
struct hostent* IpcGetHostByName(const char* name, int retries, int delay);
// 1 the host's first address belongs to an interface of this host that is up and not a
// loopback interface; 0 it does not; -1 the name does not resolve (3011); -5 the
// interface query failed (1024/1026).
int IpcIPIsLocal(const char* name);
// A new zero-ended array of this host's IPv4 addresses in host byte order (owned by the
// caller, SAFE_FREE); 0, or -1 (3011) with *list null.
int ipc_listInterfaces(uint32_t** list);
// 1 the hosts share an address, 0 they do not, -1 one of them does not resolve (3011).
int IpcIPIsEqual(const char* nameA, const char* nameB);
// 1 a range applies (start and end set), 0 none configured, -1 the configuration is wrong.
int IpcGetPortRange(int* start, int* end);
// Text of a resolver error: "HOST_NOT_FOUND", "TRY_AGAIN", ..., "#UNKNOWN DNS ERROR#".
const char* IpcResolverErrorText(int error);

}  // extern "C"
