#include "agent/connection.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "agent/inbound.h"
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
// Opening a stream waits while the relay's stream limit is reached; the transport's own limits
// end a dead connection long before this.
constexpr auto kOpenStreamLimit = std::chrono::hours(1);

std::string UpgradeCommand() { return fmt::format("curl {}/install.sh | sh", buildinfo::kInstallScriptURL); }

// Closes the stream on every way out of an exchange.
struct StreamCloser {
  base::Stream& stream;
  ~StreamCloser() { (void)stream.Close(); }
};

[[noreturn]] void ExitForUpgrade() {
  const std::string text = fmt::format("\nFATAL: agent {} is below the minimum required version.\nRun: {}\n\n",
                                       buildinfo::kVersion, UpgradeCommand());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  // At once: no status change, no closing, no lock release; the system frees all of it.
  std::_Exit(1);
}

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
      {"agentVersion", buildinfo::kVersion}, {"arch", "amd64"},       {"deviceId", config.DeviceID},
      {"hostname", std::string(hostname)},   {"os", "windows"},       {"relayRegion", "local"},
  };
  if (auto sent = relay::WriteEnvelope(**stream, "register", payload); !sent) return std::unexpected(sent.error());
  auto answer = relay::ReadMsg<relay::RegisterResponse>(**stream);
  if (!answer) return std::unexpected(answer.error());
  std::chrono::seconds period = kDefaultHeartbeatPeriod;
  if (answer->HeartbeatInterval > 0) period = std::min(std::chrono::seconds(answer->HeartbeatInterval), kMaxHeartbeatPeriod);
  return Registration{answer->SessionToken, period};
}

base::Status sendHeartbeat(transport::DeviceConn& conn, std::string_view device_id, std::string_view session_token) {
  auto stream = conn.OpenStreamSync(kOpenStreamLimit);
  if (!stream) return std::unexpected(stream.error());
  StreamCloser closer{**stream};
  base::json::Value payload = base::json::Value::object();  // keys in ascending order
  payload["deviceId"] = device_id;
  payload["sessionToken"] = session_token;
  payload["timestampMs"] = UnixMillis();
  if (auto sent = relay::WriteEnvelope(**stream, "heartbeat", payload); !sent) return sent;
  auto answer = relay::ReadMsg<relay::HeartbeatResponse>(**stream);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->OK) {
    return base::Failf("relay rejected heartbeat — reconnect hint: {}", base::Quote(answer->ReconnectHint));
  }
  if (answer->ForceUpgrade) ExitForUpgrade();
  if (answer->UpdateAvailable) base::log::Printf("[upgrade] new agent version available — run: {}", UpgradeCommand());
  return base::Ok();
}

base::Error heartbeatLoop(transport::DeviceConn& conn, std::string_view device_id, std::string_view session_token,
                          std::chrono::seconds period) {
  auto next_tick = Clock::now() + period;
  bool tick_waiting = false;  // a tick fell during the last exchange
  base::log::Printf("heartbeat every {}", base::FormatDuration(period));
  while (true) {
    if (!tick_waiting) {
      if (conn.Done().WaitFor(next_tick - Clock::now())) return base::Error("connection closed");
      next_tick += period;
    } else if (conn.Done().Fired()) {
      return base::Error("connection closed");
    }
    if (auto sent = sendHeartbeat(conn, device_id, session_token); !sent) {
      return base::Error::Wrap("heartbeat: ", sent.error());
    }
    base::log::Printf("heartbeat ok  device={}", device_id);
    const auto now = Clock::now();
    tick_waiting = next_tick <= now;
    if (tick_waiting) next_tick += period * ((now - next_tick) / period + 1);  // the others were dropped
  }
}

base::Error connectAndRun(const config::Config& config, std::string_view relay_addr, const TLSSettings& settings,
                          std::string_view hostname) {
  auto dialled = probeAndConnect(relay_addr, settings);
  if (!dialled) return dialled.error();
  // Shared with the tasks below, which may outlive this call; closed on every way out.
  const std::shared_ptr<transport::DeviceConn> conn = std::move(*dialled);
  struct Closer {
    transport::DeviceConn& conn;
    ~Closer() { (void)conn.Close(); }
  } closer{*conn};

  auto registration = registerDevice(*conn, config, hostname);
  if (!registration) return base::Error::Wrap("register: ", registration.error());
  (void)platform::WriteStandardOutput(fmt::format("✓ Online  device={}  relay={}\n", config.DeviceID, relay_addr));
  status::SetConnected(config.DeviceID);

  std::thread([conn] { reportServices(*conn); }).detach();
  // Room for both results, so the task that ends second never blocks.
  auto results = std::make_shared<base::Channel<base::Error>>(2);
  std::thread([conn, results, device_id = config.DeviceID, token = registration->session_token,
               period = registration->period] {
    results->Send(heartbeatLoop(*conn, device_id, token, period));
  }).detach();
  std::thread([conn, results] {
    results->Send(acceptInbound(conn));
  }).detach();
  return *results->Receive();
}

}  // namespace velto::agent
