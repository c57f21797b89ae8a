// Checked allocation: the realloc/free shortcuts, interchangeability with the C heap, and
// the failure paths: error 1024 with the caller's place, the debug-log entry, the
// replaceable failure hooks and the default ending with status 3.
#include "cmn/safemem.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <optional>
#include <string>

#include "cmn/cat/nlscat.h"
#include "cmn/cmndirs.h"
#include "cmn/cmninit.h"
#include "cmn/cmnsrc.h"
#include "cmn/erh.h"
#include "testutil.h"

// A request larger than any heap must fail by returning null, also under AddressSanitizer
// (whose default is to abort the process instead).
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

CMN_SOURCE_ID("tests/cmn/safemem_test.cpp");

namespace {

using vexa_test::EnvGuard;
using vexa_test::ReadFile;
using vexa_test::TempDir;

// Volatile so that the compiler cannot see, and warn about, the impossible size.
volatile size_t hugeSize = SIZE_MAX / 2;

int hookCalls = 0;
void CountingHook(void) { ++hookCalls; }

class SafeMem : public ::testing::Test {
 protected:
  void SetUp() override {
    ErhExit();
    ErhInit(0);
    CmnSetProgname("safememtest");
    hookCalls = 0;
  }
  void TearDown() override {
    SafeMemHooks(nullptr, nullptr);
    ErhExit();
  }
};

TEST_F(SafeMem, ReallocShortcutsAndFreeOfNull) {
  char* p = static_cast<char*>(safe_realloc(nullptr, 16, rcsId, __LINE__));  // as malloc
  ASSERT_NE(p, nullptr);
  memcpy(p, "0123456789abcde", 16);
  p = static_cast<char*>(SAFE_REALLOC(p, 100000));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "0123456789abcde");
  EXPECT_EQ(SAFE_REALLOC(p, 0), nullptr);  // as free (a second free would be caught by ASan)
  SAFE_FREE(nullptr);
  EXPECT_EQ(ErhErrno(), 0);
}

TEST_F(SafeMem, BlocksAreInterchangeableWithTheCHeap) {
  free(SAFE_MALLOC(32));
  SAFE_FREE(malloc(32));
  void* p = SAFE_CALLOC(4, 8);
  p = realloc(p, 64);
  SAFE_FREE(p);
}

TEST_F(SafeMem, CallocZeroes) {
  unsigned char* const p = static_cast<unsigned char*>(SAFE_CALLOC(100, 3));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(p[i], 0) << i;
  SAFE_FREE(p);
}

TEST_F(SafeMem, FailingCallocReturnsNullMarksAndGoesOn) {
  EXPECT_EQ(safe_calloc(hugeSize, 4, rcsId, 1234), nullptr);
  const ErhPtd* const erh = ErhGetPtd();
  EXPECT_EQ(ErhErrno(), ERH_NO_MEMORY);
  EXPECT_EQ(ErhErrnoLevel(), 3);
  EXPECT_STREQ(erh->markFunction, "safe_calloc");
  EXPECT_STREQ(erh->markFile, rcsId);
  EXPECT_EQ(erh->markLine, 1234);
  EXPECT_STREQ(erh->reportFunction, "CALLOC CALL");
  EXPECT_EQ(hookCalls, 0);
}

TEST_F(SafeMem, ReplacementHooksRunAndNullComesBack) {
  SafeMemHooks(CountingHook, CountingHook);
  EXPECT_EQ(safe_malloc(hugeSize, rcsId, 2345), nullptr);
  EXPECT_EQ(hookCalls, 1);
  const ErhPtd* const erh = ErhGetPtd();
  EXPECT_EQ(ErhErrno(), ERH_NO_MEMORY);
  EXPECT_STREQ(erh->markFunction, "safe_malloc");
  EXPECT_STREQ(erh->markFile, rcsId);
  EXPECT_EQ(erh->markLine, 2345);
  EXPECT_STREQ(erh->reportFunction, "MALLOC CALL");

  ErhClearErrorM(rcsId, __LINE__);
  char* const block = static_cast<char*>(SAFE_MALLOC(8));
  strcpy(block, "keep me");
  EXPECT_EQ(safe_realloc(block, hugeSize, rcsId, 3456), nullptr);
  EXPECT_EQ(hookCalls, 2);
  EXPECT_STREQ(block, "keep me");  // the old block is untouched
  EXPECT_EQ(ErhErrno(), ERH_NO_MEMORY);
  EXPECT_STREQ(erh->markFunction, "safe_realloc");
  EXPECT_NE(std::string(erh->markFile).find("safemem.cpp"), std::string::npos);
  EXPECT_STREQ(erh->reportFile, rcsId);
  EXPECT_EQ(erh->reportLine, 3456);
  EXPECT_STREQ(erh->reportFunction, "REALLOC CALL");
  SAFE_FREE(block);
}

TEST_F(SafeMem, EarlierErrorKeepsItsMarkThroughAFailure) {
  SafeMemHooks(CountingHook, CountingHook);
  ErhMarkM(1012, 0, "OpenFile", 2, rcsId, 77);
  EXPECT_EQ(safe_malloc(hugeSize, rcsId, 2345), nullptr);
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(ErhErrno(), 1012);
  EXPECT_STREQ(ErhGetPtd()->markFunction, "OpenFile");
  EXPECT_EQ(ErhGetPtd()->markLine, 77);
}

// The parent makes the installation root and passes it to the death-test child in the
// environment; the child, which runs the test again from the start, finds it there.
constexpr char kSharedRootVar[] = "VEXA_TEST_SAFEMEM_ROOT";

class SharedRoot {
 public:
  SharedRoot() {
    if (const char* inherited = getenv(kSharedRootVar)) {
      path_ = inherited;
    } else {
      made_.emplace();
      path_ = made_->path();
      guard_.emplace(kSharedRootVar, path_.c_str());
    }
    std::filesystem::create_directories(path_ + "/var/opt/vexa/log");
  }
  const std::string& path() const { return path_; }
  std::string DebugLog() const { return ReadFile(path_ + "/var/opt/vexa/log/debug.log"); }

 private:
  std::optional<TempDir> made_;
  std::optional<EnvGuard> guard_;
  std::string path_;
};

// In the child: the debug log goes to the shared root; the catalogue stays the one of
// the staged tree, opened before the switch.
void UseRoot(const std::string& root) {
  if (catd < 0 && defaultCatd < 0) NlsOpenCatalog();
  setenv("KZ2_INSTALLROOT", root.c_str(), 1);
  CmnResetDirs();
}

TEST_F(SafeMem, FailingMallocReportsLogsAndExitsWith3) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SharedRoot root;
  // Replacement hooks and back: the defaults are in force again.
  EXPECT_EXIT(
      {
        UseRoot(root.path());
        SafeMemHooks(CountingHook, CountingHook);
        SafeMemHooks(nullptr, nullptr);
        safe_malloc(hugeSize, rcsId, __LINE__);
      },
      ::testing::ExitedWithCode(3), "safememtest");
  EXPECT_NE(root.DebugLog().find("MALLOC failed Size="), std::string::npos) << root.DebugLog();
}

TEST_F(SafeMem, FailingReallocReportsLogsAndExitsWith3) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SharedRoot root;
  EXPECT_EXIT(
      {
        UseRoot(root.path());
        void* const block = SAFE_MALLOC(8);
        safe_realloc(block, hugeSize, rcsId, __LINE__);
      },
      ::testing::ExitedWithCode(3), "safememtest");
  EXPECT_NE(root.DebugLog().find("REALLOC failed Size="), std::string::npos) << root.DebugLog();
}

}  // namespace
