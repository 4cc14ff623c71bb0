#pragma once
// Runs a program as a real child process to its end and collects what it wrote to each stream, for
// tests of a program's texts, streams and exit status.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.h"

namespace velto::test_support {

struct ProcessOptions {
  EnvChanges env = {};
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

// What /proc/<pid>/status says about a process's threads and memory; zeros for what it does not
// say.
struct ProcessStatus {
  int threads = 0;
  std::int64_t rss_kib = 0;   // VmRSS: pages in memory
  std::int64_t data_kib = 0;  // VmData: private address space, touched or not
};
ProcessStatus ReadProcessStatus(int pid);

// The ids of the running processes, in increasing order.
std::vector<int> ProcessIds();

// The processes whose command line holds text (a test's own folder, say): what a test started
// detached and must end itself.
std::vector<int> ProcessesMentioning(std::string_view text);

// The path of a program in the build directory, such as BuiltProgram("velto").
std::string BuiltProgram(std::string_view name);

}  // namespace velto::test_support
