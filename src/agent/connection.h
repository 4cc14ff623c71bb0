#pragma once
// One relay connection from dial to end: register, announce, then heartbeat, report the local
// services and serve inbound streams until the connection ends or the agent is asked to stop.
#include <chrono>
#include <optional>
#include <stop_token>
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

// Why a connection ended.
enum class Ending {
  Unreachable,    // the dial failed: no connection to the relay was made
  Lost,           // the registration, the heartbeat or the connection itself failed
  Stopped,        // a stop was requested
  ForcedUpgrade,  // the relay no longer accepts this version
};

struct SessionEnd {
  Ending how = Ending::Lost;
  base::Error error;  // what ended it, the first cause when several things fail in turn
};

// Runs one connection; returns only when it is over, with what ended it, once every thread that
// worked on it has ended and the connection is closed. A stop request ends a dial in progress or
// closes the connection, and ends the scan and the forwarded requests waiting on local services.
SessionEnd connectAndRun(const config::Config& config, std::string_view relay_addr, const TLSSettings& settings,
                         std::string_view hostname, std::stop_token stop);

struct Registration {
  std::string session_token;
  std::chrono::seconds period;  // 30 s when the relay names none, at most kMaxHeartbeatPeriod
};

base::Result<Registration> registerDevice(transport::DeviceConn& conn, const config::Config& config,
                                          std::string_view hostname);

// Sends a heartbeat one period after the start and then every period until the connection ends
// (nothing: the cause is whatever ended it), an exchange fails ("heartbeat: <cause>") or the relay
// demands an upgrade. A tick that falls during an exchange waits for it; further ticks in that time
// are dropped.
std::optional<SessionEnd> heartbeatLoop(transport::DeviceConn& conn, std::string_view device_id,
                                        std::string_view session_token, std::chrono::seconds period);

enum class HeartbeatVerdict { Accepted, UpgradeRequired };

// One heartbeat exchange on a stream of its own.
base::Result<HeartbeatVerdict> sendHeartbeat(transport::DeviceConn& conn, std::string_view device_id,
                                             std::string_view session_token);

}  // namespace velto::agent
