// Cluster services SDK (our test stand-in, built as libncssdk.so).
//
// Answers from a description file named by the environment setting NCS_SIM_CONFIG, read at
// NCS_Register; lines (blank lines and '#' comments ignored):
//   member 0|1                       0: NCS_Register answers NCS_NOT_A_MEMBER (default 1)
//   node <n>                         this node's number (default 0; -1: not in the cluster)
//   pool <name> <node> <dn> <vol>... a pool, the node it is active on, its virtual
//                                    server's distinguished name and its volumes
// Without the setting or the file this host is not a member.
#include "ncs/ncssdk.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One "pool" line of the description file: the name, the node it is active on, the distinguished
// name, then every further word of the line as a volume.
struct Pool {
  std::string name;
  int32_t node = -1;
  std::string dn;
  std::vector<std::string> volumes;
};

// member stays false unless Load opens the file; node and pools keep these defaults when the file
// lacks their lines.
struct Cluster {
  bool member = false;
  int32_t node = 0;
  std::vector<Pool> pools;
};

// Shared by every entry point below and replaced whole by each Load.
Cluster cluster;
// Only its address matters: it is the one handle NCS_Register hands out and Valid accepts.
int handleToken;

// Resets the cluster first, so each NCS_Register rereads the file and drops what an earlier call
// loaded. An opened file makes the host a member unless a "member" line says otherwise, and lines
// with unknown keys are skipped.
void Load() {
  cluster = Cluster{};
  const char* path = getenv("NCS_SIM_CONFIG");
  if (!path) return;
  std::ifstream in(path);
  if (!in) return;
  cluster.member = true;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    // A blank line fails the extraction; a successful one gives a non-empty key, so key[0] exists.
    if (!(words >> key) || key[0] == '#') continue;
    if (key == "member") {
      int v = 1;
      words >> v;
      cluster.member = v != 0;
    } else if (key == "node") {
      words >> cluster.node;
    } else if (key == "pool") {
      Pool p;
      words >> p.name >> p.node >> p.dn;
      for (std::string v; words >> v;) p.volumes.push_back(v);
      cluster.pools.push_back(p);
    }
  }
}

// The field is zeroed, then at most `size` bytes are copied: a 300-byte name in a 256-byte field
// keeps its first 256 bytes and no NUL.
void PutText(unsigned char* field, size_t size, const std::string& text) {
  memset(field, 0, size);
  memcpy(field, text.data(), text.size() < size ? text.size() : size);  // may fill the field
}

// Zeroes the whole record, so every byte outside the name, DN and node fields reads 0; the node
// goes in host byte order.
void FillPool(void* record, const Pool& p) {
  auto* r = static_cast<unsigned char*>(record);
  memset(r, 0, NCS_POOL_RECORD_SIZE);
  PutText(r + NCS_POOL_NAME_OFFSET, NCS_POOL_NAME_SIZE, p.name);
  PutText(r + NCS_POOL_DN_OFFSET, NCS_POOL_DN_SIZE, p.dn);
  memcpy(r + NCS_POOL_NODE_OFFSET, &p.node, sizeof p.node);
}

bool Valid(NCS_HANDLE handle) { return handle == &handleToken; }

}  // namespace

extern "C" {

// The handle is written only for a member.
__attribute__((visibility("default"))) int NCS_Register(NCS_HANDLE* handle) {
  Load();
  if (!cluster.member) return NCS_NOT_A_MEMBER;
  *handle = &handleToken;
  return 0;
}

// Leaves the loaded cluster in place.
__attribute__((visibility("default"))) int NCS_Deregister(NCS_HANDLE handle) {
  return Valid(handle) ? 0 : -1;
}

__attribute__((visibility("default"))) int NCS_NumPools(NCS_HANDLE handle, uint32_t* count) {
  if (!Valid(handle)) return -1;
  *count = static_cast<uint32_t>(cluster.pools.size());
  return 0;
}

// Fills the smaller of `count` and the pool count, in file order, one record every
// NCS_POOL_RECORD_SIZE bytes: count 2 with 3 pools fills 2.
__attribute__((visibility("default"))) int NCS_WherePools(NCS_HANDLE handle, void* records,
                                                          uint32_t count, uint32_t* filled) {
  if (!Valid(handle)) return -1;
  uint32_t n = 0;
  for (; n < count && n < cluster.pools.size(); ++n)
    FillPool(static_cast<unsigned char*>(records) + n * NCS_POOL_RECORD_SIZE, cluster.pools[n]);
  *filled = n;
  return 0;
}

__attribute__((visibility("default"))) int NCS_WhatVolumes(NCS_HANDLE handle, const char* pool,
                                                           void* buffer, uint32_t size,
                                                           uint32_t* count) {
  if (!Valid(handle)) return -1;
  for (const Pool& p : cluster.pools) {
    // Case-sensitive match on at most NCS_POOL_NAME_SIZE bytes; the first matching pool answers,
    // and with none the result is -1 and *count is untouched.
    if (strncmp(p.name.c_str(), pool, NCS_POOL_NAME_SIZE) != 0) continue;
    uint32_t n = 0;
    for (const std::string& v : p.volumes) {
      // Only whole entries are written: size 1300 holds 2 entries (1288 bytes), not 3 (1932).
      if ((n + 1) * NCS_VOLUME_ENTRY_SIZE > size) break;
      auto* e = static_cast<unsigned char*>(buffer) + n * NCS_VOLUME_ENTRY_SIZE;
      memset(e, 0, NCS_VOLUME_ENTRY_SIZE);
      PutText(e + NCS_VOLUME_NAME_OFFSET, NCS_VOLUME_NAME_SIZE, v);
      ++n;
    }
    *count = n;
    return 0;
  }
  return -1;
}

__attribute__((visibility("default"))) int NCS_NodeNumber(NCS_HANDLE handle, int32_t* node) {
  if (!Valid(handle)) return -1;
  *node = cluster.node;
  // *node is written even when negative.
  return cluster.node < 0 ? -1 : 0;
}

__attribute__((visibility("default"))) int NCS_Is6Pack(NCS_HANDLE) { return 1; }

__attribute__((visibility("default"))) int NCS_FindResource(NCS_HANDLE, const char*, void*) {
  return -1;
}

__attribute__((visibility("default"))) int NCS_ListNodes(NCS_HANDLE, void*, uint32_t,
                                                         uint32_t* count) {
  *count = 0;
  return 0;
}

__attribute__((visibility("default"))) int NCS_FindVirtualServer(NCS_HANDLE handle,
                                                                 const char* volume, void* answer) {
  if (!Valid(handle)) return -1;
  for (const Pool& p : cluster.pools) {
    for (const std::string& v : p.volumes) {
      // Case-insensitive match; the first pool in file order holding the volume answers.
      if (strcasecmp(v.c_str(), volume) == 0) {
        FillPool(answer, p);
        return 0;
      }
    }
  }
  return -1;
}

}  // extern "C"
