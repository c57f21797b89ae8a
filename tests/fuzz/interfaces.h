// A fixed list of this host's network interfaces for the harnesses that connect over TCP:
// the IPC library reads the list (ipcSysOps.getifaddrs) on every connection it makes, to
// tell a local peer from a remote one. The system's own list differs between machines and
// can take seconds to read on a loaded one; the harness's answer is the same every time:
// the loopback interface (127.0.0.1, never counted as a local address) and one Ethernet
// interface at 192.0.2.1, so that 127.0.0.1 is "not local", as on an ordinary host.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>

#include "ipc/ipcsys.h"

namespace vexa_fuzz {

namespace fixed_interfaces {

struct List {
  struct ifaddrs entries[2];
  struct sockaddr_in addresses[2];
  struct sockaddr_in masks[2];
};

inline List& Store() {
  static List list;
  return list;
}

// The list is rebuilt on every call: nothing the caller did to the last one stays.
inline int Get(struct ifaddrs** out) {
  List& l = Store();
  memset(&l, 0, sizeof l);
  static const struct {
    const char* name;
    const char* address;
    const char* mask;
    unsigned flags;
  } kInterfaces[2] = {
      {"lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_RUNNING | IFF_LOOPBACK},
      {"eth0", "192.0.2.1", "255.255.255.0", IFF_UP | IFF_RUNNING | IFF_BROADCAST},
  };
  for (int i = 0; i < 2; ++i) {
    l.addresses[i].sin_family = AF_INET;
    inet_pton(AF_INET, kInterfaces[i].address, &l.addresses[i].sin_addr);
    l.masks[i].sin_family = AF_INET;
    inet_pton(AF_INET, kInterfaces[i].mask, &l.masks[i].sin_addr);
    l.entries[i].ifa_name = const_cast<char*>(kInterfaces[i].name);
    l.entries[i].ifa_flags = kInterfaces[i].flags;
    l.entries[i].ifa_addr = reinterpret_cast<struct sockaddr*>(&l.addresses[i]);
    l.entries[i].ifa_netmask = reinterpret_cast<struct sockaddr*>(&l.masks[i]);
    l.entries[i].ifa_next = i == 0 ? &l.entries[1] : nullptr;
  }
  *out = &l.entries[0];
  return 0;
}

inline void Free(struct ifaddrs*) {}

}  // namespace fixed_interfaces

// The IPC library reads the fixed list from now on.
inline void UseFixedInterfaces() {
  ipcSysOps.getifaddrs = fixed_interfaces::Get;
  ipcSysOps.freeifaddrs = fixed_interfaces::Free;
}

}  // namespace vexa_fuzz
