// Selection, output names and conflict rules of the volume restore (see rdasel.h): which
// tree selects a backed-up path (ObjSelected, opt.curTree), where it goes on disk
// (GetFullOutputName: -into, -as, sections), what is done with what is already there
// (ResolveConflict: the conflict policy, rdaconflict.h, decides, this carries it out), and
// when nothing selected can follow (ChkEndOfRestore).
// Called by the record loop, the data path and the hard-link catalogue.
// Rules: every output path is checked before it is handed out: absolute, no empty, "."
// or ".." component, and inside the output root it was built from. The disk is looked at
// and changed only through the switch (CheckExist, StatObj, FullDeleteTree).
#include "da/rda/rdasel.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "cmn/cat/msgids.h"
#include "cmn/cmnsrc.h"
#include "cmn/dbg.h"
#include "cmn/erh.h"
#include "cmn/fnm.h"
#include "cmn/nls.h"
#include "cmn/safemem.h"
#include "cmn/str.h"
#include "da/rda/rdackp.h"
#include "da/rda/rdaconflict.h"
#include "da/rda/rdahlink.h"
#include "da/rda/rdaloop.h"
#include "da/rda/rdaposix.h"
#include "da/rda/rdastat.h"
#include "da/rda/rdasw.h"
#include "da/rda/volrestore.h"

CMN_SOURCE_ID("da/rda/rdasel.cpp");

