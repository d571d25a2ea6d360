#include "platform/com/large_blocks.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "platform/com/kept_memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A kept block is free to its last owner: a read through an old view of it
// is reported, as one of a freed block would be.
#define QV_KEPT(block, bytes) ASAN_POISON_MEMORY_REGION(block, bytes)
#define QV_TAKEN(block, bytes) ASAN_UNPOISON_MEMORY_REGION(block, bytes)
#else
#define QV_KEPT(block, bytes) ((void)(block), (void)(bytes))
#define QV_TAKEN(block, bytes) ((void)(block), (void)(bytes))
#endif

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

void Free(const Kept& kept) {
  QV_TAKEN(kept.block, kept.bytes);
  free(kept.block);
}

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
  for (const Kept& kept : blocks) Free(kept);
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
      QV_TAKEN(block, fit->bytes);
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
  QV_KEPT(block, bytes);
  k.bytes += bytes;
  while (k.bytes > kMaxKeptLargeBlockBytes) {
    k.bytes -= k.blocks.front().bytes;
    Free(k.blocks.front());
    k.blocks.erase(k.blocks.begin());
  }
}

size_t KeptLargeBlockBytesForTest() {
  LargeBlocks& k = Blocks();
  std::lock_guard<std::mutex> lock(k.mu);
  return k.bytes;
}

}  // namespace com
