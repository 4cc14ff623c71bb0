#pragma once
// The status record for other processes: a small JSON file the running agent rewrites on every
// change, and its reader. The file is replaced in one step, so a reader sees a whole record.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "base/error.h"
#include "status/status.h"

namespace velto::status {

// The name of the file, in the private configuration directory.
inline constexpr const char* kPublishedFileName = "agent-status.json";

// The file the running agent publishes its state in: kPublishedFileName in the configuration
// directory.
base::Result<std::string> PublishedPath();

// Files larger than this are not the agent's and are not read.
inline constexpr std::size_t kMaxPublishedSize = 64 * 1024;

// While it lives, the record is written to path now and after every change, with this process's
// id, the agent's log file (empty when its output stays on its console), the ports of the services
// (the agent's own VELTO_SERVICES included) and the time of writing.
// One at a time per process. A failed write is logged (once until a
// write succeeds again) and never stops the agent.
class Publication {
 public:
  explicit Publication(std::string path, std::string log_file = {});
  ~Publication();
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;
};

// RFC 3339 in UTC, to the second ("2026-01-02T03:04:05Z"): how the file writes its times.
std::string FormatTime(std::chrono::system_clock::time_point t);

struct PublishedStatus {
  Snapshot record;  // State "stopped" whenever running is false
  int pid = 0;
  std::string log_file;
  std::map<std::string, int> ports;  // of the record's services
  std::chrono::system_clock::time_point written_at;
  // An agent of this session holds the single-instance lock, and the process that wrote the file
  // is alive and has not stopped.
  bool running = false;
  // Why the file could not be used ("no agent status at <path>", "agent status <path>: <cause>");
  // empty when it was read.
  std::string error;
};

// What the file at path says. A missing, oversized or malformed file, one whose process is gone, or
// one left behind while no agent holds the lock (a killed agent's), reads as not running.
PublishedStatus ReadPublished(const std::string& path);

}  // namespace velto::status
