#include "agent/run.h"

#include <array>
#include <filesystem>
#include <memory>
#include <system_error>

#include "agent/connection.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/text.h"
#include "buildinfo/settings.h"
#include "env/variables.h"
#include "httpclient/httpclient.h"
#include "keystore/keystore.h"
#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "singleton/singleton.h"
#include "status/publish.h"
#include "status/status.h"
#include "transport/proxy.h"

namespace velto::agent {
namespace {

using namespace std::chrono_literals;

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
    if (ended.how == Ending::Unreachable) {
      base::log::Printf("can't reach relay {} ({}) — retrying in 5s", config.RelayURL, ended.error.text());
    } else {
      base::log::Printf("connection lost: {} — reconnecting in 5s", ended.error.text());
    }
    if (!base::SleepFor(stop, kReconnectPause)) {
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

base::Status teeLogsTo(const std::string& path, std::uint64_t max_bytes) {
  const auto slash = path.find_last_of("/\\");
  if (slash != std::string::npos && slash > 0) {
    if (auto made = platform::CreateDirectories(path.substr(0, slash)); !made) {
      return base::Wrap("log directory: ", made.error());
    }
  }
  auto opened = platform::LogFile::Open(path, max_bytes);
  if (!opened) return base::Wrap("open log file: ", opened.error());
  // The log is where the file's size is watched; the logger keeps the file open from now on.
  std::shared_ptr<platform::LogFile> file = std::move(*opened);
  base::log::SetOutput([file](std::string_view line) { file->Write(line); });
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

namespace {

// What every connection attempt shares, ready once start-up has gone through.
struct Prepared {
  config::Config config;
  TLSSettings settings;
  std::string hostname;
};

// Names the agent that holds the lock, as far as its published state tells.
base::Error AlreadyRunning() {
  std::string holder;
  if (auto path = PublishedStatusPath()) {
    const status::PublishedStatus live = status::ReadPublished(*path);
    if (live.running) holder = fmt::format("Its process id is {}. ", live.pid);
  }
  return base::Error(
      fmt::format("velto is already running on this machine.\n\n{}Check it with:  velto status", holder));
}

// The log file as other processes can find it, whatever their working directory.
std::string AbsoluteLogPath(const std::string& log_file) {
  if (log_file.empty()) return log_file;
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(std::u8string(log_file.begin(), log_file.end()), error);
  if (error) return log_file;
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

base::Result<Prepared> Prepare(std::string_view proxy_url, std::stop_token stop) {
  auto config = config::LoadEnrolled();
  if (!config) return std::unexpected(config.error());
  auto credentials = keystore::LoadTLS(config->DeviceID);
  if (!credentials) return std::unexpected(credentials.error());
  auto proxy = transport::ParseProxyUrl(proxy_url.empty() ? env::Proxy() : std::string(proxy_url));
  if (!proxy) return std::unexpected(proxy.error());
  Prepared prepared{
      .config = *config,
      .settings = {.quic = {.credentials = *credentials, .server_name = {}, .alpn = "velto/1"},
                   .wss = {.credentials = *credentials, .server_name = {}, .alpn = {}},
                   .proxy = *proxy},
      .hostname = platform::HostName(),
  };
  (void)platform::WriteStandardOutput(fmt::format("velto up — connecting to {}\n", config->RelayURL));
  if (*proxy) base::log::Printf("[transport] WSS fallback through proxy {}", (*proxy)->Address());
  if (auto allowed = checkVersionAtStartup(*config, stop); !allowed) return std::unexpected(allowed.error());
  return prepared;
}

}  // namespace

base::Result<AgentEnd> RunAgent(const std::string& log_file, std::stop_token stop, std::string_view proxy_url) {
  if (!log_file.empty()) {
    if (auto teed = teeLogsTo(log_file); !teed) return std::unexpected(teed.error());
  }
  auto lock = singleton::Acquire();
  if (!lock) {
    if (lock.error().Is(base::ErrorKind::AlreadyRunning)) return std::unexpected(AlreadyRunning());
    return std::unexpected(lock.error());
  }
  auto published_path = PublishedStatusPath();
  if (!published_path) return std::unexpected(published_path.error());
  // Only the instance holding the lock writes the file; its last word is "stopped", with the
  // reason when start-up fails.
  const status::Publication publication(*published_path, AbsoluteLogPath(log_file));
  auto prepared = Prepare(proxy_url, stop);
  if (!prepared) {
    status::SetStopped(prepared.error().text());
    return std::unexpected(prepared.error());
  }
  return ConnectUntilEnd(prepared->config, prepared->settings, prepared->hostname, std::move(stop));
}

}  // namespace velto::agent
