// Console and stream printing: complete writes reach the reader at once, partial writes
// wait for a flush, and a formatted line longer than the working buffer arrives whole.
#include "cmn/con.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// A stream whose written bytes can be read back without closing it.
class PipeStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(fds_), 0);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    stream_ = fdopen(fds_[1], "w");
    ASSERT_NE(stream_, nullptr);
    setvbuf(stream_, nullptr, _IOFBF, 1 << 16);
  }
  void TearDown() override {
    if (stream_) fclose(stream_);
    close(fds_[0]);
  }
  // What has reached the pipe so far.
  std::string Drain() {
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  int fds_[2] = {-1, -1};
  FILE* stream_ = nullptr;
};

TEST_F(PipeStream, PrintFlushesAndPartialDoesNot) {
  FPrintPartial(stream_, "partial ");
  EXPECT_EQ(Drain(), "");
  FPrint(stream_, "whole");
  EXPECT_EQ(Drain(), "partial whole");
  FPrintf(stream_, "%s=%d", "n", 42);
  EXPECT_EQ(Drain(), "n=42");
}

TEST_F(PipeStream, LongFormattedLineIsPrintedWhole) {
  const std::string longText(10000, 'z');
  FPrintf(stream_, "<%s|%d>", longText.c_str(), 7);
  EXPECT_EQ(Drain(), "<" + longText + "|7>");
  const std::string exact(4095, 'q');  // just fits the working buffer
  FPrintf(stream_, "%s", exact.c_str());
  EXPECT_EQ(Drain(), exact);
}

TEST(Con, ConsoleTypeIsKeptForCallers) {
  const int original = GetConType();
  EXPECT_EQ(SetConType(5), original);
  EXPECT_EQ(GetConType(), 5);
  EXPECT_EQ(SetConType(original), 5);
}

TEST(Con, ConsolePrintingGoesToStandardOutput) {
  testing::internal::CaptureStdout();
  ConPrintPartial("a ");
  ConPrint("b ");
  ConPrintf("%d", 3);
  ConFlush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a b 3");
}

}  // namespace
