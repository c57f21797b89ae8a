// Tests of resources, scans and data-set I/O (nwsmsres) against the simulated target
// service over a fresh data directory: the resource list, flat scans, open retries,
// reads to the end of the data, writes to a full volume, the stream's round trip,
// deletion and the small tables.
#include "netware/nwsmsres.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "cmn/partname.h"
#include "netware/nwsmstest.h"

namespace {

using nwsms_test::Reported;
using nwsms_test::SmsTest;
using vexa_test::EnvGuard;
using vexa_test::ReadFile;

// Each pause the open retries ask for is recorded here instead of slept, so the tests can check
// the seconds without waiting.
std::vector<unsigned> pauses;
unsigned RecordPause(unsigned seconds) {
  pauses.push_back(seconds);
  return 0;
}

class NwSmsRes : public SmsTest {
 protected:
  // The previous sleep function is kept so TearDown can put it back after the test.
  void SetUp() override {
    SmsTest::SetUp();
    pauses.clear();
    previousSleep_ = NwSmsSetSleep(RecordPause);
  }
  void TearDown() override {
    // Ends a scan a test left active, but only while a resource is current.
    if (statInfo.flags & SMS_STAT_SCAN_ACTIVE && cResource) NwSmsResourceEndScan();
    NwSmsSetSleep(previousSleep_);
    SmsTest::TearDown();
  }

  // Returns an empty list when the begin fails. A successful begin has already put the first
  // object in statInfo, so it is taken before any GetNextObject call.
  std::vector<std::string> ScanAll() {
    std::vector<std::string> names;
    if (NwSmsResourceBeginScan(nullptr, nullptr) != 1) return names;
    if (statInfo.flags & SMS_STAT_SCAN_ACTIVE) names.push_back(statInfo.fullName);
    while (NwSmsResourceGetNextObject() == 1) names.push_back(statInfo.fullName);
    return names;
  }

  // Begins a scan of `tree` and opens its first data set for backup.
  void OpenForBackup(const std::string& tree) {
    ASSERT_EQ(NwSmsResourceInit(tree.c_str(), &smsResTemplates[SMS_TEMPLATE_LOCAL], 0), 1);
    // The head of the list becomes the current resource that the scan works on.
    cResource = selectedResList;
    ASSERT_EQ(NwSmsResourceBeginScan(nullptr, nullptr), 1);
    objectOpenInfo.attempts = 1;
    ASSERT_EQ(NwSmsResourceOpenObject(1), 1);
  }

  // Reads until a call returns 0 or less; the end of the data and a failure both stop it.
  std::string ReadAll() {
    std::string stream;
    char buffer[4096];
    for (int n; (n = NwSmsResourceReadObjectData(buffer, sizeof buffer)) > 0;)
      stream.append(buffer, static_cast<size_t>(n));
    return stream;
  }

  // The stream of the file `name` with `content`, read whole as a backup reads it.
  void BackUpFile(const std::string& name, const std::string& content, std::string* stream) {
    MakeFile(name, content);
    Connect(name);
    ASSERT_EQ(NwSmsResourceBeginScan(nullptr, nullptr), 1);
    objectOpenInfo.attempts = 1;
    ASSERT_EQ(NwSmsResourceOpenObject(1), 1);
    *stream = ReadAll();
    ASSERT_EQ(NwSmsResourceCloseObject(), 1);
  }

