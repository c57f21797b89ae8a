// Credentials cipher library libnwcipher (see nwcipher.h): a length-preserving wide-block
// cipher over OpenSSL 3. The buffer is split into L (first 16 bytes) and R (the rest) and
// run through three Feistel rounds: L ^= HMAC-SHA-256(k1, R); R ^= AES-256-CTR(k2, iv L);
// L ^= HMAC-SHA-256(k3, R). Every output byte depends on every input byte, so a change
// anywhere in a stored record decodes to noise that the caller's record check refuses.
// There is no room for a nonce in a fixed-size record: equal records give equal bytes,
// which tells an onlooker only whether a stored record changed. The three 32-byte keys
// come from RAND_priv_bytes and live in the key file; never relax its trust checks.
#include "nwcipher/nwcipher.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>

#include "cmn/cmndirs.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/safemem.h"
#include "cmn/scoped.h"

CMN_SOURCE_ID("platform/nwcipher/nwcipher.cpp");

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kKeyFileSize = 3 * kKeySize;  // k1, k2, k3
constexpr size_t kHalf = 16;                   // size of L; also the AES-CTR iv size

struct Cipher {
  bool ready = false;
  unsigned char keys[kKeyFileSize] = {};
};

Cipher cipher;

const unsigned char* Key(int n) { return cipher.keys + n * kKeySize; }

