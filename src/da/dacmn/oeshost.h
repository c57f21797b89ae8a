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
// A plug-in carries an interface stamp (`oesPluginStamp`): the interface version, its kind
// and the sizes of the host records it shares (the switch, the option record, the host data
// it resolves), as they were when it was built. The host compares it with its own after
// dlopen and refuses a plug-in built for another layout, which would otherwise load and
// write past the host's records.
// The host data the plug-ins resolve (statInfo of netware/nwsmsres.h, the cluster look-up's
// results of netware/nwsmserr.h) is defined once, in oeshost.cpp, for every host.
// Rule: a host that finds an OES volume takes the OES path or fails; it never falls back to
// its own file-system operations.
#pragma once

#include <stddef.h>
#include <stdint.h>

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

// The interface between the host agents and their plug-ins. Raise the version with every
// change of meaning that leaves the shared records' sizes as they are (a slot's contract, a
// field's use, an entry point's arguments); a change of size the stamp sees by itself.
enum { OES_PLUGIN_INTERFACE_VERSION = 1 };
#define OES_PLUGIN_STAMP_SYMBOL "oesPluginStamp"
enum { OES_PLUGIN_BACKUP = 1, OES_PLUGIN_RESTORE = 2, OES_PLUGIN_BROWSE = 3 };
enum { OES_STAMP_RECORDS = 12 };  // shared records a stamp can list

// The interface stamp a plug-in exports as `oesPluginStamp`, and the one a host expects.
typedef struct OesPluginStamp {
  uint32_t version;                        // OES_PLUGIN_INTERFACE_VERSION
  uint32_t kind;                           // OES_PLUGIN_BACKUP, _RESTORE or _BROWSE
  uint32_t recordSize[OES_STAMP_RECORDS];  // the kind's shared records in its order; 0 after
} OesPluginStamp;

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

// What a host expects of its plug-in: its file (e.g. "libnwbackup.so"), the entry points it
// binds, its stamp and the names of the stamp's records (for the reason of a refusal).
typedef struct OesHostPlugin {
  const char* file;
  const OesHostEntry* entries;
  size_t count;
  const OesPluginStamp* stamp;
  const char* const* recordNames;  // one per record of the stamp
} OesHostPlugin;

// Loads the plug-in from the plug-in directory, finds its entry points and compares its
// stamp with the host's. The handle, with every slot filled; or null with the plug-in's
// path in `path` and the loader's text or the difference of the stamps in `why` (each
// OES_HOST_TEXT_SIZE bytes), the slots then untouched and nothing left loaded. The plug-in
// stays loaded for the life of the process.
void* OesHostLoadPlugin(const OesHostPlugin* plugin, char* path, char* why);

// 1 when the plug-in's stamp `theirs` is the host's `ours`; else 0 with the first
// difference, named by `recordNames`, in `why` (OES_HOST_TEXT_SIZE bytes).
int OesHostStampMatches(const OesPluginStamp* theirs, const OesPluginStamp* ours,
                        const char* const* recordNames, char* why);

// Traces that the host called the plug-in's entry point `call` and what it returned (entry
// points without a result: 1), so that an agent's trace shows the calling order. Returns
// `result`.
int OesHostCalled(const char* call, int result);

}  // extern "C"

// Helpers for a kind's list of shared records, an X-macro of type names: its stamp's sizes
// and its names, in the same order.
#define OES_STAMP_SIZE_OF(type) static_cast<uint32_t>(sizeof(type)),
#define OES_STAMP_NAME_OF(type) #type,
// The stamp of plug-in kind `kind` whose shared records are the X-macro `records`.
// clang-format off
#define OES_PLUGIN_STAMP_OF(kind, records) \
  OesPluginStamp{OES_PLUGIN_INTERFACE_VERSION, kind, {records(OES_STAMP_SIZE_OF)}}
// clang-format on

// The entry point `name` bound into the function pointer `slot`.
template <typename Fn>
OesHostEntry OesHostEntryOf(const char* name, Fn& slot) {
  return {name, reinterpret_cast<void**>(&slot)};
}
