#include "message/internal/parse_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/com/kept_memory.h"

namespace message::internal {
namespace {

TEST(ParseBlocksTest, EndedBlocksServeTheSameRequestUpToTheBound) {
  ReleaseParseBlocks();
  std::pmr::memory_resource* pool = ParseBlocks();
  const ParseBlockCounts start = CountParseBlocks();
  EXPECT_EQ(start.kept_bytes, 0u);

  void* block = pool->allocate(4096, 16);
  pool->deallocate(block, 4096, 16);
  EXPECT_EQ(CountParseBlocks().kept_bytes, 4096u);
  // Another size or alignment gets a block of its own.
  void* other_size = pool->allocate(6144, 16);
  void* other_alignment = pool->allocate(4096, 64);
  EXPECT_EQ(CountParseBlocks().reused_calls, start.reused_calls);
  EXPECT_EQ(pool->allocate(4096, 16), block);
  EXPECT_EQ(CountParseBlocks().kept_bytes, 0u);
  EXPECT_EQ(CountParseBlocks().reused_calls, start.reused_calls + 1);
  EXPECT_EQ(CountParseBlocks().reused_bytes, start.reused_bytes + 4096);
  pool->deallocate(block, 4096, 16);
  pool->deallocate(other_size, 6144, 16);
  pool->deallocate(other_alignment, 4096, 64);
  EXPECT_EQ(CountParseBlocks().kept_bytes, 4096u + 6144u + 4096u);

  // Past the bound a block goes back to the heap.
  constexpr size_t kBig = kKeptParseBlockBytes / 4;
  std::vector<void*> big;
  for (int i = 0; i < 5; ++i) big.push_back(pool->allocate(kBig, 16));
  for (void* b : big) pool->deallocate(b, kBig, 16);
  EXPECT_LE(CountParseBlocks().kept_bytes, kKeptParseBlockBytes);
  EXPECT_GE(CountParseBlocks().kept_bytes, 3 * kBig);

  ReleaseParseBlocks();
  EXPECT_EQ(CountParseBlocks().kept_bytes, 0u);
  void* fresh = pool->allocate(4096, 16);
  EXPECT_EQ(CountParseBlocks().reused_calls, start.reused_calls + 1);
  pool->deallocate(fresh, 4096, 16);
  ReleaseParseBlocks();
}

// Each module that parses has a pool of its own (a component as well as the
// program that loads it), and the program can free them only through the
// process-wide release.
TEST(ParseBlocksTest, TheProcessWideReleaseFreesThePool) {
  ReleaseParseBlocks();
  std::pmr::memory_resource* pool = ParseBlocks();
  pool->deallocate(pool->allocate(8192, 16), 8192, 16);
  ASSERT_EQ(CountParseBlocks().kept_bytes, 8192u);
  com::ReleaseKeptMemory();
  EXPECT_EQ(CountParseBlocks().kept_bytes, 0u);
}

TEST(ParseBlocksTest, ThreadsParsingAtOnceEachReuseTheirBlocksAndShareOneCount) {
  ReleaseParseBlocks();
  std::pmr::memory_resource* pool = ParseBlocks();
  const ParseBlockCounts start = CountParseBlocks();
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([pool] {
      for (int i = 0; i < kRounds; ++i) {
        void* block = pool->allocate(4096, 16);
        static_cast<char*>(block)[4095] = 1;
        pool->deallocate(block, 4096, 16);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // Each thread's first block was new; every later one was its own again.
  const ParseBlockCounts end = CountParseBlocks();
  EXPECT_EQ(end.reused_calls - start.reused_calls, uint64_t{kThreads} * (kRounds - 1));
  EXPECT_EQ(end.kept_bytes, size_t{kThreads} * 4096);
  ReleaseParseBlocks();
  EXPECT_EQ(CountParseBlocks().kept_bytes, 0u);
}

// An arena's blocks double up to the cap and stay there, a request past the
// cap gets a block of its own size, what it hands out is aligned as asked,
// and its end gives every block to the pool, whose next arena takes them.
TEST(ParseBlocksTest, ArenaBlocksStopGrowingAtTheCap) {
  ReleaseParseBlocks();
  constexpr size_t kRecord = 88;
  constexpr size_t kRecords = 40000;  // a few MiB: past the cap many times
  size_t blocks = 0, block_bytes = 0;
  {
    ParseArena arena;
    const char* last = nullptr;
    size_t size = ParseArena::kFirstBlockBytes;
    for (size_t i = 0; i < kRecords; ++i) {
      const char* record = static_cast<const char*>(arena.allocate(kRecord, 8));
      if (last == nullptr || record != last + kRecord) {  // the first of a new block
        EXPECT_EQ(reinterpret_cast<uintptr_t>(record) % alignof(std::max_align_t), 0u);
        ++blocks;
        block_bytes += size;
        size = std::min(size * 2, ParseArena::kMaxBlockBytes);
      }
      last = record;
    }
    EXPECT_EQ(size, ParseArena::kMaxBlockBytes);
    char* big = static_cast<char*>(arena.allocate(ParseArena::kMaxBlockBytes * 3, 16));
    big[ParseArena::kMaxBlockBytes * 3 - 1] = 1;
    // The big block is used up: the next request starts a block of the cap.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(arena.allocate(3, 1)) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(arena.allocate(16, 16)) % 16, 0u);
  }
  const ParseBlockCounts ended = CountParseBlocks();
  EXPECT_EQ(ended.kept_bytes, block_bytes + ParseArena::kMaxBlockBytes * 4);
  {
    ParseArena next;
    for (size_t i = 0; i < kRecords; ++i) static_cast<char*>(next.allocate(kRecord, 8))[0] = 1;
    EXPECT_EQ(CountParseBlocks().reused_calls - ended.reused_calls, blocks);
  }
  ReleaseParseBlocks();
}

}  // namespace
}  // namespace message::internal
