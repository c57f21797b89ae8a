// Library start-up, program identity, host names and the per-process CmnPtd block.
//
// CmnPtd (registry slot 4) holds the program name, the additional identifier used in
// report headers, host-name scratch texts and the result buffers of the library
// functions that return text they did not allocate. A result buffer belongs to one
// function and stays valid until that function's next call.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

extern "C" {

// Result buffers of CmnPtd, one per function that returns text it does not allocate.
// Append new ids before CMN_RB_COUNT.
typedef enum CmnResultBufId {
  CMN_RB_OFF_T64 = 0,      // StrFromOFF_T64, StrFromLowHighStr
  CMN_RB_FROM_TIME,        // StrFromTime
  CMN_RB_FROM_TIME1,       // StrFromTime1
  CMN_RB_SHORT_FROM_TIME,  // StrShortFromTime
  CMN_RB_DIRNAME,          // StrDirname
  CMN_RB_CLEAN_PATH,       // StrCleanPathname
  CMN_RB_CLEAN_PATH_EX,    // StrCleanPathnameEx
  CMN_RB_RWX,              // StrRWX
  CMN_RB_TO_URL,           // StrToUrl
  CMN_RB_FROM_URL,         // StrFromUrl
  CMN_RB_PACKED_MSG,       // NlsPackMessage
  CMN_RB_PACK_LITERAL,     // NlsPackLiteral
  CMN_RB_PACK_TIME,        // NlsPackTime
  CMN_RB_PACK_SHORT_TIME,  // NlsPackShortTime
  CMN_RB_PACK_FLOAT,       // NlsPackFloat
  CMN_RB_FORMAT_LITERAL,   // NlsFormatLiteral
  CMN_RB_CATGETS,          // KZ2_catgets
  CMN_RB_CATALOG_STRING,   // NlsGetCatalogStringEx
  CMN_RB_LITERAL,          // NlsGetLiteral
  CMN_RB_LITERAL_EN,       // NlsGetLiteralEn
  CMN_RB_MESSAGE,          // NlsGetMessage
  CMN_RB_SRC_PLACE,        // Get_FILE_from_rcsId
  CMN_RB_OBJECT_NAME,      // object-name texts
  CMN_RB_USER_SESSION,     // StrToUserSessionId
  CMN_RB_FROM_SESSION,     // StrFromUserSessionId
  CMN_RB_USER_LABEL,       // StrToUserLabel
  CMN_RB_USER_LOCATION,    // StrToUserLocation
  CMN_RB_MEDIUM_ID,        // StrGenerateMediumId
  CMN_RB_FROM_INT,         // StrFromInt
  CMN_RB_FORMATTED_MSG,    // NlsGetSingleFromSM and friends
  CMN_RB_COUNT
} CmnResultBufId;

typedef struct CmnResultBuf {
  char* data;
  size_t size;
} CmnResultBuf;

typedef struct CmnPtd {
  char progName[256];
  char additionalId[256];
  char qualifiedHost[65];    // CmnCheckHostentAliases
  char expandedHost[256];    // CmnExpandHostname
  char srcPlace[512];        // Get_FILE_from_rcsId
  CmnResultBuf result[CMN_RB_COUNT];
  int32_t initialised;
} CmnPtd;

// The process's CmnPtd, created on first use (program name "(LibCmn.lib)").
CmnPtd* CmnGetPtd(void);
void CmnPtdAtInit(void* block);
// A result buffer of at least `size` bytes (grown, never shrunk; contents kept). Ends
// the process through the allocator's failure path when memory runs out.
char* CmnResultBuffer(CmnResultBufId id, size_t size);

// Process-wide identity and host data.
extern char cmnNodename[65];
extern char cmnHostname[65];
extern char cmnCSHostname[65];
extern char cmnEun[61];
extern char cmnEgn[61];
extern int cmnProcessInited;
extern int cmnUsageCount;
extern int cmnClus;
extern int cmnClusLibLoaded;
extern int32_t glInetPort;
extern int cmnDefine_NOATEXIT;
extern int cmnDefine_ORACLE8;
extern int cmnDefine_DISABLE_DBG_UNEXPECTED;
// Retry interrupted system calls; 0, and nothing sets it.
extern int cmnDefine_ORACLE_SIGNALS;

int CmnInitEx(const char* progName, const char* additionalId, const char* dbgPostfix,
              const char* dbgRanges, const char* dbgSelect, int reportLevel, int threadId);
int CmnInit(const char* progName, const char* additionalId, const char* dbgPostfix,
            const char* dbgRanges, const char* dbgSelect, int reportLevel);
int CmnInitDLL(const char* progName);
void CmnExit(void);
[[noreturn]] void CmnExitProcess(int status);
void CmnSetAtAxit(void (*routine)(void));
int CmnIsInitialized(void);
void CmnSetProgname(const char* name);
const char* CmnGetProgname(void);
void CmnSetAdditionalId(const char* text);
const char* CmnGetAdditionalId(void);
void CmnSetLevels(const char* dbgRanges, int reportLevel);

struct hostent;
void GetNodename(char* buffer, size_t size);
struct hostent* GetHostByName(const char* hostName);
const char* CmnCheckHostentAliases(const struct hostent* entry);
const char* CmnExpandHostname(const char* hostName);
int CmnExpandHostName(const char* hostName, char** result);
int CliReadCSHost(char** result);
int CmnGetUserInfo(void);
void CmnGetMachineInfoString(char* output);
int CmnCheckAndUpdateEnvironment(void);
int CmnInitializeEnvironment(void);
void CmnCleanupEnvironment(void);
void CmnSetProcessTitle(void);
int32_t CmnGetInetPort(void);
int CmnGetOs(void);
// Pauses; 0, or the error that ended the pause early (EINTR: a termination signal came).
int CmnSleep(long milliseconds);
double CmnGetCurrentTime(void);
void KZ2_Yield(int level);
int CmnValidItemName(const char* name);
int CmnValidSingleFile(int fileType);
int CmnValidGroup(int group);
int CmnItemFromTname(int* itemType, char* outName, const char* kind, const char* tname);

}  // extern "C"
