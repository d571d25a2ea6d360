// How many requests may wait on next hops at once. Such waits can last up to
// a forward's deadline; they hold no worker (HandOffWorker), but each holds a
// thread, so they are bounded apart from the workers. Requests beyond the
// bound wait in line, first come first served, until a place frees or their
// own deadline passes.
#pragma once

#include <semaphore.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace server {

class OutboundGate {
 public:
  using Clock = std::chrono::steady_clock;

  // `limit` places at once; 0: no bound.
  explicit OutboundGate(uint32_t limit = 0) : limit_(limit) {}
  OutboundGate(const OutboundGate&) = delete;
  OutboundGate& operator=(const OutboundGate&) = delete;

  // The bound the server runs with: enough waits in flight to keep a next
  // hop as busy as clients keep this server, four per worker, at least 16.
  static uint32_t LimitFor(int workers) { return static_cast<uint32_t>(std::max(16, 4 * workers)); }

  void SetLimit(uint32_t limit);
  uint32_t Limit() const;
  // Waiting in line now.
  size_t LineForTest() const;

  // One place, waiting in line for it until `deadline` (false then). Before
  // it waits in line the calling thread gives up what such a wait must not
  // hold (OutboundScope::BeforeWait); when it cannot give up its worker's
  // place it does not wait at all: false at once. Each true is paired with
  // one Leave.
  bool Enter(Clock::time_point deadline);
  void Leave();

  // Holds one place while it lives; Entered() is false when none came by
  // the deadline (then it holds none).
  class Pass {
   public:
    Pass(OutboundGate* gate, Clock::time_point deadline) : gate_(gate) {
      if (gate_ != nullptr && !gate_->Enter(deadline)) {
        gate_ = nullptr;
        entered_ = false;
      }
    }
    ~Pass() {
      if (gate_ != nullptr) gate_->Leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    bool Entered() const { return entered_; }

   private:
    OutboundGate* gate_;
    bool entered_ = true;
  };

 private:
  // One waiting in line. A place that frees is taken for the head of the
  // line by the thread that frees it, and the head is woken alone, after
  // that thread has let go of mu_: it wakes holding its place and takes no
  // lock at all (a condition variable's would cost one more system call at
  // its release). Shared, so the wake may come after the waiter gave up at
  // its deadline.
  struct Waiter {
    Waiter() { sem_init(&turn, 0, 0); }
    ~Waiter() { sem_destroy(&turn); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    sem_t turn;            // posted once, when a place was taken for it
    bool granted = false;  // Guarded by the gate's mu_: a place was taken for it.
  };
  using WaiterPtr = std::shared_ptr<Waiter>;
  bool Free() const { return limit_ == 0 || held_ < limit_; }  // mu_ held
  // Takes a free place for each waiter at the head of the line, in turn, and
  // appends them to `woken` (mu_ held); Wake them once mu_ is released.
  void GrantLocked(std::vector<WaiterPtr>* woken);
  static void Wake(const WaiterPtr& waiter);
  // Waits until `waiter` is woken (true) or `deadline` passes (false).
  static bool AwaitTurn(Waiter* waiter, Clock::time_point deadline);

  mutable std::mutex mu_;
  uint32_t limit_;              // Guarded by mu_.
  uint32_t held_ = 0;           // Guarded by mu_.
  std::deque<WaiterPtr> line_;  // Guarded by mu_: first in front.
};

// Marks the calling thread, while it lives, as processing a request whose
// outbound waits pass `gate` (null: none) and end by `deadline`. Components
// reach both through dime::OutboundPass: the reverse-path posts of a routing
// receiver wait under the same bound as the server's own forwards.
class OutboundScope {
 public:
  OutboundScope(OutboundGate* gate, std::chrono::steady_clock::time_point deadline,
                std::function<void()> before_wait = nullptr);
  ~OutboundScope();
  OutboundScope(const OutboundScope&) = delete;
  OutboundScope& operator=(const OutboundScope&) = delete;

  OutboundGate* Gate() const { return gate_; }
  std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
  // The scope of the calling thread; null outside one.
  static OutboundScope* Current();
  // Called once a wait on the network, or in line for one, is certain: the
  // request gives up its working-memory share (the scope's `before_wait`,
  // once), the worker's place (HandOffWorker) and, on the large-message
  // thread, that thread (HandOffLargeMessageThread). False when the calling
  // thread still holds a worker's place.
  static bool BeforeWait();

 private:
  OutboundGate* const gate_;
  const std::chrono::steady_clock::time_point deadline_;
  std::function<void()> before_wait_;
  OutboundScope* const outer_;
};

}  // namespace server
