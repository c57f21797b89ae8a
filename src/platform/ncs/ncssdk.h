// Cluster services SDK (libncssdk.so): the entry points libnwsmsglue resolves by name
// with dlsym, and the records they fill. Our own declaration of what the callers use;
// the library is loaded at run time and never linked.
//
// A pool record (NCS_WherePools, one per pool) and the answer of NCS_FindVirtualServer
// are NCS_POOL_RECORD_SIZE bytes; NCS_WhatVolumes fills NCS_VOLUME_ENTRY_SIZE-byte
// entries with the volume name at NCS_VOLUME_NAME_OFFSET. Texts in the records are
// NUL-terminated within their fields when they are shorter than the field; callers
// must not rely on the NUL.
#pragma once

#include <stdint.h>

extern "C" {

enum {
  NCS_POOL_RECORD_SIZE = 1824,
  NCS_POOL_NAME_OFFSET = 0,  // pool name, 256 bytes
  NCS_POOL_NAME_SIZE = 256,
  NCS_POOL_DN_OFFSET = 256,  // distinguished name of the pool's virtual server, 256 bytes
  NCS_POOL_DN_SIZE = 256,
  NCS_POOL_NODE_OFFSET = 512,  // int32: node the pool is active on, -1 none
  NCS_VOLUME_ENTRY_SIZE = 644,
  NCS_VOLUME_NAME_OFFSET = 516,  // volume name, to the end of the entry
  NCS_VOLUME_NAME_SIZE = NCS_VOLUME_ENTRY_SIZE - NCS_VOLUME_NAME_OFFSET,
  NCS_VOLUME_BUFFER_SIZE = 0x28400,
  NCS_NOT_A_MEMBER = 16,  // NCS_Register: this host is not a cluster member
};

typedef void* NCS_HANDLE;

// 0 and a handle, or NCS_NOT_A_MEMBER (or another code) and no handle.
typedef int (*NCS_Register_t)(NCS_HANDLE* handle);
typedef int (*NCS_Deregister_t)(NCS_HANDLE handle);
typedef int (*NCS_NumPools_t)(NCS_HANDLE handle, uint32_t* count);
// Fills at most `count` pool records into `records`; the number filled into *filled.
typedef int (*NCS_WherePools_t)(NCS_HANDLE handle, void* records, uint32_t count, uint32_t* filled);
// Volumes of pool `pool`: entries into `buffer` (`size` bytes), their number into *count.
typedef int (*NCS_WhatVolumes_t)(NCS_HANDLE handle, const char* pool, void* buffer, uint32_t size,
                                 uint32_t* count);
// This node's number; non-zero result: the node is not in the cluster.
typedef int (*NCS_NodeNumber_t)(NCS_HANDLE handle, int32_t* node);
typedef int (*NCS_Is6Pack_t)(NCS_HANDLE handle);
typedef int (*NCS_FindResource_t)(NCS_HANDLE handle, const char* name, void* record);
typedef int (*NCS_ListNodes_t)(NCS_HANDLE handle, void* buffer, uint32_t size, uint32_t* count);
// The pool record of the pool holding `volume` into `answer`; non-zero when none does.
typedef int (*NCS_FindVirtualServer_t)(NCS_HANDLE handle, const char* volume, void* answer);

}  // extern "C"
