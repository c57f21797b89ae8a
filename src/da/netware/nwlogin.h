// Stored credentials of the SMS access library: the record NwLoginUserInfo and the
// enciphered credentials file "/root/VEXA$CFG.DAT" (below KZ2_INSTALLROOT when that is
// set) that the credentials set-up tool qwlogin writes and the library reads before it
// logs in to a target service.
//
// The record is a plain 2050-byte layout of byte arrays (no padding, alignment 1); the
// 16-bit password length at offset 1025 is unaligned and little-endian, so reach it only
// through NwLoginGetPasswordLength / NwLoginSetPasswordLength. The bytes from offset 1025
// (length and password) are the authentication value handed to the target service.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

enum {
  NW_LOGIN_RECORD_SIZE = 2050,  // the record and the file, exactly
  NW_LOGIN_NAME_SIZE = 1025,    // user name field: at most 1024 characters and a NUL
  NW_LOGIN_NAME_MAX = 1024,
  NW_LOGIN_LENGTH_OFFSET = 1025,  // 16-bit password length, little-endian, unaligned
  NW_LOGIN_PASSWORD_OFFSET = 1027,
  NW_LOGIN_PASSWORD_SIZE = 1023,  // password field: at most 1022 characters and a NUL
  NW_LOGIN_PASSWORD_MAX = 1022,
  NW_LOGIN_AUTH_OFFSET = 1025,  // start of the authentication value (length + password)
};

// The credentials record, byte for byte as stored (before enciphering).
typedef struct NwLoginUserInfo {
  char userName[NW_LOGIN_NAME_SIZE];      // offset 0, NUL-terminated
  unsigned char passwordLength[2];        // offset 1025, little-endian
  char password[NW_LOGIN_PASSWORD_SIZE];  // offset 1027, NUL-terminated
} NwLoginUserInfo;

// Reads the credentials file into `record`: 1 when the file was exactly 2050 bytes and
// its decoded record is sound (user name and password NUL-terminated inside their fields,
// the user name not empty, the length matching the password); 0 otherwise. On 0 the
// record is all zero (in particular the password length is 0). The file is opened
// without following a symbolic link, and only when it is a regular file of root or of
// this process's user in a directory not writable by group or others. 0 without
// touching the file when the cipher library cannot be set up.
int NwLoginGetUserInfoFromSys(NwLoginUserInfo* record);

// Writes `record` to the credentials file: 1 when the whole file was written, 0
// otherwise. A record that is not sound (see above) is refused and left as it is.
// Otherwise the record is enciphered IN PLACE (the caller's copy stays enciphered, also
// when the write then fails) and written to a new 0600 file in the same directory that
// is renamed over the credentials file, so a failure never leaves a half file. A
// symbolic link or other non-regular file at the path is refused. 0 without touching the
// file or the record when the cipher library cannot be set up.
int NwLoginStoreUserInfoToSys(NwLoginUserInfo* record);

// The credentials file's path into `path` (`size` bytes): 1, or 0 when it does not fit.
int NwLoginGetUserInfoPath(char* path, size_t size);

// 1 when `record` is sound as described at NwLoginGetUserInfoFromSys, else 0.
int NwLoginUserInfoValid(const NwLoginUserInfo* record);

// Clears `record` in a way the compiler cannot drop. Every holder of a record calls this
// as soon as the record is no longer needed (e.g. right after the login call).
void NwLoginClearUserInfo(NwLoginUserInfo* record);

// The password length field.
static inline uint16_t NwLoginGetPasswordLength(const NwLoginUserInfo* record) {
  return static_cast<uint16_t>(record->passwordLength[0] |
                               (static_cast<unsigned>(record->passwordLength[1]) << 8));
}
static inline void NwLoginSetPasswordLength(NwLoginUserInfo* record, uint16_t length) {
  record->passwordLength[0] = static_cast<unsigned char>(length & 0xFF);
  record->passwordLength[1] = static_cast<unsigned char>(length >> 8);
}

// The authentication value for the target service: the record from offset 1025.
static inline unsigned char* NwLoginAuthValue(NwLoginUserInfo* record) {
  return record->passwordLength;
}

}  // extern "C"

static_assert(sizeof(NwLoginUserInfo) == NW_LOGIN_RECORD_SIZE, "credentials record size");
static_assert(alignof(NwLoginUserInfo) == 1, "credentials record has no alignment");
static_assert(offsetof(NwLoginUserInfo, userName) == 0, "user name offset");
static_assert(offsetof(NwLoginUserInfo, passwordLength) == NW_LOGIN_LENGTH_OFFSET,
              "password length offset");
static_assert(offsetof(NwLoginUserInfo, password) == NW_LOGIN_PASSWORD_OFFSET, "password offset");