  NwSmsSleepFn previousSleep_ = nullptr;
};

// Appends to `stream` the field `fid` with `data` as the service's stream carries it: the
// id and the length (32 bits each, little-endian), then the data.
void AppendField(std::string* stream, uint32_t fid, const std::string& data) {
  // Each word is pushed low byte first. A 4-byte data part therefore gets the length bytes 04 00
  // 00 00.
  for (uint32_t v : {fid, uint32_t(data.size())})
    for (int i = 0; i < 4; ++i) stream->push_back(char(v >> (8 * i)));
  *stream += data;
}

std::vector<std::string> Names(const SmsResource* list) {
  std::vector<std::string> names;
  for (; list; list = list->next) names.push_back(list->name);
  return names;
}

// Trees given as /a, /b come out as /b, /a, so each new resource goes to the head of the list.
TEST_F(NwSmsRes, TreesBecomeResourcesInReverseOrder) {
  ASSERT_EQ(NwSmsInitConnList(), 1);
  const char* trees[] = {"/a", "/b"};
  ASSERT_EQ(NwSmsCmnInitResourceList("/vol", trees, 2, 1, 0, 0), 1);
  EXPECT_EQ(Names(selectedResList), (std::vector<std::string>{"/b", "/a"}));
  for (const SmsResource* r = selectedResList; r; r = r->next) {
    EXPECT_EQ(r->flags, SMS_RES_TREE);
    EXPECT_EQ(r->connection, &smsConnList[SMS_CONN_LINUX_FS_ROW]);
  }
}

TEST_F(NwSmsRes, ResourceListForms) {
  struct Case {
    const char* name;
    const char* virtualServer;
    std::vector<const char*> trees;
    int useTrees;
    std::vector<std::string> names;
    uint32_t headFlags;
    int row;
  };
  const Case cases[] = {
      {"volume without trees", nullptr, {}, 1, {"/vol"}, 5, SMS_CONN_LINUX_FS_ROW},
      {"trees not used", nullptr, {"/a"}, 0, {"/vol"}, 5, SMS_CONN_LINUX_FS_ROW},
      {"short tree repeats the last name",
       nullptr,
       {"/a", "/"},
       1,
       {"/a", "/a"},
       5,
       SMS_CONN_LINUX_FS_ROW},
      {"cluster trees", "VS1", {"/a", "/"}, 1, {"/vol", "/vola"}, 5, SMS_CONN_CLUSTER_ROW},
      {"cluster volume", "VS1", {}, 1, {"/vol"}, 5, SMS_CONN_CLUSTER_ROW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // strdup is used because the value is released with free at the end of each case.
    NCS_VirtualServer = c.virtualServer ? strdup(c.virtualServer) : nullptr;
    ASSERT_EQ(NwSmsInitConnList(), 1);
    ASSERT_EQ(NwSmsCmnInitResourceList("/vol", c.trees.data(), static_cast<int>(c.trees.size()),
                                       c.useTrees, 0, 0),
              1);
    EXPECT_EQ(Names(selectedResList), c.names);
    ASSERT_NE(selectedResList, nullptr);
    EXPECT_EQ(selectedResList->flags, c.headFlags);
    EXPECT_EQ(selectedResList->connection, &smsConnList[c.row]);
    // Frees the list between cases so each case builds its own.
    NwSmsCmnFree();
    free(NCS_VirtualServer);
    NCS_VirtualServer = nullptr;
  }
}

TEST_F(NwSmsRes, ResourceNameThatDoesNotFitIsLeftOutOfTheList) {
  ASSERT_EQ(NwSmsInitConnList(), 1);
  // A name of SMS_NAME_SIZE + 1 characters does not fit. Such a tree is dropped without failing
  // the call, and its neighbours are still listed in reverse order.
  const std::string longTree = "/" + std::string(SMS_NAME_SIZE, 't');
  const char* trees[] = {longTree.c_str()};
  EXPECT_EQ(NwSmsCmnInitResourceList("/vol", trees, 1, 1, 0, 0), 1);
  EXPECT_EQ(selectedResList, nullptr);
  const char* mixed[] = {"/vol/a", longTree.c_str(), "/vol/b"};
  EXPECT_EQ(NwSmsCmnInitResourceList("/vol", mixed, 3, 1, 0, 0), 1);
  ASSERT_NE(selectedResList, nullptr);
  EXPECT_STREQ(selectedResList->name, "/vol/b");
  ASSERT_NE(selectedResList->next, nullptr);
  EXPECT_STREQ(selectedResList->next->name, "/vol/a");
  EXPECT_EQ(selectedResList->next->next, nullptr);
}

// Before NwSmsConnectionInit, only the fixed placeholder resource is listed. Once connected, with
// the last argument 1, the directories po1 and po2 become resources in reverse order, and a tree
// is converted to "po1:users".
TEST_F(NwSmsRes, GroupWiseResourcesComeFromTheTargetService) {
  MakeDir("/po1/users");
  MakeDir("/po2");
  StoreCredentials("alice", "secret");
  ASSERT_EQ(NwSmsInitConnList(), 1);
  ASSERT_EQ(NwSmsCmnInitResourceList("/GroupWise System", nullptr, 0, 1, 0, 0), 1);
  EXPECT_EQ(Names(selectedResList), (std::vector<std::string>{"GroupWise Mail server"}));
  EXPECT_EQ(selectedResList->flags, 0x13u);
  ASSERT_EQ(NwSmsConnectionInit(), 1);
  ASSERT_EQ(NwSmsCmnInitResourceList("/GroupWise System", nullptr, 0, 1, 0, 1), 1);
  EXPECT_EQ(Names(selectedResList), (std::vector<std::string>{"po2", "po1"}));

  const char* trees[] = {"/GroupWise System/po1/users"};
  ASSERT_EQ(NwSmsCmnInitResourceList("/GroupWise System", trees, 1, 1, 0, 1), 1);
  EXPECT_EQ(Names(selectedResList), (std::vector<std::string>{"po1:users"}));
  EXPECT_EQ(selectedResList->flags, 0x16u);
}

// A missing tree begins successfully without an active scan. Neither the next call nor the end
// call then reaches the service.
TEST_F(NwSmsRes, EmptyTreeIsASuccessfulBeginWithNoObjects) {
  Connect("/missing");
  EXPECT_EQ(NwSmsResourceBeginScan(nullptr, nullptr), 1);
  EXPECT_FALSE(statInfo.flags & SMS_STAT_SCAN_ACTIVE);
  EXPECT_EQ(NwSmsResourceGetNextObject(), 0);
  EXPECT_EQ(NWSMSimCallCount("NWSMTSScanNextDataSet"), 0);
  EXPECT_EQ(NwSmsResourceEndScan(), 1);
  EXPECT_EQ(NWSMSimCallCount("NWSMTSScanDataSetEnd"), 0);
}

TEST_F(NwSmsRes, ScanListsTheTreeFlatParentsFirst) {
  MakeFile("/a/x", "1");
  MakeFile("/a/y/z", "2");
  MakeDir("/a/w");
  Connect("/a");
  // Each directory comes before its contents, and within one directory the names come in name
  // order (w, x, y) rather than the order they were made in.
  EXPECT_EQ(ScanAll(), (std::vector<std::string>{"/a", "/a/w", "/a/x", "/a/y", "/a/y/z"}));
  EXPECT_FALSE(statInfo.flags & SMS_STAT_SCAN_ACTIVE);
}

TEST_F(NwSmsRes, ObjectWhoseNameDoesNotFitIsSkippedAndTheScanGoesOn) {
  std::string deep = "/t";
  // "/t" plus five "/" + 250-character components is 2 + 5 × 251 = 1257 characters.
  for (char c : std::string("abcde")) deep += "/" + std::string(250, c);  // 1257 characters
  MakeFile(deep + "/f", "1");
  MakeFile("/t/z", "2");
  Connect("/t");
  const std::vector<std::string> names = ScanAll();
  ASSERT_EQ(names.size(), 6u);  // the tree, four directories that fit, /t/z
  EXPECT_EQ(names.back(), "/t/z");
  for (const std::string& n : names) EXPECT_LT(n.size(), static_cast<size_t>(SMS_NAME_SIZE));
  // The skipped object is reported under its name, which begins with "/t/" followed by the 'a'
  // component.
  EXPECT_TRUE(nwsms_test::Reported("/t/" + std::string(30, 'a')));
}

TEST_F(NwSmsRes, ObjectNamesAndTypesOfScannedObjects) {
  MakeFile("/vol/d/f", "data");
  Connect("/vol/d");
  ASSERT_EQ(NwSmsResourceBeginScan(nullptr, nullptr), 1);
  EXPECT_STREQ(statInfo.fullName, "/vol/d");
  // objectName drops the volume component, so "/vol/d" gives "/d".
  EXPECT_STREQ(statInfo.objectName, "/d");  // the path inside the volume
  ASSERT_EQ(NwSmsResourceStatObject(nullptr), 1);
  EXPECT_EQ(statInfo.typeCode, NWFS_DIR_SMS);
  EXPECT_EQ(objTypeTbl[statInfo.typeIndex].code, NWFS_DIR_SMS);
  EXPECT_EQ(objectOpenInfo.flags, SMS_OBJ_SCANNED);

  ASSERT_EQ(NwSmsResourceGetNextObject(), 1);
  EXPECT_STREQ(statInfo.fullName, "/vol/d/f");
  ASSERT_EQ(NwSmsResourceStatObject(nullptr), 1);
  EXPECT_EQ(statInfo.typeCode, NWFS_FILE_SMS);
  EXPECT_EQ(objTypeTbl[statInfo.typeIndex].cls, SMS_CLASS_FILE);
  EXPECT_EQ(NwSmsResourceGetNextObject(), 0);

  struct Stat {
    const char* path;
    const char* object;
  };
  // A path with a volume prefix gives the part after ':' ("/" when nothing follows). A plain path
  // is used unchanged.
  for (const Stat& s :
       {Stat{"VOL:/dir/f", "/dir/f"}, Stat{"VOL:", "/"}, Stat{"/plain", "/plain"}}) {
    NwSmsResourceStatObject(s.path);
    EXPECT_STREQ(statInfo.fullName, s.path);
    EXPECT_STREQ(statInfo.objectName, s.object);
  }
}

TEST_F(NwSmsRes, DisconnectedRequesterEndsTheScanStart) {
  Connect("/vol");
  NWSMSimFailNext("NWSMTSScanDataSetBegin", NWSMDR_DISCONNECTED, 1);
  // A disconnected requester fails the begin with -1 under set 221; access denied returns 0 under
  // set 222.
  EXPECT_EQ(NwSmsResourceBeginScan(nullptr, nullptr), -1);
  EXPECT_TRUE(Reported("[221:32757]"));
  NWSMSimFailNext("NWSMTSScanDataSetBegin", NWSMTS_ACCESS_DENIED, 1);
  EXPECT_EQ(NwSmsResourceBeginScan(nullptr, nullptr), 0);
  EXPECT_TRUE(Reported("[222:32689]"));
}

TEST_F(NwSmsRes, BusyDataSetIsTriedAttemptsTimesFiveSecondsApart) {
  MakeFile("/vol/f", "x");
  struct Case {
    const char* name;
    CCODE code;
    int failures;  // -1: every attempt fails
    int result;
    int calls;
    std::vector<unsigned> pauses;
  };
  const Case cases[] = {
      {"always busy", NWSMTS_DATA_SET_BUSY, -1, 0, 3, {5, 5}},
      {"in use stops at once", NWSMTS_DATA_SET_IN_USE, -1, 0, 1, {}},
      {"busy twice, then open", NWSMTS_DATA_SET_BUSY, 2, 1, 3, {5, 5}},
      // Refusals that another attempt cannot change are not tried again.
      {"not a file stops at once", NWSMTS_UNSUPPORTED_DATA_SET, -1, 0, 1, {}},
      {"not there stops at once", NWSMTS_DATA_SET_NOT_FOUND, -1, 0, 1, {}},
      {"denied stops at once", NWSMTS_ACCESS_DENIED, -1, 0, 1, {}},
  };
  // Unsets the pause setting so the default of 5 seconds applies.
  EnvGuard defaultPause("KZ2NWOPENPAUSE", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the injected failures and call counts of the previous case; the root is reset because
    // the reset also clears it.
    NWSMSimReset();
    NWSMSimSetRoot(data_.c_str());
    Connect("/vol/f");
    ASSERT_EQ(NwSmsResourceBeginScan(nullptr, nullptr), 1);
    pauses.clear();
    NWSMSimFailNext("NWSMTSOpenDataSetForBackup", c.code, c.failures);
    // With three attempts there are at most two pauses; a busy data set retries, and the other
    // codes stop at the first refusal.
    objectOpenInfo.attempts = 3;  // two retries
    EXPECT_EQ(NwSmsResourceOpenObject(1), c.result);
    EXPECT_EQ(NWSMSimCallCount("NWSMTSOpenDataSetForBackup"), c.calls);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ((objectOpenInfo.flags & SMS_OBJ_OPEN) != 0, c.result == 1);
    if (c.result == 0) {
      EXPECT_TRUE(objectOpenInfo.flags & SMS_OBJ_FAILED);
    }
    NwSmsResourceCloseObject();
    NwSmsResourceEndScan();
    NwSmsCmnFree();
  }
}

TEST_F(NwSmsRes, OpenPauseIsASetting) {
  MakeFile("/vol/f", "x");
  Connect("/vol/f");
  ASSERT_EQ(NwSmsResourceBeginScan(nullptr, nullptr), 1);
  // A pause of 0 retries without calling the sleep function at all.
  EnvGuard pause("KZ2NWOPENPAUSE", "0");
  NWSMSimFailNext("NWSMTSOpenDataSetForBackup", NWSMTS_DATA_SET_BUSY, -1);
  objectOpenInfo.attempts = 2;
  EXPECT_EQ(NwSmsResourceOpenObject(1), 0);
  EXPECT_EQ(NWSMSimCallCount("NWSMTSOpenDataSetForBackup"), 2);
  EXPECT_TRUE(pauses.empty());
}

TEST_F(NwSmsRes, OpenNeedsAScannedDataSetAndAttempts) {
  MakeFile("/vol/f", "x");
  Connect("/vol/f");
  // With no attempts the open fails at once. With no scanned data set it fails and marks the
  // object failed without calling the service.
  objectOpenInfo.attempts = 0;
  EXPECT_EQ(NwSmsResourceOpenObject(1), 0);
  objectOpenInfo.attempts = 1;
  objectOpenInfo.flags = 0;  // nothing scanned
  EXPECT_EQ(NwSmsResourceOpenObject(1), 0);
  EXPECT_TRUE(objectOpenInfo.flags & SMS_OBJ_FAILED);
  EXPECT_EQ(NWSMSimCallCount("NWSMTSOpenDataSetForBackup"), 0);
}

TEST_F(NwSmsRes, ShortReadEndsTheDataAndTheNextReadDoesNotCallTheService) {
  MakeFile("/vol/f", std::string(100, 'd'));
  Connect("/vol/f");
  ASSERT_EQ(NwSmsResourceBeginScan(nullptr, nullptr), 1);
  objectOpenInfo.attempts = 1;
  ASSERT_EQ(NwSmsResourceOpenObject(1), 1);
  // The first read fills all 128 bytes. The second returns less and sets the end-of-data flag, and
  // the third returns 0 without another service call.
  char buffer[128];  // the stream of 100 data bytes is longer than one buffer, not two
  EXPECT_EQ(NwSmsResourceReadObjectData(buffer, sizeof buffer), 128);
  EXPECT_FALSE(objectOpenInfo.flags & SMS_OBJ_END_OF_DATA);
  const int rest = NwSmsResourceReadObjectData(buffer, sizeof buffer);
  EXPECT_GT(rest, 0);
  EXPECT_LT(rest, 128);
  EXPECT_TRUE(objectOpenInfo.flags & SMS_OBJ_END_OF_DATA);
  const int calls = NWSMSimCallCount("NWSMTSReadDataSet");
  EXPECT_EQ(NwSmsResourceReadObjectData(buffer, sizeof buffer), 0);
  EXPECT_EQ(NWSMSimCallCount("NWSMTSReadDataSet"), calls);
  EXPECT_EQ(NwSmsResourceCloseObject(), 1);
  EXPECT_FALSE(objectOpenInfo.flags & SMS_OBJ_OPEN);
}

// The data fields of a data set's stream, joined.
std::string DataOfStream(const std::string& stream) {
  std::string data;
  size_t at = 0;
  // Reads a little-endian 32-bit word from byte 3 down to byte 0. The bytes 04 00 00 00 give 4.
  const auto word = [&](size_t i) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = v << 8 | uint8_t(stream[i + size_t(b)]);
    return v;
  };
  // Stops once fewer than 8 bytes are left for a field header; the data of every SMS_FID_DATA
  // field are joined.
  while (at + 8 <= stream.size()) {
    const uint32_t fid = word(at), size = word(at + 4);
    if (fid == SMS_FID_DATA) data += stream.substr(at + 8, size);
    at += 8 + size;
  }
  return data;
}

// A file that changes between the first piece of its data and the rest: the data are the
// size its open found (a file that shrank goes on as zeros, one that grew is not read
// further), and the close answers that it changed (a warning) or shrank (minor), naming it;
// an untouched file closes without a word.
TEST_F(NwSmsRes, FileThatChangesWhileReadIsReadAtItsOpenSizeAndReportedAtTheClose) {
  // 3 << 20 is 3145728 bytes, far more than the first 4096-byte read takes.
  const std::string original(3u << 20, 'o');
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    const char* report;  // "" none
    int level;
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, "", 0},
      {"shrinks", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 1000), 0); },
       "[222:32725]", ERH_LEVEL_MINOR},
      {"grows",
       [](const std::string& p) {
         const int fd = open(p.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(write(fd, "more", 4), 4);
         close(fd);
       },
       "[222:32726]", ERH_LEVEL_WARNING},
      {"rewritten in place",
       [](const std::string& p) {
         const int fd = open(p.c_str(), O_WRONLY);
         // Changes 4 bytes at the 2 MiB offset without changing the size, so only the close can
         // tell the file was rewritten.
         ASSERT_EQ(pwrite(fd, "XXXX", 4, 2u << 20), 4);
         close(fd);
       },
       "[222:32726]", ERH_LEVEL_WARNING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NwSmsCmnFree();
    vexa_test::reports.clear();
    MakeFile("/vol/f", original);
    Connect("/vol/f");
    ASSERT_EQ(NwSmsResourceBeginScan(nullptr, nullptr), 1);
    objectOpenInfo.attempts = 1;
    ASSERT_EQ(NwSmsResourceOpenObject(1), 1);
    char buffer[4096];
    std::string stream;
    const int first = NwSmsResourceReadObjectData(buffer, sizeof buffer);
    ASSERT_GT(first, 0);
    stream.append(buffer, size_t(first));
    c.change(data_ + "/vol/f");
    stream += ReadAll();
    const int closed = NwSmsResourceCloseObject();
    const std::string data = DataOfStream(stream);
    // In every case the data keep the size found at the open: a grown file is cut, and a shrunk
    // one is filled up.
    ASSERT_EQ(data.size(), original.size());
    if (std::string(c.what) == "shrinks") {
      // The file is cut to 1000 bytes after the first read, yet the first MiB is still the
      // original, so those bytes were taken before the cut. Everything after them is zeros.
      EXPECT_EQ(data.substr(0, 1u << 20), original.substr(0, 1u << 20));
      EXPECT_EQ(data.find_first_not_of('\0', 1u << 20), std::string::npos);
    }
    if (*c.report == '\0') {
      EXPECT_EQ(closed, 1);
      EXPECT_TRUE(vexa_test::reports.empty()) << vexa_test::reports.front();
      continue;
    }
    EXPECT_EQ(closed, 0);
    ASSERT_EQ(vexa_test::reports.size(), 1u);
    EXPECT_NE(vexa_test::reports[0].find(c.report), std::string::npos) << vexa_test::reports[0];
    EXPECT_EQ(vexa_test::LevelOf(vexa_test::reports[0]), c.level) << vexa_test::reports[0];
    EXPECT_NE(vexa_test::reports[0].find("/vol/f"), std::string::npos) << vexa_test::reports[0];
  }
}

