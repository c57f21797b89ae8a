// Checkpoint restart of the volume restore (see rdackp.h): per restore tree a file of two
// alternating CkpSlot records mapped into memory, rewritten at every object update and
// object end; message 1200 to the session manager; on a resumed restore the failed
// session's files are loaded, moved into the current session and used to skip what that
// session finished. Called by the main program, the record loop and selection.
// Rules: a checkpoint file is never trusted: every slot is CRC-checked and every field
// bounded before use. Files are opened with O_NOFOLLOW inside directories that belong to
// the agent's user and are not writable by others. Failures during a restore only end
// checkpointing (AbortCheckpointing); failures while loading end the agent (RdaExit (3)).
#include "da/rda/rdackp.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "cmn/cat/msgids.h"
#include "cmn/cmndirs.h"
#include "cmn/cmnsrc.h"
#include "cmn/crc.h"
#include "cmn/dbg.h"
#include "cmn/env.h"
#include "cmn/erh.h"
#include "cmn/kz2file.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/strmsg.h"
#include "da/dacmn/dacmn.h"
#include "da/rda/rdaconflict.h"
#include "da/rda/rdaopt.h"
#include "da/rda/rdastat.h"
#include "da/rda/rdasw.h"
#include "da/rda/volrestore.h"

CMN_SOURCE_ID("da/rda/rdackp.cpp");

namespace {

constexpr int kTrace = 70;

constexpr size_t kPathMax = PATH_MAX;
constexpr size_t kCrcBytes = offsetof(CkpSlot, crc);
constexpr size_t kPathChars = CKP_PATH_SIZE - 2;  // longest path a slot holds

// The base directory as read by CkpInitialisation (KZ2CHECKPOINTDIR or the default);
// empty until first needed.
char ckpBase[kPathMax];
// 0 when the current object's name did not fit CkpCtx.currentObject: such an object is
// not checkpointed and never equals a checkpoint object.
bool currentFits = true;

int64_t Now() { return static_cast<int64_t>(rdaStatClock ? rdaStatClock() : time(nullptr)); }

char* HeapCopy(std::string_view text) {
  char* const copy = static_cast<char*>(SAFE_MALLOC(text.size() + 1));
  if (!text.empty()) memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

// Copies `text` into `out` of `size` bytes; false (out cut) when it does not fit.
bool CopyText(char* out, size_t size, std::string_view text) {
  if (size == 0) return false;
  const size_t n = text.size() < size ? text.size() : size - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
  return n == text.size();
}

// out := a + "/" + b; false when it does not fit.
bool JoinPath(char* out, size_t size, std::string_view a, std::string_view b) {
  if (a.size() + 1 + b.size() >= size) {
    if (size > 0) out[0] = '\0';
    return false;
  }
  memcpy(out, a.data(), a.size());
  out[a.size()] = '/';
  memcpy(out + a.size() + 1, b.data(), b.size());
  out[a.size() + 1 + b.size()] = '\0';
  return true;
}

const char* TextOr(const char* text, const char* fallback) { return text ? text : fallback; }

size_t SlotSize() { return CkpSlotSize(sysconf(_SC_PAGESIZE)); }

int TreeCount() {
  return opt.trees.entries && opt.trees.count > 0 ? static_cast<int>(opt.trees.count) : 0;
}

const RdaTreeEntry* Tree(int index) {
  if (index < 0 || index >= TreeCount()) return nullptr;
  const RdaTreeEntry* const tree = opt.trees.entries[index];
  return tree && tree->name ? tree : nullptr;
}

CkpTreeCtx* TreeCtx(int index) {
  if (!CkpCtx.trees || index < 0 || index >= CkpCtx.treeCount) return nullptr;
  return &CkpCtx.trees[index];
}

bool IsDirType(uint32_t type) {
  return type == OBJ_DIR || type == RDA_OBJ_DIR_PLUS || type == RDA_OBJ_DIR_11;
}

// ---- Names -----------------------------------------------------------------------------

// The 21-character name of the tree file: H(start time, tree path, relocation).
bool TreeFileName(const char* treePath, const char* relocation, char out[CKP_HASH_TEXT_SIZE]) {
  const int32_t start = opt.startTime;
  const char* const tree = TextOr(treePath, "");
  const char* const reloc = TextOr(relocation, "");
  const void* const parts[] = {&start, tree, reloc};
  const size_t lengths[] = {sizeof start, strlen(tree), strlen(reloc)};
  CkpHashName(parts, lengths, 3, out);
  return out[0] != '\0';
}

// The relocation text of a tree: its -as name followed by its -into directory.
void Relocation(const RdaTreeEntry* tree, char* out, size_t size) {
  out[0] = '\0';
  if (!tree->as && !tree->into) return;
  const std::string_view as = TextOr(tree->as, "");
  const std::string_view into = TextOr(tree->into, "");
  if (as.size() + into.size() >= size) return;
  memcpy(out, as.data(), as.size());
  memcpy(out + as.size(), into.data(), into.size());
  out[as.size() + into.size()] = '\0';
}

bool TreeFilePath(const char* sessionId, const char* treePath, const char* relocation, char* out,
                  size_t size) {
  char session[kPathMax];
  char name[CKP_HASH_TEXT_SIZE];
  return CkpSessionDir(sessionId, session, sizeof session) &&
         TreeFileName(treePath, relocation, name) && JoinPath(out, size, session, name);
}

// ---- Directories -----------------------------------------------------------------------

// Creates `path` (0700) when missing; true when it is then a directory (not a link) of
// the agent's user that group and others cannot write.
bool MakeOwnDirectory(const char* path) {
  if (mkdir(path, CKP_DIR_MODE) != 0 && errno != EEXIST) {
    DBG_PLAIN(kTrace, "[%s] [CKP] mkdir %s failed, errno=%d", "MakeOwnDirectory", path, errno);
    return false;
  }
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    DBG_PLAIN(kTrace, "[%s] [CKP] %s is not a private directory of this user (mode %o, uid %u)",
              "MakeOwnDirectory", path, unsigned(st.st_mode), unsigned(st.st_uid));
    return false;
  }
  return true;
}

// A running restore holds its session directory (and, resumed, the failed session's, until it
// has moved its files) open with a shared lock: RemoveCheckpoints of another restore of the
// same object takes only directories whose lock it can have alone, so that it never removes
// the checkpoints of a session that still runs. The lock goes with the descriptor, also when
// the process is killed.
int sessionLockFd = -1;
int resumedLockFd = -1;

void LetGo(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Holds directory `path` with a shared lock; the descriptor, or -1. A directory that another
// restore removed between its creation and the lock is made again.
int HoldSessionDirectory(const char* path) {
  for (int tries = 0; tries < 3; ++tries) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc;
    do {
      rc = flock(fd, LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    struct stat st;
    if (rc == 0 && fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    close(fd);
    if (rc != 0 || !MakeOwnDirectory(path)) return -1;
  }
  return -1;
}

// Removes one entry of a directory without following a link.
void RemoveEntry(int dirFd, const char* dirPath, const char* name) {
  struct stat st;
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  char path[kPathMax];
  int rc = 0;
  if (S_ISDIR(st.st_mode)) {
    rc = JoinPath(path, sizeof path, dirPath, name) ? KZ2_DeleteDirectory(path, KZ2_DELETE_TREE)
                                                    : -1;
  } else {
    rc = unlinkat(dirFd, name, 0);
  }
  if (rc != 0)
    DBG_PLAIN(kTrace, "[%s] [CKP] cannot remove %s/%s", "RemoveCheckpoints", dirPath, name);
}

// ---- The open tree file ----------------------------------------------------------------

void CloseTreeFile() {
  if (CkpFileCtx.slots[0]) munmap(CkpFileCtx.slots[0], 2 * CkpFileCtx.slotSize);
  CkpFileCtx.slots[0] = CkpFileCtx.slots[1] = nullptr;
  if (CkpFileCtx.descriptor >= 0) kz2FileSys.close(CkpFileCtx.descriptor);
  CkpFileCtx.descriptor = -1;
  CkpFileCtx.tree = -1;
}

// Writes `length` zero bytes from the file's current offset.
bool WriteZeros(int fd, size_t length) {
  static const char zeros[4096] = {};
  while (length > 0) {
    const size_t chunk = length < sizeof zeros ? length : sizeof zeros;
    const ssize_t n = kz2FileSys.write(fd, zeros, chunk);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) errno = ENOSPC;
      return false;
    }
    length -= static_cast<size_t>(n);
  }
  return true;
}

// ---- Loading ---------------------------------------------------------------------------

// `path` is `place` or lies below it (whole components; "/" holds every absolute path).
bool AtOrBelow(std::string_view path, std::string_view place) {
  while (place.size() > 1 && place.back() == '/') place.remove_suffix(1);
  if (place.empty() || path.substr(0, place.size()) != place) return false;
  return path.size() == place.size() || place.back() == '/' || path[place.size()] == '/';
}

// Where a restore tree writes: below its -into directory, its -as name, the section's new
// name, or (without relocation) inside the tree itself, as selection matches it.
bool InTreeOutput(const RdaTreeEntry* tree, std::string_view path) {
  if (tree->into) return AtOrBelow(path, tree->into);
  if (tree->as) return AtOrBelow(path, tree->as);
  const RdaNameEntry* const section =
      opt.sections.count > 0 && opt.sections.entries ? opt.sections.entries[0] : nullptr;
  if (section && section->newName) return AtOrBelow(path, section->newName);
  const std::string_view name(tree->name);
  return path.substr(0, name.size()) == name || AtOrBelow(path, name);
}

// A path a checkpoint may name: one the restore itself writes, inside the output of one of
// its trees. The failed session's file decides which objects are recreated and which
// directories get times back: it never reaches anything outside.
bool InsideOutput(std::string_view path) {
  for (int i = 0; i < TreeCount(); ++i) {
    if (const RdaTreeEntry* const tree = Tree(i); tree && InTreeOutput(tree, path)) return true;
  }
  return false;
}

// Whole path components: empty, or absolute without "." or ".." components and inside the
// restore's output.
bool PathAcceptable(std::string_view path) {
  if (path.empty()) return true;
  if (path[0] != '/') return false;
  size_t at = 1;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "." || part == "..") return false;
    at = end + 1;
  }
  return InsideOutput(path);
}

