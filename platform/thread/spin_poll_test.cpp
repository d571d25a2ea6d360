/*
 * Tests of the spin-then-poll waits. WaitHistory's moving average is traced through runs of short
 * and long waits, and SpinThenPoll is shown to see input that comes during or after its spin and
 * to wait out its whole timeout. Two threads show that only one of them spins while the other
 * sleeps, and that PollAdaptively gives no spin while another thread waits adaptively. Each wait's
 * input is one byte written to a pipe, and the thread's CPU time tells a thread that slept from
 * one that spun.
 */
#include "platform/thread/spin_poll.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  void Put() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }
  pollfd ForReading() const { return {fds_[0], POLLIN, 0}; }

 private:
  int fds_[2] = {-1, -1};
};

// CPU time this thread has used.
std::chrono::nanoseconds ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The share starts at 256 and spinning needs at least 192. Each long wait takes a truncated
// eighth, so six longs bring 256 down to 117, two shorts after them lift it only to 149, and six
// shorts bring it back to exactly 192.
TEST(WaitHistoryTest, SpinsWhileThreeInFourOfTheRecentWaitsWereShort) {
  struct Case {
    const char* name;
    std::vector<microseconds> waits;
    bool spins;
  };
  const microseconds s{10}, l{5000}, limit{100};  // within the limit, far beyond it
  const std::vector<microseconds> longs(6, l);
  auto then = [](std::vector<microseconds> a, size_t n, microseconds wait) {
    a.insert(a.end(), n, wait);
    return a;
  };
  const Case cases[] = {
      {"nothing yet", {}, true},
      {"short waits", {s, s, s, s}, true},
      {"one long wait among short ones", {s, s, s, l}, true},
      {"long waits", longs, false},
      {"a few short after long ones", then(longs, 2, s), false},
      {"short again after long ones", then(longs, 8, s), true},
      {"exactly the limit counts as short", then(longs, 8, limit), true},
      {"short and long by turns", {s, l, s, l, s, l, s, l, s, l, s, l}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    thread::WaitHistory history(limit);
    for (microseconds wait : c.waits) history.Note(wait);
    EXPECT_EQ(history.SpinBudget(), c.spins ? limit : microseconds(0));
  }
}

TEST(SpinThenPollTest, InputDuringTheSpinOrAfterItIsSeen) {
  // 0 µs lands before or during the 1000 µs spin, 50 µs lands inside it, and 20000 µs lands after
  // it, so the blocking poll sees that last input.
  for (const microseconds after : {microseconds(0), microseconds(50), microseconds(20000)}) {
    SCOPED_TRACE(after.count());
    Pipe pipe;
    std::thread writer([&] {
      std::this_thread::sleep_for(after);
      pipe.Put();
    });
    pollfd fd = pipe.ForReading();
    EXPECT_EQ(thread::SpinThenPoll(&fd, 1, 10000, microseconds(1000)), 1);
    EXPECT_TRUE(fd.revents & POLLIN);
    writer.join();
  }
}

TEST(SpinThenPollTest, WithoutInputItWaitsTheWholeTimeout) {
  Pipe pipe;
  pollfd fd = pipe.ForReading();
  const auto start = std::chrono::steady_clock::now();
  // The spin is capped at 2 ms, and the time it took is truncated to whole milliseconds before it
  // is subtracted, so the poll that follows brings the total to at least 30 ms.
  EXPECT_EQ(thread::SpinThenPoll(&fd, 1, 30, microseconds(2000)), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
  // A zero timeout looks once and never spins.
  EXPECT_EQ(thread::SpinThenPoll(&fd, 1, 0, microseconds(2000)), 0);
  EXPECT_FALSE(thread::SomeThreadSpins());
}

// While one thread spins another sleeps in its wait instead: it uses next to
// no CPU time, and still sees its input.
TEST(SpinThenPollTest, OneThreadOfTheProcessSpinsAtATime) {
  Pipe spun, slept;
  std::thread spinner([&] {
    pollfd fd = spun.ForReading();
    EXPECT_EQ(thread::SpinThenPoll(&fd, 1, 60000, std::chrono::seconds(60)), 1);
  });
  while (!thread::SomeThreadSpins()) std::this_thread::yield();
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(200));
    slept.Put();
  });
  const auto cpu_before = ThreadCpu();
  pollfd fd = slept.ForReading();
  // The spinner's flag makes this call poll at once. Its CPU time stays under 100 ms across a 200
  // ms wait, which shows that it slept.
  EXPECT_EQ(thread::SpinThenPoll(&fd, 1, 60000, std::chrono::seconds(60)), 1);
  EXPECT_LT(ThreadCpu() - cpu_before, milliseconds(100));
  // The spinner is still looking: its 60 s budget has not run out and its pipe is still empty.
  EXPECT_TRUE(thread::SomeThreadSpins());
  spun.Put();
  spinner.join();
  writer.join();
  EXPECT_FALSE(thread::SomeThreadSpins());
}

// A thread that waits while another waits adaptively too sleeps at once,
// whatever its history says: it uses next to no CPU time.
TEST(SpinThenPollTest, NoSpinWhileAnotherThreadWaits) {
  Pipe first, second;
  std::latch waiting(1);
  std::thread other([&] {
    thread::WaitHistory history(microseconds(1));
    pollfd fd = first.ForReading();
    waiting.count_down();
    EXPECT_EQ(thread::PollAdaptively(&fd, 1, 60000, history), 1);
  });
  // By now the other thread counts as waiting. The 20 ms sleep lets its 1 µs spin end, so no
  // spinner remains and only the waiting count can stop this call's spin.
  waiting.wait();
  std::this_thread::sleep_for(milliseconds(20));  // past its microsecond of spin, asleep
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(200));
    second.Put();
  });
  thread::WaitHistory history(std::chrono::seconds(60));
  const auto cpu_before = ThreadCpu();
  pollfd fd = second.ForReading();
  EXPECT_EQ(thread::PollAdaptively(&fd, 1, 60000, history), 1);
  EXPECT_LT(ThreadCpu() - cpu_before, milliseconds(100));
  first.Put();
  other.join();
  writer.join();
}

}  // namespace