// A scan lists a tree however deep it is; a volume that is a symbolic link is refused
// (reported, nothing scanned); "/vol/" names what "/vol" names.
TEST_F(NwSmsRes, ScanGoesAnyDepthRefusesALinkedVolumeAndTakesATrailingSlash) {
  std::string deep = "/vol";
  // 450 levels of "/d" plus the leaf, with "/vol" first, make 452 names.
  for (int i = 0; i < 450; ++i) deep += "/d";
  MakeFile(deep + "/leaf", "x");
  Connect("/vol");
  const std::vector<std::string> names = ScanAll();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.size(), 452u);
  EXPECT_EQ(names.back(), deep + "/leaf");
  NwSmsResourceEndScan();
  NwSmsCmnFree();

  // The trailing slash is dropped: the first name is "/vol", not "/vol/".
  Connect("/vol/");
  const std::vector<std::string> slashed = ScanAll();
  ASSERT_FALSE(slashed.empty());
  EXPECT_EQ(slashed.front(), "/vol");
  EXPECT_EQ(slashed[1], "/vol/d");
  EXPECT_EQ(slashed.size(), 452u);
  NwSmsResourceEndScan();
  NwSmsCmnFree();

  MakeDir("/real");
  std::filesystem::remove_all(data_ + "/vol");
  // The volume is replaced by a relative link to "real", so the begin fails with 0 and reports the
  // refusal.
  ASSERT_EQ(symlink("real", (data_ + "/vol").c_str()), 0);
  vexa_test::reports.clear();
  Connect("/vol");
  EXPECT_EQ(NwSmsResourceBeginScan(nullptr, nullptr), 0);
  EXPECT_TRUE(Reported("[222:32723]"))
      << (vexa_test::reports.empty() ? "" : vexa_test::reports.front());
}