bool StatusKnown(int32_t status) {
  switch (status) {
    case -1:
    case RS_NONE:
    case RS_CREATE:
    case RS_EXIST:
    case RS_NO_OVERWRITE:
    case RS_CREATE_ERROR:
    case RS_CONFLICT:
    case RS_INCOMPLETE:
      return true;
    default:
      return false;
  }
}

bool ApplyKnown(int32_t apply) {
  return apply == -1 || apply == RDA_APPLY_NONE || apply == RDA_APPLY_ALL ||
         apply == RDA_APPLY_TIMES;
}

// A slot that was written (counter not 0), whose CRC holds and whose fields are in range.
bool SlotUsable(const CkpSlot& slot, int index) {
  static const char kFn[] = "CheckpointFileLoadAndMove";
  if (slot.writeCounter == 0) return false;
  if (slot.crc != CmnGenerateCRC(&slot, kCrcBytes)) {
    DBG_PLAIN(kTrace, "[%s] [CKP] ERROR in CRC of slot %d\n", kFn, index);
    return false;
  }
  const char* const objectEnd =
      static_cast<const char*>(memchr(slot.object, '\0', CKP_OBJECT_SIZE));
  const char* const pathEnd = static_cast<const char*>(memchr(slot.path, '\0', kPathChars + 1));
  const bool ok =
      slot.state >= CKP_STATE_UPDATE && slot.state <= CKP_STATE_TREE_DONE &&
      StatusKnown(slot.conflictS) && ApplyKnown(slot.conflictA) && objectEnd && pathEnd &&
      PathAcceptable(std::string_view(slot.path, static_cast<size_t>(pathEnd - slot.path))) &&
      slot.hardlinksPending >= 0 && slot.numTimestamps <= CKP_TIMESTAMPS &&
      slot.numSkippedTimestamps <= CKP_PATH_SIZE &&
      (slot.numSkippedTimestamps == 0 || slot.numTimestamps == CKP_TIMESTAMPS);
  if (!ok) DBG_PLAIN(kTrace, "[%s] [CKP] slot %d holds values out of range\n", kFn, index);
  return ok;
}