namespace {

constexpr int kTrace = 70;

// The output buffer of GetFullOutputName (kept between calls; it grows as needed).
std::string outputName;

bool IsDirType(uint32_t type) {
  return type == OBJ_DIR || type == RDA_OBJ_DIR_PLUS || type == RDA_OBJ_DIR_11;
}

const RdaTreeEntry* TreeAt(int index) {
  if (!opt.trees.entries || index < 0 || index >= opt.trees.count) return nullptr;
  const RdaTreeEntry* const tree = opt.trees.entries[index];
  return tree && tree->name ? tree : nullptr;
}

const RdaTreeEntry* CurrentTree() { return TreeAt(opt.curTree); }

// The tree's own path: its name without the final "/" ("" for the tree "/").
std::string_view TreeDir(const RdaTreeEntry* tree) {
  std::string_view name(tree->name);
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name;
}

// `path` begins with `prefix` as whole components: equal, or followed by "/" in path (or
// prefix "/" itself, or "").
bool BeginsWithComponents(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (path.substr(0, prefix.size()) != prefix) return false;
  return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
}

// prefix + rest as one path: one "/" where they meet, and no final "/" for rest "/".
void JoinInto(std::string* joined, std::string_view prefix, std::string_view rest) {
  joined->assign(prefix);
  if (rest.empty() || rest == "/") {
    if (joined->empty()) joined->assign(rest);
    return;
  }
  if (!joined->empty() && joined->back() == '/' && rest.front() == '/') rest.remove_prefix(1);
  joined->append(rest);
}

std::string JoinPath(std::string_view prefix, std::string_view rest) {
  std::string joined;
  JoinInto(&joined, prefix, rest);
  return joined;
}

// Where the tree's own path goes on disk: into + the tree's path, the as path, or the
// tree's path ("/" for the tree "/").
std::string OutputRoot(const RdaTreeEntry* tree) {
  if (tree->into) return JoinPath(tree->into, TreeDir(tree));
  if (tree->as) return std::string(tree->as);
  const std::string_view dir = TreeDir(tree);
  return dir.empty() ? std::string("/") : std::string(dir);
}

std::string_view Leaf(const char* path) {
  const char* const slash = strrchr(path, '/');
  return slash ? std::string_view(slash + 1) : std::string_view(path);
}

bool Exists(const char* path, int32_t* type) {
  int32_t found = 0;
  const bool exists = bdaSwitch.CheckExist && bdaSwitch.CheckExist(path, &found) == 1;
  if (type) *type = exists ? found : 0;
  return exists;
}

// What stands at `path` for an incoming object of type `type`, as Exists. A directory level
// at or above the output root that the switch holds since start (PosixHoldDirectory) is
// the directory the restore writes into: it is taken as such, not looked up again by name.
bool OnDisk(int32_t type, const char* path, int32_t* diskType) {
  if (IsDirType(uint32_t(type)) && PosixIsHeldDirectory(path) == 1 && IsTreeRootOrAbove(path)) {
    *diskType = OBJ_DIR;
    return true;
  }
  return Exists(path, diskType);
}

// 1 when the symbolic link at `path` leads to a directory: when the switch holds the
// output roots since start, when it leads to one of them (as it did then); otherwise when
// it can be opened as one, which changes nothing.
bool LinkLeadsToDirectory(const char* path) {
  const int held = PosixIsHeldDirectory(path);
  if (held >= 0) return held == 1;
  const int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The attribute path "carrier/name" split for reports.
struct AttrName {
  std::string carrier;
  std::string name;
  explicit AttrName(const char* path) {
    const char* const slash = strrchr(path, '/');
    if (!slash) {
      name = path;
      return;
    }
    carrier.assign(path, slash == path ? 1 : static_cast<size_t>(slash - path));
    name = slash + 1;
  }
};

void ReportAttr(const char* path) {
  const AttrName attr(path);
  ERH_REPORT_MSG("ResolveConflict", ERH_LEVEL_WARNING, kMsgRdaAttribute, attr.name.c_str(),
                 attr.carrier.c_str());
}

struct Decision {
  int32_t status = RS_CONFLICT;
  uint32_t apply = RDA_APPLY_NONE;
  int result = 0;
  void Set(int32_t s, uint32_t a, int r) {
    status = s;
    apply = a;
    result = r;
  }
};

// Removes an object that is older than the incoming one (of `type`) or that the mode
// replaces: create when it is gone; else 84/122 (84/1350 for an attribute) and a conflict.
// With `keepDirectories` an existing directory is not removed. What the switch layer can
// replace whole when the incoming object is placed (sysReplaceWhenWhole: a regular file
// over anything but a directory) is not removed now, so that a restore that fails keeps it.
void RemoveAndCreate(int32_t type, const char* path, Decision* d, bool attribute,
                     bool keepDirectories) {
  BdaObjStat st = {};
  const bool known = bdaSwitch.StatObj && bdaSwitch.StatObj(path, &st);
  const bool directory = known && IsDirType(st.type);
  if (!CheckNoOverwrite(path) && !(keepDirectories && directory) &&
      ((!attribute && known && !directory && sysReplaceWhenWhole &&
        sysReplaceWhenWhole(type, path) == 1) ||
       (bdaSwitch.FullDeleteTree && bdaSwitch.FullDeleteTree(path) == 1))) {
    if (known) DaUpdateKbDeleted(st.size);
    d->Set(RS_CREATE, RDA_APPLY_ALL, 1);
    return;
  }
  if (attribute) {
    ReportAttr(path);
  } else {
    ERH_REPORT_MSG("ResolveConflict", ERH_LEVEL_WARNING, kMsgRdaNotRemoved, path);
  }
  d->Set(RS_CONFLICT, RDA_APPLY_NONE, 0);
}

// An object on disk whose modification time equals the backup's: the backup's object when
// its status says nothing else (type, mode, owner where root restores, a file's size) and
// the backup brings no ACL or extended attributes to apply. Without the incoming record
// (a level the walk made up): the same.
// An equal time is no proof of equal content for an object of an incremental backup that
// changed after its modification time (its change time is later): it was taken for that
// change (change time read, or the enhanced repository), which may be new data under a
// time put back (touch -r, a copy keeping times), so it is restored whole. A full backup's
// objects keep the rule of the times: a repeated restore of one writes nothing again.
bool SameAsTheBackup(int32_t type, const BdaObjStat& st) {
  const RdaActElement* const in = rdaIncoming;
  if (!in) return true;
  if (st.type != type || in->objType != static_cast<uint32_t>(type)) return false;
  if (rdaStreamSince != 0 && !IsDirType(static_cast<uint32_t>(type)) &&
      in->objTime[RDA_TIME_CTIME] > in->objTime[RDA_TIME_MTIME])
    return false;
  if ((st.mode & 07777) != (in->objMode & 07777)) return false;
  if (SysEffectiveUid() == 0 && (st.uid != in->objUid || st.gid != in->objGid)) return false;
  if (type == OBJ_FILE && static_cast<uint64_t>(st.size) != in->objSize) return false;
  return (in->objFlags & (FLAG_SYS_ATTR | FLAG_HAS_XATTR)) == 0;
}

// The object `st` is the restored object a further name of its hard-link group is to lead
// to (rdaLinkTarget).
bool IsLinkTarget(const BdaObjStat& st) {
  BdaObjStat target = {};
  return Exists(rdaLinkTarget, nullptr) && bdaSwitch.StatObj(rdaLinkTarget, &target) &&
         target.fullDevice == st.fullDevice && target.inode == st.inode;
}

// The conflict policy's questions answered for `path` through the switch, each when asked.
class PathFacts final : public RdaConflictFacts {
 public:
  PathFacts(int32_t type, const char* path, int32_t diskType, uint32_t mtime, bool attribute)
      : type_(type), path_(path), diskType_(diskType), mtime_(mtime), attribute_(attribute) {}

  bool AboveTreeRoot() override { return CheckNoOverwrite(path_) != 0; }
  bool AtOrAboveTreeRoot() override { return IsTreeRootOrAbove(path_) != 0; }
  bool LinkLeadsToDirectory() override { return ::LinkLeadsToDirectory(path_); }
  bool TraversesKeptDirectory() override {
    const RdaTreeEntry* const tree = CurrentTree();
    return traverseDirObj && diskType_ == OBJ_DIR && tree && !tree->into && !tree->as;
  }
  bool QuietlyKept() override {
    const RdaTreeEntry* const tree = CurrentTree();
    return (traverseDirObj && diskType_ != OBJ_DIR && tree && !tree->into && !tree->as &&
            !BeginsWithComponents(tree->name, path_)) ||
           (NoOverName && strcmp(NoOverName, path_) == 0);
  }
  RdaConflictAge Age() override {
    BdaObjStat st = {};
    if (!bdaSwitch.StatObj || !bdaSwitch.StatObj(path_, &st)) return RdaConflictAge::kUnknown;
    if (st.mtime < mtime_) return RdaConflictAge::kOlder;
    if (st.mtime > mtime_) return RdaConflictAge::kNewer;
    if (!attribute_ && rdaLinkTarget)
      return diskType_ == OBJ_FILE && IsLinkTarget(st) ? RdaConflictAge::kEqual
                                                       : RdaConflictAge::kEqualButDifferent;
    return attribute_ || SameAsTheBackup(type_, st) ? RdaConflictAge::kEqual
                                                    : RdaConflictAge::kEqualButDifferent;
  }

 private:
  const int32_t type_;
  const char* const path_;
  const int32_t diskType_;
  const uint32_t mtime_;
  const bool attribute_;
};

// Carries out the policy's verdict on what stands at `path` (of `diskType`).
void CarryOut(RdaConflictVerdict verdict, int32_t type, const char* path, int32_t diskType,
              bool attribute, int isLast, Decision* d) {
  static const char kFn[] = "ResolveConflict";
  switch (verdict) {
    case RdaConflictVerdict::kCreate:
      d->Set(RS_CREATE, RDA_APPLY_ALL, 1);
      return;
    case RdaConflictVerdict::kReplace:
    case RdaConflictVerdict::kReplaceUnlessDirectory:
      RemoveAndCreate(type, path, d, attribute,
                      verdict == RdaConflictVerdict::kReplaceUnlessDirectory);
      return;
    case RdaConflictVerdict::kWriteThroughLink:
      ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaInTheWay, path);
      d->Set(RS_EXIST, RDA_APPLY_ALL, 1);
      return;
    case RdaConflictVerdict::kMergeInto:
      d->status = RS_EXIST;
      d->result = 1;
      return;
    case RdaConflictVerdict::kEnter:
    case RdaConflictVerdict::kEnterAndReapply: {
      const bool reapply = verdict == RdaConflictVerdict::kEnterAndReapply;
      d->status = RS_EXIST;
      d->result = 0;
      if (!reapply) {
        d->apply = RDA_APPLY_NONE;
      } else if (isLast) {
        d->apply = RDA_APPLY_ALL;
      }
      if (diskType == OBJ_SLNK) {
        DBG_PLAIN(kTrace, "%s: the symbolic link %s is kept and entered", kFn, path);
        return;
      }
      const size_t volumeLength = SysVolume.path ? strlen(SysVolume.path) : 0;
      if (strlen(path) < volumeLength) d->apply = RDA_APPLY_NONE;
      if (reapply) {
        DirActNext = SysActNext;
        DBG_PLAIN(kTrace, "`Overwriting' directory: %s\n", path);
      }
      return;
    }
    case RdaConflictVerdict::kKeepBelowRoot:
      d->Set(RS_NO_OVERWRITE, RDA_APPLY_NONE, 0);
      return;
    case RdaConflictVerdict::kKeep:
      break;
    case RdaConflictVerdict::kKeepReported:
    case RdaConflictVerdict::kKeepNewer:
      // An extended attribute is reported as such, whatever kept it.
      if (attribute) {
        ReportAttr(path);
      } else {
        ERH_REPORT_MSG(
            kFn, ERH_LEVEL_WARNING,
            verdict == RdaConflictVerdict::kKeepNewer ? kMsgRdaNewerKept : kMsgRdaNotOverwritten,
            path);
      }
      break;
    case RdaConflictVerdict::kKeepNotDirectory:
      ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaNotDirectory, path);
      break;
    case RdaConflictVerdict::kKeepRemote:
      DBG_PLAIN(kTrace, "%s\nRemote directory exists! Not restoring\n", path);
      break;
  }
  d->Set(RS_CONFLICT, RDA_APPLY_NONE, 0);
}

}  // namespace

