// The OES path of the Linux host agents (volbackup, volrestore, dirbrowse): whether a volume
// is an OES volume, and the loading of an OES plug-in from the installation tree.
//
// A volume is an OES volume when the setting KZ2NWVOLUMES names it (a ':'-separated list of
// volume paths as the SMS target service knows them, compared whole, a trailing '/'
// ignored) or when the mount table gives its mount point the NSS file-system type. A
// plug-in is loaded from <installation base>/lib/nw (opt/vexa/lib/nw below
// KZ2_INSTALLROOT) with global scope and immediate binding, so that it resolves the
// agent's exported data and functions at once and a symbol it cannot find fails the load
// rather than a later call.
// Rule: a host that finds an OES volume takes the OES path or fails; it never falls back to
// its own file-system operations.
#pragma once

#include <stddef.h>

extern "C" {

#define OES_VOLUMES_SETTING "KZ2NWVOLUMES"
#define OES_PLUGIN_DIR "/lib/nw"  // below the installation base (cmnZorBase)
#define OES_NSS_FS_TYPE "nss"     // type name of NSS volumes in the mount table

enum { OES_HOST_TEXT_SIZE = 1024 };  // buffers of a plug-in path and a loader's text

// The OES plug-ins mark the attribute record of every object they describe: its platform
// word OES_ATTR_MARK_WORD holds OES_ATTR_MARK_VALUE, where the agents' own operations leave
// 0. A restore so knows an object (and a stream) of the OES backup plug-in by its attribute
// record, even when the object's OES data records were lost.
enum { OES_ATTR_MARK_WORD = 7, OES_ATTR_MARK_VALUE = 1 };

// How a volume was found to be an OES volume.
enum { OES_VOLUME_NONE = 0, OES_VOLUME_BY_SETTING = 1, OES_VOLUME_BY_MOUNT = 2 };

// OES_VOLUME_BY_SETTING when KZ2NWVOLUMES names `path`, else OES_VOLUME_BY_MOUNT when the
// mount table's last entry for it has the NSS type, else OES_VOLUME_NONE (also for null).
int OesHostVolumeKind(const char* path);

// One entry point of a plug-in: its name and where its address goes.
typedef struct OesHostEntry {
  const char* name;
  void** slot;
} OesHostEntry;

// Loads plug-in `file` (e.g. "libnwbackup.so") from the plug-in directory and finds its
// entry points. The handle, with every slot filled; or null with the plug-in's path in
// `path` and the loader's text in `why` (each OES_HOST_TEXT_SIZE bytes), the slots then
// untouched and nothing left loaded. The plug-in stays loaded for the life of the process.
void* OesHostLoadPlugin(const char* file, const OesHostEntry* entries, size_t count, char* path,
                        char* why);

// Traces that the host called the plug-in's entry point `call` and what it returned (entry
// points without a result: 1), so that an agent's trace shows the calling order. Returns
// `result`.
int OesHostCalled(const char* call, int result);

}  // extern "C"

// The entry point `name` bound into the function pointer `slot`.
template <typename Fn>
OesHostEntry OesHostEntryOf(const char* name, Fn& slot) {
  return {name, reinterpret_cast<void**>(&slot)};
}
