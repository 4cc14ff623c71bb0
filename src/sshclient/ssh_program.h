#pragma once
// The system's OpenSSH client, pointed at the local end of a tunnel.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace velto::sshclient {

struct SshTarget {
  std::uint16_t port = 0;        // the loopback listener's
  std::string host_key_alias;    // the device id: the name its host key is pinned under
  std::string known_hosts_file;  // our own, so pinned device keys never mix with the user's hosts
  std::string identity;          // "-i" when non-empty
  std::string user;              // "-l" when non-empty
  std::vector<std::string> remote_command;
};

// The ssh arguments for target. The device's host key is trusted on first use and must stay the
// same afterwards: ssh refuses a changed key with its own message.
std::vector<std::string> SshArguments(const SshTarget& target);

// Forwards every write to w and returns its result; onFirst (when set) is called before every
// non-empty write, so it sees the first output byte before anyone else.
struct firstByteWriter {
  std::function<base::Status(std::string_view)> w;
  std::function<void()> onFirst;

  base::Status Write(std::string_view data) const;
};

// Milliseconds since a start, recorded once: the first Record wins and later ones change nothing,
// whichever thread makes them.
class ElapsedOnce {
 public:
  explicit ElapsedOnce(std::chrono::steady_clock::time_point start) : start_(start) {}
  void Record();
  // Read it once every thread that may Record has finished.
  std::chrono::milliseconds elapsed() const { return elapsed_; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::once_flag once_;
  std::chrono::milliseconds elapsed_{0};
};

// Runs ssh (the program at path) with args; its standard output goes to ours through a
// firstByteWriter that records first_output. When ssh ends without having written anything,
// first_output is recorded then.
base::Result<platform::ExitStatus> RunSsh(const std::string& path,
                                          const std::vector<std::string>& args,
                                          ElapsedOnce& first_output);

}  // namespace velto::sshclient
