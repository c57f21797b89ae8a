// Restore filesystem switch: the one table of operations `bdaSwitch` (RdaFsSwitch, 26
// slots) through which the restore agents change the disk, and the records the slots and
// the record loop share: the active-restore elements `SysActArray` (one per directory
// level of the output path of the object being restored), the open object `SysFile`, the
// volume `SysVolume`, the extended attribute being restored (`xattrCtl`, `xattrElem`,
// `xattrFile`), the restore status codes and the system-record layouts (ACLs, extended
// attribute containers).
//
// SysInit fills the switch once (POSIX layer, then the Linux layer); the OES restore
// plug-in may overwrite slots afterwards. Callers use the slots only, never a layer
// directly. Every slot reports its own failures (catalogue sets 84 and 81) and leaves
// errno at the system error; no slot marks the error context.
//
// Path safety, for every slot that creates, changes or removes something: output paths
// are absolute and free of empty, "." and ".." components (else EINVAL, nothing done).
// The leading part that sysTrustedPrefix names (the current tree's output root and what
// lies above it) is resolved as the system does -- in the volume restore once, at start:
// the directories of that part which exist then are held open for the whole run
// (PosixHoldDirectory) and never resolved by name again; below it every directory is opened with
// O_NOFOLLOW and the object itself is reached relative to its parent's descriptor (*at
// calls, AT_SYMLINK_NOFOLLOW), so a symbolic link below the root is never entered. The
// -slink option, which enters existing links on purpose, is the one exception. A path
// that lies wholly within the trusted prefix (the tree root itself) is opened, listed and
// given attributes as the system resolves it; it is never created, removed or linked
// through a final link.
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "da/dacmn/daos.h"     // the system calls of the switch layers (daOs)
#include "da/dacmn/fstypes.h"  // file-system type ids, shared with the backup side
#include "kz2df/darecfmt.h"

// BdaObjStat (the status record StatObj fills), the object type codes OBJ_*, the object
// flags FLAG_*, the SysFile states SYS_FILE_*, BdaSysVolume and SYS_PATH_MAX are the
// backup side's (da/dacmn/objstat.h: one definition on both sides). Restore sources never
// include the backup switch's own headers (da/bda/bdasw.h declares the backup agent's
// `bdaSwitch` and `SysFile`, which the restore agent defines with its own types under
// the same names), and the restore library never links the backup library.
#include "da/dacmn/objstat.h"

struct OesTrusteeList;  // trustee lists of the OES restore plug-in (its own type)

