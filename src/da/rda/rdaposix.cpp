// POSIX layer of the restore filesystem switch (see rdaposix.h, rdasw.h): the volume and
// existence checks, the one open directory, creation of directories, files, FIFOs and
// devices, hard links, owner, mode and times, removal of what is in the way, and the
// data writes (plain, sparse, raw). PosixInit fills the slots; the Linux layer then
// replaces some and calls back into these helpers.
// Rules: an output path is never used whole; it is reached through PosixOpenParent, which
// refuses unsafe names and enters no symbolic link below the trusted prefix. Objects are
// created 0600 / 0700 and get owner, mode and times last. Every failure is reported here
// (catalogue sets 84 and 81) with errno kept; the error context is left unmarked.
#include "da/rda/rdaposix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmn/cat/msgids.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/nls.h"
#include "cmn/partname.h"
#include "cmn/safemem.h"
#include "cmn/scoped.h"
#include "cmn/str.h"
#include "da/dacmn/fstypes.h"
#include "da/dacmn/mnttab.h"
#include "da/dacmn/rawdev.h"
#include "da/rda/rdaahead.h"
#include "da/rda/rdaconflict.h"
#include "da/rda/rdaopt.h"
#include "da/rda/volrestore.h"

CMN_SOURCE_ID("da/rda/rdaposix.cpp");

