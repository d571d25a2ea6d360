#include "platform/com/large_blocks.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "platform/com/kept_memory.h"

namespace com {

namespace {

struct Kept {
  void* block;
  size_t bytes;  // usable
};

struct LargeBlocks {
  std::mutex mu;
  std::vector<Kept> blocks;  // Guarded by mu; smallest first.
  size_t bytes = 0;          // Guarded by mu.
};

LargeBlocks& Blocks() {
  // Never destroyed: blocks may come back while the process exits.
  static LargeBlocks* blocks = new LargeBlocks;
  return *blocks;
}

void ReleaseKeptLargeBlocks() {
  std::vector<Kept> blocks;
  {
    LargeBlocks& k = Blocks();
    std::lock_guard<std::mutex> lock(k.mu);
    blocks.swap(k.blocks);
    k.bytes = 0;
  }
  for (const Kept& kept : blocks) free(kept.block);
}

bool Smaller(const Kept& kept, size_t bytes) { return kept.bytes < bytes; }

}  // namespace

size_t LargeBlockUsableBytes(void* block) { return block ? malloc_usable_size(block) : 0; }

void* TakeLargeBlock(size_t bytes) {
  if (bytes >= kLargeBlockMinBytes) {
    LargeBlocks& k = Blocks();
    std::lock_guard<std::mutex> lock(k.mu);
    const auto fit = std::lower_bound(k.blocks.begin(), k.blocks.end(), bytes, Smaller);
    // A block much larger than asked would hold pages it does not use (they
    // stay in place from its last taker), while the taker its size was made
    // for gets a new one.
    if (fit != k.blocks.end() && fit->bytes - bytes <= bytes / 4) {
      void* block = fit->block;
      k.bytes -= fit->bytes;
      k.blocks.erase(fit);
      return block;
    }
  }
  return malloc(bytes == 0 ? 1 : bytes);
}

void GiveLargeBlock(void* block) {
  if (block == nullptr) return;
  const size_t bytes = malloc_usable_size(block);
  if (bytes < kLargeBlockMinBytes || bytes > kMaxKeptLargeBlockBytes) {
    free(block);
    return;
  }
  static const bool registered = (RegisterKeptMemory(&ReleaseKeptLargeBlocks), true);
  (void)registered;
  LargeBlocks& k = Blocks();
  std::lock_guard<std::mutex> lock(k.mu);
  try {
    k.blocks.insert(std::lower_bound(k.blocks.begin(), k.blocks.end(), bytes, Smaller),
                    Kept{block, bytes});
  } catch (const std::bad_alloc&) {
    free(block);  // called from destructors: not kept rather than thrown
    return;
  }
  k.bytes += bytes;
  while (k.bytes > kMaxKeptLargeBlockBytes) {
    k.bytes -= k.blocks.front().bytes;
    free(k.blocks.front().block);
    k.blocks.erase(k.blocks.begin());
  }
}

size_t KeptLargeBlockBytesForTest() {
  LargeBlocks& k = Blocks();
  std::lock_guard<std::mutex> lock(k.mu);
  return k.bytes;
}

}  // namespace com
