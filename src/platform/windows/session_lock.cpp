#include "platform/session_lock.h"

#include <windows.h>

#include "platform/windows/text.h"

// A named mutex in the session-local namespace. It is never waited on or owned: its existence is
// the lock, and the system removes it with the last handle, also when the holder is killed.
namespace velto::platform {
namespace {

class MutexLock : public SessionLock {
 public:
  explicit MutexLock(HANDLE handle) : handle_(handle) {}
  ~MutexLock() override { CloseHandle(handle_); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  HANDLE handle_;
};

}  // namespace

base::Result<std::unique_ptr<SessionLock>> AcquireSessionLock(std::string_view name) {
  SetLastError(ERROR_SUCCESS);
  HANDLE handle = CreateMutexW(nullptr, FALSE, Widen(name).c_str());
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    if (handle != nullptr) CloseHandle(handle);
    return base::Fail("session lock is held by another process", base::ErrorKind::AlreadyRunning);
  }
  if (handle == nullptr) return base::Fail(SystemMessage(code));
  return std::make_unique<MutexLock>(handle);
}

// Opening the mutex by its name finds it while any handle to it is open. The handle opened here
// lives only for the question, so the lock still vanishes with its holder.
bool SessionLockHeld(std::string_view name) {
  HANDLE handle = OpenMutexW(SYNCHRONIZE, FALSE, Widen(name).c_str());
  if (handle != nullptr) {
    CloseHandle(handle);
    return true;
  }
  // Denied: it exists, made by someone whose security this process may not use.
  return GetLastError() == ERROR_ACCESS_DENIED;
}

}  // namespace velto::platform
