#include "agent/connection.h"

#include <exception>
#include <map>
#include <memory>
#include <thread>

#include "agent/inbound.h"
#include "agent/service_report.h"
#include "agent/upgrade.h"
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

// Closes the stream on every way out of an exchange.
struct StreamCloser {
  base::Stream& stream;
  ~StreamCloser() { (void)stream.Close(); }
};

// One exchange with the relay on a stream of its own: the message out, one answer back, all within
// limit (opening the stream included, which waits while the relay's stream limit is reached).
template <class Answer>
base::Result<Answer> Exchange(transport::DeviceConn& conn, std::string_view type,
                              const base::json::Value& payload, StreamDeadlines& deadlines,
                              std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  auto stream = conn.OpenStreamSync(limit);
  if (!stream) return std::unexpected(stream.error());
  StreamCloser closer{**stream};
  auto guard = deadlines.Arm(
      **stream, std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()));
  auto answer = [&]() -> base::Result<Answer> {
    if (auto sent = relay::WriteEnvelope(**stream, type, payload); !sent)
      return std::unexpected(sent.error());
    return relay::ReadMsg<Answer>(**stream);
  }();
  if (!guard.Disarm()) {
    return base::Fail("no answer from the relay within " + base::FormatDuration(limit),
                      base::ErrorKind::Timeout);
  }
  return answer;
}

std::int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

base::Result<Registration> registerDevice(transport::DeviceConn& conn, const config::Config& config,
                                          std::string_view hostname, StreamDeadlines& deadlines) {
  const base::json::Value payload = {
      // keys in ascending order
      {"agentVersion", buildinfo::kVersion}, {"arch", buildinfo::kReportedArch},
      {"deviceId", config.DeviceID},         {"hostname", std::string(hostname)},
      {"os", buildinfo::kReportedOS},        {"relayRegion", "local"},
  };
  auto answer = Exchange<relay::RegisterResponse>(conn, relay::type::kRegister, payload, deadlines,
                                                  kRelayAnswerLimit);
  if (!answer) return std::unexpected(answer.error());
  std::chrono::seconds period = kDefaultHeartbeatPeriod;
  if (answer->HeartbeatInterval > 0)
    period = std::min(std::chrono::seconds(answer->HeartbeatInterval), kMaxHeartbeatPeriod);
  return Registration{answer->SessionToken, period};
}

base::Result<HeartbeatVerdict> sendHeartbeat(transport::DeviceConn& conn,
                                             std::string_view device_id,
                                             std::string_view session_token,
                                             StreamDeadlines& deadlines,
                                             std::chrono::milliseconds limit) {
  base::json::Value payload = base::json::Value::object();  // keys in ascending order
  payload["deviceId"] = device_id;
  payload["sessionToken"] = session_token;
  payload["timestampMs"] = UnixMillis();
  auto answer =
      Exchange<relay::HeartbeatResponse>(conn, relay::type::kHeartbeat, payload, deadlines, limit);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->OK) {
    return base::Failf("relay rejected heartbeat — reconnect hint: {}",
                       base::Quote(answer->ReconnectHint));
  }
  if (answer->ForceUpgrade) return HeartbeatVerdict::UpgradeRequired;
  if (answer->UpdateAvailable)
    base::log::Printf("[upgrade] new agent version available — run: {}", UpgradeCommand());
  return HeartbeatVerdict::Accepted;
}

std::optional<SessionEnd> heartbeatLoop(transport::DeviceConn& conn, std::string_view device_id,
                                        std::string_view session_token, std::chrono::seconds period,
                                        StreamDeadlines& deadlines) {
  const std::chrono::milliseconds answer_limit =
      std::min<std::chrono::milliseconds>(period, kRelayAnswerLimit);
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
    auto verdict = sendHeartbeat(conn, device_id, session_token, deadlines, answer_limit);
    // An exchange cut off by the end of the connection is not the cause: whatever ended it is. A
    // connection going down fails its streams a moment before it counts as ended.
    if (!verdict && conn.Done().WaitFor(kConnectionEndSettle)) return std::nullopt;
    if (!verdict)
      return SessionEnd{Ending::Lost, base::Error::Wrap("heartbeat: ", verdict.error())};
    if (*verdict == HeartbeatVerdict::UpgradeRequired)
      return SessionEnd{Ending::ForcedUpgrade, ForcedUpgradeError()};
    base::log::Printf("heartbeat ok  device={}", device_id);
    const auto now = Clock::now();
    tick_waiting = next_tick <= now;
    if (tick_waiting)
      next_tick += period * ((now - next_tick) / period + 1);  // the others were dropped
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

  SessionEnd Run(const config::Config& config, std::string_view relay_addr,
                 std::string_view hostname, std::stop_token stop) {
    // Runs at once when the stop came during the dial.
    const std::stop_callback on_stop(stop, [this] {
      End({Ending::Stopped, base::Error("stopped", base::ErrorKind::Closed)});
    });
    auto deadlines = StreamDeadlines::Start();
    if (!deadlines) {
      End({Ending::Lost, deadlines.error()});
      return *ends_.Receive();
    }
    deadlines_ = std::move(*deadlines);
    auto registration = registerDevice(*conn_, config, hostname, *deadlines_);
    if (!registration) {
      End({Ending::Lost, base::Error::Wrap("register: ", registration.error())});
      return *ends_.Receive();
    }
    (void)platform::WriteStandardOutput(
        fmt::format("✓ Online  device={}  relay={}\n", config.DeviceID, relay_addr));
    status::SetConnected(config.DeviceID);
    Start(config.DeviceID, *registration);
    return *ends_.Receive();
  }

 private:
  // Each source ends the session at most once, so the channel never fills and TrySend never drops a
  // first cause.
  static constexpr std::size_t kEndSources =
      4;  // the stop, registration or thread start, heartbeat, accept

  // A thread that cannot start ends the session; those already running end with it.
  void Start(const std::string& device_id, const Registration& registration) {
    try {
      report_ = std::jthread([this] { reportServices(*conn_, ending_.get_token()); });
      heartbeat_ = std::jthread([this, device_id, registration] {
        auto end = heartbeatLoop(*conn_, device_id, registration.session_token, registration.period,
                                 *deadlines_);
        if (end) End(std::move(*end));
      });
      accept_ = std::jthread([this] {
        End({Ending::Lost, acceptInbound(conn_, {}, ending_.get_token())});
      });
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
  // The registration's and the heartbeat's answer limits; declared before the threads that use it.
  std::unique_ptr<StreamDeadlines> deadlines_;
  // Fires with the first end, so that no thread waits on a slow local service after it.
  std::stop_source ending_;
  std::jthread report_;
  std::jthread heartbeat_;
  std::jthread accept_;
};

}  // namespace

SessionEnd connectAndRun(const config::Config& config, std::string_view relay_addr,
                         const TLSSettings& settings, std::string_view hostname,
                         std::stop_token stop) {
  auto dialled = probeAndConnect(relay_addr, settings, stop);
  if (!dialled) return {Ending::Unreachable, dialled.error()};
  Session session(std::move(*dialled));
  return session.Run(config, relay_addr, hostname, std::move(stop));
}

}  // namespace velto::agent
