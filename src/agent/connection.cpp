#include "agent/connection.h"

#include <exception>
#include <map>
#include <memory>
#include <thread>

#include "agent/inbound.h"
#include "agent/run.h"
#include "agent/service_report.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/text.h"
#include "buildinfo/settings.h"
#include "platform/process.h"
#include "relay/frame.h"
#include "relay/messages.h"
#include "status/status.h"

namespace velto::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDefaultHeartbeatPeriod = 30s;
// How long a failed heartbeat exchange waits to see whether the connection is ending under it.
constexpr auto kConnectionEndSettle = 500ms;
// Opening a stream waits while the relay's stream limit is reached; the transport's own limits
// end a dead connection long before this.
constexpr auto kOpenStreamLimit = std::chrono::hours(1);

// Closes the stream on every way out of an exchange.
struct StreamCloser {
  base::Stream& stream;
  ~StreamCloser() { (void)stream.Close(); }
};

std::int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

base::Result<Registration> registerDevice(transport::DeviceConn& conn, const config::Config& config,
                                          std::string_view hostname) {
  auto stream = conn.OpenStreamSync(kOpenStreamLimit);
  if (!stream) return std::unexpected(stream.error());
  StreamCloser closer{**stream};
  const std::map<std::string, std::string> payload = {
      {"agentVersion", buildinfo::kVersion}, {"arch", buildinfo::kReportedArch},       {"deviceId", config.DeviceID},
      {"hostname", std::string(hostname)},   {"os", buildinfo::kReportedOS},       {"relayRegion", "local"},
  };
  if (auto sent = relay::WriteEnvelope(**stream, relay::type::kRegister, payload); !sent) return std::unexpected(sent.error());
  auto answer = relay::ReadMsg<relay::RegisterResponse>(**stream);
  if (!answer) return std::unexpected(answer.error());
  std::chrono::seconds period = kDefaultHeartbeatPeriod;
  if (answer->HeartbeatInterval > 0) period = std::min(std::chrono::seconds(answer->HeartbeatInterval), kMaxHeartbeatPeriod);
  return Registration{answer->SessionToken, period};
}

base::Result<HeartbeatVerdict> sendHeartbeat(transport::DeviceConn& conn, std::string_view device_id,
                                             std::string_view session_token) {
  auto stream = conn.OpenStreamSync(kOpenStreamLimit);
  if (!stream) return std::unexpected(stream.error());
  StreamCloser closer{**stream};
  base::json::Value payload = base::json::Value::object();  // keys in ascending order
  payload["deviceId"] = device_id;
  payload["sessionToken"] = session_token;
  payload["timestampMs"] = UnixMillis();
  if (auto sent = relay::WriteEnvelope(**stream, relay::type::kHeartbeat, payload); !sent) return std::unexpected(sent.error());
  auto answer = relay::ReadMsg<relay::HeartbeatResponse>(**stream);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->OK) {
    return base::Failf("relay rejected heartbeat — reconnect hint: {}", base::Quote(answer->ReconnectHint));
  }
  if (answer->ForceUpgrade) return HeartbeatVerdict::UpgradeRequired;
  if (answer->UpdateAvailable) base::log::Printf("[upgrade] new agent version available — run: {}", UpgradeCommand());
  return HeartbeatVerdict::Accepted;
}

