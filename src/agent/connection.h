#pragma once
// One relay connection from dial to end: register, announce, then heartbeat, report the local
// services and serve inbound streams until the connection ends.
#include <chrono>
#include <string>
#include <string_view>

#include "agent/probe.h"
#include "base/error.h"
#include "config/config.h"
#include "transport/device_conn.h"

namespace velto::agent {

// The longest heartbeat period taken from the relay; larger answers are clamped to it, so a
// nonsensical period can neither overflow the clock nor silence the heartbeat for years.
inline constexpr std::chrono::seconds kMaxHeartbeatPeriod = std::chrono::hours(24);

// Runs one connection; returns only when it is over, and then always with the error that ended it.
base::Error connectAndRun(const config::Config& config, std::string_view relay_addr, const TLSSettings& settings,
                          std::string_view hostname);

struct Registration {
  std::string session_token;
  std::chrono::seconds period;  // 30 s when the relay names none, at most kMaxHeartbeatPeriod
};

base::Result<Registration> registerDevice(transport::DeviceConn& conn, const config::Config& config,
                                          std::string_view hostname);

// Sends a heartbeat one period after the start and then every period until the connection ends
// ("connection closed") or an exchange fails ("heartbeat: <cause>"). A tick that falls during an
// exchange waits for it; further ticks in that time are dropped.
base::Error heartbeatLoop(transport::DeviceConn& conn, std::string_view device_id, std::string_view session_token,
                          std::chrono::seconds period);

// One heartbeat exchange on a stream of its own. A forced upgrade ends the process here.
base::Status sendHeartbeat(transport::DeviceConn& conn, std::string_view device_id, std::string_view session_token);

}  // namespace velto::agent
