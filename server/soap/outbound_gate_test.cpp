// The line of requests waiting for a place to wait on a next hop: places go
// to those in line first come first served, taken for each by the thread
// that frees one, and a wait that cannot get one gives up at its deadline.
#include "server/soap/outbound_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace server {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Threads that queue in the gate's line one after the other, each recording
// when it got in.
class Line {
 public:
  explicit Line(OutboundGate* gate) : gate_(gate) {}
  ~Line() {
    for (std::thread& t : threads_) t.join();
  }

  // Starts a thread that waits in line until `deadline`; returns once it is
  // in the line, so the order of calls is the order of the line.
  void Join(Clock::time_point deadline) {
    const size_t before = gate_->LineForTest();
    const int id = static_cast<int>(threads_.size());
    threads_.emplace_back([this, id, deadline] {
      const bool in = gate_->Enter(deadline);
      std::lock_guard<std::mutex> lock(mu_);
      (in ? entered_ : gave_up_).push_back(id);
    });
    for (int i = 0; i < 5000 && gate_->LineForTest() == before; ++i) {
      std::this_thread::sleep_for(1ms);
    }
  }
  // Waits until `count` threads have got in or given up.
  void AwaitOutcomes(size_t count) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (entered_.size() + gave_up_.size() >= count) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<int> Entered() {
    std::lock_guard<std::mutex> lock(mu_);
    return entered_;
  }
  std::vector<int> GaveUp() {
    std::lock_guard<std::mutex> lock(mu_);
    return gave_up_;
  }

 private:
  OutboundGate* gate_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<int> entered_;  // Guarded by mu_.
  std::vector<int> gave_up_;  // Guarded by mu_.
};

TEST(OutboundGateTest, FreedPlacesGoToTheLineInTurn) {
  OutboundGate gate(2);
  ASSERT_TRUE(gate.Enter(Clock::time_point::max()));
  ASSERT_TRUE(gate.Enter(Clock::time_point::max()));
  Line line(&gate);
  for (int i = 0; i < 4; ++i) line.Join(Clock::time_point::max());
  ASSERT_EQ(gate.LineForTest(), 4u);

  gate.Leave();
  line.AwaitOutcomes(1);
  EXPECT_EQ(line.Entered(), (std::vector<int>{0}));
  // A place freed with a line waiting is that line's: a newcomer does not
  // pass it.
  line.Join(Clock::time_point::max());
  gate.Leave();
  line.AwaitOutcomes(2);
  EXPECT_EQ(line.Entered(), (std::vector<int>{0, 1}));
  // A higher bound lets in as many as it frees places for, from the front
  // (the two let in together may record themselves in either order).
  gate.SetLimit(4);
  line.AwaitOutcomes(4);
  std::vector<int> entered = line.Entered();
  std::sort(entered.begin(), entered.end());
  EXPECT_EQ(entered, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(gate.LineForTest(), 1u);
  gate.Leave();
  line.AwaitOutcomes(5);
  EXPECT_EQ(line.Entered().back(), 4);
  for (int i = 0; i < 4; ++i) gate.Leave();  // the four places held now
  // Every place is back: the next one in needs no line.
  EXPECT_TRUE(gate.Enter(Clock::now()));
  gate.Leave();
}

TEST(OutboundGateTest, AWaitThatCannotGetAPlaceGivesUpAtItsDeadline) {
  OutboundGate gate(1);
  ASSERT_TRUE(gate.Enter(Clock::time_point::max()));
  Line line(&gate);
  const auto started = Clock::now();
  line.Join(started + 200ms);
  line.Join(Clock::time_point::max());
  line.AwaitOutcomes(1);
  EXPECT_EQ(line.GaveUp(), (std::vector<int>{0}));
  EXPECT_GE(Clock::now() - started, 200ms);
  EXPECT_EQ(gate.LineForTest(), 1u) << "the wait that gave up stayed in line";
  // The place freed goes to the one behind it.
  gate.Leave();
  line.AwaitOutcomes(2);
  EXPECT_EQ(line.Entered(), (std::vector<int>{1}));
  gate.Leave();
}

}  // namespace
}  // namespace server