extern "C" {

int32_t OldSelTreeNo = -1;
const RdaActElement* rdaIncoming = nullptr;
const char* rdaLinkTarget = nullptr;
char* NoOverName = nullptr;

int RdaCheckStreamName(const char* name) {
  if (!name || name[0] != '/') return 0;
  if (name[1] == '\0') return 1;
  std::string_view rest(name + 1);
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return 0;
    if (slash == std::string_view::npos) return 1;
    rest.remove_prefix(slash + 1);
  }
}

size_t RdaTrustedPrefixLength(const char* path) {
  const RdaTreeEntry* const tree = CurrentTree();
  if (!tree || !path) return 0;
  const std::string root = OutputRoot(tree);
  if (root == "/") return 0;
  size_t same = 0;
  while (same < root.size() && path[same] != '\0' && path[same] == root[same]) ++same;
  // Back to the last place where both are at the end of a whole component.
  for (size_t n = same;; --n) {
    const bool rootEnd = n == root.size() || root[n] == '/';
    const bool pathEnd = path[n] == '\0' || path[n] == '/';
    if (n == 0 || (rootEnd && pathEnd)) return n;
  }
}

int IsExclude(const RdaTreeEntry* tree, const char* path) {
  if (!tree || !path || tree->exclude.count <= 0) return 0;
  const std::string_view object(path);
  for (int32_t i = 0; i < tree->exclude.count; ++i) {
    const char* const pattern = tree->exclude.strings[i];
    if (!pattern) continue;
    const size_t length = strlen(pattern);
    if (object.size() < length) continue;
    if (object.size() > length && object[length] != '/') continue;
    const std::string cut(object.substr(0, length));
    if (FnmFilenameMatch(pattern, cut.c_str(), 0)) {
      DBG_PLAIN(kTrace, "IsExclude: %s excluded by %s", path, pattern);
      return 1;
    }
  }
  return 0;
}

