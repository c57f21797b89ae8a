// OES plug-in set-up shared by libnwbackup, libnwrestore and libnwbrowse: the start-up
// record `kz2Init`, the per-connection option records (`NwSmsOpt`, hung on the rows of
// smsConnList), the once-per-process SMS set-up, and the walk over the selected resources
// (InitTree, GetNextTree).
//
// nwsmsopt.cpp is compiled INTO each plug-in with exactly one of the definitions
// NW_PLUGIN_KIND_BACKUP, NW_PLUGIN_KIND_RESTORE or NW_PLUGIN_KIND_BROWSE (CMake:
// nw_add_plugin(<name> <backup|restore|browse> <sources>)); each plug-in exports its own
// copy of every function and datum below. The kind picks the host option record, the
// set-up entry point and the host's exit function. Host order: NetWareInit; the host's
// SysInit and NetWareApiInit (backup, browse); the set-up once; per resource InitTree /
// GetNextTree and the walk; NWSmsOptExit before the host exits.
#pragma once

#include <stdint.h>

#include "da/dacmn/oeshost.h"
#include "netware/nwsmsconn.h"
#include "netware/nwsmsres.h"

#if defined(NW_PLUGIN_KIND_BACKUP) + defined(NW_PLUGIN_KIND_RESTORE) + \
        defined(NW_PLUGIN_KIND_BROWSE) >                               \
    1
#error "define at most one OES plug-in kind"
#endif

#if defined(NW_PLUGIN_KIND_RESTORE)
#include "da/rda/rdaopt.h"
#elif defined(NW_PLUGIN_KIND_BACKUP) || defined(NW_PLUGIN_KIND_BROWSE)
#include "da/bda/bdaopt.h"
#endif

extern "C" {

// Settings read by NetWareInit (base-10 integers).
#define NW_ENV_UNCOMPRESS "KZ2NWUNCOMPRESS"  // all: uncompress flag; above 1 counts as 1
#define NW_ENV_DATAONLY "KZ2NWDATAONLY"      // restore: data-only flag
#define NW_ENV_RETRYOPEN "KZ2NWRETRYOPEN"    // backup, browse: open retries; negative: 1
#define NW_ENV_CLUSTER "KZ2NWCLUSTER"        // browse: non-zero looks up the virtual server

enum {
  NW_KZ2INIT_HOSTNAME_SIZE = 256,  // this host's name and its NUL
  NW_SMS_SELECT_EXCLUDE = 1,       // index of the -exclude selection code of a row (4)
  NW_SMS_SELECT_SKIP = 2,          // index of the -skip selection code of a row (8)
  NW_SCAN_TYPE_BACKUP = 0,         // NwSmsCmnScan type of backup and restore
  NW_SCAN_TYPE_BROWSE = 1,         // NwSmsCmnScan type of browse
  NW_SMDR_EXIT_CODE = 2,           // host exit code when the requester is disconnected
};

// The plug-in's start-up record (one per plug-in), filled by NetWareInit.
typedef struct Kz2Init {
  int32_t uncompress;  // KZ2NWUNCOMPRESS, default 1, values above 1 taken as 1
#if defined(NW_PLUGIN_KIND_RESTORE)
  int32_t dataOnly;  // KZ2NWDATAONLY, default 0
#else
  char hostName[NW_KZ2INIT_HOSTNAME_SIZE];  // gethostname (backup, browse)
#endif
} Kz2Init;

extern Kz2Init kz2Init;
// What the plug-in was built against (its kind's stamp, da/dacmn/oeshost.h): its host
// compares it with its own after loading it and refuses the plug-in when they differ.
extern const OesPluginStamp oesPluginStamp;
// 1 once the set-up has run to its end (NWSmsOptInit / NWSmsOptInitFSBrowse).
extern int optionsInitialized;

// ---- Exported by every plug-in, called by the host ----

// Reads the environment into kz2Init and the host options. Backup and browse: the open
// retries (opt.nwOpenRetries: an open is tried that many times + 1) and the uncompress flag
// (opt.nwUncompress, as kz2Init's), this host's name into kz2Init (failure: traced and
// reported at level 3, 0) and the host's hard-link option (opt.hlink) switched off.
// Restore: SysRestVolume = copy of opt.volume, then NetWareApiInit. 1, or 0 on failure.
int NetWareInit(void);
// Puts the plug-in's operations into the host's filesystem switch. Defined by each
// plug-in, not by the shared set-up.
void NetWareApiInit(void);

#if defined(NW_PLUGIN_KIND_BACKUP)
// The SMS set-up with the host's options (volume, -trees, -exclude, -skip), once per
// process: a second call traces a warning and returns 1. 1, or 0 (traced) on failure.
int NWSmsOptInit(const BdaOptions* options);
#elif defined(NW_PLUGIN_KIND_RESTORE)
// The SMS set-up with the host's options (volume, trusteeOnly, overwriteMode as the
// conflict option), once per process: a second call traces a warning and returns 1.
int NWSmsOptInit(const RdaOptions* options);
#endif
#if defined(NW_PLUGIN_KIND_BROWSE) || \
    !(defined(NW_PLUGIN_KIND_BACKUP) || defined(NW_PLUGIN_KIND_RESTORE))
// Browse: the SMS set-up for listing `directory` (the only tree; none when empty) of
// `volume`, scan type 1, no selection lists; once per process like NWSmsOptInit (a later
// call returns 1 and keeps the first set-up). 1, or 0 on failure.
int NWSmsOptInitFSBrowse(const char* volume, const char* directory);
#endif

// For each row with a connection: NwSmsOptFree its record and state 8; then NwSmsCmnFree.
// 1 when everything was released, else 0 (traced). The set-up may run again afterwards.
int NWSmsOptExit(void);

// Starts the walk over selectedResList: cResource = null. 1 when the list is not empty.
int InitTree(void);
// The next selected resource: ends the scan of the current one (unless GroupWise), moves
// on, copies the resource name into `nameOut` (SMS_NAME_SIZE bytes) and begins its scan
// with the row's scan control and selection list. Resources of a row without a
// connection, without options or in state 1 are traced and skipped. 1 begun; 0 at the end
// of the list or when the scan could not begin. A disconnected requester ends the host
// with exit code NW_SMDR_EXIT_CODE through its exit function.
int GetNextTree(char* nameOut);

// A new zeroed option record into `*field`; 1, or 0 when it cannot be allocated.
int NwSmsOptAlloc(NwSmsOpt** field);
// Frees `*field` with its scan control and selection list and sets it to null; 1. A null
// record (or field) is only traced, 0.
int NwSmsOptFree(NwSmsOpt** field);

// The host's exit function of this plug-in kind (VolbackupExit, RdaExit or FsBrExit).
[[noreturn]] void NwPluginHostExit(int code);

}  // extern "C"
