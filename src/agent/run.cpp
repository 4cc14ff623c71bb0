#include "agent/run.h"

#include <array>
#include <condition_variable>
#include <mutex>

#include "agent/connection.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "buildinfo/settings.h"
#include "httpclient/httpclient.h"
#include "keystore/keystore.h"
#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "singleton/singleton.h"
#include "status/publish.h"
#include "status/status.h"

namespace velto::agent {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMaxLogSize = 8 * 1024 * 1024;
constexpr auto kVersionCheckLimit = 5s;
constexpr auto kReconnectPause = 5s;

std::array<int, 3> ParseVersion(std::string_view text) {
  std::array<int, 3> parts{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < parts.size(); ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') break;
      ++i;
    }
    const std::size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 100'000'000) value = value * 10 + (text[i++] - '0');
    if (i == start) break;
    parts[part] = value;
  }
  return parts;
}

// Waits for the pause before the next attempt; false when a stop was requested first.
bool PauseBeforeReconnecting(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never_notified;
  std::unique_lock lock(mutex);
  never_notified.wait_for(lock, stop, kReconnectPause, [] { return false; });
  return !stop.stop_requested();
}

// Connects until a stop or a forced upgrade, keeping the status record up to date.
AgentEnd ConnectUntilEnd(const config::Config& config, const TLSSettings& settings, const std::string& hostname,
                         std::stop_token stop) {
  while (true) {
    status::SetConnecting(config.RelayURL);
    const SessionEnd ended = connectAndRun(config, config.RelayURL, settings, hostname, stop);
    if (ended.how == Ending::Stopped || stop.stop_requested()) {
      status::SetStopped("");
      return AgentEnd::Stopped;
    }
    if (ended.how == Ending::ForcedUpgrade) {
      status::SetStopped(ended.error.text());
      return AgentEnd::ForcedUpgrade;
    }
    status::SetDisconnected(ended.error.text());
    base::log::Printf("connection lost: {} — reconnecting in 5s", ended.error.text());
    if (!PauseBeforeReconnecting(stop)) {
      status::SetStopped(ended.error.text());
      return AgentEnd::Stopped;
    }
  }
}

}  // namespace

std::string UpgradeCommand() { return fmt::format("curl {}/install.sh | sh", buildinfo::kInstallScriptURL); }

base::Error ForcedUpgradeError() {
  return base::Error(fmt::format("agent {} is below the minimum required version", buildinfo::kVersion));
}

std::string ForcedUpgradeNotice() {
  return fmt::format("\nFATAL: {}.\nRun: {}\n\n", ForcedUpgradeError().text(), UpgradeCommand());
}

base::Result<std::string> PublishedStatusPath() {
  auto dir = config::Dir();
  if (!dir) return std::unexpected(dir.error());
  return platform::JoinPath(*dir, status::kPublishedFileName);
}

bool semverLt(std::string_view a, std::string_view b) { return ParseVersion(a) < ParseVersion(b); }

base::Status teeLogsTo(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  if (slash != std::string::npos && slash > 0) {
    if (auto made = platform::CreateDirectories(path.substr(0, slash)); !made) {
      return base::Wrap("log directory: ", made.error());
    }
  }
  platform::RotateLogFile(path, kMaxLogSize);
  if (auto redirected = platform::RedirectOutputToFile(path); !redirected) {
    return base::Wrap("open log file: ", redirected.error());
  }
  return base::Ok();
}

base::Status checkVersionAtStartup(const config::Config& config, std::stop_token stop) {
  httpclient::Request request;
  request.url = config.ControlURL + "/v1/agent/version";
  request.timeout = kVersionCheckLimit;
  request.stop = stop;
  auto response = httpclient::Send(request);
  if (!response && stop.stop_requested()) return base::Ok();  // the stop ends the agent; nothing to tell
  if (!response) {
    base::log::Printf("[upgrade] version check skipped: {}", response.error().text());
    return base::Ok();
  }
  // The status code is not looked at: a body that decodes is obeyed whatever came with it.
  auto answer = base::json::Object::Parse(response->body);
  std::string latest, minimum;
  if (!answer || !answer->Read("latestVersion", latest) || !answer->Read("minVersion", minimum)) return base::Ok();
  if (!minimum.empty() && semverLt(buildinfo::kVersion, minimum)) {
    return base::Failf("agent {} is below the minimum required version {} — reinstall: {}", buildinfo::kVersion,
                       base::Quote(minimum), UpgradeCommand());
  }
  if (!latest.empty() && latest != buildinfo::kVersion) {
    base::log::Printf("[upgrade] version {} available (running {}) — run: {}", base::Quote(latest), buildinfo::kVersion,
                      UpgradeCommand());
  }
  return base::Ok();
}

base::Result<AgentEnd> RunAgent(const std::string& log_file, std::stop_token stop) {
  if (!log_file.empty()) {
    if (auto teed = teeLogsTo(log_file); !teed) return std::unexpected(teed.error());
  }
  auto lock = singleton::Acquire();
  if (!lock) {
    if (lock.error().Is(base::ErrorKind::AlreadyRunning)) {
      return base::Fail("velto is already running on this machine.\n\nCheck it with:  velto service status");
    }
    return std::unexpected(lock.error());
  }
  auto config = config::Load();
  if (!config) return std::unexpected(config.error());
  auto credentials = keystore::LoadTLS(config->DeviceID);
  if (!credentials) return std::unexpected(credentials.error());
  const TLSSettings settings{
      .quic = {.credentials = *credentials, .server_name = {}, .alpn = "velto/1"},
      .wss = {.credentials = *credentials, .server_name = {}, .alpn = {}},
  };
  const std::string hostname = platform::HostName();
  (void)platform::WriteStandardOutput(fmt::format("velto up — connecting to {}\n", config->RelayURL));
  if (auto allowed = checkVersionAtStartup(*config, stop); !allowed) return std::unexpected(allowed.error());

  auto published_path = PublishedStatusPath();
  if (!published_path) return std::unexpected(published_path.error());
  // Only the instance holding the lock writes the file; its last word is "stopped".
  const status::Publication publication(*published_path);
  return ConnectUntilEnd(*config, settings, hostname, std::move(stop));
}

}  // namespace velto::agent