namespace {

constexpr int kExitFailure = 4;               // RdaExit code of a full disk
constexpr int64_t kDefaultProbeBlock = 1024;  // Capacity without a block size
constexpr size_t kSparseMinHole = 4096;       // shorter zero runs inside data are written
constexpr int kMaxTreeDepth = SYS_PATH_MAX / 2;
constexpr mode_t kFileCreateMode = 0600;
constexpr mode_t kDirCreateMode = 0700;
constexpr uint32_t kIntermediateDirMode = 0777;  // mode of a level the path walk made up
constexpr mode_t kIntermediateDirFinal = 0755;
constexpr char kRawProgram[] = "RAWRESTORE";

// The process's file-creation mask, read once by PosixInit (-no_protect modes).
mode_t processUmask = 022;

// The element whose times could not be put back last (PosixTakeTimesFailure), or null.
const RdaActElement* timesNotSet = nullptr;

using ErrnoKeeper = CmnErrnoKeeper;

using Fd = CmnScopedFd;

const char* NameOf(const RdaActElement* element) {
  return element ? StrOrNullText(element->objFullName) : "<null>";
}

const char* NameOf(const RdaSysFile* file) { return file ? NameOf(file->element) : "<null>"; }

bool IsDirType(uint32_t type) {
  return type == OBJ_DIR || type == RDA_OBJ_DIR_PLUS || type == RDA_OBJ_DIR_11;
}

bool IsNfsVolume() { return SysVolume.fsType == FS_TYPE_NFS; }

bool IsRawRestore() { return strcmp(StrOrEmpty(CmnGetProgname()), kRawProgram) == 0; }

char* CopyText(const char* text) {
  const size_t size = strlen(text) + 1;
  char* const copy = static_cast<char*>(SAFE_MALLOC(size));
  memcpy(copy, text, size);
  return copy;
}

void SetVolumePath(const char* path) {
  SAFE_FREE(const_cast<char*>(SysVolume.path));
  SysVolume.path = CopyText(path);
}

// How much of `path` (`length` characters) may be resolved as the system does: whole
// components only, at least "/".
size_t TrustedLength(const char* path, size_t length) {
  size_t trusted = sysTrustedPrefix ? sysTrustedPrefix(path) : 0;
  if (trusted > length) trusted = length;
  while (trusted > 0 && path[trusted] != '/' && path[trusted] != '\0') --trusted;
  return trusted;
}

// Sweeps the directory `fd` (path `dir`, "" for "/") of what killed runs left
// (CmnPartSweep), each name removed or left reported with its path. A preview removes
// nothing.
int SweepReported(int fd, const std::string& dir) {
  if (opt.preview) return 0;
  const auto note = [](const char* name, int removed, void* context) {
    // The session manager's nearest messages (exists and is / is not overwritten), the
    // leftover named with what it is.
    const std::string path = *static_cast<const std::string*>(context) + "/" + name +
                             (removed ? " (left by a restore that ended before it was done)"
                                      : " (left by a restore that ended before it was done, "
                                        "but holding names that restore does not make)");
    ERH_REPORT_MSG("PosixSweep", ERH_LEVEL_WARNING,
                   removed ? kMsgRdaInTheWay : kMsgRdaNotOverwritten, path.c_str());
  };
  std::string text = dir;
  return CmnPartSweep(fd, note, &text);
}

// ---- Directories made and not finished ----
// See PosixMarkUnfinished. The marks this run made or took, by directory path: a directory
// leaves the set when it is finished. Only levels above what is restored are marked (a few
// per tree), so the set stays small and a directory the walk leaves costs no system call.
constexpr char kOpenMark[] = ".vexa-open";
std::set<std::string, std::less<>> unfinished;

std::string MarkPath(const char* dir) {
  return (strcmp(dir, "/") == 0 ? std::string() : std::string(dir)) + "/" + kOpenMark;
}

// The text of this run's marks.
const char* OwnMarkText() {
  static char text[NAME_MAX + 1] = "";
  if (CmnPartName(CMN_PART_FILE, 0, text, sizeof text) != 0) text[0] = '\0';
  return text;
}

// Marks the directory `dirFd` (path `path`) that this run has just made as unfinished.
void MarkAt(int dirFd, const std::string& path) {
  const char* const text = OwnMarkText();
  if (text[0] == '\0' || symlinkat(text, dirFd, kOpenMark) != 0) {
    DBG_PLAIN(1, "PosixMarkUnfinished: %s not marked, errno %d", path.c_str(), errno);
    return;
  }
  unfinished.emplace(path);
}

// ---- The held directories ----------------------------------------------------------------
// Two kinds of held directory. The volume restore resolves the output roots (and an -into
// directory) once at start (Hold): every directory of their paths that exists then is
// opened as the system resolves it and held for the whole run, and nothing resolves
// those paths by name again; a directory moved behind the restore's back is still where
// the restore writes (as tar's -C), and a link that appears in its place later is never
// followed. Below the deepest such directory of a path (or below "/" when nothing was
// held at start: the raw restore, tests) the directories down to the parent of the last
// object reached are held too (O_PATH), so that the next object in the same directory, or
// near it, is reached without a walk and without any limit on the length of its path.
// These are reached with O_NOFOLLOW, except with -slink and, when nothing was held at
// start, within the trusted prefix (sysTrustedPrefix), which is then resolved as the
// system does. Such a level is used again only under the rules it was opened by, and for
// a new object only after the text of its deepest reused level was found to lead to the
// same directory still (one stat, relative to the directory held at start): a directory
// renamed or replaced behind the restore's back is walked again, never written into where
// it went. A regular file is written under a temporary name in its held parent and
// renamed in the same directory, which stays open for it until then (Pin). Each level is
// swept once for leftovers of killed runs before a file is made in it (SweepDeepest).
// Every removal through this layer drops the levels at or below what it removed.
class HeldDirs {
 public:
  // Resolves the safe path `path` from "/" one component at a time as the system does
  // (links followed) and holds every directory reached for the rest of the run (until
  // Release). 1 the whole path is held; 0 a leading part is, the rest does not exist yet;
  // -1 with errno when it cannot be a directory (a component is not one, a link leads
  // nowhere or in a loop, no access).
  int Hold(const char* path) {
    if (!PosixPathIsSafe(path)) {
      errno = EINVAL;
      return -1;
    }
    if (anchors_.empty()) {
      Clear();
      const int root = daOs.openat(AT_FDCWD, "/", kDirFlags, 0);
      if (root < 0) return -1;
      anchors_.push_back(Anchor{std::string(), root});
    }
    const size_t length = path[1] == '\0' ? 0 : strlen(path);
    int dirFd = anchors_.front().fd;
    char name[NAME_MAX + 1];
    for (size_t pos = 0; pos < length;) {
      size_t end = pos + 1;
      while (end < length && path[end] != '/') ++end;
      const int held = AnchorOf(path, end);
      if (held >= 0) {
        dirFd = anchors_[static_cast<size_t>(held)].fd;
        pos = end;
        continue;
      }
      const size_t size = end - pos - 1;
      if (size > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
      }
      memcpy(name, path + pos + 1, size);
      name[size] = '\0';
      const int fd = daOs.openat(dirFd, name, kDirFlags, 0);
      if (fd < 0) {
        const int err = errno;
        struct stat st;
        if (err == ENOENT && fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
        DBG_PLAIN(1, "PosixHoldDirectory: %s: cannot enter %s, errno %d", path, name, err);
        errno = err;
        return -1;
      }
      anchors_.push_back(Anchor{std::string(path, end), fd});
      dirFd = fd;
      pos = end;
    }
    return 1;
  }

  // Closes everything held, also what was held at start.
  void Release() {
    Clear();
    for (const Anchor& anchor : anchors_) {
      if (anchor.fd == pinned_) {
        pinnedLoose_ = true;
      } else {
        close(anchor.fd);
      }
    }
    anchors_.clear();
  }

  // The descriptor of the directory held since start for exactly the safe path `path`, or
  // -1 (also when nothing is held so).
  int HeldAt(const char* path) const {
    const size_t length = path[1] == '\0' ? 0 : strlen(path);
    const int held = AnchorOf(path, length);
    return held >= 0 ? anchors_[static_cast<size_t>(held)].fd : -1;
  }

  bool holding() const { return !anchors_.empty(); }

  // The length of the path of the deepest directory held since start that holds the
  // safe path path[0, length) (0: "/").
  size_t HeldLength(const char* path, size_t length) const {
    return anchors_[static_cast<size_t>(DeepestAnchor(path, length))].text.size();
  }

  // The path of the deepest directory held since start that holds the safe path `path`
  // ("" for "/"), and its descriptor in *fd; false when nothing is held so.
  bool DeepestHeld(const char* path, std::string* text, int* fd) const {
    if (!holding()) return false;
    const size_t length = path[1] == '\0' ? 0 : strlen(path);
    const Anchor& anchor = anchors_[static_cast<size_t>(DeepestAnchor(path, length))];
    text->assign(anchor.text);
    *fd = anchor.fd;
    return true;
  }

  // Holds the directory `name` that the restore has just made in the held directory
  // `dirFd` (path `text`), as if it had been held since start; never through a link. -1
  // with errno.
  int HoldMade(int dirFd, const char* name, const std::string& text) {
    const int fd = daOs.openat(dirFd, name, kDirFlags | O_NOFOLLOW, 0);
    if (fd < 0) return -1;
    anchors_.push_back(Anchor{text, fd});
    return fd;
  }

  // The held descriptor of the directory that the first `length` characters of the safe
  // path `path` name (0: "/"), opening what is not held yet: -1 with errno when a
  // component cannot be entered. `path` is the whole path of the object the caller works
  // on. The descriptor stays the held one's: valid until the next Reach, Drop or Clear.
  int Reach(const char* path, size_t length) { return Reach(path, length, true); }

  // Whether the held directory that holds the last component of the safe path `path` may
  // have a default ACL (DefaultAcl) when the levels down to it are held and may serve the
  // path; else -1 (the caller reaches the parent first).
  int HeldParentDefaultAcl(const char* path) {
    const char* const slash = strrchr(path, '/');
    const size_t parent = static_cast<size_t>(slash - path);
    if (levels_.empty() || followAll_ != (opt.followSlink != 0) || text_.size() < parent ||
        (text_.size() > parent && text_[parent] != '/') ||
        text_.compare(0, parent, path, parent) != 0)
      return -1;
    if (holding() && DeepestAnchor(path, parent) != base_) return -1;
    const size_t trusted = holding() ? 0 : TrustedLength(path, strlen(path));
    for (Level& level : levels_) {
      if (level.followed && level.end > trusted) return -1;
      if (level.end == parent) return DefaultAclOf(level);
      if (level.end > parent) break;
    }
    return -1;
  }

  // Reach; `check`: a held level reused for another object than the last one is checked
  // first (StillThere).
  int Reach(const char* path, size_t length, bool check) {
    const bool followAll = opt.followSlink != 0;
    size_t trusted = 0;
    if (holding()) {
      // Nothing beyond what was held at start is followed (but with -slink).
      const int base = DeepestAnchor(path, length);
      if (levels_.empty() || followAll != followAll_ || base != base_) {
        Clear();
        const Anchor& anchor = anchors_[static_cast<size_t>(base)];
        Push(anchor.fd, anchor.text.size(), false, false);
        text_ = anchor.text;
        base_ = base;
        followAll_ = followAll;
      }
    } else {
      trusted = std::min(TrustedLength(path, strlen(path)), length);
      if (levels_.empty() || followAll != followAll_) {
        Clear();
        const int root = daOs.openat(AT_FDCWD, "/", kDirFlags, 0);
        if (root < 0) return -1;
        Push(root, 0, false, true);
        followAll_ = followAll;
      }
    }
    size_t keep = 1;
    while (keep < levels_.size()) {
      const Level& level = levels_[keep];
      const size_t from = levels_[keep - 1].end;
      if (level.end > length || (level.end < length && path[level.end] != '/')) break;
      if (memcmp(path + from, text_.data() + from, level.end - from) != 0) break;
      if (level.followed && level.end > trusted) break;
      ++keep;
    }
    // Levels reached without the check are not known to serve the last checked object.
    if (!check && keep < levels_.size()) object_.clear();
    Truncate(keep);
    if (check && keep > 1 && object_ != path && !StillThere()) Truncate(1);
    char name[NAME_MAX + 1];
    for (size_t pos = levels_.back().end; pos < length;) {
      size_t end = pos + 1;
      while (end < length && path[end] != '/') ++end;
      const size_t size = end - pos - 1;
      if (size > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
      }
      memcpy(name, path + pos + 1, size);
      name[size] = '\0';
      const bool follow = followAll || end <= trusted;
      const int fd = daOs.openat(levels_.back().fd, name, kDirFlags | (follow ? 0 : O_NOFOLLOW), 0);
      if (fd < 0) {
        DBG_PLAIN(10, "PosixOpenParent: %s: cannot enter %s, errno %d", path, name, errno);
        return -1;
      }
      text_.append(path + pos, end - pos);
      Push(fd, end, follow && !followAll, true);
      if (!made_.empty()) {
        const auto it = std::find(made_.begin(), made_.end(), text_);
        if (it != made_.end()) {
          levels_.back().made = true;
          made_.erase(it);
          // A directory made in one without a default ACL has none (one made in one with a
          // default ACL takes it as its own).
          const Level& parent = levels_[levels_.size() - 2];
          levels_.back().defaultAcl = parent.defaultAcl;
        }
      }
      pos = end;
      if (!check) object_.clear();
    }
    if (check) object_.assign(path);
    return levels_.back().fd;
  }

  // Forgets the levels at or below `path` (whole components); "/" forgets all but "/".
  // What was held at start there is given up too: it is walked as any other level from
  // then on.
  void Drop(const char* path) {
    object_.clear();
    const size_t length = strlen(path);
    const size_t at = length == 1 ? 0 : length;
    bool dropped = false;
    for (size_t i = at > 0 ? anchors_.size() : 0; i-- > 1;) {
      const std::string& text = anchors_[i].text;
      if (text.size() >= at && text.compare(0, at, path, at) == 0 &&
          (text.size() == at || text[at] == '/')) {
        if (!dropped) Clear();
        dropped = true;
        if (anchors_[i].fd == pinned_) {
          pinnedLoose_ = true;
        } else {
          close(anchors_[i].fd);
        }
        anchors_.erase(anchors_.begin() + static_cast<ptrdiff_t>(i));
      }
    }
    if (dropped) return;
    if (text_.size() < at || text_.compare(0, at, path, at) != 0 ||
        (text_.size() > at && text_[at] != '/'))
      return;
    size_t keep = 1;
    while (keep < levels_.size() && levels_[keep].end < at) ++keep;
    Truncate(keep);
  }

  void Clear() {
    Truncate(0);
    object_.clear();
    base_ = -1;
  }

  // Whether the deepest held directory may have a default ACL: asked of the system once.
  int DefaultAcl() { return DefaultAclOf(levels_.back()); }

  // The deepest level reached (the parent the last ParentAt gave): the leftovers that
  // killed runs left in it are removed, once while the level is held. One this run made
  // holds none.
  void SweepDeepest() {
    if (levels_.empty() || levels_.back().swept) return;
    levels_.back().swept = true;
    if (levels_.back().made) return;
    const int err = errno;
    const int removed = SweepReported(levels_.back().fd, text_);
    if (removed != 0)
      DBG_PLAIN(1, "PosixSweep: %s: %d leftovers of earlier runs removed (-1: not read)",
                text_.empty() ? "/" : text_.c_str(), removed);
    errno = err;
  }

  // The directory `path` was just made by this restore: its level, once reached, is known
  // to hold only what this run puts there. A few are remembered until they are reached.
  void NoteMade(const char* path) {
    if (made_.size() >= kMadeRemembered) made_.clear();
    made_.emplace_back(path);
  }
  bool DeepestMade() const { return !levels_.empty() && levels_.back().made; }

  // Whether what is made in the deepest level reached takes that directory's group (it is
  // set-group-ID) rather than the agent's.
  bool DeepestSetsGroup() const { return !levels_.empty() && levels_.back().setGroup; }

  // The file system of the deepest level reached.
  dev_t DeepestDevice() const { return levels_.empty() ? 0 : levels_.back().device; }

  // The identity of the deepest level reached when `fd` is its descriptor: false otherwise.
  bool DeepestIdentity(int fd, dev_t* device, ino_t* inode) const {
    if (levels_.empty() || levels_.back().fd != fd) return false;
    *device = levels_.back().device;
    *inode = levels_.back().inode;
    return true;
  }

  // Keeps the held descriptor `fd` (the deepest level's) open until Unpin, also when its
  // level goes meanwhile. One at a time.
  void Pin(int fd) {
    Unpin(pinned_);
    pinned_ = fd;
    pinnedLoose_ = false;
  }
  void Unpin(int fd) {
    if (fd < 0 || fd != pinned_) return;
    if (pinnedLoose_) {
      const int err = errno;
      close(fd);
      errno = err;
    }
    pinned_ = -1;
    pinnedLoose_ = false;
  }

  // What is known of the held directory `path` is asked again next time.
  void Forget(const char* path) {
    const size_t length = strlen(path) == 1 ? 0 : strlen(path);
    for (Level& level : levels_) {
      if (level.end == length && text_.compare(0, length, path, length) == 0) level.defaultAcl = -1;
    }
  }

 private:
  static constexpr char kDefaultAclName[] = "system.posix_acl_default";

  static constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  static constexpr size_t kMadeRemembered = 64;

  struct Anchor {
    std::string text;  // its path ("" for "/")
    int fd;            // O_PATH, resolved at start
  };

  struct Level {
    size_t end;     // the level's path is text_[0, end) ("" for "/")
    int fd;         // O_PATH
    bool followed;  // entered through a link of the trusted prefix
    bool owned;     // closed when the level goes (not a directory held since start)
    dev_t device;   // its identity, for StillThere
    ino_t inode;
    int8_t defaultAcl;  // 1 it may have a default ACL, 0 it has none, -1 not known yet
    bool swept;         // leftovers of killed runs were looked for (SweepDeepest)
    bool setGroup;      // set-group-ID: what is made in it takes its group
    bool made;          // this run made it (NoteMade): a name in it is free unless this run
                        // took it
  };

  // The index of the directory held since start whose path is path[0, end) exactly, -1.
  int AnchorOf(const char* path, size_t end) const {
    for (size_t i = 0; i < anchors_.size(); ++i) {
      const std::string& text = anchors_[i].text;
      if (text.size() == end && memcmp(text.data(), path, end) == 0) return static_cast<int>(i);
    }
    return -1;
  }

  // The index of the deepest directory held since start whose path is a leading part of
  // path[0, length) of whole components ("/" at least).
  int DeepestAnchor(const char* path, size_t length) const {
    int best = 0;
    for (size_t i = 1; i < anchors_.size(); ++i) {
      const std::string& text = anchors_[i].text;
      if (text.size() > length || text.size() <= anchors_[static_cast<size_t>(best)].text.size())
        continue;
      if (text.size() < length && path[text.size()] != '/') continue;
      if (memcmp(text.data(), path, text.size()) == 0) best = static_cast<int>(i);
    }
    return best;
  }

  int DefaultAclOf(Level& level) {
    if (level.defaultAcl < 0) {
      char proc[40];
      snprintf(proc, sizeof proc, "/proc/self/fd/%d", level.fd);
      const int err = errno;
      const bool none = getxattr(proc, kDefaultAclName, nullptr, 0) < 0 &&
                        (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP);
      errno = err;
      level.defaultAcl = none ? 0 : 1;
    }
    return level.defaultAcl;
  }

  void Push(int fd, size_t end, bool followed, bool owned) {
    struct stat st = {};
    fstat(fd, &st);
    levels_.push_back(Level{end, fd, followed, owned, st.st_dev, st.st_ino, -1, false,
                            (st.st_mode & S_ISGID) != 0, false});
  }

  void Truncate(size_t keep) {
    while (levels_.size() > keep) {
      if (levels_.back().owned && levels_.back().fd == pinned_) {
        pinnedLoose_ = true;  // Unpin closes it
      } else if (levels_.back().owned) {
        const int err = errno;
        close(levels_.back().fd);
        errno = err;
      }
      levels_.pop_back();
    }
    text_.resize(levels_.empty() ? 0 : levels_.back().end);
  }

  // Whether the text of the deepest level still names the directory held for it, read
  // from the first level (the directory held since start, or "/"). A text the system
  // cannot take whole (beyond PATH_MAX) cannot be checked: it is walked again.
  bool StillThere() {
    const Level& level = levels_.back();
    const size_t from = levels_.front().end + 1;
    struct stat st;
    if (text_.size() - from >= PATH_MAX ||
        fstatat(levels_.front().fd, text_.c_str() + from, &st, 0) != 0)
      return false;
    return st.st_dev == level.device && st.st_ino == level.inode;
  }

  std::vector<Anchor> anchors_;  // held since start ("/" first); empty: none
  std::vector<Level> levels_;
  std::vector<std::string> made_;  // directories made and not reached yet (NoteMade)
  int pinned_ = -1;                // a level's descriptor that stays open while pinned (Pin)
  bool pinnedLoose_ = false;       // its level is gone: Unpin closes it
  std::string text_;               // the path of the deepest level
  std::string object_;             // the object whose levels were last reached (and checked)
  int base_ = -1;                  // the anchor levels_ begin at
  bool followAll_ = false;
};
HeldDirs heldDirs;

int DupFd(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// The held descriptor of the directory that holds the last component of the safe path
// `path`, and that component in *leaf ("." for "/" itself, whose descriptor is "/"): -1
// with errno when it cannot be reached. Valid until the next call.
int ParentAt(const char* path, const char** leaf) {
  if (leaf) *leaf = nullptr;
  if (!PosixPathIsSafe(path)) {
    DBG_PLAIN(1, "PosixOpenParent: unsafe path %s refused", StrOrNullText(path));
    errno = EINVAL;
    return -1;
  }
  if (path[1] == '\0') {
    if (leaf) *leaf = ".";
    return heldDirs.Reach(path, 0);
  }
  const char* const slash = strrchr(path, '/');
  if (leaf) *leaf = slash + 1;
  return heldDirs.Reach(path, static_cast<size_t>(slash - path));
}

// ---- Removal -----------------------------------------------------------------------------

// 1 when the directory `name` in `dirFd` is the root of a mount (also a bind mount of
// the same file system).
bool IsMountRoot(int dirFd, const char* name) {
#ifdef STATX_ATTR_MOUNT_ROOT
  struct statx stx;
  if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, 0, &stx) == 0 &&
      (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
      (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    return true;
  }
#else
  (void)dirFd;
  (void)name;
#endif
  return false;
}

// Removes the directory `name` in `parentFd` with everything below it. Never follows a
// symbolic link (links are removed as names) and never enters a directory of another
// file system than `device` or a mount root; what lies there stays and so does the
// directory above it. true when the directory is gone.
bool RemoveTree(int parentFd, const char* name, dev_t device, int depth) {
  if (depth > kMaxTreeDepth) {
    DBG_PLAIN(1, "RemoveTree: %s nested deeper than %d levels: not removed", name, kMaxTreeDepth);
    errno = ELOOP;
    return false;
  }
  Fd fd(openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return false;
  struct stat self;
  if (fstat(fd.get(), &self) != 0) return false;
  if (self.st_dev != device) {
    errno = EXDEV;
    return false;
  }
  DIR* const dir = fdopendir(fd.get());
  if (!dir) return false;
  fd.Release();
  struct DirCloser {
    DIR* dir;
    ~DirCloser() {
      const int err = errno;
      closedir(dir);
      errno = err;
    }
  } closer{dir};

  const int dirFd = dirfd(dir);
  for (;;) {
    bool removed = false;
    rewinddir(dir);
    for (;;) {
      errno = 0;
      const struct dirent* const entry = readdir(dir);
      if (!entry) {
        if (errno != 0) DBG_PLAIN(1, "RemoveTree: readdir in %s failed, errno %d", name, errno);
        break;
      }
      const char* const child = entry->d_name;
      if (child[0] == '.' && (child[1] == '\0' || (child[1] == '.' && child[2] == '\0'))) continue;
      struct stat st;
      if (fstatat(dirFd, child, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone, or kept
      if (S_ISDIR(st.st_mode)) {
        if (st.st_dev != device || IsMountRoot(dirFd, child)) {
          DBG_PLAIN(1, "RemoveTree: %s/%s is a mount point: kept", name, child);
          continue;
        }
        if (RemoveTree(dirFd, child, device, depth + 1)) removed = true;
      } else if (daOs.unlinkat(dirFd, child, 0) == 0) {
        removed = true;
      } else {
        DBG_PLAIN(1, "RemoveTree: cannot remove %s/%s, errno %d", name, child, errno);
      }
    }
    if (daOs.unlinkat(parentFd, name, AT_REMOVEDIR) == 0) return true;
    const int err = errno;
    // Entries removed while reading may have hidden others: read again after progress.
    if ((err != ENOTEMPTY && err != EEXIST) || !removed) {
      DBG_PLAIN(1, "RemoveTree: cannot remove the directory %s, errno %d", name, err);
      errno = err;
      return false;
    }
  }
}

// ---- Data ------------------------------------------------------------------------------------

// End of the data run that starts at `start`: the first zero run that reaches the end of
// the buffer or is at least kSparseMinHole long (shorter ones are written with the data).
size_t DataRunEnd(const char* buffer, size_t start, size_t length) {
  size_t at = start;
  while (at < length) {
    if (buffer[at] != 0) {
      ++at;
      continue;
    }
    size_t zeros = at;
    while (zeros < length && buffer[zeros] == 0) ++zeros;
    if (zeros == length || zeros - at >= kSparseMinHole) return at;
    at = zeros;
  }
  return length;
}

// Writes the buffer of a sparse object: zero runs become holes (seeks past the end of the
// file), a trailing zero run is added to the file's pending zero run. false when a seek or
// a write failed.
bool WriteSparse(RdaSysFile* file, const char* name, const char* buffer, size_t length) {
  size_t pos = 0;
  while (pos < length) {
    size_t data = pos;
    while (data < length && buffer[data] == 0) ++data;
    if (data == length) {
      file->skipped += length - pos;
      break;
    }
    const size_t end = DataRunEnd(buffer, data, length);
    const uint64_t hole = file->skipped + (data - pos);
    if (hole > 0) {
      if (hole > static_cast<uint64_t>(INT64_MAX) ||
          daOs.lseek(file->descriptor, static_cast<off_t>(hole), SEEK_END) == (off_t)-1) {
        const int err = hole > static_cast<uint64_t>(INT64_MAX) ? EOVERFLOW : errno;
        DBG_PLAIN(1, "lseek failed! errno = %d", err);
        ErrnoKeeper keep(err);
        ERH_REPORT_MSG("PosixWrite", ERH_LEVEL_MAJOR, kMsgRdaWrite, name, ErhSysErrnoToText(err));
        return false;
      }
    }
    if (PosixWrite(file->descriptor, name, buffer + data, end - data) != POSIX_WRITE_OK) {
      return false;
    }
    file->skipped = 0;
    pos = end;
  }
  return true;
}

// ---- Attributes ----------------------------------------------------------------------------

// The permission bits ApplyAttributes gives the element (without -no_protect).
mode_t ElementMode(const RdaActElement* element) {
  if (IsDirType(element->objType) && element->objMode == kIntermediateDirMode) {
    return kIntermediateDirFinal;  // a level the walk made up: never world-writable
  }
  return static_cast<mode_t>(element->objMode & 07777);
}

void ReportOwner(const char* path, int err) {
  ErrnoKeeper keep(err);
  ERH_REPORT_MSG("PosixApplyAttributes", ERH_LEVEL_MINOR, kMsgRdaOwner, path,
                 ErhSysErrnoToText(err));
}

void ReportMode(const char* path, int err) {
  ErrnoKeeper keep(err);
  ERH_REPORT_MSG("PosixApplyAttributes", ERH_LEVEL_MINOR, kMsgRdaMode, path,
                 ErhSysErrnoToText(err));
}

// ---- Creation --------------------------------------------------------------------------------

// The last lookup of an object (PosixLstatAt) that failed for another reason than its
// absence: the restore took the object for absent and creates it, and a creation that
// then finds the name taken (EEXIST) reports this failure, the one that kept the restore
// from seeing what is there.
struct FailedLookup {
  std::string path;
  int err = 0;
};
FailedLookup failedLookup;

void ReportCreateFile(const char* path, int err) {
  err = PosixCreationErrno(path, err);
  ErrnoKeeper keep(err);
  ERH_REPORT_MSG("open", PosixCreationLevel(err, ERH_LEVEL_MINOR), kMsgRdaOpen, path,
                 ErhSysErrnoToText(err));
  PosixEndIfFull(err);
}

// A regular file this layer creates has no name of its own until it is whole: it is made
// without a name (O_TMPFILE) in the held directory of its final name and linked to that
// name when whole, or, where that cannot be done (and when it replaces an object), written
// under a private temporary name there and renamed to its name (PosixPlaceWhole). Until
// then its final name is free, or still the object it replaces. The directory stays open
// for it (HeldDirs::Pin) until it is placed or discarded.
struct PendingFile {
  const RdaActElement* element = nullptr;
  uint32_t objID = 0;
  int descriptor = -1;
  int dirFd = -1;          // the held directory of its temporary and final names
  std::string path;        // its final path (capacity kept from file to file)
  std::string temp;        // its temporary name in dirFd; empty: written in place, or
                           // made without a name (keeper)
  int keeper = -1;         // a file made without a name: a descriptor of it kept open
                           // past the close of its data descriptor, to link it by
  std::string leaf;        // its final name in dirFd
  bool replace = false;    // what stands at the final name is replaced when it is placed
  bool agentsOwn = false;  // made with the agent's owner and group (no owner change needed)
  bool live = false;
  int ownDirFd = -1;  // dirFd when it is not a held level (a link's target's): closed at the end
};
PendingFile pending;

uint64_t tempCount = 0;  // temporary names given in this run

// The path whose existing object the conflict rules let the next regular file (or hard
// link) made for it replace when whole (PosixReplaceWhenWhole), instead of removing it
// first.
std::string replacePath;

bool TakeReplace(const char* path) {
  if (replacePath.empty() || !path || replacePath != path) return false;
  replacePath.clear();
  return true;
}

// The pending file's temporary name when `path` is its final path and the file is still
// being written (open in SysFile), else null: once closed, its final path is looked at
// for what stands there (the conflict rules before it is placed).
const char* PendingTemp(const char* path) {
  if (!pending.live || pending.temp.empty() || !path || pending.descriptor < 0 ||
      SysFile.descriptor != pending.descriptor || pending.path != path)
    return nullptr;
  return pending.temp.c_str();
}

// The kept descriptor of the pending file made without a name when `path` is its final path
// and the file is still being written (open in SysFile), else -1.
int PendingKeeper(const char* path) {
  if (!pending.live || pending.keeper < 0 || !path || pending.descriptor < 0 ||
      SysFile.descriptor != pending.descriptor || pending.path != path)
    return -1;
  return pending.keeper;
}

// Whether the pending file has no final name yet (a temporary one, or none at all).
bool PendingUnplaced() { return pending.live && (!pending.temp.empty() || pending.keeper >= 0); }

void CloseKeeper() {
  if (pending.keeper < 0) return;
  const int err = errno;
  close(pending.keeper);
  pending.keeper = -1;
  errno = err;
}

void EndPending() {
  CloseKeeper();
  heldDirs.Unpin(pending.dirFd);
  if (pending.ownDirFd >= 0) {
    const int err = errno;
    close(pending.ownDirFd);
    errno = err;
    pending.ownDirFd = -1;
  }
  pending.live = false;
  pending.element = nullptr;
  pending.descriptor = -1;
  pending.dirFd = -1;
  pending.temp.clear();
}

// Removes the pending file's temporary name (never the final one); one made without a name
// goes with its last descriptor. true when it is gone.
bool RemoveTemp() {
  if (pending.live && pending.keeper >= 0) {
    CloseKeeper();
    return true;
  }
  if (!pending.live || pending.temp.empty()) return false;
  const bool removed = daOs.unlinkat(pending.dirFd, pending.temp.c_str(), 0) == 0;
  if (!removed)
    DBG_PLAIN(1, "%s: %s (for %s) not removed, errno %d", "PosixDiscardIncomplete",
              pending.temp.c_str(), pending.path.c_str(), errno);
  return removed;
}

// Creates a temporary file in the held directory `dirFd` (exclusive, 0600, never through a
// link), its name into `name` (NAME_MAX + 1 bytes): the descriptor, or -1 with errno.
int CreateTemp(int dirFd, char* name) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (CmnPartName(CMN_PART_FILE, ++tempCount, name, NAME_MAX + 1) != 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    const int fd = daOs.openat(dirFd, name, kFlags, kFileCreateMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// How a file made without a name is given one when whole: found by the first such file of
// the run (CreateAnonymous). kNone: every file gets a temporary name instead.
enum class AnonLink { kUnknown, kEmptyPath, kProcFd, kNone };
AnonLink anonLink = AnonLink::kUnknown;
// File systems that make no file without a name (a few remembered): not asked again.
std::vector<dev_t> noAnonDevices;
constexpr size_t kNoAnonRemembered = 8;

// Links the file of `fd`, made without a name, as `name` of `dirFd` (never over a name that
// is taken: EEXIST), the way `way`, through `link` (the seam, or the system's own for the
// first file, which finds the way). 0, or -1 with errno.
using LinkCall = int (*)(int, const char*, int, const char*, int);
int LinkAnonymous(int fd, int dirFd, const char* name, AnonLink way, LinkCall link) {
  if (way == AnonLink::kEmptyPath) return link(fd, "", dirFd, name, AT_EMPTY_PATH);
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return link(AT_FDCWD, self, dirFd, name, AT_SYMLINK_FOLLOW);
}

// Links the file of `fd`, made without a name, under a new temporary name of `dirFd`, which
// goes into `name` (NAME_MAX + 1 bytes), as LinkAnonymous does. 0, or -1 with errno.
int LinkAnonymousTemp(int fd, int dirFd, char* name, AnonLink way, LinkCall link) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (CmnPartName(CMN_PART_FILE, ++tempCount, name, NAME_MAX + 1) != 0) {
      errno = ENAMETOOLONG;
      break;
    }
    if (LinkAnonymous(fd, dirFd, name, way, link) == 0) return 0;
    if (errno != EEXIST) break;
  }
  name[0] = '\0';
  return -1;
}

// Makes a regular file in the held directory `dirFd` without a name (O_TMPFILE, 0600):
// nothing of it can be seen, nor is anything left of it when the run is killed, until it is
// linked whole. The descriptor, or -1 when this file system or this process cannot (the
// caller makes it under a temporary name: CreateTemp, which reports what fails). The first
// such file of a run finds how one is linked (linkat of the descriptor itself needs a
// privilege on older systems; /proc/self/fd serves everyone where /proc is mounted): it is
// linked at once under a temporary name (into `temp`), which it then keeps as a file made
// under one does. Never on NFS (the write check goes by name).
int CreateAnonymous(int dirFd, char* temp) {
  temp[0] = '\0';
  if (anonLink == AnonLink::kNone || IsNfsVolume()) return -1;
  const dev_t device = heldDirs.DeepestDevice();
  if (std::find(noAnonDevices.begin(), noAnonDevices.end(), device) != noAnonDevices.end())
    return -1;
  constexpr int kFlags = O_WRONLY | O_TMPFILE | O_NOCTTY | O_CLOEXEC;
  // Once the way to link is known, the next files of a directory are made ahead.
  dev_t dirDevice = 0;
  ino_t dirInode = 0;
  const bool ahead =
      anonLink != AnonLink::kUnknown && heldDirs.DeepestIdentity(dirFd, &dirDevice, &dirInode);
  if (ahead) {
    const int made = RdaAheadTake(dirFd, dirDevice, dirInode);
    if (made >= 0) return made;
  }
  int fd = daOs.openat(dirFd, ".", kFlags, kFileCreateMode);
  if (fd < 0 && ahead &&
      (errno == ENOSPC || errno == EDQUOT || errno == EMFILE || errno == ENFILE)) {
    // What was made ahead for other directories may hold the last inodes or descriptors.
    RdaAheadStop();
    fd = daOs.openat(dirFd, ".", kFlags, kFileCreateMode);
  }
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      if (noAnonDevices.size() >= kNoAnonRemembered) noAnonDevices.clear();
      noAnonDevices.push_back(device);
    }
    return -1;
  }
  if (anonLink != AnonLink::kUnknown) return fd;
  for (const AnonLink way : {AnonLink::kEmptyPath, AnonLink::kProcFd}) {
    if (LinkAnonymousTemp(fd, dirFd, temp, way, linkat) == 0) {
      anonLink = way;
      return fd;
    }
    DBG_PLAIN(10, "%s: a file without a name is not linked so (%d), errno %d", "CreateAnonymous",
              static_cast<int>(way), errno);
  }
  close(fd);
  // Neither works while the directory is still there: not tried again in this run.
  struct stat st;
  if (fstat(dirFd, &st) == 0 && st.st_nlink > 0) anonLink = AnonLink::kNone;
  return -1;
}

// Renames `temp` of `dirFd` to `leaf` there unless `leaf` exists (EEXIST). A file system
// that cannot rename so is served by a link and an unlink, which fail the same way.
bool renameNoReplaceWorks = true;
int RenameNoReplace(int dirFd, const char* temp, const char* leaf) {
  if (renameNoReplaceWorks) {
    if (daOs.renameat2(dirFd, temp, dirFd, leaf, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    renameNoReplaceWorks = false;
  }
  if (daOs.linkat(dirFd, temp, dirFd, leaf, 0) != 0) return -1;
  if (daOs.unlinkat(dirFd, temp, 0) != 0)
    DBG_PLAIN(1, "PosixPlaceWhole: %s stays beside %s, errno %d", temp, leaf, errno);
  return 0;
}

// The directory (a descriptor of its own, O_PATH) and the name in it of the regular file that
// the symbolic link `leaf` of `parent` leads to, a chain of links followed as the system
// follows it (-slink enters links on purpose): true; false with errno when it leads to no
// regular file (a dangling link, a directory, a loop).
bool FollowToFile(int parent, const char* leaf, Fd* dir, std::string* name) {
  constexpr int kMaxHops = 40;  // as the system's own limit on a path's links
  Fd at(DupFd(parent));
  if (!at.ok()) return false;
  name->assign(leaf);
  for (int hop = 0; hop <= kMaxHops; ++hop) {
    struct stat st;
    if (daOs.fstatat(at.get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISREG(st.st_mode)) {
      dir->Reset(at.Release());
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      errno = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
      return false;
    }
    char text[PATH_MAX];
    const ssize_t n = readlinkat(at.get(), name->c_str(), text, sizeof text);
    if (n < 0) return false;
    if (n == 0 || static_cast<size_t>(n) >= sizeof text) {
      errno = n == 0 ? ENOENT : ENAMETOOLONG;
      return false;
    }
    const std::string_view link(text, static_cast<size_t>(n));
    const size_t slash = link.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? link : link.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") {
      errno = EISDIR;
      return false;
    }
    if (slash != std::string_view::npos) {
      // Its directory part, from "/" or from the directory of the link, as the system reads it.
      const std::string part(slash == 0 ? std::string_view("/") : link.substr(0, slash));
      Fd next(daOs.openat(link[0] == '/' ? AT_FDCWD : at.get(), part.c_str(),
                          O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
      if (!next.ok()) return false;
      at.Reset(next.Release());
    }
    name->assign(last);
  }
  errno = ELOOP;
  return false;
}

// Removes what killed runs left in the directory `dirFd` (a link's target's), once for each
// directory in a row.
void SweepLinkTargetDir(int dirFd) {
  static dev_t device = 0;
  static ino_t inode = 0;
  struct stat st;
  if (fstat(dirFd, &st) != 0 || (st.st_dev == device && st.st_ino == inode)) return;
  device = st.st_dev;
  inode = st.st_ino;
  const int err = errno;
  const int removed = SweepReported(dirFd, "the directory of a link's target");
  if (removed != 0)
    DBG_PLAIN(1,
              "PosixSweep: %d leftovers of earlier runs removed beside a link's target (-1: "
              "not read)",
              removed);
  errno = err;
}

// Opens an existing regular file of `element` (RS_EXIST) for writing in place, truncated
// (never a FIFO or device; made 0600 until its attributes come). A symbolic link there is
// never followed, except with -slink, whose conflict rule keeps the link and sends the data
// through it to the existing regular file it leads to (nothing is created where a link
// leads nowhere). The descriptor, or -1 with errno.
int OpenInPlace(const RdaActElement* element) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  const char* leaf = nullptr;
  const int parent = ParentAt(element->objFullName, &leaf);
  if (parent < 0) return -1;
  struct stat st;
  bool throughLink = false;
  if (daOs.fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    throughLink = S_ISLNK(st.st_mode) && opt.followSlink;
    if (!throughLink) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : EEXIST;
      return -1;
    }
  }
  // Not truncated before it is known to be a regular file; O_NONBLOCK keeps a FIFO that
  // appeared meanwhile from blocking the open.
  const int openFlags = throughLink ? O_WRONLY | O_NOCTTY | O_CLOEXEC : kFlags;
  Fd fd(daOs.openat(parent, leaf, openFlags | O_NONBLOCK, kFileCreateMode));
  if (!fd.ok()) return -1;
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EEXIST;
    return -1;
  }
  if (ftruncate(fd.get(), 0) != 0) return -1;
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  if ((st.st_mode & 07777) != kFileCreateMode && fchmod(fd.get(), kFileCreateMode) != 0) {
    DBG_PLAIN(10, "%s: cannot make the existing file private while it is restored, errno %d",
              element->objFullName, errno);
  }
  return fd.Release();
}

void CloseLeftOpen(RdaSysFile* file, const char* why) {
  if (file->descriptor < 0) return;
  DBG_PLAIN(1, "%s: %s was left open; closed now", why, NameOf(file));
  close(file->descriptor);
  file->descriptor = -1;
  file->locked = 0;
}

// The file PosixDiscardIncomplete dealt with last, when it could tell which it is: the
// names the restore made for it go with it (PosixDiscardName).
struct DiscardedFile {
  bool known = false;
  dev_t device = 0;
  ino_t inode = 0;
};
DiscardedFile discardedFile;

// CreateObject of a regular file; with `quietWhenTaken` a name that is taken gives 0
// (EEXIST) with nothing done and nothing reported, a failure -1.
int CreateRegularFile(RdaActElement* element, bool quietWhenTaken = false) {
  CloseLeftOpen(&SysFile, "PosixCreateObject");
  if (pending.live) {
    // Never placed: the file it was is not whole.
    DBG_PLAIN(1, "PosixCreateObject: %s was left unplaced; removed", pending.path.c_str());
    RemoveTemp();
    EndPending();
  }
  bool inPlace = element->restStatus == RS_EXIST;
  int fd = -1;
  int keeper = -1;
  int dirFd = -1;
  const char* leaf = nullptr;
  char temp[NAME_MAX + 1] = "";
  Fd linkDir;  // with -slink, the directory of the file a link at the name leads to
  std::string linkLeaf;
  if (inPlace && opt.followSlink && (dirFd = ParentAt(element->objFullName, &leaf)) >= 0) {
    // A link kept by -slink: the file it leads to is replaced when whole, as any other, by a
    // file written beside it. Where that directory takes no new name (no write permission,
    // read-only), the file is written in place as before.
    struct stat st;
    if (daOs.fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
        FollowToFile(dirFd, leaf, &linkDir, &linkLeaf)) {
      SweepLinkTargetDir(linkDir.get());
      fd = CreateTemp(linkDir.get(), temp);
      if (fd >= 0) {
        inPlace = false;
        leaf = linkLeaf.c_str();
      } else {
        DBG_PLAIN(1,
                  "PosixCreateObject: no temporary name beside %s's target %s, errno %d; "
                  "written in place",
                  element->objFullName, linkLeaf.c_str(), errno);
        linkDir.Reset();
      }
    }
  }
  if (fd >= 0) {
    // Written beside the link's target.
  } else if (inPlace) {
    fd = OpenInPlace(element);
  } else if ((dirFd = ParentAt(element->objFullName, &leaf)) >= 0) {
    struct stat st;
    // A name that is taken is the conflict rules' (a replacement they decided stays theirs).
    // In a directory this run made it is free: one this run took meanwhile goes to the rules
    // when the file is placed.
    if (quietWhenTaken && !heldDirs.DeepestMade() &&
        daOs.fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0)
      return 0;
    heldDirs.SweepDeepest();
    // One that replaces an object is renamed over it: it is made under a temporary name.
    if (replacePath.empty() || replacePath != element->objFullName) {
      fd = CreateAnonymous(dirFd, temp);
      if (fd >= 0 && temp[0] == '\0' && (keeper = fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0) {
        close(fd);
        fd = -1;
      }
    }
    if (fd < 0) fd = CreateTemp(dirFd, temp);
  }
  const bool setGroup = !inPlace && !linkDir.ok() && heldDirs.DeepestSetsGroup();
  const bool replace = TakeReplace(element->objFullName) || linkDir.ok();
  if (fd < 0) {
    const int err = errno;
    SysFile.element = element;
    SysFile.state = SYS_FILE_FAILED;
    SysFile.size = 0;
    DBG_PLAIN(1, "%s: open %s failed, errno %d", "PosixCreateObject", NameOf(element), err);
    ReportCreateFile(NameOf(element), err);
    return quietWhenTaken ? -1 : 0;
  }
  SysFile.element = element;
  SysFile.savedMode = 0;
  SysFile.state = SYS_FILE_OPEN;
  SysFile.size = element->objSize;
  SysFile.locked = 0;
  SysFile.descriptor = fd;
  SysFile.skipped = 0;
  pending.element = element;
  pending.objID = element->objID;
  pending.descriptor = fd;
  pending.path.assign(element->objFullName);
  pending.replace = replace;
  pending.agentsOwn = !inPlace && !setGroup && !linkDir.ok();
  pending.live = true;
  pending.temp.clear();  // capacity kept from file to file
  if (linkDir.ok()) {
    pending.dirFd = pending.ownDirFd = linkDir.Release();
    pending.temp.assign(temp);
    pending.leaf.assign(linkLeaf);
  } else if (!inPlace) {
    pending.dirFd = dirFd;
    pending.temp.assign(temp);
    pending.keeper = keeper;
    pending.leaf.assign(leaf);
    heldDirs.Pin(dirFd);
  }
  if (opt.lock) {
    SysFile.locked = bdaSwitch.LockFile ? bdaSwitch.LockFile(&SysFile) : PosixLockFile(&SysFile);
  }
  return 1;
}

// Links the existing `oldLeaf` of `oldDir` as `newLeaf` of `newDir` (the new path
// `newPath`): where the conflict rules let the link replace what stands there
// (PosixReplaceWhenWhole), under a temporary name first and then renamed over it. 0, or -1
// with errno.
int LinkAt(int oldDir, const char* oldLeaf, int newDir, const char* newLeaf, const char* newPath) {
  if (!TakeReplace(newPath)) return daOs.linkat(oldDir, oldLeaf, newDir, newLeaf, 0);
  char temp[NAME_MAX + 1];
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (CmnPartName(CMN_PART_FILE, ++tempCount, temp, sizeof temp) != 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (daOs.linkat(oldDir, oldLeaf, newDir, temp, 0) == 0) break;
    if (errno != EEXIST) return -1;
    temp[0] = '\0';
  }
  if (temp[0] == '\0') return -1;
  if (daOs.renameat(newDir, temp, newDir, newLeaf) == 0) return 0;
  const int err = errno;
  unlinkat(newDir, temp, 0);
  errno = err;
  return -1;
}

int CreateNode(RdaActElement* element, mode_t kind) {
  const char* const path = NameOf(element);
  int err = 0;
  if (kind != S_IFIFO && IsNfsVolume()) {
    DBG_PLAIN(1, "Can not create - NFS \n");
    err = EOPNOTSUPP;
  } else {
    const char* leaf = nullptr;
    const int parent = ParentAt(element->objFullName, &leaf);
    const dev_t device = kind == S_IFIFO ? 0 : static_cast<dev_t>(element->objRdev);
    if (parent < 0 || mknodat(parent, leaf, kind | kFileCreateMode, device) != 0) {
      err = errno;
    }
  }
  if (err == 0) return 1;
  err = PosixCreationErrno(element->objFullName, err);
  ErrnoKeeper keep(err);
  ERH_REPORT_MSG("Creation", PosixCreationLevel(err, ERH_LEVEL_MINOR), kMsgRdaNode, path,
                 ErhSysErrnoToText(err));
  PosixEndIfFull(err);
  return 0;
}

int CreateDirectory(RdaActElement* element) {
  const char* leaf = nullptr;
  const int parent = ParentAt(element->objFullName, &leaf);
  if (parent >= 0 && daOs.mkdirat(parent, leaf, kDirCreateMode) == 0) {
    heldDirs.NoteMade(element->objFullName);
    return 1;
  }
  const int err = PosixCreationErrno(element->objFullName, errno);
  ErrnoKeeper keep(err);
  // Not made: nothing is applied to it, also not by the end of a restore this failure ends.
  element->restStatus = RS_CREATE_ERROR;
  element->applyAttr = RDA_APPLY_NONE;
  ERH_REPORT_MSG("Creation", PosixCreationLevel(err, ERH_LEVEL_MINOR), kMsgRdaDirectory,
                 NameOf(element), ErhSysErrnoToText(err));
  PosixEndIfFull(err);
  return 0;
}

// sysCreateIfAbsent and sysReplaceWhenWhole while the CreateObject slot is this layer's.
int PosixOwnCreateIfAbsent(RdaActElement* element) {
  return bdaSwitch.CreateObject == PosixCreateObject ? PosixCreateFileIfAbsent(element) : 0;
}
int PosixOwnReplaceWhenWhole(int32_t type, const char* path) {
  return bdaSwitch.CreateObject == PosixCreateObject ? PosixReplaceWhenWhole(type, path) : 0;
}

}  // namespace

extern "C" {

int PosixInit(void) {
  RdaAheadStop();
  renameNoReplaceWorks = true;
  anonLink = AnonLink::kUnknown;
  noAnonDevices.clear();
  const mode_t mask = umask(0);
  umask(mask);
  processUmask = mask;
  bdaSwitch.CheckVol = PosixCheckVol;
  bdaSwitch.OpenDir = PosixOpenDir;
  bdaSwitch.ReadDir = PosixReadDir;
  bdaSwitch.CloseDir = PosixCloseDir;
  bdaSwitch.reserved4 = nullptr;
  bdaSwitch.reserved5 = nullptr;
  bdaSwitch.OpenFile = PosixOpenFile;
  bdaSwitch.LockFile = PosixLockFile;
  bdaSwitch.UnlockFile = PosixUnlockFile;
  bdaSwitch.CloseFile = PosixCloseFile;
  bdaSwitch.ResetDtx = PosixResetDtx;
  bdaSwitch.StatObj = PosixStatObj;
  bdaSwitch.Capacity = PosixCapacity;
  bdaSwitch.CheckDev = PosixCheckDev;
  bdaSwitch.IsMounted = PosixIsMounted;
  bdaSwitch.RestoreRaw = PosixRestoreRaw;
  bdaSwitch.RestoreSFR = PosixRestoreSFR;
  bdaSwitch.FullDeleteTree = PosixFullDeleteTree;
  bdaSwitch.CreateObject = PosixCreateObject;
  bdaSwitch.ApplyAttributes = PosixApplyAttributes;
  bdaSwitch.AclRec = PosixAclRec;
  bdaSwitch.CreateHlink = PosixCreateHlink;
  bdaSwitch.RestoreVOLRESTORE = PosixRestoreVOLRESTORE;
  bdaSwitch.CheckExist = PosixCheckExist;
  bdaSwitch.CheckForNFS = PosixCheckForNFS;
  bdaSwitch.CheckMPoint = nullptr;
  sysCreateIfAbsent = PosixOwnCreateIfAbsent;
  sysReplaceWhenWhole = PosixOwnReplaceWhenWhole;
  return 1;
}

// ---- Path safety ---------------------------------------------------------------------------

int PosixPathIsSafe(const char* path) {
  if (!path || path[0] != '/') return 0;
  if (path[1] == '\0') return 1;
  const char* component = path + 1;
  for (;;) {
    const char* const slash = strchr(component, '/');
    const size_t size = slash ? static_cast<size_t>(slash - component) : strlen(component);
    if (size == 0) return 0;
    if (component[0] == '.' && (size == 1 || (size == 2 && component[1] == '.'))) return 0;
    if (!slash) return 1;
    component = slash + 1;
  }
}

int PosixOpenParent(const char* path, const char** leaf) {
  const int held = ParentAt(path, leaf);
  return held < 0 ? -1 : DupFd(held);
}

int PosixOpenAt(const char* path, int flags, mode_t mode) {
  if (const int keeper = PendingKeeper(path); keeper >= 0) {
    // The file being written has no name: opened again through its own descriptor.
    char self[40];
    snprintf(self, sizeof self, "/proc/self/fd/%d", keeper);
    const int fd =
        daOs.openat(AT_FDCWD, self, (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC, 0);
    return fd >= 0 || errno != ENOENT ? fd : fcntl(keeper, F_DUPFD_CLOEXEC, 0);
  }
  if (const char* const temp = PendingTemp(path))
    return daOs.openat(pending.dirFd, temp, flags | O_NOFOLLOW | O_CLOEXEC, mode);
  const char* leaf = nullptr;
  const int parent = ParentAt(path, &leaf);
  if (parent < 0) return -1;
  return daOs.openat(parent, leaf, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int PosixLstatAt(const char* path, struct stat* st) {
  failedLookup.err = 0;
  if (const int keeper = PendingKeeper(path); keeper >= 0) return fstat(keeper, st);
  if (const char* const temp = PendingTemp(path))
    return daOs.fstatat(pending.dirFd, temp, st, AT_SYMLINK_NOFOLLOW);
  const char* leaf = nullptr;
  const int parent = ParentAt(path, &leaf);
  if (parent >= 0 && daOs.fstatat(parent, leaf, st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  const int err = errno;
  if (err != ENOENT && path) {
    failedLookup.path.assign(path);
    failedLookup.err = err;
  }
  errno = err;
  return -1;
}

int PosixLookupFailure(const char* path) {
  if (failedLookup.err == 0 || !path || failedLookup.path != path) return 0;
  return std::exchange(failedLookup.err, 0);
}

size_t PosixKnownLength(const char* path) {
  if (!PosixPathIsSafe(path) || path[1] == '\0') return 0;
  const size_t parent = static_cast<size_t>(strrchr(path, '/') - path);
  return heldDirs.holding() ? heldDirs.HeldLength(path, parent) : TrustedLength(path, parent);
}

int PosixCreationErrno(const char* path, int err) {
  if (err == EEXIST && failedLookup.err != 0 && path && failedLookup.path == path)
    return failedLookup.err;
  return err;
}

int PosixCreationLevel(int err, int level) { return err == ENOSPC ? ERH_LEVEL_CRITICAL : level; }

void PosixEndIfFull(int err) {
  if (err != ENOSPC) return;
  DBG_PLAIN(1, "Restore must be aborted ! \n");
  ErrnoKeeper keep(err);
  ERH_REPORT_MSG("Creation", ERH_LEVEL_MAJOR, kMsgRdaDiskFull);
  RdaExit(kExitFailure);
}

void PosixDropParentCache(void) {
  RdaAheadStop();
  MntForgetTable();
  replacePath.clear();
  // A file still under its temporary name is never placed now: it goes first.
  if (pending.live) {
    RemoveTemp();
    EndPending();
  }
  heldDirs.Release();
}

char* PosixMakeKeepDirectory(const char* root) {
  std::string base;
  int baseFd = -1;
  if (!PosixPathIsSafe(root) || !heldDirs.DeepestHeld(root, &base, &baseFd)) return nullptr;
  // The levels of the root that did not exist at start are made now (private, as the walk
  // makes a missing level; their records give them their attributes), so that the kept
  // data lie inside the root and never beside it.
  const size_t rootLength = root[1] == '\0' ? 0 : strlen(root);
  for (size_t pos = base.size(); pos < rootLength;) {
    size_t end = pos + 1;
    while (end < rootLength && root[end] != '/') ++end;
    const std::string level(root + pos + 1, end - pos - 1);
    bool made = false;
    if (level.size() > NAME_MAX ||
        !((made = daOs.mkdirat(baseFd, level.c_str(), kDirCreateMode) == 0) || errno == EEXIST)) {
      DBG_PLAIN(1, "PosixMakeKeepDirectory: %.*s cannot be made, errno %d", static_cast<int>(end),
                root, level.size() > NAME_MAX ? ENAMETOOLONG : errno);
      return nullptr;
    }
    base.assign(root, end);
    baseFd = heldDirs.HoldMade(baseFd, level.c_str(), base);
    if (baseFd < 0) {
      DBG_PLAIN(1, "PosixMakeKeepDirectory: %s cannot be held, errno %d", base.c_str(), errno);
      return nullptr;
    }
    // Its attributes come when the walk reaches and leaves it, which a killed run never does,
    // nor any run for a level above a tree or a root that nothing restored is under. The
    // root too: restored, it is finished; replaced, its mark goes with it (HlinkKeepGiveWay);
    // else the end of the run removes it as a level made for the kept data alone.
    if (made) MarkAt(baseFd, base);
    pos = end;
  }
  char name[NAME_MAX + 1];
  for (int n = 0; n < 1000; ++n) {
    // Named so that a later run removes it when this one is killed (CmnPartSweep).
    if (CmnPartName(CMN_PART_KEPT, static_cast<uint64_t>(n), name, sizeof name) != 0)
      return nullptr;
    if (daOs.mkdirat(baseFd, name, kDirCreateMode) != 0) {
      if (errno == EEXIST) continue;
      DBG_PLAIN(1, "PosixMakeKeepDirectory: %s/%s cannot be made, errno %d", base.c_str(), name,
                errno);
      return nullptr;
    }
    const std::string path = base + "/" + name;
    if (heldDirs.HoldMade(baseFd, name, path) < 0) {
      DBG_PLAIN(1, "PosixMakeKeepDirectory: %s cannot be held, errno %d", path.c_str(), errno);
      unlinkat(baseFd, name, AT_REMOVEDIR);
      return nullptr;
    }
    return CopyText(path.c_str());
  }
  return nullptr;
}

void PosixRemoveKeepDirectory(const char* path) {
  if (!path || !PosixPathIsSafe(path)) return;
  const int held = heldDirs.HeldAt(path);
  if (held < 0) return;
  struct stat self = {};
  Fd dir(openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok() && fstat(dir.get(), &self) == 0) {
    // Only what the restore put there: plain names, removed through the held directory.
    if (DIR* const stream = fdopendir(dir.get())) {
      dir.Release();
      while (const struct dirent* entry = readdir(stream)) {
        const char* const child = entry->d_name;
        if (child[0] == '.' && (child[1] == '\0' || (child[1] == '.' && child[2] == '\0')))
          continue;
        if (unlinkat(dirfd(stream), child, 0) != 0)
          DBG_PLAIN(1, "PosixRemoveKeepDirectory: %s/%s stays, errno %d", path, child, errno);
      }
      closedir(stream);
    }
  }
  // The directory itself, where it still is what the restore made.
  const char* leaf = nullptr;
  const int parent = ParentAt(path, &leaf);
  struct stat there;
  if (parent >= 0 && self.st_ino != 0 && fstatat(parent, leaf, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      there.st_dev == self.st_dev && there.st_ino == self.st_ino &&
      unlinkat(parent, leaf, AT_REMOVEDIR) != 0)
    DBG_PLAIN(1, "PosixRemoveKeepDirectory: %s stays, errno %d", path, errno);
  heldDirs.Drop(path);
}

char* PosixMoveKeepDirectory(const char* path, int removeHolder) {
  static const char kFn[] = "PosixMoveKeepDirectory";
  if (!path || !PosixPathIsSafe(path)) return nullptr;
  const char* leaf = nullptr;
  int at = ParentAt(path, &leaf);
  const std::string name(leaf ? leaf : "");
  const std::string holder(path, leaf ? static_cast<size_t>(leaf - 1 - path) : 0);
  if (at < 0 || holder.empty()) return nullptr;
  Fd from(DupFd(at));
  const char* holderLeaf = nullptr;
  at = ParentAt(holder.c_str(), &holderLeaf);
  if (!from.ok() || at < 0 || !holderLeaf) {
    DBG_PLAIN(1, "%s: %s cannot be reached, errno %d", kFn, holder.c_str(), errno);
    return nullptr;
  }
  Fd to(DupFd(at));
  const std::string holderName(holderLeaf);
  const std::string above = holder.substr(0, holder.rfind('/'));  // "" for "/"
  if (!to.ok()) return nullptr;
  char moved[NAME_MAX + 1];
  for (int n = 0;; ++n) {
    // A name of the kind a later run removes when this one is killed (CmnPartSweep).
    if (n == 1000 || CmnPartName(CMN_PART_KEPT, static_cast<uint64_t>(n), moved, sizeof moved) != 0)
      return nullptr;
    if (renameat2(from.get(), name.c_str(), to.get(), moved, RENAME_NOREPLACE) == 0) break;
    if (errno != EEXIST) {
      DBG_PLAIN(1, "%s: %s cannot be moved to %s/%s, errno %d", kFn, path, above.c_str(), moved,
                errno);
      return nullptr;
    }
  }
  const std::string newPath = above + "/" + moved;
  heldDirs.Drop(removeHolder ? holder.c_str() : path);
  if (heldDirs.HoldMade(to.get(), moved, newPath) < 0)
    DBG_PLAIN(1, "%s: %s cannot be held, errno %d", kFn, newPath.c_str(), errno);
  // The holder's mark (made with it for the kept data) goes with it.
  if (removeHolder && unfinished.erase(holder) != 0) unlinkat(from.get(), kOpenMark, 0);
  if (removeHolder && unlinkat(to.get(), holderName.c_str(), AT_REMOVEDIR) != 0)
    DBG_PLAIN(1, "%s: %s stays, errno %d", kFn, holder.c_str(), errno);
  DBG_PLAIN(1, "%s: %s moved to %s", kFn, path, newPath.c_str());
  return CopyText(newPath.c_str());
}

int PosixHoldDirectory(const char* path) {
  const int held = heldDirs.Hold(path);
  // What killed runs left in the deepest directory held for it (the data they kept: in the
  // output root, or beside it where the root is no directory) goes now.
  std::string text;
  int fd = -1;
  const int err = errno;
  if (heldDirs.DeepestHeld(path, &text, &fd) && SweepReported(fd, text) > 0)
    DBG_PLAIN(1, "PosixHoldDirectory: leftovers of earlier runs removed from %s",
              text.empty() ? "/" : text.c_str());
  errno = err;
  return held;
}

void PosixMarkUnfinished(const char* path) {
  if (!path || opt.preview || !PosixPathIsSafe(path)) return;
  const ErrnoKeeper keep;
  const std::string mark = MarkPath(path);
  const char* leaf = nullptr;
  const int dirFd = ParentAt(mark.c_str(), &leaf);
  if (dirFd < 0) {
    DBG_PLAIN(1, "PosixMarkUnfinished: %s not reached, errno %d", path, errno);
    return;
  }
  MarkAt(dirFd, path);
}

int PosixTakeUnfinished(const char* path) {
  if (!path || !PosixPathIsSafe(path)) return 0;
  if (unfinished.find(std::string_view(path)) != unfinished.end()) return 1;
  const ErrnoKeeper keep;
  const std::string mark = MarkPath(path);
  const char* leaf = nullptr;
  const int dirFd = ParentAt(mark.c_str(), &leaf);
  char text[NAME_MAX + 1];
  const ssize_t n = dirFd < 0 ? -1 : readlinkat(dirFd, leaf, text, sizeof text - 1);
  if (n <= 0) return 0;
  text[n] = '\0';
  if (strcmp(text, OwnMarkText()) != 0 && CmnPartIsStale(text) != 1) return 0;
  DBG_PLAIN(1, "PosixTakeUnfinished: %s was made by a run that did not finish it (%s)", path, text);
  unfinished.emplace(path);
  return 1;
}

void PosixFinishUnfinished(const char* path) {
  if (unfinished.empty() || !path) return;
  const auto found = unfinished.find(std::string_view(path));
  if (found == unfinished.end()) return;
  unfinished.erase(found);
  const ErrnoKeeper keep;
  const std::string mark = MarkPath(path);
  const char* leaf = nullptr;
  const int dirFd = ParentAt(mark.c_str(), &leaf);
  struct stat st;
  if (dirFd < 0 || fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
      unlinkat(dirFd, leaf, 0) != 0)
    DBG_PLAIN(1, "PosixFinishUnfinished: the mark of %s stays, errno %d", path, errno);
}

namespace {

// Gives the directory `dir` back the access and modification times of `st`.
void KeepTimes(const std::string& dir, const struct stat& st) {
  const char* leaf = nullptr;
  const int at = dir.empty() ? -1 : ParentAt(dir.c_str(), &leaf);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (at < 0 || utimensat(at, leaf, times, AT_SYMLINK_NOFOLLOW) != 0)
    DBG_PLAIN(1, "PosixEndUnfinished: the times of %s stay changed, errno %d", dir.c_str(), errno);
}

}  // namespace

void PosixEndUnfinished(void) {
  if (unfinished.empty()) return;
  if (opt.preview) {
    // What a preview found unfinished is for the run that finishes it.
    unfinished.clear();
    return;
  }
  const ErrnoKeeper keep;
  // Deepest first (a level's path sorts before those below it): a level left empty goes
  // before the one above it.
  for (auto it = unfinished.rbegin(); it != unfinished.rend(); ++it) {
    const std::string mark = MarkPath(it->c_str());
    const char* leaf = nullptr;
    int dirFd = ParentAt(mark.c_str(), &leaf);
    struct stat st;
    if (dirFd < 0 || fstatat(dirFd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) ||
        unlinkat(dirFd, leaf, 0) != 0) {
      DBG_PLAIN(1, "PosixEndUnfinished: the mark of %s stays, errno %d", it->c_str(), errno);
      continue;
    }
    dirFd = ParentAt(it->c_str(), &leaf);
    struct stat holder;
    const bool held = dirFd >= 0 && fstat(dirFd, &holder) == 0;
    if (dirFd >= 0 && unlinkat(dirFd, leaf, AT_REMOVEDIR) == 0) {
      DBG_PLAIN(1, "PosixEndUnfinished: %s, made for kept data only, removed", it->c_str());
      // The directory that held it keeps the times it had: it may be one the walk has
      // given its backed-up times already.
      if (held) KeepTimes(it->substr(0, it->rfind('/')), holder);
    } else {
      DBG_PLAIN(1, "PosixEndUnfinished: %s stays unfinished, errno %d", it->c_str(), errno);
    }
  }
  unfinished.clear();
}

int PosixIsHeldDirectory(const char* path) {
  if (!heldDirs.holding()) return -1;
  return PosixPathIsSafe(path) && heldDirs.HeldAt(path) >= 0 ? 1 : 0;
}

int PosixParentKeepsDefaultAcl(const char* path) {
  if (PosixPathIsSafe(path) && path[1] != '\0') {
    const int held = heldDirs.HeldParentDefaultAcl(path);
    if (held >= 0) return held;
  }
  const char* leaf = nullptr;
  return ParentAt(path, &leaf) < 0 ? 1 : heldDirs.DefaultAcl();
}

void PosixForgetDirectory(const char* path) {
  if (path) heldDirs.Forget(path);
}

// ---- Volume and status -----------------------------------------------------------------------

int PosixCheckVol(const char* path) {
  BdaObjStat volume = {};
  const auto statObj = bdaSwitch.StatObj ? bdaSwitch.StatObj : PosixStatObj;
  if (!path || !statObj(path, &volume)) return 0;
  SetVolumePath(path);
  SysVolume.device = volume.device;
  SysVolume.fullDevice = volume.fullDevice;
  SysVolume.fsType = FS_TYPE_UNKNOWN;
  return 1;
}

int PosixStatObj(const char* path, BdaObjStat* obj) {
  if (!path || !obj) {
    errno = EFAULT;
    return 0;
  }
  struct stat st;
  if (daOs.fstatat(AT_FDCWD, path, &st, 0) != 0) {
    const int err = errno;
    DBG_PLAIN(1, "%s: stat() %s failed, errno %d", "PosixStatObj", path, err);
    ErrnoKeeper keep(err);
    ERH_REPORT_MSG("stat", ERH_LEVEL_MINOR, kMsgRdaStat, path, ErhSysErrnoToText(err));
    return 0;
  }
  obj->objectId = static_cast<uint32_t>(st.st_ino);
  obj->type = PosixObjType(st.st_mode);
  obj->flags = 0;
  obj->reserved1 = 0;
  obj->path = path;
  const char* const slash = strrchr(path, '/');
  obj->baseName = slash ? slash + 1 : path;
  obj->device = static_cast<uint32_t>(st.st_dev);
  obj->linkCount = static_cast<uint32_t>(st.st_nlink);
  obj->size = st.st_size;
  obj->allocSize = st.st_size;
  obj->uid = st.st_uid;
  obj->gid = st.st_gid;
  obj->mode = st.st_mode;
  obj->reserved2 = 0;
  obj->ctime = static_cast<uint32_t>(st.st_ctim.tv_sec);
  obj->mtime = static_cast<uint32_t>(st.st_mtim.tv_sec);
  obj->atime = static_cast<uint32_t>(st.st_atim.tv_sec);
  obj->rdev = static_cast<uint32_t>(st.st_rdev);
  std::fill(std::begin(obj->extra), std::end(obj->extra), 0u);
  obj->attrResult = 0;
  obj->attrBlock = nullptr;
  obj->statFlags = BDA_STAT_IDENTITY | BDA_STAT_FOLLOWED;
  obj->fullDevice = st.st_dev;
  obj->inode = st.st_ino;
  obj->atimeSec = st.st_atim.tv_sec;
  obj->atimeNsec = st.st_atim.tv_nsec;
  obj->mtimeSec = st.st_mtim.tv_sec;
  obj->mtimeNsec = st.st_mtim.tv_nsec;
  return 1;
}

int PosixCheckExist(const char* path, int32_t* type) {
  struct stat st;
  if (PosixLstatAt(path, &st) != 0) return 0;
  if (type) *type = PosixObjType(st.st_mode);
  return 1;
}

int PosixCheckForNFS(const char* path) {
  // A directory held since start is where the restore writes: its own status is taken,
  // and its path is not looked up by name again.
  const int held = PosixPathIsSafe(path) ? heldDirs.HeldAt(path) : -1;
  struct stat st;
  if (held >= 0) {
    if (fstat(held, &st) != 0) return 0;
  } else {
    int32_t type = 0;
    const auto exist = bdaSwitch.CheckExist ? bdaSwitch.CheckExist : PosixCheckExist;
    if (!path || !exist(path, &type)) return 0;
  }
  SetVolumePath(path);
  SysVolume.fsType = FS_TYPE_UNKNOWN;
  if (held >= 0 || PosixLstatAt(path, &st) == 0) {
    SysVolume.device = static_cast<uint32_t>(st.st_dev);
    SysVolume.fullDevice = st.st_dev;
  }
  return 1;
}

// ---- Directories -----------------------------------------------------------------------------

RdaSysDirEntry* PosixOpenDir(RdaActElement* element) {
  if (RdaSysDir.stream) {
    DBG_PLAIN(1, "PosixOpenDir: %s was left open; closed now", NameOf(RdaSysDir.element));
    closedir(RdaSysDir.stream);
  }
  RdaSysDir = RdaSysDirEntry{};
  SysDirNext = 0;
  if (!element || !element->objFullName) return nullptr;
  const char* const path = element->objFullName;
  const size_t length = strlen(path);
  DIR* stream = nullptr;
  const char* leaf = nullptr;
  int parent = -1;
  bool trusted = false;
  if (PosixPathIsSafe(path) && (parent = heldDirs.HeldAt(path)) >= 0) {
    leaf = ".";  // a directory held since start: the one the restore writes into
    trusted = true;
  } else {
    parent = ParentAt(path, &leaf);
    trusted = !heldDirs.holding() && length > 1 && TrustedLength(path, length) == length;
  }
  if (parent >= 0) {
    const int fd = daOs.openat(
        parent, leaf, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (trusted ? 0 : O_NOFOLLOW),
        0);
    if (fd >= 0 && !(stream = fdopendir(fd))) close(fd);
  }
  if (!stream) {
    DBG_PLAIN(1, "Cannot open Dir : %s", path);
    return nullptr;
  }
  // SysPathName holds the directory's path when it fits; a longer path is not cut there.
  const size_t kept = length < SYS_PATH_MAX ? length : 0;
  memmove(SysPathName, path, kept);
  SysPathName[kept] = '\0';
  RdaSysDir = RdaSysDirEntry{element, kept, stream, nullptr};
  SysDirNext = 1;
  return &RdaSysDir;
}

const char* PosixReadDir(RdaSysDirEntry* dir) {
  if (!dir || !dir->stream) return nullptr;
  if (dir->pathLength < SYS_PATH_MAX) SysPathName[dir->pathLength] = '\0';
  for (;;) {
    errno = 0;
    struct dirent* const entry = readdir(dir->stream);
    if (!entry) {
      if (errno != 0) DBG_PLAIN(1, "PosixReadDir: readdir %s failed, errno %d", SysPathName, errno);
      dir->entry = nullptr;
      return nullptr;
    }
    const char* const name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    dir->entry = entry;
    return name;
  }
}

int PosixCloseDir(RdaSysDirEntry* dir) {
  if (!dir) return 0;
  if (dir->pathLength < SYS_PATH_MAX) SysPathName[dir->pathLength] = '\0';
  const RdaActElement* const element = dir->element;
  const int rc = dir->stream ? closedir(dir->stream) : 0;
  const int err = errno;
  *dir = RdaSysDirEntry{};
  if (SysDirNext > 0) --SysDirNext;
  if (rc != 0) {
    ErrnoKeeper keep(err);
    ERH_REPORT_MSG("closedir", ERH_LEVEL_WARNING, kMsgRdaClose, NameOf(element),
                   ErhSysErrnoToText(err));
    return 0;
  }
  return 1;
}

// ---- Files -------------------------------------------------------------------------------------

RdaSysFile* PosixOpenFile(RdaActElement* element) {
  CloseLeftOpen(&SysFile, "PosixOpenFile");
  SysFile.element = element;
  SysFile.savedMode = 0;
  SysFile.state = SYS_FILE_OPEN;
  SysFile.size = element ? element->objSize : 0;
  SysFile.locked = 0;
  SysFile.descriptor = -1;
  SysFile.skipped = 0;
  // A device the user named: resolved as the system does.
  const char* const path = element ? element->objFullName : nullptr;
  int fd = -1;
  if (!PosixPathIsSafe(path)) {
    errno = EINVAL;
  } else {
    fd = daOs.openat(AT_FDCWD, path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  }
  if (fd < 0) {
    const int err = errno;
    SysFile.state = SYS_FILE_FAILED;
    SysFile.size = 0;
    DBG_PLAIN(1, "%s: open %s failed, errno %d", "PosixOpenFile", NameOf(element), err);
    ErrnoKeeper keep(err);
    ERH_REPORT_MSG("open", ERH_LEVEL_MAJOR, kMsgRdaOpen, NameOf(element), ErhSysErrnoToText(err));
    return &SysFile;
  }
  SysFile.descriptor = fd;
  return &SysFile;
}

int PosixLockFile(RdaSysFile* file) {
  if (!file) return 0;
  struct flock request = {};
  request.l_type = F_WRLCK;
  request.l_whence = SEEK_SET;
  if (fcntl(file->descriptor, F_SETLK, &request) != 0) {
    const int err = errno;
    ErrnoKeeper keep(err);
    ERH_REPORT_MSG("fcntl", ERH_LEVEL_WARNING, kMsgRdaLock, NameOf(file), ErhSysErrnoToText(err));
    return 0;
  }
  file->locked = 1;
  return 1;
}

int PosixUnlockFile(RdaSysFile* file) {
  if (!file) return 0;
  if (!file->locked) return 1;
  struct flock request = {};
  request.l_type = F_UNLCK;
  request.l_whence = SEEK_SET;
  if (fcntl(file->descriptor, F_SETLK, &request) != 0) {
    const int err = errno;
    ErrnoKeeper keep(err);
    ERH_REPORT_MSG("fcntl", ERH_LEVEL_WARNING, kMsgRdaUnlock, NameOf(file), ErhSysErrnoToText(err));
    return 0;
  }
  file->locked = 0;
  return 1;
}

int PosixCloseFile(RdaSysFile* file) {
  if (!file) return 0;
  const bool open = file->state == SYS_FILE_EOF || file->state == SYS_FILE_OPEN;
  const int fd = file->descriptor;
  file->descriptor = -1;
  file->locked = 0;  // closing releases the record lock
  if (!open) {
    // A raw restore's failed or refused object: its descriptor goes, its state stays.
    if (fd >= 0 && close(fd) != 0) {
      DBG_PLAIN(1, "%s: close %s failed, errno %d", "PosixCloseFile", NameOf(file), errno);
    }
    return 1;
  }
  file->state = SYS_FILE_CLOSED;
  if (fd >= 0 && daOs.close(fd) != 0) {
    const int err = errno;
    ErrnoKeeper keep(err);
    ERH_REPORT_MSG("close", ERH_LEVEL_MINOR, kMsgRdaClose, NameOf(file), ErhSysErrnoToText(err));
    return 0;
  }
  return 1;
}

int PosixResetDtx(RdaActElement* element) {
  if (!element) return 0;
  PosixTarget target;
  if (!target.Reach(element, true) ||
      target.SetTimes(element->objTime[RDA_TIME_ATIME], element->objTime[RDA_TIME_MTIME]) != 0) {
    const int err = errno;
    DBG_PLAIN(10, "%s: utimensat %s failed, errno %d", "PosixResetDtx", NameOf(element), err);
    ErrnoKeeper keep(err);
    ERH_REPORT_MSG("utime", ERH_LEVEL_WARNING, kMsgRdaTimes, NameOf(element),
                   ErhSysErrnoToText(err));
    return 0;
  }
  return 1;
}

int PosixCapacity(RdaSysFile* file) {
  if (!file || file->descriptor < 0) {
    errno = EBADF;
    return 0;
  }
  const int64_t block = file->blockSize > 0 ? file->blockSize : kDefaultProbeBlock;
  const RawDevIo io = {read, daOs.lseek};
  uint64_t size = 0;
  if (!RawDevSize(file->descriptor, NameOf(file), block, &io, &size)) return 0;
  file->size = size;
  return 1;
}

int PosixCheckDev(RdaSysFile*) { return 0; }

int PosixIsMounted(RdaSysFile*) { return 0; }

// ---- Writes -------------------------------------------------------------------------------------

int PosixWrite(int fd, const char* name, const char* buffer, size_t length) {
  if (length == 0) return POSIX_WRITE_OK;
  const char* const text = StrOrNullText(name);
  size_t done = 0;
  while (done < length) {
    const size_t wanted = length - done;
    const ssize_t got = daOs.write(fd, buffer + done, wanted);
    if (got > 0 && static_cast<size_t>(got) > wanted) {
      DBG_PLAIN(1, "PosixWrite: %s: %zd bytes written of %zu asked", text, got, wanted);
      ErrnoKeeper keep(EIO);
      ERH_REPORT_MSG("PosixWrite", ERH_LEVEL_MAJOR, kMsgRdaWrite, text, ErhSysErrnoToText(EIO));
      return POSIX_WRITE_FAILED;
    }
    if (got > 0) {
      done += static_cast<size_t>(got);
      if (done < length) {
        DBG_PLAIN(10, "Written %lu; writing again %lu", static_cast<unsigned long>(got),
                  static_cast<unsigned long>(length - done));
      }
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // A write that takes nothing without an error would never end.
    const int err = got == 0 ? EIO : errno;
    const bool raw = IsRawRestore();
    if (raw && err == EINVAL) {
      errno = err;
      return POSIX_WRITE_SHORT_FINAL;
    }
    ErrnoKeeper keep(err);
    if (err != ENOSPC && !raw) {
      ERH_REPORT_MSG("PosixWrite", ERH_LEVEL_MAJOR, kMsgRdaWrite, text, ErhSysErrnoToText(err));
      return POSIX_WRITE_FAILED;
    }
    ERH_REPORT_MSG("PosixWrite", ERH_LEVEL_CRITICAL, kMsgRdaWrite, text, ErhSysErrnoToText(err));
    DBG_PLAIN(1, "Restore must be aborted ! \n");
    if (err == ENOSPC) {
      ERH_REPORT_MSG("PosixWrite", ERH_LEVEL_MAJOR, kMsgRdaDiskFull);
    }
    RdaExit(kExitFailure);
  }
  return POSIX_WRITE_OK;
}

int PosixRestoreRaw(RdaSysFile* file, const char* buffer, size_t length) {
  if (!file) return 0;
  const char* const name = NameOf(file);
  const int result = PosixWrite(file->descriptor, name, buffer, length);
  if (result < 0) {
    DBG_PLAIN(1, "Bytes restored: %ld \n", static_cast<long>(file->size));
    return 0;
  }
  if (result == POSIX_WRITE_SHORT_FINAL) {
    const uint64_t total = file->element ? file->element->objSize : 0;
    const uint64_t left = total > file->size ? total - file->size : 0;
    if (left <= POSIX_RAW_TAIL_MAX) {
      file->state = RDA_FILE_SHORT_WRITE;
      return 0;
    }
    // Refused with more than a final block left: a failed write.
    ErrnoKeeper keep(EINVAL);
    ERH_REPORT_MSG("PosixWrite", ERH_LEVEL_MAJOR, kMsgRdaWrite, name, ErhSysErrnoToText(EINVAL));
    file->state = RDA_FILE_WRITE_FAILED;
    return 0;
  }
  file->size += length;
  return 1;
}

int PosixRestoreSFR(RdaActElement* element, uint32_t offset, const char* buffer, size_t length) {
  if (!element) return 0;
  const char* const path = NameOf(element);
  Fd fd(PosixOpenAt(element->objFullName, O_WRONLY | O_NOCTTY, 0));
  if (!fd.ok()) {
    const int err = errno;
    ErrnoKeeper keep(err);
    ERH_REPORT_MSG("open", ERH_LEVEL_MAJOR, kMsgRdaOpen, path, ErhSysErrnoToText(err));
    return 0;
  }
  if (daOs.lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) == (off_t)-1) {
    const int err = errno;
    ErrnoKeeper keep(err);
    ERH_REPORT_MSG("lseek", ERH_LEVEL_MAJOR, kMsgBdaPosition, path, StrFromOFF_T64(offset),
                   ErhSysErrnoToText(err));
    return 0;
  }
  if (PosixWrite(fd.get(), path, buffer, length) != POSIX_WRITE_OK) {
    DBG_PLAIN(1, "PosixRestoreSFR: write into %s failed", path);
    return 0;
  }
  element->bytesRestored += length;
  return 1;
}

int PosixRestoreVOLRESTORE(RdaActElement* element, const char* buffer, size_t length) {
  lastBytePrevRec = 0;
  if (!element) return 0;
  const char* const name = NameOf(element);
  DBG_PLAIN(10, "Restore on disk: %s - %d ", name, static_cast<int>(length));
  if (!SysFile.element || SysFile.element->objID != element->objID) {
    DBG_PLAIN(1, "objID has changed: %ld - %ld \n", static_cast<long>(element->objID),
              static_cast<long>(SysFile.element ? SysFile.element->objID : 0));
    return 0;
  }
  if (SysFile.state != SYS_FILE_OPEN || SysFile.descriptor < 0 || (length > 0 && !buffer)) {
    DBG_PLAIN(1, "PosixRestoreVOLRESTORE: %s is not open", name);
    return 0;
  }
  if (opt.sparse && (element->objFlags & FLAG_SPARSE)) {
    if (!WriteSparse(&SysFile, name, buffer, length)) {
      element->restStatus = RS_INCOMPLETE;
      return 0;
    }
    if (length > 0) lastBytePrevRec = static_cast<uint8_t>(buffer[length - 1]);
  } else if (PosixWrite(SysFile.descriptor, name, buffer, length) != POSIX_WRITE_OK) {
    element->restStatus = RS_INCOMPLETE;
    return 0;
  }
  element->bytesRestored += length;
  return 1;
}

// ---- Creation, links, attributes, removal ---------------------------------------------------

int PosixCreateObject(RdaActElement* element) {
  if (!element) return 0;
  DBG_PLAIN(10, "Creation: %s \n", NameOf(element));
  const uint32_t type = element->objType;
  if (IsDirType(type)) return CreateDirectory(element);
  switch (type) {
    case OBJ_FILE:
      return CreateRegularFile(element);
    case OBJ_FIFO:
      return CreateNode(element, S_IFIFO);
    case OBJ_BDEV:
      return CreateNode(element, S_IFBLK);
    case OBJ_CDEV:
      return CreateNode(element, S_IFCHR);
    default: {
      ErrnoKeeper keep(EOPNOTSUPP);
      ERH_REPORT_MSG("Creation", ERH_LEVEL_MINOR, kMsgRdaType, NameOf(element),
                     ErhSysErrnoToText(EOPNOTSUPP));
      return 0;
    }
  }
}

int PosixDiscardIncomplete(RdaSysFile* file) {
  static const char kFn[] = "PosixDiscardIncomplete";
  discardedFile = {};
  const RdaActElement* const element = file ? file->element : nullptr;
  if (!element || !pending.live || element->objID != pending.objID || !element->objFullName ||
      pending.path != element->objFullName)
    return 0;
  if (PendingUnplaced()) {
    // Never placed: its final name was not touched. An object it was to replace stays as
    // it was; the run said before the data came that it would be overwritten, so it says
    // now that it was not.
    const bool removed = RemoveTemp();
    const bool keptWhatWasThere = pending.replace && RdaConflictAnnouncesRemoval();
    EndPending();
    if (keptWhatWasThere)
      ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaNotOverwritten, element->objFullName);
    return removed ? 1 : 0;
  }
  // Written in place (-slink through a link): what is left must never pass for the object.
  struct stat own = {};
  if (file->descriptor >= 0 && file->descriptor == pending.descriptor) {
    static const struct timespec kEpoch[2] = {{0, 0}, {0, 0}};
    if (futimens(file->descriptor, kEpoch) != 0)
      DBG_PLAIN(1, "%s: times of %s not reset, errno %d", kFn, element->objFullName, errno);
    if (fstat(file->descriptor, &own) == 0) discardedFile = {true, own.st_dev, own.st_ino};
  }
  EndPending();
  return 0;
}

int PosixPlaceWhole(const RdaActElement* element) {
  static const char kFn[] = "PosixPlaceWhole";
  if (!element || !pending.live || element->objID != pending.objID || !element->objFullName ||
      pending.path != element->objFullName)
    return 1;
  if (!PendingUnplaced()) {
    EndPending();
    return 1;
  }
  // A replacement decided after the file was made (its name was taken meanwhile).
  if (TakeReplace(element->objFullName)) pending.replace = true;
  const char* const leaf = pending.leaf.c_str();
  int rc = -1;
  if (pending.keeper >= 0 && !pending.replace) {
    rc = LinkAnonymous(pending.keeper, pending.dirFd, leaf, anonLink, daOs.linkat);
  } else if (pending.keeper >= 0) {
    // It replaces what stands there in one step: a temporary name first, then a rename.
    char temp[NAME_MAX + 1];
    rc = LinkAnonymousTemp(pending.keeper, pending.dirFd, temp, anonLink, daOs.linkat);
    if (rc == 0) {
      pending.temp.assign(temp);
      CloseKeeper();
    }
  }
  const char* const temp = pending.temp.c_str();
  if (pending.keeper < 0)
    rc = pending.replace ? daOs.renameat(pending.dirFd, temp, pending.dirFd, leaf)
                         : RenameNoReplace(pending.dirFd, temp, leaf);
  if (rc == 0) {
    EndPending();
    return 1;
  }
  const int err = errno;
  if (err == EEXIST && !pending.replace) return -1;  // the caller asks the conflict rules
  DBG_PLAIN(1, "%s: %s cannot be renamed to %s, errno %d", kFn,
            pending.keeper >= 0 ? "a file without a name" : temp, element->objFullName, err);
  RemoveTemp();
  EndPending();
  rc = PosixCreationErrno(element->objFullName, err);
  CmnErrnoKeeper keep(rc);
  ERH_REPORT_MSG("rename", PosixCreationLevel(rc, ERH_LEVEL_MAJOR), kMsgRdaWrite,
                 element->objFullName, ErhSysErrnoToText(rc));
  PosixEndIfFull(rc);
  return 0;
}

int PosixIsPending(const RdaActElement* element) {
  return element && PendingUnplaced() && element->objID == pending.objID && element->objFullName &&
                 pending.path == element->objFullName
             ? 1
             : 0;
}

int PosixReplaceWhenWhole(int32_t type, const char* path) {
  if (type != OBJ_FILE || xattrCtl || opt.preview || !PosixPathIsSafe(path) || path[1] == '\0')
    return 0;
  // Told once for the object: the rules may decide again on the same path before it is made.
  if (replacePath != path && RdaConflictAnnouncesRemoval())
    ERH_REPORT_MSG("PosixFullDeleteTree", ERH_LEVEL_WARNING, kMsgRdaInTheWay, path);
  replacePath.assign(path);
  return 1;
}

int PosixDiscardName(const char* path) {
  if (!discardedFile.known || !path) return 0;
  const char* leaf = nullptr;
  const int parent = ParentAt(path, &leaf);
  struct stat st;
  if (parent < 0 || daOs.fstatat(parent, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || st.st_dev != discardedFile.device || st.st_ino != discardedFile.inode)
    return 0;
  if (daOs.unlinkat(parent, leaf, 0) == 0) return 1;
  DBG_PLAIN(1, "%s: %s not removed, errno %d", "PosixDiscardName", path, errno);
  return 0;
}

int PosixCreateFileIfAbsent(RdaActElement* element) {
  if (!element || element->objType != OBJ_FILE || xattrCtl) return 0;
  return CreateRegularFile(element, true);
}

int PosixLinkNames(const char* existing, const char* newPath) {
  if (!existing || !newPath) {
    errno = EINVAL;
    return -1;
  }
  const char* oldLeaf = nullptr;
  const char* newLeaf = nullptr;
  Fd oldParent(PosixOpenParent(existing, &oldLeaf));
  Fd newParent(oldParent.ok() ? PosixOpenParent(newPath, &newLeaf) : -1);
  if (!newParent.ok()) return -1;
  return LinkAt(oldParent.get(), oldLeaf, newParent.get(), newLeaf, newPath);
}

int PosixCreateHlink(RdaActElement* element, const char* newPath) {
  const char* const existing = NameOf(element);
  if (PosixLinkNames(element ? element->objFullName : nullptr, newPath) != 0) {
    const int err = PosixCreationErrno(newPath, errno);
    ErrnoKeeper keep(err);
    ERH_REPORT_MSG("Creation of hard links", PosixCreationLevel(err, ERH_LEVEL_MAJOR),
                   kMsgRdaHardLink, existing, StrOrNullText(newPath), ErhSysErrnoToText(err));
    PosixEndIfFull(err);
    return 0;
  }
  DBG_PLAIN(10, "Creation of Hlink OK \n");
  return 1;
}

int PosixApplyAttributes(RdaActElement* element, int intermediate) {
  if (!element) return 1;
  PosixTarget target;
  if (!target.Reach(element, element->objType != OBJ_SLNK)) {
    ReportMode(NameOf(element), errno);
    return 1;
  }
  PosixApplyTo(target, element, intermediate, false);
  return 1;
}

int PosixAclRec(const DaRecordHeader*, RdaActElement*) {
  DBG_PLAIN(1, "ACL record is incompatibile with version of UNIX ! \n");
  return 0;
}

int PosixFullDeleteTree(const char* path) {
  if (!path) return 0;
  if (bdaSwitch.CheckMPoint && bdaSwitch.CheckMPoint(path)) {
    DBG_PLAIN(1, " Mount point for Delete : %s \n", path);
    return 0;
  }
  if (opt.preview) return 1;
  if (!PosixPathIsSafe(path) || strcmp(path, "/") == 0) {
    DBG_PLAIN(1, "PosixFullDeleteTree: %s is not removed", path);
    errno = EINVAL;
    return 0;
  }
  heldDirs.Drop(path);
  const char* leaf = nullptr;
  Fd parent(PosixOpenParent(path, &leaf));
  if (!parent.ok()) return errno == ENOENT ? 1 : 0;
  struct stat st;
  if (daOs.fstatat(parent.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 1 : 0;
  }
  if (RdaConflictAnnouncesRemoval()) {
    ERH_REPORT_MSG("PosixFullDeleteTree", ERH_LEVEL_WARNING, kMsgRdaInTheWay, path);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (daOs.unlinkat(parent.get(), leaf, 0) == 0) return 1;
    const int err = errno;
    DBG_PLAIN(1, "PosixFullDeleteTree: cannot remove %s, errno %d", path, err);
    if (!opt.moveBusy) {
      errno = err;
      return 0;
    }
    char moved[NAME_MAX + 1];
    if (strlen(leaf) + 1 >= sizeof moved) {
      errno = ENAMETOOLONG;
    } else {
      moved[0] = '#';
      strcpy(moved + 1, leaf);
      if (daOs.renameat(parent.get(), leaf, parent.get(), moved) == 0) return 1;
    }
    DBG_PLAIN(1, "Move Error !! errno = %d\n", errno);
    return 0;
  }
  struct stat above;
  if (fstat(parent.get(), &above) != 0) return 0;
  if (above.st_dev != st.st_dev || IsMountRoot(parent.get(), leaf)) {
    DBG_PLAIN(1, " Mount point for Delete : %s \n", path);
    errno = EBUSY;
    return 0;
  }
  DBG_PLAIN(10, "About to remove the tree %s", path);
  if (RemoveTree(parent.get(), leaf, st.st_dev, 0)) return 1;
  const int err = errno;
  if (daOs.fstatat(parent.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return 1;
  }
  DBG_PLAIN(1, "Delete Error !! errno = %d\n", err);
  errno = err;
  return 0;
}

}  // extern "C"

// ---- The object of an element --------------------------------------------------------------

PosixTarget::~PosixTarget() {
  if (ownFd_) {
    const int err = errno;
    close(fd_);
    errno = err;
  }
}

bool PosixTarget::Reach(const RdaActElement* element, bool followTrusted) {
  const char* const path = element ? element->objFullName : nullptr;
  const bool open = element && element->objType == OBJ_FILE && SysFile.element == element &&
                    SysFile.descriptor >= 0 &&
                    (SysFile.state == SYS_FILE_OPEN || SysFile.state == SYS_FILE_EOF);
  // The file being restored is reached through its own descriptor; only the write check
  // of an NFS volume goes by its name, its temporary one while it has one.
  if (open && !IsNfsVolume() && PosixPathIsSafe(path)) {
    fd_ = SysFile.descriptor;
    agentsOwn_ = PosixIsPending(element) && pending.agentsOwn;
    return true;
  }
  if (const char* const temp = open ? PendingTemp(path) : nullptr) {
    fd_ = SysFile.descriptor;
    dir_ = pending.dirFd;
    name_ = temp;
    return true;
  }
  const char* leaf = nullptr;
  const int held = followTrusted && IsDirType(element->objType) && PosixPathIsSafe(path)
                       ? heldDirs.HeldAt(path)
                       : -1;
  if (held >= 0) {
    // A directory held since start (an output root, the -into directory, or above them):
    // the one the restore writes into, wherever it went.
    dir_ = held;
    leaf = ".";
    atFlags_ = 0;
  } else {
    dir_ = ParentAt(path, &leaf);
    if (dir_ < 0) return false;
    const size_t length = strlen(path);
    if (followTrusted && !heldDirs.holding() && length > 1 && TrustedLength(path, length) == length)
      atFlags_ = 0;
  }
  name_ = leaf;
  if (open) {
    fd_ = SysFile.descriptor;
  } else if (IsDirType(element->objType)) {
    // A directory the agent may not read is reached through its parent instead.
    const int fd = openat(
        dir_, name_, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (atFlags_ ? O_NOFOLLOW : 0));
    if (fd >= 0) {
      fd_ = fd;
      ownFd_ = true;
    }
  }
  return true;
}

int PosixTarget::Chown(uint32_t uid, uint32_t gid) const {
  // A file this restore made (the agent's owner and group) keeps them without a call.
  static const gid_t agentGid = getegid();
  if (agentsOwn_ && uid == static_cast<uint32_t>(SysEffectiveUid()) && gid == agentGid) return 0;
  return fd_ >= 0
             ? fchown(fd_, static_cast<uid_t>(uid), static_cast<gid_t>(gid))
             : fchownat(dir_, name_, static_cast<uid_t>(uid), static_cast<gid_t>(gid), atFlags_);
}

int PosixTarget::Chmod(mode_t mode) const {
  return fd_ >= 0 ? fchmod(fd_, mode) : fchmodat(dir_, name_, mode, atFlags_);
}

int PosixTarget::SetTimes(uint32_t atime, uint32_t mtime) const {
  const struct timespec times[2] = {{static_cast<time_t>(atime), 0},
                                    {static_cast<time_t>(mtime), 0}};
  return fd_ >= 0 ? futimens(fd_, times) : utimensat(dir_, name_, times, atFlags_);
}

int PosixTarget::WriteAccess() const { return faccessat(dir_, name_, W_OK, AT_EACCESS | atFlags_); }

void PosixApplyTo(const PosixTarget& target, const RdaActElement* element, int intermediate,
                  bool keepOwner) {
  const char* const path = NameOf(element);
  const uint32_t type = element->objType;
  const bool link = type == OBJ_SLNK;
  const bool directory = IsDirType(type);
  const bool nfs = IsNfsVolume();
  if (!opt.noProtect) {
    const bool working = intermediate && directory;
    const bool owner = !working && !keepOwner;
    // A directory being filled: the owner may write and search, nobody else may write.
    const mode_t mode = working ? (ElementMode(element) | 0700) & ~0022 : ElementMode(element);
    if (owner && !nfs && target.Chown(element->objUid, element->objGid) != 0)
      ReportOwner(path, errno);
    if (!link && target.Chmod(mode) != 0) {
      if (nfs) {
        DBG_PLAIN(1, "Can not create - NFS \n");
      } else {
        ReportMode(path, errno);
      }
    }
    if (owner && nfs && target.Chown(element->objUid, element->objGid) != 0)
      DBG_PLAIN(1, "Can not chown - NFS \n");
  } else if (!link) {
    // No protection restored: the mode a plain creation would have given.
    const mode_t wanted = static_cast<mode_t>(element->objMode & 0777) & ~processUmask;
    if (target.Chmod(wanted | (intermediate && directory ? 0700 : 0)) != 0) ReportMode(path, errno);
  }
  // A symbolic link has its times from its creation (the switch layer that makes it).
  if (!opt.touch && !link) {
    if (nfs && target.WriteAccess() != 0) {
      DBG_PLAIN(1, "Can not change DTX - NFS \n");
    } else if (target.SetTimes(element->objTime[RDA_TIME_ATIME],
                               element->objTime[RDA_TIME_MTIME]) != 0) {
      const int err = errno;
      ErrnoKeeper keep(err);
      ERH_REPORT_MSG("PosixApplyAttributes", ERH_LEVEL_MINOR, kMsgRdaSetTimes, path,
                     ErhSysErrnoToText(err));
      PosixNoteTimesNotSet(element);
    }
  }
}

void PosixNoteTimesNotSet(const RdaActElement* element) { timesNotSet = element; }

int PosixTakeTimesFailure(const RdaActElement* element) {
  if (!element || timesNotSet != element) return 0;
  timesNotSet = nullptr;
  return 1;
}
