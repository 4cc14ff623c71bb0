#pragma once
// A monotonic clock that goes on counting while the machine sleeps. std::chrono::steady_clock
// stops during a system suspend on some platforms, so a connection whose peer went away while the
// laptop slept would look as fresh after waking as before it.
#include <chrono>

namespace velto::platform {

struct WakefulClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<WakefulClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

}  // namespace velto::platform
