// The run-control file ".vexarc" (see rcfile.h): read with the trust check, parsed in
// place, exported into the environment by library start-up (CmnInitEx) and searched by
// GetVexarcVar. Rule: the file is opened without following a link and checked on the
// open descriptor, so what is checked is what is read; a file that fails the check is
// ignored with a level -2 trace, never read in part.
#include "cmn/rcfile.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmn/cmndirs.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/kz2file.h"
#include "cmn/safemem.h"

CMN_SOURCE_ID("lib/cmn/rcfile.cpp");

extern "C" const char VexarcFile[] = ".vexarc";

namespace {

bool IsBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

void CutTrailingBlanks(char* begin, char* end) {
  while (end > begin && IsBlank(end[-1])) --end;
  *end = '\0';
}

// Why the open file must not be used, or null when it may.
const char* Untrusted(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != 0 && st.st_uid != geteuid()) return "owned by another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
  return nullptr;
}

}  // namespace

extern "C" {

char* ReadVexarcFile(void) {
  static const char kFn[] = "ReadVexarcFile";
  CmnInitDirs();
  char path[CMN_DIR_MAX + sizeof VexarcFile + 1];
  snprintf(path, sizeof path, "%s/%s", cmnZorBase, VexarcFile);
  const int fd = kz2FileSys.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      DBG_PLAIN(-2, "[%s] %s ignored: symbolic link", kFn, path);
    } else if (err != ENOENT && err != ENOTDIR) {
      DBG_PLAIN(-2, "[%s] %s: open() failed, errcode=%d", kFn, path, err);
    }
    return nullptr;
  }
  char* text = nullptr;
  struct stat st;
  if (kz2FileSys.fstat(fd, &st) < 0) {
    DBG_PLAIN(-2, "[%s] %s: fstat() failed, errcode=%d", kFn, path, errno);
  } else if (const char* const why = Untrusted(st)) {
    DBG_PLAIN(-2, "[%s] %s ignored: %s (owner %d, mode 0%o)", kFn, path, why,
              static_cast<int>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
  } else {
    text = CmnGetFileFd(fd, path, nullptr);
  }
  kz2FileSys.close(fd);
  return text;
}

int ParseVexaRcFormat(char** cursor, char** name, char** value) {
  if (!cursor || !name || !value) return -1;
  *name = nullptr;
  *value = nullptr;
  char* p = *cursor;
  for (;;) {
    if (!p) {
      *cursor = nullptr;
      return -1;
    }
    while (IsBlank(*p)) ++p;  // leading blanks, empty lines
    if (*p == '\0') {
      *cursor = nullptr;
      return -1;
    }
    if (*p != '#') break;
    p = strchr(p, '\n');
  }
  char* const lineEnd = strchr(p, '\n');
  char* const end = lineEnd ? lineEnd : p + strlen(p);
  *cursor = lineEnd && lineEnd[1] != '\0' ? lineEnd + 1 : nullptr;
  *end = '\0';
  char* const equals = strchr(p, '=');
  if (equals) {
    CutTrailingBlanks(equals + 1, end);
    CutTrailingBlanks(p, equals);
    *value = equals + 1;
  } else {
    CutTrailingBlanks(p, end);
  }
  *name = p;
  return 0;
}

void ExportVexaRcVariables(void) {
  static const char kFn[] = "ExportVexaRcVariables";
  DBG_PLAIN(10, "[%s] Entering...", kFn);
  char* const text = ReadVexarcFile();
  char* cursor = text;
  char* name = nullptr;
  char* value = nullptr;
  while (ParseVexaRcFormat(&cursor, &name, &value) == 0) {
    if (*name == '\0' || !value) continue;
    const size_t nameLen = strlen(name);
    const size_t valueLen = strlen(value);
    char* const entry = static_cast<char*>(SAFE_MALLOC(nameLen + valueLen + 2));
    snprintf(entry, nameLen + valueLen + 2, "%s=%s", name, value);
    PutEnv(entry);  // PutEnv keeps its own copy
    SAFE_FREE(entry);
  }
  if (text) SAFE_FREE(text);
  DBG_PLAIN(10, "[%s] Exiting...", kFn);
}

int GetVexarcVar(const char* name, char** value) {
  static const char kFn[] = "GetVexarcVar";
  if (value) *value = nullptr;
  if (!name || !value) return 0;
  char* const text = ReadVexarcFile();
  char* cursor = text;
  char* lineName = nullptr;
  char* lineValue = nullptr;
  int found = 0;
  while (ParseVexaRcFormat(&cursor, &lineName, &lineValue) == 0) {
    if (lineValue && strcmp(lineName, name) == 0) {
      const size_t length = strlen(lineValue);
      *value = static_cast<char*>(SAFE_MALLOC(length + 1));
      memcpy(*value, lineValue, length + 1);
      found = 1;
      break;
    }
  }
  if (found) {
    DBG_PLAIN(10, "[%s] vexarc variable found '%s'='%s'", kFn, name, *value);
  } else {
    DBG_PLAIN(10, "[%s] vexarc variable not found '%s'", kFn, name);
  }
  if (text) SAFE_FREE(text);
  return found;
}

}  // extern "C"
