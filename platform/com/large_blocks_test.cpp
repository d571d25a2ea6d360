#include "platform/com/large_blocks.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "platform/com/kept_memory.h"

namespace {

constexpr size_t kLarge = com::kLargeBlockMinBytes;

class LargeBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override { com::ReleaseKeptMemory(); }
  void TearDown() override { com::ReleaseKeptMemory(); }
};

TEST_F(LargeBlocksTest, AGivenBlockServesTheNextTakerItFits) {
  void* small = com::TakeLargeBlock(100);
  ASSERT_NE(small, nullptr);
  com::GiveLargeBlock(small);  // freed, not kept
  EXPECT_EQ(com::KeptLargeBlockBytesForTest(), 0u);

  void* one = com::TakeLargeBlock(2 * kLarge);
  void* two = com::TakeLargeBlock(4 * kLarge);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  com::GiveLargeBlock(two);
  // Neither a taker larger than any kept nor one a quarter smaller than it
  // gets it.
  void* big = com::TakeLargeBlock(8 * kLarge);
  void* fresh = com::TakeLargeBlock(kLarge);
  EXPECT_NE(big, two);
  EXPECT_NE(fresh, two);
  com::GiveLargeBlock(one);
  EXPECT_EQ(com::KeptLargeBlockBytesForTest(), malloc_usable_size(one) + malloc_usable_size(two));

  // The smallest that fits.
  EXPECT_EQ(com::TakeLargeBlock(7 * kLarge / 2), two);
  EXPECT_EQ(com::TakeLargeBlock(7 * kLarge / 4), one);
  EXPECT_EQ(com::KeptLargeBlockBytesForTest(), 0u);
  for (void* block : {one, two, big, fresh}) free(block);  // any block may be freed as malloc's
}

TEST_F(LargeBlocksTest, KeptBlocksStayUnderTheLimitAndGoOnRelease) {
  // Three blocks just under a third of the limit each, and a small one given
  // back first: together they are over, and the small one goes.
  void* small = com::TakeLargeBlock(kLarge);
  ASSERT_NE(small, nullptr);
  com::GiveLargeBlock(small);
  void* bigs[3];
  size_t big_bytes = 0;
  for (void*& big : bigs) {
    big = com::TakeLargeBlock(com::kMaxKeptLargeBlockBytes / 3 - 64 * 1024);
    ASSERT_NE(big, nullptr);
    big_bytes += malloc_usable_size(big);
  }
  for (void* big : bigs) com::GiveLargeBlock(big);
  EXPECT_EQ(com::KeptLargeBlockBytesForTest(), big_bytes);

  // A block larger than the limit is never kept.
  com::GiveLargeBlock(com::TakeLargeBlock(com::kMaxKeptLargeBlockBytes + 1));
  EXPECT_EQ(com::KeptLargeBlockBytesForTest(), big_bytes);

  com::ReleaseKeptMemory();
  EXPECT_EQ(com::KeptLargeBlockBytesForTest(), 0u);
}

TEST_F(LargeBlocksTest, AnArrayKeepsItsUnitsAcrossGrowthAndGivesItsBlockBack) {
  com::LargeArray<char16_t> units;
  std::u16string expected;
  // From a small block to large ones, by appends of uneven sizes.
  for (size_t i = 0; expected.size() < 3 * kLarge / sizeof(char16_t); ++i) {
    const std::u16string piece(1 + i % 5000, char16_t(u'a' + i % 26));
    units.append(piece.data(), piece.size());
    expected += piece;
  }
  EXPECT_EQ(std::u16string_view(units), expected);
  EXPECT_GE(units.capacity(), units.size());

  com::LargeArray<char16_t> moved = std::move(units);
  EXPECT_TRUE(units.empty());
  EXPECT_EQ(std::u16string_view(moved), expected);
  moved.resize(3);  // shrinking keeps the first units
  EXPECT_EQ(std::u16string_view(moved), expected.substr(0, 3));
  moved.assign(u"xyz!");
  EXPECT_EQ(std::u16string_view(moved), u"xyz!");

  const char16_t* block = moved.data();
  const size_t capacity = moved.capacity();
  moved.reset();
  EXPECT_TRUE(moved.empty());
  // The next array of that size starts in that block, its pages in place
  // (the blocks it grew out of are kept too, and smaller).
  com::LargeArray<char16_t> next;
  next.resize(capacity);
  EXPECT_EQ(next.data(), block);
}

}  // namespace
