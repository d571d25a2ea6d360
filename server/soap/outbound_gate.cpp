/*
 * Implements a bounded set of outbound places, plus a per-thread scope that ties a request's gate
 * and deadline to the calling thread. Enter takes a place at once when the line is empty and a
 * place is free. Otherwise it calls OutboundScope::BeforeWait, queues a Waiter and blocks on its
 * semaphore until Leave or SetLimit grants it a place or the deadline passes. Places are granted
 * under mu_, but semaphores are posted only after mu_ is released. Two exported C functions let
 * dime::OutboundPass enter and leave the current scope's gate and read its deadline in
 * nanoseconds.
 */
#include "server/soap/outbound_gate.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <limits>

#include "dime/outbound_pass.h"
#include "server/http/server_core.h"

namespace server {
namespace {

// Holds the innermost scope on this thread. Each scope restores the one it replaced when
// destroyed, so scopes must end in reverse order of creation.
thread_local OutboundScope* current_scope = nullptr;

}  // namespace

OutboundScope::OutboundScope(OutboundGate* gate, std::chrono::steady_clock::time_point deadline,
                             std::function<void()> before_wait)
    : gate_(gate),
      deadline_(deadline),
      before_wait_(std::move(before_wait)),
      outer_(current_scope) {
  current_scope = this;
}

OutboundScope::~OutboundScope() { current_scope = outer_; }

OutboundScope* OutboundScope::Current() { return current_scope; }

// The callback is cleared before it runs, so it runs at most once per scope even when BeforeWait
// is reached twice: once inside Enter and again from quorvel_outbound_enter.
bool OutboundScope::BeforeWait() {
  if (current_scope != nullptr && current_scope->before_wait_) {
    std::function<void()> once = std::move(current_scope->before_wait_);
    current_scope->before_wait_ = nullptr;
    once();
  }
  HandOffLargeMessageThread();
  return HandOffWorker();
}

void OutboundGate::GrantLocked(std::vector<WaiterPtr>* woken) {
  // Only the head of the line is ever granted, so a free place never skips a waiter ahead of it.
  while (!line_.empty() && Free()) {
    WaiterPtr head = std::move(line_.front());
    line_.pop_front();
    ++held_;
    head->granted = true;
    woken->push_back(std::move(head));
  }
}

void OutboundGate::Wake(const WaiterPtr& waiter) { sem_post(&waiter->turn); }

bool OutboundGate::AwaitTurn(Waiter* waiter, Clock::time_point deadline) {
  // A maximum deadline means no deadline: the wait has no time-out and is retried after signal
  // interruptions.
  if (deadline == Clock::time_point::max()) {
    while (sem_wait(&waiter->turn) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  // The steady clock is the monotonic one.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  // For example, 2500000000 ns becomes 2 s and 500000000 ns, an absolute CLOCK_MONOTONIC time.
  const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (sem_clockwait(&waiter->turn, CLOCK_MONOTONIC, &at) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void OutboundGate::SetLimit(uint32_t limit) {
  std::vector<WaiterPtr> woken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = limit;
    GrantLocked(&woken);
  }
  for (const WaiterPtr& w : woken) Wake(w);
}

uint32_t OutboundGate::Limit() const {
  std::lock_guard<std::mutex> lock(mu_);
  return limit_;
}

size_t OutboundGate::LineForTest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return line_.size();
}

bool OutboundGate::Enter(Clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (line_.empty() && Free()) {
      ++held_;
      return true;
    }
  }
  // A wait in line may last until the deadline: a worker must not spend it.
  if (!OutboundScope::BeforeWait()) return false;
  WaiterPtr self = std::make_shared<Waiter>();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (line_.empty() && Free()) {  // freed while this thread gave its place up
      ++held_;
      return true;
    }
    line_.push_back(self);
  }
  if (AwaitTurn(self.get(), deadline)) return true;  // posted only once a place was taken for it
  std::lock_guard<std::mutex> lock(mu_);
  // A place taken for it as the time ran out is kept.
  if (self->granted) return true;
  // A waiter that was not granted was never removed by GrantLocked, so it is still in line and
  // must be taken out.
  line_.erase(std::find(line_.begin(), line_.end(), self));
  return false;
}

void OutboundGate::Leave() {
  std::vector<WaiterPtr> woken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --held_;
    GrantLocked(&woken);
  }
  for (const WaiterPtr& w : woken) Wake(w);
}

}  // namespace server

// What dime::OutboundPass finds in the program (exported by its link).
extern "C" __attribute__((visibility("default"), used)) int quorvel_outbound_enter(
    int64_t* deadline_ns) {
  const server::OutboundScope* scope = server::OutboundScope::Current();
  // Returns -1 when the thread has no scope. Returns 0 when the gate gave no place by the deadline
  // or the worker could not be handed off. Returns 1 to proceed, with the largest int64 meaning no
  // deadline.
  if (scope == nullptr) return -1;
  if (scope->Gate() != nullptr && !scope->Gate()->Enter(scope->Deadline())) return 0;
  server::OutboundScope::BeforeWait();
  const auto deadline = scope->Deadline();
  *deadline_ns = deadline == std::chrono::steady_clock::time_point::max()
                     ? std::numeric_limits<int64_t>::max()
                     : std::chrono::duration_cast<std::chrono::nanoseconds>(
                           deadline.time_since_epoch())
                           .count();
  return 1;
}

extern "C" __attribute__((visibility("default"), used)) void quorvel_outbound_leave() {
  const server::OutboundScope* scope = server::OutboundScope::Current();
  // Leaves only when a gate exists, matching the enter call, which took a place only then.
  if (scope != nullptr && scope->Gate() != nullptr) scope->Gate()->Leave();
}