void ClearTreeCtx(CkpTreeCtx* t) {
  SAFE_FREE(t->object);
  SAFE_FREE(t->objectPrecise);
  if (t->timestamps) {
    for (int32_t i = 0; i < t->numTimestamps; ++i) SAFE_FREE(t->timestamps[i].directory);
    SAFE_FREE(t->timestamps);
  }
  *t = CkpTreeCtx{};
}

// A tree without a checkpoint: it is restored from its beginning.
void SetTreeFromStart(CkpTreeCtx* t) {
  ClearTreeCtx(t);
  t->object = HeapCopy("");
  t->objectPrecise = HeapCopy("");
  t->ckpReached = CKP_PASSED;
}

// The directory of active-restore level `level` of `path`: its first level + 1 components
// ("" when the path has fewer).
std::string_view LevelDirectory(std::string_view path, int level) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t at = 0;
  for (int i = 0; i <= level; ++i) {
    if (at >= path.size() || path[at] != '/') return {};
    const size_t next = path.find('/', at + 1);
    at = next == std::string_view::npos ? path.size() : next;
  }
  return path.substr(0, at);
}

void FillTreeCtx(CkpTreeCtx* t, const CkpSlot& slot) {
  ClearTreeCtx(t);
  t->object = HeapCopy(slot.object);
  t->objectPrecise = HeapCopy(slot.path);
  t->state = slot.state;
  t->conflictS = slot.conflictS;
  t->conflictA = slot.conflictA;
  t->ckpReached = CKP_NOT_REACHED;
  t->numTimestamps = static_cast<int32_t>(slot.numTimestamps);
  t->numSkippedTimestamps = static_cast<int32_t>(slot.numSkippedTimestamps);
  if (t->numTimestamps > 0) {
    t->timestamps =
        static_cast<CkpTimestamp*>(SAFE_MALLOC(sizeof(CkpTimestamp) * size_t(t->numTimestamps)));
    for (int32_t i = 0; i < t->numTimestamps; ++i) {
      // The levels above the output (the -into directory's parents, the directories above
      // a tree restored in place) keep no time: they are not the restore's to change.
      const std::string_view directory = LevelDirectory(slot.path, i);
      t->timestamps[i].directory =
          directory.empty() || InsideOutput(directory) ? HeapCopy(directory) : nullptr;
      t->timestamps[i].flag = slot.timestampFlags[i];
      t->timestamps[i].mtime = slot.timestamps[i];
    }
  }
}

[[noreturn]] void LoadFailed(int tree) {
  const RdaTreeEntry* const entry = Tree(tree);
  ERH_REPORT_MSG("CheckpointFileLoadAndMove", ERH_LEVEL_MAJOR, kMsgRdaLoadFailed,
                 entry ? entry->name : "", TextOr(opt.name, "(unnamed)"));
  RdaExit(3);
}

// Reads `length` bytes from the start of an open file; false on error or end of file.
bool ReadAll(int fd, char* buffer, size_t length) {
  while (length > 0) {
    const ssize_t n = kz2FileSys.read(fd, buffer, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// ---- Resumed selection -----------------------------------------------------------------

// The tree context of the current object for a resumed restore, or null.
CkpTreeCtx* CurrentTreeCtx() {
  if (!CkpCtx.resumed) return nullptr;
  return TreeCtx(CkpGetTreeIndex(CkpCtx.currentObject));
}

bool CurrentIsCheckpointObject(const CkpTreeCtx* t) {
  return currentFits && t->object && strcmp(CkpCtx.currentObject, t->object) == 0;
}

// The object that was being restored when the failed session stopped: recreated from
// its beginning when that session was writing it, else that session's decision stands.
int RecreateInProgress(const CkpTreeCtx* t, const char* name, int* create, int32_t* status,
                       uint32_t* apply) {
  static const char kFn[] = "Ckp_OverrideResolveConflict";
  const uint32_t savedApply = t->conflictA < 0 ? uint32_t(RDA_APPLY_NONE) : uint32_t(t->conflictA);
  if (t->conflictS != RS_CREATE && t->conflictS != RS_EXIST) {
    *status = t->conflictS < 0 || t->conflictS == RS_NONE ? RS_CONFLICT : t->conflictS;
    *apply = savedApply;
    *create = 0;
    DBG_PLAIN(kTrace, "[%s] [CKP] the failed session did not restore '%s' (status %d)\n", kFn, name,
              int(t->conflictS));
    return 1;
  }
  int32_t type = 0;
  const bool exists = bdaSwitch.CheckExist && bdaSwitch.CheckExist(name, &type) == 1;
  if (!exists) {
    *status = RS_CREATE;
    *apply = RDA_APPLY_ALL;
    *create = 1;
  } else if (IsDirType(uint32_t(type))) {
    *status = RS_EXIST;
    *apply = t->conflictA < 0 ? uint32_t(RDA_APPLY_ALL) : savedApply;
    *create = 0;
  } else if (type == OBJ_SLNK && opt.followSlink && t->conflictS == RS_EXIST) {
    // -slink kept the link and wrote through it: so again.
    *status = RS_EXIST;
    *apply = savedApply;
    *create = 1;
  } else if (type == OBJ_FILE) {
    // Its data come again in full: written under a temporary name that replaces what
    // stands there once whole where the switch layer can (the failed session never placed
    // its copy: what stands there is the object it was to replace), else opened with
    // truncation by the switch's CreateObject.
    const bool whole = sysReplaceWhenWhole && sysReplaceWhenWhole(OBJ_FILE, name) == 1;
    *status = whole ? RS_CREATE : RS_EXIST;
    *apply = RDA_APPLY_ALL;
    *create = 1;
  } else if (bdaSwitch.FullDeleteTree && bdaSwitch.FullDeleteTree(name) == 1) {
    *status = RS_CREATE;
    *apply = RDA_APPLY_ALL;
    *create = 1;
  } else {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaNotRemoved, name);
    *status = RS_CONFLICT;
    *apply = RDA_APPLY_NONE;
    *create = 0;
  }
  DBG_PLAIN(kTrace, "[%s] [CKP] '%s' is recreated: status %d, create %d\n", kFn, name, int(*status),
            *create);
  return 1;
}

}  // namespace

extern "C" {

CkpContext CkpCtx;
CkpFileContext CkpFileCtx = {0, -1, -1, {nullptr, nullptr}, 0, 0, {0}, 0, 0};
int ckpFlushInterval = CKP_DEFAULT_INTERVAL;
int ckpUpdateInterval = CKP_DEFAULT_INTERVAL;

// ---- SHA-1 -----------------------------------------------------------------------------

int CV_SHA1_Init(CV_SHA1_CTX* context) {
  if (!context) return 0;
  EVP_MD_CTX* const md = EVP_MD_CTX_new();
  if (md && EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 1) {
    context->digest = md;
    return 1;
  }
  EVP_MD_CTX_free(md);
  context->digest = nullptr;
  return 0;
}

int CV_SHA1_Update(CV_SHA1_CTX* context, const void* data, size_t length) {
  if (!context || !context->digest || (!data && length > 0)) return 0;
  if (length == 0) return 1;
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context->digest), data, length) == 1 ? 1 : 0;
}

