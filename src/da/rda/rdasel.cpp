// Selection, output names and conflict rules of the volume restore (see rdasel.h): which
// tree selects a backed-up path (ObjSelected, opt.curTree), where it goes on disk
// (GetFullOutputName: -into, -as, sections), what the overwrite mode does with what is
// already there (ResolveConflict), and when nothing selected can follow (ChkEndOfRestore).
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
#include "da/rda/rdahlink.h"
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

int Mode() { return opt.overwriteMode; }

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

// Removes an object that is older than the incoming one (of `type`) or that mode 2
// replaces: create when it is gone; else 84/122 (84/1350 for an attribute) and a conflict.
// What the switch layer can replace whole when the incoming object is placed
// (sysReplaceWhenWhole: a regular file over anything but a directory) is not removed now,
// so that a restore that fails keeps it.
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

// Extended attribute (xattrCtl 1): the same rules on the attribute.
void ResolveAttribute(const char* path, int isLast, uint32_t mtime, Decision* d) {
  if (!Exists(path, nullptr)) {
    d->Set(RS_CREATE, RDA_APPLY_ALL, 1);
    return;
  }
  const int mode = Mode();
  if (isLast && (mode == RDA_OVERWRITE_ALL || mode == RDA_OVERWRITE_MERGE))
    d->apply = RDA_APPLY_ALL;
  switch (mode) {
    case RDA_OVERWRITE_ALL:
      // -overwrite replaces the attribute as it replaces the object that carries it.
      RemoveAndCreate(OBJ_FILE, path, d, true, false);
      return;
    case RDA_OVERWRITE_MERGE: {
      BdaObjStat st = {};
      if (!bdaSwitch.StatObj || !bdaSwitch.StatObj(path, &st)) {
        d->Set(RS_CREATE, RDA_APPLY_ALL, 1);
        return;
      }
      if (st.mtime >= mtime && !(st.mtime == mtime && opt.mergeEqual)) {
        if (st.mtime != mtime) ReportAttr(path);
        d->Set(RS_CONFLICT, RDA_APPLY_NONE, 0);
        return;
      }
      RemoveAndCreate(OBJ_FILE, path, d, true, false);
      return;
    }
    case RDA_OVERWRITE_NONE:
    case RDA_OVERWRITE_OLD_MERGE:
      ReportAttr(path);
      [[fallthrough]];
    default:
      d->Set(RS_CONFLICT, RDA_APPLY_NONE, 0);
      return;
  }
}

// An existing directory (or a symbolic link standing for one) and an incoming directory:
// true when decided here, false when the link is to be treated as any other object.
bool ResolveDirectory(const char* path, int32_t diskType, uint32_t flags, Decision* d) {
  static const char kFn[] = "ResolveConflict";
  const int mode = Mode();
  if (flags & FLAG_MOUNT_POINT) {
    DBG_PLAIN(kTrace, "%s\nRemote directory exists! Not restoring\n", path);
    d->Set(RS_CONFLICT, RDA_APPLY_NONE, 0);
    return true;
  }
  if (diskType == OBJ_SLNK) {
    // A link is entered only at or above the tree root, or on purpose with -slink.
    const bool enter =
        (mode == RDA_OVERWRITE_NONE && CheckNoOverwrite(path)) ||
        (mode != RDA_OVERWRITE_NONE && IsTreeRootOrAbove(path)) ||
        (opt.followSlink && (mode == RDA_OVERWRITE_ALL || mode == RDA_OVERWRITE_OLD_MERGE));
    if (!enter || !LinkLeadsToDirectory(path)) return false;
    d->status = RS_EXIST;
    if (mode != RDA_OVERWRITE_ALL && mode != RDA_OVERWRITE_MERGE) d->apply = RDA_APPLY_NONE;
    d->result = 0;
    DBG_PLAIN(kTrace, "%s: the symbolic link %s is kept and entered", kFn, path);
    return true;
  }
  d->status = RS_EXIST;
  const size_t volumeLength = SysVolume.path ? strlen(SysVolume.path) : 0;
  if (strlen(path) < volumeLength || (mode != RDA_OVERWRITE_ALL && mode != RDA_OVERWRITE_MERGE))
    d->apply = RDA_APPLY_NONE;
  if (mode == RDA_OVERWRITE_NONE && !CheckNoOverwrite(path)) {
    d->status = RS_NO_OVERWRITE;
    const RdaTreeEntry* const tree = CurrentTree();
    if (traverseDirObj && diskType == OBJ_DIR && tree && !tree->into && !tree->as)
      d->status = RS_EXIST;
  }
  if (mode == RDA_OVERWRITE_ALL || mode == RDA_OVERWRITE_MERGE) {
    DirActNext = SysActNext;
    DBG_PLAIN(kTrace, "`Overwriting' directory: %s\n", path);
  }
  d->result = 0;
  return true;
}

