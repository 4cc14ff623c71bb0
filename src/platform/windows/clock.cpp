#include "platform/clock.h"

#include <windows.h>

namespace velto::platform {

WakefulClock::time_point WakefulClock::now() noexcept {
  // The tick count includes time spent in sleep and hibernation; its resolution (10-16 ms) is
  // plenty for what this clock measures.
  return time_point(std::chrono::milliseconds(::GetTickCount64()));
}

}  // namespace velto::platform