int IsSkip(const RdaTreeEntry* tree, const char* leaf) {
  if (!tree || !leaf) return 0;
  for (int32_t i = 0; i < tree->skip.count; ++i) {
    if (tree->skip.strings[i] && FnmFilenameMatch(tree->skip.strings[i], leaf, 0)) return 1;
  }
  return 0;
}

int IsOnly(const RdaTreeEntry* tree, const char* leaf) {
  if (!tree || tree->only.count <= 0) return 1;
  if (!leaf) return 0;
  for (int32_t i = 0; i < tree->only.count; ++i) {
    if (tree->only.strings[i] && FnmFilenameMatch(tree->only.strings[i], leaf, 0)) return 1;
  }
  return 0;
}

}  // extern "C"

namespace {

// ObjSelected past the checkpoint's say; with `count` false nothing is counted.
int SelectTree(int noCount, const char* path, bool count) {
  static const char kFn[] = "ObjSelected";
  if (!path) return 0;
  const std::string leafText(Leaf(path));
  const char* const leaf = leafText.c_str();
  const std::string_view object(path);
  int found = -1;
  for (int i = 0; found < 0 && i < opt.trees.count; ++i) {
    RdaTreeEntry* const tree = opt.trees.entries ? opt.trees.entries[i] : nullptr;
    if (!tree || !tree->name) continue;
    const std::string_view name(tree->name);
    const std::string_view dir = TreeDir(tree);

    // A directory above the tree, under the tree's new place: created there when it is
    // missing (or restored over where the mode says so, or where a run of the restore made
    // it and did not finish it: for kept data, or a run that was killed).
    if (tree->into && object.size() < dir.size() && BeginsWithComponents(dir, object) &&
        !IsExclude(tree, path) && !IsSkip(tree, leaf)) {
      const std::string above = JoinPath(tree->into, object);
      // One held since start is there (not looked up again by name).
      const bool there = PosixIsHeldDirectory(above.c_str()) == 1 || Exists(above.c_str(), nullptr);
      if (!there || RdaConflictRulesInForce().selectsAboveInto ||
          PosixTakeUnfinished(above.c_str())) {
        opt.curTree = i;
        if (count) OldSelTreeNo = i;
        DBG_PLAIN(kTrace, "%s: %s lies above tree %s under its new place", kFn, path, tree->name);
        return 1;
      }
    }

    // The tree's own directory: counted, and only as often as the tree is to be read.
    if (!dir.empty() && object == dir && !IsExclude(tree, path) && !IsSkip(tree, leaf)) {
      if (noCount != 1) {
        tree->pending -= 1;
        if (tree->pending < 0) {
          tree->pending = 0;
          DBG_PLAIN(kTrace, "%s: tree %s was read already", kFn, tree->name);
          return 0;
        }
      }
      opt.curTree = i;
      if (IsOnly(tree, leaf)) {
        if (count) OldSelTreeNo = i;
        return 1;
      }
      continue;
    }

    if (object.size() >= name.size() && object.substr(0, name.size()) == name &&
        !IsExclude(tree, path) && !IsSkip(tree, leaf) && IsOnly(tree, leaf)) {
      found = i;
    }
  }
  if (found < 0) return 0;
  RdaTreeEntry* const tree = opt.trees.entries[found];
  if (count && found != OldSelTreeNo && tree->pending > 0) tree->pending -= 1;
  opt.curTree = found;
  return 1;
}

}  // namespace

