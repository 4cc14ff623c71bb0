#pragma once
// At most one agent per logon session: the foreground agent and the background one would
// otherwise register the same device twice.
#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/session_lock.h"

namespace velto::singleton {

// The session-local namespace prefix Local, one backslash, then the lock's own name.
inline constexpr std::string_view kLockName = "Local\\veltora-agent";

// Returned when another agent of this session holds the lock; recognise it with
// Is(base::ErrorKind::AlreadyRunning), also when wrapped.
inline const base::Error ErrAlreadyRunning("another velto agent is already running",
                                           base::ErrorKind::AlreadyRunning);

// Takes the lock. The result holds it until it is destroyed (reset() is the release); a process
// that ends, however it ends, gives it back. Other failures read "agent lock: <reason>".
base::Result<std::unique_ptr<platform::SessionLock>> Acquire();

// Whether an agent of this session, this process included, holds the lock now. The lock goes with
// its holder however that ends, so unlike a recorded process id this cannot outlive the agent.
bool Held();

}  // namespace velto::singleton
