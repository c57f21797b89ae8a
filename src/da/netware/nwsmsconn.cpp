// SMS access library: the TSA connection table `smsConnList`, connecting and logging in
// to target services with the stored credentials (nwlogin.h), name-space information and
// release. Called by the OES plug-ins' set-up and exit (NwSmsInitConnList,
// NwSmsConnectionInit, NwSmsCmnFree). Rules: the credentials record lives only for the
// login call and is cleared right after it; a row that failed holds no handle.
#include "netware/nwsmsconn.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/safemem.h"
#include "netware/nwlogin.h"
#include "netware/nwsmserr.h"
#include "netware/nwsmsres.h"

CMN_SOURCE_ID("da/netware/nwsmsconn.cpp");

extern "C" {

// Table of SMS_CONN_ROWS connection rows, filled by NwSmsInitConnList in the order of its kRows
// table: Linux file system, a row with no service, GroupWise, cluster. A row in failed state holds
// connection 0.
SmsConnEntry smsConnList[SMS_CONN_ROWS];
// Reset to 0 by every NwSmsInitConnList; nothing in this file sets it to anything else.
int clusterEnvironment = 0;

}  // extern "C"

namespace {

constexpr char kFunction[] = "NwSmsConnection";

// Heap copy of `text` with its NUL, or null for null; freed through FreeText.
char* NewText(const char* text) {
  if (!text) return nullptr;
  const size_t length = strlen(text);
  char* copy = static_cast<char*>(SAFE_MALLOC(length + 1));
  memcpy(copy, text, length + 1);
  return copy;
}

// Nulls the pointer after freeing, so a second FreeText or a later re-initialisation cannot free
// the same text twice.
void FreeText(char** text) {
  if (*text) SAFE_FREE(*text);
  *text = nullptr;
}

// Frees both separator strings before the record that holds them; a row whose name-space
// information was never asked is passed over.
void FreeNsInfo(SmsConnEntry* entry) {
  if (!entry->nsInfo) return;
  NWSMFreeString(&entry->nsInfo->firstSeparator);
  NWSMFreeString(&entry->nsInfo->secondSeparator);
  SAFE_FREE(entry->nsInfo);
  entry->nsInfo = nullptr;
}

// Major-level report whose text is the completion code as `connection` translates it.
void ReportCode(const char* function, NWSM_HANDLE connection, CCODE code) {
  ERH_FULL_REPORT_PACKED(function, ERH_LEVEL_MAJOR, NwSmsErrorToText(connection, nullptr, code));
}

// Releases what a failed TSAConnInit holds and marks the row failed; always 0.
int FailRow(SmsConnEntry* entry, bool releaseTargetService) {
  // Only a nonzero handle is released; the caller chooses whether the target-service release comes
  // before the TSA release. Release errors are only traced, and the row always ends with
  // connection 0.
  if (entry->connection != 0) {
    if (releaseTargetService) {
      const CCODE c = NWSMTSReleaseTargetService(&entry->connection);
      if (c != 0) DBG_PLAIN(8, "TSAConnInit: NWSMTSReleaseTargetService (CCODE = %8x)\n", c);
    }
    const CCODE c = NWSMReleaseTSA(&entry->connection);
    if (c != 0) DBG_PLAIN(8, "TSAConnInit: NWSMReleaseTSA (CCODE = %8x)\n", c);
  }
  entry->connection = 0;
  entry->state = SMS_STATE_FAILED;
  return 0;
}

// The first name of a target-service list, read within the list's size.
std::string FirstTargetService(const STRING_BUFFER* list) {
  // strnlen keeps the read inside `size`, so a list without a NUL is not read past its end. For
  // example, size 10 holding "abc\0…" gives "abc". A null or empty list gives "", which
  // TSAConnInit treats as no target service.
  if (!list || list->size == 0) return "";
  return std::string(list->string, strnlen(list->string, list->size));
}

int AskNsInfo(SmsConnEntry* entry) {
  SmsNsInfo* ns = entry->nsInfo;
  // GroupWise rows ask for name-space type 258, every other row asks for 2.
  const bool groupWise = entry->typeMask == SMS_TYPE_GROUPWISE;
  NWSMFreeString(&ns->firstSeparator);  // asked again: never leak the earlier answer
  NWSMFreeString(&ns->secondSeparator);
  ns->nameSpaceType = groupWise ? 258 : 2;
  const CCODE c =
      NWSMTSGetNameSpaceTypeInfo(entry->connection, ns->nameSpaceType, &ns->reverseOrder,
                                 &ns->firstSeparator, &ns->secondSeparator);
  if (c != 0) {
    DBG_PLAIN(8, "ERROR: NWSMTSGetNameSpaceTypeInfo() (CCODE = %8x)\n", c);
    return 0;
  }
  // After a successful call a GroupWise row stores -2 in place of the 258 it asked with; after a
  // failure the asked value stays.
  if (groupWise) ns->nameSpaceType = -2;
  return 1;
}

}  // namespace

