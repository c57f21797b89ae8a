// SMS access library (libnwsmsglue): completion codes to messages, cluster detection and
// path forms.
//
// Completion codes are 32-bit: high half 0xFFFD target service (catalogue set 222),
// 0xFFFE requester (221), 0xFFFF SMS utilities (220); message number
// (code & 0xFFFF) - 0x8000. The cluster look-up runs once per process and finds the
// virtual server under which a volume of a pool active on this node is reached; the
// cluster SDK is loaded from /usr/lib/libncssdk.so below the installation root
// (KZ2_INSTALLROOT). `NCS_VirtualServer`, `clusteredVolume` and `NWSmsOptInit_Count`
// are host data: the hosting agent defines them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sms/smsapi.h"

extern "C" {

enum {
  SMS_ERROR_TEXT_SIZE = NWSM_MAX_ERROR_TEXT,
};

extern char ErrorMsg[SMS_ERROR_TEXT_SIZE];
extern int NwErrorOccurred;

// Host data (defined by the hosting agent, dacmn/oeshost.cpp).
extern char* NCS_VirtualServer;
extern int clusteredVolume;
extern int NWSmsOptInit_Count;

// Cluster SDK state.
extern int NCSSDK_imported;  // 1 loaded, -1 not, 0 not tried

// The packed message of `code` (valid until the next packed message); "" for a code of
// no set. `connection`: the TSA connection to ask for its wording (0: none); `name`: the
// object the code is about (null: none).
const char* NwSmsErrorToText(NWSM_HANDLE connection, const char* name, CCODE code);
// Report level of `code` (2, 3, or 1); the other arguments are not used.
int NetWareCheckErrorLevel(CCODE code, int unused1, int unused2);
int NwSmsGetNlsSet(CCODE code);

// Type code of the scanned object (statInfo) and its objTypeTbl row.
int NwSysStatTSAObject(void);
int NwSysStatGWObject(void);

// Loads the cluster SDK; 1 when every entry point was found.
int IsClusterEnvironment(void);
// Once per process: NCS_VirtualServer of `volume` when it lives in a pool active on this
// node. 1, or 0 when no volume was given or the SDK does not know it.
int GetNCS_VirtualServer(const char* volume);
int NCS_ApiUnimport(void);
// Path of the cluster SDK below the installation root into `path`; 1, or 0 when too long.
int NwSmsClusterSdkPath(char* path, size_t size);

// "/GroupWise System/po/dir" -> "po:dir", in place.
void ConvertPathGroupWiseOES(char* path);
// `out` holds SMS_PATH_OUT_SIZE bytes; results longer are refused (0).
enum { SMS_PATH_OUT_SIZE = 1024 };
int NwSmsCmnConvertPathUNIX2DN(const char* unixName, int nameSpace, char* out);
int NwSmsCmnConvertPathDN2UNIX(const char* name, int nameSpace, char* out, char** cursor);
int strcmpi(const char* a, const char* b);

}  // extern "C"