extern "C" {

int ObjSelected(int noCount, const char* path) {
  opt.curTree = -1;
  if (Ckp_OverrideObjSelected()) return 0;
  return SelectTree(noCount, path, true);
}

int RdaSkippedByCheckpoint(const char* path) {
  opt.curTree = -1;
  if (!CkpCtx.resumed || !SelectTree(1, path, false)) {
    opt.curTree = -1;
    return 0;
  }
  return 1;
}

char* GetFullOutputName(const char* path) {
  static const char kFn[] = "GetFullOutputName";
  const RdaTreeEntry* const tree = CurrentTree();
  if (!tree || !path) return nullptr;
  if (!RdaCheckStreamName(path)) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MINOR, kMsgRdaOpen, path, RDA_REFUSED_NAME_TEXT);
    return nullptr;
  }
  const std::string_view object(path);
  std::string_view prefix;
  std::string_view rest = object;
  if (tree->into) {
    prefix = tree->into;
  } else if (tree->as) {
    const std::string_view dir = TreeDir(tree);
    if (!BeginsWithComponents(object, dir)) {
      DBG_PLAIN(1, "%s: %s does not lie in tree %s", kFn, path, tree->name);
      return nullptr;
    }
    prefix = tree->as;
    rest = object.substr(dir.size());
  } else if (opt.sections.count > 0 && opt.sections.entries && opt.sections.entries[0]) {
    DBG_PLAIN(kTrace, "Section parameter recognized");
    const RdaNameEntry* const section = opt.sections.entries[0];
    if (section->newName) {
      prefix = section->newName;
      if (section->name && section->name[0] != '\0' &&
          BeginsWithComponents(object, section->name)) {
        rest = object.substr(strlen(section->name));
      }
    }
  }
  JoinInto(&outputName, prefix, rest);
  // What -into, -as or a section made of the name must stay below where it points.
  if (!RdaCheckStreamName(outputName.c_str()) || !BeginsWithComponents(outputName, prefix)) {
    ERH_REPORT_MSG(kFn, ERH_LEVEL_MINOR, kMsgRdaOpen, path, RDA_REFUSED_NAME_TEXT);
    return nullptr;
  }
  return outputName.data();
}

