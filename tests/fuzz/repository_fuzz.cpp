// The change-tracking repository reader of the enhanced incremental backup: the input is
// one directory's header file and data file. The backup's three uses read them: the walk's
// check of entries (mode 0), an update that rewrites them (mode 1), the look of a subtree
// purge (mode 2). After a committed update, the next backup (since the update time the
// first one wrote) updates the same entries unchanged and checks them: every one must read
// back as unchanged, so the reader reads what the writer wrote. Every use starts with a
// fresh repository state, as a new backup process does.
//
// Input: two bytes of header length (little-endian), the header file, then the data file.
// Entries asked about: a fixed set of file and directory names.
#include <stdint.h>
#include <string.h>

#include <string>

#include "cmn/crc.h"
#include "da/bda/bdaopt.h"
#include "da/bda/ctf.h"
#include "fuzzutil.h"

namespace {

constexpr int32_t kNow = 1700003600;
constexpr int32_t kSince = 1700000000;

std::string volume;
std::string directory;
std::string filesDir;  // where the directory's files lie in the repository
std::string key;       // the directory's file names: key + "_h0.ctf", key + "_d0.ctd", ...
std::string header;
std::string data;

struct Entry {
  const char* name;
  int32_t type;
};
const Entry kEntries[] = {{"a", OBJ_FILE}, {"file.txt", OBJ_FILE}, {"sub", OBJ_DIR},
                          {"b", OBJ_SLNK}, {"x", OBJ_DIR},         {"", OBJ_FILE}};

BdaObjStat StatOf(const Entry& e, uint32_t salt) {
  BdaObjStat obj{};
  obj.objectId = 1000 + salt;
  obj.type = e.type;
  obj.size = 100 + salt;
  obj.allocSize = obj.size;
  obj.uid = 1;
  obj.gid = 2;
  obj.mode = e.type == OBJ_DIR ? 040755 : 0100644;
  obj.ctime = kSince - 100;
  obj.mtime = kSince - 100;
  obj.baseName = e.name;
  return obj;
}

std::string Hex(uint32_t value, int width) {
  char text[16];
  snprintf(text, sizeof text, "%0*X", width, value);
  return text;
}

int NoSync(int) { return 0; }
void NoYield(int) {}

void Fresh(int32_t since) {
  CtfExit();
  opt.since = opt.sinceAsGiven = since;
  opt.startTime = kNow;
}

// One backup's update of the directory with every entry: whether it was committed.
bool Update(int32_t now) {
  CtfDirContext update{};
  if (CtfOpen(&update, CTF_MODE_UPDATE, directory.c_str(), now) != 0) {
    CtfClose(&update, 0);
    return false;
  }
  for (const Entry& e : kEntries) {
    const BdaObjStat obj = StatOf(e, 1);
    CtfWrite(&update, e.name, &obj);
  }
  const int32_t commits = g_ctf.commits;
  return CtfClose(&update, 1) == 0 && g_ctf.commits > commits;
}

// The update time in the directory's own header file (cookie, version, reserved, flags,
// path length, path, creation time, second update time, update time): the header among
// _h0, _h1, ... that names the directory (another one's path may hash alike). -1: none.
int64_t UpdateTime() {
  for (int n = 0; n < 16; ++n) {
    const std::string bytes =
        vexa_fuzz::ReadWhole(filesDir + "/" + key + "_h" + std::to_string(n) + ".ctf");
    uint32_t pathLength = 0;
    if (bytes.size() < 20) continue;
    memcpy(&pathLength, bytes.data() + 16, 4);
    const uint64_t at = 20 + uint64_t(pathLength) + 8;
    if (pathLength != directory.size() + 1 || bytes.size() < at + 4 ||
        bytes.compare(20, directory.size(), directory) != 0)
      continue;
    uint32_t update = 0;
    memcpy(&update, bytes.data() + at, 4);
    return update;
  }
  return -1;
}

void WriteFiles(const uint8_t* input, size_t size) {
  vexa_fuzz::RemoveTree(filesDir);
  if (!vexa_fuzz::MakeDirs(filesDir)) vexa_fuzz::Fail("cannot make the repository directory");
  const size_t headerSize = std::min<size_t>(input[0] | (input[1] << 8), size - 2);
  if (!vexa_fuzz::WriteWhole(header, input + 2, headerSize) ||
      !vexa_fuzz::WriteWhole(data, input + 2 + headerSize, size - 2 - headerSize))
    vexa_fuzz::Fail("cannot write the repository files");
}

// Repository files written by the backup itself: the directory's entries after one update
// (the fixed entries; none; enough to fill more than one data block).
void WriteSeeds() {
  const struct {
    const char* name;
    int extra;  // further file entries
    bool fixed;
  } seeds[] = {{"entries", 0, true}, {"no-entries", 0, false}, {"two-blocks", 600, true}};
  for (const auto& seed : seeds) {
    vexa_fuzz::RemoveTree(filesDir);
    Fresh(0);
    CtfDirContext update{};
    if (CtfOpen(&update, CTF_MODE_UPDATE, directory.c_str(), kSince) != 0)
      vexa_fuzz::Fail("cannot open the repository for the seeds");
    if (seed.fixed) {
      for (const Entry& e : kEntries) {
        const BdaObjStat obj = StatOf(e, 0);
        CtfWrite(&update, e.name, &obj);
      }
    }
    for (int i = 0; i < seed.extra; ++i) {
      const std::string name = "a-longer-file-name-number-" + std::to_string(i);
      const Entry e = {name.c_str(), OBJ_FILE};
      const BdaObjStat obj = StatOf(e, uint32_t(i));
      CtfWrite(&update, e.name, &obj);
    }
    if (CtfClose(&update, 1) != 0) vexa_fuzz::Fail("cannot commit the seed's update");
    CtfExit();
    const std::string h = vexa_fuzz::ReadWhole(header);
    const std::string d = vexa_fuzz::ReadWhole(data);
    if (h.empty() || h.size() > 0xFFFF) vexa_fuzz::Fail("no header was written", header);
    vexa_fuzz::WriteSeed(seed.name,
                         std::string{char(h.size() & 0xFF), char(h.size() >> 8)} + h + d);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vexa_fuzz::StartLibrary("VOLBACKUP");
  // Paths of the backed-up tree are only names here (stored in the header, hashed into
  // the file names); fixed ones keep the seeds valid for every run.
  volume = "/fuzz/volume";
  directory = volume + "/dir";
  opt = BdaOptions{};
  opt.volume = volume.data();
  opt.enhincr = 2;
  daOs.fsync = NoSync;
  daOs.yield = NoYield;
  std::string mangled = volume;
  for (char& c : mangled)
    if (c == '/') c = '_';
  const uint32_t crc = CmnGenerateCRC(directory.data(), directory.size());
  filesDir =
      vexa_fuzz::Work() + "/root/var/opt/vexa/enhincrdb/" + mangled + "/" + Hex(crc >> 24, 2);
  key = Hex(crc, 8);
  header = filesDir + "/" + key + "_h0.ctf";
  data = filesDir + "/" + key + "_d0.ctd";
  if (vexa_fuzz::SeedDir()) {
    WriteSeeds();
    exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  const vexa_fuzz::LeakCheck leaks;
  if (size < 2) return 0;
  // The walk's check.
  WriteFiles(input, size);
  Fresh(kSince);
  CtfDirContext check{};
  CtfOpen(&check, CTF_MODE_CHECK, directory.c_str(), kNow);
  for (const Entry& e : kEntries) {
    const BdaObjStat obj = StatOf(e, 0);
    CtfCheck(&check, e.name, &obj);
  }
  CtfClose(&check, 0);

  // A backup's update over the input, then the next backup (since the time the update
  // wrote) with the same entries: every entry must read back as unchanged.
  WriteFiles(input, size);
  Fresh(kSince);
  if (Update(kNow)) {
    const int64_t written = UpdateTime();
    if (written > 0 && written < INT32_MAX - 7200) {
      const int32_t since = int32_t(written);
      Fresh(since);
      if (Update(since + 3600)) {
        CtfDirContext again{};
        if (CtfOpen(&again, CTF_MODE_CHECK, directory.c_str(), since + 3600) != 0)
          vexa_fuzz::Fail("the repository just written cannot be opened");
        for (const Entry& e : kEntries) {
          if (!*e.name) continue;
          const BdaObjStat obj = StatOf(e, 1);
          if (CtfCheck(&again, e.name, &obj) != 0)
            vexa_fuzz::Fail("an unchanged entry reads back as changed", e.name);
        }
        CtfClose(&again, 0);
      }
    }
  }

  // A purge looks at the directory's entries and removes its files.
  WriteFiles(input, size);
  Fresh(kSince);
  CtfPurgeTree(directory.c_str());
  CtfExit();
  return 0;
}