std::optional<SessionEnd> heartbeatLoop(transport::DeviceConn& conn, std::string_view device_id,
                                        std::string_view session_token, std::chrono::seconds period) {
  auto next_tick = Clock::now() + period;
  bool tick_waiting = false;  // a tick fell during the last exchange
  base::log::Printf("heartbeat every {}", base::FormatDuration(period));
  while (true) {
    if (!tick_waiting) {
      if (conn.Done().WaitFor(next_tick - Clock::now())) return std::nullopt;
      next_tick += period;
    } else if (conn.Done().Fired()) {
      return std::nullopt;
    }
    auto verdict = sendHeartbeat(conn, device_id, session_token);
    // An exchange cut off by the end of the connection is not the cause: whatever ended it is. A
    // connection going down fails its streams a moment before it counts as ended.
    if (!verdict && conn.Done().WaitFor(kConnectionEndSettle)) return std::nullopt;
    if (!verdict) return SessionEnd{Ending::Lost, base::Error::Wrap("heartbeat: ", verdict.error())};
    if (*verdict == HeartbeatVerdict::UpgradeRequired) return SessionEnd{Ending::ForcedUpgrade, ForcedUpgradeError()};
    base::log::Printf("heartbeat ok  device={}", device_id);
    const auto now = Clock::now();
    tick_waiting = next_tick <= now;
    if (tick_waiting) next_tick += period * ((now - next_tick) / period + 1);  // the others were dropped
  }
}

namespace {

// The threads working on one registered connection and the connection itself, which they share.
// The first of them to see the end names it; the session then closes the connection, which ends
// the others, and joins them all before it goes.
class Session {
 public:
  explicit Session(std::unique_ptr<transport::DeviceConn> conn) : conn_(std::move(conn)) {}
  ~Session() { (void)conn_->Close(); }  // then the threads, declared last, are joined
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  SessionEnd Run(const config::Config& config, std::string_view relay_addr, std::string_view hostname,
                 std::stop_token stop) {
    // Runs at once when the stop came during the dial.
    const std::stop_callback on_stop(stop, [this] {
      End({Ending::Stopped, base::Error("stopped", base::ErrorKind::Closed)});
    });
    auto registration = registerDevice(*conn_, config, hostname);
    if (!registration) {
      End({Ending::Lost, base::Error::Wrap("register: ", registration.error())});
      return *ends_.Receive();
    }
    (void)platform::WriteStandardOutput(fmt::format("✓ Online  device={}  relay={}\n", config.DeviceID, relay_addr));
    status::SetConnected(config.DeviceID);
    Start(config.DeviceID, *registration);
    return *ends_.Receive();
  }

 private:
  // Each source ends the session at most once, so the channel never fills and TrySend never drops a
  // first cause.
  static constexpr std::size_t kEndSources = 4;  // the stop, registration or thread start, heartbeat, accept

  // A thread that cannot start ends the session; those already running end with it.
  void Start(const std::string& device_id, const Registration& registration) {
    try {
      report_ = std::jthread([this] { reportServices(*conn_, ending_.get_token()); });
      heartbeat_ = std::jthread([this, device_id, registration] {
        auto end = heartbeatLoop(*conn_, device_id, registration.session_token, registration.period);
        if (end) End(std::move(*end));
      });
      accept_ = std::jthread([this] { End({Ending::Lost, acceptInbound(conn_, {}, ending_.get_token())}); });
    } catch (const std::exception& e) {  // std::system_error, or std::bad_alloc
      End({Ending::Lost, base::Error(fmt::format("cannot start a thread: {}", e.what()))});
    }
  }

  void End(SessionEnd end) {
    (void)ends_.TrySend(std::move(end));
    ending_.request_stop();
    (void)conn_->Close();
  }

  const std::shared_ptr<transport::DeviceConn> conn_;
  base::Channel<SessionEnd> ends_{kEndSources};
  // Fires with the first end, so that no thread waits on a slow local service after it.
  std::stop_source ending_;
  std::jthread report_;
  std::jthread heartbeat_;
  std::jthread accept_;
};

}  // namespace

SessionEnd connectAndRun(const config::Config& config, std::string_view relay_addr, const TLSSettings& settings,
                         std::string_view hostname, std::stop_token stop) {
  auto dialled = probeAndConnect(relay_addr, settings, stop);
  if (!dialled) return {Ending::Unreachable, dialled.error()};
  Session session(std::move(*dialled));
  return session.Run(config, relay_addr, hostname, std::move(stop));
}

}  // namespace velto::agent
