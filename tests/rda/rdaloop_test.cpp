// Record loop of the volume restore: streams of records served through rdaRecordSource
// and restored into a fresh output tree, which is compared with its source (contents,
// modes, owners, times; directories get their attributes after their entries). Also:
// unknown and damaged records skipped with 84/112, names that would leave the tree,
// objects without their end (84/113), error records, data beyond an object's size, the
// end of the stream with and without its end record, early completion, hard links, deep
// paths, sparse files, preview, ACL and extended-attribute records.
#include "da/rda/rdaloop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmn/cmnsrc.h"
#include "da/dacmn/oeshost.h"
#include "parse/avec.h"
#include "rda/rdastream.h"
#include "testutil.h"

CMN_SOURCE_ID("tests/rda/rdaloop_test.cpp");

namespace {

using rda_stream::BackupStyle;
using rda_stream::Exists;
using rda_stream::Lstat;
using rda_stream::Obj;
using rda_stream::RecordBytes;
using rda_stream::SetTimes;
using rda_stream::TreeDifferences;
using rda_test::LevelOf;
using rda_test::ReportsOf;
using vexa_test::ReadFile;
using vexa_test::WriteFile;

// What 84/13 says for a refused name and for a hard-link name without its data.
constexpr char kRefused[] = "the name in the backup data is refused";
constexpr char kNoData[] = "whose data were backed up under a name that is not restored";

std::string Pattern(size_t size, unsigned seed = 7) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * seed + i / 13) % 26);
  return data;
}

// An ACL record of the object `objectId` with the 12-byte entries {tag, id, perm}, which
// start `entryOffset` bytes into the record.
std::vector<char> AclBytes(uint32_t objectId, const std::vector<RdaAclEntry>& entries,
                           uint32_t entryOffset = sizeof(RdaAclRecord)) {
  const size_t size = entries.size() * sizeof(RdaAclEntry);
  std::vector<char> bytes = RecordBytes(DA_REC_OBJ_SYS, SYS_REC_UFS_ACL,
                                        static_cast<uint32_t>(sizeof(RdaAclRecord) + size));
  auto* const rec = reinterpret_cast<RdaAclRecord*>(bytes.data());
  rec->objectId = objectId;
  rec->entryCount = static_cast<uint32_t>(entries.size());
  rec->entryOffset = entryOffset;
  memcpy(bytes.data() + sizeof(RdaAclRecord), entries.data(), size);
  return bytes;
}

// The value of an extended attribute of `path`, "<none>" when it has none.
std::string Xattr(const std::string& path, const char* name) {
  char value[1024];
  const ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
  return n < 0 ? std::string("<none>") : std::string(value, static_cast<size_t>(n));
}

// A kernel ACL attribute value: version 2, then {tag, perm, id} per entry.
std::string KernelAcl(const std::vector<std::array<uint32_t, 3>>& entries) {
  std::string value("\x02\0\0\0", 4);
  for (const auto& e : entries) {
    const uint16_t tag = static_cast<uint16_t>(e[0]);
    const uint16_t perm = static_cast<uint16_t>(e[1]);
    const uint32_t id = e[2];
    value.append(reinterpret_cast<const char*>(&tag), 2);
    value.append(reinterpret_cast<const char*>(&perm), 2);
    value.append(reinterpret_cast<const char*>(&id), 4);
  }
  return value;
}

