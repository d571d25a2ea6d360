// The memory under the parses' arenas. A parse writes all over its arena, and
// once a message ends its big blocks would go back to the allocator, which
// hands whole pages back to the system: the next parse then pays a page fault
// per page, more than the parse itself costs. The blocks of ended parses are
// kept instead, up to a bound, for the next parse of the process to reuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <vector>

namespace message::internal {

// Most bytes kept between parses; a block that would go past it is freed.
inline constexpr size_t kKeptParseBlockBytes = size_t{32} << 20;

// The upstream of every parse's arena; safe to use from any thread.
std::pmr::memory_resource* ParseBlocks();

struct ParseBlockCounts {
  size_t kept_bytes = 0;      // held now for later parses
  uint64_t reused_calls = 0;  // blocks handed out again, ever
  uint64_t reused_bytes = 0;
};
ParseBlockCounts CountParseBlocks();

// Frees every kept block (an idle process need not hold them).
void ReleaseParseBlocks();

// One parse's arena over ParseBlocks(): what it hands out stays until
// release() (or its end) gives every block back at once. Its blocks double
// from kFirstBlockBytes up to kMaxBlockBytes and keep that size, so that what
// the last block leaves unused stays small beside a large parse; a request
// larger than that gets a block of its own size.
class ParseArena final : public std::pmr::memory_resource {
 public:
  static constexpr size_t kFirstBlockBytes = 4096;
  static constexpr size_t kMaxBlockBytes = 256 * 1024;

  ParseArena() = default;
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;
  ~ParseArena() override { release(); }

  void release();

 private:
  struct Block {
    void* memory;
    size_t bytes;
  };
  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void*, size_t, size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
  void* Take(size_t bytes) {
    void* at = next_;
    next_ += bytes;
    left_ -= bytes;
    return at;
  }

  std::vector<Block> blocks_;
  char* next_ = nullptr;  // the free space of the current block
  size_t left_ = 0;
  size_t next_block_bytes_ = kFirstBlockBytes;
};

}  // namespace message::internal
