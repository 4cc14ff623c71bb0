#pragma once
// One relay connection from dial to end: register, announce, then heartbeat, report the local
// services and serve inbound streams until the connection ends or the agent is asked to stop.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/probe.h"
#include "agent/stream_deadlines.h"
#include "base/error.h"
#include "config/config.h"
#include "transport/device_conn.h"

namespace velto::agent {

// The longest heartbeat period taken from the relay; larger answers are clamped to it, so a
// nonsensical period can neither overflow the clock nor silence the heartbeat for years.
inline constexpr std::chrono::seconds kMaxHeartbeatPeriod = std::chrono::hours(24);

// How long the relay may take to answer the registration or a heartbeat (a heartbeat's limit is
// never above its period). A live relay answers in a round trip; one that does not within this
// time is gone, however the transport still sees it, and the connection is ended as lost.
inline constexpr std::chrono::seconds kRelayAnswerLimit{10};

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
SessionEnd connectAndRun(const config::Config& config, std::string_view relay_addr,
                         const TLSSettings& settings, std::string_view hostname,
                         std::stop_token stop);

struct Registration {
  std::string session_token;
  std::chrono::seconds period;  // 30 s when the relay names none, at most kMaxHeartbeatPeriod
};

// Fails "no answer from the relay within 10s" when the answer does not come in time.
base::Result<Registration> registerDevice(transport::DeviceConn& conn, const config::Config& config,
                                          std::string_view hostname, StreamDeadlines& deadlines);

// Sends a heartbeat one period after the start and then every period until the connection ends
// (nothing: the cause is whatever ended it), an exchange fails or goes unanswered for
// kRelayAnswerLimit ("heartbeat: <cause>") or the relay demands an upgrade. A tick that falls
// during an exchange waits for it; further ticks in that time are dropped.
std::optional<SessionEnd> heartbeatLoop(transport::DeviceConn& conn, std::string_view device_id,
                                        std::string_view session_token, std::chrono::seconds period,
                                        StreamDeadlines& deadlines);

enum class HeartbeatVerdict { Accepted, UpgradeRequired };

// One heartbeat exchange on a stream of its own, answered within limit.
base::Result<HeartbeatVerdict> sendHeartbeat(transport::DeviceConn& conn,
                                             std::string_view device_id,
                                             std::string_view session_token,
                                             StreamDeadlines& deadlines,
                                             std::chrono::milliseconds limit = kRelayAnswerLimit);

}  // namespace velto::agent