extern "C" {

int NwSmsInitConnList(void) {
  // The buffer is one byte longer than the length passed to gethostname, so the later NUL always
  // has room.
  char host[SMS_HOSTNAME_SIZE + 1] = "";
  if (gethostname(host, SMS_HOSTNAME_SIZE) != 0) {
    const int error = errno;
    DBG_PLAIN(8, "ERROR: gethostname() failed with error code %d \n", error);
    ERH_FULL_REPORT("NwSmsInitConnList", ERH_LEVEL_CRITICAL,
                    "The hostname is not for the machine. Exiting....\n");
    return 0;
  }
  host[SMS_HOSTNAME_SIZE] = '\0';  // a name cut at the buffer's end has no NUL
  struct Row {
    uint32_t typeMask;
    const char* service;
  };
  // Indexed by row, so the position of each entry decides which smsConnList row gets which type
  // and service.
  static const Row kRows[SMS_CONN_ROWS] = {
      {SMS_TYPE_LINUX_FS, "Linux File System"},
      {SMS_TYPE_NONE, nullptr},
      {SMS_TYPE_GROUPWISE, "GroupWise System"},
      {SMS_TYPE_CLUSTER, "NetWare Cluster File System"},
  };
  for (int i = 0; i < SMS_CONN_ROWS; ++i) {
    SmsConnEntry* e = &smsConnList[i];
    // The old texts and name-space record are freed before the row is zeroed, so calling this
    // again does not leak them.
    FreeText(&e->hostName);
    FreeText(&e->serviceName);
    FreeNsInfo(e);
    *e = SmsConnEntry{};
    e->typeMask = kRows[i].typeMask;
    e->state = SMS_STATE_SETUP;
    e->selectionCodes[0] = NWSM_SELECT_INCLUDE_SUBDIR;
    e->selectionCodes[1] = NWSM_SELECT_EXCLUDE_SUBDIR;
    e->selectionCodes[2] = NWSM_SELECT_EXCLUDE_FILE;
    e->selectionCodes[3] = NWSM_SELECT_INCLUDE_FILE;
    // A row without a service keeps null names; TSAConnInit later fails it for lack of a service.
    if (!kRows[i].service) continue;
    e->serviceName = NewText(kRows[i].service);
    // The cluster row takes the virtual server's name. Without one its hostName stays null and its
    // TSAConnInit fails.
    if (i != SMS_CONN_CLUSTER_ROW) {
      e->hostName = NewText(host);
    } else if (NCS_VirtualServer) {
      e->hostName = NewText(NCS_VirtualServer);
      DBG_PLAIN(8, "[TSA]  - Cluster Volume backup !  Virtual server (Pool): %s !\n",
                NCS_VirtualServer);
    } else {
      DBG_PLAIN(8, "[TSA]  -  Non-cluster Volume backup ! Physical node: %s !\n", host);
    }
  }
  clusterEnvironment = 0;
  return 1;
}

// Connects one row in a fixed order: TSA by "host.service", stored credentials, first target
// service listed, login to it, then name-space information. Any failure leaves the row failed with
// connection 0 and returns 0.
int TSAConnInit(SmsConnEntry* entry, const char* hostName) {
  if (!entry) return 0;
  entry->connection = 0;
  if (!hostName || !entry->serviceName) {
    DBG_PLAIN(8, "TSAConnInit: no host or service for this connection\n");
    entry->state = SMS_STATE_FAILED;
    return 0;
  }
  // For example, "srv1" and "Linux File System" give "srv1.Linux File System", 22 characters.
  // Exceeding the warning length is only traced; exceeding the maximum refuses the row before any
  // connect.
  const std::string name = std::string(hostName) + "." + entry->serviceName;
  if (name.size() > SMS_TSA_NAME_WARN)
    DBG_PLAIN(8, "Target Service name: %s.%s  larger than %d characters !\n", hostName,
              entry->serviceName, SMS_TSA_NAME_WARN);
  if (name.size() > SMS_TSA_NAME_MAX) {
    entry->state = SMS_STATE_FAILED;
    return 0;
  }

  NWSM_HANDLE connection = 0;
  CCODE c = NWSMConnectToTSA(name.c_str(), &connection);
  if (c != 0 || connection == 0) {
    DBG_PLAIN(8, "ERROR: NWSMConnectToTSA(%s) (CCODE = %8x)\n", name.c_str(), c);
    // Without a handle the error is converted with connection 0; when that conversion fails, the
    // report names the TSA instead.
    if (connection == 0) {
      // No connection: the report says why, as the service tells it, else which one.
      char cause[NWSM_MAX_ERROR_TEXT] = "";
      if (NWSMConvertError(0, c, cause) != 0) snprintf(cause, sizeof cause, "%s", name.c_str());
      cause[sizeof cause - 1] = '\0';
      ERH_FULL_REPORT_PACKED("TSAConnInit", ERH_LEVEL_MAJOR,
                             NwSmsErrorToText(0, cause, NWSMDR_INVALID_CONNECTION));
    } else {
      ReportCode("TSAConnInit", connection, c);
    }
    // The handle is kept so that FailRow releases the TSA; no target service is held yet, hence
    // false.
    entry->connection = connection;
    return FailRow(entry, false);
  }
  entry->connection = connection;

  NwLoginUserInfo user;
  memset(&user, 0, sizeof user);
  // The credentials record is cleared on every path from here on.
  if (NwLoginGetUserInfoFromSys(&user) != 1) {
    NwLoginClearUserInfo(&user);
    FailRow(entry, false);
    ERH_FULL_REPORT("TSAConnInit", ERH_LEVEL_MAJOR,
                    "Error reading user info from sys (run QWLOGIN utility).");
    return 0;
  }
  // Forces a NUL into the user name.
  user.userName[NW_LOGIN_NAME_SIZE - 1] = '\0';  // whatever the file held

  STRING_BUFFER* list = nullptr;
  c = NWSMTSListTargetServices(entry->connection, "*", &list);
  // A failed list call and an empty list both end as "TSA Cannot be Found"; the list is freed in
  // either case.
  const std::string targetService = c == 0 ? FirstTargetService(list) : "";
  NWSMFreeString(&list);
  if (targetService.empty()) {
    NwLoginClearUserInfo(&user);
    ERH_FULL_REPORT("TSAConnInit", ERH_LEVEL_MAJOR, "\t TSA Cannot be Found \n");
    return FailRow(entry, false);
  }

  c = NWSMTSConnectToTargetService(&entry->connection, targetService.c_str(), user.userName,
                                   NwLoginAuthValue(&user));
  // The credentials are cleared right after the login call, whatever it returned.
  NwLoginClearUserInfo(&user);
  if (c != 0) {
    DBG_PLAIN(8, "ERROR: NWSMTSConnectToTargetService(%s) (CCODE = %8x)\n", targetService.c_str(),
              c);
    ReportCode("TSAConnInit", entry->connection, c);
    return FailRow(entry, true);
  }

  entry->smsOpt = nullptr;
  // A name-space failure after login releases the target service as well as the TSA.
  if (!NwSmsInitNSInfo(entry)) return FailRow(entry, true);
  entry->state = SMS_STATE_CONNECTED;
  return 1;
}

// Allocates a zeroed record on first use and keeps it until FreeNsInfo; every call asks the
// service again.
int NwSmsInitNSInfo(SmsConnEntry* entry) {
  if (!entry) return 0;
  if (!entry->nsInfo) {
    entry->nsInfo = static_cast<SmsNsInfo*>(SAFE_MALLOC(sizeof(SmsNsInfo)));
    *entry->nsInfo = SmsNsInfo{};
  }
  return AskNsInfo(entry);
}

// 0 when the resource has no row; otherwise asks again, replacing the earlier separators.
int NwSmsCheckNSInfo(SmsResource* resource) {
  if (!resource || !resource->connection) return 0;
  SmsConnEntry* entry = resource->connection;
  if (!entry->nsInfo) return NwSmsInitNSInfo(entry);
  return AskNsInfo(entry);
}

// Rows already marked connected are skipped, so a row shared by several selected resources
// connects once. The first row that fails stops the walk with 0, leaving later resources
// unconnected.
int NwSmsConnectionInit(void) {
  for (SmsResource* r = selectedResList; r; r = r->next) {
    SmsConnEntry* entry = r->connection;
    if (!entry || (entry->state & SMS_STATE_CONNECTED)) continue;
    if (!TSAConnInit(entry, entry->hostName)) return 0;
    NwSmsCheckNSInfo(r);
  }
  return 1;
}

// Release failures only set the result to 0; the loop goes on. Every row ends freed, with
// connection 0 and released state.
int NwSmsConnectionExit(void) {
  int result = 1;
  for (SmsConnEntry& e : smsConnList) {
    if (e.connection != 0) {
      CCODE c = NWSMTSReleaseTargetService(&e.connection);
      if (c != 0) {
        DBG_PLAIN(8, "%s: NWSMTSReleaseTargetService (CCODE = %8x)\n", kFunction, c);
        result = 0;
      }
      c = NWSMReleaseTSA(&e.connection);
      if (c != 0) {
        DBG_PLAIN(8, "%s: NWSMReleaseTSA (CCODE = %8x)\n", kFunction, c);
        result = 0;
      }
      e.connection = 0;
    }
    FreeNsInfo(&e);
    FreeText(&e.hostName);
    FreeText(&e.serviceName);
    e.state = SMS_STATE_RELEASED;
  }
  return result;
}

// Resources are released before connections, and both steps run even when the first fails; 1 only
// when both return 1.
int NwSmsCmnFree(void) {
  const int resources = NwSmsResourceExit();
  const int connections = NwSmsConnectionExit();
  return resources == 1 && connections == 1 ? 1 : 0;
}

}  // extern "C"