TEST_F(NwSmsRes, ReadFailureMarksTheObjectFailed) {
  MakeFile("/vol/f", "abc");
  Connect("/vol/f");
  ASSERT_EQ(NwSmsResourceBeginScan(nullptr, nullptr), 1);
  objectOpenInfo.attempts = 1;
  ASSERT_EQ(NwSmsResourceOpenObject(1), 1);
  // One injected refusal makes the read return 0, mark the object failed and report it.
  NWSMSimFailNext("NWSMTSReadDataSet", NWSMTS_ACCESS_DENIED, 1);
  char buffer[16];
  EXPECT_EQ(NwSmsResourceReadObjectData(buffer, sizeof buffer), 0);
  EXPECT_TRUE(objectOpenInfo.flags & SMS_OBJ_FAILED);
  EXPECT_TRUE(Reported("[222:32689]"));
}

TEST_F(NwSmsRes, ObjectsThatAreNotFilesAreReportedAndNeverOpened) {
  MakeDir("/vol");
  ASSERT_EQ(mkfifo((data_ + "/vol/fifo").c_str(), 0600), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string socketPath = data_ + "/vol/sock";
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::vector<std::string> names = {"/vol/fifo", "/vol/sock"};
  // mknod of a character device needs root, so /dev/zero's device is only added when running as
  // root.
  if (geteuid() == 0) {
    ASSERT_EQ(mknod((data_ + "/vol/zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
    names.push_back("/vol/zero");
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    vexa_test::reports.clear();
    Connect(name);
    ASSERT_EQ(NwSmsResourceBeginScan(nullptr, nullptr), 1);
    objectOpenInfo.attempts = 1;
    // A FIFO opened for reading would wait for a writer for ever; /dev/zero never ends.
    EXPECT_EQ(NwSmsResourceOpenObject(1), 0);
    EXPECT_TRUE(objectOpenInfo.flags & SMS_OBJ_FAILED);
    // A FIFO, a socket and a device are each refused at the open with the same message.
    EXPECT_TRUE(Reported("[222:32704]"));
    NwSmsResourceEndScan();
    NwSmsCmnFree();
  }
  close(sock);
}

TEST_F(NwSmsRes, RestoreNeverWritesIntoAFifoInTheWay) {
  MakeDir("/vol");
  ASSERT_EQ(mkfifo((data_ + "/vol/f").c_str(), 0600), 0);
  Connect("/vol");
  objectOpenInfo.attempts = 1;
  // The restore open succeeds; the FIFO is only refused when data are written.
  ASSERT_EQ(NwSmsResourceOpenObjectForRestore(NWSMS_OPEN_FOR_NEW_PLACE, 1, "/vol/f"), 1);
  std::string stream;
  AppendField(&stream, SMS_FID_BEGIN, "VXSD");
  AppendField(&stream, SMS_FID_OBJECT,
              std::string("\0\0\0\0\xa4\x01\0\0", 8) + std::string(8, '\0'));
  AppendField(&stream, SMS_FID_DATA, "data");
  EXPECT_EQ(NwSmsResourceWriteObjectData(stream.data(), uint32_t(stream.size())), 0);
  EXPECT_TRUE(objectOpenInfo.flags & SMS_OBJ_FAILED);
  NwSmsResourceCloseObject();
  struct stat st {};
  ASSERT_EQ(lstat((data_ + "/vol/f").c_str(), &st), 0);
  // The object at the name is still the FIFO; it was neither replaced nor written into.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(NwSmsRes, StreamRestoresTheObjectAtTheNameItIsOpenedAtWhateverItsPurpose) {
  const std::string content(70000, 'q');
  std::string stream;
  ASSERT_NO_FATAL_FAILURE(BackUpFile("/vol/src", content, &stream));
  SMDF_FIELD_DATA field{};
  // A backup stream begins with the SMS_FID_BEGIN field.
  ASSERT_EQ(SMDFGetNextField(stream.data(), static_cast<uint32_t>(stream.size()), &field), 0u);
  EXPECT_EQ(field.fid, SMS_FID_BEGIN);

  // The name given is sent and used for both purposes; the name the stream carries
  // ("/vol/src") is never where the data set goes.
  const struct {
    int openFor;
    const char* name;
  } cases[] = {{NWSMS_OPEN_FOR_NEW_PLACE, "/vol/copy"}, {NWSMS_OPEN_IN_PLACE, "/vol/elsewhere"}};
  // The source is removed first, so the restored data can only come from the stream, and the check
  // below shows the restore did not recreate it.
  std::filesystem::remove(data_ + "/vol/src");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int namesBefore = NWSMSimCallCount("NWSMPutOneName");
    objectOpenInfo.attempts = 1;
    ASSERT_EQ(NwSmsResourceOpenObjectForRestore(c.openFor, 1, c.name), 1);
    EXPECT_EQ(NWSMSimCallCount("NWSMPutOneName") - namesBefore, 1);
    EXPECT_STREQ(objectOpenInfo.dataSetName, c.name);
    // Writes in 1000-byte pieces; each call returns its full length, and total adds them up to the
    // stream's size.
    for (size_t at = 0; at < stream.size(); at += 1000) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(1000, stream.size() - at));
      ASSERT_EQ(NwSmsResourceWriteObjectData(stream.data() + at, n), static_cast<int>(n));
    }
    EXPECT_EQ(objectOpenInfo.total, stream.size());
    ASSERT_EQ(NwSmsResourceCloseObject(), 1);
    EXPECT_EQ(ReadFile(data_ + c.name), content);
    EXPECT_FALSE(std::filesystem::exists(data_ + "/vol/src"));
  }
}

TEST_F(NwSmsRes, WriteResults) {
  struct Case {
    const char* name;
    CCODE code;
    int result;
    uint32_t flag;
    bool totalReset;
  };
  // A full volume returns -1, a fatal write -2 and the other two 0. The full volume and an
  // existing data set reset the total; the others keep the 12 bytes already written.
  const Case cases[] = {
      {"full volume", NWSMTS_OUT_OF_DISK_SPACE, -1, SMS_OBJ_FAILED, true},
      {"fatal", NWSMTS_WRITE_ERROR_FATAL, -2, 0, false},
      {"exists", NWSMTS_DATA_SET_EXISTS, 0, SMS_OBJ_EXISTS, true},
      {"other", NWSMTS_ACCESS_DENIED, 0, SMS_OBJ_FAILED, false},
  };
  MakeDir("/vol");
  Connect("/vol");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    objectOpenInfo.attempts = 1;
    ASSERT_EQ(NwSmsResourceOpenObjectForRestore(2, 1, "/vol/out"), 1);
    ASSERT_EQ(NwSmsResourceWriteObjectData("\x01\x80\0\0\x04\0\0\0VXSD", 12), 12);
    EXPECT_EQ(objectOpenInfo.total, 12u);
    NWSMSimFailNext("NWSMTSWriteDataSet", c.code, 1);
    EXPECT_EQ(NwSmsResourceWriteObjectData("x", 1), c.result);
    EXPECT_EQ(objectOpenInfo.total, c.totalReset ? 0u : 12u);
    if (c.flag) {
      EXPECT_TRUE(objectOpenInfo.flags & c.flag);
    }
    NwSmsResourceCloseObject();
  }
  // A full volume is reported with the out-of-disk-space message, which the error tests expect
  // under 222:32714.
  EXPECT_TRUE(Reported("[222:32714]"));
}

