/*
 * Takes and queries one named platform lock; sharing kLockName makes both calls concern the same
 * lock.
 */
#include "singleton/singleton.h"

namespace velto::singleton {

base::Result<std::unique_ptr<platform::SessionLock>> Acquire() {
  auto lock = platform::AcquireSessionLock(kLockName);
  if (lock) return lock;
  // Replaced rather than wrapped, so this message carries no "agent lock: " prefix.
  if (lock.error().Is(base::ErrorKind::AlreadyRunning)) return std::unexpected(ErrAlreadyRunning);
  return base::Wrap("agent lock: ", lock.error());
}

bool Held() { return platform::SessionLockHeld(kLockName); }

}  // namespace velto::singleton