// Full read of `length` bytes; false on error or end of file first.
bool ReadAll(int fd, unsigned char* buffer, size_t length) {
  while (length > 0) {
    const ssize_t n = read(fd, buffer, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const unsigned char* buffer, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, buffer, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Reads the key file in `dirFd` into cipher.keys. 1 read, 0 missing, -1 refused or failed.
int LoadKey(int dirFd, const char* dir) {
  static const char kFn[] = "DesInit";
  CmnScopedFd fd(
      openat(dirFd, DES_KEY_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return 0;
    DBG_PLAIN(-2, "[%s] %s/%s: open() failed, errcode=%d", kFn, dir, DES_KEY_FILE, errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd.get(), &st) < 0) return -1;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeyFileSize)) {
    DBG_PLAIN(-2, "[%s] %s/%s refused: owner %d, mode 0%o, size %lld", kFn, dir, DES_KEY_FILE,
              static_cast<int>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
              static_cast<long long>(st.st_size));
    return -1;
  }
  if (!ReadAll(fd.get(), cipher.keys, kKeyFileSize)) {
    OPENSSL_cleanse(cipher.keys, sizeof cipher.keys);
    DBG_PLAIN(-2, "[%s] %s/%s: short read", kFn, dir, DES_KEY_FILE);
    return -1;
  }
  return 1;
}

// Makes a new key file: written whole under a temporary name, then linked to its name,
// which never replaces an existing key (a concurrent creator's key wins and is read).
// 1 created, 0 one exists now, -1 failed.
int CreateKey(int dirFd, const char* dir) {
  static const char kFn[] = "DesInit";
  unsigned char key[kKeyFileSize];
  if (RAND_priv_bytes(key, sizeof key) != 1) {
    DBG_PLAIN(-2, "[%s] no random bytes for the key", kFn);
    return -1;
  }
  char temp[64];
  snprintf(temp, sizeof temp, ".%s.%ld", DES_KEY_FILE, static_cast<long>(getpid()));
  unlinkat(dirFd, temp, 0);  // a leftover of an earlier process with our id
  int result = -1;
  {
    CmnScopedFd fd(openat(dirFd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      DBG_PLAIN(-2, "[%s] %s/%s: open() failed, errcode=%d", kFn, dir, temp, errno);
    } else if (fchmod(fd.get(), 0600) < 0 || !WriteAll(fd.get(), key, sizeof key) ||
               fsync(fd.get()) < 0) {
      DBG_PLAIN(-2, "[%s] %s/%s: write failed, errcode=%d", kFn, dir, temp, errno);
    } else if (linkat(dirFd, temp, dirFd, DES_KEY_FILE, 0) == 0) {
      memcpy(cipher.keys, key, sizeof key);
      result = 1;
    } else if (errno == EEXIST) {
      result = 0;
    } else {
      DBG_PLAIN(-2, "[%s] %s/%s: link() failed, errcode=%d", kFn, dir, DES_KEY_FILE, errno);
    }
  }
  unlinkat(dirFd, temp, 0);
  OPENSSL_cleanse(key, sizeof key);
  return result;
}

bool SetUp() {
  static const char kFn[] = "DesInit";
  CmnInitDirs();
  const char* const dir = cmnZorConfigClient;
  CmnScopedFd dirFd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (dirFd.get() < 0 || fstat(dirFd.get(), &st) < 0) {
    DBG_PLAIN(-2, "[%s] %s: open() failed, errcode=%d", kFn, dir, errno);
    return false;
  }
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    DBG_PLAIN(-2, "[%s] %s refused: owner %d, mode 0%o", kFn, dir, static_cast<int>(st.st_uid),
              static_cast<unsigned>(st.st_mode & 07777));
    return false;
  }
  int loaded = LoadKey(dirFd.get(), dir);
  if (loaded == 0) {
    loaded = CreateKey(dirFd.get(), dir);
    if (loaded == 0) loaded = LoadKey(dirFd.get(), dir);
  }
  return loaded == 1;
}

// L ^= first 16 bytes of HMAC-SHA-256(key, R).
bool MixHalf(const unsigned char* key, std::span<unsigned char> left,
             std::span<const unsigned char> right) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  const bool ok = HMAC(EVP_sha256(), key, static_cast<int>(kKeySize), right.data(), right.size(),
                       mac, &macLength) != nullptr &&
                  macLength >= left.size();
  if (ok) {
    for (size_t i = 0; i < left.size(); ++i) left[i] ^= mac[i];
  }
  OPENSSL_cleanse(mac, sizeof mac);
  return ok;
}

// R ^= AES-256-CTR key stream (key k2, initial counter block L).
bool StreamRight(std::span<const unsigned char> left, std::span<unsigned char> right) {
  EVP_CIPHER_CTX* const ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  int outLength = 0;
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, Key(1), left.data()) == 1 &&
                  EVP_EncryptUpdate(ctx, right.data(), &outLength, right.data(),
                                    static_cast<int>(right.size())) == 1 &&
                  static_cast<size_t>(outLength) == right.size();
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

int Transform(void* buffer, uint32_t length, bool encode) {
  static const char kFn[] = "DesEncode";
  if (!cipher.ready || !buffer || length < DES_MIN_LENGTH || length > INT_MAX) {
    DBG_PLAIN(1, "[%s] refused: ready %d, length %u", kFn, cipher.ready ? 1 : 0, length);
    return 0;
  }
  // Work on a copy so that a failing OpenSSL call leaves the caller's buffer as it was.
  unsigned char* const work = static_cast<unsigned char*>(SAFE_MALLOC(length));
  memcpy(work, buffer, length);
  const std::span<unsigned char> left(work, kHalf);
  const std::span<unsigned char> right(work + kHalf, length - kHalf);
  const bool ok = encode ? MixHalf(Key(0), left, right) && StreamRight(left, right) &&
                               MixHalf(Key(2), left, right)
                         : MixHalf(Key(2), left, right) && StreamRight(left, right) &&
                               MixHalf(Key(0), left, right);
  if (ok) memcpy(buffer, work, length);
  OPENSSL_cleanse(work, length);
  SAFE_FREE(work);
  if (!ok) DBG_PLAIN(-2, "[%s] OpenSSL call failed", kFn);
  return ok ? 1 : 0;
}

}  // namespace

extern "C" {

int DesInit(void) {
  if (cipher.ready) return DES_READY;
  cipher.ready = SetUp();
  if (!cipher.ready) OPENSSL_cleanse(cipher.keys, sizeof cipher.keys);
  return cipher.ready ? DES_READY : 0;
}

int DesEncode(void* buffer, uint32_t length) { return Transform(buffer, length, true); }

int DesDecode(void* buffer, uint32_t length) { return Transform(buffer, length, false); }

void DesExit(void) {
  OPENSSL_cleanse(cipher.keys, sizeof cipher.keys);
  cipher.ready = false;
}

}  // extern "C"
