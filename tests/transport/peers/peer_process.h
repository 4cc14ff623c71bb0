#pragma once
// A helper program the tests talk to (the Go transport peer, the dev relay): started with its
// arguments, ready once it prints its "ready" line, stopped when the object goes away. Its
// standard output is read line by line; its standard error passes through to the test's.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "support/child_process.h"

namespace velto::peers {

class PeerProcess {
 public:
  // Runs program with args and waits for the first line that starts with ready_prefix.
  static base::Result<std::unique_ptr<PeerProcess>> Start(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          std::string_view ready_prefix = "ready ");
  // Runs the Go transport peer ("ready <address>").
  static base::Result<std::unique_ptr<PeerProcess>> Transport(const std::vector<std::string>& args);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The ready line without its prefix: for the transport peer, the address it listens on.
  const std::string& ready() const { return ready_; }

  // Waits for the next line "event <text>" whose text starts with prefix and returns the text.
  // Earlier events that do not match are skipped. Fails when the program ends first.
  base::Result<std::string> WaitEvent(std::string_view prefix);

 private:
  explicit PeerProcess(int out_fd) : out_fd_(out_fd) {}
  base::Result<std::string> ReadLine();

  int out_fd_;
  std::optional<test_support::ChildProcess> child_;
  std::string pending_;
  std::string ready_;
};

}  // namespace velto::peers
