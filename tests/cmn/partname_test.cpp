// Names of objects that are not whole yet: which leftovers a later run may remove (the
// writer is gone) and which it must leave (another host's, a writer that still runs, or
// anything that only looks like one), and what a sweep of a directory removes.
#include "cmn/partname.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

namespace fs = std::filesystem;

// The fields of a name of this process: kind, host, pid, start, n.
std::vector<std::string> Fields(const std::string& name) {
  std::vector<std::string> out;
  size_t at = std::string(".vexa-").size();
  for (;;) {
    const size_t dash = name.find('-', at);
    out.push_back(name.substr(at, dash == std::string::npos ? dash : dash - at));
    if (dash == std::string::npos) return out;
    at = dash + 1;
  }
}

std::string Own(const char* kind, uint64_t n) {
  char name[128];
  EXPECT_EQ(CmnPartName(kind, n, name, sizeof name), 0);
  return name;
}

// A name like this process's own with other fields.
std::string Named(const char* kind, const std::string& host, long pid, const std::string& start) {
  return std::string(".vexa-") + kind + "-" + host + "-" + std::to_string(pid) + "-" + start + "-7";
}

// A process id that no process has now: a child that has ended and was reaped.
pid_t GonePid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST(PartName, NamesOfThisProcessAreFreshAndItsOwn) {
  const std::string first = Own(CMN_PART_FILE, 1);
  const std::string second = Own(CMN_PART_FILE, 2);
  EXPECT_EQ(first.rfind(".vexa-part-", 0), 0u) << first;
  EXPECT_NE(first, second);
  const std::vector<std::string> f = Fields(first);
  ASSERT_EQ(f.size(), 5u) << first;
  EXPECT_EQ(f[1].size(), 8u) << "the host key";
  EXPECT_EQ(f[2], std::to_string(getpid()));
  EXPECT_EQ(f[4], "1");
  EXPECT_EQ(CmnPartIsStale(first.c_str()), 0) << "a running writer's name";
  EXPECT_EQ(CmnPartIsStale(Own(CMN_PART_KEPT, 3).c_str()), 0);
  char small[12];
  EXPECT_EQ(CmnPartName(CMN_PART_FILE, 1, small, sizeof small), -1);
}

// A forked child names its own run, not its parent's.
TEST(PartName, AForkedChildNamesItsOwnRun) {
  const std::string parent = Own(CMN_PART_FILE, 1);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  if (child == 0) {
    char name[128] = "";
    CmnPartName(CMN_PART_FILE, 1, name, sizeof name);
    const ssize_t n = write(pipeFds[1], name, strlen(name));
    _exit(n > 0 ? 0 : 1);
  }
  close(pipeFds[1]);
  char text[128] = {};
  const ssize_t n = read(pipeFds[0], text, sizeof text - 1);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(Fields(text)[2], std::to_string(child));
  EXPECT_EQ(Fields(parent)[2], std::to_string(getpid()));
  EXPECT_EQ(CmnPartIsStale(text), 1) << "its writer is gone";
}