int CV_SHA1_Final(uint8_t digest[CKP_HASH_BYTES], CV_SHA1_CTX* context) {
  if (!context || !context->digest) return 0;
  EVP_MD_CTX* const md = static_cast<EVP_MD_CTX*>(context->digest);
  unsigned int length = 0;
  unsigned char out[EVP_MAX_MD_SIZE];
  const int ok = EVP_DigestFinal_ex(md, out, &length) == 1 && length == CKP_HASH_BYTES;
  EVP_MD_CTX_free(md);
  context->digest = nullptr;
  if (ok && digest) memcpy(digest, out, CKP_HASH_BYTES);
  return ok && digest ? 1 : 0;
}

void CkpHashName(const void* const* parts, const size_t* lengths, int count,
                 char out[CKP_HASH_TEXT_SIZE]) {
  out[0] = '\0';
  CV_SHA1_CTX context{};
  if (!CV_SHA1_Init(&context)) return;
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) ok = CV_SHA1_Update(&context, parts[i], lengths[i]) == 1;
  uint8_t digest[CKP_HASH_BYTES];
  if (!CV_SHA1_Final(digest, &context) || !ok) {
    DBG_PLAIN(kTrace, "[%s] [CKP] SHA-1 failed", "CkpHashName");
    return;
  }
  CkpDigestText(digest, out);
}

// ---- Paths -----------------------------------------------------------------------------

void CkpSanitiseId(const char* id, char* out, size_t size) {
  if (!out || size == 0) return;
  const std::string_view text = TextOr(id, "");
  const bool dotsOnly = text.find_first_not_of('.') == std::string_view::npos;
  if (text.empty()) {
    CopyText(out, size, "_");
    return;
  }
  size_t n = 0;
  for (; n < text.size() && n + 1 < size; ++n) {
    const char c = text[n];
    out[n] = dotsOnly || c == '/' || c == '\\' || c == ':' || c == ' ' ? '_' : c;
  }
  out[n] = '\0';
}

int CkpBaseDir(char* out, size_t size) {
  if (ckpBase[0] == '\0') {
    const char* const env = getenv("KZ2CHECKPOINTDIR");
    if (env && env[0] != '\0') {
      CopyText(ckpBase, sizeof ckpBase, env);
    } else {
      CmnInitDirs();
      JoinPath(ckpBase, sizeof ckpBase, cmnZorTmp, "Checkpoint");
    }
    // "dir/" and "dir" name the same place.
    for (size_t n = strlen(ckpBase); n > 1 && ckpBase[n - 1] == '/'; --n) ckpBase[n - 1] = '\0';
  }
  if (ckpBase[0] == '\0') return 0;
  return out && CopyText(out, size, ckpBase) ? 1 : 0;
}

int CkpObjectDir(char* out, size_t size) {
  char base[kPathMax];
  if (!CkpBaseDir(base, sizeof base)) return 0;
  const char* const volume = TextOr(opt.volume, "/");
  const char* const name = TextOr(opt.name, "(unnamed)");
  const void* const parts[] = {volume, name};
  const size_t lengths[] = {strlen(volume), strlen(name)};
  char hashed[CKP_HASH_TEXT_SIZE];
  CkpHashName(parts, lengths, 2, hashed);
  return hashed[0] != '\0' && out && JoinPath(out, size, base, hashed) ? 1 : 0;
}

int CkpSessionDir(const char* sessionId, char* out, size_t size) {
  char objectDir[kPathMax];
  char session[kPathMax];
  if (!CkpObjectDir(objectDir, sizeof objectDir)) return 0;
  if (strlen(TextOr(sessionId, "")) >= sizeof session) return 0;
  CkpSanitiseId(sessionId, session, sizeof session);
  return out && JoinPath(out, size, objectDir, session) ? 1 : 0;
}

int CkpTreeFile(const char* sessionId, int tree, char* out, size_t size) {
  const RdaTreeEntry* const entry = Tree(tree);
  if (!entry || !out) return 0;
  char relocation[2 * kPathMax];
  Relocation(entry, relocation, sizeof relocation);
  return TreeFilePath(sessionId, entry->name, relocation, out, size) ? 1 : 0;
}

// ---- Start -----------------------------------------------------------------------------

void CkpContextInit(void) {
  CkpFree();
  CkpCtx = CkpContext{};
  CkpFileCtx = CkpFileContext{};
  CkpFileCtx.descriptor = -1;
  CkpFileCtx.tree = -1;
  ckpBase[0] = '\0';
  currentFits = true;
}