extern "C" {

// ---- Codes -----------------------------------------------------------------------------

// Object types beyond OBJ_* (objstat.h) that restore streams carry.
enum {
  RDA_OBJ_SPECIAL = 8,   // another special file: not created (84/22)
  RDA_OBJ_DIR_PLUS = 9,  // directory whose name is stored with a "+" suffix; a directory
  RDA_OBJ_DIR_11 = 11,   // a further directory kind, treated like a directory
};

// Restore status of an element (`restStatus`).
enum {
  RS_NONE = 0,           // nothing decided yet
  RS_CREATE = 42,        // the object is (to be) created; attributes will be applied
  RS_EXIST = 43,         // an existing directory is kept and entered; an existing regular
                         // file is opened with truncation by CreateObject
  RS_NO_OVERWRITE = 45,  // exists and the no-overwrite rule keeps it
  RS_CREATE_ERROR = 47,  // creating it failed
  RS_CONFLICT = 48,      // not restored because of an existing object
  RS_INCOMPLETE = 60,    // a data write failed, or the next attribute record came first
};

// `applyAttr` values.
enum {
  RDA_APPLY_NONE = 0,
  RDA_APPLY_ALL = 1,     // ApplyAttributes at the object's end (or when its directory is left)
  RDA_APPLY_TIMES = 128  // only ResetDtx (times of a directory a resumed restore re-enters)
};

// `objTime` indexes: the attribute record's four time words in record order.
enum { RDA_TIME_FOURTH = 0, RDA_TIME_CTIME = 1, RDA_TIME_MTIME = 2, RDA_TIME_ATIME = 3 };

// SysFile states beyond SYS_FILE_* (objstat.h: 0 end, 1 open, 2 open failed, 3 closed).
enum {
  RDA_FILE_SECTION_FAILED = 45,  // raw restore: the section was refused
  RDA_FILE_SHORT_WRITE = 49,     // raw restore: a short final write was refused (EINVAL)
  RDA_FILE_WRITE_FAILED = 60,    // raw restore: a write failed
};

// System record (type 2) sub types. The record loop hands 20, 21, 27, 28, 29, 33, 38, 39,
// 41, 42 and 43 to ObjSysRec (39 the attribute container, the others ACL kinds); AclRec
// takes 38 and 43 only; every other sub type is ignored but 34 (rdaloop.h).
enum {
  SYS_REC_OES_SIDF = 34,     // OES data stream: only for the OES restore plug-in
  SYS_REC_UFS_ACL = 38,      // ACL record (aclent entries)
  SYS_REC_SOL9_XATTR = 39,   // container of one record of an extended attribute
  SYS_REC_SOLARIS_ACL = 43,  // ACL record (aclent or, from type id 140, ACE entries)
};

// Kinds of the record inside a SYS_REC_SOL9_XATTR container (the inner record's type).
enum {
  DA_REC_OBJ_XATTR = 1,
  XATTR_DA_REC_OBJ_SYS = 2,
  XATTR_DA_REC_OBJ_DATA = 3,
  XATTR_DA_REC_OBJ_ERR = 4,
  XATTR_DA_REC_OBJ_END = 5,
};

// ---- System record bodies (header in host order; the body in the writer's byte order,
// little-endian on the platforms of this system). Wire layouts: never change them. ------

// ACL record (sub types 38 and 43): entryCount entries of 12 bytes from entryOffset (56).
// A reader checks entryOffset and entryOffset + 12 x entryCount against recSize first.
typedef struct RdaAclRecord {
  DaRecordHeader hdr;
  uint32_t objectId;     // 32
  uint32_t entryCount;   // 36
  uint32_t entryOffset;  // 40: 56
  uint8_t reserved44[12];
} RdaAclRecord;

// One 12-byte ACL entry of the POSIX (aclent) kind: tag (RDA_ACL_* in rdalnx.h), id,
// permission bits, padding.
typedef struct RdaAclEntry {
  int32_t type;
  uint32_t id;
  uint16_t perm;
  uint16_t pad;
} RdaAclEntry;

// One 12-byte ACL entry of the ACE kind (records from file-system type id 140).
typedef struct RdaAceEntry {
  uint32_t who;
  uint32_t accessMask;
  uint16_t flags;
  uint16_t type;
} RdaAceEntry;

// Outer header of a SYS_REC_SOL9_XATTR container: the inner record, whole, with its own
// header, starts at innerOffset (64) and is innerSize bytes long; a reader checks both
// against recSize before it looks at the inner record.
typedef struct RdaXattrContainer {
  DaRecordHeader hdr;
  uint32_t objectId;     // 32: the inner record's object id
  uint32_t innerSize;    // 36: the inner record's recSize
  uint32_t innerOffset;  // 40: 64
  uint32_t kind;         // 44: the inner record's type (DA_REC_OBJ_XATTR ...)
  uint8_t reserved48[16];
} RdaXattrContainer;

// ---- Records ---------------------------------------------------------------------------

// The ACL an ACL record carried for an element, kept until its attributes are applied.
typedef struct RdaAclCopy {
  uint32_t objectId;    // object id of the record
  uint32_t entryCount;  // entries (12 bytes each)
  uint32_t fsType;      // file-system type id of the backup (the element's objExtra[1])
  uint8_t* entries;     // entryCount x 12 bytes as the record carried them (heap)
} RdaAclCopy;

// One element of the active-restore stack: a directory level of the output path of the
// object being restored (element 0 the first component below "/", the last one the
// object itself), or the extended attribute being restored (xattrElem). Not a wire layout.
typedef struct RdaActElement {
  uint32_t objID;     // object id of the attribute record
  uint32_t objType;   // OBJ_* / RDA_OBJ_*
  uint32_t objFlags;  // FLAG_*: 0x1 several hard links, 0x2 names a hard link only,
                      // 0x4 an ACL follows, 0x8 sparse, 0x10 remote directory,
                      // 0x2000 has extended attributes, 0x4000 is an extended attribute
  uint32_t reserved1;
  char* objLeafName;  // extended attribute: its name (heap; FreeObjRec)
  char* objFullName;  // output path of this level; attribute: the carrier's path (heap)
  uint32_t reserved2[2];
  uint32_t linkCount;  // hard links made to this object in this run
  uint64_t objSize;
  uint64_t objAllocSize;
  uint32_t objUid;
  uint32_t objGid;
  uint32_t objMode;     // with all of 0777 added under -no_protect
  uint32_t objTime[4];  // RDA_TIME_*
  uint32_t objRdev;
  uint32_t objExtra[8];  // the record's platform words; [1] = the backup's file-system type id
  uint32_t reserved3[4];
  RdaAclCopy* acl;         // ACL kept by AclRec, or null (freed with the element's names)
  int32_t restStatus;      // RS_*
  uint32_t applyAttr;      // RDA_APPLY_*
  char* linkTarget;        // target of a symbolic link (heap; freed at exit)
  uint64_t bytesRestored;  // data bytes written (RestoreVOLRESTORE)
  uint32_t reserved4[5];
  int16_t notSelected;  // 1 when filled by BuildNotSelectedDir
  // Fields of the Linux build, for the OES restore plug-in.
  int32_t trusteeOnly;                 // the trustee-only option, set by the plug-in
  struct OesTrusteeList* oesTrustees;  // the plug-in's trustee list; its OesFreeActRec frees it
} RdaActElement;

// The object being written (SysFile; xattrFile for an extended attribute). Filled by the
// switch's OpenFile and CreateObject.
typedef struct RdaSysFile {
  RdaActElement* element;  // element being written
  uint32_t savedMode;      // mode saved by a mandatory-lock LockFile (unused on Linux)
  int32_t state;           // SYS_FILE_* / RDA_FILE_*
  uint64_t size;           // expected size (objSize) at open, else 0; raw restore: bytes
                           // done; Capacity: the device size
  int32_t blockSize;       // device block size (raw restore)
  int32_t locked;          // 1 after a successful LockFile
  int32_t descriptor;      // -1 when none
  uint64_t skipped;        // pending zero run of a sparse object (bytes not yet written)
} RdaSysFile;

// The one directory the restore side keeps open (SysDirNext 1 while it is).
typedef struct RdaSysDirEntry {
  RdaActElement* element;  // the directory's element
  size_t pathLength;       // characters of its path (SysPathName is cut back to it)
  DIR* stream;
  struct dirent* entry;  // the current entry
} RdaSysDirEntry;

// ---- The switch ------------------------------------------------------------------------
// Results are 1 success / 0 failure unless said. "(OES)" marks the slots the OES restore
// plug-in replaces. Layers: P = POSIX (rdaposix.h), L = Linux (rdalnx.h), which replaces
// slots 0, 9, 11, 13, 14, 17-25.
typedef struct RdaFsSwitch {
  // 0: (volume path) the target volume: 1 with SysVolume = {copy of the path, device,
  //    fsType}; 0 when it cannot be stat'ed (reported by StatObj). L: also the volume's
  //    mount-table entry; "ro" forces -touch on and -lock off (81/86, level 0).
  int (*CheckVol)(const char* path);
  // 1: (directory element) opens the element's directory for reading (safely, as above)
  //    as the one open directory: SysDirNext := 1, returns its entry; null when it cannot
  //    be opened (traced only). (OES)
  RdaSysDirEntry* (*OpenDir)(RdaActElement* element);
  // 2: (entry) the next name, "." and ".." skipped; null at the end. Valid until the next
  //    call. (OES)
  const char* (*ReadDir)(RdaSysDirEntry* dir);
  // 3: (entry) closes it, SysDirNext := 0: 1; 0 when closing failed (84/15, level 0; the
  //    entry is released all the same). (OES)
  int (*CloseDir)(RdaSysDirEntry* dir);
  void* reserved4;
  void* reserved5;
  // 6: (element) raw devices: opens the element's path (a device the user named; followed
  //    as the system does) read-write and non-blocking into SysFile = {element, state 1,
  //    size objSize, lock 0, descriptor, skipped 0}; failure: state 2, size 0, 84/13
  //    (path, error text) at level 2. Returns &SysFile either way (the OES plug-in's
  //    version may return null). (OES)
  RdaSysFile* (*OpenFile)(RdaActElement* element);
  // 7: (file) a write lock over the whole file without waiting (fcntl; Linux has no
  //    mandatory locking): 1 and locked := 1; 0 with 84/11 (path, error text), level 0.
  //    (OES)
  int (*LockFile)(RdaSysFile* file);
  // 8: (file) releases the lock when one is held: 1 (also when none is), locked := 0;
  //    0 with 84/16 at level 0 when unlocking failed. (OES)
  int (*UnlockFile)(RdaSysFile* file);
  // 9: (file) states 0 and 1: state := 3 and the descriptor is closed: 1; 0 with 84/15
  //    (path, error text) at level 1. Other states: 1, state kept, a descriptor still
  //    open (a raw restore's failed object) closed. L: for xattrFile the collected
  //    value is first set on the carrier (failure traced, 0). (OES)
  int (*CloseFile)(RdaSysFile* file);
  // 10: (element) access and modification times (objTime, whole seconds) of the element's
  //     path, without following a final link: 1; 0 with 84/20 (path, error text) at
  //     level 0. (OES)
  int (*ResetDtx)(RdaActElement* element);
  // 11: (path, status) fills the status record: 1; 0 when the object cannot be stat'ed
  //     (P: 84/17, L: 81/76; path, error text; level 1). L: lstat semantics (never follows
  //     a final link), allocSize from the blocks, FLAG_SPARSE, devices size 0; attribute
  //     mode: the attribute's size only. (OES)
  int (*StatObj)(const char* path, BdaObjStat* obj);
  // 12: (file) the device size (RawDevSize: BLKGETSIZE64 for a block device, else found
  //     by reading in blocks of the file's blockSize): 1 with file->size set; 0 when the
  //     size cannot be known, with errno kept and the size left as it was. The read
  //     offset is put back; a failing seek back is reported (81/90) and gives 0.
  int (*Capacity)(RdaSysFile* file);
  // 13: (file) 1 when the open device is a disk that can be written raw, else 0. L: raises
  //     the file's blockSize to the device's logical block size.
  int (*CheckDev)(RdaSysFile* file);
  // 14: (file) 1 when the open device is in use by a mounted file system, else 0 (block
  //     devices only).
  int (*IsMounted)(RdaSysFile* file);
  // 15: (file, buffer, length) raw write at the current offset: 1 (file->size += length);
  //     0 on failure (reported by the write); 0 with state RDA_FILE_SHORT_WRITE when the
  //     device refused a short final write (EINVAL) and at most 8192 bytes are left; with
  //     more left that refusal is a failed write (84/120 at level 2, state
  //     RDA_FILE_WRITE_FAILED).
  int (*RestoreRaw)(RdaSysFile* file, const char* buffer, size_t length);
  // 16: (element, offset, buffer, length) writes into the element's existing file at the
  //     offset: 1 (bytesRestored += length); 0 reported (84/13 open, 81/90 seek). No
  //     caller in this system.
  int (*RestoreSFR)(RdaActElement* element, uint32_t offset, const char* buffer, size_t length);
  // 17: (path) removes what stands at the path: 1 removed, nothing there, or preview;
  //     0 when it could not be removed, is "/" or a mount point (never removed; a bind
  //     mount counts). When RdaConflictAnnouncesRemoval (rdaconflict.h): 84/69 (path) at
  //     level 0 first. Done in-process: a non-directory is unlinked (with -move_busy one
  //     that cannot be is renamed to "#" + its name in the same directory and counts as
  //     removed; a failing rename gives 0); a directory with everything below it by an
  //     unlinkat walk that follows no symbolic link and does not cross into another file
  //     system. No shell, no external command. L: attribute mode removes the attribute
  //     from its carrier. (OES)
  int (*FullDeleteTree)(const char* path);
  // 18: (element) creates the element's object at objFullName by type, relative to its
  //     parent's descriptor and never through a symbolic link: directories 0700 (a
  //     missing level that carries mode 0777 then gets 0755); regular files O_CREAT |
  //     O_EXCL | O_NOFOLLOW, 0600 (with restStatus RS_EXIST an existing regular file is
  //     opened with truncation instead; never a link, FIFO or device), into SysFile =
  //     {element, state 1, size objSize, descriptor, skipped 0} and locked with -lock;
  //     FIFOs and devices 0600 (devices not on NFS: 84/71 with the text of EOPNOTSUPP);
  //     L: symbolic links to linkTarget, sockets bound. Modes and owners come with
  //     ApplyAttributes. 1; 0 reported at level 1: 84/83 directory, 84/13 file (SysFile
  //     state 2), 84/71 FIFO or device, 84/81 link (level 0), 84/89 socket, 84/22 any
  //     other type. L attribute mode: opens the carrier into xattrFile and starts an
  //     empty value. (OES)
  int (*CreateObject)(RdaActElement* element);
  // 19: (element, intermediate) owner, mode, ACL and times, through a descriptor of the
  //     object opened without following links or *at calls with AT_SYMLINK_NOFOLLOW.
  //     Always 1; failures reported: 84/72 owner, 84/73 mode (level 1), 84/74 (level 2) and
  //     84/75 ACL, 84/76 times (level 1), L: 84/85 not owner or root (owner, mode and ACL
  //     skipped). intermediate with a directory: mode := (element mode | 0700) & ~022
  //     (owner write and search; nothing is made group- or world-writable), no owner
  //     change. A directory level the path walk made up (objMode exactly 0777, no type
  //     bits) gets 0755. -no_protect: no owner and no ACL, and the mode a plain creation
  //     would have given ((objMode & 0777) & ~umask; objects are created 0600/0700);
  //     -touch: no times. A symbolic link gets its owner only; FIFOs and devices get
  //     owner, mode and times like files.
  //     L: the object's ACL becomes exactly the one the element has (flag 0x4) of the
  //     POSIX kind: an inherited or earlier ACL the stream does not give is removed.
  //     (OES)
  int (*ApplyAttributes)(RdaActElement* element, int intermediate);
  // 20: (system record, element) keeps the ACL of an ACL record (sub type 38 or 43,
  //     entries checked against recSize) in element->acl, replacing an earlier copy: 1;
  //     0 when it cannot be taken (84/92 for another sub type, level 1; an ACL of a kind
  //     the target cannot take: 84/100 once per process, level 0, when applyAttr is 1).
  //     The record loop then clears FLAG_SYS_ATTR of the element. P: always 0 (traced).
  int (*AclRec)(const DaRecordHeader* rec, RdaActElement* element);
  // 21: (element, new path) links the element's restored object (objFullName, which
  //     exists) to the new name `newPath` (linkat between the two parents' descriptors,
  //     following no link on either side): 1; 0 with 84/70 (existing path, new path,
  //     error text), level 2 (P) / 1 (L). (OES)
  int (*CreateHlink)(RdaActElement* element, const char* newPath);
  // 22: (element, buffer, length) the data of one data record into the open object
  //     (SysFile; xattrFile in attribute mode, whose value grows in memory): the element's
  //     objID must be the open file's element's (else traced, 0). With -sparse and
  //     FLAG_SPARSE zero runs are skipped (SysFile.skipped, lastBytePrevRec; zero runs
  //     shorter than 4096 bytes between data are written; a failing seek is a failed
  //     write, 84/120 at level 2). 1 with bytesRestored += length; a failed write sets
  //     restStatus RS_INCOMPLETE and gives 0.
  //     A full file system ends the agent (84/120 level 3, 84/125 level 2, RdaExit (4)).
  //     (OES: its data slot)
  int (*RestoreVOLRESTORE)(RdaActElement* element, const char* buffer, size_t length);
  // 23: (path, out type) 1 with *type (OBJ_* of the mode) when something exists at the
  //     path (a final symbolic link is not followed; below the tree root none is); 0 when
  //     nothing does or the path cannot be reached safely. L attribute mode: the
  //     attribute on its carrier. (OES)
  int (*CheckExist)(const char* path, int32_t* type);
  // 24: (path) the volume search asks for each candidate: P: exists -> SysVolume =
  //     {copy of the path, fsType 0}, 1; else 0 (a directory held since start is taken
  //     from its descriptor, not looked up by name). L: the path must be a mount point of the
  //     mount table: "ro" gives 84/51 (path) at level 0 and 0; else P, then fsType := the
  //     entry's type id and XattrUfs := whether that file system keeps extended
  //     attributes; 1. No entry: 0.
  int (*CheckForNFS)(const char* path);
  // 25: (path) 1 when the path is a mount point, else 0; the mount table unreadable:
  //     84/6 at level 2 and the result of the POSIX CheckForNFS. P: empty (null); callers
  //     test the slot.
  int (*CheckMPoint)(const char* path);
} RdaFsSwitch;

// ---- Globals ---------------------------------------------------------------------------

extern RdaFsSwitch bdaSwitch;
extern RdaSysFile SysFile;      // state 3, descriptor -1 after SysInit
extern BdaSysVolume SysVolume;  // the target volume; on this side `path` is a heap copy
                                // owned by the record (released by the volume search and
                                // at exit)
extern RdaSysDirEntry RdaSysDir;
extern int32_t SysDirNext;              // 1 while RdaSysDir is open (the OES plug-in
                                        // lowers it in its CloseDir)
extern char SysPathName[SYS_PATH_MAX];  // path buffer of directory reading
extern uint8_t lastBytePrevRec;         // last byte of the previous data record of a
                                        // sparse object (written at its end)
extern int XattrUfs;  // 1 when the target volume keeps extended attributes (set by the
                      // volume checks); the record loop restores attributes only then

// The active-restore stack, grown by the record loop (NewActElement): SysActSize elements
// (10 at first, +10, new ones zeroed); SysActNext = the current object's element, -1 none;
// OldSysActNext = deepest level of the previous object's path whose directory attributes
// may still be pending; DirActNext = level of an existing directory being overwritten, -1.
extern RdaActElement* SysActArray;
extern int32_t SysActSize;
extern int32_t SysActNext;
extern int32_t OldSysActNext;
extern int32_t DirActNext;

// The extended attribute being restored: xattrCtl 1 while records of one are processed
// (set and cleared by the record loop; the layers switch to attribute mode on it).
extern int xattrCtl;
extern RdaActElement xattrElem;
extern RdaSysFile xattrFile;

// Creates the element's regular file where nothing stands at its path, as the switch's
// CreateObject would (into SysFile, locked with -lock, failures reported), and does
// nothing and reports nothing when the name is taken: 1 created, 0 not created (the name
// is taken, or CreateObject is no longer the layer's own: the conflict rules decide as
// usual), -1 failed (reported). The record loop creates a new file through it before it
// asks CheckExist, and asks only when the name is taken. Set by the layers' Init.
extern int (*sysCreateIfAbsent)(RdaActElement* element);

// Asked by the conflict rules before they remove an object that is in the way of an
// incoming object of `type` at `path` (not a directory: those are removed as before): 1
// when the layer places that object whole over what stands there (a regular file renamed
// over it once written; a hard link made under a temporary name and renamed over it), so
// that nothing is removed now and a restore that fails keeps the old object; the layer
// then gives the report a removal would give (84/69). 0: remove it first. Set by the
// layers' Init while CreateObject is theirs.
extern int (*sysReplaceWhenWhole)(int32_t type, const char* path);

// How many leading characters of an output path may be resolved through symbolic links
// (whole components: the current tree's output root and what lies above it). The volume
// restore installs RdaTrustedPrefixLength (rdasel.h) before its record loop; null trusts
// nothing but "/".
extern size_t (*sysTrustedPrefix)(const char* path);

// The agent's effective user id, asked of the system once (it does not change while the
// agent runs).
uid_t SysEffectiveUid(void);

// SysFile := {no element, state 3, descriptor -1}, then PosixInit and LnxInit fill the
// switch; 1. Called once at start-up, before the data path opens.
int SysInit(void);
// 0; nothing to do.
int SysExit(void);

}  // extern "C"

static_assert(sizeof(RdaFsSwitch) == 26 * sizeof(void*), "the switch has 26 slots");

// Wire layouts.
static_assert(sizeof(RdaAclRecord) == 56, "ACL record header is 56 bytes");
static_assert(offsetof(RdaAclRecord, entryOffset) == 40, "ACL entry offset word at 40");
static_assert(sizeof(RdaAclEntry) == 12, "ACL entries are 12 bytes");
static_assert(sizeof(RdaAceEntry) == 12, "ACE entries are 12 bytes");
static_assert(sizeof(RdaXattrContainer) == 64, "attribute container header is 64 bytes");
static_assert(offsetof(RdaXattrContainer, kind) == 44, "container kind word at 44");
