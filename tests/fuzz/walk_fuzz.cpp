// The backup's walk of what the file system hands it: the input makes a tree (fuzztree.h)
// and says how the system's answers to the walk go wrong through the backup's system-call
// seam (daOs): a call of a kind fails with an errno, a read comes back short or at its
// end early, a stat tells another size, type or link count, a directory listing holds a
// name that is not there, an attribute list or value is other than it was (an ACL in its
// extended-attribute form, well-formed or not). The walk runs as volbackup runs it
// (a counting pass, then the backup pass: TwTraverse over the tree with the Linux switch,
// tw.cpp, linuxops.cpp, posixops.cpp) into blocks the harness keeps in memory in place of
// the buffer manager (blocksink.h), where every record it commits is checked. An end of the agent
// (a stream failure) comes back to the harness.
//
// Input: one byte of options (0x01 -hlink, 0x02 extended attributes and ACLs, 0x04
// -compress, 0x08 -encode, 0x10 without the counting pass, 0x20 blocks of 4,096 bytes
// rather than 65,536, 0x40 the mount point recorded as "/fake", 0x80 -exclude "*/dir"), one byte F
// of faults and F faults of three bytes (a call kind, modulo 9: read, readv, lseek, fstatat,
// openat, readdir, an attribute list, an attribute value, sleep; which call of that kind, counted
// from 0; what goes wrong: below 0x80 an errno of a table, else another answer chosen by the low
// bits), then the tree's objects.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "blocksink.h"
#include "cmn/argv.h"
#include "da/bda/bdadc.h"
#include "da/bda/bdaopt.h"
#include "da/bda/bdastat.h"
#include "da/bda/bdasw.h"
#include "da/bda/ctf.h"
#include "da/bda/linuxops.h"
#include "da/bda/posixops.h"
#include "da/bda/tw.h"
#include "da/bda/volbackup.h"
#include "da/dacmn/bdabuf.h"
#include "da/dacmn/recwrite.h"
#include "fuzztree.h"
#include "fuzzutil.h"
#include "ipc/ipc.h"
#include "kz2df/darecfmt.h"