void CkpInitialisation(void) {
  static const char kFn[] = "CkpInitialisation";
  getCkpStatusHook = Ckp_CheckCorruptedFileCornerCase;
  CkpCtx.resumed = opt.resume && opt.resume[0] ? 1 : 0;
  DBG_PLAIN(kTrace, "[%s] [CKP] Resumed restore == %d\n", kFn, int(CkpCtx.resumed));
  if (CkpCtx.resumed) {
    const int count = TreeCount();
    CkpCtx.trees = count > 0
                       ? static_cast<CkpTreeCtx*>(SAFE_CALLOC(size_t(count), sizeof(CkpTreeCtx)))
                       : nullptr;
    CkpCtx.treeCount = CkpCtx.trees ? count : 0;
    for (int i = 0; i < CkpCtx.treeCount; ++i) SetTreeFromStart(&CkpCtx.trees[i]);
  }
  if (opt.startTime == 0) {
    if (CkpCtx.resumed) {
      DBG_PLAIN(kTrace, "Missing parameter startTime which is needed for Resumed Restore.");
      RdaExit(3);
    }
    DBG_PLAIN(kTrace, "[%s] [CKP] Checkpointing disabled.\n", kFn);
    CkpCtx.aborted = 1;
    return;
  }
  ckpFlushInterval = CKP_DEFAULT_INTERVAL;
  ckpUpdateInterval = CKP_DEFAULT_INTERVAL;
  EnvReadInt("KZ2CHECKPOINTFLUSHINTERVAL", &ckpFlushInterval);
  EnvReadInt("KZ2CHECKPOINTUPDATEINTERVAL", &ckpUpdateInterval);
  if (ckpFlushInterval < 0) ckpFlushInterval = 0;
  if (ckpUpdateInterval < 0) ckpUpdateInterval = 0;
  ckpBase[0] = '\0';

  if (!opt.preview) {
    char base[kPathMax];
    char objectDir[kPathMax];
    char sessionDir[kPathMax];
    const char* failed = nullptr;
    const char* shown = "";
    if (!CkpBaseDir(base, sizeof base) || !MakeOwnDirectory(base)) {
      failed = "Cannot create directory %s";
      shown = base;
    } else if (!CkpObjectDir(objectDir, sizeof objectDir) || !MakeOwnDirectory(objectDir)) {
      failed = "Cannot create ObjDir %s";
      shown = objectDir;
    } else if (!CkpSessionDir(opt.sessionId, sessionDir, sizeof sessionDir) ||
               !MakeOwnDirectory(sessionDir)) {
      failed = "Cannot create sessionDir %s";
      shown = sessionDir;
    }
    if (!failed) {
      LetGo(sessionLockFd);
      sessionLockFd = HoldSessionDirectory(sessionDir);
      if (sessionLockFd < 0) {
        failed = "Cannot lock sessionDir %s";
        shown = sessionDir;
      }
    }
    // The failed session's files stay where they are until they are moved.
    char resumedDir[kPathMax];
    LetGo(resumedLockFd);
    if (!failed && CkpCtx.resumed && CkpSessionDir(opt.resume, resumedDir, sizeof resumedDir))
      resumedLockFd = HoldSessionDirectory(resumedDir);
    if (failed) {
      DBG_PLAIN(kTrace, failed, shown);
      DBG_PLAIN(kTrace, ". Aborting Checkpointing. Return");
      AbortCheckpointing();
    }
  }
  if (!CkpCtx.resumed) {
    if (!CkpCtx.aborted) RemoveCheckpoints();
    return;
  }
  for (int i = 0; i < CkpCtx.treeCount; ++i)
    CheckpointFileLoadAndMove(opt.resume, opt.sessionId, i);
  LetGo(resumedLockFd);
}

void RemoveCheckpoints(void) {
  static const char kFn[] = "RemoveCheckpoints";
  if (opt.preview) return;
  char objectDir[kPathMax];
  char keep[kPathMax];
  if (!CkpObjectDir(objectDir, sizeof objectDir)) return;
  CkpSanitiseId(opt.sessionId, keep, sizeof keep);
  const int fd = open(objectDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* const dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!dir) {
    DBG_PLAIN(kTrace, "[%s] [CKP] FindFirstFile failed, err=%d", kFn, errno);
    if (fd >= 0) close(fd);
    return;
  }
  for (;;) {
    errno = 0;
    const struct dirent* const entry = readdir(dir);
    if (!entry) break;
    const char* const name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, keep) == 0) continue;
    // A session's directory goes only while no running restore holds it.
    const int held = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (held >= 0 && flock(held, LOCK_EX | LOCK_NB) != 0) {
      DBG_PLAIN(kTrace, "[%s] [CKP] session %s is running: its checkpoints stay", kFn, name);
      close(held);
      continue;
    }
    RemoveEntry(dirfd(dir), objectDir, name);
    if (held >= 0) close(held);
  }
  closedir(dir);
}

// ---- Loading the failed session --------------------------------------------------------