int ResolveConflict(int32_t type, const char* path, int32_t* status, uint32_t* apply, int isLast,
                    uint32_t mtime, uint32_t flags) {
  int32_t scratchStatus = RS_NONE;
  uint32_t scratchApply = RDA_APPLY_NONE;
  if (!status) status = &scratchStatus;
  if (!apply) apply = &scratchApply;
  Decision d;
  d.status = *status;
  d.apply = *apply;
  int create = 0;
  if (!path) {
    d.Set(RS_CONFLICT, RDA_APPLY_NONE, 0);
  } else if (Ckp_OverrideResolveConflict(path, &create, &d.status, &d.apply)) {
    d.result = create ? 1 : 0;
  } else {
    // An extended attribute (xattrCtl 1) goes by the same rules, looked up as it is.
    const bool attribute = xattrCtl == 1;
    RdaConflictCase c = {};
    c.incomingType = attribute ? int32_t(OBJ_FILE) : type;
    c.exists = attribute ? Exists(path, nullptr) : OnDisk(type, path, &c.diskType);
    c.attribute = attribute;
    c.remote = (flags & FLAG_MOUNT_POINT) != 0;
    c.followSlink = opt.followSlink != 0;
    c.mergeEqual = opt.mergeEqual != 0;
    PathFacts facts(c.incomingType, path, c.diskType, mtime, attribute);
    const RdaConflictVerdict verdict = RdaConflictDecide(RdaConflictRulesInForce(), c, facts);
    CarryOut(verdict, c.incomingType, path, c.diskType, attribute, isLast, &d);
  }
  *status = d.status;
  *apply = d.apply;
  DBG_PLAIN(kTrace, "ResolveConflict: %s: status %d, apply %u, result %d", StrOrNullText(path),
            int(d.status), unsigned(d.apply), d.result);
  WriteCheckpoint_ObjectUpdate(path ? path : "", d.status, d.apply);
  return d.result;
}

int CheckNoOverwrite(const char* path) {
  if (!path) return 0;
  const RdaTreeEntry* const tree = CurrentTree();
  if (tree && !xattrCtl && strlen(path) < OutputRoot(tree).size()) return 1;
  if (!RdaConflictRulesInForce().noOverwrite) return 0;
  if (NoOverName && BeginsWithComponents(path, NoOverName)) return 0;
  if (traverseDirObj && tree && !tree->into && !tree->as) {
    DBG_PLAIN(kTrace, "Env Variable TraverseDirObj set. Traverse dir obj \n");
  } else {
    ERH_REPORT_MSG("CheckNoOverwrite", ERH_LEVEL_WARNING, kMsgRdaNotOverwritten, path);
  }
  char* const copy = StrNewCopy(path);
  SAFE_FREE(NoOverName);
  NoOverName = copy;
  return 0;
}

int IsTreeRootOrAbove(const char* path) {
  const RdaTreeEntry* const tree = CurrentTree();
  if (!tree || !path) return 0;
  const std::string root = OutputRoot(tree);
  return strlen(path) <= root.size() && BeginsWithComponents(root, path) ? 1 : 0;
}

const char* RdaOutputRoot(int index) {
  static std::string root;
  const RdaTreeEntry* const tree = TreeAt(index);
  if (!tree) return nullptr;
  root = OutputRoot(tree);
  return root.c_str();
}

int RdaIsIntoDirectory(const char* path) {
  const RdaTreeEntry* const tree = CurrentTree();
  if (!tree || !tree->into || !path) return 0;
  std::string_view into(tree->into);
  std::string_view object(path);
  while (into.size() > 1 && into.back() == '/') into.remove_suffix(1);
  while (object.size() > 1 && object.back() == '/') object.remove_suffix(1);
  return object == into ? 1 : 0;
}

int RdaTreeRefusingLeaf(const char* path) {
  if (!path) return -1;
  const std::string leafText(Leaf(path));
  const char* const leaf = leafText.c_str();
  const std::string_view object(path);
  for (int i = 0; i < opt.trees.count; ++i) {
    const RdaTreeEntry* const tree = TreeAt(i);
    if (!tree) continue;
    const std::string_view name(tree->name);
    const bool inside = object == TreeDir(tree) ||
                        (object.size() >= name.size() && object.substr(0, name.size()) == name);
    if (inside && !IsExclude(tree, path) && (IsSkip(tree, leaf) || !IsOnly(tree, leaf))) return i;
  }
  return -1;
}

int ChkEndOfRestore(const char* path) {
  if (!path) return 0;
  const std::string_view object(path);
  for (int32_t i = 0; i < opt.trees.count; ++i) {
    const RdaTreeEntry* const tree = TreeAt(i);
    if (!tree) continue;
    const std::string_view name(tree->name);
    if (object.substr(0, name.size()) == name || object == TreeDir(tree)) return 0;
    if (tree->pending > 0) return 0;
  }
  if (HlinkUnusedCount() > 0) return 0;
  DBG_PLAIN(kTrace, "Last File: %s \n", path);
  return 1;
}

void SelFree(void) {
  SAFE_FREE(NoOverName);
  NoOverName = nullptr;
}

}  // extern "C"
