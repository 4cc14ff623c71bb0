#include "support/sshd.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/http_service.h"
#include "support/process.h"

namespace velto::test_support {
namespace {

using namespace std::chrono_literals;

// sshd cannot be given port 0, so a port found free a moment ago may be taken before it binds it:
// then it tries another. Only a machine short of ports runs out of tries.
constexpr int kPortTries = 5;
constexpr auto kStartLimit = 10s;
constexpr auto kOrphanLimit = 10s;

void MakeKey(const std::filesystem::path& file) {
  const auto made =
      RunProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", file.string()});
  if (made.exit_status != 0) throw std::runtime_error("ssh-keygen failed: " + made.out + made.err);
}

std::string Config(const TempDir& dir) {
  return "HostKey " + (dir / "host_key").string() + "\nAuthorizedKeysFile " +
         (dir / "authorized_keys").string() +
         "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication "
         "no\nKbdInteractiveAuthentication no\n"
         "PermitRootLogin prohibit-password\n";
}

// Every process below pid, each stopped before its own children are read so that none can start
// another unseen. sshd forks a process per connection, and those outlive a killed listener.
std::vector<int> StopDescendants(int pid) {
  std::vector<int> found;
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  for (int child = 0; children >> child;) {
    ::kill(child, SIGSTOP);
    found.push_back(child);
    const auto below = StopDescendants(child);
    found.insert(found.end(), below.begin(), below.end());
  }
  return found;
}

bool IsGone(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

}  // namespace

Sshd::Sshd() : dir_("velto-sshd-") {
  if (::geteuid() == 0)
    std::filesystem::create_directories("/run/sshd");  // root's sshd insists on it
  MakeKey(dir_ / "host_key");
  MakeKey(dir_ / "client_key");
  std::filesystem::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
  dir_.Write("sshd_config", Config(dir_));
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    if (Start(dir_ / ("sshd-" + std::to_string(attempt) + ".log"))) return;
  }
  throw std::runtime_error("sshd found no free loopback port in " + std::to_string(kPortTries) +
                           " tries");
}

Sshd::~Sshd() {
  if (!process_) return;
  process_->Signal(SIGSTOP);
  const std::vector<int> connections = StopDescendants(process_->pid());
  for (const int pid : connections) ::kill(pid, SIGKILL);
  process_.reset();
  // With the listener gone they are orphans that init reaps, in its own time: wait for it, so that
  // the test leaves no process behind.
  PollUntil([&] { return std::ranges::all_of(connections, IsGone); }, kOrphanLimit);
}

bool Sshd::Start(const std::filesystem::path& log) {
  port_ = UnusedPort();
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  process_.emplace(
      std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").string(),
                               "-o", "ListenAddress=" + address},
      ChildProcess::Options{.out = log, .err = log});
  // Logged once the socket listens: a connection made after it reaches this server and no other.
  const std::string ready = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
  const bool listening =
      PollUntil([&] { return ReadFile(log).contains(ready) || process_->Wait(0ms).has_value(); },
                kStartLimit) &&
      ReadFile(log).contains(ready);
  if (listening) return true;
  process_.reset();
  const std::string said = ReadFile(log);
  if (said.contains("Address already in use")) return false;
  throw std::runtime_error("sshd on " + address + " did not start: " + said);
}

}  // namespace velto::test_support
