// Data compression library libkompa (our stand-in, over zlib).
//
// Every backup and restore agent links it. A process calls DcInit once before its data
// path opens, then DcCompress (backup) or DcDecompress (restore) once per object from its
// single thread, and DcExit at exit. Data flows only through the caller's two callbacks:
// the library pulls its input through `read` and pushes its output through `write`, so
// one object's compressed form can be cut into records of any size and handed back later
// as the concatenation of those records, in their order.
#pragma once

extern "C" {

// Size of the name buffer that DcInit fills (the callers' buffer, "Unknown" on entry).
enum { DC_NAME_SIZE = 126 };

// Compression type of this library: the same in every process, written into the header
// of every compressed record. A second DcInit while the library is set up returns the
// check value (the type's complement); callers assert it.
#define DC_TYPE_KOMPA 0x0B0B0B0B
#define DC_TYPE_KOMPA_CHECK (static_cast<int>(0xF4F4F4F4u))

// Results of DcDecompress.
enum {
  DC_DECOMPRESS_FAILED = 0,  // corrupt input, a callback failed, or the library not set up
  DC_DECOMPRESS_DONE = 1,    // the compressed stream and the input ended together
  DC_DECOMPRESS_UNEVEN = 2,  // input after the end of the stream, or input ended inside it
};

// Input callback: places at most `length` bytes at `buffer` and returns how many; 0 ends
// the input. A negative result or one above `length` is a failure.
typedef int (*DcReadCallback)(char* buffer, int length);

// Output callback: takes `length` bytes (1 to 65,536) from `buffer`. For DcCompress any
// non-zero result is success. For DcDecompress the result is the number of bytes taken:
// fewer than `length` hands the rest over again in a further call, 0 or less is a failure.
typedef int (*DcWriteCallback)(const char* buffer, int length);

// Sets the library up and writes its display name into `name` (DC_NAME_SIZE bytes; may be
// null). Returns DC_TYPE_KOMPA, DC_TYPE_KOMPA_CHECK when it is already set up, or 0 when
// it cannot start (the caller then switches compression off).
int DcInit(char* name);

// Compresses one object: reads through `read` until it returns 0, hands the compressed
// bytes to `write`. 1 on success, 0 on failure (a callback failed, or the library is not
// set up). The stream state is reset at the start of every call.
int DcCompress(DcReadCallback read, DcWriteCallback write);

// Decompresses one object whose compressed bytes arrive through `read` and gives the
// result to `write`. After the end of the compressed stream, `read` is called once more
// to see that the input ends there too. Results: DC_DECOMPRESS_*.
int DcDecompress(DcReadCallback read, DcWriteCallback write);

// Releases the library; DcInit may set it up again afterwards. Safe to call twice.
void DcExit(void);

}  // extern "C"
