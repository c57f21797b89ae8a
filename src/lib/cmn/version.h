// Product identity: version texts, version comparison with the compatibility check, and
// the platform table.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

extern "C" {

typedef struct KZ2ProductId {
  char productName[256];
  char productVersion[32];  // letter, dot, two digits, dot, two digits ("A.01.00")
} KZ2ProductId;

extern KZ2ProductId productID;
extern char bldNoStr[256];  // patch identifiers separated by "/"
extern time_t bldDate;      // seconds since the epoch
extern int glCheckVersions;

typedef struct KZ2Platform {
  const char* vendor;
  const char* architecture;
  const char* system;
  int32_t id;
  const char* versions;  // blank-separated prefixes
} KZ2Platform;
extern const KZ2Platform kz2Platforms[];

char* MakeVersionString(size_t size, char* buffer);
char* MakeShortVersionString(size_t size, char* buffer);
int VersionCmp(const char* a, const char* b);
int IsCompatible(const char* ownComponent, const char* ownVersion, const char* peerComponent,
                 const char* peerVersion);
int IsAmsCompatible(const char* ownComponent, const char* ownVersion, const char* peerComponent,
                    const char* peerVersion);
int CvtStrToPlatformId(const char* description);
int PlatOff(int platformId);
int CvtPlatformIdToObjectType(int platformId);

}  // extern "C"
