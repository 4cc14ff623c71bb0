// Asking about the session lock, in the platform's own form (a named mutex on Windows): the answer
// follows the holder, and asking takes nothing.
#include "platform/session_lock.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace velto::platform {
namespace {

TEST(SessionLock, IsSeenHeldExactlyWhileAHolderKeepsItAndAskingTakesNothing) {
  // A name of this test process's own, so no agent of the machine answers.
  const std::string name = "Local\\velto-lock-test-" + std::to_string(CurrentProcessId());
  EXPECT_FALSE(SessionLockHeld(name));
  auto held = AcquireSessionLock(name);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_TRUE(SessionLockHeld(name));
  const auto second = AcquireSessionLock(name);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(base::ErrorKind::AlreadyRunning)) << second.error().text();
  EXPECT_TRUE(SessionLockHeld(name)) << "a refused taker must not end the holder's lock";
  held->reset();
  EXPECT_FALSE(SessionLockHeld(name));
  // Asking left nothing behind that would keep the next holder out.
  EXPECT_TRUE(AcquireSessionLock(name));
}

}  // namespace
}  // namespace velto::platform
