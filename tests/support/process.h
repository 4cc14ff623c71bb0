#pragma once
// Runs a program as a real child process and collects what it wrote to each stream, for tests of a
// program's texts, streams and exit status.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::test_support {

struct ProcessOptions {
  // Changes to the test's own environment: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env = {};
  // Written to the child's standard input, which is closed afterwards (at once when empty).
  std::string input = {};
  // A child still running then is killed; this only keeps a hanging child from stalling the suite.
  std::chrono::milliseconds time_limit = std::chrono::seconds(60);
};

struct ProcessResult {
  int exit_status = -1;  // -1 unless the process exited normally
  std::string out;
  std::string err;
  bool timed_out = false;
};

// argv[0] is the program, looked up on PATH when it contains no slash.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The test's environment with changes applied (a value sets the variable, nullopt removes it), as
// "NAME=value" entries for a child.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::optional<std::string>>& changes);
// The argv/envp form of strings: pointers into them, ending with a null pointer.
std::vector<char*> Pointers(std::vector<std::string>& strings);

// The path of a program in the build directory, such as BuiltProgram("velto").
std::string BuiltProgram(std::string_view name);

}  // namespace velto::test_support