void CheckpointFileLoadAndMove(const char* oldSession, const char* newSession, int tree) {
  static const char kFn[] = "CheckpointFileLoadAndMove";
  CkpTreeCtx* const t = TreeCtx(tree);
  const RdaTreeEntry* const entry = Tree(tree);
  if (!t || !entry) return;
  SetTreeFromStart(t);
  char oldPath[kPathMax];
  char newPath[kPathMax];
  if (!CkpTreeFile(oldSession, tree, oldPath, sizeof oldPath) ||
      !CkpTreeFile(newSession, tree, newPath, sizeof newPath))
    LoadFailed(tree);

  const int fd = kz2FileSys.open(oldPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT) {
    DBG_PLAIN(kTrace, "Checkpoint file for tree %s doesn't exist. Resuming from start of tree",
              entry->name);
    return;
  }
  if (fd < 0) {
    DBG_PLAIN(kTrace, "[%s] [CKP] cannot open %s, errno=%d", kFn, oldPath, errno);
    LoadFailed(tree);
  }
  const size_t slotSize = SlotSize();
  struct stat st;
  const bool regular = kz2FileSys.fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size == 0) {
    // Created, and the failed session stopped before it wrote anything.
    kz2FileSys.close(fd);
    DBG_PLAIN(kTrace, "Checkpoint file for tree %s is empty. Resuming from start of tree",
              entry->name);
    return;
  }
  char* const buffer = regular && uint64_t(st.st_size) >= 2 * slotSize
                           ? static_cast<char*>(SAFE_MALLOC(2 * slotSize))
                           : nullptr;
  const bool read = buffer && ReadAll(fd, buffer, 2 * slotSize);
  kz2FileSys.close(fd);
  if (!read) {
    DBG_PLAIN(kTrace, "[%s] [CKP] %s is not a complete checkpoint file", kFn, oldPath);
    SAFE_FREE(buffer);
    LoadFailed(tree);
  }
  CkpSlot slots[2];
  memcpy(&slots[0], buffer, sizeof(CkpSlot));
  memcpy(&slots[1], buffer + slotSize, sizeof(CkpSlot));
  SAFE_FREE(buffer);

  if (slots[0].writeCounter == 0 && slots[1].writeCounter == 0) {
    DBG_PLAIN(kTrace,
              "Checkpoint file for tree %s holds no checkpoint. Resuming from start of tree",
              entry->name);
    return;
  }
  const bool usable[2] = {SlotUsable(slots[0], 0), SlotUsable(slots[1], 1)};
  if (!usable[0] && !usable[1]) LoadFailed(tree);
  const int newer = !usable[0]                                      ? 1
                    : !usable[1]                                    ? 0
                    : slots[1].writeCounter > slots[0].writeCounter ? 1
                                                                    : 0;
  const CkpSlot& slot = slots[newer];
  FillTreeCtx(t, slot);
  DBG_PLAIN(kTrace, "[%s] [CKP] tree %s: slot %d, state %d, object '%s', path '%s'\n", kFn,
            entry->name, newer, int(slot.state), slot.object, slot.path);

  // The new session's directory exists only when checkpointing goes on in this run.
  if (!opt.preview && !CkpCtx.aborted && strcmp(oldPath, newPath) != 0 &&
      kz2FileSys.rename(oldPath, newPath) != 0) {
    DBG_PLAIN(kTrace, "[%s] [CKP] rename %s to %s failed, errno=%d", kFn, oldPath, newPath, errno);
    LoadFailed(tree);
  }
  if (slot.hardlinksPending > 0) {
    DBG_PLAIN(kTrace,
              "At time of crash there were pending hardlinks to be restored. Terminating resume.");
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MAJOR, kMsgRdaHardlinksPending);
    RdaExit(3);
  }
}

// ---- Writing ---------------------------------------------------------------------------

int CheckpointFileInit(const char* treePath, const char* relocation) {
  static const char kFn[] = "CheckpointFileInit";
  CloseTreeFile();
  CkpFileCtx.writeCounter = 0;
  CkpFileCtx.nextSlot = 0;
  CkpFileCtx.lastPath[0] = '\0';
  CkpFileCtx.slotSize = SlotSize();
  const size_t fileSize = 2 * CkpFileCtx.slotSize;
  char path[kPathMax];
  int fd = -1;
  if (TreeFilePath(opt.sessionId, treePath, relocation, path, sizeof path))
    fd = kz2FileSys.open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                         CKP_FILE_MODE);
  struct stat st;
  // Truncated only once it is known to be our own plain file with no other name.
  if (fd < 0 || kz2FileSys.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      st.st_nlink != 1 || ftruncate(fd, 0) != 0 || fchmod(fd, CKP_FILE_MODE) != 0) {
    DBG_PLAIN(kTrace, "Error opening checkpoint file during init");
    DBG_PLAIN(kTrace, "[%s] [CKP] failed, errcode=%d", kFn, errno);
    if (fd >= 0) kz2FileSys.close(fd);
    AbortCheckpointing();
    return 0;
  }
  // Every byte is written (not one at the end), so that the blocks exist: a store into the
  // mapping must never meet an unallocated block on a full file system.
  void* mapped = MAP_FAILED;
  if (WriteZeros(fd, fileSize) && kz2FileSys.fstat(fd, &st) == 0 &&
      uint64_t(st.st_size) >= fileSize)
    mapped = mmap(nullptr, fileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    DBG_PLAIN(kTrace, "Error writing checkpoint file %s", path);
    DBG_PLAIN(kTrace, "[%s] [CKP] failed, errcode=%d", kFn, errno);
    kz2FileSys.close(fd);
    AbortCheckpointing();
    return 0;
  }
  CkpFileCtx.descriptor = fd;
  CkpFileCtx.slots[0] = static_cast<CkpSlot*>(mapped);
  CkpFileCtx.slots[1] =
      reinterpret_cast<CkpSlot*>(static_cast<char*>(mapped) + CkpFileCtx.slotSize);
  return 1;
}

