// Stored credentials of the SMS access library (see nwlogin.h): the NwLoginUserInfo
// record and the credentials file, read before every target-service login and written by
// qwlogin, enciphered whole by libnwcipher.
// Rules: the file is reached only through a directory that is not writable by group or
// others and never through a symbolic link; it is replaced whole (new file, then rename),
// so a reader sees the old or the new record, never a part; a record read from it is
// used only after NwLoginUserInfoValid, and a refused one is cleared.
#include "netware/nwlogin.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "cmn/cmndirs.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/kz2file.h"
#include "nwcipher/nwcipher.h"

CMN_SOURCE_ID("da/netware/nwlogin.cpp");

namespace {

// The credentials file is "/root/VEXA$CFG.DAT" below the installation root, which is
// what KZ2_INSTALLROOT puts in front of the default base directory.
constexpr std::string_view kBaseDefault = "/opt/vexa";
constexpr std::string_view kUserInfoDir = "/root";
constexpr std::string_view kUserInfoLeaf = "VEXA$CFG.DAT";

constexpr int kTrace = 5;

// The directory of the credentials file, or false when the installation root is unknown.
bool UserInfoDir(std::string& dir) {
  CmnInitDirs();
  const std::string_view base(cmnZorBase);
  if (!base.ends_with(kBaseDefault)) {
    DBG_PLAIN(-2, "[NwLogin] base directory %s does not end in %.*s", cmnZorBase,
              static_cast<int>(kBaseDefault.size()), kBaseDefault.data());
    return false;
  }
  dir.assign(base.substr(0, base.size() - kBaseDefault.size()));
  dir.append(kUserInfoDir);
  return true;
}

std::string LeafIn(const std::string& dir, std::string_view leaf) {
  std::string path = dir;
  path.push_back('/');
  path.append(leaf);
  return path;
}

// The directory must be a directory of root or of this process's user, not writable by
// group or others: then nobody else can put a file or a link into it.
bool TrustedDir(const std::string& dir, const char* fn) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  const bool statted = fd >= 0 && fstat(fd, &st) == 0;
  const int err = errno;
  if (fd >= 0) close(fd);
  if (!statted) {
    DBG_PLAIN(-2, "[%s] %s: open() failed, errcode=%d", fn, dir.c_str(), err);
    return false;
  }
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    DBG_PLAIN(-2, "[%s] %s refused: owner %d, mode 0%o", fn, dir.c_str(),
              static_cast<int>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    return false;
  }
  return true;
}

// Full transfer through the file-call seam; false on error or an early end of file.
bool ReadAll(int fd, void* buffer, size_t length) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    const ssize_t n = kz2FileSys.read(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* buffer, size_t length) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  while (length > 0) {
    const ssize_t n = kz2FileSys.write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Reads and decodes the file into `record`; false when anything is wrong (the record may
// then hold part of the file: the caller clears it).
bool ReadUserInfo(NwLoginUserInfo* record) {
  static const char kFn[] = "NwLoginGetUserInfoFromSys";
  std::string dir;
  if (!UserInfoDir(dir) || !TrustedDir(dir, kFn)) return false;
  const std::string path = LeafIn(dir, kUserInfoLeaf);
  const int fd =
      kz2FileSys.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ELOOP) {
      DBG_PLAIN(-2, "[%s] %s refused: symbolic link", kFn, path.c_str());
    } else {
      DBG_PLAIN(kTrace, "[%s] %s: open() failed, errcode=%d", kFn, path.c_str(), errno);
    }
    return false;
  }
  bool ok = false;
  struct stat st;
  unsigned char extra = 0;
  if (kz2FileSys.fstat(fd, &st) < 0) {
    DBG_PLAIN(-2, "[%s] %s: fstat() failed, errcode=%d", kFn, path.c_str(), errno);
  } else if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
             (st.st_mode & (S_IWGRP | S_IWOTH)) || st.st_size != NW_LOGIN_RECORD_SIZE) {
    DBG_PLAIN(-2, "[%s] %s refused: owner %d, mode 0%o, size %lld", kFn, path.c_str(),
              static_cast<int>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
              static_cast<long long>(st.st_size));
  } else if (!ReadAll(fd, record, NW_LOGIN_RECORD_SIZE) || kz2FileSys.read(fd, &extra, 1) != 0) {
    DBG_PLAIN(-2, "[%s] %s refused: not exactly %d bytes", kFn, path.c_str(), NW_LOGIN_RECORD_SIZE);
  } else if (DesDecode(record, NW_LOGIN_RECORD_SIZE) != 1) {
    DBG_PLAIN(-2, "[%s] DesDecode() failed", kFn);
  } else if (!NwLoginUserInfoValid(record)) {
    DBG_PLAIN(-2, "[%s] %s refused: the decoded record is not sound", kFn, path.c_str());
  } else {
    ok = true;
  }
  kz2FileSys.close(fd);
  return ok;
}