TEST(PartName, OnlyAWriterOfThisHostThatIsGoneLeavesStaleNames) {
  const std::vector<std::string> own = Fields(Own(CMN_PART_FILE, 1));
  const std::string& host = own[1];
  const std::string& start = own[3];
  const pid_t gone = GonePid();
  struct Case {
    std::string name;
    int stale;
  } cases[] = {
      {Named("part", host, gone, "12345"), 1},
      {Named("kept", host, gone, "12345"), 1},
      {Named("part", host, getpid(), start), 0},
      {Named("part", host, getpid(), start + "1"), 1},  // this id, another start: an earlier one
      {Named("part", host == "00000000" ? "00000001" : "00000000", gone, "1"), 0},  // other host
      {".vexa-kept-" + std::to_string(gone) + "-0", 0},       // a shorter form: never stale
      {".vexa-kept-" + std::to_string(getppid()) + "-0", 0},  // the earlier form, writer runs
      {".vexa-part-" + std::to_string(gone) + "-0", 0},       // no such form for files
      {Named("tmp", host, gone, "1"), 0},
      {Named("part", host, gone, "1") + "x", 0},
      {Named("part", "zz", gone, "1"), 0},
      {".vexa-part-", 0},
      {"part-" + host + "-1-1-1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CmnPartIsStale(c.name.c_str()), c.stale) << c.name;
}

// A sweep removes only stale names of what a writer makes, and tells each one it removed or
// left; a kept directory that holds anything a writer does not put there is left whole.
TEST(PartName, ASweepRemovesOnlyStaleFilesLinksAndKeptDirectoriesAndTellsEach) {
  vexa_test::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string host = Fields(Own(CMN_PART_FILE, 1))[1];
  const pid_t gone = GonePid();
  const std::string stale = Named("part", host, gone, "9");
  const std::string staleKept = Named("kept", host, gone, "9");
  const std::string live = Own(CMN_PART_FILE, 5);
  const std::string liveKept = Own(CMN_PART_KEPT, 5);
  vexa_test::WriteFile(dir / stale, "partial");
  vexa_test::WriteFile(dir / (staleKept + "/42"), "kept data");
  vexa_test::WriteFile(dir / (staleKept + "/" + Named("part", host, gone, "9")), "partial");
  vexa_test::WriteFile(dir / live, "being written");
  vexa_test::WriteFile(dir / (liveKept + "/1"), "kept now");
  vexa_test::WriteFile(dir / "user-file", "mine");
  // A link made under a temporary name (the simulated service's) is removed, never followed.
  const std::string linkName = Named("part", host, gone, "10");
  ASSERT_EQ(symlink("user-file", (dir / linkName).c_str()), 0);
  // Stale names that are not what the writer makes: left.
  const std::string dirName = Named("part", host, gone, "11");
  const std::string keptFile = Named("kept", host, gone, "12");
  fs::create_directories(dir / dirName);
  vexa_test::WriteFile(dir / keptFile, "not a directory");
  // Kept directories that hold what a writer does not make: left whole, and told.
  const std::string nested = Named("kept", host, gone, "13");
  fs::create_directories(dir / (nested + "/sub"));
  vexa_test::WriteFile(dir / (nested + "/7"), "kept data beside a directory");
  const std::string foreign = Named("kept", host, gone, "14");
  vexa_test::WriteFile(dir / (foreign + "/3"), "kept data");
  vexa_test::WriteFile(dir / (foreign + "/important"), "the user's");
  // The shorter form of a kept directory names no host: never removed, not told.
  const std::string shortForm = ".vexa-kept-" + std::to_string(gone) + "-0";
  vexa_test::WriteFile(dir / (shortForm + "/1"), "whose?");

  std::map<std::string, int> told;
  const auto note = [](const char* name, int removed, void* context) {
    (*static_cast<std::map<std::string, int>*>(context))[name] = removed;
  };
  const int fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(CmnPartSweep(fd, note, &told), 3);
  close(fd);
  const std::map<std::string, int> expected = {
      {stale, 1}, {staleKept, 1}, {linkName, 1}, {nested, 0}, {foreign, 0}};
  EXPECT_EQ(told, expected);
  EXPECT_FALSE(fs::exists(dir / stale));
  EXPECT_FALSE(fs::exists(dir / staleKept));
  for (const std::string& left :
       {live, liveKept, std::string("user-file"), dirName, keptFile, nested + "/sub", nested + "/7",
        foreign + "/3", foreign + "/important", shortForm + "/1"})
    EXPECT_TRUE(fs::exists(dir / left)) << left;
  EXPECT_FALSE(fs::is_symlink(dir / linkName));
  EXPECT_EQ(vexa_test::ReadFile(dir / "user-file"), "mine");
  EXPECT_EQ(CmnPartSweep(-1, nullptr, nullptr), -1);
}

}  // namespace