void CheckpointFileWrite(int32_t state, const char* object, const char* path, int32_t conflictS,
                         int32_t conflictA) {
  if (CkpFileCtx.descriptor < 0 || !CkpFileCtx.slots[0]) return;
  const int index = CkpFileCtx.nextSlot == 1 ? 1 : 0;
  CkpSlot* const slot = CkpFileCtx.slots[index];
  char written[CKP_PATH_SIZE];
  CopyText(written, sizeof written,
           state == CKP_STATE_END ? std::string_view(CkpFileCtx.lastPath) : TextOr(path, ""));
  written[kPathChars] = '\0';

  memset(slot, 0, sizeof *slot);
  slot->writeCounter = ++CkpFileCtx.writeCounter;
  CopyText(slot->object, sizeof slot->object, TextOr(object, ""));
  CopyText(slot->path, sizeof slot->path, written);
  slot->state = state;
  slot->conflictS = conflictS;
  slot->conflictA = conflictA;
  slot->hardlinksPending = CkpCtx.hardlinksPending;

  const int32_t deepest = SysActNext > OldSysActNext ? SysActNext : OldSysActNext;
  int64_t depth = int64_t(deepest) + 1;
  if (depth <= 1) depth = 0;
  const uint32_t saved = depth < CKP_TIMESTAMPS ? uint32_t(depth) : uint32_t(CKP_TIMESTAMPS);
  slot->numTimestamps = saved;
  slot->numSkippedTimestamps = uint32_t(depth - saved);
  for (uint32_t i = 0; i < saved; ++i) {
    if (!SysActArray || int64_t(i) >= SysActSize) break;
    const RdaActElement& element = SysActArray[i];
    if (element.applyAttr != RDA_APPLY_NONE && IsDirType(element.objType))
      slot->timestamps[i] = element.objTime[RDA_TIME_MTIME];
  }
  slot->crc = CmnGenerateCRC(slot, kCrcBytes);

  CopyText(CkpFileCtx.lastPath, sizeof CkpFileCtx.lastPath, written);
  const int64_t now = Now();
  if (now - CkpFileCtx.lastFlush >= ckpFlushInterval || now < CkpFileCtx.lastFlush) {
    // The whole mapping: its start is page-aligned, a slot's may not be.
    if (msync(CkpFileCtx.slots[0], 2 * CkpFileCtx.slotSize, MS_SYNC) != 0)
      DBG_PLAIN(kTrace, "[%s] [CKP] msync failed, errno=%d", "CheckpointFileWrite", errno);
    CkpFileCtx.lastFlush = now;
  }
  CkpFileCtx.nextSlot = index ^ 1;
}

void SendCheckpointUpdate(int forced, const char* tree, const char* object, int32_t status) {
  static const char kFn[] = "SendCheckpointUpdate";
  const int64_t now = Now();
  const int64_t age = now - CkpFileCtx.lastUpdate;
  if (!forced && age >= 0 && age <= ckpUpdateInterval) return;
  CkpFileCtx.lastUpdate = now;
  if (RsmIpcHandle < 0) return;
  StrMsg msg;
  StrMsgInitL(&msg);
  int rc = StrMsgStartExL(&msg, nullptr, 0, MSG_CHECKPOINT, 1);
  if (rc == 0)
    rc = StrMsgFAppendL(&msg, "%d%s%s", int(status), TextOr(tree, ""), TextOr(object, ""));
  if (rc != 0 || IpcSendStrMsgL(RsmIpcHandle, &msg) <= 0) {
    DBG_PLAIN(kTrace, "[%s] IpcSendData failed, err=%d", kFn, ErhErrno());
    ERH_CLEAR();
  }
  StrMsgFreeL(&msg);
}

int CkpGetTreeIndex(const char* object) {
  const int count = TreeCount();
  if (!object || count == 0) return -1;
  const int start = CkpCtx.lastTree >= 0 && CkpCtx.lastTree < count ? CkpCtx.lastTree : 0;
  for (int k = 0; k < count; ++k) {
    const int i = (start + k) % count;
    const RdaTreeEntry* const tree = Tree(i);
    if (tree && strncmp(object, tree->name, strlen(tree->name)) == 0) {
      CkpCtx.lastTree = i;
      return i;
    }
  }
  return -1;
}

void WriteCheckpoint(int32_t state, const char* path, int32_t conflictS, int32_t conflictA) {
  static const char kFn[] = "WriteCheckpoint";
  if (CkpCtx.aborted || opt.preview) return;
  const int tree = CkpGetTreeIndex(CkpCtx.currentObject);
  const RdaTreeEntry* const entry = Tree(tree);
  if (!entry) {
    DBG_PLAIN(kTrace, "[%s] [CKP] No tree found for file %s", kFn, CkpCtx.currentObject);
    return;
  }
  const CkpTreeCtx* const t = TreeCtx(tree);
  if (CkpCtx.resumed && t && t->ckpReached != CKP_PASSED) {
    DBG_PLAIN(kTrace, "Cant write checkpoint until failed point is reached. Return. ckpReached=%d",
              int(t->ckpReached));
    return;
  }
  if (!currentFits || strlen(TextOr(path, "")) > kPathChars) {
    DBG_PLAIN(kTrace, "[%s] [CKP] name too long for a checkpoint: %s", kFn, CkpCtx.currentObject);
    return;
  }
  if (CkpFileCtx.descriptor >= 0 && CkpFileCtx.tree != tree) {
    const RdaTreeEntry* const done = Tree(CkpFileCtx.tree);
    CheckpointFileWrite(CKP_STATE_TREE_DONE, "", "", -1, -1);
    CloseTreeFile();
    SendCheckpointUpdate(1, done ? done->name : "", "", CKP_STATE_TREE_DONE);
  }
  int forced = 0;
  if (CkpFileCtx.descriptor < 0) {
    char relocation[2 * kPathMax];
    Relocation(entry, relocation, sizeof relocation);
    if (!CheckpointFileInit(entry->name, relocation)) return;
    CkpFileCtx.tree = tree;
    forced = 1;
  }
  CheckpointFileWrite(state, CkpCtx.currentObject, path, conflictS, conflictA);
  SendCheckpointUpdate(forced, entry->name, CkpCtx.currentObject, state);
}

void WriteCheckpoint_ObjectUpdate(const char* path, int32_t status, uint32_t apply) {
  WriteCheckpoint(CKP_STATE_UPDATE, path, status, static_cast<int32_t>(apply));
}

void WriteCheckpoint_ObjectEnd(void) { WriteCheckpoint(CKP_STATE_END, "", -1, -1); }

void AbortCheckpointing(void) {
  if (CkpCtx.aborted) return;
  CkpCtx.aborted = 1;
  DBG_PLAIN(kTrace,
            "[%s] [CKP] If restore of this object version fails it will not be possible to "
            "resume it.\n",
            "AbortCheckpointing");
  ERH_REPORT_MSG("AbortCheckpointing", ERH_LEVEL_WARNING, kMsgRdaCheckpointingEnded);
  CloseTreeFile();
  SendCheckpointUpdate(1, "", "", CKP_STATUS_ABORTED);
}

// ---- The restore's calls ---------------------------------------------------------------

