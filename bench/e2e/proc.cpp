#include "bench/e2e/proc.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velto::bench {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path + ": the process is gone");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number of a "Name:   1234 kB" line of /proc/<pid>/status.
double StatusNumber(const std::string& status, const std::string& name) {
  const auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) throw std::runtime_error("no " + name + " in /proc/<pid>/status");
  return std::stod(status.substr(at + name.size() + 2));
}

// A line given in kB, in 10^6 bytes.
double StatusMB(const std::string& status, const std::string& name) {
  return StatusNumber(status, name) * 1024 / 1e6;
}

int OpenFiles(const std::string& dir) {
  int count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir + "/fd", error), end; !error && it != end;
       it.increment(error))
    ++count;
  if (error) throw std::runtime_error("cannot list " + dir + "/fd: " + error.message());
  return count;
}

}  // namespace

ProcessUsage ReadUsage(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string status = Slurp(dir + "/status");
  const std::string stat = Slurp(dir + "/stat");
  // The fields after the command name, which sits in parentheses and may hold spaces: state is
  // field 3, utime and stime fields 14 and 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {StatusMB(status, "VmRSS"),
          StatusMB(status, "VmHWM"),
          StatusMB(status, "RssAnon"),
          (utime + stime) / ticks,
          static_cast<int>(StatusNumber(status, "Threads")),
          OpenFiles(dir)};
}

}  // namespace velto::bench
