#pragma once
// Settings shared by the yamux tests.
#include <chrono>

#include "transport/yamux/session.h"

namespace velto::transport::testing {

// Long enough that an open never waits this long unless something is broken.
inline constexpr std::chrono::seconds kOpenLimit{10};

// The default settings without keep-alive pings, so tests see only the frames they cause.
inline yamux::Config QuietConfig() {
  yamux::Config config;
  config.keep_alive = false;
  return config;
}

}  // namespace velto::transport::testing
