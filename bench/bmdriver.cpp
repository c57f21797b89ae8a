// Benchmark driver of the backup data path: opens the block buffer manager (BmInit) to a
// media agent on this host (straight or through the network child, as the environment and
// the media agent's mode choose) or in file mode, then writes one object as data records
// built in place with BmAlloc/BmWrite, with the start and end records around them, and
// times the records until BmFlush has every buffer back. Run by bench/datapath; it prints
// one line "data BYTES blocks N seconds S total T". The data is copied from a source buffer
// into the block as the backup agent copies what it reads; never keep a record pointer
// after BmWrite.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/erh.h"
#include "cmn/safemem.h"
#include "da/dacmn/bdabuf.h"
#include "da/dacmn/netchild.h"
#include "da/dacmn/recwrite.h"
#include "ipc/ipc.h"
#include "kz2df/darecfmt.h"

CMN_SOURCE_ID("bench/bmdriver.cpp");

namespace {

constexpr int kDaId = 4242;
constexpr size_t kSourceSize = size_t(4) << 20;  // cycled through; larger than any block

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void Usage() {
  fprintf(stderr,
          "usage: bench_bmdriver (--ma HOST PORT | --file PATH) [--mib N] [--record BYTES]\n"
          "  --ma HOST PORT   media agent (KZ2BDANET chooses the network child)\n"
          "  --file PATH      file mode through the network child (KZ2DABLOCKSIZE)\n"
          "  --mib N          data to write, in MiB (default 1024)\n"
          "  --record BYTES   data bytes asked per record (default: a whole block)\n");
}

// Waits (bounded) until the network child, which is not reaped here, has gone, so that
// its segment is freed before the next measurement starts.
void WaitForNetChild() {
  const pid_t child = pid_t(DaGetNetChildPid());
  if (child <= 0) return;
  for (int i = 0; i < 1000; ++i) {
    if (kill(child, 0) != 0 && errno == ESRCH) return;
    usleep(10000);
  }
  fprintf(stderr, "bench_bmdriver: network child %d still running\n", int(child));
}

// One data record of up to `wanted` data bytes, copied from `source` at *at; the bytes
// written through *written. False when the data path failed.
bool WriteDataRecord(const char* source, size_t* at, uint32_t wanted, uint64_t position,
                     uint32_t* written) {
  uint32_t room = 0;
  char* const rec =
      static_cast<char*>(BmAlloc(DA_OBJ_DATA_REC_SIZE + wanted, DA_OBJ_DATA_REC_SIZE + 1, &room));
  if (!rec) return false;
  const uint32_t length = room - DA_OBJ_DATA_REC_SIZE;
  memset(rec, 0, DA_OBJ_DATA_REC_SIZE);
  DaObjDataRecord* const data = reinterpret_cast<DaObjDataRecord*>(rec);
  data->hdr.magicCookie = DA_REC_MAGIC;
  data->hdr.recType = DA_REC_OBJ_DATA;
  data->hdr.recSubType = DA_REC_SUBTYPE_PLAIN;
  data->hdr.recVersion = DA_REC_VERSION;
  data->hdr.recSeqNo = (*BmRecSeqNo())++;
  data->hdr.recSize = DA_OBJ_DATA_REC_SIZE + length;
  data->objID = 1;
  data->posLow = uint32_t(position & 0xFFFFFFFFu);
  data->posHigh = uint32_t(position >> 32);
  data->objDataLenLow = uint16_t(length & 0xFFFF);
  data->objDataLenHigh = uint16_t(length >> 16);
  data->dataOffset = DA_OBJ_DATA_REC_SIZE;
  // The copy a backup agent makes from its read buffer (or the read itself).
  uint32_t done = 0;
  while (done < length) {
    if (*at == kSourceSize) *at = 0;
    const size_t piece = std::min<size_t>(length - done, kSourceSize - *at);
    memcpy(rec + DA_OBJ_DATA_REC_SIZE + done, source + *at, piece);
    done += uint32_t(piece);
    *at += piece;
  }
  *written = length;
  return BmWrite(DA_OBJ_DATA_REC_SIZE + length) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host;
  int port = -1;
  std::string file;
  uint64_t mib = 1024;
  uint32_t record = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ma" && i + 2 < argc) {
      host = argv[++i];
      port = atoi(argv[++i]);
    } else if (a == "--file" && i + 1 < argc) {
      file = argv[++i];
    } else if (a == "--mib" && i + 1 < argc) {
      mib = strtoull(argv[++i], nullptr, 10);
    } else if (a == "--record" && i + 1 < argc) {
      record = uint32_t(strtoul(argv[++i], nullptr, 10));
    } else {
      Usage();
      return 2;
    }
  }
  if (host.empty() == file.empty() || mib == 0) {
    Usage();
    return 2;
  }

  CmnInit("BMDRIVER", "", nullptr, nullptr, nullptr, ERH_LEVEL_WARNING);
  if (!ErhGetPtd()->initialised) ErhInit(ERH_LEVEL_WARNING);
  IpcInit();

  char* const source = static_cast<char*>(SAFE_MALLOC(kSourceSize));
  if (!source) return 1;
  uint32_t seed = 0x9E3779B9u;
  for (size_t i = 0; i < kSourceSize; ++i) {
    seed = seed * 1664525u + 1013904223u;
    source[i] = char(seed >> 24);
  }

  const double opened = Now();
  if (BmInit("BMDRIVER", nullptr, nullptr, nullptr, ERH_LEVEL_WARNING, 0, -1, nullptr, kDaId,
             host.c_str(), port, file.empty() ? nullptr : file.c_str(), 0, 0, nullptr, nullptr,
             nullptr) != 1) {
    fprintf(stderr, "bench_bmdriver: the data path could not be opened\n");
    BmExit(1);
    WaitForNetChild();
    SAFE_FREE(source);
    return 1;
  }
  const uint32_t blockRoom = BdaGetPtd()->blkSize - DA_BLK_HEADER_SIZE - DA_OBJ_DATA_REC_SIZE;
  const uint32_t wanted = record != 0 ? record : blockRoom;

  const double start = Now();
  bool ok = RmWriteStart(kDaId, uint32_t(time(nullptr)), 0, 2, 0, 0, 0, 0, 0, "bench:/ // ",
                         "bench_bmdriver", "BMDRIVER", "bench") == 1;
  const uint64_t total = mib << 20;
  uint64_t data = 0;
  size_t at = 0;
  while (ok && data < total) {
    uint32_t written = 0;
    const uint32_t ask = uint32_t(std::min<uint64_t>(wanted, total - data));
    ok = WriteDataRecord(source, &at, ask, data, &written);
    data += written;
  }
  ok = ok && RmWriteEnd(kDaId, uint32_t(time(nullptr)), uint32_t(time(nullptr)), 0, 0) == 1;
  ok = ok && BmFlush() == 1;
  const double flushed = Now();
  const uint32_t blocks = BdaGetPtd()->blkSeqNo;
  BmExit(ok ? 0 : 1);
  WaitForNetChild();
  const double closed = Now();
  SAFE_FREE(source);
  if (!ok) {
    fprintf(stderr, "bench_bmdriver: the data path failed after %llu bytes\n",
            static_cast<unsigned long long>(data));
    return 1;
  }
  printf("data %llu blocks %u seconds %.6f total %.6f\n", static_cast<unsigned long long>(data),
         blocks, flushed - start, closed - opened);
  return 0;
}
