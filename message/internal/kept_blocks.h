// Heap blocks of one size that a thread keeps for its next objects of that
// size: objects made and freed with every message then cost no trip past the
// allocator's per-thread caches. Freed when the thread ends.
#pragma once

#include <cstddef>
#include <new>

namespace message::internal {

template <size_t kCount>
class KeptBlocks {
 public:
  KeptBlocks() = default;
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;
  ~KeptBlocks() {
    while (count_ > 0) ::operator delete(blocks_[--count_]);
    // An object freed later in the thread's end goes back to the heap.
    closed_ = true;
  }

  // Null when none is kept.
  void* Take() { return count_ > 0 ? blocks_[--count_] : nullptr; }
  // False when there is no room: the caller frees the block.
  bool Keep(void* block) {
    if (closed_ || count_ == kCount) return false;
    blocks_[count_++] = block;
    return true;
  }

 private:
  void* blocks_[kCount] = {};
  size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace message::internal
