// Context registry: creation on first use, re-creation after free, at-fork drop.
#include "cmn/ctxreg.h"

#include <gtest/gtest.h>

namespace {

// The block keeps the value of the global init counter at the moment InitBlock ran on it, so a
// test can tell a first initialisation (1) from a second one (2).
struct Block {
  int initCount;
  int value;
};

// Counts of how often each descriptor routine ran. SetUp zeroes them only after freeing the test
// slots, so frees caused by SetUp itself are never counted.
int inits = 0;
int frees = 0;
int forks = 0;
Block staticBlock;

void InitBlock(void* b) {
  ++inits;
  static_cast<Block*>(b)->initCount = inits;
}
void FreeBlock(void*) { ++frees; }
void ForkBlock(void*) { ++forks; }

// A heap descriptor has no block pointer of its own. The tests expect the registry to supply a
// block of sizeof(Block) and to call FreeBlock when the slot is freed or dropped at fork.
const CmnContextDescriptor heapDesc = {"TestHeap", nullptr, sizeof(Block), InitBlock, ForkBlock,
                                       FreeBlock};
// A static descriptor points at staticBlock and has no fork or free routine. The tests expect the
// same address back after a free, zeroed and initialised again.
const CmnContextDescriptor staticDesc = {"TestStatic", &staticBlock, sizeof(Block), InitBlock,
                                         nullptr, nullptr};
// Slots 20 and 21 (and 22 in the last test) are used only here. SetUp frees both main slots, so
// each test starts with them empty whatever the previous test left.
constexpr int kHeapSlot = 20;
constexpr int kStaticSlot = 21;

class ContextRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    CmnFreeContextEx(pcmnMasterContext, kHeapSlot);
    CmnFreeContextEx(pcmnMasterContext, kStaticSlot);
    inits = frees = forks = 0;
  }
};

TEST_F(ContextRegistry, CreatesOnceAndInitialisesOnce) {
  auto* a = static_cast<Block*>(CmnCreateContextEx(&heapDesc, kHeapSlot));
  auto* b = static_cast<Block*>(CmnCreateContextEx(&heapDesc, kHeapSlot));
  ASSERT_NE(a, nullptr);
  // A second create on a filled slot returns the existing block and does not run InitBlock again.
  EXPECT_EQ(a, b);
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(CmnGetContextEx(pcmnMasterContext, kHeapSlot), a);
}

TEST_F(ContextRegistry, GetNeverCreates) {
  EXPECT_EQ(CmnGetContextEx(pcmnMasterContext, kHeapSlot), nullptr);
  EXPECT_EQ(CmnGetContextEx(pcmnMasterContext, kHeapSlot), nullptr);
  EXPECT_EQ(inits, 0);
  EXPECT_EQ(CmnGetContextEx(nullptr, kHeapSlot), nullptr);
}

TEST_F(ContextRegistry, FreedBlockComesBackZeroedAndReinitialised) {
  auto* s = static_cast<Block*>(CmnCreateContextEx(&staticDesc, kStaticSlot));
  ASSERT_EQ(s, &staticBlock);
  s->value = 42;
  CmnFreeContextEx(pcmnMasterContext, kStaticSlot);
  EXPECT_EQ(CmnGetContextEx(pcmnMasterContext, kStaticSlot), nullptr);
  auto* again = static_cast<Block*>(CmnCreateContextEx(&staticDesc, kStaticSlot));
  EXPECT_EQ(again, &staticBlock);
  // The value written before the free is gone and initCount is 2, so the static block was zeroed
  // and InitBlock ran a second time.
  EXPECT_EQ(again->value, 0);
  EXPECT_EQ(again->initCount, 2);

  CmnCreateContextEx(&heapDesc, kHeapSlot);
  CmnFreeContextEx(pcmnMasterContext, kHeapSlot);
  EXPECT_EQ(frees, 1);
  // A second free of an empty slot must not call FreeBlock again, so frees stays at 1.
  CmnFreeContextEx(pcmnMasterContext, kHeapSlot);  // already freed: nothing runs
  EXPECT_EQ(frees, 1);
}

TEST_F(ContextRegistry, AtForkRunsForkRoutinesThenDropsEveryBlock) {
  CmnCreateContextEx(&heapDesc, kHeapSlot);
  CmnCreateContextEx(&staticDesc, kStaticSlot);
  CmnContextAtFork();
  // Only heapDesc has fork and free routines. The at-fork pass runs its fork routine and then its
  // free routine, which is why both counts are 1.
  EXPECT_EQ(forks, 1);
  EXPECT_EQ(frees, 1);
  EXPECT_EQ(CmnGetContextEx(pcmnMasterContext, kHeapSlot), nullptr);
  EXPECT_EQ(CmnGetContextEx(pcmnMasterContext, kStaticSlot), nullptr);
}

TEST_F(ContextRegistry, FreeingTheMasterContextFreesEveryBlockWithoutForkRoutines) {
  EXPECT_EQ(pcmnMasterContext, &cmnMasterContext);
  CmnCreateContextEx(&heapDesc, kHeapSlot);
  auto* s = static_cast<Block*>(CmnCreateContextEx(&staticDesc, kStaticSlot));
  s->value = 9;
  CmnFreeMasterContext();
  // Freeing the master context runs free routines but no fork routine, and it empties every slot.
  EXPECT_EQ(forks, 0);
  EXPECT_EQ(frees, 1);
  for (int slot = 0; slot < CMN_CTX_SLOTS; ++slot) {
    EXPECT_EQ(CmnGetContextEx(pcmnMasterContext, slot), nullptr) << slot;
  }
  // The descriptor pointer survives in the slot, so a later create can initialise the block again.
  // The zeroed value shows the static block was cleared.
  EXPECT_EQ(cmnMasterContext.slot[kHeapSlot].descriptor, &heapDesc);  // descriptors stay
  s = static_cast<Block*>(CmnCreateContextEx(&staticDesc, kStaticSlot));
  EXPECT_EQ(s->value, 0);
}

TEST_F(ContextRegistry, SetStoresBlockAndDescriptor) {
  Block mine{};
  EXPECT_EQ(CmnSetContextEx(&staticDesc, 22, &mine), &mine);
  EXPECT_EQ(CmnGetContextEx(pcmnMasterContext, 22), &mine);
  // The slot is set back to null so that slot 22 keeps no pointer to the stack object mine after
  // the test returns.
  CmnSetContextEx(nullptr, 22, nullptr);
}

}  // namespace
