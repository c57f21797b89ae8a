// SMS access library (libnwsmsglue): TSA connections and login.
//
// `smsConnList` holds the four kinds of TSA connection the library knows (Linux file
// system, an unused row, GroupWise, cluster file system). A row is set up by
// NwSmsInitConnList, connected and logged in with the stored credentials by
// NwSmsConnectionInit / TSAConnInit, and released by NwSmsConnectionExit. Row states:
// 2 set up, 4 logged in, 1 failed, 8 closed by a plug-in's exit, 0 released.
// Calling order (plug-ins): NwSmsCmnInitOptStruct, NwSmsInitConnList,
// NwSmsCmnInitResourceList, NwSmsConnectionInit, per connection NwSmsOptAlloc and its
// options; at the end NWSmsOptExit and NwSmsCmnFree.
#pragma once

#include <stdint.h>

#include "sms/smsapi.h"

extern "C" {

enum {
  SMS_CONN_ROWS = 4,
  SMS_CONN_LINUX_FS_ROW = 0,
  SMS_CONN_GROUPWISE_ROW = 2,
  SMS_CONN_CLUSTER_ROW = 3,
};

// typeMask of a row.
enum : uint32_t {
  SMS_TYPE_NONE = 0,
  SMS_TYPE_LINUX_FS = 8,
  SMS_TYPE_GROUPWISE = 16,
  SMS_TYPE_CLUSTER = 32,
};

// state of a row.
enum {
  SMS_STATE_RELEASED = 0,
  SMS_STATE_FAILED = 1,
  SMS_STATE_SETUP = 2,
  SMS_STATE_CONNECTED = 4,
  SMS_STATE_CLOSED = 8,
};

// TSA names ("<host>.<service>"): longer than the first is traced, longer than the second
// is refused without a connection attempt.
enum { SMS_TSA_NAME_WARN = 48, SMS_TSA_NAME_MAX = 96 };

// Host name buffer of NwSmsInitConnList.
enum { SMS_HOSTNAME_SIZE = 64 };

// Name-space information of a connection.
typedef struct SmsNsInfo {
  int32_t nameSpaceType;  // 2; a GroupWise row -2 (asked as 258)
  int32_t reverseOrder;
  STRING_BUFFER* firstSeparator;
  STRING_BUFFER* secondSeparator;
} SmsNsInfo;

// Per-connection options of a plug-in (owned and freed by the plug-ins: NwSmsOptAlloc,
// NwSmsOptFree). The library reads the scan control and selection list of a row when it
// deletes a data set.
typedef struct NwSmsOpt {
  NWSM_SCAN_CONTROL* scanControl;  // built by NwSmsCmnScan
  NWSM_NAME_LIST* selectionList;   // built by NwSmsCmnSelect, or null
  uint32_t openMode;               // set to 1 by NwSmsCmnMode
} NwSmsOpt;

// One row of the connection table.
typedef struct SmsConnEntry {
  uint32_t typeMask;           // SMS_TYPE_*; 0: a row without a service
  NWSM_HANDLE connection;      // the TSA connection, 0 when none
  int32_t state;               // SMS_STATE_*
  uint32_t selectionCodes[4];  // 5, 4, 8, 9
  char* hostName;              // this host, or the cluster's virtual server (heap)
  char* serviceName;           // the target service (heap)
  NwSmsOpt* smsOpt;            // the plug-in's options of this connection, or null
  SmsNsInfo* nsInfo;           // name-space information, or null
} SmsConnEntry;

extern SmsConnEntry smsConnList[SMS_CONN_ROWS];
extern int clusterEnvironment;

struct SmsResource;

// Fills smsConnList (host name, services, selection codes; every row in state 2); 1, or
// 0 when the host name cannot be had (reported at level 3).
int NwSmsInitConnList(void);
// Connects and logs in, once each, every connection that an element of selectedResList
// needs; 1, or 0 at the first connection that fails (reported at level 2).
int NwSmsConnectionInit(void);
// Connects `entry` to the TSA "<hostName>.<serviceName>" and logs in to its first target
// service with the stored credentials; 1 (state 4) or 0 (state 1, nothing held).
int TSAConnInit(SmsConnEntry* entry, const char* hostName);
// Name-space information of a connection (allocated into entry->nsInfo); 1 or 0.
int NwSmsInitNSInfo(SmsConnEntry* entry);
// Sets the stored type again and asks the information again for the resource's row.
int NwSmsCheckNSInfo(struct SmsResource* resource);
// Releases every row (target service, TSA, name-space record, names); state 0. 1 when
// every release succeeded.
int NwSmsConnectionExit(void);
// NwSmsResourceExit, then NwSmsConnectionExit; 1 only when both return 1.
int NwSmsCmnFree(void);

}  // extern "C"
