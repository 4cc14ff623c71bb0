#include "base/sync.h"

#include <thread>

#include <gtest/gtest.h>

namespace velto::base {
namespace {

using namespace std::chrono_literals;

TEST(Signal, FiresOnceForEveryWaiter) {
  Signal signal;
  EXPECT_FALSE(signal.WaitFor(1ms));
  std::thread waiter([&] { signal.Wait(); });
  EXPECT_TRUE(signal.Fire());
  EXPECT_FALSE(signal.Fire());
  waiter.join();
  EXPECT_TRUE(signal.WaitFor(0ms));
}

TEST(Channel, BoundedAndDrainsAfterClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full: a dropped tick, not a blocked sender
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
