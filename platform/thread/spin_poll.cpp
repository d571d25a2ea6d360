#include "platform/thread/spin_poll.h"

#include <algorithm>
#include <atomic>

namespace thread {

namespace {

using Clock = std::chrono::steady_clock;

// Between two looks: about half a microsecond without a system call.
constexpr std::chrono::nanoseconds kLookEvery{500};

std::atomic<bool> g_spinning{false};
// Threads in PollAdaptively now.
std::atomic<int> g_waiting{0};

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Looks at `fds` until input or `until`; 0 when nothing came.
int Spin(pollfd* fds, nfds_t count, Clock::time_point until) {
  while (true) {
    const int ready = poll(fds, count, 0);
    if (ready != 0) return ready;  // input, or an error for the caller
    const Clock::time_point now = Clock::now();
    if (now >= until) return 0;
    const Clock::time_point next = std::min(now + kLookEvery, until);
    while (Clock::now() < next) Relax();
  }
}

}  // namespace

std::chrono::microseconds WaitHistory::SpinBudget() const {
  return short_share_ * 4 >= kWhole * 3 ? limit_ : std::chrono::microseconds{};
}

void WaitHistory::Note(std::chrono::nanoseconds waited) {
  const int now = waited <= limit_ ? kWhole : 0;
  short_share_ += (now - short_share_) / 8;
}

int SpinThenPoll(pollfd* fds, nfds_t count, int timeout_ms, std::chrono::microseconds spin) {
  if (timeout_ms >= 0) {
    spin = std::min<std::chrono::microseconds>(spin, std::chrono::milliseconds(timeout_ms));
  }
  if (spin.count() <= 0 || g_spinning.exchange(true, std::memory_order_acquire)) {
    return poll(fds, count, timeout_ms);
  }
  const Clock::time_point start = Clock::now();
  const int ready = Spin(fds, count, start + spin);
  g_spinning.store(false, std::memory_order_release);
  if (ready != 0) return ready;
  if (timeout_ms > 0) {
    // The spin took its part of the time, in whole milliseconds: never less
    // than the time asked for is waited.
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    timeout_ms = int(std::max<int64_t>(timeout_ms - spent.count(), 0));
  }
  return poll(fds, count, timeout_ms);
}

int PollAdaptively(pollfd* fds, nfds_t count, int timeout_ms, WaitHistory& history) {
  const Clock::time_point start = Clock::now();
  const bool alone = g_waiting.fetch_add(1, std::memory_order_relaxed) == 0;
  const int ready = SpinThenPoll(fds, count, timeout_ms,
                                 alone ? history.SpinBudget() : std::chrono::microseconds{});
  g_waiting.fetch_sub(1, std::memory_order_relaxed);
  history.Note(Clock::now() - start);
  return ready;
}

bool SomeThreadSpins() { return g_spinning.load(std::memory_order_relaxed); }

}  // namespace thread
