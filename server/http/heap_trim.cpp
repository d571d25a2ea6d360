#include "server/http/heap_trim.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>

#include "server/http/request_budget.h"

namespace server {

namespace {

// Blocks the size of a large body and more are mapped for themselves and
// unmapped when freed. Kept in the heaps, they would stay in every heap that
// ever held one (a worker's, the bodies it read; a large-message thread's,
// its request's text and answer), outside the working-memory budget, and a
// load of large requests would grow the server with its thread count. The
// blocks of a request's body, decoded text and answer are kept apart, all
// threads' together and to a bound (platform/com/large_blocks.h), so that the
// next large request does not fault their pages in anew.
constexpr int kMappedBlockBytes = static_cast<int>(kLargeBodyBytes);

// Fixing the mapping threshold also fixes the trim threshold, at a small
// default: every request's frees would hand the top of its thread's heap back
// to the system, and the next request would fault its small blocks (a large
// request's element tree among them) in page by page again. That much is kept
// instead, and the idle trim gives it back after the load.
constexpr int kKeptHeapTopBytes = 16 * 1024 * 1024;

// free() trims only after freeing a block of at least 64 KiB; this one stays
// below the mapping threshold, so it comes from the thread's heap.
constexpr size_t kTrimmingBlockBytes = 128 * 1024;
static_assert(kTrimmingBlockBytes < kMappedBlockBytes);

std::mutex g_trimMu;  // the threshold is the process's: one trim at a time
std::atomic<uint64_t> g_trims{0};

}  // namespace

void SetHeapThresholds() {
  mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptHeapTopBytes);
}

void GiveBackThisThreadsHeapTop() {
  std::lock_guard<std::mutex> lock(g_trimMu);
  // Another thread freeing meanwhile trims its own top a moment early, which
  // costs it nothing but the pages it faults in again.
  mallopt(M_TRIM_THRESHOLD, 0);
  void* volatile block = malloc(kTrimmingBlockBytes);  // volatile: not optimized away
  free(block);
  mallopt(M_TRIM_THRESHOLD, kKeptHeapTopBytes);
  g_trims.fetch_add(1, std::memory_order_relaxed);
}

uint64_t HeapTopTrimsForTest() { return g_trims.load(std::memory_order_relaxed); }

void HeapTrimRound::SetMaxWait(std::chrono::milliseconds max_wait) {
  std::lock_guard<std::mutex> lock(mu_);
  max_wait_ = max_wait;
}

uint32_t HeapTrimRound::Begin(size_t threads) {
  std::lock_guard<std::mutex> lock(mu_);
  ++round_;
  left_ = threads;
  over_.notify_all();
  return round_;
}

void HeapTrimRound::Carry(uint32_t round) {
  GiveBackThisThreadsHeapTop();
  std::unique_lock<std::mutex> lock(mu_);
  if (round != round_ || left_ == 0) return;
  if (--left_ == 0) {
    ++completed_;
    over_.notify_all();
    return;
  }
  if (!over_.wait_for(lock, max_wait_, [&] { return round != round_ || left_ == 0; })) {
    left_ = 0;  // called off: a worker back in the port may take a second wake-up
    over_.notify_all();
  }
}

uint64_t HeapTrimRound::CompletedForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  return completed_;
}

}  // namespace server
