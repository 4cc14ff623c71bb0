/*
 * Takes the agent from start-up to its end. RunAgent sets up the log, takes the single-instance
 * lock, begins publishing the status and calls Prepare, whose result ConnectUntilEnd uses for each
 * connection attempt. Errors up to and including Prepare go back to the caller; once the loop
 * runs, a lost or unreachable relay only leads to a pause and another attempt.
 */
#include "agent/run.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "agent/connection.h"
#include "agent/upgrade.h"
#include "base/log.h"
#include "base/sync.h"
#include "env/variables.h"
#include "keystore/keystore.h"
#include "platform/log_file.h"
#include "platform/process.h"
#include "singleton/singleton.h"
#include "status/publish.h"
#include "status/status.h"
#include "transport/proxy.h"

namespace velto::agent {
namespace {

using namespace std::chrono_literals;

// The two retry messages below spell out "5s" themselves, so a change here must be made there too.
constexpr auto kReconnectPause = 5s;

// Connects until a stop or a forced upgrade, keeping the status record up to date.
AgentEnd ConnectUntilEnd(const config::Config& config, const TLSSettings& settings,
                         const std::string& hostname, std::stop_token stop) {
  while (true) {
    status::SetConnecting(config.RelayURL);
    const SessionEnd ended = connectAndRun(config, config.RelayURL, settings, hostname, stop);
    // A stop can also surface as a lost or unreachable connection, so the token is checked as
    // well; otherwise such an ending would be logged as a failure.
    if (ended.how == Ending::Stopped || stop.stop_requested()) {
      status::SetStopped("");
      return AgentEnd::Stopped;
    }
    if (ended.how == Ending::ForcedUpgrade) {
      status::SetStopped(ended.error.text());
      return AgentEnd::ForcedUpgrade;
    }
    status::SetDisconnected(ended.error.text());
    if (ended.how == Ending::Unreachable) {
      base::log::Printf("can't reach relay {} ({}) — retrying in 5s", config.RelayURL,
                        ended.error.text());
    } else {
      base::log::Printf("connection lost: {} — reconnecting in 5s", ended.error.text());
    }
    // False means the stop came during the pause. The record then keeps the error of the last
    // session, where a stop during a session leaves no reason.
    if (!base::SleepFor(stop, kReconnectPause)) {
      status::SetStopped(ended.error.text());
      return AgentEnd::Stopped;
    }
  }
}

// What every connection attempt shares, ready once start-up has gone through.
struct Prepared {
  config::Config config;
  TLSSettings settings;
  std::string hostname;
};

// Names the agent that holds the lock, as far as its published state tells.
base::Error AlreadyRunning() {
  // Stays empty when the published state has no path or does not say running, and the message then
  // omits the sentence. With pid 4242 it reads "Its process id is 4242. Check it with:  velto
  // status".
  std::string holder;
  if (auto path = status::PublishedPath()) {
    const status::PublishedStatus live = status::ReadPublished(*path);
    if (live.running) holder = fmt::format("Its process id is {}. ", live.pid);
  }
  return base::Error(fmt::format(
      "velto is already running on this machine.\n\n{}Check it with:  velto status", holder));
}

// The log file as other processes can find it, whatever their working directory.
std::string AbsoluteLogPath(const std::string& log_file) {
  if (log_file.empty()) return log_file;
  std::error_code error;
  // Going through u8string marks the bytes as UTF-8, where a plain string would be read in the
  // platform's narrow encoding.
  const std::filesystem::path path =
      std::filesystem::absolute(std::u8string(log_file.begin(), log_file.end()), error);
  if (error) return log_file;
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

base::Result<Prepared> Prepare(std::string_view proxy_url, std::stop_token stop) {
  // Comes first because the key store is looked up by the DeviceID it yields.
  auto config = config::LoadEnrolled();
  if (!config) return std::unexpected(config.error());
  auto credentials = keystore::LoadTLS(config->DeviceID);
  if (!credentials) return std::unexpected(credentials.error());
  // A proxy given by the caller wins over the environment.
  auto proxy = transport::ParseProxyUrl(proxy_url.empty() ? env::Proxy() : std::string(proxy_url));
  if (!proxy) return std::unexpected(proxy.error());
  Prepared prepared{
      .config = *config,
      .settings = {.quic = {.credentials = *credentials, .server_name = {}, .alpn = "velto/1"},
                   .wss = {.credentials = *credentials, .server_name = {}, .alpn = {}},
                   .proxy = *proxy},
      .hostname = platform::HostName(),
  };
  (void)platform::WriteStandardOutput(
      fmt::format("velto up — connecting to {}\n", config->RelayURL));
  if (*proxy) base::log::Printf("[transport] WSS fallback through proxy {}", (*proxy)->Address());
  // A refused version fails start-up here, before any connection attempt.
  if (auto allowed = checkVersionAtStartup(*config, stop); !allowed)
    return std::unexpected(allowed.error());
  return prepared;
}

}  // namespace

base::Result<AgentEnd> RunAgent(const std::string& log_file, std::stop_token stop,
                                std::string_view proxy_url) {
  if (!log_file.empty()) {
    if (auto teed = platform::TeeLogsTo(log_file); !teed) return std::unexpected(teed.error());
  }
  // Declared before publication and so destroyed after it: the lock is still held when publishing
  // ends.
  auto lock = singleton::Acquire();
  if (!lock) {
    if (lock.error().Is(base::ErrorKind::AlreadyRunning)) return std::unexpected(AlreadyRunning());
    return std::unexpected(lock.error());
  }
  auto published_path = status::PublishedPath();
  if (!published_path) return std::unexpected(published_path.error());
  // Only the instance holding the lock writes the file; its last word is "stopped", with the
  // reason when start-up fails.
  const status::Publication publication(*published_path, AbsoluteLogPath(log_file));
  auto prepared = Prepare(proxy_url, stop);
  if (!prepared) {
    // Must happen while publication is alive, so that the reason can still be published.
    status::SetStopped(prepared.error().text());
    return std::unexpected(prepared.error());
  }
  return ConnectUntilEnd(prepared->config, prepared->settings, prepared->hostname, std::move(stop));
}

}  // namespace velto::agent
