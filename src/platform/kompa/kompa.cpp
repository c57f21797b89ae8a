// Data compression library libkompa (see kompa.h): zlib streams behind two callbacks.
//
// One deflate and one inflate stream live from DcInit to DcExit and are reset, never
// re-created, for each object; the output of one object is one complete zlib stream
// (header, deflate data, Adler-32 check). Input and output pass through two fixed
// buffers of this file, so an object costs no allocation. The library is used from one
// thread; a callback must not call back into it (such a call fails).
#include "kompa/kompa.h"

#include <stdio.h>
#include <zlib.h>

namespace {

constexpr int kChunk = 64 * 1024;  // bytes asked of `read` and most handed to `write`

struct Kompa {
  bool ready = false;
  bool busy = false;  // inside DcCompress or DcDecompress
  z_stream deflater{};
  z_stream inflater{};
  unsigned char in[kChunk];
  unsigned char out[kChunk];
};

Kompa kompa;

// Marks the library busy for one call; refuses a call from inside a callback.
class BusyGuard {
 public:
  BusyGuard() : entered_(!kompa.busy) {
    if (entered_) kompa.busy = true;
  }
  ~BusyGuard() {
    if (entered_) kompa.busy = false;
  }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// One read; -1 when the callback breaks its contract.
int ReadInput(DcReadCallback read) {
  const int got = read(reinterpret_cast<char*>(kompa.in), kChunk);
  return got < 0 || got > kChunk ? -1 : got;
}

// Hands `length` bytes to a decompression output callback, which may take part of them
// per call.
bool WriteAll(DcWriteCallback write, const unsigned char* data, int length) {
  while (length > 0) {
    int taken = write(reinterpret_cast<const char*>(data), length);
    if (taken <= 0) return false;
    if (taken > length) taken = length;
    data += taken;
    length -= taken;
  }
  return true;
}

}  // namespace

extern "C" {

int DcInit(char* name) {
  if (kompa.ready) {
    if (name) snprintf(name, DC_NAME_SIZE, "libkompa (zlib %s)", zlibVersion());
    return DC_TYPE_KOMPA_CHECK;
  }
  kompa.deflater = z_stream{};
  kompa.inflater = z_stream{};
  if (deflateInit(&kompa.deflater, Z_DEFAULT_COMPRESSION) != Z_OK) return 0;
  if (inflateInit(&kompa.inflater) != Z_OK) {
    deflateEnd(&kompa.deflater);
    return 0;
  }
  kompa.ready = true;
  if (name) snprintf(name, DC_NAME_SIZE, "libkompa (zlib %s)", zlibVersion());
  return DC_TYPE_KOMPA;
}

int DcCompress(DcReadCallback read, DcWriteCallback write) {
  const BusyGuard guard;
  if (!guard.entered() || !kompa.ready || !read || !write) return 0;
  z_stream& z = kompa.deflater;
  if (deflateReset(&z) != Z_OK) return 0;
  z.next_out = kompa.out;
  z.avail_out = kChunk;

  // Output collects in `out` across reads and leaves only when full or at the end, so
  // `write` sees few, large pieces however small the reads are.
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const int got = ReadInput(read);
    if (got < 0) return 0;
    if (got == 0) flush = Z_FINISH;
    z.next_in = kompa.in;
    z.avail_in = static_cast<uInt>(got);
    for (;;) {
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return 0;
      if (z.avail_out == 0) {
        if (!write(reinterpret_cast<const char*>(kompa.out), kChunk)) return 0;
        z.next_out = kompa.out;
        z.avail_out = kChunk;
        if (rc != Z_STREAM_END) continue;
      }
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR) return 0;  // no progress with room left: cannot happen
      } else if (z.avail_in == 0) {
        break;
      }
    }
  }
  const int pending = kChunk - static_cast<int>(z.avail_out);
  if (pending > 0 && !write(reinterpret_cast<const char*>(kompa.out), pending)) return 0;
  return 1;
}

int DcDecompress(DcReadCallback read, DcWriteCallback write) {
  const BusyGuard guard;
  if (!guard.entered() || !kompa.ready || !read || !write) return DC_DECOMPRESS_FAILED;
  z_stream& z = kompa.inflater;
  if (inflateReset(&z) != Z_OK) return DC_DECOMPRESS_FAILED;

  for (;;) {
    const int got = ReadInput(read);
    if (got < 0) return DC_DECOMPRESS_FAILED;
    if (got == 0) return DC_DECOMPRESS_UNEVEN;  // input ended inside the stream
    z.next_in = kompa.in;
    z.avail_in = static_cast<uInt>(got);
    int rc;
    do {  // until this input is used up and no output is held back
      z.next_out = kompa.out;
      z.avail_out = kChunk;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
        return DC_DECOMPRESS_FAILED;
      const int have = kChunk - static_cast<int>(z.avail_out);
      if (!WriteAll(write, kompa.out, have)) return DC_DECOMPRESS_FAILED;
    } while (rc != Z_STREAM_END && z.avail_out == 0);
    if (rc == Z_STREAM_END) {
      if (z.avail_in > 0) return DC_DECOMPRESS_UNEVEN;
      const int more = ReadInput(read);
      if (more < 0) return DC_DECOMPRESS_FAILED;
      return more == 0 ? DC_DECOMPRESS_DONE : DC_DECOMPRESS_UNEVEN;
    }
  }
}

void DcExit(void) {
  if (!kompa.ready) return;
  deflateEnd(&kompa.deflater);
  inflateEnd(&kompa.inflater);
  kompa.ready = false;
}

}  // extern "C"
