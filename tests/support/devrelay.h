#pragma once
// The development relay (VELTO_DEVRELAY names its binary) as a child process on free loopback
// ports, with a state directory of its own, and a client for its admin API; stopped when destroyed.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velto::test_support {

class DevRelay {
 public:
  // The binary named by VELTO_DEVRELAY; empty when the variable is unset.
  static std::string Binary();

  // Starts the relay with extra flags and waits for its readiness line; throws on failure.
  explicit DevRelay(const std::vector<std::string>& flags = {});
  ~DevRelay();
  DevRelay(const DevRelay&) = delete;
  DevRelay& operator=(const DevRelay&) = delete;

  // Addresses from the readiness line (host:port): "control", "quic", "wss", "gateway", "admin",
  // and "fake.<name>" for each fake service started with -fake.
  const std::string& address(const std::string& listener) const { return addresses_.at(listener); }
  int port(const std::string& listener) const;
  std::string control_url() const { return "http://" + address("control"); }
  std::string wss_url() const { return "wss://" + address("wss") + "/ws/agent"; }
  const std::filesystem::path& state_dir() const { return state_dir_.path(); }
  // What the relay logged so far.
  std::string log() const { return ReadFile(state_dir() / "devrelay.log"); }

  // Stops the relay and starts it again on the same addresses with the same state and flags. The
  // old process ends without closing its connections, as a crashed relay would.
  void Restart();

  // The admin API: GET, or POST with a JSON body. Throws unless the answer is 200 with JSON.
  base::json::Value Get(const std::string& path) const;
  base::json::Value Post(const std::string& path, const base::json::Value& body) const;

  // The open, registered agent connections, waiting up to wait_s seconds for a first one
  // (filters as the admin API takes them, e.g. "&transport=wss").
  base::json::Value AgentConnections(int wait_s, const std::string& filters = "") const;

 private:
  void Start(const std::vector<std::string>& listeners);
  void Stop();

  // Declared first, so that it outlives the relay writing to it.
  TempDir state_dir_{"velto-devrelay-"};
  std::vector<std::string> flags_;
  std::unique_ptr<ChildProcess> process_;
  std::map<std::string, std::string> addresses_;
};

}  // namespace velto::test_support