// A restore reaches nothing outside the simulated root and follows no symbolic link on any
// level of the place it is opened at; a ':' in a name is an ordinary character.
TEST_F(NwSmsRes, RestorePlacesDataSetsOnlyBelowTheRootWithoutFollowingLinks) {
  MakeFile("/outside/f", "sentinel");
  MakeFile("/vol/file", "a file");
  MakeDir("/vol/dir");
  ASSERT_EQ(symlink("../outside", (data_ + "/vol/L").c_str()), 0);
  ASSERT_EQ(symlink(data_.c_str(), (data_ + "/vol/dir/up").c_str()), 0);
  std::string stream;
  AppendField(&stream, SMS_FID_BEGIN, "VXSD");
  AppendField(&stream, SMS_FID_NAME, "/outside/f");
  AppendField(&stream, SMS_FID_OBJECT,
              std::string("\0\0\0\0\xa4\x01\0\0", 8) + std::string(8, '\0'));
  AppendField(&stream, SMS_FID_DATA, "written");
  AppendField(&stream, SMS_FID_END, "");
  const struct {
    const char* name;
    int opens;       // 1 when the open succeeds
    int writes;      // the write's result when it does
    const char* at;  // where the data land; null: nowhere
    const char* report;
  } cases[] = {
      {"/vol/L/f", 0, 0, nullptr, "[222:32729]"},  // a level is a link
      {"/vol/dir/up/outside/f", 0, 0, nullptr, "[222:32729]"},
      {"/vol/file/f", 0, 0, nullptr, "[222:32729]"},  // a level is a file
      {"/vol/L", 1, 0, nullptr, "[222:32729]"},       // the place itself is a link
      {"/vol/../outside/f", 0, 0, nullptr, "[222:32736]"},
      {"/vol/x:outside/f", 1, static_cast<int>(stream.size()), "/vol/x:outside/f", nullptr},
      {"vol:/vol/new/f", 1, static_cast<int>(stream.size()), "/vol/new/f", nullptr},
  };
  MakeDir("/vol");
  Connect("/vol");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_test::reports.clear();
    objectOpenInfo.attempts = 1;
    ASSERT_EQ(NwSmsResourceOpenObjectForRestore(NWSMS_OPEN_IN_PLACE, 1, c.name), c.opens);
    if (c.opens) {
      EXPECT_EQ(NwSmsResourceWriteObjectData(stream.data(), uint32_t(stream.size())), c.writes);
      NwSmsResourceCloseObject();
    }
    if (c.report) {
      EXPECT_TRUE(Reported(c.report)) << (vexa_test::reports.empty() ? "" : vexa_test::reports[0]);
    }
    if (c.at) {
      EXPECT_EQ(ReadFile(data_ + c.at), "written");
    }
    // After every case, the file outside the volume keeps its content and name.
    EXPECT_EQ(ReadFile(data_ + "/outside/f"), "sentinel");
    EXPECT_EQ(std::filesystem::directory_iterator(data_ + "/outside")->path().filename(), "f");
  }
  struct stat st {};
  ASSERT_EQ(lstat((data_ + "/vol/L").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A data set whose stream did not come whole keeps nothing that looks restored: the file
// made for it is removed and its close says so.
// A restored file is written under a temporary name beside its place: the object at its
// name stays as it was until the stream came whole, and stays so when it does not. A
// leftover that a killed run left there goes; one of a run that still runs stays.
TEST_F(NwSmsRes, AFileReplacesTheOneAtItsNameOnlyWhenItsStreamCameWhole) {
  const std::string content(70000, 'q');
  std::string stream;
  ASSERT_NO_FATAL_FAILURE(BackUpFile("/vol/src", content, &stream));
  MakeFile("/vol/copy", "old copy");
  char own[128];
  // CmnPartName makes this process's own temporary name with the suffix 99.
  ASSERT_EQ(CmnPartName(CMN_PART_FILE, 99, own, sizeof own), 0);
  std::string stale(own);  // ".vexa-part-HOST-PID-START-99" of a process that is gone
  // A child that exits at once supplies a process number that is no longer running.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  // Finds the process field, which sits after the host field following the ".vexa-part-" prefix,
  // and puts the child's number there.
  const size_t pid = stale.find('-', std::string(".vexa-part-").size()) + 1;
  stale.replace(pid, stale.find('-', pid) - pid, std::to_string(gone));
  MakeFile("/vol/" + stale, "left by a killed run");
  MakeFile(std::string("/vol/") + own, "being written by a run that runs");
  const auto leftovers = [this]() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(data_ + "/vol"))
      if (e.path().filename().string().rfind(".vexa-", 0) == 0)
        names.insert(e.path().filename().string());
    return names;
  };
  // Half the stream and then the whole stream are restored. Only the whole one replaces the copy,
  // and each close removes the run's temporary file.
  for (const size_t length : {stream.size() / 2, stream.size()}) {
    SCOPED_TRACE(length);
    objectOpenInfo.attempts = 1;
    ASSERT_EQ(NwSmsResourceOpenObjectForRestore(NWSMS_OPEN_IN_PLACE, 1, "/vol/copy"), 1);
    ASSERT_EQ(NwSmsResourceWriteObjectData(stream.data(), uint32_t(length)), int(length));
    EXPECT_EQ(ReadFile(data_ + "/vol/copy"), "old copy") << "replaced before it was whole";
    // The dead run's leftover is already gone by the time data are written, while the live run's
    // name is kept.
    EXPECT_EQ(leftovers().size(), 2u) << "its own temporary name beside the live one";
    EXPECT_EQ(NwSmsResourceCloseObject(), length == stream.size() ? 1 : 0);
    EXPECT_EQ(leftovers(), std::set<std::string>{own});
  }
  EXPECT_EQ(ReadFile(data_ + "/vol/copy"), content);
}

