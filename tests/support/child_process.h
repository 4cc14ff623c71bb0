#pragma once
// A program running as a child of the test: started with the test's environment changed as asked
// and its standard streams where asked; killed and reaped when destroyed. RunProcess (process.h)
// runs one to its end on top of this.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace velto::test_support {

// Changes to the test's own environment: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Where one of the child's standard streams goes: a file (appended to, or read from for standard
// input), a descriptor of the test's, or, when neither is given, the test's own stream.
struct Stream {
  Stream() = default;
  Stream(std::filesystem::path file)
      : file(std::move(file)) {}  // NOLINT: a path reads as a stream's file
  static Stream Descriptor(int fd) {
    Stream stream;
    stream.fd = fd;
    return stream;
  }

  std::filesystem::path file;
  int fd = -1;
};

class ChildProcess {
 public:
  struct Options {
    EnvChanges env = {};
    // The same file for standard output and standard error is fine: both go to one open file.
    Stream out = {};
    Stream err = {};
    Stream in = Stream("/dev/null");
  };

  // argv[0] is the program, looked up on PATH when it contains no slash. Throws when it cannot be
  // started.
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
  // Whether the child has ended by exiting rather than by a signal.
  bool Exited() const;
  // Kills the child (SIGKILL) unless it has ended, and reaps it.
  void Kill();

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// Polls done until it holds; false when limit passes first.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Polls the file until it contains text; false when limit passes first.
bool WaitForText(const std::filesystem::path& path, std::string_view text,
                 std::chrono::milliseconds limit);

}  // namespace velto::test_support
