// Data encoding library libkodex (our stand-in).
//
// Every backup and restore agent links it. A process calls DeInit once before its data
// path opens, DeEncode (backup) or DeDecode (restore) on the data part of each record, in
// place, from its single thread, and DeExit at exit. The encoding keeps the length and is
// undone by DeDecode with the same key; each call starts afresh, so records are decoded
// one by one in any order.
//
// This is an encoding, not encryption: a keyed XOR stream from a simple generator. It
// hides data from a casual look at the media and nothing more; it must not be relied on
// to keep data secret from anyone who tries.
#pragma once

#include <stdint.h>

extern "C" {

// Size of the name buffer that DeInit fills (the callers' buffer, "Unknown" on entry).
enum { DE_NAME_SIZE = 126 };

// Encoding type of this library, written into the header of every encoded record; a
// second DeInit while the library is set up returns the check value; callers assert it.
enum { DE_TYPE_KODEX = 1, DE_TYPE_KODEX_CHECK = -2 };

// The key is a setting: the environment variable KZ2_KODEX_KEY, read by DeInit; unset or
// empty, the default key below is used. Backup and restore of the same data must run with
// the same key. Keys longer than DE_KEY_MAX bytes are cut there.
#define DE_KEY_VARIABLE "KZ2_KODEX_KEY"
#define DE_DEFAULT_KEY "vexa-kodex-default-key"
enum { DE_KEY_MAX = 1024 };

// Sets the library up, reads the key and writes its display name into `name` (DE_NAME_SIZE
// bytes; may be null). Returns DE_TYPE_KODEX, or DE_TYPE_KODEX_CHECK when it is already set
// up (the key is then not read again).
int DeInit(char* name);

// Encodes `length` bytes at `data` in place; the length does not change. 1 on success
// (0 bytes included), 0 when the library is not set up or `data` is null with a length.
int DeEncode(char* data, uint32_t length);

// Reverses DeEncode in place; results as DeEncode.
int DeDecode(char* data, uint32_t length);

// Releases the library and forgets the key; DeInit may set it up again. Safe to call twice.
void DeExit(void);

}  // extern "C"