TEST_F(NwSmsRes, DataSetWhoseStreamDidNotComeWholeIsRemovedAtItsClose) {
  const std::string content(70000, 'q');
  std::string stream;
  ASSERT_NO_FATAL_FAILURE(BackUpFile("/vol/src", content, &stream));
  // Cuts inside the first field's header region, in the middle of the data, and just before the
  // last 8 bytes. Each close returns 0, reports the name and leaves no file behind.
  for (const size_t cut : {size_t{30}, size_t{40000}, stream.size() - 8}) {
    SCOPED_TRACE(cut);
    vexa_test::reports.clear();
    objectOpenInfo.attempts = 1;
    ASSERT_EQ(NwSmsResourceOpenObjectForRestore(NWSMS_OPEN_IN_PLACE, 1, "/vol/copy"), 1);
    ASSERT_EQ(NwSmsResourceWriteObjectData(stream.data(), uint32_t(cut)), int(cut));
    EXPECT_EQ(NwSmsResourceCloseObject(), 0);
    EXPECT_TRUE(Reported("[222:32728]"));
    EXPECT_TRUE(Reported("/vol/copy"));
    EXPECT_FALSE(std::filesystem::exists(data_ + "/vol/copy"));
  }
}

TEST_F(NwSmsRes, MissingRootIsNotMadeAndNoTargetServiceIsThere) {
  // Points the simulated service at a directory that does not exist.
  NWSMSimSetRoot((data_ + "/missing").c_str());
  StoreCredentials("alice", "secret");
  ASSERT_EQ(NwSmsInitConnList(), 1);
  ASSERT_EQ(NwSmsCmnInitResourceList("/vol", nullptr, 0, 1, 0, 0), 1);
  EXPECT_EQ(NwSmsConnectionInit(), 0);
  EXPECT_FALSE(std::filesystem::exists(data_ + "/missing"));
}

