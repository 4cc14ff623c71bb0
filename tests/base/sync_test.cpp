/*
 * Checks the blocking primitives with real threads: a signal that fires once, a sleep that a stop
 * token can cut short, and a bounded queue. Their bool results say whether the call took effect,
 * or whether the wait ran its course.
 */
#include "base/sync.h"

#include <thread>

#include <gtest/gtest.h>

namespace velto::base {
namespace {

using namespace std::chrono_literals;

TEST(Signal, FiresOnceForEveryWaiter) {
  Signal signal;
  EXPECT_FALSE(signal.WaitFor(1ms));
  // Fire may run before this thread reaches Wait, which must then return at once.
  std::thread waiter([&] { signal.Wait(); });
  EXPECT_TRUE(signal.Fire());
  EXPECT_FALSE(signal.Fire());
  waiter.join();
  EXPECT_TRUE(signal.WaitFor(0ms));
}

TEST(SleepFor, SleepsTheWholeTimeUnlessStopped) {
  std::stop_source never_stopped;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SleepFor(never_stopped.get_token(), 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(SleepFor(stopped.get_token(), 1h));

  // A stop while it sleeps ends it; the bound is far below the hour it would sleep otherwise.
  std::stop_source later;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    later.request_stop();
  });
  const auto asleep = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(later.get_token(), 1h));
  EXPECT_LT(std::chrono::steady_clock::now() - asleep, 10s);
}

TEST(Channel, BoundedAndDrainsAfterClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full: a dropped tick, not a blocked sender
  // The queue is full, so this Send can finish only after Receive takes the 1. Joining before
  // Close makes sure the 3 is queued and not refused.
  std::thread sender([&] { EXPECT_TRUE(ch.Send(3)); });
  EXPECT_EQ(ch.Receive(), 1);
  sender.join();
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

}  // namespace
}  // namespace velto::base
