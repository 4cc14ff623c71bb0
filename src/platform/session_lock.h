#pragma once
// A lock that at most one process of a logon session can hold. It exists exactly as long as its
// holder keeps it: when the holding process ends, however it ends, the lock is gone at once.
// Processes of other logon sessions, of this user or others, never see it.
#include <memory>
#include <string_view>

#include "base/error.h"

namespace velto::platform {

// Held while alive; destroying it gives the lock back.
class SessionLock {
 public:
  virtual ~SessionLock() = default;
};

// Takes the lock called name ("Local\\..." on Windows names the session-local namespace; the
// same name is used on every platform). Fails with ErrorKind::AlreadyRunning when another holder
// of this session has it; any other failure carries the system's text.
base::Result<std::unique_ptr<SessionLock>> AcquireSessionLock(std::string_view name);

// Whether some process of this session, this one included, holds the lock called name. Asking
// neither takes the lock nor keeps anyone else from taking it. When the answer cannot be had, it
// is no: what cannot be found cannot be holding anything.
bool SessionLockHeld(std::string_view name);

}  // namespace velto::platform