TEST_F(NwSmsRes, RestoreOpenRetriesAndModes) {
  MakeDir("/vol");
  Connect("/vol");
  EnvGuard defaultPause("KZ2NWOPENPAUSE", nullptr);
  NWSMSimFailNext("NWSMTSOpenDataSetForRestore", NWSMTS_DATA_SET_BUSY, -1);
  objectOpenInfo.attempts = 2;
  // Two attempts with the service always busy make two calls and one pause, and the open fails.
  EXPECT_EQ(NwSmsResourceOpenObjectForRestore(4, 1, "/vol/x"), 0);
  EXPECT_EQ(NWSMSimCallCount("NWSMTSOpenDataSetForRestore"), 2);
  EXPECT_EQ(pauses.size(), 1u);
  EXPECT_TRUE(objectOpenInfo.flags & SMS_OBJ_FAILED);
  // A count of 0 clears the injected failure.
  NWSMSimFailNext("NWSMTSOpenDataSetForRestore", 0, 0);

  // The open succeeds without calling the service, so the call count stays at 2.
  cResource->flags |= SMS_RES_NO_TSA;  // counts as opened without the service
  objectOpenInfo.attempts = 1;
  EXPECT_EQ(NwSmsResourceOpenObjectForRestore(4, 1, "/vol/x"), 1);
  EXPECT_EQ(NWSMSimCallCount("NWSMTSOpenDataSetForRestore"), 2);
}

