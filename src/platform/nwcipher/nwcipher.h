// Credentials cipher library libnwcipher (our stand-in).
//
// The SMS access library calls it around the credentials file: DesInit, then DesEncode
// (store) or DesDecode (read) on the whole 2050-byte credentials record in place, then
// DesExit. The cipher keeps the length; DesDecode undoes DesEncode with the same key.
// The key is random, made on first use and kept in the root-only key file
// DES_KEY_FILE in the configuration directory (cmnZorConfigClient): losing that file
// makes every stored record unreadable.
#pragma once

#include <stdint.h>

extern "C" {

// DesInit's result when the library is ready.
enum { DES_READY = 2 };

// Smallest length DesEncode and DesDecode accept.
enum { DES_MIN_LENGTH = 17 };

// Name of the key file inside the configuration directory.
#define DES_KEY_FILE "nwcipher.key"

// Sets the library up: reads the key file, or creates it (mode 0600, never replacing an
// existing one) when there is none. DES_READY, also when already set up; 0 when the key
// cannot be read or created, or the key file or its directory cannot be trusted (a
// symbolic link, not a regular file of this process's user, readable or writable by
// others, wrong size; a directory writable by group or others).
int DesInit(void);

// Enciphers `length` bytes at `buffer` in place (length unchanged). 1, or 0 when the
// library is not set up or the length is below DES_MIN_LENGTH (the buffer is then left
// as it is).
int DesEncode(void* buffer, uint32_t length);

// Reverses DesEncode in place; results as DesEncode.
int DesDecode(void* buffer, uint32_t length);

// Forgets the key (cleared from memory); DesInit may set the library up again. Safe to
// call twice.
void DesExit(void);

}  // extern "C"