namespace {

[[noreturn]] void EndAgent(int code) { throw vexa_fuzz::AgentExit{code}; }

// ---- The system's answers, gone wrong where the input says -------------------------------

enum Kind { kRead, kReadv, kLseek, kStat, kOpen, kReaddir, kList, kValue, kSleep, kKinds };

struct Fault {
  uint8_t nth;
  uint8_t what;
};
std::vector<Fault> faults[kKinds];
uint32_t calls[kKinds];

// The fault of this call of `kind`, or null.
const Fault* FaultOf(Kind kind) {
  const uint32_t n = calls[kind]++;
  for (const Fault& f : faults[kind])
    if (f.nth == n) return &f;
  return nullptr;
}

int ErrnoOf(uint8_t what) {
  static const int kErrnos[] = {EIO,    EINTR,  EAGAIN,       ENOENT,   EACCES, EPERM,
                                ENOMEM, ERANGE, ENODATA,      ENOTSUP,  ESTALE, ENXIO,
                                EFBIG,  ELOOP,  ENAMETOOLONG, EOVERFLOW};
  return kErrnos[what % (sizeof kErrnos / sizeof kErrnos[0])];
}

ssize_t Read(int fd, void* buffer, size_t length) {
  if (const Fault* f = FaultOf(kRead)) {
    if (f->what < 0x80) {
      errno = ErrnoOf(f->what);
      return -1;
    }
    // Short, or at its end early.
    length = std::min(length, size_t(f->what & 0x7F));
  }
  return read(fd, buffer, length);
}

ssize_t Readv(int fd, const struct iovec* pieces, int count) {
  if (const Fault* f = FaultOf(kReadv)) {
    if (f->what < 0x80) {
      errno = ErrnoOf(f->what);
      return -1;
    }
    return read(fd, pieces[0].iov_base, std::min(pieces[0].iov_len, size_t(f->what & 0x7F)));
  }
  return readv(fd, pieces, count);
}

off_t Lseek(int fd, off_t offset, int whence) {
  if (const Fault* f = FaultOf(kLseek)) {
    if (f->what < 0x80) {
      errno = ErrnoOf(f->what);
      return -1;
    }
  }
  return lseek(fd, offset, whence);
}

unsigned int Sleep(unsigned int) {
  FaultOf(kSleep);
  return 0;  // no waiting in a harness
}

int Stat(int dirFd, const char* name, struct stat* st, int flags) {
  const int r = fstatat(dirFd, name, st, flags);
  if (const Fault* f = FaultOf(kStat)) {
    if (f->what < 0x80) {
      errno = ErrnoOf(f->what);
      return -1;
    }
    if (r == 0) {
      switch (f->what & 3) {
        case 0:  // another size (grown or shrunk)
          st->st_size = (f->what & 4) ? st->st_size * 3 + 70000 : st->st_size / 2;
          break;
        case 1: {  // another type
          static const mode_t kTypes[] = {S_IFREG,  S_IFDIR, S_IFLNK, S_IFIFO,
                                          S_IFSOCK, S_IFCHR, S_IFBLK, 0};
          st->st_mode = (st->st_mode & 07777) | kTypes[(f->what >> 2) & 7];
          break;
        }
        case 2:  // more links
          st->st_nlink += 1 + ((f->what >> 2) & 7);
          break;
        default:  // another inode (a name replaced meanwhile), or another device
          if (f->what & 4)
            st->st_dev += 1;
          else
            st->st_ino += 1 + (f->what >> 3);
          break;
      }
    }
  }
  return r;
}

int Open(int dirFd, const char* name, int flags, mode_t mode) {
  if (const Fault* f = FaultOf(kOpen)) {
    errno = ErrnoOf(f->what);
    return -1;
  }
  return openat(dirFd, name, flags, mode);
}

struct dirent* Readdir(DIR* stream) {
  if (const Fault* f = FaultOf(kReaddir)) {
    if (f->what < 0x80) {
      errno = ErrnoOf(f->what);
      return nullptr;
    }
    // A name that is not there (gone meanwhile, or never).
    static struct dirent extra;
    static const char* const kNames[] = {"gone", ".", "..", "a\nb", "*", "-x", "\xff", ""};
    memset(&extra, 0, sizeof extra);
    extra.d_ino = 4242 + f->what;
    extra.d_type = (f->what & 8) ? DT_DIR : DT_REG;
    if ((f->what & 0x70) == 0x70) {
      memset(extra.d_name, 'l', 255);
    } else {
      snprintf(extra.d_name, sizeof extra.d_name, "%s", kNames[f->what & 7]);
    }
    return &extra;
  }
  return readdir(stream);
}

// An attribute list that is other than the system's: an attribute more (one named by the
// low bits, the ACLs among them), or a list cut short.
ssize_t OtherList(const Fault& f, ssize_t r, char* names, size_t size) {
  static const char* const kNames[] = {"system.posix_acl_access",
                                       "system.posix_acl_default",
                                       "user.gone",
                                       "trusted.x",
                                       "security.selinux",
                                       "user.",
                                       "user.a\nb",
                                       "unknown.prefix"};
  if (r < 0) return r;
  if (f.what & 0x40) return r > 1 ? r / 2 : r;  // cut (its last name without its end)
  const char* const extra = kNames[f.what & 7];
  const size_t n = strlen(extra) + 1;
  if (size == 0) return r + ssize_t(n);  // the size asked for
  if (size_t(r) + n > size) {
    errno = ERANGE;  // grown since the size was asked for
    return -1;
  }
  memcpy(names + r, extra, n);
  return r + ssize_t(n);
}

ssize_t FList(int fd, char* names, size_t size) {
  const ssize_t r = flistxattr(fd, names, size);
  if (const Fault* f = FaultOf(kList)) {
    if (f->what < 0x80) {
      errno = ErrnoOf(f->what);
      return -1;
    }
    return OtherList(*f, r, names, size);
  }
  return r;
}
ssize_t List(const char* path, char* names, size_t size) {
  const ssize_t r = listxattr(path, names, size);
  if (const Fault* f = FaultOf(kList)) {
    if (f->what < 0x80) {
      errno = ErrnoOf(f->what);
      return -1;
    }
    return OtherList(*f, r, names, size);
  }
  return r;
}
ssize_t LList(const char* path, char* names, size_t size) {
  const ssize_t r = llistxattr(path, names, size);
  if (const Fault* f = FaultOf(kList)) {
    if (f->what < 0x80) {
      errno = ErrnoOf(f->what);
      return -1;
    }
    return OtherList(*f, r, names, size);
  }
  return r;
}

// An attribute value other than the system's: for an ACL, its extended-attribute form
// (a version word, then entries of tag, permissions and id) with the version, the tags, the
// count or the length wrong as the bits say; else bytes of the length the bits say.
ssize_t OtherValue(const Fault& f, const char* name, void* value, size_t size) {
  std::string bytes;
  if (strncmp(name, "system.posix_acl_", 17) == 0) {
    const auto put32 = [&](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    const auto put16 = [&](uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
    put32((f.what & 1) ? 3 : 2);
    static const uint16_t kTags[] = {1, 2, 4, 8, 16, 32, 0x40, 0};
    const int entries = 1 + ((f.what >> 1) & 7);
    for (int i = 0; i < entries; ++i) {
      put16(kTags[(f.what + i * 3) & 7]);
      put16(uint16_t((f.what * (i + 1)) & 0xF));
      put32((f.what & 0x10) ? 0xFFFFFFFFu : uint32_t(1000 + i));
    }
    if (f.what & 0x20) bytes.resize(bytes.size() - 3);
  } else {
    bytes.assign(size_t(f.what & 0x7F) * 37, char(f.what));
  }
  if (size == 0) return ssize_t(bytes.size());
  if (bytes.size() > size) {
    errno = ERANGE;
    return -1;
  }
  memcpy(value, bytes.data(), bytes.size());
  return ssize_t(bytes.size());
}

ssize_t FValue(int fd, const char* name, void* value, size_t size) {
  if (const Fault* f = FaultOf(kValue)) {
    if (f->what < 0x80) {
      errno = ErrnoOf(f->what);
      return -1;
    }
    return OtherValue(*f, name, value, size);
  }
  return fgetxattr(fd, name, value, size);
}
ssize_t Value(const char* path, const char* name, void* value, size_t size) {
  if (const Fault* f = FaultOf(kValue)) {
    if (f->what < 0x80) {
      errno = ErrnoOf(f->what);
      return -1;
    }
    return OtherValue(*f, name, value, size);
  }
  return getxattr(path, name, value, size);
}
ssize_t LValue(const char* path, const char* name, void* value, size_t size) {
  if (const Fault* f = FaultOf(kValue)) {
    if (f->what < 0x80) {
      errno = ErrnoOf(f->what);
      return -1;
    }
    return OtherValue(*f, name, value, size);
  }
  return lgetxattr(path, name, value, size);
}

// ---- The walk --------------------------------------------------------------------------

std::string root;    // the tree's root (made afresh per input)
std::string volume;  // the mount point that holds it

void Walk(const std::string& start) {
  const char* const full = SysFullName(start.c_str());
  if (!full) return;
  BdaObjStat obj = {};
  if (bdaSwitch.StatObj(full, &obj)) TwTraverse(&obj, TW_TREE_UNKNOWN);
}

void Release() {
  while (SysDirNext > 0) bdaSwitch.CloseDir(&SysDirArray[SysDirNext - 1]);
  if (SysFile.descriptor >= 0) bdaSwitch.CloseFile(&SysFile);
  TwFreeCatalog();
  CtfExit();
  BdaDcExit();
  ArgvFree(&opt.exclude);
  opt = BdaOptions{};
  daOs = daOsDefault;
}

}  // namespace

namespace {

void WriteSeeds() {
  using vexa_fuzz::TreeObject;
  const auto sized = [](std::string_view s) { return std::string(1, char(s.size())).append(s); };
  std::string tree = TreeObject(0, 0, "dir", 0x3F, 5);
  tree += TreeObject(1, 1, "file", 0x24, 7, std::string("\x0b\x00hello world", 13));
  tree += TreeObject(1, 0, "big", 0x24, 9, std::string("\x00\x90", 2) + std::string(36864, 'b'));
  tree += TreeObject(2, 0, "sparse", 0x24, 9, "\x03" + sized("holey"));
  tree += TreeObject(3, 1, "link", 0, 3, sized("../file"));
  tree += TreeObject(4, 0, "hard", 0, 3, std::string(1, '\0'));
  tree += TreeObject(5, 0, "fifo", 0x24, 3);
  tree += TreeObject(6, 1, "sock", 0x3F, 3);
  tree += TreeObject(7, 1, "note", 0, 0, sized("value"));
  tree += TreeObject(7, 2, "other", 0, 0, sized(std::string(300, 'v')));
  const std::string none(1, '\0');
  vexa_fuzz::WriteSeed("tree", std::string("\x03", 1) + none + tree);
  vexa_fuzz::WriteSeed("tree-small-blocks-compressed", std::string("\x27", 1) + none + tree);
  // One fault of each kind, early.
  std::string some;
  for (uint8_t kind = 0; kind < 9; ++kind) some += std::string{char(kind), char(1), char(0x85)};
  vexa_fuzz::WriteSeed("every-kind-of-answer-other", std::string("\x03\x09", 2) + some + tree);
  std::string errors;
  for (uint8_t kind = 0; kind < 9; ++kind) errors += std::string{char(kind), char(2), char(kind)};
  vexa_fuzz::WriteSeed("every-kind-of-call-failing", std::string("\x03\x09", 2) + errors + tree);
  // ACLs in their attribute form, well-formed and not, on the first objects.
  std::string acls;
  for (uint8_t nth = 0; nth < 6; ++nth)
    acls += std::string{char(kList), char(nth), char(0x80 | (nth & 1))};
  for (uint8_t nth = 0; nth < 8; ++nth)
    acls += std::string{char(kValue), char(nth), char(0x80 | nth * 9)};
  vexa_fuzz::WriteSeed("acls", std::string("\x03", 1) + char(14) + acls + tree);
  // ACLs that cannot be read (gone, or more than a record carries).
  std::string unread = acls.substr(0, 18);
  for (uint8_t nth = 0; nth < 8; ++nth)
    unread += std::string{char(kValue), char(nth), char(nth % 2 ? 7 : 8)};
  vexa_fuzz::WriteSeed("acls-unread", std::string("\x03", 1) + char(14) + unread + tree);
  // Objects of no known type, or on another device (a mount point below the tree).
  std::string others;
  for (uint8_t nth = 2; nth < 14; ++nth)
    others += std::string{char(kStat), char(nth), char(nth % 3 ? 0x87 : 0xBD)};
  vexa_fuzz::WriteSeed("types-and-devices-other",
                       std::string("\x03", 1) + char(12) + others + tree);
  // The mount point recorded under another name, an exclusion, and names too long for the
  // stream below a deep tree.
  std::string deep;
  for (uint8_t level = 0; level < 6; ++level)
    deep += TreeObject(0, level, std::string(250, char('a' + level)), 0x3F, 1);
  deep += TreeObject(1, 6, "leaf", 0x24, 1, std::string("\x01\x00x", 3));
  vexa_fuzz::WriteSeed("fake-volume-excluded-deep", std::string("\xc3", 1) + none + tree + deep);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::StartLibrary("VOLBACKUP");
  IpcInit();
  if (vexa_fuzz::SeedDir()) {
    WriteSeeds();
    exit(0);
  }
  char real[PATH_MAX];
  if (!realpath(vexa_fuzz::Work().c_str(), real)) vexa_fuzz::Fail("no real path");
  root = std::string(real) + "/tree";
  volume = vexa_fuzz::MountPoint(real);
  BdaExit = EndAgent;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  vexa_fuzz::RemoveTree(root);
  if (mkdir(root.c_str(), 0755) != 0) vexa_fuzz::Fail("cannot make the tree", root);
  vexa_fuzz::Reader in(data, size);
  const uint8_t bits = in.Byte();
  for (auto& list : faults) list.clear();
  const uint8_t count = in.Byte();
  for (uint8_t i = 0; i < count && in.More(); ++i) {
    const uint8_t kind = in.Byte() % kKinds;
    const uint8_t nth = in.Byte();
    faults[kind].push_back({nth, in.Byte()});
  }
  vexa_fuzz::Tree tree;
  vexa_fuzz::MakeTree(in, root, &tree);

  vexa_fuzz::BlockSinkStart((bits & 0x20) ? 4096 : 65536);
  for (uint32_t& n : calls) n = 0;

  opt = BdaOptions{};
  opt.type = 2;
  opt.hlink = (bits & 0x01) ? 1 : 0;
  opt.compress = (bits & 0x04) ? 1 : 0;
  opt.encode = (bits & 0x08) ? 1 : 0;
  opt.enhincr = -1;
  opt.startTime = 1700000000;
  opt.volume = volume.data();
  static char fake[] = "/fake";
  if (bits & 0x40) opt.fakeVolume = fake;
  if (bits & 0x80) {
    ArgvInit(&opt.exclude, 1);
    ArgvAdd(&opt.exclude, "*/dir");
  }
  opt.blockSize = int32_t(vexa_fuzz::BlockSinkSize());
  twNextObjectId = 1;
  prof = BdaProfile{};
  prof.lastStatusTime = opt.startTime;
  dcRec = BdaDcRec{};
  g_ctf.selectionChanged = 0;
  skipSoftLinks = 0;
  noRemoteWarnings = 0;
  checkChangeTime = 1;
  incrDiffTime = 0;
  doProcessXAttr = (bits & 0x02) ? 1 : 0;
  previewOrBackup = 1;
  name_limit = 0;
  SysDirNext = 0;
  daOs = daOsDefault;
  BdaDcSetUp();
  if (SysInit() != 1 || bdaSwitch.CheckVol(opt.volume) != 1)
    vexa_fuzz::Fail("the switch did not start", volume);
  if (getenv("VEXA_FUZZ_TRACE"))
    fprintf(stderr, "walk: volume %s, file system %d, attributes %d\n", volume.c_str(),
            int(SysVolume.fsType), XattrUfs);
  // The system's answers from here on, as the input has them.
  daOs.read = Read;
  daOs.readv = Readv;
  daOs.lseek = Lseek;
  daOs.sleep = Sleep;
  daOs.fstatat = Stat;
  daOs.openat = Open;
  daOs.readdir = Readdir;
  daOs.flistxattr = FList;
  daOs.listxattr = List;
  daOs.llistxattr = LList;
  daOs.fgetxattr = FValue;
  daOs.getxattr = Value;
  daOs.lgetxattr = LValue;
  try {
    if (!(bits & 0x10)) {
      TwProcSwitch = TwBuildCatalog;
      opt.cataloguePass = 1;
      Walk(root);
      opt.cataloguePass = 0;
    }
    TwProcSwitch = TwBackupObj;
    if (RmWriteStart(1, uint32_t(opt.startTime), 0, 2, 0, 1, 0, 0, 0, "host:/", "", "VOLBACKUP",
                     "fuzz") != 1)
      vexa_fuzz::Fail("the stream's start record was not written");
    Walk(root);
    RmWriteEnd(1, uint32_t(opt.startTime), uint32_t(opt.startTime), 0, 0);
  } catch (const vexa_fuzz::AgentExit& e) {
    if (getenv("VEXA_FUZZ_TRACE")) fprintf(stderr, "walk: the agent ended with %d\n", e.code);
  }
  if (getenv("VEXA_FUZZ_TRACE"))
    fprintf(stderr, "walk: %zu records\n", vexa_fuzz::BlockSinkRecords());
  Release();
  ErhClearErrorM("walk_fuzz", __LINE__);
  vexa_fuzz::RemoveTree(root);
  return 0;
}
