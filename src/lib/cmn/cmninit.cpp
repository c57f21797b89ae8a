// Library start-up, program identity and host names (see cmninit.h).
//
// CmnPtd lives in static storage in registry slot 4; its result buffers are heap blocks
// that grow to the largest size asked and are released when the block is freed.
// Everything here runs before tracing and error reporting exist, so the early steps
// write only to the debug log.
#include "cmn/cmninit.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cmn/cmnsrc.h"
#include "cmn/ctxreg.h"
#include "cmn/safemem.h"

CMN_SOURCE_ID("lib/cmn/cmninit.cpp");

extern "C" {

char cmnNodename[65] = "hostname_unknown";
char cmnHostname[65] = "hostname_unknown";
char cmnCSHostname[65] = "unnamed";
char cmnEun[61] = "unnamed";
char cmnEgn[61] = "unnamed";
int cmnProcessInited = 0;
int cmnUsageCount = 0;
int cmnClus = 0;
int cmnClusLibLoaded = 0;
int32_t glInetPort = 0;
int cmnDefine_NOATEXIT = 0;
int cmnDefine_ORACLE8 = 0;
int cmnDefine_DISABLE_DBG_UNEXPECTED = 0;
int cmnDefine_ORACLE_SIGNALS = 0;

}  // extern "C"

namespace {

CmnPtd cmnPtdStorage;

void CmnPtdFree(void* block) {
  CmnPtd* const ptd = static_cast<CmnPtd*>(block);
  for (CmnResultBuf& b : ptd->result) {
    free(b.data);
    b.data = nullptr;
    b.size = 0;
  }
}

const CmnContextDescriptor cmnPtdDescriptor = {
    "CmnPtd", &cmnPtdStorage, sizeof(CmnPtd), CmnPtdAtInit, nullptr, CmnPtdFree,
};

void CopyBounded(char* dst, size_t size, const char* src) {
  snprintf(dst, size, "%s", StrOrEmpty(src));
}

}  // namespace

extern "C" {

void CmnPtdAtInit(void* block) {
  CmnPtd* const ptd = static_cast<CmnPtd*>(block);
  CopyBounded(ptd->progName, sizeof ptd->progName, "(LibCmn.lib)");
}

CmnPtd* CmnGetPtd(void) {
  return static_cast<CmnPtd*>(CmnCreateContextEx(&cmnPtdDescriptor, CMN_CTX_CMN));
}

char* CmnResultBuffer(CmnResultBufId id, size_t size) {
  CmnPtd* const ptd = CmnGetPtd();
  CmnResultBuf& b = ptd->result[id];
  if (b.size < size) {
    // Zero-filled growth: a function that returns an untouched buffer gives "".
    char* const grown = static_cast<char*>(safe_realloc(b.data, size, rcsId, __LINE__));
    if (!grown) return nullptr;
    memset(grown + b.size, 0, size - b.size);
    b.data = grown;
    b.size = size;
  }
  return b.data;
}

void CmnSetAtAxit(void (*routine)(void)) {
  if (!cmnDefine_NOATEXIT && routine) atexit(routine);
}

void CmnExitProcess(int status) {
  fflush(nullptr);
  exit(status);
}

void CmnSetProgname(const char* name) {
  CmnPtd* const ptd = CmnGetPtd();
  CopyBounded(ptd->progName, sizeof ptd->progName, name);
}

const char* CmnGetProgname(void) { return CmnGetPtd()->progName; }

void CmnSetAdditionalId(const char* text) {
  CmnPtd* const ptd = CmnGetPtd();
  CopyBounded(ptd->additionalId, sizeof ptd->additionalId, text);
}

const char* CmnGetAdditionalId(void) { return CmnGetPtd()->additionalId; }

int CmnInitDLL(const char* progName) {
  CmnSetProgname(progName);
  return 0;
}

}  // extern "C"
