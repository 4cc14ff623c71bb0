/*
 * Launches one agent process, Go or velto, against a relay and returns from the constructor only
 * once the relay lists a connection over the wanted transport. Login comes first, since either
 * agent is started on the home it sets up. Exactly one of go_ and ours_ is set, and pid() and
 * Output() choose between them by go_.
 */
#include "bench/e2e/agents.h"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "bench/e2e/local_service.h"
#include "support/devrelay.h"

namespace velto::bench {

using test_support::ChildProcess;

std::string GoAgentBinary() {
  const char* path = std::getenv("VELTO_GOAGENT");
  return path == nullptr ? "" : path;
}

RunningAgent::RunningAgent(test_support::DevRelay& relay, const LocalService& service,
                           const std::string& transport, bool go,
                           const std::optional<RelayPath>& path) {
  const std::string wss_url = path ? path->wss_url : relay.wss_url();
  home_.Login(relay, "bench-box", path ? path->quic : "");
  if (go) {
    std::vector<std::string> argv{GoAgentBinary(), "-home", home_.home().string(), "-service",
                                  fmt::format("{}={}", service.name(), service.port())};
    // The Go agent takes the WebSocket address as a flag, and only for wss; velto's own gets it
    // through the environment for both transports.
    if (transport == "wss") argv.insert(argv.end(), {"-wss", wss_url});
    const auto log = home_.root() / "goagent.log";
    go_ = std::make_unique<ChildProcess>(
        argv, ChildProcess::Options{.env = home_.Env(), .out = log, .err = log});
  } else {
    ours_ = std::make_unique<test_support::VeltoAgent>(
        home_, std::vector<std::string>{},
        test_support::EnvChanges{{"VELTO_RELAY_WSS_URL", wss_url}});
  }
  const auto connections = relay.AgentConnections(60, "&transport=" + transport);
  if (connections.empty()) {
    throw std::runtime_error(fmt::format("the {} agent did not connect over {}: {}",
                                         go ? "Go" : "velto", transport, Output()));
  }
  (void)relay.Get("/admin/frames?type=service_report&direction=in&wait=10");
}

// Members go in reverse order of declaration, so the process objects are destroyed before the home
// they run in.
RunningAgent::~RunningAgent() = default;

int RunningAgent::pid() const { return go_ ? go_->pid() : ours_->pid(); }

std::string RunningAgent::Output() const {
  return go_ ? test_support::ReadFile(home_.root() / "goagent.log") : ours_->err();
}

}  // namespace velto::bench
