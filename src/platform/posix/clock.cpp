#include "platform/clock.h"

#include <time.h>

namespace velto::platform {

WakefulClock::time_point WakefulClock::now() noexcept {
  timespec ts{};
  // CLOCK_BOOTTIME includes the time the system was suspended; CLOCK_MONOTONIC does not.
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace velto::platform