void Ckp_SetCurrentObject(const char* name) {
  currentFits = CopyText(CkpCtx.currentObject, sizeof CkpCtx.currentObject, TextOr(name, ""));
}

void Ckp_SetHardlinksPending(int count) { CkpCtx.hardlinksPending = count < 0 ? 0 : count; }

void Ckp_IncHardlinksPending(void) {
  if (CkpCtx.hardlinksPending < INT32_MAX) ++CkpCtx.hardlinksPending;
}

int Ckp_OverrideObjSelected(void) {
  static const char kFn[] = "Ckp_OverrideObjSelected";
  CkpTreeCtx* const t = CurrentTreeCtx();
  if (!t || t->ckpReached != CKP_NOT_REACHED) return 0;
  if (!CurrentIsCheckpointObject(t)) {
    if (t->state == CKP_STATE_TREE_DONE)
      DBG_PLAIN(kTrace,
                "[%s] [CKP] NOT SELECTED (Resumed Restore) Already restored in previous session! "
                "\n",
                kFn);
    else
      DBG_PLAIN(kTrace, "[%s] [CKP] NOT SELECTED (Resumed Restore)! \n", kFn);
    return 1;
  }
  t->ckpReached = CKP_OBJECT_MET;
  DBG_PLAIN(kTrace, "Found checkpoint object in data stream.");
  if (t->state == CKP_STATE_END) {
    t->ckpReached = CKP_PASSED;
    CkpResetParentDirTimes();
    return 1;
  }
  return 0;
}

int Ckp_OverrideResolveConflict(const char* name, int* create, int32_t* status, uint32_t* apply) {
  static const char kFn[] = "Ckp_OverrideResolveConflict";
  CkpTreeCtx* const t = CurrentTreeCtx();
  // Extended attributes follow the ordinary rules: their carrier was recreated first. An
  // object without a name is none the failed session stopped at (a checkpoint without the
  // precise position holds an empty one): nothing is removed or recreated for it.
  if (!t || t->ckpReached != CKP_OBJECT_MET || xattrCtl || !name || !*name || !create || !status ||
      !apply)
    return 0;
  int result = 0;
  if (strcmp(name, TextOr(t->objectPrecise, "")) != 0) {
    *status = RS_NO_OVERWRITE;
    *apply = RDA_APPLY_NONE;
    *create = 0;
    DBG_PLAIN(kTrace,
              "[%s] [CKP] NOT SELECTED (Resumed Restore)! Already restored in failed session: "
              "'%s'\n",
              kFn, name);
    // Under the no-overwrite rule the ordinary rules keep it.
    result = RdaConflictRulesInForce().noOverwrite ? 0 : 1;
  } else {
    DBG_PLAIN(kTrace,
              "[%s] [CKP] Resumed Restore: Hit the precise position where restore failed: '%s'\n",
              kFn, name);
    result = RecreateInProgress(t, name, create, status, apply);
    t->ckpReached = CKP_PASSED;
  }
  Ckp_OverrideParentDirTimestamps();
  return result;
}

int Ckp_CheckCorruptedFileCornerCase(void) {
  const CkpTreeCtx* const t = CkpCtx.resumed ? TreeCtx(0) : nullptr;
  return t && t->ckpReached == CKP_PASSED ? 1 : 0;
}

void Ckp_OverrideParentDirTimestamps(void) {
  const CkpTreeCtx* const t = CurrentTreeCtx();
  if (!t || !t->timestamps || !SysActArray) return;
  for (int32_t i = 0; i < t->numTimestamps && i <= SysActNext && i < SysActSize; ++i) {
    RdaActElement& element = SysActArray[i];
    const CkpTimestamp& saved = t->timestamps[i];
    if (!saved.directory) continue;  // a level above the output: left to its own rules
    if (!element.objFullName || strcmp(element.objFullName, saved.directory) != 0 ||
        !IsDirType(element.objType))
      break;
    // A level that its own record filled in this run (Ckp_SkippedParentOfCheckpoint) gets
    // all its attributes: the failed session left it as it made it (0700).
    if (element.applyAttr == RDA_APPLY_ALL) continue;
    if (element.applyAttr != RDA_APPLY_TIMES)
      DBG_PLAIN(kTrace, "Overriding 'applyAtributes' flag for '%s'", element.objFullName);
    element.applyAttr = RDA_APPLY_TIMES;
    if (saved.mtime != 0) element.objTime[RDA_TIME_MTIME] = saved.mtime;
  }
}

int Ckp_SkippedParentOfCheckpoint(const char* name) {
  const CkpTreeCtx* const t = CurrentTreeCtx();
  if (!t || t->ckpReached != CKP_NOT_REACHED || !name || !*name || !t->object) return -1;
  const size_t length = strlen(name);
  if (strncmp(t->object, name, length) != 0 || t->object[length] != '/') return -1;
  return CkpGetTreeIndex(name);
}

void CkpResetParentDirTimes(void) {
  const CkpTreeCtx* const t = CurrentTreeCtx();
  if (!t || !t->timestamps || !bdaSwitch.ResetDtx) return;
  for (int32_t i = t->numTimestamps - 2; i >= 0; --i) {
    const CkpTimestamp& saved = t->timestamps[i];
    if (saved.mtime == 0 || !saved.directory || saved.directory[0] != '/' ||
        !InsideOutput(saved.directory))
      continue;
    RdaActElement element{};
    element.objType = OBJ_DIR;
    element.objFullName = saved.directory;
    element.objTime[RDA_TIME_MTIME] = saved.mtime;
    element.objTime[RDA_TIME_ATIME] = 0;
    bdaSwitch.ResetDtx(&element);
  }
}

void CkpFree(void) {
  CloseTreeFile();
  LetGo(sessionLockFd);
  LetGo(resumedLockFd);
  if (CkpCtx.trees) {
    for (int i = 0; i < CkpCtx.treeCount; ++i) ClearTreeCtx(&CkpCtx.trees[i]);
    SAFE_FREE(CkpCtx.trees);
  }
  CkpCtx.trees = nullptr;
  CkpCtx.treeCount = 0;
}

}  // extern "C"
