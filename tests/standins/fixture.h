#pragma once
// What the stand-in tests share: task files written as Task Scheduler reads them, a program of a
// name no other test uses that sleeps until it is killed, and runs of the built stand-ins.
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace velto::test_support {

// The parts of a task file the stand-in reads; values are written into the XML as they are, so
// they may hold references.
struct TaskFile {
  std::string command{};
  std::string arguments{};
  std::string principal_user{};
  std::string logon_user{};
  std::string logon_enabled = "true";
};

// The task file's text (UTF-8, before encoding).
std::string TaskDocument(const TaskFile& task);

// A copy of sleep named standin-sleeper-<random> in its own directory; every process of that
// name is killed when it goes away, whoever started it.
class Sleeper {
 public:
  Sleeper();
  ~Sleeper();
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  // The ids of the running processes of this program (read from /proc, not through a stand-in).
  std::vector<int> Pids() const;
  void KillAll() const;

 private:
  TempDir dir_{"velto-sleeper-"};
  std::string name_;
  std::string path_;
};

// Runs the built stand-in program (schtasks, tasklist, taskkill) with args and its output
// captured. A run still going after a generous deadline fails the test, and sleeper's processes are
// killed so that the run (held up by a program that kept our output) can end.
platform::CapturedRun RunStandin(std::string_view program, const std::vector<std::string>& args,
                                 const Sleeper& sleeper);

// Whether the process still runs (a zombie does not).
bool Running(int pid);

}  // namespace velto::test_support
