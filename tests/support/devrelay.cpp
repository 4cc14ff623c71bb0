/*
 * Runs the relay binary as a child process and talks to its admin API over HTTP. Start launches it
 * with standard output going to a ready file, waits for a line there and parses the listener
 * addresses from it; the other methods look them up in addresses_. Stop leaves that map alone,
 * which is how Restart can ask for the same addresses again. Failures to start or to answer are
 * thrown with the log or response text included.
 */
#include "support/devrelay.h"

#include <signal.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <httplib.h>

namespace velto::test_support {
namespace {

using namespace std::chrono_literals;

// Only there so that a relay that never gets ready cannot hang the suite.
constexpr auto kReadyGuard = 60s;
// Longer than the longest wait= the admin API accepts.
constexpr auto kAdminReadLimit = 90s;
// Each name serves both as a command-line flag, with a dash in front, and as a key in addresses_.
const std::vector<std::string> kListeners = {"control", "quic", "wss", "gateway", "admin"};

std::pair<std::string, int> HostPort(const std::string& address) {
  const auto colon = address.rfind(':');
  return {address.substr(0, colon), std::stoi(address.substr(colon + 1))};
}

base::json::Value Answer(const httplib::Result& result, const std::string& what) {
  // A result without a response has no status to read, so this check comes first.
  if (!result) throw std::runtime_error(what + ": " + httplib::to_string(result.error()));
  if (result->status != 200) {
    throw std::runtime_error(what + ": status " + std::to_string(result->status) + ": " +
                             result->body);
  }
  return base::json::Value::parse(result->body);
}

}  // namespace

std::string DevRelay::Binary() {
  const char* path = std::getenv("VELTO_DEVRELAY");
  return path != nullptr ? path : "";
}

DevRelay::DevRelay(const std::vector<std::string>& flags) : flags_(flags) {
  std::vector<std::string> listeners;
  for (const auto& name : kListeners) listeners.insert(listeners.end(), {"-" + name, "0"});
  Start(listeners);
}

DevRelay::~DevRelay() { Stop(); }

int DevRelay::port(const std::string& listener) const { return HostPort(address(listener)).second; }

void DevRelay::Start(const std::vector<std::string>& listeners) {
  const auto ready_file = state_dir() / "ready";
  // The child appends to this file, so after a restart the old line would end the wait at once and
  // be parsed as the new one.
  std::filesystem::remove(ready_file);
  std::vector<std::string> args = {Binary(), "-state", state_dir().string()};
  args.insert(args.end(), listeners.begin(), listeners.end());
  args.insert(args.end(), flags_.begin(), flags_.end());
  process_ = std::make_unique<ChildProcess>(
      args,
      ChildProcess::Options{.env = {}, .out = ready_file, .err = state_dir() / "devrelay.log"});
  // The newline shows that the line is complete; reading earlier could cut an address short.
  if (!WaitForText(ready_file, "\n", kReadyGuard)) {
    throw std::runtime_error("devrelay did not get ready: " + log());
  }
  const std::string line = ReadFile(ready_file);
  if (!line.starts_with("devrelay ready "))
    throw std::runtime_error("devrelay did not start: " + line + log());
  std::istringstream items(line.substr(std::string("devrelay ready ").size()));
  std::string item;
  while (items >> item) {
    const auto eq = item.find('=');
    if (eq != std::string::npos) addresses_[item.substr(0, eq)] = item.substr(eq + 1);
  }
}

void DevRelay::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  if (!process_->Wait(10s)) process_->Kill();
  process_.reset();
}

void DevRelay::Restart() {
  // The old process has to be gone first, since the new one binds the same ports.
  Stop();
  std::vector<std::string> listeners;
  for (const auto& name : kListeners)
    listeners.insert(listeners.end(), {"-" + name, address(name)});
  Start(listeners);
}

base::json::Value DevRelay::Get(const std::string& path) const {
  const auto [host, port] = HostPort(address("admin"));
  httplib::Client admin(host, port);
  admin.set_read_timeout(kAdminReadLimit);
  return Answer(admin.Get(path), "GET " + path);
}

base::json::Value DevRelay::Post(const std::string& path, const base::json::Value& body) const {
  const auto [host, port] = HostPort(address("admin"));
  httplib::Client admin(host, port);
  admin.set_read_timeout(kAdminReadLimit);
  return Answer(admin.Post(path, body.dump(), "application/json"), "POST " + path);
}

base::json::Value DevRelay::AgentConnections(int wait_s, const std::string& filters) const {
  // The filters are appended as they are, so a non-empty one must begin with "&".
  return Get("/admin/connections?open=1&registered=1&role=agent&wait=" + std::to_string(wait_s) +
             filters)
      .at("connections");
}

}  // namespace velto::test_support
