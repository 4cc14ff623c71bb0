#pragma once
// The agents the benchmark puts behind the relay, one at a time: velto's own (`velto up`) and the
// Go reference agent (bench/e2e/goagent, built by scripts/bench.sh), each enrolled with a fresh
// home by the real `velto login`.
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/velto_home.h"

namespace velto::bench {

class LocalService;

// The Go reference agent's binary, named by VELTO_GOAGENT; empty when the variable is unset.
std::string GoAgentBinary();

// Where an agent dials the relay when not at the relay's own addresses: a proxy in front of them.
struct RelayPath {
  std::string quic;     // host:port
  std::string wss_url;  // wss://host:port/ws/agent
};

class RunningAgent {
 public:
  // Starts the agent over transport ("quic", or "wss" on a relay whose QUIC is blocked), by path
  // where given, and waits until the relay has its service report; throws when it does not come.
  RunningAgent(test_support::DevRelay& relay, const LocalService& service,
               const std::string& transport, bool go,
               const std::optional<RelayPath>& path = std::nullopt);
  ~RunningAgent();
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

  int pid() const;
  const std::string& device_id() const { return home_.device_id(); }
  // What the agent printed so far (its log).
  std::string Output() const;

 private:
  test_support::VeltoHome home_;
  std::unique_ptr<test_support::VeltoAgent> ours_;
  std::unique_ptr<test_support::ChildProcess> go_;
};

}  // namespace velto::bench