// An object on disk whose modification time equals the backup's: the backup's object when
// its status says nothing else (type, mode, owner where root restores, a file's size) and
// the backup brings no ACL or extended attributes to apply. Without the incoming record
// (a level the walk made up): the same.
bool SameAsTheBackup(int32_t type, const BdaObjStat& st) {
  const RdaActElement* const in = rdaIncoming;
  if (!in) return true;
  if (st.type != type || in->objType != static_cast<uint32_t>(type)) return false;
  if ((st.mode & 07777) != (in->objMode & 07777)) return false;
  if (SysEffectiveUid() == 0 && (st.uid != in->objUid || st.gid != in->objGid)) return false;
  if (type == OBJ_FILE && static_cast<uint64_t>(st.size) != in->objSize) return false;
  return (in->objFlags & (FLAG_SYS_ATTR | FLAG_HAS_XATTR)) == 0;
}

// Any other existing object, by overwrite mode.
void ResolveObject(int32_t type, const char* path, int32_t diskType, uint32_t mtime, Decision* d) {
  static const char kFn[] = "ResolveConflict";
  switch (Mode()) {
    case RDA_OVERWRITE_ALL:
      d->apply = RDA_APPLY_ALL;
      if (opt.followSlink && diskType == OBJ_SLNK && type != OBJ_SLNK) {
        ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaInTheWay, path);
        d->Set(RS_EXIST, RDA_APPLY_ALL, 1);
        return;
      }
      RemoveAndCreate(type, path, d, false, false);
      return;
    case RDA_OVERWRITE_NONE: {
      const RdaTreeEntry* const tree = CurrentTree();
      // Not twice for the path the no-overwrite rule has just reported (a link that was
      // not entered).
      const bool quiet = (traverseDirObj && diskType != OBJ_DIR && tree && !tree->into &&
                          !tree->as && !BeginsWithComponents(tree->name, path)) ||
                         (NoOverName && strcmp(NoOverName, path) == 0);
      if (!quiet) ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaNotOverwritten, path);
      d->Set(RS_CONFLICT, RDA_APPLY_NONE, 0);
      return;
    }
    case RDA_OVERWRITE_OLD_MERGE:
      if (type == OBJ_DIR || type == RDA_OBJ_DIR_PLUS) {
        if (diskType != OBJ_DIR && diskType != RDA_OBJ_DIR_PLUS) {
          ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaNotDirectory, path);
          d->Set(RS_CONFLICT, RDA_APPLY_NONE, 0);
        } else {
          d->status = RS_EXIST;
          d->result = 1;
        }
        return;
      }
      ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaNotOverwritten, path);
      d->Set(RS_CONFLICT, RDA_APPLY_NONE, 0);
      return;
    case RDA_OVERWRITE_MERGE: {
      BdaObjStat st = {};
      if (!bdaSwitch.StatObj || !bdaSwitch.StatObj(path, &st)) {
        d->Set(RS_CREATE, RDA_APPLY_ALL, 1);
        return;
      }
      if (st.mtime >= mtime && !(st.mtime == mtime && opt.mergeEqual) &&
          (st.mtime != mtime || SameAsTheBackup(type, st))) {
        if (st.mtime != mtime) ERH_REPORT_MSG(kFn, ERH_LEVEL_WARNING, kMsgRdaNewerKept, path);
        d->Set(RS_CONFLICT, RDA_APPLY_NONE, 0);
        return;
      }
      RemoveAndCreate(type, path, d, false, true);
      return;
    }
    default:
      d->Set(RS_CONFLICT, RDA_APPLY_NONE, 0);
      return;
  }
}

}  // namespace

extern "C" {

int32_t OldSelTreeNo = -1;
const RdaActElement* rdaIncoming = nullptr;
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

int ObjSelected(int noCount, const char* path) {
  static const char kFn[] = "ObjSelected";
  opt.curTree = -1;
  if (Ckp_OverrideObjSelected()) return 0;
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
    // missing (or mode 2).
    if (tree->into && object.size() < dir.size() && BeginsWithComponents(dir, object) &&
        !IsExclude(tree, path) && !IsSkip(tree, leaf)) {
      const std::string above = JoinPath(tree->into, object);
      // One held since start is there (not looked up again by name).
      const bool there = PosixIsHeldDirectory(above.c_str()) == 1 || Exists(above.c_str(), nullptr);
      if (!there || Mode() == RDA_OVERWRITE_ALL) {
        opt.curTree = i;
        OldSelTreeNo = i;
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
        OldSelTreeNo = i;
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
  if (found != OldSelTreeNo && tree->pending > 0) tree->pending -= 1;
  opt.curTree = found;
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
  } else if (xattrCtl == 1) {
    ResolveAttribute(path, isLast, mtime, &d);
  } else {
    int32_t diskType = 0;
    if (!OnDisk(type, path, &diskType)) {
      d.Set(RS_CREATE, RDA_APPLY_ALL, 1);
    } else {
      const int mode = Mode();
      if (isLast && (mode == RDA_OVERWRITE_ALL || mode == RDA_OVERWRITE_MERGE))
        d.apply = RDA_APPLY_ALL;
      const bool directories =
          (IsDirType(uint32_t(diskType)) || diskType == OBJ_SLNK) && IsDirType(uint32_t(type));
      if (!directories || !ResolveDirectory(path, diskType, flags, &d))
        ResolveObject(type, path, diskType, mtime, &d);
    }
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
  if (Mode() != RDA_OVERWRITE_NONE) return 0;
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
