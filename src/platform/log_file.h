#pragma once
// The agent's log file: made the process's standard output and standard error, so everything the
// process prints lands in it, and kept from growing without bound while the process runs.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velto::platform {

namespace log_file {
class Target;
}  // namespace log_file

// One file at path, at most max_bytes long give or take the write that crosses the limit, and one
// older one at path + ".1". Once a write takes the file past max_bytes, the file is renamed to
// path + ".1" (replacing an older one) and a new file takes its place, also as standard output and
// standard error. Every write lands whole in one of the two files, never in both.
class LogFile {
 public:
  // Opens path for appending, creating it owner-only (0600), and makes it the process's standard
  // output and standard error for the rest of the process's life. A file already larger than
  // max_bytes is first renamed to path + ".1".
  static base::Result<std::unique_ptr<LogFile>> Open(const std::string& path,
                                                     std::uint64_t max_bytes);
  // Standard output and standard error stay pointed at the file.
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends text, from any thread. What others write straight to standard output or standard
  // error counts towards the size the next time.
  void Write(std::string_view text);

 private:
  LogFile(std::string path, std::uint64_t max_bytes, std::unique_ptr<log_file::Target> current);
  // Renames the file to path + ".1" and opens a new one once it is larger than max_bytes. When
  // either step fails, writing goes on in the file as it is, and the next write tries again.
  void RotateWhenFull();

  const std::string path_;
  const std::uint64_t max_bytes_;
  std::mutex mutex_;
  std::unique_ptr<log_file::Target> current_;
  // The file before, now at path + ".1": a thread may still be writing to it through the standard
  // handle it fetched before the switch, so it is closed only at the next rotation.
  std::unique_ptr<log_file::Target> previous_;
};

// The size above which the agent's log file is renamed to ".1" and a new one begun.
inline constexpr std::uint64_t kMaxLogBytes = 8 * 1024 * 1024;

// Makes path the process's standard output, standard error and log, for the rest of its life, its
// folder made first when missing. The file is renamed to path + ".1" (replacing an older one)
// whenever it grows past max_bytes, at start and while the process runs, so the two stay within
// about twice that. Errors: "log directory: <cause>", "open log file: <cause>".
base::Status TeeLogsTo(const std::string& path, std::uint64_t max_bytes = kMaxLogBytes);

// The machine's host name; empty when it cannot be read.
std::string HostName();

}  // namespace velto::platform
