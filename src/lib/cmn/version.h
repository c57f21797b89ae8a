// Product identity: version texts, version comparison with the compatibility check, and
// the platform table.
//
// productID, bldNoStr and bldDate are fixed when the program is built (CMake cache
// settings VEXA_PRODUCT_NAME, VEXA_PRODUCT_VERSION, VEXA_BUILD_ID; the build date is the
// configure time, or SOURCE_DATE_EPOCH when set). Version texts are formatted with a
// bound: they never write past the size given.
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
// Version checking of IsCompatible/IsAmsCompatible: 0 turns it off (everything is
// compatible). 1 by default.
extern int glCheckVersions;

typedef struct KZ2Platform {
  const char* vendor;
  const char* architecture;
  const char* system;
  int32_t id;
  const char* versions;  // blank-separated prefixes; empty: any version
} KZ2Platform;
// 43 rows, ended by a row whose vendor is null.
extern const KZ2Platform kz2Platforms[];

// "brand release: program, internal build id, built on date" into `buffer` (`size`
// bytes); an empty text when the size is below the lengths of program name, date and the
// two brand texts plus 31 (and cut to the size in any case). Returns `buffer`.
char* MakeVersionString(size_t size, char* buffer);
// "product-name product-version"; an empty text when the size is below their lengths
// plus 6. Returns `buffer`.
char* MakeShortVersionString(size_t size, char* buffer);
// Compares dotted versions component by component as texts: the first difference decides
// (-1 or 1); a version that runs out of components first compares greater (1 when `a`
// does, -1 when `b` does); empty (or null) has no components; 0 when equal.
int VersionCmp(const char* a, const char* b);
// 1 when the two components are compatible: the version texts ("prefix version") carry
// equal prefixes and both versions are at least the minimum of the first row of the
// compatibility table that fits the two components. 1 also when glCheckVersions is 0.
int IsCompatible(const char* ownComponent, const char* ownVersion, const char* peerComponent,
                 const char* peerVersion);
// As IsCompatible, with the media-agent table for a peer component "?MA", and a peer text
// without a blank taken whole as the peer's version.
int IsAmsCompatible(const char* ownComponent, const char* ownVersion, const char* peerComponent,
                    const char* peerVersion);
// The platform id of a description "vendor architecture system-version", or -1.
int CvtStrToPlatformId(const char* description);
// Index of the first table row with that id; an id that is not in the table fails an
// assertion (the process ends).
int PlatOff(int platformId);
// 6 for the Windows ids 100, 101 and 110; 8 for the NetWare ids 50 and 51; else 2.
int CvtPlatformIdToObjectType(int platformId);

}  // extern "C"
