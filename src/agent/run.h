#pragma once
// The agent itself: shared by the foreground `velto up` and the background daemon.
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::agent {

// How a RunAgent that started ended.
enum class AgentEnd {
  Stopped,        // on request, with the relay connection closed
  ForcedUpgrade,  // the relay no longer accepts this version; ForcedUpgradeNotice() says so
};

// Runs the agent: log file, single-instance lock, enrollment, TLS settings, version check, then
// connects with 5 s between attempts until a stop is requested or the relay demands an upgrade.
// Fails only when start-up fails. The live state is kept in the status record and published in
// status::PublishedPath() from the moment the lock is held. proxy_url ("http://[user:password@]
// host:port") sends the WSS fallback through an HTTP proxy; empty means VELTO_PROXY, which may be
// empty too (no proxy).
base::Result<AgentEnd> RunAgent(const std::string& log_file, std::stop_token stop,
                                std::string_view proxy_url = {});

}  // namespace velto::agent
