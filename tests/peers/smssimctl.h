// Test controls of the simulated SMS target service (libnwsms.so). The shipped library
// exports the SMS interface only; a test program that links this module defines every
// NWSM call the SMS access library and the plug-ins make, counts it, returns a completion
// code a test injected, or hands it on to the library. Because the definitions live in
// the test program (which exports them), they also take the calls of a plug-in and of
// libnwsmsglue.so loaded into it.
//
// Controls that change what the service does (the credentials it accepts, the host names
// its TSAs answer to, unsupported options, short reads) are applied here around the
// library's own calls. The simulated root is the setting KZ2SMSROOT, which the service
// reads when a TSA connection is made.
#pragma once

#include <stdint.h>

#include "sms/smsapi.h"

extern "C" {

// Back to the start: no faults, counters 0, every control defaulted.
void NWSMSimReset(void);
// Root directory of the simulated volumes of the connections made from now on.
void NWSMSimSetRoot(const char* directory);
// Host names the TSAs answer to besides this host's name (cluster virtual servers).
void NWSMSimAddHost(const char* host);
// The credentials the target services accept; null user: any non-empty user name.
void NWSMSimSetCredentials(const char* user, const char* password);
// The next `count` calls of function `call` (its name, e.g. "NWSMTSReadDataSet") return
// `code` without doing anything; count -1: every call from now on; 0 ends the fault.
void NWSMSimFailNext(const char* call, CCODE code, int count);
// As NWSMSimFailNext, after the next `passed` calls of `call` went through.
void NWSMSimFailAfter(const char* call, int passed, CCODE code, int count);
// Calls of function `call` since the last reset, the failed ones included.
int NWSMSimCallCount(const char* call);
// The TSA name of the last NWSMConnectToTSA call ("" when none).
const char* NWSMSimLastTSAName(void);
// Masks NWSMTSGetUnsupportedOptions reports (0, 0 by default: all supported).
void NWSMSimSetUnsupported(uint32_t backupMask, uint32_t restoreMask);
// Largest count one NWSMTSReadDataSet returns (0: as asked); lets tests see short reads.
void NWSMSimSetReadLimit(uint32_t bytes);
// The open mode of the last NWSMTSOpenDataSetForRestore call (0 when none).
uint32_t NWSMSimLastRestoreMode(void);

}  // extern "C"
