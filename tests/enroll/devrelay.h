#pragma once
// The development relay (VELTO_DEVRELAY names its binary) as a child process on free loopback
// ports, with a state directory of its own; stopped when destroyed.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velto::testing {

class DevRelay {
 public:
  // The binary named by VELTO_DEVRELAY; empty when the variable is unset.
  static std::string Binary();

  // Starts the relay with extra flags and waits for its readiness line; throws on failure.
  explicit DevRelay(const std::vector<std::string>& flags = {});
  ~DevRelay();
  DevRelay(const DevRelay&) = delete;
  DevRelay& operator=(const DevRelay&) = delete;

  // Addresses from the readiness line: "control", "quic", "wss", "gateway", "admin" (host:port).
  const std::string& address(const std::string& listener) const { return addresses_.at(listener); }
  std::string control_url() const { return "http://" + address("control"); }
  const std::filesystem::path& state_dir() const { return state_dir_; }

 private:
  void Stop();

  std::filesystem::path state_dir_;
  int pid_ = -1;
  int output_fd_ = -1;
  std::map<std::string, std::string> addresses_;
};

}  // namespace velto::testing
