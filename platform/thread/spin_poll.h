// Waiting on descriptors with a short spin first. A peer process that answers
// within microseconds would otherwise cost a sleep, the kernel's wake-up and
// a switch back on every round trip; spinning pays only while waits stay
// short, and only one thread of the process spins at a time, so a loaded
// machine or a slow peer costs no more than a plain poll.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>

namespace thread {

// What one place that waits (one per thread and place, never shared) learnt
// from its recent waits.
class WaitHistory {
 public:
  explicit WaitHistory(std::chrono::microseconds spin_limit) : limit_(spin_limit) {}
  // How long the next wait may spin: the limit while at least three in four
  // of the recent waits ended within it, else nothing.
  std::chrono::microseconds SpinBudget() const;
  // Notes how long a wait took until input came (or it gave up).
  void Note(std::chrono::nanoseconds waited);

 private:
  static constexpr int kWhole = 256;
  std::chrono::microseconds limit_;
  // The share of recent waits that ended within the limit, of kWhole; a
  // moving average in which the last wait counts an eighth.
  int short_share_ = kWhole;
};

// poll(2) that first looks without blocking, about every half microsecond,
// for at most `spin` (never past `timeout_ms`), unless another thread of the
// process spins now; then blocks for the rest of `timeout_ms` (-1: no
// limit). Returns what poll returns.
int SpinThenPoll(pollfd* fds, nfds_t count, int timeout_ms, std::chrono::microseconds spin);

// SpinThenPoll with the budget `history` allows, noting the wait in it; no
// spin while another thread of the process waits in PollAdaptively too:
// several waiting at once means a load, whose cores are better left to the
// threads that work.
int PollAdaptively(pollfd* fds, nfds_t count, int timeout_ms, WaitHistory& history);

// Whether a thread of the process spins in SpinThenPoll now (for tests).
bool SomeThreadSpins();

}  // namespace thread
