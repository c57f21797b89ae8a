// Named message ids: each is typed with its text's arguments, and a call that passes
// other arguments (in number or type) does not build. The type rules are checked here
// at compile time; that the packing and reporting calls apply them is checked by
// compiling small sources with this build's compiler.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <string>

#include "cmn/cat/msgids.h"
#include "testutil.h"

namespace {

using Stat = decltype(kMsgBdaStat);           // %s %s
using Read = decltype(kMsgBdaRead);           // %2$d %1$s %3$s %4$s: text, int, text, text
using TooBig = decltype(kMsgDaRecordTooBig);  // %lu %lu
using None = decltype(kMsgBdaNothingDone);

enum class Kind { kOne = 1 };

// Texts: char pointers, arrays and nullptr; never a number, a std::string or a struct.
static_assert(kNlsArgumentsFit<Stat, const char*, char*>);
static_assert(kNlsArgumentsFit<Stat, const char (&)[3], std::nullptr_t>);
static_assert(!kNlsArgumentsFit<Stat, const char*, int>);
static_assert(!kNlsArgumentsFit<Stat, const char*, std::string>);
static_assert(!kNlsArgumentsFit<Stat, const char*, const unsigned char*>);
// "%d": integers that fit an int, enums, characters; never a long, a pointer or a double.
static_assert(kNlsArgumentsFit<Read, const char*, int, const char*, const char*>);
static_assert(kNlsArgumentsFit<Read, const char*, uint16_t, const char*, const char*>);
static_assert(kNlsArgumentsFit<Read, const char*, Kind, const char*, const char*>);
static_assert(!kNlsArgumentsFit<Read, const char*, long, const char*, const char*>);
static_assert(!kNlsArgumentsFit<Read, const char*, size_t, const char*, const char*>);
static_assert(!kNlsArgumentsFit<Read, const char*, double, const char*, const char*>);
static_assert(!kNlsArgumentsFit<Read, const char*, const char*, const char*, const char*>);
// "%lu": any integer, widened.
static_assert(kNlsArgumentsFit<TooBig, size_t, unsigned>);
static_assert(kNlsArgumentsFit<TooBig, uint64_t, int>);
static_assert(!kNlsArgumentsFit<TooBig, size_t, const char*>);
// The number of arguments is the text's.
static_assert(kNlsArgumentsFit<None>);
static_assert(!kNlsArgumentsFit<None, int>);
static_assert(!kNlsArgumentsFit<Stat, const char*>);
static_assert(!kNlsArgumentsFit<Stat, const char*, const char*, const char*>);

// Compiles `body` inside a function that has `const char* path`; the compiler's output.
bool Compiles(const std::string& dir, const std::string& body, std::string* output) {
  const std::string source = dir + "/call.cpp";
  vexa_test::WriteFile(source,
                       "#include <string>\n#include \"cmn/cat/msgids.h\"\n"
                       "#include \"cmn/cmnsrc.h\"\n"
                       "CMN_SOURCE_ID(\"call.cpp\");\n"
                       "void Call(const char* path, long n) {\n  (void)path;\n  (void)n;\n  " +
                           body + ";\n}\n");
  const std::string log = dir + "/log";
  const std::string command = std::string("'") + VEXA_CXX_COMPILER +
                              "' -std=c++20 -fsyntax-only -I'" + VEXA_SOURCE_DIR + "/src/lib' -I'" +
                              VEXA_SOURCE_DIR + "/src' -I'" + VEXA_BINARY_DIR + "/gen' '" + source +
                              "' > '" + log + "' 2>&1";
  const int status = std::system(command.c_str());
  *output = vexa_test::ReadFile(log);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A report with fewer arguments than its text takes made volbackup read past them and
// crash (81/68 with one argument); such a call, and every other mismatch, no longer builds.
TEST(NamedMessages, CallsWithOtherArgumentsThanTheTextDoNotBuild) {
  const vexa_test::TempDir dir;
  const struct {
    const char* body;
    const char* error;  // nullptr: the call builds
  } cases[] = {
      {"ERH_REPORT_MSG(\"f\", 1, kMsgBdaSimulated, path, path)", nullptr},
      {"ERH_REPORT_MSG(\"f\", 1, kMsgBdaSimulated, path)", "another number of arguments"},
      {"ERH_REPORT_MSG(\"f\", 1, kMsgBdaNothingDone, path)", "another number of arguments"},
      {"ERH_REPORT_MSG(\"f\", 1, kMsgBdaDirLimit, n)", "does not fit its conversion"},
      {"NlsPackIdNested(kMsgLibHeader, 0, path, path, path, path, path, 7)",
       "does not fit its conversion"},
      {"NlsGetId(kMsgBdaStat, path, std::string(path))", "does not fit its conversion"},
      {"NlsGetId(kMsgDaRecordTooBig, n, 1u)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string output;
    const bool built = Compiles(dir.path(), std::string("(void)") + c.body, &output);
    if (!c.error) {
      EXPECT_TRUE(built) << output;
    } else {
      EXPECT_FALSE(built);
      EXPECT_NE(output.find(c.error), std::string::npos) << output;
    }
  }
}

}  // namespace
