#pragma once
// A program running in the background as a child of the test, with its standard output and
// standard error in files; killed and reaped when destroyed.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::test_support {

class ChildProcess {
 public:
  struct Options {
    // Changes to the test's own environment: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env = {};
    // Where standard output and standard error are appended; the same path for both is fine.
    std::filesystem::path out;
    std::filesystem::path err;
  };

  // argv[0] is the program's path. Throws when it cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // Sends sig while the child runs.
  void Signal(int sig);
  // The exit code once the child has ended (128 + the signal when a signal ended it), or nullopt
  // when it still runs after limit.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Kills the child (SIGKILL) unless it has ended, and reaps it.
  void Kill();

 private:
  int pid_ = -1;
  std::optional<int> exit_code_;
};

// The whole file as text; empty when it does not exist.
std::string ReadFile(const std::filesystem::path& path);

// Polls done until it holds; false when limit passes first.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Polls the file until it contains text; false when limit passes first.
bool WaitForText(const std::filesystem::path& path, std::string_view text, std::chrono::milliseconds limit);

}  // namespace velto::test_support
