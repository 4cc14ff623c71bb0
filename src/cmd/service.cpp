#include <string>

#include <fmt/format.h>

#include "autostart/autostart.h"
#include "cmd/actions.h"
#include "cmd/live_state.h"

namespace velto::cmd {
namespace {

// The lines below the task's own: the agent's connection, device and shared services, as the
// running agent last published them.
void PrintLiveState(const status::PublishedStatus& live, bool task_running) {
  const status::Snapshot& record = live.record;
  if (!live.running) {
    if (task_running) {
      fmt::print("  Not connected: {}\n",
                 record.LastError.empty() ? "the agent is not running" : record.LastError);
    }
    return;
  }
  if (record.State == "connected") {
    fmt::print("  {}\n", ConnectedLine(record));
  } else if (!record.LastError.empty()) {
    fmt::print("  Not connected: {}\n", record.LastError);
  } else {
    fmt::print("  Not connected yet: connecting to {}\n", record.Relay);
  }
  if (const std::string device = DeviceLine(record); !device.empty()) fmt::print("  {}\n", device);
  fmt::print("  {}\n", SharingLine(live));
}

// Whether the running agent is the one the task started: the windowless agent runs, or the agent
// writes the background log, as the task's `velto up` form does.
bool TaskAgentRuns(const autostart::TaskReport& task, const status::PublishedStatus& live) {
  if (!live.running) return false;
  if (task.running) return true;
  const auto log = autostart::LogPath();
  return log && live.log_file == *log;
}

}  // namespace

base::Status RunServiceStart(const Args&) {
  if (auto started = autostart::Start(); !started) return started;
  fmt::print("✓  Started.\n");
  return base::Ok();
}

base::Status RunServiceStop(const Args&) {
  autostart::Stop();
  fmt::print("✓  Stopped. It will start again at your next login.\n");
  return base::Ok();
}

// The task's registration says what should run; only the agent's own published state says whether
// it does: a task instance whose agent died or gave up is not "running".
base::Status RunServiceStatus(const Args&) {
  const autostart::TaskReport task = autostart::Report();
  const status::PublishedStatus live = LiveAgent();
  if (!task.registered) {
    fmt::print("Not set to run in the background.\nSet it up with: velto service install\n");
  } else if (TaskAgentRuns(task, live)) {
    fmt::print("Running in the background.\n");
  } else {
    fmt::print("Registered, but not running right now.\n");
  }
  if (!task.detail.empty()) fmt::print("  {}\n", task.detail);
  if (auto log = autostart::LogPath()) fmt::print("  Logs: {}\n", *log);
  PrintLiveState(live, task.registered && task.running);
  return base::Ok();
}

}  // namespace velto::cmd