// Writes the (already enciphered) record as a new file renamed over the credentials file.
bool WriteUserInfo(const std::string& dir, const NwLoginUserInfo* record) {
  static const char kFn[] = "NwLoginStoreUserInfoToSys";
  const std::string path = LeafIn(dir, kUserInfoLeaf);
  const std::string temp =
      LeafIn(dir, "." + std::string(kUserInfoLeaf) + "." + std::to_string(getpid()));
  unlink(temp.c_str());  // a leftover of an earlier process with our id
  const int fd =
      kz2FileSys.open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    DBG_PLAIN(-2, "[%s] %s: open() failed, errcode=%d", kFn, temp.c_str(), errno);
    return false;
  }
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, record, NW_LOGIN_RECORD_SIZE) &&
            kz2FileSys.fsync(fd) == 0;
  const int err = errno;
  if (kz2FileSys.close(fd) != 0) ok = false;
  if (ok && kz2FileSys.rename(temp.c_str(), path.c_str()) == 0) return true;
  DBG_PLAIN(-2, "[%s] %s: write failed, errcode=%d", kFn, path.c_str(), ok ? errno : err);
  unlink(temp.c_str());
  return false;
}

}  // namespace

extern "C" {

int NwLoginGetUserInfoPath(char* path, size_t size) {
  std::string dir;
  if (!path || !UserInfoDir(dir)) return 0;
  const std::string file = LeafIn(dir, kUserInfoLeaf);
  if (file.size() >= size) return 0;
  memcpy(path, file.c_str(), file.size() + 1);
  return 1;
}

int NwLoginUserInfoValid(const NwLoginUserInfo* record) {
  if (!record) return 0;
  const void* const nameEnd = memchr(record->userName, '\0', sizeof record->userName);
  const void* const passwordEnd = memchr(record->password, '\0', sizeof record->password);
  if (!nameEnd || nameEnd == record->userName || !passwordEnd) return 0;
  const size_t passwordLength = static_cast<const char*>(passwordEnd) - record->password;
  return passwordLength == NwLoginGetPasswordLength(record) ? 1 : 0;
}

void NwLoginClearUserInfo(NwLoginUserInfo* record) {
  if (record) OPENSSL_cleanse(record, sizeof *record);
}

int NwLoginGetUserInfoFromSys(NwLoginUserInfo* record) {
  static const char kFn[] = "NwLoginGetUserInfoFromSys";
  if (!record) return 0;
  if (DesInit() != DES_READY) {
    DBG_PLAIN(-2, "[%s] DesInit() failed", kFn);
    NwLoginClearUserInfo(record);
    return 0;
  }
  const bool ok = ReadUserInfo(record);
  if (!ok) NwLoginClearUserInfo(record);
  DesExit();
  DBG_PLAIN(kTrace, "[%s] result %d", kFn, ok ? 1 : 0);
  return ok ? 1 : 0;
}

int NwLoginStoreUserInfoToSys(NwLoginUserInfo* record) {
  static const char kFn[] = "NwLoginStoreUserInfoToSys";
  if (!record) return 0;
  if (DesInit() != DES_READY) {
    DBG_PLAIN(-2, "[%s] DesInit() failed", kFn);
    return 0;
  }
  bool ok = false;
  std::string dir;
  if (!NwLoginUserInfoValid(record)) {
    DBG_PLAIN(-2, "[%s] refused: the record is not sound", kFn);
  } else if (DesEncode(record, NW_LOGIN_RECORD_SIZE) != 1) {
    DBG_PLAIN(-2, "[%s] DesEncode() failed", kFn);
  } else if (UserInfoDir(dir) && TrustedDir(dir, kFn)) {
    const std::string path = LeafIn(dir, kUserInfoLeaf);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      DBG_PLAIN(-2, "[%s] %s refused: not a regular file", kFn, path.c_str());
    } else {
      ok = WriteUserInfo(dir, record);
    }
  }
  DesExit();
  DBG_PLAIN(kTrace, "[%s] result %d", kFn, ok ? 1 : 0);
  return ok ? 1 : 0;
}

}  // extern "C"