TEST_F(NwSmsRes, CloseGoesToTheTargetServiceOutsideTrusteeOnlyRestores) {
  MakeDir("/vol");
  Connect("/vol");
  // The third argument is 0 here and 1 in the next test. That alone decides whether the close
  // calls NWSMTSCloseDataSet, and both clear the data set.
  NwSmsCmnInitOptStruct(0, 0, 0, 2, 1);
  objectOpenInfo.attempts = 1;
  ASSERT_EQ(NwSmsResourceOpenObjectForRestore(4, 1, "/vol/t"), 1);
  EXPECT_EQ(NwSmsResourceCloseObject(), 1);
  EXPECT_EQ(NWSMSimCallCount("NWSMTSCloseDataSet"), 1);
  EXPECT_EQ(objectOpenInfo.dataSet, 0u);
  EXPECT_FALSE(objectOpenInfo.flags & SMS_OBJ_OPEN);
}

TEST_F(NwSmsRes, TrusteeOnlyCloseLeavesTheServiceAlone) {
  MakeDir("/vol");
  Connect("/vol");
  NwSmsCmnInitOptStruct(0, 0, 1, 2, 1);
  objectOpenInfo.attempts = 1;
  ASSERT_EQ(NwSmsResourceOpenObjectForRestore(4, 1, "/vol/t"), 1);
  EXPECT_EQ(NwSmsResourceCloseObject(), 1);
  EXPECT_EQ(NWSMSimCallCount("NWSMTSCloseDataSet"), 0);
  EXPECT_EQ(objectOpenInfo.dataSet, 0u);
}

TEST_F(NwSmsRes, DeleteTreeRemovesTheDataSetAndEverythingBelow) {
  MakeFile("/vol/d/e/f", "1");
  MakeFile("/vol/keep", "2");
  Connect("/vol");
  EXPECT_EQ(NwSmsResourceDeleteTree("/vol/d"), 1);
  EXPECT_FALSE(std::filesystem::exists(data_ + "/vol/d"));
  EXPECT_TRUE(std::filesystem::exists(data_ + "/vol/keep"));
  // A second delete finds nothing and returns 0. The service's scan end is called once over both
  // calls.
  EXPECT_EQ(NwSmsResourceDeleteTree("/vol/d"), 0);  // gone
  EXPECT_EQ(NWSMSimCallCount("NWSMTSScanDataSetEnd"), 1);
}

TEST_F(NwSmsRes, UnsupportedDateOptions) {
  Connect("/vol");
  // The result follows the mask the service reports: masks 1 and 4 give 0, while 0, 8 and 0x10
  // give 1.
  const std::map<uint32_t, int> cases = {{0, 1}, {1, 0}, {4, 0}, {8, 1}, {0x10, 1}};
  for (const auto& [mask, result] : cases) {
    NWSMSimSetUnsupported(mask, 0);
    EXPECT_EQ(NwSmsResourceGetUnsupportedOptions(), result) << mask;
  }
}

TEST_F(NwSmsRes, SelectionListsFollowTheSelectionType) {
  MakeFile("/vol/dir/file", "x");
  Connect("/vol");
  ArgvVector names{};
  ArgvInit(&names, 4);
  // With exclusion, the wildcard name is emptied and skipped like the empty one, so the first
  // listed name is "/vol/dir/file".
  ArgvAdds(&names, "/dir/*/x", "/dir/file", "", nullptr);
  NWSM_NAME_LIST* list = nullptr;
  SmsConnEntry* row = &smsConnList[SMS_CONN_LINUX_FS_ROW];
  ASSERT_EQ(NwSmsCmnSelect(&names, "/vol", row->nsInfo, NWSM_SELECT_EXCLUDE_SUBDIR, &list, row), 1);
  NWSM_DATA_SET_NAME first{};
  ASSERT_EQ(NWSMGetFirstName(list, &first), 0u);
  EXPECT_STREQ(first.name, "/vol/dir/file");  // the wildcard one was emptied and skipped
  NWSMCloseName(&list);

  // Include: a file goes in alone (type 17) and then as its directory.
  ASSERT_EQ(NwSmsCmnSelect(&names, "/vol", row->nsInfo, NWSM_SELECT_INCLUDE_SUBDIR, &list, row), 1);
  ASSERT_EQ(NWSMGetFirstName(list, &first), 0u);
  EXPECT_EQ(NWSMSimCallCount("NWSMPutFirstName"), 2);
  NWSMCloseName(&list);
  ArgvFree(&names);

  ArgvVector none{};
  // An empty argument vector succeeds with a null list.
  EXPECT_EQ(NwSmsCmnSelect(&none, "/vol", row->nsInfo, NWSM_SELECT_EXCLUDE_FILE, &list, row), 1);
  EXPECT_EQ(list, nullptr);
}

TEST(NwSmsTables, ObjectTypeDefinition) {
  struct Case {
    int code, cls, mode, index;
  };
  const Case cases[] = {
      {23, 0, 1, 13}, {1, 1, 3, 0}, {2, 1, 3, 21}, {99, 0, 1, 21}, {0, 2, 2, 1}, {130, 2, 3, 19},
  };
  // An unknown code such as 99 gives index 21, the same index code 2 gives with class 1 and mode
  // 3.
  for (const Case& c : cases)
    EXPECT_EQ(NwSmsCmnGetObjTypeDefinition(c.code, c.cls, c.mode), c.index) << c.code;
  EXPECT_EQ(objTypeTbl[SMS_OBJ_TYPES - 1].code, 0);
  EXPECT_EQ(objTypeTbl[SMS_OBJ_TYPES - 1].flags, 1u);
}

TEST(NwSmsTables, ScanControlLayout) {
  NWSM_SCAN_CONTROL* control = nullptr;
  ASSERT_EQ(NwSmsCmnScan(1, &control), 1);
  // Only the first 64 bytes are compared. The bytes not given here are zero, except bytes 52 to
  // 59, which are 0xFF.
  unsigned char expected[64] = {64, 0, 61, 0, 1, 0, 0, 0};
  memset(expected + 52, 0xFF, 8);
  EXPECT_EQ(memcmp(control->bytes, expected, sizeof expected), 0);
  // The control is released with free after NwSmsCmnScan allocates it.
  free(control);
  uint32_t mode = 0;
  EXPECT_EQ(NwSmsCmnMode(&mode), 1);
  EXPECT_EQ(mode, 1u);
}

}  // namespace
