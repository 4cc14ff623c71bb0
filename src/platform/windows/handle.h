#pragma once
// The one owner of a Windows handle, and the error a failed system call leaves behind.
#include <windows.h>

#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/windows/text.h"

namespace velto::platform {

// Closes the handle it holds; empty holds nullptr or INVALID_HANDLE_VALUE, as the calls that
// make handles report failure either way.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }

  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void Reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// "what: <the system's message for the calling thread's last error>".
inline std::unexpected<base::Error> SystemError(std::string_view what) {
  return base::Failf("{}: {}", what, SystemMessage(GetLastError()));
}

}  // namespace velto::platform
