// Data decoding and decompression set-up on restore (see rdadec.h): the types and names
// of the encoding (libkodex) and compression (libkompa) libraries, their set-up and
// release, the in-place decoding of one data record, the once-per-run notices, and the
// taking of a data record's checked bytes that both restore agents' data paths share.
// Called by the main programs of the restore agents and by their data paths (the volume
// restore's rdadata, the raw restore's rawrest), from the one agent thread.
// Rule: the coding and compression words come from the stream: they are compared with the
// types the libraries gave, never used for anything else; a word we do not know is
// reported, and the caller ends the agent with DecodeDecrypt's result when it is not 0.
#include "da/rda/rdadec.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "da/rda/rdaopt.h"
#include "da/rda/volrestore.h"  // RdaExit, which each program defines
#include "kodex/kodex.h"
#include "kompa/kompa.h"

CMN_SOURCE_ID("da/rda/rdadec.cpp");

namespace {

constexpr int kTrace = 80;
constexpr char kUnknownName[] = "Unknown";

static_assert(int{RDA_LIB_ID_SIZE} == int{DE_NAME_SIZE} &&
                  int{RDA_LIB_ID_SIZE} == int{DC_NAME_SIZE},
              "the libraries fill buffers of the size the restore side keeps");

// A name buffer set to "Unknown" before a library fills it.
void ResetName(char* name) { memcpy(name, kUnknownName, sizeof kUnknownName); }

// The library's text, ended inside its buffer whatever the library wrote.
const char* NameOf(char* name) {
  name[RDA_LIB_ID_SIZE - 1] = '\0';
  return name;
}

// Constant-initialised, so the library calls are set before any code of the process runs.
constexpr RdaDecLibrary kLibraries = {DeInit, DeDecode, DeExit, DcInit, DcExit};

}  // namespace

extern "C" {

char* RdaRecordData(const DaObjDataRecord* rec, uint32_t* length) {
  if (rec->hdr.recSize < DA_OBJ_DATA_REC_SIZE) return nullptr;
  const uint8_t* const data = DaObjDataCheck(rec, length);
  if (!data) ERH_CLEAR();
  return reinterpret_cast<char*>(const_cast<uint8_t*>(data));
}

void RdaDecodeOrExit(const DaObjDataRecord* rec, char* data, uint32_t length) {
  const int decoded = DecodeDecrypt(rec->coding, data, length);
  if (decoded != RDA_DECODE_DONE) RdaExit(decoded);
}

int RdaTakeData(RdaReadState* state, char* buffer, int maximum) {
  if (state->record && state->left > 0) {
    const uint64_t count = std::min<uint64_t>(state->left, static_cast<uint64_t>(maximum));
    const char* const data =
        reinterpret_cast<const char*>(state->record) + state->record->dataOffset + state->position;
    memcpy(buffer, data, static_cast<size_t>(count));
    state->position += count;
    state->left -= count;
    return static_cast<int>(count);
  }
  state->record = nullptr;
  state->left = 0;
  state->position = 0;
  return 0;
}

const RdaDecLibrary rdaDecLibraryDefault = kLibraries;
RdaDecLibrary rdaDecLibrary = kLibraries;

int DeType = 0;
int DcType = 0;
char DeId[RDA_LIB_ID_SIZE] = "Unknown";
char DcId[RDA_LIB_ID_SIZE] = "Unknown";
int DeIdShown = 0;
int DcIdShown = 0;
int DeErhFirst = 1;
int DcErhFirst = 1;

void RdaDecSetUp(void) {
  static const char kFn[] = "RdaDecSetUp";
  DBG_PLAIN(kTrace, "Invoking XOR Decryption");
  ResetName(DeId);
  DeType = rdaDecLibrary.deInit(DeId);
  NameOf(DeId);
  if (DeType == 0) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaNoDecoding);
  } else if (DeType == DE_TYPE_KODEX) {
    ERH_ASSERT(kFn, rdaDecLibrary.deInit(DeId) == DE_TYPE_KODEX_CHECK);
    NameOf(DeId);
  }

  ResetName(DcId);
  DcType = rdaDecLibrary.dcInit(DcId);
  NameOf(DcId);
  if (DcType == 0) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaNoDecompression);
  } else if (DcType == DC_TYPE_KOMPA) {
    ERH_ASSERT(kFn, rdaDecLibrary.dcInit(DcId) == DC_TYPE_KOMPA_CHECK);
    NameOf(DcId);
  }
}

void RdaDecExit(void) {
  rdaDecLibrary.dcExit();
  rdaDecLibrary.deExit();
  // Released libraries are not usable: data that still arrive meet the unknown-type rules.
  DcType = 0;
  DeType = 0;
}

int DecodeDecrypt(uint32_t coding, char* data, size_t length) {
  static const char kFn[] = "DecodeDecrypt";
  if (coding == 0) return RDA_DECODE_DONE;
  if (coding != static_cast<uint32_t>(DeType)) {
    if (DeErhFirst) {
      DeErhFirst = 0;
      ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaUnknownCoding, coding);
    }
    return RDA_DECODE_UNEXPECTED;
  }
  if (DeType != DE_TYPE_KODEX) {
    DBG_PLAIN(kTrace, "Invalid DeType received from dataRecord\n");
    return RDA_DECODE_FAILED;
  }
  if (!DeIdShown) {
    DeIdShown = 1;
    ERH_REPORT_MSG(kFn, ERH_LEVEL_NORMAL, kMsgRdaDecodingWith, NameOf(DeId));
  }
  // The library takes 32-bit lengths and starts afresh on every call: a longer piece
  // cannot be decoded in parts and is a failure, never cut.
  if (length > UINT32_MAX || !rdaDecLibrary.deDecode(data, static_cast<uint32_t>(length))) {
    DBG_PLAIN(kTrace, "[%s] DeDecode of %zu bytes failed", kFn, length);
    ERH_REPORT_MSG(kFn, ERH_LEVEL_CRITICAL, kMsgRdaDecodeFailed);
    return RDA_DECODE_FAILED;
  }
  return RDA_DECODE_DONE;
}

void DispEncrPrevMsg(uint32_t coding) {
  if (!opt.preview || coding != static_cast<uint32_t>(DE_TYPE_KODEX) || DeIdShown) return;
  DeIdShown = 1;
  ERH_REPORT_MSG("DispEncrPrevMsg", ERH_LEVEL_NORMAL, kMsgRdaDecodingWith, NameOf(DeId));
}

void DcShowIdOnce(void) {
  if (DcIdShown || DcType == 0) return;
  DcIdShown = 1;
  ERH_REPORT_MSG("DcShowIdOnce", ERH_LEVEL_NORMAL, kMsgRdaDecompressingWith, NameOf(DcId));
}

void DcWarnUnknownType(uint32_t compression) {
  if (!DcErhFirst) return;
  DcErhFirst = 0;
  ERH_REPORT_MSG("DcWarnUnknownType", ERH_LEVEL_WARNING, kMsgRdaUnknownCompression, compression);
}

}  // extern "C"
