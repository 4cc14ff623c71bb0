#pragma once
// A real OpenSSH server on a free loopback port, run as the current user from a temporary directory
// of its own that holds its host key and one client key it lets log in. Killed, with every
// connection it has forked, when destroyed.
#include <filesystem>
#include <optional>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velto::test_support {

class Sshd {
 public:
  // Returns once the server accepts connections; throws with sshd's own words when it cannot start.
  Sshd();
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  int port() const { return port_; }
  // The private key of the client the server lets log in as the current user.
  std::filesystem::path client_key() const { return dir_ / "client_key"; }

 private:
  // Whether the server now listens on port_; false when the port was taken in the meantime.
  bool Start(const std::filesystem::path& log);

  TempDir dir_;
  int port_ = 0;
  std::optional<ChildProcess> process_;
};

}  // namespace velto::test_support