class Loop : public rda_stream::RestoreTest {
 protected:
  // A source tree with every kind of object the loop restores, its times set last
  // (children before their directories) to whole seconds.
  void MakeSourceTree() {
    WriteFile(src_ + "/a/f1", Pattern(2500), 0640);
    WriteFile(src_ + "/a/ro/g", "read-only directory's file", 0400);
    WriteFile(src_ + "/empty", "", 0600);
    WriteFile(src_ + "/owned", "someone else's", 0604);
    ASSERT_EQ(chown((src_ + "/owned").c_str(), 1234, 5678), 0);
    ASSERT_EQ(symlink("a/f1", (src_ + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((src_ + "/b").c_str(), 0700), 0);
    ASSERT_EQ(chmod((src_ + "/a").c_str(), 02750), 0);
    ASSERT_EQ(chmod((src_ + "/a/ro").c_str(), 0555), 0);
    time_t t = 1400000000;
    for (const char* rel :
         {"/a/f1", "/a/ro/g", "/empty", "/owned", "/link", "/b", "/a/ro", "/a", ""}) {
      t += 86400;
      SetTimes(src_ + rel, t - 85400, t);
    }
  }

  // An extended attribute `rel` (carrier path / attribute name below src_) with its value,
  // as the backup writes it: three records in containers. Streams of earlier writers carry
  // sub type 10 in the attribute record instead of 24; both are read alike.
  void Attribute(uint32_t id, const std::string& rel, const std::string& value,
                 uint32_t subType = DA_REC_SUBTYPE_ATTR) {
    Obj a = Named(id, rel, OBJ_FILE, value.size());
    a.flags = FLAG_IS_XATTR;
    std::vector<char> inner = rda_stream::AttrBytes(a);
    reinterpret_cast<DaRecordHeader*>(inner.data())->recSubType = subType;
    stream_.Add(rda_stream::ContainerBytes(id, DA_REC_OBJ_XATTR, inner));
    stream_.Add(
        rda_stream::ContainerBytes(id, XATTR_DA_REC_OBJ_DATA, rda_stream::DataBytes(id, value)));
    stream_.Add(rda_stream::ContainerBytes(id, XATTR_DA_REC_OBJ_END, rda_stream::EndBytes(id)));
  }

  // The element of the stack that holds `path`, or null.
  static const RdaActElement* ElementOf(const std::string& path) {
    for (int32_t i = 0; SysActArray && i < SysActSize; ++i)
      if (SysActArray[i].objFullName && path == SysActArray[i].objFullName) return &SysActArray[i];
    return nullptr;
  }
};

// ---- Whole trees ---------------------------------------------------------------------------

TEST_F(Loop, RestoresATreeAsItWasBackedUp) {
  MakeSourceTree();
  BackupSource();
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(TreeDifferences(src_, out_), std::vector<std::string>{});
  EXPECT_EQ(stream_.next, stream_.size()) << "every record was read";
  EXPECT_EQ(prof.dirs, 4);  // src, a, a/ro, b
  EXPECT_EQ(prof.files, 4);
  EXPECT_EQ(prof.slinks, 1);
  EXPECT_EQ(prof.objects, 9);
  for (int number : {111, 112, 113, 121}) EXPECT_EQ(CountOf(number), 0u) << number;
  EXPECT_TRUE(ReportsOf(84, 13, kRefused).empty());
}

TEST_F(Loop, GivesEachDirectoryItsAttributesOnceItsEntriesAreWritten) {
  // Entries of a directory arrive after its end record and change its times; a
  // read-only directory must still take them.
  ASSERT_EQ(mkdir((src_ + "/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src_ + "/d/e").c_str(), 0500), 0);
  for (int i = 0; i < 3; ++i)
    WriteFile(src_ + "/d/e/f" + std::to_string(i), Pattern(100 + i), 0644);
  WriteFile(src_ + "/z", "after the directories", 0644);
  time_t t = 1300000000;
  for (const char* rel : {"/d/e/f0", "/d/e/f1", "/d/e/f2", "/d/e", "/d", "/z", ""}) {
    t += 3600;
    SetTimes(src_ + rel, t - 3600, t);
  }
  BackupSource();
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(TreeDifferences(src_, out_), std::vector<std::string>{});
}

TEST_F(Loop, RestoresAPathDeeperThanTheFirstStackAllocation) {
  std::string rel;
  for (int level = 0; level < 25; ++level) rel += "/d" + std::to_string(level);
  WriteFile(src_ + rel + "/deep", Pattern(3000), 0644);
  BackupSource();
  EXPECT_EQ(Restore(), 1);
  EXPECT_GE(SysActSize, 30);
  EXPECT_EQ(ReadFile(out_ + rel + "/deep"), Pattern(3000));
  EXPECT_EQ(TreeDifferences(src_, out_), std::vector<std::string>{});
}

TEST_F(Loop, RestoresNamesLongerThanTheSystemTakesInOnePath) {
  // Output paths of 4,000 to 9,000 characters: every level is made and entered relative
  // to the one above it. The result is read the same way, one component at a time.
  std::string rel;
  while (rel.size() < 4000) rel += "/" + std::string(180, 'd') + std::to_string(rel.size());
  const std::string deeper = rel + "/" + std::string(250, 'e');
  std::string deepest = deeper;
  while (deepest.size() < 9000)
    deepest += "/" + std::string(240, 'f') + std::to_string(deepest.size());
  RootDirectory();
  stream_.Object(Named(2, rel.substr(1) + "/near", OBJ_FILE, 4), "near");
  Obj dir = Named(3, deeper.substr(1), OBJ_DIR);
  dir.mode = S_IFDIR | 0750;
  stream_.Object(dir);
  stream_.Object(Named(4, deepest.substr(1) + "/far", OBJ_FILE, 3), "far");
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(prof.files, 2);
  for (int number : {13, 83, 84, 113}) EXPECT_EQ(CountOf(number), 0u) << number;

  // Walks `path` below out_ one component at a time: the object's descriptor, or -1.
  const auto open = [this](const std::string& path, int flags) {
    int fd = ::open(out_.c_str(), O_PATH | O_DIRECTORY);
    size_t at = 1;
    while (fd >= 0) {
      const size_t slash = path.find('/', at);
      const std::string name = path.substr(at, slash == std::string::npos ? slash : slash - at);
      const bool last = slash == std::string::npos;
      const int next = openat(fd, name.c_str(), last ? flags : O_PATH | O_DIRECTORY);
      close(fd);
      fd = next;
      if (last) break;
      at = slash + 1;
    }
    return fd;
  };
  const auto read = [&](const std::string& path) {
    const int fd = open(path, O_RDONLY);
    char buffer[16] = {};
    const ssize_t n = fd >= 0 ? ::read(fd, buffer, sizeof buffer) : -1;
    if (fd >= 0) close(fd);
    return n < 0 ? std::string("<missing>") : std::string(buffer, static_cast<size_t>(n));
  };
  EXPECT_EQ(read(rel + "/near"), "near");
  EXPECT_EQ(read(deepest + "/far"), "far");
  const int fd = open(deeper, O_PATH | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  close(fd);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "the deep directory has its own attributes";
}

// A file of `size` bytes holding only `pieces` (offset, bytes), the rest holes.
void WriteSparseFile(const std::string& path, off_t size,
                     std::initializer_list<std::pair<off_t, std::string_view>> pieces) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  for (const auto& [at, bytes] : pieces)
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

TEST_F(Loop, SparseFileEndingInAHoleGetsItsLengthWithoutWritingTheHole) {
  const std::string path = src_ + "/sparse";
  const off_t size = 4 << 20;
  ASSERT_NO_FATAL_FAILURE(WriteSparseFile(path, size, {{0, "head"}, {size / 2, "middle"}}));
  if (static_cast<off_t>(Lstat(path).st_blocks) * 512 >= size) GTEST_SKIP() << "no holes here";
  opt.sparse = 1;
  BackupStyle style;
  style.chunk = 60000;
  style.markSparse = true;
  BackupSource(style);
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(TreeDifferences(src_, out_), std::vector<std::string>{});
  const struct stat st = Lstat(out_ + "/sparse");
  EXPECT_EQ(st.st_size, size);
  EXPECT_LT(static_cast<off_t>(st.st_blocks) * 512, size / 4) << "the zero runs were skipped";
  EXPECT_EQ(CountOf(113), 0u);
}

TEST_F(Loop, DirectoriesMadeForAnObjectThatFailsStillGetTheirAttributes) {
  RootDirectory();
  // No records of its own for x and x/y: the walk makes them up for the object below,
  // which cannot be created here (another special file, 84/22).
  Obj special = Named(2, "x/y/special", RDA_OBJ_SPECIAL);
  special.mtime = 1234567890;
  stream_.Object(special);
  stream_.Object(Named(3, "z", OBJ_FILE, 1), "z");
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(CountOf(22), 1u);
  for (const char* rel : {"x", "x/y"}) {
    SCOPED_TRACE(rel);
    const struct stat st = Lstat(Out(rel));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "not left as created (0700)";
    EXPECT_EQ(st.st_mtime, 1234567890);
  }
}

TEST_F(Loop, PreviewCountsObjectsAndCreatesNothing) {
  MakeSourceTree();
  BackupSource();
  opt.preview = 1;
  EXPECT_EQ(Restore(), 1);
  EXPECT_FALSE(Exists(out_));
  EXPECT_EQ(prof.objects, 9);
  EXPECT_EQ(prof.files, 4);
  EXPECT_EQ(CountOf(113), 0u);
}

TEST_F(Loop, VerifyCreatesNothingAndCountsTheDataAsWritten) {
  RootDirectory();
  stream_.Object(Named(2, "f", OBJ_FILE, 2500), Pattern(2500));
  stream_.StreamEnd();
  opt.preview = 1;
  opt.verify = 1;
  EXPECT_EQ(Restore(), 1);
  EXPECT_FALSE(Exists(out_));
  EXPECT_EQ(prof.kbWritten * 1024 + prof.restWritten, 2500u);
}

// ---- Records the loop does not restore ---------------------------------------------------

TEST_F(Loop, SkipsRecordsOfUnknownTypesAndGoesOn) {
  struct Case {
    uint32_t type;
    int message;
    int level;
  };
  const Case cases[] = {{10, 112, 0}, {12, 112, 0}, {13, 112, 0}, {200, 112, 0}, {11, 1304, 3}};
  RootDirectory();
  uint32_t id = 2;
  for (const Case& c : cases) {
    stream_.Add(RecordBytes(c.type, 7, 200));  // a body the loop must not read
    stream_.Object(Named(id, "f" + std::to_string(id), OBJ_FILE, 10), "0123456789");
    ++id;
  }
  stream_.Add(RecordBytes(DA_REC_NULL, 7, 64));
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  for (uint32_t i = 2; i < id; ++i) EXPECT_EQ(ReadFile(Out("f" + std::to_string(i))), "0123456789");
  EXPECT_EQ(CountOf(112), 4u);
  EXPECT_EQ(CountOf(1304), 1u);
  for (const Case& c : cases)
    for (const std::string& r : ReportsOf(84, c.message)) EXPECT_EQ(LevelOf(r), c.level) << r;
  EXPECT_EQ(CountOf(113), 0u);
}

TEST_F(Loop, SkipsRecordsTooShortForTheirLayout) {
  RootDirectory();
  // An attribute record that ends before its fixed layout: never read, never created.
  stream_.Attr(Named(2, "short"));
  stream_.back().header()->recSize = 100;
  stream_.End(2);
  // An end record and an error record cut short: skipped too.
  stream_.Object(Named(3, "whole", OBJ_FILE, 4), "data");
  stream_.Add(RecordBytes(DA_REC_OBJ_END, 7, 40));
  stream_.Add(RecordBytes(DA_REC_OBJ_ERR, 7, 50));
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_FALSE(Exists(Out("short")));
  EXPECT_EQ(ReadFile(Out("whole")), "data");
  EXPECT_EQ(CountOf(112), 3u);
}

TEST_F(Loop, AnExtendedAttributeOutsideItsContainerIsSkipped) {
  RootDirectory();
  stream_.Object(Named(2, "carrier", OBJ_FILE, 1), "c");
  Obj attribute = Named(3, "carrier/name", OBJ_FILE, 5);
  attribute.flags = FLAG_IS_XATTR;
  stream_.Object(attribute, "value");
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(CountOf(112), 1u);
  EXPECT_EQ(ReadFile(Out("carrier")), "c");
  EXPECT_EQ(rda_stream::SortedEntries(out_), std::vector<std::string>{"carrier"});
}

TEST_F(Loop, DataRecordLongerThanItsRecordEndsTheObjectIncomplete) {
  RootDirectory();
  Obj f = Named(2, "f", OBJ_FILE, 20);
  f.mode = S_IFREG | 0644;
  stream_.Attr(f);
  stream_.Data(2, "0123456789");
  stream_.Data(2, "abcdefghij");
  // The data length says 10, the record holds 4 of them.
  stream_.back().header()->recSize = DA_OBJ_DATA_REC_SIZE + 4;
  stream_.End(2);
  stream_.Object(Named(3, "next", OBJ_FILE, 3), "ok!");
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_FALSE(Exists(Out("f"))) << "an incomplete object is left";
  ASSERT_EQ(CountOf(113), 1u);
  EXPECT_EQ(LevelOf(ReportsOf(84, 113)[0]), 1);
  EXPECT_EQ(ReadFile(Out("next")), "ok!");
  EXPECT_EQ(prof.files, 1);
}

TEST_F(Loop, WritesNothingBeyondTheSizeOfTheObject) {
  RootDirectory();
  stream_.Attr(Named(2, "f", OBJ_FILE, 10));
  stream_.Data(2, "12345678");
  stream_.Data(2, "this goes past the announced size");
  stream_.Data(2, "and so does this");
  stream_.End(2);
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_FALSE(Exists(Out("f"))) << "an incomplete object is left";
  EXPECT_EQ(CountOf(113), 1u);
  EXPECT_EQ(prof.files, 0);
}

TEST_F(Loop, RefusesNamesThatAreNotCleanAbsolutePaths) {
  const std::vector<std::string> names = {"relative/f",    src_ + "/../escape", src_ + "//double",
                                          src_ + "/./dot", src_ + "/sub/..",    ""};
  RootDirectory();
  uint32_t id = 2;
  for (const std::string& name : names) {
    Obj o = Named(id, "x", OBJ_FILE, 4);
    o.name = name;
    stream_.Object(o, "evil");
    ++id;
  }
  stream_.Object(Named(id, "good", OBJ_FILE, 4), "good");
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(ReportsOf(84, 13, kRefused).size(), names.size());
  for (const std::string& r : ReportsOf(84, 13)) EXPECT_EQ(LevelOf(r), 1);
  EXPECT_EQ(ReadFile(Out("good")), "good");
  EXPECT_FALSE(Exists(base_ / "escape"));
  EXPECT_EQ(rda_stream::SortedEntries(out_), std::vector<std::string>{"good"});
}

TEST_F(Loop, ANameThatDoesNotLieInItsRecordIsADamagedRecord) {
  // Each fault of the name's place in an attribute record: the record is damaged (84/112
  // at level 0), not a refused name (84/13); the objects around it are restored.
  void (*const faults[])(DaObjAttrRecord*) = {
      [](DaObjAttrRecord* rec) { rec->nameSize += 200; },    // beyond the record
      [](DaObjAttrRecord* rec) { rec->nameOffset = 4000; },  // starts beyond it
      [](DaObjAttrRecord* rec) { rec->nameOffset -= 8; },    // inside the fixed layout
      [](DaObjAttrRecord* rec) { rec->nameSize -= 1; },      // no NUL within its size
      [](DaObjAttrRecord* rec) { rec->nameSize = 0; },       // empty
  };
  RootDirectory();
  uint32_t id = 2;
  for (auto* const fault : faults) {
    stream_.Object(Named(id, "good" + std::to_string(id), OBJ_FILE, 4), "good");
    ++id;
    std::vector<char> bad =
        rda_stream::AttrBytes(Named(id, "bad" + std::to_string(id), OBJ_FILE, 3));
    fault(reinterpret_cast<DaObjAttrRecord*>(bad.data()));
    stream_.Add(bad);
    stream_.Data(id, "bad");
    stream_.End(id);
    ++id;
  }
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_TRUE(ReportsOf(84, 13, kRefused).empty());
  EXPECT_EQ(CountOf(112), std::size(faults));
  for (const std::string& r : ReportsOf(84, 112)) EXPECT_EQ(LevelOf(r), 0);
  EXPECT_EQ(rda_stream::SortedEntries(out_),
            (std::vector<std::string>{"good10", "good2", "good4", "good6", "good8"}));
  EXPECT_EQ(prof.files, 5);
}

TEST_F(Loop, AnObjectWithoutItsEndRecordIsIncompleteWhenTheNextBegins) {
  RootDirectory();
  stream_.Attr(Named(2, "first", OBJ_FILE, 5));
  stream_.Data(2, "12345");  // all its data, but no end record
  stream_.Object(Named(3, "second", OBJ_FILE, 5), "abcde");
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  const struct stat second = Lstat(Out("second"));
  EXPECT_EQ(second.st_mode & 07777, 0640u);
  EXPECT_EQ(second.st_atime, 1600000000);
  EXPECT_EQ(second.st_mtime, 1500000000);
  EXPECT_FALSE(Exists(Out("first"))) << "an object that is not restored is left";
  ASSERT_EQ(CountOf(113), 1u);
  EXPECT_NE(ReportsOf(84, 113)[0].find(Out("first")), std::string::npos);
  EXPECT_EQ(prof.files, 1);
}

// ---- Failing system calls ---------------------------------------------------------------

// One call of the daOs seam that fails once, with `err`; for openat only on the name
// `name`.
struct OneFault {
  std::string name;
  int err = 0;
};
OneFault closeFault;
OneFault openFault;

int CloseFailingOnce(int fd) {
  if (!closeFault.err) return close(fd);
  close(fd);
  errno = std::exchange(closeFault.err, 0);
  return -1;
}

int OpenatFailingOnce(int dirFd, const char* path, int flags, mode_t mode) {
  if (openFault.err && openFault.name == path) {
    errno = std::exchange(openFault.err, 0);
    return -1;
  }
  return daOsDefault.openat(dirFd, path, flags, mode);
}

struct CallFault {
  const char* label;
  OneFault* fault;
  OneFault armed;
  int message;         // the report of the failure, which names `armed.err`
  const char* object;  // the object that is not restored
};

class LoopCallFault : public Loop, public ::testing::WithParamInterface<CallFault> {};

// The object whose call failed is reported with that call's error, is not restored and is
// not counted; the rest of the stream is.
TEST_P(LoopCallFault, FailsTheObjectWithTheErrorOfTheFailedCall) {
  const CallFault& c = GetParam();
  ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Out("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Out("d/e").c_str(), 0755), 0);  // there, and not to be seen
  RootDirectory();
  Obj d = Named(2, "d", OBJ_DIR);
  stream_.Attr(d);
  stream_.End(2);
  stream_.Attr(Named(3, "d/e", OBJ_DIR));
  stream_.End(3);
  stream_.Object(Named(4, "f", OBJ_FILE, 5), "12345");
  stream_.Object(Named(5, "g", OBJ_FILE, 2), "ok");
  stream_.StreamEnd();
  *c.fault = c.armed;
  daOs.close = CloseFailingOnce;
  daOs.openat = OpenatFailingOnce;
  EXPECT_EQ(Restore(), 1);
  *c.fault = OneFault{};
  const std::vector<std::string> failed = ReportsOf(84, c.message);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(Out(c.object)), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find(strerror(c.armed.err)), std::string::npos) << failed[0];
  EXPECT_EQ(failed[0].find(strerror(EEXIST)), std::string::npos) << failed[0];
  EXPECT_EQ(ReadFile(Out("g")), "ok");
  EXPECT_EQ(prof.files, c.object == std::string("f") ? 1 : 2) << "the failed object is counted";
  if (c.object == std::string("f")) {
    ASSERT_EQ(CountOf(113), 1u) << "not reported as not restored";
    EXPECT_NE(ReportsOf(84, 113)[0].find(Out("f")), std::string::npos);
    EXPECT_FALSE(Exists(Out("f"))) << "a file whose close failed is left as if restored";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, LoopCallFault,
    ::testing::Values(CallFault{"close", &closeFault, {"", EIO}, 15, "f"},
                      // The lookup of d/e cannot enter d: what failed is the lookup.
                      CallFault{"openat", &openFault, {"d", EACCES}, 17, "d/e"}),
    [](const ::testing::TestParamInfo<CallFault>& info) { return std::string(info.param.label); });

// ---- Files placed when whole -------------------------------------------------------------

using vexa_test::AllReports;  // every report, one a line, for a failure's message

// The names below `dir` that a file being written has (temporary names).
std::vector<std::string> TemporaryNames(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(".vexa-", 0) == 0) found.push_back(e.path().string());
  return found;
}

// The n-th write (from 1) of the file data fails with EIO; 0: none. `onWrite` runs before
// each write.
int failingWrite = 0;
int writesSeen = 0;
std::function<void(int)> onWrite;

ssize_t WriteFailingOnce(int fd, const void* buffer, size_t length) {
  ++writesSeen;
  if (onWrite) onWrite(writesSeen);
  if (writesSeen == failingWrite) {
    errno = EIO;
    return -1;
  }
  return write(fd, buffer, length);
}

struct Replaced {
  const char* label;
  int mode;
  time_t diskMtime;  // of the copy on disk the restore is to replace
  bool announced;    // the mode says that the copy will be overwritten (84/69)
};

class LoopReplace : public Loop, public ::testing::WithParamInterface<Replaced> {
 protected:
  void SetUp() override {
    Loop::SetUp();
    failingWrite = 0;
    writesSeen = 0;
    onWrite = nullptr;
    daOs.write = WriteFailingOnce;
  }
  void TearDown() override {
    onWrite = nullptr;
    Loop::TearDown();
  }
};

// A file whose data cannot be written whole (a write fails halfway) leaves the copy it was
// to replace as it was, in every mode that replaces; the rest of the stream is restored.
TEST_P(LoopReplace, AFileThatCannotBeWrittenWholeKeepsTheCopyItWasToReplace) {
  const Replaced& c = GetParam();
  opt.overwriteMode = c.mode;
  WriteFile(Out("f"), "the old copy", 0604);
  SetTimes(Out("f"), c.diskMtime, c.diskMtime);
  RootDirectory();
  const std::string data = Pattern(300000);
  stream_.Object(Named(2, "f", OBJ_FILE, data.size()), data, 8000);
  stream_.Object(Named(3, "g", OBJ_FILE, 2), "ok");
  stream_.StreamEnd();
  failingWrite = 2;  // the data of f go in several writes
  EXPECT_EQ(Restore(), 1);
  EXPECT_GT(writesSeen, 2);
  EXPECT_EQ(ReadFile(Out("f")), "the old copy");
  EXPECT_EQ(Lstat(Out("f")).st_mode & 07777, 0604u);
  EXPECT_EQ(Lstat(Out("f")).st_mtime, c.diskMtime);
  EXPECT_EQ(CountOf(120), 1u) << AllReports();
  ASSERT_EQ(CountOf(113), 1u) << AllReports();
  EXPECT_NE(ReportsOf(84, 113)[0].find(Out("f")), std::string::npos);
  EXPECT_EQ(ReadFile(Out("g")), "ok");
  EXPECT_EQ(prof.files, 1);
  EXPECT_TRUE(TemporaryNames(out_).empty());
  // Where the run said before the data came that f would be overwritten (84/69), its last
  // word on f is that the copy there was not (84/116); where it said nothing, nothing.
  std::vector<std::string> told;
  for (const std::string& r : vexa_test::reports)
    if ((vexa_test::Holds(r, vexa_test::MessageTag(84, 69)) ||
         vexa_test::Holds(r, vexa_test::MessageTag(84, 116))) &&
        vexa_test::Holds(r, Out("f")))
      told.push_back(r);
  if (!c.announced) {
    EXPECT_TRUE(told.empty()) << AllReports();
    return;
  }
  EXPECT_EQ(CountOf(69), 1u) << AllReports();
  ASSERT_FALSE(told.empty()) << AllReports();
  EXPECT_TRUE(vexa_test::Holds(told.back(), vexa_test::MessageTag(84, 116))) << AllReports();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LoopReplace,
    ::testing::Values(Replaced{"merge_older_on_disk", RDA_OVERWRITE_MERGE, 1400000000, false},
                      Replaced{"overwrite_newer_on_disk", RDA_OVERWRITE_ALL, 1700000000, true}),
    [](const ::testing::TestParamInfo<Replaced>& info) { return std::string(info.param.label); });

// With -slink the data of a file whose name is a symbolic link go to the file the link
// leads to, and that file too is replaced only when the new one is whole: a write that
// fails halfway leaves it as it was (and the link), with nothing left beside it; a whole
// one takes its place, the link stays. Links given absolutely, relatively and in a chain.
TEST_F(LoopReplace, AFileWrittenThroughALinkReplacesItsTargetOnlyWhenWhole) {
  opt.overwriteMode = RDA_OVERWRITE_ALL;
  opt.followSlink = 1;
  const std::string elsewhere = base_ / "elsewhere";
  const std::string target = elsewhere + "/target";
  const struct {
    const char* what;
    std::string link;          // what Out("f") holds
    std::string intermediate;  // a link elsewhere/hop -> target, "" none
  } cases[] = {
      {"absolute link", target, ""},
      {"relative link", "../elsewhere/target", ""},
      {"chain of links", elsewhere + "/hop", "target"},
  };
  const std::string data = Pattern(300000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const int failing : {2, 0}) {
      SCOPED_TRACE(failing);
      std::filesystem::remove_all(out_);
      std::filesystem::remove_all(elsewhere);
      ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
      ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
      WriteFile(target, "the old copy", 0604);
      SetTimes(target, 1400000000, 1400000000);
      if (!c.intermediate.empty()) {
        ASSERT_EQ(symlink(c.intermediate.c_str(), (elsewhere + "/hop").c_str()), 0);
      }
      ASSERT_EQ(symlink(c.link.c_str(), Out("f").c_str()), 0);
      stream_ = rda_stream::Stream{};
      NextRun();
      RootDirectory();
      stream_.Object(Named(2, "f", OBJ_FILE, data.size()), data, 8000);
      stream_.Object(Named(3, "g", OBJ_FILE, 2), "ok");
      stream_.StreamEnd();
      rda_stream::Served() = &stream_;
      writesSeen = 0;
      failingWrite = failing;
      EXPECT_EQ(Restore(), 1);
      EXPECT_TRUE(S_ISLNK(Lstat(Out("f")).st_mode)) << "the link stays";
      EXPECT_EQ(std::filesystem::read_symlink(Out("f")), c.link);
      if (failing) {
        EXPECT_GT(writesSeen, 2);
        EXPECT_EQ(ReadFile(target), "the old copy");
        EXPECT_EQ(Lstat(target).st_mode & 07777, 0604u);
        EXPECT_EQ(Lstat(target).st_mtime, 1400000000);
        ASSERT_EQ(CountOf(113), 1u) << AllReports();
        EXPECT_NE(ReportsOf(84, 113)[0].find(Out("f")), std::string::npos);
      } else {
        EXPECT_EQ(ReadFile(target), data);
        EXPECT_EQ(Lstat(target).st_mode & 07777, 0640u);
        EXPECT_EQ(Lstat(target).st_mtime, 1500000000);
        EXPECT_EQ(CountOf(113), 0u) << AllReports();
        EXPECT_EQ(CountOf(69), 1u) << AllReports();
      }
      if (!c.intermediate.empty()) {
        EXPECT_TRUE(std::filesystem::is_symlink(elsewhere + "/hop"));
      }
      EXPECT_EQ(ReadFile(Out("g")), "ok");
      EXPECT_TRUE(TemporaryNames(elsewhere).empty());
      EXPECT_TRUE(TemporaryNames(out_).empty());
    }
  }
  opt.followSlink = 0;
}

// The names of a hard-linked file are made once it has its own; a file that cannot be
// written whole leaves the old names of its group as they were, and says which are not
// restored.
TEST_F(Loop, AHardLinkGroupThatCannotBeWrittenWholeKeepsItsOldNames) {
  opt.overwriteMode = RDA_OVERWRITE_ALL;
  WriteFile(Out("f"), "old group");
  ASSERT_EQ(link(Out("f").c_str(), Out("before").c_str()), 0);
  RootDirectory();
  const auto name = [this](const std::string& rel, uint32_t flags, uint64_t size) {
    Obj o = Named(2, rel, OBJ_FILE, size);
    o.flags = flags;
    return o;
  };
  const std::string data = Pattern(300000);
  for (const int failing : {2, 0}) {
    SCOPED_TRACE(failing);
    stream_ = rda_stream::Stream{};
    NextRun();
    RootDirectory();
    stream_.Object(name("before", FLAG_HLINK_OTHER, 0));
    stream_.Object(name("f", FLAG_HLINK_LAST, data.size()), data, 8000);
    stream_.Object(name("after", FLAG_HLINK_OTHER, 0));
    stream_.StreamEnd();
    daOs.write = WriteFailingOnce;
    writesSeen = 0;
    failingWrite = failing;
    EXPECT_EQ(Restore(), 1);
    if (failing) {
      EXPECT_EQ(ReadFile(Out("f")), "old group");
      EXPECT_EQ(Lstat(Out("before")).st_ino, Lstat(Out("f")).st_ino);
      EXPECT_FALSE(Exists(Out("after")));
      EXPECT_EQ(CountOf(113), 3u) << AllReports();
    } else {
      EXPECT_EQ(ReadFile(Out("f")), data);
      for (const char* other : {"before", "after"})
        EXPECT_EQ(Lstat(Out(other)).st_ino, Lstat(Out("f")).st_ino) << other;
      EXPECT_EQ(Lstat(Out("f")).st_nlink, 3u);
      EXPECT_EQ(CountOf(113), 0u) << AllReports();
    }
    EXPECT_TRUE(TemporaryNames(out_).empty());
  }
  daOs.write = daOsDefault.write;
}

// A name that something took while the file was written goes to the conflict rules as a
// new object's name would: a newer object there is kept (84/68), an older one replaced.
TEST_F(Loop, ANameTakenWhileTheFileIsWrittenGoesToTheConflictRules) {
  RootDirectory();
  stream_.Object(Named(2, "newer", OBJ_FILE, 4), "mine");
  stream_.Object(Named(3, "older", OBJ_FILE, 4), "mine");
  stream_.StreamEnd();
  writesSeen = 0;
  onWrite = [this](int n) {
    const std::string path = Out(n == 1 ? "newer" : "older");
    WriteFile(path, "theirs");
    const time_t when = n == 1 ? 1700000000 : 1400000000;
    SetTimes(path, when, when);
  };
  daOs.write = WriteFailingOnce;
  EXPECT_EQ(Restore(), 1);
  onWrite = nullptr;
  EXPECT_EQ(writesSeen, 2);
  EXPECT_EQ(ReadFile(Out("newer")), "theirs");
  ASSERT_EQ(CountOf(68), 1u) << AllReports();
  EXPECT_NE(ReportsOf(84, 68)[0].find(Out("newer")), std::string::npos);
  EXPECT_EQ(ReadFile(Out("older")), "mine");
  EXPECT_EQ(Lstat(Out("older")).st_mtime, 1500000000);
  EXPECT_EQ(prof.files, 1);
  EXPECT_TRUE(TemporaryNames(out_).empty());
  daOs.write = daOsDefault.write;
}

// The byte that gives a sparse file its length is part of its data: when it cannot be
// written (a full disk, EIO), the short file never appears under the object's name.
TEST_F(Loop, SparseFileWhoseLengthCannotBeWrittenIsNotRestored) {
  const std::string path = src_ + "/sparse";
  const off_t size = 4 << 20;
  ASSERT_NO_FATAL_FAILURE(WriteSparseFile(path, size, {{0, "head"}}));
  WriteFile(src_ + "/after", "after");
  opt.sparse = 1;
  BackupStyle style;
  style.chunk = 60000;
  style.markSparse = true;
  BackupSource(style);
  daOs.write = [](int fd, const void* buffer, size_t length) -> ssize_t {
    if (length == 1) {
      errno = EIO;
      return -1;
    }
    return write(fd, buffer, length);
  };
  EXPECT_EQ(Restore(), 1);
  daOs.write = daOsDefault.write;
  EXPECT_FALSE(Exists(out_ + "/sparse"));
  EXPECT_EQ(ReadFile(out_ + "/after"), "after");
  EXPECT_EQ(CountOf(120), 1u) << AllReports();
  ASSERT_EQ(CountOf(113), 1u) << AllReports();
  EXPECT_NE(ReportsOf(84, 113)[0].find("sparse"), std::string::npos);
  EXPECT_TRUE(TemporaryNames(out_).empty());
}

// A second restore of the same stream into the restored tree finds everything as the
// backup has it: links with their own times, hard links of a kept file, and says nothing
// but that nothing was restored.
TEST_F(Loop, ARepeatedRestoreOfAnUnchangedTreeReportsNothing) {
  MakeSourceTree();
  RootDirectory();
  Obj h1 = Named(10, "h1", OBJ_FILE, 5);
  h1.flags = FLAG_HLINK_LAST;
  Obj h2 = Named(10, "h2", OBJ_FILE, 5);
  h2.flags = FLAG_HLINK_OTHER;
  Obj h0 = Named(10, "a/h0", OBJ_FILE, 5);
  h0.flags = FLAG_HLINK_OTHER;
  Obj link = Named(11, "hl", OBJ_SLNK, 2);
  link.mtime = 1300000000;
  link.atime = 1300000000;
  stream_.Object(h0);
  stream_.Object(h1, "12345");
  stream_.Object(h2);
  stream_.Object(link, std::string("h1") + '\0');
  uint32_t id = 20;
  rda_stream::BackupTree(stream_, src_ + "/a", &id);
  rda_stream::BackupTree(stream_, src_ + "/link", &id);
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  ASSERT_EQ(Lstat(Out("h2")).st_ino, Lstat(Out("h1")).st_ino);
  EXPECT_EQ(Lstat(Out("hl")).st_mtime, 1300000000);
  const std::vector<std::string> first = vexa_test::reports;
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "a name of the group removed" : "unchanged");
    if (removed) {
      ASSERT_EQ(unlink(Out("h2").c_str()), 0);
    }
    NextRun();
    EXPECT_EQ(Restore(), 1);
    for (const std::string& report : vexa_test::reports)
      EXPECT_NE(report.find("[84:140]"), std::string::npos) << "only: nothing was restored\n"
                                                            << AllReports();
    EXPECT_EQ(Lstat(Out("h2")).st_ino, Lstat(Out("h1")).st_ino);
    EXPECT_EQ(Lstat(Out("a/h0")).st_ino, Lstat(Out("h1")).st_ino);
    EXPECT_EQ(ReadFile(Out("h1")), "12345");
  }
}

// A hard-link group restored again into the tree an earlier restore made, after one of its
// names was removed or its mode changed: in every overwrite mode the group comes back as
// one file under all its names, with the backup's data and mode. A name linked back to the
// file that stayed is a restored object (counted), and a preview says what the run does.
TEST_F(Loop, AGroupRestoredAgainAfterAChangeToOneNameComesBackWhole) {
  const std::string data = Pattern(5000);
  const auto name = [this, &data](const std::string& rel, uint32_t flags) {
    Obj o = Named(5, rel, OBJ_FILE, flags == FLAG_HLINK_LAST ? data.size() : 0);
    o.flags = flags;
    return o;
  };
  RootDirectory();
  stream_.Object(name("f", FLAG_HLINK_LAST), data);
  stream_.Object(name("g", FLAG_HLINK_OTHER));
  stream_.Object(Named(6, "sub", OBJ_DIR));
  stream_.Object(name("sub/h", FLAG_HLINK_OTHER));
  stream_.StreamEnd();
  const auto run = [this](int32_t mode, bool merge, bool preview) {
    NextRun();
    opt.overwriteMode = mode;
    opt.mergeEqual = merge ? 1 : 0;
    opt.preview = preview ? 1 : 0;
    EXPECT_EQ(Restore(), 1);
    opt.preview = 0;
  };
  struct Case {
    const char* label;
    std::vector<const char*> removed;  // names the user removed
    mode_t chmodTo;                    // the group's new mode, 0 for none
  };
  const Case cases[] = {
      {"the name that carries the data removed", {"f"}, 0},
      {"a further name removed", {"g"}, 0},
      {"the carrier and a further name removed", {"f", "g"}, 0},
      {"the group's mode changed", {}, 0600},
  };
  struct Mode {
    const char* label;
    int32_t mode;
    bool merge;
  };
  const Mode modes[] = {{"default", RDA_OVERWRITE_MERGE, false},
                        {"-merge", RDA_OVERWRITE_MERGE, true},
                        {"-overwrite", RDA_OVERWRITE_ALL, false}};
  for (const Case& c : cases) {
    for (const Mode& m : modes) {
      SCOPED_TRACE(std::string(c.label) + ", " + m.label);
      std::error_code ec;
      std::filesystem::remove_all(out_, ec);
      run(RDA_OVERWRITE_MERGE, false, false);
      ASSERT_EQ(Lstat(Out("sub/h")).st_ino, Lstat(Out("f")).st_ino);
      for (const char* removed : c.removed) ASSERT_EQ(unlink(Out(removed).c_str()), 0);
      if (c.chmodTo) {
        ASSERT_EQ(chmod(Out("g").c_str(), c.chmodTo), 0);
      }
      // What a preview says of the run, then the run.
      run(m.mode, m.merge, true);
      EXPECT_EQ(CountOf(13), 0u) << AllReports();
      EXPECT_GE(prof.objects, 1) << "something is to be restored";
      const int32_t predicted = prof.objects;
      for (const char* removed : c.removed) EXPECT_FALSE(Exists(Out(removed)));
      run(m.mode, m.merge, false);
      // Only -overwrite says what it replaces.
      for (const std::string& report : vexa_test::reports) {
        EXPECT_TRUE(m.mode == RDA_OVERWRITE_ALL && report.find("[84:69]") != std::string::npos)
            << report;
      }
      EXPECT_EQ(prof.objects, predicted);
      const struct stat f = Lstat(Out("f"));
      EXPECT_EQ(f.st_nlink, 3u);
      EXPECT_EQ(f.st_mode & 07777, 0640u);
      EXPECT_EQ(ReadFile(Out("f")), data);
      for (const char* other : {"g", "sub/h"})
        EXPECT_EQ(Lstat(Out(other)).st_ino, f.st_ino) << other;
      EXPECT_TRUE(TemporaryNames(out_).empty());
    }
  }
}

// ---- Names of a hard-linked file --------------------------------------------------------

// Calls of the daOs seam that fail once on the name `name`.
OneFault lookupFault;
OneFault mkdirFault;

int FstatatFailingOnce(int dirFd, const char* path, struct stat* st, int flags) {
  if (lookupFault.err && lookupFault.name == path) {
    errno = std::exchange(lookupFault.err, 0);
    return -1;
  }
  return daOsDefault.fstatat(dirFd, path, st, flags);
}

int MkdiratFailingOnce(int dirFd, const char* path, mode_t mode) {
  if (mkdirFault.err && mkdirFault.name == path) {
    errno = std::exchange(mkdirFault.err, 0);
    return -1;
  }
  return daOsDefault.mkdirat(dirFd, path, mode);
}

struct LinkPathFault {
  const char* label;
  OneFault* fault;
  OneFault armed;
  const char* link;   // the name that cannot be made
  int message;        // the report of the call that failed
  const char* level;  // the level it names
};

class LoopLinkPathFault : public Loop, public ::testing::WithParamInterface<LinkPathFault> {};

// A further name of a restored file whose directory cannot be looked up or made is named as
// not made (84/70) with the error of the call that failed, after that call's own report; no
// level is made in place of one that could not be looked up, nothing above the output tree
// is looked at, and the file and its other names are restored.
TEST_P(LoopLinkPathFault, NamesTheLinkNotMadeWithTheErrorOfTheFailedCall) {
  const LinkPathFault& c = GetParam();
  ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Out("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Out("d/e").c_str(), 0755), 0);
  RootDirectory();
  const auto name = [this](const std::string& rel, uint32_t flags) {
    Obj o = Named(2, rel, OBJ_FILE, flags == FLAG_HLINK_LAST ? 6 : 0);
    o.flags = flags;
    return o;
  };
  stream_.Object(name("f", FLAG_HLINK_LAST), "shared");
  for (const char* rel : {"d/e/g", "n/g", "h"}) stream_.Object(name(rel, FLAG_HLINK_OTHER));
  stream_.StreamEnd();
  *c.fault = c.armed;
  daOs.fstatat = FstatatFailingOnce;
  daOs.openat = OpenatFailingOnce;
  daOs.mkdirat = MkdiratFailingOnce;
  EXPECT_EQ(Restore(), 1);
  const bool fired = c.fault->err == 0;
  *c.fault = OneFault{};
  ASSERT_TRUE(fired) << "the call never failed";
  const std::string error = strerror(c.armed.err);
  const std::vector<std::string> notLinked = ReportsOf(84, 70);
  ASSERT_EQ(notLinked.size(), 1u) << AllReports();
  EXPECT_NE(notLinked[0].find(Out(c.link)), std::string::npos) << notLinked[0];
  EXPECT_NE(notLinked[0].find(error), std::string::npos) << notLinked[0];
  EXPECT_EQ(LevelOf(notLinked[0]), ERH_LEVEL_MINOR);
  const std::vector<std::string> failed = ReportsOf(84, c.message);
  ASSERT_EQ(failed.size(), 1u) << AllReports();
  EXPECT_NE(failed[0].find(Out(c.level)), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find(error), std::string::npos) << failed[0];
  if (c.message != 83) {
    EXPECT_EQ(CountOf(83), 0u) << "a level that exists is made again";
  }
  for (const std::string& report : vexa_test::reports)
    EXPECT_NE(report.find(out_), std::string::npos) << "outside the output tree: " << report;
  EXPECT_FALSE(Exists(Out(c.link)));
  EXPECT_EQ(ReadFile(Out("f")), "shared");
  for (const char* rel : {"d/e/g", "n/g", "h"}) {
    if (c.link == std::string(rel)) continue;
    EXPECT_EQ(Lstat(Out(rel)).st_ino, Lstat(Out("f")).st_ino) << rel;
  }
  EXPECT_EQ(prof.files, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, LoopLinkPathFault,
    ::testing::Values(
        // The existing level d/e cannot be looked up, or its parent d cannot be entered.
        LinkPathFault{"lookup", &lookupFault, {"e", EIO}, "d/e/g", 17, "d/e"},
        LinkPathFault{"enter", &openFault, {"d", EACCES}, "d/e/g", 17, "d/e"},
        // The missing level n cannot be made.
        LinkPathFault{"mkdir", &mkdirFault, {"n", EIO}, "n/g", 83, "n"}),
    [](const ::testing::TestParamInfo<LinkPathFault>& info) {
      return std::string(info.param.label);
    });

// ---- Levels of the output path ---------------------------------------------------------

// The name of the level above the output root, for a fault on it.
constexpr char kAboveRoot[] = "<above the output root>";

struct WalkFault {
  const char* label;
  OneFault* fault;
  OneFault armed;
  int message;        // the report of the call that failed; 0: none, the call is not made
  const char* level;  // the level it names, which is not restored
};

class LoopWalkFault : public Loop, public ::testing::WithParamInterface<WalkFault> {};

// The levels at and above the output root are where the restore writes since its start:
// they are not looked up by name again, and nothing about them is reported. A level below
// that cannot be looked up is reported as such with that call's error (not as a directory
// that cannot be made), nothing is made in its place, and it is not restored; a level that
// cannot be made is reported with the error of mkdirat. The rest of the stream is restored.
TEST_P(LoopWalkFault, ReportsTheCallThatFailedAndLooksUpNothingAboveTheRoot) {
  const WalkFault& c = GetParam();
  ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Out("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Out("d/e").c_str(), 0755), 0);
  RootDirectory();
  for (const auto& [id, rel] : {std::pair{2u, "d"}, {3u, "d/e"}, {4u, "n"}}) {
    stream_.Attr(Named(id, rel, OBJ_DIR));
    stream_.End(id);
  }
  stream_.Object(Named(5, "h", OBJ_FILE, 2), "ok");
  stream_.StreamEnd();
  OneFault armed = c.armed;
  if (armed.name == kAboveRoot) armed.name = std::filesystem::path(base_.path()).filename();
  *c.fault = armed;
  daOs.fstatat = FstatatFailingOnce;
  daOs.openat = OpenatFailingOnce;
  daOs.mkdirat = MkdiratFailingOnce;
  EXPECT_EQ(Restore(), 1);
  const bool fired = c.fault->err == 0;
  *c.fault = OneFault{};
  EXPECT_EQ(ReadFile(Out("h")), "ok");
  EXPECT_EQ(prof.files, 1);
  if (c.message == 0) {
    EXPECT_FALSE(fired) << armed.name << " was looked up";
    EXPECT_TRUE(vexa_test::reports.empty()) << AllReports();
    EXPECT_TRUE(Exists(Out("n")));
    return;
  }
  ASSERT_TRUE(fired) << "the call never failed";
  const std::string error = strerror(c.armed.err);
  const std::vector<std::string> failed = ReportsOf(84, c.message);
  ASSERT_EQ(failed.size(), 1u) << AllReports();
  EXPECT_NE(failed[0].find(Out(c.level)), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find(error), std::string::npos) << failed[0];
  EXPECT_EQ(LevelOf(failed[0]), ERH_LEVEL_MINOR);
  EXPECT_EQ(vexa_test::reports.size(), 1u) << AllReports();
  if (c.level == std::string("n")) {
    EXPECT_FALSE(Exists(Out("n"))) << "made in spite of its failure";
    EXPECT_EQ(prof.dirs, 0) << "the failed level is counted";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, LoopWalkFault,
    ::testing::Values(
        // The directory above the output root, and the output root itself.
        WalkFault{"above_lookup", &lookupFault, {kAboveRoot, EACCES}, 0, nullptr},
        WalkFault{"root_lookup", &lookupFault, {"out", EIO}, 0, nullptr},
        // A level below the root that exists, or does not, cannot be looked up.
        WalkFault{"existing_lookup", &lookupFault, {"e", EIO}, 17, "d/e"},
        WalkFault{"missing_lookup", &lookupFault, {"n", EIO}, 17, "n"},
        // The missing level n cannot be made.
        WalkFault{"mkdir", &mkdirFault, {"n", EIO}, 83, "n"}),
    [](const ::testing::TestParamInfo<WalkFault>& info) { return std::string(info.param.label); });

// A hard-linked file that could not be written whole leaves none of its names: each name
// the restore made for it, before and after its data, is named as not restored (84/113)
// and removed with it.
TEST_F(Loop, NoNameOfAnIncompleteHardLinkedFileStays) {
  RootDirectory();
  const auto name = [this](const std::string& rel, uint32_t flags) {
    Obj o = Named(2, rel, OBJ_FILE, flags == FLAG_HLINK_LAST ? 10 : 0);
    o.flags = flags;
    return o;
  };
  stream_.Object(name("before", FLAG_HLINK_OTHER));  // an older writer's order
  stream_.Attr(name("f", FLAG_HLINK_LAST));
  stream_.Data(2, "12345");  // half of its data
  stream_.End(2);
  stream_.Object(name("sub/after", FLAG_HLINK_OTHER));
  stream_.Object(Named(3, "g", OBJ_FILE, 2), "ok");
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  const std::vector<std::string> named = ReportsOf(84, 113);
  for (const char* rel : {"f", "before", "sub/after"}) {
    EXPECT_FALSE(Exists(Out(rel))) << rel << " is left";
    EXPECT_EQ(std::count_if(named.begin(), named.end(),
                            [&](const std::string& r) { return r.find(Out(rel)) != r.npos; }),
              1)
        << rel << AllReports();
  }
  EXPECT_EQ(named.size(), 3u);
  EXPECT_EQ(CountOf(70), 0u) << "a name linked to what is gone";
  EXPECT_EQ(ReadFile(Out("g")), "ok");
  EXPECT_EQ(prof.files, 1);
}

// The data of a hard-linked file whose own name is not selected are kept until a selected
// name of its group comes (it gets them), or until the end (they are removed); neither is
// counted as restored before a name takes it.
TEST_F(Loop, KeptDataGoToTheFirstSelectedNameOfTheirGroup) {
  RdaTreeEntry* const tree = opt.trees.entries[0];
  SAFE_FREE(tree->name);
  tree->name = StrNewCopy((src_ + "/A/").c_str());
  const auto group = [this](uint32_t id, const std::string& rel, uint32_t flags) {
    Obj o = Named(id, rel, OBJ_FILE, flags == FLAG_HLINK_OTHER ? 0 : 12);
    o.flags = flags;
    o.mode = S_IFREG | 0604;
    return o;
  };
  stream_.Start();
  stream_.Object(Named(1, "", OBJ_DIR));
  stream_.Object(Named(2, "B", OBJ_DIR));
  stream_.Object(group(7, "B/g", FLAG_HLINK_LAST), "shared data\n");
  stream_.Object(group(9, "B/unclaimed", FLAG_HLINK_LAST), "nobody's it\n");
  stream_.Object(Named(3, "A", OBJ_DIR));
  stream_.Object(group(7, "A/f", FLAG_HLINK_OTHER));
  stream_.Object(group(7, "A/second", FLAG_HLINK_OTHER));
  stream_.Object(Named(4, "A/h", OBJ_FILE, 2), "hh");
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_TRUE(ReportsOf(84, 13, kNoData).empty());
  EXPECT_EQ(ReadFile(Out("f")), "shared data\n");
  EXPECT_EQ(Lstat(Out("f")).st_mode & 07777, 0604u);
  EXPECT_EQ(Lstat(Out("second")).st_ino, Lstat(Out("f")).st_ino);
  EXPECT_EQ(ReadFile(Out("h")), "hh");
  EXPECT_EQ(rda_stream::SortedEntries(out_), (std::vector<std::string>{"f", "h", "second"}));
  EXPECT_EQ(prof.files, 2) << "f once, h";
  EXPECT_EQ(rda_stream::SortedEntries(base_.path()), (std::vector<std::string>{"out", "src"}));
  EXPECT_EQ(Lstat(Out("f")).st_nlink, 2u);
}

// A tree that names one file, or one name of a hard-link group, gets that file with its
// data whatever the order of the stream: the data of a group kept on the way for a name
// still to come never turn the selected name into a directory, in every overwrite mode,
// and the preview counts and reports what the restore does.
TEST_F(Loop, ATreeThatNamesOneFileGetsItWhateverTheOrderOfTheStream) {
  const std::string shared = "group data\n";
  const std::string plain = "plain y";
  // The pieces of the stream: the volume's directory, the group's directory with its two
  // names (x1 carries the data), the directory of the plain file y.
  const auto root = [this] { stream_.Object(Named(1, "", OBJ_DIR)); };
  const auto groupDir = [this] { stream_.Object(Named(2, "g", OBJ_DIR)); };
  const auto carrier = [this, &shared] {
    Obj o = Named(7, "g/x1", OBJ_FILE, shared.size());
    o.flags = FLAG_HLINK_LAST;
    o.mode = S_IFREG | 0604;
    stream_.Object(o, shared);
  };
  const auto otherName = [this, &shared] {
    Obj o = Named(7, "g/x2", OBJ_FILE, shared.size());
    o.flags = FLAG_HLINK_OTHER;
    o.mode = S_IFREG | 0604;
    stream_.Object(o);
  };
  const auto plainFile = [this, &plain] {
    stream_.Object(Named(3, "a", OBJ_DIR));
    stream_.Object(Named(4, "a/y", OBJ_FILE, plain.size()), plain);
  };
  using Piece = std::function<void()>;
  const struct {
    const char* what;
    const char* tree;  // below src_, restored as out_
    std::vector<Piece> order;
    std::string data;
    mode_t mode;
  } cases[] = {
      {"file after an unselected group",
       "a/y",
       {root, groupDir, carrier, otherName, plainFile},
       plain,
       0640},
      {"file before an unselected group",
       "a/y",
       {root, plainFile, groupDir, carrier, otherName},
       plain,
       0640},
      {"link name after its group's data",
       "g/x2",
       {root, groupDir, carrier, otherName, plainFile},
       shared,
       0604},
      {"link name before its group's data",
       "g/x2",
       {root, groupDir, otherName, carrier, plainFile},
       shared,
       0604},
      {"the name that carries the data",
       "g/x1",
       {root, groupDir, carrier, otherName, plainFile},
       shared,
       0604},
  };
  RdaTreeEntry* const tree = opt.trees.entries[0];
  for (const auto& c : cases) {
    for (const int mode : {RDA_OVERWRITE_MERGE, RDA_OVERWRITE_ALL}) {
      for (const bool older : {false, true}) {
        for (const int preview : {1, 0}) {
          SCOPED_TRACE(std::string(c.what) + (mode == RDA_OVERWRITE_ALL ? ", -overwrite" : "") +
                       (older ? ", over an older file" : "") + (preview ? ", -preview" : ""));
          std::filesystem::remove_all(out_);
          if (older) {
            WriteFile(out_, "older", 0600);
            SetTimes(out_, 1400000000, 1400000000);
          }
          SAFE_FREE(tree->name);
          tree->name = StrNewCopy((src_ + "/" + c.tree + "/").c_str());
          tree->pending = 1;
          opt.overwriteMode = mode;
          opt.preview = preview;
          stream_ = rda_stream::Stream{};
          NextRun();
          stream_.Start();
          for (const Piece& piece : c.order) piece();
          stream_.StreamEnd();
          EXPECT_EQ(Restore(), 1);

          // The same in preview and in the restore: one file, nothing reported (but that the
          // older file is overwritten, which a preview does not tell), the tree done.
          EXPECT_EQ(prof.files, 1);
          EXPECT_EQ(prof.dirs, 0);
          const size_t told = older && mode == RDA_OVERWRITE_ALL && !preview ? 1 : 0;
          EXPECT_EQ(CountOf(69), told);
          EXPECT_EQ(vexa_test::reports.size(), told) << AllReports();
          EXPECT_EQ(tree->pending, 0);
          if (preview) {
            // Nothing is made, nothing replaced.
            EXPECT_EQ(Exists(out_), older);
            if (older) {
              EXPECT_EQ(ReadFile(out_), "older");
            }
          } else {
            const struct stat st = Lstat(out_);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(ReadFile(out_), c.data);
          }
          // Nothing is left beside it.
          const std::vector<std::string> beside = preview && !older
                                                      ? std::vector<std::string>{"src"}
                                                      : std::vector<std::string>{"out", "src"};
          EXPECT_EQ(rda_stream::SortedEntries(base_.path()), beside);
        }
      }
    }
  }
  opt.preview = 0;
}

// Two trees that name the two names of one group: the second name is linked to the first
// and its tree is met too (nothing is told as not restored).
TEST_F(Loop, TreesThatNameTheNamesOfOneGroupAreAllMet) {
  RdaTreeEntry* const first = opt.trees.entries[0];
  SAFE_FREE(first->name);
  first->name = StrNewCopy((src_ + "/g/x1/").c_str());
  SAFE_FREE(first->as);
  first->as = StrNewCopy(Out("one").c_str());
  RdaTreeEntry* const second = TreeAdd(&opt.trees, (src_ + "/g/x2").c_str());
  second->as = StrNewCopy(Out("two").c_str());
  ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
  stream_.Start();
  stream_.Object(Named(1, "", OBJ_DIR));
  stream_.Object(Named(2, "g", OBJ_DIR));
  Obj o = Named(7, "g/x1", OBJ_FILE, 6);
  o.flags = FLAG_HLINK_LAST;
  stream_.Object(o, "shared");
  o.name = src_ + "/g/x2";
  o.flags = FLAG_HLINK_OTHER;
  stream_.Object(o);
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(ReadFile(Out("two")), "shared");
  EXPECT_EQ(Lstat(Out("one")).st_ino, Lstat(Out("two")).st_ino);
  EXPECT_EQ(first->pending, 0);
  EXPECT_EQ(second->pending, 0);
  EXPECT_TRUE(vexa_test::reports.empty()) << AllReports();
}

TEST_F(Loop, OesDataWithoutTheOesPluginLeaveTheirObjectIncomplete) {
  ASSERT_EQ(rdaOesDataSink, nullptr);
  RootDirectory();
  stream_.Attr(Named(2, "oes", OBJ_FILE, 5));
  for (const char* piece : {"VXSD-", "stream"}) stream_.Add(rda_stream::OesDataBytes(2, piece));
  stream_.End(2);
  stream_.Object(Named(3, "plain", OBJ_FILE, 2), "ok");
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  // Reported once, as an object that is not restored, never as a restored empty file.
  ASSERT_EQ(CountOf(251), 1u);
  EXPECT_NE(ReportsOf(84, 251)[0].find(Out("oes")), std::string::npos);
  EXPECT_EQ(CountOf(113), 1u);
  EXPECT_FALSE(Exists(Out("oes"))) << "an incomplete object is left";
  EXPECT_EQ(ReadFile(Out("plain")), "ok");
  EXPECT_EQ(prof.files, 1);
}

// An object whose attribute record has the OES plug-in's mark is never made by the agent's
// own operations (a damaged OES stream may have been taken for one of the agent's own):
// it is named as not restored, and what follows is restored.
TEST_F(Loop, ObjectsOfTheOesPluginAreNeverMadeWithoutIt) {
  ASSERT_EQ(rdaOesDataSink, nullptr);
  RootDirectory();
  const auto marked = [this](uint32_t id, const std::string& rel, uint32_t type) {
    std::vector<char> bytes = rda_stream::AttrBytes(Named(id, rel, type, 0));
    reinterpret_cast<DaObjAttrRecord*>(bytes.data())->extra[OES_ATTR_MARK_WORD] =
        OES_ATTR_MARK_VALUE;
    stream_.Add(bytes);
    stream_.End(id);
  };
  marked(2, "oesdir", OBJ_DIR);
  marked(3, "oesfile", OBJ_FILE);
  stream_.Object(Named(4, "plain", OBJ_FILE, 2), "ok");
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_FALSE(Exists(Out("oesdir")));
  EXPECT_FALSE(Exists(Out("oesfile")));
  EXPECT_EQ(ReportsOf(84, 251, src_ + "/oesdir").size(), 1u) << AllReports();
  EXPECT_EQ(ReportsOf(84, 251, src_ + "/oesfile").size(), 1u) << AllReports();
  EXPECT_EQ(ReadFile(Out("plain")), "ok");
  EXPECT_EQ(prof.files, 1);
  EXPECT_EQ(prof.dirs, 1);
}

TEST_F(Loop, AnErrorRecordEndsTheObjectWithItsReport) {
  RootDirectory();
  stream_.Attr(Named(2, "failed", OBJ_FILE, 3000));
  stream_.Data(2, Pattern(1000));
  stream_.Err(2, src_ + "/failed");
  stream_.Object(Named(3, "fine", OBJ_FILE, 2), "ok");
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  ASSERT_EQ(CountOf(121), 1u);
  EXPECT_EQ(LevelOf(ReportsOf(84, 121)[0]), 0);
  EXPECT_EQ(CountOf(113), 1u);
  EXPECT_FALSE(Exists(Out("failed"))) << "an incomplete object is left";
  EXPECT_EQ(ReadFile(Out("fine")), "ok");
  EXPECT_EQ(prof.files, 1);
}

// ---- The end of the stream -------------------------------------------------------------------

TEST_F(Loop, TheEndRecordEndsTheRestore) {
  RootDirectory();
  stream_.StreamEnd();
  stream_.Object(Named(2, "after", OBJ_FILE, 1), "x");
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(stream_.next, 4u) << "nothing after the end record is read";
  EXPECT_FALSE(Exists(Out("after")));
  EXPECT_EQ(drCompleted, 1);
}

TEST_F(Loop, AStreamWithoutItsEndRecordReturns0With111) {
  RootDirectory();
  stream_.Attr(Named(2, "f", OBJ_FILE, 6));
  stream_.Data(2, "abc");
  EXPECT_EQ(Restore(), 0);
  ASSERT_EQ(CountOf(111), 1u);
  EXPECT_EQ(LevelOf(ReportsOf(84, 111)[0]), 3);
}

TEST_F(Loop, AnAbortedDataPathEndsTheAgentWithCode1) {
  RootDirectory();
  rda_stream::ServedState() = STATE_ABORT;
  EXPECT_EXIT(Restore(), ::testing::ExitedWithCode(1), "");
}

TEST_F(Loop, AStartRecordOfAnotherAgentEndsTheAgentWithCode4) {
  stream_.Start(1);
  stream_.StreamEnd();
  EXPECT_EXIT(
      {
        vexa_test::EchoReports();
        Restore();
      },
      ::testing::ExitedWithCode(4), "\\[84:109\\]");
}

TEST_F(Loop, StopsReadingOnceNothingSelectedCanFollow) {
  RootDirectory();
  Obj outside = Named(2, "", OBJ_FILE, 1);
  outside.name = base_ / "elsewhere";
  stream_.Object(outside, "x");
  stream_.Object(Named(3, "late", OBJ_FILE, 1), "y");
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(stream_.next, 4u) << "reading ends at the first object outside every tree";
  EXPECT_FALSE(Exists(base_ / "elsewhere"));
  EXPECT_FALSE(Exists(Out("late")));
}

TEST_F(Loop, ReadsTheWholeSessionWhenAskedTo) {
  const vexa_test::EnvGuard env("KZ2READ_THROUGHSESSION", "1");
  RootDirectory();
  Obj outside = Named(2, "", OBJ_FILE, 1);
  outside.name = base_ / "elsewhere";
  stream_.Object(outside, "x");
  stream_.Object(Named(3, "late", OBJ_FILE, 1), "y");
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(stream_.next, stream_.size());
  EXPECT_FALSE(Exists(base_ / "elsewhere"));
}

// ---- Hard links, ACLs, attributes ------------------------------------------------------------

TEST_F(Loop, AFileWithTwoNamesIsCreatedOnceAndLinked) {
  RootDirectory();
  Obj first = Named(2, "first", OBJ_FILE, 6);
  first.flags = FLAG_HLINK_LAST;
  stream_.Object(first, "shared");
  Obj second = Named(2, "second", OBJ_FILE, 6);
  second.flags = FLAG_HLINK_OTHER;
  stream_.Attr(second);  // a further name: attributes only
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  const struct stat a = Lstat(Out("first"));
  const struct stat b = Lstat(Out("second"));
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
  EXPECT_EQ(ReadFile(Out("second")), "shared");
}

TEST_F(Loop, AclRecordsGoToTheObjectTheyFollow) {
  RootDirectory();
  // A usable ACL (owner, one named user, group, mask, other) and a damaged one.
  auto acl = [](uint32_t objectId, uint32_t entryOffset) {
    return AclBytes(
        objectId,
        {{0x01, 0, 6, 0}, {0x02, 1234, 4, 0}, {0x04, 0, 4, 0}, {0x10, 0, 4, 0}, {0x20, 0, 0, 0}},
        entryOffset);
  };
  Obj good = Named(2, "good", OBJ_FILE, 1);
  good.flags = FLAG_SYS_ATTR;
  stream_.Attr(good);
  stream_.Add(acl(2, sizeof(RdaAclRecord)));
  stream_.Data(2, "g");
  stream_.End(2);
  Obj bad = Named(3, "bad", OBJ_FILE, 1);
  bad.flags = FLAG_SYS_ATTR;
  stream_.Attr(bad);
  stream_.Add(acl(3, 4000));  // entries beyond the record
  stream_.Data(3, "b");
  stream_.End(3);
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(ReadFile(Out("good")), "g");
  EXPECT_EQ(ReadFile(Out("bad")), "b");
  const RdaActElement* const element = ElementOf(Out("bad"));
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->objFlags & FLAG_SYS_ATTR, 0u) << "a refused ACL record masks the flag";
  const ssize_t size = getxattr(Out("good").c_str(), "system.posix_acl_access", nullptr, 0);
  if (size < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) GTEST_SKIP() << "no ACLs here";
  EXPECT_EQ(size, 4 + 5 * 8) << "the ACL was applied";
}

// Objects created below a directory with a default ACL inherit it; the restore must leave
// each object exactly the ACL of the stream. The parameter says where the default ACL
// lies: on a directory of the stream (applied when its end record comes, before its
// entries), or on the directory the output tree is made in.
class LoopAcl : public Loop, public ::testing::WithParamInterface<bool> {};

TEST_P(LoopAcl, ObjectsGetExactlyTheAclsTheStreamGivesThem) {
  const bool onStreamDirectory = GetParam();
  const std::vector<RdaAclEntry> defaults = {{0x1001, 0, 7, 0},
                                             {0x1002, 4321, 7, 0},
                                             {0x1004, 0, 5, 0},
                                             {0x1010, 0, 7, 0},
                                             {0x1020, 0, 5, 0}};
  const std::vector<RdaAclEntry> access = {
      {0x01, 0, 6, 0}, {0x02, 1234, 4, 0}, {0x04, 0, 4, 0}, {0x10, 0, 4, 0}, {0x20, 0, 0, 0}};
  constexpr uint32_t kNoId = 0xFFFFFFFFu;
  const std::string accessValue = KernelAcl(
      {{0x01, 6, kNoId}, {0x02, 4, 1234}, {0x04, 4, kNoId}, {0x10, 4, kNoId}, {0x20, 0, kNoId}});
  const std::string defaultValue = KernelAcl(
      {{0x01, 7, kNoId}, {0x02, 7, 4321}, {0x04, 5, kNoId}, {0x10, 7, kNoId}, {0x20, 5, kNoId}});
  if (!onStreamDirectory && setxattr(base_.path().c_str(), "system.posix_acl_default",
                                     defaultValue.data(), defaultValue.size(), 0) != 0)
    GTEST_SKIP() << "no ACLs here";
  RootDirectory();
  Obj d3 = Named(2, "d3", OBJ_DIR);
  d3.mode = S_IFDIR | 0750;
  if (onStreamDirectory) d3.flags = FLAG_SYS_ATTR;
  stream_.Attr(d3);
  if (onStreamDirectory) stream_.Add(AclBytes(2, defaults));
  stream_.End(2);
  stream_.Object(Named(3, "d3/plain", OBJ_FILE, 5), "plain");
  Obj sub = Named(4, "d3/sub", OBJ_DIR);
  sub.mode = S_IFDIR | 0700;
  stream_.Object(sub);
  Obj named = Named(5, "d3/named", OBJ_FILE, 5);
  named.flags = FLAG_SYS_ATTR;
  stream_.Attr(named);
  stream_.Add(AclBytes(5, access));
  stream_.Data(5, "named");
  stream_.End(5);
  Obj dirAccess = Named(6, "d3/dacc", OBJ_DIR);
  dirAccess.flags = FLAG_SYS_ATTR;
  dirAccess.mode = S_IFDIR | 0640;
  stream_.Attr(dirAccess);
  stream_.Add(AclBytes(6, access));
  stream_.End(6);
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  if (Xattr(Out("d3"), "system.posix_acl_default") == "<none>" && errno == EOPNOTSUPP)
    GTEST_SKIP() << "no ACLs here";

  const struct {
    const char* rel;
    std::string access;
    std::string defaults;
    mode_t mode;
  } expected[] = {
      {"", "<none>", "<none>", 0755},
      {"d3", "<none>", onStreamDirectory ? defaultValue : "<none>", 0750},
      {"d3/plain", "<none>", "<none>", 0640},
      {"d3/sub", "<none>", "<none>", 0700},
      {"d3/named", accessValue, "<none>", 0640},
      {"d3/dacc", accessValue, "<none>", 0640},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.rel);
    EXPECT_EQ(Xattr(Out(e.rel), "system.posix_acl_access"), e.access);
    EXPECT_EQ(Xattr(Out(e.rel), "system.posix_acl_default"), e.defaults);
    EXPECT_EQ(Lstat(Out(e.rel)).st_mode & 07777, e.mode);
  }
  EXPECT_EQ(CountOf(74), 0u);
}

INSTANTIATE_TEST_SUITE_P(DefaultAclWhere, LoopAcl, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OnARestoredDirectory" : "OnTheDirectoryBelow";
                         });

TEST_F(Loop, DirectoriesThatAreNotSelectedAreMadeForTheObjectsBelowThem) {
  // -only and -skip refuse directories by their leaf; objects below them are still
  // selected, and the directories are made with the attributes of their own records.
  WriteFile(src_ + "/d1/h1", "h1", 0640);
  WriteFile(src_ + "/d1/f2", "f2", 0604);
  WriteFile(src_ + "/d1/x", "x", 0644);
  WriteFile(src_ + "/d1/sub/h3", "h3", 0600);
  ASSERT_EQ(chmod((src_ + "/d1/sub").c_str(), 0710), 0);
  ASSERT_EQ(chmod((src_ + "/d1").c_str(), 0751), 0);
  ASSERT_EQ(chmod(src_.c_str(), 0705), 0);
  time_t t = 1300000000;
  for (const char* rel : {"/d1/h1", "/d1/f2", "/d1/x", "/d1/sub/h3", "/d1/sub", "/d1", ""}) {
    t += 3600;
    SetTimes(src_ + rel, t - 3600, t);
  }
  const struct {
    const char* what;
    std::vector<std::string> only;
    std::vector<std::string> skip;
    std::vector<std::string> restored;  // files
    std::vector<std::string> missing;
  } cases[] = {
      {"-only h* f*", {"h*", "f*"}, {}, {"/d1/h1", "/d1/f2", "/d1/sub/h3"}, {"/d1/x"}},
      {"-skip d1 sub", {}, {"d1", "sub"}, {"/d1/h1", "/d1/f2", "/d1/x", "/d1/sub/h3"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out_);
    stream_ = rda_stream::Stream{};
    NextRun();
    RdaTreeEntry* const tree = opt.trees.entries[0];
    AvecFree(&tree->only);
    AvecFree(&tree->skip);
    AvecInit(&tree->only, 0);
    AvecInit(&tree->skip, 0);
    for (const std::string& p : c.only) AvecAdd(&tree->only, p.c_str());
    for (const std::string& p : c.skip) AvecAdd(&tree->skip, p.c_str());
    vexa_test::reports.clear();
    BackupSource();
    EXPECT_EQ(Restore(), 1);
    for (const std::string& rel : c.restored) EXPECT_EQ(ReadFile(out_ + rel), ReadFile(src_ + rel));
    for (const std::string& rel : c.missing) EXPECT_FALSE(Exists(out_ + rel)) << rel;
    for (const char* rel : {"", "/d1", "/d1/sub"}) {
      SCOPED_TRACE(rel);
      const struct stat a = Lstat(src_ + rel);
      const struct stat b = Lstat(out_ + rel);
      EXPECT_EQ(b.st_mode & 07777, a.st_mode & 07777);
      EXPECT_EQ(b.st_mtime, a.st_mtime);
    }
    for (int number : {13, 83, 113}) EXPECT_EQ(CountOf(number), 0u) << number;
  }
}

TEST_F(Loop, TheIntoDirectoryKeepsItsOwnerAndMode) {
  // A record of "/" lands on the -into directory itself: the tree "/" (the default) takes
  // it, and so does -overwrite for any tree.
  const std::string into = base_ / "into";
  ASSERT_EQ(mkdir(into.c_str(), 0750), 0);
  const struct {
    const char* what;
    bool wholeBackup;  // the tree "/"
    int mode;
  } cases[] = {{"tree / (merge)", true, RDA_OVERWRITE_MERGE},
               {"-overwrite", false, RDA_OVERWRITE_ALL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stream_ = rda_stream::Stream{};
    NextRun();
    TreeFree(&opt.trees);
    TreeRecInit(&opt.trees, RDA_OPT_LIST_SIZE);
    TreeAdd(&opt.trees, c.wholeBackup ? "/" : src_.c_str())->into = StrNewCopy(into.c_str());
    opt.overwriteMode = c.mode;
    stream_.Start();
    Obj root;
    root.id = 1;
    root.type = OBJ_DIR;
    root.mode = S_IFDIR | 0777;
    root.uid = 1234;
    root.gid = 5678;
    root.name = "/";
    stream_.Object(root);
    stream_.Object(Named(2, "", OBJ_DIR));
    stream_.Object(Named(3, "f", OBJ_FILE, 4), "file");
    stream_.StreamEnd();
    EXPECT_EQ(Restore(), 1);
    EXPECT_EQ(ReadFile(into + src_ + "/f"), "file");
    const struct stat st = Lstat(into);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());
  }
}

// The directories between the -into directory and the tree's new place that were there at
// start are where the restore writes: their records do not select them, and they are not
// looked up again (a lookup that would fail there would take them for missing and give
// them the attributes of the backup).
TEST_F(Loop, DirectoriesAboveTheTreeUnderIntoThatWereThereAreNotLookedUpAgain) {
  const std::string into = base_ / "into";
  const std::string above = into + base_.path();
  std::filesystem::create_directories(above);
  ASSERT_EQ(chmod(above.c_str(), 0700), 0);
  TreeFree(&opt.trees);
  TreeRecInit(&opt.trees, RDA_OPT_LIST_SIZE);
  TreeAdd(&opt.trees, src_.c_str())->into = StrNewCopy(into.c_str());
  stream_.Start();
  Obj parent;
  parent.id = 1;
  parent.type = OBJ_DIR;
  parent.mode = S_IFDIR | 0755;
  parent.name = base_.path();
  stream_.Object(parent);
  stream_.Object(Named(2, "", OBJ_DIR));
  stream_.Object(Named(3, "f", OBJ_FILE, 4), "file");
  stream_.StreamEnd();
  lookupFault = OneFault{std::filesystem::path(base_.path()).filename(), EIO};
  daOs.fstatat = FstatatFailingOnce;
  EXPECT_EQ(Restore(), 1);
  const bool fired = lookupFault.err == 0;
  lookupFault = OneFault{};
  EXPECT_FALSE(fired) << "a directory above the tree was looked up";
  EXPECT_TRUE(vexa_test::reports.empty()) << AllReports();
  EXPECT_EQ(ReadFile(into + src_ + "/f"), "file");
  EXPECT_EQ(Lstat(above).st_mode & 07777, 0700u);
}

TEST_F(Loop, AFileWhoseNameIsTakenGoesThroughTheConflictRules) {
  // A new file is created at once where its name is free; whatever stands at its name is
  // left to the overwrite mode, and a link there is never followed but with -slink, which
  // keeps it and writes the data through it (84/69).
  enum Kind { kOlderFile, kNewerFile, kDirectory, kLink, kDanglingLink, kFifo };
  const struct {
    const char* what;
    Kind kind;
    int mode;
    bool replaced;
    int report;  // 84/<report> once, or 0
    bool slink = false;
    bool throughLink = false;  // the data went to where the link leads
  } cases[] = {
      {"older file, merge", kOlderFile, RDA_OVERWRITE_MERGE, true, 0},
      {"newer file, merge", kNewerFile, RDA_OVERWRITE_MERGE, false, 68},
      {"file, -no_overwrite", kOlderFile, RDA_OVERWRITE_NONE, false, 116},
      {"file, -overwrite", kNewerFile, RDA_OVERWRITE_ALL, true, 0},
      {"directory, -no_overwrite", kDirectory, RDA_OVERWRITE_NONE, false, 116},
      {"directory, -overwrite", kDirectory, RDA_OVERWRITE_ALL, true, 0},
      {"link, merge", kLink, RDA_OVERWRITE_MERGE, true, 0},
      {"link, -no_overwrite", kLink, RDA_OVERWRITE_NONE, false, 116},
      {"link, -overwrite", kLink, RDA_OVERWRITE_ALL, true, 0},
      {"dangling link, -no_overwrite", kDanglingLink, RDA_OVERWRITE_NONE, false, 116},
      {"dangling link, -overwrite", kDanglingLink, RDA_OVERWRITE_ALL, true, 0},
      {"FIFO, -no_overwrite", kFifo, RDA_OVERWRITE_NONE, false, 116},
      {"FIFO, -overwrite", kFifo, RDA_OVERWRITE_ALL, true, 0},
      {"link, -overwrite -slink", kLink, RDA_OVERWRITE_ALL, false, 69, true, true},
      {"dangling link, -overwrite -slink", kDanglingLink, RDA_OVERWRITE_ALL, false, 13, true},
  };
  const std::string outside = base_ / "outside";
  const std::string taken = Out("f");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out_);
    std::filesystem::remove_all(outside);
    ASSERT_EQ(mkdir(out_.c_str(), 0755), 0);
    WriteFile(outside, "outside", 0644);
    switch (c.kind) {
      case kOlderFile:
      case kNewerFile:
        WriteFile(taken, "on disk", 0600);
        break;
      case kDirectory:
        WriteFile(taken + "/inside", "inside", 0600);
        break;
      case kLink:
        ASSERT_EQ(symlink(outside.c_str(), taken.c_str()), 0);
        break;
      case kDanglingLink:
        ASSERT_EQ(symlink((base_ / "nowhere").c_str(), taken.c_str()), 0);
        break;
      case kFifo:
        ASSERT_EQ(mkfifo(taken.c_str(), 0600), 0);
        break;
    }
    SetTimes(taken, 1400000000, c.kind == kNewerFile ? 1600000000 : 1400000000);
    const struct stat before = Lstat(taken);

    stream_ = rda_stream::Stream{};
    NextRun();
    opt.overwriteMode = c.mode;
    opt.followSlink = c.slink ? 1 : 0;
    SelFree();
    stream_.Start();
    stream_.Object(Named(1, "", OBJ_DIR));
    stream_.Object(Named(2, "f", OBJ_FILE, 8), "restored");
    stream_.StreamEnd();
    EXPECT_EQ(Restore(), 1);

    const struct stat after = Lstat(taken);
    if (c.replaced) {
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_EQ(after.st_mode & 07777, 0640u);
      EXPECT_EQ(ReadFile(taken), "restored");
      EXPECT_EQ(after.st_mtime, 1500000000);
    } else {
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mtime, before.st_mtime);
      if (S_ISREG(after.st_mode)) {
        EXPECT_EQ(ReadFile(taken), "on disk");
      }
    }
    if (c.report) {
      EXPECT_EQ(CountOf(c.report), 1u);
    }
    EXPECT_EQ(CountOf(113), 0u);
    if (c.throughLink) {
      EXPECT_EQ(ReadFile(outside), "restored");
      EXPECT_EQ(Lstat(outside).st_mtime, 1500000000);
      EXPECT_EQ(CountOf(13), 0u);
    } else {
      EXPECT_EQ(ReadFile(outside), "outside");
    }
    EXPECT_FALSE(Exists(base_ / "nowhere"));
  }
  opt.followSlink = 0;
}

TEST_F(Loop, ExtendedAttributesAreSetOnTheirCarrier) {
  RootDirectory();
  Obj f = Named(2, "f", OBJ_FILE, 4);
  f.flags = FLAG_HAS_XATTR;
  stream_.Attr(f);
  stream_.Data(2, "file");
  Attribute(3, "f/color", "blue", 24);
  Attribute(4, "f/shape", "round and round", DA_REC_SUBTYPE_ATTR);
  // A container whose inner record does not fit it is skipped.
  std::vector<char> broken =
      rda_stream::ContainerBytes(5, XATTR_DA_REC_OBJ_END, rda_stream::EndBytes(5));
  reinterpret_cast<RdaXattrContainer*>(broken.data())->innerSize = 4000;
  stream_.Add(broken);
  stream_.End(2);
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(ReadFile(Out("f")), "file");
  EXPECT_EQ(CountOf(112), 1u);
  EXPECT_EQ(prof.files, 1) << "attributes are not counted";
  if (!XattrUfs) GTEST_SKIP() << "the output volume keeps no extended attributes";
  char value[64] = {};
  EXPECT_EQ(getxattr(Out("f").c_str(), "user.color", value, sizeof value), 4);
  EXPECT_STREQ(value, "blue");
  EXPECT_EQ(getxattr(Out("f").c_str(), "user.shape", value, sizeof value), 15);
  EXPECT_EQ(CountOf(1350), 0u);
}

// An attribute is set on the level above its name: one named as the tree itself would land
// on the directory that holds the output root, outside the output tree.
TEST_F(Loop, AnAttributeOfTheOutputRootsParentIsRefused) {
  stream_.Start();
  Obj root = Named(1, "", OBJ_DIR);
  root.flags = FLAG_HAS_XATTR;
  stream_.Attr(root);
  Attribute(2, "", "outside");
  Attribute(3, "color", "blue");
  stream_.End(1);
  stream_.StreamEnd();
  EXPECT_EQ(Restore(), 1);
  EXPECT_EQ(ReportsOf(84, 13, kRefused).size(), 1u);
  const std::string above = base_.path();
  char value[64] = {};
  EXPECT_LT(getxattr(above.c_str(), "user.out", value, sizeof value), 0) << "set on " << above;
  if (!XattrUfs) GTEST_SKIP() << "the output volume keeps no extended attributes";
  EXPECT_EQ(getxattr(Out("").c_str(), "user.color", value, sizeof value), 4);
}

}  // namespace
