// Backup filesystem switch (see bdasw.h): the switch `bdaSwitch` and the records and
// globals its slots share (SysFile, SysVolume, the directory stack and SysPathName), the
// set-up call SysInit, and the path helpers of the switch's callers.
// Called by the volume backup, raw backup and browse agents and by OES plug-ins.
// Rule: SysPathName always holds the path of the directory on top of the stack up to
// that entry's pathLength; SysFullName and ReadDir only write behind it.
#include "da/bda/bdasw.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "da/bda/linuxops.h"
#include "da/bda/posixops.h"

CMN_SOURCE_ID("da/bda/bdasw.cpp");

namespace {

// What SysFullName returns for a name whose full path does not fit: it names nothing.
char tooLongPath[1];
// That path as a report shows it, and BdaShortPath's result.
char refusedShown[BDA_SHOWN_PATH_MAX + 4];
char shortShown[BDA_SHOWN_PATH_MAX + 4];

bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The text a + b + c shown in `out` (BDA_SHOWN_PATH_MAX + 4 bytes): whole when it fits,
// else its start, "..." and its end, each part of whole UTF-8 characters.
void Shorten(std::string_view a, std::string_view b, std::string_view c, char* out) {
  const size_t total = a.size() + b.size() + c.size();
  const auto at = [&](size_t i) {
    return i < a.size()              ? a[i]
           : i < a.size() + b.size() ? b[i - a.size()]
                                     : c[i - a.size() - b.size()];
  };
  size_t n = 0;
  if (total <= BDA_SHOWN_PATH_MAX) {
    for (size_t i = 0; i < total; ++i) out[n++] = at(i);
    out[n] = '\0';
    return;
  }
  constexpr size_t kPart = (BDA_SHOWN_PATH_MAX - 3) / 2;
  size_t head = kPart;
  while (head > 0 && IsUtf8Continuation(at(head))) --head;
  size_t tail = total - kPart;
  while (tail < total && IsUtf8Continuation(at(tail))) ++tail;
  for (size_t i = 0; i < head; ++i) out[n++] = at(i);
  for (const char dot : {'.', '.', '.'}) out[n++] = dot;
  for (size_t i = tail; i < total; ++i) out[n++] = at(i);
  out[n] = '\0';
}

// `text` without one trailing '/', unless the text is "/" itself.
std::string_view CutOneSlash(std::string_view text) {
  if (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

extern "C" {

BdaFsSwitch bdaSwitch = {};
BdaSysFile SysFile = {nullptr, SYS_FILE_CLOSED, 0, -1, 0, 0};
BdaSysVolume SysVolume = {};
BdaSysDirEntry SysDirArray[SYS_DIR_MAX] = {};
int32_t SysDirNext = 0;
char SysPathName[BDA_PATH_MAX] = {};

int name_limit = 0;
int XattrUfs = 0;
int previewOrBackup = 1;
int showPosixCapacity = 0;

int64_t BdaReadFileV(BdaSysFile* sysFile, const struct iovec* pieces, int count) {
  // The Linux layer reads the files themselves through the POSIX one.
  const bool posix = bdaSwitch.ReadFile == PosixReadFile ||
                     (bdaSwitch.ReadFile == LnxReadFile && sysFile && sysFile->object &&
                      !(sysFile->object->flags & FLAG_IS_XATTR));
  if (posix) return PosixReadFileV(sysFile, pieces, count);
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    if (pieces[i].iov_len == 0) continue;
    const int64_t got = bdaSwitch.ReadFile(sysFile, pieces[i].iov_base, pieces[i].iov_len);
    if (got <= 0) break;
    total += got;
    if (static_cast<uint64_t>(got) < pieces[i].iov_len) break;
  }
  return total;
}

int SysInit(void) {
  DBG_FCN_IN("SysInit", 10, "%s", "");
  SysFile = BdaSysFile{nullptr, SYS_FILE_CLOSED, 0, -1, 0, 0};
  PosixInit();
  const int result = LnxInit();
  DBG_FCN_OUT("SysInit", 10, "%d", result);
  return result;
}

int SysExit(void) { return 0; }

char* SysFullName(const char* name) {
  const std::string_view given(StrOrEmpty(name));
  if (SysDirNext <= 0) {
    const std::string_view path = given.size() > 1 ? CutOneSlash(given) : given;
    if (path.size() >= sizeof SysPathName) {
      name_limit = 1;
      Shorten(path, {}, {}, refusedShown);
      DBG_PLAIN(1, "SysFullName: path of %zu characters does not fit", path.size());
      return tooLongPath;
    }
    memmove(SysPathName, path.data(), path.size());
    SysPathName[path.size()] = '\0';
    return SysPathName;
  }
  const size_t dirLength = SysDirArray[SysDirNext - 1].pathLength;
  const bool slash = dirLength == 0 || SysPathName[dirLength - 1] != '/';
  const size_t total = dirLength + (slash ? 1 : 0) + given.size();
  if (total >= sizeof SysPathName) {
    SysPathName[dirLength] = '\0';
    name_limit = 1;
    Shorten(std::string_view(SysPathName, dirLength), slash ? "/" : "", given, refusedShown);
    DBG_PLAIN(1, "SysFullName: %s/%.64s... (%zu characters) does not fit", SysPathName,
              given.data(), total);
    return tooLongPath;
  }
  char* out = SysPathName + dirLength;
  if (slash) *out++ = '/';
  memmove(out, given.data(), given.size());
  out[given.size()] = '\0';
  return SysPathName;
}

const char* SysRefusedName(void) { return refusedShown; }

const char* BdaShortPath(const char* path) {
  Shorten(StrOrEmpty(path), {}, {}, shortShown);
  return shortShown;
}

int CmpMntPoints(char* a, char* b) {
  char empty[1] = {'\0'};
  char* texts[2] = {a ? a : empty, b ? b : empty};
  for (char* text : texts) {
    const size_t length = strlen(text);
    if (length > 1 && text[length - 1] == '/') text[length - 1] = '\0';
  }
  return strcmp(texts[0], texts[1]);
}

char* FakePathConvert(const char* path, char* out, const char* realPrefix, const char* fakePrefix) {
  if (!out) return nullptr;
  out[0] = '\0';
  if (!path) return nullptr;
  const std::string_view whole(path);
  std::string_view real(StrOrEmpty(realPrefix));
  while (!real.empty() && real.back() == '/') real.remove_suffix(1);
  std::string_view fake(StrOrEmpty(fakePrefix));
  while (!fake.empty() && fake.back() == '/') fake.remove_suffix(1);

  std::string_view rest = whole;
  if (whole.substr(0, real.size()) == real &&
      (whole.size() == real.size() || whole[real.size()] == '/')) {
    rest.remove_prefix(real.size());
  } else {
    DBG_PLAIN(1, "FakePathConvert: %s is not below %s; kept unchanged", path,
              StrOrNullText(realPrefix));
    fake = {};
  }
  if (fake.size() + rest.size() >= BDA_PATH_MAX) {
    DBG_PLAIN(1, "FakePathConvert: %s under %s does not fit", path, StrOrNullText(fakePrefix));
    return nullptr;
  }
  char* const end = std::copy(rest.begin(), rest.end(), std::copy(fake.begin(), fake.end(), out));
  *end = '\0';
  if (out[0] == '\0' && !whole.empty()) strcpy(out, "/");  // the prefix itself under "/"
  return out;
}

}  // extern "C"
