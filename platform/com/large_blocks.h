// Large blocks that ended work gives back and the work that follows takes
// again. A block of kLargeBlockMinBytes or more may be mapped for itself (the
// server keeps such blocks out of its threads' heaps), so a fresh one costs a
// page fault for every page written, which on some machines costs more than
// the work done in it. Blocks given back are kept, at most
// kMaxKeptLargeBlockBytes of them, for the next taker of their size;
// ReleaseKeptMemory frees them.
//
// Blocks are malloc's: one taken here may be freed or reallocated as any
// other, and any malloc block may be given back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace com {

inline constexpr size_t kLargeBlockMinBytes = 256 * 1024;
inline constexpr size_t kMaxKeptLargeBlockBytes = 48 * 1024 * 1024;

// A block with room for at least `bytes` (malloc_usable_size says how much):
// the smallest kept one that is large enough and at most a quarter larger,
// else a new one; null when none can be had.
void* TakeLargeBlock(size_t bytes);
// Keeps `block` (a malloc block, or null) for a later TakeLargeBlock when it is
// large, else frees it. Past kMaxKeptLargeBlockBytes, the smallest kept go first.
void GiveLargeBlock(void* block);
// What `block` (a malloc block, or null) has room for.
size_t LargeBlockUsableBytes(void* block);

// What is kept now, for tests.
size_t KeptLargeBlockBytesForTest();

// An array of trivially copyable T in a block of TakeLargeBlock's. Growing it
// leaves the new units unset: what is received or decoded into them writes
// them next, and zeroing first would only fault the pages in earlier.
template <typename T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  LargeArray() = default;
  LargeArray(LargeArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  LargeArray& operator=(LargeArray&& other) noexcept {
    if (this != &other) {
      GiveLargeBlock(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~LargeArray() { GiveLargeBlock(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  operator std::basic_string_view<T>() const { return {data_, size_}; }

  // Room for `n` units, what is there kept; throws std::bad_alloc.
  void reserve(size_t n) {
    if (n <= capacity_) return;
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* block = TakeLargeBlock(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    if (size_ != 0) std::memcpy(block, data_, size_ * sizeof(T));
    GiveLargeBlock(data_);
    data_ = static_cast<T*>(block);
    capacity_ = LargeBlockUsableBytes(block) / sizeof(T);
  }
  // `n` units; those past the old size are unset.
  void resize(size_t n) {
    if (n > capacity_) reserve(std::max(n, capacity_ * 2));
    size_ = n;
  }
  void append(const T* units, size_t n) {
    const size_t at = size_;
    resize(at + n);
    if (n != 0) std::memcpy(data_ + at, units, n * sizeof(T));
  }
  // `units` must not lie in this array.
  void assign(std::basic_string_view<T> units) {
    size_ = 0;
    append(units.data(), units.size());
  }
  void clear() { size_ = 0; }
  // Gives the block back.
  void reset() { *this = LargeArray(); }
  // Takes over `block` (a malloc block, or null) holding `size` units.
  void Adopt(T* block, size_t size) {
    GiveLargeBlock(data_);
    data_ = block;
    size_ = block ? size : 0;
    capacity_ = LargeBlockUsableBytes(block) / sizeof(T);
  }
  // Hands the block over (null when none), for GiveLargeBlock or free.
  [[nodiscard]] T* Release() {
    size_ = capacity_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace com
