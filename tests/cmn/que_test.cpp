// Queue rings of buffer numbers: FIFO order across wrap-around, put-back in front, and
// refusal (with the error marked) instead of overwriting when the ring is full.
#include "cmn/que.h"

#include <gtest/gtest.h>

#include <deque>

#include "cmn/erh.h"

namespace {

// The error state is cleared before and after each test, so ErhErrno checks see only that test's
// errors. TearDown frees the ring even when an ASSERT ended the test early.
class QueRingTest : public ::testing::Test {
 protected:
  void SetUp() override { ErhClearErrorM("que_test", __LINE__); }
  void TearDown() override {
    QueCleanup(&ring_);
    ErhClearErrorM("que_test", __LINE__);
  }
  // The ring starts zeroed, so TearDown's QueCleanup also meets rings whose QueInit failed or
  // never ran.
  QueRing ring_{};
};

TEST_F(QueRingTest, AcceptsCapacityThenRefusesWithErrorMarked) {
  ASSERT_EQ(QueInit(&ring_, 2), 0);
  // The buffer has one slot more than the capacity: capacity 2 gives size 3.
  EXPECT_EQ(ring_.size, 3u);
  EXPECT_EQ(QuePut(&ring_, 10), 1);
  EXPECT_EQ(QuePut(&ring_, 11), 1);
  EXPECT_EQ(ErhErrno(), 0);
  // A full ring returns 0 and marks ERH_INTERNAL instead of overwriting the oldest value.
  EXPECT_EQ(QuePut(&ring_, 12), 0);
  EXPECT_EQ(ErhErrno(), ERH_INTERNAL);

  int32_t value = -1;
  ASSERT_EQ(QueGet(&ring_, &value), 1);
  EXPECT_EQ(value, 10);
  ASSERT_EQ(QueGet(&ring_, &value), 1);
  EXPECT_EQ(value, 11);  // the refused 12 overwrote nothing
  EXPECT_EQ(QueGet(&ring_, &value), 0);
  EXPECT_EQ(value, 11);  // an empty ring leaves the output alone
}

TEST_F(QueRingTest, UngetValueComesOutFirst) {
  ASSERT_EQ(QueInit(&ring_, 2), 0);
  ASSERT_EQ(QuePut(&ring_, 1), 1);
  ASSERT_EQ(QuePut(&ring_, 2), 1);
  int32_t value = 0;
  ASSERT_EQ(QueGet(&ring_, &value), 1);
  ASSERT_EQ(value, 1);
  EXPECT_EQ(QueUnget(&ring_, 7), 1);
  ASSERT_EQ(QueGet(&ring_, &value), 1);
  EXPECT_EQ(value, 7);
  ASSERT_EQ(QueGet(&ring_, &value), 1);
  EXPECT_EQ(value, 2);
}

TEST_F(QueRingTest, UngetIntoFullRingIsRefused) {
  ASSERT_EQ(QueInit(&ring_, 2), 0);
  ASSERT_EQ(QuePut(&ring_, 1), 1);
  // A put-back moves head one slot down, so from slot 0 it wraps to size - 1.
  ASSERT_EQ(QueUnget(&ring_, 0), 1);  // head wraps below slot 0
  EXPECT_EQ(ring_.head, ring_.size - 1);
  // One put and one put-back reach the capacity of 2, so both the front and the back refuse from
  // here on.
  EXPECT_EQ(QueUnget(&ring_, 9), 0);
  EXPECT_EQ(QuePut(&ring_, 9), 0);
  EXPECT_EQ(ErhErrno(), ERH_INTERNAL);
  int32_t value = -1;
  ASSERT_EQ(QueGet(&ring_, &value), 1);
  EXPECT_EQ(value, 0);
  ASSERT_EQ(QueGet(&ring_, &value), 1);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(QueGet(&ring_, &value), 0);
}

TEST_F(QueRingTest, BehavesLikeABoundedDequeAcrossWrapArounds) {
  // A long mixed run of puts, gets and put-backs against a model, so head and tail pass
  // the end of the buffer at every offset, in both directions, full and empty.
  constexpr uint32_t kCapacity = 5;
  ASSERT_EQ(QueInit(&ring_, kCapacity), 0);
  std::deque<int32_t> model;
  uint32_t seed = 7;
  int32_t next = 0;
  for (int step = 0; step < 2000; ++step) {
    // A linear congruential step from a fixed seed gives the same sequence on every run. Only the
    // bits from 16 up choose the operation.
    seed = seed * 1103515245u + 12345u;
    // Two of the four values get, so gets are as common as puts and put-backs together, and the
    // ring empties as well as fills.
    const uint32_t op = (seed >> 16) % 4;  // put, put back, get, get
    int32_t value = -1;
    if (op == 0) {
      const int expected = model.size() < kCapacity ? 1 : 0;
      ASSERT_EQ(QuePut(&ring_, next), expected) << "step " << step;
      if (expected) model.push_back(next);
      ++next;
    } else if (op >= 2) {
      ASSERT_EQ(QueGet(&ring_, &value), model.empty() ? 0 : 1) << "step " << step;
      if (!model.empty()) {
        ASSERT_EQ(value, model.front()) << "step " << step;
        model.pop_front();
      }
    } else {
      const int expected = model.size() < kCapacity ? 1 : 0;
      // Put-back values are negated, so a value that came in at the front cannot be mistaken for
      // one put at the back.
      ASSERT_EQ(QueUnget(&ring_, -next), expected) << "step " << step;
      if (expected) model.push_front(-next);
      ++next;
    }
    ASSERT_LT(ring_.head, ring_.size);
    ASSERT_LT(ring_.tail, ring_.size);
  }
  int32_t value = -1;
  // Whatever is left must come out in the model's front-to-back order, and then the ring must be
  // empty.
  for (const int32_t expected : model) {
    ASSERT_EQ(QueGet(&ring_, &value), 1);
    EXPECT_EQ(value, expected);
  }
  EXPECT_EQ(QueGet(&ring_, &value), 0);
}

TEST_F(QueRingTest, HoldsEveryBufferIdOfAFullSet) {
  constexpr uint32_t kBufNum = 8;
  ASSERT_EQ(QueInit(&ring_, kBufNum), 0);
  // Exactly kBufNum ids fit, with no slot lost to the spare one.
  for (uint32_t id = 0; id < kBufNum; ++id) ASSERT_EQ(QuePut(&ring_, static_cast<int32_t>(id)), 1);
  EXPECT_EQ(QuePut(&ring_, 99), 0);
  for (uint32_t id = 0; id < kBufNum; ++id) {
    int32_t value = -1;
    ASSERT_EQ(QueGet(&ring_, &value), 1);
    EXPECT_EQ(value, static_cast<int32_t>(id));
  }
}

TEST_F(QueRingTest, CapacityZeroIsAlwaysEmptyAndFull) {
  ASSERT_EQ(QueInit(&ring_, 0), 0);
  int32_t value = 0;
  EXPECT_EQ(QueGet(&ring_, &value), 0);
  EXPECT_EQ(QuePut(&ring_, 1), 0);
  EXPECT_EQ(QueUnget(&ring_, 1), 0);
}

TEST_F(QueRingTest, RefusesCapacityAboveBound) {
  EXPECT_EQ(QueInit(&ring_, static_cast<uint32_t>(QUE_MAX_CAPACITY) + 1), -1);
  EXPECT_EQ(ring_.buffer, nullptr);
  EXPECT_EQ(ErhErrno(), ERH_INTERNAL);
  // The failed init leaves the ring refusing puts.
  EXPECT_EQ(QueInit(&ring_, 0xFFFFFFFFu), -1);  // capacity + 1 would wrap to 0
  EXPECT_EQ(QuePut(&ring_, 1), 0);
  EXPECT_EQ(QueInit(nullptr, 2), -1);
}

TEST_F(QueRingTest, CleanedRingRefusesEverythingAndCleansTwice) {
  ASSERT_EQ(QueInit(&ring_, 4), 0);
  ASSERT_EQ(QuePut(&ring_, 1), 1);
  // After cleanup the buffer is null and every operation refuses. A second cleanup and a dump of
  // the cleaned ring must both return normally.
  QueCleanup(&ring_);
  EXPECT_EQ(ring_.buffer, nullptr);
  int32_t value = 0;
  EXPECT_EQ(QueGet(&ring_, &value), 0);
  EXPECT_EQ(QuePut(&ring_, 2), 0);
  EXPECT_EQ(QueUnget(&ring_, 2), 0);
  QueCleanup(&ring_);
  QueDump(&ring_);
}

}  // namespace
