#pragma once
// The agent itself: shared by the foreground `velto up` and the background daemon.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace velto::agent {

// How a RunAgent that started ended.
enum class AgentEnd {
  Stopped,        // on request, with the relay connection closed
  ForcedUpgrade,  // the relay no longer accepts this version; ForcedUpgradeNotice() says so
};

// Runs the agent: log file, single-instance lock, enrollment, TLS settings, version check, then
// connects with 5 s between attempts until a stop is requested or the relay demands an upgrade.
// Fails only when start-up fails. The live state is kept in the status record and published in
// PublishedStatusPath() from the moment the lock is held. proxy_url ("http://[user:password@]
// host:port") sends the WSS fallback through an HTTP proxy; empty means VELTO_PROXY, which may be
// empty too (no proxy).
base::Result<AgentEnd> RunAgent(const std::string& log_file, std::stop_token stop, std::string_view proxy_url = {});

// The command that installs the current version, quoted in every upgrade message.
std::string UpgradeCommand();

// The error a forced upgrade ends a connection with.
base::Error ForcedUpgradeError();

// What the user is told on standard error when the relay demands an upgrade.
std::string ForcedUpgradeNotice();

// The file the running agent publishes its state in, next to the configuration.
base::Result<std::string> PublishedStatusPath();

// The size above which the log file is renamed to ".1" and a new one begun.
inline constexpr std::uint64_t kMaxLogBytes = 8 * 1024 * 1024;

// Makes path the process's standard output, standard error and log, for the rest of its life. The
// file is renamed to path + ".1" (replacing an older one) whenever it grows past max_bytes, at
// start and while the agent runs, so the two stay within about twice that.
base::Status teeLogsTo(const std::string& path, std::uint64_t max_bytes = kMaxLogBytes);

// Asks the control plane whether this version may still run (5 s limit). Unreachable or garbled
// answers only log; a minimum version above ours is an error. A stop request ends the check at
// once, as passed.
base::Status checkVersionAtStartup(const config::Config& config, std::stop_token stop = {});

// Compares "major.minor.patch" prefixes numerically; what does not parse counts as 0.
bool semverLt(std::string_view a, std::string_view b);

}  // namespace velto::agent
